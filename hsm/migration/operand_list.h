// HsmFileList: the operands of the selective migrate and recall commands,
// one at a time, from the file list named on the command line or, without
// one, from the operands left on the command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

struct fileSpec_t;
struct MountRows;

// Size of an operand and of a file-list line, with the terminator.
constexpr unsigned HSM_FILELIST_LINE_SIZE = 1280;

// init(): the file list could not be opened.
constexpr int HSM_FILELIST_UNREADABLE = 104;


class HsmFileList {
public:
    HsmFileList();
    ~HsmFileList();
    HsmFileList(const HsmFileList &) = delete;
    HsmFileList &operator=(const HsmFileList &) = delete;

    // 0, or HSM_FILELIST_UNREADABLE when the named file list cannot be
    // opened.  Without a file list, or once it is open, 0.
    int init();
    // 1 when there are neither command-line operands nor a file list.
    int isEmpty() const;
    // The next operand in the object's buffer, null when there are no more
    // (and on every later call).  A file list yields only the regular files
    // it names; command-line operands come as they are.
    const char *getNextItem();
    // The names of up to n operands after the one given last, as
    // getNextItem will give them (a file list's regular files only), none
    // of them taken: what a caller may read ahead for.  No message is
    // printed for a line the list refuses; getNextItem prints it in turn.
    std::vector<std::string> peekNames(unsigned n);
    // Whether the next getNextItem gives its operand (or the end) without
    // a message about a line the list refuses first; nothing is taken.
    bool nextIsQuiet();
    // Whether the operand getNextItem gave last is a line of the file list,
    // which it found a regular file (lstat, no link followed) just then.
    bool lastIsListedFile() const { return lastListed_; }

private:
    // The next line that is neither blank nor a comment; 0 at the end,
    // 1 with the line in line_, 2 for a line longer than the buffer (read
    // to its end, line_ holds its beginning).
    int readLine();
    // readLine, the lines peekNames read first.
    int takeLine();
    // The file list's name on a line's text, as getNextItem takes it:
    // false for a line it refuses.
    static bool nameOfText(const char *text, char *out);

    char current_[HSM_FILELIST_LINE_SIZE];
    FILE *file_;
    int nextOperand_;
    int openError_;
    int lineNumber_;
    int ended_;
    char line_[HSM_FILELIST_LINE_SIZE];
    struct Line {
        int got;
        std::string text;
        // nextIsQuiet found its name a regular file (it is looked at again
        // by getNextItem otherwise).
        bool regular = false;
        // Its name (nameOfText), once taken: 1 with name, -1 refused, 0 not
        // taken yet.
        int named = 0;
        std::string name;
    };
    // The name of l, taken once; false for a line the list refuses.
    bool nameOf(Line &l);
    std::deque<Line> ahead_; // lines read by peekNames, not yet taken
    // Of the line takeLine gave last: Line::regular, named and name.
    bool lastRegular_ = false;
    int lastNamed_ = 0;
    std::string lastName_;
    bool lastListed_ = false;
};

// The parse of an operand (parseBackOperand, through the thread's kept
// file-system list), kept for the next operands of the same directory: a
// file list names every file as an operand of its own, and each parse looks
// up the file space and its type again.  An operand whose text is its
// directory's as kept, "/" and a plain name (no wildcard, quote, escape or
// dot entry) is the kept parse with that name, as its own parse would give
// it, while the mount table is the one the kept parse was made under, its
// name is no mount point, and for less than DMI_FS_STATE_KEPT_MS (the bound
// the file system's check is kept for), so that a mount or a change of the
// file systems' configuration shows within that bound.  Any other operand
// is parsed, and kept when its parse names it as written.
class OperandParse {
public:
    OperandParse() = default;
    ~OperandParse();
    OperandParse(const OperandParse &) = delete;
    OperandParse &operator=(const OperandParse &) = delete;
    // parseBackOperand(operand, prc, 0, 1); the caller deletes the result.
    fileSpec_t *parse(const char *operand, int *prc);
    // Whether the parse names the operand as it is written (file space,
    // path and name make its text).
    static bool namesAsWritten(const fileSpec_t *spec, const char *operand);
    // Whether the last parse was the kept one's (for the tests).
    bool lastWasKept() const { return lastKept_; }
    void forget();

private:
    fileSpec_t *kept_ = nullptr;
    std::string dir_; // the kept operand's text before its last "/"
    std::shared_ptr<const MountRows> rows_;
    std::vector<std::string> mountDirs_; // of rows_, sorted
    long long atMs_ = 0;
    bool lastKept_ = false;
};

// The file-system check of the migrate command's operands (is the file
// system managed and its migration on), kept for the next operands of the
// same file system for less than a bound: a file list names every file as
// an operand of its own, and the check reads the file system's state from
// the layer each time.  Only a check that passed is kept; the bound is that
// of the prepare's kept states (DMI_FS_STATE_KEPT_MS), and the prepare of
// each file reads the states again, so a file system deactivated meanwhile
// gets no file prepared after that bound either way.
class FsCheckKept {
public:
    // True when fs passed its check at most boundMs - 1 ms before nowMs.
    bool holds(const char *fs, long long nowMs) const;
    // fs passed its check at nowMs.
    void keep(const char *fs, long long nowMs);
    void forget();
    static long long nowMs(); // a monotonic clock

private:
    char fs_[HSM_FILELIST_LINE_SIZE] = {};
    long long at_ = 0;
    bool kept_ = false;
};
