// The deduplicated data path.
#include "hsm/migration/dedup_send.h"

#include <algorithm>
#include <cstring>

#include "fileio/fio_handle.h"
#include "fileio/send_marker_state.h"
#include "foundation/guarded_memory.h"
#include "hsm/migration/confirm_pacing.h"
#include "messages/trace.h"
#include "options/console_input.h"
#include "options/policy.h"
#include "session/session_object.h"
#include "transforms/dedup_worker.h"
#include "transforms/lzw.h"
#include "transforms/message_digest.h"
#include "verbs/backup_verbs.h"
#include "verbs/object_verbs.h"

// Sends an object as chunks and replaces those that are not new by a short reference.
// DedupFileSend fills buffers of a DedupMT and posts them on its inbound queue; chunks, used
// buffers and an end mark come back on the outbound queue. One thread feeds and drains both
// queues, so a pass of the outer loop reads at most one buffer and then sends what has come back.
// DedupSend holds the verb sizes, the compression switch and the byte totals its two send methods
// share. Metadata bypasses the queues.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr const char *WHO = "DedupFileSend()";
constexpr unsigned short LZW_BITS = 12;
constexpr uint8_t FDB_COMPRESSED_CHUNKS = 3;
constexpr unsigned MD5_LEN = 16;

// On success the caller owns the compressor and deletes it. On failure *out is null, and
// DS_RC_NO_MEMORY from cmInitCompress is turned into DS_RC_NO_COMPRESSOR, the same code as for a
// failed cmNewCompression.
int newCompressor(cmCompress_t **out) {
    *out = cmNewCompression();
    if (*out == nullptr)
        return DS_RC_NO_COMPRESSOR;
    int rc = cmInitCompress(*out, LZW_BITS);
    if (rc != 0) {
        cmDeleteCompression(*out);
        *out = nullptr;
        return rc == DS_RC_NO_MEMORY ? DS_RC_NO_COMPRESSOR : rc;
    }
    return 0;
}

// Never gives null: a null pointer anywhere on the way yields an empty string. The result
// otherwise points into the attribute's own data, which must stay in place while DedupFileSend
// uses it for its buffers and for flush.
const char *poolName(const Attrib *attrib, uint32_t txnType) {
    const S_mclass *mc = attrib->mcP;
    if (mc == nullptr)
        return "";
    if (txnType == 6)
        return mc->arCG != nullptr && mc->arCG->ardestName != nullptr ? mc->arCG->ardestName : "";
    return mc->baCG != nullptr && mc->baCG->badestName != nullptr ? mc->baCG->badestName : "";
}

// The context of one DedupFileSend call. Its pointers are borrowed and not freed here. verbData is
// the most data one verb takes behind the hdr header bytes; compress can turn false in the middle
// of a send, after the growth test.
struct DedupSend {
    Sess_o *session = nullptr;
    dsStatusCallback callback = nullptr;
    void *data = nullptr;
    dsConfirmSet *confirms = nullptr;
    uint32_t verbSize = 0;
    uint32_t hdr = 0;
    uint32_t verbData = 0;
    bool compress = false;

    uint64_t bytesBefore = 0; // bytes of sent data before compression
    uint64_t bytesAfter = 0;  // and after

    // One data verb of the bytes; the verb is taken here.
    int sendPlain(const uint8_t *bytes, uint32_t n) {
        // With a verbData of 65531, 100000 bytes go out as two verbs of 65531 and 34469 bytes; an
        // n of 0 sends none. Each piece takes a new verb, because SendVerb gives the previous one
        // away.
        for (uint32_t at = 0; at < n;) {
            const uint32_t piece = std::min(n - at, verbData);
            uint8_t *verb = session->sessGetBufferP();
            if (verb == nullptr)
                return DS_RC_NO_VERB_BUFFER;
            memcpy(verb + hdr, bytes + at, piece);
            TRACE(TR_DEDUPDETAIL, "Sending buffer %p\n", static_cast<void *>(verb));
            int rc = SendVerb(session, callback, confirms, data, verb, hdr + piece);
            if (rc != 0)
                return rc;
            at += piece;
        }
        // Counted once all pieces are out. Plain bytes add the same amount to both totals, so the
        // two stay comparable after compression has been switched off.
        bytesBefore += n;
        bytesAfter += n;
        return 0;
    }

