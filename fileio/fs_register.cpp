// File-space registration and the single-field updates.
#include "fileio/fs_register.h"

#include <cstring>
#include <string>

#include "fileio/corr_ctable.h"
#include "fileio/corr_table.h"
#include "fileio/file_spec.h"
#include "fileio/file_subsystem_info.h"
#include "fileio/fs_rename.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/fs_info_block.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/mount_table.h"
#include "session/session_object.h"
#include "verbs/filespace_verbs.h"

// Registers file spaces with the server, changes single fields of their records and prepares file
// specifications for an operation. fsCheckAdd and virtualFSCheckAdd both end in registerWith,
// which queries by name, adds a missing file space or updates a known one, and writes its id into
// the specification. The single-field updates use the same query with a scratch record.
// fsPrepareFilespace works on the client and server tables instead and keeps the server's id in
// the client entry, so that later calls can reuse it.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint8_t SESS_NODE = 5;

const char *nodeOf(Sess_o *session) {
    // A session without a node name queries with an empty string, so cuFSQry gets no null from
    // here.
    const char *node = session->sessGetString(SESS_NODE);
    return node != nullptr ? node : "";
}

const char *yesNo(uint32_t flag) { return flag ? "Yes" : "No"; }

// Where the reply of a query by name goes; null fields are not read.
fsQryResult resultInto(fileSpaceInfo_t *info) {
    fsQryResult out{};
    // The reply's name is not taken: the record keeps the name the caller asked with, which later
    // queries and messages use.
    out.name = nullptr;
    out.fsID = &info->fsID;
    out.type = info->fsType;
    out.typeSize = sizeof info->fsType;
    out.info = info->fsInfo;
    out.infoLength = &info->fsInfoLen;
    out.delimiter = &info->dirDelimiter;
    out.codePage = &info->codePage;
    out.backStart = &info->backStartDate;
    out.backComplete = &info->backCompleteDate;
    out.incrImage = &info->incrImageDate;
    out.renameState = &info->fsRenameState;
    out.deletion = &info->deleteDate;
    out.maxPathLength = &info->maxPathLength;
    out.objectCount = &info->objectCount;
    return out;
}

// The outcome of a query of one file space by name.
struct Query {
    int rc = 0;         // 0 found, 2 not found, else the failure
    bool send = false;  // the failure was sending the query
    bool ended = true;  // the reply list ended where it should
    uint8_t ucs2 = 0;   // the flag of the query that answered
};

// Queries the file space by name into out (fsQryResult over the record);
// a found file space must be the only one: the list has to end with 121.
Query queryByName(Sess_o *session, const char *name, const fsQryResult &out) {
    Query q;
    // Asks with flag 0 first. Flag 1 follows only when nothing was found and the session is
    // Unicode enabled; a hit or a failure ends the search at once.
    for (uint8_t flag = 0; flag < 2; ++flag) {
        q.ucs2 = flag;
        q.rc = cuFSQry(session, nodeOf(session), name, flag);
        if (q.rc != 0) {
            q.send = true;
            return q;
        }
        q.rc = cuGetFSQryResp(session, out);
        if (q.rc == 121)
            q.rc = 2; // an empty list
        if (q.rc == 0) {
            // This read takes no fields and only looks for the end of the list. Anything but 121,
            // a second entry as well as a failure, becomes RC_FSREG_SEQUENCE; out has been filled
            // by then.
            fsQryResult none{};
            int end = cuGetFSQryResp(session, none);
            if (end != 121) {
                q.ended = false;
                q.rc = RC_FSREG_SEQUENCE;
            }
            return q;
        }
        if (q.rc != 2 || !session->sessIsUnicodeEnabled())
            return q;
    }
    return q;
}

// The block of an existing file space rebuilt with its base snapshot.
void rebuildBlock(uint8_t *stored, uint8_t letter, uint8_t typeCode, uint8_t clientType,
                  uint8_t *block) {
    // The stored block is unpacked only to carry its base snapshot over; the drive letter, type
    // code and client type are the caller's current ones.
    dsFSInfo_t unpacked{};
    fsGetFSInfo(reinterpret_cast<unsigned char *>(&unpacked), reinterpret_cast<char *>(stored));
    char snapshot[FSINFO_SNAPSHOT_NAME_OUT] = {};
    uint64_t timeStamp = 0;
    uint32_t bitMap = 0;
    psGetBaseSnapshotInfo(&unpacked, snapshot, &timeStamp, &bitMap);
    fsSetFSInfo(block, letter, typeCode, 0, 0, 0, nullptr, clientType,
                snapshot[0] ? snapshot : nullptr, timeStamp, bitMap);
    // platformInfo belongs to the unpacked copy and is freed after its last use.
    if (unpacked.platformInfo != nullptr)
        VUD_FREE(unpacked.platformInfo);
}

