// The restore data-writing core: open, prompts, data header, decryption,
// expansion, digest and the block-stream writer.
#include "restore/rest_write.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileio/attrib_apply.h"
#include "fileio/build_path.h"
#include "fileio/file_access.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_handle.h"
#include "foundation/guarded_memory.h"
#include "hsm/migration/stub_restore.h"
#include "messages/trace.h"
#include "restore/rest_links.h"
#include "restore/restore_callback.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "foundation/sorted_list.h"
#include "transforms/crypto.h"
#include "transforms/key_ring.h"
#include "transforms/lzw.h"
#include "transforms/message_digest.h"
#include "verbs/verb_table.h"

// Carries the data of a restored object from the current verb to its destination.
// rcInitDataTransformer reads the data header and prepares cipher and expander; rcWriteFile then
// opens the destination on first use, decrypts, expands, digests and writes, and handleWriteResult
// turns the result into the object's state. RestoreData_t holds that state and is reset by
// rcSetupRestData, while the replace policy and overwrite mode are shared through globalData. The
// first rcWriteFile relies on the payload position rcInitDataTransformer left. Directory times are
// saved before writing and put back afterwards, for the no-query restore through a list shared
// under a mutex.
static const char trSrcFile[] = __FILE_NAME__;

// A directory restored in one pass: where it lies (the file space and the
// path below it, as the walk takes them), its key in the parent-attribute
// list and its attributes as stored.
struct RestoredDir {
    // Holds "/" when the destination's file space is null or empty, the same substitute
    // walkToDestination uses, so the final walk starts from the same place.
    std::string root;
    std::string rel;
    // Built by parentKeyOf from the file space as it stands, without the "/" substitute, because
    // it has to equal the keys of the shared ParentDirRecord entries.
    std::string key;
    Attrib attrib;
};

// RestoreData_t clears itself with memset in its constructor, so the vector is kept behind a
// pointer: rcDirectoryRestored allocates it at the first directory and the destructor deletes it.
struct RestoredDirList {
    std::vector<RestoredDir> dirs;
};

