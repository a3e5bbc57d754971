// The recall daemon vudrecalld: start-up, the master's event loop, the
// worker processes and the orderly end.
#include "hsm/migration/recall_daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "foundation/guarded_memory.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_daemon_lock.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/common/managed_fs_table.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_daemon_events.h"
#include "hsm/dmapi/dmi_daemon_session.h"
#include "hsm/dmapi/dmi_disposition.h"
#include "hsm/dmapi/dmi_entry.h"
#include "hsm/dmapi/dmi_file_state.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/dmi_takeover.h"
#include "hsm/dmapi/dmi_translog.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/migration/recaller.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/signals.h"

static const char trSrcFile[] = __FILE_NAME__;

const char RECALLD_EXIT_TEXT[] = "VUDRECD_EXIT";
const char RECALLD_OK_TEXT[] = "VUDRECD_OK";

namespace {

constexpr const char *kMe = "vudrecalld";
// The reply of a worker once the event of its request is answered.
constexpr uint32_t kDoneWord = 0x444f4e45;
// The wait of mode 2 for another process's recall of the file.
constexpr int kWaitLimitSeconds = 600;
// The idle pause of the master between two looks at the session (ms).
constexpr int kIdlePollMs = 10;
// The first event buffer; grown when an event does not fit.
constexpr size_t kEventBuffer = 65536;

// ---- Signals --------------------------------------------------------------

volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gStopSignal = 0;
int gWake[2] = {-1, -1};

void wake() {
    if (gWake[1] >= 0) {
        char c = 1;
        ssize_t n = write(gWake[1], &c, 1);
        (void)n;
    }
}

void noteStop(int sig) {
    int saved = errno;
    gStop = 1;
    gStopSignal = sig;
    wake();
    errno = saved;
}

// SIGUSR2 asks nothing of the daemon: taken, so that it does not end it.
void ignoreSignal(int) {}

void noteChild(int) {
    int saved = errno;
    wake();
    errno = saved;
}

// ---- Small helpers --------------------------------------------------------

std::string keyOf(const void *bytes, size_t length) {
    return std::string(static_cast<const char *>(bytes), length);
}

bool sameToken(const dm_token_t &a, const dm_token_t &b) { return memcmp(&a, &b, sizeof a) == 0; }

bool writeFull(int fd, const void *buf, size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

// 1 read, 0 at the end, -1 on a failure.
int readFull(int fd, void *buf, size_t len) {
    char *p = static_cast<char *>(buf);
    size_t have = 0;
    while (have < len) {
        ssize_t n = read(fd, p + have, len - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return have == 0 ? 0 : -1;
        if (n < 0)
            return -1;
        have += size_t(n);
    }
    return 1;
}

dm_token_t tokenOfMsg(const dmiMsg &msg) {
    dm_token_t t;
    memcpy(&t, msg.bytes + 12, sizeof t);
    return t;
}

uint64_t sidOfMsg(const dmiMsg &msg) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | msg.bytes[i];
    return v;
}

uint32_t u32OfMsg(const dmiMsg &msg, size_t at) {
    return uint32_t(msg.bytes[at]) | uint32_t(msg.bytes[at + 1]) << 8 |
           uint32_t(msg.bytes[at + 2]) << 16 | uint32_t(msg.bytes[at + 3]) << 24;
}

uint64_t u64OfMsg(const dmiMsg &msg, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | msg.bytes[at + size_t(i)];
    return v;
}

// Whether the session still holds the event of token (a worker that died
// after its answer leaves nothing to answer).
bool eventOutstanding(uint64_t sid, dm_token_t token) {
    std::vector<char> buf(4096);
    size_t rlen = 0;
    if (XDSMAPI::getXDSMAPI()->findEventMsg(sid, token, buf.size(), buf.data(), &rlen) == 1)
        return true;
    return errno == E2BIG;
}

} // namespace

std::string recalldHandleKey(const dmiMsg &msg) {
    uint32_t hlen = u32OfMsg(msg, 28);
    if (hlen > 32)
        hlen = 32;
    return keyOf(msg.bytes + 36, hlen);
}

// ---- The decision of the master ------------------------------------------

RecalldDecision recalldDecide(uint64_t sid, const xdsm_handle_t &handle, dm_token_t token,
                              unsigned event, int64_t offset, uint64_t length) {
    RecalldDecision d;
    int state = dmiGetFileMigStat(sid, handle, token, nullptr);
    TRACE(TR_SM, "%s: event %u at %lld+%llu, file state %d\n", kMe, event, (long long)offset,
          (unsigned long long)length, state);
    if (state == DMI_MIG_RESIDENT)
        return d;
    if (state == DMI_MIG_PREMIGRATED) {
        if (event == DM_EVENT_READ)
            return d;
        // The request makes the file resident before the write goes on.
        d.action = RecalldAction::Recall;
        d.mode = DMI_RECALL_NORMAL;
        return d;
    }
    if (state != DMI_MIG_MIGRATED && state != DMI_MIG_IN_PROGRESS) {
        d.action = RecalldAction::Abort;
        d.err = EACCES;
        return d;
    }
    dmiInfo info{};
    int64_t stub = dmiGetStubSizeByHandle(sid, handle, token, &info);
    dm_stat_t status{};
    if (stub < 0 || !XDSMAPI::getXDSMAPI()->getFileAttr(sid, handle, token, DM_AT_STAT, &status)) {
        TRACE(TR_SM, "%s: the record or status of the file cannot be read: %s\n", kMe,
              strerror(errno));
        d.action = RecalldAction::Abort;
        d.err = EACCES;
        return d;
    }
    uint64_t minStream = 0;
    int mode = DmiRecallMode(sid, handle, token, event, uint64_t(stub), &minStream, offset, length,
                             state, status, info);
    TRACE(TR_SM, "%s: recall mode %d, stub size %lld\n", kMe, mode, (long long)stub);
    if (mode < 0) {
        d.action = RecalldAction::Abort;
        d.err = EACCES;
        return d;
    }
    if (mode == int(DMI_RECALL_NONE))
        return d;
    d.action = RecalldAction::Recall;
    d.mode = uint32_t(mode);
    d.stubSize = stub;
    return d;
}

// ---- A worker's recall -----------------------------------------------------

namespace {

void freeRecordHandles(mkMigFile *rec) {
    if (rec->handle.hanp != nullptr)
        handleFree(&rec->handle);
    if (rec->fsHandle.hanp != nullptr)
        handleFree(&rec->fsHandle);
}

// Waits (mode 2) until the file's state is no longer 10: true to go on
// with a normal recall, false when the wait was given up (nothing answered).
bool waitForOtherRecall(mkMigFile *rec, int stopFd) {
    for (int waited = 0; waited <= kWaitLimitSeconds; waited++) {
        if (stopFd >= 0) {
            pollfd p{stopFd, POLLIN, 0};
            int r = poll(&p, 1, 1000);
            if (r > 0) {
                // The master writes nothing to a busy worker: readable
                // means its end has gone.
                return false;
            }
        } else {
            struct timespec ts{1, 0};
            nanosleep(&ts, nullptr);
        }
        int state = dmiGetFileMigStat(rec->sid, rec->handle, rec->token, nullptr);
        if (state != DMI_MIG_IN_PROGRESS)
            return true;
    }
    return false;
}

} // namespace

void recalldServeRequest(const dmiMsg &msg, int stopFd) {
    std::unique_ptr<mkMigFile> rec(new mkMigFile{});
    rec->fd = -1;
    if (dmiMsgToDMI(msg, rec.get()) != 0) {
        TRACE(TR_SM, "%s: worker %d: the handle of a request cannot be built: %s\n", kMe,
              (int)getpid(), strerror(errno));
        dmiRespondEventAbort(sidOfMsg(msg), tokenOfMsg(msg), EIO);
        return;
    }
    rec->context.hanp = nullptr;
    if (rec->recallMode == DMI_RECALL_NORMAL_WAIT) {
        if (!waitForOtherRecall(rec.get(), stopFd)) {
            TRACE(TR_SM, "%s: worker %d: the wait for another recall of the file is given up\n",
                  kMe, (int)getpid());
            dmiRespondEventAbort(rec->sid, rec->token, EACCES);
            freeRecordHandles(rec.get());
            return;
        }
        rec->recallMode = DMI_RECALL_NORMAL;
    }
    if (dmiRequestRecall(rec.get(), nullptr, 0) != 0) {
        // Answered by the request: nothing to transfer, or a refusal.
        TRACE(TR_SM, "%s: worker %d: the request ended without a transfer: %s\n", kMe,
              (int)getpid(), strerror(errno));
        freeRecordHandles(rec.get());
        return;
    }
    mfsRecallTabEnt entry{};
    uint32_t hlen = u32OfMsg(msg, 28);
    memcpy(entry.handle, msg.bytes + 36, hlen);
    entry.handleLen = hlen;
    entry.recallKind = 0;
    qryData_t query{};
    int rc = qryAlias(rec.get(), &entry, &query);
    if (rc != 0) {
        TRACE(TR_SM, "%s: worker %d: the migrated object cannot be found, rc %d\n", kMe,
              (int)getpid(), rc);
        rec->comm = EIO;
        rec->resStat = RECALL_NO_CHANGE;
        dmiEntryFinishRecall(rec->sid, rec.get());
    } else {
        HandleReload(0, nullptr, rec->sid, rec.get(), &entry, &query);
    }
    freeRecordHandles(rec.get());
}

// ---- The master -------------------------------------------------------------

namespace {

struct Worker {
    pid_t pid = -1;
    int toWorker = -1;   // the master's end of the request pipe
    int fromWorker = -1; // the master's end of the reply pipe
    bool busy = false;
    dmiMsg msg{};           // the event as it came
    bool retried = false;   // msg is a second try after a worker died with it
    time_t started = 0;
    time_t restartAfter = 0; // a worker that died at once is not made again before
};

struct Queued {
    dmiMsg msg;
    bool retried = false;
    // Decided once; again after a wait behind another event of the file.
    bool decided = false;
    RecalldDecision decision;
};

class Master {
public:
    explicit Master(uint64_t sid) : sid_(sid) {}
    int run();

private:
    void startWorker(Worker &w);
    void workerBody(Worker &self);
    void reapWorkers();
    void readReplies();
    void dispatch();
    bool drainEvents();
    void handleEvent(const dm_eventmsg_t *m);
    void handleUser(const dm_eventmsg_t *m);
    void handleData(const dm_eventmsg_t *m);
    void orphaned(Worker &w);
    void releaseParked(const std::string &key);
    bool handleBusy(const std::string &key) const;
    void refreshDispositions();
    void shutdown();
    bool sessionLost();
    void recoverSession();
    void recoverOrphans();

