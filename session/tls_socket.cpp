// The TLS layer of the TCP communication method over the security kit.
#include "session/tls_socket.h"

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/option_files_access.h"
#include "options/option_manager.h"
#include "platform/file_primitives.h"
#include "platform/install_paths.h"
#include "session/comm_tcp.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

// Runs the TLS side of a TCP connection through one process-wide kit environment and one secure
// socket handle per connection. A layer is obtained from newSock, which does everything in the
// constructor: it sets up the shared environment if needed, performs the handshake on the
// connected socket and checks the certificate against the dialled address. The constructor cannot
// return a failure, so it leaves the reason in rc and the caller has to look there before sending
// or receiving. Afterwards send and recv pass data through the kit under a lock held by the layer,
// and delSock ends the layer. The environment outlives single connections until globalCleanup
// closes it.
static const char trSrcFile[] = __FILE_NAME__;

// Serves both as the label in the error text and as the key by which setError recognises
// certificate validation codes, so the constructor must pass this very text.
const char validationFunc[] = "yrn_get_last_validation_error";

// True only after setUpEnvironment has succeeded completely. The constructor uses it to decide
// whether to set up, and the destructor to decide whether secure sockets may still be closed.
bool YRNit::envIsLoaded = false;
yrn_handle YRNit::envHandle = nullptr;
MutexDesc *YRNit::initMutex = nullptr;

namespace {
// Serialises the creation and destruction of initMutex itself.
pthread_mutex_t initMutexGuard = PTHREAD_MUTEX_INITIALIZER;
const char kKeyDbName[] = "vudcert.kdb";
} // namespace

// The base class carries no data: its send and recv report -50, the same code that setError gives
// for an ordinary read or write failure.
int SSLsock::send(const char *, int, int *) {
    return -50;
}
int SSLsock::recv(char *, int, int *) {
    return -50;
}
int SSLsock::getConnInfo(char *) {
    return 0;
}

// Returns nullptr only when the memory is missing. After a failed handshake the caller still gets
// a layer, with the reason in rc, and has to pass it to delSock like a working one.
SSLsock *SSLsock::newSock(int socket, const char *serverAddress) {
    void *mem = VUD_CALLOC(1, sizeof(YRNit));
    if (mem == nullptr)
        return nullptr;
    return new (mem) YRNit(socket, serverAddress);
}

// Counterpart of newSock: the object was built by placement new in VUD_CALLOC memory, so the
// destructor is called by hand and the memory goes back through VUD_FREE. A plain delete would
// give it to the wrong allocator. A null layer is accepted.
void SSLsock::delSock(SSLsock *layer) {
    if (layer == nullptr)
        return;
    layer->~SSLsock();
    VUD_FREE(layer);
}

void SSLsock::globalCleanup() {
    YRNit::globalCleanup();
}

// Puts the shared state back to its starting point, so a later connection creates the mutex and
// the environment anew. A layer that is still alive afterwards finds envIsLoaded false in its
// destructor and leaves its secure socket handle alone.
void YRNit::globalCleanup() {
    pthread_mutex_lock(&initMutexGuard);
    if (envIsLoaded)
        yrn_environment_close(&envHandle);
    envIsLoaded = false;
    if (initMutex != nullptr) {
        pkDestroyMutex(initMutex);
        initMutex = nullptr;
    }
    pthread_mutex_unlock(&initMutexGuard);
}

