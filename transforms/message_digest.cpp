/*
 * Computes MD5 or SHA-1 digests by driving the crypto library's EVP calls on one message context.
 * The constructor obtains a library handle, then the algorithm and the message context;
 * DigestInit, DigestData and DigestFinal work on that context, and the destructor gives both back.
 * The library context belongs to the whole process, so it is fetched through QELlib::context()
 * when needed and not kept in the object.
 */
#include "transforms/message_digest.h"

#include "messages/instrumentation.h"
#include "messages/trace.h"
#include "transforms/crypto.h"

static const char trSrcFile[] = __FILE_NAME__;

Digest::Digest(cryptoDigestType_t type, int &rc) : digestType(type) {
    static const char fn[] = "Digest()";
    TRACE(TR_DIGEST, "%s: ENTER, digestType = %d\n", fn, static_cast<int>(type));
    lib = newQELlib(&rc);
    if (!lib) {
        if (rc == 102)
            TRACE(TR_DIGEST, "%s: failed to allocate qelLib\n", fn);
        else
            TRACE(TR_DIGEST, "%s: failed to instantiate QELlib, rc = %d\n", fn, rc);
        return;
    }
    // A handle does not prove that the library is loaded: with NOAES set, globalInit returns 0
    // without storing a context, so newQELlib succeeds and rc is still 0 here.
    if (!QELlib::context()) {
        // With NOAES set the library is never loaded.
        rc = RC_CRYPTO_LOAD_FAILED;
        TRACE(TR_DIGEST, "%s: failed to instantiate QELlib, rc = %d\n", fn, rc);
        return;
    }
    rc = DigestAlloc(type);
    TRACE(TR_DIGEST, "%s: EXIT, rc = %d\n", fn, rc);
}

// Copes with a constructor that returned early: mdCtx is then still null, which DigestFree tests
// for, and deleteQELlib accepts a null lib.
Digest::~Digest() {
    static const char fn[] = "~Digest()";
    TRACE(TR_DIGEST, "%s: ENTER\n", fn);
    DigestFree();
    deleteQELlib(lib);
    TRACE(TR_DIGEST, "%s: EXIT\n", fn);
}

int Digest::DigestAlloc(cryptoDigestType_t type) {
    static const char fn[] = "DigestAlloc()";
    TRACE(TR_DIGEST, "%s: ENTER, digestType = %d\n", fn, static_cast<int>(type));
    // Without this test the choice below would take any value other than MD5, say 7, as SHA1.
    if (type != CRYPTO_DIGEST_MD5 && type != CRYPTO_DIGEST_SHA1) {
        TRACE(TR_DIGEST, "%s: Invalid digest %d received\n", fn, static_cast<int>(type));
        return -1;
    }
    QEL_CTX *ctx = QELlib::context();
    md = QEL_EVP_get_digestbyname(ctx, type == CRYPTO_DIGEST_MD5 ? "MD5" : "SHA1");
    if (!md) {
        int rc = QELlib::qelMapStatus("QEL_EVP_get_digestbyname");
        TRACE(TR_DIGEST, "%s: Unable to get crypto digest by name, rc = %d\n", fn, rc);
        // qelMapStatus gives 0 when the library's current status is no error, even though the
        // lookup returned null; the fallback keeps that 0 from passing as success.
        return rc != 0 ? rc : -1;
    }
    digestSize = QEL_EVP_MD_size(ctx, md);
    mdCtx = QEL_EVP_MD_CTX_new(ctx);
    if (!mdCtx) {
        int rc = QELlib::qelMapStatus("QEL_EVP_MD_CTX_new");
        TRACE(TR_DIGEST, "%s: Error allocating new message context, rc = %d\n", fn, rc);
        return rc != 0 ? rc : RC_CRYPTO_LIB_FAILED;
    }
    QEL_EVP_MD_CTX_init(ctx, mdCtx);
    TRACE(TR_DIGEST, "%s: EXIT, rc = %d\n", fn, 0);
    return 0;
}

int Digest::DigestInit() {
    static const char fn[] = "DigestInit()";
    TRACE(TR_DIGEST, "%s: ENTER\n", fn);
    int rc = 0;
    if (QEL_EVP_DigestInit(QELlib::context(), mdCtx, md) != 1)
        rc = QELlib::mapOSSLError("QEL_EVP_DigestInit");
    TRACE(TR_DIGEST, "%s: EXIT, rc = %d\n", fn, rc);
    return rc;
}

int Digest::DigestData(unsigned char *data, unsigned length) {
    static const char fn[] = "DigestData()";
    TRACE(TR_DIGEST, "%s: ENTER, dataP = %p, dataLen = %d\n", fn, static_cast<void *>(data),
          static_cast<int>(length));
    // Decided once so that the begin and end calls stay paired: 1024 bytes go untimed, 1025 are
    // timed. The sections close in reverse order, before any error mapping, which is therefore not
    // measured.
    bool timed = length > 1024;
    if (timed) {
        instrObj.beginCategory(instrDedupDigest);
        instrObj.beginCategory(instrAPIDedupDigest);
    }
    int result = QEL_EVP_DigestUpdate(QELlib::context(), mdCtx, data, length);
    if (timed) {
        instrObj.endCategory(instrAPIDedupDigest);
        instrObj.endCategory(instrDedupDigest);
    }
    int rc = result == 1 ? 0 : QELlib::mapOSSLError("QEL_EVP_DigestUpdate");
    TRACE(TR_DIGEST, "%s: EXIT, rc = %d\n", fn, rc);
    return rc;
}

int Digest::DigestFinal(cryptoDigestValue *value) {
    static const char fn[] = "DigestFinal()";
    TRACE(TR_DIGEST, "%s: ENTER, digestValueP = %p\n", fn, static_cast<void *>(value));
    int rc = 0;
    if (!value) {
        TRACE(TR_DIGEST, "%s: digestValueP is NULL\n", fn);
        rc = 109;
    } else {
        unsigned size = 0;
        if (QEL_EVP_DigestFinal(QELlib::context(), mdCtx, value, &size) != 1) {
            rc = QELlib::mapOSSLError("QEL_EVP_DigestFinal");
        } else if (static_cast<int>(size) != digestSize) {
            TRACE(TR_DIGEST, "%s: Incorrect size returned for crypto digest: %u~\n", fn, size);
            rc = -1;
        }
    }
    TRACE(TR_DIGEST, "%s: EXIT, rc = %d\n", fn, rc);
    return rc;
}

void Digest::DigestFree() {
    // Clearing mdCtx makes a second call harmless, as when the destructor follows an explicit
    // DigestFree. The free call needs the library context, so it is skipped once that is null.
    if (QELlib::context() && mdCtx) {
        QEL_EVP_MD_CTX_free(QELlib::context(), mdCtx);
        mdCtx = nullptr;
    }
}