    uint64_t sid_;
    Worker workers_[RECALLD_WORKERS];
    std::deque<Queued> queue_;
    std::vector<Queued> parked_;
    std::vector<char> events_ = std::vector<char>(kEventBuffer);
    bool exitRequested_ = false;
    time_t orphansLooked_ = 0;
};

void closeFd(int &fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void Master::startWorker(Worker &w) {
    int req[2], rep[2];
    if (pipe2(req, O_CLOEXEC) != 0)
        return;
    if (pipe2(rep, O_CLOEXEC) != 0) {
        close(req[0]);
        close(req[1]);
        return;
    }
    pid_t master = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        TRACE(TR_SM, "%s: a worker cannot be started: %s\n", kMe, strerror(errno));
        close(req[0]);
        close(req[1]);
        close(rep[0]);
        close(rep[1]);
        return;
    }
    if (pid == 0) {
        // The master's death takes the worker with it: its events wait for
        // the master's successor.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != master)
            _exit(0);
        for (Worker &o : workers_) {
            closeFd(o.toWorker);
            closeFd(o.fromWorker);
        }
        closeFd(gWake[0]);
        closeFd(gWake[1]);
        close(req[1]);
        close(rep[0]);
        Worker self;
        self.toWorker = req[0];
        self.fromWorker = rep[1];
        workerBody(self);
        _exit(0);
    }
    close(req[0]);
    close(rep[1]);
    w.pid = pid;
    w.toWorker = req[1];
    w.fromWorker = rep[0];
    w.busy = false;
    w.started = time(nullptr);
    TRACE(TR_SM, "%s: worker %d started\n", kMe, (int)pid);
}

// The worker's loop: one request at a time until the master closes the
// request pipe.  Termination signals are the master's business.
void Master::workerBody(Worker &self) {
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
        sigaction(s, &sa, nullptr);
    sa.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (;;) {
        dmiMsg msg{};
        int r = readFull(self.toWorker, msg.bytes, sizeof msg.bytes);
        if (r <= 0)
            return;
        recalldServeRequest(msg, self.toWorker);
        uint8_t done[4] = {uint8_t(kDoneWord), uint8_t(kDoneWord >> 8), uint8_t(kDoneWord >> 16),
                           uint8_t(kDoneWord >> 24)};
        if (!writeFull(self.fromWorker, done, sizeof done))
            return;
    }
}

bool Master::handleBusy(const std::string &key) const {
    for (const Worker &w : workers_)
        if (w.busy && recalldHandleKey(w.msg) == key)
            return true;
    return false;
}

void Master::releaseParked(const std::string &key) {
    // Back to the head of the queue, in their order: decided again there.
    for (auto it = parked_.rbegin(); it != parked_.rend(); ++it)
        if (recalldHandleKey(it->msg) == key) {
            Queued q = *it;
            q.decided = false;
            queue_.push_front(q);
        }
    std::vector<Queued> rest;
    for (const Queued &q : parked_)
        if (recalldHandleKey(q.msg) != key)
            rest.push_back(q);
    parked_.swap(rest);
}

// The event a dead worker held: its file's interrupted recall recovered,
// then given to a worker once more, or aborted the second time.
void Master::orphaned(Worker &w) {
    dmiMsg msg = w.msg;
    bool retried = w.retried;
    w.busy = false;
    dm_token_t token = tokenOfMsg(msg);
    std::string key = recalldHandleKey(msg);
    if (!eventOutstanding(sid_, token)) {
        releaseParked(key);
        return;
    }
    xdsm_handle_t h{};
    if (handleSetWithString(&h, msg.bytes + 36, key.size()) == 1) {
        dmiRequestRight(sid_, h, token, DM_RIGHT_NULL, 1, "recalld");
        char *fsName = nullptr;
        if (dmiGetFSName(sid_, &h, &fsName) == 0) {
            dmiTransRecoverFile(sid_, h, fsName, DMI_TRANS_REC);
            VUD_FREE(fsName);
        }
        handleFree(&h);
    }
    if (retried) {
        TRACE(TR_SM, "%s: the event killed a second worker; it is aborted\n", kMe);
        dmiRespondEventAbort(sid_, token, EIO);
        releaseParked(key);
        return;
    }
    Queued again{};
    again.msg = msg;
    again.retried = true;
    queue_.push_front(again);
    releaseParked(key);
}

void Master::reapWorkers() {
    for (;;) {
        int st = 0;
        pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid <= 0)
            break;
        for (Worker &w : workers_) {
            if (w.pid != pid)
                continue;
            char how[64];
            if (WIFSIGNALED(st))
                snprintf(how, sizeof how, "signal %d", WTERMSIG(st));
            else
                snprintf(how, sizeof how, "exit status %d", WEXITSTATUS(st));
            if (!gStop)
                trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9557, hsmWhoAmI(nullptr), (int)pid, how);
            // A reply written just before the end still counts.
            if (w.busy && w.fromWorker >= 0) {
                uint8_t done[4];
                pollfd p{w.fromWorker, POLLIN, 0};
                if (poll(&p, 1, 0) > 0 && read(w.fromWorker, done, sizeof done) == 4) {
                    w.busy = false;
                    releaseParked(recalldHandleKey(w.msg));
                }
            }
            closeFd(w.toWorker);
            closeFd(w.fromWorker);
            w.pid = -1;
            if (w.busy)
                orphaned(w);
            time_t now = time(nullptr);
            w.restartAfter = now - w.started < 1 ? now + 1 : 0;
        }
    }
}