uint8_t clientTypeOf() {
    return uint8_t(optionsP != nullptr ? optionsP->clientType : uint32_t(ctCLBackup));
}

// Steps 3 to 9 of registration over the file-system information; virt
// selects the form of a caller-built record.
int registerWith(Sess_o *session, fileSpaceInfo_t *info, fileSpec_t *spec, fioStatFSInfo *fsi,
                 bool virt) {
    const char *fn = virt ? "virtualFSCheckAdd" : "fsCheckAdd";
    // Has to succeed before the first query; a failure ends the registration before the add or
    // update below.
    if (spec != nullptr && spec->bFsIsUncName) {
        int rc = fsNameMigrate(session, spec, fsi);
        if (rc != 0)
            return rc;
    }
    const uint8_t letter = uint8_t(info->driveLetter);
    int usedAlt = 0;
    fsQryResult out = resultInto(info);
    Query q = queryByName(session, info->fsName, out);
    if (q.send) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21605, info->fsName, q.rc);
        return q.rc;
    }
    bool added = false;
    // Only a real file space that its first name did not find is looked up by its alternative
    // name. The reply goes into the same record, whose fsName stays as it was.
    if (q.rc == 2 && !virt && info->fsAltName[0] != '\0') {
        usedAlt = 1;
        q = queryByName(session, info->fsAltName, out);
        if (q.send) {
            trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21605, info->fsAltName, q.rc);
            return q.rc;
        }
    }
    uint8_t block[FSINFO_SERVER_LEN] = {};
    uint16_t blockLength = 0;
    if (q.rc == 2) {
        // Not on the server: register it.
        if (virt) {
            // The block has three layouts, and blockLength says how much of it is sent. The
            // virtual one holds just the drive letter in byte 3, the old one holds it in byte 7,
            // and the full one is built by fsSetFSInfo.
            block[3] = letter;
            blockLength = FSREG_INFO_VIRTUAL;
        } else if (TEST_MACENABLEHFSFSNAMES.set && TEST_MACENABLEHFSFSNAMES.number == 1) {
            block[7] = letter;
            blockLength = FSREG_INFO_OLD;
        } else {
            fsSetFSInfo(block, letter, uint8_t(fsi->fsTypeCode), 0, 1, 0, nullptr,
                        clientTypeOf(), nullptr, 0, 0);
            blockLength = FSINFO_SERVER_LEN;
        }
        // This value counts only for a session without Unicode; otherwise the UCS-2 code page
        // replaces it.
        uint16_t codePage = fsi->fsAttributes;
        if (session->sessIsUnicodeEnabled()) {
            codePage = CT_CODEPAGE_UCS2;
            TRACE(TR_UNICODE, "%s: Adding new unicode enabled fs name = %s\n", fn, info->fsName);
        }
        // The add and the query after it use this one name, so both mean the same file space.
        const char *name = !virt && TEST_MACENABLEHFSFSNAMES.set && info->fsAltName[0]
                               ? info->fsAltName
                               : info->fsName;
        int rc = cuFSAdd(session, name, fsi->fsType, block, blockLength, fsi->fsSeparator,
                         codePage, fsi->fsCapacity, fsi->fsOccupancy);
        // Code 19 is let through like 0, and the query that follows decides whether the file space
        // is there.
        if (rc != 0 && rc != 19) {
            trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21606, name, rc);
            return rc;
        }
        // The add hands back no id, so the new file space is queried to get it into the record.
        q = queryByName(session, name, out);
        if (q.send) {
            trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21607, name, q.rc);
            return q.rc;
        }
        if (q.rc == 0) {
            added = true;
            // The record takes the values just sent instead of those in the reply, and the three
            // dates are zeroed. fsAdded is 1 after an add and 0 after an update, which tells the
            // caller which of the two happened.
            info->dirDelimiter = fsi->fsSeparator;
            info->codePage = codePage;
            info->fsAdded = 1;
            StrnCpy(info->fsType, fsi->fsType, sizeof info->fsType - 1);
            info->fsType[sizeof info->fsType - 1] = '\0';
            // The caller's fsInfo buffer needs room for blockLength bytes.
            if (info->fsInfo != nullptr)
                memcpy(info->fsInfo, block, blockLength);
            info->fsInfoLen = blockLength;
            memset(&info->backStartDate, 0, sizeof info->backStartDate);
            memset(&info->backCompleteDate, 0, sizeof info->backCompleteDate);
            memset(&info->incrImageDate, 0, sizeof info->incrImageDate);
        }
    }
    // Judges whichever query ran last. A 2 at this point means that the file space was not found
    // even after the add.
    if (q.rc != 0) {
        if (!q.ended) {
            trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21609, info->fsName);
            return RC_FSREG_SEQUENCE;
        }
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21608, info->fsName, q.rc);
        return q.rc;
    }
    // Taken from the record and not from the query's flag: for a known file space this is the
    // server's code page, for a new one the value set above.
    const uint8_t ucs2 = info->codePage == CT_CODEPAGE_UCS2 ? 1 : 0;

    if (!added) {
        // Known to the server: bring its record up to date.
        uint64_t capacity = fsi->fsCapacity, occupancy = fsi->fsOccupancy;
        int rc;
        // A record with the old block length keeps that layout. The block is zeroed, gets only the
        // drive letter, and the delimiter is sent with it.
        if (virt || info->fsInfoLen == FSREG_INFO_OLD) {
            uint16_t action = FSREG_UPD_INFO_DELIM;
            uint16_t length = FSREG_INFO_OLD;
            memset(block, 0, sizeof block);
            if (virt) {
                block[3] = letter;
                length = FSREG_INFO_VIRTUAL;
            } else {
                block[7] = letter;
                // The type is changed in one case only: the server holds UNKNOWN and the file
                // system reports NSS.
                if (StrCmp(info->fsType, "UNKNOWN") == 0 && StrCmp(fsi->fsType, "NSS") == 0) {
                    action = FSREG_UPD_INFO_DELIM_TYPE;
                    TRACE(TR_FILEOPS, "fsCheckAdd: Update %s with type %s from %s\n",
                          info->fsName, fsi->fsType, info->fsType);
                }
            }
            const char delimiter = fsi->fsSeparator;
            rc = cuFSUpd(session, info->fsID, action, nullptr, fsi->fsType, block, length,
                         &capacity, &occupancy, &delimiter, ucs2);
        } else {
            // fsInfo still holds the block the server returned, so this has to run before the copy
            // below replaces it, or the base snapshot would be lost.
            rebuildBlock(info->fsInfo, letter, uint8_t(fsi->fsTypeCode), clientTypeOf(), block);
            rc = cuFSUpd(session, info->fsID, FSREG_UPD_INFO, nullptr, fsi->fsType, block,
                         FSINFO_SERVER_LEN, &capacity, &occupancy, nullptr, ucs2);
            if (rc == 0 && info->fsInfo != nullptr) {
                // Copies no more than the length the server reported, so the bytes behind it in
                // the caller's buffer stay untouched.
                uint16_t n = info->fsInfoLen < FSINFO_SERVER_LEN ? info->fsInfoLen
                                                                 : uint16_t(FSINFO_SERVER_LEN);
                memcpy(info->fsInfo, block, n);
            }
        }
        if (rc != 0) {
            trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21610, info->fsName, rc);
            return rc;
        }
        info->fsAdded = 0;
    }

    // Without a specification the id is found only in the record.
    if (spec != nullptr) {
        fmSetfsID(spec, info->fsID);
        fmSetFsCsType(spec, ucs2);
        if (!virt) {
            fmSetFsServerCorr(spec, usedAlt ? info->fsAltName : info->fsName);
            fmSetBIsMacHfsFS(spec, usedAlt);
        }
    }
    return 0;
}

} // namespace

