// Attributes of local objects: reading, comparing and setting them back;
// case sensitivity, the virtual-mount-point check and the expansion of
// cell-relative prefixes.
#include "fileio/file_attrib.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "fileio/attrib_apply.h"
#include "fileio/corr_entry.h"
#include "fileio/file_spec.h"
#include "fileio/meta_streams.h"
#include "fileio/net_attrib.h"
#include "fileio/small_file_ops.h"
#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/automount.h"
#include "platform/file_primitives.h"
#include "platform/fs_option_values.h"
#include "platform/mount_table.h"
#include "platform/stat_timeout.h"

// Takes snapshots of local objects as Attrib records, compares an old snapshot with a new one and
// writes recorded values back. fioGetAttrib and smGetAttrib both build the type word, let
// CopyStatToAttrib fill the fields and then add ACL data; the second also brings in the migration
// state. fioCmpAttribs turns two records into backup, update or equal. The setters hand their work
// to fioSetOwnerModeTimes and choose with a mask what is applied. The last functions answer path
// questions. No mutable state is kept here between calls.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Directories are left out because their link count normally exceeds 1 through "." and the ".." of
// subdirectories.
uint16_t hardLinkBit(const struct stat &st, unsigned objType) {
    return ((objType == ATTRIB_KIND_FILE || objType == ATTRIB_KIND_SPECIAL) && st.st_nlink > 1)
               ? ATTRIB_TYPE_HARD_LINKS
               : 0;
}

// The type word of an object read with stat or lstat.
uint16_t typeWord(const struct stat &st, uint16_t dirKind) {
    // A link gets this one value and none of the bits below, neither the usable bit nor the
    // hard-link bit.
    if (S_ISLNK(st.st_mode))
        return ATTRIB_TYPE_LINK;
    unsigned t = GetFileType(st.st_mode);
    uint16_t type = (uint16_t)t;
    // dirKind matters for directories alone; the caller decides with it whether a directory is
    // ordinary or a mount point.
    type |= t == ATTRIB_KIND_DIR ? dirKind : ATTRIB_SUBKIND_ORDINARY;
    if (t == ATTRIB_KIND_FILE || t == ATTRIB_KIND_DIR || t == ATTRIB_KIND_SPECIAL)
        type |= ATTRIB_TYPE_USABLE;
    else
        type |= ATTRIB_TYPE_NO_ATTRIBS;
    return type | hardLinkBit(st, t);
}

// Clears the ACL sizes and checksums, so it has to run before the ACL is read; afterwards it would
// wipe the result. Without a corrEntry the file system type is 0, and the FS_TYPE_VREX branches
// elsewhere then depend on that value.
void setLocalFields(Attrib *a, const fileSpec_t *spec) {
    a->os = ATTRIB_OS_UNIX;
    a->build = ATTRIB_BUILD_LEVEL;
    a->mod = ATTRIB_MOD_LEVEL;
    a->fsType = spec->corrEntry ? (uint8_t)spec->corrEntry->fsTypeCode : 0;
    a->dep.version = ATTRIBDEP_VERSION_CURRENT;
    a->dep.aclSize = a->aclSize = 0;
    a->dep.localOnly = 0;
    a->dep.aclChecksum = a->aclChecksum = 0;
}

// The object's name: the full name of the file specification (the actual volume in place
// of the file space where it stands for one).
const char *nameOf(fileSpec_t *spec) {
    return fmGetActualFullName(spec);
}

// A directory whose device differs from its parent's is a mount point.
bool isMountPoint(const char *path, const struct stat &st) {
    // Goes through "/.." rather than cutting the name, so the parent is the real one even if the
    // name ends in a slash. If the parent cannot be read, the directory counts as ordinary.
    std::string parent = std::string(path) + "/..";
    struct stat pst;
    if (lstat(parent.c_str(), &pst) != 0)
        return false;
    // An inode equal to its parent's on the same device marks the root directory, whose ".." is
    // itself.
    return pst.st_dev != st.st_dev || pst.st_ino == st.st_ino;
}

} // namespace

