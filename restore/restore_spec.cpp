// The restore specification: creation in its own or a shared pool, the
// default filling, the string setters, the copy and the set-ups by object
// type that run before a request.
#include "restore/restore_spec.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "restore/restore_obj.h"
#include "session/session_object.h"
#include "taskstatus/journal_client.h"
#include "verbs/object_set_verbs.h"

// Builds the description of what a restore request selects and where it goes, and finishes it
// before the request is made. new_RestoreSpec places it in a memory pool, initDefaultSpec and the
// string setters fill it with pool copies of names, and the set-ups by object type choose the
// selection flags. rmInitFinalSpec comes last, as it derives states from those flags and passes
// them to the restore object. At the end, rmDestroyRestSpec must run before delete_RestoreSpec,
// which does not release file specifications and may destroy the pool holding the specification
// itself.
static const char trSrcFile[] = __FILE_NAME__;

// Kilobytes of an own pool.
static constexpr unsigned RS_POOL_KB = 4;

// Passing -1 makes a pool that belongs to the specification; with any other number the pool stays
// the caller's, and delete_RestoreSpec leaves it alone.
RestoreSpec_t *new_RestoreSpec(int pool) {
    bool ownPool = pool == -1;
    if (ownPool) {
        pool = VUDP_CREATE(RS_POOL_KB);
        if (pool <= 0) {
            TRACE(TR_GENERAL, "new_RestoreSpec: Error allocating memory pool\n");
            return nullptr;
        }
    }
    unsigned size = sizeof(RestoreSpec_t) + sizeof(int32_t) + 6;
    auto *block = static_cast<uint8_t *>(mpAlloc(pool, size));
    if (block == nullptr) {
        TRACE(TR_GENERAL, "new_RestoreSpec: Memory Allocation failure\n");
        if (ownPool)
            VUDP_DESTROY(pool);
        return nullptr;
    }
    memset(block, 0, size);
    auto *spec = reinterpret_cast<RestoreSpec_t *>(block);
    spec->ownsPool = reinterpret_cast<int32_t *>(block + sizeof(RestoreSpec_t));
    spec->initDefaultSpec = initDefaultSpec;
    spec->setObjectSetName = setObjectSetName;
    spec->setVMName = setVMName;
    spec->setVMObjinfo = setVMObjinfo;
    spec->setRegHiveName = setRegHiveName;
    spec->setRegSubKeyName = setRegSubKeyName;
    spec->setRegSavePath = setRegSavePath;
    spec->copySpec = copySpec;
    spec->memPool = pool;
    *spec->ownsPool = ownPool ? 1 : 0;
    TRACE(TR_GENERAL, "new_RestoreSpec: Allocated %d bytes for restore spec.\n",
          (int)(sizeof(RestoreSpec_t) + sizeof(int32_t)));
    return spec;
}

// fileSpecsInPool decides who frees: separate duplicates are deleted here, while pool copies and
// those borrowed through copySpec are merely forgotten.
void rmDestroyRestSpec(RestoreSpec_t *spec) {
    if (spec == nullptr)
        return;
    // Copies in the restore specification's pool go with the pool.
    if (!spec->fileSpecsInPool) {
        fmDeleteFileSpec(spec->srcSpec);
        fmDeleteFileSpec(spec->destSpec);
    }
    spec->srcSpec = nullptr;
    spec->destSpec = nullptr;
    spec->fileSpecsInPool = 0;
}

void delete_RestoreSpec(RestoreSpec_t *spec) {
    if (spec == nullptr)
        return;
    if (spec->vssComponentList != nullptr) {
        delete_LinkedList(spec->vssComponentList);
        spec->vssComponentList = nullptr;
    }
    if (spec->deleteList != nullptr) {
        delete_LinkedList(spec->deleteList);
        spec->deleteList = nullptr;
    }
    if (spec->msgInsert != nullptr) {
        VUD_FREE(spec->msgInsert);
        spec->msgInsert = nullptr;
    }
    if (spec->msgInsertExtra != nullptr) {
        VUD_FREE(spec->msgInsertExtra);
        spec->msgInsertExtra = nullptr;
    }
    // The specification lies in this pool, so nothing may touch it afterwards. In a shared pool
    // its memory stays until that pool is destroyed.
    if (spec->ownsPool != nullptr && *spec->ownsPool == 1 && spec->memPool != -1)
        VUDP_DESTROY(spec->memPool);
}

