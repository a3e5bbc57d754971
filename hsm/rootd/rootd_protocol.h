// The wire contract of the root daemon beyond the XDR records of
// interfaces/vudrootd.x: the data records of the replies, packed and read
// field by field (little-endian, no padding), the byte forms of the DMAPI
// records that travel in buffer parts, the server's reply convention and
// the client's connection.
//
// Both sides link this module.  Reply parts are allocated with
// vudNativeMalloc, so that the XDR free operation of return_t (free)
// releases them; the decoder of the client allocates them the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emulation/dmapi/dmapi.h"
#include "interfaces/vudrootd.h"

// Program, version and the highest procedure number.
constexpr unsigned long ROOTD_PROGRAM = 300767;
constexpr unsigned long ROOTD_VERSION = 1;
constexpr unsigned ROOTD_LAST_PROC = 43;
// The daemon's second door, for the invisible read road alone (the null
// procedure, the handle check, the file status and the read): a Unix
// stream socket in a directory of root's, whose peer the kernel names at
// connect.  Its replies cross without the loopback network's work.
constexpr const char *ROOTD_READ_SOCKET_DIR = "/run/vudrootd";
constexpr const char *ROOTD_READ_SOCKET = "/run/vudrootd/read.sock";

// Lengths of the data records, caller token included.
constexpr unsigned ROOTD_CONFIRM_LEN = 32;
constexpr unsigned ROOTD_REC_TOKEN = 32;      // 35: the caller token alone
constexpr unsigned ROOTD_REC_RESULT = 36;     // result code, token
constexpr unsigned ROOTD_REC_RESULT2 = 40;    // two 32-bit fields (5, 16, 40) or one 64-bit (12, 26)
constexpr unsigned ROOTD_REC_SESSION = 44;    // 7: session id, result code
constexpr unsigned ROOTD_REC_PROBE = 52;      // 13: result, offset, length
constexpr unsigned ROOTD_REC_USEREVENT = 52;  // 14: result, token
constexpr unsigned ROOTD_REC_FCNTL = 60;      // 31: result, lock record
constexpr unsigned ROOTD_REC_FSTAT = 132;     // 33: result, status record
constexpr unsigned ROOTD_REC_FILEATTR = 172;  // 10: dm_stat, result
constexpr unsigned ROOTD_REC_SCRIPT = 1064;   // 37: result, file name (1028), token

// Byte sizes of the DMAPI records in buffer parts and data records.
constexpr unsigned ROOTD_TOKEN_BYTES = 16;
constexpr unsigned ROOTD_ATTRNAME_BYTES = 8;
constexpr unsigned ROOTD_DMSTAT_BYTES = 136;
constexpr unsigned ROOTD_FILEATTR_BYTES = 36;
constexpr unsigned ROOTD_REGION_BYTES = 24;
constexpr unsigned ROOTD_FLOCK_BYTES = 24;
constexpr unsigned ROOTD_STAT_BYTES = 96;
constexpr unsigned ROOTD_SCRIPT_NAME_BYTES = 1028;

// The daemon's procedure module: the name it checks caller tokens under.
constexpr const char *ROOTD_PROC_MODULE = "vudrootdProc";

// ---------------------------------------------------------------------------
// Little-endian fields.

void rootdPut16(uint8_t *p, uint16_t v);
void rootdPut32(uint8_t *p, uint32_t v);
void rootdPut64(uint8_t *p, uint64_t v);
uint16_t rootdGet16(const uint8_t *p);
uint32_t rootdGet32(const uint8_t *p);
uint64_t rootdGet64(const uint8_t *p);

// A data record being built: fields appended in order, the caller token
// last.  The record's bytes live in the object (at most the largest record).
class RootdRecord {
public:
    RootdRecord() = default;
    RootdRecord &i32(int32_t v);
    RootdRecord &u32(uint32_t v);
    RootdRecord &i64(int64_t v);
    RootdRecord &u64(uint64_t v);
    RootdRecord &bytes(const void *p, size_t n);
    RootdRecord &token(const dm_token_t &t);
    RootdRecord &confirm(const confirm_t &c);
    const uint8_t *data() const { return buf_; }
    size_t size() const { return len_; }
    // True when every field fitted.
    bool ok() const { return ok_; }

private:
    uint8_t buf_[ROOTD_REC_SCRIPT] = {};
    size_t len_ = 0;
    bool ok_ = true;
};

