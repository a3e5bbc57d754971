/*
 * Makes sure the directories above an object reach the server along with it, and settles per
 * object whether it is encrypted and whether client-side deduplication applies. Directories
 * already dealt with are kept in one tree per file space; solving a path finds each level the tree
 * lacks, binds it, asks the server about it and queues it on the producer when the server has
 * none. The trees hang off a record per producer in a process-wide registry, which also holds the
 * status callback used for reports and for obtaining a key. That callback has to be set before
 * solving or asking for a key, because without it reports are dropped and a needed key cannot be
 * requested. Forgetting the producer's decisions ends the life of its record.
 */
#include "backup/missing_dirs.h"

#include <cstring>
#include <string>

#include "backup/backup_spec.h"
#include "backup/txn_producer.h"
#include "fileio/backup_group.h"
#include "fileio/dir_tree.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_platform_results.h"
#include "fileio/obj_query.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "options/binding.h"
#include "options/option_manager.h"
#include "options/option_object.h"
#include "platform/threads.h"
#include "restore/incl_excl.h"
#include "session/process_identity.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "transforms/crypto.h"
#include "transforms/key_ring.h"
#include "verbs/object_set_verbs.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint8_t OBJ_STATE_ACTIVE = 1;
constexpr uint8_t QRY_ORDERING_ON = 1;
constexpr uint8_t BIND_MODE_BACKUP = 0;
constexpr uint8_t BIND_MODE_ARCHIVE = 3;

// Include-exclude categories.
constexpr uint8_t IE_ENCRYPTION = 12;
constexpr uint8_t IE_DEDUP = 22;

// Server functions.
constexpr uint8_t SRV_FUNC_ARCHIVE_OWNER = 9;
constexpr uint8_t SRV_FUNC_FILES_ONLY = 18;
constexpr uint8_t SRV_FUNC_TRANSPARENT_ENCRYPTION = 40;
constexpr uint8_t SRV_FUNC_CLIENT_DEDUP = 46;

constexpr int KIND_DIRECTORY = 2;        // tlBackObj: a directory
constexpr int KIND_ARCHIVE_DIR = 29;     // tlArchFile: a directory of an archive
constexpr int KIND_ARCHIVE_AGAIN = 36;   // tlArchFile: a directory archived again

// The sparse trees of one producer: one directory tree per file space.
struct sparseNode {
    sparseNode *next;
    uint32_t fsID;
    dirTree_t tree;
};

// One record per producer, linked into the registry on first use and freed by tlForgetDecisions.
// Destroying the trees leaves the record itself, so the callback outlives a tree failure.
struct sparseState {
    sparseState *next;
    txnProducerObject_t *producer;
    // The zeroed allocation would leave 0 here, which destroyTrees and treeOf would take for an
    // existing pool, so stateOf sets -1 explicitly.
    int pool; // -1 while there is none
    sparseNode *head;
    int firstArchiveDir; // report each directory sent (code 68) while set
    baStatusCallback_t callback; // the producer's status callback and its data
    void *callbackData;
    // Holds the file space name with the missing directory's path written directly behind it;
    // tlSolveSparseTree works on the second part through a pointer into this buffer.
    char dirPath[DT_PATH_BUF_SIZE * 2];
};

MutexDesc *registryMutex() {
    // A function-local static is initialised once even when several threads arrive together, so
    // the registry needs no separate set-up call.
    static MutexDesc *m = pkCreateMutex();
    return m;
}
sparseState *registry = nullptr;

// The producer's state, made on first use when make is set.
sparseState *stateOf(txnProducerObject_t *producer, bool make) {
    // Lookup and insertion share one hold of the mutex, otherwise two threads could each add a
    // record for the same producer. The mutex covers the registry's links only: the record is used
    // after the release, so a producer must not be forgotten while another thread still works with
    // its record.
    pkAcquireMutex(registryMutex());
    sparseState *s = registry;
    while (s != nullptr && s->producer != producer)
        s = s->next;
    if (s == nullptr && make) {
        s = static_cast<sparseState *>(VUD_CALLOC(1, sizeof(sparseState)));
        if (s != nullptr) {
            s->producer = producer;
            s->pool = -1;
            s->firstArchiveDir = 1;
            s->next = registry;
            registry = s;
        }
    }
    pkReleaseMutex(registryMutex());
    return s;
}

