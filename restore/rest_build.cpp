// Restore list building from server queries.
#include "restore/rest_build.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/dates.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "restore/incl_excl.h"
#include "restore/rest_links.h"
#include "restore/rest_list.h"
#include "restore/rest_write.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "session/session_object.h"
#include "verbs/archive_verbs.h"
#include "verbs/backup_resp_verbs.h"
#include "verbs/backup_verbs.h"
#include "verbs/object_set_verbs.h"
#include "verbs/object_verbs.h"
#include "verbs/server_attrib.h"
#include "verbs/txn_verbs.h"

// Turns one restore request into entries of the restore list. rpBuildRestList sends a query, then
// GetFiles2RestoreRetrieve reads its responses from the same session before the next query goes
// out; this repeats for the stages the request calls for. For a record, MakePreservePath works out
// the destination, the date and replace checks may drop it, and rpAdd files what is left.
// rpBuildOneFile applies similar checks to an object whose attributes are at hand and queries only
// for its parents. The stages share rObj->listSize, which shows whether anything was added, and
// spec->listBuilt, which callers read afterwards.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int CB_PROGRESS = 18;
constexpr int CB_FILE_EXISTS = 5;
constexpr uint32_t HL_BUF = 1026; // up to 1025 bytes from the server
constexpr uint32_t LL_BUF = 257;
constexpr uint32_t DESCR_BUF = 257;

// Picks the response verb in GetFiles2RestoreRetrieve: kinds 0, 8, 13 and 17 read backup records,
// other values read archive records. Kind 11 sends a backup query too but is not listed, so
// rpBuildRestList has its answers read as kind 0.
bool backupFunc(func_t f) {
    return f == 0 || f == 8 || f == 13 || f == 17;
}

uint8_t kindOf(const Attrib &a) {
    return uint8_t(a.attrFlags & ATTRIB_FLAG_KIND_MASK);
}

// Decides which records go through the exists and replace checks. The hard-link flag qualifies a
// record whatever its kind; without it a directory (kind 2) does not qualify, so one already on
// disk is not reported as existing.
bool fileLike(const Attrib &a) {
    const uint8_t k = kindOf(a);
    return k == 1 || k == 4 || (a.attrFlags & REST_ATTR_HARD_LINKS) != 0;
}

bool existsLocally(fileSpec_t *spec) {
    struct stat st;
    const char *name = fmGetFullName(spec);
    // lstat does not follow a symbolic link, so a link whose target is gone still counts as
    // existing. A failing lstat counts as absent whatever the cause, a denied permission included.
    return name != nullptr && lstat(name, &st) == 0;
}

bool isArchiveObj(const RestorePrivObject_t *r) {
    return r->rpType == RP_TYPE_ARCHIVE;
}

bool replaceNone(const RestorePrivObject_t *r) {
    return r->globalData != nullptr && r->globalData->replaceMode == REST_REPLACE_NO;
}

// The backup query of a request (enhanced form: version id and token).
int sendBackQuery(RestorePrivObject_t *r, RestoreSpec_t *spec, fileSpec_t *src, uint8_t objType,
                  bool enhanced, uint32_t token) {
    nfDate low;
    dateSetMinusInfinite(&low);
    // Without a point-in-time date the query carries minus infinity in its place.
    const nfDate *pit = spec->pitDateSet ? &spec->pitDate : &low;
    // The high half is widened before the shift, since a 32-bit value cannot be shifted by 32.
    // High 1 and low 5 give 4294967301.
    const uint64_t version = (uint64_t(spec->groupIdHi) << 32) | spec->groupIdLo;
    if (enhanced)
        return cuBackQryEnh(r->session, spec->nodeName, src, objType, 0, 0, spec->owner,
                            r->activeState, 1, pit, version, token, false);
    return cuBackQry(r->session, spec->nodeName, src, objType, 0, 0, spec->owner, r->activeState,
                     1, pit, false);
}

