// Destinations of the objects of a no-query restore stream.
#include "restore/nqr_object.h"

#include <cstring>
#include <string>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_handle.h"
#include "fileio/fio_platform_results.h"
#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "restore/nqr_end.h"
#include "restore/nqr_receive.h"
#include "restore/nqr_restart.h"
#include "restore/rest_build.h"
#include "restore/rest_links.h"
#include "restore/rest_list.h"
#include "restore/rest_retrieve.h"
#include "restore/rest_write.h"
#include "restore/restore_callback.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/session_object.h"
#include "transforms/message_digest.h"
#include "verbs/auth_verbs.h"
#include "verbs/signon_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

// Decides for the object of a header verb whether it is written and where, and leaves the answer
// in RestoreData_t for the data and end verbs that follow. ProcessInsNormVerb clears what the
// previous object left, takes names and attributes out of the verb, passes over objects ahead of
// the restart position, gets a path from SetDestination and then applies the skip rules and the
// link handling. A skipped object and a written one both give 0, so the field writing tells them
// apart. The order counts: callbacks need the destination, and the restart check must come before
// lastName is changed.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The part of the object's high-level name kept below the destination.
std::string keptPath(uint32_t preservePath, const std::string &objHl, const std::string &srcHl) {
    // For an object in "/a/b/c" restored from the source "/a/b", complete gives "/a/b/c", partial
    // gives "/b/c" and nobase gives "/c".
    switch (preservePath) {
    case PRESERVE_COMPLETE:
        return objHl;
    case PRESERVE_PARTIAL: {
        // Keep the last directory of the source path and what lies below it.
        size_t cut = srcHl.rfind('/');
        // With the source "/a/b" the last slash is at 2, so the prefix to drop is "/a". A source
        // one level deep, such as "/b", has an empty prefix and the object keeps its whole name.
        std::string prefix = cut == std::string::npos ? std::string() : srcHl.substr(0, cut);
        if (!prefix.empty() && objHl.compare(0, prefix.size(), prefix) == 0)
            return objHl.substr(prefix.size());
        return objHl;
    }
    case PRESERVE_NOBASE:
        // An object directly in the source directory leaves an empty string here, so it goes
        // straight into the destination. An empty source name drops nothing.
        if (objHl.size() >= srcHl.size() && objHl.compare(0, srcHl.size(), srcHl) == 0)
            return objHl.substr(srcHl.size());
        return std::string();
    // Other modes keep no directory: objects from different directories all land in the
    // destination directory itself.
    default:
        return std::string();
    }
}

// The high-level name of a source file specification without its wildcard tail
// ("/a/b/*" names the directory "/a/b").
std::string sourceHl(const fileSpec_t *src) {
    std::string hl = src != nullptr && src->hl != nullptr ? src->hl : "";
    size_t star = hl.find('*');
    if (star != std::string::npos) {
        hl.resize(star);
        while (!hl.empty() && hl.back() == '/')
            hl.pop_back();
    }
    return hl;
}

// Carries over what fmNewFileSpec is not given, since it receives just the three name parts. A
// null source leaves the new specification as it was made.
void copyFsProperties(fileSpec_t *to, const fileSpec_t *from) {
    if (from == nullptr)
        return;
    fmSetfsID(to, from->fsID);
    fmSetTsaType(to, from->tsaType);
    fmSetNameSpace(to, from->nameSpace);
    fmSetConnection(to, from->connection);
    // A delimiter of 0 means that none is known, so the one the new specification already has
    // stays.
    if (from->dirDelimiter != 0)
        fmSetDirDelimiter(to, from->dirDelimiter);
    fmSetVolume(to, from->volume);
    fmSetFsIsLocal(to, from->bFsIsLocal);
    fmSetFsCsType(to, from->fsCsType);
}

} // namespace

