// The partial-file-recall library: what a test reads and sets in it.  The
// library exports the entry point HsmSendPartialR (path, offset, length,
// mode), which records each call.  It works (the range is read, so that its
// read events recall it) until a test switches it to the recording mode,
// where it answers with the value the test set (0 until one is set); the
// control functions below are resolved with dlsym on the library's handle.  A second build of the same source lacks
// the entry point, for the tests of a library without it.
#pragma once

#include <cstdint>

extern "C" {

// The answer of every later call.
typedef void (*quendorSetAnswerFn)(int32_t answer);
// Calls recorded since the library was loaded or reset.
typedef int (*quendorCallCountFn)();
// The last call: its path (into path, size bytes), offset, length and mode;
// 0, or -1 when there was none.
typedef int (*quendorLastCallFn)(char *path, unsigned size, int64_t *offset, uint64_t *length,
                                 int32_t *mode);
// Forgets the calls and sets the answer back to 0.
typedef void (*quendorResetFn)();
// Back to the working mode (quendorSetAnswer and quendorReset switch to
// the recording mode).
typedef void (*quendorSetWorkingFn)();
}
