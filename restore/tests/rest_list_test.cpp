// The restore list: hard-link chains while entries are added, growth of the
// entry array, the busy restore object, the orders and the marking of
// duplicates, and discarding the list (with the callback record set-up and
// the media-wait answers that work on the same list entries).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "restore/rest_cb_setup.h"
#include "restore/rest_list.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/session_object.h"
#include "verbs/server_attrib.h"

namespace {

// Entries count as links to one file when the flag is set and inode, size and the other attributes
// agree, so tests change one argument to break the match. A kind of 1 is a file and 2 a directory.
Attrib fileAttrib(uint32_t inode, bool hardLinked, uint16_t kind = 1) {
    Attrib a{};
    a.attrFlags = kind | (hardLinked ? REST_ATTR_HARD_LINKS : 0);
    a.objSize = 100;
    a.dep.inode = inode;
    a.dep.mode = 0100644;
    a.dep.uid = 10;
    a.dep.gid = 20;
    a.dep.mtime = 1000;
    return a;
}

// order must hold at least five words, since the loop copies exactly five without looking at the
// size. The group id is id + 1000, so an object 50 names 1050 as its related object.
ServerAttrib query(uint64_t id, std::vector<uint32_t> order = {0, 0, 0, 0, 0},
                   uint8_t type = 1, uint8_t state = 1) {
    ServerAttrib q{};
    q.objId = id;
    q.objState = state;
    q.objType = type;
    q.groupObjId = id + 1000;
    for (int i = 0; i < 5; ++i)
        q.restoreOrder[i] = order[i];
    return q;
}

class RestList : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        options->tapeprompt = 1;
        session = new_SessionObject(options, 0);
        ASSERT_NE(nullptr, session);
        // The pools are counted after the session exists and before the restore object does.
        // TearDown compares after deleting the restore object but before the session, so a
        // difference belongs to the restore list.
        pools = mpGetPoolEntryCount();
        obj = new_RestoreObj(session, RP_TYPE_BACKUP, record, this);
        ASSERT_NE(nullptr, obj);
        spec = new_RestoreSpec(-1);
        ASSERT_NE(nullptr, spec);
    }
    void TearDown() override {
        delete_RestoreSpec(spec);
        delete_RestoreObj(obj);
        EXPECT_EQ(pools, mpGetPoolEntryCount()) << "a pool was left behind";
        delete_SessionObject(session);
        delete options;
    }
    // The destination names are passed as null, so rpAdd lets the source names stand in for them.
    // The result is rpAdd's own return code.
    int add(const char *hl, const char *ll, const Attrib &a, const ServerAttrib &q,
            uint32_t fsId = 1, int isBase = 0) {
        return rpAdd(obj, spec, fsId, "/fs", hl, ll, nullptr, 0, 0, "/fs", nullptr, nullptr, &a,
                     &q, isBase);
    }
    // The call is stored first, so call number n receives answers[n - 1]. A test that sets answers
    // must give one for each call it causes; with none set, each call gets 140.
    static int record(int code, rCallBackData *, void *user, int rc, uint64_t, double, int) {
        auto *self = static_cast<RestList *>(user);
        self->calls.push_back({code, rc});
        return self->answers.empty() ? 140 : self->answers[self->calls.size() - 1];
    }

    clientOptions *options = nullptr;
    Sess_o *session = nullptr;
    RestorePrivObject_t *obj = nullptr;
    RestoreSpec_t *spec = nullptr;
    int pools = 0;
    std::vector<std::pair<int, int>> calls;
    std::vector<int> answers;
};

