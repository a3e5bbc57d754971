/*
 * Decides whether a group of files backed up as one unit needs a new version on the server, and
 * holds policy-binding, date-comparison and include-exclude helpers. The group decision scans the
 * members, builds a file spec for each, reads and binds its attributes and compares it with the
 * server's copy under the session lock. The first changed member ends the scan with the answer
 * yes. If none differs, the existing member group is assigned to the new parent instead of being
 * sent again, and the callback gets the totals gathered in the status block.
 */
#include "backup/backup_groups.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "backup/backup_object.h"
#include "backup/backup_spec.h"
#include "backup/func_spec_info.h"
#include "backup/object_list.h"
#include "backup/txn_block.h"
#include "backup/txn_spec.h"
#include "fileio/back_operand.h"
#include "fileio/backup_group.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_platform_results.h"
#include "fileio/obj_enum.h"
#include "fileio/obj_query.h"
#include "foundation/linked_list.h"
#include "foundation/path_utils.h"
#include "messages/messages.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/binding.h"
#include "options/option_object.h"
#include "options/policy.h"
#include "platform/system_info.h"
#include "restore/ie_option_values.h"
#include "restore/incl_excl.h"
#include "session/session_object.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Lets optional name parts go into "%s" formats and std::string, neither of which may be given a
// null pointer.
const char *orEmpty(const char *s) {
    return s != nullptr ? s : "";
}


// The copy mode of a backup copy group that sends unchanged objects too.
bool absoluteMode(const baCopyGroup *cg) {
    return cg->bacopyMode != 1;
}

// Formats a copy because dateFmt is handed a non-const date while the caller's is const. The
// zeroed buffers keep both strings terminated whatever dateFmt writes.
std::string dateText(const nfDate *d) {
    char day[32] = {}, time[32] = {};
    nfDate copy = *d;
    dateFmt(&copy, day, time);
    return std::string(day) + " " + time;
}

// Message 5250 of a step of the group decision, to the error log and the
// trace.
void logGroupStep(const char *reason, int rc, int line) {
    // The name is fixed, so steps logged from the helpers also appear under the group decision;
    // line is the caller's __LINE__ and tells the steps apart.
    static const char fn[] = "DoesBackupGroupNeeded";
    TRACE(TR_GENERAL, "%s(): %s rc %d (%s:%d)\n", fn, reason, rc, trSrcFile, line);
    char *text = nullptr;
    nlMessage(&text, 5250, fn, reason, rc, trSrcFile, line);
    // Without a message text the trace line above is the only record. The text belongs to this
    // function and is released after logging.
    if (text != nullptr) {
        LogMsg(text);
        VUD_FREE(text);
    }
}

constexpr int RC_END_OF_SCAN = 121;
constexpr int RC_NOT_FOUND = 104;
constexpr int RC_SERVER_NOT_FOUND = 2;
// Stands in for every attribute failure other than RC_NOT_FOUND when a member ends the scan; the
// original code survives only in the log.
constexpr int RC_ATTRIB = 920;
constexpr int BIND_STATE_GROUP = 25;
constexpr uint8_t GROUP_TYPE_REASSIGN = 2;
// Sizes the reason buffers together with some room for the fixed words; snprintf cuts a longer
// name short instead of overrunning.
constexpr unsigned MEMBER_NAME_SIZE = 1279;

