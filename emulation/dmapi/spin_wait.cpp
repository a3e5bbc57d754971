#include "emulation/dmapi/spin_wait.h"

#include <poll.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace dmemu {

uint64_t spinClockMicros() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

namespace {

bool severalProcessors() {
    static const bool several = sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return several;
}

} // namespace

bool spinUntilReadable(int fd, unsigned micros) {
    if (micros == 0 || !severalProcessors())
        return false;
    uint64_t end = spinClockMicros() + micros;
    do {
        struct pollfd q = {fd, POLLIN, 0};
        int n = poll(&q, 1, 0);
        if (n > 0)
            return true; // readable, hung up or failed: the read that follows tells
        if (n < 0)
            return false;
        sched_yield(); // to a side woken on this processor, if any
    } while (spinClockMicros() < end);
    return false;
}

} // namespace dmemu