int sendArchQuery(RestorePrivObject_t *r, RestoreSpec_t *spec, fileSpec_t *src, uint8_t objType,
                  uint8_t ordering) {
    // An end of the date range that the request leaves unset becomes infinite: with only fromDate
    // set, the range runs from that date to plus infinity. The server applies this range, which is
    // why GetFiles2RestoreRetrieve has no date check of its own for archive kinds.
    nfDate lo, hi;
    dateSetMinusInfinite(&lo);
    dateSetPlusInfinite(&hi);
    return cuArchQry(r->session, spec->nodeName, src, objType, 0, 0, spec->owner, ordering,
                     spec->fromDateSet ? &spec->fromDate : &lo,
                     spec->toDateSet ? &spec->toDate : &hi, &lo, &hi, spec->description);
}

// Reports an existing destination (code 5); the callback's answer.
int reportExists(RestorePrivObject_t *r, RestoreSpec_t *spec, uint32_t fsId, const char *fs,
                 char *hl, char *ll, fileSpec_t *dest, Attrib *attrib) {
    rCallBackData *cb = r->cbData;
    // The record takes the caller's pointers, not copies, so its names must not be freed through
    // it. Without a record the callback is still made.
    if (cb != nullptr) {
        cb->fsId = fsId;
        cb->srcFsName = const_cast<char *>(fs);
        cb->srcHl = hl;
        cb->srcLl = ll;
        cb->destFs = dest->fs;
        cb->destHl = dest->hl;
        cb->destLl = dest->ll;
        cb->attrib = attrib;
        cb->replaceMode = REST_REPLACE_NO;
        cb->session = r->session;
        cb->hasDest = spec->destSpec != nullptr;
        cb->destSpec = dest;
    }
    // An object that is found but held back still counts as found. rpBuildOneFile can return 0
    // without adding anything, and rpPreRestoreProcessing would otherwise take that for a request
    // that matched nothing.
    spec->listBuilt = 1;
    return rcCallback(r, CB_FILE_EXISTS, 0, 0, 0, 0);
}

// The directories above the request's path (retrieve: with preserve path).
int topLevelDirs(RestorePrivObject_t *r, RestoreSpec_t *spec, bool retrieve) {
    if (spec->filesOnly || spec->srcSpec == nullptr || spec->srcSpec->hl == nullptr ||
        spec->srcSpec->hl[0] == '\0')
        return 0;
    fileSpec_t *walk = fmFileSpecDup(spec->srcSpec);
    fileSpec_t *out = fmNewFileSpec("", "", "");
    if (walk == nullptr || out == nullptr) {
        fmDeleteFileSpec(walk);
        fmDeleteFileSpec(out);
        return RP_RC_NO_MEMORY;
    }
    int rc = 0;
    char destBuf[REST_DEST_HL_MAX + 1];
    // Each pass goes one level up, and the loop relies on fmMoveHLtoLL shortening hl every time. A
    // path of /home/ann/docs is handled as /docs in /home/ann, then /ann in /home, then /home with
    // an empty hl, where the loop ends.
    while (walk->hl != nullptr && walk->hl[0] != '\0') {
        fmMoveHLtoLL(walk);
        fileSpec_t *dest = spec->destSpec;
        uint32_t dlen = 0;
        if (dest != nullptr) {
            // Refilled on every pass because MakePreservePath gets the buffer writable; the text
            // of the level before must not carry over.
            snprintf(destBuf, sizeof destBuf, "%s", dest->hl != nullptr ? dest->hl : "");
            dlen = uint32_t(strlen(destBuf));
        }
        if (MakePreservePath(spec, walk->hl, walk->ll, spec->srcSpec, dest, out, nullptr,
                             dest != nullptr ? destBuf : nullptr, dlen, 0, nullptr, 0) != 0)
            break;
        // A retrieve that preserves no path recreates no parents, so the walk ends at the first
        // level.
        if (retrieve && spec->preservePath == PRESERVE_NONE)
            break;
        if (!rcIsDirectoryNeeded(spec, walk, dest, walk->hl, walk->ll))
            break;
        // A directory already on disk needs no query and keeps its present attributes, but the
        // levels above it are still looked at.
        if (existsLocally(out))
            continue;
        rc = cuBeginTxn(r->session);
        if (rc == 0) {
            if (retrieve) {
                rc = sendArchQuery(r, spec, walk, RP_OBJ_DIRS, 1);
            } else {
                TRACE(TR_RESTORE, "GetTopLevelDir2Restore(): issuing backup query for %s%s\n",
                      walk->hl, walk->ll);
                rc = sendBackQuery(r, spec, walk, RP_OBJ_DIRS, false, 0);
            }
        }
        // The kind passed must fit the query just sent, as it selects the response verb: 1 for
        // archive, 0 for backup.
        if (rc == 0)
            rc = GetFiles2RestoreRetrieve(r, spec, walk, dest, nullptr, retrieve ? 1 : 0,
                                          nullptr, nullptr, nullptr);
        if (rc != 0 && rc != RB_RC_END)
            break;
        rc = 0;
    }
    fmDeleteFileSpec(walk);
    fmDeleteFileSpec(out);
    // A parent the server does not know is no error for the request.
    return rc == RB_RC_NOTHING ? 0 : rc;
}

} // namespace

