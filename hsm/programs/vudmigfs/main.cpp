// vudmigfs: the administration command of managed file systems (command
// id 17): add, update, remove, deactivate and reactivate file systems,
// switch space management off and on for the node, and show the managed
// file systems with their state.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "hsm/cluster/failover_switch.h"
#include "hsm/cluster/takeover.h"
#include "hsm/common/cmdline_parse.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_services.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/common/managed_fs_table.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_daemon_session.h"
#include "hsm/dmapi/dmi_disposition.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/xdsmapi.h"
#include "messages/messages.h"

namespace {

constexpr int kCommandId = 17;

const char *stateName(int state) {
    switch (state) {
    case TARNWELL_NO_SESSION: return "unknown (no DMAPI session)";
    case TARNWELL_NONE: return "not managed";
    case TARNWELL_ACTIVE: return "active";
    case TARNWELL_INACTIVE: return "inactive";
    case TARNWELL_RECALL_ACTIVE: return "recall only";
    case TARNWELL_MIGRATE_ACTIVE: return "migration only";
    case TARNWELL_GLOBAL_INACTIVE: return "inactive on this node";
    default: return "unknown";
    }
}

// The empty text of an unset value leaves the value as it is.
const char *text(const char *value) {
    return value != nullptr ? value : "";
}

int failed(const char *word, const char *fs, int rc) {
    nlfprintf(stderr, 9143, hsmWhoAmI(nullptr), word, fs, rc);
    return 1;
}

int doAdd(HSMGlobalCB *cb, const char *fs) {
    if (!isFsAllowed(fs)) {
        nlfprintf(stderr, 9144, hsmWhoAmI(nullptr), fs);
        return 1;
    }
    int rc;
    try {
        rc = addMigFS(const_cast<char *>(fs), text(cb->hThreshold), text(cb->lThreshold),
                      text(cb->pmPercentage), text(cb->ageFactor), text(cb->sizeFactor),
                      text(cb->stubSize), text(cb->quota), text(cb->maxCandidates),
                      text(cb->minPartialRecallSize), text(cb->minStreamFileSize),
                      text(cb->minMigFileSize), text(cb->fsServer), text(cb->maxFiles),
                      cb->verbose);
    } catch (const std::exception &e) {
        // The configuration code has shown its message.
        return 1;
    }
    return rc == 0 ? 0 : failed("add", fs, rc);
}

int doUpdate(HSMGlobalCB *cb, const char *fs) {
    int rc;
    try {
        rc = updMigFS(fs, text(cb->hThreshold), text(cb->lThreshold), text(cb->pmPercentage),
                      text(cb->ageFactor), text(cb->sizeFactor), text(cb->stubSize),
                      text(cb->quota), text(cb->nodeTexts[0]), text(cb->nodeTexts[1]),
                      text(cb->maxCandidates), text(cb->minPartialRecallSize),
                      text(cb->minStreamFileSize), text(cb->minMigFileSize), text(cb->fsServer),
                      text(cb->maxFiles));
    } catch (const std::exception &e) {
        return 1;
    }
    return rc == 0 ? 0 : failed("update", fs, rc);
}

// The recall daemon's and the monitor's events of a file system that
// leaves space management, so that no access waits for them any more.
void releaseDaemonEvents(const char *fs) {
    xdsm_handle_t fsHandle;
    handleInit(&fsHandle);
    if (!handleSetFsWithPath(&fsHandle, fs))
        return;
    uint64_t recall = 0, monitor = 0;
    if (dmiGetSidByName(VUDDMRECALLD, recall, 0) == 0 && recall != 0)
        dmiSetFSDispo(recall, DM_NO_TOKEN, fsHandle, 2);
    if (dmiGetSidByName(VUDDMMONITORD, monitor, 0) == 0 && monitor != 0) {
        xdsm_eventset_t none = 0;
        XDSMAPI::getXDSMAPI()->setDisp(monitor, fsHandle, DM_NO_TOKEN, &none, XDSM_EVENT_MAX);
    }
    handleFree(&fsHandle);
}

// Removing a file system that still holds migrated files would leave stubs
// whose data nothing recalls any more: refused until they are recalled.
int doRemove(const char *fs) {
    int migrated = 0;
    int rc = getNumOfMigdFiles(fs, &migrated);
    if (rc == 0 && migrated > 0) {
        nlfprintf(stderr, 9145, hsmWhoAmI(nullptr), fs, migrated);
        return 1;
    }
    if (dmiDisableFS(fs) != 0)
        return failed("remove", fs, 1);
    releaseDaemonEvents(fs);
    if (dmiRemoveFSState(fs) != 0)
        return failed("remove", fs, 2);
    bool removed;
    try {
        removed = managedFsTable::deleteEntry(fs);
    } catch (const std::exception &e) {
        return 1;
    }
    return removed ? 0 : failed("remove", fs, 3);
}

int doQuery(HSMGlobalCB *cb) {
    std::vector<HsmFsEntry> entries;
    try {
        if (cb->operandCount > 0) {
            for (int i = 0; i < cb->operandCount; ++i) {
                HsmFsEntry e(cb->operands[i]);
                e.m_fsName = cb->operands[i];
                entries.push_back(e);
            }
        } else {
            managedFsTable table;
            HsmFsEntry e;
            while (table.getEntry(e, 0, 1))
                entries.push_back(e);
        }
    } catch (const std::exception &e) {
        return 1;
    }
    for (const HsmFsEntry &e : entries)
        nlfprintf(stdout, 9142, e.m_fsName.c_str(), stateName(getTarnwellState(e.m_fsName.c_str())));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    HSMGlobalCB *cb = hsmStartCommand(argc, argv, kCommandId);
    if (cb->help) {
        nlfprintf(stdout, 9140);
        hsmEndCommand(HSM_PARSE_DONE);
    }

    const char *me = hsmWhoAmI(nullptr);
    bool perFs = cb->subAdd || cb->subUpdate || cb->subRemove || cb->subDeactivate ||
                 cb->subReactivate;
    bool failoverWord = cb->subTakeover || cb->subRollback || cb->subEnableFailover ||
                        cb->subDisableFailover;
    bool known = perFs || failoverWord || cb->subQuery || cb->subGlobalDeactivate ||
                 cb->subGlobalReactivate;
    if (!known) {
        // Services of the node (start, stop, failover, ...) are not served by
        // this command yet.
        const char *word = argc > 1 ? argv[1] : "";
        nlfprintf(stderr, 9141, me, word);
        smPostProc();
        fflush(nullptr);
        return 2;
    }
    if ((perFs || cb->subTakeover) && cb->operandCount == 0) {
        nlfprintf(stderr, 9146, me);
        smPostProc();
        fflush(nullptr);
        return 2;
    }

    // Switching failover needs no DMAPI session; setFailover shows the
    // outcome.  Takeover and rollback are refused at once while failover
    // is disabled on this node.
    if (cb->subEnableFailover || cb->subDisableFailover ||
        ((cb->subTakeover || cb->subRollback) && !isFailover())) {
        int rc = 0;
        if (cb->subEnableFailover || cb->subDisableFailover)
            rc = setFailover(cb->subEnableFailover ? 1 : 0, 1) != 0 ? 1 : 0;
        else {
            nlfprintf(stderr, 9443, me);
            rc = cb->subTakeover ? takeoverFS(cb->operands[0]) : rollbackFS();
            rc = rc != 0 ? 1 : 0;
        }
        smPostProc();
        fflush(nullptr);
        return rc;
    }

    // The state operations need the process's DMAPI session.
    uint64_t sid = 0;
    if (vudCreateSession(&sid, 0, 0) != 0 && !cb->subQuery) {
        smPostProc();
        fflush(nullptr);
        return 1;
    }

    int errors = 0;
    if (cb->subTakeover || cb->subRollback) {
        for (int i = 0; cb->subTakeover && i < cb->operandCount; ++i) {
            if (takeoverFS(cb->operands[i]) != 0)
                errors += failed("takeover", cb->operands[i], -1);
        }
        if (cb->subRollback && rollbackFS() != 0)
            errors += failed("rollback", "", -1);
    } else if (cb->subGlobalDeactivate) {
        int rc = deactMigGlobal();
        errors += rc != 0 ? failed("globaldeactivate", "", rc) : 0;
    } else if (cb->subGlobalReactivate) {
        int rc = reactMigGlobal();
        errors += rc != 0 ? failed("globalreactivate", "", rc) : 0;
    } else if (cb->subQuery) {
        errors += doQuery(cb);
    } else {
        for (int i = 0; i < cb->operandCount; ++i) {
            const char *fs = cb->operands[i];
            if (cb->subAdd) {
                errors += doAdd(cb, fs);
            } else if (cb->subUpdate) {
                errors += doUpdate(cb, fs);
            } else if (cb->subRemove) {
                errors += doRemove(fs);
            } else if (cb->subDeactivate) {
                int rc = deactMigFS(fs);
                errors += rc != 0 ? failed("deactivate", fs, rc) : 0;
            } else if (cb->subReactivate) {
                int rc = actMigFS(fs);
                errors += rc != 0 ? failed("reactivate", fs, rc) : 0;
            }
        }
    }
    // The session is the command's own: it goes with the command.
    vudDestroySession(0);
    smPostProc();
    fflush(nullptr);
    return errors == 0 ? 0 : 1;
}
