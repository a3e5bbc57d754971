// Password access for sessions: the session's password-file information, the
// get-password callback over the file, clean-up after sign-on, and the
// passwords of other entities.
#include "session/password_access.h"
#include "platform/platform_functions.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "foundation/checksums.h"
#include "foundation/memory_pools.h"
#include "hsm/common/hsm_services.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "platform/system_info.h"
#include "session/password_file.h"
#include "session/password_globals.h"
#include "session/process_identity.h"
#include "session/session_object.h"
#include "session/trusted_agent_client.h"

// Connects a session to its password file. sessNewpswdFI builds the pswdFI record and either hands
// the session to the trusted agent's callbacks or installs pswdFGetPassword. That callback fills
// s->password from the file or by prompting, and marks in writePswd a password that is to be
// stored. pswdFCleanUp later carries out the marked write and wipes a password that came from the
// file, so the two work together through writePswd and attribute 17. Calls that read or write the
// file run under the pswdFMutex lock.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Session attributes used here.
constexpr uint8_t ATTR_PSWD_LOADED = 17;
constexpr uint8_t ATTR_SIGNON_TYPE = 19;
constexpr uint8_t ATTR_SERVER_NAME = 34;
constexpr uint8_t ATTR_USERID_MATCH = 53;
constexpr uint8_t ATTR_USERID_KIND = 54;
constexpr uint8_t ATTR_SIGNON_AS_USER = 55;
constexpr uint8_t ATTR_PSWD_VERDICT = 56;
constexpr uint8_t ATTR_NO_AUTH_SIGNON = 67;
constexpr uint8_t ATTR_AUTH_NODE = 76;
// The server can sign on a user id.
constexpr uint8_t FUNC_USERID_SIGNON = 10;

constexpr int RC_AUTH_FAILED = 137;

// The attribute texts go to snprintf as %s, which must not be given a null pointer.
const char *optText(const char *text) {
    return text ? text : "";
}

const char *serverNameOption(Sess_o *s) {
    return s->options ? s->options->servername : "";
}
const char *pswdDirOption(Sess_o *s) {
    return s->options ? s->options->passworddir : "";
}
const char *dsDirOption(Sess_o *s) {
    return s->options ? s->options->dsDir : "";
}

// The node password of the session into its password buffer.
int readNodePassword(Sess_o *s) {
    pswdFileInfo *info = s->pswdFI;
    // dsGetPassword takes a writable name, because for the types of isOtherType it writes the user
    // id there. The copy keeps the attribute's own text out of its reach.
    char node[PSWD_BUFFER_SIZE];
    snprintf(node, sizeof node, "%s", optText(s->sessGetString(ATTR_AUTH_NODE)));
    char pswd[PSWD_BUFFER_SIZE] = {};
    pswdFMutexLock();
    int rc =
        dsGetPassword(info, PSWD_TYPE_SERVER, nullptr, nullptr, pswd, node, serverNameOption(s),
                      pswdDirOption(s), dsDirOption(s), nullptr, info->path, 0);
    pswdFMutexUnlock();
    if (rc == 0)
        s->sessSetPassword(pswd);
    psWipe(pswd, sizeof pswd);
    return rc;
}

// Asks through the callback that sessNewpswdFI kept in the record. Without one the answer is 137,
// the same as for a failed authentication.
int promptForPassword(Sess_o *s) {
    pswdFileInfo *info = s->pswdFI;
    return info->getVersion ? info->getVersion(s) : RC_AUTH_FAILED;
}

} // namespace