// Devices and FIFOs share one kind. Sockets match none of the tests and become ATTRIB_KIND_OTHER,
// which typeWord marks as having no attributes.
unsigned GetFileType(unsigned mode) {
    if (S_ISDIR(mode))
        return ATTRIB_KIND_DIR;
    if (S_ISREG(mode))
        return ATTRIB_KIND_FILE;
    if (S_ISLNK(mode))
        return ATTRIB_SUBKIND_LINK;
    if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode))
        return ATTRIB_KIND_SPECIAL;
    return ATTRIB_KIND_OTHER;
}

int IsSocketFile(const Attrib *a) {
    return a != nullptr && S_ISSOCK(a->dep.mode) ? 1 : 0;
}

// Sets the fields that come from stat and touches just the sparse bit of flagsA and the old-format
// bit of bindInfo. The rest of the record is kept, so callers clear it beforehand. Times and inode
// are narrowed to 32 bits.
void CopyStatToAttrib(Attrib *a, const struct stat *st, uint16_t type) {
    a->attrFlags = type;
    a->objSize = (type & ATTRIB_FLAG_KIND_MASK) == ATTRIB_KIND_SPECIAL ? 0 : (uint64_t)st->st_size;
    a->dep.mtime = (int32_t)st->st_mtime;
    a->dep.mode = a->mode = st->st_mode;
    a->dep.ctime = (int32_t)st->st_ctime;
    a->dep.inode = (uint32_t)st->st_ino;
    a->dep.uid = a->uid = st->st_uid;
    a->dep.gid = st->st_gid;
    a->dep.atime = (int32_t)st->st_atime;
    a->dep.devMajor = major(st->st_rdev);
    a->dep.devMinor = minor(st->st_rdev);
    a->dep.linkFlag = 0;
    a->dep.field16a = a->dep.field16b = 0;
    // st_blocks counts units of 512 bytes, so this rounds up to KB: 9 blocks give 5.
    a->dep.sizeKB = ((uint64_t)st->st_blocks + 1) / 2;
    // Fewer allocated bytes than the size means holes: a size of 10000 with 8 blocks has 4 KB, and
    // 4096 < 10000 sets the bit. HlOpen and FileWrite look at this bit when the object is written
    // back.
    if (a->objSize > 1 && a->dep.sizeKB * 1024 < a->objSize)
        a->flagsA |= ATTRIB_A_SPARSE;
    else
        a->flagsA &= (uint8_t)~ATTRIB_A_SPARSE;
    a->bindInfo &= (uint8_t)~ATTRIB_BIND_OLD_FORMAT;
}

// Copies values from dep into the top-level fields that are still zero. Zero means "not set" here,
// so a value already present wins; a uid of 0 in both places simply stays 0.
void fioAttribFillTop(Attrib *a) {
    if (a == nullptr)
        return;
    if (a->mode == 0)
        a->mode = a->dep.mode;
    if (a->uid == 0)
        a->uid = a->dep.uid;
    if (a->aclSize == 0)
        a->aclSize = a->dep.aclSize;
    if (a->aclChecksum == 0)
        a->aclChecksum = a->dep.aclChecksum;
    if (a->xattrSize == 0)
        a->xattrSize = a->dep.xattrSize;
    if (a->xattrChecksum == 0)
        a->xattrChecksum = a->dep.xattrChecksum;
}

