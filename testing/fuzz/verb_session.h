// The session the verb targets hand to a parser: it receives the input's
// bytes behind the prefix from a server through the socket framing.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

#include "foundation/memory_pools.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "testing/fuzz/fuzz_support.h"

namespace vudfuzz {

// Runs parse(session) on a new session of node NODE1 with the options
// given (may be null).  Byte 1 of the input holds the session's settings
// (bit 0 large buffers, bits 1-2 the CRC level), bytes 2-17 the server's
// function map; the server sends the bytes from prefix on.
template <typename Parse>
void withServerSession(const uint8_t *data, size_t size, size_t prefix, clientOptions *opts,
                       Parse parse) {
    static bool ready = [] {
        mpPoolInit();
        return true;
    }();
    (void)ready;
    int fds[2];
    serverStream(data + prefix, size - prefix, fds);
    Sess_o *s = new_SessionObject(opts, 0);
    if (s == nullptr)
        abort();
    s->sessSetString(5, "NODE1");
    s->largeBuffers = data[1] & 1;
    s->crcLevel = static_cast<uint8_t>(((data[1] >> 1) & 3) % 3);
    s->sessCopyFuncMap(data + 2);
    {
        sessSocketLink link(fds[0]);
        s->sessSetVerbLink(&link);
        parse(s);
        s->sessSetVerbLink(nullptr);
    }
    delete_SessionObject(s);
    close(fds[0]);
    close(fds[1]);
}

} // namespace vudfuzz
