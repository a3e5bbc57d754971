// The client-to-client session manager: the session table, the worker
// thread of each session and the keep-alive monitor.
#include "session/c2c/c2c_manager.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "foundation/dates.h"
#include "foundation/fifo.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "messages/trace.h"
#include "platform/sockets.h"
#include "platform/threads.h"
#include "session/comm_object.h"
#include "session/session_key.h"
#include "session/session_object.h"
#include "transforms/crypto.h"

// Gives each session a worker thread that does the sending and receiving on its connection, while
// callers only exchange words with it. A word on sendQ is a constant asking for a ping, a receive
// or the end, or else the address of the verb buffer to send. A send is answered through sendRc
// and sendBusy, a receive by a completion on the shared queue or the session's own. Table entry 0
// is the monitor and sessions count from 1; entries of started sessions stay until the destructor,
// so handles do not shift. mutex serialises session start and end, tableMutex the list, and an
// entry's lock its timer, wake descriptor and closing.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int READY_POLL_MS = 100;
constexpr int MONITOR_STEP_MS = 100;

// A receive completion travels on a queue as one non-null word: a mark bit,
// the handle and the 16-bit code, so that a later completion of the same
// session cannot change it before the caller reads it.
constexpr uintptr_t COMPLETION_MARK = uintptr_t{1} << 40;

// Handle 3 with code 136 (0x88) becomes 0x10000030088. Both parts pass through uint16_t, since a
// negative code would otherwise extend its sign over the handle's bits.
void *completionWord(short handle, short code) {
    uintptr_t w = COMPLETION_MARK | (static_cast<uintptr_t>(static_cast<uint16_t>(handle)) << 16) |
                  static_cast<uint16_t>(code);
    return reinterpret_cast<void *>(w);
}

// Narrowing to 16 bits drops the mark, and the second cast to short brings back a negative value.
void readCompletion(void *word, short *handle, short *code) {
    uintptr_t w = reinterpret_cast<uintptr_t>(word);
    *handle = static_cast<short>(static_cast<uint16_t>(w >> 16));
    *code = static_cast<short>(static_cast<uint16_t>(w));
}

void copyCut(char *dest, const char *src, size_t size) {
    if (src == nullptr)
        src = "";
    snprintf(dest, size, "%s", src);
}

// The failure paths give the block back with VUD_FREE and run no destructor, so a member of
// C2CWorkItem that needs one would leak.
C2CWorkItem *newItem() {
    void *block = VUD_CALLOC(1, sizeof(C2CWorkItem));
    return block != nullptr ? new (block) C2CWorkItem() : nullptr;
}

// A detached thread of the platform for the entry, its handle and word
// stored in the entry; the creation's code.
int startThread(void *(*start)(void *), void *manager, C2CWorkItem *item) {
    ThreadCreate create;
    pthread_t thread = NULLTHREADID;
    uint32_t word = 0;
    create.thread = &thread;
    create.handle = &word;
    create.start = start;
    create.argument = manager;
    int rc = psThreadCreate(&create);
    if (rc == 0) {
        item->thread = thread;
        item->threadWord = word;
    }
    return rc;
}

// Shuts a connected socket down for both directions, waking a send or
// receive that waits on it in another thread.
void shutDownDescriptor(int fd) {
    auto *wake = static_cast<Comm_p *>(VUD_CALLOC(1, sizeof(Comm_p)));
    if (wake == nullptr)
        return;
    // The descriptor is presented as the IPv4 one even when it was duplicated from sock6, so the
    // same call serves both families.
    wake->sock = fd;
    wake->sock6 = -1;
    wake->useV4 = 1;
    psTcpShutDown(wake);
    VUD_FREE(wake);
}

// Words are only taken off, not freed: they are constants, completions or the address of a buffer
// that the session owns.
void drainQueue(fifoObject *q) {
    if (q == nullptr)
        return;
    void *item = nullptr;
    while (fifoQreturnNumEntries(q) != 0 && fifoQFlushing(q, &item) == 0)
        item = nullptr;
}

} // namespace

// The delegated constructor runs first and sets sharedQueue to 0, so this body has to turn it on
// afterwards.
C2C::C2C() : C2C(0) {
    sharedQueue = 1;
}

