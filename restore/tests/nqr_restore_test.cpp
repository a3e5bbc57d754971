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
    // The program goes to the shell inside single quotes, so it must not contain a single quote
    // itself. Backslashes and double quotes reach Python unchanged, which is why the cases below
    // write their byte strings with double quotes.
    std::string cmd = "python3 -c '" + program + "'";
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<uint8_t> out;
    // A pipe that can't be opened gives the same empty result as a script that printed nothing,
    // and the caller tests for both with one check.
    if (p == nullptr)
        return out;
    // Kept as int because fgetc reports the end as EOF, which a byte of 0xFF would equal once
    // narrowed to a signed char.
    int c;
    while ((c = fgetc(p)) != EOF)
        out.push_back(uint8_t(c));
    // The exit status is not looked at. A script that fails before its final write leaves the
    // result empty, and that is what the caller notices.
    pclose(p);
    return out;
}

// Joins a restore object without a session, its global data and a restore spec, which is enough
// for the functions that only build request fields. The object refers to the global data by
// pointer, so the destructor detaches it before the object is deleted.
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
        // A test may have pointed the sub-path at a string literal through a const_cast, so it is
        // cleared before the object is deleted and the deletion can't act on that memory.
        obj->dcSubPath = nullptr;
        delete_RestoreObj(obj);
    }
};

// Pins the record layout: preserve, replace and subdirs bytes, source length and name, destination
// length and name, if-newer byte, sub-path length and sub-path. Names are counted with their
// closing NUL, the sub-path without one. For the first case the source takes 13 characters plus
// NUL, so the record is 5 + 14 + 5 = 24 bytes, with a destination length of 0.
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
        // The three parts are joined to "/home/a/f.txt" in the record. A destination whose last
        // part is empty is a directory and ends in a delimiter: "/restore" and "/to" become
        // "/restore/to/", 13 bytes with the NUL.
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
        // The ">" in the struct formats means big-endian without padding, so the expected bytes
        // don't depend on the byte order or alignment of the machine that runs the test.
        std::vector<uint8_t> want = pythonBytes(
            std::string("import struct,sys; ") + c.python + "; sys.stdout.buffer.write(r)");
        // Stops here when there is nothing to compare with, so that a missing interpreter is not
        // reported as a wrong record.
        ASSERT_FALSE(want.empty()) << "python3 did not run";
        EXPECT_EQ(want, std::vector<uint8_t>(buf, buf + len)) << c.label;
    }
}

// Checks both limits of buildOptionsInfo: the full room with two long names, then a short buffer
// with a short name. In either case the refusal must come without a write behind the size that was
// passed in.
TEST(NqrOptionsInfo, NamesThatDoNotFitTheRoomAreRefusedWithoutOverrun) {
    Fixture f;
    // By the layout of the first test the source takes 1009 bytes and the destination 2611,
    // delimiter and NULs included. With the 10 bytes of fixed fields the record would need 3630
    // bytes.
    std::string hl = "/" + std::string(1000, 'h');
    std::string dhl = "/" + std::string(2600, 'd');
    fileSpec_t *src = fmNewFileSpec("/home", hl.c_str(), "/f");
    fileSpec_t *dest = fmNewFileSpec("/restore", dhl.c_str(), "");
    ASSERT_EQ(0, rmSetFilespecs(f.spec, src, dest));
    fmDeleteFileSpec(src);
    fmDeleteFileSpec(dest);

    // Guard bytes behind the room must stay untouched.
    std::vector<uint8_t> buf(NQR_OPTIONS_ROOM + 64, 0xEE);
    // Starts at a value other than 0, so the check after the call shows that a refusal resets the
    // length.
    uint16_t len = 7;
    EXPECT_EQ(RP_RC_BAD_ARG, buildOptionsInfo(f.obj, f.spec, buf.data(), NQR_OPTIONS_ROOM, &len));
    EXPECT_EQ(0, len);
    for (size_t i = NQR_OPTIONS_ROOM; i < buf.size(); ++i)
        ASSERT_EQ(0xEE, buf[i]) << i;

    // A smaller caller buffer is the limit as well.
    fileSpec_t *small = fmNewFileSpec("/home", "/a", "/f");
    ASSERT_EQ(0, rmSetFilespecs(f.spec, small, nullptr));
    fmDeleteFileSpec(small);
    // The record for "/home/a/f" needs 5 + 10 + 5 = 20 bytes, while the call is told 12. The other
    // 8 are guard bytes that a complete record would overwrite.
    std::vector<uint8_t> tiny(12 + 8, 0xEE);
    EXPECT_EQ(RP_RC_BAD_ARG, buildOptionsInfo(f.obj, f.spec, tiny.data(), 12, &len));
    for (size_t i = 12; i < tiny.size(); ++i)
        ASSERT_EQ(0xEE, tiny[i]) << i;
}

