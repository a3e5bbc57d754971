/*
 * Creates and tears down the backup object of one producer thread and supplies the steps a
 * directory walk repeats for its entries. The object embeds the transaction producer, so settings
 * that both layers read are stored here and passed on to it. A walk filters its entry lists,
 * matches names against the encoded pattern and hands each chosen object to the producer under a
 * send kind taken from its attribute flags. The status callback can stop the filtering, and 140 is
 * the answer that lets it go on. The session is shared, so the periodic check works under its
 * lock.
 */
#include "backup/backup_object.h"

#include <cctype>
#include <cstring>
#include <pthread.h>

#include "backup/backup_spec.h"
#include "backup/missing_dirs.h"
#include "backup/txn_producer.h"
#include "fileio/dir_scan.h"
#include "fileio/dir_tree.h"
#include "fileio/file_access.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/file_subsystem_info.h"
#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "session/id_names.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "verbs/signon_verbs.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint8_t SRV_FUNC_OWNER_DIRS = 6; // the server keeps directory owners itself

// The decisions of the transaction producer are this layer's.
void installDecisions() {
    // Static, so the table's address stays valid after this function returns.
    static const txnProducerDecisions_t decisions = {
        tlSolveSparseTree,
        FulfillKeyPasswordNeeds,
        tlReleaseKeyRing,
        IsIncludedDistDedup,
    };
    tlSetProducerDecisions(&decisions);
}

} // namespace

backupPrivObject_t *baNewBackupObj(Sess_o *session, baStatusCallback_t callback,
                                   void *callbackData, Comm_p *journal, Comm_p *journalInbound) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    // Producer threads may create their objects at the same time; the once control installs the
    // table a single time, and before the first producer is initialised.
    pthread_once(&once, installDecisions);
    auto *obj = static_cast<backupPrivObject_t *>(VUD_CALLOC(1, sizeof(backupPrivObject_t)));
    if (obj == nullptr)
        return nullptr;
    obj->session = session;
    obj->callback = callback;
    obj->callbackData = callbackData;
    obj->journal = journal;
    obj->journalInbound = journalInbound;
    // From here on a failure must undo what was done: if this call fails only the object is freed,
    // but once it has succeeded the producer has to be deleted before the memory that holds it.
    if (tlInitProducerTxn(&obj->producer, session, callback, 0, callbackData) != 0) {
        VUD_FREE(obj);
        return nullptr;
    }
    if (tlSetDecisionCallback(&obj->producer, callback, callbackData) != 0) {
        tlDeleteProducerTxn(&obj->producer);
        VUD_FREE(obj);
        return nullptr;
    }
    // Without a session, or without its options, the limits and the verbosity go to the producer
    // as zero.
    uint64_t byteLimit = 0;
    int verbosity = 0;
    if (session != nullptr && session->options != nullptr) {
        byteLimit = session->options->txnbytelimit;
        verbosity = session->options->verbose;
    }
    uint16_t groupLimit = session != nullptr ? session->sessGetUint16(25) : 0;
    tlInitialzeEx(&obj->producer, byteLimit, groupLimit, verbosity);
    return obj;
}

void baDeleteBackupObj(backupPrivObject_t *obj) {
    if (obj == nullptr)
        return;
    if (obj->pattern != nullptr)
        VUD_FREE(obj->pattern);
    // The producer lives inside the object, so both calls on it must come before the object itself
    // is freed.
    tlForgetDecisions(&obj->producer);
    // A function information still named by the producer belongs to the
    // transactions that count into it; their post-processing frees it.
    tlDeleteProducerTxn(&obj->producer);
    VUD_FREE(obj);
}

void baSetTxnQ(backupPrivObject_t *obj, fifoObject *queue) {
    if (obj != nullptr)
        tlSetTxnQ(&obj->producer, queue);
}

void baSetIdObject(backupPrivObject_t *obj, idObject_t *ids) {
    if (obj == nullptr)
        return;
    // Kept in both places: FileFilter looks owners up through the object's own pointer, while the
    // producer is given its own.
    obj->ids = ids;
    tlSetIdObject(&obj->producer, ids);
}

void baSetSnapObjP(backupPrivObject_t *obj, ZolPISnapshot *snapshot) {
    if (obj == nullptr)
        return;
    obj->snapshot = snapshot;
    tlSetSnapObjP(&obj->producer, snapshot);
}

