// So far the virtual server has no thread of its own: starting it only marks
// it as running, so that in-process listeners can be registered.
#include "vserver/virtual_server_control.h"

#include <atomic>

struct virtualServer_t {
    int unused;
};

namespace {
virtualServer_t theServer;
std::atomic<bool> running{false};
} // namespace

virtualServer_t *ccCheckStartVirtualServer() {
    running = true;
    return &theServer;
}

void ccCheckStopVirtualServer() {
    running = false;
}