void destroyTrees(sparseState *s) {
    if (s == nullptr || s->head == nullptr)
        return;
    // The nodes are allocated from the pool, so the trees they point to must be destroyed before
    // the pool takes the nodes away.
    for (sparseNode *n = s->head; n != nullptr; n = n->next)
        if (n->tree != nullptr)
            dtDestroy(n->tree);
    s->head = nullptr;
    if (s->pool != -1)
        vudpDestroy(s->pool, __FILE__, __LINE__);
    s->pool = -1;
}

// The tree of the file spec's file space, made when missing.
dirTree_t treeOf(sparseState *s, const fileSpec_t *spec) {
    // File spaces are told apart by fsID alone; the name in spec->fs only matters when the tree is
    // created.
    for (sparseNode *n = s->head; n != nullptr; n = n->next)
        if (n->fsID == spec->fsID)
            return n->tree;
    if (s->pool == -1) {
        s->pool = vudpCreate(4, __FILE__, __LINE__);
        if (s->pool == -1)
            return nullptr;
    }
    auto *n = static_cast<sparseNode *>(mpAlloc(s->pool, sizeof(sparseNode)));
    if (n == nullptr)
        return nullptr;
    // The node is linked only once its tree exists, so a failed dtCreate leaves no entry without a
    // tree in the list. The unused node stays in the pool until that is destroyed.
    n->fsID = spec->fsID;
    n->tree = dtCreate(spec->fsID, spec->fs != nullptr ? spec->fs : "");
    if (n->tree == nullptr)
        return nullptr;
    n->next = s->head;
    s->head = n;
    return n->tree;
}

int caseSensitive(const fileSpec_t *spec) {
    return spec->bIsFSCaseSensitive != 0 ? 1 : 0;
}

// The query of one missing directory under the producer's session lock,
// with the session reopened while the connection is lost.
int queryDirectory(txnProducerObject_t *producer, Sess_o *session, uint8_t kind,
                   fileSpec_t *copy, const char *owner, const char *description, Attrib *attrib,
                   ServerAttrib *serverAttrib) {
    txnFuncSpecInfo_t *info = producer->funcInfo;
    hlGroupFinder groups{};
    const hlGroupFinder *finder = nullptr;
    // Group lookup is offered only when the producer carries a group table; otherwise the query
    // gets a null finder. The finder is a local that must stay valid for every retry of the loop
    // below.
    if (info != nullptr && info->groupTable != nullptr) {
        groups.groupTable = info->groupTable;
        groups.groupIdOf = gtGroupIdOf;
        finder = &groups;
    }
    uint32_t backupType = info != nullptr ? static_cast<uint32_t>(info->requestType) : 0;
    int rc;
    // Codes below -49 count as a lost connection; -49 and above go back to the caller. For
    // example, a query answering -50 leads to ReopenSess, which is repeated while it too answers
    // below -49; a 0 from it runs the query again, and any other code ends the call. The session
    // lock is released before reopening and taken afresh for each query.
    for (;;) {
        tlProducerSessLock(producer->txnQueue, session);
        rc = hlQryOneObj(session, kind, copy, OBJ_STATE_ACTIVE, session->sessGetString(5), owner,
                         QRY_ORDERING_ON, attrib, serverAttrib, description, finder, backupType);
        session->sessLock(FREELOCK);
        if (rc >= -49)
            return rc;
        int reopen;
        do
            reopen = ReopenSess(session, tlHandleReopenCallBackProd, producer->priv);
        while (reopen < -49);
        if (reopen != 0)
            return reopen;
    }
}

