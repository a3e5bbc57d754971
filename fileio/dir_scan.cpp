// Directory scanning: one directory (or one object) read entry by entry,
// each entry with its attributes, classified into the sorted lists of
// sub-directories and other objects that the backup, archive and query
// engines walk.
#include "fileio/dir_scan.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "fileio/dir_exclude.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/file_subsystem_info.h"
#include "fileio/fs_availability.h"
#include "fileio/corr_entry.h"
#include "foundation/fs_statistics.h"
#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/memory_pools.h"
#include "messages/event_collector.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/console_input.h"
#include "options/global_options.h"
#include "options/option_manager.h"
#include "options/policy.h"
#include "platform/acl.h"
#include "platform/file_primitives.h"
#include "platform/platform_functions.h"
#include "restore/incl_excl.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

const char *orEmpty(const char *text) {
    return text != nullptr ? text : "";
}

uint16_t kindOf(const Attrib &a) {
    return (uint16_t)((a.attrFlags & ATTRIB_KIND_FIELD) >> ATTRIB_KIND_SHIFT);
}

void setKind(Attrib &a, uint16_t kind) {
    a.attrFlags = (uint16_t)((a.attrFlags & ~ATTRIB_KIND_FIELD) | (kind << ATTRIB_KIND_SHIFT));
}

// A directory that is neither a link, a mount point nor a special directory.
bool isOrdinaryDir(const Attrib &a) {
    return (a.attrFlags & ATTRIB_FLAG_KIND_MASK) == ATTRIB_KIND_DIR && kindOf(a) <= 1;
}

bool isMountPoint(const Attrib &a) {
    uint16_t k = kindOf(a);
    return k == ATTRIB_KIND_MOUNT_A || k == ATTRIB_KIND_MOUNT_B;
}

int fsTypeOf(const fileSpec_t *spec) {
    if (spec->corrEntry != nullptr && spec->corrEntry->fsTypeCode != 0xFFFF)
        return spec->corrEntry->fsTypeCode;
    return (int)spec->fsBasicType;
}

// Reads the entry's attributes, and once more without following links
// when the target of a followed link is missing.
int readAttrib(fileSpec_t *spec, Attrib *attrib, bool follow) {
    int rc = fioGetAttrib(spec, attrib, follow ? 1 : 0);
    if (rc == RC_FIO_VANISHED && follow)
        rc = fioGetAttrib(spec, attrib, 0);
    return rc;
}

// The checks every returned name passes: its length, the locale, the
// server's limits.  0 or the entry code; the node's type word gets the bits.
int checkName(ScanHandle_t *h, S_DirEntNode *node, const char *name, size_t *nodeLength,
              const fileNameLimits *limits, int noLimit) {
    size_t len = strlen(name);
    if (len > FIO_MAX_ENTRY_NAME) {
        // Cut, traced, and reported as too long; the entry is not listed.
        node->name[0] = '/';
        memcpy(node->name + 1, name, FIO_NAME_CUT);
        node->name[FIO_NAME_CUT + 1] = '\0';
        *nodeLength = dirEntNodeLength(FIO_NAME_CUT + 1);
        node->attrib.attrFlags |= ATTRIB_TYPE_NAME_TOO_LONG;
        TRACE(TR_DIROPS,
              "fioScanDirEntry(): The name of the object '%s' is too long. Skipping object ...\n",
              node->name + 1);
        return RC_FIO_NAME_TOO_LONG;
    }
    // The entry name goes after the directory in the caller's buffer, bounded.
    unsigned base = h->pathLen;
    if ((size_t)base + 1 + len + 1 > h->pathSize) {
        node->attrib.attrFlags |= ATTRIB_TYPE_NAME_TOO_LONG;
        TRACE(TR_DIROPS, "fioScanDirEntry(): path of '%s' exceeds the path buffer\n", name);
        return RC_FIO_NAME_TOO_LONG;
    }
    if (h->scanKind == SCAN_KIND_DIRECTORY) {
        h->path[base] = '/';
        memcpy(h->path + base + 1, name, len + 1);
    }
    mbstate_t state{};
    const char *src = h->path;
    size_t wide = mbsrtowcs(nullptr, &src, 0, &state);
    if (wide == (size_t)-1 || wide > FIO_MAX_WIDE_PATH) {
        TRACE(TR_DIROPS,
              "fioScanDirEntry(): Object '%s' contains unrecognized symbols for current locale, "
              "skipping...\n",
              h->path);
        if (TR_DIROPS)
            trPrintStr(reinterpret_cast<unsigned char *>(h->path), (int)strlen(h->path),
                       static_cast<CharForm>(0));
        node->attrib.attrFlags |= ATTRIB_TYPE_NAME_LOCALE;
        return RC_FIO_NAME_UNUSABLE;
    }
    if (limits != nullptr && !noLimit) {
        if (base > FIO_MAX_DIR_PATH || len + 1 > limits->maxLlLength) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_DIROPS,
                         "fioScanDirEntry(): '%s' exceeds the server's name limits\n", h->path);
            return RC_FIO_NAME_TOO_LONG;
        }
    }
    return 0;
}

