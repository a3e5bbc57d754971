// What keeps the SOAP channel between the space-management daemons to the
// nodes of the cluster: the settings of the channel, the address a
// dispatcher binds, the check of a caller's address against the hosts of the
// node set, TLS with both ends verified when certificates are configured,
// and the time-outs of every connection.
//
// The settings file (default /etc/pelk/Tarnwell/config/hsmcomm.conf) holds
// one setting a line, name and value separated by blanks; "#" starts a
// comment.  Names:
//   ClusterAddress   the numeric address this node's dispatchers bind
//                    (default: the address of this node's node-set host name)
//   CertificateFile  PEM file with this node's private key and certificate
//   CAFile           PEM file with the certificates that sign the nodes'
//   ConnectTimeout, SendTimeout, ReceiveTimeout   seconds (10, 10, 60)
// With CertificateFile set, every dispatcher runs over TLS and demands a
// certificate of its callers, and every call checks the certificate of the
// node it calls (its host name included).  The file counts only when it is a
// regular file owned by root that no one else may write; any other file, or
// a setting it does not know, makes the channel refuse to start.  A missing
// file means the defaults and no TLS.
#pragma once

#include <string>
#include <sys/socket.h>

struct soap;

struct HSMCommSettings {
    std::string clusterAddress;
    std::string certificateFile;
    std::string caFile;
    int connectTimeout = 10;
    int sendTimeout = 10;
    int receiveTimeout = 60;

    bool tls() const { return !certificateFile.empty(); }
};

extern const char *const HSM_COMM_SETTINGS_FILE;

// The file the settings are read from (tests point it elsewhere); the
// default when path is null.
void hsmCommSetSettingsPath(const char *path);
std::string hsmCommSettingsPath();

// Reads the settings: 0 (defaults when there is no file), -1 when the file
// cannot be trusted or holds a bad line (traced, message in why).
int hsmCommLoadSettings(HSMCommSettings &out, std::string *why = nullptr);

// The numeric address this node's dispatchers bind: the setting, else the
// first IPv4 address of this node's host name in the node set.  0 or -1.
int hsmCommBindAddress(const HSMCommSettings &settings, std::string &address);

// Sets the connect, send and receive time-outs of a context.
void hsmCommApplyTimeouts(struct soap *soap, const HSMCommSettings &settings);

// A listening context's TLS set-up (callers must present a certificate the
// CA signed); a calling context's (the callee's certificate and host name
// are checked, its own certificate is presented).  0, or -1 (traced).
int hsmCommServerTls(struct soap *soap, const HSMCommSettings &settings);
int hsmCommClientTls(struct soap *soap, const HSMCommSettings &settings);

// True when the caller's address is an address of a host of the node set
// or the address this node binds.  The node set's addresses are resolved
// again whenever the private node-set copy changed.
bool hsmCommSenderAllowed(const struct sockaddr_storage &peer, socklen_t len,
                          const std::string &ownAddress);
// Forgets the resolved addresses (tests).
void hsmCommForgetSenders();
