// The no-query restore request.
#include "restore/nqr_restore.h"

#include <cstring>
#include <string>

#include "fileio/file_spec.h"
#include "foundation/dates.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/rest_write.h"
#include "restore/restore_spec.h"
#include "session/session_object.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"
#include "verbs/restore_query_verbs.h"
#include "platform/file_primitives.h"
#include "platform/threads.h"
#include "restore/nqr_receive.h"
#include "restore/rest_cb_setup.h"
#include "restore/rest_mt_controller.h"
#include "session/logon.h"
#include "session/session_check.h"
#include "session/session_state.h"
#include "transforms/delta_restore_list.h"

// Builds, sends and ends no-query restore requests, and repeats a request whose stream breaks off.
// In nqrNoQryRestore each attempt packs the options record, sends it with a copy of the source
// spec and lets RestoreFiles consume the stream. A connection failure leads to a reopened session
// and a restart from the position RestoreFiles left behind; other results end the loop or go to
// the caller's callback. Sessions sharing a controller count their failures in two file-level
// counters, so that the last one to fail does the reopening. Object requests take a simpler route:
// nqrSendObjectNQRRequest sends, then nqrPerformObjectNQR makes a single receive pass.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// A bounded writer: every put checks the room first.
struct RecordOut {
    uint8_t *out;
    uint32_t size;
    uint32_t at = 0;
    // Stays true once a put did not fit, although a later, smaller put may still be written. The
    // bytes are then useless as a record, so buildOptionsInfo tests this once at the end rather
    // than after each put.
    bool full = false;

    void byte(uint8_t b) {
        if (at + 1 > size) {
            full = true;
            return;
        }
        out[at++] = b;
    }
    // High byte first: 0x0104 goes out as 01 04.
    void u16(uint16_t v) {
        byte(uint8_t(v >> 8));
        byte(uint8_t(v));
    }
    // A name with its zero byte, preceded by its length; null gives length 0.
    void name(const char *text, size_t extraDelim, char delim) {
        if (text == nullptr) {
            u16(0);
            return;
        }
        // The length counts the text, the optional delimiter and the zero byte. For "/a" with a
        // delimiter it is 2 + 1 + 1 = 4, so the record gets 00 04 '/' 'a' '/' 00, six bytes in
        // all. An empty text gives length 1, which keeps it distinct from null.
        size_t len = strlen(text) + extraDelim + 1;
        // The room for length and text is tested together before anything is written, so a name
        // that does not fit leaves the position where it was.
        if (len > 0xFFFF || at + 2 + len > size) {
            full = true;
            return;
        }
        u16(uint16_t(len));
        memcpy(out + at, text, len - 1 - extraDelim);
        at += uint32_t(len - 1 - extraDelim);
        if (extraDelim)
            out[at++] = uint8_t(delim);
        out[at++] = 0;
    }
};

} // namespace

