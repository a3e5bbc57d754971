// The client side of the trusted agent "vudpux".
//
// A process that may not read the password file itself starts the agent (a
// set-user-id root program beside it, or in the installation directory for
// the programming-interface client) for each request, with a fixed vector of
// 22 arguments and two pipes; it writes one request into the request pipe,
// reads one reply from the reply pipe and waits for the agent to end.  All
// exchanges of a process run under the password-file mutex, one agent at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "messages/trace.h"

struct Sess_o;

// Requests.
enum taRequest : uint8_t {
    taReqEncryptOrKeys = 'A', // flag 1: the stored key passwords; flag 0: encipher
    taReqDecrypt = 'B',       // flag 0: decipher
    taReqExpired = 'C',       // generate and store a new node password
};

// Positions of the argument vector.
constexpr unsigned TA_ARG_COUNT = 22;
enum taArgPos : unsigned {
    puxProgramPath = 0,
    puxDebugStop = 1,
    puxAlertString = 2,
    puxPipe0 = 3, // read end of the request pipe (the agent's)
    puxPipe1 = 4, // write end of the request pipe (the client's)
    puxPipe2 = 5, // read end of the reply pipe (the client's)
    puxPipe3 = 6, // write end of the reply pipe (the agent's)
    puxPswdFileName = 7,
    puxLang = 8,
    puxErrorLog = 9,
    puxDsDir = 10,
    puxRequest = 11,
    puxSessID = 12,
    puxServerName = 13,
    puxPasswordFile = 14,
    puxPasswordDir = 15,
    puxBuildDate = 16,
    puxBuildTime = 17,
    puxCliType = 18,
    puxTraceTrusted = 19,
    puxClusterEnabled = 20,
    puxCryptoType = 21,
};

// The agent's program name.
constexpr const char TA_PROGRAM_NAME[] = "vudpux";
// The text that client and agent share; the agent serves no one else.
constexpr const char TA_ALERT_STRING[] = "vudpux:trusted-request:7f3a91c2";
// The build stamp: BUILDDATE and BUILDTIME point to one and the same text of
// TA_BUILD_STAMP_LEN characters, the date and time of this build in the form
// of ctime with a blank in front (" Www Mmm dd hh:mm:ss yyyy").  The client
// passes the texts of both as arguments 16 and 17; the agent of the same
// build carries the same ones.  The agent also takes the fixed pair
// BUILDDATETEST / BUILDTIMETEST (7 characters each) in their place.
constexpr unsigned TA_BUILD_STAMP_LEN = 25;
extern const char *const BUILDDATE;
extern const char *const BUILDTIME;
extern const char *const BUILDDATETEST;
extern const char *const BUILDTIMETEST;
// The text of BUILDDATE.
const char *taBuildStamp();
// Whether the stamp pair of arguments 16 and 17 is this build's, or the
// test pair.
bool taBuildStampAccepted(const char *date, const char *time);

// Return codes.
constexpr int TA_RC_FAILED = 168;     // short write, no or bad reply, no session key
constexpr int TA_RC_NO_PROCESS = 292; // the agent could not be started
constexpr int TA_RC_NO_PIPE = -1;     // no pipe
// Reply of the key-password request: three 64-byte slots.
constexpr unsigned TA_KEY_REPLY_SIZE = 192;
// Data of the enciphering requests.
constexpr unsigned TA_DATA_MAX = 64;
// What a cipher may add to or take from data: one block of padding (AES).
constexpr unsigned TA_PAD_MAX = 16;
// The longest result of the enciphering requests.
constexpr unsigned TA_REPLY_MAX = TA_DATA_MAX + TA_PAD_MAX;
// Texts of the expired-password reply.
constexpr unsigned TA_EXPIRED_TEXT_MAX = 71;
// The verdict the client sends after the server accepted the new password.
constexpr uint32_t TA_VERDICT_STORE = 67;

// The pipe I/O of both ends.  taWriteAll writes all of data; a pipe whose
// reader is gone gives false, not SIGPIPE (the signal is held back for the
// write and a pending one taken away).  taReadUpTo reads until size bytes or
// the end of the pipe (or a failure) and returns the bytes read.
bool taWriteAll(int fd, const void *data, size_t length);
size_t taReadUpTo(int fd, void *buffer, size_t size);

// Starts the agent for one request.  0 with *readFd the read end of the reply
// pipe, *writeFd the write end of the request pipe (the caller closes both)
// and *pid the agent; or the code of GetProgramPath (160, 161, 138), -1 when
// no pipe can be made, 292 when the agent cannot be started.  sessServerName
// is accepted and not used: the SERVERNAME value is sent.
int ForkTA(uint8_t cryptoType, cliType_t clientType, const char *dsDir, const char *pswdDir,
           const char *sessServerName, const char *serverNameOpt, const char *pswdFilePath,
           const char *language, const char *errorLogName, const char *nodeName, taRequest request,
           int *readFd, int *writeFd, pid_t *pid);