pswdFileInfo *pswdFIconstructor(Sess_o *, int pool, const char *path,
                                const uint8_t key[PSWD_KEY_SIZE], int32_t needTrustedAgent,
                                int32_t setUid, uint32_t ownerUid, uint32_t ownerGid,
                                int32_t keyReady) {
    auto *info = static_cast<pswdFileInfo *>(mpAlloc(pool, sizeof(pswdFileInfo)));
    if (info == nullptr)
        return nullptr;
    memset(info, 0, sizeof *info);
    size_t len = path ? strlen(path) : 0;
    // The 13 extra bytes are 12 characters and a terminator: pswdFAddserverName appends 8 hashed
    // characters and ".PWD" in place, without allocating again.
    info->path = static_cast<char *>(mpAlloc(pool, static_cast<unsigned>(len + 13)));
    if (info->path == nullptr)
        return nullptr;
    memset(info->path, 0, len + 13);
    if (len)
        memcpy(info->path, path, len);
    if (key)
        memcpy(info->key, key, PSWD_KEY_SIZE);
    info->needTrustedAgent = needTrustedAgent;
    info->setUid = setUid;
    info->ownerUid = ownerUid;
    info->ownerGid = ownerGid;
    info->keyReady = keyReady;
    return info;
}

pswdFileInfo *psSetUpPswdFI(Sess_o *session, int pool) {
    if (session == nullptr)
        return nullptr;
    char path[PSWD_PATH_SIZE];
    psSetPswdFileOption(pswdDirOption(session), nullptr, path);
    uint8_t key[PSWD_KEY_SIZE];
    int keyReady = psSetUpCryptoKey(key, session->options ? session->options->nodename : "");

    // Without a permission record the process is taken as it runs: no
    // set-user-id program, owned by its effective user.
    psPermRecord_t none = {};
    psPermRecord_t *perm = dsGetSystemInfo()->privileges;
    if (perm == nullptr) {
        none.realUid = getuid();
        none.realGid = getgid();
        none.effUid = none.ownerUid = geteuid();
        none.effGid = none.ownerGid = getegid();
        none.pswdAuthorized = none.effUid == 0;
        perm = &none;
    }
    // The agent is needed when the real user is not root and the program is not set-user-id. Real
    // uid 1000 with setUid 0 gives 1; real uid 0, or uid 1000 with setUid 1, gives 0.
    int32_t needTA = perm->realUid != 0 && !perm->setUid;
    TRACE(TR_TRUSTED,
          "psSetUpPswdFI: real uid %u gid %u, effective uid %u gid %u, program owner %u group %u\n"
          "   Is pswdAuthorized? %d  Need Switch UID %d  Is the 's' bit on? %d\n"
          "   Use Trusted Agent %d  cryptoKey OK? %d  password file %s\n",
          perm->realUid, perm->realGid, perm->effUid, perm->effGid, perm->ownerUid, perm->ownerGid,
          perm->pswdAuthorized, perm->needSwitch, perm->setUid, needTA, keyReady, path);
    pswdFileInfo *info = pswdFIconstructor(session, pool, path, key, needTA, perm->setUid,
                                           perm->ownerUid, perm->ownerGid, keyReady);
    // The constructor has copied the key into the record, so this copy on the stack can go, also
    // when the constructor returned null.
    psWipe(key, sizeof key);
    return info;
}

int32_t pswdFIgetneedTA(pswdFileInfo *info) {
    return info ? info->needTrustedAgent : 0;
}

void pswdFIsetWritePswd(pswdFileInfo *info) {
    if (info)
        info->writePswd = 1;
}

void pswdFISetGetVer(pswdFileInfo *info, int (*getVersion)(Sess_o *)) {
    if (info)
        info->getVersion = getVersion;
}

void pswdFGetPswdFileName(Sess_o *session, char **path) {
    if (path)
        *path = (session && session->pswdFI) ? session->pswdFI->path : nullptr;
}

int sessNewpswdFI(Sess_o *session) {
    if (session == nullptr)
        return 109;
    pswdFMutexLock();
    pswdFileInfo *info = psSetUpPswdFI(session, session->memPool);
    if (info != nullptr) {
        session->pswdFI = info;
        session->needAgent = info->needTrustedAgent;
        if (info->needTrustedAgent) {
            psPtrsInitPUX(session);
        } else {
            // The prompting callback is kept in the record because the next line puts the file
            // reader in as getPassword; pswdFGetPassword falls back on the kept one when the file
            // has no password.
            pswdFISetGetVer(info, session->callbacks.getPasswordVersion);
            session->callbacks.getPassword = pswdFGetPassword;
        }
    }
    pswdFMutexUnlock();
    return info ? 0 : 102;
}