// Passes a temporary block to the producer's callback, so the block is valid only during the call.
// The callback's answer is ignored, and nothing happens when the producer has no record or no
// callback.
void report(txnProducerObject_t *producer, int code, fileSpec_t *spec, Attrib *attrib) {
    sparseState *s = stateOf(producer, false);
    baStatusCallback_t cb = s != nullptr ? s->callback : nullptr;
    if (cb == nullptr)
        return;
    TxnBlock block{};
    block.txnType = 1;
    block.fileSpec = spec;
    if (attrib != nullptr)
        block.attrib = *attrib;
    cb(code, &block, s->callbackData);
}

} // namespace

// Drops the trees but keeps the record and callback; the next insertion or solve starts with a
// new, empty tree.
void SpTrDestroy(txnProducerObject_t *producer) {
    sparseState *s = stateOf(producer, false);
    if (s != nullptr)
        destroyTrees(s);
}

void tlForgetDecisions(txnProducerObject_t *producer) {
    sparseState *s = stateOf(producer, false);
    if (s == nullptr)
        return;
    destroyTrees(s);
    pkAcquireMutex(registryMutex());
    // Walking the address of each link lets the first record and a later one be unlinked the same
    // way. The record is freed only after it is out of the registry, so no lookup can find freed
    // memory.
    for (sparseState **p = &registry; *p != nullptr; p = &(*p)->next)
        if (*p == s) {
            *p = s->next;
            break;
        }
    pkReleaseMutex(registryMutex());
    VUD_FREE(s);
}

int tlSetDecisionCallback(txnProducerObject_t *producer, baStatusCallback_t callback,
                          void *data) {
    // Creates the record if needed, so this may be called before any directory is added. A later
    // call replaces the earlier callback and its data.
    sparseState *s = stateOf(producer, true);
    if (s == nullptr)
        return 102;
    s->callback = callback;
    s->callbackData = data;
    return 0;
}

int tlSparseTreeCount(txnProducerObject_t *producer) {
    // Counts file spaces, not directories, and does not create a record for an unknown producer.
    sparseState *s = stateOf(producer, false);
    int n = 0;
    if (s != nullptr)
        for (sparseNode *t = s->head; t != nullptr; t = t->next)
            n++;
    return n;
}

int tlAddToSparseTree(txnProducerObject_t *producer, fileSpec_t *spec, Attrib *attrib) {
    if (producer == nullptr || spec == nullptr)
        return 109;
    // Only the spec's hl is inserted, not its ll; a null hl counts as the empty path.
    return tlAddPathToSparseTree(producer, spec, spec->hl != nullptr ? spec->hl : "", attrib);
}

int tlAddPathToSparseTree(txnProducerObject_t *producer, fileSpec_t *spec, const char *path,
                          Attrib *attrib) {
    if (producer == nullptr || spec == nullptr || path == nullptr)
        return 109;
    sparseState *s = stateOf(producer, true);
    if (s == nullptr)
        return 102;
    dirTree_t tree = treeOf(s, spec);
    int rc = tree != nullptr
                 ? dtInsDir(tree, path, attrib, nullptr, attrib != nullptr ? attrib->objSize : 0)
                 : 102;
    // Both 0 and 1 from dtInsDir are accepted and reported as 0. Anything else discards the trees
    // of all the producer's file spaces, not just this one, and is answered as 102 whatever the
    // original code was.
    if (rc != 0 && rc != 1) {
        destroyTrees(s);
        return 102;
    }
    return 0;
}

