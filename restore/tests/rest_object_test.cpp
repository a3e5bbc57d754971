// One object at a time: the file-exists question answered for all, the
// names of a hard-linked file, one object by its names and id.
#include "restore/tests/restore_peer_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include "restore/rest_object.h"

using namespace resttest;
using namespace streamtest;

namespace {

class RestObject : public RestorePeer {
protected:
    void SetUp() override {
        RestorePeer::SetUp();
        restoreObject();
        global.replaceMode = REST_REPLACE_PROMPT;
        global.overwriteMode = REST_OVERWRITE_NEW_ONLY;
    }
};

// "Skip all" (905) skips this and every later existing file without another
// question; files that do not exist yet are still restored.
TEST_F(RestObject, SkipAllExistingAsksOnce) {
    for (const char *n : {"/a", "/b", "/c"})
        writeFile(src + n, std::string("new ") + n);
    writeFile(dst + "/a", "old a");
    writeFile(dst + "/b", "old b");
    RestEntry_t *a = backUp(1, "/a", Form::Plain);
    RestEntry_t *b = backUp(2, "/b", Form::Plain);
    RestEntry_t *c = backUp(3, "/c", Form::Plain);
    log.answers[5] = RC_RW_SKIP_ALL;
    for (RestEntry_t *e : {a, b, c})
        EXPECT_EQ(0, ProcessFile(rObj, spec, e));
    EXPECT_EQ(1, log.count(5));
    EXPECT_EQ("old a", readFile(dst + "/a"));
    EXPECT_EQ("old b", readFile(dst + "/b"));
    EXPECT_EQ("new /c", readFile(dst + "/c"));
}

// A hard-linked file whose first name cannot be restored comes back under
// its next name, and the names after that become links of it.
TEST_F(RestObject, HardLinksAfterAFailedFirstName) {
    global.replaceMode = REST_REPLACE_ALL;
    global.overwriteMode = REST_OVERWRITE_FORCE;
    writeFile(src + "/one", "linked data");
    ASSERT_EQ(0, ::link((src + "/one").c_str(), (src + "/two").c_str()));
    ASSERT_EQ(0, ::link((src + "/one").c_str(), (src + "/three").c_str()));
    Spec s(src, "/one");
    Attrib attr{};
    ASSERT_EQ(0, fioGetAttrib(s, &attr, 0));
    // The first name's object is missing on the server; the others are
    // stored.
    RestEntry_t *first = entryFor(10, "/one", attr);
    RestEntry_t *second = backUp(11, "/two", Form::Plain);
    RestEntry_t *third = backUp(12, "/three", Form::Plain);
    first->nextAlias = second;
    second->nextAlias = third;
    log.answers[4] = RC_RW_CONTINUE;
    int rc = ProcessFile(rObj, spec, first);
    EXPECT_NE(0, rc) << "the missing object is a failure";
    EXPECT_EQ(0, HardLinkRestore(rObj, spec, first, rc));
    struct stat two {}, three {};
    ASSERT_EQ(0, stat((dst + "/two").c_str(), &two));
    ASSERT_EQ(0, stat((dst + "/three").c_str(), &three));
    EXPECT_EQ(two.st_ino, three.st_ino) << "the third name is a link of the second";
    EXPECT_EQ("linked data", readFile(dst + "/three"));
    EXPECT_NE(0, access((dst + "/one").c_str(), F_OK));
}

TEST_F(RestObject, OneFileByNamesAndId) {
    global.replaceMode = REST_REPLACE_ALL;
    writeFile(src + "/f", "single");
    RestEntry_t *e = backUp(20, "/f", Form::HeaderCompressed);
    EXPECT_EQ(0, rpOneFile(rObj, spec, 1, "", "/f", dst.c_str(), "", "/f", &e->attrib, 20, 0, 0));
    EXPECT_EQ("single", readFile(dst + "/f"));
}

} // namespace
