// The root daemon vudrootd: start-up, pid lock, dispatcher, service loop
// and clean-up.
#include "hsm/rootd/rootd_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hsm/common/hsm_startup.h"
#include "hsm/common/program_identity.h"
#include "hsm/rootd/caller_token.h"
#include "hsm/rootd/rootd_transport.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_sources.h"
#include "platform/signals.h"
#include "platform/threads.h"

static const char trSrcFile[] = __FILE_NAME__;

dmiObject_t *dmiObjectP = nullptr;
int fdOfLockFile = -1;
sigset_t vudrootd_signals_to_block;

namespace {

const int kCleanupSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGABRT, SIGALRM};

// A signal is only noted here: the service loop runs the clean-up.
int gSignalPipe[2] = {-1, -1};
volatile sig_atomic_t gPendingSignal = 0;

void noteSignal(int sig) {
    int e = errno;
    gPendingSignal = sig;
    if (gSignalPipe[1] >= 0) {
        char c = 1;
        ssize_t n = write(gSignalPipe[1], &c, 1);
        (void)n;
    }
    errno = e;
}

// The invisible read, whose replies are sent by threads of their own.
constexpr unsigned ROOTD_PROC_READ_INVIS = 12;

bool gInetdStart = false;
// The read socket was made by this daemon (and goes at its end).
bool gReadSocketMade = false;

// --- The served users --------------------------------------------------

std::vector<gid_t> gServedGroups;

// The user's primary group and every group of the user; false when the
// user is unknown.
bool userGroups(uid_t uid, RootdCaller *c) {
    std::vector<char> pwbuf(4096);
    passwd pw{}, *res = nullptr;
    while (getpwuid_r(uid, &pw, pwbuf.data(), pwbuf.size(), &res) == ERANGE &&
           pwbuf.size() < (1u << 20))
        pwbuf.resize(pwbuf.size() * 2);
    if (res == nullptr)
        return false;
    c->gid = pw.pw_gid;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    while (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        if (n <= static_cast<int>(groups.size()) || n > 65536)
            return false;
        groups.resize(static_cast<size_t>(n));
    }
    groups.resize(static_cast<size_t>(n));
    c->groups = groups;
    return true;
}

bool servedUser(const RootdCaller &c) {
    if (c.isRoot())
        return true;
    for (gid_t g : gServedGroups)
        if (c.inGroup(g))
            return true;
    return false;
}

// Whether the peer of a new connection is served, and who it is: the
// kernel's answer at accept, and the user's groups.  A peer the kernel
// names no user for is refused, never taken for root.
bool admitPeer(int fd, RootdCaller *c) {
    uid_t uid;
    if (!rootdPeerUser(fd, &uid)) {
        TRACE(TR_SMLOG, "vudrootd: the user of a new connection is unknown: refused\n");
        return false;
    }
    *c = RootdCaller{};
    c->uid = uid;
    bool served;
    if (uid == 0) {
        c->gid = 0;
        served = true;
    } else {
        served = userGroups(uid, c) && servedUser(*c);
    }
    if (!served)
        TRACE(TR_SMLOG, "vudrootd: user %u is not served\n", static_cast<unsigned>(uid));
    return served;
}

// --- The dispatch table ------------------------------------------------

using AnyFn = void (*)();
// An XDR routine as the RPC library takes it (through the generic function
// pointer, which every function pointer converts to and back).
template <typename F> xdrproc_t toXdr(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<AnyFn>(f));
}
using CallFn = bool_t (*)(AnyFn fn, void *arg, return_t *res, svc_req *rq);

template <typename A> bool_t callAs(AnyFn fn, void *arg, return_t *res, svc_req *rq) {
    auto f = reinterpret_cast<bool_t (*)(A *, return_t *, svc_req *)>(fn);
    return f(static_cast<A *>(arg), res, rq);
}

struct ProcEntry {
    xdrproc_t xdrArg;
    AnyFn fn;
    CallFn call;
};