int tlSolveSparseTree(txnProducerObject_t *producer, Sess_o *session, backupSpec *request,
                      uint8_t kind, const char *description, fileSpec_t *spec) {
    // Answers 109 for a missing producer, session or file spec, 2 for an unknown kind, 102 when
    // memory or a tree fails, and otherwise the code of the query or of the queueing call that
    // stopped the loop. A null spec falls back to the request's own.
    if (producer == nullptr || session == nullptr)
        return 109;
    if (spec == nullptr)
        spec = request != nullptr ? request->fileSpec : nullptr;
    if (spec == nullptr)
        return 109;
    if (kind != SPARSE_KIND_BACKUP && kind != SPARSE_KIND_ARCHIVE)
        return 2;
    sparseState *s = stateOf(producer, true);
    if (s == nullptr)
        return 102;
    dirTree_t tree = treeOf(s, spec);
    if (tree == nullptr) {
        destroyTrees(s);
        return 102;
    }
    const bool archive = kind == SPARSE_KIND_ARCHIVE;
    const char *path = spec->hl != nullptr ? spec->hl : "";
    snprintf(s->dirPath, sizeof s->dirPath, "%s", spec->fs != nullptr ? spec->fs : "");
    // With file space "/home", tmpl points at offset 5 of dirPath, and the finder may use the
    // remaining size less 5. When it writes "/a/b" there, dirPath as a whole reads "/home/a/b".
    char *tmpl = s->dirPath + strlen(s->dirPath);
    const unsigned tmplSize = static_cast<unsigned>(sizeof s->dirPath - (tmpl - s->dirPath));
    TRACE(TR_TXN, "SolveSparseTree: Calling dtFindMissingdir with: dirpath '%s' template '%s'\n",
          s->dirPath, path);
    int rc = 0;
    // Each pass settles one missing level, then asks the finder again; the loop ends when it
    // reports no further missing directory.
    while (dtFindMissingDir(tree, path, tmpl, tmplSize, caseSensitive(spec)) == DT_RC_MISSING_DIR) {
        fileSpec_t *copy = fmFileSpecDup(spec);
        if (copy == nullptr) {
            rc = 102;
            break;
        }
        // The missing directory: its parent path and its last name.
        char *slash = strrchr(tmpl, '/');
        // The name keeps its leading slash: "/a/b" splits into parent "/a" and name "/b", while
        // "/a" gives an empty parent and name "/a". Without a slash the whole text is the name.
        const char *name = slash != nullptr ? slash : tmpl;
        std::string parent(tmpl, static_cast<size_t>(name - tmpl));
        fmSetPathName(copy, parent.c_str());
        fmSetFileName(copy, name);
        Attrib attrib{};
        // A directory whose attributes cannot be read ends the solve with 0 rather than an error.
        // It has not been inserted yet, so a later solve meets it again.
        if (fioGetAttrib(copy, &attrib, 0) != 0) {
            fmDeleteFileSpec(copy);
            rc = 0;
            break;
        }
        uint8_t bindMode = archive ? BIND_MODE_ARCHIVE : BIND_MODE_BACKUP;
        // System objects are bound by full name and type, other directories by the directory rule.
        // This comes before the insertion and the sending, since both take the same attrib.
        if (copy->systemObjectType != 0)
            pbFileBind(session->policy, fmGetFullName(copy), &attrib, bindMode,
                       copy->systemObjectType, 0);
        else
            pbDirBind(session->policy, &attrib, bindMode);
        TRACE(TR_TXN, "SolveSparseTree: bound '%s%s'\n", parent.c_str(), name);
        // Inserting the level is what moves the loop forward; without it the finder would return
        // the same directory again. It happens before the server is asked, so the level counts as
        // known whatever the server answers.
        int ins = dtInsDir(tree, tmpl, &attrib, nullptr, 0);
        if (ins != 0 && ins != 1) {
            fmDeleteFileSpec(copy);
            destroyTrees(s);
            return 102;
        }
        // A backup query matches any owner. An archive query is limited to the session's own name,
        // and if the server lacks the owner function no query is made and q takes the fixed value
        // 2.
        const char *owner = gStrOSAnyMatch;
        bool query = true;
        char archOwner[65] = {};
        if (archive) {
            if (session->sessTestFuncMap(SRV_FUNC_ARCHIVE_OWNER)) {
                snprintf(archOwner, sizeof archOwner, "%s", session->sessGetString(8));
                owner = archOwner;
            } else {
                query = false;
            }
        }
        ServerAttrib serverAttrib{};
        Attrib serverObj{};
        int q = query ? queryDirectory(producer, session, kind, copy, owner, description,
                                       &serverObj, &serverAttrib)
                      : 2;
        // A directory the server already holds needs nothing for a backup. For an archive it is
        // archived again, with the server attributes just found, if the server has the files-only
        // function.
        if (q == 0) {
            if (archive && session->sessTestFuncMap(SRV_FUNC_FILES_ONLY)) {
                tlSetSparseTree(producer, 0);
                rc = tlArchFile(producer, KIND_ARCHIVE_AGAIN, request, &attrib, &serverAttrib,
                                description, copy);
                tlSetSparseTree(producer, 1);
            }
        } else if (q == HL_RC_ALREADY_MEMBER) {
            TRACE(TR_TXN, "SolveSparseTree queuing ID %llu, for %s%s\n",
                  static_cast<unsigned long long>(serverAttrib.objId), copy->hl, copy->ll);
            // Only the object id is queued, tied to the copy's group leader; the directory itself
            // is not sent again. The callback gets the group-member code first, then the processed
            // one.
            rc = tlInsertObjId(producer, serverAttrib.objId, copy->groupLeaderId);
            report(producer, TXN_CB_GROUP_MEMBER, copy, &attrib);
            report(producer, TXN_CB_PROCESSED, copy, &attrib);
        } else if (q == HL_RC_NOT_FOUND) {
            TRACE(TR_TXN, "SolveSparseTree: sending missing directory '%s%s'\n", copy->hl,
                  copy->ll);
            // The sparse tree is switched off just for the queueing below and must be switched on
            // again on every way through, so this branch has no early return.
            tlSetSparseTree(producer, 0);
            // In an archive only the first directory of a transaction is reported: with no items
            // queued the flag is set, the directory is reported and sent, and the flag is cleared,
            // so the next one, with an item now queued, stays silent. A backup does not clear the
            // flag.
            if (archive && tlGetItemCount(producer) == 0)
                s->firstArchiveDir = 1;
            if (s->firstArchiveDir)
                report(producer, TXN_CB_PROCESSED, copy, &attrib);
            if (!archive) {
                rc = tlBackObj(producer, KIND_DIRECTORY, request, &attrib, copy);
            } else if (request != nullptr && request->txnFilesOnly == 1 &&
                       session->sessTestFuncMap(SRV_FUNC_FILES_ONLY)) {
                // Nothing is queued here and rc stays 0, yet the level is already in the tree, so
                // it is not looked up again for the files that follow.
                TRACE(TR_TXN, "tlSolveSparseTree: Archive using V2ARCHIVE option: sending only "
                              "files.\n");
            } else {
                rc = tlArchFile(producer, KIND_ARCHIVE_DIR, request, &attrib, nullptr,
                                description, copy);
                s->firstArchiveDir = 0;
            }
            tlSetSparseTree(producer, 1);
        } else {
            rc = q;
        }
        // The copy is released before either return below, so no exit from here has to free it.
        // Only 102 also throws the trees away; other failures leave them for later solves.
        fmDeleteFileSpec(copy);
        if (rc == 102) {
            destroyTrees(s);
            return 102;
        }
        if (rc != 0)
            return rc;
    }
    return rc;
}

