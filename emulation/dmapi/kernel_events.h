// Events from real file accesses: one fanotify pre-content group over the
// managed file systems, marked with FAN_MARK_FILESYSTEM.
#ifndef EMULATION_DMAPI_KERNEL_EVENTS_H
#define EMULATION_DMAPI_KERNEL_EVENTS_H

#include "emulation/dmapi/inflight.h"
#include "emulation/dmapi/quiet_reads.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace dmemu {

// The system call a thread is in, as /proc/<pid>/syscall shows it: its
// number (-1: none, or it could not be read) and arguments.
struct SyscallNow {
    long long nr = -1;
    unsigned long long a[6] = {0, 0, 0, 0, 0, 0};
};
// From the text of that file.
SyscallNow parseSyscall(const char *text);
// From the file of pid (a thread id reads that thread's).
SyscallNow syscallOf(int pid);

class KernelEvents {
public:
    // Makes the group, or takes over adoptFd (a group kept in the service
    // manager's descriptor store); -1/errno when the kernel has no
    // pre-content events.
    int init(int adoptFd = -1);
    int fd() const { return fd_; }
    // The second group, of notifications with file identifiers: the last
    // link of a file gone (DESTROY) and writes that came without a
    // pre-content event.  Made, or taken over like the first; -1/errno.
    int initNotify(int adoptFd = -1);
    int notifyFd() const { return notifyFd_; }
    // Reads the notifications until close(); run in a thread of its own.
    void runNotify();
    // Every access handed to the engine is journaled here first.
    void setJournal(InFlightJournal *j) { journal_ = j; }
    // Raises a journaled access of a predecessor again; the answer goes to
    // its descriptor number (closed afterwards when ownsNumber: the
    // placeholder that kept the number from new events).
    void replay(const InFlight &rec, bool ownsNumber);
    // Test builds: "answered" kills the broker between an answer and the
    // clearing of its journal record; "answered-then-next" leaves the record
    // and kills it once the next access is journaled; "read:NAME" kills it
    // right after it has read an access of a file named NAME from the
    // group, before anything is journaled.
    void setCrashPoint(const std::string &at) { crashAt_ = at; }
    // After a takeover: the accesses the last broker (or one before it) had
    // read from the group and not journaled when it ended.  The kernel
    // matches an answer by the descriptor number the reader saw, and those
    // numbers are lost; every one is below bound (the last broker's
    // descriptor limit), and this broker keeps its own events above it
    // (placeholders holds the numbers it took for that).  What such an
    // access was is found from the threads that wait in a system call on a
    // file with regions: each is raised again (whole-file, as its system
    // call tells) unless a journal record stands for it; once all are
    // answered, every number below bound without a record is answered
    // (allowed when every access raised again was continued, denied with
    // EIO otherwise), and the placeholders are closed.  Blocks until done;
    // run in a thread of its own once the broker is ready.
    // The number of accesses answered; *raised those raised again.
    int recoverUnjournaled(int bound, std::vector<int> placeholders, int *raised);
    // Whether recoverUnjournaled has ended (or was never needed).
    bool recovered() const { return !recovering_; }
    void setRecovering() { recovering_ = true; }
    // Answers every number below bound without a journal record: allowed
    // or denied with EIO.  The number of accesses answered.
    int answerUnjournaled(int bound, bool allow);
    // The reader answers the broker's own accesses from the start; the
    // others wait until the file systems are managed and the accesses in
    // flight raised again.
    void setReady();
    // Waits until the reader and the worker have handed every event they
    // read on (or ms passed).
    void drain(int ms);
    // Marks the file system mounted at path.  -1/errno.
    int mark(const std::string &path);
    // A file system the mount helper has mounted detached and asks to be
    // marked before it attaches it: its accesses are held from now on
    // until arrived() (the broker manages it then) or until they have
    // waited longer than expireHeld's limit (then denied with EIO).
    // expect(fsid, false) forgets it (the mark could not be placed).
    void expect(uint64_t fsid, bool on = true);
    // Whether expect() was called for it and it has not arrived yet: it was
    // marked before any process could open a file on it.
    bool premarked(uint64_t fsid);
    void arrived(uint64_t fsid);
    void expireHeld(int ms);
    // A process connected to the broker (a DMAPI application), or no longer:
    // its writes are its own (invisible writes raise FAN_MODIFY too) and
    // raise no late WRITE.
    void peer(int pid, bool connected);
    // Whether pid is connected to the broker now.
    bool connectedPeer(int pid);
    // Ignore marks of resident files: added on the event's descriptor, taken
    // off by any descriptor of the file, all taken off at once.
    void ignore(int fd);
    // unignore(fd, openFile, st): openFile as for unignoreBy; st, when not
    // null, a status of fd's file already read (its device and inode).
    void unignore(int fd, bool openFile = false, const struct stat *st = nullptr);
    void flushIgnores();
    // The notification group raises no FAN_MODIFY for the file at path (a
    // file of the broker's own store, whose writes are the broker's: each
    // woke the notification reader only to be dropped by its pid).  Its
    // removal is still notified; the mark goes with the inode.
    void ignoreOwnWrites(const std::string &path);
    // The access of eventFd, a resident file root made: when it stands in
    // the HSM's own log tree of a managed file system (<mount>/.Tarnwell/
    // logdir or one of its translog directories), its directory gets an
    // ignore mark for its children, so that the logs made, opened and
    // written there later raise no event the reader must answer.  True
    // when the mark was placed.
    bool quietLogDirOf(int eventFd);
    // Premigrated files whose reads raise nothing now (a read lease held).
    size_t quietFiles() { return quiet_.held(); }
    // A descriptor of inode ino, read-write, that raises no events: the
    // descriptor of the broker's own open event of the file, which
    // openPlain makes (a descriptor of it, closed here).  -1/errno.
    int quietOpen(uint64_t ino, const std::function<int()> &openPlain);
    // Reads and answers events until stop(); run in a thread of its own.
    void run();
    // From now on every access that needs an event is denied with EIO.
    void stopping();
    // No event waits in the group's queue, in the reader's hands or at the
    // worker.
    bool idle();
    // Takes the file system marks off: no access raises an event any more.
    int unmarkAll();
    void close();
    bool active() const { return fd_ >= 0; }

private:
    // unignore(fd), fd known to be a descriptor of an open file (not
    // O_PATH) when openFile.
    void unignoreBy(int fd, bool openFile, const struct stat *known = nullptr);
    // The removal of the ignore mark of descriptor fd's inode: 0, or -1
    // with errno (ENOENT: there was none).
    int unmarkByFd(int fd, bool openFile);
    static bool openFileFd(int fd);
    // An access of another process.  The reader (onReader) decides it
    // itself from the store's view and answers what needs no event at once;
    // it never waits for the engine's lock, which a broker thread may hold
    // over I/O whose own event the reader has to answer: what needs the
    // lock while another thread holds it (an event for a session, NOSPACE)
    // goes to the worker, which may wait.
    void handleOne(const void *meta, size_t len, bool onReader);
    // Work for the worker, in order; later() is the handling of a copy of
    // an event there, from the start.
    void toWorker(std::function<void()> job);
    std::function<void()> later(const void *ev, size_t len);
    // The reader's descriptors of /proc/<pid>/syscall for the processes of
    // its latest events: a read at offset 0 shows the call anew, and one of
    // a process gone gives an error (even where its number went to
    // another), after which the file is opened again.
    struct SyscallFile {
        int pid = 0;
        int fd = -1;
        unsigned used = 0;
    };
    SyscallFile syscallFiles_[4];
    unsigned syscallUse_ = 0;
    SyscallNow readerSyscall(int pid);
    void notifyOne(const void *meta, size_t len);
    // A write or truncate of a file with regions went through a pre-content
    // event: its FAN_MODIFY is no late write.
    void wroteThroughEvent(uint64_t fsid, uint64_t ino);
    std::map<std::pair<uint64_t, uint64_t>, int64_t> eventWrites_; // guarded by mu_
    std::map<int, std::pair<int, int64_t>> peers_; // pid -> connections, last gone; mu_
    int notifyFd_ = -1;
    // Premigrated files read without an event per read.
    QuietReads quiet_;
    // The lease of such a file is broken: raises the TRUNCATE of each caller
    // truncating it (whose own event was decided while the mark stood) and
    // calls done once all are answered; false when there is none.
    bool truncatesOfBroken(const QuietReads::Broken &file, std::function<void()> done);
    void respond(int eventFd, bool allow, int err, bool closeIt = true);
    // One answer written to the group, tried again a few times where the
    // kernel might refuse it for a moment; false when it is not taken.
    bool writeAnswer(int eventFd, uint32_t response);
    // The most a read of the group takes at once (see run()).
    static constexpr size_t kReadBatch = 4096;
    // Clears the record of an answered access; false when a test seam
    // stops the broker there (the descriptor then stays open, as at a kill).
    bool answered(const InFlight &rec);
    std::atomic<unsigned> journaled_{0};
    // The reader keeps the descriptor of the broker's own open event when
    // quietOpen waits for one of that inode: true when it is that inode.
    bool keepQuiet(int eventFd);
    // The broker's own access of a file without regions (its store's log
    // and database above all) gets the ignore mark any process's access of
    // such a file gets, so that its next accesses wait for no answer of the
    // reader (two wake-ups between threads each).
    void markOwnAccess(int eventFd);
    // A quiet open of a file whose ignore mark kept the broker's own open
    // from raising its event: the event-free descriptor of a second open
    // taken from a notification group of its own (quietGroup_, made on
    // first use; FAN_OPEN marked on that one inode only while it is opened),
    // read on the opening thread at once: no mark taken off, no wake-up of
    // the reader.  -1 when that group cannot give one (the caller then
    // takes the mark off and opens again, as before).  Under quietOne_.
    int quietFromOwnGroup(int plain, const std::function<int()> &openPlain);
    int quietGroup_ = -1; // -2: cannot be made here
    // The mount points marked, with their devices, for quietLogDirOf: the
    // reader never waits for the engine's lock (its holder may wait for an
    // answer of the reader).
    std::vector<std::pair<uint64_t, std::string>> markedMounts_;
    pthread_mutex_t mountsMu_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t quietOne_ = PTHREAD_MUTEX_INITIALIZER; // one quietOpen at a time
    pthread_mutex_t quietMu_ = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> quietWanted_{false};
    uint64_t quietIno_ = 0;
    int quietFd_ = -1;
    InFlightJournal *journal_ = nullptr;
    std::string crashAt_; // set before the threads start, then only read
    std::atomic<bool> crashArmed_{true}; // "answered-then-next" fires once
    // Whether the event is one the "read:NAME" crash point waits for.
    bool crashOnRead(int eventFd);
    bool busy_ = false;
    bool inHand_ = false;
    std::atomic<bool> ready_{false}; // set under mu_
    static void *workerMain(void *self);
    pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv_ = PTHREAD_COND_INITIALIZER;
    std::deque<std::function<void()>> work_;
    struct Held {
        uint64_t fsid;
        int64_t since;
        std::vector<unsigned char> ev;
    };
    std::vector<Held> held_;
    std::map<uint64_t, bool> expected_; // fsid -> still held
    bool quit_ = false;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    // While the accesses not journaled are found, the placeholders of
    // answered records stay (their numbers must not go to new events).
    std::atomic<bool> recovering_{false};
    pthread_mutex_t deferMu_ = PTHREAD_MUTEX_INITIALIZER;
    std::vector<int> deferredClose_;
    void closeNumber(int fd);
};

