// Transparent recall of one file.
#include "hsm/migration/recaller.h"

#include <cerrno>
#include <cstring>

#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "fileio/obj_query.h"
#include "foundation/text_exception.h"
#include "hsm/common/hsm_check_session.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/storage_pool.h"
#include "hsm/dmapi/dmi_mount_point.h"
#include "hsm/dmapi/dmi_recall.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/migration/legacy_errors.h"
#include "hsm/migration/progress_callbacks.h"
#include "hsm/migration/stub_restore.h"
#include "messages/trace.h"
#include "options/error_reports.h"
#include "options/global_options.h"
#include "restore/rest_retrieve.h"
#include "restore/rest_write.h"
#include "restore/restore_globals.h"
#include "restore/restore_spec.h"
#include "session/session_check.h"
#include "session/session_object.h"

// Recalls the data of one migrated file from the server and answers the event that waits for it. A
// caller first runs qryAlias, which fills the query with mount point, file space and attributes
// and settles the recall mode; HandleReload then works from the same record, entry and query.
// HandleReload calls Recaller, which repeats doGet within limits and reduces its codes to a small
// set; doGet owns the restore objects of one attempt and lets procFile run each retrieval. The
// outcome goes into the record, and finishRecall answers with it. The test seams and the daemon
// mode are process-wide, while the sid and operation word of the current recall are kept per
// thread.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// A null member selects the real function, a set one replaces it in the wrapper of the same
// purpose below. The object is shared by all threads without a lock, so set it before recalls
// start.
RecallerSeams g_seams;

// Written at the start of each Recaller call and not reset when it returns, so the accessors keep
// giving the values of the thread's latest recall until the next one begins.
thread_local uint64_t t_recallSid = 0;
thread_local uint32_t t_recallOpWord = 0;

// Server capability: partial-file recall.
constexpr uint8_t FUNC_PARTIAL_RECALL = 30;
// The session's one-byte attribute that marks a recall the server refused
// for good.
constexpr uint8_t SESS_RECALL_REFUSED = 31;

int checkThreadSession(Sess_o **session, const char *fsName) {
    if (g_seams.checkSession != nullptr)
        return g_seams.checkSession(session, fsName);
    return HsmCheckSession(session, SESS_LOAD_POLICY, fsName, 1, nullptr, 1);
}

bool g_daemonMode = false;

// Ends the session work of a recall: the daemon mode closes the session, any other process runs
// smPostProc. qryAlias calls it only after a failed server query, since after a good one Recaller
// still needs the session.
int postProc() {
    if (g_seams.postProc != nullptr)
        return g_seams.postProc();
    if (g_daemonMode)
        return smCloseSession();
    return smPostProc();
}

// The answer to the event and the file's new state.
int finishRecall(uint64_t sid, mkMigFile *rec) {
    if (g_seams.finishRecall != nullptr)
        return g_seams.finishRecall(sid, rec);
    return dmiFinishRecall(sid, rec);
}

int updateStatus(const char *fsName, uint64_t premigrated, uint64_t migrated, int kind,
                 unsigned pool) {
    if (g_seams.statusUpdate != nullptr)
        return g_seams.statusUpdate(fsName, premigrated, migrated, kind, pool);
    return statusUpdate(fsName, premigrated, migrated, kind, pool);
}

unsigned filePoolId(xdsm_handle_t handle, uint64_t sid) {
    if (g_seams.filePoolId != nullptr)
        return g_seams.filePoolId(handle, sid);
    return StoragePoolUtil::getFilePoolId(handle, sid);
}

// The arguments travel in one struct so that a seam sees the whole call, including the session,
// which the real function is not given.
int retrieve(RecallRetrieve *call) {
    if (g_seams.retrieve != nullptr)
        return g_seams.retrieve(call);
    return rpMigrRecallOneFile(call->rObj, call->spec, &call->rec->extObjId,
                               &call->query->attrib, 0, call->rec);
}

// ReopenSess hands back the untyped pointer it was given; the cast holds because doGet passes its
// RestorePrivObject_t there.
int reopenCallback(Sess_o *session, uint8_t step, void *data, char *text) {
    return rcHandleReopenCallBack(session, step, static_cast<RestorePrivObject_t *>(data), text);
}

