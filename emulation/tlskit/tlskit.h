// The security kit's yrn_ calls: TLS environments, client secure sockets over
// an already connected descriptor, the partner certificate's data elements
// and the kit's error codes.  Built over OpenSSL.
//
// Every call returns a kit code: YRN_OK (0) or one of the codes below.
#ifndef EMULATION_TLSKIT_TLSKIT_H
#define EMULATION_TLSKIT_TLSKIT_H

#include <cstddef>

extern "C" {

// An environment or a secure socket; opaque to the caller.
typedef void *yrn_handle;

// Environment enumerations (attribute id, value).
enum {
    YRN_SESSION_TYPE = 402,
    YRN_CLIENT_SESSION = 507,
    YRN_CLIENT_AUTH_TYPE = 410,
    YRN_SERVER_AUTHENTICATION = 534,
    YRN_FIPS_MODE = 415,
    YRN_FIPS_MODE_ON = 544,
    YRN_BASE_CRYPTO = 416,
    YRN_BASE_CRYPTO_QEL = 547,
    YRN_SOCKET_MUTEX = 424,
    YRN_SOCKET_MUTEX_OFF = 591,
};

// Buffers of an environment or a secure socket.
enum {
    YRN_KEYRING_FILE = 201,
    YRN_KEYRING_STASH_FILE = 204,
    YRN_V3_CIPHER_SPECS = 206,
    YRN_CONNECTION_CIPHER_SPEC = 207,
    YRN_CONNECTION_PROTOCOL = 208,
    YRN_TLS_CIPHER_SPECS = 218,
    // The name (DNS name or IP address) the client dialled; the handshake
    // checks it against the server's certificate.
    YRN_PEER_NAME = 302,
};

// Numeric values of a secure socket.
enum {
    YRN_FD = 300,
    YRN_LAST_VALIDATION_ERROR = 311,
};

// Certificate information and its data elements.
enum {
    YRN_PARTNER_CERT_INFO = 700,
    YRN_CERT_COMMON_NAME = 610,
    YRN_CERT_SUBJECT_DN = 616,
    YRN_CERT_ISSUER_DN = 656,
    YRN_CERT_DNSNAME = 673,
    YRN_CERT_IPADDR = 676,
};

// Kit codes.
enum {
    YRN_OK = 0,
    YRN_ERR_INTERNAL = 1,
    YRN_ERR_BAD_HANDLE = 2,
    YRN_ERR_BAD_ARGUMENT = 3,
    YRN_ERR_BAD_STATE = 4,
    YRN_ERR_NO_MEMORY = 5,
    YRN_ERR_KEYDB_READ = 102,
    YRN_ERR_KEYDB_NOT_FOUND = 202,
    YRN_ERR_SOCKET_IO = 406,
    YRN_ERR_NO_TRUSTED_CERT = 408,
    YRN_ERR_HANDSHAKE = 410,
    YRN_ERR_NO_COMMON_PROTOCOL = 414,
    YRN_ERR_BAD_CIPHER_SPEC = 501,
    YRN_ERR_FIPS_UNAVAILABLE = 502,
    YRN_ATTRIBUTE_NOT_AVAILABLE = 701,
    // Certificate validation errors (YRN_LAST_VALIDATION_ERROR).
    YRN_VALIDATION_SELF_SIGNED = 575008,
    YRN_VALIDATION_UNKNOWN_ISSUER = 575009,
    YRN_VALIDATION_CHAIN = 575010,
    YRN_VALIDATION_NOT_YET_VALID = 575016,
    YRN_VALIDATION_EXPIRED = 575017,
    YRN_VALIDATION_REVOKED = 575018,
    YRN_VALIDATION_NAME_MISMATCH = 575020,
    YRN_VALIDATION_OTHER = 575030,
};

// One element of a certificate: text values are zero-terminated (the
// length excludes the zero), an IP address is 4 or 16 raw bytes.
typedef struct {
    int cert_data_id;
    unsigned char *cert_data;
    int cert_data_l;
} yrn_cert_data_elem;

int yrn_environment_open(yrn_handle *env);
// Loads the key database and fixes the environment's settings; attributes
// cannot be changed afterwards.
int yrn_environment_init(yrn_handle env);
// Closes the environment and sets *env to null.  Secure sockets opened on it
// must be closed first.
int yrn_environment_close(yrn_handle *env);

int yrn_attribute_set_enum(yrn_handle h, int id, int value);
int yrn_attribute_set_buffer(yrn_handle h, int id, const char *buf, int len);
// *buf points into the handle and stays valid until the handle is closed;
// the length excludes the zero the text ends with.
int yrn_attribute_get_buffer(yrn_handle h, int id, const char **buf, int *len);
int yrn_attribute_set_numeric_value(yrn_handle h, int id, int value);
int yrn_attribute_get_numeric_value(yrn_handle h, int id, int *value);

int yrn_secure_soc_open(yrn_handle env, yrn_handle *soc);
// The client handshake on the descriptor set with YRN_FD (blocking).
int yrn_secure_soc_init(yrn_handle soc);
// Reads up to len bytes; a count of 0 means the partner closed the session.
int yrn_secure_soc_read(yrn_handle soc, char *buf, int len, int *count);
int yrn_secure_soc_write(yrn_handle soc, const char *buf, int len, int *count);
// Ends the session (without closing the descriptor) and sets *soc to null.
int yrn_secure_soc_close(yrn_handle *soc);

// The partner certificate's elements, in one block freed with
// yrn_attribute_free_cert_info.
int yrn_attribute_get_cert_info(yrn_handle soc, int id, yrn_cert_data_elem **elems, int *count);
int yrn_attribute_free_cert_info(yrn_handle soc, yrn_cert_data_elem **elems);

// The text of a kit code; never null.
const char *yrn_strerror(int code);
}

#endif
