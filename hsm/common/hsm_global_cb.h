// The control block of a space-management program: its command id, the
// settings its command line gave, the operands, the clean-up flags and the
// server session of each thread.  One block per process, made on first use
// and kept to the end of the process.
#pragma once

#include <cstdint>
#include <map>
#include <pthread.h>

#include "foundation/dates.h"
#include "session/session_check.h"

struct Sess_o;
struct corrSTable_t;

// The restore settings handed to every recall.  The recall engine copies
// every member but `failover` and `spare` into its restore specification.
struct hsmRestoreDefaults_t {
    int32_t setting1 = 0;
    int32_t setting2 = 0;
    int32_t setting3 = 0;
    int32_t failover = 0; // the failover option of the administration command
    int32_t setting4 = 0;
    int32_t detail = 0; // the detail option of the administration command
    char letter = 'g';
    int32_t setting5[7] = {};
    int32_t spare = 0;
    nfDate date1{}; // time 23:59:59, date zero
    nfDate date2{}; // time 00:00:00, date zero
    nfDate date3{}; // time 23:59:59, date zero
    int16_t setting6 = 1;
};

// Sizes of the value texts below (with the terminator).
constexpr unsigned HSM_CB_PERCENT_SIZE = 4;
constexpr unsigned HSM_CB_VALUE_SIZE = 16;
constexpr unsigned HSM_CB_MINMIG_SIZE = 21;
constexpr unsigned HSM_CB_SERVER_SIZE = 65;
constexpr unsigned HSM_CB_FILELIST_SIZE = 1280;

// The command id a block starts with, before the program sets its own.
constexpr int32_t HSM_CB_DEFAULT_COMMAND_ID = 8;

class HSMGlobalCB {
public:
    // The block, made on first use.
    static HSMGlobalCB *GetHsmCB();
    static HSMGlobalCB *pInstance;

    HSMGlobalCB();
    ~HSMGlobalCB(); // empties the session map only
    HSMGlobalCB(const HSMGlobalCB &) = delete;
    HSMGlobalCB &operator=(const HSMGlobalCB &) = delete;

    // The calling thread's session (null when it has none or an entry
    // holding null), and storing one as its entry.
    Sess_o *threadSession() const;
    void setThreadSession(Sess_o *session);
    Sess_o *sessionOf(unsigned long threadKey) const;
    void setSessionOf(unsigned long threadKey, Sess_o *session);

    std::map<unsigned long, Sess_o *> sessions; // keyed by pthread_self()
    pthread_mutex_t sessionMutex;               // initialised, not taken
    corrSTable_t *corrTable = nullptr;
    int32_t passwordEntered = 0;
    int32_t verbose = 0;
    int32_t nothingProcessed = 0;
    int32_t nlsReady = 0;
    int32_t commandId = HSM_CB_DEFAULT_COMMAND_ID;
    int32_t cleanupDone = 0;
    int32_t canPrintInCleanUp = 1;
    hsmRestoreDefaults_t restoreDefaults;
    int32_t preview = 0;
    int32_t tapeOptimized = 0;
    char **operands = nullptr; // point into the argument vector
    int32_t operandCount = 0;
    int32_t operandCapacity = 20;
    int32_t fileDetail = 0;
    int32_t fileInfo = 0;
    int32_t orphanCheck = 0;
    int32_t subAdd = 0;
    int32_t subRemove = 0;
    int32_t subReactivate = 0;
    int32_t subDeactivate = 0;
    int32_t subUpdate = 0;
    int32_t subStart = 0;
    int32_t subStop = 0;
    int32_t subRestart = 0;
    int32_t subQuery = 0;
    int32_t subGlobalDeactivate = 0;
    int32_t subGlobalReactivate = 0;
    int32_t showRecallModeOnly = 0;
    int32_t showAttributesOnly = 0;
    int32_t subNsrReset = 0;
    int32_t subCleanupNsr = 0;
    int32_t subDisableFailover = 0;
    int32_t subEnableFailover = 0;
    int32_t subRollback = 0;
    int32_t subTakeover = 0;
    char hThreshold[HSM_CB_PERCENT_SIZE] = {};
    char lThreshold[HSM_CB_PERCENT_SIZE] = {};
    char pmPercentage[HSM_CB_PERCENT_SIZE] = {};
    char ageFactor[HSM_CB_VALUE_SIZE] = {};
    char sizeFactor[HSM_CB_VALUE_SIZE] = {};
    char stubSize[HSM_CB_VALUE_SIZE] = {};
    char quota[HSM_CB_VALUE_SIZE] = {};
    char maxCandidates[HSM_CB_VALUE_SIZE] = {};
    char minPartialRecallSize[HSM_CB_VALUE_SIZE] = {};
    char minStreamFileSize[HSM_CB_VALUE_SIZE] = {};
    int64_t recallOffset = 0;
    uint64_t recallSize = 0;
    char minMigFileSize[HSM_CB_MINMIG_SIZE] = {};
    char nodeTexts[2][HSM_CB_VALUE_SIZE] = {};
    char fsServer[HSM_CB_SERVER_SIZE] = {};
    char maxFiles[HSM_CB_VALUE_SIZE] = {};
    uint8_t dataAccess = 0;
    uint8_t timestampMode = 0;
    uint8_t outOfSpace = 0;
    uint8_t recallMode = 0;
    uint8_t digitOption = 0;
    uint8_t atimeSync = 0;
    int32_t sortedMigrated = 0;
    int32_t sortedAll = 0;
    int32_t mgmtClass = 0;
    int32_t showOptions = 0;
    int32_t serverInfo = 0;
    int32_t noHeader = 0;
    int32_t extObjId = 0;
    int32_t allFiles = 0;
    int32_t summary = 0;
    int32_t help = 0;
    int32_t expirationMode = 0;
    int32_t expiring = 0;
    int32_t premigrate = 0;
    int32_t force = 0;
    int32_t migOnOtherNode = 0;
    int32_t sysOption = 0;
    int32_t premigPhaseFlag = 0;
    int32_t operandSucceeded = 1; // cleared by the migration callback when a file fails
    int32_t stdoutRedirected = 0;
    int32_t screenRows = 0;
    int32_t screenColumns = 0;
    char fileList[HSM_CB_FILELIST_SIZE] = {};
    char serverName[HSM_CB_SERVER_SIZE] = {};
    int32_t subAddMultiServer = 0;
    int32_t subRemoveMultiServer = 0;
    int32_t subQueryMultiServer = 0;
    // Set by a program whose operands are passwords: traces show "****".
    int32_t secretOperands = 0;
};

// A fresh session object for the server stanza in force (smSysOptFile),
// then connected and signed on (CheckSession with policy).  *session gets
// the thread's session (null when there is none).  0, or the failure code
// of smSysOptFile or CheckSession.
int smNewSession(Sess_o **session, sessLoadPolicy_t policy, int exitOnError);

// Ends the calling thread's session (flushed and closed when signed on) and
// leaves null as its entry.  0.
int smCloseSession();

// Releases the calling thread's session: flushing first (flush 1) or only
// closing the connection (flush 0), then null as its entry.  1 when the
// thread had a session object.  The second form releases the session of the
// thread whose pthread_self() value is threadKey (the clean-up of an
// interrupt runs on a thread of its own and ends the main thread's session).
int hsmReleaseThreadSession(int flush);
int hsmReleaseThreadSession(int flush, unsigned long threadKey);
