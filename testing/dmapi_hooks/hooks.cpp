// The DMAPI layer's test hooks: the call log and injected failures of this
// process, the test switches from the environment, and the requests that
// shape the state machine (in this process or in a test build's broker).
#include "testing/dmapi_hooks/dmemu.h"

#include "emulation/dmapi/engine.h"
#include "emulation/dmapi/test_seam.h"
#include "emulation/dmapi/wire.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <sys/auxv.h>
#include <vector>

using namespace dmemu;

namespace {

// Keeps a table of this process's calls and planned failures, and turns the remaining test hooks
// into requests to the state machine. The seam installed during static initialisation hands the
// layer logCall, which updates the table under its mutex, while the hooks for failures and the
// call log edit or read that same table. The other state-changing hooks pack their arguments with
// a Writer, pass them through hookRequest and, where an answer matters, unpack the reply with a
// Reader. Fields are read strictly in sequence, so a change to either order needs the same change
// at the receiving end.
struct Failure {
    int err;
    // Counts down to 0 with each injected failure; a spent entry stays in the map but no longer
    // fires. A negative count is never decremented.
    int count;
    // A position on the function's call counter, not a number of calls still to come: dmemu_fail
    // adds the calls already made.
    int after;
    dm_sessid_t sid;
};
struct Hooks {
    std::mutex mu;
    std::map<std::string, unsigned> calls;
    std::map<std::string, std::string> lastArgs;
    std::map<std::string, Failure> failures;
};
// Built on first use and never destroyed, so it is usable from other static constructors and
// destructors, whatever order they run in.
Hooks &hooks() {
    static Hooks *h = new Hooks();
    return *h;
}

// Counts the call and keeps its arguments before looking for a failure, so a call that is made to
// fail is logged too. True means the call must fail with *err; otherwise *err is left alone.
bool logCall(const char *fn, dm_sessid_t sid, const std::string &args, int *err) {
    Hooks &h = hooks();
    std::lock_guard<std::mutex> g(h.mu);
    unsigned n = ++h.calls[fn];
    h.lastArgs[fn] = args;
    auto it = h.failures.find(fn);
    if (it == h.failures.end())
        return false;
    Failure &f = it->second;
    if (f.sid != 0 && f.sid != sid)
        return false;
    // With 3 calls logged, a failure set with count 2 and afterN 1 has after = 4: call 4 passes,
    // calls 5 and 6 fail, call 7 passes. The counter includes calls from every session, not just
    // the matching one.
    if (static_cast<int>(n) <= f.after || f.count == 0)
        return false;
    if (f.count > 0)
        f.count--;
    *err = f.err;
    return true;
}

// The switches are read when they are needed: a test sets them as it goes.
const char *setting(const char *name) {
    if (getauxval(AT_SECURE))
        return nullptr;
    const char *v = std::getenv(name);
    // A variable set to nothing counts as unset.
    return v && *v ? v : nullptr;
}

const TestSeam kSeam = {setting, logCall};

struct Installer {
    Installer() { installTestSeam(&kSeam); }
} gInstaller;

// Lets callers write "dm_x" or "x" for the same entry. logCall uses its name unchanged as the key,
// so the two meet only on the form without the prefix.
std::string fnName(const char *fn) { return std::strncmp(fn, "dm_", 3) == 0 ? fn + 3 : fn; }

int efault() {
    errno = EFAULT;
    return -1;
}

int request(Op op, Writer *body, std::vector<uint8_t> &reply) {
    std::vector<uint8_t> b;
    if (body)
        b = body->data();
    return hookRequest(op, b, reply);
}

int simpleHook(Op op, Writer *body = nullptr) {
    std::vector<uint8_t> reply;
    return request(op, body, reply);
}

} // namespace

int dmemu_set_mode(dmemu_mode_t mode) {
    if (mode != DMEMU_BROKER && mode != DMEMU_INPROCESS) {
        errno = EINVAL;
        return -1;
    }
    setCallMode(mode == DMEMU_INPROCESS ? kModeInProcess : kModeBroker);
    return 0;
}

dmemu_mode_t dmemu_mode() { return callMode() == kModeInProcess ? DMEMU_INPROCESS : DMEMU_BROKER; }

