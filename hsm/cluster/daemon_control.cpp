// User messages between the daemons of a node, and stopping them.
#include "hsm/cluster/daemon_control.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "foundation/guarded_memory.h"
#include "hsm/cluster/dmi_buddy.h"
#include "hsm/cluster/failover_switch.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_daemon_lock.h"
#include "hsm/common/lock_types.h"
#include "hsm/common/named_locks.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_clear.h"
#include "hsm/dmapi/dmi_daemon_session.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/xdsmapi.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"

// Sends short user messages to the DMAPI sessions of other daemons and can end those daemons and
// destroy their sessions. A request looks up its target session, fills an XdsmUserMessage and
// hands it to xdsmSendUserMessage, which lays it out in 76 bytes and does not wait for a reply.
// dmiMortalCombat keeps a fixed order: exit request, signals to the processes, then cleanup of the
// sessions they leave behind. Pauses go through failoverSleep, whose function pointer is shared by
// the whole process.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// sleep returns the seconds left when a signal interrupts it, so a pause of 5 broken off after 2
// goes on for another 3.
void realSleep(unsigned seconds) {
    while (seconds > 0)
        seconds = sleep(seconds);
}
failoverSleepFn g_sleep = realSleep;

// Signalled by dmiMortalCombat in this order in each round. A daemon added here needs an entry in
// kDaemonPidFiles too, or it is searched for by process name instead of by its lock.
const char *const kPrograms[] = {"vudrecalld", "vudmonitord", "vudscoutd",
                                 "vudrootd",   "vudautomig",  "vudreconcile",
                                 "vudmigrate", "vudrecall",   "vudmigfs"};

// The daemons' pid files in HSM_DAEMON_LOCK_DIR: those of HsmDaemonLock and
// the root daemon's own.
struct DaemonPidFile {
    const char *daemon;
    const char *file;
};
const DaemonPidFile kDaemonPidFiles[] = {
    {"vudrecalld", "/vudrecalld.pid"}, {"vudmonitord", "/vudmonitord.pid"},
    {"vudscoutd", "/vudscoutd.pid"},   {"vudrootd", "/vudrootd.pid"},
    {"vudwatchd", "/vudwatchd.pid"},
};

// Null has two uses: dmiMortalCombat then searches by process name, while daemonProcessOf gives
// -1.
const char *daemonPidFile(const char *daemon) {
    for (const DaemonPidFile &p : kDaemonPidFiles)
        if (strcmp(daemon, p.daemon) == 0)
            return p.file;
    return nullptr;
}

} // namespace

void failoverSetSleep(failoverSleepFn fn) { g_sleep = fn != nullptr ? fn : realSleep; }
void failoverSleep(unsigned seconds) { g_sleep(seconds); }

void xdsmUserMessageWrite(const XdsmUserMessage &msg, uint8_t out[XDSM_USER_MESSAGE_SIZE]) {
    // Zeroing first fixes the bytes behind the text and supplies its terminator: "rec3" fills
    // bytes 12 to 15 and leaves 16 to 75 zero.
    memset(out, 0, XDSM_USER_MESSAGE_SIZE);
    uint32_t type = msg.type;
    uint64_t sid = msg.senderSid;
    // The struct cannot be copied as a whole, because the compiler may pad between type and
    // senderSid; memcpy also copes with offset 4 not being aligned for 8 bytes.
    memcpy(out, &type, sizeof type);
    memcpy(out + 4, &sid, sizeof sid);
    // At most 63 characters are taken, so byte 75 stays zero even when msg.text has no terminator.
    size_t n = strnlen(msg.text, sizeof msg.text - 1);
    memcpy(out + 12, msg.text, n);
}

bool xdsmUserMessageRead(const uint8_t *in, size_t len, XdsmUserMessage *msg) {
    // A longer buffer is accepted and its bytes past the 76th are ignored. On false *msg is left
    // untouched.
    if (in == nullptr || msg == nullptr || len < XDSM_USER_MESSAGE_SIZE)
        return false;
    memcpy(&msg->type, in, sizeof msg->type);
    memcpy(&msg->senderSid, in + 4, sizeof msg->senderSid);
    memcpy(msg->text, in + 12, sizeof msg->text);
    msg->text[sizeof msg->text - 1] = 0;
    return true;
}

