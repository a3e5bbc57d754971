#include "backup/file_list.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "backup/backup_object.h"
#include "backup/func_spec_info.h"
#include "backup/incremental.h"
#include "backup/migrated.h"
#include "backup/missing_dirs.h"
#include "backup/request_handler.h"
#include "backup/selective.h"
#include "backup/txn_producer.h"
#include "fileio/back_operand.h"
#include "fileio/client_misc.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/line_reader.h"
#include "foundation/tokens.h"
#include "messages/trace.h"
#include "options/binding.h"
#include "session/session_object.h"
#include "snapshot/snap_take.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr unsigned LINE_SIZE = 1537;
constexpr size_t NAME_SIZE = 1280;
constexpr uint8_t SRV_FUNC_FILES_ONLY = 18;

// One object of the list reported failed (code 66) and counted.
void failEntry(backupPrivObject_t *obj, fileSpec_t *spec, int rc) {
    AddFailCount(&obj->producer);
    baReportFailed(obj, spec, nullptr, rc);
}

// The object name of one line: 0 with the name, or 128 with the first
// characters of the line for a name too long or badly quoted.
int lineName(char *line, std::string *name) {
    if (TEST_QUOTESARELITERAL.set) {
        *name = line;
    } else {
        char token[MAX_QUOTED_TOKEN + 1] = {};
        char *cursor = line;
        if (GetQuotedToken(&cursor, token) != 0) {
            *name = std::string(line).substr(0, NAME_SIZE - 1);
            return 128;
        }
        *name = token;
    }
    if (name->size() >= NAME_SIZE) {
        name->resize(NAME_SIZE - 1);
        return 128;
    }
    return 0;
}

// The pattern of the walk: the entry's low-level name, upper-cased unless
// its file space is case-sensitive.
int setEntryPattern(backupPrivObject_t *obj, const fileSpec_t *spec) {
    std::string pattern = spec->ll != nullptr ? spec->ll : "";
    if (spec->bIsFSCaseSensitive == 0)
        for (char &c : pattern)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return baSetPattern(obj, pattern.empty() ? nullptr : pattern.c_str());
}

// The walk of one entry of a selective or archive list: 0 next line, else
// the answer of the whole list (*endList set).
int selectiveEntry(backupPrivObject_t *obj, backupSpec *request, fileSpec_t *entry,
                   unsigned *failed, bool *endList) {
    txnProducerObject_t *producer = &obj->producer;
    Sess_o *session = obj->session;
    const bool archive = request->backType == BACK_TYPE_ARCHIVE;
    if (fioCheckFileAccessExt(entry) != 0) {
        request->prodFinished = 1;
        failEntry(obj, entry, 104);
        ++*failed;
        return 0;
    }
    if (archive && baDescription(request) != nullptr && clmAnyWildCards(baDescription(request))) {
        *endList = true;
        return 924;
    }
    // With a snapshot the entry is read inside it (a file space without
    // one is read live; a missing one was reported by the mapping).
    if (request->snapshotKind != 0)
        baMapFileToSnapshot(obj, request, obj->snapshot);
    tlProducerSessLock(tlGetTxnQ(producer), session);
    tlSetTxnFilesOnly(producer, request->txnFilesOnly);
    int rc = setEntryPattern(obj, entry);
    if (rc != 0) {
        session->sessLock(FREELOCK);
        *endList = true;
        return rc;
    }
    tlSetTxnType(producer, archive ? TXN_TYPE_ARCHIVE : TXN_TYPE_SELECTIVE);
    session->sessLock(FREELOCK);
    const bool skipSparse = archive && request->txnFilesOnly == 1 && session != nullptr &&
                            session->sessTestFuncMap(SRV_FUNC_FILES_ONLY);
    if (request->sparseTree && !skipSparse) {
        tlSetSparseTree(producer, 1);
        rc = tlSolveSparseTree(producer, session, request,
                               archive ? SPARSE_KIND_ARCHIVE : SPARSE_KIND_BACKUP,
                               archive ? baDescription(request) : nullptr, nullptr);
        if (rc != 0)
            TRACE(TR_GENERAL, "baFileListSelective(): missing directories of '%s' rc %d\n",
                  fmGetFullName(entry), rc);
    }
    tlSetSparseTree(producer, request->sparseTree);
    // A directory named without its sub-directories is the directory
    // object itself; the walk of a level would only see its siblings' files.
    Attrib attrib{};
    if (!request->subdirs && fioGetAttrib(entry, &attrib, 0) == 0 &&
        baSendKindOf(attrib.attrFlags) == 2) {
        if (session != nullptr && session->policy != nullptr)
            pbDirBind(session->policy, &attrib, archive ? 3 : 0);
        rc = BackupObjToServer(obj, request, &attrib, entry);
        if (rc == 140 || rc == 144)
            rc = 0;
    } else {
        rc = PrivSelBack(obj, request);
    }
    switch (rc) {
    case 0:
        return 0;
    case 101:
    case 281:
        tlAbort(producer);
        *endList = true;
        return 0;
    case 110:
        failEntry(obj, entry, 110);
        tlAbort(producer);
        *endList = true;
        return 0;
    default:
        request->prodFinished = 1;
        failEntry(obj, entry, 104);
        ++*failed;
        return 0;
    }
}

