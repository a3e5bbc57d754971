// Event lists, dispositions, enabling of file systems and the idle check
// before an unmount.
#include "hsm/dmapi/dmi_disposition.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/managed_fs_table.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_daemon_session.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_recovery.h"
#include "hsm/dmapi/dmi_reserved_space.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/xdsm_internal.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"

// Decides which daemon session receives which events of a managed file system, and tells whether a
// file system still has unanswered events. Enabling a file system prepares its reserved space and
// state first and then routes the recall events to the recall daemon's session and the monitor
// events to the space monitor's, both found by session name. dmiSetFSDispo is the common step for
// setting or emptying the event list and disposition of one file system. dmiIsApiIdle works on its
// own: it walks the tokens of the listed sessions and compares the file system behind each event
// with the one to be unmounted.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

const char *who() { return hsmWhoAmI(nullptr); }

bool eventDestroy() { return optionsP != nullptr && optionsP->hsmeventdestroy == 1; }

// The destroy event is part of the set only when the hsmeventdestroy option is 1; without options
// the plain recall set is used. Callers that use this set must also call returnOnDestroy in the
// destroy case.
xdsm_eventset_t recallSet() { return eventDestroy() ? DMI_RECALL_DISPO_DESTROY : DMI_RECALL_DISPO; }

// "KIVexID" comes back with a destroy event of a migrated file.
bool returnOnDestroy(uint64_t sid, dm_token_t token, xdsm_handle_t fsHandle) {
    dm_attrname_t name;
    memset(&name, 0, sizeof name);
    // The seven characters are copied without a terminator; the memset before has zeroed the rest
    // of the name.
    memcpy(name.an_chars, "KIVexID", 7);
    if (XDSMAPI::getXDSMAPI()->setReturnOnDestroy(sid, &fsHandle, token, &name, DM_TRUE))
        return true;
    if (TR_SMLOG)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_SMLOG, "%s: ERROR -> setReturnOnDestroy() unsuccessful!\n", who());
    return false;
}

void log9522(const char *mountPoint, int err) {
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9522, who(), mountPoint,
                   strerror(err));
}

// The token is logged as the fixed text DM_NO_TOKEN, so this fits only calls made without a token.
// The error comes in as a parameter because the formatting here may change errno.
void log9501(uint64_t sid, const char *mountPoint, int err) {
    char s[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9501, who(),
                   dmiSessionIDToString(sid, s), mountPoint, "DM_NO_TOKEN", strerror(err));
}

void log9519(uint64_t sid, dm_token_t token, xdsm_handle_t *h, int err) {
    char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9519, who(),
                   dmiSessionIDToString(sid, s), dmiTokenToString(token, t), handleHexString(h), strerror(err));
}

// An id of 0 counts as not found even when the lookup itself succeeds, and *sid is written only on
// success.
bool sessionOf(const char *name, uint64_t *sid) {
    uint64_t found = 0;
    if (dmiGetSidByName(name, found, 0) != 0 || found == 0)
        return false;
    *sid = found;
    return true;
}

// Copied bytewise because a field inside an event message need not be aligned for a direct 32-bit
// read.
uint32_t getU32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The bytes of a variable-length field of the structure at base (an offset
// into the message of msgLength bytes); false when they lie outside it.
bool varData(const unsigned char *msg, size_t msgLength, size_t base, size_t field, const unsigned char **data,
             size_t *length) {
    // The field itself takes 8 bytes, a 32-bit offset followed by a 32-bit length, and must lie
    // inside the message before it is read.
    if (base + field + 8 > msgLength)
        return false;
    uint32_t offset = getU32(msg + base + field);
    uint32_t len = getU32(msg + base + field + 4);
    // The offset counts from base, not from the start of the message. With msgLength 100, base 40
    // and offset 16, up to 44 bytes fit: length 44 passes and 45 is refused. The test of base +
    // offset comes first, so the subtraction cannot wrap below zero.
    if (offset < 2 || len == 0 || base + offset > msgLength || len > msgLength - base - offset)
        return false;
    *data = msg + base + offset;
    *length = len;
    return true;
}

void noMemory() {
    if (TR_DMI)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "dmiIsApiIdle: no memory!\n");
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9184, who(), strerror(ENOMEM));
}

} // namespace

