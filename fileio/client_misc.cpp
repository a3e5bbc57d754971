// Small client services shared by the engines.
#include "fileio/client_misc.h"

#include <csignal>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "fileio/file_subsystem_info.h"
#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"
#include "hsm/common/hsm_services.h"
#include "messages/display_formats.h"
#include "messages/fs_info_block.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "platform/file_subsystem.h"
#include "platform/plugin_table.h"
#include "platform/system_info.h"
#include "platform/threads.h"
#include "restore/incl_excl.h"
#include "session/session_object.h"

// Answers small, mostly independent questions for the rest of the client from constant tables, the
// session, the plugin layer and one process-wide cache. The cache is a linked list of timed
// verdicts behind a mutex; both are made on first use and stay until DeleteFSStateList. Writer and
// system-object lookups walk constant tables and fall back to the given name or an "unknown" code.
// clmCheckNodeType ties the object part together: rules per type first, then the proxy test, then
// the include/exclude rules, and the first refusal is the result. The last helpers format text
// into buffers the caller owns.
static const char trSrcFile[] = __FILE_NAME__;

// ---------------------------------------------------------------------------
// Space-management cache

namespace {

// The list and its mutex are made together and destroyed together. Entries are read and changed
// with fsListMutex held.
LinkedList_t *fsList = nullptr;
MutexDesc *fsListMutex = nullptr;
// Guards only the making and the destruction of the list and its mutex.
pthread_mutex_t fsListMakeLock = PTHREAD_MUTEX_INITIALIZER;
// Called for each verdict the cache cannot supply; replaced through clmSetTarnwellProbeForTesting.
int (*tarnwellProbe)(const char *) = vudTarnwellIsInstalled;

// The lock lets two threads asking for the first time end up with one list and one mutex. If just
// one of the pair could be made, it is not retried, and IsTarnwellInstalled then probes directly
// until DeleteFSStateList resets both pointers.
void makeFSStateList() {
    pthread_mutex_lock(&fsListMakeLock);
    if (fsList == nullptr && fsListMutex == nullptr) {
        fsList = new_LinkedList(FSStateListEntryDestructor, 0);
        fsListMutex = pkCreateMutex();
    }
    pthread_mutex_unlock(&fsListMakeLock);
}

// Adapter for llFindItem: the list data arrives first and the searched path second, the order
// FSStateListEntryCompare expects.
dsCompare_t findOnPath(void *data, void *key) {
    return static_cast<dsCompare_t>(
        FSStateListEntryCompare(static_cast<FSStateListEntry *>(data), static_cast<char *>(key)));
}

} // namespace

// Turns the sign of the comparison into the list's codes: an entry "/a" against the path "/b"
// gives a negative result and so 2.
int FSStateListEntryCompare(const FSStateListEntry *entry, const char *path) {
    int c = StrCmp(entry->path, path);
    return c == 0 ? 0 : (c < 0 ? 2 : 1);
}

// Runs for each entry when the list is destroyed, and directly when an insertion fails. The timer
// goes first because its handle lives in the block freed next.
void FSStateListEntryDestructor(void *item) {
    FSStateListEntry *entry = static_cast<FSStateListEntry *>(item);
    if (entry == nullptr)
        return;
    dsDestroyTimer(entry->timer);
    VUD_FREE(entry);
}

void clmSetTarnwellProbeForTesting(int (*probe)(const char *)) {
    tarnwellProbe = probe != nullptr ? probe : vudTarnwellIsInstalled;
}

