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
    loginStruct_t login = {};
    login.slot[0].i32 = reason;
    login.slot[1].text = const_cast<char *>(text);
    scLoginCallback(SC_LOGIN_STATUS, &login);
}

int scClientType(Sess_o *session) {
    return cuGetClientType(session);
}

bool scGenerate(Sess_o *session) {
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
    return session->sessGetBool(55) && session->sessTestFuncMap(SC_CAP_USERID);
}

void scCopyText(char *dst, const char *src, unsigned size) {
    size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
    memcpy(dst, src != nullptr ? src : "", n);
    dst[n] = '\0';
}

void scWipe(char *password) {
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
