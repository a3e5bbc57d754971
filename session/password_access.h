// Password access for sessions: with PASSWORDACCESS GENERATE a session reads
// its node password from the password file, writes it back after the server
// accepted a new one, and reaches the file through the trusted agent when
// the process may not open it.  Also the passwords of other entities (NAS
// filers, virtual-machine hosts, Pellborn servers).
#pragma once

#include <cstdint>

#include "session/password_file_info.h"

struct Sess_o;

// PASSWORDACCESS GENERATE.
constexpr int32_t PSWD_ACCESS_GENERATE = 1;

// The session's password-file information from its options (PASSWORDDIR for
// the path, NODENAME for the node key) and the process's permission record;
// allocated from the pool.  Null without memory.
pswdFileInfo *psSetUpPswdFI(Sess_o *session, int pool);

// A zeroed record from the pool with these fields (write password and get
// version 0); the path is copied with room for 12 more characters.  Null
// without memory.
pswdFileInfo *pswdFIconstructor(Sess_o *session, int pool, const char *path,
                                const uint8_t key[PSWD_KEY_SIZE], int32_t needTrustedAgent,
                                int32_t setUid, uint32_t ownerUid, uint32_t ownerGid,
                                int32_t keyReady);

int32_t pswdFIgetneedTA(pswdFileInfo *info); // 0 for null
void pswdFIsetWritePswd(pswdFileInfo *info); // nothing for null
void pswdFISetGetVer(pswdFileInfo *info, int (*getVersion)(Sess_o *));
// The session's password-file path (null without information).
void pswdFGetPswdFileName(Sess_o *session, char **path);

// Sets up the session's password-file information under the password-file
// mutex, records in attribute 24 whether the trusted agent is needed, and
// installs the matching callbacks: the trusted agent's, or the password-file
// reader as get-password callback with the prompting one kept as the file's
// get-version callback.  0, or 102 without memory.
int sessNewpswdFI(Sess_o *session);

// The get-password callback of a session that uses the file itself.
int pswdFGetPassword(Sess_o *session);

// After sign-on: writes the session's password to the file when marked,
// and wipes a password that came from the file.  0 or the write's code.
int pswdFCleanUp(Sess_o *session);

// Other entities' user id and password (types 3, 4, 5), always through the
// file itself: 109 for a null session or one without options, -1 when no
// password-file information can be had, else the file operation's code.
int pswdFGetOtherPswd(Sess_o *session, const char *entity, char *userIdOut, char *pswdOut,
                      uint8_t type);
int pswdFSetOtherPswd(Sess_o *session, const char *entity, const char *userId, const char *pswd,
                      uint8_t type);

// A path that names a directory (ends with "/") gets the hashed server name
// (attribute 34) and ".PWD" appended.
void pswdFAddserverName(Sess_o *session);
