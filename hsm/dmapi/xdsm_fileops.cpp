// The facade's file operations: one library call each in the calling
// process, whatever the variant.
#include "hsm/dmapi/xdsmapi.h"

#include <cerrno>

#include "hsm/dmapi/xdsm_call.h"
#include "hsm/dmapi/xdsm_internal.h"
#include "messages/trace.h"

// Wraps DMAPI calls on files, directories and file systems so that callers get one calling pattern
// and one failure value per method. A method opens its trace scope, passes the gate, refuses a
// missing session or unusable arguments, makes the library call and gives the result with errno to
// xdsmCallDone; writeInvis settles errno by itself. Methods that answer yes or no fail with 0,
// while those that hand on the library's number or a byte count fail with -1, because 0 is a good
// result there. The batch methods at the end take 1 to 64 files in one call.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Callers run this before their argument checks, so the values of a call that is then refused are
// in the trace as well. label tells which kind of handle the caller expects.
void traceArgs(const char *fn, dm_sessid_t sid, dm_token_t token, const xdsm_handle_t &handle,
               const char *label) {
    if (!TR_SMXDSMDETAIL)
        return;
    XdsmIdText s, t;
    TRACE(TR_SMXDSMDETAIL, "%s: sid: %s, token: %s\n", fn, s.sid(sid), t.token(token));
    traceHandle(&handle, label);
}

} // namespace