template <typename A> ProcEntry entry(bool_t (*xdr)(XDR *, A *), bool_t (*fn)(A *, return_t *, svc_req *)) {
    return ProcEntry{toXdr(xdr), reinterpret_cast<AnyFn>(fn), &callAs<A>};
}

union AnyArgument {
    confirm_t confirm;
    rdmhandleisvalid_1_argument a1;
    rdmpathtohandle_1_argument a2;
    rdmpathtofshandle_1_argument a3;
    rdmhandlefree_1_argument a4;
    rdmhandletoigen_1_argument a5;
    rdmcreatesession_1_argument a7;
    rdmdestroysession_1_argument a8;
    rdmgetdmattr_1_argument a9;
    rdmgetfileattr_1_argument a10;
    rdmsetdmattr_1_argument a11;
    rdmreadinvis_1_argument a12;
    rdmprobehole_1_argument a13;
    rdmcreateuserevent_1_argument a14;
    rdmrequestright_1_argument a15;
    rdmsetregion_1_argument a16;
    rdmpunchhole_1_argument a17;
    rdmsetfileattr_1_argument a18;
    rdmreleaseright_1_argument a19;
    rdmrespondevent_1_argument a20;
    rdmremovedmattr_1_argument a21;
    rpcopen_1_argument a22;
    rpcclose_1_argument a23;
    rpctruncate_1_argument a24;
    rpcwrite_1_argument a25;
    rpclseek_1_argument a26;
    rpcread_1_argument a27;
    rpclink_1_argument a28;
    rpcunlink_1_argument a29;
    rpcfsync_1_argument a30;
    rpcfcntl_1_argument a31;
    rpcfcntlint_1_argument a32;
    rpcfstat_1_argument a33;
    rpcchangefilestat_1_argument a34;
    rpcregisterprocess_1_argument a35;
    rpcunregisterprocess_1_argument a36;
    rpcrunvrexvudscript_1_argument a37;
    rpcstatusupdate_1_argument a38;
    rdmgetevents_1_argument a39;
    rdmgetalltokens_1_argument a40;
    rpcstatusupdatepool_1_argument a41;
    rpcstfile_1_argument a42;
    rpcpfrmsg_1_argument a43;
};

} // namespace

// The procedures of the file, process, status, script and stub-file half
// live in other files of this folder; one that is not linked in is
// answered PROC_UNAVAIL.
#pragma weak rpcopen_1_svc
#pragma weak rpcclose_1_svc
#pragma weak rpctruncate_1_svc
#pragma weak rpcwrite_1_svc
#pragma weak rpclseek_1_svc
#pragma weak rpcread_1_svc
#pragma weak rpclink_1_svc
#pragma weak rpcunlink_1_svc
#pragma weak rpcfsync_1_svc
#pragma weak rpcfcntl_1_svc
#pragma weak rpcfcntlint_1_svc
#pragma weak rpcfstat_1_svc
#pragma weak rpcchangefilestat_1_svc
#pragma weak rpcregisterprocess_1_svc
#pragma weak rpcunregisterprocess_1_svc
#pragma weak rpcrunvrexvudscript_1_svc
#pragma weak rpcstatusupdate_1_svc
#pragma weak rpcstatusupdatepool_1_svc
#pragma weak rpcstfile_1_svc
#pragma weak rpcpfrmsg_1_svc

