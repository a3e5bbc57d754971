// The volume reader: the read thread and its buffers, and the stream of
// verbs over the volumes of a backup set.
#include "vserver/backupset/volume_reader.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "foundation/fifo.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/wire_fields.h"
#include "session/comm_options.h"
#include "vserver/core/virtual_server_cu.h"

// Turns the volumes of a backup set into one run of whole verbs, reading each volume ahead on a
// thread. The thread takes a buffer from freeBuffs, fills it from the device and puts it on
// fullBuffs; pvrRead copies the bytes out and gives the buffer back. A rewind or dismount first
// calls resetBuffers, which waits for the thread to end, because the thread uses the same device.
// Above this, readOneVerb asks ReadRequestedAmount for bytes, which crosses to the next volume
// through getVolume, and carry keeps a verb read ahead after such a crossing.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr unsigned NAME_BUF = 1279;
// Counted in bytes in spite of its name: four words of 4 bytes each, with the data right behind
// them.
constexpr unsigned HEADER_WORDS = 16; // eov, error, count, consumed
// Added to the data size of a buffer to make room for the header, so it must not fall below
// HEADER_WORDS; 20 leaves 4 bytes behind the data of a full buffer.
constexpr unsigned EXTRA = 20;
// With MAX_BUFFERS this bounds what a mount can allocate: 64 buffers of 16 MiB, about 1 GiB.
constexpr uint32_t MAX_BUFFER_SIZE = 0x1000000;
constexpr uint32_t MAX_BUFFERS = 64;
constexpr uint32_t CARRY_SIZE = 0x100000;

// Indexes of the header words. The read thread sets all four before it queues a buffer; after that
// pvrRead changes just W_CONSUMED, the number of data bytes already handed out. A buffer has one
// holder at a time, so the words need no lock.
enum { W_EOV = 0, W_ERROR = 1, W_COUNT = 2, W_CONSUMED = 3 };

// The header is copied through memcpy because the buffer is plain bytes; the words are in the
// host's order and stay within the process.
uint32_t word(const uint8_t *buf, int i) {
    uint32_t v;
    memcpy(&v, buf + 4 * i, 4);
    return v;
}
void setWord(uint8_t *buf, int i, uint32_t v) {
    memcpy(buf + 4 * i, &v, 4);
}
uint8_t *dataOf(uint8_t *buf) {
    return buf + HEADER_WORDS;
}
// A marker in a queue is not a buffer: it must not be read, filled or freed, so each taker of a
// queue entry asks this first.
bool isMarker(void *p) {
    return p == nullptr || p == DEATHTOKEN;
}

void *readThreadStart(void *arg) {
    static_cast<ZolPvrObj *>(arg)->pvrReadThread();
    return nullptr;
}

} // namespace

// ---- ZolPvrObj ------------------------------------------------------------------------------

ZolPvrObj::ZolPvrObj()
    : bufSize(0), bufCount(0), freeBuffs(nullptr), fullBuffs(nullptr), current(nullptr),
      threadActive(0), abortFlag(0), ended{}, endedReady(false), deviceClass(pvrClassNone),
      openMode(0), device(nullptr), volumeName(nullptr), volumeNumber(0), readSize(0) {
    volumeName = static_cast<char *>(VUD_CALLOC(1, NAME_BUF));
    if (volumeName == nullptr)
        trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR,
                     "ZolPvrObj: Error: Insufficient memory to allocate %d byte buffer.\n",
                     (int)NAME_BUF);
}

// The dismount comes first, since it ends the read thread while the device still exists; pvrTerm
// then deletes the device.
ZolPvrObj::~ZolPvrObj() {
    pvrDisMountVolume();
    pvrTerm();
    undoBuffering();
    if (volumeName != nullptr)
        VUD_FREE(volumeName);
}

// An existing device is kept whatever class is asked for, so a change of class needs pvrTerm
// first. An unknown class gives the same 102 as a failed allocation.
int ZolPvrObj::pvrInit(pvrDeviceClass_t cls) {
    if (device == nullptr) {
        if (cls == pvrClassFile)
            device = new (std::nothrow) ZolPvrFileObj();
        else if (cls == pvrClassTape)
            device = new (std::nothrow) ZolPvrTapeObj();
        else
            trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR,
                         "ZolPvrObj: Internal Error: Invalid device class specified.\n");
        if (device != nullptr) {
            device->pvrDeviceInit();
            deviceClass = cls;
        }
    }
    return device != nullptr ? 0 : PVR_RC_NO_MEMORY;
}