// One retrieval: the file spec of the alias below the mount
// point, the restore spec initialised with it, the recall.
int procFile(RestorePrivObject_t *rObj, RestoreSpec_t *spec, Sess_o *session, mkMigFile *rec,
             qryData_t *query, const char *dir, const char *name) {
    fileSpec_t *fs = fmNewFileSpec(query->mountPoint, dir, name);
    if (fs == nullptr)
        return 102;
    fmSetfsID(fs, query->fsId);
    fileSpec_t *copy = fmFileSpecDup(fs);
    if (copy == nullptr) {
        fmDeleteFileSpec(fs);
        return 102;
    }
    int rc = spec->initDefaultSpec(spec, session, fs, copy, 0, 1);
    if (rc == 0) {
        // Must follow initDefaultSpec, because it overlays the HSM settings on the freshly
        // initialised spec.
        hsmInitRestSpec(spec, RP_TYPE_RECALL);
        RecallRetrieve call{rObj, spec, rec, query, session};
        rc = retrieve(&call);
        if (rc != 0)
            TRACE(TR_SM, "DoGet: error recalling file from server, rc: %d\n", rc);
    }
    // Reached after a failed initialisation too. The spec's contents go before the two file specs
    // it was initialised with; the RestoreSpec_t object itself stays, as doGet owns it and deletes
    // it after the last repeat.
    rmDestroyRestSpec(spec);
    fmDeleteFileSpec(fs);
    fmDeleteFileSpec(copy);
    return rc;
}

// One counted attempt.
int doGet(Sess_o *given, mkMigFile *rec, mfsRecallTabEnt *entry, qryData_t *query) {
    Sess_o *session = given;
    if (session == nullptr && checkThreadSession(&session, query->mountPoint) != 0)
        return RECALLER_RC_LOST;
    // The restore object keeps the address of this local for RecallNotifyFunc, so status has to
    // outlive rObj.
    clcRecallCallBackData_t status{};
    RestorePrivObject_t *rObj = new_RestoreObj(session, RP_TYPE_RECALL, RecallNotifyFunc, &status);
    if (rObj == nullptr) {
        ProcessError2(102, session, nullptr, nullptr, nullptr, 0, trSrcFile, __LINE__);
        return -1;
    }
    ZolRestoreGlobalData global;
    global.replaceMode = 4;
    global.overwriteMode = 2;
    global.mountWaitMode = 1;
    rmSetRestGlobalData(rObj, &global);
    RestoreSpec_t *spec = new_RestoreSpec(-1);
    if (spec == nullptr) {
        ProcessError2(102, session, nullptr, nullptr, nullptr, 0, trSrcFile, __LINE__);
        delete_RestoreObj(rObj);
        return -1;
    }
    // The alias split at its last "/": the directory with the "/", the name.
    char dir[MFS_RECALL_PATH_SIZE] = {};
    const char *name = entry->path;
    const char *slash = strrchr(entry->path, '/');
    // For "/a/b/c.txt" the last slash is at index 4, so n is 5, dir becomes "/a/b/" and name
    // "c.txt". For "/file" dir is "/"; without a slash dir stays empty and name is the whole path.
    // The copy needs n to be less than MFS_RECALL_PATH_SIZE to leave room for the terminator.
    if (slash != nullptr) {
        size_t n = size_t(slash - entry->path) + 1;
        memcpy(dir, entry->path, n);
        dir[n] = '\0';
        name = slash + 1;
    }
    cgInitRecallStatus(&status);

    int rc = procFile(rObj, spec, session, rec, query, dir, name);
    int transient = 0;
    int reopened = 0;
    for (;;) {
        // Codes below -49 lead to a reopened session: -50 qualifies, -49 does not. This counter is
        // separate from the one for 143 and 907, so one attempt makes at most 1 + 2 *
        // RECALLER_MAX_TRANSIENT_REPEATS retrievals even when both kinds alternate.
        if (rc < -49 && session != nullptr && reopened < RECALLER_MAX_TRANSIENT_REPEATS) {
            ++reopened;
            int rrc = ReopenSess(session, reopenCallback, rObj);
            if (rrc == 0) {
                rc = procFile(rObj, spec, session, rec, query, dir, name);
                continue;
            }
            // When reopening fails with RECALLER_RC_LOST, the original negative code is kept,
            // which Recaller turns into the same value; any other reopen error replaces it.
            if (rrc != RECALLER_RC_LOST)
                rc = rrc;
            break;
        }
        // These two codes are repeated at once on the same session, without reopening it.
        if ((rc == 143 || rc == 907) && transient < RECALLER_MAX_TRANSIENT_REPEATS) {
            ++transient;
            rc = procFile(rObj, spec, session, rec, query, dir, name);
            continue;
        }
        break;
    }
    if (rc == 143 || rc == 907)
        TRACE(TR_SM, "DoGet: code %d still after %d repeats\n", rc, transient);
    if (rc != 0) {
        TRACE(TR_SM, "DoGet: ProcFile failed: rc: %d\n", rc);
        // The mark is left on the session, which outlives this attempt; nothing here sets it back
        // to 0.
        if ((rc == 815 || rc == 816) && session != nullptr)
            session->sessSetUint8(SESS_RECALL_REFUSED, 1);
    }
    delete_RestoreSpec(spec);
    // The global data lives on this stack frame, so it is detached before the restore object is
    // deleted.
    rmSetRestGlobalData(rObj, nullptr);
    delete_RestoreObj(rObj);
    return rc;
}

} // namespace

