#include "hsm/monitor/candidate_list.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "foundation/guarded_memory.h"
#include "hsm/common/program_identity.h"
#include "messages/messages.h"
#include "hsm/common/candidate_pool.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr size_t kBufferSize = 1 << 16;

inline bool isBlank(char c) {
    if ((unsigned char)c > ' ')
        return false;
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal floating-point number as scanf's %f takes it; also "inf",
// "nan" and hexadecimal forms through strtof.
inline __attribute__((always_inline)) bool parseFloat(const char *&p, const char *end,
                                                      float &out) {
    const char *s = p;
    bool negative = false;
    if (s < end && (*s == '+' || *s == '-')) {
        negative = *s == '-';
        ++s;
    }
    if (s < end && !isDigit(*s) && *s != '.') {
        // The rare forms: strtof on a terminated copy of the token.
        char token[64];
        size_t n = 0;
        const char *t = p;
        while (t < end && !isBlank(*t) && n + 1 < sizeof token)
            token[n++] = *t++;
        token[n] = '\0';
        char *stop = nullptr;
        errno = 0;
        float v = strtof(token, &stop);
        if (stop == token)
            return false;
        out = v;
        p += stop - token;
        return true;
    }
    unsigned long long mantissa = 0;
    int scale = 0;
    int digits = 0;
    while (s < end && isDigit(*s)) {
        if (mantissa < 100000000000000000ULL)
            mantissa = mantissa * 10 + (unsigned)(*s - '0');
        else
            ++scale;
        ++s;
        ++digits;
    }
    if (s < end && *s == '.') {
        ++s;
        while (s < end && isDigit(*s)) {
            if (mantissa < 100000000000000000ULL) {
                mantissa = mantissa * 10 + (unsigned)(*s - '0');
                --scale;
            }
            ++s;
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    if (s < end && (*s == 'e' || *s == 'E')) {
        const char *e = s + 1;
        bool eNeg = false;
        if (e < end && (*e == '+' || *e == '-')) {
            eNeg = *e == '-';
            ++e;
        }
        if (e < end && isDigit(*e)) {
            int exponent = 0;
            while (e < end && isDigit(*e)) {
                if (exponent < 10000)
                    exponent = exponent * 10 + (*e - '0');
                ++e;
            }
            scale += eNeg ? -exponent : exponent;
            s = e;
        }
    }
    double v = (double)mantissa;
    if (scale != 0) {
        static const double up[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        static const double down[] = {1e-0, 1e-1, 1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                      1e-8, 1e-9, 1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15};
        int a = scale < 0 ? -scale : scale;
        const double *table = scale < 0 ? down : up;
        while (a >= 15 && v != 0 && v < 1e300 && v > 1e-300) {
            v *= table[15];
            a -= 15;
        }
        if (a >= 15)
            v = scale < 0 ? 0 : v * 1e300 * 1e300; // out of a float's range
        else
            v *= table[a];
    }
    out = (float)(negative ? -v : v);
    p = s;
    return true;
}

inline __attribute__((always_inline)) bool parseUnsigned(const char *&p, const char *end,
                                                         unsigned long long &out) {
    const char *s = p;
    if (s < end && *s == '+')
        ++s;
    if (s >= end || !isDigit(*s))
        return false;
    unsigned long long v = 0;
    int digits = 0;
    while (s < end && isDigit(*s)) {
        unsigned d = (unsigned)(*s - '0');
        // Only a number of 20 digits or more can leave 64 bits.
        if (++digits >= 20 && v > (ULLONG_MAX - d) / 10)
            return false;
        v = v * 10 + d;
        ++s;
    }
    out = v;
    p = s;
    return true;
}

inline __attribute__((always_inline)) bool parseInt(const char *&p, const char *end, int &out) {
    const char *s = p;
    bool negative = false;
    if (s < end && (*s == '+' || *s == '-')) {
        negative = *s == '-';
        ++s;
    }
    if (s >= end || !isDigit(*s))
        return false;
    long long v = 0;
    while (s < end && isDigit(*s)) {
        v = v * 10 + (*s - '0');
        if (v > (long long)INT_MAX + 1)
            return false;
        ++s;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX || v < INT_MIN)
        return false;
    out = (int)v;
    p = s;
    return true;
}

inline __attribute__((always_inline)) void skipBlanks(const char *&p, const char *end) {
    while (p < end && isBlank(*p))
        ++p;
}

} // namespace

bool parseCandidateLine(const char *line, size_t length, CandidateLine &out) {
    const char *p = line;
    const char *end = line + length;
    skipBlanks(p, end);
    if (!parseFloat(p, end, out.weight))
        return false;
    skipBlanks(p, end);
    if (!parseUnsigned(p, end, out.size))
        return false;
    skipBlanks(p, end);
    if (!parseInt(p, end, out.value))
        return false;
    skipBlanks(p, end);
    size_t rest = (size_t)(end - p);
    // Without a path the line names nothing; a path longer than the line
    // read is no candidate either.
    if (rest == 0 || rest > CANDIDATE_PATH_MAX)
        return false;
    // A path holding a NUL byte is not the path written.
    if (memchr(p, '\0', rest) != nullptr)
        return false;
    out.path = p;
    out.pathLength = rest;
    return true;
}

std::string formatCandidateLine(float weight, unsigned long long size, int value,
                                const std::string &relativePath) {
    char head[96];
    int n = snprintf(head, sizeof head, "%f %llu %d ", (double)weight, size, value);
    std::string line(head, (size_t)n);
    line += relativePath;
    line += '\n';
    return line;
}

CandidateList::~CandidateList() {
    close();
}

int CandidateList::open(const char *path) {
    close();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (m_buffer == nullptr) {
        m_buffer = static_cast<char *>(VUD_MALLOC(kBufferSize));
        if (m_buffer == nullptr) {
            ::close(fd);
            errno = ENOMEM;
            return -1;
        }
    }
    m_fd = fd;
    m_pos = m_len = 0;
    m_eof = false;
    return 0;
}

void CandidateList::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_pos = m_len = 0;
    m_eof = false;
    if (m_buffer != nullptr) {
        VUD_FREE(m_buffer);
        m_buffer = nullptr;
    }
}

int CandidateList::stat(struct stat *st) const {
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    return fstat(m_fd, st);
}

// Moves the unread bytes to the front and reads more behind them; false at
// the end of the file, on a read error or with a full buffer.
bool CandidateList::fill() {
    if (m_eof)
        return false;
    if (m_pos > 0) {
        memmove(m_buffer, m_buffer + m_pos, m_len - m_pos);
        m_len -= m_pos;
        m_pos = 0;
    }
    if (m_len == kBufferSize)
        return false;
    for (;;) {
        ssize_t n = read(m_fd, m_buffer + m_len, kBufferSize - m_len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                TRACE(TR_SM, "reading the candidate list failed: errno(%d), reason(%s)\n", errno,
                      strerror(errno));
            m_eof = true;
            return false;
        }
        m_len += (size_t)n;
        return true;
    }
}

CandidateList::Result CandidateList::next(CandidateLine &out) {
    if (m_fd < 0)
        return END;
    for (;;) {
        char *start = m_buffer + m_pos;
        char *nl = static_cast<char *>(memchr(start, '\n', m_len - m_pos));
        if (nl != nullptr) {
            size_t length = (size_t)(nl - start);
            m_pos += length + 1;
            // The line's newline ends its path in place.
            *nl = '\0';
            if (parseCandidateLine(start, length, out))
                return CANDIDATE;
            TRACE(TR_SM, "GetNewCandidate(): an invalid line found: %.*s\n", (int)std::min<size_t>(length, 1024), start);
            TRACE(TR_SM, "GetNewCandidate(): skipping the rest of the invalid line!\n");
            return INVALID;
        }
        if (fill())
            continue;
        if (m_len - m_pos == 0)
            return END;
        if (m_len == kBufferSize && m_pos == 0) {
            // A line longer than the buffer: passed over up to its newline.
            TRACE(TR_SM, "GetNewCandidate(): skipping the rest of the invalid line!\n");
            for (;;) {
                m_len = 0;
                if (!fill())
                    return END;
                char *p = static_cast<char *>(memchr(m_buffer, '\n', m_len));
                if (p != nullptr) {
                    m_pos = (size_t)(p - m_buffer) + 1;
                    return INVALID;
                }
            }
        }
        // The last line has no newline: it is not taken, and the list ends.
        TRACE(TR_SM, "GetNewCandidate(): an invalid line found: %.*s\n",
              (int)std::min<size_t>(m_len - m_pos, 1024), start);
        m_pos = m_len;
        return END;
    }
}

int CandidateList::copyRest(int fd, unsigned *writeErrors) {
    auto put = [&](const char *data, size_t length) {
        while (length > 0) {
            ssize_t n = write(fd, data, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ++*writeErrors;
                return;
            }
            data += n;
            length -= (size_t)n;
        }
    };
    if (m_fd < 0)
        return 0;
    if (m_len > m_pos)
        put(m_buffer + m_pos, m_len - m_pos);
    m_pos = m_len = 0;
    if (m_eof)
        return 0;
    for (;;) {
        ssize_t n = read(m_fd, m_buffer, kBufferSize);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        put(m_buffer, (size_t)n);
    }
    m_eof = true;
    return 0;
}

int candidateListRewrite(CandidateList &list, const char *fsName) {
    std::string id(fsName != nullptr ? fsName : "");
    std::replace(id.begin(), id.end(), '/', '.');
    std::string dir = candidatesPoolDir();
    std::string pool = dir + "/APool" + id;
    std::string temp = dir + "/Update" + id + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        int err = errno;
        if (err == EEXIST || err == EINVAL)
            nlfprintf(stderr, 9093, hsmWhoAmI(nullptr), pool.c_str());
        else
            nlfprintf(stderr, 9918, temp.c_str());
        errno = err;
        return -1;
    }
    temp = name.data();
    fchmod(fd, 0644);
    unsigned writeErrors = 0;
    int rc = list.copyRest(fd, &writeErrors);
    if (writeErrors != 0)
        TRACE(TR_SM, "Error updating the candidates list file %s.\n", temp.c_str());
    list.close();
    if (rc != 0) {
        // The rest could not be read: the pool file stays as it was.
        ::close(fd);
        unlink(temp.c_str());
        return -1;
    }
    fsync(fd);
    ::close(fd);
    if (rename(temp.c_str(), pool.c_str()) != 0) {
        TRACE(TR_SM, "Cannot rename temp candidates list %s, errno %d\n", temp.c_str(), errno);
        unlink(pool.c_str());
        if (link(temp.c_str(), pool.c_str()) == 0)
            unlink(temp.c_str());
    }
    return 0;
}

bool candidatePathAcceptable(const char *fullPath, dev_t fsDev) {
    const char *p = fullPath;
    while (*p != '\0') {
        const char *slash = strchr(p, '/');
        size_t n = slash != nullptr ? (size_t)(slash - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            TRACE(TR_SM, "candidate '%s' refused: it names a parent directory\n", fullPath);
            return false;
        }
        if (slash == nullptr)
            break;
        p = slash + 1;
    }
    int fd = ::open(fullPath, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        TRACE(TR_SM, "candidate '%s' refused: errno %d\n", fullPath, errno);
        return false;
    }
    struct stat st{};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == fsDev;
    ::close(fd);
    if (!ok)
        TRACE(TR_SM, "candidate '%s' refused: not a regular file of the file system\n", fullPath);
    return ok;
}
