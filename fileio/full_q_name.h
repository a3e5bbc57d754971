// Fully qualified local names: an absolute path turned into a file spec.
#pragma once

struct fileSpec_t;

// Longest last component, with its leading delimiter, that a name may have.
constexpr unsigned FULLQ_MAX_LL = 512;

// Splits the absolute local name into a new file spec: the file space is the
// mount point that holds it (the platform's lookup, psParseLocalFS), the
// rest is cut at its last '/' into the high-level and the low-level name
// ("/fs/a/b" on /fs gives "/a" and "/b"; the mount point itself gives an
// empty high-level name and "/").  The name is taken as it is: neither made
// absolute nor canonicalised.  fsListSlot is the caller's slot for the list
// of file systems (traced only; may be null).  Null for a null, empty or
// relative name, one of PATH_MAX bytes or more, a last component longer
// than FULLQ_MAX_LL, or no memory.  The caller deletes the result.
fileSpec_t *parseFullQName(const char *name, char ***fsListSlot = nullptr);
