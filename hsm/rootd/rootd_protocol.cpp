// Data records, byte forms of the DMAPI records, reply parts and the
// client connection of the root daemon's protocol.
#include "hsm/rootd/rootd_protocol.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "hsm/common/program_identity.h"
#include "messages/trace.h"

// Turns the root daemon's requests and replies into bytes and back, and keeps the connection they
// travel over. Integers go out low byte first through the rootdPut and rootdGet helpers, on which
// the record classes and the pack and unpack pairs are built, so both ends agree whatever their
// struct padding or byte order. A sender fills a RootdRecord, and rootdSetData copies it to the
// heap as the reply's data part; the receiver walks such bytes with a RootdRecordReader. Reply
// parts belong to the reply until freeResults. A client gets its connection from
// rootdThreadClient, which opens one per thread through rpcInit and keeps it until it is dropped.
static const char trSrcFile[] = __FILE_NAME__;

void rootdPut16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Shifting instead of copying memory fixes the byte order and lets p have any alignment:
// 0x01020304 is stored as 04 03 02 01.
void rootdPut32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void rootdPut64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t rootdGet16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// Starts at the highest byte and shifts it up as lower ones join: 04 03 02 01 gives 0x01, 0x0102,
// 0x010203, then 0x01020304.
uint32_t rootdGet32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}
uint64_t rootdGet64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

// --- RootdRecord ---------------------------------------------------------

RootdRecord &RootdRecord::u32(uint32_t v) {
    // A value that ends exactly at the buffer's end still fits. One that does not is left out
    // whole and clears ok_, but a later, smaller append may still succeed, so the content of a
    // failed record has a gap and must not be used; rootdSetData refuses it.
    if (len_ + 4 > sizeof buf_) {
        ok_ = false;
        return *this;
    }
    rootdPut32(buf_ + len_, v);
    len_ += 4;
    return *this;
}
RootdRecord &RootdRecord::i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
RootdRecord &RootdRecord::u64(uint64_t v) {
    if (len_ + 8 > sizeof buf_) {
        ok_ = false;
        return *this;
    }
    rootdPut64(buf_ + len_, v);
    len_ += 8;
    return *this;
}
RootdRecord &RootdRecord::i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
RootdRecord &RootdRecord::bytes(const void *p, size_t n) {
    if (len_ + n > sizeof buf_) {
        ok_ = false;
        return *this;
    }
    // An empty append may come with a null pointer, which memcpy must not be given even for a
    // length of zero.
    if (n != 0)
        std::memcpy(buf_ + len_, p, n);
    len_ += n;
    return *this;
}
RootdRecord &RootdRecord::token(const dm_token_t &t) {
    uint8_t b[ROOTD_TOKEN_BYTES];
    rootdTokenToBytes(t, b);
    return bytes(b, sizeof b);
}
RootdRecord &RootdRecord::confirm(const confirm_t &c) {
    uint8_t b[ROOTD_CONFIRM_LEN];
    rootdPutConfirm(b, c);
    return bytes(b, sizeof b);
}

// --- RootdRecordReader ---------------------------------------------------

void RootdRecordReader::bytes(void *out, size_t n) {
    // pos_ never passes n_, so the subtraction cannot wrap. With 10 bytes and pos_ at 8, a u32
    // needs 4 but finds 2: it yields 0, pos_ stays at 8, and each later read yields zeros too. A
    // caller can therefore read a whole record and test the state once at the end.
    if (!ok_ || n > n_ - pos_) {
        ok_ = false;
        std::memset(out, 0, n);
        return;
    }
    if (n != 0)
        std::memcpy(out, p_ + pos_, n);
    pos_ += n;
}
uint32_t RootdRecordReader::u32() {
    uint8_t b[4];
    bytes(b, 4);
    return rootdGet32(b);
}
int32_t RootdRecordReader::i32() { return static_cast<int32_t>(u32()); }
uint64_t RootdRecordReader::u64() {
    uint8_t b[8];
    bytes(b, 8);
    return rootdGet64(b);
}
int64_t RootdRecordReader::i64() { return static_cast<int64_t>(u64()); }
dm_token_t RootdRecordReader::token() {
    // Two separate statements fix the reading order, lo before hi, to match what rootdTokenToBytes
    // writes.
    dm_token_t t;
    t.lo = u64();
    t.hi = u64();
    return t;
}
confirm_t RootdRecordReader::confirm() {
    // The fields must be read in the order in which rootdPutConfirm lays them out, or a confirm
    // value would not survive the trip.
    confirm_t c;
    c.cf_build = i64();
    c.cf_host = i64();
    c.cf_module = i64();
    c.cf_time = i64();
    return c;
}