static char *poolCopy(int pool, const char *text) {
    return mpStrDup(pool, text != nullptr ? text : "");
}

// Meant for a fresh specification, because list, message and file specification pointers are
// overwritten without being freed. An inPool of 1 copies src and dest into the pool; other values
// make duplicates that rmDestroyRestSpec must delete.
int initDefaultSpec(RestoreSpec_t *spec, Sess_o *session, fileSpec_t *src, fileSpec_t *dest,
                    func_t func, int inPool) {
    if (spec == nullptr)
        return RP_RC_BAD_ARG;
    const char *node = "";
    const char *owner = "";
    if (session != nullptr) {
        const char *asNode = session->sessGetString(75);
        // The session's string 75 replaces its own node name only if value 61 is 2 and the string
        // is not empty.
        if (session->sessGetUint8(61) == 2 && asNode != nullptr && *asNode != '\0')
            node = asNode;
        else
            node = session->nodeName;
        owner = session->sessGetString(8);
    }
    spec->nodeName = poolCopy(spec->memPool, node);
    spec->owner = poolCopy(spec->memPool, owner);
    if (spec->nodeName == nullptr || spec->owner == nullptr)
        return RP_RC_NO_MEMORY;
    spec->func = func;
    spec->typeSelect2 = 1;
    spec->confirm = 1;
    spec->singleObject = 0;
    spec->subRequest = 0;
    spec->processLAN = 0;
    dateSetMinusInfinite(&spec->restartTimestamp);
    spec->uncDest = 0;
    spec->vssComponentList = nullptr;
    spec->deleteList = nullptr;
    spec->msgInsert = nullptr;
    spec->msgInsertExtra = nullptr;
    spec->vssMode = 0;
    spec->componentFlags = 0;
    spec->retentionEventType = 0;
    spec->fileCopySource = nullptr;
    spec->fileCopyDest = nullptr;
    spec->mailDbName = nullptr;
    if (inPool == 1) {
        spec->srcSpec = src != nullptr ? fmMPCopyFileSpec(spec->memPool, src) : nullptr;
        spec->destSpec = dest != nullptr ? fmMPCopyFileSpec(spec->memPool, dest) : nullptr;
        // Set before the check, so that cleaning up after a half-failed copy does not delete pool
        // memory as a separate allocation.
        spec->fileSpecsInPool = 1;
        if ((src != nullptr && spec->srcSpec == nullptr) ||
            (dest != nullptr && spec->destSpec == nullptr))
            return RP_RC_NO_MEMORY;
        return 0;
    }
    return rmSetFilespecs(spec, src, dest);
}

// Overwrites both pointers without deleting what they held, so rmDestroyRestSpec has to run first
// when the old ones were duplicates. If one duplicate fails, the other stays attached for that
// function to delete.
int rmSetFilespecs(RestoreSpec_t *spec, fileSpec_t *src, fileSpec_t *dest) {
    spec->fileSpecsInPool = 0;
    spec->srcSpec = src != nullptr ? fmFileSpecDup(src) : nullptr;
    spec->destSpec = dest != nullptr ? fmFileSpecDup(dest) : nullptr;
    if ((src != nullptr && spec->srcSpec == nullptr) ||
        (dest != nullptr && spec->destSpec == nullptr))
        return RP_RC_NO_MEMORY;
    return 0;
}

// Null and empty text both clear the field. A replaced text stays in the pool until the pool goes,
// and a failed copy leaves the old value in place.
static int setPoolString(RestoreSpec_t *spec, char **field, const char *text) {
    if (text == nullptr || *text == '\0') {
        *field = nullptr;
        return 0;
    }
    char *copy = mpStrDup(spec->memPool, text);
    if (copy == nullptr)
        return RP_RC_NO_MEMORY;
    *field = copy;
    return 0;
}

int setObjectSetName(RestoreSpec_t *spec, const char *text) {
    return setPoolString(spec, &spec->objectSetName, text);
}
int setRegHiveName(RestoreSpec_t *spec, const char *text) {
    return setPoolString(spec, &spec->regHiveName, text);
}
int setRegSubKeyName(RestoreSpec_t *spec, const char *text) {
    return setPoolString(spec, &spec->regSubKeyName, text);
}
int setRegSavePath(RestoreSpec_t *spec, const char *text) {
    return setPoolString(spec, &spec->regSavePath, text);
}
int setVMName(RestoreSpec_t *spec, const char *text) {
    return setPoolString(spec, &spec->vmName, text);
}