int ZolPvrObj::pvrTerm() {
    if (device != nullptr) {
        device->pvrDeviceTerm();
        delete device;
        device = nullptr;
    }
    // With the class back at none, the next mount of a file or tape sees a difference and builds a
    // new device through pvrInit.
    deviceClass = pvrClassNone;
    undoBuffering();
    return 0;
}

// Opens the device first, because the open settles the block size and buffer count that the
// buffers are then made from. A failure after the queues exist leaves them partly filled;
// pvrMountVolume answers it with pvrTerm, which frees them.
int ZolPvrObj::pvrOpen(pvrDevOpen_t *r) {
    openMode = r->openMode;
    if (device == nullptr)
        return PVR_RC_NO_MEMORY;
    int rc = device->pvrDeviceOpen(r);
    if (rc != 0)
        return rc;
    // Queues left from an earlier mount are used again, with the buffer size and count they were
    // made with.
    if (freeBuffs != nullptr && fullBuffs != nullptr)
        return resetBuffers();
    // A disk value other than 0 wins over the tape value. If the open leaves diskBlockSize 0 and
    // tapeBlockSize 262144, the buffers hold 262144 bytes each.
    int32_t size = r->diskBlockSize != 0 ? r->diskBlockSize : r->tapeBlockSize;
    int32_t count = r->diskBufferCount != 0 ? r->diskBufferCount : (r->tapeBufferCount & 0xFFFF);
    // The read parameters come from outside: a size or count the
    // reader cannot hold is refused.
    if (size <= 0 || (uint32_t)size > MAX_BUFFER_SIZE || count <= 0 ||
        (uint32_t)count > MAX_BUFFERS) {
        TRACE(TR_PVR, "pvrOpen: refusing %d buffers of %d bytes\n", count, size);
        device->pvrDeviceClose();
        return PVR_RC_NO_MEMORY;
    }
    bufSize = (uint32_t)size;
    bufCount = (uint32_t)count;
    TRACE(TR_PVR, "Number of input buffers: %d, buffer size: %d\n", (int)bufCount, (int)bufSize);
    fullBuffs = newfifoObject();
    freeBuffs = newfifoObject();
    if (fullBuffs == nullptr || freeBuffs == nullptr) {
        deletefifoObject(fullBuffs);
        deletefifoObject(freeBuffs);
        fullBuffs = freeBuffs = nullptr;
        return PVR_RC_NO_MEMORY;
    }
    for (uint32_t i = 0; i < bufCount; i++) {
        void *buf = VUD_CALLOC(1, bufSize + EXTRA);
        if (buf == nullptr)
            return PVR_RC_NO_MEMORY;
        if ((rc = freeBuffs->fifoQinsert(freeBuffs, buf)) != 0) {
            VUD_FREE(buf);
            return rc;
        }
    }
    return 0;
}

int ZolPvrObj::pvrClose() {
    return device != nullptr ? device->pvrDeviceClose() : 0;
}

// Needs an open device and filled free queue. The condition bundle is made anew for each thread,
// as resetBuffers deletes it once the thread has ended.
int ZolPvrObj::startReadThread() {
    if (pkInitCb(&ended, 0) != 0) {
        pkDeleteCb(&ended);
        TRACE(TR_ERROR, "Error initializing condition bundle.\n");
        pvrTerm();
        return PVR_RC_NO_MEMORY;
    }
    // Tells resetBuffers that there is a thread to wait for. This and both flags are set before
    // the thread is created, since it may run to its end before psThreadCreate returns.
    endedReady = true;
    __atomic_store_n(&abortFlag, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&threadActive, 1, __ATOMIC_SEQ_CST);
    readSize = bufSize;
    pthread_t tid;
    ThreadCreate c;
    c.thread = &tid;
    c.start = readThreadStart;
    c.argument = this;
    int rc = psThreadCreate(&c);
    // Without a thread nobody would post the bundle, so it is taken down again; otherwise
    // resetBuffers would wait without end.
    if (rc != 0) {
        __atomic_store_n(&threadActive, 0, __ATOMIC_SEQ_CST);
        pkDeleteCb(&ended);
        endedReady = false;
    }
    psThreadYield();
    return rc;
}

