// The restore object and the restore specification: defaults by type and
// session, what a restore specification does with its pool, the copy, the set-ups
// by object type, the final set-up against real directories, the shared
// policy record and the private copy of the progress record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "restore/rest_cb_setup.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/session_object.h"
#include "testing/delta_files.h"

namespace {

// Builds restore objects and specifications on a live session and compares their fields with the
// values expected. Each test on the fixture gets fresh options and a fresh session; the node and
// owner names stored in that session are what the specification tests later look for. Restore
// objects, specifications, file specs and extra pools belong to the test that makes them, so the
// test must delete them before the fixture takes down the session and then the options. The two
// plain tests, for the global defaults and for the progress record, need no session.
class RestoreObj : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        session = new_SessionObject(options, 0);
        // A fatal failure here skips the test body but TearDown still runs, which is why TearDown
        // tests the pointer for null.
        ASSERT_NE(nullptr, session);
        // String 5 comes back as nodeName and string 8 as owner in
        // InitDefaultSpecFillsFromTheSession.
        session->sessSetString(5, "NODE1");
        session->sessSetString(8, "alice");
    }
    void TearDown() override {
        // The session was constructed with the options pointer, so it goes before the options.
        if (session != nullptr)
            delete_SessionObject(session);
        delete options;
    }
    clientOptions *options = nullptr;
    Sess_o *session = nullptr;
};

// Serves as a recognisable address for the callback field; the signature must match the callback
// type that new_RestoreObj takes.
int answerContinue(int, rCallBackData *, void *, int, uint64_t, double, int) { return 140; }

TEST(RestoreGlobals, DefaultsAndDerivedOverwriteMode) {
    ZolRestoreGlobalData g;
    EXPECT_EQ(1, g.replaceMode);
    EXPECT_EQ(0, g.overwriteMode);
    EXPECT_EQ(1, g.mountWaitMode);
    // Modes 2 and 4 give 1 and 2. The others give 0, including 0 and 9, which lie outside the
    // range 1 to 4.
    const struct {
        uint8_t replace, overwrite;
    } cases[] = {{1, 0}, {2, 1}, {3, 0}, {4, 2}, {0, 0}, {9, 0}};
    for (auto c : cases)
        EXPECT_EQ(c.overwrite, ZolRestoreGlobalData::overwriteModeFor(c.replace))
            << "replace " << (int)c.replace;
}

TEST_F(RestoreObj, DefaultsByTypeLargeBuffersAndTapePrompt) {
    // The rows vary the object type together with the two switches. In them the buffer size
    // follows the session's large flag (32768, or 1048564, which is 12 bytes under 1 MiB) and the
    // prompt code follows the option (908 when on, 909 when off).
    const struct {
        rpType_t type;
        int large;
        int tapePrompt;
        uint32_t bufSize;
        int promptCode;
    } cases[] = {
        {RP_TYPE_BACKUP, 0, 1, 32768, 908},     {RP_TYPE_ARCHIVE, 1, 0, 1048564, 909},
        {RP_TYPE_SEL_RECALL, 0, 0, 32768, 909}, {RP_TYPE_RECALL, 1, 1, 1048564, 908},
    };
    int user = 7;
    for (auto c : cases) {
        // Both switches must be set before the object is made, because the buffer is allocated and
        // the prompt code chosen by the time new_RestoreObj returns.
        session->sessSetBool(40, c.large);
        options->tapeprompt = c.tapePrompt;
        RestorePrivObject_t *obj = new_RestoreObj(session, c.type, answerContinue, &user);
        ASSERT_NE(nullptr, obj);
        EXPECT_EQ(c.type, obj->rpType);
        EXPECT_EQ(session, obj->session);
        EXPECT_EQ(&user, obj->userData);
        EXPECT_EQ(answerContinue, obj->callback);
        EXPECT_EQ(RP_STATE_ACTIVE, obj->activeState);
        EXPECT_EQ(-1, obj->memPool);
        EXPECT_EQ(c.bufSize, obj->dataBufSize);
        ASSERT_NE(nullptr, obj->dataBuf);
        obj->dataBuf[obj->dataBufSize - 1] = 0x5a; // the whole buffer is ours
        EXPECT_EQ(c.promptCode, obj->tapePromptCode);
        ASSERT_NE(nullptr, obj->cbData);
        EXPECT_EQ(0u, obj->cbData->fsId);
        EXPECT_EQ(nullptr, obj->cbData->srcHl);
        EXPECT_NE(nullptr, obj->expansion);
        EXPECT_EQ(nullptr, obj->requestList);
        EXPECT_EQ(nullptr, obj->globalData);
        EXPECT_EQ(0, obj->rebootMsg);
        EXPECT_EQ(0u, obj->restartMsg);
        EXPECT_EQ(0u, rmGetListSize(obj));
        // Runs after the write to the buffer's last byte and while the object is still alive, so a
        // buffer shorter than dataBufSize can show up as damaged memory.
        EXPECT_EQ(0, vudCheckMemory());
        delete_RestoreObj(obj);
    }
    // Deleting null must be accepted and do nothing.
    delete_RestoreObj(nullptr);
}

