// The SOAP channel's settings, address checks, TLS and time-outs.
#include "foundation/strings.h"
#include "foundation/xml_attribute_counter.h"
#include "hsm/cluster/soap_security.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <set>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "stdsoap2.h"

#include "hsm/cluster/node_info.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/cluster/nodeset_repository.h"
#include "messages/trace.h"
#include "platform/platform_functions.h"

// Settles who may use the daemons' SOAP interface and how its messages are vouched for. The
// settings file is read into HSMCommSettings, which choose between TLS with certificates on both
// sides and plain connections whose requests carry a keyed hash made with a shared secret file.
// That hash is the work of a runtime plugin: its hooks collect the body on both sides, the caller
// sends nonce and hash as an HTTP header, and the server recomputes the hash before it accepts the
// request. Beside this, a cache of the node set, guarded by its own mutex, answers which addresses
// and host names belong to nodes. Settings must be loaded before the functions that take them, and
// the plugin must be registered on a context before that context connects or receives.
static const char trSrcFile[] = __FILE_NAME__;

const char *const HSM_COMM_SETTINGS_FILE = NSR_CONFIG_DIR "/hsmcomm.conf";
const char *const HSM_COMM_SECRET_FILE = "/usr/opk/vrexfs/var/repository/hsmcomm.key";

