// Retrieval of one object, the recall entry and the shared receive loop.
#include "restore/rest_retrieve.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>

#include "fileio/file_access.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/client_misc.h"
#include "fileio/fio_handle.h"
#include "fileio/obj_query.h"
#include "fileio/sdb_stream.h"
#include "foundation/guarded_memory.h"
#include "hsm/common/external_object_id.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_file_state.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/migration/stub_restore.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_files_access.h"
#include "options/option_object.h"
#include "platform/file_primitives.h"
#include "restore/rest_cb_setup.h"
#include "restore/rest_links.h"
#include "restore/rest_list.h"
#include "restore/rest_write.h"
#include "restore/restore_callback.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/session_key.h"
#include "session/session_object.h"
#include "transforms/crypto.h"
#include "transforms/lzw.h"
#include "transforms/message_digest.h"
#include "verbs/migr_verbs.h"
#include "verbs/object_verbs.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

// Asks the server for one object and turns the verbs that answer into a local file, or leaves a
// stub of a migrated file without fetching data. RestoreFile and rpMigrRecallOneFile prepare the
// entry and the RestoreData_t, then ReceiveAndProcessVerbs reads verbs until EndTxn or a failure.
// Begin verbs choose entry and destination, data verbs go to rcWriteFile, and end verbs go to
// endOfObject, which flushes, checks and closes. The RestoreData_t carries the state between these
// steps, above all writing, needInit and handle. A transaction must be begun before the retrieve
// verb is sent.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int CB_OBJECT_DONE = 3;
constexpr int CB_ERROR = 4;
// Both go to cuGetVcharData together with the position of their field: 24 with the key field at
// 20, 19 with the digest field at 15.
constexpr uint32_t kBeginObjDataEnhVar = 24;
constexpr uint32_t kEndDataStreamVar = 19;

// A negative microsecond part corrects itself in the sum: from 1 s 900000 to 3 s 100000 gives
// 2000000 - 800000 = 1200000.
double usecBetween(const timeval &a, const timeval &b) {
    return double(b.tv_sec - a.tv_sec) * 1e6 + double(b.tv_usec - a.tv_usec);
}

const char *orEmpty(const char *s) {
    return s != nullptr ? s : "";
}

// The destination of an entry: the names it carries, or the source names.
// Names from the server with ".", ".." or empty components are refused.
fileSpec_t *destinationOf(RestoreSpec_t *spec, RestEntry_t *e) {
    // Each name falls back on its own, so an entry may carry a new path and keep its old file
    // name.
    const char *fs = e->destFs && e->destFs[0] ? e->destFs : orEmpty(e->fsName);
    const char *hl = e->destHl && e->destHl[0] ? e->destHl : orEmpty(e->hl);
    const char *ll = e->destLl && e->destLl[0] ? e->destLl : orEmpty(e->ll);
    // The file name must be one component with its slash in front: "/a.txt" passes, while "a.txt",
    // "/" and "/a/b" are refused. The null result makes the receive loop skip the entry.
    if (rlCheckServerName(hl) != 0 || rlCheckServerName(ll) != 0 || ll[0] != '/' || ll[1] == 0 ||
        strchr(ll + 1, '/') != nullptr) {
        TRACE(TR_RESTORE, "ReceiveAndProcessVerbs: destination name '%s' '%s' refused\n", hl, ll);
        return nullptr;
    }
    if (spec != nullptr && e->destFs != nullptr && e->destHl != nullptr && e->destLl != nullptr)
        return getDestFileSpec(spec, e);
    return fmNewFileSpec(fs, hl, ll);
}

void setupCallbackRecord(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestEntry_t *e,
                         RestoreData_t *d) {
    // The record borrows pointers into d, so the destination and attributes must be set before
    // this call and d must outlive their use.
    SetupCallback(rObj, spec, e);
    if (rObj->cbData != nullptr) {
        rObj->cbData->destSpec = d->destSpec;
        rObj->cbData->attrib = &d->attrib;
    }
}

// The transparent key of BeginObjDataEnhanced into keyText.
int takeTransparentKey(RestorePrivObject_t *rObj, RestoreData_t *d) {
    uint16_t len = 0;
    const uint8_t *field = cuGetVcharData(d->verb, 20, kBeginObjDataEnhVar, &len);
    // A zero length is not an error: the object goes on without a transparent key being taken from
    // this verb.
    if (len == 0) {
        TRACE(TR_RESTORE, "Zero length key in VB_BeginObjDataEnhanced verb\n");
        return 0;
    }
    return rpTakeTransparentKey(rObj, d, field, len);
}

} // namespace

