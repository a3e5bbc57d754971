/*
 * Decides whether a backup can take its changed objects from the change journal instead of
 * comparing with the server, and runs such a backup. baJournalDecide() settles the request's
 * journaled flag first. baJournalIncremental() then opens the query, optionally has a
 * ResponseReader thread read answers ahead, and lets JournalRun turn each entry into an expiry, a
 * send or, for renamed directories, a sub-request. If the query cannot be opened, the full
 * incremental runs instead. Sub-requests are counted per file space in the controller, and
 * baJournalSubRequestDone() must be called for each so that the last one releases the file space's
 * dates.
 */
#include "backup/journal_incr.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <pthread.h>

#include "backup/ba_controller.h"
#include "backup/backup_object.h"
#include "backup/backup_spec.h"
#include "backup/func_spec_info.h"
#include "backup/incremental.h"
#include "backup/migrated.h"
#include "backup/txn_block.h"
#include "backup/txn_producer.h"
#include "fileio/file_attrib.h"
#include "fileio/dir_exclude.h"
#include "fileio/file_spec.h"
#include "foundation/fifo.h"
#include "messages/trace.h"
#include "platform/threads.h"
#include "options/binding.h"
#include "options/policy.h"
#include "session/session_object.h"

static const char trSrcFile[] = __FILE_NAME__;

// Null names become empty strings, because a std::string cannot be built from a null pointer. The
// session is borrowed: nothing here closes or frees it.
jnlClientDaemon::jnlClientDaemon(Comm_p *session, const char *server, const char *node)
    : session_(session), server_(server != nullptr ? server : ""), node_(node != nullptr ? node : "") {}

int jnlClientDaemon::contact(fileSpec_t *spec, int whole, jnlFlag *state) {
    // The -1 counts as a failed contact in baJournalDecision(), which then chooses the full
    // incremental.
    if (session_ == nullptr)
        return -1;
    return jnlContact(session_, nullptr, server_.c_str(), node_.c_str(), spec, whole, state);
}

int jnlClientDaemon::notify(const char *fsName, jnlFlag notice) {
    if (session_ == nullptr)
        return -1;
    return jnlNotify(session_, server_.c_str(), node_.c_str(), fsName, 0, 0, notice, 0);
}

// Works in two stages: first the choice, from the contact's result, the journal state and the
// integrity check, then, for an entire file space with a successful contact, the messages that get
// the journal going again. Every path but one, a valid journal with a clean integrity result,
// leaves journaled at 0, so doubt leads to the slower full comparison.
jnlDecisionOut baJournalDecision(const jnlDecisionIn &in) {
    jnlDecisionOut out;
    const char *fs = in.fsName != nullptr ? in.fsName : "";
    if (in.daemon == nullptr || !in.daemon->connected()) {
        out.reason = "no journal connection (journal backup is not available here): full incremental";
        TRACE(TR_INCR, "baRequestHandler(): No journal connection for '%s', the backup is a full incremental.\n",
              fs);
        return out;
    }
    TRACE(TR_INCR, "baRequestHandler(): journal state of fs '%s', entire file space %d\n", fs, in.entireFs);
    jnlFlag state = journalInActive;
    int rc = in.daemon->contact(in.spec, in.entireFs, &state);
    if (rc != 0) {
        TRACE(TR_INCR,
              "baRequestHandler(): Unable to obtain state of journal for '%s', backup will not use "
              "journal.\n",
              fs);
        // A failed contact may have written to state before it failed, so the state is put back
        // and the result does not carry a half-obtained answer.
        state = journalInActive;
    }
    // All three conditions are needed. A valid journal over a file space whose integrity check
    // gave, say, 7 is not used, since its entries would be relative to a server state that did not
    // pass.
    bool use = rc == 0 && state == journalValid && in.integrityRc == 0;
    TRACE(TR_INCR,
          use ? "baRequestHandler(): The journal will be used for backing up fs '%s' .\n"
              : "baRequestHandler(): The journal will not be used for backing up fs '%s' .\n",
          fs);
    out.jnlState = state;
    if (rc != 0)
        out.reason = "the journal state could not be obtained: full incremental";
    else if (state == journalValid && in.integrityRc != 0)
        out.reason = "the file space failed the integrity check: full incremental, journal reset";
    else if (state != journalValid)
        out.reason = std::string("journal state ") + jnlFlagToStr(state) + ": full incremental";
    else
        out.reason = "journal valid: journal-based incremental";

    // A request for part of a file space stops here: it may use a valid journal, but it sends no
    // notice and makes no second contact, because it cannot bring the journal's whole file space
    // up to date.
    if (in.entireFs && rc == 0) {
        // Example: with state journalValid and integrityRc 7, status 38 is reported with 7 and
        // then with 5, jnlState becomes journalInvalidActive and the notice is resetJournal. With
        // state journalInvalidActive, only the report with 5 is made and the notice is
        // startingInitialBackup.
        if (state == journalInvalidActive || (state == journalValid && in.integrityRc != 0)) {
            jnlFlag notice = startingInitialBackup;
            if (state == journalValid) {
                if (in.status != nullptr)
                    in.status(in.statusData, 38, in.integrityRc, in.spec);
                out.jnlState = journalInvalidActive;
                use = false;
                notice = resetJournal;
            }
            if (in.status != nullptr)
                in.status(in.statusData, 38, 5, in.spec);
            if (in.daemon->notify(fs, notice) == 0) {
                // The second contact's answer is dropped on purpose of the flow: out.jnlState
                // keeps the state the decision was based on, and a failure here is traced without
                // changing the result.
                jnlFlag again = journalInActive;
                if (in.daemon->contact(in.spec, 1, &again) != 0)
                    TRACE(TR_INCR, "baRequestHandler(): second journal contact for '%s' failed\n", fs);
            } else {
                TRACE(TR_INCR, "baRequestHandler(): journal notice %d for '%s' failed\n",
                      static_cast<int>(notice), fs);
            }
        } else {
            jnlFlag again = journalInActive;
            if (in.daemon->contact(in.spec, 1, &again) != 0)
                TRACE(TR_INCR, "baRequestHandler(): second journal contact for '%s' failed\n", fs);
        }
    }
    out.journaled = use ? 1 : 0;
    return out;
}

