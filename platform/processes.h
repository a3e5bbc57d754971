// Child processes and shell commands.
#pragma once

// Forks and executes argv[0] (no PATH search) with a clean signal state.
// Returns the child's pid in the parent, or -1.  The child never returns: when
// the program cannot be executed it exits with 104 (not found), 106 (access
// denied) or 115 (any other error).
int SpawnTask(char *const argv[]);

// Runs "/bin/sh -c command".  wait 1: waits and returns the decoded status
// (901 no child, 131 the wait failed), and with errorText captures the
// command's standard error into a new string (freed with vudFree).
int psCmdExecute(const char *command, int wait, char **errorText, int unused);

// Runs "vudswitch" from the program's own directory with the program path, the
// data and its length as arguments.
int psSwitchUserCmdExecute(const char *programPath, const char *data, unsigned length, int wait);

void LogAfterWaitPID(const char *text, int pid, int status);
void DeadSchedChild(int);
int psChildCleanup();
int psIsProcessRunning(int pid);

// The result of a child's wait status: exit status, or the signal that ended
// or stopped it.
int psDecodeWaitStatus(int status);

// Grows the process's descriptor table to hold at least slots descriptors
// (at most its soft limit) and returns the size it then has, 0 when it cannot
// tell.  Call it before the process starts threads: the kernel grows a table
// shared by threads in doublings and waits for an RCU grace period at each
// (milliseconds to tens of milliseconds), a cost a command that holds
// hundreds of descriptors would otherwise pay several times while it works.
// No descriptor is left open.
unsigned psGrowDescriptorTable(unsigned slots);
