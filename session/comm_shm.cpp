// The shared-memory communication method: set-up conversation, buffer
// descriptors on the message queues, sending by copy or by whole pool
// buffers, receiving, and the close handshake.
#include "session/comm_shm.h"

#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/error_text.h"
#include "foundation/fifo.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/sockets.h"
#include "platform/threads.h"
#include "session/comm_options.h"
#include "session/comm_tcp.h"

// Passed with the line number to the message and memory calls of this file, so that they can name
// the place they were called from.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int RC_NO_MEMORY = 102;
constexpr unsigned DATA_TRACE_EDGE = 96;

shmCommInfo_t *infoOf(Comm_p *comm) {
    return reinterpret_cast<shmCommInfo_t *>(comm->commInfo);
}

// Null before an open and again after releaseTransport, so the entry functions test it before they
// use the record.
SHM_GV *gvOf(Comm_p *comm) {
    return static_cast<SHM_GV *>(comm->shmTransport);
}

unsigned hexOf(const void *p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// The failed mark is final for a record: nothing here resets it, and only a new open starts with a
// cleared one. magic is zeroed just before the record is freed.
bool usable(const SHM_GV *gv) {
    return gv != nullptr && gv->magic == SHM_MAGIC && !gv->failed;
}

// The flag belongs to the session and is read through the pointer on each call. negotiate sets it
// to 1 for protocol 4, which switches sending and receiving from copying to handing over whole
// buffers.
bool pooled(const SHM_GV *gv) {
    return gv->pooledFlag != nullptr && *gv->pooledFlag == 1;
}

// Takes the error number as an argument because the callers save errno first; a message call in
// between could overwrite it.
void traceErrno(int e) {
    OSStringError texts;
    const char *t = texts.psGetErrorTranslation(static_cast<unsigned>(e));
    trNlsPrintf(trSrcFile, __LINE__, 21129, e, t != nullptr ? t : "");
}

// ---- the set-up connection --------------------------------------------------

bool sendBytes(Comm_p *comm, const void *data, size_t length) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (length > 0) {
        // A send may take only part of the data, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        ssize_t sent = psTcpSend(comm, p, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        p += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// Exactly length bytes; the count read before the end of the stream, an
// error or the set-up time-out in *got.  A server that accepts the set-up
// connection and says nothing does not hold the client for ever: each wait
// for more bytes ends after the set-up time-out (commSetupSeconds).
bool recvBytes(Comm_p *comm, void *buffer, size_t length, size_t *got = nullptr) {
    auto *p = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    const unsigned seconds = commSetupSeconds();
    while (done < length) {
        // The time-out applies to one wait, not to the whole read: a server that keeps sending
        // single bytes starts a new wait with each of them.
        if (psIsSocketReady(comm, sessReceiving, seconds, 0, 0) != 1) {
            TRACE(TR_COMM, "psShmOpen: nothing from the server within %u seconds\n", seconds);
            break;
        }
        ssize_t n = psTcpRecv(comm, p + done, length - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (got != nullptr)
        *got = done;
    return done == length;
}

bool sendU32(Comm_p *comm, uint32_t value) {
    // Words go out in host byte order, which suits two processes on one machine. The greeting and
    // the negotiate request are the exceptions and use network order.
    return sendBytes(comm, &value, sizeof value);
}

bool recvU32(Comm_p *comm, uint32_t *value) {
    return recvBytes(comm, value, sizeof *value);
}

void closeSetup(Comm_p *comm) {
    // Resetting the descriptor and the flag makes a second call harmless, and psShmClose takes -1
    // as the sign that no set-up connection exists.
    if (comm->useV4 && comm->sock != -1)
        psTcpClosesocket(comm);
    comm->sock = -1;
    comm->useV4 = 0;
}

// A socket connected to 127.0.0.1 on SHMPORT: 0 or SHM_RC_CONNECT.
int connectSetup(Comm_p *comm) {
    // Both descriptors and flags are reset because the tcp wrappers pick a socket by them. This
    // conversation uses IPv4 only, which is also what shmLoopbackPeerUid requires.
    comm->sock = comm->sock6 = -1;
    comm->useV4 = comm->useV6 = 0;
    int s = psTcpSocket(comm, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_COMM, 21125, errno);
        return SHM_RC_CONNECT;
    }
    comm->sock = s;
    comm->useV4 = 1;
    trNlsPrintf(trSrcFile, __LINE__, 21126, s);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(infoOf(comm)->port));
    int rc;
    do {
        rc = psTcpConnect(comm, &addr, sizeof addr, nullptr, 0);
    } while (rc != 0 && comm->lastError == EINTR);
    if (rc != 0) {
        int e = comm->lastError;
        trNlsPrintf(trSrcFile, __LINE__, 21128, infoOf(comm)->port);
        traceErrno(e);
        closeSetup(comm);
        return SHM_RC_CONNECT;
    }
    trNlsPrintf(trSrcFile, __LINE__, 21130, infoOf(comm)->port);
    return 0;
}

// ---- queues and buffers ------------------------------------------------------

void removeQueue(int &id) {
    if (id != -1) {
        // IPC_RMID takes effect at once: processes blocked on the queue wake with an error.
        // Setting the id to -1 through the reference keeps later clean-up from removing it again.
        msgctl(id, IPC_RMID, nullptr);
        id = -1;
    }
}

// The four queues in the order client full, client empty, server full,
// server empty.
void removeAllQueues(SHM_GV *gv) {
    removeQueue(gv->cliQueues[0]);
    removeQueue(gv->cliQueues[1]);
    removeQueue(gv->srvQueues[0]);
    removeQueue(gv->srvQueues[1]);
}

bool recordOutstanding(SHM_GV *gv, uint8_t *buffer) {
    // A null entry is a free slot, so the order in the array says nothing about the order in which
    // buffers were handed out.
    for (auto &slot : gv->outstanding) {
        if (slot == nullptr) {
            slot = buffer;
            return true;
        }
    }
    // Never lose track of a buffer the server holds: no room is a failure.
    TRACE(TR_COMM, "shm: no slot left to record BUFFER %x\n", hexOf(buffer));
    gv->failed = 1;
    return false;
}

bool forgetOutstanding(SHM_GV *gv, uint8_t *buffer) {
    for (auto &slot : gv->outstanding) {
        if (slot == buffer) {
            slot = nullptr;
            return true;
        }
    }
    return false;
}

// The buffer a descriptor from the server names, checked against the
// segment: null (and failed set) when it does not lie inside, holds more
// data than it can, or is not a buffer of the pool on a pooled session.
uint8_t *bufferOf(SHM_GV *gv, const shmBufDesc &d) {
    // The sum is made in 64 bits so that it can't wrap. Offset 0xFFFFFFF0 with capacity 0x20 gives
    // 0x100000010 and is refused, where 32 bits would give 0x10 and pass.
    uint64_t end = uint64_t(d.offset) + d.capacity;
    bool ok = d.capacity <= gv->bufSize && d.length <= d.capacity && end <= gv->segSize;
    // On a pooled session the offset must be the start of a buffer: 0x200010 is the third one,
    // while 0x200000 lies inside the second and is refused. The address then equals the one
    // recorded when the buffer was handed out.
    if (ok && pooled(gv))
        ok = d.offset % COMM_VERB_BUFFER_SIZE == 0;
    if (!ok) {
        TRACE(TR_COMM,
              "shm: descriptor out of bounds: offset %u, capacity %u, length %u, segment %llu\n",
              d.offset, d.capacity, d.length, (unsigned long long)gv->segSize);
        gv->failed = 1;
        return nullptr;
    }
    return gv->segBase + d.offset;
}

bool queueSend(SHM_GV *gv, int queue, const shmBufDesc &d) {
    shmQueueMsg msg;
    msg.mtype = SHM_MSG_TYPE;
    msg.desc = d;
    for (;;) {
        // The size counts the descriptor without mtype, as msgsnd demands. With flags 0 the call
        // waits while the queue is full.
        if (msgsnd(queue, &msg, sizeof msg.desc, 0) == 0)
            return true;
        if (errno != EINTR) {
            TRACE(TR_COMM, "shm: msgsnd on queue %d failed, errno %d\n", queue, errno);
            gv->failed = 1;
            return false;
        }
        // After a signal the call is repeated only while the record is still open and working;
        // otherwise the thread would go back to waiting on a finished connection.
        if (gv->magic != SHM_MAGIC || gv->failed)
            return false;
    }
}

bool queueRecv(SHM_GV *gv, int queue, shmBufDesc *d) {
    shmQueueMsg msg;
    for (;;) {
        // Cleared on each round, so a message shorter than a descriptor leaves zeros and no stack
        // contents. MSG_NOERROR cuts a longer one to the descriptor's size instead of failing.
        std::memset(&msg, 0, sizeof msg);
        ssize_t n = msgrcv(queue, &msg, sizeof msg.desc, SHM_MSG_TYPE, MSG_NOERROR);
        if (n >= 0) {
            *d = msg.desc;
            return true;
        }
        if (errno != EINTR) {
            TRACE(TR_COMM, "shm: msgrcv on queue %d failed, errno %d\n", queue, errno);
            gv->failed = 1;
            return false;
        }
        if (gv->magic != SHM_MAGIC || gv->failed)
            return false;
    }
}

// One descriptor from a queue and the buffer it names (checked); a pool
// buffer must be one the server was handed, or it would enter the pool
// twice.  1 success, 0 failure.
int takeBuffer(SHM_GV *gv, int queue, shmBufDesc *desc, uint8_t **buffer, const char *what) {
    // The descriptor lands in writeDesc or readDesc and stays there, because the matching put
    // function sends that same field back. *buffer is set only on success.
    if (!usable(gv) || !queueRecv(gv, queue, desc))
        return 0;
    uint8_t *b = bufferOf(gv, *desc);
    if (b == nullptr)
        return 0;
    // Unpooled sessions record nothing, so there a missing entry is normal. On a pooled session
    // the entry is cleared here, and a second message for the same buffer finds none and fails the
    // connection.
    if (!forgetOutstanding(gv, b) && pooled(gv)) {
        TRACE(TR_COMM, "%s: BUFFER %x was not handed out\n", what, hexOf(b));
        gv->failed = 1;
        return 0;
    }
    *buffer = b;
    return 1;
}

// The four buffer functions: 1 success, 0 failure.
int get_empty_buffer(SHM_GV *gv, uint8_t **buffer) {
    // The client's empty queue brings buffers that may be filled. The caller completes writeDesc,
    // mainly its length, before put_full_buffer sends it.
    return takeBuffer(gv, gv->cliQueues[1], &gv->writeDesc, buffer, "get_empty_buffer");
}

int put_full_buffer(SHM_GV *gv, uint8_t *buffer) {
    // What the server learns comes from writeDesc alone; the buffer argument serves only for the
    // record. Both must name the same buffer.
    if (!usable(gv) || !queueSend(gv, gv->cliQueues[0], gv->writeDesc))
        return 0;
    if (pooled(gv) && !recordOutstanding(gv, buffer))
        return 0;
    return 1;
}

int get_full_buffer(SHM_GV *gv, uint8_t **buffer) {
    return takeBuffer(gv, gv->srvQueues[0], &gv->readDesc, buffer, "get_full_buffer");
}

int put_empty_buffer(SHM_GV *gv, uint8_t *buffer) {
    // Gives the server a buffer to fill, described by readDesc as it stands. shm_recv returns the
    // one just read, while shm_recv_buff first rewrites readDesc for a replacement.
    if (!usable(gv) || !queueSend(gv, gv->srvQueues[1], gv->readDesc))
        return 0;
    if (pooled(gv) && !recordOutstanding(gv, buffer))
        return 0;
    return 1;
}

// A free buffer of the pool without waiting; null when there is none.
uint8_t *takeFreeBuffer(SHM_GV *gv) {
    fifoObject *pool = gv->freeBuffers;
    // The count is tested first because fifoQget waits on an empty queue, and a thread in the
    // middle of an exchange with the server must not block here.
    if (pool == nullptr || pool->fifoQreturnNumEntries(pool) == 0)
        return nullptr;
    void *item = nullptr;
    if (pool->fifoQget(pool, &item) != 0 || item == nullptr)
        return nullptr;
    if (item == DEATHTOKEN) {
        // The end marker goes back so that a thread waiting in comGetBuff still gets it.
        pool->fifoQpush(pool, item, 1);
        return nullptr;
    }
    return static_cast<uint8_t *>(item);
}

uint32_t offsetOf(const SHM_GV *gv, const uint8_t *buffer) {
    // Offsets go over the queues because the two processes may map the segment at different
    // addresses. The buffer must lie in the segment.
    return static_cast<uint32_t>(buffer - gv->segBase);
}

// Primes a pair's empty queue with two pool buffers.
bool primeEmptyQueue(SHM_GV *gv, int queue) {
    // These two buffers are the server's starting credit. Both pairs together use four, out of the
    // eight or more that negotiate asks the pool for.
    for (uint32_t i = 0; i < 2; ++i) {
        uint8_t *b = takeFreeBuffer(gv);
        if (b == nullptr)
            return false;
        shmBufDesc d{i, offsetOf(gv, b), gv->bufSize, 0};
        if (!queueSend(gv, queue, d) || !recordOutstanding(gv, b)) {
            gv->freeBuffers->fifoQpush(gv->freeBuffers, b, 1);
            return false;
        }
    }
    return true;
}

// True when the IPC object was made by the user the kernel reports for the
// server: the server must not make the client use, or remove, queues or
// segments of other processes by naming their keys or ids.
bool madeByServer(const SHM_GV *gv, uid_t creator, const char *what, int id) {
    // The test uses the creator, which unlike the owner can't be changed with IPC_SET. An unknown
    // peer (-1) matches nobody, so without the kernel's answer no queue is accepted.
    if (gv->peerUid >= 0 && creator == static_cast<uid_t>(gv->peerUid))
        return true;
    TRACE(TR_COMM, "psShmOpen: %s %d was made by user %u, not by the server (user %ld)\n", what,
          id, static_cast<unsigned>(creator), gv->peerUid);
    return false;
}

// One queue by the key the server named (which: 1 full, 2 empty), checked
// to be the server's: its id, or -1.
int lookUpQueue(const SHM_GV *gv, key_t key, int which) {
    int id = msgget(key, 0);
    struct msqid_ds ds;
    if (id == -1 || msgctl(id, IPC_STAT, &ds) != 0) {
        int e = errno;
        trNlsPrintf(trSrcFile, __LINE__, 21136, which);
        traceErrno(e);
        return -1;
    }
    // A queue made by someone else is reported as -1, so its id never reaches the record and the
    // clean-up can't remove it.
    return madeByServer(gv, ds.msg_perm.cuid, "queue", id) ? id : -1;
}

// Looks up one queue pair by its keys and, for a pooled session, primes its
// empty queue: true, or false with the pair's queues removed (only queues
// found to be the server's are ever removed).
bool open_buffer_pool(SHM_GV *gv, key_t fullKey, key_t emptyKey, int ids[2]) {
    ids[0] = lookUpQueue(gv, fullKey, 1);
    if (ids[0] == -1)
        return false;
    ids[1] = lookUpQueue(gv, emptyKey, 2);
    if (ids[1] == -1) {
        // removeQueue also sets the entry to -1, so releaseTransport later skips this queue.
        removeQueue(ids[0]);
        return false;
    }
    if (pooled(gv) && !primeEmptyQueue(gv, ids[1])) {
        TRACE(TR_COMM, "open_buffer_pool: no buffer to prime queue %d\n", ids[1]);
        removeQueue(ids[0]);
        removeQueue(ids[1]);
        return false;
    }
    return true;
}

// Every buffer recorded as held by the server goes back to the pool.
void returnOutstanding(SHM_GV *gv) {
    for (int i = 0; i < SHM_OUTSTANDING_SLOTS; ++i) {
        uint8_t *b = gv->outstanding[i];
        if (b == nullptr)
            continue;
        TRACE(TR_COMMDETAIL, "Return_empty_buffers, returning BUFFER %x in index %d\n", hexOf(b),
              i);
        // These buffers went to the server and were not given back; without this step a reopened
        // connection would find its pool short.
        if (gv->freeBuffers != nullptr)
            gv->freeBuffers->fifoQpush(gv->freeBuffers, b, 1);
        gv->outstanding[i] = nullptr;
    }
}

void detachSegment(SHM_GV *gv) {
    // Only a segment attached with shmat in psShmOpen is detached. On protocol 4 segBase points
    // into the client's own pool, which belongs to the connection object and outlives this record.
    if (gv->segAttached && gv->segBase != nullptr)
        shmdt(gv->segBase);
    gv->segAttached = 0;
    gv->segBase = nullptr;
}

// Everything a transport record holds, on every failure path of the open
// and at the close: buffers back to the pool, the server's segment
// detached, the queues removed when asked, the record freed.
void releaseTransport(Comm_p *comm, SHM_GV *gv, bool removeQueues) {
    // Buffers are returned first, while the record can still name them. Clearing magic comes
    // before the free, and the pointer in the connection is cleared last, so a later call finds no
    // transport.
    if (pooled(gv))
        returnOutstanding(gv);
    detachSegment(gv);
    if (removeQueues)
        removeAllQueues(gv);
    gv->magic = 0;
    vudFree(gv, trSrcFile, __LINE__);
    comm->shmTransport = nullptr;
}

uint64_t segmentSize(int id) {
    struct shmid_ds ds;
    // A size of 0 after a failure makes bufferOf refuse any descriptor of non-zero capacity, and
    // sendPoolBuffer any buffer.
    return shmctl(id, IPC_STAT, &ds) == 0 ? uint64_t(ds.shm_segsz) : 0;
}

void traceData(const char *what, const uint8_t *data, uint32_t length) {
    // Leaves early when neither trace class is on. Long data is cut, so a read of 5000 bytes dumps
    // its first 96.
    if (!(TR_COMMDETAIL || TR_COMMFULL) || length == 0)
        return;
    TRACE(TR_COMMDETAIL, "%s: %u bytes\n", what, length);
    trPrintFormattedDump(const_cast<uint8_t *>(data),
                         length < DATA_TRACE_EDGE ? length : DATA_TRACE_EDGE, 16);
}

// The owner the server asks for the client's pool segment: given only to
// the user the kernel reports at the other end of the set-up connection,
// never to a user id the server merely names.
void changeSegmentOwner(Comm_p *comm, SHM_GV *gv, uint32_t owner) {
    // The server sends 0 when it wants no change of owner.
    if (owner == 0)
        return;
    if (gv->peerUid < 0 || static_cast<uint32_t>(gv->peerUid) != owner) {
        TRACE(TR_COMM,
              "psShmOpen: the server asked to own the segment as user %u, but runs as %ld; "
              "the owner stays\n",
              owner, gv->peerUid);
        return;
    }
    struct shmid_ds ds;
    // The current settings are read first because IPC_SET writes owner, group and mode together.
    // Mode 0600 then limits access to the owner and the creator, so this client keeps its own.
    if (shmctl(comm->shmId, IPC_STAT, &ds) != 0) {
        TRACE(TR_COMM, "shmctl: %s\n", std::strerror(errno));
        return;
    }
    ds.shm_perm.uid = owner;
    ds.shm_perm.mode = 0600;
    if (shmctl(comm->shmId, IPC_SET, &ds) != 0)
        TRACE(TR_COMM, "shmctl: %s\n", std::strerror(errno));
}

// Steps 4 to 7 of the conversation after the capability word: the protocol
// chosen and announced.  0, SHM_RC_FAILED or a buffer-pool code.
int negotiate(Comm_p *comm, SHM_GV *gv, uint32_t capability) {
    uint8_t offer = 0;
    std::memcpy(&offer, &capability, 1); // the first byte as it arrived
    // The test setting hides everything but the two lowest offer bits.
    if (TEST_SHM_SERVER_CTL.set)
        offer &= 0x03;
    uint32_t protocol;
    bool whole = (offer & SHM_OFFER_PROTOCOL4) && (comm->shmAddr != nullptr || comm->shmPoolFlag);
    if (whole) {
        // Made now, or cleaned of the markers the last connection's end left.
        comm->shmPoolFlag = 1;
        // shmPoolFlag had to be set before this call, since allocateBufferPool chooses between
        // segment and heap by it.
        int rc = allocateBufferPool(comm, 8);
        if (rc != 0)
            return rc;
        // A heap pool left from an earlier open cannot serve the server.
        whole = comm->shmAddr != nullptr;
    }
    if (whole) {
        comm->shmPoolFlag = 1;
        if (gv->pooledFlag != nullptr)
            *gv->pooledFlag = 1;
        gv->freeBuffers = comm->freeBufQueue;
        // segAttached stays 0 here: the segment is the pool's, and detachSegment must leave it
        // alone.
        gv->segBase = static_cast<uint8_t *>(comm->shmAddr);
        gv->segSize = segmentSize(comm->shmId);
        protocol = 4;
    } else {
        comm->shmPoolFlag = 0;
        // Here data is copied through the server's segment, so a pool is needed only when the
        // session asked for extra buffers; with the flag at 0 a new one comes from the heap.
        if (comm->extraBuffers != 0) {
            int rc = allocateBufferPool(comm, 8);
            if (rc != 0)
                return rc;
        }
        protocol = (offer & SHM_OFFER_PROTOCOL2) ? 2 : 1;
    }
    // The number decides which words follow, and both ends must agree on them. Protocol 1 sends
    // just itself, 2 adds the user id, and 4 also sends the segment id and reads back the wanted
    // owner.
    gv->protocol = protocol;
    TRACE(TR_COMM, "We're going to use protocol <%X>\n", protocol);
    if (!sendU32(comm, protocol))
        return SHM_RC_FAILED;
    if (protocol >= 2 && !sendU32(comm, static_cast<uint32_t>(geteuid())))
        return SHM_RC_FAILED;
    if (protocol == 4) {
        if (!sendU32(comm, static_cast<uint32_t>(comm->shmId)))
            return SHM_RC_FAILED;
        uint32_t owner = 0;
        if (!recvU32(comm, &owner))
            return SHM_RC_FAILED;
        changeSegmentOwner(comm, gv, owner);
    }
    return 0;
}

} // namespace

// ---- shared helper -----------------------------------------------------------

int shmLoopbackPeerUid(int sock, uid_t *uid) {
    // Asks the kernel over a sock_diag netlink socket for the TCP socket at the other end and
    // takes the user id from its entry. Nothing the peer says about itself is used. *uid is
    // written only when the result is 0.
    sockaddr_in local, remote;
    socklen_t l = sizeof local, r = sizeof remote;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &l) != 0 ||
        getpeername(sock, reinterpret_cast<sockaddr *>(&remote), &r) != 0 ||
        local.sin_family != AF_INET || remote.sin_family != AF_INET ||
        remote.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        return -1;
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return -1;
    // Two seconds at most for the kernel's answer, so the open can't hang on this query.
    timeval wait{2, 0};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query;
    std::memset(&query, 0, sizeof query);
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = 1;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    // The other end's socket: its source is our peer, its destination us.
    query.request.id.idiag_sport = remote.sin_port;
    query.request.id.idiag_dport = local.sin_port;
    query.request.id.idiag_src[0] = remote.sin_addr.s_addr;
    query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    // The cookies would name one particular socket; without them the kernel searches by addresses
    // and ports alone.
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    int rc = -1;
    if (sendto(nl, &query, sizeof query, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof query)) {
        alignas(nlmsghdr) uint8_t answer[8192];
        ssize_t n = recv(nl, answer, sizeof answer, 0);
        auto *h = reinterpret_cast<nlmsghdr *>(answer);
        int left = static_cast<int>(n);
        // NLMSG_OK without its mixed-sign comparison.
        auto whole = [](const nlmsghdr *m, int length) {
            return length >= static_cast<int>(sizeof(nlmsghdr)) &&
                   m->nlmsg_len >= sizeof(nlmsghdr) &&
                   m->nlmsg_len <= static_cast<unsigned>(length);
        };
        for (; n > 0 && whole(h, left); h = NLMSG_NEXT(h, left)) {
            // An error message from the kernel has another type and ends the search with -1.
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                break;
            const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            // The ports of the answer are compared with those asked for before the user id is
            // believed.
            if (m->id.idiag_sport == remote.sin_port && m->id.idiag_dport == local.sin_port) {
                *uid = m->idiag_uid;
                rc = 0;
            }
            // The query names a single socket, so only the first message is looked at.
            break;
        }
    }
    close(nl);
    return rc;
}