// ---- The journal-based incremental ------------------------------------------

namespace {

// An access set here takes the place of the built-in pipe client. The pointer is borrowed and
// never deleted here, so its owner must keep it alive while a backup may be using it. It is atomic
// because it can be set on one thread and loaded on another.
std::atomic<jnlAccess *> installedAccess{nullptr};

// The journal client over the backup object's pipes.
class ClientAccess : public jnlAccess {
public:
    // Both clients share the one pipe session in obj->journal, and each copies the names into its
    // own strings, so the pointers from sessGetString() need not outlive the constructor.
    ClientAccess(backupPrivObject_t *obj)
        : daemon_(obj->journal, serverName(obj), nodeName(obj)),
          journal_(obj->journal, serverName(obj), nodeName(obj)) {}
    jnlDaemon *daemon(backupPrivObject_t *) override { return &daemon_; }
    jnlJournal *journal(backupPrivObject_t *) override { return &journal_; }

    static const char *serverName(backupPrivObject_t *obj) {
        const char *s = obj->session != nullptr ? obj->session->sessGetString(34) : nullptr;
        return s != nullptr ? s : "";
    }
    static const char *nodeName(backupPrivObject_t *obj) {
        const char *s = obj->session != nullptr ? obj->session->sessGetString(5) : nullptr;
        return s != nullptr ? s : "";
    }

private:
    jnlClientDaemon daemon_;
    jnlClientJournal journal_;
};

std::string fsPathOf(const fileSpec_t *spec) {
    std::string fs = spec != nullptr && spec->fs != nullptr ? spec->fs : "";
    // The root file space becomes an empty prefix, so that a path is always this prefix plus a
    // part that starts with a slash: "/home" + "/u/f", and for the root "" + "/etc/f". With "/"
    // kept, the root would give "//etc/f".
    return fs == "/" ? "" : fs;
}

void statusReport(backupPrivObject_t *obj, uint32_t kind, uint32_t value, fileSpec_t *spec) {
    if (obj->callback == nullptr)
        return;
    // The report lives on this stack frame, so the callback can use it during the call but must
    // not keep its address.
    txnStatusReport_t r{};
    r.statusKind = kind;
    r.statusValue = value;
    r.statusFileSpec = spec;
    obj->callback(TXN_CB_STATUS, &r, obj->callbackData);
}

struct StatusTarget {
    backupPrivObject_t *obj;
};

// The attributes and local object of one journal entry: 0 with them, or
// the code of the attribute read (104 gone).
int readEntry(const std::string &path, Attrib *out) {
    // The path is split at its last slash, and the directory part is passed as the file space name
    // with an empty middle part: "/home/u/f" gives "/home/u" and "/f". For "/f" the directory
    // would be empty, so "/" is used.
    memset(out, 0, sizeof *out);
    size_t cut = path.find_last_of('/');
    std::string dir = cut == 0 ? "/" : path.substr(0, cut);
    fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "", path.substr(cut).c_str());
    if (spec == nullptr)
        return 102;
    int rc = fioGetAttrib(spec, out, 0);
    fmDeleteFileSpec(spec);
    return rc;
}

// Whether an EXCLUDE.DIR statement excludes the directory or one of its
// parents within the file space (whose path is rootLen characters long).
bool dirExcluded(policyObject_t *policy, std::string path, size_t rootLen) {
    if (policy == nullptr)
        return false;
    // Trailing slashes are cut first so that the path has the same form as the parents produced
    // below, while a lone "/" stays as it is.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // Climbs one parent at a time and ends after the file space's own root. With rootLen 5 for
    // "/home", the path "/home/a/b" is checked as "/home/a/b", "/home/a" and "/home"; the next
    // slash is at 0, which ends the loop before directories above the file space are tried.
    while (!path.empty() && path.size() >= rootLen) {
        uint32_t source = 0;
        if (fioCheckDirExclude(policy, path.c_str(), 0, 0, source) == FIO_DIR_EXCLUDED)
            return true;
        size_t slash = path.find_last_of('/');
        if (slash == std::string::npos || slash == 0 || slash < rootLen)
            break;
        path.resize(slash);
    }
    return false;
}

} // namespace

