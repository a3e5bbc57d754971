// The data verbs of the peer's retrieve answers: an object's stored bytes
// read straight from its data file into a reply sink, many verbs per read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "testing/peer/storage_peer.h"

namespace vudpeer {

// The most payload of a Data verb (its short header counts in its 32 KiB).
constexpr size_t kShortDataMax = 32768 - 4;

// Data verbs (0x07; ExtData 0x100 for pieces over kShortDataMax) of up to
// count bytes of fd from offset at, pieces of at most piece bytes, laid out
// in the sink's room and filled by one preadv of up to 1 MiB (a piece that
// comes short ends the layout there, as the file's end would).  The payload
// bytes sent: 0 at the end of the file or on an error.
uint64_t sendDataVerbs(ReplySink &out, int fd, uint64_t at, uint64_t count, size_t piece);

} // namespace vudpeer