void fillNode(S_DirEntNode *node, const Attrib &attrib, const char *name, size_t *nodeLength) {
    node->next = nullptr;
    node->attrib = attrib;
    node->state = 0;
    size_t len = strlen(name);
    if (len > FIO_MAX_ENTRY_NAME)
        len = FIO_MAX_ENTRY_NAME; // checkName cuts it further and says so
    node->name[0] = '/';
    memcpy(node->name + 1, name, len);
    node->name[len + 1] = '\0';
    *nodeLength = dirEntNodeLength(len + 1);
}

} // namespace

// ---- The scan handle -----------------------------------------------------------------------

int fioScanBegin(fileSpec_t *spec, int scanKind, char *path, unsigned pathLen, unsigned pathSize,
                 uint32_t selection, int callerValue, ScanHandle_t **handle, int noLimit,
                 const char *actualPath, unsigned actualLen) {
    auto *h = static_cast<ScanHandle_t *>(vudCalloc(1, sizeof(ScanHandle_t), __FILE_NAME__, __LINE__));
    if (h == nullptr)
        return 102;
    h->path = path;
    h->pathLen = strcmp(path, spec->dirDelimiterStr) == 0 ? 0 : pathLen;
    h->pathSize = pathSize;
    h->selection = selection;
    h->scanKind = scanKind;
    h->firstCall = 1;
    h->callerValue = callerValue;
    h->noLimit = noLimit;
    h->actualPath = actualPath;
    h->actualLen = actualLen;
    // The entries of one directory share its file space and so its type:
    // looked up once for the listing (see platform/acl.h).
    h->fsTypeMemo = new (std::nothrow) PsFsTypeMemo;
    *handle = h;
    return 0;
}

void fioScanEnd(ScanHandle_t *handle) {
    if (handle == nullptr)
        return;
    fioCloseDir(handle);
    delete handle->fsTypeMemo;
    vudFree(handle, __FILE_NAME__, __LINE__);
}

int fioOpenDir(ScanHandle_t *h) {
    std::string dir(h->path, h->pathLen);
    h->dir = opendir(dir.empty() ? "/" : dir.c_str());
    return h->dir != nullptr ? 0 : -1;
}

int fioReadDir(ScanHandle_t *h, char *buffer, unsigned size) {
    if (h->dir == nullptr || size == 0)
        return -1;
    struct dirent entry, *result = nullptr;
    if (psReadDir(h->dir, &entry, &result) != 0 || result == nullptr)
        return -1;
    snprintf(buffer, size, "%s", result->d_name);
    return 0;
}

void fioCloseDir(ScanHandle_t *h) {
    if (h != nullptr && h->dir != nullptr) {
        closedir(h->dir);
        h->dir = nullptr;
    }
}

// ---- The entry reader ---------------------------------------------------------------------

