// Verb headers, the receive limits, the CRC verb and the socket verb link.
#include "session/verb_framing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>

#include "foundation/checksums.h"
#include "platform/wire_fields.h"

namespace {

// Bits count from the most significant one of byte 0: bit 10 is tested as map[1] & 0x20, since
// 0x80 >> 2 is 0x20. A number of 128 or more reads as not set without touching map, so map must
// hold 16 bytes.
int testBit(const uint8_t *map, unsigned bit) {
    return bit < 128 && (map[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

} // namespace

// The length counts the header too, as verbCheckHeader expects, and must fit 16 bits; a longer
// verb needs the extended form.
void verbSetShortHeader(uint8_t *verb, uint8_t code, uint16_t length) {
    SetTwo(verb, length);
    verb[2] = code;
    verb[3] = VERB_MAGIC;
}

// The short length field stays zero and byte 2 holds the marker that verbHeaderLength looks for;
// the real code and length follow in bytes 4 to 11.
void verbSetExtendedHeader(uint8_t *verb, uint32_t code, uint32_t length) {
    SetTwo(verb, 0);
    verb[2] = VERB_EXTENDED;
    verb[3] = VERB_MAGIC;
    SetFour(verb + 4, code);
    SetFour(verb + 8, length);
}

uint32_t verbHeaderLength(const uint8_t *verb) {
    return verb[2] == VERB_EXTENDED ? VERB_EXTENDED_HEADER : VERB_SHORT_HEADER;
}

// Looks at the header only, but an extended header must have been read in full before the call,
// because its code and length lie behind the first four bytes.
int verbCheckHeader(const uint8_t *verb, int largeBuffers, uint32_t bufferSize) {
    if (verb[3] != VERB_MAGIC)
        return SESS_RC_BAD_VERB;
    uint32_t length = sessVerbLength(verb);
    uint32_t code = sessVerbCode(verb);
    // The lower bound keeps the callers' "length minus header" from wrapping around to a huge
    // unsigned count; the upper bound keeps the rest of the verb inside the buffer.
    if (length < verbHeaderLength(verb) || length > bufferSize)
        return SESS_RC_BAD_VERB;
    // CheckCRC reads bytes 12 to 20 of a CRC verb, so a shorter one would have it use bytes that
    // were not received.
    if (code == VERB_CRC && length < VERB_CRC_LENGTH)
        return SESS_RC_BAD_VERB;
    uint32_t limit = largeBuffers ? VERB_LIMIT_LARGE : VERB_LIMIT_SMALL;
    // One verb code is exempt from the small and large limits; the buffer size checked above still
    // bounds it.
    if (code != VERB_PARTIAL_OBJ_DATA_ENH && length > limit)
        return SESS_RC_BAD_VERB;
    return 0;
}

// Level 2 covers every verb, level 1 just the three data verbs, and other levels none.
int verbCrcDue(uint8_t crcLevel, uint32_t code) {
    if (crcLevel == 2)
        return 1;
    if (crcLevel == 1)
        return code == VERB_DATA || code == VERB_EXT_DATA || code == VERB_REMOTE_DATA_REF;
    return 0;
}

// The sum starts from 0 and runs over the whole verb, header included, with the length taken from
// the header. The verb must therefore be complete before the call and stay unchanged until it is
// sent.
uint32_t verbCrc(const uint8_t *verb) {
    unsigned crc = 0;
    zim_crc_32(verb, static_cast<int>(sessVerbLength(verb)), &crc);
    return crc;
}

// Behind the extended header come the version at 12, the checksum at 13 to 16 and the announced
// verb's code at 17 to 20; CheckCRC reads the same offsets.
void verbBuildCrc(uint8_t *crcVerb, const uint8_t *verb) {
    verbSetExtendedHeader(crcVerb, VERB_CRC, VERB_CRC_LENGTH);
    crcVerb[12] = 0; // version
    SetFour(crcVerb + 13, verbCrc(verb));
    SetFour(crcVerb + 17, sessVerbCode(verb));
}

int sessSocketLink::sendVerb(const uint8_t *verb, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        // The socket may take just a part, so the loop goes on from what was sent. MSG_NOSIGNAL
        // turns a vanished peer into EPIPE instead of a SIGPIPE that could end the process.
        ssize_t n = ::send(fd_, verb + done, length - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EPIPE || errno == ECONNRESET ? SESS_RC_NO_CONNECTION : -50;
        done += static_cast<uint32_t>(n);
    }
    return 0;
}

// Returns 0 only when exactly length bytes are in buffer. For a small request of 4 bytes where
// recv delivers 100, the first pass fills the read-ahead buffer, the second copies 4 and leaves
// aheadAt_ at 4, and the next 96 bytes need no system call.
int sessSocketLink::readAll(uint8_t *buffer, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        if (aheadAt_ < aheadEnd_) {
            uint32_t n = std::min(aheadEnd_ - aheadAt_, length - done);
            memcpy(buffer + done, ahead_.get() + aheadAt_, n);
            aheadAt_ += n;
            done += n;
            continue;
        }
        // Nothing buffered: a large rest goes straight to the caller, a
        // small one fills the buffer with whatever the socket has.
        const bool direct = length - done >= kReadAhead;
        // A failed allocation is no error: ahead_ stays null and the bytes are read straight into
        // the caller's buffer.
        if (!direct && ahead_ == nullptr)
            ahead_.reset(new (std::nothrow) uint8_t[kReadAhead]);
        uint8_t *into = direct || ahead_ == nullptr ? buffer + done : ahead_.get();
        // A read into the caller's buffer asks for no more than is still missing, so it cannot run
        // past the caller's room or swallow bytes of the next verb.
        uint32_t room = into == buffer + done ? length - done : kReadAhead;
        ssize_t n = ::recv(fd_, into, room, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 means the peer closed its side, which counts as a lost connection even in
        // the middle of a verb.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return SESS_RC_NO_CONNECTION;
        if (n < 0)
            return -50;
        if (into == buffer + done) {
            done += static_cast<uint32_t>(n);
        } else {
            // The buffer is refilled only once it is used up, so nothing unread is overwritten.
            // done stays as it is; the next pass does the copying.
            aheadAt_ = 0;
            aheadEnd_ = static_cast<uint32_t>(n);
        }
    }
    return 0;
}

// The header tells how much follows, so the verb is read in steps: four bytes, the rest of an
// extended header if there is one, then the body. The size test makes sure that either header
// fits.
int sessSocketLink::recvVerb(uint8_t *buffer, uint32_t size) {
    if (size < VERB_EXTENDED_HEADER)
        return SESS_RC_BAD_VERB;
    int rc = readAll(buffer, VERB_SHORT_HEADER);
    if (rc != 0)
        return rc;
    if (buffer[3] != VERB_MAGIC)
        return SESS_RC_BAD_VERB;
    uint32_t header = verbHeaderLength(buffer);
    if (header == VERB_EXTENDED_HEADER) {
        rc = readAll(buffer + VERB_SHORT_HEADER, VERB_EXTENDED_HEADER - VERB_SHORT_HEADER);
        if (rc != 0)
            return rc;
    }
    // This has to come before the last read, whose byte count is only valid once the length is
    // known to lie between header and size.
    if (verbCheckHeader(buffer, large_, size) != 0)
        return SESS_RC_BAD_VERB;
    return readAll(buffer + header, sessVerbLength(buffer) - header);
}

// Sending and receiving framed verbs on a session.

#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "session/comm_method.h"
#include "session/session_messages.h"

static const char trSrcFile[] = __FILE_NAME__;

// Sends the checksum verb ahead of the verb it describes, when the server has the capability and
// the level asks for it. sessSendVerb calls it after the state check and before its own write.
void Sess_o::SendCRC(const uint8_t *verb) {
    if (!testBit(serverFuncMap, SERVER_CAP_CRC) || !verbCrcDue(crcLevel, sessVerbCode(verb)))
        return;
    uint8_t local[VERB_CRC_LENGTH];
    uint8_t *crcVerb = local;
    int pooled = sessUsesPool();
    if (pooled) {
        crcVerb = commGetBuff(comm);
        if (crcVerb == nullptr)
            return; // no pool buffer: no CRC verb
    }
    verbBuildCrc(crcVerb, verb);
    // Taken out before the write, because afterwards the buffer may belong to the peer or be back
    // in the pool when the trace needs the value.
    uint32_t crc = GetFour(crcVerb + 13);
    // Its own result does not stop the verb that follows.
    int rc = sessWrite(crcVerb, VERB_CRC_LENGTH);
    if (pooled && (!methodOwnsBuffers || rc != 0))
        sessRetBuffer(crcVerb);
    TRACE(TR_SESSION, "Calculated CRC value: %x\n", crc);
}

namespace {

// A verb moves: the state machine allows it and a connection is there
// (else the code of sessCheckMove) and the timing of the move starts.
int startMove(Sess_o *sess, const char *operation, unsigned message) {
    int rc = sessCheckMove(sess, operation, message);
    if (rc != 0)
        return rc;
    sess->sessStartTiming();
    return 0;
}

// The buffer of the last received verb goes back to the pool.
void returnRecvBuffer(Sess_o *sess, const char *function) {
    if (sess->curRecvBuf == nullptr)
        return;
    TRACE(TR_COMMFULL, "%s returned BUFFER to fifo %x\n", function,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(sess->curRecvBuf)));
    sess->sessRetBuffer(sess->curRecvBuf);
    // Clearing the pointer keeps the next receive from returning the same buffer a second time.
    sess->curRecvBuf = nullptr;
}

void logBadHeader(const char *function, const uint8_t *b) {
    trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION, "%s(): Invalid verb received.\n", function);
    trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION, "%s(): length=%04x, verb=%02x,magic=%02x\n",
                 function, GetTwo(b), b[2], b[3]);
}

// A verb received whole into buffer: traced and handed out; a CRC verb
// checks the verb behind it.
int deliverVerb(Sess_o *sess, uint8_t *buffer, uint8_t **verb) {
    // The timing ends before CheckCRC can receive again, since that nested receive starts a timing
    // of its own.
    sess->sessStopTiming();
    uint32_t code = sessVerbCode(buffer);
    sessTraceMsg(trSrcFile, __LINE__, 20765, sessVerbLength(buffer), code, trVerbType(code));
    *verb = buffer;
    // The verb a CRC verb announced is never an announcement itself, so
    // CRC verbs back to back cannot nest the receive without end.
    if (code == VERB_CRC && !sess->crcFollowing)
        return sess->CheckCRC(verb);
    return 0;
}

} // namespace