namespace {

const ProcEntry *procTable() {
    static const ProcEntry table[ROOTD_LAST_PROC + 1] = {
        ProcEntry{nullptr, nullptr, nullptr},
        entry(xdr_rdmhandleisvalid_1_argument, rdmhandleisvalid_1_svc),
        entry(xdr_rdmpathtohandle_1_argument, rdmpathtohandle_1_svc),
        entry(xdr_rdmpathtofshandle_1_argument, rdmpathtofshandle_1_svc),
        entry(xdr_rdmhandlefree_1_argument, rdmhandlefree_1_svc),
        entry(xdr_rdmhandletoigen_1_argument, rdmhandletoigen_1_svc),
        entry(xdr_confirm_t, rdminitservice_1_svc),
        entry(xdr_rdmcreatesession_1_argument, rdmcreatesession_1_svc),
        entry(xdr_rdmdestroysession_1_argument, rdmdestroysession_1_svc),
        entry(xdr_rdmgetdmattr_1_argument, rdmgetdmattr_1_svc),
        entry(xdr_rdmgetfileattr_1_argument, rdmgetfileattr_1_svc),
        entry(xdr_rdmsetdmattr_1_argument, rdmsetdmattr_1_svc),
        entry(xdr_rdmreadinvis_1_argument, rdmreadinvis_1_svc),
        entry(xdr_rdmprobehole_1_argument, rdmprobehole_1_svc),
        entry(xdr_rdmcreateuserevent_1_argument, rdmcreateuserevent_1_svc),
        entry(xdr_rdmrequestright_1_argument, rdmrequestright_1_svc),
        entry(xdr_rdmsetregion_1_argument, rdmsetregion_1_svc),
        entry(xdr_rdmpunchhole_1_argument, rdmpunchhole_1_svc),
        entry(xdr_rdmsetfileattr_1_argument, rdmsetfileattr_1_svc),
        entry(xdr_rdmreleaseright_1_argument, rdmreleaseright_1_svc),
        entry(xdr_rdmrespondevent_1_argument, rdmrespondevent_1_svc),
        entry(xdr_rdmremovedmattr_1_argument, rdmremovedmattr_1_svc),
        entry(xdr_rpcopen_1_argument, rpcopen_1_svc),
        entry(xdr_rpcclose_1_argument, rpcclose_1_svc),
        entry(xdr_rpctruncate_1_argument, rpctruncate_1_svc),
        entry(xdr_rpcwrite_1_argument, rpcwrite_1_svc),
        entry(xdr_rpclseek_1_argument, rpclseek_1_svc),
        entry(xdr_rpcread_1_argument, rpcread_1_svc),
        entry(xdr_rpclink_1_argument, rpclink_1_svc),
        entry(xdr_rpcunlink_1_argument, rpcunlink_1_svc),
        entry(xdr_rpcfsync_1_argument, rpcfsync_1_svc),
        entry(xdr_rpcfcntl_1_argument, rpcfcntl_1_svc),
        entry(xdr_rpcfcntlint_1_argument, rpcfcntlint_1_svc),
        entry(xdr_rpcfstat_1_argument, rpcfstat_1_svc),
        entry(xdr_rpcchangefilestat_1_argument, rpcchangefilestat_1_svc),
        entry(xdr_rpcregisterprocess_1_argument, rpcregisterprocess_1_svc),
        entry(xdr_rpcunregisterprocess_1_argument, rpcunregisterprocess_1_svc),
        entry(xdr_rpcrunvrexvudscript_1_argument, rpcrunvrexvudscript_1_svc),
        entry(xdr_rpcstatusupdate_1_argument, rpcstatusupdate_1_svc),
        entry(xdr_rdmgetevents_1_argument, rdmgetevents_1_svc),
        entry(xdr_rdmgetalltokens_1_argument, rdmgetalltokens_1_svc),
        entry(xdr_rpcstatusupdatepool_1_argument, rpcstatusupdatepool_1_svc),
        entry(xdr_rpcstfile_1_argument, rpcstfile_1_svc),
        entry(xdr_rpcpfrmsg_1_argument, rpcpfrmsg_1_svc),
    };
    return table;
}

} // namespace

xdrproc_t rootdArgumentDecoder(unsigned proc) {
    if (proc == 0 || proc > ROOTD_LAST_PROC)
        return nullptr;
    return procTable()[proc].xdrArg;
}

size_t rootdArgumentSize() { return sizeof(AnyArgument); }

// --- Shared by the procedures --------------------------------------------

