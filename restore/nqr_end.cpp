// Ends of objects, hard links and symbolic links of the no-query restore.
#include "restore/nqr_end.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/attrib_apply.h"
#include "fileio/file_attrib.h"
#include "fileio/file_access.h"
#include "fileio/file_spec.h"
#include "fileio/fio_handle.h"
#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/file_primitives.h"
#include "restore/rest_links.h"
#include "restore/rest_list.h"
#include "restore/rest_mt_controller.h"
#include "restore/rest_write.h"
#include "restore/restore_callback.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "transforms/crypto.h"
#include "transforms/message_digest.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

// Finishes the objects of a restore when their end verb arrives, and builds symbolic links from
// the verbs that carry their target. ProcessEndObjDataVerb reads the reason from the end verb,
// hands symbolic links to HandleSymLink, and otherwise completes the written file or links a later
// name of a hard-linked file to its first name. A symbolic link takes several calls in order: the
// header clears the path, data verbs gather the target text, and the end verb makes the link.
// RestoreData_t carries the state between those calls, above all writing, needInit and linkTarget.
// Links are made and removed through a directory descriptor plus a last component from walkTo, and
// rcCallback reports outcomes and may change the result.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int CB_RESTORING = 2;
constexpr int CB_RESTORED = 3;
constexpr int CB_FAILED = 4;
constexpr int CB_FILE_EXISTS = 5;
constexpr int CB_ACCESS = 7;
constexpr int CB_DATA_SKIPPED = 36;
// Reasons found in an end verb, next to 0 for a normal end; other values are handed back as the
// result.
constexpr int kReasonNoData = 5;
constexpr int kReasonDataSkipped = 40;
// Offset of the payload in a FramedData verb; the other data verbs use headerLen instead.
constexpr uint32_t kFramedDataFixed = 51;

// The destination's directory reached from its file space without
// following links; *leaf its last component.  0 or the walk's code.
int walkTo(const fileSpec_t *spec, int create, int *dirFd, std::string *leaf) {
    const std::string root = spec->fs != nullptr && spec->fs[0] != '\0' ? spec->fs : "/";
    const std::string rel = std::string(spec->hl ? spec->hl : "") + (spec->ll ? spec->ll : "");
    int rc = rlWalkToParent(root.c_str(), rel.c_str(), create, 0777, dirFd, leaf);
    // A path without a last component names nothing that could be linked or removed. The
    // descriptor is closed and set to -1 so that a caller testing for fd >= 0 does not close it
    // twice.
    if (rc == 0 && leaf->empty()) {
        close(*dirFd);
        *dirFd = -1;
        return 126;
    }
    return rc;
}

bool isEndVerb(uint32_t code) {
    return code == vc::EndObjData || code == vc::EndFramedData;
}

// The restore specification has restored something (under the lock of the
// specifications a consumer copies).
void markRestored(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    SpecLockGuard held(restObj->controller);
    spec->listBuilt = 1;
}

// The reason byte sits at offset 12 of EndObjData and at 23 otherwise, so the verb has to be known
// as an end verb first. The callers are ready for an int thrown by the read.
int reasonOf(const RestoreData_t *d) {
    return d->verbCode == vc::EndObjData ? cuGetU8(d->verb, 12) : cuGetU8(d->verb, 23);
}

// The callback's answer replaces rc unless it is "continue"; a failure that the callback accepts
// therefore still returns its own code.
int reportFailure(RestorePrivObject_t *restObj, int rc) {
    int answer = rcCallback(restObj, CB_FAILED, rc, 0, 0, 0);
    return answer == RC_RW_CONTINUE ? rc : answer;
}

// Removes what stands at the link path (a file, a link, an empty directory).
int removeAt(int dirFd, const std::string &leaf) {
    // A missing entry counts as removed, since the path is then free.
    if (unlinkat(dirFd, leaf.c_str(), 0) == 0 || errno == ENOENT)
        return 0;
    // unlinkat refuses a directory without AT_REMOVEDIR, with EISDIR or EPERM depending on the
    // system. The second call takes only an empty directory, and if it fails the code below comes
    // from its errno, such as ENOTEMPTY, not from the first refusal.
    if ((errno == EISDIR || errno == EPERM) && unlinkat(dirFd, leaf.c_str(), AT_REMOVEDIR) == 0)
        return 0;
    return rlMapLinkErrno(errno);
}