TEST_F(RestList, HardLinksChainBehindTheFirstEntry) {
    Attrib link = fileAttrib(77, true);
    ASSERT_EQ(0, add("/d", "/A", link, query(1)));
    ASSERT_EQ(0, add("/d", "/plain", fileAttrib(78, false), query(2)));
    ASSERT_EQ(0, add("/d", "/B", link, query(3)));
    ASSERT_EQ(0, add("/e", "/C", link, query(4)));
    // Equal inode and attributes in another file space: not an alias.
    ASSERT_EQ(0, add("/d", "/other", link, query(5), 2));
    // Five adds give three array entries (/A, /plain, /other) and two aliases. Aliases hang on the
    // first entry's chain and take no slot in the array.
    ASSERT_EQ(3u, obj->listSize);
    EXPECT_EQ(2u, obj->aliasCount);
    RestEntry_t *a = obj->entries[0];
    EXPECT_STREQ("/A", a->ll);
    ASSERT_NE(nullptr, a->nextAlias);
    // A new alias goes directly behind the first entry, so after /B and then /C the chain reads
    // /A, /C, /B.
    EXPECT_STREQ("/C", a->nextAlias->ll);
    ASSERT_NE(nullptr, a->nextAlias->nextAlias);
    EXPECT_STREQ("/B", a->nextAlias->nextAlias->ll);
    EXPECT_EQ(nullptr, a->nextAlias->nextAlias->nextAlias);
    EXPECT_STREQ("/other", obj->entries[2]->ll);
    EXPECT_EQ(nullptr, obj->entries[2]->nextAlias);
    // Interned names are shared; the low-level name is the entry's own.
    EXPECT_EQ(a->hl, obj->entries[1]->hl);
    // With no destination names given, the entry points at the source strings instead of copying
    // them. These pointers must not be freed separately.
    EXPECT_EQ(a->hl, a->destHl);
    EXPECT_EQ(a->ll, a->destLl);
    // A different size or owner is another file.
    Attrib bigger = link;
    // Same inode and hard-link flag but 101 bytes instead of 100: the match fails and /D takes a
    // slot of its own.
    bigger.objSize = 101;
    ASSERT_EQ(0, add("/d", "/D", bigger, query(6)));
    EXPECT_EQ(4u, obj->listSize);
}

// One delta object is added twice, once as itself and once as its base. The base entry swaps the
// two ids and counts as inactive although the query record says active.
TEST_F(RestList, EntryFieldsFromTheQueryRecord) {
    fileSpec_t *dest = fmNewFileSpec("/tmp", "/x", "");
    ASSERT_EQ(0, rmSetFilespecs(spec, nullptr, dest));
    options->tapeprompt = 0;
    Attrib a = fileAttrib(5, false);
    // Object type 9 is what makes the first entry report hasBase; its group id 1050 becomes the
    // related object.
    ServerAttrib delta = query(50, {1, 2, 3, 4, 5}, 9, 1);
    ASSERT_EQ(0, rpAdd(obj, spec, 3, "/fs", "/d", "/f", nullptr, 6, 2, "/dfs", "/dd", "/df", &a,
                       &delta, 0));
    ASSERT_EQ(0, rpAdd(obj, spec, 3, "/fs", "/d", "/f", nullptr, 6, 2, "/dfs", nullptr, nullptr,
                       &a, &delta, 1));
    RestEntry_t *d = obj->entries[0], *b = obj->entries[1];
    EXPECT_EQ(50u, d->versId);
    EXPECT_EQ(1, d->isActive);
    EXPECT_EQ(1, d->hasBase);
    EXPECT_EQ(1050u, d->relatedObjId);
    EXPECT_EQ(0, d->isBase);
    EXPECT_EQ(1, d->hasDest);
    // The entry stores the opposite of the option: tapeprompt 0 gives noTapePrompt 1.
    EXPECT_EQ(1, d->noTapePrompt);
    EXPECT_EQ(6, d->tsaType);
    EXPECT_STREQ("/dd", d->destHl);
    EXPECT_STREQ("/df", d->destLl);
    EXPECT_EQ(1050u, b->versId); // the base's own id
    EXPECT_EQ(50u, b->relatedObjId);
    EXPECT_EQ(0, b->isActive);
    EXPECT_EQ(1, b->isBase);
    // Delta and base carry the same five order words, so a sort by media position finds them
    // equal.
    EXPECT_EQ(0, memcmp(d->restoreOrder, b->restoreOrder, sizeof d->restoreOrder));
    rmDestroyRestSpec(spec);
}

