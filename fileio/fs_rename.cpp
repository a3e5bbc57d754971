// File-space renaming: the rename states, "_OLD" names and the two name
// migrations.
#include "fileio/fs_rename.h"

#include <cstring>
#include <string>
#include <vector>

#include "fileio/corr_table.h"
#include "fileio/file_spec.h"
#include "fileio/file_subsystem_info.h"
#include "fileio/fs_register.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/mount_table.h"
#include "session/session_object.h"
#include "verbs/filespace_verbs.h"
#include "verbs/verb_services.h"

// Decides whether a non-Unicode file space gives up its name to a Unicode one, and carries out
// renames on the server over the caller's session. A rename state comes from fsGetFsRenameState,
// or from a reply mapped by fsSwitchRcToFsrs, while fsGetFsRenameId finds the entry's id in the
// server table. fsUpdFilespace acts on the two: it builds a free "_OLD" name with
// fsPrepareNewFsName and sends the change through fsUpdFsRenameState. The two migrations work
// apart from these states and rename only after queryOne reports the target name as absent from
// the server.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint8_t SESS_NODE = 5;
constexpr uint8_t SESS_TYPE = 19;
constexpr uint8_t SESS_FROM_NODE = 38;
constexpr uint8_t SESS_RENAME_SETTING = 62;
constexpr uint8_t SESS_NON_INTERACTIVE = 5;
constexpr uint32_t FS_TYPE_VSS = 56;

// The name of the file specification's file space for these operations.
std::string renameName(fileSpec_t *spec) {
    std::string fs = spec->fs ? spec->fs : "";
    // Only this type carries a server prefix; any other type is known by its file-space name
    // alone.
    if (spec->tsaType != FS_TSA_NTW_SERVER)
        return fs;
    std::string server;
    // On a cluster node the cluster's name takes precedence over the specification's own server
    // name. With neither, the result still begins with the delimiter string.
    if (IsClusterNode()) {
        char cluster[256] = {};
        GetClusterName(cluster);
        server = cluster;
    } else if (spec->serverName != nullptr) {
        server = spec->serverName;
    }
    return server + spec->srvDelimiterStr + fs;
}

// Queries one file space by name: 0 found (its id and reply kept), 2 not
// on the server, 136 when the reply list does not end, else the failure.
struct OneFs {
    int rc = 0;
    // Tells a query that could not be sent from a reply that failed, so that the caller can trace
    // the right one.
    bool send = false;
    bool more = false; // a second reply came where the list should end
    uint32_t id = 0;
    uint8_t info[CT_FS_INFO_SIZE] = {};
    uint16_t infoLength = 0;
    // The flag of the last query tried. When the query succeeded it is the form in which the name
    // was found, and a later rename has to use the same one.
    uint8_t ucs2 = 0;
};

// Starts with the given flag and goes on to flag 1 only when the name is absent, retryWide is set
// and the session is Unicode enabled. A start at 1 therefore leaves a single round.
OneFs queryOne(Sess_o *session, const char *node, const char *name, uint8_t flag,
               bool retryWide) {
    OneFs r;
    for (uint8_t f = flag; f < 2; ++f) {
        r.ucs2 = f;
        r.rc = cuFSQry(session, node, name, f);
        if (r.rc != 0) {
            r.send = true;
            return r;
        }
        fsQryResult out{};
        out.fsID = &r.id;
        out.info = r.info;
        out.infoLength = &r.infoLength;
        r.rc = cuGetFSQryResp(session, out);
        // Code 121 is the end of the reply list. Coming first, it means an empty list, so the name
        // is not on the server and no further reply has to be read.
        if (r.rc == 121)
            r.rc = 2;
        if (r.rc == 0) {
            fsQryResult none{};
            // A hit must be followed by the end of the list. Reading it here finishes the exchange
            // before the session carries the next request.
            int end = cuGetFSQryResp(session, none);
            if (end != 121) {
                // Another row and a failed read both become 136; only another row sets more.
                r.more = end == 0;
                r.rc = RC_FSREG_SEQUENCE;
            }
            return r;
        }
        if (r.rc != 2 || !retryWide || !session->sessIsUnicodeEnabled())
            return r;
    }
    return r;
}

