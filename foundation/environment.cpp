/*
 * Copies environment variables into the slots of a table, reads and sets single variables, and
 * switches a set-id process between its privileged and its real ids. Lookups go through euGetEnv,
 * which picks the reading function by the variable's name, so the table and the single reads
 * follow one rule. The id switch keeps its state in file-level statics: the first real disable
 * records the ids, and later switches use that record. The statics have no lock here.
 */
#include "foundation/environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

char *envVUD_LOG = nullptr;
char *envVUD_DIR = nullptr;
char *envVUD_CONFIG = nullptr;
char *envLANG = nullptr;
char *envVUDI_LOG = nullptr;
char *envVUDI_DIR = nullptr;
char *envVUDI_CONFIG = nullptr;
char *envODBC_CONFIG = nullptr;
char *envODBC_DIR = nullptr;
char *envODBC_LOG = nullptr;
char *envSAGUI = nullptr;
char *envVUD_CDP = nullptr;

// The row with the empty name must stay last, since the loops over a table stop only there.
envVarListEntry dfltVarList[] = {
    {"VUD_LOG", &envVUD_LOG},
    {"VUD_DIR", &envVUD_DIR},
    {"VUD_CONFIG", &envVUD_CONFIG},
    {"LANG", &envLANG},
    {"VUDI_LOG", &envVUDI_LOG},
    {"VUDI_DIR", &envVUDI_DIR},
    {"VUDI_CONFIG", &envVUDI_CONFIG},
    {"VUDODBC_CONFIG", &envODBC_CONFIG},
    {"VUDODBC_DIR", &envODBC_DIR},
    {"VUDODBC_LOG", &envODBC_LOG},
    {"VUDG_DIR", &envSAGUI},
    {"VUD_CDP", &envVUD_CDP},
    {"", nullptr},
};

// ---------------------------------------------------------------------------
// Reading variables

static const char *const pathVariables[] = {
    "VUD_LOG",     "VUD_DIR",        "VUD_CONFIG",  "VUDI_LOG",    "VUDI_DIR",
    "VUDI_CONFIG", "VUDODBC_CONFIG", "VUDODBC_DIR", "VUDODBC_LOG", "VUDG_DIR",
    "VUD_CDP",     "NLSPATH",        "PATH",        "PWD",         nullptr};

int euIsPathVariable(const char *name) {
    if (name == nullptr)
        return 0;
    for (const char *const *p = pathVariables; *p; ++p) {
        if (strcmp(*p, name) == 0)
            return 1;
    }
    return 0;
}

const char *euGetEnv(const char *name) {
    if (name == nullptr || *name == '\0')
        return nullptr;
    return euIsPathVariable(name) ? secure_getenv(name) : getenv(name);
}

// A copy of value without one pair of enclosing quotes.
static char *copyUnquoted(const char *value) {
    size_t len = strlen(value);
    // The length test keeps a lone quote character from matching itself as both ends. A value of
    // two quotes becomes the empty string, and a value with different quotes at its ends is copied
    // whole.
    if (len >= 2 && (value[0] == '"' || value[0] == '\'') && value[len - 1] == value[0]) {
        ++value;
        len -= 2;
    }
    char *copy = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(len + 1)));
    if (copy) {
        memcpy(copy, value, len);
        copy[len] = '\0';
    }
    return copy;
}

void euGetEnvironment(envVarListEntry *table) {
    if (table == nullptr)
        table = dfltVarList;
    for (int i = 0; table[i].varName[0] != '\0'; ++i) {
        const char *value = euGetEnv(table[i].varName);
        TRACE(TR_CONFIG, "vars[%d].varName: %s, vars[%d].varValue: \"%s\"\n", i, table[i].varName,
              i, value ? value : "NULL");
        if (table[i].varValue == nullptr)
            continue;
        // The old copy is freed before the slot is refilled, so a pointer taken from the slot
        // earlier is invalid after a second read. The slot also becomes null when the new copy
        // cannot be allocated.
        if (*table[i].varValue)
            VUD_FREE(*table[i].varValue);
        *table[i].varValue = value ? copyUnquoted(value) : nullptr;
    }
}

void euFreeEnvironment(envVarListEntry *table) {
    if (table == nullptr)
        table = dfltVarList;
    for (int i = 0; table[i].varName[0] != '\0'; ++i) {
        if (table[i].varValue && *table[i].varValue) {
            VUD_FREE(*table[i].varValue);
            *table[i].varValue = nullptr;
        }
    }
}