// Ten linked names and 1014 plain files make 1024 objects, though just 1015 of them sit in the
// array.
TEST_F(RestList, ArrayGrowsCountingAliases) {
    Attrib link = fileAttrib(1, true);
    ASSERT_EQ(0, add("/d", "/first", link, query(0)));
    for (int i = 1; i < 10; ++i)
        ASSERT_EQ(0, add("/d", ("/alias" + std::to_string(i)).c_str(), link, query(i)));
    for (int i = 10; i < 1024; ++i)
        ASSERT_EQ(0, add("/d", ("/f" + std::to_string(i)).c_str(), fileAttrib(i + 10, false),
                         query(i)));
    EXPECT_EQ(1024u, obj->listSize + obj->aliasCount);
    EXPECT_EQ(1024u, obj->listCapacity);
    // Growth is decided by entries plus aliases: 1015 + 9 = 1024 has reached the capacity, so this
    // add doubles it to 2048 even though the array still has free slots.
    ASSERT_EQ(0, add("/d", "/f1025", fileAttrib(99999, false), query(1025)));
    EXPECT_EQ(2048u, obj->listCapacity);
    EXPECT_STREQ("/f1025", obj->entries[obj->listSize - 1]->ll);
    // An entry from before the growth keeps its index, so enlarging the array carries the old
    // pointers over.
    EXPECT_STREQ("/f10", obj->entries[1]->ll);
}

TEST_F(RestList, BusyObjectAndAbort) {
    ASSERT_EQ(0, add("/d", "/a", fileAttrib(1, false), query(1)));
    // While the object is busy the list may be in use, so adding is refused with 131 and aborting
    // with 113, and the entries stay as they were.
    obj->busy = 1;
    EXPECT_EQ(131, add("/d", "/b", fileAttrib(2, false), query(2)));
    EXPECT_EQ(113, rpAbort(obj, spec));
    EXPECT_EQ(1u, obj->listSize);
    EXPECT_STREQ("/a", obj->entries[0]->ll);
    obj->busy = 0;
    EXPECT_EQ(0, rpAbort(obj, spec));
    // After an abort the list counts, array, pool and hash are back to their empty values, which
    // the next add needs in order to set up a fresh list.
    EXPECT_EQ(0u, obj->listSize);
    EXPECT_EQ(nullptr, obj->entries);
    EXPECT_EQ(-1, obj->memPool);
    EXPECT_EQ(nullptr, obj->entryHash);
    EXPECT_EQ(pools + 0, mpGetPoolEntryCount()) << "the list's pools are gone";
    // A new list can be collected.
    Attrib link = fileAttrib(9, true);
    // The chaining must work again in the new list, so the hash of linked files has to be rebuilt
    // together with the pool.
    ASSERT_EQ(0, add("/d", "/n1", link, query(3)));
    ASSERT_EQ(0, add("/d", "/n2", link, query(4)));
    EXPECT_EQ(1u, obj->listSize);
    EXPECT_EQ(1u, obj->aliasCount);
    // Freeing only the array keeps the pool; adds start a fresh array.
    rpDestroyRestList(obj);
    EXPECT_NE(-1, obj->memPool);
    // /n3 has the same inode and attributes as /n1, yet becomes an entry of its own. Had the hash
    // kept /n1, the new name would hang on an entry that is no longer in the array.
    ASSERT_EQ(0, add("/d", "/n3", link, query(5)));
    EXPECT_EQ(1u, obj->listSize);
    EXPECT_EQ(0u, obj->aliasCount);
    EXPECT_EQ(0, vudCheckMemory());
}

