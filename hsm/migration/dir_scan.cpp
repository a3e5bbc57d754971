// The directory scan of the selective migration command.
#include "hsm/migration/dir_scan.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "fileio/dir_scan.h"
#include "fileio/file_access.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "fileio/obj_query.h"
#include "foundation/memory_pools.h"
#include "foundation/tokens.h"
#include "hsm/common/external_object_id.h"
#include "hsm/common/fsms_stat.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/common/mig_state_query.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/space_utils.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/migration/dir_scan_status.h"
#include "hsm/migration/progress_callbacks.h"
#include "messages/event_collector.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/error_reports.h"
#include "options/global_options.h"
#include "options/policy.h"
#include "session/session_key.h"
#include "session/session_object.h"
#include "verbs/server_attrib.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_services.h"

#include "hsm/migration/txn_list.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

DirScanSeams g_seams;

// Object kind of a file handed to the transaction list.
constexpr uint16_t MIGR_OBJ_KIND = 21;
// Codes of the encoded wildcards.
constexpr char PATTERN_MULTI = 24;
constexpr char PATTERN_SINGLE = 25;
// Function state of space management.
constexpr cliFuncState_t MIGR_FUNC_STATE = 7;
// Space-management technique "none" of a management class.
constexpr uint8_t SM_TECHNIQUE_NONE = 3;
// Type word: plain object of type file; the not-accessible bit.
constexpr uint16_t TYPE_PLAIN_FILE = 0x09;
constexpr uint16_t TYPE_KIND_AND_TYPE = 0x3F;
constexpr uint16_t TYPE_NOT_ACCESSIBLE = 0x80;
constexpr uint16_t TYPE_DIRECTORY = 2;
constexpr uint16_t TYPE_PLAIN_DIRECTORY = 0x0A;
// Session text attribute: the owner.
constexpr uint8_t SESS_OWNER = 8;
// The event logged to the server when the quota is reached, and its flags.
constexpr int EVENT_QUOTA_REACHED = 14040;
constexpr uint8_t EVENT_QUOTA_FLAGS = 13;
// Handed to the event collector's HandleEvents.
constexpr unsigned char EVENT_HANDLE_FLAGS = 7;

using DirKey = std::pair<dev_t, ino_t>;

void countProcessed() { hsmStatVar.counter[HSM_STAT_PROCESSED]++; }

