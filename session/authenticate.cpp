// Authentication of a signed-on session: the challenge exchange, the
// server's result, the password callbacks and the password renewals.
#include "session/authenticate.h"

#include <cstring>

#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/option_object.h"
#include "options/option_sources.h"
#include "session/generated_passwords.h"
#include "session/logon.h"
#include "session/open_session.h"
#include "session/password_access.h"
#include "session/password_file.h"
#include "session/session_ciphers.h"
#include "session/session_control.h"
#include "session/session_key.h"
#include "session/session_object.h"
#include "transforms/crypto.h"
#include "verbs/signon_verbs.h"
#include "verbs/verb_services.h"
#include "vserver/qz/qz_password.h"

// Proves the session's password in both directions and acts on the server's verdict.
// scAuthenticateTheSession drives the work: it picks the single or the double exchange, reads the
// result verb and logs the session off when a step fails. An exchange draws keys A and B, sends
// them enciphered with the password, checks that B returns under A, and sends the server's key D
// back under A. Numbered session attributes carry the outcome, and the password renewals at the
// end depend on them and on the password file.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Room for one challenge message: 2 keys of at most 16 bytes and a block
// of padding.
constexpr uint32_t CHALLENGE_ROOM = SIGNON_AUTH_MSG_MAX;

// A session without an installed callback falls back to GetPassword, whose name differs from this
// one only in the capital.
int getPassword(Sess_o *s) {
    return s->callbacks.getPassword != nullptr ? s->callbacks.getPassword(s) : GetPassword(s);
}

// Fetches the password first, so a call may end in a login prompt. The caller sets outLength to
// the room in out, at least 16 bytes more than the input: two 16-byte keys, 32 bytes, need 48.
int cipherWithSessionPassword(bool encipher, Sess_o *s, const uint8_t *in, uint32_t inLength,
                              uint8_t *out, uint32_t *outLength) {
    if (s == nullptr || in == nullptr || out == nullptr || outLength == nullptr ||
        *outLength < inLength + 16)
        return SC_RC_BAD_ARG;
    int rc = getPassword(s);
    if (rc != 0)
        return rc;
    char copy[SC_TEXT_BUFFER];
    scCopyText(copy, s->password, sizeof copy);
    uint8_t *input = const_cast<uint8_t *>(in);
    rc = encipher ? encryptBufferWithPswd(s->sessGetUint8(79), copy, input, inLength, out,
                                          outLength, s->sessGetUint8(10))
                  : decryptBufferWithPswd(s->sessGetUint8(79), copy, input, inLength, out,
                                          outLength, s->sessGetUint8(10));
    scWipe(copy);
    return rc;
}

// The keys of one exchange: A (the session key) and B, k bytes each, and
// the cipher that made them.
struct Challenge {
    Crypto *crypto = nullptr;
    unsigned k = 0;
    // A and B lie side by side so that encipherChallenge can encipher them as one run of 2 * k
    // bytes. With k = 8, A is bytes 0 to 7 and B bytes 8 to 15.
    uint8_t ab[32] = {};
    // Wipes the keys on every way out of an exchange, early returns included.
    ~Challenge() {
        explicit_bzero(ab, sizeof ab);
        if (crypto != nullptr)
            delete_Crypto(crypto);
    }
    uint8_t *a() { return ab; }
    uint8_t *b() { return ab + k; }
};