int fsCheckAdd(Sess_o *session, fileSpaceInfo_t *info, fileSpec_t *spec) {
    // Tested before the arguments, so the flag wins over the 109 for a null pointer.
    if (TEST_DISABLEUNICODEFLAG.set)
        return RC_FSREG_DISABLED;
    if (session == nullptr || info == nullptr || spec == nullptr)
        return 109;
    fioStatFSInfo fsi{};
    int rc = 0;
    if (spec->virtualFSName != nullptr && spec->virtualFSName[0] != '\0') {
        // virtualStatFS reports no code, so a virtual name cannot fail at this step, unlike the
        // fioStatFS call below.
        virtualStatFS(spec, &fsi);
    } else {
        rc = fioStatFS(spec, &fsi);
        if (rc != 0) {
            trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21600, spec->fs ? spec->fs : "", rc);
            return rc;
        }
    }
    // Without an alias the caller's fsAltName stays as it was and can still serve for the second
    // query in registerWith.
    if (fsi.fsAliasName[0] != '\0') {
        StrnCpy(info->fsAltName, fsi.fsAliasName, sizeof info->fsAltName - 1);
        info->fsAltName[sizeof info->fsAltName - 1] = '\0';
    }
    if (TR_FILEOPS) {
        trNlsPrintf(trSrcFile, __LINE__, 21601, info->fsName);
        trNlsPrintf(trSrcFile, __LINE__, 21602, (unsigned long long)fsi.fsCapacity,
                    (unsigned long long)fsi.fsOccupancy);
        TRACE(TR_FILEOPS,
              "fsType = %s, fsRemovable = %s, fsIsMSDfs = %s fsRemote = %s bIsFSCaseSensitive "
              "%s\n",
              fsi.fsType, yesNo(fsi.fsRemovable), yesNo(fsi.fsIsMSDfs), yesNo(fsi.fsRemote),
              yesNo(fsi.bIsFSCaseSensitive));
    }
    return registerWith(session, info, spec, &fsi, false);
}

