#include "vserver/lanfree/lanfree_protocol.h"

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

int ZolVsLanFreeProtocol::ExecuteProtocol(ZolVirtualServerSession *) {
    TRACE(TR_PROXY, "ExecuteProtocol(): the LAN-free proxy serves no session; ending it.\n");
    return 0;
}
