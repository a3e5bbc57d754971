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

struct corrSTable_t;
struct Sess_o;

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

// Test hook: replaces the delay between two polls (milliseconds); null
// restores the platform delay.
void fsLoadSetPollDelayForTesting(void (*delay)(int ms));