namespace {

// Opens the directory on the first call: 0 or the entry code.
int openScan(fileSpec_t *spec, ScanHandle_t *h) {
    h->firstCall = 0;
    if (fioOpenDir(h) == 0) {
        TRACE(TR_DIRDETAIL, "fioScanDirEntry: scanning '%.*s', path limit %u\n", (int)h->pathLen,
              h->path, h->pathSize);
        return 0;
    }
    int err = errno;
    int rc;
    if (err == EINVAL) {
        TRACE(TR_DIROPS, "fioScanDirEntry: opendir() returned EINVAL. Mapping to RC_ACCESS_DENIED\n");
        rc = RC_FIO_ACCESS_DENIED;
    } else {
        rc = TransErrno(err, "opendir");
    }
    if (rc != RC_FIO_ACCESS_DENIED) {
        if (fsCheckAvailability(spec, nullptr, 0, 0) != 0)
            rc = RC_FIO_FS_UNAVAILABLE;
        else if (rc == 104)
            rc = 105;
    }
    return rc;
}

// The next name of the directory other than ".", ".." and empty names, in
// entryName, opening the directory on the first call: 0, 121 at the end,
// 162 when the file system went away, or the code of a failed open.
int nextName(fileSpec_t *spec, ScanHandle_t *h, std::string &entryName) {
    if (h->firstCall) {
        int rc = openScan(spec, h);
        if (rc != 0)
            return rc;
    }
    if (h->dir == nullptr)
        return RC_FIO_FINISHED;
    if (h->onlyName != nullptr) {
        // The directory was opened as for a listing, so that a directory
        // that cannot be read fails the same way; the name is not looked
        // for among its entries.
        if (h->onlyTaken)
            return RC_FIO_FINISHED;
        h->onlyTaken = 1;
        entryName = h->onlyName;
        return 0;
    }
    for (;;) {
        struct dirent entry, *result = nullptr;
        errno = 0;
        int rc = psReadDir(h->dir, &entry, &result);
        if (rc != 0) {
            TRACE(TR_DIROPS, "fioScanDirEntry: readdir failed, errno %d\n", errno);
            return fsCheckAvailability(spec, nullptr, 0, 0) != 0 ? RC_FIO_FS_UNAVAILABLE
                                                                 : RC_FIO_FINISHED;
        }
        if (result == nullptr)
            return RC_FIO_FINISHED;
        const char *n = result->d_name;
        if (n[0] == '\0' || strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
            continue;
        entryName = n;
        return 0;
    }
}

} // namespace

int fioScanDirEntry(fileSpec_t *spec, S_DirEntNode *node, size_t *nodeLength, ScanHandle_t *h,
                    const fileNameLimits *limits, int noLimit) {
    const bool follow = (h->selection & SCAN_SEL_FOLLOW) != 0;
    PsFsTypeMemoUse memo(h->fsTypeMemo);
    if (h->scanKind == SCAN_KIND_OBJECT) {
        if (!h->firstCall)
            return RC_FIO_FINISHED;
        h->firstCall = 0;
        Attrib attrib{};
        int rc = readAttrib(spec, &attrib, follow);
        const char *ll = orEmpty(spec->ll);
        fillNode(node, attrib, ll[0] == spec->dirDelimiter ? ll + 1 : ll, nodeLength);
        if (rc != 0 && rc != RC_FIO_ACL_UNREADABLE && rc != RC_FIO_XATTR_UNREADABLE)
            return rc;
        if (isOrdinaryDir(attrib) && (h->selection & (SCAN_SEL_DIRS | SCAN_SEL_OBJECTS)) == 0)
            return RC_FIO_FINISHED;
        int nrc = checkName(h, node, node->name + 1, nodeLength, limits, noLimit);
        return nrc != 0 ? nrc : rc;
    }
    for (;;) {
        std::string name;
        int rc = nextName(spec, h, name);
        if (rc != 0)
            return rc;
        // The file specification's low-level name is the entry.
        std::string ll = std::string(spec->dirDelimiterStr) + name;
        if (fmSetFileName(spec, ll.c_str()) != 0)
            return 102;
        Attrib attrib{};
        rc = readAttrib(spec, &attrib, follow);
        // A named entry that is gone is not in the directory any more.
        if (rc == RC_FIO_VANISHED && h->onlyName != nullptr)
            return RC_FIO_FINISHED;
        fillNode(node, attrib, name.c_str(), nodeLength);
        if (rc == RC_FIO_ACCESS_DENIED) {
            int nrc = checkName(h, node, name.c_str(), nodeLength, limits, noLimit);
            return nrc != 0 ? nrc : rc;
        }
        if (rc != 0 && rc != RC_FIO_ACL_UNREADABLE && rc != RC_FIO_XATTR_UNREADABLE) {
            if (fsCheckAvailability(spec, nullptr, 0, 0) != 0)
                rc = RC_FIO_FS_UNAVAILABLE;
            checkName(h, node, name.c_str(), nodeLength, limits, noLimit);
            return rc;
        }
        const uint32_t wanted = isOrdinaryDir(attrib) ? SCAN_SEL_DIRS : SCAN_SEL_OBJECTS;
        if ((h->selection & wanted) == 0)
            continue;
        int nrc = checkName(h, node, name.c_str(), nodeLength, limits, noLimit);
        return nrc != 0 ? nrc : rc;
    }
}

// ---- Lists ---------------------------------------------------------------------------------

namespace {

// Copies a node of either kind into the pool at its length and appends it.
template <typename Node>
int insertNode(int pool, Node **head, Node **tail, const Node *node, size_t length) {
    if (pool == -1)
        return 109;
    auto *copy = static_cast<Node *>(mpAlloc(pool, (unsigned)length));
    if (copy == nullptr)
        return 102;
    memcpy(copy, node, length);
    copy->next = nullptr;
    if (*head == nullptr)
        *head = copy;
    else
        (*tail)->next = copy;
    *tail = copy;
    return 0;
}

} // namespace

int InsertNodeInList(int pool, S_DirEntNode **head, S_DirEntNode **tail, const S_DirEntNode *node,
                     size_t length) {
    return insertNode(pool, head, tail, node, length);
}

int CmpDirEntNode(const void *a, const void *b, const void *) {
    // Names of this platform's file systems are case-sensitive: byte order.
    return strcmp(static_cast<const S_DirEntNode *>(a)->name,
                  static_cast<const S_DirEntNode *>(b)->name);
}

int CmpDirEntNodeH(const void *a, const void *b, const void *) {
    return strcmp(static_cast<const S_DirEntNodeH *>(a)->name,
                  static_cast<const S_DirEntNodeH *>(b)->name);
}

namespace {

template <typename Node>
void sortList(Node **head, Node **tail, int (*cmp)(const void *, const void *, const void *)) {
    if (head == nullptr || *head == nullptr)
        return;
    *head = static_cast<Node *>(sortBinMerge(*head, cmp, nullptr));
    Node *last = *head;
    while (last->next != nullptr)
        last = last->next;
    if (tail != nullptr)
        *tail = last;
}

bool sameList(const GetDirEntryData *d) {
    return d->dirHead != nullptr && d->dirHead == d->objHead;
}

void addEvent(GetDirEntryData *d, int number, const char *name) {
    GlobalRC::Instance()->set(number);
    if (d->collector != nullptr)
        d->collector->AddEvent(number, orEmpty(d->spec->fs), orEmpty(d->spec->hl), name);
    else
        TRACE(TR_DIROPS,
              "Unable to log this event to the server. No message collector is available.\n");
}

// The last node of the directory list, for the case comparison.
const S_DirEntNode *lastDir(const GetDirEntryData *d) {
    return d->dirTail != nullptr ? *d->dirTail : nullptr;
}

int insertDir(GetDirEntryData *d) {
    size_t len = dirEntNodeLength(strlen(d->node->name));
    if (d->dirHead != nullptr)
        return InsertNodeInList(d->dirPool, d->dirHead, d->dirTail, d->node, len);
    return 0;
}

int insertObj(GetDirEntryData *d) {
    size_t len = dirEntNodeLength(strlen(d->node->name));
    if (d->objHead == nullptr)
        return 0;
    return InsertNodeInList(d->objPool, d->objHead, d->objTail, d->node, len);
}

void endScan(GetDirEntryData *d) {
    fioScanEnd(d->scan);
    d->scan = nullptr;
    if (d->node != nullptr)
        vudFree(d->node, __FILE_NAME__, __LINE__);
    d->node = nullptr;
    if (d->dirPath != nullptr)
        vudFree(d->dirPath, __FILE_NAME__, __LINE__);
    if (d->actualPath != nullptr)
        vudFree(d->actualPath, __FILE_NAME__, __LINE__);
    d->dirPath = d->actualPath = nullptr;
    if (d->work != nullptr)
        fmDeleteFileSpec(d->work);
    d->work = nullptr;
}

// The end of a build: what the scan code leaves as the build's result.
int finishBuild(GetDirEntryData *d, int code) {
    endScan(d);
    if (code == RC_FIO_FINISHED || code == 205 || code == 206)
        code = 0;
    if (code == 0) {
        if (d->sortObjects && d->objHead != nullptr)
            sortList(d->objHead, d->objTail, CmpDirEntNode);
        if (d->sortDirs && d->dirHead != nullptr && !sameList(d))
            sortList(d->dirHead, d->dirTail, CmpDirEntNode);
    }
    return code;
}

bool listedCode(int code) {
    switch (code) {
    case 0:
    case 104:
    case 106:
    case 118:
    case 119:
    case 144:
    case 166:
    case 196:
    case 199:
    case 434:
    case 438:
    case 439:
        return true;
    default:
        return false;
    }
}

bool skipsDirExclude(cliFuncState_t s) {
    return s == 3 || s == 7 || s == 8 || s == 25 || s == 26 || s == 27 || s == 33;
}

} // namespace

int CheckAddDirEntry(int *scanCode, GetDirEntryData *d) {
    int code = *scanCode;
    if (!listedCode(code)) {
        *scanCode = RC_FIO_FINISHED;
        return code;
    }
    S_DirEntNode *node = d->node;
    Attrib &a = node->attrib;
    const char *name = node->name + 1;
    bool endAfter = false;
    // 1. Codes that change.
    if (a.attrFlags & ATTRIB_TYPE_NAME_LOCALE)
        code = RC_FIO_NAME_NOT_CONVERTED;
    if (code == 144)
        code = RC_FIO_ACCESS_DENIED;
    if (code == RC_FIO_TOO_LARGE)
        addEvent(d, 14084, name);
    // 2. The actual path, the yield, the statistics.
    size_t base = strlen(d->actualPath);
    std::string actualFull = std::string(d->actualPath, base) + node->name;
    SwitchProcess(0);
    if (d->stats != nullptr) {
        if (isOrdinaryDir(a))
            d->stats->runDirCount++;
        else
            d->stats->runFileCount++;
        if (actualFull.size() > d->stats->runMaxPath)
            d->stats->runMaxPath = (uint32_t)actualFull.size();
    }
    // 3. EXCLUDE.DIR.
    const int fsType = fsTypeOf(d->spec);
    if (!d->noExclude && (code == 0 || code == 438 || code == 439)) {
        bool test = isOrdinaryDir(a) && !skipsDirExclude(d->opState);
        if ((fsType == 4 || fsType == 7) && kindOf(a) == ATTRIB_KIND_SPECIAL_DIR &&
            !(d->opState >= 25 && d->opState <= 27))
            test = true;
        uint32_t source = 0;
        if (test && fioCheckDirExclude(d->policy, actualFull.c_str(), fsType,
                                       d->spec->systemObjectType, source) == FIO_DIR_EXCLUDED) {
            TRACE(TR_INCLEXCL, "fioGetDirEntries2(): '%s' excluded by EXCLUDE.DIR\n",
                  actualFull.c_str());
            return 0;
        }
    }
    // 4. Too large for the platform, corrupted.
    if (code == 166) {
        nlfprintf(stderr, 1806, orEmpty(d->spec->fs), orEmpty(d->spec->hl), node->name, ">2GB");
        GlobalRC::Instance()->set(1806);
        return 0;
    }
    if (code == RC_FIO_CORRUPTED) {
        TRACE(TR_DIROPS, "fioGetDirEntries2(): The object '%s%s%s' is corrupted.\n",
              orEmpty(d->spec->fs), orEmpty(d->spec->hl), node->name);
        node->state |= DIRENT_STATE_CORRUPTED;
        endAfter = true;
    }
    // 5. Names that differ from the last directory only in case.
    const S_DirEntNode *last = lastDir(d);
    if (fsubIsCaseSensitiveAware() && last != nullptr && strcmp(last->name, node->name) != 0 &&
        strcasecmp(last->name, node->name) == 0) {
        TRACE(TR_DIROPS,
              "fioGetDirEntries2(): Found case sensitive match in '%s' and '%s' in directory "
              "'%s'\n",
              last->name, node->name, d->dirPath);
        addEvent(d, 14045, name);
        return 0;
    }
    // 6. Too long.
    if (code == RC_FIO_NAME_TOO_LONG) {
        a.attrFlags |= ATTRIB_TYPE_NAME_TOO_LONG;
        addEvent(d, 14018, name);
        return 0;
    }
    int rc = 0;
    if (code == RC_FIO_VANISHED || code == RC_FIO_ACCESS_DENIED) {
        // 7. Failed entries are listed with their state.
        node->state |= DIRENT_STATE_FAILED;
        if (d->opState != 3) {
            if (d->insertMode == 1)
                rc = insertObj(d);
            else
                d->pending = 1;
        }
        if (rc == 0 && !sameList(d))
            rc = insertDir(d);
    } else {
        // 8. Good entries.
        if (code == RC_FIO_LOOPED_LINK) {
            setKind(a, ATTRIB_KIND_LOOPED_LINK);
            char *text = nullptr;
            nlLogMessage(&text, 3008, actualFull.c_str());
            if (text != nullptr)
                vudFree(text, __FILE_NAME__, __LINE__);
        } else if (code == RC_FIO_ACL_UNREADABLE) {
            GlobalRC::Instance()->set(1740);
            a.attrFlags |= ATTRIB_TYPE_ACL_UNREADABLE;
        } else if (code == RC_FIO_XATTR_UNREADABLE) {
            GlobalRC::Instance()->set(1741);
            a.attrFlags |= ATTRIB_TYPE_XATTR_UNREADABLE;
        } else if (code == RC_FIO_NAME_NOT_CONVERTED) {
            GlobalRC::Instance()->set(14042);
        }
        node->state &= (uint8_t)~DIRENT_STATE_FAILED;
        if (isOrdinaryDir(a) && code != RC_FIO_LOOPED_LINK) {
            d->pending = 1;
            pbDirBindWithName(d->policy, actualFull.c_str(), &a, d->opState,
                              d->spec->systemObjectType);
            rc = d->dirHead != nullptr ? insertDir(d) : insertObj(d);
        } else if (!isMountPoint(a) && (d->objHead != nullptr || d->insertMode == 2)) {
            if (d->opState != 33) {
                pbFileBind(d->policy, actualFull.c_str(), &a, d->opState,
                           d->spec->systemObjectType, 0);
                if (pbIsConsideredExcluded(&a, d->opState) && d->policy != nullptr &&
                    psqPolicyGetAuditLogging(d->policy) > 3) {
                    char *text = nullptr;
                    nlMessage(&text, 1660, orEmpty(d->spec->fs), orEmpty(d->spec->hl),
                              node->name);
                    if (text != nullptr) {
                        LogAuditMsg(text);
                        vudFree(text, __FILE_NAME__, __LINE__);
                    }
                }
            }
            if (d->insertMode == 1)
                rc = insertObj(d);
            else
                d->pending = 1;
        }
    }
    // 9. No room in a pool ends the scan.
    if (rc == 102) {
        *scanCode = RC_FIO_FINISHED;
        return 102;
    }
    if (endAfter)
        *scanCode = RC_FIO_FINISHED;
    return 0;
}

// ---- The list build ------------------------------------------------------------------------

namespace {

// A working copy of the directory's file specification whose hl is the directory
// and whose ll names each entry in turn.
fileSpec_t *workingSpec(fileSpec_t *spec, int scanKind = SCAN_KIND_DIRECTORY) {
    fileSpec_t *work = fmFileSpecDup(spec);
    if (work == nullptr || scanKind == SCAN_KIND_OBJECT)
        return work;
    std::string hl = std::string(orEmpty(spec->hl)) + orEmpty(spec->ll);
    if (fmSetPathName(work, hl.c_str()) != 0 || fmSetFileName(work, "") != 0) {
        fmDeleteFileSpec(work);
        return nullptr;
    }
    return work;
}

int readEntry(GetDirEntryData *d) {
    size_t length = 0;
    memset(d->node, 0, sizeof(S_DirEntNode));
    return fioScanDirEntry(d->work, d->node, &length, d->scan, d->limits, d->noExclude);
}

} // namespace

int fioGetFirstDirEntry(GetDirEntryData *d, int *scanCode) {
    for (S_DirEntNode **p : {d->dirHead, d->dirTail, d->objHead, d->objTail})
        if (p != nullptr)
            *p = nullptr;
    uint32_t selection = 0;
    if (d->dirHead != nullptr)
        selection |= SCAN_SEL_DIRS;
    if (d->objHead != nullptr)
        selection |= SCAN_SEL_OBJECTS;
    clientOptions *opts = optGetThreadOptionP();
    if (opts != nullptr && opts->archsymlinkasfile && d->opState == 3)
        selection |= SCAN_SEL_FOLLOW;
    d->dirPath = static_cast<char *>(vudCalloc(1, FIO_SCAN_PATH_SIZE, __FILE_NAME__, __LINE__));
    d->actualPath = static_cast<char *>(vudCalloc(1, FIO_SCAN_PATH_SIZE, __FILE_NAME__, __LINE__));
    d->node = static_cast<S_DirEntNode *>(vudCalloc(1, sizeof(S_DirEntNode), __FILE_NAME__, __LINE__));
    d->work = workingSpec(d->spec, d->scanKind);
    if (d->dirPath == nullptr || d->actualPath == nullptr || d->node == nullptr ||
        d->work == nullptr) {
        endScan(d);
        *scanCode = RC_FIO_FINISHED;
        return 102;
    }
    const char *full = fmGetFullName(d->spec);
    const char *actual = fmGetActualFullName(d->spec);
    if (full == nullptr || actual == nullptr || strlen(full) >= FIO_SCAN_PATH_SIZE ||
        strlen(actual) >= FIO_SCAN_PATH_SIZE) {
        endScan(d);
        *scanCode = RC_FIO_FINISHED;
        return full == nullptr || actual == nullptr ? 102 : RC_FIO_NAME_TOO_LONG;
    }
    strcpy(d->dirPath, full);
    strcpy(d->actualPath, strcmp(actual, "/") == 0 ? "" : actual);
    if (d->stats != nullptr && strlen(full) > d->stats->runMaxPath)
        d->stats->runMaxPath = (uint32_t)strlen(full);
    int rc = fioScanBegin(d->work, d->scanKind, d->dirPath, (unsigned)strlen(d->dirPath),
                          FIO_SCAN_PATH_SIZE, selection, d->callerValue, &d->scan, d->noExclude,
                          d->actualPath, (unsigned)strlen(d->actualPath));
    if (rc != 0) {
        endScan(d);
        *scanCode = RC_FIO_FINISHED;
        return rc;
    }
    d->scan->onlyName = d->onlyName;
    int code = readEntry(d);
    if ((code == 106 || code == 104 || code == 199) && d->node->name[0] == '\0') {
        TRACE(TR_DIROPS, "fioGetFirstDirEntry(): stop scanning upon rc(%d)\n", code);
        *scanCode = RC_FIO_FINISHED;
        endScan(d);
        return code;
    }
    *scanCode = code;
    rc = CheckAddDirEntry(scanCode, d);
    if (*scanCode == RC_FIO_FINISHED)
        return finishBuild(d, rc != 0 ? rc : code == RC_FIO_FINISHED ? 0 : code);
    return rc;
}

int fioGetNextDirEntry(GetDirEntryData *d, int *scanCode) {
    int code = readEntry(d);
    *scanCode = code;
    int rc = CheckAddDirEntry(scanCode, d);
    if (*scanCode == RC_FIO_FINISHED)
        return finishBuild(d, rc != 0 ? rc : listedCode(code) ? 0 : code);
    return rc;
}

namespace {

// The list build of fioGetDirEntries2 and fioGetNamedDirEntry.
int buildLists(policyObject_t *policy, int dirPool, int objPool, fileSpec_t *spec,
               const char *onlyName, S_DirEntNode **dirList, S_DirEntNode **objList,
               cliFuncState_t opState, int scanKind, const fileNameLimits *limits,
               int sortObjects, int sortDirs, int callerValue, int noExclude,
               DEventCollector *collector, int clientType, fsStatsObject *stats) {
    if (spec == nullptr)
        return 109;
    GetDirEntryData d{};
    d.policy = policy;
    d.dirPool = dirPool;
    d.objPool = objPool;
    d.spec = spec;
    d.dirHead = dirList;
    d.objHead = objList;
    d.dirTail = dirList != nullptr ? &d.dirTailLocal : nullptr;
    d.objTail = objList == nullptr ? nullptr : objList == dirList ? &d.dirTailLocal : &d.objTailLocal;
    d.opState = opState;
    d.scanKind = scanKind;
    d.limits = limits;
    d.sortObjects = sortObjects;
    d.sortDirs = sortDirs;
    d.callerValue = callerValue;
    d.noExclude = noExclude;
    d.collector = collector;
    d.clientType = clientType;
    d.stats = stats;
    d.insertMode = 1;
    d.onlyName = onlyName;
    int code = 0;
    int rc = fioGetFirstDirEntry(&d, &code);
    while (code != RC_FIO_FINISHED)
        rc = fioGetNextDirEntry(&d, &code);
    if (rc == 102 && d.dirHead != nullptr)
        *d.dirHead = nullptr; // an empty result
    if (rc == 102 && d.objHead != nullptr)
        *d.objHead = nullptr;
    return rc;
}

} // namespace

int fioGetDirEntries2(policyObject_t *policy, int dirPool, int objPool, fileSpec_t *spec,
                      S_DirEntNode **dirList, S_DirEntNode **objList, cliFuncState_t opState,
                      int scanKind, const fileNameLimits *limits, int sortObjects, int sortDirs,
                      int callerValue, int noExclude, DEventCollector *collector, int clientType,
                      fsStatsObject *stats) {
    return buildLists(policy, dirPool, objPool, spec, nullptr, dirList, objList, opState, scanKind,
                      limits, sortObjects, sortDirs, callerValue, noExclude, collector, clientType,
                      stats);
}

int fioGetNamedDirEntry(policyObject_t *policy, int dirPool, int objPool, fileSpec_t *spec,
                        const char *name, S_DirEntNode **dirList, S_DirEntNode **objList,
                        cliFuncState_t opState, const fileNameLimits *limits, int callerValue,
                        int noExclude, DEventCollector *collector, int clientType,
                        fsStatsObject *stats) {
    // A name that cannot be an entry of the directory is none of its entries.
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr ||
        strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        for (S_DirEntNode **p : {dirList, objList})
            if (p != nullptr)
                *p = nullptr;
        return spec == nullptr || name == nullptr ? 109 : 0;
    }
    return buildLists(policy, dirPool, objPool, spec, name, dirList, objList, opState,
                      SCAN_KIND_DIRECTORY, limits, 0, 0, callerValue, noExclude, collector,
                      clientType, stats);
}

