// The restart position test of the no-query restore.
#include "restore/nqr_restart.h"

#include <cstdio>
#include <cstring>

#include "restore/rest_write.h"

bool IsThisTheRestartItem(RestorePrivObject_t *, RestoreData_t *data) {
    if (data->lastName[0] == '\0') {
        nqrNewLastObject(data);
        data->nqrRestart = 0;
        return true;
    }
    if (strcmp(data->aliasPath, data->lastName) == 0) {
        if (data->lastComplete == NQR_LAST_OPEN) {
            data->nqrRestart = 0;
            return true;
        }
        // It came whole before: its headers, mount requests and data are
        // passed over until the next object.
        data->lastComplete = NQR_LAST_PASSING;
        return false;
    }
    if (data->lastComplete == NQR_LAST_PASSING) {
        data->nqrRestart = 0;
        return true;
    }
    return false;
}

void nqrNewLastObject(RestoreData_t *data) {
    snprintf(data->lastName, sizeof data->lastName, "%s", data->aliasPath);
    data->lastComplete = NQR_LAST_OPEN;
}

void nqrObjectEnded(RestoreData_t *data) {
    if (data->nqrRestart == 0 && data->lastComplete == NQR_LAST_OPEN &&
        data->lastName[0] != '\0' && strcmp(data->aliasPath, data->lastName) == 0)
        data->lastComplete = NQR_LAST_COMPLETE;
}
