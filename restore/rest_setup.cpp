// The set-up of a restore request by its kind and the hand-over of special
// objects to their drivers.
#include "restore/rest_setup.h"

#include <cstring>
#include <string>

#include "fileio/file_spec.h"
#include "fileio/file_subsystem_info.h"
#include "fileio/fs_register.h"
#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/memory_pools.h"
#include "foundation/strings.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "restore/rest_list.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/session_object.h"
#include "taskstatus/image_driver.h"
#include "taskstatus/image_records.h"
#include "taskstatus/maildb_driver.h"
#include "taskstatus/nas_driver.h"
#include "taskstatus/plugin_records.h"
#include "taskstatus/vm_functions.h"
#include "verbs/server_attrib.h"

// Readies a restore request according to its kind and hands objects that bypass the file list to
// their drivers. rpSetupRestSpec branches on func, adjusts the specification, prepares the file
// space for the kinds that need it and ends in rmInitFinalSpec. The hand-overs are separate
// entries; where a driver runs, it works with a zeroed callback record that is allocated for the
// call and freed before the return. Image deletion differs in that the chosen images are passed to
// rpAdd.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The session's boolean of the tape prompt.
constexpr int SESS_BOOL_TAPE_PROMPT = 43;

// The caller owns the record and must release names copied into it with freeRecordNames before
// freeing the record itself.
rCallBackData *newRecord() {
    return static_cast<rCallBackData *>(VUD_CALLOC(1, sizeof(rCallBackData)));
}

// Sets byte 1 of an otherwise zeroed block; callers here pass 3 for database and NAS restores and
// 1 for image deletion.
Attrib *newAttrib(uint8_t secondByte) {
    auto *a = static_cast<Attrib *>(VUD_CALLOC(1, sizeof(Attrib)));
    if (a != nullptr)
        reinterpret_cast<uint8_t *>(a)[1] = secondByte;
    return a;
}

char *dupOrNull(const char *s) {
    return s != nullptr ? StrDup(s) : nullptr;
}

// The names of a driver's restore specifications copied into the record.
void fillFromSpecs(rCallBackData *data, fileSpec_t *src, fileSpec_t *dest, bool withFs,
                   Sess_o *session) {
    // Clearing overwrites the name pointers without freeing them, so the record must be new or
    // already emptied. It also wipes attrib, which is why callers set that field after this call.
    memset(data, 0, sizeof *data);
    if (src != nullptr) {
        data->srcHl = dupOrNull(src->hl);
        data->srcLl = dupOrNull(src->ll);
        if (withFs)
            data->srcFsName = dupOrNull(src->fs);
        data->fsId = src->fsID;
    }
    if (dest != nullptr) {
        data->destHl = dupOrNull(dest->hl);
        data->destLl = dupOrNull(dest->ll);
        data->destFs = dupOrNull(dest->fs);
    }
    data->session = session;
    // Borrowed, unlike the names above: it must outlive the record's use and is not freed with it.
    data->destSpec = dest;
}

// Nulls each name it frees, so a second call finds nothing to release. The session, destSpec,
// attrib and message text are left alone because they are borrowed or freed by the callers.
void freeRecordNames(rCallBackData *data) {
    if (data == nullptr)
        return;
    for (char **p : {&data->srcHl, &data->srcLl, &data->srcFsName, &data->destHl, &data->destLl,
                     &data->destFs}) {
        if (*p != nullptr)
            VUD_FREE(*p);
        *p = nullptr;
    }
}

uint32_t listCount(LinkedList_t *list) {
    return list != nullptr ? llGetNumItems(list) : 0;
}

} // namespace

int DefaultSetupRestSpec(RestorePrivObject_t *, RestoreSpec_t *) {
    return 0;
}

int ImageSetupRestSpec(RestorePrivObject_t *, RestoreSpec_t *) {
    return 0;
}

int BackupSetSetupRestSpec(RestoreSpec_t *spec) {
    spec->objectSetType = 7;
    return 0;
}

