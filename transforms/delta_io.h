// File access of delta computation and file rebuilding: read-only views
// (the platform's file-mapping hooks answer "not supported" on this
// platform, so the delta code maps through these), whole writes and reads,
// and opening with a return code that is never 0 on failure.
#pragma once

#include <cstdint>

// One mapped range [offset, offset + length) of a file.
struct dcFileView {
    const uint8_t *data = nullptr; // the byte at offset; null for an empty view
    uint64_t offset = 0;
    uint64_t length = 0;
    void *mapBase = nullptr; // what mmap returned (offset rounded down)
    uint64_t mapLength = 0;
};

// The allocation granularity of mappings (the page size).
unsigned dcMapGranularity();

// Maps length bytes of the open descriptor from offset (any offset; the
// range must lie inside the file).  0, or 4515 when the mapping fails.  A
// length of 0 gives an empty view.
int dcMapView(int fd, uint64_t offset, uint64_t length, dcFileView *view);
// Unmaps a view (an empty or unmapped one is left alone) and clears it.
void dcUnmapView(dcFileView *view);

// The size of an open descriptor's file; 0 and the mapped errno code on
// failure.
int dcFdSize(int fd, uint64_t *size);

// Opens path (psFileOpen) with flags and mode: the descriptor, or -1 with
// *rc the mapped errno (never 0).
int dcOpen(const char *path, unsigned flags, unsigned mode, int *rc);

// Writes all length bytes: 0, or the platform's code of the failed write
// (111 for a full disk) with *written the bytes that went out.
int dcWriteAll(int fd, const void *buffer, uint64_t length, uint64_t *written = nullptr);

// Reads up to length bytes, stopping early only at the end of the file:
// the bytes read; *rc 0 or the platform's code.
uint64_t dcReadFull(int fd, void *buffer, uint64_t length, int *rc);
// The same from a file offset, leaving the file position alone.
uint64_t dcPreadFull(int fd, void *buffer, uint64_t length, uint64_t offset, int *rc);
