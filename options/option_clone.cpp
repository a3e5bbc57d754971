// Shadow copies of an option object, the guarded allocation of option
// objects, and two small operations of the object.
//
// Every field of clientOptions is copied here by name: a field added to the
// class must be added to copyOptions as well (and, when it owns memory, to
// releaseOwned).
#include "options/option_clone.h"

#include <cstring>
#include <new>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/display_formats.h"
#include "messages/trace.h"
#include "options/domain_lists.h"
#include "options/option_callbacks.h"
#include "restore/incl_excl.h"

static const char trSrcFile[] = __FILE_NAME__;

// ---- Allocation ------------------------------------------------------------------

// Option objects come from the guarded allocator, so that an object made by
// new and one handed out by ouCloneOptions are freed the same way.
static_assert(alignof(clientOptions) <= 8, "the guarded allocator aligns to 8 bytes");

void *clientOptions::operator new(size_t size) {
    void *p = operator new(size, std::nothrow);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void *clientOptions::operator new(size_t size, const std::nothrow_t &) noexcept {
    if (size > 0xFFFFFFFFu - VUD_GUARD_OVERHEAD)
        return nullptr;
    return VUD_MALLOC(static_cast<unsigned>(size));
}

void clientOptions::operator delete(void *p) noexcept {
    if (p != nullptr)
        VUD_FREE(p);
}

void clientOptions::operator delete(void *p, const std::nothrow_t &) noexcept {
    operator delete(p);
}

// ---- Small operations ----------------------------------------------------------------

int clientOptions::optPostProcessAdminOptions() {
    if (tcpadminport != 0)
        tcpport = tcpadminport;
    return 0;
}

// ---- Copying ---------------------------------------------------------------------------

namespace {

// The value slots that own a heap text: the heap-string rows, and the class
// names of the management-class rows.
template <typename F> void forEachOwnedText(const clientOptions *o, F f) {
    for (const optionEntry *row = o->optTable; row != nullptr && row->id != o->terminatorId;
         row++) {
        if (row->valueField == OPT_NO_FIELD)
            continue;
        if (row->type == optTypeHeapString)
            f(static_cast<size_t>(row->valueField), false);
        else if (row->callback == optMCCallback)
            f(static_cast<size_t>(row->valueField), true);
    }
}

char *&textSlot(clientOptions *o, size_t offset, bool mc) {
    char *base = reinterpret_cast<char *>(static_cast<optionValues *>(o)) + offset;
    return mc ? reinterpret_cast<overRideMC *>(base)->mcName : *reinterpret_cast<char **>(base);
}

char *textSlot(const clientOptions *o, size_t offset, bool mc) {
    return textSlot(const_cast<clientOptions *>(o), offset, mc);
}

void freeErrors(optErrorListEntry *&head) {
    while (head != nullptr) {
        optErrorListEntry *next = head->next;
        VUD_FREE(head);
        head = next;
    }
}

// Everything o owns besides its indexes and source table; every pointer is
// left null.
void releaseOwned(clientOptions *o) {
    forEachOwnedText(o, [o](size_t offset, bool mc) {
        char *&slot = textSlot(o, offset, mc);
        if (slot != nullptr)
            VUD_FREE(slot);
        slot = nullptr;
    });
    memset(o->password, 0, sizeof o->password);
    memset(o->vmcpw, 0, sizeof o->vmcpw);
    memset(o->icatpassword, 0, sizeof o->icatpassword);
    DomainEntryList **lists[] = {
        &o->domainList,         &o->domainRemoveList,      &o->domainImageList, &o->domainNasList,
        &o->domainSnapshotList, &o->virtualMountPointList, &o->vmpValueList,    &o->automountList,
        &o->velqNodeList,       &o->schedCmdExceptionList};
    for (DomainEntryList **list : lists)
        optFreeDomainList(*list);
    o->domainMarker = nullptr;
    delete_InclExclObject(o->inclExcl);
    o->inclExcl = nullptr;
    freeErrors(o->errorList);
}

// Copies a text list entry by entry; the entry of the copy that stands where
// marker stands in from is given in *markerCopy.  False without memory (the
// entries copied so far are in out).
bool copyList(const DomainEntryList *from, DomainEntryList *&out,
              const DomainEntryList *marker = nullptr, DomainEntryList **markerCopy = nullptr) {
    DomainEntryList **tail = &out;
    for (; from != nullptr; from = from->next) {
        DomainEntryList *entry =
            static_cast<DomainEntryList *>(VUD_MALLOC(sizeof(DomainEntryList)));
        if (entry == nullptr)
            return false;
        entry->next = nullptr;
        entry->name = nullptr;
        *tail = entry;
        tail = &entry->next;
        if (from->name != nullptr && (entry->name = StrDup(from->name)) == nullptr)
            return false;
        if (from == marker && markerCopy != nullptr)
            *markerCopy = entry;
    }
    return true;
}

bool copyErrors(const optErrorListEntry *from, optErrorListEntry *&out) {
    optErrorListEntry **tail = &out;
    for (; from != nullptr; from = from->next) {
        optErrorListEntry *entry =
            static_cast<optErrorListEntry *>(VUD_MALLOC(sizeof(optErrorListEntry)));
        if (entry == nullptr)
            return false;
        memcpy(&entry->err, &from->err, sizeof entry->err);
        entry->next = nullptr;
        *tail = entry;
        tail = &entry->next;
    }
    return true;
}

template <typename T, size_t N> void copyArray(T (&to)[N], const T (&from)[N]) {
    memcpy(to, from, sizeof to);
}

// Makes dst a copy of src.  dst keeps its own indexes; at every step each of
// its pointers is null or its own, so a failure (102) leaves an object that
// can be used and destroyed.
int copyOptions(clientOptions *dst, const clientOptions *src) {
    if (dst == src)
        return 0;
    releaseOwned(dst);

    // The values, then the texts they own: no pointer of dst may still
    // refer to src's texts before the first copy can fail.
    static_cast<optionValues &>(*dst) = static_cast<const optionValues &>(*src);
    forEachOwnedText(dst, [dst](size_t offset, bool mc) { textSlot(dst, offset, mc) = nullptr; });
    int rc = 0;
    forEachOwnedText(src, [&](size_t offset, bool mc) {
        char *from = textSlot(src, offset, mc);
        char *&to = textSlot(dst, offset, mc);
        if (from == nullptr || to != nullptr) // a slot that two rows share is copied once
            return;
        if ((to = StrDup(from)) == nullptr)
            rc = OPT_RC_NO_MEMORY;
    });

    // The generic object's state (its indexes stay its own).
    dst->validMode = src->validMode;
    dst->curError = src->curError; // the reader's record, owned by the reader
    dst->clientType = src->clientType;
    dst->clientMask = src->clientMask;
    dst->platformMask = src->platformMask;

    // Bookkeeping.
    dst->curSource = src->curSource;
    copyArray(dst->userOptFile, src->userOptFile);
    dst->preparsedLanguage = src->preparsedLanguage;
    dst->preparsedNodename = src->preparsedNodename;
    dst->preparsedClusterNode = src->preparsedClusterNode;
    dst->preparsedServerName = src->preparsedServerName;
    dst->preparsedErrLogName = src->preparsedErrLogName;
    dst->preparsedSchLogName = src->preparsedSchLogName;
    dst->preparsedAudLogName = src->preparsedAudLogName;
    copyArray(dst->dsDir, src->dsDir);
    copyArray(dst->logDir, src->logDir);
    copyArray(dst->logDirInUse, src->logDirInUse);
    copyArray(dst->errorLogDir, src->errorLogDir);
    dst->clusterFlag = src->clusterFlag;
    dst->localFSFlag = src->localFSFlag;
    dst->refreshLocal = src->refreshLocal;
    dst->virtualNodeSet = src->virtualNodeSet;
    dst->nodeNameSet = src->nodeNameSet;
    dst->preCmdWait = src->preCmdWait;
    dst->postCmdWait = src->postCmdWait;
    dst->preCmdBlank = src->preCmdBlank;
    dst->postCmdBlank = src->postCmdBlank;
    dst->preSchedCleared = src->preSchedCleared;
    dst->postSchedCleared = src->postSchedCleared;
    dst->preSnapCleared = src->preSnapCleared;
    dst->postSnapCleared = src->postSnapCleared;
    dst->diskCacheFlag = src->diskCacheFlag;
    dst->txnByteLimitUnit = src->txnByteLimitUnit;
    dst->imageGapSizeUnit = src->imageGapSizeUnit;
    dst->imageGapSizeSet = src->imageGapSizeSet;
    dst->errorLogRetMode = src->errorLogRetMode;
    dst->schedLogRetMode = src->schedLogRetMode;
    dst->dmSessionId = src->dmSessionId;
    dst->maintFsck = src->maintFsck;
    dst->domainKeywords = src->domainKeywords;
    dst->selAllLocal = src->selAllLocal;
    dst->selAllNfs = src->selAllNfs;
    dst->selAllAutoNfs = src->selAllAutoNfs;
    dst->selAllLofs = src->selAllLofs;
    dst->selAllAutoLofs = src->selAllAutoLofs;
    dst->defaultDomain = src->defaultDomain;
    dst->domainInsert = src->domainInsert;

    if (src->sourceTable != nullptr) {
        if (dst->sourceTable == nullptr)
            dst->sourceTable = static_cast<uint16_t *>(VUD_CALLOC(OPT_ID_SLOTS, sizeof(uint16_t)));
        if (dst->sourceTable != nullptr)
            memcpy(dst->sourceTable, src->sourceTable, OPT_ID_SLOTS * sizeof(uint16_t));
        else
            rc = OPT_RC_NO_MEMORY;
    } else if (dst->sourceTable != nullptr) {
        memset(dst->sourceTable, 0, OPT_ID_SLOTS * sizeof(uint16_t));
    }

    // The lists; the DOMAIN marker of the copy marks the copied entry.
    bool ok = copyList(src->domainList, dst->domainList, src->domainMarker, &dst->domainMarker);
    ok = copyList(src->domainRemoveList, dst->domainRemoveList) && ok;
    ok = copyList(src->domainImageList, dst->domainImageList) && ok;
    ok = copyList(src->domainNasList, dst->domainNasList) && ok;
    ok = copyList(src->domainSnapshotList, dst->domainSnapshotList) && ok;
    ok = copyList(src->virtualMountPointList, dst->virtualMountPointList) && ok;
    ok = copyList(src->vmpValueList, dst->vmpValueList) && ok;
    ok = copyList(src->automountList, dst->automountList) && ok;
    ok = copyList(src->velqNodeList, dst->velqNodeList) && ok;
    ok = copyList(src->schedCmdExceptionList, dst->schedCmdExceptionList) && ok;
    ok = copyErrors(src->errorList, dst->errorList) && ok;
    dst->inclExclPresent = src->inclExclPresent;
    if (src->inclExcl != nullptr && (dst->inclExcl = copy_InclExclObject(src->inclExcl)) == nullptr)
        ok = false;
    if (!ok)
        rc = OPT_RC_NO_MEMORY;
    return rc;
}

} // namespace

// ---- Shadow copies -----------------------------------------------------------------------

int ouCloneOptions(clientOptions *options, clientOptions *&copy) {
    TRACE(TR_ENTER, "==========> Enter ouCloneOptions()\n");
    copy = nullptr;
    int rc;
    if (options == nullptr) {
        rc = OPT_RC_BAD_ARG;
    } else {
        copy = new (std::nothrow)
            clientOptions(static_cast<cliType_t>(options->clientType), options->optTable,
                          options->terminatorId, options->sharedRows);
        if (copy == nullptr || copy->constructed != 1)
            rc = OPT_RC_NO_MEMORY;
        else
            rc = copyOptions(copy, options);
    }
    TRACE(TR_ENTER, "==========> Exit ouCloneOptions()\n");
    return rc;
}

int ouResetOptions(clientOptions *options, clientOptions *saved) {
    if (saved == nullptr)
        return 0;
    if (options == nullptr)
        return OPT_RC_BAD_ARG;
    setDateFmt(saved->dateformat);
    setTimeFmt(saved->timeformat);
    setNumberFmt(saved->numberformat);
    return copyOptions(options, saved);
}

void ouDeleteShadowOpts(clientOptions *&copy) {
    delete copy;
    copy = nullptr;
}
