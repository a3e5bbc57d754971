// A short wait, awake, for a socket's next message before sleeping on it.
//
// A request and its reply between two processes on two processors cost two
// wake-ups, each an interrupt to a sleeping processor and a switch to the
// woken thread: on a virtual machine 15-140 us, against a few microseconds
// of work for a request such as an attribute set.  A side that expects the
// next message soon polls its socket for a bounded while first; a message
// sent to a socket nobody sleeps on wakes nobody, so a request and its reply
// then cost their system calls and the work only.  The wait is bounded
// (kSpinMicros) and is skipped on a single processor.  The poll yields the
// processor between its looks: a side that did sleep is woken on its
// waker's processor, and a poll that kept it would hold up the very reply
// or request it waits for.
#ifndef EMULATION_DMAPI_SPIN_WAIT_H
#define EMULATION_DMAPI_SPIN_WAIT_H

#include <cstdint>

namespace dmemu {

// How long a side polls before it sleeps.  About what the two wake-ups it
// saves cost in processor time, so a poll that finds nothing costs at most
// what sleeping would have.
constexpr unsigned kSpinMicros = 50;

// Monotonic time in microseconds.
uint64_t spinClockMicros();

// Polls fd for up to micros microseconds: true once it is readable (a
// message, or the other end gone), false when the time ran out or polling
// cannot pay (one processor online).  Reads nothing.
bool spinUntilReadable(int fd, unsigned micros);

// Whether a connection's next message is worth polling for.  It is until
// kMisses waits in a row found none within the poll's time (a caller gone
// quiet, an answer that waits for the disk or an event), and again after a
// wait that found one soon.  A habit that stopped polling still polls every
// kProbeEvery-th wait, for a wait that sleeps also takes a wake-up and can
// look longer than the poll's time.  Several misses, not one, stop it: on a
// loaded machine a side is now and then kept from a processor for a while.
// Each side keeps one per connection (the library one per operation, whose
// answers differ in how soon they come).
class SpinHabit {
public:
    // Before waiting: whether to poll first.
    bool shouldSpin() {
        return misses_ < kMisses || ++skipped_ % kProbeEvery == 0;
    }
    // After the message came: whether it came within the poll's time.
    void came(bool soon) { misses_ = soon ? 0 : misses_ + 1; }

private:
    static constexpr unsigned kMisses = 4;
    static constexpr unsigned kProbeEvery = 16;
    unsigned misses_ = 0;
    unsigned skipped_ = 0;
};

} // namespace dmemu

#endif
