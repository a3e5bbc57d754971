// vudpux, the trusted agent: a set-user-id root program that serves one
// password request of a client that may not read the password file itself.
//
// Start-up checks the caller (alert string, argument count, effective user
// id, build stamp), reads the agent's own configuration, compares the
// caller's arguments with it, and then serves the request named by argument
// 11 over the two pipes of arguments 3 and 6.  The exit code is the
// request's return code.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/file_subsystem_info.h"
#include "foundation/core_init.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "foundation/version_table.h"
#include "messages/message_catalogue.h"
#include "messages/messages.h"
#include "platform/platform_functions.h"
#include "platform/stdio_wrappers.h"
#include "session/password_file_info.h"
#include "session/trusted_agent_client.h"
#include "trustedagent/agent_config.h"
#include "trustedagent/agent_requests.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int PUX_RC_NO_CATALOGUE = 610;
constexpr int PUX_RC_BAD_REQUEST = 295;
constexpr int PUX_RC_BANNER = -1;

const char INCOMPATIBLE[] = "Error : calling program and vudpux are not compatible\n";

// A set-user-id program trusts nothing it inherits: the three standard
// descriptors exist (so that no file it opens takes their place), the
// environment is empty, a closed pipe is a write error and not a signal,
// no core file shows its memory, and nothing it makes is writable by
// others (the password file and the error log are made 0600 besides).
void hardenStart() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int null = open("/dev/null", O_RDWR);
            if (null < 0)
                _exit(PUX_RC_PIPE);
            if (null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
    }
    clearenv();
    signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    umask(022);
}

long number(const char *text) {
    return strtol(text ? text : "", nullptr, 10);
}

// A descriptor argument: the number when it is plain decimal text above the
// standard descriptors and names a pipe; else -1.
int pipeArgument(const char *text) {
    if (text == nullptr || *text == '\0')
        return -1;
    char *end = nullptr;
    errno = 0;
    long fd = strtol(text, &end, 10);
    struct stat st;
    if (errno != 0 || *end != '\0' || fd <= 2 || fd > 65535 || fstat(int(fd), &st) != 0 ||
        !S_ISFIFO(st.st_mode))
        return -1;
    return int(fd);
}

void printBanner() {
    pkFprintf(0, stderr, "PUX: Version %d, Release %d, Level %d.%d %s\n", VRLM_OWN_VERSION,
            VRLM_OWN_RELEASE, VRLM_OWN_LEVEL, 0, " ");
    pkFprintf(0, stderr, "     build date : %s \n", taBuildStamp());
    pkFprintf(0, stderr, "     This program is not for general use.  It is used only\n");
    pkFprintf(0, stderr, "     by the Dorvaquel product.\n");
}

// Everything the agent holds until it exits.
struct Agent {
    puxConfig config{};
    pswdFileInfo info{};
    char *node = nullptr; // private copy of the node name
    int in = -1, out = -1;
    int traceFlag = 0;

    void freeCopies() {
        if (node != nullptr)
            VUD_FREE(node);
        node = nullptr;
        if (info.path != nullptr)
            VUD_FREE(info.path);
        info.path = nullptr;
        psWipe(&info, sizeof info);
    }

    // The common exit: descriptors closed, the exit line handed to the
    // error log when the code is not 0 or the caller traces the agent.
    [[noreturn]] void finish(int rc) {
        freeCopies();
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        if (rc != 0 || traceFlag != 0) {
            char line[64];
            pkSprintf(sizeof line, line, "PUX EXIT rc = %d\n", rc);
            puxLogExitLine(&config, line);
        }
        puxFreeConfig(&config);
        dsCoreCleanUp();
        exit(rc);
    }

    // The end when the request's first bytes never came: no exit line.
    [[noreturn]] void endAtOnce(int rc) {
        freeCopies();
        puxFreeConfig(&config);
        exit(rc);
    }

    // An end before the configuration is read.
    [[noreturn]] void early(int rc) {
        puxFreeConfig(&config);
        dsCoreCleanUp();
        exit(rc);
    }

    [[noreturn]] void refuse(int rc, const char *reason) {
        pkFprintf(0, stderr, "Error : vudpux does not serve this request: %s\n", reason);
        finish(rc);
    }
};

} // namespace

