// The file data sender frame.
#include "hsm/migration/send_file_data.h"

#include <cstring>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/file_handle.h"
#include "fileio/fio_handle.h"
#include "foundation/guarded_memory.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/migration/compressed_send.h"
#include "hsm/migration/dedup_send.h"
#include "hsm/migration/migrate_out.h"
#include "hsm/migration/net_attrib_send.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/policy.h"
#include "session/session_object.h"
#include "transforms/crypto.h"

// Streams one file's data inside a transaction that is already open, then checks that the file
// held still meanwhile. SendFileData sets up the cipher, opens the file, picks one of three send
// paths (deduplicated, compressed, plain), closes, and compares freshly read attributes with the
// caller's. The cipher and the file handle belong to this call and are released on every way out.
// The caller's Attrib is the reference for the comparison, so it must describe the file as it was
// before the send; it is replaced only when a change is found.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint8_t kCipherAes128 = 2;
constexpr uint16_t KIND_MASK = 0x38;
constexpr uint16_t KIND_MOUNT_POINT = 0x28;

bool isBackupType(uint32_t t) {
    return t == 1 || t == 2 || t == 4 || t == 8 || t == 9 || t == 23 || t == 30;
}
bool isArchiveType(uint32_t t) {
    return t == 6 || t == 24 || t == 25 || t == 28 || t == 29 || t == 31 || t == 32 || t == 36;
}

// Percentage saved, for the trace line: 1000 bytes processed and 250 sent give 75. When more was
// sent than processed the value is negative, -20 for 1200 sent; it wraps in the unsigned result
// and the int cast at the trace call brings it back. A zero on either side yields 100 and keeps
// the division from failing.
uint32_t reduction(uint64_t processed, uint64_t sent) {
    if (processed == 0 || sent == 0)
        return 100;
    return static_cast<uint32_t>(100 - static_cast<int64_t>(sent * 100 / processed));
}

} // namespace

uint8_t sdCopySerialization(const Attrib *attrib, uint32_t txnType) {
    const S_mclass *mc = attrib->mcP;
    // Without a bound class or its copy group the result is 0, which opens the file in plain read
    // mode and causes no re-read in sdSendObj.
    if (mc == nullptr)
        return 0;
    if (isBackupType(txnType))
        return mc->baCG != nullptr ? mc->baCG->bacopySer : 0;
    if (isArchiveType(txnType))
        return mc->arCG != nullptr ? mc->arCG->arcopySer : 0;
    return 0;
}

