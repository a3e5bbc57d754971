// The three named in-process listeners of the virtual server, the generic
// acceptor that runs their accept loops, and the session thread each
// accepted connection gets.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "platform/threads.h"

struct Comm_p;
struct Thread_o;
class clientOptions;

typedef int (*sessionThreadFn)(void *argument);

struct acceptorObjPriv {
    Comm_p *listenComm;
    sessionThreadFn sessionThread;
    void *userData;
    int poolHandle;
    uint16_t method;
    int acceptArg;
    int perConnection;
    int initArg;
    clientOptions *options;
};

struct acceptorObj_o {
    int (*acceptorInit)(acceptorObj_o *, void *methodOptions);
    int (*acceptOne)(acceptorObj_o *, Comm_p *comm, int, int);
    int (*acceptor)(acceptorObj_o *, Thread_o *manager, void *methodOptions);
    int (*acceptorTerm)(acceptorObj_o *);
    int (*acceptorGetValue)(acceptorObj_o *, uint8_t kind, void *out);
    acceptorObjPriv *priv;
    acceptorObjPriv privData;
};

// What a session thread owns from its start: the connection, its memory
// pool (-1 for none) and the acceptor's user data.
struct sessionThreadArg_t {
    Comm_p *comm;
    int poolHandle;
    void *userData;
};

struct ZimAccept_t {
    Thread_o *manager;
    char *name;
    acceptorObj_o *acceptor;
    pthread_t threadId;
    conditionBundle ended; // posted by the listener thread as its last step
};

acceptorObj_o *new_AcceptorObj(sessionThreadFn fn, void *userData, uint16_t method, int acceptArg,
                               int perConnection, int initArg, clientOptions *options);
void delete_AcceptorObj(acceptorObj_o *acceptor);

// Starts the object-set, LAN-free and snapshot-manager listeners in this
// order: 0, or the failing listener's -1 (those started are ended again).
int zimStartAcceptorThreads(Thread_o *manager, ZimAccept_t **objectSet, ZimAccept_t **lanFree,
                            ZimAccept_t **qz);
int zimStartAcceptor(Thread_o *manager, const char *name, sessionThreadFn fn, ZimAccept_t **out);
int zimAcceptThread(void *accept);
// Ends one listener: its accept returns, its thread is waited for, and
// everything it owns is freed.
void zimAcceptThreadCleanup(ZimAccept_t *accept);
int zimTerminateAcceptorThreads(ZimAccept_t *objectSet, ZimAccept_t *lanFree, ZimAccept_t *qz);

int vsObjectSetSessionThread(void *argument);
int vsLanFreeSessionThread(void *argument);
int vsQZSessionThread(void *argument);
