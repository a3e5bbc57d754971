// The client stubs of the root daemon's file and administrative procedures.
#include "hsm/rootd/rootd_client.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "foundation/guarded_memory.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/rootd/rootd_call.h"
#include "hsm/rootd/rootd_proc_files.h"
#include "messages/trace.h"

// Turns file and administrative requests into calls of the root daemon, and its answers into
// return values and errno in the manner of system calls. A stub fills a zeroed argument and passes
// it to call() with the record length it expects; call() adds the caller token, sends the request
// and checks the reply before any result is read. The stub then maps a failing result to errno.
// The Reply on the stub's stack owns the decoded answer and releases it on return, so what the
// caller needs is copied out first. Descriptors seen here are the daemon's numbers.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Used both to make the token of a request and to check the one in the reply.
const char *const kModule = CONFIRM_MODULE_FILE_CLIENT;

// The outcome of one call: the result and the reply's error field, with the
// data record checked.  On failure errno is set and false returned.
struct Reply {
    return_t r;
    // Stays -1 when the call fails or the record is too short to hold a result.
    int32_t result = -1;
    int err = 0;
    // XDR allocates a buffer where it finds a null pointer and writes through any other, so the
    // reply must start zeroed. It also lets the destructor run after a call that never got an
    // answer.
    Reply() { memset(&r, 0, sizeof r); }
    ~Reply() { freeResults(&r); }
    // Two copies would release the same buffers twice.
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(r.data.data_t_val); }
};

// True means only that a well-formed answer arrived; the operation itself may still have failed,
// so the stub has to look at result or err. Arg must have a confirm member. Stubs that trace their
// own entry pass false for traceEntry.
template <class Arg>
bool call(const char *name, enum clnt_stat (*stub)(Arg *, return_t *, CLIENT *), Arg *arg,
          Reply *reply, unsigned length, bool traceEntry = true) {
    if (traceEntry)
        TRACE(TR_SMLOG, "%25s: entering\n", name);
    arg->confirm = mkConfirm(kModule);
    // rootdCall leaves errno as it was, so each failure below sets it explicitly.
    RootdCallResult rc = rootdCall(stub, arg, &reply->r, trSrcFile);
    if (rc != ROOTD_CALL_OK) {
        // The daemon cannot be reached: no result of the call exists.
        errno = ECONNABORTED;
        return false;
    }
    // The length is checked before the token because the token is read from the last bytes of the
    // data part. An empty data part with err 2 gives errno 2, an empty one with err 0 gives
    // EACCES, and a part of any other wrong length gives EACCES whatever err says.
    if (!rootdReplyLengthOk(&reply->r, length)) {
        // A refusal (error 13) or a failure the daemon answers without a
        // data part: its error field when it has one.
        errno = reply->r.data.data_t_len == 0 && reply->r.err != 0 ? reply->r.err : EACCES;
        return false;
    }
    if (!rootdReplyTokenOk(&reply->r, kModule)) {
        TRACE(TR_SMLOG, "invalid key returned from rpc server\n");
        errno = EACCES;
        return false;
    }
    reply->err = reply->r.err;
    if (length >= ROOTD_REC_RESULT)
        reply->result = (int32_t)rootdGet32(reply->data());
    return true;
}

// The usual end: errno from the reply for a result other than 0.
int resultNonZero(const Reply &reply) {
    // EIO fills in when the daemon reports a failure without an error number, so the caller does
    // not read a stale errno.
    if (reply.result != 0)
        errno = reply.err != 0 ? reply.err : EIO;
    return reply.result;
}
int resultMinusOne(const Reply &reply) {
    // For calls whose other values are valid answers, such as a byte count or descriptor flags.
    if (reply.result == -1)
        errno = reply.err != 0 ? reply.err : EIO;
    return reply.result;
}

// The argument structures want a plain char *, hence the cast; a null name is sent as an empty
// string.
char *path(const char *p) { return const_cast<char *>(p != nullptr ? p : ""); }

} // namespace

