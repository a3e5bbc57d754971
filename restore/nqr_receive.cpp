// The receive loop of a no-query restore.
#include "restore/nqr_receive.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/time.h>

#include "fileio/file_attrib.h"
#include "fileio/file_access.h"
#include "fileio/file_spec.h"
#include "fileio/fio_handle.h"
#include "foundation/fifo.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "restore/nqr_end.h"
#include "restore/nqr_object.h"
#include "restore/nqr_restart.h"
#include "restore/rest_mt_controller.h"
#include "restore/rest_mt_threads.h"
#include "restore/rest_write.h"
#include "restore/restore_callback.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/session_object.h"
#include "transforms/crypto.h"
#include "transforms/key_ring.h"
#include "transforms/lzw.h"
#include "transforms/message_digest.h"
#include "verbs/object_build.h"
#include "verbs/object_verbs.h"
#include "verbs/signon_verbs.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

// Runs one no-query restore pass: RestoreFiles receives verbs one at a time and hands each to its
// handler until the server ends the restore, receiving fails or a code comes up that classify does
// not absorb. An object is a header, its data verbs and an end verb; what they share sits in one
// RestoreData_t, with the transformer and key ring beside it in LoopState. The flags writing and
// needInit steer the data path: whether data is used, and whether the transformer must first be
// set up. After the loop the restart position is returned, the session drained and the directories
// finished.
static const char trSrcFile[] = __FILE_NAME__;

// The answer to GetVolumeInfo (verbs/object_set_verbs.h, whose restart
// entry would clash with the restart list's of rest_mt_threads.h here).
int cuSendGetVolumeInfoResp(Sess_o *session, uint8_t volumeType, const char *volumeName,
                            const uint8_t *recSpecs, uint16_t recSpecsLength);

