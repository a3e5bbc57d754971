#include "platform/console_keys.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "testing/setid_child.h"

namespace {

// A child in a new session whose standard input is the slave side of a
// pseudo-terminal, with the terminal as its controlling terminal: it is in
// the terminal's foreground process group.
template <typename Fn> int withTerminal(int master, const char *slaveName, Fn fn) {
    return runInChild([&] {
        CHILD_CHECK(setsid() > 0);
        int slave = open(slaveName, O_RDWR); // becomes the controlling terminal
        CHILD_CHECK(slave >= 0);
        CHILD_CHECK(dup2(slave, STDIN_FILENO) == STDIN_FILENO);
        close(master);
        return fn();
    });
}

class ConsoleKeys : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr));
        close(slave);
    }
    void TearDown() override { close(master); }
    int master = -1, slave = -1;
    char name[64];
};

TEST_F(ConsoleKeys, ReadsAPressedKeyWithoutWaitingAndRestoresTheTerminal) {
    ASSERT_EQ(1, write(master, "q", 1));
    EXPECT_EQ(0, withTerminal(master, name, [] {
                  struct termios before;
                  CHILD_CHECK(tcgetattr(STDIN_FILENO, &before) == 0);
                  CHILD_CHECK(before.c_lflag & ICANON);
                  // In line mode the key waits for a newline; psKeyhit reads
                  // it at once.
                  unsigned char key = 0;
                  CHILD_CHECK(psKeyhit(&key) == 1);
                  CHILD_CHECK(key == 'q');
                  // Nothing more pressed: no wait, no key.
                  CHILD_CHECK(psKeyhit(&key) == 0);
                  struct termios after;
                  CHILD_CHECK(tcgetattr(STDIN_FILENO, &after) == 0);
                  CHILD_CHECK(after.c_lflag == before.c_lflag);
                  CHILD_CHECK(after.c_cc[VMIN] == before.c_cc[VMIN]);
                  CHILD_CHECK(after.c_cc[VTIME] == before.c_cc[VTIME]);
                  return 0;
              }));
}

TEST_F(ConsoleKeys, BackgroundProcessDoesNotReadTheTerminal) {
    ASSERT_EQ(1, write(master, "x", 1));
    EXPECT_EQ(0, withTerminal(master, name, [] {
                  // A process group of its own is not the foreground group.
                  pid_t pid = fork();
                  if (pid == 0) {
                      setpgid(0, 0);
                      unsigned char key = 0;
                      _exit(psKeyhit(&key) == 0 && key == 0 ? 0 : 1);
                  }
                  int status = 0;
                  CHILD_CHECK(waitpid(pid, &status, 0) == pid);
                  CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                  // The key is still there for the foreground process.
                  unsigned char key = 0;
                  CHILD_CHECK(psKeyhit(&key) == 1 && key == 'x');
                  return 0;
              }));
}

TEST(ConsoleKeysWithoutTerminal, NoKeyAndNoWait) {
    EXPECT_EQ(0, runInChild([] {
                  int null = open("/dev/null", O_RDONLY);
                  CHILD_CHECK(dup2(null, STDIN_FILENO) == STDIN_FILENO);
                  unsigned char key = 0;
                  CHILD_CHECK(psKeyhit(&key) == 0);
                  return 0;
              }));
}

} // namespace
