/*
 * Puts the QEL_ calls over OpenSSL's libcrypto, with one status record per thread beside OpenSSL's
 * own error queue. QEL_Init checks the library location and makes a context, and QEL_Attach then
 * opens it to the calls that go through usable(). Those calls clear the error queue, run the
 * OpenSSL function through a small template and record the outcome, so status and queue both
 * describe the latest of them. Plain getters, free calls and error readers bypass usable() and
 * leave the status alone.
 */
#include "emulation/qelcrypto/qelcrypto.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

// Zeroed when QEL_Init makes it, so a new context starts unattached and with the mode "off".
struct QEL_CTX {
    char path[1024];
    // Set by QEL_Attach after libcrypto has started; usable() refuses the context until then.
    bool attached;
    bool fipsMode;
};

namespace {

// The status of the calling thread's last call.
thread_local QEL_STATUS lastStatus{};

// Declared apart from its definition because GCC takes the attribute on a declaration only; it
// checks the arguments from the fifth on against the format in the fourth.
void setStatus(QEL_STATUS *status, uint32_t major, uint32_t minor, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Fills the thread's record first and then copies it out, so QEL_GetStatus finds the same result
// even when the caller passed a null status. Text beyond 255 characters is cut and stays
// terminated.
void setStatus(QEL_STATUS *status, uint32_t major, uint32_t minor, const char *format, ...) {
    lastStatus.majRC = major;
    lastStatus.minRC = minor;
    va_list args;
    va_start(args, format);
    vsnprintf(lastStatus.desc, sizeof lastStatus.desc, format, args);
    va_end(args);
    if (status)
        *status = lastStatus;
}

void setOk(QEL_STATUS *status) {
    setStatus(status, QEL_OK, QEL_MIN_NONE, "success");
}

// A context the EVP, OBJ and RAND calls may use.  Clears the error queue, so
// that after a call it holds only that call's errors.
bool usable(QEL_CTX *ctx, const char *call) {
    ERR_clear_error();
    if (ctx && ctx->attached)
        return true;
    // Callers that look only at the OpenSSL error queue learn of the refusal here; callers that
    // read the status get it from the next call.
    ERR_raise_data(ERR_LIB_EVP, ERR_R_PASSED_INVALID_ARGUMENT, "%s: library context not attached",
                   call);
    setStatus(nullptr, QEL_ERROR, QEL_MIN_NOT_ATTACHED, "%s: the library context is not attached",
              call);
    return false;
}

// Records the outcome of an EVP call and passes its result on.
int outcome(int result, const char *call) {
    // Only 1 counts as success. A 0 or a negative result is recorded as a failure but still
    // reaches the caller unchanged.
    if (result == 1)
        setOk(nullptr);
    else
        setStatus(nullptr, QEL_ERROR, QEL_MIN_CALL_FAILED, "%s failed", call);
    return result;
}

// The counterpart of outcome() for calls that return a pointer.
template <typename T> T *failedNull(const char *call) {
    setStatus(nullptr, QEL_ERROR, QEL_MIN_CALL_FAILED, "%s failed", call);
    return nullptr;
}

// An EVP call on a usable context: run only when its arguments are there
// (else a failure), its outcome recorded.
template <typename Call> int evpCall(QEL_CTX *ctx, const char *call, bool present, Call run) {
    if (!usable(ctx, call))
        return 0;
    // run() dereferences nothing until present is true: a null cipher or digest context yields 0
    // without entering OpenSSL.
    return outcome(present ? run() : 0, call);
}

// A new OpenSSL object behind the opaque type Q.
template <typename Q, typename O> Q *madeObject(QEL_CTX *ctx, const char *call, O *(*make)()) {
    if (!usable(ctx, call))
        return nullptr;
    // The caller owns the new object and must hand it to the matching free call; the QEL_CTX keeps
    // no record of it.
    O *object = make();
    if (!object)
        return failedNull<Q>(call);
    setOk(nullptr);
    return reinterpret_cast<Q *>(object);
}

// A cipher or digest by name, behind the opaque type Q.
template <typename Q, typename O>
const Q *namedObject(QEL_CTX *ctx, const char *call, const char *name,
                     const O *(*find)(const char *)) {
    if (!usable(ctx, call))
        return nullptr;
    // The object found belongs to OpenSSL, so callers never free it. A null name is treated like
    // an unknown one.
    const O *object = name ? find(name) : nullptr;
    if (!object)
        return failedNull<const Q>(call);
    setOk(nullptr);
    return reinterpret_cast<const Q *>(object);
}

// The os() overloads undo the casts of madeObject and namedObject. They are valid only for
// pointers that came from those two, since the QEL_EVP_ types have no definition of their own.
EVP_CIPHER_CTX *os(QEL_EVP_CIPHER_CTX *c) {
    return reinterpret_cast<EVP_CIPHER_CTX *>(c);
}
const EVP_CIPHER *os(const QEL_EVP_CIPHER *c) {
    return reinterpret_cast<const EVP_CIPHER *>(c);
}
EVP_MD_CTX *os(QEL_EVP_MD_CTX *m) {
    return reinterpret_cast<EVP_MD_CTX *>(m);
}
const EVP_MD *os(const QEL_EVP_MD *m) {
    return reinterpret_cast<const EVP_MD *>(m);
}

} // namespace

// Tests the path from cheap to costly and gives each refusal its own minor code. The context
// returned is not yet attached.
QEL_CTX *QEL_Init(QEL_STATUS *status, const char *path) {
    if (!path || !*path) {
        setStatus(status, QEL_ERROR, QEL_MIN_NO_PATH, "no library location given");
        return nullptr;
    }
    // stat follows symbolic links, so type, owner and mode are those of the directory a link leads
    // to.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        // The limit of 200 keeps the end of the sentence in the record: 22 + 200 + 20 = 242
        // characters at most, below the 255 that fit.
        setStatus(status, QEL_ERROR, QEL_MIN_BAD_PATH,
                  "the library location '%.200s' is not a directory", path);
        return nullptr;
    }
    // A root process takes the library only from a place that no other user
    // can change.
    if (geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        setStatus(status, QEL_ERROR, QEL_MIN_UNSAFE_PATH,
                  "the library location '%.200s' is not owned by root or is writable by others",
                  path);
        return nullptr;
    }
    // The nothrow form makes exhausted memory a null pointer that can be reported, instead of an
    // exception leaving the call.
    QEL_CTX *ctx = new (std::nothrow) QEL_CTX{};
    if (!ctx) {
        setStatus(status, QEL_ERROR, QEL_MIN_NO_MEMORY, "no memory for the library context");
        return nullptr;
    }
    snprintf(ctx->path, sizeof ctx->path, "%s", path);
    setOk(status);
    return ctx;
}