// Mode 1 sets the event list, then the disposition, then the return-on-destroy attribute, and
// stops at the first failure without undoing the steps before it. Any other mode empties the list
// and the disposition.
int dmiSetFSDispo(uint64_t sid, dm_token_t token, xdsm_handle_t fsHandle, int mode) {
    XdsmEnterExit guard("dmiSetFSDispo");
    XDSMAPI *x = XDSMAPI::getXDSMAPI();
    if (mode == 1) {
        xdsm_eventset_t list = DMI_FS_EVENTLIST;
        if (!x->setEventList(sid, fsHandle, token, &list, XDSM_EVENT_MAX))
            return -1;
        xdsm_eventset_t set = recallSet();
        if (!x->setDisp(sid, fsHandle, token, &set, XDSM_EVENT_MAX))
            return -1;
        if (eventDestroy() && !returnOnDestroy(sid, token, fsHandle))
            return -1;
        return 0;
    }
    // Switching off is best effort: both results are ignored and the answer is 0, so callers learn
    // nothing about a failure from it.
    xdsm_eventset_t none = 0;
    x->setEventList(sid, fsHandle, token, &none, XDSM_EVENT_MAX);
    // The set is passed by address, so it is emptied again before the second call.
    none = 0;
    x->setDisp(sid, fsHandle, token, &none, XDSM_EVENT_MAX);
    return 0;
}

// Serves both daemons in one call. A problem on the recall side is remembered in rc and the
// monitor side is still set up, whereas a problem on the monitor side ends the call with -1 at
// once. The handle is freed on each path after it has been made.
int DmiSetOneFSDispo(const char *mountPoint) {
    XdsmEnterExit guard("DmiSetOneFSDispo");
    xdsm_handle_t fsHandle;
    handleInit(&fsHandle);
    if (!handleSetFsWithPath(&fsHandle, mountPoint)) {
        log9522(mountPoint, errno);
        return -1;
    }
    int rc = 0;
    uint64_t recall = 0;
    // The session is found by the name in VUDDMRECALLD, so the names must have been filled in this
    // process before the call.
    if (sessionOf(VUDDMRECALLD, &recall)) {
        if (dmiSetFSDispo(recall, DM_NO_TOKEN, fsHandle, 1) != 0) {
            log9501(recall, mountPoint, errno);
            rc = -1;
        }
    } else {
        trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI), 9163, who());
        rc = -1;
    }
    // Only an option value of 1 leaves out the space monitor; with no options loaded its session
    // is required.
    if (optionsP == nullptr || optionsP->hsmdisableautomigdaemons != 1) {
        uint64_t monitor = 0;
        if (!sessionOf(VUDDMMONITORD, &monitor)) {
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9164, who());
            handleFree(&fsHandle);
            return -1;
        }
        xdsm_eventset_t set = DMI_MONITOR_DISPO;
        if (!XDSMAPI::getXDSMAPI()->setDisp(monitor, fsHandle, DM_NO_TOKEN, &set, XDSM_EVENT_MAX)) {
            log9501(monitor, mountPoint, errno);
            handleFree(&fsHandle);
            return -1;
        }
    }
    handleFree(&fsHandle);
    return rc;
}

