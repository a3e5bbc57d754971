// Opening and closing a daemon's DMAPI session.
#include "hsm/dmapi/dmi_daemon_session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hsm/cluster/node_instance.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_clear.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/dmi_recovery.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_takeover.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"

// Gives a daemon its DMAPI session and ends it again. dmiOpenSession builds the five session names
// from the node instance number, picks the one of the running program through vudWhoAmI, has a
// session left under that name dealt with, and then creates a session or adopts the one the facade
// holds. The id is kept in the global options and noted in a session log, and dmiCloseSession
// clears both once the destroy has worked. The name arrays are empty at program start, so a
// daemon's name is usable only after dmiOpenSession has filled them.
static const char trSrcFile[] = __FILE_NAME__;

char VUDDMRECALLD[DMI_SESSION_NAME_SIZE];
char VUDDMMONITORD[DMI_SESSION_NAME_SIZE];
char VUDDMSCOUTD[DMI_SESSION_NAME_SIZE];
char VUDDMROOTD[DMI_SESSION_NAME_SIZE];
char VUDDMWATCHD[DMI_SESSION_NAME_SIZE];

namespace {

// Throttle for message 9531. It starts at the limit, so the first failure is reported at once; the
// report sets it to 0 and each later failure adds 5, so 720 failures stay silent (720 * 5 = 3600)
// and the 721st is reported.
int timeForMessage = 3600;

// Entry and exit of an operation in the trace (errno kept).
struct EnterExit : TREnterExit<char> {
    explicit EnterExit(const char *name) : TREnterExit<char>(trSrcFile, __LINE__, name) {}
};

bool contains(const char *text, const char *part) { return strstr(text, part) != nullptr; }

void report9531(const char *name, uint64_t old, int err) {
    char o[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, TR_DMI, 9531, name, dmiSessionIDToString(old, o),
                   hsmWhoAmI(nullptr), strerror(err));
}

} // namespace

// A daemon gets a pointer to the global array, not a copy. buffer is only handed to hsmWhoAmI, so
// it does not receive the session name. The whole program name must match here, whereas
// dmiOpenSession looks for it anywhere in the identity.
const char *vudWhoAmI(char *buffer) {
    const char *me = hsmWhoAmI(buffer);
    if (strcmp(me, "vudrecalld") == 0)
        return VUDDMRECALLD;
    if (strcmp(me, "vudmonitord") == 0)
        return VUDDMMONITORD;
    if (strcmp(me, "vudscoutd") == 0)
        return VUDDMSCOUTD;
    if (strcmp(me, "vudwatchd") == 0)
        return VUDDMWATCHD;
    if (strcmp(me, "vudrootd") == 0)
        return VUDDMROOTD;
    return me;
}

int dmiInit(int quiet) {
    EnterExit guard("dmiInit");
    if (XDSMAPI::getXDSMAPI()->initService())
        return 0;
    // Saved first and restored below, because writing the message can change errno.
    int err = errno;
    if (!quiet)
        nlfprintf(stderr, 9505, hsmWhoAmI(nullptr), strerror(err));
    errno = err;
    return -1;
}

