// Shadow copies: a copy owns copies of everything its original holds, so
// either can be changed and destroyed first; putting a saved copy back.
#include "options/tests/callback_test_support.h"

#include <thread>

#include "foundation/guarded_memory.h"
#include "messages/display_formats.h"
#include "options/domain_lists.h"
#include "options/option_clone.h"
#include "restore/incl_excl.h"

namespace {

using cbtest::names;
using Names = std::vector<std::string>;

// Turns each entry into "pattern|class", with "-" where no management class was given. List order
// is kept, so comparing the result also checks the order of the entries.
Names statements(const mxInclExcl *list) {
    Names out;
    for (; list != nullptr; list = list->next)
        out.push_back(std::string(list->patternText) + "|" +
                      (list->mgmtClassName ? list->mgmtClassName : "-"));
    return out;
}

// Directory patterns are not kept as plain text, so mxDisplayPattern renders them. When it fails,
// the node becomes "?", which shows up as a mismatch instead of reading an unfilled buffer.
Names dirNodes(const mxDirExcl *list) {
    Names out;
    for (; list != nullptr; list = list->next) {
        char text[4096];
        out.push_back(mxDisplayPattern(list->pattern, text, sizeof text) == 0 ? text : "?");
    }
    return out;
}

// An original with something in every field that owns memory.
class CloneTest : public cbtest::FormatsKeptFixture {
protected:
    // A failed ASSERT ends SetUp at once, and gtest then skips the test body but still runs
    // TearDown. Values set here are mirrored in expectFixtureContent, so change both together.
    void SetUp() override {
        FormatsKeptFixture::SetUp();
        ASSERT_TRUE(make(ctCLBackup));
        clientOptions &o = *opts;
        // One statement fills several fields: /a and /b go to domainList, ALL-LOCAL sets
        // domainKeywords and selAllLocal, -/c goes to domainRemoveList, and domainMarker ends up
        // on /b.
        ASSERT_EQ(fileStatement("DOMAIN", "/a ALL-LOCAL /b -/c", OPT_MODE_SYSTEM_FILE), 0);
        // Success is 1 here, unlike the 0 of fileStatement. The marker stays on /b, so a later
        // DOMAIN statement has to insert before /local, which shows whether a copy's marker works.
        ASSERT_EQ(optAddDomainEntry(&o, "/local", &o.domainList), 1); // after the marker
        ASSERT_EQ(fileStatement("DOMAIN.IMAGE", "/img", OPT_MODE_SYSTEM_FILE), 0);
        ASSERT_EQ(fileStatement("DOMAIN.NAS", "/nas", OPT_MODE_SYSTEM_FILE), 0);
        ASSERT_EQ(fileStatement("DOMAIN.SNAPSHOT", "/snap", OPT_MODE_SYSTEM_FILE), 0);
        // Fills two lists from one statement: virtualMountPointList keeps the order given,
        // vmpValueList holds the same names reversed.
        ASSERT_EQ(fileStatement("VIRTUALMOUNTPOINT", "/v1 /v2", OPT_MODE_SYSTEM_FILE), 0);
        ASSERT_EQ(optAddDomainEntry(&o, "/auto", &o.automountList), 1);
        ASSERT_EQ(fileStatement("VELQNODE", "dpnode", OPT_MODE_SYSTEM_FILE), 0);
        ASSERT_EQ(fileStatement("SCHEDCMDEXCEPTION", "except", OPT_MODE_SYSTEM_FILE), 0);
        ASSERT_EQ(fileStatement("USERS", "alice bob", OPT_MODE_SYSTEM_FILE), 0);
        ASSERT_EQ(fileStatement("GROUPS", "staff", OPT_MODE_SYSTEM_FILE), 0);
        ASSERT_EQ(fileStatement("DIRMC", "dirclass", OPT_MODE_SYSTEM_FILE), 0);
        ASSERT_EQ(fileStatement("ARCHMC", "archclass", OPT_MODE_SYSTEM_FILE), 0);
        // The 7 is the statement's line number, which has to survive copying as lineNumber of the
        // entry.
        ASSERT_EQ(fileStatement("EXCLUDE", "/tmp/*", OPT_MODE_SYSTEM_FILE, 7), 0);
        ASSERT_EQ(fileStatement("INCLUDE", "/home/.../* keepclass", OPT_MODE_SYSTEM_FILE), 0);
        ASSERT_EQ(fileStatement("EXCLUDE.DIR", "/scratch", OPT_MODE_SYSTEM_FILE), 0);
        ASSERT_EQ(fileStatement("EXCLUDE.FS", "/mnt/*", OPT_MODE_SYSTEM_FILE), 0);
        ASSERT_EQ(fileStatement("CHECKTHRESHOLDS", "9", OPT_MODE_USER_FILE), 0);
        ASSERT_EQ(fileStatement("ERRORLOGNAME", "/var/log/h/e.log", OPT_MODE_SYSTEM_FILE), 0);
        ASSERT_EQ(fileStatement("DATEFORMAT", "2", OPT_MODE_USER_FILE), 0);
        char password[] = "PASSWORD";
        ASSERT_EQ(o.optValidateOptionCL("Secret1", password, 0, 1, OPT_SRC_FILE), 0);
        // The list must hold its own copy of the error, because err is deleted right after
        // addError and the tests still read BROKEN from errorList.
        optError *err = new_optError();
        ASSERT_NE(err, nullptr);
        strcpy(err->keyword, "BROKEN");
        err->rc = 400;
        ASSERT_EQ(o.addError(err), 0);
        delete_optError(err);
        // These fields are set directly instead of by a statement. A copy that left them at zero
        // would fail the checks for 1.
        o.virtualNodeSet = 1;
        o.preCmdBlank = 1;
        o.refreshLocal = 1;
        strcpy(o.userOptFile, "/opt/x/vud.opt");
    }
    // The copy is released before the base fixture cleans up. A test that has already deleted it
    // leaves copy null, which ouDeleteShadowOpts accepts.
    void TearDown() override {
        ouDeleteShadowOpts(copy);
        FormatsKeptFixture::TearDown();
    }

