// The monitor's target list: one storage-pool target per storage pool of
// every managed file system, the pools of one file system sharing its
// file-system entry; the check whether the pools still match the list,
// the list's time stamp, and freeing it.
#include <algorithm>
#include <new>
#include <vector>

#include "foundation/text_exception.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/managed_fs_table.h"
#include "hsm/common/managed_storage_pool.h"
#include "hsm/common/storage_pool.h"
#include "hsm/monitor/fs_monitor_target.h"
#include "hsm/monitor/monitor_target.h"
#include "hsm/monitor/pool_monitor_target.h"
#include "messages/trace.h"

// Builds the monitor's targets from the managed file-system table and later compares that table
// with the list to see whether a rebuild is due. Both walks read the table with the same filter
// and get the pool ids through poolIdsOf, so they see the same set of file systems and pools as
// long as nothing has changed. The list holds plain pointers that freeList deletes, while the
// targets of one file system share its entry through a counted pointer. Building also records the
// newest modification time among the table entries.
static const char trSrcFile[] = __FILE_NAME__;

unsigned long long MonitorConfEntry::s_monitorConfListTimestamp = 0;

MonitorConfEntry::~MonitorConfEntry() = default;

namespace {

// Traces the detailed cause and throws a new exception that names only the file system. Both
// callers pass a fresh, empty vector for each file system.
void poolIdsOf(const char *fn, const std::string &fsName, std::vector<unsigned> &ids) {
    try {
        StoragePoolUtil::getStoragePoolIds(fsName, ids);
    } catch (const cTextException &e) {
        TRACE(TR_SM,
              "%s: ERROR could not get the storage pool ids for the VREX filesystem '%s': %s\n", fn,
              fsName.c_str(), e.what());
        throw cTextException("Could not get the storage pool ids for the VREX filesystem '%s'",
                             fsName.c_str());
    }
}

} // namespace

// Drops the old pointers without deleting them, so the caller must have freed or kept those
// targets elsewhere. If an exception leaves, the list holds the targets added so far and the time
// stamp keeps its previous value.
void MonitorConfEntry::createListFromManagedFsTable(std::vector<MonitorConfEntry *> &list) {
    const char *fn = "MonitorConfEntry::createListFromManagedFsTable";
    list.clear();
    long long newest = 0;
    managedFsTable table;
    HsmFsEntry entry;
    while (table.getEntry(entry, HsmFsTable::s_migOnOtherNode, 0)) {
        int lwm = entry.m_lwm;
        int hwm = entry.m_hwm;
        int premig = entry.m_premigPercent;
        // The default premigration share is the gap between the thresholds, but at most the low
        // one: 70 and 90 give 20, while 10 and 90 give 10. Taken off the low threshold, it
        // therefore never leads below zero.
        if (premig == HsmFsEntry::DEFAULT_PREMIG_PERCENT)
            premig = std::min(lwm, hwm - lwm);
        long long quota = entry.m_quota;
        if (quota == HsmFsEntry::DEFAULT_QUOTA)
            quota = entry.m_defaultQuota;
        // This local reference goes at the end of each pass, so a file system without pools leaves
        // no entry behind.
        MonitorConfStoragePoolEntry::FsEntryPtr fsEntry;
        try {
            fsEntry = MonitorConfStoragePoolEntry::FsEntryPtr(
                new MonitorConfFSEntry(entry.m_fsName, lwm, hwm, premig, quota));
        } catch (const std::bad_alloc &) {
            TRACE(TR_SM, "%s: memory allocation error.\n", fn);
            throw cTextException("Memory allocation error");
        }
        std::vector<unsigned> ids;
        poolIdsOf(fn, entry.m_fsName, ids);
        for (unsigned id : ids) {
            MonitorConfEntry *target = nullptr;
            // Only a failed allocation is turned into cTextException here; other exceptions pass
            // to the caller unchanged.
            try {
                ManagedStoragePool pool(entry, id);
                target = new MonitorConfStoragePoolEntry(fsEntry, pool);
            } catch (const std::bad_alloc &) {
                TRACE(TR_SM, "%s: memory allocation error.\n", fn);
                throw cTextException("Memory allocation error");
            }
            list.push_back(target);
        }
        TRACE(TR_SM, "%s: added %u storage pools from filesystem '%s' to the monitor config list\n",
              fn, static_cast<unsigned>(ids.size()), entry.m_fsName.c_str());
        // Counted for every file system read, even one that added no pool target.
        long long mtime = static_cast<long long>(entry.m_mtime);
        if (mtime > newest)
            newest = mtime;
    }
    // Set only after the whole table has been read; an empty table gives 0.
    s_monitorConfListTimestamp = static_cast<unsigned long long>(newest);
    TRACE(TR_SM, "%s: added a total of %u entries to the monitor config list\n", fn,
          static_cast<unsigned>(list.size()));
}

// Deleting a target runs the derived destructor, since the base destructor is virtual.
void MonitorConfEntry::freeList(std::vector<MonitorConfEntry *> &list) {
    for (MonitorConfEntry *&entry : list) {
        delete entry;
        entry = nullptr;
    }
    list.clear();
}

// Looks for new pools first, then for deleted ones by comparing counts. Only file-system names and
// pool ids are compared; changed thresholds or quotas are not noticed here. Throws cTextException
// when the pool ids cannot be read.
bool MonitorConfEntry::isReconfigureNeeded(std::vector<MonitorConfEntry *> &list) {
    const char *fn = "MonitorConfEntry::isReconfigureNeeded";
    size_t found = 0;
    managedFsTable table;
    HsmFsEntry entry;
    while (table.getEntry(entry, HsmFsTable::s_migOnOtherNode, 0)) {
        TRACE(TR_SM, "%s: looking for changes in filesystem '%s'.\n", fn, entry.m_fsName.c_str());
        std::vector<unsigned> ids;
        poolIdsOf(fn, entry.m_fsName, ids);
        for (unsigned id : ids) {
            auto it = std::find_if(list.begin(), list.end(), ByNameAndPool(entry.m_fsName, id));
            if (it == list.end()) {
                TRACE(TR_SM,
                      "%s: storage pool %u on filesystem '%s' is NOT in the config list requesting "
                      "reconfigure.\n",
                      fn, id, entry.m_fsName.c_str());
                // One pool without a target is enough, so the rest of the table is not read.
                return true;
            }
            ++found;
            TRACE(TR_SM, "%s: storage pool %u on filesystem '%s' IS in the config list, go on.\n",
                  fn, id, entry.m_fsName.c_str());
        }
    }
    // Every pool in the table has a target at this point, so a difference means targets without a
    // pool: with 3 targets and 2 pools found, the result is true. This relies on each pool
    // occurring only once in the table and in the list.
    if (found == list.size()) {
        TRACE(TR_SM, "%s: No missing entries in the config table found, returning bFalse.\n", fn);
        return false;
    }
    TRACE(TR_SM,
          "%s: the number of valid entries %u does NOT match the number of total entries %u in the "
          "config list, there must be deleted pools, return bTrue.\n",
          fn, static_cast<unsigned>(found), static_cast<unsigned>(list.size()));
    return true;
}

unsigned long long MonitorConfEntry::getConfListTimestamp() {
    return s_monitorConfListTimestamp;
}
