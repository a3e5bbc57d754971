// Console input and prompts.
#include "options/console_input.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termio.h>
#include <unistd.h>

#include "fileio/client_misc.h"
#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "hsm/common/hsm_services.h"
#include "messages/messages.h"
#include "options/error_reports.h"
#include "options/global_options.h"
#include "platform/console_keys.h"
#include "platform/processes.h"
#include "platform/signals.h"
#include "platform/stdio_wrappers.h"
#include "session/node_password.h"
#include "session/session_object.h"

// Handles what a command-line program exchanges with its terminal: secrets, replies, screen layout
// and waiting. Secrets are read from the terminal device with echo off, while ordinary replies
// come line by line from standard input and are matched against the letters of a message. The mode
// saved at start by clUtConsoleInit is what clUtConsoleTerm writes back, so the first must run
// before the second has any effect. A password read saves and restores its own mode and shares the
// interrupt flag with the handler clcutilCatch. The remaining functions work on what their callers
// pass in or act on the whole process.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Console state: the terminal mode read at start and whether it was read.
int consoleSaved = 0;
// Holds a mode only while consoleSaved is 1.
struct termio savedMode;
// Set by clcutilCatch while a password is read.
volatile sig_atomic_t interrupted = 0;

// Opens the terminal for reading, unbuffered; null when it cannot be opened.
FILE *openTerminal() {
    // Each call opens a stream of its own. Without buffering, stdio takes no characters past the
    // line being read, so whatever is typed ahead stays in the terminal for the next reader.
    FILE *tty = fopen(CL_TTY_PATH, "r");
    if (tty != nullptr)
        setvbuf(tty, nullptr, _IONBF, 0);
    return tty;
}

void closeTerminal(FILE *tty) {
    if (tty != stdin)
        fclose(tty);
}

// Reads characters into buffer until a newline, the end of input or an
// interrupt, keeping at most size - 1 of them.  0; -1 on a read error or when
// the input ended before anything was read.
int readTerminalLine(FILE *tty, char *buffer, unsigned size) {
    // The caller must give a size of at least 1, because the terminator is written at buffer[kept]
    // even when nothing was kept.
    unsigned kept = 0;
    bool gotAny = false;
    int rc = 0;
    while (!interrupted) {
        // Cleared before each read so that the EINTR test below sees the error of this fgetc and
        // not an older one.
        errno = 0;
        int c = fgetc(tty);
        if (c == EOF) {
            if (ferror(tty)) {
                if (errno == EINTR && !interrupted) {
                    // The error flag of a stream is sticky. Left set, it would make a later plain
                    // end of input look like a read error.
                    clearerr(tty);
                    continue; // another signal; keep reading
                }
                // An interrupt is not reported as a read error: rc stays 0 and readSecret raises
                // the signal again once the terminal is restored.
                if (!interrupted)
                    rc = -1;
            } else if (!gotAny) {
                rc = -1; // the input has ended: there is no answer to read
            }
            break;
        }
        // Input that ends after some characters still counts as an answer, and so does a bare
        // newline, which gives an empty string and 0.
        gotAny = true;
        if (c == '\n')
            break;
        // One byte is reserved for the terminator. With size 5, typing "abcdefg" keeps "abcd"; the
        // loop still consumes "efg" and the newline, so they do not turn up in the next read.
        if (kept + 1 < size)
            buffer[kept++] = static_cast<char>(c);
    }
    buffer[kept] = '\0';
    return rc;
}