// An empty volumeName means that nothing is mounted. A request for the name already mounted
// returns 0 at once and leaves the read position where it is.
int ZolPvrObj::pvrMountVolume(pvrDevOpen_t *r) {
    TRACE(TR_ENTER, "Entering pvrMountVolume for %s volume No.: %d, Prior volume is: %s\n",
          r->volumeName, r->volumeNumber, volumeName ? volumeName : "");
    if (volumeName == nullptr)
        return PVR_RC_NO_MEMORY;
    if (volumeName[0] != '\0' && strcmp(volumeName, r->volumeName) == 0)
        return 0;
    volumeNumber = r->volumeNumber;
    if (r->deviceClass != deviceClass) {
        if (device != nullptr)
            pvrTerm();
        int rc = pvrInit(r->deviceClass);
        if (rc != 0) {
            TRACE(TR_ERROR, "Rc from pvrInit() = %d\n", rc);
            return rc;
        }
    }
    int rc = pvrOpen(r);
    if (rc != 0) {
        pvrTerm();
        TRACE(TR_ERROR, "Rc from pvrOpen() = %d\n", rc);
        return rc;
    }
    strncpy(volumeName, r->volumeName, NAME_BUF - 1);
    return startReadThread();
}

// Runs until the end of the volume, a read error, a marker in the free queue or the abort flag.
// Each buffer it takes goes to the full queue, also the one that carries the end or the error, so
// the consumer meets these in order behind the data read before them.
void ZolPvrObj::pvrReadThread() {
    bool first = true;
    for (;;) {
        void *item = nullptr;
        if (freeBuffs->fifoQget(freeBuffs, &item) != 0)
            break;
        if (isMarker(item))
            break;
        auto *buf = static_cast<uint8_t *>(item);
        setWord(buf, W_CONSUMED, 0);
        setWord(buf, W_EOV, 0);
        setWord(buf, W_ERROR, 0);
        uint32_t got = 0;
        int rc = device->pvrDeviceRead(dataOf(buf), readSize, &got);
        if (got > readSize)
            got = 0; // never more than was asked
        setWord(buf, W_COUNT, got);
        if (rc == PVR_RC_END) {
            setWord(buf, W_EOV, 1);
            setWord(buf, W_COUNT, 0);
            fullBuffs->fifoQinsert(fullBuffs, buf);
            TRACE(TR_PVRDEV, "Finished reading current volume\n");
            break;
        }
        if (rc != 0) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR, "Error %d reading from backup set file\n",
                         rc);
            setWord(buf, W_ERROR, (uint32_t)rc);
            fullBuffs->fifoQinsert(fullBuffs, buf);
            break;
        }
        fullBuffs->fifoQinsert(fullBuffs, buf);
        // A tape gives one block per read, so a short first read shows the block size. Asked for
        // 262144 bytes and given 32768, the thread asks for 32768 from then on. Later short reads
        // change nothing, and a new thread starts from bufSize again.
        if (first && device->pvrDeviceIsTape() && got > 0 && got < readSize) {
            TRACE(TR_PVR, "Changing tape read size from %d bytes to %d bytes\n", (int)readSize,
                  (int)got);
            readSize = got;
        }
        first = false;
        if (__atomic_load_n(&abortFlag, __ATOMIC_SEQ_CST)) {
            TRACE(TR_PVR, "Read thread ending; Abort flag is set.\n");
            break;
        }
    }
    // Whatever ended the thread, a consumer reading on past its last buffer
    // meets the marker instead of waiting for ever.
    fullBuffs->fifoQinsert(fullBuffs, DEATHTOKEN);
    // The post comes last: once it is seen, resetBuffers deletes the bundle and goes on to empty
    // the queues, so the thread must be done with the object's members by then.
    __atomic_store_n(&threadActive, 0, __ATOMIC_SEQ_CST);
    pkPostCb(&ended);
}