int fioDoSubdirsExist(fileSpec_t *spec, int anyObject, cliFuncState_t opState,
                      const fileNameLimits *limits, int noLimit) {
    uint32_t selection = anyObject == 1 ? SCAN_SEL_DIRS | SCAN_SEL_OBJECTS : SCAN_SEL_DIRS;
    clientOptions *opts = optGetThreadOptionP();
    if (opts != nullptr && opts->archsymlinkasfile && opState == 3)
        selection |= SCAN_SEL_FOLLOW;
    fileSpec_t *work = workingSpec(spec);
    if (work == nullptr)
        return 0;
    const char *full = fmGetFullName(spec);
    std::string path = full != nullptr && full[0] != '\0' ? full : "/";
    std::string buffer(FIO_SCAN_PATH_SIZE, '\0');
    if (path.size() >= buffer.size()) {
        fmDeleteFileSpec(work);
        return 0;
    }
    memcpy(buffer.data(), path.c_str(), path.size());
    ScanHandle_t *h = nullptr;
    int found = 0;
    if (fioScanBegin(work, SCAN_KIND_DIRECTORY, buffer.data(), (unsigned)path.size(),
                     (unsigned)buffer.size(), selection, 0, &h, noLimit, nullptr, 0) == 0) {
        S_DirEntNode node{};
        size_t length = 0;
        for (;;) {
            int rc = fioScanDirEntry(work, &node, &length, h, limits, noLimit);
            if (rc == 0) {
                found = 1;
                break;
            }
            if (rc == RC_FIO_LOOPED_LINK)
                TRACE(TR_DIROPS, "fioDoSubdirsExist: fioScanDirEntry: RC_LOOPED_SYM_LINK\n");
            else if (rc != 106 && rc != 119 && rc != 196)
                break;
        }
        fioScanEnd(h);
    }
    fmDeleteFileSpec(work);
    return found;
}

