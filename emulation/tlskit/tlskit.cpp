// The security kit over OpenSSL: see tlskit.h and README.md.
#include "emulation/tlskit/tlskit.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The two values tell an environment handle from a socket handle, as both reach the kit through
// the same handle type.
constexpr unsigned kEnvMagic = 0x79726e45; // "yrnE"
constexpr unsigned kSocMagic = 0x79726e53; // "yrnS"

// Collects the settings until yrn_environment_init turns them into an OpenSSL context. From then
// on the setters refuse changes, since the context would not follow them. The context belongs to
// this struct. The magic number stays the first member here and in Soc, because it is read before
// the kind of handle is known.
struct Env {
    unsigned magic = kEnvMagic;
    bool initialised = false;
    bool fips = false;
    bool socketMutex = true;
    int sessionType = 0;
    std::string keyDb, stash, v3Ciphers, tlsCiphers;
    SSL_CTX *ctx = nullptr;
};

// One connection. The session in ssl is owned; env and fd are borrowed. The environment has to
// outlive its sockets, as socketGuard reads its mutex setting even during the close, and the
// descriptor remains for the caller to close. ssl is set while a handshake runs and stays set
// after it succeeds; a failed one frees it and puts back null.
struct Soc {
    unsigned magic = kSocMagic;
    Env *env = nullptr;
    SSL *ssl = nullptr;
    int fd = -1;
    bool connected = false;
    // The validation code of the latest handshake, 0 when that had no certificate problem. It
    // outlives the session, so the caller can ask for it after a failure.
    int lastValidation = 0;
    std::string peerName, protocol, cipher;
    std::mutex lock;
};

// Turns a handle into its struct, or null when the handle is null or its magic number is another
// kind's. asSoc does the same for sockets, and callers that take both kinds try one after the
// other.
Env *asEnv(yrn_handle h) {
    Env *e = static_cast<Env *>(h);
    return (e != nullptr && e->magic == kEnvMagic) ? e : nullptr;
}

Soc *asSoc(yrn_handle h) {
    Soc *s = static_cast<Soc *>(h);
    return (s != nullptr && s->magic == kSocMagic) ? s : nullptr;
}

// Folds OpenSSL's verification results into the kit's few codes. Several results may share one
// code: a wrong host name and a wrong IP address both become a name mismatch. A result not listed
// becomes YRN_VALIDATION_OTHER, so a failed verification is not reported as 0.
int validationCode(long v) {
    switch (v) {
    case X509_V_OK:
        return 0;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return YRN_VALIDATION_SELF_SIGNED;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        return YRN_VALIDATION_UNKNOWN_ISSUER;
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        return YRN_VALIDATION_CHAIN;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return YRN_VALIDATION_NOT_YET_VALID;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return YRN_VALIDATION_EXPIRED;
    case X509_V_ERR_CERT_REVOKED:
        return YRN_VALIDATION_REVOKED;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return YRN_VALIDATION_NAME_MISMATCH;
    default:
        return YRN_VALIDATION_OTHER;
    }
}