// The local tables are cleared even if the request then fails; the result tells only of the
// request.
int dmemu_reset() {
    dmemu_clear_failures();
    dmemu_clear_calls();
    return simpleHook(OP_EMU_RESET);
}

int dmemu_enable_fs(const char *mnt, const char *storeDir, unsigned blksize,
                    unsigned punchGranularity, dm_fsid_t *fsid) {
    if (mnt == nullptr)
        return efault();
    Writer w;
    w.str(mnt);
    w.str(storeDir ? storeDir : "");
    w.u32(blksize);
    w.u32(punchGranularity);
    std::vector<uint8_t> reply;
    if (request(OP_EMU_ENABLE_FS, &w, reply) != 0)
        return -1;
    Reader r(reply.data(), reply.size());
    uint64_t id = r.u64();
    if (fsid)
        *fsid = id;
    return 0;
}

int dmemu_set_version(const char *text, int initErrno) {
    Writer w;
    // strlen must not see a null pointer, so null goes out with length 0.
    w.bytes(text, text ? std::strlen(text) : 0);
    w.i32(initErrno);
    return simpleHook(OP_EMU_SET_VERSION, &w);
}

int dmemu_set_config(dm_fsid_t fsid, int item, dm_size_t value) {
    Writer w;
    w.u64(fsid);
    w.i32(item);
    w.u64(value);
    return simpleHook(OP_EMU_SET_CONFIG, &w);
}

// The all-ones value is the failure mark, so dmemu_set_config with that value sends the very same
// request.
int dmemu_fail_config(dm_fsid_t fsid, int item) { return dmemu_set_config(fsid, item, ~0ull); }

int dmemu_set_poolid(void *hanp, size_t hlen, unsigned poolid) {
    Writer w;
    w.bytes(hanp, hlen);
    w.u32(poolid);
    return simpleHook(OP_EMU_SET_POOLID, &w);
}

int dmemu_set_rrwait_ms(int ms) {
    Writer w;
    w.i32(ms);
    return simpleHook(OP_EMU_SET_RRWAIT, &w);
}

int dmemu_set_next_sid(dm_sessid_t sid) {
    Writer w;
    w.u64(sid);
    return simpleHook(OP_EMU_SET_NEXT_SID, &w);
}

int dmemu_fail(const char *fn, int err, int count, int afterN, dm_sessid_t matchSid) {
    if (fn == nullptr)
        return efault();
    std::string name = fnName(fn);
    Hooks &h = hooks();
    std::lock_guard<std::mutex> g(h.mu);
    // One entry per function: a new failure replaces the earlier one, spent or not. Indexing calls
    // creates a zero count for a function not called yet.
    h.failures[name] = Failure{err, count, afterN + static_cast<int>(h.calls[name]), matchSid};
    return 0;
}

void dmemu_clear_failures() {
    Hooks &h = hooks();
    std::lock_guard<std::mutex> g(h.mu);
    h.failures.clear();
}

unsigned dmemu_calls(const char *fn) {
    std::string name = fnName(fn);
    Hooks &h = hooks();
    std::lock_guard<std::mutex> g(h.mu);
    auto it = h.calls.find(name);
    return it == h.calls.end() ? 0 : it->second;
}

std::string dmemu_last_args(const char *fn) {
    std::string name = fnName(fn);
    Hooks &h = hooks();
    std::lock_guard<std::mutex> g(h.mu);
    auto it = h.lastArgs.find(name);
    return it == h.lastArgs.end() ? std::string() : it->second;
}

void dmemu_clear_calls() {
    Hooks &h = hooks();
    std::lock_guard<std::mutex> g(h.mu);
    h.calls.clear();
    h.lastArgs.clear();
}