// Four 8-byte fields at fixed offsets, 32 bytes in all. The casts keep the bit pattern, so
// negative values come back unchanged from rootdGetConfirm.
void rootdPutConfirm(uint8_t *p, const confirm_t &c) {
    rootdPut64(p, static_cast<uint64_t>(c.cf_build));
    rootdPut64(p + 8, static_cast<uint64_t>(c.cf_host));
    rootdPut64(p + 16, static_cast<uint64_t>(c.cf_module));
    rootdPut64(p + 24, static_cast<uint64_t>(c.cf_time));
}
confirm_t rootdGetConfirm(const uint8_t *p) {
    confirm_t c;
    c.cf_build = static_cast<int64_t>(rootdGet64(p));
    c.cf_host = static_cast<int64_t>(rootdGet64(p + 8));
    c.cf_module = static_cast<int64_t>(rootdGet64(p + 16));
    c.cf_time = static_cast<int64_t>(rootdGet64(p + 24));
    return c;
}

// --- DMAPI records ---------------------------------------------------------

void rootdTokenToBytes(const dm_token_t &t, uint8_t out[ROOTD_TOKEN_BYTES]) {
    rootdPut64(out, t.lo);
    rootdPut64(out + 8, t.hi);
}
int rootdTokenFromBuf(const buf_t &b, dm_token_t *t) {
    // A longer buffer is accepted and its tail ignored, whereas an attribute name must match its
    // length exactly. The error is the return value, errno is not set, and *t stays untouched.
    if (b.buf_t_val == nullptr || b.buf_t_len < ROOTD_TOKEN_BYTES)
        return EINVAL;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(b.buf_t_val);
    t->lo = rootdGet64(p);
    t->hi = rootdGet64(p + 8);
    return 0;
}
int rootdAttrNameFromBuf(const buf_t &b, dm_attrname_t *name) {
    if (b.buf_t_val == nullptr || b.buf_t_len != ROOTD_ATTRNAME_BYTES)
        return EINVAL;
    std::memcpy(name->an_chars, b.buf_t_val, ROOTD_ATTRNAME_BYTES);
    return 0;
}

namespace {
// A cursor that moves on by the width of each value written. It checks no bounds, so the array
// behind it must have room for the full sequence of calls.
struct Out {
    uint8_t *p;
    void u32(uint32_t v) { rootdPut32(p, v); p += 4; }
    void u64(uint64_t v) { rootdPut64(p, v); p += 8; }
};
struct In {
    const uint8_t *p;
    uint32_t u32() { uint32_t v = rootdGet32(p); p += 4; return v; }
    uint64_t u64() { uint64_t v = rootdGet64(p); p += 8; return v; }
};
} // namespace

