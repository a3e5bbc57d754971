// Transparent recall of one file: the attempts Recaller makes for each
// sequence of restore results, the one answer HandleReload gives the DMAPI
// event (the DMAPI layer in-process, the event raised by an access to a
// stub), the status-file update, the per-thread recall values; and a stub
// recalled from the storage-server test peer.
#include "restore/tests/restore_peer_fixture.h"
#include "restore/tests/migrated_object.h"

#include <atomic>
#include <cerrno>
#include <thread>
#include <unistd.h>

#include "fileio/net_attrib.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/migration/legacy_errors.h"
#include "hsm/migration/recaller.h"
#include "foundation/memory_pools.h"
#include "options/global_options.h"
#include "platform/threads.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "testing/dmapi_hooks/dmemu.h"

using namespace resttest;
using namespace streamtest;


namespace {

// ---- What the seams saw ---------------------------------------------------

struct Script {
    std::vector<int> codes; // the results of the retrievals, the last repeated
    size_t calls = 0;
    uint64_t sidSeen = 0;
    uint32_t opWordSeen = 0;
};
Script g_script;

int scriptedRetrieve(RecallRetrieve *call) {
    EXPECT_NE(nullptr, call->rObj);
    EXPECT_NE(nullptr, call->spec);
    g_script.sidSeen = recallerThreadSid();
    g_script.opWordSeen = recallerThreadOpWord();
    const size_t i = std::min(g_script.calls, g_script.codes.size() - 1);
    ++g_script.calls;
    return g_script.codes[i];
}

struct StatusCall {
    std::string fs;
    uint64_t premigrated, migrated;
    int kind;
    unsigned pool;
};
std::vector<StatusCall> g_status;
int recordStatus(const char *fs, uint64_t pre, uint64_t mig, int kind, unsigned pool) {
    g_status.push_back({fs, pre, mig, kind, pool});
    return 0;
}

int g_postProcs = 0;
int countPostProc() {
    ++g_postProcs;
    return 0;
}

Sess_o *g_session = nullptr;
int givenSession(Sess_o **session, const char *) {
    *session = g_session;
    return 0;
}

// The event answered as the DMAPI layer's completion answers it: continued
// for success, aborted with the errno otherwise (the file's state is the
// completion's own business, tested with it).
int answerEvent(uint64_t sid, mkMigFile *rec) {
    const bool ok = rec->comm == 0;
    return XDSMAPI::getXDSMAPI()->respondEvent(sid, rec->token,
                                               ok ? DM_RESP_CONTINUE : DM_RESP_ABORT,
                                               ok ? 0 : rec->comm) == 1
               ? 0
               : -1;
}

RecallerSeams scriptedSeams() {
    RecallerSeams s;
    s.finishRecall = answerEvent;
    s.retrieve = scriptedRetrieve;
    s.checkSession = givenSession;
    s.statusUpdate = recordStatus;
    s.postProc = countPostProc;
    return s;
}

// ---- A managed file system of the in-process DMAPI layer ------------------

struct DmHandle {
    void *p = nullptr;
    size_t len = 0;
    ~DmHandle() {
        if (p != nullptr)
            dm_handle_free(p, len);
    }
};

class DmFs {
public:
    // The file system with its recall disposition on the process's session.
    void setUp() {
        dmemu_set_mode(DMEMU_INPROCESS);
        dir = makeTempDir("rcl-dmfs");
        store = makeTempDir("rcl-dmstore");
        ASSERT_FALSE(dir.empty() || store.empty());
        dm_fsid_t fsid = 0;
        ASSERT_EQ(0, dmemu_enable_fs(dir.c_str(), store.c_str(), 0, 0, &fsid)) << strerror(errno);
        ASSERT_EQ(0, dmemu_reset());
        ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService()) << strerror(errno);
        dm_sessid_t s = 0;
        ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, const_cast<char *>("rcltest"), &s));
        sid = s;
        dmiSetSid(sid);
        XDSMAPI::getXDSMAPI()->setSID(sid);
        DmHandle fs;
        ASSERT_EQ(0, dm_path_to_fshandle(const_cast<char *>(dir.c_str()), &fs.p, &fs.len));
        dm_eventset_t set =
            DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) | DMEV_BIT(DM_EVENT_TRUNCATE);
        ASSERT_EQ(0, dm_set_disp(sid, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX));
    }
    void tearDown() {
        if (dir.empty())
            return;
        dmemu_clear_failures();
        dmiSetSid(0);
        XDSMAPI::getXDSMAPI()->setSID(0);
        dm_destroy_session(sid);
        dmemu_reset();
        run("rm -rf '" + dir + "' '" + store + "'");
    }
    // path as a stub: its data punched out, reads, writes and truncates
    // managed.
    void makeStub(const std::string &path) {
        DmHandle h;
        ASSERT_EQ(0, dm_path_to_handle(const_cast<char *>(path.c_str()), &h.p, &h.len));
        dm_region_t region{};
        region.rg_flags = DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE;
        dm_boolean_t exact = 0;
        ASSERT_EQ(0, dm_set_region(sid, h.p, h.len, DM_NO_TOKEN, 1, &region, &exact));
        ASSERT_EQ(0, dm_punch_hole(sid, h.p, h.len, DM_NO_TOKEN, 0, 0));
    }

    // A READ of path raised and taken from the session: the work record,
    // the recall-table entry and the query data as the recall daemon makes
    // them.  The handle in the record belongs to the caller (freeRecall).
    struct Pending {
        mkMigFile rec{};
        mfsRecallTabEnt entry{};
        qryData_t query{};
        unsigned long long accessId = 0;
    };
    void raiseRead(const std::string &path, Pending *p) {
        ASSERT_EQ(0, dm_path_to_handle(const_cast<char *>(path.c_str()), &p->rec.context.hanp,
                                       &p->rec.context.hlen));
        dmemu_answer_t a{};
        ASSERT_EQ(0, dmemu_access(p->rec.context.hanp, p->rec.context.hlen, DM_EVENT_READ, 0, 10,
                                  0, &a));
        ASSERT_TRUE(a.raised);
        p->accessId = a.id;
        alignas(8) char buf[4096];
        size_t rlen = 0;
        ASSERT_EQ(0, dm_get_events(sid, 1, 0, sizeof buf, buf, &rlen));
        const auto *m = reinterpret_cast<const dm_eventmsg_t *>(buf);
        p->rec.sid = sid;
        p->rec.token = m->ev_token;
        p->rec.context.token = m->ev_token;
        p->rec.recallMode = DMI_RECALL_NORMAL;
        p->rec.blocks = 24;
        p->rec.fileSize = 10000;
        ASSERT_LE(p->rec.context.hlen, sizeof p->entry.handle);
        memcpy(p->entry.handle, p->rec.context.hanp, p->rec.context.hlen);
        p->entry.handleLen = uint32_t(p->rec.context.hlen);
        snprintf(p->entry.path, sizeof p->entry.path, "%s", path.c_str());
        snprintf(p->query.mountPoint, sizeof p->query.mountPoint, "%s", dir.c_str());
    }
    static void freeRecall(Pending *p) {
        if (p->rec.context.hanp != nullptr)
            dm_handle_free(p->rec.context.hanp, p->rec.context.hlen);
        p->rec.context.hanp = nullptr;
    }
    // How the access that raised the event was answered.
    static dmemu_answer_t answerOf(const Pending &p) {
        dmemu_answer_t a{};
        EXPECT_EQ(0, dmemu_answer_of(p.accessId, 0, &a));
        return a;
    }

    std::string dir, store;
    uint64_t sid = 0;
};