namespace {

pthread_mutex_t g_settingsMutex = PTHREAD_MUTEX_INITIALIZER;
// Read and written under g_settingsMutex; readers take a copy, so a later change of the path does
// not touch a load that is under way.
std::string g_settingsPath = HSM_COMM_SETTINGS_FILE;

// At most six digits are taken, so atoi cannot overflow: "999999" is the largest value. "0",
// "000", "+5" and "1.5" are refused. For a zero, out has already been overwritten when false is
// returned, so the caller must discard it.
bool parseSeconds(const std::string &v, int &out) {
    if (v.empty() || v.size() > 6)
        return false;
    for (char c : v)
        if (c < '0' || c > '9')
            return false;
    out = atoi(v.c_str());
    return out > 0;
}

// The addresses of a host name, as text; empty when it does not resolve.
std::vector<std::string> resolve(const char *host) {
    std::vector<std::string> out;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // With a socket type given, getaddrinfo lists an address once instead of once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (host == nullptr || *host == '\0' || getaddrinfo(host, nullptr, &hints, &res) != 0)
        return out;
    // IPv4 first: the dispatchers of the other nodes are reached by name.
    for (int pass = 0; pass < 2; ++pass)
        for (struct addrinfo *a = res; a != nullptr; a = a->ai_next) {
            // Emptied for each entry, so an entry of the family that this pass does not handle
            // adds nothing to the list.
            char text[INET6_ADDRSTRLEN] = "";
            if (pass == 0 && a->ai_family == AF_INET)
                inet_ntop(AF_INET, &((struct sockaddr_in *)a->ai_addr)->sin_addr, text, sizeof text);
            else if (pass == 1 && a->ai_family == AF_INET6)
                inet_ntop(AF_INET6, &((struct sockaddr_in6 *)a->ai_addr)->sin6_addr, text,
                          sizeof text);
            if (*text != '\0')
                out.push_back(text);
        }
    freeaddrinfo(res);
    return out;
}

// The address of a peer as text; an IPv4 address mapped into IPv6 is given
// in its IPv4 form.
std::string peerText(const struct sockaddr_storage &peer, socklen_t len) {
    char text[INET6_ADDRSTRLEN] = "";
    // The length is checked before the cast, so a shorter address is not read past its end. Such
    // an address, or one of another family, gives the empty string, which the callers must not
    // take for a match.
    if (peer.ss_family == AF_INET && len >= (socklen_t)sizeof(struct sockaddr_in)) {
        inet_ntop(AF_INET, &((const struct sockaddr_in &)peer).sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6 && len >= (socklen_t)sizeof(struct sockaddr_in6)) {
        const struct in6_addr &a = ((const struct sockaddr_in6 &)peer).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    return text;
}

// The node set's addresses, resolved when the private copy changed.  The
// dispatcher thread reads them until the process ends, so the cache is
// never destroyed.
struct SenderNode {
    std::vector<std::string> addresses;
    int watchPort = 0;
};
struct SenderCache {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // True only while the contents come from the private copy whose change time is in ctime;
    // otherwise the next refreshSenders reads again.
    bool valid = false;
    struct timespec ctime = {0, 0};
    std::set<std::string> addresses;
    std::map<std::string, SenderNode> nodes; // by host name in lower case
    std::string ownAddress;                  // of this node's host name
    time_t failedAt = 0;  // a fetch of a missing copy failed then
    time_t fetchedAt = 0; // the last fetch for a name the copy did not know
};
SenderCache &g_senders = *new SenderCache;

// The change time is used, not the modification time, because replacing the file alters it and a
// program cannot set it back with utimes. False means that the copy cannot be examined, which
// callers treat as missing.
bool nodeSetChangeTime(struct timespec &out) {
    struct stat st;
    if (stat(NSR_CONFIG_DIR "/" NSR_NODESET_FILE, &st) != 0)
        return false;
    out = st.st_ctim;
    return true;
}

// Folds ASCII letters without regard to the locale. The keys of the node map and the names looked
// up both pass through here, so "NodeA" and "nodea" meet in one record.
std::string lower(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return out;
}

// Reads the node set into the cache when the private copy changed.  The
// cache's mutex is held.
void refreshSenders() {
    struct timespec now = {0, 0};
    // Taken before the file is read: if the copy is replaced in between, the older time is
    // remembered and the next call sees a difference and reads again. The other order could keep
    // old contents under the new time.
    bool haveTime = nodeSetChangeTime(now);
    // Without a private copy it is fetched (the administration command),
    // after a failed fetch not again for a while.
    bool pause = !haveTime && g_senders.failedAt != 0 && time(nullptr) - g_senders.failedAt < 10;
    // During the pause the cache stays as the failed fetch left it, empty. After a failure at
    // second 100, calls up to 109 return here and 110 tries again; a private copy that appears
    // earlier ends the pause at once.
    if (pause || (g_senders.valid && haveTime && now.tv_sec == g_senders.ctime.tv_sec &&
                  now.tv_nsec == g_senders.ctime.tv_nsec))
        return;
    NodeInformations nodes;
    int rc = -1;
    // The private copy is replaced only as a whole, so it can be read
    // without the private lock; without one it is fetched.
    try {
        // An unchanged copy has been dealt with above, so this runs for a new or changed copy, for
        // one whose last read failed, or when there is none.
        rc = haveTime ? nodes.ParseFile(NSR_CONFIG_DIR "/" NSR_NODESET_FILE)
                      : nodes.ReadNodeInformation();
    } catch (const std::exception &e) {
        TRACE(TR_SM, "(%s): Caught exception: \"%s\"\n", "refreshSenders", e.what());
        rc = -1;
    }
    // The old contents go even when the read failed, so a node set that cannot be read matches no
    // address, rather than going on with hosts that may have left it.
    g_senders.addresses.clear();
    g_senders.nodes.clear();
    g_senders.ownAddress.clear();
    g_senders.valid = false;
    // The pause is for failed fetches alone. A copy that exists but does not parse sets none, and
    // since valid stays false it is parsed again at the next call.
    g_senders.failedAt = rc == 0 || haveTime ? 0 : time(nullptr);
    if (rc == 0) {
        for (const auto &[id, info] : nodes.nodes()) {
            SenderNode &n = g_senders.nodes[lower(info.Hostname)];
            n.addresses = resolve(info.Hostname);
            n.watchPort = info.VudwatchPort;
            // The first address is an IPv4 one when the host has any, because resolve lists those
            // first. hsmCommBindAddress picks in the same way, so calls leave from the address the
            // node listens on by default.
            if (id == getMyInstanceNo() && !n.addresses.empty())
                g_senders.ownAddress = n.addresses.front();
            for (const std::string &a : n.addresses)
                g_senders.addresses.insert(a);
        }
        // After a fetch there is no change time to compare with, so the entry is usable now but
        // not valid, and the next call looks at the private copy.
        g_senders.valid = haveTime;
        g_senders.ctime = now;
    }
}

// The record of host with that watch-daemon port; false when the node set
// has none (read again once, at most once a second, when the copy has none).
bool findSender(const std::string &host, unsigned port, SenderNode &out) {
    pthread_mutex_lock(&g_senders.mutex);
    refreshSenders();
    auto matches = [&] {
        auto it = g_senders.nodes.find(lower(host));
        // Ports of zero or less are ruled out before the cast; a stored -1 would otherwise become
        // 4294967295 and could equal a port given by a caller.
        if (it == g_senders.nodes.end() || it->second.watchPort <= 0 ||
            (unsigned)it->second.watchPort != port)
            return false;
        out = it->second;
        return true;
    };
    bool found = matches();
    // The second of the last fetch is noted before the lock is given up, so other threads that
    // miss the same name in that second do not start a fetch of their own; they answer from what
    // the cache holds.
    if (!found && time(nullptr) != g_senders.fetchedAt) {
        // The repository is asked without the cache's lock: the accepting
        // thread checks its callers meanwhile.
        g_senders.fetchedAt = time(nullptr);
        pthread_mutex_unlock(&g_senders.mutex);
        NodeInformations nodes;
        try {
            nodes.ReadNodeInformation(); // makes the private copy current
        } catch (const std::exception &e) {
            TRACE(TR_SM, "(%s): Caught exception: \"%s\"\n", "findSender", e.what());
        }
        pthread_mutex_lock(&g_senders.mutex);
        // Other threads may have changed the cache while it was unlocked, so it is brought up to
        // date and searched afresh; nothing found before the unlock is reused.
        refreshSenders();
        found = matches();
    }
    pthread_mutex_unlock(&g_senders.mutex);
    return found;
}

// ----- The signature of requests ----------------------------------------------

constexpr const char *AUTH_HEADER = "X-VUD-Auth";
// Stands first in the text that is hashed. Both sides must use the same bytes, so a change here
// makes nodes with the old value refuse the requests of those with the new one.
constexpr const char *AUTH_CONTEXT = "VUD-HSMCOMM-1\n";
constexpr const char *AUTH_PLUGIN = "vud-hsmcomm-auth";
constexpr size_t SECRET_BYTES = 32;
constexpr size_t NONCE_BYTES = 16;
// Bounds what a server context stores for a request that has not been checked yet.
constexpr size_t MAX_SIGNED_BODY = 1024 * 1024;
// The most attributes (and namespace declarations) one element of a request
// may carry.  The runtime compares each with every one before it, so a body
// of one element with tens of thousands of them costs a thread many seconds
// before its signature can be checked; the daemons' messages carry a few.
constexpr unsigned MAX_ELEMENT_ATTRIBUTES = 64;

// Two lower-case digits per byte, high half first: 0xa7 gives "a7". The case matters, because
// serverFinalRecv compares the digits as text.
std::string toHex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}


// The hexadecimal MAC of a body under key and nonce.
std::string mac(const std::string &key, const std::string &nonce, const std::string &body) {
    // The nonce has a fixed length and ends with a newline, so the same text cannot be split into
    // another nonce and body.
    std::string text = std::string(AUTH_CONTEXT) + nonce + "\n" + body;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), (int)key.size(), (const unsigned char *)text.data(),
             text.size(), out, &len) == nullptr)
        return "";
    // SHA-256 gives 32 bytes and so 64 digits, the length serverFinalRecv insists on. A failure
    // above gives "", which both callers must treat as an error and not as a hash.
    return toHex(out, len);
}

