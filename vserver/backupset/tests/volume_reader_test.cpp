// Volumes of a backup set: files and tape images read through the devices,
// the read thread's buffers, and verbs cut by a volume end.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "vserver/backupset/volume_reader.h"
#include "vserver/core/tests/inprocess_fixture.h"
#include "vserver/core/virtual_server_cu.h"

namespace {

// Mounts small volumes made on the fly and checks what the reader hands back, from plain files and
// tape images up to verbs that span two volumes. The first fixture makes a temporary directory per
// test, and its tests drive the reading object directly: mount, read, rewind, dismount. The second
// fixture plays the client on a thread of its own, answering requests for volume paths while the
// test reads verbs through a session. Expected results are the numeric return codes, where 0 is
// success and 121 the end of a volume. The order of calls matters, since a read needs a mounted
// volume and the recorded requests may be looked at only after the client thread is joined.
class VolumeFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any mount, because mounting starts the read thread; TearDown puts the mode
        // back to 0 for the tests that follow.
        psSetThreadMode(1);
        char pattern[] = "/tmp/vsvol.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
        psSetThreadMode(0);
    }
    // Writes the bytes as a file in the test's directory and gives its path. An existing file of
    // that name is replaced, which the loop over bad labels relies on. The stream is a temporary,
    // so the file is flushed and closed before the path is returned.
    std::string write(const std::string &name, const std::vector<uint8_t> &bytes) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
        return path;
    }
    // The request keeps only the pointer from c_str(), so the string must outlive it. That is why
    // callers hold even short-lived paths in named variables. Sizes and buffer counts left at zero
    // make the device fill in its defaults at open.
    static pvrDevOpen_t request(const std::string &path, pvrDeviceClass_t cls) {
        return pvrDevOpen_t{path.c_str(), cls, 0, 1, 0, 0, 0, 0};
    }
    std::string dir;
};

// 70000 bytes are two full buffers of 32768 and a rest of 4464. The third read asks for more than
// is left, so it delivers the 4464 bytes and the end code in one call: a caller has to use the
// count even when the result is 121.
TEST_F(VolumeFiles, FileIsReadInTheDefaultBuffersThenEnds) {
    std::vector<uint8_t> bytes(70000);
    // 13 is odd, so the pattern repeats only every 256 bytes and a smaller shift in the data would
    // show in the comparison.
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8_t)(i * 13);
    std::string path = write("vol1", bytes);
    ZolPvrObj pvr;
    pvrDevOpen_t r = request(path, pvrClassFile);
    ASSERT_EQ(0, pvr.pvrMountVolume(&r));
    EXPECT_EQ(32768u, pvr.bufferSize());
    EXPECT_EQ(3u, pvr.bufferCount());
    // The open writes the sizes it settled on back into the request, and zeroes the pair of the
    // other device class.
    EXPECT_EQ(32768, r.diskBlockSize);
    EXPECT_EQ(0, r.tapeBlockSize);
    std::vector<uint8_t> got(70000);
    uint32_t n = 0;
    ASSERT_EQ(0, pvr.pvrRead(got.data(), 32768, &n));
    EXPECT_EQ(32768u, n);
    ASSERT_EQ(0, pvr.pvrRead(got.data() + 32768, 32768, &n));
    EXPECT_EQ(32768u, n);
    EXPECT_EQ(121, pvr.pvrRead(got.data() + 65536, 32768, &n)); // the rest, then the end
    EXPECT_EQ(4464u, n);
    EXPECT_EQ(bytes, got);
    EXPECT_EQ(121, pvr.pvrRead(got.data(), 1, &n)); // and so on past the end
    EXPECT_EQ(121, pvr.pvrRead(got.data(), 1, &n));
    // Rewound, the volume reads again from its start.
    ASSERT_EQ(0, pvr.pvrGoToHomePosition());
    uint8_t first[4];
    ASSERT_EQ(0, pvr.pvrRead(first, 4, &n));
    EXPECT_EQ(0, memcmp(first, bytes.data(), 4));
    EXPECT_EQ(0, pvr.pvrDisMountVolume());
}

