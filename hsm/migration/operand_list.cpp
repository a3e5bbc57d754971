// The operands of the selective migrate and recall commands.
#include "hsm/migration/operand_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "fileio/back_operand.h"
#include "fileio/file_spec.h"
#include "foundation/line_reader.h"
#include "foundation/strings.h"
#include "foundation/tokens.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/dmapi/fs_state_kept.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/mount_snapshot.h"
#include "platform/mount_table.h"

// Hands out the operands of a command one at a time and spares repeated work on them. HsmFileList
// takes them from the global block's operand array or from the file list. Lines that peekNames or
// nextIsQuiet read early wait in ahead_, and getNextItem empties that queue through takeLine
// before it reads the file again, so the list's order holds. OperandParse reuses the parse of an
// earlier operand of the same directory, and FsCheckKept remembers one passed file-system check;
// both measure age on the same monotonic clock.
static const char trSrcFile[] = __FILE_NAME__;

// getNextItem copies a token into current_ without passing a size, so this bound is what leaves
// room for the terminator.
static_assert(MAX_QUOTED_TOKEN < HSM_FILELIST_LINE_SIZE, "a token fits the operand buffer");

HsmFileList::HsmFileList()
    : current_{}, file_(nullptr), nextOperand_(0), openError_(0), lineNumber_(0), ended_(0),
      line_{} {}

HsmFileList::~HsmFileList() {
    if (file_ != nullptr)
        fclose(file_);
}

int HsmFileList::init() {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    // An open list is left alone, since opening it again would start over at its first line.
    if (cb->fileList[0] == '\0' || file_ != nullptr)
        return 0;
    file_ = utFileOpen(cb->fileList, "r", &openError_, &lineNumber_);
    if (file_ == nullptr) {
        TRACE(TR_SM, "hsmfilelist can not open filelist '%s'\n", cb->fileList);
        return HSM_FILELIST_UNREADABLE;
    }
    return 0;
}

int HsmFileList::isEmpty() const {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    // A named file list counts as operands even if it has no usable line; the file is not looked
    // at here.
    return cb->operandCount <= 0 && cb->fileList[0] == '\0' ? 1 : 0;
}

// The line reader's rules (line end removed, blank lines and lines whose
// first non-blank character is "*" skipped), except that a line longer than
// the buffer stays one line: its rest is never taken for a file name.
int HsmFileList::readLine() {
    for (;;) {
        if (fgets(line_, sizeof line_, file_) == nullptr)
            return 0;
        lineNumber_++;
        unsigned length = StrLen(line_);
        int tooLong = 0;
        if (length > 0 && line_[length - 1] == '\n') {
            line_[--length] = '\0';
        } else if (length == sizeof line_ - 1) {
            // A full buffer without a newline may still hold a whole line: 1279 characters fit
            // exactly, and then the character read here is just the newline or the end. Anything
            // else means the line goes on, and its rest is read away.
            int c = getc(file_);
            if (c != EOF && c != '\n') {
                tooLong = 1;
                while (c != EOF && c != '\n')
                    c = getc(file_);
            }
        }
        // Lists with CR LF line ends would otherwise give names ending in a carriage return.
        if (length > 0 && line_[length - 1] == '\r')
            line_[--length] = '\0';
        const char *p = line_;
        while (*p && IsSpace(*p))
            p++;
        if (*p == '\0' || *p == '*')
            continue;
        return tooLong ? 2 : 1;
    }
}

