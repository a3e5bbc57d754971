// The image restore of one volume and the point-in-time step after it.
#include "restore/rest_image.h"

#include <cstring>
#include <string>

#include "fileio/corr_table.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "restore/nqr_restore.h"
#include "restore/rest_pitrecon.h"
#include "restore/rest_setup.h"
#include "restore/restore_globals.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "taskstatus/image_driver.h"
#include "taskstatus/image_records.h"
#include "taskstatus/plugin_records.h"
#include "verbs/object_set_verbs.h"

// Restores one volume image and, when asked, brings the files on it to a later state.
// DoImageRestore creates an image object, gives it the destination and callback record, opens it,
// and then either recovers from a supplied list or picks an image by its information. After the
// image is closed, a table-of-contents token decides whether the files follow by a no-query
// restore or by a point-in-time reconcile. ImageRun holds what was allocated on the way, so that
// the returns in between need no cleanup of their own.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int RC_FS_NOT_FOUND = 124;
constexpr int RC_IMAGE_FS_NOT_FOUND = 266;
constexpr int RC_RETRY = 143;
// Values of the image information's word at which no reconcile follows.
constexpr uint32_t INFO_WORD_NONE = 0;
constexpr uint32_t INFO_WORD_NO_RECONCILE = 47;

// Clearing the pointer after the free allows the field to be freed again or refilled;
// DoImageRestore does so with destFs before ImageRun's destructor visits the same field.
void freeName(char **name) {
    if (*name != nullptr)
        VUD_FREE(*name);
    *name = nullptr;
}

// What DoImageRestore made and frees at its end.
struct ImageRun {
    imageObject_t *obj = nullptr;
    rCallBackData *record = nullptr;
    Attrib *attrib = nullptr;
    // Set only when makeDestination had to build a destination. One supplied in the restore
    // specification is merely borrowed by the image object and must not be freed here.
    fileSpec_t *ownDest = nullptr; // the destination made on the volume's file space
    // Has to follow imgOpen and imgClose exactly, as the destructor closes the image whenever this
    // is true.
    bool open = false;

    ~ImageRun() {
        // The close comes first because it needs the image object, which is deleted further down.
        if (open)
            imgClose(obj);
        if (record != nullptr) {
            for (char **p : {&record->srcHl, &record->srcLl, &record->srcFsName, &record->destHl,
                             &record->destLl, &record->destFs})
                freeName(p);
            VUD_FREE(record);
        }
        if (attrib != nullptr)
            VUD_FREE(attrib);
        delete_ImageObject(obj);
        fmDeleteFileSpec(ownDest);
    }
};

int finalCode(int rc) {
    return rc == RC_FS_NOT_FOUND ? RC_IMAGE_FS_NOT_FOUND : rc;
}

bool lanFreeOn(Sess_o *session) {
    clientOptions *opts = rmClientOptions(session);
    return opts != nullptr && opts->enablelanfree != 0;
}

nfDate pointInTime(const RestoreSpec_t *spec) {
    nfDate d;
    // Without a requested date the bound is plus infinite, so that no version is shut out for
    // being too new.
    if (spec->pitDateSet)
        return spec->pitDate;
    dateSetPlusInfinite(&d);
    return d;
}

// The destination of the image: the given one, or the volume's own place
// on its file space.  0 or 102.
int makeDestination(ImageRun &run, RestoreSpec_t *spec) {
    fileSpec_t *volume = spec->srcSpec;
    if (spec->destSpec != nullptr) {
        run.obj->destSpec = spec->destSpec;
        return 0;
    }
    // The new specification is stored in run before anything else is done with it, so the
    // destructor frees it on each path. It repeats the volume's names and file space id, which
    // sends the image back to where it came from.
    run.ownDest = fmNewFileSpec(volume->fs, volume->hl, volume->ll);
    if (run.ownDest == nullptr)
        return RP_RC_NO_MEMORY;
    fmSetfsID(run.ownDest, volume->fsID);
    run.obj->destSpec = run.ownDest;
    return 0;
}

// The volume's file space and character-set type from the image object's
// server table; without one (an object made without it) from the table of
// the restore specification.
struct VolumeEntry {
    uint32_t fsId = 0;
    uint8_t csType = 0;
    std::string fsName;
};

VolumeEntry volumeEntry(imageObject_t *obj, RestoreSpec_t *spec) {
    // Starts from the source specification's id and name with character-set type 0, then lets a
    // matching table entry override them. A missing table or entry therefore still gives usable
    // values.
    VolumeEntry v;
    fileSpec_t *volume = spec->srcSpec;
    v.fsId = volume->fsID;
    v.fsName = volume->fs != nullptr ? volume->fs : "";
    auto *table = static_cast<corrSTable_t *>(obj->serverFsTable);
    if (table == nullptr)
        table = spec->fsTable;
    if (table == nullptr)
        return v;
    _CorrSInfo *entry = table->ctFindItem(table, volume->fsID, volume->fs);
    if (entry == nullptr)
        return v;
    v.fsId = table->ctGetfsID(table, entry);
    v.csType = table->ctGetFsCsType(table, entry);
    const char *name = table->ctGetFilespaceName(table, entry);
    if (name != nullptr)
        v.fsName = name;
    return v;
}

