// Default stub size, word reader and dump size.
#include "hsm/migration/migration_helpers.h"

// Stateless helpers that work on the caller's own memory or on plain numbers.
int getStubSizeDefault(const char *, unsigned *size) {
    if (size != nullptr)
        *size = 0;
    return 0;
}

int getString(char **cursor, char **word) {
    if (cursor == nullptr || *cursor == nullptr || word == nullptr)
        return 0;
    char *p = *cursor;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '\0' || *p == '#' || *p == '\n') {
        *cursor = p;
        return 0;
    }
    *word = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n')
        p++;
    // The separator is overwritten and passed, but the final terminator is not, so the next call
    // returns 0.
    if (*p != '\0')
        *p++ = '\0';
    *cursor = p;
    return 1;
}

unsigned CalcDumpHexSize(unsigned n) {
    // For n = 17: (17 + 15) / 16 = 2 lines, hence 79 + 78 = 157.
    unsigned lines = n == 0 ? 1 : (n + 15) / 16;
    return 79 + 78 * (lines - 1);
}
