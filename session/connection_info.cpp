// The connection-information report and the object-set session.
#include "session/connection_info.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "options/option_object.h"
#include "session/session_check.h"
#include "session/session_control.h"
#include "session/session_object.h"

namespace {

// Gathers what is known about a session's connection into one record of texts, hands it to the
// login callback, and builds a second session that takes over the first one's authentication
// state. Texts made from the message catalogue belong to the report and are freed once the
// callback returns; the others stay with the session, a literal or a local buffer. The second
// session is made under a temporary change to the options it shares with the first.
constexpr unsigned MSG_YES = 11373, MSG_NO = 11374, MSG_LEVEL = 11371, MSG_DATE = 11372;

char *yesNo(bool yes) {
    char *text = nullptr;
    nlsprintf(&text, yes ? MSG_YES : MSG_NO);
    return text;
}

char *level(const uint16_t v[4]) {
    char *text = nullptr;
    nlsprintf(&text, MSG_LEVEL, unsigned(v[0]), unsigned(v[1]), unsigned(v[2]), unsigned(v[3]));
    return text;
}

char *date(const nfDate &d) {
    char *text = nullptr;
    nlsprintf(&text, MSG_DATE, unsigned(d.year[0] << 8 | d.year[1]), unsigned(d.month),
              unsigned(d.day), unsigned(d.hour), unsigned(d.minute), unsigned(d.second));
    return text;
}

char *plain(unsigned number) {
    char *text = nullptr;
    nlsprintf(&text, number);
    return text;
}

// The tests run from the highest threshold down and the first match decides: 12 gives 1171, 5
// gives 1172, 1 gives 1174 and 0 gives 1175.
unsigned authorityMessage(uint16_t authority) {
    if (authority >= 8)
        return 1171;
    if (authority >= 4)
        return 1172;
    if (authority >= 2)
        return 1173;
    return authority != 0 ? 1174 : 1175;
}

// Null must be accepted, because a session that is not signed on leaves these texts unset.
void freeText(char *&text) {
    if (text != nullptr)
        VUD_FREE(text);
    text = nullptr;
}

} // namespace

void ConnectionInfo(Sess_o *s) {
    if (s == nullptr)
        return;
    scConnectionInfo_t info = {};
    info.status = "";
    info.serverName = info.serverType = info.agentName = info.agentType = info.tls = "";
    // Declared outside the branch because info.tls may point into it until the callback has
    // returned.
    char tls[1024] = {};
    if (s->state != sSignedOn) {
        info.status = "NOT CONNECTED";
    } else {
        info.serverName = s->sessGetString(34);
        info.serverType = s->sessGetString(33);
        info.archiveRetention = yesNo(s->sessTestFuncMap(31));
        uint16_t v[4];
        s->sessGetServerLevel(&v[0], &v[1], &v[2], &v[3]);
        info.serverLevel = level(v);
        if (s->sessGetUint8(61) == 1) {
            info.agentName = s->sessGetString(84);
            info.agentType = s->sessGetString(85);
            // v can be used again here, since level() has already turned the server's numbers into
            // text.
            s->sessGetSALevel(&v[0], &v[1], &v[2], &v[3]);
            info.agentLevel = level(v);
        }
        nfDate last = {};
        s->sessGetDate(30, &last);
        info.lastAccess = date(last);
        info.authority = plain(authorityMessage(s->sessGetUint16(49)));
        info.backupDelete = yesNo(s->sessGetUint8(14) == 1);
        info.archiveDelete = yesNo(s->sessGetUint8(13) == 1);
        if (s->sessGetSSLInfo(tls) != 0 || tls[0] != '\0')
            info.tls = tls;
        // Without capability 42 the answer is 12768; with it, 10894 needs both capability 46 and a
        // nonzero attribute 96, and otherwise 10893 is shown.
        unsigned dedup = !s->sessTestFuncMap(42)                          ? 12768
                         : s->sessTestFuncMap(46) && s->sessGetUint8(96) ? 10894
                                                                          : 10893;
        info.dedup = plain(dedup);
    }
    // Read in either state, so these four are also set for a session that is not signed on.
    info.node = s->sessGetString(76);
    info.owner = s->sessGetString(8);
    info.fromNode = s->sessGetString(38);
    info.fromOwner = s->sessGetString(39);
    loginStruct_t login = {};
    login.slot[0].ptr = &info;
    scLoginCallback(SC_LOGIN_CONN_INFO, &login);
    // Only the char * fields are listed; the const ones were not allocated here and must not be
    // freed.
    for (char **text : {&info.archiveRetention, &info.serverLevel, &info.agentLevel,
                        &info.lastAccess, &info.authority, &info.backupDelete,
                        &info.archiveDelete, &info.dedup})
        freeText(*text);
}

Sess_o *CreateVSSession(Sess_o *s) {
    if (s == nullptr || s->options == nullptr)
        return nullptr;
    clientOptions *o = s->options;
    int32_t savedAccess = o->passwordaccess;
    if (o->encryptkey != 1)
        o->passwordaccess = 0;
    Sess_o *vs = new_SessionObject(o, 1);
    // Put back before the null test, so that the shared options are restored even when no session
    // could be made.
    o->passwordaccess = savedAccess;
    if (vs == nullptr)
        return nullptr;
    vs->sessSetUint8(56, s->sessGetUint8(56));
    vs->sessSetUint8(53, s->sessGetUint8(53));
    vs->sessSetUint8(54, s->sessGetUint8(54));
    vs->sessSetBool(55, s->sessGetBool(55));
    const char *user = s->sessGetString(57);
    vs->sessSetString(57, user[0] != '\0' ? user : scNodeName(s));
    vs->sessSetPassword(s->password);
    vs->sessSetUint16(26, 5);
    // The 2 in attribute 61 makes Logon open this session even under localbackupset, and keeps its
    // sign-on from being reported.
    vs->sessSetUint8(61, 2);
    return vs;
}

Sess_o *getVSSession(Sess_o *s) {
    Sess_o *vs = CreateVSSession(s);
    if (vs != nullptr && CheckSession(vs, SESS_NO_POLICY) != 0)
        delete_SessionObject(vs);
    return vs;
}
