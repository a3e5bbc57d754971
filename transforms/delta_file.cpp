/*
 * Writes delta files that rebuild a new file from a base with ADD (literal bytes), COPY (a range
 * of the base) and a closing END. dcHPCPDiff maps both files, indexes the base by a rolling hash
 * and searches it for each stretch of the new file; dcBlock2Delta has only stored block hashes of
 * the base and compares block by block. Commands carry no position in the new file, so their order
 * in the delta is the order of the output. dcHPCPDiff therefore holds COPY commands in a ring,
 * where neighbours can merge, and flushes it before it writes an ADD. After a failure the delta
 * that was begun is removed.
 */
#include "transforms/delta_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/file_primitives.h"
#include "transforms/block_hash.h"
#include "transforms/delta_io.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint64_t FOUR_GIB = 0x100000000ull;
// Delta files hold file data: only the owner may read them.
constexpr unsigned DELTA_MODE = 0600;

int writeOrFail(int fd, const void *data, unsigned length) {
    return dcWriteAll(fd, data, length) == 0 ? 0 : DC_RC_WRITE_FAILED;
}

// One COPY command of at most DC_COPY_MAX bytes.
int emitOneCopy(uint32_t o, uint32_t n, int fd) {
    // The top three bits of the first byte choose the form and its low five bits hold the low five
    // bits of the length. Offsets follow with the high byte first, then the rest of the length.
    uint8_t cmd[8];
    unsigned len;
    // The shortest form that fits is used. 8191 is the largest 13-bit length: five bits in the
    // first byte and eight in the last. Offset 0x1234 with length 1000 gives A8 12 34 1F, as 1000
    // is 31 * 32 + 8.
    if (o <= 0xFFFF && n <= 8191) {
        if (n < 32) {
            cmd[0] = static_cast<uint8_t>(0x80 | n);
            cmd[1] = static_cast<uint8_t>(o >> 8);
            cmd[2] = static_cast<uint8_t>(o);
            len = 3;
        } else {
            cmd[0] = static_cast<uint8_t>(0xA0 | (n & 31));
            cmd[1] = static_cast<uint8_t>(o >> 8);
            cmd[2] = static_cast<uint8_t>(o);
            cmd[3] = static_cast<uint8_t>(n >> 5);
            len = 4;
        }
    } else if (n <= 8191 && o <= 0xFFFFFF) {
        // An offset of 17 to 24 bits. Offset 0x10000 with length 10 gives CA 01 00 00 00.
        cmd[0] = static_cast<uint8_t>(0xC0 | (n & 31));
        cmd[1] = static_cast<uint8_t>(o >> 16);
        cmd[2] = static_cast<uint8_t>(o >> 8);
        cmd[3] = static_cast<uint8_t>(o);
        cmd[4] = static_cast<uint8_t>(n >> 5);
        len = 5;
    } else {
        // This form has 5 + 24 = 29 bits for the length, so n has to stay below 2^29; higher bits
        // would be lost silently.
        cmd[0] = static_cast<uint8_t>(0xE0 | (n & 31));
        cmd[1] = static_cast<uint8_t>(o >> 24);
        cmd[2] = static_cast<uint8_t>(o >> 16);
        cmd[3] = static_cast<uint8_t>(o >> 8);
        cmd[4] = static_cast<uint8_t>(o);
        cmd[5] = static_cast<uint8_t>(n >> 21);
        cmd[6] = static_cast<uint8_t>(n >> 13);
        cmd[7] = static_cast<uint8_t>(n >> 5);
        len = 8;
    }
    return writeOrFail(fd, cmd, len);
}

fixupBuffer *nextSlot(const fixupQueue *q, fixupBuffer *p) {
    // end is the last usable slot, not one past it, so the step from end wraps to start.
    return p == q->end ? q->start : p + 1;
}
fixupBuffer *prevSlot(const fixupQueue *q, fixupBuffer *p) {
    return p == q->start ? q->end : p - 1;
}

// The queue's newest command P is absorbed into the command being queued.
void absorbLast(fixupQueue *q) {
    // If it was the only command, first and last both stay on the freed slot, which is how an
    // empty queue looks.
    q->last->type = DC_FIXUP_FREE;
    if (q->last != q->first)
        q->last = prevSlot(q, q->last);
}

