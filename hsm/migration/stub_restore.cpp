// Restoring a file as a stub of its migrated copy.
// Stub restore and the recall progress callback.
#include "hsm/migration/stub_restore.h"

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

int moStubRest(Sess_o *, uint32_t fsId, const char *, const char *path, Attrib *,
               s_midExtObjId *, int) {
    TRACE(TR_SM, "moStubRest: no stub made for '%s' (file space %u): not supported\n",
          path ? path : "", fsId);
    return 906;
}
int moStubRest(Sess_o *, uint32_t, const char *, const char *path, Attrib *,
               const s_midExtObjId *, int) {
    TRACE(TR_GENERAL, "moStubRest: stub restore of '%s' is not available\n",
          path != nullptr ? path : "");
    return 906;
}

int RecallNotifyFunc(int, rCallBackData *, void *, int, uint64_t, double, int) {
    return RC_CB_CONTINUE;
}
