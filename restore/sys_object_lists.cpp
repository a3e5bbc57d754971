// Restore lists built from the groups of a volume-shadow backup.
#include "restore/sys_object_lists.h"

#include <cstring>
#include <strings.h>
#include <string>

#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "restore/rest_build.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "verbs/backup_resp_verbs.h"
#include "verbs/backup_verbs.h"
#include "verbs/server_attrib.h"
#include "verbs/txn_verbs.h"

// Turns the group records of a volume-shadow backup into restore-list entries by asking the server
// for the members of each group. The three builders share one path: a transaction and a group
// query, whose answers go to GetFiles2RestoreRetrieve. The file-list builder also asks which
// members lead groups themselves, makes temporary records for them and calls itself on those. The
// component builder stays on one level, and the XML builder first finds its group's ID and keeps
// it in the request state. All queries use the session of the restore object, so the answers to
// one are read before the next is sent.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint8_t GROUP_KIND_BACKUP = 2;
constexpr uint8_t TYPE_ANY = 255;
constexpr uint8_t TYPE_GROUP_LEADER = 251;
constexpr uint8_t TYPE_XML_FILES = 22;
constexpr uint8_t STATE_ANY_OBJ = 255;
// Doubles as the builders' own result for an empty selection and as a response code that
// readSubGroups takes for a normal end, like END_OF_DATA.
constexpr int NOTHING = 2;
constexpr int END_OF_DATA = 121;
const char kXmlGroupHl[] = "\\VSS_METADATA";

// The traces print a 64-bit object ID as its two halves: 0x0000000100000002 comes out as 1.2.
unsigned hi(uint64_t v) { return unsigned(v >> 32); }
unsigned lo(uint64_t v) { return unsigned(v & 0xffffffffu); }

// Begins a transaction and sends the group query for groupId.
int queryGroup(RestorePrivObject_t *restObj, RestoreSpec_t *spec, uint64_t groupId,
               uint8_t objType, const fileSpec_t *filter) {
    // This only sends the query; the caller must then read the answers from the same session.
    // Without a source specification the query carries file space ID 0.
    int rc = cuBeginTxn(restObj->session);
    if (rc != 0)
        return rc;
    const uint32_t fsId = spec->srcSpec != nullptr ? spec->srcSpec->fsID : 0;
    return cuBackQryGroups(restObj->session, spec->nodeName, spec->owner, fsId,
                           GROUP_KIND_BACKUP, groupId, objType, filter, STATE_ANY_OBJ, 0);
}

// The members of groupId into the restore list: 0, 2 (nothing found) or a
// code.
int addMembers(RestorePrivObject_t *restObj, RestoreSpec_t *spec, fileSpec_t *src,
               uint64_t groupId, uint8_t objType, const fileSpec_t *filter) {
    int rc = queryGroup(restObj, spec, groupId, objType, filter);
    if (rc != 0)
        return rc;
    const int32_t before = spec->listBuilt;
    // The flag is cleared so that afterwards it tells whether this one group added something. The
    // old value is then merged back: with 1 before and nothing added, the field is 1 again and the
    // result is still NOTHING. The merge comes before the return code is examined, so objects
    // listed ahead of a failure stay recorded.
    spec->listBuilt = 0;
    rc = GetFiles2RestoreRetrieve(restObj, spec, src, spec->destSpec, nullptr, spec->func,
                                  nullptr, nullptr, nullptr);
    const bool added = spec->listBuilt != 0;
    spec->listBuilt = before || added;
    if (rc == END_OF_DATA || rc == 0)
        return added ? 0 : NOTHING;
    return rc;
}

// One record of a subgroup query.
struct SubGroup {
    std::string fs, hl, ll;
    uint64_t objId;
    bool leader;
};