void baSetJournalAccess(jnlAccess *access) {
    // Passing null brings back the built-in client over the backup object's pipes.
    installedAccess = access;
}

jnlClientJournal::jnlClientJournal(Comm_p *session, const char *server, const char *node)
    : session_(session), server_(server != nullptr ? server : ""), node_(node != nullptr ? node : "") {}

// The close in the destructor sends deletions still pending and ends the query on paths that
// return early. A second close finds response_ null and nothing pending, so it does no harm.
jnlClientJournal::~jnlClientJournal() {
    close();
}

int jnlClientJournal::query(fileSpec_t *spec, int subdirs) {
    if (session_ == nullptr)
        return -1;
    // Takes no lock, so it must run before a reader thread starts calling next(). It fills
    // response_, which next() and close() depend on.
    return jnlQuery(session_, &response_, server_.c_str(), node_.c_str(), spec, subdirs);
}

void jnlClientJournal::next(jnlEntry *out) {
    *out = jnlEntry{};
    uint32_t time = 0, hits = 0;
    int kind = 1;
    // Starts as a read error, so a call that returns without setting the flag ends the query
    // instead of passing for an entry.
    jnlFlag flag = journalReadError;
    // Held for the whole read, which may last as long as the journal takes to answer. It keeps the
    // deletions sent here and the answer that follows from mixing with close() on the same pipe.
    std::lock_guard<std::mutex> hold(sessionLock_);
    // Deletions collected since the last answer go out before the next read. This is how entries
    // handled on the producer thread reach the journal while another thread owns the pipe.
    sendDeletes();
    fileSpec_t *spec = jnlNextQueryResp(session_, response_, &time, &kind, &hits, &flag, nullptr, nullptr);
    out->kind = flag;
    out->hitCount = hits;
    out->objectKind = kind;
    if (spec != nullptr) {
        std::string name = fmGetFullName(spec);
        // A directory's full name may end in a slash. It is cut so that the last slash always
        // separates the object's own name, which the callers rely on: "/home/u/" becomes
        // "/home/u", and "/" stays.
        while (name.size() > 1 && name.back() == '/')
            name.pop_back();
        out->path = name;
        out->mountPoint = spec->bMntPnt != 0;
        fmDeleteFileSpec(spec);
    }
}

void jnlClientJournal::deleteEntry(const std::string &path, int objectKind) {
    if (session_ == nullptr)
        return;
    // Only the pending list is locked, not the pipe, so the producer thread can note a deletion
    // while the reader thread is waiting inside next(). The notice itself is sent later by
    // sendDeletes().
    std::lock_guard<std::mutex> hold(pendingLock_);
    pending_.emplace_back(path, objectKind);
}

// With the session pipe's lock held.
void jnlClientJournal::sendDeletes() {
    std::vector<std::pair<std::string, int>> deletes;
    {
        std::lock_guard<std::mutex> hold(pendingLock_);
        // The list is swapped out so that pendingLock_ is free again before the sending starts;
        // otherwise deleteEntry() would wait for the pipe. The lock order is sessionLock_ first,
        // then pendingLock_.
        deletes.swap(pending_);
    }
    for (const auto &[path, objectKind] : deletes)
        jnlNotify(session_, server_.c_str(), node_.c_str(), path.c_str(), 0,
                  static_cast<uint16_t>(objectKind), deleteJournalEntry, 0);
}

void jnlClientJournal::close() {
    std::lock_guard<std::mutex> hold(sessionLock_);
    // The last deletions must go out before the query is closed, since no later next() would carry
    // them.
    if (session_ != nullptr)
        sendDeletes();
    if (response_ != nullptr)
        jnlClose(session_, response_);
    response_ = nullptr;
}

std::string baJournalDecide(backupPrivObject_t *obj, backupSpec *request, bool eligible) {
    // The request's jnlState is left untouched on this path, because the journal was not asked.
    if (!eligible) {
        request->journaled = 0;
        return "not a request the journal can serve: full incremental";
    }
    std::unique_ptr<ClientAccess> client;
    jnlAccess *installed = installedAccess.load();
    jnlAccess *access = installed;
    if (access == nullptr) {
        client = std::make_unique<ClientAccess>(obj);
        access = client.get();
    }
    jnlDecisionIn in;
    // With neither pipes nor an installed access, the daemon is passed as null, and
    // baJournalDecision() answers that with a full incremental without contacting anyone.
    in.daemon = obj->journal != nullptr || installed != nullptr ? access->daemon(obj) : nullptr;
    in.spec = request->fileSpec;
    in.fsName = request->fileSpec != nullptr && request->fileSpec->fs != nullptr ? request->fileSpec->fs : "";
    in.entireFs = request->entireFs;
    in.integrityRc = request->integrityRc;
    // The target and the access object live until this function returns. That is long enough,
    // because the decision makes its status calls before it returns.
    StatusTarget target{obj};
    // The lambda captures nothing and gets the backup object through statusData.
    in.status = [](void *data, int kind, int value, fileSpec_t *spec) {
        statusReport(static_cast<StatusTarget *>(data)->obj, static_cast<uint32_t>(kind),
                     static_cast<uint32_t>(value), spec);
    };
    in.statusData = &target;
    jnlDecisionOut out = baJournalDecision(in);
    request->jnlState = out.jnlState;
    // The decision can only take the journal away: a request that came with journaled at 0 keeps 0
    // even when the journal is valid.
    request->journaled = request->journaled && out.journaled ? 1 : 0;
    TRACE(TR_INCR, "baRequestHandler(): %s: %s\n", in.fsName, out.reason.c_str());
    return out.reason;
}

