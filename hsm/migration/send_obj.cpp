// The object sender.
#include "hsm/migration/send_obj.h"

#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/client_misc.h"
#include "fileio/fio_platform_results.h"
#include "fileio/net_attrib.h"
#include "foundation/path_utils.h"
#include "foundation/text_exception.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/migration/net_attrib_send.h"
#include "hsm/migration/send_file_data.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/file_primitives.h"
#include "platform/wire_fields.h"
#include "platform/user_names.h"
#include "session/id_names.h"
#include "session/session_object.h"
#include "verbs/archive_verbs.h"
#include "verbs/backup_verbs.h"
#include "verbs/migr_verbs.h"

// Sends one object of a transaction block to the server, with the verb chosen by the block's
// transaction type. sdSendObj first settles attributes, owner and flag bytes and then serializes
// the attributes into objInfo, the form in which the verbs carry them. Types that only update, or
// whose data the server copies itself, end with a verb and no data; the others insert the object
// and then stream its data. Two sets of names coexist: spec serves for reading the file, verbSpec,
// which may be an altered copy, for the server. sdSendGroupLeader inserts the leading object of a
// group, without data.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint8_t OBJ_FILE = 1;
constexpr uint8_t OBJ_DIR = 2;
// The kind is a three-bit field in bits 3 to 5 of attrFlags: 0x10 is field value 2, 0x18 is 3 and
// 0x28 is 5.
constexpr uint16_t KIND_MASK = 0x38;
constexpr uint16_t KIND_LINK = 0x10;
constexpr uint8_t SESS_STR_OWNER = 8;
constexpr uint8_t SPACE_WAIT = 2;
constexpr uint8_t FS_TYPE_LINK_SHORTER = 57;

// The same types for which sdCopySerialization reads the archive copy group. The two lists have to
// change together, or a type would get its owner by one rule and its serialization by the other.
bool isArchiveLike(uint32_t t) {
    return t == 6 || t == 24 || t == 25 || t == 28 || t == 29 || t == 31 || t == 32 || t == 36;
}

// The flag bytes of the attributes as the block asks for them.
void setFlagBytes(Attrib *a, const TxnBlock *block, const fileSpec_t *spec, bool dedupOn) {
    // The marks below are each set or cleared explicitly, because the record can still carry bits
    // from earlier use; with only the setting half, a stale mark would travel in objInfo.
    a->flagsA &= static_cast<uint8_t>(~0x40);
    if (block->encryptKind != 0) {
        // New data is enciphered with AES-128 whatever kind was asked for.
        a->flagsA |= ATTRIB_A_ENCRYPTED;
        a->flagsB |= ATTRIB_B_CLIENT_KEY | ATTRIB_B_AES128;
    } else {
        a->flagsA &= static_cast<uint8_t>(~ATTRIB_A_ENCRYPTED);
        a->flagsB &= static_cast<uint8_t>(~(ATTRIB_B_CLIENT_KEY | ATTRIB_B_AES128));
    }
    if (block->compressType != 0)
        a->flagsA |= ATTRIB_A_COMPRESSED;
    else
        a->flagsA &= static_cast<uint8_t>(~ATTRIB_A_COMPRESSED);
    if (spec->bVfsQueryBar)
        a->flagsB |= ATTRIB_B_REAL_FS_IN_HL;
    else
        a->flagsB &= static_cast<uint8_t>(~ATTRIB_B_REAL_FS_IN_HL);
    if (dedupOn)
        a->flagsB |= ATTRIB_B_CLIENT_DEDUP;
    else
        a->flagsB &= static_cast<uint8_t>(~ATTRIB_B_CLIENT_DEDUP);
}

// The object's name without its file space, as MigrIns and MigrUpd carry it.
// Null when no copy can be made.
char *nameWithoutFileSpace(const fileSpec_t *spec, fileSpec_t **copyOut) {
    // The returned name is taken from the copy, so callers keep the copy until the verb has been
    // sent and delete it afterwards, also when null comes back.
    fileSpec_t *copy = fmFileSpecDup(spec);
    *copyOut = copy;
    if (copy == nullptr || fmSetFileSpace(copy, "") != 0)
        return nullptr;
    return fmGetFullName(copy);
}