namespace {

constexpr int CB_RESTORING = 2;
constexpr int CB_RESTORED = 3;
constexpr int CB_FAILED = 4;
constexpr int CB_MEDIA_PROMPT = 8;
constexpr int CB_WAKEUP = 10;
constexpr int CB_DATA_UNAVAILABLE = 11;
constexpr int CB_MEDIA_WAIT = 15;
constexpr int CB_VOLUME = 30;
constexpr int CB_WRONG_KEY = 83;
constexpr int CB_KEY_CHECK_SKIPPED = 86;
constexpr uint8_t kConfirmYes = 1;
constexpr uint8_t kConfirmSkip = 3;
constexpr uint8_t kMountWait = 1, kMountAbort = 2, kMountSkip = 3, kMountNoPrompts = 4;
constexpr int RC_NEWER_SERVER_SET = 4218;
// Compared with the masked bits of flagsA as they stand, without shifting them down.
constexpr uint8_t kMigratedState = 0x10, kPremigratedState = 0x08;

// Lives for one call of RestoreFiles. It owns crypto and keyRing; restObj, spec and migrState
// belong to the caller, and migrState may be null.
struct LoopState {
    RestorePrivObject_t *restObj;
    RestoreSpec_t *spec;
    RestoreData_t *d;
    Sess_o *session;
    Crypto *crypto = nullptr;
    keyRingObject *keyRing = nullptr;
    int *migrState;
    const NqrRestartPoint *restartIn; // the caller's restart position as it came
    time_t startTime;
    // While this is true the server may still have verbs under way, and leaving the loop means
    // draining them.
    bool endNotSeen = true;
    // Drops the remaining data of the current object although writing is still set; the next
    // header clears it.
    bool skipRest = false;
};

bool inList(int rc, std::initializer_list<int> list) {
    for (int x : list)
        if (x == rc)
            return true;
    return false;
}

// May be called repeatedly, since the pointer is cleared. It runs at each object's end, after key
// errors and once more after the loop.
void endTransformer(LoopState &s) {
    if (s.crypto != nullptr)
        delete_Crypto(s.crypto);
    s.crypto = nullptr;
}

// When this is false the mount handler sends no reply to the server; without global data waiting
// counts as off.
bool mountWaitOn(const RestorePrivObject_t *restObj) {
    return restObj->globalData != nullptr &&
           restObj->globalData->mountWaitMode == REST_MOUNT_WAIT;
}

uint8_t migState(const Attrib &a) {
    return a.flagsA & ATTRIB_A_MIGSTATE_MASK;
}

// A migrated file restored as a stub: open, the stub instead of the data,
// close, the attributes of file and directory.
int restoreAsStub(LoopState &s) {
    RestoreData_t *d = s.d;
    // The header already decided against the object, so neither a file nor a stub is made.
    if (!d->writing)
        return 0;
    // Rounds the size up to whole 4096-byte blocks and gives it in KB: 5000 bytes make 2 blocks
    // and so 8, 4096 bytes make 4, an empty file 0.
    d->attrib.dep.sizeKB = 4 * uint64_t(std::ceil(double(d->attrib.objSize) / 4096.0));
    int rc = rcOpenForRestore(s.restObj, s.spec, d, &d->attrib, 0);
    if (rc != 0)
        return rc;
    int answer = rcCallback(s.restObj, CB_RESTORING, 0, 0, 0, 0);
    // The file is already open when the user is asked, so a refusal has to remove it again.
    if (answer != RC_RW_CONTINUE) {
        rcDiscardPartial(d);
        d->writing = 0;
        return answer;
    }
    rc = rcStubRest(s.restObj, d);
    // The file is closed before its attributes are set, so that no late write changes the times
    // just restored. The parent directory follows, because making an entry changed its times too.
    rcCloseFileHandle(s.restObj, d);
    if (rc == 0) {
        FIOChgAttrib(d->destSpec, &d->attrib);
        if (d->parentSpec != nullptr)
            FIOChgAttrib(d->parentSpec, &d->parentAttrib);
    }
    // Data verbs that still come for this object are ignored from here on.
    d->writing = 0;
    // The callback gets the stub's result and runs in both cases. An error of the stub then goes
    // before the callback's answer.
    answer = rcCallback(s.restObj, CB_RESTORED, rc, 0, 0, 0);
    return rc != 0 ? rc : (answer == RC_RW_CONTINUE ? 0 : answer);
}

bool stubWanted(const LoopState &s) {
    const uint8_t m = migState(s.d->attrib);
    // A stub is taken only when the caller's switch is 1 and the object has no ACL data; otherwise
    // the full data is restored.
    return (m == kMigratedState || m == kPremigratedState) && s.d->attrib.aclSize == 0 &&
           s.migrState != nullptr && *s.migrState == 1;
}

int onData(LoopState &s) {
    RestoreData_t *d = s.d;
    if (s.skipRest)
        return 0;
    // Stands before the test of writing, because the data of a symbolic link is its target text
    // and does not go through the file path.
    if (fioIsSymlinkAttrib(&d->attrib))
        return HandleSymLink(s.restObj, s.spec, d);
    if (!d->writing ||
        (migState(d->attrib) == kMigratedState && d->attrib.aclSize == 0 && s.migrState != nullptr &&
         *s.migrState == 1))
        return 0;
    // Records the verb under its header form: framed, extended with 12 bytes, or short with 4.
    if (d->verbCode == vc::FramedData)
        d->framedStart = d->verb;
    else if (d->extHeader)
        d->extStart = d->verb;
    else
        d->shortStart = d->verb;
    if (d->needInit) {
        // May create s.crypto, which then serves the further data verbs until the object ends.
        int rc = rcInitDataTransformer(d, s.restObj, &s.crypto, s.keyRing);
        if (rc == RC_RW_SKIP_DATA) {
            s.skipRest = true;
            return 0;
        }
        // Setting skipRest keeps later data verbs of the object from raising and reporting the
        // same error again.
        if (rc == RC_RW_BAD_ENCR_TYPE) {
            s.skipRest = true;
            return rc;
        }
        if (rc != 0) {
            // A partly collected buffer is of no use after the failure, and must not be continued
            // by the next object.
            if (d->fdb != nullptr)
                VUD_FREE(d->fdb);
            d->fdb = nullptr;
            d->partialFdb = 0;
            return rc;
        }
        // The start of the data is not complete yet. needInit stays set, so the next data verb
        // comes back to the set-up and continues it.
        if (d->partialFdb)
            return 0;
        // A further data stream of the same object (after a stream marker)
        // goes on in the file already open.
        if (d->handle != nullptr)
            d->needInit = 0;
    }
    return rcWriteFile(s.restObj, s.spec, d, s.crypto, s.keyRing);
}

// skipRest is cleared after a failed header as well; writing alone then decides about the data of
// the new object.
int onHeader(LoopState &s) {
    RestoreData_t *d = s.d;
    int rc = ProcessInsNormVerb(s.restObj, s.spec, d);
    if (rc == 0 && stubWanted(s))
        rc = restoreAsStub(s);
    s.skipRest = false;
    return rc;
}

// Objects of this verb are always made as stubs, whatever migrState says.
int onMigrHeader(LoopState &s) {
    RestoreData_t *d = s.d;
    d->writing = 0;
    d->needInit = 0;
    d->skipped = 0;
    // Goes back to the position the caller came with. If the header then fails before its name is
    // recorded, that position is what a later restart gets. restartIn is never null, since
    // RestoreFiles puts an empty one in its place.
    snprintf(d->lastName, sizeof d->lastName, "%s", s.restartIn->name);
    d->lastComplete = s.restartIn->complete ? NQR_LAST_COMPLETE : NQR_LAST_OPEN;
    int rc = ProcessInsNormVerb(s.restObj, s.spec, d);
    if (rc == 0)
        rc = restoreAsStub(s);
    s.skipRest = false;
    return rc;
}

int onEndTxn(LoopState &s) {
    if (s.session->sessTestFuncMap(29))
        s.session->sessFlushEvent();
    // An abort vote of the server is only traced; the answer below is the same in both cases.
    if (cuGetU8(s.d->verb, 4) == 2)
        TRACE(TR_RESTORE, "RestoreFiles: the server votes abort, reason %d\n",
              (int)cuGetU8(s.d->verb, 5));
    return cuEndTxnResp(s.session, 1, 0);
}

int onStreamMarker(LoopState &s) {
    RestoreData_t *d = s.d;
    // Only marker type 2 matters here: the current data stream is over and another one of the same
    // object may follow.
    if (cuGetU8(d->verb, 12) != 2 || !d->writing)
        return 0;
    int rc = 0;
    // Expansion and decryption can hold back bytes, which must reach the file before the next
    // stream starts afresh. RC_RW_FINISHED is the normal end of such a flush.
    if (!d->needInit && d->handle != nullptr && (d->compressed || s.crypto != nullptr)) {
        d->finalFlush = 1;
        rc = rcWriteFile(s.restObj, s.spec, d, s.crypto, s.keyRing);
        d->finalFlush = 0;
        if (rc == RC_RW_FINISHED)
            rc = 0;
    }
    if (d->handle != nullptr)
        fioResetHandleMarkers(d->handle);
    // The next data verb sets up the transformer again; because the file is still open it goes on
    // in that file.
    d->needInit = 1;
    return rc;
}

int onDedupChunk(LoopState &s, bool *fatal) {
    RestoreData_t *d = s.d;
    // The first chunk of an object starts the MD5 digest; the further chunks find dedupActive set
    // and add to the same one.
    if (!d->dedupActive) {
        int drc = 0;
        delete d->objectDigest;
        d->objectDigest = new Digest(CRYPTO_DIGEST_MD5, drc);
        if (drc == 0)
            drc = d->objectDigest->DigestInit();
        if (drc != 0) {
            TRACE(TR_RESTORE, "RestoreFiles: could not create a new digest, rc = %d\n", drc);
            *fatal = true;
            return drc;
        }
        d->dedupActive = 1;
    }
    // Chunks are compressed one by one, so the bytes held back from the previous chunk are written
    // before the expansion is started anew.
    if (!d->needInit && d->compressed && d->handle != nullptr) {
        d->finalFlush = 1;
        int rc = rcWriteFile(s.restObj, s.spec, d, s.crypto, s.keyRing);
        d->finalFlush = 0;
        if (rc != 0 && rc != RC_RW_FINISHED)
            return rc;
    }
    d->chunkLen = cuGetU32(d->verb, 15);
    // Each chunk says for itself whether it is compressed; compressed and plain chunks may
    // alternate within one object.
    if (cuGetU8(d->verb, 23)) {
        d->compressed = 1;
        int rc = s.restObj->expansion->cmInitExpand(s.restObj->expansion, 16);
        if (rc != 0 && rc != RC_RW_CONTINUE)
            return rc;
    } else {
        d->compressed = 0;
    }
    return 0;
}

int onEndDataStream(LoopState &s, bool *fatal) {
    uint16_t len = 0;
    const uint8_t *md5 = nullptr;
    // Caught here and not in RestoreFiles, because a damaged digest verb is to end the pass; the
    // general handler would leave the decision to classify.
    try {
        md5 = cuGetVcharData(s.d->verb, 15, NQR_END_DATA_STREAM_VAR, &len);
    } catch (int thrown) {
        *fatal = true;
        return thrown;
    }
    // A shorter digest is filled up with zeros and a longer one cut to the buffer, so nothing of
    // an earlier digest remains.
    memset(s.d->serverMD5, 0, sizeof s.d->serverMD5);
    memcpy(s.d->serverMD5, md5, len < sizeof s.d->serverMD5 ? len : sizeof s.d->serverMD5);
    return 0;
}

int onRestoreObjectInfo(LoopState &s) {
    cuCheckVerbCode(s.d->verb, vc::RestoreObjectInfo, NQR_RESTORE_OBJECT_INFO_LEN);
    const uint16_t lanFree = cuGetU16(s.d->verb, 13);
    const uint16_t lan = cuGetU16(s.d->verb, 15);
    {
        // The timestamp lies in the specification that other threads share. The lock is held for
        // this one store and released before anything is queued.
        SpecLockGuard held(s.restObj->controller);
        cuGetDate(s.d->verb, 17, &s.spec->restartTimestamp);
    }
    // The offer of further sessions is dropped when the restore is to stay on one.
    if (TEST_NQRONESRVSESS.set)
        return 0;
    if (s.restObj->monQueue == nullptr) {
        TRACE(TR_RESTORE, "RestoreFiles: session offer (%u LAN-free, %u LAN) without a monitor\n",
              (unsigned)lanFree, (unsigned)lan);
        return 0;
    }
    // The entry passes to the monitor once it is queued. If queueing fails it still belongs to
    // this function and is freed.
    auto *e = static_cast<restMonQData_t *>(VUD_CALLOC(1, sizeof(restMonQData_t)));
    if (e == nullptr)
        return RC_RW_NO_MEMORY;
    e->spec = s.spec;
    e->restObj = s.restObj;
    e->lanFreePath = lanFree;
    e->lanPath = lan;
    e->retCode = 0;
    e->bEndRequest = 0;
    e->lanFreeSession = s.session->sessGetUint8(61) == 1 ? 1 : 0;
    int rc = s.restObj->monQueue->fifoQinsert(s.restObj->monQueue, e);
    if (rc != 0) {
        VUD_FREE(e);
        return rc;
    }
    return 0;
}

uint32_t testValue(const TestFlag &flag) {
    return flag.set ? uint32_t(flag.number) : 0;
}

int onGetVolumeInfo(LoopState &s) {
    rCallBackData *cb = s.restObj->cbData;
    const uint8_t order = cuGetU8(s.d->verb, 13);
    const uint8_t number = cuGetU8(s.d->verb, 14);
    if (cb == nullptr)
        return RP_RC_INTERNAL;
    // 1 and 3 are passed on as they are; any other value becomes 2.
    cb->volumeOrder = order == 1 ? 1 : order == 3 ? 3 : 2;
    cb->volumeNumber = number;
    int answer = rcCallback(s.restObj, CB_VOLUME, 0, 0, 0, 0);
    uint8_t recSpecs[16];
    const uint32_t values[4] = {testValue(TEST_PVRBLOCKSIZET), testValue(TEST_PVRBLOCKSIZED),
                                testValue(TEST_PVRNUMBUFFST), testValue(TEST_PVRNUMBUFFSD)};
    // Writes each value with its highest byte first, whatever the byte order of the machine:
    // 0x00010200 becomes 00 01 02 00.
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
            recSpecs[4 * i + b] = uint8_t(values[i] >> (24 - 8 * b));
    // The callback may have filled the name buffer to its last byte, so the end is set before it
    // is read as a string.
    cb->volumeName[sizeof cb->volumeName - 1] = '\0';
    // The reply goes out before the callback's answer is considered, so the server is not left
    // waiting when the user wants to stop.
    int rc = cuSendGetVolumeInfoResp(s.session, cb->volumeKind == 1 ? 2 : 1, cb->volumeName,
                                     recSpecs, sizeof recSpecs);
    return answer != RC_RW_CONTINUE ? answer : rc;
}

// A tape mount request of the server.
int onMediaMount(LoopState &s) {
    RestorePrivObject_t *restObj = s.restObj;
    RestoreData_t *d = s.d;
    char devClass[NQR_MOUNT_TEXT_SIZE] = "";
    char volume[NQR_MOUNT_TEXT_SIZE] = "";
    const cliType_t type = cuGetClientType(s.session);
    try {
        // A request can come in the middle of an object. While one is being written its names are
        // in use and must not be replaced; otherwise the names are taken from the request.
        if (!d->writing) {
            d->hlName[0] = d->llName[0] = '\0';
            cuExtractVchar(KIND_HL_NAME, d->verb, d->verb + 12, d->verb + NQR_MEDIA_MOUNT_VAR,
                           d->hlName, sizeof d->hlName, s.session, 0, type, "hl");
            cuExtractVchar(KIND_LL_NAME, d->verb, d->verb + 16, d->verb + NQR_MEDIA_MOUNT_VAR,
                           d->llName, sizeof d->llName - 1, s.session, 0, type, "ll");
            cuExtractSlashHack(d->hlName, d->llName,
                               s.spec->srcSpec != nullptr && s.spec->srcSpec->dirDelimiter != 0
                                   ? s.spec->srcSpec->dirDelimiter
                                   : '/');
            snprintf(d->aliasPath, sizeof d->aliasPath, "%s%s", d->hlName, d->llName);
        }
        cuExtractVchar(KIND_PLAIN, d->verb, d->verb + 4, d->verb + NQR_MEDIA_MOUNT_VAR, devClass,
                       sizeof devClass, s.session, 0, type, "devClassName");
        cuExtractVchar(KIND_PLAIN, d->verb, d->verb + 8, d->verb + NQR_MEDIA_MOUNT_VAR, volume,
                       sizeof volume, s.session, 0, type, "volumeName");
    } catch (int thrown) {
        return thrown;
    }
    int rc = 0;
    // This specification only gives the callbacks names to show. It belongs to this function, and
    // the object's own destSpec is not touched.
    fileSpec_t *dest = SetDestination(s.spec, d->fsNameBuf, d->hlName, d->llName, &d->attrib,
                                      nullptr, 0, 0, restObj, &rc);
    if (dest == nullptr)
        return rc;
    rCallBackData saved{};
    rCallBackData *cb = restObj->cbData;
    // SetupCallBack is about to point the callback data at dest, which does not outlive this call,
    // so the old destination fields are kept.
    if (cb != nullptr)
        CopyCallBack(&saved, cb);
    SetupCallBack(restObj, s.spec, d, dest);
    char *oldText1 = cb != nullptr ? cb->waitText1 : nullptr;
    char *oldText2 = cb != nullptr ? cb->waitText2 : nullptr;
    if (cb != nullptr) {
        // Points at local buffers; the old pointers must be back in place before the function
        // returns.
        cb->waitText1 = devClass;
        cb->waitText2 = volume;
    }
    // Each return below this point goes through here. It frees dest and takes the pointers to it
    // and to the local texts out of the callback data.
    auto finish = [&](int result) {
        fmDeleteFileSpec(dest);
        if (cb != nullptr) {
            cb->waitText1 = oldText1;
            cb->waitText2 = oldText2;
            CopyCallBack(cb, &saved);
        }
        return result == RC_RW_CONTINUE ? 0 : result;
    };
    const bool waitOn = mountWaitOn(restObj);
    if (d->nqrRestart && !IsThisTheRestartItem(restObj, d)) {
        // Before the restart position: the volume is not needed.
        if (waitOn)
            rc = cuMediaMountResp(s.session, kMountSkip);
        return finish(rc);
    }
    if (strcmp(d->lastName, d->aliasPath) != 0)
        nqrNewLastObject(d); // a mount request comes before the object's header

    // The last answer is kept between requests, so a choice meant to last is not asked for again.
    int answer = restObj->tapePromptCode;
    bool prompt = false;
    // This answer skips one volume. The same device class and volume are skipped again without
    // asking, while a different volume brings a new prompt.
    if (answer == RP_TAPE_911) {
        if (strcmp(devClass, restObj->skippedDevClass) != 0 ||
            strcmp(volume, restObj->skippedVolume) != 0) {
            answer = RP_TAPE_PROMPT;
            prompt = true;
        }
    } else if (answer == RP_TAPE_PROMPT || answer == RP_TAPE_910) {
        prompt = true;
    }
    // Without mount waiting nobody is asked and the stored answer is used as it is.
    if (prompt && waitOn) {
        answer = rcCallback(restObj, CB_MEDIA_PROMPT, 0, 0, 0, 0);
        if (answer == RP_TAPE_911) {
            snprintf(restObj->skippedDevClass, sizeof restObj->skippedDevClass, "%s", devClass);
            snprintf(restObj->skippedVolume, sizeof restObj->skippedVolume, "%s", volume);
        }
    }
    int result = 0;
    switch (answer) {
    case RP_TAPE_NO_PROMPT:
        if (waitOn) {
            result = cuMediaMountResp(s.session, kMountNoPrompts);
            // Later requests are then neither prompted for nor answered, because mountWaitOn turns
            // false.
            restObj->globalData->mountWaitMode = REST_MOUNT_NO_WAIT;
        }
        if (result == 0)
            rcCallback(restObj, CB_MEDIA_WAIT, 0, 0, 0, 0);
        break;
    case RP_TAPE_PROMPT:
        if (waitOn)
            result = cuMediaMountResp(s.session, kMountWait);
        if (result == 0)
            rcCallback(restObj, CB_MEDIA_WAIT, 0, 0, 0, 0);
        break;
    case RP_RC_ABORT:
        // The result of the reply is ignored, since the abort is returned in any case.
        if (waitOn)
            cuMediaMountResp(s.session, kMountAbort);
        result = RP_RC_ABORT;
        rcDiscardPartial(d);
        rcFreeDestination(d);
        d->writing = 0;
        break;
    // 910 is asked again at the next request, 911 for another volume, and 912 not at all; for the
    // current object they have the same effect.
    case RP_TAPE_910:
    case RP_TAPE_911:
    case RP_TAPE_912:
        if (waitOn)
            result = cuMediaMountResp(s.session, kMountSkip);
        rcCallback(restObj, CB_FAILED, RC_RW_USER_SKIP, 0, 0, 0);
        rcCallback(restObj, CB_WAKEUP, 0, 0, d->elapsed, 3);
        rcDiscardPartial(d);
        rcFreeDestination(d);
        d->writing = 0;
        break;
    default:
        // Not an answer to a mount: nothing is sent, and the next request
        // asks again.
        answer = RP_TAPE_PROMPT;
        break;
    }
    // The next request starts from this answer.
    restObj->tapePromptCode = answer;
    return finish(result);
}

// What a non-zero result of one verb does: 0 to go on with the stream, or
// the code that ends it.
int classify(LoopState &s, int rc) {
    RestorePrivObject_t *restObj = s.restObj;
    RestoreData_t *d = s.d;
    // The object is lost: it is written no further, and what it had begun
    // does not stay.
    auto loseObject = [&]() {
        // An object already passed over by choice is not counted as failed; one being written is.
        if (d->writing)
            d->failed = 1;
        d->writing = 0;
        rcDiscardPartial(d);
    };
    auto stopObject = [&](int code, int reported) {
        // Only the first error of an object counts; later ones find writing at 0 and change
        // nothing. While needInit is set nothing has been begun, so there is nothing to remove or
        // report.
        if (d->writing && !d->failed) {
            d->writing = 0;
            if (!d->needInit) {
                rcDiscardPartial(d);
                rcCallback(restObj, code, reported, 0, 0, 0);
            }
        }
    };
    if (inList(rc, {144, 159, 236, 4582})) {
        stopObject(CB_FAILED, rc);
        return 0;
    }
    // These are not reported from here. Among them are 109 and 128 for a destination that cannot
    // be made and 122 for unknown attributes; 136 for a malformed header is not, and so normally
    // ends the restore.
    if ((rc >= 104 && rc <= 110) || (rc >= 116 && rc <= 119) || rc == 122 ||
        (rc >= 128 && rc <= 130) || inList(rc, {137, 150, 164, 165, 166, 167, 172, 176, 207, 274,
                                                935, -250})) {
        // The object is lost; the restore goes on.
        loseObject();
        return 0;
    }
    // Treated like the codes above but with a failure report, for instance 4221 for a system
    // state.
    if (inList(rc, {197, 204, 209, 288, 435, 933, 4221, 5751})) {
        loseObject();
        rcCallback(restObj, CB_FAILED, rc, 0, 0, 0);
        return 0;
    }
    if (rc == 285) {
        d->writing = 0;
        return 0;
    }
    // Comes from decoding the attributes, before a file was opened, so there is no partial file to
    // discard.
    if (rc == 287) {
        d->writing = 0;
        rcCallback(restObj, CB_FAILED, rc, 0, 0, 0);
        return 0;
    }
    if (rc == RC_RW_KEY_CHECK) {
        rcCallback(restObj, CB_WRONG_KEY, rc, 0, 0, 0);
        // After a header with an unusable key writing is 1 and needInit 0, so the object is also
        // reported as failed.
        stopObject(CB_FAILED, 0);
        return 0;
    }
    if (rc == RC_RW_NO_KEY || rc == RC_RW_BAD_ENCR_TYPE) {
        // Without a key no data verb of the object can be read either.
        loseObject();
        // The user can end the restore here; continue goes on with the next object.
        int answer = rcCallback(restObj, CB_FAILED, rc, 0, 0, 0);
        return answer == RC_RW_CONTINUE ? 0 : answer;
    }
    if (rc == RC_RW_KEY_AFTER_WRITE) {
        stopObject(CB_KEY_CHECK_SKIPPED, rc);
        return 0;
    }
    if (rc == RC_RW_DIGEST_MISMATCH) {
        rcCallback(restObj, CB_FAILED, rc, 0, 0, 0);
        // The digest is known only after the data was written, so the finished-looking file has to
        // be removed as well.
        d->writing = 0;
        if (!d->needInit)
            rcDiscardPartial(d);
        return 0;
    }
    // Any code not named above ends the pass, unless the test flag asks to go on.
    return TEST_CONTINUERESTORE.set ? 0 : rc;
}

} // namespace