// Creates the cipher, draws A and B and stores A as the session key.
int startChallenge(Sess_o *s, Challenge &ch) {
    int rc = 0;
    ch.crypto = new_Crypto(s->sessGetUint8(79), &rc);
    // A null cipher has to fail even when no error code came with it, hence the 102.
    if (ch.crypto == nullptr)
        return rc != 0 ? rc : 102;
    ch.k = ch.crypto->getKeySize();
    // Must come before the keys are drawn: utRandKey is given no length, and two keys of more than
    // 16 bytes would run past the 32 bytes of ab.
    if (ch.k == 0 || ch.k > 16)
        return SC_RC_AUTH_FAILED;
    if (ch.crypto->utRandKey(ch.a()) != 1 || ch.crypto->utRandKey(ch.b()) != 1)
        return SC_RC_AUTH_FAILED;
    // A key shorter than SESS_KEY_SIZE is followed by zeros, not by stray stack bytes.
    uint8_t key[SESS_KEY_SIZE] = {};
    memcpy(key, ch.a(), ch.k);
    sessSetSessKey(s, key);
    explicit_bzero(key, sizeof key);
    return 0;
}

// The server's answer E_A(C || D): C compared with B, the Y token E_A(D)
// into y.  137 for an answer that does not decipher to two keys.
int answerChallenge(Challenge &ch, const uint8_t *answer, uint16_t length, bool *proved,
                    uint8_t *y, uint32_t *yLength) {
    uint8_t plain[CHALLENGE_ROOM + 16] = {};
    unsigned produced = 0;
    // The length is tested before deciphering because plain holds only 16 bytes more than
    // CHALLENGE_ROOM.
    int rc = length <= CHALLENGE_ROOM
                 ? ch.crypto->cipherData(CRYPTO_DECRYPT, ch.a(), const_cast<uint8_t *>(answer),
                                         length, plain, &produced)
                 : SC_RC_AUTH_FAILED;
    // Both C and D must be there: with k = 16, an answer that yields 31 bytes is refused.
    if (rc != 0 || produced < 2 * ch.k) {
        explicit_bzero(plain, sizeof plain);
        return SC_RC_AUTH_FAILED;
    }
    *proved = memcmp(plain, ch.b(), ch.k) == 0;
    unsigned yProduced = 0;
    // D starts right behind C, at plain + k. Y is made even when C did not match, so a return of 0
    // means only that the answer was readable; callers must look at proved.
    rc = ch.crypto->cipherData(CRYPTO_ENCRYPT, ch.a(), plain + ch.k, ch.k, y, &yProduced);
    explicit_bzero(plain, sizeof plain);
    *yLength = yProduced;
    return rc == 0 ? 0 : SC_RC_AUTH_FAILED;
}

int encipherChallenge(Sess_o *s, Challenge &ch, uint8_t *msg, uint32_t *length) {
    *length = CHALLENGE_ROOM;
    sessCipherCallback_t encrypt = s->callbacks.encrypt != nullptr ? s->callbacks.encrypt
                                                                    : scPswdEncrypt;
    return encrypt(s, ch.ab, 2 * ch.k, msg, length, 0, nullptr);
}

// Call this only after B has matched, because pswdFCleanUp carries out a pending write of the
// password to the file.
void authenticated(Sess_o *s) {
    s->sessSetUint8(23, 1);
    s->sessSetUint8(56, 1);
    pswdFCleanUp(s);
}

// The password-file work of an exchange that failed before the server
// proved the password: nothing unproven is written to the file, and a
// password read from it is wiped.
void abandonPasswordWork(Sess_o *s) {
    if (s->pswdFI != nullptr)
        s->pswdFI->writePswd = 0;
    pswdFCleanUp(s);
}

// Drops key A, which startChallenge stored before anything was proved, so a failed exchange leaves
// no session key behind.
void notAuthenticated(Sess_o *s) {
    sessClearSessKey(s);
    s->sessSetUint8(23, 0);
    s->sessSetUint8(56, 0);
}