// The password readers; upper 1 upper-cases the ASCII letters.
int readSecret(char *buffer, uint16_t size, bool upper) {
    if (buffer == nullptr || size == 0)
        return -1;
    buffer[0] = '\0';

    // Script input bypasses the terminal altogether: no mode change and no SIGINT handler, and a
    // final line without a newline is accepted.
    if (TEST_ENABLESCRIPTINPUT.set) {
        if (pkFgets(buffer, size, stdin) == nullptr) {
            buffer[0] = '\0';
            return -1;
        }
        size_t n = strlen(buffer);
        if (n > 0 && buffer[n - 1] == '\n')
            buffer[n - 1] = '\0';
        if (upper)
            StrUpper7Bit(buffer);
        return 0;
    }

    // A prompt that does not end in a newline may still sit in the buffer; it has to appear before
    // the read blocks.
    fflush(stdout);
    FILE *tty = openTerminal();
    if (tty == nullptr) {
        TRACE(TR_GENERAL, "Unable to open %s: errno %d\n", CL_TTY_PATH, errno);
        return -1;
    }
    int fd = fileno(tty);

    // Reset before the handler goes in, since a flag left over from an earlier read would end this
    // one at once.
    interrupted = 0;
    struct sigaction oldInt;
    // Fetches the current action without changing it, so that it can be put back after the read.
    sigaction(SIGINT, nullptr, &oldInt);
    install_sig_handler(SIGINT, clcutilCatch);

    int rc = -1;
    struct termio mode;
    if (ioctl(fd, TCGETA, &mode) == 0) {
        // Only the copy is altered; mode keeps the original settings for the restore.
        struct termio quiet = mode;
        // Echo alone is turned off. The terminal's line editing keeps its setting, so the erase
        // key works as before.
        quiet.c_lflag &= static_cast<unsigned short>(~ECHO);
        if (ioctl(fd, TCSETA, &quiet) == 0) {
            rc = readTerminalLine(tty, buffer, size);
            // The mode is restored after every outcome of the read, including errors and
            // interrupts. If that fails, the whole call fails and the text is wiped below, even
            // when the line itself was read well.
            if (ioctl(fd, TCSETA, &mode) != 0)
                rc = -1;
        }
    }

    // The old action comes back after the echo setting and before the signal is raised again. In
    // the other order, a second Ctrl-C could end the process with echo still off.
    sigaction(SIGINT, &oldInt, nullptr);
    closeTerminal(tty);
    if (rc != 0)
        explicit_bzero(buffer, size);

    // The handler swallowed the signal, so it is sent again and now meets the caller's own action,
    // which by default ends the process.
    if (interrupted)
        kill(getpid(), SIGINT);
    if (rc == 0 && upper)
        StrUpper7Bit(buffer);
    return rc;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The reply as a number of 0 or more when it holds only decimal digits.
bool wholeNumber(const char *reply, int *value) {
    // An empty string would yield 0; CheckResp calls this only when the reply starts with a digit.
    // The limit is tested after each digit: 2147483647 is accepted, 2147483648 is refused.
    long v = 0;
    for (const char *p = reply; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        if (v > INT_MAX)
            return false;
    }
    *value = static_cast<int>(v);
    return true;
}

} // namespace

// ---- Terminal mode ------------------------------------------------------------

int clUtConsoleInit() {
    // Cleared first, so that after a failed open or mode read clUtConsoleTerm does nothing.
    consoleSaved = 0;
    FILE *tty = openTerminal();
    if (tty == nullptr)
        return 0;
    if (ioctl(fileno(tty), TCGETA, &savedMode) == 0)
        consoleSaved = 1;
    closeTerminal(tty);
    return 0;
}

void clUtConsoleTerm() {
    if (!consoleSaved)
        return;
    FILE *tty = openTerminal();
    if (tty == nullptr)
        return;
    int fd = fileno(tty);
    // Setting the mode from a background process group would normally raise SIGTTOU and stop the
    // process, so a background job leaves the terminal alone.
    if (getpgrp() == tcgetpgrp(fd))
        ioctl(fd, TCSETA, &savedMode);
    closeTerminal(tty);
}

int clConsoleInit(void *) {
    clUtConsoleInit();
    return 0;
}

void clConsoleTerm() {
    clUtConsoleTerm();
}

// ---- Passwords ------------------------------------------------------------------

int clUtReadPassword(char *buffer, uint16_t size) {
    return readSecret(buffer, size, true);
}

