// The facade: the singleton, its state, the numbering of event types and
// configuration items, the lock test and the trace functions.
#include "hsm/dmapi/xdsmapi.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "hsm/common/hsm_utils.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/xdsm_internal.h"
#include "hsm/dmapi/xdsm_version.h"
#include "messages/trace.h"

// Creates the one facade of the process and keeps its state in an xdsmapi_t that the constructor
// allocates through init. getXDSMAPI picks the variant once; initService of that variant must then
// succeed before haveService lets operations pass. The base versions of the combined operations do
// nothing or only the part they can, and report which steps their caller still has to make. The
// rest translates between the program's and the library's numbering, probes a file for a lock
// through the variant's own virtual operations, and writes traces.
static const char trSrcFile[] = __FILE_NAME__;

std::atomic<XDSMAPI *> XDSMAPI::p_instance{nullptr};

XDSMAPI *XDSMAPI::getXDSMAPI() {
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees the finished object, so the usual call takes no lock.
    XDSMAPI *facade = p_instance.load(std::memory_order_acquire);
    if (facade != nullptr)
        return facade;
    static std::mutex creation;
    std::lock_guard<std::mutex> lock(creation);
    // Looked at again under the mutex, since another thread may have made the facade while this
    // one waited. Relaxed is enough here because the mutex already orders the two threads.
    facade = p_instance.load(std::memory_order_relaxed);
    if (facade == nullptr) {
        // The real user id decides, not the effective one, so a set-user-id root program started
        // by an ordinary user gets UXDSMAPI. The choice is made once; a later change of user id
        // does not switch the variant.
        if (getuid() == 0)
            facade = new RXDSMAPI(DM_TRUE);
        else
            facade = new UXDSMAPI(DM_FALSE);
        p_instance.store(facade, std::memory_order_release);
    }
    return facade;
}

// RXDSMAPI overrides this; UXDSMAPI does not, so it runs this version. No argument but failedp is
// looked at, and since no step was taken the caller can start from the first one.
int XDSMAPI::makeStub(dm_sessid_t, xdsm_handle_t, dm_token_t, dm_attrname_t *, dm_attrname_t *,
                      size_t, void *, unsigned, dm_region_t *, dm_off_t, dm_size_t,
                      int *failedp, bool, int) {
    if (failedp != nullptr)
        *failedp = 0;
    errno = ENOSYS;
    return 0;
}

int XDSMAPI::setDmattrAndRespond(dm_sessid_t, xdsm_handle_t, dm_token_t, dm_attrname_t *, size_t,
                                 void *, int *failedp) {
    if (failedp != nullptr)
        *failedp = 0;
    errno = ENOSYS;
    return 0;
}

int XDSMAPI::createUserEventWithRight(dm_sessid_t sid, size_t msglen, void *msgdatap,
                                      xdsm_handle_t, dm_right_t, dm_token_t *tokenp,
                                      int *rightErr) {
    // Stored before the event is created, so the caller finds -1 whether or not a token is made.
    // The handle and the right are ignored here.
    if (rightErr != nullptr)
        *rightErr = -1;
    return createUserEvent(sid, msglen, msgdatap, tokenp);
}

int XDSMAPI::createUserEventWithReads(dm_sessid_t sid, size_t msglen, void *msgdatap,
                                      xdsm_handle_t handle, dm_right_t right, dm_token_t *tokenp,
                                      int *rightErr, vud_userevent_reads_t *reads) {
    // All three reads are marked as not made before the call goes on. The event itself is left to
    // createUserEventWithRight, which is virtual, so a variant that overrides only that one still
    // gets its own version.
    if (reads != nullptr)
        reads->ur_attrerr = reads->ur_staterr = reads->ur_probeerr = ECANCELED;
    return createUserEventWithRight(sid, msglen, msgdatap, handle, right, tokenp, rightErr);
}

XDSMAPI::XDSMAPI() {
    init();
}

XDSMAPI::~XDSMAPI() {
    delete xdsmapip;
    xdsmapip = nullptr;
}

void XDSMAPI::init() {
    XdsmEnterExit guard("XDSMAPI::init");
    xdsmapip = new xdsmapi_t;
    // A process with this identity starts out initialised: haveService passes there without a call
    // of initService.
    if (strcmp(hsmWhoAmI(nullptr), "vudrootd") == 0)
        xdsmapip->initialized = 1;
}

