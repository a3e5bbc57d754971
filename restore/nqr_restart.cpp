// The restart position test of the no-query restore.
#include "restore/nqr_restart.h"

#include <cstdio>
#include <cstring>

#include "restore/rest_write.h"

bool IsThisTheRestartItem(RestorePrivObject_t *, RestoreData_t *data) {
    if (data->lastName[0] == '\0') {
        snprintf(data->lastName, sizeof data->lastName, "%s", data->aliasPath);
        data->nqrRestart = 0;
        return true;
    }
    if (strcmp(data->aliasPath, data->lastName) == 0) {
        data->nqrRestart = 0;
        return true;
    }
    return false;
}
