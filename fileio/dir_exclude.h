// Whether an EXCLUDE.DIR statement excludes a directory.
#pragma once

#include <cstdint>

struct policyObject_t;

// What fioCheckDirExclude answers.
constexpr int FIO_DIR_EXCLUDED = 0;
constexpr int FIO_DIR_NOT_EXCLUDED = 3;

// For object kinds 0, 32 and 64: matches the directory against the policy
// object's EXCLUDE.DIR list (the list of file-system type 7 when fsType is 7
// and the system information says that type has lists of its own, else the
// ordinary one) with the Unix pattern dialect and the file system's case
// sensitivity.  A match returns FIO_DIR_EXCLUDED and sets source to the
// statement's source; anything else returns FIO_DIR_NOT_EXCLUDED and leaves
// source alone.
int fioCheckDirExclude(policyObject_t *policy, const char *directory, int fsType, uint32_t objKind,
                       uint32_t &source);
