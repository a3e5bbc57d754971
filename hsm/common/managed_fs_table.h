// The older interface to the table of managed file systems: an object walks
// a private copy of the table one entry at a time, and three static
// operations add, update and remove a file system's configuration from
// command-line texts with a small return code instead of an exception.
#pragma once

#include <map>
#include <string>

#include "hsm/common/hsm_fs_entry.h"

class managedFsTable {
public:
    managedFsTable();

    // 1 with the next entry copied (those of other nodes skipped unless
    // includeRemoteEntries is set), 0 at the end.  An expired copy is
    // fetched again first.
    int getEntry(HsmFsEntry &entry, int includeRemoteEntries, int skipValidityCheck);
    // Fetches the copy when expired; back to the first entry in any case.
    void reset(int skipValidityCheck);
    // The next getEntry fetches a fresh copy.
    void end();

    // 0 added; 1 the XML file not written; 2 no valid entry; 3 no lock.
    // Other exceptions ("already managed") reach the caller.
    static int addEntry(const char *fsName, const char *hwm, const char *lwm, const char *premig,
                        const char *ageFactor, const char *sizeFactor, const char *stubsize,
                        const char *quota, const char *maxCand, const char *minPartial,
                        const char *minStream, const char *minMigFilesize, const char *stanza,
                        const char *maxFiles);
    // 0 updated; 2 no name, no configuration or another failure; 3 reading
    // or writing failed; 4 no valid entry; 5 no lock.
    static int updateEntry(const char *fsName, const char *hwm, const char *lwm,
                           const char *premig, const char *ageFactor, const char *sizeFactor,
                           const char *stubsize, const char *quota, const char *preferredNode,
                           const char *ownerNode, const char *maxCand, const char *minPartial,
                           const char *minStream, const char *minMigFilesize,
                           const char *stanza, const char *maxFiles);
    // False when the removal failed.
    static bool deleteEntry(const char *fsName);

private:
    bool m_expired = true;
    std::map<std::string, HsmFsEntry> m_localTable;
    std::map<std::string, HsmFsEntry>::iterator m_current;
};
