// Backup groups: the group table and the client side of the group protocol.
#include "fileio/backup_group.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backup/backup_spec.h"
#include "fileio/back_operand.h"
#include "fileio/corr_table.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/line_reader.h"
#include "foundation/linked_list.h"
#include "foundation/memory_pools.h"
#include "foundation/strings.h"
#include "hsm/migration/attrib_dep_size.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/threads.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "verbs/backup_resp_verbs.h"
#include "verbs/backup_verbs.h"
#include "verbs/object_verbs.h"
#include "verbs/server_attrib.h"
#include "verbs/txn_verbs.h"

// Keeps the client's table of backup groups and runs the server transactions that open, fill,
// close and remove them. Opening a top-level group clears out abandoned temporary leaders, creates
// a new leader under a temporary high-level name and records its id in the table and the request.
// Closing checks that temporary leader and renames it to its final name, so the previous backup's
// leader keeps that name until then. Sub-groups are created under a parent id and then assigned to
// it. Functions return 0 or a numeric code, and a vote other than commit becomes the server's
// reason.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint8_t VOTE_COMMIT = 1;
constexpr uint8_t STATE_ACTIVE = 1;
constexpr uint8_t STATE_ANY = 255;
constexpr uint16_t UPDATE_ATTRIBUTES = 2;
// Room for each of the two names of a query reply in readReplies, and, with two bytes more, for
// one line of the list file in BuildAttribList.
constexpr unsigned NAME_SIZE = 1280;
constexpr uint8_t kBackupRepository = 11;

// Lets the optional name fields of a file specification go into std::string, which must not be
// built from a null pointer.
std::string orEmpty(const char *s) {
    return s != nullptr ? s : "";
}

// A group name: the low-level name without a leading '/'.
std::string groupNameOf(const fileSpec_t *spec) {
    // For example "/daily" gives "daily", and "daily" stays as it is. baSetGroupFileSpecName does
    // the reverse and puts the delimiter back. The table is searched by the bare form, so names
    // must pass through here before they are looked up or stored.
    std::string ll = orEmpty(spec->ll);
    return !ll.empty() && ll[0] == '/' ? ll.substr(1) : ll;
}

// The attribute buffer of a leader: the network header and the dependent
// block; with upperNames and a name space that ignores case, the upper-cased
// names follow (the length of the hl in one byte, or 0xFF and four bytes
// when it does not fit below 0xFF; the hl; the ll).
std::vector<uint8_t> leaderAttribBuffer(const fileSpec_t *spec, const Attrib *attrib,
                                        bool setDepSize, bool upperNames) {
    // Starts at the largest size so that the dependent block can be written straight in behind the
    // header, and is cut to the length really used further down.
    std::vector<uint8_t> buffer(NETATTRIB_MAX_LEN);
    NetAttribHdr header;
    AttribToNet(&header, attrib);
    int depLength = AttribDepToNetDep(buffer.data() + NETATTRIBHDR_LEN, &attrib->dep);
    // The size can go into the header only after the dependent block is converted, which is why
    // the header bytes are copied into the buffer last.
    if (setDepSize)
        AttribSetDepAttribSize(&header, static_cast<uint16_t>(depLength));
    memcpy(buffer.data(), header.bytes, NETATTRIBHDR_LEN);
    buffer.resize(NETATTRIBHDR_LEN + static_cast<size_t>(depLength));
    // The names come from spec as it is passed in: beginGroup hands over its copy, so for a
    // top-level group the upper-cased hl includes the temporary component.
    if (upperNames && !fmIsCaseSensitive(spec)) {
        std::string hl = orEmpty(spec->hl), ll = orEmpty(spec->ll);
        StrUpper(hl.data());
        StrUpper(ll.data());
        // One byte holds lengths below 0xFF, the mark of the long form.
        if (hl.size() < 0xFF) {
            buffer.push_back(static_cast<uint8_t>(hl.size()));
        } else {
            // A length of 300 (0x12C) is written as FF 00 00 01 2C, most significant byte first. A
            // length of exactly 255 also takes this form, as FF 00 00 00 FF, because a single FF
            // byte already means that four more follow.
            buffer.push_back(0xFF);
            for (int shift = 24; shift >= 0; shift -= 8)
                buffer.push_back(static_cast<uint8_t>(hl.size() >> shift));
        }
        buffer.insert(buffer.end(), hl.begin(), hl.end());
        // No length is written for the ll: it runs to the end of the buffer, so the buffer's size
        // must be passed on exactly and nothing may be appended after it.
        buffer.insert(buffer.end(), ll.begin(), ll.end());
    }
    return buffer;
}

// Class and copy group read as 0 when the caller has no attributes.
uint32_t classOf(const Attrib *a) {
    return a != nullptr ? a->mcNum : 0;
}
uint32_t copyGroupOf(const Attrib *a) {
    return a != nullptr ? a->cgNum : 0;
}

// Ends a transaction with commit: the transport failure, the server's
// reason when it does not commit (136 without one), else 0.
int endTxnVote(Sess_o *session, uint16_t *reasonOut = nullptr) {
    // The vote goes in as commit and is compared again afterwards, since the call can succeed as
    // an exchange while the transaction itself is turned down.
    uint8_t vote = VOTE_COMMIT;
    uint16_t reason = 0;
    int rc = cuEndTxn(session, &vote, &reason);
    if (reasonOut != nullptr)
        *reasonOut = reason;
    if (rc != 0)
        return rc;
    // A refusal must not look like success, so a reason of 0 is replaced by 136.
    if (vote != VOTE_COMMIT)
        return reason != 0 ? reason : 136;
    return 0;
}

// One answer of a backup query, handed to the callback of readReplies. The names are copies, and
// srv.groupInfo is null by the time the callback sees it.
struct Reply {
    std::string hl, ll;
    uint32_t fsID = 0;
    Attrib attrib{};
    ServerAttrib srv{};
    uint8_t leader = 0;
};

// Reads every reply of a query: fn for each; 0 at the end, or the failure.
template <typename Fn> int readReplies(Sess_o *session, uint8_t codeSetType, Fn fn) {
    // The callback cannot stop this loop. A caller that has failed or seen enough sets a flag of
    // its own and ignores the rest, so that the replies are still read up to the end mark and none
    // is left on the session for the next request.
    for (;;) {
        // Made anew for each reply, so that no field of an earlier object shows through when a
        // reply leaves it unset.
        Reply r;
        std::vector<char> hl(NAME_SIZE), ll(NAME_SIZE);
        Attrib base{};
        backQryExtra extra{};
        extra.groupLeader = &r.leader;
        extra.wantGroupInfo = false;
        int rc = cuGetBackQryResp(session, &r.fsID, hl.data(), NAME_SIZE, ll.data(), NAME_SIZE,
                                  &r.attrib, &base, &r.srv, codeSetType, extra);
        // Freed before the return code is looked at, so the end mark and a failure release it too.
        // Clearing the pointer also lets a callback copy srv as a plain structure without sharing
        // this memory.
        if (r.srv.groupInfo != nullptr) {
            VUD_FREE(r.srv.groupInfo);
            r.srv.groupInfo = nullptr;
        }
        // 121 is the normal end of the replies, not an error.
        if (rc == 121)
            return 0;
        if (rc != 0)
            return rc;
        r.hl = hl.data();
        r.ll = ll.data();
        fn(r);
    }
}

// Deletes the list on every way out of the owning function; what happens to the items depends on
// the destructor the list was made with.
struct ListHolder {
    LinkedList_t *list;
    explicit ListHolder(LinkedList_t *l) : list(l) {}
    ~ListHolder() {
        if (list != nullptr)
            delete_LinkedList(list);
    }
};

