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
// - "init", "preStart", "postStart", "errorInfo": 0.
// - "action": without a control file 0; with one (the file named by the
//   environment variable VUD_SNAPSHOT_PI_CONTROL, read at each action) the
//   NAS actions of a filer it describes, one line each:
//     filer NAME MAJOR MINOR MICRO PROTOCOL   the connect's answer (3)
//     volume VOLUME DIRECTORY                 the filer volume's live tree
//     share SHARE PATH                        the filer path of a CIFS share (4)
//   Actions 0 and 5 take a snapshot: a copy of the tree (reflink clones
//   where the file system has them, else copied bytes; owners, modes and
//   times kept) at DIRECTORY/.snapshot/NAME, NAME "ZIM_VOLUME_..." unique.
//   Action 1 needs the base snapshot there; it takes the new snapshot (or,
//   without "create difference snapshot", uses the newest other one) and
//   writes a SnapdiffDB of the difference: every path below the volume's
//   root ("/a/b") that is new (create), gone (delete), or differs in type,
//   mode, owner, size, modification time or content (modify); object type
//   2 a directory, 1 anything else; non-7-bit names marked when the input
//   asks to filter them; the file list written beside the database when
//   asked; with "do not use the database" none, and a normal incremental
//   asked for.  An unknown filer, share, volume or base answers 2, a copy
//   or database that cannot be made 14.  The stand-in resolves the
//   records' handles through the client utility table it was handed by the
//   plug-in table's query, so ClientUtilP must be set before the plug-in
//   is loaded (piRecClientUtil).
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

// The environment variable that names the control file of the NAS actions.
constexpr const char SNAPPI_CONTROL_ENV[] = "VUD_SNAPSHOT_PI_CONTROL";

namespace plugrec {
struct Control;
}
// The stand-in's own answer to an action (nas_actions.cpp).
int snapPluginNasAction(plugrec::Control &control, uint8_t *request, uint8_t *result);