// Finds an existing key database and hands its path to the caller, who frees it with VUD_FREE. For
// a ctCLAPI client the installation directory is tried first, and a missing file there is no error
// but leads on to the BA directory. Returns 102 when memory runs out and -363 when no file is
// found; *nameOut is then nullptr.
int YRNit::getKeyDbName(char **nameOut) {
    *nameOut = nullptr;
    char *name = nullptr;
    clientOptions *opts = optGetThreadOptionP();
    if (opts != nullptr && opts->clientType == ctCLAPI) {
        const char *dir = optfile::installDir(opts);
        size_t len = dir != nullptr ? strlen(dir) : 0;
        // Drops one trailing slash because one is added below. "/opt/x/" has 7 characters, so len
        // becomes 6 and the result is "/opt/x/vudcert.kdb", which takes 6 + 1 + 12 = 19 bytes
        // including the terminating zero counted by sizeof.
        if (len > 0 && dir[len - 1] == '/')
            --len;
        name = static_cast<char *>(VUD_MALLOC(len + 1 + sizeof kKeyDbName));
        if (name == nullptr)
            return 102;
        memcpy(name, dir, len);
        name[len] = '/';
        memcpy(name + len + 1, kKeyDbName, sizeof kKeyDbName);
        TRACE(TR_COMM, "key database name is '%s'\n", name);
        if (!psFileExists(name)) {
            TRACE(TR_COMM, "key database file '%s' does not exist\n", name);
            VUD_FREE(name);
            // Clearing the pointer is what sends control into the fallback below.
            name = nullptr;
        }
    }
    if (name == nullptr) {
        char dir[PATH_MAX];
        int rc = psGetBADir(dir, sizeof dir);
        if (rc != 0) {
            TRACE(TR_COMM, "Cannot get BA directory, rc = %d\n", rc);
            return -363;
        }
        size_t len = strlen(dir);
        name = static_cast<char *>(VUD_MALLOC(len + sizeof kKeyDbName));
        if (name == nullptr)
            return 102;
        memcpy(name, dir, len);
        // No slash is put between the two parts here, unlike above, so the directory has to arrive
        // with its own trailing slash.
        memcpy(name + len, kKeyDbName, sizeof kKeyDbName);
        if (!psFileExists(name)) {
            TRACE(TR_COMM, "key database file '%s' does not exist\n", name);
            VUD_FREE(name);
            return -363;
        }
    }
    *nameOut = name;
    return 0;
}

// Replaces the stored text with a copy. The old text is freed first, so errorText itself must not
// be passed in.
void YRNit::setErrorStr(const char *text) {
    if (errorText != nullptr)
        VUD_FREE(errorText);
    errorText = StrDup(text);
}

// Turns a kit code into errorText and rc. Every path leaves rc nonzero, which lets callers return
// it directly as their failure result. With log set, the error is also written as message 1579;
// send and recv leave it off.
void YRNit::setError(int code, const char *label, bool log) {
    const char *kitText = yrn_strerror(code);
    // The first snprintf only measures: it returns the length without the terminating zero, hence
    // need + 1 for the allocation and the second call.
    int need = snprintf(nullptr, 0, "%s returned %d: '%s'", label, code, kitText);
    if (errorText != nullptr)
        VUD_FREE(errorText);
    errorText = need >= 0 ? static_cast<char *>(VUD_MALLOC(need + 1)) : nullptr;
    if (errorText != nullptr)
        snprintf(errorText, need + 1, "%s returned %d: '%s'", label, code, kitText);
    else
        errorText = StrDup("out of memory");
    TRACE(TR_COMM, "setError(): %s\n", errorText != nullptr ? errorText : "out of memory");
    // Validation codes have a numbering of their own and must be told apart by the label before
    // the general codes are looked at. For example, 575009 with this label gives -367, while the
    // same number under another label would end in the last branch.
    if (strcmp(label, validationFunc) == 0) {
        // The kit checks the dialled name during the handshake; its name
        // mismatch is the layer's own identity failure.
        if (code == YRN_VALIDATION_NAME_MISMATCH)
            rc = -369;
        else if (code >= 575008 && code <= 575010)
            rc = -367;
        else if (code >= 575016 && code <= 575018)
            rc = -368;
        else
            rc = -370;
    } else if (code == 102 || code == 202) {
        rc = -363;
    } else if (code == 408) {
        rc = -364;
    } else if (code == 414) {
        rc = -365;
    } else {
        // Reached only by codes without a mapping of their own. Set-up steps pass log as true and
        // get -362, while send and recv get -50. Code 414 gives -365 in either case.
        rc = log ? -362 : -50;
    }
    if (log) {
        // The message text is allocated for the caller, who only has to free it here.
        char *msg = nullptr;
        nlLogMessage(&msg, 1579, label, code, kitText);
        if (msg != nullptr)
            VUD_FREE(msg);
    }
}

