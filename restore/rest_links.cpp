// Destination names (preserve-path rules), the destination
// file specification of an entry, the descriptor walk below a trusted directory,
// and the restore of symbolic links.
#include "restore/rest_links.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_spec.h"
#include "fileio/fio_platform_results.h"
#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "restore/rest_list.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/session_object.h"
#include "verbs/object_verbs.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

// Works out where a restored object goes and creates symbolic links there. MakePreservePath joins
// an object's path to the destination, and getDestFileSpec turns a list entry into a file
// specification. The walk functions open a path one directory at a time by descriptor and refuse
// links below the root, so each later step acts in the directory actually reached. RestoreSymLink
// uses that walk throughout: it settles replacement with the callback, collects the link text from
// the server's verbs, makes the link and reports the outcome.
static const char trSrcFile[] = __FILE_NAME__;

// The longest link text taken from the server.
static constexpr uint64_t REST_LINK_TEXT_MAX = 65536;

// ---- Names from the server ---------------------------------------------------------------

int rlCheckServerName(const char *name, size_t length) {
    // Checks the name component by component. /a/b and /a/b/ pass, while /a//b, a/../b and /./a
    // are refused. A null or empty name passes, so callers that need a name must test for that
    // themselves.
    if (name == nullptr || length == 0)
        return 0;
    // A zero byte inside the name would end it early for the C string functions used later, and
    // they would then work with another name than the one checked here.
    if (memchr(name, '\0', length) != nullptr)
        return REST_RC_BAD_NAME;
    size_t i = 0;
    if (name[0] == '/')
        i = 1;
    while (i <= length) {
        size_t end = i;
        while (end < length && name[end] != '/')
            ++end;
        size_t len = end - i;
        // An empty last component only means that the name ends in a delimiter, which is allowed;
        // an empty one before that means two delimiters in a row.
        bool last = end >= length;
        if (len == 0 && !last)
            return REST_RC_BAD_NAME; // two delimiters in a row
        // Only whole components count, so names such as ..a or .profile are accepted.
        if ((len == 1 && name[i] == '.') || (len == 2 && name[i] == '.' && name[i + 1] == '.'))
            return REST_RC_BAD_NAME;
        i = end + 1;
    }
    return 0;
}

// ---- Preserve path -----------------------------------------------------------------------

static void copyDestProperties(fileSpec_t *out, const fileSpec_t *from) {
    // Carries over the connection, server and volume settings only. The file space, path and file
    // name differ from case to case and are set by MakePreservePath itself.
    fmSetConnection(out, from->connection);
    fmSetTsaType(out, from->tsaType);
    fmSetNameSpace(out, from->nameSpace);
    fmSetServerNameSpace(out, from->serverNameSpace);
    fmSetnwremoteSrv(out, from->bNwRemoteSrv);
    fmSetNTWServer(out, from->serverName);
    fmSetVolume(out, from->volume);
}

