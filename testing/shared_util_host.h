// The shared utility object as a program hosting the backup engine gives
// it: memory from the C library and messages recorded as "NUMBER: inserts",
// so that a test reads which message a failure left and with what.  Set it
// with vudtest::HostSharedUtil::install() and take it away with remove().
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "snapshot/shared_util.h"

namespace vudtest {

class HostSharedUtil : public SharedUtil {
public:
    void *suAlloc(size_t size) override {
        ++live;
        return calloc(1, size);
    }
    void suFree(void *p) override {
        if (p != nullptr)
            --live;
        free(p);
    }
    char *suStrDup(const char *text) override {
        if (text == nullptr)
            return nullptr;
        char *copy = static_cast<char *>(suAlloc(strlen(text) + 1));
        if (copy != nullptr)
            strcpy(copy, text);
        return copy;
    }
    void suMessage(char *buf, size_t size, unsigned number, const char *inserts) override {
        snprintf(buf, size, "%u: %s", number, inserts != nullptr ? inserts : "");
    }

    // Allocations not yet freed.
    long live = 0;

    static HostSharedUtil *install() {
        static HostSharedUtil util;
        util.live = 0;
        SharedUtilP = &util;
        return &util;
    }
    static void remove() { SharedUtilP = nullptr; }
};

} // namespace vudtest
