// The SOAP channel's settings, address checks, TLS and time-outs.
#include "hsm/cluster/soap_security.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <vector>

#include "stdsoap2.h"

#include "hsm/cluster/node_info.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/cluster/nodeset_repository.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

const char *const HSM_COMM_SETTINGS_FILE = NSR_CONFIG_DIR "/hsmcomm.conf";

namespace {

pthread_mutex_t g_settingsMutex = PTHREAD_MUTEX_INITIALIZER;
std::string g_settingsPath = HSM_COMM_SETTINGS_FILE;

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
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (host == nullptr || *host == '\0' || getaddrinfo(host, nullptr, &hints, &res) != 0)
        return out;
    // IPv4 first: the dispatchers of the other nodes are reached by name.
    for (int pass = 0; pass < 2; ++pass)
        for (struct addrinfo *a = res; a != nullptr; a = a->ai_next) {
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
struct SenderCache {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    bool valid = false;
    struct timespec ctime = {0, 0};
    std::set<std::string> addresses;
    time_t failedAt = 0; // a fetch of a missing copy failed then
};
SenderCache &g_senders = *new SenderCache;

bool nodeSetChangeTime(struct timespec &out) {
    struct stat st;
    if (stat(NSR_CONFIG_DIR "/" NSR_NODESET_FILE, &st) != 0)
        return false;
    out = st.st_ctim;
    return true;
}

} // namespace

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

int hsmCommLoadSettings(HSMCommSettings &out, std::string *why) {
    const char *fn = "hsmCommLoadSettings";
    out = HSMCommSettings();
    std::string path = hsmCommSettingsPath();
    std::string reason;
    auto fail = [&](const std::string &r) {
        TRACE(TR_SMVERBOSE, "(%s): %s: %s\n", fn, path.c_str(), r.c_str());
        if (why != nullptr)
            *why = path + ": " + r;
        return -1;
    };
    struct stat st;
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
        if (strchr(line, '\n') == nullptr && !feof(f)) {
            rc = fail("line " + std::to_string(lineNo) + " is too long");
            break;
        }
        char *hash = strchr(line, '#');
        if (hash != nullptr)
            *hash = '\0';
        char name[4096], value[4096], extra[2];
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
            ok = inet_pton(AF_INET, value, buf) == 1 || inet_pton(AF_INET6, value, buf) == 1;
            out.clusterAddress = v;
        } else if (strcasecmp(name, "CertificateFile") == 0) {
            ok = v[0] == '/';
            out.certificateFile = v;
        } else if (strcasecmp(name, "CAFile") == 0) {
            ok = v[0] == '/';
            out.caFile = v;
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
    if (rc == 0 && out.tls() != !out.caFile.empty())
        rc = fail("CertificateFile and CAFile go together");
    if (rc != 0)
        out = HSMCommSettings();
    return rc;
}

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
    soap->connect_timeout = settings.connectTimeout;
    soap->send_timeout = settings.sendTimeout;
    soap->recv_timeout = settings.receiveTimeout;
}

int hsmCommServerTls(struct soap *soap, const HSMCommSettings &settings) {
    if (!settings.tls())
        return 0;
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
    if (who.empty())
        return false;
    if (who == ownAddress)
        return true;
    struct timespec now = {0, 0};
    bool haveTime = nodeSetChangeTime(now);
    pthread_mutex_lock(&g_senders.mutex);
    // Without a private copy it is fetched (the administration command),
    // after a failed fetch not again for a while.
    bool pause = !haveTime && g_senders.failedAt != 0 && time(nullptr) - g_senders.failedAt < 10;
    if (!pause && (!g_senders.valid || !haveTime || now.tv_sec != g_senders.ctime.tv_sec ||
                   now.tv_nsec != g_senders.ctime.tv_nsec)) {
        NodeInformations nodes;
        int rc = -1;
        // The private copy is replaced only as a whole, so it can be read
        // without the private lock; without one it is fetched.
        try {
            rc = haveTime ? nodes.ParseFile(NSR_CONFIG_DIR "/" NSR_NODESET_FILE)
                          : nodes.ReadNodeInformation();
        } catch (const std::exception &e) {
            TRACE(TR_SM, "(%s): Caught exception: \"%s\"\n", "hsmCommSenderAllowed", e.what());
            rc = -1;
        }
        g_senders.addresses.clear();
        g_senders.valid = false;
        g_senders.failedAt = rc == 0 || haveTime ? 0 : time(nullptr);
        if (rc == 0) {
            for (const auto &[id, info] : nodes.nodes())
                for (const std::string &a : resolve(info.Hostname))
                    g_senders.addresses.insert(a);
            g_senders.valid = haveTime;
            g_senders.ctime = now;
        }
    }
    bool allowed = g_senders.addresses.count(who) != 0;
    pthread_mutex_unlock(&g_senders.mutex);
    if (!allowed)
        TRACE(TR_SM, "(%s): refused a call from %s: not a host of the node set\n",
              "hsmCommSenderAllowed", who.c_str());
    return allowed;
}

void hsmCommForgetSenders() {
    pthread_mutex_lock(&g_senders.mutex);
    g_senders.valid = false;
    g_senders.addresses.clear();
    pthread_mutex_unlock(&g_senders.mutex);
}