// Opens the shared environment, sets its attributes and initialises it last, since the attributes
// have to be in place by then. The constructor calls it with initMutex held. It returns 0 or the
// nonzero rc; once the environment is open, every failure closes it again, so that the next
// connection can start from the beginning.
int YRNit::setUpEnvironment() {
    // The runtime library has to be loaded before the first kit call. Nothing is open yet, so this
    // failure has nothing to close.
    if (psLoadFunctions() != 0) {
        setErrorStr("could not load YRNit runtime library");
        rc = -366;
        return rc;
    }
    int code = yrn_environment_open(&envHandle);
    if (code != 0) {
        setError(code, "yrn_environment_open", true);
        return rc;
    }
    struct Step {
        int id, value;
        const char *label;
    };
    // Common exit for failures after the environment was opened. The error is recorded before the
    // close, and the returned rc is the one setError has just chosen from the code.
    auto fail = [&](int c, const char *label) {
        setError(c, label, true);
        yrn_environment_close(&envHandle);
        return rc;
    };
    const Step first[] = {
        {YRN_SESSION_TYPE, YRN_CLIENT_SESSION, "yrn_attribute_set_enum, YRN_CLIENT_SESSION"},
        {YRN_CLIENT_AUTH_TYPE, YRN_SERVER_AUTHENTICATION,
         "yrn_attribute_set_enum, YRN_CLIENT_AUTH_TYPE"},
    };
    for (const Step &s : first)
        if ((code = yrn_attribute_set_enum(envHandle, s.id, s.value)) != 0)
            return fail(code, s.label);
    char *keyDb = nullptr;
    int krc = getKeyDbName(&keyDb);
    if (krc != 0) {
        TRACE(TR_COMM, "Could not get key db name, rc = %d\n", krc);
        // Keeps the result of getKeyDbName, 102 or -363, instead of going through setError,
        // because this is not a kit code.
        rc = krc;
        yrn_environment_close(&envHandle);
        return rc;
    }
    int len = static_cast<int>(strlen(keyDb));
    code = yrn_attribute_set_buffer(envHandle, YRN_KEYRING_FILE, keyDb, len);
    if (code != 0) {
        VUD_FREE(keyDb);
        return fail(code, "setting the keyring file name");
    }
    // The stash file lies beside the key database and differs only in its ending: "vudcert.kdb"
    // becomes "vudcert.sth". Both endings have three characters, so len holds for both names.
    if (len >= 3)
        memcpy(keyDb + len - 3, "sth", 3);
    code = yrn_attribute_set_buffer(envHandle, YRN_KEYRING_STASH_FILE, keyDb, len);
    VUD_FREE(keyDb);
    if (code != 0)
        return fail(code, "setting the keyring stash file name");
    if ((code = yrn_attribute_set_enum(envHandle, YRN_BASE_CRYPTO, YRN_BASE_CRYPTO_QEL)) != 0)
        return fail(code, "setting the base crypto to QEL");
    if (TEST_SSLFIPSMODE.set &&
        (code = yrn_attribute_set_enum(envHandle, YRN_FIPS_MODE, YRN_FIPS_MODE_ON)) != 0)
        return fail(code, "setting the fips mode enabled");
    // The default is a single cipher, the one getConnInfo shows as AES-256. The test option
    // replaces this list rather than adding to it.
    const char *v3 = "35";
    if (TEST_SSLV3CIPHER.set && TEST_SSLV3CIPHER.text != nullptr) {
        v3 = TEST_SSLV3CIPHER.text;
        TRACE(TR_COMM, "%s: setting V3 cipher specs '%s'\n", "YRNit::YRNit", v3);
    }
    if ((code = yrn_attribute_set_buffer(envHandle, YRN_V3_CIPHER_SPECS, v3, (int)strlen(v3))) != 0)
        return fail(code, "setting the V3 cipher specs");
    // Without this test option the attribute is not set at all, so the kit's own choice of TLS
    // ciphers stays in force.
    if (TEST_SSLTLSCIPHER.set && TEST_SSLTLSCIPHER.text != nullptr &&
        (code = yrn_attribute_set_buffer(envHandle, YRN_TLS_CIPHER_SPECS, TEST_SSLTLSCIPHER.text,
                                         (int)strlen(TEST_SSLTLSCIPHER.text))) != 0)
        return fail(code, "setting the TLS cipher specs");
    if (TEST_SSLMUTEXOFF.set &&
        (code = yrn_attribute_set_enum(envHandle, YRN_SOCKET_MUTEX, YRN_SOCKET_MUTEX_OFF)) != 0)
        return fail(code, "turning off the socket mutex");
    if ((code = yrn_environment_init(envHandle)) != 0)
        return fail(code, "yrn_environment_init");
    return 0;
}