// Loads every certificate of the PEM bundle into the context's trust store.
// Private keys and other blocks in the bundle are skipped.
int loadKeyDb(Env *e) {
    // The stat comes before the open so that a missing file gets its own code; a directory or
    // other non-regular file counts as unreadable.
    struct stat st;
    if (e->keyDb.empty() || ::stat(e->keyDb.c_str(), &st) != 0)
        return YRN_ERR_KEYDB_NOT_FOUND;
    if (!S_ISREG(st.st_mode))
        return YRN_ERR_KEYDB_READ;
    FILE *f = std::fopen(e->keyDb.c_str(), "r");
    if (f == nullptr)
        return YRN_ERR_KEYDB_READ;
    X509_STORE *store = SSL_CTX_get_cert_store(e->ctx);
    int trusted = 0;
    int rc = YRN_OK;
    for (;;) {
        char *name = nullptr, *header = nullptr;
        unsigned char *data = nullptr;
        long len = 0;
        // The end of the file is also reported as a failure, with an entry in OpenSSL's error
        // queue. It is cleared so that a later SSL_get_error does not see it.
        if (PEM_read(f, &name, &header, &data, &len) != 1) {
            ERR_clear_error();
            break;
        }
        if (std::strcmp(name, "CERTIFICATE") == 0 ||
            std::strcmp(name, "TRUSTED CERTIFICATE") == 0) {
            // The decoder moves the pointer it is given past what it read. Working on a copy keeps
            // data at the start of the allocation for OPENSSL_free.
            const unsigned char *p = data;
            // The trusted form carries extra trust settings after the certificate, which d2i_X509
            // alone would not read.
            X509 *x = std::strcmp(name, "CERTIFICATE") == 0 ? d2i_X509(nullptr, &p, len)
                                                            : d2i_X509_AUX(nullptr, &p, len);
            // One certificate that does not decode fails the whole load, even if others were added
            // before it.
            if (x == nullptr) {
                rc = YRN_ERR_KEYDB_READ;
            } else {
                if (X509_STORE_add_cert(store, x) == 1)
                    ++trusted;
                // The store holds its own reference to a certificate it accepted, so the local one
                // is dropped in either case.
                X509_free(x);
            }
        }
        // PEM_read allocates these three for each block. They are freed before the error check, so
        // that leaving the loop early does not leak them.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (rc != YRN_OK)
            break;
    }
    std::fclose(f);
    ERR_clear_error();
    if (rc == YRN_OK && trusted == 0)
        rc = YRN_ERR_NO_TRUSTED_CERT;
    return rc;
}