// The argument's value is not used; it only selects the form in which each session has its own
// receive queue.
C2C::C2C(int) {
    sharedQueue = 0;
    mutex = pkCreateMutex();
    tableMutex = pkCreateMutex();
}

int C2C::pollDelayMs() const {
    // Only 1 to 99 are taken from the test setting: 20 polls every 20 ms, while 0 or 100 gives the
    // default.
    if (TEST_C2C_DELAY.set && TEST_C2C_DELAY.number >= 1 && TEST_C2C_DELAY.number <= 99)
        return TEST_C2C_DELAY.number;
    return 100;
}

// Handle 0 yields the monitor's entry. The lock covers the lookup alone; the pointer stays good
// afterwards because entries of started sessions are not removed before the destructor.
C2CWorkItem *C2C::getItemAt(short handle) {
    if (tTable == nullptr || handle < 0)
        return nullptr;
    pkAcquireMutex(tableMutex);
    llNode_t *node = llGetItemAt(tTable, static_cast<uint32_t>(handle));
    C2CWorkItem *item = node != nullptr ? static_cast<C2CWorkItem *>(node->data) : nullptr;
    pkReleaseMutex(tableMutex);
    return item;
}

// Starting at 1 keeps callers away from the monitor's entry, and the state test turns away
// sessions that are ending or have ended.
C2CWorkItem *C2C::usableItem(short handle) {
    if (handle < 1 || handle > sessionCount.load())
        return nullptr;
    C2CWorkItem *item = getItemAt(handle);
    if (item == nullptr || item->userInitState.load() != C2C_USER_USABLE)
        return nullptr;
    return item;
}

void C2C::setTxnState(short handle, int32_t value) {
    if (C2CWorkItem *item = getItemAt(handle))
        item->txnState.store(value);
}

void C2C::setThrdInitState(short handle, int32_t value) {
    if (C2CWorkItem *item = getItemAt(handle))
        item->thrdInitState.store(value);
}

void C2C::setUserInitState(short handle, int32_t value) {
    if (C2CWorkItem *item = getItemAt(handle))
        item->userInitState.store(value);
}

// Runs under mutex on the first C2CInitSession. The monitor goes into the empty list first, which
// gives it position 0 and the first session handle 1.
int C2C::createTable() {
    if (sharedQueue && (recvQ = newfifoObject()) == nullptr)
        return C2C_RC_NO_MEMORY;
    C2CWorkItem *monitor = nullptr;
    tTable = new_LinkedList(StandardFreeDestructor, 0);
    if (tTable == nullptr || (monitor = newItem()) == nullptr ||
        llInsertAtBottom(tTable, monitor) == nullptr) {
        // Whichever step failed, the monitor's entry is not in the list, so deleting the list
        // would not free it.
        if (monitor != nullptr)
            VUD_FREE(monitor);
        if (tTable != nullptr)
            delete_LinkedList(tTable);
        // A null table makes the next C2CInitSession try the whole setup again.
        tTable = nullptr;
        deletefifoObject(recvQ);
        recvQ = nullptr;
        return C2C_RC_NO_MEMORY;
    }
    // The monitor's states are set before it starts, so that a destructor
    // running before the thread does waits for it (and does not find its
    // user state set again behind its back).
    monitor->thrdInitState.store(C2C_THREAD_RUNNING);
    monitor->userInitState.store(C2C_USER_USABLE);
    int rc = startThread(C2CMonitorThread, this, monitor);
    if (rc == 0) {
        psThreadDelay(1);
    } else {
        // With no thread behind the entry, a state left at RUNNING would keep the destructor
        // waiting forever.
        monitor->thrdInitState.store(C2C_THREAD_DOWN);
        monitor->userInitState.store(C2C_USER_ENDED);
        TRACE(TR_C2C, "C2CInitSession: no monitor thread (rc %d); sessions run without "
                      "keep-alive\n", rc);
    }
    return 0;
}

