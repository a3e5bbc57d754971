// The candidate list of a threshold migration run: one candidate a line,
// "%f %llu %d " (numbers the scout writes; the engine only reads past them)
// followed by the file's path relative to the mount point and a newline.
//
// CandidateList reads a list file line by line through a buffer of its own
// (1 MiB, filled CANDIDATE_READ_SIZE bytes a read).  A reader that takes
// only the paths checks the lines of the buffer in batches (see
// candidateScanLines); one that converts the numbers parses each line.
// A list larger than CANDIDATE_READ_AHEAD_FROM is read ahead by a thread
// of the reader's own: it reads the next pieces of the list (at most
// three ahead of the caller) and checks their lines in batches while the
// caller takes the lines of the piece before; the caller sees the same
// lines and verdicts as without it.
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
// How much of the list one read brings into the buffer: small enough for
// the bytes to stay in the cache between the read and the line checks.
constexpr size_t CANDIDATE_READ_SIZE = 256 * 1024;
// The size from which a list is read ahead on a thread (a shorter list is
// read as it is taken, without a thread).
constexpr size_t CANDIDATE_READ_AHEAD_FROM = 4 * CANDIDATE_READ_SIZE;

// One line as read: path points to the NUL-terminated path (into the
// reader's buffer, valid until the reader's next call).
struct CandidateLine {
    float weight = 0;
    unsigned long long size = 0;
    int value = 0;
    const char *path = "";
    size_t pathLength = 0;
};

// The batch check of the lines of a buffer.  Each complete line of
// buffer[pos, len) (its newline in the range) is checked for the common
// form the scout writes (digits with an optional fraction, at most 19
// digits, an integer of at most 9 digits, spaces between them and a path
// behind them) from the classes of its first 64 bytes, taken a vector at a
// time, the scout's own spacing and six fraction digits first; a line of
// another form is left to the full parse.
struct CandidateSlot {
    // Where the line begins in the buffer and its length (its newline at
    // start + length).
    uint32_t start;
    uint32_t length;
    // The path's offset in the line for a candidate, else one of these.
    uint32_t pathAt;
    static constexpr uint32_t INVALID = 0xFFFFFFFFu; // no candidate
    static constexpr uint32_t PARSE = 0xFFFFFFFEu;   // the full parse decides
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
    // converted into out only while numbers are wanted (the default).  A
    // candidate the batch check found is handed out here (its path was
    // ended with a NUL over its newline when the batch was checked), the
    // rest by nextLine.
    Result next(CandidateLine &out) {
        if (m_slotNext < m_slotCount && m_slots[m_slotNext].pathAt < CandidateSlot::PARSE) {
            const CandidateSlot &slot = m_slots[m_slotNext++];
            m_pos = (size_t)slot.start + slot.length + 1;
            out.path = m_buffer + slot.start + slot.pathAt;
            out.pathLength = slot.length - slot.pathAt;
            return CANDIDATE;
        }
        return nextLine(out);
    }
    // Whether next converts the numbers (a reader that takes only the
    // paths, as the migration engine does, reads faster without).
    void setNumbersWanted(bool wanted);

    // Writes the unread rest to fd; 0, or -1 with errno when a read of the
    // list failed (now or while it was read before).  A write error of a
    // piece is counted in *writeErrors and the copy goes on.  The list is
    // read to its end: next gives END afterwards.
    int copyRest(int fd, unsigned *writeErrors);

    // Whether a thread reads the list ahead.
    bool readingAhead() const { return m_ahead != nullptr; }

private:
    struct ReadAhead;

    Result nextLine(CandidateLine &out);
    bool fill();
    bool nextPiece();
    void findNul(size_t from);
    void startReadAhead();
    void stopReadAhead();
    void readFailed(int err);
    void restoreSlots();

    int m_fd = -1;
    char *m_block = nullptr;  // the allocation holding the buffer
    char *m_buffer = nullptr; // its aligned start
    // Lines of the buffer checked ahead by candidateScanLines, handed out
    // from m_slotNext on (they begin at m_pos).
    CandidateSlot *m_slots = nullptr;
    size_t m_slotNext = 0;
    size_t m_slotCount = 0;
    size_t m_pos = 0;
    size_t m_len = 0;
    size_t m_nulAt = 0; // the first NUL byte of the unread part (m_len: none)
    bool m_eof = false;
    int m_readErrno = 0; // a read of the list failed with it (0: none)
    bool m_numbers = true;
    // The thread reading ahead and its pieces (null: none).  With one,
    // m_buffer and m_slots are those of the piece the caller takes lines
    // from.
    ReadAhead *m_ahead = nullptr;
};

// For tests: lists opened from now on are read ahead when larger than from
// bytes, pieceSize bytes a read (0: CANDIDATE_READ_SIZE, the most).  The
// defaults: CANDIDATE_READ_AHEAD_FROM, 0.
void candidateListSetReadAhead(size_t from, size_t pieceSize);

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

// The ways the byte classes are taken: byte by byte (any machine), SSE2
// (16 bytes a step) and AVX2 (32).  candidateScanBest is the fastest the
// processor runs; candidateScanAvailable tells whether one runs at all.
enum class CandidateScanKind { BYTES, SSE2, AVX2 };
CandidateScanKind candidateScanBest();
bool candidateScanAvailable(CandidateScanKind kind);

// Checks the lines of buffer[pos, len) from pos on into slots (at most
// maxSlots), and returns how many.  It stops before a line whose newline
// lies past nulAt (the line may hold a NUL byte: the caller checks it) and
// before the last line when that has no newline in the range.  buffer must
// be readable up to len + CANDIDATE_SCAN_SLACK; the bytes are not changed.
constexpr size_t CANDIDATE_SCAN_SLACK = 64;
size_t candidateScanLines(CandidateScanKind kind, const char *buffer, size_t pos, size_t len,
                          size_t nulAt, CandidateSlot *slots, size_t maxSlots);
