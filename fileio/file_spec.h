// The file specification of one object, held in a memory pool of its own,
// with its setters, getters and composed names.
#pragma once

#include <cstdint>
#include <cwchar>

#include "hsm/common/external_object_id.h"

struct _CorrCInfo;
struct LinkedList_t;

typedef uint32_t dsLNInfo_t; // long-name information

// Access types (tsaType).
constexpr uint16_t FS_TSA_NTW_SERVER = 0;  // NetWare server
constexpr uint16_t FS_TSA_NDS = 6;         // NetWare directory services
constexpr uint16_t FS_TSA_BINDERY = 7;     // NetWare bindery
constexpr uint16_t FS_TSA_SERVER_INFO = 8; // NetWare server-specific information
constexpr uint16_t FS_TSA_LOCAL = 9;       // the local file system

// Components of fmConCat.
constexpr int FM_COMP_FS = 0;
constexpr int FM_COMP_HL = 1;
constexpr int FM_COMP_LL = 2;
constexpr int FM_COMP_ALT_HL = 5;
constexpr int FM_COMP_ALT_LL = 6;
constexpr int FM_COMP_SERVER_FS = 7;

// The file specification.  Strings live in the record's pool; a flag is a
// 32-bit word used as 0 or 1.  The composed names (fullName, fullPath,
// ntwFullName) are only read while their valid flag is 1; every setter of a
// component clears the flags that depend on it.
struct fileSpec_t {
    int memPool;     // the pool that holds the record and all its strings
    uint32_t fsID;   // the file space's id on the server; 0 while not registered
    char *aggrName;  // aggregate name
    char *fs;        // file-space name
    char *hl;        // high-level name: the directory part, beginning with the delimiter
    char *ll;        // low-level name: the last component, beginning with the delimiter
    char dirDelimiter;
    char volDelimiter[3];
    char dirDelimiterStr[2];
    char srvDelimiter;
    char srvDelimiterStr[2];
    char *volume;
    char *serverName;    // NetWare server name
    char *targetService; // NetWare target service
    void *connection;
    uint16_t tsaType;   // FS_TSA_*
    uint32_t nameSpace; // 1: ':' and '\' become '/'; 2: case-sensitive; 8: leaf-first names
    char *fullName;     // fs + hl + ll
    char *ntwFullName;  // the NetWare form
    char *fullPath;     // fs + hl
    int32_t bFullNameValid;
    int32_t bFullPathValid;
    int32_t bNtwFullNameValid;
    int32_t bRestoreToDest; // the object goes to a destination the caller gave
    int32_t bNdsNaming;     // the delimiters are those of naming type 8
    uint32_t engineWord1;   // engine words: given their defaults and copied here
    uint32_t engineWord2;
    uint32_t engineWord3;
    int32_t bVfsQueryBar; // server queries name the object actual volume, "|", hl
    uint8_t subfileState;
    char *deltaFileName;
    uint64_t subfileSize;
    uint32_t subfileCacheEntry;
    char *tempRawEfsFileName;
    uint32_t senderWord1; // reset by the data sender
    uint32_t senderWord2;
    int32_t bNwRemoteSrv;
    _CorrCInfo *corrEntry; // the entry in the client file-space table
    void *mountEntry;
    uint8_t driveLetter; // upper case; 0 none
    int32_t bFsIsUncName;
    int32_t bFsIsLocal;
    int32_t bFnIsRoot; // the name is the root of its file space (set by the compositions)
    int32_t bAccessChecked;
    uint64_t accessCheckedSize; // read only while bAccessChecked is 1
    dsLNInfo_t longNameInfo;
    uint32_t serverNameSpace;
    char *altPathName;
    char *altFileName;
    int32_t bUseAltName;
    int32_t bDoRename;
    int32_t bDoRenameAlways;
    char *newPathName;
    char *newFileName;
    uint32_t renameToNameSpace;
    int32_t bIsSystemObject;
    void *systemObjectSpec;
    int32_t bFsIsVMP;
    uint32_t afsDfsFS;
    int32_t bMntPnt; // the file space is a mount point
    int32_t bNetAppNfs;
    int32_t bSnapDiffIncr;
    uint32_t fsBasicType; // 0xFFFF while not determined
    // The caller found fsBasicType for the file system the names lie on
    // (and keeps it true): the writing open takes it and asks no more.
    int32_t bFsTypeKnown;
    // An open directory that fs + hl name (-1: none; the descriptor is the
    // caller's and outlives the record's use).  A name of one component
    // below it is stated, opened and removed relative to the descriptor,
    // never through the composed name.  Copies do not take it.
    int32_t baseDirFd;
    uint32_t systemObjectType;
    char *systemObjectName;
    uint8_t fsCsType;  // code-set type of the file space: the Unicode flag of its texts
    char escapeChar;   // may precede a delimiter; 0 none
    int32_t bFileList; // the request is a list of files
    int32_t bWildcardsLiteral;
    int32_t bJournalPathNotify;
    uint32_t engineWord4;
    int32_t bJournalNotify;
    uint32_t engineWord5;
    int32_t bFromJournal;
    char *macHfsFsName; // null when not set
    int32_t bIsMacHfsFS;
    int32_t bIsFSCaseSensitive; // names keep their case
    uint32_t volStatusBits;
    int32_t bSnapshotRoot; // reached through a snapshot root; the real name is actualVolName
    uint32_t engineWord6;
    uint32_t snapHandle;
    int32_t bUseVolAlias; // fs holds the volume-name alias
    char *volNameAlias;
    char *actualVolName; // the real file-space name while the alias is in use
    uint8_t actualDriveLetter;
    char *actualVolume;
    char *actualFullPath;
    char *actualFullName;
    uint32_t objOperType; // operation type the backup engine sets from its request
    uint8_t senderTypeCode;
    int32_t bGroupPostProcess;
    int32_t bPostProcessingComplete;
    char *virtualFSName;
    int32_t bVfsSendBar;
    uint64_t groupId;
    uint64_t groupLeaderId;
    uint8_t objDest;
    char *fsServerCorr;
    char *clientEncrKey; // wiped when the file specification is deleted
    char *virtualHLName;
    LinkedList_t *nameList;
    uint64_t hardLinkHash;
    int32_t attribReadMode; // follow flag of the last attribute read
    int32_t efsDecryptOpt;
    char *ntdsPath;
    s_midExtObjId extObjId;
    int32_t bNeedServerAttr;
    // Engine words read by the verb builders.
    int32_t keepPath;         // no virtual prefix goes before the high-level name
    int32_t useActualVolName; // second actual-volume flag; bUseVolAlias is the first
    uint8_t unicodeMarker;    // marker byte passed on to text insertion
    // Marks the backup engine copies into the file specification for the
    // progress callbacks.
    int32_t bkFailMark;       // a failure of the object is counted apart
    int32_t bkCountInspected; // a failure of the object counts it as inspected
    int32_t bkNotCounted;     // the object is not counted as examined
    uint32_t bkObjKind;       // objects of kind 44 are not counted as examined either
};

