// The root daemon's DMAPI procedures (1 to 21, 39, 40): each takes the
// arguments of one DMAPI call from its record, makes the call and sends
// back its result, output values and errno.  Sessions and tokens are the
// caller's own (a session the daemon created for the caller's user; the
// library ties every token to its session); files are touched only as far
// as the caller may read or write them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/guarded_memory.h"
#include "hsm/rootd/caller_token.h"
#include "hsm/rootd/rootd_daemon.h"
#include "hsm/rootd/rootd_proc_misc.h"
#include "messages/trace.h"

static const char trSrcFile[] = "vudrootdProc";

namespace {

// Traced before the caller token is checked, so a refused request still leaves this line.
// rdminitservice_1_svc and rdmcreatesession_1_svc do not call it; the latter traces its own
// entering line once its checks have passed.
void entering(const char *name) { TRACE(TR_SMLOG, "%25s: entering\n", name); }

// rc is a long long so that the 64-bit byte count of rdmreadinvis_1_svc can be traced as well as
// the int results of the other procedures.
void leaving(const char *name, const return_t *r, long long rc) {
    TRACE(TR_SMLOG, "%25s: errno: %5d, rc: %5lld\n", name, r->err, rc);
}

// The failing call's errno into the reply.
void failed(return_t *r) { r->err = errno != 0 ? errno : EIO; }

// What a caller may do with the session, the token and the file of a
// request: 0, or the errno of the refusal.
enum class Access { None, Read, Write };

// Checks run from the session outwards and the first refusal wins: a foreign session with a
// malformed token gives EACCES, not EINVAL. The session must come first because the file's status
// is read through it. Pass token and tok both null or both set; tok is written only when token is
// given. The file is checked only when han is set and access is not None. The result goes into
// r->err directly, since errno need not hold it.
int gate(svc_req *rq, dm_sessid_t sid, const buf_t *token, dm_token_t *tok, handle_t *han,
         Access access) {
    // Everything after this uses sid, so no DMAPI call of a gated procedure is made on a session
    // the caller does not own.
    if (!rootdCallerMaySession(rq, sid))
        return EACCES;
    // Decodes the wire form into *tok, which the procedure then hands to the library; EINVAL here
    // means the bytes did not decode, not that the library refused the token.
    if (token != nullptr && rootdTokenFromBuf(*token, tok) != 0)
        return EINVAL;
    // Write is asked for by procedures that change the file or its attributes, Read by those that
    // only look. A procedure passing a null han must not rely on this function for any file
    // permission.
    if (han != nullptr && access != Access::None &&
        !rootdCallerMayHandle(rq, sid, han->handle_t_val, han->handle_t_len, access == Access::Write))
        return EACCES;
    // Zero lets the procedure go on to its own argument checks, which run only while refused is
    // still 0.
    return 0;
}

// Ends a procedure with its data record.
bool_t reply(const char *name, return_t *r, RootdRecord &rec, const confirm_t &token,
             long long rc) {
    // The record is built before the trace because a failed allocation here changes r->err to
    // ENOMEM, and the trace should show the error that is sent. The result is 1 even then: errors
    // travel inside the reply, not as a failure of the RPC call.
    rootdFinishReply(r, rec, token);
    leaving(name, r, rc);
    return 1;
}

} // namespace

// 1
bool_t rdmhandleisvalid_1_svc(rdmhandleisvalid_1_argument *a, return_t *r, svc_req *) {
    // The request carries no session, so gate is not used; the handle's bytes are only judged and
    // no file is touched.
    static const char name[] = "rdmhandleisvalid_1_svc";
    entering(name);
    // The pattern of nearly all procedures: a refused caller token has already filled in the
    // reply, so returning 1 sends that reply without a data record.
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    // Copied after the check, which takes a non-const pointer, so the record ends with the token
    // as the check left it.
    confirm_t token = a->confirm;
    // This call answers 1 for a valid handle, unlike the calls below where 0 is success. For any
    // other answer failed() stores errno, or EIO if the library left errno at the 0 set by
    // rootdBeginRequest.
    int rc = dm_handle_is_valid(a->handle.handle_t_val, a->handle.handle_t_len);
    if (rc != 1)
        failed(r);
    RootdRecord rec;
    rec.i32(rc);
    return reply(name, r, rec, token, rc);
}

