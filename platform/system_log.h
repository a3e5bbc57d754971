// The system log.
#pragma once

// Writes a severe message (severity 7) to the system log with priority
// error when enabled is non-zero; other severities write nothing.
void psLogMsg(short severity, const char *text, int enabled);
