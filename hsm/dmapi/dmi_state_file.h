// The DMAPI state files: the state file of each managed file system
// (".Tarnwell/dmiFSState" under its mount point, carrying the state
// attribute "KIVStat" and the no-space attribute "KIVNoSp") and the node's
// global state file, which holds the node's two switches and maps the
// DMAPI handle of every managed file system to the handle of its state
// file, so that code holding only a handle finds the state file.
//
// The global file is a cache of the table of managed file systems: it is
// rebuilt whenever it is missing, too short or holds a record it cannot
// read.  Writers of the global file hold the global lock (a named lock
// under /etc/pelk/Tarnwell); readers wait, for a bounded time, while
// another process holds it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsm/dmapi/dmi_recovery.h"
#include "hsm/dmapi/xdsm_handle.h"

constexpr const char *DMI_STATE_FILE_NAME = ".Tarnwell/dmiFSState";
constexpr const char *DMI_STATE_FILE_TEXT = "This file contains DMAPI attributes, do not delete!";
constexpr const char *DMI_STATE_ATTR = "KIVStat";
constexpr size_t DMI_STATE_ATTR_SIZE = 1020;
constexpr size_t DMI_STATE_NAME_SIZE = 1000;

constexpr const char *DMI_GLOBAL_STATE_DIR = "/etc/pelk/Tarnwell";
constexpr const char *DMI_GLOBAL_STATE_LOCK = "/config/dmiFSGlobalState.pid";
constexpr const char *DMI_GLOBAL_STATE_FILE = "/etc/pelk/Tarnwell/config/dmiFSGlobalState";
constexpr const char *DMI_TEMP_DIR = "/etc/pelk/Tarnwell/config";
constexpr const char *DMI_TEMP_PREFIX = "trnwl";
constexpr size_t DMI_GLOBAL_RECORD_SIZE = 72;
constexpr size_t DMI_GLOBAL_HANDLE_SIZE = 32;
// Mode of the global file: the owner (root or the space-management user)
// writes, its group reads.
constexpr unsigned DMI_STATE_FILE_MODE = 0640;
// Mode of a managed file system's state file: the owner writes, everyone
// reads.  Its attributes (whether recall and migration are enabled, the
// owning node's last sign of life, the no-space record) are no secret, and
// an ordinary user's command reads them through the root daemon, which
// reads an attribute only of a file the caller may read itself.
constexpr unsigned DMI_FS_STATE_FILE_MODE = 0644;

// The state attribute, host byte order, 1,020 bytes.
struct dmiStateAttr_t {
    uint32_t recall;   // flags bit 0
    uint32_t migrate;  // flags bit 1
    uint32_t further1; // flags bit 2
    uint32_t further2; // flags bit 3
    uint32_t time;
    char name[DMI_STATE_NAME_SIZE]; // zero-terminated
};
void dmiStateAttrEncode(const dmiStateAttr_t &attr, unsigned char out[DMI_STATE_ATTR_SIZE]);
// Reads length bytes (missing ones count as zero); the name is always
// terminated.
void dmiStateAttrDecode(const unsigned char *in, size_t length, dmiStateAttr_t *attr);

// One record of the global file.
struct dmiGlobalRecord_t {
    unsigned char fsHandle[DMI_GLOBAL_HANDLE_SIZE];
    uint32_t fsLength;
    unsigned char stateHandle[DMI_GLOBAL_HANDLE_SIZE];
    uint32_t stateLength;
};
void dmiGlobalRecordEncode(const dmiGlobalRecord_t &rec, unsigned char out[DMI_GLOBAL_RECORD_SIZE]);
// false when either length field is not 32 (an older format or a damaged
// file).
bool dmiGlobalRecordDecode(const unsigned char in[DMI_GLOBAL_RECORD_SIZE], dmiGlobalRecord_t *rec);

// What a scan of the global file's records found.
enum dmiGlobalScan_t {
    DMI_SCAN_FOUND = 0,   // a record holds the handle; *stateHandle filled
    DMI_SCAN_END = 1,     // the records end without it (at a record boundary)
    DMI_SCAN_CORRUPT = 2, // a record with a length field other than 32
    DMI_SCAN_TORN = 3,    // the file ends inside a record
    DMI_SCAN_IOERROR = 4, // a read or a positioning failed (errno)
};
// Scans the records of the global file open on fd (from offset 4) for the
// file-system handle fsHandle (byField 0) or the state-file handle (byField
// 1).  A file-system handle is compared over the length its record states.
// With checkLengths false a record's length fields are not checked (the
// second search after a rebuild).  *recordEnd is the offset after the last
// whole record read.
dmiGlobalScan_t dmiScanGlobalState(int fd, const xdsm_handle_t &handle, int byField,
                                   bool checkLengths, xdsm_handle_t *stateHandle,
                                   uint64_t *recordEnd);

// The state of a file system from its state file's attribute: flags bits
// 0 to 3 and the time.  0; -1 with errno.
int dmiGetFSState(uint64_t sid, xdsm_handle_t *stateHandle, fsmState *state);
// Writes flags bits 0 to 3 and the time, the stored name kept.  A session
// of all bits set is the process's own.  0; -1 with errno.
int dmiSetFSState(uint64_t sid, xdsm_handle_t *stateHandle, fsmState *state);
// Creates the state file of the file system, its state attribute (recall
// and migration enabled) and its record in the global file.  0; -1.
int dmiCreateFSState(uint64_t sid, const char *fsName);
// Restores the state attributes of every managed file system that lost
// them and rebuilds the global file (its switches kept).  0; -1.
int DmiRecoverFSState(uint64_t sid);
// The state-file handle of the file system named fsName, or (fsName null)
// of the file system of handle (isFsHandle 1: handle is the file system's
// own).  0 with *result a new handle (handleFree); -1 with errno.
int dmiGetFSStateHandle(uint64_t sid, xdsm_handle_t handle, int isFsHandle,
                        xdsm_handle_t *result, const char *fsName);
// The mount point stored in the state attribute of the file system of
// handle: 0 with *fsName a new copy (VUD_FREE); -1.
int dmiGetFSName(uint64_t sid, xdsm_handle_t *handle, char **fsName);
// Rewrites the global file from the table of managed file systems; with
// keepSwitches the switches word stays (when the file holds one).  The
// caller holds the global lock.  0; -1.
int DmiCreateGlobalStateFile(uint64_t sid, const char *path, int keepSwitches);
// The node's switches into flags bits 0 and 1.  0; -1 (bits 0 and 1
// cleared when the file is unusable).
int dmiGetGlobalState(uint64_t sid, fsmState *state);
// Writes flags bits 0 and 1 as the node's switches; the records stay.
int dmiSetGlobalState(uint64_t sid, fsmState *state);
// Removes the file system's record from the global file, its state
// attribute and its state file.  0; -1.
int dmiRemoveFSState(const char *fsName);

// The global lock: 0 when held (counted again when this thread holds it
// already); -1 after five tries 5 seconds apart (message 9545).
int dmiAcquireGlobalLock();
void dmiReleaseGlobalLock();

// The state-file path of a mount point into buffer; false when it does not
// fit.
bool dmiStateFilePath(const char *fsName, char *buffer, size_t size);

// Test seams: the sleep between lock tries and read-access polls (null:
// the real sleep), and how many polls a reader waits for the global lock
// before it gives up with EBUSY.
typedef void (*dmiStateSleepFn)(unsigned seconds);
void dmiSetStateSleep(dmiStateSleepFn sleep);
void dmiSetReadWaitPolls(unsigned polls);
