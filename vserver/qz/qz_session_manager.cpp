#include "vserver/qz/qz_session_manager.h"

#include "messages/trace.h"
#include "vserver/core/anchor.h"

static const char trSrcFile[] = __FILE_NAME__;

// Nothing in this program creates the snapshot-manager store yet, so no
// session of this mode finds its databases.
int ZolQZVirtualServerSessionManager::smExecuteSession(ZolVirtualServerSession *) {
    TRACE(TR_SESSION, "smExecuteSession(): no snapshot-manager store (%p); session ends.\n",
          GvsAnchorP != nullptr ? GvsAnchorP->get(1) : nullptr);
    return 131;
}