// Each failure returns early with rc set and leaves a layer that can still be destroyed.
YRNit::YRNit(int socket, const char *serverAddress) {
    // Created before anything can fail, because the destructor acquires ioLock even for a layer
    // whose set-up stopped halfway.
    ioLock = pkCreateMutex();
    pthread_mutex_lock(&initMutexGuard);
    if (initMutex == nullptr)
        initMutex = pkCreateMutex();
    // The pointer is copied under the guard, so the acquire and the releases below work on the
    // same mutex. The guard itself is held only for this moment and not during the much longer
    // environment set-up.
    MutexDesc *m = initMutex;
    pthread_mutex_unlock(&initMutexGuard);
    if (m != nullptr)
        pkAcquireMutex(m);
    // Tested with initMutex held, so that of several first connections one does the set-up and the
    // others wait for its outcome. After a failure the flag stays false and the next connection
    // tries again, for instance once the key database is in place.
    if (!envIsLoaded) {
        if (setUpEnvironment() != 0) {
            if (m != nullptr)
                pkReleaseMutex(m);
            return;
        }
        envIsLoaded = true;
    }
    if (m != nullptr)
        pkReleaseMutex(m);

    int code = yrn_secure_soc_open(envHandle, &secureSocket);
    if (code != 0) {
        setError(code, "yrn_secure_soc_open", true);
        return;
    }
    // The descriptor and the peer name have to be set before the handshake, which uses both. Each
    // step runs only if the one before returned 0, so code holds the first failure when it is
    // examined below.
    code = yrn_attribute_set_numeric_value(secureSocket, YRN_FD, socket);
    if (code == 0)
        code = yrn_attribute_set_buffer(secureSocket, YRN_PEER_NAME, serverAddress,
                                        serverAddress != nullptr ? (int)strlen(serverAddress) : -1);
    if (code == 0) {
        // A server that accepts the connection and never answers ends the
        // handshake after the set-up time-out; the socket's own time-outs
        // are back in place afterwards.
        timeval oldRecv{}, oldSend{};
        socklen_t rl = sizeof oldRecv, sl = sizeof oldSend;
        // The time-outs are changed only if both old values could be read, as they could not be
        // put back otherwise.
        bool haveOld = getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &oldRecv, &rl) == 0 &&
                       getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &oldSend, &sl) == 0;
        timeval limit{static_cast<time_t>(commSetupSeconds()), 0};
        if (haveOld) {
            setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
        code = yrn_secure_soc_init(secureSocket);
        // Restored after a failed handshake as well as a successful one, since the socket belongs
        // to the caller.
        if (haveOld) {
            setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &oldRecv, sizeof oldRecv);
            setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &oldSend, sizeof oldSend);
        }
    }
    if (code != 0) {
        // A failed handshake may have a more exact cause in the last validation error, which is
        // preferred because setError can then tell certificate problems apart. Starting from 0
        // means that a query which stores nothing falls back to the handshake's own code.
        int validation = 0;
        if (yrn_attribute_get_numeric_value(secureSocket, YRN_LAST_VALIDATION_ERROR, &validation) !=
                YRN_ATTRIBUTE_NOT_AVAILABLE &&
            validation != 0)
            setError(validation, validationFunc, true);
        else
            setError(code, "yrn_secure_soc_init", true);
        yrn_secure_soc_close(&secureSocket);
        return;
    }
    // On a refusal the secure socket stays open until the destructor closes it, and protocol and
    // cipher are not filled in, so getConnInfo has nothing to show.
    if (!verifyPartnerIdentity(serverAddress))
        return;
    const char *p = nullptr;
    int len = 0;
    protocol = StrDup(
        yrn_attribute_get_buffer(secureSocket, YRN_CONNECTION_PROTOCOL, &p, &len) == 0 ? p : "");
    cipher = StrDup(
        yrn_attribute_get_buffer(secureSocket, YRN_CONNECTION_CIPHER_SPEC, &p, &len) == 0 ? p : "");
    TRACE(TR_COMM, "%s: Connected with SSL: %s, cipher spec: %s.\n", "YRNit::YRNit",
          protocol ? protocol : "", cipher ? cipher : "");
    TRACE(TR_COMM, "%s: SSL socket has been initialized\n", "YRNit::YRNit");
}

