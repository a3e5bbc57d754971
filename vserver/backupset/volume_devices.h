// The devices a backup-set volume is read from: an ordinary file or a tape
// (a tape device, or a tape image in a file), each over a platform object
// that does the system work.  A tape's label records (VOL1, HDR1, HDR2 and
// an optional UHL1, 80 bytes each in EBCDIC) are read and checked before
// its data.  Neither device writes.
#pragma once

#include <cstdint>
#include <cstdio>

enum pvrDeviceClass_t { pvrClassNone = 0, pvrClassFile = 1, pvrClassTape = 2 };
enum tapeCmd { tapeSetMode = 0, tapeRewind = 1, tapeSetBlocksize = 4 };

constexpr unsigned PVR_NAME_MAX = 1024;
constexpr int32_t PVR_FILE_BLOCK = 0x8000, PVR_TAPE_BLOCK = 0x40000, PVR_BUFFERS = 3;
constexpr unsigned PVR_LABEL_LEN = 80;

// Results of the devices.
constexpr int PVR_RC_NO_MEMORY = 102, PVR_RC_BAD_MODE = 109, PVR_RC_BAD_STREAM = 110,
              PVR_RC_NO_FILE = 112, PVR_RC_END = 121, PVR_RC_WRITE_MODE = 906,
              PVR_RC_TAPE_OPEN = 4203, PVR_RC_TAPE_POSITION = 4204, PVR_RC_READ = 4205,
              PVR_RC_LABEL_READ = 4206, PVR_RC_LABEL = 4207;

// The mount request.  The four numbers of the read parameters are
// 0 or less for the device's default; the open writes its defaults into
// its own pair and zeroes the other.
struct pvrDevOpen_t {
    const char *volumeName;
    pvrDeviceClass_t deviceClass;
    int32_t openMode; // 0 read
    uint8_t volumeNumber;
    int32_t tapeBlockSize;
    int32_t diskBlockSize;
    int32_t tapeBufferCount;
    int32_t diskBufferCount;
};

class ZolPvrDeviceObj {
public:
    virtual ~ZolPvrDeviceObj() = default;
    virtual int pvrDeviceInit() = 0;
    virtual int pvrDeviceTerm() = 0;
    virtual int pvrDeviceOpen(pvrDevOpen_t *request) = 0;
    virtual int pvrDeviceClose() = 0;
    // 0 with *got bytes; 121 at the end of the volume or when not open;
    // 4205 when the device fails (never taken for the end).
    virtual int pvrDeviceRead(uint8_t *buffer, uint32_t size, uint32_t *got) = 0;
    virtual int pvrDeviceWrite(const uint8_t *buffer, uint32_t size, uint32_t *put) = 0;
    virtual int pvrDeviceGoToHomePosition() = 0;
    virtual int pvrDeviceReadLabelBlocks() = 0;
    virtual int pvrDeviceSkipLabel() = 0;
    // Whether a read shorter than asked tells the device's block size.
    virtual bool pvrDeviceIsTape() const { return false; }
};

class ZolPsPvrFile {
public:
    ~ZolPsPvrFile();
    // 0; 109 for a mode other than read and write; 112 for a name that is
    // too long, not a regular file or cannot be opened.
    int psPvrFileOpen(pvrDevOpen_t *request);
    int psPvrFileRead(uint8_t *buffer, uint32_t size, uint32_t *got);
    int psPvrFileSeek(int32_t offset, int origin);
    int psPvrGoToHomePosition() { return psPvrFileSeek(0, 0); }
    int psPvrFileClose();

private:
    FILE *stream = nullptr;
};

class ZolPsPvrTape {
public:
    ~ZolPsPvrTape();
    // 0; 906 for write mode, 109 for another one; 4203 when the device does
    // not open (or its name is too long); 4204 when it cannot be set up or
    // rewound.
    int psPvrTapeOpen(pvrDevOpen_t *request);
    int psPvrTapeRead(uint8_t *buffer, uint32_t size, uint32_t *got);
    // A tape drive gets the magnetic-tape operation; a tape image in a
    // file is positioned by a seek (rewind) and has no mode or block size.
    int psPvrTapeIOCTL(tapeCmd command, int32_t argument);
    int psPvrTapeSetBlocksize(int32_t size);
    // Rewinds: 0, or 4204.
    int psPvrGoToHomePosition();
    int psPvrTapeClose();

private:
    int fd = -1;
    bool isDrive = false;
    int32_t defaultBlockSize = PVR_TAPE_BLOCK;
};

class ZolPvrFileObj : public ZolPvrDeviceObj {
public:
    int pvrDeviceInit() override { return 0; }
    int pvrDeviceTerm() override { return 0; }
    int pvrDeviceOpen(pvrDevOpen_t *request) override;
    int pvrDeviceClose() override;
    int pvrDeviceRead(uint8_t *buffer, uint32_t size, uint32_t *got) override;
    int pvrDeviceWrite(const uint8_t *, uint32_t, uint32_t *put) override;
    int pvrDeviceGoToHomePosition() override { return file.psPvrGoToHomePosition(); }
    int pvrDeviceReadLabelBlocks() override { return 0; }
    int pvrDeviceSkipLabel() override { return 0; }

private:
    int open = 0;
    ZolPsPvrFile file;
};

class ZolPvrTapeObj : public ZolPvrDeviceObj {
public:
    int pvrDeviceInit() override { return 0; }
    int pvrDeviceTerm() override { return 0; }
    int pvrDeviceOpen(pvrDevOpen_t *request) override;
    int pvrDeviceClose() override;
    int pvrDeviceRead(uint8_t *buffer, uint32_t size, uint32_t *got) override;
    int pvrDeviceWrite(const uint8_t *, uint32_t, uint32_t *put) override;
    int pvrDeviceGoToHomePosition() override;
    // 0; the read's failure; 4207 for a record without the expected name;
    // 4206 when the read behind a user header fails.
    int pvrDeviceReadLabelBlocks() override;
    int pvrDeviceSkipLabel() override;
    bool pvrDeviceIsTape() const override { return true; }

private:
    int open = 0;
    ZolPsPvrTape tape;
};
