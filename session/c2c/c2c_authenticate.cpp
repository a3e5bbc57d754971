// Opening and authenticating a client-to-client session: the acceptor
// daemon first (it starts an agent and names its port), then the agent
// (identify, version check, sign-on and the challenge exchange that proves
// the password and settles the session key).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/version_table.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "session/authenticate.h"
#include "session/c2c/c2c_manager.h"
#include "session/password_access.h"
#include "session/session_ciphers.h"
#include "session/session_key.h"
#include "session/session_object.h"
#include "transforms/crypto.h"

// Opens a client-to-client session in two hops and proves the password on it. AuthenticateSess
// opens a session to the acceptor daemon, gets a port from it, closes, and opens the same session
// object again on that port; identify, version check and sign-on follow before
// C2CValidateCredentials runs the challenge. C2CVerifyRemoteClient walks the same path but stops
// after identify. The steps share the session's numbered attributes and its verb buffer, so an
// attribute must be set before the step that reads it.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The client's own version row and modification number.
constexpr unsigned char OWN_BUILD = 30;
constexpr unsigned char OWN_MOD = 3;
// Room of each message of the challenge exchange.
constexpr uint16_t MESSAGE_ROOM = 64;
// Stored in attribute 61 before sessInit, on both hops.
constexpr uint8_t SESSION_MODE_C2C = 3;
// Stored in attribute 79, from which C2CValidateCredentials creates its cipher.
constexpr uint8_t CIPHER_DES56 = 1;

// Sends the verb built in the session's buffer, flushes it and receives the
// answer into *verb.
int exchange(Sess_o *s, uint8_t *buffer, uint8_t **verb) {
    int rc = s->sessSendVerb(buffer);
    if (rc == 0)
        rc = s->sessFlushVerb();
    // A failed send or flush returns before the receive, so nothing waits for an answer to a
    // request that did not go out. *verb is then left as it was, and callers must test the return
    // code before they use it.
    if (rc != 0)
        return rc;
    *verb = nullptr;
    return s->sessRecvVerb(verb);
}

} // namespace

void C2C::EndSession(Sess_o *&session) {
    // Null is accepted, so a caller need not know whether a session exists.
    if (session == nullptr)
        return;
    session->sessClose();
    session->sessTerminate();
    delete_SessionObject(session);
}

// Takes charge of the session on failure: a refused port deletes it, and a failed init or open
// closes, terminates and deletes it. Callers must not use the old object after a non-zero return.
// On success the session stays open and belongs to the caller.
int C2C::C2COpenSession(Sess_o *&session, const char *address, const char *port,
                        clientOptions *options) {
    C2CTraceScope scope("C2COpenSession");
    if (session == nullptr)
        return scope.done(C2C_RC_NO_MEMORY);
    char portText[32];
    snprintf(portText, sizeof portText, "%s", port != nullptr ? port : "");
    // The port is outside input (the acceptor daemon names the agent's): a
    // text that is not a port number is refused before anything connects.
    errno = 0;
    char *endp = nullptr;
    unsigned long number = strtoul(portText, &endp, 10);
    // strtoul alone would accept leading blanks and a sign, so the first character must be a
    // digit. "1500" passes; "" and "-1" fail on the first character, "1500x" on *endp, "0" and
    // "70000" on the range.
    if (portText[0] < '0' || portText[0] > '9' || *endp != '\0' || errno != 0 || number == 0 ||
        number > 65535) {
        TRACE(TR_C2C, "C2COpenSession: \"%s\" is not a port number\n", portText);
        // Nothing was initialised yet, so the object is deleted without the close and terminate
        // that EndSession does.
        delete_SessionObject(session);
        return scope.done(109);
    }
    session->sessSetUint8(61, SESSION_MODE_C2C);
    if (options != nullptr)
        session->sessFillSCBstartUp(options->tcpserveraddress, options->tcpport,
                                    options->nodename, static_cast<uint16_t>(options->commmethod),
                                    options->largecommbuffers, options->language,
                                    options->namedpipename);
    session->sessSetString(77, address != nullptr ? address : "");
    session->sessSetUint32(78, static_cast<uint32_t>(number));
    int rc = session->sessInit();
    if (rc == 0)
        rc = session->sessOpen();
    if (rc != 0) {
        TRACE(TR_C2C, "C2COpenSession: %s port %s: rc %d\n", address != nullptr ? address : "",
              portText, rc);
        EndSession(session);
    }
    return scope.done(rc);
}

