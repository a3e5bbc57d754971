// Writing a progress record into the hidden directory of a managed file
// system: the file is made write-only for its owner (0200) when missing,
// never truncated, and a symbolic link in its place is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace progress_io {

// Appends the bytes of one field at *pos, in the machine's byte order.
template <typename T> inline void put(unsigned char *buffer, size_t &pos, T value) {
    memcpy(buffer + pos, &value, sizeof value);
    pos += sizeof value;
}

// 0 when all length bytes were written at offset 0 of fsName + suffix; -1
// when the name is empty or the file cannot be opened or fully written.
int writeRecord(const char *fsName, const char *suffix, const unsigned char *record,
                size_t length, bool nonBlocking);

// Whether a record is written now: always when forced (1) or without an
// interval (0); never with a negative interval; otherwise once interval
// seconds have passed since the last export.
inline bool exportDue(int interval, int force, int lastExport, int now) {
    if (interval == 0 || force == 1)
        return true;
    return interval > 0 && now - lastExport >= interval;
}

} // namespace progress_io
