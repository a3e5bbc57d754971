// Per-object restore processing.
#include "restore/rest_object.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "platform/file_primitives.h"
#include "restore/rest_cb_setup.h"
#include "restore/rest_links.h"
#include "restore/rest_list.h"
#include "restore/rest_retrieve.h"
#include "restore/rest_write.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/session_object.h"

// Restores or recalls one object at a time and reduces the outcome to 0, a retry or a code that
// goes back to the caller. ProcessFile builds the destination, picks symbolic link, recall or
// plain restore, and passes the raw result through rpMapObjectResult, which may consult the user
// through rcCallback. processWithRetry repeats that while a retry is asked for, and both rpOneFile
// and HardLinkRestore work through it. HardLinkRestore runs after the first name of a linked group
// has been tried, since it needs that result. The entry's skip and noTapePrompt fields and the
// replace settings in globalData carry decisions from one step to the next.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Event codes handed to rcCallback; its answer decides whether the object goes on, is skipped or
// ends with that answer.
constexpr int CB_OBJECT_START = 2;
constexpr int CB_OBJECT_DONE = 3;
constexpr int CB_ERROR = 4;
constexpr int CB_FILE_EXISTS = 5;
constexpr int CB_MEDIA = 11;
constexpr int CB_NOTICE_19 = 19;

bool inList(int rc, std::initializer_list<int> list) {
    for (int x : list)
        if (x == rc)
            return true;
    return false;
}

// A null part counts as empty, and no separator is added, so the parts must bring their own:
// "/home", "/ann" and "/a.txt" give "/home/ann/a.txt".
std::string fullName(const char *fs, const char *hl, const char *ll) {
    return std::string(fs ? fs : "") + (hl ? hl : "") + (ll ? ll : "");
}

// Checks the names that will really be written: a destination part wins over the original one,
// each part on its own. Both must pass before a path is built from them.
bool namesSafe(const RestEntry_t *e) {
    return rlCheckServerName(e->destHl ? e->destHl : e->hl) == 0 &&
           rlCheckServerName(e->destLl ? e->destLl : e->ll) == 0;
}

// The trigger of a selective recall: the last byte of the file is read, and
// the read makes the recall daemon bring the data back.
int recallByRead(RestorePrivObject_t *rObj, RestEntry_t *e) {
    int rc = rcCallback(rObj, CB_OBJECT_START, 0, 0, 0, 0);
    if (rc != RC_RW_CONTINUE)
        return rc;
    const std::string path = fullName(e->fsName, e->hl, e->ll);
    // O_NOFOLLOW makes the open fail if the last component is a symbolic link, so the read can't
    // land on the link's target.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        int answer = rcCallback(rObj, CB_ERROR, TransErrno(errno, "RecallFile:open"), 0, 0, 0);
        return answer == RC_RW_CONTINUE || answer == RC_RW_SKIP ? 0 : answer;
    }
    struct stat st {};
    int failure = 0;
    // An empty file has no last byte and goes straight to the done report. For a size of 4096 the
    // read is at offset 4095.
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        char byte;
        if (pread(fd, &byte, 1, st.st_size - 1) < 0) {
            int err = errno;
            failure = err == EALREADY || err == EPERM ? 828
                      : err == EINVAL                 ? 816
                      : err == ENOSPC                 ? 111
                                                      : TransErrno(err, "RecallFile:read");
        }
    }
    // A close error counts only when the read went well, so the first failure is the one reported.
    if (close(fd) != 0 && failure == 0)
        failure = TransErrno(errno, "RecallFile:close");
    if (failure == 0) {
        int answer = rcCallback(rObj, CB_OBJECT_DONE, 0, 0, 0, 0);
        return answer == RC_RW_CONTINUE ? 0 : answer;
    }
    int answer = rcCallback(rObj, CB_ERROR, failure, 0, 0, 0);
    return answer == RC_RW_CONTINUE || answer == RC_RW_SKIP ? 0 : answer;
}