// The incremental of one entry of a list: the objects its name covers,
// each decided against the server's version, or with a date by its
// modification time against that date.  0 next line, else the answer of
// the whole list (*endList set).
int incrementalEntry(backupPrivObject_t *obj, backupSpec *request, fileSpec_t *entry,
                     const nfDate *date, bool *endList, bool *runOpen) {
    txnProducerObject_t *producer = &obj->producer;
    Sess_o *session = obj->session;
    request->prodFinished = 1;
    if (request->snapshotKind != 0)
        baMapFileToSnapshot(obj, request, obj->snapshot);
    tlSetTxnFilesOnly(producer, request->txnFilesOnly);
    // The by-date walk sends no parents of its own: the server gets those
    // it lacks first.
    if (!request->entireFs && (request->sparseTree || date != nullptr)) {
        tlSetSparseTree(producer, 1);
        int rc = tlSolveSparseTree(producer, session, request, SPARSE_KIND_BACKUP, nullptr, nullptr);
        if (rc != 0)
            TRACE(TR_GENERAL, "baFileListIncremental(): missing directories of '%s' rc %d\n",
                  fmGetFullName(entry), rc);
    }
    tlSetSparseTree(producer, request->sparseTree);
    int rc = 0;
    if (date != nullptr) {
        // Only the entry's own name is decided at its level.
        if (!request->entireFs) {
            tlProducerSessLock(tlGetTxnQ(producer), session);
            rc = setEntryPattern(obj, entry);
            session->sessLock(FREELOCK);
        }
        if (rc == 0)
            rc = PrivPartIncr(obj, request, date);
    } else {
        // An entry is compared against the server's objects it names, not
        // against a disk cache of the whole file space.
        request->diskCacheMethod = 0;
        rc = baIncrementalEntry(obj, request, tlGetbmLL(producer));
    }
    switch (rc) {
    case 0:
        return 0;
    case 110:
        failEntry(obj, entry, 110);
        break;
    case 196:
        *endList = true;
        return 140;
    case 210:
    case 281:
        rc = 0;
        break;
    default:
        tlSetFuncSpecRC(producer, rc);
        break;
    }
    tlAbort(producer);
    *runOpen = false;
    *endList = true;
    return rc;
}

