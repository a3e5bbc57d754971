// Include-exclude patterns of any content.  Input: one byte choosing the
// compile kind and the program size, then the pattern, a newline, and the
// subject.  The pattern is compiled; a program that compiles is matched and
// prefix-matched against the subject and displayed into a small and a
// large buffer.  The compiler must stay inside its buffer and report the
// bytes it wrote.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "restore/incl_excl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 14)
        return 0;
    const uint8_t kinds[] = {MX_KIND_PLAIN, MX_KIND_DFS, MX_KIND_NAS, 1};
    uint8_t kind = kinds[data[0] & 3];
    int programSize = 4 * (1 + (data[0] >> 2)) * 16; // 64 .. 4096 bytes
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    rest.erase(std::find(rest.begin(), rest.end(), '\0'), rest.end());
    size_t nl = rest.find('\n');
    std::string pattern = rest.substr(0, nl);
    std::string subject = nl == std::string::npos ? "/" : rest.substr(nl + 1);

    // A guard word after the buffer shows any write past its end.
    std::vector<uint32_t> program(static_cast<size_t>(programSize) / 4 + 1, 0xA5A5A5A5u);
    int used = -1;
    int rc = mxCompile(pattern.c_str(), program.data(), programSize, &used, nullptr, kind);
    if (program.back() != 0xA5A5A5A5u)
        abort();
    if (rc != 0)
        return 0;
    if (used <= 0 || used > programSize || used % 4 != 0 || mxProgramSize(program.data()) != used)
        abort();
    specialchars sc;
    mxSetSpecialChars(kind == MX_KIND_NAS ? 24 : 12, &sc);
    for (int exact : {0, 1}) {
        int m = mxMatch(program.data(), subject.c_str(), &sc, exact);
        int p = partialMatch(program.data(), subject.c_str(), &sc, exact);
        if ((m != 0 && m != 1) || (p != 0 && p != 1))
            abort();
    }
    char small[16];
    char large[8192];
    int d1 = mxDisplayPattern(program.data(), small, sizeof small);
    int d2 = mxDisplayPattern(program.data(), large, sizeof large);
    if ((d1 != 0 && d1 != 146) || (d2 != 0 && d2 != 146))
        abort();
    if (d1 == 0 && (d2 != 0 || strcmp(small, large) != 0))
        abort();
    return 0;
}
