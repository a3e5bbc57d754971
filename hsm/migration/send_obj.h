// The object sender: one object of an open server transaction, its insert
// verb chosen by the transaction type, then its data.
#pragma once

#include <cstdint>

#include "hsm/migration/data_send.h"

class DedupMT;
struct dcObject;
struct fileSpec_t;
struct idObject_t;

// Re-read threshold: larger files whose copy group is not dynamic have
// their attributes read again before the send.
constexpr uint64_t SD_REREAD_SIZE = 104857600;
// A refused size estimate is raised by this much on the next attempt.
constexpr uint64_t SD_ESTIMATE_RAISE = 100 * 1024;
// The objInfo block: header, dependent block and, on a file system that
// ignores case, the case maps of the names.
constexpr unsigned SD_OBJINFO_SIZE = 1536;
// High-level names longer than this carry a five-byte case-map length.
constexpr size_t SD_CASE_MAP_LONG_NAME = 1024;
// An invalid transaction type.
constexpr int SD_RC_INVALID_TYPE = 109;

// The size estimate of an object of size bytes: whole kilobytes, 100 KiB
// more when the server refused the last one; 0 for an empty object.
uint64_t sdSizeEstimate(uint64_t size, int raised);

// Sends the object of block inside the open transaction: 0 or the first
// failure (verbs and data paths unchanged).  The migration layer passes
// null for the cache, the group, the id and the deduplicator.
int sdSendObj(Sess_o *session, TxnBlock *block, dsStatusCallback callback, void *data,
              dsConfirmSet *confirms, int compressAlways, idObject_t *owners, dcObject *cache,
              fileSpec_t *groupSpec, int groupFlag, int subfileArg, void *extObjId,
              DedupMT *dedup);

// Appends the case maps of the object's names to objInfo (*length bytes
// so far): the map length (one byte, or 0xFF and a big-endian u32 for a
// high-level name over 1024 characters), the high-level map, the low-level
// map.  *caseSpec is a copy of spec with the names upper-cased, for the
// verbs (the caller deletes it).  0, 128 when the maps do not fit, 102.
int sdAppendCaseMap(fileSpec_t *spec, uint8_t *objInfo, unsigned *length, fileSpec_t **caseSpec);

// Sends the leader object of a backup group (object type 11) with the
// attribute record of size bytes: opens the group on the server, then
// inserts the leader.  0 or the first failure.
int sdSendGroupLeader(Sess_o *session, fileSpec_t *spec, Attrib *attrib, uint64_t size);
