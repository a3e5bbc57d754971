// The selective recall command's core: the operands, their walks and the
// partial-recall trigger.
#include "hsm/migration/selective_recall.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unordered_set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fileio/back_operand.h"
#include "fileio/file_access.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_platform_results.h"
#include "fileio/obj_query.h"
#include "fileio/partial_recall_loader.h"
#include "fileio/rest_operand.h"
#include "fileio/small_file_ops.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "foundation/tokens.h"
#include "hsm/common/hsm_check_session.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/common/mig_state_query.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/dmapi/dmi_file_state.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/migration/dir_scan.h"
#include "hsm/migration/operand_list.h"
#include "hsm/migration/progress_callbacks.h"
#include "hsm/migration/recaller.h"
#include "hsm/migration/selective_recall_scan.h"
#include "hsm/migration/stub_restore.h"
#include "hsm/rootd/rootd_client.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/error_reports.h"
#include "options/global_options.h"
#include "platform/automount.h"
#include "platform/file_subsystem.h"
#include "platform/mount_table.h"
#include "restore/rest_driver.h"
#include "restore/rest_list.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/session_object.h"
#include "verbs/verb_fields.h"

// Recalls migrated files named by operands. QvcRecall sets up the DMAPI session and mount data and
// hands each operand to oneOperand, which resolves it to a file specification on a managed file
// system and starts a walk through HsmDoRecall. The walk lists a directory and gives each file
// entry to oneFile, which filters it and looks up its server object. Whole files are queued in the
// restore object and recalled by rpDoIt after the walk; with a byte range set, each file is
// recalled during the walk. The steps share HSMGlobalCB, optionsP and rangeByDaemon, and
// optionsP->dmSessionId must be set before the first operand.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Longest path that reparseVirtual parses again; a longer one leaves the specification as it was.
constexpr unsigned kVmpPathMax = 1023;
// Room for a server name of 64 characters and its terminating null.
constexpr unsigned kServerNameSize = 65;
constexpr int kSessNodeName = 38;
constexpr int kSessOwnerName = 8;

// Lets null strings from specifications, options and the session go into string building, strcmp
// and %s, where a null pointer is not allowed.
const char *nz(const char *s) { return s != nullptr ? s : ""; }

// A nonzero recallSize selects the partial recall; 0 means whole files. The choice holds for the
// whole command, so queued and immediate recalls are not mixed.
bool partialRange() { return HSMGlobalCB::GetHsmCB()->recallSize != 0; }

// The command-wide option, as opposed to the subdirs field of one restore specification; walk
// looks at both.
bool recursiveOption() { return optionsP != nullptr && optionsP->subdir == 1; }

// The directories a walk has entered, by device and inode: a directory met
// again (through a bind mount or a loop of any kind) is not walked twice.
using DirIds = std::vector<std::pair<dev_t, ino_t>>;

// Adds the directory when it is new and tells whether the caller may go on. The search is linear,
// so its cost grows with the number of directories entered.
bool enterOnce(DirIds &seen, const struct stat &st) {
    for (const auto &id : seen)
        if (id.first == st.st_dev && id.second == st.st_ino)
            return false;
    seen.emplace_back(st.st_dev, st.st_ino);
    return true;
}

// Adds no separators: the parts must bring their own slashes. For example "/fs1", "/a" and "/x"
// give "/fs1/a/x".
std::string joined(const fileSpec_t *spec, const char *name) {
    std::string path = nz(spec->fs);
    path += nz(spec->hl);
    path += nz(name);
    return path;
}

// The migration state of the file of spec: 0 with *state and the external
// object id, 106 when it may not be read, another code when it cannot be had.
int migrationState(fileSpec_t *spec, mountedFSTable *mounted, unsigned *state,
                   s_midExtObjId *id) {
    int rc = GetMigrFileAttrib(spec, mounted, id, state);
    // errno has to be looked at straight after the call, before anything else can change it.
    if (rc == -1 && errno == EACCES)
        return 106;
    return rc;
}

int walk(Sess_o *&session, mountedFSTable *mounted, RestorePrivObject_t *rObj,
         RestoreSpec_t *spec, int *added, int *matched, uint32_t *processed, DirIds &seen,
         DirScanListing *listing);

// Set when the partial-recall library handed the request to the root
// daemon (vudPfrRootdRequest), which then made the trigger read too.
bool rangeByDaemon = false;

// The partial recall of one file: the range asked for through the library,
// then the trigger read.
int partialRecall(const std::string &path) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    PfrLib *pfr = PfrLib::instance();
    // Without the library or its entry point no range can be recalled; the -1 ends the walk
    // instead of moving on to another file.
    if (pfr == nullptr || pfr->HsmSendPartialR == nullptr) {
        nlfprintf(stdout, 9984);
        TRACE(TR_SM, "HsmDoRecall: cannot find PFR library!\n");
        return -1;
    }
    // Cleared before each request because vudPfrRootdRequest sets it while HsmSendPartialR runs. A
    // value left from an earlier file would suppress the trigger read that this file needs.
    rangeByDaemon = false;
    int rc = pfr->HsmSendPartialR(path.c_str(), cb->recallOffset, cb->recallSize, 0);
    if (rc != 0) {
        TRACE(TR_SM, "HsmDoRecall: HmiSendPartialR() failed with rc(%d)!\n", rc);
        return rc;
    }
    if (rangeByDaemon) {
        // The root daemon made the trigger read after the range: this
        // process is no DMAPI application, and its own open of the stub
        // would recall the whole file where the file system recalls at open.
        TRACE(TR_SM, "HsmDoRecall: the root daemon recalled the range of %s\n", path.c_str());
        return 0;
    }
    // The range has been handed over by now; this read makes the file system raise the event that
    // brings the data in.
    rc = read1Byte(path.c_str(), cb->recallOffset, cb->recallSize);
    if (rc != 0) {
        TRACE(TR_SM, "HsmDoRecall: read1Byte() failed with rc(%d)!\n", rc);
        return rc;
    }
    return 0;
}