// Confirms are expected when replace is "no" or if-newer is set, since the third case asks for
// them although its replace mode is "yes". The top directory value follows filesOnly: 0 when it is
// set, otherwise 2.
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
        // Filled with a pattern so that the fields expected to be 0 prove that InitOptionsInfo
        // wrote them, rather than passing on memory that happened to be zero.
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
        // Compares the whole date, so the parts this test left as new_RestoreSpec made them must
        // arrive in the options too.
        EXPECT_EQ(0, memcmp(&f.spec->pitDate, &o.pitRestDate, sizeof o.pitRestDate));
    }
}

// With an open position "/fs/b", "/fs/a" is skipped, the first "/fs/b" matches and ends the
// search, and the rest is restored. With a complete position both announcements of "/fs/b" are
// skipped, and the next different name, "/fs/c", ends the search.
TEST(NqrRestart, SeekingTheRestartPosition) {
    // The stream of a resumed attempt and what is restored of it.
    // The stream of a resumed attempt, with "/fs/b" announced twice (a mount
    // request before its header), and what is restored of it.
    struct Case {
        const char *restartName;
        bool complete; // the position's end verb came in the broken attempt
        std::vector<bool> want; // per announcement of the stream
        const char *lastAfter;
    } cases[] = {
        {"", false, {true, true, true, true}, "/fs/a"},   // no position: the first object
        {"/fs/b", false, {false, true, true, true}, "/fs/b"}, // skips up to the position
        {"/fs/b", true, {false, false, false, true}, "/fs/b"}, // complete: from the next one
        {"/fs/c", true, {false, false, false, false}, "/fs/c"}, // complete and last: nothing
        {"/fs/never", false, {false, false, false, false}, "/fs/never"}, // never met
    };
    const char *stream[] = {"/fs/a", "/fs/b", "/fs/b", "/fs/c"};
    for (const Case &c : cases) {
        RestoreData_t d;
        snprintf(d.lastName, sizeof d.lastName, "%s", c.restartName);
        // Decides whether the object at the position is restored again or passed over. An object
        // whose end had not arrived must be repeated from its start.
        d.lastComplete = c.complete ? NQR_LAST_COMPLETE : NQR_LAST_OPEN;
        d.nqrRestart = 1;
        std::vector<bool> got;
        for (const char *name : stream) {
            snprintf(d.aliasPath, sizeof d.aliasPath, "%s", name);
            // Asked only while seeking; once found, every later object is restored.
            got.push_back(d.nqrRestart == 1 ? IsThisTheRestartItem(nullptr, &d) : true);
        }
        EXPECT_EQ(c.want, got) << c.restartName << " complete " << c.complete;
        // The search leaves a given position in place, even when a later object is the first one
        // restored. An empty position instead takes the name of the first object.
        EXPECT_STREQ(c.lastAfter, d.lastName);
        // The last announcement is restored exactly when the search has ended, so its expected
        // value also tells whether the seeking flag must be cleared.
        EXPECT_EQ(c.want.back() ? 0u : 1u, d.nqrRestart);
    }

    // An object's end completes it only once the position is behind.
    RestoreData_t d;
    snprintf(d.lastName, sizeof d.lastName, "/fs/b");
    snprintf(d.aliasPath, sizeof d.aliasPath, "/fs/a");
    d.nqrRestart = 1;
    nqrObjectEnded(&d); // an object skipped before the position
    EXPECT_EQ(NQR_LAST_OPEN, d.lastComplete);
    snprintf(d.aliasPath, sizeof d.aliasPath, "/fs/b");
    // The match clears the seeking flag, and that is what lets the following nqrObjectEnded mark
    // the object complete. The same call for "/fs/a" above had to leave the state open.
    ASSERT_TRUE(IsThisTheRestartItem(nullptr, &d));
    nqrObjectEnded(&d);
    EXPECT_EQ(NQR_LAST_COMPLETE, d.lastComplete);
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

// One run of nqrNotifyEndOfNoQryRestore: the server's ability, the restore's result and the
// scripted answer go in; the return code, whether a verb went out and the number of code 9
// callbacks are checked.
struct EndSignalCase {
    const char *label;
    bool capability;
    int rc;
    int reply; // -1 EndNoQueryRestore without reason, 0..255 with it, 1000 an EndTxn instead
    int want;
    bool sent;
    int finishedCalls;
};

// Counts code 9 through the user pointer and answers 140, which lets the restore go on. A callback
// that wants to stop answers 101 instead, as ObjSetRecorder does further down.
int countFinished(int code, rCallBackData *, void *user, int, uint64_t, double, int) {
    if (code == 9)
        ++*static_cast<int *>(user);
    return 140;
}

// The verb goes out for results 0, 69 and 101 when the server has the capability. A result other
// than 0 is returned unchanged, a result of 0 gives way to the server's reason, and an answer of
// another verb type gives 113. The finish callback is left out after 101, but is still made when
// nothing was sent.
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
        // Function bits are numbered from the high bit of each byte. Bit 21 lies in byte 21 / 8 =
        // 2 under the mask 0x80 >> 5 = 0x04.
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
        // A reply of -1 scripts a verb of 4 bytes that stops before the reason byte, and the
        // client must read it as reason 0. Other small values put the reason at offset 4 of a
        // 5-byte verb.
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
            // Must stay ahead of the fixed offsets read below, because indexing a vector does not
            // check its bounds.
            ASSERT_GT(v.size(), 58u);
            EXPECT_EQ(vc::NoQueryRestore, uint32_t(v[2])) << c.label;
            EXPECT_EQ(NQR_DELETE, v[33]) << c.label; // the restart byte
        }
        EXPECT_EQ(c.finishedCalls, finished) << c.label;

        rmSetRestGlobalData(obj, nullptr);
        rmDestroyRestSpec(spec);
        delete_RestoreSpec(spec);
        delete_RestoreObj(obj);
        // The peer is a local object the session merely points to, so the link is taken off before
        // the session is deleted.
        session->sessSetVerbLink(nullptr);
        delete_SessionObject(session);
        delete options;
    }
}

} // namespace

