// A no-query restore of a 1 GiB file from a backup set on a volume file,
// through the restore engine over a session of the in-process method to the
// virtual server's object-set mode (no storage server), against `dd bs=32k`
// of the same volume file to /dev/null and against `tar xf` of an archive of
// the same file, interleaved rounds, medians.  The volume and the archive
// live in /dev/shm where it has the room, the restored files go to /var/tmp
// for both sides.  The heap the restore adds to the process while it runs
// (the server session's volume reader with its buffers, and the restore
// engine's own) is printed beside.
#include "testing/bench/bench.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_handle.h"
#include "fileio/net_attrib.h"
#include "fileio/send_marker_state.h"
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/threads.h"
#include "restore/nqr_restore.h"
#include "restore/restore_callback.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/comm_inprocess.h"
#include "session/comm_method.h"
#include "session/session_object.h"
#include "testing/peer/verb_builder.h"
#include "verbs/verb_fields.h"

namespace {

using namespace vudbench;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using vudpeer::VerbBuilder;

// A whole number of 1 MiB blocks: makeLargeFile counts in steps of its block size and would
// overshoot any size that is not a multiple of it.
const uint64_t kLarge = 1ull << 30;
const uint32_t kFrame = 32768;
const int kRounds = 3;

// write may take only part of the buffer, so the loop advances by what was taken until nothing is
// left. An error or a write of zero bytes ends it with false; n = 0 succeeds without touching fd.
bool writeAll(int fd, const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w <= 0)
            return false;
        c += w;
        n -= size_t(w);
    }
    return true;
}

// Fills one 1 MiB block from a xorshift generator with a fixed seed, so every run gets the same
// bytes, then writes that block 1024 times.
bool makeLargeFile(const std::string &path) {
    std::vector<char> block(1 << 20);
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&block[i], &x, 8);
    }
    // O_EXCL makes this fail if the file is already there, so the caller must pass a path in a
    // fresh directory.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    for (uint64_t at = 0; ok && at < kLarge; at += block.size()) {
        // Only the first byte differs from block to block. It is the block number cut to eight
        // bits: block 3 gets 3, and block 256 gets 0 again.
        block[0] = char(at >> 20);
        ok = writeAll(fd, block.data(), block.size());
    }
    // close stands first so that the descriptor is released, and its own error counted, even after
    // a failed write.
    return close(fd) == 0 && ok;
}