// A one-id member list (items point to uint64_t in the holder's storage).
struct IdList {
    // The list holds the address of this field, not a copy of the value. The object must therefore
    // stay alive and in place while the list is in use. The list is made without an item
    // destructor, so nothing tries to free the field.
    uint64_t id;
    LinkedList_t *list;
    explicit IdList(uint64_t value) : id(value), list(new_LinkedList(nullptr, 0)) {
        // A failed insertion ends in the same state as a failed list, so callers need to test only
        // list for null and then return 102.
        if (list != nullptr && llInsertAtBottom(list, &id) == nullptr) {
            delete_LinkedList(list);
            list = nullptr;
        }
    }
    ~IdList() {
        if (list != nullptr)
            delete_LinkedList(list);
    }
};

template <typename... Args> void toStderr(unsigned number, Args... args) {
    nlfprintf(stderr, number, args...);
}

// Messages and traces print a 64-bit object id as two 32-bit halves: 0x0000000100000002 appears as
// 1 and 2.
constexpr uint32_t hi32(uint64_t v) {
    return static_cast<uint32_t>(v >> 32);
}
constexpr uint32_t lo32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

} // namespace

// ---------------------------------------------------------------------------
// Entries, members and requests

groupEntry_t *groupEntry_t::make(const char *name, uint64_t leaderId, uint64_t groupId, int pool) {
    // Entry and name both come from the pool and are released with it, so an entry is never freed
    // singly. Two failures are told apart: null means no memory for the entry, while an entry with
    // bValid 0 has no name and must not enter a table, where the name search would compare against
    // it.
    auto *e = static_cast<groupEntry_t *>(mpAlloc(pool, sizeof(groupEntry_t)));
    if (e == nullptr)
        return nullptr;
    e->groupName = mpStrDup(pool, name != nullptr ? name : "");
    e->leaderId = leaderId;
    e->groupId = groupId;
    e->bValid = e->groupName != nullptr ? 1 : 0;
    return e;
}

// Takes members that are only partly filled, as baQueryGroupLeaders hands over when one of its
// allocations fails. The fields must come from the same allocator as the member, because each is
// released separately here.
int gtDeleteGroupItem(void *item) {
    auto *m = static_cast<groupMember_t *>(item);
    if (m == nullptr)
        return 0;
    for (void *p : {static_cast<void *>(m->memberName), static_cast<void *>(m->memberPath),
                    static_cast<void *>(m->srvAttrib), static_cast<void *>(m->attrib)})
        if (p != nullptr)
            VUD_FREE(p);
    VUD_FREE(m);
    return 0;
}

// Gives the deletion the void signature that a list destructor needs; baOpenGroup makes its member
// list with it.
void gtDeleteGroupItemDestructor(void *member) {
    gtDeleteGroupItem(member);
}

// Leaves srvTable alone: the request only borrows that table, which must outlive the list of
// requests.
int DeleteGroupReqEntry(groupRequest_t *entry) {
    if (entry == nullptr)
        return 0;
    if (entry->groupName != nullptr)
        VUD_FREE(entry->groupName);
    if (entry->virtualFSName != nullptr)
        VUD_FREE(entry->virtualFSName);
    VUD_FREE(entry);
    return 0;
}

void DeleteGroupReqDestructor(void *entry) {
    DeleteGroupReqEntry(static_cast<groupRequest_t *>(entry));
}