RootdSignalBlock::RootdSignalBlock() {
    if (sigprocmask(SIG_BLOCK, &vudrootd_signals_to_block, &old_) != 0)
        TRACE(TR_SMLOG, "sigprocmask() failed, errno(%d)\n", errno);
    else
        blocked_ = true;
}

RootdSignalBlock::~RootdSignalBlock() {
    int e = errno;
    if (blocked_ && sigprocmask(SIG_SETMASK, &old_, nullptr) != 0)
        TRACE(TR_SMLOG, "sigprocmask() failed, errno(%d)\n", errno);
    errno = e;
}

bool RootdCaller::inGroup(gid_t g) const {
    if (g == gid)
        return true;
    for (gid_t x : groups)
        if (x == g)
            return true;
    return false;
}

const RootdCaller *rootdCaller(const svc_req *rq) {
    // Outside a request of a connection: nobody.
    static const RootdCaller nobody;
    const RootdCaller *c = rq != nullptr ? RootdTransport::callerOf(rq->rq_xprt) : nullptr;
    return c != nullptr ? c : &nobody;
}

bool rootdCallerMayAccess(const svc_req *rq, uid_t fileUid, gid_t fileGid, mode_t mode,
                          bool write) {
    const RootdCaller *c = rootdCaller(rq);
    if (c->isRoot())
        return true;
    mode_t bit = write ? 02 : 04;
    if (fileUid == c->uid)
        return (mode & (bit << 6)) != 0;
    if (c->inGroup(fileGid))
        return (mode & (bit << 3)) != 0;
    return (mode & bit) != 0;
}

namespace {

// The access ACL of a regular file decides for a caller other than its
// owner as the kernel decides (fs/namei.c, fs/posix_acl.c): it is consulted
// only while the group bits (the mask) are not all clear; a named user
// entry decides by itself, masked; else the group entries that match the
// caller (the owning group among them) grant when one of them grants,
// masked, and refuse when none does; else the other entry.  ACCESS_ACL_NONE
// when the file has no such list (the bits decide).
enum { ACCESS_ACL_NONE = -1, ACCESS_ACL_DENIED = 0, ACCESS_ACL_GRANTED = 1 };

int accessAclDecides(const RootdCaller &c, int fd, gid_t fileGid, unsigned want) {
    unsigned char buf[4 + 8 * 64];
    int e = errno;
    ssize_t n = fgetxattr(fd, "system.posix_acl_access", buf, sizeof buf);
    if (n < 0) {
        int err = errno;
        errno = e;
        // A list too long for the buffer is read as refusing.
        return err == ENODATA || err == ENOTSUP ? ACCESS_ACL_NONE : ACCESS_ACL_DENIED;
    }
    errno = e;
    auto u16 = [&](size_t at) { return (unsigned)buf[at] | (unsigned)buf[at + 1] << 8; };
    auto u32 = [&](size_t at) {
        return (uint32_t)buf[at] | (uint32_t)buf[at + 1] << 8 | (uint32_t)buf[at + 2] << 16 |
               (uint32_t)buf[at + 3] << 24;
    };
    if (n < 4 || (n - 4) % 8 != 0 || u32(0) != 2)
        return ACCESS_ACL_DENIED;
    const size_t count = (size_t)(n - 4) / 8;
    unsigned mask = 07; // a list with named entries always has one
    for (size_t i = 0; i < count; ++i)
        if (u16(4 + 8 * i) == 0x10)
            mask = u16(4 + 8 * i + 2) & 07;
    bool groupMatched = false;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = 4 + 8 * i;
        const unsigned tag = u16(at), perm = u16(at + 2) & 07;
        const uint32_t id = u32(at + 4);
        switch (tag) {
        case 0x02: // a named user
            if (id == c.uid)
                return (perm & mask & want) == want ? ACCESS_ACL_GRANTED : ACCESS_ACL_DENIED;
            break;
        case 0x04: // the owning group
        case 0x08: // a named group
            if (c.inGroup(tag == 0x04 ? fileGid : (gid_t)id)) {
                groupMatched = true;
                if ((perm & want) == want)
                    return (mask & want) == want ? ACCESS_ACL_GRANTED : ACCESS_ACL_DENIED;
            }
            break;
        case 0x20: // other
            if (groupMatched)
                return ACCESS_ACL_DENIED;
            return (perm & want) == want ? ACCESS_ACL_GRANTED : ACCESS_ACL_DENIED;
        default:
            break;
        }
    }
    return ACCESS_ACL_DENIED;
}

} // namespace