// The two kinds of message are kept differently: one reboot message is held at a time, with 956 as
// the weak value, while restart messages combine.
TEST_F(RestoreObj, RebootAndRestartMessages) {
    RestorePrivObject_t *obj = new_RestoreObj(session, RP_TYPE_BACKUP, nullptr, nullptr);
    ASSERT_NE(nullptr, obj);
    rmSetRebootMsg(obj, 956);
    EXPECT_EQ(956, rmGetRebootMsg(obj));
    rmSetRebootMsg(obj, 1234); // 956 gives way
    EXPECT_EQ(1234, rmGetRebootMsg(obj));
    rmSetRebootMsg(obj, 956); // any other first message stays
    // Neither 956 nor 0 displaces 1234, so the getter below still returns the earlier value.
    rmSetRebootMsg(obj, 0);
    EXPECT_EQ(1234, rmGetRebootMsg(obj));

    // Restart values are merged into what is there: 1 and then 4 give 5, and the final 0 neither
    // adds to the result nor resets it.
    rmSetRestartMsg(obj, 1);
    rmSetRestartMsg(obj, 4);
    rmSetRestartMsg(obj, 0);
    EXPECT_EQ(5u, rmGetReStartMsg(obj));
    delete_RestoreObj(obj);
}

TEST_F(RestoreObj, RestoreSpecOwnPoolAndSharedPool) {
    // The pool count is the baseline for both halves: deleting a specification with its own pool,
    // and destroying the shared pool by hand, must each bring the count back to it.
    int before = mpGetPoolEntryCount();
    // Passing -1 asks the specification to create a pool of its own, which ownsPool records as 1
    // and which goes away with the specification.
    RestoreSpec_t *own = new_RestoreSpec(-1);
    ASSERT_NE(nullptr, own);
    ASSERT_NE(nullptr, own->ownsPool);
    EXPECT_EQ(1, *own->ownsPool);
    EXPECT_EQ(initDefaultSpec, own->initDefaultSpec);
    EXPECT_EQ(copySpec, own->copySpec);
    EXPECT_EQ(0, own->setObjectSetName(own, "SET1"));
    EXPECT_STREQ("SET1", own->objectSetName);
    delete_RestoreSpec(own);
    EXPECT_EQ(before, mpGetPoolEntryCount());

    int pool = VUDP_CREATE(4);
    ASSERT_GT(pool, 0);
    RestoreSpec_t *shared = new_RestoreSpec(pool);
    ASSERT_NE(nullptr, shared);
    // With a pool handed in, ownsPool still points to a value, but that value is 0, and
    // delete_RestoreSpec then leaves the pool to its creator.
    EXPECT_EQ(0, *shared->ownsPool);
    EXPECT_EQ(pool, shared->memPool);
    delete_RestoreSpec(shared);
    // The shared pool is still there and usable.
    EXPECT_NE(nullptr, mpAlloc(pool, 16));
    VUDP_DESTROY(pool);
    EXPECT_EQ(before, mpGetPoolEntryCount());
}