YRNit::~YRNit() {
    // Waits for a send or recv of another thread to finish with the layer.
    pkAcquireMutex(ioLock);
    if (errorText != nullptr)
        VUD_FREE(errorText);
    errorText = nullptr;
    if (protocol != nullptr)
        VUD_FREE(protocol);
    if (cipher != nullptr)
        VUD_FREE(cipher);
    // The handle is closed only while the environment it was opened from still exists;
    // globalCleanup may have closed that already.
    if (envIsLoaded && secureSocket != nullptr)
        yrn_secure_soc_close(&secureSocket);
    pkReleaseMutex(ioLock);
    pkDestroyMutex(ioLock);
}

// Writes through the kit and returns 0 or the rc chosen by setError; the kit stores the number of
// bytes in *count. recv takes the same lock, so one connection never has two kit calls at once,
// and a read waiting for data also holds up a send.
int YRNit::send(const char *data, int length, int *count) {
    pkAcquireMutex(ioLock);
    int result = 0;
    int code = yrn_secure_soc_write(secureSocket, data, length, count);
    if (code != 0) {
        setError(code, "yrn_secure_soc_write", false);
        // Copied while the lock is held: afterwards another thread's failure could change rc, or
        // the layer could be gone.
        result = rc;
    } else {
        TRACE(TR_COMMDETAIL, "YRNit::send(): sent %d bytes\n", *count);
    }
    // Nothing of the layer is touched after this: it may be deleted now.
    pkReleaseMutex(ioLock);
    return result;
}

int YRNit::recv(char *buffer, int length, int *count) {
    pkAcquireMutex(ioLock);
    int result = 0;
    int code = yrn_secure_soc_read(secureSocket, buffer, length, count);
    if (code != 0) {
        setError(code, "yrn_secure_soc_read", false);
        result = rc;
    } else {
        TRACE(TR_COMMDETAIL, "YRNit::recv(): received %d bytes\n", *count);
    }
    // Nothing of the layer is touched after this: it may be deleted now.
    pkReleaseMutex(ioLock);
    return result;
}

