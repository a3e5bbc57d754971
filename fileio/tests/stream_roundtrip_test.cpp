// A tree of real objects read as block streams and written back, the
// streams fed in pieces of 1, 3 and 4096 bytes: the copy is the same in
// bytes, mode, owner, times, extended attributes and ACLs.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_attrib.h"
#include "fileio/fio_handle.h"
#include "fileio/tests/stream_fixture.h"

using namespace streamtest;

namespace {

struct Entry {
    std::string rel;
    struct stat st; // before anything was read
};

void walk(const std::string &root, const std::string &rel, std::vector<Entry> &out) {
    DIR *d = opendir((root + rel).c_str());
    ASSERT_NE(nullptr, d);
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        Entry e{rel + "/" + n, {}};
        ASSERT_EQ(0, lstat((root + e.rel).c_str(), &e.st));
        out.push_back(e);
        if (S_ISDIR(e.st.st_mode))
            walk(root, e.rel, out);
    }
}

void setTimes(const std::string &path, time_t at, time_t mt) {
    struct timespec ts[2] = {{at, 0}, {mt, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << path;
}

class StreamTree : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: objects get other owners";
        base = makeTempDir("tree");
        ASSERT_FALSE(base.empty());
        if (!hasUserXattrs(base))
            GTEST_SKIP() << "the file system of " << base << " keeps no user extended attributes";
        if (!hasPosixAcls(base))
            GTEST_SKIP() << "the file system of " << base << " keeps no POSIX ACLs";
        src = base + "/src";
        ASSERT_EQ(0, mkdir(src.c_str(), 0755));
        build();
        walk(src, "", entries);
    }
    void TearDown() override {
        if (!base.empty())
            run("rm -rf '" + base + "'");
    }

    void build() {
        const std::string d = src + "/d";
        ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        ASSERT_EQ(0, chmod(d.c_str(), 02775));
        ASSERT_EQ(0, chown(d.c_str(), 1234, 5678));
        ASSERT_EQ(0, setxattr(d.c_str(), "user.dirnote", "on a directory", 14, 0));
        ASSERT_EQ(0, run("setfacl -d -m u:1234:rx,g:5678:rwx '" + d + "'"));

        writeFile(d + "/plain", "hello world\n");
        ASSERT_EQ(0, chown((d + "/plain").c_str(), 1234, 5678));
        ASSERT_EQ(0, chmod((d + "/plain").c_str(), 0640));
        ASSERT_EQ(0, setxattr((d + "/plain").c_str(), "user.a", "1", 1, 0));
        const char binary[] = {0, 1, 2, (char)0xFF, 0};
        ASSERT_EQ(0, setxattr((d + "/plain").c_str(), "user.binary", binary, sizeof binary, 0));
        ASSERT_EQ(0, run("setfacl -m u:4321:rw,g:8765:r '" + d + "/plain'"));

        // Holes: data at the start and in the middle, a hole at the end.
        std::string holes = d + "/holes";
        int fd = open(holes.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string a(4096, 'A'), b(100, 'B');
        ASSERT_EQ((ssize_t)a.size(), pwrite(fd, a.data(), a.size(), 0));
        ASSERT_EQ((ssize_t)b.size(), pwrite(fd, b.data(), b.size(), 512 * 1024 + 7));
        ASSERT_EQ(0, ftruncate(fd, 1024 * 1024));
        close(fd);

        writeFile(d + "/empty", "", 0600);
        ASSERT_EQ(0, mkdir((d + "/sub").c_str(), 0700));
        writeFile(d + "/sub/deep", std::string(70000, 'x') + "end", 0444);
        ASSERT_EQ(0, mkfifo((src + "/fifo").c_str(), 0620));
        ASSERT_EQ(0, chown((src + "/fifo").c_str(), 1234, 5678));
        ASSERT_EQ(0, symlink("d/plain", (src + "/link").c_str()));
        ASSERT_EQ(0, lchown((src + "/link").c_str(), 1234, 5678));
        ASSERT_EQ(0, symlink("/nonexistent/target", (src + "/dangling").c_str()));

        // Distinct times everywhere, children before their directories.
        const char *objects[] = {"/d/plain", "/d/holes", "/d/empty",  "/d/sub/deep", "/d/sub",
                                 "/fifo",    "/link",    "/dangling", "/d"};
        time_t t = 1500000000;
        for (const char *o : objects) {
            setTimes(src + o, t, t + 1000);
            t += 86400;
        }
    }

    // Reads every object of the source and writes it into dst with the
    // given read capacity and write pieces; directories get their
    // attributes once their content is there.
    void copyTree(const std::string &dst, unsigned capacity, size_t piece, int markerProtocol) {
        ASSERT_EQ(0, mkdir(dst.c_str(), 0755));
        std::vector<std::pair<std::string, Attrib>> dirs;
        for (const Entry &e : entries) {
            Spec in(src, e.rel);
            Attrib attrib{};
            ASSERT_EQ(0, fioGetAttrib(in, &attrib, 0)) << e.rel;
            carried[e.rel] = attrib.dep.atime;
            ReadResult r = readStream(in, &attrib, 1, capacity, markerProtocol);
            ASSERT_EQ(0, r.rc) << e.rel;
            Spec out(dst, e.rel);
            if (markerProtocol == 0) {
                ASSERT_EQ(0, writeStream(out, &attrib, 2, r.stream, piece)) << e.rel;
            } else {
                // The restore side resets the handle at each stream marker.
                FIOHandle *h = nullptr;
                ASSERT_EQ(0, fioOpen(out, &attrib, 2, nullptr, &h)) << e.rel;
                for (size_t i = 0; i < r.buffers.size(); ++i) {
                    if (i > 0 && (r.metadataMarkerBefore[i] || r.dataMarkerBefore[i]))
                        fioResetHandleMarkers(h);
                    ASSERT_EQ(0, feed(h, r.buffers[i], piece)) << e.rel << " buffer " << i;
                }
                ASSERT_EQ(0, fioClose(h)) << e.rel;
            }
            if (S_ISDIR(e.st.st_mode))
                dirs.emplace_back(e.rel, attrib);
        }
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
            Spec out(dst, it->first);
            ASSERT_EQ(0, FIOChgAttrib(out, &it->second)) << it->first;
        }
    }

    void expectSame(const std::string &dst) {
        for (const Entry &e : entries) {
            SCOPED_TRACE(dst + e.rel);
            struct stat st;
            ASSERT_EQ(0, lstat((dst + e.rel).c_str(), &st));
            EXPECT_EQ(e.st.st_mode, st.st_mode);
            EXPECT_EQ(e.st.st_uid, st.st_uid);
            EXPECT_EQ(e.st.st_gid, st.st_gid);
            EXPECT_EQ(e.st.st_mtime, st.st_mtime);
            // The access time the stream carried (reading the source may
            // have moved the source's own).
            if (!S_ISDIR(e.st.st_mode)) {
                EXPECT_EQ(carried[e.rel], st.st_atime);
            }
            if (S_ISREG(e.st.st_mode)) {
                EXPECT_EQ(e.st.st_size, st.st_size);
                EXPECT_TRUE(readFile(src + e.rel) == readFile(dst + e.rel));
                // Holes come back as holes: at most the block that ends the
                // file and one that a small write piece straddles more than
                // the original.
                EXPECT_LE(st.st_blocks, e.st.st_blocks + 16);
            }
            if (S_ISLNK(e.st.st_mode)) {
                char a[256] = {}, b[256] = {};
                ASSERT_GT(readlink((src + e.rel).c_str(), a, sizeof a - 1), 0);
                ASSERT_GT(readlink((dst + e.rel).c_str(), b, sizeof b - 1), 0);
                EXPECT_STREQ(a, b);
            }
            auto tools = [&](const std::string &root) {
                std::string q = "cd '" + root + "' && ";
                std::string rel = "'." + e.rel + "'";
                return capture(q + "getfattr -h -d -m- -e hex " + rel + " 2>/dev/null") +
                       capture(q + "getfacl -P -p " + rel + " 2>/dev/null");
            };
            EXPECT_EQ(tools(src), tools(dst));
        }
    }

    std::string base, src;
    std::vector<Entry> entries;
    std::map<std::string, time_t> carried; // access time per object, as last read
};

