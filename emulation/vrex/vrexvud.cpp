// The cluster file system's administration command for space management,
// emulated over the node's cluster file-system configuration
// (platform/mount_vrex.h) and a repository directory that the nodes of the
// emulated cluster share.  The sub-commands and their exit codes are listed
// in emulation/vrex/README.md.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/mount_vrex.h"

namespace {

// Each run carries out one sub-command, and the value its function returns becomes the exit
// status. The state lies in small text files of the repository: members, nodeset-id, data, version
// and generation, with test switches under control. Commands that change members or the node-set
// data take the repository lock first and replace files by rename, so a reader without the lock
// finds a complete old or new file. The generation ties reading to writing: vudGetHsmversion
// prints it, and vudPutHsmdata must be given the same number or it answers EXIT_OUTDATED.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_DATA = 3;
constexpr int EXIT_NO_DEVICES = 19;
constexpr int EXIT_BAD_NODESET = 22;
constexpr int EXIT_OUTDATED = 116;

constexpr const char *DEFAULT_REPOSITORY = "/usr/opk/vrexfs/var/repository";
constexpr const char *DEFAULT_NODESET_ID = "nodeset1";
constexpr size_t MAX_DATA = 1024 * 1024;

int usage() {
    fprintf(stderr, "usage: vrexvud vudGetFileSystems <output file> norefresh\n"
                    "       vrexvud vudGetNodeNumber | vudGetNodeCount | vudGetNodesetId |"
                    " vudGetConfigServerState\n"
                    "       vrexvud vudGetHsmdata <node set> <file> [norefresh]\n"
                    "       vrexvud vudGetHsmversion <file> [norefresh]\n"
                    "       vrexvud vudPutHsmdata <node set> <data file> <version file>"
                    " <generation> [norefresh]\n");
    return EXIT_USAGE;
}

// The repository the nodes share: VREX_REPOSITORY names another one, except
// in a set-id process.
std::string repository() {
    const char *env = getauxval(AT_SECURE) ? nullptr : getenv("VREX_REPOSITORY");
    // A relative value is ignored like an unset one, so the repository does not depend on the
    // current directory.
    return env != nullptr && env[0] == '/' ? env : DEFAULT_REPOSITORY;
}

std::string repoPath(const char *name) { return repository() + "/" + name; }

// Reads a whole file of at most limit bytes. O_NOFOLLOW refuses a link as the last part of the
// path. When the open fails, out is unchanged and errno tells why, which getHsmdata uses to
// recognise a missing file.
bool readFile(const std::string &path, std::string &out, size_t limit = MAX_DATA) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, (size_t)n);
        // The size is tested after each piece of up to 8192 bytes, so out may run somewhat past
        // the limit before the call fails. A file of exactly limit bytes passes.
        if (out.size() > limit) {
            close(fd);
            // Set after close, which could otherwise overwrite it.
            errno = EFBIG;
            return false;
        }
    }
    close(fd);
    return true;
}

bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than offered, so the loop goes on from the count already
        // done.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// Writes the caller's output file: created when missing, never followed
// through a link.
bool writeOutput(const char *path, const std::string &text, bool create) {
    // The file is emptied and rewritten in place, so unlike with replaceRepoFile a failed write
    // leaves it incomplete.
    int flags = O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    int fd = open(path, flags, 0644);
    if (fd < 0) {
        fprintf(stderr, "vrexvud: %s: %s\n", path, strerror(errno));
        return false;
    }
    bool ok = writeAll(fd, text);
    // Some file systems report a failed write no earlier than at close, so its result counts as
    // well.
    if (close(fd) != 0)
        ok = false;
    if (!ok)
        fprintf(stderr, "vrexvud: %s: %s\n", path, strerror(errno));
    return ok;
}

// Replaces a repository file as a whole: a temporary file and a rename.
bool replaceRepoFile(const char *name, const std::string &text) {
    std::string target = repoPath(name);
    // The process id keeps two writers off each other's temporary file. It lies beside the target
    // because rename works within one file system.
    std::string tmp = target + ".new." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // The data is forced to disk before the rename, so that after a crash the name does not lead
    // to an empty or partial file.
    bool ok = writeAll(fd, text) && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(tmp.c_str(), target.c_str()) == 0)
        return true;
    // On failure the temporary file goes away and the old target stays in place.
    unlink(tmp.c_str());
    return false;
}