// Group ids are 64-bit values printed as two halves, high.low: 0x0000000100000002 appears as 1.2.
uint32_t hi32(uint64_t v) {
    return static_cast<uint32_t>(v >> 32);
}
uint32_t lo32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// Whether the server's version of one member (of the entry's member group)
// differs from the member: 0 no (or the query failed: the member is only
// counted), 1 yes (the group needs a new version), or a code.
int memberChanged(backupPrivObject_t *obj, baObjEnumEntry *entry, fileSpec_t *spec, Attrib *local) {
    Sess_o *session = obj->session;
    const std::string name = std::string(orEmpty(spec->fs)) + orEmpty(spec->hl) + orEmpty(spec->ll);
    // A refused lock yields 0, so the member counts as unchanged and the scan goes on. Once the
    // lock is held, every way out has to release it.
    if (int lrc = session->sessLock(GETLOCK); lrc != 0) {
        TRACE(TR_GENERAL, "CompareFile(): sessLock(getLock) failed %d\n", lrc);
        return 0;
    }
    // The query may need the volume's alias as file space, so the name is changed in a duplicate;
    // spec keeps the name under which the file is read locally.
    fileSpec_t *dup = fmFileSpecDup(spec);
    if (dup == nullptr) {
        session->sessLock(FREELOCK);
        return 102;
    }
    if (const char *alias = fmGetVolNameAlias(spec); alias != nullptr && alias[0] != '\0')
        fmSetFileSpace(dup, alias);
    Attrib server{};
    ServerAttrib serverAttr{};
    int rc = hlQryOneGroupObj(session, dup, session->sessGetString(5), "", entry->memberGroupId,
                              &server, &serverAttr);
    int changed = 0;
    // The copy group comes from the management class in the caller's attributes, so binding has to
    // happen before this call. Without one there is no frequency or mode to judge by, and the
    // member stays unchanged.
    const baCopyGroup *cg = local->mcP != nullptr ? local->mcP->baCG : nullptr;
    if (rc == RC_SERVER_NOT_FOUND) {
        TRACE(TR_GENERAL, "CompareFile(): not found %s%s%s.\n", orEmpty(spec->fs), orEmpty(spec->hl),
              orEmpty(spec->ll));
        changed = 1;
    } else if (rc != 0) {
        TRACE(TR_GENERAL, "CompareFile(): query of '%s' rc %d\n", name.c_str(), rc);
    } else if (cg == nullptr) {
        TRACE(TR_GENERAL, "CompareFile(): OK, no copy group %s%s%s\n", orEmpty(spec->fs),
              orEmpty(spec->hl), orEmpty(spec->ll));
    } else {
        // The comparison works on a copy, so the second one below starts again from the attributes
        // as the server returned them.
        Attrib serverCopy = server;
        int cmp = fioCmpAttribs(&serverCopy, local, nullptr);
        // A difference that calls for a backup is checked again after the legacy ACL has been read
        // into the local attributes. If that read fails it is only logged, and the second
        // comparison still decides.
        if (cmp == ATTRIBS_BACKUP) {
            int aclRc = fioGetLegacyAcl(spec, local);
            if (aclRc != 0) {
                char reason[MEMBER_NAME_SIZE + 80];
                snprintf(reason, sizeof reason, "fioGetLegacyAcl() returned '%d' for file '%s'\n",
                         aclRc, name.c_str());
                logGroupStep(reason, aclRc, __LINE__);
            }
            serverCopy = server;
            cmp = fioCmpAttribs(&serverCopy, local, nullptr);
        }
        nfDate now{};
        session->sessGetDate(27, &now);
        const unsigned days = dateSub(&now, &serverAttr.insDate);
        // The frequency holds back full backups but not attribute updates. With a frequency of 3,
        // a member that differs is skipped 1 day after its last backup and makes the group needed
        // after 3. In absolute mode an identical member does so too once the 3 days have passed,
        // while ATTRIBS_UPDATE counts on any day.
        if ((days >= cg->bafrequency && (cmp == ATTRIBS_BACKUP || absoluteMode(cg))) ||
            cmp == ATTRIBS_UPDATE) {
            TRACE(TR_GENERAL, "CompareFile(): changed %s (compare %d, %u days)\n", name.c_str(), cmp,
                  days);
            // Set only in this branch and for a member the server lacks. A different management
            // class by itself leaves it 0 and is merely traced.
            changed = 1;
        } else if (server.mcNum != local->mcNum) {
            TRACE(TR_GENERAL,
                  "CompareFile(): new management class; file should be reassigned '%s%s%s'.\n",
                  orEmpty(spec->fs), orEmpty(spec->hl), orEmpty(spec->ll));
        } else if (cmp == ATTRIBS_BACKUP) {
            TRACE(TR_GENERAL, "CompareFile(): skip %s due to frequency %u > days %u\n", name.c_str(),
                  unsigned(cg->bafrequency), days);
        } else {
            TRACE(TR_GENERAL, "CompareFile(): same attrib %s%s%s\n", orEmpty(spec->fs),
                  orEmpty(spec->hl), orEmpty(spec->ll));
        }
    }
    fmDeleteFileSpec(dup);
    session->sessLock(FREELOCK);
    return changed;
}

