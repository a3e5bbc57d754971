// vudmigrate: the selective migration command (command id 14): migrates or
// premigrates the named files, the files of named directories (with
// -Recursive their subdirectories too) or the files a file list names.
#include <cstdio>

#include "hsm/common/cmdline_parse.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_services.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/migration/selective_migrate.h"
#include "platform/threads.h"

namespace {

constexpr int kCommandId = 14;

} // namespace

int main(int argc, char **argv) {
    // The command's own threads (the stub queue's records and punches, the
    // log remover, the recall writers) reach the pools, lists and trace
    // beside this one: the platform's mutexes must lock.
    psSetThreadMode(1);
    HSMGlobalCB *cb = hsmStartCommand(argc, argv, kCommandId);
    // The file states are read and written through the command's own DMAPI
    // session; without one QvcMigrate reports it.
    uint64_t sid = 0;
    if (!cb->help)
        vudCreateSession(&sid, 0, 0);
    int rc;
    {
        mountedFSTable table;
        rc = QvcMigrate(cb->threadSession(), &table);
    }
    return hsmFinishCommand(sid, rc);
}