int virtualFSCheckAdd(Sess_o *session, fileSpaceInfo_t *info, fileSpec_t *spec,
                      fioStatFSInfo *fsInfo) {
    // The specification may be null here, unlike in fsCheckAdd; name migration and the writing of
    // results to it are then left out.
    if (session == nullptr || info == nullptr || fsInfo == nullptr)
        return 109;
    return registerWith(session, info, spec, fsInfo, true);
}

namespace {

// Queries the file space by name (and, when given, by an alternative name)
// for an update: 0 with its id and the query's UCS-2 flag, 133 when it is
// not registered, 136 when the list did not end, else the failure.
struct Found {
    int rc;
    uint32_t id;
    uint8_t ucs2;
    bool send;
};

Found findForUpdate(Sess_o *session, const char *name, fileSpaceInfo_t *scratch) {
    // The id in the result means something only with rc 0; otherwise it is whatever the scratch
    // record held.
    fsQryResult out = resultInto(scratch);
    Query q = queryByName(session, name, out);
    return {q.rc, scratch->fsID, q.ucs2, q.send};
}

struct Scratch {
    fileSpaceInfo_t info{};
    uint8_t buffer[CT_FS_INFO_SIZE] = {};
    // The record points into this object's own buffer, so a Scratch is used in place and not
    // copied.
    Scratch() { info.fsInfo = buffer; }
};

} // namespace

int fsTypeUpdate(Sess_o *session, const char *fsName, const char *newType, const char *altName) {
    Scratch s;
    Found f = findForUpdate(session, fsName, &s.info);
    if (f.rc == 2 && altName != nullptr && altName[0] != '\0') {
        TRACE(TR_FS,
              "fsTypeUpdate(): Making queries with macHfsFsName (%s) but this is not a Mac "
              "system!\n",
              altName);
        f = findForUpdate(session, altName, &s.info);
    }
    // A failed send is sorted out before the 2 is read as not registered, because its code can be
    // any number.
    if (f.send) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21620, fsName, f.rc);
        return f.rc;
    }
    if (f.rc == RC_FSREG_SEQUENCE) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21622, fsName);
        return f.rc;
    }
    if (f.rc == 2)
        return RC_FSREG_NOT_REGISTERED;
    if (f.rc != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21621, fsName, f.rc);
        return f.rc;
    }
    // The UCS-2 flag has to be that of the query that answered, which may be the second one, by
    // the alternative name.
    return cuFSUpd(session, f.id, FSREG_UPD_TYPE, "", newType, nullptr, 0, nullptr, nullptr,
                   nullptr, f.ucs2);
}

