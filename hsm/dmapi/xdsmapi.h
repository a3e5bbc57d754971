// The DMAPI facade: one object per process through which every DMAPI call
// goes.  Eighteen operations are virtual: a root process calls the library
// (RXDSMAPI), any other goes through the root daemon (UXDSMAPI).  The other
// operations call the library in the calling process whatever the variant.
//
// Results: 1 for success, 0 for failure with errno set, unless stated.
// errno ENXIO: the service is not initialised in this process; EINVAL: an
// argument refused before any call (lastErrno unchanged); any other value
// is the library's, also kept in lastErrno.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "emulation/dmapi/dmapi.h"
#include "hsm/dmapi/xdsm_handle.h"

// The program's own numbering of DMAPI event types.  Only 24 differs from
// the library's (26); library events 24 and 25 have no number here.
enum xdsm_eventtype_t : uint32_t {
    XDSM_EVENT_INVALID = 0,
    XDSM_EVENT_CLOSE = 1,
    XDSM_EVENT_MOUNT = 2,
    XDSM_EVENT_PREUNMOUNT = 3,
    XDSM_EVENT_UNMOUNT = 4,
    XDSM_EVENT_NOSPACE = 5,
    XDSM_EVENT_DEBUT = 6,
    XDSM_EVENT_CREATE = 7,
    XDSM_EVENT_POSTCREATE = 8,
    XDSM_EVENT_REMOVE = 9,
    XDSM_EVENT_POSTREMOVE = 10,
    XDSM_EVENT_RENAME = 11,
    XDSM_EVENT_POSTRENAME = 12,
    XDSM_EVENT_SYMLINK = 13,
    XDSM_EVENT_POSTSYMLINK = 14,
    XDSM_EVENT_LINK = 15,
    XDSM_EVENT_POSTLINK = 16,
    XDSM_EVENT_READ = 17,
    XDSM_EVENT_WRITE = 18,
    XDSM_EVENT_TRUNCATE = 19,
    XDSM_EVENT_ATTRIBUTE = 20,
    XDSM_EVENT_CANCEL = 21,
    XDSM_EVENT_DESTROY = 22,
    XDSM_EVENT_USER = 23,
    XDSM_EVENT_MAX = 24,
};

// An event set in the program's numbering: bit n stands for event n.
typedef uint32_t xdsm_eventset_t;

// Configuration items, the library's numbers for 1 to 19.
typedef uint32_t xdsm_config_t;
constexpr unsigned XDSM_CONFIG_ITEMS = 20;

struct xdsm_configItem_t {
    uint64_t value;
    uint32_t valid; // 1 when the library answered for the item
};
struct xdsm_configResult_t {
    xdsm_configItem_t item[XDSM_CONFIG_ITEMS]; // entry 0 stays zero
};

// One entry of the index over an event buffer.
struct xdsm_eventIndex_t {
    int32_t offset; // of the message in the buffer
    int32_t length; // up to the end of its last variable-length data, a multiple of 8
    uint32_t type;  // program numbering
};
constexpr unsigned XDSM_EVENT_INDEX_SIZE = 100;

// Size of a session's information buffer.
constexpr unsigned XDSM_SESSION_INFO_SIZE = 256;

// The forms of the stub step in one call (XDSMAPI::makeStub).
constexpr int XDSM_STUB_ALL = 0;
constexpr int XDSM_STUB_RECORDS = 1;
constexpr int XDSM_STUB_PUNCH = 2;

// The facade's state, one per process.
struct xdsmapi_t {
    std::atomic<int> initialized{0};
    dm_boolean_t root = DM_FALSE;
    std::atomic<int> lastErrno{0};
    xdsm_configResult_t config{};
    xdsm_eventset_t configEvents = 0;
    int haveConfig = 0;
    int haveConfigEvents = 0;
    std::atomic<uint64_t> sid{0};
    std::atomic<int> pid{0};
};

// The read-ahead buffer of an invisible read through the root daemon.
struct rdmReadAhead_t;

class XDSMAPI {
public:
    // The process's facade, made on the first call: RXDSMAPI when the real
    // user id is 0, UXDSMAPI otherwise.  Never destroyed.
    static XDSMAPI *getXDSMAPI();

    XDSMAPI();
    virtual ~XDSMAPI();
    XDSMAPI(const XDSMAPI &) = delete;
    XDSMAPI &operator=(const XDSMAPI &) = delete;

