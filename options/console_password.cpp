// Reading a password from the controlling terminal without echo.
#include "options/console_password.h"

#include "foundation/strings.h"
#include "messages/trace.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace {

// Reads one line into the caller's buffer, from standard input in script test mode or else from
// the terminal. The two public entries share one reader and differ only in upper-casing. The
// signal handler does nothing but set this flag; the read loop tests it, and after the cleanup it
// decides whether SIGINT is raised again.
volatile sig_atomic_t passwordInterrupted = 0;

void catchInterrupt(int) {
    passwordInterrupted = 1;
}

int readPassword(char *buffer, uint16_t size, bool upper) {
    if (buffer == nullptr || size == 0)
        return -1;
    buffer[0] = '\0';

    if (TEST_ENABLESCRIPTINPUT.set) {
        if (fgets(buffer, size, stdin) == nullptr) {
            buffer[0] = '\0';
        } else {
            size_t length = strlen(buffer);
            if (length > 0 && buffer[length - 1] == '\n')
                buffer[length - 1] = '\0';
        }
        if (upper)
            StrUpper7Bit(buffer);
        return 0;
    }

    fflush(stdout);
    FILE *tty = fopen("/dev/tty", "r");
    if (tty == nullptr)
        return -1;
    setvbuf(tty, nullptr, _IONBF, 0);

    // Cleared before the handler goes in, so an interrupt of an earlier read cannot end this one.
    passwordInterrupted = 0;
    struct sigaction catcher {};
    struct sigaction saved {};
    catcher.sa_handler = catchInterrupt;
    sigemptyset(&catcher.sa_mask);
    catcher.sa_flags = SA_NOCLDSTOP; // no SA_RESTART: the read must end
    sigaction(SIGINT, &catcher, &saved);

    int fd = fileno(tty);
    int rc = -1;
    struct termios mode {};
    if (tcgetattr(fd, &mode) == 0) {
        // Only the copy loses ECHO; mode keeps the settings as found for the second tcsetattr.
        struct termios quiet = mode;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (tcsetattr(fd, TCSANOW, &quiet) == 0) {
            size_t stored = 0;
            int c;
            while (!passwordInterrupted && (c = fgetc(tty)) != EOF && c != '\n') {
                // With size 4 this holds for stored 0, 1 and 2, leaving index 3 for the
                // terminator.
                if (stored + 1 < size)
                    buffer[stored++] = static_cast<char>(c);
            }
            buffer[stored] = '\0';
            rc = tcsetattr(fd, TCSANOW, &mode) == 0 ? 0 : -1;
        }
    }

    // Must come before kill, or the signal would only reach catchInterrupt again.
    sigaction(SIGINT, &saved, nullptr);
    fclose(tty);
    if (passwordInterrupted)
        kill(getpid(), SIGINT);
    if (rc != 0) {
        memset(buffer, 0, size);
        return -1;
    }
    if (upper)
        StrUpper7Bit(buffer);
    return 0;
}

} // namespace

int clUtReadPassword(char *buffer, uint16_t size) {
    return readPassword(buffer, size, true);
}

int clUtReadPasswordCS(char *buffer, uint16_t size) {
    return readPassword(buffer, size, false);
}