// The order and width of these calls are the wire layout, and rootdUnpackDmStat has to mirror them
// exactly. They add up to 136 bytes without padding: eleven 4-byte values put dt_dev at offset 44,
// where a compiler might have aligned it to 48. A field added or moved on one side only would
// shift everything after it.
void rootdPackDmStat(const dm_stat_t &st, uint8_t out[ROOTD_DMSTAT_BYTES]) {
    Out o{out};
    o.u32(st._link);
    o.u32(st.dt_handle.vd_offset);
    o.u32(st.dt_handle.vd_length);
    o.u32(st.dt_compname.vd_offset);
    o.u32(st.dt_compname.vd_length);
    o.u32(st.dt_nevents);
    o.u32(st.dt_emask);
    o.u32(static_cast<uint32_t>(st.dt_pers));
    o.u32(static_cast<uint32_t>(st.dt_pmanreg));
    o.u32(static_cast<uint32_t>(st.dt_dtime));
    o.u32(st.dt_change);
    o.u64(st.dt_dev);
    o.u64(st.dt_ino);
    o.u32(st.dt_mode);
    o.u32(st.dt_nlink);
    o.u32(st.dt_uid);
    o.u32(st.dt_gid);
    o.u64(st.dt_rdev);
    o.u64(static_cast<uint64_t>(st.dt_size));
    o.u32(static_cast<uint32_t>(st.dt_atime));
    o.u32(static_cast<uint32_t>(st.dt_mtime));
    o.u32(static_cast<uint32_t>(st.dt_ctime));
    o.u32(st.dt_blksize);
    o.u64(st.dt_blocks);
    o.u64(st.dt_fsattr1);
    o.u64(st.dt_fsattr2);
    o.u32(st.dt_poolid);
}

void rootdUnpackDmStat(const uint8_t in[ROOTD_DMSTAT_BYTES], dm_stat_t *st) {
    In i{in};
    st->_link = i.u32();
    st->dt_handle.vd_offset = i.u32();
    st->dt_handle.vd_length = i.u32();
    st->dt_compname.vd_offset = i.u32();
    st->dt_compname.vd_length = i.u32();
    st->dt_nevents = i.u32();
    st->dt_emask = i.u32();
    // Signed fields travel as unsigned 32-bit patterns; going back through int32_t restores the
    // sign, so 0xFFFFFFFF becomes -1 and not 4294967295.
    st->dt_pers = static_cast<int32_t>(i.u32());
    st->dt_pmanreg = static_cast<int32_t>(i.u32());
    st->dt_dtime = static_cast<int32_t>(i.u32());
    st->dt_change = i.u32();
    st->dt_dev = i.u64();
    st->dt_ino = i.u64();
    st->dt_mode = i.u32();
    st->dt_nlink = i.u32();
    st->dt_uid = i.u32();
    st->dt_gid = i.u32();
    st->dt_rdev = i.u64();
    st->dt_size = static_cast<int64_t>(i.u64());
    st->dt_atime = static_cast<int32_t>(i.u32());
    st->dt_mtime = static_cast<int32_t>(i.u32());
    st->dt_ctime = static_cast<int32_t>(i.u32());
    st->dt_blksize = i.u32();
    st->dt_blocks = i.u64();
    st->dt_fsattr1 = i.u64();
    st->dt_fsattr2 = i.u64();
    st->dt_poolid = i.u32();
}

// Seven 4-byte values and the 8-byte size make 36 bytes, in the order rootdUnpackFileAttr reads
// them.
void rootdPackFileAttr(const dm_fileattr_t &fa, uint8_t out[ROOTD_FILEATTR_BYTES]) {
    Out o{out};
    o.u32(fa.fa_mode);
    o.u32(fa.fa_uid);
    o.u32(fa.fa_gid);
    o.u32(static_cast<uint32_t>(fa.fa_atime));
    o.u32(static_cast<uint32_t>(fa.fa_mtime));
    o.u32(static_cast<uint32_t>(fa.fa_ctime));
    o.u32(static_cast<uint32_t>(fa.fa_dtime));
    o.u64(static_cast<uint64_t>(fa.fa_size));
}

void rootdUnpackFileAttr(const uint8_t in[ROOTD_FILEATTR_BYTES], dm_fileattr_t *fa) {
    In i{in};
    fa->fa_mode = i.u32();
    fa->fa_uid = i.u32();
    fa->fa_gid = i.u32();
    fa->fa_atime = static_cast<int32_t>(i.u32());
    fa->fa_mtime = static_cast<int32_t>(i.u32());
    fa->fa_ctime = static_cast<int32_t>(i.u32());
    fa->fa_dtime = static_cast<int32_t>(i.u32());
    fa->fa_size = static_cast<int64_t>(i.u64());
}

