/*
 * Walks a directory tree and hands its objects to the transaction producer for selective backup,
 * archive and incremental by date. baSelective and baPartIncremental open the transaction, set the
 * name pattern and send missing parent directories. They then run walkLevel under a bmWalkGate and
 * close or abort through baEndWalk. walkLevel lists one directory, puts its entries through decide
 * and calls itself for the subdirectories. It moves request->fileSpec down and back up as it goes,
 * so that specification always shows the current level. Most problems of a single object are
 * reported and counted without ending the walk.
 */
#include "backup/selective.h"

#include <cctype>
#include <cstring>
#include <string>

#include "backup/backup_groups.h"
#include "backup/backup_object.h"
#include "backup/migrated.h"
#include "backup/missing_dirs.h"
#include "backup/txn_producer.h"
#include "fileio/client_misc.h"
#include "fileio/dir_exclude.h"
#include "fileio/dir_scan.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "session/session_object.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint8_t SRV_FUNC_FILES_ONLY = 18;

// How one object is decided: selective and archive send what matches,
// the incremental by date what was modified after its date.
struct walkMode {
    const nfDate *date; // null: selective or archive
};

cliFuncState_t functionState(int32_t backType) {
    switch (backType) {
    case 31:
        return 25;
    case 32:
        return 26;
    case 33:
        return 27;
    case BACK_TYPE_ARCHIVE:
        return 3;
    default:
        return 0;
    }
}

// The setting counts only if the server has the function. Without it the request is treated as an
// ordinary one, and walkLevel sends the directories too.
bool filesOnlyTxn(backupPrivObject_t *obj, const backupSpec *request) {
    return request->txnFilesOnly != 0 && obj->session != nullptr &&
           obj->session->sessTestFuncMap(SRV_FUNC_FILES_ONLY);
}


// A problem of one object: reported (code 66) and counted.
int failObject(backupPrivObject_t *obj, fileSpec_t *spec, const Attrib *attrib, int rc) {
    AddFailCount(&obj->producer);
    int answer = baReportFailed(obj, spec, attrib, rc);
    // An answer of 0 or 140 means carry on with the next object. Any other answer is returned and
    // ends the walk through procList.
    return answer == 140 || answer == 0 ? 0 : answer;
}

// Kind 2 is a directory: flags 0x0A, which is subtype 8 with low bits 2. Flags 0x09 have the same
// subtype but give kind 1. Subtypes 16 and 40 are tested first and give 4 and 30 whatever their
// low bits are.
int sendKind(const Attrib *a) {
    const uint16_t subtype = a->attrFlags & 0x38;
    if (subtype == 16)
        return 4;
    if (subtype == 40)
        return 30;
    if ((a->attrFlags & 0x3F) == 0x0A)
        return 2;
    return 1;
}

