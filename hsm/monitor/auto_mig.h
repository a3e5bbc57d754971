// The threshold migration engine: one run over one target (a managed file
// system or one storage pool of it).  Candidates are read one by one from
// the target's candidate list, filtered and handed to the migrator
// processes until the target's usage is at or below its low threshold; a
// premigration phase then copies further candidates to the server without
// stubbing them until the premigration percentage is reached.  The outcome
// and counters go into the automigration progress record.
//
// Single-threaded: all parallelism lies in the migrator processes.
#pragma once

#include <cstdint>
#include <string>

#include "fileio/file_attrib.h"
#include "hsm/common/mig_state_query.h"
#include "hsm/monitor/automig_progress.h"
#include "hsm/monitor/candidate_list.h"
#include "hsm/monitor/threshold_target.h"

struct Sess_o;
struct fileSpec_t;
class clientOptions;
struct policyObject_t;
class mountedFSTable;

// Result codes of DoThresholdMigr.
constexpr int AUTOMIG_OK = 0;
constexpr int AUTOMIG_EMPTY_LIST = 100;   // a fresh candidate list is empty or useless
constexpr int AUTOMIG_QUOTA = 101;        // the file system's quota is exhausted
constexpr int AUTOMIG_FAILED = 102;       // session, fs id, migrator results, hand-over
constexpr int AUTOMIG_PREMIG_FAILED = 104; // a file could not be handed over to premigrate
constexpr int AUTOMIG_NO_TARGET_INFO = 105; // fence post, size, threshold, status file
constexpr int AUTOMIG_LIST_FAILED = 106;  // candidate list request, open, read, rewrite
constexpr int AUTOMIG_NO_MEMORY = 107;    // file specification or external object id
constexpr int AUTOMIG_BAD_CONFIG = 113;   // configuration names another or no managed fs
constexpr int AUTOMIG_NO_STATUS = 116;    // migration status at the premigration phase

// Migration modes of the run.
constexpr int AUTOMIG_MODE_PREMIGRATE = 1;
constexpr int AUTOMIG_MODE_MIGRATE = 2;

// The pool of migrator processes as the engine drives it.
class AutoMigMigrators {
public:
    virtual ~AutoMigMigrators() = default;
    // Hands a file to a migrator; 0 or a return code.  *finished becomes 1
    // when a migrator reported a finished file meanwhile.
    virtual int MigrateFile(const char *path, uint32_t fsID, Attrib *attrib, int mode,
                            int *finished) = 0;
    virtual int WaitForMigrator(int seconds) = 0;
    // Takes in the migrators' replies; 0 or the code that stops the run.
    virtual int MigrateUpdate(int *finished) = 0;
    // Bytes now in the migrators' hands.
    virtual unsigned long long GetMigrateSize() = 0;
    virtual int GetMigrateFiles() = 0;
    virtual unsigned long long GetFailedMigrateSize() = 0;
    virtual void ResetFailedMigrateSize() = 0;
};

// Makes the migrators of a run (the process's factory; null: the forked
// migrator processes).  Null when they cannot be made.
using AutoMigMigratorsFactory = AutoMigMigrators *(*)(const char *fsName, int maxMigrators,
                                                      unsigned long long stubBytes, int enospc);
void hsmSetMigratorsFactory(AutoMigMigratorsFactory factory);
AutoMigMigrators *hsmInitializeMigrators(const char *fsName, int maxMigrators,
                                         unsigned long long stubBytes, int enospc);
void hsmDeleteMigrators(AutoMigMigrators *migrators);

// How many fresh candidate lists in a row a run takes without a migrated
// file before it ends with AUTOMIG_EMPTY_LIST (the process's setting;
// default 3, at least 1).
constexpr int AUTOMIG_FRESH_LIST_LIMIT = 3;
void autoMigSetFreshListLimit(int lists);
int autoMigFreshListLimit();

// 0, or the first failing reason: 185 excluded, 900 not a plain regular
// file, 806 the class allows no automatic migration, 808 not above the
// fence post, 807 accessed fewer than the class's days ago, 831 no backup
// (when the class requires one), 832 the backup differs.
int hsmIsValidCandidate(Sess_o *session, fileSpec_t *spec, clientOptions *options, int fencePost,
                        Attrib *attrib, HPsFileAttributes *platform);

class AutoMig {
public:
    AutoMig(Sess_o *&session, mountedFSTable *mounted, ThresholdMigrationTarget &target);
    virtual ~AutoMig();
    AutoMig(const AutoMig &) = delete;
    AutoMig &operator=(const AutoMig &) = delete;

    int DoThresholdMigr();

    HsmSetAutomigProgress &progress() { return m_progress; }
    int mode() const { return m_mode; }
    int premigPercentTarget() const { return m_premigTarget; }
    int currentPremigPercent() const { return m_currentPremig; }
    int freshLists() const { return m_freshLists; }

    // The steps of the candidate list (used by the run; public for tests).
    int GetNewCandidate();
    int UpdCandList();

protected:
    // Steps that reach the server, the DMAPI layer or the policy; a test
    // engine replaces them.
    virtual int checkSession();
    virtual int GetFSid();
    virtual int IsFileValidCandidate();
    virtual int StubPremigFile();
    virtual int getMigrState();
    virtual int createExtObjId();
    virtual int checkQuota(unsigned long long migrated, unsigned long long premigrated);
    // 1 when the candidate changed just before the file system ran out of space.
    virtual int changedNearlyNoSpace();

    int GetFileAttrib();
    int MigrateTheFile();
    int UpdateMigrationStatus();
    bool CheckTermsToStartPremigPhase(int low);
    int StartPremigrationPhase();

    int fail(int rc) {
        m_progress.setAutomigResult(rc);
        return rc;
    }
    void releaseSpec();
    int run();

    // The candidate just read.
    CandidateLine m_line;
    std::string m_path;      // full path of the candidate
    std::string m_listPath;  // the candidate list
    CandidateList m_list;
    fileSpec_t *m_spec = nullptr;
    Attrib m_attrib{};
    HPsFileAttributes m_platform{0};

    unsigned long long m_totalBlocks = 0;
    unsigned long long m_blockSize = 0;
    int m_rc = 0;
    int m_currentThreshold = 0;
    int m_fencePost = 0;
    int m_currentPremig = 0;
    int m_premigTarget = 0;
    int m_low = 0;
    unsigned long long m_inMigration = 0;
    unsigned long long m_premigBlocks = 0;
    unsigned long long m_lastFileSize = 0;
    char m_alias[1028] = {};
    clientOptions *m_options = nullptr;
    uint8_t m_eventKind = 9;
    int m_running = 1;
    int m_mode = AUTOMIG_MODE_MIGRATE;
    int m_skip = 0;
    int m_maxMigrators = 0;
    int m_requested = 0;
    int m_finished = 0;
    int m_waited = 0;
    int m_freshLists = 0;
    int m_enospc = 0;
    AutoMigMigrators *m_migrators = nullptr;
    std::string m_fsName;
    dev_t m_fsDev = 0;
    Sess_o *&m_session;
    mountedFSTable *m_mounted;
    ThresholdMigrationTarget &m_target;
    policyObject_t *m_policy = nullptr;
    uint32_t m_fsID = 0;
    bool m_fsIDCached = false;
    HsmSetAutomigProgress m_progress{5};
};
