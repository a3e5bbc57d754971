// Node login: a two-step challenge over the client's session.  Both sides
// derive the request key from the node's password (which never travels);
// step 1 carries the client's session key and its token under the request
// key, the answer the client's token and the agent's token under the
// session key; step 2 the agent's token under the session key.  Accepted
// only over TLS.  Neither the password nor a key or token is traced.
//
// Every first step answers what a candidate password can be tested
// against offline, so first steps are counted per peer address until a
// second step succeeds: after the first one the next is taken only after
// a delay that doubles with each, and after BRIVANE_LOGIN_ATTEMPTS the
// address is refused for BRIVANE_LOGIN_REFUSAL_SECONDS.  An address quiet
// for that long starts again.  Failures and refusals go to the system log.
#include <pthread.h>
#include <syslog.h>
#include <time.h>

#include <cstring>
#include <map>
#include <memory>

#include "agent/brivane_factory.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "platform/platform_functions.h"
#include "session/password_file.h"
#include "session/password_globals.h"
#include "transforms/crypto.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The cipher object of the login, freed on every path.
struct CryptoHolder {
    Crypto *crypto = nullptr;
    ~CryptoHolder() { delete_Crypto(crypto); }
};

// Clears a secret text before it goes.
struct SecretText {
    std::string text;
    ~SecretText() {
        if (!text.empty())
            psWipe(&text[0], text.size());
    }
};

// The first steps of one peer address not yet crowned by a second step.
struct LoginAttempts {
    int count = 0;
    int64_t lastMs = 0;
    int64_t refusedUntilMs = 0;
};

pthread_mutex_t attemptsMutex = PTHREAD_MUTEX_INITIALIZER;
std::map<std::string, LoginAttempts> attempts;

int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char *peerText(const cBrivanePeer &peer) {
    return peer.address.empty() ? "(in process)" : peer.address.c_str();
}

// Counts a first step of the request's peer, or refuses it while the
// peer's delay or refusal lasts.
void countLoginAttempt(const char *routine) {
    const cBrivanePeer &peer = RequestPeer();
    int64_t now = monotonicMs();
    const int64_t quietMs = int64_t(BRIVANE_LOGIN_REFUSAL_SECONDS) * 1000;
    pthread_mutex_lock(&attemptsMutex);
    // Addresses quiet for a refusal's length are forgotten.
    if (attempts.size() > 1024) {
        for (auto it = attempts.begin(); it != attempts.end();) {
            if (now - it->second.lastMs > quietMs && now >= it->second.refusedUntilMs)
                it = attempts.erase(it);
            else
                ++it;
        }
    }
    LoginAttempts &a = attempts[peer.address];
    if (a.count > 0 && now - a.lastMs > quietMs)
        a.count = 0;
    bool refused = now < a.refusedUntilMs;
    if (!refused && a.count > 0) {
        int shift = a.count - 1 < 16 ? a.count - 1 : 16;
        int64_t delay = BRIVANE_LOGIN_DELAY_MS << shift;
        refused = now < a.lastMs + delay;
    }
    if (!refused) {
        a.lastMs = now;
        if (++a.count >= BRIVANE_LOGIN_ATTEMPTS) {
            a.count = 0;
            a.refusedUntilMs = now + int64_t(BRIVANE_LOGIN_REFUSAL_SECONDS) * 1000;
        }
    }
    pthread_mutex_unlock(&attemptsMutex);
    if (refused) {
        TRACE(TR_ERROR, "Login from %s refused after failed logins\n", peerText(peer));
        syslog(LOG_AUTHPRIV | LOG_WARNING, "brivane: login from %s refused after failed logins",
               peerText(peer));
        throw HsmException(routine, BRIVANE_RC_AUTH,
                           "Login refused for a while after failed logins!");
    }
}

void loginFailed(const char *what) {
    const cBrivanePeer &peer = RequestPeer();
    TRACE(TR_ERROR, "Failed login from %s: %s\n", peerText(peer), what);
    syslog(LOG_AUTHPRIV | LOG_WARNING, "brivane: failed login from %s: %s", peerText(peer), what);
}

void loginPassed() {
    pthread_mutex_lock(&attemptsMutex);
    attempts.erase(RequestPeer().address);
    pthread_mutex_unlock(&attemptsMutex);
}

void newDes(CryptoHolder &holder, const char *routine) {
    int rc = 0;
    holder.crypto = new_Crypto(1, &rc);
    if (!holder.crypto)
        throw HsmException(routine, BRIVANE_RC_CRYPT,
                           "Failed to allocate memory for crypt Object!");
}

} // namespace

