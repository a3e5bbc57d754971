// Attributes of a local object: read from the file system, compared with
// the version the server knows, and set back on a restored object.
#pragma once

#include <cstdint>

#include "fileio/net_attrib.h"

struct fileSpec_t;
struct migStatus;
struct stat;
class mountedFSTable;

// The type word (Attrib::attrFlags).  Bits 0-2 the object type, bits 3-5
// its kind.
constexpr uint16_t ATTRIB_KIND_FILE = 0x01;    // object type: file
constexpr uint16_t ATTRIB_KIND_DIR = 0x02;     // directory
constexpr uint16_t ATTRIB_KIND_SPECIAL = 0x04; // character or block device, FIFO
constexpr uint16_t ATTRIB_KIND_OTHER = 0x06;   // socket, any other mode
constexpr uint16_t ATTRIB_SUBKIND_ORDINARY = 0x08;
constexpr uint16_t ATTRIB_SUBKIND_LINK = 0x10;        // a symbolic link (object type 1)
constexpr uint16_t ATTRIB_SUBKIND_MOUNT_POINT = 0x18; // the mount point of a file system
constexpr uint16_t ATTRIB_SUBKIND_VIRTUAL = 0x20; // a virtual mount point or a foreign directory
constexpr uint16_t ATTRIB_SUBKIND_LOOP = 0x30;    // a looping symbolic link
// Kept for the callers that test for a directory found without mount list.
constexpr uint16_t ATTRIB_FLAG_DIR_NO_MOUNTS = ATTRIB_SUBKIND_ORDINARY;
constexpr uint16_t ATTRIB_TYPE_USABLE = 0x0240; // set with object types 1, 2 and 4
constexpr uint16_t ATTRIB_TYPE_NO_ATTRIBS = 0x0080;
constexpr uint16_t ATTRIB_TYPE_HARD_LINKS = 0x0100;
constexpr uint16_t ATTRIB_TYPE_ACL_FAILED = 0x4000;
constexpr uint16_t ATTRIB_TYPE_XATTR_FAILED = 0x8000;
constexpr uint16_t ATTRIB_TYPE_LINK = 0x0251; // a symbolic link read without following
constexpr uint16_t ATTRIB_TYPE_READ_FAILED = 0x0086;

inline unsigned fioObjType(const Attrib *a) {
    return a->attrFlags & ATTRIB_FLAG_KIND_MASK;
}
inline bool fioIsSymlinkAttrib(const Attrib *a) {
    return (a->attrFlags & ATTRIB_FLAG_LINK_MASK) == ATTRIB_SUBKIND_LINK;
}

// Results of fioCmpAttribs.
constexpr int ATTRIBS_EQUAL = 0;
constexpr int ATTRIBS_UPDATE = -1;
constexpr int ATTRIBS_BACKUP = 1;

// Warnings of fioGetAttrib: the record is complete but for the ACL (438) or
// extended-attribute information (439).
constexpr int RC_ACL_INFO_FAILED = 438;
constexpr int RC_XATTR_INFO_FAILED = 439;
// Warning of the restore side: the object and its data are there, but its
// owner, mode or times could not all be set (the trace names the call).
constexpr int RC_ATTRIBS_NOT_SET = 440;

// Fills the attribute record of the object the file spec names (its full
// name): stat when follow is 1, lstat otherwise.  The record is cleared
// first.  A symbolic link read without following has type 0x251; files,
// directories and special files get 0x240 and their kind; other objects 0x80.
// 0; 196 below /proc and /dev/pts; 106 for EINVAL; the errno translation
// of a failed stat (104 not found ...), the record then typed 0x80 or 0x86;
// 438 or 439 when the ACL or extended-attribute information failed.
int fioGetAttrib(fileSpec_t *spec, Attrib *attrib, int follow);

// The attributes through the DMAPI file-state layer: the migration state
// into status, and (when attrib is given) the record.  With useSaved the
// stat data saved in status is used and no DMAPI request is made.  The
// mount-point table is not consulted here: a directory whose device differs
// from its parent's is a mount point.
int smGetAttrib(fileSpec_t *spec, mountedFSTable *table, Attrib *attrib, int useSaved,
                migStatus *status);

// The fields of a stat record, with the given type word.
void CopyStatToAttrib(Attrib *attrib, const struct stat *st, uint16_t type);
// 2 directory, 1 regular file, 0x10 symbolic link, 4 devices and FIFOs, 6
// anything else.
unsigned GetFileType(unsigned mode);
int IsSocketFile(const Attrib *attrib);

// Compares the version the server knows (old) with the object now (new):
// ATTRIBS_EQUAL, ATTRIBS_UPDATE (only the attributes changed; new gets
// attrOnly and old's build and modification levels) or ATTRIBS_BACKUP.
int fioCmpAttribs(Attrib *oldAttr, Attrib *newAttr, void *ignored);
// Without a date: 1 when the class number or the attributes differ; with a
// date: 1 when new's modification time lies after it.
int fioCmpRoot(Attrib *oldAttr, Attrib *newAttr, nfDate *date);
// 1 when a's modification or change time is later than b's.
int fioCmpforNewer(const Attrib *a, const Attrib *b);
void fioAttrOnlyUpdate(const Attrib *oldAttr, Attrib *newAttr);
void fioTraceBuildMod(uint8_t build, uint8_t mod);

// Sets owner (when the process is root or the owner), mode and times on the
// object, never through a symbolic link at its name (a link gets owner and
// times, no mode).  0; 106 for EPERM, 158 for a read-only file system; any
// other failure RC_ATTRIBS_NOT_SET.  A null record changes nothing (0).
int FIOChgAttrib(fileSpec_t *spec, Attrib *attrib);
// Puts back access and modification time (access time now for a record of
// the old form); through DMAPI on the cluster file system when the object
// has an ACL or extended attributes.  0; nothing for a zero modification
// time; -1 when a call fails; 109 for null arguments; 102 without a name;
// 906 without a DMAPI session where one is needed.
int FIOChgUtime(fileSpec_t *spec, Attrib *attrib);
// Puts back the access time a read changed: 1 when it did, else 0.
int fioResetBackupDate(Attrib *attrib, fileSpec_t *spec);
// which 1 the modification time, 3 the access time (local time), 2 minus
// infinity; other values leave the date.  0.
int fioAttrToNfdate(const Attrib *attrib, nfDate *date, int which);
int fioCopyAttrib(Attrib *dest, const Attrib *source);
// Mode bits 0600: 0 or the translation of the chmod failure.
int fioResetAttrib(fileSpec_t *spec);
// The size of the object's block stream.
uint64_t fioApproxSize(const Attrib *attrib);

// Copies the fields the record holds twice (mode, owner, ACL and
// extended-attribute sizes and checksums) from the platform part to the top
// level, where the top level is empty (a record received from the server
// fills only the platform part).
void fioAttribFillTop(Attrib *attrib);

// 1: every file system is case-sensitive on this platform.
int fioFsIsCaseSensitive(uint32_t typeCode, const char *typeName, int ignored);

// When the path is one of the VIRTUALMOUNTPOINT paths, fsIsVmpValid of it
// (following symbolic links as FOLLOWSYMBOLIC says, without messages); 0 when
// it is none of them.
int fioCheckIfVmp(const char *path);

// When path begins with the cell-relative prefix "/.:/" or "/:/", writes the
// real directory of the prefix followed by the rest of the path to out (room
// for PATH_MAX bytes); otherwise, or when the prefix cannot be resolved, out
// is left untouched.  The working directory is never changed.  Returns 0.
int fioFileSpaceExpand(const char *path, char *out);