// Copies from req what DoCloseGroup and DoRemoveGroup need later, so the names do not depend on
// req staying alive. On success the entry belongs to the list. A missing request, list or group
// specification gives 109.
int InsertGroupReqEntry(const backupSpec *req, LinkedList_t *list) {
    if (req == nullptr || list == nullptr || req->groupSpec == nullptr)
        return 109;
    auto *e = static_cast<groupRequest_t *>(VUD_CALLOC(1, sizeof(groupRequest_t)));
    if (e == nullptr)
        return 102;
    std::string name = orEmpty(req->groupSpec->ll);
    // Drops the leading delimiter, so "/daily" is kept as "daily". The empty name is handled apart
    // because stepping over its first character would go past the terminator.
    e->groupName = StrDup(name.empty() ? "" : name.c_str() + 1);
    e->virtualFSName = StrDup(orEmpty(req->virtualFSName).c_str());
    e->groupId = req->groupId;
    e->mgmtClass = req->mgmtClass;
    e->copyGroup = req->copyGroup;
    e->srvTable = req->serverTable;
    // One test covers all three failures. The entry was zeroed when allocated, so the deletion
    // finds null for whatever was not made, and an entry that failed here is not in the list.
    if (e->groupName == nullptr || e->virtualFSName == nullptr ||
        llInsertAtBottom(list, e) == nullptr) {
        DeleteGroupReqEntry(e);
        return 102;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The member-list check

struct groupAttrItem_t {
    // The path as written in the list file, not its absolute form. It is the key for sorting and
    // comparing, and gtNewAttrItem cuts it to this size.
    char name[GROUP_ATTR_NAME_SIZE];
    Attrib attrib;
};

// Copies both arguments, so the caller may reuse its buffers at once. A null name becomes an empty
// one and null attributes stay zero.
groupAttrItem_t *gtNewAttrItem(const char *name, const Attrib *attrib) {
    auto *item = static_cast<groupAttrItem_t *>(VUD_CALLOC(1, sizeof(groupAttrItem_t)));
    if (item == nullptr)
        return nullptr;
    snprintf(item->name, sizeof item->name, "%s", name != nullptr ? name : "");
    if (attrib != nullptr)
        item->attrib = *attrib;
    return item;
}

// Serves as the destructor of the list in baCloseGroup, and takes null so that BuildAttribList can
// call it whichever of its two steps failed.
void gtDeleteAttrItem(void *item) {
    if (item != nullptr)
        VUD_FREE(item);
}

namespace {

// qsort passes the address of an array slot, and the slots are pointers themselves, hence the
// double step to reach the item.
int fileCompare(const void *a, const void *b) {
    const auto *x = *static_cast<groupAttrItem_t *const *>(a);
    const auto *y = *static_cast<groupAttrItem_t *const *>(b);
    return StrCmp(x->name, y->name);
}

// The first token of a list line, quoted or not.
std::string firstToken(const char *line) {
    // Leading blanks and tabs are skipped. The line "/data/my file" in double quotes, followed by
    // other words, gives /data/my file, while the same text without quotes gives /data/my. A quote
    // that is never closed takes the rest of the line. There is no escape for a quote inside a
    // quoted name.
    const char *p = line;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '"' || *p == '\'') {
        char quote = *p++;
        const char *end = strchr(p, quote);
        return end != nullptr ? std::string(p, end) : std::string(p);
    }
    const char *end = p;
    while (*end != '\0' && *end != ' ' && *end != '\t')
        ++end;
    return std::string(p, end);
}

// The items of list in an array sorted by name; null without memory.
groupAttrItem_t **sortedArray(LinkedList_t *list, unsigned *count) {
    *count = list != nullptr ? llGetNumItems(list) : 0;
    // An empty list still gets one slot, so a null result means only that memory ran out. The
    // caller frees the array alone: the items remain the property of the list, which must outlive
    // it.
    auto **array = static_cast<groupAttrItem_t **>(
        VUD_CALLOC(static_cast<int>(*count > 0 ? *count : 1), sizeof(groupAttrItem_t *)));
    if (array == nullptr)
        return nullptr;
    unsigned i = 0;
    for (llNode_t *n = llGetNextItem(list, nullptr); n != nullptr && i < *count;
         n = llGetNextItem(list, n))
        array[i++] = static_cast<groupAttrItem_t *>(llGetData(list, n));
    qsort(array, *count, sizeof(groupAttrItem_t *), fileCompare);
    return array;
}

// Message for a name that does not match. The entry of the shorter list comes first and that of
// the longer one second, the order CompareArrays works with.
void log9065(const char *shortName, const char *longName) {
    trNlsLogPrintf(trSrcFile, __LINE__, TR_GROUPS, 9065, shortName, longName);
}

} // namespace

// Takes a snapshot of the attributes of every file named in the list file, one name to a line. It
// runs once when the group is opened and again when it is closed, and the two snapshots are
// compared. On failure the items added so far stay in the list, for its owner to delete.
int BuildAttribList(const char *listFile, LinkedList_t *list) {
    if (listFile == nullptr || list == nullptr)
        return 109;
    TRACE(TR_GROUPS, "BuildAttribList entered for %s\n", listFile);
    int rc = 104;
    FILE *f = utFileOpen(listFile, "r", &rc, nullptr);
    if (f == nullptr)
        return 104;
    rc = 0;
    std::vector<char> line(NAME_SIZE + 2);
    int lineNumber = 0;
    while (rc == 0 && utGetNextLine(line.data(), unsigned(line.size()), f, &lineNumber, 0, 0)) {
        std::string token = firstToken(line.data());
        // Lines without a name are passed over and do not end the reading.
        if (token.empty())
            continue;
        int prc = 0;
        fileSpec_t *spec = parseBackOperand(token.c_str(), &prc, 0);
        if (spec == nullptr) {
            // A null specification with no code set is reported as 102, so that the failure cannot
            // leave rc at 0 and let the loop run on.
            rc = prc != 0 ? prc : 102;
            break;
        }
        Attrib attrib{};
        // A file that cannot be queried ends the whole snapshot, not just its own line. At close
        // time this makes baCloseGroup report the group as inconsistent.
        rc = fioGetAttrib(spec, &attrib, 1);
        fmDeleteFileSpec(spec);
        if (rc != 0)
            break;
        // Stores the token as typed. Both snapshots must therefore be read from the same spelling
        // of the names for an item to match its counterpart.
        groupAttrItem_t *item = gtNewAttrItem(token.c_str(), &attrib);
        if (item == nullptr || llInsertAtBottom(list, item) == nullptr) {
            gtDeleteAttrItem(item);
            rc = 102;
        }
    }
    fclose(f);
    TRACE(TR_GROUPS, "BuildAttribList completed for %s\n", listFile);
    return rc;
}

// Walks two arrays sorted by name in step. The caller passes the longer one as a, since the window
// below is computed from nA - nB. Any difference in names, attributes or length gives
// GROUP_RC_INCONSISTENT; going on after the first one serves to log the others.
int CompareArrays(groupAttrItem_t **a, unsigned nA, groupAttrItem_t **b, unsigned nB) {
    // Items on one side only are a difference too, also past the end of the
    // shorter list.
    if (nA == 0 || nB == 0)
        return nA == nB ? 0 : GROUP_RC_INCONSISTENT;
    // How far i may run ahead of j while looking for a match: with 5 and 3 items the window is 4,
    // with equal lengths it is 2. As these are unsigned, nA must not be smaller than nB.
    const unsigned window = nA - nB + 2;
    bool changed = false;
    unsigned i = 0, j = 0;
    for (;;) {
        if (StrCmp(a[i]->name, b[j]->name) != 0) {
            log9065(b[j]->name, a[i]->name);
            changed = true;
            // Skips extra names in the longer list. With a = /a /b /c and b = /a /c, the second
            // step finds /b against /c, moves i to 2 and meets /c again. Both ends are then
            // reached together, but changed is already set and the result is still inconsistent.
            while (i - j < window) {
                if (i + 1 >= nA)
                    return GROUP_RC_INCONSISTENT; // the look-ahead ran off the longer list
                ++i;
                TRACE(TR_GROUPS, "Trying to get insync %s with %s\n", b[j]->name, a[i]->name);
                if (StrCmp(a[i]->name, b[j]->name) == 0)
                    break;
                log9065(b[j]->name, a[i]->name);
            }
        }
        // Also reached after the search above gave up without a match. The two items may then be
        // different files, but changed is set by that time, so the result cannot turn from equal
        // to different because of it.
        if (fioCmpAttribs(&b[j]->attrib, &a[i]->attrib, nullptr) != 0) {
            trNlsLogPrintf(trSrcFile, __LINE__, TR_GROUPS, 9062, b[j]->name);
            changed = true;
        }
        ++i;
        ++j;
        if (i >= nA || j >= nB) {
            if (i < nA)
                TRACE(TR_GROUPS, "Reached end of short list at %s\n", a[i]->name);
            return changed || i != nA || j != nB ? GROUP_RC_INCONSISTENT : 0;
        }
        // i can reach nB while j is still below it only after names were skipped, so a difference
        // is already certain here.
        if (i == nB) {
            TRACE(TR_GROUPS, "Reached end of short list at %s\n", a[i]->name);
            return GROUP_RC_INCONSISTENT;
        }
    }
}

// ---------------------------------------------------------------------------
// The group table

namespace {

// Ids have no order in the list, so every mismatch is reported the same way and only dsEqual
// carries meaning.
dsCompare_t searchOnGroupID(void *data, void *key) {
    return static_cast<groupEntry_t *>(data)->groupId == *static_cast<uint64_t *>(key) ? dsEqual
                                                                                        : dsGreater;
}

// Compares with StrCmp, so names that differ only in case are different groups. The key is the
// bare name without a leading delimiter.
dsCompare_t searchOnGroupName(void *data, void *key) {
    int c = StrCmp(static_cast<groupEntry_t *>(data)->groupName, static_cast<const char *>(key));
    return c == 0 ? dsEqual : (c < 0 ? dsLess : dsGreater);
}

} // namespace

// Builds the list, the pool and the mutex in turn and sets bTableOk only when all three exist. A
// constructor cannot return a code, so users test that flag first. After an early return the
// destructor releases whatever was made.
groupTable_t::groupTable_t() : memPool(-1), tableMutex(nullptr), bTableOk(0), entryList(nullptr) {
    entryList = new_LinkedList(nullptr, 0);
    if (entryList == nullptr)
        return;
    memPool = VUDP_CREATE(1);
    if (memPool <= 0) {
        // Brings every failed result to the one value that the destructor takes as "no pool".
        memPool = -1;
        return;
    }
    tableMutex = pkCreateMutex();
    if (tableMutex == nullptr)
        return;
    bTableOk = 1;
}

// The list was made without an item destructor, so deleting it frees no entries. They and their
// names go with the pool, and pointers handed out by gtFindItem or gtGetNextItem end with the
// table.
groupTable_t::~groupTable_t() {
    if (entryList != nullptr)
        delete_LinkedList(entryList);
    if (memPool != -1)
        VUDP_DESTROY(memPool);
    if (tableMutex != nullptr)
        pkDestroyMutex(tableMutex);
}

// Takes no lock and does not look for duplicates. gtCheckAddGroup does its search and the addition
// under one hold of tableMutex, which is what keeps a name from being entered twice there.
void groupTable_t::gtAddToTable(groupEntry_t *entry) {
    if (entryList != nullptr && entry != nullptr)
        llInsertAtBottom(entryList, entry);
}

// A nonzero id takes precedence and the name is then ignored. An id of 0 means "search by name",
// so 0 cannot itself be looked up; with neither key a message is logged and null returned. The
// result points into the table and is not the caller's to free.
groupEntry_t *groupTable_t::gtFindItem(uint64_t groupId, const char *name) {
    if (entryList == nullptr || llIsEmpty(entryList))
        return nullptr;
    llNode_t *node = nullptr;
    if (groupId != 0) {
        node = llFindItem(entryList, &groupId, searchOnGroupID);
    } else if (name != nullptr) {
        node = llFindItem(entryList, const_cast<char *>(name), searchOnGroupName);
    } else {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_FS, 20630);
        return nullptr;
    }
    return node != nullptr ? static_cast<groupEntry_t *>(llGetData(entryList, node)) : nullptr;
}

