// The requests of the trusted agent: reading them from the request pipe,
// the password-file and cipher work, and the replies.  Every buffer that
// holds a password, clear data or a key is wiped on every way out.
#include "trustedagent/agent_requests.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/strings.h"
#include "messages/trace.h"
#include "platform/platform_functions.h"
#include "session/code_set.h"
#include "session/generated_passwords.h"
#include "session/password_file.h"
#include "session/trusted_agent_client.h"
#include "transforms/crypto.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The verdicts of request 'C' that let the new password be stored.
constexpr uint32_t VERDICT_ACCEPTED = 67;
constexpr uint32_t VERDICT_ACCEPTED_TOO = 68;
// Longest password the server takes.
constexpr size_t PSWD_MAX = 64;
// Room of a cipher's result: the data and one block of padding.
constexpr unsigned RESULT_SIZE = PUX_DATA_MAX + 16;

// Reads n bytes; false when the pipe ends or fails first.
bool readFull(int fd, void *buffer, size_t n) {
    return taReadUpTo(fd, buffer, n) == n;
}

// One read of at most size bytes: the count, or -1 when the read failed.
ssize_t readOnce(int fd, void *buffer, size_t size) {
    ssize_t r;
    do
        r = read(fd, buffer, size);
    while (r < 0 && errno == EINTR);
    return r;
}

// The node's stored password (type 0) into pswd (PSWD_BUFFER_SIZE bytes).
int readNodePassword(puxRequest_t *req, char *pswd) {
    return dsGetPassword(req->info, PSWD_TYPE_SERVER, nullptr, nullptr, pswd, req->node,
                         req->server, req->pswdDir, req->dsDir, nullptr, req->pswdFile, 0);
}

// Upper-cased and in the server's character set, in place; its length.
uint32_t serverForm(char *pswd, uint8_t charSet) {
    StrUpper(pswd);
    auto length = static_cast<uint32_t>(strlen(pswd));
    Cvt2ServerCS(charSet, reinterpret_cast<uint8_t *>(pswd), length);
    return length;
}

// Enciphers a password block in place under key; *length is its length in
// and the cipher's output length out.
int encipherBlock(Crypto *crypto, uint8_t *key, char *block, uint32_t *length) {
    uint8_t scratch[PUX_PSWD_BLOCK];
    memcpy(scratch, block, *length);
    unsigned out = 0;
    int rc = crypto->cipherData(CRYPTO_ENCRYPT, key, scratch, *length,
                                reinterpret_cast<uint8_t *>(block), &out);
    psWipe(scratch, sizeof scratch);
    *length = out;
    return rc;
}

// Stores the new node password in one replacement of the file; the file
// keeps the owner it has (root's for a new one), whatever the caller sent.
int storeNewPassword(puxRequest_t *req, const char *pswd) {
    struct stat st;
    bool exists = lstat(req->pswdFile, &st) == 0 && S_ISREG(st.st_mode);
    req->info->ownerUid = exists ? st.st_uid : 0;
    req->info->ownerGid = exists ? st.st_gid : 0;
    req->info->setUid = 1;
    int rc = dsSetPassword(req->info, PSWD_TYPE_SERVER, nullptr, nullptr, pswd, req->node,
                           req->server, req->pswdDir, req->dsDir, nullptr, req->pswdFile);
    TRACE(TR_TRUSTED, "vudpux: new password of node %s stored: rc %d.\n", req->node, rc);
    return rc;
}

} // namespace

bool puxReadFlag(puxRequest_t *req, uint8_t *flag) {
    return readFull(req->in, flag, 1);
}

int puxKeyRecordRequest(puxRequest_t *req, bool *endNow) {
    uint8_t key[PUX_KEY_SIZE] = {};
    if (!readFull(req->in, key, sizeof key)) {
        psWipe(key, sizeof key);
        *endNow = true;
        return PUX_RC_PIPE;
    }
    char record[PUX_KEY_RECORD_SIZE] = {}, spare[PUX_KEY_RECORD_SIZE] = {};
    int rc = dsGetPassword(req->info, PSWD_TYPE_ENCRYPTION, record, key, spare, req->node,
                           req->server, req->pswdDir, req->dsDir, nullptr, req->pswdFile, 0);
    if (rc == 0 && !taWriteAll(req->out, record, sizeof record))
        rc = PUX_RC_PIPE;
    psWipe(key, sizeof key);
    psWipe(record, sizeof record);
    psWipe(spare, sizeof spare);
    return rc;
}