// Reads the answers of a subgroup query into out: 0 (end of data) or a code.
template <class F> int readSubGroups(RestorePrivObject_t *restObj, RestoreSpec_t *spec, F each) {
    // Hands each record to the callback until the data ends; a non-zero callback result stops the
    // reading and becomes the return value. Buffers and attributes are declared inside the loop,
    // so no record sees values left by the one before.
    for (;;) {
        uint32_t fsId = 0;
        char hl[1025] = "", ll[257] = "";
        Attrib attrib{}, base{};
        ServerAttrib srv{};
        uint8_t leader = 0;
        backQryExtra extra{};
        extra.groupLeader = &leader;
        extra.wantGroupInfo = true;
        int rc = cuGetBackQryResp(restObj->session, &fsId, hl, sizeof hl, ll, sizeof ll, &attrib,
                                  &base, &srv,
                                  spec->srcSpec != nullptr ? spec->srcSpec->fsCsType : 0, extra);
        if (rc != 0)
            return rc == END_OF_DATA || rc == NOTHING ? 0 : rc;
        hl[sizeof hl - 1] = ll[sizeof ll - 1] = '\0';
        // The file space name comes from the restore specification, not from the response, and is
        // empty when the specification has none.
        int r = each(SubGroup{spec->fsName != nullptr ? spec->fsName : "", hl, ll, srv.objId,
                              leader != 0});
        if (r != 0)
            return r;
    }
}

bool isXmlGroup(const std::string &hl) {
    // Case is ignored and either slash may lead, so "/vss_metadata" matches through the second
    // test, which compares from the second character on. The size check keeps that comparison
    // inside the string.
    return strcasecmp(hl.c_str(), kXmlGroupHl) == 0 ||
           (hl.size() > 1 && strcasecmp(hl.c_str() + 1, kXmlGroupHl + 1) == 0 &&
            (hl[0] == '/' || hl[0] == '\\'));
}

} // namespace

VssGroupRecord *vssNewGroupRecord() {
    return static_cast<VssGroupRecord *>(VUD_CALLOC(1, sizeof(VssGroupRecord)));
}

void vssFreeGroupRecord(void *record) {
    auto *r = static_cast<VssGroupRecord *>(record);
    if (r == nullptr)
        return;
    // The record owns its file list, so deleting a list of records made with this destructor
    // releases the names too.
    if (r->fileList != nullptr)
        delete_LinkedList(r->fileList);
    VUD_FREE(r);
}

