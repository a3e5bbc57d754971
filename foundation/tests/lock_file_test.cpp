// The lock-file object on real files, locked between two real processes.
#include "foundation/lock_file.h"
#include "platform/file_primitives.h" // declares the function psFileLock too

#include <gtest/gtest.h>

#include "testing/forked_child.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each test gets its own new directory, so the lock file does not exist until the test makes it.
class LockFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lock_file_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        lockPath = dir + "/db.Lock";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string dir;
    std::string lockPath;
};

using vudtest::Child;
using vudtest::tell;

// Blocks the child until the parent sends a byte. If the pipe closes first, the child leaves with
// 91, which finish reports as a failure; _exit skips the exit handlers inherited from the test
// process.
char await(int fd) {
    char c = 0;
    if (read(fd, &c, 1) != 1)
        _exit(91);
    return c;
}

TEST_F(LockFileTest, NewObjectHoldsNoFile) {
    // The keyword class is required, because the function of the same name hides the type.
    class psFileLock lock;
    EXPECT_EQ(-1, lock.getDescriptor());
    EXPECT_EQ(0, lock.getLastResult());
    EXPECT_EQ(nullptr, lock.getFile());
    // Without a file every lock call fails instead of touching descriptor 0.
    EXPECT_FALSE(lock.lockExclusive(0));
    EXPECT_FALSE(lock.unlock());
    EXPECT_FALSE(lock.isLocked());
}

TEST_F(LockFileTest, CreateOpensOrMakesTheFileWithoutTruncating) {
    {
        class psFileLock lock;
        ASSERT_TRUE(lock.createLockFile(lockPath.c_str()));
        EXPECT_GE(lock.getDescriptor(), 0);
        EXPECT_NE(nullptr, lock.getFile());
        // The stream and the descriptor must stand for the same open file, not two separate opens.
        EXPECT_EQ(lock.getDescriptor(), fileno(lock.getFile()));
        EXPECT_TRUE(std::filesystem::is_regular_file(lockPath));
        lock.closeLockFile();
        EXPECT_EQ(-1, lock.getDescriptor());
        EXPECT_EQ(nullptr, lock.getFile());
        EXPECT_TRUE(std::filesystem::exists(lockPath)); // closing leaves the file
    }
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before createLockFile opens it.
    std::ofstream(lockPath) << "held by 42";
    class psFileLock lock;
    ASSERT_TRUE(lock.createLockFile(lockPath.c_str()));
    lock.closeLockFile();
    std::ifstream in(lockPath);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ("held by 42", content.str());
}