groupEntry_t *groupTable_t::gtFindGroup(groupTable_t *table, const char *name) {
    if (table == nullptr || name == nullptr)
        return nullptr;
    return table->gtFindItem(0, name);
}

// Takes the table as an untyped pointer, for callers that do not know its type. 0 stands for no
// table, no name or no such group.
uint64_t gtGroupIdOf(void *table, const char *name) {
    groupEntry_t *e = groupTable_t::gtFindGroup(static_cast<groupTable_t *>(table), name);
    return e != nullptr ? e->groupId : 0;
}

// Null starts at the first entry; otherwise the entry is found again by its address and the one
// behind it returned. Each step searches the list anew, and an entry that is not in the table ends
// the walk just as the last one does.
groupEntry_t *groupTable_t::gtGetNextItem(groupEntry_t *entry) {
    if (entryList == nullptr)
        return nullptr;
    llNode_t *node = nullptr;
    if (entry != nullptr) {
        llNode_t *at = llFindItem(entryList, entry, ListSearchForPointer);
        if (at == nullptr)
            return nullptr;
        node = llGetNextItem(entryList, at);
    } else {
        node = llGetNextItem(entryList, nullptr);
    }
    return node != nullptr ? static_cast<groupEntry_t *>(llGetData(entryList, node)) : nullptr;
}

int baSetGroupFileSpecName(fileSpec_t *spec, const char *fs, const char *hl, const char *name) {
    if (spec == nullptr)
        return 109;
    // The ll always carries the delimiter, so a group called daily is stored as "/daily" and a
    // null name as "/".
    std::string ll = "/" + orEmpty(name);
    if (fmSetFileSpace(spec, fs) != 0 || fmSetPathName(spec, hl != nullptr ? hl : "") != 0 ||
        fmSetFileName(spec, ll.c_str()) != 0)
        return 102;
    return 0;
}

// ---------------------------------------------------------------------------
// Server exchanges

int GroupRecoveryProcess(Sess_o *session, uint64_t objId) {
    int rc = CheckSession(session, SESS_NO_POLICY);
    if (rc != 0)
        return rc;
    // Deletes one object in a transaction of its own. A result of 0 means that the server
    // committed the deletion and not merely that the request was sent.
    if ((rc = cuBeginTxn(session)) != 0)
        return rc;
    if ((rc = cuObjectDel(session, kBackupRepository, objId)) != 0)
        return rc;
    return endTxnVote(session);
}

int baQueryGroupLeaders(Sess_o *session, const char *node, const char *owner, uint32_t fsID,
                        uint64_t groupId, uint8_t codeSetType, uint32_t, uint8_t objType,
                        LinkedList_t *out, int leadersOnly, uint32_t queryWord) {
    // Appends a member to out for each reply with a low-level name, limited to leaders when
    // leadersOnly is set. The items belong to out, whose destructor should be
    // gtDeleteGroupItemDestructor. On failure out may already hold some members.
    int rc = CheckSession(session, SESS_NO_POLICY);
    if (rc != 0)
        return rc;
    if ((rc = cuBeginTxn(session)) != 0)
        return rc;
    rc = cuBackQryGroups(session, node, owner, fsID, GROUP_TYPE_PEER, groupId, objType, nullptr,
                         STATE_ANY, queryWord);
    if (rc != 0)
        return rc;
    // Remembers a failure inside the callback, which has no return value. Later replies are then
    // read but no longer stored.
    int added = 0;
    rc = readReplies(session, codeSetType, [&](const Reply &r) {
        if ((leadersOnly && !r.leader) || r.ll.empty() || added != 0)
            return;
        auto *m = static_cast<groupMember_t *>(VUD_CALLOC(1, sizeof(groupMember_t)));
        if (m == nullptr) {
            added = 102;
            return;
        }
        m->memberName = StrDup(r.ll.c_str());
        m->memberPath = r.hl.empty() ? nullptr : StrDup(r.hl.c_str());
        // groupId is the group that was asked for, the same in every member, while objId is the
        // member's own object. baOpenGroup relies on this difference when it fills the prior
        // table.
        m->groupId = groupId;
        m->objId = r.srv.objId;
        m->bIsLeader = r.leader ? 1 : 0;
        m->srvAttrib = static_cast<ServerAttrib *>(VUD_MALLOC(sizeof(ServerAttrib)));
        m->attrib = static_cast<Attrib *>(VUD_MALLOC(sizeof(Attrib)));
        if (m->srvAttrib != nullptr)
            *m->srvAttrib = r.srv;
        if (m->attrib != nullptr)
            *m->attrib = r.attrib;
        // A null memberPath counts as a failure only when the reply had a high-level name, since
        // it is left null on purpose for an empty one.
        if (m->memberName == nullptr || m->srvAttrib == nullptr || m->attrib == nullptr ||
            (!r.hl.empty() && m->memberPath == nullptr) || llInsertAtBottom(out, m) == nullptr) {
            gtDeleteGroupItem(m);
            added = 102;
        }
    });
    return rc != 0 ? rc : added;
}