// The state check comes first, so a refused move writes neither the CRC verb nor the verb. With a
// pool, the buffer is given up once the write was tried, and the caller must not use it
// afterwards.
int Sess_o::sessSendVerb(uint8_t *verb) {
    int rc = startMove(this, "sessSendVerb", 20027);
    if (rc != 0)
        return rc;
    SendCRC(verb);
    uint32_t length = sessVerbLength(verb);
    uint32_t code = sessVerbCode(verb);
    if (TR_SESSVERB)
        sessTraceMsg(trSrcFile, __LINE__, 20768, length, code, trVerbType(code));
    rc = sessWrite(verb, length);
    sessStopTiming();
    int pooled = sessUsesPool();
    // A method that owns the buffers passes a written one to its peer.
    if (pooled && (!methodOwnsBuffers || rc != 0))
        sessRetBuffer(verb);
    // A lost connection skips the message here; both kinds of failure go through sessCommFailure.
    if (rc != 0) {
        if (rc != SESS_RC_NO_CONNECTION)
            trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, 20028, rc);
        return sessCommFailure(rc);
    }
    return 0;
}

// On entry *verb may name the caller's own buffer, used only when recvIntoCaller is set; on return
// it is the received verb, or null if none was delivered. With a pool, the verb of the previous
// call becomes invalid here, as its buffer goes back first.
int Sess_o::sessRecvVerb(uint8_t **verb) {
    uint8_t *callerBuffer = *verb;
    *verb = nullptr;
    // Without a connection there is no buffer to take: the state machine
    // still has the first word (136), then -72.
    if (!sessHasConnection())
        return sessCheckMove(this, "sessRecvVerb", 20023);
    int pooled = sessUsesPool();
    if (pooled && methodOwnsBuffers)
        return sessRecvBuff(verb);
    if (pooled)
        returnRecvBuffer(this, "sessRecvVerb");
    uint8_t *buffer = recvIntoCaller && callerBuffer != nullptr ? callerBuffer : sessGetBufferP();
    if (buffer == nullptr)
        return SESS_RC_BAD_VERB; // already failed and closed
    // Remembered so that the next receive can return it; a buffer of the caller's is not the
    // pool's to take back.
    if (pooled && buffer != callerBuffer)
        curRecvBuf = buffer;
    int rc = startMove(this, "sessRecvVerb", 20023);
    if (rc != 0)
        return rc;

    int large = link != nullptr ? largeBuffers : comm->largeBuffers;
    // A link reads and checks the whole verb in one call. Without one, sessRead fetches the
    // header, its extension and the body separately, with the checks in between.
    if (link != nullptr) {
        link->setLargeBuffers(large);
        rc = link->recvVerb(buffer, SESS_VERB_BUFFER_SIZE);
    } else {
        rc = sessRead(buffer, VERB_SHORT_HEADER);
    }
    if (rc != 0) {
        sessTraceMsg(trSrcFile, __LINE__, 20763, rc);
        sessTraceMsg(trSrcFile, __LINE__, 20024, rc);
        return sessCommFailure(rc);
    }
    if (buffer[3] != VERB_MAGIC) {
        logBadHeader("sessRecvVerb", buffer);
        return sessCommFailure(SESS_RC_BAD_VERB);
    }
    uint32_t header = verbHeaderLength(buffer);
    if (link == nullptr && header == VERB_EXTENDED_HEADER) {
        rc = sessRead(buffer + VERB_SHORT_HEADER, VERB_EXTENDED_HEADER - VERB_SHORT_HEADER);
        if (rc != 0) {
            trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, 20024, rc);
            return sessCommFailure(rc);
        }
    }
    if (verbCheckHeader(buffer, large, SESS_VERB_BUFFER_SIZE) != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION,
                     "sessRecvVerb(): Verb exceeds allowed length.\n");
        trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION, "sessRecvVerb(): length=%x, verb=%x\n",
                     sessVerbLength(buffer), sessVerbCode(buffer));
        return sessCommFailure(SESS_RC_BAD_VERB);
    }
    if (link == nullptr) {
        rc = sessRead(buffer + header, sessVerbLength(buffer) - header);
        if (rc != 0) {
            sessTraceMsg(trSrcFile, __LINE__, 20764, rc);
            sessTraceMsg(trSrcFile, __LINE__, 20025, rc);
            return sessCommFailure(rc);
        }
    }
    return deliverVerb(this, buffer, verb);
}

