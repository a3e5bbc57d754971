// The client wrappers of the root daemon's DMAPI procedures.
#include "hsm/dmapi/rdm_wrappers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "hsm/rootd/rootd_call.h"
#include "hsm/rootd/rootd_read_pipe.h"
#include "messages/trace.h"

// Each rdm function turns one DMAPI call into a request to the root daemon and its reply back into
// a return value, output arguments and errno. The arguments are packed into a request that borrows
// the caller's memory, callAgain sends it and checks the reply, and finish sets errno from the
// daemon's result. Invisible reads go another way: rdmReadAheadDeliver serves them from a
// read-ahead buffer and calls refillFromDaemon when that is used up. Handles and the version text
// are copied out before the reply is released. The read position is kept in the caller's
// rdmReadAhead_t, not in this code.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The same module value makes the caller token of a request and checks the token of its reply, so
// the two uses must stay in step.
const char *const kModule = CONFIRM_MODULE_DMAPI_CLIENT;

// Owns the results of one call. It starts zeroed so that the destructor has a well-defined
// structure to release even when the call never filled it, and it cannot be copied because two
// owners would release the same results twice. What data() points to is gone when the Reply goes
// out of scope.
struct Reply {
    return_t r;
    Reply() { memset(&r, 0, sizeof r); }
    ~Reply() { freeResults(&r); }
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(r.data.data_t_val); }
};

// One call; false with errno (failErrno) when it did not go through, the
// reply has another length or its caller token fails the check.
template <class Arg, class Again>
bool callAgain(const char *name, enum clnt_stat (*stub)(Arg *, return_t *, CLIENT *), Arg *arg,
               Reply *reply, unsigned length, int failErrno, Again again, bool traceEntry) {
    if (traceEntry)
        TRACE(TR_SMLOG, "%25s: entering\n", name);
    // The caller token goes in last, just before sending, so wrappers that use this helper leave
    // arg->confirm alone.
    arg->confirm = mkConfirm(kModule);
    if (rootdCall(stub, arg, &reply->r, trSrcFile, again) != ROOTD_CALL_OK) {
        errno = failErrno;
        return false;
    }
    // The length is checked before anyone reads the data. The wrappers then decode at fixed
    // offsets without a bounds check of their own, so the length they pass must cover the last
    // offset they read.
    if (!rootdReplyLengthOk(&reply->r, length)) {
        TRACE(TR_SMLOG, "rpc call failed: invalid number of bytes returned from rpc server.\n");
        errno = failErrno;
        return false;
    }
    if (!rootdReplyTokenOk(&reply->r, kModule)) {
        TRACE(TR_SMLOG, "invalid key returned from rpc server\n");
        errno = failErrno;
        return false;
    }
    return true;
}

// The plain form: one attempt with no repeat on the daemon's answer, the entry traced, and EACCES
// as the errno of a call that did not go through.
template <class Arg>
bool call(const char *name, enum clnt_stat (*stub)(Arg *, return_t *, CLIENT *), Arg *arg,
          Reply *reply, unsigned length, int failErrno = EACCES) {
    return callAgain(name, stub, arg, reply, length, failErrno,
                     [](return_t *) { return false; }, true);
}

// errno from the reply for a result other than 0.
int finish(const Reply &reply, int result) {
    // A non-zero result never leaves a stale errno behind: result -1 with err 13 gives errno 13,
    // result -1 with err 0 gives EIO. With result 0 errno is not touched. The result itself is
    // passed on unchanged.
    if (result != 0)
        errno = reply.r.err != 0 ? reply.r.err : EIO;
    return result;
}

// Borrows hanp without copying, so the handle must stay alive until the call returns. The length
// is compared before it is narrowed: a plain cast would turn 4294967304 (2^32 + 8) into 8 and send
// a cut-off handle as if it were whole, while one over the bound is refused by the encoding.
void setHandle(handle_t *h, void *hanp, size_t hlen) {
    h->handle_t_len = (u_int)(hlen <= VUDROOTD_HANDLE_MAX ? hlen : VUDROOTD_HANDLE_MAX + 1);
    h->handle_t_val = static_cast<char *>(hanp);
}

// Holds the encoded token bytes that the request points to. into() stores the address of this
// object's own array, so the Token must be a named local that outlives the call, not a temporary.
struct Token {
    uint8_t bytes[ROOTD_TOKEN_BYTES];
    explicit Token(const dm_token_t &t) { tokenEncode(&t, bytes); }
    void into(buf_t *b) {
        b->buf_t_len = sizeof bytes;
        b->buf_t_val = reinterpret_cast<char *>(bytes);
    }
};

