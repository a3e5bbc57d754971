/*
 * Runs automatic migration for one file system: files from a candidate list go to migrator
 * processes until usage is down to the low watermark, then more are premigrated up to a target
 * percentage. DoThresholdMigr() wraps run(), whose loop either takes a candidate or waits for the
 * migrators, then measures again and decides on the phase. The checks on a candidate share m_spec,
 * m_attrib and m_skip: a step sets m_skip to pass over the file, while a nonzero return ends the
 * run. Usage can rise again during premigration, and the loop then goes back to migrating.
 */
#include "hsm/monitor/auto_mig.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/back_operand.h"
#include "fileio/file_spec.h"
#include "foundation/dates.h"
#include "hsm/common/hsm_check_session.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/space_utils.h"
#include "hsm/dmapi/dmi_nospace.h"
#include "hsm/migration/progress_callbacks.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/error_reports.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "session/session_object.h"
#include "verbs/verb_services.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Process-wide: while it is null, hsmInitializeMigrators() makes the forked migrators.
AutoMigMigratorsFactory g_factory = nullptr;
int g_freshListLimit = AUTOMIG_FRESH_LIST_LIMIT;

// The program name that the messages take as their first insert.
const char *who() {
    return hsmWhoAmI(nullptr);
}

// The migration state bits of the attributes. The code below treats 0 as a file still to be sent,
// 1 as premigrated and 2 as migrated.
unsigned migState(const Attrib &a) {
    return (a.flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT;
}

// Parts of a file spec may be null, and a null for a %s insert is undefined in printf-style calls.
const char *text(const char *s) {
    return s != nullptr ? s : "";
}

} // namespace

// Must be set before DoThresholdMigr(), which asks for its migrators once, ahead of the loop. Null
// brings back the forked migrators.
void hsmSetMigratorsFactory(AutoMigMigratorsFactory factory) {
    g_factory = factory;
}

// The forked migrator processes (auto_mig_migrators.cpp).
AutoMigMigrators *hsmForkedMigrators(const char *fsName, int maxMigrators,
                                     unsigned long long stubBytes, int enospc);

AutoMigMigrators *hsmInitializeMigrators(const char *fsName, int maxMigrators,
                                         unsigned long long stubBytes, int enospc) {
    if (g_factory != nullptr)
        return g_factory(fsName, maxMigrators, stubBytes, enospc);
    return hsmForkedMigrators(fsName, maxMigrators, stubBytes, enospc);
}

// Deleting a null pointer does nothing, so a caller need not test for one.
void hsmDeleteMigrators(AutoMigMigrators *migrators) {
    delete migrators;
}

// A limit below 1 is taken as 1, so 0 or a negative number cannot switch fresh lists off
// altogether.
void autoMigSetFreshListLimit(int lists) {
    g_freshListLimit = lists < 1 ? 1 : lists;
}

int autoMigFreshListLimit() {
    return g_freshListLimit;
}

// The options are looked up once here; without them the run gets 5 migrators. The name is the
// target's at this moment, and run() refuses to start if the configuration entry names another
// file system.
AutoMig::AutoMig(Sess_o *&session, mountedFSTable *mounted, ThresholdMigrationTarget &target)
    : m_session(session), m_mounted(mounted), m_target(target) {
    m_options = optionsP;
    m_maxMigrators = m_options != nullptr ? (int)m_options->maxmigrators : 5;
    m_fsName = m_target.getFSName();
}

// Also cleans up after the early returns of run(), which can leave the list open and a file spec
// held. The migrators go before the last progress export.
AutoMig::~AutoMig() {
    m_list.close();
    releaseSpec();
    hsmDeleteMigrators(m_migrators);
    m_migrators = nullptr;
    // The progress record's own destructor writes the last record under the
    // file system's name.
    m_progress.Export(m_fsName.c_str(), 1);
}

// Clears the pointer as well, so a second call, such as the destructor's after the loop has
// already released the spec, frees nothing twice.
void AutoMig::releaseSpec() {
    if (m_spec != nullptr) {
        fmDeleteFileSpec(m_spec);
        m_spec = nullptr;
    }
}

