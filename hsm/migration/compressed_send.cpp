// The compressed data path.
#include "hsm/migration/compressed_send.h"

#include <algorithm>
#include <cstring>
#include <sys/time.h>

#include "fileio/fio_handle.h"
#include "fileio/send_marker_state.h"
#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "hsm/migration/confirm_pacing.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/console_input.h"
#include "session/session_object.h"
#include "transforms/crypto.h"
#include "transforms/lzw.h"
#include "verbs/backup_verbs.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr unsigned short LZW_BITS = 12;
constexpr uint32_t SHORT_INPUT_BUFFER = 32764;

// A compressor ready for a stream: 0, 154 when none can be made, or the
// initialisation's failure (102 becoming 154).
int newCompressor(cmCompress_t **out) {
    *out = cmNewCompression();
    if (*out == nullptr)
        return DS_RC_NO_COMPRESSOR;
    int rc = cmInitCompress(*out, LZW_BITS);
    // A compressor that fails to initialise is deleted here and *out goes back to null, so
    // release() can't delete it a second time.
    if (rc != 0) {
        cmDeleteCompression(*out);
        *out = nullptr;
        return rc == DS_RC_NO_MEMORY ? DS_RC_NO_COMPRESSOR : rc;
    }
    return 0;
}

// Prints the count as two 32-bit halves, high then low: 4294967301 bytes (2^32 + 5) appear as
// "1.5", which is not a decimal fraction.
void traceBytesRead(uint64_t n) {
    TRACE(TR_COMPRESS, "Current amount of bytes read: %lu.%lu\n",
          static_cast<unsigned long>(n >> 32), static_cast<unsigned long>(n & 0xFFFFFFFFu));
}

// State of one send. The fields down to keyText are copied from the caller; those after them are
// set up and changed by run() and readNext(). The buffers and the compressor are given back by
// release().
struct CompressedSend {
    Sess_o *session = nullptr;
    Crypto *cipher = nullptr;
    FIOHandle *file = nullptr;
    uint8_t compressType = 0;
    int compressAlways = 0;
    dsStatusCallback callback = nullptr;
    void *data = nullptr;
    uint32_t verbSize = 0;
    dsConfirmSet *confirms = nullptr;
    char *keyText = nullptr;

    sendMarkerState markers{};
    cmCompress_t *comp = nullptr;
    uint8_t *input = nullptr;
    uint32_t inputSize = 0;
    uint8_t *staging = nullptr;
    uint8_t *verb = nullptr;
    uint32_t hdr = 0;
    // Stays 0 without a cipher, so the room calculation in run() serves both cases.
    uint32_t residue = 0;
    uint8_t encrType = 0;
    uint64_t bytesRead = 0;
    uint64_t bytesProduced = 0;

    // Reads the next input buffer, reports it and runs the confirm step:
    // 140 to go on, 121 at the end of the data, or a failure.
    int readNext(unsigned *placed, bool first) {
        *placed = 0;
        int rc = fioRead(file, input, inputSize, placed, &markers);
        SwitchProcess(0);
        if (rc == DS_RC_FINISHED)
            return DS_RC_FINISHED;
        if (rc != 0) {
            trNlsPrintf(trSrcFile, __LINE__, first ? 21710 : 21713, rc);
            return rc;
        }
        // Counted before the callback is asked, so a send stopped by the callback still includes
        // this buffer in its total.
        bytesRead += *placed;
        traceBytesRead(bytesRead);
        rc = dsReport(callback, data, TIMER_KIND_READ, *placed, 0, TIMER_PHASE_COMP_READ);
        if (rc != DS_RC_CONTINUE) {
            trNlsPrintf(trSrcFile, __LINE__, 21711, rc);
            return rc;
        }
        // The confirm step is skipped for the first buffer, since run() has not sent a verb yet.
        if (first)
            return DS_RC_CONTINUE;
        // The confirm step's 0 is turned into 140 because run() takes any other code, apart from
        // 121, as a failure.
        rc = dsConfirmStep(session, confirms, "CompressedFileSend()");
        return rc == 0 ? DS_RC_CONTINUE : rc;
    }

    // Every exit of run() after the compressor is made comes through here. Pointers are cleared as
    // they are given back, so none is left dangling.
    void release() {
        if (input != nullptr)
            VUD_FREE(input);
        input = nullptr;
        dsReturnVerbBuffer(session, verb);
        verb = nullptr;
        if (staging != nullptr)
            VUD_FREE(staging);
        staging = nullptr;
        if (cipher != nullptr)
            cipher->encDataTerm();
        cmDeleteCompression(comp);
        comp = nullptr;
    }

    int run();
};