// The disk-full handling of a close or flush code; other codes as they are.
int diskFullOf(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestoreData_t *d, int rc) {
    if (rc == RC_RW_DISK_FULL || rc == 166)
        return rcHandleDiskFullCallBack(restObj, spec, d, RC_RW_DISK_FULL);
    if (rc == RC_RW_DISK_FULL_2)
        return rcHandleDiskFullCallBack(restObj, spec, d, RC_RW_DISK_FULL_2);
    return rc;
}

// A directory object without data: the directory is made (through the
// walk of the writing core) when it is missing.  0 or the code of the open.
int makeDirectory(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestoreData_t *d) {
    int answer = rcCallback(restObj, CB_RESTORING, 0, 0, 0, 0);
    if (answer != RC_RW_CONTINUE)
        return answer;
    // The open gets a copy, so whatever it stores through this argument leaves the received
    // attributes alone.
    Attrib found = d->attrib;
    int rc = rcOpenForRestore(restObj, spec, d, &found, 0);
    if (rc != 0)
        return rc;
    rc = rcCloseFileHandle(restObj, d);
    // Attributes that could not be set do not undo the directory, so this code counts as success.
    return rc == RC_ATTRIBS_NOT_SET ? 0 : rc;
}

// Reason 0, 5 or 40 of an object being written; any other reason is the
// result (its partly written file goes).
int endWrittenObject(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestoreData_t *d,
                     Crypto *crypto, keyRingObject *keyRing, int reason) {
    int flushRc = 0;
    // Compression and encryption can hold back bytes until the end, so they are flushed before the
    // reason is looked at. finalFlush is set only around this one write.
    if (!d->needInit && d->handle != nullptr && (d->compressed || crypto != nullptr)) {
        d->finalFlush = 1;
        flushRc = rcWriteFile(restObj, spec, d, crypto, keyRing);
        d->finalFlush = 0;
        if (flushRc == RC_RW_FINISHED)
            flushRc = 0;
    }
    // needInit still set at reason 0 means that no data was taken for this object, so it is
    // handled like reason 5.
    if (reason == kReasonNoData || (reason == 0 && d->needInit)) {
        // No data (more) to come: what was written stands, an object
        // without data is made empty.
        int rc;
        // An open handle means there is a file to keep. A flush error takes precedence over the
        // close and leads to the discard further down.
        if (d->handle != nullptr) {
            rc = flushRc != 0 ? flushRc : rcCloseFileHandle(restObj, d);
            if (rc == RC_ATTRIBS_NOT_SET)
                rc = 0;
        } else if (fioObjType(&d->attrib) == ATTRIB_KIND_DIR) {
            rc = makeDirectory(restObj, spec, d);
        } else if (fioApproxSize(&d->attrib) == 0) {
            rc = rcCreateZeroLengthFile(restObj, spec, d);
            if (d->handle != nullptr)
                rcCloseFileHandle(restObj, d);
        } else {
            // The object has data, but none came: it is not restored.
            TRACE(TR_RESTORE, "ProcessEndObjDataVerb: no data for '%s'\n", d->aliasPath);
            d->writing = 0;
            // Reason 0 is reported as 5 here, because the callback needs a code that is not 0. If
            // it answers "continue" the result is 0, although the object was not restored.
            int answer = rcCallback(restObj, CB_FAILED, reason != 0 ? reason : 5, 0, 0, 0);
            return answer == RC_RW_CONTINUE ? 0 : answer;
        }
        d->writing = 0;
        // Directories get this extra step only after their handle is closed and only if nothing
        // failed so far.
        if ((rc == 0 || rc == RC_RW_CONTINUE) && fioObjType(&d->attrib) == ATTRIB_KIND_DIR)
            rc = rcDirectoryRestored(d);
        if (rc == 0 || rc == RC_RW_CONTINUE) {
            markRestored(restObj, spec);
            int answer = rcCallback(restObj, CB_RESTORED, 0, 0, 0, 0);
            return answer == RC_RW_CONTINUE ? 0 : answer;
        }
        if (rc == RP_RC_ABORT)
            return rc;
        // The partial file goes before the failure is reported; an answer of "continue" then turns
        // the failure into 0 for the caller.
        rcDiscardPartial(d);
        int answer = rcCallback(restObj, CB_FAILED, rc, 0, 0, 0);
        if (rc == RC_RW_SKIP || rc == RC_RW_USER_SKIP || rc == 207)
            return answer == RC_RW_CONTINUE ? 0 : answer;
        return answer == RC_RW_CONTINUE ? 0 : answer;
    }
    if (reason == kReasonDataSkipped) {
        TRACE(TR_RESTORE, "ProcessEndObjDataVerb: Data Skipped '%s'\n", d->aliasPath);
        // Set before the callback, so that its data already names the source file space when code
        // 36 is reported.
        if (restObj->cbData != nullptr && spec->srcSpec != nullptr)
            restObj->cbData->srcFsName = spec->srcSpec->fs;
        // Discards only what is still being written and has not already been marked as failed.
        if (d->writing && !d->failed) {
            d->writing = 0;
            rcDiscardPartial(d);
        }
        rcCallback(restObj, CB_DATA_SKIPPED, kReasonDataSkipped, 0, 0, 0);
        // The answer to the skipped-data callback has no effect; the result is 0.
        return 0;
    }
    if (reason != 0) {
        rcDiscardPartial(d);
        return reason;
    }
    d->writing = 0;
    // At reason 0 the flush must have succeeded, or the end of the file is missing. The partial
    // file is removed before the disk-full callback runs; codes other than disk full come back
    // unchanged.
    if (flushRc != 0) {
        rcDiscardPartial(d);
        return diskFullOf(restObj, spec, d, flushRc);
    }
    // The digest is checked while the file is still open, so that a mismatch can discard it before
    // it is completed.
    if (d->dedupActive && d->objectDigest != nullptr) {
        uint8_t local[CRYPTO_DIGEST_MAX_SIZE] = {};
        int drc = d->objectDigest->DigestFinal(local);
        if (drc != 0) {
            rcDiscardPartial(d);
            return drc;
        }
        // The local buffer has room for the largest digest, but only as many bytes as serverMD5
        // holds are compared. With the test flag set, a mismatch is traced and the restore of the
        // object goes on.
        if (memcmp(local, d->serverMD5, sizeof d->serverMD5) != 0) {
            TRACE(TR_RESTORE, "ProcessEndObjDataVerb(): Failed to compare MD5 digest \n");
            if (!TEST_SKIPDATAVALIDATION.set) {
                rcDiscardPartial(d);
                return RC_RW_DIGEST_MISMATCH;
            }
        }
    }
    // Late write errors can surface at the close, so success is reported only after it.
    int crc = rcCloseFileHandle(restObj, d);
    if (crc == 165)
        return 0; // already reported and removed by the close
    if (crc != 0 && crc != RC_ATTRIBS_NOT_SET) {
        // The data did not all reach the disk: the object is not restored.
        if (d->destSpec != nullptr)
            fioDelete(d->destSpec);
        // Disk-full codes go to their own callback handling, where the answer can differ from that
        // of a plain failure report.
        if (crc == RC_RW_DISK_FULL || crc == 166 || crc == RC_RW_DISK_FULL_2)
            return diskFullOf(restObj, spec, d, crc);
        return reportFailure(restObj, crc);
    }
    const unsigned kind = fioObjType(&d->attrib);
    if (kind == ATTRIB_KIND_DIR) {
        // Its extended attributes and ACL are written; owner, mode and
        // times follow once nothing more is written below it.
        int drc = rcDirectoryRestored(d);
        if (drc != 0)
            return reportFailure(restObj, drc);
    }
    // Other kinds return 0 without a "restored" callback and without marking the specification.
    if (kind == ATTRIB_KIND_FILE || kind == ATTRIB_KIND_DIR || kind == ATTRIB_KIND_SPECIAL) {
        markRestored(restObj, spec);
        int answer = rcCallback(restObj, CB_RESTORED, 0, 0, 0, 0);
        if (answer != RC_RW_CONTINUE)
            return answer;
    }
    return 0;
}