// Two 8-byte and two 4-byte values, 24 bytes for one region.
void rootdPackRegion(const dm_region_t &rg, uint8_t out[ROOTD_REGION_BYTES]) {
    Out o{out};
    o.u64(static_cast<uint64_t>(rg.rg_offset));
    o.u64(rg.rg_size);
    o.u32(rg.rg_flags);
    o.u32(rg.rg_opaque);
}

void rootdUnpackRegion(const uint8_t in[ROOTD_REGION_BYTES], dm_region_t *rg) {
    In i{in};
    rg->rg_offset = static_cast<int64_t>(i.u64());
    rg->rg_size = i.u64();
    rg->rg_flags = i.u32();
    rg->rg_opaque = i.u32();
}

// --- Reply parts -----------------------------------------------------------

void rootdClearReply(return_t *r) { std::memset(r, 0, sizeof *r); }

bool rootdSetData(return_t *r, const RootdRecord &rec) {
    // An empty record counts as an error here, unlike an empty handle or buffer. The size is
    // checked before it is narrowed to int for the allocator.
    if (!rec.ok() || rec.size() == 0 || rec.size() > VUDROOTD_DATA_MAX) {
        errno = EINVAL;
        return false;
    }
    // The reply gets its own copy, so rec may go out of scope before the reply is sent. An earlier
    // data pointer in r would be overwritten without being freed.
    char *p = static_cast<char *>(vudNativeMalloc(static_cast<int>(rec.size())));
    if (p == nullptr) {
        errno = ENOMEM;
        return false;
    }
    std::memcpy(p, rec.data(), rec.size());
    r->data.data_t_val = p;
    r->data.data_t_len = static_cast<u_int>(rec.size());
    return true;
}

uint8_t *rootdAllocBuf(return_t *r, size_t n) {
    uint8_t *p = rootdAllocBufUncleared(r, n);
    // For n of 0 the single byte that was allocated is cleared as well, though the reply's length
    // says 0.
    if (p != nullptr)
        std::memset(p, 0, n == 0 ? 1 : n);
    return p;
}

// The storage still holds old heap contents, so the caller must write all n bytes before the reply
// goes out; rootdAllocBuf is the variant that zeroes them.
uint8_t *rootdAllocBufUncleared(return_t *r, size_t n) {
    if (n > VUDROOTD_BUF_MAX) {
        errno = EINVAL;
        return nullptr;
    }
    // One byte at least, so that a zero-length part still has storage.
    char *p = static_cast<char *>(vudNativeMalloc(static_cast<int>(n == 0 ? 1 : n)));
    if (p == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    r->buf.buf_t_val = p;
    r->buf.buf_t_len = static_cast<u_int>(n);
    return reinterpret_cast<uint8_t *>(p);
}

bool rootdSetHandle(return_t *r, const void *hanp, size_t hlen) {
    if (hlen > VUDROOTD_HANDLE_MAX || (hlen != 0 && hanp == nullptr)) {
        errno = EINVAL;
        return false;
    }
    // Success without touching r: the handle part keeps what it had, which is empty only if the
    // reply was cleared before.
    if (hlen == 0)
        return true;
    char *p = static_cast<char *>(vudNativeMalloc(static_cast<int>(hlen)));
    if (p == nullptr) {
        errno = ENOMEM;
        return false;
    }
    std::memcpy(p, hanp, hlen);
    r->handle.handle_t_val = p;
    r->handle.handle_t_len = static_cast<u_int>(hlen);
    return true;
}

// Frees the three parts but not the structure itself. The pointers must be null or from the C
// heap, so a reply has to be cleared before its first use; resetting them at the end makes a
// second call harmless.
void freeResults(return_t *r) {
    if (r == nullptr)
        return;
    // A part decoded into storage of its own or given by rootdAlloc*: both
    // come from the C heap.
    if (r->handle.handle_t_val != nullptr)
        vudNativeFree(r->handle.handle_t_val);
    if (r->buf.buf_t_val != nullptr)
        vudNativeFree(r->buf.buf_t_val);
    if (r->data.data_t_val != nullptr)
        vudNativeFree(r->data.data_t_val);
    r->handle.handle_t_val = nullptr;
    r->handle.handle_t_len = 0;
    r->buf.buf_t_val = nullptr;
    r->buf.buf_t_len = 0;
    r->data.data_t_val = nullptr;
    r->data.data_t_len = 0;
}

// --- Client connection -----------------------------------------------------

int rpcInit(return_t *reply, size_t replySize, CLIENT **clnt) {
    // Clears no more than the smaller of the two sizes, so neither a short caller buffer nor the
    // structure is overrun.
    if (reply != nullptr)
        std::memset(reply, 0, replySize < sizeof *reply ? replySize : sizeof *reply);
    *clnt = nullptr;
    const char *who = hsmWhoAmI(nullptr);
    // The program named "vudc" gets a single attempt and fails at once. Others try up to ten times
    // with a sleep of 6 seconds after each failure, so a call can block for about a minute when
    // the daemon is not reachable.
    int attempts = (who != nullptr && std::strcmp(who, "vudc") == 0) ? 1 : 10;
    for (int i = 0; i < attempts; i++) {
        *clnt = clnt_create("localhost", ROOTD_PROGRAM, ROOTD_VERSION, "tcp");
        if (*clnt != nullptr)
            break;
        TRACE(TR_SMLOG, "rpc initialization failed: %s\n", clnt_spcreateerror("localhost"));
        if (attempts > 1)
            sleep(6);
    }
    if (*clnt == nullptr)
        return 1;
    struct timeval tv = {static_cast<time_t>(ROOTD_CALL_TIMEOUT), 0};
    // A timeout set this way takes precedence over the one passed to each clnt_call.
    clnt_control(*clnt, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv));
    return 0;
}