// Has two cases: below the restore's destination when there is one, otherwise at the object's own
// names. *rc is 0 whenever a specification is returned and is set on each path that returns null.
fileSpec_t *SetDestination(RestoreSpec_t *spec, const char *fsName, const char *hl,
                           const char *ll, const Attrib *, const char *, uint32_t, uint32_t,
                           RestorePrivObject_t *, int *rc) {
    *rc = 0;
    if (spec == nullptr || spec->srcSpec == nullptr) {
        *rc = RP_RC_BAD_ARG;
        return nullptr;
    }
    if (hl == nullptr)
        hl = "";
    if (ll == nullptr)
        ll = "";
    // The names are checked before they are joined to anything. The low-level name may have a
    // slash at its first position only: "/f" passes, "/d/f" does not. The test for an empty name
    // keeps ll + 1 from pointing past the terminator.
    if (rlCheckServerName(hl) != 0 || rlCheckServerName(ll) != 0 ||
        (ll[0] != '\0' && strchr(ll + 1, '/') != nullptr)) {
        TRACE(TR_RESTORE, "SetDestination: refused server name '%s' '%s'\n", hl, ll);
        *rc = REST_RC_BAD_NAME;
        return nullptr;
    }
    // Of the header verbs only ObjectInsNorm fills the file space name; for the others it arrives
    // empty and the source's is taken. It matters only when there is no destination, since a
    // destination brings its own file space.
    if (fsName == nullptr || fsName[0] == '\0')
        fsName = spec->srcSpec->fs != nullptr ? spec->srcSpec->fs : "";

    fileSpec_t *out = nullptr;
    if (spec->destSpec != nullptr) {
        const fileSpec_t *dest = spec->destSpec;
        // A file name given in the destination wins over the object's, which is how an object is
        // restored under another name.
        const char *destLl = dest->ll != nullptr && dest->ll[0] != '\0' ? dest->ll : ll;
        std::string destHl = dest->hl != nullptr ? dest->hl : "";
        // Without a file name on either side nothing is added, and the destination's directory is
        // used as it stands.
        if (destLl[0] != '\0') {
            std::string add = keptPath(spec->preservePath, hl, sourceHl(spec->srcSpec));
            // "/dst/" and "/c" must give "/dst/c" and not "/dst//c". When nothing is added the
            // trailing slash stays.
            while (!destHl.empty() && destHl.back() == '/' && !add.empty())
                destHl.pop_back();
            destHl += add;
        }
        // The limit covers the directory part after the kept path was added; the file name does
        // not count towards it.
        if (destHl.size() > REST_DEST_HL_MAX) {
            TRACE(TR_RESTORE, "SetDestination: destination too long for '%s%s'\n", hl, ll);
            *rc = REST_RC_NAME_TOO_LONG;
            return nullptr;
        }
        out = fmNewFileSpec(dest->fs, destHl.c_str(), destLl);
        if (out == nullptr) {
            *rc = RP_RC_NO_MEMORY;
            return nullptr;
        }
        copyFsProperties(out, dest);
        // SetupCallBack passes this flag on as hasDest, so it must agree with the branch that
        // built the names.
        out->bRestoreToDest = 1;
    } else {
        // The preserve-path mode plays no part here: the object goes back under the names it came
        // with.
        out = fmNewFileSpec(fsName, hl, ll);
        if (out == nullptr) {
            *rc = RP_RC_NO_MEMORY;
            return nullptr;
        }
        copyFsProperties(out, spec->srcSpec);
        out->bRestoreToDest = 0;
    }
    return out;
}

// ---- Object headers ---------------------------------------------------------------------

