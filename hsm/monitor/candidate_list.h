// The candidate list of a threshold migration run: one candidate a line,
// "%f %llu %d " (numbers the scout writes; the engine only reads past them)
// followed by the file's path relative to the mount point and a newline.
//
// CandidateList reads a list file line by line through a buffer of its own
// (1 MiB).
// A line without three numbers, without a path, with a path of more than
// CANDIDATE_PATH_MAX characters or without its newline is invalid and is
// passed over whole.  candidateListRewrite hands the unread rest back to the
// candidates pool: it is written to a new file in the pool directory and
// renamed over the pool file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// The longest relative path of a line (a line read of 1025 bytes holds the
// path and its newline).
constexpr size_t CANDIDATE_PATH_MAX = 1023;

// One line as read: path points to the NUL-terminated path (into the
// reader's buffer, valid until its next read).
struct CandidateLine {
    float weight = 0;
    unsigned long long size = 0;
    int value = 0;
    const char *path = "";
    size_t pathLength = 0;
};

class CandidateList {
public:
    enum Result {
        CANDIDATE = 0, // out holds the line
        INVALID = 1,   // an invalid line was passed over
        END = 2        // end of the list (or a read error)
    };

    CandidateList() = default;
    ~CandidateList();
    CandidateList(const CandidateList &) = delete;
    CandidateList &operator=(const CandidateList &) = delete;

    // 0, or -1 with errno.  An open list is closed first.
    int open(const char *path);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    // fstat of the open list; -1 when none is open.
    int stat(struct stat *st) const;

    // The next line.  Its three numbers are always checked; they are
    // converted into out only while numbers are wanted (the default).
    Result next(CandidateLine &out);
    // Whether next converts the numbers (a reader that takes only the
    // paths, as the migration engine does, reads faster without).
    void setNumbersWanted(bool wanted) { m_numbers = wanted; }

    // Writes the unread rest to fd; 0, or -1 with errno on a read error.  A
    // write error of a piece is counted in *writeErrors and the copy goes on.
    int copyRest(int fd, unsigned *writeErrors);

private:
    bool fill();
    void findNul(size_t from);

    int m_fd = -1;
    char *m_buffer = nullptr;
    size_t m_pos = 0;
    size_t m_len = 0;
    size_t m_nulAt = 0; // the first NUL byte of the unread part (m_len: none)
    bool m_eof = false;
    bool m_numbers = true;
};

// Parses one line without its newline: true with out filled when the line
// holds the three numbers and a path (out.path then points into line and
// ends where the line ends: at line[length], which the caller terminates).
bool parseCandidateLine(const char *line, size_t length, CandidateLine &out);

// Formats a line as the scout writes it, newline included.
std::string formatCandidateLine(float weight, unsigned long long size, int value,
                                const std::string &relativePath);

// Writes the unread rest of list into a new file "Update<fs id>.XXXXXX" of
// the candidates directory, flushed to disk, and renames it over
// "APool<fs id>"; list is closed.  0; -1 when no unique name can be had
// (message 9093), the new file cannot be created (message 9918) or the rest
// cannot be read: the pool file is then left as it was.  A failed rename
// removes the pool file and links the new file in its place.
int candidateListRewrite(CandidateList &list, const char *fsName);

// Whether a candidate's full path may be migrated: no ".." component, the
// object reached without following a link at its end, a regular file on
// the device fsDev.  Traced when refused.
bool candidatePathAcceptable(const char *fullPath, dev_t fsDev);