void recallerSetDaemonMode(bool on) { g_daemonMode = on; }

void recallerSetSeams(const RecallerSeams &seams) { g_seams = seams; }

uint64_t recallerThreadSid() { return t_recallSid; }
uint32_t recallerThreadOpWord() { return t_recallOpWord; }

// Finds the mount point from the file's handle, checks the session for it and queries the object.
// The order matters: the session check needs the mount point, and the query needs the session.
// Returns 0, -1 when the mount point is not found, or the code of the failed step. It may also
// change the record's recall mode, so it has to run before the recall.
int qryAlias(mkMigFile *rec, mfsRecallTabEnt *entry, qryData_t *query) {
    Sess_o *session = HSMGlobalCB::GetHsmCB()->threadSession();
    const int root =
        g_seams.mountPoint != nullptr
            ? g_seams.mountPoint(rec->sid, entry->handle, entry->handleLen, query->mountPoint)
            : hsmGetMfsRoot(rec->sid, entry->handle, entry->handleLen, query->mountPoint);
    if (root == -1) {
        TRACE(TR_SM, "%s: %s: unable to get root fs:%s\n", hsmWhoAmI(nullptr), "qryAlias",
              strerror(errno));
        return -1;
    }
    int rc = checkThreadSession(&session, query->mountPoint);
    if (rc != 0) {
        TRACE(TR_SM, "%s:qryAlias()->HsmCheckSession(%s): failed with rc(%d)\n",
              hsmWhoAmI(nullptr), query->mountPoint, rc);
        return rc;
    }
    ServerAttrib serverAttrib{};
    rc = hlQryOneMigrObj(session, rec->extObjId.bytes, 2, &query->fsId, entry->path,
                         &query->attrib, &serverAttrib);
    if (rc != 0) {
        TRACE(TR_GENERAL | TR_SM | TR_SMVERBOSE, "qryAlias: error from hlQryOneMigrObj, rc: %d\n",
              rc);
        postProc();
        return rc;
    }
    if (rec->recallMode == DMI_RECALL_PARTIAL || rec->recallMode == DMI_RECALL_PARTIAL_WAIT) {
        // Without a session the capability counts as missing, which forces the normal mode below.
        const int pfr = session != nullptr && session->sessTestFuncMap(FUNC_PARTIAL_RECALL) ? 1 : 0;
        const int compressed = (query->attrib.flagsA & ATTRIB_A_COMPRESSED) != 0;
        const int encrypted = (query->attrib.flagsA & ATTRIB_A_ENCRYPTED) != 0;
        TRACE(TR_SM,
              "qryAlias(%s): mode(%d), isPFRsupported(%d), compressed(%d), encrypted(%d)\n",
              entry->path, int(rec->recallMode), pfr, compressed, encrypted);
        if (!pfr || compressed || encrypted) {
            TRACE(TR_SM, "qryAlias: WARNING: force normal recall mode!\n");
            // The range is cleared along with the mode, so no partial request survives: offset
            // 1048576 with length 4096 on a compressed object becomes normal mode with 0 and 0.
            rec->recallMode = DMI_RECALL_NORMAL;
            rec->offset = 0;
            rec->length = 0;
        } else {
            // The build level of the stored attributes tells the partial
            // recall how the object's data is laid out.
            rec->dataStreams = query->attrib.build;
        }
    }
    return 0;
}