const char *HsmFileList::getNextItem() {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    lastListed_ = false;
    if (ended_)
        return nullptr;
    if (cb->fileList[0] == '\0') {
        if (nextOperand_ < cb->operandCount && cb->operands != nullptr) {
            const char *operand = cb->operands[nextOperand_++];
            if (operand == nullptr)
                operand = "";
            // The caller refuses operands longer than 1024 characters; a
            // longer one is kept whole as far as the buffer reaches.
            StrnCpy(current_, operand, sizeof current_ - 1);
            current_[sizeof current_ - 1] = '\0';
            return current_;
        }
        ended_ = 1;
        return nullptr;
    }
    if (file_ == nullptr && init() != 0) {
        ended_ = 1;
        return nullptr;
    }
    for (;;) {
        int got = takeLine();
        if (got == 0) {
            TRACE(TR_SM, "HsmFileList::getNextItem(): utGetNextLine() returned NULL - processing "
                         "is stopped.\n");
            ended_ = 1;
            return nullptr;
        }
        if (got == 2) {
            TRACE(TR_SM, "HsmFileList::getNextItem(): line %d is longer than %u bytes\n",
                  lineNumber_, (unsigned)sizeof line_ - 1);
            nlfprintf(stderr, 5184, line_);
            continue;
        }
        char token[MAX_QUOTED_TOKEN + 1];
        int rc = 0;
        // Zero means the name was not taken during the read-ahead, so the text is tokenized here
        // instead.
        if (lastNamed_ != 0) {
            // Taken when the line was read ahead.
            rc = lastNamed_ > 0 ? 0 : 1;
            if (rc == 0)
                snprintf(token, sizeof token, "%s", lastName_.c_str());
        } else {
            rc = nameOfText(line_, token) ? 0 : 1;
        }
        if (rc != 0) {
            TRACE(TR_SM, "HsmFileList::getNextItem(): GetQuotedToken() failed, rc=%d\n", rc);
            nlfprintf(stderr, 5184, line_);
            continue;
        }
        StrCpy(current_, token); // a token has at most MAX_QUOTED_TOKEN bytes
        // nextIsQuiet looked at it just before, when it did.
        struct stat st;
        // lstat does not follow links, so a symbolic link to a regular file is refused. When
        // lastRegular_ is set, st stays unfilled and the test below does not read it.
        int statRc = lastRegular_ ? 0 : lstat(current_, &st);
        if (lastRegular_ || (statRc == 0 && S_ISREG(st.st_mode))) {
            lastListed_ = true;
            return current_;
        }
        if (statRc != 0 && errno == ENOENT) {
            nlfprintf(stderr, 14005, current_, "", "");
            nlfprintf(stderr, 9219);
        } else {
            nlfprintf(stderr, 5184, current_);
        }
    }
}

int HsmFileList::takeLine() {
    // Cleared first, so that a line straight from the file does not inherit the name or the
    // verdict of a queued line before it.
    lastRegular_ = false;
    lastNamed_ = 0;
    lastName_.clear();
    if (ahead_.empty())
        return readLine();
    Line l = std::move(ahead_.front());
    ahead_.pop_front();
    // line_ is filled as readLine would have done, because getNextItem tokenizes it or prints it
    // in its messages.
    snprintf(line_, sizeof line_, "%s", l.text.c_str());
    lastRegular_ = l.regular;
    lastNamed_ = l.named;
    lastName_ = std::move(l.name);
    return l.got;
}

// The verdict is stored in the line, so peekNames, nextIsQuiet and getNextItem agree on it without
// tokenizing the text again.
bool HsmFileList::nameOf(Line &l) {
    if (l.named == 0) {
        char token[MAX_QUOTED_TOKEN + 1];
        const bool ok = nameOfText(l.text.c_str(), token);
        try {
            if (ok)
                l.name = token;
            l.named = ok ? 1 : -1;
        } catch (...) {
            l.named = 0; // taken again in its turn
            return false;
        }
    }
    return l.named > 0;
}

bool HsmFileList::nameOfText(const char *text, char *out) {
    // The tokenizer gets a writable cursor, so it works on a copy and the caller's text stays
    // whole for messages.
    char copy[HSM_FILELIST_LINE_SIZE];
    snprintf(copy, sizeof copy, "%s", text);
    char *cursor = copy;
    return GetQuotedToken(&cursor, out) == 0;
}