int C2C::C2CInitSession(short *handle, const char *localNodeName, const char *multiNodeName,
                        const char *destNodeName, const char *destIpAddress,
                        const char *destCADportNum, clientOptions *options, Sess_o *callerSess) {
    C2CTraceScope scope("C2CInitSession");
    // Held until the worker is ready, so sessions start one at a time and sessionCount cannot move
    // while the new worker reads its handle from it.
    pkAcquireMutex(mutex);
    int rc = tTable == nullptr ? createTable() : 0;
    if (rc != 0) {
        pkReleaseMutex(mutex);
        return scope.done(rc);
    }
    Sess_o *session = AuthenticateSess(&rc, localNodeName, multiNodeName, destNodeName,
                                       destIpAddress, destCADportNum, adminId, adminPassword,
                                       options, callerSess);
    if (session == nullptr) {
        pkReleaseMutex(mutex);
        return scope.done(rc != 0 ? rc : C2C_RC_AUTH_FAILED);
    }

    // The entry cannot work without its queues, timer and lock: any of them
    // missing gives 102 with everything made so far released.
    C2CWorkItem *item = newItem();
    bool made = item != nullptr;
    if (made) {
        copyCut(item->localNodeName, localNodeName, sizeof item->localNodeName);
        copyCut(item->multiNodeName, multiNodeName, sizeof item->multiNodeName);
        copyCut(item->destNodeName, destNodeName, sizeof item->destNodeName);
        copyCut(item->destIpAddress, destIpAddress, sizeof item->destIpAddress);
        copyCut(item->destCADportNum, destCADportNum, sizeof item->destCADportNum);
        item->session = session;
        // 0 is a valid descriptor, so -1 has to mark that there is none yet.
        item->wakeFd = -1;
        item->sendQ = newfifoObject();
        item->verbBuffer = session->sessGetBufferP();
        item->keepAliveTimer = dsCreateTimer();
        item->lock = pkCreateMutex();
        if (!sharedQueue)
            item->recvQ = newfifoObject();
        made = item->sendQ != nullptr && item->verbBuffer != nullptr &&
               item->keepAliveTimer != nullptr && item->lock != nullptr &&
               (sharedQueue || item->recvQ != nullptr);
    }
    // Leaves the entry itself alone, because its owner differs: before insertion it is freed
    // directly, afterwards by the list. The session is ended even when there was no entry to make.
    auto release = [&]() {
        if (item != nullptr) {
            deletefifoObject(item->sendQ);
            deletefifoObject(item->recvQ);
            dsDestroyTimer(item->keepAliveTimer);
            if (item->lock != nullptr)
                pkDestroyMutex(item->lock);
        }
        EndSession(session);
    };
    if (!made) {
        release();
        if (item != nullptr)
            VUD_FREE(item);
        pkReleaseMutex(mutex);
        return scope.done(C2C_RC_NO_MEMORY);
    }

    // The entry and the count change under one lock, so the count matches the last position in the
    // list.
    pkAcquireMutex(tableMutex);
    llNode_t *node = llInsertAtBottom(tTable, item);
    if (node != nullptr)
        sessionCount.fetch_add(1);
    pkReleaseMutex(tableMutex);
    if (node == nullptr) {
        release();
        VUD_FREE(item);
        pkReleaseMutex(mutex);
        return scope.done(C2C_RC_NO_MEMORY);
    }
    short count = sessionCount.load();

    rc = startThread(C2CWorkerThread, this, item);
    if (rc != 0) {
        TRACE(TR_C2C, "C2CInitSession: no worker thread for %s (rc %d)\n", item->destIpAddress,
              rc);
        release();
        // The entry is still the last one, as mutex is held, so removing it shifts no other
        // handle.
        pkAcquireMutex(tableMutex);
        llDeleteItem(tTable, llGetItemAt(tTable, static_cast<uint32_t>(count))); // frees item
        sessionCount.fetch_sub(1);
        pkReleaseMutex(tableMutex);
        pkReleaseMutex(mutex);
        return scope.done(rc);
    }
    // The worker stores RUNNING and USABLE before its first WAITING, so the handle can be used as
    // soon as this loop ends.
    while (item->txnState.load() != C2C_TXN_WAITING)
        psThreadDelay(READY_POLL_MS);
    if (handle != nullptr)
        *handle = count;
    TRACE(TR_C2C, "C2CInitSession: session %d to %s (%s) ready\n", count, item->destIpAddress,
          item->destNodeName);
    pkReleaseMutex(mutex);
    return scope.done(0);
}

