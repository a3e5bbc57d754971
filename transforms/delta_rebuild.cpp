/*
 * Rebuilds a file by running the commands of a delta against its base, and copies whole files
 * through mapped pieces or into a template. In dcReconstruct, DeltaReader supplies the commands,
 * literal bytes collect in the OutputWriter buffer, and COPY ranges go straight from a mapped view
 * of the base. dcFileMapRecon describes that view, which moves when a COPY falls outside it.
 * OutputFile owns the output descriptor; the existing file is overwritten from its start and cut
 * to the new length only after all writes succeed. Its destructor puts timestamps back, so it must
 * outlive the writes.
 */
#include "transforms/delta_rebuild.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/file_primitives.h"
#include "transforms/delta_file.h"
#include "transforms/delta_io.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint64_t FOUR_GIB = 0x100000000ull;
constexpr unsigned IO_BUFFER = 65536;
constexpr unsigned TEMPLATE_PIECE = 4096;

// The delta data, read through a buffer.
struct DeltaReader {
    // The reader owns both the descriptor and the buffer; its destructor releases them on every
    // exit from dcReconstruct.
    int fd = -1;
    uint8_t *buf = nullptr;
    unsigned pos = 0, len = 0;
    int rc = 0;
    ~DeltaReader() {
        if (buf != nullptr)
            VUD_FREE(buf);
        if (fd >= 0)
            psFileClose(fd);
    }
    // Up to n bytes into out; fewer only at the end of the data or on an
    // error (rc).
    unsigned read(uint8_t *out, unsigned n) {
        unsigned done = 0;
        while (done < n) {
            // The buffer is refilled only once it is used up, so a command may straddle two fills:
            // with 2 bytes left and 7 wanted, the loop copies 2, refills and copies 5.
            if (pos == len) {
                pos = 0;
                len = static_cast<unsigned>(dcReadFull(fd, buf, IO_BUFFER, &rc));
                if (len == 0)
                    break;
            }
            unsigned take = len - pos < n - done ? len - pos : n - done;
            memcpy(out + done, buf + pos, take);
            pos += take;
            done += take;
        }
        return done;
    }
};

// The output, written through a buffer for the ADD data.
struct OutputWriter {
    // Borrowed from OutputFile, which closes it. The destructor frees the buffer without writing
    // it, so flush has to be called before the writer goes away.
    int fd = -1;
    uint8_t *buf = nullptr;
    unsigned len = 0;
    ~OutputWriter() {
        if (buf != nullptr)
            VUD_FREE(buf);
    }
    // 0, 111 for a full disk, else 4519.
    static int failure(int platformRc) {
        return platformRc == DC_RC_DISK_FULL ? DC_RC_DISK_FULL : DC_RC_WRITE_FAILED;
    }
    int flush() {
        if (len == 0)
            return 0;
        int rc = dcWriteAll(fd, buf, len);
        // The buffer is emptied even when the write failed, so the same bytes are not written a
        // second time.
        len = 0;
        return rc == 0 ? 0 : failure(rc);
    }
    int add(const uint8_t *data, unsigned n) {
        // Flushing first makes room for n bytes, which holds as long as n is at most IO_BUFFER;
        // ADD commands bring at most 127.
        if (len + n > IO_BUFFER)
            if (int rc = flush())
                return rc;
        memcpy(buf + len, data, n);
        len += n;
        return 0;
    }
    int direct(const uint8_t *data, uint64_t n) {
        // Buffered ADD bytes come earlier in the new file than this COPY, so they must reach the
        // descriptor first or the output would be out of order.
        if (int rc = flush())
            return rc;
        int rc = dcWriteAll(fd, data, n);
        return rc == 0 ? 0 : failure(rc);
    }
};

