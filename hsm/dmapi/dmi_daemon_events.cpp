// The daemons' own DMAPI sessions: the monitor's drain and NOSPACE answer,
// the recall marks, the recall policy, the pending-message buffer.
#include "hsm/dmapi/dmi_daemon_events.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_nospace.h"
#include "hsm/dmapi/dmi_recovery.h"
#include "hsm/dmapi/dmi_reserved_space.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/dmi_takeover.h"
#include "hsm/dmapi/dmi_translog.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/xdsmapi.h"
#include "messages/trace.h"
#include "messages/trace_output.h"

// Serves the daemons' DMAPI sessions: it drains queued events, reports file system space, marks
// files for recall and decides how a recall is to run. dmiQuerySpaceStatus reads raw messages
// through bounds-checked views and passes them on by type, to the no-space list, a ping answer,
// session recovery or a plain ok. DmiRecallMode first asks DmiCanRecall and then weighs the file's
// record, state and the requested range. The sleep, file system status and minimum stream lookups
// go through replaceable function pointers. Most functions save errno before tracing or freeing,
// so that the caller sees the original error.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

void realSleep(unsigned seconds) { sleep(seconds); }
// The replaceable functions are plain pointers without a lock, so set them before other threads
// use this code. This sleep counts seconds, unlike the one for right retries, which counts
// milliseconds.
dmiDaemonSleepFn sleepFn = realSleep;
dmiFsStatFn fsStatFn = HsmGetFsStat;

bool configMinStream(uint64_t sid, xdsm_handle_t handle, int32_t *megabytes) {
    char *fsName = nullptr;
    if (dmiGetFSName(sid, &handle, &fsName) != 0)
        return false;
    HsmFsEntry entry;
    int found = 0;
    // An exception from the table is handled like a missing entry, so the caller gets false with
    // ENOENT and nothing is thrown further.
    try {
        found = HsmFsTable::the()->getFsEntry(fsName, entry);
    } catch (...) {
        found = 0;
    }
    // dmiGetFSName hands over the name, so it is freed here, before the result is judged, and
    // neither outcome leaks it.
    VUD_FREE(fsName);
    if (found != 1) {
        errno = ENOENT;
        return false;
    }
    *megabytes = entry.m_minStream;
    return true;
}
dmiMinStreamFn minStreamFn = configMinStream;

// Reads little-endian bytes at any alignment: 2C 01 00 00 gives 300. The top byte is cast to
// unsigned before the shift because a value of 128 or more would not fit a signed int.
uint32_t get32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const uint8_t *p) { return get32(p) | uint64_t(get32(p + 4)) << 32; }
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
// Low word first, the order that get64 expects.
void put64(uint8_t *p, uint64_t v) {
    put32(p, uint32_t(v));
    put32(p + 4, uint32_t(v >> 32));
}

// The fields of one event message, read within the length returned.
struct EventView {
    uint32_t type = 0;
    dm_token_t token{};
    const uint8_t *data = nullptr; // the event's data, null when it lies outside
    size_t dataLen = 0;
};

// False only when the header is incomplete. A data area outside the message still gives true, with
// data left null, so the token can be answered even if the data is unusable.
bool viewEvent(const uint8_t *buf, size_t len, EventView *v) {
    if (len < sizeof(dm_eventmsg_t))
        return false;
    v->type = get32(buf + offsetof(dm_eventmsg_t, ev_type));
    memcpy(&v->token, buf + offsetof(dm_eventmsg_t, ev_token), sizeof v->token);
    uint32_t off = get32(buf + offsetof(dm_eventmsg_t, ev_data));
    uint32_t dlen = get32(buf + offsetof(dm_eventmsg_t, ev_data) + 4);
    // Added in 64 bits because a 32-bit sum could wrap: offset 0xFFFFFFF0 with length 0x20 would
    // come to 0x10 and pass the test.
    if (off >= 2 && (uint64_t)off + dlen <= len) {
        v->data = buf + off;
        v->dataLen = dlen;
    }
    return true;
}

// The first handle of a name-space event's data.
bool firstHandle(const EventView &v, xdsm_handle_t *h) {
    if (v.data == nullptr || v.dataLen < sizeof(dm_namesp_event_t))
        return false;
    size_t field = offsetof(dm_namesp_event_t, ne_handle1);
    uint32_t off = get32(v.data + field), len = get32(v.data + field + 4);
    // The handle's offset counts from the start of the event data, not of the message, so it is
    // checked against dataLen.
    if (off < 2 || len == 0 || (uint64_t)off + len > v.dataLen)
        return false;
    // The handle points into the event buffer. It must not be freed and is valid only until the
    // next message is fetched or the buffer is released.
    h->hanp = const_cast<uint8_t *>(v.data + off);
    h->hlen = len;
    return true;
}