namespace {

// Shared body of procedures 2 and 3; fs picks the file system handle instead of the object's own.
// No session is involved, so the path lookup under the caller's identity is the only permission
// check made here.
bool_t pathToHandle(const char *name, confirm_t *confirm, char *path, return_t *r, bool fs,
                    const svc_req *rq) {
    entering(name);
    if (!rootdBeginRequest(confirm, r))
        return 1;
    confirm_t token = *confirm;
    void *hanp = nullptr;
    size_t hlen = 0;
    // The path is resolved by the caller's user (every directory on the way
    // searchable for it); the handle is that of the object it reached,
    // named to the library through the descriptor, so that a path changed
    // in between (a directory swapped for a link) gives nothing more.
    const RootdCaller *caller = rootdCaller(rq);
    // With no known caller both ids become -1, never 0, so a missing identity cannot turn into
    // root.
    rootdCaller_t asked;
    asked.uid = caller != nullptr ? caller->uid : static_cast<uid_t>(-1);
    asked.gid = caller != nullptr ? caller->gid : static_cast<gid_t>(-1);
    // Stays -1 when the open fails, so the branch below reports the errno left by
    // rootdCallerOpenPath.
    int rc = -1;
    int fd = rootdCallerOpenPath(asked, path);
    if (fd >= 0) {
        // 64 bytes are ample: the prefix takes 14, a descriptor at most 10 digits, and the
        // terminator 1.
        char reached[64];
        snprintf(reached, sizeof reached, "/proc/self/fd/%d", fd);
        // The descriptor must remain open during this call, since the /proc name refers to it and
        // stops resolving once it is closed.
        rc = fs ? dm_path_to_fshandle(reached, &hanp, &hlen)
                : dm_path_to_handle(reached, &hanp, &hlen);
        // close may overwrite errno, and failed() reads it only afterwards, so the library's value
        // is kept across the close.
        int e = errno;
        close(fd);
        errno = e;
    }
    if (rc != 0) {
        failed(r);
    } else {
        // The handle is the reply's handle part, not a field of the record. If it cannot be
        // stored, rc turns to -1 so that the record agrees with the error field.
        if (!rootdSetHandle(r, hanp, hlen)) {
            rc = -1;
            failed(r);
        }
        // The library allocated the handle and it is released here whether or not it was stored,
        // so the reply must hold its own bytes by now. failed() has already read errno.
        dm_handle_free(hanp, hlen);
    }
    RootdRecord rec;
    rec.i32(rc);
    return reply(name, r, rec, token, rc);
}

} // namespace

// 2
bool_t rdmpathtohandle_1_svc(rdmpathtohandle_1_argument *a, return_t *r, svc_req *rq) {
    return pathToHandle("rdmpathtohandle_1_svc", &a->confirm, a->path, r, false, rq);
}

// 3
bool_t rdmpathtofshandle_1_svc(rdmpathtofshandle_1_argument *a, return_t *r, svc_req *rq) {
    return pathToHandle("rdmpathtofshandle_1_svc", &a->confirm, a->path, r, true, rq);
}

// 4: the handle of the request lives in the RPC layer's storage, which it
// releases after the reply; the daemon holds no handle for a client (every
// handle it made left with its reply), so there is nothing to release here.
bool_t rdmhandlefree_1_svc(rdmhandlefree_1_argument *a, return_t *r, svc_req *) {
    static const char name[] = "rdmhandlefree_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    // No data record is built, so neither reply() nor leaving() is used; the caller learns the
    // outcome from the error field alone.
    TRACE(TR_SMLOG, "%25s: errno: %5d\n", name, r->err);
    return 1;
}

// 5
bool_t rdmhandletoigen_1_svc(rdmhandletoigen_1_argument *a, return_t *r, svc_req *) {
    static const char name[] = "rdmhandletoigen_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    // Sent as 0 when the handle cannot be converted; the caller must look at rc before using it.
    dm_igen_t igen = 0;
    int rc = dm_handle_to_igen(a->handle.handle_t_val, a->handle.handle_t_len, &igen);
    if (rc != 0)
        failed(r);
    RootdRecord rec;
    // The generation number goes before rc here, whereas most records start with rc. The order of
    // these calls is the layout the client decodes, so it cannot be changed on one side only.
    rec.u32(igen).i32(rc);
    return reply(name, r, rec, token, rc);
}

