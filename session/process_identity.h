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

struct fileSpec_t;

// Raise and lower the effective user id around password-file access: both do
// nothing (0) without a permission record or when the process need not
// switch.  Enable at depth 0 sets the effective user id to the program's
// owner and returns 1; deeper calls only count.  Disable at depth 1 sets it
// back to the real user id and returns 1; every call counts down.  errno is
// kept.
int psExtPEnable();
int psExtPDisable();

// The password-authorised flag (0 without a permission record); psSetpswdA
// sets it.
int psGetpswdA();
void psSetpswdA();

// Whether client encryption keys may be stored: (authorised and (PASSWORDACCESS
// GENERATE (1) or ENCRYPTKEY PROMPT (0))) or (GENERATE and ENCRYPTKEY 1).
// An authorised process that gets 0 with ENCRYPTKEY other than PROMPT has
// message 1106 written to the error log.
int psCanUseEncryption(int authorised, int passwordAccess, int encryptKey);

// The user name of the real user id into out (PS_NAME_BUFFER_LEN bytes).
void psGetOwner(char *out);

// Whether user exists and, with a password, whether it is the user's local
// password: 109 for a null user, 928 for a caller whose real user id is not 0
// when a password is given, 212 for an unknown user, 928 for a wrong
// password, else 0.
int psVerifyLocalUsernamePassword(const char *user, const char *password);

// At process exit: ends this process's DMAPI session, stops the stat thread
// and undoes the platform initialisation.
void psCleanUpatExit();

// This platform maps no server names: the SERVERNAME value.
const char *psGetServerName(const char *sessServerName, const char *optServerName);

// The full name of the file spec (its actual volume name when it
// stands for one).
char *psGetFullName(fileSpec_t *spec);
