// A candidate list of any content: every line the parser accepts formats
// back (as the scout writes it) into a line that parses to the same size,
// value and path; the list reader hands out each accepted line of the file
// once, never a path longer than the limit or one holding a newline, and
// ends.  The reader that only checks the numbers takes the same lines with
// the same paths, and each kind of its batch check agrees with the line
// parse on every line and takes the lines the scout writes itself.  Read
// ahead on the reader's thread in pieces of a few bytes, the list gives the
// same lines, and the unread rest rewritten after some of them is the rest
// of the input, either way.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "hsm/monitor/candidate_list.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

// A line as the scout writes it is taken by each kind of batch check itself,
// not left to the full parse, when its numbers (a weight of no sign, a size
// of at most 19 digits, a value of at most 9) and the space after them fit
// in the first 63 bytes and its path begins with no blank.
void checkScoutLine(const std::string &line, size_t pathAt) {
    if (pathAt > 63 || (unsigned char)line[pathAt] <= ' ')
        return;
    std::vector<char> buffer(line.size() + CANDIDATE_SCAN_SLACK, '7');
    memcpy(buffer.data(), line.data(), line.size());
    for (CandidateScanKind kind :
         {CandidateScanKind::BYTES, CandidateScanKind::SSE2, CandidateScanKind::AVX2}) {
        if (!candidateScanAvailable(kind))
            continue;
        CandidateSlot slot;
        if (candidateScanLines(kind, buffer.data(), 0, line.size(), line.size(), &slot, 1) != 1 ||
            slot.pathAt != pathAt)
            fail("the batch check left a line as the scout writes it to the full parse");
    }
}

void checkRoundTrip(const CandidateLine &got) {
    if (!std::isfinite(got.weight))
        return;
    std::string again = formatCandidateLine(got.weight, got.size, got.value,
                                            std::string(got.path, got.pathLength));
    if (again.empty() || again.back() != '\n')
        fail("a formatted line does not end with its newline");
    if (!std::signbit(got.weight) && got.size < 10000000000000000000ULL &&
        got.value > -1000000000 && got.value < 1000000000 &&
        memchr(got.path, '\n', got.pathLength) == nullptr)
        checkScoutLine(again, again.size() - 1 - got.pathLength);
    again.pop_back();
    CandidateLine back;
    if (!parseCandidateLine(again.data(), again.size(), back))
        fail("a formatted line does not parse");
    if (back.size != got.size || back.value != got.value || back.pathLength != got.pathLength ||
        memcmp(back.path, got.path, got.pathLength) != 0)
        fail("a formatted line parses to other values");
}

// Each kind of batch check over the input as a buffer: the lines it checks
// are the input's lines in order, and a verdict it gives is the parse's.
void checkBatches(const uint8_t *data, size_t size) {
    std::vector<char> buffer(size + CANDIDATE_SCAN_SLACK, '7');
    memcpy(buffer.data(), data, size);
    for (CandidateScanKind kind :
         {CandidateScanKind::BYTES, CandidateScanKind::SSE2, CandidateScanKind::AVX2}) {
        if (!candidateScanAvailable(kind))
            continue;
        size_t pos = 0;
        CandidateSlot slots[16];
        while (pos < size) {
            const void *nul = memchr(buffer.data() + pos, '\0', size - pos);
            size_t nulAt =
                nul != nullptr ? (size_t)(static_cast<const char *>(nul) - buffer.data()) : size;
            size_t n = candidateScanLines(kind, buffer.data(), pos, size, nulAt, slots, 16);
            const char *nl =
                static_cast<const char *>(memchr(buffer.data() + pos, '\n', size - pos));
            if (n == 0) {
                // Only a line holding a NUL, or the last one without its
                // newline, is left to the caller.
                if (nl != nullptr && nulAt > (size_t)(nl - buffer.data()))
                    fail("the batch check stopped before a whole line");
                if (nl == nullptr)
                    break;
                pos = (size_t)(nl - buffer.data()) + 1;
                continue;
            }
            for (size_t i = 0; i < n; i++) {
                const CandidateSlot &slot = slots[i];
                if (slot.start != pos || nl == nullptr ||
                    slot.length != (size_t)(nl - buffer.data()) - pos)
                    fail("the batch check's line is not the input's next line");
                CandidateLine want;
                bool ok = parseCandidateLine(buffer.data() + pos, slot.length, want);
                if (slot.pathAt == CandidateSlot::INVALID && ok)
                    fail("the batch check refused a line the parse takes");
                if (slot.pathAt < CandidateSlot::PARSE &&
                    (!ok || want.path != buffer.data() + pos + slot.pathAt))
                    fail("the batch check took a line otherwise than the parse");
                pos += slot.length + 1;
                nl = static_cast<const char *>(memchr(buffer.data() + pos, '\n', size - pos));
            }
        }
    }
}

