// The table of managed file systems: empty until the managed file-system
// configuration is read by this layer.
#include "hsm/common/hsm_fs_table.h"

bool HsmFsEntry::configFileExists(const char *) const { return false; }

std::string HsmFsEntry::getFsStanza() const { return serverStanza; }

HsmFsTable *HsmFsTable::the() {
    static HsmFsTable table;
    return &table;
}

int HsmFsTable::getFsEntry(const char *fsName, HsmFsEntry &, int, int, int) {
    (void)fsName;
    return 0;
}
