// The operand list of the selective migrate and recall commands: file lists
// with comments, quotes, long lines and names that are no regular files,
// and command-line operands.
#include <gtest/gtest.h>

#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fileio/back_operand.h"
#include "fileio/file_spec.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/dmapi/fs_state_kept.h"
#include "hsm/migration/operand_list.h"
#include "messages/message_catalogue.h"
#include "platform/tests/fs_test_support.h"
#include "testing/captured_output.h"
#include "testing/delta_files.h"
#include "testing/test_catalogue.h"

namespace {

class OperandList : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_EQ(0, mkdir((dir / "cat").c_str(), 0700));
        ASSERT_NO_FATAL_FAILURE(vudtest::openTestCatalogue(
            dir / "cat", "5184 \"QRM5184Z \\001M5184<%s>\\n\"\n"
                         "9219 \"QRM9219Z M9219\\n\"\n"
                         "14005 \"QRM14005Z \\001M14005<%s|%s|%s>\\n\"\n"));
        cb = HSMGlobalCB::GetHsmCB();
        cb->fileList[0] = '\0';
        cb->operands = nullptr;
        cb->operandCount = 0;
    }
    void TearDown() override {
        cb->fileList[0] = '\0';
        cb->operands = nullptr;
        cb->operandCount = 0;
        nlterm();
        destroyNlsGlobalObject();
    }
    void touch(const std::string &name) { std::ofstream(dir / name) << "data"; }
    void writeList(const std::string &text) {
        std::string path = dir / "list";
        std::ofstream(path) << text;
        ASSERT_LT(path.size(), sizeof cb->fileList);
        snprintf(cb->fileList, sizeof cb->fileList, "%s", path.c_str());
    }
    // Every item of the list and what was shown while reading it.
    std::vector<std::string> drain(HsmFileList &list, std::string *shown) {
        std::vector<std::string> items;
        *shown = vudtest::messagesOf([&] {
            for (const char *item; (item = list.getNextItem()) != nullptr;)
                items.push_back(item);
        });
        return items;
    }

    vudtest::TempDir dir;
    HSMGlobalCB *cb = nullptr;
};

TEST_F(OperandList, FileListYieldsRegularFilesAndReportsTheRest) {
    touch("a");
    touch("with blank");
    touch("c");
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0700));
    ASSERT_EQ(0, symlink((dir / "a").c_str(), (dir / "link").c_str()));
    std::string text;
    text += "* a comment\n";
    text += "   * an indented comment\n";
    text += "\n   \t\n";
    text += dir / "a";
    text += "   the rest of the line is ignored\n";
    text += "\"" + (dir / "with blank") + "\"\n";
    text += (dir / "sub") + "\n";             // directory: 5184
    text += (dir / "link") + "\n";            // link: 5184, not followed
    text += (dir / "missing") + "\n";         // 14005 and 9219
    text += "\"" + (dir / "c") + "\n";        // open quote: 5184 with the line
    text += "'" + (dir / "c") + "'\r\n";      // carriage return removed
    ASSERT_NO_FATAL_FAILURE(writeList(text));

    HsmFileList list;
    EXPECT_EQ(0, list.init());
    EXPECT_EQ(0, list.isEmpty());
    std::string shown;
    std::vector<std::string> items = drain(list, &shown);
    EXPECT_EQ((std::vector<std::string>{dir / "a", dir / "with blank", dir / "c"}), items);
    std::string expected = "M5184<" + (dir / "sub") + ">\n" + "M5184<" + (dir / "link") + ">\n" +
                           "M14005<" + (dir / "missing") + "||>\nM9219\n" + "M5184<\"" +
                           (dir / "c") + ">\n";
    EXPECT_EQ(expected, shown);
    // Once exhausted, it stays exhausted.
    EXPECT_EQ(nullptr, list.getNextItem());
    EXPECT_EQ(nullptr, list.getNextItem());
}

TEST_F(OperandList, LinesUpToTheBufferAreReadAndLongerOnesAreRefusedWhole) {
    // A name of 1279 bytes fills the line buffer exactly.  A longer line is
    // refused as a whole: its tail (here the name of a real file) is never
    // taken for an operand, not even after a comment.
    touch("tail");
    std::string longName = dir / "";
    longName += std::string(1279 - longName.size(), 'n');
    ASSERT_EQ(1279u, longName.size());
    std::string padding(1279, ' ');
    std::string text = longName + "\n";
    text += "x" + padding + (dir / "tail") + "\n";
    text += "*" + padding + (dir / "tail") + "\n";
    text += (dir / "tail") + "\n";
    ASSERT_NO_FATAL_FAILURE(writeList(text));
    HsmFileList list;
    std::string shown;
    std::vector<std::string> items = drain(list, &shown);
    EXPECT_EQ((std::vector<std::string>{dir / "tail"}), items);
    // The 1279-byte name is no file (too long a name for the file system):
    // reported, and so is the line that does not fit.
    EXPECT_NE(std::string::npos, shown.find("M5184<" + longName + ">")) << shown;
    EXPECT_NE(std::string::npos, shown.find("M5184<x   ")) << shown;
    EXPECT_EQ(std::string::npos, shown.find("M5184<*")) << shown;
}