// Serves two requests under one op: pollId 0 raises a new access, any other value asks about an
// event raised earlier. The reply layout differs between them. *ans is written only once the
// request has succeeded.
static int accessCall(const void *hanp, size_t hlen, int event, dm_off_t off, dm_size_t len,
                      int wait, unsigned long long pollId, dmemu_answer_t *ans) {
    if (ans == nullptr)
        return efault();
    Writer w;
    w.bytes(hanp, hlen);
    w.i32(event);
    w.i64(off);
    w.u64(len);
    w.i32(wait);
    w.u64(pollId);
    std::vector<uint8_t> reply;
    if (request(OP_EMU_ACCESS, &w, reply) != 0)
        return -1;
    *ans = dmemu_answer_t{};
    Reader r(reply.data(), reply.size());
    if (pollId) {
        ans->raised = 1;
        ans->answered = r.i32();
        ans->response = r.i32();
        ans->reterror = r.i32();
        ans->id = pollId;
        return 0;
    }
    int kind = r.i32();
    ans->err = r.i32();
    ans->id = r.u64();
    // Any other kind leaves raised and denied both 0, meaning the access went ahead without an
    // event.
    ans->raised = kind == AccessOutcome::Pending;
    ans->denied = kind == AccessOutcome::Deny;
    // The response fields are read only for a queued event that was waited for. Without wait, the
    // id is what dmemu_answer_of needs later.
    if (ans->raised && wait) {
        ans->answered = 1;
        ans->response = r.i32();
        ans->reterror = r.i32();
    }
    return 0;
}

int dmemu_access(void *hanp, size_t hlen, dm_eventtype_t event, dm_off_t off, dm_size_t len,
                 int wait, dmemu_answer_t *ans) {
    return accessCall(hanp, hlen, event, off, len, wait, 0, ans);
}

int dmemu_answer_of(unsigned long long id, int wait, dmemu_answer_t *ans) {
    return accessCall(nullptr, 0, 0, 0, 0, wait, id, ans);
}

static int fsEvent(Op op, dm_fsid_t fsid, unsigned mode, int wait, dmemu_answer_t *ans) {
    Writer w;
    w.u64(fsid);
    w.u32(mode);
    w.i32(wait);
    std::vector<uint8_t> reply;
    if (request(op, &w, reply) != 0)
        return -1;
    // Filled locally because ans may be null; a failed request leaves the caller's struct
    // untouched.
    dmemu_answer_t a{};
    Reader r(reply.data(), reply.size());
    a.raised = r.i32();
    if (a.raised) {
        a.id = r.u64();
        if (wait) {
            a.response = r.i32();
            a.reterror = r.i32();
            // Taken after both reads, so that it reflects whether they succeeded.
            a.answered = r.ok();
        }
    }
    if (ans)
        *ans = a;
    return 0;
}

int dmemu_mount(dm_fsid_t fsid, unsigned mode, int wait, dmemu_answer_t *ans) {
    return fsEvent(OP_EMU_MOUNT, fsid, mode, wait, ans);
}
int dmemu_preunmount(dm_fsid_t fsid, unsigned mode, int wait, dmemu_answer_t *ans) {
    return fsEvent(OP_EMU_PREUNMOUNT, fsid, mode, wait, ans);
}
int dmemu_unmount(dm_fsid_t fsid, unsigned mode) {
    return fsEvent(OP_EMU_UNMOUNT, fsid, mode, 0, nullptr);
}
int dmemu_nospace(dm_fsid_t fsid, int wait, dmemu_answer_t *ans) {
    return fsEvent(OP_EMU_NOSPACE, fsid, 0, wait, ans);
}

int dmemu_destroy(void *hanp, size_t hlen) {
    Writer w;
    w.bytes(hanp, hlen);
    return simpleHook(OP_EMU_DESTROY, &w);
}

int dmemu_crash() { return simpleHook(OP_EMU_CRASH); }

// A failed request gives an empty string.
std::string dmemu_dump() {
    std::vector<uint8_t> reply;
    if (request(OP_EMU_DUMP, nullptr, reply) != 0)
        return std::string();
    Reader r(reply.data(), reply.size());
    return r.str();
}

int dmemu_broker_pid() {
    if (callMode() == kModeInProcess)
        return 0;
    std::vector<uint8_t> reply;
    if (request(OP_EMU_PING, nullptr, reply) != 0)
        return -1;
    Reader r(reply.data(), reply.size());
    return r.i32();
}

int dmemu_stop_broker() {
    if (callMode() == kModeInProcess)
        return 0;
    // The request goes first and its result is kept, since the connection is dropped whether or
    // not the request succeeded.
    int rc = simpleHook(OP_EMU_SHUTDOWN);
    dropBrokerConnection();
    return rc;
}