// Called before the loop and again for a candidate, because HsmCheckSession() gets the address of
// m_session and may put another session there. The policy pointer is therefore taken anew after
// each success.
int AutoMig::checkSession() {
    int rc = HsmCheckSession(&m_session, SESS_LOAD_POLICY, m_fsName.c_str(), 0, nullptr, 1);
    if (rc != 0) {
        ProcessError2(rc, m_session, "", "", "AutoMig", 0, trSrcFile, __LINE__);
        return rc;
    }
    m_policy = m_session != nullptr ? m_session->policy : nullptr;
    return 0;
}

// run() has many exits; recording the result and the time here covers them all. The destructor's
// Export() then writes both out.
int AutoMig::DoThresholdMigr() {
    int rc = run();
    m_progress.setAutomigResult(rc);
    m_progress.setUpdateTime((int)time(nullptr));
    return rc;
}

// Returns AUTOMIG_OK only when the loop ends by itself with the premigration target met. Other
// ends come from fail() or pass on the code a step returned.
int AutoMig::run() {
    static const char *fn = "AutoMig::DoThresholdMigr";
    const HsmFsEntry &entry = m_target.getFsConfig();

    // 1. Preconditions.
    if (entry.m_fsName != m_fsName) {
        nlprintf(9009, who(), entry.m_fsName.c_str());
        TRACE(TR_SM, "%s: ERROR filespace (%s) differs from given entrie's fs name (%s)", fn,
              m_fsName.c_str(), entry.m_fsName.c_str());
        return fail(AUTOMIG_BAD_CONFIG);
    }
    if (!entry.isValid())
        return fail(AUTOMIG_BAD_CONFIG);
    if (!HsmFsTable::the()->contains(m_fsName, HsmFsTable::s_migOnOtherNode))
        return fail(AUTOMIG_BAD_CONFIG);
    struct stat fsStat{};
    if (stat(m_fsName.c_str(), &fsStat) != 0)
        return fail(AUTOMIG_BAD_CONFIG);
    // Kept for candidatePathAcceptable(), which gets it with each path it is asked about.
    m_fsDev = fsStat.st_dev;

    m_low = entry.m_lwm;
    // A high watermark below the low one is raised to it: 70 with a low mark of 80 becomes 80. The
    // loop steers by m_low; this value goes to the trace.
    int high = entry.m_hwm > entry.m_lwm ? entry.m_hwm : entry.m_lwm;
    m_premigTarget = entry.effectivePremigPercent();
    TRACE(TR_SM, "%s: watermarks are (%d, %d, %d)\n", fn, high, m_low, m_premigTarget);

    try {
        m_target.getSizeInBlocks(m_totalBlocks, m_blockSize);
    } catch (const cTextException &e) {
        nlfprintf(stderr, 9126, who(), m_fsName.c_str(), e.what());
        return fail(AUTOMIG_NO_TARGET_INFO);
    }
    TRACE(TR_SM, "%s: target %s has %lld total Blocks and %lld Blocksize.\n", fn,
          m_target.toString().c_str(), (long long)m_totalBlocks, (long long)m_blockSize);
    // Both numbers are divisors later, in the block count and in the premigration percentage, so a
    // zero must end the run here.
    if (m_blockSize == 0 || m_totalBlocks == 0)
        return fail(AUTOMIG_NO_TARGET_INFO);

    // The size up to which a file is not worth migrating. The failure value -1 must be caught
    // here: the size check reads the number as unsigned, where -1 becomes 4294967295 and would
    // skip nearly every file.
    m_fencePost = m_target.getFencePost();
    if (m_fencePost == -1)
        return fail(AUTOMIG_NO_TARGET_INFO);
    TRACE(TR_SM, "%s: target %s has fence post %d.\n", fn, m_target.toString().c_str(),
          m_fencePost);

    // The migration callback record of the run; nothing of it is used
    // here, its timers go with the run.
    struct CallbackData {
        // A local object with a destructor, so that the timers are destroyed on every return
        // below.
        ClcMigrCallbackData_t record{};
        ~CallbackData() {
            dsDestroyTimer(record.progressTimer);
            dsDestroyTimer(record.keyboardTimer);
        }
    } callbackData;
    InitMigrCallbackData(&callbackData.record, 1);

    // 2. The candidate list.
    m_listPath = m_target.getCandidateListPath();
    // The engine takes only the paths; the numbers are the scout's.
    m_list.setNumbersWanted(false);
    // The old list is opened before the target is asked whether a new one is needed; it is reused
    // only if it opens and no new one is wanted. Otherwise it must be closed before the request,
    // as the same path is opened again afterwards.
    int opened = m_list.open(m_listPath.c_str());
    if (!m_target.needNewCandidateList() && opened == 0) {
        TRACE(TR_SM, "%s: target %s reusing existing candidate list.\n", fn,
              m_target.toString().c_str());
    } else {
        m_list.close();
        TRACE(TR_SM, "%s: target %s requesting new candidate list.\n", fn,
              m_target.toString().c_str());
        // A refused request does not end the run by itself. What counts is whether a list can be
        // opened at the path afterwards.
        m_requested = m_target.requestCandidateList() ? 1 : 0;
        if (m_list.open(m_listPath.c_str()) != 0) {
            nlfprintf(stderr, 9918, m_listPath.c_str());
            return fail(AUTOMIG_LIST_FAILED);
        }
    }

    // 3. The session.
    if (checkSession() != 0)
        return fail(AUTOMIG_FAILED);
    TRACE(TR_SM, "STEP-> 0.2: before while loop\n");

    // 4. The migrators.
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    unsigned long long stubBytes = 0;
    if (cb != nullptr && cb->stubSize[0] != '\0')
        stubBytes = strtoull(cb->stubSize, nullptr, 10);
    // Set before the migrators are made, since they are told of it. In the loop it adds a check on
    // the candidates, and it lets the migration phase end at a usage of 97 or less.
    m_enospc = cb != nullptr && cb->outOfSpace != 0;
    m_migrators = hsmInitializeMigrators(m_fsName.c_str(), m_maxMigrators, stubBytes, m_enospc);
    if (m_migrators == nullptr)
        return fail(AUTOMIG_FAILED);

    // 5. Where the run starts.
    m_currentThreshold = m_target.getCurrentThreshold();
    if (m_currentThreshold == -1) {
        TRACE(TR_SM, "%s: getting the threshold for target %s failed, exiting.\n", fn,
              m_target.toString().c_str());
        return fail(AUTOMIG_NO_TARGET_INFO);
    }
    // Failing to open the status is fatal here, while a failed read of it in the loop merely
    // counts as zero.
    try {
        m_target.openFilesystemMigrationStatusFile();
    } catch (const cTextException &e) {
        TRACE(TR_SM, "%s: %s\n", fn, e.what());
        return fail(AUTOMIG_NO_TARGET_INFO);
    }
    TRACE(TR_SM, "Before migration starts, threshold of %s is %d\n", m_fsName.c_str(),
          m_currentThreshold);
    // These fields must be filled before the export below, or readers would find a record without
    // the process and its start time.
    m_progress.setPid((int)getpid());
    m_progress.setStartTime((int)time(nullptr));
    m_progress.setInENOSPC(m_enospc != 0);
    m_progress.setCurrentThreshold(m_currentThreshold);
    // Readers see the running process from the start.
    m_progress.Export(m_fsName.c_str(), 1);
    TRACE(TR_SM, "STEP-> 1: before while loop\n");

    // 6. The loop.
    while (m_running == 1) {
        TRACE(TR_SM, "STEP-> 2: before if of threshold or percentage of the premigrated space "
                     "less than Watermark\n");
        // Whether this pass handed a file over; the block count in step 9 adds the file's size
        // only then.
        bool took = false;
        // Both comparisons are strict. With a low mark of 70, a usage of 71 takes another file and
        // 70 waits for the migrators; a premigration percentage equal to its target waits too.
        if ((m_mode == AUTOMIG_MODE_MIGRATE && m_low < m_currentThreshold) ||
            (m_mode == AUTOMIG_MODE_PREMIGRATE && m_currentPremig < m_premigTarget)) {
            // 7. Take a candidate.
            TRACE(TR_SM, "STEP-> 3: getting new candidate\n");
            int r = GetNewCandidate();
            if (r != 0)
                return r;
            // A skipped candidate goes straight back to the top, here and after the checks below,
            // so usage is measured again only after a file was handed over or a wait.
            if (m_skip) {
                m_skip = 0;
                continue;
            }
            bool next = false;
            r = 0;
            // Runs once; the loop is there so that break can leave the checks from any depth. A
            // break with next or m_skip set drops the candidate, and the code behind the loop then
            // frees its file spec.
            do {
                if (checkSession() != 0)
                    return fail(AUTOMIG_FAILED);
                // Here 0 means that the file is excluded.
                if (hsmDoExclCheck(m_path.c_str()) == 0) {
                    if (cb != nullptr && cb->fileDetail == 1) {
                        nlprintf(9733, m_path.c_str());
                        nlprintf(9219);
                    }
                    TRACE(TR_SM, "%s: File %s is excluded due to user definition.\n", fn,
                          m_path.c_str());
                    next = true;
                    break;
                }
                if (!candidatePathAcceptable(m_path.c_str(), m_fsDev)) {
                    next = true;
                    break;
                }
                if (m_enospc) {
                    TRACE(TR_SM, "STEP-> 4: check candidate if it is the cause of the migrate\n");
                    if (changedNearlyNoSpace() == 1) {
                        TRACE(TR_GENERAL | TR_DMI,
                              "%s: Skipping %s for migration in ENOSPC as nospace candidate\n",
                              fn, m_path.c_str());
                        next = true;
                        break;
                    }
                }
                TRACE(TR_SM, "STEP-> 5: parseBackOperand\n");
                int prc = 0;
                m_spec = parseBackOperand(m_path.c_str(), &prc, 0);
                if (m_spec == nullptr) {
                    TRACE(TR_SM, "fileSpec == NULL\n");
                    // Only 102 ends the run. Any other parse failure concerns this one path, which
                    // is reported and passed over.
                    if (prc == 102) {
                        nlfprintf(stderr, 1075, "AutoMig", __LINE__);
                        return fail(AUTOMIG_NO_MEMORY);
                    }
                    nlfprintf(stderr, 1081, m_path.c_str());
                    next = true;
                    break;
                }
                TRACE(TR_SM, "Candidate (%s) breaks down to '%s' '%s' '%s'\n", m_path.c_str(),
                      text(m_spec->fs), text(m_spec->hl), text(m_spec->ll));
                TRACE(TR_SM, "STEP-> 6: getting fsid\n");
                if (GetFSid() != 0)
                    return fail(AUTOMIG_FAILED);
                TRACE(TR_SM, "STEP-> 7: reading attributes\n");
                // Its return value is 0 even on failure; the outcome is in m_skip.
                GetFileAttrib();
                if (m_skip)
                    break;
                if (m_mode == AUTOMIG_MODE_MIGRATE) {
                    // The space a file really takes is the smaller of its allocation and its size.
                    // With 8 KB allocated and a size of 3000 it is 3000; a sparse file of 1 GB
                    // with 64 KB allocated counts as 65536. A result equal to the fence post is
                    // still skipped.
                    unsigned long long allocated = m_attrib.dep.sizeKB * 1024ULL;
                    unsigned long long occupied =
                        allocated < m_attrib.objSize ? allocated : m_attrib.objSize;
                    if (occupied <= (unsigned long long)(unsigned)m_fencePost) {
                        TRACE(TR_SM, "  --> skipping file '%s' of size %llu <= %llu \n",
                              m_path.c_str(), occupied, (unsigned long long)(unsigned)m_fencePost);
                        m_skip = 1;
                        break;
                    }
                }
                TRACE(TR_SM, "STEP-> 8: checking for valid candidate\n");
                r = IsFileValidCandidate();
                if (r != 0)
                    return r;
                if (m_skip)
                    break;
                // If the pool cannot be determined, the file is skipped rather than the run ended.
                try {
                    if (!m_target.poolContainsFile(m_path.c_str())) {
                        TRACE(TR_SM, "%s: skipping file '%s' since it is not located in target %s\n",
                              fn, m_path.c_str(), m_target.toString().c_str());
                        m_skip = 1;
                        break;
                    }
                } catch (const cTextException &e) {
                    TRACE(TR_SM, "Could not determine if the file '%s' is located in the target "
                                 "storage pool: %s. Skipping.",
                          m_path.c_str(), e.what());
                    m_skip = 1;
                    break;
                }
                TRACE(TR_SMLOG, "Checking candidate %s\n", m_path.c_str());
                TRACE(TR_SM, "STEP-> 9: checking file for migration status\n");
                // Must come before the state is read: GetFileAttrib() cleared the record, and this
                // call gets it for the migration state.
                if (getMigrState() != 0) {
                    m_skip = 1;
                    break;
                }
                unsigned state = migState(m_attrib);
                // Only a file still to be sent needs a new object id. It goes into m_attrib, which
                // is handed to the migrators with the file.
                if (state == 0) {
                    TRACE(TR_SM, "STEP-> 9.1: creating extended obj id\n");
                    r = createExtObjId();
                    if (r != 0) {
                        TRACE(TR_SM, "\nError %d from midCreateExtObjId for %s file '%s'\n", r,
                              "Migrate", m_path.c_str());
                        return fail(AUTOMIG_NO_MEMORY);
                    }
                }
                // Premigration has nothing to do for a file in state 1 or 2. In the migration
                // phase a premigrated file is worth taking, as it may only need its stub.
                if (m_mode == AUTOMIG_MODE_PREMIGRATE) {
                    if (state == 1) {
                        TRACE(TR_SM, "File '%s' is already premigrated.\n", m_path.c_str());
                        m_skip = 1;
                        break;
                    }
                    if (state == 2) {
                        TRACE(TR_SM, "File '%s' is already migrated, therefore skipped.\n",
                              m_path.c_str());
                        m_skip = 1;
                        break;
                    }
                } else {
                    TRACE(TR_SM, "STEP-> 10: stubbing premig file\n");
                    r = StubPremigFile();
                    if (r != 0)
                        return r;
                    if (m_skip)
                        break;
                    // Read again, because the stub step may have changed the flags. The quota
                    // check below depends on the new value.
                    state = migState(m_attrib);
                }
                TRACE(TR_SM, "STEP-> 11: getting filespace information\n");
                unsigned long long migrated = 0, premigrated = 0;
                try {
                    m_target.getFilesystemMigrationStatus(migrated, premigrated);
                } catch (const cTextException &e) {
                    TRACE(TR_SM, "Could not the the migration status for filesystem '%s', "
                                 "assuming it has no migrated files: %s\n",
                          m_fsName.c_str(), e.what());
                    // Both are reset, in case the call had filled one before it threw. The quota
                    // check then works with zeros.
                    migrated = premigrated = 0;
                }
                // Files already premigrated or migrated are not checked against the quota.
                if (state == 0) {
                    r = checkQuota(migrated, premigrated);
                    if (r != 0)
                        return fail(r);
                }
                TRACE(TR_SM, "STEP-> 12: migrate the file\n");
                // Kept for step 9, which runs after the file spec is released and counts this size
                // as premigrated.
                m_lastFileSize = m_attrib.objSize;
                r = MigrateTheFile();
                if (r != 0)
                    return r;
                took = true;
            } while (false);
            if (m_skip || next) {
                m_skip = 0;
                releaseSpec();
                continue;
            }
            releaseSpec();
        } else {
            // 8. Wait for the migrators.
            int r = UpdateMigrationStatus();
            if (r != 0)
                return r;
            // Tells the block count below that this pass handed over no file.
            if (m_mode == AUTOMIG_MODE_PREMIGRATE)
                m_waited = 1;
        }

        // 9. After a file or a wait.
        if (m_finished)
            m_freshLists = 0;
        // While migrating, usage is checked after each file handed over and each wait. The block
        // count further down belongs to premigration alone, hence the continue at the end of this
        // branch.
        if (m_mode == AUTOMIG_MODE_MIGRATE) {
            bool start;
            try {
                start = CheckTermsToStartPremigPhase(m_low);
            } catch (const cTextException &) {
                return fail(AUTOMIG_NO_TARGET_INFO);
            }
            if (start) {
                TRACE(TR_SM, "STEP: STARTING PREMIG PHASE..............\n");
                int r = StartPremigrationPhase();
                if (r != 0)
                    return r;
            }
            continue;
        }
        m_inMigration = m_migrators->GetMigrateSize();
        unsigned long long failed = m_migrators->GetFailedMigrateSize();
        // Bytes become blocks, less what failed: 10000 bytes with none failed and blocks of 4096
        // give 14096 / 4096 = 3. The numbers are unsigned, so without the test below a failed
        // amount larger than the sum would wrap to a huge count.
        unsigned long long size = took && !m_waited ? m_lastFileSize : 0;
        // A failed amount above what was handed over takes nothing back from
        // the blocks counted before.
        if (size + m_blockSize > failed)
            m_premigBlocks += (size - failed + m_blockSize) / m_blockSize;
        // The failed amount has been taken into account; left standing, it would be subtracted
        // again in the next pass.
        m_migrators->ResetFailedMigrateSize();
        m_waited = 0;
        // The fraction is cut off, so 259 blocks of 1000 count as 25 percent and a target of 26 is
        // not yet met.
        m_currentPremig =
            (int)((float)m_premigBlocks / (float)m_totalBlocks * 100.0f);
        m_progress.setCurrentPreMigPercentage(m_currentPremig);
        TRACE(TR_SM, "Current premigration percentage of %s is now %d\n", m_fsName.c_str(),
              m_currentPremig);
        TRACE(TR_SM, "%lld bytes are currently in premigration\n", (long long)m_inMigration);
        m_currentThreshold = m_target.getCurrentThreshold();
        if (m_currentThreshold == -1) {
            TRACE(TR_SM, "%s: getting the threshold for target %s failed, exiting.\n", fn,
                  m_target.toString().c_str());
            return fail(AUTOMIG_NO_TARGET_INFO);
        }
        m_progress.setCurrentThreshold(m_currentThreshold);
        // New data may have filled the file system meanwhile. Freeing space comes first, even when
        // the premigration target has been met.
        if (m_low < m_currentThreshold) {
            m_mode = AUTOMIG_MODE_MIGRATE;
            TRACE(TR_SM, "Come back from premigration to migration to free space\n");
        } else if (m_currentPremig >= m_premigTarget && m_inMigration == 0) {
            // With the target met but bytes still in flight, the loop goes on and takes the
            // waiting branch, so a late failure can still be counted.
            m_running = 0;
        }
    }
    return AUTOMIG_OK;
}