// Packs the options in a fixed order: preserve-path, replace mode, subdirs, source name,
// destination name, if-newer flag, subfile sub-path. The *length is cleared first and set on
// success, so it stays 0 after a failure even though out may already hold part of a record.
int buildOptionsInfo(RestorePrivObject_t *restObj, RestoreSpec_t *spec, uint8_t *out,
                     uint16_t outSize, uint16_t *length) {
    if (length != nullptr)
        *length = 0;
    if (spec == nullptr || spec->srcSpec == nullptr || out == nullptr)
        return RP_RC_BAD_ARG;
    // The room is the smaller of the caller's buffer and NQR_OPTIONS_ROOM, so a larger buffer does
    // not allow a longer record.
    RecordOut rec{out, outSize < NQR_OPTIONS_ROOM ? outSize : NQR_OPTIONS_ROOM};
    uint8_t replace = restObj != nullptr && restObj->globalData != nullptr
                          ? restObj->globalData->replaceMode.load()
                          : REST_REPLACE_PROMPT;
    rec.byte(uint8_t(spec->preservePath));
    rec.byte(replace);
    rec.byte(uint8_t(spec->subdirs));

    const char *src = fmGetFullName(spec->srcSpec);
    if (src == nullptr)
        return RP_RC_NO_MEMORY;
    rec.name(src, 0, 0);

    if (spec->destSpec == nullptr) {
        // A zero length stands for "no destination"; the field itself must stay, since the fields
        // after it are found by position.
        rec.u16(0);
    } else {
        fileSpec_t *dest = spec->destSpec;
        const char *destName = fmGetFullName(dest);
        if (destName == nullptr)
            return RP_RC_NO_MEMORY;
        // A destination with a high part but no low part names a directory. It gets a trailing
        // delimiter, so a full name of /tmp/out is sent as /tmp/out/.
        bool noFile = (dest->ll == nullptr || dest->ll[0] == '\0') && dest->hl != nullptr &&
                      dest->hl[0] != '\0';
        char delim = dest->dirDelimiter != 0 ? dest->dirDelimiter : '/';
        rec.name(destName, noFile ? 1 : 0, delim);
    }
    rec.byte(spec->ifNewer ? 1 : 0);
    const char *sub = restObj != nullptr ? restObj->dcSubPath : nullptr;
    if (sub == nullptr || sub[0] == '\0') {
        rec.u16(0);
    } else {
        // The sub-path is a text without terminator of its own length.
        size_t len = strlen(sub);
        if (len > 0xFFFF || rec.at + 2 + len > rec.size) {
            rec.full = true;
        } else {
            // Unlike name(), the length here counts no zero byte: "abc" goes out as 00 03 and
            // three letters, where name() would write 00 04 and four bytes.
            rec.u16(uint16_t(len));
            memcpy(out + rec.at, sub, len);
            rec.at += uint32_t(len);
        }
    }
    if (rec.full) {
        TRACE(TR_RESTORE, "buildOptionsInfo: the options record does not fit %u bytes\n",
              rec.size);
        return RP_RC_BAD_ARG;
    }
    if (length != nullptr)
        *length = uint16_t(rec.at);
    return 0;
}

// Fills the request options from the spec and the global data, with defaults where restObj or its
// global data is null. The structure is zeroed first, so fields not set here go out as zero. spec
// and opts must not be null.
int InitOptionsInfo(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestartOpts_t *opts) {
    memset(opts, 0, sizeof *opts);
    dateSetMinusInfinite(&opts->restStartTime);
    uint8_t objType = restObj != nullptr ? restObj->objectType : RP_OBJ_ANY;
    opts->objType = objType == RP_OBJ_ANY ? 5 : objType;
    ZolRestoreGlobalData *g = restObj != nullptr ? restObj->globalData : nullptr;
    opts->mountWait = g != nullptr ? g->mountWaitMode.load() : REST_MOUNT_WAIT;
    // Confirms are requested when objects may be skipped on the client, that is with if-newer or
    // replace mode "no". nqrNoQryRestore forces this to 1 for a retry.
    opts->confirmsRequested =
        (spec->ifNewer || (g != nullptr && g->replaceMode == REST_REPLACE_NO)) ? 1 : 0;
    opts->requestMigrInfo = 0;
    opts->aclInfoRequested = 0;
    clientOptions *co = rmClientOptions(restObj != nullptr ? restObj->session : nullptr);
    uint64_t limit = co != nullptr ? co->txnbytelimit : 26214400ULL;
    // The option is in bytes and the field in kilobytes: the default 26214400 becomes 25600.
    opts->maxTxnByteLimit = uint32_t(limit / 1024);
    opts->minFileSize = NQR_MIN_FILE_SIZE;
    opts->includeTopDir = spec->filesOnly == 1 ? 0 : 2;
    opts->pitRestDate = spec->pitDate;
    return 0;
}

// Returns a copy of the source spec that the caller must delete, or null on a missing source or a
// failed copy or path change.
fileSpec_t *nqrRequestFileSpec(RestoreSpec_t *spec) {
    if (spec == nullptr || spec->srcSpec == nullptr)
        return nullptr;
    fileSpec_t *req = fmFileSpecDup(spec->srcSpec); // own pool: deleting it spares the source
    if (req == nullptr || spec->subdirs != 1)
        return req;
    std::string hl = req->hl != nullptr ? req->hl : "";
    char delim = req->dirDelimiter != 0 ? req->dirDelimiter : '/';
    hl += delim;
    hl += '*';
    if (fmSetPathName(req, hl.c_str()) != 0) {
        fmDeleteFileSpec(req);
        return nullptr;
    }
    return req;
}