uint64_t dmiOpenSession(int force) {
    EnterExit guard("dmiOpenSession");
    int16_t n = getInstanceNo();
    // The number is what tells the session names of different nodes apart, so nothing is opened
    // without a positive one.
    if (n <= 0) {
        if (TR_SMSESS)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_SMSESS,
                                           "(%s:dmiOpenSession): no node instance number (%d)\n",
                                           hsmWhoAmI(nullptr), n);
        return 0;
    }
    char names[5][DMI_SESSION_NAME_SIZE];
    const char *patterns[5] = {"rec%hd", "mon%hd", "sct%hd", "roo%hd", "wat%hd"};
    for (int i = 0; i < 5; ++i) {
        int len = snprintf(names[i], DMI_SESSION_NAME_SIZE, patterns[i], n);
        // Instance 3 gives "rec3", "mon3" and so on. The names are built locally and copied only
        // when all five fit, so a failure here leaves the global arrays as they were.
        if (len < 0 || len > 255)
            return 0;
    }
    memcpy(VUDDMRECALLD, names[0], DMI_SESSION_NAME_SIZE);
    memcpy(VUDDMMONITORD, names[1], DMI_SESSION_NAME_SIZE);
    memcpy(VUDDMSCOUTD, names[2], DMI_SESSION_NAME_SIZE);
    memcpy(VUDDMROOTD, names[3], DMI_SESSION_NAME_SIZE);
    memcpy(VUDDMWATCHD, names[4], DMI_SESSION_NAME_SIZE);

    // Must come after the copies above, since vudWhoAmI returns one of those arrays for a daemon.
    char name[DMI_SESSION_NAME_SIZE];
    snprintf(name, sizeof name, "%s", vudWhoAmI(nullptr));
    const char *me = hsmWhoAmI(nullptr);
    uint64_t old = 0;
    uint64_t sid = 0;
    bool daemon = contains(me, "vudrecalld") || contains(me, "vudmonitord") ||
                  contains(me, "vudscoutd") || contains(me, "vudrootd") ||
                  contains(me, "vudwatchd");
    if (daemon) {
        bool reuse = contains(me, "vudrecalld") && optionsP != nullptr &&
                     optionsP->hsmprogressivedaemonstart == 1;
        // With result 0, old stays 0 and no predecessor is named to createSession. Otherwise the
        // session registered under the name is looked up and passed on as old; when that lookup
        // fails too, nothing is opened.
        if (dmiRecoverObsoletedSession(0, name, reuse ? 1 : 0) != 0) {
            if (dmiGetSidByName(name, old, 0) != 0)
                return 0;
        }
        // With progressive start the recall daemon keeps a session id the facade already has, and
        // createSession is skipped.
        if (reuse && XDSMAPI::getXDSMAPI()->getSID() != 0)
            sid = XDSMAPI::getXDSMAPI()->getSID();
    }
    if (sid == 0)
        sid = XDSMAPI::getXDSMAPI()->createSession(old, name, force);
    if (sid != 0) {
        if (optionsP != nullptr)
            optionsP->dmSessionId = sid;
        // A failed log entry is only traced; the session is open and usable all the same.
        if (dmiSessionCreateInfo(sid) != 0 && TR_SMSESS)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_SMSESS,
                                           "(%s:dmiOpenSession): session log not written: %s\n",
                                           me, strerror(errno));
        return sid;
    }
    int err = errno;
    if (err == EPERM) {
        nlfprintf(stderr, 9012, name);
    } else if (contains(me, "vudwatchd") || contains(me, "vudrecalld") ||
               contains(me, "vudmonitord") || contains(me, "vudscoutd")) {
        if (timeForMessage < 3600) {
            timeForMessage += 5;
        } else {
            report9531(name, old, err);
            timeForMessage = 0;
        }
    } else {
        // vudrootd and programs that are no daemons come here and report each failure, without the
        // throttle.
        report9531(name, old, err);
    }
    errno = err;
    return 0;
}

int dmiCloseSession(uint64_t sid, int force) {
    EnterExit guard("dmiCloseSession");
    if (sid == DM_NO_SESSION || sid == ~0ull) {
        if (TR_SMSESS)
            TRACE_Fkt(trSrcFile, __LINE__)(TR_SMSESS, "(%s:dmiCloseSession): no session\n",
                                           hsmWhoAmI(nullptr));
        return 0;
    }
    if (!XDSMAPI::getXDSMAPI()->destroySession(sid, force)) {
        int err = errno;
        if (err == EBUSY) {
            unsigned count = 0;
            // The result of the clearing is only traced, as the second destroy decides the
            // outcome. That one runs with force 0 whatever the caller asked for.
            if (dmiClearAllEvents(sid, 1, count) != 0 && TR_SMSESS)
                TRACE_Fkt(trSrcFile, __LINE__)(TR_SMSESS,
                                               "(%s:dmiCloseSession): clearing failed: %s\n",
                                               hsmWhoAmI(nullptr), strerror(errno));
            if (!XDSMAPI::getXDSMAPI()->destroySession(sid, 0))
                err = errno;
            else
                err = 0;
        }
        if (err != 0) {
            char s[DMI_ID_TEXT_SIZE];
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9532,
                           hsmWhoAmI(nullptr), dmiSessionIDToString(sid, s), strerror(err));
            errno = err;
            return -1;
        }
    }
    // Reached only when the session is gone; after a failure the stored ids are kept, so the close
    // can be tried again.
    if (XDSMAPI::getXDSMAPI()->getSID() == sid)
        XDSMAPI::getXDSMAPI()->setSID(0);
    if (optionsP != nullptr)
        optionsP->dmSessionId = 0;
    if (dmiSessionRemoveInfo(sid, 0, 0) != 0 && TR_SMSESS)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_SMSESS,
                                       "(%s:dmiCloseSession): session log not removed: %s\n",
                                       hsmWhoAmI(nullptr), strerror(errno));
    return 0;
}
