// The service initialisation both variants share: the trace lines of the
// start, and the check of the implementation string.
#pragma once

#include "hsm/dmapi/xdsmapi.h"

// One line "(%s:%s)..." with the program identity and fn, when SM, SMXDSM,
// DMI or GENERAL is on.
void xdsmTraceInit(const char *format, const char *fn, const char *text = nullptr);

// After the initialisation call (rc -1: failed, err its errno; version the
// implementation string): EACCES reported as EPERM; an implementation
// string other than the three accepted ones gives EINVAL and message 2171
// on standard error.  1 and the facade initialised, or 0.
int xdsmInitServiceCheck(XDSMAPI *facade, const char *fn, int rc, int err, const char *version);

// Marks the facade initialised (for the variants' initService).
void xdsmSetInitialized(XDSMAPI *facade);
