/*
 * Enciphers and deciphers data with AES-128-CBC through the QEL library, either as a stream of
 * buffers or in a single call. A stream starts with encDataInit, which derives the key from a
 * text, continues with encData until a call flagged as the last buffer, and closes with
 * encDataTerm; encState enforces that order. The one-shot cipherData takes a raw key and also
 * serves the key derivation. Both ways share one cipher context, made in the constructor, so a
 * one-shot call in the middle of a stream would replace the stream's key and chaining state. A
 * table of function pointers for each direction lets the same start, update and finish steps serve
 * both.
 */
#include "transforms/aes_cipher.h"

#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "transforms/builtin_keys.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {
// A failed call whose status did not say so is still a failure.
int failure(int rc) {
    return rc != 0 ? rc : RC_CRYPTO_LIB_FAILED;
}

// The library calls of one direction, with the names their traces and the
// error map use.
struct CipherCalls {
    const char *word; // "Encrypt" or "Decrypt"
    bool pads;        // enciphering pads the last block
    // These names are traced and also passed to mapOSSLError, so each must name the function held
    // in the matching pointer below.
    const char *initName, *updateName, *finalName;
    int (*init)(QEL_CTX *, QEL_EVP_CIPHER_CTX *, const QEL_EVP_CIPHER *, const unsigned char *,
                const unsigned char *);
    int (*update)(QEL_CTX *, QEL_EVP_CIPHER_CTX *, unsigned char *, int *, const unsigned char *,
                  int);
    int (*final)(QEL_CTX *, QEL_EVP_CIPHER_CTX *, unsigned char *, int *);
};

constexpr CipherCalls kEncipher = {"Encrypt",
                                   true,
                                   "QEL_EVP_EncryptInit",
                                   "QEL_EVP_EncryptUpdate",
                                   "QEL_EVP_EncryptFinal",
                                   QEL_EVP_EncryptInit,
                                   QEL_EVP_EncryptUpdate,
                                   QEL_EVP_EncryptFinal};
constexpr CipherCalls kDecipher = {"Decrypt",
                                   false,
                                   "QEL_EVP_DecryptInit",
                                   "QEL_EVP_DecryptUpdate",
                                   "QEL_EVP_DecryptFinal",
                                   QEL_EVP_DecryptInit,
                                   QEL_EVP_DecryptUpdate,
                                   QEL_EVP_DecryptFinal};

// Only the lowest bit counts: 1 or 3 enciphers, 0 or 2 deciphers.
const CipherCalls &callsOf(unsigned char direction) {
    return (direction & 1) ? kEncipher : kDecipher;
}

// A failed library call: traced under the caller's name, mapped to its code.
int callFailed(const char *caller, const char *name) {
    TRACE(TR_ENCRYPT, "%s(): %s failed\n", caller, name);
    return QELlib::mapOSSLError(name);
}

// Starts a transform under key.
int startCipher(const char *caller, const CipherCalls &calls, QEL_EVP_CIPHER_CTX *cipherCtx,
                const QEL_EVP_CIPHER *cipher, const unsigned char *key) {
    QEL_CTX *ctx = QELlib::context();
    // The library reports success as 1, while these helpers return 0 for success and an error code
    // otherwise.
    if (calls.init(ctx, cipherCtx, cipher, key, nullptr) != 1)
        return callFailed(caller, calls.initName);
    if (calls.pads && QEL_EVP_CIPHER_CTX_set_padding(ctx, cipherCtx, 1) != 1)
        return callFailed(caller, "QEL_EVP_CIPHER_CTX_set_padding");
    return 0;
}

// A cipher block may be held back between calls, so *n can differ from inLen: enciphering 20 bytes
// on a fresh context gives 16 and keeps 4 for the next update or the final step.
int updateCipher(const char *caller, const CipherCalls &calls, QEL_EVP_CIPHER_CTX *cipherCtx,
                 unsigned char *out, int *n, const unsigned char *in, unsigned inLen) {
    if (calls.update(QELlib::context(), cipherCtx, out, n, in, static_cast<int>(inLen)) != 1)
        return callFailed(caller, calls.updateName);
    TRACE(TR_ENCRYPT, "%s(): %sUpdate - in %d bytes, out %d bytes\n", caller, calls.word,
          static_cast<int>(inLen), *n);
    return 0;
}

// When enciphering, this writes the padded last block even if the data ended on a block boundary,
// so 16 bytes of input become 32 in total.
int finishCipher(const char *caller, const CipherCalls &calls, QEL_EVP_CIPHER_CTX *cipherCtx,
                 unsigned char *out, int *m) {
    if (calls.final(QELlib::context(), cipherCtx, out, m) != 1)
        return callFailed(caller, calls.finalName);
    TRACE(TR_ENCRYPT, "%s(): %sFinal - out %d bytes\n", caller, calls.word, *m);
    return 0;
}
} // namespace

