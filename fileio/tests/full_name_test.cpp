// The composed names of a file specification and the operations that
// rework its name parts.
#include <gtest/gtest.h>

#include <string>

#include "fileio/file_spec.h"

namespace {

// Checks how a file specification's fs, hl and ll parts are composed into full names and paths,
// and how the operations on those parts rewrite them. Composed names are cached in the
// specification, so many tests fill a cache, change a part through a setter and read the name
// again; the order of those calls is part of what is tested. The guard owns one specification per
// scope and deletes it even when an ASSERT leaves the test early. It must not be copied, since
// both copies would delete the same specification.
struct SpecGuard {
    fileSpec_t *spec;
    SpecGuard(const char *fs, const char *hl, const char *ll) : spec(fmNewFileSpec(fs, hl, ll)) {}
    ~SpecGuard() { fmDeleteFileSpec(spec); }
};

TEST(FullName, FullNameFullPathAndRootFlag) {
    struct Case {
        const char *fs, *hl, *ll, *fullName, *fullPath;
        int rootAfterName;
    } cases[] = {
        {"/", "/a", "/b", "/a/b", "/a", 0},
        {"/fs", "/a", "/b", "/fs/a/b", "/fs/a", 0},
        {"/", "", "/b", "/b", "/", 0},
        {"/", "", "", "/", "/", 1},
        {"/home", "", "", "/home", "/home", 1},
        {"/home", "", "/f", "/home/f", "/home", 0},
        {"/home", "/user/dir", "/file", "/home/user/dir/file", "/home/user/dir", 0},
        {"/fs", "*", "/f", "/fs/f", "/fs*", 0},  // a lone "*" hl is left out
        {"/fs", "*", "", "/fs*", "/fs*", 1},     // but kept without ll
    };
    for (const Case &c : cases) {
        SpecGuard g(c.fs, c.hl, c.ll);
        // The root flag is read straight after fmGetFullName, before fmGetFullPath runs, because
        // the table gives its value as of that call. It is 1 only in rows with an empty ll and an
        // hl that is empty or "*".
        EXPECT_STREQ(c.fullName, fmGetFullName(g.spec)) << c.fs << c.hl << c.ll;
        EXPECT_EQ(c.rootAfterName, g.spec->bFnIsRoot) << c.fs << c.hl << c.ll;
        EXPECT_STREQ(c.fullPath, fmGetFullPath(g.spec)) << c.fs << c.hl << c.ll;
    }
}

TEST(FullName, PrefixOfVirtualMountPointsAndDrives) {
    SpecGuard g("/fs", "/a", "/b");
    g.spec->volume = const_cast<char *>("X:vol");
    // For a virtual mount point the volume takes the place of the file space: "X:vol" becomes
    // "X/vol" and "/fs" does not appear. The braced form encloses just that prefix, not hl or ll.
    g.spec->bFsIsVMP = 1;
    EXPECT_STREQ("X/vol/a/b", fmGetFullName(g.spec));
    EXPECT_STREQ("{X/vol}/a/b", fmGetFullBracedName(g.spec));
    // These flags are written directly into the specification, so a setter has to run before the
    // name is read again; otherwise the cached "X/vol" form could come back.
    g.spec->bFsIsVMP = 0;
    g.spec->bFsIsLocal = 1;
    fmSetDriveLetter(g.spec, 'c');
    fmSetFileSpace(g.spec, "/fs"); // clears the caches
    EXPECT_STREQ("C:/a/b", fmGetFullName(g.spec));
    EXPECT_STREQ("{C:}/a/b", fmGetFullBracedName(g.spec));
    // With hl, ll and the drive letter all empty, the name comes from the file space alone and
    // gains a closing backslash.
    fmSetFileSpace(g.spec, "\\\\?\\vol");
    fmSetPathName(g.spec, "");
    fmSetFileName(g.spec, "");
    g.spec->driveLetter = 0;
    EXPECT_STREQ("\\\\?\\vol\\", fmGetFullName(g.spec));
}

TEST(FullName, CachesHoldUntilAComponentChanges) {
    SpecGuard g("/a", "/b", "/c");
    char *name = fmGetFullName(g.spec);
    char *path = fmGetFullPath(g.spec);
    // Pointers are compared rather than text: an equal address shows that the cached string was
    // returned, while equal text could also come from a rebuild.
    EXPECT_EQ(name, fmGetFullName(g.spec)); // no new allocation
    ASSERT_EQ(0, fmSetFileName(g.spec, "/d"));
    EXPECT_EQ(path, fmGetFullPath(g.spec)); // ll leaves the path valid
    EXPECT_STREQ("/a/b/d", fmGetFullName(g.spec));
    EXPECT_STREQ("/a/b/c", name); // an earlier result stays valid in the pool
    // Unlike ll, hl is part of both composed strings, so changing it must renew the path as well
    // as the name.
    ASSERT_EQ(0, fmSetPathName(g.spec, "/e"));
    EXPECT_STREQ("/a/e", fmGetFullPath(g.spec));
    EXPECT_STREQ("/a/e/d", fmGetFullName(g.spec));
    EXPECT_EQ(nullptr, fmGetFullName(nullptr));
}

TEST(FullName, NetWareForms) {
    SpecGuard g("SYS:", "/dir", "/f");
    fmSetNTWServer(g.spec, "SRV");
    fmSetTsaType(g.spec, FS_TSA_NDS);
    EXPECT_STREQ("SRV\\NDS:/dir", fmGetFullPath(g.spec));
    fmSetTsaType(g.spec, FS_TSA_SERVER_INFO);
    // Changing hl drops the cached path, so the next read is composed under the new TSA type. The
    // type selects the volume part: here "SERVER SPECIFIC INFO:" replaces "SYS:".
    fmSetPathName(g.spec, "/x");
    EXPECT_STREQ("SRV\\SERVER SPECIFIC INFO:/x", fmGetFullPath(g.spec));
    fmSetTsaType(g.spec, FS_TSA_NTW_SERVER);
    fmSetPathName(g.spec, "/dir");
    EXPECT_STREQ("SRV\\SYS:/dir", fmGetFullPath(g.spec));
    EXPECT_STREQ("SRV\\SYS:/dir/f", fmGetNTWFullName(g.spec));
    // A file space that starts with a delimiter gives a name without the server prefix and without
    // that leading delimiter.
    fmSetFileSpace(g.spec, "/VOL");
    EXPECT_STREQ("VOL/dir/f", fmGetNTWFullName(g.spec));
}

TEST(FullName, VolumeAliasSwitchesFileSpaceAndActualForms) {
    SpecGuard g("/real", "/a", "/b");
    // Setting the alias only stores it; names change once fmUseVolNameAlias moves the alias into
    // fs and keeps the real name in actualVolName. From then on the plain getters follow fs and
    // the "actual" getters follow the real name.
    fmSetVolNameAlias(g.spec, "/alias");
    EXPECT_STREQ("/real/a/b", fmGetActualFullName(g.spec)); // no alias yet
    ASSERT_EQ(0, fmUseVolNameAlias(g.spec));
    EXPECT_EQ(1, g.spec->bUseVolAlias);
    EXPECT_STREQ("/alias", g.spec->fs);
    EXPECT_STREQ("/real", g.spec->actualVolName);
    EXPECT_STREQ("/real", fmGetActualFileSpace(g.spec));
    EXPECT_STREQ("/alias/a/b", fmGetFullName(g.spec));
    EXPECT_STREQ("/real/a/b", fmGetActualFullName(g.spec));
    EXPECT_STREQ("/real/a", fmGetActualFullPath(g.spec));
    // Setting the state it already has switches nothing.
    ASSERT_EQ(0, fmSetSpecUseVolAlias(g.spec, 1));
    EXPECT_STREQ("/alias", g.spec->fs);
    // Switching off moves the real name back into fs and leaves actualVolName null, so the
    // ordinary full name is the real one again.
    ASSERT_EQ(0, fmSetSpecUseVolAlias(g.spec, 0));
    EXPECT_EQ(0, g.spec->bUseVolAlias);
    EXPECT_STREQ("/real", g.spec->fs);
    EXPECT_EQ(nullptr, g.spec->actualVolName);
    EXPECT_STREQ("/real/a/b", fmGetFullName(g.spec));
    EXPECT_EQ(109, fmUseVolNameAlias(nullptr));
    EXPECT_EQ(nullptr, fmGetActualFullName(nullptr));
    EXPECT_EQ(nullptr, fmGetActualFileSpace(nullptr));
}

TEST(Delimiters, EscapedDelimitersAreNotCounted) {
    struct Case {
        const char *text;
        char escape;
        int count;
    } cases[] = {
        {"/a\\/b/c", '\\', 2},   // the escaped '/' is not counted
        {"\\/a", '\\', 1},       // an escape in the first position does not escape
        {"/a\\\\/b", '\\', 2},   // an escaped escape leaves the delimiter counted
        {"/a\\/b/c", 0, 3},      // without an escape every delimiter counts
        {"", '\\', 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.count, fmCountDelimiters(c.text, '/', c.escape)) << c.text;
    char text[] = "/a\\/b/c";
    // Counts start at 1 and skip escaped delimiters. In this text the slashes are at 0, 3 and 5,
    // the one at 3 is escaped, so the second counted is at 5 and a third does not exist.
    EXPECT_EQ(text, fmDirectoryAtCount(text, 1, '/', '\\'));
    EXPECT_EQ(text + 5, fmDirectoryAtCount(text, 2, '/', '\\'));
    EXPECT_EQ(nullptr, fmDirectoryAtCount(text, 3, '/', '\\'));
    char escapedFirst[] = "a\\/b";
    EXPECT_EQ(nullptr, fmDirectoryAtCount(escapedFirst, 1, '/', '\\'));
    // A count of 0 still lands on the escaped slash at index 2, which a count of 1 does not find.
    EXPECT_EQ(escapedFirst + 2, fmDirectoryAtCount(escapedFirst, 0, '/', '\\'));
    char buffer[] = "a:b:c";
    // The length limits the conversion to indexes 0 to 2, so the colon at index 3 stays.
    fmConvertCharacter(buffer, 3, ':', '/');
    EXPECT_STREQ("a/b:c", buffer);
}

TEST(Delimiters, ByNamingType) {
    SpecGuard local("/fs", "/a", "/b");
    fmSetDelimiters(local.spec, 8);
    EXPECT_EQ('/', local.spec->dirDelimiter); // the local access type keeps its own
    struct Case {
        int namingType;
        char dir;
        const char *volDelimiter;
        int nds;
        char escape;
    } cases[] = {{1, ':', "::", 0, 0}, {8, '.', ".", 1, '\\'}, {4, '/', ":", 0, 0}};
    for (const Case &c : cases) {
        SpecGuard g("/fs", "/a", "/b");
        // Type 0 takes the specification off the local access type, for which fmSetDelimiters
        // would change nothing.
        fmSetTsaType(g.spec, 0);
        // The name is composed first so that the later bFullNameValid check proves the new
        // delimiters dropped a filled cache.
        ASSERT_NE(nullptr, fmGetFullName(g.spec));
        EXPECT_EQ(0, fmSetDelimiters(g.spec, c.namingType));
        EXPECT_EQ(c.dir, g.spec->dirDelimiter);
        EXPECT_EQ(c.dir, g.spec->dirDelimiterStr[0]);
        EXPECT_STREQ(c.volDelimiter, g.spec->volDelimiter);
        EXPECT_EQ(c.nds, g.spec->bNdsNaming);
        EXPECT_EQ(c.escape, g.spec->escapeChar);
        EXPECT_EQ(0, g.spec->bFullNameValid);
    }
    // Name space 1: separators of names become '/'.
    SpecGuard ns1("/fs", "\\a:b", ":\\c");
    fmSetTsaType(ns1.spec, 0);
    fmSetNameSpace(ns1.spec, 1);
    fmSetDelimiters(ns1.spec, 4);
    // Both the backslash and the colon count as separators, and the adjacent pair at the start of
    // ll collapses into one '/'.
    EXPECT_STREQ("/a/b", ns1.spec->hl);
    EXPECT_STREQ("/c", ns1.spec->ll);
}

TEST(Names, LeafFirstReversal) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {".CN=x.OU=y.O=z", ".O=z.OU=y.CN=x"},
        {".a.b", ".b.a"},
        {".a\\.b.c", ".c.a\\.b"}, // an escaped '.' stays in its component
        {".only", ".only"},
        {"", ""},
    };
    for (const Case &c : cases) {
        // The reversal works in place, so each literal is copied into a writable string first.
        std::string text = c.in;
        EXPECT_EQ(0, fmNDSReverse(text.data())) << c.in;
        EXPECT_EQ(c.out, text) << c.in;
    }
    EXPECT_EQ(0, fmNDSReverse(nullptr));
    SpecGuard g(".O=z", ".CN=x", "");
    // In name space 8 the full name is leaf first: fs ".O=z" followed by hl ".CN=x" comes out as
    // ".CN=x.O=z".
    fmSetNameSpace(g.spec, 8);
    EXPECT_STREQ(".CN=x.O=z", fmGetFullName(g.spec));
}

