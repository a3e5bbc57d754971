// Files through stdio.
#include "platform/stdio_wrappers.h"

#include "foundation/guarded_memory.h"
#include "options/console_input.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

constexpr unsigned NO_SIZE = 0xFFFFFFFFu;
constexpr int MAX_BLOCK = 65536;

// Converts a wide name to the locale's multibyte form in size bytes.
bool toLocal(const wchar_t *in, char *out, size_t size) {
    if (!in) {
        errno = EINVAL;
        return false;
    }
    size_t n = wcstombs(out, in, size);
    if (n == (size_t)-1) {
        errno = EILSEQ;
        return false;
    }
    if (n >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Would opening to for writing truncate the file open as src?
bool sameFile(FILE *src, const char *to) {
    struct stat a, b;
    return fstat(fileno(src), &a) == 0 && stat(to, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Creates a new file for the copy in the directory of target (0644 less the
// umask, never through a link); its name goes to *name.  The descriptor, or
// -1 with errno set.
int openTempBeside(const char *target, std::string *name) {
    static std::atomic<unsigned> counter{0};
    std::string t = target;
    size_t slash = t.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : t.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? t : t.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[48];
        snprintf(suffix, sizeof suffix, ".%ld.%u", (long)getpid(), counter.fetch_add(1));
        *name = dir + "." + base + suffix;
        int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

FILE *pkFopen(const char *path, const char *mode) {
    return fopen(path, mode);
}

FILE *pkFopen(const wchar_t *path, const char *mode) {
    char name[1025];
    if (!toLocal(path, name, sizeof name))
        return nullptr;
    return fopen(name, mode);
}

char *pkFgets(char *buffer, int size, FILE *file) {
    return fgets(buffer, size, file);
}

int pkFputs(const char *text, FILE *file) {
    return fputs(text, file);
}

wchar_t *pkFgets(wchar_t *, int, FILE *) {
    return nullptr;
}

int pkFputs(const wchar_t *, FILE *) {
    return 0;
}

int pkLocateFile(const wchar_t *, wchar_t *, unsigned) {
    return 0;
}

short pkRename(const char *from, const char *to) {
    return (short)rename(from, to);
}

short pkRename(const wchar_t *from, const wchar_t *to) {
    char a[256], b[256];
    if (!toLocal(from, a, sizeof a) || !toLocal(to, b, sizeof b))
        return -1;
    return (short)rename(a, b);
}

short pkRemove(const char *path) {
    return (short)remove(path);
}

int pkPrintf(unsigned, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vprintf(format, ap);
    va_end(ap);
    return n;
}

int pkFprintf(unsigned, FILE *file, const char *format, ...) {
    if (!file)
        return -1;
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(file, format, ap);
    va_end(ap);
    return n;
}

int pkVsprintf(unsigned size, char *buffer, const char *format, va_list args) {
    if (size == 0 || size == NO_SIZE)
        return vsprintf(buffer, format, args);
    int n = vsnprintf(buffer, size, format, args);
    if (n >= (int)size)
        n = (int)size - 1;
    return n;
}

int pkSprintf(unsigned size, char *buffer, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = pkVsprintf(size, buffer, format, ap);
    va_end(ap);
    return n;
}

int pkVsprintf(unsigned size, wchar_t *buffer, const wchar_t *format, va_list args) {
    // vswprintf always takes a size; "no size" is the largest one it accepts.
    bool sized = size != 0 && size != NO_SIZE;
    size_t room = sized ? size : INT_MAX / sizeof(wchar_t);
    int n = vswprintf(buffer, room, format, args);
    if (n < 0 && sized)
        buffer[room - 1] = 0;
    return n;
}

int pkSprintf(unsigned size, wchar_t *buffer, const wchar_t *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = pkVsprintf(size, buffer, format, ap);
    va_end(ap);
    return n;
}

int pkCopyFile(const char *from, const char *to) {
    if (!from || !to)
        return 0;
    FILE *in = fopen(from, "r");
    if (!in)
        return 0;
    if (sameFile(in, to)) {
        fclose(in);
        return 0;
    }
    FILE *out = fopen(to, "w");
    if (!out) {
        fclose(in);
        return 0;
    }
    char line[512];
    bool ok = true;
    while (fgets(line, sizeof line, in)) {
        if (fputs(line, out) == EOF) {
            ok = false;
            break;
        }
        SwitchProcess(0);
    }
    if (ferror(in))
        ok = false;
    fclose(in);
    if (fclose(out) != 0)
        ok = false;
    return ok ? 1 : 0;
}

int pkCopyFile(const wchar_t *from, const wchar_t *to) {
    char a[1025], b[1025];
    if (!toLocal(from, a, sizeof a) || !toLocal(to, b, sizeof b))
        return 0;
    return pkCopyFile(a, b);
}

int pkBinCopyFile(const char *from, const char *to, int blockSize) {
    if (!from || !to || blockSize < 1)
        return 109;
    size_t block = blockSize > MAX_BLOCK ? MAX_BLOCK : (size_t)blockSize;
    // The source is only read: opening it read-only works on files the
    // caller may not write and cannot change them.
    FILE *src = fopen(from, "rb");
    if (!src)
        return 942;
    if (sameFile(src, to)) {
        fclose(src);
        return 942;
    }
    // The copy is made beside the target and renamed over it once it is
    // complete, so a failed copy leaves the old target as it was; a
    // symbolic link at the target's name is replaced, never written through.
    // Only a regular file (or nothing, or a link) may stand there.
    struct stat old;
    bool replacing = false;
    if (lstat(to, &old) == 0) {
        if (!S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
            fclose(src);
            errno = EEXIST;
            return 942;
        }
        replacing = S_ISREG(old.st_mode);
    }
    std::string temp;
    int fd = openTempBeside(to, &temp);
    if (fd < 0) {
        fclose(src);
        return 942;
    }
    // A replaced file keeps its permission bits (and, for root, its owner).
    if (replacing) {
        if (geteuid() == 0)
            (void)fchown(fd, old.st_uid, old.st_gid);
        (void)fchmod(fd, old.st_mode & 07777);
    }
    FILE *dst = fdopen(fd, "wb");
    if (!dst) {
        close(fd);
        unlink(temp.c_str());
        fclose(src);
        return 942;
    }
    void *buffer = VUD_MALLOC((unsigned)block);
    if (!buffer) {
        fclose(src);
        fclose(dst);
        unlink(temp.c_str());
        return 102;
    }
    int rc = 0;
    while (!feof(src)) {
        size_t n = fread(buffer, 1, block, src);
        if (n == 0) {
            rc = feof(src) ? 0 : 152;
            break;
        }
        if (n < block && !feof(src)) {
            rc = 152;
            break;
        }
        if (fwrite(buffer, 1, n, dst) != n) {
            rc = 165;
            break;
        }
    }
    // Data still in the stream's buffer is written here; a failure is a
    // failed copy.  The copy is on disk before it takes the target's name.
    if (fflush(dst) != 0 && rc == 0)
        rc = 165;
    if (rc == 0 && fsync(fileno(dst)) != 0)
        rc = 165;
    VUD_FREE(buffer);
    fclose(src);
    if (fclose(dst) != 0 && rc == 0)
        rc = 165;
    if (rc == 0 && rename(temp.c_str(), to) != 0)
        rc = 165;
    if (rc != 0)
        unlink(temp.c_str());
    return rc;
}

int pkBinCopyFile(const wchar_t *from, const wchar_t *to, int blockSize) {
    char a[1025], b[1025];
    if (!from || !to)
        return 109;
    if (!toLocal(from, a, sizeof a) || !toLocal(to, b, sizeof b))
        return 942;
    return pkBinCopyFile(a, b, blockSize);
}

wchar_t *scanstr(unsigned flags, const wchar_t *format) {
    if (!format)
        return nullptr;
    size_t len = wcslen(format);
    // A conversion takes at least two characters and gains at most one.
    auto *out =
        static_cast<wchar_t *>(VUD_MALLOC((unsigned)((len + len / 2 + 1) * sizeof(wchar_t))));
    if (!out)
        return nullptr;
    static const wchar_t conversions[] = L"cdeEfgGinopsuxX%";
    unsigned index = 0;
    size_t o = 0;
    size_t i = 0;
    while (i < len) {
        wchar_t c = format[i++];
        out[o++] = c;
        if (c != L'%')
            continue;
        size_t j = i;
        while (j < len && !wcschr(conversions, format[j]))
            j++;
        if (j == len) {
            // No conversion character: the rest is copied as it stands.
            while (i < len)
                out[o++] = format[i++];
            break;
        }
        while (i < j)
            out[o++] = format[i++];
        wchar_t conv = format[i++];
        if (conv != L'%') {
            bool widen = (conv == L's' || conv == L'c') && index < 32 && ((flags >> index) & 1u);
            if (widen && out[o - 1] != L'l')
                out[o++] = L'l';
            index++;
        }
        out[o++] = conv;
    }
    out[o] = 0;
    return out;
}
