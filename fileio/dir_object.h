// The platform-neutral file and directory objects of the space-management
// code: JyxcgFile (a file by name; its operations belong to a platform
// subclass) and JyxcgDir with its implementation JyxpsDir over the
// operating system's directory calls.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <string>
#include <sys/types.h>
#include <vector>

// Result codes of the file and directory objects.
constexpr int RC_DIR_NULL_ARG = 109;
constexpr int RC_DIR_NOT_OPEN = 941;
constexpr int RC_FILE_IS_OPEN = 945;
constexpr int RC_DIR_END = 947;
constexpr int RC_DIR_NO_MEMORY = 102;

enum AccessMode : int { ACCESS_READ = 0, ACCESS_WRITE = 1, ACCESS_READ_WRITE = 2 };
enum OpenMode : int { OPEN_EXISTING = 0, OPEN_CREATE = 1, OPEN_TRUNCATE = 2, OPEN_EXCLUSIVE = 3 };
enum ShareMode : int { SHARE_NONE = 0, SHARE_READ = 1, SHARE_WRITE = 2 };
enum Whence : int { WHENCE_SET = 0, WHENCE_CUR = 1, WHENCE_END = 2 };
enum WaitType : int { LOCK_NOWAIT = 0, LOCK_WAIT = 1 };
enum LockType : int { LOCK_NONE = 0, LOCK_SHARED = 1, LOCK_EXCLUSIVE = 2 };

class JyxcgFile {
public:
    explicit JyxcgFile(const char *name);
    ~JyxcgFile();
    JyxcgFile(const JyxcgFile &) = delete;
    JyxcgFile &operator=(const JyxcgFile &) = delete;

    const char *GetName() const { return name; }
    // 945 while open (the name stays); 102 when the copy fails; else 0.
    int NewName(const char *newName);

    virtual int Open(AccessMode access, OpenMode open, int permissions, ShareMode share) = 0;
    virtual int Close() = 0;
    virtual int Delete() = 0;
    virtual int TruncateOpenedExLockedFile(int64_t length) = 0;
    virtual int Write(const void *buffer, int length, int *written) = 0;
    virtual int Read(void *buffer, int length, int *read) = 0;
    virtual int Lseek(int64_t offset, Whence whence) = 0;
    virtual int Fsync() = 0;
    virtual int Link(const char *newName) = 0;
    virtual int Unlink() = 0;
    virtual int LockOpenedFile(WaitType wait, LockType lock, int64_t length) = 0;
    virtual int Unlock() = 0;
    virtual int QueryLock(LockType lock, int64_t length) = 0;
    virtual int ChangeFileStat(int mode) = 0;
    virtual int SetCloseOnExec() = 0;
    virtual int GetSize(int64_t *size) = 0;

protected:
    char *name;       // heap copy owned by the object
    int32_t bOpen;    // 1 while a subclass holds the file open
    int32_t lockType; // the lock type the subclass last set
};

class JyxcgDir {
public:
    virtual int OpenDir(const char *path) = 0;
    virtual int ReadDir() = 0;
    virtual int ScanDirTree(const char *path) = 0;
    virtual const char *GetCurrentEntryName() = 0;
    virtual int CloseDir() = 0;
    virtual int DeleteDirTree(const char *directory, const char *name) = 0;
    virtual int MakeDir(const char *path, int mode) = 0;
};

class JyxpsDir : public JyxcgDir {
public:
    JyxpsDir() = default;
    ~JyxpsDir();
    JyxpsDir(const JyxpsDir &) = delete;
    JyxpsDir &operator=(const JyxpsDir &) = delete;

    // 109 for null; closes an open stream first; 0 or -1.
    int OpenDir(const char *path) override;
    // 941 without an open directory; 0 for an entry, 947 at the end, -1 on error.
    int ReadDir() override;
    // Buffers the names of every non-directory entry of the tree (without
    // their directories); 0, or 941 when path cannot be opened.  A directory
    // reached twice (through a symbolic link) is scanned once.
    int ScanDirTree(const char *path) override;
    const char *GetCurrentEntryName() override; // null without an entry
    int CloseDir() override;                     // 0
    // Removes directory/name and everything below it without following
    // symbolic links: 109 for null arguments or a name that is empty, ".",
    // "..", or holds a '/'; 0 when the removal ran, -1 when it could not start.
    int DeleteDirTree(const char *directory, const char *name) override;
    // 0 when anything exists under path or the directory was made; 109 for
    // null; -1 on failure.
    int MakeDir(const char *path, int mode) override;
    // The next buffered name into out (room for the whole name): 0, 947 when
    // none is left (the buffer is emptied), -1 for a null out.
    int getNextBufferedEntryName(char *out);

private:
    int scanTree(const std::string &path, std::vector<std::pair<dev_t, ino_t>> &seen);

    DIR *dir = nullptr;
    struct dirent *curEntry = nullptr;
    std::vector<std::string> entryNames;
    size_t entryPos = 0;
};
