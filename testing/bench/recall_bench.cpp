// The recall data writer: 1 GiB written back into a file in 1 MiB blocks
// through dmiFileOpen/dmiFileWrite/dmiFileClose (each write under the
// file's exclusive right, the file synced at close) against dd bs=1M
// conv=fsync of the same bytes, in one run.  The data comes from memory,
// not from the storage server.  The DMAPI layer runs in-process over a
// managed directory of /var/tmp; handles are opened with
// open_by_handle_at, so this needs root.
#include "testing/bench/bench.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "testing/dmapi_hooks/dmemu.h"

namespace {

using namespace vudbench;

const char kName[] = "recall writer";
constexpr size_t kMiB = 1048576;
constexpr size_t kFileSize = 1024 * kMiB;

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
    double ours = best([&] {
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
    }, 1);
    std::string dd = "dd if='" + source + "' of='" + dir + "/ddcopy' bs=1M conv=fsync status=none";
    double theirs = best([&] {
        if (std::system(dd.c_str()) != 0)
            failed = true;
    }, 1);
    if (failed) {
        skipped(kName, "a write failed");
    } else {
        row("recall write 1 GiB in 1 MiB blocks", "dd bs=1M conv=fsync", ours, theirs,
            static_cast<double>(kFileSize));
        double ratio = theirs / ours;
        printf("  speed ratio %.2f of dd's; goal at least 0.70x: %s\n", ratio,
               ratio >= 0.7 ? "met" : "not met");
    }
    handleFree(&h);
    facade->respondEvent(sid, token, DM_RESP_CONTINUE, 0);
    facade->destroySession(sid, 1);
    dmemu_reset();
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
    std::string rm = std::string("rm -rf '") + tmpl + "'";
    if (std::system(rm.c_str()) != 0)
        printf("%-34s could not remove %s\n", kName, tmpl);
}

} // namespace vudbench
