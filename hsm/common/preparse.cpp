// The generic options of a space-management command line.
#include "hsm/common/preparse.h"

#include <cstdio>
#include <cstring>

#include "foundation/tokens.h"
#include "messages/messages.h"
#include "options/global_options.h"
#include "options/option_object.h"

namespace {

// Offers the generic options on a command line to the client options object through one table,
// which says in which pass each keyword is taken. PreParseCmdLine first checks every argument's
// length, then splits each one that starts with "-" and passes matches on. It stops at the first
// option refused.
struct GenericKeyword {
    const char *keyword;
    int minimum;
    int firstPass;  // taken before the option files
    int secondPass; // taken after them
};

// TRACEFILE and TRACEFLAGS need 7 characters because they share the first six, "TRACEF"; TRACEMAX
// already differs at its sixth.
const GenericKeyword genericKeywords[] = {
    {"TRACEFILE", 7, 1, 0},  {"TRACEFLAGS", 7, 0, 1},    {"TRACEMAX", 6, 1, 1},
    {"TESTFLAGS", 5, 1, 1},  {"ERRORLOGNAME", 9, 1, 1},
};

} // namespace

void hsmSplitArgument(const char *arg, char *keyword, char *value) {
    snprintf(keyword, HSM_ARG_BUFFER_SIZE, "%s", arg != nullptr ? arg : "");
    value[0] = '\0';
    char *eq = strchr(keyword, '=');
    if (eq != nullptr) {
        *eq = '\0';
        snprintf(value, HSM_ARG_BUFFER_SIZE, "%s", eq + 1);
    }
    // Runs after the cut at "=", so the value keeps its case.
    for (char *p = keyword; *p != '\0'; p++)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
}

int PreParseCmdLine(int argc, char **argv, int firstPass) {
    if (argc <= 1 || argv == nullptr)
        return 0;
    // A separate loop, so an overlong argument anywhere returns before any option has been
    // applied.
    for (int i = 1; i < argc; i++) {
        if (argv[i] != nullptr && strlen(argv[i]) > HSM_MAX_ARG_LEN) {
            nlfprintf(stderr, 1246, HSM_ARG_BUFFER_SIZE);
            return HSM_RC_ARG_TOO_LONG;
        }
    }
    for (int i = 1; i < argc; i++) {
        if (argv[i] == nullptr || argv[i][0] != '-')
            continue;
        char keyword[HSM_ARG_BUFFER_SIZE];
        char value[HSM_ARG_BUFFER_SIZE];
        hsmSplitArgument(argv[i], keyword, value);
        // Skips the dash: "-tracefile=/tmp/x" gives TRACEFILE and "/tmp/x".
        char *word = keyword + 1;
        bool taken = false;
        for (const GenericKeyword &g : genericKeywords) {
            if ((firstPass ? g.firstPass : g.secondPass) && Abbrev(word, g.keyword, g.minimum)) {
                taken = true;
                break;
            }
        }
        if (!taken || optionsP == nullptr)
            continue;
        int rc = optionsP->optValidateOptionCL(value, word, 0, 1, 8);
        if (rc != 0) {
            nlfprintf(stderr, 1107, argv[i]);
            return rc;
        }
    }
    return 0;
}