// The plugin's state for one context: what was set at registration, the runtime's callbacks that
// the hooks replaced and still call, and the fields of the message in hand, which are reset when a
// new one begins.
struct AuthState {
    bool server = false;
    bool sign = false;
    std::string key;
    // Calling side: the address its connections leave from ("" any).
    std::string source;
    SOAP_SOCKET (*open)(struct soap *, const char *, const char *, int) = nullptr;
    // Calling side: the body of the request being counted, the header.
    bool counting = false;
    // Filled at the end of the counting pass and emptied when it is sent, so one signature goes
    // out with one request.
    std::string header;
    int (*posthdr)(struct soap *, const char *, const char *) = nullptr;
    // Serving side: the header received, the body after the HTTP header.
    int (*parsehdr)(struct soap *, const char *, const char *) = nullptr;
    int (*parse)(struct soap *) = nullptr;
    bool parsed = false;
    // Set when a body was refused on arrival, for its size or its attributes. What was collected
    // has been thrown away, so serverFinalRecv must refuse without computing a hash.
    bool tooLong = false;
    // The attributes of the body's elements, counted as the body arrives.
    XmlAttributeCounter attributes{MAX_ELEMENT_ATTRIBUTES};
    std::string received;
    std::string body;

    ~AuthState() {
        psWipe(key.data(), key.size());
    }
};

// Null when the plugin is not registered on the context; the hooks check for it before they use
// the state.
AuthState *authState(struct soap *soap) {
    return static_cast<AuthState *>(soap_lookup_plugin(soap, AUTH_PLUGIN));
}

// The runtime forgets its source address after every connect: set again
// before each.
SOAP_SOCKET clientOpen(struct soap *soap, const char *endpoint, const char *host, int port) {
    AuthState *a = authState(soap);
    if (a == nullptr || a->open == nullptr) {
        soap->error = SOAP_PLUGIN_ERROR;
        return SOAP_INVALID_SOCKET;
    }
    // The runtime keeps this pointer without copying, so it must point into the state, which lasts
    // as long as the plugin, and not to a local string. Null leaves the choice of address to the
    // system.
    soap->client_addr = a->source.empty() ? nullptr : a->source.c_str();
    return a->open(soap, endpoint, host, port);
}

// The runtime produces a message twice, first to count its length and then to send it. The body is
// collected in the counting pass, since the signature must be ready before the HTTP header is
// written, and the header goes out before the body.
int clientInitSend(struct soap *soap) {
    AuthState *a = authState(soap);
    if (a != nullptr && a->sign && (soap->mode & SOAP_IO_LENGTH) != 0) {
        a->counting = true;
        a->body.clear();
        a->header.clear();
    }
    return SOAP_OK;
}

int clientPrepareSend(struct soap *soap, const char *s, size_t n) {
    AuthState *a = authState(soap);
    // The mode is tested again so that the bytes of the sending pass are not added to the body a
    // second time.
    if (a != nullptr && a->sign && a->counting && (soap->mode & SOAP_IO_LENGTH) != 0)
        a->body.append(s, n);
    return SOAP_OK;
}

// Closes the counting pass: hashes the collected body under a fresh nonce and leaves the result
// for clientPostHeader. Without random bytes or a hash it returns an error, so the request does
// not go out unsigned.
int clientFinalSend(struct soap *soap) {
    AuthState *a = authState(soap);
    if (a == nullptr || !a->counting)
        return SOAP_OK;
    a->counting = false;
    unsigned char nonce[NONCE_BYTES];
    if (!psKernelRandom(nonce, sizeof nonce))
        return soap->error = SOAP_SSL_ERROR;
    std::string n = toHex(nonce, sizeof nonce);
    std::string m = mac(a->key, n, a->body);
    a->body.clear();
    if (m.empty())
        return soap->error = SOAP_SSL_ERROR;
    // 32 digits of nonce, a blank and 64 digits of hash, 97 characters together; serverFinalRecv
    // checks for exactly this shape.
    a->header = n + " " + m;
    return SOAP_OK;
}