int fileList(backupPrivObject_t *obj, backupSpec *request, const nfDate *date) {
    if (obj == nullptr || request == nullptr || request->fileSpec == nullptr)
        return 109;
    txnProducerObject_t *producer = &obj->producer;
    Sess_o *session = obj->session;
    fileSpec_t *listSpec = request->fileSpec;
    const bool byDate = request->backType == BACK_TYPE_INCR_BY_DATE;
    const bool incremental =
        request->backType == BACK_TYPE_INCREMENTAL || request->backType == 32 || byDate;
    int openRc = 104;
    // Read where the data is: inside the snapshot when the request reads
    // one.
    FILE *list = utFileOpen(fmGetActualFullName(listSpec), "r", &openRc, nullptr);
    if (list == nullptr) {
        TRACE(TR_GENERAL, "baFileList(): cannot open the list '%s'\n", fmGetFullName(listSpec));
        tlSetFuncSpecRC(producer, 104);
        return 104;
    }
    // The objects of a selective, archive or by-date list meet the
    // migrated-file gate in the producer (the entries of an incremental
    // offer theirs themselves); what it records goes out at the end of the
    // list.
    bmWalkGate gate(obj, request, tlGetbmLL(producer));
    if (!incremental || byDate)
        gate.install();
    char line[LINE_SIZE];
    int lineNumber = 0;
    unsigned read = 0, failed = 0;
    std::string previousFs;
    bool runOpen = false, endList = false;
    int result = 0;
    while (!endList && utGetNextLine(line, sizeof line, list, &lineNumber, 0, 0) != nullptr) {
        ++read;
        std::string name;
        int code = lineName(line, &name);
        fileSpec_t *entry = nullptr;
        if (code == 0) {
            int parseRc = 0;
            entry = parseBackOperand(name.c_str(), &parseRc, 0);
            if (parseRc == 102) {
                if (entry != nullptr)
                    fmDeleteFileSpec(entry);
                result = 102;
                break;
            }
            if (entry == nullptr)
                code = parseRc != 0 ? parseRc : 104;
        }
        if (entry == nullptr) {
            fileSpec_t *named = fmNewFileSpec("", "", name.c_str());
            failEntry(obj, named != nullptr ? named : listSpec,
                      code == 119 || code == 128 ? code : 104);
            if (named != nullptr)
                fmDeleteFileSpec(named);
            ++failed;
            continue;
        }
        entry->bFileList = 0;
        request->dirContents = 0;
        const bool wild = !TEST_WILDCARDSARELITERALS.set &&
                          (clmAnyWildCards(entry->hl != nullptr ? entry->hl : "") ||
                           clmAnyWildCards(entry->ll != nullptr ? entry->ll : ""));
        if (wild || entry->fs == nullptr || entry->fs[0] == '\0' ||
            fioCheckFileAccessExt(entry) != 0) {
            request->prodFinished = 1;
            failEntry(obj, entry, 104);
            fmDeleteFileSpec(entry);
            ++failed;
            continue;
        }
        // An object of the list's own file space is in its registered file
        // space.
        if (entry->fsID == 0 && listSpec->fs != nullptr && strcmp(entry->fs, listSpec->fs) == 0)
            fmSetfsID(entry, listSpec->fsID);
        request->fileSpec = entry;
        int rc = baPrepareRequest(session, request, tlGetTxnQ(producer), obj->callback,
                                  obj->callbackData);
        if (rc == 140) {
            request->fileSpec = listSpec;
            fmDeleteFileSpec(entry);
            continue;
        }
        if (rc != 0) {
            request->fileSpec = listSpec;
            fmDeleteFileSpec(entry);
            result = rc;
            break;
        }
        if (previousFs != entry->fs) {
            if (runOpen)
                tlEnd(producer);
            runOpen = false;
            previousFs = entry->fs;
            tlProducerSessLock(tlGetTxnQ(producer), session);
            if (incremental) {
                tlSetTxnType(producer, TXN_TYPE_INCR);
                rc = tlInit(producer, request->txnSetting1, request->txnSetting2);
            } else {
                rc = tlInitGroup(producer, request->isGroup, request->groupLeaderSpec, nullptr, 0,
                                 nullptr, request->txnSetting1, request->txnSetting2);
            }
            session->sessLock(FREELOCK);
            if (rc != 0) {
                request->fileSpec = listSpec;
                fmDeleteFileSpec(entry);
                result = rc;
                break;
            }
            runOpen = true;
        }
        if (incremental) {
            result = incrementalEntry(obj, request, entry, byDate ? date : nullptr, &endList,
                                      &runOpen);
        } else {
            result = selectiveEntry(obj, request, entry, &failed, &endList);
            if (endList && result == 0)
                runOpen = false; // aborted
        }
        request->fileSpec = listSpec;
        fmDeleteFileSpec(entry);
    }
    fclose(list);
    request->fileSpec = listSpec;
    // What was recorded for a backup from the server's migrated copies goes
    // out whatever became of the last line: the objects were found earlier.
    // The incremental sends them in every case: the list holds only files
    // whose server copy was found to be current.
    if ((incremental && runOpen) || (!endList && result == 0 && runOpen)) {
        int rc = gate.sendRecorded(1);
        if (rc != 0 && runOpen) {
            tlAbort(producer);
            runOpen = false;
            result = rc;
        }
    }
    DestroyBackMigrList(tlGetbmLL(producer));
    if (runOpen) {
        if (!endList && result == 0 && read > 0 && failed < read)
            result = tlEnd(producer);
        else if (result != 0 && result != 140)
            tlAbort(producer);
        else
            tlEnd(producer);
    }
    return result;
}

} // namespace

int baFileListIncremental(backupPrivObject_t *obj, backupSpec *request, const nfDate *date) {
    if (request != nullptr && request->backType != BACK_TYPE_INCREMENTAL &&
        request->backType != 32 && request->backType != BACK_TYPE_INCR_BY_DATE)
        return 109;
    if (request != nullptr && request->backType == BACK_TYPE_INCR_BY_DATE && date == nullptr)
        return 109;
    return fileList(obj, request, date);
}

int baFileListSelective(backupPrivObject_t *obj, backupSpec *request) {
    return fileList(obj, request, nullptr);
}