// Sends the end signal and reads the server's answer: the end code.
static int sendEndSignal(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    Sess_o *session = restObj->session;
    if (restObj->objectType == RP_OBJ_ANY)
        restObj->objectType = 5;
    RestartOpts_t opts;
    InitOptionsInfo(restObj, spec, &opts);
    fileSpec_t *req = nqrRequestFileSpec(spec);
    if (req == nullptr)
        return RP_RC_NO_MEMORY;
    uint8_t options[NQR_OPTIONS_ROOM];
    uint16_t optLen = 0;
    int rc = buildOptionsInfo(restObj, spec, options, sizeof options, &optLen);
    if (rc == 0) {
        nfDate pit;
        if (spec->pitDateSet)
            pit = spec->pitDate;
        else
            dateSetMinusInfinite(&pit);
        // The end signal is an ordinary no-query restore request with NQR_DELETE in the place of
        // the restart flag. The file spec, options and point-in-time date are therefore built
        // again from the same spec.
        rc = cuNoQryRestore(session, req, spec->nodeName, spec->owner, &opts, NQR_DELETE,
                            options, optLen, &pit, &spec->processLAN, &spec->restartTimestamp,
                            nullptr);
    }
    fmDeleteFileSpec(req);
    if (rc != 0)
        return rc;
    uint8_t *verb = nullptr;
    rc = session->sessRecvVerb(&verb);
    if (rc != 0)
        return rc;
    // The next verb must be the end verb; anything else means the stream is not at its end, and
    // RP_RC_BUSY is returned without reading further.
    if (cuGetVerbCode(verb) != vc::EndNoQueryRestore) {
        TRACE(TR_RESTORE, "nqrNotifyEndOfNoQryRestore: unexpected verb 0x%x\n",
              cuGetVerbCode(verb));
        return RP_RC_BUSY;
    }
    // The abort reason follows the header when the server sends one.
    return cuGetVerbLength(verb) > 4 ? verb[4] : 0;
}

// Tells the server that the restore is over and reports the final code to the caller's callback if
// notify is 1. The signal goes out for results 0, 69 and RP_RC_ABORT, provided the session
// supports it; other failures skip it.
int nqrNotifyEndOfNoQryRestore(RestorePrivObject_t *restObj, RestoreSpec_t *spec, int rc,
                               int notify) {
    int endCode = 0;
    Sess_o *session = restObj != nullptr ? restObj->session : nullptr;
    if (session != nullptr && session->sessTestFuncMap(FUNC_NQR_LAN_FREE) &&
        (rc == 0 || rc == 69 || rc == RP_RC_ABORT))
        endCode = sendEndSignal(restObj, spec);
    // A non-zero end code wins over rc, whether it is the server's abort reason or a failure to
    // send the signal. So rc 0 with end code 5 gives 5, and rc 69 with end code 0 stays 69.
    int result = endCode != 0 ? endCode : rc;
    if (notify == 1 && result != RP_RC_ABORT && result != 2)
        rcCallback(restObj, 9, result, 0, 0.0, 0);
    return result;
}