// The backup set of one file: header, volumes, the file space, the file's
// entry, its stored form (marker byte, block stream) in frames of 32 KiB,
// the end of its data, the table of contents and its index.
bool writeVolume(const std::string &volume, const std::string &fs, const std::string &ll) {
    fileSpec_t *spec = fmNewFileSpec(fs.c_str(), "", ("/" + ll).c_str());
    Attrib a{};
    bool ok = fioGetAttrib(spec, &a, 0) == 0;
    // The buffer starts at the largest encoded size and is then cut to the length AttribToObjInfo
    // returns, so the file's entry below carries no padding.
    Bytes info(NETATTRIB_MAX_LEN);
    info.resize(AttribToObjInfo(info.data(), &a));
    int out = open(volume.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // ok is sticky: after the first failure each later put does nothing. A failed open needs no
    // check here, since the first write to descriptor -1 clears ok.
    auto put = [&](const Bytes &v) { ok = ok && writeAll(out, v.data(), v.size()); };
    put(VerbBuilder(0x1100, 122)
            .u8(12, 2)
            .var(13, std::string("NODE1"))
            .var(25, std::string("SET1"))
            .u8(82, 5)
            .bytes());
    put(VerbBuilder(0x1800, 29).u8(12, 1).var(17, std::string("FILE")).u32(21, 1).bytes());
    put(VerbBuilder(0x1000, 149)
            .u8(12, 1)
            .var(14, std::string("NODE1"))
            .var(26, fs)
            .var(30, std::string("EXT4"))
            .u8(34, '/')
            .u8(35, 8)
            .bytes());
    put(VerbBuilder(0x1000, 149)
            .u8(12, 1)
            .var(14, std::string("NODE1"))
            .var(26, fs)
            .u8(34, '/')
            .u8(35, 1)
            .var(36, std::string("/"))
            .var(40, ll)
            .var(56, info)
            .bytes());
    FIOHandle *h = nullptr;
    // fioOpen is tried only while ok holds, so no handle is opened, and none is left to close,
    // once an earlier step has failed.
    if (ok && fioOpen(spec, &a, 1, nullptr, &h) == 0) {
        std::vector<char> buf(1 << 20);
        // The marker byte is queued ahead of the data, so the first full frame holds it and 32767
        // bytes of what fioRead delivers.
        Bytes pending(1, 0); // the marker byte
        sendMarkerState ms{};
        unsigned placed = 0;
        uint32_t seq = 0;
        // Sends the first n bytes of pending as one numbered frame and removes them from the
        // queue; n must not exceed pending.size().
        auto flush = [&](size_t n) {
            Bytes v = VerbBuilder(0x200, 51).u8(12, 1).u32(15, seq++).u32(27, 1).bytes();
            v.insert(v.end(), pending.begin(), pending.begin() + long(n));
            // The payload is appended after the builder has finished, so the total length is
            // written here by hand, high byte first. A verb of 32819 bytes (0x8033) gets 0, 0,
            // 0x80, 0x33.
            v[8] = uint8_t(v.size() >> 24);
            v[9] = uint8_t(v.size() >> 16);
            v[10] = uint8_t(v.size() >> 8);
            v[11] = uint8_t(v.size());
            put(v);
            pending.erase(pending.begin(), pending.begin() + long(n));
        };
        while (ok && fioRead(h, buf.data(), unsigned(buf.size()), &placed, &ms) == 0) {
            pending.insert(pending.end(), buf.begin(), buf.begin() + placed);
            while (ok && pending.size() >= kFrame)
                flush(kFrame);
        }
        // What is left is shorter than kFrame, because the loop above drains whole frames after
        // each read; it goes out as a short last frame.
        if (!pending.empty())
            flush(pending.size());
        fioClose(h);
    } else {
        ok = false;
    }
    put(VerbBuilder(0x300, 52).u8(12, 1).u32(28, 1).bytes());
    put(VerbBuilder(0x1200, 170).u8(12, 3).var(26, fs).u8(43, 1).var(44, std::string("/"))
            .var(48, ll).bytes());
    put(VerbBuilder(0x1300, 36).bytes());
    if (out < 0 || close(out) != 0)
        ok = false;
    fmDeleteFileSpec(spec);
    return ok;
}

// Takes its own copy to sort. With three rounds it returns v[1], so one slow or fast round does
// not move the figure; an empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Adds the blocks malloc gets directly from mmap (hblkhd) to those in its arenas (uordblks); large
// buffers may be in either, and counting one alone could miss them.
size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

struct VolumeAnswer {
    std::string volume;
};

// Supplies the volume's path when asked with code 30 and gives the same return value for every
// code. user must be the VolumeAnswer passed to restore, which has to outlive that call.
int volumeCallback(int code, rCallBackData *data, void *user, int, uint64_t, double, int) {
    if (code == 30) {
        auto *v = static_cast<VolumeAnswer *>(user);
        snprintf(data->volumeName, sizeof data->volumeName, "%s", v->volume.c_str());
        data->volumeKind = 0;
    }
    return 140;
}

// A session signed on to the object-set mode.
struct BsetClient {
    clientOptions *options = nullptr;
    Sess_o *session = nullptr;
    // Sets up the process-wide state first, then the session, then signs on. It can stop at any
    // step; the destructor copes with a session that is still null or only partly opened.
    bool start() {
        psSetThreadMode(1);
        commInitGlobalFuncTable();
        mpPoolInit();
        options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        session = new_SessionObject(options, 0);
        if (session == nullptr)
            return false;
        session->sessMode = 2;
        if (session->sessInit() != 0 || session->sessOpen() != 0)
            return false;
        auto send = [&](const Bytes &v) {
            uint8_t *buf = session->sessGetBufferP();
            if (buf == nullptr)
                return false;
            memcpy(buf, v.data(), v.size());
            return session->sessSendVerb(buf) == 0;
        };
        // Takes exactly one verb from the session; a verb with another code counts as failure and
        // is not skipped.
        auto expect = [&](uint32_t code) {
            uint8_t *v = nullptr;
            return session->sessRecvVerb(&v) == 0 && v != nullptr && cuGetVerbCode(v) == code;
        };
        // The && chain fixes the order of the exchange. 0x1D is answered before anything else is
        // sent, then 0x1A and 0x1B go out back to back and three answers are read in this order.
        return send(VerbBuilder(0x1D, 4).bytes()) && expect(0x1E) &&
               send(VerbBuilder(0x1A, 42).var(11, std::string("NODE1")).bytes()) &&
               send(VerbBuilder(0x1B, 33).var(17, std::string("NODE1")).bytes()) &&
               expect(0x1F) && expect(0x1C) && expect(0x3B);
    }
    // The session goes before the options it was created with, and both before the communication
    // layer is shut down. The function table and thread mode are then set again for whatever runs
    // next in the process.
    ~BsetClient() {
        if (session != nullptr) {
            session->sessClose();
            delete_SessionObject(session);
        }
        delete options;
        commGlobalTerminate();
        commInitGlobalFuncTable();
        psSetThreadMode(0);
    }
    // Runs one restore on the open session and can be called repeatedly, as each call builds and
    // frees its own object and specification. The result is 0 or the code of the first step that
    // failed.
    int restore(const std::string &fs, VolumeAnswer *answer) {
        ZolRestoreGlobalData global;
        global.replaceMode = REST_REPLACE_ALL;
        global.overwriteMode = REST_OVERWRITE_FORCE;
        RestorePrivObject_t *obj = new_RestoreObj(session, RP_TYPE_BACKUP, volumeCallback, answer);
        if (obj == nullptr)
            return 102;
        // global lives on this stack frame, so the pointer is taken out again before the object is
        // deleted.
        obj->globalData = &global;
        obj->objectType = 5;
        RestoreSpec_t *spec = new_RestoreSpec(-1);
        fileSpec_t *s = fmNewFileSpec(fs.c_str(), "", "/*");
        fmSetfsID(s, 1);
        int rc = rmSetFilespecs(spec, s, nullptr);
        fmDeleteFileSpec(s);
        spec->subdirs = 1;
        spec->preservePath = PRESERVE_COMPLETE;
        setObjectSetName(spec, "SET1");
        // This points at a string literal, which must not be freed; it is reset to null before the
        // specification is destroyed.
        spec->nodeName = const_cast<char *>("NODE1");
        if (rc == 0)
            rc = nqrSendObjectNQRRequest(obj, spec, 1, 0);
        if (rc == 0)
            rc = nqrPerformObjectNQR(obj, spec);
        spec->nodeName = nullptr;
        rmDestroyRestSpec(spec);
        delete_RestoreSpec(spec);
        obj->globalData = nullptr;
        delete_RestoreObj(obj);
        return rc;
    }
};

} // namespace

