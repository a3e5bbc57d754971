// The object data sender's plain and compressed paths sending 1 GiB over a
// loopback TCP connection to a sink that reads and drops everything, in the
// same run as the standard forms: the file written raw to the same kind of
// sink in buffers of the verb size, and gzip -1 of the file to /dev/null.
// Goals: the plain send at least 0.8 of the raw sink's throughput; the
// compressed send is shown beside gzip -1.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_handle.h"
#include "foundation/memory_pools.h"
#include "hsm/migration/compressed_send.h"
#include "hsm/migration/data_send.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "testing/bench/bench.h"

namespace {

using namespace vudbench;

// Exactly 1024 of the 1 MiB blocks that writeData fills, so its loop ends on this size with no
// partial block.
constexpr uint64_t kSize = 1ull << 30;
// Used for both send paths, for the raw writer's buffer and, divided by 1024, for the disk buffer
// option, so the plain send and the raw sink are compared at the same buffer size.
constexpr uint32_t kVerbSize = 256 * 1024;

// A listener on 127.0.0.1 whose connections are read to their end.
class Sink {
public:
    bool start() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in the address is still 0, so the kernel picks a free one; getsockname reads it
        // back into the same struct for connectOne to use.
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        return true;
    }
    ~Sink() {
        // A start() that failed after socket() also leaves its descriptor here to be closed.
        if (fd_ >= 0)
            close(fd_);
    }
    // Connects; the sink drains the connection in a thread of its own.
    int connectOne(std::thread *drain) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        // The kernel completes the handshake from the listen backlog, so one thread can connect
        // first and accept afterwards. On failure no thread has been started and the caller has
        // nothing to join.
        if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(c);
            return -1;
        }
        int one = 1;
        // Without this a small last segment could wait for the acknowledgement of earlier data,
        // and that delay would be counted in the timing.
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int s = accept(fd_, nullptr, nullptr);
        *drain = std::thread([s] {
            std::vector<char> buf(1 << 20);
            // Ends only at end of stream or on an error, so the caller must shut down or close its
            // end before joining the thread.
            while (read(s, buf.data(), buf.size()) > 0) {
            }
            close(s);
        });
        return c;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Text-like data with a share of random blocks, as in the LZW benchmark.
void writeData(const std::string &path) {
    static const char *words[] = {"migrated ", "premigrated ", "resident ", "stub ",
                                  "/srv/hsmvol1/", "projects/", "data.", "log\n"};
    // The fixed seed gives the same bytes on every run, so timings of different runs are of the
    // same data.
    std::mt19937 gen(7);
    std::vector<char> block(1 << 20);
    FILE *f = fopen(path.c_str(), "wb");
    for (uint64_t done = 0; done < kSize; done += block.size()) {
        size_t at = 0;
        while (at < block.size()) {
            // The last 4 KiB page of each 64 KiB is random: offsets 61440 to 65535 give page 15,
            // then 16 % 16 starts words again. A word that crosses 61440 shifts the random run by
            // a few bytes, and the size checks cut it at the end of the block.
            if ((at >> 12) % 16 == 15) {
                for (int i = 0; i < 4096 && at < block.size(); ++i)
                    block[at++] = static_cast<char>(gen());
                continue;
            }
            const char *w = words[gen() % 8];
            for (const char *p = w; *p != '\0' && at < block.size(); ++p)
                block[at++] = *p;
        }
        fwrite(block.data(), 1, block.size(), f);
    }
    fclose(f);
}

// Ignores its arguments and gives the same answer to each call, so the callback adds next to
// nothing to the timed send.
int passAll(int, TxnBlock *, void *) {
    return 140;
}

