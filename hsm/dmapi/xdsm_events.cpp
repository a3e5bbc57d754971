// The facade's event, message, session, disposition and configuration
// operations: one library call each in the calling process.
#include "hsm/dmapi/xdsmapi.h"

#include <cerrno>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "hsm/dmapi/xdsm_call.h"
#include "hsm/dmapi/xdsm_internal.h"
#include "messages/trace.h"

// Turns facade calls on events, sessions, dispositions and configuration into DMAPI library calls,
// converting event sets and types between the facade's form and the library's. Operations that
// reach the library pass the gate first, and an argument they refuse ends in EINVAL without a
// call. errno is captured right after a library call, since tracing could overwrite it. The
// helpers resolve and readAt do the bounds-checked reading of records for analyzeEventBuffer and
// for the trace walk in getAllDisp. getConfigEvents and the getConfig that reads the whole table
// also keep their results in the state behind xdsmapip.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// A variable-length field of a record at recordOffset in a buffer of
// length bytes, checked against that length.  The special values keep
// their meaning (offset 0: invalid, 1: global); a field reaching past the
// buffer counts as absent.
struct Field {
    void *pointer = nullptr; // into the buffer, or a special value
    size_t length = 0;
    // Zero cannot be mistaken for a real end: a present field starts at offset 2 or later and
    // holds at least one byte.
    size_t end = 0; // offset in the buffer just past the field, 0 when absent
};

// vd_offset counts from the start of its record, not of the buffer, hence recordOffset. Special
// values and empty fields leave length and end at 0, so a caller that wants to read bytes must
// test end; a pointer that is not null may still be a special value.
Field resolve(const unsigned char *buffer, size_t length, size_t recordOffset,
              const dm_vardata_t &vd) {
    Field f;
    if (vd.vd_offset == 0) {
        f.pointer = DM_INVALID_HANP;
        return f;
    }
    if (vd.vd_offset == 1) {
        f.pointer = DM_GLOBAL_HANP;
        return f;
    }
    if (vd.vd_length == 0)
        return f;
    size_t start = recordOffset + vd.vd_offset;
    // The first test catches a sum that wrapped, and the second keeps length - start from going
    // below zero. With length 100, recordOffset 24 and vd_offset 40, start is 64: a vd_length of
    // 36 fits and ends at 100, while 37 makes the field absent.
    if (start < recordOffset || start > length || vd.vd_length > length - start)
        return f;
    f.pointer = const_cast<unsigned char *>(buffer) + start;
    f.length = vd.vd_length;
    f.end = start + vd.vd_length;
    return f;
}

// Copies a record out instead of casting the pointer, because a record may lie at an address not
// aligned for T. When the record does not fit, the result is false and *out keeps its old content.
// A 24-byte record in a 40-byte buffer can be read at 16 but not at 17.
template <typename T> bool readAt(const unsigned char *buffer, size_t length, size_t at, T *out) {
    if (at > length || sizeof(T) > length - at)
        return false;
    memcpy(out, buffer + at, sizeof(T));
    return true;
}

} // namespace