bool isToken(const dm_token_t &a, const dm_token_t &b) { return memcmp(&a, &b, sizeof a) == 0; }

void answerPing(uint64_t sid, uint64_t to) {
    dmiUserMsg answer{};
    answer.kind = DMI_USER_MSG_PING;
    answer.senderSid = sid;
    strcpy(answer.text, "VUDMOND_OK");
    uint8_t wire[DMI_USER_MSG_SIZE];
    dmiUserMsgWrite(answer, wire);
    XDSMAPI *x = XDSMAPI::getXDSMAPI();
    // Up to six sends with a second between them, so about 5 s of sleep at most. If all fail the
    // answer is dropped without a log entry.
    for (int send = 0; send < 6; send++) {
        if (send > 0)
            sleepFn(1);
        if (x->sendMsg((dm_sessid_t)to, DM_MSGTYPE_ASYNC, sizeof wire, wire) == 0)
            return;
    }
}

} // namespace

void dmiSetMinStreamFn(dmiMinStreamFn fn) { minStreamFn = fn != nullptr ? fn : configMinStream; }
bool dmiGetMinStream(uint64_t sid, xdsm_handle_t handle, int32_t *megabytes) {
    return minStreamFn(sid, handle, megabytes);
}
void dmiSetFsStatFn(dmiFsStatFn fn) { fsStatFn = fn != nullptr ? fn : HsmGetFsStat; }
void dmiSetDaemonSleep(dmiDaemonSleepFn fn) { sleepFn = fn != nullptr ? fn : realSleep; }

// Writes kind at byte 0, the sender's session id at 4 and the text at 12, the offsets of the
// packed xdsm_usermsg_t. Numbers are written bytewise in little-endian order, and the last byte is
// forced to zero.
void dmiUserMsgWrite(const dmiUserMsg &msg, uint8_t out[DMI_USER_MSG_SIZE]) {
    memset(out, 0, DMI_USER_MSG_SIZE);
    put32(out, (uint32_t)msg.kind);
    put64(out + 4, msg.senderSid);
    memcpy(out + 12, msg.text, sizeof msg.text);
    out[DMI_USER_MSG_SIZE - 1] = 0;
}

bool dmiUserMsgRead(const uint8_t *in, size_t len, dmiUserMsg *msg) {
    if (in == nullptr || len < DMI_USER_MSG_SIZE)
        return false;
    msg->kind = (int32_t)get32(in);
    msg->senderSid = get64(in + 4);
    memcpy(msg->text, in + 12, sizeof msg->text);
    // The sender may not have ended its text, so the terminator is set here before the text is
    // used as a string.
    msg->text[sizeof msg->text - 1] = 0;
    return true;
}

