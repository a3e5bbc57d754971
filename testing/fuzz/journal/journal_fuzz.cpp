// The journal daemon's answers, as the client reads them from its response
// pipe (a real FIFO of the scratch directory, journal support switched on
// as the tests do).
//
// Input: byte 0 chooses the reader (0 the query answers, 1 the expiry
// answers, 2 the expiry count, 3 the bare message reader); the rest is
// what the daemon writes into the pipe, read until the reader ends the
// exchange or nothing more comes.
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "session/comm_object.h"
#include "taskstatus/journal_client.h"
#include "taskstatus/journal_pipe.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

// What a FIFO takes without a reader draining it.
constexpr size_t kPipeRoom = 60000;

void setUp() {
    static bool ready = [] {
        mpPoolInit();
        static const std::string dir = vudfuzz::scratchPath("pipes");
        if (mkdir(dir.c_str(), 0700) != 0)
            abort();
        jnlSetPipeDirForTesting(dir.c_str());
        jnlSetSupportForTesting(1);
        // A pipe with nothing more in it answers at once.
        TEST_JNLINBNPTIMEOUT.set = 1;
        TEST_JNLINBNPTIMEOUT.number = 1;
        return true;
    }();
    (void)ready;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size - 1 > kPipeRoom)
        return 0;
    setUp();
    char base[JNL_PIPE_NAME_SIZE] = "fuzz";
    Comm_p *pipe = jnlInitInbound(base);
    if (pipe == nullptr)
        abort();
    int fd = open(base, O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        abort();
    if (size > 1 && write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1))
        abort();
    close(fd);

    switch (data[0] % 4) {
    case 0:
        for (int i = 0; i < 4096; i++) {
            uint32_t objectTime = 0, hits = 0;
            int kind = 0;
            jnlFlag flag = 0;
            fileSpec_t *spec =
                jnlNextQueryResp(nullptr, pipe, &objectTime, &kind, &hits, &flag, nullptr, nullptr);
            if (spec != nullptr) {
                if (kind != 1 && kind != 2)
                    abort();
                fmDeleteFileSpec(spec);
                continue;
            }
            if (flag != journalQueryInProgress && flag != journalQueryResults &&
                flag != journalQueryHeartbeat)
                break;
        }
        break;
    case 1:
    case 2:
        for (int i = 0; i < 4096 && pipe != nullptr; i++) {
            uint32_t count = 0;
            fileSpec_t *spec = jnlNextExpireResp(nullptr, &pipe, data[0] % 4 == 2 ? &count : nullptr);
            if (spec == nullptr)
                break;
            fmDeleteFileSpec(spec);
        }
        break;
    default:
        for (int i = 0; i < 4096; i++) {
            uint8_t buffer[JNL_MAX_VERB];
            uint32_t length = 0;
            if (jnlRead(nullptr, pipe, buffer, &length) != 0)
                break;
            if (length < 8 || length > JNL_MAX_VERB)
                abort();
        }
        break;
    }
    jnlClose(nullptr, pipe);
    return 0;
}