int beginGroup(Sess_o *session, fileSpec_t *spec, Attrib *attrib, uint64_t parentId,
               uint64_t *groupId, uint8_t objType, LinkedList_t *members) {
    if (spec == nullptr || groupId == nullptr)
        return 109;
    // Only this copy receives the temporary high-level name. The caller's specification keeps its
    // own, which baOpenGroup and the later steps go on using.
    fileSpec_t *copy = fmCopyFileSpec(spec);
    if (copy == nullptr)
        return 102;
    const char *node = session->sessGetString(38);
    const char *owner = session->sessGetString(39);
    const std::string fsName = orEmpty(spec->fs);
    int rc = 0;

    // With a parent the search is for a sub-group to reuse, and a new one keeps its normal name.
    // Without a parent the group is a top-level one: its current members are collected, old
    // temporary leaders removed, and the new leader goes in under the temporary name.
    if (parentId != 0) {
        // A sub-group that exists already under the parent.
        if ((rc = cuBeginTxn(session)) != 0)
            return rc;
        if ((rc = cuBackQryGroups(session, node, owner, spec->fsID, GROUP_TYPE_PEER, parentId,
                                  GROUP_OBJ_ANY, nullptr, STATE_ANY, 0)) != 0)
            return rc;
        uint64_t found = 0;
        rc = readReplies(session, spec->fsCsType, [&](const Reply &r) {
            if (r.ll == fsName)
                found = r.srv.objId;
        });
        if (rc != 0)
            return rc;
        // An existing sub-group is reused: its id is returned and no new leader is sent.
        if (found != 0) {
            *groupId = found;
            return 0;
        }
    } else {
        // The active leader of the group, and its members.
        nfDate minusInfinity;
        dateSetMinusInfinite(&minusInfinity);
        if ((rc = cuBeginTxnEnhanced(session, 0, 0)) != 0)
            return rc;
        if ((rc = cuBackQry(session, node, spec, GROUP_OBJ_BASE, 0, 0, owner, STATE_ACTIVE, 1,
                            &minusInfinity, false)) != 0)
            return rc;
        uint64_t leader = 0;
        bool lastIsLeader = false;
        rc = readReplies(session, spec->fsCsType, [&](const Reply &r) {
            // Follows the last reply, whereas leader keeps the last nonzero leader id. Members are
            // fetched only when the final reply was a leader and an id was found.
            lastIsLeader = r.leader != 0;
            if (r.srv.objId != 0 && r.leader)
                leader = r.srv.objId;
        });
        if (rc != 0)
            return rc;
        if (members != nullptr && lastIsLeader && leader != 0) {
            rc = baQueryGroupLeaders(session, node, owner, spec->fsID, leader, spec->fsCsType, 0,
                                     GROUP_OBJ_ANY, members, 0, 0);
            if (rc != 0)
                return rc;
        }

        // Leaders an interrupted operation left under the temporary name.
        std::string tempHl = orEmpty(spec->hl) + GROUP_TEMP_LEADER_HL;
        if (fmSetPathName(copy, tempHl.c_str()) != 0)
            return 102;
        if ((rc = cuBeginTxnEnhanced(session, 0, 0)) != 0)
            return rc;
        if ((rc = cuBackQry(session, node, copy, GROUP_OBJ_TEMP_LEADER, 0, 0, "", STATE_ANY, 1,
                            &minusInfinity, false)) != 0)
            return rc;
        // Collected first and deleted afterwards, because each deletion starts a transaction on
        // this same session, which is still delivering replies while the query is being read.
        std::vector<std::pair<uint64_t, std::string>> leftovers;
        rc = readReplies(session, spec->fsCsType, [&](const Reply &r) {
            if (r.srv.objId != 0)
                leftovers.emplace_back(r.srv.objId, r.ll);
        });
        if (rc != 0)
            return rc;
        const std::string ll = orEmpty(spec->ll);
        // For a group whose ll ends in "/null" the message shows the last component of the file
        // space instead: "/vm/disk1" gives disk1. A file space without a slash is shown whole.
        const bool nullName = ll.size() >= 5 && ll.compare(ll.size() - 5, 5, "/null") == 0;
        std::string lastComponent = fsName.substr(fsName.rfind('/') == std::string::npos
                                                      ? 0
                                                      : fsName.rfind('/') + 1);
        for (const auto &l : leftovers)
            toStderr(1959, nullName ? lastComponent.c_str() : l.second.c_str(),
                     static_cast<unsigned long>(hi32(l.first)),
                     static_cast<unsigned long>(lo32(l.first)));
        // A leader that cannot be deleted is reported and left behind. It does not keep the new
        // group from being opened, and the next opening will find it again.
        for (const auto &l : leftovers)
            if (GroupRecoveryProcess(session, l.first) != 0)
                toStderr(1974, static_cast<unsigned long>(hi32(l.first)),
                         static_cast<unsigned long>(lo32(l.first)));
    }

    // The new leader: BEGIN, then the leader itself.
    if ((rc = cuBeginTxnEnhanced(session, 0, 0)) != 0)
        return rc;
    // The BEGIN request and the insertion of the leader belong to one transaction. The new group's
    // id becomes known only when that transaction ends, so *groupId is not written before the vote
    // has been checked.
    if ((rc = cuGroupHandler(session, GROUP_BEGIN, GROUP_TYPE_PEER, nullptr, nullptr)) != 0)
        return rc;
    // Stands in for missing attributes, so the buffer can be built without a null test.
    Attrib none{};
    const Attrib *a = attrib != nullptr ? attrib : &none;
    std::vector<uint8_t> buffer = leaderAttribBuffer(copy, a, true, true);
    rc = cuBackInsEnh(session, copy, objType, classOf(a), copyGroupOf(a), session->sessGetString(8),
                      buffer.data(), uint32_t(buffer.size()), 0, 2, nullptr, nullptr, false, nullptr,
                      0);
    if (rc != 0)
        return rc;
    uint8_t vote = VOTE_COMMIT, deferredVote = 0;
    uint16_t reason = 0, deferredReason = 0;
    uint64_t newId = 0;
    rc = cuEndTxnEnhanced(session, &vote, &reason, &deferredVote, &deferredReason, &newId);
    if (rc != 0)
        return rc;
    if (vote != VOTE_COMMIT)
        return reason != 0 ? reason : 136;
    *groupId = newId;
    return 0;
}

// Opens a top-level group for a backup. The steps depend on their order: the snapshot of the
// listed files is taken before anything is stored, the file space must have its id before the
// leader is sent, and the tables are filled only with the id the server returned.
int baOpenGroup(Sess_o *session, backupSpec *req, fileSpec_t *groupSpec, Attrib *attrib,
                uint8_t objType, LinkedList_t *attrList, const char *listFile) {
    if (session == nullptr || req == nullptr || groupSpec == nullptr)
        return 109;
    // This file space name is refused in any mix of case unless the specification is marked as a
    // system object.
    if (!groupSpec->bIsSystemObject && StriCmp(orEmpty(groupSpec->fs).c_str(), "SYSTEM STATE") == 0)
        return GROUP_RC_SYSTEM_STATE;
    int rc = 0;
    // The state of the files before the backup. The caller keeps attrList and passes it to
    // baCloseGroup, which reads the same list file again and compares.
    if (attrList != nullptr && listFile != nullptr && (rc = BuildAttribList(listFile, attrList)) != 0)
        return rc;

    // The group's file space on the server, registered when missing.  The
    // server table's mutex comes before the session lock, so this runs
    // before the lock is taken.
    if (req->serverTable != nullptr) {
        fsID_t fsID = 0;
        rc = req->serverTable->ctCheckAddFileSpace(req->serverTable, session, groupSpec->fs, 0,
                                                   &fsID, groupSpec);
        if (rc != 0)
            return rc;
        fmSetfsID(groupSpec, fsID);
    }

    session->sessLock(GETLOCK);
    // Releases the lock on every return below. Locals are destroyed in reverse order, so the table
    // mutex taken later is given back before the session lock.
    struct Unlock {
        Sess_o *s;
        ~Unlock() { s->sessLock(FREELOCK); }
    } unlockSession{session};

    const std::string groupName = groupNameOf(groupSpec);

    ListHolder members(new_LinkedList(gtDeleteGroupItemDestructor, 0));
    if (members.list == nullptr)
        return 102;
    uint64_t newId = 0;
    if ((rc = beginGroup(session, groupSpec, attrib, 0, &newId, objType, members.list)) != 0)
        return rc;
    // A differential backup needs an existing group to build on, and an empty member list shows
    // that there is none. The new id is still stored in the request, so the caller can refer to
    // the group that was just begun.
    if (objType == GROUP_OBJ_DIFF && llIsEmpty(members.list)) {
        req->groupId = newId;
        TRACE(TR_GROUPS, "NO base for a differential backup\n");
        return GROUP_RC_NO_DIFF_BASE;
    }

    groupTable_t *table = req->groupTable;
    if (table == nullptr || !table->bTableOk)
        return 102;
    pkAcquireMutexNested(table->tableMutex);
    struct Release {
        MutexDesc *m;
        ~Release() { pkReleaseMutexNested(m); }
    } releaseTable{table->tableMutex};

    groupTable_t *prior = req->priorTable;
    for (llNode_t *n = llGetNextItem(members.list, nullptr); n != nullptr;
         n = llGetNextItem(members.list, n)) {
        auto *m = static_cast<groupMember_t *>(llGetData(members.list, n));
        // Only members that are leaders themselves, the sub-groups of the previous backup, are
        // entered. Without a usable prior table they are traced and passed over, which is not an
        // error.
        if (!m->bIsLeader || prior == nullptr || !prior->bTableOk) {
            TRACE(TR_GROUPS, "Not Adding %s to priorTable\n", m->memberName);
            continue;
        }
        TRACE(TR_GROUPS, "Adding %s to priorTable\n", m->memberName);
        // The arguments are leader id and then group id: the queried group is the leader, and the
        // member's own object id becomes the id of the sub-group.
        groupEntry_t *e = groupEntry_t::make(m->memberName, m->groupId, m->objId, prior->memPool);
        if (e == nullptr)
            return 102;
        if (!e->bValid)
            return GROUP_RC_INVALID_ENTRY;
        prior->gtAddToTable(e);
    }
    // A top-level group is its own leader, so both ids are the same. For a sub-group,
    // gtCheckAddGroup enters the parent's id as the leader.
    groupEntry_t *entry = groupEntry_t::make(groupName.c_str(), newId, newId, table->memPool);
    if (entry == nullptr)
        return 102;
    if (!entry->bValid)
        return GROUP_RC_INVALID_ENTRY;
    table->gtAddToTable(entry);
    // Later steps read these from the request: gtCheckAddGroup takes groupId as the parent of new
    // sub-groups and fsID for the specifications it fills.
    req->groupId = newId;
    req->fsID = groupSpec->fsID;
    req->processed = 1;
    if (req->groupSpec != nullptr)
        req->groupSpec->groupId = newId;
    return 0;
}