int setVMObjinfo(RestoreSpec_t *spec, uint32_t length, const uint8_t *bytes) {
    if (length == 0 || bytes == nullptr) {
        spec->vmObjInfo = nullptr;
        spec->vmObjInfoLen = 0;
        return 0;
    }
    auto *copy = static_cast<uint8_t *>(mpAlloc(spec->memPool, length));
    if (copy == nullptr)
        return RP_RC_NO_MEMORY;
    memcpy(copy, bytes, length);
    // Pointer and length change together and only after the copy succeeded, so a failure leaves
    // the previous pair in place.
    spec->vmObjInfo = copy;
    spec->vmObjInfoLen = length;
    return 0;
}

// A shallow copy: names still point into the source's pool, so that pool must outlive the copy.
int copySpec(RestoreSpec_t *to, const RestoreSpec_t *from) {
    if (to == nullptr || from == nullptr)
        return RP_RC_BAD_ARG;
    // The assignment would replace these too, and deleting the copy could then destroy the
    // source's pool.
    int pool = to->memPool;
    int32_t *owns = to->ownsPool;
    *to = *from;
    to->memPool = pool;
    to->ownsPool = owns;
    // The file specifications stay the source's: the copy never deletes them.
    to->fileSpecsInPool = 1;
    return 0;
}

void restSpecListDestructor(void *element) {
    auto *e = static_cast<RestoreSpecList_t *>(element);
    if (e == nullptr)
        return;
    if (e->text1 != nullptr)
        VUD_FREE(e->text1);
    fmDeleteFileSpec(e->spec);
    if (e->text2 != nullptr)
        VUD_FREE(e->text2);
    if (e->text3 != nullptr)
        VUD_FREE(e->text3);
    VUD_FREE(e);
}

// Types 2 and 4 select a whole tree and type 1 a single object; any other type is just recorded
// and the flags stay as they were.
int rmSetSpecByObjType(RestoreSpec_t *spec, uint32_t objType) {
    spec->objType = objType;
    if (objType == 2 || objType == 4) {
        spec->treeSelect = 1;
        spec->singleTree = 1;
        spec->subdirs = 1;
        spec->typeSelect1 = spec->typeSelect2 = objType == 4 ? 1 : 0;
        if (spec->srcSpec != nullptr) {
            std::string ll = spec->srcSpec->dirDelimiterStr;
            ll += gStrOSAnyMatch;
            if (fmSetFileName(spec->srcSpec, ll.c_str()) != 0)
                return RP_RC_NO_MEMORY;
        }
    } else if (objType == 1) {
        spec->treeSelect = spec->singleTree = spec->subdirs = 0;
        spec->typeSelect1 = spec->typeSelect2 = 0;
        spec->singleObject = 1;
    }
    return 0;
}

int rmInitSysObjSpec(RestoreSpec_t *spec, uint32_t objType, int withAttrib) {
    spec->objType = objType;
    spec->typeSelect1 = spec->typeSelect2 = 0;
    if (withAttrib) {
        auto *attrib = static_cast<Attrib *>(mpAlloc(spec->memPool, sizeof(Attrib)));
        if (attrib == nullptr)
            return RP_RC_NO_MEMORY;
        memset(attrib, 0, sizeof *attrib);
        spec->singleAttrib = attrib;
    }
    // The arguments are treeSelect, singleTree, filesOnly and subdirs in that order; type 256, for
    // example, sets all but filesOnly. A type without a case keeps the flags it came with.
    auto set = [spec](int tree, int single, int files, int subdirs) {
        spec->treeSelect = tree;
        spec->singleTree = single;
        spec->filesOnly = files;
        spec->subdirs = subdirs;
    };
    switch (objType) {
    case 32: case 64: case 128: case 512: case 0x4000: case 0x10000: case 0x20000: case 0x40000:
        set(1, 0, 1, 0);
        break;
    case 256: case 4096: case 8192:
        set(1, 1, 0, 1);
        break;
    case 2048:
        set(0, 1, 1, 0);
        break;
    case 0x8000: case 0x200000:
        set(0, 0, 1, 1);
        break;
    default:
        break;
    }
    return 0;
}