// Length of the common run of a and b, at most limit bytes.
uint64_t commonRun(const uint8_t *a, const uint8_t *b, uint64_t limit) {
    uint64_t k = 0;
    // Compares eight bytes at a time while eight remain within limit, then finds the exact end
    // bytewise. With limit 20 and the first difference at 11, one word matches, the second
    // differs, and the byte loop goes from 8 to 11. memcpy allows unaligned addresses.
    while (k + 8 <= limit) {
        uint64_t x, y;
        memcpy(&x, a + k, 8);
        memcpy(&y, b + k, 8);
        if (x != y)
            break;
        k += 8;
    }
    while (k < limit && a[k] == b[k])
        ++k;
    return k;
}

// A whole input file, mapped.
struct MappedInput {
    int fd = -1;
    uint64_t size = 0;
    dcFileView view;
    ~MappedInput() {
        // Runs on each return from dcHPCPDiff, so its error paths need no cleanup of their own for
        // the inputs.
        dcUnmapView(&view);
        if (fd >= 0)
            psFileClose(fd);
    }
    // 0, the open's code, 4539 for 4 GiB or more, or 4515.
    int open(const char *path) {
        int rc = 0;
        fd = dcOpen(path, O_RDONLY, 0, &rc);
        if (fd < 0)
            return rc;
        if ((rc = dcFdSize(fd, &size)) != 0)
            return rc;
        // Offsets in the queue and in the COPY commands have 32 bits, so the size is checked
        // before anything is mapped.
        if (size >= FOUR_GIB)
            return DC_RC_TOO_BIG;
        return dcMapView(fd, 0, size, &view);
    }
};

// Creates the delta file exclusively and writes its header.  -1 with *rc
// set on failure (4504 when the name is taken: that file is not ours).
int createDelta(const char *deltaPath, const char *who, int *rc) {
    // O_EXCL makes creation fail on an existing name, so no existing file is overwritten. errno is
    // read at once, before another call can change it.
    int fd = dcOpen(deltaPath, O_RDWR | O_CREAT | O_EXCL, DELTA_MODE, rc);
    if (fd < 0) {
        if (errno == EEXIST) {
            TRACE(TR_DELTA, "dcHPCPDiff: ERROR - delta file %s already exists!\n", deltaPath);
            *rc = DC_RC_DELTA_EXISTS;
        }
        return -1;
    }
    static const uint8_t header[DC_DELTA_HEADER_SIZE] = {DC_DELTA_MAGIC, DC_DELTA_VERSION};
    uint64_t written = 0;
    int wrc = dcWriteAll(fd, header, sizeof header, &written);
    if (wrc != 0) {
        TRACE(TR_DELTA, "%s(): ERROR dsFileWrite() bytes '%d' != deltaFileHdrSize '%d'; rc=%d\n",
              who, static_cast<int>(written), static_cast<int>(sizeof header), wrc);
        *rc = DC_RC_WRITE_FAILED;
        return fd; // the caller closes and removes it
    }
    *rc = 0;
    return fd;
}

// Closes the delta file; after a failure the file goes too, unless it was
// somebody else's.
void finishDelta(int fd, const char *deltaPath, int rc) {
    // A descriptor below 0 means that this run created no file, so nothing is removed.
    if (fd >= 0)
        psFileClose(fd);
    if (rc != 0 && rc != DC_RC_DELTA_EXISTS && fd >= 0)
        psFileRemove(deltaPath, nullptr);
}

} // namespace

int dcEmitAdd(dcObject *obj, uint32_t start, uint32_t length, const uint8_t *data, int deltaFd) {
    if (obj == nullptr || data == nullptr || deltaFd == -1)
        return DC_RC_BAD_ARGS;
    uint8_t cmd[1 + DC_ADD_MAX];
    for (uint64_t done = 0; done < length;) {
        // Splits the range into commands of at most DC_ADD_MAX bytes, each a length byte followed
        // by the data: 2 * DC_ADD_MAX + 5 bytes become two full commands and one of 5. The maximum
        // has to fit in one byte. A length of 0 writes nothing.
        uint32_t n = length - done > DC_ADD_MAX ? DC_ADD_MAX : static_cast<uint32_t>(length - done);
        cmd[0] = static_cast<uint8_t>(n);
        memcpy(cmd + 1, data + start + done, n);
        if (int rc = writeOrFail(deltaFd, cmd, n + 1))
            return rc;
        done += n;
    }
    return 0;
}