// The candidates belong to one file system, so its id is fetched once and then copied into each
// new file spec. A failed fetch is not cached.
int AutoMig::GetFSid() {
    if (m_fsIDCached) {
        m_spec->fsID = m_fsID;
        TRACE(TR_FS, "Using cached fsID %d for %s\n", (int)m_fsID, m_path.c_str());
        return 0;
    }
    int rc = getfsID(m_session, m_spec);
    if (rc != 0)
        return rc;
    m_fsID = m_spec->fsID;
    m_fsIDCached = true;
    return 0;
}

// Fills m_attrib for m_spec and sets m_skip if the file cannot be used. The record is cleared
// first so that nothing of the previous candidate stays in it.
int AutoMig::GetFileAttrib() {
    memset(&m_attrib, 0, sizeof m_attrib);
    int rc = fioGetAttrib(m_spec, &m_attrib, 0);
    // Without the ACL or extended-attribute information the record is
    // complete all the same.
    if (rc == RC_ACL_INFO_FAILED || rc == RC_XATTR_INFO_FAILED)
        rc = 0;
    if (rc != 0) {
        // A result of 104 skips the file without a message; other errors are reported.
        if (rc != 104)
            nlfprintf(stderr, 9126, who(), m_path.c_str(), strerror(errno));
        m_skip = 1;
    } else if ((m_attrib.attrFlags & 0x3F) != 9) {
        m_skip = 1;
    }
    m_attrib.flagsA &= (uint8_t)~ATTRIB_A_COMPRESSED;
    return 0;
}

