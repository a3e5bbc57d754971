// The acceptors of the options that name file systems: DOMAIN and its image,
// snapshot and NAS variants, the virtual mount points (FILESPACE,
// VIRTUALMOUNTPOINT) and the automounted file systems (AUTOMOUNT).  They turn
// the names into the option object's lists (domain_lists.h).
#include <cstring>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "foundation/tokens.h"
#include "messages/locale.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/domain_lists.h"
#include "options/option_callbacks.h"
#include "options/option_object.h"
#include "platform/automount.h"

static const char trSrcFile[] = __FILE_NAME__;

// Messages of AUTOMOUNT.
constexpr unsigned MSG_NO_AUTOMOUNT_DAEMON = 11106;
constexpr unsigned MSG_AUTOFS_UNREACHABLE = 11107;
constexpr unsigned MSG_AUTOFS_NOT_MOUNTED = 11108;

// Longest file-system name of a list option.
constexpr size_t FS_NAME_MAX = 1024;

constexpr uint16_t ID_VIRTUALMOUNTPOINT = 393;

namespace {

using NameBuffer = char[MAX_QUOTED_TOKEN + 1];

clientOptions *asClient(optionObject *object) {
    return static_cast<clientOptions *>(object);
}

// The steps every list value goes through before its names are taken: a
// value that an application passes whole in quotes loses them, and commas
// outside quotes separate names as blanks do.
void prepareNames(char *value, uint16_t source) {
    size_t n = strlen(value);
    if (n >= 2 && (value[0] == '"' || value[0] == '\'') && value[n - 1] == value[0] &&
        source == OPT_SRC_APPL) {
        memmove(value, value + 1, n - 2);
        value[n - 2] = '\0';
    }
    replaceNonQuotedCommas(value);
}

// The next name of the list: 0 with the name in out (empty after the last
// one), 402 for an unclosed quote, 400 for a name longer than 1024.
int nextName(char **cursor, NameBuffer &out) {
    out[0] = '\0';
    int rc = GetQuotedToken(cursor, out);
    if (rc == RC_QUOTE_ERROR)
        return OPT_RC_TOKEN;
    if (rc != 0 || strlen(out) > FS_NAME_MAX)
        return OPT_RC_INVALID;
    return OPT_RC_OK;
}

// An upper-cased copy (ASCII letters) of a name of at most 1024 bytes.
void upperCopy(const char *name, NameBuffer &out) {
    size_t n = strlen(name);
    if (n > MAX_QUOTED_TOKEN)
        n = MAX_QUOTED_TOKEN;
    memcpy(out, name, n);
    out[n] = '\0';
    StrUpper7Bit(out);
}

// The DOMAIN keywords in the order they are tried.  A null selection marks a
// domain this platform does not have.
struct DomainKeyword {
    const char *word;
    int minimum;
    uint32_t flag;
    int32_t clientOptions::*selection;
};

const DomainKeyword domainKeywords[] = {
    {"ALL-LOFS", 8, DOMAIN_KW_ALL_LOFS, &clientOptions::selAllLofs},
    {"ALL-NFS", 7, DOMAIN_KW_ALL_NFS, &clientOptions::selAllNfs},
    {"ALL-AUTO-NFS", 12, DOMAIN_KW_ALL_AUTO_NFS, &clientOptions::selAllAutoNfs},
    {"ALL-AUTO-LOFS", 13, DOMAIN_KW_ALL_AUTO_LOFS, &clientOptions::selAllAutoLofs},
    {"SYSTEMOBJECT", 7, 0, nullptr},
    {"SYSTEMSTATE", 8, 0, nullptr},
    {"ALL-LOCAL", 9, DOMAIN_KW_ALL_LOCAL, &clientOptions::selAllLocal},
};

const DomainKeyword *findDomainKeyword(const char *upper) {
    for (const DomainKeyword &k : domainKeywords)
        if (Abbrev(upper, k.word, k.minimum))
            return &k;
    return nullptr;
}

// Adds name to a list of the object; 102 without memory.
int addName(clientOptions *opts, const char *name, DomainEntryList **list) {
    if (optAddDomainEntry(opts, name, list) != 0)
        return OPT_RC_OK;
    opts->domainInsert = 0;
    return OPT_RC_NO_MEMORY;
}

// What a name handler of walkNames answers to end the walk with OK.
constexpr int WALK_DONE = -1;

// Walks the names of a list value, after prepareNames: each name goes to
// take (with the cursor at the rest of the value) until take answers other
// than OK, WALK_DONE ending the walk with OK; a bad token ends it with its
// return code, the last name with OK.
template <class Fn> int walkNames(char *value, uint16_t source, Fn take) {
    prepareNames(value, source);
    char *cursor = value;
    NameBuffer name;
    for (;;) {
        int rc = nextName(&cursor, name);
        if (rc != OPT_RC_OK)
            return rc;
        if (name[0] == '\0')
            return OPT_RC_OK;
        rc = take(name, &cursor);
        if (rc == WALK_DONE)
            return OPT_RC_OK;
        if (rc != OPT_RC_OK)
            return rc;
    }
}

} // namespace

int optDomainCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                      const optionEntry * /*row*/, int apply, uint16_t source) {
    clientOptions *opts = asClient(object);
    // Any DOMAIN statement replaces the default domain, even one only checked.
    opts->defaultDomain = 0;
    TRACE(TR_CONFIG, "Entering optDomainCallback(), source = %d\n", source);
    if (value == nullptr || value[0] == '\0')
        return OPT_RC_BAD_ARG;

    NameBuffer upper, mapped;
    return walkNames(value, source, [&](char *name, char **cursor) {
        bool removal = name[0] == '-';
        const char *plain = removal ? name + 1 : name;
        upperCopy(plain, upper);

        if (const DomainKeyword *k = findDomainKeyword(upper)) {
            if (removal) {
                nextName(cursor, upper); // the statement ends with the token after it
                return OPT_RC_INVALID;
            }
            if (k->selection == nullptr)
                return OPT_RC_INVALID;
            // Keywords take effect also when the value is only checked.
            opts->domainKeywords |= k->flag;
            opts->*(k->selection) = 1;
            return OPT_RC_OK;
        }

        int rc = psDomainCallBack(plain, mapped);
        if (rc != 0 || apply != 1)
            return rc;
        if (removal)
            return addName(opts, mapped, &opts->domainRemoveList);
        // Named file systems keep their order ahead of the ones that
        // ALL-LOCAL lists.
        opts->domainInsert = 1;
        return addName(opts, mapped, &opts->domainList);
    });
}

int optImgDomainCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                         const optionEntry * /*row*/, int apply, uint16_t source) {
    if (value == nullptr || value[0] == '\0')
        return OPT_RC_BAD_ARG;
    clientOptions *opts = asClient(object);
    TRACE(TR_CONFIG, "Entering optImgDomainCallback(), source = %d\n", source);

    DomainEntryList *removals = nullptr; // the names this statement takes out
    NameBuffer upper, mapped;
    int rc = walkNames(value, source, [&](char *name, char **) {
        bool removal = name[0] == '-';
        const char *plain = removal ? name + 1 : name;
        upperCopy(plain, upper);

        if (Abbrev(upper, "ALL-LOCAL", 9)) {
            if (removal)
                return OPT_RC_INVALID;
            opts->domainKeywords |= DOMAIN_KW_ALL_LOCAL;
            if (apply == 1 && optGetLocalFS(opts) != 0)
                return OPT_RC_NO_MEMORY;
            return OPT_RC_OK;
        }
        int prc = psDomainCallBack(plain, mapped);
        if (prc != 0 || apply != 1)
            return prc;
        return addName(opts, mapped, removal ? &removals : &opts->domainImageList);
    });
    if (rc == OPT_RC_OK)
        optDomainRemoveEntries(opts, removals, &opts->domainImageList);
    optFreeDomainList(removals);
    return rc;
}

int optSnapDomainCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                          const optionEntry * /*row*/, int apply, uint16_t source) {
    if (value == nullptr || value[0] == '\0')
        return OPT_RC_BAD_ARG;
    clientOptions *opts = asClient(object);
    TRACE(TR_CONFIG, "Entering optSnapDomainCallback(), source = %d\n", source);

    NameBuffer mapped;
    return walkNames(value, source, [&](char *name, char **) {
        // No keywords and no removal here: a leading "-" is part of the name.
        int rc = psDomainCallBack(name, mapped);
        if (rc != 0 || apply != 1)
            return rc;
        return addName(opts, mapped, &opts->domainSnapshotList);
    });
}

int optNasDomainCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                         const optionEntry * /*row*/, int apply, uint16_t source) {
    if (value == nullptr || value[0] == '\0')
        return OPT_RC_BAD_ARG;
    clientOptions *opts = asClient(object);
    TRACE(TR_CONFIG, "Entering optNasDomainCallback(), source = %d\n", source);

    NameBuffer upper;
    char entry[FS_NAME_MAX + 2];
    return walkNames(value, source, [&](char *name, char **) {
        upperCopy(name, upper);
        const char *listed = name;
        if (Abbrev(upper, "ALL-NAS", 7)) {
            opts->domainKeywords |= DOMAIN_KW_ALL_NAS;
            entry[0] = '/';
            memcpy(entry + 1, name, strlen(name) + 1); // at most 1024 bytes and the NUL
            listed = entry;
        }
        return apply == 1 ? addName(opts, listed, &opts->domainNasList) : OPT_RC_OK;
    });
}

int optMountPointCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                          const optionEntry *row, int apply, uint16_t source) {
    if (value == nullptr || value[0] == '\0')
        return OPT_RC_BAD_ARG;
    clientOptions *opts = asClient(object);
    TRACE(TR_CONFIG, "Entering optMountPointCallback(), source = %d\n", source);

    return walkNames(value, source, [&](char *name, char **) {
        if (apply != 1)
            return WALK_DONE; // a check reads the first name only
        if (row->id == ID_VIRTUALMOUNTPOINT) {
            // The value list, newest first; short of memory the name is only
            // left out of it.
            DomainEntryList *entry =
                static_cast<DomainEntryList *>(VUD_MALLOC(sizeof(DomainEntryList)));
            char *copy = entry != nullptr ? StrDup(name) : nullptr;
            if (copy != nullptr) {
                entry->name = copy;
                entry->next = opts->vmpValueList;
                opts->vmpValueList = entry;
            } else if (entry != nullptr) {
                VUD_FREE(entry);
            }
        }
        return addName(opts, name, &opts->virtualMountPointList);
    });
}

int optAutomountCallback(optionObject *object, char *value, char * /*keyword*/, int /*line*/,
                         const optionEntry * /*row*/, int apply, uint16_t source) {
    if (value == nullptr || value[0] == '\0')
        return OPT_RC_BAD_ARG;
    clientOptions *opts = asClient(object);
    TRACE(TR_CONFIG, "Entering optAutomountCallback(), source = %d\n", source);

    return walkNames(value, source, [&](char *name, char **) {
        if (apply != 1)
            return WALK_DONE; // a check reads the first name only
        int rc = mountAutoFS(name);
        if (rc == RC_NO_AUTOMOUNT_DAEMON) {
            // Without the automounter none of the names can be handled.
            trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, MSG_NO_AUTOMOUNT_DAEMON);
            return WALK_DONE;
        }
        if (rc == RC_AUTOFS_UNREACHABLE)
            trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, MSG_AUTOFS_UNREACHABLE, name);
        else if (rc != 0)
            trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, MSG_AUTOFS_NOT_MOUNTED, name);
        return addName(opts, name, &opts->automountList);
    });
}
