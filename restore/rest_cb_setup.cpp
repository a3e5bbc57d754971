// Callback record set-up, media wait and list abort.
#include "restore/rest_cb_setup.h"

#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "options/option_object.h"
#include "restore/rest_list.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"

// Keeps the callback record in step with the entry being restored and turns media-wait answers
// into return codes. SetupCallback lends the record pointers into the entry and the request, so
// FreeRCBData is only for a record that owns its names. HandleMediaWaitCallBack remembers the last
// decision in tapePromptCode, which steers the next wait.
void FreeRCBData(rCallBackData *data) {
    if (data == nullptr)
        return;
    // srcFsName is not in this list and keeps its pointer. Clearing each freed name makes a second
    // call on the same record harmless.
    char **names[] = {&data->srcHl,  &data->srcLl,     &data->destHl,   &data->destLl,
                      &data->destFs, &data->waitText1, &data->waitText2};
    for (char **name : names) {
        if (*name != nullptr) {
            VUD_FREE(*name);
            *name = nullptr;
        }
    }
}

void SetupCallback(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestEntry_t *entry) {
    if (restObj == nullptr || restObj->cbData == nullptr || entry == nullptr)
        return;
    rCallBackData *d = restObj->cbData;
    d->fsId = entry->fsId;
    // For this type both file-space names come from the request's source, not from the entry.
    if (entry->tsaType == FS_TSA_NDS && spec != nullptr && spec->srcSpec != nullptr) {
        char *actual = const_cast<char *>(fmGetActualFileSpace(spec->srcSpec));
        d->srcFsName = actual;
        d->destFs = actual;
    } else {
        d->srcFsName = entry->fsName;
        d->destFs = entry->destFs;
    }
    d->srcHl = entry->hl;
    d->srcLl = entry->ll;
    d->destHl = entry->destHl;
    d->destLl = entry->destLl;
    d->attrib = &entry->attrib;
    d->replaceMode =
        restObj->globalData != nullptr ? restObj->globalData->replaceMode.load() : REST_REPLACE_PROMPT;
    d->session = restObj->session;
    d->activeVersion = (uint32_t)entry->isActive;
    d->journalHandle = spec != nullptr ? spec->journalHandle : nullptr;
    d->srcSpecByte = spec != nullptr && spec->srcSpec != nullptr ? spec->srcSpec->driveLetter : 0;
    d->hasDest = (uint32_t)entry->hasDest;
    d->destSpec = spec != nullptr ? spec->destSpec : nullptr;
    // These fields are reset so that values of the previous entry do not show up with this one.
    d->messageText = nullptr;
    d->deltaFile = 0;
    d->waitKind = 0;
    d->objectReady = 1;
    clientOptions *opts = rmClientOptions(restObj->session);
    d->auditLogSetting = opts != nullptr ? (uint32_t)opts->auditlogging : 0;
}

int rpAbort(RestorePrivObject_t *restObj, RestoreSpec_t *) {
    if (restObj == nullptr)
        return RP_RC_BAD_ARG;
    if (restObj->busy)
        return RP_RC_BUSY;
    rpDestroyRestList(restObj);
    rmDestroyMemPool(restObj);
    return 0;
}

int HandleMediaWaitCallBack(RestorePrivObject_t *restObj, int rc) {
    if (restObj == nullptr)
        return RP_RC_BAD_ARG;
    auto ask = [restObj](int code, int reason) {
        return rcbCall(restObj->callback, code, restObj->cbData, restObj->userData, reason);
    };
    int work = restObj->tapePromptCode;
    // Only these two states ask; the answer becomes the state for the switch below. If
    // RP_TAPE_NO_PROMPT is answered, this wait is reported and the next goes straight to the
    // report.
    if (work == RP_TAPE_PROMPT || work == RP_TAPE_910)
        work = ask(RCB_MEDIA_PROMPT, rc);
    switch (work) {
    case RC_CB_ABORT:
        // An abort sticks: later calls find it as the state and return it without asking.
        restObj->tapePromptCode = RC_CB_ABORT;
        return RC_CB_ABORT;
    case RP_TAPE_PROMPT:
    case RP_TAPE_NO_PROMPT: {
        int answer = ask(RCB_MEDIA_WAIT, rc);
        restObj->tapePromptCode = work;
        return answer == RC_CB_CONTINUE ? RP_RC_WAIT_MEDIA : answer;
    }
    case RP_TAPE_910:
    case RP_TAPE_912: {
        // Continuing after the failure report means going on without this object, hence the skip
        // code.
        int answer = ask(RCB_FAILED, RC_CB_USER_SKIPPED);
        restObj->tapePromptCode = work;
        return answer == RC_CB_CONTINUE ? RC_CB_SKIP : answer;
    }
    default:
        // An unknown answer counts as a wait, and the next call asks again.
        restObj->tapePromptCode = RP_TAPE_PROMPT;
        return RP_RC_WAIT_MEDIA;
    }
}
