/*
 * Checks how numeric user and group ids become names, and how an object's owner, group and
 * modification time are filled in for queries. Ids 0 and an unused one are looked up in the
 * machine's own databases. Names of a chosen length need a staged database, so that test works in
 * a forked child and gets its results back as text through a pipe. The comparison is made in the
 * parent, since a failure recorded in the child would be lost when it exits.
 */
#include "platform/user_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs body in a child process whose /etc/passwd and /etc/group are the
// given texts (bind-mounted in a private mount namespace) and returns what
// body answered; nullopt when this machine gives no mount namespace.
std::optional<std::string> withUserDb(const std::string &passwd, const std::string &group,
                                      const std::function<std::string()> &body) {
    char dir[] = "/tmp/usernamesXXXXXX";
    if (!mkdtemp(dir))
        return std::nullopt;
    std::string pw = std::string(dir) + "/passwd", gr = std::string(dir) + "/group";
    for (auto [path, text] : {std::pair{pw, passwd}, std::pair{gr, group}}) {
        FILE *f = fopen(path.c_str(), "w");
        if (!f)
            return std::nullopt;
        fputs(text.c_str(), f);
        fclose(f);
    }
    int fds[2];
    if (pipe(fds) != 0)
        return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The mounts are made private before the binds, otherwise a shared mount could carry the
        // staged files over to the rest of the machine. Exit code 125 is kept for "cannot be
        // staged here".
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(pw.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            mount(gr.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            _exit(125);
        std::string answer = body();
        if (write(fds[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
            _exit(1);
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // process.
        _exit(0);
    }
    // Without this the read loop would never see the end of the pipe, as the parent itself would
    // still hold a writing end.
    close(fds[1]);
    std::string answer;
    char buf[512];
    ssize_t n;
    // Reads to the end before waiting for the child, which could otherwise block on a full pipe.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        answer.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(pw.c_str());
    unlink(gr.c_str());
    rmdir(dir);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 125)
        return std::nullopt;
    EXPECT_EQ(0, WEXITSTATUS(status));
    return answer;
}

std::string uidName(unsigned uid) {
    char b[PS_NAME_BUFFER_LEN];
    UidToName(uid, b);
    return b;
}

std::string gidName(unsigned gid) {
    char b[PS_NAME_BUFFER_LEN];
    GidToName(gid, b);
    return b;
}

// An id that the machine's user and group databases do not know.
unsigned unknownId() {
    for (unsigned id = 3999999; id > 3000000; --id)
        if (!getpwuid(id) && !getgrgid(id))
            return id;
    // Zero means none was found; it cannot be mistaken for a result, as the search stays above
    // 3000000.
    return 0;
}

TEST(UserNames, KnownAndUnknownIds) {
    EXPECT_EQ("root", uidName(0));
    // A group without a name is shown as its decimal id.
    EXPECT_EQ(getgrgid(0) ? getgrgid(0)->gr_name : "0", gidName(0));
    unsigned id = unknownId();
    ASSERT_NE(0u, id);
    EXPECT_EQ(std::to_string(id), uidName(id));
    EXPECT_EQ(std::to_string(id), gidName(id));
    UidToName(0, nullptr); // a null buffer is ignored
    GidToName(0, nullptr);
}

TEST(UserNames, LongNamesAreShortenedToFitTheBuffer) {
    // One name of 64 characters, which still fits, and one of 53 + 12 = 65, which does not.
    const std::string n64(64, 'u'), n65 = std::string(53, 'v') + "WXYZwxyzWXYZ";
    const std::string g64(64, 'g'), g65(65, 'h');
    // User 0 is called toor here while "root" is expected, so the answer for id 0 must not come
    // from the database.
    std::string passwd = "toor:x:0:0::/root:/bin/sh\n" + n64 + ":x:1001:1::/:/bin/sh\n" + n65 +
                         ":x:1002:1::/:/bin/sh\n" + n65 + ":x:3000000000:1::/:/bin/sh\n";
    std::string group = g64 + ":x:2001:\n" + g65 + ":x:2002:\n";
    auto answer = withUserDb(passwd, group, [] {
        std::string out;
        for (unsigned uid : {0u, 1001u, 1002u})
            out += uidName(uid) + "\n";
        for (unsigned gid : {2001u, 2002u})
            out += gidName(gid) + "\n";
        // A large id makes the shortened form one character too long for
        // the buffer: it must be cut, not written past the end.
        char b[PS_NAME_BUFFER_LEN + 8];
        memset(b, '#', sizeof b);
        UidToName(3000000000u, b);
        out += std::string(b) + "\n" + std::string(b + PS_NAME_BUFFER_LEN, 8) + "\n";
        return out;
    });
    if (!answer)
        GTEST_SKIP() << "needs root and a private mount namespace to stage a user database";
    // A name that is too long becomes its first 53 characters, a slash and the id. 3000000000 is
    // printed as the signed number -1294967296, giving 53 + 1 + 11 = 65 characters; the last digit
    // is cut to leave 64, and the eight marks behind the buffer survive.
    const std::string expected = "root\n" + n64 + "\n" + std::string(53, 'v') + "/1002\n" + g64 +
                                 "\n" + std::string(53, 'h') + "/2002\n" + std::string(53, 'v') +
                                 "/-129496729\n########\n";
    EXPECT_EQ(expected, *answer);
}

TEST(UserNames, ObjectInformationForQueries) {
    const char *oldTz = getenv("TZ");
    // Copied because the setenv below may invalidate the pointer from getenv.
    std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "UTC0", 1);
    tzset();

    AttribDep dep{};
    dep.uid = 0;
    dep.gid = unknownId();
    dep.mtime = 1700000000; // 2023-11-14 22:13:20 UTC
    PSObjInfo info;
    // A known fill pattern shows afterwards which bytes were left alone.
    memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(20, psGetObjAttributes(&dep, &info));
    EXPECT_STREQ("root", info.owner);
    EXPECT_EQ(std::to_string(dep.gid), info.group);
    // The year is stored high byte first, 0x07E7 = 2023, followed by month (counted from 1), day,
    // hour, minute and second.
    const unsigned char date[7] = {0x07, 0xE7, 11, 14, 22, 13, 20};
    EXPECT_EQ(0, memcmp(date, &info.modTime, 7));
    EXPECT_EQ(0x5A, info.reserved[0]) << "the leading bytes are not touched";

    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