// Reads the fields of a received data record in order; every read is
// checked against the record's length.
class RootdRecordReader {
public:
    RootdRecordReader(const void *p, size_t n) : p_(static_cast<const uint8_t *>(p)), n_(n) {}
    int32_t i32();
    uint32_t u32();
    int64_t i64();
    uint64_t u64();
    void bytes(void *out, size_t n);
    dm_token_t token();
    confirm_t confirm();
    bool ok() const { return ok_; }
    size_t left() const { return n_ - pos_; }

private:
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// The caller token as it closes a data record (four 64-bit words).
void rootdPutConfirm(uint8_t *p, const confirm_t &c);
confirm_t rootdGetConfirm(const uint8_t *p);

// ---------------------------------------------------------------------------
// DMAPI records in their byte forms.

// Token: two 64-bit halves, the lower address first.
void rootdTokenToBytes(const dm_token_t &t, uint8_t out[ROOTD_TOKEN_BYTES]);
// 0 and the token from the first 16 bytes of the part; EINVAL when the part
// is shorter (nothing beyond the received bytes is read).
int rootdTokenFromBuf(const buf_t &b, dm_token_t *t);
// Attribute name: exactly 8 bytes, else EINVAL.
int rootdAttrNameFromBuf(const buf_t &b, dm_attrname_t *name);

void rootdPackDmStat(const dm_stat_t &st, uint8_t out[ROOTD_DMSTAT_BYTES]);
void rootdUnpackDmStat(const uint8_t in[ROOTD_DMSTAT_BYTES], dm_stat_t *st);
void rootdPackFileAttr(const dm_fileattr_t &fa, uint8_t out[ROOTD_FILEATTR_BYTES]);
void rootdUnpackFileAttr(const uint8_t in[ROOTD_FILEATTR_BYTES], dm_fileattr_t *fa);
void rootdPackRegion(const dm_region_t &rg, uint8_t out[ROOTD_REGION_BYTES]);
void rootdUnpackRegion(const uint8_t in[ROOTD_REGION_BYTES], dm_region_t *rg);

// ---------------------------------------------------------------------------
// Reply parts.

// Clears every part of a reply (lengths, pointers, error field).
void rootdClearReply(return_t *r);
// Copies a built record into the reply's data part; false (errno ENOMEM)
// when it cannot be allocated, the data part then stays empty.
bool rootdSetData(return_t *r, const RootdRecord &rec);
// Gives a buffer part of n bytes (zeroed); null (errno ENOMEM) when it
// cannot be allocated or n is beyond the bound (errno EINVAL).
uint8_t *rootdAllocBuf(return_t *r, size_t n);
// The same for a part that the caller fills and then cuts to the bytes it
// filled (r->buf.buf_t_len): nothing is cleared, since no byte beyond the
// filled ones is sent.
uint8_t *rootdAllocBufUncleared(return_t *r, size_t n);
// Copies bytes into the handle part; false when they do not fit or cannot
// be allocated.
bool rootdSetHandle(return_t *r, const void *hanp, size_t hlen);
// Releases the parts of a reply whose lengths are not 0 (handle, buffer,
// data, in this order) and clears them.
void freeResults(return_t *r);

// ---------------------------------------------------------------------------
// Client side.

// The client's handle: rpcInit clears the reply record and creates a client
// for "localhost", program 300767 version 1 over TCP (1 attempt for the
// backup-archive command, 10 six seconds apart otherwise) with the call
// time-out of 600 s.  0, or 1 when no attempt succeeded.
int rpcInit(return_t *reply, size_t replySize, CLIENT **clnt);

// The calling thread's client, kept between calls so that a call does not
// pay for a port-mapper query and a new connection: made by rpcInit when
// the thread has none or the one it has was made before a fork (the
// connection belongs to the parent then).  0, or 1 as rpcInit; *reused
// (when not null) tells whether the client served an earlier call.
int rootdThreadClient(return_t *reply, size_t replySize, CLIENT **clnt, bool *reused = nullptr);
// Gives up the thread's client after a failed call (the connection may be
// lost or out of step); the next call makes a new one.
void rootdDropThreadClient();
constexpr unsigned ROOTD_CALL_TIMEOUT = 600;
