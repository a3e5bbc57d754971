// Object attributes and backup operands.
#include "fileio/file_spec.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/back_operand.h"
#include "fileio/file_attrib.h"
#include "fileio/net_attrib.h"

namespace {

// Runs one lookup per table row against a real directory tree, checking the return code first and
// comparing flags only when the lookup is expected to succeed.
TEST(FileAttrib, ObjectTypeFlagsAndErrors) {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/file_attrib_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    // The temporary stream closes at the end of the statement, so the five bytes are in the file
    // before its attributes are read.
    std::ofstream(dir + "/file") << "12345";
    // The target is relative and resolves against the link's own directory, which is why the link
    // works wherever mkdtemp put the tree.
    ASSERT_EQ(0, symlink("file", (dir + "/link").c_str()));
    ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0755));
    struct Case {
        const char *name;
        int follow;
        int rc;
        uint16_t flags;
    };
    // A followed link must report the same flags as its target, 0x249, while the link itself gives
    // 0x251. A name that does not exist yields 104, but a path that runs through a regular file
    // yields 106.
    const Case cases[] = {
        {"/file", 1, 0, 0x249}, {"/link", 0, 0, 0x251},  {"/link", 1, 0, 0x249},
        {"/sub", 1, 0, 0x24A},  {"/missing", 1, 104, 0}, {"/file/x", 0, 106, 0},
    };
    for (const Case &c : cases) {
        // The object's name is built from the three parts.
        fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "", c.name);
        Attrib attrib{};
        // Bit 0x0400 is in none of the expected values, so a leftover of it would break the
        // comparison below.
        attrib.attrFlags = 0x0400; // the record is cleared first
        EXPECT_EQ(c.rc, fioGetAttrib(spec, &attrib, c.follow)) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(c.flags, attrib.attrFlags) << c.name;
            if (c.flags == 0x01 && c.follow == 1) {
                EXPECT_EQ(5u, attrib.objSize);
            }
        }
        fmDeleteFileSpec(spec);
    }
    EXPECT_EQ(1, fioFsIsCaseSensitive(0, "", 0));
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(FileAttribFields, LocalObjectGetsThisPlatformsFormat) {
    char tmpl[] = "/tmp/attrib_fields_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    std::ofstream(dir + "/f") << "x";
    fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "", "/f");
    Attrib attrib{};
    ASSERT_EQ(0, fioGetAttrib(spec, &attrib, 1));
    EXPECT_EQ(12, attrib.os);
    EXPECT_EQ(30, attrib.build);
    EXPECT_EQ(3, attrib.mod);
    EXPECT_EQ(8, attrib.dep.version);
    fmDeleteFileSpec(spec);
    // rmdir accepts only an empty directory, so the file has to go first.
    unlink((dir + "/f").c_str());
    rmdir(dir.c_str());
}

TEST(BackOperand, FileSpaceIsTheMountPointThatHoldsThePath) {
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    struct Case {
        std::string operand;
        std::string fileSpace, path, name;
    };
    const std::string here = cwd;
    // What follows the file space is split at its last slash. Naming the file space alone gives an
    // empty path and the wildcard name, and braces set the file space explicitly.
    const Case cases[] = {
        {"/proc/self/status", "/proc", "/self", "/status"},
        {"/proc", "/proc", "", "/*"},
        {"{/srv/fs}/a/b", "/srv/fs", "/a", "/b"},
    };
    for (const Case &c : cases) {
        // Starting from -1 proves that the parser itself stores the 0 on success.
        int rc = -1;
        fileSpec_t *spec = parseBackOperand(c.operand.c_str(), &rc, 0);
        ASSERT_NE(nullptr, spec) << c.operand;
        EXPECT_EQ(0, rc);
        EXPECT_EQ(c.fileSpace, spec->fs) << c.operand;
        EXPECT_EQ(c.path, spec->hl) << c.operand;
        EXPECT_EQ(c.name, spec->ll) << c.operand;
        fmDeleteFileSpec(spec);
    }
    // A relative operand lies below the current directory.
    int rc = -1;
    fileSpec_t *spec = parseBackOperand("some/file", &rc, 0);
    ASSERT_NE(nullptr, spec);
    // The root file space keeps the whole path in its parts.
    std::string fs = spec->fs;
    // With "/" as file space, adding it would double the slash: "/" plus "/home/u/some" plus
    // "/file" has to read "/home/u/some/file".
    std::string joined = (fs == "/" ? "" : fs) + spec->hl + spec->ll;
    EXPECT_EQ((here == "/" ? "" : here) + "/some/file", joined);
    EXPECT_STREQ("/file", spec->ll);
    fmDeleteFileSpec(spec);

    EXPECT_EQ(nullptr, parseBackOperand("", &rc, 0));
    EXPECT_EQ(109, rc);
    // One slash and PATH_MAX letters make PATH_MAX + 1 characters, which must be refused with a
    // code different from that of the empty operand.
    std::string tooLong = "/" + std::string(PATH_MAX, 'x');
    EXPECT_EQ(nullptr, parseBackOperand(tooLong.c_str(), &rc, 0));
    EXPECT_EQ(128, rc);
}

} // namespace