// ---- Encryption -------------------------------------------------------------

namespace {

int ieCategory(const char *name, uint8_t category, int exactCase, uint8_t objKind) {
    // The list comes from the calling thread's options, even if the session carries its own.
    // Without options, a list or a name the answer is 0 and no rule is consulted.
    clientOptions *opts = optGetThreadOptionP();
    if (opts == nullptr || opts->inclExcl == nullptr || name == nullptr)
        return 0;
    inclExclObj *ie = opts->inclExcl;
    return inclExclObj::checkIncludeExclude(ie, ie->fileInExList, name, category, exactCase,
                                            objKind);
}

bool aesAvailable(const clientOptions *o) {
    // AES needs both the option at 1 and bit 2 of the support map: a map of 3 qualifies, a map of
    // 1 does not. Callers fall back to the DES state otherwise.
    return o->encryptiontype == 1 && (Crypto::getEncryptionSupportMap() & 2) != 0;
}

} // namespace

void tlReleaseKeyRing(void *keyRing) {
    // For the ring handed out through FulfillKeyPasswordNeeds' keyRing argument, which then
    // belongs to the caller; null is accepted.
    if (keyRing != nullptr)
        delete_keyRingObject(static_cast<keyRingObject *>(keyRing));
}

int FulfillKeyPasswordNeeds(Sess_o *session, void **keyRing, fileSpec_t *spec,
                            txnProducerObject_t *producer, TxnBlock *item, Attrib *attrib) {
    if (session == nullptr || spec == nullptr || item == nullptr)
        return 109;
    // Cleared first so that a reused item carries no earlier decision. A return of 0 therefore
    // does not by itself mean encryption: the caller has to look at encryptKind, which stays at
    // none for files that go out unencrypted.
    item->encryptKind = ENCR_STATE_NONE;
    item->encryptKey = nullptr;
    clientOptions *o = session->options != nullptr ? session->options : optGetThreadOptionP();
    if (o == nullptr)
        return 0; // no options, no encryption statements
    const char *name = fmGetFullName(spec);
    int ie = ieCategory(name, IE_ENCRYPTION, caseSensitive(spec), 0);
    // Encryption needs an explicit include; a file no rule mentions is treated like an excluded
    // one, only without the trace.
    if (ie != MX_MODE_INCLUDE) {
        if (ie == MX_MODE_EXCLUDE)
            TRACE(TR_ENCRYPT, "FulfillKeyPasswordNeeds: file %s has been excluded for encryption\n",
                  name);
        return 0;
    }
    if (fioSkipOsEncryptedFile(attrib, spec)) {
        TRACE(TR_ENCRYPT,
              "FulfillKeyPasswordNeeds: file %s has been excluded for encryption because it is "
              "encrypted on the filesystem\n",
              name);
        return 0;
    }
    // In this mode the key comes from the session and is stored in the file spec, and also in the
    // item's spec when that is a different object. No key ring is made and encryptKey stays null;
    // a server without the function gives 996.
    if (o->encryptkey == 2) {
        if (!session->sessTestFuncMap(SRV_FUNC_TRANSPARENT_ENCRYPTION)) {
            TRACE(TR_ENCRYPT, "Encryption is not allowed.  Skipping...\n");
            return 996;
        }
        const char *key = session->sessGetString(93);
        fmSetClientEncrKey(spec, key);
        if (item->fileSpec != nullptr && item->fileSpec != spec)
            fmSetClientEncrKey(item->fileSpec, key);
        item->encryptKind = aesAvailable(o) ? ENCR_STATE_TRANSPARENT_AES : ENCR_STATE_TRANSPARENT_DES;
        return 0;
    }
    int authorised = psGetpswdA();
    if (!psCanUseEncryption(authorised, o->passwordaccess, o->encryptkey))
        return 4582;
    uint8_t state = aesAvailable(o) ? ENCR_STATE_CLIENT_AES : ENCR_STATE_CLIENT_DES;
    int rc = 0;
    keyRingObject *ring = new_keyRingObject(session, o->encryptkey, o->runasservice, &rc);
    if (ring == nullptr) {
        TRACE(TR_ENCRYPT, "FulfillKeyPasswordNeeds: error %d creating key ring.\n", rc);
        return rc != 0 ? rc : 102;
    }
    // The ring is handed over before a key is known, so the caller has to release it on the
    // failures below as well. Without a keyRing argument those failures delete it here.
    if (keyRing != nullptr)
        *keyRing = ring;
    char *key = ring->get(ring);
    // An empty stored key means one must be obtained. The refusals come first: 168 when psGetpswdA
    // gave no authority, then 4581 when the ring does not allow prompting.
    if (key == nullptr || key[0] == '\0') {
        if (!authorised) {
            if (keyRing == nullptr)
                delete_keyRingObject(ring);
            return 168;
        }
        if (ring->promptAllowed == 0) {
            if (keyRing == nullptr)
                delete_keyRingObject(ring);
            return 4581;
        }
        // The ring's buffer is lent to the callback through the item and withdrawn right after, so
        // the item does not keep a pointer into the ring. With no callback the answer is 4581; of
        // the callback's answers, 0 and 140 both go on to ring->add.
        item->txnKeyBuffer = ring->keyBuffer;
        sparseState *st = stateOf(producer, false);
        baStatusCallback_t cb = st != nullptr ? st->callback : nullptr;
        int answer = cb != nullptr ? cb(TXN_CB_KEY_NEEDED, item, st->callbackData) : 4581;
        item->txnKeyBuffer = nullptr;
        if (answer != 0 && answer != 140) {
            TRACE(TR_ENCRYPT, "error obtaining encryption key.\n");
            item->encryptKey = nullptr;
            item->encryptKind = ENCR_STATE_NONE;
            if (keyRing == nullptr)
                delete_keyRingObject(ring);
            return answer;
        }
        key = ring->add(ring);
        if (key == nullptr) {
            if (keyRing == nullptr)
                delete_keyRingObject(ring);
            return 4581;
        }
    }
    item->encryptKey = key;
    item->encryptKind = state;
    return 0;
}

