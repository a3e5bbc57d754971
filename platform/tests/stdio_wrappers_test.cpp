/*
 * Runs the file copy, open, rename, remove and print wrappers against real files in a test
 * directory and compares return values, contents and directory listings with what is expected.
 * Each file test builds its own sources through the fixture, calls a wrapper and reads the result
 * back, so a call that reports success without doing the work is noticed too. The binary and text
 * copies report in opposite ways: pkBinCopyFile gives 0 for success and a code for failure,
 * pkCopyFile gives 1 for success and 0 for failure. Umask and file-size limits belong to the
 * process, so the tests restore the first and set the second only in a forked child.
 */
#include "platform/stdio_wrappers.h"

#include "foundation/guarded_memory.h"
#include "platform/tests/file_test_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <csignal>
#include <filesystem>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class StdioFiles : public FileTestDir {
protected:
    // The names in the test directory.
    std::set<std::string> entries() {
        // Links appear under their own names and subdirectories are not entered. Comparing the
        // whole set shows a missing file as well as one left behind.
        std::set<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            names.insert(e.path().filename().string());
        return names;
    }
};

// Widens char by char without decoding, which is right only for ASCII paths such as the ones built
// here.
std::wstring wide(const std::string &s) {
    return std::wstring(s.begin(), s.end());
}

// Bytes 0..255 repeated, so a shifted or dropped block shows.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    // The i / 251 term makes equal-sized blocks differ: byte 0 is 0, but byte 4096 is 28672 + 16,
    // which is 16 modulo 256. With i * 7 alone, every 4096-byte block would be the same and a
    // swapped pair would go unnoticed.
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 7 + i / 251);
    return s;
}

TEST_F(StdioFiles, BinaryCopyIsExactForEverySize) {
    const int block = 4096;
    // Nothing, one byte, both sides of one block, exactly three blocks, and three blocks with a
    // rest of 7 bytes (12295). All are shorter than the 50000 old bytes, so any leftover would
    // show.
    for (size_t size : {0ul, 1ul, 4095ul, 4096ul, 4097ul, 3ul * 4096, 3ul * 4096 + 7}) {
        std::string from = path("src"), to = path("dst");
        std::string content = pattern(size);
        writeFile(from, content);
        writeFile(to, std::string(50000, 'o')); // a longer old target is truncated
        EXPECT_EQ(0, pkBinCopyFile(from.c_str(), to.c_str(), block)) << size;
        EXPECT_EQ(content, readFile(to)) << size;
    }
    // Block sizes above 64 KiB are taken as 64 KiB; a copy still comes out whole.
    std::string big = pattern(200000);
    writeFile(path("big"), big);
    // At 64 KiB a block, the 200000 bytes make three full blocks and a rest of 3392.
    EXPECT_EQ(0, pkBinCopyFile(path("big").c_str(), path("big2").c_str(), 1 << 20));
    EXPECT_EQ(big, readFile(path("big2")));
    // One byte is the smallest block size accepted; 0 is refused with 109 in BinaryCopyFailures.
    EXPECT_EQ(0, pkBinCopyFile(path("big").c_str(), path("big3").c_str(), 1));
    EXPECT_EQ(big, readFile(path("big3")));
}