// Accepts a key in two ways: deciphered with the session key where the session has one, otherwise
// as sent, subject to the check of the session's SSL information. Both leave their result in
// plain, whose marker is then checked before d->keyText and d->transparentKey are set. Nonzero
// results leave both of these untouched.
int rpTakeTransparentKey(RestorePrivObject_t *rObj, RestoreData_t *d, const uint8_t *field,
                         uint16_t len) {
    Sess_o *s = rObj->session;
    uint8_t plain[512];
    unsigned plainLen = 0;
    uint8_t sessKey[SESS_KEY_SIZE];
    if (s->sessGetUint8(23) == 1 && sessGetSessKey(s, sessKey) == 0) {
        int rc = 0;
        Crypto *c = new_Crypto(s->sessGetUint8(79), &rc);
        // The exits of this branch each wipe sessKey, and a new one has to do the same.
        if (c == nullptr) {
            explicit_bzero(sessKey, sizeof sessKey);
            return rc != 0 ? rc : RC_RW_NO_MEMORY;
        }
        uint8_t in[512];
        // The limit is 512 - 16 = 496 bytes; a longer field is refused before the memcpy could
        // overrun the buffer.
        if (len > sizeof in - 16) {
            delete_Crypto(c);
            explicit_bzero(sessKey, sizeof sessKey);
            return RC_RW_KEY_CHECK;
        }
        memcpy(in, field, len);
        rc = c->cipherData(CRYPTO_DECRYPT, sessKey, in, len, plain, &plainLen);
        delete_Crypto(c);
        explicit_bzero(sessKey, sizeof sessKey);
        explicit_bzero(in, sizeof in);
        if (rc != 0) {
            TRACE(TR_RESTORE, "Decrypt err %d\n", rc);
            return rc;
        }
    } else {
        char tls[256] = "";
        if (s->sessGetSSLInfo(tls) == 0 && tls[0] == '\0') {
            TRACE(TR_RESTORE, "BeginObjDataEnhanced: a key sent in the clear is not used\n");
            return RC_RW_KEY_IN_CLEAR;
        }
        // Nothing is deciphered here, so a field may fill all 512 bytes of plain.
        if (len > sizeof plain)
            return RC_RW_KEY_CHECK;
        memcpy(plain, field, len);
        plainLen = len;
    }
    // The first four bytes are read with the highest first: 0x12 0x34 0x56 0x78 gives 0x12345678.
    // A shorter result yields 0, which must never become the value of RP_TRANSPARENT_KEY_MARKER:
    // the mismatch ends the next condition before the unsigned plainLen - 4 can wrap.
    const uint32_t marker = plainLen >= 4 ? uint32_t(plain[0]) << 24 | uint32_t(plain[1]) << 16 |
                                                uint32_t(plain[2]) << 8 | plain[3]
                                          : 0;
    // A wrong session key shows up here as a marker that does not match. The comparison with >=
    // keeps one byte for the terminator: a plainLen of 36 means 32 key bytes and a zero in
    // keyText[32].
    if (marker != RP_TRANSPARENT_KEY_MARKER || plainLen - 4 >= sizeof d->keyText) {
        explicit_bzero(plain, sizeof plain);
        TRACE(TR_RESTORE, "CRC fail on key\n");
        return RC_RW_KEY_CHECK;
    }
    memcpy(d->keyText, plain + 4, plainLen - 4);
    d->keyText[plainLen - 4] = 0;
    explicit_bzero(plain, sizeof plain);
    d->transparentKey = 1;
    return 0;
}

namespace {

// End of one object: flush, digest check, close, prompts.
int endOfObject(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *d,
                RestEntry_t *current, Crypto *&crypto, int reason) {
    // The first failure decides what follows: it suppresses the digest check, but the handle is
    // still closed and the cipher still freed.
    int rc = 0;
    // Expansion and deciphering can hold back bytes until they learn that the input has ended.
    // finalFlush tells rcWriteFile so, and this has to happen before the handle is closed.
    // RC_RW_FINISHED counts as success here.
    if (d->writing && d->handle != nullptr && (d->compressed || crypto != nullptr)) {
        d->finalFlush = 1;
        rc = rcWriteFile(rObj, spec, d, crypto, nullptr);
        d->finalFlush = 0;
        if (rc == RC_RW_FINISHED)
            rc = 0;
        if (rc != 0)
            TRACE(TR_RESTORE, "ReceiveAndProcessVerbs: flush at the object's end failed, rc %d\n",
                  rc);
    }
    if (rc == 0 && reason != 0) {
        TRACE(TR_RESTORE, "ReceiveAndProcessVerbs: the server ended the object, reason %d\n",
              reason);
        rc = reason;
        // With reason 5 an object whose approximate size is 0 still becomes an empty file and
        // counts as restored. With any other size the reason stays the result.
        if (reason == 5) {
            rcCloseFileHandle(rObj, d);
            if (fioApproxSize(&d->attrib) == 0) {
                int z = rcCreateZeroLengthFile(rObj, spec, d);
                if (z == RC_RW_CONTINUE || z == 0)
                    rc = 0;
            }
        }
    }
    // serverMD5 is filled by the EndDataStream verb, so that verb must arrive before the end verb.
    // The comparison covers the 16 bytes of an MD5 digest, and the test flag turns a mismatch into
    // a mere trace line.
    if (rc == 0 && d->dedupActive && d->objectDigest != nullptr) {
        uint8_t local[CRYPTO_DIGEST_MAX_SIZE] = {};
        d->objectDigest->DigestFinal(local);
        if (memcmp(local, d->serverMD5, 16) != 0) {
            TRACE(TR_RESTORE, "ReceiveAndProcessVerbs(): Failed to compare MD5 digest \n");
            if (!TEST_SKIPDATAVALIDATION.set)
                rc = RC_RW_DIGEST_MISMATCH;
        }
    }
    if (rc == RC_RW_DIGEST_MISMATCH) {
        // The data written is not what was stored: it does not stay.
        if (d->handle != nullptr)
            fioClose(d->handle);
        // Cleared so that the general close below does not close the handle a second time.
        d->handle = nullptr;
        rcDeleteDestination(d);
        rcCloseDestination(d);
    }
    if (d->handle != nullptr) {
        // A write error may show up only at the close, so its code counts when nothing failed
        // before. 440 is not treated as a failure.
        int crc = rcCloseFileHandle(rObj, d);
        if (rc == 0 && crc != 0 && crc != 440)
            rc = crc;
    }
    // crypto is a reference to the loop's variable; setting it to null keeps the loop's final
    // cleanup from deleting it again and lets the next object start without a cipher.
    if (crypto != nullptr) {
        delete_Crypto(crypto);
        crypto = nullptr;
    }
    if (rc == 0 && fioObjType(&d->attrib) == ATTRIB_KIND_DIR && d->destSpec != nullptr &&
        rObj->rpType <= RP_TYPE_ARCHIVE) {
        // A directory takes its owner, mode and times now; the driver sets
        // the times again once its contents are restored.
        int arc = FIOChgAttrib(d->destSpec, &d->attrib);
        if (arc != 0)
            TRACE(TR_RESTORE, "ReceiveAndProcessVerbs: directory attributes not set, rc %d\n",
                  arc);
    }
    // For a full disk the handler's answer becomes the result. The entry is not marked skip on
    // this path, so a begin verb can still select it.
    if (rc == RC_RW_DISK_FULL || rc == 166) {
        rc = rcHandleDiskFullCallBack(rObj, spec, d, RC_RW_DISK_FULL);
    } else if (rc == RC_RW_DISK_FULL_2) {
        rc = rcHandleDiskFullCallBack(rObj, spec, d, RC_RW_DISK_FULL_2);
    } else {
        // Set after success as well as failure, so that a later begin verb with the same id does
        // not match this entry again.
        if (current != nullptr)
            current->skip = 1;
        d->writing = 0;
        if (rObj->rpType != 3 && rc != 165) {
            // The answer matters only if the object succeeded: RC_RW_CONTINUE becomes 0 and lets
            // the loop go on, another nonzero answer ends it. After a failure the original code is
            // kept.
            int answer = rcCallback(rObj, CB_OBJECT_DONE, rc, 0, 0, 0);
            if (rc == 0)
                rc = answer == RC_RW_CONTINUE ? 0 : answer;
            if (spec != nullptr && rObj->cbData != nullptr)
                spec->journalHandle = rObj->cbData->journalHandle;
        }
    }
    rcFreeDestination(d);
    return rc;
}

} // namespace

