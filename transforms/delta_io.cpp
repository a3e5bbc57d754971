/*
 * Wraps descriptors for the delta code: mapped views, sizes, opens and transfers of 64-bit length.
 * The transfer loops repeat platform calls until the length is reached, the data ends or a call
 * fails. They return or store the bytes moved even on failure, so callers can count partial
 * output.
 */
#include "transforms/delta_io.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "messages/trace.h"
#include "platform/file_primitives.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {
constexpr int RC_MAP_FAILED = 4515;
}

unsigned dcMapGranularity() {
    long page = sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, hence the fallback to 4096.
    return page > 0 ? static_cast<unsigned>(page) : 4096u;
}

int dcMapView(int fd, uint64_t offset, uint64_t length, dcFileView *view) {
    *view = dcFileView{};
    view->offset = offset;
    if (length == 0)
        return 0;
    uint64_t granule = dcMapGranularity();
    // mmap accepts only page-aligned offsets, so the start is rounded down and the span grows by
    // the difference. With 4096-byte pages, offset 5000 and length 100 give start 4096, span 1004
    // and data 904 bytes into the mapping.
    uint64_t start = offset / granule * granule;
    uint64_t span = length + (offset - start);
    // A sum smaller than length means the 64-bit addition wrapped.
    if (span < length || span > SIZE_MAX) {
        TRACE(TR_DELTA, "dcMapView: range %llu+%llu cannot be mapped\n",
              static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
        return RC_MAP_FAILED;
    }
    void *p = mmap(nullptr, static_cast<size_t>(span), PROT_READ, MAP_SHARED, fd,
                   static_cast<off_t>(start));
    if (p == MAP_FAILED) {
        TRACE(TR_DELTA, "dcMapView: mmap of %llu bytes at %llu failed, errno %d\n",
              static_cast<unsigned long long>(span), static_cast<unsigned long long>(start), errno);
        return RC_MAP_FAILED;
    }
    view->mapBase = p;
    view->mapLength = span;
    view->data = static_cast<const uint8_t *>(p) + (offset - start);
    view->length = length;
    return 0;
}

void dcUnmapView(dcFileView *view) {
    if (view->mapBase != nullptr)
        munmap(view->mapBase, static_cast<size_t>(view->mapLength));
    *view = dcFileView{};
}

int dcFdSize(int fd, uint64_t *size) {
    struct stat st;
    *size = 0;
    if (fstat(fd, &st) != 0)
        return TransErrno(errno, "fstat");
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int dcOpen(const char *path, unsigned flags, unsigned mode, int *rc) {
    int fd = psFileOpen(path, flags | O_CLOEXEC, 0, 0, 0, mode, nullptr);
    *rc = 0;
    if (fd < 0) {
        *rc = TransErrno(errno, "open");
        // Callers test the code, so a failed open whose errno maps to 0 still has to return
        // something else.
        if (*rc == 0)
            *rc = 131;
    }
    return fd;
}

int dcWriteAll(int fd, const void *buffer, uint64_t length, uint64_t *written) {
    const uint8_t *p = static_cast<const uint8_t *>(buffer);
    uint64_t done = 0;
    int rc = 0;
    while (done < length) {
        uint64_t left = length - done;
        // The platform call takes an unsigned count, so a 64-bit length goes out in pieces of at
        // most 1 GiB.
        unsigned piece = left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left);
        unsigned n = psFileWrite(fd, p + done, piece, &rc);
        if (n == 0) {
            // A write of no bytes without a code counts as a failure; otherwise the loop would
            // repeat forever.
            if (rc == 0)
                rc = 131;
            break;
        }
        done += n;
    }
    if (written != nullptr)
        *written = done;
    return rc;
}

uint64_t dcReadFull(int fd, void *buffer, uint64_t length, int *rc) {
    uint8_t *p = static_cast<uint8_t *>(buffer);
    uint64_t done = 0;
    *rc = 0;
    while (done < length) {
        uint64_t left = length - done;
        unsigned piece = left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left);
        unsigned n = psFileRead(fd, p + done, piece, rc);
        // Zero bytes means end of file or an error; only *rc tells them apart.
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

uint64_t dcPreadFull(int fd, void *buffer, uint64_t length, uint64_t offset, int *rc) {
    uint8_t *p = static_cast<uint8_t *>(buffer);
    uint64_t done = 0;
    *rc = 0;
    while (done < length) {
        uint64_t left = length - done;
        size_t piece = left > (1u << 30) ? (1u << 30) : static_cast<size_t>(left);
        ssize_t n = pread(fd, p + done, piece, static_cast<off_t>(offset + done));
        if (n < 0) {
            // An interrupted read moved nothing, so the same range is tried again.
            if (errno == EINTR)
                continue;
            *rc = TransErrno(errno, "read");
            break;
        }
        if (n == 0)
            break;
        done += static_cast<uint64_t>(n);
    }
    return done;
}
