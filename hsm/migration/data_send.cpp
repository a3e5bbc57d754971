// Data verbs, the file-data header, the plain data path and link texts.
#include "hsm/migration/data_send.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

#include "fileio/fio_handle.h"
#include "fileio/send_marker_state.h"
#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "hsm/migration/confirm_pacing.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/console_input.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"
#include "transforms/crypto.h"
#include "verbs/backup_verbs.h"

// Frames data verbs, sends them and reports progress, and holds two complete send paths: file
// contents in UncompressedFileSend and link texts in SendSymData. Data are placed in a session
// buffer behind the space for the verb header, and the header is written last, once the total
// length is known. sendAndPace is the common tail of SendVerb and UncompressedFileSend: frame,
// send, report, confirm. Its order matters, because after the send the buffer is no longer the
// caller's.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint8_t SESS_ATTR_LARGE_BUFFERS = 40;
constexpr uint8_t SESS_STR_GENERATED_KEY = 93;
constexpr uint8_t FUNC_STREAM_PROTOCOL = 43;
constexpr int ENCRYPTKEY_GENERATE = 2;
// The stream reader opens a stream with its main header and a block header.
constexpr uint32_t STREAM_OPENING = 1 + 9;

} // namespace

uint32_t dsDataHeaderLength(Sess_o *session) {
    return session->sessGetBool(SESS_ATTR_LARGE_BUFFERS) ? 12 : 4;
}

// With short verbs this is 65535 - 4 = 65531 bytes; with extended ones it is the session's verb
// buffer less the 12-byte header.
uint32_t dsMaxVerbData(Sess_o *session) {
    return session->sessGetBool(SESS_ATTR_LARGE_BUFFERS) ? SESS_VERB_BUFFER_SIZE - 12
                                                         : SHORT_VERB_MAX - 4;
}

// The length sits in bytes 0-1 of a short verb but in bytes 8-11 of an extended one, where the
// code moves to bytes 4-7. The choice tests the same attribute as dsDataHeaderLength, so data
// placed at that offset lie directly behind the header written here.
void dsFrameDataVerb(Sess_o *session, uint8_t *verb, uint32_t totalLength) {
    if (session->sessGetBool(SESS_ATTR_LARGE_BUFFERS)) {
        verb[0] = 0;
        verb[1] = 0;
        verb[2] = VERB_EXTENDED;
        verb[3] = VERB_MAGIC;
        SetFour(verb + 4, EXT_DATA_VERB_CODE);
        SetFour(verb + 8, totalLength);
    } else {
        // The cast would cut a larger total silently, so the amount of data has to be limited
        // through dsMaxVerbData beforehand.
        SetTwo(verb, static_cast<uint16_t>(totalLength));
        verb[2] = DATA_VERB_CODE;
        verb[3] = VERB_MAGIC;
    }
}

void dsPutFileDataHeader(uint8_t *out, uint8_t compression, uint8_t encryption,
                         uint32_t checksum, uint8_t clientDedup) {
    out[0] = FDB_MARKER;
    out[1] = FDB_VERSION;
    out[2] = compression;
    out[3] = encryption;
    out[4] = FDB_BUILD;
    out[5] = FDB_MOD;
    // The checksum fills bytes 6 to 9, which makes byte 10 the last of FDB_LEN.
    // dsTraceFileDataHeader reads by the same offsets, so both change together.
    SetFour(out + 6, checksum);
    out[10] = clientDedup;
}

void dsTraceFileDataHeader(const uint8_t *fdb, int dataSpecific) {
    TRACE(TR_FDB,
          "%s fdb: vers: %d, build: %d, mod: %d, comp: %#2.2x, encr: %#2.2x, checksum: %#8.8x, "
          "clientDedup: %#2.2x\n",
          dataSpecific ? "Data specific" : "General", fdb[1], fdb[4], fdb[5], fdb[2], fdb[3],
          GetFour(fdb + 6), fdb[10]);
}

uint32_t dsHeaderChecksum(Crypto *cipher, const uint8_t *plain, uint32_t length) {
    if (cipher == nullptr || (cipher->encGetEncrType() & 0x80) == 0)
        return 0;
    // When fewer than ten bytes were read, the checksum covers just those.
    return static_cast<uint32_t>(
        Crypto::encChecksum(const_cast<uint8_t *>(plain), std::min<uint32_t>(length, 10)));
}

int dsReport(dsStatusCallback callback, void *data, uint32_t kind, uint64_t bytes,
             double microseconds, uint8_t phase) {
    // Without a callback the send goes on as if the callback had answered 140.
    if (callback == nullptr)
        return DS_RC_CONTINUE;
    _TimerMsg msg;
    memset(&msg, 0, sizeof(msg));
    msg.timerKind = kind;
    msg.timerBytes = bytes;
    msg.timerMicroseconds = microseconds;
    msg.timerObjectFlag = phase;
    // The message lives on this stack frame and travels under the block's type: a callback must
    // test for code 67 before it uses the pointer, and must not keep it after returning.
    return callback(67, reinterpret_cast<TxnBlock *>(&msg), data);
}