constexpr uint8_t SESS_STR_FROM_OWNER = 39;
constexpr uint8_t FUNC_RENAME_ENH = 18;
constexpr uint16_t KIND_MOUNT_POINT = 0x28;
constexpr uint16_t KIND_0x18 = 0x18;
constexpr uint32_t MODE_DIR_BIT = 0x4000;
constexpr uint32_t MODE_LINK_BITS = 0xA000;

uint8_t dirOrFile(const Attrib *a) {
    // Whatever is not a directory by its kind counts as a file here, links included.
    return (a->attrFlags & ATTRIB_FLAG_KIND_MASK) == OBJ_DIR ? OBJ_DIR : OBJ_FILE;
}

// The server stanza of the file system that holds a migrated object: its
// configured stanza when it is space-managed (SERVERNAME when multi-server
// migration is on by option and test flag), else MIGRATESERVER.
std::string migrationStanza(const fileSpec_t *spec) {
    const char *fs = spec->fs != nullptr ? spec->fs : "";
    std::string stanza;
    bool managed = false;
    if (IsTarnwellInstalled(fs) == 0 && HsmFsEntry::configFileExists(fs)) {
        try {
            HsmFsEntry entry(fs);
            entry.readConfig(1, 0);
            stanza = entry.getFsStanza();
            managed = true;
            if (TEST_ENABLEMULTISERVER.set && optionsP != nullptr && optionsP->hsmmultiserver)
                stanza = optionsP->servername;
        } catch (cTextException &) {
            // A configuration that cannot be read is handled like a file system that is not
            // managed: the MIGRATESERVER value set below replaces any stanza obtained before the
            // exception.
            managed = false;
        }
    }
    if (!managed) {
        TRACE(TR_SM, "File system %s is not Space managed.\n", fs);
        stanza = optionsP != nullptr ? optionsP->migrateserver : "";
    }
    TRACE(TR_SM, "Using server stanza %s for file system %s\n", stanza.c_str(), fs);
    return stanza;
}

// Whether the stanza names the server the session speaks to.
bool sameServer(const std::string &stanza) {
    const char *ours = optionsP != nullptr ? optionsP->servername : "";
    // The comparison ignores case, so SERVER_A and server_a are the same server.
    return strcasecmp(stanza.c_str(), ours) == 0;
}

// The pending rename of a backed-up object, when there is one.
int renameStep(Sess_o *session, fileSpec_t *spec, const Attrib *attrib) {
    if (!spec->bDoRename)
        return 0;
    // Callers arrive with the names already swapped back, so the alternate names are put in place
    // again before the verbs take hl and ll.
    if (spec->bUseAltName)
        fmSwapAltName(spec);
    const uint8_t objType = dirOrFile(attrib);
    // The enhanced verb needs both the session's function bit and bDoRenameAlways; with either
    // missing, the plain rename is sent.
    if (session->sessTestFuncMap(FUNC_RENAME_ENH) && spec->bDoRenameAlways)
        return cuBackRenameEnhanced(session, spec->fsCsType, spec->fsID, objType, spec->hl,
                                    spec->ll, spec->newPathName, spec->newFileName,
                                    spec->bDoRenameAlways != 0, '/');
    return cuBackRename(session, spec->fsID, objType, spec->hl, spec->ll, spec->newPathName,
                        spec->newFileName);
}

// The delta file of a subfile backup goes once it was sent.
void removeDeltaFile(fileSpec_t *spec) {
    if (spec->subfileState == 1 && !TEST_SAVEDELTAFILE.set && spec->deltaFileName != nullptr)
        psFileRemove(spec->deltaFileName, nullptr);
}

} // namespace

