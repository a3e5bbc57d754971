// Requests and replies between the dm_ library and the state machine that
// serves them (in the caller's process or in the broker).  One message is a
// fixed header and a body of fields; every read from a body is
// length-checked, and a body that runs short or long is malformed.
#ifndef EMULATION_DMAPI_WIRE_H
#define EMULATION_DMAPI_WIRE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dmemu {

constexpr uint32_t kRequestMagic = 0x31524d44; // "DMR1"
constexpr uint32_t kReplyMagic = 0x31414d44;   // "DMA1"
constexpr size_t kRequestHeader = 12;          // magic, op, body length
constexpr size_t kReplyHeader = 16;            // magic, rc, errno, body length
// The most files, and the largest list a file, of one OP_GETALL_DMATTR_MANY.
constexpr uint32_t kGetallManyFiles = 64;
constexpr uint64_t kGetallManyBuflen = 8192;
// Largest body either side accepts; data calls are cut into chunks below it.
constexpr size_t kMaxBody = 1u << 20;
constexpr size_t kDataChunk = 512u << 10;
// The forms of OP_MAKE_STUB beside the whole step, as bits of its steps
// word (a request without them is the whole step, as it always was): the
// records alone (removal, set, regions; nothing synced, nothing punched),
// or the punch (and the answer) of a file whose records a request of the
// first form set.
constexpr uint32_t kMakeStubRecordsOnly = 1u << 8;
constexpr uint32_t kMakeStubFromPunch = 1u << 9;
// The most files of one OP_MAKE_STUB_RECORDS_MANY, and of one
// OP_USEREVENT_RIGHT_MANY, OP_MAKE_STUB_PUNCH_MANY or
// OP_SET_DMATTR_RESPOND_MANY.
constexpr uint32_t kStubRecordsManyFiles = 64;
// The status check of a file of OP_MAKE_STUB_PUNCH_MANY, as bits of the u8
// before its fields: checked (mtime and size), the nanoseconds too, the
// ctime too.
constexpr uint8_t kPunchCheckOn = 1u << 0;
constexpr uint8_t kPunchCheckNsec = 1u << 1;
constexpr uint8_t kPunchCheckCtime = 1u << 2;
// What OP_USEREVENT_RIGHT may read under the new token once its right is
// held, as bits of its steps word (a request without them makes the token
// and takes the right, as it always did): the file's attribute list, its
// status, where a hole could be punched.  Each bit adds its fields to the
// request after the steps word and its answer to the reply after the
// right's errno, in this order.
constexpr uint32_t kUserEventAttrs = 1u << 8;
constexpr uint32_t kUserEventStat = 1u << 9;
constexpr uint32_t kUserEventProbe = 1u << 10;
// And the check of invisible I/O of the file without a token (OP_INVIS_FD
// under DM_NO_TOKEN, its descriptor handed over when asked for): the
// reads of a migration's send, which come after its prepare's token is
// answered.
constexpr uint32_t kUserEventQuiet = 1u << 11;
// With kUserEventStat: the status's answer is followed by the nanoseconds
// of its mtime and ctime (u32 each), from the same fstat (the status holds
// whole seconds).  Served as OP_GET_FILEATTR with a u8 1 after its mask.
constexpr uint32_t kUserEventStatNsec = 1u << 12;
// The most descriptors one reply carries beside its first (fd): one a
// file of a request of several files.
constexpr size_t kReplyFdsMax = kStubRecordsManyFiles;
constexpr uint32_t kUserEventReads = kUserEventAttrs | kUserEventStat | kUserEventProbe |
                                     kUserEventQuiet | kUserEventStatNsec;

