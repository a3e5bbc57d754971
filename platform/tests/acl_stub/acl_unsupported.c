/* A POSIX ACL library for tests, loaded in place of the system's: it
 * accepts every ACL in external form and then fails to set it with
 * EOPNOTSUPP, as a file system without ACL support does.  It counts the
 * calls so that a test can see what reached it. */
#include <errno.h>
#include <stdlib.h>

static int setCalls;
static int freeCalls;
static char token;

void *acl_copy_int(const void *buffer) {
    return buffer ? &token : NULL;
}

int acl_set_file(const char *path, unsigned type, void *acl) {
    (void)path;
    (void)type;
    (void)acl;
    ++setCalls;
    errno = EOPNOTSUPP;
    return -1;
}

int acl_free(void *object) {
    (void)object;
    ++freeCalls;
    return 0;
}

int aclStubSetCalls(void) {
    return setCalls;
}

int aclStubFreeCalls(void) {
    return freeCalls;
}