// ---- Client-side deduplication ---------------------------------------------

uint8_t tlIeObjectKind(uint32_t objectType) {
    // This exact comparison must stay ahead of the mask: 2620384 is 0x27FBE0, which contains the
    // bit 0x800, so the mask test would turn the answer 4 into 3. With further bits, such as
    // 0x801, the value does fall through to 3.
    if (objectType == 0x800)
        return 4;
    if ((objectType & 2620384u) != 0)
        return 3;
    if (objectType == 0x4000000 || objectType == 0x8000000)
        return 2;
    return 0;
}

int IsIncludedDistDedup(Sess_o *session, fileSpec_t *spec, int copyGroupDeduplicate,
                        uint64_t size, Attrib *attrib, uint8_t *objectKind) {
    if (session == nullptr || spec == nullptr || session->options == nullptr)
        return 0;
    // The kind is handed back even when the answer turns out to be 0, but not when the argument
    // check above already returned.
    uint8_t kind = tlIeObjectKind(spec->systemObjectType);
    if (objectKind != nullptr)
        *objectKind = kind;
    const char *name = fmGetFullName(spec);
    const int option = session->options->deduplication != 0;
    const int dedupNode = session->sessGetUint8(96) != 0;
    const int server = session->sessTestFuncMap(SRV_FUNC_CLIENT_DEDUP) != 0;
    uint64_t minSize = DEDUP_MIN_OBJECT_SIZE;
    // The test setting can only raise the minimum; a smaller number is ignored.
    if (TEST_DEDUPMINSIZE.set && static_cast<uint64_t>(TEST_DEDUPMINSIZE.number) > minSize)
        minSize = static_cast<uint64_t>(TEST_DEDUPMINSIZE.number);
    // Strictly greater: an object of exactly the minimum size is left out.
    const int sizeOk = size > minSize;
    const int efs = fioSkipOsEncryptedFile(attrib, spec) != 0;
    const int ieDedup = ieCategory(name, IE_DEDUP, caseSensitive(spec), kind);
    const int ieEncrypt = ieCategory(name, IE_ENCRYPTION, caseSensitive(spec), 0);
    const uint64_t maxTxn = session->sessGetUint64(102);
    // Every condition must hold, and each was computed beforehand so that the trace can show them
    // all. A file selected for encryption is not deduplicated. The size must also be strictly
    // below the session's limit, so a limit of 0 excludes every object.
    const int included = option && dedupNode && server && copyGroupDeduplicate != 0 && sizeOk &&
                         !efs && ieDedup != MX_MODE_EXCLUDE && ieEncrypt != MX_MODE_INCLUDE &&
                         size < maxTxn;
    TRACE(TR_DEDUP,
          "IsIncludedDistDedup: file '%s' has been %s for DistDedup ieDistDedup: '%s' ieEncrypt: "
          "%d\noption >%d< , dedupNode >%d< , server620 >%d<, size Criteria >%d<, cgDeduplicate "
          ">%d< \n efsEncrypted >%d< objSize >%lld< maxDedupTxnSize >%lld< \n",
          name, included ? "Included" : "Excluded",
          ieDedup == MX_MODE_EXCLUDE ? "IE_EXCLUDE" : "IE_INCLUDE", ieEncrypt, option, dedupNode,
          server, sizeOk, copyGroupDeduplicate, efs, static_cast<long long>(size),
          static_cast<long long>(maxTxn));
    return included ? 1 : 0;
}