// ---- Life cycle ----------------------------------------------------------------------

// A new file specification in a pool of its own (null names are empty).  Null
// when the pool gives no memory or no pool can be made (message 1075 then
// goes to standard error; the process is never ended).
fileSpec_t *fmNewFileSpec(const char *fs, const char *hl, const char *ll);
fileSpec_t *fmNewFileSpec(const wchar_t *fs, const wchar_t *hl, const wchar_t *ll);
// The same in the caller's pool; deleting the record destroys that pool.
fileSpec_t *fmMPNewFileSpec(int pool, const char *aggrName, const char *fs, const char *hl,
                            const char *ll);
// Give every field its default except the pool, the three names and the
// fields that their users set.
void fmInitFileSpec(fileSpec_t *spec);
void InitFileSpec(fileSpec_t *spec);
// A deep copy in a new pool of its own.
fileSpec_t *fmFileSpecDup(const fileSpec_t *spec);
// A copy in the source's pool: deleting either deletes both.
fileSpec_t *fmCopyFileSpec(const fileSpec_t *spec);
// A copy in the given pool through the setters; null for a null spec or pool -1.
fileSpec_t *fmMPCopyFileSpec(int pool, const fileSpec_t *spec);
// Wipes the client encryption key text, then destroys the pool; 0 for null.
int fmDeleteFileSpec(fileSpec_t *spec);
void fmPrintFileSpec(const fileSpec_t *spec);

// ---- Case sensitivity ------------------------------------------------------------------

int fmIsCaseSensitive(const fileSpec_t *spec);
int fmGetbIsCaseSensitive(const fileSpec_t *spec);
int fmSetFSCaseSensitivity(fileSpec_t *spec, int flag);
int fmSetFSCaseSensitivity(fileSpec_t *spec, const _CorrCInfo *entry);
int fmSetFSCaseSensitivity(fileSpec_t *spec);