// The copy replaces the target by a rename: a new target is 0644 less the
// umask, a replaced file keeps its permission bits, a link at the target's
// name is replaced and the file it points to stays as it was.
TEST_F(StdioFiles, BinaryCopyReplacesTheTargetByARename) {
    writeFile(path("src"), "new content");
    // With nothing masked, the mode of the new file is exactly what the copy asks for. The umask
    // holds for the whole process, so the saved one goes back before any check can leave the test.
    mode_t saved = umask(0);
    EXPECT_EQ(0, pkBinCopyFile(path("src").c_str(), path("fresh").c_str(), 4096));
    // Masks group and others: 0644 without 077 leaves 0600.
    umask(077);
    EXPECT_EQ(0, pkBinCopyFile(path("src").c_str(), path("narrow").c_str(), 4096));
    umask(saved);
    struct stat st;
    ASSERT_EQ(0, stat(path("fresh").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(path("narrow").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    writeFile(path("kept"), "old");
    ASSERT_EQ(0, chmod(path("kept").c_str(), 0640));
    ASSERT_EQ(0, stat(path("kept").c_str(), &st));
    // The old file still exists while its replacement is being written, so the two cannot share an
    // inode number. An equal number afterwards would mean the old file was written in place.
    ino_t oldInode = st.st_ino;
    EXPECT_EQ(0, pkBinCopyFile(path("src").c_str(), path("kept").c_str(), 4096));
    ASSERT_EQ(0, stat(path("kept").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_NE(oldInode, st.st_ino) << "a new file took the name";
    EXPECT_EQ("new content", readFile(path("kept")));

    writeFile(path("victim"), "not to be written");
    ASSERT_EQ(0, symlink("victim", path("link").c_str()));
    EXPECT_EQ(0, pkBinCopyFile(path("src").c_str(), path("link").c_str(), 4096));
    // lstat looks at the name itself. stat would follow a surviving link to victim, which is a
    // regular file too, and the next check would pass wrongly.
    ASSERT_EQ(0, lstat(path("link").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("new content", readFile(path("link")));
    EXPECT_EQ("not to be written", readFile(path("victim")));
    EXPECT_EQ(entries(),
              (std::set<std::string>{"fresh", "kept", "link", "narrow", "src", "victim"}));
}

TEST_F(StdioFiles, BinaryCopyReadsASourceItCannotWrite) {
    // A running program cannot be opened for writing, not even by root.
    char exe[4096];
    // readlink adds no terminator, hence the byte held back for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    EXPECT_EQ(0, pkBinCopyFile(exe, path("copy").c_str(), 65536));
    EXPECT_EQ(readFile(exe), readFile(path("copy")));
}

// The code tells where a copy stopped: 942 when a name does not open or the target is refused, 152
// when reading fails, 165 when writing fails, 109 for a zero block size or a null source.
TEST_F(StdioFiles, BinaryCopyFailures) {
    std::string from = path("src");
    writeFile(from, pattern(10000));
    EXPECT_EQ(942, pkBinCopyFile(path("missing").c_str(), path("dst").c_str(), 4096));
    EXPECT_FALSE(exists(path("dst"))) << "no target without a source";
    EXPECT_EQ(942, pkBinCopyFile(from.c_str(), path("no/dir/dst").c_str(), 4096));

    // Onto itself, directly or through a link: refused before anything is truncated.
    ASSERT_EQ(0, symlink("src", path("alias").c_str()));
    EXPECT_EQ(942, pkBinCopyFile(from.c_str(), from.c_str(), 4096));
    EXPECT_EQ(942, pkBinCopyFile(from.c_str(), path("alias").c_str(), 4096));
    // Opening the source as its own target with truncation would have emptied it before the first
    // read.
    EXPECT_EQ(pattern(10000), readFile(from));

    // Reading a directory fails after it opened.
    EXPECT_EQ(152, pkBinCopyFile(dir.c_str(), path("dst2").c_str(), 4096));
    // A device at the target's name is neither written nor replaced.
    struct stat before, after;
    if (stat("/dev/full", &before) == 0) {
        EXPECT_EQ(942, pkBinCopyFile(from.c_str(), "/dev/full", 4096));
        // The same device number before and after shows that the node is still the same device,
        // not a regular file renamed over it.
        ASSERT_EQ(0, stat("/dev/full", &after));
        EXPECT_TRUE(S_ISCHR(after.st_mode));
        EXPECT_EQ(before.st_rdev, after.st_rdev);
    }
    // A write that fails (here past the file-size limit of a child) gives
    // 165, whether it shows on a write or only on the final flush; the old
    // target stays whole and no temporary file is left.
    writeFile(path("small"), "fits the stream buffer");
    // The 10000 bytes of src fill whole blocks, so their failure can show during the copy. The 22
    // bytes of small may sit in the buffer until the flush; both exceed the 4-byte limit.
    for (const char *source : {"src", "small"}) {
        SCOPED_TRACE(source);
        writeFile(path("old"), "the old target");
        // The limit is set in a child because it would otherwise stop the test program's own later
        // writes, and an unprivileged process cannot raise a hard limit again.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // By default this signal kills the process at the limit. Ignored, it lets the write
            // return an error that the copy can report.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {4, 4};
            setrlimit(RLIMIT_FSIZE, &limit);
            // _exit skips the exit handlers and stream buffers inherited from the parent. An exit
            // status carries only eight bits: 165 passes unchanged, whereas 942 would arrive as
            // 174.
            _exit(pkBinCopyFile(path(source).c_str(), path("old").c_str(), 4096));
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(165, WEXITSTATUS(status));
        EXPECT_EQ("the old target", readFile(path("old")));
    }
    // dst2 is absent as well, so the copy that failed on reading a directory created no target.
    EXPECT_EQ(entries(), (std::set<std::string>{"alias", "old", "small", "src"}));
    EXPECT_EQ(109, pkBinCopyFile(from.c_str(), path("dst3").c_str(), 0));
    EXPECT_EQ(109, pkBinCopyFile(nullptr, path("dst3").c_str(), 4096));
}

TEST_F(StdioFiles, TextCopyKeepsEveryLine) {
    std::string longLine(1500, 'L');
    // A blank line, a 1500-character line and an unterminated last line, 1528 bytes in all. The
    // old target of 5000 bytes is longer, so a missing truncation would show.
    std::string content = "first\n\n" + longLine + "\nlast without newline";
    writeFile(path("a.txt"), content);
    writeFile(path("b.txt"), std::string(5000, 'o'));
    EXPECT_EQ(1, pkCopyFile(path("a.txt").c_str(), path("b.txt").c_str()));
    EXPECT_EQ(content, readFile(path("b.txt")));

    writeFile(path("empty"), "");
    EXPECT_EQ(1, pkCopyFile(path("empty").c_str(), path("c.txt").c_str()));
    EXPECT_EQ("", readFile(path("c.txt")));

    EXPECT_EQ(0, pkCopyFile(L"", L"")) << "empty names do not open";
    std::wstring wa = wide(path("a.txt"));
    std::wstring wd = wide(path("d.txt"));
    EXPECT_EQ(1, pkCopyFile(wa.c_str(), wd.c_str()));
    EXPECT_EQ(content, readFile(path("d.txt")));
}

TEST_F(StdioFiles, TextCopyFailures) {
    writeFile(path("a.txt"), "one\ntwo\n");
    EXPECT_EQ(0, pkCopyFile(path("missing").c_str(), path("b.txt").c_str()));
    EXPECT_FALSE(exists(path("b.txt")));
    EXPECT_EQ(0, pkCopyFile(path("a.txt").c_str(), path("no/dir/b.txt").c_str()));
    EXPECT_EQ(0, pkCopyFile(path("a.txt").c_str(), path("a.txt").c_str()));
    EXPECT_EQ("one\ntwo\n", readFile(path("a.txt")));
    EXPECT_EQ(0, pkCopyFile(dir.c_str(), path("c.txt").c_str())) << "a directory reads no lines";
    // This device opens normally but refuses the data, and so few bytes may be refused only when
    // the stream is flushed. The text copy therefore has to check more than its individual writes.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(0, pkCopyFile(path("a.txt").c_str(), "/dev/full")) << "a lost write fails";
    }
}

TEST_F(StdioFiles, OpenRenameRemove) {
    std::string a = path("a"), b = path("b");
    writeFile(a, "line one\nline two\n");
    std::wstring wa = wide(a);
    FILE *f = pkFopen(wa.c_str(), "r");
    ASSERT_NE(nullptr, f);
    // Six bytes hold five characters and the terminator, so the read stops inside the first line.
    char buf[6];
    EXPECT_EQ(buf, pkFgets(buf, sizeof buf, f));
    EXPECT_STREQ("line ", buf) << "at most size - 1 characters";
    fclose(f);

    std::wstring tooLong(1100, L'x');
    EXPECT_EQ(nullptr, pkFopen(tooLong.c_str(), "r"));
    EXPECT_EQ(ENAMETOOLONG, errno);

    f = pkFopen(b.c_str(), "w");
    ASSERT_NE(nullptr, f);
    EXPECT_GE(pkFputs("text", f), 0);
    // The wide overload returns 0 and writes nothing: "wide" does not appear in the contents
    // checked below.
    EXPECT_EQ(0, pkFputs(L"wide", f));
    EXPECT_EQ(nullptr, pkFgets((wchar_t *)nullptr, 0, f));
    EXPECT_EQ(4, pkFprintf(0, f, "%d", 1234));
    // Closing flushes the stream; before that, readFile could miss the buffered text.
    fclose(f);
    EXPECT_EQ("text1234", readFile(b));
    EXPECT_EQ(-1, pkFprintf(0, nullptr, "x"));

    EXPECT_EQ(0, pkRename(a.c_str(), path("c").c_str()));
    EXPECT_FALSE(exists(a));
    std::wstring wc = wide(path("c")), wd = wide(path("d"));
    EXPECT_EQ(0, pkRename(wc.c_str(), wd.c_str()));
    EXPECT_TRUE(exists(path("d")));
    // The 300 added characters alone exceed the 256 bytes, so the call fails before any rename and
    // d stays.
    std::wstring wlong = wd + std::wstring(300, L'y');
    EXPECT_EQ(-1, pkRename(wd.c_str(), wlong.c_str())) << "names are converted into 256 bytes";
    EXPECT_TRUE(exists(path("d")));
    EXPECT_NE(0, pkRename(path("missing").c_str(), path("e").c_str()));

    EXPECT_EQ(0, pkRemove(path("d").c_str()));
    EXPECT_NE(0, pkRemove(path("d").c_str()));
    EXPECT_EQ(0, pkLocateFile(L"x", nullptr, 0));
}

TEST(StdioPrint, BufferSizeIsHonouredWhenGiven) {
    char buf[32];
    memset(buf, '#', sizeof buf);
    // Size 8 leaves room for 7 characters and the terminator. The result is the 7 characters
    // stored, not the 12 that snprintf would report for the full text.
    EXPECT_EQ(7, pkSprintf(8, buf, "%s-%d", "abcdef", 12345));
    EXPECT_STREQ("abcdef-", buf) << "cut and terminated";
    EXPECT_EQ('#', buf[8]) << "nothing written past the size";
    // Size 0 means no size was given, so the caller must provide enough room, here 13 of 32 bytes.
    // 0xFFFFFFFF below also lets the whole text through.
    EXPECT_EQ(12, pkSprintf(0, buf, "%s-%d", "abcdef", 12345));
    EXPECT_STREQ("abcdef-12345", buf);
    EXPECT_EQ(12, pkSprintf(0xFFFFFFFFu, buf, "%s-%d", "abcdef", 12345));
    EXPECT_EQ(12, pkSprintf(sizeof buf, buf, "%s-%d", "abcdef", 12345));

    wchar_t wbuf[16];
    EXPECT_EQ(5, pkSprintf(16, wbuf, L"%ls%d", L"ab", 123));
    EXPECT_STREQ(L"ab123", wbuf);
    // A cut wide text gives -1, unlike the narrow form, which returns the shortened length.
    EXPECT_EQ(-1, pkSprintf(4, wbuf, L"%ls%d", L"ab", 123));
    EXPECT_EQ(L'\0', wbuf[3]) << "terminated even when cut";
    EXPECT_EQ(5, pkSprintf(0, wbuf, L"%ls%d", L"ab", 123));
}

// Bit 0 of the flags belongs to the first conversion, bit 1 to the second and so on. Conversions
// that cannot be widened still use up a bit: flags 3 on "%d %c %s" spends bit 0 on %d, widens %c
// and leaves %s. "%%" uses none, and an existing l is not doubled.
TEST(StdioPrint, ScanstrWidensTheFlaggedConversions) {
    struct Case {
        unsigned flags;
        const wchar_t *in;
        const wchar_t *out;
    } cases[] = {
        {1, L"%s", L"%ls"},
        {0, L"%s %c", L"%s %c"},
        {2, L"%s %s", L"%s %ls"},
        {3, L"%d %c %s", L"%d %lc %s"},
        {0xFFFFFFFF, L"%5.2f %s %c %x", L"%5.2f %ls %lc %x"},
        {1, L"[%-10s]", L"[%-10ls]"},
        {1, L"100%% %s", L"100%% %ls"},
        {2, L"%ld %s", L"%ld %ls"},
        {1, L"%ls", L"%ls"},
        {1, L"tail %", L"tail %"},
        {1, L"%5", L"%5"},
        {1, L"", L""},
    };
    for (const auto &c : cases) {
        wchar_t *out = scanstr(c.flags, c.in);
        ASSERT_NE(nullptr, out);
        EXPECT_STREQ(c.out, out) << "flags " << c.flags;
        // The result belongs to the caller, even for an empty format.
        VUD_FREE(out);
    }
    EXPECT_EQ(nullptr, scanstr(1, nullptr));
}

} // namespace