// Works out the state bits of attrib->bindInfo for one record. The state starts as included and
// changes only when a restore statement excludes the name, so missing options or a missing list
// leave the record included.
int SetRestInclExclStat(Sess_o *session, fileSpec_t *spec, const char *hl, const char *ll,
                        Attrib *attrib) {
    if (session == nullptr || spec == nullptr || hl == nullptr || ll == nullptr ||
        attrib == nullptr) {
        TRACE(TR_RESTORE, "SetRestInclExclStat: incorrect parameters.\n");
        return -1;
    }
    uint8_t status = ATTRIB_BIND_FROM_SERVER;
    clientOptions *o = rmClientOptions(session);
    inclExclObj *ie = o != nullptr ? o->inclExcl : nullptr;
    // The name is built and matched only when restore excludes exist, which spares the work for
    // each record otherwise.
    if (ie != nullptr && ie->restoreExcludesPresent) {
        // The name matched is the record's own: file space, high-level and
        // low-level name, so that statements for subdirectories apply.
        const std::string name = std::string(spec->fs != nullptr ? spec->fs : "") + hl + ll;
        mxInclExcl *list = ie->fileInExList;
        // File-space type 7 has a list of its own; when that list is absent the general one
        // applies.
        if (attrib->fsType == 7 && ie->dfsFileInExList != nullptr)
            list = ie->dfsFileInExList;
        int mode = inclExclObj::checkIncludeExclude(ie, list, name.c_str(), 17, 1,
                                                    kindOf(*attrib));
        // Only a result of 2 means excluded; any other result leaves the state as it was.
        if (mode == 2)
            status = 0;
    }
    // Just the state bits are replaced. The other bits of bindInfo came with the record and must
    // survive.
    attrib->bindInfo = uint8_t((attrib->bindInfo & ~ATTRIB_BIND_STATE_MASK) | status);
    return 0;
}