// Fills the record in stages: access check, stat, ACL, extended attributes. RC_ACL_INFO_FAILED and
// RC_XATTR_INFO_FAILED therefore come with valid stat fields, and fioDelete and fioResetBackupDate
// go on after them. After other errors just attrFlags tells something about the object.
int fioGetAttrib(fileSpec_t *spec, Attrib *attrib, int follow) {
    if (spec == nullptr || attrib == nullptr)
        return 109;
    memset(attrib, 0, sizeof(*attrib));
    attrib->clientKind = 1;
    const char *name = nameOf(spec);
    if (name == nullptr)
        return 102;
    if (psGetFileAccess(spec, name) != 0) {
        attrib->attrFlags = ATTRIB_TYPE_NO_ATTRIBS;
        return RC_FILE_ACCESS_DENIED;
    }
    struct stat st;
    int err = 0;
    int rc = vudNFSsyscalls(name, 0, &st, follow == 1 ? VIRTFS_STAT : VIRTFS_LSTAT, err);
    if (rc != 0) {
        attrib->attrFlags = ATTRIB_TYPE_NO_ATTRIBS;
        if (err != ENOENT)
            TRACE(TR_FIOATTRIBS, "fioGetAttrib: stat error for %s, errno = %d\n", name, err);
        if (err == EINVAL) {
            TRACE(TR_FIOATTRIBS, "fioGetAttrib: mapping EINVAL to RC_ACCESS_DENIED\n");
            attrib->attrFlags = ATTRIB_TYPE_READ_FAILED;
            return 106;
        }
        rc = TransErrno(err, follow == 1 ? "stat" : "lstat");
        // Return code 119 keeps the mark ATTRIB_TYPE_NO_ATTRIBS; any other stat failure is marked
        // as a failed read instead.
        if (rc != 119)
            attrib->attrFlags = ATTRIB_TYPE_READ_FAILED;
        return rc;
    }
    // Directories are ordinary here: the file spec carries no mount-entry
    // list to tell mount points by.
    CopyStatToAttrib(attrib, &st, typeWord(st, ATTRIB_SUBKIND_ORDINARY));
    setLocalFields(attrib, spec);

    rc = StructACLGetAttrib(spec, attrib);
    if (rc != 0) {
        // On this file system a failure to read the ACL is reported as one of the extended
        // attributes, in the flag as well as in the return code.
        if (attrib->fsType == FS_TYPE_VREX) {
            attrib->attrFlags |= ATTRIB_TYPE_XATTR_FAILED;
            return RC_XATTR_INFO_FAILED;
        }
        attrib->attrFlags |= ATTRIB_TYPE_ACL_FAILED;
        return RC_ACL_INFO_FAILED;
    }
    // Notes whether links were followed, before the same spec goes to fioXattrGetAttrib.
    spec->attribReadMode = follow == 1 ? 1 : 0;
    rc = fioXattrGetAttrib(spec, attrib);
    if (rc != 0) {
        attrib->attrFlags |= ATTRIB_TYPE_XATTR_FAILED;
        return RC_XATTR_INFO_FAILED;
    }
    return 0;
}

// Reads stat data and migration state in one request. With useSaved set, the request is skipped
// and *status must hold the result of an earlier call. With a null attrib just the status is
// wanted, as in HlOpen, and the result is 0 or -1 instead of a return code.
int smGetAttrib(fileSpec_t *spec, mountedFSTable *, Attrib *attrib, int useSaved,
                migStatus *status) {
    if (spec == nullptr || status == nullptr)
        return 109;
    const char *name = fmGetFullName(spec);
    if (name == nullptr)
        return 102;
    bool failed = false;
    int err = 0;
    if (!useSaved) {
        memset(status, 0, sizeof(*status));
        std::unique_ptr<mkMigFile2> req(new mkMigFile2{});
        snprintf(req->path, sizeof req->path, "%s", name);
        req->pathLen = (unsigned)strlen(req->path);
        snprintf(req->fsName, sizeof req->fsName, "%s", spec->fs != nullptr ? spec->fs : "");
        static const char *const listing[] = {"vudls", "vuddu", "vuddf", "vls", "vdu", "vdf"};
        const char *me = hsmWhoAmI(nullptr);
        for (const char *l : listing)
            if (strcmp(me, l) == 0)
                req->listingCaller = 1;
        // snprintf above cuts a long name silently. The length test stops the request from going
        // out for a shortened path, which could name another object.
        if (strlen(name) >= sizeof req->path) {
            err = ENAMETOOLONG;
            failed = true;
            TRACE(TR_SMFIO, "Error from stat ioctl, errno = %d\n", err);
        } else if (dmiEntryFullStat(dmiGetSid(), req.get()) == -1) {
            err = errno;
            failed = true;
            TRACE(TR_SMFIO, "Error from stat ioctl, errno = %d\n", err);
        } else {
            // Without migration information resStat is not used and the object counts as not
            // managed.
            status->state = req->haveMigInfo ? req->resStat : DMI_STATE_NOT_MANAGED;
            memcpy(status->extObjId, req->extObjId, sizeof(status->extObjId));
            status->st = req->st;
            status->statValid = 1;
        }
    }
    if (attrib == nullptr)
        return failed ? -1 : 0;
    memset(attrib, 0, sizeof(*attrib));
    attrib->clientKind = 1;
    if (failed || !status->statValid) {
        attrib->attrFlags = ATTRIB_TYPE_READ_FAILED;
        if (err != ENOENT)
            TRACE(TR_SMFIO, "smGetAttrib: stat error for %s, errno = %d\n", name, err);
        // With saved status that holds no valid stat there is no errno, so ENOENT stands in for
        // it.
        return TransErrno(err ? err : ENOENT, "lstat");
    }
    const struct stat &st = status->st;
    // Unlike fioGetAttrib, this path tells mount points apart, by device or as a virtual mount
    // point. The name checks run for directories alone.
    uint16_t dirKind = S_ISDIR(st.st_mode) && (isMountPoint(name, st) || fioCheckIfVmp(name))
                           ? ATTRIB_SUBKIND_MOUNT_POINT
                           : ATTRIB_SUBKIND_ORDINARY;
    CopyStatToAttrib(attrib, &st, typeWord(st, dirKind));
    setLocalFields(attrib, spec);
    // Runs after CopyStatToAttrib, which changes the sparse bit of the same byte. The mask clears
    // the old state bits first, so the shifted state is not mixed with them; the other states
    // leave the bits at zero.
    if (status->state == DMI_STATE_PREMIGRATED || status->state == DMI_STATE_MIGRATED)
        attrib->flagsA = (uint8_t)((attrib->flagsA & ~ATTRIB_A_MIGSTATE_MASK) |
                                   (status->state << ATTRIB_A_MIGSTATE_SHIFT));
    return fioGetACL_Attrib(spec, attrib);
}