// Changes the name alone. The file space is addressed by id, so the old name is not needed.
int rename(Sess_o *session, uint32_t id, const char *name, uint8_t ucs2) {
    return cuFSUpd(session, id, FSREN_UPD_NAME, name, "", nullptr, 0, nullptr, nullptr, nullptr,
                   ucs2);
}

} // namespace

int fsGetFsRenameState(Sess_o *session, uint8_t *state) {
    if (session == nullptr || state == nullptr)
        return 102;
    *state = FSRS_NO_PROMPT;
    if (!session->sessIsUnicodeEnabled()) {
        TRACE(TR_UNICODE, "fsGetRenameState: Session is not unicode enabled.\n");
        return 0;
    }
    // Without options the client counts as a backup client and passes this test.
    if ((optionsP != nullptr ? optionsP->clientType : uint32_t(ctCLBackup)) == ctCLAPI) {
        TRACE(TR_UNICODE, "fsGetRenameState:  Api session does not support AUTOFSRENAME.\n");
        return 0;
    }
    // Settings 1 and 2 decide without looking at the client's option; only 3 hands the choice to
    // the client. Any other value leaves the no-prompt state set at the start.
    switch (session->sessGetUint8(SESS_RENAME_SETTING)) {
    case 1:
        *state = FSRS_SERVER_FORCES;
        TRACE(TR_UNICODE, "fsGetFsRenameState: Server forced %s\n", "RENAME ALL");
        break;
    case 2:
        *state = FSRS_SERVER_FORBIDS;
        TRACE(TR_UNICODE, "fsGetFsRenameState: Server forced %s\n", "NO RENAMING AT THIS POINT");
        break;
    case 3: {
        // Missing options read as 0, which ends in no renaming.
        const int option = optionsP != nullptr ? optionsP->autofsrename : 0;
        if (option == 1) {
            *state = FSRS_RENAME_ALL;
            TRACE(TR_UNICODE, "fsGetFsRenameState: Client decide %s\n", "RENAME ALL");
        } else if (option == 2) {
            // Prompting needs somebody to answer, so a non-interactive session falls back to no
            // prompt.
            if (session->sessGetUint8(SESS_TYPE) == SESS_NON_INTERACTIVE) {
                TRACE(TR_UNICODE,
                      "fsGetFsRenameState: Non-interactive - ignoring autofsrename option.\n");
                TRACE(TR_UNICODE,
                      "fsGetFsRenameState: Non-unicode filespaces will not generate a prompt\n");
                *state = FSRS_NO_PROMPT;
                TRACE(TR_UNICODE, "fsGetFsRenameState: Client decide %s\n",
                      "NON-INTERACTIVE SKIP PROMPT");
            } else {
                *state = FSRS_ASK_USER;
                TRACE(TR_UNICODE, "fsGetFsRenameState: Client decide %s\n", "PROMPT");
            }
        } else {
            *state = FSRS_NO_RENAMING;
            TRACE(TR_UNICODE, "fsGetFsRenameState: Client decide %s\n", "NO RENAMING");
        }
        break;
    }
    default:
        break;
    }
    return 0;
}

// A reply outside the four known codes counts as stop, so an unexpected answer can't start a
// rename.
uint8_t fsSwitchRcToFsrs(int reply) {
    switch (reply) {
    case 952:
        return FSRS_USER_YES;
    case 953:
        return FSRS_RENAME_ALL;
    case 954:
        return FSRS_USER_NO;
    case 955:
        return FSRS_NO_RENAMING;
    default:
        return FSRS_STOP;
    }
}

