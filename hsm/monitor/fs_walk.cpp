#include "hsm/monitor/fs_walk.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "hsm/common/program_identity.h"
#include "messages/trace.h"
#include "messages/trace_output.h"

static const char trSrcFile[] = __FILE_NAME__;

void FsWalkVisitor::unreadable(const std::string &full, const std::string &, int err) {
    TRACE(TR_SM, "%s: the directory %s cannot be read: %s\n", hsmWhoAmI(nullptr), full.c_str(),
          strerror(err));
    trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9127, hsmWhoAmI(nullptr), full.c_str(),
                   strerror(err));
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One directory on the way from the mount point to the one being read: its
// identity, the subdirectories still to enter (read at once, so that its
// descriptor need not stay open meanwhile) and the length of its path.
struct Frame {
    ino_t ino;
    size_t relLen; // of its path below the mount point
    std::vector<std::pair<std::string, ino_t>> subdirs;
    size_t next = 0; // the subdirectory entered last is next - 1
};

// The walk holds at most four descriptors whatever the depth: the mount
// point, the directory being read, the one being opened and the reading
// stream's.  It goes down with openat and back up with "..", checked
// against the directory it left; the path texts are one buffer that grows
// and shrinks with the depth.
class Walk {
public:
    Walk(const std::string &fsName, FsWalkVisitor &v) : m_fs(fsName), m_v(v) {}
    ~Walk() {
        if (m_fd >= 0 && m_fd != m_root)
            close(m_fd);
        if (m_root >= 0)
            close(m_root);
    }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    int run() {
        m_root = open(m_fs.c_str(), kDirFlags);
        if (m_root < 0)
            return -1;
        struct stat st{};
        if (fstat(m_root, &st) != 0)
            return -1;
        m_dev = st.st_dev;
        m_fd = m_root;
        m_stack.push_back(Frame{st.st_ino, 0, {}});
        readDirectory();
        while (!m_stack.empty()) {
            Frame &f = m_stack.back();
            if (f.next < f.subdirs.size())
                enter(f.subdirs[f.next++]);
            else
                leave();
        }
        return 0;
    }

private:
    std::string full() const { return m_rel.empty() ? m_fs : m_fs + "/" + m_rel; }
    void append(const std::string &name) {
        if (!m_rel.empty())
            m_rel += '/';
        m_rel += name;
    }

    // The entries of the directory at m_fd: files and links to the
    // visitor, subdirectories of this file system into its frame.
    void readDirectory() {
        m_v.directory(full(), m_rel);
        int fd = fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
        DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
        if (d == nullptr) {
            int err = errno;
            if (fd >= 0)
                close(fd);
            m_v.unreadable(full(), m_rel, err);
            return;
        }
        rewinddir(d); // the duplicate shares the position of m_fd
        const bool top = m_rel.empty();
        const size_t len = m_rel.size();
        for (;;) {
            errno = 0;
            dirent *e = readdir(d);
            if (e == nullptr) {
                if (errno != 0)
                    m_v.unreadable(full(), m_rel, errno);
                break;
            }
            const char *name = e->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            // The file system's own: space management's hidden directory,
            // the DMAPI layer's database, the checker's directory.
            if (top && (strcmp(name, ".Tarnwell") == 0 || strcmp(name, ".vuddmapi") == 0 ||
                        strcmp(name, "lost+found") == 0))
                continue;
            struct stat st{};
            if (fstatat(m_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone meanwhile
            if (S_ISLNK(st.st_mode)) {
                append(name);
                m_v.symlink(full(), m_rel);
                m_rel.resize(len);
            } else if (st.st_dev != m_dev) {
                // another file system mounted here: not entered
            } else if (S_ISDIR(st.st_mode)) {
                m_stack.back().subdirs.emplace_back(name, st.st_ino);
            } else if (S_ISREG(st.st_mode)) {
                append(name);
                m_v.file(full(), m_rel, st);
                m_rel.resize(len);
            }
        }
        closedir(d);
    }

    void enter(const std::pair<std::string, ino_t> &sub) {
        const size_t len = m_rel.size();
        int c = openat(m_fd, sub.first.c_str(), kDirFlags);
        append(sub.first);
        struct stat st{};
        if (c < 0 || fstat(c, &st) != 0) {
            int err = errno;
            if (c >= 0)
                close(c);
            if (err != ENOENT) // removed meanwhile: nothing to see
                m_v.unreadable(full(), m_rel, err);
            m_rel.resize(len);
            return;
        }
        if (st.st_dev != m_dev) { // a file system mounted on it meanwhile
            close(c);
            m_rel.resize(len);
            return;
        }
        if (m_fd != m_root)
            close(m_fd);
        m_fd = c;
        m_stack.push_back(Frame{st.st_ino, len, {}});
        readDirectory();
    }

    // Back to the parent of the directory just read.
    void leave() {
        const size_t len = m_stack.back().relLen;
        m_stack.pop_back();
        if (m_stack.empty())
            return;
        int p = m_stack.size() == 1 ? m_root : openat(m_fd, "..", kDirFlags);
        struct stat st{};
        bool same = p >= 0 && fstat(p, &st) == 0 && st.st_dev == m_dev &&
                    st.st_ino == m_stack.back().ino;
        if (m_fd != m_root)
            close(m_fd);
        m_rel.resize(len);
        if (same) {
            m_fd = p;
            return;
        }
        if (p >= 0 && p != m_root)
            close(p);
        m_fd = reopenFromRoot();
    }

    // The directory of the last frame reached again from the mount point
    // through the names that led to it, each checked; where one was moved
    // meanwhile, the walk goes on at the last directory still in place.
    int reopenFromRoot() {
        int fd = m_root;
        for (size_t k = 1; k < m_stack.size(); k++) {
            const Frame &parent = m_stack[k - 1];
            const std::string &name = parent.subdirs[parent.next - 1].first;
            int c = openat(fd, name.c_str(), kDirFlags);
            struct stat st{};
            bool same = c >= 0 && fstat(c, &st) == 0 && st.st_dev == m_dev &&
                        st.st_ino == m_stack[k].ino;
            if (!same) {
                if (c >= 0)
                    close(c);
                m_rel.resize(m_stack[k].relLen);
                TRACE(TR_SM, "%s: %s/%s moved while it was walked; the walk goes on above it\n",
                      hsmWhoAmI(nullptr), full().c_str(), name.c_str());
                m_stack.resize(k);
                return fd;
            }
            if (fd != m_root)
                close(fd);
            fd = c;
        }
        return fd;
    }

    const std::string &m_fs;
    FsWalkVisitor &m_v;
    dev_t m_dev = 0;
    int m_root = -1;
    int m_fd = -1;
    std::string m_rel; // the path of the directory at m_fd below the mount point
    std::vector<Frame> m_stack;
};

} // namespace

int hsmWalkFileSystem(const std::string &fsName, FsWalkVisitor &visitor) {
    Walk walk(fsName, visitor);
    return walk.run();
}
