// The login callback of the space-management programs and the command that
// changes the server password.  Prompts and reports of a dialog go to
// standard error; passwords are read without echo and never traced.
#include "hsm/common/console_login.h"

#include <cstdio>
#include <cstring>

#include "foundation/dates.h"
#include "hsm/common/hsm_check_session.h"
#include "hsm/common/hsm_global_cb.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/console_input.h"
#include "options/console_password.h"
#include "options/error_reports.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "session/session_object.h"
#include "session/terminal_prompt.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Set by a confirmed new password; unlike passwordEntered not by a plain
// password prompt.
int newPasswordTyped = 0;

void wipe(void *buffer, size_t size) {
    if (buffer != nullptr && size > 0)
        explicit_bzero(buffer, size);
}

void markPasswordEntered() {
    HSMGlobalCB::GetHsmCB()->passwordEntered = 1;
}

// One line from standard input into buffer (size bytes with the
// terminator); the rest of a longer line is read and dropped, the newline
// is not kept.
void readLine(char *buffer, unsigned size) {
    unsigned kept = 0;
    for (;;) {
        int c = getc(stdin);
        if (c == EOF || c == '\n')
            break;
        if (kept + 1 < size)
            buffer[kept++] = static_cast<char>(c);
    }
    buffer[kept] = '\0';
}

void upper7(char *text) {
    for (char *p = text; *p != '\0'; p++)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
}

// The password of name into buffer (size bytes).
int readPassword(const char *name, char *buffer, uint16_t size) {
    if (buffer == nullptr || size == 0)
        return 109;
    fflush(stdout);
    fflush(stderr);
    if (!psCanPrompt())
        return RC_LOGIN_NO_PROMPT;
    buffer[0] = '\0';
    nlfprintf(stderr, 11085, name != nullptr ? name : "");
    fflush(stderr);
    int rc = clUtReadPassword(buffer, size);
    fputs("\n\n", stderr);
    if (rc != 0) {
        fputs("\n", stdout);
        nlprintf(1839);
        return RC_LOGIN_TTY_FAILED;
    }
    if (buffer[0] == '\0')
        return RC_LOGIN_NO_PROMPT;
    markPasswordEntered();
    return 0;
}

// Kind 1: the node name when the record has none yet.
int askNodeName(loginStruct_t *login) {
    char *node = login->slot[0].text;
    if (node == nullptr)
        return 109;
    if (node[0] != '\0')
        return 0;
    nlfprintf(stderr, 11083);
    fflush(stderr);
    readLine(node, LOGIN_NODE_SIZE);
    upper7(node);
    fputs("\n", stderr);
    return 0;
}

// Kinds 2 and 4: slot 0 the name, 1 the current password, 2 the new one,
// 3 the size of both buffers.
int askExpired(loginStruct_t *login) {
    const char *name = login->slot[0].text;
    char *current = login->slot[1].text;
    char *fresh = login->slot[2].text;
    uint16_t size = login->slot[3].u16;
    if (current == nullptr || fresh == nullptr || size == 0)
        return 109;
    nlfprintf(stderr, 11344);
    if (optionsP != nullptr && optionsP->passwordaccess == 1 && !optionsP->virtualNodeSet)
        nlfprintf(stderr, 1835, optionsP->servername);
    int rc = readPassword(name, current, size);
    if (rc != 0)
        return rc;
    return hsmReadNewPassword(11345, fresh, size);
}

int askNewPassword(loginStruct_t *login) {
    const char *name = login->slot[0].text;
    char *current = login->slot[1].text;
    char *fresh = login->slot[2].text;
    uint16_t size = login->slot[3].u16;
    if (current == nullptr || fresh == nullptr || size == 0)
        return 109;
    if (current[0] == '\0') {
        int rc = readPassword(name, current, size);
        if (rc != 0)
            return rc;
    }
    if (fresh[0] == '\0')
        return hsmReadNewPassword(11345, fresh, size);
    return 0;
}

// Kind 5: slot 0 the node, 1 the password buffer, 2 its size, 3 the
// contact buffer, 4 its size.
int askRegistration(loginStruct_t *login) {
    const char *node = login->slot[0].text;
    char *password = login->slot[1].text;
    uint16_t size = login->slot[2].u16;
    char *contact = login->slot[3].text;
    unsigned contactSize = login->slot[4].u16 != 0 ? login->slot[4].u16 : LOGIN_CONTACT_SIZE;
    if (password == nullptr || size == 0 || contact == nullptr)
        return 109;
    if (contactSize > LOGIN_CONTACT_SIZE)
        contactSize = LOGIN_CONTACT_SIZE;
    nlfprintf(stderr, 11329, node != nullptr ? node : "");
    int rc = hsmReadNewPassword(11086, password, size);
    if (rc != 0)
        return rc;
    nlfprintf(stderr, 11087);
    fflush(stderr);
    readLine(contact, contactSize);
    fputs("\n", stderr);
    return 0;
}