// ---- Scalar setters and getters (0 unless said) ---------------------------------------

int fmSetfsID(fileSpec_t *spec, uint32_t fsID);
int fmSetTsaType(fileSpec_t *spec, uint16_t type);
int fmSetConnection(fileSpec_t *spec, void *connection);
int fmSetNameSpace(fileSpec_t *spec, uint32_t nameSpace);
int fmSetLocalNameSpace(fileSpec_t *spec, uint32_t nameSpace);
int fmSetServerNameSpace(fileSpec_t *spec, uint32_t nameSpace);
int fmSetRenameToNameSpace(fileSpec_t *spec, uint32_t nameSpace);
int fmSetLongNameInfo(fileSpec_t *spec, dsLNInfo_t info);
int fmSetnwremoteSrv(fileSpec_t *spec, int flag);
int fmSetCorrEntry(fileSpec_t *spec, _CorrCInfo *entry);
int fmSetMountEntry(fileSpec_t *spec, void *entry);
int fmSetFsIsUncName(fileSpec_t *spec, int flag);
int fmSetFsIsLocal(fileSpec_t *spec, int flag);
int fmSetFsIsVMP(fileSpec_t *spec, int flag);
int fmSetFnIsRoot(fileSpec_t *spec, int flag);
int fmSetUseAltName(fileSpec_t *spec, int flag);
int fmSetDoRename(fileSpec_t *spec, int flag);
int fmSetDoRenameAlways(fileSpec_t *spec, int flag);
int fmSetMntPntFlag(fileSpec_t *spec, int flag);
int fmSetNetAppNfsFlag(fileSpec_t *spec, int flag);
int fmSetSnapDiffIncrFlag(fileSpec_t *spec, int flag);
int fmSetAfsDfsFS(fileSpec_t *spec, uint32_t kind);
int fmSetBIsMacHfsFS(fileSpec_t *spec, int flag);
void fmSetSystemObjectType(fileSpec_t *spec, uint32_t type);
void fmSetFsCsType(fileSpec_t *spec, uint8_t csType); // null spec ignored
void fmSetFsBasicType(fileSpec_t *spec, uint32_t type); // null spec traced
int fmSetSnapHandle(fileSpec_t *spec, uint32_t handle); // 102 for a null spec
uint32_t fmGetSnapHandle(const fileSpec_t *spec);       // 0 for a null spec
char *fmGetVolNameAlias(const fileSpec_t *spec);        // null for a null spec
int fmSetDriveLetter(fileSpec_t *spec, uint8_t letter); // stored upper case
int fmSetActualDriveLetter(fileSpec_t *spec, uint8_t letter); // 109 for a null spec
// Delimiters: all three composed names are cleared.
int fmSetDirDelimiter(fileSpec_t *spec, char delimiter);
int fmSetSrvDelimiter(fileSpec_t *spec, char delimiter);
int fmSetVolDelimiter(fileSpec_t *spec, const char *delimiter); // at most two characters

// ---- String setters: a pool copy (null: empty), 0 or 102 -----------------------------

