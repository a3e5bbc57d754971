// The DOMAIN list and the other file-system name lists of an option object.
#include "options/domain_lists.h"

#include "foundation/guarded_memory.h"
#include "foundation/path_utils.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/mount_table.h"

// Keeps singly linked lists of names in which each entry owns its text. In the DOMAIN list a
// marker separates the entries inserted in order from the rest, which can be freed and listed anew
// from the mounted file systems. The insert flag asks for one insertion at the marker and is used
// up by the next successful add, so a caller sets it just before each one.
static const char trSrcFile[] = __FILE_NAME__;

// Configuration trace message: no memory for a DOMAIN entry.
constexpr unsigned MSG_DOMAIN_NO_MEMORY = 21317;

// The GetFSList kinds behind the DOMAIN keywords.
constexpr int FSLIST_LOCAL = 0x01;
constexpr int FSLIST_NFS = 0x02;
constexpr int FSLIST_LOFS = 0x08;
constexpr int FSLIST_AUTO_NFS = 0x10;
constexpr int FSLIST_AUTO_LOCAL = 0x20;

void optFreeDomainList(DomainEntryList *&head) {
    while (head != nullptr) {
        DomainEntryList *next = head->next;
        if (head->name != nullptr)
            VUD_FREE(head->name);
        VUD_FREE(head);
        // The head is a reference, so passing some entry's next link cuts the list off there.
        head = next;
    }
}

static bool listHolds(const DomainEntryList *list, const char *name) {
    for (; list != nullptr; list = list->next)
        if (list->name != nullptr && strStrCmpFS(list->name, name) == 0)
            return true;
    return false;
}

int optAddDomainEntry(clientOptions *opts, const char *name, DomainEntryList **list) {
    if (opts == nullptr || name == nullptr || list == nullptr)
        return 0;
    if (listHolds(*list, name)) {
        // A duplicate uses up the request too, so it cannot affect a later add; the marker stays.
        opts->domainInsert = 0;
        return 1;
    }
    DomainEntryList *entry = static_cast<DomainEntryList *>(VUD_MALLOC(sizeof(DomainEntryList)));
    char *copy = entry != nullptr ? StrDup(name) : nullptr;
    // A null copy covers both failures, since StrDup runs only when the entry was allocated.
    if (copy == nullptr) {
        if (entry != nullptr)
            VUD_FREE(entry);
        if (TR_CONFIG)
            trNlsPrintf(trSrcFile, __LINE__, MSG_DOMAIN_NO_MEMORY, name);
        return 0;
    }
    entry->name = copy;
    entry->next = nullptr;
    // Only the DOMAIN list has a marker; an insert asked for while another
    // list is filled must not reach into the DOMAIN list.
    if (opts->domainInsert && list == &opts->domainList) {
        // With the list A, B, X and the marker at B, adding C gives A, B, C, X and moves the
        // marker to C, so a following D lands after C.
        DomainEntryList **at = opts->domainMarker != nullptr ? &opts->domainMarker->next : list;
        entry->next = *at;
        *at = entry;
        opts->domainMarker = entry;
    } else {
        DomainEntryList **tail = list;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = entry;
    }
    opts->domainInsert = 0;
    return 1;
}

void optDomainRemoveEntries(clientOptions *opts, const DomainEntryList *removal,
                            DomainEntryList **list) {
    if (list == nullptr)
        return;
    DomainEntryList *previous = nullptr;
    // Link is the pointer that leads to the entry, so the head needs no special case. After a
    // removal it stays put and already leads to the next entry.
    DomainEntryList **link = list;
    while (*link != nullptr) {
        DomainEntryList *entry = *link;
        if (entry->name == nullptr || !listHolds(removal, entry->name)) {
            previous = entry;
            link = &entry->next;
            continue;
        }
        *link = entry->next;
        // When the head goes, previous is null and the next insert starts at the head again.
        if (opts != nullptr && opts->domainMarker == entry)
            opts->domainMarker = previous;
        if (entry->name != nullptr)
            VUD_FREE(entry->name);
        VUD_FREE(entry);
    }
}

int optGetLocalFS(clientOptions *opts) {
    if (opts == nullptr)
        return 1;
    if (opts->refreshLocal) {
        DomainEntryList *&rest =
            opts->domainMarker != nullptr ? opts->domainMarker->next : opts->domainList;
        optFreeDomainList(rest);
    }
    // The kinds that the DOMAIN keywords (their flags or their selections) name.
    uint32_t flags = opts->domainKeywords;
    // Each kind is one bit: ALL-LOCAL with ALL-NFS gives 0x01 | 0x02 = 0x03. With no keyword it
    // stays 0 and no file systems are listed.
    int kinds = 0;
    if (opts->selAllLocal || (flags & DOMAIN_KW_ALL_LOCAL))
        kinds |= FSLIST_LOCAL;
    if (opts->selAllNfs || (flags & DOMAIN_KW_ALL_NFS))
        kinds |= FSLIST_NFS;
    if (opts->selAllAutoNfs || (flags & DOMAIN_KW_ALL_AUTO_NFS))
        kinds |= FSLIST_AUTO_NFS;
    if (opts->selAllLofs || (flags & DOMAIN_KW_ALL_LOFS))
        kinds |= FSLIST_LOFS;
    if (opts->selAllAutoLofs || (flags & DOMAIN_KW_ALL_AUTO_LOFS))
        kinds |= FSLIST_AUTO_LOCAL;
    int rc = 0;
    char **names = kinds != 0 ? GetFSList(kinds) : nullptr;
    if (names != nullptr) {
        // After a failed add the loop runs on only to free the remaining names.
        for (char **name = names; *name != nullptr; name++) {
            if (rc == 0 && StrCmp(*name, "/tmp") != 0 && StrCmp(*name, "/vrm") != 0) {
                // The local file systems follow the named ones: never inserted.
                opts->domainInsert = 0;
                if (optAddDomainEntry(opts, *name, &opts->domainList) == 0)
                    rc = 1;
            }
            VUD_FREE(*name);
        }
        VUD_FREE(names);
    }
    opts->refreshLocal = 0;
    return rc;
}