int puxCipherRequest(puxRequest_t *req, bool encipher) {
    uint8_t data[PUX_DATA_MAX] = {}, key[PUX_KEY_SIZE] = {}, result[RESULT_SIZE] = {};
    char pswd[PSWD_BUFFER_SIZE] = {};
    uint8_t charSet = 0;
    unsigned resultLen = 0;
    int rc = 0;
    Crypto *crypto = nullptr;
    ssize_t length = 0;

    if (!readFull(req->in, &charSet, 1)) {
        rc = PUX_RC_PIPE;
    } else {
        // A failed read is a failure, never a length.
        length = readOnce(req->in, data, sizeof data);
        if (length <= 0)
            rc = PUX_RC_PIPE;
    }
    if (rc == 0)
        rc = readNodePassword(req, pswd);
    if (rc == 0)
        crypto = new_Crypto(req->cryptoType, &rc);
    if (rc == 0) {
        uint32_t pswdLen = serverForm(pswd, charSet);
        rc = crypto->utEncKey(reinterpret_cast<uint8_t *>(pswd), pswdLen, key);
    }
    if (rc == 0)
        rc = crypto->cipherData(encipher ? CRYPTO_ENCRYPT : CRYPTO_DECRYPT, key, data,
                                static_cast<unsigned>(length), result, &resultLen);
    delete_Crypto(crypto);
    psWipe(data, sizeof data);
    psWipe(pswd, sizeof pswd);
    psWipe(key, sizeof key);
    if (rc == 0 && !taWriteAll(req->out, result, resultLen))
        rc = PUX_RC_PIPE;
    psWipe(result, sizeof result);
    TRACE(TR_TRUSTED, "vudpux: %s %zd bytes: rc %d.\n", encipher ? "enciphered" : "deciphered",
          length, rc);
    return rc;
}

int puxExpiredPasswordRequest(puxRequest_t *req) {
    uint8_t key[PUX_KEY_SIZE] = {};
    char oldPswd[PUX_PSWD_BLOCK] = {}, newPswd[PUX_PSWD_BLOCK] = {}, kept[PUX_PSWD_BLOCK] = {};
    uint8_t head[3] = {}; // code page, encipher flag, key length
    Crypto *crypto = nullptr;
    int rc = 0;

    if (!readFull(req->in, head, sizeof head) || head[2] > PUX_KEY_SIZE ||
        !readFull(req->in, key, head[2]))
        rc = PUX_RC_PIPE;
    // Both passwords leave the agent only under the caller's session key.
    if (rc == 0 && head[1] != 1) {
        TRACE(TR_TRUSTED, "vudpux: passwords asked for without encipherment (flag %u).\n",
              head[1]);
        rc = PUX_RC_REFUSED;
    }
    if (rc == 0)
        crypto = new_Crypto(req->cryptoType, &rc);
    if (rc == 0 && head[2] < crypto->getKeySize()) {
        TRACE(TR_TRUSTED, "vudpux: a session key of %u bytes is too short.\n", head[2]);
        rc = PUX_RC_REFUSED;
    }
    if (rc == 0) {
        // Without a stored record the old password is empty.
        readNodePassword(req, oldPswd);
        rc = pswdFGeneratePswd(newPswd);
    }
    size_t generated = strlen(newPswd);
    if (rc == 0 && (generated == 0 || generated > PSWD_MAX))
        rc = PUX_RC_BAD_PASSWORD;
    uint32_t oldLen = 0, newLen = 0;
    if (rc == 0) {
        memcpy(kept, newPswd, generated + 1);
        oldLen = serverForm(oldPswd, head[0]);
        newLen = serverForm(newPswd, head[0]);
        rc = encipherBlock(crypto, key, oldPswd, &oldLen);
    }
    if (rc == 0)
        rc = encipherBlock(crypto, key, newPswd, &newLen);
    delete_Crypto(crypto);
    psWipe(key, sizeof key);

    if (rc == 0 && !(taWriteAll(req->out, &oldLen, 4) && taWriteAll(req->out, oldPswd, oldLen) &&
                     taWriteAll(req->out, &newLen, 4) && taWriteAll(req->out, newPswd, newLen)))
        rc = PUX_RC_PIPE;
    psWipe(oldPswd, sizeof oldPswd);
    psWipe(newPswd, sizeof newPswd);

    if (rc == 0) {
        // The caller's owner ids and set-user-id flag are read to keep the
        // protocol and are not used: the file keeps its own owner.
        uint32_t tail[4] = {}; // owner uid, owner gid, set-user-id flag, verdict
        bool complete = readFull(req->in, tail, sizeof tail);
        TRACE(TR_TRUSTED, "vudpux: verdict %s %u.\n", complete ? "received" : "missing",
              complete ? tail[3] : 0u);
        if (complete && (tail[3] == VERDICT_ACCEPTED || tail[3] == VERDICT_ACCEPTED_TOO))
            rc = storeNewPassword(req, kept);
    }
    psWipe(kept, sizeof kept);
    return rc;
}