void *C2C::C2CWorkerThread(void *manager) {
    auto *self = static_cast<C2C *>(manager);
    // C2CInitSession holds its mutex until this worker waits on its queue,
    // so the count is this session's handle.
    self->workerRun(self->sessionCount.load());
    return nullptr;
}

void C2C::workerRun(short h) {
    C2CWorkItem *item = getItemAt(h);
    Sess_o *s = item->session;
    char name[128];
    snprintf(name, sizeof name, "%s:%u:%d", item->destIpAddress, s->sessGetUint32(78), h);
    // The duplicate refers to the same connection, so shutting it down wakes the worker. The
    // destructor can use it without touching the session, and its number cannot be reused while
    // the worker keeps it open.
    pkAcquireMutex(item->lock);
    const Comm_p *comm = s->comm;
    int fd = comm == nullptr ? -1 : comm->useV6 ? comm->sock6 : comm->useV4 ? comm->sock : -1;
    item->wakeFd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    pkReleaseMutex(item->lock);
    item->thrdInitState.store(C2C_THREAD_RUNNING);
    item->userInitState.store(C2C_USER_USABLE);
    TRACE(TR_C2C, "C2CWorkerThread %s: started\n", name);

    uint8_t ping[C2C_SHORT_VERB_LENGTH];
    bool clean = false;
    // Keeps the last result for C2CSendVerbBuffer and workerEnd, which report it once the worker
    // is gone.
    auto record = [&](int rc) {
        item->completion.handle.store(h);
        item->completion.code.store(static_cast<int16_t>(rc));
    };
    for (;;) {
        // Restarted before every wait, the timer measures idle time only. The lock is needed
        // because the monitor tests the same timer.
        pkAcquireMutex(item->lock);
        dsStartTimer(item->keepAliveTimer,
                     static_cast<unsigned>(keepAlive.load()) * keepAliveUnit.load());
        pkReleaseMutex(item->lock);
        // Stored after the timer's restart: the monitor looks at timers of waiting sessions only
        // and so does not meet one left from the round before.
        item->txnState.store(C2C_TXN_WAITING);
        void *message = nullptr;
        int rc = fifoQget(item->sendQ, &message);
        pkAcquireMutex(item->lock);
        dsStopTimer(item->keepAliveTimer);
        pkReleaseMutex(item->lock);
        if (rc != 0) {
            TRACE(TR_C2C, "C2CWorkerThread %s: queue wait failed, rc %d\n", name, rc);
            record(rc);
            break;
        }
        uintptr_t value = reinterpret_cast<uintptr_t>(message);
        // The end is taken in queue order, after requests put there earlier. Only this way out
        // sets clean, which makes workerEnd send a disconnect.
        if (value == C2C_DEATHTOKEN) {
            item->userInitState.store(C2C_USER_ENDED);
            clean = true;
            break;
        }
        if (value == C2C_MSG_PING) {
            // Built apart from the session's verb buffer, which may hold a
            // verb the caller is building.
            iccuPackPing(ping);
            // Any state but WAITING holds back a caller in C2CSendVerbBuffer and keeps the monitor
            // from asking for another ping.
            item->txnState.store(C2C_TXN_SENDING);
            rc = s->sessSendVerb(ping);
            if (rc == 0)
                rc = s->sessFlushVerb();
            TRACE(TR_C2C, "C2CWorkerThread %s: keep-alive ping sent, rc %d\n", name, rc);
            if (rc != 0) {
                record(rc);
                break;
            }
            continue;
        }
        if (value == C2C_MSG_RECEIVE) {
            item->txnState.store(C2C_TXN_RECEIVING);
            uint8_t *verb = nullptr;
            // A ping from the other side is no answer to the caller, so the loop reads on until
            // another verb or a failure arrives.
            for (;;) {
                verb = nullptr;
                rc = s->sessRecvVerb(&verb);
                if (rc != 0 || verb == nullptr || c2cfields::verbCode(verb) != C2C_VERB_PING)
                    break;
                TRACE(TR_C2C, "C2CWorkerThread %s: the agent's ping dropped\n", name);
            }
            record(rc);
            fifoObject *q = sharedQueue ? recvQ : item->recvQ;
            // Posted for a failed receive too, before the worker leaves, so the caller that asked
            // for it gets its code.
            fifoQinsert(q, completionWord(h, static_cast<short>(rc)));
            if (rc != 0) {
                TRACE(TR_C2C, "C2CWorkerThread %s: receive failed, rc %d\n", name, rc);
                break;
            }
            continue;
        }
        // Every word that is not one of the three constants ends up here as a send.
        item->txnState.store(C2C_TXN_SENDING);
        rc = s->sessSendVerb(item->verbBuffer);
        if (rc == 0)
            rc = s->sessFlushVerb();
        if (rc != 0)
            record(rc);
        // The order matters: the caller reads sendRc as soon as it sees sendBusy at 0.
        item->sendRc.store(rc);
        item->sendBusy.store(0);
        if (rc != 0) {
            TRACE(TR_C2C, "C2CWorkerThread %s: send failed, rc %d\n", name, rc);
            break;
        }
    }
    workerEnd(h, item, clean);
    TRACE(TR_C2C, "C2CWorkerThread %s: ended\n", name);
    // Nothing of the entry is touched after this store.
    item->thrdInitState.store(C2C_THREAD_DOWN);
}