// Copies from the current buffer and then from as many full ones as it takes, waiting on the full
// queue when it is empty. An end of volume can come together with bytes, so the caller must count
// *got also when the result is 121.
int ZolPvrObj::pvrRead(uint8_t *dest, uint32_t wanted, uint32_t *got) {
    *got = 0;
    if (openMode != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR,
                     "Internal Error: Open mode is %d, but expected %d.\n", openMode, 0);
        return PVR_RC_NOT_OPEN;
    }
    if (fullBuffs == nullptr)
        return PVR_RC_NOT_OPEN;
    int rc;
    // A buffer stays current between calls until its bytes are used up and more are wanted; one
    // with an error stays current, which is why the error is told again each time.
    if (current == nullptr) {
        void *item = nullptr;
        if ((rc = fullBuffs->fifoQget(fullBuffs, &item)) != 0)
            return rc;
        if (isMarker(item)) {
            fullBuffs->fifoQinsert(fullBuffs, DEATHTOKEN); // for the next call too
            return PVR_RC_END;
        }
        current = static_cast<uint8_t *>(item);
    }
    // A failed read is never the end of the volume, with or without bytes.
    if (word(current, W_ERROR) != 0)
        return PVR_RC_READ;
    // A count of 0 stands for the end of the volume, also when the device gave 0 bytes without an
    // error.
    if (word(current, W_COUNT) == 0) {
        freeBuffs->fifoQinsert(freeBuffs, current);
        current = nullptr;
        return PVR_RC_END;
    }
    // With count 1000, used 900 and wanted 300, left is 100: these are copied below, and the loop
    // takes the other 200 from the next buffer and sets its W_CONSUMED to 200.
    uint32_t count = word(current, W_COUNT), used = word(current, W_CONSUMED);
    uint32_t left = count - used;
    if (left >= wanted) {
        memcpy(dest, dataOf(current) + used, wanted);
        setWord(current, W_CONSUMED, used + wanted);
        *got = wanted;
        return 0;
    }
    memcpy(dest, dataOf(current) + used, left);
    setWord(current, W_CONSUMED, count);
    *got = left;
    if (word(current, W_EOV) != 0) {
        freeBuffs->fifoQinsert(freeBuffs, current);
        current = nullptr;
        return PVR_RC_END;
    }
    // The current buffer is used up at the top of each round, so it goes back for the read thread
    // to fill before this call waits for the next one.
    while (*got < wanted) {
        if ((rc = freeBuffs->fifoQinsert(freeBuffs, current)) != 0)
            return rc;
        current = nullptr;
        void *item = nullptr;
        if ((rc = fullBuffs->fifoQget(fullBuffs, &item)) != 0)
            return rc;
        if (isMarker(item)) {
            fullBuffs->fifoQinsert(fullBuffs, DEATHTOKEN);
            return PVR_RC_END;
        }
        current = static_cast<uint8_t *>(item);
        // Its failure is told by the next call, after the bytes so far.
        if (word(current, W_ERROR) != 0)
            return 0;
        uint32_t n = word(current, W_COUNT);
        if (n == 0) {
            freeBuffs->fifoQinsert(freeBuffs, current);
            current = nullptr;
            return PVR_RC_END;
        }
        uint32_t take = wanted - *got < n ? wanted - *got : n;
        memcpy(dest + *got, dataOf(current), take);
        setWord(current, W_CONSUMED, take);
        *got += take;
    }
    return 0;
}

int ZolPvrObj::pvrWrite(const uint8_t *src, uint32_t size, uint32_t *put) {
    if (openMode != 1) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR,
                     "Internal Error: Open mode is %d, but expected %d.\n", openMode, 1);
        return PVR_RC_NOT_OPEN;
    }
    return device != nullptr ? device->pvrDeviceWrite(src, size, put) : PVR_RC_NO_MEMORY;
}