// The communication method hands over a whole verb in a buffer of its own, so nothing is read
// piecemeal here.
int Sess_o::sessRecvBuff(uint8_t **verb) {
    *verb = nullptr;
    returnRecvBuffer(this, "sessRecvBuff");
    int rc = startMove(this, "sessRecvBuff", 20023);
    if (rc != 0)
        return rc;
    uint8_t *buffer = nullptr;
    rc = commRecvBuff(comm, &buffer);
    // Success without a buffer is treated as a lost connection, so the code below can rely on
    // buffer.
    if (rc == 0 && buffer == nullptr)
        rc = SESS_RC_NO_CONNECTION;
    if (rc != 0) {
        sessTraceMsg(trSrcFile, __LINE__, 20024, rc);
        return sessCommFailure(rc);
    }
    // Recorded before the magic test, so that even a rejected verb's buffer is returned by the
    // next receive.
    curRecvBuf = buffer;
    if (buffer[3] != VERB_MAGIC) {
        logBadHeader("sessRecvBuff", buffer);
        return sessCommFailure(SESS_RC_BAD_VERB);
    }
    return deliverVerb(this, buffer, verb);
}

// The verb behind a CRC verb.
int Sess_o::recvAnnouncedVerb(uint8_t **verb) {
    // The flag holds for this one receive and is cleared whatever the result; while it is set,
    // deliverVerb hands out a CRC verb like any other instead of calling CheckCRC again.
    crcFollowing = 1;
    int rc = sessRecvVerb(verb);
    crcFollowing = 0;
    return rc;
}