void xdsmSetInitialized(XDSMAPI *facade) {
    facade->xdsmapip->initialized.store(1);
}

dm_sessid_t XDSMAPI::getSID() const {
    // Without state the answer is 0, as for no session. setSID and the lastErrno functions use the
    // state directly and need init to have run.
    return xdsmapip != nullptr ? xdsmapip->sid.load() : 0;
}
void XDSMAPI::setSID(dm_sessid_t sid) {
    xdsmapip->sid.store(sid);
}
int XDSMAPI::getLastErrno() const {
    return xdsmapip->lastErrno.load();
}
void XDSMAPI::setLastErrno(int err) {
    xdsmapip->lastErrno.store(err);
}
int XDSMAPI::isInitialized() const {
    return xdsmapip != nullptr ? xdsmapip->initialized.load() : 0;
}
dm_boolean_t XDSMAPI::getRoot() const {
    return xdsmapip->root;
}

int XDSMAPI::haveService(const char *caller) const {
    TRACE(TR_SMXDSMDETAIL, "XDSMAPI::haveService ----------- called by: %s --\n",
          caller != nullptr ? caller : "");
    if (isInitialized() == 1)
        return 1;
    TRACE(TR_SMXDSMDETAIL, "XDSMAPI::haveService: ERROR service not initd\n");
    return 0;
}

// Numbering.  Only the program's 24 (MAX) differs: the library's 26.
dm_eventtype_t XDSMAPI::EventTypeOpenToNative(xdsm_eventtype_t type) {
    // The upper bound is 23 because 24 is MAX here but a different event in the library. So 23
    // stays 23, 24 becomes DM_EVENT_MAX, and 0 or 25 is invalid.
    if (type >= 1 && type <= 23)
        return static_cast<dm_eventtype_t>(type);
    if (type == XDSM_EVENT_MAX)
        return DM_EVENT_MAX;
    return DM_EVENT_INVALID;
}

xdsm_eventtype_t XDSMAPI::EventTypeNativeToOpen(unsigned type) {
    unsigned t = type;
    if (t >= 1 && t <= 23)
        return static_cast<xdsm_eventtype_t>(t);
    if (t == 26)
        return XDSM_EVENT_MAX;
    return XDSM_EVENT_INVALID;
}

void XDSMAPI::EventSetNativeToOpen(dm_eventset_t native, xdsm_eventset_t *open) {
    if (open == nullptr)
        return;
    *open = 0;
    // The two sets are shifted by one bit: the library keeps event e in bit e - 1, the program
    // keeps event n in bit n. Library set 0x1 (event 1) therefore becomes 0x2, and bit 22 (event
    // 23) becomes bit 23. Library events 24 and 25 map to number 0 and show up as bit 0.
    for (unsigned e = 1; e <= 25; e++)
        if (native & (1u << (e - 1)))
            *open |= 1u << EventTypeNativeToOpen(e);
}

void XDSMAPI::EventSetOpenToNative(xdsm_eventset_t open, dm_eventset_t *native) {
    if (native == nullptr)
        return;
    EventSetZeroNative(native);
    for (unsigned n = 0; n < 32; n++) {
        if (!(open & (1u << n)))
            continue;
        unsigned e = EventTypeOpenToNative(static_cast<xdsm_eventtype_t>(n));
        // The range test drops numbers with no bit in the library's set, such as MAX (26), and
        // keeps the shift within 0 to 24. Program set 0x2 gives e = 1 and so library set 0x1.
        if (e >= 1 && e <= 25)
            *native |= 1u << (e - 1);
    }
}

void XDSMAPI::EventSetZeroNative(dm_eventset_t *native) {
    if (native != nullptr)
        *native = 0;
}

xdsm_config_t XDSMAPI::mapConfig(dm_config_t item) {
    // The cast turns a negative item into a very large number, so the upper bound refuses it too.
    // A result of 0 names the unused entry of xdsm_configResult_t.
    unsigned i = static_cast<unsigned>(item);
    return i >= 1 && i <= 19 ? i : 0;
}

