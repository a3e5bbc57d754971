// The selective migration command.
#include "hsm/migration/selective_migrate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fileio/back_operand.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "fileio/small_file_ops.h"
#include "foundation/core_init.h"
#include "foundation/dates.h"
#include "foundation/environment.h"
#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "hsm/common/hsm_check_session.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/lock_types.h"
#include "hsm/common/mig_state_query.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/named_locks.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/server_list_interface.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/migration/dir_scan.h"
#include "hsm/migration/dir_scan_status.h"
#include "hsm/migration/migrate_out.h"
#include "hsm/migration/operand_list.h"
#include "hsm/migration/progress_callbacks.h"
#include "hsm/migration/txn_list.h"
#include "hsm/rootd/jyxps_file.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/error_reports.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/automount.h"
#include "platform/mount_table.h"
#include "session/session_object.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The file system whose session was checked last; kept across calls.
char oldFsName[1025] = "";

constexpr unsigned MAX_OPERAND = 1024;
constexpr uint8_t SESS_MAX_TXN_OBJS = 25;
const char MIGRATE_LOCK[] = "/migratelock.pid";

int notifyThunk(int code, TxnBlock *block, void *data) { return MigrNotifyFunc(code, block, data); }

struct Run {
    Sess_o *session;
    hsmTxnPrivObject_t *txn = nullptr;
    ClcMigrCallbackData_t callbackData{};
    int firstSession = 1;
    uint32_t fsID = 0;
    int stepRc = 0;
    int operandRc = 0;
    // The migrate lock (shared) of each file system whose files' stub
    // steps wait in the transaction's stub queue, or whose files wait in
    // the list for their sends: kept until they are made and sent, as the
    // lock of the operand they came from would have been.
    std::vector<std::pair<std::string, JyxpsFile *>> queueLocks;
    // Operands of one file each (a file list) whose files the list holds
    // for their sends, in their order, all of the file system the session
    // was checked for last (oldFsName): each ends, as at its own flush,
    // once its file was sent.
    struct Waiting {
        std::string operand;
        std::string path; // scanPathOf
        uint64_t seq;     // its file's number among the list's held ones
        int selected;
    };
    std::vector<Waiting> waiting;
    // Operands to run (again) before the next one of the list: those whose
    // files an error of an earlier file's send gave up unsent.
    std::deque<std::string> again;
};

void releaseQueueLocks(Run &r) {
    for (auto &kept : r.queueLocks)
        serReleaseFSLock(kept.second);
    r.queueLocks.clear();
}

// The operand's migrate lock after its flush: kept while stub steps wait
// (one a file system), else released with the kept ones.
void operandLockDone(Run &r, const char *fs, JyxpsFile *lock) {
    if (r.txn == nullptr || (hsmTlStubsQueued(r.txn) == 0 && hsmTlHeldFiles(r.txn) == 0)) {
        serReleaseFSLock(lock);
        releaseQueueLocks(r);
        return;
    }
    for (auto &kept : r.queueLocks)
        if (kept.first == fs) {
            serReleaseFSLock(lock);
            return;
        }
    try {
        r.queueLocks.emplace_back(fs, lock);
    } catch (...) {
        // Memory short: the queue is made now, under the lock (files held
        // for their sends go on without it).
        hsmTlDrainStubQueue(r.txn);
        serReleaseFSLock(lock);
    }
}

