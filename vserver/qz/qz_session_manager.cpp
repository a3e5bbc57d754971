#include "vserver/qz/qz_session_manager.h"

#include "messages/trace.h"
#include "vserver/core/anchor.h"

static const char trSrcFile[] = __FILE_NAME__;

int ZolQZVirtualServerSessionManager::smExecuteSession(ZolVirtualServerSession *) {
    if (GvsAnchorP == nullptr || GvsAnchorP->get(1) == nullptr) {
        TRACE(TR_SESSION, "smExecuteSession(): no snapshot-manager store; session ends.\n");
        return 131;
    }
    // The store's verbs are served by the snapshot-manager server, which is
    // not part of this program yet.
    return 131;
}