// Bytes read ahead but not consumed are dropped, so the device's position afterwards is not the
// consumer's. Callers rewind or close the device next, or start on a freshly opened one.
int ZolPvrObj::resetBuffers() {
    if (freeBuffs == nullptr || fullBuffs == nullptr)
        return 0;
    // The thread looks at this after each read, so it ends even when many free buffers lie in
    // front of the marker in the queue.
    __atomic_store_n(&abortFlag, 1, __ATOMIC_SEQ_CST);
    int rc;
    if (current != nullptr) {
        if ((rc = freeBuffs->fifoQinsert(freeBuffs, current)) != 0)
            return rc;
        current = nullptr;
    }
    if (endedReady) {
        // The marker goes first: a read thread waiting for a free buffer
        // takes it and ends instead of waiting on.
        freeBuffs->fifoQinsert(freeBuffs, DEATHTOKEN);
        if (__atomic_load_n(&threadActive, __ATOMIC_SEQ_CST))
            TRACE(TR_PVR, "resetBuffers(): Read thread active; Waiting for it to end.\n");
        // Testing posted under the mutex before waiting covers a thread that ended long ago. The
        // 1000 limits one wait, not the whole: the loop goes on until the post.
        pkAcquireMutex(ended.mutex);
        while (ended.posted != 1)
            pkTimedWaitCb(&ended, 1000);
        pkReleaseMutex(ended.mutex);
        pkDeleteCb(&ended);
        endedReady = false;
        TRACE(TR_PVR, "resetBuffers(): Read thread signaled it is terminating.\n");
    }
    // The thread has gone: the queues are this object's alone.
    for (unsigned n = fullBuffs->fifoQreturnNumEntries(fullBuffs); n > 0; n--) {
        void *item = nullptr;
        if ((rc = fullBuffs->fifoQget(fullBuffs, &item)) != 0)
            return rc;
        if (!isMarker(item)) {
            TRACE(TR_PVRBUF, "Transferring buffer at %p from full to free\n", item);
            freeBuffs->fifoQinsert(freeBuffs, item);
        }
    }
    // One turn around the free queue takes out markers, such as the one put in above when the
    // thread ended without taking it. The count is fixed before the loop, so a buffer put back is
    // not met twice.
    for (unsigned n = freeBuffs->fifoQreturnNumEntries(freeBuffs); n > 0; n--) {
        void *item = nullptr;
        if ((rc = freeBuffs->fifoQget(freeBuffs, &item)) != 0)
            return rc;
        if (!isMarker(item))
            freeBuffs->fifoQinsert(freeBuffs, item);
    }
    return 0;
}

// The read thread must be gone before the device is closed under it. If resetBuffers fails, the
// name stays and the volume still counts as mounted.
int ZolPvrObj::pvrDisMountVolume() {
    TRACE(TR_PVR, "===========> Entering pvrDisMountVolume %s\n", volumeName ? volumeName : "");
    if (volumeName == nullptr || volumeName[0] == '\0')
        return 0;
    int rc = resetBuffers();
    if (rc != 0)
        return rc;
    pvrClose();
    volumeName[0] = '\0';
    return 0;
}

// Stops the thread, rewinds and starts a new one, so the next pvrRead gives the first bytes of the
// volume's data.
int ZolPvrObj::pvrGoToHomePosition() {
    int rc = resetBuffers();
    if (rc != 0)
        return rc;
    if (device == nullptr)
        return PVR_RC_NO_MEMORY;
    if ((rc = device->pvrDeviceGoToHomePosition()) != 0)
        return rc;
    return startReadThread();
}

// Ends the thread through resetBuffers, then frees the buffers and queues. The null pointers left
// behind make a second call return at once and pvrOpen build new queues.
void ZolPvrObj::undoBuffering() {
    TRACE(TR_PVR, "Dumping the buffers and fifo queues for volume %s\n",
          volumeName ? volumeName : "");
    if (freeBuffs == nullptr || fullBuffs == nullptr)
        return;
    resetBuffers();
    for (fifoObject *q : {fullBuffs, freeBuffs}) {
        for (unsigned n = q->fifoQreturnNumEntries(q); n > 0; n--) {
            void *item = nullptr;
            if (q->fifoQget(q, &item) != 0)
                break;
            if (!isMarker(item))
                VUD_FREE(item);
        }
    }
    deletefifoObject(fullBuffs);
    deletefifoObject(freeBuffs);
    fullBuffs = freeBuffs = nullptr;
}

// ---- ZolPvrSession --------------------------------------------------------------------------

ZolPvrSession::ZolPvrSession(ZolVirtualServerSession *session)
    : pvr(new (std::nothrow) ZolPvrObj()), mounted(0), currentVolume(0), client(session),
      cu(new (std::nothrow) ZolVirtualServerCU()), carry(new (std::nothrow) JyxccBuffer(CARRY_SIZE)) {}

