// The stub step of a migration in two halves, for the files of one
// committed transaction: the first half of each file (its event and
// exclusive right, the checks, its record and regions set, nothing synced
// and nothing punched), then the second half of each (the change check
// again, then the punch, whose sync makes the records of every file
// before it durable, and the answer).  One sync for all of them where the
// whole step of each takes one a file.  A file's record and regions are on
// disk before any of its data is punched: its punch waits for that sync.
//
// The file's right is held between the halves; a reader or writer of it
// waits for its punch.  A file that changed since its check is refused at
// its second half (errno 103), made what it was before its prepare.
#pragma once

#include <cstdint>
#include <vector>

#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/mig_record.h"

// What the first half leaves for the second.
struct dmiStubHalf {
    int state;       // DMI_STUB_HALF_NONE, _HELD or _FAILED
    int err;         // _FAILED: the errno of the first half
    int wasStub;     // the file was a stub before the prepare, with record before
    dmiInfo before;
    dm_off_t roff;   // the punch, as the probe gave it
    dm_size_t rlen;
};
constexpr int DMI_STUB_HALF_NONE = 0;   // not taken: dmiFinishMig makes the stub
constexpr int DMI_STUB_HALF_HELD = 1;   // records set, the right held
constexpr int DMI_STUB_HALF_FAILED = 2; // the migration finished with a failure
constexpr int DMI_STUB_HALF_READY = 3;  // the right held and the checks made, no record set yet
constexpr int DMI_STUB_HALF_DONE = 4;   // the second half made by dmiFinishStubPunchMany: err

// The first half for rec (resStat DMI_FINISH_STUB, as dmiFinishMig takes
// it).  0 with half->state _HELD; 1 (half->state _NONE, rec untouched or
// its event answered) where the two halves cannot be used: not root, the
// options add companion attributes, the layer cannot, or the records take
// the long way; -1 with errno and half->state _FAILED: the migration is
// finished as dmiFinishMig finishes a failure (rec unlisted, its handles
// freed).
int dmiFinishStubRecords(uint64_t sid, mkMigFile *rec, dmiStubHalf *half);
// dmiFinishStubRecords in two steps, so that the records of many files go
// in one request: Take makes everything before the records (the event, the
// right, the state and change checks, the probe): 0 with half->state
// _READY, else 1 or -1 as dmiFinishStubRecords.  Set then sets the records
// of every ready half of the n files (one request a 64 files) and settles
// each half as dmiFinishStubRecords would: _HELD, _NONE (the whole step
// instead, its event answered) or _FAILED.  A ready half is dropped as a
// held one is (dmiFinishStubDrop).
int dmiFinishStubRecordsTake(uint64_t sid, mkMigFile *rec, dmiStubHalf *half);
// dmiFinishStubRecordsTake of n files, the requests of up to 64 of them
// in one (each file's own request where that request fails as a whole):
// results[i] as dmiFinishStubRecordsTake's for recs[i] (with errno of
// -1 in halves[i]->err), each file settled as it settles.
void dmiFinishStubRecordsTakeMany(uint64_t sid, mkMigFile *const *recs,
                                  dmiStubHalf *const *halves, int *results, unsigned n);
void dmiFinishStubRecordsSet(uint64_t sid, mkMigFile *const *recs, dmiStubHalf *const *halves,
                             unsigned n);
// The second half of a file whose first half holds: 0 the stub is made;
// -1 with errno (103 the file changed) and the file as before its prepare.
// rec leaves the active list and its handles are freed on every path.
int dmiFinishStubPunch(uint64_t sid, mkMigFile *rec, dmiStubHalf *half);
// dmiFinishStubPunch of n files, each with its change check right before
// the request, the punches of up to 64 of them in one request (each file's
// own where that request fails as a whole; the first punch syncs the
// records of all).  Each half ends _DONE with err 0 (its stub made) or the
// errno dmiFinishStubPunch would give (103 changed; its file as before its
// prepare); each rec leaves the active list and its handles are freed.
void dmiFinishStubPunchMany(uint64_t sid, mkMigFile *const *recs, dmiStubHalf *const *halves,
                            unsigned n);
// A held first half given up (the run stops before its second half): the
// file is made what it was before its prepare, its event answered.
int dmiFinishStubDrop(uint64_t sid, mkMigFile *rec, dmiStubHalf *half);