TEST_F(OperandList, CommandLineOperandsComeUnchangedAndAreIgnoredBesideAFileList) {
    char op1[] = "/srv/hsmvol1/*.dat";
    char op2[] = "/no/such/dir";
    std::string longOperand(1500, 'x');
    char *operands[] = {op1, op2, &longOperand[0]};
    cb->operands = operands;
    cb->operandCount = 3;
    {
        HsmFileList list;
        EXPECT_EQ(0, list.init());
        EXPECT_EQ(0, list.isEmpty());
        std::string shown;
        std::vector<std::string> items = drain(list, &shown);
        ASSERT_EQ(3u, items.size());
        EXPECT_EQ(op1, items[0]);
        EXPECT_EQ(op2, items[1]);
        // Kept as far as the buffer reaches: still too long for the caller.
        EXPECT_EQ(std::string(1279, 'x'), items[2]);
        EXPECT_EQ("", shown);
        EXPECT_EQ(nullptr, list.getNextItem());
    }
    touch("only");
    ASSERT_NO_FATAL_FAILURE(writeList((dir / "only") + "\n"));
    HsmFileList list;
    std::string shown;
    EXPECT_EQ((std::vector<std::string>{dir / "only"}), drain(list, &shown));
    cb->operandCount = 0;
    EXPECT_EQ(0, list.isEmpty());
    cb->fileList[0] = '\0';
    EXPECT_EQ(1, list.isEmpty());
}

TEST_F(OperandList, AnUnreadableFileListFailsInitAndEndsTheList) {
    snprintf(cb->fileList, sizeof cb->fileList, "%s", (dir / "absent").c_str());
    HsmFileList list;
    EXPECT_EQ(HSM_FILELIST_UNREADABLE, list.init());
    EXPECT_EQ(0, list.isEmpty());
    EXPECT_EQ(nullptr, list.getNextItem());
    // An empty file list is no error, only no operand.
    ASSERT_NO_FATAL_FAILURE(writeList(""));
    HsmFileList empty;
    EXPECT_EQ(0, empty.init());
    EXPECT_EQ(0, empty.init());
    EXPECT_EQ(nullptr, empty.getNextItem());
}

} // namespace

namespace {

// The kept operand check serves the same file system for less than the
// prepare's bound only; anything else asks again.
// A line's file removed after the read-ahead looked at it is refused in
// its turn; a line the list looked at just before its turn (nextIsQuiet)
// is taken as looked at.  Only the file list's own lines count as listed.
TEST_F(OperandList, AFileRemovedAfterItsLineWasReadAheadIsRefusedInItsTurn) {
    touch("a");
    touch("b");
    touch("c");
    writeList(dir / "a" + "\n" + dir / "b" + "\n" + dir / "c" + "\n");
    HsmFileList list;
    ASSERT_EQ(0, list.init());
    ASSERT_STREQ((dir / "a").c_str(), list.getNextItem());
    EXPECT_TRUE(list.lastIsListedFile());
    EXPECT_EQ((std::vector<std::string>{dir / "b", dir / "c"}), list.peekNames(5));
    ASSERT_EQ(0, unlink((dir / "b").c_str()));
    EXPECT_FALSE(list.nextIsQuiet());
    std::string shown;
    std::vector<std::string> rest = drain(list, &shown);
    EXPECT_EQ((std::vector<std::string>{dir / "c"}), rest);
    EXPECT_NE(std::string::npos, shown.find("M14005<" + dir / "b")) << shown;

    cb->fileList[0] = '\0';
    char one[] = "/no/such/operand";
    char *operands[] = {one};
    cb->operands = operands;
    cb->operandCount = 1;
    HsmFileList named;
    ASSERT_STREQ(one, named.getNextItem());
    EXPECT_FALSE(named.lastIsListedFile());
}

// The parse kept for the next operands of a directory gives what each
// operand's own parse gives; what may differ is parsed.
TEST_F(OperandList, AKeptParseServesTheDirectoryOfItsOperandAsItsOwnParse) {
    touch("a");
    touch("b");
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0700));
    std::ofstream(dir / "sub" + "/c") << "data";
    struct Case {
        std::string operand;
        bool kept;
    } cases[] = {
        {dir / "a", false},            // the first
        {dir / "b", true},             // the same directory
        {dir / "gone", true},          // a name the directory does not hold
        {dir / "sub" + "/c", false},   // another directory
        {dir / "a", false},            // back again
        {dir / "*", false},            // a wildcard
        {dir / "." + "/b", false},     // a dot entry
        {dir / "sub" + "/../a", false},
        {dir / "", false},             // no name
        {"relative", false},
        {dir / "b", false},            // after the ones above: parsed again
        {dir / "a", true},
    };
    OperandParse parses;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operand);
        int prc = -1, own = -1;
        fileSpec_t *got = parses.parse(c.operand.c_str(), &prc);
        EXPECT_EQ(c.kept, parses.lastWasKept());
        fileSpec_t *want = parseBackOperand(c.operand.c_str(), &own, 0, 1);
        EXPECT_EQ(own, prc);
        ASSERT_EQ(want == nullptr, got == nullptr);
        if (want != nullptr) {
            EXPECT_STREQ(want->fs, got->fs);
            EXPECT_STREQ(want->hl, got->hl);
            EXPECT_STREQ(want->ll, got->ll);
            EXPECT_EQ(want->fsBasicType, got->fsBasicType);
            EXPECT_EQ(want->bIsFSCaseSensitive, got->bIsFSCaseSensitive);
        }
        fmDeleteFileSpec(got);
        fmDeleteFileSpec(want);
    }
    // Not beyond the bound the file system's check is kept for.
    int prc = 0;
    fmDeleteFileSpec(parses.parse((dir / "b").c_str(), &prc));
    EXPECT_TRUE(parses.lastWasKept());
    usleep((DMI_FS_STATE_KEPT_MS + 20) * 1000);
    fmDeleteFileSpec(parses.parse((dir / "a").c_str(), &prc));
    EXPECT_FALSE(parses.lastWasKept());
}

