// Recalls through the real kernel with the storage-server test peer: a
// test run again inside a private mount namespace (testing/kernel_rerun.h)
// where a loop-mounted ext4 is this node's managed file system under the
// DMAPI layer's broker; the peer holds the migrated objects, and a handler
// thread on a recall session answers every data event as the recall daemon
// would (the request, qryAlias and HandleReload over a session of its own).
#pragma once

#include "restore/tests/migrated_object.h"
#include "restore/tests/restore_peer_fixture.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_entry.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/dmi_recall.h"
#include "hsm/dmapi/dmi_regions.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/migration/recaller.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/threads.h"
#include "testing/build_paths.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/kernel_rerun.h"
#include "testing/managed_node.h"
#include "testing/mig_work_record.h"

namespace recallkernel {

using namespace resttest;
using namespace streamtest;

// Each test runs in two processes, told apart by an environment variable: runOuter starts the
// inner run and returns true in the outer one, where SetUp and TearDown return early. In the inner
// run SetUp brings up the broker, the DMAPI session, the peer and lastly the handler thread;
// TearDown stops that thread first. A test puts a file below mnt, calls migrate and watch, then
// accesses the file. handleEvents takes the resulting event and hands it to serve, which matches
// its handle to a watched path and recalls the data. Both threads share sid, the watched set and
// the event counter.
inline std::string pattern(size_t size, char seed) {
    std::string s(size, 0);
    // i * 7 alone would repeat every 251 bytes; i / 4099 adds one more step per 4099 bytes, so
    // data put back at a wrong block offset shows up. With i = 36 the term is 252 % 251 = 1, so
    // the byte is seed + 1.
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>(seed + (i * 7 + i / 4099) % 251);
    return s;
}

inline void putFile(const std::string &path, const std::string &data, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    // An explicit chmod, since the mode of a file created by ofstream is narrowed by the umask,
    // and an existing file would keep its old one.
    chmod(path.c_str(), mode);
}

// The session the recall handler's thread uses.
inline Sess_o *&handlerSession() {
    // A static local of an inline function is one object for the whole program. It has no lock:
    // SetUp fills it before the handler thread starts and TearDown clears it after the join.
    static Sess_o *s = nullptr;
    return s;
}
// Put in place of the recaller's session check, so that it uses the handler's ready session
// instead of the test's own; -1 when SetUp has not made one.
inline int handlerCheckSession(Sess_o **session, const char *) {
    *session = handlerSession();
    return handlerSession() != nullptr ? 0 : -1;
}
inline int noStatusUpdate(const char *, uint64_t, uint64_t, int, unsigned) { return 0; }
inline int noPostProc() { return 0; }

// A test begins with runOuter and returns at once if that gives true; the members below are set up
// in the inner run alone. An empty base marks the outer run.
class RecallKernelPeer : public RestorePeer {
protected:
    // The variable that marks the inner run.
    virtual const char *innerVariable() const = 0;
    // Joined with the test's name as "suite.test" to pick the one test the inner run executes, so
    // it must equal the name the suite is registered under.
    virtual const char *suiteName() const = 0;
    // The fixed directories that get an empty tmpfs in the inner run.
    virtual std::vector<std::string> isolatedDirs() const {
        return {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs"};
    }

    void SetUp() override {
        const char *b = std::getenv(innerVariable());
        // Without the variable this is the outer run: base stays empty, and runOuter and TearDown
        // go by that.
        if (b == nullptr)
            return;
        base = b;
        startBroker();
        // A fatal assertion inside startBroker returns from that method only, so the failure has
        // to be looked for here before going on without a file system.
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(vudtest::configureManagedNode(mnt));
        // RTLD_GLOBAL offers the library's symbols to objects loaded later.
        ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                                  RTLD_NOW | RTLD_GLOBAL))
            << dlerror();
        hsmSetWhoAmI("vudrecall");
        facade = XDSMAPI::getXDSMAPI();
        ASSERT_EQ(1, facade->initService()) << strerror(errno);
        sid = facade->createSession(0, "rec1", 0);
        ASSERT_NE(0u, sid) << strerror(errno);
        // The session id is kept in two places, the facade and the dmi layer; both must name the
        // session that receives the events.
        facade->setSID(sid);
        dmiSetSid(sid);
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        opts->dmSessionId = sid;
        optionsP = opts.get();
        migrations.reset(new activeMigrations());
        dmiSetRightSleep(nullptr);
        ASSERT_EQ(0, dmiCreateFSState(sid, mnt.c_str())) << strerror(errno);
        ASSERT_EQ(0, dm_path_to_fshandle(const_cast<char *>(mnt.c_str()), &fsHandle, &fsHandleLen));
        // These three events on managed regions are directed to sid, the session that handleEvents
        // reads from. Without this disposition the handler would get no data events to serve.
        dm_eventset_t set =
            DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) | DMEV_BIT(DM_EVENT_TRUNCATE);
        ASSERT_EQ(0, dm_set_disp(sid, fsHandle, fsHandleLen, DM_NO_TOKEN, &set, DM_EVENT_MAX));