TEST_F(StreamTree, CopiedInPiecesIsTheSameInEveryRespect) {
    // The tree carries what the comparison must see.
    EXPECT_NE(std::string::npos, capture("getfacl -p '" + src + "/d/plain'").find("user:4321:rw-"));
    EXPECT_NE(std::string::npos, capture("getfacl -p '" + src + "/d'").find("default:user:1234"));
    struct Run {
        unsigned capacity;
        size_t piece;
        int markerProtocol;
    } runs[] = {{65536, 1, 0}, {9, 3, 0}, {4096, 4096, 0}, {100, 4096, 1}, {65536, 3, 1}};
    int n = 0;
    for (const Run &r : runs) {
        std::string dst = base + "/dst" + std::to_string(n++);
        SCOPED_TRACE("capacity " + std::to_string(r.capacity) + ", pieces " +
                     std::to_string(r.piece) + ", markers " + std::to_string(r.markerProtocol));
        copyTree(dst, r.capacity, r.piece, r.markerProtocol);
        expectSame(dst);
    }
}

TEST_F(StreamTree, RestoringOverTheTreeReplacesEveryObject) {
    // A first copy, then the same streams written over it after its
    // objects were changed: the second restore puts the originals back,
    // replacing a symbolic link in the way instead of writing through it.
    const std::string dst = base + "/dst";
    copyTree(dst, 4096, 4096, 0);
    writeFile(dst + "/d/plain", "changed and longer than before\n");
    ASSERT_EQ(0, setxattr((dst + "/d/plain").c_str(), "user.stale", "x", 1, 0));
    ASSERT_EQ(0, unlink((dst + "/link").c_str()));
    ASSERT_EQ(0, symlink("/etc/passwd", (dst + "/link").c_str()));
    ASSERT_EQ(0, unlink((dst + "/d/empty").c_str()));
    writeFile(base + "/victim", "must stay");
    ASSERT_EQ(0, symlink((base + "/victim").c_str(), (dst + "/d/empty").c_str()));
    for (const Entry &e : entries) {
        if (S_ISDIR(e.st.st_mode))
            continue;
        Spec in(src, e.rel);
        Attrib attrib{};
        ASSERT_EQ(0, fioGetAttrib(in, &attrib, 0));
        carried[e.rel] = attrib.dep.atime;
        ReadResult r = readStream(in, &attrib, 1, 4096);
        ASSERT_EQ(0, r.rc);
        Spec out(dst, e.rel);
        // Mode 64: a read-only file in the way is opened after its mode is
        // widened; mode 2 refuses it.
        if (e.rel == "/d/sub/deep") {
            EXPECT_EQ(106, writeStream(out, &attrib, 2, r.stream, 3));
        }
        ASSERT_EQ(0, writeStream(out, &attrib, 64, r.stream, 3)) << e.rel;
    }
    for (const Entry &e : entries)
        if (S_ISDIR(e.st.st_mode)) {
            Spec in(src, e.rel), out(dst, e.rel);
            Attrib attrib{};
            ASSERT_EQ(0, fioGetAttrib(in, &attrib, 0));
            ASSERT_EQ(0, FIOChgAttrib(out, &attrib));
        }
    expectSame(dst);
    EXPECT_EQ("must stay", readFile(base + "/victim"));
}

} // namespace