double dsMicrosSince(const struct timeval &start) {
    struct timeval now;
    GetTod(&now);
    // SubTod moves its first argument forward a day when it wraps: work on
    // copies.
    struct timeval later = now;
    struct timeval earlier = start;
    return static_cast<double>(SubTod(&later, &earlier));
}

void dsReturnVerbBuffer(Sess_o *session, uint8_t *verb) {
    // Null is accepted, so cleanup code can call this whether or not it still holds a verb.
    if (verb != nullptr && session->sessUsesPool())
        session->sessRetBuffer(verb);
}

char *dsCipherKey(Sess_o *session, char *keyText) {
    if (optionsP != nullptr && optionsP->encryptkey == ENCRYPTKEY_GENERATE)
        return const_cast<char *>(session->sessGetString(SESS_STR_GENERATED_KEY));
    return keyText;
}

void dsInitMarkers(Sess_o *session, sendMarkerState *markers) {
    memset(markers, 0, sizeof(*markers));
    markers->markerProtocol =
        session->sessTestFuncMap(FUNC_STREAM_PROTOCOL) && !TEST_DISABLESTREAMPROTOCOL.set ? 1 : 0;
}

namespace {

// Sends a framed data verb, reports it and runs the confirm step.
int sendAndPace(Sess_o *session, dsStatusCallback callback, void *data, dsConfirmSet *confirms,
                uint8_t *verb, uint32_t totalLength, uint8_t phase, const char *who) {
    dsFrameDataVerb(session, verb, totalLength);
    // The clock covers the send alone, without the framing before it or the report and Confirm
    // after it.
    struct timeval start;
    GetTod(&start);
    int rc = session->sessSendVerb(verb);
    if (rc != 0)
        return rc;
    rc = dsReport(callback, data, TIMER_KIND_SENT, totalLength, dsMicrosSince(start), phase);
    // The callback's answer is passed up unchanged, and the confirm step is left out.
    if (rc != DS_RC_CONTINUE)
        return rc;
    return dsConfirmStep(session, confirms, who);
}

} // namespace

int SendVerb(Sess_o *session, dsStatusCallback callback, dsConfirmSet *confirms, void *data,
             uint8_t *verb, uint32_t totalLength) {
    TRACE(TR_DEDUP, "Send verb verbLen is %d\n", totalLength);
    return sendAndPace(session, callback, data, confirms, verb, totalLength, TIMER_PHASE_PLAIN,
                       "SendVerb()");
}