// The repository's lock, held until the process ends.
bool lockRepository() {
    std::string dir = repository();
    // Creates each missing parent in turn: "/a/b" makes "/a", then "/a/b". The search starts at 1
    // to pass over the root slash. EEXIST is accepted, which also covers a directory that another
    // process has just made.
    for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        std::string part = dir.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "vrexvud: %s: %s\n", part.c_str(), strerror(errno));
            return false;
        }
        if (slash == std::string::npos)
            break;
    }
    // The descriptor is left open on purpose, since closing it would drop the lock. The lock has a
    // file of its own because a rename would leave it on the replaced file. Call this once per
    // process: a second open would wait for the first one's lock forever.
    int fd = open(repoPath("lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // LOCK_EX waits for the holder to finish; a signal during the wait just starts it again.
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

// A leading signed decimal number of the text; false when there is none or
// it does not fit 64 bits.
bool leadingNumber(const std::string &text, long long &value) {
    const char *p = text.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n')
        ++p;
    // strtoll answers 0 for text without digits, so a digit is required up front. Text after the
    // number is ignored, which lets "12\n" read as 12.
    if (!isdigit((unsigned char)*p) && !(*p == '-' && isdigit((unsigned char)p[1])))
        return false;
    errno = 0;
    char *end = nullptr;
    value = strtoll(p, &end, 10);
    return errno == 0;
}

// A file that is absent, unreadable, longer than 64 bytes or without a number yields the value of
// missing.
long long repoNumber(const char *name, long long missing) {
    std::string text;
    long long v = 0;
    if (!readFile(repoPath(name), text, 64) || !leadingNumber(text, v))
        return missing;
    return v;
}

// Accepts 1 to 255 letters, digits, dots, underscores and hyphens. main applies it to identifiers
// from the command line and to the one it prints from the repository.
bool validNodeSetId(const std::string &id) {
    if (id.empty() || id.size() > 255)
        return false;
    for (char c : id)
        if (!isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

// An unreadable file means the default identifier, but an empty file gives an empty one, which
// validNodeSetId refuses.
std::string nodeSetId() {
    std::string text;
    if (!readFile(repoPath("nodeset-id"), text, 1024))
        return DEFAULT_NODESET_ID;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// An exit code injected for a sub-command by the file control/<sub-command>
// of the repository (tests only): "<code> count <n>" answers the code n
// times, "<code> until <seconds since 1970>" until then.  0: none.
int injectedCode(const char *subcommand) {
    std::string path = repository() + "/control/" + subcommand;
    std::string text;
    // Without a control file, the normal case, the sub-command runs as usual.
    if (!readFile(path, text, 256))
        return 0;
    int code = 0;
    char kind[16] = "";
    double limit = 0;
    // All three fields must parse. The code has to lie in 1 to 255 because an exit status carries
    // 8 bits and 0 means no injection here.
    if (sscanf(text.c_str(), "%d %15s %lf", &code, kind, &limit) != 3 || code <= 0 || code > 255)
        return 0;
    if (strcmp(kind, "until") == 0) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        return (double)now.tv_sec + now.tv_nsec / 1e9 < limit ? code : 0;
    }
    if (strcmp(kind, "count") == 0 && limit >= 1) {
        // The file itself holds the countdown: "5 count 2" becomes "5 count 1" on the first call
        // and is removed on the second, and both calls answer 5.
        long left = (long)limit - 1;
        if (left > 0)
            replaceRepoFile(("control/" + std::string(subcommand)).c_str(),
                            std::to_string(code) + " count " + std::to_string(left) + "\n");
        else
            unlink(path.c_str());
        return code;
    }
    return 0;
}

std::string shortHostName() {
    char name[HOST_NAME_MAX + 1] = "";
    if (gethostname(name, sizeof name) != 0)
        return std::string();
    // gethostname need not terminate a name that it had to cut.
    name[HOST_NAME_MAX] = '\0';
    std::string host = name;
    size_t dot = host.find('.');
    // "n1.cluster" becomes "n1", so a node is known by the same name with or without its domain.
    return dot == std::string::npos ? host : host.substr(0, dot);
}

struct Member {
    long long number;
    std::string host;
};

// A missing or unreadable file gives an empty list, the state of a new repository.
std::vector<Member> readMembers() {
    std::vector<Member> members;
    std::string text;
    if (!readFile(repoPath("members"), text))
        return members;
    size_t pos = 0;
    while (pos < text.size()) {
        // The last line may lack its newline; it then runs to the end of the text.
        size_t eol = text.find('\n', pos);
        std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? text.size() : eol + 1;
        long long n = 0;
        char host[256] = "";
        // The width 255 leaves room for the terminator in host. Lines that do not parse or have a
        // number below 1 are dropped, and they also vanish when getNodeNumber rewrites the list.
        if (sscanf(line.c_str(), "%lld %255s", &n, host) == 2 && n > 0)
            members.push_back({n, host});
    }
    return members;
}

// This host's node number; a host the repository does not know yet becomes
// a member with the next free number.
int getNodeNumber() {
    std::string host = shortHostName();
    // The lock comes before the read, so two new hosts cannot both compute the same number.
    if (host.empty() || !lockRepository())
        return 1;
    std::vector<Member> members = readMembers();
    long long highest = 0;
    for (const Member &m : members) {
        if (m.host == host) {
            printf("%lld\n", m.number);
            return 0;
        }
        if (m.number > highest)
            highest = m.number;
    }
    std::string text;
    for (const Member &m : members)
        text += std::to_string(m.number) + " " + m.host + "\n";
    // Numbering continues from the highest, and gaps stay open: with members 1, 2 and 5 the new
    // host gets 6.
    text += std::to_string(highest + 1) + " " + host + "\n";
    // The number is printed after it has been stored, so a caller does not learn one that was
    // lost.
    if (!replaceRepoFile("members", text))
        return 1;
    printf("%lld\n", highest + 1);
    return 0;
}

int getHsmdata(const std::string &id, const char *file) {
    // An injected code is answered before the identifier is checked and the lock is taken.
    if (int code = injectedCode("vudGetHsmdata"))
        return code;
    if (id != nodeSetId())
        return EXIT_BAD_NODESET;
    if (!lockRepository())
        return 1;
    std::string data;
    if (!readFile(repoPath("data"), data))
        return errno == ENOENT ? EXIT_NO_DATA : 1;
    return writeOutput(file, data, true) ? 0 : 1;
}

int getHsmversion(const char *file) {
    if (int code = injectedCode("vudGetHsmversion"))
        return code;
    if (!lockRepository())
        return 1;
    // Before the first store the generation is 1 and the version 0, so the first vudPutHsmdata has
    // to pass generation 1.
    long long generation = repoNumber("generation", 1);
    long long version = repoNumber("version", 0);
    if (!writeOutput(file, std::to_string(version) + "\n", true))
        return 1;
    // The version goes to the caller's file and the generation to standard output, where the
    // caller picks it up for a later vudPutHsmdata.
    printf("%lld\n", generation);
    return 0;
}

int putHsmdata(const std::string &id, const char *dataFile, const char *versionFile,
               const char *generationText) {
    long long seen = 0;
    char *end = nullptr;
    errno = 0;
    seen = strtoll(generationText, &end, 10);
    // The whole argument must be a positive number. This test comes before the injection, so a
    // malformed call still gets the usage text.
    if (errno != 0 || end == generationText || *end != '\0' || seen <= 0)
        return usage();
    if (int code = injectedCode("vudPutHsmdata"))
        return code;
    if (id != nodeSetId())
        return EXIT_BAD_NODESET;
    std::string data, versionText;
    long long version = 0;
    // The caller's files are read before the lock is taken, so slow input does not hold up other
    // nodes.
    if (!readFile(dataFile, data) || !readFile(versionFile, versionText, 64) ||
        !leadingNumber(versionText, version)) {
        fprintf(stderr, "vrexvud: cannot read the node-set data or its version\n");
        return 1;
    }
    if (!lockRepository())
        return 1;
    long long generation = repoNumber("generation", 1);
    // The comparison needs the lock to mean anything. If two nodes both read generation 7, the
    // first to store makes it 8, and the second, still passing 7, is turned away and has to read
    // again.
    if (seen != generation)
        return EXIT_OUTDATED;
    // Keeps generation + 1 from overflowing.
    if (generation == LLONG_MAX)
        return 1;
    // The generation is written last, so it moves on only once data and version are both in place.
    if (!replaceRepoFile("data", data) ||
        !replaceRepoFile("version", std::to_string(version) + "\n") ||
        !replaceRepoFile("generation", std::to_string(generation + 1) + "\n"))
        return 1;
    return 0;
}

int getFileSystems(const char *file) {
    std::vector<vrexFsConfigEntry> entries;
    vrexReadFsConfig(VREX_FS_CONFIG, entries);
    if (entries.empty()) {
        printf("vrexvud: no cluster file-system devices are known\n");
        return EXIT_NO_DEVICES;
    }
    std::string text;
    // Each line is a flag and the device, where 0 marks a local entry and 1 the others.
    for (const vrexFsConfigEntry &e : entries)
        text += std::to_string(e.local ? 0 : 1) + ":" + e.device + "\n";
    // The caller made the file; it is neither created nor followed here.
    if (!writeOutput(file, text, false))
        return 1;
    printf("vrexvud: %zu devices\n", entries.size());
    return 0;
}

// fixed is the argument count without the optional word. argv[fixed] is looked at only when argc
// shows that it exists.
bool optionalNorefresh(int argc, char **argv, int fixed) {
    return argc == fixed || (argc == fixed + 1 && strcmp(argv[fixed], "norefresh") == 0);
}

} // namespace

// A known sub-command with a wrong number of arguments matches no branch and ends in usage() like
// an unknown one.
int main(int argc, char **argv) {
    if (argc < 2)
        return usage();
    std::string sub = argv[1];
    if (sub == "vudGetFileSystems") {
        if (argc != 4 || strcmp(argv[3], "norefresh") != 0)
            return usage();
        return getFileSystems(argv[2]);
    }
    if (sub == "vudGetNodeNumber" && argc == 2)
        return getNodeNumber();
    if (sub == "vudGetNodeCount" && argc == 2) {
        // Counts without the lock; the rename in replaceRepoFile keeps the list whole. Without a
        // members file the answer is 0.
        printf("%zu\n", readMembers().size());
        return 0;
    }
    if (sub == "vudGetNodesetId" && argc == 2) {
        std::string id = nodeSetId();
        if (!validNodeSetId(id)) {
            fprintf(stderr, "vrexvud: the repository's node-set identifier is not valid\n");
            return EXIT_BAD_NODESET;
        }
        printf("%s\n", id.c_str());
        return 0;
    }
    if (sub == "vudGetConfigServerState" && argc == 2) {
        struct stat st;
        // The mere presence of the file switches the answer to "down"; its content is not read.
        bool down = stat(repoPath("control/servers-down").c_str(), &st) == 0;
        printf("configuration servers: %s\n", down ? "down" : "up");
        return 0;
    }
    if (sub == "vudGetHsmdata" && optionalNorefresh(argc, argv, 4)) {
        if (!validNodeSetId(argv[2]))
            return EXIT_BAD_NODESET;
        return getHsmdata(argv[2], argv[3]);
    }
    if (sub == "vudGetHsmversion" && optionalNorefresh(argc, argv, 3))
        return getHsmversion(argv[2]);
    if (sub == "vudPutHsmdata" && optionalNorefresh(argc, argv, 6)) {
        if (!validNodeSetId(argv[2]))
            return EXIT_BAD_NODESET;
        return putHsmdata(argv[2], argv[3], argv[4], argv[5]);
    }
    return usage();
}
