// Restoring a file as a stub of its migrated copy.
#include "hsm/migration/stub_restore.h"

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

int moStubRest(Sess_o *, uint32_t fsId, const char *, const char *path, Attrib *,
               s_midExtObjId *, int) {
    TRACE(TR_SM, "moStubRest: no stub made for '%s' (file space %u): not supported\n",
          path ? path : "", fsId);
    return 906;
}
