// The space-management state of a managed file, kept in its DMAPI
// attributes (names of 8 bytes, the text padded with zeros):
//
//   "KIVObj"   124  the migration record (dmiInfo): the file is a stub, or a
//                   migration or recall holds it
//   "KIVPMig"   28  the file's external object id: the file is premigrated
//   "KIVServ"   65  the name of the server that holds the file's copy,
//                   padded with zeros
//   "KIVexID"   57  the external object id as 56 upper-case hexadecimal
//                   digits and a zero byte (option HSMEXTOBJIDATTR)
//
// The migration record (little-endian; the id keeps its own byte order):
//
//     0 mi_extObjId[28]    28 mi_fileSize (64)   36 mi_blocks (64)
//    44 mi_dataSize high   48 mi_dataSize low    52 mi_spare1
//    56 mi_flag1           60 mi_spare2          64 zero[8]
//    72 mi_resStat         76 mi_inProgress      80 zero[8]
//    88 mi_fidLen (32)     92 mi_fid[32]
//
// The high data-size word counts only when the low byte of mi_flag1 is 8
// (partial recall); otherwise the data size is the low word alone.
//
// Operations return 0 (or a state) on success and -1 with errno; absence
// of an attribute shows as ENOENT or EHOSTDOWN.  Every access goes through
// the DMAPI facade with the set-dtime flag 0.  No operation takes a lock:
// the caller holds the file's exclusive right under its token when it
// changes attributes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsm/common/external_object_id.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/xdsm_handle.h"

constexpr size_t DMI_INFO_SIZE = 124;
constexpr size_t DMI_SERVER_NAME_SIZE = 65;
constexpr size_t DMI_EXTOBJID_TEXT_SIZE = 57;

constexpr const char *DMI_ATTR_OBJ = "KIVObj";
constexpr const char *DMI_ATTR_PMIG = "KIVPMig";
constexpr const char *DMI_ATTR_SERV = "KIVServ";
constexpr const char *DMI_ATTR_EXTID = "KIVexID";

// Migration states.
constexpr int DMI_MIG_ERROR = -1;
constexpr int DMI_MIG_PREMIGRATED = 1;
constexpr int DMI_MIG_MIGRATED = 2;
constexpr int DMI_MIG_RESIDENT = 3;
constexpr int DMI_MIG_ABORT = 5;
constexpr int DMI_MIG_IN_PROGRESS = 10;
constexpr int DMI_MIG_NOT_REGULAR = 11;
constexpr int DMI_MIG_RECALL_CANCELLED = 12;

// Attribute flags (mi_flag1, flag1).
constexpr uint32_t DMI_FLAG_MODE_MASK = 0xFF;
constexpr uint32_t DMI_FLAG_MODE_NORMAL = 0;
constexpr uint32_t DMI_FLAG_MODE_STREAMING = 4;
constexpr uint32_t DMI_FLAG_MODE_PARTIAL = 8;
constexpr uint32_t DMI_FLAG_COMPRESSED = 0x100;
constexpr uint32_t DMI_FLAG_NOT_COMPRESSED = 0x200;

// The migration record as read from or written to "KIVObj".
struct dmiInfo {
    s_midExtObjId mi_extObjId;
    uint64_t mi_fileSize;
    uint64_t mi_blocks;
    uint32_t mi_dataSizeHigh;
    uint32_t mi_dataSizeLow;
    uint32_t mi_spare1;
    uint32_t mi_flag1;
    uint32_t mi_spare2;
    uint32_t mi_resStat;
    uint32_t mi_inProgress;
    uint32_t mi_fidLen;
    uint8_t mi_fid[32];
};

// The stored record into out (DMI_INFO_SIZE bytes), the reserved bytes zero.
void dmiInfoWrite(const dmiInfo *info, uint8_t *out);
// The record from its stored form (DMI_INFO_SIZE bytes).
void dmiInfoRead(const uint8_t *in, dmiInfo *info);
uint64_t dmiGet64bitDataSize(const dmiInfo *info);
void dmiSet64bitDataSize(dmiInfo *info, uint64_t size);
// The state a record stands for.
int dmiInfoState(const dmiInfo *info);
// The "KIVexID" text of an id into text (DMI_EXTOBJID_TEXT_SIZE bytes).
void dmiExtObjIdText(const s_midExtObjId *id, char *text);

// ----- The record ----------------------------------------------------------
// Session, handle and token come from the work record.

// Stores the record built from rec as "KIVObj", with "KIVexID" (option
// HSMEXTOBJIDATTR) and, when writeServerName is 1 and option HSMMULTISERVER
// is yes, "KIVServ" from option SERVERNAME.  When a companion attribute
// cannot be stored, the record the file had before is put back (or, when it
// had none, the new one removed) and the call fails with that errno.  On a
// full file system reserved-space files are freed one at a time, each
// followed by one more try, until a try succeeds, the errno is no longer
// ENOSPC or ENOMEM, or none is left to free.
int dmiSetDMAttrib(mkMigFile *rec, int writeServerName);
// Reads "KIVObj" into rec's record fields (fidLen becomes 32).
int dmiGetDMAttrib(mkMigFile *rec);
// Removes "KIVObj" (absence is success); then "KIVexID" when withExtId is
// 1 and HSMEXTOBJIDATTR is yes, "KIVServ" when withServerName is 1 and
// HSMMULTISERVER is yes, their results ignored.
int dmiRemoveDMAttrib(mkMigFile *rec, int withExtId, int withServerName);

// ----- States --------------------------------------------------------------