// Whether the file's migration record asks for partial recalls.
bool partialAttribute(const std::string &path) {
    migAttrRequest request{};
    request.ma_cmd = MA_CMD_QUERY;
    // The file is named by path here, not by an open descriptor.
    request.ma_fd = -1;
    // The copy below includes the terminating null, so a path exactly as long as ma_path does not
    // fit either. Such a file counts as not set up for partial recall.
    if (path.size() >= sizeof request.ma_path)
        return false;
    memcpy(request.ma_path, path.c_str(), path.size() + 1);
    if (dmiFileAttr(optionsP->dmSessionId, &request, 1) != 0)
        return false;
    // The mode sits in the low byte of f1; the higher bits are masked off so that other settings
    // there do not disturb the comparison.
    return (request.ma_attr.f1 & 0xFF) == DMI_FLAG_MODE_PARTIAL;
}

// One file entry of the walk.  0 to go on (the code of the entry in *code),
// else the code that ends the walk.
int oneFile(Sess_o *&session, mountedFSTable *mounted, RestorePrivObject_t *rObj,
            RestoreSpec_t *spec, fileSpec_t *src, fileSpec_t *dest, const QvcDirEntry &node,
            const char *pattern, int *added, int *matched, uint32_t *processed, int *code) {
    // The tests run from cheap to costly: file type, owning server, name pattern, access,
    // migration state, and last the query to the server. A file that fails one is passed over with
    // 0, except where a nonzero return deliberately ends the walk. The name is written into src
    // and dest first, since later calls take the file from them.
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    const char *name = node.name.c_str();
    fmSetFileName(src, name);
    fmSetFileName(dest, name);
    const std::string path = joined(src, name);
    struct stat st {};
    // lstat judges the entry itself, so a symbolic link is skipped even when it leads to a regular
    // file, and so is an entry that vanished after the listing.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        TRACE(TR_SM, "  --> skipping object named '%s' of type %o\n", name,
              (unsigned)node.typeWord);
        ++*processed;
        return 0;
    }
    // A file whose recorded server differs from the current one is passed over before its name is
    // compared. When the server name cannot be had, the file stays a candidate.
    if (optionsP != nullptr && optionsP->hsmmultiserver == 1) {
        char server[kServerNameSize] = {};
        if (dmiGetServerNameAttrib(optionsP->dmSessionId, path.c_str(), server) == 0 &&
            strcmp(server, nz(optionsP->servername)) != 0) {
            if (cb->verbose)
                nlfprintf(stdout, 2155, path.c_str(), server);
            ++*processed;
            return 0;
        }
    }
    const char *leaf = name[0] == '/' ? name + 1 : name;
    const char *pat = pattern[0] == '/' ? pattern + 1 : pattern;
    if (!Match(leaf, (unsigned)strlen(leaf), pat, (unsigned)strlen(pat), 24, 25, 0))
        return 0;
    TRACE(TR_SM, "  found object named '%s' of type %o\n", name, (unsigned)node.typeWord);
    *matched = 1;
    // The access check applies when the session has an owner name and the caller is neither root
    // nor the file's owner. A refusal is kept in *code as 106 and the walk goes on with the next
    // entry.
    const char *owner = session != nullptr ? session->sessGetString(kSessOwnerName) : nullptr;
    if (owner != nullptr && owner[0] != '\0' && getuid() != 0 && getuid() != st.st_uid &&
        fioCheckFileAccess(src, FIO_ACCESS_READ) != 0) {
        nlfprintf(stderr, 1087);
        TRACE(TR_SM,
              "  --> skipping file '%s'. The file access permissions do not allow the specified "
              "action.!\n",
              path.c_str());
        ++*processed;
        *code = 106;
        return 0;
    }
    unsigned state = 0;
    s_midExtObjId id{};
    int rc = migrationState(src, mounted, &state, &id);
    if (rc == 106)
        return 0;
    if (rc != 0) {
        TRACE(TR_SM, "HsmDoRecall: GetMigrFileAttrib() failed with rc(%d)!\n", rc);
        return rc;
    }
    // Files in a state other than 2 have nothing to recall here: they are counted and passed over
    // without an error.
    if (state != 2) {
        TRACE(TR_SM, "  --> skipping object named '%s' of type %o\n", name,
              (unsigned)node.typeWord);
        ++*processed;
        return 0;
    }
    // A range was asked for but the file's record does not allow it. This ends the walk with -1
    // rather than skipping the file.
    if (partialRange() && !partialAttribute(path)) {
        TRACE(TR_SM, "HsmDoRecall: check for partial attribute failed!\n");
        return -1;
    }
    ++*processed;
    // The migrated object by its external object id.
    uint32_t fsId = 0;
    char alias[MFS_RECALL_PATH_SIZE] = {};
    Attrib attrib{};
    ServerAttrib server{};
    // Without a session the query is replaced by code 109, which is then treated like a failed
    // query.
    int qrc = session != nullptr
                  ? hlQryOneMigrObj(session, id.bytes, 1, &fsId, alias, &attrib, &server)
                  : 109;
    // The failure is kept for the end of the walk and the other entries still get their turn. A
    // later failure replaces the code kept here.
    if (qrc != 0) {
        TRACE(TR_SM, "HsmDoRecall: no object on the server for '%s', rc(%d)\n", path.c_str(),
              qrc);
        *code = qrc;
        return 0;
    }
    // The query supplies the file space id, so it can be set on both specifications only now,
    // before rpAdd receives them.
    fmSetfsID(src, fsId);
    fmSetfsID(dest, fsId);
    // rpAdd queues the file; no data moves until oneOperand calls rpDoIt after the whole walk.
    if (!partialRange()) {
        rc = rpAdd(rObj, spec, fsId, src->fs, src->hl, src->ll, src->connection, src->tsaType,
                   src->nameSpace, dest->fs, dest->hl, dest->ll, &attrib, &server, 0);
        if (rc != 0) {
            TRACE(TR_SM, "HsmDoRecall: rpAdd() failed with rc(%d)!\n", rc);
            return rc;
        }
    } else {
        // A range is recalled at once and nothing is queued, which is why oneOperand leaves out
        // rpDoIt for ranges.
        rc = partialRecall(path);
        if (rc != 0)
            return rc;
    }
    *added = 1;
    TRACE(TR_SM, "  added object named '%s' of type %o to recall\n", name,
          (unsigned)node.typeWord);
    return 0;
}

