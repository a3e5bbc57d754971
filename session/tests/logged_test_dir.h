// Shared set-up of the session tests that read what reached the logs: a
// private directory with a trace file ("trace.out", the classes given) and
// an error log ("error.log"), and the message catalogue of the build.
#pragma once

#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "messages/log_file.h"
#include "messages/message_catalogue.h"
#include "messages/trace.h"
#include "testing/error_log.h"

namespace sesstest {

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A base of the fixtures: openLogs first in SetUp, closeLogs last in
// TearDown.
class LoggedTestDir {
protected:
    // pattern is a mkdtemp template such as "/tmp/name_XXXXXX"; classes
    // the trace classes to enable.
    void openLogs(const char *pattern, const char *classes) {
        std::string tmpl = pattern;
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        ASSERT_EQ(new_TraceObject(ctCLSpaceMGT, 0, nullptr), 0);
        ASSERT_EQ(trBegin((dir + "/trace.out").c_str(), 0), 0);
        ASSERT_EQ(trEnable(classes, 1), 0);
        ASSERT_NE(newNlsGlobalObject(nullptr, 1), nullptr);
        nlsReturnInfo_t info;
        ASSERT_EQ(nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT, 1, 1, 1,
                         &info, nullptr),
                  0);
        ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(dir + "/error.log"));
    }
    void closeLogs() {
        nlterm();
        destroyNlsGlobalObject();
        vudtest::closeErrorLog();
        trReset(1);
        delete_TraceObject();
        std::filesystem::remove_all(dir);
    }
    std::string errorLog() {
        fflush(errorLogFile.stream);
        return slurp(dir + "/error.log");
    }

    std::string dir;
};

} // namespace sesstest