int clUtReadPasswordCS(char *buffer, uint16_t size) {
    return readSecret(buffer, size, false);
}

// ---- Replies ----------------------------------------------------------------------

int ReadAnswer(char *out, int length) {
    char line[80];
    if (pkFgets(line, sizeof line, stdin) == nullptr) {
        if (out != nullptr && length >= 0)
            out[0] = '\0';
        return -1;
    }
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        line[--n] = '\0';
    const char *start = line;
    while (isBlank(*start))
        start++;
    // The line has been consumed by now even when there is nowhere to put it, so a caller can pass
    // null to skip one.
    if (out == nullptr || length < 0)
        return 0;
    size_t copy = strlen(start);
    // Truncates to the caller's length: "  yes" with length 2 gives "ye". The terminators below
    // need out to hold length + 1 bytes.
    if (copy > static_cast<size_t>(length))
        copy = static_cast<size_t>(length);
    memcpy(out, start, copy);
    out[copy] = '\0';
    out[length] = '\0';
    return 0;
}

int CheckResp(unsigned number, char *outText) {
    fflush(stdout);
    char letters[16] = {0};
    if (nlresponse(number, letters) != 0)
        return 0;
    // Caps the set at 14 letters and guarantees a terminator for the loops below.
    letters[14] = '\0';
    if (letters[0] == '\0')
        return 0;
    // Letters and replies are both upper-cased for the comparison, so "y" matches the letter Y.
    StrUpper7Bit(letters);

    // The choices named by the retry message: "Y, N" and the like.
    std::string choices;
    for (const char *l = letters; *l != '\0'; l++) {
        if (!choices.empty())
            choices += ", ";
        if (*l == '\n') {
            char *enter = nullptr;
            nlMessage(&enter, MSG_ENTER_KEY_NAME);
            if (enter != nullptr) {
                choices += enter;
                VUD_FREE(enter);
            }
        } else {
            choices += *l;
        }
    }

    for (;;) {
        char reply[82];
        if (ReadAnswer(reply, 81) != 0) {
            TRACE(TR_GENERAL, "CheckResp: end of input, no choice for message %u\n", number);
            return 0;
        }
        size_t length = strlen(reply);
        // Letters are tried in message order and the first match wins. As "*" accepts every reply,
        // even an empty one, letters placed after it are never reached.
        for (int i = 0; letters[i] != '\0'; i++) {
            char letter = letters[i];
            if (length == 1 && ToUpper(reply[0]) == letter)
                return i + 1;
            if (letter == '\n' && length == 0)
                return i + 1;
            if (letter == '*') {
                // The reply is copied as typed, not upper-cased. It can be 79 characters long, so
                // outText needs 80 bytes.
                if (outText != nullptr)
                    strcpy(outText, reply);
                // Adding 256 keeps these results apart from the letter positions: a reply starting
                // with "a" (97) returns 353. The cast keeps bytes above 127 from turning negative.
                return static_cast<unsigned char>(reply[0]) + 256;
            }
            if (letter == '#' && reply[0] >= '0' && reply[0] <= '9') {
                int value;
                // Typing 12 returns -12, away from the positive letter results. A reply such as
                // "12x", or a number above INT_MAX, leaves the letter loop and brings up the retry
                // message.
                if (wholeNumber(reply, &value))
                    return -value;
                break;
            }
        }
        nlprintf(MSG_INVALID_RESPONSE, choices.c_str());
        fflush(stdout);
    }
}

int PromptYN() {
    nlprintf(MSG_CONTINUE_YN);
    fflush(stdout);
    return CheckResp(MSG_CONTINUE_YN, nullptr) == 1 ? 1 : 0;
}

// ---- Console size and screen --------------------------------------------------------