namespace {

constexpr int CB_RESTORING = 2;
constexpr int CB_FILE_EXISTS = 5;
constexpr int CB_SIZE_EXCEEDED = 14;
constexpr uint32_t kBackInsNormVar = 66;
constexpr uint32_t kBackInsNormEnhVar = 104;
constexpr uint32_t kMigrInsNormVar = 73;
constexpr uint32_t kObjectInsNormVar = 149;
constexpr uint8_t kObjTypeFileSpace = 8;
constexpr uint8_t kObjTypeGroupBase = 20;
constexpr uint8_t kObjTypeGroupDiff = 21;
constexpr uint8_t kObjTypeDelta = 9;
constexpr uint8_t kObjTypeDeltaBase = 10;
constexpr int RC_SYSTEM_OBJECT = 4221;
[[maybe_unused]] constexpr int RC_SYSTEM_OBJECT_PROXY = 5751;

// One text field into dest (size bytes with the terminator); throws 136
// when it does not fit.
void takeText(uint8_t kind, RestoreData_t *d, Sess_o *session, uint32_t field, uint32_t var,
              char *dest, uint32_t size, uint8_t unicode, const char *name) {
    // Makes the buffer a valid empty string before the extraction; the alias buffer of MigrInsNorm
    // comes here uninitialised.
    dest[0] = '\0';
    cuExtractVchar(kind, d->verb, d->verb + field, d->verb + var, dest, size, session, unicode,
                   cuGetClientType(session), name);
}

char delimiterOf(const RestoreSpec_t *spec) {
    return spec->srcSpec != nullptr && spec->srcSpec->dirDelimiter != 0 ? spec->srcSpec->dirDelimiter
                                                                        : '/';
}

// Must run before any field of the new header is taken, since it empties the very fields the
// header fills.
void clearObject(RestorePrivObject_t *restObj, RestoreData_t *d) {
    // An open handle at this point means that no end verb closed the file. It is closed first,
    // then deleted while d still describes the old destination; that specification is replaced
    // only after the new header has been decoded.
    if (d->handle != nullptr) {
        // The previous object never ended: its file does not stay.
        TRACE(TR_RESTORE, "ProcessInsNormVerb: '%s' ended without its end verb\n",
              d->aliasPath);
        fioClose(d->handle);
        d->handle = nullptr;
        rcDeleteDestination(d);
    }
    rcCloseDestination(d);
    d->dedupActive = 0;
    // The digest covers one object. The first chunk of the next deduplicated object makes a new
    // one, because dedupActive is 0 again.
    delete d->objectDigest;
    d->objectDigest = nullptr;
    // Writing is assumed, and each rule that speaks against it clears the flag; a path that
    // forgets to clear it lets the data verbs write.
    d->writing = 1;
    d->needInit = 0;
    d->skipped = 0;
    d->failed = 0;
    // Flags such as the hard-link or symbolic-link marks would otherwise carry over to an object
    // whose attributes cannot be decoded.
    memset(static_cast<void *>(&d->attrib), 0, sizeof d->attrib);
    rcClearLinkState(d);
    d->deltaActive = d->deltaAsk = 0;
    d->deltaEntry = nullptr;
    d->transparentKey = 0;
    // Wipes the key text of the previous object with a call the compiler may not drop, as it could
    // a plain memset.
    explicit_bzero(d->keyText, sizeof d->keyText);
    d->fsNameBuf[0] = d->hlName[0] = d->llName[0] = '\0';
    rcSetOverWrite(restObj);
}

void joinAlias(RestoreData_t *d) {
    // The mount request handler joins its names in the same form, because it compares the result
    // with lastName by strcmp. A path too long for the buffer is cut.
    snprintf(d->aliasPath, sizeof d->aliasPath, "%s%s", d->hlName, d->llName);
}

int decodeAttributes(RestoreData_t *d, uint32_t field, uint32_t var, Sess_o *session) {
    uint16_t len = 0;
    const uint8_t *info = cuGetVcharData(d->verb, field, var, &len);
    int rc = NetToAttrib(&d->attrib, info, len);
    // Runs after joinAlias, so aliasPath keeps the names as the verb gave them, whatever CnvtName
    // does to the two name buffers.
    if (rc == 0 && cuGetClientType(session) != ctCLAPI)
        CnvtName(info, len, d->hlName, d->llName, d->attrib.os);
    return rc;
}

// Existence is judged by reading the attributes, so any failure to read them counts as no file
// there.
bool destinationExists(fileSpec_t *dest) {
    Attrib local{};
    return fioGetAttrib(dest, &local, 0) == 0;
}

} // namespace

