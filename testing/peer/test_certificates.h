// Certificates made for tests with the OpenSSL API: a certificate authority,
// server certificates it signs and self-signed ones, as PEM text.  Never
// part of a program.
#pragma once

#include <string>

namespace vudpeer {

struct PemPair {
    std::string cert; // PEM certificate
    std::string key;  // PEM private key (unencrypted)
};

// A self-signed certificate with the subject "O=<org>,CN=<cn>" and, when sans
// is not empty, the subject alternative names in OpenSSL's text form
// ("DNS:srv1.lab.test,IP:127.0.0.1").  isCa marks it as a certificate
// authority.  Empty texts when the library fails.
PemPair makeSelfSigned(const std::string &cn, const std::string &sans,
                       const std::string &org = "Lab", bool isCa = false);

// A certificate for cn and sans issued by the authority ca; its key is an
// EC P-256 key, or a 2048-bit RSA key with rsaKey (for the cipher suites
// with RSA key exchange).
PemPair makeIssued(const PemPair &ca, const std::string &cn, const std::string &sans,
                   const std::string &org = "Lab", bool rsaKey = false);

// Writes text to path (replacing the file); false on failure.
bool writeTextFile(const std::string &path, const std::string &text);

} // namespace vudpeer