// What the system call of pid tells about the access being made.  Returns
// the library event (READ, WRITE or TRUNCATE) of a pre-content access on
// the file open as eventFd, 0 for an open that needs none, and for a
// truncate the new size in *newSize.
// Whether dir (an absolute path, no trailing slash) is the HSM's log
// directory of the file system mounted at mount, or one of its translog
// directories (translog<node>, the node a number, maybe negative).
bool logTreeDir(const std::string &mount, const std::string &dir);

int classifyAccess(int pid, const SyscallNow &call, int eventFd, bool openPerm, long long *newSize,
                   std::string *what);

// A file that a process has open (fd, or -1 for a mapping) on a file system.
struct OpenedFile {
    int pid = 0;
    int fd = -1;
    uint64_t dev = 0;
    uint64_t ino = 0;
    std::string what; // "pid N (comm) path"
};
// The files that some process other than this one has open or mapped on
// the file system mounted at path.  A file opened while no group marked its
// file system raises no events for as long as it stays open.
std::vector<OpenedFile> openedOn(const std::string &path);
// Whether the process still has that file open (or mapped).
bool stillOpen(const OpenedFile &f);

// Whether any process maps the file open as fd.  The kernel raises its
// pre-content event at the mmap and none at the page faults, so a mapping
// made before the file's data is punched would fault in the holes.
bool mappedAnywhere(int fd);