// A lock file made here is 0644 less the umask: others may read it, only
// its owner may write it.
TEST_F(LockFileTest, NewLockFileIsWritableByItsOwnerOnly) {
    // With no umask bits set, the file shows exactly the mode it was created with. The umask
    // belongs to the whole process, so it is put back before any assertion can leave the test.
    mode_t saved = umask(0);
    class psFileLock lock;
    bool made = lock.createLockFile(lockPath.c_str());
    umask(saved);
    ASSERT_TRUE(made);
    lock.closeLockFile();
    struct stat st;
    ASSERT_EQ(0, stat(lockPath.c_str(), &st));
    // The mask drops the file type but keeps the set-id and sticky bits, so these must be clear
    // too.
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

TEST_F(LockFileTest, CreateRefusals) {
    // The target does not exist, so an open that followed the link and created the file would
    // leave it behind as evidence.
    std::string target = dir + "/elsewhere";
    std::string link = dir + "/link.Lock";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    // The file name alone fills PATH_BUFFER_SIZE characters, so the full path is too long whatever
    // that constant is.
    std::string tooLong = dir + "/" + std::string(psFileLock::PATH_BUFFER_SIZE, 'x');

    struct Case {
        const char *what;
        const char *path;
        int lastResult;
    } cases[] = {
        {"null path", nullptr, 13},
        {"empty path", "", 13},
        {"missing directory", "/tmp/no_such_dir_for_lock_tests/x.Lock", ENOENT},
        {"symbolic link", link.c_str(), ELOOP},
        {"path longer than the buffer", tooLong.c_str(), ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        // A new object per case keeps a result from the previous case from passing as this one's.
        class psFileLock lock;
        EXPECT_FALSE(lock.createLockFile(c.path)) << c.what;
        EXPECT_EQ(c.lastResult, lock.getLastResult()) << c.what;
        EXPECT_EQ(-1, lock.getDescriptor()) << c.what;
        EXPECT_EQ(nullptr, lock.getFile()) << c.what;
    }
    // The link's target was neither created nor opened.
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(LockFileTest, SecondProcessIsRefusedUntilTheFirstUnlocks) {
    class psFileLock mine;
    ASSERT_TRUE(mine.createLockFile(lockPath.c_str()));
    // With 0 the call returns at once when another process holds the lock; with 1 it waits.
    ASSERT_TRUE(mine.lockExclusive(0));
    EXPECT_EQ(0, mine.getLastResult());
    EXPECT_FALSE(mine.isLocked()); // the own lock is no conflict

    std::string path = lockPath;
    Child child;
    // The child sends n and y, waits for a byte, sends y, and waits again. The parent has to
    // receive and send in this same order, or both sides block. The returned number is the child's
    // exit status, with 10 for a lock file that did not open.
    child.start([&](int in, int out) {
        class psFileLock theirs;
        if (!theirs.createLockFile(path.c_str()))
            return 10;
        tell(out, theirs.lockExclusive(0) ? 'y' : 'n');
        tell(out, theirs.isLocked() ? 'y' : 'n');
        await(in); // the parent unlocked
        tell(out, theirs.lockExclusive(0) ? 'y' : 'n');
        await(in); // the parent looked
        theirs.closeLockFile();
        return 0;
    });
    EXPECT_EQ('n', child.receive()) << "a second process got the lock";
    EXPECT_EQ('y', child.receive()) << "isLocked did not see the other process's lock";
    ASSERT_TRUE(mine.unlock());
    // Sent only after the unlock, so the child's second attempt cannot run ahead of it.
    child.send('u');
    EXPECT_EQ('y', child.receive()) << "the lock was not free after unlock";
    EXPECT_TRUE(mine.isLocked()); // now the child holds it
    // The child stays in await until it is sent d, so it surely still holds the lock during these
    // checks.
    EXPECT_FALSE(mine.lockExclusive(0));
    EXPECT_EQ(-1, mine.getLastResult());
    child.send('d');
    EXPECT_EQ(0, child.finish());
    mine.closeLockFile();
}

TEST_F(LockFileTest, WaitingLockIsGrantedWhenTheHolderClosesTheFile) {
    class psFileLock mine;
    ASSERT_TRUE(mine.createLockFile(lockPath.c_str()));
    ASSERT_TRUE(mine.lockExclusive(1));

    std::string path = lockPath;
    Child child;
    child.start([&](int, int out) {
        class psFileLock theirs;
        if (!theirs.createLockFile(path.c_str()))
            return 10;
        // Sent before the blocking call, since nothing can be sent during it; it also tells the
        // parent that the lock file opened.
        tell(out, 'w');
        bool granted = theirs.lockExclusive(1);
        tell(out, granted ? 'y' : 'n');
        theirs.closeLockFile();
        return 0;
    });
    ASSERT_EQ('w', child.receive());
    // A result of 0 means that no byte came within the time limit. Had the lock been granted
    // early, y would have arrived here.
    EXPECT_EQ(0, child.receive(200)) << "the waiting lock did not wait";
    mine.closeLockFile(); // closing releases the lock
    EXPECT_EQ('y', child.receive());
    EXPECT_EQ(0, child.finish());
}

} // namespace