    // Everything the fixture put into the original, as seen in o.
    void expectFixtureContent(const clientOptions &o) {
        EXPECT_EQ(names(o.domainList), (Names{"/a", "/b", "/local"}));
        // Guards the dereference below. A fatal check in this helper returns only from the helper,
        // so the calling test still carries on.
        ASSERT_NE(o.domainMarker, nullptr);
        EXPECT_STREQ(o.domainMarker->name, "/b");
        EXPECT_EQ(names(o.domainRemoveList), (Names{"/c"}));
        EXPECT_EQ(names(o.domainImageList), (Names{"/img"}));
        EXPECT_EQ(names(o.domainNasList), (Names{"/nas"}));
        EXPECT_EQ(names(o.domainSnapshotList), (Names{"/snap"}));
        EXPECT_EQ(names(o.virtualMountPointList), (Names{"/v1", "/v2"}));
        EXPECT_EQ(names(o.vmpValueList), (Names{"/v2", "/v1"}));
        EXPECT_EQ(names(o.automountList), (Names{"/auto"}));
        EXPECT_EQ(names(o.velqNodeList), (Names{"dpnode"}));
        EXPECT_EQ(names(o.schedCmdExceptionList), (Names{"except"}));
        // Each name has a blank on both sides, so adding a name means appending it with one
        // trailing blank: " alice bob " becomes " alice bob carol ".
        EXPECT_STREQ(o.users, " alice bob ");
        EXPECT_STREQ(o.groups, " staff ");
        EXPECT_STREQ(o.dirmc.mcName, "DIRCLASS");
        EXPECT_STREQ(o.archmc.mcName, "ARCHCLASS");
        ASSERT_NE(o.inclExcl, nullptr);
        // The newest statement comes first: INCLUDE was given after EXCLUDE, so the /tmp entry
        // with line number 7 is the second node.
        EXPECT_EQ(statements(o.inclExcl->fileInExList),
                  (Names{"/home/.../*|KEEPCLASS", "/tmp/*|-"}));
        EXPECT_EQ(o.inclExcl->fileInExList->next->lineNumber, 7);
        EXPECT_EQ(dirNodes(o.inclExcl->dirExList), (Names{"/scratch"}));
        EXPECT_EQ(dirNodes(o.inclExcl->fsExList), (Names{"/mnt/*"}));
        EXPECT_EQ(inclExclObj::CheckFsExclude(o.inclExcl, "/mnt/x", 0), 0);
        ASSERT_NE(o.errorList, nullptr);
        EXPECT_STREQ(o.errorList->err.keyword, "BROKEN");
        EXPECT_EQ(o.errorList->next, nullptr);
        EXPECT_EQ(o.checkthresholds, 9);
        EXPECT_STREQ(o.errorlogname, "/var/log/h/e.log");
        // Derived from errorlogname by dropping the last part: /var/log/h/e.log gives /var/log/h.
        EXPECT_STREQ(o.errorLogDir, "/var/log/h");
        EXPECT_STREQ(o.password, "SECRET1");
        EXPECT_EQ(o.domainKeywords, 0x01u);
        EXPECT_EQ(o.selAllLocal, 1);
        EXPECT_EQ(o.virtualNodeSet, 1);
        EXPECT_EQ(o.preCmdBlank, 1);
        EXPECT_EQ(o.refreshLocal, 1);
        EXPECT_STREQ(o.userOptFile, "/opt/x/vud.opt");
        // Starts at zero so that OPT_SRC_FILE can only have come from the call, which reports a
        // found entry by returning 1.
        uint16_t bits = 0;
        EXPECT_EQ(o.optGetSourceEntry(142, &bits), 1);
        EXPECT_EQ(bits, OPT_SRC_FILE);
        EXPECT_EQ(o.clientType, static_cast<uint32_t>(ctCLBackup));
    }