// Chooses the selection flags from the system object type: 256 gives singleTree 1, treeSelect 1,
// filesOnly 0 and subdirs 1, whereas 0x8000 gives 0, 0, 1 and 1. The case-sensitivity call comes
// first and so is made for unlisted types too.
int SystemObjectsSetupRestSpec(RestoreSpec_t *spec) {
    fsubSetCaseSensitiveAware(0);
    int singleTree, treeSelect, filesOnly, subdirs;
    switch (spec->objType) {
    case 32: case 64: case 128: case 512: case 2048: case 0x4000: case 0x10000: case 0x20000:
    case 0x40000:
        singleTree = 1, treeSelect = 0, filesOnly = 1, subdirs = 0;
        break;
    case 256: case 4096: case 8192:
        singleTree = 1, treeSelect = 1, filesOnly = 0, subdirs = 1;
        break;
    case 0x8000: case 0x200000:
        singleTree = 0, treeSelect = 0, filesOnly = 1, subdirs = 1;
        break;
    // An unlisted type is no error: the request keeps its flags, both typeSelect values included,
    // and the setup continues.
    default:
        return 0;
    }
    spec->singleTree = singleTree;
    spec->treeSelect = treeSelect;
    spec->filesOnly = filesOnly;
    spec->subdirs = subdirs;
    spec->typeSelect1 = 0;
    spec->typeSelect2 = 0;
    return 0;
}

int FinishImageRestore(RestorePrivObject_t *) {
    return 0;
}

void SetRestartMsg(RestorePrivObject_t *, RestoreSpec_t *) {}

// With code 956, type 128 is recorded at once, while type 32 also needs a special part whose
// rebootRelevant is nonzero. Code 957 skips the type test, and other codes do nothing.
void SetRebootMsg(RestorePrivObject_t *restObj, RestoreSpec_t *spec, int code) {
    if (restObj == nullptr || spec == nullptr)
        return;
    if (code == 957) {
        rmSetRebootMsg(restObj, 957);
        return;
    }
    if (code != 956)
        return;
    uint32_t t = spec->objType;
    bool relevant = spec->special != nullptr && spec->special->rebootRelevant != 0;
    if (t == 128 || t == 512 || t == 0x4000 || t == 0x10000 ||
        ((t == 32 || t == 0x20000) && relevant))
        rmSetRebootMsg(restObj, 956);
}

// The kind's adjustments come first, then the file space, then rmInitFinalSpec, which therefore
// sees the settled flags and fsName. A failed file-space preparation ends the setup before that
// last step.
int rpSetupRestSpec(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    if (restObj == nullptr || spec == nullptr)
        return RP_RC_BAD_ARG;
    // A restart sets only the object type and the tape prompt, then leaves without the kind
    // switch, the file space or the final specification. dirsOnly wins if filesOnly is set too.
    if (spec->nqrRestart) {
        restObj->objectType = spec->dirsOnly ? RP_OBJ_DIRS : spec->filesOnly ? RP_OBJ_FILES
                                                                              : RP_OBJ_ANY;
        // The tape-prompt byte of the operation's replace policy.
        bool prompt = restObj->globalData != nullptr && restObj->globalData->mountWaitMode == 1;
        if (restObj->session != nullptr)
            restObj->session->sessSetBool(SESS_BOOL_TAPE_PROMPT, prompt ? 1 : 0);
        restObj->tapePromptCode = prompt ? RP_TAPE_PROMPT : RP_TAPE_NO_PROMPT;
        return 0;
    }
    // A point-in-time restore must also see inactive versions, as the one current on that date may
    // since have been replaced.
    if (spec->pitDateSet)
        rmSetActiveState(restObj, RP_STATE_ANY);
    // Accepts 0 to 21 except 18. Without this test a bad value would reach the default branch
    // below and be set up like a valid kind.
    if (spec->func > 21 || spec->func == 18 || spec->func < 0) {
        TRACE(TR_GENERAL,
              "%s(): restoreSpecP->func set to invalid value %d.  Aborting with "
              "rc=RC_SYSTEM_ERROR (131)\n",
              "rpSetupRestSpec", (int)spec->func);
        return RP_RC_INTERNAL;
    }
    bool prepare = false;
    switch (spec->func) {
    case 3: case 6: case 15:
        ImageSetupRestSpec(restObj, spec);
        break;
    case 4:
        BackupSetSetupRestSpec(spec);
        break;
    case 5:
        SystemObjectsSetupRestSpec(spec);
        prepare = true;
        break;
    case 7:
        DefaultSetupRestSpec(restObj, spec);
        break;
    case 9: case 10: case 19: case 20: case 21:
        break;
    // These two kinds succeed without rmInitFinalSpec, unlike the group above, which only skips
    // the adjustments and the file space.
    case 14: case 16:
        return 0;
    default: // 0, 1, 2, 8, 11, 12, 13, 17
        DefaultSetupRestSpec(restObj, spec);
        // Of the kinds that land here, 0, 1, 2, 12, 13 and 17 have their file space prepared; 8
        // and 11 go straight to the final step.
        prepare = spec->func != 8 && spec->func != 11;
        break;
    }
    if (prepare) {
        int rc = rpPrepareRestoreFileSpace(restObj, spec);
        if (rc != 0)
            return rc;
    }
    return rmInitFinalSpec(restObj, spec);
}