namespace {

// Tested in the first payload byte of an object: when set, a full header follows; when clear, the
// byte is a marker of its own and no header comes after it.
constexpr uint8_t kHeaderMarkerBit = 0x80;
constexpr uint32_t kFramedDataFixed = 51;

// Restore callback codes used here.
constexpr int CB_OBJECT_START = 2;
[[maybe_unused]] constexpr int CB_OBJECT_DONE = 3;
constexpr int CB_ERROR = 4;
constexpr int CB_FILE_EXISTS = 5;
constexpr int CB_DISK_FULL = 6;
constexpr int CB_ACCESS = 7;
constexpr int CB_PROGRESS = 10;
constexpr int CB_KEY_PROMPT = 83;
constexpr int CB_KEY_ENTER = 84;

// rcWriteFile writes the payload of these verbs just as it arrives: neither the cipher nor the
// expander is run over it, even when the object's header asked for them.
bool isPartialVerb(uint32_t code) {
    return code == vc::PartialObjData || code == vc::PartialObjDataEnh;
}

bool isEndVerb(uint32_t code) {
    return code == vc::EndObjData || code == vc::EndFramedData;
}

// Without globalData the policy is 1, which rcSetOverWrite maps to overwrite mode 0, so an
// existing file leads to the question and is not replaced unasked.
uint8_t replacePolicy(RestorePrivObject_t *rObj) {
    return rObj->globalData != nullptr ? rObj->globalData->replaceMode.load() : 1;
}

void setOverwriteMode(RestorePrivObject_t *rObj, uint8_t mode) {
    if (rObj->globalData != nullptr)
        rObj->globalData->overwriteMode = mode;
}

// rcOpenForRestore turns this into the open mode: 1 gives 2, 2 gives 64, anything else gives 4.
// The value is shared by all users of globalData, which is why openFirst puts it back to the
// policy's value after each object.
uint8_t overwriteMode(RestorePrivObject_t *rObj) {
    return rObj->globalData != nullptr ? rObj->globalData->overwriteMode.load() : 0;
}

void setPolicy(RestorePrivObject_t *rObj, uint8_t policy) {
    if (rObj->globalData != nullptr)
        rObj->globalData->replaceMode = policy;
}

bool isDirectory(const Attrib *a) {
    return fioObjType(a) == ATTRIB_KIND_DIR;
}

// The payload of the current verb: FramedData keeps 51 fixed bytes in front.
void payloadPosition(RestoreData_t *d) {
    if (d->verbCode == vc::FramedData) {
        d->dataPtr = d->verb + kFramedDataFixed;
        // The length is unsigned, so a verb shorter than its fixed part must give 0 instead of
        // wrapping. A FramedData verb of 60 bytes has 9 bytes of data; one of 40 bytes has none.
        d->dataLen = d->verbLen > kFramedDataFixed ? d->verbLen - kFramedDataFixed : 0;
    } else {
        d->dataPtr = d->verb + d->headerLen;
        d->dataLen = d->verbLen > d->headerLen ? d->verbLen - d->headerLen : 0;
    }
}

// The handle is closed and cleared first so that rcCloseDestination does not close it twice. The
// removal has to come before rcCloseDestination, which releases the walk: without openSpec and
// openDirFd the file could only be deleted by its path name.
void closeAndDelete(RestoreData_t *d) {
    if (d->handle != nullptr) {
        fioClose(d->handle);
        d->handle = nullptr;
    }
    rcDeleteDestination(d);
    rcCloseDestination(d);
}

// Forgets the walk of the current object; the directory it reached stays
// open for the next object.
void releaseWalk(RestoreData_t *d) {
    if (d->openSpec != nullptr)
        fmDeleteFileSpec(d->openSpec);
    d->openSpec = nullptr;
    // This is a copy of walkDirFd, which owns the descriptor. It is forgotten and not closed,
    // otherwise the cached directory would hold a dead descriptor when the next object asks for
    // it.
    d->openDirFd = -1;
}

// Descriptor, key and file-system type describe the same directory and are dropped together. A
// type left over would be applied to the next directory; 0xFFFF means that none has been found
// yet.
void dropWalkedDir(RestoreData_t *d) {
    if (d->walkDirFd >= 0)
        close(d->walkDirFd);
    d->walkDirFd = -1;
    if (d->walkKey != nullptr)
        VUD_FREE(d->walkKey);
    d->walkKey = nullptr;
    d->walkKeyLen = 0;
    d->walkFsType = 0xFFFF;
}

// The directory walked to last, when it is the one of key and still there.
int walkedDir(const RestoreData_t *d, const std::string &key) {
    // The key has a NUL between file space and path, so it is compared by length and memcmp;
    // strcmp would stop at the NUL and take all directories of one file space for the same.
    if (d->walkDirFd < 0 || d->walkKey == nullptr || d->walkKeyLen != key.size() ||
        memcmp(d->walkKey, key.data(), key.size()) != 0)
        return -1;
    struct stat st;
    // A link count of 0 means the directory was removed while its descriptor stayed open. No file
    // can be made in it any more, so the caller has to walk again and make the directory anew.
    if (fstat(d->walkDirFd, &st) != 0 || st.st_nlink == 0)
        return -1;
    return d->walkDirFd;
}

// The destination's directory reached from its file space by the
// descriptor walk (missing directories made on the way); the file is then
// named below that descriptor, so no symbolic link planted in the path is
// followed.  The directory of the object before is taken again when it is
// the same one.  0 or the walk's code.
int walkToDestination(RestoreData_t *d) {
    releaseWalk(d);
    const fileSpec_t *dest = d->destSpec;
    std::string root = dest->fs != nullptr && dest->fs[0] != 0 ? dest->fs : "/";
    std::string rel = std::string(dest->hl ? dest->hl : "") + (dest->ll ? dest->ll : "");
    int fd = -1;
    std::string leaf;
    const size_t slash = rel.find_last_of('/');
    // For root "/home" and rel "/a/b/f.txt" the last slash is at 4, so the key is "/home", NUL,
    // "/a/b" and the leaf is "f.txt". The NUL keeps "/home" with "/a" apart from "/home/a" with an
    // empty path.
    std::string key = root;
    key.push_back('\0');
    key.append(rel, 0, slash == std::string::npos ? 0 : slash);
    // A hit in the cache skips rlWalkToParent, so the name has to pass the server-name check here.
    // With no slash at all, slash + 1 wraps to 0 and the whole name becomes the leaf; a name
    // ending in a slash has no leaf and goes to the full walk.
    if (rlCheckServerName(rel.c_str()) == 0 && slash + 1 < rel.size())
        fd = walkedDir(d, key);
    if (fd >= 0) {
        leaf = rel.substr(slash + 1);
    } else {
        int rc = rlWalkToParent(root.c_str(), rel.c_str(), 1, 0777, &fd, &leaf);
        if (rc != 0) {
            TRACE(TR_RESTORE,
                  "rcOpenForRestore: '%s' below '%s' cannot be reached safely, rc %d\n",
                  rel.c_str(), root.c_str(), rc);
            return rc;
        }
        // An empty leaf means there is no name below the directory reached, as for the file space
        // itself. rcOpenForRestore takes RC_RW_NOT_DIR for a directory object as the sign to make
        // it by name. The descriptor does not belong to d yet, so it is closed here.
        if (leaf.empty()) {
            close(fd);
            return RC_RW_NOT_DIR;
        }
        // The cached directory is given up only after the new walk succeeded. From here until
        // walkDirFd is set, fd belongs to this function and has to be closed on an early return.
        dropWalkedDir(d);
        d->walkKey = static_cast<char *>(VUD_MALLOC(key.size()));
        if (d->walkKey == nullptr) {
            close(fd);
            return RC_RW_NO_MEMORY;
        }
        memcpy(d->walkKey, key.data(), key.size());
        d->walkKeyLen = uint32_t(key.size());
        d->walkDirFd = fd;
    }
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/self/fd/%d", fd);
    // With descriptor 7 and leaf "f.txt" the spec is "/proc/self/fd/7", an empty hl and "/f.txt"
    // as ll. The leading slash in ll is why the calls that work on the descriptor use ll + 1.
    d->openSpec = fmNewFileSpec(dir, "", ("/" + leaf).c_str());
    if (d->openSpec == nullptr)
        return RC_RW_NO_MEMORY;
    fmSetfsID(d->openSpec, dest->fsID);
    // The name stays valid for the layers that compose it; the open, the
    // stat and the removal of the leaf go through the descriptor itself.
    d->openSpec->baseDirFd = fd;
    // A type found by an earlier open in the same directory is handed on as known. dropWalkedDir
    // resets it, so it does not reach an object in another directory.
    if (d->walkFsType != 0xFFFF) {
        d->openSpec->fsBasicType = d->walkFsType;
        d->openSpec->bFsTypeKnown = 1;
    }
    d->openDirFd = fd;
    return 0;
}

// The file-system type the open below the walked directory found, kept for
// the next objects in it.
void keepWalkFsType(RestoreData_t *d) {
    if (d->openSpec != nullptr && d->openDirFd >= 0 && d->openDirFd == d->walkDirFd &&
        d->walkFsType == 0xFFFF && d->openSpec->fsBasicType != 0xFFFF)
        d->walkFsType = d->openSpec->fsBasicType;
}

// The key check: the first bytes of the payload decrypted with a fresh
// cipher of the same type and key, their checksum against the header's.
// 0 match, 1 mismatch, 2 not decided yet (too few bytes), or an error.
int checkKey(const RestoreData_t *d, const uint8_t *payload, unsigned len, const char *key) {
    int rc = 0;
    Crypto *probe = new_Crypto(d->fdb->encrType, &rc);
    if (probe == nullptr)
        return rc != 0 ? rc : RC_RW_NO_MEMORY;
    // A probe cipher is made just to learn its largest result length b, from which the amount of
    // data to test is computed.
    const unsigned b = unsigned(probe->encGetMaxResLen());
    delete_Crypto(probe);
    // The smallest multiple of b above 10, since the checksum covers 10 plain bytes: b = 8 gives
    // 16, b = 16 gives 16. With bit 0x04 of the type one more b is added, limited to the bytes at
    // hand.
    const unsigned m = b * (10 / b + 1);
    unsigned n = m;
    if (d->fdb->encrType & 0x04)
        n = std::min(len, m + b);
    std::string out(len + 4 * b + 16, '\0');
    // Each attempt makes and deletes a cipher of its own. The object's real cipher sees none of
    // these bytes, so its state is still that of the start when the same payload is decrypted for
    // writing.
    auto attempt = [&](unsigned count, int last, unsigned *produced) {
        int arc = 0;
        Crypto *c = new_Crypto(d->fdb->encrType, &arc);
        if (c == nullptr)
            return arc != 0 ? arc : RC_RW_NO_MEMORY;
        arc = c->encDataInit(CRYPTO_DECRYPT, const_cast<char *>(key));
        if (arc == 0)
            arc = c->encData(last, const_cast<uint8_t *>(payload), count,
                             reinterpret_cast<unsigned char *>(&out[0]), produced);
        delete_Crypto(c);
        return arc;
    };
    // The checksum covers the first 10 plain bytes, or fewer when the whole object produced less
    // than that.
    auto matches = [&](unsigned produced) {
        unsigned c = std::min(produced, 10u);
        return uint32_t(Crypto::encChecksum(reinterpret_cast<unsigned char *>(&out[0]), c)) ==
               d->fdb->checksum;
    };
    unsigned produced = 0;
    // The check length, then a little more when the cipher held the last
    // block back.
    for (unsigned count : {n, n + 2 * b}) {
        // With b = 16 and no 0x04 bit the counts are 16 and 48. A payload of 100 bytes tries 16
        // first and 48 only when fewer than 10 bytes came out; a payload of 20 bytes skips the
        // second count and goes to the attempt with everything as the last piece.
        if (count == 0 || len < count)
            break;
        produced = 0;
        if (attempt(count, 0, &produced) != 0)
            return 1;
        if (produced >= 10)
            return matches(produced) ? 0 : 1;
    }
    // Fewer bytes than that: the buffer once more as the last one (a short
    // object arrives whole in its first verb).
    produced = 0;
    // A failure counts as a wrong key only when there was enough data for both counts. Below that
    // the bytes may just be the cut-off start of longer data, so the result is undecided; with b =
    // 16 and n = 16 the limit is 48 bytes.
    if (attempt(len, 1, &produced) != 0)
        return len >= n + 2 * b ? 1 : 2;
    if (produced == 0)
        return 2;
    return matches(produced) ? 0 : 1;
}

// One piece of plain object data: digested, then written.
int writePlain(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *d,
               const uint8_t *bytes, unsigned len) {
    if (len == 0)
        return 0;
    // Digesting happens once, ahead of the write loop, because a retry writes the same bytes again
    // and they must not enter the digest twice. A failed object digest stops the piece before it
    // is written.
    if (d->dedupActive && d->objectDigest != nullptr) {
        if (d->chunkDigest != nullptr && TEST_VERIFYSHAONRESTORE.set)
            d->chunkDigest->DigestData(const_cast<uint8_t *>(bytes), len);
        int rc = d->objectDigest->DigestData(const_cast<uint8_t *>(bytes), len);
        if (rc != 0) {
            TRACE(TR_RESTORE, "Failed to digest data at %p, len = %d \n", (const void *)bytes,
                  (int)len);
            return rc;
        }
    }
    for (;;) {
        unsigned consumed = 0;
        int rc = fioWrite(d->handle, bytes, len, &consumed);
        // Set whatever fioWrite returned, since a failed write may still have put part of the data
        // into the file.
        d->wroteData = 1;
        // While the key is still unproven, a bad header reported by the write is taken as the
        // effect of a wrong key and given its own code.
        if (rc == RC_RW_BAD_HEADER && d->keyCheckPending)
            return RC_RW_KEY_AFTER_WRITE;
        if (rc == 0 || rObj->rpType == 3)
            return rc;
        if (rc == RC_RW_ACCESS)
            rc = rcHandleAccessCallBack(rObj, spec, d);
        else if (rc == RC_RW_IN_USE)
            rc = rcHandleInUseCallBack(rObj, spec, d);
        // Only a retry answer stays in the loop. A skip, an abort or another error goes back to
        // the caller, where handleWriteResult settles the file and the object's state.
        if (rc != RC_RW_RETRY)
            return rc;
        // Close, open again and write the same bytes.
        rcCloseFileHandle(rObj, d);
        rc = rcOpenForRestore(rObj, spec, d, nullptr, 0);
        if (rc != 0)
            return rc;
    }
}

// Runs the expander over in (null for the end) and writes what it produces.
int expandAndWrite(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *d,
                   uint8_t *in, unsigned len, bool final) {
    cmExpand_t *e = rObj->expansion;
    if (!final && (in == nullptr || len == 0))
        return 0; // an empty input would end the expander's stream
    if (final)
        TRACE(TR_RESTORE, "rcWriteFile(): process the residual data.\n");
    for (;;) {
        // Each turn can fill dataBuf once, so one piece of input may lead to several writes. The
        // loop goes on until the expander reports something other than a full output buffer,
        // finishes its stream or fails.
        unsigned act = 0;
        int status = 0;
        int rc = e->cmExpandData(e, final ? nullptr : in, final ? 0 : len, rObj->dataBuf,
                                 rObj->dataBufSize, &act, &status);
        d->cmStatus = uint32_t(status);
        if (rc == RC_RW_FINISHED)
            return 0;
        if (rc != 0)
            return rc;
        // This is the only status at which act bytes of dataBuf are written. With any other status
        // the function returns and the next verb's payload, or the final call, continues the
        // stream.
        if (status == CM_OUTPUT_FULL) {
            d->actSize = act;
            if (rObj->rpType != 3 && d->prompts) {
                int cb = rcCallback(rObj, CB_PROGRESS, 0, act, d->elapsed, 2);
                // The callback's skip becomes RC_RW_SKIP, as in rcWriteFile. Any other answer but
                // continue is returned unchanged and stops the object in handleWriteResult.
                if (cb == RC_RW_USER_SKIP)
                    return RC_RW_SKIP;
                if (cb != RC_RW_CONTINUE)
                    return cb;
            }
            rc = writePlain(rObj, spec, d, rObj->dataBuf, act);
            if (rc != 0)
                return rc;
            continue;
        }
        // More input is needed (or, at the end, the stream stopped short).
        return 0;
    }
}

// Translates the result of a write step into the object's state. writing = 0 ends the writing,
// failed = 1 marks the object as not restored, and the cases differ in whether the destination is
// closed, deleted or left alone. The code is usually passed on, but the disk-full prompt and the
// error callback can replace it.
int handleWriteResult(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *d, int rc) {
    if (rc == RC_RW_FINISHED)
        rc = 0;
    switch (rc) {
    case 0:
        break;
    case RC_RW_DISK_FULL:
    case RC_RW_DISK_FULL_2:
        rc = rcHandleDiskFullCallBack(rObj, spec, d, rc);
        break;
    // Switches the expander off for the rest of the object: later payloads go straight to
    // writePlain. The code itself is still returned to the caller and writing stays on.
    case 129:
        d->compressed = 0;
        break;
    case 130:
        break;
    case RC_RW_SKIP:
    case RC_RW_USER_SKIP:
        // A skipped object's partial file is normally removed. Once the in-use question was
        // answered, the destination is only closed and nothing is deleted.
        if (d->inUseAnswered) {
            rcCloseDestination(d);
        } else {
            closeAndDelete(d);
        }
        d->writing = 0;
        break;
    case 165:
    case 176:
        closeAndDelete(d);
        d->writing = 0;
        d->failed = 1;
        rcCallback(rObj, CB_ERROR, rc, 0, 0, 0);
        break;
    // These codes end the writing but keep what is on disk; failed is not set and the user gets no
    // error callback.
    case 197:
    case 288:
        rcCloseDestination(d);
        d->writing = 0;
        break;
    case 935:
    case -250:
        d->writing = 0;
        d->failed = 1;
        break;
    // Codes not listed above are failures. Outside rpType 3 the error callback hears of them, and
    // an answer other than continue, such as an abort, replaces the original code.
    default:
        d->writing = 0;
        d->failed = 1;
        if (rObj->rpType != 3) {
            int answer = rcCallback(rObj, CB_ERROR, rc, 0, 0, 0);
            if (answer != RC_RW_CONTINUE)
                rc = answer;
        }
        break;
    }
    // The header bytes stood in front of this verb's payload only. Without the reset rcWriteFile
    // would cut the same number of bytes off the front of the next verb's data.
    d->hdrConsumed = 0;
    return rc;
}

// The first data verb outside a transparent recall: the destination is
// opened, with the prompts its result asks for.
int openFirst(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *d) {
    // The object counts as failed until the open has succeeded, so each early return below leaves
    // the right state without setting it again. Only the end of the function clears failed and
    // needInit.
    d->failed = 1;
    d->writing = 0;
    int rc = rcCallback(rObj, CB_PROGRESS, 0, 0, 0, 0);
    if (rc != RC_RW_CONTINUE)
        return rc;
    do {
        if (d->prompts) {
            rc = rcCallback(rObj, CB_OBJECT_START, 0, 0, 0, 0);
            if (rc != RC_RW_CONTINUE)
                return rc;
        }
        // rcOpenForRestore may overwrite the attributes passed to it with those of whatever stands
        // in a directory's place. A copy is passed so that d->attrib, which the next attempt opens
        // with, stays as stored.
        Attrib local = d->attrib;
        rc = rcOpenForRestore(rObj, spec, d, &local, 0);
        switch (rc) {
        case RC_RW_ACCESS:
        case 120:
            rc = rcHandleAccessCallBack(rObj, spec, d);
            break;
        case RC_RW_DISK_FULL:
        case 166:
            rc = rcHandleDiskFullCallBack(rObj, spec, d, RC_RW_DISK_FULL);
            break;
        // These codes are reported and turned into RC_RW_ACCESS without the access question, so
        // they do not lead to another attempt.
        case 116:
        case 119:
        case 128:
        case 167:
            rcCallback(rObj, CB_ERROR, rc, 0, 0, 0);
            rcSetOverWrite(rObj);
            return RC_RW_ACCESS;
        case RC_RW_NOT_DIR:
        case 264:
        case 274:
            rcCallback(rObj, CB_ERROR, rc, 0, 0, 0);
            break;
        case RC_RW_DISK_FULL_2:
            rc = rcHandleDiskFullCallBack(rObj, spec, d, RC_RW_DISK_FULL_2);
            break;
        case RC_RW_EXISTS:
            if (replacePolicy(rObj) == REST_REPLACE_NO) {
                // "Do not replace" was answered for all: no more questions.
                rc = RC_RW_USER_SKIP;
                d->skipped = 1;
                break;
            }
            rc = rcHandleFileExistsCallBack(rObj, spec, d);
            if (rc == 0)
                rc = RC_RW_RETRY; // open again with the mode the answer chose
            break;
        case RC_RW_IN_USE:
            // The file is in use again after the user had already chosen replacement. Returning
            // here stops the loop from asking the same question over and over.
            if (d->inUseAnswered && rObj->cbData->replaceAtReboot && rObj->cbData->inUse) {
                rcSetOverWrite(rObj);
                return RC_RW_IN_USE;
            }
            rc = rcHandleInUseCallBack(rObj, spec, d);
            break;
        default:
            break;
        }
    } while (rc == RC_RW_RETRY);
    // An answer for this object alone may have raised the overwrite mode. Deriving it again from
    // the policy keeps it from reaching the next object: after a single retry under policy 1 the
    // mode goes from 2 back to 0, while under policy 4 it stays 2.
    rcSetOverWrite(rObj);
    // RC_RW_NOT_DIR was reported to the callback in the loop; from here on it is treated as a
    // skip, so one blocked path does not read as an error of the restore.
    if (rc == RC_RW_SKIP || rc == RC_RW_NOT_DIR) {
        d->skipped = 1;
        return RC_RW_SKIP;
    }
    if (rc != 0)
        return rc;
    d->failed = 0;
    d->writing = 1;
    d->needInit = 0;
    return 0;
}

} // namespace

