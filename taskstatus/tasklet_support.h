// Small helpers of the restore and backup callbacks of a tasklet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/dates.h"

class ZolTaskletMsgRemoteOperation;

namespace tasklet {

inline const char *S(const char *text) {
    return text != nullptr ? text : "";
}

// Copies text (null: empty) into out, cut to size - 1 bytes.
void copyBounded(char *out, size_t size, const char *text);

// "(TID:<id>) <thread name>", the name of a message while the thread-id
// trace class is on.
void tidName(char *out, size_t size);

// What a remote-operation report carries, from either callback.
struct RemoteOp {
    uint32_t opCode;
    nfDate opDate;
    const void *opRecord; // 32 bytes, or null
    uint8_t flags[5];
    uint64_t opSize;
    const char *texts[8]; // source fs, hl, ll, destination fs, hl, ll, two texts
};

// Fills msg (sub-state 7) from op; 0, or 102 when a copy fails.
int fillRemoteOperation(ZolTaskletMsgRemoteOperation *msg, const RemoteOp &op);

} // namespace tasklet