// Runs on the worker thread after its loop, while thrdInitState is still RUNNING, so the
// destructor cannot free the entry underneath it.
void C2C::workerEnd(short h, C2CWorkItem *item, bool clean) {
    // Set first, so that usableItem turns new requests away before the queue is emptied.
    item->userInitState.store(C2C_USER_ENDED);
    Sess_o *s = item->session;
    if (clean) {
        // Best effort: the agent is told, whatever the send answers.
        iccuPackDisconnect(item->verbBuffer);
        if (s->sessSendVerb(item->verbBuffer) == 0)
            (void)s->sessFlushVerb();
    }
    // Requests left on the queue are answered, so that no caller waits for
    // a worker that is gone.
    int16_t recorded = item->completion.code.load();
    short code = recorded != 0 ? recorded : static_cast<short>(C2C_RC_BAD_HANDLE);
    void *message = nullptr;
    while (fifoQreturnNumEntries(item->sendQ) != 0 && fifoQFlushing(item->sendQ, &message) == 0) {
        // Only receives are answered by a completion. A ping has no caller, and a waiting sender
        // notices that the thread state has changed.
        uintptr_t value = reinterpret_cast<uintptr_t>(message);
        if (value == C2C_MSG_RECEIVE)
            fifoQinsert(sharedQueue ? recvQ : item->recvQ, completionWord(h, code));
        message = nullptr;
    }
    // Three others look at this state under the same lock: the monitor at the timer,
    // C2CCipherBuffer at sessionClosed before it uses the key, and the destructor at wakeFd.
    pkAcquireMutex(item->lock);
    dsDestroyTimer(item->keepAliveTimer);
    item->keepAliveTimer = nullptr;
    // The session object (and the verb buffer in it) stays until the
    // manager goes, so a caller still holding the buffer writes into live
    // memory; the connection and the session key go now.
    s->sessClose();
    s->sessTerminate();
    sessClearSessKey(s);
    item->sessionClosed = 1;
    if (item->wakeFd >= 0)
        close(item->wakeFd);
    item->wakeFd = -1;
    pkReleaseMutex(item->lock);
}

void *C2C::C2CMonitorThread(void *manager) {
    auto *self = static_cast<C2C *>(manager);
    C2CWorkItem *monitor = self->getItemAt(0);
    while (monitor->userInitState.load() == C2C_USER_USABLE) {
        // The nap is cut into 100 ms steps so that the destructor waits about one step for the
        // monitor, not a whole nap.
        for (int slept = 0; slept < self->monitorNapMs.load() &&
                            monitor->userInitState.load() == C2C_USER_USABLE;
             slept += MONITOR_STEP_MS)
            psThreadDelay(MONITOR_STEP_MS);
        // An interval of 0 stops the pings but not the thread, since C2CSetKeepAliveInterval may
        // turn them on again later.
        if (monitor->userInitState.load() != C2C_USER_USABLE || self->keepAlive.load() == 0)
            continue;
        short count = self->sessionCount.load();
        for (short h = 1; h <= count; h++) {
            C2CWorkItem *item = self->getItemAt(h);
            if (item == nullptr || item->thrdInitState.load() != C2C_THREAD_RUNNING ||
                item->txnState.load() != C2C_TXN_WAITING)
                continue;
            // The worker may have ended since the state was read, so the timer is tested for null
            // under the lock.
            pkAcquireMutex(item->lock);
            bool popped =
                item->keepAliveTimer != nullptr && dsHasTimerPopped(item->keepAliveTimer) == 1;
            pkReleaseMutex(item->lock);
            if (popped) {
                TRACE(TR_C2C, "C2CMonitorThread: session %d is idle, ping asked for\n", h);
                // The ping goes through the queue, so the worker stays the only thread that writes
                // to the connection.
                fifoQinsert(item->sendQ, reinterpret_cast<void *>(C2C_MSG_PING));
            }
        }
    }
    // Nothing of the manager is touched after this store.
    monitor->thrdInitState.store(C2C_THREAD_DOWN);
    return nullptr;
}

