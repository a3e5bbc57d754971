// The recall data writer: 1 GiB written back into a file in 1 MiB blocks
// through dmiFileOpen/dmiFileWrite/dmiFileClose (under the file's
// exclusive right, taken at the first write and kept to the close, the
// file synced at close) against dd bs=1M conv=fsync of the same bytes, in
// rounds interleaved with dd's (each round of ours into the file cut back to
// 1 GiB of holes, each of dd's into a new copy).  The data comes from memory,
// not from the storage server.  The DMAPI layer runs in-process over a
// managed directory of /var/tmp; handles are opened with
// open_by_handle_at, so this needs root.
//
// The second row is a whole recall as the recall handler runs it: a 1 GiB
// file stored on the storage-server test peer over loopback as a migration
// stores it (the file layer's stream behind the sender's file-data header),
// made a stub (managed regions set, the data punched out), then fetched with
// rpMigrRecallOneFile into the stub through the recall writer, against dd
// bs=1M conv=fsync of the same bytes into a plain file of the same file
// system, in interleaved rounds (the file made a stub again before each of
// ours).  The DMAPI layer runs in-process here too.
//
// The third row is the recall daemon: a 1 GiB file on a loop-mounted ext4
// (a sparse image in /var/tmp, a private mount namespace with its own /run,
// /etc/pelk/Tarnwell and /usr/opk/vrexfs, the broker on the real kernel)
// sent to the storage-server test peer with sdSendObj and made a stub, then
// read by cat while the built vudrecalld runs (its worker signs on to the
// peer, retrieves the object and writes it into the stub), against dd
// bs=1M conv=fsync of the stored object into the same file system, and
// the floor of a recall at the session's TCP window (floorCopy: the same
// bytes over one loopback TCP connection with the window's buffers, written
// and synced into the same file system), in rounds interleaved ours, dd,
// floor: before each of ours the recalled (premigrated) file is made a stub
// again with the same object, before each of the others the last copy is
// removed.  Beside it the same cat once the file is premigrated against cat
// of the peer's stored object file, interleaved as well.  The recall rounds
// run twice: with the default TCP window (TCPWINDOWSIZE 63 KiB, which
// bounds the data phase) and with the options' largest, 2048 KiB.  Last,
// one recall of each window with the daemon's time-stamped trace on, split
// into its steps.
#include "testing/bench/bench.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "emulation/dmapi/dmapi.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_handle.h"
#include "fileio/sdb_stream.h"
#include "fileio/send_marker_state.h"
#include "foundation/memory_pools.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "restore/rest_retrieve.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/isolate_dirs.h"
#include "testing/recalld_node.h"
#include "testing/peer/loopback.h"
#include "testing/peer/peer_objects.h"
#include "testing/peer/peer_restore.h"
#include "testing/peer/peer_txn.h"
#include "transforms/key_ring.h"