// 6
bool_t rdminitservice_1_svc(confirm_t *a, return_t *r, svc_req *) {
    static const char name[] = "rdminitservice_1_svc";
    // Does the steps of rootdBeginRequest by hand, because it wants the return code of ckConfirm
    // for its trace line. Clearing must come first, or it would wipe the error set below.
    rootdClearReply(r);
    errno = 0;
    int check = ckConfirm(a, ROOTD_PROC_MODULE);
    if (check != 0) {
        TRACE(TR_SMLOG, "%25s: invalid permission for rpc call, rc = %d\n", name, check);
        r->err = EACCES;
        return 1;
    }
    confirm_t token = *a;
    // Without a registry or a version string the answer is still success, only with an empty
    // buffer part. The call fails only when the buffer cannot be allocated.
    int rc = 0;
    const char *version = dmiObjectP != nullptr ? dmiObjectP->qDmapiStr() : nullptr;
    if (version != nullptr) {
        // The terminating zero is sent too, so the client receives a complete C string: a version
        // of 5 characters makes a part of 6 bytes.
        size_t n = std::strlen(version) + 1;
        uint8_t *p = rootdAllocBuf(r, n);
        if (p == nullptr) {
            rc = -1;
            failed(r);
        } else {
            std::memcpy(p, version, n);
        }
    }
    RootdRecord rec;
    rec.i32(rc);
    return reply(name, r, rec, token, rc);
}

// 7
bool_t rdmcreatesession_1_svc(rdmcreatesession_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmcreatesession_1_svc";
    // The checks below go from registry to pid to old session, and the first refusal decides the
    // error: a refused pid of 1 or less is EINVAL, any other refused pid EACCES. A refusal leaves
    // newSid 0 and rc -1 in the record.
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    dm_sessid_t newSid = 0;
    int rc = -1;
    if (dmiObjectP == nullptr) {
        r->err = ENXIO;
    } else if (!rootdCallerMayUsePid(rq, a->pid)) {
        // A session is made only for a process of the caller's own user.
        r->err = a->pid <= 1 ? EINVAL : EACCES;
    } else if (a->oldsid != 0 && !rootdCaller(rq)->isRoot() &&
               !dmiObjectP->mayAssume(a->oldsid, rootdCaller(rq)->uid, a->pid)) {
        // Taking a session over hands its queue, tokens, rights and
        // dispositions on: only a session the daemon made for the caller's
        // own user, whose process has ended.
        TRACE(TR_SMLOG, "%25s: oldsid(%llx) is no session of user %u\n", name,
              static_cast<unsigned long long>(a->oldsid),
              static_cast<unsigned>(rootdCaller(rq)->uid));
        r->err = EACCES;
    } else {
        // Held until the end of this branch, so a clean-up signal cannot arrive between counting
        // the sessions and changing the registry.
        RootdSignalBlock block;
        const RootdCaller *caller = rootdCaller(rq);
        // A user's pool holds its own sessions; a full one gives up only a
        // session of its own whose process has ended.
        int sessions = caller->isRoot() ? dmiObjectP->getNumberOfSessions()
                                        : dmiObjectP->getNumberOfSessionsOf(caller->uid);
        TRACE(TR_SMLOG,
              "%25s: entering, oldsid(%llx), pid(%d), poolSize(%d), currNumOfSess(%d)\n", name,
              static_cast<unsigned long long>(a->oldsid), a->pid, a->poolsize, sessions);
        // A pool size of 0 means no limit. With a size of 4, three sessions are not full and a
        // fourth one makes it full for the next request.
        bool full = a->poolsize != 0 && sessions >= a->poolsize;
        // The registry reports errors through this variable rather than errno, which is why
        // failed() is not used here.
        int err = 0;
        rc = dmiObjectP->addSession(a->oldsid, a->sessinfo, a->pid, caller->uid, &newSid, &err,
                                    full, !caller->isRoot());
        r->err = err;
        leaving(name, r, rc);
    }
    RootdRecord rec;
    rec.u64(newSid).i32(rc);
    return reply(name, r, rec, token, rc);
}