void clUtGetScreenSize(int *rows, int *columns) {
    if (rows == nullptr || columns == nullptr)
        return;
    struct stat out = {};
    bool known = fstat(STDOUT_FILENO, &out) == 0;
    struct stat console = {};
    bool consoleKnown = stat("/dev/console", &console) == 0;
    // The console is the same file as "/dev/console": device and inode, since
    // inode numbers alone repeat across file systems (a pseudo-terminal may
    // carry the console's inode number).
    bool isConsole =
        known && consoleKnown && out.st_ino == console.st_ino && out.st_dev == console.st_dev;
    if (known && (S_ISREG(out.st_mode) || S_ISFIFO(out.st_mode) || isConsole)) {
        *rows = 23;
        *columns = 800;
        return;
    }
    *rows = 23;
    *columns = 79;
    struct winsize size = {};
    // A terminal may answer the request with a size of zero; the defaults set above then stand, so
    // callers do not lay out lists for zero columns.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row != 0 && size.ws_col != 0) {
        *rows = size.ws_row;
        *columns = size.ws_col;
    }
}

void clcGetScreenSize(int *rows, int *columns) {
    clUtGetScreenSize(rows, columns);
}

int ClearScrn() {
    // The argument vector takes writable strings, hence the local copies. The sizeof includes the
    // terminator.
    char program[sizeof CL_TPUT_PATH];
    memcpy(program, CL_TPUT_PATH, sizeof program);
    char clear[] = "clear";
    char *argv[] = {program, clear, nullptr};
    fflush(stdout);
    // Null is the value of SIG_DFL. If SIGCHLD were ignored, the system would reap the child
    // itself and waitpid would fail with ECHILD instead of giving the exit status.
    pkInstallSignalHandler(SIGCHLD, nullptr);
    int pid = SpawnTask(argv);
    if (pid == -1)
        return 901;
    int status = 0;
    pid_t r;
    // A signal arriving during the wait does not end it; any other failure does.
    while ((r = waitpid(pid, &status, 0)) == -1 && errno == EINTR) {
    }
    if (r == -1)
        return 131;
    return psDecodeWaitStatus(status);
}

int clUtIsStdinRedirected() {
    return isatty(STDIN_FILENO) ? 0 : 1;
}

int clUtIsStdoutRedirected() {
    return isatty(STDOUT_FILENO) ? 0 : 1;
}

int clUtUseFget() {
    if (optionsP == nullptr || optionsP->editor == 0)
        return 1;
    return clUtIsStdinRedirected();
}

// ---- Wait callback ------------------------------------------------------------------

// Formats message number with its inserts and writes it to standard output.
static void showOnStdout(unsigned number, ...) {
    va_list ap;
    va_start(ap, number);
    char *text = nullptr;
    nlvsprintf(&text, number, ap);
    va_end(ap);
    if (text != nullptr) {
        fputs(text, stdout);
        VUD_FREE(text);
    }
    fflush(stdout);
}

int clcSleepCallbackFunc(short kind, void *timer, void *status) {
    auto *st = static_cast<clcSleepStatus *>(status);
    // Without a status record nothing is shown, but the quit key still works, because quiet and
    // progress both count as off.
    bool quiet = st != nullptr && st->quiet != 0;
    bool progress = st != nullptr && st->showProgress != 0;
    switch (kind) {
    case 0:
        if (!quiet && progress)
            showOnStdout(MSG_WAIT_START);
        break;
    case 1: {
        unsigned char key = 0;
        // The quiet test comes first, so a quiet wait does not take keystrokes meant for someone
        // else.
        if (!quiet && psKeyhit(&key) && (key == 'Q' || key == 'q'))
            return CL_WAIT_QUIT;
        break;
    }
    case 2:
        if (!quiet && progress) {
            unsigned hours = 0, minutes = 0, seconds = 0;
            dsFormatTime(dsTimeRemaining(timer), &hours, &minutes, &seconds);
            char *text = nullptr;
            nlsprintf(&text, MSG_WAIT_REMAINING, hours, minutes, seconds);
            if (text != nullptr) {
                // The number of characters written goes to doBackSpace, so that the next time left
                // is written over this one.
                uint8_t written = putString(reinterpret_cast<uint8_t *>(text));
                doBackSpace(written, 0);
                VUD_FREE(text);
            }
            fflush(stdout);
        }
        break;
    case 3:
        if (!quiet && progress)
            showOnStdout(MSG_WAIT_ENDED);
        break;
    case 5:
        // Runs in quiet waits too, since this step paces the wait and shows nothing.
        psSuspendCPU(1);
        break;
    default:
        break;
    }
    return CL_WAIT_GO_ON;
}

