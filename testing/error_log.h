// Test helper: the process's error log on a file of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "messages/log_file.h"

namespace vudtest {

// Opens the error log on path for appending, with neither wrapping nor a
// size limit.  Call through ASSERT_NO_FATAL_FAILURE.
inline void openErrorLog(const std::string &path) {
    errorLogFile.stream = fopen(path.c_str(), "a");
    ASSERT_NE(errorLogFile.stream, nullptr);
    errorLogFile.opened = 1;
    errorLogFile.wrap = 0;
    errorLogFile.maximum = 0;
}

// Closes the error log a test opened and marks it closed.
inline void closeErrorLog() {
    if (errorLogFile.stream != nullptr)
        fclose(errorLogFile.stream);
    errorLogFile.stream = nullptr;
    errorLogFile.opened = 0;
}

} // namespace vudtest