// ---- Comparing ------------------------------------------------------------------

void fioAttrOnlyUpdate(const Attrib *oldAttr, Attrib *newAttr) {
    // Changes the new record: it is marked as an attribute-only update and takes over the old
    // build and mod values, because the stored data still stems from that level.
    newAttr->attrOnly = 1;
    newAttr->build = oldAttr->build;
    newAttr->mod = oldAttr->mod;
    TRACE(TR_FIOATTRIBS, "fioUpdateAttrBuildMod(): attr only update; reconcile build+mod stamp "
                         "from old attribs.\n");
}

void fioTraceBuildMod(uint8_t build, uint8_t mod) {
    if (build != 0)
        TRACE(TR_FIOATTRIBS, "fioCmpAttribs(): old attrib's data from build (%s %d.%d.%d.%d)\n",
              "level", build, mod, 0, 0);
    else
        TRACE(TR_FIOATTRIBS, "fioCmpAttribs(): old attrib's data from build: n/a.\n");
}

namespace {

void traceBoth(const Attrib *o, const Attrib *n) {
    TRACE(TR_FIOATTRIBS,
          "fioCmpAttribs():        old          new\n"
          "  type          %#6x      %#6x\n"
          "  size    %12llu %12llu\n"
          "  mode          %#6o      %#6o\n"
          "  uid/gid   %5u/%-5u  %5u/%-5u\n"
          "  mtime   %12d %12d\n"
          "  ctime   %12d %12d\n"
          "  inode   %12u %12u\n"
          "  acl     %6u/%#8x %6u/%#8x\n"
          "  xattr   %6llu/%#8x %6llu/%#8x\n",
          o->attrFlags, n->attrFlags, (unsigned long long)o->objSize,
          (unsigned long long)n->objSize, o->dep.mode, n->dep.mode, o->dep.uid, o->dep.gid,
          n->dep.uid, n->dep.gid, o->dep.mtime, n->dep.mtime, o->dep.ctime, n->dep.ctime,
          o->dep.inode, n->dep.inode, o->dep.aclSize, o->dep.aclChecksum, n->dep.aclSize,
          n->dep.aclChecksum, (unsigned long long)o->dep.xattrSize, o->dep.xattrChecksum,
          (unsigned long long)n->dep.xattrSize, n->dep.xattrChecksum);
    fioTraceBuildMod(n->build, n->mod);
}

bool aclChecked() {
    return !fioOptSkipAcl() && !fioOptSkipAclUpdateCheck();
}

} // namespace