// 8
bool_t rdmdestroysession_1_svc(rdmdestroysession_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmdestroysession_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    int rc = -1;
    if (dmiObjectP == nullptr) {
        r->err = ENXIO;
    } else if (!rootdCallerMaySession(rq, a->sid)) {
        r->err = EACCES;
    } else {
        // Covers the whole removal, so that a clean-up signal does not interrupt the registry
        // halfway through a change; released before the reply is built.
        RootdSignalBlock block;
        int err = 0;
        // As with addSession, the error comes back through err and is copied as it is, 0 included.
        rc = dmiObjectP->remSession(a->sid, &err);
        r->err = err;
    }
    RootdRecord rec;
    rec.i32(rc);
    return reply(name, r, rec, token, rc);
}

// 9
bool_t rdmgetdmattr_1_svc(rdmgetdmattr_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmgetdmattr_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    dm_token_t tok{};
    dm_attrname_t attr{};
    int rc = -1;
    // The name is decoded and the length checked only after the gate, so a caller without access
    // learns nothing but the refusal.
    int refused = gate(rq, a->sid, &a->token, &tok, &a->handle, Access::Read);
    if (refused == 0 && rootdAttrNameFromBuf(a->attrname, &attr) != 0)
        refused = EINVAL;
    // buflen is the caller's number and decides how much is allocated, so it is limited before the
    // allocation.
    if (refused == 0 && a->buflen > VUDROOTD_BUF_MAX)
        refused = EINVAL;
    uint8_t *buf = nullptr;
    if (refused != 0) {
        r->err = refused;
    } else if ((buf = rootdAllocBuf(r, a->buflen)) == nullptr) {
        failed(r);
    } else {
        // Set by the library to the size of the value; starting at 0 keeps it defined if the call
        // fails early.
        size_t rlen = 0;
        rc = dm_get_dmattr(a->sid, a->handle.handle_t_val, a->handle.handle_t_len, tok, &attr,
                           a->buflen, buf, &rlen);
        if (rc != 0 || rlen > a->buflen) {
            failed(r);
            freeResults(r);
        } else {
            // The buffer was allocated at the size asked for; shortening its length sends only the
            // value. With buflen 4096 and an attribute of 100 bytes, 100 bytes go out.
            r->buf.buf_t_len = static_cast<u_int>(rlen);
        }
    }
    RootdRecord rec;
    rec.i32(rc);
    return reply(name, r, rec, token, rc);
}

// 10
bool_t rdmgetfileattr_1_svc(rdmgetfileattr_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmgetfileattr_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    dm_token_t tok{};
    dm_stat_t st;
    // The status is packed and sent even after a refusal or failure, so it must be cleared first:
    // otherwise leftover stack bytes would reach the client. Fields the library does not fill go
    // out as 0.
    std::memset(&st, 0, sizeof st);
    int rc = -1;
    int refused = gate(rq, a->sid, &a->token, &tok, &a->handle, Access::Read);
    if (refused != 0) {
        r->err = refused;
    } else {
        rc = dm_get_fileattr(a->sid, a->handle.handle_t_val, a->handle.handle_t_len, tok, a->mask,
                             &st);
        if (rc != 0)
            failed(r);
    }
    // The status travels in a fixed packed form rather than as the raw struct, so the record does
    // not depend on the compiler's layout of dm_stat_t.
    uint8_t image[ROOTD_DMSTAT_BYTES];
    rootdPackDmStat(st, image);
    RootdRecord rec;
    rec.bytes(image, sizeof image).i32(rc);
    return reply(name, r, rec, token, rc);
}

// 11
bool_t rdmsetdmattr_1_svc(rdmsetdmattr_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmsetdmattr_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    dm_token_t tok{};
    dm_attrname_t attr{};
    int rc = -1;
    // Write access to the file is needed even though only an attribute is stored beside its data.
    int refused = gate(rq, a->sid, &a->token, &tok, &a->handle, Access::Write);
    if (refused == 0 && rootdAttrNameFromBuf(a->attrname, &attr) != 0)
        refused = EINVAL;
    if (refused != 0) {
        r->err = refused;
    } else {
        rc = dm_set_dmattr(a->sid, a->handle.handle_t_val, a->handle.handle_t_len, tok, &attr,
                           a->setdtime, a->value.buf_t_len, a->value.buf_t_val);
        if (rc != 0)
            failed(r);
    }
    RootdRecord rec;
    rec.i32(rc);
    return reply(name, r, rec, token, rc);
}

