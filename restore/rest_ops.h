// Server operations on the objects a restore list selected: deletion of
// backup versions and archive copies, expiry of backup versions, deletion of
// the members of a backup group, and retention events (event, hold, release)
// for archive copies.  Each walks the restore object's list, sends one
// delete or signal verb per object inside server transactions batched at the
// server's objects-per-transaction limit, confirms each object through the
// restore callback and discards the list at the end.
//
// Runs in the caller's thread on the restore object's session; one
// operation per restore object at a time (its busy mark).
#pragma once

#include <cstdint>

struct RestorePrivObject_t;
struct RestoreSpec_t;
struct RestEntry_t;

// Callback codes of the operations.
constexpr int RCB_BACKUP_DELETED = 91;
constexpr int RCB_IMAGE_DELETED = 93;
constexpr int RCB_ARCHIVE_DELETED = 35;
constexpr int RCB_BACKUP_EXPIRED = 45;
constexpr int RCB_GROUP_MEMBER_DELETED = 49;
constexpr int RCB_RETENTION_UPDATED = 50;

// The most objects one retention-event verb carries.
constexpr uint32_t RP_RETENTION_BATCH_MAX = 8187;

// Each: 0 or a return code; 113 while a run of the restore object is in
// progress, 102 on memory exhaustion, a callback answer other than 140.
// rpDoBackExpire and rpDoDeleteGroup give 2 for an empty list unless the
// source came from a file list, and the server's reason of the last object
// that was not committed.
int rpDoBackDel(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
int rpDoArDel(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
int rpDoBackExpire(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
int rpDoDeleteGroup(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
int rpDoRetentionEvent(RestorePrivObject_t *restObj, RestoreSpec_t *spec);

// The batching of the two delete operations: without final the entry joins
// the batch; when the batch is full or final is set the transaction is
// ended, each object confirmed (a batch the server does not commit is redone
// one object per transaction) and, unless final, the next one begun.
int CheckBackDelTxn(RestorePrivObject_t *restObj, int code, uint32_t *count, uint32_t capacity,
                    RestEntry_t *entry, RestEntry_t **batch, int final);
int CheckArDelTxn(RestorePrivObject_t *restObj, uint32_t *count, uint32_t capacity,
                  RestEntry_t *entry, RestEntry_t **batch, int final);
// A retention event for each entry in its own transaction.
int SubmitOneByOne(RestorePrivObject_t *restObj, RestEntry_t **entries, uint32_t count);

// Adds the members of the backup group the restore specification names to the
// restore list: 0, 2 when the object named is not a group leader, or the
// first failing code.
int rpBuildGroupList(RestorePrivObject_t *restObj, RestoreSpec_t *spec);