// Each pass calls the compressor once and follows its state: on CM_NEED_INPUT it reads more or
// starts finishing, otherwise it sends what came out. Leaving the loop with rc 0 means success;
// any other value is the failure returned after release().
int CompressedSend::run() {
    dsInitMarkers(session, &markers);
    hdr = dsDataHeaderLength(session);
    inputSize = hdr == 12 ? verbSize : SHORT_INPUT_BUFFER;
    int rc = newCompressor(&comp);
    if (rc != 0)
        return rc;
    input = static_cast<uint8_t *>(VUD_MALLOC(inputSize));
    if (input == nullptr) {
        release();
        return DS_RC_NO_COMPRESSOR;
    }
    unsigned inLen = 0;
    rc = readNext(&inLen, true);
    // An object without data isn't an error: eof starts out true and the compressor is asked to
    // finish at once.
    bool eof = rc == DS_RC_FINISHED;
    if (rc != DS_RC_CONTINUE && !eof) {
        release();
        return rc;
    }
    if (cipher != nullptr) {
        residue = static_cast<uint32_t>(cipher->encGetMaxResLen());
        encrType = cipher->encGetEncrType();
        staging = static_cast<uint8_t *>(VUD_MALLOC(verbSize + 2 * residue));
        if (staging == nullptr) {
            release();
            return DS_RC_NO_MEMORY;
        }
    }
    verb = session->sessGetBufferP();
    if (verb == nullptr) {
        release();
        return DS_RC_NO_VERB_BUFFER;
    }
    // What a verb carries behind its header, within the length field.
    const uint32_t verbData = std::min(verbSize, dsMaxVerbData(session));
    // Bytes set aside behind the verb header for a file data header still to be written. The first
    // verb begins with one; later verbs do so only when cuSendMarker() asks for it.
    uint32_t pending = FDB_LEN;
    int dataSpecific = 0;
    bool sectionEnds = markers.markerProtocol && markers.bForceVerbSend;
    bool finishing = eof; // the compressor is being asked to finish
    int state = 0;

    for (;;) {
        // Keeps back the pending header and the most the cipher may add, so the encrypted result
        // still fits the verb. With verbData 1000, pending 20 and residue 32, the compressor gets
        // 948 bytes.
        const uint32_t room = verbData - pending - residue;
        uint8_t *out = cipher != nullptr ? staging : verb + hdr + pending;
        unsigned outLen = 0;
        rc = cmCompressData(comp, finishing ? nullptr : input, finishing ? 0 : inLen, out, room,
                            &outLen, &state);
        if (rc != 0 && rc != DS_RC_FINISHED)
            break;
        rc = 0;
        SwitchProcess(0);
        if (state == CM_NEED_INPUT) {
            // The compressor must be drained before anything else is read; otherwise data of the
            // next section would enter this section's stream.
            if (sectionEnds || eof) {
                finishing = true;
                continue;
            }
            rc = readNext(&inLen, false);
            if (rc == DS_RC_FINISHED) {
                eof = true;
                finishing = true;
                rc = 0;
                continue;
            }
            if (rc != DS_RC_CONTINUE)
                break;
            rc = 0;
            sectionEnds = markers.markerProtocol && markers.bForceVerbSend;
            continue;
        }
        // Output full (the final output too), or finished.
        const bool done = state == CM_FINISHED;
        uint32_t length = outLen;
        // Nothing is left to send. With a cipher the pass goes on, because encData() must still be
        // told that the data ends; at a section end it goes on to set up the next compressor.
        if (done && cipher == nullptr && length == 0 && !(sectionEnds && !eof))
            break;
        // Written before encryption, while out still holds the compressed bytes that the checksum
        // call is given.
        if (pending != 0) {
            dsPutFileDataHeader(verb + hdr, compressType, encrType,
                                dsHeaderChecksum(cipher, out, outLen), 0);
            dsTraceFileDataHeader(verb + hdr, dataSpecific);
        }
        if (cipher != nullptr) {
            if (outLen > verbData - residue - pending) {
                TRACE(TR_ENCRYPT, "Data size to be encrypted exceeds the buffer Size\n");
                rc = DS_RC_ENCRYPT_ROOM;
                break;
            }
            unsigned enc = 0;
            rc = cipher->encData(done ? 1 : 0, staging, outLen, verb + hdr + pending, &enc);
            // When a section ends inside the object, the cipher is closed and started again, so
            // the next section is encrypted separately, just as it is compressed separately.
            if (rc == 0 && done && sectionEnds && !eof) {
                rc = cipher->encDataTerm();
                if (rc == 0)
                    rc = cipher->encDataInit(1, dsCipherKey(session, keyText));
            }
            if (rc != 0) {
                TRACE(TR_ENCRYPT, "EncryptData() with compression failed with rc = %d\n", rc);
                break;
            }
            // From here length is the encrypted size, while outLen remains the compressed size.
            length = enc;
        }
        bytesProduced += length + pending;
        // The closing output of a section is exempt from the growth checks below.
        const bool boundary = sectionEnds && finishing;
        if (!compressAlways && !boundary) {
            if (pending != 0 && outLen > bytesRead) {
                trNlsPrintf(trSrcFile, __LINE__, 21714, static_cast<unsigned long long>(bytesRead),
                            static_cast<unsigned long long>(outLen));
                rc = DS_RC_DATA_GREW;
                break;
            }
            // Compares running totals, headers and cipher growth included, before this verb is
            // sent. With 1000 bytes read and 600 already produced, 401 more make 1001 and the send
            // is given up; 400 would pass. An object shorter than FDB_LEN therefore fails here
            // unless compressAlways is set or a section is closing.
            if (length > 0 && bytesProduced > bytesRead) {
                trNlsPrintf(trSrcFile, __LINE__, 21715, static_cast<unsigned long long>(bytesRead),
                            static_cast<unsigned long long>(bytesProduced));
                rc = DS_RC_DATA_GREW;
                break;
            }
        }
        // A pending header counts as content, so it goes out even when no data follows it.
        length += pending;
        pending = 0;
        if (length > 0) {
            uint8_t nextHeader = 0;
            // nextHeader concerns the verb after this one, so it is acted on only once this verb
            // has been sent.
            rc = cuSendMarker(session, &nextHeader, &markers);
            if (rc != 0)
                break;
            dsFrameDataVerb(session, verb, hdr + length);
            struct timeval start;
            GetTod(&start);
            rc = session->sessSendVerb(verb);
            // Done before rc is checked: a buffer the session did not keep for us must not reach
            // release(), even when the send failed.
            if (!session->sessBufferKeptAfterSend())
                verb = nullptr;
            if (rc != 0)
                break;
            rc = dsReport(callback, data, TIMER_KIND_SENT, hdr + length, dsMicrosSince(start),
                          TIMER_PHASE_COMP_SEND);
            if (rc != DS_RC_CONTINUE)
                break;
            rc = 0;
            if (nextHeader != 0) {
                pending = FDB_LEN;
                dataSpecific = markers.bDataSpecificHeader;
            }
            // A verb buffer must be in hand before the next pass, which writes at verb + hdr.
            if (verb == nullptr || !session->sessBufferKeptAfterSend()) {
                verb = session->sessGetBufferP();
                if (verb == nullptr) {
                    rc = DS_RC_NO_VERB_BUFFER;
                    break;
                }
            }
        }
        // The output was full but the compressor has more, so it is called again with the same
        // input and an empty verb.
        if (!done)
            continue;
        if (eof || !sectionEnds)
            break;
        // The section ended: the next one is compressed on its own.
        cmDeleteCompression(comp);
        comp = nullptr;
        rc = newCompressor(&comp);
        if (rc != 0)
            break;
        // sectionEnds is worked out from this flag after the next read, so the old section's value
        // is cleared first.
        markers.bForceVerbSend = 0;
        sectionEnds = false;
        finishing = false;
        rc = readNext(&inLen, false);
        // The data ended exactly at the section boundary. The new compressor has been given
        // nothing, so there is nothing to drain.
        if (rc == DS_RC_FINISHED) {
            rc = 0;
            break;
        }
        if (rc != DS_RC_CONTINUE)
            break;
        rc = 0;
        sectionEnds = markers.markerProtocol && markers.bForceVerbSend;
    }
    TRACE(TR_FDB, "CompressedFileSend(): StreamProtocol <%d> bHasMetadata <%d> bHasData <%d>\n",
          markers.markerProtocol, markers.bHasMetadata, markers.bHasData);
    release();
    return rc;
}

} // namespace

int CompressedFileSend(Sess_o *session, Crypto *cipher, FIOHandle *file, uint8_t compressType,
                       int compressAlways, dsStatusCallback callback, void *data,
                       uint64_t *bytesRead, uint64_t *bytesProduced, uint32_t verbSize,
                       dsConfirmSet *confirms, char *keyText) {
    CompressedSend send;
    send.session = session;
    send.cipher = cipher;
    send.file = file;
    send.compressType = compressType;
    send.compressAlways = compressAlways;
    send.callback = callback;
    send.data = data;
    send.verbSize = verbSize;
    send.confirms = confirms;
    send.keyText = keyText;
    *bytesRead = 0;
    *bytesProduced = 0;
    // The totals are copied back whatever the result, so the caller can also use them after a
    // failure.
    int rc = send.run();
    *bytesRead = send.bytesRead;
    *bytesProduced = send.bytesProduced;
    return rc;
}