namespace {

// The leader's identity: every reply of the query of spec (with the given
// hl) must carry id.  0, 990 or the query's failure.
int checkLeaderIdentity(Sess_o *session, fileSpec_t *spec, uint8_t objType, uint64_t id,
                        uint32_t *mgmtClassOut, bool checkId = true) {
    nfDate minusInfinity;
    dateSetMinusInfinite(&minusInfinity);
    int rc = cuBeginTxn(session);
    if (rc != 0)
        return rc;
    rc = cuBackQry(session, session->sessGetString(38), spec, objType, 0, 0,
                   session->sessGetString(39), STATE_ACTIVE, 2, &minusInfinity, false);
    if (rc != 0)
        return rc;
    bool mismatch = false;
    rc = readReplies(session, spec->fsCsType, [&](const Reply &r) {
        // With several replies the last one decides. With none the caller's value stays as it was,
        // and both callers start it at 0, which rebindIfChanged takes as "nothing to rebind".
        if (mgmtClassOut != nullptr)
            *mgmtClassOut = r.attrib.mcNum;
        // Only the first mismatch is traced, but the remaining replies are still read.
        if (checkId && r.srv.objId != id && !mismatch) {
            mismatch = true;
            TRACE(TR_GROUPS, "Temp group ID %lu-%lu does not match  %lu-%lu\n",
                  static_cast<unsigned long>(hi32(r.srv.objId)),
                  static_cast<unsigned long>(lo32(r.srv.objId)),
                  static_cast<unsigned long>(hi32(id)), static_cast<unsigned long>(lo32(id)));
        }
    });
    if (rc != 0)
        return rc;
    return mismatch ? GROUP_RC_INCONSISTENT : 0;
}

// Rebinds the leader when its class changed; a failing vote returns the
// reason, a transport failure of the end is not reported.
int rebindIfChanged(Sess_o *session, fileSpec_t *finalSpec, uint8_t objType, uint32_t current,
                    uint32_t wanted, uint32_t copyGroup) {
    // 0 means that no class was found under the final name, as for a group backed up for the first
    // time.
    if (current == 0 || current == wanted)
        return 0;
    TRACE(TR_GROUPS, "Mgmt class changed, prev='%d', new='%d', rebinding.\n", int(current),
          int(wanted));
    int rc = cuBeginTxn(session);
    if (rc == 0)
        rc = cuBackRebind(session, finalSpec, objType, copyGroup, wanted);
    if (rc != 0)
        return rc;
    uint8_t vote = VOTE_COMMIT;
    uint16_t reason = 0;
    if (cuEndTxn(session, &vote, &reason) != 0)
        return 0;
    if (vote != VOTE_COMMIT) {
        TRACE(TR_GROUPS, "ba rebind group server error %d on rebind\n", int(reason));
        return reason != 0 ? reason : 136;
    }
    return 0;
}

// Renames the leader from oldHl to newHl: 0, the vote's reason (message
// 1975; *refused set) or the transport failure.
int renameLeader(Sess_o *session, fileSpec_t *spec, uint8_t objType, const std::string &oldHl,
                 const std::string &newHl, bool *refused) {
    *refused = false;
    int rc = cuBeginTxnEnhanced(session, 0, 1);
    // Only the high-level name changes; the same ll is passed as old and new name.
    if (rc == 0)
        rc = cuBackRenameEnhanced(session, spec->fsCsType, spec->fsID, objType, oldHl.c_str(),
                                  spec->ll, newHl.c_str(), spec->ll, true, '/');
    if (rc != 0) {
        TRACE(TR_GROUPS, "baCloseGroup error %d on rename\n", rc);
        return rc;
    }
    uint8_t vote = VOTE_COMMIT;
    uint16_t reason = 0;
    rc = cuEndTxn(session, &vote, &reason);
    if (rc != 0) {
        TRACE(TR_GROUPS, "baCloseGroup error %d on rename\n", rc);
        return rc;
    }
    // Marks a refusal by the server through refused, because the returned number alone does not
    // tell it from a transport failure.
    if (vote != VOTE_COMMIT) {
        toStderr(1975, int(reason));
        *refused = true;
        return reason != 0 ? reason : 136;
    }
    return 0;
}

// Sends the attributes in a transaction of their own. upperNames and setDepSize go straight to
// leaderAttribBuffer and decide which optional parts the buffer has.
int updateLeaderAttributes(Sess_o *session, fileSpec_t *spec, uint8_t objType, uint32_t copyGroup,
                           const Attrib *attrib, bool upperNames, bool setDepSize) {
    std::vector<uint8_t> buffer = leaderAttribBuffer(spec, attrib, setDepSize, upperNames);
    int rc = cuBeginTxn(session);
    if (rc != 0)
        return rc;
    rc = cuBackUpd(session, spec, objType, copyGroup, nullptr, buffer.data(),
                   uint32_t(buffer.size()), UPDATE_ATTRIBUTES);
    if (rc != 0)
        return rc;
    return endTxnVote(session);
}

} // namespace