// The decision for one listed object.
int decide(backupPrivObject_t *obj, backupSpec *request, fileSpec_t *spec, Attrib *attrib,
           const walkMode &mode) {
    const uint16_t flags = attrib->attrFlags;
    const uint16_t subtype = flags & 0x38;
    const unsigned ec = baErrorClass(flags);
    const bool caseSensitive = spec->bIsFSCaseSensitive != 0;
    // With a date the whole decision belongs to ComparePartIncr. The pattern test and the sending
    // below serve only selective backup and archive.
    if (mode.date != nullptr)
        return ComparePartIncr(obj, request, spec, attrib, mode.date);
    if (!IsMatch(obj, spec->ll, caseSensitive)) {
        if (ec == 1) {
            Attrib again{};
            fioGetAttrib(spec, &again, 0);
            failObject(obj, spec, &again, 119);
            return 119;
        }
        return 0;
    }
    // Example: flags 0x0A have subtype 8, low bits 2 and bit 0x80 clear, so the object can go if
    // its error class is 0. Flags 0x0E have low bits 6 and are held back.
    const bool sendable = (subtype == 8 || subtype == 16 || subtype == 40) && (flags & 7) != 6 &&
                          (flags & 0x80) == 0 && ec == 0;
    if (!sendable) {
        TRACE(TR_GENERAL, "CompareSel: '%s%s' is not sent (flags %#x)\n", spec->hl, spec->ll,
              static_cast<unsigned>(flags));
        if (subtype == 48)
            return failObject(obj, spec, attrib, 118);
        if (ec != 0) {
            // The attributes are read again so that the report carries the object's present state
            // and not that of the listing.
            Attrib again{};
            fioGetAttrib(spec, &again, 0);
            return failObject(obj, spec, &again, baErrorClassRc(ec));
        }
        return 0;
    }
    // Raised as soon as one object is about to be sent; baProcessRequest passes it to the producer
    // at the end.
    request->prodFinished = 1;
    int kind = sendKind(attrib);
    int rc;
    if (request->backType == BACK_TYPE_ARCHIVE) {
        // Kinds 2 and 4 become 29 and 31. All others, including kind 30, are archived as 6.
        int archKind = kind == 2 ? 29 : kind == 4 ? 31 : 6;
        rc = tlArchFile(&obj->producer, archKind, request, attrib, nullptr, baDescription(request),
                        spec);
        if (rc == 144 && archKind == 6)
            rc = 0;
    } else {
        rc = tlBackObj(&obj->producer, kind, request, attrib, spec);
        // Code 144 is forgiven for plain files only. For a directory it stays an error and ends
        // the walk.
        if (rc == 144 && kind == 1)
            rc = 0;
    }
    // A directory sent here is not missing for the objects below it.
    if (rc == 0 && kind == 2) {
        // The path is the directory's path and name joined without the file space, since spec is
        // passed along to supply that.
        std::string path = std::string(spec->hl != nullptr ? spec->hl : "") +
                           (spec->ll != nullptr ? spec->ll : "");
        rc = tlAddPathToSparseTree(&obj->producer, spec, path.c_str(), attrib);
    }
    if (rc != 0 && rc != 814)
        TRACE(TR_GENERAL, "CompareSel: %s of '%s%s' rc %d\n",
              request->backType == BACK_TYPE_SELECTIVE ? "Backup" : "Archive", spec->hl, spec->ll,
              rc);
    // Code 814 lets the walk continue but is not turned into 0 earlier, so a directory that got it
    // is not added to the sparse tree above.
    return rc == 814 ? 0 : rc;
}