// ---- Administrative user and password ---------------------------------------------------

// Buffers of the administrative prompt: 64 characters and the terminator.
constexpr uint16_t CL_ADMIN_TEXT = 64;

int clPromptForAdminUser(Sess_o *session, int *prompted) {
    TRACE(TR_ENTER, "=========> Entering clPromptForAdminUser()\n");
    if (prompted != nullptr && *prompted == 1)
        return 0;
    if (session == nullptr)
        return 109;

    // Each buffer has one zeroed byte beyond the 64 characters, which keeps a name of full length
    // terminated.
    char nodeName[CL_ADMIN_TEXT + 1] = {};
    if (optionsP != nullptr)
        StrnCpy(nodeName, optionsP->nodename, CL_ADMIN_TEXT);
    char loginName[CL_ADMIN_TEXT + 1] = {};
    char userName[CL_ADMIN_TEXT + 1] = {};
    char password[CL_ADMIN_TEXT + 1] = {};
    uint32_t context = session->loginContext;
    int32_t verdictFlag = session->sessGetUint8(56) == 0 ? 1 : 0;

    // The user name and the password through the login callback.
    loginStruct_t ask = {};
    const char *known = session->sessGetString(63);
    // The slots are positional and their layout depends on the request. A known login name adds
    // two slots and shifts all later ones, making 15 used slots instead of 13, so the order of
    // these assignments must not change.
    unsigned i = 0;
    uint16_t request;
    ask.slot[i++].text = nodeName;
    ask.slot[i++].u16 = CL_ADMIN_TEXT;
    if (known != nullptr && known[0] != '\0') {
        request = LOGIN_REQ_ADMIN;
        StrnCpy(loginName, known, CL_ADMIN_TEXT);
        ask.slot[i++].text = loginName;
        ask.slot[i++].u16 = CL_ADMIN_TEXT;
    } else {
        request = LOGIN_REQ_NODE_ADMIN;
    }
    ask.slot[i++].text = userName;
    ask.slot[i++].u16 = CL_ADMIN_TEXT;
    ask.slot[i++].ptr = nullptr;
    ask.slot[i++].u16 = 0;
    ask.slot[i++].i32 = 0;
    ask.slot[i++].text = password;
    ask.slot[i++].u16 = CL_ADMIN_TEXT;
    ask.slot[i++].i32 = 1;
    ask.slot[i++].u32 = context;
    ask.slot[i++].i32 = 1;
    ask.slot[i++].i32 = verdictFlag;
    gsLoginCallback(request, &ask);

    // An empty answer for the user falls back to the node name. This must precede the session
    // calls and the password request, which both use userName.
    if (userName[0] == '\0')
        StrnCpy(userName, nodeName, CL_ADMIN_TEXT);
    session->sessSetBool(55, 1);
    session->sessSetUint8(54, 2);
    session->sessSetString(57, userName);

    // The second request works on the same password buffer as the first, so it sees whatever the
    // first one left there.
    loginStruct_t prompt = {};
    prompt.slot[0].text = userName;
    prompt.slot[1].text = password;
    prompt.slot[2].u16 = CL_ADMIN_TEXT;
    prompt.slot[3].u32 = context;
    prompt.slot[4].i32 = 0;
    prompt.slot[5].i32 = 1;
    int rc = gsLoginCallback(LOGIN_REQ_PASSWORD, &prompt);

    session->sessSetPassword(password);
    // Wiped only after the session has been given the password. explicit_bzero is used because a
    // plain memset of a buffer that is not read again may be optimized away.
    explicit_bzero(password, sizeof password);
    // Set whatever rc says, so a later call with the same flag returns 0 without asking again.
    if (prompted != nullptr)
        *prompted = 1;
    return rc;
}