// Turns an offset in the file into one in the stored object by adding what lies ahead of the file
// data: if sdbStoredDataStart gives 100, offset 4096 becomes 4196.
uint64_t rpPartialStart(uint64_t offset, uint32_t aclSize, uint64_t xattrSize, int dataStreams) {
    return offset + sdbStoredDataStart(aclSize, xattrSize, dataStreams);
}

// Runs as a state machine over the verbs. writing is on between the begin and the end of an
// object, needInit asks for a transformer at the next data verb, and skipData drops the data but
// still waits for the end verb. A nonzero rc ends the loop, and *position tells the caller which
// entry was matched last.
int ReceiveAndProcessVerbs(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *d,
                           RestEntry_t **entries, uint32_t count, uint32_t *position) {
    Sess_o *session = rObj->session;
    Crypto *crypto = nullptr;
    RestEntry_t *current = nullptr;
    uint64_t currentId = 0;
    bool skipData = false;
    int rc = 0;
    uint32_t lastCode = 0;
    while (rc == 0 && lastCode != vc::EndTxn) {
        gettimeofday(&d->waitStart, nullptr);
        uint8_t *verb = nullptr;
        rc = session->sessRecvVerb(&verb);
        if (rc != 0) {
            TRACE(TR_RESTORE, "ReceiveAndProcessVerbs: receive failed, rc %d\n", rc);
            break;
        }
        gettimeofday(&d->recvTime, nullptr);
        d->verb = verb;
        d->verbCode = lastCode = cuGetVerbCode(verb);
        d->verbLen = cuGetVerbLength(verb);
        // An 8 in byte 2 marks the extended header, which takes 12 bytes instead of 4.
        d->extHeader = verb[2] == 8 ? 1 : 0;
        d->headerLen = d->extHeader ? 12 : 4;
        // An int thrown while a verb is handled is caught below and becomes RC_RP_PROTOCOL, so a
        // malformed verb ends the loop and not the process.
        try {
            switch (d->verbCode) {
            case vc::Data:
            case vc::ExtData:
            case vc::FramedData:
                // The break leaves the switch, not the loop: unwanted data is still received and
                // dropped, which keeps the stream in step up to the end verb.
                if (!d->writing || skipData)
                    break;
                if (d->verbCode == vc::FramedData)
                    d->framedStart = verb;
                else if (d->extHeader)
                    d->extStart = verb;
                else
                    d->shortStart = verb;
                if (d->needInit) {
                    rc = rcInitDataTransformer(d, rObj, &crypto, rObj->keyRing);
                    // Both skip results clear rc and set skipData, so the rest of this object is
                    // read without being written and the transaction goes on.
                    if (rc == RC_RW_SKIP_DATA) {
                        skipData = true;
                        rc = 0;
                        break;
                    }
                    if (rc != 0) {
                        TRACE(TR_RESTORE, "error %d From rcInitDataTransformer.\n", rc);
                        if (rc == RC_RW_USER_SKIP) {
                            TRACE(TR_RESTORE, "File skipped by user\n");
                            rc = 0;
                            skipData = true;
                        }
                        break;
                    }
                    // With partialFdb set, this verb is not passed on to rcWriteFile; the loop
                    // waits for the next one.
                    if (d->partialFdb)
                        break;
                }
                rc = rcWriteFile(rObj, spec, d, crypto, rObj->keyRing);
                break;
            case vc::Confirm:
                rc = cuConfirmResp(session, 1, 0);
                break;
            case vc::EndTxn:
                gettimeofday(&d->txnEnd, nullptr);
                // Microseconds since the caller set txnStart. No other place in the loop sets it,
                // so a loop that fails earlier reports no new time.
                d->elapsed = usecBetween(d->txnStart, d->txnEnd);
                // A 2 in byte 4 means the transaction was aborted, with the reason in byte 5. A
                // reason of 0 is replaced by RC_RW_INTERNAL, since an abort must not look like
                // success.
                if (cuGetU8(verb, 4) == 2) {
                    rc = cuGetU8(verb, 5);
                    TRACE(TR_RESTORE, "ReceiveAndProcessVerbs: the server aborted, reason %d\n",
                          rc);
                    if (rc == 5 && current != nullptr)
                        current->skip = 1;
                    if (rc == 0)
                        rc = RC_RW_INTERNAL;
                }
                break;
            case vc::MigrBeginData:
                // No entry or destination is looked up here: for a recall, rpMigrRecallOneFile has
                // already opened the file and passed its handle in.
                d->writing = 1;
                d->needInit = 1;
                skipData = false;
                break;
            case vc::MigrEndData:
                rc = endOfObject(rObj, spec, d, current, crypto, cuGetU8(verb, 8));
                skipData = false;
                break;
            case vc::EndObjData: {
                int reason = cuGetU8(verb, 12);
                // The id is compared only when the server reports a good end; with a nonzero
                // reason that reason becomes the result instead.
                if (reason == 0 && cuGetU64(verb, 4, 8) != currentId) {
                    TRACE(TR_RESTORE, "ReceiveAndProcessVerbs: end of another object\n");
                    rc = RC_RP_PROTOCOL;
                    break;
                }
                rc = endOfObject(rObj, spec, d, current, crypto, reason);
                skipData = false;
                break;
            }
            case vc::EndFramedData: {
                // version, flags, sequence number and CRC come first.
                int reason = cuGetU8(verb, 23);
                uint64_t id = cuGetU64(verb, 24, 28);
                // Unlike EndObjData, this verb may carry the id 0, which is accepted for whatever
                // object is current.
                if (reason == 0 && id != 0 && id != currentId) {
                    rc = RC_RP_PROTOCOL;
                    break;
                }
                rc = endOfObject(rObj, spec, d, current, crypto, reason);
                skipData = false;
                break;
            }
            case vc::PartialObjData:
            case vc::PartialObjDataEnh:
                // The first partial verb of an object clears what an earlier object may have left,
                // so its data is taken as uncompressed.
                if (d->writing && d->needInit) {
                    if (d->fdb != nullptr)
                        VUD_FREE(d->fdb);
                    d->fdb = nullptr;
                    d->compressed = 0;
                    d->hdrConsumed = 0;
                }
                // The payload follows a header of 12 bytes for PartialObjDataEnh and 4 for the
                // other: a verb of 1012 bytes holds 1000 or 1008 bytes of data. It is written
                // without a cipher and without rcInitDataTransformer.
                d->dataPtr = verb + (d->verbCode == vc::PartialObjDataEnh ? 12 : 4);
                d->dataLen = d->verbLen - (d->verbCode == vc::PartialObjDataEnh ? 12 : 4);
                if (d->writing)
                    rc = rcWriteFile(rObj, spec, d, nullptr, nullptr);
                break;
            case vc::StreamMarker:
                // This marker ends one stream inside the object, not the object. Held-back bytes
                // are flushed and needInit is set again, so that the next data verb prepares its
                // own transformer while the file stays open.
                if (cuGetU8(verb, 12) == 2 && d->writing && d->handle != nullptr) {
                    if (d->compressed || crypto != nullptr) {
                        d->finalFlush = 1;
                        rc = rcWriteFile(rObj, spec, d, crypto, nullptr);
                        d->finalFlush = 0;
                    }
                    if (rc == 0 || rc == RC_RW_FINISHED) {
                        rc = 0;
                        d->needInit = 1;
                        fioResetHandleMarkers(d->handle);
                    } else {
                        TRACE(TR_RESTORE, "ReceiveAndProcessVerbs: stream marker flush rc %d\n",
                              rc);
                    }
                }
                break;
            case vc::DistDedupChunk:
                // The digest is created at the first chunk and then kept, because it covers the
                // whole object and not a single chunk.
                if (!d->dedupActive) {
                    int drc = 0;
                    d->objectDigest = new Digest(CRYPTO_DIGEST_MD5, drc);
                    if (drc == 0)
                        drc = d->objectDigest->DigestInit();
                    if (drc != 0) {
                        TRACE(TR_RESTORE,
                              "rcWriteFile(): could not create a new digest, rc = %d\n", drc);
                        rc = drc;
                        break;
                    }
                    d->dedupActive = 1;
                }
                d->chunkLen = cuGetU32(verb, 15);
                // Compression is decided chunk by chunk, so one object can mix both kinds; the
                // expansion is started afresh for each compressed chunk.
                if (cuGetU8(verb, 23)) {
                    rObj->expansion->cmInitExpand(rObj->expansion, 16);
                    d->compressed = 1;
                } else {
                    d->compressed = 0;
                }
                break;
            case vc::EndDataStream: {
                uint16_t len = 0;
                const uint8_t *md5 = cuGetVcharData(verb, 15, kEndDataStreamVar, &len);
                // Clearing first gives the later 16-byte comparison defined contents: a field of
                // 10 bytes leaves bytes 10 to 15 zero. A longer field is cut at 16.
                memset(d->serverMD5, 0, sizeof d->serverMD5);
                memcpy(d->serverMD5, md5, len < 16 ? len : 16);
                break;
            }
            case vc::ObjectSetInsNorm:
                break;
            case vc::BeginObjDataEnhanced:
            case vc::BeginObjData:
            case vc::ObjectInsNorm: {
                if (d->verbCode == vc::BeginObjDataEnhanced) {
                    rc = takeTransparentKey(rObj, d);
                    if (rc != 0)
                        break;
                    currentId = cuGetU64(verb, 12, 16);
                } else if (d->verbCode == vc::BeginObjData) {
                    currentId = cuGetU64(verb, 4, 8);
                } else {
                    currentId = cuGetU64(verb, 12, 16);
                }
                current = nullptr;
                // The search starts at the last match and never goes back, so entries must be in
                // the order in which the server sends them. With *position at 2 and a match at 4,
                // entry 3 can no longer be found. Of two entries with the same id, the second is
                // reached once the first is marked skip.
                for (uint32_t i = *position; i < count; ++i) {
                    if (entries[i] != nullptr && !entries[i]->skip &&
                        entries[i]->versId == currentId) {
                        current = entries[i];
                        *position = i;
                        break;
                    }
                }
                if (current == nullptr) {
                    TRACE(TR_RESTORE, "ReceiveAndProcessVerbs: object %llu is not in the list\n",
                          (unsigned long long)currentId);
                    rc = RC_RP_PROTOCOL;
                    break;
                }
                // Frees a destination made for an earlier object, but not one lent by the caller,
                // which has destOwned 0. From here on the loop owns what it builds.
                if (d->destOwned && d->destSpec != nullptr)
                    fmDeleteFileSpec(d->destSpec);
                d->destSpec = destinationOf(spec, current);
                d->destOwned = 1;
                if (d->destSpec == nullptr) {
                    // A nonzero code, so a refused name ends the loop; the mark on the entry keeps
                    // it from being matched again.
                    rc = RC_RW_SKIP;
                    current->skip = 1;
                    break;
                }
                // Copied before the callback record is set up, since that record points at
                // d->attrib.
                d->attrib = current->attrib;
                d->fsId = current->fsId;
                setupCallbackRecord(rObj, spec, current, d);
                rc = rcSetupParentFileSpec(rObj, spec, d);
                if (rc != 0)
                    break;
                // Left before writing is switched on, so nothing of the link is written here and
                // the caller receives RC_RW_RETRY.
                if (rObj->rpType == 0 && fioIsSymlinkAttrib(&d->attrib)) {
                    rc = RC_RW_RETRY;
                    break;
                }
                d->writing = 1;
                d->needInit = 1;
                skipData = false;
                break;
            }
            default:
                TRACE(TR_RESTORE, "ReceiveAndProcessVerbs: unexpected verb 0x%x, %u bytes\n",
                      d->verbCode, d->verbLen);
                rc = RC_RW_INTERNAL;
                break;
            }
        } catch (int thrown) {
            TRACE(TR_RESTORE, "ReceiveAndProcessVerbs: malformed verb 0x%x (%d)\n", d->verbCode,
                  thrown);
            rc = RC_RP_PROTOCOL;
        }
        // These three codes are put to the callback after the file is closed. RC_RW_CONTINUE
        // clears the error and the loop carries on with the next verb.
        if (rc == 106 || rc == 935 || rc == -250) {
            rcCloseFileHandle(rObj, d);
            int answer = rcCallback(rObj, CB_ERROR, rc, 0, 0, 0);
            rc = answer == RC_RW_CONTINUE ? 0 : answer;
        }
    }
    if (crypto != nullptr)
        delete_Crypto(crypto);
    // Marks the entry at *position as done with, so that another run over the same list does not
    // pick it again.
    if ((rc == 159 || rc == 165 || rc == 197 || rc == 288) && *position < count &&
        entries[*position] != nullptr)
        entries[*position]->skip = 1;
    if (d->handle != nullptr && d->writing) {
        // The transaction ended inside an object: what was written is not
        // the whole object, and the retrieve is not a success.
        TRACE(TR_RESTORE, "ReceiveAndProcessVerbs: the stream ended inside an object\n");
        if (rc == 0)
            rc = RC_RP_PROTOCOL;
    }
    // A recall's handle goes back to the caller, which closes it. Otherwise a handle still open
    // here belongs to an unfinished object, and for the types below 2 the partial file is removed
    // as well.
    if (d->handle != nullptr && rObj->rpType != RP_TYPE_RECALL) {
        fioClose(d->handle);
        d->handle = nullptr;
        if (rObj->rpType < 2)
            rcDeleteDestination(d);
    }
    rcCloseDestination(d);
    rcFreeDestination(d);
    return rc;
}