// The member group assigned to the new parent and the previous group taken
// out of it: 0 or the failing call's code.
int reassignGroup(backupPrivObject_t *obj, baObjEnumEntry *entry) {
    static const char fn[] = "DoesBackupGroupNeeded";
    Sess_o *session = obj->session;
    if (int lrc = session->sessLock(GETLOCK); lrc != 0) {
        logGroupStep("unable to obtain session lock to do reassign operation.", lrc, __LINE__);
        return lrc;
    }
    // A local copy, because the list is given its address; it stays in scope until the list has
    // been deleted.
    uint64_t member = entry->memberGroupId;
    const uint64_t parent = entry->parentGroupId, prev = entry->prevGroupId;
    LinkedList_t *list = new_LinkedList(nullptr, 0);
    int rc = list != nullptr && llInsertAtBottom(list, &member) != nullptr ? 0 : 102;
    char reason[160];
    if (rc == 0) {
        // The new assignment comes before the removal of the previous group, so a failure here
        // leaves the previous group in place.
        rc = baAssignMembersToGroup(session, GROUP_TYPE_REASSIGN, parent, list);
        TRACE(TR_GENERAL, "%s(): baAssignMembersToGroup() group %d.%d to parent group %d.%d returns rc=%d\n",
              fn, int(hi32(member)), int(lo32(member)), int(hi32(parent)), int(lo32(parent)), rc);
        if (rc != 0) {
            snprintf(reason, sizeof reason,
                     "baAssignMembersToGroup() group %d.%d to parent group %d.%d returned rc=%d",
                     int(hi32(member)), int(lo32(member)), int(hi32(parent)), int(lo32(parent)), rc);
            logGroupStep(reason, rc, __LINE__);
        }
    }
    if (rc == 0) {
        // Marked as soon as the assignment succeeds, so it stays set even when the removal that
        // follows fails and its code is returned.
        entry->reassigned = 1;
        rc = baRemoveMemberFromGroup(session, GROUP_TYPE_REASSIGN, parent, prev);
        if (rc != 0) {
            snprintf(reason, sizeof reason,
                     "baRemoveMemberFromGroup() group %d.%d from parent group %d.%d returned rc=%d",
                     int(hi32(prev)), int(lo32(prev)), int(hi32(parent)), int(lo32(parent)), rc);
            logGroupStep(reason, rc, __LINE__);
        }
    }
    if (list != nullptr)
        delete_LinkedList(list);
    session->sessLock(FREELOCK);
    return rc;
}

} // namespace

