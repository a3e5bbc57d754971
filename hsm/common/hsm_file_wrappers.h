// The generic file wrappers of the space-management layer over the DMAPI
// file layer, the client's DMAPI session and the program identity.
#pragma once

#include <cstdint>

#include "hsm/dmapi/dmi_file.h"

// Creates the client's DMAPI session when the process has none (the
// arguments are an old session to assume and two words the daemons use;
// the file layer passes null, 0, 0).  0, or -1 with errno set.
int vudCreateSession(const char *oldName, int flags, int kind);

// Forward to dmiFileOpen, dmiFileRead, dmiFileWrite and dmiFileClose in the
// client's DMAPI session.
int vudFileOpen(const char *path, int mode, int flags, const dmiRecallContext_t *context,
                dmiFile_t **file);
long vudFileRead(dmiFile_t *file, void *buffer, unsigned length);
long vudFileWrite(dmiFile_t *file, const void *data, unsigned length, int hole);
int vudFileClose(dmiFile_t *file);

// The program identity is in hsm/common/program_identity.h.