namespace {

const char *textOr(const char *s) {
    return s != nullptr ? s : "";
}

// The server the file system's migrated files live on.
std::string migrateServerFor(const char *fsName) {
    // The configured server is the answer whenever the file system gives no entry of its own to go
    // by.
    const char *configured = optionsP != nullptr ? optionsP->migrateserver : "";
    if (fsName == nullptr || fsName[0] == '\0' || IsTarnwellInstalled(fsName) != 0)
        return configured;
    HsmFsEntry entry;
    if (!entry.configFileExists(fsName) ||
        HsmFsTable::the()->getFsEntry(fsName, entry, 0, 0, 0) != 1)
        return configured;
    // In multi-server mode the server of this session is taken, and the stanza of the entry is not
    // consulted.
    if (TEST_ENABLEMULTISERVER.set && optionsP->hsmmultiserver)
        return optionsP->servername;
    // An entry without a stanza migrates to the default server.
    std::string stanza = entry.getFsStanza();
    return stanza.empty() ? std::string(optfile::defaultServer(optionsP)) : stanza;
}

// The multi-server mark of the destination's file system.
bool multiServerMarked(const fileSpec_t *dest) {
    if (dest == nullptr || dest->fs == nullptr)
        return false;
    std::string mark = std::string(dest->fs) + "/.Tarnwell/multiserver";
    struct stat st;
    // lstat looks at the mark itself, so its mere existence counts, even as a dangling link.
    return lstat(mark.c_str(), &st) == 0;
}

} // namespace

