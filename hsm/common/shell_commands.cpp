// Our own commands run from an argument vector, and small parsers.
#include "hsm/common/shell_commands.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/stdio_wrappers.h"

// Runs programs with their output captured, and reads and parses small texts. processExecCall
// passes an exec step to captureOutput, which forks, drains the pipe and then waits; rt_exit
// decodes the status that comes back. nextline and getl build on fgetl, and get_int on get_long.
// Functions that return new text allocate it with the VUD_ macros and leave it to the caller to
// free, and they share osmerrno for the reason of a memory failure.
static const char trSrcFile[] = __FILE_NAME__;

// Set on a memory failure and not cleared on success. fgetl returns null at the end of a file
// without touching it, so a caller that must tell the two apart has to clear it beforehand.
int osmerrno = 0;
// Runs on across streams, since nextline only increments it; a caller that wants line numbers per
// file resets it before reading.
int line = 0;

namespace {

// Caps the formatted text whatever size is asked for: with a size of 20000 the text still has to
// stay below 10240 characters.
constexpr unsigned VMPRINTF_LIMIT = 10240;
constexpr int FGETL_STEP = 40;

[[noreturn]] void textTooLong(const char *text) {
    char *message = nullptr;
    nlLogMessage(&message, 9171, text);
    TRACE(TR_SM, "%s", message ? message : text);
    abort();
}

// Reads the child's output from fd into buffer (length - 1 bytes kept),
// draining the rest.  false when a read failed.
bool drain(int fd, char *buffer, int length) {
    size_t kept = 0;
    // One byte is held back for the terminator; a length of 1 gives a room of 0, and all output
    // goes to scratch.
    size_t room = static_cast<size_t>(length - 1);
    bool ok = true;
    char scratch[4096];
    for (;;) {
        // Once the buffer is full, reading goes on into scratch. Stopping early would leave a
        // child with much output blocked on a full pipe, and the wait for it would not end.
        char *to = kept < room ? buffer + kept : scratch;
        size_t want = kept < room ? room - kept : sizeof scratch;
        if (want > sizeof scratch)
            want = sizeof scratch;
        ssize_t n = read(fd, to, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (to != scratch)
            kept += static_cast<size_t>(n);
    }
    // After a failed read the partial output is discarded, so the caller gets an empty string.
    buffer[ok ? kept : 0] = '\0';
    return ok;
}

// Waits for pid, repeating on EINTR and EAGAIN; -1 for another error.
int waitChild(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid)
            return status;
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return -1;
    }
}

// The signals blocked around a captured child.
void popenBlockSet(sigset_t *set) {
    sigemptyset(set);
    for (int s : {SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGABRT, SIGUSR1})
        sigaddset(set, s);
}

// In the child: default actions, empty mask.
void childSignals() {
    // Blocked and ignored signals survive an exec. Without this reset the program would start with
    // the signals blocked that captureOutput blocks around the fork.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGUSR1, SIGXFSZ, SIGTSTP, SIGABRT})
        sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Forks a child writing to a pipe read by the parent; exec is done by run.
template <typename Run> int captureOutput(char *buffer, int length, Run run) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    sigset_t block, old;
    popenBlockSet(&block);
    // SIGCHLD stays blocked until the child has been waited for, so a handler in this thread
    // cannot reap it first and leave waitChild without a status.
    if (pthread_sigmask(SIG_BLOCK, &block, &old) != 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    // Empties the stdio output buffers so that the child's copy of them holds no pending text.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // dup2 gives standard output a descriptor without the close-on-exec flag. If the pipe
        // already sits on that descriptor, because the parent had it closed, dup2 would change
        // nothing, so the flag is cleared by hand.
        if (fds[1] != STDOUT_FILENO) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[1]);
        } else {
            fcntl(STDOUT_FILENO, F_SETFD, 0);
        }
        childSignals();
        run();
        // Reached only when the exec failed. The parent then sees status 32512 (127 * 256), which
        // rt_exit decodes as exit code 127.
        _exit(127);
    }
    int result = 0;
    // The parent's write end must be closed before draining; while it is open, read never reports
    // the end of the output.
    close(fds[1]);
    if (pid < 0) {
        result = -1;
        buffer[0] = '\0';
    } else {
        if (!drain(fds[0], buffer, length))
            result = -1;
        // Waits even when draining failed, so that no zombie is left behind.
        int status = waitChild(pid);
        if (status < 0)
            result = -1;
        else if (result == 0)
            result = status;
    }
    if (pthread_sigmask(SIG_SETMASK, &old, nullptr) != 0)
        result = -1;
    close(fds[0]);
    return result;
}

} // namespace