std::vector<std::string> HsmFileList::peekNames(unsigned n) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    std::vector<std::string> names;
    if (ended_ || n == 0)
        return names;
    if (cb->fileList[0] == '\0') {
        // Starts at nextOperand_ without moving it, so getNextItem still gives these operands.
        for (int i = nextOperand_; i < cb->operandCount && cb->operands != nullptr && names.size() < n;
             i++)
            names.push_back(cb->operands[i] != nullptr ? cb->operands[i] : "");
        return names;
    }
    if (file_ == nullptr)
        return names;
    // The lines already read ahead, then more, each kept for getNextItem.
    char saved[HSM_FILELIST_LINE_SIZE];
    // readLine overwrites line_, which must keep the line getNextItem took last.
    memcpy(saved, line_, sizeof saved);
    for (size_t i = 0; names.size() < n; i++) {
        // The index walks the queue first and reads the file only past its end. Refused lines are
        // queued too: with n = 2 and a list of a file, a directory and a file, three lines are
        // queued and two names returned.
        if (i == ahead_.size()) {
            int got = readLine();
            if (got == 0)
                break;
            ahead_.push_back(Line{got, line_, false, 0, {}});
            memcpy(line_, saved, sizeof saved);
        }
        Line &l = ahead_[i];
        if (l.got != 1)
            continue;
        struct stat st;
        if (nameOf(l) && lstat(l.name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(l.name);
    }
    memcpy(line_, saved, sizeof saved);
    return names;
}

bool HsmFileList::nextIsQuiet() {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    if (ended_ || cb->fileList[0] == '\0')
        return true;
    // Until the list is open, nothing is known about its next line, and opening it is left to init
    // or getNextItem.
    if (file_ == nullptr)
        return false;
    if (ahead_.empty()) {
        char saved[HSM_FILELIST_LINE_SIZE];
        memcpy(saved, line_, sizeof saved);
        int got = readLine();
        if (got != 0)
            ahead_.push_back(Line{got, line_, false, 0, {}});
        memcpy(line_, saved, sizeof saved);
        // At the end of the list nothing is queued; getNextItem meets the end itself and prints no
        // message.
        if (got == 0)
            return true;
    }
    Line &l = ahead_.front();
    if (l.got != 1)
        return false;
    struct stat st;
    const bool quiet = nameOf(l) && lstat(l.name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // Spares getNextItem its own lstat of this line; when false, the file is looked at again
    // there.
    l.regular = quiet;
    return quiet;
}

OperandParse::~OperandParse() { forget(); }

void OperandParse::forget() {
    if (kept_ != nullptr)
        fmDeleteFileSpec(kept_);
    kept_ = nullptr;
    rows_.reset();
    mountDirs_.clear();
    dir_.clear();
}

namespace {

// A name the parse takes as it is written: no wildcard, quote, escape,
// brace or dot entry (nothing its canonical form or its split changes).
bool plainName(const char *name) {
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    // The added 1 counts the "/" that is stored in front of the name.
    return strpbrk(name, "/*?[]\\\"'{}") == nullptr &&
           strlen(name) + 1 <= BACK_OPERAND_MAX_LL;
}

} // namespace

bool OperandParse::namesAsWritten(const fileSpec_t *spec, const char *operand) {
    if (spec == nullptr || operand == nullptr)
        return false;
    // For the root, "/" with "/etc" and "/hosts" would give "//etc/hosts"; dropping the slash
    // gives "/etc/hosts". Null parts count as empty.
    std::string fs = spec->fs != nullptr ? spec->fs : "";
    // The root's file space ends with the "/" that begins the path.
    if (!fs.empty() && fs.back() == '/')
        fs.pop_back();
    return fs + (spec->hl != nullptr ? spec->hl : "") + (spec->ll != nullptr ? spec->ll : "") ==
           operand;
}

fileSpec_t *OperandParse::parse(const char *operand, int *prc) {
    lastKept_ = false;
    // For "/home/a/b", slash points at "/b" and the directory text is "/home/a". The name keeps
    // its leading slash, as the ll part of a parse does.
    const char *slash = operand != nullptr ? strrchr(operand, '/') : nullptr;
    const bool plain = slash != nullptr && operand[0] == '/' && plainName(slash + 1) &&
                       strlen(operand) < BACK_OPERAND_PATH_SIZE;
    // The rows before the parse: a change during it shows at the next one.
    std::shared_ptr<const MountRows> rows = plain ? psMountRows(MOUNT_TABLE_FILE) : nullptr;
    const long long now = FsCheckKept::nowMs();
    // The reuse needs an unchanged mount serial, an age below the bound and the same directory
    // text. An operand that is itself a mount point is parsed afresh, as it may belong to another
    // file space than its directory.
    if (plain && kept_ != nullptr && rows != nullptr && rows_ != nullptr &&
        rows->serial == rows_->serial && now >= atMs_ && now - atMs_ < DMI_FS_STATE_KEPT_MS &&
        dir_.size() == static_cast<size_t>(slash - operand) &&
        dir_.compare(0, dir_.size(), operand, dir_.size()) == 0 &&
        !std::binary_search(mountDirs_.begin(), mountDirs_.end(), std::string(operand))) {
        fileSpec_t *spec = fmFileSpecDup(kept_);
        if (spec != nullptr && fmSetFileName(spec, slash) == 0) {
            TRACE(TR_SM, "OperandParse: '%s' of the kept parse of %s\n", operand, dir_.c_str());
            lastKept_ = true;
            *prc = 0;
            return spec;
        }
        // A copy that could not be renamed is dropped, and the operand takes the full parse below.
        if (spec != nullptr)
            fmDeleteFileSpec(spec);
    }
    // There is one slot, emptied even if the new operand turns out not to be keepable, so operands
    // alternating between two directories are parsed each time.
    forget();
    fileSpec_t *spec = parseBackOperand(operand, prc, 0, 1);
    // The caller gets the parser's result and *prc in any case; these tests only decide whether it
    // is kept. The ll part must be exactly the text from the last slash, since a later reuse
    // replaces nothing else.
    if (spec == nullptr || *prc != 0 || !plain || rows == nullptr || !namesAsWritten(spec, operand) ||
        spec->ll == nullptr || strcmp(spec->ll, slash) != 0)
        return spec;
    // The caller deletes spec, so the slot needs a copy of its own.
    kept_ = fmFileSpecDup(spec);
    if (kept_ == nullptr)
        return spec;
    try {
        dir_.assign(operand, static_cast<size_t>(slash - operand));
        for (const MountRow &m : rows->rows)
            mountDirs_.push_back(m.dir);
        // The binary_search at the reuse test depends on this order.
        std::sort(mountDirs_.begin(), mountDirs_.end());
    } catch (...) {
        // An incomplete mountDirs_ could miss a mount point, so the whole slot is dropped while
        // the finished parse is still returned.
        forget();
        return spec;
    }
    rows_ = std::move(rows);
    // The time was taken before the parse, so the parse's own duration counts towards the age.
    atMs_ = now;
    return spec;
}

bool FsCheckKept::holds(const char *fs, long long nowMs) const {
    return kept_ && fs != nullptr && strcmp(fs, fs_) == 0 && nowMs >= at_ &&
           nowMs - at_ < DMI_FS_STATE_KEPT_MS;
}

void FsCheckKept::keep(const char *fs, long long nowMs) {
    // A name too long for fs_ is not kept, since a cut one could match another file system. Either
    // way the earlier check is replaced.
    kept_ = fs != nullptr && strlen(fs) < sizeof fs_;
    if (kept_) {
        snprintf(fs_, sizeof fs_, "%s", fs);
        at_ = nowMs;
    }
}

void FsCheckKept::forget() {
    kept_ = false;
}

long long FsCheckKept::nowMs() {
    struct timespec ts;
    // Setting the system's wall clock does not shift the ages measured with this clock.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 12 s and 345678901 ns give 12000 + 345 = 12345 ms.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
