// vudautomig: the automigration command (command id 13), started by the
// space monitor: "vudautomig -2 [ENOSPC] <pool>::<fs>".  One threshold (or,
// with ENOSPC, demand) migration run; its exit status tells the monitor
// how it ended.
#include <cstdio>
#include <cstring>

#include "hsm/common/cmdline_parse.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_services.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/monitor/automig_command.h"
#include "messages/messages.h"

namespace {

constexpr int kCommandId = 13;

} // namespace

int main(int argc, char **argv) {
    HSMGlobalCB *cb = hsmStartCommand(argc, argv, kCommandId, true);

    int next = 0;
    if (next < cb->operandCount && strcmp(cb->operands[next], "ENOSPC") == 0) {
        cb->outOfSpace = 1;
        next++;
    }
    if (next + 1 != cb->operandCount) {
        nlfprintf(stderr, 1081, next < cb->operandCount ? cb->operands[next] : "");
        smPostProc();
        return AUTOMIG_EXIT_USAGE;
    }
    // The file states are read through the command's own DMAPI session.
    uint64_t sid = 0;
    vudCreateSession(&sid, 0, 0);
    int rc;
    {
        mountedFSTable table;
        Sess_o *session = cb->threadSession();
        rc = hsmAutomig(cb->operands[next], session, &table);
    }
    if (sid != 0)
        vudDestroySession(0);
    smPostProc();
    fflush(nullptr);
    return rc;
}
