// vudrecall: the selective recall command (command id 15): the named
// migrated files get their data back at once; with -offset and -size one
// byte range of one file is recalled.
#include <cstdio>

#include "hsm/common/cmdline_parse.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_services.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/migration/selective_recall.h"

namespace {

constexpr int kCommandId = 15;

} // namespace

int main(int argc, char **argv) {
    HSMGlobalCB *cb = hsmStartCommand(argc, argv, kCommandId);
    // The recall reads the migration records through the process's own
    // DMAPI session; without one QvcRecall reports it.
    uint64_t sid = 0;
    if (!cb->help)
        vudCreateSession(&sid, 0, 1);
    Sess_o *session = nullptr;
    int rc = QvcRecall(session);
    return hsmFinishCommand(sid, rc == 0 ? 0 : 1);
}
