// Placeholder bodies of the argument-list forms of message formatting, used by
// the trace until the message layer provides its own (remove this file then).
#include <cstdarg>

int nlvsprintf(char **textOut, unsigned, va_list) {
    if (textOut)
        *textOut = nullptr;
    return 0;
}

int nlLogvsprintf(char **textOut, unsigned, va_list) {
    if (textOut)
        *textOut = nullptr;
    return 0;
}