void Master::readReplies() {
    for (Worker &w : workers_) {
        if (w.pid < 0 || !w.busy)
            continue;
        pollfd p{w.fromWorker, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0)
            continue;
        uint8_t done[4];
        if (readFull(w.fromWorker, done, sizeof done) != 1)
            continue; // its end is seen by reapWorkers
        w.busy = false;
        w.retried = false;
        releaseParked(recalldHandleKey(w.msg));
    }
}

void Master::dispatch() {
    // Keys of files whose earlier event waits for a worker: their later
    // events wait behind it.
    std::vector<std::string> waiting;
    for (auto it = queue_.begin(); it != queue_.end();) {
        std::string key = recalldHandleKey(it->msg);
        if (handleBusy(key)) {
            parked_.push_back(*it);
            it = queue_.erase(it);
            continue;
        }
        if (std::find(waiting.begin(), waiting.end(), key) != waiting.end()) {
            ++it;
            continue;
        }
        dm_token_t token = tokenOfMsg(it->msg);
        xdsm_handle_t h{};
        if (handleSetWithString(&h, it->msg.bytes + 36, key.size()) != 1) {
            dmiRespondEventAbort(sid_, token, EIO);
            it = queue_.erase(it);
            continue;
        }
        if (!it->decided) {
            it->decision =
                recalldDecide(sid_, h, token, u32OfMsg(it->msg, 8), int64_t(u64OfMsg(it->msg, 76)),
                              u64OfMsg(it->msg, 84));
            it->decided = true;
        }
        const RecalldDecision &d = it->decision;
        if (d.action != RecalldAction::Recall) {
            handleFree(&h);
            if (d.action == RecalldAction::Continue)
                dmiRespondEventOk(sid_, token);
            else
                dmiRespondEventAbort(sid_, token, d.err);
            it = queue_.erase(it);
            continue;
        }
        Worker *free = nullptr;
        for (Worker &w : workers_)
            if (w.pid > 0 && !w.busy && w.toWorker >= 0) {
                free = &w;
                break;
            }
        if (free == nullptr) {
            handleFree(&h);
            waiting.push_back(key);
            ++it;
            continue;
        }
        uint64_t offset = u64OfMsg(it->msg, 76), length = u64OfMsg(it->msg, 84);
        if (d.mode != DMI_RECALL_PARTIAL && d.mode != DMI_RECALL_PARTIAL_WAIT) {
            offset = 0;
            length = 0;
        }
        dmiMsg out{};
        dmiDMIToMsg(sid_, h, token, u32OfMsg(it->msg, 8), d.stubSize, int64_t(offset), length,
                    d.mode, 0, &out);
        handleFree(&h);
        if (!writeFull(free->toWorker, out.bytes, sizeof out.bytes)) {
            // Its end is seen by reapWorkers; the event waits for another.
            closeFd(free->toWorker);
            continue;
        }
        free->busy = true;
        // The event as it came (its range), for a second try or the
        // events of the file parked behind it.
        free->msg = it->msg;
        free->retried = it->retried;
        it = queue_.erase(it);
    }
}

