/*
 * Turns a "pool::fs" operand into one threshold migration run and an exit status. hsmAutomig
 * splits the operand, has the target built from the file system's table entry, fills in the
 * process-wide stub size and only then runs the engine. The engine keeps a reference to the
 * target, so the target is owned outside it and outlives it.
 */
#include "hsm/monitor/automig_command.h"

#include <cstdio>
#include <memory>

#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/storage_pool.h"
#include "hsm/monitor/auto_mig.h"
#include "hsm/monitor/pool_threshold_target.h"
#include "hsm/monitor/threshold_target.h"
#include "messages/messages.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

bool automigSplitOperand(const std::string &operand, std::string &pool, std::string &fsName) {
    // The first "::" divides the operand. "::/fs1" gives an empty pool and "/fs1"; "pool1::" has
    // its mark at 5, and 5 + 2 reaches the size of 7, so it is refused with both outputs
    // untouched.
    size_t at = operand.find("::");
    if (at == std::string::npos || at + 2 >= operand.size())
        return false;
    pool = operand.substr(0, at);
    fsName = operand.substr(at + 2);
    return true;
}

int automigExitStatus(int result) {
    return result == AUTOMIG_PREMIG_FAILED ? 1 : result;
}

ThresholdMigrationTarget *automigMakeTarget(const std::string &pool, const std::string &fsName) {
    HsmFsEntry entry;
    if (HsmFsTable::the()->getFsEntry(fsName, entry, HsmFsTable::s_migOnOtherNode, 1, 0) != 1)
        return nullptr;
    // An empty pool name selects the whole file system and must be sorted out before the id
    // lookup, which needs a name.
    if (pool.empty())
        return new ThresholdMigrationTargetFS(entry);
    // The lookup can fail by returning false or by throwing; both end in message 9126 and null, so
    // the caller handles one case.
    try {
        unsigned id = 0;
        if (!StoragePoolUtil::getStoragePoolIdByName(fsName, pool, id)) {
            nlfprintf(stderr, 9126, hsmWhoAmI(nullptr), (fsName + "::" + pool).c_str(),
                      "no such storage pool");
            return nullptr;
        }
        return new ThresholdMigrationTargetStoragePool(entry, id);
    } catch (const cTextException &e) {
        nlfprintf(stderr, 9126, hsmWhoAmI(nullptr), (fsName + "::" + pool).c_str(), e.what());
        return nullptr;
    }
}

int hsmAutomig(const char *operand, Sess_o *&session, mountedFSTable *mounted) {
    std::string pool, fsName;
    if (operand == nullptr || !automigSplitOperand(operand, pool, fsName)) {
        nlfprintf(stderr, 1081, operand != nullptr ? operand : "");
        return AUTOMIG_EXIT_USAGE;
    }
    std::unique_ptr<ThresholdMigrationTarget> target(automigMakeTarget(pool, fsName));
    if (!target)
        return AUTOMIG_BAD_CONFIG;
    // The bytes that stay in a stub, for the migrators' count of bytes in
    // flight, when the command line named none.
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    if (cb->stubSize[0] == '\0')
        snprintf(cb->stubSize, sizeof cb->stubSize, "%d",
                 (int)target->getFsConfig().effectiveStubsize());
    int rc;
    {
        // The inner block destroys the engine, and with it the progress record that makes its last
        // export, before the result is traced and the target is released.
        AutoMig engine(session, mounted, *target);
        rc = engine.DoThresholdMigr();
    }
    TRACE(TR_SM, "%s: threshold migration of %s ended with %d\n", hsmWhoAmI(nullptr),
          target->toString().c_str(), rc);
    return automigExitStatus(rc);
}
