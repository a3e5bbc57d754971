// The node-set registration, the slave worker process and the migrate
// command's run.
#include "agent/dhsm_slave.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <list>

#include "agent/brivane_connection.h"
#include "agent/brivane_factory.h"
#include "agent/brivane_main.h"
#include "foundation/text_exception.h"
#include "hsm/cluster/soap_namespaces.h"
#include "hsm/cluster/node_info.h"
#include "messages/trace.h"

// Sets up and runs the slave side of distributed migration. The agent records its port in the node
// set and forks the slave, which listens on the loopback address and forks one child per accepted
// connection; that child serves the request and, for a migrate call, forks once more to run the
// command. A connection is served only if its other end belongs to the process that forked the
// slave. The pid kept in the agent lets the shutdown end and reap the slave, so PrestartDHSM has
// to come before StopDHSMSlave.
static const char trSrcFile[] = __FILE_NAME__;

const char kDHSMMigrateCommand[] = "/usr/bin/vudmigrate";

namespace {

// Set in the agent process only, after the fork; 0 means there is no slave to stop.
pid_t slavePid = 0;

// Cuts at the first dot: "node1.example.com" gives "node1", and a name without a dot stays whole.
std::string shortName(const char *host) {
    std::string s(host);
    size_t dot = s.find('.');
    return dot == std::string::npos ? s : s.substr(0, dot);
}

// One child of the slave worker.  The parent closes its end of the
// accepted connection once the child has it.
struct cForkControl {
    pid_t pid;
};

} // namespace

pid_t DHSMSlavePid() { return slavePid; }

bool AddBrivaneToNodeset(int port) {
    try {
        NodeInformations nodes;
        if (nodes.ReadNodeInformation() != 0) {
            TRACE(TR_SM, "Failed to read NSR Nodeset information\n");
            return false;
        }
        char host[1024];
        if (gethostname(host, sizeof host) != 0) {
            TRACE(TR_SM, "Unable to get hostname\n");
            return false;
        }
        // A truncated name may come back without its terminator, so one is forced.
        host[sizeof host - 1] = '\0';
        TRACE(TR_SM, "Hostname is \"%s\"\n", host);
        std::string me = shortName(host);
        NodeInfo *mine = nullptr;
        // The loop sees the entries as const, so the record to change is fetched by its full host
        // name. When two entries share a short name, the first one is taken.
        for (const auto &entry : nodes.nodes())
            if (shortName(entry.second.Hostname) == me) {
                mine = nodes.FindNodeInfo(entry.second.Hostname);
                break;
            }
        if (!mine) {
            TRACE(TR_SM, "Failed to find Hostname=\"%s\" in Nodeset\n", host);
            return false;
        }
        // Changes the record in memory; the write that follows makes it lasting.
        mine->BrivanePort = port;
        if (nodes.WriteNodeInformation() != 0) {
            TRACE(TR_SM, "Failed to write NSR Nodeset information\n");
            return false;
        }
        return true;
    } catch (const cTextException &e) {
        TRACE(TR_SM, "Catched exception: \"%s\"\n", e.what());
        return false;
    }
}

bool PrestartDHSM() {
    TRACE(TR_SM, "Now forking to create worker process!\n");
    pid_t master = getpid();
    // Empties the stdio buffers before the fork, or both processes could write the same buffered
    // text.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        TRACE(TR_SM, "Failed to fork worker child!\n");
        return false;
    }
    if (pid == 0) {
        // The slave ends with the agent, also when the agent is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Covers an agent that died before the prctl call took effect: no signal would come any
        // more, but the parent pid has changed by then.
        if (getppid() != master)
            _exit(0);
        // The agent's handlers are not the slave's: its end signals end it.
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        sigset_t all;
        sigemptyset(&all);
        sigaddset(&all, SIGINT);
        sigaddset(&all, SIGTERM);
        // A blocked signal mask is inherited through fork, so restoring the default actions alone
        // would not let SIGTERM from StopDHSMSlave through.
        pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
        // The controller derives the slave's address by the same sum, so both must change
        // together: port 1000 gives 21000.
        DHSMWorker(Factory.Options().PortNumber + 20000);
        fflush(nullptr);
        _exit(0);
    }
    slavePid = pid;
    TRACE(TR_SM, "Started child with pid = %d\n", (int)pid);
    return true;
}