TEST_F(RestoreObj, StringAndByteSetters) {
    RestoreSpec_t *spec = new_RestoreSpec(-1);
    ASSERT_NE(nullptr, spec);
    // Pairs each setter with the member it fills, so one loop puts all five through the same
    // steps. The function pointers are read from the specification itself, which also shows that
    // new_RestoreSpec installed them.
    struct {
        rsSetStringFunc set;
        char *RestoreSpec_t::*field;
    } setters[] = {
        {spec->setObjectSetName, &RestoreSpec_t::objectSetName},
        {spec->setVMName, &RestoreSpec_t::vmName},
        {spec->setRegHiveName, &RestoreSpec_t::regHiveName},
        {spec->setRegSubKeyName, &RestoreSpec_t::regSubKeyName},
        {spec->setRegSavePath, &RestoreSpec_t::regSavePath},
    };
    for (auto s : setters) {
        char text[] = "value";
        EXPECT_EQ(0, s.set(spec, text));
        text[0] = 'X'; // the field holds a copy
        EXPECT_STREQ("value", spec->*s.field);
        // An empty string and a null pointer both clear the field to null, so readers of these
        // fields need to handle null but not an empty string set this way. The value set in
        // between makes sure the null case has something to clear.
        EXPECT_EQ(0, s.set(spec, ""));
        EXPECT_EQ(nullptr, spec->*s.field);
        EXPECT_EQ(0, s.set(spec, "again"));
        EXPECT_EQ(0, s.set(spec, nullptr));
        EXPECT_EQ(nullptr, spec->*s.field);
    }
    // The zero in the second place shows that the given length, and not a terminator, decides how
    // much is copied.
    const uint8_t bytes[] = {1, 0, 2, 0xff};
    EXPECT_EQ(0, spec->setVMObjinfo(spec, 4, bytes));
    ASSERT_EQ(4u, spec->vmObjInfoLen);
    EXPECT_EQ(0, memcmp(bytes, spec->vmObjInfo, 4));
    // A length of 0 clears the field even though the data pointer is not null.
    EXPECT_EQ(0, spec->setVMObjinfo(spec, 0, bytes));
    EXPECT_EQ(0u, spec->vmObjInfoLen);
    EXPECT_EQ(nullptr, spec->vmObjInfo);
    delete_RestoreSpec(spec);
}

TEST_F(RestoreObj, CopySpecKeepsTheDestinationsPool) {
    RestoreSpec_t *from = new_RestoreSpec(-1);
    int shared = VUDP_CREATE(4);
    RestoreSpec_t *to = new_RestoreSpec(shared);
    ASSERT_NE(nullptr, from);
    ASSERT_NE(nullptr, to);
    from->func = 8;
    from->subdirs = 1;
    from->preservePath = PRESERVE_COMPLETE;
    // Saved before the copy so that the pointer itself can be compared. The source's flag is 1 and
    // the destination's is 0; if the copy took over the source's pool and flag, deleting the
    // destination would destroy a pool the source still uses.
    int32_t *toOwns = to->ownsPool;
    EXPECT_EQ(0, copySpec(to, from));
    EXPECT_EQ(8, to->func);
    EXPECT_EQ(1, to->subdirs);
    EXPECT_EQ(PRESERVE_COMPLETE, to->preservePath);
    EXPECT_EQ(shared, to->memPool);
    EXPECT_EQ(toOwns, to->ownsPool);
    EXPECT_EQ(0, *to->ownsPool);
    delete_RestoreSpec(to); // must leave the source's pool alone
    // Setting a string after the destination is gone shows that the source can still store into
    // its pool.
    EXPECT_EQ(0, from->setObjectSetName(from, "still usable"));
    delete_RestoreSpec(from);
    // Destroyed last, after the specification that was using it.
    VUDP_DESTROY(shared);
}