// While the link path cannot be written: code 7 with 106; 0 to go on, 1 to
// skip the object, or the answer that ends it.
int waitUntilWritable(RestorePrivObject_t *restObj, int dirFd, const std::string &leaf) {
    for (;;) {
        if (faccessat(dirFd, leaf.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) == 0)
            return 0;
        // Errors other than a denied access are not put to the callback, and the object is
        // skipped.
        int code = rlMapLinkErrno(errno);
        if (code != RC_RW_ACCESS)
            return 1;
        if (restObj->cbData != nullptr)
            restObj->cbData->inUse = 0;
        int answer = rcCallback(restObj, CB_ACCESS, RC_RW_ACCESS, 0, 0, 0);
        if (answer == RC_RW_RETRY)
            continue;
        if (answer == RC_RW_SKIP)
            return 1;
        return answer;
    }
}

// A later name of a hard-linked file: linked to the first name.
int makeHardLink(RestorePrivObject_t *restObj, RestoreData_t *d) {
    fileSpec_t *first = d->firstAliasSpec;
    fileSpec_t *dest = d->destSpec;
    const std::string linkName = fmGetFullName(dest) ? fmGetFullName(dest) : "";
    const std::string srcName = fmGetFullName(first) ? fmGetFullName(first) : "";
    // If both names are equal, removing the link path would delete the very file to be linked to,
    // so each removal below depends on this flag.
    const bool same = linkName == srcName;
    int linkFd = -1, srcFd = -1;
    std::string linkLeaf, srcLeaf;
    // Missing directories are made only for the new name; the first name must already exist, so
    // its walk creates nothing.
    int rc = walkTo(dest, 1, &linkFd, &linkLeaf);
    if (rc == 0)
        rc = walkTo(first, 0, &srcFd, &srcLeaf);
    if (rc != 0) {
        TRACE(TR_RESTORE, "HandleHardLink: '%s' -> '%s' cannot be reached safely, rc %d\n",
              linkName.c_str(), srcName.c_str(), rc);
        if (linkFd >= 0)
            close(linkFd);
        // Code 118 from the walk is reported as an access failure.
        return reportFailure(restObj, rc == 118 ? RC_RW_ACCESS : rc);
    }
    ZolRestoreGlobalData *g = restObj->globalData;
    struct stat st;
    int result = 0;
    bool skip = false;
    // Without following links, a symbolic link standing at the path counts as existing even if its
    // target is gone.
    if (fstatat(linkFd, linkLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Without global data the defaults lead to the question in the prompt branch.
        const uint8_t overwrite = g != nullptr ? g->overwriteMode.load() : REST_OVERWRITE_NEW_ONLY;
        const uint8_t replace = g != nullptr ? g->replaceMode.load() : REST_REPLACE_PROMPT;
        if (overwrite == REST_OVERWRITE_FORCE) {
            if (!same)
                removeAt(linkFd, linkLeaf);
        } else if (overwrite == REST_OVERWRITE_REPLACE) {
            // Nothing is removed until the path is writable. A result of 1 skips quietly, while
            // another nonzero answer skips and becomes the result.
            int w = waitUntilWritable(restObj, linkFd, linkLeaf);
            if (w == 1)
                skip = true;
            else if (w != 0) {
                skip = true;
                result = w;
            } else if (!same) {
                removeAt(linkFd, linkLeaf);
            }
        } else if (replace == REST_REPLACE_PROMPT) {
            int answer = rcCallback(restObj, CB_FILE_EXISTS, RC_RW_EXISTS, 0, 0, 0);
            switch (answer) {
            case RC_RW_REPLACE_ALL:
                // The choice is stored in the shared global data, so later objects take the
                // replace branch above without being asked.
                if (g != nullptr) {
                    g->overwriteMode = REST_OVERWRITE_REPLACE;
                    g->replaceMode = REST_REPLACE_YES;
                }
                if (restObj->cbData != nullptr)
                    restObj->cbData->replaceMode = 1;
                if (!same)
                    removeAt(linkFd, linkLeaf);
                break;
            case RC_RW_SKIP_ALL:
                // Stored in the same way: later objects with an existing path reach the last
                // branch and are skipped without a question.
                if (g != nullptr) {
                    g->overwriteMode = REST_OVERWRITE_NEW_ONLY;
                    g->replaceMode = REST_REPLACE_NO;
                }
                if (restObj->cbData != nullptr)
                    restObj->cbData->replaceMode = 0;
                skip = true;
                break;
            case RC_RW_REPLACE:
                // This answer holds for one object only and, unlike the replace mode, does not
                // retry: a path that is not writable is reported and skipped.
                if (faccessat(linkFd, linkLeaf.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) == 0) {
                    if (!same)
                        removeAt(linkFd, linkLeaf);
                } else {
                    rcCallback(restObj, CB_ACCESS, RC_RW_ACCESS, 0, 0, 0);
                    skip = true;
                }
                break;
            case RC_RW_ABORT:
                skip = true;
                result = answer;
                break;
            // Every other answer, a plain skip included, leaves the existing entry and returns 0.
            default:
                skip = true;
                break;
            }
        } else {
            // Reported with code 0 instead of RC_RW_EXISTS, and the answer is not used, because
            // the mode has already decided.
            rcCallback(restObj, CB_FILE_EXISTS, 0, 0, 0, 0);
            skip = true;
        }
    }
    if (!skip) {
        int answer = rcCallback(restObj, CB_RESTORING, 0, 0, 0, 0);
        if (answer != RC_RW_CONTINUE) {
            result = answer;
        } else {
            // With flags 0, linkat does not follow a symbolic link at the source name but links
            // that link itself.
            int lrc = linkat(srcFd, srcLeaf.c_str(), linkFd, linkLeaf.c_str(), 0);
            if (lrc != 0 && (errno == ENOENT || errno == ENOTDIR)) {
                // The directory went away under the walk's descriptor: walk
                // (and make) it again, then try once more.
                close(linkFd);
                linkFd = -1;
                if (walkTo(dest, 1, &linkFd, &linkLeaf) == 0)
                    lrc = linkat(srcFd, srcLeaf.c_str(), linkFd, linkLeaf.c_str(), 0);
            }
            if (lrc != 0) {
                int code = TransErrno(errno, "HandleHardLink");
                TRACE(TR_RESTORE, "HandleHardLink: System link command failed, rc=%d\n", code);
                // Unlike reportFailure, "continue" leaves the result at 0 here, so one failed link
                // does not stop the caller.
                int ans = rcCallback(restObj, CB_FAILED, code, 0, 0, 0);
                if (ans != RC_RW_CONTINUE)
                    result = ans;
            } else {
                int ans = rcCallback(restObj, CB_RESTORED, 0, 0, 0, 0);
                if (ans != RC_RW_CONTINUE)
                    result = ans;
            }
        }
    }
    if (linkFd >= 0)
        close(linkFd);
    if (srcFd >= 0)
        close(srcFd);
    return result;
}

} // namespace

