// Option blocks of the communication methods, filled from the client options
// before a session opens, and the pool of verb buffers of a connection.
#pragma once

#include <cstdint>

#include "session/comm_object.h"

class clientOptions;
struct optionValues;

// Size of one verb buffer: 1 MiB plus 8 bytes.
constexpr unsigned COMM_VERB_BUFFER_SIZE = 0x100008;
// Marker put into the buffer pool and the method queues to wake waiting
// threads when a connection ends; never a buffer.
#define DEATHTOKEN (reinterpret_cast<void *>(uintptr_t{0xDEADBEEF}))

// Option block of TCP/IP (methods 1 and 6); option ids in the comments.
struct tcpCommInfo_t {
    int32_t serverPort;     // 0
    int32_t clientPort;     // 1
    char clientAddress[65]; // 8
    char icssName[8];       // 6
    char serverAddress[65]; // 7
    int32_t windowSize;     // 2
    int32_t buffSize;       // 5
    int32_t tcpDebug;       // 3
    int32_t noDelay;        // 4
};

// Option block of named pipes (method 2): the pipe name, id 0.
struct npCommInfo_t {
    char pipeName[256];
};

// Option block of shared memory (method 3).
struct shmCommInfo_t {
    char queueName[32];  // 0
    int32_t port;        // 1
    int *methodOwnsFlag; // set by the open when the method delivers buffers
};

// Option block of the in-process method (method 5): the listener name, id 0.
struct zimCommInfo_t {
    char listenerName[64];
};

static_assert(sizeof(tcpCommInfo_t) <= sizeofCommInfo && sizeof(npCommInfo_t) <= sizeofCommInfo &&
              sizeof(shmCommInfo_t) <= sizeofCommInfo);

// Copies the chosen method's options into the object's option block and
// records the session's buffer wishes: 0, or 156 for a method other than
// 1, 2, 3, 5 and 6.
int setCommInfo(Comm_p *comm, clientOptions *opts, uint16_t method, int tlsFlag, char *address,
                int port, uint8_t extraBuffers, int shmPool, uint8_t **currentReceiveBufferSlot,
                int *methodOwnsFlag, char *listenerName);

void TcpLoadOptions(void *block, const optionValues *opts, const char *address, int port);
void NpLoadOptions(void *block, const optionValues *opts);
void ShmLoadOptions(void *block, const optionValues *opts);
void ZimLoadOptions(void *block, const optionValues *opts);

void TcpLoadCommObjOptions(Comm_p *comm, void *block);
void NpLoadCommObjOptions(Comm_p *comm, void *block);
void ShmLoadCommObjOptions(Comm_p *comm, void *block, int *methodOwnsFlag);
void ZimLoadCommObjOptions(Comm_p *comm, char *name);

// One option out of or into the object's block: 1 when done, 0 for an
// unrecognised id.
int TcpGetCommObjOption(Comm_p *comm, uint8_t id, void *value);
int TcpSetCommObjOption(Comm_p *comm, uint8_t id, void *value);
int NpGetCommObjOption(Comm_p *comm, uint8_t id, void *value);
int NpSetCommObjOption(Comm_p *comm, uint8_t id, void *value);
int ShmGetCommObjOption(Comm_p *comm, uint8_t id, void *value);
int ShmSetCommObjOption(Comm_p *comm, uint8_t id, void *value);
int ZimGetCommObjOption(Comm_p *comm, uint8_t id, void *value);
int ZimSetCommObjOption(Comm_p *comm, uint8_t id, void *value);

// Builds the pool of count + extra buffers, or cleans an existing one of
// DEATHTOKENs: 0 or 102.
int allocateBufferPool(Comm_p *comm, int count);
void deallocateBufferPool(Comm_p *comm);
// The next free buffer, waiting while the pool is empty; null when the
// connection ended.
uint8_t *comGetBuff(Comm_p *comm);
void comRetBuff(Comm_p *comm, uint8_t *buffer);