uint8_t migState(const Attrib &a) {
    return (uint8_t)((a.flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT);
}
void setMigState(Attrib &a, uint8_t state) {
    a.flagsA = (uint8_t)((a.flagsA & ~ATTRIB_A_MIGSTATE_MASK) |
                         ((state << ATTRIB_A_MIGSTATE_SHIFT) & ATTRIB_A_MIGSTATE_MASK));
}
const char *stateName(uint8_t state) {
    return state == 1 ? "premigrated" : state == 2 ? "migrated" : "resident";
}

int txnMigrObj(hsmTxnPrivObject_t *txn, fileSpec_t *spec, Attrib *attrib, int mode, int *rc) {
    if (g_seams.migrObj != nullptr)
        return g_seams.migrObj(txn, MIGR_OBJ_KIND, spec, attrib, (uint8_t)mode, rc);
    return hsmTlMigrObj(txn, MIGR_OBJ_KIND, spec, attrib, (uint8_t)mode, rc);
}
// The bytes of the files the list holds for their sends; none where a
// test stands in for the list.
uint64_t txnHeldBytes(hsmTxnPrivObject_t *txn) {
    return g_seams.migrObj != nullptr ? 0 : hsmTlHeldBytes(txn);
}
// A file's message, or a question to the server, comes after the lines
// of the files before it: those the list holds for their sends are sent
// first.  0, or the error of their sends.
int heldFirst(hsmTxnPrivObject_t **txnList) {
    if (g_seams.migrObj != nullptr || txnList == nullptr || hsmTlHeldFiles(*txnList) == 0)
        return 0;
    return hsmTlFlush(*txnList);
}
void txnAbort(hsmTxnPrivObject_t *txn) {
    if (g_seams.abort != nullptr)
        g_seams.abort(txn);
    else
        hsmTlAbort(txn);
}

// A new external object id into the working file specification.
int newExtObjId(Sess_o *session, fileSpec_t *spec) {
    const uint8_t *key = nullptr;
    static_assert(SESS_KEY_SIZE >= MID_EXT_OBJ_KEY_SIZE, "the session key holds an id key");
    if (session != nullptr && session->sessKeyHeld)
        key = session->sessKey;
    int rc = midCreateExtObjId(key, &spec->extObjId);
    if (rc != 0)
        TRACE(TR_SM, "migrProcessDirs(): cannot create an external object id, rc=%d\n", rc);
    return rc;
}

// The quota in force for the file system: the configured one, else the
// file system's default; false when the file system has no entry.
bool effectiveQuota(const char *fsName, long long *quota) {
    HsmFsEntry entry;
    if (HsmFsTable::the()->getFsEntry(fsName, entry) != 1)
        return false;
    *quota = entry.m_quota == HsmFsEntry::DEFAULT_QUOTA ? entry.m_defaultQuota : entry.m_quota;
    return true;
}

// A file that the file system has not written to disk yet: flushed, and its
// allocated size read again.
void syncUnwrittenFile(const char *fullName, uint64_t sid, Attrib *attrib, uint64_t logical) {
    TRACE(TR_SM,
          "FAILURE -> File '%s' has %llu blocks but a file size of %llu bytes - file sync "
          "necessay!\n",
          fullName, (unsigned long long)attrib->dep.sizeKB, (unsigned long long)logical);
    xdsm_handle_t handle;
    handleInit(&handle);
    if (!handleSetWithPath(&handle, fullName)) {
        TRACE(TR_SM, "migrProcessDirs(): no handle for %s\n", fullName);
        return;
    }
    if (XDSMAPI::getXDSMAPI()->syncByHandle(sid, handle, DM_NO_TOKEN) != 1) {
        TRACE(TR_SM, "migrProcessDirs(): sync of %s failed, errno=%d\n", fullName, errno);
    } else {
        struct stat st;
        if (lstat(fullName, &st) == 0)
            attrib->dep.sizeKB = ((uint64_t)st.st_blocks + 1) / 2;
        else
            TRACE(TR_SM, "migrProcessDirs(): stat of %s failed, errno=%d\n", fullName, errno);
    }
    handleFree(&handle);
}

} // namespace

struct DirScanListing::Figures {
    bool known = false;
    std::string fs; // the file system they are of
    long long atMs = 0;
    unsigned long writes = 0;
    status record{};
};

