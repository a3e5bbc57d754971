// Shared set-up of the extended-attribute and ACL tests: a private
// temporary directory on a file system that keeps user extended attributes
// (the test skips where it does not), a message object over the product
// catalogue whose shown texts are captured, and small helpers around the
// attribute system calls and the attr and acl tools.
#pragma once

#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_handle.h"
#include "fileio/file_spec.h"
#include "foundation/global_rc.h"
#include "messages/messages.h"

extern char **environ;

namespace xattrtest {

inline std::vector<std::string> &shownTexts() {
    static std::vector<std::string> texts;
    return texts;
}

inline int capture(const char *text) {
    shownTexts().push_back(text ? text : "");
    return 0;
}

// Runs a program with an argument vector; its standard output, or the text
// "exit N" when it fails.
inline std::string run(const std::vector<std::string> &args) {
    int out[2];
    if (pipe(out) != 0)
        return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, (size_t)n);
    close(out[0]);
    if (rc != 0)
        return "cannot run " + args[0];
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "exit " + std::to_string(WEXITSTATUS(status)) + ": " + text;
    return text;
}

// Every extended attribute of path with its value in hex, as getfattr dumps
// them, without the line that names the file.
inline std::string dumpAttributes(const std::string &path) {
    std::string text =
        run({"getfattr", "--absolute-names", "-h", "-d", "-m", "-", "-e", "hex", path});
    size_t eol = text.find('\n');
    return text.compare(0, 7, "# file:") == 0 && eol != std::string::npos ? text.substr(eol + 1)
                                                                          : text;
}

// The ACL of path as getfacl shows it, without the comment header.
inline std::string dumpAcl(const std::string &path) {
    return run({"getfacl", "-c", "-p", path});
}

inline std::map<std::string, std::string> listAttributes(const std::string &path) {
    std::map<std::string, std::string> result;
    char names[65536];
    ssize_t n = llistxattr(path.c_str(), names, sizeof(names));
    for (ssize_t i = 0; i < n; i += (ssize_t)strlen(names + i) + 1) {
        char value[65536];
        ssize_t len = lgetxattr(path.c_str(), names + i, value, sizeof(value));
        result[names + i] = len >= 0 ? std::string(value, (size_t)len) : "<unreadable>";
    }
    return result;
}

inline void setAttribute(const std::string &path, const std::string &name,
                         const std::string &value) {
    ASSERT_EQ(setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
        << name << " on " << path << ": " << strerror(errno);
}

class XattrTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/xattr_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::string probe = path("probe");
        writeFile(probe, "");
        if (setxattr(probe.c_str(), "user.probe", "1", 1, 0) != 0) {
            int err = errno;
            removeDir();
            GTEST_SKIP() << "the file system of /tmp refuses user extended attributes: "
                         << strerror(err);
        }
        unlink(probe.c_str());
        shownTexts().clear();
        GlobalRC::Instance()->clearAllRC();
        static nlsOutFunc callbacks[NLS_OUT_FUNCS] = {capture, capture, capture, capture, capture,
                                                      capture, capture, capture, capture};
        ASSERT_NE(newNlsGlobalObject(callbacks, 1), nullptr);
        nlsReturnInfo_t info;
        ASSERT_EQ(nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT, 1, 1, 1,
                         &info, nullptr),
                  0);
        messagesUp = true;
    }

    void TearDown() override {
        for (fileSpec_t *spec : specs)
            fmDeleteFileSpec(spec);
        if (messagesUp) {
            nlterm();
            destroyNlsGlobalObject();
        }
        GlobalRC::Instance()->clearAllRC();
        removeDir();
    }

    void removeDir() {
        if (!dir.empty())
            run({"rm", "-rf", dir});
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    static void writeFile(const std::string &p, const std::string &content) {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << p;
        ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
    }

    // A file spec of dir/name on a file system of the given type code;
    // deleted by the fixture.
    fileSpec_t *specFor(const std::string &name, uint16_t fsType = 0, uint32_t follow = 0) {
        fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "", ("/" + name).c_str());
        spec->fsBasicType = fsType;
        spec->attribReadMode = follow;
        specs.push_back(spec);
        return spec;
    }

    // Texts of shown messages that begin with the given prefix ("QRM1590E").
    std::vector<std::string> shown(const std::string &prefix) const {
        std::vector<std::string> out;
        for (const std::string &t : shownTexts())
            if (t.find(prefix) != std::string::npos)
                out.push_back(t);
        return out;
    }

    std::string dir;
    std::vector<fileSpec_t *> specs;
    bool messagesUp = false;
};

} // namespace xattrtest