int ProcessEndObjDataVerb(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestoreData_t *d,
                          Crypto *crypto, keyRingObject *keyRing) {
    if (restObj == nullptr || spec == nullptr || d == nullptr || d->verb == nullptr)
        return RP_RC_BAD_ARG;
    if (!isEndVerb(d->verbCode)) {
        TRACE(TR_RESTORE, "Internal system error: verb %d not expected.\n", (int)d->verbCode);
        return RP_RC_INTERNAL;
    }
    int reason = 0;
    try {
        reason = reasonOf(d);
    } catch (int thrown) {
        return thrown;
    }
    // Symbolic links leave here and skip the cleanup below; symlinkEnd releases their destination
    // itself.
    if (fioIsSymlinkAttrib(&d->attrib))
        return HandleSymLink(restObj, spec, d);
    int rc = 0;
    if (d->writing) {
        rc = endWrittenObject(restObj, spec, d, crypto, keyRing, reason);
    } else if (!d->skipped && (d->attrib.attrFlags & REST_ATTR_HARD_LINKS) && d->aliasFound &&
               d->firstAliasSpec != nullptr && d->destSpec != nullptr) {
        // Reached only if no data was being written, the object was not skipped, and both an
        // earlier name and a destination are known.
        rc = makeHardLink(restObj, d);
    }
    // This cleanup runs after success and failure alike. Pointers and flags are reset so that the
    // next object does not find the alias or digest of this one.
    if (d->firstAliasSpec != nullptr)
        fmDeleteFileSpec(d->firstAliasSpec);
    d->firstAliasSpec = nullptr;
    d->aliasFound = 0;
    // Closes a handle that an earlier step left open; the result already decided in rc is kept.
    if (d->handle != nullptr)
        rcCloseFileHandle(restObj, d);
    d->dedupActive = 0;
    delete d->objectDigest;
    d->objectDigest = nullptr;
    return rc;
}

