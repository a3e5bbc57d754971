// The root daemon's procedures as a caller sees them while no daemon answers.
#include "hsm/rootd/rootd_client.h"

#include <cerrno>

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

int noDaemon(const char *procedure) {
    TRACE(TR_SMVERBOSE, "%s: the root daemon cannot be reached\n", procedure);
    errno = ECONNABORTED;
    return -1;
}

} // namespace

int rpcStatusUpdate(const char *, uint8_t, uint64_t, uint64_t, uint64_t, uint64_t, uint32_t) {
    return noDaemon("rpcStatusUpdate");
}

int rpcRunVrexvudScript(int, char *buffer, unsigned size, char *outFileName) {
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
    if (outFileName != nullptr)
        outFileName[0] = '\0';
    return noDaemon("rpcRunVrexvudScript");
}

int rpcOpen(const char *, int, int) { return noDaemon("rpcOpen"); }

int rpcClose(int) { return noDaemon("rpcClose"); }

int rpcUnlink(const char *) { return noDaemon("rpcUnlink"); }
