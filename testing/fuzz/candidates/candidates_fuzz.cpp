// A candidate list of any content: every line the parser accepts formats
// back (as the scout writes it) into a line that parses to the same size,
// value and path; the list reader hands out each accepted line of the file
// once, never a path longer than the limit or one holding a newline, and
// ends.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hsm/monitor/candidate_list.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

void checkRoundTrip(const CandidateLine &got) {
    if (!std::isfinite(got.weight))
        return;
    std::string again = formatCandidateLine(got.weight, got.size, got.value,
                                            std::string(got.path, got.pathLength));
    if (again.empty() || again.back() != '\n')
        fail("a formatted line does not end with its newline");
    again.pop_back();
    CandidateLine back;
    if (!parseCandidateLine(again.data(), again.size(), back))
        fail("a formatted line does not parse");
    if (back.size != got.size || back.value != got.value || back.pathLength != got.pathLength ||
        memcmp(back.path, got.path, got.pathLength) != 0)
        fail("a formatted line parses to other values");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16)
        return 0;
    // The parser on the input as one line.
    std::string line(reinterpret_cast<const char *>(data), size);
    CandidateLine one;
    if (parseCandidateLine(line.data(), line.size(), one)) {
        if (one.path < line.data() || one.path + one.pathLength != line.data() + line.size())
            fail("the path does not end where the line ends");
        checkRoundTrip(one);
    }

    // The reader on the input as a list file.
    static const std::string path = vudfuzz::scratchPath("candidates");
    vudfuzz::writeFile(path, data, size);
    CandidateList list;
    if (list.open(path.c_str()) != 0)
        fail("the list does not open");
    size_t handedOut = 0, lines = 0;
    for (size_t i = 0; i < size; ++i)
        lines += data[i] == '\n';
    for (;;) {
        CandidateLine got;
        CandidateList::Result r = list.next(got);
        if (r == CandidateList::END)
            break;
        if (++handedOut > lines)
            fail("more lines handed out than the file holds");
        if (r != CandidateList::CANDIDATE)
            continue;
        if (got.pathLength == 0 || got.pathLength > CANDIDATE_PATH_MAX ||
            strlen(got.path) != got.pathLength || memchr(got.path, '\n', got.pathLength) != nullptr)
            fail("a handed-out path breaks the line rules");
        checkRoundTrip(got);
    }
    return 0;
}