// The output file: opened, its times and mode remembered, made writable by
// its owner and reopened for writing; times restored and closed at the end.
struct OutputFile {
    int fd = -1;
    struct stat st {};
    bool haveTimes = false;
    // When set, the destructor restores the access time as well as the modification time; when
    // clear, the access time is left as it stands.
    bool keepAccessTime = false; // only the modification time goes back
    // 0 or the open's code; why names the caller's trace text.
    int open(const char *path, const char *timeTrace) {
        // timeTrace is used as a format string and must hold exactly one %s, for the path. The
        // file is opened read-only first because it may lack owner write permission; that
        // descriptor serves to read the times and add the permission before the second open asks
        // for writing. O_NOFOLLOW makes both opens refuse a symbolic link as the last path
        // component.
        int rc = 0;
        int probe = dcOpen(path, O_RDONLY | O_NOFOLLOW, 0, &rc);
        if (probe < 0 || fstat(probe, &st) != 0) {
            TRACE(TR_DELTA, timeTrace, path);
            if (probe >= 0) {
                rc = TransErrno(errno, "fstat");
                psFileClose(probe);
            }
            return rc != 0 ? rc : 131;
        }
        haveTimes = true;
        if ((st.st_mode & S_IWUSR) == 0)
            fchmod(probe, (st.st_mode & 07777) | S_IWUSR);
        fd = dcOpen(path, O_RDWR | O_NOFOLLOW, 0, &rc);
        psFileClose(probe);
        return fd < 0 ? rc : 0;
    }
    // Cuts the file to its new length: 0 or 4519.
    int cut(uint64_t length) {
        return ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : DC_RC_WRITE_FAILED;
    }
    ~OutputFile() {
        if (fd >= 0) {
            if (haveTimes) {
                // Writing and cutting change the modification time, so the remembered one is set
                // here, after the last of them and just before the close.
                struct timespec times[2] = {st.st_atim, st.st_mtim};
                if (!keepAccessTime)
                    times[0].tv_nsec = UTIME_OMIT;
                futimens(fd, times);
            }
            psFileClose(fd);
        }
    }
};

// Largest window to map at a time, where 0 means no limit. A positive test setting is raised to at
// least one page: with 4096-byte pages, 1000 becomes 4096 while 5000 stays 5000.
uint64_t maximumWindow() {
    if (!TEST_DELTARECONMAPSIZE.set)
        return DC_RECON_MAP_MAX;
    if (TEST_DELTARECONMAPSIZE.number <= 0)
        return 0;
    uint64_t max = static_cast<uint64_t>(TEST_DELTARECONMAPSIZE.number);
    uint64_t granule = dcMapGranularity();
    return max < granule ? granule : max;
}

// Reads the operand bytes that the form bits call for, then assembles offset and length. For
// example, 0x23 followed by 01 00 02 is the medium form: offset 0x0100 = 256, length 3 + (2 << 5)
// = 67. The range is not checked against the base here; dcReconstruct does that.
int decodeCopy(DeltaReader *in, uint8_t first, uint32_t *offset, uint32_t *length) {
    uint8_t b[7];
    unsigned need;
    switch (first & 0x60) {
    case 0x00:
        need = 2;
        break;
    case 0x20:
        need = 3;
        break;
    case 0x40:
        need = 4;
        break;
    default:
        need = 7;
        break;
    }
    if (in->read(b, need) != need)
        return DC_RC_SHORT_READ;
    uint32_t low = first & 31u;
    switch (first & 0x60) {
    case 0x00:
        *offset = (uint32_t(b[0]) << 8) | b[1];
        *length = low;
        break;
    case 0x20:
        *offset = (uint32_t(b[0]) << 8) | b[1];
        *length = low + (uint32_t(b[2]) << 5);
        break;
    case 0x40:
        *offset = (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
        *length = low + (uint32_t(b[3]) << 5);
        break;
    default:
        *offset = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
        *length = low + (uint32_t(b[4]) << 21) + (uint32_t(b[5]) << 13) + (uint32_t(b[6]) << 5);
        break;
    }
    return 0;
}

// Writes base[o, o + n) to the output from the view, mapping a new view
// when the range lies outside the current one.  The range lies inside the
// base.  0 or a code.
int reconstructCopy(OutputWriter *out, dcFileView *view, uint64_t o, uint64_t n,
                    dcFileMapRecon *map) {
    int rc = 0;
    // The base is mapped at the first COPY, so a delta of ADD commands alone never maps it. Bases
    // under 4 GiB that fit the limit are mapped whole, as is any base when the limit is 0, and
    // then no later range check is needed.
    if (view->mapBase == nullptr) {
        if (map->maxWindow != 0 && (map->maxWindow < map->baseSize || map->baseSize >= FOUR_GIB)) {
            map->winOffset = 0;
            map->winLength = map->maxWindow < map->baseSize ? map->maxWindow : map->baseSize;
        } else {
            map->winOffset = 0;
            map->winLength = map->baseSize;
            map->whole = 1;
        }
        if ((rc = dcMapView(map->mapFd, map->winOffset, map->winLength, view)) != 0)
            return rc;
    }
    if (!map->whole && !CheckOffsetLengthRange(o, n, map)) {
        GetNewMappingRange(o, n, map);
        // GetNewMappingRange has already overwritten the window fields, so the old view no longer
        // matches them and has to be replaced before data is used.
        dcUnmapView(view);
        if ((rc = dcMapView(map->mapFd, map->winOffset, map->winLength, view)) != 0)
            return rc;
    }
    // view->data stands for base offset winOffset, so the COPY offset is made relative to it.
    rc = out->direct(view->data + (o - map->winOffset), n);
    if (rc != 0)
        TRACE(TR_DELTA, "ReconstructCopy(): write error; rc = %d\n", rc);
    return rc;
}

} // namespace