int processExecCall(const char *const argv[], char *buffer, int length, int mergeStderr) {
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] != '/' || buffer == nullptr ||
        length < 1)
        return -1;
    return captureOutput(buffer, length, [argv, mergeStderr] {
        if (mergeStderr) {
            dup2(STDOUT_FILENO, STDERR_FILENO);
        } else {
            // Opened without close-on-exec, so the spare descriptor is closed after the copy; if
            // the open already landed on standard error, it must stay open.
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, STDERR_FILENO);
                if (null != STDERR_FILENO)
                    close(null);
            }
        }
        execv(argv[0], const_cast<char *const *>(argv));
    });
}

int rt_exit(int status, int *value) {
    // The low seven bits hold the ending signal, and bit 0x80 only marks a core dump. Status 256
    // is exit code 1; status 139 (0x8B) is signal 11.
    int low = status & 0x7F;
    if (low == 0) {
        if (value != nullptr)
            *value = (status >> 8) & 0xFF;
        return 0;
    }
    if (low >= 1 && low <= 126) {
        if (value != nullptr)
            *value = low;
        return 1;
    }
    if (low == 0x7F && (status & 0xFF) == 0x7F) {
        if (value != nullptr)
            *value = (status >> 8) & 0xFF;
        return -1;
    }
    return -1;
}

int OSFSTabAddFSM(const char *fsName) {
    return dmiAddFS(fsName);
}

int vudClose(uint64_t) {
    return 0;
}

char *vmprintf(unsigned size, const char *format, ...) {
    if (size == 0)
        size = 1;
    char *buffer = static_cast<char *>(VUD_CALLOC(1, size));
    if (buffer == nullptr) {
        osmerrno = OSM_NO_MEMORY;
        return nullptr;
    }
    unsigned bound = size < VMPRINTF_LIMIT ? size : VMPRINTF_LIMIT;
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, bound, format, args);
    va_end(args);
    if (length < 0) {
        VUD_FREE(buffer);
        return nullptr;
    }
    // vsnprintf returns the length the whole text needs, without the terminator. With a bound of
    // 20, 19 characters fit and 20 abort.
    if (static_cast<unsigned>(length) >= bound)
        textTooLong(buffer);
    return buffer;
}

char **tokens(char *text, int count) {
    if (count < 0)
        count = 0;
    auto **array = static_cast<char **>(
        VUD_CALLOC(count > 0 ? count : 1, static_cast<unsigned>(sizeof(char *))));
    if (array == nullptr) {
        osmerrno = OSM_NO_MEMORY;
        return nullptr;
    }
    // The empty literal is never written to: the loops stop at its terminator at once, and a zero
    // is stored only over a separator.
    char *p = text != nullptr ? text : const_cast<char *>("");
    for (int i = 0; i < count; i++) {
        while (*p == ' ' || *p == '\t')
            p++;
        // The pointers lead into the caller's text, which must outlive the array. "a  b" with a
        // count of 3 gives "a", "b" and "", and words beyond the count are left unsplit.
        array[i] = p;
        while (*p != '\0' && *p != ' ' && *p != '\t')
            p++;
        if (*p != '\0')
            *p++ = '\0';
    }
    return array;
}

char *fgetl(FILE *stream) {
    if (stream == nullptr)
        return nullptr;
    unsigned size = FGETL_STEP;
    char *text = static_cast<char *>(VUD_MALLOC(size));
    if (text == nullptr) {
        osmerrno = OSM_NO_MEMORY;
        return nullptr;
    }
    size_t used = 0;
    for (;;) {
        if (pkFgets(text + used, static_cast<int>(size - used), stream) == nullptr) {
            if (used == 0) {
                VUD_FREE(text);
                return nullptr;
            }
            break; // a last line without a newline
        }
        used += strlen(text + used);
        if (used > 0 && text[used - 1] == '\n') {
            text[--used] = '\0';
            break;
        }
        // A short last line without a newline comes through here as well; the next read then finds
        // nothing and ends the loop.
        if (used + 1 < size)
            continue; // a zero byte in the line: keep reading
        // Grows only when the buffer is full. A line of 100 characters passes through sizes 40, 80
        // and 120 and is then cut to 101 bytes.
        char *bigger = static_cast<char *>(VUD_REALLOC(text, size + FGETL_STEP));
        if (bigger == nullptr) {
            VUD_FREE(text);
            osmerrno = OSM_NO_MEMORY;
            return nullptr;
        }
        text = bigger;
        size += FGETL_STEP;
    }
    char *fitted = static_cast<char *>(VUD_REALLOC(text, static_cast<unsigned>(used + 1)));
    return fitted != nullptr ? fitted : text;
}