// The readers without and with the read-ahead thread (pieces of 1 to 64
// bytes, from the input's first byte) hand out the same lines; after as
// many lines as the input's second byte says, the rest each writes out is
// the input after that many newlines.
void checkReadAhead(const std::string &path, const uint8_t *data, size_t size, size_t lines) {
    const size_t piece = 1 + (size > 0 ? data[0] % 64 : 0);
    const size_t keep = (size > 1 ? data[1] : 0) % (lines + 1);
    size_t restAt = 0;
    for (size_t seen = 0; seen < keep; restAt++)
        seen += data[restAt] == '\n';
    std::vector<std::pair<int, std::string>> results[2];
    for (int ahead = 0; ahead < 2; ahead++) {
        candidateListSetReadAhead(ahead ? 0 : SIZE_MAX, piece);
        CandidateList list;
        list.setNumbersWanted(false);
        if (list.open(path.c_str()) != 0)
            fail("the list does not open");
        candidateListSetReadAhead(CANDIDATE_READ_AHEAD_FROM, 0);
        if (list.readingAhead() != (ahead && size > 0))
            fail("the list is not read ahead as asked");
        for (size_t i = 0; i < keep; i++) {
            CandidateLine got;
            CandidateList::Result r = list.next(got);
            if (r == CandidateList::END)
                fail("the list ends before its last newline");
            results[ahead].emplace_back(r, r == CandidateList::CANDIDATE ? got.path : "");
        }
        int fd = memfd_create("rest", 0);
        if (fd < 0)
            fail("no memory file");
        unsigned writeErrors = 0;
        if (list.copyRest(fd, &writeErrors) != 0 || writeErrors != 0)
            fail("the rest is not written");
        std::string rest(size - restAt + 1, '\0');
        ssize_t n = pread(fd, rest.data(), rest.size(), 0);
        close(fd);
        if (n != (ssize_t)(size - restAt) || memcmp(rest.data(), data + restAt, size - restAt) != 0)
            fail("the rest written is not the rest of the list");
    }
    if (results[0] != results[1])
        fail("the list read ahead gives other lines");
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

    // The two ways of reading hand out the same lines.
    CandidateList converted, checked;
    checked.setNumbersWanted(false);
    if (converted.open(path.c_str()) != 0 || checked.open(path.c_str()) != 0)
        fail("the list does not open");
    for (;;) {
        CandidateLine a, b;
        CandidateList::Result ra = converted.next(a), rb = checked.next(b);
        if (ra != rb)
            fail("the readers with and without the numbers differ on a line");
        if (ra == CandidateList::END)
            break;
        if (ra == CandidateList::CANDIDATE &&
            (a.pathLength != b.pathLength || memcmp(a.path, b.path, a.pathLength) != 0))
            fail("the readers with and without the numbers hand out other paths");
    }
    checkBatches(data, size);
    checkReadAhead(path, data, size, lines);
    return 0;
}
