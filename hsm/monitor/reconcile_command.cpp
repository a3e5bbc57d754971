/*
 * Rebuilds the per-pool migration counters of a file system from its files and replaces the status
 * file's records with them. The walk hands each file to a visitor, which asks for its migration
 * state and adds it to its pool's entry in a vector owned by the caller. The status file is
 * rewritten only after the walk has succeeded, so a failed walk leaves the old records in place.
 */
#include "hsm/monitor/reconcile_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fileio/net_attrib.h"
#include "hsm/common/mig_state_query.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/storage_pool.h"
#include "hsm/monitor/fs_walk.h"
#include "messages/messages.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

class CountVisitor : public FsWalkVisitor {
public:
    // The visitor keeps the name pointer and the vector reference, so both must outlive the walk.
    // It adds to entries already in the vector and does not reset them.
    CountVisitor(const char *fsName, uint64_t sid, mountedFSTable *mounted,
                 std::vector<StoragePoolMigStatus> &pools)
        : m_fs(fsName), m_sid(sid), m_mounted(mounted), m_pools(pools) {}
    void directory(const std::string &, const std::string &) override {}
    void symlink(const std::string &, const std::string &) override {}
    void unreadable(const std::string &full, const std::string &rel, int err) override {
        FsWalkVisitor::unreadable(full, rel, err);
        nlfprintf(stderr, 9127, hsmWhoAmI(nullptr), full.c_str(), strerror(err));
    }
    void file(const std::string &full, const std::string &, const struct stat &st) override {
        Attrib attrib{};
        if (hsmGetFileMigrState(m_sid, full.c_str(), m_fs, m_mounted, &attrib) != 0)
            return;
        unsigned state = (attrib.flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT;
        // State 1 is counted as premigrated and state 2 as migrated; files in other states have no
        // counter.
        if (state != 1 && state != 2)
            return;
        unsigned pool = 0;
        try {
            pool = StoragePoolUtil::getFilePoolId(full, m_sid);
        } catch (const cTextException &) {
            pool = 0;
        }
        auto it = std::find_if(m_pools.begin(), m_pools.end(), ByStoragePoolId(pool));
        if (it == m_pools.end()) {
            m_pools.push_back(StoragePoolMigStatus{pool, 0, 0, 0, 0});
            // The iterator is taken anew because push_back may move the vector's storage.
            it = m_pools.end() - 1;
        }
        if (state == 1) {
            it->shadowedFiles++;
            // st_blocks counts units of 512 bytes, so half of it is KiB: 16 blocks give 8.
            it->shadowedBlocks += (unsigned long long)st.st_blocks / 2;
        } else {
            it->migratedFiles++;
            // Rounded up to whole KiB: 1 byte and 1024 bytes both count 1, 1025 bytes count 2.
            it->migratedBlocks += ((unsigned long long)st.st_size + 1023) / 1024;
        }
    }

private:
    const char *m_fs;
    uint64_t m_sid;
    mountedFSTable *m_mounted;
    std::vector<StoragePoolMigStatus> &m_pools;
};

} // namespace

int hsmCountMigratedFiles(const char *fsName, uint64_t sid, mountedFSTable *mounted,
                          std::vector<StoragePoolMigStatus> &pools) {
    CountVisitor v(fsName, sid, mounted, pools);
    if (hsmWalkFileSystem(fsName, v) != 0)
        return -1;
    // Entries stand in the order in which the walk first met their pools; the caller gets them by
    // ascending id.
    std::sort(pools.begin(), pools.end(),
              [](const StoragePoolMigStatus &a, const StoragePoolMigStatus &b) {
                  return a.poolId < b.poolId;
              });
    return 0;
}

int hsmReconcileStatus(const char *fsName, uint64_t sid, mountedFSTable *mounted) {
    std::vector<StoragePoolMigStatus> pools;
    if (hsmCountMigratedFiles(fsName, sid, mounted, pools) != 0) {
        nlfprintf(stderr, 9126, hsmWhoAmI(nullptr), fsName, strerror(errno));
        return 1;
    }
    int rc = StatusReconcile(fsName, pools);
    TRACE(TR_SM, "%s: status of %s counted again over %zu pools: %d\n", hsmWhoAmI(nullptr),
          fsName, pools.size(), rc);
    return rc;
}