// Every entry of one list.
int procList(backupPrivObject_t *obj, backupSpec *request, fileSpec_t *work, S_DirEntNode *list,
             const walkMode &mode) {
    for (S_DirEntNode *e = list; e != nullptr; e = e->next) {
        // One specification serves the whole list, and only its file name changes. The path must
        // therefore already be that of the listed directory.
        fmSetFileName(work, e->name);
        int rc = FilesProcessedCheck(obj);
        if (rc == 0)
            rc = decide(obj, request, work, &e->attrib, mode);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int walkLevel(backupPrivObject_t *obj, backupSpec *request, const walkMode &mode) {
    fileSpec_t *spec = request->fileSpec;
    const auto *limits = static_cast<const fileNameLimits *>(request->nameLimits);
    // Each level has its own pool, which holds the listing. It must stay until the recursion below
    // is over, because the loop over dirs still reads its nodes.
    int pool = VUDP_CREATE(16);
    if (pool == -1)
        return 102;
    // Two copies are needed: one with an empty name to list the whole directory, and one that
    // takes the name of each entry. The original keeps the search pattern in its name and is the
    // one moved for the recursion.
    fileSpec_t *listing = fmFileSpecDup(spec);
    fileSpec_t *work = fmFileSpecDup(spec);
    if (listing == nullptr || work == nullptr) {
        if (listing != nullptr)
            fmDeleteFileSpec(listing);
        if (work != nullptr)
            fmDeleteFileSpec(work);
        VUDP_DESTROY(pool);
        return 102;
    }
    fmSetFileName(listing, "");
    S_DirEntNode *dirs = nullptr, *objs = nullptr;
    policyObject_t *policy = obj->session != nullptr ? obj->session->policy : nullptr;
    int rc = fioGetDirEntries2(policy, pool, pool, listing, request->subdirs ? &dirs : nullptr,
                               &objs, functionState(request->backType), SCAN_KIND_DIRECTORY,
                               limits, 1, 1, 0, 0, nullptr, 0, nullptr);
    if (rc != 0) {
        // Codes 104 and 106 count as nothing to list. Codes 105, 199, 438, 439 and 933 are
        // reported and then cleared, so the walk goes on with the next directory; 933 is reported
        // as 981. Codes 119 and 281 are reported but still returned, and unlisted codes are
        // returned without a report.
        switch (rc) {
        case 104:
        case 106:
            rc = 0;
            break;
        case 105: // the directory is not there
            failObject(obj, spec, nullptr, rc);
            rc = 0;
            break;
        case 119:
        case 281:
            failObject(obj, spec, nullptr, rc);
            break;
        case 199:
        case 438:
        case 439:
            failObject(obj, spec, nullptr, rc);
            rc = 0;
            break;
        case 933:
            failObject(obj, spec, nullptr, 981);
            rc = 0;
            break;
        default:
            break;
        }
        fmDeleteFileSpec(listing);
        fmDeleteFileSpec(work);
        VUDP_DESTROY(pool);
        return rc;
    }
    // Directories are sent with the listing of their parent; files-only
    // requests leave them to the missing-directory resolution.
    if (!request->filesOnly && !filesOnlyTxn(obj, request) && request->subdirs)
        rc = procList(obj, request, work, dirs, mode);
    if (rc == 0 && !request->dirsOnly)
        rc = procList(obj, request, work, objs, mode);
    // With MEMORYEFFICIENTBACKUP a list of recorded files that reached the
    // transaction group limit goes out now, not at the end of the walk.
    if (rc == 0) {
        // The gate is found through the producer because the callers install it there. It is null
        // when none is installed, and then there is no list to check.
        bmWalkGate *gate = bmWalkGate::of(&obj->producer);
        if (gate != nullptr && gate->context()->memoryEfficient &&
            checkBMListSize(gate->context(), getTxnGroupLimit(&obj->producer)))
            rc = gate->sendRecorded(0);
    }
    if (rc == 0 && request->subdirs) {
        const uint32_t maxPath = limits != nullptr ? limits->maxHlLength : 1024;
        // Copies are taken because the specification's own strings are replaced before each
        // descent and have to be put back afterwards.
        const std::string hl = spec->hl != nullptr ? spec->hl : "";
        const std::string ll = spec->ll != nullptr ? spec->ll : "";
        for (S_DirEntNode *d = dirs; d != nullptr && rc == 0; d = d->next) {
            // Without attributes it is not known what the entry is, so it is not entered. Mount
            // points and virtual entries are left out as well, which keeps the walk inside this
            // file space.
            if ((d->attrib.attrFlags & ATTRIB_TYPE_NO_ATTRIBS) != 0)
                continue;
            const uint16_t subtype = d->attrib.attrFlags & 0x38;
            if (subtype == ATTRIB_SUBKIND_MOUNT_POINT || subtype == ATTRIB_SUBKIND_VIRTUAL)
                continue;
            // No separator is added, so the entry's name has to bring its own: "/a" and "/b" give
            // "/a/b". With a limit of 1024, a path of 1024 bytes is entered, while one of 1025 is
            // reported with 119 and skipped.
            std::string sub = hl + d->name;
            if (sub.size() > maxPath) {
                TRACE(TR_GENERAL,
                      "PrivSelBack(): The destination object '%s%s%s' exceeds maximum path "
                      "length %d. Skipping directory ...\n",
                      spec->fs, hl.c_str(), d->name, static_cast<int>(maxPath));
                fmSetFileName(work, d->name);
                rc = failObject(obj, work, &d->attrib, 119);
                continue;
            }
            fmSetPathName(spec, sub.c_str());
            fmSetFileName(spec, ll.c_str());
            rc = walkLevel(obj, request, mode);
            // Restored even when the level below failed, so that the caller, and the report in
            // baEndWalk, see the path of the request again.
            fmSetPathName(spec, hl.c_str());
            fmSetFileName(spec, ll.c_str());
        }
    }
    fmDeleteFileSpec(listing);
    fmDeleteFileSpec(work);
    VUDP_DESTROY(pool);
    return rc;
}

// The directory exclusions of the request's path and each parent: 185
// when one is excluded.
int checkDirExclusions(backupPrivObject_t *obj, backupSpec *request) {
    fileSpec_t *spec = request->fileSpec;
    policyObject_t *policy = obj->session != nullptr ? obj->session->policy : nullptr;
    std::string path = std::string(spec->fs != nullptr ? spec->fs : "") +
                       (spec->hl != nullptr ? spec->hl : "");
    const size_t rootLen = spec->fs != nullptr ? strlen(spec->fs) : 0;
    // With file space "/home" and path "/a/b" this tests "/home/a/b", "/home/a" and "/home", and
    // stops because the next slash lies inside the file space name. One excluded parent is enough
    // to refuse the request.
    while (path.size() >= rootLen && !path.empty()) {
        uint32_t source = 0;
        if (fioCheckDirExclude(policy, path.c_str(), 0, 0, source) == FIO_DIR_EXCLUDED)
            return 185;
        size_t slash = path.find_last_of('/');
        if (slash == std::string::npos || slash < rootLen || slash == 0)
            break;
        path.resize(slash);
    }
    return 0;
}

// On a file space that ignores case the pattern is stored in upper case, and decide passes the
// same property to IsMatch. An empty name becomes a null pattern.
int setPattern(backupPrivObject_t *obj, const fileSpec_t *spec) {
    std::string pattern = spec->ll != nullptr ? spec->ll : "";
    if (spec->bIsFSCaseSensitive == 0)
        for (char &c : pattern)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return baSetPattern(obj, pattern.empty() ? nullptr : pattern.c_str());
}

} // namespace

int baCompareSel(backupPrivObject_t *obj, backupSpec *request, fileSpec_t *spec, Attrib *attrib) {
    if (obj == nullptr || request == nullptr || spec == nullptr || attrib == nullptr)
        return 109;
    return decide(obj, request, spec, attrib, walkMode{nullptr});
}

// Both walks end here, so each opened transaction gets one ending. Success sends what is still
// open, 196 becomes the "already reported" code 140, and other failures are recorded and abort the
// transaction. Code 110 is also reported for the request's object before the abort.
int baEndWalk(backupPrivObject_t *obj, backupSpec *request, int walkRc) {
    txnProducerObject_t *producer = &obj->producer;
    switch (walkRc) {
    case 0:
        // A group's list, and the list of a change database's walk, are
        // ended by whoever opened them.
        if (request->isGroup || request->backType == BACK_TYPE_SNAPDIFF)
            return 0;
        return tlEnd(producer);
    case 196:
        return 140;
    case 110:
        failObject(obj, request->fileSpec, nullptr, 110);
        break;
    default:
        break;
    }
    // The open transaction is thrown away: the function may not count as
    // complete on the server.
    tlSetFuncSpecRC(producer, walkRc);
    tlAbort(producer);
    return walkRc;
}

int PrivSelBack(backupPrivObject_t *obj, backupSpec *request) {
    if (obj == nullptr || request == nullptr || request->fileSpec == nullptr)
        return 109;
    return walkLevel(obj, request, walkMode{nullptr});
}

int PrivPartIncr(backupPrivObject_t *obj, backupSpec *request, const nfDate *date) {
    if (obj == nullptr || request == nullptr || request->fileSpec == nullptr || date == nullptr)
        return 109;
    return walkLevel(obj, request, walkMode{date});
}

int baSelective(backupPrivObject_t *obj, backupSpec *request) {
    if (obj == nullptr || request == nullptr || request->fileSpec == nullptr)
        return 109;
    txnProducerObject_t *producer = &obj->producer;
    Sess_o *session = obj->session;
    fileSpec_t *spec = request->fileSpec;
    const bool archive = request->backType == BACK_TYPE_ARCHIVE;
    tlProducerSessLock(tlGetTxnQ(producer), session);
    // An archive is not subject to directory exclusions. The lock is released before the report,
    // and 140 tells the handler that the failure has been dealt with.
    if (!archive && (request->dirSpec || request->dirContents) &&
        checkDirExclusions(obj, request) != 0) {
        session->sessLock(FREELOCK);
        failObject(obj, spec, nullptr, 185);
        return 140;
    }
    // A description with wildcards is refused before a transaction is opened, so there is nothing
    // to abort.
    if (archive && baDescription(request) != nullptr &&
        clmAnyWildCards(baDescription(request))) {
        session->sessLock(FREELOCK);
        return 924;
    }
    int rc = 0;
    // For a snapshot difference the transaction group belongs to the caller that walks the change
    // database. It is not opened here, just as baEndWalk does not end it.
    if (request->backType != BACK_TYPE_SNAPDIFF) {
        rc = tlInitGroup(producer, request->isGroup, request->groupLeaderSpec, nullptr, 0, nullptr,
                         request->txnSetting1, request->txnSetting2);
        if (rc != 0) {
            session->sessLock(FREELOCK);
            return rc;
        }
        tlSetTxnFilesOnly(producer, request->txnFilesOnly);
    }
    rc = setPattern(obj, spec);
    if (rc != 0) {
        session->sessLock(FREELOCK);
        return rc;
    }
    tlSetTxnType(producer, archive ? TXN_TYPE_ARCHIVE : TXN_TYPE_SELECTIVE);
    // An archive always resolves its parent directories, whatever the request says. The producer's
    // flag is switched on for that step only, and the request's own setting is put back before the
    // walk.
    const int sparse = archive ? 1 : request->sparseTree;
    session->sessLock(FREELOCK);
    if (sparse) {
        tlSetSparseTree(producer, 1);
        rc = tlSolveSparseTree(producer, session, request,
                               archive ? SPARSE_KIND_ARCHIVE : SPARSE_KIND_BACKUP,
                               baDescription(request), nullptr);
        if (rc != 0)
            return baEndWalk(obj, request, rc);
    }
    tlSetSparseTree(producer, request->sparseTree);
    // A stub whose copy the server holds is recorded by the gate instead of
    // read (which would recall it), and backed up or archived from that
    // copy once the walk is done.
    BackMigrList **list = tlGetbmLL(producer);
    {
        // The inner block ends the gate's life before the list it was given is destroyed below;
        // the two must not be swapped. Recorded files are sent only after a walk without error.
        bmWalkGate gate(obj, request, list);
        gate.install();
        rc = PrivSelBack(obj, request);
        if (rc == 0)
            rc = gate.sendRecorded(0);
    }
    DestroyBackMigrList(list);
    return baEndWalk(obj, request, rc);
}

int baPartIncremental(backupPrivObject_t *obj, backupSpec *request, const nfDate *date) {
    if (obj == nullptr || request == nullptr || request->fileSpec == nullptr || date == nullptr)
        return 109;
    txnProducerObject_t *producer = &obj->producer;
    Sess_o *session = obj->session;
    tlProducerSessLock(tlGetTxnQ(producer), session);
    if ((request->dirSpec || request->dirContents) && checkDirExclusions(obj, request) != 0) {
        session->sessLock(FREELOCK);
        failObject(obj, request->fileSpec, nullptr, 185);
        return 140;
    }
    tlSetTxnType(producer, TXN_TYPE_INCR);
    int rc = tlInit(producer, request->txnSetting1, request->txnSetting2);
    // Runs only once the transaction is set up. If either step fails, the lock is released and the
    // code returned without a walk.
    if (rc == 0)
        rc = PrepareSystemDrive(request, request->fileSpec->corrEntry, obj);
    if (rc != 0) {
        session->sessLock(FREELOCK);
        return rc;
    }
    tlSetTxnFilesOnly(producer, request->txnFilesOnly);
    // Only a partial request needs its missing parent directories sent and its name pattern set; a
    // walk of the whole file space goes straight on. The lock is dropped while the directories are
    // resolved and taken again for the pattern.
    if (!request->entireFs) {
        session->sessLock(FREELOCK);
        tlSetSparseTree(producer, 1);
        rc = tlSolveSparseTree(producer, session, request, SPARSE_KIND_BACKUP, nullptr, nullptr);
        tlSetSparseTree(producer, request->sparseTree);
        if (rc != 0)
            return baEndWalk(obj, request, rc);
        tlProducerSessLock(tlGetTxnQ(producer), session);
        rc = setPattern(obj, request->fileSpec);
        if (rc != 0) {
            session->sessLock(FREELOCK);
            return rc;
        }
    }
    session->sessLock(FREELOCK);
    BackMigrList **list = tlGetbmLL(producer);
    {
        bmWalkGate gate(obj, request, list);
        gate.install();
        // Same gate and list order as in baSelective, but the date makes decide compare each
        // object with it.
        rc = PrivPartIncr(obj, request, date);
        if (rc == 0)
            rc = gate.sendRecorded(0);
    }
    DestroyBackMigrList(list);
    return baEndWalk(obj, request, rc);
}
