// Line reader for option, list and configuration files.
#include "foundation/line_reader.h"

#include "foundation/strings.h"

#include <climits>

FILE *utFileOpen(const char *path, const char *mode, int *rc, int *) {
    if (path == nullptr || mode == nullptr)
        return nullptr;
    FILE *f = fopen(path, mode);
    if (f != nullptr && rc != nullptr)
        *rc = 0;
    return f;
}

char *utGetNextLine(char *buf, unsigned size, FILE *f, int *lineNumber, int, int) {
    // fgets into fewer than two bytes reads nothing and would never reach
    // the end of the file.
    if (buf == nullptr || f == nullptr || size < 2)
        return nullptr;
    int chunk = size > INT_MAX ? INT_MAX : (int)size;
    while (fgets(buf, chunk, f) != nullptr) {
        if (lineNumber != nullptr)
            (*lineNumber)++;
        unsigned length = StrLen(buf);
        if (length > 0 && (buf[length - 1] == '\n' || buf[length - 1] == '\r'))
            buf[length - 1] = '\0';
        const char *p = buf;
        while (*p && IsSpace(*p))
            p++;
        if (*p == '\0' || *p == '*')
            continue;
        return buf;
    }
    return nullptr;
}
