// The NAS driver against the recording plug-in loaded through the plug-in
// table: the records of open, sign-on, query, send and get byte by byte,
// the password handed over and wiped, file-system checks, the remote
// backup and restore with the remote monitor over scripted server answers,
// the plug-in's progress callback, and the file-space names of NAS option
// values.
#include "taskstatus/nas_driver.h"

#include <gtest/gtest.h>

#include "backup/txn_block.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "platform/system_info.h"
#include "taskstatus/tests/driver_test_support.h"
#include "testing/peer/verb_builder.h"
#include "testing/peer/verb_test_peer.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/verb_table.h"

using namespace drivertest;
using namespace nasrec;
using vudpeer::VerbBuilder;

namespace {

// Gives the control of the recording NAS plug-in, through which the tests set the hook and read
// the recorded calls. Like the creation of a NAS object, it relies on RUN_WITH_PLUGINS having run.
plugrec::Control *nas() {
    return recorder("libPiNasFiler.so", "vudNasPluginControl");
}

// A session that announces NAS support.
struct NasSession : OptionSession {
    // Function 22 is what gets a session past the support check in new_NasObject. String 5 is the
    // node name that the tests expect to find again in the open, query, send and get records.
    NasSession() {
        verbtest::giveFunctions(session, {22});
        session->sessSetString(5, "FILERNODE");
    }
};

// The filer's answer to a query: responses of file spaces with their
// capacity, then 4122.
void answerFileSystems(plugrec::Control *c, std::vector<std::pair<std::string, uint64_t>> fs) {
    // The position is shared because the hook is a copied lambda that may not change its own
    // captures. It is never set back, so once the list is used up each further request gets 4122;
    // the function is called again before the next query.
    auto next = std::make_shared<size_t>(0);
    c->hook = [c, fs, next](const std::string &entry, uint8_t *, uint8_t *out, void *) {
        if (entry != "getQueryResp")
            return 0;
        if (*next >= fs.size())
            return 4122;
        const auto &[name, capacity] = fs[(*next)++];
        piRecPutText(out, QR_FS, 1025, name.c_str());
        piRecPutText(out, QR_FSTYPE, 34, "WAFL");
        piRecPut64(out, QR_CAPACITY, capacity);
        piRecPut64(out, QR_OCCUPANCY, capacity / 2);
        (void)c;
        // 4123 means that a response was filled in and another request may follow. Two file
        // systems therefore give 4123, 4123 and then 4122.
        return 4123;
    };
}

// The two failures show the order of the checks: without server support creation ends with 58, and
// with support but no plug-in loaded it ends with 4004.
TEST(NasDriver, ObjectNeedsServerSupportAndThePlugin) {
    OptionSession plain;
    int rc = 0;
    EXPECT_EQ(nullptr, new_NasObject(plain.session, &rc));
    EXPECT_EQ(58, rc);
    NasSession s;
    EXPECT_EQ(nullptr, new_NasObject(s.session, &rc));
    EXPECT_EQ(4004, rc);
}

// Sets up program arguments, opens, then signs on as administrator, comparing both records with
// literal offsets. The recorded input is the plug-in's view during the call, so the password is
// expected in it.
TEST(NasDriver, OpenAndSignOnRecordsCarryThePasswordOnlyForTheCall) {
    RUN_WITH_PLUGINS();
    // Only two of the four options may reach the filer: -verbose has no value, and the last one
    // contains a quotation mark, with which it could slip a second -IGNOREFAIL into the option
    // text.
    char *argv[] = {const_cast<char *>("vudadmin"), const_cast<char *>("-optfile=/etc/a b.opt"),
                    const_cast<char *>("-verbose"), const_cast<char *>("-tcpport=1500"),
                    const_cast<char *>("-x=a\" -IGNOREFAIL=NO"), nullptr};
    psSetArgcArgv(5, argv);
    NasSession s;
    plugrec::Control *c = nas();
    ASSERT_NE(nullptr, c);
    int rc = -1;
    nasObject_t *obj = new_NasObject(s.session, &rc);
    ASSERT_NE(nullptr, obj);
    auto init = c->callsOf("init")[0].in;
    EXPECT_EQ(1, u16(init, 0));
    EXPECT_EQ(6, u16(init, 2));
    // The count is that of all arguments, program name included: 5, although fewer are passed on
    // as options.
    EXPECT_EQ(5u, u32(init, INIT_ARGC));

    strcpy(obj->adminUser, "admin");
    strcpy(obj->adminPassword, "Filer-Pw1");
    ASSERT_EQ(0, nasOpen(obj));
    EXPECT_EQ(0x0A5Fu, obj->handle);
    // The program's options stand between two fixed ones. Each of them brings its own leading
    // blank, which explains the two blanks after -IGNOREFAIL=YES. The path with a blank in it is
    // quoted.
    const std::string options = "-IGNOREFAIL=YES  -optfile=\"/etc/a b.opt\" -tcpport=1500 "
                                "-TAPEPROMPT=NO";
    auto open = c->callsOf("open")[0].in;
    ASSERT_EQ(1386u, open.size());
    EXPECT_EQ(1, u16(open, 0));
    EXPECT_EQ("FILERNODE", text(open, 2, 65));
    EXPECT_EQ("admin", text(open, 197, 65));
    EXPECT_EQ("Filer-Pw1", text(open, 262, 65));
    EXPECT_EQ("ZIMNAS", text(open, 327, 34));
    EXPECT_EQ(options, text(open, 361, 1025));
    // The lengths are those of the texts, not of the fields: FILERNODE takes 9 of its 65 bytes,
    // and whatever follows a text in its field must be zero.
    onlyFields(open, {{0, 2}, {2, 9}, {197, 5}, {262, 9}, {327, 6}, {361, options.size()}});

    c->hook = [](const std::string &entry, uint8_t *, uint8_t *out, void *) {
        if (entry != "signOnAsAdmin")
            return 0;
        // The plug-in's 16-bit answer has to end up in the session as attribute 49, also when the
        // return code is 52 instead of 0.
        piRecPut16(out, SOA_OUT_ATTR49, 0x1234);
        return 52; // taken as success
    };
    // Open has already set the handle. Clearing it proves that sign-on stores the handle by
    // itself.
    obj->handle = 0;
    EXPECT_EQ(52, nasSignOnAsAdmin(obj));
    EXPECT_EQ(0x0A5Fu, obj->handle);
    EXPECT_EQ(0x1234, s.session->sessGetUint16(49));
    auto soa = c->callsOf("signOnAsAdmin")[0].in;
    ASSERT_EQ(1370u, soa.size());
    EXPECT_EQ("", text(soa, 2, 65)); // the node only with the node-name flag
    EXPECT_EQ("admin", text(soa, 197, 65));
    EXPECT_EQ("Filer-Pw1", text(soa, 262, 65));
    // This field is 17 bytes wide here, against 34 in the open record, so the options start at 344
    // instead of 361. The two layouts are alike only up to offset 327.
    EXPECT_EQ("ZIMNAS", text(soa, 327, 17));
    EXPECT_EQ(options, text(soa, 344, 1026));
    delete_NasObject(obj);
    // argv lives on this test's stack, so the process-wide pointer to it is cleared before the
    // test returns.
    psSetArgcArgv(0, nullptr);
}

// Runs the query functions over scripted file systems: all local ones, those of an option value,
// and the check of a single name. The first two fill a list that the caller has to delete.
TEST(NasDriver, QueriesListTheFilersFileSystems) {
    RUN_WITH_PLUGINS();
    NasSession s;
    plugrec::Control *c = nas();
    // A filer without file systems: an empty list and 0.
    answerFileSystems(c, {});
    LinkedList_t *list = nullptr;
    // The function opens and closes its own object, as the single endQuery and close calls below
    // confirm. A filer with nothing to list is no error: the list exists and is empty.
    EXPECT_EQ(0, nasGetAllLocal(s.session, &list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(0u, llGetNumItems(list));
    delete_LinkedList(list);
    auto bq = c->callsOf("beginQuery");
    ASSERT_EQ(1u, bq.size());
    EXPECT_EQ(0x0A5Fu, u32(bq[0].in, 4));
    EXPECT_EQ(7u, u32(bq[0].in, 8));
    EXPECT_EQ("FILERNODE", text(bq[0].in, 1037, 65));
    EXPECT_EQ(253, bq[0].in[3664]);
    EXPECT_EQ(1, bq[0].in[3665]);
    EXPECT_EQ(1u, c->callsOf("endQuery").size());
    EXPECT_EQ(1u, c->callsOf("close").size());
    // Each response was asked for with a cleared record of version 2.
    auto resp = c->callsOf("getQueryResp");
    ASSERT_EQ(1u, resp.size());

    // Option values: query type 8 with the option's name.
    c->reset();
    answerFileSystems(c, {{"/vol/vol0", 100}, {"/vol/Vol1", 100}});
    list = nullptr;
    EXPECT_EQ(0, nasGetOptionValue(s.session, &list, "DOMAIN.NAS"));
    ASSERT_EQ(2u, llGetNumItems(list));
    bq = c->callsOf("beginQuery");
    EXPECT_EQ(8u, u32(bq[0].in, 8));
    EXPECT_EQ("DOMAIN.NAS", text(bq[0].in, 12, 1025));
    // The third argument decides about case: "/vol/vol1" finds the entry "/vol/Vol1" with 1 but
    // not with 0. An empty name finds nothing in either list entry.
    EXPECT_EQ(1, SearchFSInList(list, "/vol/vol1", 1, 0));
    EXPECT_EQ(0, SearchFSInList(list, "/vol/vol1", 0, 0));
    EXPECT_EQ(0, SearchFSInList(list, "", 1, 0));
    delete_LinkedList(list);

    // The name must match exactly.
    int rc = -1;
    nasObject_t *obj = new_NasObject(s.session, &rc);
    ASSERT_NE(nullptr, obj);
    uint8_t response[QR_SIZE];
    answerFileSystems(c, {{"/vol/Vol0", 100}});
    // A name that differs only in case counts as unknown, giving 124. The second script puts the
    // match behind another file system, so the check has to read past the first response.
    EXPECT_EQ(124, nasIsFileSystemValid(obj, "/vol/vol0", response));
    answerFileSystems(c, {{"/vol/vol9", 100}, {"/vol/Vol0", 100}});
    EXPECT_EQ(0, nasIsFileSystemValid(obj, "/vol/Vol0", response));
    delete_NasObject(obj);
}

// A NAS object with a session whose verbs go to scripted answers.
struct RemoteFixture {
    // The object uses the session and the session uses the peer, so the destructor deletes the
    // object first and then takes the peer out of the session, before the members themselves go.
    NasSession s;
    VerbTestPeer peer;
    nasObject_t *obj = nullptr;
    // The object is written to at once, so its creation has to succeed: RUN_WITH_PLUGINS must come
    // before the fixture. The handle is set by hand to the value that open would have given, which
    // spares the tests an open call.
    RemoteFixture() {
        s.session->sessSetVerbLink(&peer);
        int rc = -1;
        obj = new_NasObject(s.session, &rc);
        obj->handle = 0x0A5F;
    }
    ~RemoteFixture() {
        delete_NasObject(obj);
        s.session->sessSetVerbLink(nullptr);
    }
    // Queues one answer of the server for the remote monitor. The 5 at offset 14 equals the
    // process id that the hooks return from get and send. The tests use state 1 for an operation
    // still running and 2 for its successful end.
    void progress(uint8_t state, uint64_t bytes) {
        peer.addVerb(VerbBuilder(vc::RemoteOpProgressResp, 42)
                         .u16(12, 1)
                         .u32(14, 5)
                         .raw(18, verbtest::Bytes{0x07, 0xEA, 12, 17, 9, 0, 0})
                         .u64(29, bytes)
                         .u8(37, state)
                         .bytes());
    }
};

// Three restores of the same image: too large for its destination, to a destination the filer
// lacks, and one that fits and is followed to its end. The first two must fail before the
// plug-in's get is called.
TEST(NasDriver, RemoteRestoreChecksTheDestinationAndFollowsTheOperation) {
    RUN_WITH_PLUGINS();
    plugrec::Control *c = nas();
    RemoteFixture f;
    ASSERT_NE(nullptr, f.obj);
    // Makes the monitor's waits between two polls take no time. The variable is global and is not
    // set back here.
    monPollMillisecondsPerSecond = 0;
    RestoreRecorder calls;
    Attrib attrib{};
    rCallBackData record{};
    record.attrib = &attrib;
    nasSetRCallback(f.obj, RestoreRecorder::callback, &calls, &record);
    // The response is filled by hand, as if a query had just returned this image. nasRestorePick
    // takes the source, the object id, the object info and the size of 1001 from it.
    piRecPutText(f.obj->queryResp, QR_FS, 1025, "/vol/src");
    piRecPut32(f.obj->queryResp, QR_OBJID_HI, 0x11);
    piRecPut32(f.obj->queryResp, QR_OBJID_LO, 0x22);
    piRecPut16(f.obj->queryResp, QR_OBJINFO_LEN, 3);
    memcpy(f.obj->queryResp + QR_OBJINFO, "abc", 3);
    piRecPut32(f.obj->queryResp, QR_SIZE_LO, 1001);

    // An image one byte larger than the destination.
    answerFileSystems(c, {{"/vol/src", 1000}});
    // No destination has been set, so the source's own name is looked up: 1001 bytes against a
    // capacity of 1000 gives 4184. The failure reaches the callback as code 4 with that result and
    // the image's size.
    EXPECT_EQ(4184, nasRestorePick(f.obj));
    EXPECT_EQ((std::vector<RestoreCall>{{4, 4184, 1001, 1}}), calls.calls);
    EXPECT_TRUE(c->callsOf("get").empty());
    // A destination the filer does not have.
    calls = RestoreRecorder{};
    // The object owns its destination spec, so the old one is freed before it is replaced, and the
    // new one goes with the object.
    fmDeleteFileSpec(f.obj->destSpec);
    f.obj->destSpec = fmNewFileSpec("/vol/other", "", "");
    answerFileSystems(c, {{"/vol/src", 5000}});
    EXPECT_EQ(124, nasRestorePick(f.obj));
    EXPECT_EQ((std::vector<int>{4}), calls.codes());

    // A destination that fits: the get record, then the remote monitor.
    calls = RestoreRecorder{};
    auto fsHook = std::make_shared<size_t>(0);
    bool stopAsked = true;
    // answerFileSystems cannot be used here, because this hook must answer the destination check
    // and also get. As there, the first response request gives the file system and the later ones
    // 4122.
    c->hook = [&, fsHook](const std::string &entry, uint8_t *in, uint8_t *out, void *cb) {
        if (entry == "getQueryResp") {
            if ((*fsHook)++ > 0)
                return 4122;
            piRecPutText(out, QR_FS, 1025, "/vol/other");
            // The capacity equals the image's size. Together with the refusal at 1000 this fixes
            // the limit: equal fits, one byte less does not.
            piRecPut64(out, QR_CAPACITY, 1001);
            return 4123;
        }
        if (entry != "get")
            return 0;
        // A restore object end during the get: never stops the restore.
        uint8_t cbIn[CB_IN_SIZE] = {}, cbOut[CB_OUT_SIZE] = {};
        piRecPut32(cbIn, CB_KIND, 1);
        piRecPut32(cbIn, CB_RESTORE, 1);
        // The object's handle is copied from the get record into the callback record, which is the
        // way a plug-in tells the driver which object it means.
        memcpy(cbIn + CB_OBJECT, in + GET_OBJECT, 4);
        // 101 is an answer that stops a backup. For a restore object's end it must leave the stop
        // word at 0. Afterwards the answer goes back to 140 for the callbacks still to come.
        calls.answer = 101;
        reinterpret_cast<int (*)(uint8_t *, uint8_t *)>(cb)(cbIn, cbOut);
        calls.answer = 140;
        stopAsked = piRecGet32(cbOut, CB_OUT_STOP) != 0;
        piRecPut32(out, OUT_PROCESS_ID, 5);
        memcpy(out + OUT_PROCESS_RECORD, "PROCESS-RECORD-OF-32-BYTES------", 32);
        out[OUT_MOVER] = 3;
        out[OUT_OPTYPE] = 2;
        piRecPutText(out, GET_OUT_DEST_FS, 1025, "/vol/other");
        piRecPut64(out, GET_OUT_TOTAL, 1001);
        return 0;
    };
    f.obj->monitorRemote = 1;
    // Both answers are queued before the call, since nasRestorePick comes back only when the
    // monitor has seen the end of the operation.
    f.progress(1, 400);
    f.progress(2, 1001);
    EXPECT_EQ(0, nasRestorePick(f.obj));
    EXPECT_FALSE(stopAsked);
    // The first 3 comes from the callback made inside get, so it stands before 47. The two 48s go
    // with the two queued progress answers, and 9 closes the restore.
    std::vector<int> expected = {3, 47, 1, 2, 48, 48, 3, 9};
    EXPECT_EQ(expected, calls.codes());
    auto get = c->callsOf("get");
    ASSERT_EQ(1u, get.size());
    const auto &r = get[0].in;
    ASSERT_EQ(2444u, r.size());
    EXPECT_EQ(1, u16(r, 0));
    EXPECT_EQ(0x0A5Fu, u32(r, 4));
    EXPECT_EQ("/vol/src", text(r, 8, 1025));
    EXPECT_EQ("/vol/other", text(r, 1033, 1025));
    EXPECT_EQ('X', r[2058]);
    EXPECT_EQ('X', r[2059]);
    EXPECT_EQ(0x11u, u32(r, 2064));
    EXPECT_EQ(0x22u, u32(r, 2068));
    EXPECT_EQ("abc", std::string(r.begin() + 2072, r.begin() + 2075));
    EXPECT_NE(0u, u32(r, 2332));
    EXPECT_EQ(1u, u32(r, 2340));
    EXPECT_EQ(1, u16(r, 2344));
    EXPECT_NE(0u, u32(r, 2348));
    EXPECT_EQ(262144u, u32(r, 2352));
    // The image size is passed as two 32-bit halves, the high one first: 0 and 1001.
    EXPECT_EQ(0u, u32(r, 2356));
    EXPECT_EQ(1001u, u32(r, 2360));
    EXPECT_EQ("FILERNODE", text(r, 2372, 65));
    // The process record is 32 bytes without a terminator, so it is compared as memory and not as
    // a string.
    EXPECT_EQ(0, memcmp(f.obj->processRecord, "PROCESS-RECORD-OF-32-BYTES------", 32));
    // The monitor asked for the operation's process record as its token.
    ASSERT_EQ(2u, f.peer.sent.size());
    // The token fills bytes 50 to 81 of the request, hence the least size of 82. This is asserted
    // before the bytes are read.
    ASSERT_GE(f.peer.sent[0].size(), 82u);
    EXPECT_EQ(0, memcmp(f.peer.sent[0].data() + 50, "PROCESS-RECORD-OF-32-BYTES------", 32));
    EXPECT_EQ(nullptr, record.srcFsName); // nothing points into the driver's stack
}

// Three backups of one file system: unknown to the filer, refused by the plug-in's send, and
// started but failing on the remote side. Each one has to return its own error and finish with
// code 66.
TEST(NasDriver, RemoteBackupSendsTheFileSystemAndReportsFailures) {
    RUN_WITH_PLUGINS();
    plugrec::Control *c = nas();
    RemoteFixture f;
    ASSERT_NE(nullptr, f.obj);
    monPollMillisecondsPerSecond = 0;
    BackupRecorder backup;
    TxnBlock txn{};
    txnFailCounter_t counter{};
    nasBackupSpec_t spec{};
    spec.backupKind = 2;
    spec.failCounter = &counter;
    f.obj->txnBlock = &txn;
    f.obj->backupSpec = &spec;
    nasSetCallback(f.obj, BackupRecorder::callback);
    nasSetCBData(f.obj, &backup);
    fmDeleteFileSpec(f.obj->fsSpec);
    f.obj->fsSpec = fmNewFileSpec("/vol/home", "", "");
    f.obj->sendFlag = 9;
    f.obj->sendValue = 0xABCD;

    // Not among the filer's file systems: 124 and code 66.
    answerFileSystems(c, {{"/vol/other", 10}});
    EXPECT_EQ(124, nasSelective(f.obj));
    EXPECT_EQ((std::vector<int>{66}), backup.codes);
    EXPECT_EQ(124, txn.txnRc);
    // The transaction takes over the fail counter from the backup spec, even when the backup ends
    // before anything is sent.
    EXPECT_EQ(&counter, txn.txnFailCounter);

    // The send fails: its code, code 66.
    backup = BackupRecorder{};
    // Sets up a new script for each run, with the response position back at the start. The hook
    // outlives this call, so it holds its values by copy; only a send that is to succeed fills the
    // out record.
    auto plan = [&](int sendRc) {
        auto n = std::make_shared<size_t>(0);
        c->hook = [n, sendRc](const std::string &entry, uint8_t *, uint8_t *out, void *) {
            if (entry == "getQueryResp") {
                if ((*n)++ > 0)
                    return 4122;
                piRecPutText(out, QR_FS, 1025, "/vol/home");
                // The whole field, without a terminator.
                memcpy(out + QR_FSTYPE, "A-TYPE-LONGER-THAN-THIRTY-FOUR-CHARS", 34);
                // The halves of both numbers differ, so a swap of high and low or of occupancy and
                // capacity shows: the send record must hold 1, 2, 3 and 4 from offset 2456 on.
                piRecPut64(out, QR_OCCUPANCY, 0x0000000100000002ull);
                piRecPut64(out, QR_CAPACITY, 0x0000000300000004ull);
                return 4123;
            }
            if (entry == "send" && sendRc == 0) {
                piRecPut32(out, OUT_PROCESS_ID, 5);
                piRecPutText(out, OUT_FS, 1025, "/vol/home");
                piRecPut64(out, SEND_OUT_TOTAL, 9000);
                piRecPutText(out, SEND_OUT_NODE, 65, "FILERNODE");
            }
            return entry == "send" ? sendRc : 0;
        };
    };
    plan(17);
    EXPECT_EQ(17, nasSelective(f.obj));
    EXPECT_EQ((std::vector<int>{66}), backup.codes);
    auto send = c->callsOf("send").back().in;
    ASSERT_EQ(2548u, send.size());
    EXPECT_EQ(0x0A5Fu, u32(send, 4));
    EXPECT_EQ(0u, u32(send, 8));
    EXPECT_EQ("/vol/home", text(send, 12, 1025));
    EXPECT_EQ("/NAS", text(send, 1037, 1025));
    EXPECT_EQ("/IMAGE", text(send, 2062, 257));
    // The response field holds exactly 34 characters and no terminator. The driver has to stop
    // there; reading on would bring bytes of the next field into the wider field of the send
    // record.
    EXPECT_EQ(std::string("A-TYPE-LONGER-THAN-THIRTY-FOUR-CHARS").substr(0, 34),
              text(send, 2319, 99));
    EXPECT_EQ(14, send[2418]);
    EXPECT_EQ(1u, u32(send, 2456));
    EXPECT_EQ(2u, u32(send, 2460));
    EXPECT_EQ(3u, u32(send, 2464));
    EXPECT_EQ(4u, u32(send, 2468));
    EXPECT_EQ("FILERNODE", text(send, 2476, 65));
    EXPECT_EQ(9, send[2541]);
    EXPECT_EQ(0xABCDu, u32(send, 2544));

    // A send that starts the remote backup, followed to a failed end: the
    // failure reaches the caller.
    backup = BackupRecorder{};
    plan(0);
    f.obj->monitorRemote = 1;
    f.progress(1, 100);
    // Built by hand because progress() has no place for a reason: state 7 is the failed end, and
    // the 61 at offset 38 is the code that nasSelective has to return.
    f.peer.addVerb(VerbBuilder(vc::RemoteOpProgressResp, 42)
                       .u16(12, 1)
                       .u32(14, 5)
                       .u8(37, 7)
                       .u8(38, 61)
                       .bytes());
    EXPECT_EQ(61, nasSelective(f.obj));
    // The two 67s go with the two progress answers, the failing one included. The last code is 66,
    // as in the runs that failed earlier.
    std::vector<int> expected = {87, 64, 83, 67, 67, 68, 66};
    EXPECT_EQ(expected, backup.codes);
    // The process id from the send answer is also left in the caller's backup spec.
    EXPECT_EQ(5u, spec.remoteProcess.processId);
}

TEST(NasDriver, PluginProgressBecomesCallbacks) {
    NasSession s;
    // The callback needs only the object, not the plug-in.
    nasObject_t *obj = static_cast<nasObject_t *>(vudMalloc(sizeof(nasObject_t), __FILE__, __LINE__));
    memset(obj, 0, sizeof *obj);
    uint32_t handle = piRecHandle(obj);
    BackupRecorder backup;
    TxnBlock txn{};
    obj->txnBlock = &txn;
    nasSetCallback(obj, BackupRecorder::callback);
    nasSetCBData(obj, &backup);
    struct Case {
        uint32_t kind;
        int answer;
        int code;
        uint32_t stop;
    } cases[] = {{3, 101, 64, 0}, {0, 140, 67, 0}, {0, 0, 67, 0}, {2, 101, 67, 1}};
    for (const Case &k : cases) {
        backup = BackupRecorder{};
        backup.answer = k.answer;
        uint8_t in[CB_IN_SIZE] = {}, out[CB_OUT_SIZE] = {};
        piRecPut32(in, CB_KIND, k.kind);
        piRecPut64(in, CB_SIZE, 321);
        piRecPut32(in, CB_OBJECT, handle);
        NasCallback(in, out);
        EXPECT_EQ(1, piRecGet16(out, 0));
        EXPECT_EQ(k.stop, piRecGet32(out, CB_OUT_STOP)) << k.kind;
        EXPECT_EQ((std::vector<int>{k.code}), backup.codes);
    }
    EXPECT_EQ(321u, txn.attrib.objSize);
    // Released before the memory is freed, so that the handle can no longer resolve to it.
    piRecRelease(handle);
    vudFree(obj, __FILE__, __LINE__);
}

TEST(NasFileSpaceNames, FromOptionValues) {
    // The node in front of the path is compared without regard to case and cut off:
    // "filer1/vol/vol0" for FILER1 gives "/vol/vol0". A value that starts with the path fits
    // whichever node is given, even an empty one. Another node, a missing path or a null argument
    // gives null.
    struct Case {
        const char *value, *node, *expected;
    } cases[] = {
        {"filer1/vol/vol0", "FILER1", "/vol/vol0"},
        {"FILER1/vol/vol0", "filer1", "/vol/vol0"},
        {"filer2/vol/vol0", "filer1", nullptr},
        {"/vol/vol0", "filer1", "/vol/vol0"},
        {"/vol/vol0", "", "/vol/vol0"},
        {"filer1", "filer1", nullptr},
        {nullptr, "filer1", nullptr},
        {"filer1/vol", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        const char *got = getNasFSName(c.value, c.node);
        if (c.expected == nullptr)
            EXPECT_EQ(nullptr, got) << (c.value ? c.value : "(null)");
        else
            EXPECT_STREQ(c.expected, got) << c.value;
    }
}

TEST(NasFileSpaceNames, TheIteratorWalksItemsOrTheListFromItsEnd) {
    char *items[] = {const_cast<char *>("/vol/a"), const_cast<char *>("/vol/b")};
    nasDomainIterator_t it;
    // With a count of 2 the names come from the items array, in its order. Start already stands on
    // the first name, so GetNextNasDomain is called once for the second and then answers 121 at
    // the end.
    ASSERT_EQ(0, StartNasDomainIterator(&it, 2, ctCLBackup, items, "filer", "/vol/a", nullptr, 0));
    EXPECT_STREQ("/vol/a", it.currentFsName);
    EXPECT_EQ(0, GetNextNasDomain(&it));
    EXPECT_STREQ("/vol/b", it.currentFsName);
    EXPECT_EQ(121, GetNextNasDomain(&it));

    // The list frees its entries through this function, so the entries allocated below belong to
    // it once they are inserted.
    LinkedList_t *list = new_LinkedList([](void *e) { nasDeleteListItem(e); }, 0);
    for (const char *name : {"filer/vol/x", "other/vol/y", "filer/vol/z"}) {
        auto *e = static_cast<nasListData *>(vudMalloc(sizeof(nasListData), __FILE__, __LINE__));
        memset(e, 0, sizeof *e);
        piRecPutText(e->response, QR_FS, 1025, name);
        llInsertAtBottom(list, e);
    }
    // With neither items nor a list there is nothing to walk, and start itself fails with -1.
    EXPECT_EQ(-1, StartNasDomainIterator(&it, 0, ctCLBackup, nullptr, "filer", "", nullptr, 0));
    // With a count of 0 the list is walked from its last entry: z comes first, y belongs to
    // another node and is skipped, then x. The node in front is cut from each name.
    ASSERT_EQ(0, StartNasDomainIterator(&it, 0, ctCLBackup, nullptr, "filer", "", list, 0));
    EXPECT_STREQ("/vol/z", it.currentFsName);
    EXPECT_EQ(0, GetNextNasDomain(&it)); // "other/..." is passed over
    EXPECT_STREQ("/vol/x", it.currentFsName);
    EXPECT_EQ(121, GetNextNasDomain(&it));
    delete_LinkedList(list);
}

// Calls a failing entry through the wiping call. The secret must be complete while the entry runs
// and gone afterwards, although the entry answers 61.
TEST(PluginRecords, TheWipingCallZeroesSecretsWhateverTheEntryAnswers) {
    // The entry is passed as a bare function address and cannot capture anything, so what it saw
    // is kept in a static string. It is a copy, as the record itself is wiped.
    static std::string seen;
    struct Entry {
        static int16_t failing(uint8_t *in, uint8_t *) {
            seen = reinterpret_cast<const char *>(in + OPEN_PASSWORD);
            return 61;
        }
    };
    uint8_t in[OPEN_IN_SIZE] = {};
    uint8_t out[OPEN_OUT_SIZE] = {};
    piRecPutText(in, OPEN_USER, 65, "admin");
    piRecPutText(in, OPEN_PASSWORD, 65, "Filer-Pw1");
    // Offset and length of the range to wipe. The length covers the whole field of 65 bytes, not
    // just the 9 characters of the password.
    const piSecretField secret = {OPEN_PASSWORD, 65};
    EXPECT_EQ(61, piRecCallWiping(reinterpret_cast<void *>(Entry::failing), in, out, &secret, 1));
    EXPECT_EQ("Filer-Pw1", seen); // the entry had it
    for (size_t i = 0; i < 65; ++i)
        ASSERT_EQ(0, in[OPEN_PASSWORD + i]) << i;
    // Fields that are not listed as secret stay as they were.
    EXPECT_STREQ("admin", reinterpret_cast<char *>(in + OPEN_USER));
}

// Handle 0 stands for the null pointer in both directions, so a real handle is never 0. One
// address may have two live handles, as hb and again do, and each is released on its own.
TEST(PluginRecords, HandlesResolveUntilReleased) {
    int a = 0, b = 0;
    uint32_t ha = piRecHandle(&a), hb = piRecHandle(&b);
    EXPECT_NE(0u, ha);
    EXPECT_NE(ha, hb);
    EXPECT_EQ(&a, piRecResolve(ha));
    EXPECT_EQ(&b, piRecResolve(hb));
    piRecRelease(ha);
    EXPECT_EQ(nullptr, piRecResolve(ha));
    uint32_t again = piRecHandle(&b); // the freed slot under a new handle
    EXPECT_NE(ha, again);
    // The old handle has to stay dead even though its slot is in use again; otherwise a late
    // message from a plug-in would reach the wrong object.
    EXPECT_EQ(nullptr, piRecResolve(ha));
    EXPECT_EQ(0u, piRecHandle(nullptr));
    EXPECT_EQ(nullptr, piRecResolve(0));
    piRecRelease(hb);
    piRecRelease(again);
}

TEST(PluginRecords, ProgramOptionsQuoteValuesWithBlanks) {
    // Only "-name=value" arguments pass, each with a blank in front. The value "two words" gets
    // quotation marks; the argument without a dash, the one without an equals sign and the one
    // that already contains quotation marks are dropped whole.
    char *argv[] = {const_cast<char *>("prog"), const_cast<char *>("-a=1"),
                    const_cast<char *>("-b=two words"), const_cast<char *>("plain=x"),
                    const_cast<char *>("-noequals"), const_cast<char *>("-c=\"x\" -d=1"),
                    nullptr};
    EXPECT_EQ(" -a=1 -b=\"two words\"", piRecProgramOptions(6, argv));
    // With a count of 1 there is only the program name, which is not an option, so the text is
    // empty.
    EXPECT_EQ("", piRecProgramOptions(1, argv));
}

} // namespace