int clientPostHeader(struct soap *soap, const char *key, const char *value) {
    AuthState *a = authState(soap);
    if (a == nullptr || a->posthdr == nullptr)
        return SOAP_PLUGIN_ERROR;
    // The runtime ends the HTTP header with a call in which both key and value are null. The
    // signature has to go in just before that; after it, the line would count as part of the body.
    if (key == nullptr && value == nullptr && !a->header.empty()) {
        std::string h = a->header;
        a->header.clear();
        int rc = a->posthdr(soap, AUTH_HEADER, h.c_str());
        if (rc != SOAP_OK)
            return rc;
    }
    return a->posthdr(soap, key, value);
}

// A context may serve several requests on one connection. Without this reset, a request that
// carries no signature would be judged with the header and body of the one before.
int serverInitRecv(struct soap *soap) {
    AuthState *a = authState(soap);
    if (a != nullptr) {
        a->parsed = false;
        a->tooLong = false;
        a->attributes.reset();
        a->received.clear();
        a->body.clear();
    }
    return SOAP_OK;
}

int serverParseHeader(struct soap *soap, const char *key, const char *value) {
    AuthState *a = authState(soap);
    if (a == nullptr || a->parsehdr == nullptr)
        return SOAP_PLUGIN_ERROR;
    if (key != nullptr && strcasecmp(key, AUTH_HEADER) == 0) {
        // A proper value has 97 characters. One of 256 or more is kept as empty, which
        // serverFinalRecv refuses like a missing one; when the header is repeated, the last one
        // counts.
        a->received = value != nullptr && strlen(value) < 256 ? value : "";
        return SOAP_OK;
    }
    return a->parsehdr(soap, key, value);
}

int serverParse(struct soap *soap) {
    AuthState *a = authState(soap);
    if (a == nullptr || a->parse == nullptr)
        return SOAP_PLUGIN_ERROR;
    int rc = a->parse(soap);
    // Set after the runtime's parser returns, so the bytes of the HTTP header itself, which pass
    // through the same receive hook, stay out of the hashed body.
    a->parsed = true; // what arrives from now on is the body
    return rc;
}

int serverPrepareRecv(struct soap *soap, const char *s, size_t n) {
    AuthState *a = authState(soap);
    if (a == nullptr || !a->parsed || a->tooLong)
        return SOAP_OK;
    // A body of exactly 1048576 bytes still passes; the block that would exceed this is not
    // stored, and the blocks after it are ignored.
    if (a->body.size() + n > MAX_SIGNED_BODY) {
        a->tooLong = true;
        a->body.clear();
        return soap->error = SOAP_EOM;
    }
    // Counted before the runtime parses them: an element of more than
    // MAX_ELEMENT_ATTRIBUTES is refused as it arrives.
    if (!a->attributes.feed(s, n)) {
        a->tooLong = true;
        a->body.clear();
        TRACE(TR_SM, "(%s): refused a request from %s: an element of more than %u attributes\n",
              "hsmCommServerAuth", peerText(soap->peer.storage, (socklen_t)soap->peerlen).c_str(),
              MAX_ELEMENT_ATTRIBUTES);
        return soap->error = SOAP_SYNTAX_ERROR;
    }
    // The bytes are kept as they came, before XML parsing, because the caller hashed the same raw
    // bytes; a different blank or line end would change the hash.
    a->body.append(s, n);
    return SOAP_OK;
}

int serverFinalRecv(struct soap *soap) {
    AuthState *a = authState(soap);
    bool good = false;
    if (a != nullptr && !a->tooLong) {
        const std::string &r = a->received;
        size_t blank = r.find(' ');
        // The first blank must stand at index 32 and the whole value must be 97 long, so the
        // substr and the 64-byte comparison below stay inside the string.
        if (blank == 2 * NONCE_BYTES && r.size() == blank + 1 + 64) {
            std::string expected = mac(a->key, r.substr(0, blank), a->body);
            // The length test catches the empty string of a failed hash before 64 bytes are
            // compared. CRYPTO_memcmp takes the same time wherever the first difference lies, so
            // the answer's delay does not tell how many digits were right.
            good = expected.size() == 64 &&
                   CRYPTO_memcmp(expected.data(), r.data() + blank + 1, 64) == 0;
        }
        a->body.clear();
    }
    if (good)
        return SOAP_OK;
    TRACE(TR_SM, "(%s): refused a request from %s: not signed with the node set's secret\n",
          "hsmCommServerAuth", peerText(soap->peer.storage, (socklen_t)soap->peerlen).c_str());
    return soap_sender_fault(soap, "The request is not authenticated", nullptr);
}

// A copied context needs a state of its own, since authDelete runs for both and a shared pointer
// would be freed twice. Settings and saved callbacks are taken over; the fields of the message in
// hand start empty.
int authCopy(struct soap *, struct soap_plugin *dst, struct soap_plugin *src) {
    const AuthState *from = static_cast<const AuthState *>(src->data);
    AuthState *to = new (std::nothrow) AuthState;
    if (to == nullptr)
        return SOAP_EOM;
    to->server = from->server;
    to->sign = from->sign;
    to->key = from->key;
    to->source = from->source;
    to->open = from->open;
    to->posthdr = from->posthdr;
    to->parsehdr = from->parsehdr;
    to->parse = from->parse;
    dst->data = to;
    return SOAP_OK;
}