// Sends what the caller has built in the buffer from C2CGetVerbBuffer and returns once the worker
// has sent it, failed or ended.
int C2C::C2CSendVerbBuffer(short handle) {
    C2CTraceScope scope("C2CSendVerbBuffer");
    int delay = pollDelayMs();
    C2CWorkItem *item = usableItem(handle);
    if (item == nullptr)
        return scope.done(C2C_RC_BAD_HANDLE);
    // A receive in progress also keeps the worker from WAITING, so this call blocks until that
    // receive has completed.
    while (item->txnState.load() != C2C_TXN_WAITING &&
           item->thrdInitState.load() == C2C_THREAD_RUNNING)
        psThreadDelay(delay);
    if (item->thrdInitState.load() != C2C_THREAD_RUNNING)
        return scope.done(C2C_RC_BAD_HANDLE);
    // The caller's verb is done when the worker clears sendBusy; a ping the
    // worker sends meanwhile does not end the wait.
    item->sendRc.store(0);
    item->sendBusy.store(1);
    // Marks the session busy at once, so the monitor does not take it for idle before the worker
    // picks the verb up.
    item->txnState.store(C2C_TXN_SENDING);
    int rc = fifoQinsert(item->sendQ, item->verbBuffer);
    if (rc != 0) {
        item->sendBusy.store(0);
        return scope.done(rc);
    }
    // The thread state is tested as well, because a worker that ended before reaching this request
    // never clears sendBusy.
    while (item->sendBusy.load() == 1 && item->thrdInitState.load() == C2C_THREAD_RUNNING)
        psThreadDelay(delay);
    if (item->sendBusy.load() == 1) {
        // The worker ended before it took the verb: it was not sent.
        int16_t code = item->completion.code.load();
        return scope.done(code != 0 ? code : C2C_RC_BAD_HANDLE);
    }
    return scope.done(item->sendRc.load());
}

// Only queues the request and returns; the outcome is collected later with the C2CRecvVerbBuffer
// form that suits the manager's queue.
int C2C::C2CPutSessInRecvState(short handle) {
    C2CTraceScope scope("C2CPutSessInRecvState");
    C2CWorkItem *item = usableItem(handle);
    if (item == nullptr)
        return scope.done(C2C_RC_BAD_HANDLE);
    return scope.done(fifoQinsert(item->sendQ, reinterpret_cast<void *>(C2C_MSG_RECEIVE)));
}

int C2C::C2CRecvVerbBuffer(short handle) {
    C2CTraceScope scope("C2CRecvVerbBuffer");
    if (handle < 1 || handle > sessionCount.load())
        return scope.done(C2C_RC_BAD_HANDLE);
    C2CWorkItem *item = getItemAt(handle);
    // An entry has no queue of its own when the manager uses the shared one; this form then
    // answers -1.
    if (item == nullptr || item->recvQ == nullptr)
        return scope.done(item == nullptr ? C2C_RC_BAD_HANDLE : -1);
    // A completion the worker posted before it ended is still handed out.
    if (item->userInitState.load() != C2C_USER_USABLE && fifoQreturnNumEntries(item->recvQ) == 0)
        return scope.done(C2C_RC_BAD_HANDLE);
    void *word = nullptr;
    // Waits for a completion, and completions come only from receives asked for with
    // C2CPutSessInRecvState.
    int rc = fifoQget(item->recvQ, &word);
    if (rc != 0)
        return scope.done(rc);
    short h, code;
    readCompletion(word, &h, &code);
    return scope.done(code);
}