// Drains the session's queue without waiting. 0 means that the draining stopped, either on an
// empty queue or on another fetch error; -1 is returned only when no buffer could be allocated.
// bufSize is just the starting size.
int dmiQuerySpaceStatus(uint64_t sid, fileStat *request, unsigned bufSize) {
    char who[64];
    const char *me = hsmWhoAmI(who);
    for (;;) {
        // A size of 0 still gets a real buffer; the first message then reports the size it needs
        // through E2BIG.
        auto *buf = static_cast<uint8_t *>(VUD_MALLOC(bufSize > 0 ? bufSize : 1));
        if (buf == nullptr) {
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9184, me,
                           strerror(ENOMEM));
            errno = ENOMEM;
            return -1;
        }
        char s[DMI_ID_TEXT_SIZE], t[DMI_ID_TEXT_SIZE];
        // Repeated whenever the outer loop starts again with a larger buffer. A failure is logged
        // and the events are drained regardless.
        if (dmiSetNoSpaceDispo(sid, DM_NO_TOKEN, request->fsName) != 0)
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9501, me,
                           dmiSessionIDToString(sid, s), request->fsName, "DM_NO_TOKEN",
                           strerror(errno));
        XDSMAPI *x = XDSMAPI::getXDSMAPI();
        size_t rlen = 0;
        while (x->getEvents((dm_sessid_t)sid, 1, 0, bufSize, buf, &rlen)) {
            EventView ev;
            if (!viewEvent(buf, std::min<size_t>(rlen, bufSize), &ev))
                continue;
            // The translated number serves only for the texts in trace and log; the comparisons
            // below use the native type.
            unsigned open = (unsigned)XDSMAPI::EventTypeNativeToOpen(static_cast<unsigned>(ev.type));
            TRACE(TR_DMI, "%s: received eventtype %s referenced by token %s on session %s\n", me,
                  XDSMAPI::EventTypeToString(open), dmiTokenToString(ev.token, t),
                  dmiSessionIDToString(sid, s));
            if (ev.type == DM_EVENT_NOSPACE) {
                TRACE(TR_SMLOG, "---- Received DM_EVENT_NOSPACE ----\n");
                xdsm_handle_t fsh{};
                // Without a usable handle the comma expression sets EINVAL and yields -1, so both
                // failures share one path. On success the token is not answered here, since the
                // event has been added to the no-space list.
                int rc = firstHandle(ev, &fsh) ? dmiAddNoSpaceEvent(sid, fsh, ev.token)
                                               : (errno = EINVAL, -1);
                // An abort needs a real error number, so EINVAL stands in when errno is 0.
                if (rc != 0)
                    dmiRespondEventAbort(sid, ev.token, errno != 0 ? errno : EINVAL);
            } else if (ev.type == DM_EVENT_USER) {
                // The answer is given before the message is read, so even a malformed one does not
                // leave its sender waiting. DM_INVALID_TOKEN has nothing to answer.
                if (!isToken(ev.token, DM_INVALID_TOKEN))
                    dmiRespondEventOk(sid, ev.token);
                dmiUserMsg msg;
                if (!dmiUserMsgRead(ev.data, ev.dataLen, &msg))
                    continue;
                if (msg.kind == DMI_USER_MSG_PING) {
                    TRACE(TR_SMLOG, "---- Received XDSM_EVENT_USER_PING ----\n");
                    answerPing(sid, msg.senderSid);
                } else if (msg.kind == DMI_USER_MSG_RECOVER) {
                    TRACE(TR_SMLOG, "---- Received XDSM_EVENT_USER_RECOVER ----\n");
                    dmiRecoverObsoletedSession(sid, msg.text, 0);
                }
            } else {
                // Other event types are let through with ok, so the operation behind them is not
                // held up, and are logged as 9509.
                dmiRespondEventOk(sid, ev.token);
                trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), 9509,
                               me, XDSMAPI::EventTypeToString(open),
                               dmiSessionIDToString(sid, s));
            }
        }
        // The last call before this was the failing getEvents, so errno is its reason; it is read
        // before the free can change it.
        int err = errno;
        VUD_FREE(buf);
        if (err == E2BIG && rlen > bufSize) {
            // The message that did not fit is fetched again with a buffer of the size it reported.
            bufSize = (unsigned)rlen;
            continue;
        }
        return 0;
    }
}

// Command 1 only asks for the status. For the others the reserved space is freed before the file
// system is measured and filled again before the call returns. If the measurement fails, the
// status already in the request is reported unchanged.
int dmiCmdStatus(uint64_t sid, fileStat *request, int demandResult) {
    char who[64];
    const char *me = hsmWhoAmI(who);
    TRACE(TR_DMI, "%s: dmiCmdStatus(%s): cmd(%d), status(%d)\n", me, request->fsName,
          (int)request->cmd, (int)request->status);
    if (request->cmd == 1)
        return dmiGetSpaceStatus(sid, request->fsName);
    dmiFreeSpaceReserved(request->fsName, 10);
    hsmFsStat st{};
    if (fsStatFn(request->fsName, &st) == 0) {
        // Two percent of all blocks, rounded down: 1000000 blocks need 20000, and exactly 20000
        // available still counts as short. Below 50 blocks the limit is 0.
        uint64_t needed = st.totalBlocks * 2 / 100;
        TRACE(TR_DMI,
              "%s dmiCmdStatus(%s): freeInodes(%llu), overallBlocks(%llu), availableBlocks(%llu), "
              "neededBlocks(%llu)\n",
              me, request->fsName, (unsigned long long)st.freeFiles,
              (unsigned long long)st.totalBlocks, (unsigned long long)st.availBlocks,
              (unsigned long long)needed);
        if (st.availBlocks <= needed) {
            request->status = 2;
            // While demandResult is not 100, the call ends here with status 2 in the request and
            // without reporting it through dmiReturnSpaceStatus.
            if (demandResult != 100) {
                TRACE(TR_DMI, "%s: dmiCmdStatus(%s): need more space!\n", me, request->fsName);
                dmiFillSpaceReserved(request->fsName);
                return 0;
            }
        } else if (st.freeFiles != 0) {
            request->status = 1;
        } else {
            // Enough blocks but no free inodes: new files could not be created, so this is
            // reported as status 2 as well.
            trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_SM | 2), 9063, me,
                           request->fsName);
            request->status = 2;
        }
    }
    dmiFillSpaceReserved(request->fsName);
    int rc = dmiReturnSpaceStatus(sid, request->status, request->fsName);
    TRACE(TR_DMI, "%s: returning status %d on filesystem %s\n", me, (int)request->status,
          request->fsName);
    return rc;
}