enum Op : uint32_t {
    OP_NONE = 0,
    OP_INIT_SERVICE,
    OP_CREATE_SESSION,
    OP_DESTROY_SESSION,
    OP_GETALL_SESSIONS,
    OP_QUERY_SESSION,
    OP_GET_EVENTS,
    OP_RESPOND_EVENT,
    OP_GETALL_TOKENS,
    OP_FIND_EVENTMSG,
    OP_CREATE_USEREVENT,
    OP_SEND_MSG,
    OP_SET_DISP,
    OP_GETALL_DISP,
    OP_SET_EVENTLIST,
    OP_GET_EVENTLIST,
    OP_SET_RETURN_ON_DESTROY,
    OP_GET_CONFIG_EVENTS,
    OP_GET_CONFIG,
    OP_SET_DMATTR,
    OP_GET_DMATTR,
    OP_REMOVE_DMATTR,
    OP_GETALL_DMATTR,
    OP_GET_FILEATTR,
    OP_SET_FILEATTR,
    OP_READ_INVIS,
    OP_WRITE_INVIS,
    OP_SYNC_BY_HANDLE,
    OP_PROBE_HOLE,
    OP_PUNCH_HOLE,
    OP_GET_ALLOCINFO,
    OP_REQUEST_RIGHT,
    OP_RELEASE_RIGHT,
    OP_QUERY_RIGHT,
    OP_SET_REGION,
    OP_GET_REGION,
    OP_HANDLE_TO_PATH,
    OP_FS_KNOWN,
    // The checks of an invisible read or write, and the descriptor it goes
    // through when the caller asks for one.
    OP_INVIS_FD,
    // The revocation page of the checks above, as a descriptor (lease.h).
    OP_LEASE,
    // The mount helper's: mark a file system it has mounted detached
    // (target, the helper's descriptor of its root), and manage it once
    // attached (target).
    OP_MOUNT_MARK,
    OP_MOUNT_ATTACHED,
    // Test hooks.
    OP_EMU_RESET,
    OP_EMU_ENABLE_FS,
    OP_EMU_SET_VERSION,
    OP_EMU_SET_CONFIG,
    OP_EMU_ACCESS,
    OP_EMU_MOUNT,
    OP_EMU_PREUNMOUNT,
    OP_EMU_UNMOUNT,
    OP_EMU_NOSPACE,
    OP_EMU_DESTROY,
    OP_EMU_SET_NEXT_SID,
    OP_EMU_CRASH,
    OP_EMU_DUMP,
    OP_EMU_SET_RRWAIT,
    OP_EMU_SET_POOLID,
    OP_EMU_PING,
    OP_EMU_SHUTDOWN,
    // The next punch that holds its file's lease waits there: it writes a
    // byte to the FIFO <dir>/held, then reads one from <dir>/go.
    OP_EMU_HOLD_PUNCH,
    // The stub step of a migration in one request (dm_make_stub): an
    // attribute removed, one set, the managed regions, the punch.  After
    // the test hooks, so that the numbers of the others stay.  Its steps
    // word may carry one of the form bits below.
    OP_MAKE_STUB,
    // A user event and a right under it in one request
    // (dm_create_userevent_right).
    OP_USEREVENT_RIGHT,
    // An attribute set and the token's event answered in one request
    // (dm_set_dmattr_respond).
    OP_SET_DMATTR_RESPOND,
    // The connection's call page (call_page.h), handed over as a
    // descriptor; and the bell that tells a sleeping connection a request
    // waits in it (no reply).
    OP_CALL_PAGE,
    OP_CALL_BELL,
    // The attribute lists of several files in one request
    // (dm_getall_dmattr_many): each served as OP_GETALL_DMATTR.
    OP_GETALL_DMATTR_MANY,
    // The records form of OP_MAKE_STUB for several files in one request
    // (dm_make_stub_records_many): each file's request served as its own.
    OP_MAKE_STUB_RECORDS_MANY,
    // The user event, right and reads of OP_USEREVENT_RIGHT for several
    // files in one request (dm_create_userevent_reads_many): each file's
    // request served as its own.
    OP_USEREVENT_RIGHT_MANY,
    // The punch form of OP_MAKE_STUB (kMakeStubFromPunch) for several files
    // in one request (dm_make_stub_punch_many): each file's request served
    // as its own.
    OP_MAKE_STUB_PUNCH_MANY,
    // OP_SET_DMATTR_RESPOND for several files in one request
    // (dm_set_dmattr_respond_many): each file's request served as its own.
    OP_SET_DMATTR_RESPOND_MANY,
    OP_COUNT
};

