// The in-process communication method: a session and a virtual-server
// session thread of the same process hand whole verb buffers to each other
// through two one-verb queues; listeners are found by name in a
// process-wide list.
#pragma once

#include <cstdint>

#include "session/comm_object.h"

// The method table that commLoad installs for method 5.
extern const commEntryTable_t zimMethodTable;

int ZimInit(int method);
int ZimEnd(int method);
int ZimOpen(Comm_p *comm);
int ZimRead(Comm_p *comm, uint8_t *buffer, uint32_t length);
int ZimReadAvailable(Comm_p *comm, uint8_t *buffer, uint32_t length, int *got);
int ZimRecvBuff(Comm_p *comm, uint8_t **verb);
int ZimWrite(Comm_p *comm, uint8_t *verb, uint32_t length);
int ZimFlush(Comm_p *comm, uint8_t *data, uint32_t length);
int ZimClose(Comm_p *comm);
int ZimAbort(Comm_p *comm);
int ZimInitInbound(Comm_p *listener, int option);
int ZimAcceptInbound(Comm_p *listener, Comm_p **newEnd, int a, uint32_t wait, int b);
int ZimTerminateInbound(Comm_p *listener);
int ZimGetValue(Comm_p *comm, uint8_t id, void *out);
int ZimGetLastError(Comm_p *comm);

struct fifoObject;
// The free-buffer pool of the connection record an in-process end carries,
// with the pool's shared-memory id and base (0 and null for a heap pool),
// for the holder of an accepted end, which sends and gives back buffers of
// its peer's pool.  1, or 0 when the comm object has no connection record.
int ZimConnectionPool(Comm_p *comm, fifoObject **pool, int *shmId, void **shmAddr);
