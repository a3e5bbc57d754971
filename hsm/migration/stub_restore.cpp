// Stub restore and the recall progress callback.
#include "hsm/migration/stub_restore.h"

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

int moStubRest(Sess_o *, uint32_t, const char *, const char *path, Attrib *,
               const s_midExtObjId *, int) {
    TRACE(TR_GENERAL, "moStubRest: stub restore of '%s' is not available\n",
          path != nullptr ? path : "");
    return 906;
}

int RecallNotifyFunc(int, rCallBackData *, void *, int, uint64_t, double, int) {
    return RC_CB_CONTINUE;
}