// Builds the request that backs up a renamed directory's tree by comparison with the server. The
// caller owns out->fileSpec once this returns 0, and must have checked that the entry's path lies
// in the request's file space, because the path is cut by the file space's length.
int baJournalSubRequest(const backupSpec &request, const jnlEntry &entry, backupSpec *out) {
    *out = request;
    // The copy would otherwise inherit the parent's journal use. Clearing journaled and entireFs
    // makes it an ordinary incremental of one subtree, while jnlRenDirSpec marks it for
    // baJournalSubRequestDone().
    out->journaled = 0;
    out->entireFs = 0;
    out->processRoot = 0;
    out->emptyPath = 0;
    out->jnlRenDirSpec = 1;
    out->jnlWholeFs = request.jnlWholeFs;
    out->objType = entry.kind == renameDirOldName ? JNL_OBJTYPE_OLD_NAME : 2;
    // A mount point gets all three directory flags off, so the sub-request does not go down into
    // what is mounted there.
    const bool all = !entry.mountPoint;
    out->dirSpec = all;
    out->dirContents = all;
    out->subdirs = all;
    // Nothing the request owns goes with the copy.
    out->texts[0] = out->texts[1] = out->texts[2] = nullptr;
    out->nameLimits = nullptr;
    out->errMsgId = nullptr;
    out->dirCache = nullptr;
    out->objEnumList = nullptr;
    out->memberPrefix = nullptr;
    out->redundancyList = nullptr;
    const std::string fs = fsPathOf(request.fileSpec);
    std::string hl = entry.path.substr(fs.size());
    out->fileSpec = fmNewFileSpec(request.fileSpec != nullptr && request.fileSpec->fs != nullptr
                                      ? request.fileSpec->fs
                                      : "/",
                                  hl.c_str(), "/*");
    if (out->fileSpec == nullptr)
        return 102;
    // The new spec was made from names alone, so the file space's id and case handling are copied
    // from the request's spec; without them names could be matched under the wrong rules.
    fmSetfsID(out->fileSpec, request.fileSpec->fsID);
    fmSetFsCsType(out->fileSpec, request.fileSpec->fsCsType);
    out->fileSpec->bIsFSCaseSensitive = request.fileSpec->bIsFSCaseSensitive;
    return 0;
}

int baJournalIncremental(backupPrivObject_t *obj, backupSpec *request) {
    if (obj == nullptr)
        return 109;
    jnlAccess *access = installedAccess.load();
    if (access == nullptr && obj->journal == nullptr) {
        // Without journal pipes the journal cannot serve the request.
        TRACE(TR_INCR, "BaJournaled(): no journal pipes: full incremental\n");
        request->journaled = 0;
        return baIncremental(obj, request);
    }
    // Owns the built-in client for the length of the run. The journal pointer passed below points
    // into it, so it must not be released earlier.
    std::unique_ptr<ClientAccess> client;
    if (access == nullptr) {
        client = std::make_unique<ClientAccess>(obj);
        access = client.get();
    }
    return baJournalIncremental(obj, request, access->journal(obj));
}

namespace {

// Whether an answer of the journal is its last one.
bool endsQuery(jnlFlag kind) {
    switch (kind) {
    case renameDirOldName:
    case renameDirNewName:
    case expireObject:
    case backupFileorDir:
    case attribChange:
    case journalQueryInProgress:
    case journalQueryResults:
    case journalQueryHeartbeat:
        return false;
    default:
        return true;
    }
}

// The query-response thread: it reads the journal's answers into a queue
// while the producer thread works through them, so that the daemon is never
// kept waiting on a backup that is busy sending.  The thread ends after the
// journal's last answer (or a stop), and its last queued answer is always
// one that ends the query: the journal's own, or a read error of its own
// when it stopped early or could not queue.
class ResponseReader {
public:
    explicit ResponseReader(jnlJournal *j) : journal_(j) {}
    ~ResponseReader() { stop(); }
    ResponseReader(const ResponseReader &) = delete;
    ResponseReader &operator=(const ResponseReader &) = delete;