// Looks in the session first, then in the file, and prompts last; only a user-id sign-on can be
// prompted before the file is read. A password already present returns 0 at once, with no file
// access and no mark for writing.
int pswdFGetPassword(Sess_o *s) {
    if (s == nullptr || s->pswdFI == nullptr)
        return 109;
    if (s->password[0] != '\0')
        return 0;
    pswdFileInfo *info = s->pswdFI;
    bool userSignOn = s->sessGetBool(ATTR_SIGNON_AS_USER) && s->sessTestFuncMap(FUNC_USERID_SIGNON);
    uint8_t match = s->sessGetUint8(ATTR_USERID_MATCH);
    uint8_t kind = s->sessGetUint8(ATTR_USERID_KIND);

    // A user id signs on with its own password: ask for it first.
    if (userSignOn && psGetpswdA() && (match != 1 || kind == 2 || kind == 3) &&
        !s->sessGetBool(ATTR_NO_AUTH_SIGNON)) {
        // For example, match 1 with kind 0 does not come here and reads the node's record, while
        // match 1 with kind 2 prompts. Only match 3 has the answer written to the file by
        // pswdFCleanUp.
        int rc = promptForPassword(s);
        if (rc == 0 && match == 3)
            pswdFIsetWritePswd(info);
        return rc;
    }

    int readRc = readNodePassword(s);
    if (readRc == 0) {
        // Tells pswdFCleanUp that the password came from the file, so that it is wiped from the
        // session after use.
        s->sessSetBool(ATTR_PSWD_LOADED, 1);
        return 0;
    }
    TRACE(TR_PASSWORD, "pswdFGetPassword: no stored password, rc %d.\n", readRc);
    // A process without password authority is not prompted; it gets the code of the failed read.
    if (!psGetpswdA())
        return readRc;

    uint8_t signOnType = s->sessGetUint8(ATTR_SIGNON_TYPE);
    if (signOnType != 3 && signOnType != 8 && userSignOn &&
        s->sessGetUint8(ATTR_PSWD_VERDICT) != 0) {
        // A verdict other than 0 ends this attempt with a closed session instead of a prompt. The
        // verdict is cleared on the way, so it does not stop the next call, which can then reach
        // the prompt.
        s->sessClose();
        s->sessSetUint8(ATTR_PSWD_VERDICT, 0);
        return readRc == PSWD_RC_NOT_FOUND ? PSWD_RC_NOT_FOUND : RC_AUTH_FAILED;
    }
    int rc = promptForPassword(s);
    if (rc == 0) {
        // The prompted password is only marked here. The write waits for pswdFCleanUp, so a
        // password that the server refuses need not reach the file.
        pswdFIsetWritePswd(info);
        return 0;
    }
    cliType_t type = ctCLBackup;
    if (s->options)
        s->options->optGetClientType(&type);
    // An API client whose prompt failed with 137 learns that no record was found, if that was why
    // the prompt was needed. Other clients get the prompt's own code.
    if (rc == RC_AUTH_FAILED && type == ctCLAPI && readRc == PSWD_RC_NOT_FOUND)
        return PSWD_RC_NOT_FOUND;
    return rc;
}

int pswdFCleanUp(Sess_o *s) {
    if (s == nullptr || s->pswdFI == nullptr)
        return 0;
    pswdFileInfo *info = s->pswdFI;
    int rc = 0;
    if (info->writePswd) {
        char node[PSWD_BUFFER_SIZE];
        snprintf(node, sizeof node, "%s", optText(s->sessGetString(ATTR_AUTH_NODE)));
        // The write replaces the node's record as one step: an old record is
        // never gone before the new one is in place.
        pswdFMutexLock();
        rc = dsSetPassword(info, PSWD_TYPE_SERVER, nullptr, nullptr, s->password, node,
                           serverNameOption(s), pswdDirOption(s), dsDirOption(s), nullptr,
                           info->path);
        pswdFMutexUnlock();
        // The mark goes whatever the write returned, so a failed write is not repeated by the next
        // clean-up.
        info->writePswd = 0;
        if (rc == PSWD_RC_FILE_ERROR) {
            loginStruct_t login = {};
            login.slot[0].i32 = LOGIN_REASON_PSWD_FILE;
            login.slot[1].text = info->path;
            gsLoginCallback(LOGIN_REQ_STATUS, &login);
        }
    }
    // The wipe comes after the write, which takes its text from s->password.
    if (s->sessGetBool(ATTR_PSWD_LOADED))
        s->sessClearPassword();
    return rc;
}