// /o4 leads because its second word 4 is below 5, and /o2 precedes /o1 by 3 against 9 in the fifth
// word. 0xFFFFFFFF must come last; compared as a signed number it would be -1 and come first.
TEST_F(RestList, SortByMediaPosition) {
    const std::vector<std::vector<uint32_t>> orders = {
        {2, 0, 0, 0, 0}, {1, 5, 5, 5, 9}, {1, 5, 5, 5, 3}, {0xFFFFFFFF, 0, 0, 0, 0}, {1, 4, 9, 9, 9},
    };
    for (size_t i = 0; i < orders.size(); ++i)
        ASSERT_EQ(0, add("/d", ("/o" + std::to_string(i)).c_str(), fileAttrib(i + 1, false),
                         query(i, orders[i])));
    SortRestList(obj->entries, obj->listSize);
    std::vector<std::string> got;
    for (uint32_t i = 0; i < obj->listSize; ++i)
        got.push_back(obj->entries[i]->ll);
    // Unsigned words, the fifth deciding when the first four are equal.
    EXPECT_EQ((std::vector<std::string>{"/o4", "/o2", "/o1", "/o0", "/o3"}), got);
    SortRestList(nullptr, 0); // an empty list
    MakeUnique(nullptr, 0, 0);
}

struct Version {
    const char *hl, *ll;
    uint8_t dateByte; // the packed date's last byte
    uint16_t kind;
    // Copied into the entry's skip field before the sort, as if an earlier step had already ruled
    // the entry out.
    int preMarked;
};

struct UniqueCase {
    const char *what;
    std::vector<Version> versions; // added in this order
    int directoriesOnly;
    // The order counts as well: names ascending, and within one name the newest date first.
    std::vector<std::string> kept; // "hl ll date" of unmarked entries after the sort
};

// Sorting brings equal names together with the newest first, and MakeUnique then keeps the first
// unmarked entry of each group. With dates 9 (already marked), 5 and 2, the 9 is passed over, 5
// stays and 2 is marked.
TEST_F(RestList, DuplicatesMarkedAfterTheUniqueSort) {
    const UniqueCase cases[] = {
        {"newest version stays",
         {{"/d", "/x", 1, 1, 0}, {"/d", "/y", 1, 1, 0}, {"/d", "/x", 5, 1, 0}},
         0,
         {"/d /x 5", "/d /y 1"}},
        {"files stay when only directories are unique",
         {{"/d", "/x", 1, 1, 0}, {"/d", "/x", 5, 1, 0}},
         1,
         {"/d /x 5", "/d /x 1"}},
        {"directories marked when only directories are unique",
         {{"/d", "/x", 1, 2, 0}, {"/d", "/x", 5, 2, 0}},
         1,
         {"/d /x 5"}},
        {"a marked group keeps none and the next group starts after it",
         {{"/d", "/a", 1, 1, 1}, {"/d", "/a", 2, 1, 1}, {"/d", "/b", 3, 1, 0},
          {"/d", "/b", 4, 1, 0}},
         0,
         {"/d /b 4"}},
        {"first unmarked entry is the keeper",
         {{"/d", "/a", 9, 1, 1}, {"/d", "/a", 5, 1, 0}, {"/d", "/a", 2, 1, 0}},
         0,
         {"/d /a 5"}},
        {"names differ in case: two groups",
         {{"/d", "/A", 1, 1, 0}, {"/d", "/a", 1, 1, 0}},
         0,
         {"/d /A 1", "/d /a 1"}},
    };
    for (const UniqueCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the list left by the case before, so that entries[n] below is again the n-th
        // version of this case.
        ASSERT_EQ(0, rpAbort(obj, spec));
        uint32_t n = 0;
        for (const Version &v : c.versions) {
            // Different inodes and no hard-link flag keep equal names from being chained, so each
            // version gets its own array slot.
            Attrib a = fileAttrib(100 + n, false, v.kind);
            a.insDate.second = v.dateByte;
            ASSERT_EQ(0, add(v.hl, v.ll, a, query(n)));
            obj->entries[n++]->skip = v.preMarked;
        }
        // MakeUnique compares neighbours, so the sort must run first. The marks set above belong
        // to the entries and move with them.
        rpSortUnique(obj);
        MakeUnique(obj->entries, obj->listSize, c.directoriesOnly);
        std::vector<std::string> kept;
        for (uint32_t i = 0; i < obj->listSize; ++i) {
            RestEntry_t *e = obj->entries[i];
            if (!e->skip)
                kept.push_back(std::string(e->hl) + " " + e->ll + " " +
                               std::to_string(e->attrib.insDate.second));
        }
        EXPECT_EQ(c.kept, kept);
    }
}

