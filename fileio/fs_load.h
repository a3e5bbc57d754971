// Loading a plain server file-space table from the storage server: the
// normal load (the node's file spaces, after making the server load a
// backup set's table of contents when the table names one and has no token
// yet) and the object-set load (the file spaces inside a backup set, with
// the server's volume and confirmation requests served on the way).
//
// Both hold the table mutex for their whole run and the session lock from
// the preparation on; the mutex is always taken first and released last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct corrSTable_t;
struct Sess_o;
class ZolStatusOutput;

// Return codes of the loads beside those of the verb exchanges.
constexpr int RC_LOAD_NO_STATUS_OUTPUT = 131; // a volume request and nobody to ask
constexpr int RC_LOAD_TOC_ABORTED = 244;      // the server aborted the table-of-contents load
constexpr int RC_LOAD_NO_BACKUPSET = 42;      // no backup set to load
constexpr int RC_LOAD_TOC_TIMEOUT = 245;      // the table of contents never became ready

// How long the table-of-contents load polls before it gives up: at most
// this many LoadToc verbs, and at most this many seconds of waiting in all.
constexpr unsigned LOAD_TOC_MAX_POLLS = 1000;
constexpr unsigned LOAD_TOC_MAX_WAIT_SECONDS = 3600;

// 102 without private data; the object-set load for table types 1 and 2,
// the normal load otherwise.
int ctGetTable(corrSTable_t *table, Sess_o *session);
// Stores the token (without the mutex) and loads as ctGetTable.
int ctGetTableForToken(corrSTable_t *table, Sess_o *session, uint32_t token);

// What the backup-set steps of a load (plain or pooled table) need of their
// table: the backup-set names and data type of the query, the volume name
// and type of a volume request, and who answers one (may be null).
struct fsBackupSetContext {
    const char *backupSetNames;
    uint8_t backupSetDataType;
    const char *volumeName;
    uint8_t volumeType;
    ZolStatusOutput *statusOutput;
};

// One backup set the server listed.
struct fsBackupSetRef {
    std::string name;
    uint8_t tocExists;
    uint64_t id;
};

// The backup sets of the session's node whose names match: 0, 2 when there
// is none (the server's 42 or 2), or the failing code.  Sets of a newer
// format than this client reads are skipped; the server's confirmations and
// volume requests are answered on the way.
int fsQueryBackupSets(Sess_o *session, const fsBackupSetContext &ctx,
                      std::vector<fsBackupSetRef> &sets);
// Serves the server's request for a backup-set volume: 0 when the reply
// went out, 102, 131 without a status output for a request other than the
// first volume, or the send's code.
int fsServeVolumeRequest(Sess_o *session, const fsBackupSetContext &ctx, int request);
// Makes the server load the table of contents of one backup set and polls
// until it is ready, within the limits above: 0 with its token, 102, 244
// when the server aborted, 245 when it never became ready, or the code.
int fsLoadTocOfSet(Sess_o *session, const char *setName, uint64_t setId, uint32_t *token,
                   unsigned *verbsSent);

// Test hook: replaces the delay between two polls (milliseconds); null
// restores the platform delay.
void fsLoadSetPollDelayForTesting(void (*delay)(int ms));