TEST_F(RestoreObj, InitDefaultSpecFillsFromTheSession) {
    fileSpec_t *src = fmNewFileSpec("/home", "/a", "/*");
    fileSpec_t *dest = fmNewFileSpec("/tmp", "/dest/", "");
    ASSERT_NE(nullptr, src);
    ASSERT_NE(nullptr, dest);
    // The last argument of initDefaultSpec is tried both ways, and the resulting fields must be
    // the same.
    for (int inPool : {0, 1}) {
        RestoreSpec_t *spec = new_RestoreSpec(-1);
        ASSERT_NE(nullptr, spec);
        EXPECT_EQ(0, spec->initDefaultSpec(spec, session, src, dest, 0, inPool));
        EXPECT_STREQ("NODE1", spec->nodeName);
        EXPECT_STREQ("alice", spec->owner);
        EXPECT_EQ(1, spec->typeSelect2);
        EXPECT_EQ(1, spec->confirm);
        EXPECT_EQ(0, spec->subRequest);
        nfDate minus;
        // The restart timestamp starts at the lowest date, compared as raw bytes of the whole
        // structure.
        dateSetMinusInfinite(&minus);
        EXPECT_EQ(0, memcmp(&minus, &spec->restartTimestamp, sizeof minus));
        ASSERT_NE(nullptr, spec->srcSpec);
        ASSERT_NE(nullptr, spec->destSpec);
        // The specification holds its own file spec, not the caller's pointer; src and dest are
        // therefore reused on the next pass and freed by the test at the end.
        EXPECT_NE(src, spec->srcSpec);
        EXPECT_STREQ("/a", spec->srcSpec->hl);
        EXPECT_STREQ("/dest/", spec->destSpec->hl);
        // Releases the file specs and sets srcSpec to null. It comes before delete_RestoreSpec,
        // since afterwards the structure can no longer be read.
        rmDestroyRestSpec(spec);
        EXPECT_EQ(nullptr, spec->srcSpec);
        delete_RestoreSpec(spec);
    }
    // A session acting as another node names that node.
    session->sessSetUint8(61, 2);
    // String 5 still holds NODE1, so finding TARGET below shows that string 75 takes precedence
    // when value 61 is 2.
    session->sessSetString(75, "TARGET");
    RestoreSpec_t *spec = new_RestoreSpec(-1);
    // A null destination is valid and leaves destSpec null.
    EXPECT_EQ(0, initDefaultSpec(spec, session, src, nullptr, 1, 0));
    EXPECT_STREQ("TARGET", spec->nodeName);
    EXPECT_EQ(nullptr, spec->destSpec);
    rmDestroyRestSpec(spec);
    delete_RestoreSpec(spec);
    fmDeleteFileSpec(src);
    fmDeleteFileSpec(dest);
    EXPECT_EQ(0, vudCheckMemory());
}

TEST_F(RestoreObj, SetSpecByObjectType) {
    fileSpec_t *src = fmNewFileSpec("/home", "/a", "/f");
    RestoreSpec_t *spec = new_RestoreSpec(-1);
    ASSERT_EQ(0, initDefaultSpec(spec, session, src, nullptr, 0, 1));
    EXPECT_EQ(0, rmSetSpecByObjType(spec, 4));
    EXPECT_EQ(1, spec->treeSelect);
    EXPECT_EQ(1, spec->singleTree);
    EXPECT_EQ(1, spec->subdirs);
    EXPECT_EQ(1, spec->typeSelect1);
    EXPECT_EQ(1, spec->typeSelect2);
    EXPECT_STREQ("/*", spec->srcSpec->ll);
    EXPECT_EQ(0, rmSetSpecByObjType(spec, 2));
    EXPECT_EQ(0, spec->typeSelect1);
    EXPECT_EQ(0, spec->typeSelect2);
    EXPECT_EQ(0, rmSetSpecByObjType(spec, 1));
    EXPECT_EQ(0, spec->treeSelect + spec->singleTree + spec->subdirs);
    EXPECT_EQ(1, spec->singleObject);
    EXPECT_EQ(1u, spec->objType);
    delete_RestoreSpec(spec);
    fmDeleteFileSpec(src);
}

