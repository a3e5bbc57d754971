// The trusted agent's outside input, in this process: the caller's argument
// vector checked against the agent's own configuration, and the request
// bytes read from the request pipe by the request chosen.
//
// Input: byte 0 chooses what is read: 0 the argument vector, 1 request 'A',
// 2 request 'B', 3 request 'C' (bits 2-3 give the cipher type).  For the
// argument vector the rest is the caller's arguments, each ended by a zero
// byte (missing ones are empty); for a request it is what the caller writes
// to the request pipe.  The configuration is fixed: installation directory
// /opt/fuzz/bin, node NODE1, server SERVER1, password directory /etc/fuzz;
// the requests work on a password file of the scratch directory that holds
// a node password.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "session/password_file.h"
#include "session/trusted_agent_client.h"
#include "testing/fuzz/fuzz_support.h"
#include "trustedagent/agent_config.h"
#include "trustedagent/agent_requests.h"

namespace {

const char kInstallDir[] = "/opt/fuzz/bin";
const char kNode[] = "NODE1";
const char kServer[] = "SERVER1";

struct Setup {
    puxConfig config{};
    std::string pswdDir, pswdFile;
};

Setup &setup() {
    static Setup *s = [] {
        mpPoolInit();
        auto *n = new Setup;
        snprintf(n->config.installDir, sizeof n->config.installDir, "%s", kInstallDir);
        n->config.optionType = ctCLBackup;
        if (puxNewOptions(&n->config) != 0)
            abort();
        clientOptions *opts = n->config.options;
        snprintf(opts->nodename, sizeof opts->nodename, "%s", kNode);
        snprintf(opts->servername, sizeof opts->servername, "%s", kServer);
        psSetPswdFileOption("/etc/fuzz", nullptr, n->config.pswdFile);
        n->pswdDir = vudfuzz::scratchDir();
        char file[PSWD_PATH_SIZE];
        psSetPswdFileOption(n->pswdDir.c_str(), nullptr, file);
        n->pswdFile = file;
        return n;
    }();
    return *s;
}

// A password-file record of the agent's, as its main makes it.
struct Info {
    explicit Info(const std::string &path) {
        info.path = static_cast<char *>(malloc(path.size() + 13));
        memcpy(info.path, path.c_str(), path.size() + 1);
    }
    ~Info() { free(info.path); }
    pswdFileInfo info{};
};

void checkArguments(const uint8_t *data, size_t size) {
    // Each argument in a buffer of its own length, so that a read past one
    // is seen.
    std::vector<std::vector<char>> args(TA_ARG_COUNT);
    size_t at = 0;
    for (auto &a : args) {
        size_t end = at;
        while (end < size && data[end] != 0)
            end++;
        a.assign(data + std::min(at, size), data + end);
        a.push_back('\0');
        at = end < size ? end + 1 : size;
    }
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const char *reason = nullptr;
    puxCheckCaller(&setup().config, argv.data(), &reason);
}

void request(unsigned which, uint8_t cryptoType, const uint8_t *data, size_t size) {
    Setup &s = setup();
    // The node's password, stored again each time: request 'C' may replace it.
    {
        Info store(s.pswdFile);
        if (dsSetPassword(&store.info, PSWD_TYPE_SERVER, nullptr, nullptr, "secret9", kNode,
                          kServer, s.pswdDir.c_str(), kInstallDir, nullptr,
                          s.pswdFile.c_str()) != 0)
            abort();
    }
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        abort();
    // The replies are never read: a write that would block fails instead.
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    size_t done = 0;
    while (done < size) {
        ssize_t w = write(in[1], data + done, size - done);
        if (w <= 0)
            abort();
        done += static_cast<size_t>(w);
    }
    close(in[1]);

    Info agent(s.pswdFile);
    char node[sizeof kNode];
    memcpy(node, kNode, sizeof kNode);
    puxRequest_t req{};
    req.info = &agent.info;
    req.node = node;
    req.server = kServer;
    req.pswdDir = s.pswdDir.c_str();
    req.dsDir = kInstallDir;
    req.pswdFile = s.pswdFile.c_str();
    req.cryptoType = cryptoType;
    req.in = in[0];
    req.out = out[1];
    if (which == 3) {
        puxExpiredPasswordRequest(&req);
    } else {
        uint8_t flag = 0;
        bool endNow = false;
        if (puxReadFlag(&req, &flag)) {
            if (which == 1 && flag != 0)
                puxKeyRecordRequest(&req, &endNow);
            else if (flag == 0)
                puxCipherRequest(&req, which == 1);
        }
    }
    close(in[0]);
    close(out[0]);
    close(out[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The requests read at most a few hundred bytes; a pipe holds this much
    // without a reader.
    if (size < 1 || size > 16 * 1024)
        return 0;
    unsigned which = data[0] & 3;
    if (which == 0)
        checkArguments(data + 1, size - 1);
    else
        request(which, static_cast<uint8_t>((data[0] >> 2) & 3), data + 1, size - 1);
    return 0;
}
