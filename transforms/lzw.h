// LZW compression and expansion of object data.  Both directions are
// resumable state machines over input and output buffers of any size: a data
// call consumes input and produces output until the input is used up
// (CM_NEED_INPUT) or the output buffer is full (CM_OUTPUT_FULL), and says
// which.  A finished stream answers rc 121 with CM_FINISHED.
//
// Stream layout: the header 0xF1 0xD9 and a flag byte (bits 0-4 the maximum
// code width, 0x40 set for version 2, 0x80 always set by the compressor);
// then codes from 9 bits wide up to the maximum, packed least significant
// bit first in groups of 8 codes of one width (a group of width n is n
// bytes).  Code 256 clears the table; 257 is the first table code.  A width
// change or a clear closes the group whole; the last group holds only the
// bytes with code bits.
#pragma once

#include <cstdint>

// Status values returned through the last argument of the data calls.
constexpr int CM_NEED_INPUT = 2;
constexpr int CM_OUTPUT_FULL = 3;
constexpr int CM_FINISHED = 4;

// Return codes of the data calls beyond 0, 102, 109 and 121.
constexpr int CM_RC_INVALID_STATE = 114; // the object is in no known state
constexpr int CM_RC_NOT_LZW = 129;       // the header is not of this format
constexpr int CM_RC_TOO_WIDE = 130;      // the stream's codes are wider than allowed
constexpr int CM_RC_CORRUPT = 176;       // the code stream is corrupt

constexpr unsigned char CM_MAGIC_1 = 0xF1;
constexpr unsigned char CM_MAGIC_2 = 0xD9;
constexpr unsigned char CM_FLAG_VERSION2 = 0x40;
constexpr unsigned char CM_FLAG_ALWAYS = 0x80;
constexpr unsigned char CM_FLAG_BITS = 0x1F;
constexpr int CM_CLEAR_CODE = 256;
constexpr int CM_FIRST_CODE = 257;

struct cmCompressPriv_t;
struct cmExpandPriv_t;

// The compressor.  Create with cmNewCompression, free with
// cmDeleteCompression; one stream at a time in one thread.
struct cmCompress_t {
    int (*cmInitCompress)(cmCompress_t *c, unsigned short maxBits);
    int (*cmCompressData)(cmCompress_t *c, unsigned char *in, unsigned inLen, unsigned char *out,
                          unsigned outLen, unsigned *outActSize, int *status);
    void (*cmEndCompress)(cmCompress_t *c);
    cmCompressPriv_t *priv;
};

// The expander, in the same manner.
struct cmExpand_t {
    int (*cmInitExpand)(cmExpand_t *e, unsigned short maxBits);
    int (*cmExpandData)(cmExpand_t *e, unsigned char *in, unsigned inLen, unsigned char *out,
                        unsigned outLen, unsigned *outActSize, int *status);
    void (*cmEndExpand)(cmExpand_t *e);
    cmExpandPriv_t *priv;
};

// A new compressor with a zeroed state, null when memory runs out.
cmCompress_t *cmNewCompression();
// Ends the compressor (cmEndCompress) and frees it; null is allowed.
void cmDeleteCompression(cmCompress_t *c);

// Makes the compressor ready for a stream: maxBits clamped to 9..12 (the
// callers ask for 12); the hash and code tables are allocated unless they
// exist at the right size (102 when memory runs out, nothing left half
// allocated).  0.
int cmInitCompress(cmCompress_t *c, unsigned short maxBits);

// Compresses in into out.  After CM_NEED_INPUT pass the next input with the
// same output buffer (output continues behind the bytes reported); an empty
// input (null or length 0) ends the stream.  After CM_OUTPUT_FULL pass a new
// output buffer with the same input again.  *outActSize is always the number
// of bytes in the current output buffer.  The output of a finished stream
// comes with CM_OUTPUT_FULL; the call after it answers 121 and CM_FINISHED.
// Output buffers of 12 bytes or more are filled as groups fit; smaller ones
// work too, the groups then spread over several buffers.
int cmCompressData(cmCompress_t *c, unsigned char *in, unsigned inLen, unsigned char *out,
                   unsigned outLen, unsigned *outActSize, int *status);

// Frees the tables; the object can be initialised again.
void cmEndCompress(cmCompress_t *c);

// A new expander with a zeroed state, null when memory runs out.
cmExpand_t *cmNewExpansion();
// Ends the expander (cmEndExpand) and frees it; null is allowed.
void cmDeleteExpansion(cmExpand_t *e);

// Makes the expander ready for a stream: maxBits clamped to 9..16, the
// widest stream accepted; the tables (2^maxBits entries) are allocated unless
// tables at least that large exist.  0 or 102.
int cmInitExpand(cmExpand_t *e, unsigned short maxBits);

// Expands in into out, with the buffer contract of cmCompressData except
// that after CM_OUTPUT_FULL the input arguments are ignored: the expander
// continues in the input buffer it holds, which must stay valid.  129 for a
// foreign header, 130 for codes wider than allowed, 176 for a corrupt code
// stream (a code beyond the next free table entry, a first code that is no
// single byte, a string longer than the table); an error stays: every later
// call answers it again until the expander is initialised anew.
int cmExpandData(cmExpand_t *e, unsigned char *in, unsigned inLen, unsigned char *out,
                 unsigned outLen, unsigned *outActSize, int *status);

// Frees the tables; the object can be initialised again.
void cmEndExpand(cmExpand_t *e);