// One send of the file over a new session to the sink; the data path's rc.
int sendOnce(Sink &sink, fileSpec_t *spec, bool compressed) {
    std::thread drain;
    int fd = sink.connectOne(&drain);
    if (fd < 0)
        return -1;
    sessSocketLink link(fd);
    Sess_o *session = new_SessionObject(nullptr, 0);
    session->sessSetVerbLink(&link);
    session->sessSetBool(40, 1);
    Attrib attrib{};
    fioGetAttrib(spec, &attrib, 1);
    FIOHandle *file = nullptr;
    int rc = fioOpen(spec, &attrib, 1, nullptr, &file);
    if (rc == 0) {
        uint64_t read = 0, sent = 0;
        rc = compressed ? CompressedFileSend(session, nullptr, file, 1, 1, passAll, nullptr, &read,
                                             &sent, kVerbSize, nullptr, nullptr)
                        : UncompressedFileSend(session, nullptr, file, passAll, nullptr, &sent,
                                               kVerbSize, nullptr, nullptr);
        fioClose(file);
    }
    // The link is a local of this function, so the session lets go of it before either is
    // destroyed.
    session->sessSetVerbLink(nullptr);
    delete_SessionObject(session);
    // Ends the stream so that the sink's read returns 0. The join below then makes the measured
    // time run until the sink has drained the connection, as in rawOnce.
    shutdown(fd, SHUT_WR);
    close(fd);
    drain.join();
    return rc;
}

// The file written to the sink in verb-size buffers.
void rawOnce(Sink &sink, const std::string &path) {
    std::thread drain;
    int fd = sink.connectOne(&drain);
    int in = open(path.c_str(), O_RDONLY);
    std::vector<char> buf(kVerbSize);
    ssize_t n;
    while ((n = read(in, buf.data(), buf.size())) > 0) {
        for (ssize_t at = 0; at < n;) {
            // A write may take only part of the buffer: if 100000 of 262144 bytes go out, the next
            // call starts at 100000 with 162144 left.
            ssize_t w = write(fd, buf.data() + at, size_t(n - at));
            if (w <= 0)
                break;
            at += w;
        }
    }
    close(in);
    shutdown(fd, SHUT_WR);
    close(fd);
    drain.join();
}

int gzipOnce(const std::string &path) {
    pid_t pid = fork();
    if (pid == 0) {
        int out = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        execlp("gzip", "gzip", "-1", "-c", path.c_str(), static_cast<char *>(nullptr));
        // Reached only if gzip could not be started; the parent then sees 127, and benchSend skips
        // the row for any result but 0.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

namespace vudbench {

void benchSend() {
    mpPoolInit();
    clientOptions options(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
    options.diskbuffsize = kVerbSize / 1024;
    clientOptions *saved = optionsP;
    // The global points at a local object from here on, so each way out of the function must put
    // the saved pointer back.
    optionsP = &options;
    char tmpl[] = "/var/tmp/vud-sendbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        skipped("object data send", "no scratch directory");
        optionsP = saved;
        return;
    }
    const std::string dir = tmpl;
    const std::string path = dir + "/data.bin";
    writeData(path);
    Sink sink;
    if (!sink.start()) {
        skipped("object data send", "no loopback listener");
    } else {
        // The path is passed in three parts that join to the file's path: substr(4) drops "/var"
        // and leaves "/tmp/vud-sendbench-...". The template above must therefore keep starting
        // with "/var".
        fileSpec_t *spec = fmNewFileSpec("/var", dir.substr(4).c_str(), "/data.bin");
        int rcPlain = 0, rcComp = 0;
        const double plain = best([&] { rcPlain = sendOnce(sink, spec, false); }, 3);
        const double raw = best([&] { rawOnce(sink, path); }, 3);
        row("plain send, 1 GiB", "raw TCP sink", plain, raw, double(kSize));
        // These are times for equal bytes, so the throughput ratio is the inverse: 1.25 s plain
        // against 1.00 s raw gives 0.80.
        printf("  plain send throughput / raw sink: %.2f (goal >= 0.80)%s\n", raw / plain,
               rcPlain != 0 ? " - the send failed" : "");
        const double comp = best([&] { rcComp = sendOnce(sink, spec, true); }, 1);
        int gz = 0;
        const double gzip = best([&] { gz = gzipOnce(path); }, 1);
        if (gz == 0) {
            row("compressed send, 1 GiB", "gzip -1", comp, gzip, double(kSize));
            printf("  compressed send throughput / gzip -1: %.2f%s\n", gzip / comp,
                   rcComp != 0 ? " - the send failed" : "");
        } else {
            skipped("compressed send against gzip -1", "gzip did not run");
        }
        fmDeleteFileSpec(spec);
    }
    std::error_code ec;
    // Reached with or without a listener, so the 1 GiB file is not left behind; with the error
    // code a failed removal does not throw past the restore below.
    std::filesystem::remove_all(dir, ec);
    optionsP = saved;
}

} // namespace vudbench