// Without options the session id passed on is 0.
int AutoMig::getMigrState() {
    uint64_t sid = m_options != nullptr ? m_options->dmSessionId : 0;
    return hsmGetFileMigrState(sid, m_path.c_str(), m_fsName.c_str(), m_mounted, &m_attrib);
}

int AutoMig::changedNearlyNoSpace() {
    return dmiCandidateChangedNearlyNoSpace(m_fsName.c_str(), m_path.c_str());
}

// The key is passed only when the session holds one, otherwise null. The id is copied only on
// success, and dep.objId must have room for all of id.bytes.
int AutoMig::createExtObjId() {
    const uint8_t *key = nullptr;
    if (m_session != nullptr && m_session->sessKeyHeld)
        key = m_session->sessKey;
    s_midExtObjId id{};
    int rc = midCreateExtObjId(key, &id);
    if (rc == 0)
        memcpy(m_attrib.dep.objId, id.bytes, sizeof id.bytes);
    return rc;
}

// An entry set to DEFAULT_QUOTA uses its default quota instead of its own. Only
// HSM_RC_QUOTA_REACHED stops the run; the event names the current file, so m_spec must be set.
int AutoMig::checkQuota(unsigned long long migrated, unsigned long long premigrated) {
    const HsmFsEntry &entry = m_target.getFsConfig();
    long long quota = entry.m_quota == HsmFsEntry::DEFAULT_QUOTA ? entry.m_defaultQuota
                                                                 : entry.m_quota;
    if (chkMigFSQuota(m_fsName.c_str(), quota, migrated, premigrated) != HSM_RC_QUOTA_REACHED)
        return 0;
    trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9267, who(), m_fsName.c_str());
    cuLogEvent(m_eventKind, m_session, 14040, text(m_spec->fs), text(m_spec->hl),
               text(m_spec->ll), text(m_spec->fs));
    return AUTOMIG_QUOTA;
}