int dcBlockEmitAdd(dcObject *obj, uint64_t start, uint32_t length, int newFd, int deltaFd) {
    if (obj == nullptr || newFd == -1 || deltaFd == -1)
        return DC_RC_BAD_ARGS;
    // Whole ADD commands per read, so the commands do not depend on it.
    uint8_t data[32 * DC_ADD_MAX];
    uint8_t cmd[1 + DC_ADD_MAX];
    for (uint64_t done = 0; done < length;) {
        uint64_t piece = length - done > sizeof data ? sizeof data : length - done;
        int rc = 0;
        // The range has to exist in full; a read that ends early fails with DC_RC_SHORT_READ,
        // whatever code the read itself set.
        if (dcPreadFull(newFd, data, piece, start + done, &rc) != piece)
            return DC_RC_SHORT_READ;
        for (uint64_t at = 0; at < piece;) {
            unsigned n = piece - at > DC_ADD_MAX ? DC_ADD_MAX : static_cast<unsigned>(piece - at);
            cmd[0] = static_cast<uint8_t>(n);
            memcpy(cmd + 1, data + at, n);
            uint64_t written = 0;
            rc = dcWriteAll(deltaFd, cmd, n + 1, &written);
            if (rc != 0) {
                TRACE(TR_DELTA, "%s(): ERROR dsFieWrite() bytes '%d' != length '%d' rc=%d\n",
                      "dcBlockEmitAdd", static_cast<int>(written), static_cast<int>(n + 1), rc);
                return DC_RC_WRITE_FAILED;
            }
            at += n;
        }
        done += piece;
    }
    return 0;
}

int dcEmitCopy(dcObject *obj, uint64_t offset, uint32_t length, int deltaFd) {
    if (obj == nullptr || deltaFd == -1)
        return DC_RC_BAD_ARGS;
    // The command has room for 32 offset bits. Cut down to them, 0x100000010 would silently become
    // 0x10 and copy the wrong bytes, so the offset is refused.
    if ((offset >> 32) != 0) {
        TRACE(TR_DELTA, "%s(): ERROR offest hi = %d\n", "dcEmitCopy",
              static_cast<int>(offset >> 32));
        return DC_RC_WRITE_FAILED;
    }
    uint32_t o = static_cast<uint32_t>(offset);
    // A length beyond what one command carries goes out as several.
    while (length > 0) {
        uint32_t n = length > DC_COPY_MAX ? DC_COPY_MAX : length;
        if (int rc = emitOneCopy(o, n, deltaFd))
            return rc;
        // The next piece continues in the base where this one ended, so the pieces together
        // rebuild the same range.
        o += n;
        length -= n;
    }
    return 0;
}

int dcEmitEnd(dcObject *obj, int deltaFd) {
    if (obj == nullptr || deltaFd == -1)
        return DC_RC_BAD_ARGS;
    uint8_t end = DC_CMD_END;
    uint64_t written = 0;
    int rc = dcWriteAll(deltaFd, &end, 1, &written);
    if (rc != 0) {
        TRACE(TR_DELTA, "%s(): ERROR dsFileWrite() bytes '%d' != '%d', rc=%d\n", "dcEmitEnd",
              static_cast<int>(written), 1, rc);
        return DC_RC_WRITE_FAILED;
    }
    return 0;
}

int dcInitFixup(dcObject *obj, fixupQueue *queue) {
    if (obj == nullptr || queue == nullptr)
        return DC_RC_BAD_ARGS;
    auto *ring = static_cast<fixupBuffer *>(VUD_MALLOC(DC_FIXUP_SLOTS * sizeof(fixupBuffer)));
    if (ring == nullptr)
        return DC_RC_NO_MEMORY;
    // A slot of type DC_FIXUP_FREE marks the end of the queue for the loops below, so this fill
    // has to leave each slot in that state.
    memset(ring, 0xFF, DC_FIXUP_SLOTS * sizeof(fixupBuffer));
    queue->start = queue->first = queue->last = ring;
    queue->end = ring + DC_FIXUP_SLOTS - 1;
    return 0;
}

