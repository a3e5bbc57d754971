// Shared set-up of the option tests: a fresh option object per test and the
// value of an option as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "options/option_object.h"
#include "options/option_table.h"

// The value of option id in o as text: numbers in decimal, texts as they are.
inline std::string valueText(clientOptions &o, uint16_t id) {
    optionType_e type;
    void *v = nullptr;
    o.optGetOptionInfo(id, &type, &v);
    if (v == nullptr)
        return "<no field>";
    char buf[64];
    switch (type) {
    case optTypeChar:
        return std::string(1, *static_cast<char *>(v));
    case optTypeI16:
        snprintf(buf, sizeof buf, "%d", *static_cast<int16_t *>(v));
        return buf;
    case optTypeU16:
        snprintf(buf, sizeof buf, "%u", *static_cast<uint16_t *>(v));
        return buf;
    case optTypeI32:
    case optTypeBool:
    case optTypeEnum:
        snprintf(buf, sizeof buf, "%d", *static_cast<int32_t *>(v));
        return buf;
    case optTypeU32:
    case optTypeWord:
        snprintf(buf, sizeof buf, "%u", *static_cast<uint32_t *>(v));
        return buf;
    case optTypeU64:
        snprintf(buf, sizeof buf, "%llu",
                 static_cast<unsigned long long>(*static_cast<uint64_t *>(v)));
        return buf;
    case optTypeText:
        return static_cast<char *>(v);
    case optTypeHeapString: {
        char *s = *static_cast<char **>(v);
        return s != nullptr ? s : "<null>";
    }
    default:
        return "<block>";
    }
}

class OptionFixture : public ::testing::Test {
protected:
    // A new object for the client type; true when it was constructed.
    bool make(cliType_t type) {
        opts = std::make_unique<clientOptions>(type, optionTable, 999, optSharedOptionTable);
        return opts->constructed == 1;
    }

    // keyword and value as one statement of an options file read in mode.
    int fileStatement(const char *keyword, const char *value, uint32_t mode, int line = 1) {
        opts->optSetValidMode(mode);
        char kw[128];
        snprintf(kw, sizeof kw, "%s", keyword);
        int rc = opts->optValidateOption(value, kw, line, 1, OPT_SRC_FILE);
        opts->optSetValidMode(OPT_MODE_USER_FILE);
        return rc;
    }

    std::unique_ptr<clientOptions> opts;
};
