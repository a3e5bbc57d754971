// JyxpsFile: the file object through which space-management code reaches its
// lock, state and log files.  A call is carried out with local system calls,
// or through the root daemon's file procedures when the process is not root
// and the file is one of the protected state files (RpcNeeded); results
// follow the object's own codes:
//
//   941  the file is not open        114  a system call failed
//   145  a lock is held elsewhere    943  truncation without a write lock
//   945  unlink of a file the object still has open
//
// One object holds at most one descriptor.  Record locks belong to the
// process and are dropped when any descriptor of the file in the process is
// closed, so code that keeps a lock must keep its object open (the named
// locks in hsm/common/named_locks.h see to that for lock files).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct flock;

#include "hsm/common/lock_types.h"

constexpr int JYXPS_RC_NOT_OPEN = 941;
constexpr int JYXPS_RC_SYSCALL = 114;
constexpr int JYXPS_RC_LOCKED = 145;
constexpr int JYXPS_RC_NOT_LOCKED = 943;
constexpr int JYXPS_RC_STILL_OPEN = 945;

enum AccessMode { AccessRead = 0, AccessWrite = 1, AccessReadWrite = 2 };

enum OpenMode {
    OpenNone = 0,       // the file must exist
    OpenCreate = 1,     // created when missing
    OpenCreateExcl = 2, // created, and must not exist yet
    OpenCreateSync = 3, // created when missing, synchronous writes
    OpenSync = 4        // synchronous writes
};

enum ShareMode { ShareNone = 0, ShareRead = 1, ShareWrite = 2, ShareAll = 3 };

enum Whence { WhenceSet = 0, WhenceCur = 1, WhenceEnd = 2 };

class JyxpsFile {
public:
    explicit JyxpsFile(const char *path);
    virtual ~JyxpsFile();
    JyxpsFile(const JyxpsFile &) = delete;
    JyxpsFile &operator=(const JyxpsFile &) = delete;

    const char *GetName() const { return path_.c_str(); }
    bool IsOpen() const { return fd_ >= 0; }
    // Whether the calls go to the root daemon: never in a root process;
    // otherwise for the global DMAPI state files, the status file when
    // opened for writing, the log and node-set directories and the node
    // set's lock file.  Decided anew for every call from the name and the
    // flags of the last Open; the calls on an open descriptor go where its
    // Open went (the descriptor is the daemon's or this process's, whoever
    // the process is meanwhile).
    bool RpcNeeded() const;
    // The flags the last Open computed (0 before the first).
    int OpenFlags() const { return flags_; }
    // The lock the object holds (LockNone when none); another thread may ask
    // while a lock call of the object waits.
    LockType HeldLock() const { return held_.load(); }

    // Opens the file, always non-blocking.  0, or -1 with errno (EBUSY when
    // the object already has it open).
    int Open(AccessMode access, OpenMode mode, unsigned permissions, ShareMode share);
    // 0 (also when not open), or -1 with errno.
    int Close();
    // 0 when removed, 945 while open, 114 on failure.
    int Unlink();
    // As Unlink, but -1 with errno on failure.
    int Delete();
    // A second name for the file; 0, or 114.
    int Link(const char *newName);

    // 0 with *count the bytes moved (count may be null); 941; 114 (count 0).
    int Read(void *buffer, unsigned length, unsigned *count);
    int Write(const void *buffer, unsigned length, unsigned *count);
    int Lseek(int64_t offset, Whence whence);
    int GetSize(uint64_t *size);
    // 0, non-zero on failure.
    int Fsync();

    // A record lock from offset 0 over length bytes (0: to the end of the
    // file and beyond): read lock for LockShared, write lock for
    // LockExclusive, an unlock otherwise.  0; 941; 145 when not waiting and
    // the lock is held elsewhere; 114 on any other failure.
    int LockOpenedFile(WaitType wait, LockType lock, uint64_t length);
    // Removes the object's lock over the whole file; 0, also when none.
    int Unlock();
    // The pid of a process holding a lock on [0, length) that conflicts with
    // the given type; 0 when none; 1 when this object itself holds a lock of
    // that type; -1 when the probe fails.
    int QueryLock(LockType lock, uint64_t length);
    // 0; 941; 943 without a write lock; 114 when the truncation fails.
    int TruncateOpenedExLockedFile(uint64_t length);
    // Gives the file to the space-management owner and group and sets its
    // permission bits (hsm/common/file_owner.h); 0 on success.
    int ChangeFileStat(unsigned mode);
    // 0, or 114.
    int SetCloseOnExec();

private:
    // A record-lock call on the descriptor, locally or through the daemon.
    int lockCall(int command, struct flock *fl);
    std::string path_;
    int fd_ = -1;
    bool remote_ = false; // fd_ is the root daemon's
    int flags_ = 0;
    unsigned permissions_ = 0;
    // Set by the thread whose lock call succeeds, read by the probes of
    // others (the named locks probe a lock still being taken).
    std::atomic<LockType> held_{LockNone};
};