namespace {

// The common part of the other-entity operations: the information and the
// entity key.  0, or the code to return.
int otherSetUp(Sess_o *s, const char *who, const char *entity, uint8_t key[PSWD_KEY_SIZE]) {
    if (s == nullptr) {
        TRACE(TR_PASSWORD, "%s: sessP cannot be NULL.\n", who);
        return 109;
    }
    if (s->options == nullptr) {
        TRACE(TR_PASSWORD, "%s: optP cannot be NULL.\n", who);
        return 109;
    }
    // The record is made on demand only when PASSWORDACCESS is not GENERATE; under GENERATE a
    // session that has none gets -1. sessNewpswdFI also replaces the session's password callbacks,
    // so the call reaches beyond this one operation.
    if (s->pswdFI == nullptr && s->options->passwordaccess != PSWD_ACCESS_GENERATE)
        sessNewpswdFI(s);
    if (s->pswdFI == nullptr) {
        TRACE(TR_PASSWORD, "%s: pFIp cannot be NULL.\n", who);
        return -1;
    }
    if (psSetUpCryptoKey(key, entity) == 0) {
        TRACE(TR_PASSWORD, "%s: failed to generate encryption key.\n", who);
        return -1;
    }
    return 0;
}

} // namespace

// The key is made from the entity name, not the node name, so reading and writing must be given
// the same entity text. The user id is an output here, and it and the password each need
// PSWD_BUFFER_SIZE bytes.
int pswdFGetOtherPswd(Sess_o *s, const char *entity, char *userIdOut, char *pswdOut, uint8_t type) {
    uint8_t key[PSWD_KEY_SIZE];
    int rc = otherSetUp(s, "pswdFGetOtherPswd", entity, key);
    if (rc != 0)
        return rc;
    pswdFMutexLock();
    rc = dsGetPassword(s->pswdFI, type, nullptr, key, pswdOut, userIdOut, entity, pswdDirOption(s),
                       dsDirOption(s), nullptr, s->pswdFI->path, 0);
    pswdFMutexUnlock();
    psWipe(key, sizeof key);
    return rc;
}

int pswdFSetOtherPswd(Sess_o *s, const char *entity, const char *userId, const char *pswd,
                      uint8_t type) {
    uint8_t key[PSWD_KEY_SIZE];
    int rc = otherSetUp(s, "pswdFSetOtherPswd", entity, key);
    if (rc != 0)
        return rc;
    pswdFMutexLock();
    rc = dsSetPassword(s->pswdFI, type, nullptr, key, pswd, userId, entity, pswdDirOption(s),
                       dsDirOption(s), nullptr, s->pswdFI->path);
    pswdFMutexUnlock();
    psWipe(key, sizeof key);
    return rc;
}

void pswdFAddserverName(Sess_o *s) {
    if (s == nullptr || s->pswdFI == nullptr || s->pswdFI->path == nullptr)
        return;
    char *path = s->pswdFI->path;
    size_t len = strlen(path);
    // Only a path ending in "/" is extended. After that it ends in ".PWD", so a second call
    // changes nothing.
    if (len == 0 || path[len - 1] != '/')
        return;
    char server[PSWD_BUFFER_SIZE];
    snprintf(server, sizeof server, "%s", optText(s->sessGetString(ATTR_SERVER_NAME)));
    TRACE(TR_PASSWORD, "Hashing %s to a long.\n", server);
    char hashed[9];
    utGenerateHashedName(server, hashed);
    // The record keeps room for these 12 characters.
    memcpy(path + len, hashed, 8);
    // Five bytes: the four characters and the terminator.
    memcpy(path + len + 8, ".PWD", 5);
}
