/*
 * Pins down the platform layer's small services: fixed capability answers, local time, directory
 * reading, volume names, special-file stubs and wide-character conversion. The directory and
 * locale tests use fixtures that set up a temporary directory or a thread locale and undo it
 * afterwards. Output buffers and counters are mostly filled with marker values first, so that a
 * missing write or a write past the stated size shows up.
 */
#include "platform/platform_functions.h"

#include "fileio/file_handle.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

namespace {

TEST(PlatformFunctions, FixedAnswersOtherLayersBranchOn) {
    EXPECT_EQ(1, psSupportsLanFree());
    EXPECT_EQ(1, psSupportsSnapshot());
    EXPECT_EQ(1, psSupportsImage());
    EXPECT_EQ(0, psSupportsNas());
    EXPECT_EQ(0, psIsDRSupported());
    EXPECT_EQ(0, psIsSpecialFile(nullptr, 0, nullptr));
    EXPECT_EQ(1, psDoesWcsMapToMbs(L"x"));

    int rc = 0;
    EXPECT_EQ(nullptr, psGetClusterHandle(&rc));
    EXPECT_EQ(4605, rc);
    char name[16] = "old";
    // Starts nonzero, so the check for 0 proves that the failing call resets the length.
    int length = 99;
    EXPECT_EQ(4605, psGetClusterName(nullptr, name, &length));
    EXPECT_EQ(0, length);

    char text[] = "/fs/{x}/a";
    char out[sizeof text];
    EXPECT_EQ(out, psParseBrackets(text, out));
    EXPECT_STREQ("/fs/{x}/a", out);
    EXPECT_EQ(text, psConvertOemString(text));
}

TEST(PlatformFunctions, LocalTimeBreaksDown) {
    const char *oldTz = getenv("TZ");
    std::string saved = oldTz ? oldTz : "";
    // A POSIX rule without daylight saving, so the expected hour depends on no zone database. TZ
    // belongs to the whole process, which is why the old value is copied first and put back at the
    // end.
    setenv("TZ", "EST5", 1);
    tzset();
    long t = 86400; // 1970-01-02 00:00 UTC is 1970-01-01 19:00 five hours west
    struct tm out = {};
    EXPECT_EQ(&out, psLocalTime(&t, out));
    EXPECT_EQ(70, out.tm_year);
    EXPECT_EQ(1, out.tm_mday);
    EXPECT_EQ(19, out.tm_hour);
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

class ReadDir : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters inside dir_ itself, so the paths built later and in
        // TearDown use the real name.
        ASSERT_NE(nullptr, mkdtemp(dir_));
        for (const char *n : {"a", "bb"}) {
            int fd = open((std::string(dir_) + "/" + n).c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
        }
    }
    void TearDown() override {
        unlink((std::string(dir_) + "/a").c_str());
        unlink((std::string(dir_) + "/bb").c_str());
        rmdir(dir_);
    }
    char dir_[32] = "/tmp/readdirXXXXXX";
};

TEST_F(ReadDir, ReadsEveryEntryThenEnds) {
    DIR *d = opendir(dir_);
    ASSERT_NE(nullptr, d);
    std::set<std::string> names;
    struct dirent entry, *result = nullptr;
    while (psReadDir(d, &entry, &result) == 0 && result) {
        EXPECT_EQ(&entry, result);
        names.insert(entry.d_name);
    }
    EXPECT_EQ((std::set<std::string>{".", "..", "a", "bb"}), names);
    // Reading again after the end must still return 0 and must clear result; the non-null start
    // makes that visible.
    result = &entry;
    EXPECT_EQ(0, psReadDir(d, &entry, &result));
    EXPECT_EQ(nullptr, result);
    closedir(d);
}

TEST_F(ReadDir, RefusesNullsAndReportsTheSystemError) {
    DIR *d = opendir(dir_);
    ASSERT_NE(nullptr, d);
    struct dirent entry, *result = nullptr;
    EXPECT_EQ(109, psReadDir(nullptr, &entry, &result));
    EXPECT_EQ(109, psReadDir(d, &entry, nullptr));

    // The stream's descriptor now names a regular file: the read fails.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 swaps the file beneath the open stream before an entry has been read, so the next read
    // has to ask the system and gets its error code back. closedir later closes the swapped
    // descriptor.
    ASSERT_GE(dup2(fd, dirfd(d)), 0);
    close(fd);
    result = &entry;
    EXPECT_EQ(ENOTDIR, psReadDir(d, &entry, &result));
    EXPECT_EQ(nullptr, result);
    closedir(d);
}

TEST(PlatformFunctions, RealVolumeLivesInTheFileSpecsPool) {
    char volume[] = "/dev/vol7";
    fileSpec_t spec{};
    spec.memPool = vudpCreate(1, __FILE_NAME__, __LINE__);
    ASSERT_GT(spec.memPool, 0);
    spec.actualVolName = volume;
    // The test does not free the copy itself. The pool is destroyed only after the last look at
    // the text.
    char *copy = psGetRealVolume(&spec);
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(volume, copy);
    EXPECT_STREQ("/dev/vol7", copy);
    spec.actualVolName = nullptr;
    EXPECT_STREQ("", psGetRealVolume(&spec));
    vudpDestroy(spec.memPool, __FILE_NAME__, __LINE__);
}

TEST(PlatformFunctions, SpecialFileStubs) {
    FileHandle fh{};
    // The caller stores the returned block in the handle; psSpecialClose finds it there, frees it
    // and clears the field, which makes the second close harmless.
    fh.specialData = psSpecialOpen(&fh, 0, nullptr);
    ASSERT_NE(nullptr, fh.specialData);
    EXPECT_EQ(0, chkSnake(fh.specialData, __FILE_NAME__, __LINE__)) << "a guarded block";
    unsigned done = 0;
    char buf[8];
    // The stub reports the full requested count as done, 8 of 8 here.
    EXPECT_EQ(0, psSpecialRead(&fh, buf, 8, &done));
    EXPECT_EQ(8u, done);
    EXPECT_EQ(0, psSpecialWrite(&fh, buf, 5, &done));
    EXPECT_EQ(5u, done);
    EXPECT_EQ(0, psSpecialClose(&fh));
    EXPECT_EQ(nullptr, fh.specialData);
    EXPECT_EQ(0, psSpecialClose(&fh)) << "a second close finds nothing to free";
}

TEST(WideText, WideCopiesStayWithinTheirSize) {
    wchar_t out[8];
    wmemset(out, L'X', 8);
    EXPECT_EQ(0, psUcsToLocal(L"abcdef", out, 1));
    EXPECT_EQ(L'\0', out[0]);
    EXPECT_EQ(L'X', out[1]) << "size 1 writes only the terminator";

    wmemset(out, L'X', 8);
    // The size counts wide characters including the terminator: 4 gives three letters and the
    // terminator in out[0] to out[3], leaving out[4] alone.
    psUcsToLocal(L"abcdef", out, 4);
    EXPECT_STREQ(L"abc", out);
    EXPECT_EQ(L'X', out[4]);

    wmemset(out, L'X', 8);
    psUcsToLocal(L"abcdef", 2, out, 8);
    EXPECT_STREQ(L"ab", out);
    EXPECT_EQ(L'X', out[3]);
    psUcsToLocal(L"ab", 6, out, 8); // the text ends before length
    EXPECT_STREQ(L"ab", out);

    unsigned bytes = 0;
    EXPECT_EQ(0, psLocalToUcs(L"abcdef", 3, out, 8, &bytes));
    EXPECT_STREQ(L"abc", out);
    // Three characters of four bytes each; the terminator is not counted.
    EXPECT_EQ(12u, bytes);
}

// Switches this thread to the UTF-8 code set for the test's duration.
class Utf8 : public testing::Test {
protected:
    void SetUp() override {
        loc_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        if (!loc_)
            GTEST_SKIP() << "no C.UTF-8 locale";
        old_ = uselocale(loc_);
    }
    void TearDown() override {
        // TearDown also runs after a skip, when loc_ is null. The old locale goes back first
        // because a locale still in use must not be freed.
        if (loc_) {
            uselocale(old_);
            freelocale(loc_);
        }
    }
    locale_t loc_ = nullptr, old_ = nullptr;
};

TEST_F(Utf8, WideToLocalTerminatesAndNeverSplitsACharacter) {
    char out[16];
    memset(out, '#', sizeof out);
    EXPECT_EQ(0, psUcsToLocal(L"a\u00e4\u20ac", out, 16));
    EXPECT_STREQ("a\xc3\xa4\xe2\x82\xac", out);

    // Six bytes of text in a six-byte buffer: the euro sign does not fit
    // with the terminator and is left out whole.
    memset(out, '#', sizeof out);
    psUcsToLocal(L"a\u00e4\u20ac", 99, out, 6);
    // The first two characters take 1 + 2 bytes. The euro sign would bring that to 6 and the
    // terminator to 7, one more than the buffer holds.
    EXPECT_STREQ("a\xc3\xa4", out);
    EXPECT_EQ('#', out[6]);

    // 0xD800 is a surrogate and has no UTF-8 form. The result is empty, so the valid letter before
    // it is dropped too.
    const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), 0};
    memset(out, '#', sizeof out);
    EXPECT_EQ(0, psUcsToLocal(bad, out, 16)) << "conversion errors are not reported";
    EXPECT_STREQ("", out);
}

TEST_F(Utf8, LocalToWide) {
    wchar_t out[8];
    unsigned bytes = 99;
    // A length of 0 means the whole text up to its terminator.
    EXPECT_EQ(0, psLocalToUcs("a\xc3\xa4", 0, out, 8, &bytes));
    EXPECT_STREQ(L"a\u00e4", out);
    EXPECT_EQ(8u, bytes);

    wmemset(out, L'X', 8);
    // Room for 4 wide characters keeps three letters, reported as 12 bytes, and still returns 0.
    EXPECT_EQ(0, psLocalToUcs("abcdefghij", 0, out, 4, &bytes));
    EXPECT_STREQ(L"abc", out);
    EXPECT_EQ(12u, bytes);
    EXPECT_EQ(L'X', out[4]);

    bytes = 99;
    // The byte 0xFF cannot occur in UTF-8. Unlike the other direction, this failure is reported,
    // and the byte count is reset from 99 to 0.
    EXPECT_EQ(-1, psLocalToUcs("a\xff", 0, out, 8, &bytes));
    EXPECT_EQ(0u, bytes);
}

} // namespace