void cBrivaneFactory::CheckNodeNameAndGetPassword(const std::string &nodeName,
                                                  std::string &password) {
    static const char routine[] = "cBrivaneFactory::CheckNodeNameAndGetPassword()";
    if (nodeName.size() > 64)
        throw HsmException(routine, BRIVANE_RC_AUTH, "Nodename is longer than 64 charakter!");

    std::string configuredNode, serverName;
    {
        std::unique_ptr<HsmSystem> system;
        try {
            system.reset(new HsmSystem());
        } catch (const HsmException &) {
            throw HsmException(routine, BRIVANE_RC_AUTH,
                               "Unable to activate HSM, probably not correctly configured!");
        }
        HsmConfiguration configuration = system->getConfiguration();
        configuredNode = configuration.nodeName;
        serverName = configuration.migServerName;
    }
    TRACE(TR_COMM, "Login of node \"%s\" (configured node \"%s\", server \"%s\")\n",
          nodeName.c_str(), configuredNode.c_str(), serverName.c_str());
    // Node names compare case-blind (the given one is upper case already).
    if (upper(configuredNode) != upper(nodeName))
        throw HsmException(routine, BRIVANE_RC_AUTH, "Nodename has no right to use HSM!");

    const char *dir = optionsP ? optionsP->passworddir : "";
    std::string file;
    if (strlen(dir) >= 2 && dir[0] == '/')
        file = std::string(dir) + "/" + PSWD_FILE_NAME;
    else
        file = std::string(PSWD_DEFAULT_DIR) + PSWD_FILE_NAME;
    TRACE(TR_COMM, "Password file \"%s\"\n", file.c_str());

    // The reader may append to the path; room for that.
    std::vector<char> path(file.size() + 16, '\0');
    memcpy(path.data(), file.data(), file.size());
    pswdFileInfo info;
    memset(&info, 0, sizeof info);
    info.path = path.data();
    char node[PSWD_BUFFER_SIZE + 8] = {};
    snprintf(node, sizeof node, "%s", nodeName.c_str());
    char buffer[71] = {};
    pswdFMutexLock();
    int rc = dsGetPassword(&info, PSWD_TYPE_SERVER, nullptr, nullptr, buffer, node,
                           serverName.c_str(), "/etc/pelk/", "/etc/pelk/", nullptr, info.path, 0);
    pswdFMutexUnlock();
    psWipe(info.key, sizeof info.key);
    if (rc != 0) {
        psWipe(buffer, sizeof buffer);
        throw HsmException(routine, BRIVANE_RC_AUTH, "No password found for this Node!");
    }
    password.assign(buffer, strnlen(buffer, sizeof buffer));
    psWipe(buffer, sizeof buffer);
}

void cBrivaneFactory::DoAuthenticationPart1(struct soap *soap, const char *nodeName,
                                            vhsm::xsd__hexBinary message,
                                            vhsm::xsd__hexBinary &answer) {
    static const char routine[] = "cBrivaneFactory::DoAuthenticationPart1";
    std::string node = upper(nodeName ? nodeName : "");
    // A name that cannot be a node's is refused before it counts.
    if (node.size() <= 64)
        countLoginAttempt(routine);
    SecretText password;
    try {
        CheckNodeNameAndGetPassword(node, password.text);
    } catch (const HsmException &e) {
        loginFailed(e.getMessage().c_str());
        throw;
    }
    password.text = upper(password.text);

    CryptoHolder des;
    newDes(des, routine);
    unsigned char requestKey[8] = {};
    int rc = des.crypto->utEncKey(reinterpret_cast<unsigned char *>(&password.text[0]),
                                  unsigned(password.text.size()), requestKey);
    psWipe(&password.text[0], password.text.size());
    if (rc != 0) {
        psWipe(requestKey, sizeof requestKey);
        throw HsmException(routine, BRIVANE_RC_AUTH, "No password found for this Node!");
    }
    if (message.__size != 16 || !message.__ptr) {
        psWipe(requestKey, sizeof requestKey);
        throw HsmException(routine, BRIVANE_RC_AUTH, "Authentication Failure");
    }
    unsigned char yToken[8] = {};
    if (!des.crypto->utRandKey(yToken)) {
        psWipe(requestKey, sizeof requestKey);
        throw HsmException(routine, BRIVANE_RC_CRYPT,
                           "Failed to allocate memory for crypt Object!");
    }
    unsigned char plain[16] = {};
    unsigned plainLen = sizeof plain;
    des.crypto->cipherData(0, requestKey, message.__ptr, 16, plain, &plainLen);
    psWipe(requestKey, sizeof requestKey);
    memcpy(message.__ptr, plain, 16);

    unsigned char *out = answer.alloc(soap, 16);
    if (!out) {
        psWipe(plain, sizeof plain);
        throw HsmException("cBrivaneFactory::CopyStringToSoap", BRIVANE_RC_SOAP_MEMORY,
                           "Failed to allocate soap memory!");
    }
    unsigned char reply[16];
    memcpy(reply, plain + 8, 8);
    memcpy(reply + 8, yToken, 8);
    unsigned outLen = 16;
    des.crypto->cipherData(1, plain, reply, 16, out, &outLen);
    psWipe(reply, sizeof reply);

    cBrivaneSession &session = GetSession(CurrentSession());
    memcpy(session.sessionKey, plain, 8);
    memcpy(session.yToken, yToken, 8);
    if (session.loginState != LoginAuthenticated)
        session.loginState = LoginChallengeIssued;
    psWipe(plain, sizeof plain);
    psWipe(yToken, sizeof yToken);
}

void cBrivaneFactory::DoAuthenticationPart2(struct soap *, vhsm::xsd__hexBinary message,
                                            int &result) {
    static const char routine[] = "cBrivaneFactory::DoAuthenticationPart2";
    CryptoHolder des;
    newDes(des, routine);
    cBrivaneSession &session = GetSession(CurrentSession());
    if (session.loginState == LoginNone || message.__size != 8 || !message.__ptr) {
        loginFailed("second step without a first");
        throw HsmException(routine, BRIVANE_RC_AUTH, "Authentication Failure");
    }
    unsigned char plain[8] = {};
    unsigned plainLen = sizeof plain;
    des.crypto->cipherData(0, session.sessionKey, message.__ptr, 8, plain, &plainLen);
    memcpy(message.__ptr, plain, 8);
    bool match = memcmp(plain, session.yToken, 8) == 0;
    psWipe(plain, sizeof plain);
    if (!match) {
        loginFailed("wrong answer to the challenge");
        throw HsmException(routine, BRIVANE_RC_AUTH, "Authentication Failure");
    }
    session.loginState = LoginAuthenticated;
    loginPassed();
    result = 0;
}