// Writes a readable pair to the buffer and returns 1, or returns 0 and leaves the buffer untouched
// when the connection was not completed. "TLSV1" with "35" gives "TLSv1 AES-256". Values are
// compared whole, so one that is not in the tables, such as "TLSV12", is shown as the kit gave it.
int YRNit::getConnInfo(char *buffer) {
    if (protocol == nullptr || cipher == nullptr)
        return 0;
    static const char *const protocols[][2] = {
        {"TLSV1", "TLSv1"}, {"SSLV3", "SSLv3"}, {"SSLV2", "SSLv2"}};
    static const char *const ciphers[][2] = {
        {"35", "AES-256"}, {"2F", "AES-128"}, {"0A", "3DES"}, {"FE", "DES"}, {"FF", "3DES"}};
    const char *p = protocol, *c = cipher;
    for (const auto &m : protocols)
        if (strcmp(protocol, m[0]) == 0)
            p = m[1];
    for (const auto &m : ciphers)
        if (strcmp(cipher, m[0]) == 0)
            c = m[1];
    sprintf(buffer, "%s %s", p, c);
    return 1;
}

// Compares a certificate name with the dialled name without regard to case. The pattern may hold
// one "*", which stands for zero or more characters within the leftmost label: "s*.example.com"
// matches "s.example.com" and "s1.example.com", but not "s.t.example.com". Null or empty input
// never matches.
bool YRNit::matchDNS(const char *pattern, const char *name) {
    if (pattern == nullptr || name == nullptr || *pattern == '\0' || *name == '\0')
        return false;
    if (strcasecmp(pattern, name) == 0) {
        TRACE(TR_COMM, "%s: complete match found - '%s' and '%s'!\n", "YRNit::matchDNS", pattern,
              name);
        return true;
    }
    const char *star = strchr(pattern, '*');
    if (star == nullptr || strchr(star + 1, '*') != nullptr)
        return false;
    size_t prefix = static_cast<size_t>(star - pattern);
    // A wildcard stands only in the leftmost label.
    if (memchr(pattern, '.', prefix) != nullptr) {
        TRACE(TR_COMM, "%s: match %s\n", "YRNit::matchDNS", "not found");
        return false;
    }
    const char *suffix = star + 1;
    size_t suffixLen = strlen(suffix), nameLen = strlen(name);
    // The length test comes first for two reasons: it keeps the suffix pointer inside the name,
    // and it stops prefix and suffix from sharing characters. "ab*ba" against "aba" needs 2 + 2 =
    // 4 characters but has 3, so it fails although both ends agree.
    bool found = nameLen >= prefix + suffixLen && strncasecmp(name, pattern, prefix) == 0 &&
                 strcasecmp(name + nameLen - suffixLen, suffix) == 0;
    if (found) {
        // The characters covered by the star must not include a dot. For "*.example.com" and
        // "a.b.example.com" they are "a.b", so the match is withdrawn.
        for (size_t i = prefix; i < nameLen - suffixLen; ++i)
            if (name[i] == '.')
                found = false;
    }
    TRACE(TR_COMM, "%s: match %s\n", "YRNit::matchDNS", found ? "found!" : "not found");
    return found;
}

// Fetches the server certificate's elements and lets identityNamed judge them. A failed fetch
// takes its rc from setError, a wrong name gives -369.
bool YRNit::verifyPartnerIdentity(const char *serverAddress) {
    yrn_cert_data_elem *elems = nullptr;
    int count = 0;
    int code = yrn_attribute_get_cert_info(secureSocket, YRN_PARTNER_CERT_INFO, &elems, &count);
    if (code != 0) {
        setError(code, "getting certificate information", true);
        return false;
    }
    bool verified = identityNamed(elems, count, serverAddress);
    // Freed only after the verdict, because identityNamed reads the strings in place and keeps no
    // copies.
    yrn_attribute_free_cert_info(secureSocket, &elems);
    if (!verified)
        rc = -369;
    return verified;
}