// Returns 1 with the regions in regbufp and their number in *nelemp, or 0 on failure. nelem is the
// room in regbufp, counted in regions and not in bytes.
int XDSMAPI::getRegion(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned nelem,
                       dm_region_t *regbufp, unsigned *nelemp) {
    static const char fn[] = "XDSMAPI::getRegion";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getRegion", 0);
    traceArgs(fn, sid, token, handle, "handle");
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (regbufp == nullptr || nelemp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null pointer\n", fn);
    int rc = dm_get_region(sid, handle.hanp, handle.hlen, token, nelem, regbufp, nelemp);
    // errno is read as an argument here, directly after the library call, before a trace or
    // another call can change it.
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_get_region", rc, errno))
        return 0;
    TRACE(TR_SMXDSMDETAIL, "%s: dm_get_region got nelem: %d\n", fn, static_cast<int>(*nelemp));
    return 1;
}

// Unlike getRegion, this gives back the library's own rc, so 0 is success and -1 failure; a caller
// must not test it as a yes or no.
int XDSMAPI::syncByHandle(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token) {
    static const char fn[] = "XDSMAPI::syncByHandle";
    XdsmEnterExit guard(fn);
    XDSM_GATE("syncByHandle", -1);
    traceArgs(fn, sid, token, handle, "handle");
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(-1, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    int rc = dm_sync_by_handle(sid, handle.hanp, handle.hlen, token);
    xdsmCallDone(this, trSrcFile, fn, "dm_sync_by_handle", rc, errno);
    // Keeps errno over the TRACE, so that the caller reads the value that stood after
    // xdsmCallDone.
    int err = errno;
    TRACE(TR_SMXDSMDETAIL, "%s: dm_sync_by_handle returned rc: %d\n", fn, rc);
    errno = err;
    return rc;
}

// Returns the byte count, or -1 with errno set. A short write is turned into a failure, so the
// caller gets no partial count and must reckon with a range that is half written.
int XDSMAPI::writeInvis(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, int flags,
                        dm_off_t off, dm_size_t len, void *bufp) {
    static const char fn[] = "XDSMAPI::writeInvis";
    XdsmEnterExit guard(fn);
    XDSM_GATE("writeInvis", -1);
    if (TR_SMXDSMDETAIL) {
        XdsmIdText s, t;
        TRACE(TR_SMXDSMDETAIL,
              "%s: sid: %s, token: %s, flags: %d, offset: %lld, length: %llu, bufP: %p\n", fn,
              s.sid(sid), t.token(token), flags, static_cast<long long>(off),
              static_cast<unsigned long long>(len), bufp);
        traceHandle(&handle, "handle");
    }
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(-1, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (bufp == nullptr)
        XDSM_REFUSE(-1, "%s: ERROR bufP null\n", fn);
    // errno is cleared first, so that a short count without an error of
    // the call's own is told from one with a stale errno; any count other
    // than the length is a failure.
    errno = 0;
    dm_ssize_t rc = dm_write_invis(sid, handle.hanp, handle.hlen, token, flags, off, len, bufp);
    int err = errno;
    TRACE(TR_SMXDSM, "%s: dm_write_invis, rc: %lld, errno: %d\n", fn, static_cast<long long>(rc),
          err);
    // -1 is kept out of this test so that a failed call without an errno gets EIO below and not
    // ENOSPC. With len 4096, a return of 1024 and errno 0, err becomes ENOSPC and rc -1; a return
    // of 4096 passes, and so does 0 for a len of 0.
    if (rc != -1 && static_cast<dm_size_t>(rc) != len) {
        if (err == 0)
            err = ENOSPC;
        rc = -1;
    }
    if (rc == -1) {
        // Keeps -1 from reaching the caller with errno 0, which would read as no error.
        if (err == 0)
            err = EIO;
        setLastErrno(err);
        TRACE(TR_SMXDSMDETAIL, "%s: ERROR dm_write_invis failed errno: %d\n", fn, err);
    }
    TRACE(TR_SMXDSMDETAIL, "%s: dm_write_invis returned rc: %d\n", fn, static_cast<int>(rc));
    errno = err;
    return static_cast<int>(rc);
}

// Walks a directory in steps: locp holds the position between calls and has to be set up with
// initAttrloc before the first one.
int XDSMAPI::getDirAttrs(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned mask,
                         dm_attrloc_t *locp, size_t buflen, void *bufp, size_t *rlenp) {
    static const char fn[] = "XDSMAPI::getDirAttrs";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getDirAttrs", -1);
    traceArgs(fn, sid, token, handle, "directory handle");
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(-1, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    // The handle is tested for emptiness here and not with handleIsValid, so this check makes no
    // library or daemon call of its own in each step of a walk.
    if (handle.hanp == nullptr || handle.hlen == 0 || locp == nullptr || bufp == nullptr ||
        rlenp == nullptr)
        XDSM_REFUSE(-1, "%s: ERROR null pointer(s)\n", fn);
    int rc = dm_get_dirattrs(sid, handle.hanp, handle.hlen, token, mask, locp, buflen, bufp,
                             rlenp);
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_get_dirattrs", rc, errno))
        return -1;
    TRACE(TR_SMXDSMDETAIL, "%s: SUCCESS dm_get_dirattrs returned rc: %d\n", fn, rc);
    // rc goes out unchanged, because DMAPI uses 1 to say that more entries wait and 0 that the
    // walk is done. Folding success to 1 would keep a caller's loop going.
    return rc;
}

// Sets locp to the start position for getDirAttrs or getBulkAttr. Calling it again in the middle
// of a walk starts the walk over.
int XDSMAPI::initAttrloc(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                         dm_attrloc_t *locp) {
    static const char fn[] = "XDSMAPI::initAttrloc";
    XdsmEnterExit guard(fn);
    XDSM_GATE("initAttrloc", 0);
    traceArgs(fn, sid, token, handle, "handle");
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (handle.hanp == nullptr || handle.hlen == 0 || locp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR locP null\n", fn);
    int rc = dm_init_attrloc(sid, handle.hanp, handle.hlen, token, locp);
    return xdsmCallDone(this, trSrcFile, fn, "dm_init_attrloc", rc, errno);
}

int XDSMAPI::getMountInfo(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, size_t buflen,
                          void *bufp, size_t *rlenp) {
    static const char fn[] = "XDSMAPI::getMountInfo";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getMountInfo", 0);
    traceArgs(fn, sid, token, handle, "fs handle");
    // handleIsValid may itself ask the library, or the root daemon in a process without root, so
    // it costs a call before the real one. It comes before the session test, so the handle is what
    // gets reported when both are wrong.
    if (!handleIsValid(&handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (bufp == nullptr || rlenp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null pointer(s)\n", fn);
    int rc = dm_get_mountinfo(sid, handle.hanp, handle.hlen, token, buflen, bufp, rlenp);
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_get_mountinfo", rc, errno))
        return 0;
    TRACE(TR_SMXDSMDETAIL, "%s: SUCCESS dm_get_mountinfo returned rc: %d\n", fn, rc);
    return 1;
}

// offp is input and output: the offset to start from, and after the call the offset to go on from.
// A file with more than nelem extents is read by calling again with the same offp while the result
// is 1.
int XDSMAPI::getAllocInfo(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, dm_off_t *offp,
                          unsigned nelem, dm_extent_t *extentp, unsigned *nelemp) {
    static const char fn[] = "XDSMAPI::getAllocInfo";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getAllocInfo", -1);
    traceArgs(fn, sid, token, handle, "handle");
    if (!handleIsValid(&handle))
        XDSM_REFUSE(-1, "%s: ERROR invalid handle\n", fn);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(-1, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (offp == nullptr || extentp == nullptr || nelemp == nullptr)
        XDSM_REFUSE(-1, "%s: ERROR null pointer\n", fn);
    int rc = dm_get_allocinfo(sid, handle.hanp, handle.hlen, token, offp, nelem, extentp, nelemp);
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_get_allocinfo", rc, errno))
        return -1;
    if (TR_SMXDSMDETAIL) {
        int saved = errno;
        TRACE(TR_SMXDSMDETAIL, "%s: dm_get_allocinfo rc: %d *offp: %lld *nelemp: %u\n", fn, rc,
              static_cast<long long>(*offp), *nelemp);
        // Both counts are tested before extentp[0] is read: with *nelemp 0 no extent was written,
        // and with nelem 0 the caller's array may have no first element.
        if (*nelemp > 0 && nelem > 0) {
            // Traces the first extent alone, so five extents show as a count of 5 with the details
            // of one. An ex_type of 3 would show as unknown.
            const char *type = extentp[0].ex_type == 0   ? "extent type: invalid"
                               : extentp[0].ex_type == 1 ? "extent type: resident"
                               : extentp[0].ex_type == 2 ? "extent type: hole"
                                                         : "extent type: unknown";
            TRACE(TR_SMXDSMDETAIL, " %s\n", type);
            TRACE(TR_SMXDSMDETAIL, " offset %lld, length %llu\n",
                  static_cast<long long>(extentp[0].ex_offset),
                  static_cast<unsigned long long>(extentp[0].ex_length));
        }
        errno = saved;
    }
    return rc;
}

int XDSMAPI::getBulkAttr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned mask,
                         dm_attrloc_t *locp, size_t buflen, void *bufp, size_t *rlenp) {
    static const char fn[] = "XDSMAPI::getBulkAttr";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getBulkAttr", -1);
    traceArgs(fn, sid, token, handle, "fs handle");
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(-1, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    // The session is tested first here, so a call without one is refused before the handle check
    // asks the library or the daemon.
    if (!handleIsValid(&handle))
        XDSM_REFUSE(-1, "%s: ERROR invalid handle\n", fn);
    if (locp == nullptr)
        XDSM_REFUSE(-1, "%s: ERROR locP==null\n", fn);
    int rc = dm_get_bulkattr(sid, handle.hanp, handle.hlen, token, mask, locp, buflen, bufp,
                             rlenp);
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_get_bulkattr", rc, errno))
        return -1;
    TRACE(TR_SMXDSMDETAIL, "%s: SUCCESS dm_get_bulkattr returned rc: %d\n", fn, rc);
    return rc;
}

// A result of 1 says that the question was answered, not that a right is held; the right itself is
// in *rightp.
int XDSMAPI::queryRight(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                        dm_right_t *rightp) {
    static const char fn[] = "XDSMAPI::queryRight";
    XdsmEnterExit guard(fn);
    XDSM_GATE("queryRight", 0);
    traceArgs(fn, sid, token, handle, "handle");
    if (!handleIsValid(&handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (rightp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null rightP\n", fn);
    int rc = dm_query_right(sid, handle.hanp, handle.hlen, token, rightp);
    if (!xdsmCallDone(this, trSrcFile, fn, "dm_query_right", rc, errno))
        return 0;
    TRACE(TR_SMXDSMDETAIL, "%s: got right: %s\n", fn, RightToString(*rightp));
    return 1;
}

int XDSMAPI::getAllDmattr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, size_t buflen,
                          void *bufp, size_t *rlenp) {
    static const char fn[] = "XDSMAPI::getAllDmattr";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getAllDmattr", 0);
    traceArgs(fn, sid, token, handle, "handle");
    if (!handleIsValid(&handle))
        XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (bufp == nullptr || rlenp == nullptr)
        XDSM_REFUSE(0, "%s: ERROR null pointer\n", fn);
    int rc = dm_getall_dmattr(sid, handle.hanp, handle.hlen, token, buflen, bufp, rlenp);
    return xdsmCallDone(this, trSrcFile, fn, "dm_getall_dmattr", rc, errno);
}

int XDSMAPI::getAllDmattrMany(dm_sessid_t sid, unsigned n, const xdsm_handle_t *handles,
                              dm_token_t token, size_t buflen, void *bufs, size_t *rlens,
                              int *errs) {
    static const char fn[] = "XDSMAPI::getAllDmattrMany";
    XdsmEnterExit guard(fn);
    XDSM_GATE("getAllDmattrMany", 0);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    // 64 is the size of the two arrays below, so the limit and the arrays must change together. An
    // n of 0 is refused and not taken as an empty success.
    if (handles == nullptr || n == 0 || n > 64)
        XDSM_REFUSE(0, "%s: ERROR no handles\n", fn);
    void *hanps[64];
    size_t hlens[64];
    for (unsigned i = 0; i < n; i++) {
        // One bad handle refuses the whole batch before the library call: with n 10 and handle 3
        // invalid, none of the ten is read.
        if (!handleIsValid(&handles[i]))
            XDSM_REFUSE(0, "%s: ERROR invalid handle\n", fn);
        hanps[i] = handles[i].hanp;
        hlens[i] = handles[i].hlen;
    }
    int rc = dm_getall_dmattr_many(sid, n, hanps, hlens, token, buflen, bufs, rlens, errs);
    return xdsmCallDone(this, trSrcFile, fn, "dm_getall_dmattr_many", rc, errno);
}

// The entries of files are passed on unread, without the handle check that getAllDmattrMany makes,
// so the caller answers for their contents.
int XDSMAPI::makeStubRecordsMany(dm_sessid_t sid, unsigned n, vud_stub_records_t *files) {
    static const char fn[] = "XDSMAPI::makeStubRecordsMany";
    XdsmEnterExit guard(fn);
    XDSM_GATE("makeStubRecordsMany", 0);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (files == nullptr || n == 0 || n > 64)
        XDSM_REFUSE(0, "%s: ERROR no files\n", fn);
    int rc = dm_make_stub_records_many(sid, n, files);
    return xdsmCallDone(this, trSrcFile, fn, "dm_make_stub_records_many", rc, errno);
}

int XDSMAPI::makeStubPunchMany(dm_sessid_t sid, unsigned n, vud_stub_punch_t *files) {
    static const char fn[] = "XDSMAPI::makeStubPunchMany";
    XdsmEnterExit guard(fn);
    XDSM_GATE("makeStubPunchMany", 0);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    // 65 files are refused as a whole and not cut to 64; a caller with more has to split them into
    // several calls.
    if (files == nullptr || n == 0 || n > 64)
        XDSM_REFUSE(0, "%s: ERROR no files\n", fn);
    int rc = dm_make_stub_punch_many(sid, n, files);
    return xdsmCallDone(this, trSrcFile, fn, "dm_make_stub_punch_many", rc, errno);
}

int XDSMAPI::createUserEventReadsMany(dm_sessid_t sid, unsigned n, vud_userevent_many_t *files) {
    static const char fn[] = "XDSMAPI::createUserEventReadsMany";
    XdsmEnterExit guard(fn);
    XDSM_GATE("createUserEventReadsMany", 0);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (files == nullptr || n == 0 || n > 64)
        XDSM_REFUSE(0, "%s: ERROR no files\n", fn);
    int rc = dm_create_userevent_reads_many(sid, n, files);
    return xdsmCallDone(this, trSrcFile, fn, "dm_create_userevent_reads_many", rc, errno);
}

// Nothing is undone here when the library call fails, so a 0 from it does not tell the caller that
// every file was left as it was.
int XDSMAPI::setDmattrAndRespondMany(dm_sessid_t sid, unsigned n, vud_set_respond_t *files) {
    static const char fn[] = "XDSMAPI::setDmattrAndRespondMany";
    XdsmEnterExit guard(fn);
    XDSM_GATE("setDmattrAndRespondMany", 0);
    if (sid == DM_NO_SESSION)
        XDSM_REFUSE(0, "%s: ERROR aSid == DM_NO_SESSION\n", fn);
    if (files == nullptr || n == 0 || n > 64)
        XDSM_REFUSE(0, "%s: ERROR no files\n", fn);
    int rc = dm_set_dmattr_respond_many(sid, n, files);
    return xdsmCallDone(this, trSrcFile, fn, "dm_set_dmattr_respond_many", rc, errno);
}
