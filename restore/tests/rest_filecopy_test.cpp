// The file copy from snapshot volumes on real directories: a directory
// stands for the snapshot of another; the copies are byte-identical to the
// snapshot's files, go to the enumerator's destination name or back to
// their own place, and a failed copy leaves the old file whole and is never
// reported as restored.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "fileio/obj_enum.h"
#include "fileio/tests/stream_fixture.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"
#include "platform/threads.h"
#include "restore/rest_filecopy.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"

using namespace streamtest;

namespace {

// One notice as the callback received it. The destination name is held as a string of its own, so
// tests can read it after the copy has returned.
struct Call {
    int code;
    int rc;
    uint64_t value;
    std::string destLl;
};

// Collects the notices and supplies the answers to them. A test changes an answer before the copy
// starts to steer the walk; both default to continue.
struct Recorder {
    std::vector<Call> calls;
    int answerFailed = RC_CB_CONTINUE;
    int answerRestored = RC_CB_CONTINUE;
};

int record(int code, rCallBackData *data, void *userData, int rc, uint64_t value, double, int) {
    auto *r = static_cast<Recorder *>(userData);
    // Wakeups are dropped, so tests can compare exact notice counts and sequences however many of
    // them arrive.
    if (code == RCB_WAKEUP)
        return RC_CB_CONTINUE;
    // Notices without data or without a destination name are recorded with an empty string, since
    // a std::string must not be built from a null pointer.
    r->calls.push_back({code, rc, value, data && data->destLl ? data->destLl : ""});
    if (code == RCB_FAILED)
        return r->answerFailed;
    if (code == RCB_RESTORED)
        return r->answerRestored;
    return RC_CB_CONTINUE;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Repeatable test data: the same size and seed give the same bytes. The 32-bit state wraps by
// unsigned arithmetic, and its top byte is taken because the low bits of such a generator repeat
// after short periods.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = (char)(x >> 24);
    }
    return s;
}

// Gives 0 only when both files can be read and are identical; a missing file gives nonzero as
// well. The paths stand in single quotes, so they must not contain one.
int cmpFiles(const std::string &a, const std::string &b) {
    std::string cmd = "cmp -s '" + a + "' '" + b + "'";
    return system(cmd.c_str());
}

class FileCopy : public ::testing::Test {
protected:
    void SetUp() override {
        psSetThreadMode(1);
        dir = makeTempDir("fcopy");
        ASSERT_FALSE(dir.empty());
        orig = dir + "/vol";
        snap = dir + "/snap";
        ASSERT_EQ(0, mkdir(orig.c_str(), 0755));
        ASSERT_EQ(0, mkdir(snap.c_str(), 0755));
        obj = static_cast<objEnum_t *>(VUD_CALLOC(1, sizeof(objEnum_t)));
        obj->fileList = new_LinkedList(objEnumFileDestructor, 0);
        pairs = new_LinkedList(pairDestructor, 0);
        auto *v = static_cast<objEnumVolItem_t *>(VUD_CALLOC(1, sizeof(objEnumVolItem_t)));
        v->volName = StrDup(orig.c_str());
        v->snapVolName = StrDup(snap.c_str());
        llInsertAtBottom(pairs, v);
        volume.volPairs = pairs;
        volume.processed = 0;
        // The list gets no destructor because its one element is a member of the fixture, not a
        // heap block.
        vols = new_LinkedList(nullptr, 0);
        llInsertAtBottom(vols, &volume);
        restObj = new_RestoreObj(nullptr, RP_TYPE_BACKUP, record, &rec);
        ASSERT_NE(nullptr, restObj);
        spec = new_RestoreSpec(-1);
        ASSERT_NE(nullptr, spec);
        spec->snapVolList = vols;
        spec->objEnum = obj;
    }
    void TearDown() override {
        // The lists and the enumerator are deleted through the fixture's own pointers, so a test
        // may set those of the specification to null.
        delete_RestoreSpec(spec);
        delete_RestoreObj(restObj);
        delete_LinkedList(vols);
        delete_LinkedList(pairs);
        objEnumDeleteEnumEntry(obj);
        run("rm -rf '" + dir + "'");
    }
    static void pairDestructor(void *p) {
        auto *v = static_cast<objEnumVolItem_t *>(p);
        VUD_FREE(v->volName);
        VUD_FREE(v->snapVolName);
        VUD_FREE(v);
    }
    // Queues one snapshot file for the copy, in call order. An empty alt sends it back to its own
    // place under orig; otherwise alt is the full destination path.
    void object(const std::string &name, const std::string &alt = "") {
        auto *e = static_cast<objEnumFile_t *>(VUD_CALLOC(1, sizeof(objEnumFile_t)));
        e->path = StrDup(snap.c_str());
        e->fileName = StrDup(name.c_str());
        e->altLocation = StrDup(alt.c_str());
        e->extra = StrDup("");
        llInsertAtBottom(obj->fileList, e);
    }
    std::vector<int> codes() const {
        std::vector<int> c;
        for (const auto &x : rec.calls)
            c.push_back(x.code);
        return c;
    }

