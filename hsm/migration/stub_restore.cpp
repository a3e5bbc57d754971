// Stub restore and the recall progress callback.
#include "hsm/migration/stub_restore.h"

#include <cstring>

#include "fileio/file_attrib.h"
#include "fileio/net_attrib.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/dmapi/dmi_file.h"
#include "messages/trace.h"
#include "options/global_options.h"

#include <cstdio>
#include <string>

#include "fileio/corr_table.h"
#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/number_format.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/migration/progress_callbacks.h"
#include "messages/messages.h"
#include "options/error_reports.h"
#include "platform/console_keys.h"
#include "verbs/verb_services.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr size_t kMaxStubPath = 1279;

// The process's DMAPI session, opened when there is none.
bool haveSession() {
    uint64_t sid = dmiGetSid();
    if (sid == 0 || sid == ~0ull) {
        if (vudCreateSession(nullptr, 0, 0) != 0)
            return false;
        sid = dmiGetSid();
    }
    return sid != 0 && sid != ~0ull;
}

} // namespace

int moStubRestPossible(const char *fsName) {
    if (!haveSession()) {
        TRACE(TR_SM, "moStubRest(): no DMAPI session: no stub is made on %s\n",
              fsName != nullptr ? fsName : "");
        return RC_STUB_REST_UNAVAILABLE;
    }
    // The stub of a migrated object is a file whose migration record names
    // the object; the DMAPI layer's file state keeps no such records yet.
    TRACE(TR_SM, "moStubRest(): %s keeps no migration records: no stub is made\n",
          fsName != nullptr ? fsName : "");
    return RC_STUB_REST_UNAVAILABLE;
}

int moStubRest(Sess_o *, uint32_t fsId, const char *fsName, const char *path, Attrib *attrib,
               const s_midExtObjId *extObjId, int quiet) {
    if (optionsP == nullptr) {
        TRACE(TR_SM, "moStubRest(): optP is NULL!\n");
        return 109;
    }
    if (fsName == nullptr || path == nullptr || attrib == nullptr || extObjId == nullptr) {
        TRACE(TR_SM,
              "moStubRest(): fsAccess(%p), alias(%p), attrP(%p), extObjIdP(%p): one or more "
              "invalid argument(s)!\n",
              static_cast<const void *>(fsName), static_cast<const void *>(path),
              static_cast<const void *>(attrib), static_cast<const void *>(extObjId));
        return 109;
    }
    if (fioObjType(attrib) != ATTRIB_KIND_FILE || fioIsSymlinkAttrib(attrib))
        return 0;
    if (strlen(fsName) + strlen(path) > kMaxStubPath) {
        TRACE(TR_SM, "moStubRest(): fsAccess(%s), alias(%s): resulting file path too long!\n",
              fsName, path);
        return 128;
    }
    if (!haveSession()) {
        // Nothing is made a stub; the caller restores the data.
        TRACE(TR_SM, "moStubRest(): no DMAPI session: no stub is made\n");
        return RC_STUB_REST_UNAVAILABLE;
    }
    TRACE(TR_SM,
          "moStubRest(): fsAccess(%s), alias(%s), fsID(%u), fileSize(%llu), type(%x), "
          "adu_ino(%u), quiet(%d).\n",
          fsName, path, fsId, (unsigned long long)attrib->objSize, attrib->attrFlags,
          attrib->dep.inode, quiet);
    return moStubRestPossible(fsName);
}

namespace {

const char *nz(const char *s) { return s != nullptr ? s : ""; }

// The file-space name of the callback data's file-space id in the control
// block's server file-space table; "/" alone shows as empty.
const char *recallFsName(const rCallBackData *data) {
    const char *name = data->srcFsName;
    corrSTable_t *table = HSMGlobalCB::GetHsmCB()->corrTable;
    if (table != nullptr && table->ctFindItem != nullptr && table->ctGetFilespaceName != nullptr) {
        _CorrSInfo *item = table->ctFindItem(table, data->fsId, nullptr);
        if (item != nullptr)
            name = table->ctGetFilespaceName(table, item);
    }
    if (name == nullptr || strcmp(name, "/") == 0)
        return "";
    return name;
}

// q, then q again: the user stops the recall.
bool userQuits(clcRecallCallBackData_t *record) {
    if (record->keyboardTimer == nullptr) {
        record->keyboardTimer = dsCreateTimer();
        if (record->keyboardTimer == nullptr)
            return false;
        dsStartTimer(record->keyboardTimer, 1);
        return false;
    }
    if (!dsHasTimerPopped(record->keyboardTimer))
        return false;
    dsStartTimer(record->keyboardTimer, 1);
    return hsmUserQuitsTwice();
}

void addStat(unsigned index) { hsmStatVar.counter[index]++; }

} // namespace