// The file-exists question asked before a restore of one object; 0 to go
// on with the restore, 1 to skip it (result 0), or the answer to return.
int askExisting(RestorePrivObject_t *rObj, RestEntry_t *e, fileSpec_t *dest) {
    ZolRestoreGlobalData *g = rObj->globalData;
    // A nonzero overwriteMode means the question is already settled, so the file system isn't even
    // looked at.
    if (g == nullptr || g->overwriteMode != 0)
        return 0;
    const unsigned kind = fioObjType(&e->attrib);
    if (kind != ATTRIB_KIND_FILE && kind != ATTRIB_KIND_SPECIAL)
        return 0;
    struct stat st {};
    const char *path = fmGetFullName(dest);
    // lstat looks at the name itself, so a symbolic link whose target is gone still counts as
    // existing. If the lookup fails, the restore goes ahead without a question.
    if (path == nullptr || lstat(path, &st) != 0)
        return 0;
    if (g->replaceMode == REST_REPLACE_NO)
        return 1;
    int answer = rcCallback(rObj, CB_FILE_EXISTS, RC_RW_EXISTS, 0, 0, 0);
    switch (answer) {
    case RC_RW_NO_REPLACE:
        return 1;
    case RC_RW_ABORT:
        return RC_RW_ABORT;
    // A single replace sets overwriteMode alone; the "all" answers also store replaceMode, in
    // globalData and in cbData, so that both hold the same choice.
    case RC_RW_REPLACE:
        g->overwriteMode = REST_OVERWRITE_REPLACE;
        return 0;
    case RC_RW_REPLACE_ALL:
        g->overwriteMode = REST_OVERWRITE_REPLACE;
        g->replaceMode = REST_REPLACE_YES;
        rObj->cbData->replaceMode = REST_REPLACE_YES;
        return 0;
    case RC_RW_SKIP_ALL:
        // Every later existing object is skipped without a question.
        g->replaceMode = REST_REPLACE_NO;
        rObj->cbData->replaceMode = REST_REPLACE_NO;
        return 1;
    default:
        return answer;
    }
}

} // namespace

// Sorts a raw result by the first list that holds it: some codes become 0, some pass through
// unchanged, and others are put to the user, whose answer replaces them. The return value is what
// the retry loop and the callers act on.
int rpMapObjectResult(RestorePrivObject_t *rObj, RestEntry_t *e, int rc) {
    if (inList(rc, {0, 5, 105, 106, 107, 109, 110, 112, 116, 117, 118, 119, 122, 128, 129, 130,
                    137, 150, 164, 165, 166, 176, 274, -250}))
        return 0;
    if (inList(rc, {1, 3, 4, 6, 7, 8, 10, 11, 12, 13, 15, 101, 104, 111, 126, 127, 143, 645}))
        return rc;
    if (rc == 9) {
        int answer = HandleMediaWaitCallBack(rObj, rc);
        if (answer == RP_RC_WAIT_MEDIA) {
            // The mark stays in the entry, and RC_RW_RETRY makes processWithRetry run ProcessFile
            // again with that same entry.
            e->noTapePrompt = 1;
            return RC_RW_RETRY;
        }
        return answer == RC_RW_SKIP ? 0 : answer;
    }
    if (rc == 14) {
        int answer = rcCallback(rObj, CB_MEDIA, 14, 0, 0, 0);
        if (answer != RC_RW_CONTINUE)
            return answer;
        e->noTapePrompt = 0;
        return 0;
    }
    if (inList(rc, {108, 144, 159, 167, 197, 204, 209, 236, 288, 935, 4580, 4582, 4583, 4584,
                    4585, 6300, 4581})) {
        int answer = rcCallback(rObj, CB_ERROR, rc, 0, 0, 0);
        return answer == RC_RW_CONTINUE ? 0 : answer;
    }
    // Unlike the group above, going on doesn't clear these codes: with the answer RC_RW_CONTINUE,
    // 108 becomes 0 but 5801 is returned as 5801.
    if (inList(rc, {2, 5801, 5802, 5804})) {
        int answer = rcCallback(rObj, CB_ERROR, rc, 0, 0, 0);
        return answer == RC_RW_CONTINUE ? rc : answer;
    }
    if (rc == 180) {
        int answer = rcCallback(rObj, CB_NOTICE_19, 0, 0, 0, 0);
        return answer == RC_RW_CONTINUE ? 0 : answer;
    }
    // A code found in no list is returned as it is, unless the test switch is set, which turns it
    // into 0.
    return TEST_CONTINUERESTORE.set ? 0 : rc;
}

