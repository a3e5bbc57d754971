/*
 * Keeps one process-wide password in a fixed buffer that is read and written under a single mutex,
 * so a reader cannot copy a half-written value; the file loader checks and parses first and stores
 * through the setter last.
 */
#include "vserver/qz/qz_password.h"

#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>

#include "platform/threads.h"

namespace {

constexpr size_t PASSWORD_MAX = 64;
char shared[PASSWORD_MAX + 1] = {};
pthread_mutex_t sharedMutex = PTHREAD_MUTEX_INITIALIZER;

} // namespace

void qzGetPassword(char *out, size_t size) {
    if (out == nullptr || size == 0)
        return;
    psMutexLock(&sharedMutex, 1);
    size_t n = strnlen(shared, PASSWORD_MAX);
    if (n >= size)
        n = size - 1;
    memcpy(out, shared, n);
    out[n] = '\0';
    psMutexUnlock(&sharedMutex);
}

void qzSetPassword(const char *password) {
    psMutexLock(&sharedMutex, 1);
    explicit_bzero(shared, sizeof shared);
    if (password != nullptr)
        memcpy(shared, password, strnlen(password, PASSWORD_MAX));
    psMutexUnlock(&sharedMutex);
}

int qzLoadPasswordFile(const char *path) {
    if (path == nullptr || *path == '\0')
        return 109;
    // O_NONBLOCK keeps a FIFO with no writer from hanging the open before the fstat below can
    // refuse it.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? 104 : errno == ELOOP ? 13 : errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        close(fd);
        return 13;
    }
    // Room for 64 characters, a CR LF and the terminator: up to 66 bytes are read, so a
    // 65-character line still shows as too long.
    char text[PASSWORD_MAX + 3] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    int readErrno = errno;
    close(fd);
    if (n < 0)
        return readErrno;
    size_t length = strcspn(text, "\r\n");
    int rc = 0;
    if (length == 0 || length > PASSWORD_MAX) {
        rc = 109;
    } else {
        text[length] = '\0';
        qzSetPassword(text);
    }
    explicit_bzero(text, sizeof text);
    return rc;
}