// Each new alias goes behind the first entry, so the chain is /a, /b of object 3, /b of object 2.
// The later added /b is met first and stays, the older one is marked; the array itself holds one
// entry.
TEST_F(RestList, AliasChainsKeepOneEntryPerName) {
    Attrib link = fileAttrib(5, true);
    ASSERT_EQ(0, add("/d", "/a", link, query(1)));
    ASSERT_EQ(0, add("/d", "/b", link, query(2)));
    ASSERT_EQ(0, add("/d", "/b", link, query(3))); // a second version of the same alias
    MakeUnique(obj->entries, obj->listSize, 0);
    RestEntry_t *first = obj->entries[0];
    ASSERT_NE(nullptr, first->nextAlias);
    ASSERT_NE(nullptr, first->nextAlias->nextAlias);
    EXPECT_EQ(0, first->skip);
    EXPECT_EQ(0, first->nextAlias->skip);
    EXPECT_EQ(1, first->nextAlias->nextAlias->skip);
}

// The comparison functions take pointers to array elements, as qsort hands them over, hence the
// &e[i].
TEST_F(RestList, OtherOrders) {
    Attrib dir = fileAttrib(1, false, 2);
    ASSERT_EQ(0, add("\\Windows\\CatRoot\\x", "\\f", fileAttrib(2, false), query(1)));
    ASSERT_EQ(0, add("/B", "/f", fileAttrib(3, false), query(2)));
    ASSERT_EQ(0, add("/a", "/f", dir, query(3)));
    RestEntry_t **e = obj->entries;
    // A directory under \Windows\CatRoot sorts ahead of other names. Entries outside it compare
    // equal, which leaves their mutual order open.
    EXPECT_LT(CatCmp(&e[0], &e[1]), 0);
    EXPECT_GT(CatCmp(&e[1], &e[0]), 0);
    EXPECT_EQ(0, CatCmp(&e[1], &e[2]));
    // nwDirCmp looks at the kind: the directory comes before the file, and two files are equal
    // whatever their names.
    EXPECT_LT(nwDirCmp(&e[2], &e[1]), 0);
    EXPECT_EQ(0, nwDirCmp(&e[0], &e[1]));
    EXPECT_EQ(-1, nwDirSort(&e[2], &e[1])); // "/a" before "/B" without case
    // By byte value "B" (0x42) would precede "a" (0x61); the results in both directions show that
    // this is not the order used.
    EXPECT_EQ(1, nwDirSort(&e[1], &e[2]));
    EXPECT_EQ(0, nwDirSort(&e[1], &e[1]));
}

TEST_F(RestList, CallbackRecordForAnEntry) {
    ZolRestoreGlobalData global;
    // The mode set here has to reach the callback record through rmSetRestGlobalData and survive
    // SetupCallback.
    global.replaceMode = 3;
    rmSetRestGlobalData(obj, &global);
    options->auditlogging = 4;
    fileSpec_t *src = fmNewFileSpec("/srcfs", "/d", "/*");
    ASSERT_EQ(0, initDefaultSpec(spec, session, src, nullptr, 0, 1));
    int journal = 0;
    spec->journalHandle = &journal;
    ASSERT_EQ(0, add("/d", "/f", fileAttrib(1, false), query(1, {0, 0, 0, 0, 0}, 1, 1)));
    RestEntry_t *e = obj->entries[0];
    // These three stand for leftovers of the previous object. SetupCallback must clear them, or
    // the callback would report them for an entry they do not belong to.
    obj->cbData->messageText = const_cast<char *>("old");
    obj->cbData->deltaFile = 1;
    obj->cbData->waitKind = 1;
    SetupCallback(obj, spec, e);
    rCallBackData *d = obj->cbData;
    EXPECT_EQ(1u, d->fsId);
    // EXPECT_EQ on these strings compares addresses: the record borrows the entry's names and
    // attributes and is good only as long as the entry lives.
    EXPECT_EQ(e->fsName, d->srcFsName);
    EXPECT_EQ(e->destFs, d->destFs);
    EXPECT_EQ(e->hl, d->srcHl);
    EXPECT_EQ(e->destLl, d->destLl);
    EXPECT_EQ(&e->attrib, d->attrib);
    EXPECT_EQ(3, d->replaceMode);
    EXPECT_EQ(session, d->session);
    EXPECT_EQ(1u, d->activeVersion);
    EXPECT_EQ(&journal, d->journalHandle);
    EXPECT_EQ(nullptr, d->messageText);
    EXPECT_EQ(0u, d->deltaFile);
    EXPECT_EQ(0u, d->waitKind);
    EXPECT_EQ(1u, d->objectReady);
    EXPECT_EQ(4u, d->auditLogSetting);
    // Directory-service objects report the file space of the request's source.
    e->tsaType = 6;
    SetupCallback(obj, spec, e);
    EXPECT_STREQ("/srcfs", d->srcFsName);
    EXPECT_STREQ("/srcfs", d->destFs);
    fmDeleteFileSpec(src);
}

