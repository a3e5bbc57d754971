// The include-exclude object as the option layer uses it: statements from
// option lines land in their lists, file systems are excluded by pattern,
// and the display names.
#include "restore/incl_excl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "options/global_options.h"
#include "options/option_object.h"

namespace {

TEST(InclExcl, SpecialCharactersOfTheTwoDialects) {
    specialchars sc;
    memset(&sc, 0x55, sizeof sc);
    ASSERT_EQ(mxSetSpecialChars(12, &sc), 0);
    EXPECT_EQ(sc.singleWild, '?');
    EXPECT_EQ(sc.multiWild, '*');
    EXPECT_EQ(sc.dirSep, '/');
    EXPECT_EQ(sc.driveSep, 0);
    EXPECT_EQ(sc.classOpen, '[');
    EXPECT_EQ(sc.classRange, '-');
    EXPECT_EQ(sc.classClose, ']');
    EXPECT_EQ(sc.escape, '\\');
    EXPECT_EQ(sc.relativeAnywhere, 1);
    EXPECT_EQ(sc.dialect, 12);
    ASSERT_EQ(mxSetSpecialChars(24, &sc), 0);
    EXPECT_EQ(sc.relativeAnywhere, 0);
    EXPECT_EQ(sc.dialect, 24);

    specialchars before = sc;
    EXPECT_EQ(mxSetSpecialChars(13, &sc), 109);
    EXPECT_EQ(memcmp(&before, &sc, sizeof sc), 0);
}

struct MatchCase {
    const char *pattern;
    const char *path;
    int exact;
    int result;
};

TEST(InclExcl, PatternsMatchPaths) {
    const MatchCase cases[] = {
        {"/home/*/core", "/home/u1/core", 1, 1},
        {"/home/*/core", "/home/u1/x/core", 1, 0},
        {"/home/*/core", "/home/core", 1, 0},
        {"/home/.../core", "/home/core", 1, 1},
        {"/home/.../core", "/home/a/b/core", 1, 1},
        {"/home/.../core", "/homex/core", 1, 0},
        {"*.o", "/src/a.o", 1, 1},
        {"*.o", "/a.o", 1, 1},
        {"*.o", "/src/a.c", 1, 0},
        {"[a-c]x", "/bx", 1, 1},
        {"[c-a]x", "/ax", 1, 1},
        {"[a-c]x", "/dx", 1, 0},
        {"/a?", "/ab", 1, 1},
        {"/a?", "/a", 1, 0},
        {"/a?/b", "/a//b", 1, 0},
        {"/a/b", "/A/B", 0, 1},
        {"/a/b", "/A/B", 1, 0},
        {"/fs/*", "/fs/x", 1, 1},
        {"/fs/*", "/fs/x/y", 1, 0},
    };
    specialchars sc;
    mxSetSpecialChars(12, &sc);
    for (const MatchCase &c : cases)
        EXPECT_EQ(mxMatch(c.pattern, c.path, &sc, c.exact), c.result)
            << c.pattern << " " << c.path << " exact " << c.exact;

    // Without the any-depth rule a relative pattern matches only from the start.
    mxSetSpecialChars(24, &sc);
    EXPECT_EQ(mxMatch("*.o", "/src/a.o", &sc, 1), 0);
}

class InclExclOptions : public ::testing::Test {
protected:
    void SetUp() override {
        opts =
            std::make_unique<clientOptions>(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
        ASSERT_EQ(opts->constructed, 1);
        ASSERT_NE(opts->inclExcl, nullptr);
        opts->optSetValidMode(OPT_MODE_SYSTEM_FILE);
    }
    int statement(const char *text, int line = 0) {
        char keyword[64];
        const char *blank = strchr(text, ' ');
        size_t n = static_cast<size_t>(blank - text);
        memcpy(keyword, text, n);
        keyword[n] = '\0';
        return opts->optValidateOption(blank + 1, keyword, line, 1, OPT_SRC_FILE);
    }
    std::unique_ptr<clientOptions> opts;
};

TEST_F(InclExclOptions, StatementsLandInTheirListsNewestFirst) {
    opts->inclExcl->currentSource = 0;
    ASSERT_EQ(statement("EXCLUDE /tmp/*", 3), 0);
    ASSERT_EQ(statement("INCLUDE /home/.../* mgmtclassa", 4), 0);
    ASSERT_EQ(statement("EXCLUDE.DIR /proc", 5), 0);
    ASSERT_EQ(statement("EXCLUDE.FS /mnt/scratch", 6), 0);
    ASSERT_EQ(statement("INCLUDE.SIZE /big/*", 7), 0);
    opts->inclExcl->currentSource = 1; // from the server
    ASSERT_EQ(opts->optValidateAnyOptionStr("EXCLUDE.SPACEMGMT /data/hot/*", 1, OPT_SRC_SERVER), 0);

    inclExclObj *ie = opts->inclExcl;
    mxInclExcl *e = ie->fileInExList;
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->patternText, "/data/hot/*");
    EXPECT_EQ(e->mode, 2);
    EXPECT_EQ(e->function, 4);
    EXPECT_EQ(e->sourceIndex, 1u);
    EXPECT_EQ(e->sourceKind, OPT_SRC_SERVER);
    e = e->next;
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->patternText, "/home/.../*");
    EXPECT_STREQ(e->mgmtClassName, "MGMTCLASSA");
    EXPECT_EQ(e->mode, 1);
    EXPECT_EQ(e->function, 1);
    EXPECT_EQ(e->lineNumber, 4);
    EXPECT_EQ(e->sourceIndex, 0u);
    e = e->next;
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->patternText, "/tmp/*");
    EXPECT_EQ(e->mgmtClassName, nullptr);
    EXPECT_EQ(e->next, nullptr);

    ASSERT_NE(ie->dirExList, nullptr);
    EXPECT_STREQ(ie->dirExList->pattern, "/proc");
    ASSERT_NE(ie->fsExList, nullptr);
    EXPECT_STREQ(ie->fsExList->pattern, "/mnt/scratch");
    ASSERT_NE(ie->sizeInExList, nullptr);
    EXPECT_EQ(ie->sizeInExList->function, 21);

    EXPECT_EQ(inclExclObj::CheckFsExclude(ie, "/mnt/scratch", 1), 0);
    EXPECT_EQ(inclExclObj::CheckFsExclude(ie, "/mnt/other", 1), 3);
    EXPECT_EQ(inclExclObj::CheckFsExclude(nullptr, "/mnt/scratch", 1), 0);

    // A statement without a pattern or with an open quote is refused.
    EXPECT_EQ(statement("EXCLUDE '/open"), 402);
    EXPECT_EQ(statement("EXCLUDE ''"), 400);

    // The defaults start a new, empty object.
    opts->optSetOptionDefaults(0);
    ASSERT_NE(opts->inclExcl, nullptr);
    EXPECT_EQ(opts->inclExcl->fileInExList, nullptr);
}