// The double exchange: a node message, a user message or both.
int authenticateDouble(Sess_o *s) {
    const char *user = s->sessGetString(57);
    // At least one message goes out. With N1 in attribute 5, an empty attribute 57 sends the node
    // message, N1 sends both, and U1 sends the user message alone.
    bool sendNode = user[0] == '\0' || strcmp(user, s->sessGetString(5)) == 0;
    bool sendUser = user[0] != '\0';
    Challenge ch;
    int rc = startChallenge(s, ch);
    if (rc != 0) {
        abandonPasswordWork(s);
        return rc;
    }
    uint8_t msg[CHALLENGE_ROOM];
    uint32_t msgLength = 0;
    rc = encipherChallenge(s, ch, msg, &msgLength);
    if (rc != 0) {
        TRACE(TR_SESSION, "sessPswdEncrypt returned %d\n", rc);
        notAuthenticated(s);
        return rc;
    }
    uint16_t len = static_cast<uint16_t>(msgLength);
    // Both roles get the same bytes, as there is one password and one pair of keys; a null pointer
    // with length 0 leaves a role out.
    rc = cuSignOnAuthEx(s, sendNode ? msg : nullptr, sendNode ? len : 0, sendUser ? msg : nullptr,
                        sendUser ? len : 0);
    uint8_t nodeAnswer[CHALLENGE_ROOM], userAnswer[CHALLENGE_ROOM];
    uint16_t nodeLength = sizeof nodeAnswer, userLength = sizeof userAnswer;
    if (rc == 0)
        rc = cuGetSignOnAuthEx(s, nodeAnswer, &nodeLength, userAnswer, &userLength);
    explicit_bzero(msg, sizeof msg);
    if (rc != 0) {
        notAuthenticated(s);
        abandonPasswordWork(s);
        return rc;
    }
    bool nodeProved = false, userProved = false;
    uint8_t yNode[CHALLENGE_ROOM + 16] = {}, yUser[CHALLENGE_ROOM + 16] = {};
    uint32_t yNodeLength = 0, yUserLength = 0;
    if (sendNode && (rc = answerChallenge(ch, nodeAnswer, nodeLength, &nodeProved, yNode,
                                          &yNodeLength)) != 0)
        TRACE(TR_SESSION, "Error %d decrypting authBuffNode\n", rc);
    if (rc == 0 && sendUser &&
        (rc = answerChallenge(ch, userAnswer, userLength, &userProved, yUser, &yUserLength)) != 0)
        TRACE(TR_SESSION, "Error %d decrypting authBuffUser\n", rc);
    // The password is dropped as well, since GetPassword would otherwise find it in the session
    // and use it again.
    if (rc != 0) {
        notAuthenticated(s);
        s->sessClearPassword();
        return SC_RC_AUTH_FAILED;
    }
    rc = cuSignOnAuthEx(s, sendNode ? yNode : nullptr, static_cast<uint16_t>(yNodeLength),
                        sendUser ? yUser : nullptr, static_cast<uint16_t>(yUserLength));
    explicit_bzero(yNode, sizeof yNode);
    explicit_bzero(yUser, sizeof yUser);
    if (rc != 0) {
        notAuthenticated(s);
        abandonPasswordWork(s);
        return rc;
    }
    // One match is enough here. Where node and user fare differently, scFoldAuthResultEx sorts it
    // out from the server's result verb.
    if (nodeProved || userProved) {
        authenticated(s);
        return 0;
    }
    notAuthenticated(s);
    s->sessClearPassword();
    return SC_RC_AUTH_FAILED;
}

// The date of a result verb into attribute 30.
void setLastAccess(Sess_o *s, const nfDate *date) {
    if (date != nullptr)
        s->sessSetDate(30, date);
}

} // namespace