// The transaction record is created before the state is set to 10, so a file is not marked if its
// record could not be written. The function requests no right itself. errno has a meaning only
// when the result is not 0.
int DmiMarkFileToRecall(uint64_t sid, xdsm_handle_t handle, dm_token_t token) {
    char *fsName = nullptr;
    int rc = dmiGetFSName(sid, &handle, &fsName);
    int err = errno;
    if (rc != 0) {
        TRACE(TR_SM, "DmiMarkFileToRecall: dmiGetFSName() failed due to errno(%d), reason(%s).\n",
              err, strerror(err));
    } else if ((rc = dmiTransCreateInfo(fsName, handle, DMI_TRANS_REC)) != 0) {
        err = errno;
        TRACE(TR_SM,
              "DmiMarkFileToRecall(%s): failed to create trans file, errno(%d), reason(%s).\n",
              fsName, err, strerror(err));
    } else {
        // Reached only with a name and a transaction record in place.
        rc = dmiSetFileMigStat(sid, handle, token, nullptr, 10, 0);
        err = errno;
        TRACE(TR_SM, "DmiMarkFileToRecall: %s, errno(%d), reason(%s)\n",
              rc == 0 ? "succeeded" : "failed", rc == 0 ? 0 : err, rc == 0 ? "" : strerror(err));
    }
    if (fsName != nullptr)
        VUD_FREE(fsName);
    errno = err;
    return rc;
}

// Sets state 12 under an exclusive right. The right is requested and given back through
// dmiRequestRight, which first releases what the token holds, so a right the caller had before the
// call is not restored.
int DmiMarkFileToCancelRec(uint64_t sid, xdsm_handle_t handle, dm_token_t token) {
    char *fsName = nullptr;
    if (dmiGetFSName(sid, &handle, &fsName) != 0) {
        int err = errno;
        TRACE(TR_SM,
              "DmiMarkFileToCancelRec: dmiGetFSName() failed due to errno(%d), reason(%s).\n",
              err, strerror(err));
        errno = err;
        return -1;
    }
    // The name itself is not needed; the lookup only checks that the handle belongs to a file
    // system.
    VUD_FREE(fsName);
    // With 16 tries a file that stays busy costs about 65 s of sleep before this gives up.
    if (dmiRequestRight(sid, handle, token, DM_RIGHT_EXCL, 16, "DmiMarkFileToRecall") != 0) {
        int err = errno;
        TRACE(TR_SM,
              "DmiMarkFileToRecall: failed to acquire exclusive right, errno(%d), reason(%s)!\n",
              err, strerror(err));
        errno = err;
        return -1;
    }
    int rc = dmiSetFileMigStat(sid, handle, token, nullptr, 12, 0);
    int err = errno;
    TRACE(TR_SM, "DmiMarkFileToCancelRec: %s, errno(%d), reason(%s)\n",
          rc == 0 ? "succeeded" : "failed", rc == 0 ? 0 : err, rc == 0 ? "" : strerror(err));
    // DM_RIGHT_NULL only gives the right back, also after a failed state change. errno was saved
    // before because this call may alter it.
    dmiRequestRight(sid, handle, token, DM_RIGHT_NULL, 1, "DmiMarkFileToRecall");
    errno = err;
    return rc;
}

