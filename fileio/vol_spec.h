// The volume specification: what the platform's parser of local
// file-system names found about a file space, in a pool of its own.
#pragma once

#include <cstdint>

#include "fileio/file_spec.h"

struct volSpec_t {
    int memPool;         // the pool that holds the record and its strings
    uint32_t engineWord; // read by no operation of the volume specification
    char *fs;            // file-space name
    char dirDelimiter;
    char volDelimiter[3];
    char dirDelimiterStr[2];
    char *volumeName;
    char *ntwServer; // NetWare server name
    char *ntwAgent;  // NetWare target service
    void *connection;
    uint16_t tsaType;
    uint32_t nameSpace;
    int32_t bNdsNaming; // 0 until fmSetVolDelimiters sets it
    int32_t bFsIsUncName;
    int32_t bFsIsLocal;
    uint8_t driveLetter; // upper case
    dsLNInfo_t longNameInfo;
    uint32_t serverNameSpace;
    int32_t bFsIsVMP;
    int32_t bMntPnt;
    uint32_t afsDfsFS;
    char *macHfsFsName; // null when not set
    int32_t bIsMacHfsFS;
    int32_t bIsFSCaseSensitive;
};

// A new volume specification in a pool of its own with the file space fs
// (null: empty).  Null when no memory or no pool can be had (message 1075
// goes to standard error when the pool cannot be made; the process goes on).
volSpec_t *fmNewVolSpec(const char *fs);
// Destroys its pool; null is ignored.
void fmDeleteVolSpec(volSpec_t *vol);

int fmSetVolDelimiters(volSpec_t *vol, int namingType);
int fmSetVolDirDelimiter(volSpec_t *vol, char delimiter);
int fmSetVolVolDelimiter(volSpec_t *vol, const char *text);
int fmSetVolBIsMacHfsFS(volSpec_t *vol, int flag);
int fmSetVolBIsFSCaseSensitive(volSpec_t *vol, int flag);
int fmSetVolConnection(volSpec_t *vol, void *connection);
int fmSetVolTsaType(volSpec_t *vol, uint16_t type);
int fmSetVolNameSpace(volSpec_t *vol, uint32_t nameSpace);
int fmSetVolFsIsUncName(volSpec_t *vol, int flag);
int fmSetVolFsIsLocal(volSpec_t *vol, int flag);
int fmSetVolFsIsVMP(volSpec_t *vol, int flag);
int fmSetVolMntPntFlag(volSpec_t *vol, int flag);
int fmSetVolAfsDfsFS(volSpec_t *vol, uint32_t kind);
int fmSetVolDriveLetter(volSpec_t *vol, uint8_t letter); // stored upper case
// Pool copies (null: empty); 0, or 102 when the pool is exhausted.  A null
// vol is ignored (0).
int fmSetVolFileSpace(volSpec_t *vol, const char *fs);
int fmSetVolumeName(volSpec_t *vol, const char *name);
int fmSetVolNTWServer(volSpec_t *vol, const char *server);
int fmSetVolNTWAgent(volSpec_t *vol, const char *agent);
int fmSetVolMacHfsFsName(volSpec_t *vol, const char *name); // null or empty: null
