// Hex dump, sorted name lists, predicates, the owner and mode of
// space-management files, and the migration helpers the common code uses.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/memory_pools.h"
#include "hsm/common/file_owner.h"
#include "hsm/common/hsm_utils.h"
#include "hsm/migration/migration_helpers.h"

namespace {

// Checks small helpers against fixed inputs and exact results: text dumps, sorted lists in a
// memory pool, predicates, file ownership, and parsing of option words. The tests share no state
// and may run in any order. The dump tests pin the layout byte by byte, because the size a caller
// must provide follows from it. The ownership test changes a real temporary file and is skipped
// without root or without the expected user and group.
TEST(DumpHex, OneLineOfThreeBytes) {
    const char data[] = {0x41, 0x00, static_cast<char>(0xFF)};
    char out[80];
    ASSERT_EQ(1, DumpHex(data, out, 3, sizeof out));
    std::string expected = std::string("0000000: ") + "41 00 FF " + std::string(41, ' ') + "  " +
                           "A.." + std::string(13, ' ') + "\n";
    // 9 for the offset, 50 for the hex column, 2 blanks, 16 for the text column and the newline
    // make 78; the terminator brings the room needed to 79.
    EXPECT_EQ(78u, strlen(out));
    EXPECT_EQ(expected, out);
}

TEST(DumpHex, SeventeenBytesNeed157) {
    char data[17];
    for (int i = 0; i < 17; i++)
        data[i] = static_cast<char>('a' + i);
    char out[200];
    // Two lines of 78 and one terminator. A short last line is padded to full width, which is why
    // 1 byte and 16 bytes both need 79.
    EXPECT_EQ(157u, CalcDumpHexSize(17));
    // One byte too few gives 0, yet the lines that fit stay in the buffer, so a caller can't take
    // a filled buffer for success.
    EXPECT_EQ(0, DumpHex(data, out, 17, 156));
    EXPECT_EQ(78u, strlen(out)); // the first line only
    EXPECT_EQ(1, DumpHex(data, out, 17, 157));
    EXPECT_EQ(156u, strlen(out));
    // The second line starts at 78 with offset 0x10, and its one byte is 'a' + 16 = 'q' = 0x71.
    EXPECT_EQ(0, strncmp(out + 78, "0000010: 71 ", 12));
    EXPECT_EQ(79u, CalcDumpHexSize(16));
    EXPECT_EQ(79u, CalcDumpHexSize(1));
}

TEST(DumpHex, HyphenBeforeTheNinthByteAndEdgeCases) {
    const char data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    char out[80];
    ASSERT_EQ(1, DumpHex(data, out, 9, sizeof out));
    // Eight bytes take 24 characters, then "- " and "09 " bring the compared stretch to 29.
    EXPECT_EQ(0, strncmp(out + 9, "01 02 03 04 05 06 07 08 - 09 ", 29)) << out;
    EXPECT_EQ(0, DumpHex(nullptr, out, 1, sizeof out));
    EXPECT_EQ(0, DumpHex(data, out, 1, 78));
    // With no data the only need is one byte for the terminator; the 'x' shows that it is really
    // written.
    out[0] = 'x';
    EXPECT_EQ(1, DumpHex(data, out, 0, 1));
    EXPECT_EQ('\0', out[0]);
}

TEST(SortedLists, EqualNamesGoBeforeTheirKin) {
    int pool = VUDP_CREATE(4);
    ASSERT_GE(pool, 0);
    S_simpleLL *head = nullptr;
    const char *names[] = {"b", "a", "c", "a"};
    const char *nodesByInsert[4] = {};
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(0, smInsertSortedLL(pool, &head, names[i]));
        for (S_simpleLL *n = head; n; n = n->next)
            if (strcmp(n->name, names[i]) == 0) {
                nodesByInsert[i] = n->name;
                break;
            }
    }
    std::string order;
    for (S_simpleLL *n = head; n; n = n->next)
        order += n->name;
    EXPECT_EQ("aabc", order);
    EXPECT_EQ(nodesByInsert[3], head->name); // the second "a" comes first

