// The crypto library's QEL_ calls: AES, digests, random bytes, error texts
// and the library's own context and status calls, over OpenSSL libcrypto.
//
// Every call takes the library context first.  The EVP, ERR, OBJ and RAND
// calls otherwise have the argument lists and the success values of the
// OpenSSL functions of the same names without the prefix (success is 1).
// QEL_Init, QEL_Attach, QEL_SetValue, QEL_GetValue, QEL_GetStatus and
// QEL_Cleanup are the library's own and report through a status record.
#pragma once

#include <cstddef>
#include <cstdint>

// Status record.  A major code below QEL_ERROR counts as success.
struct QEL_STATUS {
    uint32_t majRC;
    uint32_t minRC;
    char desc[256];
};

enum : uint32_t { QEL_OK = 0, QEL_WARNING = 1, QEL_ERROR = 2 };

// Minor codes of a failed status.
enum : uint32_t {
    QEL_MIN_NONE = 0,
    QEL_MIN_NO_PATH = 1,      // no library location given
    QEL_MIN_BAD_PATH = 2,     // the location is not a directory
    QEL_MIN_UNSAFE_PATH = 3,  // root process, location not root-owned or writable by others
    QEL_MIN_NO_MEMORY = 4,    // memory for the context ran out
    QEL_MIN_NOT_ATTACHED = 5, // a call on a context that is not attached
    QEL_MIN_BAD_VALUE = 6,    // unknown value identifier or value text
    QEL_MIN_CALL_FAILED = 7   // an EVP, OBJ or RAND call failed
};

// Value identifiers of QEL_SetValue and QEL_GetValue.
enum : int { QEL_FIPS_APPROVED_MODE = 1, QEL_VERSION = 2 };

// Opaque handles.
struct QEL_CTX;
struct QEL_EVP_CIPHER;
struct QEL_EVP_CIPHER_CTX;
struct QEL_EVP_MD;
struct QEL_EVP_MD_CTX;

// The library's own calls.  QEL_Init makes a context for the library found
// at path (a directory); null when none can be made; a context whose status
// failed must still be given to QEL_Cleanup.  The other calls return 1 on
// success and 0 on failure, with the details in the status record.
QEL_CTX *QEL_Init(QEL_STATUS *status, const char *path);
int QEL_Attach(QEL_CTX *ctx, QEL_STATUS *status);
int QEL_SetValue(QEL_CTX *ctx, QEL_STATUS *status, int id, const char *value);
int QEL_GetValue(QEL_CTX *ctx, QEL_STATUS *status, int id, char *buffer, size_t size);
// The status of the calling thread's last call.
int QEL_GetStatus(QEL_CTX *ctx, QEL_STATUS *status);
void QEL_Cleanup(QEL_CTX *ctx);

// Ciphers.
QEL_EVP_CIPHER_CTX *QEL_EVP_CIPHER_CTX_new(QEL_CTX *ctx);
void QEL_EVP_CIPHER_CTX_init(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c);
int QEL_EVP_CIPHER_CTX_cleanup(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c);
void QEL_EVP_CIPHER_CTX_free(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c);
const QEL_EVP_CIPHER *QEL_EVP_get_cipherbyname(QEL_CTX *ctx, const char *name);
int QEL_EVP_CIPHER_key_length(QEL_CTX *ctx, const QEL_EVP_CIPHER *cipher);
int QEL_EVP_CIPHER_block_size(QEL_CTX *ctx, const QEL_EVP_CIPHER *cipher);
int QEL_EVP_CIPHER_type(QEL_CTX *ctx, const QEL_EVP_CIPHER *cipher);
int QEL_EVP_CIPHER_CTX_set_padding(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c, int pad);
int QEL_EVP_EncryptInit(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c, const QEL_EVP_CIPHER *cipher,
                        const unsigned char *key, const unsigned char *iv);
int QEL_EVP_EncryptUpdate(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c, unsigned char *out, int *outl,
                          const unsigned char *in, int inl);
int QEL_EVP_EncryptFinal(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c, unsigned char *out, int *outl);
int QEL_EVP_DecryptInit(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c, const QEL_EVP_CIPHER *cipher,
                        const unsigned char *key, const unsigned char *iv);
int QEL_EVP_DecryptUpdate(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c, unsigned char *out, int *outl,
                          const unsigned char *in, int inl);
int QEL_EVP_DecryptFinal(QEL_CTX *ctx, QEL_EVP_CIPHER_CTX *c, unsigned char *out, int *outl);

// Digests.
const QEL_EVP_MD *QEL_EVP_get_digestbyname(QEL_CTX *ctx, const char *name);
int QEL_EVP_MD_size(QEL_CTX *ctx, const QEL_EVP_MD *md);
QEL_EVP_MD_CTX *QEL_EVP_MD_CTX_new(QEL_CTX *ctx);
void QEL_EVP_MD_CTX_init(QEL_CTX *ctx, QEL_EVP_MD_CTX *m);
void QEL_EVP_MD_CTX_free(QEL_CTX *ctx, QEL_EVP_MD_CTX *m);
int QEL_EVP_DigestInit(QEL_CTX *ctx, QEL_EVP_MD_CTX *m, const QEL_EVP_MD *md);
int QEL_EVP_DigestUpdate(QEL_CTX *ctx, QEL_EVP_MD_CTX *m, const void *data, size_t count);
int QEL_EVP_DigestFinal(QEL_CTX *ctx, QEL_EVP_MD_CTX *m, unsigned char *md, unsigned int *size);

// Object names, random bytes, errors.
const char *QEL_OBJ_nid2sn(QEL_CTX *ctx, int nid);
int QEL_RAND_bytes(QEL_CTX *ctx, unsigned char *buffer, int num);
unsigned long QEL_ERR_get_error(QEL_CTX *ctx);
void QEL_ERR_error_string_n(QEL_CTX *ctx, unsigned long e, char *buffer, size_t length);