void StopDHSMSlave() {
    if (slavePid <= 0)
        return;
    kill(slavePid, SIGTERM);
    int status;
    // Only an interrupted wait is repeated; any other failure, such as no such child, ends the
    // loop.
    while (waitpid(slavePid, &status, 0) < 0 && errno == EINTR) {
    }
    // Makes a second call do nothing, instead of signalling a pid that may belong to another
    // process by then.
    slavePid = 0;
}

// For /fs/a with premigrate the result is program, -x, -p, /fs/a. An empty name adds no argument.
std::vector<std::string> DHSMMigrateArgv(const std::string &program, const std::string &fileName,
                                         bool premigrate) {
    std::vector<std::string> argv{program, "-x"};
    if (premigrate)
        argv.push_back("-p");
    if (!fileName.empty())
        argv.push_back(fileName);
    return argv;
}

int DHSMRunCommand(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    // The pointers refer to the strings in args, which outlive the call; execv needs the null
    // entry at the end.
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open("/dev/null", O_WRONLY);
        // Must come before stdout is redirected: stderr takes over the caller's stdout here, and
        // in the reverse order it would end in /dev/null.
        dup2(1, 2);
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0)
            dup2(out, 1);
        // Nothing of the agent (its sockets) goes to the command.
        closefrom(3);
        // The signal mask survives execv, so it is emptied to keep the command from starting with
        // signals blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails; the caller then sees the raw status 32512 (127 * 256).
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // Still encoded: exit code 2 arrives as 512, and a command killed by signal 9 as 9 in the low
    // bits.
    return status;
}

// Works in two steps: finds the inode of the peer's socket in the kernel's TCP table, then looks
// for that inode among the open descriptors of pid. Whatever cannot be read or found gives false.
bool DHSMPeerIsProcess(int fd, pid_t pid) {
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
        local.sin_family != AF_INET)
        return false;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET)
        return false;
    // The peer's end of the connection: local and remote swapped.
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    unsigned long inode = 0;
    // Skips the column headings.
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        unsigned la, lp, ra, rp, st, uid;
        unsigned long ino;
        if (sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %X %*X:%*X %*X:%*X %*X %u %*d %lu", &la,
                   &lp, &ra, &rp, &st, &uid, &ino) != 7)
            continue;
        if (la == peer.sin_addr.s_addr && lp == ntohs(peer.sin_port) &&
            ra == local.sin_addr.s_addr && rp == ntohs(local.sin_port)) {
            inode = ino;
            break;
        }
    }
    // Stays 0 when no row matched, and is also what the table shows for a socket no process holds
    // any more.
    if (inode == 0)
        return false;
    std::string want = "socket:[" + std::to_string(inode) + "]";
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        char target[64];
        std::string link = dir + "/" + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        // readlink does not terminate the text; one byte of the buffer was kept back for this.
        target[n] = '\0';
        if (want == target) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