// 12
bool_t rdmreadinvis_1_svc(rdmreadinvis_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmreadinvis_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    dm_token_t tok{};
    // Takes the place of rc: a byte count from 0 up, or -1 for every refusal and failure.
    int64_t count = -1;
    int refused = gate(rq, a->sid, &a->token, &tok, &a->handle, Access::Read);
    // The bytes must fit the buffer part; the library is never asked for
    // more than the buffer holds.
    if (refused == 0 && a->len > VUDROOTD_BUF_MAX)
        refused = EINVAL;
    // The offset arrives unsigned but the library takes a signed one; a larger value would turn
    // negative in the cast below.
    if (refused == 0 && a->off > static_cast<uint64_t>(INT64_MAX))
        refused = EINVAL;
    // Null means the bytes have to travel in the reply's buffer part, through the library read
    // further down.
    RootdFilePart *part = rootdFilePartOffered();
    // True once the outcome is settled, by refusal, by error or by a filled file part; the library
    // read runs only while it is false.
    bool answered = refused != 0;
    if (refused != 0)
        r->err = refused;
    // A read of length 0 takes the library road even when a part is offered.
    if (!answered && part != nullptr && a->len > 0) {
        // The bytes go from the file to the caller's socket: the count is
        // what the file holds of the range now (a file that then shrinks
        // ends the connection rather than give other bytes).
        int fd = vud_read_invis_fd(a->sid, a->handle.handle_t_val, a->handle.handle_t_len, tok);
        struct stat st;
        if (fd < 0) {
            failed(r);
            answered = true;
        } else if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            // For a file of 1000 bytes, offset 900 and length 300 give a count of 100, and offset
            // 1000 or more gives 0. Testing the offset first keeps the unsigned subtraction from
            // wrapping.
            uint64_t size = static_cast<uint64_t>(st.st_size);
            count = a->off >= size
                        ? 0
                        : static_cast<int64_t>(std::min<uint64_t>(a->len, size - a->off));
            // From here the descriptor belongs to the part: it is not closed in this procedure,
            // because the bytes are sent after it returns. The two other outcomes leave the part
            // untouched.
            part->fd = fd;
            part->off = a->off;
            // The cast loses nothing: count is at most a->len, which was limited to
            // VUDROOTD_BUF_MAX above.
            part->count = static_cast<uint32_t>(count);
            answered = true;
        } else {
            // Only a regular file's bytes are sent this way; for anything
            // else the library's read answers.
            close(fd);
        }
    }
    uint8_t *buf = nullptr;
    if (!answered) {
        // The buffer may stay uncleared because its length is cut to the bytes really read before
        // it is sent, or the buffer is freed; leave that step in if this is changed.
        if ((buf = rootdAllocBufUncleared(r, static_cast<size_t>(a->len))) == nullptr)
            failed(r);
        else
            count = dm_read_invis(a->sid, a->handle.handle_t_val, a->handle.handle_t_len, tok,
                                  static_cast<dm_off_t>(a->off), a->len, buf);
    }
    // Only the library road has a buffer. With a file part, or after a failed allocation, the
    // pointer is still null from the cleared reply, and count and error are already final.
    if (refused == 0 && r->buf.buf_t_val != nullptr) {
        if (count < 0 || static_cast<uint64_t>(count) > a->len) {
            count = -1;
            // Before freeResults, since releasing memory might disturb the errno that failed() is
            // to read.
            failed(r);
            freeResults(r);
        } else {
            r->buf.buf_t_len = static_cast<u_int>(count);
        }
    }
    RootdRecord rec;
    rec.i64(count);
    return reply(name, r, rec, token, count);
}

// 13
bool_t rdmprobehole_1_svc(rdmprobehole_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmprobehole_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    dm_token_t tok{};
    // Both outputs start at 0, and the record carries them even after a refusal; they mean
    // something only when rc is 0.
    dm_off_t roff = 0;
    dm_size_t rlen = 0;
    int rc = -1;
    int refused = gate(rq, a->sid, &a->token, &tok, &a->handle, Access::Read);
    if (refused != 0) {
        r->err = refused;
    } else {
        rc = dm_probe_hole(a->sid, a->handle.handle_t_val, a->handle.handle_t_len, tok,
                           static_cast<dm_off_t>(a->off), a->len, &roff, &rlen);
        if (rc != 0)
            failed(r);
    }
    RootdRecord rec;
    rec.i32(rc).i64(roff).u64(rlen);
    return reply(name, r, rec, token, rc);
}