SHM_GV *shmTransportOf(Comm_p *comm) {
    return gvOf(comm);
}

// ---- transport ---------------------------------------------------------------

int psShmOpen(Comm_p *comm) {
    const uid_t euid = geteuid();
    // The connection lock lives with the object (comm_tcp.h).
    MutexDesc *lock = commConnectionLock(comm);
    auto *gv = static_cast<SHM_GV *>(vudMalloc(sizeof(SHM_GV), trSrcFile, __LINE__));
    if (gv == nullptr || lock == nullptr) {
        if (gv != nullptr)
            vudFree(gv, trSrcFile, __LINE__);
        return RC_NO_MEMORY;
    }
    std::memset(static_cast<void *>(gv), 0, sizeof *gv);
    gv->magic = SHM_MAGIC;
    // The pointer comes from the option block, so setCommInfo has to run before the open. The flag
    // itself is changed only if protocol 4 is agreed.
    gv->pooledFlag = infoOf(comm)->methodOwnsFlag;
    // Zero is a valid queue id, so the zero-filled entries must become -1 before any failure path
    // may look at them.
    gv->srvQueues[0] = gv->srvQueues[1] = gv->cliQueues[0] = gv->cliQueues[1] = -1;
    gv->peerUid = -1;
    comm->shmTransport = gv;
    // Fills the table of socket calls in the connection; it has to come before connectSetup.
    psLoadSocketFunctions(comm);
    TRACE(TR_COMM, "psShmOpen: effective user id %u\n", static_cast<unsigned>(euid));

    bool negotiationFailed = false;
    uint32_t serverStatus = 1;
    // A new connection is made when the greeting is not zero or the negotiation broke off. The
    // limit keeps a server that always answers so from holding the client in this loop.
    for (int connection = 1;; ++connection) {
        if (connection > SHM_SETUP_CONNECTIONS) {
            TRACE(TR_COMM, "psShmOpen: no usable set-up after %d connections\n",
                  SHM_SETUP_CONNECTIONS);
            // No queue has been opened during this loop, so there is none to remove on its failure
            // paths.
            releaseTransport(comm, gv, false);
            return SHM_RC_FAILED;
        }
        int rc = connectSetup(comm);
        if (rc != 0) {
            releaseTransport(comm, gv, false);
            return rc;
        }
        uid_t peer = 0;
        // Looked up anew for each connection, since another process may have answered this time.
        // The later checks of queues, segments and the owner request all compare with this value.
        gv->peerUid = shmLoopbackPeerUid(comm->sock, &peer) == 0 ? long(peer) : -1;
        TRACE(TR_COMM, "psShmOpen: the server runs as user %ld\n", gv->peerUid);

        uint8_t greeting[4];
        if (!recvBytes(comm, greeting, sizeof greeting)) {
            TRACE(TR_COMM, "psShmOpen: no greeting from the server\n");
            closeSetup(comm);
            releaseTransport(comm, gv, false);
            return SHM_RC_FAILED;
        }
        // The bytes are joined with the highest first: 00 00 00 02 reads as 2. Only 0 lets the
        // set-up go on.
        uint32_t greet = uint32_t(greeting[0]) << 24 | uint32_t(greeting[1]) << 16 |
                         uint32_t(greeting[2]) << 8 | greeting[3];
        if (greet != 0) {
            TRACE(TR_COMM, "psShmOpen: greeting %u, connecting again\n", greet);
            closeSetup(comm);
            continue;
        }
        gv->bufSize = SHM_BUFFER_SIZE;
        // The previous connection broke off during negotiation, so this one skips it. Protocol 0
        // then follows the path on which the server supplies the segment.
        if (negotiationFailed) {
            gv->protocol = 0;
            comm->shmPoolFlag = 0;
            break;
        }
        uint32_t request = htonl(SHM_NEGOTIATE_REQUEST);
        TRACE(TR_COMM, "Start negotiations with protocol <%X>\n", SHM_NEGOTIATE_REQUEST);
        uint32_t capability = 0;
        size_t got = 0;
        // Three of the four bytes are sent; in network order these are the high-order ones. The
        // capability word that comes back stays as it arrived.
        if (!sendBytes(comm, &request, 3) || !recvBytes(comm, &capability, 4, &got)) {
            TRACE(TR_COMM, "Shared memory negotiate error, bytes Read: %d\n",
                  static_cast<int>(got));
            closeSetup(comm);
            negotiationFailed = true;
            continue;
        }
        rc = negotiate(comm, gv, capability);
        if (rc != 0) {
            closeSetup(comm);
            releaseTransport(comm, gv, false);
            return rc;
        }
        break;
    }

    // Steps 8 to 10.
    uint32_t serverSeg = 0;
    uint32_t keys[4] = {}; // server full, server empty, client full, client empty
    // The && chain fixes the order of the conversation: buffer size out, then status, segment id
    // and keys in. On protocol 4 the segment id is left out, because the client has already sent
    // its own.
    bool talked = sendU32(comm, gv->bufSize) && recvU32(comm, &serverStatus) &&
                  (gv->protocol == 4 || recvU32(comm, &serverSeg)) &&
                  recvBytes(comm, keys, sizeof keys);
    uint32_t clientStatus = 0;
    bool accessRefused = false;
    if (!talked) {
        clientStatus = 1;
    } else {
        TRACE(TR_COMM,
              "psshmopen received srvFullKey %x, srvEmptyKey %x, cliFullKey %x, cliEmptyKey %x\n",
              keys[0], keys[1], keys[2], keys[3]);
        if (serverStatus != 0)
            clientStatus = 1;
    }
    if (clientStatus == 0 && gv->protocol != 4) {
        const int seg = static_cast<int>(serverSeg);
        struct shmid_ds ds;
        void *at = reinterpret_cast<void *>(-1);
        // Setting errno sends a foreign segment down the same failure path as a failed shmat.
        // EPERM rather than EACCES makes the result SHM_RC_FAILED, not SHM_RC_ACCESS.
        if (shmctl(seg, IPC_STAT, &ds) == 0 && !madeByServer(gv, ds.shm_perm.cuid, "segment", seg))
            errno = EPERM;
        else
            at = shmat(seg, nullptr, 0);
        if (at == reinterpret_cast<void *>(-1)) {
            int e = errno;
            trNlsPrintf(trSrcFile, __LINE__, 21137, static_cast<int>(serverSeg));
            traceErrno(e);
            clientStatus = 1;
            accessRefused = e == EACCES;
        } else {
            gv->segBase = static_cast<uint8_t *>(at);
            gv->segAttached = 1;
            gv->segSize = segmentSize(static_cast<int>(serverSeg));
        }
    }
    if (clientStatus == 0 && gv->segBase != nullptr) {
        // The server's pair is opened first. If the client's pair then fails, the first pair is
        // still in the record and releaseTransport removes it below.
        if (!open_buffer_pool(gv, static_cast<key_t>(keys[0]), static_cast<key_t>(keys[1]),
                              gv->srvQueues) ||
            !open_buffer_pool(gv, static_cast<key_t>(keys[2]), static_cast<key_t>(keys[3]),
                              gv->cliQueues)) {
            gv->failed = 1;
            clientStatus = 1;
        }
    } else if (clientStatus == 0) {
        clientStatus = 1;
    }
    // Step 11.
    bool sent = talked && sendU32(comm, clientStatus);
    // The open succeeds only if the server was told so. The set-up connection stays open for the
    // session, because psShmClose holds its handshake on it.
    if (clientStatus == 0 && sent)
        return 0;
    TRACE(TR_COMM, "psShmOpen: set-up failed (server status %u, client status %u)\n",
          serverStatus, clientStatus);
    closeSetup(comm);
    releaseTransport(comm, gv, true);
    return accessRefused ? SHM_RC_ACCESS : SHM_RC_FAILED;
}

