// HsmFileList: the operands of the selective migrate and recall commands,
// one at a time, from the file list named on the command line or, without
// one, from the operands left on the command line.
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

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

private:
    // The next line that is neither blank nor a comment; 0 at the end,
    // 1 with the line in line_, 2 for a line longer than the buffer (read
    // to its end, line_ holds its beginning).
    int readLine();
    // readLine, the lines peekNames read first.
    int takeLine();
    // The file list's name on line_, as getNextItem takes it: false for a
    // line it refuses.
    bool nameOfLine(char *out) const;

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
    };
    std::deque<Line> ahead_; // lines read by peekNames, not yet taken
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