void baSetCallback(backupPrivObject_t *obj, baStatusCallback_t callback, void *data,
                   int alsoProducer) {
    if (obj == nullptr)
        return;
    obj->callback = callback;
    obj->callbackData = data;
    // Only the value 1 reaches the producer; with any other value its status and decision
    // callbacks stay as they were.
    if (alsoProducer == 1) {
        tlSetCallback(&obj->producer, callback, data);
        tlSetDecisionCallback(&obj->producer, callback, data);
    }
}

void baSetCompressStates(backupPrivObject_t *obj, uint8_t option, int compressAlways) {
    if (obj != nullptr)
        tlSetCompressStates(&obj->producer, option, compressAlways);
}

void baDeleteDirTree(backupPrivObject_t *obj) {
    if (obj == nullptr || obj->dirTree == nullptr)
        return;
    dtDestroy(obj->dirTree);
    obj->dirTree = nullptr;
}

int FilesProcessedCheck(backupPrivObject_t *obj) {
    if (obj == nullptr)
        return 109;
    // Calls 1 to 500 return here; the 501st resets the count and goes on to the ping.
    if (++obj->filesProcessed <= BA_FILES_PER_CHECK)
        return 0;
    obj->filesProcessed = 0;
    Sess_o *s = obj->session;
    // A session lock held elsewhere is not waited for. The count is already reset, so the next
    // attempt comes another 501 calls later.
    if (s == nullptr || s->sessLock(TRYLOCK) != 0)
        return 0;
    int rc = cuPing(s);
    // Codes below -49 count as a lost connection. After a successful reopen the ping is repeated,
    // and its code decides. When the reopen fails, its own code is returned only if it is -49 or
    // higher: a ping of -50 with a reopen of 137 gives 137, but with a reopen of -60 it stays -50.
    // The loop is left by break so that the lock is released.
    while (rc < -49) {
        int reopen = ReopenSess(s, tlHandleReopenCallBackProd, obj->producer.priv);
        if (reopen != 0) {
            if (reopen >= -49)
                rc = reopen;
            break;
        }
        rc = cuPing(s);
    }
    s->sessLock(FREELOCK);
    return rc;
}

int DirFilter(backupPrivObject_t *, const Attrib *attrib) {
    if (attrib == nullptr)
        return 144;
    // Keeps subtype 8 with bit 0x40 set: flags 0x4A give 0x48 and stay, flags 0x0A give 0x08 and
    // are dropped.
    return (attrib->attrFlags & 0x78) == 0x48 ? 0 : 144;
}

int FileFilter(backupPrivObject_t *obj, const Attrib *attrib) {
    if (attrib == nullptr)
        return 144;
    const uint16_t flags = attrib->attrFlags;
    const uint16_t errorClass = flags >> 12;
    // An entry with an error class is kept before the owner and binding tests, so this filter does
    // not drop it unreported. A mixed value such as 3 is no class and goes through the tests
    // below.
    if (errorClass == 1 || errorClass == 2 || errorClass == 4 || errorClass == 8)
        return 0;
    const uint16_t subtype = flags & 0x38;
    Sess_o *s = obj != nullptr ? obj->session : nullptr;
    const char *owner = s != nullptr ? s->sessGetString(8) : nullptr;
    // With an owner set on the session, entries of other owners are dropped, except those of
    // subtype 40.
    if (owner != nullptr && owner[0] != '\0' && subtype != 40) {
        char name[256] = {};
        if (obj->ids != nullptr && obj->ids->idObjGetName != nullptr)
            obj->ids->idObjGetName(obj->ids, attrib->uid, name, 0);
        else
            GetSingleIDName(attrib->uid, name, 0);
        if (strcmp(name, owner) != 0)
            return 144;
    }
    if ((attrib->bindInfo & ATTRIB_BIND_STATE_MASK) != 0) {
        // The mask clears bits 6 to 11, so the first test wants type 1, subtype 8 and no error
        // bits: 0x0049 gives 9 and is kept, 0x004A gives 10 and is not.
        if ((flags & ~0xFC0) == 9 || (flags & 7) == 4 || subtype == 16 || subtype == 40)
            return 0;
    }
    return 144;
}