    std::string dir, orig, snap;
    objEnum_t *obj = nullptr;
    LinkedList_t *pairs = nullptr, *vols = nullptr;
    rpSnapVolume_t volume{};
    Recorder rec;
    RestorePrivObject_t *restObj = nullptr;
    RestoreSpec_t *spec = nullptr;
};

TEST_F(FileCopy, CopiesBackToOwnPlaceAndToEnumeratorDestination) {
    // Sizes around the copy's buffer boundary.
    put(snap + "/a.bin", pattern(262144 + 7, 1));
    // 3 MiB is exactly 12 times 262144, so this file has no partial last block, while a.bin ends
    // with 7 bytes over.
    put(snap + "/b.bin", pattern(3 * 1024 * 1024, 2));
    put(snap + "/empty", "");
    put(orig + "/a.bin", "old contents of a");
    ASSERT_EQ(0, mkdir((dir + "/elsewhere").c_str(), 0755));
    object("a.bin");
    object("b.bin", dir + "/elsewhere/b.copy");
    object("empty");

    ASSERT_EQ(0, rpDoFileCopy(restObj, spec));
    EXPECT_EQ(1, volume.processed);
    EXPECT_EQ(0, cmpFiles(snap + "/a.bin", orig + "/a.bin"));
    EXPECT_EQ(0, cmpFiles(snap + "/b.bin", dir + "/elsewhere/b.copy"));
    EXPECT_EQ(0, cmpFiles(snap + "/empty", orig + "/empty"));
    struct stat st;
    EXPECT_NE(0, stat((orig + "/b.bin").c_str(), &st)) << "b went to its destination name only";
    EXPECT_EQ((std::vector<int>{RCB_RESTORED, RCB_RESTORED, RCB_RESTORED}), codes());
    ASSERT_EQ(3u, rec.calls.size());
    EXPECT_EQ(262144u + 7, rec.calls[0].value);
    // The reported name is the last part of the destination with a leading slash, although the
    // object was queued without one.
    EXPECT_EQ("/a.bin", rec.calls[0].destLl);
    EXPECT_EQ("/b.copy", rec.calls[1].destLl);
    // No temporary is left beside the copies.
    EXPECT_EQ(0, system(("test $(ls -A '" + orig + "' | wc -l) -eq 2").c_str()));
}

TEST_F(FileCopy, NothingEnumeratedIsSuccessWithoutNotices) {
    EXPECT_EQ(0, rpDoFileCopy(restObj, spec));
    EXPECT_TRUE(rec.calls.empty());
    // The volume is marked processed even when it had no files to copy.
    EXPECT_EQ(1, volume.processed);
}

TEST_F(FileCopy, MissingEnumeratorOrVolumeList) {
    spec->objEnum = nullptr;
    EXPECT_EQ(RP_RC_BAD_ARG, rpDoFileCopy(restObj, spec));
    // The enumerator is put back so that the second call can fail only for the missing volume
    // list.
    spec->objEnum = obj;
    spec->snapVolList = nullptr;
    EXPECT_EQ(RP_RC_BAD_ARG, rpDoFileCopy(restObj, spec));
    EXPECT_TRUE(rec.calls.empty());
}

// A write that the file-size limit stops part-way: the copy fails after
// both files are open, is answered with 140, and the walk ends there.
TEST_F(FileCopy, FailedCopyIsNotRestoredAndLeavesOldFileWhole) {
    // 4 * 262144 is 1048576 bytes, well over the 300000 limit set below. The 5 bytes of the second
    // file would fit, so its absence shows that the walk stopped.
    put(snap + "/big", pattern(4 * 262144, 3));
    put(snap + "/after", "after");
    put(orig + "/big", "previous version");
    object("big");
    object("after");

    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error the copy
    // can handle.
    auto oldSig = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
    // again.
    lim.rlim_cur = 300000;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
    int rc = rpDoFileCopy(restObj, spec);
    // The limit holds for the whole process, so it is lifted before any check can leave the test.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldSig);

    EXPECT_NE(0, rc);
    ASSERT_EQ(1u, rec.calls.size());
    EXPECT_EQ(RCB_FAILED, rec.calls[0].code) << "a failed object is never reported restored";
    EXPECT_EQ(rc, rec.calls[0].rc);
    EXPECT_EQ("previous version", slurp(orig + "/big"));
    struct stat st;
    EXPECT_NE(0, stat((orig + "/after").c_str(), &st)) << "objects after a failure are not copied";
    EXPECT_EQ(0, system(("test $(ls -A '" + orig + "' | wc -l) -eq 1").c_str()))
        << "no temporary left behind";
}

TEST_F(FileCopy, AbortAnswerEndsTheCopy) {
    put(snap + "/one", "1");
    put(snap + "/two", "2");
    object("one");
    object("two");
    // The answer comes after the first file is in place, so that copy stays and only the second is
    // left out.
    rec.answerRestored = RC_CB_ABORT;
    EXPECT_EQ(RC_CB_ABORT, rpDoFileCopy(restObj, spec));
    EXPECT_EQ(1u, rec.calls.size());
    EXPECT_EQ("1", slurp(orig + "/one"));
    struct stat st;
    EXPECT_NE(0, stat((orig + "/two").c_str(), &st));
}

} // namespace
