// The no-query restore request record (pinned against an independent
// packing by a Python child process), the restart options, and the restart
// position test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fileio/file_spec.h"
#include "restore/nqr_restart.h"
#include "restore/nqr_restore.h"
#include "restore/rest_write.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "verbs/restore_query_verbs.h"

namespace {

// Runs python3 with the program and returns its standard output as bytes.
std::vector<uint8_t> pythonBytes(const std::string &program) {
    std::string cmd = "python3 -c '" + program + "'";
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<uint8_t> out;
    if (p == nullptr)
        return out;
    int c;
    while ((c = fgetc(p)) != EOF)
        out.push_back(uint8_t(c));
    pclose(p);
    return out;
}

struct Fixture {
    RestorePrivObject_t *obj = new_RestoreObj(nullptr, RP_TYPE_BACKUP, nullptr, nullptr);
    ZolRestoreGlobalData global;
    RestoreSpec_t *spec = new_RestoreSpec(-1);
    Fixture() {
        rmSetRestGlobalData(obj, &global);
        spec->preservePath = PRESERVE_COMPLETE;
        spec->subdirs = 1;
    }
    ~Fixture() {
        rmDestroyRestSpec(spec);
        delete_RestoreSpec(spec);
        rmSetRestGlobalData(obj, nullptr);
        obj->dcSubPath = nullptr;
        delete_RestoreObj(obj);
    }
};

TEST(NqrOptionsInfo, RecordMatchesAnIndependentPacking) {
    struct Case {
        const char *label;
        const char *dest[3]; // fs, hl, ll; null fs: no destination
        uint8_t replace;
        int ifNewer;
        const char *subPath;
        const char *python; // builds the same record with struct
    } cases[] = {
        {"no destination", {nullptr, nullptr, nullptr}, REST_REPLACE_PROMPT, 0, nullptr,
         "s=b\"/home/a/f.txt\\0\"; "
         "r=struct.pack(\">BBBH\",2,1,1,len(s))+s+struct.pack(\">HBH\",0,0,0)"},
        {"destination directory gets a delimiter", {"/restore", "/to", ""}, REST_REPLACE_NO, 1,
         nullptr,
         "s=b\"/home/a/f.txt\\0\"; d=b\"/restore/to/\\0\"; "
         "r=struct.pack(\">BBBH\",2,3,1,len(s))+s+struct.pack(\">H\",len(d))+d+"
         "struct.pack(\">BH\",1,0)"},
        {"destination file and sub-path", {"/restore", "/to", "/g.txt"}, REST_REPLACE_ALL, 0,
         "sub/N1",
         "s=b\"/home/a/f.txt\\0\"; d=b\"/restore/to/g.txt\\0\"; w=b\"sub/N1\"; "
         "r=struct.pack(\">BBBH\",2,4,1,len(s))+s+struct.pack(\">H\",len(d))+d+"
         "struct.pack(\">BH\",0,len(w))+w"},
    };
    for (const Case &c : cases) {
        Fixture f;
        fileSpec_t *src = fmNewFileSpec("/home", "/a", "/f.txt");
        fileSpec_t *dest = c.dest[0] ? fmNewFileSpec(c.dest[0], c.dest[1], c.dest[2]) : nullptr;
        ASSERT_EQ(0, rmSetFilespecs(f.spec, src, dest));
        fmDeleteFileSpec(src);
        if (dest)
            fmDeleteFileSpec(dest);
        f.global.replaceMode = c.replace;
        f.spec->ifNewer = c.ifNewer;
        f.obj->dcSubPath = const_cast<char *>(c.subPath);

        uint8_t buf[NQR_OPTIONS_ROOM];
        uint16_t len = 0;
        ASSERT_EQ(0, buildOptionsInfo(f.obj, f.spec, buf, sizeof buf, &len)) << c.label;
        std::vector<uint8_t> want = pythonBytes(
            std::string("import struct,sys; ") + c.python + "; sys.stdout.buffer.write(r)");
        ASSERT_FALSE(want.empty()) << "python3 did not run";
        EXPECT_EQ(want, std::vector<uint8_t>(buf, buf + len)) << c.label;
    }
}

TEST(NqrOptionsInfo, NamesThatDoNotFitTheRoomAreRefusedWithoutOverrun) {
    Fixture f;
    std::string hl = "/" + std::string(1000, 'h');
    std::string dhl = "/" + std::string(2600, 'd');
    fileSpec_t *src = fmNewFileSpec("/home", hl.c_str(), "/f");
    fileSpec_t *dest = fmNewFileSpec("/restore", dhl.c_str(), "");
    ASSERT_EQ(0, rmSetFilespecs(f.spec, src, dest));
    fmDeleteFileSpec(src);
    fmDeleteFileSpec(dest);

    // Guard bytes behind the room must stay untouched.
    std::vector<uint8_t> buf(NQR_OPTIONS_ROOM + 64, 0xEE);
    uint16_t len = 7;
    EXPECT_EQ(RP_RC_BAD_ARG, buildOptionsInfo(f.obj, f.spec, buf.data(), NQR_OPTIONS_ROOM, &len));
    EXPECT_EQ(0, len);
    for (size_t i = NQR_OPTIONS_ROOM; i < buf.size(); ++i)
        ASSERT_EQ(0xEE, buf[i]) << i;

    // A smaller caller buffer is the limit as well.
    fileSpec_t *small = fmNewFileSpec("/home", "/a", "/f");
    ASSERT_EQ(0, rmSetFilespecs(f.spec, small, nullptr));
    fmDeleteFileSpec(small);
    std::vector<uint8_t> tiny(12 + 8, 0xEE);
    EXPECT_EQ(RP_RC_BAD_ARG, buildOptionsInfo(f.obj, f.spec, tiny.data(), 12, &len));
    for (size_t i = 12; i < tiny.size(); ++i)
        ASSERT_EQ(0xEE, tiny[i]) << i;
}

TEST(NqrOptionsInfo, RestartOptionsOfANewRequest) {
    struct Case {
        uint8_t objectType, replace, mountWait;
        int ifNewer, filesOnly;
        uint8_t wantObjType, wantConfirms, wantTopDir;
    } cases[] = {
        {RP_OBJ_ANY, REST_REPLACE_PROMPT, REST_MOUNT_WAIT, 0, 0, 5, 0, 2},
        {RP_OBJ_FILES, REST_REPLACE_NO, REST_MOUNT_NO_WAIT, 0, 1, 1, 1, 0},
        {RP_OBJ_DIRS, REST_REPLACE_YES, REST_MOUNT_WAIT, 1, 0, 2, 1, 2},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.obj->objectType = c.objectType;
        f.global.replaceMode = c.replace;
        f.global.mountWaitMode = c.mountWait;
        f.spec->ifNewer = c.ifNewer;
        f.spec->filesOnly = c.filesOnly;
        f.spec->pitDate.year[0] = 0x07;
        f.spec->pitDate.year[1] = 0xEA;
        f.spec->pitDate.month = 12;
        RestartOpts_t o;
        memset(&o, 0x5A, sizeof o);
        EXPECT_EQ(0, InitOptionsInfo(f.obj, f.spec, &o));
        EXPECT_EQ(c.wantObjType, o.objType);
        EXPECT_EQ(c.mountWait, o.mountWait);
        EXPECT_EQ(c.wantConfirms, o.confirmsRequested);
        EXPECT_EQ(c.wantTopDir, o.includeTopDir);
        EXPECT_EQ(0, o.requestMigrInfo);
        EXPECT_EQ(0, o.aclInfoRequested);
        EXPECT_EQ(NQR_MIN_FILE_SIZE, o.minFileSize);
        // The default TXNBYTELIMIT (25 MiB, held in bytes) goes as kilobytes.
        EXPECT_EQ(26214400u / 1024u, o.maxTxnByteLimit);
        EXPECT_EQ(0, memcmp(&f.spec->pitDate, &o.pitRestDate, sizeof o.pitRestDate));
    }
}

TEST(NqrRestart, SeekingTheRestartPosition) {
    // The stream of a resumed attempt and what is restored of it.
    struct Case {
        const char *restartName;
        std::vector<bool> want; // per object of the stream
        const char *lastAfter;
    } cases[] = {
        {"", {true, true, true}, "/fs/a"},                 // no position: the first object
        {"/fs/b", {false, true, true}, "/fs/b"},            // skips up to the position
        {"/fs/never", {false, false, false}, "/fs/never"}, // never met: everything skipped
    };
    const char *stream[] = {"/fs/a", "/fs/b", "/fs/c"};
    for (const Case &c : cases) {
        RestoreData_t d;
        snprintf(d.lastName, sizeof d.lastName, "%s", c.restartName);
        d.nqrRestart = 1;
        std::vector<bool> got;
        for (const char *name : stream) {
            snprintf(d.aliasPath, sizeof d.aliasPath, "%s", name);
            // Asked only while seeking; once found, every later object is restored.
            got.push_back(d.nqrRestart == 1 ? IsThisTheRestartItem(nullptr, &d) : true);
        }
        EXPECT_EQ(c.want, got) << c.restartName;
        EXPECT_STREQ(c.lastAfter, d.lastName);
        EXPECT_EQ(c.want.back() ? 0u : 1u, d.nqrRestart);
    }
}

} // namespace