// Fills out with the place of the object named by hl and ll. Without dest the object keeps its own
// path; with dest the path is the first destLen bytes of destBuf followed by the part of hl that
// the preserve-path rule keeps. The text in destBuf after destLen is overwritten, while the
// caller's own length does not change. spec->singleObject is set when the request can stand for
// one object only.
int MakePreservePath(RestoreSpec_t *spec, const char *hl, const char *ll, fileSpec_t *src,
                     fileSpec_t *dest, fileSpec_t *out, const char *srcBaseEnd, char *destBuf,
                     uint32_t destLen, int isFile, const Attrib *, int nonUnc) {
    if (spec == nullptr || out == nullptr)
        return RP_RC_BAD_ARG;
    if (hl == nullptr)
        hl = "";
    if (ll == nullptr)
        ll = "";
    // Names from the server must stay below the destination.
    if (rlCheckServerName(hl) != 0 || rlCheckServerName(ll) != 0) {
        TRACE(TR_GENERAL,
              "MakePreservePath: the object name '%s%s' is refused, it would leave its "
              "destination\n",
              hl, ll);
        return REST_RC_BAD_NAME;
    }
    bool tree = spec->treeSelect || spec->subdirs;
    // srcBaseEnd has to point into the same hl string, at the place where the request's base ends.
    // A null pointer or one outside the string falls back to the start of hl, which keeps the
    // whole path.
    if (srcBaseEnd == nullptr || srcBaseEnd < hl || srcBaseEnd > hl + strlen(hl))
        srcBaseEnd = hl;

    if (dest == nullptr) {
        if (!tree)
            spec->singleObject = 1;
        fileSpec_t *from = src != nullptr ? src : spec->srcSpec;
        if (from != nullptr) {
            fmSetfsID(out, from->fsID);
            if (fmSetFileSpace(out, from->fs) != 0)
                return RP_RC_NO_MEMORY;
        }
        if (fmSetPathName(out, hl) != 0)
            return RP_RC_NO_MEMORY;
        if (from != nullptr)
            copyDestProperties(out, from);
        uint8_t flags = spec->componentFlags;
        // A file's name is left unset when one of the bits 0x1C is on, 0x20 is off and nonUnc is
        // 0. With flags 0x04 the name is left out, with 0x24 it is set.
        bool keepName = isFile && (flags & 0x1C) != 0 && (flags & 0x20) == 0 && !nonUnc;
        if (!keepName && fmSetFileName(out, ll) != 0)
            return RP_RC_NO_MEMORY;
        return 0;
    }

    const char *objLl = ll;
    std::string append;
    // The destination's file name replaces the object's, and append stays empty, so the object
    // lands directly in the destination's directory. Namespace 7 does not mark the request as a
    // single object.
    if (dest->ll != nullptr && dest->ll[0] != '\0') {
        // The destination names a file.
        if (dest->nameSpace != 7)
            spec->singleObject = 1;
        objLl = dest->ll;
    } else if (tree) {
        const char *srcHl = src != nullptr && src->hl != nullptr ? src->hl : "";
        // Say hl is /home/u/dir/sub and srcBaseEnd points at /dir/sub. PRESERVE_PARTIAL then
        // appends /dir/sub, PRESERVE_COMPLETE appends /home/u/dir/sub, and PRESERVE_NOBASE appends
        // /sub.
        switch (spec->preservePath) {
        case PRESERVE_PARTIAL:
            append = srcBaseEnd;
            break;
        case PRESERVE_COMPLETE:
            append = hl;
            break;
        case PRESERVE_NOBASE:
            if (*srcHl != '\0') {
                const char *reqHl =
                    spec->srcSpec != nullptr && spec->srcSpec->hl != nullptr ? spec->srcSpec->hl
                                                                             : "";
                if (*reqHl != '\0') {
                    // The base directory itself is dropped.
                    const char *from = *srcBaseEnd != '\0' ? srcBaseEnd + 1 : srcBaseEnd;
                    // The first component after the base end is skipped: from /dir/sub the search
                    // starts at dir/sub and finds /sub. For /dir alone nothing follows, append
                    // stays empty and the object goes directly into the destination.
                    const char *next = strchr(from, '/');
                    if (next != nullptr)
                        append = next;
                } else {
                    append = srcHl;
                }
            } else {
                append = hl;
            }
            break;
        default:
            break;
        }
    } else if (spec->preservePath == PRESERVE_COMPLETE) {
        // Without a tree selection only PRESERVE_COMPLETE adds a path; the other rules put the
        // object directly into the destination.
        append = hl;
    } else {
        spec->singleObject = 1;
    }
    // Has to come before the copy into destBuf, because it is the only bound on that write. The
    // sum is taken in 64 bits so that it cannot wrap.
    if ((uint64_t)destLen + append.size() > REST_DEST_HL_MAX) {
        TRACE(TR_GENERAL,
              "rpBuildOneFile(): If restored to the designated destination, the object "
              "'%s%s%s' would exceed a maximum allowed length. Skipping object ...\n",
              src != nullptr && src->fs != nullptr ? src->fs : "", hl, ll);
        return REST_RC_NAME_TOO_LONG;
    }
    fmSetfsID(out, dest->fsID);
    if (fmSetFileSpace(out, dest->fs) != 0)
        return RP_RC_NO_MEMORY;
    std::string path;
    if (destBuf != nullptr) {
        // A directory destination ends in its delimiter; the appended part
        // begins with one.
        if (!append.empty() && destLen > 0 && destBuf[destLen - 1] == '/' && append[0] == '/')
            --destLen;
        // The terminator can land at index REST_DEST_HL_MAX, so the caller's buffer needs one byte
        // more than that. As an example of the join, /dst/ with length 5 and /sub first shrinks to
        // length 4 and then gives /dst/sub.
        memcpy(destBuf + destLen, append.data(), append.size());
        destLen += (uint32_t)append.size();
        destBuf[destLen] = '\0';
        path = destBuf;
    } else {
        path = hl;
    }
    // Delimiters at the end are trimmed, but a path that is only "/" is kept.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (fmSetPathName(out, path.c_str()) != 0 || fmSetFileName(out, objLl) != 0)
        return RP_RC_NO_MEMORY;
    copyDestProperties(out, dest);
    return 0;
}

