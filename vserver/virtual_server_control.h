// Start and stop of the process-wide virtual server.
#pragma once

struct virtualServer_t;

// The running virtual server, started when there is none; null when it
// cannot start.
virtualServer_t *ccCheckStartVirtualServer();
// Stops the virtual server when it runs; otherwise nothing.
void ccCheckStopVirtualServer();