namespace {

// Indexed by the program's event number, so the order must follow xdsm_eventtype_t: 25 entries, 0
// to 24.
const char *const kEventNames[] = {
    "DM_EVENT_INVALID",    "DM_EVENT_CLOSE",      "DM_EVENT_MOUNT",      "DM_EVENT_PREUNMOUNT",
    "DM_EVENT_UNMOUNT",    "DM_EVENT_NOSPACE",    "DM_EVENT_DEBUT",      "DM_EVENT_CREATE",
    "DM_EVENT_POSTCREATE", "DM_EVENT_REMOVE",     "DM_EVENT_POSTREMOVE", "DM_EVENT_RENAME",
    "DM_EVENT_POSTRENAME", "DM_EVENT_SYMLINK",    "DM_EVENT_POSTSYMLINK", "DM_EVENT_LINK",
    "DM_EVENT_POSTLINK",   "DM_EVENT_READ",       "DM_EVENT_WRITE",      "DM_EVENT_TRUNCATE",
    "DM_EVENT_ATTRIBUTE",  "DM_EVENT_CANCEL",     "DM_EVENT_DESTROY",    "DM_EVENT_USER",
    "DM_EVENT_MAX"};

// Indexed by configuration item. It has 21 entries, one more than XDSM_CONFIG_ITEMS, because the
// closing MAX has a name but no result entry.
const char *const kConfigNames[] = {"DM_CONFIG_INVALID",
                                    "DM_CONFIG_BULKALL",
                                    "DM_CONFIG_CREATE_BY_HANDLE",
                                    "DM_CONFIG_DTIME_OVERLOAD",
                                    "DM_CONFIG_LEGACY",
                                    "DM_CONFIG_LOCK_UPGRADE",
                                    "DM_CONFIG_MAX_ATTR_ON_DESTROY",
                                    "DM_CONFIG_MAX_ATTRIBUTE_SIZE",
                                    "DM_CONFIG_MAX_HANDLE_SIZE",
                                    "DM_CONFIG_MAX_MANAGED_REGIONS",
                                    "DM_CONFIG_MAX_MESSAGE_DATA",
                                    "DM_CONFIG_OBJ_REF",
                                    "DM_CONFIG_PENDING",
                                    "DM_CONFIG_PERS_ATTRIBUTES",
                                    "DM_CONFIG_PERS_EVENTS",
                                    "DM_CONFIG_PERS_INHERIT_ATTRIBS",
                                    "DM_CONFIG_PERS_MANAGED_REGIONS",
                                    "DM_CONFIG_PUNCH_HOLE",
                                    "DM_CONFIG_TOTAL_ATTRIBUTE_SPACE",
                                    "DM_CONFIG_WILL_RETRY",
                                    "DM_CONFIG_MAX"};

} // namespace

const char *XDSMAPI::EventTypeToString(unsigned type) {
    // Expects the program's number. A library number has to pass through EventTypeNativeToOpen
    // first, otherwise the library's MAX (26) would be named DM_EVENT_INVALID.
    return type <= 24 ? kEventNames[type] : kEventNames[0];
}

const char *XDSMAPI::ConfigToString(unsigned item) {
    return item <= 20 ? kConfigNames[item] : kConfigNames[0];
}

const char *XDSMAPI::RightToString(dm_right_t right) {
    switch (right) {
    case DM_RIGHT_NULL:
        return "DM_RIGHT_NULL";
    case DM_RIGHT_SHARED:
        return "DM_RIGHT_SHARED";
    case DM_RIGHT_EXCL:
        return "DM_RIGHT_EXCL";
    default:
        break;
    }
    // One text per thread, so that two threads naming rights at once do
    // not overwrite each other's.
    thread_local char text[256];
    int saved = errno;
    snprintf(text, sizeof text, "unknown %d", static_cast<int>(right));
    errno = saved;
    // Valid until the same thread names another unknown right; a caller that needs two such texts
    // in one line must copy the first.
    return text;
}