// A read thread that has filled every buffer waits for a free one; a
// rewind (or a dismount) then must still end it.
TEST_F(VolumeFiles, RewindEndsAReadThreadWaitingForABuffer) {
    // Three default buffers hold 3 * 32768 = 98304 bytes, so 200000 bytes cannot fit and the
    // thread must stop for a free buffer while nobody reads.
    std::string path = write("big", std::vector<uint8_t>(200000, 7));
    ZolPvrObj pvr;
    pvrDevOpen_t r = request(path, pvrClassFile);
    ASSERT_EQ(0, pvr.pvrMountVolume(&r));
    psThreadDelay(100); // all three buffers full, the thread waiting
    EXPECT_EQ(0, pvr.pvrGoToHomePosition());
    // Gives the thread time to fill up again after the rewind, so that the dismount meets the same
    // wait.
    psThreadDelay(100);
    EXPECT_EQ(0, pvr.pvrDisMountVolume());
}

// The refused mounts and the good one share one object, so a failed mount must leave it fit for
// the next. A directory exists but is no regular file, and gets the same 112 as a missing path or
// an overlong name.
TEST_F(VolumeFiles, UnusableFilesAndAnEmptyOne) {
    ZolPvrObj pvr;
    pvrDevOpen_t r = request(dir, pvrClassFile); // a directory
    EXPECT_EQ(112, pvr.pvrMountVolume(&r));
    std::string missing = dir + "/none";
    r = request(missing, pvrClassFile);
    EXPECT_EQ(112, pvr.pvrMountVolume(&r));
    std::string longName(1100, 'a');
    r = request(longName, pvrClassFile);
    EXPECT_EQ(112, pvr.pvrMountVolume(&r));
    std::string empty = write("empty", {});
    r = request(empty, pvrClassFile);
    ASSERT_EQ(0, pvr.pvrMountVolume(&r));
    uint8_t b[8];
    // Starts at 7 so that the later check for 0 proves the read set the count itself.
    uint32_t n = 7;
    EXPECT_EQ(121, pvr.pvrRead(b, 8, &n));
    EXPECT_EQ(0u, n);
}

// A file the kernel lists as regular whose reads fail: the failure is the
// device's error, not the end of the volume (which would end a restore
// short without a word).
TEST_F(VolumeFiles, ReadErrorIsNotTheEndOfTheVolume) {
    // Offset 0 of this file stands for address 0 of the process, which is normally unmapped, so
    // the first read fails although stat shows a regular file.
    struct stat st;
    if (geteuid() != 0 || stat("/proc/self/mem", &st) != 0 || !S_ISREG(st.st_mode))
        GTEST_SKIP() << "needs root and /proc/self/mem";
    ZolPvrObj pvr;
    const std::string mem = "/proc/self/mem";
    pvrDevOpen_t r = request(mem, pvrClassFile);
    ASSERT_EQ(0, pvr.pvrMountVolume(&r));
    uint8_t b[16];
    uint32_t n = 0;
    EXPECT_EQ(4205, pvr.pvrRead(b, sizeof b, &n));
    // The error has to stay: a second read must not turn it into an end of volume.
    EXPECT_EQ(4205, pvr.pvrRead(b, sizeof b, &n));
}

// A mount whose read parameters ask for buffers the reader cannot
// hold is refused.
TEST_F(VolumeFiles, ReadParametersAreBounded) {
    std::string path = write("vol", std::vector<uint8_t>(100, 1));
    ZolPvrObj pvr;
    pvrDevOpen_t r = request(path, pvrClassFile);
    // The file device replaces only sizes of zero or less, so this value of 2147483647 passes
    // through its open, and the mount itself has to refuse it.
    r.diskBlockSize = 0x7FFFFFFF;
    EXPECT_EQ(102, pvr.pvrMountVolume(&r));
    ZolPvrObj other;
    r = request(path, pvrClassFile);
    // With the default block of 32768 bytes, 100000 buffers would take 3276800000 bytes.
    r.diskBufferCount = 100000;
    EXPECT_EQ(102, other.pvrMountVolume(&r));
}