// An operand's end once its scan and the sends of its files are over: the
// run's codes and the messages about it.
void operandEnd(Run &r, int scan, const char *operand, const char *fs, int selected, int found,
                bool &stop) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    r.stepRc = scan;
    if (scan == 0) {
        if (!found)
            nlfprintf(stderr, 9294, operand);
        if (!selected || !cb->operandSucceeded)
            r.operandRc = QVC_MIG_RC_NOTHING;
    } else if (scan == 104 || scan == 105) {
        ProcessError2(scan, r.session, operand, nullptr, nullptr, 0, trSrcFile, __LINE__);
        r.operandRc = QVC_MIG_RC_ERROR;
    } else if (scan == 810) {
        r.operandRc = QVC_MIG_RC_ERROR;
    } else if (scan == MIGR_SCAN_QUOTA_REACHED) {
        r.stepRc = QVC_MIG_RC_QUOTA;
        r.operandRc = QVC_MIG_RC_ERROR;
        stop = true;
    } else if (scan == MIGR_SCAN_QUOTA_CHECK_FAILED) {
        r.stepRc = QVC_MIG_RC_STOPPED;
        r.operandRc = QVC_MIG_RC_ERROR;
        stop = true;
    } else if (scan >= 1 && scan <= 502) {
        ProcessError2(scan, r.session, fs, nullptr, nullptr, 0, trSrcFile, __LINE__);
        r.stepRc = QVC_MIG_RC_ERROR;
        r.operandRc = QVC_MIG_RC_ERROR;
        stop = true;
    } else {
        ProcessError2(scan, r.session, fs, nullptr, nullptr, 0, trSrcFile, __LINE__);
        r.operandRc = QVC_MIG_RC_ERROR;
    }
}

// After a send of the list's held files that returned rc: the waiting
// operands whose files were sent end as at their own flushes.  When rc is
// the error of one of their files' sends, that operand ends with it, the
// ones after it (their files given up unsent with the run's abort) are put
// in `rest` to run again, and true is returned; else the error is the
// caller's own and the operands whose files were not sent stay waiting.
bool endSent(Run &r, int rc, bool &stop, std::vector<std::string> &rest) {
    uint64_t taken = 0, begun = 0, done = 0;
    hsmTlHeldCounts(r.txn, &taken, &begun, &done);
    size_t sent = 0;
    while (sent < r.waiting.size() && r.waiting[sent].seq < begun)
        sent++;
    const bool theirs =
        rc != 0 && sent > 0 && begun > done && r.waiting[sent - 1].seq == begun - 1;
    const size_t whole = theirs ? sent - 1 : sent;
    for (size_t i = 0; i < whole; i++)
        operandEnd(r, 0, r.waiting[i].operand.c_str(), oldFsName, r.waiting[i].selected, 1, stop);
    if (!theirs) {
        r.waiting.erase(r.waiting.begin(), r.waiting.begin() + static_cast<long>(sent));
        return false;
    }
    operandEnd(r, rc, r.waiting[sent - 1].operand.c_str(), oldFsName, r.waiting[sent - 1].selected,
               1, stop);
    for (size_t i = sent; i < r.waiting.size(); i++)
        rest.push_back(r.waiting[i].operand);
    r.waiting.clear();
    return true;
}

// The operands in `rest`, then `current` (null: none), are run before the
// next ones, unless the run stops.
void runAgain(Run &r, const std::vector<std::string> &rest, const char *current, bool stop) {
    if (stop)
        return;
    if (current != nullptr)
        r.again.emplace_front(current);
    for (auto it = rest.rbegin(); it != rest.rend(); ++it)
        r.again.push_front(*it);
}

// The waiting operands' files sent and the operands ended, before the loop
// prints or decides anything about the current operand (null: the loop's
// end): true when it goes on; false when an error of theirs stopped the run
// or put the current operand back to run after those given up with it.
bool sendWaiting(Run &r, const char *current, bool &stop) {
    if (r.waiting.empty())
        return true;
    int rc = r.txn != nullptr ? hsmTlFlush(r.txn) : 0;
    if (rc != 0)
        TRACE(TR_SM, "QvcMigrate: hsmTlFlush returned %d\n", rc);
    std::vector<std::string> rest;
    const Run::Waiting last = r.waiting.back();
    if (!endSent(r, rc, stop, rest) && rc != 0) {
        // An error about none of the files (the queue's own): the first
        // operand still waiting ends with it (or, all of them sent, the
        // last one, whose flush it would have been).
        const Run::Waiting failed = r.waiting.empty() ? last : r.waiting.front();
        for (size_t i = 1; i < r.waiting.size(); i++)
            rest.push_back(r.waiting[i].operand);
        r.waiting.clear();
        operandEnd(r, rc, failed.operand.c_str(), oldFsName, failed.selected, 1, stop);
    }
    r.waiting.clear();
    if (rc == 0)
        return true;
    runAgain(r, rest, current, stop);
    return false;
}

