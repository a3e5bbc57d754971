// The snapshot volume list of a request: one entry per volume, file space or
// filer volume that the request reads through a snapshot (a LinkedList_t
// whose item destructor is baDeleteSnapVolEntry and whose find callback is
// snapVolSearchOnFsName), and the volume node handed to the plug-in for an entry.
#pragma once

#include <cstdint>

#include "foundation/linked_list.h"

struct zimSnapVolumeList_t;
struct backupSpec;

struct snapVolEntry_t {
    char *volName;     // the volume, file space or filer volume
    char *snapVolName; // its path inside the snapshot, once known
    char *snapName;    // the NAS snapshot name, or the first start name
    char *startName2;
    char *startName3;
    uint8_t volKind;   // 11 for a NAS ".snapshot" directory
    char *nodeText;    // copied into the volume node when set
    char *extraText;
    uint32_t word;
    int32_t clusterDisk;
};

// A new entry for the volume name (copied); null when memory runs out.
snapVolEntry_t *baNewSnapVolEntry(const char *volName);
// Frees the seven strings and the entry; 0.
int baDeleteSnapVolEntry(snapVolEntry_t *entry);
// Deletes the request's volume list with its entries and clears it.
void baFreeRequestVolumeList(backupSpec *request);
// The item destructor of the list.
void baSnapVolEntryDestructor(void *entry);
// The find callback (the client file-space table has a SearchOnFsName of
// its own): volName against the key without regard to case: 0 equal, 2 when the entry
// sorts first, 1 otherwise.
dsCompare_t snapVolSearchOnFsName(void *item, void *key);

// Fills a zeroed volume node for the entry: its source name the entry's
// volume name (for provider 5 as it stands, else without a UNC form), its
// kind 1.  0, 109 or 102.
int BaPrepareSnapshotVolumeInfo(zimSnapVolumeList_t *node, const snapVolEntry_t *entry,
                                uint8_t provider);