// May be repeated: OPENSSL_init_crypto does its work once per process, while the attached flag
// belongs to each context.
int QEL_Attach(QEL_CTX *ctx, QEL_STATUS *status) {
    if (!ctx) {
        setStatus(status, QEL_ERROR, QEL_MIN_NOT_ATTACHED, "no library context");
        return 0;
    }
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        setStatus(status, QEL_ERROR, QEL_MIN_CALL_FAILED, "the crypto library cannot start");
        return 0;
    }
    ctx->attached = true;
    setOk(status);
    return 1;
}

// Works before QEL_Attach too. The mode is the only value that can be set, and its text must be
// exactly "on" or "off"; a refused call leaves the old setting in place.
int QEL_SetValue(QEL_CTX *ctx, QEL_STATUS *status, int id, const char *value) {
    if (!ctx) {
        setStatus(status, QEL_ERROR, QEL_MIN_NOT_ATTACHED, "no library context");
        return 0;
    }
    if (id == QEL_FIPS_APPROVED_MODE && value &&
        (strcmp(value, "on") == 0 || strcmp(value, "off") == 0)) {
        ctx->fipsMode = strcmp(value, "on") == 0;
        setOk(status);
        return 1;
    }
    setStatus(status, QEL_ERROR, QEL_MIN_BAD_VALUE, "value %d cannot be set to '%.40s'", id,
              value ? value : "");
    return 0;
}

// Needs no attached context. A buffer that is too small gets a shortened, terminated text and the
// call still returns 1: 64 bytes hold 63 characters of the version.
int QEL_GetValue(QEL_CTX *ctx, QEL_STATUS *status, int id, char *buffer, size_t size) {
    if (!ctx) {
        setStatus(status, QEL_ERROR, QEL_MIN_NOT_ATTACHED, "no library context");
        return 0;
    }
    if (!buffer || size == 0 || (id != QEL_VERSION && id != QEL_FIPS_APPROVED_MODE)) {
        setStatus(status, QEL_ERROR, QEL_MIN_BAD_VALUE, "value %d cannot be read", id);
        return 0;
    }
    if (id == QEL_VERSION)
        snprintf(buffer, size, "%s", OpenSSL_version(OPENSSL_VERSION));
    else
        snprintf(buffer, size, "%s", ctx->fipsMode ? "on" : "off");
    setOk(status);
    return 1;
}