int xdsmSendUserMessage(uint64_t target, uint32_t type, uint64_t sender, const char *text) {
    XdsmUserMessage msg;
    msg.type = type;
    msg.senderSid = sender;
    snprintf(msg.text, sizeof msg.text, "%s", text != nullptr ? text : "");
    uint8_t out[XDSM_USER_MESSAGE_SIZE];
    xdsmUserMessageWrite(msg, out);
    // sendMsg reports success as 0, unlike getAllSessions and querySession below, whose success is
    // 1.
    return XDSMAPI::getXDSMAPI()->sendMsg(target, DM_MSGTYPE_ASYNC, sizeof out, out) == 0 ? 0
                                                                                           : -1;
}

int dmiKillRecalld(uint64_t ownSession, uint64_t recallSession) {
    static const char fn[] = "dmiKillRecalld";
    const char *me = hsmWhoAmI(nullptr);
    // The session lookups in these functions yield 0 for a session that was not found, so 0 is
    // refused before a message is built.
    if (recallSession == 0) {
        TRACE(TR_RECOV, "(%s:%s): ERROR: no DMAPI session passed in!\n", me, fn);
        return -1;
    }
    if (xdsmSendUserMessage(recallSession, XDSM_EVENT_USER_EXIT, ownSession, "VUDRECD_EXIT") != 0) {
        // The log calls may change errno, so the error of the send is kept for the caller.
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, TR_RECOV, 9433, me, err);
        trNlsLogPrintf(trSrcFile, __LINE__, TR_RECOV, 9401, me);
        errno = err;
        return -1;
    }
    return 0;
}

int dmiNotifyRecalld(int16_t node) {
    static const char fn[] = "dmiNotifyRecalld";
    const char *me = hsmWhoAmI(nullptr);
    // The message goes to this node's recall daemon; the node argument only names, in the text,
    // the session to recover and may be another node's.
    uint64_t recall = dmiQueryBuddy("rec", 0);
    if (recall == 0) {
        TRACE(TR_RECOV, "(%s:%s): dmiQueryBuddy() found no %s session\n", me, fn, "vudrecalld");
        return -1;
    }
    char text[64];
    snprintf(text, sizeof text, "rec%hd", node);
    if (xdsmSendUserMessage(recall, XDSM_EVENT_USER_RECOVER, dmiGetSid(), text) != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_RECOV, 9433, me, errno);
        return -1;
    }
    return 0;
}

void stopRecallDaemons(int16_t node) {
    static const char fn[] = "stopRecallDaemons";
    const char *me = hsmWhoAmI(nullptr);
    char session[64];
    snprintf(session, sizeof session, "rec%hd", node);
    TRACE(TR_RECOV, "%s: stopping recall daemons on node %hd which use session %s.\n", me, node,
          session);
    uint64_t found = 0;
    char s[DMI_ID_TEXT_SIZE];
    // A failed lookup and one that finds nothing differ only in the trace: no exit request is
    // sent, and the second step below still runs.
    if (dmiGetSidByName(session, found, 0) != 0) {
        TRACE(TR_RECOV, "(%s:%s): dmiGetSidByName(%s): failed!\n", me, fn, session);
    } else if (found == 0) {
        TRACE(TR_RECOV, "(%s:%s): the session %s has likely been destroyed already\n", me, fn,
              session);
    } else if (dmiKillRecalld(dmiGetSid(), found) == 0) {
        TRACE(TR_RECOV,
              "(%s:%s): sent a request to stop the vudrecalld and to destroy their session: %s "
              "%s\n",
              me, fn, session, dmiSessionIDToString(found, s));
        // The send is asynchronous, so success does not show that the daemon has ended; the pause
        // gives it time before its session is to be recovered.
        failoverSleep(3);
    } else {
        TRACE(TR_RECOV,
              "(%s:%s): failed to send a request to stop the vudrecalld and to destroy its "
              "session: %s %s\n",
              me, fn, session, dmiSessionIDToString(found, s));
    }
    // Done whatever happened above, since a DMAPI session outlives a process that died without
    // destroying it.
    if (dmiNotifyRecalld(node) == 0) {
        TRACE(TR_RECOV, "(%s:%s): sent a request to destroy the vudrecallds' session: %s\n", me,
              fn, session);
        failoverSleep(3);
    } else {
        TRACE(TR_RECOV, "(%s:%s): failed to send a request to destroy the vudrecallds' session: %s\n",
              me, fn, session);
        trNlsLogPrintf(trSrcFile, __LINE__, TR_RECOV, 9402, me, "vudrecalld");
    }
}