int rpPrepareRestoreFileSpace(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    char serverName[1025];
    // Starts empty so that a buffer left untouched after success means no name was given, and
    // fsName stays as it was.
    serverName[0] = '\0';
    int rc = fsPrepareFilespaceForRestore(restObj->session, spec->fsTable, nullptr, spec->srcSpec,
                                          serverName);
    if (rc != 0)
        return rc;
    if (serverName[0] != '\0') {
        char *copy = mpStrDup(spec->memPool, serverName);
        if (copy == nullptr)
            return RP_RC_NO_MEMORY;
        spec->fsName = copy;
    }
    return 0;
}

int DoRz4Restore(RestorePrivObject_t *, RestoreSpec_t *) {
    rCallBackData *record = newRecord();
    if (record == nullptr)
        return RP_RC_NO_MEMORY;
    // No relational-database restore exists on this platform: the record is
    // made and given back.
    VUD_FREE(record);
    return 0;
}

// Lends the restore object a fresh callback record for the length of the call. The previous cbData
// is put back before the record is freed, so no pointer to released memory remains there.
int DoVMRestore(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    rCallBackData *record = newRecord();
    if (record == nullptr)
        return RP_RC_NO_MEMORY;
    rCallBackData *saved = restObj->cbData;
    restObj->cbData = record;
    int rc = vmRestoreVM(restObj, spec);
    restObj->cbData = saved;
    VUD_FREE(record);
    return rc;
}

void rpSetupVelqRCBData(velqObject_t *, rCallBackData *data) {
    if (data != nullptr)
        memset(data, 0, sizeof *data);
}

void rpSetupNasRCBData(nasObject_t *obj, rCallBackData *data) {
    if (obj == nullptr || data == nullptr)
        return;
    fillFromSpecs(data, obj->fsSpec, obj->destSpec, false, obj->session);
}

void rpSetupImgRCBData(imageObject_t *obj, rCallBackData *data) {
    if (obj == nullptr || data == nullptr)
        return;
    fillFromSpecs(data, obj->volumeSpec, obj->destSpec, true, obj->session);
}

// Restores the listed databases one after another through the driver object in specialObject,
// which stays with the request. Without a list the loop is not entered and the result is 0.
int DoVelqRestore(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    auto *db = static_cast<velqObject_t *>(spec->specialObject);
    if (db == nullptr)
        return RP_RC_BAD_ARG;
    rCallBackData *record = newRecord();
    Attrib *attrib = newAttrib(3);
    char *message = static_cast<char *>(VUD_CALLOC(1, 4096));
    if (record == nullptr || attrib == nullptr || message == nullptr) {
        VUD_FREE(record);
        VUD_FREE(attrib);
        VUD_FREE(message);
        return RP_RC_NO_MEMORY;
    }
    rpSetupVelqRCBData(db, record);
    velqSetRCallback(db, restObj->callback, restObj->userData, record);
    // Set only now because rpSetupVelqRCBData zeroes the record. messageText shares the buffer
    // that is passed to velqRecv.
    record->attrib = attrib;
    record->messageText = message;

    int rc = 0;
    LinkedList_t *names = spec->special != nullptr ? spec->special->dbNames : nullptr;
    uint32_t count = listCount(names), index = 0;
    for (llNode_t *n = names != nullptr ? llGetNextItem(names, nullptr) : nullptr; n != nullptr;
         n = llGetNextItem(names, n), ++index) {
        auto *item = static_cast<rpVelqDbItem_t *>(llGetData(names, n));
        if (item == nullptr)
            continue;
        TRACE(TR_GENERAL, "DoVelqRestore for %s\n", item->name ? item->name : "");
        // Emptied for each item so that a message left by one database is not logged again for the
        // next.
        message[0] = '\0';
        // The third option marks the last item: three databases get 0, 0 and 1. index also
        // advances over items without data, which keeps it in step with count.
        const uint32_t options[3] = {(uint32_t)spec->subdirs, 0, index + 1 == count ? 1u : 0u};
        rc = velqRecv(db, item->restoreKind, item->name, item->secondName, nullptr, 4096, message,
                      item->values, &spec->pitDate, 0, nullptr, options);
        if (message[0] != '\0') {
            std::string text = std::string("Restore for ") + (item->name ? item->name : "") +
                               " terminated with msg \n " + message + "\n";
            TRACE(TR_GENERAL, "%s", text.c_str());
            LogMsg(text.c_str());
        }
    }
    // The driver object outlives this call, so the record is detached from it before being freed.
    velqSetRCallback(db, restObj->callback, restObj->userData, nullptr);
    VUD_FREE(attrib);
    VUD_FREE(message);
    VUD_FREE(record);
    return rc;
}