class RecallerEvents : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: DMAPI handles are opened with open_by_handle_at";
        fs.setUp();
        if (HasFatalFailure())
            return;
        stub = fs.dir + "/f";
        writeFile(stub, std::string(10000, 'x'));
        fs.makeStub(stub);
        recallerSetSeams(scriptedSeams());
        g_script = Script{};
        g_status.clear();
        g_postProcs = 0;
        g_session = nullptr;
    }
    void TearDown() override {
        recallerSetSeams(RecallerSeams{});
        fs.tearDown();
    }
    DmFs fs;
    std::string stub;
};

// For each sequence of restore results: how many retrievals Recaller made,
// its result, and the one answer the event got.
TEST_F(RecallerEvents, EveryResultSequenceGetsItsAttemptsAndOneAnswer) {
    const int never = RECALLER_MAX_UNCOUNTED_ATTEMPTS + RECALLER_MAX_ATTEMPTS;
    const int transientAttempt = 1 + RECALLER_MAX_TRANSIENT_REPEATS;
    struct Case {
        const char *what;
        std::vector<int> codes;
        uint32_t mode;
        size_t calls;
        int rc;     // Recaller's result
        int reterror; // the errno the access gets, 0 for success
        int resStat;
        size_t statusUpdates;
    } cases[] = {
        {"recalled", {0}, DMI_RECALL_NORMAL, 1, 0, 0, RECALL_COMPLETE, 1},
        {"partial mode 6: no state change", {0}, DMI_RECALL_PARTIAL, 1, 0, 0, RECALL_NO_CHANGE, 0},
        {"mode 7 is complete", {0}, DMI_RECALL_PARTIAL_WAIT, 1, 0, 0, RECALL_COMPLETE, 1},
        {"no space", {111}, DMI_RECALL_NORMAL, 1, 111, ENOSPC, RECALL_NO_CHANGE, 0},
        {"aborted", {816}, DMI_RECALL_NORMAL, 1, 816, ECONNABORTED, RECALL_NO_CHANGE, 0},
        {"104 ends at once", {104}, DMI_RECALL_NORMAL, 1, 131, EIO, RECALL_NO_CHANGE, 0},
        {"131 ends at once", {131, 0}, DMI_RECALL_NORMAL, 1, 131, EIO, RECALL_NO_CHANGE, 0},
        {"three counted failures", {5}, DMI_RECALL_NORMAL, 3, 131, EIO, RECALL_NO_CHANGE, 0},
        {"the third attempt succeeds", {5, 5, 0}, DMI_RECALL_NORMAL, 3, 0, 0, RECALL_COMPLETE, 1},
        {"815 is not counted", {815, 815, 815, 0}, DMI_RECALL_NORMAL, 4, 0, 0, RECALL_COMPLETE, 1},
        {"815 without end is bounded", {815}, DMI_RECALL_NORMAL, size_t(never), 131, EIO,
         RECALL_NO_CHANGE, 0},
        {"transient repeats", {143, 907, 143, 0}, DMI_RECALL_NORMAL, 4, 0, 0, RECALL_COMPLETE, 1},
        {"transient without end is bounded", {907}, DMI_RECALL_NORMAL,
         size_t(RECALLER_MAX_ATTEMPTS * transientAttempt), 131, EIO, RECALL_NO_CHANGE, 0},
        {"negative", {-1}, DMI_RECALL_NORMAL, 3, 500, EIO, RECALL_NO_CHANGE, 0},
        {"lost session without one to reopen", {-60}, DMI_RECALL_NORMAL, 3, 500, EIO,
         RECALL_NO_CHANGE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Recaller alone (no event involved).
        g_script = Script{c.codes};
        DmFs::Pending p;
        mkMigFile &rec = p.rec;
        rec.recallMode = c.mode;
        snprintf(p.entry.path, sizeof p.entry.path, "/dir/f");
        EXPECT_EQ(c.rc, Recaller(fs.sid, &rec, &p.entry, 0, nullptr, 0, &p.query, nullptr, 0));
        EXPECT_EQ(c.calls, g_script.calls);

        // The same sequence through HandleReload for a real event.
        ASSERT_NO_FATAL_FAILURE(fs.raiseRead(stub, &p));
        p.rec.recallMode = c.mode;
        g_script = Script{c.codes};
        g_status.clear();
        g_postProcs = 0;
        dmemu_clear_calls();
        HandleReload(0, nullptr, fs.sid, &p.rec, &p.entry, &p.query);
        EXPECT_EQ(c.calls, g_script.calls);
        EXPECT_EQ(1u, dmemu_calls("respond_event")) << "answered once";
        EXPECT_EQ(1, g_postProcs);
        dmemu_answer_t a = DmFs::answerOf(p);
        EXPECT_TRUE(a.answered);
        EXPECT_EQ(c.reterror, a.reterror);
        EXPECT_EQ(c.reterror == 0 ? DM_RESP_CONTINUE : DM_RESP_ABORT, a.response);
        EXPECT_EQ(c.reterror, p.rec.comm);
        EXPECT_EQ(c.resStat, p.rec.resStat);
        ASSERT_EQ(c.statusUpdates, g_status.size());
        for (const StatusCall &s : g_status) {
            EXPECT_EQ(fs.dir, s.fs);
            EXPECT_EQ(3, s.kind);
            EXPECT_EQ(24u, s.premigrated);
            EXPECT_EQ(24u, s.migrated);
        }
        DmFs::freeRecall(&p);
    }
}

// Invalid arguments end the recall before any attempt.
TEST_F(RecallerEvents, InvalidArgumentsAreRefused) {
    g_script = Script{{0}};
    DmFs::Pending p;
    vyrerrno = 0;
    EXPECT_EQ(-1, Recaller(0, &p.rec, &p.entry, 0, nullptr, 0, &p.query, nullptr, 0));
    EXPECT_EQ(8, vyrerrno);
    EXPECT_EQ(-1, Recaller(fs.sid, nullptr, &p.entry, 0, nullptr, 0, &p.query, nullptr, 1));
    EXPECT_EQ(0u, g_script.calls);
    EXPECT_EQ(0, Recaller(fs.sid, &p.rec, &p.entry, 0, nullptr, 0, &p.query, nullptr, 0));
    EXPECT_EQ(0, vyrerrno) << "a recall clears the error number";
}

// A finish that fails leaves the status file alone; one that fails with
// EROFS is followed by a second finish that gives the reader EIO.
TEST_F(RecallerEvents, StatusFileOnlyAfterASuccessfulFinish) {
    struct Case {
        const char *what;
        int err;
        unsigned answers;
    } cases[] = {{"read-only", EROFS, 2}, {"other failure", EINVAL, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DmFs::Pending p;
        ASSERT_NO_FATAL_FAILURE(fs.raiseRead(stub, &p));
        g_script = Script{{0}};
        g_status.clear();
        dmemu_clear_calls();
        ASSERT_EQ(0, dmemu_fail("respond_event", c.err, 1, 0, 0));
        HandleReload(0, nullptr, fs.sid, &p.rec, &p.entry, &p.query);
        dmemu_clear_failures();
        EXPECT_EQ(c.answers, dmemu_calls("respond_event"));
        EXPECT_TRUE(g_status.empty()) << "updated after a failed finish";
        if (c.err == EROFS) {
            dmemu_answer_t a = DmFs::answerOf(p);
            EXPECT_TRUE(a.answered);
            EXPECT_EQ(EIO, a.reterror);
            EXPECT_EQ(EIO, p.rec.comm);
            EXPECT_EQ(RECALL_NO_CHANGE, p.rec.resStat);
        } else {
            // Nothing answered it: the access is still waiting; let it go.
            ASSERT_EQ(0, dm_respond_event(fs.sid, p.rec.token, DM_RESP_ABORT, EIO, 0, nullptr));
        }
        DmFs::freeRecall(&p);
    }
}

// The status update goes to the file's storage pool; without a usable
// handle there is no update, and the recall stays a success.
TEST_F(RecallerEvents, StatusUpdateNamesTheFilesPool) {
    DmFs::Pending p;
    ASSERT_NO_FATAL_FAILURE(fs.raiseRead(stub, &p));
    ASSERT_EQ(0, dmemu_set_poolid(p.rec.context.hanp, p.rec.context.hlen, 7));
    g_script = Script{{0}};
    HandleReload(0, nullptr, fs.sid, &p.rec, &p.entry, &p.query);
    ASSERT_EQ(1u, g_status.size());
    EXPECT_EQ(7u, g_status[0].pool);
    DmFs::freeRecall(&p);

    DmFs::Pending q;
    ASSERT_NO_FATAL_FAILURE(fs.raiseRead(stub, &q));
    q.entry.handleLen = 0; // no handle bytes in the recall table
    g_status.clear();
    HandleReload(0, nullptr, fs.sid, &q.rec, &q.entry, &q.query);
    EXPECT_TRUE(g_status.empty());
    dmemu_answer_t a = DmFs::answerOf(q);
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(0, a.reterror);
    DmFs::freeRecall(&q);
}

// Recalls in parallel threads each see their own session id and operation
// word; the process-wide option object keeps its own.
TEST_F(RecallerEvents, EachThreadKeepsItsRecallValues) {
    clientOptions *saved = optionsP;
    std::unique_ptr<clientOptions> opts;
    if (optionsP == nullptr) {
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        optionsP = opts.get();
    }
    optionsP->dmSessionId = 4242;
    std::atomic<int> wrong{0};
    RecallerSeams s = scriptedSeams();
    s.retrieve = [](RecallRetrieve *call) {
        const uint64_t sid = recallerThreadSid();
        const uint32_t word = recallerThreadOpWord();
        usleep(2000); // the other thread's recall starts meanwhile
        if (sid != call->rec->sid || word != call->rec->flag1 || recallerThreadSid() != sid)
            return 5;
        return 0;
    };
    recallerSetSeams(s);
    auto worker = [&wrong](uint64_t sid, uint32_t word) {
        for (int i = 0; i < 20; ++i) {
            DmFs::Pending p;
            p.rec.sid = sid;
            p.rec.flag1 = word;
            snprintf(p.entry.path, sizeof p.entry.path, "/f");
            if (Recaller(sid, &p.rec, &p.entry, 0, nullptr, 0, &p.query, nullptr, 0) != 0)
                ++wrong;
        }
    };
    // The recall daemon runs its recalls with the platform's mutexes on.
    psSetThreadMode(1);
    std::thread a(worker, 1111, 0xA), b(worker, 2222, 0xB);
    a.join();
    b.join();
    psSetThreadMode(0);
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(4242u, optionsP->dmSessionId);
    optionsP = saved;
}

// ---- A stub recalled from the test peer -----------------------------------

// The mount point the DMAPI layer's state file would name: the test's
// file system (its state file lives below the fixed configuration
// directory, which the tests leave alone).
std::string g_mountPoint;
int knownMountPoint(uint64_t, const void *handle, size_t length, char *buffer) {
    if (handle == nullptr || length == 0) {
        errno = EINVAL;
        return -1;
    }
    snprintf(buffer, QRY_MOUNT_POINT_SIZE, "%s", g_mountPoint.c_str());
    return 0;
}

class RecallerPeer : public RestorePeer {
protected:
    void SetUp() override {
        RestorePeer::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: DMAPI handles are opened with open_by_handle_at";
        fs.setUp();
        if (HasFatalFailure())
            return;
        g_mountPoint = fs.dir;
        g_session = session;
        RecallerSeams s;
        s.mountPoint = knownMountPoint;
        s.finishRecall = answerEvent;
        s.checkSession = givenSession;
        s.statusUpdate = recordStatus;
        s.postProc = countPostProc;
        recallerSetSeams(s);
        g_status.clear();
        g_postProcs = 0;
        HSMGlobalCB::GetHsmCB()->setThreadSession(session);
    }
    void TearDown() override {
        HSMGlobalCB::GetHsmCB()->setThreadSession(nullptr);
        recallerSetSeams(RecallerSeams{});
        g_session = nullptr;
        fs.tearDown();
        RestorePeer::TearDown();
    }
    // The file f stored on the peer as a migration stores it, then a stub.
    void migrate(const std::string &content, const s_midExtObjId &extId,
                 uint8_t flagsA = 0) {
        original = content;
        const std::string path = fs.dir + "/f";
        writeFile(path, original, 0640);
        Spec s(fs.dir, "/f");
        Attrib attrib{};
        ASSERT_EQ(0, fioGetAttrib(s, &attrib, 0));
        Bytes data = migratedObject(s, &attrib, 1);
        attrib.flagsA |= flagsA;
        vudpeer::PeerObject o;
        o.id = Bytes(extId.bytes, extId.bytes + sizeof extId.bytes);
        o.kind = 'M';
        o.fsID = 1;
        o.alias = "/f";
        o.objInfo = Bytes(NETATTRIB_MAX_LEN);
        o.objInfo.resize(AttribToObjInfo(o.objInfo.data(), &attrib));
        store->put(o, &data);
        setStreamMarkers(session, true);
        fs.makeStub(path);
        ASSERT_EQ(std::string(original.size(), '\0'), readFile(path));
    }
    DmFs fs;
    std::string original;
};

TEST_F(RecallerPeer, ReadOfAStubGetsTheOriginalBytes) {
    s_midExtObjId extId{};
    for (unsigned i = 0; i < sizeof extId.bytes; ++i)
        extId.bytes[i] = uint8_t(0x41 + i);
    std::string content(150000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char('a' + (i * 7 + i / 13) % 26);
    ASSERT_NO_FATAL_FAILURE(migrate(content, extId));

    DmFs::Pending p;
    ASSERT_NO_FATAL_FAILURE(fs.raiseRead(fs.dir + "/f", &p));
    p.rec.extObjId = extId;
    ASSERT_EQ(0, qryAlias(&p.rec, &p.entry, &p.query));
    EXPECT_STREQ(fs.dir.c_str(), p.query.mountPoint);
    EXPECT_STREQ("/f", p.entry.path) << "the alias the server keeps";
    EXPECT_EQ(1u, p.query.fsId);
    EXPECT_EQ(content.size(), p.query.attrib.objSize);

    HandleReload(0, nullptr, fs.sid, &p.rec, &p.entry, &p.query);
    EXPECT_TRUE(readFile(fs.dir + "/f") == original) << "the stub holds other bytes";
    dmemu_answer_t a = DmFs::answerOf(p);
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(DM_RESP_CONTINUE, a.response);
    EXPECT_EQ(0, a.reterror);
    EXPECT_EQ(1u, g_status.size());
    DmFs::freeRecall(&p);
}

// Server function 30 (partial-file recall) on or off.
void setPartialRecall(Sess_o *session, bool on) {
    uint8_t map[16] = {};
    for (int b = 0; b < 128; ++b)
        if (session->sessTestFuncMap(uint8_t(b)))
            map[b / 8] |= uint8_t(0x80 >> (b % 8));
    if (on)
        map[30 / 8] |= uint8_t(0x80 >> (30 % 8));
    else
        map[30 / 8] &= uint8_t(~(0x80 >> (30 % 8)));
    session->sessCopyFuncMap(map);
}

// A partial mode stays only when the server recalls parts and the object
// is stored as it is; otherwise the whole file comes back, with no range.
TEST_F(RecallerPeer, PartialModeOnlyWhereThePartCanBeRead) {
    struct Case {
        const char *what;
        uint32_t mode;
        bool serverPartial;
        uint8_t flagsA;
        uint32_t wantMode;
    } cases[] = {
        {"mode 7, encrypted", DMI_RECALL_PARTIAL_WAIT, true, ATTRIB_A_ENCRYPTED, DMI_RECALL_NORMAL},
        {"mode 6, compressed", DMI_RECALL_PARTIAL, true, ATTRIB_A_COMPRESSED, DMI_RECALL_NORMAL},
        {"mode 6, no partial recall on the server", DMI_RECALL_PARTIAL, false, 0,
         DMI_RECALL_NORMAL},
        {"mode 6 kept", DMI_RECALL_PARTIAL, true, 0, DMI_RECALL_PARTIAL},
        {"mode 1", DMI_RECALL_NORMAL, true, 0, DMI_RECALL_NORMAL},
    };
    uint8_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        s_midExtObjId extId{};
        for (unsigned i = 0; i < sizeof extId.bytes; ++i)
            extId.bytes[i] = uint8_t(0x10 * n + i);
        ++n;
        unlink((fs.dir + "/f").c_str());
        ASSERT_NO_FATAL_FAILURE(migrate(std::string(5000, 'k'), extId, c.flagsA));
        setPartialRecall(session, c.serverPartial);
        DmFs::Pending p;
        ASSERT_NO_FATAL_FAILURE(fs.raiseRead(fs.dir + "/f", &p));
        p.rec.extObjId = extId;
        p.rec.recallMode = c.mode;
        p.rec.offset = 4096;
        p.rec.length = 512;
        ASSERT_EQ(0, qryAlias(&p.rec, &p.entry, &p.query));
        EXPECT_EQ(c.wantMode, p.rec.recallMode);
        const bool forced = c.mode != DMI_RECALL_NORMAL && c.wantMode == DMI_RECALL_NORMAL;
        EXPECT_EQ(forced ? 0u : 4096u, p.rec.offset);
        EXPECT_EQ(forced ? 0u : 512u, p.rec.length);
        ASSERT_EQ(0, dm_respond_event(fs.sid, p.rec.token, DM_RESP_CONTINUE, 0, 0, nullptr));
        DmFs::freeRecall(&p);
    }
}

// A recall the server refused (815, 816) marks the session.
TEST_F(RecallerPeer, RefusedRecallMarksTheSession) {
    for (int code : {815, 816}) {
        SCOPED_TRACE(code);
        session->sessSetUint8(31, 0);
        RecallerSeams s;
        s.retrieve = scriptedRetrieve;
        s.postProc = countPostProc;
        recallerSetSeams(s);
        g_script = Script{{code, 0}};
        DmFs::Pending p;
        snprintf(p.entry.path, sizeof p.entry.path, "/f");
        Recaller(fs.sid, &p.rec, &p.entry, 0, nullptr, 0, &p.query, session, 0);
        EXPECT_EQ(1, session->sessGetUint8(31));
    }
    session->sessSetUint8(31, 0);
    g_script = Script{{5, 0}};
    DmFs::Pending p;
    snprintf(p.entry.path, sizeof p.entry.path, "/f");
    EXPECT_EQ(0, Recaller(fs.sid, &p.rec, &p.entry, 0, nullptr, 0, &p.query, session, 0));
    EXPECT_EQ(0, session->sessGetUint8(31)) << "another failure leaves it alone";
}

// An object the server does not have: qryAlias fails and ends the
// command's use of the session.
TEST_F(RecallerPeer, UnknownObjectFailsTheQuery) {
    DmFs::Pending p;
    writeFile(fs.dir + "/g", "data");
    ASSERT_NO_FATAL_FAILURE(fs.makeStub(fs.dir + "/g"));
    ASSERT_NO_FATAL_FAILURE(fs.raiseRead(fs.dir + "/g", &p));
    for (unsigned i = 0; i < sizeof p.rec.extObjId.bytes; ++i)
        p.rec.extObjId.bytes[i] = uint8_t(0x99);
    EXPECT_NE(0, qryAlias(&p.rec, &p.entry, &p.query));
    EXPECT_EQ(1, g_postProcs);
    ASSERT_EQ(0, dm_respond_event(fs.sid, p.rec.token, DM_RESP_ABORT, EIO, 0, nullptr));
    DmFs::freeRecall(&p);
}

} // namespace