TEST_F(RestoreObj, SystemObjectSetUpTable) {
    const struct {
        uint32_t objType;
        int tree, single, files, subdirs;
    } cases[] = {
        {32, 1, 0, 1, 0},       {0x40000, 1, 0, 1, 0}, {256, 1, 1, 0, 1}, {8192, 1, 1, 0, 1},
        {2048, 0, 1, 1, 0},     {0x8000, 0, 0, 1, 1},  {0x200000, 0, 0, 1, 1},
        {1, 7, 7, 7, 7}, // unlisted: unchanged
    };
    for (auto c : cases) {
        RestoreSpec_t *spec = new_RestoreSpec(-1);
        // 7 is a value no listed row expects, so a flag the set-up forgot to write stands out, and
        // the unlisted type can be shown to leave all four alone.
        spec->treeSelect = spec->singleTree = spec->filesOnly = spec->subdirs = 7;
        spec->typeSelect1 = spec->typeSelect2 = 1;
        // The third argument is true for type 2048 alone, and that is the row where singleAttrib
        // must be filled in.
        EXPECT_EQ(0, rmInitSysObjSpec(spec, c.objType, c.objType == 2048));
        EXPECT_EQ(c.tree, spec->treeSelect) << c.objType;
        EXPECT_EQ(c.single, spec->singleTree) << c.objType;
        EXPECT_EQ(c.files, spec->filesOnly) << c.objType;
        EXPECT_EQ(c.subdirs, spec->subdirs) << c.objType;
        // The type selections are cleared for the unlisted type too, unlike the four flags above.
        EXPECT_EQ(0, spec->typeSelect1 + spec->typeSelect2);
        EXPECT_EQ(c.objType == 2048, spec->singleAttrib != nullptr);
        delete_RestoreSpec(spec);
    }
}