// Each step runs only while *rc is still 0, so the first failure decides the code the caller gets.
// The caller must check *rc before using the object, since a failed construction leaves no cipher
// context.
QELCrypt::QELCrypt(unsigned char type, int *rc) {
    cryptoType = type;
    encrType = ENCR_TYPE_AES128;
    *rc = 0;
    TRACE(TR_ENCRYPT, "QELCrypt(): entering the constructor\n");
    QEL_CTX *ctx = nullptr;
    lib = newQELlib(rc);
    if (lib) {
        ctx = QELlib::context();
        // With NOAES set the library is never loaded.
        if (!ctx)
            *rc = RC_CRYPTO_LOAD_FAILED;
    }
    if (*rc == 0) {
        cipherCtx = QEL_EVP_CIPHER_CTX_new(ctx);
        if (!cipherCtx)
            *rc = failure(QELlib::qelMapStatus("QEL_EVP_CIPHER_CTX_new"));
    }
    if (*rc == 0) {
        QEL_EVP_CIPHER_CTX_init(ctx, cipherCtx);
        *rc = QELlib::qelMapStatus("QEL_EVP_CIPHER_CTX_init");
    }
    if (*rc == 0) {
        cipher = QEL_EVP_get_cipherbyname(ctx, "AES-128-CBC");
        if (!cipher)
            *rc = failure(QELlib::qelMapStatus("QEL_EVP_get_cipherbyname"));
    }
    if (*rc == 0) {
        int length = QEL_EVP_CIPHER_key_length(ctx, cipher);
        blockSize = QEL_EVP_CIPHER_block_size(ctx, cipher);
        cipherNid = QEL_EVP_CIPHER_type(ctx, cipher);
        TRACE(TR_ENCRYPT, "QELCrypt(): cipher type %s, type %d, block_size %d\n",
              QEL_OBJ_nid2sn(ctx, cipherNid), cipherNid, blockSize);
        // The key length has to fit the key member, because utEncKey later copies keySize bytes
        // into it.
        if (length <= 0 || length > static_cast<int>(sizeof key) || blockSize <= 0)
            *rc = RC_CRYPTO_LIB_FAILED;
        else
            keySize = static_cast<unsigned char>(length);
    }
    // Clearing the pointer after the release keeps the destructor from freeing the context a
    // second time.
    if (*rc != 0 && cipherCtx) {
        QEL_EVP_CIPHER_CTX_cleanup(ctx, cipherCtx);
        QEL_EVP_CIPHER_CTX_free(ctx, cipherCtx);
        cipherCtx = nullptr;
    }
    TRACE(TR_ENCRYPT, "QELCrypt(): exiting with retcode %d\n", *rc);
}

QELCrypt::~QELCrypt() {
    TRACE(TR_ENCRYPT, "~QELCrypt(): entering the destructor\n");
    if (cipherCtx) {
        QEL_EVP_CIPHER_CTX_cleanup(QELlib::context(), cipherCtx);
        QEL_EVP_CIPHER_CTX_free(QELlib::context(), cipherCtx);
    }
    // explicit_bzero is used because a plain memset of memory about to die may be optimised away.
    explicit_bzero(key, sizeof key);
    // The library object goes last, as releasing the cipher context above still calls into the
    // library.
    deleteQELlib(lib);
}

int QELCrypt::encDataInit(unsigned char dir, char *keyText) {
    TRACE(TR_ENCRYPT, "encDataInit(): entering\n");
    explicit_bzero(key, sizeof key);
    if (!keyText || !*keyText)
        return 109;
    // The derivation must come before startCipher: it runs cipherData on the same context, which
    // would otherwise lose the stream's key.
    int rc = utEncKey(reinterpret_cast<unsigned char *>(keyText),
                      static_cast<unsigned>(strlen(keyText)), key);
    if (rc != 0)
        return rc;
    direction = dir;
    rc = startCipher("encDataInit", callsOf(direction), cipherCtx, cipher, key);
    if (rc != 0)
        return rc;
    encState = encReady;
    return 0;
}

// The caller must size out for bytes held from earlier calls as well as for padding, as no
// capacity is passed in. Enciphering 20 bytes and then a last buffer of 12 yields 16 bytes from
// the first call and 32 from the second.
int QELCrypt::encData(int lastBuffer, unsigned char *in, unsigned inLen, unsigned char *out,
                      unsigned *outLen) {
    TRACE(TR_ENCRYPT, "encData(): entering with inLen = %d, lastBuffer = %d\n",
          static_cast<int>(inLen), lastBuffer);
    if (encState != encReady && encState != encActive) {
        TRACE(TR_ENCRYPT, "encData(): unexpected encState <%d>. Exiting...\n", encState);
        return 131;
    }
    encState = encActive;
    // A null in is accepted with inLen 0, so a stream can be finished by a call that brings no
    // more data.
    if (!out || !outLen || (!in && inLen > 0))
        return 131;
    const CipherCalls &calls = callsOf(direction);
    int n = 0;
    if (inLen > 0) {
        if (TR_ENCRYPTDETAIL)
            printBuffer(in, inLen, 1, direction);
        int rc = updateCipher("encData", calls, cipherCtx, out, &n, in, inLen);
        if (rc != 0)
            return rc;
        if (TR_ENCRYPTDETAIL)
            printBuffer(out, static_cast<unsigned>(n), 2, direction);
    }
    if (lastBuffer) {
        int m = 0;
        int rc = finishCipher("encData", calls, cipherCtx, out + n, &m);
        if (rc != 0)
            return rc;
        n += m;
        // From here encData refuses further data with 131 until encDataInit starts a new stream.
        encState = encDone;
    }
    *outLen = static_cast<unsigned>(n);
    TRACE(TR_ENCRYPT, "encData(): exiting with ouLen = %d\n", n);
    return 0;
}