int fsNameUpdate(Sess_o *session, uint32_t expectedID, const char *fsName, const char *) {
    Scratch s;
    Found f = findForUpdate(session, fsName, &s.info);
    if (f.send) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21616, fsName, f.rc);
        return f.rc;
    }
    if (f.rc == RC_FSREG_SEQUENCE) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21618, fsName);
        return f.rc;
    }
    if (f.rc != 0 && f.rc != 2) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21617, fsName, f.rc);
        return f.rc;
    }
    // The update is sent only when the file space found under the name carries the expected id.
    // With 7 expected and 9 found, the server's record is left alone and RC_FSREG_NOT_FOUND comes
    // back, as it does when nothing is found.
    if (f.rc == 0 && f.id == expectedID)
        return cuFSUpd(session, f.id, FSREG_UPD_NAME, fsName, "", nullptr, 0, nullptr, nullptr,
                       nullptr, f.ucs2);
    trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21619, fsName, expectedID);
    return RC_FSREG_NOT_FOUND;
}

int fsDirDelimiterUpdate(Sess_o *session, const char *fsName, char delimiter) {
    Scratch s;
    Found f = findForUpdate(session, fsName, &s.info);
    // Nothing is logged here: a missing file space gives RC_FSREG_NOT_REGISTERED and other
    // failures pass through unchanged.
    if (f.rc == 2)
        return RC_FSREG_NOT_REGISTERED;
    if (f.rc != 0)
        return f.rc;
    return cuFSUpd(session, f.id, FSREG_UPD_DELIMITER, nullptr, nullptr, nullptr, 0, nullptr,
                   nullptr, &delimiter, f.ucs2);
}

int fsIncrDateUpdate(Sess_o *session, uint32_t fsID, const char *fsName, uint16_t action,
                     nfDate *date) {
    // Goes by id and carries no date. The query below reads the date back, so it has to come after
    // this call, or it would return the earlier one.
    int rc = cuFSUpd(session, fsID, action, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                     nullptr, 0);
    if (rc != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21611, fsName ? fsName : "", rc);
        return rc;
    }
    // Without a date to fill, the name serves only for the message and may be null; with one, the
    // name is what the query asks for.
    if (date == nullptr)
        return 0;
    Scratch s;
    Found f = findForUpdate(session, fsName, &s.info);
    if (f.send) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21612, fsName ? fsName : "", f.rc);
        return f.rc;
    }
    if (f.rc == RC_FSREG_SEQUENCE) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21614, fsName ? fsName : "");
        return f.rc;
    }
    if (f.rc != 0 && f.rc != 2) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21613, fsName ? fsName : "", f.rc);
        return f.rc;
    }
    // A file space the query no longer finds carries no dates: the date
    // reads as minus infinity.
    if (f.rc == 2) {
        dateSetMinusInfinite(date);
        // The action is still checked, so one not listed here gives RC_FSREG_BAD_ACTION although
        // the date has been set.
        return action == FSREG_UPD_BACK_START || action == FSREG_UPD_BACK_COMPLETE ||
                       action == FSREG_UPD_INCR_IMAGE || action == FSREG_UPD_IMAGE
                   ? 0
                   : RC_FSREG_BAD_ACTION;
    }
    switch (action) {
    case FSREG_UPD_BACK_START:
        *date = s.info.backStartDate;
        return 0;
    case FSREG_UPD_BACK_COMPLETE:
        *date = s.info.backCompleteDate;
        return 0;
    case FSREG_UPD_INCR_IMAGE:
        *date = s.info.incrImageDate;
        return 0;
    case FSREG_UPD_IMAGE:
        // The query's result has no field for this action, so there is no date to copy.
        dateSetMinusInfinite(date);
        return 0;
    default:
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21615, int(action));
        return RC_FSREG_BAD_ACTION;
    }
}

int fsDriveUpdate() {
    // Needs no session: the call only logs a message and reports 131.
    trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 21626);
    return 131;
}

int fsGetLabel() { return 0; }

