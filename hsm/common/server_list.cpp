// Server-list entry files and the server-list directory.
#include "hsm/common/server_list.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iomanip>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "hsm/common/program_identity.h"
#include "messages/trace.h"

// Keeps per-server transfer statistics as small text files in a directory of the file system and
// holds an in-memory list of the servers found there. A ServerList scans the directory when
// constructed and owns one heap-allocated ServerListEntry per accepted file; its get and update
// calls look the entry up by name and pass the work on. The entry's file, not its members, is the
// authority: gets reread it and updates rewrite it under a record lock. Names are checked before a
// path is built from them, and an entry refused for its name keeps an empty path, which the file
// operations test first.
static const char trSrcFile[] = __FILE_NAME__;

// The do/while makes the macro one statement, so it can stand as the unbraced branch of an
// if/else. The arguments are evaluated only when one of the two trace flags is on, so a toString()
// passed here costs nothing otherwise.
#define MS_TRACE(...)                                                                             \
    do {                                                                                          \
        if (TR_SM || TR_SMMULTISERVER)                                                            \
            TRACE_Fkt(trSrcFile, __LINE__)(1, __VA_ARGS__);                                       \
    } while (0)

namespace {

// Most of an entry file that is read: far more than four lines of a valid
// entry can hold.
constexpr size_t ENTRY_READ_MAX = 4096;
constexpr unsigned ENTRY_FILE_MODE = 0666; // less the umask

const char *who() { return hsmWhoAmI(nullptr); }

// The first four lines of the open file (missing lines empty); false when
// it cannot be read.
bool readLines(int fd, std::string lines[4]) {
    // Reading stops at end of file or when the buffer is full, whichever comes first. pread takes
    // its offset from have, so the descriptor's file position plays no part and update() can write
    // from offset 0 afterwards without seeking.
    char buffer[ENTRY_READ_MAX];
    size_t have = 0;
    for (;;) {
        ssize_t n = pread(fd, buffer + have, sizeof(buffer) - have, (off_t)have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // The second operand also does the counting: have grows by n here, and only when n is not
        // 0.
        if (n == 0 || (have += (size_t)n) == sizeof(buffer))
            break;
    }
    // For "SRV\n0\n0\n0\n" have is 10 and the lines start at 0, 4, 6 and 8. A last line without a
    // newline ends at have, which moves pos past have and leaves the remaining lines empty.
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        lines[i].clear();
        if (pos >= have)
            continue;
        const char *nl = static_cast<const char *>(memchr(buffer + pos, '\n', have - pos));
        size_t end = nl ? (size_t)(nl - buffer) : have;
        lines[i].assign(buffer + pos, end - pos);
        pos = end + 1;
    }
    return true;
}

// Text without leading digits, such as a missing line, gives 0. strtoll clamps at the signed
// limits, so 9223372036854775808 reads as 9223372036854775807.
uint64_t toCounter(const std::string &text) {
    errno = 0;
    long long v = strtoll(text.c_str(), nullptr, 10);
    return (uint64_t)v;
}

// Clamps to 32 bits first and then keeps the low 16: 70000 becomes 4464, while 5000000000 is
// clamped to 2147483647 and becomes 65535.
uint16_t toThroughput(const std::string &text) {
    long long v = strtoll(text.c_str(), nullptr, 10);
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    return (uint16_t)(uint32_t)(int32_t)v;
}

// Builds the whole file content, each of the four lines ended by a newline. The numeric part needs
// at most 50 bytes (two 20-digit counters, five digits, four newlines and the terminator), so 96
// is enough.
std::string entryText(const std::string &name, uint64_t bytes, uint64_t files, uint16_t t) {
    char numbers[96];
    snprintf(numbers, sizeof(numbers), "\n%" PRIu64 "\n%" PRIu64 "\n%u\n", bytes, files,
             (unsigned)t);
    return name + numbers;
}

// Continues after a short write from the offset reached. A return of 0 counts as failure, since
// retrying it could loop forever.
bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = pwrite(fd, text.data() + done, text.size() - done, (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// An exclusive record lock on the whole open file, waiting.
bool lockWhole(int fd) {
    // Zeroed l_start and l_len with SEEK_SET cover everything from the first byte to the end of
    // the file, however far it grows. A write lock needs a descriptor opened for writing.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc;
    do
        rc = fcntl(fd, F_SETLKW, &fl);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Makes one directory level, so the parent must exist, and returns false when the path is already
// there. The chmod also restores group permissions that the umask removed.
bool makeDir(const std::string &path) {
    if (mkdir(path.c_str(), MULTISERVER_DIR_MODE) != 0)
        return false;
    // The set-group-id bit is not taken from mkdir's mode.
    chmod(path.c_str(), MULTISERVER_DIR_MODE);
    return true;
}

} // namespace

// Since '/' is not accepted and "." and ".." are refused, an accepted name stays a single
// component inside the server-list directory. The unsigned char loop variable keeps bytes above
// 127 within the range isalnum accepts.
bool isValidServerName(const std::string &name) {
    if (name.empty() || name.size() > SERVER_NAME_MAX || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (!isalnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

// ---------------------------------------------------------------------------
// ServerListEntry

ServerListEntry::ServerListEntry(const std::string &fileSystem, const std::string &serverName)
    : fileSystem_(fileSystem), serverName_(serverName) {
    // Returning before path_ is set leaves it empty, which makes later reads, updates and removals
    // of this entry fail without touching the file system.
    if (!isValidServerName(serverName)) {
        MS_TRACE("(%s:%s): ERROR : invalid server name refused\n", who(), "ServerListEntry");
        valid_ = 0;
        return;
    }
    path_ = fileSystem + "/" + SERVERLIST_DIR + "/" + serverName;
    // A missing file is created with zero counts; an existing one is read and must carry the
    // server's name. Constructing an entry can therefore write to disk, and callers learn of a
    // failure only through isValid().
    if (!isExisting()) {
        if (!create()) {
            MS_TRACE("(%s:%s): ERROR : couldn't create multi server entry : %s\n", who(),
                     "ServerListEntry", path_.c_str());
            valid_ = 0;
        }
    } else if (!read()) {
        MS_TRACE("(%s:%s): ERROR : couldn't read multi server entry : %s\n", who(),
                 "ServerListEntry", path_.c_str());
        valid_ = 0;
    }
}

ServerListEntry::~ServerListEntry() = default;

bool ServerListEntry::isExisting() {
    struct stat st;
    return !path_.empty() && stat(path_.c_str(), &st) == 0;
}

bool ServerListEntry::create() {
    if (path_.empty())
        return false;
    // Opened without O_TRUNC: the file is emptied only once the lock is held, so another process
    // in the middle of an update does not lose its content.
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, ENTRY_FILE_MODE);
    if (fd < 0)
        return false;
    bool ok = lockWhole(fd) && ftruncate(fd, 0) == 0 &&
              writeAll(fd, entryText(serverName_, bytesTransferred_, filesTransferred_,
                                     throughput_));
    close(fd);
    return ok;
}

// The members are replaced only after the file was read and its first line matched, so a failed
// read leaves the previous values in place.
bool ServerListEntry::read() {
    if (path_.empty())
        return false;
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string lines[4];
    bool ok = readLines(fd, lines);
    close(fd);
    if (!ok)
        return false;
    if (lines[0] != serverName_) {
        MS_TRACE("(%s:%s): ERROR : invalid server list entry\n", who(), "read");
        return false;
    }
    bytesTransferred_ = toCounter(lines[1]);
    filesTransferred_ = toCounter(lines[2]);
    throughput_ = toThroughput(lines[3]);
    return true;
}

bool ServerListEntry::remove() { return !path_.empty() && unlink(path_.c_str()) == 0; }

// A failed read gives 0, not the last known value, so a caller cannot tell an unreadable entry
// from a count of zero.
uint64_t ServerListEntry::getBytesTransferred() { return read() ? bytesTransferred_ : 0; }

uint64_t ServerListEntry::getFilesTransferred() { return read() ? filesTransferred_ : 0; }

uint16_t ServerListEntry::getThroughput() { return read() ? throughput_ : 0; }

int ServerListEntry::update(int mode, uint64_t bytes, uint64_t files, uint16_t throughput) {
    if (path_.empty())
        return 0;
    int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::string lines[4];
    // The lock comes before the read so that no other updater can change the counts between
    // reading and rewriting. The lines are read through this same descriptor: calling read() here
    // would open and close the file a second time, and closing any descriptor of a file drops the
    // process's record locks on it.
    if (!lockWhole(fd) || !readLines(fd, lines)) {
        close(fd);
        return 0;
    }
    if (lines[0] != serverName_) {
        MS_TRACE("(%s:%s): ERROR : invalid server list entry\n", who(), "update");
        close(fd);
        return 0;
    }
    bytesTransferred_ = toCounter(lines[1]);
    filesTransferred_ = toCounter(lines[2]);
    throughput_ = toThroughput(lines[3]);
    MS_TRACE("(%s:%s): BEFORE UPDATE - multi server entry :\n%s\n", who(), "update",
             toString().c_str());
    // A delta of 0 leaves the counter alone, which lets the single-value update functions share
    // this method. Subtraction stops at zero: 5 less 7 gives 0 instead of wrapping to a huge
    // unsigned number. Any other mode changes nothing.
    auto apply = [mode](uint64_t &value, uint64_t delta) {
        if (delta == 0)
            return;
        if (mode == UPDATE_ADD)
            value += delta;
        else if (mode == UPDATE_SUBTRACT)
            value = delta > value ? 0 : value - delta;
    };
    apply(bytesTransferred_, bytes);
    apply(filesTransferred_, files);
    // Throughput is replaced, not accumulated, and 0 means "keep the old value", so an update
    // cannot reset it to 0.
    if (throughput != 0)
        throughput_ = throughput;
    std::string text = entryText(serverName_, bytesTransferred_, filesTransferred_, throughput_);
    // Rewritten in place from the start; a shorter text leaves no tail.
    bool ok = writeAll(fd, text) && ftruncate(fd, (off_t)text.size()) == 0;
    // Closing the descriptor releases the lock, so it has to follow both the write and the
    // truncation.
    close(fd);
    if (!ok)
        return 0;
    MS_TRACE("(%s:%s): AFTER UPDATE - multi server entry :\n%s\n", who(), "update",
             toString().c_str());
    return 1;
}

// Prints the members as they stand without rereading the file, so the numbers are those of the
// last read or update by this object.
std::string ServerListEntry::toString() const {
    std::ostringstream s;
    auto line = [&s](const char *label, const std::string &value) {
        s << std::setw(12) << std::right << label << " : " << value << "\n";
    };
    s << "=== Server List Entry BEGIN ===\n";
    line("path", path_);
    line("fileSystem", fileSystem_);
    line("serverName", serverName_);
    line("bytes", std::to_string(bytesTransferred_));
    line("files", std::to_string(filesTransferred_));
    line("throughPut", std::to_string(throughput_));
    s << "=== Server List Entry END =====\n";
    return s.str();
}

// ---------------------------------------------------------------------------
// ServerList

ServerList::ServerList(std::string fileSystem)
    : fileSystem_(std::move(fileSystem)), multiServerDir_(fileSystem_ + "/" + MULTISERVER_DIR),
      serverListDir_(fileSystem_ + "/" + SERVERLIST_DIR) {
    // A newly created directory has no entries to load, so readDir() runs only when the directory
    // was already there. Failures are only traced; the object then exists with an empty list.
    if (!isDirExisting()) {
        if (!createDir())
            MS_TRACE("(%s:%s): ERROR : couldn't create multi server dir : %s\n", who(),
                     "ServerList", multiServerDir_.c_str());
    } else if (!readDir()) {
        MS_TRACE("(%s:%s): ERROR : couldn't read multi server entry : %s\n", who(), "ServerList",
                 serverListDir_.c_str());
    }
}

ServerList::~ServerList() {
    for (ServerListEntry *e : entries_)
        delete e;
    entries_.clear();
}

bool ServerList::isDirExisting() {
    struct stat st;
    return stat(serverListDir_.c_str(), &st) == 0;
}

// Creates the parent first because mkdir makes one level at a time. An existing parent is
// accepted, but an existing server-list directory gives false, so check isDirExisting()
// beforehand.
bool ServerList::createDir() {
    struct stat st;
    if (stat(multiServerDir_.c_str(), &st) != 0 && !makeDir(multiServerDir_))
        return false;
    return makeDir(serverListDir_);
}

bool ServerList::isFile(const std::string &name) {
    struct stat st;
    return stat((serverListDir_ + "/" + name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Rebuilds the list from disk, which deletes the current entries: pointers obtained earlier from
// findListEntry() or getEntries() contents become dangling. If the directory cannot be opened, the
// list stays empty.
bool ServerList::readDir() {
    for (ServerListEntry *e : entries_)
        delete e;
    entries_.clear();
    DIR *dir = opendir(serverListDir_.c_str());
    if (dir == nullptr)
        return false;
    while (struct dirent *d = readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        // Checked before isFile() so that an unacceptable name is never joined to a path.
        if (!isValidServerName(name)) {
            MS_TRACE("(%s:%s): ignoring a file that cannot name a server\n", who(), "readDir");
            continue;
        }
        if (!isFile(name))
            continue;
        auto *entry = new ServerListEntry(fileSystem_, name);
        // An entry whose file could not be read, or whose first line differs from the file name,
        // is dropped. The others keep the order readdir delivers, which is not sorted.
        if (entry->isValid())
            entries_.push_back(entry);
        else
            delete entry;
    }
    closedir(dir);
    return true;
}

ServerListEntry *ServerList::findListEntry(const std::string &name) {
    for (ServerListEntry *e : entries_)
        if (e->getServerName() == name)
            return e;
    return nullptr;
}

// Returns the entry when there is one and nullptr otherwise; the name of the calling operation
// serves only the trace written for a missing server.
ServerListEntry *ServerList::notListed(const std::string &name, const char *operation) {
    ServerListEntry *e = findListEntry(name);
    if (e == nullptr) {
        if (entries_.empty())
            MS_TRACE("(%s:%s): server list is empty. could not find entry for server: %s\n",
                     who(), operation, name.c_str());
        else
            MS_TRACE("(%s:%s): could not find entry for server: %s\n", who(), operation,
                     name.c_str());
    }
    return e;
}

bool ServerList::isServerInList(const std::string &name) { return findListEntry(name) != nullptr; }

// An unlisted server yields 0, the same as a listed one with nothing transferred; isServerInList()
// tells them apart.
uint64_t ServerList::getBytesTransferred(const std::string &name) {
    ServerListEntry *e = notListed(name, "getBytesTransferred");
    return e ? e->getBytesTransferred() : 0;
}

uint64_t ServerList::getFilesTransferred(const std::string &name) {
    ServerListEntry *e = notListed(name, "getFilesTransferred");
    return e ? e->getFilesTransferred() : 0;
}

uint16_t ServerList::getThroughput(const std::string &name) {
    ServerListEntry *e = notListed(name, "getThroughput");
    return e ? e->getThroughput() : 0;
}

// Every mode other than 0 means subtract here, whereas ServerListEntry::update() ignores modes it
// does not know.
static int entryMode(int mode) {
    return mode == 0 ? ServerListEntry::UPDATE_ADD : ServerListEntry::UPDATE_SUBTRACT;
}

int ServerList::updateBytesTransferred(const std::string &name, int mode, uint64_t n) {
    ServerListEntry *e = notListed(name, "updateBytesTransferred");
    return e ? e->updateBytesTransferred(entryMode(mode), n) : 0;
}

int ServerList::updateFilesTransferred(const std::string &name, int mode, uint64_t n) {
    ServerListEntry *e = notListed(name, "updateFilesTransferred");
    return e ? e->updateFilesTransferred(entryMode(mode), n) : 0;
}

int ServerList::updateThroughput(const std::string &name, uint16_t t) {
    ServerListEntry *e = notListed(name, "updateThroughput");
    return e ? e->updateThroughput(t) : 0;
}

int ServerList::updateFullEntry(const std::string &name, int mode, uint64_t bytes,
                                uint64_t files, uint16_t t) {
    ServerListEntry *e = notListed(name, "updateFullEntry");
    return e ? e->updateFullEntry(entryMode(mode), bytes, files, t) : 0;
}

int ServerList::add(const std::string &name) {
    if (!isValidServerName(name)) {
        MS_TRACE("(%s:%s): ERROR : invalid server name refused\n", who(), "add");
        return 0;
    }
    // A server already listed is left untouched and still gives 1. For a new one the constructor
    // creates the entry file, or reads it if it exists, so counts already on disk are kept.
    if (findListEntry(name) == nullptr)
        entries_.push_back(new ServerListEntry(fileSystem_, name));
    return 1;
}

// Removing an unlisted server counts as success and touches no file. Otherwise the entry leaves
// the list even if unlinking fails, and the result reports only the unlink.
bool ServerList::remove(const std::string &name) {
    ServerListEntry *found = findListEntry(name);
    if (found == nullptr)
        return true;
    // Every entry with this name is taken out, and duplicates are deleted on the way. The first
    // match is kept until the end because its remove() is still needed and because name may be a
    // reference to that entry's own string, which the loop and the trace still use.
    Entries kept;
    for (ServerListEntry *e : entries_) {
        if (e->getServerName() != name)
            kept.push_back(e);
        else if (e != found)
            delete e;
    }
    entries_.swap(kept);
    MS_TRACE("(%s:%s): removed entry for server: %s\n", who(), "remove", name.c_str());
    bool removed = found->remove();
    delete found;
    return removed;
}

std::string ServerList::toString() const {
    std::string s = "=== Server List BEGIN ===\n";
    for (const ServerListEntry *e : entries_)
        s += e->toString();
    s += "=== Server List END =====\n";
    return s;
}