// The no-query restore of the volume's files from the table of contents:
// the request names every object of the volume's file space.
int restoreFromToc(RestorePrivObject_t *restObj, RestoreSpec_t *spec, const VolumeEntry &v,
                   uint32_t token) {
    // Works on a duplicate of the volume's specification, as the request needs a path and file
    // name of its own while the caller's specification has to stay as it is.
    fileSpec_t *volume = spec->srcSpec;
    fileSpec_t *copy = fmFileSpecDup(volume);
    if (copy == nullptr)
        return RP_RC_NO_MEMORY;
    // The session is checked before the restore specification is touched, so a failure here leaves
    // it unchanged.
    int rc = CheckSession(restObj->session, SESS_NO_POLICY);
    if (rc != 0) {
        fmDeleteFileSpec(copy);
        return rc;
    }
    std::string ll = std::string(copy->dirDelimiterStr) + gStrOSAnyMatch;
    // spec->fsName keeps this pointer after the function has returned, so the name is copied into
    // the specification's memory pool and does not point into v.
    char *fsName = mpStrDup(spec->memPool, v.fsName.c_str());
    if (fsName == nullptr || fmSetFileSpace(copy, v.fsName.c_str()) != 0 ||
        fmSetPathName(copy, "") != 0 || fmSetFileName(copy, ll.c_str()) != 0) {
        fmDeleteFileSpec(copy);
        return RP_RC_NO_MEMORY;
    }
    fmSetfsID(copy, v.fsId);
    fmSetFsCsType(copy, 0);
    // From here the specification describes the whole file space. Only srcSpec is put back at the
    // end; the other settings made here remain in force after the call.
    spec->srcSpec = copy;
    spec->subdirs = 1;
    spec->objectSetType = 7;
    spec->fsName = fsName;
    spec->preservePath = PRESERVE_COMPLETE;
    if (restObj->globalData != nullptr) {
        restObj->globalData->overwriteMode = 2;
        restObj->globalData->replaceMode = 4;
    }
    rc = nqrSendObjectNQRRequest(restObj, spec, 1, token);
    if (rc == 0) {
        // Code 2 from the no-query run is taken as success and turned into 0.
        rc = nqrPerformObjectNQR(restObj, spec);
        if (rc == 2)
            rc = 0;
    }
    TRACE(TR_RESTORE, "DoImageRestore: no-query restore of '%s' from token %u, rc %d\n",
          v.fsName.c_str(), token, rc);
    // The original has to be back in place before the duplicate is freed, or srcSpec would point
    // at released memory.
    spec->srcSpec = volume;
    fmDeleteFileSpec(copy);
    return rc;
}

} // namespace