int dmiNotifyWatchd(uint32_t type) {
    const char *me = hsmWhoAmI(nullptr);
    uint64_t watch = dmiQueryBuddy("wat", 0);
    if (watch == 0)
        return -1;
    if (xdsmSendUserMessage(watch, type, dmiGetSid(), "Hallo World!") != 0) {
        int err = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_RECOV | 2), 9433, me,
                       err);
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_RECOV | 2), 9402, me,
                       "vudwatchd");
        return -1;
    }
    return 0;
}

int dmiCleanupAllTokensAndSessions(uint64_t ownSession, const char *name) {
    const char *me = hsmWhoAmI(nullptr);
    if (name == nullptr)
        return -1;
    TRACE(TR_RECOV, "%s: Cleaning up all %s sessions.\n", me, name);
    XDSMAPI *api = XDSMAPI::getXDSMAPI();
    std::vector<dm_sessid_t> sids(1024);
    unsigned count = 0;
    // Room for 1024 sessions is tried first. On E2BIG count holds the number needed: with 1500
    // sessions the vector grows to 1500 and the query is made once more. A second failure, for
    // example because still more sessions appeared, ends with -1.
    if (api->getAllSessions(static_cast<unsigned>(sids.size()), sids.data(), &count) != 1) {
        if (errno != E2BIG) {
            TRACE(TR_RECOV, "%s: Cannot query all sessions.\n", me);
            return -1;
        }
        try {
            sids.resize(count);
        } catch (...) {
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9184, me,
                           strerror(ENOMEM));
            return -1;
        }
        if (api->getAllSessions(static_cast<unsigned>(sids.size()), sids.data(), &count) != 1) {
            TRACE(TR_RECOV, "%s: Cannot query all sessions.\n", me);
            return -1;
        }
    }
    // Keeps the loop below within the vector whatever count was reported.
    if (count > sids.size())
        count = static_cast<unsigned>(sids.size());
    TRACE(TR_RECOV, "%s: Found %d sessions in total.\n", me, static_cast<int>(count));
    // Closing another session clears the process's remembered one; ours
    // stays.
    uint64_t optionSid = optionsP != nullptr ? optionsP->dmSessionId : 0;
    uint64_t facadeSid = api->getSID();
    int rc = 0;
    for (unsigned i = 0; i < count; ++i) {
        dm_sessid_t sid = sids[i];
        char info[XDSM_SESSION_INFO_SIZE + 1] = {};
        size_t len = 0;
        if (api->querySession(sid, info, &len) != 1) {
            TRACE(TR_RECOV, "%s: Cannot query a single session.\n", me);
            continue;
        }
        info[XDSM_SESSION_INFO_SIZE] = 0;
        // At most 8 characters are compared, so "vudrecall" also selects a session called
        // "vudrecalld". A shorter name must match up to its end: "rec3" does not select "rec31",
        // because the terminator is compared with the 1.
        if (strncmp(info, name, 8) != 0)
            continue;
        char s[DMI_ID_TEXT_SIZE];
        dmiSessionIDToString(sid, s);
        if (sid == ownSession) {
            TRACE(TR_RECOV, "%s: Found my own session, skipping ....\n", me);
            continue;
        }
        TRACE(TR_RECOV, "%s: Looking for %s (%s) to respond tokens and close session.\n", me, info,
              s);
        unsigned cleared = 0;
        // Outstanding events are answered before the close, because DMAPI does not destroy a
        // session that still holds tokens. If that fails the close is not tried, but the remaining
        // sessions are still handled.
        if (dmiClearAllEvents(sid, 1, cleared) != 0) {
            TRACE(TR_RECOV, "%s: Unable to clear tokens of session %s (%s) with errno=%d(%s).\n",
                  me, s, info, errno, strerror(errno));
            rc = -1;
            continue;
        }
        TRACE(TR_RECOV, "%s: cleared %u tokens of session %s\n", me, cleared, s);
        if (dmiCloseSession(sid, 1) != 0) {
            TRACE(TR_RECOV, "%s: Unable to close session %s (%s) with errno=%d(%s).\n", me, s,
                  info, errno, strerror(errno));
            rc = -1;
        }
    }
    // Reached after every pass of the loop; the early returns above come before any session is
    // closed and so need no restoring.
    api->setSID(facadeSid);
    if (optionsP != nullptr)
        optionsP->dmSessionId = optionSid;
    return rc;
}

