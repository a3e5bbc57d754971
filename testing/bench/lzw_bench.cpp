// LZW compression and expansion throughput against the standard tools on the
// same data in the same run: compress (12-bit codes, the width our data
// sender uses) and gzip -1.  The tools run as child processes reading a file
// and writing to /dev/null; our objects work through 64 KiB buffers in
// memory, as the data sender and the restore engine call them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testing/bench/bench.h"
#include "transforms/lzw.h"

namespace {

using namespace vudbench;
using Bytes = std::vector<unsigned char>;

// Text-like data with a share of random bytes: words from a small vocabulary
// with numbers, every 16th block of 4 KiB random.
Bytes benchData(size_t size) {
    static const char *words[] = {"migrated ", "premigrated ", "resident ", "stub ",
                                  "/srv/hsmvol1/", "projects/", "data.", "log\n", "2026-12-17 ",
                                  "threshold ", "recall ", "space "};
    std::mt19937 gen(42);
    Bytes v;
    v.reserve(size);
    while (v.size() < size) {
        if ((v.size() >> 12) % 16 == 15) {
            for (int i = 0; i < 4096; ++i)
                v.push_back(static_cast<unsigned char>(gen()));
            continue;
        }
        const char *w = words[gen() % 12];
        v.insert(v.end(), w, w + strlen(w));
        if (gen() % 4 == 0) {
            std::string n = std::to_string(gen() % 100000);
            v.insert(v.end(), n.begin(), n.end());
        }
    }
    v.resize(size);
    return v;
}

// A whole stream through one data call in buffers of chunk bytes; *rcOut 0
// when it finished.
template <typename DataCall> Bytes runStream(const Bytes &in, size_t chunk, DataCall call, int *rcOut) {
    Bytes out;
    out.reserve(in.size());
    Bytes buf(chunk);
    size_t pos = 0;
    int rc = 0;
    for (;;) {
        size_t n = std::min(chunk, in.size() - pos);
        unsigned act = 0;
        int status = 0;
        rc = call(n ? const_cast<unsigned char *>(in.data()) + pos : nullptr, static_cast<unsigned>(n),
                  buf.data(), static_cast<unsigned>(chunk), &act, &status);
        if (rc != 0)
            break;
        if (status == CM_OUTPUT_FULL)
            out.insert(out.end(), buf.begin(), buf.begin() + act);
        else
            pos += n;
    }
    *rcOut = rc == 121 ? 0 : rc;
    return out;
}

Bytes ourCompress(const Bytes &in, size_t chunk) {
    cmCompress_t *c = cmNewCompression();
    cmInitCompress(c, 12);
    int rc = 0;
    Bytes out = runStream(in, chunk, [c](auto... a) { return cmCompressData(c, a...); }, &rc);
    cmDeleteCompression(c);
    return out;
}

Bytes ourExpand(const Bytes &in, size_t chunk, int *rcOut) {
    cmExpand_t *e = cmNewExpansion();
    cmInitExpand(e, 16);
    Bytes out = runStream(in, chunk, [e](auto... a) { return cmExpandData(e, a...); }, rcOut);
    cmDeleteExpansion(e);
    return out;
}

bool writeFile(const std::string &path, const Bytes &data) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// Runs argv with standard input from inPath and standard output to outPath;
// true on exit code 0.
bool runTool(const std::vector<const char *> &argv, const std::string &inPath,
             const std::string &outPath) {
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int in = open(inPath.c_str(), O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0)
            _exit(127);
        std::vector<char *> args;
        for (const char *a : argv)
            args.push_back(const_cast<char *>(a));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    // compress exits with 2 when the output is larger than the input.
    return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2);
}

off_t fileSize(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

} // namespace

namespace vudbench {

void benchLzw() {
    const size_t size = 64u << 20, chunk = 64u << 10;
    const char kCompress[] = "/usr/bin/compress", kGzip[] = "/bin/gzip";
    Bytes data = benchData(size);
    Bytes z;
    double oursC = best([&] { z = ourCompress(data, chunk); }, 3);
    int rc = 0;
    Bytes back;
    double oursX = best([&] { back = ourExpand(z, chunk, &rc); }, 3);
    if (rc != 0 || back != data) {
        printf("  LZW round trip failed (rc %d, %zu of %zu bytes)\n", rc, back.size(), data.size());
        return;
    }
    printf("  LZW: 64 MiB to %.1f MiB (%.1f%%)\n", z.size() / 1048576.0, 100.0 * z.size() / size);

    char dir[] = "/tmp/vudlzwbenchXXXXXX";
    if (mkdtemp(dir) == nullptr) {
        skipped("LZW against the tools", "no temporary directory");
        return;
    }
    std::string plain = std::string(dir) + "/data", packed = plain + ".Z", gz = plain + ".gz",
                sink = std::string(dir) + "/out";
    if (!writeFile(plain, data)) {
        skipped("LZW against the tools", "cannot write the data file");
    } else if (access(kCompress, X_OK) != 0) {
        skipped("LZW against compress", "compress is not installed (package ncompress)");
    } else {
        PairTiming compressPair =
            interleaved([&] { z = ourCompress(data, chunk); },
                        [&] { runTool({kCompress, "-c", "-b12"}, plain, packed); }, 3);
        double toolX = best([&] { runTool({kCompress, "-d", "-c"}, packed, sink); }, 3);
        rowGoal("LZW compress 12 bits, 64 MiB", "compress -b12", compressPair, size, 1.0);
        row("LZW expand, 64 MiB", "compress -d", oursX, toolX, size);
        printf("  compress -b12: 64 MiB to %.1f MiB\n", fileSize(packed) / 1048576.0);
    }
    if (access(kGzip, X_OK) == 0) {
        double gzC = best([&] { runTool({kGzip, "-1", "-c"}, plain, gz); }, 3);
        double gzX = best([&] { runTool({kGzip, "-d", "-c"}, gz, sink); }, 3);
        row("LZW compress 12 bits, 64 MiB", "gzip -1", oursC, gzC, size);
        row("LZW expand, 64 MiB", "gzip -d", oursX, gzX, size);
        printf("  gzip -1: 64 MiB to %.1f MiB\n", fileSize(gz) / 1048576.0);
    } else {
        skipped("LZW against gzip", "gzip is not installed");
    }
    unlink(plain.c_str());
    unlink(packed.c_str());
    unlink(gz.c_str());
    unlink(sink.c_str());
    rmdir(dir);
}

} // namespace vudbench
