#include "restore/rest_dispatch.h"

// Least bodies until the dispatch lands.
int rpRequestHandler(RestorePrivObject_t *, RestoreSpec_t *, int)
{
    return 131;
}

int DefaultRequestHandler(RestorePrivObject_t *, int)
{
    return 131;
}

int rpPreRestoreProcessing(RestorePrivObject_t *, RestoreSpec_t *)
{
    return 131;
}
