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
//   SecretFile       the node set's shared secret (default
//                    /usr/opk/vrexfs/var/repository/hsmcomm.key)
//   ConnectTimeout, SendTimeout, ReceiveTimeout   seconds (10, 10, 60)
// With CertificateFile set, every dispatcher runs over TLS and demands a
// certificate of its callers, and every call checks the certificate of the
// node it calls (its host name included).  The file counts only when it is a
// regular file owned by root that no one else may write; any other file, or
// a setting it does not know, makes the channel refuse to start.  A missing
// file means the defaults and no TLS.
//
// Without TLS every request carries the HTTP header
//   X-VUD-Auth: <nonce> <mac>
// the nonce 32 hexadecimal digits, the mac the hexadecimal HMAC-SHA256 with
// the node set's secret over "VUD-HSMCOMM-1\n" <nonce> "\n" and the bytes
// of the HTTP body; a dispatcher serves no request without a good one.  The
// secret (64 hexadecimal digits, 32 bytes) lives in a file of the directory
// the nodes share, root's and readable by root only; the first daemon or
// command that finds it missing makes it (never logged or shown).
//
// Who sent a message is the connection's peer, never a name in the body: a
// responsiveness message names its sender's host and port, and is served
// only when that is a node of the node set with that watch-daemon port and
// the connection comes from that node (its address without TLS, its
// certificate's name with TLS).
#pragma once

#include <string>
#include <sys/socket.h>

struct soap;

struct HSMCommSettings {
    std::string clusterAddress;
    std::string certificateFile;
    std::string caFile;
    std::string secretFile;
    int connectTimeout = 10;
    int sendTimeout = 10;
    int receiveTimeout = 60;

    bool tls() const { return !certificateFile.empty(); }
};

extern const char *const HSM_COMM_SETTINGS_FILE;
extern const char *const HSM_COMM_SECRET_FILE;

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

// The address calls leave from, so that the other nodes see this node's
// address: the setting, else the first address of this node's host name in
// the private node-set copy; "" when there is none (the system chooses).
std::string hsmCommClientAddress(const HSMCommSettings &settings);

// Sets the connect, send and receive time-outs of a context.
void hsmCommApplyTimeouts(struct soap *soap, const HSMCommSettings &settings);

// A listening context's TLS set-up (callers must present a certificate the
// CA signed); a calling context's (the callee's certificate and host name
// are checked, its own certificate is presented).  0, or -1 (traced).
int hsmCommServerTls(struct soap *soap, const HSMCommSettings &settings);
int hsmCommClientTls(struct soap *soap, const HSMCommSettings &settings);

// The node set's secret (its 32 bytes), made when the file is missing.  0,
// or -1 when it cannot be made or the file cannot be trusted (a regular
// file owned by root, no rights for group and others, 64 hexadecimal
// digits); traced, message in why.
int hsmCommLoadSecret(const HSMCommSettings &settings, std::string &key, std::string *why = nullptr);

// Makes a calling context speak for this node: its connections leave from
// hsmCommClientAddress, and without TLS every request it sends is signed
// with the node set's secret.  0, or -1 (traced) when the secret is missing.
int hsmCommClientAuth(struct soap *soap, const HSMCommSettings &settings);
// Makes a listening context (and every connection's copy of it) refuse a
// request without a good signature; nothing with TLS.  0 or -1 (traced).
int hsmCommServerAuth(struct soap *soap, const HSMCommSettings &settings);

// The checks of a served connection (soap a connection's context,
// ownAddress the address its dispatcher binds): true when host and port
// name a node of the node set with that watch-daemon port and the
// connection comes from that node (its certificate's name with TLS, else
// its address); true for hsmCommIsPeer when they name a node of the node
// set with that port.  The node set is read again once when the names do
// not match the private copy.  A refusal is traced.
bool hsmCommSenderIs(struct soap *soap, const std::string &ownAddress, const std::string &host,
                     unsigned port);
bool hsmCommIsPeer(const std::string &host, unsigned port);

// True when the caller's address is an address of a host of the node set
// or the address this node binds.  The node set's addresses are resolved
// again whenever the private node-set copy changed.
bool hsmCommSenderAllowed(const struct sockaddr_storage &peer, socklen_t len,
                          const std::string &ownAddress);
// Forgets the resolved addresses (tests).
void hsmCommForgetSenders();