namespace vudbench {

void benchBackupSet() {
    const char *name = "backupset";
    struct statvfs shm {};
    // The volume and the archive each hold the 1 GiB file, so more than 3 GiB free leaves room for
    // both with a margin.
    const bool inMemory = statvfs("/dev/shm", &shm) == 0 &&
                          uint64_t(shm.f_bavail) * shm.f_frsize > 3 * kLarge;
    char srcTmpl[] = "/dev/shm/vud-bset-bench-XXXXXX";
    char srcDiskTmpl[] = "/var/tmp/vud-bset-src-XXXXXX";
    char outTmpl[] = "/var/tmp/vud-bset-bench-XXXXXX";
    char *srcDir = mkdtemp(inMemory ? srcTmpl : srcDiskTmpl);
    // mkdtemp writes the final name into its template, so outTmpl is the real path afterwards. If
    // only this second directory fails, the first is still empty and rmdir is enough.
    if (srcDir == nullptr || mkdtemp(outTmpl) == nullptr) {
        if (srcDir != nullptr)
            rmdir(srcDir);
        skipped(name, "no temporary directory");
        return;
    }
    // The file lives in a file space named as the restore's destination,
    // so the restore writes it there, and tar extracts into the same place.
    const std::string src = srcDir, out = outTmpl, fs = out + "/fs", file = "large",
                      volume = src + "/vol1", archive = src + "/large.tar";
    auto removeAll = [&] { runArgv({"rm", "-rf", src.c_str(), out.c_str(), nullptr}); };
    // The order matters: the volume and the archive are both made from the large file, so it must
    // exist first.
    if (mkdir(fs.c_str(), 0755) != 0 || !makeLargeFile(fs + "/" + file) ||
        !writeVolume(volume, fs, file) ||
        runArgv({"tar", "cf", archive.c_str(), "-C", fs.c_str(), file.c_str(), nullptr}) != 0) {
        skipped(name, "the volume or the archive cannot be made (space? tar?)");
        removeAll();
        return;
    }
    // Both copies are made, so the source is removed and the first restore has to create the file,
    // as tar does later.
    unlink((fs + "/" + file).c_str());
    std::vector<double> ours, dd, tar;
    size_t heapPeak = 0;
    int rc = 0;
    {
        // One session serves all the rounds, so sign-on is not part of the timings; the block
        // closes it before the results are printed.
        BsetClient client;
        if (!client.start()) {
            skipped(name, "no session to the virtual server");
            removeAll();
            return;
        }
        VolumeAnswer answer{volume};
        for (int round = 0; rc == 0 && round < kRounds; round++) {
            size_t before = heapInUse();
            std::atomic<bool> running{true};
            std::atomic<size_t> peak{before};
            // Samples the heap every 2 ms, so a shorter spike can be missed. Only this thread
            // changes peak while it runs, so the separate compare and store lose no update.
            std::thread sampler([&] {
                while (running) {
                    size_t now = heapInUse();
                    if (now > peak)
                        peak = now;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
            auto t0 = Clock::now();
            rc = client.restore(fs, &answer);
            ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            running = false;
            sampler.join();
            // Read after the join, when peak is final. It started at before and only grows, so the
            // unsigned difference cannot wrap.
            heapPeak = std::max(heapPeak, peak - before);
            unlink((fs + "/" + file).c_str());

            std::string ddIn = "if=" + volume;
            t0 = Clock::now();
            if (runArgv({"dd", ddIn.c_str(), "of=/dev/null", "bs=32k", nullptr}) != 0)
                rc = -1;
            dd.push_back(std::chrono::duration<double>(Clock::now() - t0).count());

            t0 = Clock::now();
            if (runArgv({"tar", "xf", archive.c_str(), "-C", fs.c_str(), nullptr}) != 0)
                rc = -1;
            tar.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            // Removes tar's copy so that the next round's restore again starts without the file.
            unlink((fs + "/" + file).c_str());
        }
    }
    // One failed step discards the figures of all the rounds. Here -1 means dd or tar failed;
    // other codes come from the restore.
    if (rc != 0) {
        char why[64];
        snprintf(why, sizeof why, "the restore, dd or tar failed with %d", rc);
        skipped(name, why);
    } else {
        // The same restore median is set against both commands, but only the tar pair carries a
        // goal; dd shows what reading the volume costs by itself.
        row("backup-set restore of 1 GiB", "dd bs=32k of the volume", median(ours), median(dd),
            double(kLarge));
        rowGoal("backup-set restore of 1 GiB", "tar xf of the file", median(ours), median(tar),
                double(kLarge), 0.5);
        printf("  backup-set restore: heap added while it runs %.2f MiB (volume reader: 3 "
               "buffers of 32 KiB and a 1 MiB carry buffer)\n",
               double(heapPeak) / 1048576.0);
        fflush(stdout);
    }
    removeAll();
}

} // namespace vudbench