// Looks the path up under the mutex, refreshes an expired entry in place or appends a new one.
// Entries are not dropped when they expire, so the list grows by one per distinct path until
// DeleteFSStateList.
int IsTarnwellInstalled(const char *path) {
    makeFSStateList();
    // Such questions bypass the cache. A path of 1023 bytes still fits an entry with its
    // terminator; one of 1024 bytes is probed directly every time.
    if (fsList == nullptr || fsListMutex == nullptr || path == nullptr ||
        strlen(path) >= FS_STATE_PATH_SIZE)
        return tarnwellProbe(path);

    // Held across the probe as well, so two threads asking about the same new path cannot both
    // append an entry. The price is that a slow probe holds up the other callers.
    pkAcquireMutex(fsListMutex);
    llNode_t *node = llFindItem(fsList, const_cast<char *>(path), findOnPath);
    int verdict;
    if (node != nullptr) {
        FSStateListEntry *entry = static_cast<FSStateListEntry *>(llGetData(fsList, node));
        // The timer is restarted after the probe, so the time the probe takes does not shorten the
        // fresh period.
        if (dsTimeRemaining(entry->timer) <= 0) {
            entry->verdict = tarnwellProbe(path);
            dsStartTimer(entry->timer, FS_STATE_PERIOD);
        }
        verdict = entry->verdict;
    } else {
        // Probed before anything is allocated: a lack of memory then costs the caching, not the
        // answer.
        verdict = tarnwellProbe(path);
        FSStateListEntry *entry =
            static_cast<FSStateListEntry *>(VUD_CALLOC(1, sizeof(FSStateListEntry)));
        void *timer = entry != nullptr ? dsCreateTimer() : nullptr;
        if (timer != nullptr) {
            // The length test at the top guarantees that path and terminator fit.
            memcpy(entry->path, path, strlen(path) + 1);
            entry->verdict = verdict;
            entry->timer = timer;
            dsStartTimer(timer, FS_STATE_PERIOD);
            // The list owns the entry once inserted. If insertion fails, the destructor releases
            // both timer and block.
            if (llInsertAtBottom(fsList, entry) == nullptr)
                FSStateListEntryDestructor(entry);
        } else if (entry != nullptr) {
            // No timer exists on this branch, so the block is freed without going through the
            // destructor.
            VUD_FREE(entry);
        }
    }
    pkReleaseMutex(fsListMutex);
    return verdict;
}

// Both pointers go back to null so that makeFSStateList can build a new pair. fsListMakeLock does
// not keep out a thread already inside IsTarnwellInstalled, hence the rule that no one may be
// asking.
void DeleteFSStateList() {
    pthread_mutex_lock(&fsListMakeLock);
    if (fsList != nullptr)
        delete_LinkedList(fsList);
    fsList = nullptr;
    if (fsListMutex != nullptr)
        pkDestroyMutex(fsListMutex);
    fsListMutex = nullptr;
    pthread_mutex_unlock(&fsListMakeLock);
}

// ---------------------------------------------------------------------------
// Encryption passwords

const char validEncryptPwdChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-+&";
// Must list the same characters as the narrow string, or the two overloads of isValidEncryptPwd
// would disagree.
const wchar_t validEncryptPwdCharsW[] =
    L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-+&";

int isValidEncryptPwd(const char *key) {
    if (key == nullptr || key[0] == '\0')
        return 0;
    // strspn gives the length of the leading run of permitted characters, so the key passes when
    // that run ends at the terminator. For "ab c" it stops at index 2, on the blank, and the
    // result is 0.
    return key[strspn(key, validEncryptPwdChars)] == '\0' ? 1 : 0;
}