// ---- The space-management variant --------------------------------------------------------

namespace {

// The attributes with the migration status.  The space-management reader
// through DMAPI is not here yet: the local attributes stand in and the
// status reads resident.
int smScanGetAttrib(fileSpec_t *spec, Attrib *attrib, migStatus *status) {
    *status = migStatus{};
    return fioGetAttrib(spec, attrib, 0);
}

int insertH(int pool, S_DirEntNodeH **head, S_DirEntNodeH **tail, const S_DirEntNodeH *node) {
    if (head == nullptr)
        return 0;
    return insertNode(pool, head, tail, node, dirEntNodeHLength(strlen(node->name)));
}

} // namespace

int fioHsmScanDirEntry(fileSpec_t *spec, S_DirEntNodeH *node, size_t *nodeLength,
                       ScanHandle_t *h) {
    std::string name;
    int rc = nextName(spec, h, name);
    if (rc != 0)
        return rc;
    if (name.size() > FIO_MAX_ENTRY_NAME)
        name.resize(FIO_NAME_CUT);
    std::string ll = std::string(spec->dirDelimiterStr) + name;
    if (fmSetFileName(spec, ll.c_str()) != 0)
        return 102;
    memset(node, 0, sizeof(*node));
    node->name[0] = '/';
    memcpy(node->name + 1, name.c_str(), name.size() + 1);
    *nodeLength = dirEntNodeHLength(name.size() + 1);
    if (h->callerValue == 0)
        return 0;
    PsFsTypeMemoUse memo(h->fsTypeMemo);
    rc = smScanGetAttrib(spec, &node->attrib, &node->status);
    if (rc == 0 || rc == RC_FIO_ACCESS_DENIED)
        return rc;
    return fsCheckAvailability(spec, nullptr, 0, 0) != 0 ? RC_FIO_FS_UNAVAILABLE : rc;
}

