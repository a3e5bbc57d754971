// The name of a temporary restore directory for the two components (delta
// and base) of a file backed up as a delta.
#pragma once

// Writes "/~zimtemp/" + the name's hash (eight hex digits) + the time in
// seconds (eight hex digits) + suffix into buffer (at least 64 bytes for a
// suffix of one letter).  The name defaults to "SUBFILE".  0, or 102 for a
// null buffer.
int rcBuildDcSubPath(char *buffer, const char *name, const char *suffix);
