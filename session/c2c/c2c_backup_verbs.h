// The client-to-client verbs that hand backup and restore work to another
// client's agent and bring back its per-object results and statistics:
// diBackup with its request diBackupReq_t, diBackupResp, diBeginRestore,
// diBeginRestoreResp, diRestore with diRestoreReq_t, diRestoreResp and
// diStatsNew with its mini statistics.  The common rules are those of
// c2c_verbs.h; received texts are cut to their destinations, which take
// C2C_TEXT_OUT_SIZE bytes unless a capacity is given below.
#pragma once

#include <cstdint>

#include "foundation/dates.h"
#include "session/c2c/c2c_fields.h"

constexpr uint32_t C2C_VERB_BEGIN_RESTORE = 0x11700;
constexpr uint32_t C2C_VERB_BEGIN_RESTORE_RESP = 0x11800;
constexpr uint32_t C2C_VERB_RESTORE = 0x11900;
constexpr uint32_t C2C_VERB_RESTORE_RESP = 0x11A00;
constexpr uint32_t C2C_VERB_BACKUP = 0x12500;
constexpr uint32_t C2C_VERB_BACKUP_RESP = 0x12600;
constexpr uint32_t C2C_VERB_STATS_NEW = 0x13A00;

constexpr uint32_t C2C_BACKUP_VAR = 186;
constexpr uint32_t C2C_BACKUP_RESP_VAR = 66;
constexpr uint32_t C2C_BEGIN_RESTORE_LENGTH = 30;
constexpr uint32_t C2C_BEGIN_RESTORE_RESP_VAR = 54;
constexpr uint32_t C2C_RESTORE_VAR = 313;
constexpr uint32_t C2C_RESTORE_RESP_VAR = 73;
constexpr uint32_t C2C_STATS_NEW_VAR = 502;
// The mini statistics of diStatsNew: at most 8 entries of 34 bytes from 230.
constexpr uint32_t C2C_MINI_STAT_FIRST = 230;
constexpr uint32_t C2C_MINI_STAT_SIZE = 34;
constexpr uint32_t C2C_MINI_STAT_MAX = 8;

// The volume-shadow-copy part of a backup request.
struct diBackupVssInfo_t {
    const char *request;
    const char *backupXML;
    uint32_t vssBackupType;
    uint32_t isPartialFileSupport;
    const char *providerId;
    uint8_t backupDestination;
    uint32_t isBackupPreview;
};

// A backup request.  Texts are the caller's (null or empty: not sent) and
// must outlive the call.
struct diBackupReq_t {
    uint16_t confirms;
    const char *node, *fs, *hl, *ll;
    uint8_t backupType;
    uint32_t fullyWildcarded, wildcarded, isSubdirsIncluded, backupVolInfo, dirsOnly, filesOnly,
        journaled, solveSparseTree;
    const char *archDescription;
    uint32_t deleteAfterArchive, isEntireFilespace, isRootDir, compression, compressAlways,
        skipNTPermissions, skipNTSecurity;
    uint8_t incrSpeed;
    uint32_t tapePrompt;
    const char *overrideInclExclList;
    uint32_t backHives, backupRegistry, objectType, archSymLink, imageTOC, finished;
    uint8_t dRecover, txnFilesOnly;
    const char *DRImageDestination, *driveLetter;
    uint32_t nlsMsgId, bumpSpecsCount, actionType;
    const char *velqCfgPath, *optFilePath, *virtualFS, *virtualHL;
    uint64_t parentGroupId;
    uint32_t isRemoteNode;
    const char *remoteNodeName, *remoteNodeHlAddress, *remoteNodeLlAddress;
    uint32_t isUseVSS;
    const diBackupVssInfo_t *vssInfo; // may be null
    const char *zimMC, *localMC;
    uint32_t vssBitMap;
};

