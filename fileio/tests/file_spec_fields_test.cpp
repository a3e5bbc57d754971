// The file specification: defaults, copies and their pools, case
// sensitivity, the field setters and the small helpers beside them.
#include "fileio/file_spec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fileio/corr_entry.h"
#include "fileio/date_text.h"
#include "fileio/vol_spec.h"
#include "foundation/dates.h"
#include "foundation/linked_list.h"
#include "foundation/memory_pools.h"
#include "messages/display_formats.h"

namespace {

// Checks file and volume specifications: the values a new record starts with, how copies are made,
// what the setters do to the text they are given, and what comes back for a null record. A file
// specification lives in a memory pool, and deleting it destroys that pool, so records sharing a
// pool get one delete between them. The guard here makes that delete at the end of a scope, and
// copying a guard would delete twice. A copy placed in its source's or the caller's pool is
// deleted by hand. The last test, on the text of a time of day, stands apart.
struct SpecGuard {
    fileSpec_t *spec;
    explicit SpecGuard(fileSpec_t *s) : spec(s) {}
    ~SpecGuard() { fmDeleteFileSpec(spec); }
};

TEST(FileSpec, NewSpecifationHasTheDefaults) {
    SpecGuard g(fmNewFileSpec("/fs", nullptr, "/name"));
    fileSpec_t *s = g.spec;
    ASSERT_NE(nullptr, s);
    EXPECT_GT(s->memPool, 0);
    EXPECT_STREQ("/fs", s->fs);
    EXPECT_STREQ("", s->hl);
    EXPECT_STREQ("/name", s->ll);
    EXPECT_EQ('/', s->dirDelimiter);
    EXPECT_STREQ("/", s->dirDelimiterStr);
    EXPECT_STREQ("/", s->volDelimiter);
    EXPECT_EQ('\\', s->srvDelimiter);
    EXPECT_STREQ("\\", s->srvDelimiterStr);
    EXPECT_EQ(FS_TSA_LOCAL, s->tsaType);
    EXPECT_EQ(1, s->bMntPnt);
    EXPECT_EQ(0xFFFFu, s->fsBasicType);
    EXPECT_EQ(1, s->bIsFSCaseSensitive);
    EXPECT_EQ(1, s->bJournalNotify);
    EXPECT_EQ(2u, s->objOperType);
    EXPECT_EQ(1, s->senderTypeCode);
    EXPECT_EQ(2, s->objDest);
    // The flags are or-ed, so zero means that none is set: a new record has no composed name
    // cached yet.
    EXPECT_EQ(0, s->bFullNameValid | s->bFullPathValid | s->bNtwFullNameValid);
    // These start as empty texts, not null, and can be read without a check; the three pointers
    // after them do start as null.
    for (const char *text : {s->aggrName, s->volume, s->serverName, s->targetService,
                             s->altPathName, s->newFileName, s->virtualFSName, s->fsServerCorr,
                             s->clientEncrKey, s->virtualHLName, s->ntdsPath})
        EXPECT_STREQ("", text);
    EXPECT_EQ(nullptr, s->macHfsFsName);
    EXPECT_EQ(nullptr, s->volNameAlias);
    EXPECT_EQ(nullptr, s->corrEntry);
    EXPECT_EQ(0, fmDeleteFileSpec(nullptr));
}

TEST(FileSpec, WideFormConvertsTheNames) {
    SpecGuard g(fmNewFileSpec(L"/fs", L"/dir", nullptr));
    ASSERT_NE(nullptr, g.spec);
    EXPECT_STREQ("/fs", g.spec->fs);
    EXPECT_STREQ("/dir", g.spec->hl);
    EXPECT_STREQ("", g.spec->ll);
}

TEST(FileSpec, CopyLivesInTheSourcesPoolAndDupInItsOwn) {
    fileSpec_t *source = fmNewFileSpec("/fs", "/a", "/b");
    // Saved now, because source cannot be read any more once its pool is gone.
    const int pool = source->memPool;
    fileSpec_t *dup = fmFileSpecDup(source);
    fileSpec_t *copy = fmCopyFileSpec(source);
    ASSERT_NE(nullptr, dup);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(pool, copy->memPool);
    EXPECT_NE(pool, dup->memPool);
    // Deleting the copy destroys the pool the source lives in.
    fmDeleteFileSpec(copy);
    EXPECT_EQ(-1, mpStatus(pool));
    // The duplicate outlives it.
    EXPECT_STREQ("/fs/a/b", fmGetFullName(dup));
    fmDeleteFileSpec(dup);
    EXPECT_EQ(nullptr, fmCopyFileSpec(nullptr));
    EXPECT_EQ(nullptr, fmMPCopyFileSpec(-1, dup));
}

TEST(FileSpec, DupTakesEverythingOverCopyGoesThroughTheSetters) {
    SpecGuard g(fmNewFileSpec("/fs", "/a", "/b"));
    fileSpec_t *s = g.spec;
    // Has to be set before the copy is made: with this type the setter that the copy goes through
    // leaves the trailing '/' of the volume alone.
    fmSetTsaType(s, FS_TSA_NDS);
    // Stored raw so that the copy's setter rules show.
    s->volume = mpStrDup(s->memPool, "/vol/");
    s->serverName = mpStrDup(s->memPool, "/SRV");
    s->driveLetter = 'c';
    fmSetVolNameAlias(s, "/alias");
    fmSetActualVolName(s, "/real"); // kept only while the alias is on
    // Builds the cached full name, so that there is a valid one to carry over.
    ASSERT_NE(nullptr, fmGetFullName(s));
    LinkedList_t *names = new_LinkedList(nullptr, s->memPool);
    llInsertAtBottom(names, mpStrDup(s->memPool, "one"));
    s->nameList = names;
    s->volStatusBits = 7;

    SpecGuard dup(fmFileSpecDup(s));
    ASSERT_NE(nullptr, dup.spec);
    EXPECT_STREQ("/vol/", dup.spec->volume);
    EXPECT_STREQ("/SRV", dup.spec->serverName);
    EXPECT_EQ(1, dup.spec->bFullNameValid);
    // Equal text at another address: dup lives in its own pool and must not point into the
    // source's.
    EXPECT_NE(s->fullName, dup.spec->fullName);
    EXPECT_STREQ(s->fullName, dup.spec->fullName);
    EXPECT_STREQ("/real", dup.spec->actualVolName);
    ASSERT_NE(nullptr, dup.spec->nameList);
    EXPECT_NE(names, dup.spec->nameList);
    EXPECT_STREQ("one", (const char *)llGetData(dup.spec->nameList,
                                                llGetNextItem(dup.spec->nameList, nullptr)));
    EXPECT_EQ(0u, dup.spec->volStatusBits);

    int pool = VUDP_CREATE(1);
    fileSpec_t *copy = fmMPCopyFileSpec(pool, s);
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("/vol/", copy->volume); // tsaType 6 keeps the trailing '/'
    EXPECT_STREQ("SRV", copy->serverName);
    EXPECT_EQ('C', copy->driveLetter);
    EXPECT_EQ(1, copy->bFullNameValid);
    EXPECT_STREQ(s->fullName, copy->fullName);
    // The copy loses the actual name but keeps the alias, whereas dup above has the actual name as
    // well.
    EXPECT_EQ(nullptr, copy->actualVolName);
    EXPECT_STREQ("/alias", copy->volNameAlias);
    EXPECT_EQ(0u, copy->volStatusBits);
    fmDeleteFileSpec(copy); // destroys the caller's pool
    EXPECT_EQ(-1, mpStatus(pool));
}

TEST(FileSpec, CaseSensitivityByAccessTypeAndNameSpace) {
    SpecGuard g(fmNewFileSpec("/fs", "", ""));
    fileSpec_t *s = g.spec;
    // With the flag at 0, a result of 1 in the table can come from the access type and name space
    // alone.
    fmSetFSCaseSensitivity(s, 0);
    struct Case {
        uint16_t tsaType;
        uint32_t nameSpace;
        int expected;
    };
    // Name space 2 is case-sensitive under type 0 but not under type 9, where the flag decides, as
    // it does for name space 11.
    const Case cases[] = {
        {0, 2, 1},  {0, 0, 0},           {0, 1, 0}, {0, 3, 0},
        {0, 10, 0}, {0, 11, 0 /*flag*/}, {9, 2, 0 /*flag*/},
    };
    for (const Case &c : cases) {
        s->tsaType = c.tsaType;
        s->nameSpace = c.nameSpace;
        EXPECT_EQ(c.expected, fmIsCaseSensitive(s)) << c.tsaType << "/" << c.nameSpace;
    }
    // tsaType is still 9 from the last row; with the flag now 1 the answer turns to 1.
    fmSetFSCaseSensitivity(s, 1);
    s->nameSpace = 11;
    EXPECT_EQ(1, fmIsCaseSensitive(s));
    _CorrCInfo entry{0xFFFF, 0};
    fmSetFSCaseSensitivity(s, &entry);
    EXPECT_EQ(0, fmGetbIsCaseSensitive(s));
}

TEST(FileSpecFields, StringSettersCopyAndClearTheirCaches) {
    using Setter = int (*)(fileSpec_t *, const char *);
    struct Case {
        const char *name;
        Setter set;
        char *fileSpec_t::*field;
        bool fullName, fullPath, ntw; // caches cleared
    };
    // The file space and the path are part of all three composed names. The file name is not in
    // the full path, and volume, server and agent count for the NTW name alone. A setter clears
    // just the caches its text goes into.
    const Case cases[] = {
        {"fs", fmSetFileSpace, &fileSpec_t::fs, true, true, true},
        {"hl", fmSetPathName, &fileSpec_t::hl, true, true, true},
        {"ll", fmSetFileName, &fileSpec_t::ll, true, false, true},
        {"volume", fmSetVolume, &fileSpec_t::volume, false, false, true},
        {"server", fmSetNTWServer, &fileSpec_t::serverName, false, false, true},
        {"agent", fmSetNTWAgent, &fileSpec_t::targetService, false, false, true},
        {"alt hl", fmSetAltPathName, &fileSpec_t::altPathName, false, false, false},
        {"new ll", fmSetNewFileName, &fileSpec_t::newFileName, false, false, false},
        {"aggr", fmSetAggrName, &fileSpec_t::aggrName, false, false, false},
        {"corr", fmSetFsServerCorr, &fileSpec_t::fsServerCorr, false, false, false},
        {"vfs", fmSetVirtualFSName, &fileSpec_t::virtualFSName, false, false, false},
        {"vhl", fmSetVirtualHLName, &fileSpec_t::virtualHLName, false, false, false},
        {"ntds", fmSetNTDSPath, &fileSpec_t::ntdsPath, false, false, false},
        {"actual", fmSetActualVolName, &fileSpec_t::actualVolName, false, false, false},
        {"alias", fmSetVolNameAlias, &fileSpec_t::volNameAlias, false, false, false},
    };
    for (const Case &c : cases) {
        SpecGuard g(fmNewFileSpec("/fs", "/d", "/f"));
        // All three caches are filled first; otherwise their flags would be 0 before the setter
        // ran and would prove nothing.
        ASSERT_NE(nullptr, fmGetFullName(g.spec));
        ASSERT_NE(nullptr, fmGetFullPath(g.spec));
        ASSERT_NE(nullptr, fmGetNTWFullName(g.spec));
        char text[] = "text";
        EXPECT_EQ(0, c.set(g.spec, text)) << c.name;
        text[0] = 'X'; // the record holds its own copy
        EXPECT_STREQ("text", g.spec->*c.field) << c.name;
        EXPECT_EQ(c.fullName, g.spec->bFullNameValid == 0) << c.name;
        EXPECT_EQ(c.fullPath, g.spec->bFullPathValid == 0) << c.name;
        EXPECT_EQ(c.ntw, g.spec->bNtwFullNameValid == 0) << c.name;
        // Null clears to an empty text, even for the alias, which is null in a new record.
        EXPECT_EQ(0, c.set(g.spec, nullptr)) << c.name;
        EXPECT_STREQ("", g.spec->*c.field) << c.name;
    }
}

TEST(FileSpecFields, SetterRulesForSlashesLettersAndEmptyTexts) {
    SpecGuard g(fmNewFileSpec("/fs", "", ""));
    fileSpec_t *s = g.spec;
    fmSetVolume(s, "/vol/");
    EXPECT_STREQ("/vol", s->volume);
    fmSetTsaType(s, FS_TSA_NDS);
    fmSetVolume(s, "/vol/");
    EXPECT_STREQ("/vol/", s->volume);
    fmSetVolume(s, "");
    EXPECT_STREQ("", s->volume);
    // The type is still FS_TSA_NDS here, yet the trailing '/' goes: this setter does not make the
    // exception that fmSetVolume makes.
    fmSetActualVolume(s, "/real/");
    EXPECT_STREQ("/real", s->actualVolume);

    fmSetNTWServer(s, "/SRV");
    EXPECT_STREQ("SRV", s->serverName);
    // The variant that takes a pool stores the name as given, with its leading '/'.
    fmMPSetNTWServer(s->memPool, s, "/SRV");
    EXPECT_STREQ("/SRV", s->serverName);
    fmSetNTWAgent(s, "//AG");
    EXPECT_STREQ("/AG", s->targetService); // one '/' only

    fmSetMacHfsFsName(s, "hfs");
    EXPECT_STREQ("hfs", s->macHfsFsName);
    // An empty text becomes null for this field but stays an empty text for the encryption key.
    fmSetMacHfsFsName(s, "");
    EXPECT_EQ(nullptr, s->macHfsFsName);
    fmSetClientEncrKey(s, "");
    EXPECT_STREQ("", s->clientEncrKey);

    fmSetDriveLetter(s, 'c');
    EXPECT_EQ('C', s->driveLetter);
    EXPECT_EQ(0, fmSetActualDriveLetter(s, 0));
    EXPECT_EQ(0, s->actualDriveLetter);
    fmSetActualDriveLetter(s, 'd');
    EXPECT_EQ('D', s->actualDriveLetter);

    fmSetTempRawEfsFileName(s, "tmp");
    // Null is refused and the old name stays, unlike the setters in the table of the previous
    // test, which clear their field.
    EXPECT_EQ(109, fmSetTempRawEfsFileName(s, nullptr));
    EXPECT_STREQ("tmp", s->tempRawEfsFileName);
    EXPECT_EQ(109, fmSetDeltaFileName(nullptr, "x"));

    const char raw[] = "/abcdef";
    // These two take a length and need no terminator after the part: 3 characters of /abcdef are
    // /ab, and 2 from offset 3 are cd.
    fmzSetPathName(s, raw, 3);
    EXPECT_STREQ("/ab", s->hl);
    fmzSetFileName(s, raw + 3, 2);
    EXPECT_STREQ("cd", s->ll);

    fmSetDirDelimiter(s, ':');
    EXPECT_STREQ(":", s->dirDelimiterStr);
    // At most two characters are kept.
    fmSetVolDelimiter(s, "::x");
    EXPECT_STREQ("::", s->volDelimiter);
}

TEST(FileSpecFields, NullFileSpecAnswers) {
    // The code for a null record differs by setter, 102 or 109, so a caller cannot test for one
    // value.
    EXPECT_EQ(102, fmSetSnapHandle(nullptr, 1));
    EXPECT_EQ(0u, fmGetSnapHandle(nullptr));
    EXPECT_EQ(nullptr, fmGetVolNameAlias(nullptr));
    EXPECT_EQ(109, fmSetActualDriveLetter(nullptr, 'a'));
    EXPECT_EQ(109, fmSetActualVolume(nullptr, "x"));
    EXPECT_EQ(102, fmSetActualVolName(nullptr, "x"));
    EXPECT_EQ(102, fmSetVolNameAlias(nullptr, "x"));
    EXPECT_EQ(1, fmIsFileSizeChecked(nullptr));
    EXPECT_EQ(-1, fmSetFSStatusFlagBits(nullptr));
    fmSetFsCsType(nullptr, 1);
    fmSetFsBasicType(nullptr, 1);
    const char text[] = "text";
    // Both sides are pointers: a text without a server name comes back as the same address, not as
    // a copy.
    EXPECT_EQ(text, fmStripNTWServerName(text));
}

TEST(FileSpecFields, ReplacedEncryptionKeyIsWiped) {
    SpecGuard g(fmNewFileSpec("/fs", "", ""));
    ASSERT_EQ(0, fmSetClientEncrKey(g.spec, "SECRETKEY"));
    // Kept to look at the old bytes later; their memory stays in the pool until the guard deletes
    // the record.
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

TEST(VolSpec, DefaultsAndDelimitersByNamingType) {
    volSpec_t *vol = fmNewVolSpec(nullptr);
    ASSERT_NE(nullptr, vol);
    EXPECT_STREQ("", vol->fs);
    EXPECT_EQ(FS_TSA_LOCAL, vol->tsaType);
    EXPECT_EQ(1, vol->bMntPnt);
    EXPECT_EQ(1, vol->bIsFSCaseSensitive);
    fmSetVolDelimiters(vol, 8); // nothing for the local access type
    EXPECT_EQ('/', vol->dirDelimiter);
    EXPECT_STREQ("/", vol->volDelimiter);
    // The delimiters are left alone for the local type, so another type has to be set first.
    fmSetVolTsaType(vol, 0);
    struct Case {
        int namingType;
        char dir;
        const char *volDelimiter;
        int nds;
    };
    // The order matters: 3 after 8 shows that bNdsNaming is cleared again, not just set.
    for (const Case &c : {Case{1, ':', "::", 0}, Case{8, '.', ".", 1}, Case{3, '/', ":", 0}}) {
        fmSetVolDelimiters(vol, c.namingType);
        EXPECT_EQ(c.dir, vol->dirDelimiter) << c.namingType;
        EXPECT_EQ(c.dir, vol->dirDelimiterStr[0]) << c.namingType;
        EXPECT_STREQ(c.volDelimiter, vol->volDelimiter) << c.namingType;
        EXPECT_EQ(c.nds, vol->bNdsNaming) << c.namingType;
    }
    fmSetVolDriveLetter(vol, 'e');
    EXPECT_EQ('E', vol->driveLetter);
    fmSetVolMacHfsFsName(vol, "");
    EXPECT_EQ(nullptr, vol->macHfsFsName);
    EXPECT_EQ(0, fmSetVolFileSpace(vol, "/home"));
    EXPECT_STREQ("/home", vol->fs);
    fmDeleteVolSpec(vol);
    fmDeleteVolSpec(nullptr);
}

TEST(DateText, TimeOfDayWithTheFormatsSeparator) {
    nfDate d{};
    d.hour = 7;
    d.minute = 5;
    d.second = 59;
    char out[16];
    // A filler that cannot be mistaken for the terminator: eight characters and a zero use out[0]
    // to out[8], and out[9] must keep its z.
    memset(out, 'z', sizeof out);
    // time_sep is a global and is put back below. The checks in between are EXPECT, which go on
    // after a failure, so the restore is still reached.
    const char saved = time_sep;
    time_sep = ':';
    EXPECT_STREQ("07:05:59", dateNfTimeToString(&d, out));
    time_sep = '.';
    EXPECT_STREQ("07.05.59", dateNfTimeToString(&d, out));
    time_sep = saved;
    EXPECT_EQ('z', out[9]); // nothing past the terminator
}

} // namespace
