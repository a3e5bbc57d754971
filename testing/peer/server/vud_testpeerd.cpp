// vud_testpeerd: the storage-server test peer as a program of its own, for
// the demonstration of a managed node (scripts/demo), never installed.
//
//   vud_testpeerd --store DIR --port N --node NAME --password PW
//                 --filespace PATH [--password-file FILE --server NAME]
//
// Serves 127.0.0.1:N with sign-on (space management and partial recall),
// transactions, the policy set STANDARD (automatic migration), the file space PATH of the node,
// the object store in DIR (one file per migrated object) and the retrieves
// of recalls.  The node signs on with the password given.  With
// --password-file it first writes the client's password file for that
// node and server, as the client keeps it once the password was set.
// Prints "vud_testpeerd: listening on 127.0.0.1:N" when ready and serves
// until SIGTERM or SIGINT.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "foundation/memory_pools.h"
#include "hsm/common/hsm_check_session.h"
#include "options/tests/wire_items.h"
#include "session/password_file.h"
#include "testing/peer/peer_filespace.h"
#include "testing/peer/peer_logon.h"
#include "testing/peer/peer_objects.h"
#include "testing/peer/peer_restore.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"
#include "verbs/verb_table.h"

using namespace vudpeer;

namespace {

int usage(const char *why) {
    std::fprintf(stderr,
                 "vud_testpeerd: %s\nusage: vud_testpeerd --store DIR --port N --node NAME "
                 "--password PW --filespace PATH [--password-file FILE --server NAME]\n",
                 why);
    return 2;
}

std::string upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

} // namespace

int main(int argc, char **argv) {
    std::map<std::string, std::string> arg;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0 || i + 1 >= argc)
            return usage(("bad argument " + a).c_str());
        arg[a.substr(2)] = argv[++i];
    }
    for (const char *need : {"store", "port", "node", "password", "filespace"})
        if (arg[need].empty())
            return usage((std::string("--") + need + " is missing").c_str());
    char *end = nullptr;
    long port = std::strtol(arg["port"].c_str(), &end, 10);
    if (*end != '\0' || port < 1 || port > 32767)
        return usage("the port must be a number from 1 to 32767");
    std::string node = upper(arg["node"]);
    struct stat st {};
    if (stat(arg["store"].c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return usage("the store is not a directory");

    mpPoolInit();
    if (!arg["password-file"].empty()) {
        if (arg["server"].empty())
            return usage("--password-file needs --server");
        std::string file = arg["password-file"];
        pswdFileInfo info{};
        info.path = file.data();
        psSetUpCryptoKey(info.key, node.c_str());
        info.keyReady = 1;
        std::string pw = upper(arg["password"]);
        if (dsSetPassword(&info, PSWD_TYPE_SERVER, nullptr, nullptr, pw.c_str(), node.c_str(),
                          upper(arg["server"]).c_str(), nullptr, nullptr, nullptr,
                          file.c_str()) != 0) {
            std::fprintf(stderr, "vud_testpeerd: cannot write the password file %s\n",
                         file.c_str());
            return 1;
        }
    }

    // The signals are taken before any thread starts, so that every
    // thread of the peer has them blocked and sigwait below gets them.
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    sigaddset(&ends, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ends, nullptr);
    signal(SIGPIPE, SIG_IGN);

    SignOnServer signOn;
    StoragePeer peer;
    // Large objects go through: only the verbs' codes are kept.
    peer.setRecordBytes(false);
    setCapability(signOn.server.funcMap, 6);
    setCapability(signOn.server.funcMap, HSM_FUNC_SPACE_MGMT);
    setCapability(signOn.server.funcMap, 30); // partial-file recall
    installSignOnHandlers(peer, signOn);
    std::shared_ptr<PeerTxnState> txn = installTxnHandlers(peer);
    LogonServer logon(signOn);
    logon.install(peer, *txn);
    logon.setAccount(node, {arg["password"], false, false});
    using namespace wireitems;
    txn->setPolicySet({cat({text(2010, "STANDARD_DOM"), text(2020, "ACTIVE_PS"),
                            text(2040, "STANDARD"), u32(2050, 1), u32(2060, 2),
                            // The class migrates automatically (3040: 1), files
                            // unused for 0 days, without a backup first.
                            item(3000, cat({text(3010, "STANDARD"), u32(3020, 1), u8(3040, 1),
                                            u16(3050, 0), u8(3060, 0)}))})});
    auto store = std::make_shared<PeerObjectStore>(arg["store"]);
    installObjectHandlers(peer, txn, store);
    auto restore = installRestoreHandlers(peer, store);
    auto spaces = std::make_shared<PeerFileSpaceStore>();
    PeerFileSpace space;
    space.id = 1;
    space.name = arg["filespace"];
    spaces->add(node, space);
    auto query = [s = spaces](int session, const ReceivedVerb &verb) {
        return s->onQuery(session, verb);
    };
    peer.setHandler(kFSQry, query);
    peer.setHandler(kFSQryEnhanced, query);
    if (!peer.start(static_cast<uint16_t>(port))) {
        std::fprintf(stderr, "vud_testpeerd: cannot listen on 127.0.0.1:%ld\n", port);
        return 1;
    }
    std::printf("vud_testpeerd: listening on 127.0.0.1:%ld\n", port);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&ends, &sig);
    peer.stop();
    std::printf("vud_testpeerd: stopped by signal %d\n", sig);
    return 0;
}