int ProcessInsNormVerb(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestoreData_t *d) {
    if (restObj == nullptr || spec == nullptr || d == nullptr || d->verb == nullptr)
        return RP_RC_BAD_ARG;
    Sess_o *session = restObj->session;
    // Comes before the verb is decoded, so a malformed header still ends the previous object.
    clearObject(restObj, d);
    int result = 0;
    int keyError = 0;
    char fsType[33] = "";
    uint8_t objType = 0;
    uint8_t objState = 0;
    uint32_t groupHi = 0, groupLo = 0;
    const uint32_t code = d->verbCode;
    try {
        switch (code) {
        case vc::BackInsNorm:
        case vc::BackInsNormEnhanced: {
            const uint32_t var = code == vc::BackInsNorm ? kBackInsNormVar : kBackInsNormEnhVar;
            cuCheckVerbCode(d->verb, code, var);
            objType = cuGetU8(d->verb, 21);
            takeText(KIND_HL_NAME, d, session, 22, var, d->hlName, sizeof d->hlName, 0, "hl");
            takeText(KIND_LL_NAME, d, session, 26, var, d->llName, sizeof d->llName - 1, 0, "ll");
            cuExtractSlashHack(d->hlName, d->llName, delimiterOf(spec));
            joinAlias(d);
            if (code == vc::BackInsNormEnhanced) {
                if (restObj->cbData != nullptr)
                    restObj->cbData->activeVersion = cuGetU8(d->verb, 72) == 1 ? 1 : 0;
                groupHi = cuGetU32(d->verb, 64);
                groupLo = cuGetU32(d->verb, 68);
                uint16_t keyLen = 0;
                const uint8_t *key = cuGetVcharData(d->verb, 82, var, &keyLen);
                if (keyLen != 0) {
                    // An unusable key is only remembered here and returned at the very end. An
                    // object that is skipped or made as a link therefore does not fail because of
                    // its key.
                    keyError = rpTakeTransparentKey(restObj, d, key, keyLen);
                    if (keyError != 0)
                        keyError = RC_RW_KEY_CHECK;
                }
            }
            break;
        }
        case vc::MigrInsNorm: {
            cuCheckVerbCode(d->verb, code, kMigrInsNormVar);
            char alias[1280];
            takeText(KIND_PLAIN, d, session, 5, kMigrInsNormVar, alias, sizeof alias, 0,
                     "alias");
            const char *cut = strrchr(alias, '/');
            // The slash goes to the directory part at first: "/a/b/f" has its last slash at 4, so
            // hlLen is 5 and the parts are "/a/b/" and "f". Without a slash hlLen is 0 and the
            // whole alias is the file name.
            const size_t hlLen = cut == nullptr ? 0 : size_t(cut - alias) + 1;
            // Both parts are measured before they are copied. The extra 1 for the file name leaves
            // room for the delimiter that moves to its front just below.
            if (hlLen >= sizeof d->hlName || strlen(alias + hlLen) + 1 >= sizeof d->llName)
                throw CU_RC_INVALID_FIELD;
            memcpy(d->hlName, alias, hlLen);
            d->hlName[hlLen] = '\0';
            snprintf(d->llName, sizeof d->llName, "%s", alias + hlLen);
            // The directory keeps its name without the trailing delimiter,
            // the file name begins with it.
            cuExtractSlashHack(d->hlName, d->llName, delimiterOf(spec));
            joinAlias(d);
            objType = 1;
            break;
        }
        case vc::ObjectInsNorm: {
            cuCheckVerbCode(d->verb, code, kObjectInsNormVar);
            // The code page field is looked at only from version 2 on; the order of the two
            // conditions keeps it so.
            const uint8_t unicode =
                cuGetU8(d->verb, 12) > 1 && cuGetU16(d->verb, 118) == CODE_PAGE_UNICODE ? 1 : 0;
            // File space type and name are taken first, because the objects turned away below need
            // no path and their name fields are never decoded.
            takeText(KIND_PLAIN, d, session, 30, kObjectInsNormVar, fsType, sizeof fsType,
                     unicode, "fsType");
            takeText(KIND_OBJSET_FS_NAME, d, session, 26, kObjectInsNormVar, d->fsNameBuf,
                     sizeof d->fsNameBuf, unicode, "fsName");
            objType = cuGetU8(d->verb, 35);
            objState = cuGetU8(d->verb, 133);
            groupHi = cuGetU32(d->verb, 110);
            groupLo = cuGetU32(d->verb, 114);
            const bool systemState = strcmp(fsType, "SYSTEM") == 0;
            // In a system state only the file-space entry returns a code, which the receive loop
            // reports as a failure. The objects inside it are passed over with 0, without a report
            // for each.
            if (objType == kObjTypeFileSpace) {
                d->writing = 0;
                return systemState ? RC_SYSTEM_OBJECT : 0;
            }
            if (systemState) {
                TRACE(TR_RESTORE, "ProcessInsNormVerb: system-state object not restored\n");
                d->writing = 0;
                return 0;
            }
            if (objType == kObjTypeGroupBase || objType == kObjTypeGroupDiff) {
                // Group leaders describe their members; they are no objects
                // of their own.
                TRACE(TR_RESTORE, "ProcessInsNormVerb: group leader '%s' not written\n",
                      d->fsNameBuf);
                d->writing = 0;
                return 0;
            }
            // The delimiter in the verb goes before the source's; a zero byte falls back to the
            // source's, or to '/'.
            const char delim = char(cuGetU8(d->verb, 34));
            takeText(KIND_HL_NAME, d, session, 36, kObjectInsNormVar, d->hlName,
                     sizeof d->hlName, unicode, "hl");
            takeText(KIND_LL_NAME, d, session, 40, kObjectInsNormVar, d->llName,
                     sizeof d->llName - 1, unicode, "ll");
            cuExtractSlashHack(d->hlName, d->llName, delim != 0 ? delim : delimiterOf(spec));
            joinAlias(d);
            break;
        }
        default:
            TRACE(TR_RESTORE, "ProcessInsNormVerb: verb 0x%x is no object header\n", code);
            d->writing = 0;
            return RP_RC_INTERNAL;
        }

        // Seeking the restart position: objects before it are skipped.
        if (d->nqrRestart && !IsThisTheRestartItem(restObj, d)) {
            d->writing = 0;
            return 0;
        }
        // This is the position RestoreFiles hands back when the pass fails. Objects passed over
        // while seeking return before this line, so the old position survives until the restart
        // item is reached.
        snprintf(d->lastName, sizeof d->lastName, "%s", d->aliasPath);

        // The attributes are decoded only for objects past the restart position. This stays inside
        // the try block, since reading a descriptor can throw.
        switch (code) {
        case vc::BackInsNorm:
        case vc::BackInsNormEnhanced:
            result = decodeAttributes(d, 42, code == vc::BackInsNorm ? kBackInsNormVar
                                                                     : kBackInsNormEnhVar,
                                      session);
            if (code == vc::BackInsNormEnhanced &&
                (objType == kObjTypeDelta || objType == kObjTypeDeltaBase)) {
                // Subfile deltas are rebuilt only where the platform layer
                // supports delta compression, which it does not here.
                TRACE(TR_RESTORE, "ProcessInsNormVerb: subfile delta '%s' not restored\n",
                      d->aliasPath);
                d->writing = 0;
                return 0;
            }
            break;
        case vc::MigrInsNorm:
            result = decodeAttributes(d, 9, kMigrInsNormVar, session);
            // The state bits are cleared and then set to 2, whatever the server's attributes said;
            // the other bits of flagsA stay.
            d->attrib.flagsA = uint8_t((d->attrib.flagsA & ~ATTRIB_A_MIGSTATE_MASK) |
                                       (2u << ATTRIB_A_MIGSTATE_SHIFT));
            break;
        default:
            result = decodeAttributes(d, 56, kObjectInsNormVar, session);
            break;
        }
    } catch (int thrown) {
        TRACE(TR_RESTORE, "ProcessInsNormVerb: caught %d\n", thrown);
        d->writing = 0;
        return thrown;
    }
    d->fsId = spec->srcSpec != nullptr ? spec->srcSpec->fsID : 0;

    // The destination.
    rcFreeDestination(d);
    int rc = 0;
    fileSpec_t *dest = SetDestination(spec, d->fsNameBuf, d->hlName, d->llName, &d->attrib,
                                      fsType[0] ? fsType : nullptr, groupHi, groupLo, restObj,
                                      &rc);
    // The receive loop treats 109 and 128 as the loss of this one object and goes on; 102 normally
    // ends the restore.
    if (dest == nullptr) {
        d->writing = 0;
        return rc;
    }
    d->destSpec = dest;
    d->destOwned = 1;
    // Must come before the first rcCallback below, because the callbacks show the names and the
    // destination set here.
    SetupCallBack(restObj, spec, d, dest);

    // Whether it is written.
    if (result == NETATTRIB_RC_UNKNOWN_FORMAT) {
        TRACE(TR_RESTORE, "RestoreFiles: Unknown objInfo header format:%lx,%s,%s\n",
              (unsigned long)d->attrib.attrFlags, d->hlName, d->llName);
        d->writing = 0;
        int answer = rcCallback(restObj, CB_RESTORING, 0, 0, 0, 0);
        return answer != RC_RW_CONTINUE ? answer : result;
    }
    if (result == 287) {
        d->writing = 0;
        return result;
    }
    if (result != 0) {
        d->writing = 0;
        return result;
    }
    // An object too large for the local file system is left out after a callback; any answer but
    // continue goes back to the loop.
    if (!fioIsFilesizeSupported(&d->attrib)) {
        d->writing = 0;
        int answer = rcCallback(restObj, CB_SIZE_EXCEEDED, 0, 0, 0, 0);
        return answer == RC_RW_CONTINUE ? 0 : answer;
    }
    if (session != nullptr) {
        // The call leaves its verdict in the state bits of attrib.bindInfo, where 0 means
        // excluded. Without a session no rule is applied.
        SetRestInclExclStat(session, spec->srcSpec, d->hlName, d->llName, &d->attrib);
        if ((d->attrib.bindInfo & ATTRIB_BIND_STATE_MASK) == 0) {
            TRACE(TR_RESTORE, "ProcessInsNormVerb: '%s' excluded from restore\n", d->aliasPath);
            d->writing = 0;
            return 0;
        }
    }
    if (code == vc::ObjectInsNorm && objState == 2) {
        // Gone at the restore's point in time.
        d->writing = 0;
        return 0;
    }
    const unsigned kind = fioObjType(&d->attrib);
    const bool hardLinked = (d->attrib.attrFlags & REST_ATTR_HARD_LINKS) != 0;
    const bool symlink = fioIsSymlinkAttrib(&d->attrib);
    ZolRestoreGlobalData *g = restObj->globalData;
    // The replace rules are for files, special files and hard-linked objects. A symbolic link
    // skips them and goes to HandleSymLink further down.
    if (!symlink && (kind == ATTRIB_KIND_FILE || kind == ATTRIB_KIND_SPECIAL || hardLinked)) {
        if (spec->ifNewer) {
            Attrib local{};
            // When the local attributes cannot be read there is nothing to compare, and the object
            // is written.
            if (fioGetAttrib(dest, &local, 0) == 0 && !fioCmpforNewer(&d->attrib, &local)) {
                d->writing = 0;
                d->skipped = 1;
                if (restObj->cbData != nullptr)
                    restObj->cbData->replaceMode = REST_REPLACE_NO;
                int answer = rcCallback(restObj, CB_FILE_EXISTS, RC_RW_SKIP, 0, 0, 0);
                // The object is already skipped, so abort is the one answer that still changes
                // anything.
                return answer == RC_RW_ABORT ? answer : 0;
            }
        }
        if (g != nullptr && g->overwriteMode == REST_OVERWRITE_NEW_ONLY &&
            destinationExists(dest)) {
            // With replacing switched off nobody is asked; in the other modes the callback
            // decides, and a result other than 0 keeps the existing file.
            if (g->replaceMode == REST_REPLACE_NO) {
                d->writing = 0;
                d->skipped = 1;
                return 0;
            }
            int ans = rcHandleFileExistsCallBack(restObj, spec, d);
            if (ans != 0) {
                // Not replaced: the existing file stays as it is.
                d->writing = 0;
                d->skipped = 1;
                return ans == RC_RW_ABORT ? ans : 0;
            }
        }
    } else if (kind == ATTRIB_KIND_DIR && !symlink) {
        if (!rcIsDirectoryNeeded(spec, spec->srcSpec, spec->destSpec, d->hlName, d->llName)) {
            d->writing = 0;
            return 0;
        }
    }
    if (!d->writing)
        return 0;
    // Runs ahead of both link branches, so links get their parent directory handled like files.
    // The last argument is 0 for each object; RestoreFiles makes the closing call with 1.
    rc = rcSetupParentFileSpecNoqry(d, restObj, 0);
    if (rc != 0) {
        d->writing = 0;
        return rc;
    }
    if (symlink) {
        d->needInit = 1;
        return HandleSymLink(restObj, spec, d);
    }
    if (hardLinked && kind == ATTRIB_KIND_FILE) {
        int found = 0;
        fileSpec_t *first = nullptr;
        // Enters this name in the hard-link list and reports whether an earlier name of the same
        // file is there. The specification returned in first belongs to this function.
        rc = rpAddHL(restObj, spec, d->fsId, d->fsNameBuf[0] ? d->fsNameBuf : spec->srcSpec->fs,
                     d->hlName, d->llName, dest, &d->attrib, nullptr, &found, &first);
        if (rc != 0) {
            d->writing = 0;
            return rc;
        }
        if (found && first != nullptr) {
            const char *fa = first->fs != nullptr ? first->fs : "";
            const char *fb = dest->fs != nullptr ? dest->fs : "";
            // A hard link cannot cross file systems, so it is made only when both file space names
            // agree; a missing name counts as empty.
            if (strcmp(fa, fb) == 0) {
                // The link is made at the object's end.
                d->aliasFound = 1;
                // d takes over the specification of the first name. With writing at 0 the data
                // that follows is dropped, because the first name already has it.
                d->firstAliasSpec = first;
                d->writing = 0;
                return 0;
            }
            TRACE(TR_RESTORE,
                  "RestoreFiles: Can't restore cross filesystem hardlinks. Links will be "
                  "broken.\nFirst alias: %s\nRestoring alias: %s\n",
                  fmGetFullName(first), fmGetFullName(dest));
            // No link is possible, so the specification is deleted and the object is written with
            // its own data like an ordinary file.
            fmDeleteFileSpec(first);
        }
    }
    // The first data verb sets up decryption and expansion when it sees this flag.
    d->needInit = 1;
    if (keyError != 0) {
        // The receive loop's error handling takes a set needInit to mean that nothing was begun
        // and stays silent. Clearing it while writing is still 1 makes it report the object as
        // failed.
        d->needInit = 0;
        return keyError;
    }
    return 0;
}
