// The named pipes of the journal-daemon client, over FIFOs: a connection
// object (Comm_p) whose method table holds the FIFO calls below.  This is
// not one of the communication methods that commLoad offers: only the
// journal client installs it, and only where journal support is on.
//
// Outbound (connect): the peer's FIFO must exist and belong to root or to
// this process's effective user; it is opened for writing without following
// links and without waiting for a reader (no reader: JNL_PIPE_RC_NO_PEER).
// Inbound (create): the FIFO is made with mode 0600 and must not exist yet;
// it sits in the client's pipe directory, which belongs to the effective
// user and is closed to everyone else, so only that user (or root) can
// connect to it.  Closing an inbound pipe removes it.
#pragma once

#include <cstdint>

struct Comm_p;

// Codes of the pipe calls beyond 0.
constexpr int JNL_PIPE_RC_TIMEOUT = 222;    // nothing arrived within the wait
constexpr int JNL_PIPE_RC_PENDING = 221;    // a write that did not wait is under way
constexpr int JNL_PIPE_RC_SEVERED = -192;   // the peer closed its end
constexpr int JNL_PIPE_RC_NO_PEER = -50;    // no such pipe, or nobody reads it
constexpr int JNL_PIPE_RC_UNTRUSTED = -53;  // the pipe is not a FIFO of root or of this user
constexpr int JNL_PIPE_RC_EXISTS = -54;     // an inbound pipe of that name exists already
constexpr int JNL_PIPE_RC_SYSTEM = -55;     // another system error

// Fills the method table of comm with the FIFO calls; the name is in the
// communication information from its fifth byte.
void jnlLoadFifoMethod(Comm_p *comm);

// Milliseconds a read waits for data: the JNLINBNPTIMEOUT test value when
// that flag is set, else 60 seconds.
unsigned jnlPipeWaitMs();