// The same borrowing and the same over-the-bound length as setHandle. The const is cast away only
// because the request type has a plain char pointer.
void setBuf(buf_t *b, const void *p, size_t n) {
    b->buf_t_len = (u_int)(n <= VUDROOTD_BUF_MAX ? n : VUDROOTD_BUF_MAX + 1);
    b->buf_t_val = static_cast<char *>(const_cast<void *>(p));
}

// A handle part handed to the caller in a block of the plain heap.
int takeHandle(const Reply &reply, void **hanpp, size_t *hlenp) {
    *hanpp = nullptr;
    *hlenp = 0;
    // An empty handle part is a success that leaves *hanpp null, so callers see the failure
    // through the result and not through this function.
    u_int n = reply.r.handle.handle_t_len;
    if (n == 0)
        return 0;
    void *copy = vudNativeMalloc((int)n);
    if (copy == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // The bytes must be copied because the reply's own block is released with the Reply.
    memcpy(copy, reply.r.handle.handle_t_val, n);
    *hanpp = copy;
    *hlenp = n;
    return 0;
}

// Both path lookups share this body and differ only in the procedure called. The outputs are
// cleared first, so a failed call leaves null and 0 rather than old values. A null path is sent as
// an empty string, which leaves the refusal to the daemon's result.
int pathToHandle(const char *name, bool fs, const char *path, void **hanpp, size_t *hlenp) {
    if (hanpp == nullptr || hlenp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *hanpp = nullptr;
    *hlenp = 0;
    Reply reply;
    bool ok;
    if (fs) {
        rdmpathtofshandle_1_argument arg = {};
        arg.path = const_cast<char *>(path ? path : "");
        ok = call(name, rdmpathtofshandle_1, &arg, &reply, ROOTD_REC_RESULT);
    } else {
        rdmpathtohandle_1_argument arg = {};
        arg.path = const_cast<char *>(path ? path : "");
        ok = call(name, rdmpathtohandle_1, &arg, &reply, ROOTD_REC_RESULT);
    }
    if (!ok)
        return -1;
    int result = (int32_t)rootdGet32(reply.data());
    // The handle is taken before the result is judged, so running out of memory here returns -1
    // with ENOMEM even when the daemon reported success.
    if (takeHandle(reply, hanpp, hlenp) != 0)
        return -1;
    return finish(reply, result);
}

// The refill of the read-ahead buffer: the handle asked about first, then
// 2 MiB from the daemon, both on the thread's read connection; after a
// full refill the next pair is sent at once (rootd_read_pipe.h).  A handle
// the daemon no longer accepts, or a failed check, is -1 with errno: never
// read as the end of the file.
struct ReadContext {
    dm_sessid_t sid;
    void *hanp;
    size_t hlen;
    dm_token_t token;
};

// Returns the number of bytes now in buffer, 0 at the end of the file, or -1 with errno. Two
// replies come back for one refill, the handle check and the read, and the check is judged first:
// the read's bytes count only when the handle is valid.
int64_t refillFromDaemon(void *context, uint64_t offset, uint64_t length, void *buffer) {
    ReadContext *c = static_cast<ReadContext *>(context);
    // The buffer behind this call is only promised to hold RDM_READ_AHEAD_SIZE bytes.
    if (length > RDM_READ_AHEAD_SIZE) {
        errno = EINVAL;
        return -1;
    }
    // The key describes the whole request, handle, token and range included. A null or empty
    // handle leaves key.handle empty.
    RootdReadKey key;
    key.sid = c->sid;
    if (c->hanp != nullptr && c->hlen > 0) {
        // A handle beyond the bound is sent as one byte too long, which the
        // encoding refuses.
        size_t n = c->hlen <= VUDROOTD_HANDLE_MAX ? c->hlen : VUDROOTD_HANDLE_MAX + 1;
        const uint8_t *h = static_cast<const uint8_t *>(c->hanp);
        key.handle.assign(h, h + n);
    }
    tokenEncode(&c->token, key.token);
    key.off = offset;
    key.len = length;
    TRACE(TR_SMLOG, "%25s: entering\n", "rdmHandleIsValid");
    return_t check, r;
    // Only whole buffers are read ahead.
    RootdReadPipeResult pr = rootdReadPipeReceive(key, kModule, &check, &r,
                                                  static_cast<char *>(buffer), length,
                                                  length == RDM_READ_AHEAD_SIZE);
    if (pr == ROOTD_PIPE_NO_CHECK) {
        // As rdmHandleIsValid reports a call that did not go through.
        errno = EACCES;
        return -1;
    }
    // The handle check, judged as rdmHandleIsValid judges it.
    int valid = 0;
    // The errno used when the check reply has the wrong length or a bad token. It is replaced only
    // when a well-formed reply says the handle is not valid.
    int checkErr = EACCES;
    if (!rootdReplyLengthOk(&check, ROOTD_REC_RESULT)) {
        TRACE(TR_SMLOG, "rpc call failed: invalid number of bytes returned from rpc server.\n");
    } else if (!rootdReplyTokenOk(&check, kModule)) {
        TRACE(TR_SMLOG, "invalid key returned from rpc server\n");
    } else {
        valid = (int32_t)rootdGet32(reinterpret_cast<const uint8_t *>(check.data.data_t_val));
        if (valid != 1)
            checkErr = check.err != 0 ? check.err : EBADF;
    }
    freeResults(&check);
    // The received length must be saved here, since the detaching below sets it to 0 and the count
    // is compared with it later.
    u_int got = r.buf.buf_t_len;
    bool inPlace = r.buf.buf_t_val == static_cast<char *>(buffer);
    // When the pipe has put the bytes straight into the caller's buffer, the reply points at
    // memory it does not own. Detaching it keeps freeResults from releasing that buffer.
    if (inPlace) {
        r.buf.buf_t_val = nullptr;
        r.buf.buf_t_len = 0;
    }
    // A failed handle check wins over whatever the read returned, so errno tells of the handle and
    // not of the read.
    if (valid != 1) {
        freeResults(&r);
        errno = checkErr;
        return -1;
    }
    if (pr != ROOTD_PIPE_OK) {
        errno = EIO;
        return -1;
    }
    // Starts as a failure with EIO, so a reply that fails the length or token check needs no
    // assignment of its own.
    int64_t count = -1;
    int err = EIO;
    if (!rootdReplyLengthOk(&r, ROOTD_REC_RESULT2)) {
        TRACE(TR_SMLOG, "rpc call failed: invalid number of bytes returned from rpc server.\n");
    } else if (!rootdReplyTokenOk(&r, kModule)) {
        TRACE(TR_SMLOG, "invalid key returned from rpc server\n");
    } else {
        count = (int64_t)rootdGet64(reinterpret_cast<const uint8_t *>(r.data.data_t_val));
        // The daemon's count is believed only if that many bytes arrived, they fit the request,
        // and they are in the caller's buffer. A count of 4096 with 1024 bytes received becomes -1
        // rather than a read of stale memory. A count of 0 needs no data and passes as the end of
        // the file.
        if (count < 0 || (uint64_t)count > got || (uint64_t)count > length ||
            (count > 0 && !inPlace)) {
            err = r.err != 0 ? r.err : EIO;
            count = -1;
        }
    }
    freeResults(&r);
    if (count < 0) {
        errno = err;
        return -1;
    }
    return count;
}

} // namespace

void tokenEncode(const dm_token_t *tokenp, uint8_t out[16]) { rootdTokenToBytes(*tokenp, out); }

// Delivers from the buffer and refills only when it is used up, at most once a call. Bytes still
// in the buffer are handed out without looking at off, so one rdmReadAhead_t must serve one file
// read forward. A short count may mean the buffer's end and not the file's end; 0 for a non-zero
// len means the refill found nothing more.
int64_t rdmReadAheadDeliver(rdmReadAhead_t *ra, dm_off_t off, dm_size_t len, void *bufp,
                            rdmRefill_t refill, void *context) {
    if (ra == nullptr || bufp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Also true for a structure with both counters 0, so the first call refills.
    if (ra->delivered >= ra->filled) {
        // Used up: whatever fails below leaves the buffer empty, so that no
        // old data is delivered after a failed refill.
        ra->delivered = 0;
        ra->filled = 0;
        TRACE(TR_SMLOG, "%25s: reading new data from rpc server\n", "rdmReadInvis");
        // A caller that takes a whole buffer at once gets the bytes in its
        // own buffer: the data area would only be copied out again.
        bool direct = len >= RDM_READ_AHEAD_SIZE;
        // The refill starts at off plus skew, the sum of earlier short deliveries. That is the
        // right place only for a caller that does not count short deliveries in the off it passes.
        int64_t n = refill(context, (uint64_t)off + ra->skew, RDM_READ_AHEAD_SIZE,
                           direct ? bufp : ra->data);
        if (n < 0)
            return -1;
        // Checked before filled is stored, because the copy below relies on filled never exceeding
        // the data area.
        if ((uint64_t)n > RDM_READ_AHEAD_SIZE) {
            errno = EIO;
            return -1;
        }
        ra->filled = (uint64_t)n;
        if (direct) {
            // Everything refilled is delivered; short when less than asked.
            if (len > ra->filled)
                ra->skew += ra->filled;
            // Marks the buffer used up: the bytes went to bufp and ra->data holds none of them, so
            // the next call must refill. A request of 3 MiB gets 2 MiB at most in this way.
            ra->delivered = ra->filled;
            return (int64_t)n;
        }
    }
    uint64_t n = len;
    // Delivery stops at the end of the buffer instead of refilling in the middle. With 2097152
    // bytes filled, 2097000 delivered and 400 asked for, n becomes 152 and skew grows by 152.
    // After an empty refill n is 0.
    if (ra->delivered + n > ra->filled) {
        n = ra->filled - ra->delivered;
        ra->skew += n;
    }
    memcpy(bufp, ra->data + ra->delivered, (size_t)n);
    ra->delivered += n;
    return (int64_t)n;
}

extern "C" {

// Returns 1 for a valid handle. A call that did not go through gives 0 with EACCES and not -1, so
// only errno tells it from a handle the daemon refuses, which gets EBADF when the daemon names no
// error.
int rdmHandleIsValid(void *hanp, size_t hlen) {
    rdmhandleisvalid_1_argument arg = {};
    setHandle(&arg.handle, hanp, hlen);
    Reply reply;
    if (!call("rdmHandleIsValid", rdmhandleisvalid_1, &arg, &reply, ROOTD_REC_RESULT))
        return 0;
    int result = (int32_t)rootdGet32(reply.data());
    if (result != 1)
        errno = reply.r.err != 0 ? reply.r.err : EBADF;
    return result;
}

int rdmPathToHandle(const char *path, void **hanpp, size_t *hlenp) {
    return pathToHandle("rdmPathToHandle", false, path, hanpp, hlenp);
}

int rdmPathToFshandle(const char *path, void **hanpp, size_t *hlenp) {
    return pathToHandle("rdmPathToFshandle", true, path, hanpp, hlenp);
}

void rdmHandleFree(void *hanp, size_t hlen) {
    TRACE(TR_SMLOG, "%25s: entering\n", "rdmHandleFree");
    rdmhandlefree_1_argument arg = {};
    setHandle(&arg.handle, hanp, hlen);
    arg.confirm = mkConfirm(kModule);
    Reply reply;
    // Reply length and token are not checked, since nothing but err is read from the reply. With
    // no return value, errno is the only sign of failure and is left alone on success, so a caller
    // that cares must clear it first.
    if (rootdCall(rdmhandlefree_1, &arg, &reply.r, trSrcFile) != ROOTD_CALL_OK) {
        errno = EACCES;
        return;
    }
    if (reply.r.err != 0)
        errno = reply.r.err;
}

int rdmHandleToIgen(void *hanp, size_t hlen, dm_igen_t *igenp) {
    rdmhandletoigen_1_argument arg = {};
    setHandle(&arg.handle, hanp, hlen);
    Reply reply;
    if (!call("rdmHandleToIgen", rdmhandletoigen_1, &arg, &reply, ROOTD_REC_RESULT2))
        return -1;
    if (igenp != nullptr)
        *igenp = rootdGet32(reply.data());
    // Here the value comes first and the result follows at offset 4, the reverse of rdmSetRegion,
    // whose result is at 0 and flag at 4.
    return finish(reply, (int32_t)rootdGet32(reply.data() + 4));
}

int rdmInitService(char **version) {
    if (version != nullptr)
        *version = nullptr;
    TRACE(TR_SMLOG, "%25s: entering\n", "rdmInitService");
    // The request is the caller token itself, with no confirm member to fill, so the shared helper
    // does not fit and its checks are repeated here.
    confirm_t arg = mkConfirm(kModule);
    Reply reply;
    // Procedure 6 takes the caller token alone.
    if (rootdCall(rdminitservice_1, &arg, &reply.r, trSrcFile) != ROOTD_CALL_OK ||
        !rootdReplyLengthOk(&reply.r, ROOTD_REC_RESULT)) {
        TRACE(TR_SMLOG, "rpc call failed: invalid number of bytes returned from rpc server.\n");
        errno = EACCES;
        return -1;
    }
    if (!rootdReplyTokenOk(&reply.r, kModule)) {
        TRACE(TR_SMLOG, "invalid key returned from rpc server\n");
        errno = EACCES;
        return -1;
    }
    int result = (int32_t)rootdGet32(reply.data());
    u_int n = reply.r.buf.buf_t_len;
    if (version != nullptr && n > 0) {
        // The reply's text is counted and not terminated, hence the extra byte. The block comes
        // from malloc and belongs to the caller, who may receive it even when the result below is
        // a failure.
        char *copy = static_cast<char *>(malloc(n + 1));
        if (copy == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        memcpy(copy, reply.r.buf.buf_t_val, n);
        copy[n] = '\0';
        *version = copy;
    }
    return finish(reply, result);
}

int rdmCreateSession(dm_sessid_t oldsid, const char *sessinfop, dm_sessid_t *newsidp) {
    // An option counts only when it is set and not negative, so 0 is accepted. The defaults are a
    // pool of 32 and a wait of 200000 microseconds, a fifth of a second.
    int poolSize = TEST_DMISESSIONPOOLSIZE.set && TEST_DMISESSIONPOOLSIZE.number >= 0
                       ? TEST_DMISESSIONPOOLSIZE.number
                       : 32;
    int poolTime = TEST_DMISESSIONPOOLTIME.set && TEST_DMISESSIONPOOLTIME.number >= 0
                       ? TEST_DMISESSIONPOOLTIME.number
                       : 200000;
    TRACE(TR_SMLOG, "%25s: entering, poolSize(%d), poolTime(%d)\n", "rdmCreateSession", poolSize,
          poolTime);
    rdmcreatesession_1_argument arg = {};
    arg.oldsid = oldsid;
    arg.sessinfo = const_cast<char *>(sessinfop ? sessinfop : "");
    arg.pid = (int)getpid();
    arg.poolsize = poolSize;
    Reply reply;
    // Counts the first request too, so at most RDM_CREATE_SESSION_MAX_TRIES requests are sent.
    // When the last is also answered with EAGAIN, that reply is kept and its result and errno go
    // to the caller.
    unsigned tries = 1;
    // While the daemon's pool is full: wait and ask again with a fresh
    // token, a bounded number of times.
    auto again = [&](return_t *r) {
        if (r->err != EAGAIN || tries >= RDM_CREATE_SESSION_MAX_TRIES)
            return false;
        ++tries;
        usleep((useconds_t)poolTime);
        // arg is captured by reference, so the new token is in the very request that is sent
        // again.
        arg.confirm = mkConfirm(kModule);
        return true;
    };
    // The entry trace is switched off because this function has already traced its entry with the
    // pool values.
    if (!callAgain("rdmCreateSession", rdmcreatesession_1, &arg, &reply, ROOTD_REC_SESSION,
                   EACCES, again, false))
        return -1;
    if (newsidp != nullptr)
        *newsidp = rootdGet64(reply.data());
    // The session id takes the first 8 bytes of the record and the result follows it.
    return finish(reply, (int32_t)rootdGet32(reply.data() + 8));
}

int rdmDestroySession(dm_sessid_t sid) {
    rdmdestroysession_1_argument arg = {};
    arg.sid = sid;
    Reply reply;
    if (!call("rdmDestroySession", rdmdestroysession_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    return finish(reply, (int32_t)rootdGet32(reply.data()));
}

int rdmGetDmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                 dm_attrname_t *attrnamep, size_t buflen, void *bufp, size_t *rlenp) {
    if (attrnamep == nullptr) {
        errno = EINVAL;
        return -1;
    }
    rdmgetdmattr_1_argument arg = {};
    arg.sid = sid;
    setHandle(&arg.handle, hanp, hlen);
    Token t(token);
    t.into(&arg.token);
    setBuf(&arg.attrname, attrnamep->an_chars, sizeof attrnamep->an_chars);
    // This is the room offered for the answer, not data being sent, so a larger buffer is cut to
    // the bound and not pushed over it: the request stays valid.
    arg.buflen = (u_int)(buflen <= VUDROOTD_BUF_MAX ? buflen : VUDROOTD_BUF_MAX);
    Reply reply;
    if (!call("rdmGetDmattr", rdmgetdmattr_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    u_int n = reply.r.buf.buf_t_len;
    // A value larger than the caller's buffer is not copied in part, yet its length still goes to
    // *rlenp. With buflen 64 and a value of 124 bytes, bufp is untouched and *rlenp is 124.
    if (n <= buflen && n > 0 && bufp != nullptr)
        memcpy(bufp, reply.r.buf.buf_t_val, n);
    if (rlenp != nullptr)
        *rlenp = n;
    return finish(reply, (int32_t)rootdGet32(reply.data()));
}

int rdmGetFileattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned mask,
                   dm_stat_t *statp) {
    rdmgetfileattr_1_argument arg = {};
    arg.sid = sid;
    setHandle(&arg.handle, hanp, hlen);
    Token t(token);
    t.into(&arg.token);
    arg.mask = mask;
    Reply reply;
    if (!call("rdmGetFileattr", rdmgetfileattr_1, &arg, &reply, ROOTD_REC_FILEATTR))
        return -1;
    if (statp != nullptr)
        rootdUnpackDmStat(reply.data(), statp);
    // The result sits behind the packed dm_stat_t. The structure is unpacked whatever the result,
    // so the caller must look at the return value before using it.
    return finish(reply, (int32_t)rootdGet32(reply.data() + ROOTD_DMSTAT_BYTES));
}

int rdmSetDmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                 dm_attrname_t *attrnamep, int setdtime, size_t buflen, void *bufp) {
    if (attrnamep == nullptr) {
        errno = EINVAL;
        return -1;
    }
    rdmsetdmattr_1_argument arg = {};
    arg.sid = sid;
    setHandle(&arg.handle, hanp, hlen);
    Token t(token);
    t.into(&arg.token);
    setBuf(&arg.attrname, attrnamep->an_chars, sizeof attrnamep->an_chars);
    arg.setdtime = setdtime;
    // A null bufp is sent with length 0, whatever buflen says, so the encoding never reads through
    // a null pointer.
    setBuf(&arg.value, bufp, bufp != nullptr ? buflen : 0);
    Reply reply;
    if (!call("rdmSetDmattr", rdmsetdmattr_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    return finish(reply, (int32_t)rootdGet32(reply.data()));
}

int64_t rdmReadInvis(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off,
                     dm_size_t len, void *bufp, rdmReadAhead_t *readAhead) {
    if (readAhead == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The context can live on the stack because the refill runs inside the call below. The handle
    // check happens only on a refill, not on reads served from the buffer.
    ReadContext c{sid, hanp, hlen, token};
    return rdmReadAheadDeliver(readAhead, off, len, bufp, refillFromDaemon, &c);
}

int rdmProbeHole(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off,
                 dm_size_t len, dm_off_t *roffp, dm_size_t *rlenp) {
    rdmprobehole_1_argument arg = {};
    arg.sid = sid;
    setHandle(&arg.handle, hanp, hlen);
    Token t(token);
    t.into(&arg.token);
    arg.off = (uint64_t)off;
    arg.len = len;
    Reply reply;
    if (!call("rdmProbeHole", rdmprobehole_1, &arg, &reply, ROOTD_REC_PROBE))
        return -1;
    // The record is packed without gaps: result at 0, offset at 4, length at 12. The 64-bit values
    // are not aligned, so they must be read with rootdGet64 and not through a cast pointer.
    if (roffp != nullptr)
        *roffp = (dm_off_t)rootdGet64(reply.data() + 4);
    if (rlenp != nullptr)
        *rlenp = rootdGet64(reply.data() + 12);
    return finish(reply, (int32_t)rootdGet32(reply.data()));
}

int rdmCreateUserevent(dm_sessid_t sid, size_t msglen, void *msgdatap, dm_token_t *tokenp) {
    rdmcreateuserevent_1_argument arg = {};
    arg.sid = sid;
    setBuf(&arg.msg, msgdatap, msgdatap != nullptr ? msglen : 0);
    Reply reply;
    if (!call("rdmCreateUserevent", rdmcreateuserevent_1, &arg, &reply, ROOTD_REC_USEREVENT))
        return -1;
    // The token halves are filled in whatever the result, so the token may be used only when the
    // function returns 0.
    if (tokenp != nullptr) {
        tokenp->lo = rootdGet64(reply.data() + 4);
        tokenp->hi = rootdGet64(reply.data() + 12);
    }
    return finish(reply, (int32_t)rootdGet32(reply.data()));
}

int rdmRequestRight(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned flags,
                    dm_right_t right) {
    rdmrequestright_1_argument arg = {};
    arg.sid = sid;
    setHandle(&arg.handle, hanp, hlen);
    Token t(token);
    t.into(&arg.token);
    arg.flags = flags;
    // The right travels as four encoded bytes, not as the caller's enum. The array must stay in
    // scope until the call is done, as the request only points to it.
    uint8_t r[4];
    rootdPut32(r, (uint32_t)right);
    setBuf(&arg.right, r, sizeof r);
    Reply reply;
    if (!call("rdmRequestRight", rdmrequestright_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    return finish(reply, (int32_t)rootdGet32(reply.data()));
}

int rdmSetRegion(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned nelem,
                 dm_region_t *regbufp, dm_boolean_t *exactflagp) {
    // Dividing the bound, instead of multiplying nelem, keeps the test free of overflow and
    // ensures the packed list fits one request. No regions at all is allowed and sends an empty
    // list.
    if (nelem > VUDROOTD_BUF_MAX / ROOTD_REGION_BYTES || (nelem > 0 && regbufp == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    size_t bytes = (size_t)nelem * ROOTD_REGION_BYTES;
    uint8_t *packed = nullptr;
    if (bytes > 0) {
        packed = static_cast<uint8_t *>(vudMalloc((unsigned)bytes, trSrcFile, __LINE__));
        if (packed == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        for (unsigned i = 0; i < nelem; ++i)
            rootdPackRegion(regbufp[i], packed + (size_t)i * ROOTD_REGION_BYTES);
    }
    rdmsetregion_1_argument arg = {};
    arg.sid = sid;
    setHandle(&arg.handle, hanp, hlen);
    Token t(token);
    t.into(&arg.token);
    setBuf(&arg.regions, packed, bytes);
    Reply reply;
    bool ok = call("rdmSetRegion", rdmsetregion_1, &arg, &reply, ROOTD_REC_RESULT2);
    // Releasing the packed list may change errno, so the value the call left is kept across it.
    // The list is released on both outcomes before the result is looked at.
    int saved = errno;
    if (packed != nullptr)
        vudFree(packed, trSrcFile, __LINE__);
    errno = saved;
    if (!ok)
        return -1;
    if (exactflagp != nullptr)
        *exactflagp = (dm_boolean_t)rootdGet32(reply.data() + 4);
    return finish(reply, (int32_t)rootdGet32(reply.data()));
}

int rdmPunchHole(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off,
                 dm_size_t len) {
    rdmpunchhole_1_argument arg = {};
    arg.sid = sid;
    setHandle(&arg.handle, hanp, hlen);
    Token t(token);
    t.into(&arg.token);
    arg.off = (uint64_t)off;
    arg.len = len;
    Reply reply;
    if (!call("rdmPunchHole", rdmpunchhole_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    return finish(reply, (int32_t)rootdGet32(reply.data()));
}

int rdmSetFileattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned mask,
                   dm_fileattr_t *attrp) {
    if (attrp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The attributes are sent in the packed wire form, not as the structure lies in memory, so a
    // field added to dm_fileattr_t also needs a place in rootdPackFileAttr.
    uint8_t packed[ROOTD_FILEATTR_BYTES];
    rootdPackFileAttr(*attrp, packed);
    rdmsetfileattr_1_argument arg = {};
    arg.sid = sid;
    setHandle(&arg.handle, hanp, hlen);
    Token t(token);
    t.into(&arg.token);
    arg.mask = mask;
    setBuf(&arg.attr, packed, sizeof packed);
    Reply reply;
    if (!call("rdmSetFileattr", rdmsetfileattr_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    return finish(reply, (int32_t)rootdGet32(reply.data()));
}

int rdmReleaseRight(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token) {
    rdmreleaseright_1_argument arg = {};
    arg.sid = sid;
    setHandle(&arg.handle, hanp, hlen);
    Token t(token);
    t.into(&arg.token);
    Reply reply;
    if (!call("rdmReleaseRight", rdmreleaseright_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    return finish(reply, (int32_t)rootdGet32(reply.data()));
}

// No handle is sent: session and token alone name the event. Response data is optional, and a null
// respbufp sends none.
int rdmRespondEvent(dm_sessid_t sid, dm_token_t token, dm_response_t response, int reterror,
                    size_t buflen, void *respbufp) {
    rdmrespondevent_1_argument arg = {};
    arg.sid = sid;
    Token t(token);
    t.into(&arg.token);
    uint8_t r[4];
    rootdPut32(r, (uint32_t)response);
    setBuf(&arg.response, r, sizeof r);
    arg.reterror = reterror;
    setBuf(&arg.respdata, respbufp, respbufp != nullptr ? buflen : 0);
    Reply reply;
    if (!call("rdmRespondEvent", rdmrespondevent_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    return finish(reply, (int32_t)rootdGet32(reply.data()));
}

int rdmRemoveDmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, int setdtime,
                    dm_attrname_t *attrnamep) {
    if (attrnamep == nullptr) {
        errno = EINVAL;
        return -1;
    }
    rdmremovedmattr_1_argument arg = {};
    arg.sid = sid;
    setHandle(&arg.handle, hanp, hlen);
    Token t(token);
    t.into(&arg.token);
    arg.setdtime = setdtime;
    setBuf(&arg.attrname, attrnamep->an_chars, sizeof attrnamep->an_chars);
    Reply reply;
    if (!call("rdmRemoveDmattr", rdmremovedmattr_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    return finish(reply, (int32_t)rootdGet32(reply.data()));
}

int rdmGetEvents(dm_sessid_t sid, unsigned maxmsgs, unsigned flags, size_t buflen, void *bufp,
                 size_t *rlenp) {
    rdmgetevents_1_argument arg = {};
    arg.sid = sid;
    arg.maxmsgs = maxmsgs;
    arg.flags = flags;
    arg.buflen = (u_int)(buflen <= VUDROOTD_BUF_MAX ? buflen : VUDROOTD_BUF_MAX);
    Reply reply;
    if (!call("rdmGetEvents", rdmgetevents_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    int result = (int32_t)rootdGet32(reply.data());
    u_int n = reply.r.buf.buf_t_len;
    // Messages are copied only when the call succeeded and they fit as a whole. *rlenp receives
    // the reply's length in either case, so a length above buflen means that nothing was copied.
    if (result == 0 && n <= buflen && n > 0 && bufp != nullptr)
        memcpy(bufp, reply.r.buf.buf_t_val, n);
    if (rlenp != nullptr)
        *rlenp = n;
    return finish(reply, result);
}

int rdmGetAllTokens(dm_sessid_t sid, unsigned nelem, dm_token_t *tokenbufp, unsigned *nelemp) {
    rdmgetalltokens_1_argument arg = {};
    arg.sid = sid;
    arg.count = nelem;
    Reply reply;
    if (!call("rdmGetAllTokens", rdmgetalltokens_1, &arg, &reply, ROOTD_REC_RESULT2))
        return -1;
    int result = (int32_t)rootdGet32(reply.data());
    uint32_t count = rootdGet32(reply.data() + 4);
    u_int n = reply.r.buf.buf_t_len;
    // The product is formed in 64 bits: 268435456 tokens of 16 bytes would wrap to 0 in 32 bits
    // and refuse every list. A list longer than the caller's array is not copied in part.
    if (result == 0 && (uint64_t)n <= (uint64_t)nelem * ROOTD_TOKEN_BYTES && tokenbufp != nullptr) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(reply.r.buf.buf_t_val);
        // Only whole tokens are taken: with 16 bytes each, 40 bytes give the tokens at 0 and 16,
        // and the 8 left over are ignored.
        for (u_int i = 0; i + ROOTD_TOKEN_BYTES <= n; i += ROOTD_TOKEN_BYTES) {
            tokenbufp[i / ROOTD_TOKEN_BYTES].lo = rootdGet64(p + i);
            tokenbufp[i / ROOTD_TOKEN_BYTES].hi = rootdGet64(p + i + 8);
        }
    }
    // This is the count the daemon reports, not the number of tokens copied above, and it is
    // stored on failure too.
    if (nelemp != nullptr)
        *nelemp = count;
    return finish(reply, result);
}

} // extern "C"