int AutoMig::MigrateTheFile() {
    int rc = m_migrators->MigrateFile(m_path.c_str(), m_spec->fsID, &m_attrib, m_mode, &m_finished);
    // With LAN-free on, the session is looked up again under this thread's id, and becomes null if
    // none is registered. This comes before the error handling, which passes m_session on.
    if (m_options != nullptr && m_options->enablelanfree == 1) {
        HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
        auto it = cb->sessions.find((unsigned long)pthread_self());
        m_session = it != cb->sessions.end() ? it->second : nullptr;
    }
    if (rc != 0) {
        TRACE(TR_SM, "\nError %d from hsmTlMigrFile of %s file '%s'\n", rc, "Migrate",
              m_path.c_str());
        ProcessError2(rc, m_session, m_fsName.c_str(), "", "", 0, trSrcFile, __LINE__);
        return fail(m_mode == AUTOMIG_MODE_MIGRATE ? AUTOMIG_FAILED : AUTOMIG_PREMIG_FAILED);
    }
    TRACE(TR_SM, "Launched Migrator for file %s.\n", m_path.c_str());
    unsigned state = migState(m_attrib);
    // The log tells a premigrated file that only needs its stub (stb) from one that is sent (mig)
    // and from a premigration (pre).
    const char *kind = m_mode == AUTOMIG_MODE_MIGRATE ? (state == 1 ? "stb" : "mig") : "pre";
    if (m_mode == AUTOMIG_MODE_MIGRATE)
        TRACE(TR_SM, "Currently %d file(s) in migration (%lld bytes to migrate).\n",
              m_migrators->GetMigrateFiles(), (long long)m_migrators->GetMigrateSize());
    else
        TRACE(TR_SM, "Premigrated file '%s'\n", m_path.c_str());
    // A file already in state 2 is neither logged nor counted as progress.
    if (state != 2) {
        TRACE(TR_SMLOG, "SMLOG: %s aut %s %s%s ino:%d fuid:%d sz:%lld blk:%lld pid:%d\n", kind,
              text(m_spec->fs), text(m_spec->hl), text(m_spec->ll), (int)m_attrib.dep.inode,
              (int)m_attrib.uid, (long long)m_attrib.objSize, (long long)m_attrib.dep.sizeKB,
              (int)getpid());
        // The progress record counts every file handed over, whatever traces.
        if (m_mode == AUTOMIG_MODE_MIGRATE)
            m_progress.setMigratedFiles();
        else
            m_progress.setPreMigratedFiles();
    }
    return 0;
}