// Kind 6: the messages of the reason code on standard error.
int showStatusReport(const loginStruct_t *login) {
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

// Kind 7: slot 1 the server's name, 2 its type, 3 the compression byte, 4
// and 5 the server's date and the last access (nfDate), 6 the server's
// version, release, level and sub-level (four u16).
int showSignOnReport(const loginStruct_t *login) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    bool wanted = (cb->verbose && cb->commandId != 28) || (cb->commandId == 18 && cb->mgmtClass);
    if (!wanted)
        return 0;
    const char *name = login->slot[1].text ? login->slot[1].text : "";
    const char *type = login->slot[2].text ? login->slot[2].text : "";
    const auto *level = static_cast<const uint16_t *>(login->slot[6].ptr);
    nlprintf(11109);
    nlprintf(11110, name, type);
    if (level != nullptr)
        nlprintf(11111, level[0], level[1], level[2], level[3]);
    uint16_t compression = login->slot[3].u16;
    if (compression == 1)
        nlprintf(11114);
    else if (compression == 2)
        nlprintf(11115);
    for (int k = 0; k < 2; k++) {
        auto *date = static_cast<nfDate *>(login->slot[4 + k].ptr);
        if (date == nullptr)
            continue;
        char day[DATE_TEXT_SIZE] = {}, time[DATE_TEXT_SIZE] = {};
        dateFmt(date, day, time);
        nlprintf(k == 0 ? 11112 : 11113, day, time);
    }
    return 0;
}

} // namespace

int hsmReadNewPassword(unsigned promptMessage, char *buffer, uint16_t size) {
    if (buffer == nullptr || size == 0)
        return 109;
    char confirm[LOGIN_CONFIRM_SIZE];
    int rc = RC_LOGIN_NEW_PSWD_FAILED;
    for (int attempt = 0; attempt < 3; attempt++) {
        fflush(stdout);
        nlfprintf(stderr, promptMessage);
        fflush(stderr);
        if (clUtReadPassword(buffer, size) != 0) {
            fputs("\n", stderr);
            rc = RC_LOGIN_TTY_FAILED;
            break;
        }
        fputs("\n", stderr);
        nlfprintf(stderr, 11346);
        fflush(stderr);
        int confirmed = clUtReadPassword(confirm, sizeof confirm);
        fputs("\n", stderr);
        if (confirmed != 0) {
            rc = RC_LOGIN_TTY_FAILED;
            break;
        }
        if (strcmp(buffer, confirm) == 0) {
            if (buffer[0] != '\0') {
                rc = 0;
                break;
            }
            nlfprintf(stderr, 1051);
        } else {
            nlfprintf(stderr, 11311);
        }
    }
    wipe(confirm, sizeof confirm);
    if (rc != 0) {
        wipe(buffer, size);
        return rc;
    }
    markPasswordEntered();
    newPasswordTyped = 1;
    return 0;
}

int hsmNewPasswordEntered() {
    return newPasswordTyped;
}

int gsLoginCallback(uint16_t request, loginStruct_t *login) {
    if (request < LOGIN_REQ_LOGON || request > LOGIN_REQ_CONNECTION)
        return 0;
    if (login == nullptr)
        return 109;
    switch (request) {
    case LOGIN_REQ_LOGON:
        return askNodeName(login);
    case LOGIN_REQ_PSWD_EXPIRED:
        return askExpired(login);
    case LOGIN_REQ_PASSWORD:
        return readPassword(login->slot[0].text, login->slot[1].text, login->slot[2].u16);
    case LOGIN_REQ_NEW_PASSWORD:
        return askNewPassword(login);
    case LOGIN_REQ_REGISTER:
        return askRegistration(login);
    case LOGIN_REQ_STATUS:
        return showStatusReport(login);
    case LOGIN_REQ_SIGNON_REPORT:
        return showSignOnReport(login);
    default:
        // The connection information is shown by the session layer's own
        // report; nothing to ask.
        return 0;
    }
}

int QvcMigPasswd(Sess_o *session) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    if (cb->help) {
        nlfprintf(stderr, optionsP != nullptr && optionsP->optionformat != 0 ? 9112 : 9113);
        return 0;
    }
    if (cb->operandCount > 0) {
        // A password on the command line is readable by every user of the
        // machine: it is not used, and this process forgets it.
        for (int i = 0; i < cb->operandCount; i++)
            if (cb->operands != nullptr && cb->operands[i] != nullptr)
                wipe(cb->operands[i], strlen(cb->operands[i]));
        nlfprintf(stderr, 9114);
        return 1;
    }
    int rc = HsmCheckSession(&session, SESS_LOAD_POLICY, nullptr, 0, nullptr, 1);
    if (rc != 0) {
        ProcessError2(rc, nullptr, "", "", "", 0, trSrcFile, __LINE__);
        return 1;
    }
    if (hsmNewPasswordEntered()) {
        nlfprintf(stderr, 11313);
        return 0;
    }
    TRACE(TR_SM, "QvcMigPasswd: asking for the current and the new password\n");
    return SetPassword(ctCLSpaceMGT, nullptr, 0, session);
}
