// What the temporary local databases (the backup caches and the
// snapshot-difference database) share: the mapping of a cacheObject result
// code to their return codes, their private directory and their file names.
#pragma once

#include <cstddef>

// Return codes of the temporary databases.
constexpr int LOCALDB_RC_NO_SPACE = 700;
constexpr int LOCALDB_RC_FAILED = 701;
constexpr int LOCALDB_RC_KEY_TOO_LONG = 702;

// 0 → 0, 12 → 102, 28 → 700, 119 → 702, anything else → 701; traced.
int mapDBResult(int resultCode);

// Creates directory (and its missing parents) and makes sure the database
// directory itself is one the caller may trust: a real directory, not a
// link, owned by the effective user, and writable by nobody else (the group
// and other write bits of a directory of our own are taken away).  0, or the
// code of the failed step; who names the caller in the diagnostics.
int localDbMakeDir(const char *directory, const char *who);

// dir (ending in "/") + prefix + "__" + process id ("%04d") + thread id
// ("%04d") + "." + "zimDB"; false when it does not fit in size bytes.
bool localDbFileName(char *out, size_t size, const char *dir, const char *prefix);

// The directory name: base with "/" added when it does not end in one,
// then leaf; false when it does not fit.
bool localDbDirName(char *out, size_t size, const char *base, const char *leaf);