// Returns 0 with *needed telling the result, or a code. *needed becomes 1 only when a member has
// changed; in that case nothing is reassigned and the totals cover just the members seen before
// it.
int DoesBackupGroupNeeded(backupPrivObject_t *obj, backupSpec *request, baObjEnumEntry *entry,
                          int *needed, TxnBlock *status) {
    if (obj == nullptr || obj->session == nullptr || request == nullptr ||
        request->fileSpec == nullptr || entry == nullptr || needed == nullptr || status == nullptr)
        return 109;
    // A progress notice only; what the callback returns here is ignored.
    if (obj->callback != nullptr) {
        txnStatusReport_t r{};
        r.statusKind = 40;
        r.statusFileSpec = request->fileSpec;
        obj->callback(TXN_CB_STATUS, &r, obj->callbackData);
    }
    *needed = 0;
    status->groupObjects = 0;
    status->groupBytes = 0;
    objEnumScanHandle_t *scan = nullptr;
    int rc = objEnumScanBegin(&scan, nullptr);
    if (rc != 0) {
        logGroupStep("objEnumScanBegin() failed.", rc, __LINE__);
        return rc;
    }
    policyObject_t *policy = obj->session->policy;
    fileSpec_t *rs = request->fileSpec;
    char name[OBJENUM_PATH_SIZE];
    bool fromScan = true; // the code that ended the scan is the enumeration's
    for (;;) {
        fromScan = true;
        char volume[OBJENUM_VOL_SIZE] = {};
        uint8_t flags = 0;
        name[0] = '\0';
        // An entry without an object list is treated as an immediate end of scan, so it goes
        // straight to the reassignment with zero totals.
        rc = entry->objects != nullptr ? objEnumGetNextObj(scan, entry->objects, name, volume, &flags)
                                       : RC_END_OF_SCAN;
        if (rc != 0)
            break;
        // From here on a failure code comes from handling the member, which reports it on its own;
        // clearing the flag prevents a second message blaming the enumeration.
        fromScan = false;
        int parseRc = 0;
        fileSpec_t *spec = parseBackOperand(name, &parseRc, 0);
        if (spec == nullptr) {
            char reason[MEMBER_NAME_SIZE + 64];
            snprintf(reason, sizeof reason, "parseBackOperand for file '%s' failed.", name);
            rc = parseRc != 0 ? parseRc : 109;
            logGroupStep(reason, rc, __LINE__);
            break;
        }
        // Leaves out members whose last name part begins with the prefix, ignoring case and one
        // leading slash. With the prefix "tmp", "/TMPfile" is compared from "TMPfile" on, matches,
        // and is neither compared with the server nor counted.
        if (request->memberFlag && request->memberPrefix != nullptr &&
            request->memberPrefix[0] != '\0' && spec->ll != nullptr) {
            const char *ll = spec->ll[0] == '/' ? spec->ll + 1 : spec->ll;
            if (strncasecmp(ll, request->memberPrefix, strlen(request->memberPrefix)) == 0) {
                fmDeleteFileSpec(spec);
                continue;
            }
        }
        // The file is read through the volume the scan supplied, while its own file space is kept
        // as the alias, which memberChanged uses for the server query.
        if (entry->byVolume && volume[0] != '\0') {
            fmSetActualVolName(spec, volume);
            fmSetVolNameAlias(spec, spec->fs);
        }
        fmSetfsID(spec, rs->fsID);
        fmSetFsCsType(spec, rs->fsCsType);
        spec->bIsFSCaseSensitive = rs->bIsFSCaseSensitive;
        spec->objOperType = rs->objOperType;
        spec->groupId = entry->groupObjId;
        if (flags != 0)
            spec->senderTypeCode = flags;

        Attrib attrib{};
        // Binding follows only a successful read, and precedes memberChanged, which relies on the
        // management class in attrib.
        int arc = fioGetAttrib(spec, &attrib, 0);
        if (arc == 0 && policy != nullptr)
            pbFileBind(policy, fmGetFullName(spec), &attrib, BIND_STATE_GROUP, rs->objOperType, 0);
        if (arc != 0) {
            if (arc == RC_NOT_FOUND) {
                nlprintf(5279, fmGetFullName(spec));
            } else {
                char reason[MEMBER_NAME_SIZE + 64];
                snprintf(reason, sizeof reason, "fioGetAttrib failed for file '%s'", name);
                logGroupStep(reason, arc, __LINE__);
            }
            // With continueOnError the unreadable member is not compared but still counts as an
            // object below. Otherwise a missing file is passed over uncounted if ignoreMissing is
            // set, and anything else ends the scan.
            if (!entry->continueOnError) {
                fmDeleteFileSpec(spec);
                if (arc == RC_NOT_FOUND && entry->ignoreMissing)
                    continue;
                rc = arc == RC_NOT_FOUND ? RC_NOT_FOUND : RC_ATTRIB;
                break;
            }
        } else if (baSendKindOf(attrib.attrFlags) != 2) {
            if (request->memberFlag) {
                // 144 drops the member from both comparison and totals. Any other nonzero code
                // ends the decision at once, without a reassignment.
                int red = CheckRedundancy(spec, request->redundancyList);
                if (red == 144) {
                    fmDeleteFileSpec(spec);
                    continue;
                }
                if (red != 0) {
                    fmDeleteFileSpec(spec);
                    objEnumScanEnd(scan);
                    return red;
                }
            }
            int changed = memberChanged(obj, entry, spec, &attrib);
            // 1 means changed and becomes a successful return with *needed set; other nonzero
            // values, such as 102 when the spec cannot be duplicated, are errors and are passed
            // on.
            if (changed != 0) {
                fmDeleteFileSpec(spec);
                objEnumScanEnd(scan);
                if (changed == 1) {
                    *needed = 1;
                    return 0;
                }
                return changed;
            }
        }
        status->groupObjects += 1;
        status->groupBytes += attrib.objSize;
        fmDeleteFileSpec(spec);
    }
    if (rc != 0 && rc != RC_END_OF_SCAN) {
        if (fromScan)
            logGroupStep("objEnumGetNextObj() failed.", rc, __LINE__);
        // With continueOnError even a scan that broke off early goes on to the reassignment, with
        // the totals reached so far.
        if (!entry->continueOnError) {
            objEnumScanEnd(scan);
            return rc;
        }
    }
    objEnumScanEnd(scan);
    // Reached when no compared member was found changed, so the group already on the server can
    // serve the new parent.
    rc = reassignGroup(obj, entry);
    if (rc == 0 && obj->callback != nullptr) {
        // The callback runs only after a successful reassignment, and its answer becomes the
        // result, with 140 accepted as success.
        status->fileSpec = rs;
        status->groupAssigned = 1;
        int cb = obj->callback(TXN_CB_GROUP_MEMBER, status, obj->callbackData);
        rc = cb == 140 ? 0 : cb;
    }
    return rc;
}

