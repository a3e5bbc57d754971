// The candidate list of a million lines: read to its end against wc -l of
// the same file, and its unread rest handed back to the pool (the first K-1
// lines read, the rest rewritten) against tail -n +K into a file, in the
// same run of the benchmark; the rewritten list is compared with tail's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
    PairTiming readNumbers = interleaved(readList(true), wc, 5);
    // The floor of any line-by-line reader: the file read through a buffer
    // of the reader's size and each newline found, nothing parsed.
    long long found = 0;
    auto linesOnly = [&] {
        std::vector<char> buffer(1 << 20);
        int fd = open(original.c_str(), O_RDONLY | O_CLOEXEC);
        size_t pos = 0, len = 0;
        found = 0;
        while (fd >= 0) {
            const char *nl = static_cast<const char *>(memchr(buffer.data() + pos, '\n', len - pos));
            if (nl != nullptr) {
                found++;
                pos = (size_t)(nl - buffer.data()) + 1;
                continue;
            }
            memmove(buffer.data(), buffer.data() + pos, len - pos);
            len -= pos;
            pos = 0;
            ssize_t n = ::read(fd, buffer.data() + len, buffer.size() - len);
            if (n <= 0)
                break;
            len += (size_t)n;
        }
        if (fd >= 0)
            ::close(fd);
    };
    PairTiming floor = interleaved(linesOnly, wc, 5);
    rowGoal("candidate list read, 1M lines", "wc -l", read, bytes, 0.5);
    rowPair("  ... with the numbers converted", "wc -l", readNumbers, bytes);
    rowPair("  ... floor: newlines found, no parse", "wc -l", floor, bytes);
    if (found != kLines)
        printf("  %lld newlines found of %d\n", found, kLines);
    if (seen != kLines || seenPaths != kLines)
        printf("  %lld and %lld candidates read of %d\n", seenPaths, seen, kLines);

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
