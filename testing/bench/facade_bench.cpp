// The cost of the DMAPI facade: an invisible read of 1 GiB in calls of
// 1 MiB through the facade against dd with 1 MiB blocks, and DMAPI
// attributes set and read through the facade against the bare dm_ calls.
// The DMAPI layer runs in-process over a managed directory of /var/tmp;
// handles are opened with open_by_handle_at, so this needs root.
#include "testing/bench/bench.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "hsm/dmapi/xdsm_handle.h"
#include "testing/dmapi_hooks/dmemu.h"

namespace {

using namespace vudbench;

// Times the same reads and attribute operations through two or three routes and prints the results
// side by side. benchFacade checks for root, makes a scratch directory, hands it to run and
// removes it afterwards, however early run returned. Inside run, the file must exist and the DMAPI
// layer must manage its directory before a session and a handle are obtained. The timed lambdas
// then share that session, handle, buffer and one failure flag, so the routes differ only in the
// code they pass through.
const char kName[] = "DMAPI facade";
constexpr size_t kMiB = 1048576;
constexpr size_t kFileSize = 1024 * kMiB;
// The printed row labels spell out 20000 and 1 GiB as text, so a change to these constants needs
// the labels changed too.
constexpr int kAttrOps = 20000;

bool makeFile(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::vector<char> block(kMiB);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>('a' + i % 23);
    bool ok = true;
    // A short write counts as failure and ends the loop; a full run makes 1024 writes of 1 MiB.
    for (size_t done = 0; ok && done < kFileSize; done += kMiB)
        ok = write(fd, block.data(), kMiB) == static_cast<ssize_t>(kMiB);
    // close comes first in the condition so that the descriptor is released even when a write
    // failed, and an error reported only at close still fails the file.
    return close(fd) == 0 && ok;
}

void run(const std::string &dir) {
    std::string store = dir + "/store", fs = dir + "/fs", path = fs + "/big";
    std::string mk = "mkdir -p '" + store + "' '" + fs + "'";
    if (std::system(mk.c_str()) != 0 || !makeFile(path)) {
        skipped(kName, "cannot write a 1 GiB file in /var/tmp");
        return;
    }
    dmemu_set_mode(DMEMU_INPROCESS);
    dm_fsid_t fsid = 0;
    if (dmemu_enable_fs(fs.c_str(), store.c_str(), 0, 0, &fsid) != 0 || dmemu_reset() != 0) {
        skipped(kName, "the DMAPI layer does not manage the directory");
        return;
    }
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    dm_sessid_t sid = 0;
    xdsm_handle_t h{};
    // The order matters: the session is created only once the service is up, and sid 0 means that
    // no session was obtained.
    if (!facade->initService() || (sid = facade->createSession(0, "facade bench", 0)) == 0 ||
        !handleSetWithPath(&h, path.c_str())) {
        skipped(kName, strerror(errno));
        return;
    }
    std::vector<char> buf(kMiB);
    // Only ever goes from false to true; a failing call does not stop its loop, and the flag is
    // looked at after the timing.
    bool failed = false;
    auto readAll = [&] {
        for (size_t off = 0; off < kFileSize; off += kMiB)
            if (facade->readInvis(sid, h, DM_NO_TOKEN, static_cast<dm_off_t>(off), nullptr, kMiB,
                                  buf.data()) != static_cast<int>(kMiB))
                failed = true;
    };
    std::string dd = "dd if='" + path + "' of=/dev/null bs=1M status=none";
    readAll(); // both from the page cache
    double ours = best(readAll, 3);
    double theirs = best([&] {
        if (std::system(dd.c_str()) != 0)
            failed = true;
    }, 3);
    double bareRead = best([&] {
        for (size_t off = 0; off < kFileSize; off += kMiB)
            if (dm_read_invis(sid, h.hanp, h.hlen, DM_NO_TOKEN, static_cast<dm_off_t>(off), kMiB,
                              buf.data()) != static_cast<dm_ssize_t>(kMiB))
                failed = true;
    }, 3);
    if (failed)
        skipped("readInvis 1 GiB / 1 MiB", "a read failed");
    else
        row("readInvis 1 GiB, facade", "bare dm_read_invis", ours, bareRead,
            static_cast<double>(kFileSize));
    if (failed)
        skipped("readInvis 1 GiB / 1 MiB", "a read failed");
    else {
        row("readInvis 1 GiB in 1 MiB calls", "dd bs=1M", ours, theirs,
            static_cast<double>(kFileSize));
        // Both sides move the same bytes, so 0.80 of dd's speed means at most 1/0.80 = 1.25 times
        // its time: if dd takes 0.40 s, the facade may take 0.50 s.
        printf("  goal: at least 0.80x dd's speed: %s\n", ours <= theirs * 1.25 ? "met" : "not met");
    }

    dm_attrname_t name{};
    memcpy(name.an_chars, "KIVObj", 6);
    char value[64];
    memset(value, 'v', sizeof value);
    char back[64];
    size_t rlen = 0;
    double viaFacade = best([&] {
        for (int i = 0; i < kAttrOps; i++) {
            // One pass is a set and a get, so each run makes 40000 calls. The facade's calls
            // return true on success, the bare ones below 0.
            if (!facade->setDmattr(sid, h, DM_NO_TOKEN, &name, 0, sizeof value, value) ||
                !facade->getDmattr(sid, h, DM_NO_TOKEN, &name, sizeof back, back, &rlen))
                failed = true;
        }
    }, 3);
    double bare = best([&] {
        for (int i = 0; i < kAttrOps; i++) {
            if (dm_set_dmattr(sid, h.hanp, h.hlen, DM_NO_TOKEN, &name, 0, sizeof value, value) !=
                    0 ||
                dm_get_dmattr(sid, h.hanp, h.hlen, DM_NO_TOKEN, &name, sizeof back, back,
                              &rlen) != 0)
                failed = true;
        }
    }, 3);
    if (failed)
        skipped("attribute set+get", "an attribute call failed");
    else
        row("20000 attribute set+get, facade", "bare dm_ calls", viaFacade, bare, 0);
    handleFree(&h);
    facade->destroySession(sid, 1);
    dmemu_reset();
}

} // namespace

namespace vudbench {

void benchFacade() {
    if (geteuid() != 0) {
        skipped(kName, "needs root (handles are opened with open_by_handle_at)");
        return;
    }
    // A writable array, because mkdtemp replaces the X characters in place and the result is used
    // as the path.
    char tmpl[] = "/var/tmp/vud-facade-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        skipped(kName, "no temporary directory");
        return;
    }
    run(tmpl);
    std::string rm = std::string("rm -rf '") + tmpl + "'";
    if (std::system(rm.c_str()) != 0)
        printf("%-34s could not remove %s\n", kName, tmpl);
}

} // namespace vudbench