// A null request or one that is not for a group succeeds without doing anything. Without a session
// or policy the leader's attributes are still read, so a failure to read them is returned either
// way.
int BindGroupPolicy(backupSpec *request, Sess_o *session) {
    if (request == nullptr || !request->isGroup)
        return 0;
    Attrib leader{};
    int rc = fioGetObjectAttrib(request->groupLeaderSpec, &leader);
    if (rc != 0) {
        TRACE(TR_GENERAL, "BindGroupPolicy(): the group leader's attributes: rc %d\n", rc);
        return rc;
    }
    if (session != nullptr && session->policy != nullptr)
        pbFileBind(session->policy, fmGetFullName(request->groupLeaderSpec), &leader, 0,
                   request->fileSpec != nullptr ? request->fileSpec->objOperType : 0, 0);
    return 0;
}

// Handles one object of an incremental backup by date. Objects that are gone, fail, do not match
// or are not newer all give 0, so the caller sees nonzero only for bad arguments or a failed send.
int ComparePartIncr(backupPrivObject_t *obj, backupSpec *request, fileSpec_t *spec,
                    Attrib *attrib, const nfDate *date) {
    if (obj == nullptr || request == nullptr || spec == nullptr || date == nullptr)
        return 109;
    if (attrib == nullptr) {
        TRACE(TR_GENERAL, "ComparePartIncr(): '%s%s%s' is gone\n", orEmpty(spec->fs),
              orEmpty(spec->hl), orEmpty(spec->ll));
        return 0;
    }
    if (unsigned ec = baErrorClass(attrib->attrFlags)) {
        // The attributes are read afresh for the failure report. The object is counted and
        // reported as failed, yet 0 is returned so that one bad object does not look like a failed
        // operation.
        Attrib again{};
        fioGetAttrib(spec, &again, 0);
        AddFailCount(&obj->producer);
        baReportFailed(obj, spec, &again, baErrorClassRc(ec));
        return 0;
    }
    const baCopyGroup *cg = attrib->mcP != nullptr ? attrib->mcP->baCG : nullptr;
    if (cg == nullptr)
        return 0;
    // The name pattern applies only when the request does not cover the entire file system.
    if (!request->entireFs && !IsMatch(obj, spec->ll, spec->bIsFSCaseSensitive != 0))
        return 0;
    if (!absoluteMode(cg)) {
        nfDate modified{};
        fioAttrToNfdate(attrib, &modified, 1);
        // Strictly later: an object modified at 10:00:00 is skipped against a date of 10:00:00 and
        // sent if modified at 10:00:01. Absolute mode never gets here and sends regardless of
        // date.
        const bool later = dateCmp(&modified, date) > 0;
        TRACE(TR_GENERAL, "Compare last incr %s%s %s vs. date of %s%s", orEmpty(spec->hl),
              orEmpty(spec->ll), dateText(&modified).c_str(), dateText(date).c_str(),
              later ? " = send\n" : " = skip\n");
        if (!later)
            return 0;
    }
    int rc = BackupObjToServer(obj, request, attrib, spec);
    // 144 and 140 from the send are not treated as errors here.
    return rc == 144 || rc == 140 ? 0 : rc;
}

