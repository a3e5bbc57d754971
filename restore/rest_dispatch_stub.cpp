/*
 * Both functions only trace their arguments and return 0, so a caller carries on as after a
 * success. A null spec is traced as func -1, which avoids reading through it.
 */
#include "restore/rest_dispatch_stub.h"

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

int rdDispatchRestoreRequest(RestorePrivObject_t *rObj, RestoreSpec_t *spec, int numCollected) {
    TRACE(TR_RESTORE, "rdDispatchRestoreRequest: obj %p spec %p func %d collected %d\n",
          (void *)rObj, (void *)spec, spec != nullptr ? (int)spec->func : -1, numCollected);
    return 0;
}

int rdNotifyEndOfNoQryRestore(RestorePrivObject_t *rObj, int finishRc) {
    TRACE(TR_RESTORE, "rdNotifyEndOfNoQryRestore: obj %p rc %d\n", (void *)rObj, finishRc);
    return 0;
}