// ---- Destination file specifications -----------------------------------------------------

fileSpec_t *GetDestName(const RestEntry_t *entry) {
    if (entry == nullptr)
        return nullptr;
    // A destination path or name that is null falls back to the object's own, each by itself; the
    // file space has no such fallback. The caller owns the result.
    return fmNewFileSpec(entry->destFs, entry->destHl != nullptr ? entry->destHl : entry->hl,
                         entry->destLl != nullptr ? entry->destLl : entry->ll);
}

fileSpec_t *getDestFileSpec(RestoreSpec_t *spec, RestEntry_t *entry) {
    if (spec == nullptr || entry == nullptr)
        return nullptr;
    // Unlike GetDestName, this takes the entry's destination names as they are. The remaining
    // properties come from the request's destination if there is one, otherwise from its source.
    // The caller frees the result.
    fileSpec_t *d = fmNewFileSpec(entry->destFs, entry->destHl, entry->destLl);
    if (d == nullptr)
        return nullptr;
    fmSetfsID(d, entry->fsId);
    fmSetTsaType(d, entry->tsaType);
    fmSetNameSpace(d, entry->nameSpace);
    fmSetConnection(d, entry->connection);
    const fileSpec_t *tmpl;
    const fileSpec_t *src = spec->srcSpec;
    int rc = 0;
    if (spec->destSpec != nullptr) {
        const fileSpec_t *dest = spec->destSpec;
        rc |= fmSetNTWServer(d, dest->serverName);
        rc |= fmSetNTWAgent(d, dest->targetService);
        rc |= fmSetVolume(d, dest->volume);
        fmSetDriveLetter(d, dest->driveLetter);
        fmSetFsIsUncName(d, dest->bFsIsUncName);
        fmSetFsIsLocal(d, dest->bFsIsLocal);
        tmpl = dest;
    } else if (src != nullptr) {
        rc |= fmSetNTWServer(d, src->serverName);
        rc |= fmSetNTWAgent(d, src->targetService);
        // When the entry has no tsaType, its file space name serves as the volume; otherwise the
        // source's volume is kept.
        rc |= fmSetVolume(d, entry->tsaType != 0 ? src->volume : entry->fsName);
        fmSetDriveLetter(d, src->driveLetter);
        fmSetFsIsLocal(d, src->bFsIsLocal);
        fmSetFsIsUncName(d, src->bFsIsUncName);
        tmpl = src;
    } else {
        tmpl = nullptr;
    }
    // The codes were joined with "or", so the value tells only that one of the settings failed,
    // not which. The half-built specification is dropped.
    if (rc != 0) {
        fmDeleteFileSpec(d);
        return nullptr;
    }
    if (tmpl != nullptr) {
        fmSetFnIsRoot(d, tmpl->bFnIsRoot);
        fmSetFsIsVMP(d, tmpl->bFsIsVMP);
        fmSetServerNameSpace(d, tmpl->serverNameSpace);
        fmSetLongNameInfo(d, tmpl->longNameInfo);
    }
    d->bRestoreToDest = entry->hasDest;
    if (src != nullptr)
        fmSetSystemObjectType(d, src->systemObjectType);
    const fileSpec_t *remote = spec->destSpec != nullptr ? spec->destSpec : src;
    if (remote != nullptr)
        fmSetnwremoteSrv(d, remote->bNwRemoteSrv);
    return d;
}