// ---- Data header ------------------------------------------------------------------------

unsigned rcDataHeaderLen(uint8_t version) {
    // The length leaves out the marker byte in front, so callers add 1. Version 2 ends with the
    // checksum at bytes 9 to 12, version 3 ends at byte 9 and version 4 has one more byte. 0 means
    // an unknown version, which rcInitDataTransformer rejects.
    switch (version) {
    case 2:
        return 12;
    case 3:
        return 9;
    case 4:
        return 10;
    default:
        return 0;
    }
}

// in points at the marker byte, so offsets start at 1, and 1 + rcDataHeaderLen(version) bytes must
// be there. The structure is cleared first because version 2 leaves build, mod and clientDedup
// unset.
void rcParseDataHeader(const uint8_t *in, rcDataHeader_t *h) {
    memset(h, 0, sizeof *h);
    h->version = in[1];
    h->compType = in[2];
    h->encrType = in[3];
    if (h->version == 2) {
        memcpy(&h->checksum, in + 9, 4); // as the sender stored it
        return;
    }
    h->build = in[4];
    h->mod = in[5];
    // Versions 3 and 4 store the checksum with the high byte first: the bytes 12 34 56 78 (hex)
    // give 0x12345678 on any machine. Version 2 is copied in memory order instead.
    h->checksum = uint32_t(in[6]) << 24 | uint32_t(in[7]) << 16 | uint32_t(in[8]) << 8 | in[9];
    if (h->version == 4)
        h->clientDedup = in[10];
}

// The inverse of rcParseDataHeader, for the versions rcDataHeaderLen knows. out needs room for
// that length plus the marker, and this sum is returned: 13 bytes for version 2, 10 for version 3,
// 11 for version 4. Clearing out first gives zeros in the bytes version 2 does not use.
unsigned rcPutDataHeader(uint8_t *out, const rcDataHeader_t &h) {
    const unsigned len = rcDataHeaderLen(h.version);
    memset(out, 0, len + 1);
    out[0] = kHeaderMarkerBit;
    out[1] = h.version;
    out[2] = h.compType;
    out[3] = h.encrType;
    if (h.version == 2) {
        memcpy(out + 9, &h.checksum, 4);
        return len + 1;
    }
    out[4] = h.build;
    out[5] = h.mod;
    out[6] = uint8_t(h.checksum >> 24);
    out[7] = uint8_t(h.checksum >> 16);
    out[8] = uint8_t(h.checksum >> 8);
    out[9] = uint8_t(h.checksum);
    if (h.version == 4)
        out[10] = h.clientDedup;
    return len + 1;
}

// ---- RestoreData_t ----------------------------------------------------------------------

RestoreData_t::RestoreData_t() {
    memset(static_cast<void *>(this), 0, sizeof *this);
    // After the memset these would be 0, which is a valid descriptor: the first release would then
    // close standard input. -1 stands for none, and 0xFFFF for a file-system type not known yet.
    openDirFd = -1;
    walkDirFd = -1;
    walkFsType = 0xFFFF;
}

// Frees what the object owns; destSpec only when destOwned says so. An open handle is not closed
// here, so the destination has to be closed before the object goes.
RestoreData_t::~RestoreData_t() {
    memset(keyText, 0, sizeof keyText);
    if (scratch != nullptr)
        VUD_FREE(scratch);
    delete objectDigest;
    delete chunkDigest;
    if (fdb != nullptr)
        VUD_FREE(fdb);
    if (parentSpec != nullptr)
        fmDeleteFileSpec(parentSpec);
    if (destOwned && destSpec != nullptr)
        fmDeleteFileSpec(destSpec);
    if (openSpec != nullptr)
        fmDeleteFileSpec(openSpec);
    dropWalkedDir(this);
    if (firstAliasSpec != nullptr)
        fmDeleteFileSpec(firstAliasSpec);
    if (linkTarget != nullptr)
        VUD_FREE(linkTarget);
    delete restoredDirs;
}

// Resets the state for the next object. The walked directory with its key and type, and the list
// of restored directories, are left as they are on purpose: they span several objects. The
// decryption key and the header of the object before do not survive.
void rcSetupRestData(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *d) {
    releaseWalk(d);
    d->handle = nullptr;
    d->hdrConsumed = 0;
    d->compressed = 0;
    if (d->parentSpec != nullptr)
        fmDeleteFileSpec(d->parentSpec);
    d->parentSpec = nullptr;
    rcFreeDestination(d);
    d->needInit = 0;
    d->writing = 0;
    d->skipped = 0;
    d->failed = 0;
    // Protects the file a recall writes into: with this flag rcDeleteDestination returns without
    // deleting, on whichever error path it is called.
    d->recallTarget = rObj != nullptr && rObj->rpType == RP_TYPE_RECALL;
    d->finalFlush = 0;
    d->elapsed = 0;
    d->writeState = 0;
    d->actSize = 0;
    d->deltaAsk = d->deltaActive = 0;
    d->deltaEntry = nullptr;
    d->dedupActive = 0;
    delete d->objectDigest;
    d->objectDigest = nullptr;
    delete d->chunkDigest;
    d->chunkDigest = nullptr;
    d->chunkBytes = d->chunkLen = 0;
    d->transparentKey = 0;
    memset(d->keyText, 0, sizeof d->keyText);
    memset(d->lastName, 0, sizeof d->lastName);
    if (d->fdb != nullptr)
        VUD_FREE(d->fdb);
    d->fdb = nullptr;
    d->partialFdb = 0;
    d->partialFdbLen = 0;
    d->keyCheckPending = 0;
    d->inUseAnswered = 0;
    d->wroteData = 0;
    d->prompts = 1;
    rcClearLinkState(d);
    d->nqrRestart = spec != nullptr ? spec->nqrRestart : 0;
    d->noQryRestore = spec != nullptr ? spec->noQryRestore : 0;
    rCallBackData *cb = rObj->cbData;
    if (cb != nullptr) {
        // A copy of the policy as it is now. rcHandleInUseCallBack reads this copy and not the
        // global value, so the answers that change the policy for existing files update both.
        cb->replaceMode = replacePolicy(rObj);
        cb->session = rObj->session;
        cb->rebootOrigName[0] = 0;
        cb->rebootTempName[0] = 0;
        cb->inUse = 0;
        cb->replaceAtReboot = 0;
        cb->lfBytesSent = cb->lfBytesRecv = cb->lfDataSent = cb->lfDataRecv = 0;
    }
}

