// The library's own process state: bringing the client layers it is built
// on up once (options, catalogue, trace, the DMAPI session it reads states
// with), the administration programs it runs, the runs of automigration
// and reconcile it started, and the test hook that makes a chosen call
// fail.  Internal to libMirelda.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class clientOptions;

namespace mirelda {

// Brings the layers up on first use; throws HsmException (routine given)
// when the option object or the catalogue cannot be made.  Failures of the
// options files do not stop it: they are kept for optionsOrThrow.
void ensureStarted(const char *routine);

// The option object with the options files read; throws when they could
// not be read.
clientOptions *optionsOrThrow(const char *routine);

// The library's DMAPI session (opened on first need, asked for again after
// a failure); throws MIRELDA_RC_NO_DMAPI_SESSION.
uint64_t dmapiSession(const char *routine);

// Throws the failure the test hook asks for at routine, if any.
void checkHook(const char *routine);

// Full path of an installed program in the installation directory.
std::string programPath(const char *program);

// Runs an installed program with the arguments (argument vector, no shell)
// to its end.  Its exit code; its output (standard output and error) in
// *output.  Throws MIRELDA_RC_COMMAND_MISSING when it cannot be started.
int runProgram(const char *routine, const char *program, const std::vector<std::string> &args,
               std::string *output);

// A run of a program started in the background for one file system.
struct Run {
    pid_t pid = 0;        // while it runs
    bool started = false; // one was started
    int exitCode = 0;     // when it ended: its exit code, 128 + signal
    time_t startTime = 0;
    time_t endTime = 0;
};

enum class RunKind { Automigration, Reconcile };

// Starts program with args in the background as the run of kind for
// mountPoint; throws MIRELDA_RC_BUSY when one started here still runs.
void startRun(const char *routine, RunKind kind, const std::string &mountPoint, const char *program,
              const std::vector<std::string> &args);
// The run of kind for mountPoint, reaped when it has ended.
Run currentRun(RunKind kind, const std::string &mountPoint);

// The last line of a program's output (where its failure is told), for a
// message.
std::string lastLine(const std::string &text);

// Runs the administration command vudmigfs with args; throws
// MIRELDA_RC_COMMAND_FAILED with the command, its exit code and the last
// line of its output when it fails.
void runMigfs(const char *routine, const std::vector<std::string> &args);

} // namespace mirelda