// Ignores the context, so it also works after QEL_Init has returned null. Reading does not change
// the record.
int QEL_GetStatus(QEL_CTX *, QEL_STATUS *status) {
    if (!status)
        return 0;
    *status = lastStatus;
    return 1;
}

// Accepts null. Cipher and digest contexts are separate objects and need their own free calls.
void QEL_Cleanup(QEL_CTX *ctx) {
    delete ctx;
}

QEL_EVP_CIPHER_CTX *QEL_EVP_CIPHER_CTX_new(QEL_CTX *ctx) {
    return madeObject<QEL_EVP_CIPHER_CTX>(ctx, "EVP_CIPHER_CTX_new", EVP_CIPHER_CTX_new);
}

// Returns nothing, so a failure shows only in the thread's status.
void QEL_EVP_CIPHER_CTX_init(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c) {
    evpCall(ctx, "EVP_CIPHER_CTX_init", c, [&] { return EVP_CIPHER_CTX_reset(os(c)); });
}

// Wipes the context's key schedule and state; the context stays usable.
int QEL_EVP_CIPHER_CTX_cleanup(QEL_CTX *, QEL_EVP_CIPHER_CTX *c) {
    // Without usable() the error queue is not cleared, so the errors of a failed call can still be
    // read after the wipe.
    return c ? EVP_CIPHER_CTX_reset(os(c)) : 0;
}

void QEL_EVP_CIPHER_CTX_free(QEL_CTX *, QEL_EVP_CIPHER_CTX *c) {
    EVP_CIPHER_CTX_free(os(c));
}

const QEL_EVP_CIPHER *QEL_EVP_get_cipherbyname(QEL_CTX *ctx, const char *name) {
    return namedObject<QEL_EVP_CIPHER>(ctx, "EVP_get_cipherbyname", name, EVP_get_cipherbyname);
}

// Gives bytes, 16 for AES-128-CBC, and 0 for a null cipher.
int QEL_EVP_CIPHER_key_length(QEL_CTX *, const QEL_EVP_CIPHER *cipher) {
    return cipher ? EVP_CIPHER_key_length(os(cipher)) : 0;
}

int QEL_EVP_CIPHER_block_size(QEL_CTX *, const QEL_EVP_CIPHER *cipher) {
    return cipher ? EVP_CIPHER_block_size(os(cipher)) : 0;
}

// The number can be turned into a name with QEL_OBJ_nid2sn.
int QEL_EVP_CIPHER_type(QEL_CTX *, const QEL_EVP_CIPHER *cipher) {
    return cipher ? EVP_CIPHER_type(os(cipher)) : NID_undef;
}

// Belongs after the init call: EVP_EncryptInit and EVP_DecryptInit reset the context when given a
// cipher, which turns padding back on.
int QEL_EVP_CIPHER_CTX_set_padding(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c, int pad) {
    return evpCall(ctx, "EVP_CIPHER_CTX_set_padding", c,
                   [&] { return EVP_CIPHER_CTX_set_padding(os(c), pad); });
}

int QEL_EVP_EncryptInit(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c, const QEL_EVP_CIPHER *cipher,
                        const unsigned char *key, const unsigned char *iv) {
    return evpCall(ctx, "EVP_EncryptInit", c,
                   [&] { return EVP_EncryptInit(os(c), os(cipher), key, iv); });
}

// Only whole blocks come out, the rest waits in the context: 37 bytes into AES-CBC write 32 and
// hold back 5.
int QEL_EVP_EncryptUpdate(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c, unsigned char *out, int *outl,
                          const unsigned char *in, int inl) {
    return evpCall(ctx, "EVP_EncryptUpdate", c,
                   [&] { return EVP_EncryptUpdate(os(c), out, outl, in, inl); });
}

// Writes the padded last block, so out must point behind what the updates wrote. The context still
// has to be freed.
int QEL_EVP_EncryptFinal(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c, unsigned char *out, int *outl) {
    return evpCall(ctx, "EVP_EncryptFinal", c, [&] { return EVP_EncryptFinal(os(c), out, outl); });
}

int QEL_EVP_DecryptInit(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c, const QEL_EVP_CIPHER *cipher,
                        const unsigned char *key, const unsigned char *iv) {
    return evpCall(ctx, "EVP_DecryptInit", c,
                   [&] { return EVP_DecryptInit(os(c), os(cipher), key, iv); });
}

