#include "platform/signals.h"

#include <csignal>
#include <cstring>

int pkInstallSignalHandler(int signal, psSignalHandler handler) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (handler == nullptr)
        sa.sa_handler = SIG_DFL;
    else if (handler == reinterpret_cast<psSignalHandler>(1))
        sa.sa_handler = SIG_IGN;
    else
        sa.sa_handler = handler;
    return sigaction(signal, &sa, nullptr);
}
