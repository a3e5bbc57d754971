// Owner, mode and times set on a restored object through its descriptor,
// or, for an object without one, through a descriptor of the object's own
// name that does not follow a symbolic link there; and the option values
// the file-I/O layer reads.
#pragma once

#include <cstdint>

struct Attrib;

constexpr unsigned FIO_APPLY_OWNER = 1; // only when the process is root or the owner
constexpr unsigned FIO_APPLY_MODE = 2;  // not for a symbolic link
constexpr unsigned FIO_APPLY_TIMES = 4; // access (now for an old-form record) and modification

// The first call that failed.
struct fioApplyFailure {
    const char *call; // null: nothing failed
    int err;
};

// Applies what the bits ask from the record: through fd when it is not -1,
// otherwise through path opened with O_PATH | O_NOFOLLOW.  Every part is
// tried; 0 when all succeeded, else -1 with the first failure in *failure.
int fioSetOwnerModeTimes(int fd, const char *path, const Attrib *attrib, unsigned what,
                         fioApplyFailure *failure);

// Access and modification time of the record (seconds).
void fioAttribTimes(const Attrib *attrib, int64_t *atime, int64_t *mtime);

// Option values, with the defaults of the option table when the process has
// no option object.
int fioOptMakeSparse();
unsigned fioOptDiskBuffBytes();
int fioOptSkipAcl();
int fioOptSkipAclUpdateCheck();
int fioOptPreserveLastAccess();