// Replaces the CRC verb in *verb by the verb behind it, so callers never see the announcement
// unless the receive fails early or two come in a row.
int Sess_o::CheckCRC(uint8_t **verb) {
    const uint8_t *crcVerb = *verb;
    if (crcVerb[12] != 0) {
        // An unknown version switches checksums off for the session: SendCRC stops too, as level 0
        // makes none due. The message appears only at the change, and the verb is delivered
        // unchecked.
        if (crcLevel != 0) {
            crcLevel = 0;
            trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, 1871, crcVerb[12], 0);
        }
        return recvAnnouncedVerb(verb);
    }
    // Both values are copied before the next receive, which may return the CRC verb's buffer to
    // the pool or overwrite it.
    uint32_t announcedCrc = GetFour(crcVerb + 13);
    uint32_t announcedCode = GetFour(crcVerb + 17);
    int rc = recvAnnouncedVerb(verb);
    if (rc != 0)
        return rc;
    uint32_t code = sessVerbCode(*verb);
    // The code is compared first, so a different verb gives 113 and the announced verb with
    // altered content gives 236. In both cases *verb still points to what was received.
    if (code != announcedCode) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SESSION, 1867, trVerbType(announcedCode),
                       trVerbType(code));
        return 113;
    }
    uint32_t crc = verbCrc(*verb);
    if (crc != announcedCrc) {
        TRACE(TR_SESSION, "Server CRC: %x, Client CRC: %x, Verb type: %s\n", announcedCrc, crc,
              trVerbType(code));
        if (TR_GENERAL || TR_SESSION)
            trPrintVerb(trSrcFile, __LINE__, *verb);
        return 236;
    }
    return 0;
}
