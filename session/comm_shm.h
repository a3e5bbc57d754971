// The shared-memory communication method (method 3): the verb stream travels
// through System V shared memory to a server on the same machine.  A short
// set-up conversation over a TCP connection to 127.0.0.1 (SHMPORT) agrees on
// the protocol, the segment, the buffer size and the keys of four message
// queues; then data move in 1 MiB buffers of the segment and only 16-byte
// buffer descriptors pass through the queues.  The TCP connection stays open
// for the close handshake.
//
// Protocols: 1 and 2 copy the verbs into buffers of the server's segment
// (2 also tells the server the client's user id); 4 hands whole buffers of
// the session's shared-memory pool to the server and back, without copying.
// Without negotiation (a server that does not answer the request) the
// client behaves as for protocol 1.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "session/comm_object.h"

struct fifoObject;

// The method table that commLoad installs for method 3.
extern const commEntryTable_t shmMethodTable;

constexpr uint32_t SHM_MAGIC = 0x1F3D5B79;
constexpr uint32_t SHM_BUFFER_SIZE = 1048576;
// The negotiation request: the first three bytes of this value in network
// order.
constexpr uint32_t SHM_NEGOTIATE_REQUEST = 0x74CAFE00;
// Capability bits in the first byte of the server's capability word.
constexpr uint8_t SHM_OFFER_PROTOCOL2 = 0x02;
constexpr uint8_t SHM_OFFER_PROTOCOL4 = 0x04;
// Set-up connections made by one open (greetings other than 0 and a failed
// negotiation each make another) before it gives up.
constexpr int SHM_SETUP_CONNECTIONS = 5;
// Seconds the close waits for the server's handshake.
constexpr unsigned SHM_CLOSE_WAIT_SECONDS = 5;
// Buffers of the session's pool that can be in the server's hands at once.
constexpr int SHM_OUTSTANDING_SLOTS = 8;
// Message type of every queue message.
constexpr long SHM_MSG_TYPE = 1;

constexpr int SHM_RC_CONNECT = -450; // the set-up connection cannot be made
constexpr int SHM_RC_FAILED = -451;  // the set-up or a transfer failed
constexpr int SHM_RC_ACCESS = -452;  // the server's segment may not be attached

// The body of every queue message, in host byte order.
struct shmBufDesc {
    uint32_t index;
    uint32_t offset; // of the buffer from the start of the segment
    uint32_t capacity;
    uint32_t length; // data bytes in it
};

struct shmQueueMsg {
    long mtype;
    shmBufDesc desc;
};

// The transport record of an open connection.
struct SHM_GV {
    uint32_t magic;
    int failed; // sticky until the close
    uint8_t *segBase;
    uint64_t segSize;   // bytes of the segment, for checking descriptors
    int segAttached;    // the server's segment is attached (protocols 0 to 2)
    int haveWriteBuf;
    shmBufDesc writeDesc;
    uint8_t *outPos;
    int haveReadBuf;
    shmBufDesc readDesc;
    uint8_t *inPos;
    uint32_t inRemaining;
    int srvQueues[2]; // server full, server empty; -1 when not open
    int cliQueues[2]; // client full, client empty; -1 when not open
    uint32_t bufSize;
    uint32_t protocol; // 1, 2 or 4; 0 when the server did not negotiate
    int *pooledFlag;   // the session's method-owns-buffers flag
    fifoObject *freeBuffers;
    uint8_t *outstanding[SHM_OUTSTANDING_SLOTS];
    long peerUid; // the server's user id as the kernel reports it; -1 unknown
};

// Process-wide set-up and clean-up: nothing to do; 0.
int ShmInit(int method);
int ShmEnd(int method);
// 0, SHM_RC_CONNECT, SHM_RC_FAILED, SHM_RC_ACCESS, 102 or a buffer-pool code.
int ShmOpen(Comm_p *comm);
// The close handshake (or the removal of the queues when it cannot run); 0.
int ShmClose(Comm_p *comm);
// 0, or SHM_RC_FAILED for every transport failure.
int ShmWrite(Comm_p *comm, uint8_t *data, uint32_t length);
int ShmFlush(Comm_p *comm, uint8_t *data, uint32_t length);
int ShmRead(Comm_p *comm, uint8_t *buffer, uint32_t length);
// Protocol 4: the next whole buffer the server filled (also put into the
// session's current-receive-buffer slot); 0 or SHM_RC_FAILED.
int ShmRecvBuff(Comm_p *comm, uint8_t **buffer);

// The transport.
int psShmOpen(Comm_p *comm);
int psShmClose(Comm_p *comm);
int psShmWrite(Comm_p *comm, uint8_t *data, uint32_t length);
int psShmFlush(Comm_p *comm);
int psShmRead(Comm_p *comm, uint8_t *buffer, uint32_t length);
int psShmRecv(Comm_p *comm, uint8_t **buffer);

// The user id that owns the other end of a connected TCP socket on the
// loopback address, as the kernel's socket diagnostics report it (the
// credentials of a TCP socket are not available through SO_PEERCRED): 0 with
// *uid set, or -1.
int shmLoopbackPeerUid(int sock, uid_t *uid);

// The open connection's transport record (null when closed); for tests.
SHM_GV *shmTransportOf(Comm_p *comm);