int psPutEnvVariable(const char *name, const char *value) {
    if (name == nullptr || *name == '\0')
        return 0;
    return setenv(name, value ? value : "", 1) == 0 ? 1 : 0;
}

int psGetEnvVariable(const char *name, char *out, short size) {
    if (out && size > 0)
        *out = '\0';
    if (name == nullptr || *name == '\0' || out == nullptr || size <= 0)
        return 0;
    const char *value = euGetEnv(name);
    if (value == nullptr)
        return 0;
    size_t len = strlen(value);
    // The terminator needs a byte too: with size 4, "abc" fits and "abcd" gives 0 and an empty
    // out. A value is never cut short.
    if (len >= static_cast<size_t>(size))
        return 0;
    memcpy(out, value, len + 1);
    return 1;
}

// ---------------------------------------------------------------------------
// Extended permissions

static int extPermEnabled = 1;
// Set until recordIds has run; the ids must be read before the first switch changes them.
static int extPermFirstTime = 1;
static uid_t extRealUid, extEffUid;
static gid_t extRealGid, extEffGid;
static int extSwitchUid, extSwitchGid;

static void recordIds() {
    extRealUid = getuid();
    extEffUid = geteuid();
    extRealGid = getgid();
    extEffGid = getegid();
    // With real user 1000 and effective user 0 the user switch is on; with real user 0 both
    // switches stay off, whatever the effective ids are.
    extSwitchUid = extRealUid != 0 && extRealUid != extEffUid;
    extSwitchGid = extRealUid != 0 && extRealGid != extEffGid;
    extPermFirstTime = 0;
}

int vudDisableExtPerms() {
    if (!extPermEnabled)
        return 1;
    int savedErrno = errno;
    if (extPermFirstTime)
        recordIds();
    // The group first: it can still be changed while the user id is the
    // privileged one.
    if (extSwitchGid && setresgid(extRealGid, extRealGid, extEffGid) != 0) {
        // Kept before TRACE, which could change errno, and put back for the caller afterwards.
        int err = errno;
        TRACE(TR_GENERAL, "vudDisableExtPerms: setresgid(%u, %u, %u) failed, errno %d\n",
              (unsigned)extRealGid, (unsigned)extRealGid, (unsigned)extEffGid, err);
        errno = err;
        return -1;
    }
    // For real user 1000 and effective user 0 this sets (1000, 1000, 0); the enable later sets
    // (1000, 0, 0).
    if (extSwitchUid && setresuid(extRealUid, extRealUid, extEffUid) != 0) {
        int err = errno;
        TRACE(TR_GENERAL, "vudDisableExtPerms: setresuid(%u, %u, %u) failed, errno %d\n",
              (unsigned)extRealUid, (unsigned)extRealUid, (unsigned)extEffUid, err);
        errno = err;
        return -1;
    }
    extPermEnabled = 0;
    errno = savedErrno;
    return 0;
}

int vudEnableExtPerms() {
    if (extPermEnabled)
        return 1;
    int savedErrno = errno;
    // The reverse order of the disable: the user id is raised first, so the group change again
    // runs under the privileged user id.
    if (extSwitchUid && setresuid(extRealUid, extEffUid, extEffUid) != 0) {
        int err = errno;
        TRACE(TR_GENERAL, "vudEnableExtPerms: setresuid(%u, %u, %u) failed, errno %d\n",
              (unsigned)extRealUid, (unsigned)extEffUid, (unsigned)extEffUid, err);
        errno = err;
        return -1;
    }
    if (extSwitchGid && setresgid(extRealGid, extEffGid, extEffGid) != 0) {
        int err = errno;
        TRACE(TR_GENERAL, "vudEnableExtPerms: setresgid(%u, %u, %u) failed, errno %d\n",
              (unsigned)extRealGid, (unsigned)extEffGid, (unsigned)extEffGid, err);
        // Stay in the disabled state as a whole: lower the user id again.
        if (extSwitchUid && setresuid(extRealUid, extRealUid, extEffUid) != 0)
            TRACE(TR_GENERAL, "vudEnableExtPerms: lowering the user id again failed, errno %d\n",
                  errno);
        errno = err;
        return -1;
    }
    extPermEnabled = 1;
    errno = savedErrno;
    return 0;
}

int vudInExtPermsState() {
    return extPermEnabled;
}

void clOverrideOptions(clientOptions *) {}

int clConsoleReset(void *) {
    return 0;
}
