// Reads of premigrated files without an event per read.
//
// A premigrated file (its data resident, WRITE and TRUNCATE regions, no
// READ region) needs to be seen only before something changes it.  The
// kernel raises one pre-content event for reads and writes alike, so an
// ignore mark for it would hide the writes too.  A read lease closes that
// gap: the kernel grants one only while no file of the inode is open for
// writing anywhere, and while it is held every open for writing and every
// truncate by path breaks it first and waits for its holder.  So while the
// broker holds a read lease on the file, nothing can write or truncate it
// without the broker hearing of it beforehand.
//
// The keeper takes the lease, and only then places an ignore mark on the
// inode (its opens and reads raise nothing); on a break it takes the mark
// off first and releases the lease after, so the waiting writer's own
// access raises its event as for any premigrated file.  A truncate (by
// path, or an open with O_TRUNC) has decided its pre-content or open
// event before it breaks the lease, while the mark stood: the keeper finds
// such a caller among the threads waiting on the file and raises its
// TRUNCATE itself, and releases the lease once it is answered.  A lease is also given up after a few seconds,
// when the file loses its last link, when the engine asks for the file's
// events again (its regions change, its data is punched), and at the stop.
// At most 512 are held, and no more than a quarter of the process's
// descriptors.
#ifndef EMULATION_DMAPI_QUIET_READS_H
#define EMULATION_DMAPI_QUIET_READS_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <pthread.h>
#include <set>
#include <utility>
#include <vector>

namespace dmemu {

class QuietReads {
public:
    // A held file whose lease is being broken: something opens it for
    // writing or truncates it.
    struct Broken {
        uint64_t fsid, dev, ino;
        uint32_t igen;
    };
    // Raises what the kernel will not (a truncate, by path or by an open
    // with O_TRUNC, decided its event while the mark stood) and returns
    // true, calling done once the event is answered; false when nothing
    // needs an event (the writer's own accesses raise theirs).
    using OnBreak = std::function<bool(const Broken &file, std::function<void()> done)>;
    // group: the pre-content group whose ignore marks these are.  check
    // runs place under the store view's lock when the file (fsid, ino,
    // igen) still has regions and none of them asks for reads, and returns
    // whether it did.
    using Check = std::function<bool(uint64_t fsid, uint64_t ino, uint32_t igen,
                                     const std::function<void()> &place)>;
    void start(int group, Check check, OnBreak onBreak);
    // A read of such a file (device dev, inode ino) was allowed through the
    // event descriptor eventFd (still open; the caller closes it as
    // before): its later reads may go unseen.  Cheap when the file is held
    // already or was tried lately.
    void want(int eventFd, uint64_t dev, uint64_t ino, uint32_t igen, uint64_t fsid);
    // The file's events are wanted again: its mark goes, then its lease.
    void drop(uint64_t dev, uint64_t ino);
    // Every file's (the stop, the file system's event list changed).
    void dropAll();
    void stop();
    // How many files are held now (tests, the dump).
    size_t held();

private:
    struct Entry {
        int fd;
        uint64_t fsid, dev, ino;
        uint32_t igen;
        int64_t since;
        // Broken, and an event raised for it: released once answered, or
        // just before the kernel would end the break by itself.
        bool awaiting = false;
        int64_t brokenAt = 0;
    };
    struct Want {
        int fd; // a duplicate of the event's descriptor
        uint64_t fsid, ino;
        uint32_t igen;
    };
    static void *openerMain(void *self);
    static void *keeperMain(void *self);
    void take(const Want &w);
    // Under mu_: takes the mark off, then releases the lease.
    void release(const Entry &e);
    void sweep();
    void broken(const std::vector<int> &fds);
    OnBreak onBreak_;
    int group_ = -1;
    Check check_;
    int sig_ = 0;
    int64_t breakMs_ = 45000; // the kernel's lease-break-time
    std::atomic<int> keeperTid_{0};
    int sigFd_ = -1;
    pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv_ = PTHREAD_COND_INITIALIZER;
    std::map<std::pair<uint64_t, uint64_t>, Entry> byInode_; // (dev, ino); mu_
    std::map<int, std::pair<uint64_t, uint64_t>> byFd_;       // mu_
    // Wanted or tried lately, with when: not asked for again before a while.
    std::map<std::pair<uint64_t, uint64_t>, int64_t> tried_; // (fsid, ino); mu_
    std::deque<Want> wants_;                                  // mu_
    size_t cap_ = 16; // how many may be held now; mu_
    bool quit_ = false;
    bool started_ = false;
    int wake_[2] = {-1, -1};
    pthread_t opener_{}, keeper_{};
};

} // namespace dmemu

#endif
