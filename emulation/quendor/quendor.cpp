// The partial-file-recall library of this platform.
//
// Working mode (the default): HsmSendPartialR asks for the range of a stub
// by reading it.  The reads raise the DMAPI read events of that range, and
// the recall daemon fetches what the file's partial-recall regions say is
// missing and turns it into resident regions; the library returns once the
// range has been read.  A caller that is not root hands the request to the
// root daemon (mode 0 in the recall command: the program's
// vudPfrRootdRequest), which calls the library again with mode 1.
//
// Recording mode, for tests of the callers: after the first control call
// (quendorSetAnswer or quendorReset) every call is only recorded and
// answered with the value the controller set.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex g_lock;
bool g_recording = false;
int g_calls = 0;
int32_t g_answer = 0;
std::string g_path;
int64_t g_offset = 0;
uint64_t g_length = 0;
int32_t g_mode = 0;

// The recall command's hand-over to the root daemon (0 or -1).
typedef int32_t (*rootdRequestFn)(const char *path, int64_t offset, uint64_t length);
constexpr char kRootdRequest[] = "vudPfrRootdRequest";

constexpr size_t kChunk = 1048576;

// Reads [offset, offset + length) of the regular file at path, cut at its
// end, in chunks of kChunk bytes.  0, or -1 with errno.  The open never
// waits (a FIFO put in the file's place would hold the caller until a writer
// came); what it opened is read only when it is a regular file, and then
// without O_NONBLOCK.
int32_t readRange(const char *path, int64_t offset, uint64_t length) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode) || offset >= st.st_size) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    // The reads of the range wait for the recall, as they must.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    const uint64_t size = uint64_t(st.st_size);
    const uint64_t end = length > size - uint64_t(offset) ? size : uint64_t(offset) + length;
    char *buffer = static_cast<char *>(malloc(kChunk));
    if (buffer == nullptr) {
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    int32_t rc = 0;
    uint64_t at = uint64_t(offset);
    while (at < end) {
        const size_t want = size_t(end - at < kChunk ? end - at : kChunk);
        ssize_t n = pread(fd, buffer, want, off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            rc = -1;
            break;
        }
        at += uint64_t(n);
    }
    int err = errno;
    free(buffer);
    close(fd);
    errno = err;
    return rc;
}

[[maybe_unused]] int32_t request(const char *path, int64_t offset, uint64_t length,
                                 int32_t mode) {
    if (path == nullptr || path[0] != '/' || offset < 0 || length == 0) {
        errno = EINVAL;
        return -1;
    }
    if (mode == 0 && geteuid() != 0) {
        auto toDaemon = reinterpret_cast<rootdRequestFn>(dlsym(RTLD_DEFAULT, kRootdRequest));
        if (toDaemon == nullptr) {
            errno = ENOSYS;
            return -1;
        }
        return toDaemon(path, offset, length) == 0 ? 0 : -1;
    }
    return readRange(path, offset, length);
}

} // namespace

extern "C" {

#ifndef QUENDOR_WITHOUT_ENTRY
__attribute__((visibility("default"))) int32_t HsmSendPartialR(const char *path, int64_t offset,
                                                               uint64_t length, int32_t mode) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_calls++;
        g_path = path ? path : "";
        g_offset = offset;
        g_length = length;
        g_mode = mode;
        if (g_recording)
            return g_answer;
    }
    return request(path, offset, length, mode);
}
#endif

__attribute__((visibility("default"))) void quendorSetAnswer(int32_t answer) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_recording = true;
    g_answer = answer;
}

__attribute__((visibility("default"))) int quendorCallCount() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_calls;
}

__attribute__((visibility("default"))) int quendorLastCall(char *path, unsigned size,
                                                           int64_t *offset, uint64_t *length,
                                                           int32_t *mode) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_calls == 0)
        return -1;
    if (path != nullptr && size > 0) {
        strncpy(path, g_path.c_str(), size - 1);
        path[size - 1] = '\0';
    }
    if (offset)
        *offset = g_offset;
    if (length)
        *length = g_length;
    if (mode)
        *mode = g_mode;
    return 0;
}

__attribute__((visibility("default"))) void quendorReset() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_recording = true;
    g_calls = 0;
    g_answer = 0;
    g_path.clear();
}

__attribute__((visibility("default"))) void quendorSetWorking() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_recording = false;
}
}