// Each round takes one verb, reads into it (or into plain, to be enciphered into it), puts a
// file-data header in front where a section starts, and sends it. The loop ends with
// DS_RC_FINISHED on success, which becomes 0 at the bottom.
int UncompressedFileSend(Sess_o *session, Crypto *cipher, FIOHandle *file,
                         dsStatusCallback callback, void *data, uint64_t *bytesSent,
                         uint32_t verbSize, dsConfirmSet *confirms, char *keyText) {
    sendMarkerState markers;
    dsInitMarkers(session, &markers);
    *bytesSent = 0;
    const uint32_t hdr = dsDataHeaderLength(session);
    // Everything behind the verb header must fit the verb's length field.
    const uint32_t room = std::min(verbSize + FDB_LEN + STREAM_OPENING, dsMaxVerbData(session));

    uint32_t residue = 0;
    uint8_t encrType = 0;
    uint8_t *plain = nullptr;
    if (cipher != nullptr) {
        residue = static_cast<uint32_t>(cipher->encGetMaxResLen());
        encrType = cipher->encGetEncrType();
        plain = static_cast<uint8_t *>(VUD_MALLOC(verbSize));
        if (plain == nullptr)
            return DS_RC_NO_MEMORY;
    }
    // The fallback of 1 keeps the modulus below from being zero and makes the rounding a no-op.
    const unsigned keySize = cipher != nullptr && cipher->getKeySize() > 0 ? cipher->getKeySize() : 1;
    // pending is the space kept at the front of the next verb for a file-data header: 11 bytes
    // when a section starts, otherwise 0.
    uint32_t pending = FDB_LEN;
    int dataSpecific = 0;
    uint64_t bytesRead = 0;
    int rc = 0;
    bool finished = false;

    for (;;) {
        uint8_t *verb = session->sessGetBufferP();
        if (verb == nullptr) {
            rc = DS_RC_NO_VERB_BUFFER;
            break;
        }
        uint8_t *dataArea = verb + hdr;
        unsigned placed = 0;
        int readRc;
        if (cipher != nullptr) {
            // Room for the ciphertext and its final block behind the header.
            uint32_t limit = std::min(verbSize, room) - pending;
            // The comparison keeps the unsigned subtraction from wrapping when the space is
            // smaller than the cipher's residue.
            limit = limit > residue ? limit - residue : 0;
            // Whole multiples of the key size are read. With verbSize 32768, pending 11, residue
            // 16 and key size 16: 32768 - 11 - 16 = 32741, rounded down to 32736.
            limit -= limit % keySize;
            readRc = fioRead(file, plain, limit, &placed, &markers);
        } else {
            // With short verbs and a verbSize of 32768 the read is 32764 bytes, so that verb and
            // header together make 32768. The first read of a section asks for 10 more, 32774, to
            // take in the stream's opening bytes.
            uint32_t want = (TEST_DISABLEDIRECTIO.set || (hdr == 4 && verbSize == 32768))
                                ? verbSize - hdr
                                : verbSize;
            if (pending != 0)
                want += STREAM_OPENING;
            // The last cap is what the verb can hold behind a pending header; it wins over the
            // sizes chosen above.
            want = std::min(want, room - pending);
            readRc = fioRead(file, dataArea + pending, want, &placed, &markers);
        }
        SwitchProcess(0);
        if (readRc != 0 && readRc != DS_RC_FINISHED) {
            dsReturnVerbBuffer(session, verb);
            rc = readRc;
            break;
        }
        if (readRc == DS_RC_FINISHED) {
            finished = true;
            placed = 0;
            // Without a cipher, or with one already in state 'f', nothing is left to send.
            // Otherwise the round goes on with placed at 0, so that encData runs once more with
            // last set and can deliver its final output.
            if (cipher == nullptr || cipher->encGetState() == 'f') {
                dsReturnVerbBuffer(session, verb);
                rc = DS_RC_FINISHED;
                break;
            }
        }
        // The header is written after the read because its checksum needs the first plaintext
        // bytes. The read left a gap of pending bytes for it.
        if (pending != 0) {
            const uint8_t *src = cipher != nullptr ? plain : dataArea + pending;
            dsPutFileDataHeader(dataArea, 0, encrType, dsHeaderChecksum(cipher, src, placed), 0);
            dsTraceFileDataHeader(dataArea, dataSpecific);
        }
        uint32_t length = placed;
        if (cipher != nullptr) {
            unsigned out = 0;
            int last;
            // A section boundary closes the cipher stream whatever the amount read; elsewhere it
            // is closed when no more than residue bytes came in.
            bool boundary = markers.bForceVerbSend && markers.markerProtocol;
            if (boundary)
                last = 1;
            else
                last = placed <= residue ? 1 : 0;
            int erc = cipher->encData(last, plain, placed, dataArea + pending, &out);
            if (erc == 0 && boundary) {
                // The next section is enciphered as a stream of its own, so the cipher is ended
                // and set up again with the key. The first section uses the cipher as the caller
                // handed it in.
                erc = cipher->encDataTerm();
                if (erc == 0)
                    erc = cipher->encDataInit(1, dsCipherKey(session, keyText));
            }
            if (erc != 0) {
                dsReturnVerbBuffer(session, verb);
                rc = erc;
                break;
            }
            length = out;
        }
        length += pending;
        pending = 0;
        // This happens only without a pending header, when neither the read nor the cipher gave a
        // byte. The buffer goes back, so no empty verb is sent.
        if (length == 0) {
            dsReturnVerbBuffer(session, verb);
            if (finished) {
                rc = DS_RC_FINISHED;
                break;
            }
            continue;
        }
        // Counts plaintext only: neither the file-data header nor growth through the cipher is
        // included.
        bytesRead += placed;
        TRACE(TR_TXN, "Current amount of bytes read: %lu.%lu\n",
              static_cast<unsigned long>(bytesRead >> 32),
              static_cast<unsigned long>(bytesRead & 0xFFFFFFFFu));
        uint8_t nextHeader = 0;
        // The marker goes out ahead of the verb it belongs to; it also tells, through nextHeader,
        // whether the next verb opens a section.
        rc = cuSendMarker(session, &nextHeader, &markers);
        if (rc == 0)
            rc = sendAndPace(session, callback, data, confirms, verb, hdr + length,
                             TIMER_PHASE_PLAIN, "UncompressedFileSend()");
        if (rc != 0)
            break;
        if (nextHeader != 0) {
            // A new section begins: it opens with a header of its own.
            pending = FDB_LEN;
            dataSpecific = markers.bDataSpecificHeader;
        }
        // Cleared once the boundary has been dealt with; left set, it would close the cipher
        // stream again in the next round.
        markers.bForceVerbSend = 0;
        if (finished) {
            rc = DS_RC_FINISHED;
            break;
        }
    }
    TRACE(TR_FDB, "UncompressedFileSend(): StreamProtocol <%d> bHasMetadata <%d> bHasData <%d>\n",
          markers.markerProtocol, markers.bHasMetadata, markers.bHasData);
    if (plain != nullptr)
        VUD_FREE(plain);
    if (cipher != nullptr)
        cipher->encDataTerm();
    // Any other code, a callback's answer included, goes to the caller, and *bytesSent keeps the 0
    // it got at the start.
    if (rc == DS_RC_FINISHED) {
        *bytesSent = bytesRead;
        return 0;
    }
    return rc;
}