// Tries to take the exclusive right under a throwaway user event and gives it back at once. The
// answer describes only that moment: after a 0 another party may take the file before the caller
// does.
int XDSMAPI::handleIsLocked(dm_sessid_t sid, xdsm_handle_t handle) {
    // The waiting flag makes the layer wait a bounded time (its configured
    // right-request wait) and then fail with EAGAIN: the file counts as
    // locked, and the caller asks again later.
    dm_token_t token = DM_NO_TOKEN;
    // A right is requested under a token, so without one nothing can be tested and the file is
    // reported as locked.
    if (!createUserEvent(sid, 0, nullptr, &token)) {
        TRACE(TR_SMXDSMDETAIL, "XDSMAPI::handleIsLocked: returning true\n");
        return 1;
    }
    if (!requestRight(sid, handle, token, DM_RR_WAIT, DM_RIGHT_EXCL)) {
        // Kept across the response and the trace, so that the caller sees why the right was
        // refused.
        int err = errno;
        // The event has to be answered on this path as well, or its token would stay outstanding
        // in the session.
        respondEvent(sid, token, DM_RESP_CONTINUE, 0);
        TRACE(TR_SMXDSMDETAIL, "XDSMAPI::handleIsLocked: returning true\n");
        errno = err;
        return 1;
    }
    // The right goes back first, while the token it was taken under still exists; the response
    // then ends that token.
    releaseRight(sid, handle, token);
    respondEvent(sid, token, DM_RESP_CONTINUE, 0);
    TRACE(TR_SMXDSMDETAIL, "XDSMAPI::handleIsLocked: returning false\n");
    return 0;
}

void xdsmTraceHexDump(const char *trSrc, const void *data, size_t length) {
    // The test for length 0 also protects the size computation below, where 15 / 16 - 1 would wrap
    // around in unsigned arithmetic.
    if (!TR_SMXDSMDETAIL || data == nullptr || length == 0)
        return;
    unsigned n = static_cast<unsigned>(length);
    // One output line per 16 bytes, rounded up: the first costs DUMPHEX_FIRST, each further one
    // DUMPHEX_LINE. For n = 40, (40 + 15) / 16 is 3 lines, so the buffer takes DUMPHEX_FIRST plus
    // 2 times DUMPHEX_LINE; for n = 16 it is DUMPHEX_FIRST alone.
    unsigned size = DUMPHEX_FIRST + DUMPHEX_LINE * ((n + 15) / 16 - 1);
    char *text = static_cast<char *>(VUD_MALLOC(size));
    if (text == nullptr) {
        TRACE_Fkt(trSrc, 0)(TR_SMXDSMDETAIL,
                            "  Could not print hex dump, memory allocation failed!\n");
        return;
    }
    // A result of 0 means the text did not fit; the buffer is then not printed, but it is still
    // freed below.
    if (!DumpHex(static_cast<const char *>(data), text, n, size))
        TRACE_Fkt(trSrc, 0)(TR_SMXDSMDETAIL,
                            "  The supplied buffer for DumpHex was not big enough!\n");
    else
        TRACE_Fkt(trSrc, 0)(TR_SMXDSMDETAIL, "  address 0x%p  length %u  contents:\n%s", data,
                            n, text);
    VUD_FREE(text);
}

void XDSMAPI::traceRegion(unsigned nelem, const dm_region_t *regions) {
    if (!(TR_SM || TR_SMXDSMDETAIL))
        return;
    int saved = errno;
    // SM is preferred when both classes are on. The hex dump at the end tests SMXDSMDETAIL itself,
    // so with SM alone only the readable lines appear.
    unsigned char flag = TR_SM ? TR_SM : TR_SMXDSMDETAIL;
    TRACE(flag, "XDSMAPI::traceRegion: nelem(%u) regbufp(%p)\n", nelem,
          static_cast<const void *>(regions));
    // A null array gives the head line only, whatever nelem says.
    for (unsigned i = 0; regions != nullptr && i < nelem; i++)
        TRACE(flag, "region %u: offset(%lld) size(%llu) flags(0x%x)\n", i,
              static_cast<long long>(regions[i].rg_offset),
              static_cast<unsigned long long>(regions[i].rg_size), regions[i].rg_flags);
    if (regions != nullptr)
        xdsmTraceHexDump(trSrcFile, regions, nelem * sizeof(dm_region_t));
    errno = saved;
}

namespace {

struct MaskItem {
    unsigned bit;
    const char *text;
};

void traceMask(const char *head, const MaskItem *items, size_t count, unsigned mask) {
    char line[256];
    size_t n = static_cast<size_t>(snprintf(line, sizeof line, "%s", head));
    // snprintf returns the length it would have needed, so n can pass the end of line. The test of
    // n stops the loop before sizeof line - n could wrap around. The longest line built here is 31
    // characters of head and 12 items of 13, 187 in all, and fits.
    for (size_t i = 0; i < count && n < sizeof line; i++)
        if (mask & items[i].bit)
            n += static_cast<size_t>(snprintf(line + n, sizeof line - n, "%s", items[i].text));
    TRACE(TR_SMXDSMDETAIL, "%s\n", line);
}

} // namespace