// Keeps a write to a connection the partner has closed from raising SIGPIPE
// in the calling process: the signal is blocked in this thread for the call,
// and one that the call raised is taken off before the mask is restored.
class NoSigPipe {
public:
    // Looks for a waiting SIGPIPE before the call can raise one, because afterwards the two could
    // not be told apart.
    NoSigPipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigPipe() {
        // A SIGPIPE that was already pending belongs to the process and is left for it. Otherwise
        // the signal is collected with a zero time-out, which returns at once when there is none.
        // This has to precede the restoring of the mask, which would deliver a pending signal.
        if (!wasPending_) {
            timespec zero{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    // A copy would drain the signal and restore the mask a second time, at a moment of its own.
    NoSigPipe(const NoSigPipe &) = delete;
    NoSigPipe &operator=(const NoSigPipe &) = delete;

private:
    sigset_t pipe_, old_;
    bool wasPending_ = false;
};

// The OpenSSL error of a failed call, or -1 when an interrupted call is to
// be repeated.
int sslError(Soc *s, int ret) {
    // SSL_get_error looks at the error queue as well as at the return value, so the queue may be
    // cleared only after it. The clearing keeps this failure from colouring the verdict on the
    // next call.
    int err = SSL_get_error(s->ssl, ret);
    ERR_clear_error();
    if (err == SSL_ERROR_SYSCALL && errno == EINTR)
        return -1;
    // A blocking descriptor reports "want" only after its time-out ran out.
    return err;
}

// The checks before a read or write: YRN_OK with *out set, else the error.
int ioReady(yrn_handle soc, const char *buf, int len, int *count, Soc **out) {
    // Checks the handle, then the arguments, then the state. The count is zeroed as soon as the
    // pointer is known to be usable, so a transfer that fails later reports 0 bytes. A length of 0
    // is accepted.
    Soc *s = asSoc(soc);
    if (s == nullptr)
        return YRN_ERR_BAD_HANDLE;
    if (buf == nullptr || count == nullptr || len < 0)
        return YRN_ERR_BAD_ARGUMENT;
    *count = 0;
    if (!s->connected)
        return YRN_ERR_BAD_STATE;
    *out = s;
    return YRN_OK;
}

// The socket's lock, held when the environment asks for it.
std::unique_lock<std::mutex> socketGuard(Soc *s) {
    // Starts unlocked, so with the mutex switched off the caller receives a guard that holds
    // nothing and releases nothing. Returning it moves the held lock to the caller.
    std::unique_lock<std::mutex> guard(s->lock, std::defer_lock);
    if (s->env->socketMutex)
        guard.lock();
    return guard;
}

// The close of a handle: release frees what it holds, then the handle is
// made unrecognisable, deleted and cleared in the caller's variable.
template <typename T, typename Release>
int closeHandle(yrn_handle *handle, T *(*as)(yrn_handle), Release release) {
    // Shared by both kinds of handle; as selects the kind and release frees what is particular to
    // it. Because the variable is cleared, a second close through it finds null and returns
    // YRN_ERR_BAD_HANDLE.
    if (handle == nullptr)
        return YRN_ERR_BAD_ARGUMENT;
    T *object = as(*handle);
    if (object == nullptr)
        return YRN_ERR_BAD_HANDLE;
    release(object);
    object->magic = 0;
    delete object;
    *handle = nullptr;
    return YRN_OK;
}

} // namespace

extern "C" {

int yrn_environment_open(yrn_handle *env) {
    if (env == nullptr)
        return YRN_ERR_BAD_ARGUMENT;
    *env = nullptr;
    // The nothrow form returns null, so that lack of memory becomes a return code and not an
    // exception.
    Env *e = new (std::nothrow) Env;
    if (e == nullptr)
        return YRN_ERR_NO_MEMORY;
    *env = e;
    return YRN_OK;
}

// Builds the TLS context from the collected settings, once per environment. A failure leaves the
// environment uninitialised and without a context, so the caller may correct the attributes and
// try again.
int yrn_environment_init(yrn_handle env) {
    Env *e = asEnv(env);
    if (e == nullptr)
        return YRN_ERR_BAD_HANDLE;
    if (e->initialised)
        return YRN_ERR_BAD_STATE;
    if (e->sessionType != YRN_CLIENT_SESSION)
        return YRN_ERR_BAD_STATE;
    // The null library context means the process-wide default, so switching FIPS on affects other
    // OpenSSL users of that context and is not undone by closing the environment. It comes before
    // SSL_CTX_new so that the new context already picks its algorithms under that rule.
    if (e->fips && EVP_default_properties_is_fips_enabled(nullptr) == 0 &&
        EVP_default_properties_enable_fips(nullptr, 1) != 1) {
        ERR_clear_error();
        return YRN_ERR_FIPS_UNAVAILABLE;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        ERR_clear_error();
        return YRN_ERR_NO_MEMORY;
    }
    // TLS 1.2 or later only; the server's chain is always validated.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // For a client this makes a failed verification end the handshake; with no callback, OpenSSL's
    // own verdict stands.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // An empty setting keeps OpenSSL's default list. This call governs the suites up to TLS 1.2;
    // those of TLS 1.3 are configured separately and are not narrowed by it.
    if (!e->tlsCiphers.empty() && SSL_CTX_set_cipher_list(ctx, e->tlsCiphers.c_str()) != 1) {
        ERR_clear_error();
        SSL_CTX_free(ctx);
        return YRN_ERR_BAD_CIPHER_SPEC;
    }
    // Stored before the load because loadKeyDb takes the trust store from the environment; on
    // failure it is taken back out.
    e->ctx = ctx;
    int rc = loadKeyDb(e);
    if (rc != YRN_OK) {
        SSL_CTX_free(ctx);
        e->ctx = nullptr;
        return rc;
    }
    // Set after everything has succeeded, as this flag both freezes the attributes and permits
    // sockets to be opened.
    e->initialised = true;
    return YRN_OK;
}

int yrn_environment_close(yrn_handle *env) {
    return closeHandle(env, asEnv, [](Env *e) {
        if (e->ctx != nullptr)
            SSL_CTX_free(e->ctx);
    });
}

// Takes environment handles only, and only before initialisation. Each attribute accepts a single
// value: FIPS mode can be switched on and the socket mutex off, but neither can be set back
// through this call.
int yrn_attribute_set_enum(yrn_handle h, int id, int value) {
    Env *e = asEnv(h);
    if (e == nullptr)
        return YRN_ERR_BAD_HANDLE;
    if (e->initialised)
        return YRN_ERR_BAD_STATE;
    switch (id) {
    case YRN_SESSION_TYPE:
        if (value != YRN_CLIENT_SESSION)
            return YRN_ERR_BAD_ARGUMENT;
        e->sessionType = value;
        return YRN_OK;
    case YRN_CLIENT_AUTH_TYPE:
        // Server authentication is always on; it is the only mode taken.
        return value == YRN_SERVER_AUTHENTICATION ? YRN_OK : YRN_ERR_BAD_ARGUMENT;
    case YRN_BASE_CRYPTO:
        return value == YRN_BASE_CRYPTO_QEL ? YRN_OK : YRN_ERR_BAD_ARGUMENT;
    case YRN_FIPS_MODE:
        if (value != YRN_FIPS_MODE_ON)
            return YRN_ERR_BAD_ARGUMENT;
        e->fips = true;
        return YRN_OK;
    case YRN_SOCKET_MUTEX:
        if (value != YRN_SOCKET_MUTEX_OFF)
            return YRN_ERR_BAD_ARGUMENT;
        // Without the mutex, reads, writes and the close no longer wait for each other, and
        // keeping them apart is up to the caller.
        e->socketMutex = false;
        return YRN_OK;
    default:
        return YRN_ERR_BAD_ARGUMENT;
    }
}

// The length decides how much is taken, so the buffer needs no closing zero, and a length of 0
// stores an empty value. A socket accepts its peer name here; the other attributes belong to the
// environment.
int yrn_attribute_set_buffer(yrn_handle h, int id, const char *buf, int len) {
    if (buf == nullptr || len < 0)
        return YRN_ERR_BAD_ARGUMENT;
    std::string value(buf, static_cast<size_t>(len));
    // The values are later handed on as C strings, which end at the first zero byte: a name of the
    // three bytes a, zero, b would be checked as a alone.
    if (value.find('\0') != std::string::npos)
        return YRN_ERR_BAD_ARGUMENT;
    if (Soc *s = asSoc(h)) {
        // The name was matched against the certificate in the handshake, so it must not change on
        // a live connection.
        if (id != YRN_PEER_NAME || s->connected)
            return YRN_ERR_BAD_ARGUMENT;
        s->peerName = value;
        return YRN_OK;
    }
    Env *e = asEnv(h);
    if (e == nullptr)
        return YRN_ERR_BAD_HANDLE;
    if (e->initialised)
        return YRN_ERR_BAD_STATE;
    switch (id) {
    case YRN_KEYRING_FILE:
        e->keyDb = value;
        return YRN_OK;
    case YRN_KEYRING_STASH_FILE:
        e->stash = value;
        return YRN_OK;
    // The SSL version 3 family is never offered (TLS 1.2 or later only), so
    // its cipher lists are kept but do not narrow the offer.
    case YRN_V3_CIPHER_SPECS:
        e->v3Ciphers = value;
        return YRN_OK;
    case YRN_TLS_CIPHER_SPECS:
        e->tlsCiphers = value;
        return YRN_OK;
    default:
        return YRN_ERR_BAD_ARGUMENT;
    }
}

// Returns a pointer into the handle's own string, not a copy. The caller does not free it, and it
// is good until that attribute is set again or the handle is closed.
int yrn_attribute_get_buffer(yrn_handle h, int id, const char **buf, int *len) {
    if (buf == nullptr || len == nullptr)
        return YRN_ERR_BAD_ARGUMENT;
    const std::string *value = nullptr;
    if (Soc *s = asSoc(h)) {
        if (id == YRN_CONNECTION_PROTOCOL)
            value = &s->protocol;
        else if (id == YRN_CONNECTION_CIPHER_SPEC)
            value = &s->cipher;
        else if (id == YRN_PEER_NAME)
            value = &s->peerName;
        else
            return YRN_ERR_BAD_ARGUMENT;
        // Protocol and cipher are known after the handshake; before it the caller gets this code
        // and not an empty string. The peer name can be read at any time.
        if (id != YRN_PEER_NAME && !s->connected)
            return YRN_ATTRIBUTE_NOT_AVAILABLE;
    } else if (Env *e = asEnv(h)) {
        if (id == YRN_KEYRING_FILE)
            value = &e->keyDb;
        else if (id == YRN_KEYRING_STASH_FILE)
            value = &e->stash;
        else if (id == YRN_V3_CIPHER_SPECS)
            value = &e->v3Ciphers;
        else if (id == YRN_TLS_CIPHER_SPECS)
            value = &e->tlsCiphers;
        else
            return YRN_ERR_BAD_ARGUMENT;
    } else {
        return YRN_ERR_BAD_HANDLE;
    }
    *buf = value->c_str();
    *len = static_cast<int>(value->size());
    return YRN_OK;
}

// Stores the connected descriptor for the handshake. It cannot be exchanged afterwards, since the
// session is bound to the old one.
int yrn_attribute_set_numeric_value(yrn_handle h, int id, int value) {
    Soc *s = asSoc(h);
    if (s == nullptr)
        return YRN_ERR_BAD_HANDLE;
    if (id != YRN_FD || value < 0 || s->connected)
        return YRN_ERR_BAD_ARGUMENT;
    s->fd = value;
    return YRN_OK;
}

int yrn_attribute_get_numeric_value(yrn_handle h, int id, int *value) {
    Soc *s = asSoc(h);
    if (s == nullptr)
        return YRN_ERR_BAD_HANDLE;
    if (value == nullptr)
        return YRN_ERR_BAD_ARGUMENT;
    if (id == YRN_FD) {
        if (s->fd < 0)
            return YRN_ATTRIBUTE_NOT_AVAILABLE;
        *value = s->fd;
        return YRN_OK;
    }
    if (id == YRN_LAST_VALIDATION_ERROR) {
        *value = s->lastValidation;
        return YRN_OK;
    }
    return YRN_ERR_BAD_ARGUMENT;
}

// Creates a socket that is not yet connected. The caller then sets the descriptor and the peer
// name and calls yrn_secure_soc_init; reads and writes are refused until that has succeeded.
int yrn_secure_soc_open(yrn_handle env, yrn_handle *soc) {
    if (soc == nullptr)
        return YRN_ERR_BAD_ARGUMENT;
    *soc = nullptr;
    Env *e = asEnv(env);
    if (e == nullptr)
        return YRN_ERR_BAD_HANDLE;
    if (!e->initialised)
        return YRN_ERR_BAD_STATE;
    Soc *s = new (std::nothrow) Soc;
    if (s == nullptr)
        return YRN_ERR_NO_MEMORY;
    s->env = e;
    *soc = s;
    return YRN_OK;
}

// Does the whole handshake: creates the session, fixes which name the certificate has to carry,
// connects, and records protocol and cipher. After a failure the session is gone but descriptor
// and name remain, with the cause in the return code and, for certificate problems, in
// lastValidation.
int yrn_secure_soc_init(yrn_handle soc) {
    Soc *s = asSoc(soc);
    if (s == nullptr)
        return YRN_ERR_BAD_HANDLE;
    if (s->ssl != nullptr || s->fd < 0)
        return YRN_ERR_BAD_STATE;
    // Without a name there is nothing to check the certificate against.
    if (s->peerName.empty())
        return YRN_ERR_BAD_ARGUMENT;
    s->lastValidation = 0;
    s->ssl = SSL_new(s->env->ctx);
    if (s->ssl == nullptr) {
        ERR_clear_error();
        return YRN_ERR_NO_MEMORY;
    }
    X509_VERIFY_PARAM *param = SSL_get0_param(s->ssl);
    unsigned char addr[16];
    bool isIp = inet_pton(AF_INET, s->peerName.c_str(), addr) == 1 ||
                inet_pton(AF_INET6, s->peerName.c_str(), addr) == 1;
    int ok;
    if (isIp) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, s->peerName.c_str());
    } else {
        // A wildcard stands in the leftmost label only, whole or in part
        // ("web*"), and never for more than that one label.
        X509_VERIFY_PARAM_set_hostflags(param, 0);
        ok = X509_VERIFY_PARAM_set1_host(param, s->peerName.c_str(), 0);
        // The name is also sent to the server, which may choose its certificate by it. This is
        // done for host names alone, as the TLS extension does not allow addresses.
        if (ok == 1)
            ok = SSL_set_tlsext_host_name(s->ssl, s->peerName.c_str());
    }
    if (ok != 1 || SSL_set_fd(s->ssl, s->fd) != 1) {
        ERR_clear_error();
        SSL_free(s->ssl);
        s->ssl = nullptr;
        return YRN_ERR_BAD_ARGUMENT;
    }
    int ret;
    int err;
    int reason = 0;
    // Lives until the function returns, so the handshake and the freeing of a failed session are
    // both covered.
    NoSigPipe noPipe;
    do {
        ret = SSL_connect(s->ssl);
        // The reason has to be taken before sslError, which empties the queue.
        if (ret != 1)
            reason = ERR_GET_REASON(ERR_peek_last_error());
        err = ret == 1 ? 0 : sslError(s, ret);
    } while (err == -1);
    // Read while the session exists; the failure path frees it next.
    long verify = SSL_get_verify_result(s->ssl);
    if (ret != 1) {
        SSL_free(s->ssl);
        s->ssl = nullptr;
        s->lastValidation = validationCode(verify);
        // A certificate problem takes precedence over the reason from the error queue, so the
        // caller gets YRN_ERR_HANDSHAKE and finds the details in the validation code.
        if (s->lastValidation != 0)
            return YRN_ERR_HANDSHAKE;
        switch (reason) {
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_NO_CIPHERS_AVAILABLE:
            return YRN_ERR_NO_COMMON_PROTOCOL;
        default:
            break;
        }
        // What remains is either a failure of the connection itself or some other handshake error.
        return err == SSL_ERROR_SYSCALL ? YRN_ERR_SOCKET_IO : YRN_ERR_HANDSHAKE;
    }
    s->protocol = SSL_get_version(s->ssl);
    const SSL_CIPHER *c = SSL_get_current_cipher(s->ssl);
    if (c != nullptr) {
        // The identifier has two bytes. If the upper one is zero, the lower is given as two hex
        // digits: 0x0035 becomes 35. Others, such as 0x1301 of TLS 1.3, are given by their OpenSSL
        // name.
        unsigned id = SSL_CIPHER_get_protocol_id(c);
        if ((id & 0xff00) == 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%02X", id & 0xff);
            s->cipher = hex;
        } else {
            s->cipher = SSL_CIPHER_get_name(c);
        }
    }
    // Comes last, so that the protocol and cipher strings are complete when the getters begin to
    // hand them out.
    s->connected = true;
    return YRN_OK;
}

// Waits for data and returns what has arrived, which may be less than len. The loop repeats a read
// that a signal interrupted.
int yrn_secure_soc_read(yrn_handle soc, char *buf, int len, int *count) {
    Soc *s = nullptr;
    int rc = ioReady(soc, buf, len, count, &s);
    if (rc != YRN_OK)
        return rc;
    std::unique_lock<std::mutex> guard = socketGuard(s);
    for (;;) {
        size_t got = 0;
        int ret = SSL_read_ex(s->ssl, buf, static_cast<size_t>(len), &got);
        if (ret == 1) {
            *count = static_cast<int>(got);
            return YRN_OK;
        }
        int err = sslError(s, ret);
        if (err == -1)
            continue;
        // The partner closed the connection in the proper TLS way. That is success with the count
        // of 0 which ioReady has set, and it is how a caller recognises the end.
        if (err == SSL_ERROR_ZERO_RETURN)
            return YRN_OK;
        // A read time-out on the descriptor ends here as well, because sslError passes OpenSSL's
        // "want" result on as an ordinary error.
        return YRN_ERR_SOCKET_IO;
    }
}

// As partial writes are not enabled on the session, success means that all len bytes were
// accepted.
int yrn_secure_soc_write(yrn_handle soc, const char *buf, int len, int *count) {
    Soc *s = nullptr;
    int rc = ioReady(soc, buf, len, count, &s);
    if (rc != YRN_OK)
        return rc;
    std::unique_lock<std::mutex> guard = socketGuard(s);
    NoSigPipe noPipe;
    for (;;) {
        size_t put = 0;
        int ret = SSL_write_ex(s->ssl, buf, static_cast<size_t>(len), &put);
        if (ret == 1) {
            *count = static_cast<int>(put);
            return YRN_OK;
        }
        // The repeated call uses the same buffer and length, which OpenSSL requires when a write
        // is retried.
        if (sslError(s, ret) == -1)
            continue;
        return YRN_ERR_SOCKET_IO;
    }
}

int yrn_secure_soc_close(yrn_handle *soc) {
    return closeHandle(soc, asSoc, [](Soc *s) {
        // A read or write of another thread (one that the connection's abort
        // woke by shutting the descriptor down) lets go of the socket first.
        std::unique_lock<std::mutex> guard = socketGuard(s);
        if (s->ssl != nullptr) {
            // Sends the close notice once and does not wait for the partner's. The guard ends with
            // this function, before closeHandle deletes the mutex inside the socket.
            if (s->connected) {
                NoSigPipe noPipe;
                SSL_shutdown(s->ssl);
            }
            SSL_free(s->ssl);
            ERR_clear_error();
        }
    });
}

// Collects the partner certificate's names in a list first, because the size of the result is
// known only then, and packs them into one block. The caller returns that block through
// yrn_attribute_free_cert_info.
int yrn_attribute_get_cert_info(yrn_handle soc, int id, yrn_cert_data_elem **elems, int *count) {
    Soc *s = asSoc(soc);
    if (s == nullptr)
        return YRN_ERR_BAD_HANDLE;
    if (elems == nullptr || count == nullptr || id != YRN_PARTNER_CERT_INFO)
        return YRN_ERR_BAD_ARGUMENT;
    *elems = nullptr;
    *count = 0;
    if (!s->connected)
        return YRN_ATTRIBUTE_NOT_AVAILABLE;
    // A borrowed pointer that belongs to the session, so it is not freed here.
    X509 *cert = SSL_get0_peer_certificate(s->ssl);
    if (cert == nullptr)
        return YRN_ATTRIBUTE_NOT_AVAILABLE;

    std::vector<std::pair<int, std::string>> items;
    // Prints a name in RFC 2253 form, which starts with the last entry: O=Lab followed by
    // CN=srv1.lab.test becomes CN=srv1.lab.test,O=Lab. The text lies inside the BIO and is copied
    // before that is freed.
    auto dn = [](const X509_NAME *n) {
        std::string out;
        BIO *b = BIO_new(BIO_s_mem());
        if (b == nullptr)
            return out;
        X509_NAME_print_ex(b, n, 0, XN_FLAG_RFC2253);
        char *p = nullptr;
        long l = BIO_get_mem_data(b, &p);
        if (l > 0)
            out.assign(p, static_cast<size_t>(l));
        BIO_free(b);
        return out;
    };
    const X509_NAME *subject = X509_get_subject_name(cert);
    // The search starts after index -1, that is at the beginning, and takes the first common name.
    // A subject without one yields no such element.
    int pos = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (pos >= 0) {
        ASN1_STRING *d = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, pos));
        unsigned char *utf8 = nullptr;
        int l = ASN1_STRING_to_UTF8(&utf8, d);
        if (l >= 0) {
            items.emplace_back(YRN_CERT_COMMON_NAME,
                               std::string(reinterpret_cast<char *>(utf8), l));
            OPENSSL_free(utf8);
        }
    }
    items.emplace_back(YRN_CERT_SUBJECT_DN, dn(subject));
    items.emplace_back(YRN_CERT_ISSUER_DN, dn(X509_get_issuer_name(cert)));
    GENERAL_NAMES *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
        if (g->type == GEN_DNS) {
            const ASN1_IA5STRING *v = g->d.dNSName;
            items.emplace_back(YRN_CERT_DNSNAME,
                               std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(v)),
                                           static_cast<size_t>(ASN1_STRING_length(v))));
        } else if (g->type == GEN_IPADD) {
            const ASN1_OCTET_STRING *v = g->d.iPAddress;
            int l = ASN1_STRING_length(v);
            // Four bytes are an IPv4 address and sixteen an IPv6 address; an entry of another
            // length is left out.
            if (l == 4 || l == 16)
                items.emplace_back(YRN_CERT_IPADDR, std::string(reinterpret_cast<const char *>(
                                                                    ASN1_STRING_get0_data(v)),
                                                                static_cast<size_t>(l)));
        }
    }
    GENERAL_NAMES_free(names);
    ERR_clear_error();

    // One block: the element array, then each value with a closing zero.
    size_t size = items.size() * sizeof(yrn_cert_data_elem);
    // The extra byte is the closing zero: srv1.lab.test needs 13 + 1 = 14 bytes, a raw IPv4
    // address 4 + 1 = 5.
    for (const auto &it : items)
        size += it.second.size() + 1;
    // calloc supplies the closing zeros, as the copying below writes just the values.
    unsigned char *block = static_cast<unsigned char *>(std::calloc(1, size == 0 ? 1 : size));
    if (block == nullptr)
        return YRN_ERR_NO_MEMORY;
    yrn_cert_data_elem *out = reinterpret_cast<yrn_cert_data_elem *>(block);
    unsigned char *data = block + items.size() * sizeof(yrn_cert_data_elem);
    for (size_t i = 0; i < items.size(); ++i) {
        out[i].cert_data_id = items[i].first;
        out[i].cert_data = data;
        // The length leaves out the closing zero. Use it for addresses, which may contain zero
        // bytes of their own.
        out[i].cert_data_l = static_cast<int>(items[i].second.size());
        std::memcpy(data, items[i].second.data(), items[i].second.size());
        data += items[i].second.size() + 1;
    }
    *elems = out;
    *count = static_cast<int>(items.size());
    return YRN_OK;
}

