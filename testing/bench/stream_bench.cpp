// Reading local objects as block streams: a tree of 10 000 small files and
// one file of 1 GiB, each object opened, read to the end of its stream in
// 256 KiB buffers and closed, set against tar archiving the same tree.  GNU
// tar skips reading file data when its archive is /dev/null, so tar writing
// into a pipe that is drained is shown beside it.
#include "testing/bench/bench.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_handle.h"
#include "fileio/send_marker_state.h"

namespace {

using namespace vudbench;

const unsigned kFiles = 10000;
const unsigned kPerDir = 100;
const uint64_t kLarge = 1ull << 30;

volatile uint64_t g_streamBytes = 0;

bool makeTree(const std::string &root) {
    std::string content(1500, 's');
    for (unsigned d = 0; d < kFiles / kPerDir; ++d) {
        std::string dir = root + "/d" + std::to_string(d);
        if (mkdir(dir.c_str(), 0755) != 0)
            return false;
        for (unsigned f = 0; f < kPerDir; ++f) {
            std::string path = dir + "/f" + std::to_string(f);
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0)
                return false;
            size_t n = 200 + (d * kPerDir + f) % 1300;
            bool ok = write(fd, content.data(), n) == (ssize_t)n;
            if (close(fd) != 0 || !ok)
                return false;
        }
    }
    // Allocated, not sparse, and made at once: the extents read as zeros.
    int fd = open((root + "/large").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    bool ok = fallocate(fd, 0, 0, (off_t)kLarge) == 0;
    return close(fd) == 0 && ok;
}

// Reads the object root + rel as a stream; its bytes.
uint64_t readObject(const std::string &root, const std::string &rel, std::vector<char> &buf) {
    size_t slash = rel.find_last_of('/');
    std::string hl = slash == 0 ? "" : rel.substr(0, slash);
    fileSpec_t *spec = fmNewFileSpec(root.c_str(), hl.c_str(), rel.substr(slash).c_str());
    Attrib attrib{};
    uint64_t total = 0;
    FIOHandle *h = nullptr;
    if (fioGetAttrib(spec, &attrib, 0) == 0 && fioOpen(spec, &attrib, 1, nullptr, &h) == 0) {
        sendMarkerState ms{};
        unsigned placed = 0;
        while (fioRead(h, buf.data(), (unsigned)buf.size(), &placed, &ms) == 0)
            total += placed;
        fioClose(h);
    }
    fmDeleteFileSpec(spec);
    return total;
}

uint64_t readTree(const std::string &root, const std::string &rel, std::vector<char> &buf) {
    uint64_t total = readObject(root, rel.empty() ? "/" : rel, buf);
    DIR *d = opendir((root + rel).c_str());
    if (d == nullptr)
        return total;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string &n : names) {
        std::string child = rel + "/" + n;
        struct stat st;
        if (lstat((root + child).c_str(), &st) != 0)
            continue;
        total += S_ISDIR(st.st_mode) ? readTree(root, child, buf) : readObject(root, child, buf);
    }
    return total;
}

} // namespace

namespace vudbench {

void benchStreams() {
    const char *name = "block streams: 10000 files + 1 GiB";
    char tmpl[] = "/var/tmp/vud-stream-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        skipped(name, "no temporary directory");
        return;
    }
    const std::string root = tmpl;
    const std::string tree = root + "/tree";
    if (mkdir(tree.c_str(), 0755) != 0 || !makeTree(tree)) {
        skipped(name, "the tree cannot be made (space?)");
        runArgv({"rm", "-rf", root.c_str(), nullptr});
        return;
    }
    if (runArgv({"tar", "--version", nullptr}) != 0) {
        skipped(name, "tar is not installed");
    } else {
        std::vector<char> buf(256 * 1024);
        const double bytes = (double)kLarge + kFiles * 850.0;
        double ours = best([&] { g_streamBytes = g_streamBytes + readTree(tree, "", buf); }, 3);
        double tarNull = best(
            [&] {
                runArgv({"tar", "cf", "/dev/null", "-C", tree.c_str(), ".", nullptr});
            },
            3);
        std::string piped = "tar cf - -C '" + tree + "' . | cat > /dev/null";
        double tarPipe = best([&] { runArgv({"sh", "-c", piped.c_str(), nullptr}); }, 3);
        row(name, "tar cf /dev/null", ours, tarNull, bytes);
        row("block streams (same tree)", "tar cf - | cat", ours, tarPipe, bytes);
    }
    runArgv({"rm", "-rf", root.c_str(), nullptr});
}

} // namespace vudbench