void XDSMAPI::traceFileAttrMask(unsigned mask) {
    if (!TR_SMXDSMDETAIL)
        return;
    // The order of the entries is the order of printing, not that of the bits. The texts are
    // padded to equal width so that the columns line up.
    static const MaskItem items[] = {
        {0x2000, " DM_AT_UID   "}, {0x20, " DM_AT_GID   "},  {0x80, " DM_AT_MODE  "},
        {0x1, " DM_AT_ATIME "},    {0x4, " DM_AT_CTIME "},   {0x100, " DM_AT_MTIME "},
        {0x800, " DM_AT_SIZE  "},  {0x8, " DM_AT_DTIME "},   {0x10, " DM_AT_EMASK "},
        {0x40, " DM_AT_HANDLE"},   {0x200, " DM_AT_PATTR "}, {0x400, " DM_AT_PMANR "}};
    int saved = errno;
    traceMask("  file attribute mask bits set:", items, sizeof items / sizeof items[0], mask);
    errno = saved;
}

void XDSMAPI::traceDmStatMask(unsigned mask) {
    if (!TR_SMXDSMDETAIL)
        return;
    static const MaskItem items[] = {{0x40, " DM_AT_HANDLE"}, {0x10, " DM_AT_EMASK "},
                                     {0x400, " DM_AT_PMANR "}, {0x200, " DM_AT_PATTR "},
                                     {0x2, " DM_AT_CFLAG "},   {0x1000, " DM_AT_STAT  "}};
    int saved = errno;
    traceMask("  dm stat mask bits set:", items, sizeof items / sizeof items[0], mask);
    errno = saved;
}

void XDSMAPI::traceFileAttr(const dm_fileattr_t *attr) {
    if (!TR_SMXDSMDETAIL || attr == nullptr)
        return;
    int saved = errno;
    char text[4][32];
    const int32_t times[4] = {attr->fa_atime, attr->fa_mtime, attr->fa_ctime, attr->fa_dtime};
    for (int i = 0; i < 4; i++) {
        time_t t = times[i];
        struct tm tmv {};
        // Falls back to the plain number when the time cannot be converted or its text does not
        // fit: after a 0 from strftime the contents of the buffer are not defined.
        if (localtime_r(&t, &tmv) == nullptr || strftime(text[i], sizeof text[i], "%c", &tmv) == 0)
            snprintf(text[i], sizeof text[i], "%d", times[i]);
    }
    TRACE(TR_SMXDSMDETAIL,
          "  mode: 0x%x uid: %u gid: %u atime: %s mtime: %s ctime: %s dtime: %s size: %lld\n",
          attr->fa_mode, attr->fa_uid, attr->fa_gid, text[0], text[1], text[2], text[3],
          static_cast<long long>(attr->fa_size));
    errno = saved;
}

void XDSMAPI::traceEventSet(const xdsm_eventset_t *set) {
    if (!TR_SMXDSMDETAIL)
        return;
    int saved = errno;
    TRACE(TR_SMXDSMDETAIL, " XDSMAPI::traceEventSet: set events:\n");
    bool any = false;
    // Bits above 24 have no name and are not printed; a set holding only those, like a null set,
    // is shown as "(None)".
    for (unsigned n = 0; set != nullptr && n <= 24; n++) {
        if (*set & (1u << n)) {
            TRACE(TR_SMXDSMDETAIL, "  %-30s is true\n", EventTypeToString(n));
            any = true;
        }
    }
    if (!any)
        TRACE(TR_SMXDSMDETAIL, "  (None)\n");
    errno = saved;
}

