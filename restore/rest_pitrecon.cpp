// The point-in-time reconcile.
#include "restore/rest_pitrecon.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "messages/trace.h"
#include "restore/rest_build.h"
#include "restore/rest_driver.h"
#include "restore/rest_links.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "verbs/backup_verbs.h"
#include "verbs/query_resp_verbs.h"
#include "verbs/server_attrib.h"
#include "verbs/txn_verbs.h"

// Brings a file system restored from an image in line with a later date, using up to four server
// queries. query opens a transaction and asks, next fetches answers until atEnd accepts the code,
// and rpDoPitRecon acts on each answer. Names pass through belowRoot first; those to delete go on
// to deleteBelow, while those to restore become file specs handed to rpBuildOneFile, with a single
// rpDoIt at the end. One query is read to its end before the next is sent. Deletes already made
// are not undone when a later step fails.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Kind and pass both travel in the query: the kind selects files or directories, the pass selects
// names to delete or names to bring back.
constexpr uint8_t PIT_FILES = 1, PIT_DIRS = 2;
constexpr uint8_t PIT_PASS_DELETE = 1, PIT_PASS_RESTORE = 2;
constexpr int RC_END_OF_DATA = 121, RC_NOTHING = 2;

// One Answer is reused for all replies of a call, so whatever must outlive the following next,
// such as the directory list, is copied out first.
struct Answer {
    char hl[1025];
    char ll[257];
    Attrib attrib;
    Attrib baseAttrib;
    ServerAttrib server;
    uint8_t action;
};

// Sends one query; 0 or its failure.
int query(RestorePrivObject_t *restObj, const char *node, uint32_t fsId, uint8_t kind,
          uint8_t pass, const nfDate *from, const nfDate *to) {
    int rc = cuBeginTxn(restObj->session);
    if (rc != 0)
        return rc;
    return cuPitReconQry(restObj->session, node, fsId, kind, pass, from, to);
}

// The next answer: 0 with one, 121 or 2 at the end, or a failure.
int next(RestorePrivObject_t *restObj, uint32_t fsId, Answer *a, uint8_t codeSetType) {
    return cuGetPitReconQryResp(restObj->session, fsId, a->hl, sizeof a->hl, a->ll, sizeof a->ll,
                                &a->attrib, &a->baseAttrib, &a->server, &a->action, codeSetType,
                                nullptr, false);
}

bool atEnd(int rc) {
    // Any other nonzero code from next is a failure and stops the reconcile, so a broken list is
    // not taken for a complete one.
    return rc == RC_END_OF_DATA || rc == RC_NOTHING;
}

// The path of a server name below the file system root, or empty when the
// name would leave it.
std::string belowRoot(const char *hl, const char *ll) {
    // The parts are joined before the check: "/home/x" and "/a" give "/home/x/a". A name without a
    // leading slash is refused, and so is "/" alone, which would be the root itself.
    std::string rel = std::string(hl) + ll;
    if (rel.empty() || rel[0] != '/' || rlCheckServerName(rel.c_str()) != 0 || rel == "/")
        return "";
    return rel;
}

// Deletes a file or an empty directory named by the server, below root only
// and without following a symbolic link on the way.  Failures are ignored.
void deleteBelow(const char *root, const std::string &rel, bool directory) {
    int parent = -1;
    std::string leaf;
    // The walk hands back an open descriptor of the parent, and unlinkat works relative to it, so
    // the parent is not looked up by path a second time. The descriptor is closed at the end of
    // this function.
    int rc = rlWalkToParent(root, rel.c_str(), 0, 0, &parent, &leaf);
    if (rc != 0) {
        TRACE(TR_GENERAL, "rpDoPitRecon: '%s' not deleted below '%s', rc %d\n", rel.c_str(), root,
              rc);
        return;
    }
    // A symbolic link as the leaf is removed itself, not its target. With AT_REMOVEDIR a directory
    // that still has entries is left in place.
    if (!leaf.empty() && unlinkat(parent, leaf.c_str(), directory ? AT_REMOVEDIR : 0) != 0)
        TRACE(TR_GENERAL, "rpDoPitRecon: deleting '%s' failed, errno %d\n", rel.c_str(), errno);
    close(parent);
}

int slashes(const std::string &s) {
    return int(std::count(s.begin(), s.end(), '/'));
}

} // namespace