// The walk of one directory (and, recursive, of the ones below it).
// listing, when given, is read and updated (see DirScanListing).
int walk(Sess_o *&session, mountedFSTable *mounted, RestorePrivObject_t *rObj,
         RestoreSpec_t *spec, int *added, int *matched, uint32_t *processed, DirIds &seen,
         DirScanListing *listing) {
    // Handles the files of the directory first and then calls itself for each subdirectory. A
    // nonzero code from oneFile ends the walk at once, while codes collected in code are returned
    // after everything has been visited.
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    int pool = VUDP_CREATE(4);
    if (pool < 0) {
        TRACE(TR_SM, "HsmDoRecall: not enough memory!\n");
        return 102;
    }
    fileSpec_t *given = spec->srcSpec;
    TRACE(TR_SM, "Obtaining list of objects for ");
    TRACE(TR_SM, "fsID: %lu tfs:'%s' hl:'%s'\n", (unsigned long)given->fsID, nz(given->fs),
          nz(given->hl));
    int rc = fioPathCase(given);
    if (rc != 0) {
        TRACE(TR_SM, "HsmDoRecall: fioPathCase() failed with rc(%d)!\n", rc);
        VUDP_DESTROY(pool);
        return rc;
    }
    // oneFile overwrites the file name in given, so this copy keeps the directory and pattern as
    // they came in. Subdirectory specifications are made from it and thereby inherit the original
    // pattern. From here on each return must release both copy and pool.
    fileSpec_t *copy = fmFileSpecDup(given);
    if (copy == nullptr) {
        VUDP_DESTROY(pool);
        return 102;
    }
    const bool recursive = spec->subdirs == 1;
    const bool all = strcmp(nz(given->ll), "/*") == 0;
    if (partialRange() && (recursive || all || recursiveOption() || cb->fileList[0] != '\0')) {
        nlfprintf(stderr, 1107, "");
        fmDeleteFileSpec(copy);
        VUDP_DESTROY(pool);
        return -1;
    }
    // The directory itself, entered once.
    const std::string dirPath = std::string(nz(given->fs)) + nz(given->hl);
    struct stat dirSt {};
    // stat follows links, so the identity is that of the directory really reached. Empty file
    // space and path parts stand for the root directory. If stat fails, the loop check is skipped
    // and the listing below decides.
    const bool known = stat(dirPath.empty() ? "/" : dirPath.c_str(), &dirSt) == 0;
    // Meeting a directory again is not an error: 0 lets the caller go on with its siblings.
    if (known && !enterOnce(seen, dirSt)) {
        TRACE(TR_SM, "HsmDoRecall: '%s' was walked already\n", dirPath.c_str());
        fmDeleteFileSpec(copy);
        VUDP_DESTROY(pool);
        return 0;
    }
    // With HSMMULTISERVER every file of the directory is looked at before
    // the pattern (another server's files are reported), a recursive walk
    // goes into the directories: both list the directory whole.  Otherwise
    // an operand that names one file of the directory listed last has only
    // that file read.
    const bool multiServer = optionsP != nullptr && optionsP->hsmmultiserver == 1;
    DirScanListing *kept = recursive || recursiveOption() || multiServer ? nullptr : listing;
    const char *ll = nz(given->ll);
    const bool lookUp =
        kept != nullptr && known && kept->readsAlone(dirSt.st_dev, dirSt.st_ino, ll);
    std::vector<QvcDirEntry> objs, dirs;
    // Directories are collected just for a recursive specification; otherwise dirs stays empty and
    // the second loop does nothing. With lookUp set, the one name is passed so that the directory
    // need not be read whole.
    rc = qvcListDirectory(session != nullptr ? session->policy : nullptr, given, &objs,
                          recursive ? &dirs : nullptr, lookUp ? ll : nullptr);
    // For a subdirectory, the calling walk tolerates 106 and goes on with the siblings; other
    // codes travel up and end the whole walk.
    if (rc != 0) {
        if (rc == 106)
            nlfprintf(stderr, 1087);
        TRACE(TR_SM, "HsmDoRecall: fioGetDirEntries() failed with rc(%d)!\n", rc);
        fmDeleteFileSpec(copy);
        VUDP_DESTROY(pool);
        return rc;
    }
    // Remembered only after a full listing. A look-up of one name returns at most part of the
    // directory, and storing that would pass it off as complete.
    if (kept != nullptr && known && !lookUp) {
        std::unordered_set<std::string> names;
        for (const QvcDirEntry &n : objs)
            names.insert(n.name);
        kept->remember(dirSt.st_dev, dirSt.st_ino, std::move(names));
    }
    TRACE(TR_SM, "Processing directory '%s%s'\n", nz(given->fs), nz(given->hl));
    // Taken before the loop because oneFile replaces the name in given; after the first entry the
    // operand's pattern would be gone from there. The encoding changes the string in place.
    std::string pattern = nz(given->ll);
    cuEncodePattern(&pattern[0]);

    int code = 0;
    // Without a destination of its own the specification serves as both source and destination,
    // and oneFile then sets the same name twice.
    fileSpec_t *dest = spec->destSpec != nullptr ? spec->destSpec : given;
    for (const QvcDirEntry &n : objs) {
        rc = oneFile(session, mounted, rObj, spec, given, dest, n, pattern.c_str(), added,
                     matched, processed, &code);
        if (rc != 0) {
            fmDeleteFileSpec(copy);
            VUDP_DESTROY(pool);
            return rc;
        }
    }
    for (const QvcDirEntry &d : dirs) {
        TRACE(TR_SM, "  found directory named '%s' of type %o\n", d.name.c_str(),
              (unsigned)d.typeWord);
        ++*processed;
        // A name with ".Tarnwell" anywhere in it is left out, as is a mount point, so the walk
        // neither enters those directories nor crosses into a file system mounted below.
        if (d.name.find(".Tarnwell") != std::string::npos || d.mountPoint)
            continue;
        const std::string sub = std::string(nz(copy->fs)) + nz(copy->hl) + d.name;
        struct stat st {};
        // The entry is examined again because it may have changed since the listing. lstat keeps a
        // symbolic link from being followed, and the device comparison holds the walk to the file
        // system it started in.
        if (lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != dirSt.st_dev ||
            IsVirtual(sub.c_str()))
            continue;
        const std::string hl = std::string(nz(copy->hl)) + d.name;
        // The path part has to fit a buffer of QVC_OPERAND_SIZE with its terminating null. A
        // longer one is traced and passed over, and the walk's code is not affected.
        if (hl.size() >= QVC_OPERAND_SIZE) {
            TRACE(TR_SM, "HsmDoRecall: '%s' is too long, not walked\n", sub.c_str());
            continue;
        }
        TRACE(TR_SM, "Processdirs: dirListP->name '%s'  hl '%s'\n", d.name.c_str(), hl.c_str());
        fileSpec_t *subSpec = fmFileSpecDup(copy);
        if (subSpec == nullptr) {
            fmDeleteFileSpec(copy);
            VUDP_DESTROY(pool);
            return 102;
        }
        fmSetPathName(subSpec, hl.c_str());
        fileSpec_t *subDest = fmFileSpecDup(subSpec);
        // The restore specification is shared by all levels of the walk, so its source and
        // destination are swapped for the call and put back before the temporary ones are deleted.
        // Otherwise the upper level and oneOperand would be left with freed pointers.
        fileSpec_t *savedSrc = spec->srcSpec, *savedDest = spec->destSpec;
        spec->srcSpec = subSpec;
        spec->destSpec = subDest;
        // Subdirectories get no listing, so what is remembered between operands is not touched by
        // the recursion.
        rc = subDest == nullptr ? 102
                                : walk(session, mounted, rObj, spec, added, matched, processed,
                                       seen, nullptr);
        spec->srcSpec = savedSrc;
        spec->destSpec = savedDest;
        fmDeleteFileSpec(subSpec);
        if (subDest != nullptr)
            fmDeleteFileSpec(subDest);
        // An unreadable subdirectory does not stop the walk. If one of three directories gives
        // 106, the other two are still handled and the walk returns 106, unless a later step ends
        // it with another code.
        if (rc != 0 && rc != 106) {
            TRACE(TR_SM, "HsmDoRecall: failed with rc(%d)!\n", rc);
            fmDeleteFileSpec(copy);
            VUDP_DESTROY(pool);
            return rc;
        }
        if (rc == 106)
            code = 106;
    }
    fmDeleteFileSpec(copy);
    VUDP_DESTROY(pool);
    return code;
}