int DHSMWorker(int port) {
    // Read before the loop, while the parent is still the agent; this is the pid each peer is
    // compared with.
    pid_t master = getppid();
    struct soap soap;
    soap_init(&soap);
    soap_set_mode(&soap, SOAP_C_UTFSTRING);
    soap_set_namespaces(&soap, brivaneNamespaces());
    soapReadStrictly(&soap);
    soapAnswerWithCanonicalNamespaces(&soap);
    soap.bind_flags = SO_REUSEADDR;
    // A request that stalls does not hold the slave's child for ever; the
    // answer may wait as long as the command runs.
    soap.recv_timeout = 300;
    soap.send_timeout = 300;
    Factory.dhsmWorkerPort = port;
    SOAP_SOCKET m = soap_bind(&soap, "127.0.0.1", port, 100);
    TRACE(TR_SM, "Socket connection successful: master socket = %d\n", (int)m);
    // Set before the first fork, so each child passes the slave's role check.
    Factory.dhsmSlave = 1;
    std::list<cForkControl> children;
    for (;;) {
        SOAP_SOCKET s = soap_accept(&soap);
        if (!soap_valid_socket(s))
            break;
        // Collects ended children without blocking, once per accepted connection; until the next
        // one arrives they remain as zombies.
        for (auto it = children.begin(); it != children.end();) {
            int status;
            if (waitpid(it->pid, &status, WNOHANG) == it->pid) {
                TRACE(TR_SM, "Closing Socket form Child (%d): %d\n", (int)it->pid, -1);
                it = children.erase(it);
            } else {
                ++it;
            }
        }
        // Only the agent that started this slave is served.
        if (!DHSMPeerIsProcess(s, master)) {
            TRACE(TR_SM, "Connection from IP %ld.%ld.%ld.%ld is not the agent's: closed\n",
                  (long)((soap.ip >> 24) & 0xFF), (long)((soap.ip >> 16) & 0xFF),
                  (long)((soap.ip >> 8) & 0xFF), (long)(soap.ip & 0xFF));
            soap_closesock(&soap);
            continue;
        }
        // Capped: wait for a child to end before another starts.
        while ((int)children.size() >= kDHSMMaxSlaveChildren) {
            int status;
            // Blocks until some child ends. With 16 running, the accepted connection is held here,
            // and later ones wait in the listen backlog.
            pid_t done = waitpid(-1, &status, 0);
            if (done < 0 && errno != EINTR)
                break;
            for (auto it = children.begin(); it != children.end(); ++it)
                if (it->pid == done) {
                    children.erase(it);
                    break;
                }
        }
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            TRACE(TR_SM, "Child (%d) accepted %d connection from IP %ld.%ld.%ld.%ld\n",
                  (int)getpid(), (int)s, (long)((soap.ip >> 24) & 0xFF),
                  (long)((soap.ip >> 16) & 0xFF), (long)((soap.ip >> 8) & 0xFF),
                  (long)(soap.ip & 0xFF));
            // The child needs only its accepted connection; the listening socket stays with the
            // parent.
            soap_closesocket(m);
            try {
                vhsm::soap_serve(&soap);
            } catch (...) {
            }
            TRACE(TR_SM, "Child (%d) has served request!\n", (int)getpid());
            soap_destroy(&soap);
            soap_end(&soap);
            fflush(nullptr);
            // Skips the exit handlers and static destructors inherited from the agent, which is
            // why the buffers are flushed by hand.
            _exit(0);
        }
        if (pid < 0) {
            int err = errno;
            TRACE(TR_SM, "Failed to fork() for a new child! errno = %d \"%s\"\n", err,
                  strerror(err));
            // The caller gets a fault instead of a silent close, and the loop goes on with the
            // next connection.
            soap_sender_fault(&soap, "Unable to fork()", "System is unable to create more processes!");
            soap_send_fault(&soap);
            soap_destroy(&soap);
            soap_end(&soap);
            soap_closesock(&soap);
            continue;
        }
        TRACE(TR_SM, "Child with pid = %d is doing now the job\n", (int)pid);
        children.push_back({pid});
        // A plain close: a shutdown of the connection would end the child's
        // end of it too.
        soap_closesocket(s);
        // The descriptor is closed already; forgetting it keeps the context from closing that
        // number again after it has been reused.
        soap.socket = SOAP_INVALID_SOCKET;
    }
    // Reached only when accepting fails; PrestartDHSM then ends the slave process.
    soap_print_fault(&soap, stderr);
    soap_done(&soap);
    return 0;
}
