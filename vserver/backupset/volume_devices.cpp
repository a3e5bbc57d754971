// File and tape volumes.
#include "vserver/backupset/volume_devices.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "messages/trace.h"
#include "session/code_set.h"

// Reads backup volumes from plain files through stdio, and from tape drives or tape images through
// a raw descriptor. The device objects put an open flag on top of these readers, and a read with
// the flag down gives the end code. An open writes the block size and buffer count in use into the
// caller's request and zeroes the pair of the other class. A tape open rewinds and then has to get
// past the labels, and going to the home position repeats both, so that reading starts at the
// data. Results are 0 or a PVR_RC code, and byte counts come back through a pointer.
static const char trSrcFile[] = __FILE_NAME__;

// ---- ZolPsPvrFile ---------------------------------------------------------------------------

ZolPsPvrFile::~ZolPsPvrFile() {
    psPvrFileClose();
}

int ZolPsPvrFile::psPvrFileOpen(pvrDevOpen_t *r) {
    TRACE(TR_ENTER, "Entering psPvrFileOpen() for %s\n", r->volumeName);
    // Mode 1 succeeds without opening anything, so the stream stays as it was.
    if (r->openMode == 1)
        return 0;
    if (r->openMode != 0)
        return PVR_RC_BAD_MODE;
    if (r->volumeName == nullptr || strlen(r->volumeName) > PVR_NAME_MAX)
        return PVR_RC_NO_FILE;
    struct stat64 st;
    // Only regular files pass. On Linux fopen would accept a directory for reading and fail only
    // at the first read.
    if (stat64(r->volumeName, &st) != 0 || !S_ISREG(st.st_mode))
        return PVR_RC_NO_FILE;
    // Closed only after the checks, so a request refused by them leaves an earlier stream open.
    psPvrFileClose();
    stream = fopen64(r->volumeName, "rb");
    if (stream == nullptr)
        return PVR_RC_NO_FILE;
    // A positive size from the caller is kept as it is; its upper bound is not checked here.
    if (r->diskBlockSize <= 0)
        r->diskBlockSize = PVR_FILE_BLOCK;
    if (r->diskBufferCount <= 0)
        r->diskBufferCount = PVR_BUFFERS;
    r->tapeBlockSize = 0;
    r->tapeBufferCount = 0;
    TRACE(TR_PVRDEV, "psPvrFileOpen: Block size set to %d, buffers to %d.\n", r->diskBlockSize,
          r->diskBufferCount);
    return 0;
}

int ZolPsPvrFile::psPvrFileRead(uint8_t *buffer, uint32_t size, uint32_t *got) {
    TRACE(TR_ENTER, "Entering psPvrFileRead() for %d bytes\n", (int)size);
    *got = 0;
    if (stream == nullptr)
        return PVR_RC_BAD_STREAM;
    // A short count still returns 0, and the end comes with the next call. With blocks of 32768, a
    // file of 70000 bytes gives 32768, 32768 and 4464, each with 0, and then PVR_RC_END. If an
    // error strikes after some bytes, those are delivered first; stdio keeps its error flag, so a
    // later call that reads nothing reports it.
    size_t n = fread(buffer, 1, size, stream);
    *got = (uint32_t)n;
    if (n > 0)
        return 0;
    // Nothing read: the end of the file, or a failure that must not pass
    // for one (the restore would end short without a word).
    if (ferror(stream)) {
        TRACE(TR_PVRDEV, "psPvrFileRead: read error %d\n", errno);
        return PVR_RC_READ;
    }
    return PVR_RC_END;
}

int ZolPsPvrFile::psPvrFileSeek(int32_t offset, int origin) {
    if (stream == nullptr)
        return PVR_RC_BAD_STREAM;
    errno = 0;
    // 1 counts from the current position and 2 from the end; other values count from the start.
    int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    if (fseeko64(stream, (off64_t)offset, whence) == 0) {
        // A seek drops the end flag but not the error flag. Left set, it would make a later plain
        // end of file look like a read error.
        clearerr(stream);
        return 0;
    }
    return errno == EBADF ? PVR_RC_BAD_STREAM : errno == EINVAL ? PVR_RC_BAD_MODE : 0;
}

