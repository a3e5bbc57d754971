// The backup copy on real files: the destination is the source byte for byte
// for sizes around the buffer boundaries, progress comes once per written
// buffer, and a failing writer or reader ends the copy with its error.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fileio/file_attrib.h"
#include "fileio/file_handle.h"
#include "fileio/fio_handle.h"
#include "fileio/tests/stream_fixture.h"
#include "platform/threads.h"
#include "restore/backup_copy.h"

using namespace streamtest;

namespace {

struct Progress {
    int code;
    rCallBackData *data;
    void *userData;
    int rc;
    uint64_t value;
    double elapsed;
    int kind;
};

// What the writer reported, and an optional action run on each report.
struct Recorder {
    std::vector<Progress> calls;
    void (*onCall)(Recorder *, size_t) = nullptr;
    FIOHandle *source = nullptr; // for actions that break the source
    int sleepMs = 0;
};

int recordProgress(int code, rCallBackData *data, void *userData, int rc, uint64_t value,
                   double elapsed, int kind) {
    auto *r = static_cast<Recorder *>(userData);
    r->calls.push_back({code, data, userData, rc, value, elapsed, kind});
    if (r->onCall)
        r->onCall(r, r->calls.size());
    if (r->sleepMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(r->sleepMs));
    return RC_CB_CONTINUE;
}

std::string content(size_t size) {
    std::string s(size, '\0');
    uint32_t x = 0x9e3779b9u ^ (uint32_t)size;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = (char)(x >> 24);
    }
    return s;
}

// Makes the descriptor unreadable in place: later reads fail with EBADF.
void makeUnreadable(int fd) {
    int w = open("/dev/null", O_WRONLY);
    ASSERT_GE(w, 0);
    ASSERT_GE(dup2(w, fd), 0);
    close(w);
}

class BackupCopy : public ::testing::Test {
protected:
    void SetUp() override {
        psSetThreadMode(1);
        dir = makeTempDir("bcopy");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        if (!dir.empty())
            run("rm -rf '" + dir + "'");
        psSetThreadMode(0);
    }

    // Opens src for reading and dst for writing with src's attributes, runs
    // the copy and closes both; the copy's result.
    int copy(const std::string &src, const std::string &dst, Recorder *rec) {
        Spec in(dir, "/" + src), out(dir, "/" + dst);
        Attrib attrib{};
        EXPECT_EQ(0, fioGetAttrib(in, &attrib, 0));
        FIOHandle *source = nullptr, *destination = nullptr;
        EXPECT_EQ(0, fioOpen(in, &attrib, 1, nullptr, &source));
        EXPECT_EQ(0, fioOpen(out, &attrib, 2, nullptr, &destination));
        if (source == nullptr || destination == nullptr)
            return -1;
        rec->source = source;
        BackupCopyReaderCtx reader{source, nullptr};
        BackupCopyWriterCtx writer{destination, recordProgress, &record, rec, nullptr};
        int rc = FileBackupCopy(&reader, &writer);
        fioClose(source);
        fioClose(destination);
        return rc;
    }

    // The sizes of the buffers the source's stream fills, read directly.
    std::vector<uint64_t> streamBuffers(const std::string &src) {
        Spec in(dir, "/" + src);
        Attrib attrib{};
        EXPECT_EQ(0, fioGetAttrib(in, &attrib, 0));
        ReadResult r = readStream(in, &attrib, 1, BCOPY_BUFFER_SIZE);
        EXPECT_EQ(0, r.rc);
        std::vector<uint64_t> sizes;
        for (const std::string &b : r.buffers)
            sizes.push_back(b.size());
        return sizes;
    }

    bool same(const std::string &a, const std::string &b) {
        return run("cmp -s '" + dir + "/" + a + "' '" + dir + "/" + b + "'") == 0;
    }

    std::string dir;
    rCallBackData record{};
};