    // Feeds n bytes to the compressor, sending every full verb; with finish
    // the stream is ended and its last verb sent.  *verb and *fill carry the
    // verb being filled between calls.
    int sendCompressed(cmCompress_t *comp, uint8_t *bytes, uint32_t n, bool finish,
                       uint8_t **verb, unsigned *fill) {
        // Null input with length 0 tells the compressor to end its stream. An n of 0 therefore
        // starts in that mode, whatever finish says.
        bool finishing = n == 0;
        for (;;) {
            // A verb left partly filled by the previous call is carried on; a new one is taken
            // only when there is none.
            if (*verb == nullptr) {
                *verb = session->sessGetBufferP();
                if (*verb == nullptr)
                    return DS_RC_NO_VERB_BUFFER;
                *fill = 0;
            }
            int state = 0;
            unsigned outLen = 0;
            // Each round passes the same input and the same start of the data area, so the loop
            // relies on the compressor to keep its own place in them.
            int rc = cmCompressData(comp, finishing ? nullptr : bytes, finishing ? 0 : n,
                                    *verb + hdr, verbData, &outLen, &state);
            if (rc != 0 && rc != DS_RC_FINISHED)
                return rc;
            *fill = outLen;
            if (state == CM_OUTPUT_FULL) {
                // The compressed total grows with each verb, the uncompressed one by n at the end,
                // when the whole input has been taken.
                bytesAfter += outLen;
                TRACE(TR_DEDUPDETAIL, "CM_OUTPUT_FULL Sending buffer %p\n",
                      static_cast<void *>(*verb));
                // SendVerb gives the buffer away whatever its result, so *verb is cleared before
                // rc is tested; otherwise the caller's cleanup would return a buffer already sent.
                rc = SendVerb(session, callback, confirms, data, *verb, hdr + outLen);
                *verb = nullptr;
                if (rc != 0)
                    return rc;
                continue;
            }
            if (state == CM_FINISHED) {
                TRACE(TR_DEDUPDETAIL, "CM_FINISHED bFinished %d \n", int(finishing));
                dsReturnVerbBuffer(session, *verb);
                *verb = nullptr;
                break;
            }
            // Input taken.
            if (!finish)
                break;
            // The input is used up and the stream has to end: the following rounds pass null input
            // until CM_FINISHED comes.
            finishing = true;
        }
        bytesBefore += n;
        return 0;
    }
};

} // namespace

// Compresses a sample into a scratch buffer and compares the sizes; the output is thrown away.
// *grew is only ever set to 1 here, so the caller has to start it at 0.
int CheckCompressGrew(uint8_t *bytes, uint32_t n, int *grew) {
    TRACE(TR_DEDUPENTER, "%s: ENTER\n", "checkCompressGrew()");
    if (n == 0) {
        *grew = 1;
        return 0;
    }
    // Twice the input plus 64 bytes leaves room for output that grows: a sample of 1000 bytes gets
    // 2064.
    auto *out = static_cast<uint8_t *>(VUD_MALLOC(size_t(n) * 2 + 64));
    if (out == nullptr) {
        TRACE(TR_DEDUP, "%s: compBufP is NULL\n", "checkCompressGrew()");
        return DS_RC_NO_MEMORY;
    }
    cmCompress_t *comp = nullptr;
    int rc = newCompressor(&comp);
    if (rc != 0) {
        VUD_FREE(out);
        return rc;
    }
    const unsigned room = n * 2 + 64;
    unsigned outLen = 0;
    int state = 0;
    rc = cmCompressData(comp, bytes, n, out, room, &outLen, &state);
    // The input is taken but the stream is still open, so a call without input ends it before the
    // size is judged.
    if (rc == 0 && state == CM_NEED_INPUT)
        rc = cmCompressData(comp, nullptr, 0, out, room, &outLen, &state);
    if (rc == DS_RC_FINISHED)
        rc = 0;
    // Equal size counts as grown: 1000 bytes that compress to 1000 set the flag, 999 do not.
    if (rc == 0 && outLen >= n)
        *grew = 1;
    TRACE(TR_DEDUP, "%s: numBytes = %d, compActSize = %d, bCompressGrew = %d\n",
          "checkCompressGrew()", int(n), int(outLen), *grew);
    cmDeleteCompression(comp);
    VUD_FREE(out);
    TRACE(TR_DEDUPENTER, "%s: EXIT, rc = %d\n", "checkCompressGrew()", rc);
    return rc;
}