// 'A' with flag 1: the stored key passwords into out (192 bytes; *outLen the
// bytes the agent sent).  The key is handed to the agent.  0, a ForkTA code
// or 168.
int getKeyforNonRootUser(uint8_t cryptoType, cliType_t clientType, const char *dsDir,
                         const char *pswdDir, const char *sessServerName, const char *serverNameOpt,
                         const char *pswdFilePath, const char *language, const char *errorLogName,
                         const char *nodeName, char *out, uint32_t *outLen, const uint8_t key[16]);

// 'A' and 'B' with the flag byte (0: encipher or decipher data, at most 64
// bytes, with the key of the stored node password in the session's
// character set).  *outLen is the room of out in (at most TA_REPLY_MAX bytes
// are used) and the length of the result out: the cipher's, which under AES
// is the data padded to the next multiple of 16 when enciphering (so 64
// bytes come back as 80, which 'B' cannot take back) and the padding taken
// away when deciphering.  0, 109 for data above 64 bytes or an out that
// cannot hold the result, a ForkTA code, or 168 (also for a reply that is
// shorter or longer than the cipher can give or the room holds).
int encryptNonRootBuffer(uint8_t cryptoType, cliType_t clientType, const char *dsDir,
                         const char *pswdDir, const char *sessServerName, const char *serverNameOpt,
                         const char *pswdFilePath, const char *language, const char *errorLogName,
                         const char *nodeName, uint8_t charSet, const uint8_t *data,
                         uint32_t length, uint8_t *out, uint32_t *outLen, uint8_t flag);
int decryptNonRootBuffer(uint8_t cryptoType, cliType_t clientType, const char *dsDir,
                         const char *pswdDir, const char *sessServerName, const char *serverNameOpt,
                         const char *pswdFilePath, const char *language, const char *errorLogName,
                         const char *nodeName, uint8_t charSet, const uint8_t *data,
                         uint32_t length, uint8_t *out, uint32_t *outLen, uint8_t flag);

// The server's part of an expired-password change: given the old and the new
// password as the agent sent them, has the server accept the change; 0, or
// the code to return (the agent then stores nothing).
using taServerUpdate_t = int (*)(void *context, const uint8_t *oldPswd, uint32_t oldLen,
                                 const uint8_t *newPswd, uint32_t newLen);

// 'C': the agent generates a new node password; the client has the server
// accept it (update) and then tells the agent to store it, giving the file
// to ownerUid and ownerGid when setUid is set.  The session key (keySize
// bytes, at most 16) enciphers both passwords on the pipe when
// sessionKeyInForce is 1.  0, a ForkTA code, 168, or update's code.
int taExpiredPasswordExchange(uint8_t cryptoType, cliType_t clientType, const char *dsDir,
                              const char *pswdDir, const char *sessServerName,
                              const char *serverNameOpt, const char *pswdFilePath,
                              const char *language, const char *errorLogName, const char *nodeName,
                              uint8_t charSet, uint8_t sessionKeyInForce, const uint8_t *sessionKey,
                              uint8_t keySize, uint32_t ownerUid, uint32_t ownerGid,
                              uint32_t setUid, taServerUpdate_t update, void *context);

// The session's encrypt and decrypt callbacks for a process that uses the
// trusted agent.  Type 0 (the node password) enciphers ('A') or deciphers
// ('B') the data with the key of the stored node password, *outLen the room
// of out in and the result's length out, as encryptNonRootBuffer; type 1 (the
// encryption-key passwords) in taPswdEncrypt reads them into out (192
// bytes), handing the agent key; other types, and type 1 in taPswdDecrypt,
// return 0 and do nothing.  The agent's arguments come from the session.
int taPswdEncrypt(Sess_o *session, const uint8_t *data, uint32_t length, uint8_t *out,
                  uint32_t *outLen, uint8_t type, const uint8_t *key);
int taPswdDecrypt(Sess_o *session, const uint8_t *data, uint32_t length, uint8_t *out,
                  uint32_t *outLen, uint8_t type, const uint8_t *key);

// The session's expired-password callback for a process that uses the
// trusted agent: opens the session (sign-on type 3 for the call), has the
// agent generate a new node password, sends the old and the new one to the
// server under the session key (VerUpd in a transaction) and, when the
// server accepts, lets the agent store the new one.  168 without a session
// key in force (the agent is not started); the open's failure, a ForkTA code,
// 168, the transaction's failure or the server's abort reason.  The sign-on
// type is back to its old value on every way out.
int taPswdExpGenerate(Sess_o *session);

// Installs the trusted agent's encrypt, decrypt and expired-password
// callbacks in the session (the session's cipher slots carry the type as a
// pointer to its byte and the 16-byte key); the get-password callbacks stay
// as they are.
void psPtrsInitPUX(Sess_o *session);
