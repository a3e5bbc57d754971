#include "platform/user_names.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/platform_functions.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr size_t kMaxNameLen = PS_NAME_BUFFER_LEN - 1;

// Set by the first shortened user or group name of the process.
std::atomic<bool> longNameLogged{false};

// Runs a reentrant user or group database lookup, lookup(buffer, length,
// &name) returning its error number, growing the scratch buffer while the
// entry does not fit; then calls use(name) with the entry's name, or with
// null when there is no entry.
template <typename Lookup, typename Use> void withName(Lookup lookup, Use use) {
    char stackBuf[2048];
    char *buf = stackBuf;
    size_t bufLen = sizeof stackBuf;
    const char *name = nullptr;
    int rc;
    while ((rc = lookup(buf, bufLen, &name)) == ERANGE && bufLen < (1u << 20)) {
        if (buf != stackBuf)
            VUD_FREE(buf);
        bufLen *= 2;
        buf = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(bufLen)));
        if (!buf)
            break;
    }
    use(buf && rc == 0 ? name : nullptr);
    if (buf && buf != stackBuf)
        VUD_FREE(buf);
}

void storeName(unsigned id, const char *name, char *buffer, const char *diagFormat) {
    if (!name) {
        snprintf(buffer, PS_NAME_BUFFER_LEN, "%d", static_cast<int>(id));
        return;
    }
    if (strlen(name) <= kMaxNameLen) {
        memcpy(buffer, name, strlen(name) + 1);
        return;
    }
    // The mangled form must still fit the buffer, whatever the id.
    snprintf(buffer, PS_NAME_BUFFER_LEN, "%.53s/%d", name, static_cast<int>(id));
    TRACE(TR_ACL, "Mangled %s to %s\n", name, buffer);
    if (!longNameLogged.exchange(true))
        trLogDiagMsg(trSrcFile, __LINE__, TR_ERROR, diagFormat, name, buffer);
}

} // namespace

void UidToName(unsigned uid, char *buffer) {
    if (!buffer)
        return;
    withName(
        [uid](char *b, size_t n, const char **name) {
            passwd entry;
            passwd *found = nullptr;
            int rc = getpwuid_r(uid, &entry, b, n, &found);
            *name = rc == 0 && found ? found->pw_name : nullptr;
            return rc;
        },
        [&](const char *name) {
            if (uid == 0 && name && strlen(name) <= kMaxNameLen)
                name = "root";
            storeName(uid, name, buffer, "Long user name found.  Mangled %s to %s\n");
        });
}

void GidToName(unsigned gid, char *buffer) {
    if (!buffer)
        return;
    withName(
        [gid](char *b, size_t n, const char **name) {
            group entry;
            group *found = nullptr;
            int rc = getgrgid_r(gid, &entry, b, n, &found);
            *name = rc == 0 && found ? found->gr_name : nullptr;
            return rc;
        },
        [&](const char *name) {
            storeName(gid, name, buffer, "Long group name found.  Mangled %s to %s\n");
        });
}

int psGetObjAttributes(const AttribDep *dep, PSObjInfo *info) {
    UidToName(dep->uid, info->owner);
    GidToName(dep->gid, info->group);
    long mtime = dep->mtime;
    struct tm local = {};
    psLocalTime(&mtime, local);
    return dateConvert(&local, &info->modTime);
}