// The progress record's timers are the command's to free.
void freeCallbackTimers(ClcMigrCallbackData_t &record) {
    if (record.progressTimer != nullptr)
        dsDestroyTimer(record.progressTimer);
    if (record.keyboardTimer != nullptr)
        dsDestroyTimer(record.keyboardTimer);
    record.progressTimer = record.keyboardTimer = nullptr;
}

void endTxn(Run &r) {
    if (r.txn == nullptr)
        return;
    int rc = hsmTlEnd(r.txn);
    if (rc != 0)
        TRACE(TR_SM, "QvcMigrate: hsmTlEnd returned %d\n", rc);
    hsmTlDeleteTransaction(r.txn);
    r.txn = nullptr;
    releaseQueueLocks(r);
}

// A new transaction list on the session; 0 or its failure.
int newTxn(Run &r) {
    if (r.firstSession)
        freeCallbackTimers(r.callbackData);
    InitMigrCallbackData(&r.callbackData, r.firstSession ? 1 : 0);
    r.txn = hsmTlNewTransaction(r.session, notifyThunk, 0, &r.callbackData);
    if (r.txn == nullptr)
        return 102;
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    uint8_t detail = cb->fileDetail ? 4 : 0;
    uint64_t limit = optionsP != nullptr ? optionsP->txnbytelimit : 0;
    int rc = hsmTlInitialzeEx(r.txn, limit > UINT32_MAX ? UINT32_MAX : (uint32_t)limit,
                              r.session->sessGetUint16(SESS_MAX_TXN_OBJS), detail);
    if (rc != 0)
        return rc;
    hsmTlSetTxnType(r.txn, TL_TYPE_SPACE_MGMT);
    rc = hsmTlInit(r.txn);
    if (rc != 0)
        return rc;
    hsmTlRegStubRecordsPass(r.txn);
    hsmTlRegPrepareMany(r.txn);
    hsmTlRegStubQueue(r.txn);
    hsmTlRegStubsAhead(r.txn);
    return hsmTlRegMigrCB(r.txn, MigrCallBack);
}

// The path by which the directory scan asks for the state of the one file
// an operand names (the file system, the path, the name; see dir_scan.cpp),
// empty for an operand that may match more than one name.
std::string scanPathOf(const fileSpec_t *spec) {
    if (spec == nullptr || spec->ll == nullptr || !DirScanListing::namesOneFile(spec->ll))
        return "";
    // The entries' names keep their "/", as the pattern does.
    return std::string(spec->fs != nullptr ? spec->fs : "") + (spec->hl != nullptr ? spec->hl : "") +
           spec->ll;
}

// A file list names every file as an operand of its own, and each
// operand's scan reads the state of its one file: the states of this
// operand's file and of the next operands' files on the same file system
// (any directory) are read ahead in one request (dirScanReadAhead; as for
// the scan's own read-ahead, the state only guides the scan, and the
// prepare reads it again under its exclusive right).  Returns how many of
// the next operands it looked at, which need no read-ahead of their own.
unsigned readAheadOperands(HsmFileList &operands, OperandParse &parses, const fileSpec_t *spec,
                           const char *fs, uint64_t sid) {
    std::string mine = scanPathOf(spec);
    TRACE(TR_SM, "readAheadOperands(%s)\n", mine.c_str());
    if (mine.empty())
        return 0;
    std::vector<std::string> names = operands.peekNames(DIR_SCAN_READ_AHEAD - 1);
    std::vector<std::string> paths{mine};
    for (const std::string &name : names) {
        if (name.size() > MAX_OPERAND)
            continue;
        int prc = 0;
        fileSpec_t *next = parses.parse(name.c_str(), &prc);
        if (next == nullptr)
            continue;
        if (next->fs != nullptr && strcmp(next->fs, fs) == 0) {
            std::string path = scanPathOf(next);
            if (!path.empty())
                paths.push_back(path);
        }
        fmDeleteFileSpec(next);
    }
    TRACE(TR_SM, "readAheadOperands: %u operands after it, %u of them read ahead\n",
          static_cast<unsigned>(names.size()), static_cast<unsigned>(paths.size() - 1));
    if (paths.size() > 1) {
        std::vector<const char *> ptrs;
        for (const std::string &p : paths)
            ptrs.push_back(p.c_str());
        dirScanReadAhead(sid, ptrs.data(), static_cast<unsigned>(ptrs.size()));
    }
    return static_cast<unsigned>(names.size());
}