// Decides between a full backup, an attribute update and no action; a missing record means backup.
// It is not a pure comparison, since an update result also stamps the new record through
// fioAttrOnlyUpdate. Tests that demand a backup come before those that lead to an update, so a
// file whose mtime and owner both changed is backed up.
int fioCmpAttribs(Attrib *o, Attrib *n, void *) {
    if (o == nullptr || n == nullptr)
        return ATTRIBS_BACKUP;
    traceBoth(o, n);
    const bool cluster = n->fsType == FS_TYPE_VREX;
    auto update = [&]() {
        fioAttrOnlyUpdate(o, n);
        return ATTRIBS_UPDATE;
    };
    if ((o->attrFlags & 0x3F) == (ATTRIB_KIND_DIR | ATTRIB_SUBKIND_ORDINARY)) {
        // For a directory any of these differences means a backup, so a chmod from 755 to 700 is
        // enough. Its mtime, which changes with every entry added or removed, counts only under
        // the test setting.
        bool differ = (o->dep.mode & 0xFFFF) != (n->dep.mode & 0xFFFF) ||
                      o->dep.uid != n->dep.uid || o->dep.gid != n->dep.gid ||
                      (TEST_BACKUPDIRBYMTIME.set && o->dep.mtime != n->dep.mtime);
        // On FS_TYPE_VREX the ACL checksums are not compared and ctime takes their place.
        if (!differ && aclChecked())
            differ = o->dep.xattrSize != n->dep.xattrSize ||
                     o->dep.xattrChecksum != n->dep.xattrChecksum ||
                     o->dep.aclSize != n->dep.aclSize ||
                     (!cluster && o->dep.aclChecksum != n->dep.aclChecksum) ||
                     (cluster && o->dep.ctime != n->dep.ctime);
        if (differ)
            return ATTRIBS_BACKUP;
        // An unchanged object whose old record is in the old format still gives an update rather
        // than equal. Files follow the same rule below.
        return (o->bindInfo & ATTRIB_BIND_OLD_FORMAT) ? update() : ATTRIBS_EQUAL;
    }
    if (o->objSize != n->objSize) {
        TRACE(TR_FIOATTRIBS, "-->Size different: returning ATTRIBS_BACKUP\n");
        return ATTRIBS_BACKUP;
    }
    if (o->dep.mtime != n->dep.mtime)
        return ATTRIBS_BACKUP;
    if (aclChecked()) {
        bool aclDiffers;
        // An old record without an ACL differs as soon as the new one has one. The ctime test for
        // VREX applies here just when the old record had an ACL, unlike for directories.
        if (o->dep.aclSize != 0)
            aclDiffers = o->dep.aclSize != n->dep.aclSize ||
                         (!cluster && o->dep.aclChecksum != n->dep.aclChecksum) ||
                         (cluster && o->dep.ctime != n->dep.ctime);
        else
            aclDiffers = n->dep.aclSize != 0;
        if (aclDiffers || o->dep.xattrSize != n->dep.xattrSize ||
            o->dep.xattrChecksum != n->dep.xattrChecksum)
            return ATTRIBS_BACKUP;
    }
    // Size, mtime and, where checked, ACL and extended attributes agree at this point, so the data
    // need not be sent again. A chmod from 644 to 600, a new owner or a new inode number gives
    // ATTRIBS_UPDATE.
    if (o->dep.uid != n->dep.uid || o->dep.gid != n->dep.gid)
        return update();
    if (o->dep.inode == n->dep.inode && o->dep.mode == n->dep.mode)
        return (o->bindInfo & ATTRIB_BIND_OLD_FORMAT) ? update() : ATTRIBS_EQUAL;
    return update();
}

// Without a date, 1 means that mcNum or the attributes differ, and the comparison may stamp n as
// an update. With a date, o is not looked at and 1 means that n was modified after it.
int fioCmpRoot(Attrib *o, Attrib *n, nfDate *date) {
    if (date == nullptr)
        return (o->mcNum != n->mcNum || fioCmpAttribs(o, n, nullptr) != 0) ? 1 : 0;
    nfDate m;
    fioAttrToNfdate(n, &m, 1);
    return dateCmp(&m, date) > 0 ? 1 : 0;
}

// Either time being later is enough, so this is no ordering: with mtime 10 and ctime 5 against
// mtime 8 and ctime 7, each record counts as newer than the other. Do not sort with it.
int fioCmpforNewer(const Attrib *a, const Attrib *b) {
    return (a->dep.mtime > b->dep.mtime || a->dep.ctime > b->dep.ctime) ? 1 : 0;
}

// ---- Setting ----------------------------------------------------------------------