int GetPassword(Sess_o *s) {
    if (s == nullptr)
        return SC_RC_BAD_ARG;
    // Every session to the in-process snapshot-manager server signs on with
    // the password the process shares with that server.
    if (s->options != nullptr && optIsSorrelCopyManager(s->options)) {
        char shared[SC_TEXT_BUFFER] = {};
        qzGetPassword(shared, sizeof shared);
        scCopyText(s->password, shared, sizeof s->password);
        scWipe(shared);
    }
    // A password already held ends the look-up, so the login callback is reached only while the
    // session's password is empty.
    if (s->password[0] != '\0')
        return 0;
    bool user = scUserIdMode(s);
    const char *name = scNodeName(s);
    if (user && s->sessGetString(57)[0] != '\0')
        name = s->sessGetString(57);
    // The callback works on a copy and cannot alter the session's own name.
    char nameCopy[SC_TEXT_BUFFER];
    scCopyText(nameCopy, name, sizeof nameCopy);
    char buffer[SC_TEXT_BUFFER] = {};
    loginStruct_t login = {};
    login.slot[0].text = nameCopy;
    login.slot[1].text = buffer;
    login.slot[2].u16 = SC_TEXT_BUFFER;
    login.slot[3].u32 = s->loginContext;
    login.slot[4].i32 = user ? 1 : 0;
    int rc = scLoginCallback(SC_LOGIN_PSWD_PROMPT, &login);
    // The callback may fill the whole buffer; the forced terminator keeps sessSetPassword from
    // reading past its end.
    buffer[SC_TEXT_BUFFER - 1] = '\0';
    if (rc == 0)
        s->sessSetPassword(buffer);
    scWipe(buffer);
    return rc;
}

// The last two parameters only fit the callback type and are ignored; the password and cipher
// settings come from the session.
int scPswdEncrypt(Sess_o *s, const uint8_t *in, uint32_t inLength, uint8_t *out,
                  uint32_t *outLength, uint8_t, const uint8_t *) {
    return cipherWithSessionPassword(true, s, in, inLength, out, outLength);
}

int scPswdDecrypt(Sess_o *s, const uint8_t *in, uint32_t inLength, uint8_t *out,
                  uint32_t *outLength, uint8_t, const uint8_t *) {
    return cipherWithSessionPassword(false, s, in, inLength, out, outLength);
}

int Authenticate(Sess_o *s) {
    Challenge ch;
    int rc = startChallenge(s, ch);
    if (rc != 0)
        return rc;
    // E_pw(A || B) out, E_A(C || D) back (cuGetSignOnAuth refuses another
    // verb, or a message outside the verb, with 136), E_A(D) out.
    uint8_t msg[CHALLENGE_ROOM], answer[CHALLENGE_ROOM], y[CHALLENGE_ROOM + 16] = {};
    uint32_t msgLength = 0, yLength = 0;
    uint16_t answerLength = sizeof answer;
    bool proved = false;
    // Each step runs only while rc is 0, so the first failure skips the rest and still reaches the
    // wipes below.
    rc = encipherChallenge(s, ch, msg, &msgLength);
    if (rc == 0)
        rc = cuSignOnAuth(s, msg, static_cast<uint16_t>(msgLength));
    if (rc == 0)
        rc = cuGetSignOnAuth(s, answer, &answerLength);
    if (rc == 0)
        rc = answerChallenge(ch, answer, answerLength, &proved, y, &yLength);
    if (rc == 0)
        rc = cuSignOnAuth(s, y, static_cast<uint16_t>(yLength));
    explicit_bzero(msg, sizeof msg);
    explicit_bzero(answer, sizeof answer);
    explicit_bzero(y, sizeof y);
    if (rc != 0) {
        notAuthenticated(s);
        return rc;
    }
    if (proved) {
        authenticated(s);
        return 0;
    }
    TRACE(TR_SESSION, "Authenticate: the server did not prove the password\n");
    // Tells scAuthenticateTheSession that the exchange ran to its end, Y included, and that the
    // server's result verb is still to be read.
    s->sessSetUint8(31, 1);
    notAuthenticated(s);
    return SC_RC_AUTH_FAILED;
}