// Sends the request for an object restore and does not read the answer; nqrPerformObjectNQR runs
// the receive pass. An abort from the first callback returns before anything is sent.
int nqrSendObjectNQRRequest(RestorePrivObject_t *restObj, RestoreSpec_t *spec,
                            uint8_t lastRequested, uint32_t tocSetToken) {
    if (restObj == nullptr || spec == nullptr || restObj->session == nullptr)
        return RP_RC_BAD_ARG;
    Sess_o *session = restObj->session;
    if (rcCallback(restObj, 1, 0, 0, 0.0, 0) == RP_RC_ABORT)
        return RP_RC_ABORT;
    // Type 5 is turned back into RP_OBJ_ANY here, the opposite of nqrNoQryRestore, which turns
    // RP_OBJ_ANY into 5.
    if (restObj->objectType == 5 || restObj->objectType == RP_OBJ_ANY)
        restObj->objectType = RP_OBJ_ANY;
    ZolRestoreGlobalData *g = restObj->globalData;
    if (g != nullptr)
        g->mountWaitMode = rmTapePromptOn(session) ? REST_MOUNT_WAIT : REST_MOUNT_NO_WAIT;
    fileSpec_t *req = nqrRequestFileSpec(spec);
    if (req == nullptr)
        return RP_RC_NO_MEMORY;
    // The caller's file space replaces the one in the copy, leaving spec->srcSpec as it was.
    if (spec->fsName != nullptr && fmSetFileSpace(req, spec->fsName) != 0) {
        fmDeleteFileSpec(req);
        return RP_RC_NO_MEMORY;
    }
    uint8_t confirms = (spec->ifNewer || (g != nullptr && g->replaceMode == REST_REPLACE_NO)) ? 1 : 0;
    clientOptions *co = rmClientOptions(session);
    // Passed on in bytes, unlike maxTxnByteLimit in InitOptionsInfo, which is divided by 1024.
    uint64_t limitBytes = co != nullptr ? co->txnbytelimit : 26214400ULL;
    int rc = cuObjNoQryRestore(session, spec->nodeName, spec->owner, spec->objectSetName,
                               uint8_t(spec->objectSetType), spec->nodeName, spec->owner,
                               restObj->objectType, req, spec->filesOnly == 1 ? 0 : 2, confirms,
                               NQR_MIN_FILE_SIZE, limitBytes, lastRequested, tocSetToken);
    fmDeleteFileSpec(req);
    if (rc == 0 && session->commMethod != 5 &&
        rcCallback(restObj, 16, 0, 0, 0.0, 0) == RP_RC_ABORT)
        return RP_RC_ABORT;
    return rc;
}

// ---- The request loop -----------------------------------------------------------------