int DoImageRestore(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    if (restObj == nullptr || spec == nullptr || spec->srcSpec == nullptr)
        return RP_RC_BAD_ARG;
    // Image information handed in must be the plug-in's whole answer.
    if (spec->imageInfo != nullptr && spec->imageInfoLen != imgrec::INFO_SIZE) {
        TRACE(TR_RESTORE, "DoImageRestore: image information of %u bytes, not %u\n",
              spec->imageInfoLen, unsigned(imgrec::INFO_SIZE));
        return RP_RC_BAD_ARG;
    }
    corrSTable_t *fsTable = spec->fsTable;
    // 0 stands for no table of contents. The value is handed to the image object and later chooses
    // between restoreFromToc and rpDoPitRecon.
    const uint32_t token = fsTable != nullptr ? fsTable->ctGetTocSetToken(fsTable) : 0;
    ImageRun run;
    int rc = 0;
    run.obj = new_ImageObject(restObj->session, &rc, 0, spec->objectSetName, token);
    if (run.obj == nullptr) {
        TRACE(TR_RESTORE, "DoImageRestore: no image object, rc %d\n", rc);
        return finalCode(rc);
    }
    imageObject_t *obj = run.obj;
    obj->restoreKind = spec->imageType;
    obj->activeState = spec->anyState == 1 ? RP_STATE_ANY : RP_STATE_ACTIVE;
    obj->noPrompt = spec->confirm ? 0 : 1;
    // Zeroed memory is needed: the destructor frees the record's six name fields, and those never
    // filled must be null by then.
    run.record = static_cast<rCallBackData *>(VUD_CALLOC(1, sizeof(rCallBackData)));
    run.attrib = static_cast<Attrib *>(VUD_CALLOC(1, sizeof(Attrib)));
    if (run.record == nullptr || run.attrib == nullptr)
        return RP_RC_NO_MEMORY;
    obj->volumeSpec = spec->srcSpec;
    if ((rc = makeDestination(run, spec)) != 0)
        return rc;
    obj->restoreToFile = spec->imageRestoreToFile ? 1 : 0;
    obj->getOption = spec->imagePluginFlag;
    rpSetupImgRCBData(obj, run.record);
    imgSetRCallback(obj, restObj->callback, run.record);
    imgSetCBData(obj, restObj->userData);
    run.record->attrib = run.attrib;
    reinterpret_cast<uint8_t *>(run.attrib)[2] = 1;
    obj->tocSetToken = token;
    if (fsTable != nullptr) {
        _CorrSInfo *entry = fsTable->ctFindItem(fsTable, spec->srcSpec->fsID, spec->srcSpec->fs);
        if (entry != nullptr)
            obj->tocFsId = fsTable->ctGetfsID(fsTable, entry);
    }

    if ((rc = imgOpen(obj)) != 0) {
        TRACE(TR_RESTORE, "DoImageRestore: open failed, rc %d\n", rc);
        return finalCode(rc);
    }
    // Set only after a successful open, so a failed one is not followed by a close.
    run.open = true;
    obj->queryScope = 1;
    obj->activeState = spec->anyState == 1 ? RP_STATE_ANY : RP_STATE_ACTIVE;
    obj->pitDate = pointInTime(spec);

    // Image types 1 and 2 go through imgRecover with the supplied list. The other types need the
    // image information first, either as handed in or asked for through imgGetImageInfo.
    if (spec->imageType == 1 || spec->imageType == 2) {
        rc = imgRecover(obj, spec->imageRecoverList);
    } else {
        if (spec->imageInfo != nullptr) {
            // The length was compared with INFO_SIZE on entry, so copying that many bytes cannot
            // read past the caller's buffer.
            memcpy(obj->imageInfo, spec->imageInfo, imgrec::INFO_SIZE);
        } else if ((rc = imgGetImageInfo(obj)) != 0) {
            TRACE(TR_RESTORE, "DoImageRestore: image query failed, rc %d\n", rc);
            return finalCode(rc);
        }
        // ImageRun frees this field, so it has to own its string. Storing destSpec->fs itself
        // would free memory that belongs to the file specification.
        freeName(&run.record->destFs);
        if (obj->destSpec->fs != nullptr &&
            (run.record->destFs = StrDup(obj->destSpec->fs)) == nullptr)
            return RP_RC_NO_MEMORY;
        rc = imgRestorePick(obj);
        // One further attempt is made, and only with LAN-free enabled; otherwise 143 goes back to
        // the caller. The image is closed, the retry flag set and the image opened again. open is
        // false in between, so that a failed reopen is not closed a second time.
        if (rc == RC_RETRY && lanFreeOn(restObj->session)) {
            TRACE(TR_RESTORE, "DoImageRestore: retrying over LAN-free data movement\n");
            imgClose(obj);
            run.open = false;
            obj->lanFreeRetry = 1;
            if ((rc = imgOpen(obj)) != 0)
                return finalCode(rc);
            run.open = true;
            rc = imgRestorePick(obj);
        }
    }
    // The image is closed before the file-level step starts on the same session. Clearing open
    // keeps the destructor from closing it again.
    imgClose(obj);
    run.open = false;
    TRACE(TR_RESTORE, "DoImageRestore: image of '%s' done, rc %d\n",
          spec->srcSpec->fs != nullptr ? spec->srcSpec->fs : "", rc);

    const uint32_t infoWord = piRecGet32(obj->imageInfo, imgrec::INFO_WORD);
    // The file step needs a successful image restore, the caller's wish and a suitable information
    // word. With a word of 47, for example, the function returns here with 0 and the volume stays
    // as the image left it.
    if (rc == 0 && infoWord != INFO_WORD_NONE && infoWord != INFO_WORD_NO_RECONCILE &&
        spec->imageReconcile) {
        VolumeEntry v = volumeEntry(obj, spec);
        // The date held in the image information becomes the start of the reconcile, and the
        // requested point in time its end.
        piRecGetDate(obj->imageInfo, imgrec::INFO_INS_DATE, &spec->fromDate);
        if (token != 0)
            rc = restoreFromToc(restObj, spec, v, token);
        else
            rc = rpDoPitRecon(restObj, obj->fromNode, obj->volumeSpec, obj->destSpec, v.fsId,
                              spec->fromDate, pointInTime(spec), spec->imageReconcileDelete,
                              v.csType);
    }
    return finalCode(rc);
}