// Returns how many file systems were handled. In mode 1 only those whose disposition was set are
// counted; in other modes each one whose handle could be made counts, as dmiSetFSDispo reports no
// failure there.
int dmiSetAllFSDispo(uint64_t sid, int mode) {
    XdsmEnterExit guard("dmiSetAllFSDispo");
    static const char fn[] = "dmiSetAllFSDispo";
    int count = 0;
    managedFsTable table;
    HsmFsEntry entry;
    while (table.getEntry(entry, HsmFsTable::s_migOnOtherNode, 0) == 1) {
        // Points into entry, so it is valid only until the next getEntry changes that entry.
        const char *fsName = entry.m_fsName.c_str();
        if (mode == 1) {
            int16_t instance = getMyInstanceNo();
            // Recovery is begun before the events are routed to sid. With progressive start it is
            // handed to the Recovery object of the session; otherwise the transaction recovery and
            // the session log cleanup run here, one after the other, before the loop goes on.
            // Their results are only traced and do not keep the disposition from being set.
            if (optionsP != nullptr && optionsP->hsmprogressivedaemonstart == 1) {
                bool started = Recovery::Instance(sid)->startRecovery(Recovery::TRANSACTION, fsName, instance);
                if (TR_DMI)
                    TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "(%s:%s): TRANSACTION RECOVERY threadStarted: %s\n", who(),
                                                   fn, started ? "TRUE" : "FALSE");
            } else {
                int rc = dmiTransRecoverFS(sid, fsName, instance, nullptr);
                if (TR_DMI) {
                    if (rc == 0)
                        TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "(%s:%s): SUCCESSFULL called dmiTransRecoverFS, fsName: %s\n",
                                                       who(), fn, fsName);
                    else
                        TRACE_Fkt(trSrcFile, __LINE__)(
                            TR_DMI, "(%s:%s): FAILED to call dmiTransRecoverFS, fsName: %s, rc: %d, errno: %d\n", who(), fn,
                            fsName, rc, errno);
                }
                rc = dmiSessionLogCleanup(instance, fsName, nullptr);
                if (TR_DMI) {
                    if (rc == 0)
                        TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "(%s:%s): SUCCESSFULL called dmiSessionLogCleanup, fsName: %s\n",
                                                       who(), fn, fsName);
                    else
                        TRACE_Fkt(trSrcFile, __LINE__)(
                            TR_DMI, "(%s:%s): FAILED to call dmiSessionLogCleanup, fsName: %s, rc: %d, errno: %d\n", who(),
                            fn, fsName, rc, errno);
                }
            }
        }
        xdsm_handle_t fsHandle;
        handleInit(&fsHandle);
        if (!handleSetFsWithPath(&fsHandle, fsName)) {
            log9522(fsName, errno);
            // A file system without a handle is logged and left out of the count; the others are
            // still handled.
            continue;
        }
        if (mode == 1) {
            if (dmiSetFSDispo(sid, DM_NO_TOKEN, fsHandle, 1) == 0)
                count++;
            else
                log9501(sid, fsName, errno);
        } else {
            dmiSetFSDispo(sid, DM_NO_TOKEN, fsHandle, mode);
            count++;
        }
        handleFree(&fsHandle);
    }
    return count;
}

int dmiDisableFS(const char *mountPoint) {
    XdsmEnterExit guard("dmiDisableFS");
    xdsm_handle_t fsHandle;
    handleInit(&fsHandle);
    if (!handleSetFsWithPath(&fsHandle, mountPoint)) {
        log9522(mountPoint, errno);
        return -1;
    }
    // Mode 2 stands for any value other than 1 and takes the emptying path. Its result is always
    // 0, so this function fails only when the handle cannot be made.
    dmiSetFSDispo(dmiGetSid(), DM_NO_TOKEN, fsHandle, 2);
    handleFree(&fsHandle);
    return 0;
}

// The order matters: the events are routed last, when the reserved space and the state of the file
// system are in place. The result tells the steps apart: -1 for an unusable path,
// DMI_ENABLE_NO_RESERVED for the reserved space, and the own code of dmiCreateFSState, passed on
// unchanged.
int dmiEnableFS(const char *mountPoint) {
    XdsmEnterExit guard("dmiEnableFS");
    xdsm_handle_t h;
    handleInit(&h);
    // The handle serves only as a test that the path can be used, and is freed again at once.
    if (!handleSetWithPath(&h, mountPoint))
        return -1;
    handleFree(&h);
    if (dmiCreateSpaceReserved(mountPoint) != 0)
        return DMI_ENABLE_NO_RESERVED;
    int rc = dmiCreateFSState(dmiGetSid(), mountPoint);
    if (rc != 0)
        return rc;
    return DmiSetOneFSDispo(mountPoint);
}

int dmiSetMountDispo(uint64_t sid) {
    XdsmEnterExit guard("dmiSetMountDispo");
    xdsm_handle_t global;
    // Mount events are asked for on the global handle, since a file system that is not mounted yet
    // has no handle of its own to set them on.
    handleSet(&global, DM_GLOBAL_HANP, DM_GLOBAL_HLEN);
    xdsm_eventset_t set = DMI_MOUNT_DISPO;
    return XDSMAPI::getXDSMAPI()->setDisp(sid, global, DM_NO_TOKEN, &set, XDSM_EVENT_MAX) ? 0 : -1;
}