bool rootdCallerMayHandle(const svc_req *rq, dm_sessid_t sid, void *hanp, size_t hlen,
                          bool write) {
    const RootdCaller *c = rootdCaller(rq);
    if (c->isRoot())
        return true;
    dm_stat_t st;
    std::memset(&st, 0, sizeof st);
    int e = errno;
    int rc = dm_get_fileattr(sid, hanp, hlen, DM_NO_TOKEN, DM_AT_STAT, &st);
    errno = e;
    if (rc != 0)
        return false;
    // The owner, and a file without group bits, the bits decide alone, as
    // for the kernel; any other regular file's access ACL is asked.
    if (st.dt_uid == c->uid || !S_ISREG(st.dt_mode) || (st.dt_mode & S_IRWXG) == 0)
        return rootdCallerMayAccess(rq, st.dt_uid, st.dt_gid, st.dt_mode, write);
    int fd = vud_read_invis_fd(sid, hanp, hlen, DM_NO_TOKEN);
    if (fd < 0) {
        errno = e;
        return false;
    }
    int decided = accessAclDecides(*c, fd, st.dt_gid, write ? 02u : 04u);
    close(fd);
    errno = e;
    if (decided == ACCESS_ACL_NONE)
        return rootdCallerMayAccess(rq, st.dt_uid, st.dt_gid, st.dt_mode, write);
    return decided == ACCESS_ACL_GRANTED;
}

bool rootdCallerMayUsePid(const svc_req *rq, pid_t pid) {
    const RootdCaller *c = rootdCaller(rq);
    if (pid <= 1)
        return false;
    if (c->isRoot())
        return true;
    uid_t uid;
    return rootdProcessStartTime(pid) != 0 && rootdProcessUid(pid, &uid) && uid == c->uid;
}

bool rootdCallerMaySession(const svc_req *rq, dm_sessid_t sid) {
    const RootdCaller *c = rootdCaller(rq);
    if (c->isRoot())
        return true;
    if (dmiObjectP == nullptr)
        return false;
    sessInfo *e = dmiObjectP->findSession(sid);
    return e != nullptr && e->owner == c->uid;
}

bool rootdBeginRequest(confirm_t *token, return_t *reply) {
    rootdClearReply(reply);
    errno = 0;
    if (ckConfirm(token, ROOTD_PROC_MODULE) != 0) {
        TRACE(TR_SMLOG, "invalid permission for rpc call\n");
        reply->err = EACCES;
        return false;
    }
    return true;
}

bool rootdFinishReply(return_t *reply, RootdRecord &rec, const confirm_t &token) {
    rec.confirm(token);
    if (!rootdSetData(reply, rec)) {
        reply->err = ENOMEM;
        return false;
    }
    return true;
}

void rootdSetServedGroups(const char *names) {
    gServedGroups.clear();
    if (names == nullptr)
        return;
    std::string all(names);
    size_t at = 0;
    while (at < all.size()) {
        size_t b = all.find_first_not_of(" \t", at);
        if (b == std::string::npos)
            break;
        size_t e = all.find_first_of(" \t", b);
        std::string name = all.substr(b, e == std::string::npos ? std::string::npos : e - b);
        at = e == std::string::npos ? all.size() : e;
        std::vector<char> buf(4096);
        group gr{}, *res = nullptr;
        while (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res) == ERANGE &&
               buf.size() < (1u << 20))
            buf.resize(buf.size() * 2);
        if (res != nullptr)
            gServedGroups.push_back(gr.gr_gid);
        else
            TRACE(TR_SMLOG, "vudrootd: no group %s\n", name.c_str());
    }
}