// Folds the node result n and the user result u into one return code. The tests do not overlap, so
// their order is free: n of 0, 52 or 137 is paired with each u of 0, 52, 74, 75, 80 and 137, and
// an n of 61 refuses whatever u is. For n = 52 and u = 80, attribute 56 becomes 2, 54 becomes 1,
// 49 becomes 2, the node's date is stored and SC_RC_PSWD_EXPIRED is returned.
int scFoldAuthResultEx(Sess_o *s, int n, int u, const nfDate *nodeDate, const nfDate *userDate) {
    auto is = [](int x, int a, int b) { return x == a || x == b; };
    // Attribute 54 records which side counts: 1 the node, 2 the user, 3 both, 0 neither. In the
    // calls below, 1 always comes with the low authority, and the user's date is taken only with
    // 2.
    auto set = [&](int attr56, uint8_t attr54, bool lowAuthority, const nfDate *date, int rc) {
        if (attr56 >= 0)
            s->sessSetUint8(56, static_cast<uint8_t>(attr56));
        s->sessSetUint8(54, attr54);
        if (lowAuthority)
            s->sessSetUint16(49, 2);
        setLastAccess(s, date);
        return rc;
    };
    // A negative value skips the write, so attribute 56 keeps the 1 that a successful exchange
    // stored.
    constexpr int KEEP = -1;
    if (n == 61)
        return set(0, 0, false, nullptr, SC_RC_AUTH_FAILED);
    if (n == 0 && u == 0)
        return set(KEEP, 3, false, nodeDate, 0);
    if (n == 0 && u == 137)
        return set(KEEP, 1, true, nodeDate, 0);
    if (is(n, 52, 137) && u == 0)
        return set(KEEP, 2, false, userDate, 0);
    if (is(n, 0, 52) && u == 52)
        return set(4, 3, false, nodeDate, SC_RC_PSWD_EXPIRED);
    if (n == 137 && u == 52)
        return set(3, 2, false, userDate, SC_RC_PSWD_EXPIRED);
    if (n == 52 && is(u, 80, 137))
        return set(2, 1, true, nodeDate, SC_RC_PSWD_EXPIRED);
    if (n == 0 && u == 80)
        return set(KEEP, 1, true, nodeDate, SC_RC_USER_LOCKED);
    if (n == 0 && is(u, 74, 75))
        return set(KEEP, 3, false, nodeDate, u);
    if (is(n, 52, 137) && is(u, 74, 75))
        return set(KEEP, 2, false, userDate, u);
    if (n == 137 && is(u, 80, 137))
        return set(0, 0, false, nullptr, SC_RC_AUTH_FAILED);
    // A pair outside the server's vocabulary: nothing authenticated.
    TRACE(TR_SESSION, "scFoldAuthResultEx: unexpected node result %d, user result %d\n", n, u);
    return set(0, 0, false, nullptr, SC_RC_AUTH_FAILED);
}