int fioGetDirEntriesH(policyObject_t *policy, int dirPool, int objPool, fileSpec_t *spec,
                      S_DirEntNodeH **dirList, S_DirEntNodeH **objList, cliFuncState_t opState,
                      int sortObjects, int sortDirs, int callerValue) {
    if (spec == nullptr)
        return 109;
    for (S_DirEntNodeH **p : {dirList, objList})
        if (p != nullptr)
            *p = nullptr;
    S_DirEntNodeH *dirTail = nullptr, *objTail = nullptr;
    S_DirEntNodeH **objTailP = objList == dirList ? &dirTail : &objTail;
    fileSpec_t *work = workingSpec(spec);
    auto *node =
        static_cast<S_DirEntNodeH *>(vudCalloc(1, sizeof(S_DirEntNodeH), __FILE_NAME__, __LINE__));
    const char *full = fmGetFullName(spec);
    std::string buffer(FIO_SCAN_PATH_SIZE, '\0');
    ScanHandle_t *h = nullptr;
    int rc = work == nullptr || node == nullptr || full == nullptr ? 102 : 0;
    if (rc == 0 && strlen(full) >= buffer.size())
        rc = RC_FIO_NAME_TOO_LONG;
    if (rc == 0) {
        memcpy(buffer.data(), full, strlen(full));
        rc = fioScanBegin(work, SCAN_KIND_DIRECTORY, buffer.data(), (unsigned)strlen(full),
                          (unsigned)buffer.size(), SCAN_SEL_DIRS | SCAN_SEL_OBJECTS, callerValue,
                          &h, 1, nullptr, 0);
    }
    const int fsType = fsTypeOf(spec);
    while (rc == 0) {
        size_t length = 0;
        int code = fioHsmScanDirEntry(work, node, &length, h);
        if (code == RC_FIO_FINISHED)
            break;
        std::string path = std::string(buffer.c_str(), h->pathLen) + node->name;
        Attrib &a = node->attrib;
        if (code == RC_FIO_VANISHED || code == RC_FIO_ACCESS_DENIED) {
            node->state |= DIRENT_STATE_FAILED;
            rc = insertH(objPool, objList, objTailP, node);
            if (rc == 0 && objList != dirList)
                rc = insertH(dirPool, dirList, &dirTail, node);
            continue;
        }
        if (code != 0) {
            rc = code;
            break;
        }
        if (isOrdinaryDir(a) || (fsType == 7 && kindOf(a) == ATTRIB_KIND_SPECIAL_DIR)) {
            pbDirBindWithName(policy, path.c_str(), &a, opState, spec->systemObjectType);
            rc = insertH(dirPool, dirList != nullptr ? dirList : objList,
                         dirList != nullptr ? &dirTail : objTailP, node);
        } else if (!isMountPoint(a)) {
            if (opState != 33)
                pbFileBind(policy, path.c_str(), &a, opState, spec->systemObjectType, 0);
            rc = insertH(objPool, objList, objTailP, node);
        }
        SwitchProcess(0);
    }
    fioScanEnd(h);
    if (node != nullptr)
        vudFree(node, __FILE_NAME__, __LINE__);
    if (work != nullptr)
        fmDeleteFileSpec(work);
    if (rc == 0) {
        if (sortObjects && objList != nullptr)
            sortList(objList, objTailP, CmpDirEntNodeH);
        if (sortDirs && dirList != nullptr && dirList != objList)
            sortList(dirList, &dirTail, CmpDirEntNodeH);
    } else if (rc == 102) {
        for (S_DirEntNodeH **p : {dirList, objList})
            if (p != nullptr)
                *p = nullptr;
    }
    return rc;
}
