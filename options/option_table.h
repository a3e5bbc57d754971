// The option table: the row layouts that describe every client option, the
// shared keyword table with its minimum abbreviations, the value keyword
// lists, and the communication-method and language tables.
//
// The set of options is data.  One `optionEntry` per option says where its
// value lives in the option object, its type, where it may stand, how its
// value text is parsed, its bounds, its default and the function that accepts
// it.  The option ids are fixed: the server names the options it pushes by id.
#pragma once

#include <cstddef>
#include <cstdint>

class optionObject;
struct optionEntry;

// ---- Ids, sources and masks ------------------------------------------------

// The id of the terminator rows, and the answer for an unknown keyword.
constexpr uint16_t OPT_LAST_ID = 999;
// Every per-id table has this many slots (indexed directly by id).
constexpr unsigned OPT_ID_SLOTS = OPT_LAST_ID + 1;

// Platform mask of this build.  A row whose platform mask is neither
// OPT_ALL_PLATFORMS nor shares a bit with it is accepted silently and has no
// effect.
constexpr uint32_t OPT_THIS_PLATFORM = 0x10000E02u;
constexpr uint32_t OPT_ALL_PLATFORMS = 0xFFFFFFFFu;

// Client-kind mask bits (`clientMask`); OPT_ALL_CLIENTS means every kind.
constexpr uint16_t OPT_CLIENT_CLBACKUP = 0x001;
constexpr uint16_t OPT_CLIENT_CLADMIN = 0x002;
constexpr uint16_t OPT_CLIENT_GUIBACKUP = 0x004;
constexpr uint16_t OPT_CLIENT_ODBCDRIVER = 0x008;
constexpr uint16_t OPT_CLIENT_CLSPACEMGT = 0x020;
constexpr uint16_t OPT_CLIENT_CLAPI = 0x040;
constexpr uint16_t OPT_CLIENT_DICAD = 0x080;
constexpr uint16_t OPT_CLIENT_DIWEBCLIEN = 0x100;
constexpr uint16_t OPT_CLIENT_DIJAVAGUI = 0x200;
constexpr uint16_t OPT_ALL_CLIENTS = 0xFFFF;

// Valid modes: the `sourceMask` bits of a row and the object's current mode.
constexpr uint32_t OPT_MODE_SINGLE_FILE = 0x01; // an options file read as the only one
constexpr uint32_t OPT_MODE_SYSTEM_FILE = 0x02; // vud.sys
constexpr uint32_t OPT_MODE_USER_FILE = 0x04;   // vud.opt, and the initial mode
constexpr uint32_t OPT_MODE_ANY = 0xFF;         // command line and the server
constexpr uint8_t OPT_ANY_SOURCE = 0xFF;

// Source codes ORed into the per-option source table.
constexpr uint16_t OPT_SRC_DEFAULT = 0;
constexpr uint16_t OPT_SRC_FILE = 1;
constexpr uint16_t OPT_SRC_SERVER = 2;
constexpr uint16_t OPT_SRC_SRVFORCE = 4;
constexpr uint16_t OPT_SRC_APPL = 8;
constexpr uint16_t OPT_SRC_EDITOR = 16;
constexpr uint16_t OPT_SRC_UPDUSR = 32;
constexpr uint16_t OPT_SRC_UPDSYS = 64;
constexpr uint16_t OPT_SRC_ANY = 4095;
// The object's initial source code; callers pass it on as OPT_SRC_FILE.
constexpr uint16_t OPT_SRC_INITIAL = 128;

// The label the option display prints for a source-table entry: "Default",
// "File   ", ..., "Multi  " for an entry with several bits.
const char *optSourceLabel(uint16_t bits);

// ---- Return codes ------------------------------------------------------------

constexpr int OPT_RC_OK = 0;
constexpr int OPT_RC_NO_MEMORY = 102;
constexpr int OPT_RC_BAD_ARG = 109;
constexpr int OPT_RC_INVALID = 400;     // unknown keyword, bad or missing value
constexpr int OPT_RC_TOKEN = 402;       // value not readable as a token
constexpr int OPT_RC_NOT_IN_MODE = 429; // keyword not allowed in this source

// ---- Row layouts -------------------------------------------------------------

