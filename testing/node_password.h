// The node's server password as the client keeps it with PASSWORDACCESS
// GENERATE: one record per server stanza in the password file.
#pragma once

#include <string>
#include <vector>

#include "session/password_file.h"

namespace vudtest {

// Writes node's password for server into the password file file; 0 or the
// failure of dsSetPassword.
inline int writeNodePassword(const std::string &file, const char *server = "SRV1",
                             const char *node = "NODEA", const char *password = "SECRET") {
    pswdFileInfo info{};
    std::vector<char> path(file.begin(), file.end());
    path.resize(path.size() + 16, '\0');
    info.path = path.data();
    psSetUpCryptoKey(info.key, node);
    info.keyReady = 1;
    return dsSetPassword(&info, PSWD_TYPE_SERVER, nullptr, nullptr, password, node, server, nullptr,
                         nullptr, nullptr, file.c_str());
}

} // namespace vudtest
