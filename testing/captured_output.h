// Test support: what a call writes to standard output and error.
#pragma once

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace vudtest {

// Standard output and error of a call, together (output first).
template <typename F> std::string messagesOf(F &&call) {
    fflush(stdout);
    fflush(stderr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    call();
    fflush(stdout);
    fflush(stderr);
    std::string err = ::testing::internal::GetCapturedStderr();
    return ::testing::internal::GetCapturedStdout() + err;
}

} // namespace vudtest