// Value types (`type`).
enum optionType_e : uint32_t {
    optTypeChar = 0,
    optTypeI16 = 1,
    optTypeU16 = 2,
    optTypeI32 = 3,
    optTypeU32 = 4,
    optTypeU64 = 5,
    optTypeBool = 6,       // i32 holding 0 or 1
    optTypeText = 7,       // char array of `size` bytes
    optTypeHeapString = 8, // char*, owned by the object
    optTypeDate = 9,       // 7-byte nfDate
    optTypeWord = 10,      // word cleared to 0
    optTypeBlock = 11,     // `size` bytes cleared to 0
    optTypeEnum = 12       // i32
};

// Parse kinds of the generic value parser (`parseKind`).
enum optParseKind_e : uint32_t {
    optParseRaw = 0,
    optParseYesNo = 1,
    optParseFlag = 2,
    optParseUpperText = 3,
    optParseText = 4,
    optParseInteger = 5,
    optParseRange = 6,
    optParseAbsPath = 7,
    optParsePath = 8,
    optParseInclExcl = 9,
    optParseSize32 = 10,
    optParseSize64 = 11,
    optParseSpecial = 12,
    optParseKeyword = 13,
    optParseNoValue = 14,
    optParseEnd = 15 // the terminator row
};

// Modifiers (`modifier`).
enum optModifier_e : uint32_t {
    optModNoDefault = 0,
    optModPlain = 1,
    optModKilobytes = 2, // given in KB, stored in bytes
    optModMegabytes = 3, // given in MB, stored in bytes
    optModKeepCase = 4,
    optModDate = 5,
    optModTime = 6,
    optModPath = 8 // trailing slashes removed
};

// A 64-bit row value kept as two words.
struct optWord64 {
    uint32_t low;
    uint32_t high;
};
constexpr optWord64 opt64(uint64_t v) {
    return optWord64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}
constexpr uint64_t optGet64(optWord64 w) {
    return (static_cast<uint64_t>(w.high) << 32) | w.low;
}

// One accepted value word of a parse-kind 13 option; a row with a null name
// ends the list.
struct keywordListEntry {
    const char *name; // upper case
    uint16_t minAbbrev;
    int32_t value;
};

// Every option callback: the object that receives the value; the value with
// blanks trimmed (null when there is none); a work buffer that holds the
// keyword on entry (at least 1280 bytes and longer than the value); the
// options-file line (0 elsewhere); the option's row; apply 1 stores, any other
// value only checks; the source code.  0 or an option error code.
typedef int (*optCallback_t)(optionObject *object, char *value, char *keyword, int line,
                             const optionEntry *row, int apply, uint16_t source);

// The generic value parser that most rows name as their callback.
int optGeneralCallback(optionObject *object, char *value, char *keyword, int line,
                       const optionEntry *row, int apply, uint16_t source);

// `valueField` of a row that has no value of its own.
constexpr int32_t OPT_NO_FIELD = -1;

// One row of the option table.
struct optionEntry {
    uint16_t id;
    int32_t valueField; // offset of the value in optionValues, or OPT_NO_FIELD
    uint32_t type;      // optionType_e
    int32_t size;       // type 7: capacity with the NUL; type 11: bytes
    uint32_t platformMask;
    uint16_t clientMask;
    uint8_t sourceMask;
    uint32_t parseKind; // optParseKind_e
    optWord64 minValue;
    optWord64 maxValue;
    uint32_t modifier; // optModifier_e
    optCallback_t callback;
    uint32_t prescan; // 1: taken in the prescan pass
    const keywordListEntry *keywordList;
    optWord64 defaultNumber;
    const char *defaultString;
};

// Kinds of the shared keyword table.
constexpr uint16_t OPT_KW_CLIENT_ONLY = 0; // the server may not set it
constexpr uint16_t OPT_KW_SERVER = 1;      // the server may set it
constexpr uint16_t OPT_KW_PARAMETER = 2;   // a command parameter, not an option

// One row of the shared keyword table.
struct optSharedOptionTableEntry_t {
    const char *keyword; // upper case
    uint16_t minAbbrev;
    uint16_t id;
    uint16_t kind;
    uint16_t reserved;
};

// ---- The tables --------------------------------------------------------------

// Keyword rows in lookup order, ended by "ZZZLASTENTRY" (id 999).
extern const optSharedOptionTableEntry_t optSharedOptionTable[];
// One row per option, ended by the row of id 999.
extern const optionEntry optionTable[];