// Renews only the disposition; the event list of the file system is left as it is.
int dmiRefreshMonitorDispo(uint64_t sid, xdsm_handle_t fsHandle) {
    XdsmEnterExit guard("dmiRefreshMonitorDispo");
    xdsm_eventset_t set = DMI_MONITOR_DISPO;
    return XDSMAPI::getXDSMAPI()->setDisp(sid, fsHandle, DM_NO_TOKEN, &set, XDSM_EVENT_MAX) ? 0 : -1;
}

// Sets the same disposition as mode 1 of dmiSetFSDispo, including the return-on-destroy attribute,
// but does not touch the event list.
int dmiRefreshRecallDispo(uint64_t sid, xdsm_handle_t fsHandle) {
    XdsmEnterExit guard("dmiRefreshRecallDispo");
    xdsm_eventset_t set = recallSet();
    if (!XDSMAPI::getXDSMAPI()->setDisp(sid, fsHandle, DM_NO_TOKEN, &set, XDSM_EVENT_MAX))
        return -1;
    if (eventDestroy() && !returnOnDestroy(sid, DM_NO_TOKEN, fsHandle))
        return -1;
    return 0;
}

int dmiFSResetEventlist(uint64_t sid, dm_token_t token, xdsm_handle_t fsHandle) {
    XdsmEnterExit guard("dmiFSResetEventlist");
    if (TR_DMI)
        TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "%s: Resetting eventlist.\n", who());
    xdsm_eventset_t list = DMI_FS_EVENTLIST;
    // Puts back the same list that dmiSetFSDispo sets in mode 1, for example after
    // DmiFSSetNoSpEvent has set its own.
    if (XDSMAPI::getXDSMAPI()->setEventList(sid, fsHandle, token, &list, XDSM_EVENT_MAX))
        return 0;
    // errno is taken before the logging and restored after it, so the caller sees the error of
    // setEventList.
    int err = errno;
    log9519(sid, token, &fsHandle, err);
    errno = err;
    return -1;
}

int DmiFSSetNoSpEvent(uint64_t sid, dm_token_t token, xdsm_handle_t fsHandle) {
    XdsmEnterExit guard("DmiFSSetNoSpEvent");
    // DMI_MONITOR_DISPO is passed as the whole event list here, although elsewhere it serves as a
    // disposition; DmiFSNoSpEventIsSet tests for the same bits.
    xdsm_eventset_t list = DMI_MONITOR_DISPO;
    if (XDSMAPI::getXDSMAPI()->setEventList(sid, fsHandle, token, &list, XDSM_EVENT_MAX))
        return 0;
    int err = errno;
    log9519(sid, token, &fsHandle, err);
    errno = err;
    return -1;
}

int DmiFSNoSpEventIsSet(uint64_t sid, xdsm_handle_t fsHandle, dm_token_t token) {
    XdsmEnterExit guard("DmiFSNoSpEventIsSet");
    xdsm_eventset_t set = 0;
    unsigned n = 0;
    // A list that cannot be read gives 0 as well, so 0 does not prove that the event is off.
    if (!XDSMAPI::getXDSMAPI()->getEventList(sid, fsHandle, token, XDSM_EVENT_MAX, &set, &n))
        return 0;
    return (set & DMI_MONITOR_DISPO) != 0 ? 1 : 0;
}

