// Distributed migration, the agent's start-up share and the slave side:
// the agent's port in the node set, the slave worker process that the agent
// forks on its own node, and the slave's run of the migrate command.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The migrate command the slave runs.
extern const char kDHSMMigrateCommand[];
// The most children the slave runs at once; one more connection waits
// until a child has ended.
constexpr int kDHSMMaxSlaveChildren = 16;

// Writes port as BrivanePort of this host's record in the node set (host
// names compared in their short form); false when the node set cannot be
// read or written or holds no record of this host.
bool AddBrivaneToNodeset(int port);
// Forks the slave worker process (it dies with the agent); true when the
// fork succeeded.
bool PrestartDHSM();
// The slave worker's serving loop on 127.0.0.1:port; returns when
// accepting fails.
int DHSMWorker(int port);
// Ends the slave worker process and reaps it (the agent's shutdown).
void StopDHSMSlave();
pid_t DHSMSlavePid();

// The argument vector of the migrate command for one file.
std::vector<std::string> DHSMMigrateArgv(const std::string &program, const std::string &fileName,
                                         bool premigrate);
// Runs it without a shell (stdin /dev/null, stdout /dev/null, stderr to the
// caller's stdout); its raw wait status, -1 when no process was made.
int DHSMRunCommand(const std::vector<std::string> &argv);
// Whether the connection on fd comes from a socket held by process pid
// (both ends on this host).
bool DHSMPeerIsProcess(int fd, pid_t pid);
