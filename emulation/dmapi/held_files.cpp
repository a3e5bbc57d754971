/*
 * Keeps a small cache of open descriptors keyed by (fsid, ino, igen), so that a repeated existence
 * check costs at most an fstat. A held slot is in the index and in the use list, while a free one
 * has fd -1 and its number in the free list; put and release move slots between the two states and
 * keep these structures in step. Lookups and takeQuiet expire old slots first. Nothing here takes
 * a lock, so callers must serialise their calls.
 */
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

HeldFiles::HeldFiles(size_t slots, int64_t holdMs) : holdMs_(holdMs) { resize(slots); }

void HeldFiles::resize(size_t slots) {
    clear();
    slots_.assign(slots, Slot{});
    index_.clear();
    index_.reserve(slots);
    free_.clear();
    free_.reserve(slots);
    // Pushed in descending order so that pop_back hands out slot 0 first: with 3 slots the list is
    // 2, 1, 0.
    for (size_t i = slots; i-- > 0;)
        free_.push_back(static_cast<uint32_t>(i));
    newest_ = oldest_ = kNone;
}

size_t HeldFiles::find(uint64_t fsid, uint64_t ino, uint32_t igen) const {
    auto it = index_.find(Key{fsid, ino, igen});
    return it == index_.end() ? kNone : it->second;
}

void HeldFiles::unlinkUse(size_t i) {
    Slot &s = slots_[i];
    if (!s.listed)
        return;
    if (s.prev != kNone)
        slots_[s.prev].next = s.next;
    else
        newest_ = s.next;
    if (s.next != kNone)
        slots_[s.next].prev = s.prev;
    else
        oldest_ = s.prev;
    s.prev = s.next = kNone;
    s.listed = false;
}

void HeldFiles::touch(size_t i, int64_t nowMs) {
    Slot &s = slots_[i];
    s.used = nowMs;
    // Already at the head, so only the time changes and the list needs no relinking.
    if (s.listed && newest_ == i)
        return;
    unlinkUse(i);
    s.listed = true;
    s.next = newest_;
    if (newest_ != kNone)
        slots_[newest_].prev = i;
    newest_ = i;
    if (oldest_ == kNone)
        oldest_ = i;
}

void HeldFiles::release(size_t i) {
    Slot &s = slots_[i];
    if (s.fd >= 0)
        close(s.fd);
    // The key and the list neighbours are read from the slot, so both removals must come before it
    // is reset.
    index_.erase(Key{s.fsid, s.ino, s.igen});
    unlinkUse(i);
    s = Slot{};
    free_.push_back(static_cast<uint32_t>(i));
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
    size_t i = find(fsid, ino, igen);
    if (i == kNone)
        return -1;
    Slot &s = slots_[i];
    // A fresh slot has looked 0 while look_ starts at 1, so a descriptor put without a look gets
    // an fstat at its first check.
    if (s.looked == look_) {
        *st = s.st; // looked at in this look already
    } else {
        if (fstat(s.fd, st) != 0 || st->st_nlink == 0) {
            release(i); // no longer vouched for, nor kept alive by us
            return -1;
        }
        s.st = *st;
        s.looked = look_;
    }
    touch(i, nowMs);
    return s.fd;
}

void HeldFiles::offer(uint64_t fsid, uint64_t ino, uint32_t igen, int fd, int64_t nowMs) {
    put(fsid, ino, igen, fd, nowMs, false, false);
}

void HeldFiles::offerLooked(uint64_t fsid, uint64_t ino, uint32_t igen, int fd, int64_t nowMs) {
    put(fsid, ino, igen, fd, nowMs, false, true);
}

void HeldFiles::offerQuiet(uint64_t fsid, uint64_t ino, uint32_t igen, int fd, int64_t nowMs) {
    put(fsid, ino, igen, fd, nowMs, true, false);
}

void HeldFiles::put(uint64_t fsid, uint64_t ino, uint32_t igen, int fd, int64_t nowMs, bool quiet,
                    bool looked) {
    if (fd < 0)
        return;
    struct stat st;
    if (slots_.empty() || fstat(fd, &st) != 0 || st.st_nlink == 0) {
        close(fd);
        return;
    }
    size_t i = find(fsid, ino, igen);
    if (i != kNone) {
        if (slots_[i].quiet && !quiet) {
            // The quiet one serves the checks too, and its punch needs it.
            close(fd);
            touch(i, nowMs);
            return;
        }
        release(i); // held already: this one takes its place
    } else if (free_.empty()) {
        // With no slot free every slot is held and listed, so oldest_ is valid here; either
        // release puts a slot on the free list for the pop below.
        release(oldest_); // the one unused longest gives way
    }
    i = free_.back();
    free_.pop_back();
    Slot &s = slots_[i];
    s.fsid = fsid;
    s.ino = ino;
    s.igen = igen;
    s.fd = fd;
    s.quiet = quiet;
    if (looked) {
        s.st = st;
        s.looked = look_;
    }
    index_.emplace(Key{fsid, ino, igen}, i);
    touch(i, nowMs);
}

int HeldFiles::takeQuiet(uint64_t fsid, uint64_t ino, uint32_t igen, int64_t nowMs) {
    expire(nowMs);
    size_t i = find(fsid, ino, igen);
    if (i == kNone || !slots_[i].quiet)
        return -1;
    // Makes its own fstat instead of using the look's kept status, since the descriptor leaves the
    // table here.
    if (!hasLink(slots_[i].fd)) {
        release(i);
        return -1;
    }
    int fd = slots_[i].fd;
    // With -1 in the slot, release frees it without closing the descriptor being handed over.
    slots_[i].fd = -1; // the caller's now
    release(i);
    return fd;
}

// Stops at the first slot still within its time, which relies on nowMs not going backwards between
// calls. With a hold of 250, a slot used at 1000 stays at 1249 and is closed at 1250.
void HeldFiles::expire(int64_t nowMs) {
    // Uses are kept newest first: the unused ones are at the far end.
    while (oldest_ != kNone && nowMs - slots_[oldest_].used >= holdMs_)
        release(oldest_);
}

void HeldFiles::drop(uint64_t fsid, uint64_t ino, uint32_t igen) {
    size_t i = find(fsid, ino, igen);
    if (i != kNone)
        release(i);
}

void HeldFiles::dropFs(uint64_t fsid) {
    // Releasing inside the loop is fine: release resets the slot in place and never moves or
    // shrinks slots_.
    for (size_t i = 0; i < slots_.size(); i++)
        if (slots_[i].fd >= 0 && slots_[i].fsid == fsid)
            release(i);
}

void HeldFiles::clear() {
    for (size_t i = 0; i < slots_.size(); i++)
        if (slots_[i].fd >= 0)
            release(i);
}

size_t HeldFiles::held() const { return index_.size(); }

} // namespace dmemu