// The state from "KIVObj" alone: 3 without a record; the record's id into
// *id when id is not null and there is a record.
int dmiGetFileResStat(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                      s_midExtObjId *id);
// The file's state: the record's when there is one, else 1 with the id of
// "KIVPMig", else 3; -1 when an attribute cannot be read.
int dmiGetFileMigStat(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                      s_midExtObjId *id);
// The same state from one request for all of the file's attributes (the
// names one by one when they do not fit, or the list is not one this
// layer makes).
int dmiGetFileMigStatOnce(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                          s_midExtObjId *id);
// The same state from an attribute list read already under token (listErr:
// the errno of that read, 0 when list holds rlen bytes of it); what cannot
// be told from it is read as dmiGetFileMigStatOnce does.  With record (not
// null) *haveRecord says whether record holds the bytes of the file's
// "KIVObj" as the list gave them (zeros beyond them).
int dmiGetFileMigStatOfList(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                            const uint8_t *list, size_t rlen, int listErr, s_midExtObjId *id,
                            uint8_t *record = nullptr, bool *haveRecord = nullptr);
// Kind 1 marks the file premigrated with the id; 10 marks the record in
// recall, 12 recall cancelled, 3 resident; other kinds do nothing.
int dmiSetFileMigStat(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                      const s_midExtObjId *id, int kind, int unused);
// Removes "KIVPMig" (absence is a failure here).
int dmiRemovePmigAttrib(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token);

// The stub step in one call to the DMAPI layer: the premigrated file's
// marker removed (when removePmig), rec's record set, one region of
// regionFlags over the whole file, [off, off + len) punched.  1 when done;
// 0 with errno and *failedStep (0 the removal, 1 the record, 2 the region,
// 3 the punch); -1 when the step cannot be one call (the options add
// companion attributes or a DESTROY event list, or the facade cannot): the
// caller takes the steps one by one.  With respond the token's event is
// answered after the punch in the same call (*failedStep 4 when that
// answer failed: the stub is made).
int dmiStubInOneCall(mkMigFile *rec, bool removePmig, unsigned regionFlags, dm_off_t off,
                     dm_size_t len, int *failedStep, bool respond = false);
// Whether rec's stub step can be one call (no companion attribute, no
// DESTROY event list): the split of dmiStubRecordsInOneCall and
// dmiStubPunchInOneCall needs it too.
bool dmiStubOneCallAllowed(const mkMigFile *rec);
// The first half of dmiStubInOneCall: the marker removed (when
// removePmig), rec's record set, one region of regionFlags over the whole
// file; nothing synced, nothing punched.  1, 0 with errno and *failedStep
// (0, 1, 2), or -1 when it cannot be one call.
int dmiStubRecordsInOneCall(mkMigFile *rec, bool removePmig, unsigned regionFlags,
                            int *failedStep);
// dmiStubRecordsInOneCall of n files (each under its own token, one
// session) in one call a 64 files: file i's outcome in results[i] (1, 0,
// -1 as dmiStubRecordsInOneCall returns), failedSteps[i] and errs[i] (its
// errno where results[i] is 0).  A call that fails as a whole gives each of
// its files 0 with step 0: nothing of theirs is set.
void dmiStubRecordsManyInOneCall(mkMigFile *const *recs, unsigned n, bool removePmig,
                                 unsigned regionFlags, int *results, int *failedSteps, int *errs);
// The second half: every record set before it made durable, [off, off +
// len) punched, and the event of rec's token answered.  1; or 0 with errno
// and *failedStep 2 (no region: nothing punched), 3 (the punch) or 4 (the
// stub is made, the answer failed).
int dmiStubPunchInOneCall(mkMigFile *rec, dm_off_t off, dm_size_t len, int *failedStep);
// rec's record set and the event of rec's token answered (continue) in one
// call to the DMAPI layer.  1 when done; 0 with errno and *failedStep (0
// the record: the event is not answered; 1 the answer: the record is set);
// -1 when it cannot be one call (a companion attribute goes with the
// record, or the facade cannot): the caller sets and answers by itself.
int dmiSetRecordAndRespond(mkMigFile *rec, int *failedStep);
// dmiSetRecordAndRespond of n files (of one session) in one call, at most
// 64 a call: ones[i], failedSteps[i] and errs[i] are file i's result, its
// step and errno as its own call gives them.  A call that fails as a whole
// (nothing set, no event answered) goes file by file.
void dmiSetRecordAndRespondMany(mkMigFile *const *recs, unsigned n, int *ones,
                                int *failedSteps, int *errs);
// Makes a premigrated file plain: "KIVPMig" and "KIVexID" removed, the
// managed regions cleared; "KIVObj" is left alone.
int dmiResetFileMigStat(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token);

// ----- Companion attributes ------------------------------------------------

int dmiSetExtObjIDAttrib(dm_sessid_t sid, dm_token_t token, xdsm_handle_t handle,
                         const s_midExtObjId *id);
int dmiRemoveExtObjIDAttrib(dm_sessid_t sid, dm_token_t token, xdsm_handle_t handle);
// name: a buffer of at least DMI_SERVER_NAME_SIZE bytes, zero-padded.
int dmiSetServerNameAttrib(dm_sessid_t sid, dm_token_t token, xdsm_handle_t handle,
                           const char *name);
int dmiRemoveServerNameAttrib(dm_sessid_t sid, dm_token_t token, xdsm_handle_t handle);
// "KIVServ" into name (DMI_SERVER_NAME_SIZE bytes, always terminated).
int dmiGetServerNameAttrib(dm_sessid_t sid, dm_token_t token, xdsm_handle_t handle, char *name);
int dmiGetServerNameAttrib(dm_sessid_t sid, const char *path, char *name);