// One free is enough, since the values lie in the same block as the elements. A null list is
// accepted, and the variable is cleared.
int yrn_attribute_free_cert_info(yrn_handle soc, yrn_cert_data_elem **elems) {
    if (asSoc(soc) == nullptr)
        return YRN_ERR_BAD_HANDLE;
    if (elems == nullptr)
        return YRN_ERR_BAD_ARGUMENT;
    std::free(*elems);
    *elems = nullptr;
    return YRN_OK;
}

// Covers both the return codes and the validation codes. The texts are constants, so the caller
// does not free them.
const char *yrn_strerror(int code) {
    switch (code) {
    case YRN_OK:
        return "no error";
    case YRN_ERR_INTERNAL:
        return "internal error";
    case YRN_ERR_BAD_HANDLE:
        return "the handle is not valid";
    case YRN_ERR_BAD_ARGUMENT:
        return "an argument is not valid";
    case YRN_ERR_BAD_STATE:
        return "the call is not valid in this state";
    case YRN_ERR_NO_MEMORY:
        return "not enough memory";
    case YRN_ERR_KEYDB_READ:
        return "the key database cannot be read";
    case YRN_ERR_KEYDB_NOT_FOUND:
        return "the key database file does not exist";
    case YRN_ERR_SOCKET_IO:
        return "socket input or output failed";
    case YRN_ERR_NO_TRUSTED_CERT:
        return "the key database holds no trusted certificate";
    case YRN_ERR_HANDSHAKE:
        return "the handshake failed";
    case YRN_ERR_NO_COMMON_PROTOCOL:
        return "no protocol or cipher in common with the partner";
    case YRN_ERR_BAD_CIPHER_SPEC:
        return "the cipher suite setting is not valid";
    case YRN_ERR_FIPS_UNAVAILABLE:
        return "FIPS mode is not available";
    case YRN_ATTRIBUTE_NOT_AVAILABLE:
        return "the attribute is not available";
    case YRN_VALIDATION_SELF_SIGNED:
        return "self-signed certificate not in the key database";
    case YRN_VALIDATION_UNKNOWN_ISSUER:
        return "the certificate's issuer is not known";
    case YRN_VALIDATION_CHAIN:
        return "the certificate chain cannot be verified";
    case YRN_VALIDATION_NOT_YET_VALID:
        return "the certificate is not yet valid";
    case YRN_VALIDATION_EXPIRED:
        return "the certificate has expired";
    case YRN_VALIDATION_REVOKED:
        return "the certificate has been revoked";
    case YRN_VALIDATION_NAME_MISMATCH:
        return "the certificate does not name the server";
    case YRN_VALIDATION_OTHER:
        return "the certificate is not valid";
    default:
        return "unknown error";
    }
}
}