// Label records in EBCDIC, made with the host's own code-page converter.
std::vector<uint8_t> ebcdicLabels(const std::vector<std::string> &names) {
    // Each name has four characters and gets 76 blanks, giving a record of 80 bytes, since cp037
    // uses one byte per character. The script travels in the environment variable S, which spares
    // quoting it for the shell. The names go on the command line unquoted, so they must be plain
    // words.
    std::string script = "import sys\nfor n in sys.argv[1:]:\n"
                         "    sys.stdout.buffer.write((n + ' ' * 76).encode('cp037'))\n";
    std::string cmd = "python3 -c \"$S\"";
    for (auto &n : names)
        cmd += " " + n;
    setenv("S", script.c_str(), 1);
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<uint8_t> out;
    // An empty result, here or when python3 cannot run, fails the callers' size check and makes
    // them skip.
    if (p == nullptr)
        return out;
    int ch;
    while ((ch = fgetc(p)) != EOF)
        out.push_back((uint8_t)ch);
    pclose(p);
    return out;
}

TEST_F(VolumeFiles, TapeImageLabelsAreCheckedAndARewindReadsThemAgain) {
    // Five records of 80 bytes put the data at offset 400. MARK fills the place of the tape mark
    // that a drive would have behind the labels: its bytes are read and dropped, and its name is
    // not checked.
    std::vector<uint8_t> labels = ebcdicLabels({"VOL1", "HDR1", "HDR2", "UHL1", "MARK"});
    if (labels.size() != 5 * 80)
        GTEST_SKIP() << "needs python3";
    std::vector<uint8_t> image = labels;
    const char data[] = "the data behind the labels";
    // sizeof counts the closing zero too, so the 27 bytes read back form a complete string.
    image.insert(image.end(), data, data + sizeof data);
    std::string path = write("tape", image);
    ZolPvrObj pvr;
    pvrDevOpen_t r = request(path, pvrClassTape);
    ASSERT_EQ(0, pvr.pvrMountVolume(&r));
    EXPECT_EQ(0x40000, r.tapeBlockSize);
    EXPECT_EQ(0, r.diskBlockSize);
    char got[sizeof data] = {};
    uint32_t n = 0;
    ASSERT_EQ(0, pvr.pvrRead(reinterpret_cast<uint8_t *>(got), sizeof data, &n));
    EXPECT_STREQ(data, got);
    // The rewind puts the tape at its start: the labels read again.
    ASSERT_EQ(0, pvr.pvrGoToHomePosition());
    memset(got, 0, sizeof got);
    ASSERT_EQ(0, pvr.pvrRead(reinterpret_cast<uint8_t *>(got), sizeof data, &n));
    EXPECT_STREQ(data, got);
}

