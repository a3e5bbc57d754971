// Start and stop of the process-wide virtual server.
//
// The server runs in its own thread, "Virtual Server", started through the
// thread manager of the process anchor when there is one, otherwise as a
// plain detached thread.  Start waits until the thread has reported its
// start-up; stop asks the thread to end and waits for its answer before the
// server is freed.  Both run under the server mutex, so the server is made
// and destroyed once however many callers race.  The process must be in
// multi-threaded mode (psSetThreadMode) for the waits.
#pragma once

struct virtualServer_t;

// The running virtual server, started when there is none; null when its
// thread cannot start or reports a start-up failure.
virtualServer_t *ccCheckStartVirtualServer();
// Stops the virtual server when it runs; otherwise nothing.
void ccCheckStopVirtualServer();