int FIOChgAttrib(fileSpec_t *spec, Attrib *attrib) {
    if (attrib == nullptr)
        return 0;
    const char *name = spec ? fmGetFullName(spec) : nullptr;
    if (name == nullptr)
        return 102;
    fioApplyFailure failure{};
    // The descriptor -1 makes the call work by name. EPERM and EROFS get codes of their own; the
    // caller sees other failures as RC_ATTRIBS_NOT_SET.
    if (fioSetOwnerModeTimes(-1, name, attrib, FIO_APPLY_OWNER | FIO_APPLY_MODE | FIO_APPLY_TIMES,
                             &failure) == 0)
        return 0;
    TRACE(TR_GENERAL, "FIOChgAttrib: %s failed, errno %d, for %s\n", failure.call, failure.err,
          name);
    if (failure.err == EPERM)
        return 106;
    if (failure.err == EROFS)
        return 158;
    return RC_ATTRIBS_NOT_SET;
}

int FIOChgUtime(fileSpec_t *spec, Attrib *attrib) {
    if (spec == nullptr || attrib == nullptr) {
        TRACE(TR_FIOATTRIBS, "FIOChgUtime: fileSpec(%p), attrP(%p): invalid parameters!\n",
              (void *)spec, (void *)attrib);
        return 109;
    }
    const char *name = fmGetFullName(spec);
    if (name == nullptr)
        return 102;
    int64_t at, mt;
    fioAttribTimes(attrib, &at, &mt);
    // Objects with an ACL or extended attributes on this file system have their times set through
    // a DMAPI handle, which needs an existing session; none is created here and 906 is returned
    // instead. Everything else takes the ordinary path below.
    if (attrib->fsType == FS_TYPE_VREX &&
        (attrib->dep.aclSize != 0 || attrib->dep.xattrSize != 0)) {
        uint64_t sid = dmiGetSid();
        if (sid == 0) {
            TRACE(TR_FIOATTRIBS, "FIOChgUtime: cannot use dm_set_fileattr(), NO_SESSION!\n");
            return 906;
        }
        xdsm_handle_t handle{};
        if (handleSetWithPath(&handle, name) != 1)
            return -1;
        dm_fileattr_t fa{};
        fa.fa_atime = (int32_t)at;
        fa.fa_mtime = (int32_t)mt;
        // A recorded mtime of 0 counts as unknown: here just the access time is set, and on the
        // ordinary path nothing is.
        unsigned mask = attrib->dep.mtime != 0 ? (DM_AT_ATIME | DM_AT_MTIME) : DM_AT_ATIME;
        int ok = XDSMAPI::getXDSMAPI()->setFileAttr(sid, handle, DM_NO_TOKEN, mask, &fa);
        // Freed before the result is looked at, so that a failed call does not leave the handle
        // behind.
        handleFree(&handle);
        if (ok != 1)
            return -1;
        TRACE(TR_FIOATTRIBS, "FIOChgUtime: mask(%x) succeeded!\n", mask);
        return 0;
    }
    TRACE(TR_FIOATTRIBS,
          "FIOChgUtime: not a VREX file system or doesn't have ACLs, issue utime()...\n");
    if (attrib->dep.mtime == 0)
        return 0;
    fioApplyFailure failure{};
    if (fioSetOwnerModeTimes(-1, name, attrib, FIO_APPLY_TIMES, &failure) != 0) {
        TRACE(TR_FIOATTRIBS, "FIOChgUtime: %s failed for %s, errno %d\n", failure.call, name,
              failure.err);
        return -1;
    }
    return 0;
}

// Puts the access time back after an object has been read. It returns 1 only when the time was
// really reset; 0 covers both "nothing to do" and failure. A failure shows up as message 1800 and
// in GlobalRC, not in the result.
int fioResetBackupDate(Attrib *attrib, fileSpec_t *spec) {
    if (attrib == nullptr || spec == nullptr)
        return 0;
    Attrib now{};
    int rc = fioGetAttrib(spec, &now, 0);
    // The access time comes from stat, which succeeded in both of these cases, so the comparison
    // below can still be made.
    if (rc == RC_ACL_INFO_FAILED || rc == RC_XATTR_INFO_FAILED)
        rc = 0;
    if (rc == 0 && now.dep.atime == attrib->dep.atime)
        return 0;
    if (rc == 0) {
        rc = FIOChgUtime(spec, attrib);
        if (rc == 0)
            return 1;
    }
    const char *name = fmGetFullName(spec);
    char *text = nullptr;
    nlLogsprintf(&text, 1800, name ? name : "", "fioResetBackupDate", rc);
    if (text != nullptr)
        VUD_FREE(text);
    GlobalRC::Instance()->set(1800);
    return 0;
}

