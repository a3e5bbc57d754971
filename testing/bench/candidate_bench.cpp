// The candidate list of a million lines: read to its end against wc -l of
// the same file, beside the floors of a line reader, and its unread rest
// handed back to the pool (the first K-1 lines read, the rest rewritten)
// against tail -n +K into a file, in the same run of the benchmark; the
// rewritten list is compared with tail's.
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "hsm/common/candidate_pool.h"
#include "hsm/monitor/candidate_list.h"
#include "testing/bench/bench.h"

namespace {

using namespace vudbench;
namespace fs = std::filesystem;

constexpr int kLines = 1000000;
constexpr int kKeep = kLines / 2 + 1; // tail -n +K: from the line K on

// The command with its standard output into outPath (null: /dev/null).
int runTo(const std::vector<std::string> &args, const char *outPath) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(outPath != nullptr ? outPath : "/dev/null",
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            _exit(127);
        dup2(fd, 1);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The file read as the reader reads it (CANDIDATE_READ_SIZE at a time into
// a buffer aligned as its own), and lines(buffer, length) called on each
// piece with the unfinished line of the last piece moved before it; the
// number of lines lines reports.
template <typename Lines> long long readLines(const std::string &path, Lines lines) {
    static char *block = nullptr;
    if (block == nullptr)
        block = static_cast<char *>(aligned_alloc(64, (1 << 20) + 128));
    char *buffer = block + 64; // room for the unfinished line before each read
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    long long found = 0;
    size_t rest = 0;
    while (fd >= 0) {
        ssize_t n = ::read(fd, buffer, CANDIDATE_READ_SIZE);
        if (n <= 0)
            break;
        size_t done = lines(buffer - rest, rest + (size_t)n, found);
        rest = rest + (size_t)n - done;
        if (rest > 64)
            rest = 0; // a line longer than the room is not counted
        memcpy(block + 64 - rest, buffer + n - rest, rest);
    }
    if (fd >= 0)
        ::close(fd);
    return found;
}

#if defined(__x86_64__)
// The least a line reader does: each newline found, 64 bytes a step, and
// each line's start taken from them (summed, so none is skipped); the
// bytes taken up to the last newline.  Classed, the least a reader that
// checks the numbers does besides: every byte's classes taken once
// (newlines, digits and spaces, the classes a check of the three numbers
// needs), summed so that none is skipped.
template <bool Classed>
__attribute__((target("avx2,bmi"))) size_t floorLines(const char *p, size_t length,
                                                       long long &found) {
    const __m256i nl = _mm256_set1_epi8('\n'), space = _mm256_set1_epi8(' '),
                  shift = _mm256_set1_epi8((char)(0x80 - '0')), above = _mm256_set1_epi8(-118);
    size_t at = 0, done = 0;
    uint64_t starts = 0, classes = 0;
    auto bits = [](__m256i lo, __m256i hi) __attribute__((target("avx2"))) {
        return (uint64_t)(uint32_t)_mm256_movemask_epi8(lo) |
               (uint64_t)(uint32_t)_mm256_movemask_epi8(hi) << 32;
    };
    for (; at + 64 <= length; at += 64) {
        __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + at));
        __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + at + 32));
        uint64_t m = bits(_mm256_cmpeq_epi8(lo, nl), _mm256_cmpeq_epi8(hi, nl));
        if (Classed) {
            uint64_t digit = bits(_mm256_cmpgt_epi8(above, _mm256_add_epi8(lo, shift)),
                                  _mm256_cmpgt_epi8(above, _mm256_add_epi8(hi, shift)));
            uint64_t blank = bits(_mm256_cmpeq_epi8(lo, space), _mm256_cmpeq_epi8(hi, space));
            classes += digit ^ blank;
        }
        while (m != 0) {
            size_t end = at + _tzcnt_u64(m);
            starts += end + 1;
            done = end + 1;
            ++found;
            m = _blsr_u64(m);
        }
    }
    for (; at < length; at++)
        if (p[at] == '\n') {
            starts += at + 1;
            done = at + 1;
            ++found;
        }
    asm volatile("" : : "r"(starts), "r"(classes));
    return done;
}

size_t vectorLines(const char *p, size_t length, long long &found) {
    return floorLines<false>(p, length, found);
}
size_t classedLines(const char *p, size_t length, long long &found) {
    return floorLines<true>(p, length, found);
}
#endif

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

namespace vudbench {

void benchCandidates() {
    char tmpl[] = "/tmp/vudbenchcandXXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        skipped("candidate list of 1 000 000 lines", "no scratch directory");
        return;
    }
    const std::string dir = tmpl;
    candidatesPoolSetDir(dir.c_str());
    const char *fsName = "/srv/hsmvol1";
    const std::string pool = dir + "/APool.srv.hsmvol1";
    const std::string original = dir + "/original";
    {
        std::string text;
        text.reserve((size_t)kLines * 40);
        for (int i = 0; i < kLines; i++)
            text += formatCandidateLine((float)(kLines - i) / 7.0f, 4096ULL * (unsigned)(i % 977 + 1),
                                        0, "dir" + std::to_string(i % 100) + "/file" +
                                               std::to_string(i));
        std::ofstream(original, std::ios::binary) << text;
    }
    const double bytes = (double)fs::file_size(original);