// agentPort must have room for C2C_AGENT_PORT_SIZE characters, as both callers give it. The text
// is not checked here; C2COpenSession does that when the port is used.
int C2C::C2CContactCAD(Sess_o *session, short *resultCode, char *agentPort) {
    C2CTraceScope scope("C2CContactCAD");
    uint8_t *buffer = session->sessGetBufferP();
    int rc = iccuPackConnectionRequest(buffer);
    uint8_t *verb = nullptr;
    if (rc == 0)
        rc = exchange(session, buffer, &verb);
    short result = 0;
    if (rc == 0)
        rc = iccuUnpackConnectionResp(verb, &result, agentPort);
    if (rc == 0 && result != 0) {
        TRACE(TR_C2C, "C2CContactCAD: the acceptor daemon answered %d\n", result);
        // A refusal by the daemon becomes the return code, so callers need only test that;
        // *resultCode tells it apart from a transport error, for which it normally stays 0.
        rc = result;
    }
    if (resultCode != nullptr)
        *resultCode = result;
    return scope.done(rc);
}

// resp is read here after the unpack and must not be null. A non-zero result code in it is
// returned as the error, with the rest of the answer left in *resp for the caller.
int C2C::C2CContactAgent(Sess_o *session, const char *localNodeName, const char *multiNodeName,
                         diIdentifyResp_t *resp) {
    C2CTraceScope scope("C2CContactAgent");
    uint8_t *buffer = session->sessGetBufferP();
    int rc = iccuPackIdentify(buffer, localNodeName, multiNodeName);
    uint8_t *verb = nullptr;
    if (rc == 0)
        rc = exchange(session, buffer, &verb);
    if (rc == 0)
        rc = iccuUnpackIdentifyResp(verb, resp);
    if (rc == 0 && resp->resultCode != 0) {
        TRACE(TR_C2C, "C2CContactAgent: the agent answered %u\n", resp->resultCode);
        rc = resp->resultCode;
    }
    return scope.done(rc);
}