int rpDoPitRecon(RestorePrivObject_t *restObj, const char *nodeName, fileSpec_t *src,
                 fileSpec_t *dest, uint32_t fsId, nfDate imageDate, nfDate pitDate,
                 int deleteFlag, uint8_t codeSetType) {
    if (restObj == nullptr || src == nullptr || dest == nullptr || dest->fs == nullptr)
        return RP_RC_BAD_ARG;
    if (CheckSession(restObj->session, SESS_NO_POLICY) != 0)
        return -1;
    auto *a = new (std::nothrow) Answer();
    RestoreSpec_t *spec = new_RestoreSpec(-1);
    if (a == nullptr || spec == nullptr) {
        delete a;
        delete_RestoreSpec(spec);
        return RP_RC_NO_MEMORY;
    }
    // Frees both allocations and hands the code back. The normal return at the end uses it too, so
    // the code may be 0.
    auto fail = [&](int rc) {
        delete a;
        delete_RestoreSpec(spec);
        return rc;
    };
    const char *root = dest->fs;
    int rc = 0;

    if (deleteFlag) {
        // Pass 1: files that must go.
        if ((rc = query(restObj, nodeName, fsId, PIT_FILES, PIT_PASS_DELETE, &imageDate,
                        &pitDate)) != 0)
            return fail(rc);
        // Files go first so that the directories of pass 2 can be empty when their turn comes.
        while ((rc = next(restObj, fsId, a, codeSetType)) == 0) {
            std::string rel = belowRoot(a->hl, a->ll);
            if (rel.empty()) {
                TRACE(TR_GENERAL, "rpDoPitRecon: server name '%s%s' refused\n", a->hl, a->ll);
                continue;
            }
            deleteBelow(root, rel, false);
        }
        if (!atEnd(rc))
            return fail(rc);
        // Pass 2: directories that must go, the deepest first.
        if ((rc = query(restObj, nodeName, fsId, PIT_DIRS, PIT_PASS_DELETE, &imageDate,
                        &pitDate)) != 0)
            return fail(rc);
        // Directories are collected before any is removed, because the order of the answers is not
        // relied on.
        std::vector<std::string> dirs;
        while ((rc = next(restObj, fsId, a, codeSetType)) == 0) {
            std::string rel = belowRoot(a->hl, a->ll);
            if (rel.empty()) {
                TRACE(TR_GENERAL, "rpDoPitRecon: server name '%s%s' refused\n", a->hl, a->ll);
                continue;
            }
            dirs.push_back(rel);
        }
        if (!atEnd(rc))
            return fail(rc);
        // Sorts by depth, then by name, and the loop below walks the result backwards: "/a",
        // "/a/b" and "/a/b/c" have 1, 2 and 3 slashes, so "/a/b/c" goes first and "/a" last.
        // Removing a parent before its child would fail.
        std::sort(dirs.begin(), dirs.end(), [](const std::string &x, const std::string &y) {
            int dx = slashes(x), dy = slashes(y);
            return dx != dy ? dx < dy : x < y;
        });
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
            deleteBelow(root, *it, true);
    }

    if ((rc = initDefaultSpec(spec, restObj->session, src, dest, 0, 1)) != 0)
        return fail(rc);

    // Passes 3 and 4: directories, then files, that must come back.
    for (uint8_t kind : {PIT_DIRS, PIT_FILES}) {
        if ((rc = query(restObj, nodeName, fsId, kind, PIT_PASS_RESTORE, &imageDate, &pitDate)) !=
            0)
            return fail(rc);
        while ((rc = next(restObj, fsId, a, codeSetType)) == 0) {
            if (belowRoot(a->hl, a->ll).empty()) {
                TRACE(TR_GENERAL, "rpDoPitRecon: server name '%s%s' refused\n", a->hl, a->ll);
                continue;
            }
            // Only the path and file name are replaced in the copies, so the file system of src
            // and dest carries over and the caller's specs stay unchanged for the next answer.
            fileSpec_t *s = fmCopyFileSpec(src);
            fileSpec_t *d = fmCopyFileSpec(dest);
            if (s == nullptr || d == nullptr) {
                fmDeleteFileSpec(s);
                fmDeleteFileSpec(d);
                return fail(RP_RC_NO_MEMORY);
            }
            fmSetPathName(s, a->hl);
            fmSetFileName(s, a->ll);
            fmSetPathName(d, a->hl);
            fmSetFileName(d, a->ll);
            s->fsID = fsId;
            if (restObj->globalData != nullptr) {
                if (kind == PIT_DIRS)
                    restObj->globalData->overwriteMode = REST_OVERWRITE_FORCE;
                restObj->globalData->replaceMode = REST_REPLACE_ALL;
                restObj->globalData->mountWaitMode = REST_MOUNT_WAIT;
            }
            spec->singleObject = 1;
            rmSetFilespecs(spec, s, d);
            fmDeleteFileSpec(s);
            fmDeleteFileSpec(d);
            if ((rc = rmInitFinalSpec(restObj, spec)) != 0)
                return fail(rc);
            if ((rc = rpBuildOneFile(restObj, spec, &a->attrib, &a->baseAttrib, &a->server,
                                     spec->func)) != 0)
                return fail(rc);
        }
        if (!atEnd(rc))
            return fail(rc);
    }

    // Runs once, after both restore lists were read without a failure.
    rc = rpDoIt(restObj, spec);
    return fail(rc);
}
