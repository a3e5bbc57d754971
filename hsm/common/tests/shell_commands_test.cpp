// Shell commands run in real child processes, and the line and number
// parsers on real files and texts.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "hsm/common/shell_commands.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"

namespace {

// The status of a command line run by the test's own shell.
int shellStatus(const char *line, char *buffer, int length) {
    // The last argument of 0 leaves the child's error output out of the buffer. The result is the
    // raw wait status, so callers that want the exit code pass it through rt_exit.
    const char *argv[] = {"/bin/sh", "-c", line, nullptr};
    return processExecCall(argv, buffer, length, 0);
}

// The return value of rt_exit tells how the child ended: 0 for a normal exit, 1 for a signal, -1
// for anything else tried here. The number itself, exit code or signal, goes to value.
TEST(ShellCommands, ExitStatusDecodesToCodeOrSignal) {
    int value = -7;
    char out[16];
    EXPECT_EQ(0, rt_exit(shellStatus("exit 3", out, sizeof out), &value));
    EXPECT_EQ(3, value);
    // $$ is the shell's own process id, so the shell itself dies. Were a child of the shell killed
    // instead, the shell would exit normally with 128 + 9 = 137.
    EXPECT_EQ(1, rt_exit(shellStatus("kill -9 $$", out, sizeof out), &value));
    EXPECT_EQ(9, value);
    // The shell starts well and reports the missing program by its own exit code 127, hence a
    // normal exit.
    EXPECT_EQ(0, rt_exit(shellStatus("/no/such/program 2>/dev/null", out, sizeof out), &value));
    EXPECT_EQ(127, value);
    // A stopped child's status: 0x7F in the low byte, the signal above it.
    EXPECT_EQ(-1, rt_exit((SIGSTOP << 8) | 0x7F, &value));
    EXPECT_EQ(SIGSTOP, value);
}

TEST(ShellCommands, OutputLongerThanTheBufferIsCutWithoutHanging) {
    char buffer[100];
    auto start = std::chrono::steady_clock::now();
    // tr turns the zero bytes into x, as strlen would stop at the first zero. A pipeline's status
    // is that of its last command, so status 0 also shows that tr was not ended by SIGPIPE when
    // the buffer was full.
    int status = shellStatus("head -c 5000 /dev/zero | tr '\\0' x", buffer, sizeof buffer);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(0, status);
    EXPECT_EQ(99u, strlen(buffer));
    EXPECT_EQ(std::string(99, 'x'), buffer);
    EXPECT_LT(took, std::chrono::seconds(10));
    // A buffer of one byte holds the empty text.
    char one[1] = {'z'};
    EXPECT_EQ(0, shellStatus("echo hello", one, 1));
    EXPECT_EQ('\0', one[0]);
    // Without room even for the terminator the call is refused with -1, which is no wait status.
    EXPECT_EQ(-1, shellStatus("echo", buffer, 0));
}

// Nothing of the layer runs a command line through a shell: the library
// holds no such runner.
TEST(ShellCommands, TheLibraryHoldsNoShellLineRunner) {
    std::string symbols;
    ASSERT_EQ(0, vudtest::runCaptured({"nm", "-C", "--defined-only", vudtest::buildPath("/libvudclient.a")},
                                      &symbols));
    // Guards the loop below: with an empty symbol list its searches would find nothing and pass
    // without proving anything.
    EXPECT_NE(std::string::npos, symbols.find("processExecCall")) << "no symbols read";
    for (const char *runner : {"processSystemCall", "processPopenCall"})
        EXPECT_EQ(std::string::npos, symbols.find(runner)) << runner;
}

TEST(ShellCommands, ArgumentVectorRunsWithoutShell) {
    char buffer[256];
    // A shell would expand these; the program sees them as they are.
    const char *echo[] = {"/bin/echo", "$HOME;", "`id`", "*", nullptr};
    int status = processExecCall(echo, buffer, sizeof buffer, 0);
    int value = -1;
    EXPECT_EQ(0, rt_exit(status, &value));
    EXPECT_EQ(0, value);
    EXPECT_STREQ("$HOME; `id` *\n", buffer);

    // With a last argument of 1 the error output joins the same buffer, in the order written; with
    // 0 the same command leaves just "out".
    const char *both[] = {"/bin/sh", "-c", "echo out; echo err >&2; exit 5", nullptr};
    status = processExecCall(both, buffer, sizeof buffer, 1);
    EXPECT_EQ(0, rt_exit(status, &value));
    EXPECT_EQ(5, value);
    EXPECT_STREQ("out\nerr\n", buffer);
    status = processExecCall(both, buffer, sizeof buffer, 0);
    EXPECT_STREQ("out\n", buffer);

    // A program that cannot be started looks like a normal exit with 127, as from a shell. A name
    // without a path gives -1 instead, even though echo is commonly found on PATH.
    const char *missing[] = {"/no/such/program", nullptr};
    EXPECT_EQ(0, rt_exit(processExecCall(missing, buffer, sizeof buffer, 1), &value));
    EXPECT_EQ(127, value);
    const char *relative[] = {"echo", "x", nullptr};
    EXPECT_EQ(-1, processExecCall(relative, buffer, sizeof buffer, 1));
}

TEST(Parsers, TokensSplitInPlace) {
    char text[] = "  a\tb";
    char **t = tokens(text, 3);
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ("a", t[0]);
    EXPECT_STREQ("b", t[1]);
    // A slot beyond the last token holds an empty string, not a null pointer, so callers may read
    // all the slots they asked for.
    EXPECT_STREQ("", t[2]);
    VUD_FREE(t);
}

TEST(Parsers, GetLong) {
    struct Row {
        const char *text;
        int rc;
        int64_t value;
        const char *rest;
    };
    // A number must end at a blank or at the end of the text, so "12x" fails. Blanks after it are
    // skipped too: " -17 x" leaves the cursor at "x". Values stop at the 32-bit maximum although
    // the result has 64 bits. A null rest leaves the cursor unchecked.
    const Row rows[] = {
        {" -17 x", 0, -17, "x"},
        {"+5", 0, 5, ""},
        {"12\t 13", 0, 12, "13"},
        {"#12", -1, 0, "#12"},
        {"   ", -1, 0, ""},
        {"12x", -1, 0, nullptr},
        {"-", -1, 0, nullptr},
        {"99999999999 ", 0, 2147483647, ""},
    };
    for (const Row &row : rows) {
        std::string copy = row.text;
        char *cursor = copy.data();
        int64_t value = 0;
        EXPECT_EQ(row.rc, get_long(&cursor, &value)) << row.text;
        if (row.rc == 0) {
            EXPECT_EQ(row.value, value) << row.text;
        }
        if (row.rest != nullptr) {
            EXPECT_STREQ(row.rest, cursor) << row.text;
        }
    }
    char text[] = "300 ";
    char *cursor = text;
    char low = 0;
    EXPECT_EQ(0, get_int(&cursor, &low));
    // Just the low byte is stored, without an error: 300 is 0x12C, which leaves 0x2C, or 44.
    EXPECT_EQ(static_cast<char>(300 & 0xFF), low);
}

TEST(Parsers, MyStrtoul) {
    char *end = nullptr;
    EXPECT_EQ(255u, mystrtoul("  0xff!", &end, 0));
    EXPECT_STREQ("!", end);
    EXPECT_EQ(8u, mystrtoul("010", nullptr, 0));
    EXPECT_EQ(10u, mystrtoul("10", nullptr, 0));
    EXPECT_EQ(35u, mystrtoul("Z", nullptr, 36));
    EXPECT_EQ(0x1Au, mystrtoul("0X1a", nullptr, 16));
    // Cleared first because a successful call need not reset errno. The text is 2^32, one more
    // than the largest value accepted, so the result stays at 2^32 - 1.
    errno = 0;
    EXPECT_EQ(4294967295u, mystrtoul("4294967296", nullptr, 10));
    EXPECT_EQ(ERANGE, errno);
    // The minus sign negates in 64 bits, giving 2^64 - 5, so a result can lie above the 32-bit
    // limit.
    EXPECT_EQ(static_cast<uint64_t>(0) - 5, mystrtoul("-5", nullptr, 10));
    const char *none = "xyz";
    EXPECT_EQ(0u, mystrtoul(none, &end, 10));
    EXPECT_EQ(none, end);
}

TEST(Parsers, LinesOfAnyLengthAndTheLastWithoutNewline) {
    char path[] = "/tmp/vudlinesXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string longLine(100, 'L');
    std::string content = "# comment\n\nfirst\n" + longLine + "\nlast";
    ASSERT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
    close(fd);
    FILE *f = fopen(path, "r");
    ASSERT_NE(nullptr, f);
    // The counter is shared and keeps growing across calls, so it starts from zero here. It ends
    // at 5 because the skipped comment and the empty line count as well.
    line = 0;
    const char *expected[] = {"first", longLine.c_str(), "last"};
    for (const char *e : expected) {
        char *l = nextline(f);
        ASSERT_NE(nullptr, l);
        EXPECT_STREQ(e, l);
        VUD_FREE(l);
    }
    EXPECT_EQ(nullptr, nextline(f));
    EXPECT_EQ(5, line);
    fclose(f);
    unlink(path);
}

TEST(Parsers, StrmcatAndVmprintf) {
    char *text = strmcat(nullptr, "ab");
    ASSERT_NE(nullptr, text);
    // The returned pointer replaces the one passed in, and a single free at the end releases the
    // joined text.
    text = strmcat(text, "cd");
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("abcd", text);
    VUD_FREE(text);
    char *v = vmprintf(16, "%d-%s", 12, "x");
    ASSERT_NE(nullptr, v);
    EXPECT_STREQ("12-x", v);
    VUD_FREE(v);
    EXPECT_EQ(0, vudClose(5));
    EXPECT_EQ(0, OSFSTabAddFSM("/fs"));
}

TEST(ParsersDeathTest, VmprintfOfATextThatDoesNotFitAborts) {
    // This style starts the test program afresh for the dying child instead of going on from a
    // bare fork. The empty pattern accepts any error output, so the death alone is checked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(vmprintf(4, "%s", "too long"), "");
}

} // namespace
