// The policy object: the active policy set that the server assigns to a
// node (its management classes with their backup and archive copy groups,
// the default class), the class overrides named by the options, and the
// include-exclude lists of the options that binding walks.
//
// A policy set lives in a memory pool of its own: the header, every class,
// copy group and text.  Destroying the pool frees the set in one step.
#pragma once

#include <cstdint>

#include "options/option_object.h"

struct Sess_o;
struct mxInclExcl;
struct mxDirExcl;
struct inclExclObj;

// A backup copy group.
struct baCopyGroup {
    char *bacgName;
    uint32_t bacgNum;
    uint16_t bafrequency;
    uint16_t baverDataExst; // versions kept while the file exists
    uint16_t baverDataDltd; // versions kept after it was deleted
    uint16_t baretXtraVers; // days extra versions are kept
    uint16_t baretOnlyVers; // days the only version is kept
    uint8_t bacopySer;      // 1 Static, 2 Shared Static, 3 Shared Dynamic, other Dynamic
    uint8_t bacopyMode;     // 1 Modified, other Absolute
    char *badestName;       // destination storage pool
    uint32_t babLanFreeDest;
    uint32_t babNonNativeDest;
    uint32_t babDeduplicate;
    baCopyGroup *next; // always null: a class has one backup copy group
};

// An archive copy group.
struct arCopyGroup {
    char *arcgName;
    uint32_t arcgNum;
    uint16_t arfrequency;
    uint16_t arRetention; // days archived copies are kept
    uint8_t arcopySer;
    uint8_t arcopyMode;
    char *ardestName;
    uint32_t arbLanFreeDest;
    uint32_t arbNonNativeDest;
    uint8_t arRetainInit;
    uint16_t arRetainMin;
    uint32_t arbDeduplicate;
    arCopyGroup *next; // always null
};

// A management class.
struct S_mclass {
    baCopyGroup *baCG; // null when the class has none
    arCopyGroup *arCG; // null when the class has none
    uint32_t mcNum;
    char *mcName;
    char *mcDescr;
    uint8_t smTechnique;    // 1 Auto, 2 Selective, 3 None, 0 not sent by the server
    uint16_t autoMigNonUse; // days without access before automatic migration
    uint32_t migReqBakup;   // 1: a backup is required before migration
    char *migDestName;      // destination of migrated files, null when not sent
    uint32_t mcExtFlag;     // 0/1 flag of item 3080, kept for the callers
    S_mclass *next;
};

// The header of a policy set.
struct PolicySet {
    char *domainName;
    char *psName; // the active policy set
    char *defMCName;
    uint32_t defMCNum;
    uint32_t gpMCNum; // grace-period class number
    uint16_t gpBackRetention;
    uint16_t gpArchRetention;
    uint8_t actDate[8]; // activation date: a packed date and one more byte
    uint16_t numMCs;
    uint16_t longestMCName; // at least 14, the length of "<Grace Period>"
    uint32_t hasBackupCG;
    uint32_t hasArchiveCG;
    S_mclass *mcList;    // newest first (reverse order of arrival)
    S_mclass *defaultMC; // a copy of the default class named "DEFAULT"
    S_mclass *unknownMC; // "<Unknown>", number 0
    S_mclass *gracePeriodMC;
    int pool;
};

// Which policy set a lookup uses: 0 the own node's; any other value the
// other node's when one is held, else the own one.
typedef int psqCallType;
constexpr psqCallType psqOwnNode = 0;
constexpr psqCallType psqOtherNode = 1;

// Override kinds.
constexpr uint8_t PSQ_MC_ARCHIVE = 6;  // ARCHMC
constexpr uint8_t PSQ_MC_DIR = 7;      // directories in backups
constexpr uint8_t PSQ_MC_ARCH_DIR = 8; // directories in archives
constexpr uint8_t PSQ_MC_BACKUP = 9;   // BACKMC
constexpr uint8_t PSQ_MC_VM = 10;      // VMMC

// Include-exclude list kinds.
constexpr uint8_t PSQ_IE_FILE = 1;
constexpr uint8_t PSQ_IE_DIR = 2;
constexpr uint8_t PSQ_IE_FS = 3;
constexpr uint8_t PSQ_IE_FILE_FS7 = 4;
constexpr uint8_t PSQ_IE_DIR_FS7 = 5;

// Return codes.
constexpr int PSQ_RC_NO_MEMORY = 102;
constexpr int PSQ_RC_BAD_ITEM = 136;
constexpr int PSQ_RC_TWO_BACKUP_CG = 181;
constexpr int PSQ_RC_TWO_ARCHIVE_CG = 182;
constexpr int PSQ_RC_NO_DEFAULT_MC = 183;
constexpr int PSQ_RC_MC_NOT_FOUND = 187;
constexpr int PSQ_RC_DIRMC_NOT_FOUND = 189;
constexpr int PSQ_RC_DIRMC_NO_BACKUP_CG = 190;
constexpr int PSQ_RC_VMMC_NOT_FOUND = 436;
constexpr int PSQ_RC_VMMC_NO_BACKUP_CG = 437;

struct policyPrivate_t;

