// The migration status of one file for the directory scan, kept apart from
// the directory listing, whose entries have a status record of their own.
#include "hsm/migration/dir_scan_status.h"

#include <cstdio>
#include <cstring>

#include "hsm/common/mig_state_query.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_translog.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/mig_record.h"

int dirScanFileStatus(uint64_t sid, const char *path, const char *fsName, mountedFSTable *table,
                      int *state, uint8_t extObjId[DIR_SCAN_EXT_OBJ_ID_SIZE]) {
    migStatus st{};
    int rc = MigStat(sid, path, fsName, table, &st, 1, 0);
    if (rc != 0)
        return rc;
    *state = st.state;
    static_assert(sizeof st.extObjId == DIR_SCAN_EXT_OBJ_ID_SIZE, "the id has 28 bytes");
    memcpy(extObjId, st.extObjId, DIR_SCAN_EXT_OBJ_ID_SIZE);
    return 0;
}

int dirScanRecoverOrphan(uint64_t sid, const char *path, const char *fsName) {
    xdsm_handle_t h{};
    if (handleSetWithPath(&h, path) != 1)
        return -1;
    int rc = dmiTransRecoverOrphan(sid, fsName, h);
    handleFree(&h);
    return rc;
}

int dirScanPathCase(fileSpec_t *spec) { return psPathCase(spec); }

int dirScanServerName(uint64_t sid, const char *path, char *name, unsigned size) {
    char server[DMI_SERVER_NAME_SIZE] = {};
    if (size == 0 || dmiGetServerNameAttrib(sid, path, server) != 0)
        return -1;
    snprintf(name, size, "%s", server);
    return 0;
}

static_assert(DIR_SCAN_PREMIGRATED == DMI_MIG_PREMIGRATED && DIR_SCAN_MIGRATED == DMI_MIG_MIGRATED &&
                  DIR_SCAN_RESIDENT == DMI_MIG_RESIDENT && DIR_SCAN_IN_PROGRESS == DMI_MIG_IN_PROGRESS &&
                  DIR_SCAN_RECALL_CANCELLED == DMI_MIG_RECALL_CANCELLED,
              "the states are those of the DMAPI layer");
