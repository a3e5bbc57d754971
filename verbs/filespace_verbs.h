// File-space verbs: registering, updating and deleting the node's file
// spaces (each a transaction of one verb) and querying them (a transaction
// whose responses end with the server's EndTxn).  The policy-set query
// lives with the option query in verb_services.h.
//
//   FSAdd             0xB0  4 name (kind 0, pattern), 8 type (kind 9,
//                           pattern), 12 information, 16 u8 delimiter (kind
//                           11), 17 u16 code page, 19/23 occupancy, 27/31
//                           capacity; at 35
//   FSUpd             0xB1  4 u32 fsID, 8 u16 action vector, 10 name, 14
//                           type, 18 information, 22 delimiter, 23/27
//                           occupancy, 31/35 capacity; at 39
//   FSUpdEx           0x87  as FSUpd, 39 date7 and 46 u8 (zero), 47 u32
//                           longest path, 51 u32 object count; at 63
//   FSDel             0xB2  4 u32 fsID, 8 u8 repository (9 bytes)
//   FSQry             0xB3  4 node, 8 name pattern; at 12
//   FSQryEnhanced  0x2F100  12 u8 version 1, 13 node, 17 name pattern, 21 u32
//                           object-set token; at 41
//   FSQryResp         0xB4  4 name, 8 u32 fsID, 12 type, 16 information, 20
//                           u8 delimiter, 21 u16 code page, 23/30 date7
//                           backup start/end, 37/41 occupancy, 45/49
//                           capacity; at 53
//   FSQryRespEnhanced 0xB5  as FSQryResp, 53 date7 image, 60 u8 rename
//                           state, 61 date7 deleted, 68 u32 longest path, 72
//                           u32 object count; at 76
#pragma once

#include <cstdint>

#include "foundation/dates.h"

struct Sess_o;

constexpr uint32_t FS_ADD_VAR_AREA = 35;
constexpr uint32_t FS_UPD_VAR_AREA = 39;
constexpr uint32_t FS_UPD_EX_VAR_AREA = 63;
constexpr uint32_t FS_DEL_LENGTH = 9;
constexpr uint32_t FS_QRY_VAR_AREA = 12;
constexpr uint32_t FS_QRY_ENH_VAR_AREA = 41;
constexpr uint32_t FS_QRY_RESP_VAR_AREA = 53;
constexpr uint32_t FS_QRY_RESP_ENH_VAR_AREA = 76;
constexpr uint32_t FS_INFO_MAX = 512;

constexpr int FS_RC_NO_NAME = 935;

constexpr uint16_t FSUPD_NAME = 0x0001;
constexpr uint16_t FSUPD_TYPE = 0x0002;
constexpr uint16_t FSUPD_INFO = 0x0004;
constexpr uint16_t FSUPD_OCCUPANCY = 0x0020;
constexpr uint16_t FSUPD_CAPACITY = 0x0040;
constexpr uint16_t FSUPD_DELIMITER = 0x0080;
constexpr uint16_t FSUPD_RENAME_STATE = 0x0200;
constexpr uint16_t FSUPD_MAX_PATH = 0x0800;
constexpr uint16_t FSUPD_OBJECT_COUNT = 0x1000;

// Each update: 935 for a name that must be there and is not (no
// transaction opened), the transaction's failures, the server's reason when
// it aborts (136 for an abort without one), else 0.
int cuFSAdd(Sess_o *session, const char *name, const char *type, const uint8_t *info,
            uint16_t infoLength, char delimiter, uint16_t codePage, uint64_t capacity,
            uint64_t occupancy);
int cuFSUpd(Sess_o *session, uint32_t fsID, uint16_t actionVector, const char *name,
            const char *type, const uint8_t *info, uint16_t infoLength, const uint64_t *capacity,
            const uint64_t *occupancy, const char *delimiter, uint8_t unicode);
int cuFSUpdEx(Sess_o *session, uint32_t fsID, uint16_t actionVector, const char *name,
              const char *type, const uint8_t *info, uint16_t infoLength,
              const uint64_t *capacity, const uint64_t *occupancy, const char *delimiter,
              uint8_t unicode, const uint32_t *maxPathLength, const uint32_t *objectCount);
int cuFSDel(Sess_o *session, uint32_t fsID, uint8_t repository);

// Open the query's transaction and send it: -72 without a verb buffer, the
// BeginTxn or send failure, else 0.
int cuFSQry(Sess_o *session, const char *node, const char *pattern, uint8_t unicode);
int cuFSQryEnhanced(Sess_o *session, const char *node, const char *pattern, uint8_t unicode,
                    uint32_t tocSetToken);

// One file space of the answer; every output may be null.  0, 121 at the
// end, the server's reason for an abort (136 without one), 136 for another
// verb or a field outside its verb.  The information buffer holds at least
// 512 bytes.
struct fsQryResult {
    char *name;
    uint32_t nameSize;
    uint32_t *fsID;
    char *type;
    uint32_t typeSize;
    uint8_t *info; // FS_INFO_MAX bytes
    uint16_t *infoLength;
    char *delimiter;
    uint16_t *codePage;
    nfDate *backStart;
    nfDate *backComplete;
    nfDate *incrImage;
    uint8_t *renameState;
    nfDate *deletion;
    uint32_t *maxPathLength;
    uint32_t *objectCount;
    uint64_t *capacity;
    uint64_t *occupancy;
    int *unicode; // programming-interface form only
};
int cuGetFSQryResp(Sess_o *session, const fsQryResult &out);
// The programming interface's form: dates a plain response lacks read as
// zero, the Unicode flag is reported.
int apicuGetFSQryResp(Sess_o *session, const fsQryResult &out);