TEST_F(BackupCopy, CopyIsIdenticalAndReportsEachWrittenBuffer) {
    const size_t B = BCOPY_BUFFER_SIZE;
    struct Case {
        size_t size;
        int sleepMs; // a slow writer makes the reader wait for free buffers
    } cases[] = {{0, 0}, {1, 0}, {B - 1, 0}, {B, 0}, {B + 1, 0}, {5 * B + 1, 0}, {5 * B + 1, 15}};
    for (const Case &c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " sleep " + std::to_string(c.sleepMs));
        std::string src = "src" + std::to_string(c.size), dst = "dst" + std::to_string(c.size);
        writeFile(dir + "/" + src, content(c.size));
        run("rm -f '" + dir + "/" + dst + "'");
        Recorder rec;
        rec.sleepMs = c.sleepMs;
        ASSERT_EQ(0, copy(src, dst, &rec));
        EXPECT_TRUE(same(src, dst));

        std::vector<uint64_t> expected = streamBuffers(src);
        std::vector<uint64_t> reported;
        for (const Progress &p : rec.calls) {
            EXPECT_EQ(10, p.code);
            EXPECT_EQ(&record, p.data);
            EXPECT_EQ(&rec, p.userData);
            EXPECT_EQ(0, p.rc);
            EXPECT_EQ(1, p.kind);
            EXPECT_GE(p.elapsed, 0.0);
            reported.push_back(p.value);
        }
        EXPECT_EQ(expected, reported);
        if (c.size == 5 * B + 1) {
            EXPECT_GE(reported.size(), 6u) << "the ring goes round more than once";
        }
    }
}

// The file data written after two buffers reaches the file size limit: the
// third write fails, both threads stop, and the copy gives the write error.
TEST_F(BackupCopy, WriteFailureOnThirdBufferEndsTheCopy) {
    const size_t B = BCOPY_BUFFER_SIZE;
    writeFile(dir + "/src", content(5 * B + 1));
    // The error fioWrite gives for a write over the limit, found directly.
    std::string stream;
    {
        Spec in(dir, "/src");
        Attrib attrib{};
        ASSERT_EQ(0, fioGetAttrib(in, &attrib, 0));
        ReadResult r = readStream(in, &attrib, 1, B);
        ASSERT_EQ(0, r.rc);
        stream = r.stream;
    }
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    auto oldSig = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = 2 * B + 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
    int direct;
    {
        Spec out(dir, "/direct");
        Attrib attrib{};
        fioGetAttrib(Spec(dir, "/src"), &attrib, 0);
        direct = writeStream(out, &attrib, 2, stream, B);
    }
    Recorder rec;
    int rc = copy("src", "dst", &rec);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldSig);

    ASSERT_NE(0, direct) << "the limit did not stop the direct write";
    EXPECT_EQ(direct, rc);
    EXPECT_EQ(2u, rec.calls.size()) << "two buffers written before the failing one";
}

// The source becomes unreadable once the first buffer is written; the reader
// is then at most four buffers ahead, so a later read fails and the copy
// gives the read error, never success.
TEST_F(BackupCopy, ReadFailureEndsTheCopy) {
    const size_t B = BCOPY_BUFFER_SIZE;
    writeFile(dir + "/src", content(5 * B + 1));
    size_t total = streamBuffers("src").size();

    // The error fioRead gives on such a descriptor, found directly.
    int direct;
    {
        Spec in(dir, "/src");
        Attrib attrib{};
        ASSERT_EQ(0, fioGetAttrib(in, &attrib, 0));
        FIOHandle *h = nullptr;
        ASSERT_EQ(0, fioOpen(in, &attrib, 1, nullptr, &h));
        makeUnreadable(h->hlHandle->fd);
        std::vector<char> buf(B);
        sendMarkerState ms{};
        unsigned placed = 0;
        direct = fioRead(h, buf.data(), B, &placed, &ms);
        for (int n = 0; direct == 0 && n < 8; ++n) // headers may come before the data
            direct = fioRead(h, buf.data(), B, &placed, &ms);
        fioClose(h);
    }
    ASSERT_NE(0, direct);
    ASSERT_NE(121, direct);

    Recorder rec;
    rec.onCall = [](Recorder *r, size_t n) {
        if (n == 1)
            makeUnreadable(r->source->hlHandle->fd);
    };
    int rc = copy("src", "dst", &rec);
    EXPECT_EQ(direct, rc);
    EXPECT_LT(rec.calls.size(), total);
    EXPECT_FALSE(same("src", "dst"));
}

} // namespace
