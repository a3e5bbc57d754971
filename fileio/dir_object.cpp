// The file-name base and the directory object.
#include "fileio/dir_object.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The program identity of the traces.
const char *who() {
    return program_invocation_short_name;
}

// Entry and exit traces that leave errno as they found it.
class DirTrace {
public:
    explicit DirTrace(const char *function) : function_(function) {
        int saved = errno;
        TRACE(TR_ENTER, "ENTER =====> %s\n", function_);
        errno = saved;
    }
    ~DirTrace() {
        int saved = errno;
        TRACE(TR_EXIT, "EXIT  <===== %s\n", function_);
        errno = saved;
    }

private:
    const char *function_;
};

bool unsafeName(const char *name) {
    return name[0] == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
           strcmp(name, "..") == 0;
}

// Removes name below the open directory dirFd, never following a symbolic
// link: a link is removed itself, a directory is emptied and removed.
void removeAt(int dirFd, const char *name) {
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(dirFd, name, 0) != 0)
            TRACE(TR_SM, "JyxpsDir::DeleteDirTree: cannot remove %s: %s\n", name, strerror(errno));
        return;
    }
    int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        removeAt(dirfd(d), e->d_name);
    }
    closedir(d);
    if (unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
        TRACE(TR_SM, "JyxpsDir::DeleteDirTree: cannot remove %s: %s\n", name, strerror(errno));
}

} // namespace

// ---- JyxcgFile -------------------------------------------------------------------------------

JyxcgFile::JyxcgFile(const char *fileName)
    : name(StrDup(fileName != nullptr ? fileName : "")), bOpen(0), lockType(0) {}

JyxcgFile::~JyxcgFile() {
    if (name != nullptr)
        vudFree(name, __FILE_NAME__, __LINE__);
}

int JyxcgFile::NewName(const char *newName) {
    if (bOpen == 1)
        return RC_FILE_IS_OPEN;
    char *copy = StrDup(newName != nullptr ? newName : "");
    if (copy == nullptr)
        return RC_DIR_NO_MEMORY;
    if (name != nullptr)
        vudFree(name, __FILE_NAME__, __LINE__);
    name = copy;
    return 0;
}

// ---- JyxpsDir --------------------------------------------------------------------------------

JyxpsDir::~JyxpsDir() {
    CloseDir();
}