// Makes a finished group current. It first compares the listed files with the snapshot from the
// opening, then verifies the leader under its temporary name, rebinds the class when needed and
// renames the leader. Failing before the rename leaves the temporary leader in place, where the
// next beginGroup finds and removes it.
int baCloseGroup(Sess_o *session, uint32_t fsID, const char *groupName, const char *fsName,
                 uint8_t codeSetType, uint8_t objType, uint32_t mgmtClass, uint32_t copyGroup,
                 Attrib *attrib, uint64_t groupId, LinkedList_t *attrList, const char *listFile) {
    if (session == nullptr)
        return 109;
    fileSpec_t *spec = fmNewFileSpec("", "", "");
    if (spec == nullptr)
        return 102;
    struct Drop {
        fileSpec_t *s;
        ~Drop() { fmDeleteFileSpec(s); }
    } dropSpec{spec};
    // Starts with an empty high-level name, which is also the final one here. The temporary name
    // is set only for the identity check and taken off again.
    if (baSetGroupFileSpecName(spec, fsName, "", groupName) != 0)
        return 102;
    fmSetfsID(spec, fsID);
    fmSetFsCsType(spec, codeSetType);

    if (attrList != nullptr && listFile != nullptr) {
        ListHolder current(new_LinkedList(gtDeleteAttrItem, 0));
        // A list that cannot be read a second time, for instance because a file has gone, counts
        // as a change of the group and not as an error with its own code.
        if (current.list == nullptr || BuildAttribList(listFile, current.list) != 0)
            return GROUP_RC_INCONSISTENT;
        unsigned nOld = 0, nNew = 0;
        groupAttrItem_t **before = sortedArray(attrList, &nOld);
        groupAttrItem_t **now = sortedArray(current.list, &nNew);
        int crc = GROUP_RC_INCONSISTENT;
        if (before != nullptr && now != nullptr) {
            if (nNew < nOld)
                TRACE(TR_GROUPS, "Files were deleted during backup\n");
            else if (nNew > nOld)
                TRACE(TR_GROUPS, "Files were added during backup\n");
            // CompareArrays needs the longer array first: with 5 items before and 7 now the
            // arguments are swapped. The result is the same either way round, since any difference
            // is inconsistent.
            crc = nOld >= nNew ? CompareArrays(before, nOld, now, nNew)
                               : CompareArrays(now, nNew, before, nOld);
        }
        // Frees the arrays only. The items belong to attrList, which stays with the caller, and to
        // current, which deletes its own.
        if (before != nullptr)
            VUD_FREE(before);
        if (now != nullptr)
            VUD_FREE(now);
        if (crc != 0)
            return GROUP_RC_INCONSISTENT;
    }

    int rc = CheckSession(session, SESS_NO_POLICY);
    if (rc != 0)
        return rc;
    // The leader under its temporary name must be this group's.
    if (fmSetPathName(spec, GROUP_TEMP_LEADER_HL) != 0)
        return 102;
    if ((rc = checkLeaderIdentity(session, spec, objType, groupId, nullptr)) != 0)
        return rc;
    // The class of the final name's leader, and a rebind when it changed.
    if (fmSetPathName(spec, "") != 0)
        return 102;
    uint32_t current = 0;
    // The id is not checked this time: the final name still belongs to the leader of an earlier
    // backup, whose id differs from groupId. Only its class is wanted.
    if ((rc = checkLeaderIdentity(session, spec, objType, groupId, &current, false)) != 0)
        return rc;
    if ((rc = rebindIfChanged(session, spec, objType, current, mgmtClass, copyGroup)) != 0)
        return rc;
    bool refused = false;
    int result = renameLeader(session, spec, objType, GROUP_TEMP_LEADER_HL, "", &refused);
    if (refused)
        return result;
    // Runs after the rename, because spec now carries the final name and the update has to find
    // the leader there.
    if (attrib != nullptr)
        result = updateLeaderAttributes(session, spec, objType, copyGroup, attrib, false, false);
    return result;
}

// The items of members must point to uint64_t object ids, the same form that IdList builds for a
// single one. The list remains the caller's.
int baAssignMembersToGroup(Sess_o *session, uint8_t groupType, uint64_t groupId,
                           LinkedList_t *members) {
    int rc = cuBeginTxn(session);
    if (rc != 0)
        return rc;
    rc = cuGroupHandler(session, GROUP_ASSIGNTO, groupType, &groupId, members);
    if (rc != 0)
        return rc;
    uint8_t vote = VOTE_COMMIT;
    uint16_t reason = 0;
    return cuEndTxn(session, &vote, &reason);
}

int baRemoveMemberFromGroup(Sess_o *session, uint8_t groupType, uint64_t parentId,
                            uint64_t memberId) {
    // Holds both the id and the list that points to it, so it has to live until the request has
    // been sent.
    IdList one(memberId);
    if (one.list == nullptr)
        return 102;
    int rc = cuBeginTxn(session);
    if (rc != 0)
        return rc;
    rc = cuGroupHandler(session, GROUP_REMOVE, groupType, &parentId, one.list);
    if (rc != 0)
        return rc;
    uint8_t vote = VOTE_COMMIT;
    uint16_t reason = 0;
    return cuEndTxn(session, &vote, &reason);
}

namespace {

// Assigns the new group to its parent: the failing step's code, or the
// reason of a vote other than commit.
int assignToParent(Sess_o *session, uint64_t parentId, uint64_t groupId, const char *who) {
    // The id to assign is the new group's, and the parent is the group that receives it. The
    // argument who only names the calling function in the trace.
    IdList one(groupId);
    if (one.list == nullptr)
        return 102;
    int rc = cuBeginTxn(session);
    if (rc != 0)
        return rc;
    rc = cuGroupHandler(session, GROUP_ASSIGNTO, GROUP_TYPE_PEER, &parentId, one.list);
    if (rc != 0)
        return rc;
    uint8_t vote = VOTE_COMMIT;
    uint16_t reason = 0;
    if ((rc = cuEndTxn(session, &vote, &reason)) != 0)
        return rc;
    if (vote != VOTE_COMMIT) {
        TRACE(TR_GROUPS, "%s(): GROUP_ACTION_ASSIGNTO aborted by server: vote %d reason %d\n", who,
              int(vote), int(reason));
        return reason != 0 ? reason : 136;
    }
    return 0;
}

} // namespace

// Finds the sub-group in the table, or creates it on the server under the request's group, and
// marks the specifications with its ids. The usual case is the first one: once a sub-group is
// entered, later files find it without any exchange with the server.
int groupTable_t::gtCheckAddGroup(Sess_o *session, backupSpec *req, fileSpec_t *groupSpec,
                                  Attrib *attrib) {
    if (session == nullptr || req == nullptr || groupSpec == nullptr || !bTableOk)
        return 109;
    // Held across the server exchange and not just the search. Two threads that need the same new
    // sub-group would otherwise both miss it and both create it.
    pkAcquireMutexNested(tableMutex);
    struct Release {
        MutexDesc *m;
        ~Release() { pkReleaseMutexNested(m); }
    } release{tableMutex};

    const std::string name = groupNameOf(groupSpec);
    fileSpec_t *member = req->memberSpec;
    if (groupEntry_t *found = gtFindItem(0, name.c_str())) {
        if (member != nullptr) {
            member->groupId = found->groupId;
            member->groupLeaderId = found->leaderId;
            fmSetfsID(member, req->fsID);
        }
        TRACE(TR_GROUPS, "Found group %s in table, ID %lu-%lu\n", name.c_str(),
              static_cast<unsigned long>(hi32(found->groupId)),
              static_cast<unsigned long>(lo32(found->groupId)));
        return 0;
    }
    Attrib none{};
    Attrib *a = attrib != nullptr ? attrib : &none;
    // Writes into the caller's attributes when there are any, so they carry the request's class
    // and copy group after the call.
    a->mcNum = req->mgmtClass;
    a->cgNum = req->copyGroup;
    uint64_t newId = 0;
    int rc = beginGroup(session, groupSpec, a, req->groupId, &newId, GROUP_OBJ_DIRECTORY, nullptr);
    if (rc != 0)
        return rc;
    // The entry is prepared before the assignment but added to the table only after it. When the
    // server refuses the assignment, no later search can find a group that lacks its parent.
    groupEntry_t *entry = groupEntry_t::make(name.c_str(), req->groupId, newId, memPool);
    if (entry == nullptr)
        return 102;
    if (!entry->bValid)
        return GROUP_RC_INVALID_ENTRY;
    if ((rc = assignToParent(session, req->groupId, newId, "gtCheckAddGroup")) != 0)
        return rc;
    gtAddToTable(entry);
    // The member specification may be absent and is skipped then. The ids are read from the entry,
    // so both specifications agree with what later searches will return.
    for (fileSpec_t *s : {member, groupSpec}) {
        if (s == nullptr)
            continue;
        s->groupId = entry->groupId;
        s->groupLeaderId = entry->leaderId;
        fmSetfsID(s, req->fsID);
    }
    return 0;
}