// ---- The descriptor walk -----------------------------------------------------------------

int rlMapLinkErrno(int err) {
    // Some of these codes steer the callers: 105 makes makeLink try again with directories
    // created, and 111 and 128 get callback reports of their own at the end of RestoreSymLink.
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return 105;
    case EACCES:
    case EEXIST:
    case ETXTBSY:
    case EROFS:
        return 106;
    case ENFILE:
        return 107;
    case ENOSPC:
        return 111;
    case ENAMETOOLONG:
        return 128;
    case ENOSYS:
        return 180;
    case ELOOP:
        return 118;
    default:
        return 115;
    }
}

// Empty parts vanish, so /a/b/ and a/b both give a and b. The paths from rlSplitAtPrefix usually
// start with a delimiter and rely on this.
static std::vector<std::string> components(const char *relPath) {
    std::vector<std::string> parts;
    const char *p = relPath != nullptr ? relPath : "";
    while (*p) {
        while (*p == '/')
            ++p;
        const char *end = p;
        while (*end && *end != '/')
            ++end;
        if (end > p)
            parts.emplace_back(p, end - p);
        p = end;
    }
    return parts;
}

// Why openat of a directory component failed.
static int componentFailure(int dirFd, const std::string &name, int err) {
    // The errno alone is not enough: an open with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR
    // for a link as well as for a plain file. Looking at the entry itself separates 118 for a link
    // from 126 for something else that is no directory. The error is passed in by value because
    // fstatat may overwrite errno.
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            return 118;
        if (!S_ISDIR(st.st_mode))
            return 126;
    }
    if (err == ELOOP)
        return 118;
    return rlMapLinkErrno(err);
}

// For root /dst and path /a/b/c it opens /dst, then a, then b, and returns the descriptor of b
// with c as the leaf. The leaf itself is not looked at and may not exist. On success the caller
// has to close parentFd; on failure it is -1.
int rlWalkToParent(const char *root, const char *relPath, int create, mode_t dirMode,
                   int *parentFd, std::string *leaf) {
    if (root == nullptr || parentFd == nullptr || leaf == nullptr)
        return RP_RC_BAD_ARG;
    *parentFd = -1;
    leaf->clear();
    if (relPath != nullptr && rlCheckServerName(relPath) != 0)
        return REST_RC_BAD_NAME;
    // Links inside the root path are followed here; the refusal of links starts with the first
    // component below it.
    int fd = open(*root ? root : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return rlMapLinkErrno(errno);
    std::vector<std::string> parts = components(relPath);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string &c = parts[i];
        int next = openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is no failure, since another process may have made the directory after the
            // first open. The second open applies O_NOFOLLOW again, so whatever stands there now
            // is checked like an existing component.
            if (mkdirat(fd, c.c_str(), dirMode) != 0 && errno != EEXIST) {
                // The error is mapped before the close, which could change errno.
                int rc = rlMapLinkErrno(errno);
                close(fd);
                return rc;
            }
            next = openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            int rc = componentFailure(fd, c, errno);
            close(fd);
            return rc;
        }
        // The parent is released only after the child has been opened from it, so no more than
        // these two descriptors are held however deep the path is.
        close(fd);
        fd = next;
    }
    // A path without components leaves the leaf empty and returns the root's own descriptor with
    // 0, so callers have to test the leaf before they use it.
    if (!parts.empty())
        *leaf = parts.back();
    *parentFd = fd;
    return 0;
}