namespace {

// Reads four bytes, high byte first. Each shifted byte is widened to unsigned before its shift, so
// a top byte of 0x80 or more doesn't land in the sign bit of an int. The position at + 3 must lie
// inside v.
uint32_t be32(const std::vector<uint8_t> &v, size_t at) {
    return uint32_t(v[at]) << 24 | uint32_t(v[at + 1]) << 16 | uint32_t(v[at + 2]) << 8 | v[at + 3];
}

// Runs the same request against a server that reads the byte limit in bytes and one that reads it
// in kilobytes, then compares the options field with a record built directly.
TEST(NqrEndSignal, RequestCarriesTheRecordAndOneByteLimitUnit) {
    mpPoolInit();
    for (bool kilobytes : {false, true}) {
        auto *options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        // The option is 3146240 bytes, which divides to 3072 KiB. The request must carry 3072 or
        // 3072 * 1024 = 3145728, so the odd 512 bytes are dropped in both units.
        options->txnbytelimit = 3u * 1024 * 1024 + 512; // not a whole number of KiB
        Sess_o *session = new_SessionObject(options, 0);
        ASSERT_NE(nullptr, session);
        VerbTestPeer peer;
        session->sessSetVerbLink(&peer);
        session->serverFuncMap[21 / 8] |= uint8_t(0x80 >> (21 % 8));
        // Bit 46, in byte 5 under mask 0x02, selects the kilobyte unit. Without it the limit is
        // sent in bytes.
        if (kilobytes)
            session->serverFuncMap[46 / 8] |= uint8_t(0x80 >> (46 % 8));
        RestorePrivObject_t *obj = new_RestoreObj(session, RP_TYPE_BACKUP, nullptr, nullptr);
        ZolRestoreGlobalData global;
        global.replaceMode = REST_REPLACE_YES;
        rmSetRestGlobalData(obj, &global);
        RestoreSpec_t *spec = new_RestoreSpec(-1);
        fileSpec_t *src = fmNewFileSpec("/home", "/a", "/*");
        fileSpec_t *dest = fmNewFileSpec("/restore", "/to", "");
        fmSetfsID(src, 3);
        ASSERT_EQ(0, rmSetFilespecs(spec, src, dest));
        fmDeleteFileSpec(src);
        fmDeleteFileSpec(dest);
        spec->subdirs = 1;
        spec->preservePath = PRESERVE_PARTIAL;
        peer.addVerb(vudpeer::VerbBuilder(vc::EndNoQueryRestore, 5).u8(4, 0).bytes());

        EXPECT_EQ(0, nqrNotifyEndOfNoQryRestore(obj, spec, 0, 0));
        ASSERT_EQ(1u, peer.sent.size());
        const std::vector<uint8_t> &v = peer.sent[0];
        // The limit goes in the unit the server reads: bytes are the option's
        // kilobytes times 1024 (never the kilobytes themselves).
        uint32_t kb = uint32_t(options->txnbytelimit / 1024);
        EXPECT_EQ(kilobytes ? kb : kb * 1024u, be32(v, 34)) << kilobytes;
        // The options field holds the record as it was built.
        uint8_t want[NQR_OPTIONS_ROOM];
        uint16_t wantLen = 0;
        // Built again from the same object and spec after the request went out, so the comparison
        // also relies on the call having left their settings as they were.
        ASSERT_EQ(0, buildOptionsInfo(obj, spec, want, sizeof want, &wantLen));
        // The field is described by a 2-byte offset and a 2-byte length, both high byte first. The
        // offset counts from the start of the variable area, not from the start of the verb.
        uint32_t off = uint32_t(v[42]) << 8 | v[43], len = uint32_t(v[44]) << 8 | v[45];
        ASSERT_EQ(wantLen, len);
        // Checked before the iterators below are formed, since a range that runs past the end of
        // the vector would be undefined behaviour.
        ASSERT_LE(NO_QRY_RESTORE_VAR_AREA + off + len, v.size());
        EXPECT_EQ(std::vector<uint8_t>(want, want + wantLen),
                  std::vector<uint8_t>(v.begin() + NO_QRY_RESTORE_VAR_AREA + off,
                                       v.begin() + NO_QRY_RESTORE_VAR_AREA + off + len));
        // Both sides of the comparison above come from the same builder, so a wrong value would
        // match itself. These two checks tie the record to the settings made in this test.
        EXPECT_EQ(PRESERVE_PARTIAL, want[0]);
        EXPECT_EQ(REST_REPLACE_YES, want[1]);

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

namespace {

// Keeps the callback codes in order and answers 101 at the code chosen by abortAt, otherwise 140.
// The default of -1 matches none of the codes expected here, so the request runs through.
struct ObjSetRecorder {
    std::vector<int> codes;
    int abortAt = -1;
    static int call(int code, rCallBackData *, void *user, int, uint64_t, double, int) {
        auto *r = static_cast<ObjSetRecorder *>(user);
        r->codes.push_back(code);
        return code == r->abortAt ? 101 : 140;
    }
};

// Callback 1 comes before the request is sent and callback 16 after it. Stopping at either returns
// 101, but at 16 the verb is already with the peer, so its fields are checked as in a full run.
TEST(NqrObjectSet, ItemRequestFields) {
    const struct {
        const char *label;
        uint8_t replace;
        int ifNewer, filesOnly;
        bool kilobytes;
        int abortAt;
        int wantRc;
        uint8_t wantConfirms, wantTopDir;
    } cases[] = {
        {"replace prompt, bytes", REST_REPLACE_PROMPT, 0, 0, false, -1, 0, 0, 2},
        {"replace no asks confirms", REST_REPLACE_NO, 0, 1, true, -1, 0, 1, 0},
        {"if newer asks confirms", REST_REPLACE_YES, 1, 0, false, -1, 0, 1, 2},
        {"stopped before sending", REST_REPLACE_YES, 0, 0, false, 1, 101, 0, 0},
        {"stopped after sending", REST_REPLACE_YES, 0, 0, false, 16, 101, 0, 2},
    };
    mpPoolInit();
    for (const auto &c : cases) {
        auto *options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        options->txnbytelimit = 8u * 1024 * 1024;
        Sess_o *session = new_SessionObject(options, 0);
        ASSERT_NE(nullptr, session);
        VerbTestPeer peer;
        session->sessSetVerbLink(&peer);
        if (c.kilobytes)
            session->serverFuncMap[46 / 8] |= uint8_t(0x80 >> (46 % 8));
        ObjSetRecorder rec;
        rec.abortAt = c.abortAt;
        RestorePrivObject_t *obj = new_RestoreObj(session, RP_TYPE_BACKUP, ObjSetRecorder::call,
                                                  &rec);
        obj->objectType = 5;
        ZolRestoreGlobalData global;
        global.replaceMode = c.replace;
        rmSetRestGlobalData(obj, &global);
        RestoreSpec_t *spec = new_RestoreSpec(-1);
        fileSpec_t *src = fmNewFileSpec("/home", "/a", "/*");
        ASSERT_EQ(0, rmSetFilespecs(spec, src, nullptr));
        fmDeleteFileSpec(src);
        spec->ifNewer = c.ifNewer;
        spec->filesOnly = c.filesOnly;
        spec->objectSetType = 7;
        ASSERT_EQ(0, setObjectSetName(spec, "SET1"));

        // The last argument has four different bytes, so the check at offset 65 would notice a
        // swapped byte order as well as a wrong position.
        EXPECT_EQ(c.wantRc, nqrSendObjectNQRRequest(obj, spec, 1, 0x01020304)) << c.label;
        if (c.abortAt == 1) {
            EXPECT_TRUE(peer.sent.empty()) << c.label;
            EXPECT_EQ(5, obj->objectType) << c.label; // untouched before the start answer
        } else {
            ASSERT_EQ(1u, peer.sent.size()) << c.label;
            const std::vector<uint8_t> &v = peer.sent[0];
            ASSERT_GE(v.size(), size_t(OBJ_NO_QRY_RESTORE_VAR_AREA));
            EXPECT_EQ(2, v[12]);
            EXPECT_EQ(7, v[25]);
            EXPECT_EQ(RP_OBJ_ANY, v[34]);
            EXPECT_EQ(c.wantTopDir, v[54]) << c.label;
            EXPECT_EQ(c.wantConfirms, v[55]) << c.label;
            EXPECT_EQ(NQR_MIN_FILE_SIZE, be32(v, 56));
            // The 8 MiB limit appears as 8192 for a server with the kilobyte bit and as 8388608
            // for one without it.
            EXPECT_EQ(c.kilobytes ? 8u * 1024 : 8u * 1024 * 1024, be32(v, 60)) << c.label;
            EXPECT_EQ(1, v[64]);
            EXPECT_EQ(0x01020304u, be32(v, 65));
            EXPECT_EQ(RP_OBJ_ANY, obj->objectType);
            // Holds for the run stopped at 16 too, because the recorder notes a code before it
            // answers.
            std::vector<int> want = {1, 16};
            EXPECT_EQ(want, rec.codes) << c.label;
        }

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
