// vudreconcile: the reconcile command (command id 16), started by the space
// monitor as "vudreconcile <fs>": counts the premigrated and migrated files
// of each named file system again and rewrites its status file with the
// counts.
#include <cstdio>

#include "hsm/common/cmdline_parse.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_services.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/monitor/reconcile_command.h"
#include "messages/messages.h"

namespace {

constexpr int kCommandId = 16;

} // namespace

int main(int argc, char **argv) {
    HSMGlobalCB *cb = hsmStartCommand(argc, argv, kCommandId);
    if (cb->operandCount == 0) {
        nlfprintf(stderr, 1079);
        smPostProc();
        return 2;
    }
    uint64_t sid = 0;
    vudCreateSession(&sid, 0, 0);
    int rc = 0;
    {
        mountedFSTable table;
        for (int i = 0; i < cb->operandCount; i++) {
            int r = hsmReconcileStatus(cb->operands[i], sid, &table);
            if (r != 0)
                rc = r == 805 ? 1 : r;
        }
    }
    return hsmFinishCommand(sid, rc);
}
