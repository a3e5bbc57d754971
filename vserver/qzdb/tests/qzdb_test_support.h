// What the database tests share: a scratch directory that also holds the
// lock files, a test catalogue whose message 1700 shows its inserts, and
// the error log on a file of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "messages/message_catalogue.h"
#include "testing/error_log.h"
#include "testing/test_catalogue.h"
#include "vserver/qzdb/gtex.h"

namespace qztest {

inline std::vector<unsigned char> readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readText(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command, returns its exit status.
inline int run(const std::string &cmd) {
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class QzFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vud_qzdb_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        locks = dir + "/locks";
        gtex::setDirectory(locks.c_str());
        ASSERT_NO_FATAL_FAILURE(vudtest::openTestCatalogue(
            dir, "1700 \"QRM1700W \\001restored [%s] saved [%s]\\n\"\n"));
        errorLog = dir + "/error.log";
        ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(errorLog));
    }
    void TearDown() override {
        vudtest::closeErrorLog();
        nlterm();
        destroyNlsGlobalObject();
        gtex::setDirectory(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string errorText() {
        fflush(errorLogFile.stream);
        return readText(errorLog);
    }
    std::string dbDir() const { return dir + "/.ZimQzDatabases"; }

    std::string dir, locks, errorLog;
};

// A child that runs body and then waits to be killed; the parent learns
// through a pipe that body has run.  kill() ends it with SIGKILL.
struct HeldChild {
    pid_t pid = -1;
    template <typename Body> bool start(Body body) {
        int p[2];
        if (pipe(p) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            char c = body() ? 'y' : 'n';
            if (write(p[1], &c, 1) != 1)
                _exit(3);
            for (;;)
                pause();
        }
        close(p[1]);
        char c = 0;
        bool ok = read(p[0], &c, 1) == 1 && c == 'y';
        close(p[0]);
        return ok;
    }
    void kill() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~HeldChild() { kill(); }
};

} // namespace qztest
