// The DMAPI side of one migration: the prepare step that marks a file as
// being migrated (state 10) and leaves its transaction file, the finish
// step that makes it premigrated or a stub (or resident again after an
// abort or a change), and the process's list of the migrations between
// the two steps, so that all of them can be cancelled at once.
//
// A change of the file's attributes happens under the exclusive DMAPI right
// taken for the token of a user event of its own; the right is given up and
// the event answered before each step returns, never held across the data
// transfer.
#pragma once

#include <cstdint>

#include "hsm/dmapi/mig_file.h"
#include "platform/threads.h"

// Target states of the finish step (resStat).
constexpr int DMI_FINISH_PREMIGRATE = 1;
constexpr int DMI_FINISH_STUB = 2;
constexpr int DMI_FINISH_ABORT = 5;

// Seconds a file must stay unchanged before it may be migrated (without
// option HSMENABLEIMMEDIATEMIGRATE).
constexpr long DMI_MIN_MIGRATE_AGE = 120;

// Marks the file of rec (fsName, path, extObjId, sid set by the engine) in
// migration: state 10 with its ".mig" transaction file, listed among the
// active migrations.  0 with rec's handles set and its token DM_NO_TOKEN;
// -1 with errno: EBADF not on a managed file system, EACCES changed less
// than 120 s ago, EIO migration deactivated, 103 (ECONNABORTED) the right
// cannot be had, EBUSY already in migration or recall, EALREADY migrated
// under another id meanwhile (or a stub not in partial mode), else the
// errno of the failed step.  On failure both handles are freed.
int dmiPrepareMig(uint64_t sid, mkMigFile *rec);
// dmiPrepareMig of n files, each as its own call would go: as root their
// events and rights in one request and their records and answers in
// another (at most 64 files each; a call that fails as a whole, or one
// file, goes file by file).  results[i] is file i's 0 or -1, errs[i] its
// errno.  Between the two requests each file holds its exclusive right;
// nothing between them waits for a server.  With quiets (n entries), a
// file prepared in such a request also gets there the descriptor of its
// send's invisible reads, checked by the same request (qf_fd -1 for every
// other file, and where the process's descriptors run short: its send
// then checks its reads itself).  Each descriptor kept is the caller's: it
// goes to dmiPrepareQuietUse at the file's send, or dmiPrepareQuietDrop.
void dmiPrepareMigMany(uint64_t sid, mkMigFile *const *recs, unsigned n, int *results,
                       int *errs, vud_quiet_t *quiets = nullptr);
// The descriptor dmiPrepareMigMany kept for rec's send becomes the one the
// send's invisible reads go through (kept by the DMAPI layer with its
// check, as a single prepare's is); q holds none after.
void dmiPrepareQuietUse(uint64_t sid, const mkMigFile *rec, vud_quiet_t *q);
// The descriptor kept for a file that is given up is closed (q holds none
// after; nothing happens when it held none).
void dmiPrepareQuietDrop(vud_quiet_t *q);
// How many more descriptors this process may open for kept sends, of want:
// the soft limit on open descriptors less those open now and a spare for
// everything else the run opens.
unsigned dmiPrepareQuietRoom(unsigned want);

// Finishes the migration of rec to the target in rec->resStat (1, 2, or 5
// to abort).  0 when the target was reached (or the abort done); -1 with
// errno (103 when the file changed meanwhile; the file is then resident
// again, or a stub again when it was one before the prepare).  rec leaves
// the active list and its handles are freed on every path.
int dmiFinishMig(uint64_t sid, mkMigFile *rec);

// Makes the file premigrated (region flags 6, "KIVPMig", the server name
// when setServerName is 1 under HSMMULTISERVER).  0 or -1; steps already
// done stay.
int dmiMakePmigFile(mkMigFile *rec);
// Makes the file a stub: the record stored first, then the region (flags
// 7), then the data beyond dataSize punched out (dataSize lowered to where
// the file system can punch).  0 or -1.
int dmiStubTheFile(mkMigFile *rec);

// Finishes every listed migration that is in progress with the target 5
// and drops the others from the list.
void dmiCancelMig();
// The same, after aborting every outstanding token of each migration's
// session.
void dmiAbortMig();

// The migrations in progress in this process.  One object per migrating
// program, made before its first prepare; the records belong to their
// callers, the nodes to the list.
class activeMigrations {
public:
    activeMigrations();
    ~activeMigrations();
    activeMigrations(const activeMigrations &) = delete;
    activeMigrations &operator=(const activeMigrations &) = delete;

    // Appends rec; 0, or -1 when no node can be had.
    int addEntry(mkMigFile *rec);
    // Unlinks the first node holding rec; a record not listed changes nothing.
    void removeEntry(mkMigFile *rec);
    // The first record, or null.
    mkMigFile *getEntry();
    int16_t getActiveMigCount();

private:
    struct node {
        mkMigFile *rec;
        node *next;
    };
    node *head_;
    pthread_mutex_t migList_mutex;
    int migList_mutex_initialized;
    void ensureMutex();
};

// The process-wide list, null when none exists.
activeMigrations *hsmGetActiveMigList();

// The stat call of the finish step's change check (vrex_stat by default);
// tests give their own.  Null restores the default.
struct stat;
using dmiMigStatFn = int (*)(const char *path, struct stat *st);
void dmiSetMigStatFn(dmiMigStatFn fn);
// The stat call of the change check as it stands (the root daemon's finish
// step uses it too).
int dmiMigStat(const char *path, struct stat *st);
// The change check of a file prepared for migration against its stat now:
// true when its mtime (and ctime where ctimeToo) are the prepare's, in
// seconds and, where the prepare read them (timesNsecKnown), nanoseconds,
// and its size is the prepare's.  A zeroed stat (one that failed) is a
// change.  fn names the step in the trace.
bool dmiMigSameAsPrepared(const mkMigFile *rec, const struct stat &now, bool ctimeToo,
                          const char *fn);
// Whether a stat of the file is of the same status as a DMAPI one (inode,
// size, mtime and ctime seconds): then its nanoseconds may stand for the
// status's.
bool dmiMigStatMatchesStatus(const struct stat &st, const dm_stat_t &status);
// The clock of the prepare step's age check; null restores time().
using dmiMigClockFn = long (*)();
void dmiSetMigClock(dmiMigClockFn fn);