// Runs a mutual proof in two exchanges. The client sends random keys A and B under the password;
// the agent answers with C and D under A; the client checks that C equals B and returns D under A.
// A peer without the password cannot learn A or B. Attributes 79 and 10 must be set beforehand. On
// success A remains as the session key; on failure after it was set, it is cleared.
int C2C::C2CValidateCredentials(Sess_o *session, const char *adminId,
                                const char *adminPassword) {
    C2CTraceScope scope("C2CValidateCredentials");
    // The same test picks the sign-on id in AuthenticateSess, so the id and the password form
    // agree. The form decides whether the user or the node half of each message is used.
    bool adminForm = adminId != nullptr && adminId[0] != '\0';
    int rc = 0;
    Crypto *cipher = new_Crypto(session->sessGetUint8(79), &rc);
    if (cipher == nullptr)
        return scope.done(rc != 0 ? rc : C2C_RC_NO_MEMORY);
    unsigned k = cipher->getKeySize();
    // A and B back to back (M), the agent's C and D, the reply token.
    uint8_t ab[32] = {}, plain[MESSAGE_ROOM + 16] = {}, msg[MESSAGE_ROOM + 16] = {};
    uint8_t nodeMsg[MESSAGE_ROOM], userMsg[MESSAGE_ROOM], token[MESSAGE_ROOM] = {};
    // Each return after the cipher exists goes through here, so the key material is wiped and the
    // cipher deleted on success and failure alike.
    auto finish = [&](int result) {
        explicit_bzero(ab, sizeof ab);
        explicit_bzero(plain, sizeof plain);
        explicit_bzero(msg, sizeof msg);
        explicit_bzero(token, sizeof token);
        delete_Crypto(cipher);
        return result;
    };
    // ab holds 32 bytes, so two keys fit only while k is at most 16.
    if (k == 0 || k > 16 || cipher->utRandKey(ab) != 1 || cipher->utRandKey(ab + k) != 1)
        return scope.done(finish(C2C_RC_AUTH_FAILED));
    // A key shorter than SESS_KEY_SIZE is padded with zero bytes.
    uint8_t key[SESS_KEY_SIZE] = {};
    memcpy(key, ab, k);
    sessSetSessKey(session, key);
    explicit_bzero(key, sizeof key);

    // Capacity on entry, length on return. The password ciphers need the input length plus 16:
    // with k = 8 that is 32 bytes, with k = 16 it is 48, and msg has 80.
    uint32_t msgLength = sizeof msg;
    if (adminForm) {
        char copy[65];
        snprintf(copy, sizeof copy, "%s", adminPassword != nullptr ? adminPassword : "");
        rc = encryptBufferWithPswd(session->sessGetUint8(79), copy, ab, 2 * k, msg, &msgLength,
                                   session->sessGetUint8(10));
        explicit_bzero(copy, sizeof copy);
    } else {
        // The node form uses the session's own encrypt callback when there is one. The default
        // obtains the password itself, which is why adminPassword is not used on this path.
        sessCipherCallback_t encrypt =
            session->callbacks.encrypt != nullptr ? session->callbacks.encrypt : scPswdEncrypt;
        rc = encrypt(session, ab, 2 * k, msg, &msgLength, 0, nullptr);
    }
    // msg is larger than the room for a message in the exchange, so the length is checked before
    // it is narrowed to 16 bits and packed.
    if (rc == 0 && msgLength > MESSAGE_ROOM)
        rc = C2C_RC_AUTH_FAILED;
    uint8_t *buffer = session->sessGetBufferP();
    uint16_t len = static_cast<uint16_t>(msgLength);
    if (rc == 0)
        rc = adminForm ? iccuPackSignOnAuthEx(buffer, nullptr, 0, msg, len)
                       : iccuPackSignOnAuthEx(buffer, msg, len, nullptr, 0);
    uint8_t *verb = nullptr;
    if (rc == 0)
        rc = exchange(session, buffer, &verb);
    // The lengths go in as the room of each buffer and come back as the lengths received.
    uint16_t nodeLength = MESSAGE_ROOM, userLength = MESSAGE_ROOM;
    if (rc == 0)
        rc = iccuUnPackSignOnAuthEx(verb, nodeMsg, &nodeLength, userMsg, &userLength);
    if (rc != 0) {
        sessClearSessKey(session);
        pswdFCleanUp(session);
        return scope.done(finish(rc));
    }

    // The agent's E_A(C || D): C is kept, D goes back as E_A(D).
    const uint8_t *answer = adminForm ? userMsg : nodeMsg;
    uint16_t answerLength = adminForm ? userLength : nodeLength;
    unsigned produced = 0, tokenLength = 0;
    // The order of the tests matters: D is read from plain + k only once at least 2 * k bytes are
    // known to have been deciphered. With k = 8, C is bytes 0 to 7 and D bytes 8 to 15.
    bool deciphered =
        cipher->cipherData(CRYPTO_DECRYPT, ab, const_cast<uint8_t *>(answer), answerLength, plain,
                           &produced) == 0 &&
        produced >= 2 * k &&
        cipher->cipherData(CRYPTO_ENCRYPT, ab, plain + k, k, token, &tokenLength) == 0 &&
        tokenLength <= MESSAGE_ROOM;
    // Only a peer that deciphered the first message knows B, so C equal to B proves the agent. A
    // mismatch is held until the result verb has arrived.
    bool proved = deciphered && memcmp(plain, ab + k, k) == 0;
    // An empty token still goes out, so the exchange runs to its result verb before the failure is
    // returned.
    if (!deciphered)
        tokenLength = 0;
    uint16_t tlen = static_cast<uint16_t>(tokenLength);
    rc = adminForm ? iccuPackSignOnAuthEx(buffer, nullptr, 0, token, tlen)
                   : iccuPackSignOnAuthEx(buffer, token, tlen, nullptr, 0);
    if (rc == 0)
        rc = exchange(session, buffer, &verb);
    nfDate nodeDate{}, userDate{};
    uint8_t nodeResult = 0xFF, userResult = 0xFF;
    if (rc == 0)
        rc = iccuUnpackAuthResultEx(verb, &nodeDate, &userDate, &nodeResult, &userResult);
    if (rc == 0) {
        // Only the result of the form in use counts; the other one is ignored. Both the agent's
        // proof and its verdict on the client must be good.
        uint8_t formResult = adminForm ? userResult : nodeResult;
        if (!proved || formResult != 0) {
            TRACE(TR_C2C, "C2CValidateCredentials: %s not authenticated (proof %s, result %u)\n",
                  adminForm ? "administrator" : "node", proved ? "good" : "wrong", formResult);
            rc = C2C_RC_AUTH_FAILED;
        }
    }
    pswdFCleanUp(session);
    if (rc == 0) {
        session->sessSetUint8(23, 1);
        session->sessSetUint8(56, 1);
    } else {
        sessClearSessKey(session);
    }
    return scope.done(finish(rc));
}