int rlOpenBelow(const char *root, const char *relPath, int flags, mode_t mode, int create,
                int *fd) {
    if (fd == nullptr)
        return RP_RC_BAD_ARG;
    *fd = -1;
    int dirFd = -1;
    std::string leaf;
    // The create argument covers missing directories only; whether the file itself is made depends
    // on O_CREAT in flags. The mode 0777 of new directories is narrowed by the process's umask.
    int rc = rlWalkToParent(root, relPath, create, 0777, &dirFd, &leaf);
    if (rc != 0)
        return rc;
    if (leaf.empty()) {
        close(dirFd);
        return REST_RC_BAD_NAME;
    }
    // O_NOFOLLOW is added whatever the caller's flags say, so a link standing at the last
    // component is refused like one further up.
    int opened = openat(dirFd, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    int err = errno;
    if (opened < 0) {
        rc = componentFailure(dirFd, leaf, err);
        close(dirFd);
        return rc;
    }
    close(dirFd);
    *fd = opened;
    return 0;
}

void rlSplitAtPrefix(const char *fullPath, uint32_t prefixLen, std::string *root,
                     std::string *relPath) {
    std::string full = fullPath != nullptr ? fullPath : "";
    // A prefix longer than the path is not usable and counts as none, which makes "/" the root, so
    // that the walk checks each component. For /dst/ab/c and a prefix of 6, which ends inside ab,
    // the loop goes back to 4 and yields the root /dst and the path /ab/c.
    if (prefixLen > full.size())
        prefixLen = 0;
    // The prefix ends at a delimiter or at the end of the path.
    while (prefixLen > 0 && prefixLen < full.size() && full[prefixLen] != '/')
        --prefixLen;
    if (prefixLen == 0) {
        *root = "/";
        *relPath = full;
        return;
    }
    *root = full.substr(0, prefixLen);
    *relPath = full.substr(prefixLen);
}

// ---- Symbolic links ----------------------------------------------------------------------

int rpCreateSymlink(const char *linkText, const char *path, uint32_t mode, int genValue) {
    TRACE(TR_FILELINK, "rpCreateSymlink %s %s mode %d genvalue %d\n", linkText, path, (int)mode,
          genValue);
    // The permissions of a new link can only be influenced through the umask: mode 0755 gives the
    // mask 0022. The mask belongs to the whole process, so it is put back right after the call.
    mode_t old = umask(~(mode_t)(mode & 0777) & 0777);
    int rc = symlink(linkText, path);
    int err = errno;
    umask(old);
    errno = err;
    return rc;
}

int rpCreateSymlinkAt(const char *linkText, int dirFd, const char *leaf, uint32_t mode,
                      int genValue) {
    TRACE(TR_FILELINK, "rpCreateSymlink %s %s mode %d genvalue %d\n", linkText, leaf, (int)mode,
          genValue);
    mode_t old = umask(~(mode_t)(mode & 0777) & 0777);
    // Created relative to the descriptor, so the link lands in the directory the walk has opened
    // even if a part of the path has been renamed since. The errno is kept across the umask call
    // because linkOnce maps it.
    int rc = symlinkat(linkText, dirFd, leaf);
    int err = errno;
    umask(old);
    errno = err;
    return rc;
}

namespace {

// Where a link goes: a trusted root and the path below it.
struct LinkPlace {
    // The walk uses root and rel; full is needed for the trace text and for the mount point case.
    std::string root;
    std::string rel;
    std::string full;
};

int cb(RestorePrivObject_t *obj, int code, int rc) {
    return rcbCall(obj->callback, code, obj->cbData, obj->userData, rc);
}

// Whether the destination exists (without following it).
bool destExists(const LinkPlace &place) {
    int dirFd = -1;
    std::string leaf;
    // Nothing is created here. A walk that fails counts as not existing, and the attempt to make
    // the link then meets the same obstacle and returns its code. A link whose target is gone does
    // count as existing.
    if (rlWalkToParent(place.root.c_str(), place.rel.c_str(), 0, 0, &dirFd, &leaf) != 0)
        return false;
    struct stat st;
    bool exists = !leaf.empty() && fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    close(dirFd);
    return exists;
}

// One attempt: walk (creating directories when asked), remove an old entry,
// make the link.  0 or the link's return code.
int linkOnce(const LinkPlace &place, const char *text, bool create, bool removeOld,
             uint32_t mode, int genValue) {
    int dirFd = -1;
    std::string leaf;
    int rc = rlWalkToParent(place.root.c_str(), place.rel.c_str(), create ? 1 : 0, 0777, &dirFd,
                            &leaf);
    if (rc != 0)
        return rc;
    if (leaf.empty()) {
        close(dirFd);
        return REST_RC_BAD_NAME;
    }
    // The result is not looked at: with flags 0 unlinkat does not remove directories, and if an
    // entry is still there, symlinkat fails with EEXIST, which becomes 106.
    if (removeOld)
        unlinkat(dirFd, leaf.c_str(), 0);
    rc = 0;
    if (rpCreateSymlinkAt(text, dirFd, leaf.c_str(), mode, genValue) != 0)
        rc = rlMapLinkErrno(errno);
    close(dirFd);
    return rc;
}

int makeLink(const LinkPlace &place, const char *text, bool removeOld, uint32_t mode,
             int genValue) {
    // Directories are made only when the first attempt shows that one is missing. For /a/b/l with
    // a absent, the first walk ends with 105 and the second one creates a and b before the link.
    // The other codes are returned without a second attempt.
    int rc = linkOnce(place, text, false, removeOld, mode, genValue);
    if (rc == 105)
        rc = linkOnce(place, text, true, removeOld, mode, genValue);
    return rc;
}

void chownLink(const LinkPlace &place, const Attrib &attrib) {
    // Other users may in general not give files away, so the step is left out for them. A failure
    // for root is only traced and does not change the result of the restore.
    if (geteuid() != 0)
        return;
    int dirFd = -1;
    std::string leaf;
    if (rlWalkToParent(place.root.c_str(), place.rel.c_str(), 0, 0, &dirFd, &leaf) != 0)
        return;
    if (!leaf.empty() &&
        fchownat(dirFd, leaf.c_str(), attrib.dep.uid, attrib.dep.gid, AT_SYMLINK_NOFOLLOW) != 0)
        TRACE(TR_FILELINK, "RestoreSymLink: owner of '%s' not set, errno %d\n",
              place.full.c_str(), errno);
    close(dirFd);
}

// Makes the link once the text is complete: a "#" text on a path whose
// second character is '.' is a mount point of the file layer.
int createLinkFromText(const LinkPlace &place, const std::string &text, bool existed,
                       const RestEntry_t *entry) {
    if (!text.empty() && text[0] == '#' && place.full.size() > 1 && place.full[1] == '.')
        return createDfsMountPoint(place.full.c_str(), nullptr);
    return makeLink(place, text.c_str(), existed, entry->attrib.dep.mode,
                    (int)entry->attrib.dep.field32);
}

} // namespace

// Returns 0 both for a link that was made and for one skipped by the replace rule; another value
// is a failure code or the callback's answer. The session must have no open transaction on entry,
// as this function begins its own.
int RestoreSymLink(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestEntry_t *entry,
                   fileSpec_t *dest) {
    if (restObj == nullptr || spec == nullptr || dest == nullptr || entry == nullptr) {
        TRACE(TR_GENERAL, "RestoreSymLink: rObjP(%p), restSpec(%p), destFileSpec(%p)\n",
              (void *)restObj, (void *)spec, (void *)dest);
        return RP_RC_BAD_ARG;
    }
    const char *fullName = fmGetFullName(dest);
    if (fullName == nullptr || *fullName == '\0') {
        TRACE(TR_GENERAL, "RestoreSymLink: couldn't build destFullName!\n");
        return RP_RC_NO_MEMORY;
    }
    LinkPlace place;
    place.full = fullName;
    // The part of the path covered by existingPrefixLen becomes the root, in which links are
    // followed; below it they are refused.
    rlSplitAtPrefix(fullName, spec->existingPrefixLen, &place.root, &place.rel);
    rCallBackData *cbData = restObj->cbData;
    cbData->destSpec = dest;
    // No table-of-contents token is kept for this client's file-space
    // tables, so the plain retrieve verb serves.
    uint32_t tocToken = 0;

    // The answer is also handed on to linkOnce, which removes an old entry only if one was seen
    // here.
    bool existed = destExists(place);
    // Modes 2 and 4 replace without asking and 3 keeps the old entry; in other modes the callback
    // decides. Its answers for all objects are stored as 2 or 3 in the shared record, so the next
    // link is handled without a question.
    if (existed && cbData->replaceMode != 2 && cbData->replaceMode != 4) {
        if (cbData->replaceMode == 3)
            return 0; // replace none
        int answer = cb(restObj, RCB_FILE_EXISTS, 108);
        switch (answer) {
        case RC_CB_REPLACE:
            break;
        case RC_CB_NO_REPLACE:
            return 0;
        case RC_CB_ALL:
            cbData->replaceMode = 2;
            break;
        case RC_CB_SKIP_ALL:
            cbData->replaceMode = 3;
            return 0;
        default:
            return answer;
        }
    }

    int result = 0;
    uint64_t size = entry->attrib.objSize;
    // There is no text to fetch for size 0, so this path opens no server transaction.
    if (size == 0) {
        int answer = cb(restObj, RCB_RESTORING, 0);
        if (answer != RC_CB_CONTINUE)
            return answer;
        result = makeLink(place, "", existed, entry->attrib.dep.mode,
                          (int)entry->attrib.dep.field32);
    } else {
        // Refused before a transaction is begun. The limit also keeps the narrowing of size in the
        // allocation below exact.
        if (size > REST_LINK_TEXT_MAX) {
            TRACE(TR_GENERAL, "RestoreSymLink: link text of %llu bytes refused\n",
                  (unsigned long long)size);
            return 115;
        }
        Sess_o *session = restObj->session;
        int rc = cuBeginTxn(session);
        if (rc != 0)
            return rc;
        uint8_t repository = restObj->rpType == RP_TYPE_ARCHIVE ? REPOS_ARCHIVE : REPOS_BACKUP;
        uint8_t mount = entry->noTapePrompt ? 2 : 1;
        uint64_t id = entry->versId;
        rc = tocToken != 0 ? cuObjRtrvEnhanced(session, &id, 1, repository, mount, tocToken)
                           : cuObjRtrv(session, &id, 1, repository, mount);
        if (rc != 0)
            return rc;
        char *buffer = static_cast<char *>(VUD_MALLOC((unsigned)size + 1));
        if (buffer == nullptr) {
            TRACE(TR_GENERAL, "RestoreSymLink: no memory!\n");
            return RP_RC_NO_MEMORY;
        }
        uint32_t textLen = 0;
        bool done = false;
        // A failure noted in result by one of the cases does not leave the loop: the verbs up to
        // EndTxn are still taken from the session, as they would otherwise be read as the answer
        // to the next request. The first failure noted is the one that stays.
        while (!done) {
            uint8_t *verb = nullptr;
            rc = session->sessRecvVerb(&verb);
            if (rc != 0) {
                result = rc;
                break;
            }
            // The field readers and the length check below report a bad verb by throwing an int,
            // which is caught here so that the buffer is freed and the code returned.
            try {
                uint32_t code = cuGetVerbCode(verb);
                uint32_t length = cuGetVerbLength(verb);
                // Stays 0 for verbs without link text. The data verbs set it to the offset of
                // their text: a Data verb of length 24 carries 20 bytes after its 4.
                uint32_t header = 0;
                switch (code) {
                case vc::BeginObjData:
                    if (cuGetU64(verb, 4, 8) != entry->versId) {
                        TRACE(TR_GENERAL, "RestoreSymLink: object of another version begins\n");
                        if (result == 0)
                            result = RP_RC_INTERNAL;
                    }
                    break;
                case vc::Confirm:
                    rc = cuConfirmResp(session, 1, 0);
                    if (rc != 0) {
                        VUD_FREE(buffer);
                        return rc;
                    }
                    break;
                case vc::Data:
                    header = 4;
                    break;
                case vc::ExtData:
                    header = 12;
                    break;
                case vc::FramedData:
                    header = 51;
                    break;
                case vc::BeginObjDataEnhanced:
                    TRACE(TR_GENERAL,
                          "Transparent encryption key length %d ignored for symbolic link\n",
                          (int)(length > 12 ? length - 12 : 0));
                    break;
                case vc::EndObjData: {
                    // A nonzero status from the server comes first, then a wrong version id. Only
                    // when neither applies and no earlier failure is held is the text complete;
                    // the callback is then asked and the link made, before EndTxn has arrived.
                    uint8_t status = cuGetU8(verb, 12);
                    if (status != 0) {
                        if (result == 0)
                            result = status;
                    } else if (cuGetU64(verb, 4, 8) != entry->versId) {
                        if (result == 0)
                            result = RP_RC_INTERNAL;
                    } else if (result == 0) {
                        int answer = cb(restObj, RCB_RESTORING, 0);
                        if (answer == RC_CB_CONTINUE)
                            result = createLinkFromText(place, std::string(buffer, textLen),
                                                        existed, entry);
                        else
                            result = answer;
                    }
                    break;
                }
                case vc::EndTxn: {
                    // With vote 2 the reason becomes the result, unless a more specific failure
                    // was already noted.
                    uint8_t vote = cuGetU8(verb, 4);
                    uint8_t reason = cuGetU8(verb, 5);
                    if (vote == 2 && result == 0)
                        result = reason;
                    done = true;
                    break;
                }
                default:
                    TRACE(TR_GENERAL, "RestoreSymLink: unexpected verb 0x%x\n", code);
                    VUD_FREE(buffer);
                    return RP_RC_INTERNAL;
                }
                if (header != 0) {
                    // Without this check the unsigned subtraction below would wrap to a huge
                    // length.
                    if (length < header)
                        throw CU_RC_INVALID_FIELD;
                    const uint8_t *data = verb + header;
                    uint32_t dataLen = length - header;
                    // A zero byte in front of the text is dropped, so 00 61 62 gives the two
                    // characters ab. Later verbs are not tested once text has been stored.
                    if (textLen == 0 && dataLen > 0 && data[0] == 0) {
                        ++data;
                        --dataLen;
                    }
                    // Keeps the copy inside the buffer, which was allocated from the announced
                    // size. With size 10, 8 bytes stored and 3 arriving, 11 exceeds 10 and the
                    // restore of the link ends with 115.
                    if ((uint64_t)textLen + dataLen > size) {
                        TRACE(TR_GENERAL,
                              "RestoreSymLink: received more than expected data from the "
                              "server! linkLen(%d) + verbDataLen(%d)\n",
                              (int)textLen, (int)dataLen);
                        char *msg = nullptr;
                        nlMessage(&msg, 5250, "RestoreSymLink",
                                  "Restore/retrieve of symbolic link contents", 115, trSrcFile,
                                  __LINE__);
                        if (msg != nullptr) {
                            LogMsg(msg);
                            VUD_FREE(msg);
                        }
                        VUD_FREE(buffer);
                        return 115;
                    }
                    memcpy(buffer + textLen, data, dataLen);
                    textLen += dataLen;
                }
            } catch (int bad) {
                VUD_FREE(buffer);
                return bad;
            }
        }
        VUD_FREE(buffer);
    }

    // Success sets the owner before the link is reported as restored. For a full disk the callback
    // may answer continue, which turns 111 into 0 and lets the run go on. A name that is too long
    // is reported but stays a failure whatever the answer. The other codes go back without a
    // report from here.
    switch (result) {
    case 0: {
        chownLink(place, entry->attrib);
        int answer = cb(restObj, RCB_RESTORED, 0);
        return answer == RC_CB_CONTINUE ? 0 : answer;
    }
    case 111: {
        int answer = cb(restObj, RCB_DISK_FULL, 111);
        return answer == RC_CB_CONTINUE ? 0 : answer;
    }
    case 128:
        cb(restObj, RCB_FAILED, 128);
        return 128;
    default:
        return result;
    }
}
