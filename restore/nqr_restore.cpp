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

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// A bounded writer: every put checks the room first.
struct RecordOut {
    uint8_t *out;
    uint32_t size;
    uint32_t at = 0;
    bool full = false;

    void byte(uint8_t b) {
        if (at + 1 > size) {
            full = true;
            return;
        }
        out[at++] = b;
    }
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
        size_t len = strlen(text) + extraDelim + 1;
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

int buildOptionsInfo(RestorePrivObject_t *restObj, RestoreSpec_t *spec, uint8_t *out,
                     uint16_t outSize, uint16_t *length) {
    if (length != nullptr)
        *length = 0;
    if (spec == nullptr || spec->srcSpec == nullptr || out == nullptr)
        return RP_RC_BAD_ARG;
    RecordOut rec{out, outSize < NQR_OPTIONS_ROOM ? outSize : NQR_OPTIONS_ROOM};
    uint8_t replace = restObj != nullptr && restObj->globalData != nullptr
                          ? restObj->globalData->replaceMode
                          : REST_REPLACE_PROMPT;
    rec.byte(uint8_t(spec->preservePath));
    rec.byte(replace);
    rec.byte(uint8_t(spec->subdirs));

    const char *src = fmGetFullName(spec->srcSpec);
    if (src == nullptr)
        return RP_RC_NO_MEMORY;
    rec.name(src, 0, 0);

    if (spec->destSpec == nullptr) {
        rec.u16(0);
    } else {
        fileSpec_t *dest = spec->destSpec;
        const char *destName = fmGetFullName(dest);
        if (destName == nullptr)
            return RP_RC_NO_MEMORY;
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

int InitOptionsInfo(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestartOpts_t *opts) {
    memset(opts, 0, sizeof *opts);
    dateSetMinusInfinite(&opts->restStartTime);
    uint8_t objType = restObj != nullptr ? restObj->objectType : RP_OBJ_ANY;
    opts->objType = objType == RP_OBJ_ANY ? 5 : objType;
    ZolRestoreGlobalData *g = restObj != nullptr ? restObj->globalData : nullptr;
    opts->mountWait = g != nullptr ? g->mountWaitMode : REST_MOUNT_WAIT;
    opts->confirmsRequested =
        (spec->ifNewer || (g != nullptr && g->replaceMode == REST_REPLACE_NO)) ? 1 : 0;
    opts->requestMigrInfo = 0;
    opts->aclInfoRequested = 0;
    clientOptions *co = rmClientOptions(restObj != nullptr ? restObj->session : nullptr);
    uint64_t limit = co != nullptr ? co->txnbytelimit : 26214400ULL;
    opts->maxTxnByteLimit = uint32_t(limit / 1024);
    opts->minFileSize = NQR_MIN_FILE_SIZE;
    opts->includeTopDir = spec->filesOnly == 1 ? 0 : 2;
    opts->pitRestDate = spec->pitDate;
    return 0;
}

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
    if (cuGetVerbCode(verb) != vc::EndNoQueryRestore) {
        TRACE(TR_RESTORE, "nqrNotifyEndOfNoQryRestore: unexpected verb 0x%x\n",
              cuGetVerbCode(verb));
        return RP_RC_BUSY;
    }
    // The abort reason follows the header when the server sends one.
    return cuGetVerbLength(verb) > 4 ? verb[4] : 0;
}

int nqrNotifyEndOfNoQryRestore(RestorePrivObject_t *restObj, RestoreSpec_t *spec, int rc,
                               int notify) {
    int endCode = 0;
    Sess_o *session = restObj != nullptr ? restObj->session : nullptr;
    if (session != nullptr && session->sessTestFuncMap(FUNC_NQR_LAN_FREE) &&
        (rc == 0 || rc == 69 || rc == RP_RC_ABORT))
        endCode = sendEndSignal(restObj, spec);
    int result = endCode != 0 ? endCode : rc;
    if (notify == 1 && result != RP_RC_ABORT && result != 2)
        rcCallback(restObj, 9, result, 0, 0.0, 0);
    return result;
}

int nqrSendObjectNQRRequest(RestorePrivObject_t *restObj, RestoreSpec_t *spec,
                            uint8_t lastRequested, uint32_t tocSetToken) {
    if (restObj == nullptr || spec == nullptr || restObj->session == nullptr)
        return RP_RC_BAD_ARG;
    Sess_o *session = restObj->session;
    if (rcCallback(restObj, 1, 0, 0, 0.0, 0) == RP_RC_ABORT)
        return RP_RC_ABORT;
    if (restObj->objectType == 5 || restObj->objectType == RP_OBJ_ANY)
        restObj->objectType = RP_OBJ_ANY;
    ZolRestoreGlobalData *g = restObj->globalData;
    if (g != nullptr)
        g->mountWaitMode = rmTapePromptOn(session) ? REST_MOUNT_WAIT : REST_MOUNT_NO_WAIT;
    fileSpec_t *req = nqrRequestFileSpec(spec);
    if (req == nullptr)
        return RP_RC_NO_MEMORY;
    if (spec->fsName != nullptr && fmSetFileSpace(req, spec->fsName) != 0) {
        fmDeleteFileSpec(req);
        return RP_RC_NO_MEMORY;
    }
    uint8_t confirms = (spec->ifNewer || (g != nullptr && g->replaceMode == REST_REPLACE_NO)) ? 1 : 0;
    clientOptions *co = rmClientOptions(session);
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

// Least bodies until the retry loop lands.
int nqrNoQryRestore(RestorePrivObject_t *, RestoreSpec_t *)
{
    return 131;
}

int nqrPerformObjectNQR(RestorePrivObject_t *, RestoreSpec_t *)
{
    return 131;
}