    // Stays null until a test clones into it. TearDown frees whatever it still points to, so a
    // test must not delete it without also clearing it.
    clientOptions *copy = nullptr;
};

// Equal content alone would not reveal a shared pointer. The test therefore compares contents,
// then addresses, and finally destroys the original and uses the copy.
TEST_F(CloneTest, TheCopyHoldsEverythingAndOwnsIt) {
    ASSERT_EQ(ouCloneOptions(opts.get(), copy), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->constructed, 1);
    expectFixtureContent(*copy);
    // Nothing that owns memory is shared.
    EXPECT_NE(copy->domainList, opts->domainList);
    EXPECT_NE(copy->domainMarker, opts->domainMarker);
    EXPECT_NE(copy->users, opts->users);
    EXPECT_NE(copy->dirmc.mcName, opts->dirmc.mcName);
    EXPECT_NE(copy->inclExcl, opts->inclExcl);
    EXPECT_NE(copy->inclExcl->fileInExList, opts->inclExcl->fileInExList);
    EXPECT_NE(copy->errorList, opts->errorList);
    EXPECT_NE(copy->sourceTable, opts->sourceTable);
    EXPECT_NE(copy->optGetShTabP(), opts->optGetShTabP());

    // The original goes first; the copy lives on and keeps working.
    opts.reset();
    // With the original destroyed, any pointer still shared would now lead to freed memory.
    expectFixtureContent(*copy);
    char domain[] = "DOMAIN";
    copy->optSetValidMode(OPT_MODE_SYSTEM_FILE);
    EXPECT_EQ(copy->optValidateOption("/new", domain, 1, 1, OPT_SRC_FILE), 0);
    // /new lands behind the marker /b and ahead of /local, which proves that the copy's marker
    // points into the copy's own list.
    EXPECT_EQ(names(copy->domainList), (Names{"/a", "/b", "/new", "/local"}));
    EXPECT_EQ(copy->optValidateOptionStr("USERS carol", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(copy->users, " alice bob carol ");
}

// The reverse of the test above: the copy is changed and destroyed first. DOMAIN extends a list
// while DIRMC replaces a single string, so both kinds of ownership are exercised.
TEST_F(CloneTest, DestroyingTheCopyLeavesTheOriginal) {
    ASSERT_EQ(ouCloneOptions(opts.get(), copy), 0);
    ASSERT_EQ(copy->optValidateOptionStr("DOMAIN /other", 1, OPT_SRC_FILE), 0);
    ASSERT_EQ(copy->optValidateOptionStr("DIRMC otherclass", 1, OPT_SRC_FILE), 0);
    ouDeleteShadowOpts(copy);
    // The pointer is taken by reference and cleared, so a second delete through it does no harm.
    EXPECT_EQ(copy, nullptr);
    expectFixtureContent(*opts);
    ouDeleteShadowOpts(copy); // null is accepted
}

// A thread works on a copy of its own and destroys it when it ends, as the
// thread manager's clean-up does; the process-wide object is untouched.
TEST_F(CloneTest, APerThreadCopyEndsWithItsThread) {
    // The clone is held in a local variable, not in copy, so TearDown will not free it. A failed
    // ASSERT leaves only the lambda, not the test.
    std::thread worker([this] {
        clientOptions *mine = nullptr;
        ASSERT_EQ(ouCloneOptions(opts.get(), mine), 0);
        EXPECT_EQ(mine->optValidateOptionStr("DOMAIN /thread", 1, OPT_SRC_FILE), 0);
        EXPECT_EQ(mine->optValidateOptionStr("GROUPS wheel", 1, OPT_SRC_FILE), 0);
        // Plain delete is used, so the destructor itself has to release everything the copy owns.
        delete mine;
    });
    // Joining first ensures the worker has finished before the original is inspected.
    worker.join();
    expectFixtureContent(*opts);
}

TEST_F(CloneTest, ResetPutsTheSavedOptionsBack) {
    ASSERT_EQ(ouCloneOptions(opts.get(), copy), 0);
    // Acting for another node changes the options.
    opts->optSetValidMode(OPT_MODE_SYSTEM_FILE);
    ASSERT_EQ(opts->optValidateOptionStr("DOMAIN /proxy", 1, OPT_SRC_FILE), 0);
    ASSERT_EQ(opts->optValidateOptionStr("USERS eve", 1, OPT_SRC_FILE), 0);
    ASSERT_EQ(opts->optValidateOptionStr("EXCLUDE /proxy/*", 1, OPT_SRC_FILE), 0);
    opts->optSetValidMode(OPT_MODE_USER_FILE);
    ASSERT_EQ(opts->optValidateOptionStr("DATEFORMAT 5", 1, OPT_SRC_FILE), 0);
    opts->virtualNodeSet = 0;
    // DATEFORMAT takes effect at once in the global date_fmt, not just in the object. A reset must
    // therefore restore both, here from 5 back to 2.
    EXPECT_EQ(date_fmt, 5u);

    // The target comes first and the saved copy second, the opposite of ouCloneOptions, which
    // takes the source first.
    ASSERT_EQ(ouResetOptions(opts.get(), copy), 0);
    expectFixtureContent(*opts);
    EXPECT_EQ(opts->dateformat, 2);
    EXPECT_EQ(date_fmt, 2u) << "the saved formats are applied";
    // Reset duplicates the saved lists instead of taking them over. Otherwise deleting the copy
    // below would leave opts with freed lists.
    EXPECT_NE(opts->domainList, copy->domainList);
    // The saved copy stays whole until it is deleted, and can go first.
    expectFixtureContent(*copy);
    ouDeleteShadowOpts(copy);
    expectFixtureContent(*opts);
    ASSERT_EQ(opts->optValidateOptionStr("DOMAIN /after", 1, OPT_SRC_FILE), 0);
    // The marker was restored along with the list: /after goes in behind /b, not at the end.
    EXPECT_EQ(names(opts->domainList), (Names{"/a", "/b", "/after", "/local"}));
}

// A missing saved copy, or resetting an object from itself, counts as success and changes nothing.
// A missing source or target gives 109, and a failed clone leaves the result pointer null.
TEST_F(CloneTest, NullArguments) {
    EXPECT_EQ(ouResetOptions(opts.get(), nullptr), 0);
    expectFixtureContent(*opts);
    // Releasing the target's content before copying would destroy the source too, since both are
    // the same object here.
    EXPECT_EQ(ouResetOptions(opts.get(), opts.get()), 0);
    expectFixtureContent(*opts);
    EXPECT_EQ(ouCloneOptions(nullptr, copy), 109);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(ouResetOptions(nullptr, opts.get()), 109);
}

// Option objects come from the guarded allocator, so that new and delete,
// and placement into guarded memory, free them alike.
TEST(OptionAllocation, ObjectsAreGuardedBlocks) {
    clientOptions *o = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
    uint32_t guard = 0;
    // The guard word sits 8 bytes ahead of the address that new returns. Finding it there shows
    // that the class's new went through the guarded allocator.
    memcpy(&guard, reinterpret_cast<char *>(o) - 8, sizeof guard);
    EXPECT_EQ(guard, VUD_GUARD_WORD);
    delete o;

    void *memory = VUD_MALLOC(sizeof(clientOptions));
    ASSERT_NE(memory, nullptr);
    clientOptions *placed =
        new (memory) clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
    EXPECT_EQ(placed->constructed, 1);
    // Only the destructor runs here, because the block came from VUD_MALLOC. Using delete would
    // release the block as well, and the VUD_FREE below would then free it a second time.
    placed->~clientOptions();
    EXPECT_EQ(VUD_FREE(memory), 0);
}

} // namespace
