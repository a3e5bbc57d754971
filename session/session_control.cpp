// Shared pieces of session control: the login callback and the questions
// about the process and the options.
#include "session/session_control.h"

#include <cstring>

#include "options/option_object.h"
#include "session/password_access.h"
#include "session/process_identity.h"
#include "session/session_object.h"
#include "verbs/signon_verbs.h"

namespace {

scLoginCallback_t installedCallback = nullptr;

} // namespace

void scSetLoginCallback(scLoginCallback_t callback) {
    installedCallback = callback;
}

int scLoginCallback(uint16_t request, loginStruct_t *login) {
    return installedCallback != nullptr ? installedCallback(request, login)
                                        : gsLoginCallback(request, login);
}

void scReportStatus(int32_t reason, const char *text) {
    // The zeroed record makes the slots that this kind does not fill read as 0 or null.
    loginStruct_t login = {};
    login.slot[0].i32 = reason;
    login.slot[1].text = const_cast<char *>(text);
    scLoginCallback(SC_LOGIN_STATUS, &login);
}

int scAskNodeUserPassword(uint16_t kind, char *node, char *user, char *password,
                          uint32_t context, int32_t flag5, int32_t flag6, int32_t flag7) {
    loginStruct_t login = {};
    login.slot[0].text = node;
    login.slot[1].text = user;
    login.slot[2].text = password;
    login.slot[3].u16 = SC_TEXT_BUFFER;
    login.slot[4].u32 = context;
    login.slot[5].i32 = flag5;
    login.slot[6].i32 = flag6;
    login.slot[7].i32 = flag7;
    int rc = scLoginCallback(kind, &login);
    // Done whatever the callback answered, so a dialog that filled all 65 bytes still leaves
    // terminated strings. All three buffers must really have SC_TEXT_BUFFER bytes, because byte 64
    // of each is written.
    node[SC_TEXT_BUFFER - 1] = user[SC_TEXT_BUFFER - 1] = password[SC_TEXT_BUFFER - 1] = '\0';
    return rc;
}

int scAskNewPassword(uint16_t kind, char *name, char *current, char *fresh, bool userMode) {
    loginStruct_t login = {};
    login.slot[0].text = name;
    login.slot[1].text = current;
    login.slot[2].text = fresh;
    login.slot[3].u16 = SC_TEXT_BUFFER;
    login.slot[4].i32 = userMode ? 1 : 0;
    int rc = scLoginCallback(kind, &login);
    // Only fresh is an output here; name and current go in as the caller terminated them.
    fresh[SC_TEXT_BUFFER - 1] = '\0';
    return rc;
}

void scChangeName(Sess_o *s, bool userMode, char *name) {
    // The node name is stored in the session, not just returned: after this call attribute 57
    // keeps it, and later readers of the user id see it too.
    if (userMode && s->sessGetString(57)[0] == '\0')
        s->sessSetString(57, scNodeName(s));
    scCopyText(name, userMode ? s->sessGetString(57) : scNodeName(s), SC_TEXT_BUFFER);
}

int scAskRegistration(char *node, char *password, char *contact) {
    loginStruct_t login = {};
    login.slot[0].text = node;
    login.slot[1].text = password;
    login.slot[2].u16 = SC_TEXT_BUFFER;
    login.slot[3].text = contact;
    login.slot[4].u16 = SC_CONTACT_BUFFER;
    int rc = scLoginCallback(SC_LOGIN_REGISTER, &login);
    // Terminated even when the dialog was cancelled; node is input only and is not written here.
    password[SC_TEXT_BUFFER - 1] = '\0';
    contact[SC_CONTACT_BUFFER - 1] = '\0';
    return rc;
}

int scClientType(Sess_o *session) {
    return cuGetClientType(session);
}

bool scGenerate(Sess_o *session) {
    // A session without options counts as not using GENERATE, so callers need no null check of
    // their own.
    return session->options != nullptr &&
           session->options->passwordaccess == PSWD_ACCESS_GENERATE;
}

bool scPswdAuthorized() {
    return psGetpswdA() != 0;
}

bool scVirtualNode(Sess_o *session) {
    return session->options != nullptr && session->options->virtualNodeSet;
}

const char *scNodeName(Sess_o *session) {
    return session->options != nullptr ? session->options->nodename : "";
}

bool scUserIdMode(Sess_o *session) {
    // With attribute 55 off the capability is not tested, so the reason kept in attribute 86 stays
    // as it was. Otherwise sessTestFuncMap overwrites it, and on a LAN-free session the storage
    // agent must have capability 10 as well.
    return session->sessGetBool(55) && session->sessTestFuncMap(SC_CAP_USERID);
}

void scCopyText(char *dst, const char *src, unsigned size) {
    // size must be at least 1, for the terminator. strnlen stops at size - 1, so src need not be
    // terminated within that range; a null src gives an empty string.
    size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
    memcpy(dst, src != nullptr ? src : "", n);
    dst[n] = '\0';
}

void scWipe(char *password) {
    // Writes the full 65 bytes whatever the password's length, so the buffer must be that large.
    // explicit_bzero is not optimised away, even when the buffer is not read again.
    explicit_bzero(password, SC_TEXT_BUFFER);
}

int scFillStartUpAndInit(Sess_o *s) {
    clientOptions *o = s->options;
    if (o == nullptr)
        return SC_RC_BAD_ARG;
    s->sessFillSCBstartUp(o->tcpserveraddress, o->tcpport, o->nodename,
                          static_cast<uint16_t>(o->commmethod), o->largecommbuffers, o->language,
                          o->namedpipename);
    return s->sessInit();
}

int scCompareServerLevel(Sess_o *s, uint16_t version, uint16_t release, uint16_t level,
                         uint16_t sublevel) {
    uint16_t have[4];
    s->sessGetServerLevel(&have[0], &have[1], &have[2], &have[3]);
    const uint16_t want[4] = {version, release, level, sublevel};
    for (int i = 0; i < 4; ++i)
        if (have[i] != want[i])
            return have[i] < want[i] ? -1 : 1;
    return 0;
}