namespace {

// Serves both as the loop's own mark for "go round again" and as the callback's answer that asks
// for a new restore.
constexpr int NQR_RC_RETRY = 143;
constexpr int NQR_RC_CANNOT_RESTART = 37;
// Also the result given when the loop stops on a broken connection without a negative code of its
// own to return.
constexpr int NQR_RC_REOPEN_OFF = 500;
constexpr int CB_START = 1;
constexpr int CB_FINISHED = 9;
constexpr int CB_WAIT_SELECT = 16;
constexpr int CB_NO_RESTART = 17;
constexpr int CB_LANFREE = 87;
constexpr int SESS_ATTR_MODE = 61;
constexpr uint8_t SESS_MODE_LAN_FREE = 1;
constexpr int SESS_BOOL_MOUNT_WAIT = 43;

// How many attempts in a row may fail on the connection without the restart
// position moving before the restore gives up with the failure.  Each of
// them reopens the session (itself bounded by COMMRESTARTDURATION); a
// server that breaks every stream at the same object would otherwise be
// asked again for ever.
constexpr int NQR_MAX_STALLED_ATTEMPTS = 3;

// Shared by every session of one multi-session restore; read and changed
// only under the controller's number lock.
int numSessionsAtFailure = 0; // sessions the controller had at the first failure; 0 none
int numTimesHere = 0;         // sessions that failed since

// Gives the reopen callback its typed restore object back; data must be the RestorePrivObject_t
// that reopenSession hands to ReopenSess.
int reopenAdapter(Sess_o *session, uint8_t step, void *data, char *text) {
    return rcHandleReopenCallBack(session, step, static_cast<RestorePrivObject_t *>(data), text);
}

bool lanFreeSession(Sess_o *session) {
    return session != nullptr && session->sessGetUint8(SESS_ATTR_MODE) == SESS_MODE_LAN_FREE;
}

// Logs off what is left of the session and opens it again: 0 when it is
// back, else the reopen's code (500 when reopening is off).
int reopenSession(RestorePrivObject_t *restObj) {
    Sess_o *session = restObj->session;
    Logoff(session);
    int rc = ReopenSess(session, reopenAdapter, restObj);
    TRACE(TR_RESTORE, "nqrNoQryRestore: ReopenSess: %d\n", rc);
    return rc;
}

// Whether this session is the last of a multi-session restore to fail:
// only that one reopens.  Under the controller's number lock.
bool lastFailingSession(ZolRestoreController *controller) {
    controller->getNumLock();
    if (numSessionsAtFailure == 0)
        numSessionsAtFailure = controller->changeReturnNum(RC_NUM_CONSUMERS, 0);
    ++numTimesHere;
    // With three sessions the failures leave 2, 1 and 0, so the third one reopens. A single
    // session gets 0 at once.
    int left = numSessionsAtFailure == 1 ? 0 : numSessionsAtFailure - numTimesHere;
    TRACE(TR_RESTORE,
          "nqrNoQryRestore: session failure %d of %d sessions, %d still to fail\n", numTimesHere,
          numSessionsAtFailure, left);
    controller->freeNumLock();
    return left <= 0;
}

// The reopen by the last failing session ends the round of failures: the
// counters start again, whatever the reopen gave (counters left standing
// would make the first failure of a later restore of this process look like
// the last one).  True when several sessions had failed: the whole restore
// is then asked for afresh.
bool endFailureRound(ZolRestoreController *controller) {
    controller->getNumLock();
    bool several = numSessionsAtFailure > 1;
    numSessionsAtFailure = numTimesHere = 0;
    controller->freeNumLock();
    return several;
}

// Reads the mode at the time of the call, so a change made during one attempt carries over to the
// next. Without global data the session is set not to wait.
void setMountWait(Sess_o *session, ZolRestoreGlobalData *g) {
    if (session != nullptr)
        session->sessSetBool(SESS_BOOL_MOUNT_WAIT,
                             g != nullptr && g->mountWaitMode == REST_MOUNT_WAIT ? 1 : 0);
}

// Gives 1 when the server function, the client option and the session's own mode all agree on
// LAN-free; the single-session test flag and sub-requests rule it out beforehand.
uint8_t lanFreeAllowed(Sess_o *session, const RestoreSpec_t *spec) {
    if (TEST_NQRONESRVSESS.set || spec->subRequest)
        return 0;
    clientOptions *co = rmClientOptions(session);
    return session->sessTestFuncMap(FUNC_NQR_LAN_FREE) && co != nullptr && co->enablelanfree &&
                   lanFreeSession(session)
               ? 1
               : 0;
}

// The subfile working sub-path of this attempt (nothing where delta
// compression is not supported).
void prepareSubfileRestore(RestorePrivObject_t *restObj, RestoreSpec_t *spec, fileSpec_t *req) {
    dcListObj_t *list = restObj->dcList;
    if (list == nullptr || !psDeltaCompressSupported())
        return;
    list->restoreKind = 2;
    // A restart keeps the sub-path of the earlier attempt and marks the list as restarted;
    // building a new path would part it from the files already there. Sub-requests also use the
    // path as they find it.
    if (spec->nqrRestart == 1) {
        list->restart = 1;
    } else if (!spec->subRequest && restObj->dcSubPath != nullptr) {
        const char *name = fmGetFullName(req);
        if (name != nullptr)
            rcBuildDcSubPath(restObj->dcSubPath, name, "N");
    }
    if (restObj->dcSubPath != nullptr)
        list->setListObjReconDir(list, restObj->dcSubPath);
}

} // namespace