// With padding on, the last full block is held back until the final call, so a single 16-byte
// block writes nothing here.
int QEL_EVP_DecryptUpdate(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c, unsigned char *out, int *outl,
                          const unsigned char *in, int inl) {
    return evpCall(ctx, "EVP_DecryptUpdate", c,
                   [&] { return EVP_DecryptUpdate(os(c), out, outl, in, inl); });
}

// Checks and strips the padding. Wrong padding gives 0 and leaves OpenSSL's error in the queue.
int QEL_EVP_DecryptFinal(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c, unsigned char *out, int *outl) {
    return evpCall(ctx, "EVP_DecryptFinal", c, [&] { return EVP_DecryptFinal(os(c), out, outl); });
}

const QEL_EVP_MD *QEL_EVP_get_digestbyname(QEL_CTX *ctx, const char *name) {
    return namedObject<QEL_EVP_MD>(ctx, "EVP_get_digestbyname", name, EVP_get_digestbyname);
}

// A null digest gives -1, unlike the 0 of the cipher getters.
int QEL_EVP_MD_size(QEL_CTX *, const QEL_EVP_MD *md) {
    return md ? EVP_MD_size(os(md)) : -1;
}

QEL_EVP_MD_CTX *QEL_EVP_MD_CTX_new(QEL_CTX *ctx) {
    return madeObject<QEL_EVP_MD_CTX>(ctx, "EVP_MD_CTX_new", EVP_MD_CTX_new);
}

void QEL_EVP_MD_CTX_init(QEL_CTX *ctx, QEL_EVP_MD_CTX *m) {
    evpCall(ctx, "EVP_MD_CTX_init", m, [&] { return EVP_MD_CTX_reset(os(m)); });
}

void QEL_EVP_MD_CTX_free(QEL_CTX *, QEL_EVP_MD_CTX *m) {
    EVP_MD_CTX_free(os(m));
}

int QEL_EVP_DigestInit(QEL_CTX *ctx, QEL_EVP_MD_CTX *m, const QEL_EVP_MD *md) {
    return evpCall(ctx, "EVP_DigestInit", m, [&] { return EVP_DigestInit(os(m), os(md)); });
}

int QEL_EVP_DigestUpdate(QEL_CTX *ctx, QEL_EVP_MD_CTX *m, const void *data, size_t count) {
    return evpCall(ctx, "EVP_DigestUpdate", m,
                   [&] { return EVP_DigestUpdate(os(m), data, count); });
}

// The size pointer may be null, the digest buffer may not. EVP_DigestFinal resets the context, so
// another digest has to begin with QEL_EVP_DigestInit.
int QEL_EVP_DigestFinal(QEL_CTX *ctx, QEL_EVP_MD_CTX *m, unsigned char *md, unsigned int *size) {
    return evpCall(ctx, "EVP_DigestFinal", m && md,
                   [&] { return EVP_DigestFinal(os(m), md, size); });
}

const char *QEL_OBJ_nid2sn(QEL_CTX *, int nid) {
    return OBJ_nid2sn(nid);
}

// Random bytes come straight from the kernel's generator.
int QEL_RAND_bytes(QEL_CTX *ctx, unsigned char *buffer, int num) {
    if (!usable(ctx, "RAND_bytes"))
        return 0;
    // Negative counts must go before the casts to size_t below, which would make -1 a huge length.
    // A count of 0 succeeds, even with a null buffer.
    if (num < 0 || (num > 0 && !buffer))
        return outcome(0, "RAND_bytes");
    size_t done = 0;
    while (done < static_cast<size_t>(num)) {
        // getrandom may deliver fewer bytes than asked for, so each round requests only what is
        // still lacking.
        ssize_t got = getrandom(buffer + done, static_cast<size_t>(num) - done, 0);
        if (got < 0) {
            // A signal that arrived before any byte was delivered is no failure; the same request
            // is made again.
            if (errno == EINTR)
                continue;
            return outcome(0, "RAND_bytes");
        }
        done += static_cast<size_t>(got);
    }
    return outcome(1, "RAND_bytes");
}

// Must not go through usable(), which would clear the very queue it reads. Each call removes the
// oldest error and returns it, or 0 when none is left.
unsigned long QEL_ERR_get_error(QEL_CTX *) {
    return ERR_get_error();
}

void QEL_ERR_error_string_n(QEL_CTX *, unsigned long e, char *buffer, size_t length) {
    if (buffer && length)
        ERR_error_string_n(e, buffer, length);
}
