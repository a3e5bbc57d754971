// Private System V shared-memory segments, as the shared-memory
// communication method and shared memory pools use them.
#pragma once

// Creates a private segment of size bytes (mode 0600), gives it to the real
// user of the process and attaches it: its address, with its identifier in
// *id.  Null on failure; when the segment cannot be created *id is 0.
void *pkShmMalloc(unsigned size, int *id);
// When id is not -1, detaches address and removes the segment.
void pkReleaseShrMem(int id, void *address);
// Nothing to do on this platform.
void pkDeleteSemaphores(void *);