namespace {

using namespace vudbench;

const char kName[] = "recall writer";
constexpr size_t kMiB = 1048576;
constexpr size_t kFileSize = 1024 * kMiB;
// Rounds of each side of a pair: every round moves 1 GiB.
constexpr int kRounds = 3;
// Rounds of the recall daemon's rows, whose sides spread most on a loaded
// machine (37-290 % between the fastest and the slowest round seen at load
// 8-16): five, so that two slow rounds of a side cannot move its median.
constexpr int kDaemonRounds = 5;

void run(const std::string &dir) {
    std::string store = dir + "/store", fs = dir + "/fs", path = fs + "/stub",
                source = dir + "/source";
    std::string mk = "mkdir -p '" + store + "' '" + fs + "'";
    std::vector<char> block(kMiB);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>('a' + i % 23);
    int sfd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = std::system(mk.c_str()) == 0 && sfd >= 0;
    for (size_t done = 0; ok && done < kFileSize; done += kMiB)
        ok = write(sfd, block.data(), kMiB) == static_cast<ssize_t>(kMiB);
    if (sfd >= 0)
        close(sfd);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!ok || fd < 0 || ftruncate(fd, static_cast<off_t>(kFileSize)) != 0) {
        if (fd >= 0)
            close(fd);
        skipped(kName, "cannot write 1 GiB files in /var/tmp");
        return;
    }
    close(fd);
    dmemu_set_mode(DMEMU_INPROCESS);
    dm_fsid_t fsid = 0;
    if (dmemu_enable_fs(fs.c_str(), store.c_str(), 0, 0, &fsid) != 0 || dmemu_reset() != 0) {
        skipped(kName, "the DMAPI layer does not manage the directory");
        return;
    }
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    dm_sessid_t sid = 0;
    xdsm_handle_t h{};
    dm_token_t token{};
    if (!facade->initService() || (sid = facade->createSession(0, "recall bench", 0)) == 0 ||
        !handleSetWithPath(&h, path.c_str()) ||
        !facade->createUserEvent(sid, 0, nullptr, &token)) {
        skipped(kName, strerror(errno));
        return;
    }
    bool failed = false;
    dmiRecallContext_t ctx{};
    ctx.hanp = h.hanp;
    ctx.hlen = h.hlen;
    ctx.token = token;
    ctx.mode = 1;
    ctx.type = 17;
    // Every round of ours writes into 1 GiB of holes, as the first found it.
    auto holes = [&] {
        int f = open(path.c_str(), O_WRONLY | O_TRUNC);
        if (f < 0 || ftruncate(f, static_cast<off_t>(kFileSize)) != 0)
            failed = true;
        if (f >= 0)
            close(f);
    };
    auto recallWrite = [&] {
        dmiFile_t *f = nullptr;
        if (dmiFileOpen(sid, nullptr, DMI_MODE_WRITE, 0, &ctx, &f) != 0) {
            failed = true;
            return;
        }
        for (size_t off = 0; off < kFileSize; off += kMiB)
            if (dmiFileWrite(f, block.data(), kMiB, 0) != static_cast<long>(kMiB))
                failed = true;
        if (dmiFileClose(f) != 0)
            failed = true;
    };
    std::string copy = dir + "/ddcopy";
    std::string dd = "dd if='" + source + "' of='" + copy + "' bs=1M conv=fsync status=none";
    PairTiming t = interleaved(
        holes, recallWrite, [&] { unlink(copy.c_str()); },
        [&] {
            if (std::system(dd.c_str()) != 0)
                failed = true;
        },
        kRounds);
    unlink(copy.c_str());
    if (failed) {
        skipped(kName, "a write failed");
    } else {
        rowGoal("recall write 1 GiB in 1 MiB blocks", "dd bs=1M conv=fsync", t,
                static_cast<double>(kFileSize), 0.7);
    }
    handleFree(&h);
    facade->respondEvent(sid, token, DM_RESP_CONTINUE, 0);
    facade->destroySession(sid, 1);
    dmemu_reset();
}

const char kPeerName[] = "recall from the peer";

bool writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Stores the file f of fs as the migration sender stores its object: one
// file-data header, then the file layer's stream (one section, no stream
// markers), written straight into the store's data file.
bool storeMigrated(vudpeer::PeerObjectStore &store, const s_midExtObjId &extId,
                   const std::string &fs, Attrib *attrib) {
    fileSpec_t *spec = fmNewFileSpec(fs.c_str(), "", "/f");
    vudpeer::PeerObject o;
    o.id = vudpeer::Bytes(extId.bytes, extId.bytes + sizeof extId.bytes);
    o.kind = 'M';
    o.fsID = 1;
    store.put(o, nullptr);
    bool ok = false;
    FIOHandle *h = nullptr;
    int out = open(store.dataPath(o.id).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0 && fioGetAttrib(spec, attrib, 0) == 0 &&
        fioOpen(spec, attrib, 1, nullptr, &h) == 0) {
        sdbFdb f{};
        f.vers = SDB_FDB_VERSION;
        f.build = SDB_FDB_BUILD;
        f.mod = SDB_FDB_MOD;
        unsigned char fdb[SDB_FDB_LEN];
        sdbPutFdb(fdb, f);
        ok = writeAll(out, reinterpret_cast<const char *>(fdb), SDB_FILE_DATA_HDR_LEN);
        std::vector<char> buf(256 * 1024);
        sendMarkerState ms{};
        unsigned placed = 0;
        int rc = 0;
        while (ok && (rc = fioRead(h, buf.data(), unsigned(buf.size()), &placed, &ms)) == 0)
            ok = writeAll(out, buf.data(), placed);
        if (rc != 121 && rc != 0)
            ok = false;
        if (fioClose(h) != 0)
            ok = false;
    }
    if (out >= 0 && close(out) != 0)
        ok = false;
    fmDeleteFileSpec(spec);
    return ok;
}