int psShmClose(Comm_p *comm) {
    SHM_GV *gv = gvOf(comm);
    // Without a socket no handshake is possible, but a record that is left must still be released.
    if (comm->sock == -1 || gv == nullptr) {
        if (gv != nullptr)
            releaseTransport(comm, gv, true);
        return 0;
    }
    // The wait is tried only on a working connection; after a failure the server may never send
    // the word, and the close would just lose that time.
    bool handshake = !comm->connFailed && !gv->failed &&
                     psIsSocketReady(comm, sessReceiving, SHM_CLOSE_WAIT_SECONDS, 0, 0) == 1;
    uint8_t word[4];
    // The server's word is echoed unchanged. If either half fails, the client can't count on the
    // server's clean-up and removes the queues itself.
    if (handshake && recvBytes(comm, word, sizeof word) && sendBytes(comm, word, sizeof word)) {
        // The server removes its queues.
        releaseTransport(comm, gv, false);
    } else {
        TRACE(TR_COMM, "psShmClose: no close handshake; removing the queues\n");
        releaseTransport(comm, gv, true);
    }
    closeSetup(comm);
    return 0;
}

namespace {

// Sends a whole pool buffer (pooled session): 0 or -1.
int sendPoolBuffer(SHM_GV *gv, uint8_t *data, uint32_t size) {
    // The data must be the start of a pool buffer, for only then can the server address it. An
    // address 16 bytes into a buffer is refused before any queue is touched.
    if (data < gv->segBase || uint64_t(data - gv->segBase) + COMM_VERB_BUFFER_SIZE > gv->segSize ||
        (data - gv->segBase) % COMM_VERB_BUFFER_SIZE != 0 || size > gv->bufSize) {
        TRACE(TR_COMM, "shm_send: BUFFER %x of %u bytes is not a buffer of the pool\n",
              hexOf(data), size);
        return -1;
    }
    uint8_t *credit = nullptr;
    // One buffer comes back from the server for the one that goes out, so the number it holds
    // stays level. This also slows a fast sender, which waits here until the server returns one.
    if (!get_empty_buffer(gv, &credit))
        return -1;
    gv->freeBuffers->fifoQpush(gv->freeBuffers, credit, 1);
    // The descriptor still names the returned buffer, so it is rewritten for the caller's. After
    // success that buffer is the server's and must not be reused by the caller.
    gv->writeDesc.offset = offsetOf(gv, data);
    gv->writeDesc.capacity = gv->bufSize;
    gv->writeDesc.length = size;
    return put_full_buffer(gv, data) ? 0 : -1;
}

int sendHeld(SHM_GV *gv, uint8_t *start) {
    gv->writeDesc.length = static_cast<uint32_t>(gv->outPos - start);
    // Cleared before the send, so even after a failure no later write adds to this buffer.
    gv->haveWriteBuf = 0;
    return put_full_buffer(gv, start) ? 0 : -1;
}

uint8_t *heldWriteStart(SHM_GV *gv) {
    // Meaningful only while haveWriteBuf is set; the next get_empty_buffer changes the offset.
    return gv->segBase + gv->writeDesc.offset;
}

int shm_send(SHM_GV *gv, uint8_t *data, uint32_t size) {
    if (!usable(gv))
        return -1;
    if (pooled(gv))
        return sendPoolBuffer(gv, data, size);
    uint32_t done = 0;
    // Small writes gather in the held buffer. With 100-byte buffers and 30 bytes held, a write of
    // 250 first sends the 30, then two full buffers, and keeps the last 50 until the next write or
    // a flush.
    while (done < size) {
        if (!gv->haveWriteBuf) {
            uint8_t *b = nullptr;
            if (!get_empty_buffer(gv, &b))
                return -1;
            gv->haveWriteBuf = 1;
            gv->outPos = b;
        }
        uint8_t *start = heldWriteStart(gv);
        // A large write starts in a fresh buffer.
        if (size - done >= gv->bufSize && gv->outPos > start) {
            if (sendHeld(gv, start) != 0)
                return -1;
            continue;
        }
        uint32_t room = gv->writeDesc.capacity - static_cast<uint32_t>(gv->outPos - start);
        uint32_t piece = size - done < room ? size - done : room;
        std::memcpy(gv->outPos, data + done, piece);
        gv->outPos += piece;
        done += piece;
        // A full buffer goes out at once, so the next round always finds room.
        if (gv->outPos - start >= static_cast<long>(gv->writeDesc.capacity) &&
            sendHeld(gv, start) != 0)
            return -1;
    }
    return 0;
}

int shm_flush(SHM_GV *gv) {
    // Pooled sessions never hold a write buffer, so for them a flush ends here.
    if (!gv->haveWriteBuf)
        return 0;
    uint8_t *start = heldWriteStart(gv);
    if (gv->outPos <= start)
        return 0;
    if (sendHeld(gv, start) != 0) {
        TRACE(TR_COMM, "shm_flush: put full failed\n");
        return -1;
    }
    return 0;
}

int shm_recv(SHM_GV *gv, uint8_t *buffer, uint32_t size) {
    if (size == 0)
        return 0;
    uint32_t done = 0;
    while (done < size) {
        // Tested on each round because data left in the held buffer could otherwise be handed out
        // after the connection had failed.
        if (gv->failed)
            return -1;
        if (!gv->haveReadBuf) {
            uint8_t *b = nullptr;
            if (!get_full_buffer(gv, &b)) {
                TRACE(TR_COMM, "shm_recv: Error getting full buffer\n");
                return -1;
            }
            gv->haveReadBuf = 1;
            gv->inPos = b;
            gv->inRemaining = gv->readDesc.length;
        }
        uint32_t need = size - done;
        // What the caller doesn't take stays for the next read: from a 100-byte message a read of
        // 30 leaves inRemaining at 70 and the buffer held.
        uint32_t piece = gv->inRemaining < need ? gv->inRemaining : need;
        std::memcpy(buffer + done, gv->inPos, piece);
        done += piece;
        gv->inPos += piece;
        gv->inRemaining -= piece;
        // Return the buffer as soon as it is used up, or the server runs out of buffers to fill.
        // An empty message also passes here: it copies nothing, goes back, and the loop takes the
        // next.
        if (gv->inRemaining == 0) {
            gv->haveReadBuf = 0;
            if (!put_empty_buffer(gv, gv->segBase + gv->readDesc.offset))
                return -1;
        }
    }
    return static_cast<int>(size);
}

int shm_recv_buff(SHM_GV *gv, uint8_t **buffer) {
    uint8_t *b = nullptr;
    if (!get_full_buffer(gv, &b)) {
        TRACE(TR_COMM, "shm_recv_buff: Error getting full buffer\n");
        return -1;
    }
    // The received buffer goes to the caller, so the server gets another one in exchange. Without
    // a free one its credit would shrink, and the connection is failed instead.
    uint8_t *replacement = takeFreeBuffer(gv);
    if (replacement == nullptr) {
        TRACE(TR_COMM, "shm_recv_buff: no replacement buffer\n");
        gv->freeBuffers->fifoQpush(gv->freeBuffers, b, 1);
        gv->failed = 1;
        return -1;
    }
    // put_empty_buffer sends readDesc, which still describes the received buffer, so it must be
    // rewritten first.
    gv->readDesc.index = 0;
    gv->readDesc.offset = offsetOf(gv, replacement);
    gv->readDesc.capacity = gv->bufSize;
    gv->readDesc.length = 0;
    if (!put_empty_buffer(gv, replacement)) {
        gv->freeBuffers->fifoQpush(gv->freeBuffers, b, 1);
        return -1;
    }
    *buffer = b;
    return 0;
}

} // namespace