        RestorePeer::SetUp();
        if (HasFatalFailure())
            return;
        setStreamMarkers(session, true);
        // The handler's own connection to the peer.
        handlerFd = vudpeer::loopbackSocket(AF_INET, 5000, true);
        ASSERT_GE(handlerFd, 0);
        ASSERT_TRUE(vudpeer::loopbackConnect(handlerFd, AF_INET, server.port4()));
        handlerLink = std::make_unique<sessSocketLink>(handlerFd);
        handlerSession() = new_SessionObject(nullptr, 0);
        ASSERT_NE(nullptr, handlerSession());
        handlerSession()->sessSetVerbLink(handlerLink.get());
        setStreamMarkers(handlerSession(), true);
        setPartialRecall(handlerSession(), true);
        RecallerSeams seams;
        seams.checkSession = handlerCheckSession;
        seams.statusUpdate = noStatusUpdate;
        seams.postProc = noPostProc;
        // The seams hold for the whole process, so TearDown puts the default ones back.
        recallerSetSeams(seams);
        stop = false;
        // The handler's recalls run beside the test's own calls into the
        // library: its pools and other shared state must lock.
        psSetThreadMode(1);
        // Started last, because from here on the thread may use the session, the link, the seams
        // and sid at any moment.
        handler = std::thread([this] { handleEvents(); });
    }
    void TearDown() override {
        if (base.empty())
            return;
        // The handler sees the flag between two events, as its loop polls without blocking. It
        // must be joined before the session and link it uses are taken down.
        stop = true;
        if (handler.joinable())
            handler.join();
        recallerSetSeams(RecallerSeams{});
        if (handlerSession() != nullptr) {
            // The link belongs to handlerLink, so it is taken off the session before the session
            // is deleted.
            handlerSession()->sessSetVerbLink(nullptr);
            delete_SessionObject(handlerSession());
            handlerSession() = nullptr;
        }
        if (handlerFd >= 0)
            close(handlerFd);
        RestorePeer::TearDown();
        if (fsHandle != nullptr)
            dm_handle_free(fsHandle, fsHandleLen);
        if (sid != 0)
            facade->destroySession(sid, 1);
        dmiSetSid(0);
        optionsP = nullptr;
        if (brokerPid > 0) {
            dmemu_stop_broker();
            // Signal 0 merely tests whether the process exists. The wait ends as soon as it is
            // gone, or after 300 tries of 10 ms, about 3 seconds.
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
    }
    // The broker over a loop-mounted ext4 (openrecall=no: reads keep their
    // ranges); with programSocket at the node's default socket, where a
    // program without the test hooks finds it (isolatedDirs must then hold
    // kProgramSocketDir).
    static constexpr const char *kProgramSocketDir = "/run/vuddmapi";
    // An override that returns true must also add kProgramSocketDir to isolatedDirs, so that the
    // socket lands in the inner run's private directory.
    virtual bool programSocket() const { return false; }
    virtual void startBroker() {
        if (!programSocket()) {
            // Fills in mnt and brokerPid, which the other branch has to set by itself.
            vudtest::startKernelBroker(base, "openrecall=no", &mnt, &brokerPid);
            return;
        }
        mnt = base + "/mnt";
        mkdir(mnt.c_str(), 0755);
        const std::string img = base + "/ext4.img";
        const std::string cmd = "truncate -s 64M '" + img + "' && mkfs.ext4 -q -F -b 4096 '" +
                                img + "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + mnt +
                                "'";
        if (std::system(cmd.c_str()) != 0) {
            std::printf("SKIP: no loop-mounted ext4 here\n");
            // _exit does not flush stdio, so without this call the SKIP line could be lost when
            // stdout is a pipe or file.
            std::fflush(stdout);
            _exit(125);
        }
        const std::string config = base + "/dmapi.conf";
        putFile(config, std::string("socket ") + kProgramSocketDir + "/broker.sock\nmanaged " +
                            mnt + " store=" + mnt + "/.vuddmapi openrecall=no\n");
        // The configuration and broker paths are in the environment before the switch to broker
        // mode below.
        setenv("VUD_DMAPI_CONFIG", config.c_str(), 1);
        setenv("VUD_DMAPI_BROKER",
               vudtest::buildPath("/emulation/dmapi/broker/vuddmapid").c_str(), 1);
        dmemu_set_mode(DMEMU_BROKER);
        brokerPid = dmemu_broker_pid();
        ASSERT_GT(brokerPid, 0);
        std::printf("broker pid %d\n", brokerPid);
        std::fflush(stdout);
        // The broker's own dump tells whether it works through the kernel. If not, it is stopped
        // before leaving, since _exit runs no TearDown.
        if (dmemu_dump().find("\"kernel\":true") == std::string::npos) {
            dmemu_stop_broker();
            std::printf("SKIP: the kernel gives no pre-content events for ext4 here\n");
            std::fflush(stdout);
            _exit(125);
        }
    }

    // The outer run: the test again in its namespace; true there.
    virtual bool runOuter(const char *test) {
        // A set base means SetUp has run as the inner process; false lets the test body go on
        // there.
        if (!base.empty())
            return false;
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char d[] = "/tmp/selrecall-kernel-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(d));
        vudtest::runKernelInner(innerVariable(), d,
                                (std::string(suiteName()) + "." + test).c_str(), isolatedDirs());
        return true;
    }

    // Rebuilds the session's whole 128-bit function map from its present bits and changes just bit
    // 30, so the other functions keep their state. Bits count from the high end of each byte: bit
    // 30 is byte 3, mask 0x80 >> 6 = 0x02.
    static void setPartialRecall(Sess_o *s, bool on) {
        uint8_t map[16] = {};
        for (int b = 0; b < 128; ++b)
            if (s->sessTestFuncMap(uint8_t(b)))
                map[b / 8] |= uint8_t(0x80 >> (b % 8));
        if (on)
            map[30 / 8] |= uint8_t(0x80 >> (30 % 8));
        else
            map[30 / 8] &= uint8_t(~(0x80 >> (30 % 8)));
        s->sessCopyFuncMap(map);
    }

    // Bytes count up from the seed and wrap at 256: seed 5 gives 5, 6, 7 and so on. The first byte
    // is the seed, so files with different seeds get different ids; reusing a seed gives the same
    // id.
    static s_midExtObjId objectId(uint8_t seed) {
        s_midExtObjId id{};
        for (unsigned i = 0; i < sizeof id.bytes; ++i)
            id.bytes[i] = uint8_t(seed + i);
        return id;
    }

    // The peer's copy of path as a migration stores it (alias: the path
    // below the mount point, file space 1).
    void storeObject(const std::string &path, const s_midExtObjId &id) {
        // Keeps the leading slash: with mnt "/a/mnt", the path "/a/mnt/f" gives "/f". The path
        // must lie below mnt, as nothing checks it.
        std::string rel = path.substr(mnt.size());
        Spec s(mnt, rel);
        Attrib attrib{};
        ASSERT_EQ(0, fioGetAttrib(s, &attrib, 0));
        Bytes data = migratedObject(s, &attrib, 1);
        vudpeer::PeerObject o;
        o.id = Bytes(id.bytes, id.bytes + sizeof id.bytes);
        o.kind = 'M';
        o.fsID = 1;
        o.alias = rel;
        o.objInfo = Bytes(NETATTRIB_MAX_LEN);
        // The buffer starts at the largest size and is cut to the length that AttribToObjInfo
        // returns.
        o.objInfo.resize(AttribToObjInfo(o.objInfo.data(), &attrib));
        store->put(o, &data);
    }

    // path migrated: its object stored on the peer, then the file made a
    // stub through the DMAPI layer (flag1: the record's flags).
    void migrate(const std::string &path, uint8_t seed, uint32_t flag1 = DMI_FLAG_NOT_COMPRESSED) {
        const s_midExtObjId id = objectId(seed);
        // The object is built from the file's contents, so this has to come before the file is
        // made a stub.
        ASSERT_NO_FATAL_FAILURE(storeObject(path, id));
        struct timespec t[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
        std::unique_ptr<mkMigFile> rec = vudtest::newMigWorkRecord(mnt, path, sid);
        rec->extObjId = id;
        ASSERT_EQ(0, dmiPrepareMig(sid, rec.get())) << strerror(errno);
        // The outcome is entered between the prepare and finish calls, so that dmiFinishMig gets a
        // record marked as migrated.
        rec->resStat = DMI_MIG_MIGRATED;
        rec->dataSize = 0;
        rec->flag1 = flag1;
        ASSERT_EQ(0, dmiFinishMig(sid, rec.get())) << strerror(errno);
        ASSERT_EQ(DMI_MIG_MIGRATED, state(path));
    }

    // Returns -2 when no handle can be had for the path; other values come straight from
    // dmiGetFileMigStat.
    int state(const std::string &path) {
        xdsm_handle_t h{};
        if (handleSetWithPath(&h, path.c_str()) != 1)
            return -2;
        int s = dmiGetFileMigStat(sid, h, DM_NO_TOKEN, nullptr);
        handleFree(&h);
        return s;
    }
    // The file's regions, sorted.
    std::vector<dm_region_t> regions(const std::string &path) {
        // An empty result can mean no regions, no handle or a failed query, so a test expecting
        // none should also check state.
        std::vector<dm_region_t> out;
        xdsm_handle_t h{};
        if (handleSetWithPath(&h, path.c_str()) != 1)
            return out;
        dm_region_t *r = nullptr;
        unsigned n = 0;
        if (dmiGetManagedRegions(sid, h, DM_NO_TOKEN, &r, &n) == 0) {
            // Copied out first, because the array is released on the next line.
            out.assign(r, r + n);
            VUD_FREE(r);
        }
        handleFree(&h);
        return out;
    }
    // The files the handler answers for (their events name their handles).
    void watch(const std::string &path) {
        // The handler thread walks the set in pathOf. Call watch before the access: an event for
        // an unwatched file is let through without a recall and is not counted.
        std::lock_guard<std::mutex> hold(watchLock);
        watched.insert(path);
    }
    int eventsHandled() const { return handled.load(); }

    std::string base, mnt;
    int brokerPid = 0;
    XDSMAPI *facade = nullptr;
    dm_sessid_t sid = 0;
    void *fsHandle = nullptr;
    size_t fsHandleLen = 0;
    std::unique_ptr<clientOptions> opts;
    std::unique_ptr<activeMigrations> migrations;

private:
    std::string pathOf(const void *hanp, size_t hlen) {
        std::lock_guard<std::mutex> hold(watchLock);
        // Handles are looked up afresh for each event, so a file replaced under the same path
        // still matches; a path that no longer resolves is passed over. An empty string means no
        // match.
        for (const std::string &p : watched) {
            void *h = nullptr;
            size_t l = 0;
            if (dm_path_to_handle(const_cast<char *>(p.c_str()), &h, &l) != 0)
                continue;
            bool same = l == hlen && memcmp(h, hanp, l) == 0;
            dm_handle_free(h, l);
            if (same)
                return p;
        }
        return "";
    }
    // One data event as the recall daemon serves it.
    void serve(const dm_eventmsg_t *m) {
        const auto *data = DM_GET_VALUE(m, ev_data, const dm_data_event_t *);
        const void *hanp = DM_GET_VALUE(data, de_handle, const void *);
        const size_t hlen = DM_GET_LEN(data, de_handle);
        const std::string path = pathOf(hanp, hlen);
        if (path.empty()) {
            // The accessing process waits until its event is answered, so even a file of no
            // interest needs a response.
            dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr);
            return;
        }
        // Counted before the answer that lets the access go on.
        handled++;
        std::unique_ptr<mkMigFile> rec(new mkMigFile{});
        snprintf(rec->fsName, sizeof rec->fsName, "%s", mnt.c_str());
        snprintf(rec->path, sizeof rec->path, "%s", path.c_str());
        rec->fd = -1;
        rec->sid = sid;
        rec->token = m->ev_token;
        // Read, write and truncate become 17, 18 and 19; only 17 can lead to a partial recall
        // below.
        rec->eventType = m->ev_type == DM_EVENT_READ ? 17 : m->ev_type == DM_EVENT_WRITE ? 18 : 19;
        rec->recallMode = DMI_RECALL_NORMAL;
        if (handleSetWithPath(&rec->handle, path.c_str()) != 1) {
            dm_respond_event(sid, m->ev_token, DM_RESP_ABORT, EIO, 0, nullptr);
            return;
        }
        // A file in partial mode gets the range its regions say is missing.
        std::unique_ptr<mkMigFile> probe(new mkMigFile{});
        // A second record takes the stored attributes, so that reading them leaves the recall
        // request in rec untouched.
        snprintf(probe->path, sizeof probe->path, "%s", path.c_str());
        probe->sid = sid;
        probe->token = m->ev_token;
        handleSetWithPath(&probe->handle, path.c_str());
        dm_stat_t st{};
        if (rec->eventType == 17 && dmiGetDMAttrib(probe.get()) == 0 &&
            (probe->flag1 & DMI_FLAG_MODE_MASK) == DMI_FLAG_MODE_PARTIAL &&
            facade->getFileAttr(sid, rec->handle, m->ev_token, DM_AT_STAT, &st)) {
            // Starts as the range the reader asked for; dmiCalcRegionToPFR gets both by address
            // and may change them.
            int64_t off = data->de_offset;
            uint64_t len = data->de_length;
            int forceNormal = 0;
            // A failed calculation, a forced normal recall or a zero length leaves the mode at
            // DMI_RECALL_NORMAL, set above.
            if (dmiCalcRegionToPFR(sid, rec->handle, m->ev_token, &st, &off, &len,
                                   &forceNormal) == 0 &&
                !forceNormal && len != 0) {
                rec->recallMode = DMI_RECALL_PARTIAL;
                rec->offset = uint64_t(off);
                rec->length = len;
            }
        }
        handleFree(&probe->handle);
        if (dmiEntryRequestRecall(rec.get(), nullptr, 0) != 0) {
            handleFree(&rec->handle);
            return; // answered by the request
        }
        mfsRecallTabEnt entry;
        qryData_t query;
        snprintf(entry.path, sizeof entry.path, "%s", path.c_str());
        // At most 32 bytes are copied, and handleLen is capped alike: a 24-byte handle is kept
        // whole, one of 40 bytes is cut to 32.
        memcpy(entry.handle, rec->handle.hanp, std::min<size_t>(rec->handle.hlen, 32));
        entry.handleLen = uint32_t(std::min<size_t>(rec->handle.hlen, 32));
        // Set before qryAlias and HandleReload, so that the recall runs over the handler's session
        // and not the one the test thread uses.
        HSMGlobalCB::GetHsmCB()->setThreadSession(handlerSession());
        if (qryAlias(rec.get(), &entry, &query) != 0) {
            rec->comm = 0;
            rec->resStat = RECALL_NO_CHANGE;
            // Without the object there is nothing to reload, so the waiting access is ended with
            // EIO instead of being left hanging.
            dmiRespondEventAbort(sid, rec->token, EIO);
        } else {
            HandleReload(0, nullptr, sid, rec.get(), &entry, &query);
        }
        handleFree(&rec->handle);
    }
    // Takes one event at a time and finishes it before fetching the next, so recalls run one after
    // another.
    void handleEvents() {
        std::vector<char> buf(8192);
        while (!stop) {
            size_t rlen = 0;
            // Flags of 0 mean no waiting: with no event pending the call fails at once, and the
            // loop sleeps 5 ms and looks at stop again. Other errors are retried the same way.
            if (dm_get_events(sid, 1, 0, buf.size(), buf.data(), &rlen) != 0) {
                usleep(5000);
                continue;
            }
            const auto *m = reinterpret_cast<const dm_eventmsg_t *>(buf.data());
            if (m->ev_type == DM_EVENT_READ || m->ev_type == DM_EVENT_WRITE ||
                m->ev_type == DM_EVENT_TRUNCATE)
                serve(m);
            else
                dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr);
        }
    }

    // Atomic because the test thread sets it while the handler thread reads it.
    std::atomic<bool> stop{false};
    std::atomic<int> handled{0};
    std::thread handler;
    std::mutex watchLock;
    std::set<std::string> watched;
    // -1 until SetUp opens the socket, so TearDown can tell whether there is one to close.
    int handlerFd = -1;
    std::unique_ptr<sessSocketLink> handlerLink;
};

} // namespace recallkernel