// Stores pointers and copies no names. d, the source specification and dest must therefore outlive
// the callbacks, and a caller that frees dest has to set the fields back.
void SetupCallBack(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestoreData_t *d,
                   fileSpec_t *dest) {
    rCallBackData *cb = restObj != nullptr ? restObj->cbData : nullptr;
    if (cb == nullptr || d == nullptr)
        return;
    const fileSpec_t *src = spec != nullptr ? spec->srcSpec : nullptr;
    cb->fsId = src != nullptr ? src->fsID : 0;
    // The name from the object header goes first; when it is empty the source's file space is
    // shown.
    cb->srcFsName = d->fsNameBuf[0] != '\0' || src == nullptr ? d->fsNameBuf : src->fs;
    cb->srcHl = d->hlName;
    cb->srcLl = d->llName;
    cb->attrib = &d->attrib;
    cb->destFs = dest != nullptr ? dest->fs : nullptr;
    cb->destHl = dest != nullptr ? dest->hl : nullptr;
    cb->destLl = dest != nullptr ? dest->ll : nullptr;
    cb->hasDest = dest != nullptr ? uint32_t(dest->bRestoreToDest) : 0;
    cb->destSpec = dest;
    // Loaded anew for each object, which also undoes a value that ProcessInsNormVerb set for a
    // single one.
    cb->replaceMode =
        restObj->globalData != nullptr ? restObj->globalData->replaceMode.load() : REST_REPLACE_PROMPT;
    cb->journalHandle = spec != nullptr ? spec->journalHandle : nullptr;
    cb->srcSpecByte = src != nullptr ? src->driveLetter : 0;
    cb->messageText = nullptr;
    cb->deltaFile = 0;
    cb->waitKind = 1;
    cb->objectReady = 1;
}

