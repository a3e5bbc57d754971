// What the system knows about the machine and the running process: the
// system information record (operating system, machine identifier, program
// arguments, directory and privileges), the process start and end steps of
// the platform layer, the host name and user information.
#pragma once

#include <cstdint>

#include "platform/guid_file.h"

struct psPermRecord_t;

struct dsSystemInfo_t {
    int32_t expandCellPrefixes[2]; // 1: expand cell-relative path prefixes (0 here)
    char osLevel[10];              // kernel release, at most 9 characters
    char osDescription[64];        // at most 63 characters
    int argc;
    char **argv;
    psPermRecord_t *privileges; // owned by the record
    unsigned char machineId[GUID_LEN];
    int machineIdStatus; // status of getting the identifier (0 or a GUID_RC_ code)
    char *programDir;    // the running program's directory with a trailing "/", owned
    // Read by the binding of files to management classes; both 0 here.
    int32_t systemStateSupported; // 1: system-state objects are bound by INCLUDE.SYSTEMSTATE
    int32_t clusterExcludeLists;  // 1: file-system type 7 has EXCLUDE.DIR lists of its own
    // Processor architecture sent at sign-on when the server takes it; empty
    // on this platform.
    char procArchitecture[32];
    // Two process-identity flags; when both are set, session control does
    // not offer open registration.  Nothing on this platform sets them.
    int32_t processIdentity[2];
    // 1: INCLUDE.FS statements name a file space's real volume rather than
    // its name (0 here).
    int32_t realVolumeKeys;
};

// What the platform start-up reads of the start-up information block.
struct dsInitInfo {
    int argc;
    char **argv;
};

// The process's record, filled on the first call (operating system level, an
// empty privilege record, the machine identifier, and the directory of the
// running executable as the start value of the program directory) and
// returned unchanged afterwards; its operating-system description is filled
// by dsOsDescription.  The first call is made at start-up, before threads
// exist.
dsSystemInfo_t *dsGetSystemInfo();

// The operating-system description of the record (psFindOsDescription with
// "/usr/bin/lsb_release", "/etc" and "/etc/issue"), found on the first call
// of the process and kept: the output of the program started ahead by
// psStartOsDescription in this process is read then (the end of the program
// awaited), else the program is run then.  Safe from any thread.
const char *dsOsDescription();
// Starts the description program in the background, once a process, so
// that a command that signs on later does not wait for it at its start;
// nothing when the description is known or the program is not executable.
// A process forked meanwhile runs the program again at its own first
// dsOsDescription (the output is its parent's to read).
void psStartOsDescription();

// Stores the program's arguments in the record.
void psSetArgcArgv(int argc, char **argv);

// Stores argv, resolves the program's path from argv[0] (psWhoAmI; its error
// is returned) and replaces the privilege record by a new one, which lowers
// the effective user id to the real one; the program directory becomes the
// resolved path cut to its directory.  0.
int psInitialization(char **argv);
// Does nothing and returns 0 when the arguments are already known;
// otherwise takes them from info and does what psInitialization does,
// creating the privilege record only when the path was resolved.  Returns
// psWhoAmI's result.
int psCommonInit(dsInitInfo *info);
// Restores the effective user id saved in the privilege record when it was
// lowered; frees the program directory and the privilege record.
void psUnInitialization();

// Bytes a host name buffer needs: the name of at most 64 bytes and its
// terminator.
constexpr unsigned PS_HOST_NAME_SIZE = 65;
// The host name into out (PS_HOST_NAME_SIZE bytes); empty when it cannot be
// had.
void psGetComputerName(char *out);

// A user's entry of the password database.
struct osUserInfo_t {
    char *name;
    char *homeDir;
    char *shell;
    uint32_t uid;
    uint32_t gid;
};
// The entry as a new record (freed with psFreeUserInfo), or null when there
// is no such user or memory is short.
osUserInfo_t *psGetUserInfo(const char *name);
osUserInfo_t *psGetUserInfo(unsigned uid);
void psFreeUserInfo(osUserInfo_t *info);

// Flushes the file-system buffers, waits 2 seconds and flushes again.
void dsFlushFsBuffers();

// The local time of *time as "date time" in the current display formats
// (out holds 2 * DATE_TEXT_SIZE bytes); returns out.
char *psDateTimeToString(const long *time, char *out);

// The operating-system description, first that succeeds: the output of
// "lsbRelease -ds" when that is executable (one leading double quote, one
// trailing newline and then one trailing double quote dropped); the first
// line of the first "*-release" file in etcDir other than "lsb-release";
// the start of issueFile (up to the first newline or backslash, a leading
// "Welcome to " dropped); "Linux".  out holds 64 bytes; the text is cut to 63
// characters.  The system information record uses "/usr/bin/lsb_release",
// "/etc" and "/etc/issue".
void psFindOsDescription(const char *lsbRelease, const char *etcDir, const char *issueFile,
                         char *out);