// 14
bool_t rdmcreateuserevent_1_svc(rdmcreateuserevent_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmcreateuserevent_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    dm_token_t tok{};
    int rc = -1;
    // There is no token or file to check yet: the call makes the token, so owning the session is
    // all that is asked.
    int refused = gate(rq, a->sid, nullptr, nullptr, nullptr, Access::None);
    if (refused != 0) {
        r->err = refused;
    } else {
        rc = dm_create_userevent(a->sid, a->msg.buf_t_len, a->msg.buf_t_val, &tok);
        if (rc != 0)
            failed(r);
    }
    RootdRecord rec;
    // The new token is part of the record; after a refusal it goes out zeroed from its
    // initialisation.
    rec.i32(rc).token(tok);
    return reply(name, r, rec, token, rc);
}

// 15
bool_t rdmrequestright_1_svc(rdmrequestright_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmrequestright_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    dm_token_t tok{};
    int rc = -1;
    uint32_t right = 0;
    // The right arrives as a 4-byte number in a buffer part. A missing or shorter part must be
    // caught before rootdGet32 reads it, and is answered EINVAL without asking the gate.
    bool haveRight = a->right.buf_t_val != nullptr && a->right.buf_t_len >= 4;
    if (haveRight)
        right = rootdGet32(reinterpret_cast<const uint8_t *>(a->right.buf_t_val));
    // The exclusive right lets its holder change the file.
    int refused = haveRight ? gate(rq, a->sid, &a->token, &tok, &a->handle,
                                   right == DM_RIGHT_EXCL ? Access::Write : Access::Read)
                            : EINVAL;
    if (refused != 0) {
        r->err = refused;
    } else {
        // Only the exclusive right needs write access; any other value passes with read access and
        // is left for the library to judge.
        rc = dm_request_right(a->sid, a->handle.handle_t_val, a->handle.handle_t_len, tok, a->flags,
                              static_cast<dm_right_t>(right));
        if (rc != 0)
            failed(r);
    }
    RootdRecord rec;
    rec.i32(rc);
    return reply(name, r, rec, token, rc);
}

// 16
bool_t rdmsetregion_1_svc(rdmsetregion_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmsetregion_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    dm_token_t tok{};
    dm_boolean_t exact = 0;
    int rc = -1;
    // Managed regions decide which accesses to the file raise events, so changing them counts as
    // writing.
    int refused = gate(rq, a->sid, &a->token, &tok, &a->handle, Access::Write);
    // Whole records only: the rest of the part is ignored.
    unsigned n = a->regions.buf_t_len / ROOTD_REGION_BYTES;
    dm_region_t *regions = nullptr;
    // With no whole record nothing is allocated, and the library is called with a count of 0 and a
    // null array.
    if (refused == 0 && n != 0) {
        regions = static_cast<dm_region_t *>(VUD_MALLOC(n * static_cast<unsigned>(sizeof(dm_region_t))));
        if (regions == nullptr)
            refused = ENOMEM;
        else
            for (unsigned i = 0; i < n; i++)
                rootdUnpackRegion(reinterpret_cast<const uint8_t *>(a->regions.buf_t_val) +
                                      i * ROOTD_REGION_BYTES,
                                  &regions[i]);
    }
    // refused may be ENOMEM by now as well as a permission or token error; either way the library
    // is not called.
    if (refused != 0) {
        r->err = refused;
    } else {
        rc = dm_set_region(a->sid, a->handle.handle_t_val, a->handle.handle_t_len, tok, n, regions,
                           &exact);
        if (rc != 0)
            failed(r);
    }
    // Reached on every path after the allocation, success or not, so no branch above may return
    // early without freeing the array.
    if (regions != nullptr)
        VUD_FREE(regions);
    RootdRecord rec;
    rec.i32(rc).u32(static_cast<uint32_t>(exact));
    return reply(name, r, rec, token, rc);
}