// Describes the one message at the start of the buffer in index[0] and in the trace. It works on
// memory alone, so it needs no gate, and it leaves errno as it found it. Only a null buffer
// returns 0; a message that is cut short or of an undecoded type still returns 1, with a length of
// 0.
int XDSMAPI::analyzeEventBuffer(const void *buffer, size_t buflen, xdsm_eventIndex_t *index,
                                unsigned) {
    static const char fn[] = "XDSMAPI::analyzeEventBuffer";
    int saved = errno;
    XdsmEnterExit guard(fn);
    if (buffer == nullptr) {
        errno = saved;
        return 0;
    }
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    dm_eventmsg_t msg{};
    // When the buffer is shorter than the header, msg stays zeroed, so the trace below prints
    // zeros and the type becomes XDSM_EVENT_INVALID.
    bool haveMsg = readAt(bytes, buflen, 0, &msg);
    xdsm_eventtype_t type =
        haveMsg ? EventTypeNativeToOpen(static_cast<unsigned>(msg.ev_type))
                : XDSM_EVENT_INVALID;
    if (TR_SMXDSMDETAIL) {
        TRACE(TR_SMXDSMDETAIL, "%s: Event Message Contents for ptr 0x%p\n", fn, buffer);
        TRACE(TR_SMXDSMDETAIL, " xdsm event type %d %s  token %d  sequence %d\n",
              static_cast<int>(type), EventTypeToString(type), static_cast<int>(msg.ev_token.lo),
              static_cast<int>(msg.ev_sequence));
        TRACE(TR_SMXDSMDETAIL, " event data offset %d  length %d  buffer contents:\n",
              static_cast<int>(msg.ev_data.vd_offset), static_cast<int>(msg.ev_data.vd_length));
        xdsmTraceHexDump(trSrcFile, buffer, buflen);
    }
    size_t length = 0;
    // Only the first entry is written, so a table of one element is enough. A null index is
    // allowed and leaves just the trace.
    if (index != nullptr) {
        index[0].offset = 0;
        index[0].length = 0;
        index[0].type = type;
    }
    Field data = haveMsg ? resolve(bytes, buflen, 0, msg.ev_data) : Field{};
    // Recovers where the data starts: an end of 100 and a length of 36 give 64. Zero stands for no
    // data, which is unambiguous because a present field never starts there.
    size_t dataAt = data.end != 0 ? data.end - data.length : 0;
    if (type == XDSM_EVENT_MOUNT) {
        TRACE(TR_SMXDSMDETAIL, "%s: Mount Event Data:\n", fn);
        dm_mount_event_t me{};
        if (dataAt != 0 && readAt(bytes, buflen, dataAt, &me)) {
            // Offsets inside the event data count from that data, not from the message, so dataAt
            // is the record offset: data at 64 and a handle offset of 40 give 104.
            Field h1 = resolve(bytes, buflen, dataAt, me.me_handle1);
            Field h2 = resolve(bytes, buflen, dataAt, me.me_handle2);
            Field n1 = resolve(bytes, buflen, dataAt, me.me_name1);
            Field n2 = resolve(bytes, buflen, dataAt, me.me_name2);
            if (TR_SMXDSMDETAIL) {
                xdsm_handle_t a{}, b{};
                handleSet(&a, h1.pointer, h1.length);
                handleSet(&b, h2.pointer, h2.length);
                TRACE(TR_SMXDSMDETAIL, " mode 0x%x \n", me.me_mode);
                traceHandle(&a, "me_handle_1");
                traceHandle(&b, "me_handle_2");
                // The precision limits the print to the field, since a name in the buffer need not
                // end in a zero byte. An absent name prints the 4 characters of "null".
                TRACE(TR_SMXDSMDETAIL, " path 1 len %d value >%.*s<\n",
                      static_cast<int>(n1.length), n1.end ? static_cast<int>(n1.length) : 4,
                      n1.end ? static_cast<const char *>(n1.pointer) : "null");
                TRACE(TR_SMXDSMDETAIL, " path 2 len %d value >%.*s<\n",
                      static_cast<int>(n2.length), n2.end ? static_cast<int>(n2.length) : 4,
                      n2.end ? static_cast<const char *>(n2.pointer) : "null");
            }
            // The end of the second name stands for the end of the message. It is 0 when that name
            // is absent.
            length = n2.end;
        }
    } else if (type == XDSM_EVENT_READ || type == XDSM_EVENT_WRITE ||
               type == XDSM_EVENT_TRUNCATE) {
        TRACE(TR_SMXDSMDETAIL, "%s: Data Event Data:\n", fn);
        dm_data_event_t de{};
        if (dataAt != 0 && readAt(bytes, buflen, dataAt, &de)) {
            Field h = resolve(bytes, buflen, dataAt, de.de_handle);
            if (TR_SMXDSMDETAIL) {
                xdsm_handle_t a{};
                handleSet(&a, h.pointer, h.length);
                traceHandle(&a, "de_handle");
                TRACE(TR_SMXDSMDETAIL, " offset %lld  length %lld\n",
                      static_cast<long long>(de.de_offset),
                      static_cast<long long>(de.de_length));
            }
            // For data events the handle is the field whose end gives the message length.
            length = h.end;
        }
    } else {
        TRACE(TR_SMXDSMDETAIL, "%s: Default Event Data:\n", fn);
    }
    // Rounds up to a multiple of 8: 100 becomes 104, while 96 and 0 stay as they are.
    if (length % 8 != 0)
        length += 8 - length % 8;
    if (index != nullptr)
        index[0].length = static_cast<int32_t>(length);
    TRACE(TR_SMXDSMDETAIL, " index %d  table[].length %lld  bufferSize %lld\n", 0,
          static_cast<long long>(length), static_cast<long long>(buflen));
    errno = saved;
    return 1;
}

