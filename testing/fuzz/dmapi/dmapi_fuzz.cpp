// The DMAPI layer's outside input, in this process: request messages as the
// broker receives them (header checked, body decoded and served by the
// in-process engine), and the layer's configuration file.
//
// Input: byte 0 chooses: even, the rest is a series of requests, each a
// two-byte length (little-endian) and that many bytes of message (header
// and body); odd, the rest is the configuration file.  Each series starts
// from an empty engine that manages one file system, the scratch
// directory's "fs" (its store in "store"), whose sessions are numbered from
// 1.  Requests that name a file system by path (OP_EMU_ENABLE_FS) or change
// a file reached by its handle (OP_WRITE_INVIS, OP_PUNCH_HOLE,
// OP_SET_FILEATTR) are skipped: a handle can reach any file of the scratch
// directory's file system.  The asker is always gone, so no request waits
// for an answer longer than one round.  A message may name the managed
// file "fs/file" by a placeholder, kFileHandleMark, which is replaced by
// its handle (whose file-system id differs from run to run), so that the
// requests that act on a file under a right reach their reads; and the
// token last made by OP_CREATE_USEREVENT or OP_USEREVENT_RIGHT by a
// placeholder, kTokenMark, replaced by that token (whose high half differs
// from run to run), so that the requests under it reach past its check.
//
// Seeds (seeds/): sessions, user events, the lists of several files
// (getall_many), the stub records of several files under a right, one of
// an unknown token, one cut short, then a request of the punch's form and
// one of no file (stub_records_many), user events with the reads
// under their right (user_event_reads: the list, the status, the hole
// probe and the invisible check, then a record set and the answer), the
// user events, rights and reads of two files in one request, one asking for
// the invisible check, one cut short, counts of 0 and 65
// (user_event_right_many), the punches of several files after their
// records, with and without their status checks, one of unknown check bits,
// one cut short (stub_punch_many; written by make_many_seeds.py), hooks, bad
// headers, configuration files.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <unistd.h>
#include <sys/stat.h>

#include "emulation/dmapi/config.h"
#include "emulation/dmapi/engine.h"
#include "emulation/dmapi/handles.h"
#include "emulation/dmapi/wire.h"
#include "foundation/memory_pools.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

using namespace dmemu;

// 32 bytes that stand for the handle of "fs/file" in a message.
constexpr char kFileHandleMark[] = "@fuzz:handle-of-the-managed-file";
static_assert(sizeof kFileHandleMark == 33, "a handle's 32 bytes");

// 16 bytes that stand for the token last made (its low and high halves).
constexpr char kTokenMark[] = "@fuzz:last-token";
static_assert(sizeof kTokenMark == 17, "a token's 16 bytes");

// Every placeholder mark of msg replaced by value.
void putValue(std::vector<uint8_t> &msg, const char *mark, const uint8_t *value, size_t n) {
    for (size_t i = 0; i + n <= msg.size(); i++)
        if (std::memcmp(msg.data() + i, mark, n) == 0)
            std::memcpy(msg.data() + i, value, n);
}

bool skipped(uint32_t op) {
    switch (op) {
    case OP_EMU_ENABLE_FS:
    case OP_WRITE_INVIS:
    case OP_PUNCH_HOLE:
    case OP_SET_FILEATTR:
    case OP_EMU_SHUTDOWN:
        return true;
    default:
        return false;
    }
}

void serve(const uint8_t *data, size_t size) {
    static FsConfig fs = [] {
        mpPoolInit();
        FsConfig c;
        c.mount = vudfuzz::scratchPath("fs");
        c.storeDir = vudfuzz::scratchPath("store");
        if (mkdir(c.mount.c_str(), 0700) != 0)
            abort();
        vudfuzz::writeFile(c.mount + "/file", reinterpret_cast<const uint8_t *>("data\n"), 5);
        return c;
    }();
    static std::vector<uint8_t> fileHandle = [] {
        HandleParts parts;
        FidStyle style;
        std::string path = fs.mount + "/file";
        if (partsOfPath(AT_FDCWD, path.c_str(), 0, parts, &style) != 0)
            abort();
        std::vector<uint8_t> h(32);
        encodeHandle(parts, h.data());
        return h;
    }();
    Engine &engine = Engine::instance();
    engine.resetAll();
    uint64_t fsid = 0;
    if (engine.enableFs(fs, &fsid) != 0)
        abort();
    CallContext ctx;
    ctx.peer.uid = 0;
    ctx.peer.pid = 1;
    ctx.peerGone = [] { return true; };
    {
        Reader none(nullptr, 0);
        Reply r;
        engine.handle(OP_EMU_RESET, none, r, ctx);
    }
    uint8_t token[16];
    bool tokenMade = false;
    size_t at = 0;
    while (size - at >= 2) {
        size_t n = data[at] | size_t(data[at + 1]) << 8;
        at += 2;
        if (n > size - at)
            n = size - at;
        // A copy of exactly the message, so that a read past it is seen.
        std::vector<uint8_t> msg(data + at, data + at + n);
        at += n;
        putValue(msg, kFileHandleMark, fileHandle.data(), 32);
        if (tokenMade)
            putValue(msg, kTokenMark, token, sizeof token);
        uint32_t op = 0, bodyLength = 0;
        if (!checkRequestHeader(msg.data(), msg.size(), &op, &bodyLength) || skipped(op))
            continue;
        Reader in(msg.data() + kRequestHeader, bodyLength);
        Reply r;
        engine.handle(op, in, r, ctx);
        // Both replies begin with the new token.
        if ((op == OP_CREATE_USEREVENT || op == OP_USEREVENT_RIGHT) && r.rc == 0 &&
            r.body.data().size() >= sizeof token) {
            std::memcpy(token, r.body.data().data(), sizeof token);
            tokenMade = true;
        }
        if (r.fd >= 0)
            close(r.fd); // the descriptor of an invisible call's checks
        for (int f : r.fds) // and those of a request of several files
            if (f >= 0)
                close(f);
    }
}

void readConfigFile(const uint8_t *data, size_t size) {
    static std::string path = [] {
        std::string p = vudfuzz::scratchPath("dmapi.conf");
        setenv("VUD_DMAPI_CONFIG", p.c_str(), 1);
        unsetenv("VUD_DMAPI_SOCKET");
        return p;
    }();
    vudfuzz::writeFile(path, data, size);
    LayerConfig cfg;
    int badLine = 0;
    readConfig(cfg, &badLine);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 256 * 1024)
        return 0;
    if (data[0] & 1)
        readConfigFile(data + 1, size - 1);
    else
        serve(data + 1, size - 1);
    return 0;
}
