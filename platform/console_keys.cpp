/*
 * Polls standard input for one key, switching the terminal's input mode for a single read.
 */
#include "platform/console_keys.h"

#include <termios.h>
#include <unistd.h>

int psKeyhit(unsigned char *key) {
    if (tcgetpgrp(STDIN_FILENO) != getpgrp())
        return 0;
    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0)
        return 0;
    struct termios raw = saved;
    raw.c_lflag &= ~(ECHO | ICANON);
    // With VMIN and VTIME both 0, read returns at once, giving 0 bytes when no key is waiting.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return 0;
    unsigned char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    // Restored before n is tested, so both outcomes pass through it.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (n != 1)
        return 0;
    if (key)
        *key = c;
    return 1;
}

unsigned char psGetkey() {
    unsigned char key;
    while (!psKeyhit(&key))
        sleep(1);
    return key;
}

void psSuspendCPU(unsigned seconds) {
    sleep(seconds);
}