void Master::handleUser(const dm_eventmsg_t *m) {
    if (!sameToken(m->ev_token, DM_INVALID_TOKEN))
        dmiRespondEventOk(sid_, m->ev_token);
    const uint8_t *data = DM_GET_VALUE(m, ev_data, const uint8_t *);
    dmiUserMsg u{};
    if (data == nullptr || !dmiUserMsgRead(data, DM_GET_LEN(m, ev_data), &u)) {
        TRACE(TR_SMLOG, "%s: a user event that is no daemon message\n", kMe);
        return;
    }
    switch (uint32_t(u.kind)) {
    case XDSM_EVENT_USER_PING: {
        TRACE(TR_SMLOG, "---- Received XDSM_EVENT_USER_PING ----\n");
        dmiUserMsg answer{};
        answer.kind = DMI_USER_MSG_PING;
        answer.senderSid = sid_;
        snprintf(answer.text, sizeof answer.text, "%s", RECALLD_OK_TEXT);
        uint8_t out[DMI_USER_MSG_SIZE];
        dmiUserMsgWrite(answer, out);
        if (XDSMAPI::getXDSMAPI()->sendMsg(u.senderSid, DM_MSGTYPE_ASYNC, sizeof out, out) != 0)
            TRACE(TR_SMLOG, "%s: the answer to a ping cannot be sent: %s\n", kMe, strerror(errno));
        break;
    }
    case XDSM_EVENT_USER_RECOVER: {
        TRACE(TR_SMLOG, "---- Received XDSM_EVENT_USER_RECOVER (%s) ----\n", u.text);
        // Only another recall session: recovering our own would destroy it.
        bool digits = strncmp(u.text, "rec", 3) == 0 && u.text[3] != 0;
        for (const char *p = u.text + 3; digits && *p != 0; p++)
            digits = *p >= '0' && *p <= '9';
        if (!digits || strcmp(u.text, VUDDMRECALLD) == 0) {
            TRACE(TR_SMLOG, "%s: the session '%s' is not recovered\n", kMe, u.text);
            break;
        }
        if (dmiRecoverObsoletedSession(sid_, u.text, 0) != 0)
            TRACE(TR_SMLOG, "%s: the session %s could not be recovered\n", kMe, u.text);
        XDSMAPI::getXDSMAPI()->setSID(sid_);
        break;
    }
    case RECALLD_USER_EXIT:
        if (strcmp(u.text, RECALLD_EXIT_TEXT) == 0) {
            TRACE(TR_SMLOG, "---- Received XDSM_EVENT_USER_EXIT ----\n");
            exitRequested_ = true;
            gStop = 1;
        }
        break;
    case RECALLD_USER_REFRESH:
        TRACE(TR_SMLOG, "---- Received XDSM_EVENT_USER_REFRESH ----\n");
        refreshDispositions();
        break;
    default:
        break;
    }
}