// 17
bool_t rdmpunchhole_1_svc(rdmpunchhole_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmpunchhole_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    dm_token_t tok{};
    int rc = -1;
    // Punching a hole discards file data, hence the write check.
    int refused = gate(rq, a->sid, &a->token, &tok, &a->handle, Access::Write);
    if (refused != 0) {
        r->err = refused;
    } else {
        rc = dm_punch_hole(a->sid, a->handle.handle_t_val, a->handle.handle_t_len, tok,
                           static_cast<dm_off_t>(a->off), a->len);
        if (rc != 0)
            failed(r);
    }
    RootdRecord rec;
    rec.i32(rc);
    return reply(name, r, rec, token, rc);
}

// 18
bool_t rdmsetfileattr_1_svc(rdmsetfileattr_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmsetfileattr_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    dm_token_t tok{};
    int rc = -1;
    int refused = gate(rq, a->sid, &a->token, &tok, &a->handle, Access::Write);
    // rootdUnpackFileAttr is given no length, so a part too short for the packed form has to be
    // refused here; a longer one is accepted.
    if (refused == 0 && (a->attr.buf_t_val == nullptr || a->attr.buf_t_len < ROOTD_FILEATTR_BYTES))
        refused = EINVAL;
    if (refused != 0) {
        r->err = refused;
    } else {
        dm_fileattr_t fa;
        rootdUnpackFileAttr(reinterpret_cast<const uint8_t *>(a->attr.buf_t_val), &fa);
        rc = dm_set_fileattr(a->sid, a->handle.handle_t_val, a->handle.handle_t_len, tok, a->mask,
                             &fa);
        if (rc != 0)
            failed(r);
    }
    RootdRecord rec;
    rec.i32(rc);
    return reply(name, r, rec, token, rc);
}

// 19
bool_t rdmreleaseright_1_svc(rdmreleaseright_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmreleaseright_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    dm_token_t tok{};
    int rc = -1;
    // Giving a right back needs no access to the file: only the session and token are checked, and
    // the handle goes to the library as received.
    int refused = gate(rq, a->sid, &a->token, &tok, nullptr, Access::None);
    if (refused != 0) {
        r->err = refused;
    } else {
        rc = dm_release_right(a->sid, a->handle.handle_t_val, a->handle.handle_t_len, tok);
        if (rc != 0)
            failed(r);
    }
    RootdRecord rec;
    rec.i32(rc);
    return reply(name, r, rec, token, rc);
}

// 20
bool_t rdmrespondevent_1_svc(rdmrespondevent_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmrespondevent_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    dm_token_t tok{};
    int rc = -1;
    // The token names the event being answered, so the request has no handle and the gate checks
    // only session and token.
    int refused = gate(rq, a->sid, &a->token, &tok, nullptr, Access::None);
    // The part's first byte is read below, so an empty or absent part must be stopped here.
    if (refused == 0 && (a->response.buf_t_val == nullptr || a->response.buf_t_len < 1))
        refused = EINVAL;
    if (refused != 0) {
        r->err = refused;
    } else {
        // The response code is the part's first byte.
        dm_response_t response =
            static_cast<dm_response_t>(static_cast<unsigned char>(a->response.buf_t_val[0]));
        // An empty response part is passed as a null pointer with length 0, whatever pointer the
        // decoder left in it.
        rc = dm_respond_event(a->sid, tok, response, a->reterror, a->respdata.buf_t_len,
                              a->respdata.buf_t_len != 0 ? a->respdata.buf_t_val : nullptr);
        if (rc != 0)
            failed(r);
    }
    RootdRecord rec;
    rec.i32(rc);
    return reply(name, r, rec, token, rc);
}

// 21
bool_t rdmremovedmattr_1_svc(rdmremovedmattr_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmremovedmattr_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    dm_token_t tok{};
    dm_attrname_t attr{};
    int rc = -1;
    // Removing an attribute needs the same write access as setting one.
    int refused = gate(rq, a->sid, &a->token, &tok, &a->handle, Access::Write);
    if (refused == 0 && rootdAttrNameFromBuf(a->attrname, &attr) != 0)
        refused = EINVAL;
    if (refused != 0) {
        r->err = refused;
    } else {
        rc = dm_remove_dmattr(a->sid, a->handle.handle_t_val, a->handle.handle_t_len, tok,
                              a->setdtime, &attr);
        if (rc != 0)
            failed(r);
    }
    RootdRecord rec;
    rec.i32(rc);
    return reply(name, r, rec, token, rc);
}

