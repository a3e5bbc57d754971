// The migration status of one file for the directory scan, kept apart from
// the directory listing, whose entries have a status record of their own.
#include "hsm/migration/dir_scan_status.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "hsm/common/mig_state_query.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_translog.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsmapi.h"

namespace {

// Gets the migration state and external object id of one file, from a per-process table of states
// read ahead in batches or, failing that, from MigStat. dirScanReadAhead fills the table keyed by
// path, and dirScanFileStatus takes an entry out of it at most once. One mutex guards the table.
// An entry counts only for the session that read it and only while it is young enough, so a
// missing entry costs a single query and never an error.
struct ReadAhead {
    uint64_t sid;
    int state;
    uint8_t id[DIR_SCAN_EXT_OBJ_ID_SIZE];
    long long atMs;
};
// Allocated once and not deleted, so that neither the mutex nor the table is destroyed while a
// thread still uses it at process exit.
std::mutex &gAheadMu = *new std::mutex;
std::unordered_map<std::string, ReadAhead> &gAhead = *new std::unordered_map<std::string, ReadAhead>;

// Monotonic, so setting the wall clock does not change an entry's age. 12 s and 345678901 ns give
// 12345.
long long monoMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The state read ahead for path in session sid, taken (used once); false
// when there is none or it is too old.
bool takeReadAhead(uint64_t sid, const char *path, int *state, uint8_t *id) {
    std::lock_guard<std::mutex> g(gAheadMu);
    auto it = gAhead.find(path);
    if (it == gAhead.end())
        return false;
    // Copied and erased before the checks, so an entry that is too old or of another session also
    // leaves the table. With a limit of 1000 ms, one stored at 5000 is used at 5999 and refused at
    // 6000.
    ReadAhead r = it->second;
    gAhead.erase(it);
    long long age = monoMs() - r.atMs;
    if (r.sid != sid || age < 0 || age >= DIR_SCAN_READ_AHEAD_MS)
        return false;
    *state = r.state;
    memcpy(id, r.id, DIR_SCAN_EXT_OBJ_ID_SIZE);
    return true;
}

} // namespace

long long dirScanClockMs() { return monoMs(); }

void dirScanReadAhead(uint64_t sid, const char *const *paths, unsigned n) {
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    if (n == 0 || sid == 0 || !facade->getRoot())
        return;
    if (n > DIR_SCAN_READ_AHEAD)
        n = DIR_SCAN_READ_AHEAD;
    // Bytes of attribute list per file: file i has its list at byte i * 4096 of the shared buffer,
    // so 64 files need 256 KiB.
    constexpr size_t kList = 4096;
    std::vector<xdsm_handle_t> handles;
    std::vector<const char *> named;
    for (unsigned i = 0; i < n; i++) {
        xdsm_handle_t h;
        handleInit(&h);
        // Long names and files gone go the old way (MigStat tells of them).
        if (paths[i] == nullptr || strlen(paths[i]) >= MIG_STATUS_NAME_SIZE ||
            handleSetWithPath(&h, paths[i]) != 1)
            continue;
        // The handle is freed through the vector at the end of the function. handles and named
        // grow together, so that index i means the same file in both.
        handles.push_back(h);
        named.push_back(paths[i]);
    }
    if (!handles.empty()) {
        const unsigned m = static_cast<unsigned>(handles.size());
        std::unique_ptr<uint64_t[]> lists(new uint64_t[m * kList / 8]); // aligned for the records
        std::vector<size_t> rlens(m);
        std::vector<int> errs(m);
        if (facade->getAllDmattrMany(sid, m, handles.data(), DM_NO_TOKEN, kList, lists.get(),
                                     rlens.data(), errs.data())) {
            const long long now = monoMs();
            for (unsigned i = 0; i < m; i++) {
                // A list longer than its 4096 bytes did not fit whole and could give a wrong
                // state, so the file is left to MigStat.
                if (errs[i] != 0 || rlens[i] > kList)
                    continue;
                s_midExtObjId id{};
                const uint8_t *list = reinterpret_cast<const uint8_t *>(lists.get()) + i * kList;
                int state = dmiGetFileMigStatOfList(sid, handles[i], DM_NO_TOKEN, list, rlens[i],
                                                    0, &id);
                if (state < 0)
                    continue;
                ReadAhead r{sid, state, {}, now};
                static_assert(sizeof id.bytes >= DIR_SCAN_EXT_OBJ_ID_SIZE, "the id fits");
                memcpy(r.id, id.bytes, DIR_SCAN_EXT_OBJ_ID_SIZE);
                std::lock_guard<std::mutex> g(gAheadMu);
                // At 256 entries the whole table is dropped, even states this loop has just
                // stored; those files are simply asked for singly.
                if (gAhead.size() >= 4 * DIR_SCAN_READ_AHEAD)
                    gAhead.clear(); // never more than a few chunks not used
                gAhead[named[i]] = r;
            }
        }
    }
    for (xdsm_handle_t &h : handles)
        handleFree(&h);
}

void dirScanForgetReadAhead() {
    std::lock_guard<std::mutex> g(gAheadMu);
    gAhead.clear();
}

int dirScanFileStatus(uint64_t sid, const char *path, const char *fsName, mountedFSTable *table,
                      int *state, uint8_t extObjId[DIR_SCAN_EXT_OBJ_ID_SIZE]) {
    // A state read ahead, for a file that is still there (else MigStat
    // reports it as it always did).
    struct stat here;
    // The entry is used up even when lstat fails. MigStat then decides the result, and on success
    // overwrites what was taken.
    if (path != nullptr && takeReadAhead(sid, path, state, extObjId) && lstat(path, &here) == 0)
        return 0;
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
    // Cut to size bytes including the terminator, so a long server name arrives shortened and
    // still counts as success.
    snprintf(name, size, "%s", server);
    return 0;
}

// The header repeats these numbers so that its users need not include the DMAPI headers; a change
// on one side only stops the build here.
static_assert(DIR_SCAN_PREMIGRATED == DMI_MIG_PREMIGRATED && DIR_SCAN_MIGRATED == DMI_MIG_MIGRATED &&
                  DIR_SCAN_RESIDENT == DMI_MIG_RESIDENT && DIR_SCAN_IN_PROGRESS == DMI_MIG_IN_PROGRESS &&
                  DIR_SCAN_RECALL_CANCELLED == DMI_MIG_RECALL_CANCELLED,
              "the states are those of the DMAPI layer");