void Master::refreshDispositions() {
    managedFsTable table;
    HsmFsEntry entry;
    while (table.getEntry(entry, HsmFsTable::s_migOnOtherNode, 0) == 1) {
        xdsm_handle_t fsHandle{};
        if (handleSetFsWithPath(&fsHandle, entry.m_fsName.c_str()) != 1)
            continue;
        if (dmiRefreshRecallDispo(sid_, fsHandle) != 0)
            TRACE(TR_SMLOG, "%s: the dispositions of %s could not be set again: %s\n", kMe,
                  entry.m_fsName.c_str(), strerror(errno));
        handleFree(&fsHandle);
    }
}

void Master::handleData(const dm_eventmsg_t *m) {
    const dm_data_event_t *de = DM_GET_VALUE(m, ev_data, const dm_data_event_t *);
    const void *hp = de != nullptr ? DM_GET_VALUE(de, de_handle, const void *) : nullptr;
    size_t hl = de != nullptr ? DM_GET_LEN(de, de_handle) : 0;
    if (hp == nullptr || hl == 0 || hl > 32) {
        dmiRespondEventAbort(sid_, m->ev_token, EIO);
        return;
    }
    xdsm_handle_t h{};
    h.hanp = const_cast<void *>(hp);
    h.hlen = hl;
    Queued q{};
    dmiDMIToMsg(sid_, h, m->ev_token, m->ev_type, 0, de->de_offset, de->de_length, 0, 0, &q.msg);
    queue_.push_back(q);
}