// Gives 1 only when each listed token was looked at and none belongs to the file system; a match,
// a lack of memory or a message that cannot be read gives 0, so that doubt holds up the unmount.
// The token passed in is the caller's own and is not counted as activity.
int dmiIsApiIdle(uint64_t sid, dm_token_t token, xdsm_handle_t fsHandle) {
    XdsmEnterExit guard("dmiIsApiIdle");
    (void)sid;
    XDSMAPI *x = XDSMAPI::getXDSMAPI();
    unsigned sessionRoom = 100, tokenRoom = 100;
    size_t msgRoom = 4096;
    dm_sessid_t *sessions = static_cast<dm_sessid_t *>(VUD_MALLOC(sessionRoom * sizeof(dm_sessid_t)));
    dm_token_t *tokens = static_cast<dm_token_t *>(VUD_MALLOC(tokenRoom * sizeof(dm_token_t)));
    unsigned char *msg = static_cast<unsigned char *>(VUD_MALLOC(static_cast<unsigned>(msgRoom)));
    // Captures the three pointers by reference, so it frees the buffers in use at that moment,
    // including enlarged ones. A failed reallocation leaves its pointer null and is skipped here,
    // so nothing is freed twice.
    auto finish = [&](int rc) {
        if (sessions != nullptr)
            VUD_FREE(sessions);
        if (tokens != nullptr)
            VUD_FREE(tokens);
        if (msg != nullptr)
            VUD_FREE(msg);
        return rc;
    };
    if (sessions == nullptr || tokens == nullptr || msg == nullptr) {
        noMemory();
        return finish(0);
    }
    unsigned nSessions = 0;
    if (!x->getAllSessions(sessionRoom, sessions, &nSessions)) {
        // On E2BIG the call reports the number needed. With room for 100 and 140 sessions, the
        // buffer is replaced by one for 140; the old content is not needed, as the list is read
        // anew.
        if (errno == E2BIG && nSessions > sessionRoom) {
            VUD_FREE(sessions);
            sessionRoom = nSessions;
            sessions = static_cast<dm_sessid_t *>(VUD_MALLOC(sessionRoom * sizeof(dm_sessid_t)));
            if (sessions == nullptr) {
                noMemory();
                return finish(0);
            }
        }
        // There is one retry only. If it fails, for instance because still more sessions have
        // appeared, the answer is 0.
        if (!x->getAllSessions(sessionRoom, sessions, &nSessions)) {
            if (TR_DMI)
                TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "dmiIsApiIdle: getAllSessions() failed, errno(%d), reason(%s)\n",
                                               errno, strerror(errno));
            return finish(0);
        }
    }
    // Bounded by the buffer as well as by the reported count, so the index cannot pass the end.
    for (unsigned si = 0; si < nSessions && si < sessionRoom; si++) {
        unsigned nTokens = 0;
        bool listed = x->getAllTokens(sessions[si], tokenRoom, tokens, &nTokens) != 0;
        // Same growth as for the sessions. The larger buffer and its tokenRoom are kept for the
        // sessions that follow.
        if (!listed && errno == E2BIG && nTokens > tokenRoom) {
            VUD_FREE(tokens);
            tokenRoom = nTokens;
            tokens = static_cast<dm_token_t *>(VUD_MALLOC(tokenRoom * sizeof(dm_token_t)));
            if (tokens == nullptr) {
                noMemory();
                return finish(0);
            }
            listed = x->getAllTokens(sessions[si], tokenRoom, tokens, &nTokens) != 0;
        }
        if (!listed) {
            // Kept in a local because the trace call may change errno before it is tested below.
            int err = errno;
            if (TR_DMI)
                TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "dmiIsApiIdle: getAllTokens() failed, errno(%d), reason(%s)\n",
                                               err, strerror(err));
            // EINVAL is the DMAPI answer for an invalid session id, as when a session ended after
            // it was listed. It then has no tokens to check and is passed over; other errors end
            // with 0.
            if (err == EINVAL)
                continue;
            return finish(0);
        }
        for (unsigned ti = 0; ti < nTokens && ti < tokenRoom; ti++) {
            // The caller's own event may be for this very file system and would otherwise make it
            // look busy.
            if (memcmp(&tokens[ti], &token, sizeof token) == 0)
                continue;
            size_t rlen = 0;
            bool found = x->findEventMsg(sessions[si], tokens[ti], msgRoom, msg, &rlen) != 0;
            // rlen holds the size needed when the message did not fit. A message of 6000 bytes
            // replaces the 4096-byte buffer, and msgRoom stays 6000 for the later tokens.
            if (!found && errno == E2BIG && rlen > msgRoom) {
                VUD_FREE(msg);
                msgRoom = rlen;
                msg = static_cast<unsigned char *>(VUD_MALLOC(static_cast<unsigned>(msgRoom)));
                if (msg == nullptr) {
                    noMemory();
                    return finish(0);
                }
                found = x->findEventMsg(sessions[si], tokens[ti], msgRoom, msg, &rlen) != 0;
            }
            // A token whose message cannot be fetched cannot be tied to a file system, so it
            // counts as activity.
            if (!found) {
                if (TR_DMI)
                    TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "dmiIsApiIdle: findEventMsg() failed, errno(%d), reason(%s)\n",
                                                   errno, strerror(errno));
                return finish(0);
            }
            if (rlen > msgRoom)
                rlen = msgRoom;
            // The fixed header must be complete, since the event type and the place of the event
            // data are read from it next.
            if (rlen < sizeof(dm_eventmsg_t))
                return finish(0);
            uint32_t type = getU32(msg + offsetof(dm_eventmsg_t, ev_type));
            const unsigned char *data = nullptr;
            size_t dataLength = 0;
            bool haveData = varData(msg, rlen, 0, offsetof(dm_eventmsg_t, ev_data), &data, &dataLength);
            // Turns the data pointer back into an index, because the offsets inside the event data
            // count from its own start. With the data at 40 and a handle offset of 48, the handle
            // starts at byte 88 of the message.
            size_t dataBase = haveData ? static_cast<size_t>(data - msg) : 0;
            xdsm_handle_t eventFs;
            handleInit(&eventFs);
            // Only a handle made by handleSetFsHandle is freed later; one set straight from the
            // message bytes is not.
            bool ownEventFs = false;
            const unsigned char *hb = nullptr;
            size_t hl = 0;
            switch (type) {
            case DM_EVENT_PREUNMOUNT:
            case DM_EVENT_NOSPACE:
                if (!haveData || !varData(msg, rlen, dataBase, offsetof(dm_namesp_event_t, ne_handle1), &hb, &hl))
                    return finish(0);
                // These events carry the handle of the file system itself, so it can be compared
                // directly.
                handleSet(&eventFs, const_cast<unsigned char *>(hb), hl);
                break;
            case DM_EVENT_READ:
            case DM_EVENT_WRITE:
            case DM_EVENT_TRUNCATE: {
                if (!haveData || !varData(msg, rlen, dataBase, offsetof(dm_data_event_t, de_handle), &hb, &hl))
                    return finish(0);
                xdsm_handle_t file;
                handleSet(&file, const_cast<unsigned char *>(hb), hl);
                // Data events name a file, so the handle of its file system is derived before the
                // comparison.
                if (!handleSetFsHandle(&eventFs, file))
                    return finish(0);
                ownEventFs = true;
                break;
            }
            case DM_EVENT_USER: {
                // A user event that carries a handle of a file holds a right
                // on that file; one without one belongs to no file system.
                if (!haveData || dataLength < fsHandle.hlen)
                    continue;
                xdsm_handle_t file;
                handleSet(&file, const_cast<unsigned char *>(data), fsHandle.hlen);
                // Unlike the other event types, a user event without a usable file handle is
                // passed over and does not end the check with 0.
                if (!handleIsValid(&file) || !handleSetFsHandle(&eventFs, file))
                    continue;
                ownEventFs = true;
                break;
            }
            // The file system of any other event type is not worked out here, so such an event
            // counts as activity.
            default:
                if (TR_DMI)
                    TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "dmiIsApiIdle: got unexpected event type(%d)\n",
                                                   static_cast<int>(type));
                return finish(0);
            }
            bool same = handleCompare(&eventFs, fsHandle) == 0;
            // Freed before the result is used, so that both the early return and the next round
            // leave nothing behind.
            if (ownEventFs)
                handleFree(&eventFs);
            if (same) {
                if (TR_DMI)
                    TRACE_Fkt(trSrcFile, __LINE__)(TR_DMI, "dmiIsApiIdle: found an outstanding token. Fail the umount...\n");
                return finish(0);
            }
        }
    }
    if (TR_DMI)
        TRACE_Fkt(trSrcFile, __LINE__)(
            TR_DMI, "dmiIsApiIdle: found no DMAPI activity on the file system. Proceed with the umount...\n");
    return finish(1);
}