int ZolPsPvrFile::psPvrFileClose() {
    if (stream != nullptr)
        fclose(stream);
    // The null pointer lets close run again from the destructor or the next open, and makes reads
    // and seeks answer PVR_RC_BAD_STREAM.
    stream = nullptr;
    return 0;
}

// ---- ZolPsPvrTape ---------------------------------------------------------------------------

ZolPsPvrTape::~ZolPsPvrTape() {
    psPvrTapeClose();
}

int ZolPsPvrTape::psPvrTapeOpen(pvrDevOpen_t *r) {
    TRACE(TR_PSTAPE, "psPvrTapeOpen Device %s\n", r->volumeName ? r->volumeName : "");
    if (r->openMode == 1)
        return PVR_RC_WRITE_MODE;
    if (r->openMode != 0) {
        TRACE(TR_PSTAPE, "Invalid openflag %d\n", r->openMode);
        return PVR_RC_BAD_MODE;
    }
    if (r->volumeName == nullptr || strlen(r->volumeName) > PVR_NAME_MAX)
        return PVR_RC_TAPE_OPEN;
    psPvrTapeClose();
    // O_CLOEXEC keeps the descriptor from passing to programs the process starts.
    fd = open64(r->volumeName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TRACE(TR_PSTAPE, "Failed to open Device %s, errno %d, %s\n", r->volumeName, errno,
              strerror(errno));
        return PVR_RC_TAPE_OPEN;
    }
    struct stat64 st;
    // A character device is taken for a drive, anything else for a tape image. This must be
    // settled before the first psPvrTapeIOCTL below, which chooses between ioctl and seek by it.
    isDrive = fstat64(fd, &st) == 0 && S_ISCHR(st.st_mode);
    if (r->tapeBlockSize <= 0)
        r->tapeBlockSize = PVR_TAPE_BLOCK;
    if (r->tapeBufferCount <= 0)
        r->tapeBufferCount = PVR_BUFFERS;
    r->diskBlockSize = 0;
    r->diskBufferCount = 0;
    int rc = 0;
    // If either step fails, the descriptor stays open until the next open, a close or the
    // destructor.
    if (psPvrTapeIOCTL(tapeSetMode, 0) != 0) {
        TRACE(TR_PSTAPE, "Failed to SetMode\n");
        rc = PVR_RC_TAPE_POSITION;
    } else if (psPvrTapeIOCTL(tapeRewind, 0) != 0) {
        TRACE(TR_PSTAPE, "Failed to Rewind\n");
        rc = PVR_RC_TAPE_POSITION;
    }
    TRACE(TR_PSTAPE, "psPvrTapeOpen returns %d\n", rc);
    return rc;
}

int ZolPsPvrTape::psPvrTapeRead(uint8_t *buffer, uint32_t size, uint32_t *got) {
    TRACE(TR_PSTAPE, "psPvrTapeRead: bufferLen = %d\n", (int)size);
    *got = 0;
    // A signal before any data arrived only repeats the read. There is no loop to fill the buffer:
    // a record shorter than the size asked for comes back as it is, with its length in the count.
    ssize_t n;
    do
        n = read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        TRACE(TR_PSTAPE, "psPvrTapeRead: read failed, errno = %d %s\n", errno, strerror(errno));
        return PVR_RC_READ;
    }
    *got = (uint32_t)n;
    TRACE(TR_PSTAPE, "psPvrTapeRead: %d bytes read, errno = %d %s\n", (int)n, 0, "");
    // Zero bytes mean a tape mark on a drive and the end of the file on an image; both count as
    // the end.
    return n == 0 ? PVR_RC_END : 0;
}