// 39
bool_t rdmgetevents_1_svc(rdmgetevents_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmgetevents_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    int rc = -1;
    int refused = gate(rq, a->sid, nullptr, nullptr, nullptr, Access::None);
    // Limits what the caller can make the daemon allocate, as in rdmgetdmattr_1_svc.
    if (refused == 0 && a->buflen > VUDROOTD_BUF_MAX)
        refused = EINVAL;
    uint8_t *buf = nullptr;
    if (refused != 0) {
        r->err = refused;
    } else if ((buf = rootdAllocBuf(r, a->buflen)) == nullptr) {
        failed(r);
    } else {
        // Keeps the size the library reports even when the call fails, which the error branch
        // uses.
        size_t rlen = 0;
        rc = dm_get_events(a->sid, a->maxmsgs, a->flags, a->buflen, buf, &rlen);
        if (rc == 0 && rlen <= a->buflen) {
            r->buf.buf_t_len = static_cast<u_int>(rlen);
        } else {
            // A length beyond the buffer is treated as a failure even if the library claimed
            // success, so rc must not stay 0.
            if (rc == 0)
                rc = -1;
            // Reads errno before freeResults can disturb it.
            failed(r);
            // The part tells the length the library reported (the size the
            // next message needs after E2BIG); its bytes mean nothing.
            freeResults(r);
            // With a buffer of 1000 bytes and a next message of 5000, the library fails with 5000
            // in rlen; the part is then made 5000 long, so the client can ask again with enough
            // room. A size of 0 or above the limit leaves no part, and a failed allocation gives
            // length 0.
            if (rlen != 0 && rlen <= VUDROOTD_BUF_MAX && rootdAllocBuf(r, rlen) == nullptr)
                r->buf.buf_t_len = 0;
        }
    }
    RootdRecord rec;
    rec.i32(rc);
    return reply(name, r, rec, token, rc);
}

// 40
bool_t rdmgetalltokens_1_svc(rdmgetalltokens_1_argument *a, return_t *r, svc_req *rq) {
    static const char name[] = "rdmgetalltokens_1_svc";
    entering(name);
    if (!rootdBeginRequest(&a->confirm, r))
        return 1;
    confirm_t token = a->confirm;
    int rc = -1;
    unsigned returned = 0;
    int refused = gate(rq, a->sid, nullptr, nullptr, nullptr, Access::None);
    // Widened to 64 bits before multiplying, so a huge count cannot wrap round to a small size and
    // pass the limit.
    uint64_t bytes = static_cast<uint64_t>(a->count) * ROOTD_TOKEN_BYTES;
    if (refused == 0 && bytes > VUDROOTD_BUF_MAX)
        refused = EINVAL;
    dm_token_t *toks = nullptr;
    // A count of 0 allocates nothing; the library is still asked, with a null array, and its
    // answer in returned is sent on.
    if (refused == 0 && a->count != 0) {
        toks = static_cast<dm_token_t *>(
            VUD_MALLOC(static_cast<unsigned>(a->count * sizeof(dm_token_t))));
        if (toks == nullptr)
            refused = ENOMEM;
    }
    if (refused != 0) {
        r->err = refused;
    } else {
        rc = dm_getall_tokens(a->sid, a->count, toks, &returned);
        if (rc != 0) {
            failed(r);
        } else if (returned > a->count) {
            rc = -1;
            r->err = E2BIG;
        } else {
            // Tokens are sent in wire form, ROOTD_TOKEN_BYTES each, so the part is sized by that
            // and not by sizeof(dm_token_t).
            uint8_t *out = rootdAllocBuf(r, static_cast<size_t>(returned) * ROOTD_TOKEN_BYTES);
            if (out == nullptr) {
                rc = -1;
                failed(r);
            } else {
                for (unsigned i = 0; i < returned; i++)
                    rootdTokenToBytes(toks[i], out + i * ROOTD_TOKEN_BYTES);
            }
        }
    }
    // Freed once for all outcomes; the tokens have been copied into the reply by then.
    if (toks != nullptr)
        VUD_FREE(toks);
    RootdRecord rec;
    // returned goes out on failure too, as the library set it, or 0 if the library was not called.
    rec.i32(rc).u32(returned);
    return reply(name, r, rec, token, rc);
}