// ---- Symbolic links ---------------------------------------------------------------------

namespace {

// The link's own owner and group (when running as root) and times from the
// attributes; the target is never touched.
void setLinkOwnerAndTimes(RestoreData_t *d) {
    int fd = -1;
    std::string leaf;
    // The link must already exist, so nothing is created on the way. Errors in this method do not
    // fail the restore: the link stays without the owner or times.
    if (walkTo(d->destSpec, 0, &fd, &leaf) != 0)
        return;
    if (geteuid() == 0 &&
        fchownat(fd, leaf.c_str(), d->attrib.dep.uid, d->attrib.dep.gid, AT_SYMLINK_NOFOLLOW) != 0)
        TRACE(TR_RESTORE, "HandleSymLink: lchown '%s' failed, errno %d\n", leaf.c_str(), errno);
    int64_t at = 0, mt = 0;
    fioAttribTimes(&d->attrib, &at, &mt);
    // Times are whole seconds: 1700000000 becomes {1700000000, 0}.
    const struct timespec ts[2] = {{time_t(at), 0}, {time_t(mt), 0}};
    // An mtime of 0 in the attributes counts as no recorded time, and the link keeps its current
    // times.
    if (d->attrib.dep.mtime != 0 && utimensat(fd, leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
        TRACE(TR_RESTORE, "HandleSymLink: times of '%s' not set, errno %d\n", leaf.c_str(), errno);
    close(fd);
}

// The empty link of a target of size 0, made at the header.
int makeLinkNow(RestorePrivObject_t *restObj, RestoreData_t *d) {
    // createSymLink rejects a null target, so an empty text of one zero byte is provided.
    if (d->linkTarget == nullptr) {
        d->linkTarget = static_cast<char *>(VUD_CALLOC(1, 1));
        if (d->linkTarget == nullptr)
            return RC_RW_NO_MEMORY;
        d->linkTargetLen = d->linkTargetSize = 0;
    }
    int rc = createSymLink(restObj, d);
    // Keeps symlinkEnd from making the link a second time when the end verb arrives.
    d->writing = 0;
    if (rc == 0) {
        setLinkOwnerAndTimes(d);
        int answer = rcCallback(restObj, CB_RESTORED, 0, 0, 0, 0);
        return answer == RC_RW_CONTINUE ? 0 : answer;
    }
    return rc; // reported by createSymLink
}

// Each early exit clears writing, and that flag makes the later data and end verbs of this object
// pass without effect.
int symlinkHeader(RestorePrivObject_t *restObj, RestoreData_t *d) {
    int answer = rcCallback(restObj, CB_RESTORING, 0, 0, 0, 0);
    if (answer != RC_RW_CONTINUE) {
        d->writing = 0;
        return answer;
    }
    int fd = -1;
    std::string leaf;
    int rc = walkTo(d->destSpec, 1, &fd, &leaf);
    if (rc != 0) {
        d->writing = 0;
        return reportFailure(restObj, rc == 118 ? RC_RW_ACCESS : rc);
    }
    struct stat st;
    if (fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        ZolRestoreGlobalData *g = restObj->globalData;
        const uint8_t replace = g != nullptr ? g->replaceMode.load() : REST_REPLACE_PROMPT;
        if (replace == REST_REPLACE_NO) {
            // "Do not replace": what stands there stays.
            close(fd);
            d->writing = 0;
            d->skipped = 1;
            return 0;
        }
        // Any nonzero answer skips the link, but only an abort reaches the caller; the others
        // return 0.
        if (replace == REST_REPLACE_PROMPT) {
            rc = rcHandleFileExistsCallBack(restObj, nullptr, d);
            if (rc != 0) {
                close(fd);
                d->writing = 0;
                d->skipped = 1;
                return rc == RC_RW_ABORT ? rc : 0;
            }
        }
        // A symbolic link cannot be created over an existing name, so the old entry has to go
        // first. A directory that is not empty makes this fail, and the link is given up.
        rc = removeAt(fd, leaf);
        if (rc != 0) {
            close(fd);
            d->writing = 0;
            return reportFailure(restObj, rc);
        }
    }
    close(fd);
    d->writing = 1;
    // A size of 0 means there is no text to wait for, so the link is attempted at once.
    if (d->attrib.objSize == 0)
        return makeLinkNow(restObj, d);
    return 0;
}

int symlinkData(RestorePrivObject_t *restObj, RestoreData_t *d) {
    if (!d->writing)
        return 0;
    uint32_t offset = d->verbCode == vc::FramedData ? kFramedDataFixed : d->headerLen;
    // Must come before the subtraction below, which is unsigned and would wrap. A FramedData verb
    // of 71 bytes leaves 71 - 51 = 20 bytes of payload.
    if (d->verbLen < offset)
        return CU_RC_INVALID_FIELD;
    const uint8_t *payload = d->verb + offset;
    uint32_t len = d->verbLen - offset;
    if (d->needInit) {
        d->needInit = 0;
        // Only the first data verb can lose a leading zero byte. If kept, it would end the target
        // at once when read as a C string, and it would count against the announced size.
        if (len > 0 && payload[0] == 0) {
            ++payload;
            --len;
        }
        // Checked on the full size before it is narrowed to 32 bits below, where a huge value
        // could look small.
        if (d->attrib.objSize > NQR_LINK_TARGET_MAX) {
            TRACE(TR_RESTORE, "HandleSymLink: a link target of %llu bytes is not taken\n",
                  (unsigned long long)d->attrib.objSize);
            d->writing = 0;
            return reportFailure(restObj, REST_RC_NAME_TOO_LONG);
        }
        if (d->linkTarget != nullptr)
            VUD_FREE(d->linkTarget);
        d->linkTargetSize = uint32_t(d->attrib.objSize);
        d->linkTargetLen = 0;
        // One byte more than the announced size, for the terminating zero.
        d->linkTarget = static_cast<char *>(VUD_CALLOC(1, d->linkTargetSize + 1));
        if (d->linkTarget == nullptr) {
            d->writing = 0;
            return RC_RW_NO_MEMORY;
        }
    }
    if (d->linkTarget == nullptr)
        return 0;
    // linkTargetLen never exceeds linkTargetSize, so this subtraction cannot wrap, whereas adding
    // len could overflow. With size 10 and 7 bytes held, 3 are free and a payload of 4 is refused.
    if (len > d->linkTargetSize - d->linkTargetLen) {
        TRACE(TR_RESTORE, "HandleSymLink: received more than expected data from the server!\n");
        char *text = nullptr;
        nlLogMessage(&text, 5250, "HandleSymLink", "Restore/retrieve of symbolic link contents",
                     NQR_RC_LINK_FAILED, trSrcFile, __LINE__);
        if (text != nullptr)
            VUD_FREE(text);
        d->writing = 0;
        return reportFailure(restObj, NQR_RC_LINK_FAILED);
    }
    memcpy(d->linkTarget + d->linkTargetLen, payload, len);
    d->linkTargetLen += len;
    // Terminated after each piece; at full length this index is the extra byte of the allocation.
    d->linkTarget[d->linkTargetLen] = '\0';
    return 0;
}

int symlinkEnd(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestoreData_t *d) {
    int result = 0;
    if (d->writing) {
        int reason = 0;
        try {
            reason = reasonOf(d);
        } catch (int thrown) {
            // A thrown code is then treated like a reason read from the verb.
            reason = thrown;
        }
        // Ends quietly: no link is made, no callback is sent, and the result stays 0.
        if (reason == kReasonNoData) {
            d->writing = 0;
        } else if (reason == kReasonDataSkipped) {
            d->writing = 0;
            if (restObj->cbData != nullptr && spec != nullptr && spec->srcSpec != nullptr)
                restObj->cbData->srcFsName = spec->srcSpec->fs;
            rcCallback(restObj, CB_DATA_SKIPPED, kReasonDataSkipped, 0, 0, 0);
        } else if (reason != 0) {
            d->writing = 0;
            result = reason;
        } else if (d->linkTarget == nullptr || d->linkTargetLen != d->linkTargetSize) {
            // The target is shorter than announced: no link of a cut text.
            d->writing = 0;
            result = reportFailure(restObj, NQR_RC_LINK_FAILED);
        } else {
            result = createSymLink(restObj, d);
            // Owner and times are set before the "restored" callback, so the link is finished when
            // success is reported.
            if (result == 0) {
                setLinkOwnerAndTimes(d);
                d->writing = 0;
                int answer = rcCallback(restObj, CB_RESTORED, 0, 0, 0, 0);
                if (answer != RC_RW_CONTINUE)
                    result = answer;
            }
        }
    }
    // Runs even if writing was already cleared, and comes last because the steps above still use
    // the destination.
    rcFreeDestination(d);
    return result;
}

} // namespace

// Called once for each verb of the link. Only the header checks destSpec here, and spec is used
// only at the end, where it may be null. Unlisted verbs are ignored with 0.
int HandleSymLink(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestoreData_t *d) {
    if (restObj == nullptr || d == nullptr || d->verb == nullptr)
        return RP_RC_BAD_ARG;
    switch (d->verbCode) {
    case vc::BackInsNorm:
    case vc::BackInsNormEnhanced:
    case vc::ObjectInsNorm:
        if (d->destSpec == nullptr)
            return RP_RC_BAD_ARG;
        return symlinkHeader(restObj, d);
    case vc::Data:
    case vc::ExtData:
    case vc::FramedData:
        return symlinkData(restObj, d);
    case vc::EndObjData:
    case vc::EndFramedData:
        return symlinkEnd(restObj, spec, d);
    default:
        return 0;
    }
}

int createSymLink(RestorePrivObject_t *restObj, RestoreData_t *d) {
    if (restObj == nullptr || d == nullptr || d->linkTarget == nullptr)
        return RP_RC_BAD_ARG;
    if (d->destSpec == nullptr || fmGetFullName(d->destSpec) == nullptr)
        return RC_RW_NO_MEMORY;
    const char *ll = d->destSpec->ll != nullptr ? d->destSpec->ll : "";
    // Testing ll[0] first keeps ll[1] within the string. A target "#x" with ll "/.y" matches and
    // returns 0 without making a link.
    if (d->linkTarget[0] == '#' && ll[0] != '\0' && ll[1] == '.') {
        // A directory-service mount point: there is none to make here.
        return 0;
    }
    int rc = 0;
    // Code 105 is the only one that gets a second attempt. The whole walk is repeated with create
    // set, so directories that vanished in between can be made again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = -1;
        std::string leaf;
        rc = walkTo(d->destSpec, 1, &fd, &leaf);
        if (rc != 0) {
            if (rc == 118)
                rc = RC_RW_ACCESS;
            break;
        }
        // A mode of 0 in the attributes is replaced by 0777.
        const uint32_t mode = d->attrib.dep.mode != 0 ? d->attrib.dep.mode : 0777;
        if (rpCreateSymlinkAt(d->linkTarget, fd, leaf.c_str(), mode, 0) == 0) {
            close(fd);
            return 0;
        }
        // errno is translated before the close, which could overwrite it.
        rc = rlMapLinkErrno(errno);
        close(fd);
        if (rc != 105)
            break;
    }
    TRACE(TR_RESTORE, "createSymLink: '%s' not made, rc %d\n", fmGetFullName(d->destSpec), rc);
    // Cleared before the failure is reported, so later verbs of this link have no effect.
    d->writing = 0;
    return reportFailure(restObj, rc);
}