int daemonProcessOf(const char *daemon) {
    if (daemon == nullptr)
        return -1;
    const char *file = daemonPidFile(daemon);
    const char *me = hsmWhoAmI(nullptr);
    // A daemon asking for its own name gets -1, so dmiMortalCombat does not signal its caller by
    // this way.
    if (file == nullptr || (me != nullptr && strcmp(me, daemon) == 0))
        return -1;
    // Only a write lock conflicts with a shared one: a reader's lock (any
    // user may open the file for reading) is no daemon.
    int holder = serQuerySysLock(HSM_DAEMON_LOCK_DIR, file, LockShared);
    if (holder <= 0)
        return -1;
    if (!isRootProcess(holder)) {
        TRACE(TR_RECOV, "%s: the lock of %s%s is held by process %d, which is not root's\n", me,
              HSM_DAEMON_LOCK_DIR, file, holder);
        return -1;
    }
    return holder;
}

void dmiMortalCombat() {
    const char *me = hsmWhoAmI(nullptr);
    TRACE(TR_RECOV, "%s: = dmiMortalCombat.\n", me);
    uint64_t own = dmiGetSid();
    uint64_t recall = dmiQueryBuddy("rec", 0);
    if (recall != 0) {
        TRACE(TR_DMI, "%s: = Going to kill recalld with dmiKillRecalld.\n", me);
        // The result is not used, because a recall daemon that is still running gets SIGTERM in
        // the rounds below.
        dmiKillRecalld(own, recall);
        char s[DMI_ID_TEXT_SIZE];
        TRACE(TR_RECOV, "%s: Sent XDSM_EVENT_USER_EXIT to session %s.\n", me,
              dmiSessionIDToString(recall, s));
    }
    pid_t self = getpid();
    // Each round looks the processes up afresh and signals again those still running. If all ten
    // rounds are used the pauses add up to 50 seconds, and the session cleanup follows even when a
    // process remains.
    for (int round = 0; round < 10; ++round) {
        bool any = false;
        for (const char *program : kPrograms) {
            // The daemons by their pid locks, the commands (no pid file) by
            // their name among root's processes.
            int pid = daemonPidFile(program) != nullptr ? daemonProcessOf(program) : isXup(program);
            // A command found by name can be the calling process itself, which must live on to
            // finish the cleanup.
            if (pid <= 0 || pid == self)
                continue;
            any = true;
            TRACE(TR_RECOV, "%s: = Going to kill %s with kill -15 %d.\n", me, program, pid);
            kill(pid, SIGTERM);
        }
        // A round that finds no process ends the loop without a pause.
        if (!any)
            break;
        failoverSleep(5);
    }
    // The first three entries are overwritten below with this node's session names, on node 3
    // "rec3", "mon3" and "sct3"; the others are used as they are.
    const char *names[] = {VUDDMRECALLD, VUDDMMONITORD, VUDDMSCOUTD, "vudautomig",
                           "vudreconcile", "vudmigrate", "vudrecall", "vudmigfs"};
    char rec[64], mon[64], sct[64];
    int16_t node = getInstanceNo();
    snprintf(rec, sizeof rec, "rec%hd", node);
    snprintf(mon, sizeof mon, "mon%hd", node);
    snprintf(sct, sizeof sct, "sct%hd", node);
    names[0] = rec;
    names[1] = mon;
    names[2] = sct;
    // A failure for one name is traced and the next name is still tried. The own session is passed
    // along to be spared.
    for (const char *name : names) {
        if (dmiCleanupAllTokensAndSessions(own, name) == -1)
            TRACE(TR_RECOV, "%s: Failed to cleanup a session with name %s.\n", me, name);
    }
}

uint64_t dmiQueryRecalld() {
    char path[256];
    snprintf(path, sizeof path, "%s/vudrecalld.sid", "/etc/pelk/Tarnwell");
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, which then
    // counts as no session.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    uint8_t bytes[8];
    ssize_t n = read(fd, bytes, sizeof bytes);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof bytes))
        return 0;
    uint64_t sid;
    // The id is taken in host byte order, without conversion.
    memcpy(&sid, bytes, sizeof sid);
    return sid;
}
