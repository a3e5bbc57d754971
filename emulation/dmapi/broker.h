// The node's DMAPI broker: owns the engine, serves the library's requests
// on a root-only AF_UNIX SOCK_SEQPACKET socket and listens to the kernel's
// pre-content events of the managed file systems.
#ifndef EMULATION_DMAPI_BROKER_H
#define EMULATION_DMAPI_BROKER_H

namespace dmemu {

// Runs the broker until SIGTERM, SIGINT or a shutdown request; returns the
// exit code.  Pending accesses are denied with EIO before it returns.
int brokerMain(int argc, char **argv);

} // namespace dmemu

#endif
