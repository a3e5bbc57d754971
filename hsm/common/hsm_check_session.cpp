// The server session for a file system.
#include "hsm/common/hsm_check_session.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_startup.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_files.h"
#include "options/option_object.h"
#include "session/session_object.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Longest stanza name kept.
constexpr size_t STANZA_MAX = 64;

// The remembered state: process-wide, used by one thread at a time.
int firstTime = 1;
char oldStanza[STANZA_MAX + 1] = {};
std::string oldFsName;
// Set once a server could not do LAN-free space management: every stanza
// read again afterwards would switch LAN-free on again.
int lanFreeOff = 0;

void setServerName(const char *name) {
    snprintf(optionsP->servername, sizeof optionsP->servername, "%s", name);
}

// The system options just read: LAN-free stays off once it was given up,
// for the options and for the fresh session object made from them.
void keepLanFreeOff(Sess_o *fresh) {
    if (!lanFreeOff)
        return;
    optionsP->enablelanfree = 0;
    if (fresh != nullptr)
        fresh->sessSetUint8(61, 0);
}

// The system options for the stanza in SERVERNAME and a fresh session
// object for the thread.
int readSystemOptions(int exitOnError) {
    int rc = smSysOptFile(exitOnError, nullptr);
    keepLanFreeOff(HSMGlobalCB::GetHsmCB()->threadSession());
    return rc;
}

// smNewSession with LAN-free kept off: the options of the stanza read
// again, a fresh session signed on and its policy loaded.
int newSession(Sess_o **session, int exitOnError) {
    optResetServerStanza(optionsP);
    int rc = readSystemOptions(exitOnError);
    Sess_o *mine = HSMGlobalCB::GetHsmCB()->threadSession();
    *session = mine;
    if (rc == 0 && mine != nullptr)
        rc = CheckSession(mine, SESS_LOAD_POLICY);
    return rc;
}

// Steps for a session made from the option files alone: the fresh session
// of the thread, signed on and checked.
int checkFresh(Sess_o **session, sessLoadPolicy_t policy, int rc) {
    Sess_o *mine = HSMGlobalCB::GetHsmCB()->threadSession();
    *session = mine;
    if (rc == 0 && mine != nullptr) {
        rc = CheckSession(mine, policy);
        if (rc == 0 && !mine->sessTestFuncMap(HSM_FUNC_SPACE_MGMT))
            return HSM_RC_NO_SPACE_MGMT;
    }
    return rc;
}

// A new session for the stanza now in SERVERNAME; the fallback from
// LAN-free movement when the server cannot do it.
int openForStanza(Sess_o **session, int exitOnError) {
    TRACE(TR_SM, "Opening new session with the server\n");
    int rc = newSession(session, exitOnError);
    if (rc == 0 && *session != nullptr && optionsP->enablelanfree == 1 &&
        !(*session)->sessTestFuncMap(HSM_FUNC_LANFREE_SPACE_MGMT)) {
        TRACE(TR_SM, "Server is pre V522, so can't do lanfree hsm.\n");
        smCloseSession();
        lanFreeOff = 1;
        optionsP->enablelanfree = 0;
        rc = newSession(session, exitOnError);
    }
    if (rc != 0) {
        if (exitOnError == 0) {
            oldStanza[0] = '\0';
            oldFsName.clear();
        }
        return rc;
    }
    if (*session == nullptr || !(*session)->sessTestFuncMap(HSM_FUNC_SPACE_MGMT))
        return HSM_RC_NO_SPACE_MGMT;
    return 0;
}

} // namespace

int HsmCheckSession(Sess_o **session, sessLoadPolicy_t policy, const char *fsName, int forceNew,
                    int *stanzaChanged, int exitOnError) {
    if (session == nullptr || optionsP == nullptr)
        return -1;
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();

    if (optionsP->hsmmultiserver == 1 && cb->serverName[0] != '\0') {
        setServerName(cb->serverName);
        return checkFresh(session, policy, readSystemOptions(exitOnError));
    }
    if (fsName == nullptr) {
        setServerName(optionsP->migrateserver);
        return checkFresh(session, policy, readSystemOptions(exitOnError));
    }

    if (firstTime || forceNew) {
        firstTime = 0;
        oldStanza[0] = '\0';
        oldFsName.clear();
    } else {
        policy = SESS_NO_POLICY;
    }

    // A thread that has no session of its own yet gets one even when the
    // file system or the stanza is the one remembered.
    Sess_o *current = cb->threadSession();
    if (current != nullptr && oldFsName == fsName) {
        *session = current;
        return CheckSession(current, policy);
    }

    HsmFsEntry entry;
    if (!HsmFsTable::the()->getFsEntry(fsName, entry, HsmFsTable::s_migOnOtherNode, 1, 0))
        return HSM_RC_FS_NOT_CONFIGURED;
    oldFsName = fsName;

    char stanza[STANZA_MAX + 1];
    snprintf(stanza, sizeof stanza, "%s", entry.getFsStanza().c_str());
    TRACE(TR_SM, "Using server stanza %s for file system %s\n", stanza, fsName);

    if (current != nullptr && strcmp(stanza, oldStanza) == 0) {
        *session = current;
        return CheckSession(current, policy);
    }

    if (stanzaChanged != nullptr)
        *stanzaChanged = 1;
    smCloseSession();
    setServerName(stanza);
    memcpy(oldStanza, stanza, sizeof oldStanza);
    return openForStanza(session, exitOnError);
}