int XDSMAPI::findEventMsg(dm_sessid_t sid, dm_token_t token, size_t buflen, void *bufp,
                          size_t *rlenp) {
    static const char fn[] = "XDSMAPI::findEventMSG";
    XdsmEnterExit guard(fn);
    XDSM_GATE("findEventMSG", 0);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (bufp == nullptr || rlenp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null pointer\n", fn);
    int rc = dm_find_eventmsg(sid, token, buflen, bufp, rlenp);
    // errno is evaluated as an argument, before xdsmCallDone traces anything, so the reported
    // value is the one the library call left.
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_find_eventmsg", rc, errno))
        return 0;
    TRACE(TR_SMXDSMDETAIL, "%s: returning true.\n", fn);
    return 1;
}

// Hands back the library's own result, so 0 means success here and failure is -1, unlike the
// neighbours that return 1 and 0.
int XDSMAPI::sendMsg(dm_sessid_t targetSid, dm_msgtype_t msgtype, size_t buflen, void *bufp) {
    static const char fn[] = "XDSMAPI::sendMsg";
    XdsmEnterExit guard(fn);
    XDSM_GATE("sendMsg", -1);
    // Traced ahead of the checks, so a refused call still shows what it was given.
    if (TR_SMXDSMDETAIL) {
        XdsmIdText s;
        TRACE(TR_SMXDSMDETAIL, "%s: targetsid: %s, buflen: %zu, bufP: %p, msgtype: %s\n", fn,
              s.sid(targetSid), buflen, bufp,
              msgtype == DM_MSGTYPE_SYNC ? "DM_MSGTYPE_SYNC" : "DM_MSGTYPE_ASYNC");
    }
    if (targetSid == DM_NO_SESSION)
        XDSM_REFUSE(-1, "%s: ERROR targetsid == DM_NO_SESSION\n", fn);
    // A null buffer is accepted for an empty message; it is refused only when buflen promises
    // bytes.
    if (buflen != 0 && bufp == nullptr)
        XDSM_REFUSE(-1, "%s: ERROR bufP null\n", fn);
    int rc = dm_send_msg(targetSid, msgtype, buflen, bufp);
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_send_msg", rc, errno))
        return -1;
    TRACE(TR_SMXDSMDETAIL, "%s: SUCCESS dm_send_msg returned rc: %d\n", fn, rc);
    return rc;
}

// Fails for any input with ENXIO. It does not consult the gate and leaves lastErrno alone.
int XDSMAPI::queryEvent(dm_sessid_t, dm_token_t, size_t, uint64_t *) {
    static const char fn[] = "XDSMAPI::queryEvent";
    XdsmEnterExit guard(fn);
    TRACE(TR_SMXDSMDETAIL, "%s: ERROR method specific to Veritas implementations\n", fn);
    errno = ENXIO;
    return 0;
}

// Fetches the session's outstanding tokens, with one retry in a larger buffer, and answers each
// with an abort. The result says whether the tokens could be listed, not whether each abort
// succeeded.
int XDSMAPI::abortAllTokens(dm_sessid_t sid) {
    static const char fn[] = "XDSMAPI::abortAllTokens";
    XdsmEnterExit guard(fn);
    XDSM_GATE("abortAllTokens", 0);
    XdsmIdText s;
    TRACE(TR_SMXDSMDETAIL, "%s: sid: %s\n", fn, s.sid(sid));
    unsigned room = 1000;
    // Space is reckoned at 16 bytes a token, 16000 for the first try. The memset calls must use
    // the same product as the allocations.
    auto *tokens = static_cast<dm_token_t *>(vudNativeMalloc(static_cast<int>(room * 16)));
    if (tokens == nullptr) {
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR null pTokens\n", fn);
        errno = ENOMEM;
        return 0;
    }
    memset(tokens, 0, room * 16);
    unsigned count = 0;
    int rc = dm_getall_tokens(sid, room, tokens, &count);
    int err = errno;
    TRACE(TR_SMXDSM, "%s: dm_getall_tokens, rc: %d, errno: %d\n", fn, rc, err);
    // On E2BIG the library has put the number of tokens it holds into count, so 1500 tokens lead
    // to a buffer of 24000 bytes. The second try is the last: if the list has grown again
    // meanwhile, its E2BIG takes the failure path below.
    if (rc == -1 && err == E2BIG) {
        vudNativeFree(tokens);
        room = count;
        // A count of 0 still allocates one entry, so the allocator is never asked for zero bytes
        // and a null result means lack of memory.
        tokens = static_cast<dm_token_t *>(
            vudNativeMalloc(static_cast<int>((room > 0 ? room : 1) * 16)));
        if (tokens == nullptr) {
            TRACE(TR_SMXDSMDETAIL, "%s: ERROR null pTokens count: %u, errno: %d\n", fn, count,
                  err);
            errno = ENOMEM;
            return 0;
        }
        memset(tokens, 0, (room > 0 ? room : 1) * 16);
        count = 0;
        rc = dm_getall_tokens(sid, room, tokens, &count);
        err = errno;
        TRACE(TR_SMXDSM, "%s: dm_getall_tokens, rc: %d, errno: %d\n", fn, rc, err);
    }
    if (rc == -1) {
        setLastErrno(err);
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR dm_getall_tokens failed errno: %d\n", fn, err);
        vudNativeFree(tokens);
        errno = err;
        return 0;
    }
    // Keeps the loop inside the array whatever count the library reports.
    if (count > room)
        count = room;
    TRACE(TR_SMXDSMDETAIL, "%s: tokenCount: %u\n", fn, count);
    for (unsigned i = 0; i < count; i++) {
        // The abort makes the operation waiting on the event fail with EINTR. The outcome is only
        // traced, so one token that cannot be answered does not keep the rest from being released.
        int r = dm_respond_event(sid, tokens[i], DM_RESP_ABORT, EINTR, 0, nullptr);
        int e = errno;
        TRACE(TR_SMXDSM, "%s: dm_respond_event, rc: %d, errno: %d\n", fn, r, e);
        TRACE(TR_SMXDSMDETAIL, "%s: index: %u dm_respond_event rc: %d errno: %d\n", fn, i, r, e);
    }
    TRACE(TR_SMXDSMDETAIL, "%s: returning true\n", fn);
    vudNativeFree(tokens);
    // Restores the errno of the token listing; values left by the responses or by the free do not
    // reach the caller.
    errno = err;
    return 1;
}

int XDSMAPI::querySession(dm_sessid_t sid, char *buffer, size_t *rlenp) {
    static const char fn[] = "XDSMAPI::querySession";
    XdsmEnterExit guard(fn);
    XDSM_GATE("querySession", 0);
    if (TR_SMXDSMDETAIL) {
        XdsmIdText s;
        TRACE(TR_SMXDSMDETAIL, "%s: sid: %s, bufp: %p, rlenp: %p\n", fn, s.sid(sid),
              static_cast<void *>(buffer), static_cast<void *>(rlenp));
    }
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR sessionId = DM_NO_SESSION\n", fn);
    if (buffer == nullptr || rlenp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null ptr\n", fn);
    // The interface carries no buffer size, so the caller must supply at least
    // XDSM_SESSION_INFO_SIZE bytes. All of them are cleared and offered to the library.
    memset(buffer, 0, XDSM_SESSION_INFO_SIZE);
    int rc = dm_query_session(sid, XDSM_SESSION_INFO_SIZE, buffer, rlenp);
    // xdsmCallDone takes only -1 as failure, so any negative result is folded into it; a -2 would
    // otherwise pass as success.
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_query_session", rc < 0 ? -1 : rc, errno))
        return 0;
    TRACE(TR_SMXDSMDETAIL, "%s: rlenp: %zu bufp: >%.256s<\n", fn, *rlenp, buffer);
    return 1;
}

int XDSMAPI::getAllSessions(unsigned nelem, dm_sessid_t *sidbufp, unsigned *nelemp) {
    static const char fn[] = "XDSMAPI::getAllSessions";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getAllSessions", 0);
    TRACE(TR_SMXDSMDETAIL, "%s: nelem: %u sidbufp: %p nelemp: %p\n", fn, nelem,
          static_cast<void *>(sidbufp), static_cast<void *>(nelemp));
    if (sidbufp == nullptr || nelemp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null sidbufp or nelemp\n", fn);
    int rc = dm_getall_sessions(nelem, sidbufp, nelemp);
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_getall_sessions", rc, errno))
        return 0;
    // This block serves the trace alone. The nested queries can change errno, hence the save and
    // restore around them.
    if (TR_SMXDSMDETAIL) {
        int saved = errno;
        XdsmIdText s;
        TRACE(TR_SMXDSMDETAIL, "%s: got %d sessions\n", fn, static_cast<int>(*nelemp));
        // Stops at the smaller of the two counts: 12 reported sessions with room for 8 print 8
        // entries.
        for (unsigned i = 0; i < *nelemp && i < nelem; i++) {
            TRACE(TR_SMXDSMDETAIL, " entry: %d, sid: %s\n", static_cast<int>(i),
                  s.sid(sidbufp[i]));
            char info[XDSM_SESSION_INFO_SIZE];
            size_t length = 0;
            // The result is ignored because the call is made for the trace lines it writes; a
            // session may have ended since it was listed.
            querySession(sidbufp[i], info, &length);
        }
        errno = saved;
    }
    return 1;
}

int XDSMAPI::getAllDisp(dm_sessid_t sid, size_t buflen, void *bufp, size_t *rlenp) {
    static const char fn[] = "XDSMAPI::getAllDisp";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getAllDisp", 0);
    if (TR_SMXDSMDETAIL) {
        XdsmIdText s;
        TRACE(TR_SMXDSMDETAIL, "%s: sid: %s, buflen: %zu, bufp: %p, rlenp: %p\n", fn, s.sid(sid),
              buflen, bufp, static_cast<void *>(rlenp));
    }
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR sid == DM_NO_SESSION\n", fn);
    if (bufp == nullptr || rlenp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null pointer\n", fn);
    int rc = dm_getall_disp(sid, buflen, bufp, rlenp);
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_getall_disp", rc, errno))
        return 0;
    TRACE(TR_SMXDSMDETAIL, "%s: got disp buffer length: %zu\n", fn, *rlenp);
    // The records are decoded for the trace only. The caller receives the buffer as the library
    // filled it, with event sets still in native form.
    if (*rlenp != 0 && TR_SMXDSMDETAIL) {
        int saved = errno;
        // The walk reads each record within the returned length.
        const auto *bytes = static_cast<const unsigned char *>(bufp);
        size_t length = *rlenp < buflen ? *rlenp : buflen;
        size_t at = 0;
        // The fixed limit ends the walk even over a very long chain of tiny links.
        for (unsigned guardCount = 0; guardCount < 100000; guardCount++) {
            dm_dispinfo_t di{};
            if (!readAt(bytes, length, at, &di))
                break;
            // The handle's offset counts from the current record, so at is passed as the record
            // offset.
            Field h = resolve(bytes, length, at, di.di_fshandle);
            xdsm_handle_t fsh{};
            handleSet(&fsh, h.pointer, h.length);
            traceHandle(&fsh, "di_fshandle");
            xdsm_eventset_t set = 0;
            EventSetNativeToOpen(di.di_eventset, &set);
            traceEventSet(&set);
            // The low 32 bits of the link are the distance to the next record, and 0 marks the
            // last one. From 0, a link of 64 leads to the record at 64. A link with only high bits
            // set also stops the walk, which would otherwise read the same record again.
            uint32_t low = static_cast<uint32_t>(di._link);
            if (di._link == 0 || low == 0)
                break;
            at += low;
        }
        errno = saved;
    }
    return 1;
}

int XDSMAPI::setDisp(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                     xdsm_eventset_t *eventsetp, unsigned maxevent) {
    static const char fn[] = "XDSMAPI::setDisp";
    XdsmEnterExit guard(fn);
    XDSM_GATE("setDisp", 0);
    if (!handleIsValid(&handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    if (TR_SMXDSMDETAIL) {
        XdsmIdText s, t;
        TRACE(TR_SMXDSMDETAIL, "%s: sid: %s, token: %s, eventsetp: %p, maxevent: %u\n", fn,
              s.sid(sid), t.token(token), static_cast<void *>(eventsetp), maxevent);
        traceHandle(&handle, "handle");
        TRACE(TR_SMXDSMDETAIL, "%s: eventset:\n", fn);
        traceEventSet(eventsetp);
    }
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (eventsetp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null eventsetp pointer\n", fn);
    dm_eventset_t native = 0;
    // Both the set and maxevent arrive in the facade's numbering and need converting before the
    // library sees them. The conversion fills a local, so the caller's set is not changed.
    EventSetOpenToNative(*eventsetp, &native);
    unsigned max = EventTypeOpenToNative(static_cast<xdsm_eventtype_t>(maxevent));
    int rc = dm_set_disp(sid, handle.hanp, handle.hlen, token, &native, max);
    return xdsmCallDone(this, trSrcFile, fn, "dm_set_disp", rc, errno);
}

int XDSMAPI::setEventList(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                          xdsm_eventset_t *eventsetp, unsigned maxevent) {
    static const char fn[] = "XDSMAPI::setEventList";
    XdsmEnterExit guard(fn);
    XDSM_GATE("setEventList", 0);
    if (TR_SMXDSMDETAIL) {
        XdsmIdText s, t;
        TRACE(TR_SMXDSMDETAIL, "%s: sid: %s, token: %s, eventsetp: %p, maxevent: %u\n", fn,
              s.sid(sid), t.token(token), static_cast<void *>(eventsetp), maxevent);
        traceHandle(&handle, "handle");
        TRACE(TR_SMXDSMDETAIL, "%s: eventset:\n", fn);
        traceEventSet(eventsetp);
    }
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (!handleIsValid(&handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    if (eventsetp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null eventsetp ptr\n", fn);
    dm_eventset_t native = 0;
    EventSetOpenToNative(*eventsetp, &native);
    unsigned max = EventTypeOpenToNative(static_cast<xdsm_eventtype_t>(maxevent));
    // Takes the same converted arguments as setDisp but has another effect: this call chooses
    // which events are generated for the object, while dm_set_disp chooses which events are
    // delivered to the session.
    int rc = dm_set_eventlist(sid, handle.hanp, handle.hlen, token, &native, max);
    return xdsmCallDone(this, trSrcFile, fn, "dm_set_eventlist", rc, errno);
}

int XDSMAPI::getEventList(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                          unsigned nelem, xdsm_eventset_t *eventsetp, unsigned *nelemp) {
    static const char fn[] = "XDSMAPI::getEventList";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getEventList", 0);
    if (!handleIsValid(&handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    if (TR_SMXDSMDETAIL) {
        XdsmIdText s, t;
        TRACE(TR_SMXDSMDETAIL, "%s: sid: %s, token: %s, nelem: %u, eventsetp: %p, nelemp: %p\n",
              fn, s.sid(sid), t.token(token), nelem, static_cast<void *>(eventsetp),
              static_cast<void *>(nelemp));
        traceHandle(&handle, "handle");
    }
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (eventsetp == nullptr || nelemp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null pointer\n", fn);
    dm_eventset_t native = 0;
    int rc = dm_get_eventlist(sid, handle.hanp, handle.hlen, token, nelem, &native, nelemp);
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_get_eventlist", rc, errno))
        return 0;
    // Saved because converting and tracing may change errno after the call has succeeded.
    int saved = errno;
    // The caller's set is written only here, so a failed call leaves it as it was.
    EventSetNativeToOpen(native, eventsetp);
    TRACE(TR_SMXDSMDETAIL, "%s: got *nelemp: %d\n", fn, static_cast<int>(*nelemp));
    traceEventSet(eventsetp);
    errno = saved;
    return 1;
}

int XDSMAPI::setReturnOnDestroy(dm_sessid_t sid, xdsm_handle_t *handle, dm_token_t token,
                                dm_attrname_t *attrnamep, dm_boolean_t enable) {
    static const char fn[] = "XDSMAPI::setReturnOnDestroy";
    XdsmEnterExit guard(fn);
    XDSM_GATE("setReturnOnDestroy", 0);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR -> sid == DM_NO_SESSION!\n", fn);
    // The handle comes by pointer here, so the null test must stand before handleIsValid.
    if (handle == nullptr || !handleIsValid(handle))
        XDSM_REFUSE(0, "%s: ERROR -> invalid handle pointer!\n", fn);
    if (attrnamep == nullptr)
        XDSM_REFUSE(0, "%s: ERROR -> null attrnamep pointer!\n", fn);
    // Placed after the checks because it reads the attribute name and the handle. The name is a
    // fixed array that need not end in a zero byte, hence the limit of 8 characters.
    if (TR_SMXDSMDETAIL) {
        XdsmIdText s, t;
        TRACE(TR_SMXDSMDETAIL, "%s: sid: %s, token: %s\n", fn, s.sid(sid), t.token(token));
        TRACE(TR_SMXDSMDETAIL, "%s: %s returning of DMAPI attribute '%.8s' on destroy.\n", fn,
              enable == 1 ? "enable" : "disable",
              reinterpret_cast<const char *>(attrnamep->an_chars));
        traceHandle(handle, "handle");
    }
    // enable goes through unchanged, although the trace above shows anything but 1 as "disable".
    int rc = dm_set_return_on_destroy(sid, handle->hanp, handle->hlen, token, attrnamep, enable);
    int err = errno;
    if (rc == -1) {
        setLastErrno(err);
        TRACE(TR_SMXDSMDETAIL,
              "%s: ERROR -> dm_set_return_on_destroy() failed errno(%d), reason(%s)\n", fn, err,
              strerror(err));
        errno = err;
        return 0;
    }
    errno = err;
    return 1;
}

// Asks which events the file system supports and remembers the answer. A null eventsetp is allowed
// and just refreshes the remembered set.
int XDSMAPI::getConfigEvents(xdsm_handle_t handle, xdsm_eventset_t *eventsetp) {
    static const char fn[] = "XDSMAPI::getConfigEvents";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getConfigEvents", 0);
    if (!handleIsValid(&handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    traceHandle(&handle, "fsHandle");
    dm_eventset_t native;
    EventSetZeroNative(&native);
    unsigned count = 0;
    int rc = dm_get_config_events(handle.hanp, handle.hlen, 100, &native, &count);
    int err = errno;
    TRACE(TR_SMXDSM, "(%s): dm_get_config_events, rc: %d, errno: %d\n", fn, rc, err);
    if (rc == -1) {
        setLastErrno(err);
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR dm_get_config_events failed errno: %d", fn, err);
        errno = err;
        return 0;
    }
    xdsm_eventset_t open = 0;
    EventSetNativeToOpen(native, &open);
    // Reached only after a successful call, so a failure keeps the set and flag from an earlier
    // query.
    xdsmapip->configEvents = open;
    xdsmapip->haveConfigEvents = 1;
    if (eventsetp != nullptr)
        *eventsetp = open;
    traceEventSet(&open);
    errno = err;
    return 1;
}

// Reads a single item straight into the caller's value and, unlike the overload below, leaves the
// remembered table alone.
int XDSMAPI::getConfig(xdsm_handle_t handle, dm_config_t item, dm_size_t *value) {
    static const char fn[] = "XDSMAPI::getConfig";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getConfig", 0);
    if (!handleIsValid(&handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    int rc = dm_get_config(handle.hanp, handle.hlen, item, value);
    int err = errno;
    TRACE(TR_SMXDSM, "(%s): dm_get_config, rc: %d, errno: %d\n", fn, rc, err);
    if (rc == -1) {
        setLastErrno(err);
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR dm_get_config failed flag: %d errno: %d\n", fn,
              static_cast<int>(item), err);
        errno = err;
        return 0;
    }
    errno = err;
    return 1;
}

int XDSMAPI::getConfig(xdsm_handle_t handle, xdsm_configResult_t *result) {
    static const char fn[] = "XDSMAPI::getConfig";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getConfig", 0);
    if (!handleIsValid(&handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    // The table is built in a local and published only after all 19 reads have succeeded. A
    // failure at item 7, say, returns 0 with the remembered table and *result untouched.
    xdsm_configResult_t own{};
    int err = 0;
    for (unsigned i = 1; i <= 19; i++) {
        dm_size_t value = 0;
        int rc = dm_get_config(handle.hanp, handle.hlen, static_cast<dm_config_t>(i), &value);
        err = errno;
        TRACE(TR_SMXDSM, "(%s): dm_get_config, rc: %d, errno: %d\n", fn, rc, err);
        if (rc == -1) {
            setLastErrno(err);
            TRACE(TR_SMXDSMDETAIL, "%s: dm_get_config failed flag: %u errno: %d\n", fn, i, err);
            errno = err;
            return 0;
        }
        // The table is indexed by the facade's own item numbers, so the library's number i has to
        // be mapped before it can select an entry.
        xdsm_config_t at = mapConfig(static_cast<dm_config_t>(i));
        own.item[at].value = value;
        own.item[at].valid = 1;
    }
    xdsmapip->config = own;
    xdsmapip->haveConfig = 1;
    // A null result is allowed; the remembered table has been refreshed by then.
    if (result != nullptr)
        *result = own;
    traceConfig(&own);
    // This is the errno left by the last of the reads, put back after the trace.
    errno = err;
    return 1;
}