TEST(Names, MoveLastDirectoryIntoLowLevelName) {
    struct Case {
        const char *hl, *ll, *hlAfter, *llAfter;
    } cases[] = {
        {"/a/b", "/x", "/a", "/b"},
        {"/a", "", "", "/a"},
        {"", "/x", "", "/x"},     // nothing to move
        {"abc", "/x", "abc", "/x"}, // no delimiter at all
    };
    // The last component of hl replaces ll rather than being put in front of it, so "/x" is lost
    // in the first row. The result is 0 even when nothing moves.
    for (const Case &c : cases) {
        SpecGuard g("/fs", c.hl, c.ll);
        EXPECT_EQ(0, fmMoveHLtoLL(g.spec)) << c.hl;
        EXPECT_STREQ(c.hlAfter, g.spec->hl) << c.hl;
        EXPECT_STREQ(c.llAfter, g.spec->ll) << c.hl;
    }
}

TEST(Names, AlternateNamesUpperCaseAndAppends) {
    SpecGuard g("/fs", "/dir", "/file");
    fmSetAltPathName(g.spec, "/ALT");
    fmSetAltFileName(g.spec, "/NAME");
    // Composing the name before the swap makes a stale cache visible: without invalidation the
    // next read would still give "/fs/dir/file".
    ASSERT_NE(nullptr, fmGetFullName(g.spec));
    fmSwapAltName(g.spec);
    EXPECT_STREQ("/fs/ALT/NAME", fmGetFullName(g.spec));
    EXPECT_STREQ("/dir", g.spec->altPathName);
    EXPECT_STREQ("/file", g.spec->altFileName);

    fmSetPathName(g.spec, "/mixed1");
    fmSetFileName(g.spec, "/ab");
    fmUpperCaseFullName(g.spec);
    EXPECT_STREQ("/MIXED1", g.spec->hl);
    EXPECT_STREQ("/AB", g.spec->ll);

    struct Case {
        int component;
        const char *fs, *hl, *ll;
        bool pathCleared;
    } cases[] = {
        {FM_COMP_FS, "/fsX", "/h", "/l", true},
        {FM_COMP_HL, "/fs", "/hX", "/l", true},
        {FM_COMP_LL, "/fs", "/h", "/lX", false},
        {FM_COMP_SERVER_FS, "/SRV\\/fs", "/h", "/l", true},
        {42, "/fs", "/h", "/l", false},
    };
    for (const Case &c : cases) {
        SpecGuard s("/fs", "/h", "/l");
        fmSetNTWServer(s.spec, "SRV");
        // Both caches are filled beforehand so the validity flags show what the append cleared.
        // The name is invalidated in every row, even for the unknown component 42, but the path
        // survives when neither fs nor hl changes.
        ASSERT_NE(nullptr, fmGetFullPath(s.spec));
        ASSERT_NE(nullptr, fmGetFullName(s.spec));
        // For FM_COMP_SERVER_FS the text "X" is not used: the server name set above goes in front
        // of the file space instead. An unknown component still returns 0.
        EXPECT_EQ(0, fmConCat(s.spec, "X", c.component));
        EXPECT_STREQ(c.fs, s.spec->fs) << c.component;
        EXPECT_STREQ(c.hl, s.spec->hl) << c.component;
        EXPECT_STREQ(c.ll, s.spec->ll) << c.component;
        EXPECT_EQ(0, s.spec->bFullNameValid) << c.component;
        EXPECT_EQ(c.pathCleared, s.spec->bFullPathValid == 0) << c.component;
    }
    SpecGuard p("/fs", "/h", "/l");
    EXPECT_EQ(0, fmMPConCat(p.spec->memPool, p.spec, "X", FM_COMP_SERVER_FS));
    EXPECT_STREQ("/fs", p.spec->fs); // the pool form knows 0 to 2 only
}

} // namespace
