#include "hsm/monitor/fs_walk.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

void walk(const std::string &fsName, dev_t dev, int dirFd, const std::string &rel,
          FsWalkVisitor &v) {
    DIR *d = fdopendir(dirFd);
    if (d == nullptr) {
        close(dirFd);
        return;
    }
    v.directory(rel.empty() ? fsName : fsName + "/" + rel, rel);
    for (dirent *e; (e = readdir(d)) != nullptr;) {
        const char *name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        // The file system's own: space management's hidden directory, the
        // DMAPI layer's database, the checker's directory.
        if (rel.empty() && (strcmp(name, ".Tarnwell") == 0 || strcmp(name, ".vuddmapi") == 0 ||
                            strcmp(name, "lost+found") == 0))
            continue;
        struct stat st{};
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        std::string childRel = rel.empty() ? std::string(name) : rel + "/" + name;
        std::string full = fsName + "/" + childRel;
        if (S_ISLNK(st.st_mode)) {
            v.symlink(full, childRel);
            continue;
        }
        if (st.st_dev != dev)
            continue;
        if (S_ISDIR(st.st_mode)) {
            int fd = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0)
                walk(fsName, dev, fd, childRel, v);
            continue;
        }
        if (S_ISREG(st.st_mode))
            v.file(full, childRel, st);
    }
    closedir(d);
}

} // namespace

int hsmWalkFileSystem(const std::string &fsName, FsWalkVisitor &visitor) {
    int root = open(fsName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0)
        return -1;
    struct stat st{};
    if (fstat(root, &st) != 0) {
        close(root);
        return -1;
    }
    walk(fsName, st.st_dev, root, "", visitor);
    return 0;
}
