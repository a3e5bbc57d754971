// Verb headers, receive limits, the CRC verb, and a verb link that frames
// verbs over a connected stream socket.
//
// Short header (4 bytes, big-endian): u16 total length, u8 code (not 8),
// u8 0xA5.  Extended header (12 bytes): u16 0, u8 8, u8 0xA5, u32 code,
// u32 total length.  A verb is extended exactly when its byte 2 is 8.
#pragma once

#include <cstdint>
#include <memory>

#include "session/session_object.h"

constexpr uint32_t VERB_SHORT_HEADER = 4;
constexpr uint32_t VERB_EXTENDED_HEADER = 12;

// Largest verb received without and with large communication buffers;
// PartialObjDataEnh is held only to the receive buffer's size.
constexpr uint32_t VERB_LIMIT_SMALL = 0x8000;
constexpr uint32_t VERB_LIMIT_LARGE = 0x100000;
constexpr uint32_t VERB_PARTIAL_OBJ_DATA_ENH = 0x1B00;

// The CRC verb: extended header, version byte (0), the CRC of the verb that
// follows, the code of the verb that follows.
constexpr uint32_t VERB_CRC = 0x30000;
constexpr uint32_t VERB_CRC_LENGTH = 21;
// Verbs that level 1 protects: Data, ExtData, RemoteDataRef.
constexpr uint32_t VERB_DATA = 7;
constexpr uint32_t VERB_EXT_DATA = 0x100;
constexpr uint32_t VERB_REMOTE_DATA_REF = 0x21000;
// SignOff: a short verb of 4 bytes.
constexpr uint8_t VERB_SIGN_OFF = 0x14;
// Server capability bit that allows CRC verbs.
constexpr uint8_t SERVER_CAP_CRC = 23;

// Writes a short header; code must be below 0x100 and not 8.
void verbSetShortHeader(uint8_t *verb, uint8_t code, uint16_t length);
// Writes an extended header.
void verbSetExtendedHeader(uint8_t *verb, uint32_t code, uint32_t length);
// 12 for an extended header, else 4.
uint32_t verbHeaderLength(const uint8_t *verb);

// Checks a received header (all its bytes read): 0, or 136 when the magic
// byte is wrong, the length is shorter than the header (or than 21 for a
// CRC verb), larger than bufferSize, or over the receive limit.
int verbCheckHeader(const uint8_t *verb, int largeBuffers, uint32_t bufferSize);

// 1 when the CRC level asks for a CRC verb before a verb of this code.
int verbCrcDue(uint8_t crcLevel, uint32_t code);
// The CRC of the whole verb (header included), started at 0.
uint32_t verbCrc(const uint8_t *verb);
// Fills the 21 bytes of the CRC verb that announces verb.
void verbBuildCrc(uint8_t *crcVerb, const uint8_t *verb);

// A verb link over a connected stream socket (the descriptor is not
// owned).  Sends write the whole verb; a receive reads the 4 header bytes,
// the 8 more of an extended header, checks the header's length against the
// buffer and reads the rest behind it.  Results: 0; -72 when the peer has
// closed; -50 on any other socket failure; 136 for a header that cannot be
// a verb (as verbCheckHeader says), with the rest left unread.
// The receive side reads what the socket holds, up to kReadAhead bytes at a
// time, into a buffer of the link and hands verbs out of it, so that a
// stream of small verbs costs one read for many; a verb longer than the
// buffer is read straight into the caller's buffer past what was there.
// Only the link reads the descriptor while it lives.
class sessSocketLink : public sessVerbLink {
public:
    explicit sessSocketLink(int fd) : fd_(fd) {}
    int sendVerb(const uint8_t *verb, uint32_t length) override;
    int recvVerb(uint8_t *buffer, uint32_t size) override;
    void setLargeBuffers(int large) override { large_ = large; }

    static constexpr uint32_t kReadAhead = 64 * 1024;

private:
    int readAll(uint8_t *buffer, uint32_t length);
    int fd_;
    int large_ = 0;
    std::unique_ptr<uint8_t[]> ahead_; // kReadAhead bytes once the first receive came
    uint32_t aheadAt_ = 0;             // the first byte not handed out yet
    uint32_t aheadEnd_ = 0;            // the end of what was read
};
