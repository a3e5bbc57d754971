// DisplayShellRC: turns a script's return-code file into a message.
#include "foundation/script_result.h"

#include "messages/messages.h"
#include "platform/stdio_wrappers.h"

#include <cctype>
#include <climits>
#include <cstdio>

namespace {

// The decimal number at the start of the file (after white space); false
// when there is none.  A number too large for an int is held at the limit.
bool readNumber(FILE *file, int *number) {
    int c = getc(file);
    while (c != EOF && isspace(c))
        c = getc(file);
    bool negative = false;
    if (c == '-' || c == '+') {
        negative = c == '-';
        c = getc(file);
    }
    if (c == EOF || !isdigit(c)) {
        if (c != EOF)
            ungetc(c, file);
        return false;
    }
    long long value = 0;
    while (c != EOF && isdigit(c)) {
        if (value <= INT_MAX)
            value = value * 10 + (c - '0');
        c = getc(file);
    }
    if (c != EOF)
        ungetc(c, file);
    if (value > INT_MAX)
        value = INT_MAX;
    *number = static_cast<int>(negative ? -value : value);
    return true;
}

} // namespace

void DisplayShellRC(const char *rcFile) {
    FILE *file = rcFile ? pkFopen(rcFile, "r") : nullptr;
    if (!file) {
        nlprintf(7956);
        return;
    }
    int number = 0;
    if (!readNumber(file, &number)) {
        nlprintf(7956);
        fclose(file);
        return;
    }
    switch (number) {
    case 40:
        nlprintf(7946);
        break;
    case 41:
        nlprintf(7947);
        break;
    case 42:
        nlprintf(7948);
        break;
    case 43:
        nlprintf(7949);
        break;
    case 46:
        nlprintf(7950);
        break;
    case 48:
        nlprintf(7952, "iscsi-initiator-utils");
        break;
    case 50: {
        // The rest of the line with its line end; a number at the very end
        // of the file still ends the message's line.
        char text[1023];
        if (!fgets(text, sizeof text, file))
            nlprintf(7951, "\n");
        else
            nlprintf(7951, text);
        break;
    }
    case 51:
        nlprintf(7952, "lsscsi package");
        break;
    case 52:
        nlprintf(7952, "openssh-clients");
        break;
    case 53:
        nlprintf(7952, "util-linux");
        break;
    case 54:
        nlprintf(7952, "open-iscsi");
        break;
    case 55:
        nlprintf(7952, "scsi");
        break;
    case 56:
        nlprintf(7952, "openssh");
        break;
    case 57:
        nlprintf(7954);
        break;
    case 58:
        nlprintf(7957);
        break;
    case 60:
        nlprintf(7955);
        break;
    default:
        nlprintf(7953, number);
        break;
    }
    fclose(file);
}
