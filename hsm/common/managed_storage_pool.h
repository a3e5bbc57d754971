// A storage pool under space management: the pool with a copy of its file
// system's configuration entry, taken when the object is made, for the
// thresholds the space monitor works with and the pool's fill level.
#pragma once

#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/storage_pool.h"

class ManagedStoragePool : public StoragePool {
public:
    // The pool poolId of the entry's file system; throws cTextException when
    // the pool's name cannot be read.
    ManagedStoragePool(const HsmFsEntry &entry, unsigned poolId);
    ManagedStoragePool(const ManagedStoragePool &other) = default;
    ManagedStoragePool &operator=(const ManagedStoragePool &other) = default;
    ~ManagedStoragePool() = default;

    const HsmFsEntry &getFsConfig() const { return m_entry; }
    int getHighThreshold() const { return m_entry.m_hwm; }
    int getLowThreshold() const { return m_entry.m_lwm; }
    // The stored premigration percentage, or for the default marker the
    // smaller of the low threshold and high - low.
    int getPremigThreshold() const;
    // The pool's fill level in percent (calculateThreshold); -1 after
    // message 9126 when its statistics cannot be read.
    int currentThreshold();

private:
    HsmFsEntry m_entry;
};