int psShmWrite(Comm_p *comm, uint8_t *data, uint32_t length) {
    SHM_GV *gv = gvOf(comm);
    if (gv == nullptr)
        return -1;
    // The lock keeps a write and a flush apart, since both move outPos and may send the held
    // buffer. psShmRead flushes too, possibly from another thread.
    tcpLockConn(comm);
    int rc = shm_send(gv, data, length);
    tcpUnlockConn(comm);
    return rc;
}

int psShmFlush(Comm_p *comm) {
    SHM_GV *gv = gvOf(comm);
    if (gv == nullptr)
        return -1;
    tcpLockConn(comm);
    int rc = usable(gv) ? shm_flush(gv) : -1;
    tcpUnlockConn(comm);
    return rc;
}

int psShmRead(Comm_p *comm, uint8_t *buffer, uint32_t length) {
    SHM_GV *gv = gvOf(comm);
    if (gv == nullptr)
        return -1;
    // A request may still sit in the held write buffer. Without the flush the server would wait
    // for it while this thread waits for the answer. The lock is released before the receive, so a
    // blocked reader doesn't stop writers.
    int rc = psShmFlush(comm);
    if (rc != 0)
        return rc;
    return shm_recv(gv, buffer, length);
}

int psShmRecv(Comm_p *comm, uint8_t **buffer) {
    SHM_GV *gv = gvOf(comm);
    // Whole buffers are handed over only on a pooled session; others must read by copy.
    if (!usable(gv) || !pooled(gv))
        return -1;
    return shm_recv_buff(gv, buffer);
}