// Managed regions over the whole file and its data punched out: the stub.
bool makeStub(dm_sessid_t sid, const std::string &path) {
    void *hp = nullptr;
    size_t hl = 0;
    if (dm_path_to_handle(const_cast<char *>(path.c_str()), &hp, &hl) != 0)
        return false;
    dm_region_t region{};
    region.rg_flags = DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE;
    dm_boolean_t exact = 0;
    bool ok = dm_set_region(sid, hp, hl, DM_NO_TOKEN, 1, &region, &exact) == 0 &&
              dm_punch_hole(sid, hp, hl, DM_NO_TOKEN, 0, 0) == 0;
    dm_handle_free(hp, hl);
    struct stat st;
    return ok && stat(path.c_str(), &st) == 0 && st.st_blocks == 0 &&
           st.st_size == static_cast<off_t>(kFileSize);
}

// True when the file holds block after block of the pattern.
bool sameBytes(const std::string &path, const std::vector<char> &block) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    std::vector<char> got(kMiB);
    bool ok = true;
    for (size_t done = 0; ok && done < kFileSize; done += kMiB) {
        size_t have = 0;
        while (have < kMiB) {
            ssize_t r = read(fd, got.data() + have, kMiB - have);
            if (r <= 0)
                break;
            have += size_t(r);
        }
        ok = have == kMiB && memcmp(got.data(), block.data(), kMiB) == 0;
    }
    close(fd);
    return ok;
}

