// The file copy from snapshot volumes.
#include "restore/rest_filecopy.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fileio/back_operand.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_handle.h"
#include "fileio/net_attrib.h"
#include "fileio/obj_enum.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/file_primitives.h"
#include "platform/stdio_wrappers.h"
#include "restore/backup_copy.h"
#include "restore/rest_cb_setup.h"
#include "restore/rest_list.h"
#include "restore/restore_callback.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"

// Copies objects straight from snapshot volumes back to local paths. For each volume of the
// specification's list, rpDoFileCopy begins a scan, takes one object name at a time from the
// enumerator, works out its target, copies the data into a temporary file next to that target and
// renames it into place. The callback record is filled anew for each object and its pointers are
// valid only while that object is in work. Enumeration code 121 ends a volume normally; another
// failure ends the whole run.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

const char *kFn = "rpDoFileCopy";

void logFailure(const std::string &text, int rc, unsigned line) {
    trNlsLogPrintf(trSrcFile, line, TR_GENERAL, 5250, kFn, text.c_str(), rc, trSrcFile, line);
}

// Building a std::string from a null pointer is undefined, so null becomes the empty string before
// the log texts are put together.
std::string orEmpty(const char *s) { return s != nullptr ? s : ""; }

// The name an object of the snapshot has on its own volume: the part after
// the snapshot volume put after the volume it was taken of.  Empty when no
// pair of the volume list holds the object.
std::string ownPlace(LinkedList_t *pairs, const char *volume, const std::string &snapName) {
    // Takes the first pair whose snapshot volume is a path prefix of the object. With volume /home
    // and snapshot volume /snap/h, the object /snap/h/a/b gives /home/a/b.
    if (pairs == nullptr)
        return "";
    for (llNode_t *n = llGetNextItem(pairs, nullptr); n != nullptr; n = llGetNextItem(pairs, n)) {
        auto *item = static_cast<objEnumVolItem_t *>(llGetData(pairs, n));
        if (item == nullptr || item->volName == nullptr || item->snapVolName == nullptr)
            continue;
        // A null or empty volume name skips this filter, so the pair is then chosen by the
        // snapshot prefix alone. The names are compared without regard to case.
        if (volume != nullptr && *volume != '\0' && strcasecmp(item->volName, volume) != 0)
            continue;
        std::string snap = item->snapVolName;
        while (snap.size() > 1 && snap.back() == '/')
            snap.pop_back();
        if (snapName.compare(0, snap.size(), snap) != 0)
            continue;
        // The prefix has to end at a delimiter or at the end of the name; otherwise /snap/h would
        // also claim /snap/home/x, which belongs to another volume.
        if (snapName.size() > snap.size() && snapName[snap.size()] != '/')
            continue;
        std::string vol = item->volName;
        while (vol.size() > 1 && vol.back() == '/')
            vol.pop_back();
        return vol + snapName.substr(snap.size());
    }
    return "";
}

// A temporary name beside name, unique in this process.
std::string tempBeside(const std::string &name) {
    static unsigned counter;
    // The temporary name stays in the target's directory because a rename cannot cross file
    // systems. For /home/a/b in process 1234 the first name is /home/a/.b.vudcopy.1234.1. A name
    // without a delimiter is placed under "."; for /b the directory part is empty and the result
    // still starts with "/.b".
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "." : name.substr(0, slash);
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    char tail[64];
    snprintf(tail, sizeof tail, ".vudcopy.%ld.%u", (long)getpid(), ++counter);
    return dir + "/." + base + tail;
}

} // namespace

