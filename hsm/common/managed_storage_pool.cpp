// A storage pool under space management: thresholds from the file system's
// configuration entry and the pool's fill level.
#include "hsm/common/managed_storage_pool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hsm/common/program_identity.h"
#include "hsm/common/space_utils.h"
#include "messages/messages.h"
#include "messages/trace.h"

// Works out two percentages for one storage pool: the premigration threshold from the configured
// entry alone, and the current one from a fresh statistics query on each call.
static const char trSrcFile[] = __FILE_NAME__;

ManagedStoragePool::ManagedStoragePool(const HsmFsEntry &entry, unsigned poolId)
    : StoragePool(entry.m_fsName, poolId), m_entry(entry) {}

// An explicit percentage wins. Otherwise the result is the smaller of the low mark and the gap
// between the marks: 90 and 80 give 10, 90 and 40 give 40.
int ManagedStoragePool::getPremigThreshold() const {
    if (m_entry.m_premigPercent != HsmFsEntry::DEFAULT_PREMIG_PERCENT)
        return m_entry.m_premigPercent;
    int span = m_entry.m_hwm - m_entry.m_lwm;
    return m_entry.m_lwm <= span ? m_entry.m_lwm : span;
}

int ManagedStoragePool::currentThreshold() {
    vrex_statfspool_s record;
    try {
        getStat(record);
    } catch (const cTextException &e) {
        // errno is saved first, because the calls that print the message may change it. When it is
        // 0, the exception's own text is printed instead.
        int err = errno;
        nlfprintf(stderr, 9126, hsmWhoAmI(nullptr), getFilesystemPath().c_str(),
                  err != 0 ? strerror(err) : e.what());
        return -1;
    }
    int threshold =
        calculateThreshold((unsigned long long)record.f_blocks, (unsigned long long)record.f_bfree,
                           (unsigned long long)record.f_bavail);
    TRACE(TR_SM, "ManagedStoragePool::currentThreshold(): pool %u of %s: %d\n", getId(),
          getFilesystemPath().c_str(), threshold);
    return threshold;
}