// Past the type test, each non-zero return has gone through Logoff first. Attribute 16 steers the
// call: 0 skips the exchange, 1 runs it, and both then read the result verb; another value is a
// protocol error.
int scAuthenticateTheSession(Sess_o *s) {
    if (s == nullptr)
        return SC_RC_BAD_ARG;
    uint8_t type = s->sessGetUint8(19);
    if (type == SC_TYPE_OPEN_REG)
        return 0;
    // Chosen once for the exchange and the result verb, which must use the same form.
    bool doubleForm = s->sessTestFuncMap(SC_CAP_USERID) &&
                      (type == SC_TYPE_BACKUP || type == SC_TYPE_SCHEDULED);
    uint8_t required = s->sessGetUint8(16);
    if (required == 0) {
        if (s->sessGetVoid(71) != nullptr) {
            char address[256] = {};
            s->sessGetCommAddrString(address);
            nlfprintf(stderr, 2223, address);
            Logoff(s);
            return SC_RC_SCHEDULE_REFUSED;
        }
        // A server that asks for no authentication is taken only where the
        // client allows it: a virtual server in this process, or the
        // options say so.  Elsewhere the session is refused.
        bool allowed = s->sessGetUint16(26) == 5 ||
                       (s->options != nullptr && s->options->noAuthAllowed);
        if (!allowed) {
            TRACE(TR_SESSION, "scAuthenticateTheSession: the server asks for no "
                              "authentication; refused\n");
            s->sessSetUint8(56, 0);
            s->sessSetUint8(31, 1);
            Logoff(s);
            return SC_RC_AUTH_FAILED;
        }
        if (s->sessGetBool(55))
            s->sessSetUint8(54, s->sessGetUint8(53));
        s->sessSetUint8(23, 0);
        s->sessSetBool(67, 1);
    } else if (required != 1) {
        if (TR_SESSION)
            trNlsPrintf(trSrcFile, __LINE__, 20020, "scAuthenticateTheSession", required);
        Logoff(s);
        return SC_RC_PROTOCOL;
    } else {
        // A key from an earlier exchange must not outlive this attempt; startChallenge stores the
        // new one.
        sessClearSessKey(s);
        int rc = doubleForm ? authenticateDouble(s) : Authenticate(s);
        s->sessSetBool(67, 0);
        // The verdict is read only to be discarded: rc stays SC_RC_AUTH_FAILED whatever the verb
        // says.
        if (rc == SC_RC_AUTH_FAILED && s->sessGetUint8(31) == 1) {
            // Keep the conversation in step: the server's verdict follows.
            nfDate ignored;
            int n = 0, u = 0;
            if (doubleForm)
                cuGetAuthResultEx(s, &n, &u, &ignored, &ignored, nullptr, nullptr);
            else
                cuGetAuthResult(s, &ignored);
        }
        if (rc != 0) {
            if (rc != SC_RC_TRUSTED_AGENT)
                TRACE(TR_SESSION,
                      "scAuthenticateTheSession: Error %d from signon authentication.\n", rc);
            Logoff(s);
            return rc;
        }
    }
    nfDate nodeDate = {}, userDate = {};
    if (!doubleForm) {
        int rc = cuGetAuthResult(s, &nodeDate);
        if (rc != 0) {
            s->sessSetUint8(56, 0);
            s->sessSetUint8(54, 0);
            Logoff(s);
            return rc;
        }
        s->sessSetUint8(54, s->sessGetUint8(53));
        s->sessSetDate(30, &nodeDate);
        return 0;
    }
    int n = 0, u = 0;
    int rc = cuGetAuthResultEx(s, &n, &u, &nodeDate, &userDate, nullptr, nullptr);
    // With these three codes n and u are still folded; another error goes back as it is. The fold
    // can turn 0 into a failure: n = 0 with u = 52 gives SC_RC_PSWD_EXPIRED.
    if (rc == 0 || rc == SC_RC_AUTH_FAILED || rc == SC_RC_USER_LOCKED)
        rc = scFoldAuthResultEx(s, n, u, &nodeDate, &userDate);
    if (rc != 0) {
        TRACE(TR_SESSION, "scAuthenticateTheSession: Error %d from cuGetAuthResult.\n", rc);
        Logoff(s);
    }
    return rc;
}

