// The file-system name lists of an option object: the DOMAIN list with its
// marker and insert flag, the removal lists, and the local file systems that
// the DOMAIN keywords select.
//
// Every function works on the object it is given (its insert flag, its
// marker, its selections), never on the process-wide options, so that a
// per-thread copy keeps its own lists.
#pragma once

#include "options/option_object.h"

// The domain keyword flags (clientOptions::domainKeywords).
constexpr uint32_t DOMAIN_KW_ALL_LOCAL = 0x01;
constexpr uint32_t DOMAIN_KW_ALL_NFS = 0x02;
constexpr uint32_t DOMAIN_KW_ALL_AUTO_NFS = 0x04;
constexpr uint32_t DOMAIN_KW_ALL_LOFS = 0x08;
constexpr uint32_t DOMAIN_KW_ALL_AUTO_LOFS = 0x10;
constexpr uint32_t DOMAIN_KW_ALL_NAS = 0x20;

// Adds a copy of name to *list unless the list holds it already
// (strStrCmpFS).  Into the object's DOMAIN list, with the object's insert
// flag set, the entry goes right after the marker (to the head without one)
// and becomes the marker; everywhere else it goes to the end.  The insert
// flag is cleared after every successful call.  1 when added or already
// there, 0 without memory (configuration trace message 21317).
int optAddDomainEntry(clientOptions *opts, const char *name, DomainEntryList **list);

// Removes from *list every entry whose name the removal list holds
// (strStrCmpFS).  A removed DOMAIN marker passes to the entry before it.
void optDomainRemoveEntries(clientOptions *opts, const DomainEntryList *removal,
                            DomainEntryList **list);

// Rebuilds the local part of the DOMAIN list: with the re-listing flag set
// the entries after the marker (all without one) are freed first; then the
// mounted file systems of the kinds the DOMAIN keywords name are added,
// except "/tmp" and "/vrm".  The re-listing flag is cleared.  0, or 1 when
// an entry cannot be added.
int optGetLocalFS(clientOptions *opts);

// Frees every entry of a list and its text; the head becomes null.
void optFreeDomainList(DomainEntryList *&head);