ZolPvrSession::~ZolPvrSession() {
    delete cu;
    delete carry;
    delete pvr;
}

int ZolPvrSession::releaseVolume() {
    if (mounted && pvr != nullptr)
        pvr->pvrDisMountVolume();
    mounted = 0;
    return 0;
}

// The client is asked in a fixed order: Confirm and its answer from volume 2 on, then the volume's
// name and read parameters, then the mount.
int ZolPvrSession::getVolume(ZolVirtualServerSession *session, uint8_t order, uint8_t number) {
    if (session != nullptr)
        client = session;
    // A new start of the stream: a verb read ahead from a later volume
    // is not what comes next any more.
    if (order == 1 && carry != nullptr)
        carry->ResetBuffer();
    if (mounted && number == currentVolume && pvr != nullptr)
        return pvr->pvrGoToHomePosition();
    // Released before the client is asked, so when a later step fails nothing counts as mounted
    // and the same number is asked for anew.
    releaseVolume();
    if (cu == nullptr)
        return PVR_RC_NO_MEMORY;
    int rc;
    if (number >= 2) {
        if ((rc = cu->vscuSendConfirmRequest(client)) != 0)
            return rc;
        int stop = 1;
        if ((rc = cu->vscuGetConfirmNumResponse(client, &stop)) != 0)
            return rc;
        if (stop != 0)
            return PVR_RC_STOPPED;
    }
    if ((rc = cu->vscuSendGetVolumeInfoRequest(client, order, number)) != 0)
        return rc;
    int cls = pvrClassFile;
    pvrSpecs_t specs{};
    char name[PVR_VOLNAME_LEN] = {};
    if ((rc = cu->vscuGetGetVolumeInfoResp(client, &cls, &specs, name, sizeof name)) != 0)
        return rc;
    if (name[0] == '\0')
        return PVR_RC_STOPPED;
    if (pvr == nullptr)
        return PVR_RC_NO_MEMORY;
    pvrDevOpen_t request{name, (pvrDeviceClass_t)cls, 0, number, specs.tapeBlockSize, specs.diskBlockSize,
                         specs.tapeBufferCount, specs.diskBufferCount};
    rc = pvr->pvrMountVolume(&request);
    if (rc == 0) {
        mounted = 1;
        currentVolume = number;
    }
    return rc;
}

// Appends behind b->length and moves length and position along, so bytes read before an error stay
// in the buffer. Any read error other than the end of the volume is passed on.
int ZolPvrSession::ReadRequestedAmount(JyxccBuffer *b, uint32_t wanted, uint32_t *fromFirst) {
    *fromFirst = 0;
    if (pvr == nullptr)
        return PVR_RC_NO_MEMORY;
    // The first test keeps the subtraction in the second from wrapping below zero.
    if (b->length > b->capacity || wanted > b->capacity - b->length)
        return PVR_RC_INVALID_VERB;
    bool changed = false;
    while (wanted > 0) {
        uint32_t got = 0;
        int rc = pvr->pvrRead(b->data + b->length, wanted, &got);
        TRACE(TR_PVR, "Just read from pvrRead() %d bytes\n", (int)got);
        if (rc != 0 && rc != PVR_RC_END)
            return rc;
        b->length += got;
        b->position = b->data + b->length;
        wanted -= got;
        // With 100 bytes wanted and 60 left on the volume, *fromFirst ends at 60; the 40 from the
        // next volume are not counted.
        if (!changed)
            *fromFirst += got;
        if (rc == PVR_RC_END) {
            if (wanted == 0)
                return PVR_RC_END;
            rc = getVolume(client, 2, (uint8_t)(currentVolume + 1));
            if (rc != 0)
                return rc;
            changed = true;
        }
    }
    return 0;
}

int ZolPvrSession::readVerb(JyxccBuffer *b) {
    return readOneVerb(b, false);
}

