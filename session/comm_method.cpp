/*
 * Forwards the generic communication calls to whichever transport a comm object has loaded. Each
 * object carries two tables: entries, which points callers at the wrappers here, and method, which
 * commLoad fills with the chosen transport's functions. Until a load succeeds in finding a table,
 * method is all null and the wrappers fall back to fixed results.
 */
#include "session/comm_method.h"

#include <cstring>

#include "foundation/memory_pools.h"
#include "session/comm_inprocess.h"
#include "session/comm_shm.h"
#include "session/comm_tcp.h"

namespace {

// The initialisers are positional, so their order must match the fields of commEntryTable_t, as
// must that of each method table.
const commEntryTable_t genericEntries = {
    commLoad,
    commInit,
    commOpen,
    commRead,
    commReadAvailable,
    commRecvBuff,
    commGetBuff,
    commRetBuff,
    commWrite,
    commWriteAsync,
    commFlush,
    commClose,
    commAbort,
    commTerminate,
    commInitInbound,
    commAcceptInbound,
    commTerminateInbound,
    commGetValue,
    commLoadCommOptions,
    commSetCommOption,
    commGetCommOption,
    commGetLastError,
};

// The method table of a method number; null when there is none (yet).
const commEntryTable_t *methodTableFor(uint16_t method) {
    // A number added here must also be below kMethods in the global function table; otherwise
    // commInitMethodOnce returns 0 without running the method's init.
    switch (method) {
    case 1:
        return &tcpMethodTable;
    case 6:
        return &v6TcpMethodTable;
    case 3:
        return &shmMethodTable;
    case 5:
        return &zimMethodTable;
    default:
        return nullptr;
    }
}

} // namespace

void commNewCommLoad(Comm_p *comm) {
    comm->entries = genericEntries;
    std::memset(&comm->method, 0, sizeof comm->method);
}

Comm_p *commNewCommMethod(int poolHandle) {
    auto *comm = static_cast<Comm_p *>(mpAlloc(poolHandle, sizeof(Comm_p)));
    if (comm == nullptr)
        return nullptr;
    // This clears the tables too, so commNewCommLoad has to come after it.
    std::memset(static_cast<void *>(comm), 0, sizeof(Comm_p));
    comm->poolHandle = poolHandle;
    std::memset(comm->commInfo, 0, sizeof comm->commInfo);
    commNewCommLoad(comm);
    return comm;
}

// Frees nothing: the object was allocated from the memory pool recorded in poolHandle.
int commDestroyCommMethod(Comm_p *) {
    return 0;
}

void *commGetCommInfo(Comm_p *comm) {
    return comm->commInfo;
}

// Copies bytewise what lies before entries in Comm_p, so both objects then share any pointers
// there, and copies commInfo separately. Moving a field across entries changes whether it is
// copied.
void commCopyComm(Comm_p *from, Comm_p *to) {
    std::memcpy(static_cast<void *>(to), from, offsetof(Comm_p, entries));
    std::memcpy(to->commInfo, from->commInfo, sizeof to->commInfo);
}

int commLoad(Comm_p *comm, uint16_t method) {
    const commEntryTable_t *table = methodTableFor(method);
    if (table == nullptr) {
        std::memset(&comm->method, 0, sizeof comm->method);
        return COMM_RC_NO_METHOD;
    }
    // The table is in place before init runs and stays there when init fails, so the caller must
    // go by the return value. An unknown number, such as 4, clears the table instead but leaves
    // methodNum as it was.
    comm->method = *table;
    comm->methodNum = method;
    return commInitMethodOnce(method, table->commInit, table->commTerminate);
}

int commOpen(Comm_p *comm) {
    if (comm->method.commOpen == nullptr)
        return 0;
    // The same mutex guards method init and terminate, so neither can run through the global table
    // while an open is in progress, and a slow open delays them all.
    commMutexLock();
    int rc = comm->method.commOpen(comm);
    commMutexUnlock();
    return rc;
}

int commRead(Comm_p *comm, uint8_t *buffer, uint32_t length) {
    return comm->method.commRead ? comm->method.commRead(comm, buffer, length) : 0;
}

// Presetting got to -1 gives the caller a defined count even when the method leaves it alone, as
// the in-process one does.
int commReadAvailable(Comm_p *comm, uint8_t *buffer, uint32_t length, int *got) {
    *got = -1;
    return comm->method.commReadAvailable
               ? comm->method.commReadAvailable(comm, buffer, length, got)
               : -1;
}

int commRecvBuff(Comm_p *comm, uint8_t **buffer) {
    return comm->method.commRecvBuff ? comm->method.commRecvBuff(comm, buffer) : 0;
}

uint8_t *commGetBuff(Comm_p *comm) {
    return comm->method.commGetBuff ? comm->method.commGetBuff(comm) : nullptr;
}

void commRetBuff(Comm_p *comm, uint8_t *buffer) {
    if (comm->method.commRetBuff)
        comm->method.commRetBuff(comm, buffer);
}

int commWrite(Comm_p *comm, uint8_t *data, uint32_t length) {
    return comm->method.commWrite ? comm->method.commWrite(comm, data, length) : 0;
}

// The in-process table has no entry for this, so with method 5 the call returns 0 and sends
// nothing.
int commWriteAsync(Comm_p *comm, uint8_t *data, uint32_t length) {
    return comm->method.commWriteAsync ? comm->method.commWriteAsync(comm, data, length) : 0;
}

int commFlush(Comm_p *comm, uint8_t *data, uint32_t length) {
    return comm->method.commFlush ? comm->method.commFlush(comm, data, length) : 0;
}

// Runs without the communication mutex, unlike commOpen: an in-process close may wait up to
// CLOSE_WAIT_MS for its peer, and opens can go on meanwhile.
int commClose(Comm_p *comm) {
    return comm->method.commClose ? comm->method.commClose(comm) : 0;
}

int commAbort(Comm_p *comm) {
    return comm->method.commAbort ? comm->method.commAbort(comm) : 0;
}

int commInitInbound(Comm_p *comm, int option) {
    return comm->method.commInitInbound ? comm->method.commInitInbound(comm, option) : 0;
}

// For method 5, newEnd must already point to a comm object, which the accept fills in; it does not
// allocate one.
int commAcceptInbound(Comm_p *comm, Comm_p **newEnd, int a, uint32_t wait, int b) {
    return comm->method.commAcceptInbound ? comm->method.commAcceptInbound(comm, newEnd, a, wait, b)
                                          : 0;
}

int commTerminateInbound(Comm_p *comm) {
    return comm->method.commTerminateInbound ? comm->method.commTerminateInbound(comm) : 0;
}

int commGetValue(Comm_p *comm, uint8_t id, void *out) {
    return comm->method.commGetValue ? comm->method.commGetValue(comm, id, out) : 0;
}

void commLoadCommOptions(Comm_p *comm, void *block) {
    if (comm->method.commLoadCommOptions)
        comm->method.commLoadCommOptions(comm, block);
}

// Without a method entry the two option calls give 1, where the other int wrappers mostly give 0.
int commSetCommOption(Comm_p *comm, uint8_t id, void *value) {
    return comm->method.commSetCommOption ? comm->method.commSetCommOption(comm, id, value) : 1;
}

int commGetCommOption(Comm_p *comm, uint8_t id, void *out) {
    return comm->method.commGetCommOption ? comm->method.commGetCommOption(comm, id, out) : 1;
}

int commGetLastError(Comm_p *comm) {
    return comm->method.commGetLastError ? comm->method.commGetLastError(comm) : 0;
}
