#include "emulation/dmapi/held_files.h"

#include <sys/stat.h>
#include <unistd.h>

namespace dmemu {

namespace {

bool hasLink(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

} // namespace

void HeldFiles::release(Slot &s) {
    if (s.fd >= 0)
        close(s.fd);
    s = Slot{};
}

bool HeldFiles::linked(uint64_t fsid, uint64_t ino, uint32_t igen, int64_t nowMs) {
    return linkedFd(fsid, ino, igen, nowMs) >= 0;
}

int HeldFiles::linkedFd(uint64_t fsid, uint64_t ino, uint32_t igen, int64_t nowMs) {
    struct stat st;
    return linkedFd(fsid, ino, igen, nowMs, &st);
}

int HeldFiles::linkedFd(uint64_t fsid, uint64_t ino, uint32_t igen, int64_t nowMs,
                        struct stat *st) {
    expire(nowMs);
    for (Slot &s : slots_)
        if (s.fd >= 0 && s.fsid == fsid && s.ino == ino && s.igen == igen) {
            if (fstat(s.fd, st) != 0 || st->st_nlink == 0) {
                release(s); // no longer vouched for, nor kept alive by us
                return -1;
            }
            s.used = nowMs;
            return s.fd;
        }
    return -1;
}

void HeldFiles::offer(uint64_t fsid, uint64_t ino, uint32_t igen, int fd, int64_t nowMs) {
    put(fsid, ino, igen, fd, nowMs, false);
}

void HeldFiles::offerQuiet(uint64_t fsid, uint64_t ino, uint32_t igen, int fd, int64_t nowMs) {
    put(fsid, ino, igen, fd, nowMs, true);
}

void HeldFiles::put(uint64_t fsid, uint64_t ino, uint32_t igen, int fd, int64_t nowMs, bool quiet) {
    if (fd < 0)
        return;
    if (!hasLink(fd)) {
        close(fd);
        return;
    }
    Slot *pick = nullptr;
    for (Slot &s : slots_) {
        if (s.fd >= 0 && s.fsid == fsid && s.ino == ino && s.igen == igen) {
            if (s.quiet && !quiet) {
                // The quiet one serves the checks too, and its punch needs it.
                close(fd);
                s.used = nowMs;
                return;
            }
            pick = &s; // held already: this one takes its place
            break;
        }
        if (!pick || (pick->fd >= 0 && (s.fd < 0 || s.used < pick->used)))
            pick = &s;
    }
    release(*pick);
    *pick = Slot{fsid, ino, igen, fd, nowMs, quiet};
}

int HeldFiles::takeQuiet(uint64_t fsid, uint64_t ino, uint32_t igen, int64_t nowMs) {
    expire(nowMs);
    for (Slot &s : slots_)
        if (s.fd >= 0 && s.quiet && s.fsid == fsid && s.ino == ino && s.igen == igen) {
            if (!hasLink(s.fd)) {
                release(s);
                return -1;
            }
            int fd = s.fd;
            s = Slot{};
            return fd;
        }
    return -1;
}

void HeldFiles::expire(int64_t nowMs) {
    for (Slot &s : slots_)
        if (s.fd >= 0 && nowMs - s.used >= holdMs_)
            release(s);
}

void HeldFiles::drop(uint64_t fsid, uint64_t ino, uint32_t igen) {
    for (Slot &s : slots_)
        if (s.fd >= 0 && s.fsid == fsid && s.ino == ino && s.igen == igen)
            release(s);
}

void HeldFiles::dropFs(uint64_t fsid) {
    for (Slot &s : slots_)
        if (s.fd >= 0 && s.fsid == fsid)
            release(s);
}

void HeldFiles::clear() {
    for (Slot &s : slots_)
        release(s);
}

size_t HeldFiles::held() const {
    size_t n = 0;
    for (const Slot &s : slots_)
        n += s.fd >= 0;
    return n;
}

} // namespace dmemu
