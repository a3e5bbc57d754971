// The file spec's verb-layer fields, the full names, the file check
// and the time text.
#include "fileio/file_spec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/date_text.h"
#include "fileio/file_attrib.h"
#include "fileio/file_exists.h"
#include "fileio/net_attrib.h"
#include "foundation/dates.h"
#include "messages/display_formats.h"

namespace {

struct SpecGuard {
    fileSpec_t *spec;
    explicit SpecGuard(fileSpec_t *s) : spec(s) {}
    ~SpecGuard() { fmDeleteFileSpec(spec); }
};

TEST(FileSpecFields, NewFileSpecStartsWithSlashDelimiterAndNoTexts) {
    SpecGuard g(fmNewFileSpec("/fs", "/dir", "/name"));
    ASSERT_NE(nullptr, g.spec);
    EXPECT_EQ('/', g.spec->dirDelimiter);
    EXPECT_STREQ("/", g.spec->dirDelimiterStr);
    EXPECT_EQ(0u, g.spec->fsID);
    EXPECT_EQ(nullptr, g.spec->virtualFSName);
    EXPECT_EQ(nullptr, g.spec->clientEncrKey);
}

TEST(FileSpecFields, TextSettersCopyIntoThePoolAndTakeNullAsEmpty) {
    SpecGuard g(fmNewFileSpec("/fs", "", ""));
    using Setter = int (*)(fileSpec_t *, const char *);
    struct Case {
        Setter set;
        char *fileSpec_t::*field;
    };
    const Case cases[] = {
        {fmSetPathName, &fileSpec_t::hlName},
        {fmSetFileName, &fileSpec_t::llName},
        {fmSetMacHfsFsName, &fileSpec_t::macHfsFsName},
        {fmSetVirtualFSName, &fileSpec_t::virtualFSName},
        {fmSetFsServerCorr, &fileSpec_t::fsServerCorr},
        {fmSetActualVolName, &fileSpec_t::actualVolName},
        {fmSetClientEncrKey, &fileSpec_t::clientEncrKey},
    };
    for (const Case &c : cases) {
        char text[] = "/some/text";
        EXPECT_EQ(0, c.set(g.spec, text));
        text[1] = 'X'; // the fileSpec_t record holds its own copy
        EXPECT_STREQ("/some/text", g.spec->*c.field);
        EXPECT_EQ(0, c.set(g.spec, nullptr));
        EXPECT_STREQ("", g.spec->*c.field);
    }
}

TEST(FileSpecFields, FlagSettersStoreTheirValues) {
    SpecGuard g(fmNewFileSpec("/fs", "", ""));
    EXPECT_EQ(0, fmSetfsID(g.spec, 0xDEADBEEF));
    EXPECT_EQ(0, fmSetFsCsType(g.spec, 2));
    EXPECT_EQ(0, fmSetBIsMacHfsFS(g.spec, 1));
    EXPECT_EQ(0, fmSetSpecUseVolAlias(g.spec, 1));
    EXPECT_EQ(0, fmSetFsIsUncName(g.spec, 1));
    EXPECT_EQ(0xDEADBEEFu, g.spec->fsID);
    EXPECT_EQ(2, g.spec->fsCsType);
    EXPECT_EQ(1, g.spec->isMacHfsFS);
    EXPECT_EQ(1, g.spec->volAliasFlag);
    EXPECT_EQ(1, g.spec->isUncName);
}

TEST(FileSpecFields, NameChangesForgetBothCachedFullNames) {
    SpecGuard g(fmNewFileSpec("/fs", "/dir", "/a"));
    EXPECT_STREQ("/fs/dir/a", fmGetFullName(g.spec));
    // Without an actual volume the actual full name is the full name.
    EXPECT_STREQ("/fs/dir/a", fmGetActualFullName(g.spec));
    ASSERT_EQ(0, fmSetFileName(g.spec, "/b"));
    EXPECT_STREQ("/fs/dir/b", fmGetFullName(g.spec));
    ASSERT_EQ(0, fmSetPathName(g.spec, "/other"));
    EXPECT_STREQ("/fs/other/b", fmGetFullName(g.spec));
    ASSERT_EQ(0, fmSetActualVolName(g.spec, "/vol"));
    EXPECT_STREQ("/vol/other/b", fmGetActualFullName(g.spec));
    EXPECT_STREQ("/fs/other/b", fmGetFullName(g.spec));
    ASSERT_EQ(0, fmSetFileSpace(g.spec, "/"));
    EXPECT_STREQ("/other/b", fmGetFullName(g.spec));
    EXPECT_STREQ("/vol/other/b", fmGetActualFullName(g.spec));
    // With the volume-alias flag the full name is the actual volume's.
    ASSERT_EQ(0, fmSetSpecUseVolAlias(g.spec, 1));
    EXPECT_STREQ("/vol", fmGetFullName(g.spec));
}

TEST(FileSpecFields, ReplacedEncryptionKeyIsWiped) {
    SpecGuard g(fmNewFileSpec("/fs", "", ""));
    ASSERT_EQ(0, fmSetClientEncrKey(g.spec, "SECRETKEY"));
    char *old = g.spec->clientEncrKey;
    ASSERT_EQ(0, fmSetClientEncrKey(g.spec, "NEWKEY"));
    EXPECT_STREQ("NEWKEY", g.spec->clientEncrKey);
    // The old copy still lies in the pool, overwritten with zeros.
    EXPECT_EQ(std::string(9, '\0'), std::string(old, 9));
    char *current = g.spec->clientEncrKey;
    fmWipeClientEncrKey(g.spec);
    EXPECT_EQ(std::string(6, '\0'), std::string(current, 6));
    // An empty key (the pool's shared empty text) is never written.
    ASSERT_EQ(0, fmSetClientEncrKey(g.spec, ""));
    fmWipeClientEncrKey(g.spec);
    EXPECT_STREQ("", g.spec->clientEncrKey);
}

TEST(FileAttribFields, LocalObjectGetsThisPlatformsFormat) {
    char tmpl[] = "/tmp/attrib_fields_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    std::ofstream(dir + "/f") << "x";
    SpecGuard g(fmNewFileSpec(dir.c_str(), "", "/f"));
    Attrib attrib{};
    ASSERT_EQ(0, fioGetAttrib(g.spec, &attrib, 1));
    EXPECT_EQ(12, attrib.os);
    EXPECT_EQ(30, attrib.build);
    EXPECT_EQ(3, attrib.mod);
    EXPECT_EQ(8, attrib.dep.version);
    unlink((dir + "/f").c_str());
    rmdir(dir.c_str());
}

TEST(FileExists, ExistingReadableMissingAndEmpty) {
    char tmpl[] = "/tmp/file_exists_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    std::ofstream(dir + "/f") << "x";
    int err = -1;
    EXPECT_EQ(1, fioFileExists((dir + "/f").c_str(), &err));
    EXPECT_EQ(0, err);
    EXPECT_EQ(0, fioFileExists((dir + "/missing").c_str(), &err));
    EXPECT_EQ(ENOENT, err);
    EXPECT_EQ(0, fioFileExists((dir + "/f/below").c_str(), &err));
    EXPECT_EQ(ENOTDIR, err);
    EXPECT_EQ(0, fioFileExists("", &err));
    EXPECT_EQ(ENOENT, err);
    EXPECT_EQ(0, fioFileExists(nullptr, nullptr));
    unlink((dir + "/f").c_str());
    rmdir(dir.c_str());
}

TEST(DateText, TimeOfDayWithTheFormatsSeparator) {
    nfDate d{};
    d.hour = 7;
    d.minute = 5;
    d.second = 59;
    char out[16];
    memset(out, 'z', sizeof out);
    const char saved = time_sep;
    time_sep = ':';
    EXPECT_STREQ("07:05:59", dateNfTimeToString(&d, out));
    time_sep = '.';
    EXPECT_STREQ("07.05.59", dateNfTimeToString(&d, out));
    time_sep = saved;
    EXPECT_EQ('z', out[9]); // nothing past the terminator
}

} // namespace