// Succeeds once per finished stream. Calling it before the last buffer, or a second time, moves
// the state to encFailed and returns 131.
int QELCrypt::encDataTerm() {
    TRACE(TR_ENCRYPT, "encDataTerm(): entering\n");
    if (encState == encDone) {
        encState = encTerminated;
        return 0;
    }
    TRACE(TR_ENCRYPT, "encDataTerm(): encrypt state is not yet encDone\n");
    encState = encFailed;
    return 131;
}

// For enciphering, out needs room for inLen plus one block. *outLen is zeroed first and set only
// after all three steps succeed, so a failure reports no output; empty input succeeds with length
// 0 and writes no padding block.
int QELCrypt::cipherData(unsigned char dir, unsigned char *rawKey, unsigned char *in,
                         unsigned inLen, unsigned char *out, unsigned *outLen) {
    TRACE(TR_ENCRYPT, "cipherData(): entering with inLen = %d\n", static_cast<int>(inLen));
    TRACE(TR_ENCRYPTDETAIL, "cipherData(): inBuff = %p, outBuff = %p, key pointer = %p\n",
          static_cast<void *>(in), static_cast<void *>(out), static_cast<void *>(rawKey));
    if (!out || !outLen) {
        TRACE(TR_ENCRYPT,
              "cipherData(): outBuff or outLenP is NULL! Returning RC_INVALID_PARM...\n");
        return 109;
    }
    *outLen = 0;
    if (inLen == 0)
        return 0;
    const CipherCalls &calls = callsOf(dir);
    int n = 0, m = 0;
    int rc = startCipher("cipherData", calls, cipherCtx, cipher, rawKey);
    if (rc == 0)
        rc = updateCipher("cipherData", calls, cipherCtx, out, &n, in, inLen);
    if (rc == 0)
        rc = finishCipher("cipherData", calls, cipherCtx, out + n, &m);
    if (rc != 0)
        return rc;
    *outLen = static_cast<unsigned>(n + m);
    TRACE(TR_ENTER, "cipherData(): Exiting with outLen = %d\n", n + m);
    return 0;
}

// Turns a text of any non-zero length into a key of keySize bytes by enciphering it under a fixed
// key and keeping the end of the result.
int QELCrypt::utEncKey(unsigned char *text, unsigned textLen, unsigned char *keyOut) {
    TRACE(TR_ENCRYPT, "utEncKey(): entering\n");
    if (textLen == 0)
        return 109;
    unsigned char derivationKey[sizeof key];
    memset(derivationKey, builtin_keys::kAesDerivationKeyByte, sizeof derivationKey);
    // Padding adds between one byte and a whole block, so one extra block is always enough.
    unsigned size = textLen + static_cast<unsigned>(blockSize);
    unsigned char *buffer = static_cast<unsigned char *>(VUD_CALLOC(1, size));
    if (!buffer) {
        explicit_bzero(derivationKey, sizeof derivationKey);
        return 102;
    }
    unsigned length = 0;
    int rc = cipherData(CRYPTO_ENCRYPT, derivationKey, text, textLen, buffer, &length);
    explicit_bzero(derivationKey, sizeof derivationKey);
    if (rc == 0) {
        TRACE(TR_ENCRYPT, "utEncKey(): A %d byte key enciphered into a %d byte buffer.\n",
              static_cast<int>(textLen), static_cast<int>(length));
        // Chaining makes the last block depend on the whole text, which is why the tail is taken.
        // With 16-byte blocks and key, a text of 20 bytes enciphers to 32, and bytes 16 to 31
        // become the key.
        memcpy(keyOut, buffer + length - keySize, keySize);
    }
    // The buffer still holds the derived key, so it is wiped before it is freed.
    explicit_bzero(buffer, size);
    VUD_FREE(buffer);
    return rc;
}

// Hands back the result of QEL_RAND_bytes untranslated, so it must not be read like the
// 0-for-success codes of the other methods.
int QELCrypt::utRand(unsigned char *buffer, unsigned length) {
    TRACE(TR_ENCRYPT, "utRand: entering\n");
    return QEL_RAND_bytes(QELlib::context(), buffer, static_cast<int>(length));
}

// Writes keySize bytes, the length the constructor took from the cipher, so keyOut must have that
// much room. The result is untranslated, as in utRand.
int QELCrypt::utRandKey(unsigned char *keyOut) {
    TRACE(TR_ENCRYPT, "utRandKey: entering\n");
    return QEL_RAND_bytes(QELlib::context(), keyOut, keySize);
}