int fsGetFsRenameId(Sess_o *session, fileSpec_t *spec, corrSTable_t *table, uint32_t *fsID,
                    int *found, uint8_t *state) {
    if (session == nullptr || spec == nullptr || table == nullptr || fsID == nullptr ||
        found == nullptr || state == nullptr)
        return 102;
    *fsID = 0;
    *found = 0;
    *state = FSRS_NO_DECISION;
    if (!session->sessIsUnicodeEnabled()) {
        TRACE(TR_UNICODE, "fsGetFsRenameId: Session is not unicode enabled.\n");
        return 0;
    }
    // The table is loaded from the server before the search, since the name is looked up in the
    // table and not queried.
    int rc = table->ctGetTable(table, session);
    if (rc != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_UNICODE, "fsGetFsRenameId: ctGetTable failed: rc = %d\n",
                     rc);
        return rc;
    }
    std::string name = renameName(spec);
    // Id 0 makes this a search by name. A miss still returns 0, so callers have to test found and
    // not the return code.
    _CorrSInfo *e = table->ctFindItem(table, 0, name.c_str());
    if (e == nullptr) {
        TRACE(TR_UNICODE, "fsGetFsRenameId: Filespace not found, rename not needed: fs = %s\n",
              name.c_str());
        return 0;
    }
    *found = 1;
    *fsID = e->fsID;
    // The character set is tested first: a UCS2 entry needs no rename whatever its stored rename
    // state says.
    const bool ucs2 = table->ctGetFsCsType(table, e) == 1;
    const char *text;
    if (ucs2) {
        *state = FSRS_UCS2;
        text = "fsGetFsRenameId: Filespace RState : UCS2, No Rename Needed\n";
    } else if (table->ctGetFsRenameState(table, e) == 1) {
        *state = FSRS_MB_CHECK;
        text = "fsGetFsRenameId: Filespace RState : MB, Check Before Rename\n";
    } else {
        *state = FSRS_MB_NO_RENAME;
        text = "fsGetFsRenameId: Filespace RState : MB, Set to NO RENAME by client\n";
    }
    TRACE(TR_UNICODE, "fsGetFsRenameId: fs = %s, fsID = %u, %s\n", name.c_str(), e->fsID,
          ucs2 ? "DS_FS_CS_UCS2" : "DS_FS_CS_MB");
    TRACE(TR_UNICODE, "%s", text);
    return 0;
}

int fsUpdFsRenameState(Sess_o *session, uint16_t action, uint32_t fsID, const char *name) {
    if (session == nullptr)
        return 102;
    // An id of 0 or a session without Unicode returns success with nothing sent, so 0 does not
    // prove that the server was updated.
    if (fsID == 0 || !session->sessIsUnicodeEnabled())
        return 0;
    int rc = cuFSUpd(session, fsID, action, name, "", nullptr, 0, nullptr, nullptr, nullptr, 1);
    if (rc == 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_UNICODE,
                     "fsUpdFsRenameState:  Filespace updated successfully: fsID = %lu\n",
                     (unsigned long)fsID);
    else
        trLogDiagMsg(trSrcFile, __LINE__, TR_UNICODE,
                     "fsUpdFsRenameState:  Unable to update filespace: fsID = %lu, rc = %d\n",
                     (unsigned long)fsID, rc);
    return rc;
}