// Returns 0 when the data must be restored in the usual way, RC_RW_SKIP when the stub is in place,
// and another code for a failure or a refusal by the callback. The tests up to rcOpenForRestore
// leave the file alone and give 0 as soon as one does not hold, so a doubtful case costs a data
// transfer and not the file.
int StubRestChk(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *d) {
    if (rObj == nullptr || d == nullptr || optionsP == nullptr ||
        (rObj->rpType != RP_TYPE_BACKUP && rObj->rpType != RP_TYPE_ARCHIVE) ||
        !optionsP->restoremigstate)
        return 0;
    // Only regular files are migrated.
    if (fioObjType(&d->attrib) != ATTRIB_KIND_FILE || fioIsSymlinkAttrib(&d->attrib))
        return 0;
    const std::string migServer = migrateServerFor(d->fsNameBuf);
    const unsigned char *extId = d->attrib.dep.objId;
    bool haveId = false;
    // An id whose bytes are all zero counts as no id.
    for (unsigned i = 0; i < ATTRIBDEP_OBJID_LEN; ++i)
        haveId = haveId || extId[i] != 0;
    if (!haveId) {
        TRACE(TR_RESTORE, "StubRestChk: the backup of %s%s names no migrated object\n",
              d->hlName, d->llName);
        return 0;
    }
    // The lookup below runs on the restore's own session, so a copy held by another server could
    // not be found through it.
    if (migServer != optionsP->servername) {
        TRACE(TR_RESTORE, "StubRestChk: the migrated copy is on '%s', the restore on '%s'\n",
              migServer.c_str(), optionsP->servername);
        return 0;
    }

    uint32_t migFsId = 0;
    char alias[1026] = "";
    Attrib mig{};
    ServerAttrib serverAttrib{};
    // This query uses the session, which is why RestoreFile runs the check before it begins the
    // transaction for the data.
    int rc = hlQryOneMigrObj(rObj->session, extId, 0, &migFsId, alias, &mig, &serverAttrib);
    if (rc != 0) {
        TRACE(TR_RESTORE, "StubRestChk: no migrated object for %s%s, rc %d\n", d->hlName,
              d->llName, rc);
        return 0;
    }
    fioAttribFillTop(&mig);
    const fileSpec_t *dest = d->destSpec;
    // A stub is made only at the original place: the same file space and the same three names. A
    // restore to another name or file system gets its data instead.
    if (migFsId != d->fsId || dest == nullptr || strcmp(textOr(dest->fs), d->fsNameBuf) != 0 ||
        strcmp(textOr(dest->hl), d->hlName) != 0 || strcmp(textOr(dest->ll), d->llName) != 0) {
        TRACE(TR_RESTORE,
              "StubRestChk: the migrated object of %s%s is in file space %u, or the restore "
              "goes elsewhere\n",
              d->hlName, d->llName, migFsId);
        return 0;
    }
    if (mig.aclSize != 0 || mig.xattrSize != 0) {
        TRACE(TR_RESTORE, "StubRestChk: the migrated copy of %s%s carries an ACL or extended "
                          "attributes\n",
              d->hlName, d->llName);
        return 0;
    }
    // The comparison works on a copy, so d->attrib keeps its values for the case that the data is
    // restored after all.
    Attrib backup = d->attrib;
    const int cmp = fioCmpAttribs(&mig, &backup, nullptr);
    if (cmp != ATTRIBS_EQUAL && cmp != ATTRIBS_UPDATE) {
        TRACE(TR_RESTORE,
              "StubRestChk: file data or ACLs are different in the BA and HSM storage pools.");
        return 0;
    }
    const uint8_t fromCopy = ATTRIB_A_COMPRESSED | ATTRIB_A_ENCRYPTED | ATTRIB_A_SPARSE;
    TRACE(TR_RESTORE, "StubRestChk: attrCmp(%s), alias(%s), compressed(%d), encrypted(%d)\n",
          cmp == ATTRIBS_EQUAL ? "ATTRIBS_EQUAL" : "ATTRIBS_UPDATE", alias,
          (mig.flagsA & ATTRIB_A_COMPRESSED) ? 1 : 0, (mig.flagsA & ATTRIB_A_ENCRYPTED) ? 1 : 0);
    // The three storage flags must describe the migrated copy, the rest the backup: if the backup
    // is compressed and the copy only encrypted, the result is encrypted, not compressed, with the
    // backup's other bits kept.
    d->attrib.flagsA = uint8_t((d->attrib.flagsA & ~fromCopy) | (mig.flagsA & fromCopy));
    // Rounds up to blocks of 4096 bytes and counts 4 KB for each: 5000 bytes give 9095 / 4096 = 2
    // blocks, so 8; 4096 bytes give 4, and 0 gives 0.
    d->attrib.dep.sizeKB = (d->attrib.objSize + 4095) / 4096 * 4;

    // The file is replaced only when it can end as a stub: otherwise it is
    // left as it is and its data restored.
    rc = moStubRestPossible(d->fsNameBuf);
    if (rc != 0) {
        TRACE(TR_RESTORE, "StubRestChk: no stub can be made on %s (rc %d): the data is restored\n",
              d->fsNameBuf, rc);
        return 0;
    }

    rc = rcOpenForRestore(rObj, spec, d, nullptr, 0);
    if (rc != 0) {
        TRACE(TR_RESTORE, "StubRestChk: rcOpenForRestore() returned rc(%d).\n", rc);
        return rc;
    }
    rCallBackData copy;
    bool haveCopy = false;
    // The destination is open by now, so both early returns in this block close it. haveCopy
    // records that copy was filled and has to be freed.
    if (d->prompts && rObj->cbData != nullptr) {
        rc = rcbMakePrivateCopy(&copy, rObj->cbData, d->hlName, d->llName);
        if (rc != 0) {
            rcCloseDestination(d);
            return rc;
        }
        haveCopy = true;
        int answer = rcbCall(rObj->callback, RCB_RESTORING, &copy, rObj->userData);
        if (answer != RC_RW_CONTINUE) {
            FreeRCBData(&copy);
            rcCloseDestination(d);
            return answer;
        }
    }
    rc = rcStubRest(rObj, d);
    if (TEST_ENABLEMULTISERVER.set && (rc == 0 || rc == RC_RW_CONTINUE) &&
        optionsP->hsmmultiserver && multiServerMarked(d->destSpec) &&
        (spec == nullptr || (spec->destSpec == nullptr && spec->func == 0))) {
        xdsm_handle_t h{};
        const char *name = fmGetFullName(d->destSpec);
        int src = name != nullptr && handleSetWithPath(&h, name) == 1
                      ? dmiSetServerNameAttrib(dmiGetSid(), DM_NO_TOKEN, h, optionsP->servername)
                      : -1;
        int srcErr = errno;
        handleFree(&h);
        errno = srcErr;
        if (src != 0) {
            TRACE(TR_RESTORE, "HsmMultiserver:dmiSetServerNameAttrib failed, errno %d\n", errno);
            const int code = TransErrno(errno, "HsmMultiserver:dmiSetServerNameAttrib");
            int answer = rcbCall(rObj->callback, RCB_FAILED, haveCopy ? &copy : rObj->cbData,
                                 rObj->userData, code);
            // RC_RW_CONTINUE keeps the result of rcStubRest although the server name was not
            // recorded; another answer replaces it.
            if (answer != RC_RW_CONTINUE)
                rc = answer;
        }
        handleFree(&h);
    }
    // Creating the file changed the time of its directory; this puts back the times held in
    // parentAttrib.
    if (spec != nullptr && !spec->keepDirTimes && d->parentSpec != nullptr)
        FIOChgUtime(d->parentSpec, &d->parentAttrib);
    if (rc == 0 || rc == RC_RW_CONTINUE) {
        if (haveCopy) {
            rcbCall(rObj->callback, RCB_RESTORED, &copy, rObj->userData);
            FreeRCBData(&copy);
        }
        // RestoreFile turns this code into success and sends no retrieve.
        return RC_RW_SKIP;
    }
    if (haveCopy)
        FreeRCBData(&copy);
    return rc;
}

