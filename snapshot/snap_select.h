// The choice of snapshots for one backup request, made on the controller's
// thread before the request is queued: whether the request may read from a
// snapshot and through which provider, the NAS checks of a filer volume,
// the plug-in's initialisation (snap_provider.h), the request's volume list
// (one entry per volume, file space or filer volume it reads) and, per
// volume, the driver's control record with its snapshot options (shared by
// every request on that volume, counted in numInUse).  The controller's
// snapState becomes 1 when a first control record is added; snap_take.h
// takes the snapshots and points the requests at them.
//
// The pre-processing itself (baHandleSnapshotPreProcess) is declared for the
// engine in backup/pi_snapshot.h.
#pragma once

#include <cstdint>

#include "snapshot/pi_snapshot.h"

struct backupPrivObject_t;
struct backupSpec;
struct Sess_o;
struct snapVolEntry_t;
class clientOptions;
class ZolIEOptValFs;

// Display names of a provider: "NONE", "PRUA", "VSS", "LINUX LVM",
// "KOLFS2", "NAS", else "Unknown".
const char *baSnapProviderName(uint8_t provider);

// 1 when the request may use a snapshot, else 0; may set snapshotKind (the
// provider, or 0 when refused) and the file specification's
// snapshot-difference flag.  priv and flag are not read.
int baAllowSnapshot(backupPrivObject_t *priv, backupSpec *request, ZolPISnapshot *driver,
                    Sess_o *session, int flag);

// The option values of the INCLUDE.FS statement of the request's file
// space, or null.
ZolIEOptValFs *baSnapshotFsInclude(clientOptions *options, backupSpec *request);

// Fills a zeroed control record for the volume entry: its volume node, its
// snapshot options (the options, then the INCLUDE.FS statement's values;
// a blocked command counts as not set) and the plug-in provider id.  0,
// 109, 102 or the volume node's code; nothing stays allocated on failure.
int BaPrepareSnapshotControl(ZolPISnapshot *driver, backupSpec *request, Sess_o *session,
                             snapControl *control, snapVolEntry_t *entry, uint32_t pluginProvider);

// The request's volume list for a file list: an entry for the request's
// file space and one for each further file space the list's lines name.
// 0, 102, 104 the list cannot be opened.
int BuildSnapListForFileList(backupSpec *request);