// Yields 1 only if recall is enabled both for the file system and globally. A state that cannot be
// read counts as disabled.
int DmiCanRecall(uint64_t sid, xdsm_handle_t handle, dm_token_t) {
    xdsm_handle_t stateHandle{};
    if (dmiGetFSStateHandle(sid, handle, 0, &stateHandle, nullptr) != 0) {
        // The state handle may be missing because the state was lost, so it is recovered and the
        // lookup repeated once. The second result is judged by the handle, which stays null if
        // nothing was found.
        DmiRecoverFSState(sid);
        dmiGetFSStateHandle(sid, handle, 0, &stateHandle, nullptr);
    }
    fsmState fsState{}, global{};
    // The order matters: the handle is tested before dmiGetFSState uses it.
    int ok = stateHandle.hanp != nullptr && dmiGetFSState(sid, &stateHandle, &fsState) == 0 &&
             dmiGetGlobalState(sid, &global) == 0;
    if (stateHandle.hanp != nullptr)
        handleFree(&stateHandle);
    if (!ok) {
        char who[64];
        TRACE(TR_DMI, "%s: DmiCanRecall returns bFalse due to error condition\n", hsmWhoAmI(who));
        return 0;
    }
    return (fsState.flags & FSM_RECALL_ENABLED) && (global.flags & FSM_RECALL_ENABLED) ? 1 : 0;
}

// The tests run from special to general: partial files, then streamed files, then the stub check,
// then the normal recall. -1 means that recall is disabled or the minimum stream size is unknown.
// minStreamSize is written only on the streaming path.
int DmiRecallMode(uint64_t sid, xdsm_handle_t handle, dm_token_t token, unsigned event,
                  uint64_t stubSize, uint64_t *minStreamSize, int64_t offset, uint64_t length,
                  int state, const dm_stat_t &status, const dmiInfo &record) {
    if (!DmiCanRecall(sid, handle, token))
        return -1;
    const bool notExec = (status.dt_mode & 0111) == 0;
    const uint8_t recordMode = uint8_t(record.mi_flag1 & 0xFF);
    // Decided ahead of the stub check, so such a file gets a partial mode even when the range lies
    // within stubSize. A file with an execute bit skips this and the streaming case.
    if (recordMode == 8 && notExec && (event == 17 || event == 23))
        return state == 10 ? (int)DMI_RECALL_PARTIAL_WAIT : (int)DMI_RECALL_PARTIAL;
    if (recordMode == 4 && notExec && event == 17) {
        int32_t mb = 0;
        if (!dmiGetMinStream(sid, handle, &mb))
            return -1;
        // Widened before multiplying, as 2048 MB or more would overflow 32 bits; 8 gives 8388608
        // bytes.
        int64_t minStream = (int64_t)mb * 1048576;
        if (minStreamSize != nullptr)
            *minStreamSize = (uint64_t)minStream;
        TRACE(TR_SM, "DmiRecallMode: minStreamFileSize(%lld), offset(%lld), len(%lld)\n",
              (long long)minStream, (long long)offset, (long long)length);
        if (state == 12)
            return DMI_RECALL_STREAM_WAIT;
        if (state == 10) {
            int64_t occupied = (int64_t)status.dt_blocks * (int64_t)status.dt_blksize;
            // Data may be read during the recall only if it ends at least 2 MiB before what is
            // already on disk, and the minimum has arrived. With 2560 blocks of 4096 bytes,
            // 10485760 are occupied and the limit is 8388608: a range ending exactly there needs
            // no recall, one byte more waits.
            if (offset + (int64_t)length > occupied - 2097152 || occupied < minStream)
                return DMI_RECALL_STREAM_WAIT;
            return DMI_RECALL_NONE;
        }
        return DMI_RECALL_STREAM;
    }
    // A range inside the stub needs no recall. With stubSize 4096, offset 0 and length 4096 pass,
    // while offset 1 with the same length does not.
    if (event == 17 && (uint64_t)offset + length <= stubSize)
        return DMI_RECALL_NONE;
    return state == 10 ? (int)DMI_RECALL_NORMAL_WAIT : (int)DMI_RECALL_NORMAL;
}

// Call this before adding a pending message. Growing may move the buffer, so pointers into it must
// not be kept across the call.
int DmiCheckPendingEventMsgBuffer(uint64_t, mDmnInfo *info) {
    if (info == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Keeps more than two entries free: with capacity 100, 97 pending is accepted and 98 makes it
    // grow to 200. The sum is taken in 64 bits so that it cannot wrap.
    if ((uint64_t)info->pending + 2 < info->capacity)
        return 0;
    size_t bytes = ((size_t)info->capacity + 100) * DMI_MSG_SIZE;
    // The result goes to a separate pointer, so on failure info still holds the old buffer and
    // capacity, both usable.
    void *grown = VUD_REALLOC(info->buffer, bytes);
    if (grown == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    info->buffer = static_cast<uint8_t *>(grown);
    info->capacity += 100;
    return 0;
}