// Restores or recalls one entry. dest and the handle remain the caller's, prompts switches the
// callbacks of the stub check, and request matters only for a recall. Errors found before the
// transaction begins return at once, while those from the receive loop may need the stream drained
// first.
int RestoreFile(RestorePrivObject_t *rObj, RestoreSpec_t *spec, FIOHandle **handle,
                RestEntry_t *entry, fileSpec_t *dest, double *elapsed, int prompts,
                mkMigFile *request) {
    RestoreData_t d;
    RestoreSpec_t *eSpec = entry->spec != nullptr ? entry->spec : spec;
    // Must run before the assignments below, which put the values of this entry on top of its
    // setup.
    rcSetupRestData(rObj, eSpec, &d);
    d.prompts = uint32_t(prompts);
    d.destSpec = dest;
    d.destOwned = 0;
    d.handle = handle != nullptr ? *handle : nullptr;
    if (elapsed != nullptr)
        *elapsed = 0;
    d.attrib = entry->attrib;
    d.fsId = entry->fsId;
    // Longer names are cut to the buffers. Null names become empty, as they are for a recall.
    snprintf(d.hlName, sizeof d.hlName, "%s", orEmpty(entry->hl));
    snprintf(d.llName, sizeof d.llName, "%s", orEmpty(entry->ll));
    snprintf(d.fsNameBuf, sizeof d.fsNameBuf, "%s", orEmpty(entry->fsName));

    int rc = 0;
    if ((rObj->rpType == RP_TYPE_BACKUP || rObj->rpType == RP_TYPE_ARCHIVE) &&
        optionsP != nullptr && optionsP->restoremigstate) {
        // The destination and its parent, for the check whether the object
        // comes back as a stub; the receive loop makes its own.
        if (d.destSpec == nullptr) {
            d.destSpec = destinationOf(eSpec, entry);
            d.destOwned = 1;
        }
        if (d.destSpec != nullptr) {
            if (prompts)
                SetupCallback(rObj, eSpec, entry);
            rc = rcSetupParentFileSpec(rObj, eSpec, &d);
            if (rc == 0)
                rc = StubRestChk(rObj, eSpec, &d);
        }
        TRACE(TR_RESTORE, "Return from StubRestChk, rc: %d.\n", rc);
        // Released because the receive loop runs rcSetupParentFileSpec again on the same d.
        if (d.parentSpec != nullptr) {
            fmDeleteFileSpec(d.parentSpec);
            d.parentSpec = nullptr;
        }
        if (d.destOwned) {
            rcFreeDestination(&d);
            d.destSpec = dest;
            d.destOwned = 0;
        }
        // The stub is already in place, so no data is requested and *elapsed stays 0.
        if (rc == RC_RW_SKIP)
            return 0;
        if (rc != 0)
            return rc;
    }

    Sess_o *session = rObj->session;
    if (rObj->rpType == RP_TYPE_RECALL && request != nullptr &&
        request->recallMode == DMI_RECALL_PARTIAL &&
        (entry->attrib.flagsA & (ATTRIB_A_COMPRESSED | ATTRIB_A_ENCRYPTED)) != 0) {
        // The bytes of a range of a compressed or enciphered object are not
        // the file's bytes: they are never written into the file.
        TRACE(TR_RESTORE,
              "RestoreFile: a compressed or encrypted object is not recalled in part\n");
        return RC_RW_INTERNAL;
    }
    gettimeofday(&d.txnStart, nullptr);
    rc = cuBeginTxn(session);
    if (rc != 0) {
        TRACE(TR_RESTORE, "RestoreFile: cuBeginTxn failed, rc %d\n", rc);
        return rc;
    }
    if (rObj->rpType == 3) {
        const uint32_t mode = request != nullptr ? request->recallMode : DMI_RECALL_NORMAL;
        TRACE(TR_RESTORE, "RestoreFile: Calling %s, recall mode = %s\n",
              mode == DMI_RECALL_PARTIAL ? "cuMigrRtrvPartial" : "cuMigrRtrv",
              mode == DMI_RECALL_PARTIAL ? "partial" : "whole");
        if (mode == DMI_RECALL_PARTIAL) {
            Attrib stored = entry->attrib;
            fioAttribFillTop(&stored);
            const uint32_t acl = stored.aclSize;
            const uint64_t xattr = stored.xattrSize;
            const bool metadata = acl != 0 || xattr != 0;
            // The stream format is assumed only if there is metadata, the session supports it and
            // the request asks for it. The choice decides where rpPartialStart places the first
            // byte of file data.
            const int streams = metadata && session->sessTestFuncMap(43) && request->dataStreams;
            if (metadata)
                TRACE(TR_RESTORE,
                      streams ? "RestoreFile: %d build, DATA STREAMs format\n"
                              : "RestoreFile: %d build, old DATA format\n",
                      (int)entry->attrib.build);
            // Only the offset is shifted past the metadata; the length passes unchanged.
            rc = cuMigrRtrvPartial(session, entry->extObjId.bytes, SM_WAIT,
                                   MIGR_RTRV_CONFIRM_INTERVAL, 0,
                                   rpPartialStart(request->offset, acl, xattr, streams),
                                   request->length);
        } else {
            rc = cuMigrRtrv(session, entry->extObjId.bytes, SM_WAIT, MIGR_RTRV_CONFIRM_INTERVAL, 0);
        }
    } else {
        const uint64_t id = entry->versId;
        const uint8_t repository = rObj->rpType == 0 ? REPOS_BACKUP : REPOS_ARCHIVE;
        const uint8_t wait = entry->noTapePrompt == 1 ? MOUNT_WAIT : MOUNT_NOWAIT;
        rc = cuObjRtrv(session, &id, 1, repository, wait);
    }
    if (rc != 0) {
        TRACE(TR_RESTORE, "RestoreFile: the retrieve verb was not sent, rc %d\n", rc);
        return rc;
    }
    // Data arriving ahead of a begin verb is dropped while writing is 0.
    d.writing = 0;
    d.needInit = 0;
    // The list points at the caller's entry, so a skip mark set by the loop is visible to the
    // caller afterwards.
    RestEntry_t *list[1] = {entry};
    uint32_t position = 0;
    rc = ReceiveAndProcessVerbs(rObj, eSpec, &d, list, 1, &position);
    if (rObj->rpType == 3 && handle != nullptr)
        *handle = d.handle; // the loop closed it, or it is still the caller's
    if (rc != 0 && d.verbCode != vc::EndTxn) {
        // The rest of the server's answer is drained so that the session
        // stays usable (nothing is left once the transaction has ended).
        int frc = cuFlushServerStream(session);
        // A failed drain replaces the object's error, because it concerns the session itself.
        if (frc != 0)
            rc = frc;
    }
    if (elapsed != nullptr)
        *elapsed = d.elapsed;
    return rc;
}