void Master::handleEvent(const dm_eventmsg_t *m) {
    switch (m->ev_type) {
    case DM_EVENT_READ:
    case DM_EVENT_WRITE:
    case DM_EVENT_TRUNCATE:
        handleData(m);
        break;
    case DM_EVENT_USER:
        handleUser(m);
        break;
    case DM_EVENT_PREUNMOUNT:
        TRACE(TR_SMLOG, "---- Received DM_EVENT_PREUNMOUNT ----\n");
        dmiRespondEventOk(sid_, m->ev_token);
        break;
    case DM_EVENT_DESTROY:
        // The server's copy of a removed stub is the reconciliation's.
        TRACE(TR_SMLOG, "---- Received DM_EVENT_DESTROY ----\n");
        if (!sameToken(m->ev_token, DM_INVALID_TOKEN))
            dmiRespondEventOk(sid_, m->ev_token);
        break;
    default:
        TRACE(TR_SMLOG, "%s: event %u continued\n", kMe, (unsigned)m->ev_type);
        if (!sameToken(m->ev_token, DM_INVALID_TOKEN))
            dmiRespondEventOk(sid_, m->ev_token);
        break;
    }
}

// Takes what the session holds now; true when there was anything.
bool Master::drainEvents() {
    size_t rlen = 0;
    XDSMAPI *x = XDSMAPI::getXDSMAPI();
    if (x->getEvents(sid_, 0, 0, events_.size(), events_.data(), &rlen) != 1) {
        if (errno == E2BIG) {
            size_t want = rlen > events_.size() ? rlen : events_.size() * 2;
            events_.assign(want, 0);
            return true;
        }
        if (errno != EAGAIN) {
            TRACE(TR_SM, "%s: the events cannot be read: %s\n", kMe, strerror(errno));
            if (sessionLost())
                recoverSession();
        }
        return false;
    }
    const dm_eventmsg_t *m = reinterpret_cast<const dm_eventmsg_t *>(events_.data());
    while (m != nullptr) {
        handleEvent(m);
        m = DM_STEP_TO_NEXT(m, const dm_eventmsg_t *);
    }
    return true;
}

// Whether the broker answers and no longer knows the session: a broker
// that restarted (its end takes the sessions along) or a session destroyed.
// No broker answering yet is no loss: it is looked at again.
bool Master::sessionLost() {
    char info[XDSM_SESSION_INFO_SIZE];
    size_t rlen = 0;
    if (XDSMAPI::getXDSMAPI()->querySession(sid_, info, &rlen) == 1)
        return false;
    return errno == EINVAL;
}

