// The snapshot-difference backup of a NAS file space: connect to the filer
// through the snapshot plug-in, check its software level, choose between a
// first base snapshot, a new base snapshot and a difference against the
// base the server remembers, run it, point the request at the new snapshot
// and keep the new base.  The entries of a change database go, one by one,
// to baSnapDiffCallBack (backup/snapdiff_entries.cpp).
#pragma once

#include <cstdint>

#include "snapshot/pi_snapshot.h"

class SnapdiffDB;
struct backupPrivObject_t;
struct backupSpec;
struct fileSpec_t;
struct LinkedList_t;
struct Sess_o;

// Snapshot actions of the NAS provider.
constexpr unsigned char SNAPDIFF_CREATE_BASE = 0;
constexpr unsigned char SNAPDIFF_PERFORM = 1;
constexpr unsigned char SNAPDIFF_CONNECT = 3;
constexpr unsigned char SNAPDIFF_CIFS_MOUNTPOINT = 4;
constexpr unsigned char SNAPDIFF_CREATE_NEW_BASE = 5;

// The four flags of the base snapshot information.
struct snapDiffFlags {
    int baseByUs;   // bit 1: the base is a snapshot this client made
    int unicode;    // bit 2: the difference runs with the file access protocol
    int fullIncr;   // bit 4: a full incremental is due
    int downLevel;  // bit 8: the filer does not offer the file access protocol
};

// The filer information record of the connect action (28 bytes).
struct snapFilerInfo {
    uint16_t filerHandle;
    uint16_t pad;
    uint32_t softwareMajor, softwareMinor, softwareMicro;
    uint32_t apiMajor, apiMinor;
    uint32_t fileAccessProtocol; // 1 offered
};
static_assert(sizeof(snapFilerInfo) == 28, "filer information record");

// Offsets of the difference input (68 bytes) and output (32 bytes) records;
// address slots hold record handles.
constexpr size_t SDIN_HANDLE = 0, SDIN_MOUNT_POINT = 4, SDIN_VOLUME = 8, SDIN_BASE_NAME = 12,
                 SDIN_BASE_TIME = 16, SDIN_CREATE_DIFF = 24, SDIN_BASE_BY_US = 28,
                 SDIN_DB_PATH = 32, SDIN_KEEP_OPEN = 36, SDIN_DELETE_DB = 40, SDIN_DRIVE = 44,
                 SDIN_NO_DB = 48, SDIN_FILTER_ASCII = 52, SDIN_GEN_LIST = 56,
                 SDIN_PROTOCOL = 60, SDIN_LIST_NAME = 64;
// The name slot carries on entry the handle of a 256-byte buffer that the
// plug-in fills with the snapshot's name; the database slot the handle of
// a SnapdiffDB* cell that the plug-in sets to the change database it made
// (keys: the changed paths below the volume's root, each beginning with
// "/"), which the caller owns from then on.
constexpr size_t SDOUT_TYPE = 0, SDOUT_NAME = 4, SDOUT_TIME = 8, SDOUT_DB = 16,
                 SDOUT_OLDER_AS_BASE = 24, SDOUT_NORMAL_INCR = 28;
constexpr size_t SNAPDIFF_NAME_SIZE = 256;

// The records of the CIFS share action (4), the caller's own: the input
// holds the filer handle (16 bits, padded) and the handle of the share's
// name; the output the handle of a SNAPDIFF_VOLUME_SIZE buffer that the
// plug-in fills with the filer path of the share ("/vol/VOLUME" for a
// whole volume).
constexpr size_t CIFSIN_HANDLE = 0, CIFSIN_SHARE = 4, CIFSIN_SIZE = 8;
constexpr size_t CIFSOUT_VOLUME = 0, CIFSOUT_SIZE = 4;
constexpr size_t SNAPDIFF_VOLUME_SIZE = 1025;

// Messages the run reported (to the error log and, for 14089, 14090 and
// 14972, to the server's activity log through the request's reporter).
constexpr unsigned SNAPDIFF_MSG_SOFTWARE_LEVEL = 2840;
constexpr unsigned SNAPDIFF_MSG_FILER_REFUSED = 1769;
constexpr unsigned SNAPDIFF_MSG_FULL_INCR = 14089;
constexpr unsigned SNAPDIFF_MSG_FULL_INCR_LATER = 14090;
constexpr unsigned SNAPDIFF_MSG_DOWN_LEVEL = 14972;

// 1 when the filer's software can serve a snapshot difference (7.3 or
// later).
int snapDiffSoftwareSupported(const snapFilerInfo &info);

