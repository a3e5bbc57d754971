// Rebuilding a file from a base and an outside delta file.
//
// Input: byte 0 picks the largest view of the base the rebuild maps (0: the
// default, else that many pages: the views move); bytes 1-2 (big-endian)
// the base's length, the base's bytes follow, and the rest is the delta
// file.  The rebuild is checked against a plain reading of the delta
// format: a delta it reads whole must give the same bytes and count, one it
// refuses must be refused with one of the rebuild's codes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "messages/trace.h"
#include "testing/fuzz/fuzz_support.h"
#include "transforms/delta_file.h"
#include "transforms/delta_rebuild.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The delta format read plainly: true and the output, or false when the
// delta is refused (bad header, truncated command, COPY of length 0 or
// outside the base, no END).
bool reference(const uint8_t *base, size_t baseLen, const uint8_t *d, size_t n, Bytes *out) {
    size_t p = 0;
    if (n < DC_DELTA_HEADER_SIZE || d[0] != DC_DELTA_MAGIC)
        return false;
    p = DC_DELTA_HEADER_SIZE;
    while (true) {
        if (p >= n)
            return false;
        uint8_t cmd = d[p++];
        if (cmd == DC_CMD_END)
            return true;
        if (cmd < 0x80) {
            if (n - p < cmd)
                return false;
            out->insert(out->end(), d + p, d + p + cmd);
            p += cmd;
            continue;
        }
        static const unsigned need[4] = {2, 3, 4, 7};
        unsigned k = need[(cmd & 0x60) >> 5];
        if (n - p < k)
            return false;
        const uint8_t *b = d + p;
        p += k;
        uint64_t off = 0, len = cmd & 31u;
        switch (cmd & 0x60) {
        case 0x00:
            off = (uint64_t(b[0]) << 8) | b[1];
            break;
        case 0x20:
            off = (uint64_t(b[0]) << 8) | b[1];
            len += uint64_t(b[2]) << 5;
            break;
        case 0x40:
            off = (uint64_t(b[0]) << 16) | (uint64_t(b[1]) << 8) | b[2];
            len += uint64_t(b[3]) << 5;
            break;
        default:
            off = (uint64_t(b[0]) << 24) | (uint64_t(b[1]) << 16) | (uint64_t(b[2]) << 8) | b[3];
            len += (uint64_t(b[4]) << 21) + (uint64_t(b[5]) << 13) + (uint64_t(b[6]) << 5);
            break;
        }
        if (len == 0 || off + len > baseLen)
            return false;
        out->insert(out->end(), base + off, base + off + len);
    }
}

Bytes readFile(const std::string &path) {
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        abort();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > (1 << 20))
        return 0;
    unsigned pages = data[0];
    size_t baseLen = (size_t(data[1]) << 8) | data[2];
    if (baseLen > size - 3)
        baseLen = size - 3;
    const uint8_t *base = data + 3;
    const uint8_t *delta = base + baseLen;
    size_t deltaLen = size - 3 - baseLen;

    static const std::string basePath = vudfuzz::scratchPath("base");
    static const std::string deltaPath = vudfuzz::scratchPath("delta");
    static const std::string outPath = vudfuzz::scratchPath("out");
    vudfuzz::writeFile(basePath, base, baseLen);
    vudfuzz::writeFile(deltaPath, delta, deltaLen);
    // The output is the restored delta object's own file: it exists and
    // holds bytes the rebuild must cut away.
    vudfuzz::writeFile(outPath, data, size);

    TEST_DELTARECONMAPSIZE.set = pages != 0;
    TEST_DELTARECONMAPSIZE.number = static_cast<int32_t>(pages * 4096u);
    uint64_t count = 12345;
    int rc = dcReconstruct(basePath.c_str(), deltaPath.c_str(), outPath.c_str(), &count);
    TEST_DELTARECONMAPSIZE.set = 0;

    Bytes expected;
    bool valid = reference(base, baseLen, delta, deltaLen, &expected);
    if (valid) {
        if (rc != 0)
            abort();
        Bytes out = readFile(outPath);
        if (count != expected.size() || out != expected)
            abort();
    } else if (rc != DC_RC_NOT_DELTA && rc != DC_RC_SHORT_READ && rc != DC_RC_BAD_COPY) {
        abort();
    }
    return 0;
}
