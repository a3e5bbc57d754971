// Helpers the fuzz targets share: a scratch directory of the process for
// the readers that take a path, removed when the process ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>

namespace vudfuzz {

// The process's own scratch directory (made on first use; every fuzzing
// job is a process of its own).
inline const std::string &scratchDir() {
    static std::string dir = [] {
        const char *base = getenv("VUD_FUZZ_SCRATCH");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vudfuzz.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        static std::string removeCommand = "rm -rf '" + pattern + "'";
        atexit([] {
            if (system(removeCommand.c_str()) != 0) {
            }
        });
        return pattern;
    }();
    return dir;
}

// A path in the scratch directory.
inline std::string scratchPath(const char *name) {
    return scratchDir() + "/" + name;
}

// Replaces the file at path by size bytes of data.
inline void writeFile(const std::string &path, const uint8_t *data, size_t size) {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        perror(path.c_str());
        abort();
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            perror(path.c_str());
            abort();
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// A connected socket pair whose far end (fds[1]) has sent size bytes of
// data and then shut down its sending side.  Nothing blocks: a send nobody
// reads fails instead of waiting, and a receive past the data sees the
// connection closed.  The caller closes both.
inline void serverStream(const uint8_t *data, size_t size, int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        abort();
    int bufferSize = 4 * 1024 * 1024;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    while (size > 0) {
        ssize_t w = write(fds[1], data, size);
        if (w <= 0)
            break;
        data += w;
        size -= static_cast<size_t>(w);
    }
    shutdown(fds[1], SHUT_WR);
}

} // namespace vudfuzz