// Once the allocations succeed, this function uses up the NAS object: both later exits close and
// delete it and clear specialObject. If an allocation fails, the object stays with the request.
int DoNasRestore(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    auto *nas = static_cast<nasObject_t *>(spec->specialObject);
    if (nas == nullptr)
        return RP_RC_BAD_ARG;
    nas->objectState = (uint32_t)spec->anyState;
    rCallBackData *record = newRecord();
    Attrib *attrib = newAttrib(3);
    if (record == nullptr || attrib == nullptr) {
        VUD_FREE(record);
        VUD_FREE(attrib);
        return RP_RC_NO_MEMORY;
    }
    const char *srcFs = spec->srcSpec != nullptr ? spec->srcSpec->fs : nullptr;
    // Without a destination file space the source's is used: source /vol1 alone gives /vol1 for
    // both.
    const char *destFs = spec->destSpec != nullptr && spec->destSpec->fs != nullptr
                             ? spec->destSpec->fs
                             : srcFs;
    // Both specifications get the same fixed path and file name and can differ only in file space.
    // This must precede rpSetupNasRCBData, which copies the names into the record.
    bool named = nas->fsSpec != nullptr && nas->destSpec != nullptr &&
                 fmSetFileSpace(nas->fsSpec, srcFs ? srcFs : "") == 0 &&
                 fmSetPathName(nas->fsSpec, "/NAS") == 0 &&
                 fmSetFileName(nas->fsSpec, "/IMAGE") == 0 &&
                 fmSetFileSpace(nas->destSpec, destFs ? destFs : "") == 0 &&
                 fmSetPathName(nas->destSpec, "/NAS") == 0 &&
                 fmSetFileName(nas->destSpec, "/IMAGE") == 0;
    if (!named) {
        VUD_FREE(record);
        VUD_FREE(attrib);
        nasClose(nas);
        delete_NasObject(nas);
        spec->specialObject = nullptr;
        return RP_RC_NO_MEMORY;
    }
    rpSetupNasRCBData(nas, record);
    nasSetRCallback(nas, restObj->callback, restObj->userData, record);
    record->attrib = attrib;
    nas->sendFlag = 1; // marked for restore
    nas->objectState = (uint32_t)spec->anyState;

    nasRestorePick(nas);

    nasClose(nas);
    freeRecordNames(record);
    VUD_FREE(attrib);
    VUD_FREE(record);
    delete_NasObject(nas);
    spec->specialObject = nullptr;
    return 0;
}

