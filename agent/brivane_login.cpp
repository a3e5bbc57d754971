// Node login: a two-step challenge over the client's session.  Both sides
// derive the request key from the node's password (which never travels);
// step 1 carries the client's session key and its token under the request
// key, the answer the client's token and the agent's token under the
// session key; step 2 the agent's token under the session key.  Accepted
// only over TLS.  Neither the password nor a key or token is traced.
#include <cstring>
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
    SecretText password;
    CheckNodeNameAndGetPassword(node, password.text);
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
    if (session.loginState == LoginNone || message.__size != 8 || !message.__ptr)
        throw HsmException(routine, BRIVANE_RC_AUTH, "Authentication Failure");
    unsigned char plain[8] = {};
    unsigned plainLen = sizeof plain;
    des.crypto->cipherData(0, session.sessionKey, message.__ptr, 8, plain, &plainLen);
    memcpy(message.__ptr, plain, 8);
    bool match = memcmp(plain, session.yToken, 8) == 0;
    psWipe(plain, sizeof plain);
    if (!match)
        throw HsmException(routine, BRIVANE_RC_AUTH, "Authentication Failure");
    session.loginState = LoginAuthenticated;
    result = 0;
}