// Gives 0 or -1, which the callers turn into their own codes. For an image, setting the mode or
// block size succeeds without effect, so the same open sequence works for both kinds.
int ZolPsPvrTape::psPvrTapeIOCTL(tapeCmd command, int32_t argument) {
    TRACE(TR_PSTAPE, "psPvrTapeIOCTL: %d %d\n", (int)command, (int)argument);
    if (fd < 0)
        return -1;
    if (!isDrive) {
        // A tape image: only the position means anything.
        if (command == tapeRewind)
            return lseek64(fd, 0, SEEK_SET) == 0 ? 0 : -1;
        return 0;
    }
    struct mtop op {};
    switch (command) {
    case tapeRewind:
        op.mt_op = MTREW;
        op.mt_count = 1;
        break;
    case tapeSetBlocksize:
        op.mt_op = MTSETBLK;
        op.mt_count = argument;
        break;
    case tapeSetMode:
        // The drive keeps the mode it was given by its driver.
        return 0;
    }
    return ioctl(fd, MTIOCTOP, &op) == 0 ? 0 : -1;
}

int ZolPsPvrTape::psPvrTapeSetBlocksize(int32_t size) {
    // Zero or less asks for the default size.
    int32_t s = size > 0 ? size : defaultBlockSize;
    TRACE(TR_PSTAPE, "psPvrTapeSetBlocksize: Setting block size to %d.\n", (int)s);
    return psPvrTapeIOCTL(tapeSetBlocksize, s);
}

int ZolPsPvrTape::psPvrGoToHomePosition() {
    TRACE(TR_PSTAPE, "psPvrGoToHomePosition: start\n");
    int rc = psPvrTapeIOCTL(tapeRewind, 0) == 0 ? 0 : PVR_RC_TAPE_POSITION;
    TRACE(TR_PSTAPE, "psPvrGoToHomePosition: return = %d\n", rc);
    return rc;
}

int ZolPsPvrTape::psPvrTapeClose() {
    if (fd >= 0) {
        TRACE(TR_PSTAPE, "psPvrTapeClose\n");
        close(fd);
    }
    fd = -1;
    return 0;
}

// ---- Devices --------------------------------------------------------------------------------

int ZolPvrFileObj::pvrDeviceOpen(pvrDevOpen_t *r) {
    // The flag goes up on success only; a failed open does not lower one set earlier.
    int rc = file.psPvrFileOpen(r);
    if (rc == 0)
        open = 1;
    return rc;
}

int ZolPvrFileObj::pvrDeviceClose() {
    open = 0;
    return file.psPvrFileClose();
}

// Without an open device the answer is the end, not an error. The count is cleared first, so it is
// valid on that path too.
int ZolPvrFileObj::pvrDeviceRead(uint8_t *buffer, uint32_t size, uint32_t *got) {
    *got = 0;
    return open ? file.psPvrFileRead(buffer, size, got) : PVR_RC_END;
}

// Volumes are only read: the data is dropped, and the result is 0 with a count of 0.
int ZolPvrFileObj::pvrDeviceWrite(const uint8_t *, uint32_t, uint32_t *put) {
    *put = 0;
    return 0;
}

int ZolPvrTapeObj::pvrDeviceOpen(pvrDevOpen_t *r) {
    // Every mode but 0 ends here with the same code, so the finer mode checks in psPvrTapeOpen do
    // not come into play on this path.
    if (r->openMode != 0)
        return PVR_RC_WRITE_MODE;
    int rc = tape.psPvrTapeOpen(r);
    if (rc != 0)
        return rc;
    // Must be set before the labels are read, because they come through pvrDeviceRead, which gives
    // only the end code while the flag is 0.
    open = 1;
    r->diskBlockSize = 0;
    rc = pvrDeviceReadLabelBlocks();
    if (rc != 0)
        open = 0;
    return rc;
}

int ZolPvrTapeObj::pvrDeviceClose() {
    open = 0;
    return tape.psPvrTapeClose();
}

int ZolPvrTapeObj::pvrDeviceRead(uint8_t *buffer, uint32_t size, uint32_t *got) {
    *got = 0;
    return open ? tape.psPvrTapeRead(buffer, size, got) : PVR_RC_END;
}

int ZolPvrTapeObj::pvrDeviceWrite(const uint8_t *, uint32_t, uint32_t *put) {
    *put = 0;
    return 0;
}

