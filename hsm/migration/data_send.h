// The layer the object data paths share: data verbs (Data and ExtData), the
// 11-byte file-data header that opens every data stream, the progress
// report handed to the status callback, the data-verb sender, the plain
// data path and the text of a symbolic link.
#pragma once

#include <cstdint>

#include "backup/txn_block.h"

class Crypto;
struct FIOHandle;
struct Sess_o;
struct dsConfirmSet;

// The status callback of a transaction: code 67 carries a _TimerMsg in
// place of the block.  140 continues; any other answer ends the send.
using dsStatusCallback = int (*)(int code, TxnBlock *block, void *data);

constexpr int DS_RC_CONTINUE = 140;
constexpr int DS_RC_FINISHED = 121;
constexpr int DS_RC_NO_VERB_BUFFER = -72;
constexpr int DS_RC_NO_MEMORY = 102;
constexpr int DS_RC_BAD_ARGUMENT = 109;
constexpr int DS_RC_NAME_TOO_LONG = 128;
constexpr int DS_RC_CANNOT_READ = 152;
constexpr int DS_RC_FILE_CHANGING = 153;
constexpr int DS_RC_NO_COMPRESSOR = 154;
constexpr int DS_RC_DATA_GREW = 155;
constexpr int DS_RC_ENCRYPT_ROOM = 131;

// The file-data header.
constexpr unsigned FDB_LEN = 11;
constexpr uint8_t FDB_MARKER = 0x80;
constexpr uint8_t FDB_VERSION = 4;
constexpr uint8_t FDB_BUILD = 30;
constexpr uint8_t FDB_MOD = 3;

// Data verbs.
constexpr uint8_t DATA_VERB_CODE = 0x07;
constexpr uint32_t EXT_DATA_VERB_CODE = 0x100;
// A short verb header holds a 16-bit total length.
constexpr uint32_t SHORT_VERB_MAX = 0xFFFF;
// The longest link text one short Data verb carries.
constexpr uint64_t SYMLINK_TEXT_MAX = 32763;

// Progress report kinds and phases.
constexpr uint32_t TIMER_KIND_SENT = 16;
constexpr uint32_t TIMER_KIND_READ = 18;
constexpr uint8_t TIMER_PHASE_PLAIN = 1;
constexpr uint8_t TIMER_PHASE_COMP_READ = 2;
constexpr uint8_t TIMER_PHASE_COMP_SEND = 3;

// 12 when the session uses extended verbs (ExtData), else 4 (Data).
uint32_t dsDataHeaderLength(Sess_o *session);
// The most data bytes one data verb of the session carries behind its
// header: a short verb's total length must fit 16 bits.
uint32_t dsMaxVerbData(Sess_o *session);
// Writes the Data or ExtData header for a verb of totalLength bytes.
void dsFrameDataVerb(Sess_o *session, uint8_t *verb, uint32_t totalLength);
// Writes the 11 bytes of the file-data header.
void dsPutFileDataHeader(uint8_t *out, uint8_t compression, uint8_t encryption,
                         uint32_t checksum, uint8_t clientDedup);
// Traces a file-data header (class FDB).
void dsTraceFileDataHeader(const uint8_t *fdb, int dataSpecific);
// The checksum of the file-data header: the cipher's over the first ten
// plaintext bytes when its type has bit 0x80, else 0.
uint32_t dsHeaderChecksum(Crypto *cipher, const uint8_t *plain, uint32_t length);
// Hands a progress report to the callback (code 67); its answer.
int dsReport(dsStatusCallback callback, void *data, uint32_t kind, uint64_t bytes,
             double microseconds, uint8_t phase);
// Microseconds since start (start is left as it is).
double dsMicrosSince(const struct timeval &start);

// Gives a verb buffer back after an error (pooled sessions only; a sent
// buffer is no longer the caller's).
void dsReturnVerbBuffer(Sess_o *session, uint8_t *verb);

// Frames, sends, reports (kind 16, phase 1) and paces one data verb whose
// data already lie behind the header; totalLength includes the header.
int SendVerb(Sess_o *session, dsStatusCallback callback, dsConfirmSet *confirms, void *data,
             uint8_t *verb, uint32_t totalLength);

// The plain data path: reads the open object and sends it in data verbs of
// verbSize bytes (one cipher optional).  On success *bytesSent holds the
// bytes read from the object.
int UncompressedFileSend(Sess_o *session, Crypto *cipher, FIOHandle *file,
                         dsStatusCallback callback, void *data, uint64_t *bytesSent,
                         uint32_t verbSize, dsConfirmSet *confirms, char *keyText);

// Sends the text of the symbolic link fullName (size bytes) in one Data
// verb; *bytesSent is the verb's length.
int SendSymData(Sess_o *session, const char *fullName, dsStatusCallback callback, void *data,
                uint64_t size, uint64_t *bytesSent);

// The key that enciphers new data: the session's generated key when
// ENCRYPTKEY is GENERATE, else the key text.
char *dsCipherKey(Sess_o *session, char *keyText);
// Sets up the stream-marker state for a send: the stream protocol when the
// server supports it and DISABLESTREAMPROTOCOL is off.
struct sendMarkerState;
void dsInitMarkers(Sess_o *session, sendMarkerState *markers);
