// External object ids: the layout of the bytes, the enciphered numbers, and
// ids made back to back.
#include "hsm/common/external_object_id.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ctime>
#include <set>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "transforms/crypto.h"

namespace {

uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

TEST(ExternalObjectId, LayoutOfTheBytes) {
    s_midExtObjId id;
    memset(id.bytes, 0xEE, sizeof id.bytes);
    time_t before = time(nullptr);
    ASSERT_EQ(midCreateExtObjId(nullptr, &id), 0);
    // The id reads the precise clock, which may be a tick ahead of time().
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    time_t after = tv.tv_sec;

    const uint8_t head[8] = {1, 1, 2, 12, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(id.bytes, head, 8), 0);
    EXPECT_EQ(be32(id.bytes + 8), static_cast<uint32_t>(gethostid()));
    // The packed UTC time names a moment between the two clock readings.
    uint32_t packed = be32(id.bytes + 12), fine = be32(id.bytes + 16);
    struct tm t {};
    t.tm_year = static_cast<int>(packed & 0xFFF);
    t.tm_mon = static_cast<int>(packed >> 12 & 0xF);
    t.tm_mday = static_cast<int>(packed >> 16 & 0x1F);
    t.tm_hour = static_cast<int>(packed >> 21 & 0x1F);
    t.tm_min = static_cast<int>(packed >> 26 & 0x3F);
    t.tm_sec = static_cast<int>(fine & 0x3F);
    time_t made = timegm(&t);
    EXPECT_GE(made, before);
    EXPECT_LE(made, after);
    EXPECT_LT(fine >> 6, 1000000u);
    // Without a key the last eight bytes are zero, whatever the buffer held.
    for (unsigned i = 20; i < 28; i++)
        EXPECT_EQ(id.bytes[i], 0) << i;
    EXPECT_EQ(midCreateExtObjId(nullptr, nullptr), 109);
}

// With a key, bytes 20-27 decipher to two 31-bit numbers, and ids made back
// to back (many within one microsecond) all differ there.
TEST(ExternalObjectId, EncipheredNumbersDifferFromCallToCall) {
    uint8_t key[MID_EXT_OBJ_KEY_SIZE] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    int rc = 0;
    Crypto *des = new_Crypto(CRYPTO_DES56, &rc);
    ASSERT_NE(des, nullptr) << rc;
    std::set<std::string> tails;
    const int count = 200;
    for (int i = 0; i < count; i++) {
        s_midExtObjId id{};
        ASSERT_EQ(midCreateExtObjId(key, &id), 0);
        tails.insert(std::string(reinterpret_cast<char *>(id.bytes + 20), 8));
        uint8_t plain[8];
        unsigned len = 0;
        uint8_t keyCopy[8];
        memcpy(keyCopy, key, 8);
        ASSERT_EQ(des->cipherData(CRYPTO_DECRYPT, keyCopy, id.bytes + 20, 8, plain, &len), 0);
        ASSERT_EQ(len, 8u);
        uint32_t numbers[2];
        memcpy(numbers, plain, 8);
        EXPECT_LT(numbers[0], 0x80000000u);
        EXPECT_LT(numbers[1], 0x80000000u);
    }
    EXPECT_EQ(tails.size(), static_cast<size_t>(count));
    delete_Crypto(des);
}

// The read system calls this process has made so far.
long readCalls() {
    std::ifstream in("/proc/self/io");
    std::string key;
    long value = -1;
    while (in >> key >> value)
        if (key == "syscr:")
            return value;
    return -1;
}

bool writeHostId(uint32_t id) {
    std::FILE *f = std::fopen("/etc/hostid.new", "w");
    bool ok = f != nullptr && std::fwrite(&id, sizeof id, 1, f) == 1;
    if (f != nullptr && std::fclose(f) != 0)
        ok = false;
    return ok && std::rename("/etc/hostid.new", "/etc/hostid") == 0;
}

uint32_t madeHostId() {
    s_midExtObjId id;
    return midCreateExtObjId(nullptr, &id) == 0 ? be32(id.bytes + 8) : 0;
}

// The host id is read once, and again when /etc/hostid changes: a change
// shows once the look interval has passed.  Within it no look is made.
void pastTheLookInterval() {
    usleep(300 * 1000);
}

TEST(ExternalObjectId, HostIdIsReadAgainOnlyWhenItsFileChanges) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private /etc";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("vudtestetc", "/etc", "tmpfs", 0, "mode=0755") != 0) {
            fprintf(stderr, "skipped: no private /etc: %s\n", strerror(errno));
            _exit(77);
        }
        EXPECT_TRUE(writeHostId(0x1234abcd));
        // An id the test process made a moment before the fork may stand.
        pastTheLookInterval();
        EXPECT_EQ(madeHostId(), 0x1234abcdu);
        long before = readCalls();
        unsigned long looksBefore = midHostIdLooks();
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(madeHostId(), 0x1234abcdu);
        long reads = readCalls() - before;
        EXPECT_LT(reads, 20) << "200 ids made " << reads << " reads";
        EXPECT_LE(midHostIdLooks() - looksBefore, 2u) << "200 ids in a moment looked again";
        // Replaced (a new file), then rewritten in place with another size.
        EXPECT_TRUE(writeHostId(0x0badf00d));
        pastTheLookInterval();
        EXPECT_EQ(madeHostId(), 0x0badf00du);
        {
            std::ofstream out("/etc/hostid", std::ios::binary | std::ios::trunc);
            uint32_t id = 0x600dcafe;
            out.write(reinterpret_cast<const char *>(&id), sizeof id);
            out.write("\n", 1);
        }
        pastTheLookInterval();
        EXPECT_EQ(madeHostId(), 0x600dcafeu);
        // Gone: the host id comes from the host name again.
        ASSERT_EQ(0, unlink("/etc/hostid"));
        pastTheLookInterval();
        EXPECT_EQ(madeHostId(), static_cast<uint32_t>(gethostid()));
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    int rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (rc == 77)
        GTEST_SKIP() << "no private /etc here";
    EXPECT_EQ(rc, 0);
}

} // namespace