// ---- QvcRecall steps -----------------------------------------------------------------

void fsMessage(int rc, const char *fs) {
    // Codes other than these four print nothing; oneOperand still traces them and fails the
    // operand.
    const char *me = hsmWhoAmI(nullptr);
    switch (rc) {
    case RC_FS_NOT_TARNWELL_ACTIVE: nlfprintf(stderr, 9099, me, fs); break;
    case RC_FS_NOT_MFS_MOUNTED: nlfprintf(stderr, 9085, me, fs); break;
    case RC_FS_NOT_A_MOUNT_POINT: nlfprintf(stderr, 9148, me, fs); break;
    case RC_FS_ERROR: nlfprintf(stderr, 9126, me, fs, "Error checking file system state"); break;
    default: break;
    }
}

// The operand's file space and directory part for an operand on a virtual
// mount point: parsed again against the local file systems alone.
void reparseVirtual(fileSpec_t *spec) {
    // Rejoins the operand from its parts, splits it again and writes the new file space and path
    // back into spec. If the path is too long or cannot be parsed, spec keeps its first split.
    std::string path = std::string(nz(spec->fs)) + nz(spec->hl) + nz(spec->ll);
    if (path.size() > kVmpPathMax) {
        TRACE(TR_SM, "QvcRecall: '%s' is too long to be parsed again\n", path.c_str());
        return;
    }
    DomainEntryList *vmp = optionsP->virtualMountPointList;
    DomainEntryList *vmpValues = optionsP->vmpValueList;
    // Taking both lists out of the global options hides virtual mount points from psParseLocalFS.
    // They must be put back before any return, since the rest of the program reads the same
    // options.
    optionsP->virtualMountPointList = nullptr;
    optionsP->vmpValueList = nullptr;
    std::string fs(PATH_MAX + 1, '\0'), rest(PATH_MAX + 1, '\0');
    char *r = psParseLocalFS(path.c_str(), &fs[0], &rest[0], nullptr, 0, nullptr, 0);
    optionsP->virtualMountPointList = vmp;
    optionsP->vmpValueList = vmpValues;
    if (r == nullptr)
        return;
    fs.resize(strlen(fs.c_str()));
    std::string hl = rest.c_str();
    const std::string ll = nz(spec->ll);
    // The parser returns everything below the file space, including the file name, which spec
    // holds separately. For "/fs/d/x" with file name "/x" the rest is "/d/x", and cutting the name
    // leaves "/d".
    if (hl.size() > ll.size() && hl.compare(hl.size() - ll.size(), ll.size(), ll) == 0)
        hl.resize(hl.size() - ll.size());
    fmSetFileSpace(spec, fs.c_str());
    fmSetPathName(spec, hl.c_str());
}

