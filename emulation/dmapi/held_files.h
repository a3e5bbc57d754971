// Descriptors (O_PATH) of the files the broker checked lately, each held for
// a moment, so that checking again that such a file exists costs an fstat
// rather than opening its handle again (open_by_handle_at and close: about
// 4 us a request, the larger part of an attribute set's work).
//
// A held descriptor was opened by the handle's inode and generation, so it
// is that file; while it shows a link the file exists, as opening its handle
// would have said.  A file without a link is not vouched for: its
// descriptor is closed at once and the caller opens the handle as before
// (the file may be gone, or still open elsewhere).  Holding a descriptor
// keeps a removed file's inode, and so its space and its DESTROY, for as
// long as it is held: a descriptor unused for kHoldMs is closed at the next
// check or the broker's next tick, and at most kSlots are held.
//
// A slot may hold instead the event-free descriptor of a migration's
// prepare (offerQuiet: the reader's descriptor of the broker's own open,
// read-write), which serves the same checks and is taken, once, by the
// file's punch (takeQuiet), which then needs no open of its own: each such
// open is answered by the group's reader, two wake-ups between threads.
#ifndef EMULATION_DMAPI_HELD_FILES_H
#define EMULATION_DMAPI_HELD_FILES_H

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace dmemu {

class HeldFiles {
public:
    static constexpr int64_t kHoldMs = 250;
    static constexpr size_t kSlots = 16;

    HeldFiles() : HeldFiles(kSlots, kHoldMs) {}
    // A table of its own size and time (the prepares' quiet descriptors,
    // which wait for their punch while a transaction's files are sent).
    HeldFiles(size_t slots, int64_t holdMs);
    ~HeldFiles() { clear(); }
    // Lets every held descriptor go and holds at most slots from now on.
    void resize(size_t slots);
    HeldFiles(const HeldFiles &) = delete;
    HeldFiles &operator=(const HeldFiles &) = delete;

    // Whether a descriptor of the file is held and shows a link.  A held
    // descriptor of a file without one is closed.
    bool linked(uint64_t fsid, uint64_t ino, uint32_t igen, int64_t nowMs);
    // The same, giving the held descriptor (still held: the caller uses it
    // under the same lock and neither closes nor keeps it), or -1.
    int linkedFd(uint64_t fsid, uint64_t ino, uint32_t igen, int64_t nowMs);
    // The same, with the status its check read (st filled when not -1).
    int linkedFd(uint64_t fsid, uint64_t ino, uint32_t igen, int64_t nowMs, struct stat *st);
    // A new look: the next check of each held file makes its fstat again.
    // Until then a file checked already is vouched for by that fstat's
    // status, so that the checks of one step (its existence, its status,
    // the store directory's, the opens' let-go) look at it once.  The
    // owner starts one at each hold and release of its lock and before
    // each wait, so a change made while others ran is always seen.
    void newLook() { look_++; }
    // Whether a descriptor of the file is held (not looked at).
    bool has(uint64_t fsid, uint64_t ino, uint32_t igen) const { return find(fsid, ino, igen) != kNone; }
    // Offers fd, just opened by the file's handle: held when the file has a
    // link (and a slot is free or the oldest is taken over), closed
    // otherwise.  The caller no longer owns fd.
    // A quiet descriptor held for the file stays (fd is closed).
    void offer(uint64_t fsid, uint64_t ino, uint32_t igen, int fd, int64_t nowMs);
    // The same, for a descriptor opened within the current look: the fstat
    // the offer makes is that look's, and the file's next check in it takes
    // its status (an existence check's open, whose step asks the file's
    // status next).
    void offerLooked(uint64_t fsid, uint64_t ino, uint32_t igen, int fd, int64_t nowMs);
    // Offers the file's event-free descriptor, held in place of whatever
    // is held for it (the caller no longer owns fd).
    void offerQuiet(uint64_t fsid, uint64_t ino, uint32_t igen, int fd, int64_t nowMs);
    // The file's event-free descriptor, no longer held (the caller owns
    // it), while the file has a link; -1 otherwise.
    int takeQuiet(uint64_t fsid, uint64_t ino, uint32_t igen, int64_t nowMs);
    // Closes what is unused for its time (kHoldMs by default).
    void expire(int64_t nowMs);
    // Closes what is held of the file, or of a whole file system.
    void drop(uint64_t fsid, uint64_t ino, uint32_t igen);
    void dropFs(uint64_t fsid);
    void clear();
    size_t held() const;

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    // A held file: found by its key (no walk of the slots), and kept in a
    // list by its last use, newest first, so that what is past its time
    // and the one to give way are at its far end.
    struct Slot {
        uint64_t fsid = 0, ino = 0;
        uint32_t igen = 0;
        int fd = -1;
        int64_t used = 0;
        bool quiet = false;
        size_t prev = kNone, next = kNone; // the use list's neighbours
        bool listed = false;
        uint64_t looked = 0; // the look its status is of (0: none)
        struct stat st {};
    };
    struct Key {
        uint64_t fsid, ino;
        uint32_t igen;
        bool operator==(const Key &o) const { return fsid == o.fsid && ino == o.ino && igen == o.igen; }
    };
    struct KeyHash {
        size_t operator()(const Key &k) const {
            uint64_t h = k.ino * 0x9e3779b97f4a7c15ull ^ k.fsid ^ (uint64_t(k.igen) << 32);
            return static_cast<size_t>(h ^ (h >> 29));
        }
    };
    size_t find(uint64_t fsid, uint64_t ino, uint32_t igen) const;
    void touch(size_t i, int64_t nowMs);
    void unlinkUse(size_t i);
    void release(size_t i);
    void put(uint64_t fsid, uint64_t ino, uint32_t igen, int fd, int64_t nowMs, bool quiet,
             bool looked);
    std::vector<Slot> slots_;
    std::unordered_map<Key, size_t, KeyHash> index_;
    std::vector<uint32_t> free_;
    size_t newest_ = kNone, oldest_ = kNone;
    uint64_t look_ = 1;
    int64_t holdMs_;
};

} // namespace dmemu

#endif