int JyxpsDir::OpenDir(const char *path) {
    DirTrace t("JyxpsDir::OpenDir");
    if (path == nullptr)
        return RC_DIR_NULL_ARG;
    CloseDir();
    dir = opendir(path);
    if (dir == nullptr) {
        TRACE(TR_SM, "opendir() error: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

int JyxpsDir::ReadDir() {
    DirTrace t("JyxpsDir::ReadDir");
    if (dir == nullptr)
        return RC_DIR_NOT_OPEN;
    errno = 0;
    curEntry = readdir(dir);
    if (curEntry != nullptr)
        return 0;
    if (errno == 0)
        return RC_DIR_END;
    TRACE(TR_SM, "readdir() error: %s\n", strerror(errno));
    return -1;
}

const char *JyxpsDir::GetCurrentEntryName() {
    DirTrace t("JyxpsDir::GetCurrentEntryName");
    return curEntry != nullptr ? curEntry->d_name : nullptr;
}

int JyxpsDir::CloseDir() {
    DirTrace t("JyxpsDir::CloseDir");
    if (dir != nullptr)
        closedir(dir);
    dir = nullptr;
    curEntry = nullptr;
    return 0;
}

int JyxpsDir::ScanDirTree(const char *path) {
    DirTrace t("JyxpsDir::ScanDirTree");
    if (path == nullptr)
        return RC_DIR_NULL_ARG;
    std::vector<std::pair<dev_t, ino_t>> seen;
    return scanTree(path, seen);
}

int JyxpsDir::scanTree(const std::string &path, std::vector<std::pair<dev_t, ino_t>> &seen) {
    TRACE(TR_SM, "(%s:%s): Processing dir: %s\n", who(), "JyxpsDir::ScanDirTree", path.c_str());
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        TRACE(TR_SM, "(%s:%s): Cannot open dir %s , reason (%s)\n", who(), "JyxpsDir::ScanDirTree",
              path.c_str(), strerror(errno));
        return RC_DIR_NOT_OPEN;
    }
    struct stat self;
    if (fstat(dirfd(d), &self) == 0)
        seen.emplace_back(self.st_dev, self.st_ino);
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string child = path + "/" + e->d_name;
        struct stat st;
        if (stat(child.c_str(), &st) != 0) {
            // A dangling or looping link, or an entry gone meanwhile: listed
            // as a file, as the directory delivered it.
            TRACE(TR_SM, "(%s:%s): cannot stat %s: %s\n", who(), "JyxpsDir::ScanDirTree",
                  child.c_str(), strerror(errno));
            entryNames.emplace_back(e->d_name);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            bool again = false;
            for (const auto &s : seen)
                again = again || (s.first == st.st_dev && s.second == st.st_ino);
            if (!again)
                scanTree(child, seen);
            continue;
        }
        TRACE(TR_SM, "(%s:%s): FILE found -> %s\n", who(), "JyxpsDir::ScanDirTree", e->d_name);
        entryNames.emplace_back(e->d_name);
    }
    closedir(d);
    entryPos = 0;
    return 0;
}

int JyxpsDir::getNextBufferedEntryName(char *out) {
    DirTrace t("JyxpsDir::getNextBufferedEntryName");
    const char *fn = "JyxpsDir::getNextBufferedEntryName";
    if (out == nullptr) {
        TRACE(TR_SM, "(%s:%s): Error: No memory allocated for fileName.\n", who(), fn);
        return -1;
    }
    if (entryNames.empty()) {
        TRACE(TR_SM, "(%s:%s): No entries buffered.\n", who(), fn);
        return RC_DIR_END;
    }
    if (entryPos >= entryNames.size()) {
        TRACE(TR_SM, "(%s:%s): All entries iterated.\n", who(), fn);
        entryNames.clear();
        entryPos = 0;
        return RC_DIR_END;
    }
    TRACE(TR_SM, "(%s:%s): Entry %s found.\n", who(), fn, entryNames[entryPos].c_str());
    strcpy(out, entryNames[entryPos].c_str());
    ++entryPos;
    return 0;
}

int JyxpsDir::DeleteDirTree(const char *directory, const char *name) {
    DirTrace t("JyxpsDir::DeleteDirTree");
    if (directory == nullptr || name == nullptr || unsafeName(name)) {
        TRACE(TR_SM, "JyxpsDir::DeleteDir() error: NAME NULL");
        return RC_DIR_NULL_ARG;
    }
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        TRACE(TR_SM, "JyxpsDir::DeleteDirTree: cannot open %s: %s\n", directory, strerror(errno));
        return -1;
    }
    removeAt(fd, name);
    close(fd);
    return 0;
}

int JyxpsDir::MakeDir(const char *path, int mode) {
    DirTrace t("JyxpsDir::MakeDir");
    const char *fn = "JyxpsDir::MakeDir";
    if (path == nullptr) {
        TRACE(TR_SM, "(%s:%s): Failed to create directory. Path string was NULL\n", who(), fn);
        return RC_DIR_NULL_ARG;
    }
    struct stat st;
    if (stat(path, &st) == 0)
        return 0;
    if (mkdir(path, (mode_t)mode) == 0)
        return 0;
    int err = errno;
    if (err == EEXIST) {
        TRACE(TR_SM, "(%s:%s): The directory exists already: %s, perms %d, errno: %d\n", who(), fn,
              path, mode, err);
        return 0;
    }
    TRACE(TR_SM, "(%s:%s): Failed to create directory: %s, perms %d, errno: %d\n", who(), fn, path,
          mode, err);
    return -1;
}