int fsUpdFilespace(Sess_o *session, fileSpec_t *spec, uint32_t fsID, corrSTable_t *table,
                   uint8_t state) {
    if (session == nullptr || spec == nullptr || table == nullptr)
        return 102;
    TRACE(TR_UNICODE, "fsUpdFilespace: fsRenameState = %d\n", int(state));
    std::string name = renameName(spec);
    // Refusals store only the state, consents rename the file space as well, and a state not
    // listed returns 0 without contacting the server.
    switch (state) {
    case FSRS_USER_NO:
    case FSRS_NO_RENAMING:
        trLogDiagMsg(trSrcFile, __LINE__, TR_UNICODE,
                     "fsUpdFilespace: Updating filespace '%s', fsID = %lu\n", name.c_str(),
                     (unsigned long)fsID);
        trLogDiagMsg(trSrcFile, __LINE__, TR_UNICODE,
                     "fsUpdFilespace: Updating fsRenameState to never prompt.\n");
        trLogDiagMsg(trSrcFile, __LINE__, TR_UNICODE,
                     "fsUpdFilespace: To convert this filespace to unicode: rename on server - "
                     "or -\n");
        trLogDiagMsg(trSrcFile, __LINE__, TR_UNICODE,
                     "fsUpdFilespace:  force a server rename on client.\n");
        return fsUpdFsRenameState(session, FSREN_UPD_STATE, fsID, name.c_str());
    case FSRS_USER_YES:
    case FSRS_RENAME_ALL:
    case FSRS_SERVER_FORCES: {
        char newName[CT_FS_NAME_SIZE];
        // The free name is sought in the caller's table, so that table has to hold the server's
        // current file spaces.
        int rc = fsPrepareNewFsName(newName, name.c_str(), table);
        if (rc != 0)
            return rc;
        trLogDiagMsg(trSrcFile, __LINE__, TR_UNICODE, "fsUpdFilespace: Updating filespace %lu\n",
                     (unsigned long)fsID);
        trLogDiagMsg(trSrcFile, __LINE__, TR_UNICODE, "fsUpdFilespace: Rename From '%s'.\n",
                     name.c_str());
        trLogDiagMsg(trSrcFile, __LINE__, TR_UNICODE, "fsUpdFilespace: Rename To   '%s'.\n",
                     newName);
        trLogDiagMsg(trSrcFile, __LINE__, TR_UNICODE,
                     "fsUpdFilespace: '%s' will be added as a unicode enabled fs.\n",
                     name.c_str());
        // Name and state travel in one update. The old name then becomes free for the Unicode file
        // space.
        return fsUpdFsRenameState(session, FSREN_UPD_NAME_AND_STATE, fsID, newName);
    }
    default:
        return 0;
    }
}

// Tries "_OLD" first, then "_OLD0", "_OLD1" and so on until the table has no such name. For
// "/home" with "/home_OLD" taken, the result is "/home_OLD0".
int fsPrepareNewFsName(char *out, const char *current, corrSTable_t *table) {
    if (out == nullptr || current == nullptr || table == nullptr)
        return 102;
    std::string name = current;
    const size_t currentLength = name.size();
    // Makes room for the four characters of "_OLD": a name of 1022 is cut to 1018 and comes back
    // to 1022.
    if (name.size() >= 1021)
        name.resize(name.size() - 4);
    std::string tail;
    // A closing slash is set aside and put back after the suffix, so "/data/" becomes "/data_OLD/"
    // and not "/data/_OLD".
    if (!name.empty() && name.back() == '/') {
        tail = "/";
        name.pop_back();
    }
    std::string candidate = name + "_OLD" + tail;
    for (unsigned n = 0; table->ctFindItem(table, 0, candidate.c_str()) != nullptr; ++n) {
        const std::string suffix = "_OLD" + std::to_string(n);
        // Each round starts again from the bare name, so suffixes do not pile up.
        std::string base = name;
        if (base.size() + suffix.size() + tail.size() > FSREN_NAME_MAX) {
            // Over the limit, the base shrinks until the candidate is no longer than the current
            // name. With a current length of 1024, "_OLD10" and no tail, room is 1018 and the
            // result is 1024 again.
            const size_t room = currentLength > suffix.size() + tail.size()
                                    ? currentLength - suffix.size() - tail.size()
                                    : 0;
            if (base.size() > room)
                base.resize(room);
        }
        candidate = base + suffix + tail;
    }
    StrnCpy(out, candidate.c_str(), CT_FS_NAME_SIZE - 1);
    out[CT_FS_NAME_SIZE - 1] = '\0';
    TRACE(TR_UNICODE, "fsPrepareNewFsName: new fs name = %s\n", out);
    return 0;
}