    // Makes the queue and starts the thread: 0, or the failure (nothing
    // started).
    int start() {
        queue_ = newfifoObject();
        // Allocated before the thread starts, so that the end of the query can still be queued
        // when there is no memory for another entry.
        last_ = new (std::nothrow) jnlEntry;
        if (queue_ == nullptr || last_ == nullptr) {
            release();
            return 102;
        }
        last_->kind = journalReadError;
        int rc = psJoinableThreadCreate(main, this, &thread_);
        if (rc != 0) {
            release();
            return rc;
        }
        started_ = true;
        return 0;
    }
    // The next answer, as the thread queued it.
    void next(jnlEntry *out) {
        *out = jnlEntry{};
        // Preset so that a read after the end, or a failed get from the queue, looks like a read
        // error and makes the caller give up its transaction.
        out->kind = journalReadError;
        if (ended_)
            return;
        void *item = nullptr;
        if (queue_->fifoQget(queue_, &item) != 0 || item == nullptr) {
            ended_ = true;
            return;
        }
        *out = *static_cast<jnlEntry *>(item);
        // The spare last_ entry belongs to the reader and is freed in release(). Every other
        // queued entry was handed over by the thread and is freed here, after the copy.
        if (item != last_)
            delete static_cast<jnlEntry *>(item);
        ended_ = endsQuery(out->kind);
    }
    // Ends the thread (it stops after the answer it is reading), throws
    // away what it queued and frees the queue.
    void stop() {
        if (!started_)
            return;
        // Set before the draining starts, so the thread finds it at the top of its next round.
        // Without it the drain would only make room for more answers.
        stopping_ = true;
        // Taking the queued answers also makes room for a thread that waits
        // on a full queue.
        while (!done_.load())
            if (!drainOne())
                psThreadDelay(1);
        pthread_join(thread_, nullptr);
        while (drainOne()) {
        }
        started_ = false;
        release();
    }

private:
    static void *main(void *argument) {
        auto *self = static_cast<ResponseReader *>(argument);
        for (;;) {
            if (self->stopping_.load()) {
                self->queueLast();
                break;
            }
            auto *e = new (std::nothrow) jnlEntry;
            if (e == nullptr) {
                TRACE(TR_INCR, "BaJournaled(): no memory for a journal answer.\n");
                self->queueLast();
                break;
            }
            self->journal_->next(e);
            // Worked out before the insert: once queued, the entry belongs to the consumer, which
            // may already have deleted it.
            const bool last = endsQuery(e->kind);
            int rc = self->queue_->fifoQinsert(self->queue_, e);
            if (rc != 0) {
                TRACE(TR_INCR, "BaJournaled(): queueing a journal answer failed: rc %d.\n", rc);
                // The insert failed, so no consumer will free the entry. The read error queued
                // next tells the consumer that answers are missing.
                delete e;
                self->queueLast();
                break;
            }
            if (last)
                break;
        }
        // Has to be the thread's last use of the shared state, because stop() goes on to join the
        // thread and free the queue once it sees this.
        self->done_ = true;
        return nullptr;
    }
    // The read error that ends the query, without waiting for room.
    void queueLast() {
        int rc = queue_->fifoQinsertB4DT(queue_, last_);
        if (rc != 0)
            TRACE(TR_INCR, "BaJournaled(): the end of the journal answers could not be queued: rc %d.\n", rc);
    }
    bool drainOne() {
        // The count is looked at first, so an empty queue is reported back to stop() without a
        // call to fifoQget().
        if (queue_->fifoQreturnNumEntries(queue_) == 0)
            return false;
        void *item = nullptr;
        if (queue_->fifoQget(queue_, &item) != 0)
            return false;
        if (item != nullptr && item != last_)
            delete static_cast<jnlEntry *>(item);
        return true;
    }
    void release() {
        if (queue_ != nullptr)
            deletefifoObject(queue_);
        queue_ = nullptr;
        delete last_;
        last_ = nullptr;
    }

    jnlJournal *journal_;
    fifoObject *queue_ = nullptr;
    jnlEntry *last_ = nullptr;
    pthread_t thread_{};
    bool started_ = false;
    bool ended_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> done_{false};
};

// The run over one journal query.
class JournalRun {
public:
    JournalRun(backupPrivObject_t *o, backupSpec *r, jnlJournal *j, incrSink *s, const std::string &fs)
        : obj(o), request(r), journal(j), sink(s), fsPath(fs) {}
    // Answers come from the query-response thread when one runs.
    ResponseReader *reader = nullptr;
    // 0 or the failure that ended the loop; *abort when the transaction
    // list is to be thrown away.
    int loop(bool *abort);
    // Template for expired objects, filled with the default class's binding before loop() runs.
    // Its flags are set per entry.
    Attrib expireAttrib{};
    unsigned subRequests = 0;

private:
    int backUp(const jnlEntry &e, bool attribChange);
    void next(jnlEntry *e) {
        if (reader != nullptr)
            reader->next(e);
        else
            journal->next(e);
    }
    // An object the backup leaves out: reported with 185 when the test flag
    // JNLREPORTEXCLUDEDOBJS asks for it.
    void excluded(const std::string &path) {
        if (TEST_JNLREPORTEXCLUDEDOBJS.set)
            sink->failed(path, 185, 1);
    }
    int handOver(const jnlEntry &e);
    bool inFileSpace(const std::string &path) const {
        // The slash is part of the prefix, so for "/home" the path "/home/u" matches and
        // "/home2/u" does not, while "/home" itself is accepted by the second test. For the root,
        // whose prefix is empty, any absolute path longer than "/" matches.
        return fsPath.empty() ? path.size() > 1 && path[0] == '/'
                              : path.compare(0, fsPath.size() + 1, fsPath + "/") == 0 || path == fsPath;
    }

