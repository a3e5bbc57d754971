// Services of the space-management layer that the base layers call: the
// login callback, formatted text in fresh memory, and whether space
// management is installed.
#include "hsm/common/hsm_services.h"

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "hsm/common/shell_commands.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/console_password.h"
#include "session/terminal_prompt.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Kind 3: the password of the named user into the record's buffer.
int promptForPassword(loginStruct_t *login) {
    const char *name = login->slot[0].text;
    char *password = login->slot[1].text;
    uint16_t size = login->slot[2].u16;
    if (password == nullptr || size == 0)
        return 109;
    fflush(stdout);
    fflush(stderr);
    if (!psCanPrompt())
        return RC_LOGIN_NO_PROMPT;
    password[0] = '\0';
    nlfprintf(stderr, 11085, name ? name : "");
    fflush(stderr);
    int rc = clUtReadPassword(password, size);
    fputs("\n\n", stderr);
    if (rc != 0) {
        fputs("\n", stdout);
        nlprintf(1839);
        return RC_LOGIN_TTY_FAILED;
    }
    if (password[0] == '\0')
        return RC_LOGIN_NO_PROMPT;
    return 0;
}

} // namespace

// Kind 6: the messages of the reason code on standard error.
static int showStatusReport(const loginStruct_t *login) {
    struct ReasonMessages {
        int32_t reason;
        unsigned first, second;
    };
    static const ReasonMessages table[] = {
        {1, 1801, 1507}, {2, 1801, 0},
        {4, 5844, 0},    {5, 11313, 0},
        {6, 1144, 0},    {10, 1051, 0},
        {11, 1502, 0},   {12, 1503, 0},
        {13, 1507, 0},   {LOGIN_REASON_PSWD_FILE, 1834, 0},
        {15, 1262, 0},
    };
    int32_t reason = login->slot[0].i32;
    const char *text = login->slot[1].text ? login->slot[1].text : "";
    for (const ReasonMessages &m : table) {
        if (m.reason != reason)
            continue;
        nlfprintf(stderr, m.first, text);
        if (m.second != 0)
            nlfprintf(stderr, m.second, text);
        break;
    }
    return 0;
}

int gsLoginCallback(uint16_t request, loginStruct_t *login) {
    if (request != LOGIN_REQ_PASSWORD && request != LOGIN_REQ_STATUS)
        return 0;
    if (login == nullptr)
        return 109;
    if (request == LOGIN_REQ_STATUS)
        return showStatusReport(login);
    return promptForPassword(login);
}

int vudDestroySession(int) {
    return 0;
}

char *mprintf(const char *format, ...) {
    static_assert(MPRINTF_BUFFER_SIZE > 1);
    char *buffer = static_cast<char *>(VUD_MALLOC(MPRINTF_BUFFER_SIZE));
    if (buffer == nullptr) {
        osmerrno = OSM_NO_MEMORY;
        return nullptr;
    }
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, MPRINTF_BUFFER_SIZE, format, args);
    va_end(args);
    if (length < 0) {
        VUD_FREE(buffer);
        return nullptr;
    }
    if (static_cast<unsigned>(length) >= MPRINTF_BUFFER_SIZE - 1) {
        // A text this long means a caller lost control of its data: stop
        // before anything acts on a cut text.
        char *text = nullptr;
        nlLogMessage(&text, 9171, buffer);
        TRACE(TR_SM, "%s", text ? text : buffer);
        abort();
    }
    char *copy = StrDup(buffer);
    VUD_FREE(buffer);
    if (copy == nullptr)
        osmerrno = OSM_NO_MEMORY;
    return copy;
}

int vudTarnwellIsInstalled(const char *fsName) {
    struct stat st;
    if (stat(TARNWELL_RECALL_DAEMON, &st) != 0) {
        TRACE(TR_SM, "vudTarnwellIsInstalled: no.\n");
        return -1;
    }
    if (fsName == nullptr) {
        TRACE(TR_SM, "vudTarnwellIsInstalled: yes.\n");
        return 0;
    }
    // The file system's space-management state is not known to this layer
    // yet; a file system counts as not managed.
    int state = 0;
    TRACE(TR_SM, "vudTarnwellIsInstalled(%s): %s, tarnWellState(%d).\n", fsName,
          state != 0 ? "yes" : "no", state);
    return state != 0 ? 0 : -1;
}