int RecallNotifyFunc(int code, rCallBackData *data, void *userData, int rc, uint64_t, double,
                     int) {
    auto *record = static_cast<clcRecallCallBackData_t *>(userData);
    if (record == nullptr || data == nullptr)
        return RC_CB_CONTINUE;
    if (record->progressLevel != 0 && userQuits(record))
        return RC_CB_ABORT;
    const char *hl = nz(data->srcHl);
    const char *ll = nz(data->srcLl);
    switch (code) {
    case 1: {
        TRACE(TR_ENTER, "RecallNotifyFunc: start\n");
        if (TR_GENERAL || TR_SM) {
            char *text = nullptr;
            nlMessage(&text, 9200);
            snprintf(record->title, sizeof record->title, "%s", nz(text));
            VUD_FREE(text);
            TRACE(TR_GENERAL | TR_SM, "%s processing starting...\n", record->title);
        }
        record->progressTimer = dsCreateTimer();
        if (record->keyboardTimer == nullptr)
            record->keyboardTimer = dsCreateTimer();
        record->spare = 0;
        break;
    }
    case 2: {
        TRACE(TR_ENTER, "RecallNotifyFunc: restoring\n");
        const char *fs = recallFsName(data);
        if (record->progressLevel != 0) {
            record->totalSize = data->attrib != nullptr ? data->attrib->objSize : 0;
            record->shownBytes = 0;
            if (!HSMGlobalCB::GetHsmCB()->stdoutRedirected) {
                if (record->progressTimer != nullptr)
                    dsStartTimer(record->progressTimer, 3);
                if (record->keyboardTimer != nullptr)
                    dsStartTimer(record->keyboardTimer, 3);
            }
            char size[40] = " ";
            if (data->attrib == nullptr || fioObjType(data->attrib) != 2)
                numFormatUint64ToString(record->totalSize, size, sizeof size);
            nlprintf(9202, size, fs, hl, ll);
            printf("\n");
            fflush(stdout);
        }
        break;
    }
    case 3:
        TRACE(TR_ENTER, "RecallNotifyFunc: restored\n");
        TRACE(TR_AUDIT, "Recalled ==> %s%s%s\n", recallFsName(data), hl, ll);
        if (record->progressLevel != 0)
            nlprintf(11120);
        addStat(HSM_STAT_RECALLED);
        break;
    case 4: {
        TRACE(TR_ENTER, "RecallNotifyFunc: failed\n");
        const char *fs = recallFsName(data);
        TRACE(TR_AUDIT, "Failed ==> %s%s%s\n", fs, hl, ll);
        if (rc == 159) {
            nlprintf(1375, fs, hl, ll);
        } else {
            addStat(HSM_STAT_FAILED);
            nlprintf(11122);
            TRACE(TR_GENERAL | TR_SM, "Object %s%s%s failed rc=%d\n", fs, hl, ll, rc);
            std::string name = std::string(fs) + hl + ll;
            ProcessError2(rc, data->session, name.c_str(), nullptr, nullptr, 0, trSrcFile,
                          __LINE__);
        }
        break;
    }
    case 9:
        TRACE(TR_ENTER, "RecallNotifyFunc: finished\n");
        dsDestroyTimer(record->progressTimer);
        dsDestroyTimer(record->keyboardTimer);
        record->progressTimer = nullptr;
        record->keyboardTimer = nullptr;
        break;
    case 11: {
        TRACE(TR_ENTER, "RecallNotifyFunc: data unavailable\n");
        const char *fs = recallFsName(data);
        TRACE(TR_AUDIT, "Data Unavailable ==> %s%s%s\n", fs, hl, ll);
        addStat(HSM_STAT_FAILED);
        cuLogEvent(31, data->session, 14035, fs, hl, ll);
        break;
    }
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
        if (record->progressLevel == 0)
            break;
        switch (code) {
        case 20:
            printf("\n");
            nlprintf(1809);
            break;
        case 21:
            nlprintf(11025, nz(data->messageText));
            break;
        case 22:
            printf("\n");
            return RC_CB_CONTINUE;
        case 23:
            nlprintf(11551);
            break;
        default:
            nlprintf(11552);
            break;
        }
        fflush(stdout);
        break;
    case 87: {
        TRACE(TR_ENTER, "RecallNotifyFunc: LAN-free statistics\n");
        char b1[40], b2[40], b3[40], b4[40];
        TRACE(TR_AUDIT,
              "Recall VS Stats Bytes Sent: %s Bytes Recv: %s  Data Sent: %s  Data Recv: %s \n",
              nz(numFormatUint64ToMegKB(data->lfBytesSent, b1, sizeof b1)),
              nz(numFormatUint64ToMegKB(data->lfBytesRecv, b2, sizeof b2)),
              nz(numFormatUint64ToMegKB(data->lfDataSent, b3, sizeof b3)),
              nz(numFormatUint64ToMegKB(data->lfDataRecv, b4, sizeof b4)));
        break;
    }
    default:
        // A code this callback does not know is logged; the recall daemon
        // that runs the restore keeps running.
        TRACE(TR_SM, "RecallNotifyFunc: unexpected code %d for %s%s%s\n", code,
              recallFsName(data), hl, ll);
        cuLogEvent(31, data->session, 14027, recallFsName(data), hl, ll, code);
        return RECALL_CB_UNKNOWN_CODE;
    }
    return RC_CB_CONTINUE;
}
