// User and group names for display, and the object information of queries.
#pragma once

#include "foundation/dates.h"
#include "platform/wire_fields.h"

// Size of a name buffer: a name of up to 64 characters and its terminator.
constexpr unsigned PS_NAME_BUFFER_LEN = 65;

// Writes the name of uid into buffer (PS_NAME_BUFFER_LEN bytes): the
// decimal id when the user database has none; "root" for uid 0; a name
// longer than 64 characters shortened to its first 53, "/" and the id.
// Nothing when buffer is null.
void UidToName(unsigned uid, char *buffer);

// The same for groups (no special case for 0).
void GidToName(unsigned gid, char *buffer);

// Object information for queries.
struct PSObjInfo {
    unsigned char reserved[16]; // not touched here
    char owner[PS_NAME_BUFFER_LEN];
    char group[PS_NAME_BUFFER_LEN];
    nfDate modTime;
};

// Owner and group names and the local modification time of dep; returns
// the seconds of the packed date.
int psGetObjAttributes(const AttribDep *dep, PSObjInfo *info);