int dcTerminateFixup(dcObject *obj, fixupQueue *queue) {
    if (obj == nullptr || queue == nullptr)
        return DC_RC_BAD_ARGS;
    // Commands still queued are dropped, not written, so a successful run has to call dcFlushFixup
    // first. The reset makes a second call harmless, as start is then null.
    if (queue->start != nullptr)
        VUD_FREE(queue->start);
    *queue = fixupQueue{};
    return 0;
}

int dcFlushFixupEntry(dcObject *obj, fixupBuffer *slot, const uint8_t *newData, int deltaFd) {
    if (obj == nullptr || slot == nullptr || deltaFd == -1)
        return DC_RC_BAD_ARGS;
    int rc = 0;
    // An ADD's offset points into the new data, a COPY's into the base. A slot of another type
    // writes nothing and is simply freed.
    if (slot->type == DC_FIXUP_ADD)
        rc = dcEmitAdd(obj, slot->offset, slot->length, newData, deltaFd);
    else if (slot->type == DC_FIXUP_COPY)
        rc = dcEmitCopy(obj, slot->offset, slot->length, deltaFd);
    if (rc == 0)
        slot->type = DC_FIXUP_FREE;
    return rc;
}

int dcFlushFixup(dcObject *obj, fixupQueue *queue, const uint8_t *newData, int deltaFd) {
    if (obj == nullptr || queue == nullptr || queue->start == nullptr || deltaFd == -1)
        return DC_RC_BAD_ARGS;
    int rc = 0;
    fixupBuffer *p = queue->first;
    // Goes from the oldest command to the newest. Each slot is freed on the way, so even a full
    // ring stops after one round, at the slot where it began.
    while (p->type != DC_FIXUP_FREE) {
        int r = dcFlushFixupEntry(obj, p, newData, deltaFd);
        if (r != 0 && rc == 0)
            rc = r;
        // Written or not, the command leaves the queue: a delta with a
        // failed write is given up as a whole.
        p->type = DC_FIXUP_FREE;
        p = nextSlot(queue, p);
    }
    // Both point at the same free slot, where the next command will be stored.
    queue->first = queue->last = p;
    return rc;
}

int dcCacheCommand(dcObject *obj, uint8_t type, uint32_t offset, uint32_t length,
                   uint32_t newOffset, const uint8_t *newData, const uint8_t *baseData,
                   int deltaFd, fixupQueue *queue) {
    if (obj == nullptr || queue == nullptr || queue->start == nullptr || deltaFd == -1 ||
        newData == nullptr || (type == DC_FIXUP_COPY && baseData == nullptr))
        return DC_RC_BAD_ARGS;
    // The loop tries to extend the new COPY backwards over the commands queued before it; b, n and
    // d are its base offset, length and position in the new file. An ADD skips the loop and is
    // appended as it is.
    uint32_t b = offset, n = length, d = newOffset;
    while (type == DC_FIXUP_COPY) {
        fixupBuffer *p = queue->last;
        if (p->type == DC_FIXUP_FREE)
            break;
        uint32_t len = p->length;
        // Only a command whose output ends where this one's begins can merge.
        if (uint64_t(p->newOffset) + len != d)
            break;
        if (p->type == DC_FIXUP_COPY) {
            // The earlier COPY may come from elsewhere in the base, as long as the bytes just
            // before b are the same. With 20 bytes from base 100 queued and 30 bytes from base 500
            // arriving, equal bytes at 480 and 100 give one COPY of 50 bytes from 480.
            if (len == 0 || (len <= b && memcmp(baseData + (b - len), baseData + p->offset, len) == 0)) {
                b -= len;
                n += len;
                d -= len;
                absorbLast(queue);
                continue;
            }
            break;
        }
        // An ADD: as many of its last bytes as the base has just before b.
        uint32_t a = p->offset;
        uint32_t m = 0;
        // Compares backwards from the end of the ADD; m < b stops at the start of the base.
        while (m < len && m < b && newData[a + len - 1 - m] == baseData[b - 1 - m])
            ++m;
        if (m == len) {
            // The whole ADD is covered by the base, so it disappears and the command before it is
            // tried next.
            b -= len;
            n += len;
            d -= len;
            absorbLast(queue);
            continue;
        }
        if (m > 0) {
            // Only the tail is covered: an ADD of 10 bytes whose last 4 match shrinks to 6, and
            // the COPY starts 4 bytes earlier and grows by 4. Bytes of the ADD remain in between,
            // so the loop ends here.
            p->length = len - m;
            b -= m;
            n += m;
            d -= m;
        }
        break;
    }
    // Append.
    fixupBuffer *slot = queue->last;
    // The last slot is free only when the queue is empty; then it is used itself, otherwise the
    // one after it.
    if (slot->type != DC_FIXUP_FREE) {
        slot = nextSlot(queue, slot);
        if (slot->type != DC_FIXUP_FREE) {
            // The ring is full: the oldest command goes out first.
            if (int rc = dcFlushFixupEntry(obj, slot, newData, deltaFd))
                return rc;
            // Used slots run without a gap from first to last, so an occupied slot after last is
            // first. Once it is written, first has to move on before the slot is reused.
            queue->first = nextSlot(queue, slot);
        }
        queue->last = slot;
    }
    slot->type = type;
    slot->offset = b;
    slot->length = n;
    slot->newOffset = d;
    return 0;
}