    // The eighteen operations of the variants, in slot order.
    virtual int initService() = 0;
    // The session id, 0 on failure.  With a session remembered and force
    // not 1 it is returned without a call.
    virtual dm_sessid_t createSession(dm_sessid_t oldSid, const char *sessionInfo, int force) = 0;
    // A process other than the session's creator destroys nothing (1)
    // unless anyProcess is set.
    virtual int destroySession(dm_sessid_t sid, int anyProcess) = 0;
    virtual int getAllTokens(dm_sessid_t sid, unsigned nelem, dm_token_t *tokenbufp,
                             unsigned *nelemp) = 0;
    virtual int setDmattr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                          dm_attrname_t *attrnamep, int setdtime, size_t buflen, void *bufp) = 0;
    virtual int getDmattr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                          dm_attrname_t *attrnamep, size_t buflen, void *bufp,
                          size_t *rlenp) = 0;
    virtual int removeDmattr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                             int setdtime, dm_attrname_t *attrnamep) = 0;
    virtual int probeHole(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, dm_off_t off,
                          dm_size_t len, dm_off_t *roffp, dm_size_t *rlenp) = 0;
    virtual int punchHole(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, dm_off_t off,
                          dm_size_t len) = 0;
    virtual int requestRight(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                             unsigned flags, dm_right_t right) = 0;
    virtual int releaseRight(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token) = 0;
    virtual int getFileAttr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                            unsigned mask, dm_stat_t *statp) = 0;
    virtual int setFileAttr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                            unsigned mask, dm_fileattr_t *attrp) = 0;
    // Bytes read (0 at the end of the file); -1 with errno when the call
    // is refused or fails.  readAhead is the root daemon path's only.
    virtual int readInvis(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, dm_off_t off,
                          rdmReadAhead_t *readAhead, dm_size_t len, void *bufp) = 0;
    virtual int setRegion(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                          unsigned nelem, dm_region_t *regbufp, dm_boolean_t *exactflagp,
                          dm_boolean_t unused) = 0;
    virtual int getEvents(dm_sessid_t sid, unsigned maxmsgs, unsigned flags, size_t buflen,
                          void *bufp, size_t *rlenp) = 0;
    virtual int respondEvent(dm_sessid_t sid, dm_token_t token, dm_response_t response,
                             int reterror) = 0;
    virtual int createUserEvent(dm_sessid_t sid, size_t msglen, void *msgdatap,
                                dm_token_t *tokenp) = 0;
    // The stub step in one call (dm_make_stub): rmname removed (when not
    // null), name set to the buflen bytes of bufp, the regions set, [off,
    // off + len) punched.  1 when done; 0 with errno and *failedp the step
    // that failed (0 the removal, 1 the set, 2 the regions, 3 the punch).
    // A facade that cannot make it one call answers 0 with ENOSYS and step
    // 0, and its caller takes the steps one by one.  With respond the
    // token's event is answered (continue) after the punch in the same
    // call; step 4 failed: the stub is made, the event is not answered.
    //
    // form splits the step for many files and one sync: XDSM_STUB_RECORDS
    // takes the removal, the set and the regions alone (nothing synced,
    // nothing punched; off, len and respond are not used);
    // XDSM_STUB_PUNCH takes the punch and the answer of a file whose
    // regions are set (rmname, name and the regions are not used), after
    // a sync of every record set before it (step 2 failed: the file has no
    // region, nothing is punched).
    virtual int makeStub(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                         dm_attrname_t *rmname, dm_attrname_t *name, size_t buflen, void *bufp,
                         unsigned nelem, dm_region_t *regbufp, dm_off_t off, dm_size_t len,
                         int *failedp, bool respond = false, int form = XDSM_STUB_ALL);
    // setDmattr and then the token's event answered (continue) in one call
    // (dm_set_dmattr_respond): 1 when both are done; 0 with errno and
    // *failedp 0 (the set failed, the event is not answered) or 1 (the set
    // is done, the answer failed).  A facade that cannot answers 0 with
    // ENOSYS and step 0, and its caller makes the two calls.
    virtual int setDmattrAndRespond(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                                    dm_attrname_t *attrnamep, size_t buflen, void *bufp,
                                    int *failedp);
    // createUserEvent and, under the new token, requestRight(DM_RR_WAIT,
    // right) of handle, in one call where the layer can: 1 when the token is
    // made, with *rightErr 0 (the right is held), the errno its request
    // failed with, or -1 when it was not asked for (the caller asks); 0
    // with errno when no token is made.
    virtual int createUserEventWithRight(dm_sessid_t sid, size_t msglen, void *msgdatap,
                                         xdsm_handle_t handle, dm_right_t right,
                                         dm_token_t *tokenp, int *rightErr);
    // createUserEventWithRight and, while the right is held, the reads
    // *reads names (dm_create_userevent_reads), in one call where the layer
    // can; returns as createUserEventWithRight.  A read not made (the right
    // not held, or a facade that cannot: the root daemon's) has its errno
    // ECANCELED, and its caller makes it on its own.
    virtual int createUserEventWithReads(dm_sessid_t sid, size_t msglen, void *msgdatap,
                                         xdsm_handle_t handle, dm_right_t right,
                                         dm_token_t *tokenp, int *rightErr,
                                         vud_userevent_reads_t *reads);

    // State.
    dm_sessid_t getSID() const;
    void setSID(dm_sessid_t sid);
    int getLastErrno() const;
    void setLastErrno(int err);
    int isInitialized() const;
    dm_boolean_t getRoot() const;
    // 1 when the service is initialised; sets no errno.
    int haveService(const char *caller) const;
    static void startTimeLog() {}
    static void stopTimeLog() {}

    // Numbering.
    static dm_eventtype_t EventTypeOpenToNative(xdsm_eventtype_t type);
    // The type as a number: a message read from a buffer may carry any.
    static xdsm_eventtype_t EventTypeNativeToOpen(unsigned type);
    static void EventSetNativeToOpen(dm_eventset_t native, xdsm_eventset_t *open);
    static void EventSetOpenToNative(xdsm_eventset_t open, dm_eventset_t *native);
    static void EventSetZeroNative(dm_eventset_t *native);
    static xdsm_config_t mapConfig(dm_config_t item);
    static const char *EventTypeToString(unsigned type);
    static const char *ConfigToString(unsigned item);
    // The right's name; an unknown value's text lives in a buffer of the
    // calling thread.  errno is kept.
    static const char *RightToString(dm_right_t right);

    // 1 when another party holds the file (or it cannot be told), 0 when
    // the exclusive right could be taken at once.
    int handleIsLocked(dm_sessid_t sid, xdsm_handle_t handle);

    // Traces (each only when its class is on; errno kept).
    static void traceRegion(unsigned nelem, const dm_region_t *regions);
    static void traceFileAttrMask(unsigned mask);
    static void traceDmStatMask(unsigned mask);
    static void traceFileAttr(const dm_fileattr_t *attr);
    static void traceEventSet(const xdsm_eventset_t *set);
    void traceDmStat(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                     const dm_stat_t *stat, unsigned mask);
    void traceConfig(const xdsm_configResult_t *result);

    // Events, messages, sessions, dispositions, configuration.
    // Fills index entry 0 from the first message of the buffer, reading
    // only within buflen; 1 unless the buffer is null.  errno kept.
    static int analyzeEventBuffer(const void *buffer, size_t buflen, xdsm_eventIndex_t *index,
                                  unsigned indexSize);
    int findEventMsg(dm_sessid_t sid, dm_token_t token, size_t buflen, void *bufp,
                     size_t *rlenp);
    // The library's result, -1 on any failure.
    int sendMsg(dm_sessid_t targetSid, dm_msgtype_t msgtype, size_t buflen, void *bufp);
    int queryEvent(dm_sessid_t sid, dm_token_t token, size_t buflen, uint64_t *value);
    int abortAllTokens(dm_sessid_t sid);
    // The session's information into buffer (at least 256 bytes).
    int querySession(dm_sessid_t sid, char *buffer, size_t *rlenp);
    int getAllSessions(unsigned nelem, dm_sessid_t *sidbufp, unsigned *nelemp);
    int getAllDisp(dm_sessid_t sid, size_t buflen, void *bufp, size_t *rlenp);
    int setDisp(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                xdsm_eventset_t *eventsetp, unsigned maxevent);
    int setEventList(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                     xdsm_eventset_t *eventsetp, unsigned maxevent);
    int getEventList(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned nelem,
                     xdsm_eventset_t *eventsetp, unsigned *nelemp);
    int setReturnOnDestroy(dm_sessid_t sid, xdsm_handle_t *handle, dm_token_t token,
                           dm_attrname_t *attrnamep, dm_boolean_t enable);
    int getConfigEvents(xdsm_handle_t handle, xdsm_eventset_t *eventsetp);
    int getConfig(xdsm_handle_t handle, dm_config_t item, dm_size_t *value);
    int getConfig(xdsm_handle_t handle, xdsm_configResult_t *result);

    // File operations.
    int getRegion(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned nelem,
                  dm_region_t *regbufp, unsigned *nelemp);
    int syncByHandle(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token);
    // Bytes written; -1 with errno, ENOSPC for a short count.
    int writeInvis(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, int flags,
                   dm_off_t off, dm_size_t len, void *bufp);
    int getDirAttrs(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned mask,
                    dm_attrloc_t *locp, size_t buflen, void *bufp, size_t *rlenp);
    int initAttrloc(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                    dm_attrloc_t *locp);
    int getMountInfo(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, size_t buflen,
                     void *bufp, size_t *rlenp);
    int getAllocInfo(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, dm_off_t *offp,
                     unsigned nelem, dm_extent_t *extentp, unsigned *nelemp);
    int getBulkAttr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned mask,
                    dm_attrloc_t *locp, size_t buflen, void *bufp, size_t *rlenp);
    int queryRight(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, dm_right_t *rightp);
    int getAllDmattr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, size_t buflen,
                     void *bufp, size_t *rlenp);
    // dm_getall_dmattr_many: the lists of n files in one call (the layer's
    // own, root only as getAllDmattr): 1 with each file's errs[i], 0 with
    // errno when the call failed as a whole.
    int getAllDmattrMany(dm_sessid_t sid, unsigned n, const xdsm_handle_t *handles,
                         dm_token_t token, size_t buflen, void *bufs, size_t *rlens, int *errs);
    // dm_make_stub_records_many: the first halves (XDSM_STUB_RECORDS) of
    // the stub steps of n files (at most 64), each under its own token, in
    // one call (the layer's own, root only as getAllDmattrMany): 1 with
    // each file's sr_err and sr_failed, 0 with errno when the call failed
    // as a whole (no file's records set).
    int makeStubRecordsMany(dm_sessid_t sid, unsigned n, vud_stub_records_t *files);
    // dm_make_stub_punch_many: the second halves (XDSM_STUB_PUNCH) of the
    // stub steps of n files (at most 64) in one call, as
    // makeStubRecordsMany: 1 with each file's sp_err and sp_failed, 0 with
    // errno when the call failed as a whole (no file punched).
    int makeStubPunchMany(dm_sessid_t sid, unsigned n, vud_stub_punch_t *files);
    // dm_create_userevent_reads_many: the events, rights and reads of n
    // files (at most 64) in one call, as makeStubRecordsMany: 1 with each
    // file's ue_err, ue_token, ue_righterr and reads, 0 with errno when the
    // call failed as a whole (no token made).
    int createUserEventReadsMany(dm_sessid_t sid, unsigned n, vud_userevent_many_t *files);
    // dm_set_dmattr_respond_many: the attributes and answers of n files
    // (at most 64) in one call, as makeStubRecordsMany: 1 with each file's
    // sa_err and sa_failed, 0 with errno when the call failed as a whole
    // (no file's attribute set, no event answered).
    int setDmattrAndRespondMany(dm_sessid_t sid, unsigned n, vud_set_respond_t *files);