void authDelete(struct soap *, struct soap_plugin *p) {
    delete static_cast<AuthState *>(p->data);
    p->data = nullptr;
}

// Lives for the duration of the registration call only. The key is a pointer to the caller's
// string, which authCreate copies into the state.
struct AuthArg {
    bool server;
    const std::string *key; // null: nothing is signed
    std::string source;
};

int authCreate(struct soap *soap, struct soap_plugin *p, void *arg) {
    const AuthArg *how = static_cast<const AuthArg *>(arg);
    AuthState *a = new (std::nothrow) AuthState;
    if (a == nullptr)
        return SOAP_EOM;
    a->server = how->server;
    a->sign = how->key != nullptr;
    if (a->sign)
        a->key = *how->key;
    a->source = how->source;
    p->id = AUTH_PLUGIN;
    p->data = a;
    p->fcopy = authCopy;
    p->fdelete = authDelete;
    if (a->server && a->sign) {
        // The runtime's callbacks are saved before they are replaced; in the other order
        // serverParseHeader and serverParse would call themselves without end.
        a->parsehdr = soap->fparsehdr;
        a->parse = soap->fparse;
        soap->fparsehdr = serverParseHeader;
        soap->fparse = serverParse;
        soap->fprepareinitrecv = serverInitRecv;
        soap->fpreparerecv = serverPrepareRecv;
        soap->fpreparefinalrecv = serverFinalRecv;
    } else if (!a->server) {
        // Installed for a caller with or without a signature, because the source address has to be
        // set under TLS too.
        a->open = soap->fopen;
        soap->fopen = clientOpen;
    }
    if (!a->server && a->sign) {
        a->posthdr = soap->fposthdr;
        soap->fposthdr = clientPostHeader;
        soap->fprepareinitsend = clientInitSend;
        soap->fpreparesend = clientPrepareSend;
        soap->fpreparefinalsend = clientFinalSend;
    }
    return SOAP_OK;
}

int installAuth(struct soap *soap, const HSMCommSettings &settings, bool server,
                const char *fn) {
    AuthArg arg = {server, nullptr, server ? std::string() : hsmCommClientAddress(settings)};
    // Under TLS the certificates take the place of the signature, so the plugin is needed just to
    // fix a caller's source address. Without one, and for a server, there is nothing to install.
    if (settings.tls() && arg.source.empty())
        return 0;
    std::string key, why;
    if (!settings.tls()) {
        if (hsmCommLoadSecret(settings, key, &why) != 0)
            return -1;
        arg.key = &key;
    }
    int rc = soap_register_plugin_arg(soap, authCreate, &arg);
    // The state now holds its own copy, so this one is wiped whether or not the registration
    // worked.
    psWipe(key.data(), key.size());
    if (rc != SOAP_OK) {
        TRACE(TR_SM, "(%s): the signature of requests cannot be set up\n", fn);
        return -1;
    }
    return 0;
}

} // namespace

// Null brings back the default path. Settings already loaded are not changed; the next
// hsmCommLoadSettings uses the new path.
void hsmCommSetSettingsPath(const char *path) {
    pthread_mutex_lock(&g_settingsMutex);
    g_settingsPath = path != nullptr ? path : HSM_COMM_SETTINGS_FILE;
    pthread_mutex_unlock(&g_settingsMutex);
}

std::string hsmCommSettingsPath() {
    pthread_mutex_lock(&g_settingsMutex);
    std::string p = g_settingsPath;
    pthread_mutex_unlock(&g_settingsMutex);
    return p;
}