int dcHPCPDiff(dcObject *obj, const char *basePath, const char *newPath, const char *deltaPath) {
    if (obj == nullptr || basePath == nullptr || newPath == nullptr || deltaPath == nullptr)
        return DC_RC_BAD_ARGS;
    uint32_t w = 0, mod = 0;
    int rc = ccGetCacheField(obj, CC_FIELD_DIFF_WINDOW, &w);
    if (rc == 0)
        rc = ccGetCacheField(obj, CC_FIELD_DIFF_MODULUS, &mod);
    // The hash arithmetic wraps harmlessly only for a power of two.
    if (rc == 0 && (w == 0 || mod == 0 || (mod & (mod - 1)) != 0 || mod > (1u << 30)))
        rc = DC_RC_BAD_ARGS;
    if (rc != 0)
        return rc;

    fixupQueue queue{};
    if ((rc = dcInitFixup(obj, &queue)) != 0)
        return rc;
    MappedInput base, fresh;
    int32_t *index = nullptr;
    int deltaFd = -1;

    // Both inputs are opened before the delta is created, so an unreadable input leaves no delta
    // behind.
    if ((rc = base.open(basePath)) != 0 || (rc = fresh.open(newPath)) != 0) {
        if (rc == DC_RC_MAP_FAILED)
            TRACE(TR_DELTA, "dcHPCPDiff: unable to map input files\n");
        goto done;
    }
    deltaFd = createDelta(deltaPath, "dcHPCPDiff", &rc);
    if (rc != 0)
        goto done;
    index = static_cast<int32_t *>(VUD_MALLOC(mod * sizeof(int32_t)));
    if (index == nullptr) {
        rc = DC_RC_NO_MEMORY;
        goto done;
    }
    // Sets each entry to -1, which stands for no base offset with this hash.
    memset(index, 0xFF, mod * sizeof(int32_t));

    {
        // The variables sit in a block of their own because a goto to done may not jump over
        // initialisations in the same scope.
        const uint8_t *bx = base.view.data;
        const uint8_t *nx = fresh.view.data;
        const uint64_t baseSize = base.size, newSize = fresh.size;
        const uint32_t modMask = mod - 1;
        uint32_t pw = 1; // 256^W modulo M
        for (uint32_t i = 0; i < w; ++i)
            pw = (pw * 256u) & modMask;
        auto krHash = [&](const uint8_t *x) {
            uint32_t h = 0;
            for (uint32_t i = 0; i < w; ++i)
                h = (x[i] + 256u * h) & modMask;
            return h;
        };
        // From the window at i - 1 to the window at i.
        auto krHashInc = [&](uint32_t h, const uint8_t *x, uint64_t i) {
            // Shifts the hash by one byte, adds the byte that enters and takes out the one that
            // leaves. For w = 2, a modulus of 2^20 and bytes 1, 2, 3, the hash 258 becomes 66048 +
            // 3 - 65536 = 515, which is 2 * 256 + 3. Unsigned wrapping does no harm, since the
            // modulus divides 2^32.
            return (256u * h + x[i + w - 1] - ((pw * x[i - 1]) & modMask)) & modMask;
        };

        // Every hash keeps its first base offset; the last window of the
        // base is not indexed.
        if (baseSize > w) {
            uint32_t h = krHash(bx);
            for (uint64_t i = 0; i < baseSize - w; ++i) {
                if (i > 0)
                    h = krHashInc(h, bx, i);
                // Offsets of 2^31 and more are stored as negative numbers. They cannot collide
                // with the marker -1: the base is below 4 GiB and i stays below its size minus w,
                // so 0xFFFFFFFF does not occur.
                if (index[h] == -1)
                    index[h] = static_cast<int32_t>(i);
            }
        }

        // o is the position being tried, a is the start of the bytes not yet covered by a command,
        // and prev is the position hashed last.
        uint64_t o = 0, a = 0, prev = 0;
        bool havePrev = false;
        uint32_t h = 0;
        while (o + w < newSize) {
            // The rolling step is valid only from the directly preceding position; after a match
            // has moved o further, the window is hashed afresh.
            h = (havePrev && o == prev + 1) ? krHashInc(h, nx, o) : krHash(nx + o);
            prev = o;
            havePrev = true;
            int32_t slot = index[h];
            if (slot == -1) {
                ++o;
                continue;
            }
            // The cast through uint32_t undoes the negative storage: -1294967296 becomes
            // 3000000000 again, where a direct widening would extend the sign.
            uint64_t s = static_cast<uint32_t>(slot);
            uint64_t limit = newSize - o < baseSize - s ? newSize - o : baseSize - s;
            uint64_t m = commonRun(nx + o, bx + s, limit);
            // Equal hashes do not prove equal bytes. Both files hold more than w bytes from here
            // on, so a run shorter than w means that only the hashes agreed.
            if (m < w) {
                ++o;
                continue;
            }
            if (a < o) {
                // The queued COPY commands produce output that lies before these bytes, so they
                // have to be written first. If w is 4, the base is abcdefgh and the new file is
                // XXabcdefgh, the match comes at o = 2: an ADD of XX is written here and a COPY of
                // 8 bytes from offset 0 is queued.
                if ((rc = dcFlushFixup(obj, &queue, nx, deltaFd)) != 0 ||
                    (rc = dcEmitAdd(obj, static_cast<uint32_t>(a), static_cast<uint32_t>(o - a),
                                    nx, deltaFd)) != 0)
                    goto done;
            }
            // Queued rather than written, so that a COPY directly following can still merge with
            // it.
            if ((rc = dcCacheCommand(obj, DC_FIXUP_COPY, static_cast<uint32_t>(s),
                                     static_cast<uint32_t>(m), static_cast<uint32_t>(o), nx, bx,
                                     deltaFd, &queue)) != 0)
                goto done;
            o += m;
            a = o;
        }
        // The scan does not try the last window, and no command covers the bytes after the last
        // match. They go out as a final ADD, after the queue; a new file of at most w bytes is a
        // single such range.
        if ((rc = dcFlushFixup(obj, &queue, nx, deltaFd)) != 0)
            goto done;
        if (a < newSize &&
            (rc = dcEmitAdd(obj, static_cast<uint32_t>(a), static_cast<uint32_t>(newSize - a), nx,
                            deltaFd)) != 0)
            goto done;
        rc = dcEmitEnd(obj, deltaFd);
    }

done:
    if (rc != 0)
        TRACE(TR_DELTA, "dcHPCPDiff: Exiting with rc = %d\n", rc);
    // Reached on success and failure alike; what was not acquired is still null or -1 and is
    // skipped.
    dcTerminateFixup(obj, &queue);
    if (index != nullptr)
        VUD_FREE(index);
    finishDelta(deltaFd, deltaPath, rc);
    return rc;
}

