// The block-stream handle: a local object read as one SDB stream for
// sending, and a received stream written back into a local object.
//
// Lifetime: fioOpen makes the handle, fioClose (or a successful fioPrepStub)
// frees it; the caller keeps its fileSpec_t.  One thread at a time.
#pragma once

#include <cstdint>

#include "fileio/net_attrib.h"

struct fileSpec_t;
struct FileHandle;
struct sendMarkerState;
struct dmiRecallContext_t;
struct s_midExtObjId;

constexpr uint32_t FIO_HANDLE_MAGIC = 0x0F1E2D3C;
constexpr uint32_t FIO_HANDLE_CLOSED = 0xFFFFFFFF;

// FIOHandle::flags.
constexpr uint8_t FIO_bNoAttrib = 0x01;         // the caller gave no attributes
constexpr uint8_t FIO_bStreamOpen = 0x02;       // the current row's stream handle is live
constexpr uint8_t FIO_bFileOpen = 0x04;         // hlHandle is live
constexpr uint8_t FIO_bMainHdrDone = 0x08;      // the section's main header is written or received
constexpr uint8_t FIO_bInBlock = 0x10;          // payload bytes of the current block are pending
constexpr uint8_t FIO_bEmptyFilePending = 0x20; // the file must still be made, empty
// The object held fewer bytes than its block announced while it was read:
// the block was completed with zero bytes (fioObjectChanged).
constexpr uint8_t FIO_bObjectChanged = 0x40;
constexpr uint8_t FIO_bPadding = 0x80; // the current block is being completed with zeros

struct FIOHandle {
    uint32_t magicNum;
    uint16_t openMode;
    Attrib attrib;
    int32_t vectorIndex; // current row of sdbVector
    uint8_t flags;       // FIO_b*
    FileHandle *hlHandle;
    void *streamHandle;
    uint64_t bytesRemaining;
    unsigned char *blockBuffer;
    uint32_t blockBufferSize;
    uint32_t bufferOffset;
    uint64_t bytesProcessed;
    unsigned char blockHdr[9];
    uint16_t sdbVersion;
    uint16_t blockHdrLen;
    uint32_t blockHdrFill;
    unsigned char fdbBuf[12];
    uint8_t fdbVersion;
    uint8_t fdbLen;
    uint32_t fdbFill;
    fileSpec_t *fileSpec;
    int32_t sawEof; // a BLOCK_EOF block was received: nothing may follow
    // Reading: a metadata block was opened, so the metadata section gets its
    // end block even when a buffer ended right behind the last one.
    uint8_t metadataPlaced;
};

// Open modes: 1 read, 8 read under a shared lock, 128 read through DMAPI;
// 2 write replacing, 4 write new, 64 restore over (becomes 2), 256 write
// through DMAPI.  When *handle already holds an open handle, the data
// section of its object is asked for: the markers are reset and 0 returned;
// any other non-null value (a closed handle, garbage) is never read: it is
// dropped and the object opened as for a null one.  0, 108
// (mode 4, the object exists), 106, 109, 102 or the open's error; *handle
// is null after a failure.
int fioOpen(fileSpec_t *spec, Attrib *attrib, uint16_t mode, const dmiRecallContext_t *context,
            FIOHandle **handle);
// The next bytes of the stream into buffer: 0 (bytes placed, call again),
// RC_FINISHED (nothing more, nothing placed) or an error.  A capacity below
// one block header (9 bytes) is refused with 109.
int fioRead(FIOHandle *handle, void *buffer, unsigned capacity, unsigned *placed,
            sendMarkerState *markers);
// Takes a piece of a received stream, split anywhere: 0 with every byte
// consumed, or an error: 150 bad header, block type or length; 131 bytes
// after BLOCK_EOF; 111 a block not written whole.
int fioWrite(FIOHandle *handle, const void *data, unsigned length, unsigned *consumed);
// Finishes the object and frees the handle.  0, the first error, or
// RC_ATTRIBS_NOT_SET when the object is there but its owner, mode or times
// could not all be set.
int fioClose(FIOHandle *handle);
int fioGotoStart(FIOHandle *handle);
void fioResetHandleMarkers(FIOHandle *handle);
// Makes the open write handle's object an empty file with its attributes
// (a stub before its data is punched out), copies the attributes and the
// external object id out and frees the handle: 0; on error the handle stays.
int fioPrepStub(FIOHandle *handle, Attrib *attrib, s_midExtObjId *extObjId);
// The next length bytes written are raw file data of a partial recall.
void fioPrepareForPFR(FIOHandle *handle, uint64_t length);
int MakeEmptyFile(FIOHandle *handle);
// 1 when the object shrank while it was read (its stream was completed with
// zeros), else 0.
int fioObjectChanged(const FIOHandle *handle);