// Moves a file space from the previous name in the record to the mount name. It applies only to a
// local file system with fsFlag1 set and a previous name present; otherwise it returns 0.
int fsNameMigrate(Sess_o *session, fileSpec_t *spec, fioStatFSInfo *info) {
    const char *mount = spec != nullptr && spec->fs != nullptr ? spec->fs : "";
    TRACE(TR_ENTER, "fsNameMigrate(%s): Entry.\n", mount);
    if (session == nullptr || info == nullptr || !info->fsFlag1 || info->fsRemote ||
        info->fsPrevName[0] == '\0')
        return 0;
    const char *label = info->fsPrevName;
    const char *node = session->sessGetString(SESS_NODE);
    // The previous name may be stored in either form, so the plain query is repeated with the wide
    // flag when it finds nothing.
    OneFs byLabel = queryOne(session, node, label, 0, true);
    if (byLabel.rc == 2)
        return 0;
    if (byLabel.more) {
        TRACE(TR_FS, "fsMigrateName(): received more than one response\n");
        return 136;
    }
    if (byLabel.rc != 0) {
        if (byLabel.send)
            TRACE(TR_FS, "fsMigrateName(): received error from cuFSQry() RC=%d .\n", byLabel.rc);
        else
            TRACE(TR_FS, "fsMigrateName(): received error from cuFSQryResp() RC=%d .\n",
                  byLabel.rc);
        return byLabel.rc;
    }
    // Byte 7 of the information block is compared with the local drive letter. A difference is
    // taken as a sign of another file system: it is logged and the name stays.
    const uint8_t serverLetter = byLabel.info[7];
    const uint8_t localLetter = info->fsDriveLetter;
    if (serverLetter != localLetter) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 1055, label, mount, int(serverLetter),
                       int(localLetter));
        return 0;
    }
    // Looks for the target in the form in which the previous name was found, without trying the
    // other. Only its absence permits the rename.
    OneFs byMount = queryOne(session, node, mount, byLabel.ucs2, false);
    if (byMount.rc == 2) {
        int rc = rename(session, byLabel.id, mount, byLabel.ucs2);
        if (rc == 0)
            trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 1053, label, mount);
        else
            trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 1054, label, mount, rc);
        return rc;
    }
    // Both names exist, so neither is touched. This is logged and does not count as a failure.
    if (byMount.rc == 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 1057, label, mount);
        return 0;
    }
    return byMount.rc;
}