protected:
    friend void xdsmSetInitialized(XDSMAPI *facade);
    void init();
    xdsmapi_t *xdsmapip = nullptr;

private:
    static std::atomic<XDSMAPI *> p_instance;
};

// The facade of a root process: each operation one library call.
class RXDSMAPI : public XDSMAPI {
public:
    explicit RXDSMAPI(dm_boolean_t root);
    int initService() override;
    dm_sessid_t createSession(dm_sessid_t oldSid, const char *sessionInfo, int force) override;
    int destroySession(dm_sessid_t sid, int anyProcess) override;
    int getAllTokens(dm_sessid_t sid, unsigned nelem, dm_token_t *tokenbufp,
                     unsigned *nelemp) override;
    int setDmattr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                  dm_attrname_t *attrnamep, int setdtime, size_t buflen, void *bufp) override;
    int getDmattr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                  dm_attrname_t *attrnamep, size_t buflen, void *bufp, size_t *rlenp) override;
    int removeDmattr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, int setdtime,
                     dm_attrname_t *attrnamep) override;
    int probeHole(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, dm_off_t off,
                  dm_size_t len, dm_off_t *roffp, dm_size_t *rlenp) override;
    int punchHole(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, dm_off_t off,
                  dm_size_t len) override;
    int requestRight(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned flags,
                     dm_right_t right) override;
    int releaseRight(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token) override;
    int getFileAttr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned mask,
                    dm_stat_t *statp) override;
    int setFileAttr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned mask,
                    dm_fileattr_t *attrp) override;
    int readInvis(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, dm_off_t off,
                  rdmReadAhead_t *readAhead, dm_size_t len, void *bufp) override;
    int setRegion(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned nelem,
                  dm_region_t *regbufp, dm_boolean_t *exactflagp, dm_boolean_t unused) override;
    int getEvents(dm_sessid_t sid, unsigned maxmsgs, unsigned flags, size_t buflen, void *bufp,
                  size_t *rlenp) override;
    int respondEvent(dm_sessid_t sid, dm_token_t token, dm_response_t response,
                     int reterror) override;
    int createUserEvent(dm_sessid_t sid, size_t msglen, void *msgdatap,
                        dm_token_t *tokenp) override;
    int makeStub(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, dm_attrname_t *rmname,
                 dm_attrname_t *name, size_t buflen, void *bufp, unsigned nelem,
                 dm_region_t *regbufp, dm_off_t off, dm_size_t len, int *failedp,
                 bool respond = false, int form = XDSM_STUB_ALL) override;
    int setDmattrAndRespond(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                            dm_attrname_t *attrnamep, size_t buflen, void *bufp,
                            int *failedp) override;
    int createUserEventWithRight(dm_sessid_t sid, size_t msglen, void *msgdatap,
                                 xdsm_handle_t handle, dm_right_t right, dm_token_t *tokenp,
                                 int *rightErr) override;
    int createUserEventWithReads(dm_sessid_t sid, size_t msglen, void *msgdatap,
                                 xdsm_handle_t handle, dm_right_t right, dm_token_t *tokenp,
                                 int *rightErr, vud_userevent_reads_t *reads) override;
};