// Returns 0, RECALLER_RC_NO_SPACE, RECALLER_RC_ABORTED, RECALLER_RC_FAILED or RECALLER_RC_LOST, or
// -1 with vyrerrno 8 for a zero sid or a null argument. That early return comes before postProc,
// so it leaves the session as it was.
int Recaller(uint64_t sid, mkMigFile *rec, mfsRecallTabEnt *entry, int, JyxpsFile *, int,
             qryData_t *query, Sess_o *session, int postProcFlag) {
    t_recallSid = sid;
    t_recallOpWord = rec != nullptr ? rec->flag1 : 0;
    vyrerrno = 0;
    if (sid == 0 || rec == nullptr || entry == nullptr || query == nullptr) {
        vyrerrno = 8;
        TRACE(TR_SM, "DssGet: invalid argument\n");
        return -1;
    }
    int code = 0;
    int counted = 0;
    int uncounted = 0;
    for (;;) {
        // The result is narrowed to a signed 16-bit code before it is judged: 65535 becomes -1 and
        // is therefore reported as lost.
        code = int16_t(doGet(session, rec, entry, query));
        if (code == 0 || code == 104 || code == 111 || code == 816 || code == 131)
            break;
        // Code 815 has its own allowance and starts using up the counted attempts only when that
        // is spent. A file that gives 815 each time is thus tried RECALLER_MAX_UNCOUNTED_ATTEMPTS
        // + RECALLER_MAX_ATTEMPTS times.
        if (code == 815 && uncounted < RECALLER_MAX_UNCOUNTED_ATTEMPTS) {
            ++uncounted;
            continue;
        }
        if (++counted >= RECALLER_MAX_ATTEMPTS)
            break;
    }
    // Callers tell apart only lack of space and an abort; other positive codes become one failure,
    // and negative codes mean the session was lost.
    if (code > 0 && code != RECALLER_RC_NO_SPACE && code != RECALLER_RC_ABORTED)
        code = RECALLER_RC_FAILED;
    else if (code < 0)
        code = RECALLER_RC_LOST;
    if (postProcFlag == 1)
        postProc();
    return code;
}