fsMountEntry_t *mountEntryOf(void *list, const char *fs) {
    for (fsMountEntry_t *e = static_cast<fsMountEntry_t *>(list); e != nullptr; e = e->next)
        if (fs != nullptr && strcmp(e->fsName, fs) == 0)
            return e;
    return nullptr;
}

} // namespace

int QvcMigrate(Sess_o *session, mountedFSTable *table) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    clientOptions *opts = optionsP;
    trRouteErrToFile(stderr);
    if (cb->help) {
        nlfprintf(stdout, opts != nullptr && opts->optionformat != 0 ? 9124 : 9097);
        return 0;
    }
    if (cb->force)
        hsmSetWhoAmI("vudforcemigrate");
    const char *me = hsmWhoAmI(nullptr);

    HsmFileList operands;
    int rc = operands.init();
    if (rc != 0) {
        TRACE(TR_SM, "filelist initialization failed. rc= %d\n", rc);
        if (rc == HSM_FILELIST_UNREADABLE) {
            nlfprintf(stderr, 14005, cb->fileList, "", "");
            nlfprintf(stderr, 9219);
        }
        return QVC_MIG_RC_NO_OPERANDS;
    }
    if (operands.isEmpty()) {
        nlfprintf(stderr, 1079);
        return QVC_MIG_RC_NO_OPERANDS;
    }
    uint64_t sid = dmiGetSid();
    if (sid == 0) {
        nlfprintf(stderr, 9178, me, "/dev/fsm", strerror(errno != 0 ? errno : ENOENT));
        return QVC_MIG_RC_NO_DMAPI_SESSION;
    }
    if (opts != nullptr)
        opts->dmSessionId = sid;
    int mode = cb->premigrate ? MIGR_MODE_PREMIGRATE : MIGR_MODE_MIGRATE;

    int pool = VUDP_CREATE(5);
    if (pool < 0) {
        TRACE(TR_SM, "QvcMigrate: no memory pool\n");
        return QVC_MIG_RC_STOPPED;
    }
    void *mounts = nullptr;
    rc = fsGetMountEntries(&mounts, pool);
    if (rc != 0) {
        VUDP_DESTROY(pool);
        ProcessError2(rc, session, nullptr, nullptr, nullptr, 0, trSrcFile, __LINE__);
        return rc;
    }

    Run r;
    r.session = session;
    // Operands of one directory (a file list) list it once.
    DirScanListing listing;
    int extPerms = -1;
    bool stop = false;
    FsCheckKept fsChecked;
    // How many of the next operands the last read-ahead looked at, and
    // when (one older than most of the bound is made again).
    unsigned aheadCovered = 0;
    long long aheadAtMs = 0;
    const bool operandsReadAhead = opts == nullptr || opts->hsmmultiserver != 1;
    // The operand in hand: one to run again, else the list's next; listed:
    // a line of the file list, found a regular file as it was taken.
    std::string current;
    bool listed = false;
    OperandParse parses;
    auto nextOperand = [&]() -> const char * {
        for (;;) {
            listed = false;
            if (stop)
                return nullptr;
            if (!r.again.empty()) {
                current = r.again.front();
                r.again.pop_front();
                return current.c_str();
            }
            if (r.waiting.empty() || operands.nextIsQuiet())
                break;
            // The list's message about a line it refuses comes after the
            // lines and ends of the operands before it.
            sendWaiting(r, nullptr, stop);
        }
        const char *item = operands.getNextItem();
        if (item == nullptr)
            return nullptr;
        current = item;
        listed = operands.lastIsListedFile();
        return current.c_str();
    };
    for (;;) {
        const char *operand = nextOperand();
        if (operand == nullptr) {
            // The files still held are sent as the last operand's flush
            // would have; an error of one puts those given up with it back.
            if (r.waiting.empty())
                break;
            sendWaiting(r, nullptr, stop);
            continue;
        }
        // Whatever the loop prints or decides about this operand comes after
        // the lines and the ends of the operands whose files wait for their
        // sends; false: this operand was put back or the run stops.
        auto settled = [&](fileSpec_t *sp) {
            if (sendWaiting(r, operand, stop))
                return true;
            if (sp != nullptr)
                fmDeleteFileSpec(sp);
            return false;
        };
        const bool readAhead =
            aheadCovered == 0 || dirScanClockMs() - aheadAtMs >= DIR_SCAN_READ_AHEAD_AGAIN_MS;
        if (aheadCovered > 0)
            aheadCovered--;
        if (strlen(operand) > MAX_OPERAND) {
            if (!settled(nullptr))
                continue;
            ProcessError2(128, r.session, operand, nullptr, nullptr, 0, trSrcFile, __LINE__);
            continue;
        }
        int prc = 0;
        // A file list names every file as an operand of its own: each is
        // parsed through the thread's kept file-system list, and the next
        // ones of its directory take its parse.
        fileSpec_t *spec = parses.parse(operand, &prc);
        if (spec == nullptr) {
            if (!settled(nullptr))
                continue;
            if (prc == 102) {
                VUDP_DESTROY(pool);
                nlfprintf(stderr, 1075, "migrate", __LINE__);
                if (extPerms == 0)
                    vudDisableExtPerms();
                endTxn(r);
                freeCallbackTimers(r.callbackData);
                return QVC_MIG_RC_PARSE_MEMORY;
            }
            if (prc == 119 || prc == 128)
                ProcessError2(prc, r.session, operand, nullptr, nullptr, 0, trSrcFile, __LINE__);
            else
                nlfprintf(stderr, 1081, operand);
            r.operandRc = QVC_MIG_RC_OPERAND;
            continue;
        }
        const char *fs = spec->fs != nullptr ? spec->fs : "";
        // The checks of another file system than the waiting operands' may
        // print their own messages: the files held go first.
        if (strcmp(fs, oldFsName) != 0 && !settled(spec))
            continue;
        if (IsVirtual(fs) && fsIsVmpValid(fs, opts != nullptr && opts->followsymbolic == 1, 0) == 0)
            TRACE(TR_SM, "QvcMigrate: %s is a virtual mount point (1423)\n", fs);
        if (!isFsAllowed(fs)) {
            if (!settled(spec))
                continue;
            nlfprintf(stderr, 9098, me, fs);
            r.operandRc = QVC_MIG_RC_FS_UNUSABLE;
            fmDeleteFileSpec(spec);
            continue;
        }
        int ext = vudEnableExtPerms();
        if (extPerms == -1)
            extPerms = ext;
        if (!HsmFsTable::the()->contains(fs, HsmFsTable::s_migOnOtherNode)) {
            if (!settled(spec))
                continue;
            r.operandRc = QVC_MIG_RC_FS_UNUSABLE;
            fmDeleteFileSpec(spec);
            continue;
        }
        char *mountPoint = nullptr;
        // The operands of one file system share its check for a moment.
        const long long now = FsCheckKept::nowMs();
        int ok = RC_OK;
        if (!fsChecked.holds(fs, now)) {
            ok = IsMigFsOK(fs, &mountPoint, MIGFS_KIND_MIGRATE);
            if (ok == RC_OK)
                fsChecked.keep(fs, now);
            else
                fsChecked.forget();
        }
        if (mountPoint != nullptr)
            VUD_FREE(mountPoint);
        if (ok != RC_OK) {
            if (!settled(spec))
                continue;
            switch (ok) {
            case RC_FS_NOT_A_MOUNT_POINT: nlfprintf(stderr, 9148, me, fs); break;
            case RC_FS_NOT_MFS_MOUNTED: nlfprintf(stderr, 9084, me, fs); break;
            case RC_FS_NOT_TARNWELL_ACTIVE: nlfprintf(stderr, 9099, me, fs); break;
            case RC_FS_ERROR:
                nlfprintf(stderr, 9126, me, fs, "Error checking file system state");
                break;
            default: break;
            }
            r.operandRc = QVC_MIG_RC_FS_UNUSABLE;
            fmDeleteFileSpec(spec);
            continue;
        }
        // A line of the file list the list found a regular file as it took
        // it, by the name parsed (no link followed), is neither a link nor a
        // directory: its attributes are read once, by the scan (which tells
        // of a link or a directory the name came to stand for since).
        const bool regularListed =
            listed && OperandParse::namesAsWritten(spec, operand) && !IsVirtual(fs);
        Attrib attr{};
        if (!regularListed && fioGetAttrib(spec, &attr, 0) == 0) {
            if ((attr.attrFlags & ATTRIB_FLAG_LINK_MASK) == ATTRIB_FLAG_LINK) {
                if (!settled(spec))
                    continue;
                nlfprintf(stdout, 9290, operand);
                fmDeleteFileSpec(spec);
                continue;
            }
            if ((attr.attrFlags & ATTRIB_FLAG_KIND_MASK) == 2) {
                if (opts == nullptr || opts->subdir != 1) {
                    if (!settled(spec))
                        continue;
                    nlfprintf(stdout, 9289, operand);
                    fmDeleteFileSpec(spec);
                    continue;
                }
                addWildcardToDir(operand, spec);
            }
        }

        // The operand's one file (empty: it may match many).  The files held
        // are sent before a switch of file system, before an operand that
        // may match many files, and before one that names a held file
        // again (it would be judged while its first turn is still to come).
        const std::string one = scanPathOf(spec);
        bool alone = strcmp(fs, oldFsName) == 0 && !one.empty();
        for (const Run::Waiting &w : r.waiting)
            if (alone && w.path == one) {
                TRACE(TR_SM, "QvcMigrate(%s): its file waits for its send: the held files go first\n",
                      operand);
                alone = false;
            }
        if (!alone && !settled(spec))
            continue;
        if (strcmp(fs, oldFsName) != 0) {
            int changed = 0;
            rc = HsmCheckSession(&r.session, SESS_LOAD_POLICY, fs, 0, &changed, 0);
            if (rc == 0 && (changed || r.txn == nullptr)) {
                endTxn(r);
                rc = newTxn(r);
            }
            if (rc != 0) {
                TRACE(TR_SM, "QvcMigrate(%s): SwitchServer() failed, oldFsName(%s), fs(%s)\n",
                      operand, oldFsName, fs);
                ProcessError2(rc, r.session, fs, nullptr, nullptr, 0, trSrcFile, __LINE__);
                fmDeleteFileSpec(spec);
                r.stepRc = QVC_MIG_RC_STOPPED;
                break;
            }
            if (opts != nullptr && opts->hsmmultiserver == 1) {
                ServerListInterface servers(fs);
                const ServerList::Entries *listed = servers.getServerList();
                if (listed == nullptr || listed->empty()) {
                    // The file system has no server list to migrate by.
                    nlfprintf(stderr, 2156, opts->servername);
                    fmDeleteFileSpec(spec);
                    r.stepRc = -1;
                    break;
                }
                if (!servers.isServerInList(opts->servername)) {
                    nlfprintf(stderr, 2166, opts->servername);
                    fmDeleteFileSpec(spec);
                    r.stepRc = -1;
                    break;
                }
            }
            snprintf(oldFsName, sizeof oldFsName, "%s", fs);
            r.firstSession = 0;
            rc = getfsID(r.session, spec);
            if (rc != 0) {
                r.stepRc = rc;
                oldFsName[0] = '\0';
                fmDeleteFileSpec(spec);
                continue;
            }
            r.fsID = spec->fsID;
        } else {
            fmSetfsID(spec, r.fsID);
        }

        cb->operandSucceeded = 1;
        int selected = 0, found = 0;
        JyxpsFile *lock = nullptr;
        int lrc = serAcquireFSLock(fs, MIGRATE_LOCK, NoWaiting, LockShared, &lock);
        if (lrc == 1) {
            if (!settled(spec))
                continue;
            nlfprintf(stderr, 9291, me, fs);
            r.stepRc = QVC_MIG_RC_LOCK_HELD;
            fmDeleteFileSpec(spec);
            continue;
        }
        if (lrc != 0) {
            if (!settled(spec))
                continue;
            nlfprintf(stderr, 9292, me, fs, ".Tarnwell", MIGRATE_LOCK, strerror(errno));
            r.stepRc = QVC_MIG_RC_LOCK_FAILED;
            fmDeleteFileSpec(spec);
            continue;
        }
        fmSetMountEntry(spec, mountEntryOf(mounts, fs));
        if (readAhead && operandsReadAhead) {
            aheadCovered = readAheadOperands(operands, parses, spec, fs, sid);
            aheadAtMs = dirScanClockMs();
        }
        // A file named again whose stub step still waits in the queue has
        // it made first: listed and judged now, it would still be in
        // migration and resident.  An operand that may match many files
        // has every waiting step made first.
        uint64_t takenBefore = 0, begunBefore = 0, doneBefore = 0;
        hsmTlHeldCounts(r.txn, &takenBefore, &begunBefore, &doneBefore);
        int scan = 0;
        if (r.txn != nullptr)
            scan = hsmTlStubQueueBefore(r.txn, one.empty() ? nullptr : one.c_str());
        if (scan == 0)
            scan = migrProcessDirs(r.session, table, &r.txn, spec, fs, 0, mode, &selected,
                                   &found, &listing);
        uint64_t taken = 0, begun = 0, done = 0;
        hsmTlHeldCounts(r.txn, &taken, &begun, &done);
        std::vector<std::string> rest;
        if (scan == 0 && !one.empty() && taken == takenBefore + 1 && begun <= takenBefore &&
            hsmTlHeldFiles(r.txn) > 0) {
            // Its one file is held: it waits, its lock kept, and ends once
            // the file was sent (with those of the next operands).  The
            // waiting operands whose files its scan sent end first.
            endSent(r, 0, stop, rest);
            cb->operandSucceeded = 1;
            try {
                r.waiting.push_back(Run::Waiting{operand, one, takenBefore, selected});
            } catch (...) {
                scan = hsmTlFlush(r.txn);
                if (scan != 0)
                    TRACE(TR_SM, "QvcMigrate: hsmTlFlush returned %d\n", scan);
                operandLockDone(r, fs, lock);
                operandEnd(r, scan, operand, fs, selected, found, stop);
                fmDeleteFileSpec(spec);
                continue;
            }
            operandLockDone(r, fs, lock);
            r.stepRc = 0;
            fmDeleteFileSpec(spec);
            continue;
        }
        // The list sends what is queued before the lock goes.
        if (scan == 0 && r.txn != nullptr) {
            scan = hsmTlFlush(r.txn);
            if (scan != 0)
                TRACE(TR_SM, "QvcMigrate: hsmTlFlush returned %d\n", scan);
        }
        operandLockDone(r, fs, lock);
        if (endSent(r, scan, stop, rest)) {
            // The error was an earlier operand's: this one runs again after
            // those given up with it, as it would have run after that error.
            runAgain(r, rest, operand, stop);
            fmDeleteFileSpec(spec);
            continue;
        }
        if (!r.waiting.empty()) {
            // Its own error with earlier operands' files unsent: still held,
            // they are sent first; given up, they run again after it.
            if (hsmTlHeldFiles(r.txn) > 0) {
                sendWaiting(r, nullptr, stop);
            } else {
                for (const Run::Waiting &w : r.waiting)
                    rest.push_back(w.operand);
                r.waiting.clear();
            }
        }
        operandEnd(r, scan, operand, fs, selected, found, stop);
        runAgain(r, rest, nullptr, stop);
        fmDeleteFileSpec(spec);
    }

    if (extPerms == 0)
        vudDisableExtPerms();
    endTxn(r);
    freeCallbackTimers(r.callbackData);
    VUDP_DESTROY(pool);
    if (r.stepRc != 0)
        return r.stepRc;
    if (r.operandRc != 0)
        return r.operandRc;
    if (TEST_DISABLECONSISTENTRC.set)
        return 0;
    return gRC != nullptr ? gRC->getMax() : 0;
}
