// The volume reader of a backup-set session: ZolPvrObj reads one mounted
// volume through its device with a read thread of its own that fills a
// fixed set of buffers ahead of the consumer (the buffers move between a
// free and a full queue); ZolPvrSession asks the client for each volume
// (GetVolumeInfo, after a Confirm from the second on) and turns the volumes
// into one stream of whole verbs, also verbs a volume end cuts in two.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "platform/threads.h"
#include "vserver/backupset/volume_devices.h"
#include "vserver/core/vs_session.h"

struct fifoObject;
class JyxccBuffer;
class ZolVirtualServerCU;

// What GetVolumeInfoResp gives for a volume.
struct pvrSpecs_t {
    int32_t tapeBlockSize;
    int32_t diskBlockSize;
    int32_t tapeBufferCount;
    int32_t diskBufferCount;
};

constexpr unsigned PVR_VOLNAME_LEN = 1280;
constexpr int PVR_RC_STOPPED = 101, PVR_RC_INVALID_VERB = 49, PVR_RC_NOT_OPEN = 131;

class ZolPvrObj {
public:
    ZolPvrObj();
    virtual ~ZolPvrObj();
    ZolPvrObj(const ZolPvrObj &) = delete;
    ZolPvrObj &operator=(const ZolPvrObj &) = delete;

    virtual int pvrMountVolume(pvrDevOpen_t *request);
    virtual int pvrDisMountVolume();
    virtual int pvrGoToHomePosition();
    virtual int pvrTerm();
    // 0 with *got bytes; 121 at the end of the volume; 4205 when the device
    // failed (again on every later call); 131 when not open for reading.
    virtual int pvrRead(uint8_t *dest, uint32_t wanted, uint32_t *got);
    virtual int pvrInit(pvrDeviceClass_t deviceClass);
    virtual int pvrOpen(pvrDevOpen_t *request);
    virtual int pvrClose();
    virtual int pvrWrite(const uint8_t *src, uint32_t size, uint32_t *put);
    // Stops the read thread (which never waits on for a buffer: the
    // marker reaches it first) and gives every buffer back to the free
    // queue.
    int resetBuffers();
    void undoBuffering();

    uint32_t bufferSize() const { return bufSize; }
    uint32_t bufferCount() const { return bufCount; }
    // The read thread's body.
    void pvrReadThread();

private:
    int startReadThread();

    uint32_t bufSize;
    uint32_t bufCount;
    fifoObject *freeBuffs;
    fifoObject *fullBuffs;
    uint8_t *current;
    int threadActive;
    int abortFlag;
    conditionBundle ended;
    bool endedReady;
    pvrDeviceClass_t deviceClass;
    int openMode;
    ZolPvrDeviceObj *device;
    char *volumeName;
    uint8_t volumeNumber;
    uint32_t readSize;
};

class ZolPvrSession : public ZolPvrSessionBase {
public:
    explicit ZolPvrSession(ZolVirtualServerSession *session);
    ~ZolPvrSession() override;

    // The volume of the number (order 1 first, 2 next): the mounted one is
    // rewound, another is asked from the client and mounted.  0; 101 the
    // client's user stopped; 102; a codec, session or mount error.
    virtual int getVolume(ZolVirtualServerSession *session, uint8_t order, uint8_t number);
    virtual int releaseVolume();
    // One whole verb from the start of buffer: 0; 49 for a verb without its
    // check byte or of a length the buffer cannot hold; 101; a read or
    // mount error.
    virtual int readVerb(JyxccBuffer *buffer);
    virtual int writeVerb(JyxccBuffer *) { return -1; }
    // Reads wanted bytes behind the buffer's data, going on to the next
    // volume at an end; *fromFirst counts the bytes of the volume the call
    // began on.
    int ReadRequestedAmount(JyxccBuffer *buffer, uint32_t wanted, uint32_t *fromFirst);

    bool mountedVolume() const { return mounted != 0; }
    uint8_t volume() const { return currentVolume; }
    ZolPvrObj *volumeObject() { return pvr; }

protected:
    int readOneVerb(JyxccBuffer *buffer, bool intoCarry);

    ZolPvrObj *pvr;
    int mounted;
    uint8_t currentVolume;
    ZolVirtualServerSession *client;
    ZolVirtualServerCU *cu;
    JyxccBuffer *carry;
};