// A missing file is no error and gives the defaults. After a failure out holds the defaults again,
// not the lines read so far, so a caller must go by the return value to tell the two cases apart.
int hsmCommLoadSettings(HSMCommSettings &out, std::string *why) {
    const char *fn = "hsmCommLoadSettings";
    out = HSMCommSettings();
    out.secretFile = HSM_COMM_SECRET_FILE;
    std::string path = hsmCommSettingsPath();
    std::string reason;
    auto fail = [&](const std::string &r) {
        TRACE(TR_SMVERBOSE, "(%s): %s: %s\n", fn, path.c_str(), r.c_str());
        if (why != nullptr)
            *why = path + ": " + r;
        return -1;
    };
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path is refused below as not being
    // a regular file.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return 0;
        return fail(strerror(errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("not a regular file owned by root and writable by root only");
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return fail(strerror(errno));
    char line[4096];
    int lineNo = 0;
    int rc = 0;
    while (rc == 0 && fgets(line, sizeof line, f) != nullptr) {
        lineNo++;
        // A piece without a newline before the end of the file means that the line did not fit in
        // the buffer; its rest would otherwise be read as a line of its own. A last line without a
        // newline is accepted.
        if (strchr(line, '\n') == nullptr && !feof(f)) {
            rc = fail("line " + std::to_string(lineNo) + " is too long");
            break;
        }
        char *hash = strchr(line, '#');
        if (hash != nullptr)
            *hash = '\0';
        char name[4096], value[4096], extra[2];
        // The third field is there to detect surplus words: "SendTimeout 20 30" gives 3 and is
        // refused, a name alone gives 1. An empty line, or one that was all comment, gives -1 and
        // is skipped. The widths keep each word inside its array.
        int n = sscanf(line, "%4095s %4095s %1s", name, value, extra);
        if (n <= 0)
            continue;
        if (n != 2) {
            rc = fail("line " + std::to_string(lineNo) + ": a name and one value expected");
            break;
        }
        std::string nm = name, v = value;
        bool ok = true;
        if (strcasecmp(name, "ClusterAddress") == 0) {
            unsigned char buf[sizeof(struct in6_addr)];
            // The conversion serves as a check and its result is dropped; host names are refused,
            // and the address is kept as it was written.
            ok = inet_pton(AF_INET, value, buf) == 1 || inet_pton(AF_INET6, value, buf) == 1;
            out.clusterAddress = v;
        } else if (strcasecmp(name, "CertificateFile") == 0) {
            // A relative path would depend on the working directory of the process. v has at least
            // one character, because sscanf matched a word.
            ok = v[0] == '/';
            out.certificateFile = v;
        } else if (strcasecmp(name, "CAFile") == 0) {
            ok = v[0] == '/';
            out.caFile = v;
        } else if (strcasecmp(name, "SecretFile") == 0) {
            ok = v[0] == '/';
            out.secretFile = v;
        } else if (strcasecmp(name, "ConnectTimeout") == 0) {
            ok = parseSeconds(v, out.connectTimeout);
        } else if (strcasecmp(name, "SendTimeout") == 0) {
            ok = parseSeconds(v, out.sendTimeout);
        } else if (strcasecmp(name, "ReceiveTimeout") == 0) {
            ok = parseSeconds(v, out.receiveTimeout);
        } else {
            rc = fail("line " + std::to_string(lineNo) + ": unknown setting " + nm);
            break;
        }
        if (!ok)
            rc = fail("line " + std::to_string(lineNo) + ": bad value for " + nm);
    }
    fclose(f);
    // Either file without the other is refused, so a half-finished TLS set-up does not quietly
    // fall back to plain connections.
    if (rc == 0 && out.tls() != !out.caFile.empty())
        rc = fail("CertificateFile and CAFile go together");
    if (rc != 0) {
        out = HSMCommSettings();
        out.secretFile = HSM_COMM_SECRET_FILE;
    }
    return rc;
}

namespace {

// Makes the secret file when it is missing: a file of its own in the same
// directory, linked to the name only when no other process made it first.
int makeSecret(const std::string &path, std::string &reason) {
    std::string temp = path + ".XXXXXX";
    // mkostemp replaces the six X in temp itself, so temp is the real name from here on.
    int fd = mkostemp(temp.data(), O_CLOEXEC); // 0600, created anew
    if (fd < 0) {
        reason = std::string("cannot be made: ") + strerror(errno);
        return -1;
    }
    unsigned char secret[SECRET_BYTES];
    std::string text;
    bool ok = psKernelRandom(secret, sizeof secret);
    if (ok) {
        text = toHex(secret, sizeof secret) + "\n";
        // Mode, contents and fsync come before the link, so the final name does not appear on a
        // file that is still being written.
        ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size() &&
             fsync(fd) == 0;
    }
    // Saved at once, because the wiping and the close that follow may change errno before the
    // reason is put together.
    int err = errno;
    psWipe(secret, sizeof secret);
    psWipe(text.data(), text.size());
    close(fd);
    // link fails when the name exists, where rename would replace a secret that other processes
    // already use. EEXIST therefore counts as success: the other process's file stands and the
    // caller reads that one.
    if (ok && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        err = errno;
        ok = false;
    }
    unlink(temp.c_str());
    if (!ok) {
        reason = std::string("cannot be made: ") + strerror(err);
        return -1;
    }
    TRACE(TR_SM, "(%s): made the node set's secret %s\n", "hsmCommLoadSecret", path.c_str());
    return 0;
}

// The secret last read, with the file it came from as it was then: handed
// out again while the file is the same (same inode, size, times, owner and
// mode), read again otherwise.  The checks of the file hold for it, since
// any change of owner or mode changes its change time.
struct KeptSecret {
    std::mutex mu;
    std::string path;
    struct stat file {};
    std::string key;
};

// Made at the first use and not destroyed, so threads still running at process exit can go on
// using it.
KeptSecret &keptSecret() {
    static KeptSecret *k = new KeptSecret;
    return *k;
}

bool sameSecretFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

int loadSecretFile(const std::string &path, std::string &key, std::string *why, struct stat *figures);

} // namespace

int hsmCommLoadSecret(const HSMCommSettings &settings, std::string &key, std::string *why) {
    const std::string path = settings.secretFile.empty() ? HSM_COMM_SECRET_FILE : settings.secretFile;
    KeptSecret &kept = keptSecret();
    // Held while the file is read or made, so threads of one process do not do this side by side.
    std::lock_guard<std::mutex> lock(kept.mu);
    struct stat now;
    // lstat makes a symbolic link put in the file's place fail this test; it then goes to
    // loadSecretFile, which refuses it.
    if (!kept.key.empty() && kept.path == path && lstat(path.c_str(), &now) == 0 &&
        S_ISREG(now.st_mode) && sameSecretFile(now, kept.file)) {
        key = kept.key;
        return 0;
    }
    // clear alone would leave the bytes in memory. If the read below fails, nothing is kept and
    // the next call tries the file again.
    if (!kept.key.empty())
        psWipe(kept.key.data(), kept.key.size());
    kept.key.clear();
    struct stat figures {};
    if (loadSecretFile(path, key, why, &figures) != 0)
        return -1;
    kept.path = path;
    // These are the figures of the opened file, not those taken by name above, so they belong to
    // the very bytes in the key even if the name was given to another file meanwhile.
    kept.file = figures;
    kept.key = key;
    return 0;
}

namespace {

// Reads and checks the secret file; the file's figures as it was read in
// *figures.
int loadSecretFile(const std::string &path, std::string &key, std::string *why, struct stat *figures) {
    std::string reason;
    auto fail = [&](const std::string &r) {
        TRACE(TR_SM, "(%s): %s: %s\n", "hsmCommLoadSecret", path.c_str(), r.c_str());
        if (why != nullptr)
            *why = path + ": " + r;
        key.clear();
        return -1;
    };
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (makeSecret(path, reason) != 0)
            return fail(reason);
        // Opened by name again, because the file there may be the one another process made first.
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return fail(strerror(errno));
    struct stat st;
    // Examined through the descriptor, so the checks hold for the file that is read, whatever the
    // name points to later. Modes 0600 and 0400 pass, 0640 does not: even reading by others is
    // refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        close(fd);
        return fail("not a regular file owned by root and open to root only");
    }
    *figures = st;
    // Room for the 64 digits and a line end of two characters. A surplus digit makes the length
    // differ from 64 and is refused below; a failed read counts as length 0 and ends the same way.
    char buf[2 * SECRET_BYTES + 2];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    size_t len = n > 0 ? (size_t)n : 0;
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
        len--;
    bool ok = len == 2 * SECRET_BYTES;
    key.assign(SECRET_BYTES, '\0');
    // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167. The loop stops after the first pair
    // with a bad digit, and the partly filled key is wiped below.
    for (size_t i = 0; ok && i < SECRET_BYTES; ++i) {
        int hi = HexDigitValue(buf[2 * i]), lo = HexDigitValue(buf[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        key[i] = (char)(hi * 16 + lo);
    }
    psWipe(buf, sizeof buf);
    if (!ok) {
        psWipe(key.data(), key.size());
        return fail("does not hold 64 hexadecimal digits");
    }
    return 0;
}

} // namespace

int hsmCommClientAuth(struct soap *soap, const HSMCommSettings &settings) {
    return installAuth(soap, settings, false, "hsmCommClientAuth");
}

int hsmCommServerAuth(struct soap *soap, const HSMCommSettings &settings) {
    return installAuth(soap, settings, true, "hsmCommServerAuth");
}

// The configured address wins; otherwise this node's host name is looked up in the node set and
// resolved. On failure address is left as it was.
int hsmCommBindAddress(const HSMCommSettings &settings, std::string &address) {
    const char *fn = "hsmCommBindAddress";
    if (!settings.clusterAddress.empty()) {
        address = settings.clusterAddress;
        return 0;
    }
    int16_t me = getMyInstanceNo();
    if (me <= 0) {
        TRACE(TR_SM, "(%s): getInstanceNo() failed!\n", fn);
        return -1;
    }
    NodeInformations nodes;
    try {
        if (nodes.ReadNodeInformation() != 0) {
            TRACE(TR_SM, "(%s): Failed to read NSR Nodeset information\n", fn);
            return -1;
        }
    } catch (const std::exception &e) {
        TRACE(TR_SM, "(%s): Caught exception: \"%s\"\n", fn, e.what());
        return -1;
    }
    // Points into nodes, which must therefore live until the last use of n below.
    NodeInfo *n = nodes.FindNodeInfo(me);
    if (n == nullptr) {
        TRACE(TR_SM, "(%s): Failed to find nodeID(%d) in the NodeInformations!\n", fn, me);
        return -1;
    }
    std::vector<std::string> addrs = resolve(n->Hostname);
    if (addrs.empty()) {
        TRACE(TR_SM, "(%s): the host name \"%s\" of this node has no address\n", fn, n->Hostname);
        return -1;
    }
    address = addrs.front();
    TRACE(TR_SMVERBOSE, "(%s): cluster address of %s: %s\n", fn, n->Hostname, address.c_str());
    return 0;
}

void hsmCommApplyTimeouts(struct soap *soap, const HSMCommSettings &settings) {
    // The runtime takes positive values as seconds and 0 as no time-out. Since parseSeconds
    // refuses 0, the settings file cannot switch a time-out off.
    soap->connect_timeout = settings.connectTimeout;
    soap->send_timeout = settings.sendTimeout;
    soap->recv_timeout = settings.receiveTimeout;
}

int hsmCommServerTls(struct soap *soap, const HSMCommSettings &settings) {
    if (!settings.tls())
        return 0;
    // The caller must show a certificate that the CA file vouches for, and the protocol is TLS 1.2
    // or 1.3. One file supplies both the certificate and its private key, without a password.
    if (soap_ssl_server_context(soap,
                                SOAP_SSL_REQUIRE_CLIENT_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3,
                                settings.certificateFile.c_str(), nullptr, settings.caFile.c_str(),
                                nullptr, nullptr, nullptr, nullptr) != SOAP_OK) {
        const char *s = soap_fault_string(soap);
        TRACE(TR_SM, "(%s): TLS set-up failed: %s\n", "hsmCommServerTls", s != nullptr ? s : "");
        return -1;
    }
    return 0;
}

int hsmCommClientTls(struct soap *soap, const HSMCommSettings &settings) {
    if (!settings.tls())
        return 0;
    // The mirror of hsmCommServerTls: the server's certificate is checked against the CA file, and
    // this side's own certificate is at hand because the server demands one.
    if (soap_ssl_client_context(soap,
                                SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3,
                                settings.certificateFile.c_str(), nullptr, settings.caFile.c_str(),
                                nullptr, nullptr) != SOAP_OK) {
        const char *s = soap_fault_string(soap);
        TRACE(TR_SM, "(%s): TLS set-up failed: %s\n", "hsmCommClientTls", s != nullptr ? s : "");
        return -1;
    }
    return 0;
}

bool hsmCommSenderAllowed(const struct sockaddr_storage &peer, socklen_t len,
                          const std::string &ownAddress) {
    std::string who = peerText(peer, len);
    // Tested first, because ownAddress may be empty too and an unreadable peer address would then
    // equal it.
    if (who.empty())
        return false;
    // Calls from this node pass without the cache, so they work even while the node set cannot be
    // read.
    if (who == ownAddress)
        return true;
    pthread_mutex_lock(&g_senders.mutex);
    refreshSenders();
    bool allowed = g_senders.addresses.count(who) != 0;
    pthread_mutex_unlock(&g_senders.mutex);
    if (!allowed)
        TRACE(TR_SM, "(%s): refused a call from %s: not a host of the node set\n",
              "hsmCommSenderAllowed", who.c_str());
    return allowed;
}

// Empty when no address is configured and the node set has no usable record of this node;
// installAuth then leaves the source address open. The other nodes compare the address a call
// comes from with what this node's host name resolves to.
std::string hsmCommClientAddress(const HSMCommSettings &settings) {
    if (!settings.clusterAddress.empty())
        return settings.clusterAddress;
    pthread_mutex_lock(&g_senders.mutex);
    refreshSenders();
    std::string a = g_senders.ownAddress;
    pthread_mutex_unlock(&g_senders.mutex);
    return a;
}

bool hsmCommIsPeer(const std::string &host, unsigned port) {
    SenderNode n;
    if (findSender(host, port, n))
        return true;
    TRACE(TR_SM, "(%s): %s:%u is no node of the node set\n", "hsmCommIsPeer", host.c_str(), port);
    return false;
}

// Checks that a message comes from the node it names. The name and port must belong to the node
// set first; then the certificate decides under TLS, and the peer's address on a plain connection.
bool hsmCommSenderIs(struct soap *soap, const std::string &ownAddress, const std::string &host,
                     unsigned port) {
    const char *fn = "hsmCommSenderIs";
    std::string who = peerText(soap->peer.storage, (socklen_t)soap->peerlen);
    SenderNode n;
    if (!findSender(host, port, n)) {
        TRACE(TR_SM, "(%s): refused a message from %s in the name of %s:%u: no node of the node set\n",
              fn, who.c_str(), host.c_str(), port);
        return false;
    }
    bool same = false;
    SSL *ssl = static_cast<SSL *>(soap->ssl);
    if (ssl != nullptr) {
        // The name the verified certificate gives.
        X509 *cert = SSL_get1_peer_certificate(ssl);
        // SSL_get_verify_result also reports X509_V_OK when the peer sent no certificate, hence
        // the null test before it. X509_check_host gives 1 for a match, 0 for none and a negative
        // number for an error, so the result is compared with 1.
        same = cert != nullptr && SSL_get_verify_result(ssl) == X509_V_OK &&
               X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1;
        // SSL_get1_peer_certificate returned a reference of its own, which has to be released
        // here; a null pointer is accepted.
        X509_free(cert);
    } else {
        for (const std::string &a : n.addresses)
            same = same || a == who;
        // This node's own processes reach its dispatchers at their address.
        if (!same && who == ownAddress) {
            int16_t me = getMyInstanceNo();
            NodeInformations nodes;
            try {
                NodeInfo *mine = me > 0 && nodes.ParseFile(NSR_CONFIG_DIR "/" NSR_NODESET_FILE) == 0
                                     ? nodes.FindNodeInfo(me)
                                     : nullptr;
                // The own address speaks for this node's host name alone, so a local process
                // cannot pass for another node. A failed read or an exception leaves same false,
                // and the message is refused.
                same = mine != nullptr && strcasecmp(mine->Hostname, host.c_str()) == 0;
            } catch (const std::exception &e) {
                TRACE(TR_SM, "(%s): Caught exception: \"%s\"\n", fn, e.what());
            }
        }
    }
    if (!same)
        TRACE(TR_SM, "(%s): refused a message from %s in the name of %s:%u: another node\n", fn,
              who.c_str(), host.c_str(), port);
    return same;
}

// With valid false the next refreshSenders reads the private copy even if its change time is the
// same. The pause after a failed fetch is not lifted by this.
void hsmCommForgetSenders() {
    pthread_mutex_lock(&g_senders.mutex);
    g_senders.valid = false;
    g_senders.addresses.clear();
    pthread_mutex_unlock(&g_senders.mutex);
}
