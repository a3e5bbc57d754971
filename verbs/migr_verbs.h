// Space-management verbs: migrated objects inserted, updated, rebound,
// deleted, queried and retrieved whole or in part, and archive and backup
// copies of migrated files made without recalling them.  All of them use the
// short header; every builder sends one verb and waits for nothing.
//
// The external object id (28 bytes, made by the space-management layer) goes
// into the verb exactly as the caller holds it, as the first 28 bytes of the
// variable area with the descriptor {0, 28}, except in ArchMigr, BackMigr
// and BackUpdAttr, where it follows the object information.
//
//   MigrIns         0x30  4 u32 fsID, 8 nfVchar id, 12 u32 management class,
//                         16 nfVchar objInfo, 20 nfVchar alias (kind 10),
//                         24/28 u32 size estimate high/low, 32 u8 space
//                         wait, 33 u8 mount wait, 34-49 reserved; variable
//                         area at 50: id, alias, objInfo
//   MigrUpd         0x31  4 fsID, 8 id, 12 u16 action vector (0x0001
//                         objInfo, 0x0002 alias), 14 objInfo, 18 alias,
//                         22-37 reserved; at 38: id, alias, objInfo
//   MigrRebind      0x32  4 fsID, 8 id, 12 u32 new class; at 32: id (60)
//   MigrDel         0x33  4 fsID, 8 id; at 28: id; declared 71 bytes, the 15
//                         bytes behind the id zero
//   MigrQryAll      0x34  4 fsID, 8 u8 object state, 9 u8 ordering (26)
//   MigrQryItem     0x35  4 id, 8 u8 ordering; at 25: id (53)
//   MigrRtrv        0x37  4 id, 8 u8 mount wait, 9 u32 confirm interval, 13
//                         u8 continuation; at 30: id (58)
//   MigrRtrvPartial 0x40  as MigrRtrv, 14/18 u32 offset high/low, 22/26 u32
//                         length high/low; at 46: id (74)
//   ArchMigr        0x8B  4 fsID, 8 u8 type, 9 hl, 13 ll, 17 u32 copy group,
//                         21 u32 class, 25 owner, 29 description, 33
//                         objInfo, 37 id, 41 u8 space wait, 42 u8 mount
//                         wait; at 43: hl, ll, owner, description, objInfo, id
//   BackMigr        0x8E  as ArchMigr without the description: 25 owner, 29
//                         objInfo, 33 id, 37 space wait, 38 mount wait; at 39
//   BackUpdAttr     0x94  4 fsID, 8 type, 9 hl, 13 ll, 17 copy group, 21 u16
//                         action vector, 23 objInfo (0x0002), 27 u32
//                         attribute length (0x0004), 31 owner (0x0001), 35
//                         id (0x0008), 39 token (0x0010); at 43: hl, ll,
//                         objInfo, owner, id, token
//
// Names go through the slash hack (ArchMigr with the file spec's delimiter,
// the others with '/'), hl as kind 1 and ll as kind 2, plain.
//
// Results: 0 or the send failure; -72 without a verb buffer; 109 for a zero
// file-space id, management class or copy group (nothing is sent) and for a
// verb that would not fit its short header.
#pragma once

#include <cstdint>

struct Sess_o;
struct fileSpec_t;

constexpr unsigned MID_EXT_OBJ_ID_LEN = 28;

constexpr uint32_t MIGR_INS_VAR_AREA = 50;
constexpr uint32_t MIGR_UPD_VAR_AREA = 38;
constexpr uint32_t MIGR_REBIND_VAR_AREA = 32;
constexpr uint32_t MIGR_DEL_VAR_AREA = 28;
constexpr uint32_t MIGR_DEL_DECLARED_LENGTH = 71;
constexpr uint32_t MIGR_QRY_ALL_LENGTH = 26;
constexpr uint32_t MIGR_QRY_ITEM_VAR_AREA = 25;
constexpr uint32_t MIGR_RTRV_VAR_AREA = 30;
constexpr uint32_t MIGR_RTRV_PARTIAL_VAR_AREA = 46;
constexpr uint32_t ARCH_MIGR_VAR_AREA = 43;
constexpr uint32_t BACK_MIGR_VAR_AREA = 39;
constexpr uint32_t BACK_UPD_ATTR_VAR_AREA = 43;