// Value keyword lists.
extern const keywordListEntry passAccList[];
extern const keywordListEntry encAccList[];
extern const keywordListEntry encTypeList[];
extern const keywordListEntry auditModes[];
extern const keywordListEntry renameList[];
extern const keywordListEntry memEffModes[];
extern const keywordListEntry replList[];
extern const keywordListEntry autodeployList[];
extern const keywordListEntry cadModeNames[];
extern const keywordListEntry clientGuiList[];
extern const keywordListEntry methodList[];
extern const keywordListEntry optFormList[];
extern const keywordListEntry schedModeList[];
extern const keywordListEntry sessInitList[];
extern const keywordListEntry snapProviderNames[];
extern const keywordListEntry vmBackupTypeList[];
extern const keywordListEntry vmBackVcbTransportList[];
extern const keywordListEntry vmFullBackupTypeList[];

// The name of the first row whose value equals value, or "Unknown".
const char *getKeywordString(const keywordListEntry *list, int value);

// Communication methods.  The row of index 5 ("INVALID") ends a table.
struct optCommMethodEntry {
    uint32_t index;
    uint32_t platformMask;
    char keyword[84];
    uint32_t minAbbrev;
    uint32_t method;
    char displayName[84];
};
constexpr uint32_t OPT_COMM_END_INDEX = 5;
extern const optCommMethodEntry optCommMethodTable[];
extern const optCommMethodEntry optLanFreeCommMethodTable[];

// Languages; the row of index 14 is the default and ends a search.
struct optLangEntry {
    uint32_t index;
    char abbrev[27];
    char token[81];
};
constexpr uint32_t OPT_LANG_DEFAULT_INDEX = 14;
extern const optLangEntry optLangTable[];

// 1 for the options whose value is a secret (passwords): such a value is
// never traced or shown; a display prints "****" instead.
int optIsSecretOption(uint16_t id);
// The text to show for the value of option id: "****" for a secret option,
// else value itself (null stays null).
const char *optShowValue(uint16_t id, const char *value);

// Replaces the heap string in field (a char*) with a copy of text: 0, or
// OPT_RC_NO_MEMORY with the old string kept.
int optReplaceHeapString(void *field, const char *text);

// A copy of text (guarded memory, the caller frees it), upper-cased unless
// the row keeps the case; null when memory runs out.
char *optCopyInRowCase(const optionEntry *row, const char *text);

// Stores value into field as a number of the row's type (char, 16, 32 or 64
// bits, yes/no and enumerations in 32); other types are left alone.
void optStoreNumber(const optionEntry *row, void *field, uint64_t value);

// Option ids that the option code itself refers to.
enum optId_e : uint16_t {
    OPT_ID_AUDITLOGNAME = 209,
    OPT_ID_CHECKTHRESHOLDS = 142,
    OPT_ID_CLUSTERNODE = 441,
    OPT_ID_COMMMETHOD = 144,
    OPT_ID_COMPRESSION = 149,
    OPT_ID_DEFAULTSERVER = 162,
    OPT_ID_ENABLELANFREE = 525,
    OPT_ID_ENCRYPTKEY = 466,
    OPT_ID_ERRORLOGNAME = 183,
    OPT_ID_ERRORPROG = 185,
    OPT_ID_ICATPASSWORD = 732,
    OPT_ID_IMAGEGAPSIZE = 580,
    OPT_ID_LANGUAGE = 242,
    OPT_ID_MIGRATESERVER = 261,
    OPT_ID_NODENAME = 276,
    OPT_ID_OPTFILE = 292,
    OPT_ID_PASSWORD = 302,
    OPT_ID_PASSWORDACCESS = 303,
    OPT_ID_SCHEDLOGNAME = 342,
    OPT_ID_SERVERNAME = 348,
    OPT_ID_SNAPSHOTCACHELOCATION = 577,
    OPT_ID_SNAPSHOTCACHESIZE = 576,
    OPT_ID_SNAPSHOTFSIDLERETRIES = 583,
    OPT_ID_TRACEMAX = 376,
    OPT_ID_TRACESEGSIZE = 380,
    OPT_ID_TXNBYTELIMIT = 377,
    OPT_ID_VIRTUALNODENAME = 395,
    OPT_ID_VMCPW = 759
};