// The return value tells only whether a completion was taken from the queue. The result of the
// receive itself is in code, so a caller has to check both.
int C2C::C2CRecvVerbBuffer(short *handle, short *code) {
    C2CTraceScope scope("C2CRecvVerbBuffer");
    if (!sharedQueue || recvQ == nullptr)
        return scope.done(-1);
    void *word = nullptr;
    int rc = fifoQget(recvQ, &word);
    if (rc == 0) {
        short h, c;
        readCompletion(word, &h, &c);
        if (handle != nullptr)
            *handle = h;
        if (code != nullptr)
            *code = c;
    }
    return scope.done(rc);
}

// The state is not asked for, so a session that has ended still yields its buffer.
uint8_t *C2C::C2CGetVerbBuffer(short handle) {
    if (handle < 1 || handle > sessionCount.load())
        return nullptr;
    C2CWorkItem *item = getItemAt(handle);
    return item != nullptr ? item->verbBuffer : nullptr;
}

int C2C::C2CEndSession(short handle) {
    C2CTraceScope scope("C2CEndSession");
    pkAcquireMutex(mutex);
    C2CWorkItem *item = usableItem(handle);
    // An unknown or already ended session counts as ended, so a repeated call returns 0.
    if (item == nullptr) {
        pkReleaseMutex(mutex);
        return scope.done(0);
    }
    // The token queues behind earlier requests, which the worker handles first. The call does not
    // wait for the worker to finish, and the entry keeps its place until the destructor.
    int rc = fifoQinsert(item->sendQ, reinterpret_cast<void *>(C2C_DEATHTOKEN));
    item->userInitState.store(C2C_USER_ENDED);
    psThreadDelay(100);
    pkReleaseMutex(mutex);
    return scope.done(rc);
}

void C2C::C2CSetKeepAliveInterval(short minutes) {
    // Clamped to 0 to 15: -3 becomes 0, which turns the pings off, and 20 becomes 15. A timer
    // already running keeps its old interval until the worker's next wait.
    keepAlive.store(minutes < 0 ? 0 : minutes > 15 ? 15 : minutes);
}

void C2C::C2CSetAdminCredentials(const char *id, const char *password) {
    // Both values are needed; otherwise the earlier pair stays. C2CInitSession passes the pair to
    // AuthenticateSess, so a change affects only sessions started later.
    if (id == nullptr || password == nullptr || id[0] == '\0' || password[0] == '\0')
        return;
    copyCut(adminId, id, sizeof adminId);
    // Wiped first, so that a shorter password leaves no tail of a longer one behind it.
    explicit_bzero(adminPassword, sizeof adminPassword);
    copyCut(adminPassword, password, sizeof adminPassword);
    TRACE(TR_C2C, "C2CSetAdminCredentials: administrator %s, password ****\n", adminId);
}

void C2C::C2CCipherBuffer(short handle, int direction, const uint8_t *in, unsigned length,
                          uint8_t **out, unsigned *outLength) {
    if (tTable == nullptr || in == nullptr || in[0] == 0)
        return;
    C2CWorkItem *item = usableItem(handle);
    if (item == nullptr || item->session == nullptr)
        return;
    // Holding the lock across the cipher call keeps workerEnd from clearing the session key in the
    // middle of it.
    pkAcquireMutex(item->lock);
    if (!item->sessionClosed)
        CipherBuffer(item->session, direction, in, length, out, outLength);
    pkReleaseMutex(item->lock);
}