// Each case spoils one of the four checked names and leaves the others right, so each comparison
// is proved by itself.
TEST_F(VolumeFiles, BadTapeLabels) {
    struct Case {
        std::vector<std::string> names;
        int rc;
    };
    const Case cases[] = {
        {{"VOL2", "HDR1", "HDR2", "UHL1", "MARK"}, 4207},
        {{"VOL1", "HDR2", "HDR2", "UHL1", "MARK"}, 4207},
        {{"VOL1", "HDR1", "HDR1", "UHL1", "MARK"}, 4207},
        {{"VOL1", "HDR1", "HDR2", "DATA", "MARK"}, 4207},
    };
    for (const Case &k : cases) {
        std::vector<uint8_t> image = ebcdicLabels(k.names);
        if (image.size() != 5 * 80)
            GTEST_SKIP() << "needs python3";
        std::string path = write("bad", image);
        ZolPvrObj pvr;
        pvrDevOpen_t r = request(path, pvrClassTape);
        EXPECT_EQ(k.rc, pvr.pvrMountVolume(&r)) << k.names[0] << k.names[1] << k.names[2];
    }
    // Labels in ASCII are not labels.
    std::string ascii = write("ascii", std::vector<uint8_t>(400, ' '));
    // 0x20 is not a letter in EBCDIC, so 400 of them fail at the first label. A path that cannot
    // be opened gives 4203 instead, before a label is read.
    ZolPvrObj pvr;
    pvrDevOpen_t r = request(ascii, pvrClassTape);
    EXPECT_EQ(4207, pvr.pvrMountVolume(&r));
    std::string none = dir + "/no-device";
    r = request(none, pvrClassTape);
    EXPECT_EQ(4203, pvr.pvrMountVolume(&r));
}

// An extended verb of the stream: code and total length, the rest a count.
std::vector<uint8_t> streamVerb(uint32_t code, uint32_t length) {
    // Byte 2 holds 8 for the extended form, with the code in bytes 4 to 7 and the total length in
    // 8 to 11. The length counts this 12-byte header, so it must be at least 12.
    std::vector<uint8_t> v(length, 0);
    v[2] = 8;
    v[3] = 0xA5;
    SetFour(&v[4], code);
    SetFour(&v[8], length);
    for (uint32_t i = 12; i < length; i++)
        v[i] = (uint8_t)(i + code);
    return v;
}

// The client side of the volume exchange: answers Confirm with "go on"
// and each GetVolumeInfo with the next path; records what it was asked.
class VolumeClient : public HeldConnection {
protected:
    // Serves exactly the expected number of messages and then returns, so the count must match
    // what the reader sends or the join waits on. A failed receive ends it early.
    void answer(const std::vector<std::string> &paths, int expected) {
        size_t next = 0;
        for (int i = 0; i < expected; i++) {
            uint8_t *v = nullptr;
            if (commRecvBuff(c, &v) != 0)
                return;
            // Extended verbs carry their code in four bytes behind the header's start, short ones
            // in byte 2 itself.
            uint32_t code = v[2] == 8 ? GetFour(v + 4) : v[2];
            if (code == 0x09) {
                asked.push_back("Confirm");
                // The answer is built in the buffer the request came in, which is why the
                // request's fields are recorded before it is wiped.
                memset(v, 0, 7);
                SetTwo(v, 7);
                v[2] = 0x56;
                v[3] = 0xA5;
                v[4] = 2;
                commWrite(c, v, 7);
                *c->curRecvBufSlot = nullptr;
            } else if (code == 0x10000) {
                // Bytes 13 and 14 are noted because the tests compare them: the first volume is
                // asked for with 1,1 and the next with 2,2.
                asked.push_back("GetVolumeInfo(" + std::to_string(v[13]) + "," +
                                std::to_string(v[14]) + ")");
                std::string path = next < paths.size() ? paths[next++] : "";
                // The fixed part is 38 bytes and 16 more come before the path. A path of 22
                // characters thus starts at byte 54 and makes a verb of 76. Once the paths run
                // out, an empty one is sent.
                uint32_t length = 38 + 16 + (uint32_t)path.size();
                memset(v, 0, length);
                v[2] = 8;
                v[3] = 0xA5;
                SetFour(v + 4, 0x10001);
                SetFour(v + 8, length);
                v[12] = 2;
                v[13] = 1;
                // Offset and length of the path, counted from byte 38, followed by the same pair
                // for the 16 zero bytes before it.
                SetTwo(v + 14, 16);
                SetTwo(v + 16, (unsigned short)path.size());
                SetTwo(v + 18, 0);
                SetTwo(v + 20, 16);
                memcpy(v + 38 + 16, path.data(), path.size());
                commWrite(c, v, length);
                *c->curRecvBufSlot = nullptr;
            } else {
                asked.push_back("other");
                giveBack(c, v);
            }
        }
    }
    std::vector<std::string> asked;
};