// A write lease on fd, the one open file of its inode in this process: the
// kernel grants it only while no other open file of the inode exists
// anywhere (a mapping holds the file it was made from open, even with its
// descriptor closed), and while it is held every new open of the inode,
// ours included, waits until it is released (an open with O_NONBLOCK fails
// with EWOULDBLOCK).  So no mapping can exist or begin under it.  False
// when it cannot be had (the file is open elsewhere, the file system takes
// no leases) or when a lease break would signal this process: the kernel
// tells the holder of a lease someone opens with SIGIO, whose default
// action ends the process, so it is taken only while SIGIO is ignored.
bool leaseAlone(int fd);
// Releases it: the opens that wait go on.
void leaseRelease(int fd);

// A thread of another process in a system call on a file: a descriptor of
// the file (O_PATH, which raises no events), and whether the call is an
// open (the file then is its path).
struct AccessInProgress {
    int pid = 0;
    int tid = 0;
    int fd = -1;
    bool open = false;
};
// Every such thread now; the caller closes the descriptors.  *untold is
// set when some thread may wait on a file in a way its system call does
// not show (asynchronous I/O: io_submit, io_uring_enter, an io_uring
// worker).
std::vector<AccessInProgress> accessesInProgress(bool *untold = nullptr);

} // namespace dmemu

#endif