int SendSymData(Sess_o *session, const char *fullName, dsStatusCallback callback, void *data,
                uint64_t size, uint64_t *bytesSent) {
    // The buffer is taken before the arguments are checked, so each early exit below has to give
    // it back.
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr) {
        TRACE(TR_FILELINK, "SendSymData: dataVerbP is NULL!\n");
        return DS_RC_NO_VERB_BUFFER;
    }
    if (fullName == nullptr || bytesSent == nullptr) {
        TRACE(TR_FILELINK, "SendSymData: fullName(%p), bytesSentP(%p)\n",
              static_cast<const void *>(fullName), static_cast<void *>(bytesSent));
        dsReturnVerbBuffer(session, verb);
        return DS_RC_BAD_ARGUMENT;
    }
    if (size > SYMLINK_TEXT_MAX) {
        TRACE(TR_FILELINK, "SendSymData(%s): fileSize(%llu) >= (MaxDataLength - 1)(%d)\n",
              fullName, static_cast<unsigned long long>(size), int(SYMLINK_TEXT_MAX));
        dsReturnVerbBuffer(session, verb);
        return DS_RC_NAME_TOO_LONG;
    }
    auto *text = static_cast<char *>(VUD_MALLOC(size + 2));
    if (text == nullptr) {
        TRACE(TR_FILELINK, "SendSymData(%s): no memory!\n", fullName);
        dsReturnVerbBuffer(session, verb);
        return DS_RC_NO_MEMORY;
    }
    // Asking for one byte more than size reveals a link that has grown: for a size of 6, a longer
    // text returns 7. readlink adds no terminating zero, so the text is handled by length
    // throughout.
    ssize_t got = readlink(fullName, text, size + 1);
    if (got < 0) {
        // Saved first, because the trace call may change errno.
        int err = errno;
        TRACE(TR_FILELINK, "SendSymData(%s): readlink() failed due to errno(%d), reason(%s)\n",
              fullName, err, strerror(err));
        VUD_FREE(text);
        dsReturnVerbBuffer(session, verb);
        return DS_RC_CANNOT_READ;
    }
    uint64_t length = static_cast<uint64_t>(got);
    // An extra byte that is zero is not taken as growth; the text is then cut back to size.
    if (length == size + 1 && text[size] == '\0')
        length = size;
    if (length != size) {
        TRACE(TR_FILELINK,
              "SendSymData(%s): the contents have been changed! linkLen(%d) != fileSize(%llu)\n",
              fullName, int(got), static_cast<unsigned long long>(size));
        VUD_FREE(text);
        dsReturnVerbBuffer(session, verb);
        return DS_RC_FILE_CHANGING;
    }
    // A text that begins with 0x01 would read as a control byte on the
    // server: one zero byte goes in front of it.
    uint32_t offset = 4;
    // With the extra zero the text starts at offset 5 instead of 4, and the byte counts in the
    // verb's length.
    if (length > 0 && static_cast<uint8_t>(text[0]) == 0x01)
        verb[offset++] = 0;
    memcpy(verb + offset, text, length);
    const uint32_t total = offset + static_cast<uint32_t>(length);
    // The short header is used here on every session. The largest total is 5 + 32763 = 32768,
    // which fits the 16-bit field.
    SetTwo(verb, static_cast<uint16_t>(total));
    verb[2] = DATA_VERB_CODE;
    verb[3] = VERB_MAGIC;
    trNlsPrintf(trSrcFile, __LINE__, 21720, fullName);
    TRACE(TR_TXN, "%.*s\n", int(length), text);
    // The verb holds its own copy by now, so the text can go before the send.
    VUD_FREE(text);
    struct timeval start;
    GetTod(&start);
    int rc = session->sessSendVerb(verb);
    if (rc != 0)
        return rc;
    *bytesSent = total;
    // *bytesSent is already set here, so it holds the verb's length even when the callback's
    // answer becomes the result. No confirm step runs on this path.
    rc = dsReport(callback, data, TIMER_KIND_SENT, total, dsMicrosSince(start), TIMER_PHASE_PLAIN);
    return rc == DS_RC_CONTINUE ? 0 : rc;
}