int fsPrepareFilespaceForRestore(Sess_o *, corrSTable_t *table, _CorrSInfo *entry,
                                 fileSpec_t *spec, char *serverName) {
    TRACE(TR_ENTER, "=========> Entering fsPrepareFilespaceForRestore()\n");
    if (serverName != nullptr)
        serverName[0] = '\0';
    // With neither an entry nor a table there is nothing to look up: the result is 0 with an empty
    // server name, and the specification stays as it is.
    if (entry == nullptr && table == nullptr)
        return 0;
    // A known id is preferred to the name. The table cannot be null here, as that case returned
    // just above.
    if (entry == nullptr && spec != nullptr)
        entry = spec->fsID != 0 ? table->ctFindItem(table, spec->fsID, nullptr)
                                : table->ctFindItem(table, 0, spec->fs);
    // An entry with id 0 is treated like no entry at all.
    if (entry == nullptr || entry->fsID == 0)
        return 2;
    if (spec != nullptr) {
        fmSetFsCsType(spec, entry->codePage == CT_CODEPAGE_UCS2 ? 1 : 0);
        fmSetfsID(spec, entry->fsID);
    }
    if (serverName != nullptr && entry->fsName != nullptr)
        StrCpy(serverName, entry->fsName);
    return 0;
}

namespace {

constexpr uint8_t FUNC_LONG_NAMES = 12;
constexpr dsLNInfo_t LONG_NAME_NONE = 5;

// Rejects a file system that this node may not or cannot use: 0, or the
// code of the first reason.
int usableHere(const _CorrCInfo *e, const fileSpec_t *spec) {
    // Both the node and the cluster service have to say yes; otherwise the node is treated as
    // outside a cluster.
    const bool clusterNode = IsClusterNode() != 0 && fsubIsClusterAvailable() != 0;
    if (clusterNode && fsubClusterDisksOnly()) {
        // On a node limited to cluster disks, a disk C: that is not one gives 3018, and a file
        // system without a drive letter gives 3019.
        if (!e->bIsClusterDisk)
            return spec->driveLetter ? 3018 : 3019;
    } else if (clusterNode) {
        if (e->bRemote)
            return 3024;
    } else if (e->bIsClusterDisk) {
        // Outside a cluster it is the other way round: a cluster disk is refused, with 3020 or
        // 3021 depending on the drive letter.
        return spec->driveLetter ? 3020 : 3021;
    }
    // The first hit decides: a local removable drive that is neither ready nor labelled gives 3008
    // and not 601. A remote drive passes this test even when not ready.
    if (e->bDriveNotReady && !e->bRemote)
        return 3008;
    if (e->bRemovable && !e->bLabelled)
        return 601;
    if (e->bDuplicateName)
        return 600;
    return 0;
}

} // namespace