// A mount on a file of the directory, or one made after the parse was kept,
// is not taken from the kept parse: such an operand is parsed (and gets the
// file space the thread's file-system list gives it).
TEST_F(OperandList, AKeptParseGivesWayToAMount) {
    touch("a");
    touch("b");
    touch("c");
    FS_RUN_IN_CHILD(fstest::MOUNT_NS, [&] {
        if (mount((dir / "a").c_str(), (dir / "b").c_str(), nullptr, MS_BIND, nullptr) != 0)
            fstest::skipChild(std::string("no bind mount: ") + strerror(errno));
        // The operand's parse was (not) the kept one's, and as its own.
        auto check = [&](OperandParse &parses, const std::string &operand, bool kept) {
            SCOPED_TRACE(operand);
            int prc = 0, own = 0;
            fileSpec_t *spec = parses.parse(operand.c_str(), &prc);
            fileSpec_t *alone = parseBackOperand(operand.c_str(), &own, 0, 1);
            EXPECT_EQ(kept, parses.lastWasKept());
            EXPECT_NE(nullptr, spec);
            EXPECT_NE(nullptr, alone);
            if (spec != nullptr && alone != nullptr) {
                EXPECT_STREQ(alone->fs, spec->fs);
                EXPECT_STREQ(alone->ll, spec->ll);
            }
            fmDeleteFileSpec(spec);
            fmDeleteFileSpec(alone);
        };
        OperandParse parses, again;
        check(parses, dir / "a", false);
        check(parses, dir / "c", true);
        check(parses, dir / "b", false); // a mount point
        check(again, dir / "a", false);
        if (mount((dir / "a").c_str(), (dir / "c").c_str(), nullptr, MS_BIND, nullptr) != 0)
            fstest::skipChild(std::string("no bind mount: ") + strerror(errno));
        check(again, dir / "c", false); // the table changed
    });
}

TEST(FsCheckKept, AKeptCheckServesItsFileSystemWithinTheBoundOnly) {
    struct Case {
        const char *what;
        const char *fs;
        long long after; // ms after the keep
        bool holds;
    } cases[] = {
        {"the same file system at once", "/fs1", 0, true},
        {"the same a moment before the bound", "/fs1", DMI_FS_STATE_KEPT_MS - 1, true},
        {"the same at the bound", "/fs1", DMI_FS_STATE_KEPT_MS, false},
        {"a clock gone back", "/fs1", -1, false},
        {"another file system", "/fs2", 0, false},
        {"a name that begins the same", "/fs10", 0, false},
        {"no name", nullptr, 0, false},
    };
    for (const Case &c : cases) {
        FsCheckKept kept;
        EXPECT_FALSE(kept.holds("/fs1", 5000)) << "nothing kept yet";
        kept.keep("/fs1", 5000);
        EXPECT_EQ(c.holds, kept.holds(c.fs, 5000 + c.after)) << c.what;
        kept.forget();
        EXPECT_FALSE(kept.holds("/fs1", 5000)) << c.what << ": forgotten";
    }
}

} // namespace