// Makes at most two passes. The first reads the verb; if it ran into another volume and no good
// verb follows it there, that volume is asked for again and the second pass reads the verb's
// remainder from it.
int ZolPvrSession::readOneVerb(JyxccBuffer *b, bool intoCarry) {
    b->ResetBuffer();
    // The bytes that came from the volume the verb began on; less than b->length afterwards means
    // that the verb crossed.
    uint32_t total = 0;
    bool firstPass = true;
    for (;;) {
        int failure = 0;
        if (!intoCarry && carry != nullptr && carry->length > 0) {
            // The verb read ahead after the last volume change.
            if (carry->length > b->capacity)
                return PVR_RC_INVALID_VERB;
            memcpy(b->data, carry->data, carry->length);
            b->length = carry->length;
            total = b->length;
            carry->ResetBuffer();
        } else {
            bool cut = false;
            uint32_t n = 0;
            int rc = 0;
            // Header, then the rest; bytes are counted to the starting
            // volume on the first pass unless the header was cut.
            auto readUpTo = [&](uint32_t upTo) {
                // Bytes already in the buffer are not read again, which lets the second pass go on
                // from the part kept from the first.
                if (b->length >= upTo)
                    return 0;
                uint32_t need = upTo - b->length;
                int r = ReadRequestedAmount(b, need, &n);
                if (firstPass && !cut)
                    total += n;
                // Fewer bytes from the starting volume than needed means that this read crossed.
                // Later bytes then belong to the next volume and must not go into total.
                if (r == 0 && firstPass && n < need)
                    cut = true;
                return r;
            };
            if ((rc = readUpTo(4)) != 0)
                return rc;
            if (b->data[3] != 0xA5) {
                TRACE(TR_SESSVERB, "sessRecvVerb(): Invalid verb received.\n");
                TRACE(TR_SESSION, "sessRecvVerb(): length=%04x, verb=%02x, magic=%02x\n",
                      GetTwo(b->data), b->data[2], b->data[3]);
                // A header from one volume with a wrong check byte is final, but one joined from
                // two may be wrong because the wrong volume was mounted, so that case goes on to
                // the remount.
                if (!cut)
                    return PVR_RC_INVALID_VERB;
                failure = PVR_RC_INVALID_VERB;
            } else {
                // Code 8 marks the extended header, whose length is the four bytes at offset 8;
                // other verbs have a two-byte length at the start.
                bool extended = b->data[2] == 8;
                if (extended && (rc = readUpTo(12)) != 0)
                    return rc;
                uint32_t length = extended ? (uint32_t)GetFour(b->data + 8) : (uint32_t)GetTwo(b->data);
                // A length from the volume: at least a whole extended
                // header and never beyond the buffer.
                if (length < 12 || length > b->capacity) {
                    TRACE(TR_SESSION, "readVerb(): verb length %u outside 12..%u\n", length,
                          b->capacity);
                    return PVR_RC_INVALID_VERB;
                }
                if ((rc = readUpTo(length)) != 0)
                    return rc;
            }
        }
        if (failure == 0) {
            b->position = b->data;
            if (intoCarry || b->length == total)
                break;
            // The verb crossed into the next volume: the next verb must
            // read from it too, else the volume is asked for again.
            carry->ResetBuffer();
            // Reading into carry stops after its one verb, crossing or not, so this call does not
            // nest deeper. A good verb stays in carry for the next readVerb.
            if (readOneVerb(carry, true) == 0) {
                carry->position = carry->data;
                break;
            }
            carry->ResetBuffer();
            failure = PVR_RC_INVALID_VERB;
        }
        // Remount the volume the verb went on to, once.
        if (!firstPass)
            return failure;
        if (carry != nullptr)
            carry->ResetBuffer();
        uint8_t before = currentVolume;
        // Steps the number back so that getVolume does not take its rewind path: with volume 3
        // mounted this becomes 2, so 3 is released and asked from the client again, and a good
        // mount sets it back to 3.
        currentVolume = (uint8_t)(currentVolume - 1);
        int rc = getVolume(client, 2, before);
        if (rc != 0)
            return rc;
        // Keeps just the part from the starting volume: of a 100-byte verb with 60 bytes there,
        // the second pass reads the other 40 from the start of the volume mounted now.
        b->length = total;
        b->position = b->data + total;
        firstPass = false;
    }
    TRACE(TR_SESSION, "readVerb(): length=%04x, verb=%02x, magic=%02x\n", GetTwo(b->data),
          b->data[2], b->data[3]);
    return 0;
}