namespace {

struct ScanContext {
    Sess_o *session;
    mountedFSTable *table;
    hsmTxnPrivObject_t **txnList;
    const char *fsName;
    uint8_t passOn;
    int mode;
    int *selected;
    int *found;
    DirScanListing *listing;
    std::set<DirKey> entered;
    // The status figures the quota check last read (see statusFigures):
    // the command's, kept across its operands' scans, when it keeps a
    // listing, else the scan's own.
    DirScanListing::Figures own;
    DirScanListing::Figures *figures = &own;
};

// The status figures of the scan's file system for the quota check.  A
// read is kept for DIR_SCAN_STATUS_KEPT_MS unless this process wrote a
// status file since (the counts of files it finished), so that a scan does
// not lock and read the file for every file (nor the scans of a file list's
// operands, one file each, for every operand).  What another process changes
// meanwhile shows within that time: a migration elsewhere may be missed for
// as long, and a quota be passed by what other processes migrated in it,
// as it may already be passed by the files two processes check at the same
// moment.  A kept read never stops a scan: a quota found reached on kept
// figures is checked again on figures read then (*kept tells the caller).
// 0, or -1 when the file cannot be read.
int statusFigures(ScanContext &c, FsmsStat *statusFile, bool fresh, status *out, bool *kept) {
    const long long now = dirScanClockMs();
    const unsigned long writes = FsmsStat::writesOfThisProcess();
    *kept = false;
    auto &f = *c.figures;
    if (!fresh && f.known && f.fs == c.fsName && f.writes == writes && now >= f.atMs &&
        now - f.atMs < DIR_SCAN_STATUS_KEPT_MS) {
        *out = f.record;
        *kept = true;
        return 0;
    }
    f.known = false;
    if (statusFile->Get(c.fsName, out) != 0)
        return -1;
    try {
        f.fs = c.fsName;
    } catch (...) {
        return 0; // not kept
    }
    f.known = true;
    f.atMs = now;
    f.writes = writes;
    f.record = *out;
    return 0;
}

// One file entry that matched the pattern.  0 to go on, else the code that
// ends the scan.
int processFile(ScanContext &c, fileSpec_t *work, S_DirEntNode *entry, const char *fullName,
                uint32_t fencePost, FsmsStat *statusFile) {
    clientOptions *opts = optionsP;
    uint64_t sid = opts != nullptr ? opts->dmSessionId : 0;
    Attrib &attr = entry->attrib;

    HPsFileAttributes platformAttrs;
    platformAttrs.setFileAttributes(attr.dep, nullptr, nullptr);
    uint64_t residentBytes = attr.dep.sizeKB * 1024;
    TRACE(TR_SMVERBOSE, "migrProcessDirs(): %s: inode %u, blocks %llu\n", fullName,
          platformAttrs.getAduInodeNumber(), (unsigned long long)platformAttrs.getAduBlocks());

    if (hsmDoExclCheck(fullName) == 0) {
        if (int held = heldFirst(c.txnList))
            return held;
        nlfprintf(stdout, 9733, fullName);
        nlfprintf(stdout, 9219);
        countProcessed();
        return 0;
    }
    if ((attr.attrFlags & TYPE_KIND_AND_TYPE) != TYPE_PLAIN_FILE ||
        (attr.attrFlags & TYPE_NOT_ACCESSIBLE) != 0) {
        if (int held = heldFirst(c.txnList))
            return held;
        nlfprintf(stdout, (attr.attrFlags & ATTRIB_FLAG_KIND_MASK) == TYPE_DIRECTORY ? 9289 : 9290,
                 fullName);
        countProcessed();
        return 0;
    }
    if (attr.mcP != nullptr && attr.mcP->smTechnique == SM_TECHNIQUE_NONE) {
        if (int held = heldFirst(c.txnList))
            return held;
        nlfprintf(stdout, 1267, fullName);
        countProcessed();
        return 0;
    }

    std::string statPath = std::string(c.fsName) + (work->hl != nullptr ? work->hl : "") +
                           (work->ll != nullptr ? work->ll : "");
    int migStatusValue = 0;
    uint8_t statusExtObjId[DIR_SCAN_EXT_OBJ_ID_SIZE] = {};
    hsmTxnPrivObject_t *txn = c.txnList != nullptr ? *c.txnList : nullptr;
    int rc = dirScanFileStatus(sid, statPath.c_str(), c.fsName, c.table, &migStatusValue,
                               statusExtObjId);
    // In migration by a state read ahead while its stub step waited in this
    // run's queue (QvcMigrate has the step made before an operand that
    // names the file is scanned): asked again.
    if (rc == 0 && migStatusValue == DIR_SCAN_IN_PROGRESS &&
        hsmTlStubQueueMadeRecently(txn, statPath.c_str()))
        rc = dirScanFileStatus(sid, statPath.c_str(), c.fsName, c.table, &migStatusValue,
                               statusExtObjId);
    // A migration whose process died in the middle is recovered here, not
    // only at the next start of a daemon; where another process (the
    // recall daemon) recovered it since the state was read, that state is
    // stale: the file is judged by the one read now.
    if (rc == 0 && migStatusValue == DIR_SCAN_IN_PROGRESS &&
        dirScanRecoverOrphan(sid, statPath.c_str(), c.fsName) == 1) {
        TRACE(TR_SM, "migrProcessDirs(): no interrupted migration is left on %s\n", fullName);
        rc = dirScanFileStatus(sid, statPath.c_str(), c.fsName, c.table, &migStatusValue,
                               statusExtObjId);
    }
    if (rc != 0) {
        TRACE(TR_SM, "Cannot get migration status of %s\n", fullName);
        return rc;
    }
    switch (migStatusValue) {
    case DIR_SCAN_MIGRATED: setMigState(attr, 2); break;
    case DIR_SCAN_RESIDENT: setMigState(attr, 0); break;
    case DIR_SCAN_PREMIGRATED: setMigState(attr, 1); break;
    default:
        TRACE(TR_SM, "migrProcessDirs(): %s skipped, migration status %d\n", fullName,
              migStatusValue);
        if (migStatusValue == DIR_SCAN_IN_PROGRESS || migStatusValue == DIR_SCAN_RECALL_CANCELLED) {
            if (int held = heldFirst(c.txnList))
                return held;
            nlfprintf(stdout, 9951, fullName);
            nlfprintf(stdout, 9219);
        }
        countProcessed();
        return 0;
    }
    uint8_t state = migState(attr);

    if (opts != nullptr && opts->hsmenableimmediatemigrate == 1 && state != 2 &&
        attr.objSize != 0 && attr.dep.sizeKB == 0) {
        syncUnwrittenFile(fullName, sid, &attr, attr.objSize);
        residentBytes = attr.dep.sizeKB * 1024;
    }

    // A sparse or partly stubbed file is measured by what it holds on disk.
    uint64_t size = attr.objSize < residentBytes ? attr.objSize : residentBytes;
    if (size <= fencePost) {
        if (state == 2) {
            if (int held = heldFirst(c.txnList))
                return held;
            nlfprintf(stdout, 9951, fullName);
            nlfprintf(stdout, 9219);
        } else {
            if (int held = heldFirst(c.txnList))
                return held;
            nlfprintf(stdout, 9288, fullName, (unsigned long long)size);
        }
        countProcessed();
        return 0;
    }
    TRACE(TR_SM, "  --> found(%s), state(%s), of size(%llu) eligible for migration.\n", fullName,
          stateName(state), (unsigned long long)size);

    if (c.session != nullptr) {
        const char *owner = c.session->sessGetString(SESS_OWNER);
        if (owner != nullptr && owner[0] != '\0') {
            fileSpec_t *check = fmNewFileSpec(work->fs, work->hl, work->ll);
            int access = check != nullptr ? fioCheckFileAccess(check, FIO_ACCESS_READ) : 102;
            if (check != nullptr)
                fmDeleteFileSpec(check);
            if (access != 0) {
                if (int held = heldFirst(c.txnList))
                    return held;
                nlfprintf(stderr, 14007, work->fs, work->hl, work->ll);
                countProcessed();
                return 0;
            }
        }
    }

    if (attr.mcP != nullptr && attr.mcP->migReqBakup == 1) {
        if (int held = heldFirst(c.txnList))
            return held;
        Attrib backup{};
        ServerAttrib serverAttr{};
        int q = hlQryOneFile(c.session, work, 1, c.session != nullptr ? c.session->nodeName : "",
                             nullptr, 1, &backup, &serverAttr);
        if (q != 0) {
            if (int held = heldFirst(c.txnList))
                return held;
            nlfprintf(stdout, 9297, fullName);
            countProcessed();
            return 0;
        }
        if (fioCmpAttribs(&backup, &attr, nullptr) != 0) {
            if (int held = heldFirst(c.txnList))
                return held;
            nlfprintf(stdout, 9298, fullName);
            countProcessed();
            return 0;
        }
    }

    *c.selected = 1;
    attr.flagsA &= (uint8_t)~ATTRIB_A_COMPRESSED;
    if (state == 1 || state == 2) {
        memcpy(work->extObjId.bytes, statusExtObjId, sizeof work->extObjId.bytes);
    } else {
        rc = newExtObjId(c.session, work);
        if (rc != 0)
            return rc;
    }

    if (state == 1) {
        if (c.mode == MIGR_MODE_PREMIGRATE) {
            if (int held = heldFirst(c.txnList))
                return held;
            nlfprintf(stdout, 9951, fullName);
            nlfprintf(stdout, 9219);
            countProcessed();
            return 0;
        }
        if (int held = heldFirst(c.txnList))
            return held;
        uint32_t fsID = work->fsID;
        char alias[1025] = {};
        Attrib server{};
        ServerAttrib serverAttr{};
        int q = hlQryOneMigrObj(c.session, work->extObjId.bytes, 1, &fsID, alias, &server,
                                &serverAttr);
        if (q != 0) {
            TRACE(TR_SM, "migrProcessDirs(): no server copy of premigrated %s (rc %d): migrated "
                         "as resident\n",
                  fullName, q);
            setMigState(attr, 0);
            state = 0;
            rc = newExtObjId(c.session, work);
            if (rc != 0)
                return rc;
        } else {
            attr.flagsA = (uint8_t)((attr.flagsA & ~ATTRIB_A_COMPRESSED) |
                                    (server.flagsA & ATTRIB_A_COMPRESSED));
            TRACE(TR_SM, "migrProcessDirs(): server copy '%s' compressed(%d) encrypted(%d)\n",
                  alias, (server.flagsA & ATTRIB_A_COMPRESSED) != 0,
                  (server.flagsA & ATTRIB_A_ENCRYPTED) != 0);
        }
    } else if (state == 2) {
        if (c.mode == MIGR_MODE_PREMIGRATE) {
            TRACE(TR_SM, "cannot premigrate file '%s', it is already migrated\n", fullName);
            if (int held = heldFirst(c.txnList))
                return held;
            nlfprintf(stdout, 9951, fullName);
            nlfprintf(stdout, 9219);
            countProcessed();
            return 0;
        }
        TRACE(TR_SM, "  --> re-stub-ing of file '%s'\n", fullName);
    }

    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    long long quota = 0;
    bool haveEntry = effectiveQuota(c.fsName, &quota);
    if (haveEntry)
        snprintf(cb->quota, sizeof cb->quota, "%lld", quota);
    if (state == 0) {
        struct status record{};
        bool kept = false;
        if (statusFigures(c, statusFile, false, &record, &kept) != 0) {
            TRACE(TR_SM, "migrProcessDirs(): the status of %s cannot be read\n", c.fsName);
            return MIGR_SCAN_QUOTA_CHECK_FAILED;
        }
        if (!haveEntry) {
            char *end = nullptr;
            errno = 0;
            quota = strtoll(cb->quota, &end, 10);
            if (cb->quota[0] == '\0' || end == nullptr || *end != '\0' || errno != 0)
                quota = HsmFsEntry::DEFAULT_QUOTA;
        }
        // The files held for their sends count as migrated: where they
        // would reach the quota they are sent first and the counts read
        // again, as they were when each file went out at once.
        hsmTxnPrivObject_t *held = c.txnList != nullptr ? *c.txnList : nullptr;
        const uint64_t heldKB = (txnHeldBytes(held) + 1023) / 1024;
        int q = chkMigFSQuota(c.fsName, quota,
                              record.migratedBlocks + record.shadowedBlocks + heldKB,
                              (size + 1023) / 1024);
        if (q == HSM_RC_QUOTA_REACHED && kept) {
            if (statusFigures(c, statusFile, true, &record, &kept) != 0) {
                TRACE(TR_SM, "migrProcessDirs(): the status of %s cannot be read\n", c.fsName);
                return MIGR_SCAN_QUOTA_CHECK_FAILED;
            }
            q = chkMigFSQuota(c.fsName, quota,
                              record.migratedBlocks + record.shadowedBlocks + heldKB,
                              (size + 1023) / 1024);
        }
        if (q == HSM_RC_QUOTA_REACHED && g_seams.migrObj == nullptr && hsmTlHeldFiles(held) > 0) {
            if (int sent = heldFirst(c.txnList))
                return sent;
            if (statusFigures(c, statusFile, true, &record, &kept) != 0) {
                TRACE(TR_SM, "migrProcessDirs(): the status of %s cannot be read\n", c.fsName);
                return MIGR_SCAN_QUOTA_CHECK_FAILED;
            }
            q = chkMigFSQuota(c.fsName, quota, record.migratedBlocks + record.shadowedBlocks,
                              (size + 1023) / 1024);
        }
        if (q == HSM_RC_QUOTA_REACHED) {
            if (int held = heldFirst(c.txnList))
                return held;
            nlfprintf(stderr, 9267, hsmWhoAmI(nullptr), work->fs);
            cuLogEvent(EVENT_QUOTA_FLAGS, c.session, EVENT_QUOTA_REACHED, c.fsName, work->hl,
                       work->ll, work->fs);
            if (c.txnList != nullptr && *c.txnList != nullptr)
                txnAbort(*c.txnList);
            return MIGR_SCAN_QUOTA_REACHED;
        }
        if (q != 0) {
            TRACE(TR_SM, "migrProcessDirs(): quota check of %s failed, rc=%d\n", c.fsName, q);
            return MIGR_SCAN_QUOTA_CHECK_FAILED;
        }
    }

    int itemRc = 0;
    rc = txnMigrObj(c.txnList != nullptr ? *c.txnList : nullptr, work, &attr, c.mode, &itemRc);
    if (rc != 0) {
        TRACE(TR_SM, "Error %d from tlMigrFile of %s file '%s%s%s'\n", rc, stateName(state),
              work->fs, work->hl, work->ll);
        return rc;
    }
    countProcessed();
    if (TR_SMLOG && itemRc == 0 && state != 2)
        TRACE(TR_SMLOG, "SMLOG: %s sel %s %s%s ino:%d fuid:%d sz:%lld blk:%lld pid:%d\n",
              hsmWhoAmI(nullptr), state == 1 ? "stb" : "mig", work->hl, work->ll,
              (int)attr.dep.inode, (int)attr.dep.uid, (long long)attr.objSize,
              (long long)attr.dep.sizeKB, (int)getpid());
    return 0;
}

int scanDirectory(ScanContext &c, fileSpec_t *spec);

int scanSubdirectories(ScanContext &c, fileSpec_t *spec, S_DirEntNode *dirs, int pool) {
    for (S_DirEntNode *d = dirs; d != nullptr; d = d->next) {
        countProcessed();
        uint16_t kind = (uint16_t)((d->attrib.attrFlags & ATTRIB_KIND_FIELD) >> ATTRIB_KIND_SHIFT);
        if (strstr(d->name, ".Tarnwell") != nullptr || strstr(d->name, ".vuddmapi") != nullptr ||
            kind == ATTRIB_KIND_MOUNT_A ||
            kind == ATTRIB_KIND_MOUNT_B ||
            (d->attrib.attrFlags & TYPE_KIND_AND_TYPE) != TYPE_PLAIN_DIRECTORY)
            continue;
        std::string hl = std::string(spec->hl != nullptr ? spec->hl : "") + d->name;
        std::string full = std::string(spec->fs != nullptr ? spec->fs : "") + hl +
                           (spec->ll != nullptr ? spec->ll : "");
        if (full.size() > MIGR_SCAN_MAX_NAME) {
            if (int held = heldFirst(c.txnList))
                return held;
            ProcessError2(128, c.session, full.c_str(), nullptr, nullptr, 0, trSrcFile, __LINE__);
            continue;
        }
        fileSpec_t *sub = fmMPCopyFileSpec(pool, spec);
        if (sub == nullptr)
            return MIGR_SCAN_NO_MEMORY;
        if (fmSetPathName(sub, hl.c_str()) != 0)
            return MIGR_SCAN_NO_MEMORY;
        int rc = scanDirectory(c, sub);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int scanDirectory(ScanContext &c, fileSpec_t *spec) {
    // A directory reached twice (a followed link, a bind mount) is left
    // alone the second time, so that every walk ends.
    std::string dirPath = std::string(spec->fs != nullptr ? spec->fs : "") +
                          (spec->hl != nullptr ? spec->hl : "");
    struct stat dst;
    bool known = stat(dirPath.empty() ? "/" : dirPath.c_str(), &dst) == 0;
    if (known && !c.entered.insert(DirKey(dst.st_dev, dst.st_ino)).second) {
        TRACE(TR_SM, "migrProcessDirs(): %s was entered before, not again\n", dirPath.c_str());
        return 0;
    }

    int pool = VUDP_CREATE(20);
    if (pool < 0)
        return MIGR_SCAN_NO_MEMORY;
    int rc = dirScanPathCase(spec);
    if (rc != 0) {
        VUDP_DESTROY(pool);
        return rc;
    }
    fileSpec_t *work = fmMPCopyFileSpec(pool, spec);
    if (work == nullptr) {
        VUDP_DESTROY(pool);
        return MIGR_SCAN_NO_MEMORY;
    }
    std::string pattern = spec->ll != nullptr ? spec->ll : "/*";
    bool allFiles = pattern == "/*";

    fileSpec_t *dirSpec = fmMPNewFileSpec(pool, nullptr, spec->fs, spec->hl, "");
    if (dirSpec == nullptr) {
        VUDP_DESTROY(pool);
        return MIGR_SCAN_NO_MEMORY;
    }
    S_DirEntNode *files = nullptr, *dirs = nullptr;
    clientOptions *opts = optionsP;
    bool subdirs = opts != nullptr && opts->subdir == 1;
    // With HSMMULTISERVER every file of the directory is looked at before
    // the pattern (another server's files are reported), with SUBDIR the
    // pattern applies in every subdirectory: both list the directory whole.
    // Otherwise an operand that names one file of the directory listed last
    // has only that file read.
    DirScanListing *listing =
        subdirs || (opts != nullptr && opts->hsmmultiserver == 1) ? nullptr : c.listing;
    bool lookUp =
        listing != nullptr && known && listing->readsAlone(dst.st_dev, dst.st_ino, pattern);
    policyObject_t *policy = c.session != nullptr ? c.session->policy : nullptr;
    DEventCollector *collector = new DEventCollector(c.session);
    if (lookUp)
        rc = fioGetNamedDirEntry(policy, pool, pool, dirSpec, pattern.c_str() + 1, nullptr, &files,
                                 MIGR_FUNC_STATE, nullptr, 0, 0, collector, 0, nullptr);
    else
        rc = fioGetDirEntries2(policy, pool, pool, dirSpec, subdirs ? &dirs : nullptr, &files,
                               MIGR_FUNC_STATE, SCAN_KIND_DIRECTORY, nullptr, 1, 1,
                               allFiles ? 1 : 0, 0, collector, 0, nullptr);
    collector->HandleEvents(EVENT_HANDLE_FLAGS);
    delete collector;
    if (rc != 0) {
        TRACE(TR_SM, "migrProcessDirs(): listing %s failed, rc=%d\n", dirPath.c_str(), rc);
        VUDP_DESTROY(pool);
        return rc;
    }
    if (listing != nullptr && known && !lookUp) {
        std::unordered_set<std::string> names;
        for (S_DirEntNode *e = files; e != nullptr; e = e->next)
            names.insert(e->name);
        listing->remember(dst.st_dev, dst.st_ino, std::move(names));
    }

    uint32_t fencePost = getFencePost(c.fsName);
    if (fencePost == 4294967295u) {
        TRACE(TR_SM, "migrProcessDirs(): cannot get fence post for %s.\n", c.fsName);
        VUDP_DESTROY(pool);
        return MIGR_SCAN_NO_FENCE_POST;
    }
    FsmsStat *statusFile = new FsmsStat();
    if (statusFile->Open(c.fsName, AccessRead) != 0) {
        TRACE(TR_SM, "migrProcessDirs(): cannot proceed due to a FsmsStat object(%p)!\n",
              (void *)statusFile);
        delete statusFile;
        VUDP_DESTROY(pool);
        return MIGR_SCAN_NO_FENCE_POST;
    }

    char encoded[MAX_QUOTED_TOKEN + 2];
    snprintf(encoded, sizeof encoded, "%s", pattern.c_str());
    cuEncodePattern(encoded);
    unsigned encodedLen = (unsigned)strlen(encoded);

    // The states of the next files the pattern selects are read ahead
    // together (dirScanReadAhead), a chunk at a time as the scan reaches
    // them, so that a file's state is read at most a chunk before its turn.
    const bool readAhead = opts == nullptr || opts->hsmmultiserver != 1;
    const uint64_t aheadSid = opts != nullptr ? opts->dmSessionId : 0;
    S_DirEntNode *aheadEnd = files; // the first entry not read ahead
    // Whether this scan read ahead (else what is kept is a file list's,
    // read ahead for its next operands, and stays for them).
    bool scanReadAhead = false;
    // When the chunk being used was read: one read longer ago than most of
    // the bound its states are taken within (a scan held by the sends of
    // its transaction) is read again from where the scan is.
    long long aheadAtMs = 0;
    bool chunkRead = false;
    auto selected = [&](S_DirEntNode *e) {
        return (e->attrib.attrFlags & TYPE_KIND_AND_TYPE) == TYPE_PLAIN_FILE &&
               Match(e->name, (unsigned)strlen(e->name), encoded, encodedLen, PATTERN_MULTI,
                     PATTERN_SINGLE, 0);
    };
    rc = 0;
    for (S_DirEntNode *e = files; e != nullptr && rc == 0; e = e->next) {
        if (readAhead && (e == aheadEnd ||
                          (chunkRead && dirScanClockMs() - aheadAtMs >= DIR_SCAN_READ_AHEAD_AGAIN_MS))) {
            std::vector<std::string> ahead;
            S_DirEntNode *a = e;
            for (; a != nullptr && ahead.size() < DIR_SCAN_READ_AHEAD; a = a->next)
                if (selected(a))
                    ahead.push_back(std::string(c.fsName) + (work->hl != nullptr ? work->hl : "") +
                                    a->name);
            aheadEnd = a;
            // One file gains nothing from being read ahead.
            chunkRead = ahead.size() > 1;
            if (chunkRead) {
                scanReadAhead = true;
                aheadAtMs = dirScanClockMs();
                std::vector<const char *> names;
                for (const std::string &n : ahead)
                    names.push_back(n.c_str());
                dirScanReadAhead(aheadSid, names.data(), static_cast<unsigned>(names.size()));
            }
        }
        if (fmSetFileName(work, e->name) != 0) {
            rc = MIGR_SCAN_NO_MEMORY;
            break;
        }
        std::string fullName = std::string(work->fs != nullptr ? work->fs : "") +
                               (work->hl != nullptr ? work->hl : "") + e->name;
        if (opts != nullptr && opts->hsmmultiserver == 1) {
            char server[SESS_TEXT_SIZE] = {};
            if (dirScanServerName(opts->dmSessionId, fullName.c_str(), server, sizeof server) == 0 &&
                strcmp(server, opts->servername) != 0) {
                if ((rc = heldFirst(c.txnList)) != 0)
                    break;
                nlfprintf(stdout, 2155, fullName.c_str(), server);
                *c.found = 1;
                countProcessed();
                continue;
            }
        }
        if (!Match(e->name, (unsigned)strlen(e->name), encoded, encodedLen, PATTERN_MULTI,
                   PATTERN_SINGLE, 0))
            continue;
        *c.found = 1;
        if (fullName.size() > MIGR_SCAN_MAX_NAME) {
            if ((rc = heldFirst(c.txnList)) != 0)
                break;
            ProcessError2(128, c.session, fullName.c_str(), nullptr, nullptr, 0, trSrcFile,
                          __LINE__);
            continue;
        }
        rc = processFile(c, work, e, fullName.c_str(), fencePost, statusFile);
    }
    statusFile->Close();
    delete statusFile;
    if (scanReadAhead)
        dirScanForgetReadAhead();

    if (rc == 0 && subdirs)
        rc = scanSubdirectories(c, spec, dirs, pool);
    VUDP_DESTROY(pool);
    return rc;
}

} // namespace

void dirScanSetSeams(const DirScanSeams &seams) { g_seams = seams; }

DirScanListing::DirScanListing() = default;
DirScanListing::~DirScanListing() = default;

DirScanListing::Figures *DirScanListing::figures() {
    if (!figures_)
        figures_.reset(new (std::nothrow) Figures);
    return figures_.get();
}

bool DirScanListing::holds(dev_t dev, ino_t ino, const std::string &name) const {
    return known_ && dev_ == dev && ino_ == ino && names_.count(name) != 0;
}

void DirScanListing::remember(dev_t dev, ino_t ino, std::unordered_set<std::string> names) {
    known_ = true;
    dev_ = dev;
    ino_ = ino;
    names_ = std::move(names);
}

// Whether the pattern ("/name") stands for one name that Match finds in no
// other: no wildcard, and no character from 0x80 to 0xFF once converted to
// wide characters as Match converts it (Match reads a name the locale
// cannot convert byte for byte, so such a character could stand for a byte
// of another name).
bool DirScanListing::namesOneFile(const std::string &pattern) {
    if (pattern.size() < 2 || pattern[0] != '/' ||
        pattern.find_first_of("/*?", 1) != std::string::npos)
        return false;
    bool ascii = true;
    for (unsigned char ch : pattern)
        ascii = ascii && ch < 0x80;
    if (ascii)
        return true;
    std::vector<wchar_t> wide(pattern.size() + 1);
    size_t n = mbstowcs(wide.data(), pattern.c_str(), wide.size());
    if (n == (size_t)-1)
        return false;
    for (size_t i = 0; i < n; i++)
        if (wide[i] >= 0x80 && wide[i] <= 0xFF)
            return false;
    return true;
}

bool DirScanListing::readsAlone(dev_t dev, ino_t ino, const std::string &pattern) const {
    return namesOneFile(pattern) && holds(dev, ino, pattern);
}

int migrProcessDirs(Sess_o *session, mountedFSTable *table, hsmTxnPrivObject_t **txnList,
                    fileSpec_t *spec, const char *fsName, uint8_t passOn, int mode,
                    int *selected, int *found, DirScanListing *listing) {
    if (spec == nullptr || fsName == nullptr || selected == nullptr || found == nullptr)
        return 109;
    ScanContext c{session, table, txnList, fsName, passOn, mode, selected, found, listing, {}, {}};
    if (listing != nullptr && listing->figures() != nullptr)
        c.figures = listing->figures();
    return scanDirectory(c, spec);
}
