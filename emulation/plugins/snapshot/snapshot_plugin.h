// What a test shares with the snapshot plug-in stand-in (libPiSnapshot.so):
// the arguments of each entry call as the recorder keeps them, and the hook
// answer that asks the stand-in for its own behaviour.
//
// Every entry is recorded under its own name ("initialize", "initializeSet",
// "preStart", "start", "status", "postStart", "action", "end", "cancel",
// "terminate", "errorInfo", "init") with a snapPluginCall as its input; the
// output of "status" is the status record as it left the entry, of "start"
// the start record.  A test's hook answers with the entry's code, or with
// SNAPPI_DEFAULT for what the stand-in does itself:
//
// - "init", "preStart", "postStart", "action", "errorInfo": 0.
// - "initialize": a new handle (from 0x5A01) for the volume; "initializeSet"
//   a set handle 0x5E01 through the pointer.
// - "start": for a volume that is a directory here, a frozen copy of its
//   tree at "VOLUME/.zimsnap.HANDLE", every file a reflink clone (the file
//   system must clone: XFS or btrfs; plug-in code 14 when it cannot), whose
//   path is the virtual volume name; for a filer volume (a name without
//   "/") that is a directory below the filer root (the environment variable
//   VUD_SNAPSHOT_PI_FILER_ROOT), a frozen copy named "zimsnap.HANDLE" in
//   the ".snapshot" directory of that directory, as a filer shows its
//   snapshots, whose name is the virtual volume name; for any other volume
//   the name is the source name with "/.snapshot" after it and nothing is
//   made.  The other
//   three names are "n1", "n2", "n3".
// - "end", "cancel", "terminate": the snapshot's watch ends and its frozen
//   copy is removed.
// - "status": waits while the snapshot is neither ended, cancelled nor
//   terminated, then answers status 1.
//
// The criteria the stand-in gives the plug-in table come from the
// environment variable VUD_SNAPSHOT_PI_CRITERIA ("version,stack,provider,
// functions,file systems", numbers as strtoul reads them) when it is set,
// else {1, 3, 4, 0x2001, 0}.
#pragma once

#include <cstdint>

struct zimSnapVolumeList_t;

struct snapPluginCall {
    uint32_t handle;    // snapshot or set handle
    uint32_t phase;     // initialise phases; the end's operation-failed flag;
                        // the cancel's snapshot type; the action's type
    uint32_t setHandle; // the set handle of the initialise passes
    zimSnapVolumeList_t *volume;
    uint8_t *options;   // the 48-byte options record
    void *data;         // the snapshot data, start record, status record,
                        // action request or error information
    void *data2;        // the action result; the set handle pointer
};

constexpr int SNAPPI_DEFAULT = 0x7fff;
