// One instance of each space-management daemon per node, and the hidden
// directory of a file system put under space management.
//
// `HsmDaemonLock` is the process's pid lock: an exclusive record lock on the
// daemon's pid file under "/etc/pelk/Tarnwell" ("<pid>\n" written into it),
// held for the daemon's lifetime.  A second instance cannot take it and ends
// with exit status -1 (255); the lock falls with the process, so a daemon
// that died without clean-up does not keep a successor out.
//
// `initTarnwellFS` makes "<fs>/.Tarnwell" (02775) with its status file
// (0644, 64 bytes), the lock files "fslock.pid", "reconcile.pid" and
// "migratelock.pid" (0644, "initial") and "logdir" (02770), all owned by
// the space-management owner.  An existing status file keeps its counters.
#pragma once

#include "hsm/rootd/jyxps_file.h"

// The directory of the daemons' pid files.
#define HSM_DAEMON_LOCK_DIR "/etc/pelk/Tarnwell"

class HsmDaemonLock {
public:
    // The pid file of a daemon identity ("/vudrecalld.pid", ...); null for an
    // identity outside the table.
    static const char *pidFileOf(const char *identity);

    // Takes the lock of identity (null: the program identity); an identity
    // outside the table or a lock held elsewhere ends the process with -1.
    explicit HsmDaemonLock(const char *identity = nullptr);
    // In the process that made the lock: unlocks, closes and removes the pid
    // file.  A forked child leaves it.
    ~HsmDaemonLock();
    HsmDaemonLock(const HsmDaemonLock &) = delete;
    HsmDaemonLock &operator=(const HsmDaemonLock &) = delete;

    // The process's lock, made for the program identity on first use.
    static HsmDaemonLock *getLock();
    // Destroys the process's lock, if any.
    static void die();
    // Whether another process holds the identity's pid lock (false for an
    // identity outside the table).
    static bool IsDaemonLocked(const char *identity = nullptr);
    // Polls IsDaemonLocked, pausing between polls, until it is false; 1.
    static int WaitForDaemonUnlock(const char *identity = nullptr);

    static HsmDaemonLock *pInstance;
    static int pPid;

private:
    JyxpsFile *m_lockFile = nullptr;
};

// Result codes of initTarnwellFS.
constexpr int INIT_TARNWELL_RC_DIR = 3;         // the hidden directory
constexpr int INIT_TARNWELL_RC_STATUS = 6;      // the status file or "fslock.pid"
constexpr int INIT_TARNWELL_RC_LOGDIR = 7;      // the log directory
constexpr int INIT_TARNWELL_RC_RECONCILE = 8;   // "reconcile.pid"
constexpr int INIT_TARNWELL_RC_MIGRATELOCK = 9; // "migratelock.pid"

// Makes the hidden directory with its files; 0 or one of the codes above
// (what was made before a failure stays).  verbose prints message 9207 for
// each path made.
int initTarnwellFS(const char *fsName, int verbose);
// "<fsName>/.Tarnwell<fileName>" (fileName starts with "/") made 0644 with
// "initial" at offset 0; 0 or -1.
int MakeLockFile(const char *fsName, const char *fileName, int verbose);
