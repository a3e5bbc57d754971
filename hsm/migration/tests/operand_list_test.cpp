// The operand list of the selective migrate and recall commands: file lists
// with comments, quotes, long lines and names that are no regular files,
// and command-line operands.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hsm/common/hsm_global_cb.h"
#include "hsm/dmapi/fs_state_kept.h"
#include "hsm/migration/operand_list.h"
#include "messages/message_catalogue.h"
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