// Runs the whole restore: request, receive, recover, repeat. Argument errors, an abort from a
// callback and an options record that cannot be built return directly; the other results leave
// through the common end below the loop, which sends the end signal and calls rpAbort.
int nqrNoQryRestore(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    if (restObj == nullptr || spec == nullptr || restObj->session == nullptr ||
        spec->srcSpec == nullptr)
        return RP_RC_BAD_ARG;
    Sess_o *session = restObj->session;
    ZolRestoreController *controller = restObj->controller;
    if (rcCallback(restObj, CB_START, 0, 0, 0.0, 0) == RP_RC_ABORT)
        return RP_RC_ABORT;
    if (restObj->objectType == RP_OBJ_ANY)
        restObj->objectType = 5;
    ZolRestoreGlobalData *g = restObj->globalData;
    const bool tapePrompt = rmTapePromptOn(session) != 0;
    if (g != nullptr)
        g->mountWaitMode = tapePrompt ? REST_MOUNT_WAIT : REST_MOUNT_NO_WAIT;
    session->sessSetBool(SESS_BOOL_MOUNT_WAIT, tapePrompt ? 1 : 0);

    RestartOpts_t opts;
    int rc = InitOptionsInfo(restObj, spec, &opts);
    // Kept because a retry sets confirmsRequested to 1, and a restore begun afresh must return to
    // the first choice.
    const uint8_t confirmsAsked = opts.confirmsRequested;
    // One copy serves all attempts and is owned here, so every return after this point has to
    // delete it.
    fileSpec_t *req = nqrRequestFileSpec(spec);
    if (req == nullptr)
        return RP_RC_NO_MEMORY;
    const time_t startTime = time(nullptr);
    // Lives outside the loop because RestoreFiles writes the stopping point here and reads it
    // again on the next attempt.
    NqrRestartPoint restart{};
    bool fromScratch = false; // the server could not restart: a new restore
    int stalled = 0;
    std::string lastFailedAt;

    for (;;) {
        // On the first turn rc is 0 from InitOptionsInfo, so this branch is for later turns. It
        // leaves the restart point alone, which lets RestoreFiles skip what an earlier attempt has
        // restored.
        if (rc == NQR_RC_RETRY && !fromScratch) {
            setMountWait(session, g);
            spec->nqrRestart = NQR_RESTART;
            dateSetMinusInfinite(&spec->restartTimestamp);
            opts.confirmsRequested = 1;
        } else if (spec->nqrRestart == NQR_RESTART && !fromScratch) {
            restart = NqrRestartPoint{}; // a restart the caller asked for
        } else {
            // A new restore: no restart flag and an empty position, so no object is passed over.
            spec->nqrRestart = 0;
            restart = NqrRestartPoint{};
            opts.confirmsRequested = confirmsAsked;
        }
        fromScratch = false;
        spec->processLAN = lanFreeAllowed(session, spec);
        // Must follow the choice of nqrRestart, which it tests, and come before buildOptionsInfo,
        // which copies the sub-path into the record.
        prepareSubfileRestore(restObj, spec, req);

        uint8_t options[NQR_OPTIONS_ROOM];
        uint16_t optLen = 0;
        int brc = buildOptionsInfo(restObj, spec, options, sizeof options, &optLen);
        if (brc != 0) {
            fmDeleteFileSpec(req);
            return brc;
        }
        nfDate pit;
        if (spec->pitDateSet)
            pit = spec->pitDate;
        else
            dateSetMinusInfinite(&pit);
        rc = cuNoQryRestore(session, req, spec->nodeName, spec->owner, &opts,
                            uint8_t(spec->nqrRestart), options, optLen, &pit, &spec->processLAN,
                            &spec->restartTimestamp, nullptr);
        if (rc == 0) {
            if (!spec->subRequest &&
                rcCallback(restObj, CB_WAIT_SELECT, 0, 0, 0.0, 0) == RP_RC_ABORT) {
                fmDeleteFileSpec(req);
                return RP_RC_ABORT;
            }
            int migrState = opts.requestMigrInfo ? 1 : 0;
            rc = RestoreFiles(restObj, spec, startTime, &restart, &migrState);
        }
        TRACE(TR_RESTORE, "nqrNoQryRestore: attempt (restart %d) ended with %d at '%s'%s\n",
              (int)spec->nqrRestart, rc, restart.name, restart.complete ? " (complete)" : "");

        // A negative controller code counts as a broken attempt even if this session's own pass
        // ended well, since the sessions share one restore.
        if (rc < 0 || (controller != nullptr && controller->getRetCode() < 0)) {
            // The attempt broke off on the connection.
            // An attempt that got past the object or through it made progress.
            const std::string failedAt =
                std::string(restart.name) + (restart.complete ? "\n(complete)" : "");
            // The "(complete)" mark makes an object that was open at one failure and whole at the
            // next count as progress, although its name is the same.
            if (failedAt != lastFailedAt) {
                lastFailedAt = failedAt;
                stalled = 0;
            }
            // Failures one to three at the same position lead to another attempt; the fourth gives
            // up. Any move of the position starts the count again at 1.
            if (++stalled > NQR_MAX_STALLED_ATTEMPTS) {
                TRACE(TR_RESTORE,
                      "nqrNoQryRestore: %d attempts broke off at '%s'; giving up with %d\n",
                      stalled - 1, restart.name, rc);
                // The failure may have been seen in the controller alone; without this a pass that
                // ended with 0 would be reported as a success.
                if (rc >= 0)
                    rc = NQR_RC_REOPEN_OFF;
                break;
            }
            if (controller != nullptr) {
                if (!lastFailingSession(controller))
                    break; // another session recovers the restore
                psThreadDelay(1000);
                // Set ahead of the LAN-free test, so that leaving there reports a failure.
                rc = NQR_RC_REOPEN_OFF;
                if (lanFreeSession(session))
                    break;
                controller->resetAbortProcessing();
                int orc = reopenSession(restObj);
                const bool several = endFailureRound(controller);
                if (orc != 0) {
                    // Stored in the controller as well, where code that asks getRetCode finds the
                    // reopen's failure.
                    controller->forceRetCode(orc);
                    rc = orc;
                    break;
                }
                dateSetMinusInfinite(&spec->restartTimestamp);
                // The old negative code has to go, or the test after the next attempt would take
                // even a good pass for a broken one.
                controller->forceRetCode(0);
                if (several) {
                    // This session's position says nothing about how far the others came. With an
                    // empty name the first object announced becomes the new position and nothing
                    // is skipped.
                    restart = NqrRestartPoint{};
                    lastFailedAt.clear();
                }
            } else {
                if (lanFreeSession(session)) {
                    rc = NQR_RC_REOPEN_OFF;
                    break;
                }
                int orc = reopenSession(restObj);
                if (orc != 0) {
                    rc = orc;
                    break;
                }
                dateSetMinusInfinite(&spec->restartTimestamp);
            }
            rc = NQR_RC_RETRY;
            continue;
        }
        if (rc == NQR_RC_CANNOT_RESTART) {
            // The callback decides what happens when the restart is refused: 143 starts a new
            // restore, and any other answer becomes the result.
            int answer = rcCallback(restObj, CB_NO_RESTART, NQR_RC_CANNOT_RESTART, 0, 0.0, 0);
            if (answer == NQR_RC_RETRY) {
                spec->nqrRestart = 0;
                // Needed because rc is 143 as well, which alone would select the restart branch.
                // It is cleared on the next turn, so a later break can restart normally.
                fromScratch = true;
                rc = NQR_RC_RETRY;
                continue;
            }
            rc = answer;
        }
        // A pass that itself ended with 143 also goes round again, without a reopen and without
        // touching the stall count.
        if (rc != NQR_RC_RETRY)
            break;
    }
    fmDeleteFileSpec(req);

    if (lanFreeSession(session) && session->state == sSignedOn)
        rcCallback(restObj, CB_LANFREE, rc, 0, 0.0, 0);
    // A session that works under a controller with a monitor queue sends no end signal and no
    // finish callback from here.
    if (controller == nullptr || restObj->monQueue == nullptr)
        rc = nqrNotifyEndOfNoQryRestore(restObj, spec, rc, 1);
    // Called after a successful restore too, despite its name, and after the end signal has used
    // the session.
    rpAbort(restObj, spec);
    return rc;
}

// Makes one receive pass for a request already sent. The restart point is local and dropped on
// return, so a broken stream is reported and not retried.
int nqrPerformObjectNQR(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    if (restObj == nullptr || spec == nullptr)
        return RP_RC_BAD_ARG;
    const time_t startTime = time(nullptr);
    NqrRestartPoint restart{};
    int migrState = 0;
    int rc = RestoreFiles(restObj, spec, startTime, &restart, &migrState);
    // The same two codes as in nqrNotifyEndOfNoQryRestore are returned without the finish
    // callback.
    if (rc != RP_RC_ABORT && rc != 2)
        rcCallback(restObj, CB_FINISHED, rc, 0, 0.0, 0);
    return rc;
}
