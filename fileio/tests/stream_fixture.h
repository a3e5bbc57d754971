// Shared pieces of the block-stream tests: a temporary directory on the
// machine's own file system, file specs of objects in it, and streams read
// from objects and written back in pieces.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_handle.h"
#include "fileio/send_marker_state.h"

namespace streamtest {

inline std::string makeTempDir(const char *tag) {
    std::string t = std::string("/var/tmp/fio-") + tag + "-XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    return mkdtemp(b.data()) ? std::string(b.data()) : std::string();
}

inline void writeFile(const std::string &path, const std::string &data, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
}

inline std::string readFile(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<" + std::string(strerror(errno)) + ">";
    std::string s;
    char b[65536];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0)
        s.append(b, (size_t)n);
    close(fd);
    return s;
}

inline int run(const std::string &cmd) {
    return std::system(cmd.c_str());
}

inline std::string capture(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0)
        out.append(b, n);
    pclose(p);
    return out;
}

// Whether the directory's file system keeps user extended attributes and
// POSIX ACLs.
inline bool hasUserXattrs(const std::string &dir) {
    std::string probe = dir + "/.xattr-probe";
    writeFile(probe, "");
    bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return ok;
}
inline bool hasPosixAcls(const std::string &dir) {
    std::string probe = dir + "/.acl-probe";
    writeFile(probe, "");
    bool ok = run("setfacl -m u:1234:r '" + probe + "' 2>/dev/null") == 0;
    unlink(probe.c_str());
    return ok;
}

// A file spec of root + rel ("/a/b/name"): the file space is the root, the
// path the directories, the name the last part.
struct Spec {
    fileSpec_t *spec = nullptr;
    Spec(const std::string &root, const std::string &rel) {
        size_t slash = rel.find_last_of('/');
        std::string hl = slash == std::string::npos || slash == 0 ? "" : rel.substr(0, slash);
        std::string ll = slash == std::string::npos ? "/" + rel : rel.substr(slash);
        spec = fmNewFileSpec(root.c_str(), hl.c_str(), ll.c_str());
    }
    ~Spec() { fmDeleteFileSpec(spec); }
    Spec(const Spec &) = delete;
    Spec &operator=(const Spec &) = delete;
    operator fileSpec_t *() const { return spec; }
};

// The whole stream of an object read in buffers of capacity bytes; the
// markers the reader asked for are recorded per buffer.
struct ReadResult {
    int rc = 0;
    std::string stream;
    std::vector<std::string> buffers;
    std::vector<int> metadataMarkerBefore, dataMarkerBefore;
    int objectChanged = 0;
};

inline ReadResult readStream(fileSpec_t *spec, Attrib *attrib, uint16_t mode, unsigned capacity,
                             int markerProtocol = 0) {
    ReadResult r;
    FIOHandle *h = nullptr;
    r.rc = fioOpen(spec, attrib, mode, nullptr, &h);
    if (r.rc != 0)
        return r;
    sendMarkerState ms{};
    ms.markerProtocol = markerProtocol;
    std::vector<char> buf(capacity);
    for (;;) {
        unsigned placed = 0;
        int rc = fioRead(h, buf.data(), capacity, &placed, &ms);
        if (rc == 121)
            break;
        if (rc != 0) {
            r.rc = rc;
            break;
        }
        r.buffers.emplace_back(buf.data(), placed);
        r.metadataMarkerBefore.push_back(ms.bSendMetadataMarker);
        r.dataMarkerBefore.push_back(ms.bSendDataMarker);
        // What the marker sender does once it has sent a marker.
        if (ms.bSendMetadataMarker) {
            ms.bSendMetadataMarker = 0;
            ms.bSentMetadataMarker = 1;
        } else if (ms.bSendDataMarker) {
            ms.bSendDataMarker = 0;
            ms.bSentDataMarker = 1;
        }
        r.stream.append(buf.data(), placed);
    }
    r.objectChanged = fioObjectChanged(h);
    int crc = fioClose(h);
    if (r.rc == 0)
        r.rc = crc;
    return r;
}

// Writes a stream into an open handle in pieces of the given size; 0 or the
// first error.
inline int feed(FIOHandle *h, const std::string &stream, size_t piece) {
    for (size_t at = 0; at < stream.size(); at += piece) {
        unsigned n = (unsigned)std::min(piece, stream.size() - at);
        unsigned used = 0;
        int rc = fioWrite(h, stream.data() + at, n, &used);
        if (rc != 0)
            return rc;
        if (used != n)
            return -2;
    }
    return 0;
}

inline int writeStream(fileSpec_t *spec, Attrib *attrib, uint16_t mode, const std::string &stream,
                       size_t piece) {
    FIOHandle *h = nullptr;
    int rc = fioOpen(spec, attrib, mode, nullptr, &h);
    if (rc != 0)
        return rc;
    rc = feed(h, stream, piece);
    int crc = fioClose(h);
    return rc != 0 ? rc : crc;
}

inline std::string hex(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

} // namespace streamtest