int FilterObjList(backupPrivObject_t *obj, S_DirEntNode **list, const char *fsName,
                  const char *path, baEntryFilter_t filter) {
    if (obj == nullptr || list == nullptr || filter == nullptr)
        return 109;
    // One specification serves all the reports. It names only the file space and path; the entry
    // itself is told by the attributes in the block.
    fileSpec_t *spec = fmNewFileSpec(fsName != nullptr ? fsName : "", path != nullptr ? path : "",
                                     "");
    if (spec == nullptr)
        return 102;
    int rc = 0;
    // The cursor is the link that leads to the entry, so the head is removed in the same way as a
    // later entry. Entries are unlinked, not freed here.
    for (S_DirEntNode **at = list; *at != nullptr;) {
        S_DirEntNode *e = *at;
        if ((e->state & 1) != 0 || filter(obj, &e->attrib) != 144) {
            at = &e->next;
            continue;
        }
        if (obj->callback != nullptr) {
            TxnBlock block{};
            block.txnType = 1;
            block.fileSpec = spec;
            block.attrib = e->attrib;
            int answer = obj->callback(TXN_CB_PROCESSED, &block, obj->callbackData);
            // Any answer but 140 ends the walk, 0 included, and leaves the entry in the list.
            if (answer != 140) {
                rc = answer;
                break;
            }
        }
        // Runs before the entry is unlinked, so a failing session check also leaves it in place.
        rc = FilesProcessedCheck(obj);
        if (rc != 0)
            break;
        *at = e->next;
    }
    fmDeleteFileSpec(spec);
    return rc;
}

int baSetPattern(backupPrivObject_t *obj, const char *pattern) {
    if (obj == nullptr)
        return 109;
    // The old pattern is freed before the new one is read, so the argument must not be the
    // object's own pattern. After a 102 the object has no pattern and IsMatch accepts every name,
    // so callers must heed the code.
    if (obj->pattern != nullptr)
        VUD_FREE(obj->pattern);
    obj->pattern = nullptr;
    if (pattern == nullptr)
        return 0;
    size_t n = strlen(pattern);
    obj->pattern = static_cast<char *>(VUD_MALLOC(n + 1));
    if (obj->pattern == nullptr)
        return 102;
    // The loop runs to n inclusive to copy the terminating null. With the wildcards encoded, a "*"
    // inside a file name is an ordinary character to the matcher.
    for (size_t i = 0; i <= n; i++)
        obj->pattern[i] = pattern[i] == '*'   ? BA_PATTERN_ANY
                          : pattern[i] == '?' ? BA_PATTERN_ONE
                                              : pattern[i];
    return 0;
}

int baMatchEncoded(const char *p, const char *s) {
    // Only the latest "any" wildcard is remembered; on a mismatch it takes in one more character
    // and matching resumes behind it. For "*ab" against "aab", "b" fails on the second "a", the
    // wildcard takes in the first "a", and the rest matches.
    const char *star = nullptr, *resume = nullptr;
    while (*s != '\0') {
        // The wildcard test comes before the comparison, so a name holding the byte 0x18 cannot
        // use up the wildcard as a literal.
        if (*p == BA_PATTERN_ONE || (*p != BA_PATTERN_ANY && *p == *s)) {
            p++;
            s++;
        } else if (*p == BA_PATTERN_ANY) {
            star = p++;
            resume = s;
        } else if (star != nullptr) {
            p = star + 1;
            s = ++resume;
        } else {
            return 0;
        }
    }
    // Wildcards left at the end match the empty rest; anything else left means the name was too
    // short.
    while (*p == BA_PATTERN_ANY)
        p++;
    return *p == '\0' ? 1 : 0;
}

int IsMatch(backupPrivObject_t *obj, const char *name, int caseSensitive) {
    if (obj == nullptr || name == nullptr)
        return 0;
    if (obj->pattern == nullptr)
        return 1;
    if (caseSensitive)
        return baMatchEncoded(obj->pattern, name);
    size_t n = strlen(name);
    // Only the name is upper-cased here, so the pattern must have been set in upper case, as
    // setEntryPattern does. If the copy cannot be allocated, the name counts as not matching.
    char *upper = static_cast<char *>(VUD_MALLOC(n + 1));
    if (upper == nullptr)
        return 0;
    for (size_t i = 0; i <= n; i++)
        upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(name[i])));
    int m = baMatchEncoded(obj->pattern, upper);
    VUD_FREE(upper);
    return m;
}