int rcCallback(RestorePrivObject_t *rObj, int code, int rc, uint64_t value, double elapsed,
               int kind) {
    // Without a callback each question is answered with continue. For progress this means going
    // on, but the access and file-exists handlers take continue as a skip, so nothing is replaced
    // without an answer.
    if (rObj == nullptr || rObj->callback == nullptr)
        return RC_RW_CONTINUE;
    return rObj->callback(code, rObj->cbData, rObj->userData, rc, value, elapsed, kind);
}

namespace {

// The directory of a directory object, made below the descriptor its walk
// reached (d->openSpec, d->openDirFd) when it is missing.  What stands in
// its place and is no directory: a symbolic link goes when the overwrite
// mode replaces, anything else gives 126 (with its attributes in *attrib
// when given).
int makeDirectoryAt(RestorePrivObject_t *rObj, RestoreData_t *d, Attrib *attrib) {
    const char *leaf = d->openSpec->ll + 1;
    // The second round is for the cases where the first changed something: the entry vanished
    // between mkdirat and fstatat, or a symbolic link was removed. What still blocks the name
    // after that gives RC_RW_NOT_DIR.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Made for the owner alone; the stored attributes come later through the open and, in the
        // no-query restore, at the very end.
        if (mkdirat(d->openDirFd, leaf, 0700) == 0)
            return 0;
        if (errno != EEXIST)
            return rlMapLinkErrno(errno);
        struct stat st;
        if (fstatat(d->openDirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile: made on the next attempt
        if (S_ISDIR(st.st_mode))
            return 0;
        // The tests run in this order so that unlinkat is reached only for a symbolic link and
        // only when replacing is allowed. With flags 0 it removes the link itself, not what it
        // points to.
        if (!S_ISLNK(st.st_mode) || overwriteMode(rObj) == 0 ||
            unlinkat(d->openDirFd, leaf, 0) != 0) {
            if (attrib != nullptr) {
                int arc = fioGetAttrib(d->openSpec, attrib, 0);
                if (arc != 0)
                    TRACE(TR_RESTORE,
                          "rcOpenForRestore: Failed to fioGetAttrib, with return code %d, when "
                          "rcOpenForRestore will return %d\n",
                          arc, RC_RW_NOT_DIR);
            }
            return RC_RW_NOT_DIR;
        }
    }
    return RC_RW_NOT_DIR;
}
}

// ---- Open and close ---------------------------------------------------------------------

int rcOpenForRestore(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *d,
                     Attrib *attrib, int) {
    (void)spec;
    if (d->destSpec == nullptr)
        return RC_RW_INTERNAL;
    // What is opened is decided by d->attrib. The attrib parameter is only an output: when
    // something else stands in a directory's place it receives that object's attributes, and it
    // may be null.
    const bool dir = isDirectory(&d->attrib);
    fileSpec_t *target = d->destSpec;
    if (dir) {
        // The directories above it are reached (and made) by the walk, so
        // that none of them is a symbolic link; the directory itself is
        // made below the descriptor the walk reached.
        int wrc = walkToDestination(d);
        if (wrc == 0) {
            wrc = makeDirectoryAt(rObj, d, attrib);
            if (wrc != 0) {
                releaseWalk(d);
                return wrc;
            }
            target = d->openSpec;
        } else {
            releaseWalk(d);
            // Code 118 from the walk is given out as RC_RW_ACCESS, so callers meet it in their
            // access handling. Only RC_RW_NOT_DIR goes on to making the directory by name.
            if (wrc != RC_RW_NOT_DIR)
                return wrc == 118 ? RC_RW_ACCESS : wrc;
            // The file space's own directory: made by name.
            int rc = fioMkDirPath(d->destSpec, nullptr);
            if (rc != 0) {
                if (rc == RC_RW_NOT_DIR && attrib != nullptr) {
                    int arc = fioGetAttrib(d->destSpec, attrib, 0);
                    if (arc != 0)
                        TRACE(TR_RESTORE,
                              "rcOpenForRestore: Failed to fioGetAttrib, with return code %d, "
                              "when rcOpenForRestore will return %d\n",
                              arc, rc);
                }
                return rc;
            }
        }
    }
    // Mode 4 leaves an existing file alone, and the caller may get RC_RW_EXISTS. After a "replace"
    // answer the overwrite mode is 1 and the next round opens with 2; after an access or in-use
    // answer it is 2 and the open uses 64.
    uint16_t mode;
    switch (overwriteMode(rObj)) {
    case 1:
        mode = 2;
        break;
    case 2:
        mode = 64;
        break;
    default:
        mode = 4;
        break;
    }
    if (!dir) {
        int rc = walkToDestination(d);
        if (rc != 0)
            return rc == 118 ? RC_RW_ACCESS : rc;
        target = d->openSpec;
        if (mode != 4) {
            // A symbolic link in the file's place goes.
            struct stat st;
            const char *leaf = d->openSpec->ll + 1;
            if (fstatat(d->openDirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                unlinkat(d->openDirFd, leaf, 0);
        }
    }
    // A directory of the no-query restore stays open to its owner while the
    // objects below it are written (its own mode is set at the end, when
    // nothing is written below it any more): its extended attributes and
    // ACL are written now.
    Attrib opened = d->attrib;
    // Only the copy is widened: a stored mode of 0555 is opened as 0755. d->attrib keeps 0555,
    // which rcDirectoryRestored saves and rcFinishRestoredDirs sets at the end.
    if (dir && d->noQryRestore)
        opened.dep.mode |= S_IRWXU;
    FIOHandle *h = nullptr;
    int rc = fioOpen(target, &opened, mode, nullptr, &h);
    if (rc == RC_RW_CONTINUE)
        rc = 0;
    // On success openSpec and openDirFd stay set, because closing, renaming and deleting name the
    // file through them. On failure they are released, so that a later delete does not act on a
    // file this open did not get.
    if (rc == 0) {
        d->handle = h;
        if (target == d->openSpec)
            keepWalkFsType(d);
    } else {
        releaseWalk(d);
    }
    return rc;
}

// May be called more than once: with no handle it returns 0 and only releases the walk. Deleting
// has to come first, since the descriptor path is gone afterwards.
int rcCloseDestination(RestoreData_t *d) {
    int rc = 0;
    if (d->handle != nullptr)
        rc = fioClose(d->handle);
    d->handle = nullptr;
    releaseWalk(d);
    return rc;
}

void rcDeleteDestination(RestoreData_t *d) {
    if (d->recallTarget) {
        TRACE(TR_RESTORE, "rcDeleteDestination: the file a recall writes into stays\n");
        return;
    }
    // While the walk is held, the leaf is removed below its descriptor, so a path changed
    // meanwhile cannot lead to another file. Only without a walk is the name in destSpec used. A
    // file that is already gone is no error.
    if (d->openSpec != nullptr && d->openDirFd >= 0 && d->openSpec->ll != nullptr) {
        if (unlinkat(d->openDirFd, d->openSpec->ll + 1, 0) != 0 && errno != ENOENT)
            TRACE(TR_RESTORE, "rcDeleteDestination: unlink '%s' failed, errno %d\n",
                  d->openSpec->ll + 1, errno);
    } else if (d->destSpec != nullptr) {
        fioDelete(d->destSpec);
    }
}

// Deletes only when a handle is open, that is, when this object really had a file under way.
// closeAndDelete, in contrast, removes the destination in either case.
void rcDiscardPartial(RestoreData_t *d) {
    if (d->handle != nullptr) {
        fioClose(d->handle);
        d->handle = nullptr;
        rcDeleteDestination(d);
    }
    rcCloseDestination(d);
}

// A destSpec that is not owned belongs to somebody else: it is forgotten, not freed. Clearing both
// fields keeps the destructor from freeing it a second time.
void rcFreeDestination(RestoreData_t *d) {
    if (d->destOwned && d->destSpec != nullptr)
        fmDeleteFileSpec(d->destSpec);
    d->destSpec = nullptr;
    d->destOwned = 0;
}

void rcClearLinkState(RestoreData_t *d) {
    d->aliasFound = 0;
    if (d->firstAliasSpec != nullptr)
        fmDeleteFileSpec(d->firstAliasSpec);
    d->firstAliasSpec = nullptr;
    if (d->linkTarget != nullptr)
        VUD_FREE(d->linkTarget);
    d->linkTarget = nullptr;
    d->linkTargetLen = d->linkTargetSize = 0;
}

// The regular end of a written file, unlike rcCloseDestination: it also finishes the replacement
// of a file in use and reports a failed close. The walk is released last, because the rename and
// the removal both need its descriptor.
int rcCloseFileHandle(RestorePrivObject_t *rObj, RestoreData_t *d) {
    if (d->handle == nullptr)
        return 0;
    int rc = fioClose(d->handle);
    d->handle = nullptr;
    rCallBackData *cb = rObj->cbData;
    if (cb != nullptr && cb->replaceAtReboot) {
        // The file was written under a temporary name beside the one in use;
        // a rename in the same directory puts it in place at once (the old
        // one lives on for the program that holds it open).
        const char *temp = cb->rebootTempName + (cb->rebootTempName[0] == '/');
        const char *orig = cb->rebootOrigName + (cb->rebootOrigName[0] == '/');
        int dirFd = d->openDirFd >= 0 ? d->openDirFd : AT_FDCWD;
        // Only a file that was closed without error takes the place of the old one. If the rename
        // fails, the temporary file is removed and 165 sends the object through the failure steps
        // below.
        if (rc == 0 && d->openDirFd >= 0 && renameat(dirFd, temp, dirFd, orig) != 0) {
            TRACE(TR_RESTORE, "rcCloseFileHandle: rename '%s' -> '%s' failed, errno %d\n", temp,
                  orig, errno);
            unlinkat(dirFd, temp, 0);
            rc = 165;
        }
        // destSpec gets its real name back whatever the rename gave, and the flag is cleared, so
        // that the next object is not renamed as well.
        fmSetFileName(d->destSpec, cb->rebootOrigName);
        cb->replaceAtReboot = 0;
    }
    if (rc == 165) {
        rcDeleteDestination(d);
        d->writing = 0;
        d->failed = 1;
        rcCallback(rObj, CB_ERROR, 165, 0, 0, 0);
    }
    releaseWalk(d);
    return rc;
}

// ---- Prompts ---------------------------------------------------------------------------

int rcHandleAccessCallBack(RestorePrivObject_t *rObj, RestoreSpec_t *, RestoreData_t *d) {
    // RC_RW_RETRY tells the caller to open again with overwrite mode 2; "replace all" also makes
    // this the policy, so it outlasts the reset by rcSetOverWrite. Both skip answers give
    // RC_RW_USER_SKIP, and only the single skip marks the object as failed.
    rCallBackData *cb = rObj->cbData;
    cb->destSpec = d->destSpec;
    cb->inUse = 0;
    int answer = rcCallback(rObj, CB_ACCESS, RC_RW_ACCESS, 0, 0, 0);
    switch (answer) {
    case RC_RW_CONTINUE:
    case RC_RW_SKIP:
        d->writing = 0;
        d->failed = 1;
        return RC_RW_USER_SKIP;
    case RC_RW_RETRY:
        setOverwriteMode(rObj, 2);
        return RC_RW_RETRY;
    case RC_RW_REPLACE_ALL:
        setPolicy(rObj, 4);
        setOverwriteMode(rObj, 2);
        return RC_RW_RETRY;
    case RC_RW_SKIP_ALL:
        cb->skipAllDenied = 1;
        setOverwriteMode(rObj, 0);
        d->writing = 0;
        return RC_RW_USER_SKIP;
    case RC_RW_ABORT:
        d->writing = 0;
        return RC_RW_ABORT;
    default:
        return answer;
    }
}

int rcHandleInUseCallBack(RestorePrivObject_t *rObj, RestoreSpec_t *, RestoreData_t *d) {
    rCallBackData *cb = rObj->cbData;
    cb->destSpec = d->destSpec;
    // Policy 4 has already answered for all objects, so the question is left out and the
    // replacement goes ahead as if "replace all" had been given now.
    int answer = RC_RW_REPLACE_ALL;
    if (cb->replaceMode != 4) {
        // The callback code is the same as for denied access; this flag is what lets the callback
        // tell a file in use from one that may not be written.
        cb->inUse = 1;
        answer = rcCallback(rObj, CB_ACCESS, RC_RW_ACCESS, 0, 0, 0);
    }
    d->inUseAnswered = 1;
    int result;
    switch (answer) {
    case RC_RW_REPLACE_ALL:
        setPolicy(rObj, 4);
        setOverwriteMode(rObj, 2);
        cb->replaceAtReboot = 1;
        result = RC_RW_RETRY;
        break;
    case RC_RW_RETRY:
        cb->replaceAtReboot = 1;
        setOverwriteMode(rObj, 2);
        result = RC_RW_RETRY;
        break;
    case RC_RW_CONTINUE:
    case RC_RW_SKIP:
        d->writing = 0;
        d->failed = 1;
        return RC_RW_USER_SKIP;
    case RC_RW_SKIP_ALL:
        cb->skipAllDenied = 1;
        setOverwriteMode(rObj, 0);
        d->writing = 0;
        return RC_RW_USER_SKIP;
    case RC_RW_ABORT:
        d->writing = 0;
        return RC_RW_ABORT;
    default:
        return answer;
    }
    if (cb->replaceAtReboot && d->destSpec != nullptr && d->destSpec->ll != nullptr) {
        // Written beside the file in use under a temporary name in the same
        // directory, put in place at close.
        snprintf(cb->rebootOrigName, sizeof cb->rebootOrigName, "%s", d->destSpec->ll);
        char temp[256];
        // Process 0x1234 at a time whose low 16 bits are 0xabcd gives "/.vudrst00001234abcd". The
        // leading slash makes it fit as an ll part, so the next open walks to the same directory.
        snprintf(temp, sizeof temp, "/.vudrst%08x%04x", unsigned(getpid()),
                 unsigned(time(nullptr) & 0xFFFF));
        snprintf(cb->rebootTempName, sizeof cb->rebootTempName, "%s", temp);
        fmSetFileName(d->destSpec, temp);
        TRACE(TR_RESTORE,
              "rcHandleInUseCallBack():\n   Restoring '%s' -> '%s'\n   File will be replaced at "
              "system reboot.\n",
              cb->rebootOrigName, cb->rebootTempName);
    }
    return result;
}

// Returns 0 for "replace", which the callers turn into RC_RW_RETRY to open again with mode 1. The
// "all" answers also change the policy, so later objects are handled without the question. Any
// unknown answer, and also a plain continue, leaves the existing file alone.
int rcHandleFileExistsCallBack(RestorePrivObject_t *rObj, RestoreSpec_t *, RestoreData_t *d) {
    rCallBackData *cb = rObj->cbData;
    cb->destSpec = d->destSpec;
    int answer = rcCallback(rObj, CB_FILE_EXISTS, RC_RW_EXISTS, 0, 0, 0);
    switch (answer) {
    case RC_RW_REPLACE:
        setOverwriteMode(rObj, 1);
        d->writing = 1;
        return 0;
    case RC_RW_REPLACE_ALL:
        d->writing = 1;
        setOverwriteMode(rObj, 1);
        setPolicy(rObj, 2);
        cb->replaceMode = 2;
        return 0;
    case RC_RW_SKIP_ALL:
        setOverwriteMode(rObj, 0);
        setPolicy(rObj, 3);
        cb->replaceMode = 0;
        d->skipped = 1;
        return RC_RW_USER_SKIP;
    case RC_RW_NO_REPLACE:
        d->skipped = 1;
        return RC_RW_USER_SKIP;
    case RC_RW_ABORT:
        d->writing = 0;
        return RC_RW_ABORT;
    default:
        d->writing = 0;
        return RC_RW_USER_SKIP;
    }
}

int rcHandleDiskFullCallBack(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *d,
                             int code) {
    rObj->cbData->destSpec = d->destSpec;
    // Without prompts the code stands in for the answer and comes back unchanged through the
    // disk-full cases below.
    int answer = d->prompts ? rcCallback(rObj, CB_DISK_FULL, code, 0, 0, 0) : code;
    switch (answer) {
    case RC_RW_ABORT:
        d->writing = 0;
        return RC_RW_ABORT;
    case RC_RW_DISK_FULL:
    case RC_RW_DISK_FULL_2:
        return answer;
    case RC_RW_RETRY:
        // A retry is not done for a restore from a named object set: writing stops and the
        // disk-full code is returned.
        if (spec != nullptr && spec->objectSetName != nullptr && spec->objectSetName[0] != 0) {
            d->writing = 0;
            return code;
        }
        return RC_RW_RETRY;
    case RC_RW_SKIP:
        closeAndDelete(d);
        d->writing = 0;
        return RC_RW_USER_SKIP;
    default:
        d->writing = 0;
        return RC_RW_SKIP;
    }
}

// Reasons 1 to 5 become the callback codes 20 to 24, any other reason code 0. The pointer to text
// is stored in cbData and stays there after the call, so the text must live as long as somebody
// may read it there.
int rcHandleReopenCallBack(Sess_o *, int reason, RestorePrivObject_t *rObj, char *text) {
    rObj->cbData->reopenText = text;
    int code = reason >= 1 && reason <= 5 ? 19 + reason : 0;
    return rcCallback(rObj, code, 0, 0, 0, 0);
}

// Policy 2 gives overwrite mode 1, policy 4 gives 2 and all others give 0. This undoes answers
// that were meant for one object only.
int rcSetOverWrite(RestorePrivObject_t *rObj) {
    int policy = replacePolicy(rObj);
    setOverwriteMode(rObj, policy == 2 ? 1 : policy == 4 ? 2 : 0);
    return policy;
}

// Success is RC_RW_CONTINUE here, not 0; 0 comes back only when prompts are off and nothing was
// done. Directories are made by name and given their attributes, files go through the same open
// and question loop as openFirst and are closed at once.
int rcCreateZeroLengthFile(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *d) {
    if (!d->prompts)
        return 0;
    int rc = rcCallback(rObj, CB_OBJECT_START, 0, 0, 0, 0);
    if (rc != RC_RW_CONTINUE)
        return rc;
    if (isDirectory(&d->attrib)) {
        rc = fioMkDirPath(d->destSpec, nullptr);
        // fioMkDirPath refuses a name that is no directory itself. For rpType 1, stat follows the
        // link, and a symbolic link leading to a directory is accepted as the directory.
        if (rc == RC_RW_NOT_DIR && rObj->rpType == 1) {
            struct stat st;
            const char *path = fmGetFullName(d->destSpec);
            if (path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
                TRACE(TR_RESTORE, "rcCreateZeroLengthFile: determined %s as symlink to dir\n",
                      path);
                rc = 0;
            }
        }
        if (rc == 0)
            rc = FIOChgAttrib(d->destSpec, &d->attrib);
    } else {
        do {
            rc = rcOpenForRestore(rObj, spec, d, nullptr, 0);
            if (rc == RC_RW_ACCESS)
                rc = rcHandleAccessCallBack(rObj, spec, d);
            else if (rc == RC_RW_IN_USE)
                rc = rcHandleInUseCallBack(rObj, spec, d);
            else if (rc == RC_RW_EXISTS) {
                rc = rcHandleFileExistsCallBack(rObj, spec, d);
                if (rc == 0)
                    rc = RC_RW_RETRY;
            }
        } while (rc == RC_RW_RETRY);
        if (rc == 0)
            rc = rcCloseFileHandle(rObj, d);
    }
    // Creating the entry changed the times of the directory above, so the saved ones are put back.
    if (d->parentSpec != nullptr && (rObj->rpType == 1 || (rObj->rpType == 0 && !spec->keepDirTimes)))
        FIOChgUtime(d->parentSpec, &d->parentAttrib);
    return rc == 0 ? RC_RW_CONTINUE : rc;
}

// ---- Data header and transforms ----------------------------------------------------------

int rcInitDataTransformer(RestoreData_t *d, RestorePrivObject_t *rObj, Crypto **crypto,
                          keyRingObject *keyRing) {
    payloadPosition(d);
    const uint8_t *p = d->dataPtr;
    const unsigned left = d->dataLen;
    unsigned used = 0;
    // When a header was cut off at the end of the verb before, this payload goes on in the middle
    // of it. Its first byte is then no marker and must not be tested as one.
    if (!d->partialFdb) {
        if (left == 0)
            return 0;
        if (!(p[0] & kHeaderMarkerBit)) {
            // A marker alone: 0 plain data, any other value compressed.
            d->compressed = p[0] != 0;
            d->hdrConsumed = 1;
            if (d->fdb != nullptr)
                VUD_FREE(d->fdb);
            d->fdb = nullptr;
            used = 1;
        }
        d->partialFdbLen = 0;
    }
    if (used == 0) {
        // The marker and the header, gathered across verbs when split.
        for (;;) {
            // Two bytes are needed before the length is known, since the version is the second
            // one. For version 3 want then becomes 10: a verb with 4 bytes leaves partialFdb set,
            // and the next one supplies the other 6, so hdrConsumed is 6 for that verb.
            unsigned want = 2;
            if (d->partialFdbLen >= 2) {
                const unsigned len = rcDataHeaderLen(d->partialFdbBuf[1]);
                if (len == 0) {
                    TRACE(TR_RESTORE, "trInitDataTransformer(): invalid fdb version: %d\n",
                          (int)d->partialFdbBuf[1]);
                    d->partialFdb = 0;
                    return RC_RW_BAD_HEADER;
                }
                want = 1 + len;
            }
            if (d->partialFdbLen >= want)
                break;
            if (used == left) {
                // The whole payload was header, so nothing is left for writing in this verb. The 0
                // returned is no sign of completion: partialFdb is, and the function has to be
                // called again with the next verb.
                d->partialFdb = 1;
                d->hdrConsumed = uint8_t(used);
                TRACE(TR_RESTORE,
                      "rcInitDataTransformer: not enough data in buffer to initialize FDB; "
                      "requesting more data. Have %d bytes.\n",
                      (int)d->partialFdbLen);
                return 0;
            }
            d->partialFdbBuf[d->partialFdbLen++] = p[used++];
        }
        d->partialFdb = 0;
        d->hdrConsumed = uint8_t(used);
        if (d->fdb == nullptr)
            d->fdb = static_cast<rcDataHeader_t *>(VUD_MALLOC(sizeof(rcDataHeader_t)));
        if (d->fdb == nullptr)
            return RC_RW_NO_MEMORY;
        rcParseDataHeader(d->partialFdbBuf, d->fdb);
        memset(d->partialFdbBuf, 0, sizeof d->partialFdbBuf);
        d->partialFdbLen = 0;
        // Types 0 and 3 both mean that the data goes to the file without the expander.
        d->compressed = d->fdb->compType != 0 && d->fdb->compType != 3;
        if (d->fdb->encrType != 0 &&
            !(Crypto::getEncryptionSupportMap() & (d->fdb->encrType & 0x03))) {
            TRACE(TR_RESTORE, "trInitDataTransformer(): invalid encryption type: %d\n",
                  (int)d->fdb->encrType);
            return RC_RW_BAD_ENCR_TYPE;
        }
    }
    if (d->compressed) {
        int rc = rObj->expansion->cmInitExpand(rObj->expansion, 16);
        if (rc != 0 && rc != RC_RW_CONTINUE)
            return rc;
        d->finalFlush = 0;
    }
    if (d->fdb != nullptr && d->fdb->encrType != 0) {
        int rc = 0;
        const char *key = nullptr;
        if (d->transparentKey) {
            TRACE(TR_ENCRYPT, "Process transparent encryption key\n");
            key = d->keyText;
        } else {
            rCallBackData *cb = rObj->cbData;
            key = keyRing != nullptr ? keyRing->get(keyRing) : nullptr;
            if (key == nullptr) {
                if (keyRing == nullptr || !keyRing->promptAllowed)
                    return RC_RW_NO_KEY;
                // The callback writes the key straight into the ring's buffer, from which add()
                // takes it. The pointer is cleared on both ways out, so that it is not left behind
                // in cbData after the question.
                cb->encryptionKey = keyRing->keyBuffer;
                rc = rcCallback(rObj, CB_OBJECT_START, 0, 0, 0, 0);
                if (rc == RC_RW_CONTINUE)
                    rc = rcCallback(rObj, CB_KEY_ENTER, 0, 0, 0, 0);
                if (rc != RC_RW_CONTINUE) {
                    cb->encryptionKey = nullptr;
                    TRACE(TR_ENCRYPT,
                          "error (%d) obtaining encryption key from notify function\n", rc);
                    return rc;
                }
                key = keyRing->add(keyRing);
                cb->encryptionKey = nullptr;
                if (key == nullptr)
                    return RC_RW_NO_KEY;
            }
        }
        Crypto *c = new_Crypto(d->fdb->encrType, &rc);
        if (c == nullptr) {
            TRACE(TR_ENCRYPT, "error %d creating encrypt object.\n", rc);
            return rc != 0 ? rc : RC_RW_NO_MEMORY;
        }
        // A transparent key already lies in keyText. Copying it onto itself with snprintf would be
        // an overlapping copy, which is undefined.
        if (key != d->keyText)
            snprintf(d->keyText, sizeof d->keyText, "%s", key);
        rc = c->encDataInit(CRYPTO_DECRYPT, d->keyText);
        if (rc != 0) {
            delete_Crypto(c);
            return rc;
        }
        // The cipher of the object before is deleted only once the new one is initialised; after
        // an error the caller still holds a valid pointer.
        if (*crypto != nullptr)
            delete_Crypto(*crypto);
        *crypto = c;
        // Bit 0x80 of the type says that the header's checksum can be used to test the key. 1
        // means the test is still to be made; rcWriteFile sets 2 when the first bytes could not
        // decide it.
        d->keyCheckPending = (d->fdb->encrType & 0x80) ? 1 : 0;
    }
    return 0;
}

// The key check before the first bytes are written: with a key from the key
// ring the ring's keys are tried in turn, then the user is asked.
static int runKeyCheck(RestorePrivObject_t *rObj, RestoreData_t *d, Crypto *crypto,
                       keyRingObject *keyRing, const uint8_t *payload, unsigned len) {
    // Bounds the tries, as the ring and the user could go on giving wrong keys. Each round tests
    // keyText; on a mismatch it takes the next key of the ring and asks the user only when the
    // ring has no more.
    for (int attempts = 0; attempts < 16; ++attempts) {
        int r = checkKey(d, payload, len, d->keyText);
        if (r == 0) {
            d->keyCheckPending = 0;
            // Tells the ring that its current key fits. A transparent key did not come from the
            // ring, so it must not confirm one there.
            if (keyRing != nullptr && !d->transparentKey)
                keyRing->setValid(keyRing);
            return 0;
        }
        if (r == 2)
            return 0; // decided on later data
        if (r != 1)
            return r;
        if (d->transparentKey)
            return RC_RW_KEY_CHECK;
        const char *next = keyRing != nullptr ? keyRing->get(keyRing) : nullptr;
        if (next == nullptr) {
            if (keyRing == nullptr || !keyRing->promptAllowed)
                return RC_RW_KEY_CHECK;
            rCallBackData *cb = rObj->cbData;
            cb->encryptionKey = keyRing->keyBuffer;
            int answer = rcCallback(rObj, CB_KEY_PROMPT, 0, 0, 0, 0);
            if (answer == RC_RW_CONTINUE)
                answer = rcCallback(rObj, CB_KEY_ENTER, 0, 0, 0, 0);
            cb->encryptionKey = nullptr;
            if (answer != RC_RW_CONTINUE)
                return RC_RW_KEY_CHECK;
            next = keyRing->add(keyRing);
            if (next == nullptr)
                return RC_RW_KEY_CHECK;
        }
        snprintf(d->keyText, sizeof d->keyText, "%s", next);
        // The same cipher object is initialised again with the new key, so the caller's pointer
        // stays good. This works because no object data has gone through it before the check.
        int rc = crypto->encDataInit(CRYPTO_DECRYPT, d->keyText);
        if (rc != 0)
            return rc;
    }
    return RC_RW_KEY_CHECK;
}

int rcWriteFile(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *d, Crypto *crypto,
                keyRingObject *keyRing) {
    int rc = 0;
    if (d->needInit) {
        if (rObj->rpType != 3) {
            rc = openFirst(rObj, spec, d);
            if (rc != 0)
                return rc;
        } else {
            // For rpType 3 nothing is opened here: the handle must already be in place, or the
            // test below returns RC_RW_INTERNAL.
            d->writing = 1;
            d->needInit = 0;
        }
    } else if (!d->finalFlush || d->verb != nullptr) {
        payloadPosition(d);
    }
    if (d->handle == nullptr)
        return RC_RW_INTERNAL;
    // The final flush brings no input. It exists to get out what the cipher and the expander still
    // hold, so len is forced to 0 whatever the last verb left in dataLen.
    const bool final = d->finalFlush != 0;
    uint8_t *payload = d->dataPtr + d->hdrConsumed;
    unsigned len = d->dataLen > d->hdrConsumed ? d->dataLen - d->hdrConsumed : 0;
    if (final)
        len = 0;
    if (!final && isPartialVerb(d->verbCode)) {
        TRACE(TR_RESTORE, "In PFR, calling fioPrepareForPFR\n");
        fioPrepareForPFR(d->handle, len);
    }
    // Microseconds between the start of waiting and the arrival of the verb. From 10.9 s to 12.1 s
    // this is 2,000,000 - 800,000 = 1,200,000; the negative second part is evened out because the
    // sum is made in double.
    d->elapsed = double(d->recvTime.tv_sec - d->waitStart.tv_sec) * 1e6 +
                 double(d->recvTime.tv_usec - d->waitStart.tv_usec);
    if (d->prompts && !final) {
        int cb = rcCallback(rObj, CB_PROGRESS, 0, d->verbLen, d->elapsed, d->compressed ? 3 : 1);
        if (cb != RC_RW_CONTINUE)
            return handleWriteResult(rObj, spec, d, cb == RC_RW_USER_SKIP ? RC_RW_SKIP : cb);
    }
    std::string plainBuf;
    if (crypto != nullptr && !isPartialVerb(d->verbCode)) {
        const bool last = final || isEndVerb(d->verbCode) || d->verbCode == vc::StreamMarker;
        if (d->keyCheckPending == 1 && len > 0) {
            // Checked once, on the first bytes of the object's data; a check
            // that these bytes cannot decide is left to the write (4583).
            rc = runKeyCheck(rObj, d, crypto, keyRing, payload, len);
            if (rc != 0)
                return handleWriteResult(rObj, spec, d, rc);
            if (d->keyCheckPending)
                d->keyCheckPending = 2;
        }
        // The cipher may give out a block it held back from the verb before, so the result can be
        // longer than the input; the buffer has room for two such results more.
        plainBuf.resize(len + 2 * size_t(crypto->encGetMaxResLen()) + 16);
        unsigned produced = 0;
        rc = crypto->encData(last ? 1 : 0, last ? nullptr : payload, last ? 0 : len,
                             reinterpret_cast<unsigned char *>(&plainBuf[0]), &produced);
        if (rc != 0) {
            TRACE(TR_ENCRYPT, "encData() failed, rc = %d\n", rc);
            // As long as the key is not confirmed, a decryption error is blamed on the key and
            // reported with the code for that.
            return handleWriteResult(rObj, spec, d, d->keyCheckPending ? RC_RW_KEY_AFTER_WRITE : rc);
        }
        payload = reinterpret_cast<uint8_t *>(&plainBuf[0]);
        len = produced;
        if (d->compressed) {
            rc = expandAndWrite(rObj, spec, d, payload, len, false);
            // The expander's stream is ended only after the cipher's last bytes have gone into it;
            // in the other order they would be lost.
            if (rc == 0 && last)
                rc = expandAndWrite(rObj, spec, d, nullptr, 0, true);
        } else {
            rc = writePlain(rObj, spec, d, payload, len);
        }
        return handleWriteResult(rObj, spec, d, rc);
    }
    if (d->compressed && !isPartialVerb(d->verbCode))
        rc = final ? expandAndWrite(rObj, spec, d, nullptr, 0, true)
                   : expandAndWrite(rObj, spec, d, payload, len, false);
    else
        rc = writePlain(rObj, spec, d, payload, len);
    return handleWriteResult(rObj, spec, d, rc);
}

// ---- Stubs, names, parent directories ----------------------------------------------------

int rcStubRest(RestorePrivObject_t *rObj, RestoreData_t *d) {
    // fioPrepStub and moStubRest work on the same copy of the attributes and the same extId, so
    // what the first fills in reaches the second. When fioPrepStub fails, the handle stays in d
    // and the caller still has to close it.
    s_midExtObjId extId;
    memset(&extId, 0, sizeof extId);
    Attrib a = d->attrib;
    int rc = fioPrepStub(d->handle, &a, &extId);
    TRACE(TR_RESTORE, "rcStubRest: Return from fioPrepStub, rc: %d.\n", rc);
    if (rc != 0)
        return rc;
    d->handle = nullptr; // the stub layer closed it
    rc = moStubRest(rObj->session, d->fsId, d->destSpec->fs, fmGetFullName(d->destSpec), &a,
                    &extId, 0);
    TRACE(TR_RESTORE, "rcStubRest: After moStubRest, rc: %d.\n", rc);
    if (rc == 0)
        TRACE(TR_RESTORE, "rcStubRest: ---> created stub file.\n");
    return rc;
}

// Decides whether a directory object is to be made, returning 1 or 0. The rules are tried in order
// and the first that fits wins, so their order matters. Null names count as empty.
int rcIsDirectoryNeeded(RestoreSpec_t *spec, fileSpec_t *src, fileSpec_t *dest, const char *hl,
                        const char *ll) {
    const size_t hlLen = hl ? strlen(hl) : 0, llLen = ll ? strlen(ll) : 0;
    if (dest != nullptr && dest->tsaType == 7)
        return 1;
    const size_t dHl = dest && dest->hl ? strlen(dest->hl) : 0;
    const size_t dLl = dest && dest->ll ? strlen(dest->ll) : 0;
    // A length below 2 means empty or just "/": the object is the top of the file space. When the
    // destination has a real path, that top has no place of its own there.
    if (hlLen < 2 && llLen < 2 && (dHl > 1 || dLl > 1))
        return 0;
    if (spec->dirsOnly && spec->preservePath == 0)
        return 1;
    if (spec->singleObject) {
        if (src == nullptr)
            return 1;
        auto eq = [&](const char *a, const char *b) {
            a = a ? a : "";
            b = b ? b : "";
            return src->bIsFSCaseSensitive ? strcmp(a, b) == 0 : strcasecmp(a, b) == 0;
        };
        return eq(hl, src->hl) && eq(ll, src->ll) ? 1 : 0;
    }
    if (spec->preservePath != 0) {
        const size_t srcHl = src && src->hl ? strlen(src->hl) : 0;
        // Lengths are compared, not names. With src->hl "/a/b" (4), the object "/a/b" and "/c" is
        // longer (6) and needed. "/a" and "/b" has length 4 and is needed with preservePath 1 too,
        // while "/a" alone is needed only with 2.
        if (hlLen + llLen > srcHl)
            return 1;
        if (spec->preservePath == 2)
            return 1;
        if (src != nullptr && spec->preservePath == 1)
            return hlLen + llLen == srcHl ? 1 : 0;
        return 0;
    }
    if (src != nullptr)
        return 0;
    return size_t(spec->existingPrefixLen) < dHl + dLl ? 1 : 0;
}

// buffer needs 27 bytes plus the suffix: 10 for the directory part, twice 8 hex digits and the
// NUL. The name "AB" gives 1 * 65 = 65, then 65 * 66 = 4290, printed as 000010c2. Longer names
// wrap at 32 bits before the remainder is taken.
int rcBuildDcSubPath(char *buffer, const char *name, const char *suffix) {
    if (buffer == nullptr)
        return RC_RW_NO_MEMORY;
    if (name == nullptr)
        name = "SUBFILE";
    uint32_t hash = 1;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        hash = uint32_t(hash * uint32_t(*p)) % 93512249u;
    sprintf(buffer, "/~zimtemp/%08x%08x%s", hash, unsigned(time(nullptr)), suffix ? suffix : "");
    return 0;
}

// Keeps the attributes of the directory being written into, read before the new object changes its
// times. They are put back when an object in another directory arrives, so the last directory has
// to be finished by the caller.
int rcSetupParentFileSpec(RestorePrivObject_t *, RestoreSpec_t *spec, RestoreData_t *d) {
    if (TEST_DISABLEDIRATTRUPDATE.set || d->destSpec == nullptr)
        return 0;
    const char *newHl = d->destSpec->hl ? d->destSpec->hl : "";
    if (d->parentSpec != nullptr) {
        // The parent spec splits the path, so it is joined again for the test: a destination hl of
        // "/a/b" was stored as "/a" and "/b". Comparing hl alone would miss each match.
        std::string prev = std::string(d->parentSpec->hl ? d->parentSpec->hl : "") +
                           (d->parentSpec->ll ? d->parentSpec->ll : "");
        if (prev == newHl && d->parentSpec->fs && d->destSpec->fs &&
            strcmp(d->parentSpec->fs, d->destSpec->fs) == 0)
            return 0;
        if (!spec->keepDirTimes)
            FIOChgUtime(d->parentSpec, &d->parentAttrib);
        fmDeleteFileSpec(d->parentSpec);
        d->parentSpec = nullptr;
    }
    std::string hl = newHl;
    size_t slash = hl.find_last_of('/');
    std::string phl = slash == std::string::npos ? "" : hl.substr(0, slash);
    std::string pll = slash == std::string::npos ? hl : hl.substr(slash);
    if (pll.empty())
        return 0;
    d->parentSpec = fmNewFileSpec(d->destSpec->fs, phl.c_str(), pll.c_str());
    if (d->parentSpec == nullptr)
        return RC_RW_NO_MEMORY;
    // A directory whose attributes cannot be read, such as one not made yet, is forgotten without
    // an error; there are then no times to put back.
    if (fioGetAttrib(d->parentSpec, &d->parentAttrib, 0) != 0) {
        fmDeleteFileSpec(d->parentSpec);
        d->parentSpec = nullptr;
    }
    return 0;
}

// ---- Parent directories of the no-query restore -------------------------------------------

namespace {

// One directory of the shared parent-attribute list: its attributes as
// they were when the first object below it arrived, and how many restore
// data records stand in it now.
struct ParentDirRecord {
    fileSpec_t *spec; // owned
    Attrib attrib;
    // Counts the RestoreData_t objects that have parentShared set for this directory. Only the one
    // that brings it to 0 puts the times back, as earlier the others would change them again.
    uint32_t users;
    uint32_t keyLen;
    char *key; // full name, owned
};

class ParentKeyCompare : public JyxccAbstractCompare {
public:
    // Tells only equal (0) from different (1), without an order, so it fits a search through the
    // list but not a sort.
    int ccCompare(void *item, void *key) override {
        const auto *r = static_cast<const ParentDirRecord *>(item);
        return strcmp(r->key, static_cast<const char *>(key)) == 0 ? 0 : 1;
    }
};

// Also takes a record that is only half built: enterSharedParent starts from zeroed memory, so
// parts not yet allocated are null here.
void freeParentRecord(ParentDirRecord *r) {
    if (r->spec != nullptr)
        fmDeleteFileSpec(r->spec);
    if (r->key != nullptr)
        VUD_FREE(r->key);
    VUD_FREE(r);
}

// A parent spec joined this way equals the file space plus hl of the objects in that directory,
// and also the full name of the directory as an object. The shared list depends on all three being
// the same string.
std::string parentKeyOf(const fileSpec_t *spec) {
    return std::string(spec->fs ? spec->fs : "") + (spec->hl ? spec->hl : "") +
           (spec->ll ? spec->ll : "");
}

// Leaves the directory data->parentSpec names: the last user puts its
// times back and drops the record.
int leaveSharedParent(RestoreData_t *d, JyxcgLinkedList *list) {
    // The caller must hold parentAttrMutex, as the count and the list are shared. The times are
    // set before the record goes, so that another thread entering afterwards reads them as
    // restored.
    const std::string key = parentKeyOf(d->parentSpec);
    ParentKeyCompare cmp;
    JyxcgAbstractListItem *item = list->FindItem(const_cast<char *>(key.c_str()), &cmp);
    if (item == nullptr) {
        TRACE(TR_RESTORE, "rcSetupParentFileSpecNoqry - Internal system error: incorrect "
                          "DeleteItem\n");
        return RC_RW_INTERNAL;
    }
    auto *r = static_cast<ParentDirRecord *>(item->data);
    if (r->users > 0)
        --r->users;
    if (r->users == 0) {
        FIOChgUtime(r->spec, &r->attrib);
        // The record is freed only once it is out of the list, because a search would otherwise
        // compare against a freed key.
        if (list->DeleteItem(item) != 1) {
            TRACE(TR_RESTORE, "rcSetupParentFileSpecNoqry - Internal system error: incorrect "
                              "DeleteItem\n");
            return RC_RW_INTERNAL;
        }
        freeParentRecord(r);
    }
    return 0;
}

// Enters the directory d->parentSpec names: a new record with its present
// attributes, or one more user of the record another thread made.
int enterSharedParent(RestoreData_t *d, JyxcgLinkedList *list) {
    const std::string key = parentKeyOf(d->parentSpec);
    ParentKeyCompare cmp;
    JyxcgAbstractListItem *item = list->FindItem(const_cast<char *>(key.c_str()), &cmp);
    if (item != nullptr) {
        auto *r = static_cast<ParentDirRecord *>(item->data);
        ++r->users;
        // The attributes read just now may already show changes made by the other users' writes.
        // The record holds those from before the first write, so they replace the ones in d.
        d->parentAttrib = r->attrib;
        return 0;
    }
    auto *r = static_cast<ParentDirRecord *>(VUD_CALLOC(1, sizeof(ParentDirRecord)));
    if (r == nullptr)
        return RC_RW_NO_MEMORY;
    r->key = static_cast<char *>(VUD_MALLOC(key.size() + 1));
    r->spec = fmFileSpecDup(d->parentSpec);
    if (r->key == nullptr || r->spec == nullptr) {
        freeParentRecord(r);
        return RC_RW_NO_MEMORY;
    }
    memcpy(r->key, key.c_str(), key.size() + 1);
    r->keyLen = uint32_t(key.size());
    r->attrib = d->parentAttrib;
    r->users = 1;
    if (list->InsertAtBottom(r) == nullptr) {
        TRACE(TR_RESTORE, "rcSetupParentFileSpecNoqry: Internal system error - adding to list \n");
        freeParentRecord(r);
        return RC_RW_INTERNAL;
    }
    return 0;
}

} // namespace

// Leaves the directory of the object before and enters that of the present one; with final set it
// only leaves. The mutex covers both steps, and the list functions rely on it.
int rcSetupParentFileSpecNoqry(RestoreData_t *d, RestorePrivObject_t *rObj, int final) {
    if (rObj == nullptr) {
        TRACE(TR_RESTORE, "rcSetupParentFileSpecNoqry:  Internal system error: rObjP == NULL \n");
        return RC_RW_INTERNAL;
    }
    if (TEST_DISABLEDIRATTRUPDATE.set)
        return 0;
    JyxcgLinkedList *list = rObj->parentAttrList;
    std::string newDir;
    std::string phl, pll;
    if (!final && d->destSpec != nullptr) {
        std::string hl = d->destSpec->hl ? d->destSpec->hl : "";
        size_t slash = hl.find_last_of('/');
        phl = slash == std::string::npos ? "" : hl.substr(0, slash);
        pll = slash == std::string::npos ? hl : hl.substr(slash);
        newDir = std::string(d->destSpec->fs ? d->destSpec->fs : "") + hl;
    }
    // Compares only data of this d, so no lock is needed. This is the usual case when many files
    // of one directory follow each other, and it keeps the user count unchanged.
    if (d->parentSpec != nullptr && !final && parentKeyOf(d->parentSpec) == newDir)
        return 0; // still the same directory
    int rc = 0;
    if (rObj->parentAttrMutex != nullptr)
        pkAcquireMutex(rObj->parentAttrMutex);
    if (d->parentSpec != nullptr) {
        // A directory that was never entered into the list has no count to lower, so its times are
        // put back directly.
        if (list != nullptr && d->parentShared)
            rc = leaveSharedParent(d, list);
        else
            FIOChgUtime(d->parentSpec, &d->parentAttrib);
        fmDeleteFileSpec(d->parentSpec);
        d->parentSpec = nullptr;
        d->parentShared = 0;
    }
    if (rc == 0 && !final && !pll.empty() && d->destSpec != nullptr) {
        d->parentSpec = fmNewFileSpec(d->destSpec->fs, phl.c_str(), pll.c_str());
        if (d->parentSpec == nullptr) {
            rc = RC_RW_NO_MEMORY;
        } else if (fioGetAttrib(d->parentSpec, &d->parentAttrib, 0) != 0) {
            // Not there yet: the writer makes it, and its own object (when
            // the stream has one) sets its times.
            fmDeleteFileSpec(d->parentSpec);
            d->parentSpec = nullptr;
        } else if (list != nullptr) {
            rc = enterSharedParent(d, list);
            if (rc == 0) {
                // Set only after the record counts this user. Otherwise leaving would lower a
                // count that was never raised and could put the times back too early.
                d->parentShared = 1;
            } else {
                fmDeleteFileSpec(d->parentSpec);
                d->parentSpec = nullptr;
            }
        }
    }
    if (rObj->parentAttrMutex != nullptr)
        pkReleaseMutex(rObj->parentAttrMutex);
    return rc;
}

// ---- Directories of the no-query restore ------------------------------------------------

int rcDirectoryRestored(RestoreData_t *d) {
    if (d == nullptr || d->destSpec == nullptr)
        return 0;
    // Made on first use; the nothrow form turns a lack of memory into a return code like the other
    // failures here.
    if (d->restoredDirs == nullptr) {
        d->restoredDirs = new (std::nothrow) RestoredDirList;
        if (d->restoredDirs == nullptr)
            return RC_RW_NO_MEMORY;
    }
    const fileSpec_t *dest = d->destSpec;
    RestoredDir r;
    r.root = dest->fs != nullptr && dest->fs[0] != '\0' ? dest->fs : "/";
    r.rel = std::string(dest->hl ? dest->hl : "") + (dest->ll ? dest->ll : "");
    r.key = parentKeyOf(dest);
    // The attributes as stored, without the owner rights rcOpenForRestore added for the open, so
    // the real mode is what gets set at the end.
    r.attrib = d->attrib;
    try {
        d->restoredDirs->dirs.push_back(std::move(r));
    } catch (const std::bad_alloc &) {
        return RC_RW_NO_MEMORY;
    }
    return 0;
}

namespace {

// Owner, mode and times of one restored directory, set on a descriptor of
// the directory itself.
void applyDirectoryAttributes(const RestoredDir &r) {
    int parent = -1;
    std::string leaf;
    int rc = rlWalkToParent(r.root.c_str(), r.rel.c_str(), 0, 0, &parent, &leaf);
    if (rc != 0) {
        TRACE(TR_RESTORE, "rcFinishRestoredDirs: '%s' below '%s' not reached, rc %d\n",
              r.rel.c_str(), r.root.c_str(), rc);
        return;
    }
    // Without a leaf the directory is the file space itself, which the walk has already reached,
    // so its descriptor is duplicated. Otherwise O_NOFOLLOW and O_DIRECTORY make the open fail if
    // something else has taken the directory's place.
    int fd = leaf.empty() ? dup(parent)
                          : openat(parent, leaf.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(parent);
    if (fd < 0) {
        TRACE(TR_RESTORE, "rcFinishRestoredDirs: '%s' not opened, errno %d\n", r.rel.c_str(),
              errno);
        return;
    }
    fioApplyFailure failure{};
    // A failure is only traced, so that one directory that cannot be set does not keep the others
    // from getting their attributes.
    if (fioSetOwnerModeTimes(fd, nullptr, &r.attrib,
                             FIO_APPLY_OWNER | FIO_APPLY_MODE | FIO_APPLY_TIMES, &failure) != 0)
        TRACE(TR_RESTORE, "rcFinishRestoredDirs: %s failed for '%s', errno %d\n", failure.call,
              r.rel.c_str(), failure.err);
    close(fd);
}

} // namespace

void rcFinishRestoredDirs(RestoreData_t *d, RestorePrivObject_t *rObj) {
    // To be called when nothing more is written below these directories: their final modes may
    // take away the owner's right to write, and any later entry would change the times again.
    if (d == nullptr || d->restoredDirs == nullptr)
        return;
    std::vector<RestoredDir> &dirs = d->restoredDirs->dirs;
    // A directory's path begins with its parent's: in descending order the
    // directories below come before it, so setting its times is the last
    // change made in it.
    std::sort(dirs.begin(), dirs.end(), [](const RestoredDir &a, const RestoredDir &b) {
        // With "/a", "/a/b" and "/c" the order is "/c", "/a/b", "/a". The mode of "/a" may shut
        // its owner out, so "/a/b" has to be reached before it is set.
        return a.root != b.root ? a.root > b.root : a.rel > b.rel;
    });
    if (rObj != nullptr && rObj->parentAttrList != nullptr) {
        // Another pass still writing below one of them puts these times
        // back when it leaves the directory.
        if (rObj->parentAttrMutex != nullptr)
            pkAcquireMutex(rObj->parentAttrMutex);
        ParentKeyCompare cmp;
        for (const RestoredDir &r : dirs) {
            JyxcgAbstractListItem *item =
                rObj->parentAttrList->FindItem(const_cast<char *>(r.key.c_str()), &cmp);
            if (item != nullptr) {
                auto *rec = static_cast<ParentDirRecord *>(item->data);
                // Only the two times are replaced in the record, because they are what the last
                // user puts back. The old values date from before this directory's own object was
                // restored.
                rec->attrib.dep.atime = r.attrib.dep.atime;
                rec->attrib.dep.mtime = r.attrib.dep.mtime;
            }
        }
        if (rObj->parentAttrMutex != nullptr)
            pkReleaseMutex(rObj->parentAttrMutex);
    }
    for (const RestoredDir &r : dirs)
        applyDirectoryAttributes(r);
    // Emptied so that another call does not set the same attributes again; the list itself stays
    // for further directories.
    dirs.clear();
}