namespace {
// The connection together with the process that made it. After a fork the child inherits a copy,
// and pid is how that copy is recognised; the destructor leaves an inherited one alone.
struct ThreadClient {
    CLIENT *clnt = nullptr;
    pid_t pid = 0;
    ~ThreadClient() {
        if (clnt != nullptr && pid == getpid())
            clnt_destroy(clnt);
    }
};
// One per thread, so no lock is needed and two threads never mix their calls on one connection.
thread_local ThreadClient threadClient;
} // namespace

// Returns 0 with a connection that stays owned by the thread's slot, so the caller must not
// destroy it, or 1 with *clnt null. The reply is cleared on both the new and the reused path.
// reused tells the caller whether the connection dates from an earlier call and may have been
// closed by the daemon since.
int rootdThreadClient(return_t *reply, size_t replySize, CLIENT **clnt, bool *reused) {
    ThreadClient &tc = threadClient;
    if (reused != nullptr)
        *reused = false;
    if (tc.clnt != nullptr && tc.pid != getpid()) {
        // Made before a fork: the parent's connection.  Its descriptor is
        // closed here, the parent keeps its own.
        clnt_destroy(tc.clnt);
        tc.clnt = nullptr;
    }
    if (tc.clnt == nullptr) {
        if (rpcInit(reply, replySize, &tc.clnt) != 0 || tc.clnt == nullptr) {
            tc.clnt = nullptr;
            *clnt = nullptr;
            return 1;
        }
        // Recorded only after success, so that the fork test above compares with the process that
        // really connected.
        tc.pid = getpid();
    } else {
        if (reply != nullptr)
            std::memset(reply, 0, replySize < sizeof *reply ? replySize : sizeof *reply);
        if (reused != nullptr)
            *reused = true;
    }
    *clnt = tc.clnt;
    return 0;
}

// Makes the next rootdThreadClient call in this thread connect anew. CLIENT pointers it handed out
// earlier are invalid afterwards.
void rootdDropThreadClient() {
    ThreadClient &tc = threadClient;
    if (tc.clnt != nullptr)
        clnt_destroy(tc.clnt);
    tc.clnt = nullptr;
}