int fsPrepareFilespace(Sess_o *session, corrCTable_t *ct, corrSTable_t *st, fileSpec_t *spec,
                       char *serverName, const char *operation) {
    TRACE(TR_ENTER, "=========> Entering fsPrepareFilespace()\n");
    if (session == nullptr || ct == nullptr || st == nullptr || spec == nullptr ||
        serverName == nullptr)
        return 109;
    // Done first, so that both tables below see the specification with its long-name information
    // already set.
    if (!session->sessTestFuncMap(FUNC_LONG_NAMES))
        fmSetLongNameInfo(spec, LONG_NAME_NONE);
    corrCID_t cid = nullptr;
    // Yields the key of the client entry in cid, which the lookup below turns into the entry
    // itself.
    int rc = ct->ctCheckAddFileSpace(ct, spec, &cid);
    if (rc == RC_CT_FS_NOT_EXAMINED)
        return 3007;
    if (rc != 0)
        return rc;
    _CorrCInfo *entry = ct->ctFindItem(ct, cid, nullptr, nullptr);
    if (entry == nullptr)
        return RC_FSREG_NOT_FOUND;
    // Runs before the server table is used, so a refused file system is not added there by this
    // call.
    rc = usableHere(entry, spec);
    if (rc != 0)
        return rc;

    // The name the server knows the file space by.
    std::string name;
    // A virtual name wins over the snapshot volume, which wins over the name in the client entry.
    if (spec->virtualFSName != nullptr && spec->virtualFSName[0] != '\0') {
        name = spec->virtualFSName;
    } else if (spec->bSnapshotRoot) {
        const char *actual = spec->actualVolName ? spec->actualVolName : "";
        if (spec->targetService != nullptr && spec->targetService[0] != '\0') {
            if (spec->tsaType == FS_TSA_SERVER_INFO || spec->tsaType == FS_TSA_NDS) {
                nlprintf(7531);
                return -1;
            }
            std::string server;
            if (IsClusterNode()) {
                char cluster[256] = {};
                GetClusterName(cluster);
                server = cluster;
            } else if (spec->serverName != nullptr) {
                server = spec->serverName;
            }
            // Server S1, delimiter / and volume VOL1 give S1/VOL1. On a cluster node the cluster's
            // name takes the place of the server's.
            name = server + spec->srvDelimiterStr + actual;
        } else {
            name = actual;
        }
    } else {
        name = entry->fsName != nullptr ? entry->fsName : "";
    }
    // serverName needs room for CT_FS_NAME_SIZE bytes; a longer name is cut to one byte less and
    // ended.
    StrnCpy(serverName, name.c_str(), CT_FS_NAME_SIZE - 1);
    serverName[CT_FS_NAME_SIZE - 1] = '\0';
    if (TR_GENERAL)
        trNlsPrintf(trSrcFile, __LINE__, 21953, operation ? operation : "", serverName,
                    spec->hl ? spec->hl : "", spec->ll ? spec->ll : "");

    uint32_t fsID = ct->ctGetAssociatedFsID(ct, entry);
    // An id of 0 means that the client entry is not yet tied to a server file space. The server
    // table then finds or adds it, and the id and code-set type are kept in the entry, so that the
    // next call takes the other branch.
    if (fsID == 0) {
        // Turns a capital letter into its number: C is 67 and gives 3. A missing letter gives 0.
        const char drive = spec->driveLetter ? char(spec->driveLetter - 64) : 0;
        rc = st->ctCheckAddFileSpace(st, session, serverName, drive, &fsID, spec);
        if (rc != 0)
            return rc;
        ct->ctSetAssociatedFsID(ct, entry, fsID);
        ct->ctSetAssociatedFsCsType(ct, entry, spec->fsCsType);
    } else {
        fmSetFsCsType(spec, ct->ctGetAssociatedFsCsType(ct, entry));
    }
    // Held across the two setters and set again after them, so the specification keeps the type
    // settled above whatever they do to it.
    const uint8_t csType = spec->fsCsType;
    fmSetfsID(spec, fsID);
    fmSetCorrEntry(spec, entry);
    fmSetFsCsType(spec, csType);

    // Looked up even when the id came from the client entry, so an id that this server table does
    // not hold ends here with RC_FSREG_NOT_FOUND.
    _CorrSInfo *server = st->ctFindItem(st, fsID, nullptr);
    if (server == nullptr)
        return RC_FSREG_NOT_FOUND;
    fmSetFsServerCorr(spec, server->fsName);
    fmSetBIsMacHfsFS(spec, server->bIsMacHfsFS);
    fmSetMacHfsFsName(spec, server->macHfsFsName);
    // Reads the values back from the specification, so that the client entry agrees with it.
    ct->ctSetMacHfsFsName(ct, entry, spec->macHfsFsName);
    ct->ctSetBIsMacHfsFS(ct, entry, spec->bIsMacHfsFS);

    // A directory part in the low-level name moves into the high-level name.
    const char delimiter = spec->dirDelimiter;
    // Two delimiters or more mean that a directory part precedes the file name; they also make
    // sure that the search for the last one succeeds.
    if (spec->tsaType == FS_TSA_NTW_SERVER && spec->ll != nullptr &&
        fmCountDelimiters(spec->ll, delimiter, 0) >= 2) {
        // With hl /a and ll /b/c the joined name is /a/b/c and the last delimiter is at 4, so ll
        // becomes /c and hl becomes /a/b. Both parts are built as separate strings before the
        // setters change the specification.
        std::string joined = std::string(spec->hl ? spec->hl : "") + spec->ll;
        size_t cut = joined.rfind(delimiter);
        std::string ll = joined.substr(cut);
        joined.resize(cut);
        fmSetPathName(spec, joined.c_str());
        fmSetFileName(spec, ll.c_str());
    }
    return 0;
}