void runPeer(const std::string &dir) {
    std::string store = dir + "/pstore", fs = dir + "/pfs", path = fs + "/f",
                objects = dir + "/objects", source = dir + "/psource";
    std::string mk = "mkdir -p '" + store + "' '" + fs + "' '" + objects + "'";
    std::vector<char> block(kMiB);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 23);
    bool ok = std::system(mk.c_str()) == 0;
    for (const std::string &p : {path, source}) {
        int fd = ok ? open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
        ok = fd >= 0;
        for (size_t done = 0; ok && done < kFileSize; done += kMiB)
            ok = writeAll(fd, block.data(), kMiB);
        if (fd >= 0 && close(fd) != 0)
            ok = false;
    }
    if (!ok) {
        skipped(kPeerName, "cannot write 1 GiB files in /var/tmp");
        return;
    }
    dmemu_set_mode(DMEMU_INPROCESS);
    dm_fsid_t fsid = 0;
    if (dmemu_enable_fs(fs.c_str(), store.c_str(), 0, 0, &fsid) != 0 || dmemu_reset() != 0) {
        skipped(kPeerName, "the DMAPI layer does not manage the directory");
        return;
    }
    dm_sessid_t sid = DM_NO_SESSION;
    if (dm_create_session(DM_NO_SESSION, const_cast<char *>("vud client"), &sid) != 0) {
        skipped(kPeerName, strerror(errno));
        dmemu_reset();
        return;
    }
    dmiSetSid(sid);
    mpPoolInit();
    keyInitGlobalKeyRing();
    s_midExtObjId extId{};
    for (unsigned i = 0; i < sizeof extId.bytes; ++i)
        extId.bytes[i] = uint8_t(0x30 + i);
    vudpeer::StoragePeer server;
    std::shared_ptr<vudpeer::PeerObjectStore> objs;
    int fd = -1;
    std::unique_ptr<sessSocketLink> link;
    Sess_o *session = nullptr;
    ZolRestoreGlobalData global;
    RestorePrivObject_t *rObj = nullptr;
    RestoreSpec_t *spec = nullptr;
    Attrib attrib{};
    const char *why = nullptr;
    if (!server.start()) {
        why = "the test peer cannot listen on loopback";
    } else {
        auto txn = vudpeer::installTxnHandlers(server);
        objs = std::make_shared<vudpeer::PeerObjectStore>(objects);
        vudpeer::installObjectHandlers(server, txn, objs);
        vudpeer::installRestoreHandlers(server, objs);
        fd = vudpeer::loopbackSocket(AF_INET, 60000, true);
        if (fd < 0 || !vudpeer::loopbackConnect(fd, AF_INET, server.port4()))
            why = "the test peer cannot be reached over loopback";
    }
    if (why == nullptr) {
        link = std::make_unique<sessSocketLink>(fd);
        session = new_SessionObject(nullptr, 0);
        if (session != nullptr) {
            session->sessSetVerbLink(link.get());
            rObj = new_RestoreObj(session, RP_TYPE_RECALL, nullptr, nullptr);
            spec = new_RestoreSpec(-1);
        }
        if (rObj == nullptr || spec == nullptr)
            why = "no session on the test peer";
    }
    if (why == nullptr && !storeMigrated(*objs, extId, fs, &attrib))
        why = "the object cannot be stored on the test peer (space?)";
    if (why == nullptr && !makeStub(sid, path))
        why = "the file cannot be made a stub";
    int rc = 0;
    bool failed = false;
    PairTiming t;
    if (why == nullptr) {
        global.replaceMode = REST_REPLACE_ALL;
        global.overwriteMode = REST_OVERWRITE_FORCE;
        rObj->globalData = &global;
        fileSpec_t *dest = fmNewFileSpec(fs.c_str(), "", "/f");
        spec->destSpec = dest;
        mkMigFile request{};
        request.recallMode = DMI_RECALL_NORMAL;
        request.dataStreams = 0;
        if (dm_path_to_handle(const_cast<char *>(path.c_str()), &request.context.hanp,
                              &request.context.hlen) != 0) {
            why = "no handle of the stub";
        } else {
            request.context.token = DM_NO_TOKEN;
            request.context.gather = 1; // as the recall request gives it
            std::string copy = fs + "/ddcopy";
            std::string dd =
                "dd if='" + source + "' of='" + copy + "' bs=1M conv=fsync status=none";
            // Every round of ours recalls into a stub: the first is one, the
            // others are the last round's recalled file made one again.
            int round = 0;
            t = interleaved(
                [&] {
                    if (round++ > 0 && !makeStub(sid, path))
                        failed = true;
                },
                [&] {
                    int got = rpMigrRecallOneFile(rObj, spec, &extId, &attrib, 0, &request);
                    if (got != 0)
                        rc = got;
                },
                [&] { unlink(copy.c_str()); },
                [&] {
                    if (std::system(dd.c_str()) != 0)
                        failed = true;
                },
                kRounds);
            unlink(copy.c_str());
            dm_handle_free(request.context.hanp, request.context.hlen);
        }
        spec->destSpec = nullptr;
        fmDeleteFileSpec(dest);
    }
    char buf[64];
    if (why == nullptr && rc != 0) {
        snprintf(buf, sizeof buf, "the recall failed with %d", rc);
        why = buf;
    }
    if (why == nullptr && failed)
        why = "dd failed or the file cannot be made a stub again";
    if (why == nullptr && !sameBytes(path, block))
        why = "the recalled file does not hold the stored bytes";
    if (why == nullptr) {
        rowGoal("recall 1 GiB from peer, in-proc", "dd bs=1M conv=fsync", t,
                static_cast<double>(kFileSize), 0.7);
    } else {
        skipped(kPeerName, why);
    }
    if (rObj != nullptr)
        delete_RestoreObj(rObj);
    if (spec != nullptr)
        delete_RestoreSpec(spec);
    if (session != nullptr) {
        session->sessSetVerbLink(nullptr);
        delete_SessionObject(session);
    }
    if (fd >= 0)
        close(fd);
    server.stop();
    dmiSetSid(0);
    dm_destroy_session(sid);
    dmemu_reset();
}

const char kDaemonName[] = "recall daemon";

