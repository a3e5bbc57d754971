// Services of the space-management layer that the base layers call: the
// program's login callback, formatted text in fresh memory, and whether space
// management is installed.
#pragma once

#include <cstdint>

// The login record handed to gsLoginCallback: slots of pointers, lengths and
// flags, zeroed by the caller and filled in record order as the request kind
// asks.  Kind 3 (password prompt): slot 0 the name shown in the prompt, slot
// 1 the password buffer, slot 2 its size, slot 3 the login-context word.
union loginSlot_t {
    void *ptr;
    char *text;
    uint32_t u32;
    int32_t i32;
    uint16_t u16;
};
constexpr unsigned LOGIN_SLOTS = 20;
struct loginStruct_t {
    loginSlot_t slot[LOGIN_SLOTS];
};

// Login request kinds served here.
constexpr uint16_t LOGIN_REQ_PASSWORD = 3;
// Kind 6, status report: slot 0 the reason code (i32), slot 1 a text insert
// (the password-file name for reason 14).
constexpr uint16_t LOGIN_REQ_STATUS = 6;
constexpr int32_t LOGIN_REASON_PSWD_FILE = 14; // the password file cannot be written
constexpr uint16_t LOGIN_REQ_NODE_ADMIN = 9;
constexpr uint16_t LOGIN_REQ_ADMIN = 12;
constexpr uint16_t LOGIN_REQ_AS_NODE = 13;

// Return codes of the login callback.
constexpr int RC_LOGIN_NO_PROMPT = 137;  // no prompt possible, or empty password
constexpr int RC_LOGIN_TTY_FAILED = 173; // the terminal could not be used

// The program's login callback, the console dialogs of every kind
// (hsm/common/console_login.cpp).  Kind 3: when the process may prompt,
// message 11085 and the password without echo; 0, 137 when it may not
// prompt or the password is empty, 173 when the terminal cannot be used
// (message 1839).  Kind 6 shows the catalogue messages of its reason code
// on standard error: 1801 and 1507 (reason 1), 1801 (2), 5844 (4), 11313
// (5), 1144 (6), 1051 (10), 1502 (11), 1503 (12), 1507 (13), 1834 with the
// text insert (14), 1262 (15); other reasons show nothing.  Kinds above 8
// return 0 without filling anything.
int gsLoginCallback(uint16_t request, loginStruct_t *login);

// Size of mprintf's formatting buffer.
constexpr unsigned MPRINTF_BUFFER_SIZE = 10240;

// The formatted text as a new string (freed with vudFree), null when memory
// is short.  A text of MPRINTF_BUFFER_SIZE - 1 characters or more writes
// message 9171 to the error log and the trace and aborts the process.
char *mprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The recall daemon whose presence says that space management is installed.
#define TARNWELL_RECALL_DAEMON "/opt/velmar/zim/client/hsm/bin/vudrecalld"

// 0 when space management is installed and, when fsName is given, that file
// system is under space management (its state is not TARNWELL_NONE); -1
// otherwise.
int vudTarnwellIsInstalled(const char *fsName);

// Ends DMAPI session sid, 0 meaning the process's own (dmiCloseSession
// without force).  0, also when there is no session; -1 with errno.
int vudDestroySession(uint64_t sid);