// Appends the case map to objInfo, which already holds *length bytes, and raises *length by what
// was added: a length prefix, the map of the high-level name, the map of the low-level name.
// *caseSpec receives a new spec with the upper-cased names, which the caller must delete; on
// failure it is null.
int sdAppendCaseMap(fileSpec_t *spec, uint8_t *objInfo, unsigned *length, fileSpec_t **caseSpec) {
    *caseSpec = nullptr;
    // The names the server will keep: the rename target, else the
    // alternate name in use, else the names themselves.
    const char *hlSource = spec->hl;
    const char *llSource = spec->ll;
    if (spec->bDoRename && spec->newPathName != nullptr) {
        hlSource = spec->newPathName;
        llSource = spec->newFileName != nullptr ? spec->newFileName : spec->ll;
    } else if (spec->bUseAltName && spec->altPathName != nullptr) {
        hlSource = spec->altPathName;
        llSource = spec->altFileName != nullptr ? spec->altFileName : spec->ll;
    }
    std::string hl = hlSource != nullptr ? hlSource : "";
    std::string ll = llSource != nullptr ? llSource : "";
    std::vector<unsigned char> hlMap(caseMapSize(unsigned(hl.size())) + 8);
    std::vector<unsigned char> llMap(caseMapSize(unsigned(ll.size())) + 8);
    int hlMapLength = 0;
    int llMapLength = 0;
    // UpperCase changes the string in place and fills the map in the same pass. Of these two
    // strings only the maps are used further, together with the size of hl, which selects the
    // prefix.
    UpperCase(hl.data(), hlMap.data(), &hlMapLength, 0);
    UpperCase(ll.data(), llMap.data(), &llMapLength, 0);
    // The length of the name, not of its map, selects the prefix: one byte holding the map length,
    // or 0xFF followed by a four-byte length. A long name with a map of 300 bytes thus takes 305
    // bytes before the low-level map starts.
    const unsigned prefix = hl.size() > SD_CASE_MAP_LONG_NAME ? 5 : 1;
    // Tested before the first byte is written, so a name that does not fit leaves objInfo and
    // *length untouched.
    if (*length + prefix + unsigned(hlMapLength) + unsigned(llMapLength) > SD_OBJINFO_SIZE)
        return DS_RC_NAME_TOO_LONG;
    uint8_t *at = objInfo + *length;
    if (prefix == 5) {
        *at++ = 0xFF;
        SetFour(at, static_cast<unsigned>(hlMapLength));
        at += 4;
    } else {
        *at++ = static_cast<uint8_t>(hlMapLength);
    }
    memcpy(at, hlMap.data(), size_t(hlMapLength));
    at += hlMapLength;
    // This map has no length of its own. Its end is known only from the total length of objInfo,
    // so nothing may be appended behind it.
    memcpy(at, llMap.data(), size_t(llMapLength));
    *length += prefix + unsigned(hlMapLength) + unsigned(llMapLength);

    // The verbs carry the names upper-cased, on a copy; the file itself is
    // read under its own names.
    fileSpec_t *copy = fmFileSpecDup(spec);
    if (copy == nullptr)
        return DS_RC_NO_MEMORY;
    // Unlike the map, the verbs carry the present names (the alternate ones when in use) and not
    // the rename target, because the rename follows later as a verb of its own.
    std::string sendHl = spec->bUseAltName && spec->altPathName ? spec->altPathName
                                                                : (spec->hl ? spec->hl : "");
    std::string sendLl = spec->bUseAltName && spec->altFileName ? spec->altFileName
                                                                : (spec->ll ? spec->ll : "");
    int ignored = 0;
    // One scratch buffer, sized for the longer name, serves both calls; the maps written here are
    // discarded and only the upper-cased strings are kept.
    std::vector<unsigned char> scratch(caseMapSize(unsigned(std::max(sendHl.size(), sendLl.size()))) + 8);
    UpperCase(sendHl.data(), scratch.data(), &ignored, 0);
    UpperCase(sendLl.data(), scratch.data(), &ignored, 0);
    if (fmSetPathName(copy, sendHl.c_str()) != 0 || fmSetFileName(copy, sendLl.c_str()) != 0) {
        fmDeleteFileSpec(copy);
        return DS_RC_NO_MEMORY;
    }
    // The copy already holds the alternate names as its main ones. With the flag left on, later
    // code would take them for names still to be swapped.
    copy->bUseAltName = 0;
    *caseSpec = copy;
    return 0;
}