// Opens the destination itself and lends the handle to RestoreFile, so the data goes into the file
// already there. spec, its destSpec, attrib and extObjId must be valid, as none of them is
// checked.
int rpMigrRecallOneFile(RestorePrivObject_t *rObj, RestoreSpec_t *spec, s_midExtObjId *extObjId,
                        Attrib *attrib, int, mkMigFile *request) {
    RestEntry_t entry;
    // The zeroed entry has no names, so RestoreFile works with empty ones; the object is
    // identified by extObjId alone.
    memset(static_cast<void *>(&entry), 0, sizeof entry);
    entry.attrib = *attrib;
    entry.noTapePrompt = 1;
    memcpy(&entry.extObjId, extObjId, sizeof entry.extObjId);
    entry.spec = spec;
    FIOHandle *handle = nullptr;
    int rc = fioOpen(spec->destSpec, attrib, 256, request != nullptr ? &request->context : nullptr,
                     &handle);
    if (rc != 0) {
        TRACE(TR_RESTORE, "rpMigrRecallOneFile: open for recall failed, rc %d\n", rc);
        return rc;
    }
    double elapsed = 0;
    rc = RestoreFile(rObj, spec, &handle, &entry, spec->destSpec, &elapsed, 0, request);
    // RestoreFile has updated handle, so null means the loop closed the file. A close error is
    // reported only if the recall itself succeeded, and 440 is ignored.
    if (handle != nullptr) {
        int crc = fioClose(handle);
        if (rc == 0 && crc != 0 && crc != 440)
            rc = crc;
    }
    if (rc != 0)
        TRACE(TR_RESTORE, "rpMigrRecallOneFile: recall failed, rc %d\n", rc);
    return rc;
}