uint64_t AdjustOffsetAllocGranularity(uint64_t offset) {
    uint64_t granule = dcMapGranularity();
    uint64_t adjusted = granule == 0 ? offset : offset / granule * granule;
    TRACE(TR_FILEOPS, "AdjustOffsetAllocGranularity(): converted %lu to %lu\n",
          static_cast<unsigned long>(offset), static_cast<unsigned long>(adjusted));
    return adjusted;
}

// Picks a window that starts on the page boundary at or below offset and covers the whole range.
// With 4096-byte pages, offset 10000 and length 100 start it at 8192 and need 1908 bytes. The
// range must lie inside the base, or the window could run past its end.
void GetNewMappingRange(uint64_t offset, uint64_t length, dcFileMapRecon *map) {
    TRACE(TR_FILEOPS, "GetNewMappingRange(): entering with offset<%lu> length<%lu>\n",
          static_cast<unsigned long>(offset), static_cast<unsigned long>(length));
    map->winOffset = AdjustOffsetAllocGranularity(offset);
    uint64_t needed = length + (offset - map->winOffset);
    // A single COPY may be longer than the limit; the window then grows to exactly what that COPY
    // needs, since it is written from one view.
    if (needed > map->maxWindow) {
        map->winLength = needed;
    } else {
        uint64_t rest = map->baseSize - map->winOffset;
        map->winLength = map->maxWindow < rest ? map->maxWindow : rest;
    }
    TRACE(TR_FILEOPS, "GetNewMappingRange(): returning offset<%lu> length<%lu>\n",
          static_cast<unsigned long>(map->winOffset), static_cast<unsigned long>(map->winLength));
}

bool CheckOffsetLengthRange(uint64_t offset, uint64_t length, const dcFileMapRecon *map) {
    // Both ranges are half-open, so one ending exactly at the window's end fits: in a window from
    // 4096 to 12288, offset 12000 with length 288 passes and 289 does not.
    return offset >= map->winOffset && offset + length <= map->winOffset + map->winLength;
}