// Gives 0 or the first failure. *bytesProc is written only when the loop ends well, and *bytesSent
// is zeroed only after the early checks, so neither has a meaning for the caller after an error.
int DedupFileSend(Sess_o *session, FIOHandle *file, Attrib *attrib, uint8_t compressType,
                  int compressAlways, dsStatusCallback callback, void *data, uint64_t *bytesProc,
                  uint64_t *bytesSent, uint32_t verbSize, dsConfirmSet *confirms,
                  uint32_t txnType, TxnBlock *block, DedupMT *dedup) {
    if (dedup == nullptr) {
        TRACE(TR_DEDUP, "%s: conDedupObjP is NULL\n", WHO);
        return DS_RC_BAD_ARGUMENT;
    }
    // Depends on this object's size, so it is set before the first buffer is posted.
    int rc = dedup->setRabinMask(attrib->objSize);
    if (rc != 0)
        return rc;
    int drc = 0;
    Digest md5(CRYPTO_DIGEST_MD5, drc);
    if (drc != 0) {
        TRACE(TR_DEDUP, "%s: could not create a new digest, rc = %d\n", WHO, drc);
        return drc;
    }
    if ((rc = md5.DigestInit()) != 0) {
        TRACE(TR_DEDUP, "%s: could not initialize a digest context, rc = %d\n", WHO, rc);
        return rc;
    }

    sendMarkerState markers;
    dsInitMarkers(session, &markers);
    // The data section's main header and first block header are held back
    // for the data-specific header.
    markers.bCacheDataHeaders = 1;
    DedupSend s;
    s.session = session;
    s.callback = callback;
    s.data = data;
    s.confirms = confirms;
    s.verbSize = verbSize;
    s.hdr = dsDataHeaderLength(session);
    // verbSize is the wish and dsMaxVerbData the ceiling: a verbSize of 131072 on a session with
    // short verbs gives 65531.
    s.verbData = std::min(verbSize, dsMaxVerbData(session));
    s.compress = compressType != 0;
    *bytesSent = 0;
    bool growthTestPending = true;
    bool generalSent = false;
    bool dataHeaderSent = false;
    bool ended = false;
    uint64_t bytesRead = 0;
    uint64_t chunkBytes = 0;
    uint64_t chunkBytesSent = 0;
    int sequence = 0;
    const char *pool = poolName(attrib, txnType);
    const uint32_t bufferSize = dedup->bufferSize();
    // These three live outside the loop because a metadata section can span several reads, with
    // its compressor open and its verb partly filled in between.
    cmCompress_t *metaComp = nullptr;
    uint8_t *metaVerb = nullptr;
    unsigned metaFill = 0;
    uint8_t digest[CRYPTO_DIGEST_MAX_SIZE] = {};

    // Sends a verb that holds headers only: 11 bytes for the general one, 11 + 1 + 9 = 21 for the
    // data-specific one, which also carries the stream headers held back in markers. Encryption
    // and checksum are 0 on this path, and clientDedup is 1.
    auto sendHeader = [&](uint8_t compression, bool dataSpecific) -> int {
        uint8_t *verb = session->sessGetBufferP();
        if (verb == nullptr)
            return DS_RC_NO_VERB_BUFFER;
        dsPutFileDataHeader(verb + s.hdr, compression, 0, 0, 1);
        dsTraceFileDataHeader(verb + s.hdr, dataSpecific ? 1 : 0);
        uint32_t length = FDB_LEN;
        if (dataSpecific) {
            verb[s.hdr + FDB_LEN] = markers.cachedMainHeader;
            memcpy(verb + s.hdr + FDB_LEN + 1, markers.cachedBlockHeader, 9);
            length += 10;
        }
        uint8_t ignored = 0;
        int r = cuSendMarker(session, &ignored, &markers);
        if (r != 0) {
            // Until SendVerb is called the buffer is still held here, so this failure has to give
            // it back.
            dsReturnVerbBuffer(session, verb);
            return r;
        }
        TRACE(TR_DEDUPDETAIL, "%s: Sending header buffer %p\n", WHO, static_cast<void *>(verb));
        return SendVerb(session, callback, confirms, data, verb, s.hdr + length);
    };

    while (rc == 0) {
        TRACE(TR_DEDUPDETAIL, "%s: top of outer while loop\n", WHO);
        // A failure on the dedup side is seen through this code, which is why both loops ask for
        // it at the top of every round.
        if ((rc = dedup->rc()) != 0) {
            TRACE(TR_DEDUP, "%s: dedup thread returned rc = %d\n", WHO, rc);
            break;
        }
        // Once the file has ended nothing more is read, and the remaining work is draining the
        // outbound queue.
        if (!ended) {
            DataBuffer *buffer = nullptr;
            // From here on the buffer belongs to this pass: each way out returns it or posts it to
            // the inbound queue.
            if ((rc = dedup->getDataBuffer(&buffer, bufferSize)) != 0) {
                TRACE(TR_DEDUP, "%s: getDataBuffer failed, rc = %d\n", WHO, rc);
                break;
            }
            unsigned placed = 0;
            int frc = fioRead(file, buffer->dataP, bufferSize, &placed, &markers);
            SwitchProcess(0);
            TRACE(TR_DEDUPDETAIL, "%s: fioRead returned %d bytes, rc %d\n", WHO, int(placed), frc);
            if (frc != 0 && frc != DS_RC_FINISHED) {
                TRACE(TR_DEDUP, "%s: fio_rc = %d\n", WHO, frc);
                dedup->returnDataBuffer(buffer);
                rc = frc;
                break;
            }
            if (frc == DS_RC_FINISHED) {
                dedup->returnDataBuffer(buffer);
                // Closed at the end of the input but used only after the loop, where
                // cuSendEndDataStream sends it.
                if ((rc = md5.DigestFinal(digest)) != 0) {
                    TRACE(TR_DEDUP, "%s: failed to finalize digest %p, rc = %d\n", WHO,
                          static_cast<void *>(&md5), rc);
                    break;
                }
                if (TR_DEDUP) {
                    // Each step writes two digits and a zero that the next step overwrites; the
                    // last zero lands at index 32, the end of the 33 bytes.
                    char hex[2 * MD5_LEN + 1];
                    for (unsigned i = 0; i < MD5_LEN; i++)
                        snprintf(hex + 2 * i, 3, "%02X", digest[i]);
                    TRACE(TR_DEDUP, "%s: end-to-end MD5: %s\n", WHO, hex);
                }
                // Has the end mark queued that the inner loop later meets as QO_FLUSH.
                if ((rc = dedup->flush(pool)) != 0) {
                    TRACE(TR_DEDUP, "%s: conDedupObjP->flush failed, rc = %d\n", WHO, rc);
                    break;
                }
                ended = true;
            } else {
                bytesRead += placed;
                TRACE(TR_DEDUPDETAIL, "%s: current amount of bytes read: %lu.%lu\n", WHO,
                      static_cast<unsigned long>(bytesRead >> 32),
                      static_cast<unsigned long>(bytesRead & 0xFFFFFFFFu));
                // Held back until a read succeeds, so an object that ends at the first read gets
                // no header at all. It carries compressType as requested, even if compression is
                // turned off later.
                if (!generalSent) {
                    rc = sendHeader(compressType, false);
                    generalSent = true;
                    if (rc != 0) {
                        dedup->returnDataBuffer(buffer);
                        break;
                    }
                }
                if (!markers.bHasData) {
                    // Metadata: sent whole, neither deduplicated nor digested.
                    const bool sectionEnds = markers.bForceVerbSend != 0;
                    if (!s.compress) {
                        rc = s.sendPlain(buffer->dataP, placed);
                    } else {
                        if (metaComp == nullptr)
                            rc = newCompressor(&metaComp);
                        if (rc == 0)
                            rc = s.sendCompressed(metaComp, buffer->dataP, placed, sectionEnds,
                                                  &metaVerb, &metaFill);
                        // Each compressed metadata section is a stream of its own, so its
                        // compressor goes with the section and a later one gets a new one.
                        if (sectionEnds) {
                            cmDeleteCompression(metaComp);
                            metaComp = nullptr;
                        }
                    }
                    markers.bForceVerbSend = 0;
                    dedup->returnDataBuffer(buffer);
                    if (rc != 0)
                        break;
                    // Metadata posts nothing to the dedup queues, so this pass has nothing to
                    // collect.
                    continue;
                }
                // The digest runs over the bytes as read and in reading order, before chunking and
                // compression, so it does not depend on how the chunks travel.
                if (placed > 0 && (rc = md5.DigestData(buffer->dataP, placed)) != 0) {
                    TRACE(TR_DEDUP, "%s: failed to digest data at %p, len = %d \n", WHO,
                          static_cast<void *>(buffer->dataP), int(placed));
                    dedup->returnDataBuffer(buffer);
                    break;
                }
                if (placed == 0) {
                    dedup->returnDataBuffer(buffer);
                } else {
                    // Numbers start at 1 and are given only to buffers with data; an empty read
                    // uses none.
                    buffer->sequence = ++sequence;
                    buffer->bytesInBuff = static_cast<int>(placed);
                    buffer->setStgPoolName(pool);
                    if ((rc = dedup->postInQueueObj(buffer)) != 0) {
                        TRACE(TR_DEDUP, "%s: postInQueueObj rc = %d\n", WHO, rc);
                        // A failed post leaves the buffer with this thread.
                        dedup->returnDataBuffer(buffer);
                        break;
                    }
                }
            }
        }

        // Chunks that came back.
        bool reachedEnd = false;
        while (rc == 0) {
            SwitchProcess(0);
            TRACE(TR_DEDUPDETAIL, "%s: top of inner while loop\n", WHO);
            if ((rc = dedup->rc()) != 0)
                break;
            // Goes back to reading only while there is a free buffer to read into and nothing
            // waits here. With no buffer free the loop stays, since posted buffers come back only
            // through this queue, at returnDataBuffer below. After the end of the file it stays
            // until QO_FLUSH.
            if (!ended && dedup->freeBuffers() > 0 && dedup->getOutQueueNumObj() == 0) {
                TRACE(TR_DEDUPDETAIL, "%s: no objects on the outbound queue\n", WHO);
                break;
            }
            QueueObj *object = nullptr;
            if ((rc = dedup->getNextOutQueueObj(&object)) != 0) {
                TRACE(TR_DEDUP, "%s: getNextOutQueueObj failed, rc = %d\n", WHO, rc);
                break;
            }
            const int kind = object->getType();
            if (kind == QO_DATA_BUFFER) {
                TRACE(TR_DEDUPDETAIL, "%s: releasing buffers...\n", WHO);
                // Makes the buffer available for a later getDataBuffer; a failure ends the loop
                // through its condition.
                rc = dedup->returnDataBuffer(static_cast<DataBuffer *>(object));
                continue;
            }
            if (kind == QO_FLUSH) {
                TRACE(TR_DEDUPDETAIL, "%s: reached end\n", WHO);
                deleteQueueObj(object);
                // The end mark is taken to mean that no chunk follows, and it is the only way out
                // of both loops with rc at 0.
                reachedEnd = true;
                break;
            }
            if (kind != QO_DATA_CHUNK) {
                TRACE(TR_DEDUP, "%s: Unexpected queue object type %u\n", WHO, unsigned(kind));
                deleteQueueObj(object);
                // The dedup side's own code comes first because it names the cause; the general
                // one stands in when that is 0, so rc is nonzero either way.
                rc = dedup->rc() != 0 ? dedup->rc() : DEDUP_RC_INCONSISTENT;
                break;
            }
            auto *chunk = static_cast<DataChunk *>(object);
            uint8_t ignored = 0;
            if ((rc = cuSendMarker(session, &ignored, &markers)) != 0) {
                TRACE(TR_DEDUP, "%s: cuSendMarker failed, rc = %d\n", WHO, rc);
                deleteQueueObj(chunk);
                break;
            }
            if (!dataHeaderSent) {
                // Sent once, ahead of the first chunk and before the growth test. With the value 3
                // single chunks may still go out plain, as each chunk's own verb says whether it
                // is compressed.
                rc = sendHeader(s.compress ? FDB_COMPRESSED_CHUNKS : 0, true);
                dataHeaderSent = true;
                if (rc != 0) {
                    deleteQueueObj(chunk);
                    break;
                }
            }
            uint8_t sha[DEDUP_DIGEST_LEN];
            chunk->GetDigest(sha);
            const uint32_t length = chunk->length();
            // Counts new and known chunks alike, while chunkBytesSent counts only those whose data
            // go out. A new chunk of 5000 bytes and a known one of 7000 give 12000 and 5000.
            chunkBytes += length;
            // For a chunk that is not new, digest and length go out and no data follow. The test
            // flag sends the data all the same.
            if (chunk->found != CHUNK_NEW && !TEST_SENDDUPLICATECHUNKS.set) {
                rc = cuDistDedupChunk(session, sha, DEDUP_DIGEST_LEN, length, 0, 0, chunk->found);
                if (rc != 0)
                    TRACE(TR_DEDUP, "%s: cuDistDedupChunk failed, rc = %d\n", WHO, rc);
                deleteQueueObj(chunk);
                continue;
            }
            // A chunk of exactly DEDUP_MIN_COMPRESS bytes still goes out plain.
            bool compressThis = s.compress && length > DEDUP_MIN_COMPRESS;
            if (s.compress && !compressThis)
                TRACE(TR_DEDUP, "%s: The chunk is too small for compression, size = %d\n", WHO,
                      int(length));
            // Runs at most once per object, on the first chunk big enough to compress, and not at
            // all with compressAlways. The sample is the chunk's first part, cut to one verb's
            // worth of data.
            if (growthTestPending && compressThis && !compressAlways) {
                int grew = 0;
                rc = CheckCompressGrew(chunk->part1.dataP,
                                       std::min(chunk->part1.size, s.verbData), &grew);
                if (rc != 0) {
                    TRACE(TR_DEDUP, "%s: CheckCompressGrew failed, rc = %d\n", WHO, rc);
                    deleteQueueObj(chunk);
                    break;
                }
                if (grew) {
                    TRACE(TR_DEDUP, "%s: data grows under compression, turning off compression\n",
                          WHO);
                    // Turns compression off for the rest of the object; compressThis is cleared as
                    // well, so the chunk in hand also goes out plain.
                    s.compress = false;
                    compressThis = false;
                }
                growthTestPending = false;
            }
            // Announces the chunk and whether its data are compressed, so it has to go out before
            // the data verbs below.
            rc = cuDistDedupChunk(session, sha, DEDUP_DIGEST_LEN, length, compressThis ? 1 : 0, 1,
                                  chunk->found);
            if (rc != 0) {
                TRACE(TR_DEDUP, "%s: cuDistDedupChunk failed, rc = %d\n", WHO, rc);
                deleteQueueObj(chunk);
                break;
            }
            if (compressThis) {
                cmCompress_t *comp = nullptr;
                rc = newCompressor(&comp);
                uint8_t *verb = nullptr;
                unsigned fill = 0;
                // A chunk can lie in two separate pieces. Both run through one compressor and
                // share the verb being filled, so the stream is ended only with the last piece.
                const bool two = chunk->part2.size != 0;
                if (rc == 0)
                    rc = s.sendCompressed(comp, chunk->part1.dataP, chunk->part1.size, !two, &verb,
                                          &fill);
                if (rc == 0 && two)
                    rc = s.sendCompressed(comp, chunk->part2.dataP, chunk->part2.size, true, &verb,
                                          &fill);
                // Still set only after an error in the middle of a verb; after a send it is
                // already null.
                dsReturnVerbBuffer(session, verb);
                cmDeleteCompression(comp);
            } else {
                rc = s.sendPlain(chunk->part1.dataP, chunk->part1.size);
                if (rc == 0 && chunk->part2.size != 0)
                    rc = s.sendPlain(chunk->part2.dataP, chunk->part2.size);
            }
            chunkBytesSent += length;
            // Both parts have been copied or compressed into verbs by now, so the chunk can go,
            // after a failure too.
            deleteQueueObj(chunk);
        }
        if (rc != 0 || reachedEnd)
            break;
    }
    // Left over when the loop stopped before a metadata section had ended.
    cmDeleteCompression(metaComp);
    dsReturnVerbBuffer(session, metaVerb);
    // With compression requested the results are the sent bytes before and after it, so known
    // chunks are not in them; without it both are the bytes read, known chunks included.
    if (rc == 0) {
        TRACE(TR_DEDUP, "%s: fio_rc == RC_FINISHED, rc = %d\n", WHO, rc);
        TRACE(TR_FDB, "%s: StreamProtocol <%d> bHasMetadata <%d> bHasData <%d>\n", WHO,
              markers.markerProtocol, markers.bHasMetadata, markers.bHasData);
        if (block != nullptr) {
            // The counters are added to, not set, so the block sums up several objects.
            block->dedupObjects += 1;
            block->dedupChunkBytes += chunkBytes;
            block->dedupChunkBytesSent += chunkBytesSent;
            block->dedupBytesBeforeComp += s.bytesBefore;
            block->dedupBytesAfterComp += s.bytesAfter;
        }
        *bytesSent = compressType != 0 ? s.bytesAfter : bytesRead;
        *bytesProc = compressType != 0 ? s.bytesBefore : bytesRead;
        // The end-of-stream verb with the digest goes out only if a data section was seen. Its
        // failure becomes the result, although the counters and byte totals are already stored.
        if (markers.bHasData)
            rc = cuSendEndDataStream(session, digest, MD5_LEN);
    }
    TRACE(TR_DEDUP, "%s: EXIT, rc = %d\n", WHO, rc);
    return rc;
}