    backupPrivObject_t *obj;
    backupSpec *request;
    jnlJournal *journal;
    incrSink *sink;
    std::string fsPath;
};

int JournalRun::loop(bool *abort) {
    bool resultsReported = false;
    for (;;) {
        jnlEntry e;
        next(&e);
        switch (e.kind) {
        case noMoreEntries:
            // Makes sure the hit count is reported once even if the journal ended without a
            // separate results answer.
            if (!resultsReported)
                statusReport(obj, 16, e.hitCount, request->fileSpec);
            return 0;
        case journalReadError:
            statusReport(obj, 17, 0, request->fileSpec);
            *abort = true;
            return 0;
        case journalQueryInProgress:
        case journalQueryHeartbeat:
            statusReport(obj, 15, 0, request->fileSpec);
            continue;
        case journalQueryResults:
            statusReport(obj, 16, e.hitCount, request->fileSpec);
            resultsReported = true;
            continue;
        case journalQueryFailure:
            statusReport(obj, 18, 0, request->fileSpec);
            return 0;
        case renameDirOldName:
        case renameDirNewName:
        case expireObject:
        case backupFileorDir:
        case attribChange:
            break;
        default:
            TRACE(TR_INCR, "BaJournaled(): jnlNextQueryResp() returned unknown journal  response %d .\n",
                  static_cast<int>(e.kind));
            return 0;
        }
        if (!inFileSpace(e.path)) {
            TRACE(TR_INCR, "BaJournaled(): Skipping virtual fs '%s'.\n", e.path.c_str());
            // The entry can never be used by a backup of this file space, so it is removed from
            // the journal.
            journal->deleteEntry(e.path, e.objectKind);
            continue;
        }
        // An object in an excluded directory (or an excluded directory
        // itself) is no part of the backup, whatever happened to it.
        const std::string where =
            e.objectKind == 2 ? e.path : e.path.substr(0, std::max<size_t>(e.path.find_last_of('/'), 1));
        if (dirExcluded(obj->session != nullptr ? obj->session->policy : nullptr, where, fsPath.size())) {
            TRACE(TR_INCR, "BaJournaled(): '%s' is in an excluded directory, deleting journal entry.\n",
                  e.path.c_str());
            excluded(e.path);
            journal->deleteEntry(e.path, e.objectKind);
            continue;
        }
        if (obj->callback != nullptr) {
            const size_t cut = e.path.find_last_of('/');
            const std::string hl = e.path.substr(fsPath.size(), cut - fsPath.size());
            fileSpec_t *named = fmNewFileSpec(request->fileSpec->fs, hl.c_str(), e.path.substr(cut).c_str());
            TxnBlock b;
            memset(&b, 0, sizeof b);
            // If no spec could be made for the entry, the callback still gets the request's own.
            // The named one is freed right after the call, so the callback must not keep it.
            b.fileSpec = named != nullptr ? named : request->fileSpec;
            b.attrib = expireAttrib;
            obj->callback(TXN_CB_JOURNAL_ENTRY, &b, obj->callbackData);
            if (named != nullptr)
                fmDeleteFileSpec(named);
        }
        jnlFlag kind = e.kind;
        Attrib probe;
        // Probes changed objects before choosing the action, since they may have gone after the
        // journal noted them. 104 turns the entry into an expiry, so the server's copy does not
        // stay active; other failures are left to backUp(), which reads the attributes again and
        // sorts out the codes.
        if ((kind == backupFileorDir || kind == attribChange) && readEntry(e.path, &probe) == 104) {
            TRACE(TR_INCR,
                  "BaJournaled(): Object '%s' deleted after journal entry, deleting entry and forcing "
                  "expiration. \n",
                  e.path.c_str());
            journal->deleteEntry(e.path, e.objectKind);
            kind = expireObject;
        }
        int rc = 0;
        if (kind == expireObject) {
            // The object no longer exists, so its attributes cannot be read. The flags are put
            // together from the journal's object kind, and the binding comes from the template.
            Attrib gone = expireAttrib;
            gone.attrFlags = static_cast<uint16_t>(ATTRIB_SUBKIND_ORDINARY | ATTRIB_TYPE_USABLE |
                                                   (e.objectKind == 2 ? ATTRIB_KIND_DIR : ATTRIB_KIND_FILE));
            rc = sink->queueObject(INCR_KIND_EXPIRE, e.path, gone, 0);
        }
        else if (kind == renameDirOldName || kind == renameDirNewName)
            rc = handOver(e);
        else
            rc = backUp(e, kind == attribChange);
        if (rc != 0)
            return rc;
    }
}

// A changed object is compared with nothing: the journal vouches that it
// changed, so it is sent (an attribute change too, whole: without the
// server's version there is nothing to update against).
int JournalRun::backUp(const jnlEntry &e, bool attribChange) {
    Attrib a;
    int rc = readEntry(e.path, &a);
    switch (rc) {
    case 0:
        break;
    case 104:
        journal->deleteEntry(e.path, e.objectKind);
        return 0;
    // These two codes skip the object without counting it as failed and leave its journal entry in
    // place. A return of 0 keeps the loop going for the remaining entries.
    case 106:
    case 119:
        TRACE(TR_INCR, "BaJournaled(): '%s' %s, skipped\n", e.path.c_str(),
              rc == 106 ? "Access Denied" : "Name Length");
        return 0;
    default:
        // Unreadable attributes, access control lists or extended
        // attributes: reported and counted, as the walk does.
        sink->failed(e.path, rc, 1);
        return 0;
    }
    // A symbolic link is handled as a file, even one whose type says directory, so it gets the
    // file binding and the file filter.
    const bool isDir = fioObjType(&a) == ATTRIB_KIND_DIR && !fioIsSymlinkAttrib(&a);
    Sess_o *session = obj->session;
    // Binding comes before the filter and the send, because both work on this same Attrib.
    if (session != nullptr && session->policy != nullptr) {
        if (isDir)
            pbDirBind(session->policy, &a, 1);
        else
            pbFileBind(session->policy, e.path.c_str(), &a, 1, 0, 0);
    }
    if ((isDir ? DirFilter(obj, &a) : FileFilter(obj, &a)) == 144) {
        TRACE(TR_INCR, "BaJournaled(): '%s' excluded from backup domain, deleting journal entry and skipping.\n",
              e.path.c_str());
        // 144 means the object is outside the backup domain, so its journal entry is dropped too,
        // as for an excluded directory.
        excluded(e.path);
        journal->deleteEntry(e.path, e.objectKind);
        return 0;
    }
    // Left out by this request's own restriction, not by policy, so the journal entry is not
    // deleted.
    if ((isDir && request->filesOnly) || (!isDir && request->dirsOnly))
        return 0;
    TRACE(TR_INCR, "BaJournaled(): %s '%s'\n", attribChange ? "attrib Change" : "backup", e.path.c_str());
    rc = sink->sendObject(e.path, a, nullptr);
    // A skipped object must not end the loop, so that code becomes 0. Any other nonzero code goes
    // up and makes the caller abort the transaction.
    return rc == INCR_RC_SKIPPED ? 0 : rc;
}

int JournalRun::handOver(const jnlEntry &e) {
    ZolBackupController *controller = request->controller;
    if (controller == nullptr) {
        TRACE(TR_INCR, "BaJournaled(): no controller to take the renamed directory '%s'\n", e.path.c_str());
        return 109;
    }
    backupSpec sub;
    int rc = baJournalSubRequest(*request, e, &sub);
    if (rc != 0)
        return rc;
    // The count goes up first: the sub-request may be processed at once.
    const char *fs = request->fileSpec->fs;
    // Raised by 1 for each sub-request and lowered by baJournalSubRequestDone(). The count is kept
    // under the file space's name, so both sides must pass the same one.
    controller->bacChangeReturnNum(BAC_NUM_JBB_SPECS, 1, fs);
    rc = controller->bacRequestHandler(nullptr, &sub);
    if (rc != 0) {
        // The request was not taken, so both the count and the spec are taken back here. Without
        // the decrement the count would never reach 0, and the file space's dates would never be
        // released.
        controller->bacChangeReturnNum(BAC_NUM_JBB_SPECS, -1, fs);
        fmDeleteFileSpec(sub.fileSpec);
        return rc;
    }
    ++subRequests;
    return 0;
}

} // namespace