int main(int argc, char **argv) {
    hardenStart();
    Agent agent;

    // 1. Core initialisation; its result does not matter here.
    dsCoreInit(nullptr, 1);

    // 2. Debug stop: the process waits for a debugger to attach.  Only
    // root may stop the set-user-id agent; anyone else could otherwise
    // leave root's processes waiting for ever.
    if (argc >= 2 && argv[1][0] == '1' && getuid() == 0) {
        pkFprintf(0, stderr, "+++ Debug stop in PID %d +++\n", getpid());
        for (;;)
            pause();
    }

    // 3. Only a client of this system knows the alert string.
    if (argc < 3 || strcmp(argv[puxAlertString], TA_ALERT_STRING) != 0) {
        printBanner();
        agent.early(PUX_RC_BANNER);
    }

    // 4. The argument vector of this build.
    if (argc != int(TA_ARG_COUNT)) {
        pkFprintf(0, stderr, "%s", INCOMPATIBLE);
        agent.early(PUX_RC_REFUSED);
    }

    // 5. Whether the caller traces the agent.
    agent.traceFlag = int(number(argv[puxTraceTrusted]));

    // 6. The installation's own options and message catalogue.
    puxFindInstallation(&agent.config);
    nlsReturnInfo_t nlsInfo{};
    if (puxNewOptions(&agent.config) != 0)
        agent.early(102);
    if (nlinit(puxOwnLanguage(&agent.config), 5, agent.config.installDir,
               static_cast<cliType_t>(static_cast<unsigned char>(argv[puxCliType][0])), 1, 1, 1,
               &nlsInfo, nullptr) != 0) {
        agent.early(PUX_RC_NO_CATALOGUE);
    }

    // 7. The agent works only as root; what it makes belongs to group 0,
    // not to the caller's group (the real ids stay the caller's).
    if (geteuid() != 0 || setegid(0) != 0)
        agent.early(PUX_RC_REFUSED);

    // 8. Client and agent of the same build.
    const char *stamp = taBuildStamp();
    if (!taBuildStampAccepted(argv[puxBuildDate], argv[puxBuildTime])) {
        pkFprintf(0, stderr, "%s", INCOMPATIBLE);
        pkFprintf(0, stderr, "calling program build date : %s \n", argv[puxBuildDate]);
        pkFprintf(0, stderr, "PUX build date             : %s \n", stamp);
        char line[64];
        pkSprintf(sizeof line, line, "PUX EXIT Build Dates do not match rc = %d\n",
                  PUX_RC_REFUSED);
        LogMsg(line);
        agent.early(PUX_RC_REFUSED);
    }

    // The configuration of the caller's server, and the caller against it.
    const char *reason = "";
    int rc = puxReadSystemOptions(&agent.config, argv[puxServerName], &reason);
    if (rc != 0)
        agent.refuse(rc, reason);
    puxOpenErrorLog(&agent.config);
    rc = puxCheckCaller(&agent.config, argv, &reason);
    if (rc != 0)
        agent.refuse(rc, reason);
    // 9. The cipher and the pipes.
    auto cryptoType = static_cast<uint8_t>(number(argv[puxCryptoType]) & 0xFF);
    agent.in = pipeArgument(argv[puxPipe0]);
    agent.out = pipeArgument(argv[puxPipe3]);
    if (agent.in < 0 || agent.out < 0 || agent.in == agent.out) {
        agent.in = agent.out = -1;
        agent.finish(PUX_RC_PIPE);
    }
    for (int pos : {puxPipe1, puxPipe2}) {
        int fd = pipeArgument(argv[pos]);
        if (fd >= 0 && fd != agent.in && fd != agent.out)
            close(fd);
    }

    // 10. The password-file record: all zero but the path, the agent's own.
    agent.info.path = StrDup(agent.config.pswdFile);

    // 11. The cluster set-up, as the system options say (not the caller).
    if (number(argv[puxClusterEnabled]) != 0) {
        FileSubsystemInit();
        fsubCheckClusterInit();
        fsubSetClusterNodeFlag(puxOwnClusterNode(&agent.config));
    }

    // 12. The values of the request: the agent's own.
    agent.node = StrDup(puxOwnNode(&agent.config));
    if (agent.info.path == nullptr || agent.node == nullptr)
        agent.finish(102);
    puxRequest_t req{};
    req.info = &agent.info;
    req.node = agent.node;
    req.server = puxOwnServer(&agent.config);
    req.pswdDir = puxOwnPasswordDir(&agent.config);
    req.dsDir = agent.config.installDir;
    req.pswdFile = agent.config.pswdFile;
    req.cryptoType = cryptoType;
    req.in = agent.in;
    req.out = agent.out;

    // 13. The request.
    char letter = argv[puxRequest][0];
    TRACE(TR_TRUSTED, "vudpux: request '%c' of user %u.\n", letter ? letter : '-',
          static_cast<unsigned>(getuid()));
    rc = PUX_RC_BAD_REQUEST;
    if (letter == 'A' || letter == 'B') {
        uint8_t flag = 0;
        bool endNow = false;
        if (!puxReadFlag(&req, &flag))
            agent.endAtOnce(PUX_RC_PIPE);
        if (letter == 'B' && flag != 0)
            rc = 0;
        else if (letter == 'A' && flag != 0)
            rc = puxKeyRecordRequest(&req, &endNow);
        else
            rc = puxCipherRequest(&req, letter == 'A');
        if (endNow)
            agent.endAtOnce(rc);
    } else if (letter == 'C') {
        rc = puxExpiredPasswordRequest(&req);
    }
    agent.finish(rc);
}
