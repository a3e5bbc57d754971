// Fully qualified local names split at the mount point that holds them.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "fileio/back_operand.h"
#include "fileio/file_spec.h"
#include "fileio/full_q_name.h"
#include "foundation/guarded_memory.h"
#include "platform/mount_table.h"

namespace {

struct Parsed {
    fileSpec_t *spec;
    explicit Parsed(const std::string &name) : spec(parseFullQName(name.c_str())) {}
    ~Parsed() {
        if (spec != nullptr)
            fmDeleteFileSpec(spec);
    }
};

// A mounted file system other than the root, from the mount table.
std::string someMountPoint() {
    std::string found;
    if (char **list = GetFSList(0xFFFF)) {
        for (char **p = list; *p != nullptr; ++p) {
            if (found.empty() && std::string(*p) != "/")
                found = *p;
            VUD_FREE(*p);
        }
        VUD_FREE(list);
    }
    return found;
}

TEST(FullQName, SplitsAtTheHoldingMountPoint) {
    const std::string leaf512 = "/" + std::string(511, 'k');
    struct Case {
        std::string name, fs, hl, ll;
    } cases[] = {
        {"/jnlqtest/dir/file", "/", "/jnlqtest/dir", "/file"},
        {"/jnlqtest", "/", "", "/jnlqtest"},
        {"/", "/", "", "/"},
        {"/jnlqtest/dir/", "/", "/jnlqtest/dir", "/"},         // a directory named with its delimiter
        {"/jnlqtest//a/../b", "/", "/jnlqtest//a/..", "/b"}, // taken as it is
        {"/jnlqtest" + leaf512, "/", "/jnlqtest", leaf512},  // the longest last component
    };
    for (const auto &c : cases) {
        Parsed p(c.name);
        ASSERT_NE(nullptr, p.spec) << c.name;
        EXPECT_EQ(c.fs, p.spec->fs) << c.name;
        EXPECT_EQ(c.hl, p.spec->hl) << c.name;
        EXPECT_EQ(c.ll, p.spec->ll) << c.name;
        EXPECT_EQ(c.name, fmGetFullName(p.spec)) << c.name;
    }

    std::string mp = someMountPoint();
    if (mp.empty())
        GTEST_SKIP() << "no file system mounted besides the root";
    Parsed below(mp + "/jnlqtest-none/leaf");
    ASSERT_NE(nullptr, below.spec);
    EXPECT_EQ(mp, below.spec->fs);
    EXPECT_STREQ("/jnlqtest-none", below.spec->hl);
    EXPECT_STREQ("/leaf", below.spec->ll);
    // The same file space as a backup operand of that name.
    int rc = -1;
    fileSpec_t *operand = parseBackOperand((mp + "/jnlqtest-none/leaf").c_str(), &rc, 0);
    ASSERT_NE(nullptr, operand);
    EXPECT_STREQ(operand->fs, below.spec->fs);
    fmDeleteFileSpec(operand);
    Parsed itself(mp);
    ASSERT_NE(nullptr, itself.spec);
    EXPECT_EQ(mp, itself.spec->fs);
    EXPECT_STREQ("", itself.spec->hl);
    EXPECT_STREQ("/", itself.spec->ll);
}

TEST(FullQName, RefusesWhatIsNoAbsoluteName) {
    EXPECT_EQ(nullptr, parseFullQName(nullptr));
    const std::string refused[] = {
        "",
        "relative/name",
        "{/fs}/dir/file",
        "/jnlqtest/" + std::string(512, 'k'), // last component of 513 bytes with its '/'
        "/" + std::string(PATH_MAX, 'p'),
    };
    for (const auto &name : refused) {
        Parsed p(name);
        EXPECT_EQ(nullptr, p.spec) << name.substr(0, 40);
    }
}

} // namespace
