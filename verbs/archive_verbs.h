// Archive verbs: archive copies inserted (by number, or by name in the
// normalized form), queried with their descriptions, updated, renamed and
// deleted, and retention events signalled for a list of archived objects.
//
//   ArchIns       0x89  4 u32 fsID, 8 u8 type, 9 hl, 13 ll, 17 u32 copy group,
//                       21 u32 class, 25 owner, 29 description, 33 objInfo,
//                       37/41 u32 size high/low, 45 u8 space wait 0, 46 u8
//                       mount wait; at 47
//   ArchInsNorm   0x92  4 u8 version (2, or 0 for the 70-byte form), 5 node,
//                       9 platform, 13 domain, 17 file space (kind 0), 21
//                       type, 22 hl, 26 ll, 30 copy-group name, 34 class
//                       name, 38 owner, 42 description, 46 objInfo, 50/54
//                       size, 58 date7 0, 65 space wait 0, 66 mount wait, 67
//                       client key (version 2); at 83 (version 0: at 70)
//   ArchQry       0x46  4 node, 8 fsID, 12 type, 13 hl, 17 ll, 21 copy group,
//                       25 class, 29 owner, 33 u8 ordering, 34/41 date7
//                       inserted from/to, 48/55 date7 expiring from/to, 62
//                       description, 66 u8 defunct 0; at 67
//   ArchDescQry   0x45  4 node, 8 description, 12 owner, 16/23 date7
//                       inserted from/to; at 46
//   ArchUpd       0x8A  4/8 u32 id high/low, 12 u16 action vector, 14 owner,
//                       18 objInfo, 22 description; at 26
//   ArchRename    0x98  4 u8 version 0, 5 fsID, 9 type, 10/14 id, 18 new hl
//                       (kind 6), 22 new ll (kind 7); at 42
//   ArchDel       0x88  4/8 id (12 bytes)
//   ObjectSignal 0x50000 12 u8 version 0, 13 u8 signal (1 event, 2 hold, 3
//                       release), 14 id list (8 bytes each); at 38
//
// Results: 0 or the send failure; -72 without a verb buffer; 58 for a
// server that lacks the function or level; 109 for zero ids or classes, a
// bad signal or too many objects.  The client's encryption key goes out
// only enciphered under the session key (136 without one).
#pragma once

#include <cstdint>

#include "foundation/dates.h"

struct Sess_o;
struct fileSpec_t;
struct LinkedList_t;

constexpr uint32_t ARCH_INS_VAR_AREA = 47;
constexpr uint32_t ARCH_INS_NORM_VAR_AREA = 83;
constexpr uint32_t ARCH_INS_NORM0_VAR_AREA = 70;
constexpr uint32_t ARCH_QRY_VAR_AREA = 67;
constexpr uint32_t ARCH_DESC_QRY_VAR_AREA = 46;
constexpr uint32_t ARCH_UPD_VAR_AREA = 26;
constexpr uint32_t ARCH_RENAME_VAR_AREA = 42;
constexpr uint32_t ARCH_DEL_LENGTH = 12;
constexpr uint32_t OBJECT_SIGNAL_VAR_AREA = 38;

constexpr uint8_t SIGNAL_EVENT = 1;
constexpr uint8_t SIGNAL_HOLD = 2;
constexpr uint8_t SIGNAL_RELEASE = 3;

constexpr uint8_t FUNC_OBJECT_SIGNAL = 30;
constexpr uint8_t FUNC_DEFAULT_CLASS_NAME = 31;
// Servers above 3.1.2.0 understand ArchUpd.
constexpr uint16_t ARCH_UPD_MIN_VERSION = 3, ARCH_UPD_MIN_RELEASE = 1, ARCH_UPD_MIN_LEVEL = 2,
                   ARCH_UPD_MIN_SUBLEVEL = 0;

int cuArchIns(Sess_o *session, const fileSpec_t *spec, uint8_t objType, uint32_t mgmtClass,
              uint32_t copyGroup, const char *owner, const char *descr, const uint8_t *objInfo,
              uint32_t objInfoLength, uint64_t sizeEstimate, uint8_t mountWait);
int cuArchQry(Sess_o *session, const char *node, const fileSpec_t *spec, uint8_t objType,
              uint32_t mgmtClass, uint32_t copyGroup, const char *owner, uint8_t ordering,
              const nfDate *insLower, const nfDate *insUpper, const nfDate *expLower,
              const nfDate *expUpper, const char *descr);
int cuArchDescQry(Sess_o *session, const char *node, const char *owner, const nfDate *insLower,
                  const nfDate *insUpper, const char *descr, uint8_t codeSetType);
int cuArchUpd(Sess_o *session, uint8_t codeSetType, uint64_t objId, uint8_t objType,
              const char *owner, const uint8_t *objInfo, uint32_t objInfoLength,
              const char *descr, uint16_t actionVector);
int cuArchRename(Sess_o *session, uint8_t codeSetType, uint32_t fsID, uint8_t objType,
                 uint64_t objId, const char *newHl, const char *newLl, char delimiter);
int cuArchDel(Sess_o *session, uint64_t objId);
// ids: items pointing to uint64_t ids.
int cuSignalObj(Sess_o *session, uint8_t signalType, LinkedList_t *ids);