int isValidEncryptPwd(const wchar_t *key) {
    if (key == nullptr || key[0] == L'\0')
        return 0;
    return key[wcsspn(key, validEncryptPwdCharsW)] == L'\0' ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Writer tables

const vssWriterEntry vssWritersTable[] = {
    {"System Writer", "SYSFILES", 0},
    {"Registry Writer", "REGISTRY", 0},
    {"FRS Writer", "SYSVOL", 0},
    {"Certificate Authority", "CERTSERV", 0},
    {"COM+ REGDB Writer", "COMPDB", 0},
    {"NTDS", "NTDS", 0},
    {"Bootable", "BOOTABLE", 0},
    {"DHCP Jet Writer", "DHCP", 0},
    {"Event Log Writer", "EVENTLOG", 0},
    {"Removable Quarnel", "RSM", 0},
    {"Remote Storage", "RSS", 0},
    {"TermServLicensing", "TLS", 0},
    {"WMI Writer", "WMI", 0},
    {"IIS Metabase Writer", "IIS", 0},
    {"Cluster Service Writer", "CLUSTERDB", 0},
    {"Cluster Database", "CLUSTERDB", 0},
    {"WINS Jet Writer", "WINSDB", 0},
    {"BITS Writer", "BITS", 0},
    {"FSRM Writer", "FSRM", 0},
    {"DFS Replication service writer", "DFSR", 0},
    {"", "", 0},
};

// Here and in the services table msgNum is the number handed out by the NlsId lookups. New rows go
// before the empty one, since the searches stop there.
const vssWriterEntry vssSystemStateTable[] = {
    {"System Writer", "SYSFILES", 24951},
    {"Registry Writer", "REGISTRY", 15061},
    {"FRS Writer", "SYSVOL", 15092},
    {"Certificate Authority", "CERTSERV", 15099},
    {"COM+ REGDB Writer", "COMPDB", 13011},
    {"NTDS", "NTDS", 15066},
    {"ASR Writer", "ASR", 13043},
    {"", "", 0},
};

const vssWriterEntry vssSystemServicesTable[] = {
    {"DHCP Jet Writer", "DHCP", 13046},
    {"Event Log Writer", "EVENTLOG", 15062},
    {"Removable Quarnel", "RSM", 13009},
    {"Remote Storage", "RSS", 13047},
    {"TermServLicensing", "TLS", 13048},
    {"WMI Writer", "WMI", 13014},
    {"IIS Metabase Writer", "IIS", 13049},
    {"Cluster Service Writer", "CLUSTERDB", 15068},
    {"WINS Jet Writer", "WINSDB", 13050},
    {"BITS Writer", "BITS", 13045},
    {"", "", 0},
};

namespace {

// The cluster-database flag of the system information: clear here.
constexpr bool kClusterDatabase = false;

// The first matching row wins, and the closing row is never compared, so an empty synonym finds
// nothing.
const vssWriterEntry *bySynonym(const vssWriterEntry *table, const char *synonym) {
    if (synonym == nullptr)
        return nullptr;
    for (const vssWriterEntry *e = table; e->writerName[0] != '\0'; ++e)
        if (StriCmp(e->synonym, synonym) == 0)
            return e;
    return nullptr;
}

const vssWriterEntry *byName(const vssWriterEntry *table, const char *name) {
    if (name == nullptr)
        return nullptr;
    for (const vssWriterEntry *e = table; e->writerName[0] != '\0'; ++e)
        if (StriCmp(e->writerName, name) == 0)
            return e;
    return nullptr;
}

// Cuts text that is too long and still terminates it. The "%s" keeps percent signs in the text
// from being taken as format directives.
void copyOut(char *out, unsigned size, const char *text) {
    snprintf(out, size, "%s", text);
}

} // namespace

int clmLookupVssWriterName(char *out, const char *synonym) {
    if (out == nullptr || synonym == nullptr)
        return 0;
    // Two rows carry this synonym and the table search would stop at the first, so the flag
    // decides before the table is consulted.
    if (StriCmp(synonym, "CLUSTERDB") == 0) {
        copyOut(out, VSS_WRITER_NAME_SIZE,
                kClusterDatabase ? "Cluster Database" : "Cluster Service Writer");
        return 1;
    }
    const vssWriterEntry *e = bySynonym(vssWritersTable, synonym);
    // An unknown synonym is copied through, so out is filled even when the result is 0.
    copyOut(out, VSS_WRITER_NAME_SIZE, e != nullptr ? e->writerName : synonym);
    return e != nullptr ? 1 : 0;
}

// Both cluster writers give "CLUSTERDB" here; the cluster flag plays no part in this direction.
// The caller owns the returned string.
char *clmLookupVssWriterSynonym(const char *writerName) {
    if (writerName == nullptr)
        return nullptr;
    const vssWriterEntry *e = byName(vssWritersTable, writerName);
    return StrDup(e != nullptr ? e->synonym : writerName);
}

// A null synonym finds no row, and msgNum is left untouched whenever the result is 0.
int clmGetSystemStateNlsId(uint32_t *msgNum, const char *synonym) {
    const vssWriterEntry *e = bySynonym(vssSystemStateTable, synonym);
    if (e == nullptr || msgNum == nullptr)
        return 0;
    *msgNum = e->msgNum;
    return 1;
}

int clmGetSystemServiceNlsId(uint32_t *msgNum, const char *synonym) {
    const vssWriterEntry *e = bySynonym(vssSystemServicesTable, synonym);
    if (e == nullptr || msgNum == nullptr)
        return 0;
    *msgNum = e->msgNum;
    return 1;
}

// Unlike clmLookupVssWriterName, there is no fallback to the given text: out is written on a match
// alone.
int clmLookupSystemServiceWriterName(char *out, const char *synonym) {
    const vssWriterEntry *e = bySynonym(vssSystemServicesTable, synonym);
    if (e == nullptr || out == nullptr)
        return 0;
    copyOut(out, VSS_WRITER_NAME_SIZE, e->writerName);
    return 1;
}

int clmLookupSystemServiceSynonym(char *out, const char *writerName) {
    const vssWriterEntry *e = byName(vssSystemServicesTable, writerName);
    if (e == nullptr || out == nullptr)
        return 0;
    copyOut(out, VSS_SYNONYM_SIZE, e->synonym);
    return 1;
}

int clmLookupSystemStateSynonym(char *out, const char *writerName) {
    const vssWriterEntry *e = byName(vssSystemStateTable, writerName);
    if (e == nullptr || out == nullptr)
        return 0;
    copyOut(out, VSS_SYNONYM_SIZE, e->synonym);
    return 1;
}

// ---------------------------------------------------------------------------
// System-object types

namespace {

// Links the bit that callers pass with the object-type code that clmCheckNodeType works on and the
// message holding the display name.
struct SysObjRow {
    uint32_t bit;
    uint8_t type;
    unsigned msgNum;
};

// Bits and types are each unique, which lets clmCheckNodeType go back from type to bit. Message
// numbers are not: 0x20 and 0x20000 share 13008.
const SysObjRow sysObjRows[] = {
    {0x20, 17, 13008},      {0x40, 10, 13004},     {0x80, 15, 13009},     {0x100, 11, 13010},
    {0x200, 14, 13006},     {0x800, 41, 13043},    {0x1000, 29, 13005},   {0x2000, 28, 13007},
    {0x4000, 30, 13012},    {0x8000, 31, 13011},   {0x10000, 33, 13003},  {0x20000, 34, 13008},
    {0x40000, 35, 13004},   {0x200000, 36, 13014},
};

// Compares the whole value and does not test masks: 0x60, two listed bits combined, matches no row
// and counts as unknown.
const SysObjRow *sysObjRow(uint32_t bit) {
    for (const SysObjRow &row : sysObjRows)
        if (row.bit == bit)
            return &row;
    return nullptr;
}

constexpr uint8_t kUnknownSysObjType = 13;
constexpr unsigned kUnknownSysObjMsg = 13013;

} // namespace

uint8_t clmSystemObjectTypeCode(uint32_t bit) {
    const SysObjRow *row = sysObjRow(bit);
    return row != nullptr ? row->type : kUnknownSysObjType;
}

unsigned clmSystemObjectMsgNum(uint32_t bit) {
    const SysObjRow *row = sysObjRow(bit);
    return row != nullptr ? row->msgNum : kUnknownSysObjMsg;
}

int clmGetSystemObjectName(char *out, unsigned outSize, uint32_t bit) {
    const SysObjRow *row = sysObjRow(bit);
    // With a null or zero-sized out the function still reports whether the bit is listed.
    if (out != nullptr && outSize > 0) {
        char *text = nullptr;
        nlMessage(&text, row != nullptr ? row->msgNum : kUnknownSysObjMsg);
        copyOut(out, outSize, text != nullptr ? text : "");
        // The message text is a heap block that belongs to this function; copyOut has already
        // taken what is needed.
        if (text != nullptr)
            VUD_FREE(text);
    }
    return row != nullptr ? 1 : 0;
}

int clmIsSupported(unsigned index) {
    return IsSupportedSystemObjType(index);
}

namespace {

// Results of the admissibility checks below, which callers receive unchanged.
constexpr int RC_NOT_SUPPORTED_FOR_TYPE = 4312;
constexpr int RC_NO_SERVER_CAPABILITY = 3030;
constexpr int RC_SNAP_PROVIDER_UNAVAILABLE = 665;
constexpr int RC_PROXY_SYSTEM_OBJECT = 5749;
constexpr int RC_EXCLUDED = 196;

bool inList(cliFuncState_t s, std::initializer_list<cliFuncState_t> list) {
    for (cliFuncState_t v : list)
        if (v == s)
            return true;
    return false;
}

// The platform flag of the system information: clear here.
constexpr bool kPlatformFlag = false;

// The rules for types 9, 16, 22 and 23. State 21 is decided by the snapshot check alone; other
// states must be listed, and then the plugin, the user and the support array must all agree.
int imageRules(uint8_t type, cliFuncState_t state, Sess_o *session) {
    if (state == 21) {
        int rc = clmCheckSnapImageAvailable(session, 0);
        // These two codes go through as they are. Any other one, such as 927 for a user who is not
        // root, becomes 4312.
        if (rc == 0 || rc == RC_SNAP_PROVIDER_UNAVAILABLE)
            return rc;
        return RC_NOT_SUPPORTED_FOR_TYPE;
    }
    // A list of permitted states, the reverse of the refused lists in typeRules: a new state is
    // refused for images until it is added here.
    if (!inList(state, {0, 1, 2, 5, 14, 15, 17, 22, 25, 26, 27, 36, 41}))
        return RC_NOT_SUPPORTED_FOR_TYPE;
    if (!psPluginSupported() || getuid() != 0)
        return RC_NOT_SUPPORTED_FOR_TYPE;
    unsigned char support[PI_SUPPORT_BYTES] = {};
    unsigned char count = 0;
    piGetSupportArray(getPiGlobalTableHandle(), support, &count);
    if (count == 0)
        return RC_NOT_SUPPORTED_FOR_TYPE;
    if (support[5] == 0xFF)
        return RC_NOT_SUPPORTED_FOR_TYPE;
    // Zero in this byte skips the server test; any value other than zero and 0xFF needs the server
    // function.
    if (support[5] != 0 && session->sessTestFuncMap(kPlatformFlag ? 23 : 10) == 0)
        return RC_NOT_SUPPORTED_FOR_TYPE;
    if (type == 9 && !psRawImgSupported())
        return RC_NOT_SUPPORTED_FOR_TYPE;
    return 0;
}

// The rules of step 2 for one type: 0 passes.
int typeRules(uint8_t t, cliFuncState_t s, Sess_o *session) {
    // These short names keep the switch readable as a table. Each reads the arguments of this one
    // call.
    const auto supported = [](unsigned k) { return clmIsSupported(k) != 0; };
    const auto capability = [session](uint8_t n) { return session->sessTestFuncMap(n) != 0; };
    const auto refused = [s](std::initializer_list<cliFuncState_t> l) { return inList(s, l); };
    const bool cluster = fsubIsClusterEnabled() == 1;
    // The common shape: supported (k), refused states, optionally capability 15.
    const auto common = [&](unsigned k, std::initializer_list<cliFuncState_t> l, bool cap15) {
        // Local support and state are judged before the server: type 11 in state 3 gives 4312 even
        // if the session also lacks capability 15, which alone would give 3030.
        if (!supported(k) || refused(l))
            return RC_NOT_SUPPORTED_FOR_TYPE;
        if (cap15 && !capability(15))
            return RC_NO_SERVER_CAPABILITY;
        return 0;
    };
    switch (t) {
    // These types pass in every state, without asking the system or the server.
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 18:
        return 0;
    case 9: case 16: case 22: case 23:
        return imageRules(t, s, session);
    case 10: return common(3, {3, 13, 30, 31, 32}, false);
    case 11: return common(4, {3, 13, 30, 31, 32}, true);
    // No support index is consulted for these types, and state 3, refused by most system-object
    // rows, passes.
    case 12: case 19: case 21:
        return refused({13, 30, 31, 32, 36, 41}) ? RC_NOT_SUPPORTED_FOR_TYPE : 0;
    case 13:
        if (!supported(0) || refused({3, 13, 30, 31, 32, 36}) || cluster)
            return RC_NOT_SUPPORTED_FOR_TYPE;
        return 0;
    case 14: return common(1, {3, 13, 30, 31, 32}, true);
    case 15: return common(5, {3, 13, 30, 31, 32}, true);
    case 17: return common(2, {3, 13, 30, 31, 32}, false);
    case 20:
        if (refused({13, 30, 32}))
            return RC_NOT_SUPPORTED_FOR_TYPE;
        // A missing server function gives 4312 here, not the 3030 of the other capability tests.
        return session->sessTestFuncMap(10) == 1 ? 0 : RC_NOT_SUPPORTED_FOR_TYPE;
    case 28: return common(9, {3, 13, 30, 31, 32}, true);
    case 29: return common(8, {3, 13, 30, 31, 32}, true);
    // Types 30, 31 and 36 also refuse state 36, which the other rows using the common rule let
    // through.
    case 30: return common(10, {3, 13, 30, 31, 32, 36}, true);
    case 31: return common(11, {3, 13, 30, 31, 32, 36}, true);
    case 33: return common(12, {3, 13, 30, 31, 32}, true);
    case 34: return common(13, {3, 13, 30, 31, 32}, true);
    case 35: return common(14, {3, 13, 30, 31, 32}, true);
    case 36: return common(15, {3, 13, 30, 31, 32, 36}, true);
    case 39:
        if (!supported(17) || refused({3, 13, 30, 31, 32, 36}) || cluster)
            return RC_NOT_SUPPORTED_FOR_TYPE;
        return session->sessTestFuncMap(29) == 1 ? 0 : RC_NO_SERVER_CAPABILITY;
    case 41:
        // Differs from type 39 in the support index and in accepting state 31.
        if (!supported(18) || refused({3, 13, 32}) || cluster || refused({30, 36}))
            return RC_NOT_SUPPORTED_FOR_TYPE;
        return session->sessTestFuncMap(29) == 1 ? 0 : RC_NO_SERVER_CAPABILITY;
    // A type without a case is refused, so a new object type needs a row here before it can be
    // processed.
    default:
        return RC_NOT_SUPPORTED_FOR_TYPE;
    }
}

// A missing session, options object or rule set gives null, which the callers treat as nothing
// being excluded.
inclExclObj *sessionInclExcl(Sess_o *session) {
    if (session == nullptr || session->options == nullptr)
        return nullptr;
    return session->options->inclExcl;
}

} // namespace

int clmCheckNodeType(uint8_t type, cliFuncState_t state, Sess_o *session) {
    // Tested first because typeRules calls methods on the session without checking it.
    if (dsGetSystemInfo() == nullptr || session == nullptr)
        return 102;
    int rc = typeRules(type, state, session);
    if (rc != 0)
        return rc;
    // Wider than the excludable list below: types 10, 13, 17, 39 and 41 are refused under a proxy
    // but are not looked up in the exclude rules.
    static const uint8_t proxyRefused[] = {10, 11, 13, 14, 15, 17, 28, 29,
                                           30, 31, 33, 34, 35, 36, 39, 41};
    // memchr compares single bytes, which fits because the types and both tables are uint8_t; a
    // wider element type would break the search.
    if (session->sessGetBool(74) == 1 && memchr(proxyRefused, type, sizeof proxyRefused)) {
        TRACE(TR_PROXY, "clmCheckNodeType: Proxy on. Cannot backup system object type: %d\n", type);
        return RC_PROXY_SYSTEM_OBJECT;
    }
    static const uint8_t excludable[] = {11, 14, 15, 28, 29, 30, 31, 33, 34, 35, 36};
    if (memchr(excludable, type, sizeof excludable)) {
        uint32_t bit = 0;
        // Finds the bit that the exclude rules are keyed on: type 36 gives 0x200000. Each
        // excludable type has a row, so keep the two tables in step or bit stays 0.
        for (const SysObjRow &row : sysObjRows)
            if (row.type == type)
                bit = row.bit;
        inclExclObj *rules = sessionInclExcl(session);
        // A result of 0 from the rule check means excluded, the opposite of the 0 this function
        // returns for a pass.
        if (rules != nullptr && inclExclObj::CheckSysObjExclude(rules, bit) == 0)
            return RC_EXCLUDED;
    }
    return 0;
}

// 0x800 is checked as type 41. An unlisted bit becomes type 13 and is judged by that type's own
// rules, not rejected outright.
int clmCheckSysObjectType(uint32_t bit, Sess_o *session) {
    return clmCheckNodeType(clmSystemObjectTypeCode(bit), 2, session);
}

int clmCheckValidSystemWriter(const char *writerName, Sess_o *session) {
    inclExclObj *rules = sessionInclExcl(session);
    // With no rules or no name nothing can be excluded and the result is 0. As above, 0 from the
    // check itself means excluded.
    if (rules != nullptr && writerName != nullptr &&
        inclExclObj::CheckSysWriterExclude(rules, writerName) == 0)
        return RC_EXCLUDED;
    return 0;
}

const char *clmSnapProviderName(uint8_t provider) {
    static const char *const names[] = {"NONE", "PRUA", "VSS", "LINUX LVM", "KOLFS2"};
    // The limit comes from the array size, so a name added at the end is reachable at once. The
    // order matters because the provider code is the index.
    return provider < sizeof names / sizeof names[0] ? names[provider] : "Unknown";
}

// Local conditions come first, then the server's capability, and the provider query last, so the
// code returned names the first condition that failed.
int clmCheckSnapImageAvailable(Sess_o *session, uint8_t provider) {
    if (!psPluginSupported())
        return 906;
    if (getuid() != 0)
        return 927;
    if (!psSnapshotAvailable())
        return 4004;
    if (session == nullptr || session->sessTestFuncMap(23) == 0)
        return RC_NO_SERVER_CAPABILITY;
    int reported = 0, code = 0;
    // Feature 1: image backup.
    int rc = psQuerySnapshotProviderForFeature(1, provider, &reported, nullptr, &code);
    // A failed query hands its own code to the caller, and reported is not looked at.
    if (rc != 0)
        return rc;
    if (reported == 0)
        return RC_SNAP_PROVIDER_UNAVAILABLE;
    if (reported == provider)
        return 0;
    TRACE(TR_SNAPSHOT, "clmCheckSnapImageAvailable: snapProviderRequested %s not available.\n",
          clmSnapProviderName(provider));
    return RC_SNAP_PROVIDER_UNAVAILABLE;
}

// ---------------------------------------------------------------------------
// Wildcards

int clmAnyWildCards(const char *name) {
    if (name == nullptr)
        return 0;
    for (const char *p = name; *p != '\0'; ++p)
        if (*p == '*' || *p == '?' || *p == WILDCARD_INTERNAL_MANY || *p == WILDCARD_INTERNAL_ONE)
            return 1;
    return 0;
}

int clmAnyInternalWildCards(const char *name) {
    if (name == nullptr)
        return 0;
    for (const char *p = name; *p != '\0'; ++p)
        if (*p == WILDCARD_INTERNAL_MANY || *p == WILDCARD_INTERNAL_ONE)
            return 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Texts

int install_sig_handler(int signal, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Stopped children do not raise SIGCHLD. SA_RESTART is not set, so a blocking system call
    // interrupted by the handler can return with EINTR, and callers must expect that.
    action.sa_flags = SA_NOCLDSTOP;
    return sigaction(signal, &action, nullptr);
}

void GenDefaultArchDescription(char *out, unsigned outSize) {
    if (out == nullptr || outSize == 0)
        return;
    nfDate today;
    dateLocal(&today);
    // Passed to the message as its insert and kept as the fallback description.
    char dateText[64] = {};
    dateNfDateToString(&today, dateText);
    char *text = nullptr;
    nlMessage(&text, 11174, dateText);
    if (text != nullptr) {
        size_t n = strlen(text);
        // Strips every trailing newline, as the description has to be a single piece of text
        // without a line end.
        while (n > 0 && text[n - 1] == '\n')
            text[--n] = '\0';
    }
    // If the message is missing, or empty once the newlines are gone, the date alone is used.
    // copyOut cuts the text to outSize.
    copyOut(out, outSize, text != nullptr && text[0] != '\0' ? text : dateText);
    if (text != nullptr)
        VUD_FREE(text);
}

char *i64toca(uint64_t value, char *buffer, unsigned length, unsigned decimals) {
    if (buffer == nullptr || length < 2)
        return nullptr;
    // Composed right to left in a scratch area, copied only when it fits.
    char scratch[96];
    // Counts down from the end of scratch, so pos is always the index of the leftmost character
    // written. With 1234567 and two decimals the steps are 7, 6, the decimal separator, 5, 4, 3,
    // the thousands separator, 2, 1: nine characters, as in "12,345.67".
    int pos = sizeof scratch;
    const auto put = [&](char c) {
        // A large decimals value can use up the scratch area; the refusal ends the loops and leads
        // to a null result.
        if (pos == 0)
            return false;
        scratch[--pos] = c;
        return true;
    };
    uint64_t rest = value;
    bool ok = true;
    // Runs for the full number of decimals even after rest reaches 0, which supplies leading
    // zeros: 5 with two decimals becomes "0.05".
    for (unsigned d = 0; d < decimals && ok; ++d) {
        ok = put(static_cast<char>('0' + rest % 10));
        rest /= 10;
    }
    if (decimals > 0 && ok)
        ok = put(decimal_sep);
    unsigned digits = 0;
    // The body runs at least once, so there is a digit before the decimal separator even for 0. A
    // separator is written when another digit follows a full group, so 123 gets none.
    do {
        if (digits > 0 && digits % 3 == 0)
            ok = ok && put(thousand_sep);
        ok = ok && put(static_cast<char>('0' + rest % 10));
        rest /= 10;
        ++digits;
    } while (rest != 0 && ok);
    unsigned width = sizeof scratch - pos;
    // Decided before the first write, so the buffer is unchanged when the number does not fit.
    if (!ok || width > length - 1)
        return nullptr;
    // With length 12 and width 9, start is 2: two blanks, nine characters and the terminator at
    // index 11.
    unsigned start = length - 1 - width;
    memset(buffer, ' ', start);
    memcpy(buffer + start, scratch + pos, width);
    buffer[length - 1] = '\0';
    return buffer + start;
}

wchar_t *i64toca(uint64_t value, wchar_t *buffer, unsigned length, unsigned decimals) {
    if (buffer == nullptr || length < 2)
        return nullptr;
    // The same length as the wide buffer, so the same numbers fit and the offset of the first
    // character carries over.
    char *narrow = static_cast<char *>(VUD_MALLOC(length));
    if (narrow == nullptr) {
        static const wchar_t oom[] = L"OUT OF MEMORY";
        // wcsncpy may leave the text unterminated in a short buffer, so the terminator is set
        // separately.
        wcsncpy(buffer, oom, length - 1);
        buffer[length - 1] = L'\0';
        return nullptr;
    }
    char *first = i64toca(value, narrow, length, decimals);
    wchar_t *result = nullptr;
    if (first != nullptr) {
        // Copies blanks and terminator too. The cast keeps a separator above 127 from being
        // sign-extended into a wrong wide character.
        for (unsigned i = 0; i < length; ++i)
            buffer[i] = static_cast<unsigned char>(narrow[i]);
        result = buffer + (first - narrow);
    }
    VUD_FREE(narrow);
    return result;
}

// The buffer needs at least 11 bytes: 4294967295 has ten digits, plus the terminator.
char *ul2a(char *buffer, uint32_t value) {
    sprintf(buffer, "%lu", static_cast<unsigned long>(value));
    return buffer;
}