// The rewind puts the labels in front again, so they are read and checked anew. The device must be
// open, or the first label read gives the end code.
int ZolPvrTapeObj::pvrDeviceGoToHomePosition() {
    if (tape.psPvrGoToHomePosition() != 0)
        return PVR_RC_TAPE_POSITION;
    return pvrDeviceReadLabelBlocks();
}

namespace {

// Reads one label record and checks its name: 0, the read's failure, or
// 4207.
int readLabel(ZolPvrDeviceObj *dev, const char *name, uint8_t *record, uint32_t *got) {
    TRACE(TR_PSTAPE, "pvrDeviceReadLabelBlocks: try to read %s\n", name);
    int rc = dev->pvrDeviceRead(record, PVR_LABEL_LEN, got);
    if (rc != 0) {
        TRACE(TR_PSTAPE, "pvrDeviceReadLabelBlocks: Error %d reading %s\n", rc, name);
        return rc;
    }
    // Converts a copy, so the record itself stays in EBCDIC. VOL1 is E5 D6 D3 F1 on the tape and
    // must become 56 4F 4C 31 to match the name.
    uint8_t id[4];
    memcpy(id, record, 4);
    Cvt2ClientCS(22, id, 4);
    // A record of fewer than four bytes is refused whatever the buffer still holds from before.
    if (*got < 4 || memcmp(id, name, 4) != 0) {
        TRACE(TR_PSTAPE, "pvrDeviceReadLabelBlocks: Error invalid volume header; Expected %s\n",
              name);
        return PVR_RC_LABEL;
    }
    return 0;
}

} // namespace

// VOL1, HDR1 and HDR2 must come in this order, and the first failure ends the check. UHL1 may be
// absent: a tape mark directly behind HDR2 gives the end code with a count of 0, and nothing more
// is read, since the mark has then been passed.
int ZolPvrTapeObj::pvrDeviceReadLabelBlocks() {
    uint8_t record[PVR_LABEL_LEN];
    uint32_t got = 0;
    int rc = 0;
    for (const char *name : {"VOL1", "HDR1", "HDR2"})
        if ((rc = readLabel(this, name, record, &got)) != 0)
            return rc;
    TRACE(TR_PSTAPE, "pvrDeviceReadLabelBlocks: try to read UHL1\n");
    rc = pvrDeviceRead(record, PVR_LABEL_LEN, &got);
    if (rc != 0 && rc != PVR_RC_END) {
        TRACE(TR_PSTAPE, "pvrDeviceReadLabelBlocks: Error %d reading UHL1\n", rc);
        return rc;
    }
    rc = 0;
    if (got == PVR_LABEL_LEN) {
        uint8_t id[4];
        memcpy(id, record, 4);
        Cvt2ClientCS(22, id, 4);
        if (memcmp(id, "UHL1", 4) != 0) {
            TRACE(TR_PSTAPE,
                  "pvrDeviceReadLabelBlocks: Error invalid volume header; Expected UHL1\n");
            return PVR_RC_LABEL;
        }
        TRACE(TR_PSTAPE, "pvrDeviceReadLabelBlocks: dummy-read\n");
        // Steps over the tape mark behind UHL1. A drive answers with the end code, which is
        // expected here. An image gives 80 filler bytes, which puts the data at 5 * 80 = 400.
        int mark = pvrDeviceRead(record, PVR_LABEL_LEN, &got);
        if (mark != 0 && mark != PVR_RC_END)
            rc = PVR_RC_LABEL_READ;
    }
    TRACE(TR_PSTAPE, "pvrDeviceReadLabelBlocks: returning %d\n", rc);
    return rc;
}

// Passes four records without looking at them, 320 bytes on an image. Unlike the checked reading,
// it does not step over the mark behind them. The result is the code of the fourth read.
int ZolPvrTapeObj::pvrDeviceSkipLabel() {
    uint8_t record[PVR_LABEL_LEN];
    uint32_t got = 0;
    int rc = 0;
    for (int i = 0; i < 4; i++)
        rc = pvrDeviceRead(record, PVR_LABEL_LEN, &got);
    return rc & 0xFFFF;
}