// Runs in a fixed order: open the query, set up the transaction, work through the answers, stop
// the reader, close the query, then end or abort the transaction. The journal is closed on every
// path after the query call.
int baJournalIncremental(backupPrivObject_t *obj, backupSpec *request, jnlJournal *journal) {
    if (obj == nullptr || request == nullptr || request->fileSpec == nullptr || journal == nullptr ||
        obj->session == nullptr)
        return 109;
    txnProducerObject_t *producer = &obj->producer;
    Sess_o *session = obj->session;
    fileSpec_t *spec = request->fileSpec;
    TRACE(TR_INCR, "BaJournaled(): jnlQuery fs '%s' hl '%s' ll '%s' subdirs %d\n", spec->fs,
          spec->hl != nullptr ? spec->hl : "", spec->ll != nullptr ? spec->ll : "",
          static_cast<int>(request->subdirs));
    if (journal->query(spec, request->subdirs) != 0) {
        // Nothing of the journal can be read: the changes are found by
        // comparing with the server instead, so that none is missed.
        TRACE(TR_INCR, "BaJournaled(): jnlQuery failed .\n");
        journal->close();
        request->journaled = 0;
        return baIncremental(obj, request);
    }
    // Kept in a field of its own because sub-requests have entireFs cleared. It is copied into
    // each of them and tells the last one whether the file space's dates may be updated.
    request->jnlWholeFs = request->entireFs;
    statusReport(obj, 14, 0, spec);
    request->prodFinished = 1;

    tlProducerSessLock(tlGetTxnQ(producer), session);
    tlSetTxnType(producer, TXN_TYPE_INCR);
    int rc = tlInit(producer, request->txnSetting1, request->txnSetting2);
    // Released before rc is looked at, so a failed tlInit() does not return with the session still
    // locked.
    session->sessLock(FREELOCK);
    if (rc == 0)
        rc = PrepareSystemDrive(request, spec->corrEntry, obj);
    if (rc != 0) {
        journal->close();
        return rc;
    }
    tlSetTxnFilesOnly(producer, request->txnFilesOnly);

    const std::string fs = fsPathOf(spec);
    bmDmapiFileState state;
    bmProducerQueue queue(producer, request, obj->callback, obj->callbackData);
    BackMigrList *list = nullptr;
    bmContext migrated;
    bmContextFromOptions(&migrated);
    migrated.state = &state;
    migrated.queue = &queue;
    migrated.list = &list;
    migrated.fsName = spec->fs;
    // The sink gets the root as "/", while JournalRun below gets the empty prefix that its path
    // cutting needs.
    incrProducerSink sink(producer, request, fs.empty() ? "/" : fs, spec->fsID, &migrated, obj->callback,
                          obj->callbackData);
    JournalRun run(obj, request, journal, &sink, fs);
    // Expiries carry the default class's binding.
    PolicySet *set = session->policy != nullptr ? psqGetPolHdr(session->policy, psqOwnNode) : nullptr;
    if (set != nullptr && set->defaultMC != nullptr) {
        run.expireAttrib.mcP = set->defaultMC;
        run.expireAttrib.mcNum = set->defaultMC->mcNum;
        // A default class without a backup copy group gives group number 0.
        run.expireAttrib.cgNum = set->defaultMC->baCG != nullptr ? set->defaultMC->baCG->bacgNum : 0;
    }
    baSetPattern(obj, "*");

    bool abort = false;
    // The request's own directory, such as "/home" + "/u". It is tested with its parents before
    // anything is read, since an exclusion there covers every entry the query could give.
    const std::string start = fs + (spec->hl != nullptr ? spec->hl : "");
    if ((request->dirSpec || request->dirContents) && dirExcluded(session->policy, start, fs.size())) {
        // The request's own directory is excluded: reported, nothing read.
        AddFailCount(producer);
        baReportFailed(obj, spec, nullptr, 185);
    } else {
        // Unless the test flag says otherwise the answers are read ahead on
        // a thread of their own; without one they are read here.
        ResponseReader reader(journal);
        if (!TEST_JNLDISABLEQUERYTHREAD.set) {
            int started = reader.start();
            if (started == 0)
                run.reader = &reader;
            else
                TRACE(TR_INCR, "BaJournaled(): no query-response thread (rc %d): answers read in turn.\n",
                      started);
        }
        // In force for the loop alone; the request's own setting is put back right after it,
        // whether or not the loop failed.
        tlSetSparseTree(producer, 1);
        rc = run.loop(&abort);
        tlSetSparseTree(producer, request->sparseTree);
        // The thread ends before the query is closed under it.
        reader.stop();
    }
    request->fileSpec = spec;
    journal->close();
    int result = rc;
    if (abort || rc != 0) {
        DestroyBackMigrList(&list);
        // After a read error rc is still 0, so journalReadError is recorded in its place. The
        // function's return value stays 0 in that case, and the recorded code is what shows the
        // failure.
        tlSetFuncSpecRC(producer, rc != 0 ? rc : journalReadError);
        tlAbort(producer);
    } else {
        // Works through the list gathered during the loop before the transaction ends, so that a
        // failure here can still abort everything queued. The list is destroyed on both branches.
        rc = doBackMigr(&migrated, BM_KIND_BACKUP_FROM_COPY, "", 0);
        DestroyBackMigrList(&list);
        if (rc != 0) {
            tlAbort(producer);
            result = rc;
        } else {
            result = tlEnd(producer);
        }
    }
    // The file space's dates wait for its last queued sub-request.
    ZolBackupController *controller = request->controller;
    if (controller != nullptr && spec->fs != nullptr &&
        controller->bacChangeReturnNum(BAC_NUM_JBB_SPECS, 0, spec->fs) >= 1) {
        TRACE(TR_INCR, "num jbb spec > 0 for fs '%s'\n", spec->fs);
        tlSetFuncSpecfsUpdateTimes(producer, 0);
    }
    TRACE(TR_INCR, "BaJournaled(): %u sub-requests queued for '%s'\n", run.subRequests, spec->fs);
    return result;
}

void baJournalSubRequestDone(backupPrivObject_t *obj, backupSpec *request) {
    // Requests not marked by baJournalSubRequest() never raised the count, so they must not lower
    // it.
    if (obj == nullptr || request == nullptr || !request->jnlRenDirSpec || request->controller == nullptr ||
        request->fileSpec == nullptr || request->fileSpec->fs == nullptr)
        return;
    int left = request->controller->bacChangeReturnNum(BAC_NUM_JBB_SPECS, -1, request->fileSpec->fs);
    // With two renamed directories queued, the first to finish brings the count from 2 to 1 and
    // changes nothing; the second brings it to 0 and turns the date update on. If the original
    // request covered just part of the file space, the dates are left alone.
    if (left == 0 && request->jnlWholeFs == 1) {
        TRACE(TR_INCR, "Processed the last jbb spec for '%s'\n", request->fileSpec->fs);
        tlSetFuncSpecfsUpdateTimes(&obj->producer, 1);
    }
}