// Reads one response at a time until the verb returns a nonzero code. A record that fails a check
// is skipped with continue, which keeps the loop reading, while a break ends the whole read. The
// end marker becomes 0 on return; other codes, RB_RC_NOTHING among them, go to the caller
// unchanged.
int GetFiles2RestoreRetrieve(RestorePrivObject_t *rObj, RestoreSpec_t *spec, fileSpec_t *src,
                             fileSpec_t *dest, void *, func_t func, const char *, void *,
                             fileSpec_t *) {
    if (rObj == nullptr || spec == nullptr || src == nullptr)
        return RP_RC_BAD_ARG;
    char destBuf[REST_DEST_HL_MAX + 1] = "";
    uint32_t destLen = 0;
    if (dest != nullptr) {
        snprintf(destBuf, sizeof destBuf, "%s", dest->hl != nullptr ? dest->hl : "");
        destLen = uint32_t(strlen(destBuf));
    }
    const char *srcHl = src->hl != nullptr ? src->hl : "";
    // Marks where the last component of the requested path starts; its offset is later applied to
    // the path of each record. It is null when the path has no delimiter.
    const char *baseEnd = strrchr(srcHl, src->dirDelimiter != 0 ? src->dirDelimiter : '/');

    fileSpec_t *out = fmNewFileSpec("", "", "");
    if (out == nullptr)
        return RP_RC_NO_MEMORY;
    char hl[HL_BUF], ll[LL_BUF], descr[DESCR_BUF];
    uint32_t records = 0;
    int rc = 0;
    for (;;) {
        uint32_t fsId = 0;
        Attrib attrib{}, base{};
        ServerAttrib qry{};
        if (backupFunc(func)) {
            backQryExtra extra{};
            rc = cuGetBackQryResp(rObj->session, &fsId, hl, sizeof hl, ll, sizeof ll, &attrib,
                                  &base, &qry, 0, extra);
        } else {
            rc = cuGetArchQryResp(rObj->session, &fsId, hl, sizeof hl, ll, sizeof ll, &attrib,
                                  &qry, descr, sizeof descr, 0, nullptr);
        }
        if (rc != 0)
            break;
        // The names are terminated here in case a response fills its buffer completely; the string
        // calls below depend on it.
        hl[sizeof hl - 1] = ll[sizeof ll - 1] = '\0';
        // Names from the server must not lead out of the destination.
        if (rlCheckServerName(hl) != 0 || rlCheckServerName(ll) != 0) {
            TRACE(TR_RESTORE, "GetFiles2RestoreRetrieve: refused server name %s%s\n", hl, ll);
            continue;
        }
        char *hlUse = hl;
        // A record whose high-level name carries its real file space ("fs|path")
        // is restored by its path.
        if (char *bar = strchr(hl, '|'); bar != nullptr && src->bVfsQueryBar) {
            TRACE(TR_RESTORE, "Restoring a VSS filespace of %s %s%s\n", src->fs, hl, ll);
            hlUse = bar + 1;
        }
        // Done before rpAdd so that the attributes passed on already carry the status. The path
        // without its file-space prefix is matched, because src->fs is put in front of it.
        if (backupFunc(func))
            SetRestInclExclStat(rObj->session, src, hlUse, ll, &attrib);
        const bool isFile = kindOf(attrib) != 2;
        if (!spec->specialType) {
            // MakePreservePath may write behind the base path in this buffer, so it is cut back to
            // the base length for every record.
            if (dest != nullptr)
                destBuf[destLen] = '\0';
            // Points at the same offset in the path of the record. For a request of /home/ann the
            // offset is 5, so /home/ann/docs yields /ann/docs. A path shorter than the offset is
            // used from its start, which keeps the pointer inside the string.
            const char *be = baseEnd != nullptr && src->hl != nullptr
                                 ? hlUse + (baseEnd - srcHl <= long(strlen(hlUse))
                                                ? baseEnd - srcHl
                                                : 0)
                                 : nullptr;
            if (MakePreservePath(spec, hlUse, ll, src, dest, out, be,
                                 dest != nullptr ? destBuf : nullptr, destLen, isFile ? 1 : 0,
                                 &attrib, 0) != 0)
                continue;
        }
        // Counts records that have a destination, before the date and replace checks, so the
        // figure can exceed the number of entries added. The first report comes at record 1000,
        // the next at 2000.
        if (++records % RB_PROGRESS_EVERY == 0 && rObj->cbData != nullptr) {
            rObj->cbData->filesProcessed = records;
            if (rcCallback(rObj, CB_PROGRESS, 0, records, 0, 0) == RP_RC_ABORT) {
                // Responses of this query are still waiting in the session. They are flushed so
                // that the next query does not read them as its own.
                cuFlushServerStream(rObj->session);
                rc = RP_RC_ABORT;
                break;
            }
        }
        // Backup queries carry no insert-date range, so it is applied here. Both ends are
        // inclusive: a record dated exactly fromDate or toDate stays.
        if (func == 0 || func == 8 || func == 13) {
            if (spec->fromDateSet && dateCmp(&qry.insDate, &spec->fromDate) < 0)
                continue;
            if (spec->toDateSet && dateCmp(&qry.insDate, &spec->toDate) > 0)
                continue;
            if (func == 13 && !isFile && spec->activeSelect < 2)
                continue;
        }
        fmSetNameSpace(out, attrib.os);
        if (!spec->specialType && fileLike(attrib)) {
            bool exists = existsLocally(out);
            bool report = false;
            if (spec->ifNewer && exists) {
                Attrib local{};
                // A server copy that is not newer, equal ones included, leaves the local file in
                // place. If the local attributes cannot be read, this test holds nothing back.
                if (fioGetAttrib(out, &local, 0) == 0 && fioCmpforNewer(&attrib, &local) <= 0)
                    report = true;
            }
            // In this reader the no-replace policy holds back kind 1 only, and never for func 8;
            // rpBuildOneFile applies it to everything fileLike accepts.
            if (!report && replaceNone(rObj) && kindOf(attrib) == 1 && func != 8 && exists)
                report = true;
            if (report) {
                if (reportExists(rObj, spec, fsId, src->fs, hlUse, ll, out, &attrib) ==
                    RP_RC_ABORT) {
                    cuFlushServerStream(rObj->session);
                    rc = RP_RC_ABORT;
                    break;
                }
                continue;
            }
        }
        if (!isFile && !rcIsDirectoryNeeded(spec, src, dest, hlUse, ll))
            continue;
        // A special request skips MakePreservePath, so out is still empty and the source names
        // serve as the destination.
        const char *dfs = spec->specialType ? src->fs : out->fs;
        const char *dhl = spec->specialType ? hlUse : out->hl;
        const char *dll = spec->specialType ? ll : out->ll;
        rc = rpAdd(rObj, spec, fsId, src->fs, hlUse, ll, nullptr, src->tsaType, attrib.os, dfs,
                   dhl, dll, &attrib, &qry, 0);
        if (rc != 0)
            break;
        spec->listBuilt = 1;
    }
    fmDeleteFileSpec(out);
    return rc == RB_RC_END ? 0 : rc;
}

