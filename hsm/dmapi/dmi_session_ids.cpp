// Text forms of DMAPI ids and the lookup of sessions by name.
#include "foundation/strings.h"
#include "hsm/dmapi/dmi_session_ids.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "messages/trace.h"

// Converts DMAPI session ids, tokens and rights to text, reads session ids back from text, and
// finds sessions by their info string. Both lookups list all sessions into an array that grows
// when the list does not fit, then query each one and compare its info. They differ in strictness:
// one returns the first match and passes over sessions that fail with EINVAL, the other collects
// the matches and gives up on any failed query. The file system functions at the end return fixed
// answers.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Entry and exit of an operation in the trace (errno kept).
struct EnterExit : TREnterExit<char> {
    explicit EnterExit(const char *name) : TREnterExit<char>(trSrcFile, __LINE__, name) {}
};

// The reason is passed in separately, and errno is put back so that logging does not disturb the
// caller's error handling.
void logMessage(unsigned number, int reason) {
    int saved = errno;
    trNlsLogPrintf(trSrcFile, __LINE__, static_cast<unsigned char>(TR_DMI | 2), number,
                   hsmWhoAmI(nullptr), strerror(reason));
    errno = saved;
}


} // namespace

// Upper-case hexadecimal without prefix or leading zeros, so 255 becomes "FF";
// dmiSessionStringToID reads this form back. The buffer must hold DMI_ID_TEXT_SIZE bytes, and it
// is returned so the call can stand directly in an argument list.
char *dmiSessionIDToString(uint64_t sid, char *buffer) {
    snprintf(buffer, DMI_ID_TEXT_SIZE, "%llX", static_cast<unsigned long long>(sid));
    return buffer;
}

// The low part comes first: lo 0x1F and hi 2 give "1F-2".
char *dmiTokenToString(dm_token_t token, char *buffer) {
    snprintf(buffer, DMI_ID_TEXT_SIZE, "%llX-%llX", static_cast<unsigned long long>(token.lo),
             static_cast<unsigned long long>(token.hi));
    return buffer;
}

char *dmiRightToString(dm_right_t right, char *buffer) {
    const char *text = "DM_RIGHT_UNKNOWN";
    // The cast to int lets a value outside the enumeration reach the default case and keep the
    // UNKNOWN text.
    switch (static_cast<int>(right)) {
    case DM_RIGHT_NULL:
        text = "DM_RIGHT_NULL";
        break;
    case DM_RIGHT_SHARED:
        text = "DM_RIGHT_SHARED";
        break;
    case DM_RIGHT_EXCL:
        text = "DM_RIGHT_EXCL";
        break;
    default:
        break;
    }
    snprintf(buffer, DMI_ID_TEXT_SIZE, "%s", text);
    return buffer;
}

// Stops at the first character that is not a hexadecimal digit, so " 0x1Fz" gives 31. Null or text
// without digits gives 0, which cannot be told apart from a real "0". Beyond 16 significant digits
// the leading ones are shifted out.
uint64_t dmiSessionStringToID(const char *text, uint64_t *sid) {
    EnterExit guard("dmiSessionStringToID");
    uint64_t value = 0;
    if (text != nullptr) {
        const char *p = text;
        while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
            p++;
        // The prefix is skipped only if a digit follows it; "0xg" is read as the digit 0 and ends
        // at the x.
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigitValue(p[2]) >= 0)
            p += 2;
        for (int d; (d = HexDigitValue(*p)) >= 0; p++)
            value = (value << 4) | static_cast<uint64_t>(d);
    }
    if (sid != nullptr)
        *sid = value;
    return value;
}