// Copies only the five destination fields, not the whole structure; the mount handler uses it to
// keep and restore them. With a null argument dst comes back unchanged.
rCallBackData *CopyCallBack(rCallBackData *dst, const rCallBackData *src) {
    if (dst == nullptr || src == nullptr)
        return dst;
    dst->destFs = src->destFs;
    dst->destHl = src->destHl;
    dst->destLl = src->destLl;
    dst->hasDest = src->hasDest;
    dst->destSpec = src->destSpec;
    return dst;
}

// The restart position goes both ways: it says where to start and is rewritten when the pass
// fails. restart and migrState may be null.
int RestoreFiles(RestorePrivObject_t *restObj, RestoreSpec_t *spec, time_t startTime,
                 NqrRestartPoint *restart, int *migrState) {
    if (restObj == nullptr || spec == nullptr || restObj->session == nullptr)
        return RP_RC_BAD_ARG;
    RestoreData_t data;
    rcSetupRestData(restObj, spec, &data);
    data.noQryRestore = 1;
    LoopState s;
    s.restObj = restObj;
    s.spec = spec;
    s.d = &data;
    s.session = restObj->session;
    s.migrState = migrState;
    s.startTime = startTime;
    NqrRestartPoint none{};
    s.restartIn = restart != nullptr ? restart : &none;
    // The pass works with its own copy of the key ring, made for this session and deleted at the
    // end.
    if (restObj->keyRing != nullptr && restObj->keyRing->dup != nullptr)
        s.keyRing = restObj->keyRing->dup(restObj->keyRing, s.session);
    // If the pass fails before the first header, the caller gets the same position back.
    if (s.restartIn->name[0] != '\0') {
        snprintf(data.lastName, sizeof data.lastName, "%s", s.restartIn->name);
        data.lastComplete = s.restartIn->complete ? NQR_LAST_COMPLETE : NQR_LAST_OPEN;
    }

    int rc = 0;
    bool receiveFailed = false;
    for (;;) {
        uint8_t *verb = nullptr;
        gettimeofday(&data.waitStart, nullptr);
        rc = s.session->sessRecvVerb(&verb);
        // Past this test rc is 0, and the cases below that set no result rely on it.
        if (rc != 0) {
            TRACE(TR_RESTORE, "RestoreFiles: receive failed, rc %d\n", rc);
            receiveFailed = true;
            break;
        }
        gettimeofday(&data.recvTime, nullptr);
        data.verb = verb;
        data.verbCode = cuGetVerbCode(verb);
        data.verbLen = cuGetVerbLength(verb);
        // The third byte of a verb tells the header forms apart: 8 marks the extended one.
        data.extHeader = verb[2] == 8 ? 1 : 0;
        data.headerLen = data.extHeader ? 12 : 4;
        bool endVerb = false;
        bool fatal = false;
        // The verb field functions report malformed input by throwing an int; here it becomes an
        // ordinary result code.
        try {
            switch (data.verbCode) {
            case vc::Data:
            case vc::ExtData:
            case vc::FramedData:
                rc = onData(s);
                break;
            case vc::Confirm:
                // The header must have been handled before, since writing is what decides between
                // yes and skip.
                rc = cuConfirmRespNum(s.session, data.writing ? kConfirmYes : kConfirmSkip, 0);
                break;
            case vc::BeginTxn:
                gettimeofday(&data.txnStart, nullptr);
                break;
            case vc::EndTxn:
                rc = onEndTxn(s);
                break;
            case vc::EndObjData:
            case vc::EndFramedData:
                nqrObjectEnded(&data);
                // An object without a destination was never begun, so there is nothing to finish
                // for it.
                if (data.destSpec != nullptr) {
                    rc = ProcessEndObjDataVerb(restObj, spec, &data, s.crypto, s.keyRing);
                    if (restObj->cbData != nullptr) {
                        SpecLockGuard held(restObj->controller);
                        // A callback may have changed the journal handle. It is stored in the
                        // shared specification under the lock, from where SetupCallBack gives it
                        // to the next object.
                        spec->journalHandle = restObj->cbData->journalHandle;
                    }
                }
                endTransformer(s);
                break;
            case vc::EndNoQueryRestore:
            case vc::EndObjectNoQueryRestore: {
                // The reason follows the short or the extended header.
                const uint32_t at = data.verbCode == vc::EndNoQueryRestore ? 4 : 12;
                data.elapsed = double(time(nullptr) - startTime);
                // The reason is read only if the verb is long enough to hold it; without one the
                // restore ended well.
                rc = data.verbLen > at ? cuGetU8(verb, at) : 0;
                if (rc != 0)
                    TRACE(TR_RESTORE, "RestoreFiles: the server ends the restore, reason %d\n",
                          rc);
                endTransformer(s);
                s.endNotSeen = false;
                endVerb = true;
                break;
            }
            case vc::MediaMount:
                rc = onMediaMount(s);
                break;
            case vc::BackInsNorm:
            case vc::BackInsNormEnhanced:
            case vc::ObjectInsNorm:
                rc = onHeader(s);
                break;
            case vc::MigrInsNorm:
                rc = onMigrHeader(s);
                break;
            case vc::StreamMarker:
                rc = onStreamMarker(s);
                break;
            case vc::DistDedupChunk:
                rc = onDedupChunk(s, &fatal);
                break;
            case vc::EndDataStream:
                rc = onEndDataStream(s, &fatal);
                break;
            case vc::ObjectSetInsNorm:
                // The code passes through classify, which does not know it, so the pass normally
                // ends here.
                if (cuGetU8(verb, 82) >= 8) {
                    TRACE(TR_RESTORE, "RestoreFiles: the backup set comes from a newer server\n");
                    rc = RC_NEWER_SERVER_SET;
                }
                break;
            case vc::ObjectSetTOC:
            case vc::ObjectSetTOCIndex:
                break;
            case vc::RestoreObjectInfo:
                rc = onRestoreObjectInfo(s);
                break;
            case vc::GetVolumeInfo:
                rc = onGetVolumeInfo(s);
                break;
            default:
                TRACE(TR_RESTORE, "RestoreFiles: Out of sequence verb: verb: 0x%x\n",
                      data.verbCode);
                rc = RP_RC_INTERNAL;
                // A verb out of place means that the position in the stream is lost, so not even
                // the test flag may continue.
                fatal = true;
                break;
            }
        } catch (int thrown) {
            TRACE(TR_RESTORE, "RestoreFiles: malformed verb 0x%x (%d)\n", data.verbCode, thrown);
            rc = thrown;
        }
        // The transformer holds the key that did not fit and must not be used for the next object.
        if (rc == RC_RW_KEY_CHECK || rc == RC_RW_KEY_AFTER_WRITE)
            endTransformer(s);
        // These codes go to the caller as they are, without classify.
        if (endVerb || fatal)
            break;
        if (rc != 0) {
            rc = classify(s, rc);
            if (rc != 0)
                break;
        }
    }

    endTransformer(s);
    // Done before rc can be turned to 0 further down, so the position is kept whatever the user
    // answers there.
    if (rc != 0 && restart != nullptr) {
        snprintf(restart->name, sizeof restart->name, "%s", data.lastName);
        restart->complete = data.lastComplete != NQR_LAST_OPEN ? 1 : 0;
    }
    // After a receive error nothing more is read from the session. Otherwise the verbs still under
    // way are drained, or the next request would find them in place of its answer.
    if (!receiveFailed) {
        if (s.endNotSeen) {
            int frc = cuFlushServer(s.session);
            if (frc != 0)
                TRACE(TR_RESTORE, "RestoreFiles: draining the server failed, rc %d\n", frc);
        }
        s.session->sessFlushEvent();
    }
    // No end verb came for this object, so its file is incomplete and does not stay.
    if (data.handle != nullptr) {
        TRACE(TR_RESTORE, "RestoreFiles: the stream ended inside '%s'\n", data.aliasPath);
        rcDiscardPartial(&data);
    }
    if (rc == 14) {
        rCallBackData *cb = restObj->cbData;
        // The failure concerns the whole request and not one object, so the callback is given the
        // source's names.
        if (cb != nullptr && spec->srcSpec != nullptr) {
            cb->srcFsName = spec->srcSpec->fs;
            cb->srcHl = spec->srcSpec->hl;
            cb->srcLl = spec->srcSpec->ll;
        }
        rcCallback(restObj, CB_DATA_UNAVAILABLE, 14, 0, 0, 0);
    } else if (inList(rc, {4580, 4581, 5801, 5802, 5804, 6300})) {
        int answer = rcCallback(restObj, CB_FAILED, rc, 0, 0, 0);
        rc = answer == RC_RW_CONTINUE ? 0 : answer;
    }
    rcCloseDestination(&data);
    if (data.parentSpec != nullptr) {
        // The closing call for the last parent directory. Its error is returned only when nothing
        // failed before.
        int prc = rcSetupParentFileSpecNoqry(&data, restObj, 1);
        if (prc != 0 && rc == 0)
            rc = prc;
    }
    // Nothing more is written below the directories of this pass.
    rcFinishRestoredDirs(&data, restObj);
    rcFreeDestination(&data);
    if (s.keyRing != nullptr)
        delete_keyRingObject(s.keyRing);
    return rc;
}