int GetTopLevelDir2Restore(RestorePrivObject_t *rObj, RestoreSpec_t *spec) {
    return topLevelDirs(rObj, spec, false);
}

int GetTopLevelDir2Retrieve(RestorePrivObject_t *rObj, RestoreSpec_t *spec) {
    return topLevelDirs(rObj, spec, true);
}

// Runs the stages in order and stops at the first real failure. RB_RC_NOTHING from one stage is
// not a failure, since a later stage may still match; whether the request matched is decided at
// the end.
int rpBuildRestList(RestorePrivObject_t *rObj, RestoreSpec_t *spec) {
    if (rObj == nullptr || spec == nullptr || spec->srcSpec == nullptr)
        return RP_RC_BAD_ARG;
    const func_t func = spec->func;
    fileSpec_t *src = fmFileSpecDup(spec->srcSpec);
    if (src == nullptr)
        return RP_RC_NO_MEMORY;
    fileSpec_t *dest = spec->destSpec;
    // The order matters when several flags are set: specialType wins over dirsOnly, and dirsOnly
    // over filesOnly.
    if (spec->specialType)
        rObj->objectType = RP_OBJ_SPECIAL;
    else if (spec->dirsOnly)
        rObj->objectType = RP_OBJ_DIRS;
    else if (spec->filesOnly)
        rObj->objectType = RP_OBJ_FILES;
    else
        rObj->objectType = RP_OBJ_ANY;

    auto read = [&](fileSpec_t *s, func_t f) {
        int r = GetFiles2RestoreRetrieve(rObj, spec, s, dest, nullptr, f, nullptr, nullptr,
                                         nullptr);
        return r == RB_RC_END ? 0 : r;
    };

    // Phase 1: the request's own names.
    const uint32_t before = rObj->listSize;
    int rc = cuBeginTxn(rObj->session);
    if (rc == 0) {
        // This query alone uses the enhanced form, which carries the version id of the request;
        // the later backup queries use the plain one.
        if (backupFunc(func) || func == 11)
            rc = sendBackQuery(rObj, spec, src, func == 11 ? 251 : rObj->objectType, true, 0);
        else if (func == 1)
            rc = sendArchQuery(rObj, spec, src, rObj->objectType, 1);
        else if (func == 2 || func == 12)
            rc = sendArchQuery(rObj, spec, src, rObj->objectType, 2);
        else {
            // A kind without a query here, such as 7, adds nothing and counts as success, so
            // DefaultRequestHandler goes on to its driver.
            fmDeleteFileSpec(src);
            return 0;
        }
    }
    if (rc == 0)
        rc = read(src, func == 2 || func == 12 ? 1 : (func == 11 ? 0 : func));
    // Finding nothing must not end the build: the pattern may match only in a directory further
    // down.
    if (rc != 0 && rc != RB_RC_NOTHING) {
        fmDeleteFileSpec(src);
        return rc;
    }
    const bool phase1Found = rObj->listSize > before;

    // Phase 2: the same low-level pattern in every directory below.
    if (spec->subdirs && (func == 0 || func == 1 || func == 12 || func == 13 ||
                          (func == 2 && !spec->dirsOnly))) {
        // For a path of /home/ann this gives /home/ann/ followed by the match-all string. The
        // low-level name stays as copied from src, so the same pattern is asked for below.
        std::string below = std::string(src->hl != nullptr ? src->hl : "") +
                            (src->dirDelimiter != 0 ? src->dirDelimiter : '/') + gStrOSAnyMatch;
        fileSpec_t *sub = fmFileSpecDup(src);
        if (sub == nullptr || fmSetPathName(sub, below.c_str()) != 0) {
            fmDeleteFileSpec(sub);
            fmDeleteFileSpec(src);
            return RP_RC_NO_MEMORY;
        }
        rc = cuBeginTxn(rObj->session);
        if (rc == 0) {
            if (func == 0 || func == 13)
                rc = sendBackQuery(rObj, spec, sub, rObj->objectType, false, 0);
            else
                rc = sendArchQuery(rObj, spec, sub, rObj->objectType, func == 2 ? 2 : 1);
        }
        if (rc == 0)
            rc = read(sub, func == 2 || func == 12 ? 1 : func);
        fmDeleteFileSpec(sub);
        if (rc != 0 && rc != RB_RC_NOTHING) {
            fmDeleteFileSpec(src);
            return rc;
        }
    }

    // Phase 4: the file-space root.
    if (spec->typeSelect1 && !spec->filesOnly &&
        (!spec->singleTree || (src->hl != nullptr && src->hl[0] != '\0'))) {
        // The root is named by an empty path with the delimiter as its file name. Only directories
        // are asked for.
        fileSpec_t *root = fmFileSpecDup(src);
        if (root != nullptr && fmSetPathName(root, "") == 0 &&
            fmSetFileName(root, root->dirDelimiterStr) == 0) {
            // MakePreservePath takes its policy from the request, so the policy is changed there
            // for this one read. It is put back before rc is looked at, so that a failed query
            // cannot leave the changed value behind.
            const uint32_t keep = spec->preservePath;
            spec->preservePath = PRESERVE_NOBASE;
            rc = cuBeginTxn(rObj->session);
            if (rc == 0)
                rc = isArchiveObj(rObj) ? sendArchQuery(rObj, spec, root, RP_OBJ_DIRS, 1)
                                        : sendBackQuery(rObj, spec, root, RP_OBJ_DIRS, false, 0);
            if (rc == 0)
                rc = read(root, isArchiveObj(rObj) ? 1 : 0);
            spec->preservePath = keep;
        }
        fmDeleteFileSpec(root);
        if (rc != 0 && rc != RB_RC_NOTHING) {
            fmDeleteFileSpec(src);
            return rc;
        }
    }

    // Phase 5: the directories above the selection.
    if (func == 0 || func == 13)
        rc = GetTopLevelDir2Restore(rObj, spec);
    else if (func == 1)
        rc = GetTopLevelDir2Retrieve(rObj, spec);
    fmDeleteFileSpec(src);
    if (rc != 0 && rc != RB_RC_NOTHING)
        return rc;
    // The parents are on the list by now and count as growth. An entry of a file list must have
    // matched by its own names, so it reports nothing found even if later stages added something;
    // rpPreRestoreProcessing then reports the name.
    if (rObj->listSize == before || (!phase1Found && spec->srcSpec->bFileList))
        return RB_RC_NOTHING;
    return 0;
}