int dcReconstruct(const char *basePath, const char *deltaPath, const char *outputPath,
                  uint64_t *count) {
    if (basePath == nullptr || deltaPath == nullptr || outputPath == nullptr || count == nullptr)
        return DC_RC_BAD_ARGS;
    TRACE(TR_DELTA, "dcReconstruct: Reconstructing (%s) from (%s) and (%s).\n", outputPath,
          basePath, deltaPath);
    *count = 0;
    // Declared before the reader and writer, so it is destroyed after them, and the early returns
    // below also restore the times and close the file.
    OutputFile output;
    int rc = output.open(outputPath, "dcReconstruct: unable to open file %s to get timestamp.\n");
    if (rc != 0)
        return rc;

    int baseFd = dcOpen(basePath, O_RDONLY, 0, &rc);
    if (baseFd < 0)
        return rc;
    dcFileMapRecon map{baseFd, 0, 0, 0, 0, maximumWindow()};
    dcFileView view;
    DeltaReader in;
    OutputWriter out;
    uint8_t cmd = 0;
    uint64_t written = 0;

    if ((rc = dcFdSize(baseFd, &map.baseSize)) != 0) {
        rc = DC_RC_MAP_FAILED;
        goto done;
    }
    in.fd = dcOpen(deltaPath, O_RDONLY, 0, &rc);
    if (in.fd < 0)
        goto done;
    in.buf = static_cast<uint8_t *>(VUD_MALLOC(IO_BUFFER));
    out.buf = static_cast<uint8_t *>(VUD_MALLOC(IO_BUFFER));
    out.fd = output.fd;
    if (in.buf == nullptr || out.buf == nullptr) {
        rc = DC_RC_NO_MEMORY;
        goto done;
    }
    {
        uint8_t header[DC_DELTA_HEADER_SIZE];
        if (in.read(header, sizeof header) != sizeof header || header[0] != DC_DELTA_MAGIC) {
            rc = DC_RC_NOT_DELTA;
            goto done;
        }
    }
    // The first command is read ahead of the loop and each later one at its bottom. Even an empty
    // result needs an END command; data that stops without one gives DC_RC_SHORT_READ.
    if (in.read(&cmd, 1) != 1) {
        rc = DC_RC_SHORT_READ;
        goto done;
    }
    while (true) {
        if (cmd & 0x80) {
            uint32_t offset = 0, length = 0;
            if ((rc = decodeCopy(&in, cmd, &offset, &length)) != 0)
                break;
            // The sum is taken in 64 bits: offset 0xFFFFFFFF plus length 1 gives 0x100000000,
            // where 32 bits would wrap to 0 and pass. An empty base thus rejects every COPY before
            // anything is mapped.
            if (length == 0 || uint64_t(offset) + length > map.baseSize) {
                TRACE(TR_DELTA, "dcReconstruct: bad COPY of %u bytes at %u, base holds %llu\n",
                      length, offset, static_cast<unsigned long long>(map.baseSize));
                rc = DC_RC_BAD_COPY;
                break;
            }
            if ((rc = reconstructCopy(&out, &view, offset, length, &map)) != 0)
                break;
            written += length;
        } else if (cmd == DC_CMD_END) {
            break;
        } else {
            // The high bit is clear and END is handled above, so cmd is 1 to 127 and fits this
            // array.
            uint8_t data[DC_ADD_MAX];
            unsigned n = cmd;
            if (in.read(data, n) != n) {
                rc = DC_RC_SHORT_READ;
                break;
            }
            if ((rc = out.add(data, n)) != 0)
                break;
            // Counts bytes accepted into the buffer, so after a failure the reported count can
            // exceed what reached the file.
            written += n;
        }
        if (in.read(&cmd, 1) != 1) {
            rc = DC_RC_SHORT_READ;
            break;
        }
    }
    if (rc == 0)
        rc = out.flush();
    // Bytes of the delta object beyond the rebuilt length must not remain.
    if (rc == 0)
        rc = output.cut(written);

// Success and failure both end here once the base is open. The view and base descriptor are
// released by hand; the destructors handle the rest.
done:
    *count = written;
    if (rc != 0)
        TRACE(TR_DELTA, "dcReconstruct: Exiting with rc = %d\n", rc);
    dcUnmapView(&view);
    psFileClose(baseFd);
    return rc;
}