// Waits first and collects afterwards, so that MigrateUpdate() can see what the wait brought in.
// It also sets m_finished for the caller.
int AutoMig::UpdateMigrationStatus() {
    m_migrators->WaitForMigrator(1);
    int rc = m_migrators->MigrateUpdate(&m_finished);
    if (rc != 0) {
        TRACE(TR_SM, "\nError %d from hsmTlMigrFile of %s file '%s'\n", rc, m_fsName.c_str(),
              m_path.c_str());
        ProcessError2(rc, m_session, m_fsName.c_str(), "", "", 0, trSrcFile, __LINE__);
        return fail(AUTOMIG_FAILED);
    }
    return 0;
}

// True once nothing is in flight and usage is at or below the low mark. In an out-of-space run 97
// is enough: with a low mark of 80 and a usage of 95 such a run goes on to premigration, an
// ordinary one keeps migrating. A bool has no room for an error, so a failed reading throws.
bool AutoMig::CheckTermsToStartPremigPhase(int low) {
    m_inMigration = m_migrators->GetMigrateSize();
    m_currentThreshold = m_target.getCurrentThreshold();
    if (m_currentThreshold == -1) {
        TRACE(TR_SM, "%s: getting the threshold for target %s failed, exiting.\n",
              "AutoMig::CheckTermsToStartPremigPhase", m_target.toString().c_str());
        throw cTextException("Could not get threshold for target %s",
                             m_target.toString().c_str());
    }
    m_progress.setCurrentThreshold(m_currentThreshold);
    TRACE(TR_SM, "Current threshold of %s is now %d, \n%lld bytes are currently in migration\n",
          m_fsName.c_str(), m_currentThreshold, (long long)m_inMigration);
    return m_inMigration == 0 && m_currentThreshold >= 0 &&
           (m_currentThreshold <= low || (m_enospc && m_currentThreshold <= 97));
}