// Adds the object from the attributes passed in. The date and replace checks can leave it out
// without an error, and the parents are then still looked at unless the callback answered abort.
int rpBuildOneFile(RestorePrivObject_t *rObj, RestoreSpec_t *spec, Attrib *attrib, Attrib *,
                   ServerAttrib *qry, func_t) {
    if (rObj == nullptr || spec == nullptr || spec->srcSpec == nullptr || attrib == nullptr)
        return RP_RC_BAD_ARG;
    if (spec->dirsOnly)
        return 0;
    fileSpec_t *src = spec->srcSpec, *dest = spec->destSpec;
    fileSpec_t *out = fmNewFileSpec("", "", "");
    if (out == nullptr)
        return RP_RC_NO_MEMORY;
    char destBuf[REST_DEST_HL_MAX + 1] = "";
    uint32_t destLen = 0;
    if (dest != nullptr) {
        snprintf(destBuf, sizeof destBuf, "%s", dest->hl != nullptr ? dest->hl : "");
        destLen = uint32_t(strlen(destBuf));
    }
    int rc = MakePreservePath(spec, src->hl, src->ll, src, dest, out, nullptr,
                              dest != nullptr ? destBuf : nullptr, destLen,
                              kindOf(*attrib) != 2, attrib, 0);
    if (rc != 0) {
        fmDeleteFileSpec(out);
        return rc;
    }
    fmSetNameSpace(out, attrib->os);
    bool add = true;
    // Without server attributes there is no insert date to compare, so the range is not applied.
    if (qry != nullptr && ((spec->fromDateSet && dateCmp(&qry->insDate, &spec->fromDate) < 0) ||
                           (spec->toDateSet && dateCmp(&qry->insDate, &spec->toDate) > 0)))
        add = false;
    int answer = 0;
    if (add && fileLike(*attrib) && existsLocally(out)) {
        bool report = replaceNone(rObj);
        Attrib local{};
        if (!report && spec->ifNewer && fioGetAttrib(out, &local, 0) == 0 &&
            fioCmpforNewer(attrib, &local) <= 0)
            report = true;
        if (report) {
            add = false;
            // The answer is kept rather than returned at once, because out must be freed first.
            answer = reportExists(rObj, spec, src->fsID, src->fs, src->hl, src->ll, out, attrib);
        }
    }
    if (add) {
        SetRestInclExclStat(rObj->session, src, src->hl, src->ll, attrib);
        rc = rpAdd(rObj, spec, src->fsID, src->fs, src->hl, src->ll, nullptr, src->tsaType,
                   attrib->os, out->fs, out->hl, out->ll, attrib, qry, 0);
        if (rc == 0)
            spec->listBuilt = 1;
    }
    fmDeleteFileSpec(out);
    if (rc != 0)
        return rc;
    // An abort answered to the file-exists report ends the build here.
    if (answer == RP_RC_ABORT)
        return RP_RC_ABORT;
    // Reached with no query open, since the object itself needed none. Missing parents do not fail
    // the request.
    rc = GetTopLevelDir2Restore(rObj, spec);
    return rc == RB_RC_NOTHING || rc == RB_RC_END ? 0 : rc;
}
