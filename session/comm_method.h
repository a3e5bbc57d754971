// Creation of connection objects, loading of a communication method into one,
// and the generic entries through which callers use the loaded method.
#pragma once

#include <cstdint>

#include "session/comm_global.h"
#include "session/comm_object.h"

// commLoad's answer for a method number without a method table.
constexpr int COMM_RC_NO_METHOD = 156;

// A zero-filled object from the memory pool with the generic entries and an
// empty method table; null when the pool has no memory.
Comm_p *commNewCommMethod(int poolHandle);
// The memory goes with the pool: nothing is freed; 0.
int commDestroyCommMethod(Comm_p *comm);
void *commGetCommInfo(Comm_p *comm);
// Copies the connection words and the option block; the entry tables of the
// target stay as they are.
void commCopyComm(Comm_p *from, Comm_p *to);
// Installs the generic entries and empties the method table.
void commNewCommLoad(Comm_p *comm);

// Fills the method table for the method number: 0, COMM_RC_NO_METHOD with an
// empty table, or the result of the method's first process-wide init.
int commLoad(Comm_p *comm, uint16_t method);

// Generic entries: forward to the method's slot, or give the neutral value
// when the method has no function there.  commOpen runs under the
// communication mutex.
int commOpen(Comm_p *comm);
int commRead(Comm_p *comm, uint8_t *buffer, uint32_t length);
int commReadAvailable(Comm_p *comm, uint8_t *buffer, uint32_t length, int *got);
int commRecvBuff(Comm_p *comm, uint8_t **buffer);
uint8_t *commGetBuff(Comm_p *comm);
void commRetBuff(Comm_p *comm, uint8_t *buffer);
int commWrite(Comm_p *comm, uint8_t *data, uint32_t length);
int commWriteAsync(Comm_p *comm, uint8_t *data, uint32_t length);
int commFlush(Comm_p *comm, uint8_t *data, uint32_t length);
int commClose(Comm_p *comm);
int commAbort(Comm_p *comm);
int commInitInbound(Comm_p *comm, int option);
int commAcceptInbound(Comm_p *comm, Comm_p **newEnd, int a, uint32_t wait, int b);
int commTerminateInbound(Comm_p *comm);
int commGetValue(Comm_p *comm, uint8_t id, void *out);
void commLoadCommOptions(Comm_p *comm, void *block);
int commSetCommOption(Comm_p *comm, uint8_t id, void *value);
int commGetCommOption(Comm_p *comm, uint8_t id, void *out);
int commGetLastError(Comm_p *comm);