// The session and its dispositions made again.  The events of the old
// session are gone with it: the new broker raises the accesses that still
// wait again, to the new session.  A worker busy with an old event ends
// its recall on its own (its calls on the old session fail); its answer
// is ignored.
void Master::recoverSession() {
    int err = errno;
    trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9474, hsmWhoAmI(nullptr), err);
    syslog(LOG_WARNING, "the DMAPI session is lost (errno %d); it is created again", err);
    dmiSetSid(0);
    uint64_t sid = dmiOpenSession(0);
    if (sid == 0 || sid == ~0ull) {
        TRACE(TR_SM, "%s: no DMAPI session yet: %s\n", kMe, strerror(errno));
        return; // tried again at the next look
    }
    sid_ = sid;
    XDSMAPI::getXDSMAPI()->setSID(sid);
    queue_.clear();
    parked_.clear();
    // The workers were forked with the old session: each ends (a busy one
    // after its recall) and is started again with the new one.  An old
    // event is never given to a worker again.
    for (Worker &w : workers_) {
        w.retried = true;
        closeFd(w.toWorker);
    }
    int done = dmiSetAllFSDispo(sid, 1);
    char sidText[DMI_SESSION_NAME_SIZE + 32];
    snprintf(sidText, sizeof sidText, "%s (%llu)", VUDDMRECALLD, (unsigned long long)sid);
    trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9555, hsmWhoAmI(nullptr), sidText, done,
                   RECALLD_WORKERS);
    syslog(LOG_INFO, "session %s made again for %d file systems", sidText, done);
}

// The migrations cut off by the death of their process (vudmigrate,
// vudautomig), looked for every second: their files are recovered and the
// dead commands' sessions closed, so that neither a reader nor the next
// migration waits on them.
void Master::recoverOrphans() {
    time_t now = time(nullptr);
    if (now == orphansLooked_)
        return;
    orphansLooked_ = now;
    managedFsTable table;
    HsmFsEntry entry;
    while (table.getEntry(entry, HsmFsTable::s_migOnOtherNode, 0) == 1) {
        int n = dmiTransRecoverOrphans(sid_, entry.m_fsName.c_str());
        if (n > 0)
            TRACE(TR_SM, "%s: %d interrupted migrations of %s recovered\n", kMe, n,
                  entry.m_fsName.c_str());
    }
}

void Master::shutdown() {
    // What no worker holds yet is aborted; what they hold they finish.
    for (const Queued &q : queue_)
        dmiRespondEventAbort(sid_, tokenOfMsg(q.msg), EACCES);
    for (const Queued &q : parked_)
        dmiRespondEventAbort(sid_, tokenOfMsg(q.msg), EACCES);
    queue_.clear();
    parked_.clear();
    for (Worker &w : workers_)
        closeFd(w.toWorker);
    for (;;) {
        bool any = false;
        for (const Worker &w : workers_)
            any = any || w.pid > 0;
        if (!any)
            break;
        readReplies();
        reapWorkers();
        std::vector<pollfd> fds;
        for (const Worker &w : workers_)
            if (w.fromWorker >= 0)
                fds.push_back(pollfd{w.fromWorker, POLLIN, 0});
        fds.push_back(pollfd{gWake[0], POLLIN, 0});
        poll(fds.data(), fds.size(), 100);
        char drain[64];
        while (read(gWake[0], drain, sizeof drain) > 0) {
        }
        // Events that came in since the stop, and one queued again by a
        // worker that died with it: aborted now.
        drainEvents();
        for (const Queued &q : queue_)
            dmiRespondEventAbort(sid_, tokenOfMsg(q.msg), EACCES);
        queue_.clear();
        parked_.clear();
    }
}

int Master::run() {
    for (Worker &w : workers_)
        startWorker(w);
    while (!gStop) {
        reapWorkers();
        time_t now = time(nullptr);
        for (Worker &w : workers_)
            if (w.pid < 0 && now >= w.restartAfter)
                startWorker(w);
        readReplies();
        recoverOrphans();
        bool got = drainEvents();
        dispatch();
        if (gStop)
            break;
        if (got)
            continue;
        std::vector<pollfd> fds;
        fds.push_back(pollfd{gWake[0], POLLIN, 0});
        for (const Worker &w : workers_)
            if (w.fromWorker >= 0 && w.busy)
                fds.push_back(pollfd{w.fromWorker, POLLIN, 0});
        poll(fds.data(), fds.size(), kIdlePollMs);
        char drain[64];
        while (read(gWake[0], drain, sizeof drain) > 0) {
        }
    }
    shutdown();
    return exitRequested_ ? 1 : 0;
}

