/*
 * Builds X.509 certificates and keys in memory with OpenSSL and hands them back as PEM text.
 * Self-signed and issued certificates go through the same builder; an issued one first parses the
 * authority's PEM back into OpenSSL objects. No OpenSSL object outlives a call, so callers hold
 * only strings, and a failure in building shows as empty texts.
 */
#include "testing/peer/test_certificates.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace vudpeer {

namespace {

// The memory BIO owns the bytes p points at, so they are copied out before BIO_free, which also
// accepts null.
std::string pemOf(X509 *x) {
    std::string out;
    BIO *b = BIO_new(BIO_s_mem());
    if (b != nullptr && PEM_write_bio_X509(b, x) == 1) {
        char *p = nullptr;
        long l = BIO_get_mem_data(b, &p);
        out.assign(p, size_t(l));
    }
    BIO_free(b);
    return out;
}

std::string pemOf(EVP_PKEY *k) {
    std::string out;
    BIO *b = BIO_new(BIO_s_mem());
    if (b != nullptr &&
        PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char *p = nullptr;
        long l = BIO_get_mem_data(b, &p);
        out.assign(p, size_t(l));
    }
    BIO_free(b);
    return out;
}

// The context tells OpenSSL where to read the key identifiers: "hash" is computed from x's public
// key, and "keyid" is taken from the issuer's certificate. So x needs its key first, and a
// self-signed x needs its subject identifier before the authority one. X509_add_ext stores a copy,
// hence the free here.
bool addExt(X509 *x, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        return false;
    bool ok = X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Builds and signs a certificate for key; issuer and signKey null for a
// self-signed one.
PemPair make(const std::string &cn, const std::string &sans, const std::string &org, bool isCa,
             X509 *issuer, EVP_PKEY *signKey, bool rsaKey) {
    PemPair out;
    EVP_PKEY *key = rsaKey ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    X509 *x = X509_new();
    bool ok = key != nullptr && x != nullptr;
    if (ok) {
        unsigned char serial[8];
        RAND_bytes(serial, sizeof serial);
        // Keeps the serial below 2^63: a first byte of 0xff becomes 0x7f, so the DER integer needs
        // no leading zero and fits in eight bytes.
        serial[0] &= 0x7f;
        BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
        BN_free(bn);
        // The version field counts from zero, so 2 means X.509 v3, the version that allows
        // extensions.
        X509_set_version(x, 2);
        // Starting a minute in the past keeps a slightly slower clock from seeing a certificate
        // that is not valid yet; it expires after a day.
        X509_gmtime_adj(X509_getm_notBefore(x), -60);
        X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
        X509_set_pubkey(x, key);
        X509_NAME *n = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(org.c_str()), -1, -1, 0);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
        // n points into x itself, so the self-signed case copies the subject just filled in; the
        // entries must come before this.
        X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : n);
        X509 *iss = issuer != nullptr ? issuer : x;
        // The signature comes last because it covers the extensions. X509_sign returns the
        // signature's length, hence the test for more than 0.
        ok = addExt(x, iss, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE") &&
             addExt(x, iss, NID_subject_key_identifier, "hash") &&
             addExt(x, iss, NID_authority_key_identifier, "keyid") &&
             (!isCa || addExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign")) &&
             (sans.empty() || addExt(x, iss, NID_subject_alt_name, sans.c_str())) &&
             X509_sign(x, signKey != nullptr ? signKey : key, EVP_sha256()) > 0;
    }
    if (ok) {
        out.cert = pemOf(x);
        out.key = pemOf(key);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    ERR_clear_error();
    return out;
}

} // namespace

PemPair makeSelfSigned(const std::string &cn, const std::string &sans, const std::string &org,
                       bool isCa) {
    return make(cn, sans, org, isCa, nullptr, nullptr, false);
}

PemPair makeIssued(const PemPair &ca, const std::string &cn, const std::string &sans,
                   const std::string &org, bool rsaKey) {
    // These BIOs read ca's strings in place without copying them.
    BIO *cb = BIO_new_mem_buf(ca.cert.data(), int(ca.cert.size()));
    BIO *kb = BIO_new_mem_buf(ca.key.data(), int(ca.key.size()));
    X509 *caCert = cb != nullptr ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *caKey =
        kb != nullptr ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    PemPair out;
    // An authority that does not parse, such as an empty pair, gives an empty pair.
    if (caCert != nullptr && caKey != nullptr)
        out = make(cn, sans, org, false, caCert, caKey, rsaKey);
    X509_free(caCert);
    EVP_PKEY_free(caKey);
    BIO_free(cb);
    BIO_free(kb);
    ERR_clear_error();
    return out;
}

bool writeTextFile(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so the file is closed even after a short write, and a failed flush
    // counts as failure.
    return std::fclose(f) == 0 && ok;
}

} // namespace vudpeer