// The facade of a process that is not root: every operation goes through
// the root daemon (hsm/dmapi/rdm_wrappers.h).  Without a reachable daemon
// initService fails with EPERM, so every other operation stops at the gate
// (ENXIO).
class UXDSMAPI : public XDSMAPI {
public:
    explicit UXDSMAPI(dm_boolean_t root);
    int initService() override;
    dm_sessid_t createSession(dm_sessid_t oldSid, const char *sessionInfo, int force) override;
    int destroySession(dm_sessid_t sid, int anyProcess) override;
    int getAllTokens(dm_sessid_t sid, unsigned nelem, dm_token_t *tokenbufp,
                     unsigned *nelemp) override;
    int setDmattr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                  dm_attrname_t *attrnamep, int setdtime, size_t buflen, void *bufp) override;
    int getDmattr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                  dm_attrname_t *attrnamep, size_t buflen, void *bufp, size_t *rlenp) override;
    int removeDmattr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, int setdtime,
                     dm_attrname_t *attrnamep) override;
    int probeHole(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, dm_off_t off,
                  dm_size_t len, dm_off_t *roffp, dm_size_t *rlenp) override;
    int punchHole(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, dm_off_t off,
                  dm_size_t len) override;
    int requestRight(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned flags,
                     dm_right_t right) override;
    int releaseRight(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token) override;
    int getFileAttr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned mask,
                    dm_stat_t *statp) override;
    int setFileAttr(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned mask,
                    dm_fileattr_t *attrp) override;
    int readInvis(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, dm_off_t off,
                  rdmReadAhead_t *readAhead, dm_size_t len, void *bufp) override;
    int setRegion(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token, unsigned nelem,
                  dm_region_t *regbufp, dm_boolean_t *exactflagp, dm_boolean_t unused) override;
    int getEvents(dm_sessid_t sid, unsigned maxmsgs, unsigned flags, size_t buflen, void *bufp,
                  size_t *rlenp) override;
    int respondEvent(dm_sessid_t sid, dm_token_t token, dm_response_t response,
                     int reterror) override;
    int createUserEvent(dm_sessid_t sid, size_t msglen, void *msgdatap,
                        dm_token_t *tokenp) override;
};

// qsort order of dm_region records by offset (0 for equal offsets).
int dmiCmpRegs4QSort(const void *a, const void *b);
// Region locks are not needed: both do nothing and return 0.
int dmiLockFileRegion(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token);
int dmiUnLockFileRegion(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token);
