/*
 * Writes a progress record over the start of a file whose path is the file system name and the
 * suffix joined as they stand, going on after short writes until all bytes are out.
 */
#include "hsm/monitor/progress_record_io.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace progress_io {

int writeRecord(const char *fsName, const char *suffix, const unsigned char *record,
                size_t length, bool nonBlocking) {
    // Without a file-system name the path would lie in the root directory.
    if (fsName == nullptr || fsName[0] == '\0') {
        TRACE(TR_SM, "progress record %s not written: no file system named\n", suffix);
        return -1;
    }
    std::string path = std::string(fsName) + suffix;
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0);
    int fd = open(path.c_str(), flags, 0200);
    if (fd < 0) {
        TRACE(TR_SM, "cannot open progress file %s: errno %d\n", path.c_str(), errno);
        return -1;
    }
    size_t done = 0;
    while (done < length) {
        // The offset is given on each call: after 100 of 256 bytes the next turn writes the
        // remaining 156 at offset 100.
        ssize_t n = pwrite(fd, record + done, length - done, (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 ends the loop too, as it would otherwise repeat without progress.
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    close(fd);
    return done == length ? 0 : -1;
}

} // namespace progress_io