// Small codes.
constexpr uint8_t SM_WAIT = 2;
constexpr uint8_t SM_NOWAIT = 1;
constexpr uint8_t MIGR_STATE_ACTIVE = 1;
constexpr uint8_t MIGR_STATE_INACTIVE = 2;
constexpr uint8_t MIGR_STATE_E = 3;
constexpr uint8_t MIGR_ORDER_RESTORE = 1;
constexpr uint32_t MIGR_RTRV_CONFIRM_INTERVAL = 0x80000; // what a recall asks for
constexpr uint8_t SM_OBJ_FILE = 1;
constexpr uint8_t SM_OBJ_DIR = 2;

// Action vectors.
constexpr uint16_t MIGR_UPD_OBJINFO = 0x0001;
constexpr uint16_t MIGR_UPD_ALIAS = 0x0002;
constexpr uint16_t BUA_OWNER = 0x0001;
constexpr uint16_t BUA_OBJINFO = 0x0002;
constexpr uint16_t BUA_ATTR_LENGTH = 0x0004;
constexpr uint16_t BUA_EXT_OBJ_ID = 0x0008;
constexpr uint16_t BUA_EXT_OBJ_TOKEN = 0x0010;

constexpr int SM_RC_NO_BUFFER = -72;
constexpr int SM_RC_BAD_ARGUMENT = 109;

int cuMigrIns(Sess_o *session, uint32_t fsID, const uint8_t *extObjId, uint32_t mgmtClass,
              const uint8_t *objInfo, uint32_t objInfoLength, const char *alias,
              uint64_t sizeEstimate, uint8_t spaceWait, uint8_t mountWait);
int cuMigrUpd(Sess_o *session, uint32_t fsID, const uint8_t *extObjId, const uint8_t *objInfo,
              uint32_t objInfoLength, const char *alias, uint16_t actionVector);
int cuMigrRebind(Sess_o *session, uint32_t fsID, const uint8_t *extObjId, uint32_t newMgmtClass);
int cuMigrDel(Sess_o *session, uint32_t fsID, const uint8_t *extObjId);
int cuMigrQryAll(Sess_o *session, uint32_t fsID, uint8_t objState, uint8_t ordering);
int cuMigrQryItem(Sess_o *session, const uint8_t *extObjId, uint8_t ordering);
int cuMigrRtrv(Sess_o *session, const uint8_t *extObjId, uint8_t mountWait,
               uint32_t confirmInterval, uint8_t continuation);
int cuMigrRtrvPartial(Sess_o *session, const uint8_t *extObjId, uint8_t mountWait,
                      uint32_t confirmInterval, uint8_t continuation, uint64_t offset,
                      uint64_t length);
int cuArchMigr(Sess_o *session, const fileSpec_t *spec, uint8_t objType, uint32_t mgmtClass,
               uint32_t copyGroup, const char *owner, const char *descr, const uint8_t *objInfo,
               uint32_t objInfoLength, const uint8_t *extObjId, uint8_t spaceWait,
               uint8_t mountWait);
int cuBackMigr(Sess_o *session, uint32_t fsID, uint8_t objType, const char *hl, const char *ll,
               uint32_t mgmtClass, uint32_t copyGroup, const char *owner, const uint8_t *objInfo,
               uint32_t objInfoLength, const uint8_t *extObjId, uint8_t spaceWait,
               uint8_t mountWait);
int cuBackUpdAttr(Sess_o *session, uint32_t fsID, uint8_t objType, const char *hl, const char *ll,
                  uint32_t copyGroup, const char *owner, const uint8_t *objInfo,
                  uint32_t objInfoLength, const uint8_t *extObjId, const char *token,
                  uint32_t attrLength, uint16_t actionVector);