int scSetPassword(Sess_o *s) {
    if (!scPswdAuthorized()) {
        TRACE(TR_SESSION,
              "scSetPassword: Not password authorized; unable to update the passsword.\n");
        return 0;
    }
    if (scVirtualNode(s))
        return 0;
    // A 2 in attribute 54 is what the fold leaves when only the user's side counts. A skipped
    // update returns 0, just like a completed one.
    if (s->sessGetUint8(54) != 2 || !(scGenerate(s) || s->sessGetUint8(53) == 3))
        return 0;
    char newPassword[SC_TEXT_BUFFER] = {};
    int rc = 0;
    if (strcmp(scNodeName(s), s->sessGetString(57)) == 0) {
        scCopyText(newPassword, s->password, sizeof newPassword);
        cuLogEvent(CU_EVENT_TO_SERVER, s, 14082, scNodeName(s));
    } else {
        rc = pswdFGeneratePswd(newPassword);
        if (rc == 0)
            cuLogEvent(CU_EVENT_TO_SERVER, s, 14083, scNodeName(s));
    }
    if (rc == 0)
        rc = cuUpdatePassword(s, newPassword, 0);
    if (rc == 0) {
        // pswdFCleanUp has to run while the new password sits in the session. The old one is put
        // back afterwards, even when the file work failed.
        char saved[SC_TEXT_BUFFER];
        scCopyText(saved, s->password, sizeof saved);
        s->sessSetPassword(newPassword);
        pswdFIsetWritePswd(s->pswdFI);
        rc = pswdFCleanUp(s);
        s->sessSetPassword(saved);
        scWipe(saved);
    }
    scWipe(newPassword);
    return rc;
}

int PasswordExpiredGenerate(Sess_o *s) {
    if (s == nullptr)
        return SC_RC_BAD_ARG;
    // The type is changed only for this update. The code below has no early return, so the old
    // type is restored on failure too.
    uint8_t savedType = s->sessGetUint8(19);
    s->sessSetUint8(19, SC_TYPE_NODE_UPDATE);
    TRACE(TR_SESSION, "PasswordExpiredGenerate: sessInitType(%d)\n", SC_TYPE_NODE_UPDATE);
    int rc;
    // The present session is authenticated again only when all three conditions hold; otherwise a
    // session is opened for the update.
    if (s->sessTestFuncMap(SC_CAP_KEEP_EXPIRED) && s->state == sSignedOn &&
        s->sessGetUint8(4) == 2)
        rc = scAuthenticateTheSession(s);
    else
        rc = OpenSess(s);
    TRACE(TR_SESSION, "PasswordExpiredGenerate: open for the update: rc %d\n", rc);
    char newPassword[SC_TEXT_BUFFER] = {};
    if (rc == 0)
        rc = pswdFGeneratePswd(newPassword);
    if (rc == 0) {
        // The old verifier is the password the file holds.
        s->sessClearPassword();
        rc = getPassword(s);
    }
    if (rc == 0)
        rc = cuUpdVerifier(s, newPassword);
    TRACE(TR_SESSION, "PasswordExpiredGenerate: update: rc %d\n", rc);
    // The file is rewritten only after the server took the new password; the other way round, a
    // refusal would leave a password in the file that the server does not know. Unlike in
    // scSetPassword, the session keeps the new password.
    if (rc == 0) {
        s->sessSetPassword(newPassword);
        s->sessSetBool(17, 0); // the new password did not come from the file
        pswdFIsetWritePswd(s->pswdFI);
        rc = pswdFCleanUp(s);
    }
    scWipe(newPassword);
    // A failure at whatever step empties the session's password. Code 6 also deletes the stored
    // record, which needs both pointers, so they are tested first.
    if (rc != 0) {
        s->sessClearPassword();
        if (rc == 6 && s->pswdFI != nullptr && s->options != nullptr)
            dsDeletePasswordRecord(s->pswdFI, PSWD_TYPE_SERVER, nullptr, s->sessGetString(76),
                                   s->options->servername, s->options->passworddir,
                                   s->options->dsDir, nullptr, s->pswdFI->path);
    }
    s->sessSetUint8(19, savedType);
    return rc;
}

// Overwrites what is already set, so a caller with its own callbacks must install them after this
// call.
void scInstallDefaultCallbacks(Sess_o *s) {
    s->callbacks.getPassword = GetPassword;
    s->callbacks.getPasswordVersion = GetPassword;
    s->callbacks.encrypt = scPswdEncrypt;
    s->callbacks.decrypt = scPswdDecrypt;
    s->callbacks.expiredGenerate = PasswordExpiredGenerate;
    s->callbacks.negotiate = NegotiateSession;
}