double nowSeconds() {
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The seconds of the day of a trace line's "hh:mm:ss.mmm" stamp; -1 when
// the line has none.
double stampOf(const std::string &line) {
    for (size_t i = 0; i + 12 <= line.size(); i++) {
        int h, m, sec, ms;
        char tail;
        if (line[i + 2] == ':' && line[i + 5] == ':' && line[i + 8] == '.' &&
            sscanf(line.c_str() + i, "%2d:%2d:%2d.%3d%c", &h, &m, &sec, &ms, &tail) == 5 &&
            tail == ' ')
            return h * 3600.0 + m * 60.0 + sec + ms / 1000.0;
    }
    return -1;
}

// The steps of one traced recall, each the first trace line holding its
// text: the seconds from the event's arrival at the master to each.
void printTraceSplit(const std::string &tracePath, const char *window, double catSeconds) {
    struct Step {
        const char *label, *text;
        double at = -1;
        bool last = false; // the last line holding the text, not the first
    };
    Step steps[] = {
        {"event at the master", "file state"},
        {"request at the worker", "received recall request"},
        {"sign-on starts", "Opening new session"},
        {"object found on the server", "Entering Recaller"},
        {"data written, session closed", "Closing old session", -1, true},
        {"file state checked", "dmiFinishRecall: the file state"},
        {"event answered", "finished recall"},
    };
    FILE *f = fopen(tracePath.c_str(), "r");
    if (f == nullptr) {
        printf("  traced recall: no trace file %s\n", tracePath.c_str());
        return;
    }
    char buf[4096];
    while (fgets(buf, sizeof buf, f) != nullptr) {
        std::string line(buf);
        for (Step &st : steps)
            if ((st.at < 0 || st.last) && line.find(st.text) != std::string::npos)
                st.at = stampOf(line);
    }
    fclose(f);
    double base = steps[0].at;
    printf("  one traced recall, TCP window %s (cat %.2f s); from the event's arrival at the "
           "master:\n",
           window, catSeconds);
    for (const Step &st : steps) {
        if (st.at < 0 || base < 0)
            printf("    %-34s  (no trace line)\n", st.label);
        else
            printf("    %-34s %7.3f s\n", st.label, st.at - base);
    }
}

// The floor of a recall at a TCP window: the stored object's bytes sent over
// loopback TCP as the test peer sends the data of a retrieve (1 MiB read
// from the object's file, then written to the socket at once, TCP_NODELAY),
// received by another process (as the recall worker is one) on a socket
// whose buffers are set to the window as the session sets its own, written
// into a file of the managed file system (sized as the stub is, without
// data) in 1 MiB writes by a thread of its own while the next blocks come
// in, synced behind the writes once they are DMI_WRITEBACK_STEP ahead (as
// the recall writer does, so the disk writes while the data still comes
// in) and fdatasynced at the end.  No verbs parsed, no sign-on, no DMAPI:
// what any recall at that window must do.  False when a step failed.
// The receiving side of the floor: this thread receives into 1 MiB blocks
// (up to eight ahead), a writer thread writes them in order at the file's
// offset, a third syncs behind the writes; the file is fdatasynced once all
// is written.  True when every step succeeded.
bool floorReceive(int s, int out) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<char>> blocks(8, std::vector<char>(kMiB));
    std::vector<size_t> filled(blocks.size(), 0);
    size_t head = 0, tail = 0; // blocks received, blocks written
    uint64_t written = 0, asked = 0;
    bool ended = false, failed = false;
    std::thread writer([&] {
        off_t at = 0;
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            cv.wait(lock, [&] { return tail < head || ended || failed; });
            if (tail == head)
                break;
            std::vector<char> &b = blocks[tail % blocks.size()];
            const size_t n = filled[tail % blocks.size()];
            lock.unlock();
            bool ok = pwrite(out, b.data(), n, at) == ssize_t(n);
            at += off_t(n);
            lock.lock();
            failed = failed || !ok;
            written = uint64_t(at);
            ++tail;
            cv.notify_all();
        }
        cv.notify_all();
    });
    std::thread behind([&] {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            cv.wait(lock, [&] {
                return (ended && tail == head) || failed || written - asked >= DMI_WRITEBACK_STEP;
            });
            if ((ended && tail == head) || failed)
                return;
            asked = written;
            lock.unlock();
            bool ok = fdatasync(out) == 0;
            lock.lock();
            failed = failed || !ok;
        }
    });
    bool ok = true;
    while (ok) {
        std::vector<char> *b = nullptr;
        {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return head - tail < blocks.size() || failed; });
            if (failed)
                break;
            b = &blocks[head % blocks.size()];
        }
        size_t have = 0;
        while (have < b->size()) {
            ssize_t n = recv(s, b->data() + have, b->size() - have, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            have += size_t(n);
        }
        if (have == 0)
            break;
        std::lock_guard<std::mutex> lock(mu);
        filled[head % blocks.size()] = have;
        ++head;
        cv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        ended = true;
        failed = failed || !ok;
    }
    cv.notify_all();
    writer.join();
    behind.join();
    return !failed && fdatasync(out) == 0;
}