TEST_F(InclExclOptions, NamesOfSourcesFunctionsAndModes) {
    clientOptions *saved = optionsP;
    optionsP = opts.get();
    strcpy(opts->dsDir, "/opt/x");
    EXPECT_STREQ(inclExclObj::GetIEFileName(opts->inclExcl, 0), "/opt/x/vud.sys");
    strcpy(opts->dsDir, "/opt/y/");
    EXPECT_STREQ(inclExclObj::GetIEFileName(opts->inclExcl, 0), "/opt/y/vud.sys");
    optionsP = saved;

    char out[32];
    const struct {
        uint8_t code;
        const char *name;
    } functions[] = {{1, "All"}, {4, "HSM"},    {5, "HSM Impl"}, {9, "File.Spacemgmt"},
                     {10, "FS"}, {22, "Dedup"}, {0, "unknown"},  {23, "unknown"}};
    for (auto &f : functions) {
        mxGetDisplayFunction(f.code, out);
        EXPECT_STREQ(out, f.name) << int(f.code);
    }
    mxGetDisplayMode(1, out);
    EXPECT_STREQ(out, "Include");
    mxGetDisplayMode(2, out);
    EXPECT_STREQ(out, "Exclude");
    mxGetDisplayMode(3, out);
    EXPECT_STREQ(out, "????");

    EXPECT_EQ(mxDisplayPattern("*.o", out, sizeof out), 0);
    EXPECT_STREQ(out, "/.../*.o");
    EXPECT_EQ(mxDisplayPattern("/abc", out, 4), 146);

    EXPECT_EQ(mxIEFuncMatches(3, 2), 1);
    EXPECT_EQ(mxIEFuncMatches(3, 1), 0);
    EXPECT_EQ(mxIEFuncMatches(5, 17), 1);
    EXPECT_EQ(mxIEFuncMatches(5, 3), 0);
    for (uint32_t f : {1u, 3u, 6u, 7u, 8u})
        EXPECT_EQ(mxIEFuncMatches(1, f), 1) << f;
    EXPECT_EQ(mxIEFuncMatches(1, 2), 0);
}

TEST(InclExcl, ANullObjectIsIgnored) {
    delete_InclExclObject(nullptr);
    inclExclObj *object = new_InclExclObject();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->chars.dialect, 12);
    EXPECT_EQ(inclExclObj::AddIncludeExcludeEntry(object, 2, 7, "/x", nullptr, 0, 1), 0);
    delete_InclExclObject(object);
}

// Statements the server sent go before the server's options are read
// again; the others stay, in their order, in every list.
TEST(InclExcl, ServerStatementsAreFreedFromEveryList) {
    inclExclObj *object = new_InclExclObject();
    ASSERT_NE(object, nullptr);
    struct Statement {
        int32_t source;
        uint8_t function; // 1 a file statement, 6 EXCLUDE.DIR, 10 EXCLUDE.FS
        const char *pattern;
    } statements[] = {
        {0, 1, "/local/a"}, {1, 1, "/server/a"}, {3, 1, "/client/a"}, {1, 1, "/server/b"},
        {1, 6, "/server/dir"}, {0, 6, "/local/dir"}, {1, 10, "/server/fs"},
    };
    for (const Statement &st : statements) {
        object->currentSource = st.source;
        ASSERT_EQ(0, inclExclObj::AddIncludeExcludeEntry(object, 2, st.function, st.pattern,
                                                           nullptr, 0, 1));
    }
    ASSERT_NE(nullptr, object->fsExList);
    mxInclExcl **fileHead = &object->fileInExList;
    EXPECT_EQ(0, inclExclObj::TypeFreeInExList(object, IE_SOURCE_MASK_SERVER, -1));
    EXPECT_EQ(fileHead, &object->fileInExList);
    std::vector<std::string> files, dirs;
    for (mxInclExcl *e = object->fileInExList; e != nullptr; e = e->next)
        files.emplace_back(e->patternText != nullptr ? e->patternText : e->pattern);
    for (mxDirExcl *d = object->dirExList; d != nullptr; d = d->next)
        dirs.emplace_back(d->text != nullptr ? d->text : d->pattern);
    EXPECT_EQ((std::vector<std::string>{"/client/a", "/local/a"}), files);
    EXPECT_EQ((std::vector<std::string>{"/local/dir"}), dirs);
    EXPECT_EQ(nullptr, object->fsExList);
    EXPECT_EQ(109, inclExclObj::TypeFreeInExList(nullptr, IE_SOURCE_MASK_SERVER, -1));
    delete_InclExclObject(object);
}

} // namespace