// The estimate is a multiple of 1024 above the size: 1 and 1023 give 1024, 2000 gives 2048. Only
// size 0 gives 0, and sdSendObj relies on that to recognize an object without data.
uint64_t sdSizeEstimate(uint64_t size, int raised) {
    if (size == 0)
        return 0;
    // One kilobyte more than the size, on a kilobyte boundary: a size of
    // exactly 1024 is sent as 2048.
    uint64_t estimate = (size + 1024) & ~static_cast<uint64_t>(1023);
    if (raised)
        estimate += SD_ESTIMATE_RAISE;
    return estimate;
}

// The block and its spec stay the caller's. On the way block->attrib is changed (values read
// again, flag bytes, kind and mode of a mount point), while copies of the names made for the verbs
// are released before returning.
int sdSendObj(Sess_o *session, TxnBlock *block, dsStatusCallback callback, void *data,
              dsConfirmSet *confirms, int compressAlways, idObject_t *owners, dcObject * /*cache*/,
              fileSpec_t *groupSpec, int groupFlag, int /*subfileArg*/, void *extObjId,
              DedupMT *dedup) {
    if (session == nullptr || block == nullptr || block->fileSpec == nullptr)
        return DS_RC_BAD_ARGUMENT;
    fileSpec_t *spec = block->fileSpec;
    Attrib *attrib = &block->attrib;
    const uint32_t type = block->txnType;
    const char *fullName = fmGetFullName(spec);
    if (fullName == nullptr)
        fullName = "";
    // An external id takes effect in the migration insert and update verbs and in the attribute
    // update. The verbs that let the server copy a migrated object use the id in the attributes
    // regardless.
    const uint8_t *objId =
        extObjId != nullptr ? static_cast<const uint8_t *>(extObjId) : attrib->dep.objId;

    // Types outside this list are refused before anything is read or sent. Type 8 is among the
    // refused ones, although sdCopySerialization has an answer for it.
    switch (type) {
    case 1: case 2: case 4: case 6: case 9: case 21: case 23: case 24: case 25: case 26:
    case 27: case 28: case 29: case 30: case 31: case 32: case 36:
        break;
    default:
        TRACE(TR_TXN, "sdSendObj: invalid TBTxn.type: %o\n", type);
        return SD_RC_INVALID_TYPE;
    }

    // 2-3. Follow links?
    bool followLink = type == 6 || type == 25 || type == 29;
    // A type 2 object, sent as a directory, may be named through a symbolic link. The attributes
    // are read without following it, and only if the name itself is a link do the later reads
    // follow it.
    if (type == 2) {
        Attrib scratch;
        int rc = fioGetAttrib(spec, &scratch, 0);
        if (rc != 0 && rc != RC_ACL_INFO_FAILED && rc != RC_XATTR_INFO_FAILED)
            return rc;
        followLink = (scratch.attrFlags & KIND_MASK) == KIND_LINK;
    }
    if (followLink)
        TRACE(TR_TXN, "sdSendObj(%s): followLink is on...\n", fullName);

    // 4. Read the attributes again where a change during the send matters.
    const uint8_t serial = sdCopySerialization(attrib, type);
    bool reread = followLink;
    // Serialization 0 and dynamic do not cause a re-read here. With the others a large file starts
    // from fresh attributes, so that a change made between the scan and this send does not show up
    // afterwards as a change during the send.
    if (serial != 0 && serial != SERIAL_DYNAMIC && type != TXN_TYPE_MIGR_UPDATE &&
        attrib->objSize > SD_REREAD_SIZE) {
        TRACE(TR_TXN, "sdSendObj(%s): file size is bigger than (%d)...\n", fullName,
              int(SD_REREAD_SIZE));
        reread = true;
    }
    if (TEST_ENABLEGETFILSIZE.set) {
        TRACE(TR_TXN, "sdSendObj(%s): ENABLEGETFILSIZE test flag is on...\n", fullName);
        reread = true;
    }
    if (reread) {
        TRACE(TR_TXN, "sdSendObj(%s): re-getting file attributes...\n", fullName);
        SdAttrSave_t saved;
        SaveAttrState(&saved, attrib);
        const uint8_t os = attrib->os, client = attrib->clientKind;
        const uint8_t build = attrib->build, mod = attrib->mod;
        int rc = fioGetAttrib(spec, attrib, followLink ? 1 : 0);
        // Comes before rc is examined, so the saved state and the four words below are back in the
        // block even when the read failed.
        RestoreAttrState(attrib, &saved);
        attrib->os = os;
        attrib->clientKind = client;
        attrib->build = build;
        attrib->mod = mod;
        if (rc != 0 && rc != RC_ACL_INFO_FAILED && rc != RC_XATTR_INFO_FAILED) {
            TRACE(TR_TXN, "sdSendObj: fioGetAttrib(%s) failed with (%d).\n", fullName, rc);
            return rc;
        }
    }

    // 5. Owner.
    char owner[PS_NAME_BUFFER_LEN] = {};
    if (isArchiveLike(type)) {
        // Without an owner of the session the copy belongs to the caller:
        // "root" only for uid 0, anyone else under his own name.
        const char *sessOwner = session->sessGetString(SESS_STR_OWNER);
        const uid_t caller = getuid();
        if (sessOwner != nullptr && *sessOwner != '\0')
            snprintf(owner, sizeof(owner), "%s", sessOwner);
        else if (caller == 0)
            snprintf(owner, sizeof(owner), "%s", "root");
        else
            UidToName(static_cast<unsigned>(caller), owner);
    } else if (type == 30) {
        // A mount point goes to the server as a symbolic link.
        attrib->attrFlags = static_cast<uint16_t>((attrib->attrFlags ^ KIND_MOUNT_POINT) | KIND_LINK);
        // The exclusive-or clears the directory bit only because a mount point has it set: 0x41ED
        // becomes 0x01ED and, with the link bits, 0xA1ED. On a mode without that bit it would set
        // it. The kind above depends on the same condition: 0x28 becomes 0, then 0x10.
        attrib->dep.mode = (attrib->dep.mode ^ MODE_DIR_BIT) | MODE_LINK_BITS;
        attrib->mode = (attrib->mode ^ MODE_DIR_BIT) | MODE_LINK_BITS;
        const char *from = session->sessGetString(SESS_STR_FROM_OWNER);
        snprintf(owner, sizeof(owner), "%s", from != nullptr ? from : "");
    } else if (type != 21 && type != 26 && type != 27) {
        // Without an id table the number itself serves as owner text: uid 1001 is sent as "1001".
        if (owners != nullptr)
            owners->idObjGetName(owners, attrib->dep.uid, owner, 0);
        else
            snprintf(owner, sizeof(owner), "%u", attrib->dep.uid);
    }

    // 6-8. Flag bytes, then the objInfo of a copy.
    const bool dedupOn = optionsP != nullptr && optionsP->deduplication && block->dedupEligible;
    // A migration update sends no data, so the marks that tell how the stored data was sent are
    // left as they are.
    if (type != TXN_TYPE_MIGR_UPDATE)
        setFlagBytes(attrib, block, spec, dedupOn);
    // Has to come after the owner step, which rewrites kind and mode for type 30, and after the
    // flag bytes, since objInfo is built from the values as they stand here. Serializing a copy
    // keeps the block's own record out of that call.
    Attrib sendCopy = *attrib;
    uint8_t objInfo[SD_OBJINFO_SIZE] = {};
    unsigned objInfoLength = AttribToObjInfo(objInfo, &sendCopy);

    // 9. The case map of a file system that ignores case.
    fileSpec_t *caseSpec = nullptr;
    const uint32_t clientType = optionsP != nullptr ? optionsP->clientType : 0;
    // Goes before the file-space step, which extends the copy made here. Run afterwards, it would
    // reset the pointer and lose the prefixed name.
    if (!spec->bIsFSCaseSensitive && clientType != ctCLAPI) {
        int crc = sdAppendCaseMap(spec, objInfo, &objInfoLength, &caseSpec);
        if (crc != 0)
            return crc;
    }
    // 13. The real file-space name travels in front of the high-level name.
    if (spec->bVfsQueryBar && type != TXN_TYPE_MIGRATE) {
        if (caseSpec == nullptr) {
            caseSpec = fmFileSpecDup(spec);
            if (caseSpec == nullptr)
                return DS_RC_NO_MEMORY;
            // The fresh copy has the same names as spec. The alternate ones are swapped in on the
            // copy alone and its flag is cleared, while spec keeps the names under which the file
            // is read.
            if (spec->bUseAltName) {
                fmSwapAltName(caseSpec);
                caseSpec->bUseAltName = 0;
            }
        }
        // File space /home and high-level name /docs become "/home|/docs".
        std::string hl = std::string(spec->fs != nullptr ? spec->fs : "") + "|" +
                         (caseSpec->hl != nullptr ? caseSpec->hl : "");
        if (fmSetPathName(caseSpec, hl.c_str()) != 0) {
            fmDeleteFileSpec(caseSpec);
            return DS_RC_NO_MEMORY;
        }
        TRACE(TR_TXN, "sdSendObj(): realFSInHl - concatentated hl is now '%s' \n", hl.c_str());
    }
    // From here on the function returns in many places, and this guard deletes the copy at each of
    // them. The failure path above still deletes it by hand, because the guard does not exist yet
    // at that point.
    struct CaseSpecGuard {
        fileSpec_t *s;
        ~CaseSpecGuard() {
            if (s != nullptr)
                fmDeleteFileSpec(s);
        }
    } caseGuard{caseSpec};
    // Without a copy this is spec itself, and the alternate-name swap below then changes what the
    // verbs see. A copy already has its final names and is not affected by that swap.
    fileSpec_t *verbSpec = caseSpec != nullptr ? caseSpec : spec;

    const uint64_t estimate = sdSizeEstimate(attrib->objSize, block->estimateRaise);
    const uint32_t mc = attrib->mcNum;
    const uint32_t cg = attrib->cgNum;
    int rc = 0;

    // The object is addressed by file-space id and object id, and a name is passed only when the
    // alias bit asks for one. The branch therefore ends before the alternate-name swap.
    if (type == TXN_TYPE_MIGR_UPDATE) {
        fileSpec_t *copy = nullptr;
        const char *alias = nullptr;
        if (block->actionFlags & MIGR_UPD_ALIAS) {
            alias = nameWithoutFileSpace(spec, &copy);
            if (alias == nullptr) {
                fmDeleteFileSpec(copy);
                return DS_RC_NO_MEMORY;
            }
        }
        rc = cuMigrUpd(session, spec->fsID, objId,
                       (block->actionFlags & MIGR_UPD_OBJINFO) ? objInfo : nullptr,
                       objInfoLength, alias, static_cast<uint16_t>(block->actionFlags & 0xFFFF));
        if (copy != nullptr)
            fmDeleteFileSpec(copy);
        block->bytesSent = 0;
        block->bytesProc = 0;
        return rc;
    }

    // The action bits decide what is handed over: attributes and object id are passed as null
    // unless their bit is set.
    if (type == 27) {
        const uint16_t actions = static_cast<uint16_t>(block->actionFlags & 0xFFFF);
        rc = cuBackUpdAttr(session, verbSpec->fsID, dirOrFile(attrib), verbSpec->hl, verbSpec->ll, cg, nullptr,
                           (actions & BUA_OBJINFO) ? objInfo : nullptr, objInfoLength,
                           (actions & BUA_EXT_OBJ_ID) ? objId : nullptr, nullptr, objInfoLength,
                           actions);
        block->bytesSent = 0;
        block->bytesProc = 0;
        return rc;
    }
    if (type == 36) {
        rc = cuArchUpd(session, spec->fsCsType, block->archUpdVersionId, 0, nullptr, nullptr, 0,
                       nullptr, 8);
        block->bytesSent = 0;
        block->bytesProc = 0;
        return rc;
    }

    // 10. Alternate name.
    const bool alt = spec->bUseAltName != 0;
    // The swap alters the caller's spec, so each path below swaps back before it returns. A new
    // early return has to do the same, or the caller keeps the alternate names in place of the
    // real ones.
    if (alt)
        fmSwapAltName(spec);

    if (type == 9) {
        // Kind 0x18 is updated as a directory object as well, an exception that dirOrFile, used
        // for the rename that follows, does not make.
        const uint8_t objType = (attrib->attrFlags & ATTRIB_FLAG_KIND_MASK) == OBJ_DIR ||
                                        (attrib->attrFlags & KIND_MASK) == KIND_0x18
                                    ? OBJ_DIR
                                    : OBJ_FILE;
        rc = cuBackUpd(session, verbSpec, objType, cg, owner, objInfo, objInfoLength, 3);
        if (alt)
            fmSwapAltName(spec);
        block->bytesSent = 0;
        block->bytesProc = 0;
        if (rc == 0)
            rc = renameStep(session, spec, attrib);
        return rc;
    }
    bool sameStanza = false;
    // The stanza is worked out for these three types alone, since it can mean reading the file
    // system's configuration. If it names another server, the object takes the ordinary way of
    // insert and data: type 23 through the default case below, 24 and 28 through cuArchIns.
    if (type == 23 || type == 24 || type == 28)
        sameStanza = sameServer(migrationStanza(spec));
    if (sameStanza) {
        // The server copies the migrated object: no data follows.
        if (type == 23)
            rc = cuBackMigr(session, verbSpec->fsID, OBJ_FILE, verbSpec->hl, verbSpec->ll, mc, cg, owner,
                            objInfo, objInfoLength, attrib->dep.objId, SPACE_WAIT,
                            block->mountWait);
        else
            rc = cuArchMigr(session, verbSpec, OBJ_FILE, mc, cg, owner, block->description, objInfo,
                            objInfoLength, attrib->dep.objId, SPACE_WAIT, block->mountWait);
        if (alt)
            fmSwapAltName(spec);
        block->bytesSent = 0;
        block->bytesProc = 0;
        return rc;
    }
    if (type == 30) {
        rc = cuBackInsEnh(session, verbSpec, OBJ_FILE, mc, cg, owner, objInfo, objInfoLength, estimate,
                          block->mountWait, nullptr, groupSpec, groupFlag != 0, nullptr, 0);
        if (alt)
            fmSwapAltName(spec);
        block->bytesSent = 0;
        block->bytesProc = 0;
        if (rc != 0 || attrib->objSize == 0)
            return rc;
        uint8_t *verb = session->sessGetBufferP();
        if (verb == nullptr)
            return DS_RC_NO_VERB_BUFFER;
        int length = 0;
        if (attrib->fsType == 4)
            getAfsMountPoint(fullName, nullptr, nullptr, &length);
        else if (attrib->fsType == 7)
            getDfsMountPoint(fullName, nullptr, nullptr, &length);
        dsReturnVerbBuffer(session, verb);
        // No target on this platform: nothing follows the insert.
        return 0;
    }

    // 11, 13. The insert.
    switch (type) {
    case 4:
    case 31:
    case 32:
        // These three types get their data from SendSymData and not from SendFileData, so they
        // finish inside this case, with their own swap back and their own test for an empty
        // object.
        if (type == 4)
            rc = cuBackInsEnh(session, verbSpec, OBJ_FILE, mc, cg, owner, objInfo, objInfoLength,
                              estimate, block->mountWait, nullptr, groupSpec, groupFlag != 0,
                              nullptr, 0);
        else
            rc = cuArchIns(session, verbSpec, OBJ_FILE, mc, cg, owner, block->description, objInfo,
                           objInfoLength, estimate, block->mountWait);
        if (alt)
            fmSwapAltName(spec);
        if (rc != 0)
            return rc;
        if (attrib->objSize == 0) {
            block->bytesSent = 0;
            block->bytesProc = 0;
            return 0;
        }
        // On the one file system type singled out here the length is one less than the recorded
        // size: 12 is sent as 11. Size 0 has returned above, so the subtraction cannot wrap.
        rc = SendSymData(session, fullName, callback, data,
                         attrib->fsType == FS_TYPE_LINK_SHORTER ? attrib->objSize - 1
                                                                : attrib->objSize,
                         &block->bytesSent);
        block->bytesProc = block->bytesSent;
        return rc;
    case 6:
    case 24:
    case 25:
    case 28:
    case 29:
        rc = cuArchIns(session, verbSpec, type == 29 ? OBJ_DIR : OBJ_FILE, mc, cg, owner,
                       block->description, objInfo, objInfoLength, estimate, block->mountWait);
        break;
    case 21: {
        fileSpec_t *copy = nullptr;
        const char *alias = nameWithoutFileSpace(spec, &copy);
        // Leaves through break and not through return, so that the swap back after the switch
        // still takes place.
        if (alias == nullptr) {
            fmDeleteFileSpec(copy);
            rc = DS_RC_NO_MEMORY;
            break;
        }
        rc = cuMigrIns(session, spec->fsID, objId, mc, objInfo, objInfoLength, alias, estimate,
                       SPACE_WAIT, block->mountWait);
        fmDeleteFileSpec(copy);
        break;
    }
    default: // 1, 2, 23
        rc = cuBackInsEnh(session, verbSpec, type == 2 ? OBJ_DIR : OBJ_FILE, mc, cg, owner, objInfo,
                          objInfoLength, estimate, block->mountWait, nullptr, groupSpec,
                          groupFlag != 0, nullptr, 0);
        break;
    }

    // 14. The data.
    if (alt)
        fmSwapAltName(spec);
    if (rc != 0)
        return rc;
    // The estimate is 0 only for an object of size 0, as any other size gives at least 1024. For
    // such an object the insert is all that is sent.
    if (estimate == 0) {
        block->bytesSent = 0;
        block->bytesProc = 0;
        return 0;
    }
    block->sendStartTime = static_cast<int64_t>(time(nullptr));
    struct timeval start;
    GetTod(&start);
    // Runs with the names swapped back, so the file is opened under its own name. The block's
    // attributes are passed by pointer: when the file changed during the send, they come back with
    // the fresh values.
    rc = SendFileData(session, spec, attrib, block->migcbData, block->compressType, compressAlways,
                      block->encryptKind, block->encryptKey, callback, data, followLink ? 1 : 0,
                      estimate, &block->bytesProc, &block->bytesSent, type, confirms, block,
                      dedup);
    if (TR_DELTASTAT) {
        const double micros = dsMicrosSince(start);
        // The remainder is printed as six digits with leading zeros: 2000042 microseconds appear
        // as 2.000042 secs.
        const long secs = static_cast<long>(micros / 1e6);
        TRACE(TR_DELTASTAT, "Time to send file data %d.%.6d secs\n", int(secs),
              int(micros - double(secs) * 1e6));
    }
    // The rename is sent only after the data went through, so a failed send leaves the object on
    // the server under its present name.
    if (rc == 0)
        rc = renameStep(session, spec, attrib);
    removeDeltaFile(spec);
    return rc;
}

// The given size stays in the caller's attributes and travels in objInfo, but the insert itself
// announces an estimate of 0, since no data follows for the leader.
int sdSendGroupLeader(Sess_o *session, fileSpec_t *spec, Attrib *attrib, uint64_t size) {
    if (session == nullptr || spec == nullptr || attrib == nullptr)
        return DS_RC_BAD_ARGUMENT;
    attrib->objSize = size;
    // Room for the attributes alone is enough, because no case map is appended here as in
    // sdSendObj.
    uint8_t objInfo[NETATTRIB_MAX_LEN];
    const unsigned objInfoLength = AttribToObjInfo(objInfo, attrib);
    // The group call has to succeed first; if it fails, no insert is sent.
    int rc = cuGroupHandler(session, 3, 2, nullptr, nullptr);
    if (rc != 0)
        return rc;
    const char *from = session->sessGetString(SESS_STR_FROM_OWNER);
    // The same spec is passed twice, as the object to insert and as the group it belongs to, which
    // makes the object the leader of its own group.
    return cuBackInsEnh(session, spec, 11, attrib->mcNum, attrib->cgNum, from != nullptr ? from : "",
                        objInfo, objInfoLength, 0, 1, nullptr, spec, true, nullptr, 0);
}