// Selects mtime with 1 and atime with 3, and converts in the local time zone. 2 gives the
// minus-infinite date, and any other value leaves *date unchanged, though the result is 0 there
// too.
int fioAttrToNfdate(const Attrib *attrib, nfDate *date, int which) {
    if (attrib == nullptr || date == nullptr)
        return 0;
    time_t t;
    if (which == 1)
        t = attrib->dep.mtime;
    else if (which == 3)
        t = attrib->dep.atime;
    else {
        if (which == 2)
            dateSetMinusInfinite(date);
        return 0;
    }
    struct tm tm;
    localtime_r(&t, &tm);
    dateConvert(&tm, date);
    return 0;
}

int fioCopyAttrib(Attrib *dest, const Attrib *source) {
    if (dest == nullptr || source == nullptr)
        return 109;
    *dest = *source;
    return 0;
}

int fioResetAttrib(fileSpec_t *spec) {
    const char *name = spec ? fmGetFullName(spec) : nullptr;
    if (name == nullptr)
        return 102;
    // The record is zero apart from the mode, which is harmless because the mask asks for the mode
    // alone; adding other bits would set owner 0 or zero times.
    Attrib a{};
    a.dep.mode = 0600;
    fioApplyFailure failure{};
    if (fioSetOwnerModeTimes(-1, name, &a, FIO_APPLY_MODE, &failure) != 0)
        return TransErrno(failure.err, "fioResetAttrib:chmod");
    return 0;
}

// Adds 9 bytes to each part that is present and 1 to the total: a file of 1000 bytes with an ACL
// of 50 gives 1009 + 59 + 1 = 1069. A directory's own size is ignored, and an object with no parts
// gives 0.
uint64_t fioApproxSize(const Attrib *a) {
    if (a == nullptr)
        return 0;
    uint64_t size = 0;
    if (fioObjType(a) != ATTRIB_KIND_DIR && a->objSize != 0)
        size += a->objSize + 9;
    if (a->dep.aclSize != 0)
        size += a->dep.aclSize + 9;
    if (a->dep.xattrSize != 0)
        size += a->dep.xattrSize + 9;
    return size != 0 ? size + 1 : 0;
}

// ---- File systems ------------------------------------------------------------------

int fioFsIsCaseSensitive(uint32_t, const char *, int) {
    return 1;
}

int fioCheckIfVmp(const char *path) {
    if (!IsVirtual(path))
        return 0;
    return fsIsVmpValid(path, fsOptFollowSymbolic() == 1 ? 1 : 0, 0);
}

// Returns 0 in every case and writes out only when the expansion worked, so the caller should put
// a usable value there first. The buffer needs room for PATH_MAX bytes. It may be the same as
// path, because the result is built separately before it is copied.
int fioFileSpaceExpand(const char *path, char *out) {
    if (path == nullptr || out == nullptr)
        return 0;
    const char *prefix = nullptr;
    // The match includes the slash after the prefix, but the prefix kept does not. The slash thus
    // stays with the rest: if "/.:" resolves to "/cells/x", then "/.:/fs/a" becomes
    // "/cells/x/fs/a".
    if (StrnCmp(path, "/.:/", 4) == 0)
        prefix = "/.:";
    else if (StrnCmp(path, "/:/", 3) == 0)
        prefix = "/:";
    if (prefix == nullptr)
        return 0;
    // The prefix's real directory, resolved without entering it.
    char real[PATH_MAX];
    if (realpath(prefix, real) == nullptr)
        return 0;
    struct stat st;
    if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    std::string expanded = std::string(real) + (path + StrLen(prefix));
    // A result that would not fit with its terminator is dropped, and out keeps its former
    // content.
    if (expanded.size() < PATH_MAX)
        memcpy(out, expanded.c_str(), expanded.size() + 1);
    return 0;
}