// ---- Start-up -----------------------------------------------------------------

// Whether the command line carries the test flag NODETACH.
bool noDetach(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        while (*a == '-')
            a++;
        if (strncasecmp(a, "TESTFLAGS=", 10) != 0)
            continue;
        for (const char *p = a + 10; *p != 0; p++)
            if (strncasecmp(p, "NODETACH", 8) == 0)
                return true;
    }
    return false;
}

void detach() {
    pid_t pid = fork();
    if (pid < 0) {
        perror("cannot fork");
        exit(-1);
    }
    if (pid > 0)
        _exit(0);
    if (syscall(SYS_close_range, 0u, ~0u, 0u) != 0) {
        struct rlimit rl;
        rlim_t max = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_max : 1024;
        for (rlim_t fd = 0; fd < max && fd < 65536; fd++)
            close(int(fd));
    }
    int fd = open("/dev/console", O_RDWR | O_NOCTTY);
    if (fd < 0)
        fd = open("/dev/null", O_RDWR);
    if (fd == 0) {
        dup2(0, 1);
        dup2(0, 2);
    }
    setsid();
}

} // namespace

int recalldMain(int argc, char **argv) {
    hsmSetWhoAmI(kMe);
    if (getuid() != 0) {
        fprintf(stderr, "%s: must run as root\n", kMe);
        return -1;
    }
    // A second daemon ends before it detaches, so that its starter sees -1.
    if (HsmDaemonLock::IsDaemonLocked(kMe)) {
        fprintf(stderr, "%s: another recall daemon runs\n", kMe);
        return -1;
    }
    if (!noDetach(argc, argv))
        detach();
    openlog(kMe, LOG_PID, LOG_DAEMON);
    if (pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    smInitOptFile(argc, argv, noteStop);
    HSMGlobalCB::GetHsmCB()->commandId = RECALLD_COMMAND_ID;
    if (chdir("/") != 0)
        return -1;
    // Ends the process with -1 when another daemon took it meanwhile.
    HsmDaemonLock::getLock();
    // Every worker recalls file after file: a recall keeps the process's
    // options and catalogue.
    recallerSetDaemonMode(true);
    // The handlers only note the signal (the loop wakes on the pipe), so a
    // call of the DMAPI library in progress is restarted, not failed.
    struct sigaction sa{};
    sa.sa_handler = noteStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    sa.sa_handler = ignoreSignal;
    sigaction(SIGUSR2, &sa, nullptr);
    sa.sa_handler = noteChild;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    if (dmiInit(0) != 0) {
        HsmDaemonLock::die();
        return -1;
    }
    uint64_t sid = dmiOpenSession(0);
    if (sid == 0) {
        TRACE(TR_SM, "%s: no DMAPI session: %s\n", kMe, strerror(errno));
        HsmDaemonLock::die();
        return -1;
    }
    XDSMAPI::getXDSMAPI()->setSID(sid);
    Master master(sid);
    int done = dmiSetAllFSDispo(sid, 1);
    char sidText[DMI_SESSION_NAME_SIZE + 32];
    snprintf(sidText, sizeof sidText, "%s (%llu)", VUDDMRECALLD, (unsigned long long)sid);
    trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9555, hsmWhoAmI(nullptr), sidText, done,
                   RECALLD_WORKERS);
    syslog(LOG_INFO, "started with session %s for %d file systems", sidText, done);
    int how = master.run();
    if (dmiCloseSession(sid, 0) != 0)
        TRACE(TR_SM, "%s: the session could not be closed: %s\n", kMe, strerror(errno));
    const char *why = how == 1 ? RECALLD_EXIT_TEXT : gStopSignal != 0 ? strsignal(gStopSignal)
                                                                     : "stop";
    trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9556, hsmWhoAmI(nullptr), why);
    syslog(LOG_INFO, "stopped (%s)", why);
    HsmDaemonLock::die();
    closelog();
    return 0;
}