int rpBuildVssFileList(RestorePrivObject_t *restObj, RestoreSpec_t *spec, VssRequestState *state,
                       LinkedList_t *groups) {
    static const char fn[] = "rpBuildVssFileList";
    if (restObj == nullptr || spec == nullptr || state == nullptr)
        return RP_RC_BAD_ARG;
    if (groups == nullptr || groups->GetNextItem(groups, nullptr) == nullptr) {
        TRACE(TR_RESTORE, "%s(): No groups to restore.\n", fn);
        return NOTHING;
    }
    // For version index 1 this builder reports success without sending a query; the other two
    // builders have no such exit.
    if (state->versionIndex == 1)
        return 0;
    // The loop overwrites the flags in the restore specification for each group. Past this point
    // every way out is a break, so the restoring code at the end is reached; a plain return here
    // would leave the last group's flags behind for the caller.
    const uint8_t savedFlags = spec->componentFlags;
    int rc = 0;
    for (llNode_t *n = groups->GetNextItem(groups, nullptr); n != nullptr && rc == 0;
         n = groups->GetNextItem(groups, n)) {
        auto *g = static_cast<VssGroupRecord *>(groups->GetData(groups, n));
        const uint64_t groupId = g->groupIds[state->versionIndex & 1];
        // Cleared for each group, so that a group whose flags ask for no file list does not
        // collect names into the list of the previous one.
        state->fileList = nullptr;
        spec->componentFlags = g->componentFlags;
        if ((g->componentFlags & (VSS_COMP_FILE_LIST | VSS_COMP_FILE_LIST_ALT)) != 0) {
            if (g->fileList == nullptr)
                g->fileList = new_LinkedList(StandardFreeDestructor, 0);
            if (g->fileList == nullptr) {
                rc = RP_RC_NO_MEMORY;
                break;
            }
            state->fileList = g->fileList;
        }
        TRACE(TR_RESTORE, "%s(): Getting files and groups for '%d.%d'.\n", fn, hi(groupId),
              lo(groupId));
        rc = addMembers(restObj, spec, spec->srcSpec, groupId, TYPE_ANY, nullptr);
        // An empty group is no failure, because its subgroups may still hold objects. The message
        // appears only for records marked as required; the subgroup records made below are zeroed
        // and so are never reported this way.
        if (rc == NOTHING) {
            if (g->required == 1)
                nlprintf(VSS_MSG_GROUP_MISSING, g->componentName);
            rc = 0;
        } else if (rc != 0) {
            TRACE(TR_RESTORE, "%s(): getting the members of '%d.%d' failed, rc=%d\n", fn,
                  hi(groupId), lo(groupId), rc);
            break;
        }
        if (g->subgroupsKnown)
            continue;
        // Subgroups are collected first and visited after the reading is over, since the recursive
        // call sends its own queries on the same session.
        LinkedList_t *subs = new_LinkedList(vssFreeGroupRecord, 0);
        if (subs == nullptr) {
            rc = RP_RC_NO_MEMORY;
            break;
        }
        rc = queryGroup(restObj, spec, groupId, TYPE_GROUP_LEADER, nullptr);
        if (rc == 0)
            rc = readSubGroups(restObj, spec, [&](const SubGroup &s) {
                TRACE(TR_RESTORE,
                      "%s(): FS=<%s>, HL=<%s>, LL=<%s>, obj ID=<%d.%d>, GroupLeader=<%d>\n", fn,
                      s.fs.c_str(), s.hl.c_str(), s.ll.c_str(), hi(s.objId), lo(s.objId),
                      int(s.leader));
                // The metadata group is left to rpBuildVssXmlFileList, so its files do not enter
                // the list as ordinary members.
                if (isXmlGroup(s.hl)) {
                    TRACE(TR_RESTORE, "%s(): Skipping XML group.\n", fn);
                    return 0;
                }
                if (!s.leader)
                    return 0;
                VssGroupRecord *sub = vssNewGroupRecord();
                if (sub == nullptr)
                    return RP_RC_NO_MEMORY;
                memcpy(sub->writerName, g->writerName, sizeof sub->writerName);
                // The component name is cut to 127 characters plus the terminator, while a
                // low-level name may have up to 256.
                snprintf(sub->componentName, sizeof sub->componentName, "%s", s.ll.c_str());
                // Only the slot of the current version is filled. The zeroed subgroupsKnown makes
                // the recursion look for further levels below this group.
                sub->groupIds[state->versionIndex & 1] = s.objId;
                sub->componentFlags = g->componentFlags;
                if (subs->InsertAtBottom(subs, sub) == nullptr) {
                    // The list did not take the record, so it must be freed here; the records
                    // already inserted go with the list.
                    vssFreeGroupRecord(sub);
                    return RP_RC_NO_MEMORY;
                }
                TRACE(TR_RESTORE, "%s(): Added group to the list.\n", fn);
                return 0;
            });
        if (rc != 0) {
            TRACE(TR_RESTORE, "%s(): reading the subgroups of '%d.%d' failed, rc=%d\n", fn,
                  hi(groupId), lo(groupId), rc);
            delete_LinkedList(subs);
            break;
        }
        unsigned found = 0;
        for (llNode_t *s = subs->GetNextItem(subs, nullptr); s != nullptr;
             s = subs->GetNextItem(subs, s))
            ++found;
        TRACE(TR_RESTORE, "%s(): Found '%d' subGroups\n", fn, found);
        if (found != 0) {
            // The nested call puts this group's flags back when it ends, but leaves the state's
            // file list null; the next iteration sets both anew.
            rc = rpBuildVssFileList(restObj, spec, state, subs);
            if (rc == NOTHING)
                rc = 0;
        }
        delete_LinkedList(subs);
    }
    spec->componentFlags = savedFlags;
    state->fileList = nullptr;
    TRACE(TR_RESTORE, "%s: Exiting, rc='%d'...\n", fn, rc);
    return rc;
}