// Replaces the output with the full contents of the source, mapping and writing one window at a
// time. It uses no delta commands, and both timestamps of the output are put back at the end.
int dcReconstructHSMWin(const char *sourcePath, const char *outputPath, uint64_t *count) {
    if (count != nullptr)
        *count = 0;
    if (sourcePath == nullptr || outputPath == nullptr || count == nullptr)
        return DC_RC_BAD_ARGS;
    TRACE(TR_DELTA, "HSMWIN - dcReconstructHSMWin: Reconstructing (%s) with data from (%s).\n",
          outputPath, sourcePath);
    OutputFile output;
    output.keepAccessTime = true;
    int rc = output.open(outputPath,
                         "HSMWIN - dcReconstructHSMWin: unable to open file %s to get timestamp.\n");
    if (rc != 0)
        return rc;
    int srcFd = dcOpen(sourcePath, O_RDONLY, 0, &rc);
    if (srcFd < 0)
        return rc;
    uint64_t size = 0;
    if (dcFdSize(srcFd, &size) != 0) {
        psFileClose(srcFd);
        return DC_RC_MAP_FAILED;
    }
    uint64_t window = maximumWindow();
    // No limit means one pass over the whole file. For an empty source the window stays 0, but the
    // loop below does not run.
    if (window == 0)
        window = size;
    uint64_t written = 0;
    for (uint64_t at = 0; at < size && rc == 0; at += window) {
        // The last piece is whatever remains: 10000 bytes with a 4096-byte window go as 4096, 4096
        // and 1808. The window need not be a multiple of the page size, because dcMapView aligns
        // each start itself.
        uint64_t len = size - at < window ? size - at : window;
        dcFileView view;
        if ((rc = dcMapView(srcFd, at, len, &view)) != 0)
            break;
        uint64_t done = 0;
        int wrc = dcWriteAll(output.fd, view.data, len, &done);
        // Bytes that went out before a failed write are counted too.
        written += done;
        dcUnmapView(&view);
        if (wrc != 0) {
            TRACE(TR_DELTA, "HSMWIN - ReconstructCopyHSMWin(): write error; rc = %d\n", wrc);
            rc = OutputWriter::failure(wrc);
        }
    }
    psFileClose(srcFd);
    // An empty source is reported as an error, and the output is then not cut to zero length.
    if (rc == 0 && written == 0)
        rc = DC_RC_BAD_COPY;
    if (rc == 0)
        rc = output.cut(written);
    *count = written;
    return rc;
}

// Copies the source into the template in small pieces. A failed open returns its own mapped code,
// while read and write failures during the copy both become DC_RC_COPY_ERROR.
int dcReconCopyToTemplate(const char *sourcePath, const char *templatePath) {
    if (sourcePath == nullptr || templatePath == nullptr)
        return DC_RC_BAD_ARGS;
    TRACE(TR_DELTA, "dcReconCopyToTemplate: copying (%s) to template (%s)\n", sourcePath,
          templatePath);
    int rc = 0;
    // Replaced whole: an older, longer template must not leave its tail.
    int dst = dcOpen(templatePath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600, &rc);
    if (dst < 0) {
        TRACE(TR_DELTA, "dcReconCopyToTemplate: Unable to open file %s for copy.\n", templatePath);
        return rc;
    }
    int src = dcOpen(sourcePath, O_RDONLY, 0, &rc);
    if (src < 0) {
        TRACE(TR_DELTA, "dcReconCopyToTemplate: Unable to open file %s for copy.\n", sourcePath);
        psFileClose(dst);
        return rc;
    }
    uint8_t piece[TEMPLATE_PIECE];
    while (true) {
        int rrc = 0;
        unsigned n = psFileRead(src, piece, sizeof piece, &rrc);
        // The code is tested before the count, so a failed read is not taken for the end of the
        // file.
        if (rrc != 0) {
            rc = DC_RC_COPY_ERROR;
            break;
        }
        if (n == 0)
            break;
        if (dcWriteAll(dst, piece, n) != 0) {
            rc = DC_RC_COPY_ERROR;
            break;
        }
    }
    psFileClose(src);
    psFileClose(dst);
    return rc;
}