// State 909 asks with code 15 and state 908 with code 8, whose answer becomes the new state and
// decides the next question. 910 and 912 ask with code 4 and end in 144. For example 908 answered
// with 912 goes on to code 4 and returns 144.
TEST_F(RestList, MediaWaitAnswers) {
    const struct {
        int state;
        std::vector<int> answers;
        std::vector<int> codes; // callback codes in order
        int result;
        int newState;
    } cases[] = {
        {909, {140}, {15}, 907, 909},
        {909, {101}, {15}, 101, 909},
        {908, {909, 140}, {8, 15}, 907, 909},
        {908, {101}, {8}, 101, 101},
        {908, {912, 140}, {8, 4}, 144, 912},
        {910, {910, 140}, {8, 4}, 144, 910},
        {912, {140}, {4}, 144, 912},
        {911, {}, {}, 907, 908},
        {101, {}, {}, 101, 101},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state));
        // The callback picks its answer by the number of recorded calls, so the record must be
        // emptied whenever new answers are set.
        calls.clear();
        answers = c.answers;
        obj->tapePromptCode = c.state;
        EXPECT_EQ(c.result, HandleMediaWaitCallBack(obj, 42));
        // 911 returns 907 without asking and falls back to 908, so the next call would start with
        // code 8 again. 101 is kept and returned at once.
        EXPECT_EQ(c.newState, obj->tapePromptCode);
        std::vector<int> codes;
        for (auto &call : calls)
            codes.push_back(call.first);
        EXPECT_EQ(c.codes, codes);
        if (!calls.empty()) {
            // Code 4 is reported with 159 in place of the caller's return code; the other codes
            // pass on the 42 given to the function.
            EXPECT_EQ(calls.back().first == 4 ? 159 : 42, calls.back().second);
        }
    }
}

TEST(RestCbSetup, FreeOnlyWhatIsSet) {
    // Starting from zeros matters: a null field means there is nothing to free.
    rCallBackData d{};
    const char *names[] = {"hl", "ll", "dhl", "dll", "dfs"};
    char **fields[] = {&d.srcHl, &d.srcLl, &d.destHl, &d.destLl, &d.destFs};
    for (int i = 0; i < 5; ++i) {
        *fields[i] = static_cast<char *>(VUD_MALLOC(8));
        // The longest name has 3 letters, 4 bytes with its end, so 8 bytes are enough.
        strcpy(*fields[i], names[i]);
    }
    // The key lives on the stack, so freeing it would corrupt memory. The pointer must come back
    // untouched.
    char encKey[] = "key"; // not the copy's to free
    d.encryptionKey = encKey;
    FreeRCBData(&d);
    for (char **f : fields)
        EXPECT_EQ(nullptr, *f);
    EXPECT_EQ(encKey, d.encryptionKey);
    // The first call set the freed fields to null, so the second finds nothing to release. The
    // memory check at the end would notice a block freed twice.
    FreeRCBData(&d); // twice is harmless
    FreeRCBData(nullptr);
    EXPECT_EQ(0, vudCheckMemory());
}

} // namespace