// The end signal over scripted server answers.
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "session/session_object.h"
#include "testing/peer/verb_builder.h"
#include "testing/peer/verb_test_peer.h"
#include "verbs/verb_table.h"

namespace {

struct EndSignalCase {
    const char *label;
    bool capability;
    int rc;
    int reply; // -1 EndNoQueryRestore without reason, 0..255 with it, 1000 an EndTxn instead
    int want;
    bool sent;
    int finishedCalls;
};

int countFinished(int code, rCallBackData *, void *user, int, uint64_t, double, int) {
    if (code == 9)
        ++*static_cast<int *>(user);
    return 140;
}

TEST(NqrEndSignal, SentOnlyWhenTheServerCanAndTheRestoreEndedCleanly) {
    const EndSignalCase cases[] = {
        {"accepted", true, 0, 0, 0, true, 1},
        {"accepted, short verb", true, 0, -1, 0, true, 1},
        {"server reason wins", true, 0, 7, 7, true, 1},
        {"after 69", true, 69, 0, 69, true, 1},
        {"after an abort, no notice", true, 101, 0, 101, true, 0},
        {"other rc: nothing sent", true, 12, 0, 12, false, 1},
        {"down-level server", false, 0, 0, 0, false, 1},
        {"wrong answer", true, 0, 1000, 113, true, 1},
    };
    mpPoolInit();
    for (const EndSignalCase &c : cases) {
        auto *options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        Sess_o *session = new_SessionObject(options, 0);
        ASSERT_NE(nullptr, session);
        VerbTestPeer peer;
        session->sessSetVerbLink(&peer);
        if (c.capability)
            session->serverFuncMap[21 / 8] |= uint8_t(0x80 >> (21 % 8));
        int finished = 0;
        RestorePrivObject_t *obj = new_RestoreObj(session, RP_TYPE_BACKUP, countFinished,
                                                  &finished);
        ZolRestoreGlobalData global;
        rmSetRestGlobalData(obj, &global);
        RestoreSpec_t *spec = new_RestoreSpec(-1);
        fileSpec_t *src = fmNewFileSpec("/home", "/a", "/*");
        fmSetfsID(src, 3);
        ASSERT_EQ(0, rmSetFilespecs(spec, src, nullptr));
        fmDeleteFileSpec(src);
        spec->subdirs = 1;
        if (c.reply == 1000)
            peer.addEndTxn(1, 0);
        else if (c.reply < 0)
            peer.addVerb(vudpeer::VerbBuilder(vc::EndNoQueryRestore, 4).bytes());
        else
            peer.addVerb(vudpeer::VerbBuilder(vc::EndNoQueryRestore, 5).u8(4, c.reply).bytes());

        EXPECT_EQ(c.want, nqrNotifyEndOfNoQryRestore(obj, spec, c.rc, 1)) << c.label;
        EXPECT_EQ(c.sent ? 1u : 0u, peer.sent.size()) << c.label;
        if (c.sent && !peer.sent.empty()) {
            const std::vector<uint8_t> &v = peer.sent[0];
            ASSERT_GT(v.size(), 58u);
            EXPECT_EQ(vc::NoQueryRestore, uint32_t(v[2])) << c.label;
            EXPECT_EQ(NQR_DELETE, v[33]) << c.label; // the restart byte
        }
        EXPECT_EQ(c.finishedCalls, finished) << c.label;

        rmSetRestGlobalData(obj, nullptr);
        rmDestroyRestSpec(spec);
        delete_RestoreSpec(spec);
        delete_RestoreObj(obj);
        session->sessSetVerbLink(nullptr);
        delete_SessionObject(session);
        delete options;
    }
}

} // namespace
