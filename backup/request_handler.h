// One backup request on a producer thread: the session check, the
// preparation (name limits, the server file space, the last backup date),
// the function information of the producer, and the dispatch by request
// type to the routine that walks or lists the request's objects and hands
// them to the transaction producer.  baRequestHandler (txn_spec.h) runs it.
//
// Return codes: 0, or the request's failure; 140 from a step means the
// failure was reported through the status callback (code 66) and the
// handler turns it into 0.
#pragma once

#include <cstdint>

#include "backup/backup_spec.h"
#include "backup/txn_spec.h"

struct Sess_o;
struct fifoObject;
struct fileSpec_t;

// Name limits of a request: file names, and paths without and with the
// server's long-name functions.
constexpr uint32_t BA_NAME_LIMIT = 256;
constexpr uint32_t BA_NAME_LIMIT_LONG = 512;
constexpr uint32_t BA_PATH_LIMIT = 1024;
constexpr uint32_t BA_PATH_LIMIT_LONG = 6000;

// Server and client functions of the limits.
constexpr uint8_t BA_SRV_FUNC_LONG_NAMES = 28;
constexpr uint8_t BA_SRV_FUNC_LONG_PATHS = 40;
constexpr uint8_t BA_CLI_FUNC_LONG_PATHS = 31;

// A request with its defaults: everything zero but the given file
// spec and type, object kind 1, journal, integrity and sparse tree
// on, journal state 2, query scope 2, and the compression, compress-always
// and reset-archive settings of the options.
backupSpec baInitDefaultSpec(fileSpec_t *spec, int32_t backType);

// The system-object kinds a request may name (objType bits).
constexpr uint32_t BA_SYSTEM_OBJECT_KINDS = 2620384;
constexpr int BA_RC_NO_SYSTEM_OBJECT = 4312;

// Makes the request one of the system object of kind: 109 for a null
// request; 4312 when the platform has no such object.  This platform has
// no system objects (IsSupportedObjType), so every kind gives 4312 and the
// request is left as it was.
int baInitSysObjSpec(backupSpec *request, uint32_t kind);

// Clears the request's snapshot-set parameters: the group tables and the
// shadow-copy words and object.  0.
int baResetVssParms(backupSpec *request);

// Keeps a copy of the first message id given to the request.
void baSetErrMsgId(backupSpec *request, const char *id);

// The limits the preparation gives the request's names: the file-name
// limit and the path limit for the request type.
void baNameLimitsFor(Sess_o *session, int32_t backType, uint32_t *maxName, uint32_t *maxPath);

// 0 prepared; 140 the object was reported failed through the callback;
// another code (102, the session check's) without report.
int baPrepareRequest(Sess_o *session, backupSpec *request, fifoObject *queue,
                     baStatusCallback_t callback, void *callbackData);
// The function information, then the routine of the request's type; that
// routine's code (140: reported and skipped).
int baProcessRequest(backupPrivObject_t *obj, backupSpec *request);