// ---- method functions --------------------------------------------------------

namespace {

// A new option block; the session's method-owns-buffers flag stays.
void shmLoadOptionBlock(Comm_p *comm, void *block) {
    // The old pointer is read as an argument, before ShmLoadCommObjOptions overwrites the block
    // that holds it.
    ShmLoadCommObjOptions(comm, block, infoOf(comm)->methodOwnsFlag);
}

} // namespace

// Entries are matched by position to commEntryTable_t, so an insertion there needs one here at the
// same place. For a null slot the generic entry gives its neutral value.
const commEntryTable_t shmMethodTable = {
    nullptr,
    ShmInit,
    ShmOpen,
    ShmRead,
    nullptr,
    ShmRecvBuff,
    comGetBuff,
    comRetBuff,
    ShmWrite,
    nullptr,
    ShmFlush,
    ShmClose,
    nullptr,
    ShmEnd,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    shmLoadOptionBlock,
    ShmSetCommObjOption,
    ShmGetCommObjOption,
    nullptr,
};

int ShmInit(int) {
    return 0;
}

int ShmEnd(int) {
    return 0;
}

int ShmOpen(Comm_p *comm) {
    int rc = psShmOpen(comm);
    if (rc != 0) {
        TRACE(TR_COMM, "Error in ShmOpen(): rc: %d\n", rc);
        // psShmClose reads this mark and then doesn't wait for the server's handshake.
        comm->connFailed = 1;
    }
    return rc;
}