TEST_F(VolumeClient, VerbCutAcrossTwoVolumesComesBackWhole) {
    char pattern[] = "/tmp/vsvol.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    std::string dir = pattern;
    std::vector<uint8_t> a = streamVerb(0x1100, 100), b = streamVerb(0x1000, 200),
                         cverb = streamVerb(0x200, 50);
    std::vector<uint8_t> vol1 = a, vol2;
    // The first volume has all of the 100-byte verb and 30 bytes of the 200-byte one, which is its
    // header and 18 bytes more. The second begins with the other 170, directly followed by the
    // last verb of 50.
    vol1.insert(vol1.end(), b.begin(), b.begin() + 30);
    vol2.assign(b.begin() + 30, b.end());
    vol2.insert(vol2.end(), cverb.begin(), cverb.end());
    auto put = [&](const char *name, const std::vector<uint8_t> &bytes) {
        std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
        return p;
    };
    std::string p1 = put("vol1", vol1), p2 = put("vol2", vol2);
    // Three messages: the request for volume 1, the Confirm at its end and the request for volume
    // 2.
    std::thread clientSide([&] { answer({p1, p2}, 3); });
    {
        ZolPvrSession reader(s);
        ASSERT_EQ(0, reader.getVolume(s, 1, 1));
        JyxccBuffer buf(0x100000);
        ASSERT_EQ(0, reader.readVerb(&buf));
        EXPECT_EQ(a, std::vector<uint8_t>(buf.data, buf.data + buf.length));
        ASSERT_EQ(0, reader.readVerb(&buf));
        EXPECT_EQ(b, std::vector<uint8_t>(buf.data, buf.data + buf.length));
        EXPECT_EQ(2, reader.volume());
        ASSERT_EQ(0, reader.readVerb(&buf)); // held from the volume change
        EXPECT_EQ(cverb, std::vector<uint8_t>(buf.data, buf.data + buf.length));
        // The client thread fills the record, so it must have ended before the comparison.
        clientSide.join();
        const std::vector<std::string> want = {"GetVolumeInfo(1,1)", "Confirm",
                                               "GetVolumeInfo(2,2)"};
        EXPECT_EQ(want, asked);
    }
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
}

// Lengths a volume gives are checked before anything is read behind them.
TEST_F(VolumeClient, VerbLengthsOutsideTheBufferAreInvalid) {
    char pattern[] = "/tmp/vsvol.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    std::string dir = pattern;
    struct Case {
        const char *what;
        uint32_t length;
        uint8_t magic;
    };
    // The file has 64 bytes in each case. A length of 8 is less than the 12-byte header, and
    // 0x100001 is one more than the reader's buffer holds. The last case has a true length and
    // only the check byte wrong.
    const Case cases[] = {
        {"shorter than its header", 8, 0xA5},
        {"longer than the buffer", 0x100001, 0xA5},
        {"no check byte", 64, 0x5A},
    };
    std::vector<std::string> paths;
    for (const Case &k : cases) {
        std::vector<uint8_t> v = streamVerb(0x1100, 64);
        SetFour(&v[8], k.length);
        v[3] = k.magic;
        std::string p = dir + "/" + k.what;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char *>(v.data()), (std::streamsize)v.size());
        paths.push_back(p);
    }
    // Started once all paths are known. Each case uses a new session that asks for one volume, so
    // the three answers go out in the order of the cases.
    std::thread clientSide([&] { answer(paths, 3); });
    for (const Case &k : cases) {
        ZolPvrSession reader(s);
        ASSERT_EQ(0, reader.getVolume(s, 1, 1)) << k.what;
        JyxccBuffer buf(0x100000);
        EXPECT_EQ(49, reader.readVerb(&buf)) << k.what;
    }
    clientSide.join();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
}

} // namespace