// Callers always go through the slots, with the object as first argument.
struct policyObject_t {
    int (*psqSetObjectFromVerbPsDataBuf)(policyObject_t *, uint8_t charset, uint8_t *data,
                                         uint16_t length, int append);
    int (*psqSendQuery)(policyObject_t *, Sess_o *, const char *node);
    void (*psqEnableQuery)(policyObject_t *);
    void (*psqDisableQuery)(policyObject_t *);
    S_mclass *(*psqGetMC)(policyObject_t *, const char *name, psqCallType);
    S_mclass *(*psqGetMC_N)(policyObject_t *, uint32_t number, psqCallType);
    const char *(*psqGetMCName)(policyObject_t *, uint32_t number, psqCallType);
    PolicySet *(*psqGetPolHdr)(policyObject_t *, psqCallType);
    char **(*psqGetMCList)(policyObject_t *, psqCallType);
    void (*psqSetOverRideMC)(policyObject_t *, uint8_t kind, overRideMC *);
    overRideMC *(*psqGetOverRideMC)(policyObject_t *, uint8_t kind);
    void (*psqSetInclExcl)(policyObject_t *, uint8_t kind, mxInclExcl **);
    mxInclExcl *(*psqGetInclExcl)(policyObject_t *, uint8_t kind);
    void (*psqSetDirExcl)(policyObject_t *, uint8_t kind, mxDirExcl **);
    mxDirExcl *(*psqGetDirExcl)(policyObject_t *, uint8_t kind);
    mxInclExcl *(*psqGetSizeIncl)(policyObject_t *);
    void (*psqSetSizeIncl)(policyObject_t *, mxInclExcl **);
    int (*psqPolicyGetAuditLogging)(policyObject_t *);
    void (*psqPolicySetAuditLogging)(policyObject_t *, int);
    int (*psqPolicyObjectUpdate)(policyObject_t *, clientOptions *);
    policyPrivate_t *priv;
};

// The private state (all zero at creation but the query flag).
struct policyPrivate_t {
    uint32_t queryEnabled;
    PolicySet *ownSet;
    PolicySet *otherSet;
    // The head cells of the option object's lists.
    mxInclExcl **fileList;    // kind 1
    mxDirExcl **dirExcl;      // kind 2
    mxDirExcl **fsExcl;       // kind 3
    mxInclExcl **fileListFs7; // kind 4
    mxDirExcl **dirExclFs7;   // kind 5
    mxInclExcl **sizeIncl;
    overRideMC *override6;
    overRideMC *override9;
    overRideMC *override7;
    overRideMC *override8;
    overRideMC *override10;
    int32_t auditLogging;
    // What the query resolves: the option object's records and its
    // include-exclude object (for the names of statement sources).
    overRideMC *archmc;
    overRideMC *backmc;
    overRideMC *dirmc;
    overRideMC *vmmc;
    inclExclObj *inclExcl;
    // The class for directories in archives; the option object has no
    // record for it, so the policy object keeps it.
    overRideMC archDirMC;
};

// Allocates the object; with options, binds it to them
// (psqPolicyObjectUpdate).  Null when memory runs out.
policyObject_t *new_PolicyObject(clientOptions *options);
// Destroys both policy sets and the object; null is accepted.
void delete_PolicyObject(policyObject_t *policy);

// The slot functions.
int psqSetObjectFromVerbPsDataBuf(policyObject_t *policy, uint8_t charset, uint8_t *data,
                                  uint16_t length, int append);
int psqSendQuery(policyObject_t *policy, Sess_o *session, const char *node);
void psqEnableQuery(policyObject_t *policy);
void psqDisableQuery(policyObject_t *policy);
S_mclass *psqGetMC(policyObject_t *policy, const char *name, psqCallType type);
S_mclass *psqGetMC_N(policyObject_t *policy, uint32_t number, psqCallType type);
const char *psqGetMCName(policyObject_t *policy, uint32_t number, psqCallType type);
PolicySet *psqGetPolHdr(policyObject_t *policy, psqCallType type);
char **psqGetMCList(policyObject_t *policy, psqCallType type);
void psqSetOverRideMC(policyObject_t *policy, uint8_t kind, overRideMC *record);
overRideMC *psqGetOverRideMC(policyObject_t *policy, uint8_t kind);
void psqSetInclExcl(policyObject_t *policy, uint8_t kind, mxInclExcl **cell);
mxInclExcl *psqGetInclExcl(policyObject_t *policy, uint8_t kind);
void psqSetDirExcl(policyObject_t *policy, uint8_t kind, mxDirExcl **cell);
mxDirExcl *psqGetDirExcl(policyObject_t *policy, uint8_t kind);
mxInclExcl *psqGetSizeIncl(policyObject_t *policy);
void psqSetSizeIncl(policyObject_t *policy, mxInclExcl **cell);
int psqPolicyGetAuditLogging(policyObject_t *policy);
void psqPolicySetAuditLogging(policyObject_t *policy, int value);
int psqPolicyObjectUpdate(policyObject_t *policy, clientOptions *options);

// With nonNative set: true when the session's platform (text 7) is
// "ZIMNAS"; with it clear: true when it is not.
bool NativeDestCheck(Sess_o *session, int nonNative);
// The whole set into the trace under the policy class.
void DumpPS(PolicySet *set);
// Collation order of two class names (for qsort over char*).
int MCCmp(const void *a, const void *b);