// The per-operand state.
struct OperandRun {
    // While true, the session is checked against the operand's file system. It is cleared only
    // under hsmmultiserver, so there the session chosen for the first operand is kept; otherwise
    // the check is repeated for each operand and each link followed.
    bool firstSession = true;
    // The starting directory, saved at the first symbolic link followed and empty until then.
    std::string savedCwd;
    // The command's return value, set from the outcome of the operands.
    int result = 0;
    // Used as flags rather than counts: oneFile sets matched when a name fits the pattern and
    // added once the file is queued or its range recalled. Together they tell "nothing matched"
    // from "matched, but nothing to recall".
    int added = 0;
    int matched = 0;
    // Operands of one directory (a file list) list it once.
    DirScanListing listing;
};

// One operand; 0 to go on with the next one, 1 to end the command
// (run.result then holds its result).
int oneOperand(Sess_o *&session, OperandRun &run, const char *given, mountedFSTable *mounted,
               void *mountEntries) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    TRACE(TR_GENERAL | TR_SM, "QvcRecall: operand '%s'\n", given);
    // Guarantees that the copy into operand below is not cut short. Just this operand fails; the
    // command goes on.
    if (strlen(given) >= QVC_OPERAND_SIZE) {
        TRACE(TR_SM, "QvcRecall: operand longer than %u characters\n", QVC_OPERAND_SIZE - 1);
        nlfprintf(stderr, 1081, given);
        run.result = -1;
        return 0;
    }
    char operand[QVC_OPERAND_SIZE];
    snprintf(operand, sizeof operand, "%s", given);
    char fsName[QVC_OPERAND_SIZE] = {};
    fileSpec_t *spec = nullptr;
    std::string checkedFs;
    // Each pass resolves the current text of operand. A symbolic link replaces the text with its
    // target and starts another pass; break leaves the loop with spec owned by this function, and
    // each return inside must first free what the pass has allocated.
    for (int hops = 0;; ++hops) {
        int rc = 0;
        // The operand is parsed twice. This first parse yields the local file system, which must
        // be known to check it and to choose the session; the second parse needs that session.
        fileSpec_t *back = parseBackOperand(operand, &rc, 0);
        if (back == nullptr) {
            ProcessError2(102, session, operand, nullptr, nullptr, 0, trSrcFile, __LINE__);
            run.result = -1;
            return 1;
        }
        if (IsVirtual(nz(back->fs)) &&
            fsIsVmpValid(back->fs, optionsP->followsymbolic == 1 ? 1 : 0, 0) == 0) {
            char *text = nullptr;
            nlMessage(&text, 1423, nz(back->fs));
            TRACE(TR_GENERAL, "%s", nz(text));
            VUD_FREE(text);
            reparseVirtual(back);
        }
        // Kept as a string of its own because back is deleted long before the name is used again
        // for the restore specification.
        checkedFs = nz(back->fs);
        char *mountPoint = nullptr;
        rc = IsMigFsOK(checkedFs.c_str(), &mountPoint, MIGFS_KIND_RECALL);
        // The mount point itself is not needed, but the call may hand over an allocated string
        // that has to be released.
        if (mountPoint != nullptr)
            vudFree(mountPoint, trSrcFile, __LINE__);
        // An unusable file system costs this operand alone, whereas a failed session check below
        // ends the command.
        if (rc != 0) {
            fsMessage(rc, checkedFs.c_str());
            TRACE(TR_SM, "QvcRecall: IsMigFsOK() failed with rc(%d)!\n", rc);
            fmDeleteFileSpec(back);
            run.result = -1;
            return 0;
        }
        if (run.firstSession) {
            rc = HsmCheckSession(&session, SESS_LOAD_POLICY, checkedFs.c_str(), 0, nullptr, 1);
            if (rc != 0) {
                TRACE(TR_SM, "QvcRecall: HsmCheckSession() failed with rc(%d)!\n", rc);
                if (rc != RC_FS_NOT_MFS_MOUNTED)
                    ProcessError2(rc, session, checkedFs.c_str(), nullptr, nullptr, 0,
                                  trSrcFile, __LINE__);
                fmDeleteFileSpec(back);
                run.result = -1;
                return 1;
            }
            if (optionsP->hsmmultiserver == 1)
                run.firstSession = false;
        }
        const char *node = session != nullptr ? session->sessGetString(kSessNodeName) : nullptr;
        int prc = 0;
        spec = parseRestOperand(operand, nz(node), fsName, cb->corrTable, session, -1, 1, &prc);
        if (spec == nullptr) {
            nlfprintf(stderr, 1081, operand);
            fmDeleteFileSpec(back);
            run.result = -1;
            return 1;
        }
        // If the two parses split the operand differently, the local one wins for file space and
        // path; the file name stays that of the second parse.
        if (strcmp(nz(spec->fs), nz(back->fs)) != 0) {
            fmSetFileSpace(spec, nz(back->fs));
            fmSetPathName(spec, nz(back->hl));
        }
        fmDeleteFileSpec(back);
        if (nz(spec->fs)[0] == '\0') {
            nlfprintf(stderr, 9101, operand);
            fmDeleteFileSpec(spec);
            run.result = -1;
            return 0;
        }
        if (recursiveOption())
            addWildcardToDir(operand, spec);
        TRACE(TR_SM, "Input operand (%s) breaks down to '%s' '%s' '%s'\n", operand, nz(spec->fs),
              nz(spec->hl), nz(spec->ll));
        bool managed = false;
        // An exception while the table is consulted counts as "not managed". Such an operand is
        // passed over and the result stays unchanged.
        try {
            managed = HsmFsTable::the()->contains(nz(spec->fs), HsmFsTable::s_migOnOtherNode);
        } catch (...) {
            managed = false;
        }
        if (!managed) {
            fmDeleteFileSpec(spec);
            return 0;
        }
        Attrib attrib{};
        if (fioGetAttrib(spec, &attrib, 0) == 0) {
            const std::string path = joined(spec, spec->ll);
            struct stat st {};
            const bool haveStat = lstat(path.c_str(), &st) == 0;
            // A directory operand needs the recursive option and cannot be combined with a byte
            // range; otherwise it is passed over without changing the result.
            if (haveStat && S_ISDIR(st.st_mode) && (!recursiveOption() || partialRange())) {
                TRACE(TR_SM, "Object %s is a directory, it is skipped for recall\n",
                      path.c_str());
                fmDeleteFileSpec(spec);
                return 0;
            }
            if (haveStat && S_ISLNK(st.st_mode)) {
                // hops counts the links already followed, so two links pointing at each other end
                // here instead of looping without end.
                if (hops >= QVC_MAX_LINK_HOPS) {
                    TRACE(TR_SM, "QvcRecall: too many symbolic links for '%s'\n", given);
                    nlfprintf(stderr, 1081, given);
                    fmDeleteFileSpec(spec);
                    run.result = -1;
                    return 0;
                }
                char target[QVC_OPERAND_SIZE];
                ssize_t n = readlink(path.c_str(), target, sizeof target);
                // readlink adds no terminating null and cuts a long target silently. A result that
                // fills the buffer may therefore be incomplete and is treated as a failure; the
                // operand then stays the link itself.
                if (n < 0 || (size_t)n >= sizeof target) {
                    TRACE(TR_SM, "readlink of symbolic link failed, %s\n", path.c_str());
                } else {
                    target[n] = '\0';
                    // Saved once, before the first change of directory. On a second link the
                    // process already stands in another directory, which must not replace the
                    // starting one.
                    if (run.savedCwd.empty()) {
                        char cwd[QVC_OPERAND_SIZE];
                        if (getcwd(cwd, sizeof cwd) == nullptr || cwd[0] == '\0')
                            TRACE(TR_SM, "StrCpy of working directory failed, %s\n",
                                  strerror(errno));
                        else
                            run.savedCwd = cwd;
                    }
                    // A relative target is meant from the directory holding the link, so the
                    // process moves there before the target is parsed. For "/fs/d/l" pointing to
                    // "../e/f" this leads to "/fs/e/f".
                    const std::string linkDir = std::string(nz(spec->fs)) + nz(spec->hl);
                    if (chdir(linkDir.empty() ? "/" : linkDir.c_str()) != 0)
                        TRACE(TR_SM, "chdir to previous working dir failed, %s\n",
                              strerror(errno));
                    // The check above ensures n is below the buffer size, and both buffers have
                    // the same size, so the target fits with its terminating null.
                    memcpy(operand, target, (size_t)n + 1);
                    fmDeleteFileSpec(spec);
                    spec = nullptr;
                    continue;
                }
            }
        }
        break;
    }
    // Back to the starting directory, so that later relative operands are resolved from where the
    // command was called.
    if (!run.savedCwd.empty() && chdir(run.savedCwd.c_str()) != 0)
        TRACE(TR_SM, "chdir back to original spot failed, %s\n", strerror(errno));

    cb->operandSucceeded = 1;
    run.added = 0;
    run.matched = 0;
    // Set before the duplicate is made, so that source and destination both start from the checked
    // file space. The mount entries belong to QvcRecall's pool, which outlives each operand.
    fmSetFileSpace(spec, checkedFs.c_str());
    fmSetMountEntry(spec, mountEntries);
    fileSpec_t *copy = fmFileSpecDup(spec);
    if (copy == nullptr) {
        ProcessError2(102, session, operand, nullptr, nullptr, 0, trSrcFile, __LINE__);
        fmDeleteFileSpec(spec);
        run.result = -1;
        return 1;
    }
    // The restore object is given the address of this local, as it is of global below, so both
    // must live until the object has been deleted at the end of the function.
    clcRecallCallBackData_t status{};
    RestorePrivObject_t *rObj =
        new_RestoreObj(session, RP_TYPE_SEL_RECALL, RecallNotifyFunc, &status);
    if (rObj == nullptr) {
        ProcessError2(102, session, nullptr, nullptr, nullptr, 0, trSrcFile, __LINE__);
        fmDeleteFileSpec(spec);
        fmDeleteFileSpec(copy);
        run.result = -1;
        return 1;
    }
    ZolRestoreGlobalData global;
    global.replaceMode = 4;
    global.overwriteMode = 2;
    global.mountWaitMode = 1;
    rmSetRestGlobalData(rObj, &global);
    RestoreSpec_t *rspec = new_RestoreSpec(-1);
    if (rspec == nullptr) {
        ProcessError2(102, session, nullptr, nullptr, nullptr, 0, trSrcFile, __LINE__);
        rmSetRestGlobalData(rObj, nullptr);
        delete_RestoreObj(rObj);
        fmDeleteFileSpec(spec);
        fmDeleteFileSpec(copy);
        run.result = -1;
        return 1;
    }
    int rc = rspec->initDefaultSpec(rspec, session, spec, copy, 0, 1);
    hsmInitRestSpec(rspec, RP_TYPE_SEL_RECALL);
    cgInitRecallStatus(&status);
    // The walk counts on from the command's running total, which is written back afterwards, so
    // the statistics cover all operands and not just the last.
    uint32_t processed = hsmStatVar.counter[HSM_STAT_PROCESSED];
    // A failed initialisation skips the walk, and its code goes through the same evaluation as a
    // code from the walk.
    if (rc == 0)
        rc = HsmDoRecall(session, mounted, rObj, rspec, &run.added, &run.matched, &processed,
                         &run.listing);
    hsmStatVar.counter[HSM_STAT_PROCESSED] = processed;

    int end = 0;
    // These two codes are reported and become the result. Files already queued are not recalled,
    // but the next operand still gets its turn.
    if (rc == 104 || rc == 105) {
        ProcessError2(rc, session, operand, nullptr, nullptr, 0, trSrcFile, __LINE__);
        run.result = rc;
    } else if ((rc == 0 || rc == 2 || rc == 36 || rc == 106) && run.added) {
        // Codes 2, 36 and 106 mean that part of the walk failed; whatever was queued is recalled
        // all the same. For example, 106 from one unreadable subdirectory with ten files queued
        // still runs rpDoIt for the ten, and 106 remains the result unless a code below replaces
        // it.
        run.result = rc;
        if (!partialRange()) {
            int drc = rpDoIt(rObj, rspec);
            if (drc != 0) {
                ProcessError2(drc, session, checkedFs.c_str(), nullptr, nullptr, 0, trSrcFile,
                              __LINE__);
                run.result = drc;
                end = 1;
            }
        }
        // For whole files, or a range whose walk ended with 0, a nonzero common message code of
        // the restore object takes the place of the walk's code.
        if (end == 0 && (!partialRange() || rc == 0)) {
            int common = rmGetCommonMsg(rObj);
            if (common != 0)
                run.result = common;
        }
    } else if (rc == 0 || rc == 2 || rc == 36) {
        // Nothing was added: one message is for names that matched without anything to recall, the
        // other for no match at all. The command goes on.
        nlfprintf(stderr, run.matched ? 9101 : 9294, operand);
        run.result = -1;
    } else if (rc == 106) {
        run.result = rc;
    } else {
        TRACE(TR_SM, "QvcRecall: HsmDoRecall() failed with rc(%d)!\n", rc);
        ProcessError2(rc, session, checkedFs.c_str(), nullptr, nullptr, 0, trSrcFile, __LINE__);
        run.result = -1;
        end = 1;
    }
    // The restore specification goes first, then the object is detached from the local global data
    // before it is deleted. The two file specifications come last, after the restore specification
    // that was initialised with them.
    rmDestroyRestSpec(rspec);
    delete_RestoreSpec(rspec);
    rmSetRestGlobalData(rObj, nullptr);
    delete_RestoreObj(rObj);
    fmDeleteFileSpec(spec);
    fmDeleteFileSpec(copy);
    return end;
}

} // namespace