int groupTable_t::gtUpdateGroupAttr(Sess_o *session, uint8_t objType, backupSpec *req,
                                    fileSpec_t *groupSpec, Attrib *attrib) {
    if (session == nullptr || req == nullptr || groupSpec == nullptr || attrib == nullptr)
        return 109;
    fileSpec_t *spec = fmCopyFileSpec(groupSpec);
    if (spec == nullptr)
        return 102;
    // While the group is open its base leader still has the temporary high-level name, so the
    // update must address it there. Other object types are addressed by their normal name.
    if (objType == GROUP_OBJ_BASE) {
        std::string hl = orEmpty(groupSpec->hl) + GROUP_TEMP_LEADER_HL;
        if (fmSetPathName(spec, hl.c_str()) != 0)
            return 102;
    }
    std::vector<uint8_t> buffer = leaderAttribBuffer(spec, attrib, false, false);
    int rc = CheckSession(session, SESS_NO_POLICY);
    if (rc != 0)
        return rc;
    // Kept as strings so that the traces below can print the full name even when one of its parts
    // is null.
    std::string f = orEmpty(spec->fs), h = orEmpty(spec->hl), l = orEmpty(spec->ll);
    if ((rc = cuBeginTxn(session)) != 0) {
        TRACE(TR_WIN2K, "gtUpdateGroupAttr() cuBeginTxn error %d on %s%s%s\n", rc, f.c_str(),
              h.c_str(), l.c_str());
        return rc;
    }
    rc = cuBackUpd(session, spec, objType, req->copyGroup, nullptr, buffer.data(),
                   uint32_t(buffer.size()), UPDATE_ATTRIBUTES);
    if (rc != 0) {
        TRACE(TR_WIN2K, "gtUpdateGroupAttr() cuBackUpd error %d on %s%s%s\n", rc, f.c_str(),
              h.c_str(), l.c_str());
        return rc;
    }
    rc = endTxnVote(session);
    if (rc != 0)
        TRACE(TR_WIN2K, "gtUpdateGroupAttr() server error %d on update %s%s%s\n", rc, f.c_str(),
              h.c_str(), l.c_str());
    return rc;
}

int baCreateGroupLeader(Sess_o *session, fileSpec_t *spec, Attrib *attrib, uint64_t parentId,
                        uint64_t *groupId, uint8_t objType) {
    if (spec == nullptr || groupId == nullptr)
        return 109;
    int rc = beginGroup(session, spec, attrib, parentId, groupId, objType, nullptr);
    // Without a parent the group stands alone and is complete once begun. With one, the assignment
    // follows in a second transaction.
    if (rc != 0 || parentId == 0)
        return rc;
    return assignToParent(session, parentId, *groupId, "baCreateGroupLeader");
}

int baUpdateGroupLeader(Sess_o *session, fileSpec_t *spec, uint8_t objType, Attrib *attrib) {
    if (spec == nullptr || attrib == nullptr)
        return 109;
    // Sends the dependent size and, where the file system ignores case, the upper-cased names, the
    // same form beginGroup used when it created the leader. Unlike gtUpdateGroupAttr it uses the
    // name in spec unchanged.
    std::vector<uint8_t> buffer = leaderAttribBuffer(spec, attrib, true, true);
    cuBeginTxn(session);
    cuBackUpd(session, spec, objType, attrib->cgNum, nullptr, buffer.data(),
              uint32_t(buffer.size()), UPDATE_ATTRIBUTES);
    uint8_t vote = VOTE_COMMIT;
    uint16_t reason = 0;
    int rc = cuEndTxn(session, &vote, &reason);
    if (rc != 0)
        return rc;
    if (vote != VOTE_COMMIT) {
        TRACE(TR_GROUPS, "%s(): cuBackuUpd: server returned '%d'\n", "baUpdateGroupLeader",
              int(reason));
        return reason != 0 ? reason : 136;
    }
    return 0;
}

// Closes a group like baCloseGroup, but on the caller's specification, which may have a high-level
// name of its own, and without comparing files or updating attributes.
int baCloseGroupLeader(Sess_o *session, fileSpec_t *spec, uint8_t objType, uint64_t groupId,
                       uint32_t mgmtClass, uint32_t copyGroup) {
    if (spec == nullptr)
        return 109;
    const std::string ownHl = orEmpty(spec->hl);
    const std::string tempHl = ownHl + GROUP_TEMP_LEADER_HL;
    // Restores the caller's high-level name on every way out, including failures while the
    // temporary one is set. It refers to ownHl, which is declared earlier and so is still alive
    // when this runs.
    struct GiveBack {
        fileSpec_t *s;
        const std::string &hl;
        ~GiveBack() { fmSetPathName(s, hl.c_str()); }
    } giveBack{spec, ownHl};
    if (fmSetPathName(spec, tempHl.c_str()) != 0)
        return 102;
    int rc = checkLeaderIdentity(session, spec, objType, groupId, nullptr);
    if (rc != 0)
        return rc;
    if (fmSetPathName(spec, ownHl.c_str()) != 0)
        return 102;
    uint32_t current = 0;
    // Asked under the final name, where an older leader may still sit, so the class is read but
    // the id is not compared.
    if ((rc = checkLeaderIdentity(session, spec, objType, groupId, &current, false)) != 0)
        return rc;
    if ((rc = rebindIfChanged(session, spec, objType, current, mgmtClass, copyGroup)) != 0)
        return rc;
    bool refused = false;
    return renameLeader(session, spec, objType, tempHl, ownHl, &refused);
}

// Closes the groups collected by InsertGroupReqEntry in list order. A group that fails does not
// keep the following ones from being closed.
int DoCloseGroup(Sess_o *session, LinkedList_t *requests) {
    int rc = 0;
    if (requests == nullptr)
        return 0;
    for (llNode_t *n = llGetNextItem(requests, nullptr); n != nullptr;
         n = llGetNextItem(requests, n)) {
        auto *r = static_cast<groupRequest_t *>(llGetData(requests, n));
        uint8_t csType = 0;
        uint32_t fsID = 0;
        if (r->srvTable != nullptr) {
            // Looked up by name, since the id passed is 0. If the file space is not in the table,
            // the code set type and the file space id stay 0.
            _CorrSInfo *e = r->srvTable->ctFindItem(r->srvTable, 0, r->virtualFSName);
            if (e != nullptr) {
                csType = r->srvTable->ctGetFsCsType(r->srvTable, e);
                fsID = r->srvTable->ctGetfsID(r->srvTable, e);
            }
        }
        // The null arguments leave out the comparison with the list file and the update of the
        // attributes, so only the check, the rebind and the rename are done.
        rc = baCloseGroup(session, fsID, r->groupName, r->virtualFSName, csType, GROUP_OBJ_BASE,
                          r->mgmtClass, r->copyGroup, nullptr, r->groupId, nullptr, nullptr);
    }
    return rc;
}

// Gives up the groups by deleting their leader objects, each in its own transaction. It goes
// through the whole list whatever the single results are, and the entries stay in the list for its
// owner to delete.
int DoRemoveGroup(Sess_o *session, LinkedList_t *requests) {
    if (requests == nullptr)
        return 0;
    for (llNode_t *n = llGetNextItem(requests, nullptr); n != nullptr;
         n = llGetNextItem(requests, n))
        GroupRecoveryProcess(session, static_cast<groupRequest_t *>(llGetData(requests, n))->groupId);
    return 0;
}
