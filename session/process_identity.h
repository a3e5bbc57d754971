// Who the running process is: the full path of its program, and the
// permission record with its real and effective ids and the facts of the
// program file.
#pragma once

#include <cstdint>

// Permission record (zero-filled at creation; owned by the system
// information record, platform/system_info.h).
struct psPermRecord_t {
    uint32_t realUid;  // getuid at construction
    uint32_t realGid;  // getgid
    uint32_t effUid;   // geteuid at construction: the effective user id at start
    uint32_t effGid;   // getegid
    uint32_t ownerUid; // owner of the program file (or the effective ids, below)
    uint32_t ownerGid;
    int32_t enableCount;    // nesting depth of raising the effective user id
    int32_t setUid;         // "Is the 's' bit on?"
    int32_t needSwitch;     // must raise the effective user id to the owner for the password file
    int32_t pswdAuthorized; // may read and write the password file itself
    int32_t dropped;        // construction lowered the effective user id to the real one
};

// The absolute path of the running program from its argv[0]: a name with "/"
// as it is; a bare name looked up along PATH (the first directory with an
// executable regular file of that name; an empty element is the current
// directory); a relative result prefixed with the current directory and "/".
// A program that runs set-id (or with file capabilities) takes neither
// argv[0] nor PATH from its caller: its path is the kernel's record of the
// executable.  0 and a vudMalloc copy in *outPath; -1 when the result is not
// an executable regular file; 0 with *outPath untouched for a null or empty
// name.
int psWhoAmI(const char *programName, char **outPath);

// A new permission record (vudFree it) with the real and effective ids.  With
// a path: when it names a regular file, the file's owner and set-user-id bit
// and the password-file facts are recorded, the effective user id is lowered
// to the real one (dropped), and programPath is cut after its last "/" so
// that it names the program's directory with a trailing "/".  When it names
// no regular file: a process whose real and effective user ids differ is
// recorded as set-user-id with the effective ids as owner, and a root process
// as authorised.  Null when memory is short.
psPermRecord_t *psExtPConstructor(char *programPath);
