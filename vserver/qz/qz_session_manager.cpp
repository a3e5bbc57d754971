#include "vserver/qz/qz_session_manager.h"

#include "messages/trace.h"
#include "vserver/core/anchor.h"
#include "vserver/qzdb/qzdb_store.h"

static const char trSrcFile[] = __FILE_NAME__;

int ZolQZVirtualServerSessionManager::smExecuteSession(ZolVirtualServerSession *) {
    VSQZ *store = GvsAnchorP != nullptr ? static_cast<VSQZ *>(GvsAnchorP->get(1)) : nullptr;
    if (store == nullptr) {
        TRACE(TR_SESSION, "smExecuteSession(): no snapshot-manager store; session ends.\n");
        return 131;
    }
    int rc = store->getInitResult();
    if (rc != 0) {
        TRACE(TR_SESSION, "smExecuteSession(): snapshot-manager store failed to initialise, rc=%d.\n", rc);
        return rc;
    }
    // The verbs of this mode are not served yet: the session ends as
    // without a store.
    TRACE(TR_SESSION, "smExecuteSession(): no verb dispatch for this mode; session ends.\n");
    return 131;
}