void C2C::CipherBuffer(Sess_o *session, int direction, const uint8_t *in, unsigned length,
                       uint8_t **out, unsigned *outLength) {
    // The block made for *out passes to the caller, who has to free it. It has 16 bytes more than
    // the input, so 100 bytes of input give 116.
    if (session == nullptr || in == nullptr || out == nullptr || outLength == nullptr)
        return;
    *out = static_cast<uint8_t *>(VUD_CALLOC(1, length + 16));
    if (*out == nullptr)
        return;
    int rc = 0;
    Crypto *cipher = new_Crypto(session->sessGetUint8(79), &rc);
    if (cipher == nullptr) {
        TRACE(TR_C2C, "CipherBuffer: no cipher of type %u, rc %d\n", session->sessGetUint8(79),
              rc);
        return;
    }
    uint8_t key[SESS_KEY_SIZE];
    sessGetSessKey(session, key);
    unsigned produced = 0;
    // Direction 1 encrypts; every other value decrypts.
    rc = cipher->cipherData(direction == 1 ? CRYPTO_ENCRYPT : CRYPTO_DECRYPT, key,
                            const_cast<uint8_t *>(in), length, *out, &produced);
    // The key's copy is wiped right after use. explicit_bzero is used because a plain memset of an
    // array not read again may be optimised away.
    explicit_bzero(key, sizeof key);
    *outLength = rc == 0 ? produced : 0;
    delete_Crypto(cipher);
}

void C2C::C2CGetRemoteHostPortNum(short handle, char *out) {
    getText(handle, &C2CWorkItem::destCADportNum, out);
}

void C2C::C2CGetRemoteHostIP(short handle, char *out) {
    getText(handle, &C2CWorkItem::destIpAddress, out);
}

void C2C::C2CGetRemoteNodeName(short handle, char *out) {
    getText(handle, &C2CWorkItem::destNodeName, out);
}

void C2C::C2CGetRemoteMultiNodeName(short handle, char *out) {
    getText(handle, &C2CWorkItem::multiNodeName, out);
}

void C2C::C2CGetLocalZimNodeName(short handle, char *out) {
    getText(handle, &C2CWorkItem::localNodeName, out);
}

// Stops all threads before it frees anything they use: first tokens for every running worker, then
// the wait for the monitor, then a shutdown for workers that are still blocked. No other thread
// may be using the manager by then, as its mutexes go last.
C2C::~C2C() {
    if (tTable != nullptr) {
        C2CWorkItem *monitor = getItemAt(0);
        short count = sessionCount.load();
        monitor->userInitState.store(C2C_USER_ENDED);
        for (short h = 1; h <= count; h++) {
            C2CWorkItem *item = getItemAt(h);
            // A worker waiting on its queue takes the token and can still send its disconnect; the
            // pause gives it time for that.
            if (item->thrdInitState.load() == C2C_THREAD_RUNNING) {
                fifoQinsert(item->sendQ, reinterpret_cast<void *>(C2C_DEATHTOKEN));
                psThreadDelay(100);
            }
        }
        // The monitor reads the entries' timers and queues, so it must be gone before they are
        // freed.
        while (monitor->thrdInitState.load() == C2C_THREAD_RUNNING)
            psThreadDelay(READY_POLL_MS);
        for (short h = 1; h <= count; h++) {
            C2CWorkItem *item = getItemAt(h);
            if (item->thrdInitState.load() != C2C_THREAD_RUNNING)
                continue;
            // A worker blocked in a send or receive: its connection is shut
            // down through the worker's second descriptor of it (under the
            // entry's lock, so never after the worker let go of it); the
            // session itself is the worker's alone while it runs.
            pkAcquireMutex(item->lock);
            if (item->wakeFd >= 0)
                shutDownDescriptor(item->wakeFd);
            pkReleaseMutex(item->lock);
            // The shutdown makes the blocked call return; the worker then runs workerEnd and
            // stores DOWN, its last access to the entry.
            while (item->thrdInitState.load() == C2C_THREAD_RUNNING)
                psThreadDelay(READY_POLL_MS);
        }
        for (short h = 1; h <= count; h++) {
            C2CWorkItem *item = getItemAt(h);
            drainQueue(item->sendQ);
            deletefifoObject(item->sendQ);
            drainQueue(item->recvQ);
            deletefifoObject(item->recvQ);
            dsDestroyTimer(item->keepAliveTimer);
            pkDestroyMutex(item->lock);
            // workerEnd has closed the connection but kept the session object, which is given up
            // only here, together with the verb buffer in it.
            EndSession(item->session);
        }
        // Frees the entries themselves, the monitor's included.
        delete_LinkedList(tTable);
        tTable = nullptr;
    }
    drainQueue(recvQ);
    deletefifoObject(recvQ);
    explicit_bzero(adminPassword, sizeof adminPassword);
    pkDestroyMutex(tableMutex);
    pkDestroyMutex(mutex);
}