int fsNameMigrateVMP(Sess_o *session, fileSpec_t *spec, fioStatFSInfo *info) {
    const std::string local = spec != nullptr && spec->fs != nullptr ? spec->fs : "";
    TRACE(TR_ENTER, "fsNameMigrateVMP(%s): Entry.\n", local.c_str());
    if (session == nullptr || spec == nullptr)
        return 102;
    // The specification's name is the target of the migration, so one with upper case is left
    // alone.
    if (!IsStrLower(local.c_str())) {
        TRACE(TR_FS, "Exiting fsNameMigrateVMP(): filespace name '%s' is not lower case.\n",
              local.c_str());
        return 0;
    }
    // The node named at SESS_FROM_NODE is used when set, otherwise the session's own node. The
    // table and the later queries must use the same one.
    const char *node = session->sessGetString(SESS_FROM_NODE);
    if (node == nullptr || node[0] == '\0')
        node = session->sessGetString(SESS_NODE);
    // This table belongs to the function. The collected entries point into it, so it is deleted
    // only after their last use.
    corrSTable_t *table = new_CorrSTable(node, nullptr, 0, 0, nullptr, 0);
    if (table == nullptr)
        return 102;
    int rc = table->ctGetTable(table, session);
    if (rc != 0) {
        TRACE(TR_FS, "Exiting fsNameMigrateVMP(): can not obtain server filespaces, rc=%d.\n",
              rc);
        delete_CorrSTable(table);
        return rc;
    }

    // First pass: the matches, the exact one and the most recently backed up.
    std::vector<_CorrSInfo *> matches;
    _CorrSInfo *exact = nullptr, *recent = nullptr;
    nfDate latest;
    // Starting below every date lets the first real one win. With no usable date, recent stays
    // null.
    dateSetMinusInfinite(&latest);
    for (_CorrSInfo *e = table->ctGetNextItem(table, nullptr); e != nullptr;
         e = table->ctGetNextItem(table, e)) {
        // The first comparison ignores case and collects the variants; the second one below finds
        // the entry already in lower case.
        if (e->fsName == nullptr || StriCmp(e->fsName, local.c_str()) != 0)
            continue;
        matches.push_back(e);
        if (StrCmp(e->fsName, local.c_str()) == 0)
            exact = e;
        // An entry's latest activity is the newest of its three dates. On a tie the entry met
        // first stays.
        for (const nfDate *d : {&e->backStartDate, &e->backCompleteDate, &e->incrImageDate})
            if (dateCmp(d, &latest) > 0) {
                latest = *d;
                recent = e;
            }
    }
    TRACE(TR_FS,
          "fsNameMigrateVMP(): found %d matched filespaces, lower cased filespace is '%s' "
          "(FSID=%d), the most recently backed up filespace is '%s' (FSID=%d).\n",
          int(matches.size()), exact ? exact->fsName : "NULL", exact ? int(exact->fsID) : 0,
          recent ? recent->fsName : "NULL", recent ? int(recent->fsID) : 0);

    const uint32_t typeCode = info != nullptr ? info->fsTypeCode : 0;
    // Counts attempts across all matches, including those for the plain name, so the save numbers
    // can have gaps.
    int counter = 1;
    // The plain name is tried once per run by the most recent entry; after that it takes a
    // numbered name too.
    bool lowerGiven = false;
    for (_CorrSInfo *e : matches) {
        if (rc != 0)
            break;
        // Each round chooses a target and asks the server. Only a target that already exists leads
        // to another round.
        for (;;) {
            std::string target;
            if (matches.size() == 1) {
                if (e == exact) {
                    TRACE(TR_FS,
                          "fsNameMigrateVMP(): no update is needed, the filespace '%s' (FSID=%d) "
                          "is already in lower case.\n",
                          e->fsName, int(e->fsID));
                    break;
                }
                // A single match has just one possible target. A counter past 1 means that target
                // was found on the server, so the attempt is logged and given up with rc still 0.
                if (counter != 1) {
                    trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 1054, e->fsName, local.c_str(),
                                   108);
                    break;
                }
                target = local;
            } else if (exact != nullptr && typeCode != FS_TYPE_VSS) {
                // The exact entry keeps its name and the others step aside: beside "vm1", "VM1"
                // becomes "vm1_save_01" and "Vm1" becomes "vm1_save_02".
                if (e == exact)
                    break;
                char buf[CT_FS_NAME_SIZE + 16];
                snprintf(buf, sizeof buf, "%s_save_%02d", local.c_str(), counter);
                target = buf;
            } else if (e == recent && !lowerGiven) {
                // Without an exact entry, or for type 56, the most recent one goes for the plain
                // name. If "VM1" is newer than "Vm1" and comes first, it becomes "vm1" and "Vm1"
                // becomes "vm1_save_02".
                lowerGiven = true;
                target = local;
            } else {
                char buf[CT_FS_NAME_SIZE + 16];
                snprintf(buf, sizeof buf, "%s_save_%02d", local.c_str(), counter);
                target = buf;
            }
            TRACE(TR_FS, "fsNameMigrateVMP(): trying to rename fs '%s' (FSID=%d) to '%s'.\n",
                  e->fsName, int(e->fsID), target.c_str());
            ++counter;
            // The server is asked rather than the table, which was loaded before the renames of
            // this run.
            OneFs there = queryOne(session, node, target.c_str(), 1, false);
            if (there.rc == 2) {
                rc = rename(session, e->fsID, target.c_str(), 1);
                if (rc == 0) {
                    trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 1053, e->fsName, target.c_str());
                    // Successful renames are also recorded on the server; failed ones appear only
                    // in the local log.
                    cuLogEvent(CU_EVENT_TO_SERVER, session, 14943, e->fsName, target.c_str());
                } else {
                    trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 1054, e->fsName, target.c_str(),
                                   rc);
                }
                break;
            }
            if (there.rc == 0) {
                TRACE(TR_FS, "fsNameMigrateVMP(): filespace '%s' exists on the server.\n",
                      target.c_str());
                continue; // decide again with the next counter value
            }
            trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 1572, target.c_str(), there.rc);
            // A failed query or rename leaves rc set, which ends the outer loop. Renames already
            // done stay in place.
            rc = there.rc;
            break;
        }
    }
    delete_CorrSTable(table);
    TRACE(TR_FS, "Exiting fsNameMigrateVMP(), rc = %d.\n", rc);
    return rc;
}