int ShmClose(Comm_p *comm) {
    // The result is not needed: psShmClose returns 0 on all its paths.
    psShmClose(comm);
    trNlsPrintf(trSrcFile, __LINE__, 21134);
    return 0;
}

int ShmWrite(Comm_p *comm, uint8_t *data, uint32_t length) {
    trNlsPrintf(trSrcFile, __LINE__, 21138, length);
    int rc = psShmWrite(comm, data, length);
    // Lower-level codes end up in the message only; callers see SHM_RC_FAILED, and the connection
    // counts as failed from here on.
    if (rc != 0) {
        trNlsPrintf(trSrcFile, __LINE__, 21133, rc);
        comm->connFailed = 1;
        return SHM_RC_FAILED;
    }
    return 0;
}

// The buffer and length arguments are ignored, because the bytes to flush were already copied by
// earlier writes.
int ShmFlush(Comm_p *comm, uint8_t *, uint32_t) {
    int rc = psShmFlush(comm);
    if (rc != 0) {
        trNlsPrintf(trSrcFile, __LINE__, 21135, rc);
        comm->connFailed = 1;
        return SHM_RC_FAILED;
    }
    return 0;
}

int ShmRead(Comm_p *comm, uint8_t *buffer, uint32_t length) {
    trNlsPrintf(trSrcFile, __LINE__, 21131, length);
    int rc = psShmRead(comm, buffer, length);
    // Success is the number of bytes here, not 0 as for writing, so only a negative value is a
    // failure.
    if (rc < 0) {
        trNlsPrintf(trSrcFile, __LINE__, 21132, rc);
        comm->connFailed = 1;
        return SHM_RC_FAILED;
    }
    traceData("ShmRead", buffer, length);
    return 0;
}

int ShmRecvBuff(Comm_p *comm, uint8_t **buffer) {
    int rc = psShmRecv(comm, buffer);
    if (rc != 0) {
        TRACE(TR_COMM, "ShmRecvBuff returned %d\n", rc);
        comm->connFailed = 1;
        return SHM_RC_FAILED;
    }
    // Set only after success, so the slot never names a buffer the session didn't get. Whoever
    // empties it, the receiver or an abort, takes over the buffer.
    commSlotSet(comm->curRecvBufSlot, *buffer);
    TRACE(TR_COMMDETAIL, "ShmRecvBuff received buffer %x\n", hexOf(*buffer));
    return 0;
}
