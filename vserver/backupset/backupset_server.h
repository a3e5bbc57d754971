// The filter patterns of the backup-set server's requests (the handlers
// themselves are members of ZolVirtualServerSessionManager,
// vserver/core/session_manager.h).
#pragma once

#include <cstddef>

// Room of a request's pattern and of an object's joined name, with the
// terminator.
constexpr size_t VS_BSET_WORK_SIZE = 2303;

// The pattern of a file-space query: the file space (none when it ends in
// "*") followed by "/.../*".  False when it would not fit out
// (VS_BSET_WORK_SIZE bytes).
bool vsFsQueryPattern(const char *fsName, char *out);
// The pattern of a no-query restore: the file space (none when it ends in
// "*"), the high-level name, whose trailing "*" becomes ".../", and the
// low-level name.  False when it would not fit out.
bool vsRestorePattern(const char *fsName, const char *hl, const char *ll, char *out);
