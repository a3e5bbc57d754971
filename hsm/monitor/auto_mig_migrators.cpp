// The migrator processes of a threshold migration run.
#include "hsm/monitor/auto_mig.h"

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

AutoMigMigrators *hsmForkedMigrators(const char *fsName, int maxMigrators,
                                     unsigned long long stubBytes, int enospc) {
    TRACE(TR_SM, "hsmInitializeMigrators(%s, %d, %llu, %d): no migrator processes in this build\n",
          fsName, maxMigrators, stubBytes, enospc);
    return nullptr;
}