// Stub steps made on a thread other than the one that sent their files
// (the stub queue's own) are counted while they run: Begin is false once
// an interrupted end is under way (nothing is to be begun: the files stay
// in migration, as after a kill), else the caller makes its steps and
// then calls End.  Stop, at an interrupted end, lets none begin any more
// and waits for those under way (up to 2 s) before the session and the
// memory they use go; it takes no lock another thread may hold.
bool dmiStubStepsAheadBegin();
void dmiStubStepsAheadEnd();
void dmiStopStubStepsAhead();

// Shared with dmi_migrate.cpp, whose finish step these come from.
int dmiMigUndo(mkMigFile *rec, bool wasStub, const dmiInfo &info, const char *fn);
int dmiMigRightUnderNewToken(uint64_t sid, mkMigFile *rec, int rightErr, const char *fn);
void dmiMigFinishCleanup(mkMigFile *rec);
void dmiMigInformScout(const mkMigFile *rec);
// The change check: mtime (and ctime unless SKIPACL) as when it was sent.
bool dmiMigUnchanged(const mkMigFile *rec, const char *fn);
// Whether the change check compares the ctime too (not under SKIPACL).
bool dmiMigChangeCheckCtime();

// What the finish's first request tells, besides its token and right.
struct dmiFinishTaken {
    int state;            // the file's state, as dmiGetFileMigStat gives it
    s_midExtObjId current; // the id of its record
    int wasStub;          // the file was a stub before the prepare, with record before
    dmiInfo before;
    int probed;           // roff and rlen hold the probe of [dataSize, end)
    dm_off_t roff;
    dm_size_t rlen;
};
// The finish's event and exclusive right for rec (as root), and under the
// right the file's attribute list and, with probe, where its punch from
// rec->dataSize goes: one request where the layer can, the reads it could
// not make made one by one.  1 with rec->token and *taken set (the right
// held); 0 with errno and rec->token DM_NO_TOKEN when no token is made; -1
// with errno (103: the right cannot be had) and the token still rec's, its
// event unanswered.
int dmiMigFinishTake(uint64_t sid, mkMigFile *rec, bool probe, dmiFinishTaken *taken,
                     const char *fn);
// dmiMigFinishTake in two, for a caller that asks the requests of many
// files in one: Reads fills *reads with what the finish's request reads
// under the right (the list into attrsLen bytes of attrs, and with probe
// the probe); Taken settles the request's answer (its token in rec->token,
// rightErr and *reads) as dmiMigFinishTake does once its token is made:
// 1 or -1 as it.
void dmiMigFinishReads(const mkMigFile *rec, bool probe, void *attrs, size_t attrsLen,
                       vud_userevent_reads_t *reads);
int dmiMigFinishTaken(uint64_t sid, mkMigFile *rec, bool probe, int rightErr,
                      const vud_userevent_reads_t &reads, dmiFinishTaken *taken, const char *fn);
// The takes of a request of many files (each file's event, exclusive
// right and reads under it): the buffers of each file's reads and the
// files, readied for recs[which[0..m-1]], each file's reads by readsOf
// (its record, its attribute buffer and size, its reads).
struct dmiTakeMany {
    struct Attrs {
        alignas(8) uint8_t bytes[4096];
    };
    std::vector<Attrs> attrs;
    std::vector<vud_userevent_reads_t> reads;
    std::vector<vud_userevent_many_t> files;
    template <class ReadsOf>
    dmiTakeMany(mkMigFile *const *recs, const unsigned *which, unsigned m, ReadsOf readsOf)
        : attrs(m), reads(m), files(m) {
        for (unsigned k = 0; k < m; k++) {
            mkMigFile *rec = recs[which[k]];
            readsOf(rec, attrs[k].bytes, sizeof attrs[k].bytes, &reads[k]);
            vud_userevent_many_t &f = files[k];
            f = vud_userevent_many_t{};
            f.ue_msglen = sizeof rec->handle;
            f.ue_msgdatap = &rec->handle;
            f.ue_hanp = rec->handle.hanp;
            f.ue_hlen = rec->handle.hlen;
            f.ue_right = DM_RIGHT_EXCL;
            f.ue_reads = &reads[k];
        }
    }
};
// Where the stub's punch goes: *taken's probe, else the probe asked now
// (from dataSize, else from 0 as the layer allows).  0 or -1 with errno.
int dmiMigProbe(mkMigFile *rec, const dmiFinishTaken *taken, dm_off_t *roff, dm_size_t *rlen);