// Starts each walk with an empty set of visited directories, so two operands naming the same
// directory are both served. A null session or listing is accepted: without a session the files
// end with code 109, without a listing nothing is remembered. During the walk the file name in
// spec->srcSpec is overwritten.
int HsmDoRecall(Sess_o *&session, mountedFSTable *mounted, RestorePrivObject_t *rObj,
                RestoreSpec_t *spec, int *added, int *matched, uint32_t *processed,
                DirScanListing *listing) {
    if (rObj == nullptr || spec == nullptr || spec->srcSpec == nullptr || added == nullptr ||
        matched == nullptr || processed == nullptr)
        return 109;
    DirIds seen;
    return walk(session, mounted, rObj, spec, added, matched, processed, seen, listing);
}

// The size parameter is unnamed and unused; one byte at the offset is enough as a trigger.
// Anything but exactly one byte is a failure, so an offset at or past the end of the file gives
// -1. O_NOFOLLOW refuses a path whose last part is a symbolic link.
int read1Byte(const char *path, int64_t offset, uint64_t) {
    if (path == nullptr || offset < 0)
        return -1;
    // Opened as the calling user: the read must raise the DMAPI read event
    // of that user's access, and only a file the user may read is read.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        TRACE(TR_SM, "read1Byte: open(%s) failed, errno(%d)\n", path, errno);
        return -1;
    }
    char byte = 0;
    ssize_t n = pread(fd, &byte, 1, (off_t)offset);
    // Saved because close may change errno before the trace is written.
    int err = errno;
    close(fd);
    if (n != 1) {
        TRACE(TR_SM, "read1Byte: read of %s at %lld gave %zd, errno(%d)\n", path,
              (long long)offset, n, n < 0 ? err : 0);
        return -1;
    }
    return 0;
}