char *nextline(FILE *stream) {
    for (;;) {
        char *text = fgetl(stream);
        if (text == nullptr)
            return nullptr;
        line++;
        // Only the first character is tested, so a line of blanks, or one with a blank before "#",
        // is returned.
        if (text[0] != '\0' && text[0] != '#')
            return text;
        VUD_FREE(text);
    }
}

char *getl() {
    return fgetl(stdin);
}

char *strmcat(char *text, const char *tail) {
    size_t a = text != nullptr ? strlen(text) : 0;
    size_t b = tail != nullptr ? strlen(tail) : 0;
    if (a + b + 1 > 0xFFFFFFF0u) {
        osmerrno = OSM_NO_MEMORY;
        return nullptr;
    }
    // The block may move, so tail must not point into text.
    char *bigger = static_cast<char *>(VUD_REALLOC(text, static_cast<unsigned>(a + b + 1)));
    if (bigger == nullptr) {
        if (text != nullptr)
            VUD_FREE(text);
        osmerrno = OSM_NO_MEMORY;
        return nullptr;
    }
    if (text == nullptr)
        bigger[0] = '\0';
    // Overwrites the old terminator and copies the tail's own: "ab" and "cd" make 5 bytes.
    memcpy(bigger + a, tail != nullptr ? tail : "", b + 1);
    return bigger;
}

uint64_t mystrtoul(const char *text, char **end, int base) {
    const char *p = text;
    if (end != nullptr)
        *end = const_cast<char *>(text);
    if (p == nullptr)
        return 0;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    auto isHexPrefix = [](const char *q) {
        return q[0] == '0' && (q[1] == 'x' || q[1] == 'X');
    };
    // Base 0 takes the base from the prefix: "0x1F" is 31, "010" is 8 and "10" is 10. The octal
    // zero is not skipped, so that "0" alone still counts as a digit.
    if (base == 0) {
        if (isHexPrefix(p)) {
            base = 16;
            p += 2;
        } else if (*p == '0') {
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16 && isHexPrefix(p)) {
        p += 2;
    }
    if (base < 2 || base > 36)
        return 0;
    uint64_t value = 0;
    bool any = false, overflow = false;
    for (;; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'z')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'Z')
            d = *p - 'A' + 10;
        else
            break;
        if (d >= base)
            break;
        any = true;
        // After an overflow the digits are still consumed, so end points past the whole number.
        // The value is at most 32 bits wide before each step, so the 64-bit product cannot wrap.
        if (!overflow) {
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
            if (value > 0xFFFFFFFFull)
                overflow = true;
        }
    }
    // Without a digit, end keeps the start of the text, as set at the top, even if blanks, a sign
    // or "0x" were passed.
    if (!any)
        return 0;
    if (end != nullptr)
        *end = const_cast<char *>(p);
    if (overflow) {
        errno = ERANGE;
        value = 0xFFFFFFFFull;
    }
    // Negation is done in 64 bits: "-1" gives 18446744073709551615, not 4294967295.
    return negative ? static_cast<uint64_t>(0) - value : value;
}

int get_long(char **cursor, int64_t *value) {
    if (cursor == nullptr || *cursor == nullptr || value == nullptr)
        return -1;
    char *p = *cursor;
    while (*p == ' ' || *p == '\t')
        p++;
    *cursor = p;
    if (*p == '\0' || *p == '#')
        return -1;
    char *start = p;
    if (*p == '+' || *p == '-')
        p++;
    char *digits = p;
    while (*p >= '0' && *p <= '9')
        p++;
    if (p == digits)
        return -1;
    // The separator is overwritten, so the text must be writable. From "12 34" the value is 12 and
    // the cursor moves to "34"; "12x" fails with the cursor still at its "1".
    if (*p == ' ' || *p == '\t' || *p == '\n')
        *p++ = '\0';
    else if (*p != '\0')
        return -1;
    errno = 0;
    long long v = strtoll(start, nullptr, 10);
    // Values outside 32 bits are clamped, not refused: 3000000000 becomes 2147483647.
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    *value = static_cast<int32_t>(v);
    while (*p == ' ' || *p == '\t')
        p++;
    *cursor = p;
    return 0;
}

int get_int(char **cursor, char *value) {
    int64_t v = 0;
    int rc = get_long(cursor, &v);
    // Larger numbers are cut, not refused: 300 is stored as 44. On failure value is left alone.
    if (rc == 0 && value != nullptr)
        *value = static_cast<char>(v & 0xFF);
    return rc;
}

void delay(int milliseconds) {
    if (milliseconds <= 0)
        return;
    struct timeval tv;
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    // On Linux an interrupted select leaves the remaining time in tv, so the retry sleeps only for
    // the rest.
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {
    }
}