void XDSMAPI::traceDmStat(dm_sessid_t sid, xdsm_handle_t handle, dm_token_t token,
                          const dm_stat_t *stat, unsigned mask) {
    if (!TR_SMXDSMDETAIL || stat == nullptr)
        return;
    int saved = errno;
    dm_stat_t own{};
    // Asks the library itself for the fields the caller may not have requested: 0x612 is 0x400 +
    // 0x200 + 0x10 + 0x2, the PMANR, PATTR, EMASK and CFLAG bits of traceDmStatMask. The handle
    // and token must therefore be usable at the time of the trace. own starts zeroed, so a field
    // that is not filled prints as 0.
    dm_get_fileattr(sid, handle.hanp, handle.hlen, token, 0x612, &own);
    xdsm_eventset_t events = 0;
    EventSetNativeToOpen(own.dt_emask, &events);
    // Where mask says the caller asked for the field, its value is shown, otherwise the one just
    // fetched. With mask 0x400, pmanreg comes from stat while pers and change come from own. The
    // event set is taken from own whatever the mask.
    int pmanreg = (mask & 0x400) ? stat->dt_pmanreg : own.dt_pmanreg;
    int pers = (mask & 0x200) ? stat->dt_pers : own.dt_pers;
    unsigned change = (mask & 0x2) ? stat->dt_change : own.dt_change;
    TRACE(TR_SMXDSMDETAIL,
          "  link: %u handle: {%u,%u} compname: {%u,%u} nevents: %u pers: %d pmanreg: %d "
          "dtime: %d change: %u\n",
          stat->_link, stat->dt_handle.vd_offset, stat->dt_handle.vd_length,
          stat->dt_compname.vd_offset, stat->dt_compname.vd_length, stat->dt_nevents, pers,
          pmanreg, stat->dt_dtime, change);
    TRACE(TR_SMXDSMDETAIL,
          "  dev: %llu ino: %llu mode: 0%o nlink: %u uid: %u gid: %u rdev: %llu size: %lld\n",
          static_cast<unsigned long long>(stat->dt_dev),
          static_cast<unsigned long long>(stat->dt_ino), stat->dt_mode, stat->dt_nlink,
          stat->dt_uid, stat->dt_gid, static_cast<unsigned long long>(stat->dt_rdev),
          static_cast<long long>(stat->dt_size));
    TRACE(TR_SMXDSMDETAIL,
          "  atime: %d mtime: %d ctime: %d blksize: %u blocks: %llu fsattr: %llu %llu pool: "
          "%u\n",
          stat->dt_atime, stat->dt_mtime, stat->dt_ctime, stat->dt_blksize,
          static_cast<unsigned long long>(stat->dt_blocks),
          static_cast<unsigned long long>(stat->dt_fsattr1),
          static_cast<unsigned long long>(stat->dt_fsattr2), stat->dt_poolid);
    traceEventSet(&events);
    errno = saved;
}

void XDSMAPI::traceConfig(const xdsm_configResult_t *result) {
    if (!TR_SMXDSMDETAIL)
        return;
    int saved = errno;
    static const char fn[] = "XDSMAPI::traceConfig";
    // The configuration kept in the facade is the gate: until haveConfig is set no item is
    // printed, whatever result holds.
    if (!xdsmapip->haveConfig) {
        TRACE(TR_SMXDSMDETAIL, "%s: no config\n", fn);
        errno = saved;
        return;
    }
    for (unsigned i = 0; i < XDSM_CONFIG_ITEMS; i++) {
        TRACE(TR_SMXDSMDETAIL, " %-32s result: \n", ConfigToString(i));
        if (result != nullptr && result->item[i].valid)
            TRACE(TR_SMXDSMDETAIL, "  %lld\n",
                  static_cast<long long>(xdsmapip->config.item[i].value));
        else
            TRACE(TR_SMXDSMDETAIL, "  Not Implemented\n");
    }
    errno = saved;
}

int dmiCmpRegs4QSort(const void *a, const void *b) {
    // A strict order: equal offsets compare equal, so that qsort sees a
    // consistent comparison.
    dm_off_t x = static_cast<const dm_region_t *>(a)->rg_offset;
    dm_off_t y = static_cast<const dm_region_t *>(b)->rg_offset;
    // Compared rather than subtracted: a difference of large offsets cut down to int can lose its
    // sign or become 0, as 4294967296 - 0 does in 32 bits.
    return x < y ? -1 : x > y ? 1 : 0;
}

int dmiLockFileRegion(dm_sessid_t, xdsm_handle_t, dm_token_t) {
    return 0;
}

int dmiUnLockFileRegion(dm_sessid_t, xdsm_handle_t, dm_token_t) {
    return 0;
}