// Shortens the path by one component at a time until it names an existing directory. With only
// /data present, /data/a/b is cut to /data/a and then /data, giving 5. A plain file does not
// count, and a relative path without an existing part gives 0.
uint32_t rsExistingPrefixLen(const char *path) {
    if (path == nullptr)
        return 0;
    std::string p = path;
    while (!p.empty()) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return (uint32_t)p.size();
        size_t cut = p.find_last_of('/');
        if (cut == std::string::npos)
            return 0;
        // Cutting at 0 would empty the string, so /x becomes / and gives 1; if / itself fails the
        // test, returning ends a loop that could not shorten it further.
        if (cut == 0) {
            // Only the root is left.
            if (p.size() == 1)
                return 0;
            p = "/";
        } else {
            p.resize(cut);
        }
    }
    return 0;
}

// Needs the file specifications and selection flags in place. A null restObj is allowed: the
// process options then apply and only the specification is completed.
int rmInitFinalSpec(RestorePrivObject_t *restObj, RestoreSpec_t *spec) {
    if (spec == nullptr)
        return RP_RC_BAD_ARG;
    if (spec->func >= 19 && spec->func <= 21) {
        spec->journalHandle = nullptr;
        return 0;
    }
    Sess_o *session = restObj != nullptr ? restObj->session : nullptr;
    bool keepJournal = false;
    // The journal handle survives only for func 0 without a destination, and only if the contact
    // succeeds with a state up to journalInvalidActive; that comparison depends on the
    // enumerators' order.
    if (spec->func == 0 && spec->destSpec == nullptr && spec->journalHandle != nullptr) {
        jnlFlag state = FSNotJournaled;
        const char *server = session != nullptr ? session->sessGetString(34) : "";
        int rc = jnlContact(static_cast<Comm_p *>(spec->journalHandle), nullptr, server,
                            spec->nodeName != nullptr ? spec->nodeName : "", spec->srcSpec, 0,
                            &state);
        keepJournal = rc == 0 && state <= journalInvalidActive;
    }
    if (!keepJournal)
        spec->journalHandle = nullptr;

    uint8_t activeState;
    if (spec->anyState) {
        spec->inactive = 1;
        activeState = RP_STATE_ANY;
    } else {
        activeState = spec->inactive ? RP_STATE_ANY : RP_STATE_ACTIVE;
    }
    clientOptions *opts = rmClientOptions(session);
    spec->followSymbolic = opts != nullptr && opts->followsymbolic != 0 ? 1 : 0;
    // For 13 and 15 activeSelect overrides the state found above. The last branch sets subdirs, so
    // it must precede the filesOnly test: with treeSelect 1 and subdirs 0, an activeSelect of 2
    // keeps filesOnly from being forced.
    if (spec->func == 13 || spec->func == 15) {
        if (spec->activeSelect == 0) {
            activeState = RP_STATE_ACTIVE;
        } else if (spec->activeSelect == 1) {
            activeState = RP_STATE_INACTIVE;
        } else {
            activeState = RP_STATE_ANY;
            spec->subdirs = 1;
        }
    }
    if ((spec->func == 13 || spec->func == 15 || spec->func == 2) &&
        (spec->treeSelect == 0 || spec->subdirs == 0))
        spec->filesOnly = 1;
    // The first flag set wins: dirsOnly together with a forced filesOnly still gives 2,
    // directories.
    uint8_t objectType = spec->specialType ? RP_OBJ_SPECIAL
                         : spec->dirsOnly  ? RP_OBJ_DIRS
                         : spec->filesOnly ? RP_OBJ_FILES
                                           : RP_OBJ_ANY;
    if (restObj != nullptr) {
        restObj->activeState = activeState;
        restObj->objectType = objectType;
    }
    // The directory tree of restored directories is made by the list builder
    // that collects directories (the in-memory tree of the file layer).

    if (spec->func == 11 || spec->func == 17)
        return 0;
    if (spec->destSpec == nullptr && spec->uncDest && spec->srcSpec != nullptr &&
        spec->srcSpec->bFsIsLocal == 0)
        return 0;
    fileSpec_t *base = spec->destSpec != nullptr ? spec->destSpec : spec->srcSpec;
    if (base == nullptr) {
        spec->existingPrefixLen = 0;
        return 0;
    }
    const char *full = fmGetFullPath(base);
    if (full == nullptr)
        return RP_RC_NO_MEMORY;
    // Without the trailing delimiter an existing /data/x/ counts as 7, not 8; a lone / is kept.
    std::string dir = full;
    // A destination that names a directory ends in its delimiter.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    spec->existingPrefixLen = rsExistingPrefixLen(dir.c_str());
    return 0;
}