// Collects what the certificate names in one pass and decides at the end, so the order of the
// elements does not matter. The common name counts only if there is no alternative name of either
// kind: a certificate with common name "srv.example.com" and the DNS name "other.example.com" is
// refused for "srv.example.com".
bool YRNit::identityNamed(const yrn_cert_data_elem *elems, int count, const char *serverAddress) {
    bool cnMatch = false, sanPresent = false, sanMatch = false;
    // An IP address is named only by an IP alternative name, never by a DNS
    // one (a pattern such as "*.0.0.1" would otherwise take it) nor by the
    // common name.
    unsigned char dialledIp[16];
    // Only the success of the conversion matters here; the converted bytes are not used again. The
    // IPv6 branch below converts the address once more for its comparison.
    const bool dialledIsIp =
        serverAddress != nullptr && (inet_pton(AF_INET, serverAddress, dialledIp) == 1 ||
                                     inet_pton(AF_INET6, serverAddress, dialledIp) == 1);
    const char *subject = nullptr, *issuer = nullptr;
    for (int i = 0; i < count; ++i) {
        const char *v = reinterpret_cast<const char *>(elems[i].cert_data);
        switch (elems[i].cert_data_id) {
        case YRN_CERT_COMMON_NAME:
            TRACE(TR_COMMDETAIL, "common name: '%s'\n", v);
            if (serverAddress != nullptr && strcasecmp(v, serverAddress) == 0)
                cnMatch = true;
            break;
        case YRN_CERT_SUBJECT_DN:
            TRACE(TR_COMMDETAIL, "subject DN: '%s'\n", v);
            subject = v;
            break;
        case YRN_CERT_ISSUER_DN:
            TRACE(TR_COMMDETAIL, "issuer DN: '%s'\n", v);
            issuer = v;
            break;
        case YRN_CERT_DNSNAME:
            TRACE(TR_COMMDETAIL, "DNS alternative name: '%s'\n", v);
            sanPresent = true;
            if (!sanMatch && !dialledIsIp)
                sanMatch = matchDNS(v, serverAddress);
            break;
        case YRN_CERT_IPADDR: {
            // Set before the length is looked at, so even an address of unexpected size rules out
            // the common name.
            sanPresent = true;
            const unsigned char *b = elems[i].cert_data;
            if (elems[i].cert_data_l == 4) {
                char ip[16];
                snprintf(ip, sizeof ip, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
                TRACE(TR_COMMDETAIL, "IP alternative name: '%s'\n", ip);
                if (!sanMatch)
                    sanMatch = matchDNS(ip, serverAddress);
            } else if (elems[i].cert_data_l == 16) {
                // An IPv6 address names the server when the dialled address
                // is the same IPv6 address, in whatever text form.
                char ip[INET6_ADDRSTRLEN] = "";
                inet_ntop(AF_INET6, b, ip, sizeof ip);
                TRACE(TR_COMMDETAIL, "IP alternative name: '%s'\n", ip);
                unsigned char dialled[16];
                if (!sanMatch && serverAddress != nullptr &&
                    inet_pton(AF_INET6, serverAddress, dialled) == 1 &&
                    memcmp(dialled, b, sizeof dialled) == 0)
                    sanMatch = true;
            } else {
                TRACE(TR_COMMDETAIL, "IP alternative name of %d bytes\n", elems[i].cert_data_l);
            }
            break;
        }
        default:
            break;
        }
    }
    // Both distinguished names must be present, even if an alternative name has already matched.
    if (subject == nullptr || issuer == nullptr) {
        TRACE(TR_COMM, "%s: subject or isuer DN is NULL\n", "YRNit::verifyPartnerIdentity");
        return false;
    }
    // The kit has already checked the server's name against the
    // certificate during the handshake; this check repeats it on the
    // certificate's elements.  No certificate is exempt from it, the
    // storage server's own self-signed one included: that one is
    // trusted only from the key database and must name the server.
    bool verified = sanMatch || (cnMatch && !sanPresent && !dialledIsIp);
    TRACE(TR_COMM, "%s: Verdict: Identity %s verified!\n", "YRNit::verifyPartnerIdentity",
          verified ? "IS" : "IS NOT");
    return verified;
}