// Runs the recall and answers the event through finishRecall, with comm holding 0 or the errno for
// the waiting process and resStat the change of the file's state. The session work is already
// ended by then, as Recaller is called with postProcFlag 1.
void HandleReload(int code, JyxpsFile *file, uint64_t sid, mkMigFile *rec,
                  mfsRecallTabEnt *entry, qryData_t *query) {
    const char *who = hsmWhoAmI(nullptr);
    TRACE(TR_SMLOG, "Entering Recaller\n");
    Sess_o *session = HSMGlobalCB::GetHsmCB()->threadSession();
    int rc = Recaller(sid, rec, entry, code, file, 0, query, session, 1);
    TRACE(TR_SM, "Returned from Recaller, error: %d, mkmfp->comm: %d\n", rc, rec->comm);
    if (rc == 0) {
        rec->comm = 0;
        // Reads the mode as qryAlias left it: a partial request that was forced to normal counts
        // as a complete recall here.
        rec->resStat = rec->recallMode == DMI_RECALL_PARTIAL ? RECALL_NO_CHANGE : RECALL_COMPLETE;
        int finishErrno = 0;
        if (finishRecall(sid, rec) < 0) {
            // Saved at once, because the trace and later calls may change errno, and the choices
            // below depend on it.
            finishErrno = errno;
            TRACE(TR_SM, "%s:(3) inode %lu filesys (%lx, %lx): recall done: %s\n", who,
                  (unsigned long)rec->st.st_ino, (unsigned long)rec->st.st_dev,
                  (unsigned long)(rec->st.st_dev >> 32), strerror(finishErrno));
        }
        TRACE(TR_SMLOG, "SMLOG: %s %s %s %s ino:%d fuid:%d sz:%lld blk:%lld pid:%d\n",
              finishErrno == EROFS ? "moc" : "rcl", entry->recallKind == 1 ? "sel" : "trn",
              query->mountPoint, entry->path, int(rec->st.st_ino), int(rec->st.st_uid),
              (long long)rec->fileSize, (long long)rec->blocks, entry->recallKind);
        // Only EROFS goes on to the failure path, where the event is answered a second time with
        // an error. Other finish errors are just traced, and the function returns without touching
        // the status file.
        if (finishErrno != EROFS) {
            // Only a finished recall that changed the file's state moves it
            // in the status file.
            if (finishErrno == 0 && rec->resStat != RECALL_NO_CHANGE) {
                xdsm_handle_t h;
                handleInit(&h);
                if (entry->handleLen == 0 ||
                    handleSetWithString(&h, entry->handle, entry->handleLen) == 0 ||
                    !handleIsValid(&h)) {
                    TRACE(TR_SM,
                          "%s: ERROR Could not update the fs status file, because the dmapi "
                          "file handle is invalid.\n",
                          who);
                } else {
                    // The recall is already finished here, so a pool that cannot be determined
                    // costs only the status update. Catching the exception inside this block also
                    // lets handleFree run.
                    try {
                        unsigned pool = filePoolId(h, sid);
                        int src =
                            updateStatus(query->mountPoint, rec->blocks, rec->blocks, 3, pool);
                        if (src != 0)
                            TRACE(TR_SM, "%s: status file update of %s failed: %d\n", who,
                                  query->mountPoint, src);
                    } catch (const cTextException &e) {
                        TRACE(TR_SM,
                              "%s: ERROR Could not update the fs status file, because the "
                              "storagepool of the file could not be determined: %s\n",
                              who, e.what());
                    }
                }
                handleFree(&h);
            }
            return;
        }
        // A read-only file system: the waiting process gets EIO.
        rc = EIO;
    }
    int err;
    // ECONNABORTED is kept for an aborted recall and ENOSPC for lack of space; failed, lost and
    // invalid-argument results all reach the waiting process as EIO.
    if (rc == RECALLER_RC_ABORTED) {
        err = ECONNABORTED;
    } else {
        TRACE(TR_SM, "%s: Reload API failed: RC = %d\n", who, rc);
        err = rc == RECALLER_RC_NO_SPACE ? ENOSPC : EIO;
    }
    TRACE(TR_SM, "%s:(ho) error %d\n", who, err);
    rec->comm = err;
    // The file's state must stay as it was, since the recall did not complete.
    rec->resStat = RECALL_NO_CHANGE;
    if (finishRecall(sid, rec) < 0)
        TRACE(TR_SM, "%s:(5) inode %lu, filesys (%lx, %lx): errno %s\n", who,
              (unsigned long)rec->st.st_ino, (unsigned long)rec->st.st_dev,
              (unsigned long)(rec->st.st_dev >> 32), strerror(errno));
}

// Copies the process-wide restore defaults into the spec; a null spec is ignored. It is applied
// again on each retrieval, because procFile initialises the spec anew every time.
void hsmInitRestSpec(RestoreSpec_t *spec, rpType_t) {
    if (spec == nullptr)
        return;
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    // Only an option value of exactly 1 turns this on; missing options count as 0.
    spec->subdirs = optionsP != nullptr && optionsP->subdir == 1 ? 1 : 0;
    const hsmRestoreDefaults_t &d = cb->restoreDefaults;
    rsHsmSelection_t &s = spec->hsmSelection;
    s.values[0] = d.setting1;
    s.values[1] = d.setting2;
    s.values[2] = d.setting3;
    s.values[3] = d.setting4;
    s.values[4] = d.detail;
    // Slots 0 to 4 are taken above, so the seven entries of setting5 land in slots 5 to 11 and
    // values needs at least 12 elements.
    for (int i = 0; i < 7; ++i)
        s.values[5 + i] = d.setting5[i];
    s.letter = uint8_t(d.letter);
    s.dates[0] = d.date1;
    s.dates[1] = d.date2;
    s.dates[2] = d.date3;
    s.setting6 = d.setting6;
    s.pointer1 = nullptr;
    s.pointer2 = nullptr;
    s.count1 = 0;
    s.count2 = 0;
    spec->recallCmd = cb->commandId == 15 ? 1 : 0;
}