// Prepares in a fixed order what the operands rely on: the list, the DMAPI session, the mounted
// file system table and the mount entries. Each failure releases what was obtained before it.
// After that the result is whatever the operands left in run.
int QvcRecall(Sess_o *&session) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    if (cb->help) {
        nlfprintf(stderr, optionsP != nullptr && optionsP->optionformat != 0 ? 9123 : 9102);
        return 0;
    }
    if (optionsP == nullptr)
        return -1;
    HsmFileList list;
    int rc = list.init();
    if (rc != 0) {
        TRACE(TR_SM, "filelist initialization failed. rc= %d\n", rc);
        // An unreadable file list gets messages of its own; other failures of the list are only
        // traced here.
        if (rc == HSM_FILELIST_UNREADABLE) {
            nlfprintf(stderr, 14005, cb->fileList, "", "");
            nlfprintf(stderr, 9219);
        }
        return -1;
    }
    if (list.isEmpty()) {
        nlfprintf(stderr, 1079);
        return -1;
    }
    const uint64_t sid = vudGetSid();
    if (sid == 0) {
        nlfprintf(stderr, 9178, hsmWhoAmI(nullptr), "/dev/fsm", strerror(errno));
        return -1;
    }
    // Stored globally because the queries for the server name and the partial recall attribute
    // take the session from the options.
    optionsP->dmSessionId = sid;
    mountedFSTable *mounted = new (std::nothrow) mountedFSTable();
    if (mounted == nullptr) {
        TRACE(TR_SM, "QvcRecall: new mntP failed!\n");
        ProcessError2(102, session, nullptr, nullptr, nullptr, 0, trSrcFile, __LINE__);
        return -1;
    }
    int pool = VUDP_CREATE(5);
    if (pool < 0) {
        delete mounted;
        return 102;
    }
    void *entries = nullptr;
    // The entries are allocated from pool and used by each operand, so the pool may be destroyed
    // only after the loop.
    rc = fsGetMountEntries(&entries, pool);
    if (rc != 0) {
        VUDP_DESTROY(pool);
        ProcessError2(rc, session, nullptr, nullptr, nullptr, 0, trSrcFile, __LINE__);
        delete mounted;
        return rc;
    }
    OperandRun run;
    // A nonzero return ends the command early, for instance after a failed session or lack of
    // memory; the reason is already in run.result.
    while (const char *operand = list.getNextItem()) {
        if (oneOperand(session, run, operand, mounted, entries) != 0)
            break;
    }
    // The closing line appears only with file details switched on, a result of 0 and something
    // added for the last operand walked.
    if (run.added && run.result == 0 && cb->fileDetail) {
        char *title = nullptr;
        nlMessage(&title, 9200);
        nlfprintf(stdout, 11160, nz(title));
        VUD_FREE(title);
    }
    VUDP_DESTROY(pool);
    delete mounted;
    TRACE(TR_SM, "QvcRecall: exits with rc(%d)\n", run.result);
    return run.result;
}

// Has C linkage so that the partial-recall library can call it by its plain name, from within
// partialRecall's request.
extern "C" int32_t vudPfrRootdRequest(const char *path, int64_t offset, uint64_t length) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (rpcPfrMsg(path, offset, length) != 0)
        return -1;
    // Set only after the daemon has succeeded; on failure partialRecall must not take the range as
    // done.
    rangeByDaemon = true;
    return 0;
}
