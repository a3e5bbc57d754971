// MountPoint of 10 000 paths against `stat -c %m` given the same paths in
// one run, in the same run of the benchmark; the answers are compared too.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/guarded_memory.h"
#include "hsm/common/mounted_fs.h"
#include "testing/bench/bench.h"

namespace {

using namespace vudbench;
namespace fs = std::filesystem;

// The product, 100 × 100, is the 10 000 that the row labels below spell out, so a change to either
// constant needs those labels changed as well.
constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;

// stat -c %m over every path in one process; its output lines.
std::vector<std::string> statMountPoints(const std::vector<std::string> &paths) {
    std::vector<std::string> lines;
    int out[2];
    if (pipe(out) != 0)
        return lines;
    // The array borrows the strings' own storage, so paths must stay untouched until the exec. All
    // the paths travel in a single argument list: at most 30 bytes each, about 300 KB in total,
    // which has to fit the system's limit for one exec.
    std::vector<char *> argv = {const_cast<char *>("stat"), const_cast<char *>("-c"),
                                const_cast<char *>("%m")};
    for (const std::string &p : paths)
        argv.push_back(const_cast<char *>(p.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execvp("stat", argv.data());
        // Reached only when the exec fails. _exit leaves the stdio buffers copied from the parent
        // unflushed, so no output appears twice.
        _exit(127);
    }
    // The parent has to drop its own write end, or the read loop would never see end of file.
    close(out[1]);
    std::string text;
    char buffer[65536];
    ssize_t n;
    // Reading to the end comes before waitpid, because a child blocked on a full pipe would never
    // exit.
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, (size_t)n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    size_t start = 0;
    // Only text ended by a newline becomes a line: "/\n/tmp\n" gives "/" and "/tmp".
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

} // namespace

namespace vudbench {

void benchMountPoint() {
    char tmpl[] = "/tmp/vudbenchmpXXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        skipped("MountPoint of 10 000 paths", "no scratch directory");
        return;
    }
    std::string root = tmpl;
    std::vector<std::string> paths;
    for (int d = 0; d < kDirs; ++d) {
        std::string dir = root + "/d" + std::to_string(d);
        fs::create_directory(dir);
        for (int f = 0; f < kFilesPerDir; ++f) {
            paths.push_back(dir + "/f" + std::to_string(f));
            std::ofstream(paths.back()) << "x";
        }
    }

    std::vector<std::string> answers(paths.size());
    double oursTime = best([&] {
        for (size_t i = 0; i < paths.size(); ++i) {
            char *mp = MountPoint(paths[i].c_str());
            // A null answer is kept as an empty string, which then counts as a difference from any
            // mount point stat prints.
            answers[i] = mp ? mp : "";
            if (mp)
                VUD_FREE(mp);
        }
    });
    std::vector<std::string> theirs;
    double statTime = best([&] { theirs = statMountPoints(paths); });

    size_t differ = 0;
    // Answers are matched by position, and a path without a line from stat counts as differing;
    // when the pipe or the exec fails, that is all 10 000.
    for (size_t i = 0; i < paths.size(); ++i)
        if (i >= theirs.size() || theirs[i] != answers[i])
            ++differ;
    row("MountPoint of 10 000 paths", "stat -c %m, one run", oursTime, statTime, 0);
    if (differ != 0)
        printf("  MountPoint and stat -c %%m differ for %zu of %zu paths\n", differ,
               paths.size());
    fs::remove_all(root);
}

} // namespace vudbench