// Switches the loop to premigration. The mode is changed last, so a failure on the way leaves the
// migration phase in place.
int AutoMig::StartPremigrationPhase() {
    if (UpdCandList() != 0) {
        TRACE(TR_SM, "cannot update candidates list after migration\n");
        return fail(AUTOMIG_LIST_FAILED);
    }
    unsigned long long migrated = 0, premigrated = 0;
    try {
        m_target.getStoragePoolMigrationStatus(migrated, premigrated);
    } catch (const cTextException &e) {
        TRACE(TR_SM, "ERROR Could not the the migration status for filesystem '%s': %s\n",
              m_fsName.c_str(), e.what());
        nlfprintf(stderr, 9016, m_fsName.c_str());
        return fail(AUTOMIG_NO_STATUS);
    }
    // Premigrated kilobytes become 512-byte sectors, then blocks: with blocks of 4096 there are 8
    // sectors to a block, and 1000 KB give 2000 / 8 = 250 blocks. A block size under 512 would
    // give 0 sectors, hence the test before dividing.
    unsigned long long sectorsPerBlock = m_blockSize / 512;
    m_premigBlocks = sectorsPerBlock != 0 ? premigrated * 2 / sectorsPerBlock : 0;
    m_currentPremig = (int)((float)m_premigBlocks / (float)m_totalBlocks * 100.0f);
    m_progress.setCurrentPreMigPercentage(m_currentPremig);
    m_finished = 0;
    m_freshLists = 0;
    // Failures left over from the migration phase must not reduce the premigrated blocks counted
    // from here on.
    m_migrators->ResetFailedMigrateSize();
    TRACE(TR_SM, "Premigration percentage of %s starts with %d\n", m_fsName.c_str(),
          m_currentPremig);
    m_mode = AUTOMIG_MODE_PREMIGRATE;
    return 0;
}