class Writer {
public:
    void u8(uint8_t v) { buf_.push_back(v); }
    void u32(uint32_t v) { raw(&v, 4); }
    void u64(uint64_t v) { raw(&v, 8); }
    void i32(int32_t v) { raw(&v, 4); }
    void i64(int64_t v) { raw(&v, 8); }
    void raw(const void *p, size_t n) {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        buf_.insert(buf_.end(), b, b + n);
    }
    // A length-prefixed byte string; a null pointer goes as a flag so that
    // "no buffer" and "empty buffer" stay apart.
    void bytes(const void *p, size_t n) {
        u8(p ? 1 : 0);
        u32(static_cast<uint32_t>(p ? n : 0));
        if (p && n)
            raw(p, n);
    }
    void str(const std::string &s) { bytes(s.data(), s.size()); }
    std::vector<uint8_t> &data() { return buf_; }

private:
    std::vector<uint8_t> buf_;
};

class Reader {
public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool ok() const { return ok_; }
    bool done() const { return ok_ && pos_ == n_; }
    uint8_t u8() { return get<uint8_t>(); }
    uint32_t u32() { return get<uint32_t>(); }
    uint64_t u64() { return get<uint64_t>(); }
    int32_t i32() { return get<int32_t>(); }
    int64_t i64() { return get<int64_t>(); }
    // Returns false for a null buffer; out gets the bytes.
    bool bytes(std::vector<uint8_t> &out, size_t limit = kMaxBody) {
        uint8_t present = u8();
        uint32_t n = u32();
        out.clear();
        if (!ok_ || n > limit || n > n_ - pos_) {
            ok_ = false;
            return false;
        }
        out.assign(p_ + pos_, p_ + pos_ + n);
        pos_ += n;
        return present != 0;
    }
    std::string str(size_t limit = kMaxBody) {
        std::vector<uint8_t> b;
        bytes(b, limit);
        return std::string(b.begin(), b.end());
    }

private:
    // One fixed-size field in host order; 0 once the body runs short.
    template <typename T> T get() {
        T v = 0;
        take(&v, sizeof v);
        return v;
    }
    void take(void *out, size_t n) {
        if (!ok_ || n > n_ - pos_) {
            ok_ = false;
            return;
        }
        std::memcpy(out, p_ + pos_, n);
        pos_ += n;
    }
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

struct Reply {
    int rc = 0;
    int err = 0;
    Writer body;
    // A descriptor that goes with a successful reply (SCM_RIGHTS over the
    // broker's socket); whoever sends or drops the reply closes it.
    int fd = -1;
    // More descriptors that go with it, after fd in the same message (a
    // request of several files: its body says whose each one is); at most
    // kReplyFdsMax, closed as fd is.
    std::vector<int> fds;
    // The request waits, and another thread sends its reply (engine.h,
    // CallContext::replyNow): nothing is to be sent for it now.
    bool parked = false;
    void fail(int e) {
        rc = -1;
        err = e;
    }
};

// The header of a received request of n bytes: true with its operation and
// body length when the magic is ours, the operation is one we know and the
// body is exactly the rest of the message.
inline bool checkRequestHeader(const uint8_t *msg, size_t n, uint32_t *op, uint32_t *bodyLength) {
    if (n < kRequestHeader || n > kRequestHeader + kMaxBody)
        return false;
    uint32_t h[3];
    std::memcpy(h, msg, sizeof h);
    if (h[0] != kRequestMagic || h[1] == OP_NONE || h[1] >= OP_COUNT || h[2] != n - kRequestHeader)
        return false;
    *op = h[1];
    *bodyLength = h[2];
    return true;
}

// Who sent a request: the peer's credentials as the kernel gives them.
struct Peer {
    uint32_t uid = 0;
    int32_t pid = 0;
};

} // namespace dmemu

#endif