    // As the migration engine reads it (the paths, the numbers checked),
    // and with the numbers converted as well.
    long long seen = 0;
    auto readList = [&](bool numbers) {
        return [&, numbers] {
            CandidateList list;
            list.setNumbersWanted(numbers);
            list.open(original.c_str());
            CandidateLine line;
            seen = 0;
            while (list.next(line) == CandidateList::CANDIDATE)
                seen++;
        };
    };
    auto wc = [&] { runTo({"wc", "-l", original}, nullptr); };
    PairTiming read = interleaved(readList(false), wc, 5);
    long long seenPaths = seen;
    // The same read without the read-ahead thread (the way a list of at
    // most CANDIDATE_READ_AHEAD_FROM bytes is read), and the processor time
    // of each side (the reader's two threads, wc -l's one).
    PairTiming readOneThread = interleaved(
        [&] {
            candidateListSetReadAhead(SIZE_MAX, 0);
            readList(false)();
            candidateListSetReadAhead(CANDIDATE_READ_AHEAD_FROM, 0);
        },
        wc, 5);
    long long seenOneThread = seen;
    auto processorTime = [](int who) {
        struct rusage u{};
        getrusage(who, &u);
        return (double)u.ru_utime.tv_sec + (double)u.ru_stime.tv_sec +
               ((double)u.ru_utime.tv_usec + (double)u.ru_stime.tv_usec) / 1e6;
    };
    double cpuOurs = processorTime(RUSAGE_SELF);
    for (int i = 0; i < 5; i++)
        readList(false)();
    cpuOurs = (processorTime(RUSAGE_SELF) - cpuOurs) / 5;
    double cpuWc = processorTime(RUSAGE_CHILDREN);
    for (int i = 0; i < 5; i++)
        wc();
    cpuWc = (processorTime(RUSAGE_CHILDREN) - cpuWc) / 5;
    PairTiming readNumbers = interleaved(readList(true), wc, 5);
    // The floors of any line-by-line reader: the file read as the reader
    // reads it and each newline found, nothing parsed; one memchr a line,
    // and the least work: the newlines of 64 bytes at a time, each line's
    // start taken from them.  Then the least a reader that checks the
    // numbers adds: each byte's classes (newline, digit, space) taken once.
    long long found = 0, foundVector = 0;
    auto memchrLines = [&] {
        found = readLines(original, [](const char *p, size_t length, long long &n) {
            size_t pos = 0;
            while (const void *nl = memchr(p + pos, '\n', length - pos)) {
                ++n;
                pos = (size_t)(static_cast<const char *>(nl) - p) + 1;
            }
            return pos;
        });
    };
    PairTiming floor = interleaved(memchrLines, wc, 5);
    rowGoal("candidate list read, 1M lines", "wc -l", read, bytes, 0.5);
    printf("  processor time a read: ours %.1f ms (the caller and the read-ahead thread), "
           "wc -l %.1f ms\n",
           cpuOurs * 1e3, cpuWc * 1e3);
    rowPair("  ... on one thread, without reading ahead", "wc -l", readOneThread, bytes);
    rowPair("  ... with the numbers converted", "wc -l", readNumbers, bytes);
    rowPair("  ... floor: newlines found by memchr, no parse", "wc -l", floor, bytes);
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi")) {
        PairTiming vector = interleaved(
            [&] { foundVector = readLines(original, vectorLines); }, wc, 5);
        rowPair("  ... floor: newlines found 64 bytes a step", "wc -l", vector, bytes);
        if (foundVector != kLines)
            printf("  %lld newlines found 64 bytes a step of %d\n", foundVector, kLines);
        long long foundClassed = 0;
        PairTiming classed = interleaved(
            [&] { foundClassed = readLines(original, classedLines); }, wc, 5);
        rowPair("  ... floor: each byte classed once", "wc -l", classed, bytes);
        if (foundClassed != kLines)
            printf("  %lld newlines found with the classes of %d\n", foundClassed, kLines);
    }
#endif
    if (found != kLines)
        printf("  %lld newlines found of %d\n", found, kLines);
    if (seen != kLines || seenPaths != kLines || seenOneThread != kLines)
        printf("  %lld, %lld and %lld candidates read of %d\n", seenPaths, seenOneThread, seen,
               kLines);

    // Each round starts from the whole list.
    double rewriteOurs = 1e30;
    for (int round = 0; round < 3; round++) {
        fs::copy_file(original, pool, fs::copy_options::overwrite_existing);
        double t = best(
            [&] {
                CandidateList list;
                list.open(pool.c_str());
                CandidateLine line;
                for (int i = 1; i < kKeep; i++)
                    list.next(line);
                candidateListRewrite(list, fsName);
            },
            1);
        rewriteOurs = std::min(rewriteOurs, t);
    }
    const std::string tailOut = dir + "/tail";
    double rewriteTail = best(
        [&] { runTo({"tail", "-n", "+" + std::to_string(kKeep), original}, tailOut.c_str()); }, 3);
    row("candidate list rest rewritten", "tail -n +K >file", rewriteOurs, rewriteTail, bytes);
    if (readAll(pool) != readAll(tailOut))
        printf("  the rewritten list differs from tail's output\n");

    candidatesPoolSetDir(nullptr);
    fs::remove_all(dir);
}

} // namespace vudbench
