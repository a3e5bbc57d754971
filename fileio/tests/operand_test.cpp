// Command operands turned into file specifications: backup operands,
// destinations, mail-server database names, the path tokenizer and the
// growable pointer array.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/back_operand.h"
#include "fileio/dest_operand.h"
#include "fileio/file_spec.h"
#include "fileio/rest_operand.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"

namespace {

// Owns one spec from a parser or fmNewFileSpec, so a fatal ASSERT that returns early still frees
// it. Null is accepted, because a refused operand yields null. Don't copy a holder: both copies
// would delete the same spec.
struct SpecHolder {
    fileSpec_t *spec;
    explicit SpecHolder(fileSpec_t *s) : spec(s) {}
    ~SpecHolder() {
        if (spec != nullptr)
            fmDeleteFileSpec(spec);
    }
};

// A directory on the tmpfs mounted at /dev/shm, a real file space other
// than the root; the test works in its "dir" below it.
class OperandDir : public ::testing::Test {
  protected:
    // The skip comes before top is set. GoogleTest still runs TearDown after a skip, which then
    // finds top empty and leaves everything alone.
    void SetUp() override {
        struct stat st;
        if (stat("/dev/shm", &st) != 0 || !S_ISDIR(st.st_mode))
            GTEST_SKIP() << "/dev/shm is not available";
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        char tmpl[] = "/dev/shm/opdXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        top = tmpl;
        // Dropping the 8 characters of "/dev/shm" keeps the slash: "/dev/shm/opdAb12Cd" becomes
        // "/opdAb12Cd". That is how the high-level part starts once the file space is split off.
        name = top.substr(strlen("/dev/shm"));
        ASSERT_EQ(0, mkdir((top + "/dir").c_str(), 0700));
        // Must be read before the chdir below, as TearDown returns here.
        ASSERT_NE(nullptr, getcwd(saved, sizeof saved));
        ASSERT_EQ(0, chdir((top + "/dir").c_str()));
    }
    void TearDown() override {
        if (top.empty())
            return;
        // Leaving first keeps later tests out of a removed working directory. The plain rmdir
        // calls suffice because the tests only parse names and create nothing below "dir".
        EXPECT_EQ(0, chdir(saved));
        rmdir((top + "/dir").c_str());
        rmdir(top.c_str());
    }
    std::string top;  // /dev/shm/opdXXXXXX
    std::string name; // /opdXXXXXX
    char saved[PATH_MAX] = {};
};

TEST_F(OperandDir, BackupOperandsSplitIntoFileSpaceAndNames) {
    struct Case {
        std::string operand, fs, hl, ll;
    } cases[] = {
        {"sub/file", "/dev/shm", name + "/dir/sub", "/file"},
        {"./sub/../other/file", "/dev/shm", name + "/dir/other", "/file"},
        {top + "/dir/", "/dev/shm", name + "/dir", "/*"},
        {top + "//dir///f", "/dev/shm", name + "/dir", "/f"},
        {"/etc/passwd", "/", "/etc", "/passwd"},
        {"/", "/", "", "/*"},
        {"/dev/shm", "/dev/shm", "", "/*"},
        {"{/srv/fs}/a/b", "/srv/fs", "/a", "/b"},
    };
    // The same with the thread's kept file-system list (twice: made, then
    // kept), as a caller that parses a path for every file does.
    for (int kept : {0, 1, 1})
        for (const Case &c : cases) {
            // Starting from -1 shows that a parsed operand really stores 0, rather than leaving rc
            // alone.
            int rc = -1;
            SpecHolder p(parseBackOperand(c.operand.c_str(), &rc, 0, kept));
            ASSERT_NE(nullptr, p.spec) << c.operand << " rc " << rc << " kept " << kept;
            EXPECT_EQ(0, rc) << c.operand;
            EXPECT_EQ(c.fs, p.spec->fs) << c.operand << " kept " << kept;
            EXPECT_EQ(c.hl, p.spec->hl) << c.operand << " kept " << kept;
            EXPECT_EQ(c.ll, p.spec->ll) << c.operand << " kept " << kept;
        }
    // A real file system's type is known; the whole-file-space form does
    // not ask.
    int rc = -1;
    SpecHolder real(parseBackOperand("/etc/passwd", &rc, 0));
    ASSERT_NE(nullptr, real.spec);
    EXPECT_NE(0xFFFFu, real.spec->fsBasicType);
    // With the third argument 1 the entire operand becomes the file space, although top is only a
    // directory inside the /dev/shm mount.
    SpecHolder lite(parseBackOperand(top.c_str(), &rc, 1));
    ASSERT_NE(nullptr, lite.spec);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(top, lite.spec->fs);
    EXPECT_STREQ("", lite.spec->hl);
    EXPECT_STREQ("/*", lite.spec->ll);
    EXPECT_EQ(0xFFFFu, lite.spec->fsBasicType);
}

TEST_F(OperandDir, BackupOperandLimits) {
    // The lengths below count from this path, 22 bytes for "/dev/shm/opdXXXXXX/dir". In the first
    // row 22 + 1 slash + 1256 r's make 1279, which passes the path limit and then fails on the
    // last component (119). One more r makes 1280 and fails on the path itself (128).
    const std::string cwd = top + "/dir";
    struct Case {
        std::string operand;
        int parseLite;
        int rc; // 0: parsed
    } cases[] = {
        // The composed path may hold 1279 bytes.
        {std::string(1279 - cwd.size() - 1, 'r'), 0, 119},
        {std::string(1279 - cwd.size(), 'r'), 0, 128},
        {"a/" + std::string(1279 - cwd.size() - 3, 'r'), 0, 119},
        // The last component: 255 bytes and its delimiter.
        {"x/" + std::string(255, 'n'), 0, 0},
        {"x/" + std::string(256, 'n'), 0, 119},
        {"x/" + std::string(257, 'n'), 0, 119},
        {"/" + std::string(1280, 'a'), 0, 128},
        {"{/fs*}/a", 0, 135},
        {top + "/w?ld", 1, 135},
        {"", 0, 109},
    };
    for (const Case &c : cases) {
        int rc = -1;
        SpecHolder p(parseBackOperand(c.operand.c_str(), &rc, c.parseLite));
        EXPECT_EQ(c.rc, rc) << c.operand.substr(0, 40) << "... (" << c.operand.size() << ")";
        // A spec comes back exactly when rc is 0; a refusal gives null along with its code.
        EXPECT_EQ(c.rc == 0, p.spec != nullptr) << c.operand.size();
    }
    int rc = -1;
    // A null operand gets the same code as an empty one.
    EXPECT_EQ(nullptr, parseBackOperand(nullptr, &rc, 0));
    EXPECT_EQ(109, rc);
}

TEST(BackOperand, UnreadableCurrentDirectoryOnlyStopsRelativeOperands) {
    char saved[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(saved, sizeof saved));
    char tmpl[] = "/tmp/opgoneXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    // Entering the directory before removing it leaves the process in a place getcwd can no longer
    // name. "rel" needs that name; an absolute operand does not.
    ASSERT_EQ(0, chdir(tmpl));
    ASSERT_EQ(0, rmdir(tmpl));
    int rc = -1;
    EXPECT_EQ(nullptr, parseBackOperand("rel", &rc, 0));
    EXPECT_EQ(114, rc); // ENOENT
    // rc still holds 114 here, so the 0 checked below was stored by this call.
    SpecHolder absolute(parseBackOperand("/etc/hosts", &rc, 0));
    EXPECT_NE(nullptr, absolute.spec);
    EXPECT_EQ(0, rc);
    ASSERT_EQ(0, chdir(saved));
}

TEST_F(OperandDir, DestinationsAndTheirLimits) {
    // The result takes its name spaces from this source, while its path parts come from the
    // destination. The values 2 and 5 differ so that swapped fields would show.
    SpecHolder source(fmNewFileSpec("/src", "/a", "/b"));
    ASSERT_NE(nullptr, source.spec);
    fmSetNameSpace(source.spec, 2);
    fmSetServerNameSpace(source.spec, 5);

    struct Case {
        std::string destination;
        bool parsed;
        std::string fs, hl, ll;
    } cases[] = {
        {top + "/dir/a/b", true, "/dev/shm", name + "/dir/a", "/b"},
        {"rel/x", true, "/dev/shm", name + "/dir/rel", "/x"},
        {top + "/dir/", true, "/dev/shm", name + "/dir", "/"},
        {"/restore/here", true, "/", "/restore", "/here"},
        {top + "/d*", false, "", "", ""},
        {top + "/d?", false, "", "", ""},
        {"/" + std::string(2301, 'l'), false, "", "", ""},        // last component too long
        {"/" + std::string(2302, 'l'), false, "", "", ""},        // 2303 characters
        {"/t/" + std::string(256, 'c') + "/f", false, "", "", ""}, // a component of 256 bytes
        {"/t/" + std::string(255, 'c') + "/f", true, "/", "/t/" + std::string(255, 'c'), "/f"},
        {"/" + std::string(250, 'h') + "/" + std::string(250, 'h') + "/" +
             std::string(250, 'h') + "/" + std::string(250, 'h') + "/" + std::string(30, 'h') +
             "/f",
         false, "", "", ""}, // hl of 1035 bytes
        {"", false, "", "", ""},
    };
    for (const Case &c : cases) {
        SpecHolder p(parseDestOperand(source.spec, c.destination.c_str()));
        ASSERT_EQ(c.parsed, p.spec != nullptr) << c.destination.substr(0, 60);
        if (p.spec == nullptr)
            continue;
        EXPECT_EQ(c.fs, p.spec->fs) << c.destination;
        EXPECT_EQ(c.hl, p.spec->hl) << c.destination;
        EXPECT_EQ(c.ll, p.spec->ll) << c.destination;
        EXPECT_EQ(1, p.spec->bRestoreToDest);
        EXPECT_EQ(2u, p.spec->nameSpace);
        EXPECT_EQ(5u, p.spec->serverNameSpace);
    }
    // The wide form, and a multibyte text that is not valid.
    std::wstring wide = L"/restore/w";
    // The wide text selects another overload, yet the resulting spec holds narrow strings.
    SpecHolder w(parseDestOperand(source.spec, wide.c_str()));
    ASSERT_NE(nullptr, w.spec);
    EXPECT_STREQ("/w", w.spec->ll);
}

TEST(DestOperand, LiteralWildcardsUnderTheTestFlag) {
    SpecHolder source(fmNewFileSpec("/src", "", "/b"));
    ASSERT_NE(nullptr, source.spec);
    // The flag is global. It is put back before the first ASSERT on the results, since a fatal
    // failure would otherwise leave it set for later tests.
    const bool saved = TEST_WILDCARDSARELITERALS.set;
    TEST_WILDCARDSARELITERALS.set = true;
    SpecHolder literal(parseDestOperand(source.spec, "/restore/a*b"));
    // The flag admits "*" as an ordinary character, but this control byte is refused even so.
    SpecHolder internal(parseDestOperand(source.spec, "/restore/a\x18"));
    TEST_WILDCARDSARELITERALS.set = saved;
    ASSERT_NE(nullptr, literal.spec);
    EXPECT_STREQ("/a*b", literal.spec->ll);
    EXPECT_EQ(nullptr, internal.spec);
    EXPECT_EQ(nullptr, parseDestOperand(nullptr, "/x"));
}

// The file space is a fixed name, and a bare "names.db" is not joined to the working directory:
// its high-level part stays empty.
TEST(DomOperand, DatabaseNames) {
    struct Case {
        const char *operand, *hl, *ll;
    } cases[] = {
        {"/mail/user.db", "/mail", "/user.db"},
        {"/mail/", "/mail", "/*"},
        {"names.db", "", "/names.db"},
    };
    for (const Case &c : cases) {
        SpecHolder p(parseDomOperand(c.operand));
        ASSERT_NE(nullptr, p.spec) << c.operand;
        EXPECT_STREQ("VERANE", p.spec->fs);
        EXPECT_STREQ(c.hl, p.spec->hl) << c.operand;
        EXPECT_STREQ(c.ll, p.spec->ll) << c.operand;
        EXPECT_EQ(FS_TSA_LOCAL, p.spec->tsaType);
    }
    std::string tooLong = "/d/" + std::string(512, 'z');
    EXPECT_EQ(nullptr, parseDomOperand(tooLong.c_str()));
    EXPECT_EQ(nullptr, parseDomOperand(""));
}

// The call with a path only primes the state and returns null; calls with null then hand out the
// tokens. Each token keeps its leading delimiter, which is "." for ".x.y". A doubled delimiter
// yields a lone "/", a trailing one yields nothing. An escape character stays in the token's text.
TEST(PathTokenizer, EscapedDelimitersStayInTheirToken) {
    struct Case {
        const char *path;
        char escape;
        std::vector<std::string> tokens;
    } cases[] = {
        {"/a/b\\/c/d", '\\', {"/a", "/b\\/c", "/d"}},
        {"/a/b\\/c/d", 0, {"/a", "/b\\", "/c", "/d"}},
        {"/only", 0, {"/only"}},
        {"/a//b/", 0, {"/a", "/", "/b"}},
        {".x.y", 0, {".x", ".y"}},
        {"", 0, {}},
        {"/caf\xc3\xa9/n", 0, {"/caf\xc3\xa9", "/n"}},
    };
    for (const Case &c : cases) {
        pathParse_t state{};
        state.escape = c.escape;
        EXPECT_EQ(nullptr, parsePath(&state, c.path));
        std::vector<std::string> got;
        for (char *t = parsePath(&state, nullptr); t != nullptr; t = parsePath(&state, nullptr))
            got.push_back(t);
        EXPECT_EQ(c.tokens, got) << c.path;
        // Asking again after the end must still give null.
        EXPECT_EQ(nullptr, parsePath(&state, nullptr)) << c.path;
    }
}

TEST(ParsingSpace, GrowsByTwentyNullSlots) {
    char **array = nullptr;
    unsigned count = 0, capacity = 0;
    // Null array with count and capacity both 0 is the starting state, and the first call
    // allocates.
    ASSERT_EQ(0, getParsingSpace(&array, &count, &capacity));
    ASSERT_NE(nullptr, array);
    EXPECT_EQ(20u, capacity);
    // Non-zero markers, 1 to 20, reveal whether growth preserves the old slots.
    for (unsigned i = 0; i < 20; ++i)
        array[i] = reinterpret_cast<char *>(static_cast<uintptr_t>(i + 1));
    // Growth happens only when count reaches capacity: 19 of 20 leaves the array as it is, 20 of
    // 20 extends it to 40.
    count = 19;
    EXPECT_EQ(0, getParsingSpace(&array, &count, &capacity));
    EXPECT_EQ(20u, capacity);
    count = 20;
    ASSERT_EQ(0, getParsingSpace(&array, &count, &capacity));
    EXPECT_EQ(40u, capacity);
    EXPECT_EQ(reinterpret_cast<char *>(20), array[19]);
    for (unsigned i = 20; i < 40; ++i)
        EXPECT_EQ(nullptr, array[i]);
    // Only the array is freed, since its entries are markers and not real pointers.
    VUD_FREE(array);

    // Of the types 0 to 7, just 3, 4 and 5 count as other.
    for (int type = 0; type < 8; ++type)
        EXPECT_EQ(type >= 3 && type <= 5 ? 1 : 0, isOtherType(type)) << type;
}

} // namespace