bool floorCopy(const std::string &stored, const std::string &into, int window) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (listener >= 0)
            close(listener);
        return false;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int one = 1;
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0)
            _exit(1);
        if (window > 0) {
            setsockopt(s, SOL_SOCKET, SO_SNDBUF, &window, sizeof window);
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        }
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Into a file of the object's size and no data, as a stub is.
        struct stat st {};
        int out = open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || stat(stored.c_str(), &st) != 0 || ftruncate(out, st.st_size) != 0 ||
            connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            _exit(1);
        _exit(floorReceive(s, out) && close(out) == 0 ? 0 : 1);
    }
    bool ok = pid > 0;
    int peer = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(listener);
    int in = open(stored.c_str(), O_RDONLY | O_CLOEXEC);
    if (peer >= 0 && in >= 0) {
        int one = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> buf(kMiB);
        for (off_t at = 0; ok;) {
            ssize_t got = pread(in, buf.data(), buf.size(), at);
            if (got <= 0) {
                ok = got == 0;
                break;
            }
            for (ssize_t done = 0; ok && done < got;) {
                ssize_t n = send(peer, buf.data() + done, size_t(got - done), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                ok = n > 0;
                done += n > 0 ? n : 0;
            }
            at += got;
        }
    } else {
        ok = false;
    }
    if (in >= 0)
        close(in);
    if (peer >= 0)
        close(peer);
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) != pid)
        ok = false;
    return ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Three sides in interleaved rounds (ours, the standard, the floor, ours,
// ...), each after its untimed step.
struct ThreeTimings {
    PairTiming pair; // ours and the standard
    Timing floor;
};
ThreeTimings interleaved3(const std::function<void()> &prepareOurs,
                          const std::function<void()> &ours,
                          const std::function<void()> &prepareTheirs,
                          const std::function<void()> &theirs,
                          const std::function<void()> &prepareFloor,
                          const std::function<void()> &floor, int rounds) {
    std::vector<double> a, b, c;
    auto timeOne = [](const std::function<void()> &prepare, const std::function<void()> &fn) {
        prepare();
        double start = nowSeconds();
        fn();
        return nowSeconds() - start;
    };
    for (int i = 0; i < rounds; ++i) {
        a.push_back(timeOne(prepareOurs, ours));
        b.push_back(timeOne(prepareTheirs, theirs));
        c.push_back(timeOne(prepareFloor, floor));
    }
    return ThreeTimings{{timingOf(a), timingOf(b)}, timingOf(c)};
}

// The floor's row beside ours: its median and spread against the standard's
// of the same rounds, and how near ours is to it.
void floorRow(const char *name, const ThreeTimings &t) {
    PairTiming f{t.floor, t.pair.theirs};
    rowPair(name, "dd bs=1M conv=fsync into the fs", f, static_cast<double>(kFileSize));
    printf("  ours/floor %.2fx (%.2f s against %.2f s, medians): %.2f s above what the window "
           "lets any recall do\n",
           t.pair.ours.median / t.floor.median, t.pair.ours.median, t.floor.median,
           t.pair.ours.median - t.floor.median);
}


// In a forked child: the namespace, the node, the stub, the two reads.
int daemonInner(const std::string &dir) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        skipped(kDaemonName, "no private mount namespace");
        return 0;
    }
    if (!coverNodeDirs(kDaemonName))
        return 0;
    // The detached daemon comes back to this process.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    vudtest::RecalldNode node;
    node.traceFlags.clear();
    std::string why;
    bool skip = false;
    mkdir((dir + "/node").c_str(), 0755);
    if (!node.setUp(dir + "/node", "4G", &why, &skip)) {
        skipped(kDaemonName, why.c_str());
        return 0;
    }
    // The peer answers as a server does, without waiting for delayed
    // acknowledgements between the writes of one answer.
    node.peer.setNoDelay(true);
    std::string path = node.mnt + "/big";
    std::vector<char> block(kMiB);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>('a' + (i * 13 + i / 4096) % 23);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < kFileSize; done += kMiB)
        ok = writeAll(fd, block.data(), kMiB);
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    s_midExtObjId id{};
    for (unsigned i = 0; i < sizeof id.bytes; ++i)
        id.bytes[i] = uint8_t(0x61 + i);
    if (!ok || !node.migrate(path, id, 0, &why)) {
        skipped(kDaemonName, ok ? why.c_str() : "cannot write 1 GiB in the image");
        return 0;
    }
    vudpeer::Bytes key(id.bytes, id.bytes + sizeof id.bytes);
    std::string stored = node.store->dataPath(key);
    if (node.startDaemon() <= 0) {
        skipped(kDaemonName, "the daemon did not get ready");
        return 0;
    }
    bool failed = false, restubbed = true, recalled = true;
    std::string catStub = "cat '" + path + "' >/dev/null";
    auto shell = [&](const std::string &command) {
        return [&failed, command] {
            if (std::system(command.c_str()) != 0)
                failed = true;
        };
    };
    // The floor of any recall: the same bytes written into the same file
    // system and synced, as the recall's close does.
    std::string copy = node.mnt + "/ddcopy";
    std::string dd = "dd if='" + stored + "' of='" + copy + "' bs=1M conv=fsync status=none";
    // Every round of ours reads a stub: the first is one, the others are the
    // last round's recalled file made one again.  The last copy goes first,
    // so that the image holds the file and at most one copy.
    int round = 0;
    auto recallRounds = [&](int window) {
        return interleaved3(
            [&] {
                unlink(copy.c_str());
                if (round++ > 0 && !node.restub(path, id, &why))
                    restubbed = false;
            },
            [&] {
                if (std::system(catStub.c_str()) != 0)
                    failed = true;
                if (node.state(path) != DMI_MIG_PREMIGRATED)
                    recalled = false;
            },
            [&] { unlink(copy.c_str()); }, shell(dd), [&] { unlink(copy.c_str()); },
            [&] {
                if (!floorCopy(stored, copy, window))
                    failed = true;
            },
            kDaemonRounds);
    };
    // The option table's default window, 63 KiB.
    ThreeTimings recall = recallRounds(63 * 1024);
    unlink(copy.c_str());
    bool same = !failed && recalled && sameBytes(path, block);
    // The same with the largest TCP window the options allow (2048 KiB, the
    // default being 63): the worker signs on anew for every recall and
    // reads the system options then.
    node.writeSysOptions({"TCPWINDOWSIZE 2048"});
    ThreeTimings recallWide = recallRounds(2048 * 1024);
    unlink(copy.c_str());
    same = same && !failed && recalled && sameBytes(path, block);
    node.writeSysOptions();
    // Where the time goes: the same cat once the file is premigrated (the
    // reads alone, through the layer's read permission of a file with
    // regions), against cat of the stored object.
    std::string catStored = "cat '" + stored + "' >/dev/null";
    PairTiming reads = interleaved(shell(catStub), shell(catStored), kRounds);
    // The recall writer takes the file's exclusive right once and keeps it
    // to the close; given back around every write, as it was, through the
    // broker each pair is a round trip per data verb of the server.
    double perPair = 0;
    {
        void *hp = nullptr;
        size_t hl = 0;
        dm_token_t token{};
        if (dm_path_to_handle(const_cast<char *>(path.c_str()), &hp, &hl) == 0 &&
            dm_create_userevent(node.sid, 0, nullptr, &token) == 0) {
            const int pairs = 2000;
            perPair = best([&] {
                for (int i = 0; i < pairs; i++) {
                    dm_request_right(node.sid, hp, hl, token, DM_RR_WAIT, DM_RIGHT_EXCL);
                    dm_release_right(node.sid, hp, hl, token);
                }
            }, 1) / pairs;
            dm_respond_event(node.sid, token, DM_RESP_CONTINUE, 0, 0, nullptr);
        }
        if (hp != nullptr)
            dm_handle_free(hp, hl);
    }
    node.stopDaemon();
    if (failed || !restubbed || !same) {
        skipped(kDaemonName, failed       ? "a cat or dd failed"
                             : !restubbed ? "the recalled file cannot be made a stub again"
                                          : "the recalled file does not hold the bytes");
        return 0;
    }
    rowGoal("cat of a 1 GiB stub, vudrecalld", "dd bs=1M conv=fsync into the fs", recall.pair,
            static_cast<double>(kFileSize), 0.8);
    floorRow("  floor: TCP at 63 KiB, fdatasync", recall);
    rowGoal("  the same, TCPWINDOWSIZE 2048", "dd bs=1M conv=fsync into the fs", recallWide.pair,
            static_cast<double>(kFileSize), 0.8);
    floorRow("  floor: TCP at 2048 KiB, fdatasync", recallWide);
    rowPair("  the same cat, file premigrated", "cat of the stored object", reads,
            static_cast<double>(kFileSize));
    printf("  of the %.2f s (medians): %.2f s the same cat once the file is premigrated, %.2f s "
           "the recall\n",
           recall.pair.ours.median, reads.ours.median, recall.pair.ours.median - reads.ours.median);
    printf("  an exclusive right taken and given back through the broker: %.1f us; per data "
           "write (the peer sends 32 KiB data verbs: %.0f per GiB) it would cost %.2f s; the "
           "recall writer takes it once\n",
           perPair * 1e6, double(kFileSize) / 32764, perPair * double(kFileSize) / 32764);
    // One more recall of each window with the daemon's trace on
    // (time-stamped lines of the master and the worker), outside the timed
    // rounds: where its time goes.
    struct Traced {
        const char *window;
        std::vector<std::string> options;
    };
    for (const Traced &t : {Traced{"63 KiB (default)", {}},
                            Traced{"2048 KiB", {"TCPWINDOWSIZE 2048"}}}) {
        if (failed || !restubbed || !same || !node.restub(path, id, &why))
            break;
        node.writeSysOptions(t.options);
        node.traceFlags = "SM,SMLOG,DMI,TIMESTAMP";
        std::string tracePath = node.cfg + "/trace.out";
        unlink(tracePath.c_str());
        if (node.startDaemon() > 0) {
            double t0 = nowSeconds();
            bool ok = std::system(catStub.c_str()) == 0;
            double took = nowSeconds() - t0;
            node.stopDaemon();
            if (ok)
                printTraceSplit(tracePath, t.window, took);
        }
        node.traceFlags.clear();
    }
    node.writeSysOptions();
    fflush(stdout);
    return 0;
}

void runDaemon(const std::string &dir) {
    vudtest::MadeDirs made({"/etc/pelk/Tarnwell", "/usr/opk/vrexfs"});
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
        _exit(daemonInner(dir));
    int st = 0;
    waitpid(pid, &st, 0);
}

} // namespace

namespace vudbench {

void benchRecall() {
    if (geteuid() != 0) {
        skipped(kName, "needs root (handles are opened with open_by_handle_at)");
        return;
    }
    char tmpl[] = "/var/tmp/vud-recall-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        skipped(kName, "no temporary directory");
        return;
    }
    run(tmpl);
    runPeer(tmpl);
    runDaemon(tmpl);
    std::string rm = std::string("rm -rf '") + tmpl + "'";
    if (std::system(rm.c_str()) != 0)
        printf("%-34s could not remove %s\n", kName, tmpl);
}

} // namespace vudbench