// A restore request; its texts are held inline.
struct diRestoreReq_t {
    char node[66];
    uint16_t confirms;
    char fsName[1025];
    char hl[6001];
    char ll[513];
    char destination[7537];
    uint8_t restoreType;
    int32_t vudObjectType;
    uint32_t finished;
    int32_t fsID, versIdHi, versIdLo;
    uint32_t restoreOrder[5];
    uint8_t objState;
    const uint8_t *objInfo;
    uint16_t objInfoLen;
    uint32_t fullyWildcarded, wildcarded, procSubDirs, restEntireFileSpace, restoreVolInfo;
    uint8_t replaceFile;
    uint32_t overwrite, restoreIfNewer, dirsOnly, filesOnly, preservePath;
    nfDate pitDate;
    uint32_t skipNTPermissions, skipNTSecurity, tapePrompt;
    char descr[256];
    int32_t restHives;
    uint32_t regActivate;
    int32_t imageSizeHi, imageSizeLo;
    uint32_t imageIncremental, imageDeleteFiles;
    nfDate imageInsertDate;
    char objectSetName[257];
    uint32_t bsIsLocal;
    uint8_t groupType;
    int32_t groupObjIdHi, groupObjIdLo;
    const uint8_t *baseObjInfo;
    uint16_t baseObjInfoLen;
    uint32_t baseRestoreOrder[5];
    uint32_t bIsGroupLeader;
    nfDate insDate;
    int32_t tocSetToken, nlsMsgId;
    char groupPathName[1292];
    uint32_t bActivatedb, bApplyLogs;
    uint8_t actionType;
    char velqCfgPath[1025];
    char optFilePath[1026];
    const uint8_t *qryRespData;
    uint16_t qryRespDataLen;
    int32_t backDelType;
    char virtualFS[1025];
    char virtualHL[6001];
    char requestToken[1026];
    int32_t vssBitMap;
    char vssRMSList[1025];
    char vssRestOpts[1025];
};

// One mini statistic of diStatsNew.
struct miniStatList {
    uint32_t taskletId;
    uint64_t count;
    char text1[1025];
    char text2[1025];
    char text3[256];
    char text4[2306];
    uint32_t number;
    uint8_t byte1, byte2;
};

// What diStatsNew reports (the texts take C2C_TEXT_OUT_SIZE bytes each).
struct diStatsNew_t {
    uint8_t funcType;
    uint32_t objectsExamined, objectsCompleted, objectsFailed, objectsDeleted;
    nfDate elapTime;
    uint64_t transferRate, aggrTransferRate;
    uint32_t aggrRateProgress, networkRateProgress;
    uint64_t totalBytes;
    char lastErrMsg[C2C_TEXT_OUT_SIZE];
    char statusMsg[C2C_TEXT_OUT_SIZE];
    uint32_t validFlag;
    int completedFlag;
    uint32_t numMiniStat;
    uint32_t objectsExpired, objectsRebound, objectsUpdated;
    uint64_t postCompressBytes, preCompressBytes;
    uint32_t compressRatio;
    int usingJournal;
    char journaledFs[C2C_TEXT_OUT_SIZE]; // read only when usingJournal is 1
    int lanfreeEnabled;
    // Read only when lanfreeEnabled is 1.
    uint64_t VsAgntBytesSent, VsAgntBytesRecv, VsAgntDataBytesSent, VsAgntDataBytesRecv;
    uint8_t tsType;
};

int iccuPackDiBackup(uint8_t *buffer, const diBackupReq_t *req);
int iccuUnpackDiBackupResp(const uint8_t *verb, char *fs, char *hl, char *ll, uint64_t *fileSize,
                           uint8_t *type, short *resultCode, uint8_t *msgType, char *reopenTime);
int iccuPackDiBeginRestore(uint8_t *buffer);
int iccuUnpackDiBeginRestoreResp(const uint8_t *verb, uint8_t *replace, uint8_t *tapePrompt,
                                 uint8_t *procSubDirs, int *skipNTPermissions, int *skipNTSecurity,
                                 uint8_t *replaceForced, uint8_t *tapePromptForced,
                                 uint8_t *procSubDirsForced, uint8_t *skipNTPermsForced,
                                 uint8_t *skipNTSecForced, int *arDelPermitted,
                                 char *dfltEvtLogRestDest, int *imageIncremental,
                                 int *imageDeleteFiles);
int iccuPackDiRestore(uint8_t *buffer, const diRestoreReq_t *req);
int iccuUnpackDiRestoreResp(const uint8_t *verb, uint32_t *fsID, char *srcHL, char *srcLL,
                            char *destFS, char *destHL, char *destLL, uint32_t *fileSizeHi,
                            uint32_t *fileSizeLo, uint16_t *type, short *resultCode,
                            uint8_t *msgType, char *reopenTime, uint16_t *compGroupType,
                            char *genericString);
// Fills stats and one element of miniStats per mini statistic; 136 when the
// verb names more mini statistics than it can hold (8) or than the caller's
// array has room for (maxMiniStats), and nothing is filled.
int iccuUnpackDiStatsNew(const uint8_t *verb, diStatsNew_t *stats, miniStatList *miniStats,
                         uint32_t maxMiniStats);