// Finds the images in one of three ways, tried in order: a full image record, a query's object id
// with the source names, or a list the image driver makes. The first two make a single rpAdd call
// and return without opening the driver.
int DoImageDelete(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    fileSpec_t *src = spec->srcSpec;
    if (src == nullptr)
        return RP_RC_BAD_ARG;
    rpSpecialRequest_t *special = spec->special;
    if (special != nullptr && special->imageRecord != nullptr) {
        rpImageRecord_t *r = special->imageRecord;
        ServerAttrib qry{};
        qry.objId = r->objId;
        return rpAdd(restObj, spec, src->fsID, r->fs, r->hl, r->ll, src->connection, src->tsaType,
                     src->nameSpace, src->fs, nullptr, nullptr, nullptr, &qry, 0);
    }
    if (special != nullptr && special->queryObjId != nullptr) {
        ServerAttrib qry{};
        qry.objId = *special->queryObjId;
        return rpAdd(restObj, spec, src->fsID, src->fs, src->hl, src->ll, src->connection,
                     src->tsaType, src->nameSpace, src->fs, nullptr, nullptr, nullptr, &qry, 0);
    }

    int rc = 0;
    imageObject_t *img = new_ImageObject(restObj->session, &rc, 0, spec->objectSetName, 0);
    if (img == nullptr)
        return rc != 0 ? rc : RP_RC_NO_MEMORY;
    img->getOption = special != nullptr ? special->imageValue : 0;
    img->noPrompt = spec->confirm == 0 ? 1 : 0;
    img->activeState = spec->activeSelect == 1 ? 2 : spec->activeSelect == 2 ? 255 : 1;
    rCallBackData *record = newRecord();
    Attrib *attrib = newAttrib(1);
    if (record == nullptr || attrib == nullptr) {
        VUD_FREE(record);
        VUD_FREE(attrib);
        delete_ImageObject(img);
        return RP_RC_NO_MEMORY;
    }
    // Filled only when the request names no destination; a specification made from the source
    // names then stands in, and this function frees it.
    fileSpec_t *ownDest = nullptr;
    img->volumeSpec = src;
    if (spec->destSpec != nullptr) {
        img->destSpec = spec->destSpec;
    } else {
        ownDest = fmNewFileSpec(src->fs, src->hl, src->ll);
        img->destSpec = ownDest;
    }
    rpSetupImgRCBData(img, record);
    imgSetRCallback(img, restObj->callback, record);
    imgSetCBData(img, restObj->userData);
    record->attrib = attrib;

    LinkedList_t *images = nullptr;
    rc = imgOpen(img);
    if (rc == 0)
        rc = imgMakeImageList(img, &images);
    if (rc == 0 && images != nullptr) {
        for (llNode_t *n = llGetNextItem(images, nullptr); n != nullptr;
             n = llGetNextItem(images, n)) {
            auto *entry = static_cast<uint8_t *>(llGetData(images, n));
            // The record begins 4 bytes into the list entry, and the INFO offsets count from
            // there.
            const uint8_t *info = entry + 4;
            // Widening before the shift keeps the upper half: high 1 and low 5 give 4294967301.
            uint64_t objId = ((uint64_t)piRecGet32(info, imgrec::INFO_OBJID_HI) << 32) |
                             piRecGet32(info, imgrec::INFO_OBJID_LO);
            nfDate ins{};
            piRecGetDate(info, imgrec::INFO_INS_DATE, &ins);
            // The limits are inclusive: an image inserted exactly at pitDate, fromDate or toDate
            // is kept.
            if ((spec->pitDateSet && dateCmp(&ins, &spec->pitDate) > 0) ||
                (spec->fromDateSet && dateCmp(&ins, &spec->fromDate) < 0) ||
                (spec->toDateSet && dateCmp(&ins, &spec->toDate) > 0))
                continue;
            char name[1026];
            piRecGetText(info, imgrec::INFO_NAME, 1025, name, sizeof name);
            if (special != nullptr) {
                special->current.fs = src->fs;
                special->current.hl = src->hl;
                special->current.ll = name;
                special->current.objId = objId;
            }
            ServerAttrib qry{};
            qry.objId = objId;
            qry.insDate = ins;
            rc = rpAdd(restObj, spec, src->fsID, src->fs, src->hl, name, src->connection,
                       src->tsaType, src->nameSpace, src->fs, nullptr, nullptr, nullptr, &qry, 0);
            // The first failed add ends the loop; images added before it are not withdrawn here.
            if (rc != 0)
                break;
        }
    }
    if (images != nullptr)
        delete_LinkedList(images);
    // Runs even when opening or listing failed, but its result counts only if nothing failed
    // earlier, so the first error is returned.
    int closeRc = imgClose(img);
    if (rc == 0)
        rc = closeRc;
    // Both specifications are borrowed from the request or from ownDest, so they are detached
    // before the image object is deleted.
    img->volumeSpec = nullptr;
    img->destSpec = nullptr;
    freeRecordNames(record);
    VUD_FREE(attrib);
    VUD_FREE(record);
    fmDeleteFileSpec(ownDest);
    delete_ImageObject(img);
    return rc;
}