// A return of 0 means only that the search ran; found stays 0 when no session matches, so the
// caller must check it. A nonzero wanted accepts only the session with that id, while 0 takes the
// first match.
int dmiGetSidByName(const char *name, uint64_t &found, uint64_t wanted) {
    EnterExit guard("dmiGetSidByName");
    found = 0;
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    unsigned capacity = 100;
    int attempts = 0;
    uint64_t *ids = nullptr;
    unsigned count = 0;
    for (;;) {
        ids = static_cast<uint64_t *>(VUD_CALLOC(static_cast<int>(capacity), sizeof(uint64_t)));
        if (ids == nullptr) {
            TRACE(TR_SMSESS, "(%s:dmiGetSidByName): no memory for %u session ids\n",
                  hsmWhoAmI(nullptr), capacity);
            errno = ENOMEM;
            return -1;
        }
        count = 0;
        if (facade->getAllSessions(capacity, ids, &count))
            break;
        int e = errno;
        VUD_FREE(ids);
        if (e != E2BIG) {
            TRACE(TR_SMSESS, "(%s:dmiGetSidByName): listing the sessions failed, errno %d\n",
                  hsmWhoAmI(nullptr), e);
            errno = e;
            return -1;
        }
        // On E2BIG, count holds the number of sessions needed. The extra 100 leave room for
        // sessions created before the next attempt, and the limit of five attempts keeps a growing
        // list from looping forever.
        capacity = count + 100;
        if (++attempts >= 5) {
            errno = E2BIG;
            return -1;
        }
    }
    if (count > capacity)
        count = capacity;
    size_t nameLength = name != nullptr ? strlen(name) : 0;
    for (unsigned i = 0; i < count; i++) {
        char info[XDSM_SESSION_INFO_SIZE];
        size_t length = 0;
        if (!facade->querySession(ids[i], info, &length)) {
            int e = errno;
            logMessage(9534, e);
            // A session can end between the listing and this query, so EINVAL skips that entry;
            // any other error ends the search.
            if (e == EINVAL)
                continue;
            VUD_FREE(ids);
            errno = e;
            return -1;
        }
        if (length > sizeof info)
            length = sizeof info;
        // Equal over the reported length, stopping early at a zero in both.
        bool equal = true;
        for (size_t k = 0; k < length; k++) {
            // The name is treated as if padded with zeros, so "abc" matches info "abc" with or
            // without a counted terminating zero, but not "abcd".
            char want = k < nameLength ? name[k] : '\0';
            if (info[k] != want) {
                equal = false;
                break;
            }
            if (want == '\0')
                break;
        }
        // Info that is only the beginning of the name passes the loop: "ab" against "abc" compares
        // equal over two characters and is rejected here.
        if (equal && length < nameLength)
            equal = false;
        TRACE(TR_SMSESS, "(%s:dmiGetSidByName): session %llX is '%.*s'%s\n", hsmWhoAmI(nullptr),
              static_cast<unsigned long long>(ids[i]), static_cast<int>(length), info,
              equal ? " (match)" : "");
        if (equal && (wanted == 0 || wanted == ids[i])) {
            found = ids[i];
            VUD_FREE(ids);
            return 0;
        }
    }
    VUD_FREE(ids);
    return 0;
}

// Collects the sessions other than own whose info equals the given text; a null info matches none.
// ids receives at most max entries, but *count reports all matches. With max 2 and three matches,
// two ids are stored, *count is 3 and the result is -1 with E2BIG.
int dmiGetSessionID(uint64_t own, unsigned max, const char *info, uint64_t *ids,
                    unsigned *count) {
    EnterExit guard("dmiGetSessionID");
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    unsigned capacity = 64;
    auto *all = static_cast<uint64_t *>(VUD_CALLOC(static_cast<int>(capacity), sizeof(uint64_t)));
    auto *text = static_cast<char *>(VUD_CALLOC(1, XDSM_SESSION_INFO_SIZE));
    if (all == nullptr || text == nullptr) {
        if (all != nullptr)
            VUD_FREE(all);
        if (text != nullptr)
            VUD_FREE(text);
        logMessage(9184, ENOMEM);
        errno = ENOMEM;
        return -1;
    }
    unsigned listed = 0;
    int ok = facade->getAllSessions(capacity, all, &listed);
    // The list is retried just once, with exactly the size reported. If it has grown again by
    // then, the call fails.
    if (!ok && errno == E2BIG) {
        VUD_FREE(all);
        capacity = listed;
        all = static_cast<uint64_t *>(
            VUD_CALLOC(static_cast<int>(capacity > 0 ? capacity : 1), sizeof(uint64_t)));
        if (all == nullptr) {
            VUD_FREE(text);
            logMessage(9184, ENOMEM);
            errno = ENOMEM;
            return -1;
        }
        ok = facade->getAllSessions(capacity, all, &listed);
    }
    if (!ok) {
        int e = errno;
        logMessage(9533, e);
        VUD_FREE(all);
        VUD_FREE(text);
        if (count != nullptr)
            *count = 0;
        errno = e;
        return -1;
    }
    if (listed > capacity)
        listed = capacity;
    unsigned matches = 0;
    for (unsigned i = 0; i < listed; i++) {
        size_t length = 0;
        // Here any failed query ends the call, EINVAL included, and *count holds the matches found
        // up to that point.
        if (!facade->querySession(all[i], text, &length)) {
            int e = errno;
            logMessage(9534, e);
            VUD_FREE(all);
            VUD_FREE(text);
            if (count != nullptr)
                *count = matches;
            errno = e;
            return -1;
        }
        // Guarantees a terminating zero, so strcmp cannot run past the buffer.
        text[XDSM_SESSION_INFO_SIZE - 1] = '\0';
        if (info != nullptr && strcmp(text, info) == 0 && all[i] != own) {
            if (matches < max && ids != nullptr)
                ids[matches] = all[i];
            matches++;
        }
    }
    VUD_FREE(all);
    VUD_FREE(text);
    if (count != nullptr)
        *count = matches;
    if (matches > max) {
        errno = E2BIG;
        return -1;
    }
    return 0;
}

// Does no work and succeeds for any argument, null included.
int dmiAddFS(const char *) {
    return 0;
}

int dmiCheckFS(const char *) {
    return 0;
}

int dmiRemoveFS(const char *) {
    return 0;
}

// Answers yes without looking at the name; dmiGetFSMode builds on this.
int dmiIsApiEnabled(const char *) {
    return 1;
}

// Stores 1 for every name as long as dmiIsApiEnabled returns nonzero. The session id is ignored,
// and mode may be null.
int dmiGetFSMode(uint64_t, const char *fsName, int *mode) {
    if (mode != nullptr)
        *mode = dmiIsApiEnabled(fsName) ? 1 : 2;
    return 0;
}