int baSendKindOf(uint16_t flags) {
    const uint16_t type = flags & 7;
    // Only subtype 8 looks at the type: 0x09 and 0x0C give 1, 0x0A gives 2. The other subtypes
    // decide alone.
    switch (flags & 0x38) {
    case 8:
        if (type == 1 || type == 4)
            return 1;
        return type == 2 ? 2 : 0;
    case 16:
        return 4;
    case 24:
    case 32:
        return 2;
    case 40:
        return 30;
    default:
        return 0;
    }
}

int BackupObjToServer(backupPrivObject_t *obj, backupSpec *request, Attrib *attrib,
                      fileSpec_t *spec) {
    if (obj == nullptr || request == nullptr || attrib == nullptr)
        return 109;
    fileSpec_t *object = spec != nullptr ? spec : request->fileSpec;
    Sess_o *s = obj->session;
    const uint16_t subtype = attrib->attrFlags & 0x38;
    const char *owner = s != nullptr ? s->sessGetString(8) : nullptr;
    // The owner restriction applies here to type 2 objects, and only while the server lacks the
    // function. Subtype 16 is sent as kind 4 without an owner check, and subtype 40 is not
    // compared either. Another owner's object returns 0 with nothing queued.
    if ((attrib->attrFlags & 7) == 2 && s != nullptr && !s->sessTestFuncMap(SRV_FUNC_OWNER_DIRS) &&
        owner != nullptr && owner[0] != '\0') {
        if (subtype == 16)
            return tlBackObj(&obj->producer, 4, request, attrib, object);
        if (subtype != 40) {
            char name[256] = {};
            GetSingleIDName(attrib->uid, name, 0);
            if (strcmp(name, owner) != 0)
                return 0;
        }
    }
    int kind = baSendKindOf(attrib->attrFlags);
    if (kind != 0)
        return tlBackObj(&obj->producer, kind, request, attrib, object);
    TRACE(TR_GENERAL, "BackupObjToServer: '%s%s%s' is of a kind that is not sent (%#x)\n",
          object != nullptr && object->fs != nullptr ? object->fs : "",
          object != nullptr && object->hl != nullptr ? object->hl : "",
          object != nullptr && object->ll != nullptr ? object->ll : "",
          static_cast<unsigned>(attrib->attrFlags));
    return 140;
}

int fioCheckFileAccessExt(fileSpec_t *spec) {
    int rc = fioCheckFileAccess(spec, FIO_ACCESS_EXISTS);
    // Only 104 is looked into further; other results pass through unchanged. If the attributes
    // cannot be read or show no symbolic link, the 104 stands.
    if (rc != 104 || spec == nullptr)
        return rc;
    Attrib attrib{};
    if (fioGetAttrib(spec, &attrib, 0) == 0 && fioIsSymlinkAttrib(&attrib))
        return 0;
    return rc;
}

int baReportFailed(backupPrivObject_t *obj, fileSpec_t *spec, const Attrib *attrib, int rc) {
    // Without a callback the answer is 140, the same one that lets FilterObjList go on. The
    // failure is not counted here; failEntry calls AddFailCount itself before reporting.
    if (obj == nullptr || obj->callback == nullptr)
        return 140;
    TxnBlock block{};
    block.txnType = 1;
    block.retries = 0;
    block.fileSpec = spec;
    if (attrib != nullptr)
        block.attrib = *attrib;
    block.txnRc = rc;
    return obj->callback(TXN_CB_FAILED, &block, obj->callbackData);
}

// Only a platform with system objects has a system drive to prepare; its
// client file-space entry would carry the system-drive flag and its options
// BACKUPREGISTRY.  This platform has neither, so nothing is prepared.
int PrepareSystemDrive(backupSpec *, const _CorrCInfo *, backupPrivObject_t *) {
    constexpr unsigned kSystemObjects = 0x20;
    if (!IsSupportedObjType(kSystemObjects))
        return 0;
    // A platform with system objects but neither the entry's flag nor the
    // option has no system drive either.
    return 0;
}
