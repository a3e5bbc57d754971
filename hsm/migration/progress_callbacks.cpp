// Progress callbacks of the space-management commands.
#include "hsm/migration/progress_callbacks.h"

#include "hsm/common/hsm_global_cb.h"

void cgInitRecallStatus(clcRecallCallBackData_t *record) {
    if (record == nullptr)
        return;
    record->progressLevel = HSMGlobalCB::GetHsmCB()->verbose ? 4 : 0;
    record->keyboardTimer = nullptr;
}