int rpBuildVssComponentFileList(RestorePrivObject_t *restObj, RestoreSpec_t *spec,
                                VssRequestState *state, LinkedList_t *components) {
    static const char fn[] = "rpBuildVssComponentFileList";
    if (restObj == nullptr || spec == nullptr || state == nullptr)
        return RP_RC_BAD_ARG;
    if (components == nullptr || components->GetNextItem(components, nullptr) == nullptr) {
        TRACE(TR_RESTORE, "%s(): No groups to restore.\n", fn);
        return NOTHING;
    }
    int rc = 0;
    for (llNode_t *n = components->GetNextItem(components, nullptr); n != nullptr;
         n = components->GetNextItem(components, n)) {
        auto *g = static_cast<VssGroupRecord *>(components->GetData(components, n));
        const uint64_t groupId = g->groupIds[state->versionIndex & 1];
        fileSpec_t *filter = nullptr;
        // For a writer whose name contains "NTDS", case included, the query is narrowed to objects
        // named "/ntds.dit" under any high-level name. Other writers get a null filter, so all
        // their members qualify.
        if (strstr(g->writerName, "NTDS") != nullptr) {
            filter = fmNewFileSpec(spec->srcSpec != nullptr ? spec->srcSpec->fs : "", "*",
                                   "/ntds.dit");
            if (filter == nullptr) {
                rc = RP_RC_NO_MEMORY;
                break;
            }
            fmSetfsID(filter, spec->srcSpec != nullptr ? spec->srcSpec->fsID : 0);
        }
        rc = addMembers(restObj, spec, spec->srcSpec, groupId, TYPE_ANY, filter);
        fmDeleteFileSpec(filter);
        // A component without members is skipped silently, so the result is 0 even when no
        // component added an object. NOTHING for an empty selection comes from the check of the
        // list above.
        if (rc == NOTHING) {
            rc = 0;
            continue;
        }
        if (rc != 0) {
            TRACE(TR_RESTORE, "%s(): getting the members of '%d.%d' failed, rc=%d\n", fn,
                  hi(groupId), lo(groupId), rc);
            return rc;
        }
    }
    TRACE(TR_RESTORE, "%s: Exiting, rc='%d'...\n", fn, rc);
    return rc;
}

int rpBuildVssXmlFileList(RestorePrivObject_t *restObj, RestoreSpec_t *spec,
                          VssRequestState *state) {
    static const char fn[] = "rpBuildVssXmlFileList";
    if (restObj == nullptr || spec == nullptr || state == nullptr || spec->srcSpec == nullptr)
        return RP_RC_BAD_ARG;
    // An ID of 0 means the group has not been looked for successfully yet. Once found it stays in
    // the state, and later calls go straight to the members.
    if (state->xmlGroupId == 0) {
        LinkedList_t *groups = state->groupList;
        llNode_t *first = groups != nullptr ? groups->GetNextItem(groups, nullptr) : nullptr;
        if (first == nullptr) {
            TRACE(TR_RESTORE, "%s(): XML file group not found.\n", fn);
            return NOTHING;
        }
        // Only the first group of the request is searched for the metadata group.
        auto *g = static_cast<VssGroupRecord *>(groups->GetData(groups, first));
        int rc = queryGroup(restObj, spec, g->groupIds[state->versionIndex & 1],
                            TYPE_GROUP_LEADER, nullptr);
        if (rc == 0)
            rc = readSubGroups(restObj, spec, [&](const SubGroup &s) {
                // The first match wins. Returning 0 even after a match lets the remaining answers
                // be read to their end before the member query uses the session.
                if (state->xmlGroupId == 0 && isXmlGroup(s.hl)) {
                    TRACE(TR_RESTORE, "%s(): Found XML group.\n", fn);
                    state->xmlGroupId = s.objId;
                }
                return 0;
            });
        if (rc != 0)
            return rc;
        if (state->xmlGroupId == 0) {
            TRACE(TR_RESTORE, "%s(): XML file group not found.\n", fn);
            return NOTHING;
        }
    }
    const uint64_t xml = state->xmlGroupId;
    TRACE(TR_RESTORE, "%s(): XML file group <%d.%d>.\n", fn, hi(xml), lo(xml));
    TRACE(TR_RESTORE, "%s(): The members of group <%d.%d> are \n", fn, hi(xml), lo(xml));
    int rc = addMembers(restObj, spec, spec->srcSpec, xml, TYPE_XML_FILES, nullptr);
    // Success and real failures both end here; only an empty result leads to the second attempt.
    if (rc != NOTHING)
        return rc;
    TRACE(TR_RESTORE, "%s(): Look for pre-ZIM 5.5 XML files...\n", fn);
    fileSpec_t *fresh = fmFileSpecDup(spec->srcSpec);
    if (fresh == nullptr)
        return RP_RC_NO_MEMORY;
    // The second attempt asks for members of any type in the same group, with a copy of the source
    // specification that is deleted here. If it finds nothing either, the caller gets NOTHING.
    rc = addMembers(restObj, spec, fresh, xml, TYPE_ANY, nullptr);
    fmDeleteFileSpec(fresh);
    return rc;
}
