// Test helper: a locale set for one test, the previous one put back after it.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <string>

// Switches the process to a locale for one test and restores the previous
// one afterwards.
class LocaleScope {
public:
    explicit LocaleScope(const char *name) {
        const char *cur = setlocale(LC_ALL, nullptr);
        saved_ = cur ? cur : "C";
        ok_ = setlocale(LC_ALL, name) != nullptr;
    }
    ~LocaleScope() { setlocale(LC_ALL, saved_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string saved_;
    bool ok_;
};

// Switches to locale name for the rest of the test, or skips the test where
// the machine lacks it.
#define USE_LOCALE(var, name)                                                                      \
    LocaleScope var(name);                                                                         \
    if (!var.ok())                                                                                 \
    GTEST_SKIP() << "locale " << name << " is not installed (scripts/install-deps makes it)"