int SendFileData(Sess_o *session, fileSpec_t *spec, Attrib *attrib, void *migHandle,
                 uint8_t compressType, int compressAlways, uint8_t encryptKind, char *keyText,
                 dsStatusCallback callback, void *data, int followLink, uint64_t /*sizeEstimate*/,
                 uint64_t *bytesProc, uint64_t *bytesSent, uint32_t txnType,
                 dsConfirmSet *confirms, TxnBlock *block, DedupMT *dedup) {
    const char *name = fmGetFullName(spec);
    if (name == nullptr)
        name = "";
    // 1. The cipher.  New data is always enciphered with AES-128; DES-56
    // remains only for reading objects stored long ago.
    Crypto *cipher = nullptr;
    if (encryptKind != 0) {
        TRACE(TR_ENCRYPT, "SendFileData(): creating AES-128 encryption object.\n");
        int rc = 0;
        cipher = new_Crypto(kCipherAes128, &rc);
        if (cipher == nullptr) {
            TRACE(TR_ENCRYPT, "error %d creating encrypt object.\n", rc);
            return rc != 0 ? rc : DS_RC_NO_MEMORY;
        }
        rc = cipher->encDataInit(1, dsCipherKey(session, keyText));
        if (rc != 0) {
            delete_Crypto(cipher);
            return rc;
        }
    }

    // 2-3. Open the object.
    const uint8_t serial = sdCopySerialization(attrib, txnType);
    FIOHandle *file = nullptr;
    int rc;
    // A migration reads through the DMAPI context of its handle. Of the other types, only those
    // with static serialization ask for the locked read mode.
    if (txnType == TXN_TYPE_MIGRATE) {
        const auto *handle = static_cast<const MoHandle_t *>(migHandle);
        rc = fioOpen(spec, attrib, FIO_MODE_DMAPI_READ,
                     handle != nullptr ? handle->context : nullptr, &file);
    } else {
        rc = fioOpen(spec, attrib, serial == SERIAL_STATIC ? FIO_MODE_READ_LOCKED : FIO_MODE_READ,
                     nullptr, &file);
    }
    if (rc != 0) {
        if (rc == 116)
            rc = 106;
        TRACE(TR_GENERAL, "SendFileData(): Unabled to open: '%s'; rc=%d\n", name, rc);
        delete_Crypto(cipher);
        return rc;
    }

    // 4. The data verb size.
    const uint32_t kb = optionsP != nullptr && optionsP->diskbuffsize > 0
                            ? static_cast<uint32_t>(optionsP->diskbuffsize)
                            : 32;
    const uint32_t verbSize = kb * 1024;
    TRACE(TR_TXN, "SendFileData(): DataVerbSize is %lu Bytes, %lu KBytes.\n",
          static_cast<unsigned long>(verbSize), static_cast<unsigned long>(kb));

    // 5. The path.
    *bytesProc = 0;
    *bytesSent = 0;
    // Deduplication goes before compression: when both apply, the compression settings are passed
    // into the deduplicating sender instead of choosing the compressed path.
    const bool dedupOn = optionsP != nullptr && optionsP->deduplication && block != nullptr &&
                         block->dedupEligible;
    if (dedupOn) {
        rc = DedupFileSend(session, file, attrib, compressType, compressAlways, callback, data,
                           bytesProc, bytesSent, verbSize, confirms, txnType, block, dedup);
    } else if (compressType != 0) {
        rc = CompressedFileSend(session, cipher, file, compressType, compressAlways, callback,
                                data, bytesProc, bytesSent, verbSize, confirms, keyText);
        // Growth under compression ends the call here, ahead of the common close and the change
        // check, so handle and cipher are released by hand.
        if (rc == DS_RC_DATA_GREW) {
            fioClose(file);
            delete_Crypto(cipher);
            return rc;
        }
    } else {
        rc = UncompressedFileSend(session, cipher, file, callback, data, bytesSent, verbSize,
                                  confirms, keyText);
        *bytesProc = *bytesSent;
    }

    // 6. Close.
    const int closeRc = fioClose(file);
    // A close failure is reported only when the send itself succeeded, so it cannot hide the first
    // error.
    if (rc == 0)
        rc = closeRc;
    delete_Crypto(cipher);
    if (TR_TXN || TR_COMPRESS)
        trNlsPrintf(trSrcFile, __LINE__, 21707, name, static_cast<unsigned long long>(*bytesProc),
                    static_cast<unsigned long long>(*bytesSent),
                    int(reduction(*bytesProc, *bytesSent)));
    if (rc != 0)
        return rc;

    // 8. Did the file change while it was read?
    if (spec->bSnapshotRoot || spec->bUseVolAlias) {
        if (!TEST_SNAPSHOTCMPATTRIB.set) {
            TRACE(TR_FIOATTRIBS, "SendFileData: skipping call to fioGetAttrib() and "
                                 "fioCmpAttribs() - not necessary on readonly vol.\n");
            TRACE(TR_FIOATTRIBS, "SendFileData: detected bsnapshotroot or bSpecUsingVolAlias.  "
                                 "snapshotcmpattrib testflag NOT set.\n");
            return 0;
        }
        TRACE(TR_FIOATTRIBS, "SendFileData: snapshotcmpattrib testflag set, overrideing the skip "
                             "of verifying attribs on readonly snap vols\n");
    }
    if (TR_FIOATTRIBS)
        trNlsPrintf(trSrcFile, __LINE__, 21708, name);
    SdAttrSave_t saved;
    SaveAttrState(&saved, attrib);
    auto *fresh = static_cast<Attrib *>(VUD_MALLOC(sizeof(Attrib)));
    if (fresh == nullptr)
        return DS_RC_NO_MEMORY;
    rc = fioGetAttrib(spec, fresh, followLink ? 1 : 0);
    // Failing to read just the ACL or the extended attributes does not fail the send; the
    // comparison goes on with what was read.
    if (rc == RC_ACL_INFO_FAILED || rc == RC_XATTR_INFO_FAILED)
        rc = 0;
    if (rc != 0) {
        if (rc == 104)
            rc = DS_RC_CANNOT_READ;
        trNlsPrintf(trSrcFile, __LINE__, 21706, name, rc);
        VUD_FREE(fresh);
        return rc;
    }
    // Has to precede the comparison: the state saved from attrib and the four words below are put
    // into fresh, so that they do not count as a change of the file.
    RestoreAttrState(fresh, &saved);
    // The server-side words the file layer does not know stay as they were.
    fresh->os = attrib->os;
    fresh->clientKind = attrib->clientKind;
    fresh->build = attrib->build;
    fresh->mod = attrib->mod;
    const bool differ = fioCmpAttribs(attrib, fresh, nullptr) != ATTRIBS_EQUAL;
    // One of the two records showing a mount point is enough to excuse a difference, so a file
    // system mounted or unmounted there during the send is not taken for a changed file.
    const bool mountPoint = (attrib->attrFlags & KIND_MASK) == KIND_MOUNT_POINT ||
                            (fresh->attrFlags & KIND_MASK) == KIND_MOUNT_POINT;
    if (differ && !mountPoint) {
        TRACE(TR_FIOATTRIBS,
              "SendFileData: File has changed, returning RC_FILE_CHANGING for file: %s\n", name);
        // Only a file that shrank under shared static serialization gets the log message: 5000
        // bytes before and 4000 now qualifies, growth does not. The result is the same in both
        // cases.
        if (serial == SERIAL_SHARED_STATIC && attrib->objSize > fresh->objSize) {
            char *text = nullptr;
            nlLogMessage(&text, 1829, name);
            if (text != nullptr)
                VUD_FREE(text);
            trNlsPrintf(trSrcFile, __LINE__, 21709, name,
                        static_cast<unsigned long long>(attrib->objSize),
                        static_cast<unsigned long long>(fresh->objSize));
        }
        *attrib = *fresh;
        // The caller's record now holds the fresh values, so a repeated send compares against them
        // and not against the outdated ones.
        VUD_FREE(fresh);
        return DS_RC_FILE_CHANGING;
    }
    VUD_FREE(fresh);
    TRACE(TR_FIOATTRIBS, "SendFileData: File has not changed, returning rc %d for file: %s\n", 0,
          name);
    return 0;
}
