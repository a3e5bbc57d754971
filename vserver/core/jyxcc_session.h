// The server end of one in-process client connection: a state machine that
// guards every operation, the verb buffers of the connection's shared pool,
// and the buffer received last.  Framing is the subclass's
// (ZolVirtualServerSession).
#pragma once

#include <cstdint>

struct Comm_p;
struct MutexDesc;
struct fifoObject;

// A byte buffer; a session's buffer object points into pool buffers and
// owns nothing.
class JyxccBuffer {
public:
    // A non-zero size allocates that many bytes (capacity 0 when memory
    // runs out).
    explicit JyxccBuffer(uint32_t size);
    virtual ~JyxccBuffer();
    JyxccBuffer(const JyxccBuffer &) = delete;
    JyxccBuffer &operator=(const JyxccBuffer &) = delete;

    uint32_t BytesLeftToRead() const { return (uint32_t)(data + length - position); }
    uint32_t BytesLeftToWrite() const { return (uint32_t)(data + capacity - position); }
    JyxccBuffer *ResetBuffer();
    JyxccBuffer *SetBufferReadOnly();
    JyxccBuffer *SetBufferWriteOnly();
    int IsBufferReadOnly() const { return readOnly; }
    // Points the buffer at storage of someone else's (a pool buffer of
    // capacity bytes, or none); the buffer never frees it.
    void Attach(uint8_t *buffer, uint32_t capacity);

    uint8_t *data;
    uint8_t *position;
    uint32_t length;
    uint32_t capacity;
    int readOnly;

private:
    bool ownsData;
};

enum sessStateType { sUninit = 0, sInit = 1, sOpened = 2, sSignedOn = 3, sTRANSERR = 4 };
extern const char *const vsSessStateNames[5];

// The operations (rows) of the transition table.
enum sessOperation { opInit = 0, opOpen, opSignOn, opData, opClose, opTerm, opAbort };
// The next state for each operation and current state; sTRANSERR refuses.
extern const int32_t sessTransition[7][5];

class JyxccSession {
public:
    // The size is not used: the buffers come from the connection's pool.
    JyxccSession(Comm_p *comm, uint32_t bufferSize);
    virtual ~JyxccSession();
    JyxccSession(const JyxccSession &) = delete;
    JyxccSession &operator=(const JyxccSession &) = delete;

    // 0, or 136 for a refused transition (the session is then in
    // sTRANSERR, which only sessInit leaves); otherwise the comm error.
    virtual int sessInit();
    virtual int sessTerm();
    virtual int sessOpen();
    virtual int sessClose();
    // Sends the buffer: in shared-queue mode it belongs to the peer from
    // then on, whatever the result.  -1 after a failure of the connection.
    virtual int sessSend(uint8_t *buffer, uint32_t length);
    virtual int sessRecv(uint8_t *buffer, uint32_t length);
    // Gives back the buffer received last and receives the next whole one,
    // which stays in the current-receive slot.
    virtual int sessGetData(uint8_t **buffer);
    virtual int sessFlush();
    virtual int sessAbort();
    virtual int sessSetOpenState();
    virtual JyxccBuffer *getSessionBufferObject();
    // A free buffer of the pool, waiting for one; none at the pool's end
    // marker or without a pool.
    virtual uint8_t *getSessionBuffer();
    // Gives a buffer (none allowed) back to the pool.
    virtual void returnSessionBuffer(uint8_t *buffer);
    // Detaches the buffer from the current-receive slot: the caller then
    // sends it or gives it back.
    virtual void clearCurRecvBufferP(uint8_t *buffer);

    // Read under the session mutex: a listener thread may be receiving on
    // the session (and so stepping its state) meanwhile.
    bool sessIsSignedOn() const { return sessGetState() == sSignedOn; }
    sessStateType sessGetState() const;
    int sessFailed() const;
    void PrintTransition(const char *operation, int from, int to, int force);
    void sessSetKeepBuffers(int keep) { keepBuffers = keep; }
    // The capacity of a pool buffer.
    static uint32_t poolBufferSize();

protected:
    // The common step: 0 with *next set, or 136 for a refused transition.
    int transition(sessOperation op, const char *name, int *next);
    // The state after a granted step, traced under the session class.
    void enter(const char *name, int next);
    // One whole step under the session mutex: 0 or 136.
    int step(sessOperation op, const char *name);
    void noteCommError(int rc);

    int sharedQueue;
    fifoObject *bufferQueue;
    int shmId;
    void *shmBase;
    uint8_t **curRecvSlot;
    int failed;
    int keepBuffers;
    Comm_p *comm;
    JyxccBuffer *bufferObject;
    sessStateType state;
    MutexDesc *mutex;
    uint8_t *recvBuffer;
};
