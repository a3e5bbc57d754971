// A walk over the files of a managed file system for the scout and the
// reconcile: links are never followed, other file systems mounted below are
// not entered, and the file system's hidden space-management directory and
// lost+found are left out.  The walk holds a few descriptors and memory in
// proportion to the depth, whatever the depth; a directory it cannot read
// is reported, never passed over in silence.
#pragma once

#include <string>
#include <sys/stat.h>

class FsWalkVisitor {
public:
    virtual ~FsWalkVisitor() = default;
    // A directory about to be read (rel: below the mount point, "" for it).
    virtual void directory(const std::string &full, const std::string &rel) = 0;
    virtual void symlink(const std::string &full, const std::string &rel) = 0;
    virtual void file(const std::string &full, const std::string &rel, const struct stat &st) = 0;
    // A directory that cannot be opened or read (err: the system's error):
    // nothing below it is seen.  Traced and logged with message 9127.
    virtual void unreadable(const std::string &full, const std::string &rel, int err);
};

// 0, or -1 with errno when the mount point cannot be opened.
int hsmWalkFileSystem(const std::string &fsName, FsWalkVisitor &visitor);