// --- Replies of invisible reads -------------------------------------------

namespace {

RootdFilePart *gFilePartOffered = nullptr;

} // namespace

RootdFilePart *rootdFilePartOffered() { return gFilePartOffered; }

bool rootdIsReadProc(unsigned proc) {
    // The null procedure, the handle check that precedes every refill of a
    // client's read-ahead, the file status and the read itself.
    return proc == 0 || proc == 1 || proc == 10 || proc == ROOTD_PROC_READ_INVIS;
}

// --- Dispatcher ------------------------------------------------------------

extern "C" int vudrootd_1_freeresult(SVCXPRT * /*transp*/, xdrproc_t xdr_result, caddr_t result) {
    xdr_free(xdr_result, result);
    return 1;
}

void vudrootd_1(struct svc_req *rq, SVCXPRT *transp) {
    if (rq->rq_proc == 0) {
        svc_sendreply(transp, toXdr(xdr_void), nullptr);
        return;
    }
    if (rq->rq_proc > ROOTD_LAST_PROC || procTable()[rq->rq_proc].fn == nullptr) {
        svcerr_noproc(transp);
        return;
    }
    const ProcEntry &p = procTable()[rq->rq_proc];
    if (!rootdIsReadProc(rq->rq_proc)) {
        // Every read answered before has its bytes before a procedure that
        // may change what they read, or start a process, runs (and no
        // descriptor of a file part is open in that process).
        rootdCaptureFileParts();
    }
    AnyArgument argument;
    std::memset(&argument, 0, sizeof argument);
    if (!svc_getargs(transp, p.xdrArg, reinterpret_cast<caddr_t>(&argument))) {
        // What was decoded before the fault is released too.
        svc_freeargs(transp, p.xdrArg, reinterpret_cast<caddr_t>(&argument));
        svcerr_decode(transp);
        return;
    }
    return_t result;
    rootdClearReply(&result);
    RootdFilePart part;
    bool offer = rq->rq_proc == ROOTD_PROC_READ_INVIS && RootdTransport::callerOf(transp) != nullptr;
    gFilePartOffered = offer ? &part : nullptr;
    bool_t ok = p.call(p.fn, &argument, &result, rq);
    gFilePartOffered = nullptr;
    if (part.fd >= 0) {
        // The bytes go from the file to the socket.
        if (ok <= 0)
            close(part.fd);
        else if (!RootdTransport::replyWithFile(transp, &result, part.fd, part.off, part.count))
            svcerr_systemerr(transp);
        if (!svc_freeargs(transp, p.xdrArg, reinterpret_cast<caddr_t>(&argument))) {
            std::fprintf(stderr, "unable to free arguments");
            exit(1);
        }
        vudrootd_1_freeresult(transp, toXdr(xdr_return_t), reinterpret_cast<caddr_t>(&result));
        return;
    }
    if (ok > 0 &&
        !svc_sendreply(transp, toXdr(xdr_return_t),
                       reinterpret_cast<caddr_t>(&result)))
        svcerr_systemerr(transp);
    if (!svc_freeargs(transp, p.xdrArg, reinterpret_cast<caddr_t>(&argument))) {
        std::fprintf(stderr, "unable to free arguments");
        exit(1);
    }
    if (!vudrootd_1_freeresult(transp, toXdr(xdr_return_t),
                               reinterpret_cast<caddr_t>(&result)))
        std::fprintf(stderr, "unable to free results");
}

// --- Start-up ----------------------------------------------------------------

namespace {

// Detaches from the starting process: the parent ends with 0.
void detach() {
    pid_t pid = fork();
    if (pid < 0) {
        perror("cannot fork");
        exit(1);
    }
    if (pid > 0)
        exit(0);
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max == 0)
        exit(1);
    if (syscall(SYS_close_range, 0u, ~0u, 0u) != 0) {
        for (rlim_t fd = 0; fd < rl.rlim_max && fd < 65536; fd++)
            close(static_cast<int>(fd));
    }
    int fd = open("/dev/console", O_RDWR | O_NOCTTY);
    if (fd < 0)
        fd = open("/dev/null", O_RDWR);
    if (fd == 0) {
        dup2(0, 1);
        dup2(0, 2);
    }
    setsid();
    openlog("vudrootd", LOG_PID, LOG_DAEMON);
}