int rpDoFileCopy(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    if (restObj == nullptr || spec == nullptr)
        return RP_RC_BAD_ARG;

    // The objects come from the enumerator and not from a restore list, so the callback record is
    // set up from an all-zero entry. The fields that describe an object are filled in further
    // down, once its specifications exist.
    RestEntry_t emptyEntry;
    memset(&emptyEntry, 0, sizeof emptyEntry);
    SetupCallback(restObj, spec, &emptyEntry);

    char *objName = static_cast<char *>(VUD_MALLOC(OBJENUM_PATH_SIZE));
    char *destName = static_cast<char *>(VUD_MALLOC(OBJENUM_PATH_SIZE));
    char volName[OBJENUM_VOL_SIZE];
    if (objName == nullptr || destName == nullptr) {
        logFailure("Unable to allocate memory for file name.", RP_RC_NO_MEMORY, __LINE__);
        VUD_FREE(objName);
        VUD_FREE(destName);
        return RP_RC_NO_MEMORY;
    }
    // Nothing here is released automatically: each return after this point has to call freeNames,
    // each return inside a scan has to call objEnumScanEnd as well, and the file specifications
    // and handles open at that moment must be given back too.
    auto freeNames = [&]() {
        VUD_FREE(objName);
        VUD_FREE(destName);
    };
    if (spec->snapVolList == nullptr || spec->objEnum == nullptr) {
        logFailure("No object enum or snap volume list passed as parameter.", RP_RC_BAD_ARG,
                   __LINE__);
        freeNames();
        return RP_RC_BAD_ARG;
    }

    rCallBackData *cb = restObj->cbData;
    for (llNode_t *vn = llGetNextItem(spec->snapVolList, nullptr); vn != nullptr;
         vn = llGetNextItem(spec->snapVolList, vn)) {
        auto *vol = static_cast<rpSnapVolume_t *>(llGetData(spec->snapVolList, vn));
        if (vol == nullptr)
            continue;
        // Marked before the scan begins, so a volume whose scan fails at once also counts as
        // visited.
        vol->processed = 1;
        objEnumScanHandle_t *scan = nullptr;
        int rc = objEnumScanBegin(&scan, vol->volPairs);
        if (rc != 0) {
            logFailure("objEnumScanBegin() failed.", rc, __LINE__);
            freeNames();
            return rc;
        }
        for (;;) {
            // The buffers are reused for each object. An empty destName after the call is how the
            // code below sees that the enumerator gave no destination, so a name left from the
            // previous object must not survive.
            objName[0] = destName[0] = volName[0] = '\0';
            rc = objEnumGetNextObj(scan, spec->objEnum, objName, volName, destName);
            if (rc != 0)
                break;

            fileSpec_t *src = parseBackOperand(objName, &rc, 0);
            if (src == nullptr) {
                logFailure("parseBackOperand for file '" + orEmpty(objName) + "' failed.", rc,
                           __LINE__);
                objEnumScanEnd(scan);
                freeNames();
                return rc != 0 ? rc : RP_RC_NO_MEMORY;
            }
            // The source names a snapshot: its real volume is remembered, the
            // file space stays the snapshot's so that it is read from there.
            fmSetActualVolName(src, volName);
            fmSetVolNameAlias(src, src->fs);
            src->bSnapshotRoot = 1;

            // A destination given by the enumerator wins; otherwise the object goes back to its
            // place on the volume the snapshot was taken of, and the target is empty when no pair
            // matches.
            std::string target = destName[0] != '\0'
                                     ? std::string(destName)
                                     : ownPlace(vol->volPairs, volName, objName);
            fileSpec_t *dest = target.empty() ? nullptr : parseBackOperand(target.c_str(), &rc, 0);
            // A target equal to the source name is refused, since the copy would be renamed over
            // the very object it is read from. For this case and for an empty target rc can still
            // be 0 from the source's parse, so it is set to RP_RC_BAD_ARG; returning 0 would
            // report success.
            if (dest == nullptr || target == objName) {
                if (rc == 0)
                    rc = RP_RC_BAD_ARG;
                logFailure("parseBackOperand for file '" + target + "' failed.", rc, __LINE__);
                fmDeleteFileSpec(src);
                fmDeleteFileSpec(dest);
                objEnumScanEnd(scan);
                freeNames();
                return rc;
            }

            unsigned long long size = 0;
            psFileGetFileSize(objName, &size);
            // Two sets of attributes are kept: readAttrib serves the open of the source and the
            // callback record and takes the size found here, while createAttrib serves the open of
            // the temporary file. A file size of 0 falls back to the size in the attributes.
            Attrib readAttrib, createAttrib;
            memset(&readAttrib, 0, sizeof readAttrib);
            memset(&createAttrib, 0, sizeof createAttrib);
            fioGetAttrib(src, &readAttrib, 0);
            fioGetAttrib(src, &createAttrib, 0);
            if (size == 0)
                size = createAttrib.objSize;
            readAttrib.objSize = size;
            // The record borrows its strings from src and dest and its attributes from this
            // round's local variable, so it must not be used once they are gone.
            if (cb != nullptr) {
                cb->attrib = &readAttrib;
                cb->srcFsName = fmGetVolNameAlias(src);
                cb->srcHl = src->hl;
                cb->srcLl = src->ll;
                cb->destFs = dest->fs;
                cb->destHl = dest->hl;
                cb->destLl = dest->ll;
                cb->hasDest = 1;
                snprintf(cb->rebootOrigName, sizeof cb->rebootOrigName, "%s", orEmpty(dest->ll).c_str());
            }

            FIOHandle *in = nullptr;
            rc = fioOpen(src, &readAttrib, 1, nullptr, &in);
            if (rc != 0) {
                logFailure("fioOpen for file '" + orEmpty(objName) + "' failed with rc = " +
                               std::to_string(rc) + ".", rc, __LINE__);
                fmDeleteFileSpec(src);
                fmDeleteFileSpec(dest);
                objEnumScanEnd(scan);
                freeNames();
                return rc;
            }
            // The object is written beside its destination and renamed over it
            // only when the copy is complete.
            std::string temp = tempBeside(target);
            fileSpec_t *tempSpec = parseBackOperand(temp.c_str(), &rc, 0);
            FIOHandle *out = nullptr;
            if (tempSpec != nullptr)
                rc = fioOpen(tempSpec, &createAttrib, 4, nullptr, &out);
            else if (rc == 0)
                rc = RP_RC_NO_MEMORY;
            if (rc != 0) {
                logFailure("fioOpen for file '" + target + "' failed with rc = " +
                               std::to_string(rc) + ".", rc, __LINE__);
                fioClose(in);
                fmDeleteFileSpec(tempSpec);
                fmDeleteFileSpec(src);
                fmDeleteFileSpec(dest);
                objEnumScanEnd(scan);
                freeNames();
                return rc;
            }

            BackupCopyReaderCtx reader{in, nullptr};
            BackupCopyWriterCtx writer{out, restObj->callback, cb, restObj->userData, nullptr};
            int copyRc = FileBackupCopy(&reader, &writer);
            int result = 0;
            // A failed copy is reported to the callback, but the answer is dropped: the copy's own
            // code becomes the result and ends the run.
            if (copyRc != 0) {
                result = copyRc;
                rcbCall(restObj->callback, RCB_FAILED, cb, restObj->userData, copyRc);
            } else {
                int answer = rcbCall(restObj->callback, RCB_RESTORED, cb, restObj->userData, 0,
                                     size);
                if (answer == RC_CB_ABORT) {
                    trNlsLogPrintf(trSrcFile, __LINE__, TR_GENERAL, 1074, kFn, "rpNotify() failed.");
                    result = RC_CB_ABORT;
                } else if (answer != 0 && answer != RC_CB_CONTINUE) {
                    logFailure("rpNotify() failed.", answer, __LINE__);
                    result = answer;
                }
            }

            // Both handles are closed whatever happened before. A close failure is logged, but
            // becomes the result only when no earlier failure is held, so the caller gets the
            // first one.
            int closeRc = fioClose(in);
            if (closeRc != 0) {
                logFailure("fioClose for file '" + orEmpty(objName) + "' failed with rc = " +
                               std::to_string(closeRc) + ".", closeRc, __LINE__);
                if (result == 0)
                    result = closeRc;
            }
            closeRc = fioClose(out);
            // RC_ATTRIBS_NOT_SET from the temporary file's close is accepted: it is not logged,
            // leaves the result alone and lets the rename go ahead.
            if (closeRc != 0 && closeRc != RC_ATTRIBS_NOT_SET) {
                logFailure("fioClose for file '" + target + "' failed with rc = " +
                               std::to_string(closeRc) + ".", closeRc, __LINE__);
                if (result == 0)
                    result = closeRc;
            }
            // The test looks at the copy and the close of the output, not at result. If the
            // callback answers with an abort after a complete copy, the object is still renamed
            // into place and the run ends afterwards. In the other cases the temporary file is
            // removed and the old object stays.
            if (copyRc == 0 && (closeRc == 0 || closeRc == RC_ATTRIBS_NOT_SET)) {
                if (pkRename(temp.c_str(), target.c_str()) != 0) {
                    int renameRc = 104;
                    logFailure("fioClose for file '" + target + "' failed with rc = " +
                                   std::to_string(renameRc) + ".", renameRc, __LINE__);
                    if (result == 0)
                        result = renameRc;
                    pkRemove(temp.c_str());
                }
            } else {
                pkRemove(temp.c_str());
            }
            fmDeleteFileSpec(tempSpec);
            fmDeleteFileSpec(src);
            fmDeleteFileSpec(dest);
            // The specifications were just freed and readAttrib ends with this round, so the
            // pointers to them are cleared before the record is used for another object.
            if (cb != nullptr)
                memset(cb->rebootOrigName, 0, sizeof cb->rebootOrigName), cb->attrib = nullptr,
                    cb->srcHl = cb->srcLl = cb->destHl = cb->destLl = cb->destFs = cb->srcFsName =
                        nullptr;
            if (result != 0) {
                objEnumScanEnd(scan);
                freeNames();
                return result;
            }
        }
        // The inner loop is left only with a nonzero code. 121 means the volume has no more
        // objects and lets the next volume begin; other codes are failures of the enumerator.
        if (rc != 121) {
            logFailure("objEnumGetNextObj() failed.", rc, __LINE__);
            objEnumScanEnd(scan);
            freeNames();
            return rc;
        }
        objEnumScanEnd(scan);
    }

    // Reached only when each volume was enumerated to its end. The failure returns above skip
    // these steps and leave the busy mark and the list counters to the caller.
    freeNames();
    restObj->busy = 0;
    rpAbort(restObj, spec);
    restObj->listSize = 0;
    restObj->listCapacity = 0;
    return 0;
}
