// The buffer descriptors a shared-memory server puts into the message
// queues, as the transport of the shared-memory method takes them: full
// buffers to read verbs from and empty buffers to write verbs into, each
// checked against the segment before a byte of it is touched.
//
// The target stands in for the server: its own System V segment, mapped
// between two inaccessible guard areas so that any byte read or written
// outside the segment stops the run, and its own four queues.  Input:
// byte 0 chooses reading (even) or writing (odd), bytes 1-2 (big-endian)
// the number of bytes moved, byte 3 the buffer size (in 256-byte steps);
// the rest are 16-byte descriptors in host order, all put into the queue
// that the operation takes buffers from, followed by one that names no
// buffer, so that the operation ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sanitizer/common_interface_defs.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include "foundation/memory_pools.h"
#include "session/comm_method.h"
#include "session/comm_object.h"
#include "session/comm_shm.h"

namespace {

constexpr size_t kSegment = 64 * 1024;
constexpr size_t kGuard = 64 * 1024;
constexpr size_t kMaxDescriptors = 400; // well within a queue's default room

struct Server {
    int queues[4] = {-1, -1, -1, -1}; // server full, server empty, client full, client empty
    int segment = -1;
    uint8_t *base = nullptr;
    Comm_p *comm = nullptr;
    SHM_GV gv{};
};

Server *server = nullptr;

void removeIpc() {
    if (server == nullptr)
        return;
    for (int &q : server->queues)
        if (q >= 0) {
            msgctl(q, IPC_RMID, nullptr);
            q = -1;
        }
}

Server *setUp() {
    if (server != nullptr)
        return server;
    mpPoolInit();
    server = new Server;
    atexit(removeIpc);
    __sanitizer_set_death_callback(removeIpc);
    for (int &q : server->queues)
        if ((q = msgget(IPC_PRIVATE, IPC_CREAT | 0600)) < 0)
            abort();
    server->segment = shmget(IPC_PRIVATE, kSegment, IPC_CREAT | 0600);
    if (server->segment < 0)
        abort();
    void *area = mmap(nullptr, kGuard + kSegment + kGuard, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED)
        abort();
    server->base = static_cast<uint8_t *>(area) + kGuard;
    if (shmat(server->segment, server->base, SHM_REMAP) != server->base)
        abort();
    shmctl(server->segment, IPC_RMID, nullptr); // goes with the process
    int pool = VUDP_CREATE(4);
    server->comm = commNewCommMethod(pool);
    if (server->comm == nullptr)
        abort();
    return server;
}

void drain(int queue) {
    shmQueueMsg msg;
    while (msgrcv(queue, &msg, sizeof msg.desc, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    size_t count = (size - 4) / sizeof(shmBufDesc);
    if (count > kMaxDescriptors)
        return 0;
    Server *s = setUp();
    bool writing = data[0] & 1;
    uint32_t length = (uint32_t(data[1]) << 8) | data[2];
    uint32_t bufSize = 256u * (1 + data[3] % 64);

    SHM_GV &gv = s->gv;
    gv = SHM_GV{};
    gv.magic = SHM_MAGIC;
    gv.segBase = s->base;
    gv.segSize = kSegment;
    gv.segAttached = 1;
    gv.srvQueues[0] = s->queues[0];
    gv.srvQueues[1] = s->queues[1];
    gv.cliQueues[0] = s->queues[2];
    gv.cliQueues[1] = s->queues[3];
    gv.bufSize = bufSize;
    gv.protocol = 1;
    gv.peerUid = -1;
    s->comm->shmTransport = &gv;

    // The server's descriptors, then one past every buffer.
    int queue = writing ? gv.cliQueues[1] : gv.srvQueues[0];
    for (size_t i = 0; i < count; i++) {
        shmQueueMsg msg;
        msg.mtype = SHM_MSG_TYPE;
        memcpy(&msg.desc, data + 4 + i * sizeof(shmBufDesc), sizeof msg.desc);
        if (msgsnd(queue, &msg, sizeof msg.desc, IPC_NOWAIT) != 0)
            abort();
    }
    shmQueueMsg end;
    end.mtype = SHM_MSG_TYPE;
    end.desc = shmBufDesc{0, 0xFFFFFFFFu, bufSize, 0};
    if (msgsnd(queue, &end, sizeof end.desc, IPC_NOWAIT) != 0)
        abort();

    std::vector<uint8_t> buffer(length + 1, 0x5A);
    if (writing) {
        if (psShmWrite(s->comm, buffer.data(), length) == 0)
            psShmFlush(s->comm);
    } else {
        int got = psShmRead(s->comm, buffer.data(), length);
        if (got >= 0 && static_cast<uint32_t>(got) != length)
            abort(); // a read is whole or fails
    }
    s->comm->shmTransport = nullptr;
    for (int q : s->queues)
        drain(q);
    return 0;
}
