// Whether the process may ask the terminal for a password.
#include "session/terminal_prompt.h"

#include "messages/trace.h"

#include <unistd.h>

int psCanPrompt() {
    if (TEST_ENABLESCRIPTINPUT.set)
        return 1;
    return getpgrp() == tcgetpgrp(STDIN_FILENO) ? 1 : 0;
}