// Returns an open, authenticated session that the caller must end, with *rcOut 0, or null with the
// reason in *rcOut. rcOut must not be null.
Sess_o *C2C::AuthenticateSess(int *rcOut, const char *localNodeName, const char *multiNodeName,
                              const char *destNodeName, const char *destIpAddress,
                              const char *destCADportNum, const char *adminId,
                              const char *adminPassword, clientOptions *options,
                              Sess_o *callerSess) {
    C2CTraceScope scope("AuthenticateSess");
    int rc = 0;
    auto fail = [&](Sess_o *&s, int code) -> Sess_o * {
        EndSession(s);
        *rcOut = scope.done(code);
        return nullptr;
    };
    Sess_o *s = new_SessionObject(options, 0);
    if (s == nullptr) {
        *rcOut = scope.done(C2C_RC_NO_MEMORY);
        return nullptr;
    }
    if (callerSess != nullptr)
        s->loginContext = callerSess->loginContext; // the application anchor
    TRACE(TR_C2C, "AuthenticateSess: node %s to %s at %s, acceptor port %s\n",
          localNodeName != nullptr ? localNodeName : "", destNodeName != nullptr ? destNodeName : "",
          destIpAddress != nullptr ? destIpAddress : "", destCADportNum != nullptr ? destCADportNum : "");
    if ((rc = C2COpenSession(s, destIpAddress, destCADportNum, options)) != 0)
        return fail(s, rc);
    short result = 0;
    char agentPort[C2C_AGENT_PORT_SIZE] = {};
    if ((rc = C2CContactCAD(s, &result, agentPort)) != 0)
        return fail(s, rc);
    // The acceptor connection is shut down but the object is kept, so C2COpenSession can
    // initialise it again with the agent's port.
    s->sessClose();
    s->sessTerminate();
    if ((rc = C2COpenSession(s, destIpAddress, agentPort, options)) != 0)
        return fail(s, rc);

    diIdentifyResp_t identity;
    // Cleared so that a field the unpack leaves alone reads as 0; for authentication that leads to
    // refusal.
    memset(&identity, 0, sizeof identity);
    if ((rc = C2CContactAgent(s, localNodeName, multiNodeName, &identity)) != 0)
        return fail(s, rc);
    vrlmInfo own, agent;
    vrlmGetInfo(OWN_BUILD, OWN_MOD, &own);
    vrlmGetInfo(identity.agentBuild, identity.agentMod, &agent);
    // Version, release and level must match exactly; a newer agent is refused just like an older
    // one.
    if (own.version != agent.version || own.release != agent.release || own.level != agent.level) {
        TRACE(TR_C2C, "AuthenticateSess: agent %u.%u.%u, client %u.%u.%u\n", agent.version,
              agent.release, agent.level, own.version, own.release, own.level);
        return fail(s, C2C_RC_BAD_VERSION);
    }
    // These attributes must be in place before C2CValidateCredentials, which reads 79 for the
    // cipher and 10 for the password encryption.
    s->sessSetString(34, identity.serverName);
    s->sessSetUint8(10, static_cast<uint8_t>(identity.serverCharSet));
    s->sessSetUint8(79, CIPHER_DES56);
    if (identity.authentication == 0)
        return fail(s, C2C_RC_NO_AUTH);

    const char *id = adminId != nullptr && adminId[0] != '\0' ? adminId : localNodeName;
    uint8_t *buffer = s->sessGetBufferP();
    uint8_t *verb = nullptr;
    rc = iccuPackSignOn(buffer, id);
    if (rc == 0)
        rc = exchange(s, buffer, &verb);
    uint16_t signOnResult = 0;
    if (rc == 0)
        rc = iccuUnpackSignOnResp(verb, nullptr, &signOnResult, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc == 0 && signOnResult != 0)
        rc = signOnResult;
    if (rc != 0)
        return fail(s, rc);
    if ((rc = C2CValidateCredentials(s, adminId, adminPassword)) != 0)
        return fail(s, rc);
    *rcOut = scope.done(0);
    return s;
}

// Returns 0 when the remote client's agent can be reached and accepts the identify; no sign-on or
// password is involved. The agent's answer is left in *resp.
int C2C::C2CVerifyRemoteClient(const char *localNodeName, const char *multiNodeName,
                               const char *destNodeName, const char *destIpAddress,
                               const char *destCADportNum, clientOptions *options,
                               diIdentifyResp_t *resp) {
    C2CTraceScope scope("C2CVerifyRemoteClient");
    TRACE(TR_C2C, "C2CVerifyRemoteClient: %s at %s\n", destNodeName != nullptr ? destNodeName : "",
          destIpAddress != nullptr ? destIpAddress : "");
    Sess_o *s = new_SessionObject(options, 0);
    if (s == nullptr)
        return scope.done(C2C_RC_NO_MEMORY);
    int rc = C2COpenSession(s, destIpAddress, destCADportNum, options);
    // C2COpenSession has already disposed of the session when it fails, so there is nothing to end
    // here.
    if (rc != 0)
        return scope.done(rc);
    short result = 0;
    char agentPort[C2C_AGENT_PORT_SIZE] = {};
    rc = C2CContactCAD(s, &result, agentPort);
    // Closed before rc is tested, because both outcomes need it: a failure deletes the object, a
    // success opens it again.
    s->sessClose();
    s->sessTerminate();
    if (rc != 0) {
        delete_SessionObject(s);
        return scope.done(rc);
    }
    if ((rc = C2COpenSession(s, destIpAddress, agentPort, options)) != 0)
        return scope.done(rc);
    rc = C2CContactAgent(s, localNodeName, multiNodeName, resp);
    // The probe never keeps its session, also when the agent refused it.
    EndSession(s);
    return scope.done(rc);
}
