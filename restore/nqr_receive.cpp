#include "restore/nqr_receive.h"

#include "restore/restore_callback.h"

// Least bodies until the receive loop lands.
int RestoreFiles(RestorePrivObject_t *, RestoreSpec_t *, time_t, char *, int *)
{
    return 131;
}

void SetupCallBack(RestorePrivObject_t *, RestoreSpec_t *, RestoreData_t *, fileSpec_t *) {}

rCallBackData *CopyCallBack(rCallBackData *dst, const rCallBackData *)
{
    return dst;
}