// Step of the file access protocol: protocol is what the filer offers;
// returns 1 when message 14972 is due.
int snapDiffApplyProtocol(int protocol, snapDiffFlags *flags);

// The action for the base information and createNewBase (0 or 1 default,
// 2 a new base, 3 report later, 4 start over); *message the full-incremental
// message due (0 none).
unsigned char snapDiffChooseAction(int haveBase, int createNewBase, int protocol,
                                   snapDiffFlags *flags, unsigned *message);

// The base-created flag stored with the new base.
int snapDiffBaseCreated(int diffSnapshot, const char *snapshotName);

// One snapshot-difference request as the request processing hands it over
// and reads it back.
struct snapDiffRequest {
    // In.
    const char *fsName;      // the file space (the mount point)
    const char *filer;       // the client file-space entry's remote server
    const char *filerVolume; // and remote volume (for a CIFS share, the share)
    int cifsShare;           // 1: the entry's disk-map result is not 0 and its
                             // type is 27 (CIFS): the filer volume behind the
                             // share is asked of the plug-in
    const char *userId;      // the filer's credentials; the password is
    const char *password;    // copied for the connect and wiped
    int diffSnapshot;        // 1: use the filer's latest snapshot
    int createNewBase;
    const char *stagingDir;  // where the change database goes; null: here
    unsigned char driveLetter;
    LinkedList_t *volumeList; // of snapVolEntry_t: the filer volume's entry is
                              // pointed at the snapshot (null: none to update)
    fileSpec_t *fileSpec;     // pointed at the snapshot when given
    // In and out: the base snapshot the server keeps for the file space.
    char baseName[SNAPDIFF_NAME_SIZE];
    uint64_t baseTime;
    uint32_t fsInfoBits;
    // Out.
    int snapFailFatal;
    const char *errMsgId;
    unsigned char action;
    unsigned snapHandle;     // the control record's, once it is found
    snapFilerInfo filerInfo; // what the filer reported on connect
    char snapPath[4096];     // the file space, "/.snapshot/" and the name
    int olderSnapAsBase;
    int backType;            // 0 when the request runs as an incremental
    SnapdiffDB *snapDiffDb;  // the change database, when the plug-in made one
                             // (the caller's from then on); under the test
                             // flag SNAPDIFFCHANGELOG its entries are written
                             // to "snapdiff.changelog" here
    char volume[SNAPDIFF_VOLUME_SIZE]; // the filer volume the difference ran on
    unsigned messages[4];    // the messages reported, in order
    unsigned messageCount;
    // The server's activity log (cuLogEvent 8) for 14089, 14090 and 14972;
    // null: the error log only.
    void (*logEvent)(void *data, unsigned message, const char *text);
    void *logEventData;
};

// 0 with the request pointed at the new snapshot; -1 when the request
// cannot be served (snapFailFatal set, filer level, connection); 109 no
// control record or volume; 115 invalid action, or a CIFS share that is
// not a whole filer volume; 102; or the failed plug-in step's code.
int baPerformSnapDiff(ZolPISnapshot *driver, snapDiffRequest *request);

// The snapshot difference of one request of the snapshot-difference type
// on the producer thread, after the pre-processing made the filer volume's
// control record: the filer, its volume and the credentials from the
// client file-space entry and the password store, the base snapshot from
// the server file-space entry's information block; the run above; then the
// request and the producer's current file specification read through the
// new snapshot, the client entry marked, the new base and its flags
// written back to the server entry, and the request's snapDiffDb (the
// caller's from then on), olderSnapAsBase and backType set.  0 (also when
// the controller took no snapshot), -1 (snapFailFatal, errMsgId), 109,
// 115, 102 or the failed step's code.  *snapHandle is the handle of the
// filer volume's snapshot as soon as its control record is found, so that
// a failed run can end it (0 otherwise).
int baPerformSnapDiff(backupPrivObject_t *priv, backupSpec *request, ZolPISnapshot *driver,
                      Sess_o *session, unsigned *snapHandle);

// The walk of a change database: every entry, in key order, to
// baSnapDiffCallBack with the context; the first failure ends the walk and
// is returned.
int baWalkSnapDiffDb(SnapdiffDB *db, void *context);

// One entry of a change database: its path, its stored record and the
// walk's context (baSnapDiffContext, backup/snapdiff_entries.h).  0 or a
// failure code.
int baSnapDiffCallBack(const char *path, const unsigned char *record, void *context);