// Runs one attempt for one entry. dest and dir belong to this function and are freed on each path
// that follows their creation; the entry stays the caller's, and its skip and noTapePrompt fields
// may come back changed.
int ProcessFile(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestEntry_t *e) {
    if (!namesSafe(e)) {
        TRACE(TR_RESTORE, "ProcessFile: destination name refused\n");
        return rpMapObjectResult(rObj, e, RC_RW_SKIP);
    }
    fileSpec_t *dest = getDestFileSpec(spec, e);
    if (dest == nullptr)
        return RC_RW_NO_MEMORY;
    SetupCallback(rObj, spec, e);
    if (rObj->cbData != nullptr)
        rObj->cbData->destSpec = dest;
    // Only an owner that is present but empty is filled in. A backup takes the account name of the
    // object's uid, with "root" when there is no such account; other types get "root". The copy
    // comes from the spec's own pool, so it isn't freed here.
    if (spec != nullptr && spec->owner != nullptr && spec->owner[0] == 0) {
        std::string owner = "root";
        if (rObj->rpType == RP_TYPE_BACKUP) {
            struct passwd pw, *found = nullptr;
            char buf[1024];
            if (getpwuid_r(e->attrib.uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
                owner = found->pw_name;
        }
        char *copy = mpStrDup(spec->memPool, owner.c_str());
        if (copy != nullptr)
            spec->owner = copy;
    }
    fileSpec_t *dir = fmNewFileSpec(e->destFs ? e->destFs : e->fsName,
                                    e->destHl ? e->destHl : e->hl, "");
    if (dir == nullptr) {
        fmDeleteFileSpec(dest);
        return RC_RW_NO_MEMORY;
    }
    Attrib dirAttrib{};
    // Read before anything is created, because adding a link to the directory changes its
    // modification time; the saved times are put back after RestoreSymLink unless keepDirTimes is
    // set.
    const bool dirKnown = fioGetAttrib(dir, &dirAttrib, 0) == 0;
    int rc = 0;
    if (rObj->rpType <= RP_TYPE_ARCHIVE && fioIsSymlinkAttrib(&e->attrib)) {
        rc = RestoreSymLink(rObj, spec, e, dest);
        if (dirKnown && (spec == nullptr || !spec->keepDirTimes))
            FIOChgUtime(dir, &dirAttrib);
    } else if (rObj->rpType == RP_TYPE_SEL_RECALL) {
        rc = recallByRead(rObj, e);
    } else {
        int ask = askExisting(rObj, e, dest);
        if (ask == 1) {
            rc = 0;
            // Marks the entry as dealt with; HardLinkRestore passes over marked aliases when it
            // looks for a source and doesn't report them again.
            e->skip = 1;
        } else if (ask != 0) {
            rc = ask;
        } else {
            double elapsed = 0;
            rc = RestoreFile(rObj, spec, nullptr, e, dest, &elapsed, 1, nullptr);
        }
    }
    rc = rpMapObjectResult(rObj, e, rc);
    rObj->session->sessFlushEvent();
    // Both answers mean that the next object may follow, so the caller sees plain 0. RC_RW_RETRY
    // is left alone for processWithRetry.
    if (rc == RC_RW_CONTINUE || rc == RC_RW_SKIP)
        rc = 0;
    fmDeleteFileSpec(dir);
    fmDeleteFileSpec(dest);
    return rc;
}

namespace {

// Repeats the object until the result is something other than a retry or a media wait; there is no
// limit on the rounds. rcSetOverWrite runs once, after the last round, so it doesn't come between
// two attempts at the same object.
int processWithRetry(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestEntry_t *e) {
    int rc;
    do {
        rc = ProcessFile(rObj, spec, e);
    } while (rc == RC_RW_RETRY || rc == RP_RC_WAIT_MEDIA);
    rcSetOverWrite(rObj);
    return rc;
}

// Makes alias a hard link of source, reaching the alias's directory by the
// descriptor walk from its file space.  0 or errno.
int linkBelow(const std::string &sourcePath, const RestEntry_t *alias) {
    std::string rel = std::string(alias->destHl ? alias->destHl : alias->hl) +
                      (alias->destLl ? alias->destLl : alias->ll);
    int dirFd = -1;
    std::string leaf;
    int rc = rlWalkToParent(alias->destFs ? alias->destFs : alias->fsName, rel.c_str(), 1, 0777,
                            &dirFd, &leaf);
    if (rc != 0)
        return EACCES;
    // The new name is created relative to the directory descriptor just reached, so the path isn't
    // resolved a second time. errno is saved before close, which could change it.
    int err = linkat(AT_FDCWD, sourcePath.c_str(), dirFd, leaf.c_str(), 0) == 0 ? 0 : errno;
    close(dirFd);
    return err;
}

} // namespace

// Gives the remaining names of a hard-linked object their link to one restored source; rc is the
// result of restoring entry itself. With 0, entry is the source. Otherwise the first alias that
// restores takes its place: if A fails, then B fails and C succeeds, C becomes the source and only
// D, after it, is linked. If none succeeds, the last result is returned.
int HardLinkRestore(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestEntry_t *entry, int rc) {
    RestEntry_t *source = entry;
    RestEntry_t *alias = entry->nextAlias;
    if (rc != 0) {
        source = nullptr;
        for (; alias != nullptr; alias = alias->nextAlias) {
            if (alias->skip)
                continue;
            rc = processWithRetry(rObj, spec, alias);
            if (rc == 0) {
                source = alias;
                alias = alias->nextAlias;
                break;
            }
        }
        if (source == nullptr)
            return rc;
    }
    // rc is 0 here on both paths, since a source exists.
    int result = rc;
    for (; alias != nullptr; alias = alias->nextAlias) {
        SetupCallback(rObj, spec, alias);
        const std::string aliasPath = fullName(alias->destFs ? alias->destFs : alias->fsName,
                                               alias->destHl ? alias->destHl : alias->hl,
                                               alias->destLl ? alias->destLl : alias->ll);
        const std::string sourcePath =
            fullName(source->destFs ? source->destFs : source->fsName,
                     source->destHl ? source->destHl : source->hl,
                     source->destLl ? source->destLl : source->ll);
        struct stat sa {}, ss {};
        const bool aliasThere = lstat(aliasPath.c_str(), &sa) == 0;
        const bool sourceThere = lstat(sourcePath.c_str(), &ss) == 0;
        const char *aliasFs = alias->destFs ? alias->destFs : alias->fsName;
        const char *sourceFs = source->destFs ? source->destFs : source->fsName;
        // Reports a linked alias like a restored object, with a start and a done event, although
        // no data was moved. The skip mark keeps it from being reported twice.
        auto report = [&]() {
            if (alias->skip)
                return;
            int answer = rcCallback(rObj, CB_OBJECT_START, 0, 0, 0, 0);
            if (answer == RC_RW_CONTINUE)
                answer = rcCallback(rObj, CB_OBJECT_DONE, 0, 0, 0, 0);
            if (answer != RC_RW_CONTINUE)
                result = answer;
            alias->skip = 1;
        };
        if (!aliasThere || !sourceThere) {
            // Hard links can't cross file systems, so a link is tried only within one file space
            // and with the source on disk. If it isn't possible or fails, the alias is restored as
            // an object of its own.
            const bool sameFs = aliasFs != nullptr && sourceFs != nullptr &&
                                strcmp(aliasFs, sourceFs) == 0;
            if (sameFs && sourceThere && namesSafe(alias)) {
                TRACE(TR_RESTORE, "HandleHardLink: Linking '%s' and '%s'\n", aliasPath.c_str(),
                      sourcePath.c_str());
                if (linkBelow(sourcePath, alias) == 0) {
                    report();
                    continue;
                }
            }
            result = processWithRetry(rObj, spec, alias);
            continue;
        }
        // Same inode on the same device means the two names are already linked, so nothing needs
        // writing and only the replace question remains. The device must match too, as inode
        // numbers are unique only within one file system.
        if (sa.st_ino == ss.st_ino && sa.st_dev == ss.st_dev) {
            ZolRestoreGlobalData *g = rObj->globalData;
            if (g != nullptr && g->overwriteMode != 0) {
                report();
                continue;
            }
            if (g != nullptr && g->replaceMode == REST_REPLACE_NO)
                continue;
            int answer = rcCallback(rObj, CB_FILE_EXISTS, RC_RW_EXISTS, 0, 0, 0);
            if (answer == RC_RW_REPLACE_ALL || answer == RC_RW_REPLACE) {
                if (answer == RC_RW_REPLACE_ALL && g != nullptr)
                    g->overwriteMode = REST_OVERWRITE_REPLACE;
                report();
                continue;
            }
            // Leaves the loop at once, so the aliases further down the chain aren't looked at.
            if (answer == RC_RW_SKIP_ALL)
                return result;
            result = answer;
            continue;
        }
        // The alias name exists but is a different file, so it goes through the full restore with
        // its own file-exists question.
        result = processWithRetry(rObj, spec, alias);
    }
    return result;
}

// Restores a single object from loose values by building a temporary entry on the stack. The
// strings are borrowed, not copied, and must outlive the call; attrib must not be null.
int rpOneFile(RestorePrivObject_t *rObj, RestoreSpec_t *spec, uint32_t fsId, const char *hl,
              const char *ll, const char *destFs, const char *destHl, const char *destLl,
              Attrib *attrib, uint64_t objId, int, int) {
    RestEntry_t e;
    // Zeroing leaves the fields not set below, such as skip and nextAlias, at 0 or null, so the
    // entry stands alone without aliases.
    memset(static_cast<void *>(&e), 0, sizeof e);
    e.fsId = fsId;
    e.fsName = const_cast<char *>(destFs);
    e.hl = const_cast<char *>(hl);
    e.ll = const_cast<char *>(ll);
    e.destFs = const_cast<char *>(destFs);
    // A missing destination part falls back to the original name, so the object keeps that part.
    e.destHl = const_cast<char *>(destHl != nullptr ? destHl : hl);
    e.destLl = const_cast<char *>(destLl != nullptr ? destLl : ll);
    e.attrib = *attrib;
    e.versId = objId;
    e.spec = spec;
    e.noTapePrompt = rObj->globalData != nullptr ? rObj->globalData->mountWaitMode.load() : 0;
    return processWithRetry(rObj, spec, &e);
}
