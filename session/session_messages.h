// Numbered session messages in the trace: formatted from the catalogue and
// written to the trace only (never to the error log).
#pragma once

// Traces message number with its inserts when the session trace is on.
void sessTraceMsg(const char *file, unsigned line, unsigned number, ...);