// Does no schema work: it traces the file space, preferring objSpec to the request's own spec, and
// reports success.
int ProcNDSSchema(backupPrivObject_t *, backupSpec *request, const nfDate *, int, const char *,
                  fileSpec_t *objSpec) {
    const fileSpec_t *spec = objSpec != nullptr ? objSpec : request != nullptr ? request->fileSpec : nullptr;
    TRACE(TR_GENERAL, "ProcNDSSchema(): '%s' is not in a directory-services name space\n",
          spec != nullptr ? orEmpty(spec->fs) : "");
    return 0;
}

// Finds the option values of an INCLUDE.FS statement for a file space. Null means none apply,
// whether through missing arguments, no include-exclude list or no match.
ZolIEOptValFs *baHandleFileSpaceInclExcl(clientOptions *options, fileSpec_t *spec) {
    dsSystemInfo_t *info = dsGetSystemInfo();
    if (options == nullptr || spec == nullptr || info == nullptr)
        return nullptr;
    if (options->inclExcl == nullptr) {
        TRACE(TR_GENERAL, "baHandleFileSpaceInclExcl(): no include-exclude list.\n");
        return nullptr;
    }
    std::string key = orEmpty(spec->fs);
    // Where the system keys by real volume, that name replaces the file space; if it is empty, the
    // file space name remains the key.
    if (info->realVolumeKeys) {
        char *real = fmGetRealVolume(spec);
        if (real == nullptr || real[0] == '\0')
            TRACE(TR_GENERAL,
                  "baHandleFileSpaceInclExcl(): fmGetRealVolume() returned empty string for %s\n",
                  key.c_str());
        else
            key = real;
    }
    const std::string d = spec->dirDelimiterStr[0] != '\0' ? spec->dirDelimiterStr : "/";
    // The lookup takes a full path, so fixed directory and file parts are added: "/home" with the
    // delimiter "/" becomes "/home/IE_FS/IE_FS".
    key += d + "IE_FS" + d + "IE_FS";
    int found = 0;
    auto *ov = static_cast<ZolIEOptValFs *>(inclExclObj::checkIncludeExcludeForOptValues(
        options->inclExcl, options->inclExcl->fileInExList, key.c_str(), MX_FUNC_FS, 0, &found));
    if (found != 1 || ov == nullptr) {
        TRACE(TR_GENERAL, "baHandleFileSpaceInclExcl(): Did NOT find INCLUDE.FS for %s\n",
              key.c_str());
        return nullptr;
    }
    return ov;
}