// Descriptor 0 is a stream socket: the inet daemon started us.
bool startedByInetd() {
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

int takePidFile() {
    int fd = open(ROOTD_PID_FILE, O_RDWR | O_NONBLOCK | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    // Lock before anything changes: a second daemon leaves the file alone.
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (fcntl(fd, F_SETLK, &fl) != 0) {
        close(fd);
        return -1;
    }
    // The file is root's: no other user may write the pid that a stop
    // would signal.
    if (fchown(fd, 0, 0) != 0 || fchmod(fd, 0644) != 0)
        TRACE(TR_SMLOG, "vudrootd: cannot give the pid file to root, errno(%d)\n", errno);
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    if (ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    char text[32];
    int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (pwrite(fd, text, static_cast<size_t>(n), 0) != n) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int initRpcServer(int argc, char **argv) {
    gInetdStart = startedByInetd();
    if (!gInetdStart)
        detach();
    if (gSignalPipe[0] < 0 && pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    hsmSetWhoAmI("vudrootd");
    smInitOptFile(argc, argv, noteSignal);
    dmiObjectP = new (std::nothrow) dmiObject_t;
    if (dmiObjectP == nullptr) {
        TRACE(TR_SMLOG, "initRpcServer() failed, errno (%d).\n", ENOMEM);
        return 1;
    }
    // The handler only notes the signal (the service loop's poll wakes on
    // the pipe), so interrupted calls of a procedure in progress, such as
    // the DMAPI library's, are restarted rather than failed.
    struct sigaction sa{};
    sa.sa_handler = noteSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (getuid() != 0)
        return 1;
    fdOfLockFile = takePidFile();
    if (fdOfLockFile < 0)
        return 1;
    for (int s : kCleanupSignals)
        sigaction(s, &sa, nullptr);
    sigemptyset(&vudrootd_signals_to_block);
    for (int s : kCleanupSignals)
        sigaddset(&vudrootd_signals_to_block, s);
    // The served groups are the GROUPS of the system options file, which
    // the shared start-up only prescans.
    if (optionsP != nullptr) {
        optError *err = new_optError();
        char noName[1] = "";
        if (err != nullptr &&
            optProcessOptions(optionsP, optStoreSysFile, noName, OPT_SRC_FILE, err) != 0)
            TRACE(TR_SMLOG, "vudrootd: the system options file cannot be read: only root is served\n");
        if (err != nullptr)
            err->destroy(err);
    }
    rootdSetServedGroups(optionsP != nullptr ? optionsP->groups : nullptr);
    char *version = nullptr;
    if (dm_init_service(&version) != 0) {
        TRACE(TR_SMLOG, "initRpcServer: dm_init_service failed, errno(%d)\n", errno);
        return 1;
    }
    dmiObjectP->setDmapiStr(version);
    if (chdir("/") != 0)
        return 1;
    return 0;
}

namespace {

// The listening Unix socket of the read road, in a directory of root's
// that no one else may write (made 0755 when missing); -1 when it cannot
// be had, and the read road then goes over TCP alone.  Only the daemon
// holding the pid lock comes here, so the name it replaces is its own
// from an earlier run.
int makeReadSocket() {
    if (mkdir(ROOTD_READ_SOCKET_DIR, 0755) != 0 && errno != EEXIST)
        return -1;
    struct stat st;
    if (lstat(ROOTD_READ_SOCKET_DIR, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        TRACE(TR_SMLOG, "vudrootd: %s is not a directory of root's alone: no read socket\n",
              ROOTD_READ_SOCKET_DIR);
        return -1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", ROOTD_READ_SOCKET);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(ROOTD_READ_SOCKET);
    // Any user may connect; who is served is decided at accept, by the
    // kernel's record of the peer.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        chmod(ROOTD_READ_SOCKET, 0666) != 0 || listen(fd, SOMAXCONN) != 0) {
        TRACE(TR_SMLOG, "vudrootd: no read socket, errno(%d)\n", errno);
        close(fd);
        unlink(ROOTD_READ_SOCKET);
        return -1;
    }
    gReadSocketMade = true;
    return fd;
}

[[noreturn]] void exitTwo() {
    std::fflush(nullptr);
    _exit(2);
}

} // namespace

void cleanUp(int /*sig*/) {
    if (dmiObjectP == nullptr)
        exit(2);
    dmiObjectP->killAllActive();
    if (!dmiObjectP->isSessionListEmpty()) {
        alarm(2);
        TRACE(TR_SMLOG, "vudrootd: alarm signal sended to current process.\n");
        return;
    }
    delete dmiObjectP;
    dmiObjectP = nullptr;
    if (!gInetdStart)
        pmap_unset(ROOTD_PROGRAM, ROOTD_VERSION);
    if (fdOfLockFile > 0) {
        struct flock fl{};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        fcntl(fdOfLockFile, F_SETLK, &fl);
    }
    if (fdOfLockFile >= 0)
        close(fdOfLockFile);
    fdOfLockFile = -1;
    unlink(ROOTD_PID_FILE);
    if (gReadSocketMade)
        unlink(ROOTD_READ_SOCKET);
    // The common clean-up ends the process itself; the daemon's status is 2.
    atexit(exitTwo);
    HsmNormalCleanUp();
    exit(2);
}

namespace {

// The service loop: requests one at a time; a clean-up signal, noted by
// its handler, runs the clean-up here between requests.
[[noreturn]] void serve(RootdTransport &transport) {
    std::vector<pollfd> fds;
    for (;;) {
        if (gPendingSignal != 0) {
            char drain[64];
            while (read(gSignalPipe[0], drain, sizeof drain) > 0) {
            }
            int sig = gPendingSignal;
            gPendingSignal = 0;
            cleanUp(sig);
        }
        fds.clear();
        fds.push_back(pollfd{gSignalPipe[0], POLLIN, 0});
        const size_t first = fds.size();
        int timeout = transport.pollSet(fds);
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "svc_run returned");
            exit(1);
        }
        transport.handle(fds.data() + first, fds.size() - first);
    }
}

} // namespace

int rootdMain(int argc, char **argv) {
    if (initRpcServer(argc, argv) != 0)
        return 1;
    // Never destroyed: its connections are served up to the process's end.
    RootdTransport &transport = *new RootdTransport(vudrootd_1, admitPeer);
    if (gInetdStart) {
        // The inet daemon's socket: a listening one is accepted from, a
        // connected one is the one connection (its peer asked of the
        // kernel now); the inet daemon registered the program itself.
        int listening = 0;
        socklen_t len = sizeof listening;
        if (getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0)
            transport.listenOn(0);
        else
            transport.adopt(0);
    } else {
        pmap_unset(ROOTD_PROGRAM, ROOTD_VERSION);
        // Loopback only: the daemon serves this host's processes.
        int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t al = sizeof a;
        if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(sock, SOMAXCONN) != 0 ||
            getsockname(sock, reinterpret_cast<sockaddr *>(&a), &al) != 0) {
            std::fprintf(stderr, "cannot create tcp service.");
            return 1;
        }
        transport.listenOn(sock);
        int readSock = makeReadSocket();
        if (readSock >= 0)
            transport.listenReadOn(readSock);
        if (!pmap_set(ROOTD_PROGRAM, ROOTD_VERSION, IPPROTO_TCP, ntohs(a.sin_port))) {
            std::fprintf(stderr, "unable to register (VUDROOTD, DRIVERS, tcp).");
            return 1;
        }
    }
    serve(transport);
}