TEST_F(RestoreObj, FinalSetUpStatesAndExistingPrefix) {
    vudtest::TempDir temp;
    std::string base = temp.path;
    ASSERT_EQ(0, mkdir((base + "/exists").c_str(), 0755));
    RestorePrivObject_t *obj = new_RestoreObj(session, RP_TYPE_BACKUP, nullptr, nullptr);
    fileSpec_t *src = fmNewFileSpec("/home", "/a", "/*");
    // Destination: an existing directory, then two levels that are missing.
    fileSpec_t *dest = fmNewFileSpec(base.c_str(), "/exists/missing/deeper/", "");
    // Either anyState or inactive alone leads to RP_STATE_ANY. With func 13 and 15 the state
    // follows activeSelect instead: 1 gives inactive in the func 13 row, while 0 gives active and
    // 9 gives any in the func 15 rows.
    const struct {
        int anyState, inactive, func, activeSelect, dirsOnly, filesOnly, special;
        uint8_t wantState, wantType;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0, RP_STATE_ACTIVE, RP_OBJ_ANY},
        {0, 1, 0, 0, 1, 0, 0, RP_STATE_ANY, RP_OBJ_DIRS},
        {1, 0, 0, 0, 0, 1, 0, RP_STATE_ANY, RP_OBJ_FILES},
        {0, 0, 13, 1, 0, 0, 1, RP_STATE_INACTIVE, RP_OBJ_SPECIAL},
        {0, 0, 15, 0, 0, 0, 0, RP_STATE_ACTIVE, RP_OBJ_FILES}, // subdirs 0: files only
        {0, 0, 15, 9, 0, 0, 0, RP_STATE_ANY, RP_OBJ_ANY},      // any: subdirectories
    };
    // The specification is new for each row but the restore object is shared, so rmInitFinalSpec
    // must overwrite the state and type left by the previous row.
    for (auto c : cases) {
        RestoreSpec_t *spec = new_RestoreSpec(-1);
        ASSERT_EQ(0, initDefaultSpec(spec, session, src, dest, c.func, 1));
        // The row's values go in after initDefaultSpec, which would otherwise put its defaults
        // over them.
        spec->anyState = c.anyState;
        spec->inactive = c.inactive;
        spec->activeSelect = c.activeSelect;
        spec->dirsOnly = c.dirsOnly;
        spec->filesOnly = c.filesOnly;
        spec->specialType = c.special;
        spec->treeSelect = 1;
        EXPECT_EQ(0, rmInitFinalSpec(obj, spec));
        EXPECT_EQ(c.wantState, obj->activeState) << "func " << c.func;
        EXPECT_EQ(c.wantType, obj->objectType) << "func " << c.func;
        if (c.anyState) {
            // Asking for any state also switches inactive on, although the row left it at 0.
            EXPECT_EQ(1, spec->inactive);
        }
        // Counting stops at the last directory that exists. With a base of 8 characters the result
        // is 8 + 7 = 15, and /missing/deeper/ adds nothing.
        EXPECT_EQ(base.size() + strlen("/exists"), spec->existingPrefixLen);
        delete_RestoreSpec(spec);
    }
    EXPECT_EQ(1u, rsExistingPrefixLen("/no-such-top-level-dir/x")); // only the root
    // A relative path whose first part is missing has no root to count, so the length is 0.
    EXPECT_EQ(0u, rsExistingPrefixLen("relative-missing/x"));
    // A path that exists as a whole gives its full length.
    EXPECT_EQ(base.size(), rsExistingPrefixLen(base.c_str()));
    fmDeleteFileSpec(src);
    fmDeleteFileSpec(dest);
    delete_RestoreObj(obj);
}

TEST(RestoreCallback, PrivateCopyLeavesTheSharedRecordAlone) {
    rCallBackData shared{};
    // The strings are local arrays, so the copy must duplicate them: FreeRCBData releases the
    // copy's strings, and these could not be freed.
    char destFs[] = "/fs";
    char wait1[] = "VOL1";
    shared.fsId = 9;
    shared.destFs = destFs;
    shared.waitText1 = wait1;
    shared.replaceMode = 2;
    shared.waitKind = 1;
    char msg[] = "m";
    shared.messageText = msg;
    shared.deltaFile = 1;
    rCallBackData copy;
    // The two names passed in are used for the copy in place of names from the shared record,
    // whose own were left null.
    ASSERT_EQ(0, rcbMakePrivateCopy(&copy, &shared, "/dir", "/file"));
    EXPECT_STREQ("/dir", copy.srcHl);
    EXPECT_STREQ("/file", copy.destLl);
    EXPECT_STREQ("/fs", copy.destFs);
    EXPECT_NE(destFs, copy.destFs);
    EXPECT_STREQ("VOL1", copy.waitText1);
    // A string that is null in the shared record stays null in the copy.
    EXPECT_EQ(nullptr, copy.waitText2);
    EXPECT_EQ(9u, copy.fsId);
    EXPECT_EQ(2, copy.replaceMode);
    EXPECT_EQ(1u, copy.waitKind);
    // The delta flag and the message text are not carried over, although both are set in the
    // shared record.
    EXPECT_EQ(0u, copy.deltaFile);
    EXPECT_EQ(nullptr, copy.messageText);
    FreeRCBData(&copy);
    EXPECT_EQ(nullptr, copy.srcHl);
    EXPECT_EQ(nullptr, copy.waitText1);
    // Freeing the copy must leave the shared record's pointers as they were.
    EXPECT_EQ(destFs, shared.destFs);
    EXPECT_EQ(wait1, shared.waitText1);
    EXPECT_EQ(msg, shared.messageText);
    EXPECT_EQ(0, vudCheckMemory());
}

} // namespace