int dcBlock2Delta(dcObject *obj, const char *blockBasePath, const char *newPath,
                  const char *deltaPath, uint64_t newSize) {
    if (obj == nullptr || blockBasePath == nullptr || newPath == nullptr || deltaPath == nullptr)
        return DC_RC_BAD_ARGS;
    int rc = 0;
    int deltaFd = -1, newFd = -1;
    int baseFd = dcOpen(blockBasePath, O_RDONLY, 0, &rc);
    if (baseFd < 0)
        goto done;
    deltaFd = createDelta(deltaPath, "dcBlock2Delta", &rc);
    if (rc != 0)
        goto done;
    newFd = dcOpen(newPath, O_RDONLY, 0, &rc);
    if (newFd < 0)
        goto done;

    {
        uint8_t word[4];
        int rrc = 0;
        // The base file starts with a four-byte block size, followed by one hash of DS_HASH_WORDS
        // words for each block, in file order.
        if (dcReadFull(baseFd, word, sizeof word, &rrc) != sizeof word) {
            rc = DC_RC_SHORT_READ;
            goto done;
        }
        uint32_t blockSize;
        memcpy(&blockSize, word, sizeof blockSize); // host order
        if (blockSize == 0) {
            TRACE(TR_DELTA, "dcBlock2Delta: block size 0 in base %s\n", blockBasePath);
            rc = DC_RC_SHORT_READ;
            goto done;
        }
        // The file must hold what the caller says it holds: a view past its
        // end would fault on reading.
        uint64_t actual = 0;
        if ((rc = dcFdSize(newFd, &actual)) != 0)
            goto done;
        // A file longer than newSize is accepted; only its first newSize bytes are used.
        if (actual < newSize) {
            TRACE(TR_DELTA, "dcBlock2Delta: %s holds %llu bytes, not %llu\n", newPath,
                  static_cast<unsigned long long>(actual), static_cast<unsigned long long>(newSize));
            rc = DC_RC_SHORT_READ;
            goto done;
        }
        // Blocks are counted from the start of each window, so the window size has to be a
        // non-zero multiple of blockSize. A window ending inside a block would put later blocks
        // out of step with the stored hashes.
        uint32_t windowSize = ccGetMappingSize(obj, blockSize, newSize);
        bool baseLeft = true;
        for (uint64_t at = 0; at < newSize; at += windowSize) {
            uint64_t len = newSize - at < windowSize ? newSize - at : windowSize;
            dcFileView view;
            if ((rc = dcMapView(newFd, at, len, &view)) != 0)
                goto done;
            for (uint64_t pos = 0; pos < len; pos += blockSize) {
                // The last block may be short: 10000 bytes in blocks of 4096 give 4096, 4096 and
                // 1808.
                uint32_t blen = len - pos < blockSize ? static_cast<uint32_t>(len - pos) : blockSize;
                uint32_t state[DS_HASH_WORDS];
                dsHashInitState(state);
                dsHash64(view.data + pos, blen, state);
                bool same = false;
                if (baseLeft) {
                    uint32_t stored[DS_HASH_WORDS];
                    uint64_t got = dcReadFull(baseFd, stored, sizeof stored, &rrc);
                    if (got == 0) {
                        // The base had fewer blocks than the new file. No more hashes are read and
                        // the remaining blocks go out as ADDs. Only a partly present hash is an
                        // error.
                        baseLeft = false;
                    } else if (got != sizeof stored) {
                        TRACE(TR_DELTA, "dcBlock2Delta: read bad block from base file; size = %d\n",
                              static_cast<int>(got));
                        rc = DC_RC_SHORT_READ;
                    } else {
                        same = memcmp(stored, state, sizeof stored) == 0;
                    }
                }
                if (rc == 0 && same) {
                    // The hash at the same position in the sequence was compared, so the block's
                    // offset in the new file is its offset in the base too. Equality rests on the
                    // hash alone, as the base data is not at hand.
                    rc = dcEmitCopy(obj, at + pos, blen, deltaFd);
                    if (rc != 0)
                        TRACE(TR_DELTA, "dcBlock2Delta: copy emit returned rc=%d\n", rc);
                } else if (rc == 0) {
                    rc = dcBlockEmitAdd(obj, at + pos, blen, newFd, deltaFd);
                    if (rc != 0)
                        TRACE(TR_DELTA, "dcBlock2Delta: block emit returned rc=%d\n", rc);
                }
                // Leaves by break and not by goto, so that the view is unmapped below before the
                // error jumps to done.
                if (rc != 0)
                    break;
            }
            dcUnmapView(&view);
            if (rc != 0)
                goto done;
        }
        // Hashes left over from a longer base are not read; the new file simply ends here. With
        // newSize 0 the delta holds just the header and END.
        rc = dcEmitEnd(obj, deltaFd);
    }

done:
    if (rc != 0)
        TRACE(TR_DELTA, "dcBlock2Delta: Exiting with rc = %d\n", rc);
    if (newFd >= 0)
        psFileClose(newFd);
    if (baseFd >= 0)
        psFileClose(baseFd);
    finishDelta(deltaFd, deltaPath, rc);
    return rc;
}