int SetPassword(cliType_t, char **arguments, uint16_t count, Sess_o *session) {
    if (count >= 3) {
        nlfprintf(stderr, MSG_TOO_MANY_PASSWORD_ARGS);
        return 1;
    }
    // A missing argument is passed on to NewPassword as null: with one argument the old password
    // is given and the new one is null.
    char *oldPassword = count >= 1 && arguments != nullptr ? arguments[0] : nullptr;
    char *newPassword = count == 2 && arguments != nullptr ? arguments[1] : nullptr;
    if (oldPassword != nullptr)
        StrUpper7Bit(oldPassword);
    if (newPassword != nullptr)
        StrUpper7Bit(newPassword);
    return NewPassword(session, oldPassword, newPassword);
}

// ---- Parsing space --------------------------------------------------------------------

template <typename Ch>
static int growParsingSpace(Ch ***array, int *count, int *capacity, int freeTexts) {
    // A null array means a fresh start, whatever capacity held before. The failure path below
    // leaves the array null, so a later call can begin again.
    if (*array == nullptr) {
        *capacity = CL_PARSING_SPACE_STEP;
        *array = static_cast<Ch **>(VUD_CALLOC(CL_PARSING_SPACE_STEP, sizeof(Ch *)));
        return *array == nullptr ? 102 : 0;
    }
    // Meant to be called before each text is stored: on a result of 0, slot *count exists.
    if (*count < *capacity)
        return 0;
    int grown = *capacity + CL_PARSING_SPACE_STEP;
    auto *bigger = static_cast<Ch **>(
        VUD_REALLOC(*array, static_cast<unsigned>(grown * static_cast<int>(sizeof(Ch *)))));
    // A failed realloc leaves the old block allocated, so it is still valid to walk and must be
    // freed here.
    if (bigger == nullptr) {
        if (freeTexts)
            for (int i = 0; i < *count; i++)
                if ((*array)[i] != nullptr)
                    VUD_FREE((*array)[i]);
        VUD_FREE(*array);
        *array = nullptr;
        *count = 0;
        return 102;
    }
    // The added slots come back uninitialized. Growing from 20 to 40 clears slots 20 to 39, which
    // keeps unused slots null as in the first array.
    for (int i = *count; i < grown; i++)
        bigger[i] = nullptr;
    *array = bigger;
    *capacity = grown;
    return 0;
}

int clGetParsingSpace(char ***array, int *count, int *capacity, int freeTexts) {
    return growParsingSpace(array, count, capacity, freeTexts);
}

int clGetParsingSpace(wchar_t ***array, int *count, int *capacity, int freeTexts) {
    return growParsingSpace(array, count, capacity, freeTexts);
}

// ---- Exit and signal hooks --------------------------------------------------------------

void clOutOfMemory(int line) {
    printf("CRITICAL ERROR: unable to allocate memory for initialization.\n");
    printf("                file (%s), line (%d)\n", "clcutil", line);
    fflush(stdout);
    vudFreeMemoryList();
    exit(12);
}

void clUtCleanUp() {
    pkInstallSignalHandler(SIGINT, SIG_IGN);
    pkInstallSignalHandler(SIGQUIT, SIG_IGN);
    pkInstallSignalHandler(SIGTERM, SIG_IGN);
}

void clUtExit(int code) {
    exit(code);
}

int clUtCanPrintInCleanUp() {
    return 1;
}

int clUtExitingNotification(int) {
    return 0;
}

// Does no more than set the flag, as little else is permitted in a signal handler;
// readTerminalLine tests it before each character.
void clcutilCatch(int) {
    interrupted = 1;
}

void SwitchProcess(short) {}