int fmSetFileSpace(fileSpec_t *spec, const char *fs);
int fmSetFileSpace(fileSpec_t *spec, const wchar_t *fs);
int fmSetPathName(fileSpec_t *spec, const char *hl);
int fmSetPathName(fileSpec_t *spec, const wchar_t *hl);
int fmSetFileName(fileSpec_t *spec, const char *ll); // keeps the cached full path
int fmSetFileName(fileSpec_t *spec, const wchar_t *ll);
// Exactly length bytes of text (which need not be terminated).
int fmzSetPathName(fileSpec_t *spec, const char *text, unsigned length);
int fmzSetFileName(fileSpec_t *spec, const char *text, unsigned length);
int fmSetVolume(fileSpec_t *spec, const char *volume); // drops a trailing '/' unless tsaType 6
int fmSetActualVolume(fileSpec_t *spec, const char *volume); // 109 for a null spec
int fmSetNTWServer(fileSpec_t *spec, const char *server);    // skips one leading '/'
int fmSetNTWAgent(fileSpec_t *spec, const char *agent);      // skips one leading '/'
int fmSetActualVolName(fileSpec_t *spec, const char *name);  // 102 for a null spec
int fmSetVolNameAlias(fileSpec_t *spec, const char *alias);  // 102 for a null spec
int fmSetAltPathName(fileSpec_t *spec, const char *name);
int fmSetAltFileName(fileSpec_t *spec, const char *name);
int fmSetNewPathName(fileSpec_t *spec, const char *name);
int fmSetNewFileName(fileSpec_t *spec, const char *name);
int fmSetAggrName(fileSpec_t *spec, const char *name);
int fmSetFsServerCorr(fileSpec_t *spec, const char *name);
// The previous non-empty key text is overwritten with zeros.
int fmSetClientEncrKey(fileSpec_t *spec, const char *key);
// Overwrites the key text with zeros.
void fmWipeClientEncrKey(fileSpec_t *spec);
int fmSetMacHfsFsName(fileSpec_t *spec, const char *name); // null or empty: null
int fmSetVirtualFSName(fileSpec_t *spec, const char *name);
int fmSetVirtualFSName(fileSpec_t *spec, const wchar_t *name);
int fmSetVirtualHLName(fileSpec_t *spec, const char *name);
int fmSetVirtualHLName(fileSpec_t *spec, const wchar_t *name);
int fmSetNTDSPath(fileSpec_t *spec, const char *path);
int fmSetNTDSPath(fileSpec_t *spec, const wchar_t *path);
// 109 for a null spec or text; 0 otherwise, also when the copy fails.
int fmSetTempRawEfsFileName(fileSpec_t *spec, const char *name);
int fmSetDeltaFileName(fileSpec_t *spec, const char *name);
int fmSetSystemObjectName(fileSpec_t *spec, const char *name);

// Pool forms: no '/' is removed.
int fmMPSetFileSpace(int pool, fileSpec_t *spec, const char *fs);
int fmMPSetPathName(int pool, fileSpec_t *spec, const char *hl);
int fmMPSetFileName(int pool, fileSpec_t *spec, const char *ll);
int fmMPSetVolume(int pool, fileSpec_t *spec, const char *volume);
int fmMPSetNTWServer(int pool, fileSpec_t *spec, const char *server);
int fmMPSetNTWAgent(int pool, fileSpec_t *spec, const char *agent);
int fmMPSetAggrName(int pool, fileSpec_t *spec, const char *name);

// Platform wrappers.
int fmIsFileSizeChecked(fileSpec_t *spec);   // 1 for a null spec
int fmSetFSStatusFlagBits(fileSpec_t *spec); // -1 for a null spec
int fmSetSystemObjectSpec(fileSpec_t *spec, void *objectSpec);
char *fmGetRealVolume(fileSpec_t *spec);
const char *fmStripNTWServerName(const char *text); // the text unchanged
int fmSplitServerFS(fileSpec_t *spec, const char *text); // 0

// ---- Composed names (file_spec_names.cpp, full_name.cpp) -----------------------------

// Cached: the string stays valid until the pool ends; null when it is exhausted.
char *fmGetFullName(fileSpec_t *spec);
// The directory descriptor and the leaf (without its delimiter) by which
// the object is reached relative to baseDirFd: true only when baseDirFd is
// set, hl is empty and ll is one component.
bool fmBaseRelative(const fileSpec_t *spec, int *dirFd, const char **leaf);
char *fmGetFullPath(fileSpec_t *spec);
char *fmGetNTWFullName(fileSpec_t *spec);
// With the actual names while the volume alias is in use, composed anew.
char *fmGetActualFullName(fileSpec_t *spec);
char *fmGetActualFullPath(fileSpec_t *spec);
char *fmGetFullBracedName(fileSpec_t *spec);
const char *fmGetActualFileSpace(const fileSpec_t *spec);

int fmConCat(fileSpec_t *spec, const char *text, int component);
int fmMPConCat(int pool, fileSpec_t *spec, const char *text, int component);
int fmMoveHLtoLL(fileSpec_t *spec);
int fmSwapAltName(fileSpec_t *spec);
int fmUpperCaseFullName(fileSpec_t *spec);
int fmNDSReverse(char *text);
int fmParseUncName(fileSpec_t *spec, int parseArg);
int fmUseVolNameAlias(fileSpec_t *spec);
int fmSetSpecUseVolAlias(fileSpec_t *spec, int value);

// Delimiters.
int fmSetDelimiters(fileSpec_t *spec, int namingType);
int fmIsDelimiterCheck(const char *base, const char *p, char delimiter, char escape);
int fmCountDelimiters(const char *text, char delimiter, char escape);
char *fmDirectoryAtCount(char *text, int n, char delimiter, char escape);
int fmConvertCharacter(char *buffer, unsigned length, char from, char to);
