// The process's table of the managed file systems mounted on this node
// (`HsmFsTable::the()`): a map from file-system name to its configuration
// entry, filled and refreshed lazily from the mount table and the
// configuration files.  Entries owned by another node are hidden from
// lookups unless the caller asks for them.  Every operation holds the
// table's lock: the threads of a daemon (the scout's SOAP workers beside its
// walks, for one) share the one table.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hsm/common/hsm_fs_entry.h"

class mountedFSTable;

class HsmFsTable {
public:
    using Table = std::map<std::string, HsmFsEntry>;

    // The single table, made empty on first use.
    static HsmFsTable *the();

    // Rebuilds the cached mounted list when force is set or the number of
    // mount-table entries changed.
    void updateMountedTable(int force);
    // Whether the cached mounted list holds exactly that name.
    bool isFsInMountedTable(const std::string &fsName);
    // Re-reads the entry at pos; erased (end returned) when that fails.
    // recentLookWillDo: a look at the file made within the look interval
    // stands (HsmFsEntry::readConfig).
    Table::iterator tryReadConfigOrErase(Table::iterator pos, int skipValidityCheck,
                                         bool recentLookWillDo = false);
    // Reads a new entry for the name and inserts it; end when that fails.
    Table::iterator tryReadConfigAndAdd(const std::string &fsName, int skipValidityCheck);
    // Brings one name up to date; its position or end.
    Table::iterator updateEntry(const std::string &fsName, int skipValidityCheck,
                                bool recentLookWillDo = false);

    // 1 with the entry copied when the name is a managed file system the
    // caller may see (includeRemoteEntries 1 shows those of other nodes).
    int getFsEntry(const std::string &fsName, HsmFsEntry &entry, int includeRemoteEntries = 0,
                   int displayError = 0, int skipValidityCheck = 0);
    bool contains(const std::string &fsName, int includeRemoteEntries);
    void updateManagedTable(int force, int skipValidityCheck);
    Table getFsTable(int skipValidityCheck);
    // The entry whose file changed last; false when none has a time.
    bool getLastModifiedFsEntry(HsmFsEntry &entry);

    // Changes; each throws cTextException (or a subclass) on failure.
    void addFs(const HsmFsEntry &entry);
    void updateFs(const HsmFsEntry &entry);
    void removeFs(const std::string &fsName);

    // The program's choice of working on file systems of other nodes; the
    // table never reads it.
    static int s_migOnOtherNode;

    ~HsmFsTable();

private:
    HsmFsTable();
    HsmFsTable(const HsmFsTable &) = delete;
    HsmFsTable &operator=(const HsmFsTable &) = delete;

    std::unique_ptr<mountedFSTable> m_mountedTable;
    Table m_table;
    std::recursive_mutex m_lock;
    int32_t m_lastMountCount = -1;
};