// The returned number is a descriptor in the daemon and is good only for the other stubs here.
// Given to a local read or close it would name an unrelated file or none.
int rpcOpen(const char *p, int flags, int mode) {
    rpcopen_1_argument arg = {};
    arg.path = path(p);
    arg.flags = flags;
    // Going through uint32_t keeps a negative mode from being sign-extended: -1 is sent as
    // 0xffffffff, not as 64 one bits.
    arg.mode = (uint64_t)(uint32_t)mode;
    Reply reply;
    if (!call("rpcOpen", rpcopen_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    if (reply.result < 0)
        errno = reply.err != 0 ? reply.err : EIO;
    return reply.result;
}

int rpcClose(int fd) {
    rpcclose_1_argument arg = {};
    arg.fd = fd;
    Reply reply;
    if (!call("rpcClose", rpcclose_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    return resultNonZero(reply);
}

int rpcFtruncate(int fd, uint64_t length) {
    rpctruncate_1_argument arg = {};
    arg.fd = fd;
    arg.len = (int64_t)length;
    Reply reply;
    if (!call("rpcFtruncate", rpctruncate_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    return resultNonZero(reply);
}

// Returns what the daemon wrote, which may be less than length: 2 * VUDROOTD_BUF_MAX + 1 bytes
// take at least three calls. JyxpsFile::Write loops for that reason.
int rpcWrite(int fd, const void *data, unsigned length) {
    if (length > VUDROOTD_BUF_MAX) {
        // One call carries at most the buffer bound; the caller writes on.
        length = VUDROOTD_BUF_MAX;
    }
    rpcwrite_1_argument arg = {};
    arg.fd = fd;
    arg.data.buf_t_len = length;
    arg.data.buf_t_val = static_cast<char *>(const_cast<void *>(data));
    arg.count = (int)length;
    Reply reply;
    if (!call("rpcWrite", rpcwrite_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    return resultMinusOne(reply);
}

int64_t rpcLseek(int fd, uint64_t offset, int whence) {
    rpclseek_1_argument arg = {};
    arg.fd = fd;
    arg.off = (int64_t)offset;
    arg.whence = whence;
    Reply reply;
    if (!call("rpcLseek", rpclseek_1, &arg, &reply, ROOTD_REC_RESULT2))
        return -1;
    // The position is taken as 64 bits from the record; the 32-bit result that call() extracted
    // would cut off positions of 4 GiB and beyond.
    int64_t pos = (int64_t)rootdGet64(reply.data());
    if (pos == -1)
        errno = reply.err != 0 ? reply.err : EIO;
    return pos;
}

// Brings at most VUDROOTD_BUF_MAX bytes a call, so a short count does not mean the end of the
// file; 0 does.
int rpcRead(int fd, void *buffer, unsigned size) {
    if (size > VUDROOTD_BUF_MAX)
        size = VUDROOTD_BUF_MAX;
    rpcread_1_argument arg = {};
    arg.fd = fd;
    arg.count = (int)size;
    Reply reply;
    if (!call("rpcRead", rpcread_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    // Negative results must leave before the casts below, where -1 would turn into 4294967295.
    if (reply.result < 0)
        return resultMinusOne(reply);
    // Never more than asked for, nor more than arrived.
    if ((unsigned)reply.result > size || (unsigned)reply.result > reply.r.buf.buf_t_len) {
        errno = EIO;
        return -1;
    }
    // Both bounds hold by now. With size 100, a result of 80 and 60 bytes received, the check
    // above ends in EIO and buffer is not touched.
    if (reply.result > 0)
        memcpy(buffer, reply.r.buf.buf_t_val, (size_t)reply.result);
    return reply.result;
}

int rpcLink(const char *existing, const char *newName) {
    rpclink_1_argument arg = {};
    arg.oldpath = path(existing);
    arg.newpath = path(newName);
    Reply reply;
    if (!call("rpcLink", rpclink_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    return resultNonZero(reply);
}

int rpcUnlink(const char *p) {
    rpcunlink_1_argument arg = {};
    arg.path = path(p);
    Reply reply;
    if (!call("rpcUnlink", rpcunlink_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    return resultNonZero(reply);
}

int rpcFsync(int fd) {
    rpcfsync_1_argument arg = {};
    arg.fd = fd;
    Reply reply;
    if (!call("rpcFsync", rpcfsync_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    return resultNonZero(reply);
}

// The lock travels as a fixed-size record instead of the native structure, whose layout depends on
// how each side was built. The record is on this stack frame, which outlives the synchronous call.
int rpcFcntl(int fd, int command, struct flock *lock) {
    unsigned char record[ROOTD_FLOCK_BYTES];
    rootdEncodeLock24(*lock, record);
    rpcfcntl_1_argument arg = {};
    arg.fd = fd;
    arg.cmd = command;
    arg.lock.buf_t_len = sizeof record;
    arg.lock.buf_t_val = reinterpret_cast<char *>(record);
    Reply reply;
    if (!call("rpcFcntl", rpcfcntl_1, &arg, &reply, ROOTD_REC_FCNTL))
        return -1;
    // The lock follows the 4-byte result. It is decoded whether or not the command succeeded, so
    // after any accepted reply *lock holds the daemon's version; JyxpsFile::QueryLock reads the
    // conflicting type and pid from it.
    rootdDecodeLock24(reply.data() + 4, lock);
    return resultMinusOne(reply);
}

int rpcFcntlInt(int fd, int command, int argument) {
    rpcfcntlint_1_argument arg = {};
    arg.fd = fd;
    arg.cmd = command;
    arg.arg = argument;
    Reply reply;
    if (!call("rpcFcntlInt", rpcfcntlint_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    // F_GETFD answers with flags, which may be positive, so only -1 counts as failure.
    return resultMinusOne(reply);
}

int rpcFstat(int fd, struct stat *st) {
    rpcfstat_1_argument arg = {};
    arg.fd = fd;
    Reply reply;
    if (!call("rpcFstat", rpcfstat_1, &arg, &reply, ROOTD_REC_FSTAT))
        return -1;
    // Decoded before the result is judged: *st means something only when the return value is 0.
    rootdDecodeStat96(reply.data() + 4, st);
    return resultNonZero(reply);
}

int rpcChangeFileStat(const char *p, unsigned mode) {
    rpcchangefilestat_1_argument arg = {};
    arg.path = path(p);
    arg.mode = mode;
    Reply reply;
    if (!call("rpcChangeFileStat", rpcchangefilestat_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    return resultNonZero(reply);
}

int rpcRegisterProcess(int pid) {
    rpcregisterprocess_1_argument arg = {};
    arg.pid = pid;
    Reply reply;
    if (!call("rpcRegisterProcess", rpcregisterprocess_1, &arg, &reply, ROOTD_REC_TOKEN))
        return -1;
    // The record asked for here is the token one, so the outcome is read from err and not from
    // result.
    if (reply.err != 0) {
        // The daemon did not take the process (not the caller's).
        errno = reply.err;
        return -1;
    }
    TRACE(TR_SMLOG, "rpcRegisterProcess(%d): succeeded.\n", pid);
    return 0;
}

int rpcUnregisterProcess(int pid) {
    rpcunregisterprocess_1_argument arg = {};
    arg.pid = pid;
    Reply reply;
    if (!call("rpcUnregisterProcess", rpcunregisterprocess_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    // The daemon's own result is only traced. A return of 0 says that it answered, not that it
    // removed the process.
    TRACE(TR_SMLOG, "rpcUnregisterProcess(%d): output.rc = %d\n", pid, reply.result);
    return 0;
}

int rpcRunVrexvudScript(int command, char *buffer, unsigned size, char *outFileName) {
    static const char fn[] = "rpcRunVrexvudScript";
    TREnterExit<char> guard(trSrcFile, __LINE__, fn);
    // Both outputs are emptied first, so they hold valid strings on the early failure returns too.
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
    if (outFileName != nullptr)
        outFileName[0] = '\0';
    TRACE(TR_SM, "%s: cmdNum: %d, buffer: %p, bufsize: %d\n", fn, command, (void *)buffer,
          (int)size);
    rpcrunvrexvudscript_1_argument arg = {};
    arg.cmd = command;
    arg.outsize = (int)size;
    Reply reply;
    if (!call(fn, rpcrunvrexvudscript_1, &arg, &reply, ROOTD_REC_SCRIPT, false))
        return -1;
    const uint8_t *d = reply.data();
    // The name is handed over before the result is looked at, so the caller has it for a failed
    // script as well.
    if (outFileName != nullptr) {
        // The name and its end only: callers' buffers are sized for a path.
        size_t n = strnlen(reinterpret_cast<const char *>(d + 4), ROOTD_SCRIPT_NAME_BYTES - 1);
        memcpy(outFileName, d + 4, n);
        outFileName[n] = '\0';
    }
    if (reply.result == 0) {
        TRACE(TR_SM, "%s: buff(%p), size(%d), tmpFileName(%s)\n", fn, (void *)buffer, (int)size,
              outFileName ? outFileName : "");
        if (buffer != nullptr && size > 0) {
            // Output that does not fit is cut to leave room for the terminator. With size 10 and
            // 25 bytes received, 10 are copied and the last is overwritten, leaving 9 characters;
            // with 4 received the terminator goes to index 4.
            size_t n = reply.r.buf.buf_t_len < size ? reply.r.buf.buf_t_len : size;
            memcpy(buffer, reply.r.buf.buf_t_val, n);
            buffer[n < size ? n : size - 1] = '\0';
        }
        return 0;
    }
    int err = reply.err != 0 ? reply.err : EIO;
    TRACE(TR_SM, "%s: failed due to errno(%d), reason(%s), rc(%d)\n", fn, err, strerror(err),
          reply.result);
    errno = err;
    // This is the daemon's result as it came and need not be -1, so callers should test for
    // non-zero.
    return reply.result;
}

int rpcStatusUpdate(const char *statusPath, uint8_t flags, uint64_t migratedBlocks,
                    uint64_t migratedFiles, uint64_t shadowedBlocks, uint64_t shadowedFiles,
                    uint32_t poolId) {
    TRACE(TR_SMLOG, "%25s: entering, path(%s), flags(%u), pool(%u)\n", "rpcStatusUpdate",
          statusPath ? statusPath : "", (unsigned)flags, poolId);
    rpcstatusupdatepool_1_argument arg = {};
    arg.path = path(statusPath);
    arg.flags = flags;
    arg.count1 = migratedBlocks;
    arg.count2 = migratedFiles;
    arg.count3 = shadowedBlocks;
    arg.count4 = shadowedFiles;
    arg.poolid = poolId;
    Reply reply;
    if (!call("rpcStatusUpdate", rpcstatusupdatepool_1, &arg, &reply, ROOTD_REC_RESULT, false)) {
        if (errno == EACCES)
            TRACE(TR_SMLOG, "the returned data has not the correct size\n");
        return -1;
    }
    TRACE(TR_SMLOG, "rpcStatusUpdate: the daemon answered rc(%d), errno(%d)\n", reply.result,
          reply.err);
    return resultNonZero(reply);
}

int rpcStFile(const unsigned char *record, size_t recordLength, const void *handle,
              size_t handleLength, int operation) {
    // Checked before the casts to u_int below, which would shorten a larger size_t: 0x100000010
    // would be sent as 16.
    if (record == nullptr || recordLength > VUDROOTD_DMI_MAX ||
        handleLength > VUDROOTD_HANDLE_MAX) {
        errno = EINVAL;
        return -1;
    }
    rpcstfile_1_argument arg = {};
    arg.mode = operation;
    arg.handle.handle_t_len = (u_int)handleLength;
    arg.handle.handle_t_val = static_cast<char *>(const_cast<void *>(handle));
    arg.migfile.dmi_t_len = (u_int)recordLength;
    arg.migfile.dmi_t_val = reinterpret_cast<char *>(const_cast<unsigned char *>(record));
    Reply reply;
    if (!call("rpcStFile", rpcstfile_1, &arg, &reply, ROOTD_REC_RESULT, false))
        return -1;
    return resultNonZero(reply);
}

namespace {

// Whether token is among the outstanding tokens of session sid; false
// when they cannot be listed.
bool tokenOutstanding(uint64_t sid, dm_token_t token) {
    // Lists the session's tokens into a buffer that grows to the reported count. With 50
    // outstanding, the first round of 32 ends in E2BIG with count 50 and the second has room.
    // Further rounds serve tokens that arrive in between; after four the answer is false.
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    unsigned size = 32;
    for (int round = 0; round < 4; ++round) {
        dm_token_t *tokens = static_cast<dm_token_t *>(
            vudMalloc(size * sizeof(dm_token_t), trSrcFile, __LINE__));
        if (tokens == nullptr)
            return false;
        unsigned count = 0;
        bool listed = facade->getAllTokens(sid, size, tokens, &count) == 1;
        bool found = false;
        if (listed)
            for (unsigned i = 0; i < count && i < size; ++i)
                if (tokens[i].lo == token.lo && tokens[i].hi == token.hi)
                    found = true;
        // Saved before vudFree, which may change errno, because the retry decision depends on it.
        int err = errno;
        vudFree(tokens, trSrcFile, __LINE__);
        if (listed)
            return found;
        // A count no larger than the buffer would repeat the same request, so this ends the
        // search.
        if (err != E2BIG || count <= size)
            return false;
        size = count;
    }
    return false;
}

} // namespace

// Sends the record as a flat image and takes over its event: once the request has been tried,
// rec->token is cleared whatever the outcome, and the caller must not answer the event again. The
// early returns for a null record or lack of memory leave the token with the caller.
int rpcStFile(mkMigFile *rec, int operation) {
    if (rec == nullptr) {
        errno = EINVAL;
        return -1;
    }
    uint8_t *image = static_cast<uint8_t *>(vudMalloc(MK_MIG_FILE_SIZE, trSrcFile, __LINE__));
    if (image == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    mkMigFileWrite(rec, image);
    int rc = rpcStFile(image, MK_MIG_FILE_SIZE, rec->handle.hanp, rec->handle.hlen, operation);
    int err = errno;
    vudFree(image, trSrcFile, __LINE__);
    // A failure alone does not tell whether the daemon answered the event before it failed, so the
    // session's token list decides. An event still outstanding is aborted here, since the process
    // that caused it would otherwise go on waiting.
    if (rc != 0 && tokenOutstanding(rec->sid, rec->token)) {
        TRACE(TR_SM, "rpcStFile: the daemon left the event unanswered, errno(%d)\n", err);
        dmiRespondEventAbort(rec->sid, rec->token, err != 0 ? err : EIO);
    }
    rec->token = DM_NO_TOKEN;
    // Freeing the image, listing tokens and responding may all change errno; the caller gets the
    // one from the call.
    errno = err;
    return rc;
}

int rpcPfrMsg(const char *p, int64_t offset, uint64_t length) {
    rpcpfrmsg_1_argument arg = {};
    arg.path = path(p);
    arg.off = offset;
    arg.len = length;
    Reply reply;
    if (!call("rpcPfrMsg", rpcpfrmsg_1, &arg, &reply, ROOTD_REC_RESULT))
        return -1;
    // A non-zero answer is passed on unchanged with errno set, while a daemon that cannot be
    // reached gives -1 with ECONNABORTED.
    return resultNonZero(reply);
}