    // Here the data hangs off each name as a list of its own, so one insertion leaves a single
    // data node with no successor.
    S_simpleLLWData *withData = nullptr;
    ASSERT_EQ(0, smInsertSortedLLWData(pool, &withData, "y", "data-y"));
    ASSERT_EQ(0, smInsertSortedLLWData(pool, &withData, "x", "data-x"));
    EXPECT_STREQ("x", withData->name);
    EXPECT_STREQ("data-x", withData->data->name);
    EXPECT_EQ(nullptr, withData->data->next);
    EXPECT_STREQ("data-y", withData->next->data->name);
    // The lists were built with this pool, so it goes only after the last check that reads their
    // nodes.
    VUDP_DESTROY(pool);
}

TEST(Predicates, NumbersPathsAndRoot) {
    // One leading sign is passed over and the rest must be digits; no digits at all still counts,
    // so "+" and "" give 1.
    for (const char *yes : {"-12", "+", "", "007"})
        EXPECT_EQ(1, isnum(yes)) << yes;
    for (const char *no : {"1a", " 1", "--1"})
        EXPECT_EQ(0, isnum(no)) << no;
    struct Row {
        const char *path, *prefix;
        int result;
    };
    // A prefix has to end where a path component ends: "/fs" covers "/fs/dir" but not "/fsx", and
    // "/fs/" does not cover "/fs" itself.
    for (const Row &r : {Row{"/fs/dir", "/fs", 1}, Row{"/fsx", "/fs", 0}, Row{"/fs", "/fs/", 0},
                         Row{"/fs/a", "/fs/", 1}, Row{"/fs", "/fs", 1}, Row{"/x", "", 1}})
        EXPECT_EQ(r.result, issubpath(r.path, r.prefix)) << r.path << " " << r.prefix;
    EXPECT_EQ(getuid() == 0 ? 1 : 0, isRootUser());
    EXPECT_EQ(0, OSFSTabRemoveFSM("/fs"));
}

TEST(FileOwner, FilesGoToBinWithTheirMode) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving files away needs root";
    struct passwd *pw = getpwnam(FILE_OWNER);
    struct group *gr = getgrnam(FILE_GROUP);
    if (pw == nullptr || gr == nullptr)
        GTEST_SKIP() << "this system has no user or group bin";
    EXPECT_EQ(pw->pw_uid, getDefaultUID());
    EXPECT_EQ(gr->gr_gid, getDefaultGID());

    char path[] = "/tmp/vudownerXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, changeFileStat(path, -1, 0640));
    struct stat st;
    ASSERT_EQ(0, stat(path, &st));
    EXPECT_EQ(pw->pw_uid, st.st_uid);
    EXPECT_EQ(gr->gr_gid, st.st_gid);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    // Mode 0 changes only the owner; by descriptor.
    ASSERT_EQ(0, fchown(fd, 0, 0));
    // A null path makes the descriptor count. The file was just given to 0:0, so the owner seen
    // next must come from this call, while 0640 remains from the earlier one.
    ASSERT_EQ(0, changeFileStat(nullptr, fd, 0));
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(pw->pw_uid, st.st_uid);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    close(fd);
    unlink(path);
    EXPECT_EQ(-1, changeFileStat(path, -1, 0600)); // gone: the owner change fails
}

TEST(FileOwner, HiddenDirectoryName) {
    char buffer[64];
    EXPECT_STREQ("/srv/hsmvol1/.Tarnwell", vudFSNameToTarnwellDir("/srv/hsmvol1", buffer));
    // Eight bytes hold seven characters and the terminator, so the name is cut without any error,
    // even before the directory part is reached.
    char small[8];
    EXPECT_STREQ("/srv/hs", vudFSNameToTarnwellDir("/srv/hsmvol1", small));
}

TEST(MigrationHelpers, WordsStubSize) {
    char text[] = "  one\ttwo # three";
    char *cursor = text, *word = nullptr;
    ASSERT_EQ(1, getString(&cursor, &word));
    EXPECT_STREQ("one", word);
    ASSERT_EQ(1, getString(&cursor, &word));
    EXPECT_STREQ("two", word);
    // The '#' ends the line for the parser: "three" is not returned, and 0 says there are no more
    // words.
    EXPECT_EQ(0, getString(&cursor, &word));
    // Starting from 99 shows that the 0 is stored by the call.
    unsigned size = 99;
    EXPECT_EQ(0, getStubSizeDefault("/fs", &size));
    EXPECT_EQ(0u, size);
}

} // namespace
