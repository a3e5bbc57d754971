// The point-in-time reconcile: after a volume image was restored, the
// server names the local files and directories that must go and those that
// must come back between the image's backup date and a later point in time;
// the former are deleted locally (deepest directories first), the latter
// restored through the restore driver.
//
// Names from the server are checked and resolved below the destination file
// system only, component by component without following symbolic links, so
// that nothing outside the file system being reconciled is deleted.
#pragma once

#include <cstdint>

#include "foundation/dates.h"

struct RestorePrivObject_t;
struct fileSpec_t;

// 0 or rpDoIt's result; -1 when the session check fails; 102; or the first
// failing query or answer code.  With deleteFlag 0 the delete passes are
// skipped.
int rpDoPitRecon(RestorePrivObject_t *restObj, const char *nodeName, fileSpec_t *src,
                 fileSpec_t *dest, uint32_t fsId, nfDate imageDate, nfDate pitDate,
                 int deleteFlag, uint8_t codeSetType);
