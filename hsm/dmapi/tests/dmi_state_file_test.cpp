// The DMAPI state files, the no-space tokens, the dispositions and the
// mount point of a handle, on two loop-mounted ext4 images that stand for
// the node's managed cluster file systems (in a private mount namespace,
// with empty /etc/pelk/Tarnwell and /usr/opk/vrexfs), the DMAPI layer in
// its in-process mode over both.  Without root, loop devices or a mount
// namespace the tests skip with a message.
#include <gtest/gtest.h>

#include <cerrno>
#include <dlfcn.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/named_locks.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_daemon_session.h"
#include "hsm/dmapi/dmi_disposition.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_mount_point.h"
#include "hsm/dmapi/dmi_nospace.h"
#include "hsm/dmapi/dmi_recovery.h"
#include "hsm/dmapi/dmi_reserved_space.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "messages/message_catalogue.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/mount_vrex.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/error_log.h"
#include <sys/mount.h>

#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"
#include "testing/loop_mounts.h"
#include "testing/test_catalogue.h"
#include "testing/managed_node.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, just as an empty file does. Callers that
// must tell the two apart check the size or the existence first.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content and reports no error. Binary mode matters because the tests plant raw
// state records with it as well as text.
void writeFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Copies four bytes in the machine's own byte order, with memcpy because the offset need not be
// aligned. Past the end it gives 0, so a check for 0 means something only after the size has been
// checked.
uint32_t wordAt(const std::string &data, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= data.size())
        memcpy(&v, data.data() + at, 4);
    return v;
}

// A second reader of the binary layouts that shares no code with the encoder. The exit status is
// dropped: a script that fails shows up as output that does not match the expected text.
std::string python(const std::string &script) {
    std::string out;
    vudtest::runCaptured({"python3", "-c", script}, &out);
    return vudtest::trimmed(out);
}

// Handed to dmiSetStateSleep by setUp, so that the state code's waits cost the tests no time.
void noSleep(unsigned) {}

// The node: two managed file systems fs1 and fs2, DMAPI in-process over
// both, a session of this process, the product's catalogue and an error log
// of the test's own.
struct Node {
    std::string root, fs1, fs2, errorLog;
    std::unique_ptr<vudtest::LoopMounts> mounts;
    dm_fsid_t fsid1 = 0, fsid2 = 0;
    dm_sessid_t sid = 0;
    // Owns the object that the global optionsP points to; the tests change single options through
    // it, and the code under test sees the change at once.
    std::unique_ptr<clientOptions> opts;

    // Needs the environment that runInside prepares. A failed assertion only leaves this method,
    // so the caller has to wrap it in ASSERT_NO_FATAL_FAILURE or the test would go on with half a
    // node.
    void setUp() {
        const char *r = getenv("VUD_STATEFILE_ROOT");
        ASSERT_NE(nullptr, r);
        root = r;
        vudtest::prepareNodeInstance();
        ASSERT_EQ(1, getInstanceNo());
        ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
        errorLog = root + "/error.log";
        ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(errorLog));
        fs1 = root + "/fs1";
        fs2 = root + "/fs2";
        // One line for each managed file system: mount point, name, host. The fs3 of a later test
        // gets neither a line here nor an HsmFsEntry, and for that reason counts as not managed.
        writeFile(VREX_FS_CONFIG, fs1 + " vrexfs1 " + vudtest::hostName() + "\n" + fs2 + " vrexfs2 " +
                                      vudtest::hostName() + "\n");
        mounts.reset(new vudtest::LoopMounts(root));
        ASSERT_TRUE(mounts->mount("fs1"));
        ASSERT_TRUE(mounts->mount("fs2"));
        // The cluster file system's library, found by the pool layer's
        // dlopen once it is loaded.
        ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(), RTLD_NOW | RTLD_GLOBAL))
            << dlerror();
        for (const std::string &f : {fs1, fs2}) {
            fs::create_directories(f + "/.Tarnwell");
            writeFile(f + "/.Tarnwell/status", "");
            HsmFsEntry e(f);
            // Node 1 is the instance number asserted above, so this node is owner and preferred
            // node of both file systems.
            e.m_spOwnerNode = 1;
            e.m_spPreferredNode = 1;
            e.writeConfig();
        }
        dmemu_set_mode(DMEMU_INPROCESS);
        ASSERT_EQ(0, dmemu_enable_fs(fs1.c_str(), "", 0, 0, &fsid1)) << strerror(errno);
        ASSERT_EQ(0, dmemu_enable_fs(fs2.c_str(), "", 0, 0, &fsid2)) << strerror(errno);
        ASSERT_EQ(0, dmemu_reset());
        ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService()) << strerror(errno);
        sid = session("vudtest");
        XDSMAPI::getXDSMAPI()->setSID(sid);
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        // The session id is kept in two places, the facade and the options, and both have to name
        // the same session.
        opts->dmSessionId = sid;
        optionsP = opts.get();
        hsmSetWhoAmI("vudtest");
        dmiSetStateSleep(noSleep);
    }
    ~Node() {
        // The body of a destructor runs before the members are destroyed, so the global pointer is
        // cleared while opts still exists and never points to a freed object.
        optionsP = nullptr;
        vudtest::closeErrorLog();
    }
    // The text is copied because dm_create_session takes a pointer to writable characters. The
    // names matter in the tests of the dispositions, where the daemons' sessions are found by
    // them.
    dm_sessid_t session(const char *info) {
        dm_sessid_t s = 0;
        std::string text = info;
        EXPECT_EQ(0, dm_create_session(DM_NO_SESSION, text.data(), &s)) << strerror(errno);
        return s;
    }
    std::string log() { return readFile(errorLog); }
    void clearLog() { writeFile(errorLog, ""); }
    std::string global() { return readFile(DMI_GLOBAL_STATE_FILE); }
    std::string statePath(const std::string &f) { return f + "/" + DMI_STATE_FILE_NAME; }
    // The raw attribute of a file.
    std::string attr(const std::string &path, const char *name, size_t room) {
        xdsm_handle_t h;
        EXPECT_EQ(1, handleSetWithPath(&h, path.c_str())) << path;
        // Callers pass more room than the value needs, 2048 bytes for one of 1020 or 976, so that
        // the returned length shows the real size and not the size of the buffer.
        std::vector<char> b(room);
        size_t rlen = 0;
        dm_attrname_t n{};
        // The name goes without a terminator into a zeroed field, so it must not be longer than
        // an_chars.
        memcpy(n.an_chars, name, strlen(name));
        int ok = XDSMAPI::getXDSMAPI()->getDmattr(sid, h, DM_NO_TOKEN, &n, b.size(), b.data(), &rlen);
        handleFree(&h);
        return ok ? std::string(b.data(), rlen) : std::string();
    }
    // Writes the attribute directly, past the locks and checks of the state code. The tests use it
    // to plant a situation that some other process would have left behind.
    void setAttr(const std::string &path, const char *name, const std::string &value) {
        xdsm_handle_t h;
        ASSERT_EQ(1, handleSetWithPath(&h, path.c_str())) << path;
        dm_attrname_t n{};
        memcpy(n.an_chars, name, strlen(name));
        std::string v = value;
        ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->setDmattr(sid, h, DM_NO_TOKEN, &n, 0, v.size(), v.data()));
        handleFree(&h);
    }
    // The handle bytes of a path (file system handle with fsHandle).
    std::string handleBytes(const std::string &path, bool fsHandle) {
        xdsm_handle_t h;
        int ok = fsHandle ? handleSetFsWithPath(&h, path.c_str()) : handleSetWithPath(&h, path.c_str());
        EXPECT_EQ(1, ok) << path;
        std::string b(static_cast<char *>(h.hanp), h.hlen);
        handleFree(&h);
        return b;
    }
    // Record i of the global file: file-system handle, state-file handle.
    std::pair<std::string, std::string> record(const std::string &g, size_t i) {
        // A record is 72 bytes after the 4 bytes of the switches: a handle of 32, its length word,
        // a second handle of 32 and its length word. Record 1 therefore starts at 76, with its
        // state-file handle at 112. The file size has to be checked first, since substr throws
        // when the start lies past the end.
        size_t at = 4 + 72 * i;
        return {g.substr(at, 32), g.substr(at + 36, 32)};
    }
};

// Runs the named test again inside a private mount namespace with the
// node's directories on empty tmpfs.
void runInside(const char *test) {
    // The skip leaves only this function; the macro that calls it returns from the test right
    // afterwards.
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for loop mounts";
    std::string freeLoop;
    if (vudtest::runCaptured({"losetup", "-f"}, &freeLoop) != 0 || vudtest::trimmed(freeLoop).empty())
        GTEST_SKIP() << "no free loop device: " << freeLoop;
    char tmpl[] = "/tmp/vudstateXXXXXX";
    std::string root = mkdtemp(tmpl);
    vudtest::MadeDirs made({"/usr/opk/vrexfs", "/etc/pelk/Tarnwell"});
    // The child run is selected by its full test name, so the macro can serve tests of the suite
    // DmiStateFiles and no others. The two variables tell the child that it is inside and where
    // the images go.
    int rc = vudtest::runIsolatedShowing({"/usr/opk/vrexfs", "/etc/pelk/Tarnwell"},
                                         {{"VUD_STATEFILE_CHILD", "1"}, {"VUD_STATEFILE_ROOT", root}},
                                         std::string("DmiStateFiles.") + test);
    // Comes before the exit code is looked at, so that the directory also goes when the test is
    // skipped for want of a namespace.
    fs::remove_all(root);
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

// The presence of the variable counts, not its value.
bool inside() { return getenv("VUD_STATEFILE_CHILD") != nullptr; }

// The argument has to be the name of the very test it stands in, because the child run is chosen
// by it. Outside, the test returns before a Node is built; inside, the macro declares n for the
// rest of the body. Each test that uses it thus gets a process and a node of its own, and globals
// changed in one do not reach the next.
#define INSIDE_OR_RUN(name)                                                                                \
    if (!inside()) {                                                                                       \
        runInside(#name);                                                                                  \
        return;                                                                                            \
    }                                                                                                      \
    Node n;                                                                                                \
    ASSERT_NO_FATAL_FAILURE(n.setUp())

// ----- Records, without a node ----------------------------------------------

TEST(DmiStateRecords, StateAttributeReadsAsFiveWordsAndAName) {
    // Each flag differs from its neighbour, so that two swapped words would show in the output.
    // The expected size is five words of 4 bytes and a name of 1000, together 1020.
    dmiStateAttr_t a{};
    a.recall = 1;
    a.migrate = 0;
    a.further1 = 1;
    a.further2 = 0;
    a.time = 1700000000;
    strcpy(a.name, "/srv/hsmvol1");
    unsigned char b[DMI_STATE_ATTR_SIZE];
    dmiStateAttrEncode(a, b);
    char tmpl[] = "/tmp/vudkivstatXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(sizeof b), write(fd, b, sizeof b));
    close(fd);
    // The format '<5I1000s' is little-endian without padding, and unpack refuses any other length
    // than 1020. That pins the layout on disk rather than what the encoder and decoder agree on
    // between themselves.
    std::string got = python(std::string("import struct\nd=open('") + tmpl +
                             "','rb').read()\nv=struct.unpack('<5I1000s',d)\n"
                             "print(len(d),v[:5],v[5].split(b'\\0')[0].decode())");
    unlink(tmpl);
    EXPECT_EQ("1020 (1, 0, 1, 0, 1700000000) /srv/hsmvol1", got);
    dmiStateAttr_t back;
    dmiStateAttrDecode(b, sizeof b, &back);
    EXPECT_EQ(1700000000u, back.time);
    EXPECT_STREQ("/srv/hsmvol1", back.name);
    // A short value reads as zeros after its end; a name without its
    // terminator is cut.
    memset(b + 20, 'x', DMI_STATE_NAME_SIZE);
    // Eight bytes cover just the words recall and migrate. further1 begins at offset 8 and time at
    // 16, so both have to read as 0 and not as what back held from the decoding before.
    dmiStateAttrDecode(b, 8, &back);
    EXPECT_EQ(0u, back.time);
    EXPECT_EQ(0u, back.further1);
    dmiStateAttrDecode(b, sizeof b, &back);
    // The name field is now 1000 times 'x' with no zero in it. The decoder gives up the last
    // character for a terminator, which leaves 999.
    EXPECT_EQ(DMI_STATE_NAME_SIZE - 1, strlen(back.name));
}

TEST(DmiStateRecords, NoSpaceAttributeHoldsItsCountOfTokens) {
    // The owner is a signed word, and -1 has to come back as -1. The layout is a head of 16 bytes,
    // with the count at offset 12, and then 16 bytes for each token, its low half first.
    dmiNoSpace_t a{};
    a.owner = -1;
    a.firstTime = 99;
    a.count = 2;
    a.tokens[0] = {0x1111, 0x2222};
    a.tokens[1] = {0x3333, 0x4444};
    a.tokens[2] = {0x5555, 0x6666}; // beyond the count: not written
    unsigned char b[DMI_NOSPACE_ATTR_SIZE];
    dmiNoSpaceEncode(a, b);
    int32_t owner;
    memcpy(&owner, b, 4);
    EXPECT_EQ(-1, owner);
    uint64_t lo;
    memcpy(&lo, b + 16 + 16, 8);
    EXPECT_EQ(0x3333u, lo);
    // Two tokens end at 16 + 32 = 48. From there on the bytes must be 0, which shows that the
    // third token was left out and that nothing stale from the buffer reaches the disk.
    for (size_t i = 16 + 32; i < sizeof b; i++)
        ASSERT_EQ(0, b[i]) << i;
    dmiNoSpace_t back;
    EXPECT_TRUE(dmiNoSpaceDecode(b, sizeof b, &back));
    EXPECT_EQ(2, back.count);
    EXPECT_EQ(0x4444u, back.tokens[1].hi);
    // Counts outside 0..60 are cut into that range and reported.
    for (int32_t bad : {61, -1, 0x7fffffff}) {
        // Overwrites the count at offset 12. Even when the decoder returns false it has filled in
        // a count between 0 and 60, so a loop over the tokens stays inside the array.
        memcpy(b + 12, &bad, 4);
        EXPECT_FALSE(dmiNoSpaceDecode(b, sizeof b, &back)) << bad;
        EXPECT_GE(back.count, 0);
        EXPECT_LE(back.count, DMI_NOSPACE_MAX_TOKENS);
    }
}

TEST(DmiStateRecords, ScanOfTheGlobalFileTellsItsEndings) {
    unsigned char h1[32], h2[32];
    memset(h1, 0xA1, sizeof h1);
    memset(h2, 0xB2, sizeof h2);
    // Builds one raw record with the same length in both length words; a length other than 32 is
    // what marks the old format.
    auto record = [](const unsigned char *fsh, const unsigned char *sth, uint32_t len) {
        dmiGlobalRecord_t r{};
        memcpy(r.fsHandle, fsh, 32);
        memcpy(r.stateHandle, sth, 32);
        r.fsLength = len;
        r.stateLength = len;
        unsigned char raw[DMI_GLOBAL_RECORD_SIZE];
        dmiGlobalRecordEncode(r, raw);
        return std::string(reinterpret_cast<char *>(raw), sizeof raw);
    };
    // The switch word with both bits set, 3 in little-endian order. The records start behind it at
    // offset 4.
    std::string head("\3\0\0\0", 4);
    struct Case {
        const char *what;
        std::string data;
        dmiGlobalScan_t want;
        uint64_t end;
    } cases[] = {
        {"found second", head + record(h2, h2, 32) + record(h1, h2, 32), DMI_SCAN_FOUND, 148},
        {"absent", head + record(h2, h2, 32), DMI_SCAN_END, 76},
        {"torn", head + record(h2, h2, 32) + std::string(30, 'z'), DMI_SCAN_TORN, 76},
        {"old format", head + record(h1, h2, 16), DMI_SCAN_CORRUPT, 4},
        {"switches only", head, DMI_SCAN_END, 4},
    };
    // The reported end lies behind the last whole record that was accepted. With the match in
    // second place that is 4 + 2 * 72 = 148. With 30 stray bytes after one record it is 76, the
    // place where the torn record begins, and with a bad first record it is 4.
    for (const Case &c : cases) {
        char tmpl[] = "/tmp/vudglobalXXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(c.data.size()), write(fd, c.data.data(), c.data.size()));
        xdsm_handle_t want, got;
        handleSet(&want, h1, 32);
        // handleFree runs in every case, also when the scan finds nothing and sets no handle, so
        // got has to start out as a valid empty one.
        handleInit(&got);
        uint64_t end = 0;
        EXPECT_EQ(c.want, dmiScanGlobalState(fd, want, 0, true, &got, &end)) << c.what;
        EXPECT_EQ(c.end, end) << c.what;
        if (c.want == DMI_SCAN_FOUND) {
            ASSERT_EQ(32u, got.hlen);
            // What comes back is the second handle of the matching record, the state file's, and
            // not the file-system handle that was searched for.
            EXPECT_EQ(0, memcmp(got.hanp, h2, 32));
        }
        handleFree(&got);
        close(fd);
        unlink(tmpl);
    }
}

// ----- State files on the node ----------------------------------------------

TEST(DmiStateFiles, CreatedRegisteredFoundAndRemoved) {
    INSIDE_OR_RUN(CreatedRegisteredFoundAndRemoved);
    // No global file yet: the first creation builds it from the table of
    // managed file systems, fs2's state made on the way.
    ASSERT_EQ(0, dmiCreateFSState(n.sid, n.fs1.c_str())) << strerror(errno) << n.log();
    // fs2 already has its record from the creation before, so this one must not add another. The
    // size stays 4 + 2 * 72 = 148.
    ASSERT_EQ(0, dmiCreateFSState(n.sid, n.fs2.c_str())) << strerror(errno) << n.log();
    std::string g = n.global();
    ASSERT_EQ(148u, g.size());
    // A file built from nothing starts with both switches on, 1 + 2 = 3.
    EXPECT_EQ(3u, wordAt(g, 0));
    EXPECT_EQ(n.handleBytes(n.fs1, true), n.record(g, 0).first);
    EXPECT_EQ(n.handleBytes(n.statePath(n.fs1), false), n.record(g, 0).second);
    EXPECT_EQ(n.handleBytes(n.fs2, true), n.record(g, 1).first);
    // The two length words of the first record, at 36 and 72 from the start of the file.
    EXPECT_EQ(32u, wordAt(g, 4 + 32));
    EXPECT_EQ(32u, wordAt(g, 4 + 68));
    struct stat st;
    ASSERT_EQ(0, stat(DMI_GLOBAL_STATE_FILE, &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(n.statePath(n.fs1).c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777) << "every user reads the state file";
    EXPECT_EQ(DMI_STATE_FILE_TEXT, readFile(n.statePath(n.fs1)));

    // The state attribute as Python reads it.
    std::string a = n.attr(n.statePath(n.fs1), "KIVStat", 2048);
    ASSERT_EQ(1020u, a.size());
    std::string dump = n.root + "/kivstat";
    writeFile(dump, a);
    // A new state has recall and migration enabled and the two further flags off. The time differs
    // from run to run, so it is left out here and merely checked not to lie in the future.
    EXPECT_EQ("(1, 1, 0, 0) " + n.fs1,
              python("import struct\nv=struct.unpack('<5I1000s',open('" + dump +
                     "','rb').read())\nprint(v[:4],v[5].split(b'\\0')[0].decode())"));
    EXPECT_LE(static_cast<time_t>(wordAt(a, 16)), time(nullptr));

    // Creating again adds no record.
    ASSERT_EQ(0, dmiCreateFSState(n.sid, n.fs1.c_str()));
    EXPECT_EQ(148u, n.global().size());

    // From a file's handle, from the file system's handle, by name; the
    // mount point of a handle.
    std::string file = n.fs2 + "/data";
    writeFile(file, "x");
    xdsm_handle_t fh, fsh, sh;
    ASSERT_EQ(1, handleSetWithPath(&fh, file.c_str()));
    ASSERT_EQ(1, handleSetFsWithPath(&fsh, n.fs2.c_str()));
    // Every call that succeeds fills sh with a handle of its own, which has to be freed before sh
    // is used again.
    ASSERT_EQ(0, dmiGetFSStateHandle(n.sid, fh, 0, &sh, nullptr)) << n.log();
    EXPECT_EQ(n.handleBytes(n.statePath(n.fs2), false), std::string(static_cast<char *>(sh.hanp), sh.hlen));
    handleFree(&sh);
    ASSERT_EQ(0, dmiGetFSStateHandle(n.sid, fsh, 1, &sh, nullptr));
    handleFree(&sh);
    ASSERT_EQ(0, dmiGetFSStateHandle(n.sid, fsh, 0, &sh, n.fs2.c_str()));
    handleFree(&sh);
    char *name = nullptr;
    ASSERT_EQ(0, dmiGetFSName(n.sid, &fh, &name));
    EXPECT_EQ(n.fs2, name);
    // The name was allocated by dmiGetFSName and belongs to the caller, who frees it with
    // VUD_FREE.
    VUD_FREE(name);
    char mount[DMI_MOUNT_POINT_SIZE];
    ASSERT_EQ(0, hsmGetMfsRoot(n.sid, fh, mount));
    EXPECT_EQ(n.fs2, mount);
    ASSERT_EQ(0, hsmGetMfsRoot(n.sid, fh.hanp, fh.hlen, mount));
    EXPECT_EQ(n.fs2, mount);
    unsigned char junk[32];
    memset(junk, 0xEE, sizeof junk);
    dmemu_clear_calls();
    // Three bytes are too short for a handle. The call count shows that this is refused before the
    // DMAPI layer is asked for an attribute.
    EXPECT_EQ(-1, hsmGetMfsRoot(n.sid, junk, 3, mount));
    EXPECT_EQ(0u, dmemu_calls("get_dmattr"));

    // The file-system state requests by name; without a DMAPI session a
    // file system is not reported as managed.
    fsmState byName{};
    strcpy(byName.fsName, n.fs2.c_str());
    ASSERT_EQ(0, dmiEntryGetFSState(n.sid, &byName)) << n.log();
    EXPECT_EQ(FSM_RECALL_ENABLED | FSM_MIGRATION_ENABLED, byName.flags);
    errno = 0;
    EXPECT_EQ(-1, dmiEntryGetFSState(0, &byName));
    EXPECT_EQ(EINVAL, errno);
    // Leaving out the recall flag switches recall off: the request replaces the flags and does not
    // add to them. The field is set to 0 before it is read again, so that the answer must come
    // from the state file.
    byName.flags = FSM_MIGRATION_ENABLED;
    ASSERT_EQ(0, dmiEntrySetFSState(n.sid, &byName));
    byName.flags = 0;
    ASSERT_EQ(0, dmiEntryGetFSState(n.sid, &byName));
    EXPECT_EQ(FSM_MIGRATION_ENABLED, byName.flags);

    // The switches: only bit 1 writes the word 2 and keeps the records.
    fsmState s{};
    // The low two bits of 0xF2 are 2, and just those reach the file; the high bits are the
    // caller's own business.
    s.flags = 0xF2;
    ASSERT_EQ(0, dmiSetGlobalState(n.sid, &s));
    g = n.global();
    EXPECT_EQ(148u, g.size());
    EXPECT_EQ(2u, wordAt(g, 0));
    // The low bits are wrong on purpose. The read replaces them with the 2 from the file and keeps
    // the high half, so 0xF1 becomes 0xF2.
    s.flags = 0xF1;
    ASSERT_EQ(0, dmiGetGlobalState(n.sid, &s));
    EXPECT_EQ(0xF2, s.flags);

    // File-system state: bits 0 to 3 and the time, the name kept.
    xdsm_handle_t st1;
    ASSERT_EQ(0, dmiGetFSStateHandle(n.sid, fsh, 0, &st1, n.fs1.c_str()));
    fsmState fst{};
    // The value is 0x5A, of which the low half, 0xA, is stored. Reading into 0x85 keeps the 8 and
    // replaces the 5, which gives 0x8A.
    fst.flags = 0x50 | 0x0A;
    fst.time = 12345;
    ASSERT_EQ(0, dmiSetFSState(~0ULL, &st1, &fst));
    fsmState back{};
    back.flags = 0x85;
    ASSERT_EQ(0, dmiGetFSState(n.sid, &st1, &back));
    EXPECT_EQ(0x8A, back.flags);
    EXPECT_EQ(12345u, back.time);
    a = n.attr(n.statePath(n.fs1), "KIVStat", 2048);
    EXPECT_EQ(n.fs1, std::string(a.c_str() + 20));
    handleFree(&st1);

    // Removing fs1: its record, attribute and file go, fs2's record stays.
    std::string fs2Record = g.substr(4 + 72, 72);
    // Afterwards fs2's record has moved from offset 76 to 4, byte for byte the same, and the file
    // has shrunk from 148 to 76. The switch word is still the 2 that was set above, so the removal
    // does not put the default back.
    ASSERT_EQ(0, dmiRemoveFSState(n.fs1.c_str())) << strerror(errno) << n.log();
    g = n.global();
    ASSERT_EQ(76u, g.size());
    EXPECT_EQ(2u, wordAt(g, 0));
    EXPECT_EQ(fs2Record, g.substr(4, 72));
    EXPECT_FALSE(fs::exists(n.statePath(n.fs1)));
    ASSERT_EQ(0, stat(DMI_GLOBAL_STATE_FILE, &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    // No temporary copy is left behind.
    for (const auto &e : fs::directory_iterator(DMI_TEMP_DIR))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find(DMI_TEMP_PREFIX)) << e.path();
    handleFree(&fh);
    handleFree(&fsh);
}

TEST(DmiStateFiles, DamagedGlobalFilesAreRebuiltKeepingTheSwitches) {
    INSIDE_OR_RUN(DamagedGlobalFilesAreRebuiltKeepingTheSwitches);
    ASSERT_EQ(0, dmiCreateFSState(n.sid, n.fs1.c_str())) << n.log();
    fsmState s{};
    s.flags = 0; // the node deactivated
    // The creation above registered both file systems. The content after this call, two records
    // behind a switch word of 0, is what the repairs below are compared with.
    ASSERT_EQ(0, dmiSetGlobalState(n.sid, &s));
    std::string good = n.global();
    ASSERT_EQ(148u, good.size());

    // A recovery rebuilds the file and never turns the node back on.
    ASSERT_EQ(0, DmiRecoverFSState(n.sid)) << n.log();
    EXPECT_EQ(good, n.global());

    // A record in the old format (length 16) is rebuilt by a lookup, the
    // switches kept.
    std::string old = good;
    // The word at 4 + 32 is the length of the first record's file-system handle. A scan stops
    // there as corrupt, at offset 4, before it gets to any record.
    uint32_t sixteen = 16;
    memcpy(&old[4 + 32], &sixteen, 4);
    writeFile(DMI_GLOBAL_STATE_FILE, old);
    xdsm_handle_t fsh, sh;
    ASSERT_EQ(1, handleSetFsWithPath(&fsh, n.fs1.c_str()));
    ASSERT_EQ(0, dmiGetFSStateHandle(n.sid, fsh, 1, &sh, nullptr)) << n.log();
    handleFree(&sh);
    EXPECT_EQ(good, n.global());
    // ... and by a creation.
    writeFile(DMI_GLOBAL_STATE_FILE, old);
    ASSERT_EQ(0, dmiCreateFSState(n.sid, n.fs2.c_str()));
    EXPECT_EQ(good, n.global());

    // A record torn by an earlier writer is cut before the new one goes in.
    writeFile(DMI_GLOBAL_STATE_FILE, good.substr(0, 76) + std::string(30, 'z'));
    // The scan ends as torn at 76, so the 30 stray bytes have to go and the new record has to
    // start exactly there. Appending at the end of the file, at 106, would put every later record
    // out of step.
    ASSERT_EQ(0, dmiCreateFSState(n.sid, n.fs2.c_str())) << n.log();
    std::string g = n.global();
    ASSERT_EQ(148u, g.size());
    EXPECT_EQ(good.substr(76), g.substr(76));

    // A file of 2 bytes: message 9528, deleted, the next read rebuilds it
    // with both switches on.
    n.clearLog();
    writeFile(DMI_GLOBAL_STATE_FILE, "\1\0");
    // Set to 3 so that the 0 afterwards proves that the failed read cleared the switches: a caller
    // that ignores the return code then sees an inactive node.
    s.flags = 3;
    EXPECT_EQ(-1, dmiGetGlobalState(n.sid, &s));
    EXPECT_EQ(0, s.flags);
    EXPECT_NE(std::string::npos, n.log().find("QRM9528E")) << n.log();
    EXPECT_FALSE(fs::exists(DMI_GLOBAL_STATE_FILE));
    ASSERT_EQ(0, dmiGetGlobalState(n.sid, &s));
    EXPECT_EQ(3, s.flags);
    EXPECT_EQ(148u, n.global().size());

    // A file that cannot be read is no short file: logged, kept.
    n.clearLog();
    // A directory in the file's place makes the read fail even for root, whom mode bits would not
    // stop. It must not be taken for a damaged file, because that one is deleted and rebuilt.
    fs::remove(DMI_GLOBAL_STATE_FILE);
    fs::create_directory(DMI_GLOBAL_STATE_FILE);
    s.flags = 3;
    EXPECT_EQ(-1, dmiGetGlobalState(n.sid, &s));
    EXPECT_EQ(0, s.flags);
    EXPECT_NE(std::string::npos, n.log().find("QRM9526E")) << n.log();
    EXPECT_EQ(std::string::npos, n.log().find("QRM9528E")) << n.log();
    EXPECT_TRUE(fs::is_directory(DMI_GLOBAL_STATE_FILE));
    fs::remove(DMI_GLOBAL_STATE_FILE);

    handleFree(&fsh);
    // A name of 999 characters is stored, one of 1,000 refused (2076).
    std::string deep = n.fs1;
    // Builds the path from parts of at most 200 characters, since ext4 allows no more than 255 in
    // one name. The loop stops at 989 characters, and the last part then adds a slash and nine
    // letters to reach 999.
    while (deep.size() < 999 - 10)
        deep += "/" + std::string(std::min<size_t>(200, 999 - 10 - deep.size() - 1), 'd');
    deep += "/" + std::string(999 - deep.size() - 1, 'e');
    ASSERT_EQ(999u, deep.size());
    fs::create_directories(deep + "/.Tarnwell");
    EXPECT_EQ(0, dmiCreateFSState(n.sid, deep.c_str())) << n.log();
    EXPECT_EQ(deep, std::string(n.attr(n.statePath(deep), "KIVStat", 2048).c_str() + 20));
    // One more letter in the last part makes 1000 characters, which leaves no room for the
    // terminator in the name field. Renaming takes the .Tarnwell directory along, so the length is
    // the one thing that differs from the creation that worked.
    std::string tooLong = deep + "f";
    fs::rename(deep, tooLong);
    n.clearLog();
    EXPECT_EQ(-1, dmiCreateFSState(n.sid, tooLong.c_str()));
    EXPECT_NE(std::string::npos, n.log().find("QRM2076E")) << n.log();
}

TEST(DmiStateFiles, AReaderWaitsForTheGlobalLockOnlySoLong) {
    INSIDE_OR_RUN(AReaderWaitsForTheGlobalLockOnlySoLong);
    ASSERT_EQ(0, dmiCreateFSState(n.sid, n.fs1.c_str())) << n.log();
    // Two pipes keep the processes in step: through ready the child says that it holds the lock,
    // and through go it is told to let it go. No step depends on timing.
    int ready[2], go[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    pid_t child = fork();
    // The child leaves through _exit on each path, so that it does not run the destructors and
    // exit handlers that belong to the parent's node and test run.
    if (child == 0) {
        JyxpsFile *f = nullptr;
        int rc = serAcquireSysLock(DMI_GLOBAL_STATE_DIR, DMI_GLOBAL_STATE_LOCK, NoWaiting, LockExclusive, &f, 1);
        // A failed attempt is reported too, so the parent stops at its check of the answer rather
        // than waiting in read for ever.
        char c = rc == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        if (read(go[0], &c, 1) != 1)
            _exit(3);
        _exit(rc == 0 ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ('y', c);
    // Three polls keep the wait short. The figure is global to the process and is set to 60
    // further down, once the lock has been free again.
    dmiSetReadWaitPolls(3);
    fsmState s{};
    s.flags = 3;
    errno = 0;
    EXPECT_EQ(-1, dmiGetGlobalState(n.sid, &s));
    // EBUSY tells a lock that is held from a state that is missing. A caller must not take this
    // failure as a reason to rebuild the file.
    EXPECT_EQ(EBUSY, errno);
    xdsm_handle_t fsh, sh;
    ASSERT_EQ(1, handleSetFsWithPath(&fsh, n.fs1.c_str()));
    EXPECT_EQ(-1, dmiGetFSStateHandle(n.sid, fsh, 1, &sh, nullptr));
    EXPECT_EQ(EBUSY, errno);
    ASSERT_EQ(1, write(go[1], "g", 1));
    int status = 0;
    // The child has ended when this returns, so its lock is gone before the calls below ask for
    // it.
    waitpid(child, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
    // Once free, both go on.
    ASSERT_EQ(0, dmiGetGlobalState(n.sid, &s));
    ASSERT_EQ(0, dmiGetFSStateHandle(n.sid, fsh, 1, &sh, nullptr));
    handleFree(&sh);
    handleFree(&fsh);
    dmiSetReadWaitPolls(60);
    // Without the configuration directory there is no lock to wait for:
    // the read fails at once instead of polling for minutes.
    std::string parent(DMI_GLOBAL_STATE_DIR);
    parent.erase(parent.rfind('/'));
    // An empty tmpfs over the parent directory hides the state directory without deleting
    // anything, and detaching it brings the old content back.
    ASSERT_EQ(0, mount("none", parent.c_str(), "tmpfs", 0, nullptr)) << strerror(errno);
    time_t before = time(nullptr);
    EXPECT_EQ(-1, dmiGetGlobalState(n.sid, &s));
    EXPECT_LE(time(nullptr) - before, 2);
    ASSERT_EQ(0, umount2(parent.c_str(), MNT_DETACH));
}

// ----- No-space events ------------------------------------------------------

dm_token_t fetchToken(dm_sessid_t sid, uint32_t *type = nullptr) {
    char buf[4096];
    size_t rlen = 0;
    dm_token_t t = DM_NO_TOKEN;
    // Asks for one event. The event has to be in the session's queue already; if there is none,
    // the failure is recorded and DM_NO_TOKEN comes back, so a caller goes on with a token that
    // answers nothing.
    if (!XDSMAPI::getXDSMAPI()->getEvents(sid, 1, 0, sizeof buf, buf, &rlen)) {
        ADD_FAILURE() << "no event: " << strerror(errno);
        return t;
    }
    // The message is read by offsets and memcpy because a plain character buffer need not be
    // aligned for the structure.
    memcpy(&t, buf + offsetof(dm_eventmsg_t, ev_token), sizeof t);
    if (type != nullptr)
        memcpy(type, buf + offsetof(dm_eventmsg_t, ev_type), 4);
    return t;
}

TEST(DmiStateFiles, SixtyBlockedWritersAreHeldAndContinuedTogether) {
    INSIDE_OR_RUN(SixtyBlockedWritersAreHeldAndContinuedTogether);
    ASSERT_EQ(0, dmiCreateFSState(n.sid, n.fs1.c_str())) << n.log();
    dm_sessid_t mon = n.session("mon1");
    // Called before charge is taken: the owner word of the attribute is checked below to be the
    // pid of this process.
    dmiMasterPid(1);
    xdsm_handle_t fsh;
    ASSERT_EQ(1, handleSetFsWithPath(&fsh, n.fs1.c_str()));
    ASSERT_EQ(0, dmiFSResetEventlist(mon, DM_NO_TOKEN, fsh));
    ASSERT_EQ(0, dmiSetNoSpaceDispo(mon, DM_NO_TOKEN, n.fs1.c_str())) << n.log();
    std::string a = n.attr(n.statePath(n.fs1), "KIVNoSp", 2048);
    // A head of 16 bytes and room for 60 tokens of 16 make 976. The attribute has its full size
    // from the start, whatever the count.
    ASSERT_EQ(976u, a.size());
    EXPECT_EQ(static_cast<uint32_t>(getpid()), wordAt(a, 0));
    EXPECT_EQ(0u, wordAt(a, 12));
    // Taking charge again: EBUSY, nothing more done (the disposition call
    // is not made again).
    dmemu_clear_calls();
    // The lower call reports that this process is the owner already, with -1 and EBUSY.
    // dmiSetNoSpaceDispo takes that as success and returns 0, but leaves the disposition call out.
    EXPECT_EQ(-1, dmiClearNoSpaceEvents(mon, n.fs1.c_str()));
    EXPECT_EQ(EBUSY, errno);
    EXPECT_EQ(0, dmiSetNoSpaceDispo(mon, DM_NO_TOKEN, n.fs1.c_str()));
    EXPECT_EQ(0u, dmemu_calls("set_disp"));

    std::vector<unsigned long long> writers;
    for (int i = 0; i < 60; i++) {
        dmemu_answer_t ans{};
        ASSERT_EQ(0, dmemu_nospace(n.fsid1, 0, &ans)) << strerror(errno);
        ASSERT_EQ(1, ans.raised) << i;
        // The id is kept on the writer's side so that the answer can be looked up later; the token
        // taken from the event is what the monitor stores.
        writers.push_back(ans.id);
        uint32_t type = 0;
        dm_token_t t = fetchToken(mon, &type);
        EXPECT_EQ(static_cast<uint32_t>(DM_EVENT_NOSPACE), type);
        ASSERT_EQ(0, dmiAddNoSpaceEvent(mon, fsh, t)) << i << ": " << strerror(errno) << n.log();
    }
    a = n.attr(n.statePath(n.fs1), "KIVNoSp", 2048);
    EXPECT_EQ(60u, wordAt(a, 12));
    uint32_t first = wordAt(a, 4);
    EXPECT_GT(first, 0u);
    // Held writers are what this status reports: -1 with ENOSPC as long as there are any, and 0
    // again once they have been answered.
    EXPECT_EQ(-1, dmiGetSpaceStatus(mon, n.fs1.c_str()));
    EXPECT_EQ(ENOSPC, errno);
    // The next function takes no session argument, so the facade is given the monitor's session
    // for the call and gets the old one back after it.
    XDSMAPI::getXDSMAPI()->setSID(mon);
    EXPECT_EQ(static_cast<long>(first), DmiTimeOfFirstNospaceEvent(n.fs1.c_str()));
    XDSMAPI::getXDSMAPI()->setSID(n.sid);

    // The 61st is refused and leaves the attribute as it was.
    dmemu_answer_t extra{};
    ASSERT_EQ(0, dmemu_nospace(n.fsid1, 0, &extra));
    dm_token_t t61 = fetchToken(mon);
    // The refusal has to come without a change: the attribute is compared byte for byte. The token
    // was not stored, so nobody else would answer this writer, and the test does it itself.
    EXPECT_EQ(-1, dmiAddNoSpaceEvent(mon, fsh, t61));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(a, n.attr(n.statePath(n.fs1), "KIVNoSp", 2048));
    EXPECT_EQ(1, XDSMAPI::getXDSMAPI()->respondEvent(mon, t61, DM_RESP_ABORT, ENOSPC));

    // None of the sixty may have been answered so far, which shows that adding an event holds its
    // writer and does not let it go on.
    for (unsigned long long id : writers) {
        dmemu_answer_t ans{};
        ASSERT_EQ(0, dmemu_answer_of(id, 0, &ans));
        EXPECT_EQ(0, ans.answered) << id;
    }
    // Space came back: all sixty continue, count and time go to 0, the
    // owner stays.
    ASSERT_EQ(0, dmiReturnSpaceStatus(mon, 1, n.fs1.c_str()));
    for (unsigned long long id : writers) {
        dmemu_answer_t ans{};
        ASSERT_EQ(0, dmemu_answer_of(id, 1, &ans));
        EXPECT_EQ(1, ans.answered) << id;
        EXPECT_EQ(DM_RESP_CONTINUE, ans.response) << id;
    }
    a = n.attr(n.statePath(n.fs1), "KIVNoSp", 2048);
    EXPECT_EQ(0u, wordAt(a, 12));
    EXPECT_EQ(0u, wordAt(a, 4));
    EXPECT_EQ(static_cast<uint32_t>(getpid()), wordAt(a, 0));
    EXPECT_EQ(0, dmiGetSpaceStatus(mon, n.fs1.c_str()));

    // Space not available: abort with ENOSPC.
    dmemu_answer_t one{};
    ASSERT_EQ(0, dmemu_nospace(n.fsid1, 0, &one));
    ASSERT_EQ(0, dmiAddNoSpaceEvent(mon, fsh, fetchToken(mon)));
    // The second argument chooses the answer: 1 lets the held writers continue, 0 aborts them with
    // ENOSPC as the error that they get.
    ASSERT_EQ(0, dmiReturnSpaceStatus(mon, 0, n.fs1.c_str()));
    ASSERT_EQ(0, dmemu_answer_of(one.id, 1, &one));
    EXPECT_EQ(DM_RESP_ABORT, one.response);
    EXPECT_EQ(ENOSPC, one.reterror);
    handleFree(&fsh);
}

TEST(DmiStateFiles, APredecessorsHeldWritersAreContinuedAtTakeOver) {
    INSIDE_OR_RUN(APredecessorsHeldWritersAreContinuedAtTakeOver);
    ASSERT_EQ(0, dmiCreateFSState(n.sid, n.fs1.c_str())) << n.log();
    dm_sessid_t mon = n.session("mon1");
    xdsm_handle_t fsh;
    ASSERT_EQ(1, handleSetFsWithPath(&fsh, n.fs1.c_str()));
    ASSERT_EQ(0, dmiFSResetEventlist(mon, DM_NO_TOKEN, fsh));
    // Brings the no-space events to this session without taking charge, so that the attribute can
    // be planted as another process would have left it.
    ASSERT_EQ(0, dmiRefreshMonitorDispo(mon, fsh));
    // A predecessor master (another process id) kept three writers.
    dmiNoSpace_t old{};
    // Any pid other than our own will do. With our own, the call below would stop with EBUSY and
    // answer nobody.
    old.owner = getpid() + 100000;
    old.firstTime = 5;
    std::vector<unsigned long long> writers;
    for (int i = 0; i < 3; i++) {
        dmemu_answer_t ans{};
        ASSERT_EQ(0, dmemu_nospace(n.fsid1, 0, &ans));
        writers.push_back(ans.id);
        // These are real tokens of events still open, so the take-over has something to answer and
        // the result can be seen on the writers' side.
        old.tokens[old.count++] = fetchToken(mon);
    }
    unsigned char raw[DMI_NOSPACE_ATTR_SIZE];
    dmiNoSpaceEncode(old, raw);
    n.setAttr(n.statePath(n.fs1), "KIVNoSp", std::string(reinterpret_cast<char *>(raw), sizeof raw));
    dmiMasterPid(1);
    // Another owner in the attribute means a take-over: the three writers continue, the owner
    // becomes this process, and count and time go to 0.
    ASSERT_EQ(0, dmiClearNoSpaceEvents(mon, n.fs1.c_str())) << n.log();
    for (unsigned long long id : writers) {
        dmemu_answer_t ans{};
        ASSERT_EQ(0, dmemu_answer_of(id, 1, &ans));
        EXPECT_EQ(1, ans.answered) << id;
        EXPECT_EQ(DM_RESP_CONTINUE, ans.response) << id;
    }
    std::string a = n.attr(n.statePath(n.fs1), "KIVNoSp", 2048);
    EXPECT_EQ(static_cast<uint32_t>(getpid()), wordAt(a, 0));
    EXPECT_EQ(0u, wordAt(a, 12));
    EXPECT_EQ(0u, wordAt(a, 4));

    // An EBUSY of the layer is a failure, not "already in charge".
    n.setAttr(n.statePath(n.fs1), "KIVNoSp", std::string(reinterpret_cast<char *>(raw), sizeof raw));
    // Fails the next attribute read once. Since dmiSetNoSpaceDispo counts its own EBUSY as
    // success, the same number from the layer must be kept apart from it, or the monitor would
    // believe that it is in charge.
    dmemu_fail("get_dmattr", EBUSY, 1, 0, 0);
    errno = 0;
    EXPECT_EQ(-1, dmiSetNoSpaceDispo(mon, DM_NO_TOKEN, n.fs1.c_str()));
    EXPECT_EQ(EBUSY, errno);
    dmemu_clear_failures();

    // The attribute is changed only under the state file's lock.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    if (child == 0) {
        JyxpsFile *f = nullptr;
        int rc = serAcquireFSLock(n.fs1.c_str(), DMI_NOSPACE_LOCK, NoWaiting, LockExclusive, &f);
        char c = rc == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        // Holds the lock for 0.6 seconds after reporting it; the end of the process then gives it
        // up.
        usleep(600000);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ('y', c);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(0, dmiReturnSpaceStatus(mon, 1, n.fs1.c_str()));
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double waited = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    // Half of the holding time is enough as proof. The rest allows for the time that passes
    // between the child's report and the first clock reading.
    EXPECT_GT(waited, 0.3);
    waitpid(child, nullptr, 0);
    handleFree(&fsh);
}

TEST(DmiStateFiles, CandidatesChangedNearTheShortage) {
    INSIDE_OR_RUN(CandidatesChangedNearTheShortage);
    ASSERT_EQ(0, dmiCreateFSState(n.sid, n.fs1.c_str())) << n.log();
    std::string file = n.fs1 + "/candidate";
    writeFile(file, "data");
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    // Plants an attribute with the given time as that of the first held event and no tokens; the
    // time alone is what these cases vary.
    auto firstEventAt = [&](long t) {
        dmiNoSpace_t a{};
        a.owner = 1;
        a.firstTime = static_cast<uint32_t>(t);
        unsigned char raw[DMI_NOSPACE_ATTR_SIZE];
        dmiNoSpaceEncode(a, raw);
        n.setAttr(n.statePath(n.fs1), "KIVNoSp", std::string(reinterpret_cast<char *>(raw), sizeof raw));
    };
    // The answer is 1 when the file changed less than 20 seconds before the first held event: 19
    // gives 1 and 20 gives 0. A change after the event, -5, gives 1 as well.
    struct Case {
        long offset; // of the first held event from the file's change
        int want;
    } cases[] = {{19, 1}, {20, 0}, {-5, 1}, {1000, 0}};
    for (const Case &c : cases) {
        firstEventAt(st.st_ctime + c.offset);
        EXPECT_EQ(c.want, dmiCandidateChangedNearlyNoSpace(n.fs1.c_str(), file.c_str())) << c.offset;
    }
    // Without a held event the current time counts: a file changed just
    // now gives 1; a missing one gives 1.
    firstEventAt(0);
    // A first time of 0 stands for no held event. The change is then measured against the clock,
    // and the file was written a moment ago.
    EXPECT_EQ(1, dmiCandidateChangedNearlyNoSpace(n.fs1.c_str(), file.c_str()));
    EXPECT_EQ(1, dmiCandidateChangedNearlyNoSpace(n.fs1.c_str(), (n.fs1 + "/missing").c_str()));
}

// ----- Dispositions ---------------------------------------------------------

// The program's event set of a session's dispositions on an object (the
// dump lists one entry per library event number).
xdsm_eventset_t dispositionsOf(const std::string &dump, dm_sessid_t sid, const std::string &objectHex) {
    xdsm_eventset_t set = 0;
    // The pattern depends on the order of the keys and on the absence of blanks in the dump. If
    // the dump's format changes, nothing matches and the result is 0, which looks the same as a
    // session without dispositions.
    std::regex entry("\\{\"object\":\"([^\"]*)\",\"event\":(\\d+),\"sid\":(\\d+)\\}");
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), entry); it != std::sregex_iterator(); ++it) {
        if ((*it)[1] == objectHex && std::stoull((*it)[3]) == sid)
            set |= 1u << std::stoi((*it)[2]);
    }
    return set;
}

// The program's event set of a file system's event list.
xdsm_eventset_t eventListOf(const std::string &dump, const std::string &mount) {
    // The mount point goes into the pattern as it is, so it must not contain characters that are
    // special in a regular expression.
    std::regex fsEntry("\"mount\":\"" + mount + "\",\"kernel\":(true|false),\"events\":(\\d+)");
    std::smatch m;
    if (!std::regex_search(dump, m, fsEntry))
        return 0xFFFFFFFF;
    // The dump holds the library's own form of the set. It is translated bit by bit, so that the
    // result can be compared with the same constants as the dispositions. A file system that is
    // not in the dump gives all ones above and so differs from one with an empty list.
    dm_eventset_t lib = static_cast<dm_eventset_t>(std::stoul(m[2]));
    xdsm_eventset_t set = 0;
    for (int e = 1; e < 24; e++)
        if (DMEV_ISSET(e, lib))
            set |= 1u << e;
    return set;
}

std::string hexOf(const std::string &bytes) {
    std::string h;
    char b[3];
    // The loop variable is unsigned so that a byte such as 0xA1 prints as a1 and is not widened
    // with its sign, which would overflow the two digits that the buffer has room for.
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

TEST(DmiStateFiles, EnablingGivesTheEventsToTheDaemons) {
    INSIDE_OR_RUN(EnablingGivesTheEventsToTheDaemons);
    dm_sessid_t rec = n.session("rec1"), mon = n.session("mon1");
    // The names under which the daemons' sessions are looked for. They match the texts of the two
    // sessions above; changing one of them later stands for a daemon that does not run.
    strcpy(VUDDMRECALLD, "rec1");
    strcpy(VUDDMMONITORD, "mon1");
    ASSERT_EQ(0, dmiEnableFS(n.fs1.c_str())) << n.log();
    std::string fsHex = hexOf(n.handleBytes(n.fs1, true));
    std::string dump = dmemu_dump();
    // 0xE0008 is bits 3, 17, 18 and 19, and 0x20 is bit 5, the no-space event. The event list of
    // the file system, 0x28, has bits 3 and 5 only: it joins what both daemons need but leaves the
    // three high ones out.
    EXPECT_EQ(0xE0008u, dispositionsOf(dump, rec, fsHex)) << dump;
    EXPECT_EQ(0x20u, dispositionsOf(dump, mon, fsHex)) << dump;
    EXPECT_EQ(0x28u, eventListOf(dump, n.fs1)) << dump;
    EXPECT_TRUE(fs::exists(n.statePath(n.fs1)));
    EXPECT_TRUE(fs::exists(n.fs1 + "/.Tarnwell/reserved/.dmi10"));
    EXPECT_EQ(0u, dmemu_calls("set_return_on_destroy"));

    // With HSMEVENTDESTROY the recall session also gets DESTROY and the
    // external object id comes back with it.
    n.opts->hsmeventdestroy = 1;
    xdsm_handle_t fsh;
    ASSERT_EQ(1, handleSetFsWithPath(&fsh, n.fs1.c_str()));
    ASSERT_EQ(0, dmiSetFSDispo(rec, DM_NO_TOKEN, fsh, 1));
    // Compared with 0xE0008 the one new bit is 0x400000, bit 22, for DESTROY.
    EXPECT_EQ(0x4E0008u, dispositionsOf(dmemu_dump(), rec, fsHex));
    EXPECT_EQ(1u, dmemu_calls("set_return_on_destroy"));
    EXPECT_NE(std::string::npos, dmemu_last_args("set_return_on_destroy").find("enable=1"));
    n.opts->hsmeventdestroy = 0;

    // No-space in the event list after each of the settings; cleared by
    // mode 2.
    EXPECT_EQ(1, DmiFSNoSpEventIsSet(n.sid, fsh, DM_NO_TOKEN));
    ASSERT_EQ(0, DmiFSSetNoSpEvent(n.sid, DM_NO_TOKEN, fsh));
    // Nothing but the no-space bit is in the list after this call, so it sets the list rather than
    // adding to it.
    EXPECT_EQ(0x20u, eventListOf(dmemu_dump(), n.fs1));
    EXPECT_EQ(1, DmiFSNoSpEventIsSet(n.sid, fsh, DM_NO_TOKEN));
    ASSERT_EQ(0, dmiSetFSDispo(rec, DM_NO_TOKEN, fsh, 2));
    EXPECT_EQ(0, DmiFSNoSpEventIsSet(n.sid, fsh, DM_NO_TOKEN));
    EXPECT_EQ(0u, dispositionsOf(dmemu_dump(), rec, fsHex));

    // The mount disposition on the global handle.
    ASSERT_EQ(0, dmiSetMountDispo(rec));
    EXPECT_EQ(0x4u, dispositionsOf(dmemu_dump(), rec, "global"));

    // Without a recall session: 9163, the monitor still gets NOSPACE, -1.
    strcpy(VUDDMRECALLD, "rec9");
    n.clearLog();
    // The result is -1 although half of the work was done: a missing recall session does not keep
    // the monitor from getting its disposition.
    EXPECT_EQ(-1, DmiSetOneFSDispo(n.fs2.c_str()));
    std::string fs2Hex = hexOf(n.handleBytes(n.fs2, true));
    EXPECT_EQ(0x20u, dispositionsOf(dmemu_dump(), mon, fs2Hex));
    EXPECT_NE(std::string::npos, n.log().find("QRM9163E")) << n.log();
    // With the automatic migration daemons disabled no monitor is looked for.
    strcpy(VUDDMRECALLD, "rec1");
    strcpy(VUDDMMONITORD, "mon9");
    n.opts->hsmdisableautomigdaemons = 1;
    n.clearLog();
    // No session is called mon9. With the option set that is no error and gives no message; with
    // the option cleared, the same call below fails with 9164.
    EXPECT_EQ(0, DmiSetOneFSDispo(n.fs2.c_str()));
    EXPECT_EQ(std::string::npos, n.log().find("QRM9164E")) << n.log();
    n.opts->hsmdisableautomigdaemons = 0;
    EXPECT_EQ(-1, DmiSetOneFSDispo(n.fs2.c_str()));
    EXPECT_NE(std::string::npos, n.log().find("QRM9164E")) << n.log();

    // Every managed file system, set and cleared.
    EXPECT_EQ(2, dmiSetAllFSDispo(rec, 1));
    EXPECT_EQ(0xE0008u, dispositionsOf(dmemu_dump(), rec, fs2Hex));
    // Mode 1 sets and mode 2 clears. The return value is the number of file systems dealt with,
    // here both of them.
    EXPECT_EQ(2, dmiSetAllFSDispo(rec, 2));
    EXPECT_EQ(0u, dispositionsOf(dmemu_dump(), rec, fs2Hex));
    handleFree(&fsh);
}

TEST(DmiStateFiles, EnablingWithoutReservedFilesMakesNoStateFile) {
    INSIDE_OR_RUN(EnablingWithoutReservedFilesMakesNoStateFile);
    // The reserved directory's place is taken by a file.
    writeFile(n.fs1 + "/.Tarnwell/reserved", "in the way");
    // The reserved files have to exist before the state file is made. Otherwise a file system
    // would look enabled without having any space to give up in a shortage. A plain file in the
    // directory's place blocks even root.
    EXPECT_EQ(DMI_ENABLE_NO_RESERVED, dmiEnableFS(n.fs1.c_str()));
    EXPECT_FALSE(fs::exists(n.statePath(n.fs1)));
    EXPECT_NE(std::string::npos, n.log().find("QRM9178E")) << n.log();
}

TEST(DmiStateFiles, AnUnmountWaitsForOutstandingEventsOfItsFileSystem) {
    INSIDE_OR_RUN(AnUnmountWaitsForOutstandingEventsOfItsFileSystem);
    dm_sessid_t rec = n.session("rec1"), other = n.session("other");
    xdsm_handle_t fs1h, fs2h;
    ASSERT_EQ(1, handleSetFsWithPath(&fs1h, n.fs1.c_str()));
    ASSERT_EQ(1, handleSetFsWithPath(&fs2h, n.fs2.c_str()));
    ASSERT_EQ(0, dmiSetFSDispo(rec, DM_NO_TOKEN, fs1h, 1));
    ASSERT_EQ(0, dmiSetFSDispo(other, DM_NO_TOKEN, fs2h, 1));
    dmemu_answer_t pre{};
    ASSERT_EQ(0, dmemu_preunmount(n.fsid1, 0, 0, &pre));
    ASSERT_EQ(1, pre.raised);
    // The unmount request is an outstanding event itself. Its token is passed to dmiIsApiIdle,
    // which must leave it out of the count, or no unmount could ever find the file system idle.
    dm_token_t own = fetchToken(rec);
    EXPECT_EQ(1, dmiIsApiIdle(rec, own, fs1h));

    // A READ of a stub of the other file system does not count.
    auto stub = [&](const std::string &path, dm_sessid_t s) {
        writeFile(path, "stub.");
        xdsm_handle_t h;
        EXPECT_EQ(1, handleSetWithPath(&h, path.c_str()));
        // The region is what makes an access to the file raise an event. The caller owns the
        // handle that is returned and frees it.
        dm_region_t r = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
        dm_boolean_t exact;
        EXPECT_EQ(0, dm_set_region(s, h.hanp, h.hlen, DM_NO_TOKEN, 1, &r, &exact));
        return h;
    };
    xdsm_handle_t s2 = stub(n.fs2 + "/stub", other);
    dmemu_answer_t read2{};
    ASSERT_EQ(0, dmemu_access(s2.hanp, s2.hlen, DM_EVENT_READ, 0, 5, 0, &read2));
    ASSERT_EQ(1, read2.raised);
    dm_token_t t2 = fetchToken(other);
    EXPECT_EQ(1, dmiIsApiIdle(rec, own, fs1h));
    // One of this file system in any session does.
    xdsm_handle_t s1 = stub(n.fs1 + "/stub", rec);
    dmemu_answer_t read1{};
    ASSERT_EQ(0, dmemu_access(s1.hanp, s1.hlen, DM_EVENT_READ, 0, 5, 0, &read1));
    dm_token_t t1 = fetchToken(rec);
    EXPECT_EQ(0, dmiIsApiIdle(rec, own, fs1h));
    // respondEvent returns nonzero for success, so the expression turns success into the expected
    // 0.
    EXPECT_EQ(0, XDSMAPI::getXDSMAPI()->respondEvent(rec, t1, DM_RESP_CONTINUE, 0) ? 0 : 1);
    EXPECT_EQ(1, dmiIsApiIdle(rec, own, fs1h));
    // Answers what is still open, so that neither the reader nor the unmount stays waiting when
    // the test ends.
    XDSMAPI::getXDSMAPI()->respondEvent(other, t2, DM_RESP_CONTINUE, 0);
    XDSMAPI::getXDSMAPI()->respondEvent(rec, own, DM_RESP_CONTINUE, 0);
    handleFree(&s1);
    handleFree(&s2);
    handleFree(&fs1h);
    handleFree(&fs2h);
}

// ----- Reserved space -------------------------------------------------------

TEST(DmiReservedSizes, TwoPercentOfThePoolCappedInTenFiles) {
    struct Case {
        int64_t blocks;
        int32_t blockSize;
        uint64_t reserve, perFile, target;
    } cases[] = {
        {40000, 1 << 20, 800, 80, 80ull << 20},
        {100000, 1 << 20, 1000, 100, 100ull << 20}, // 2,000 MiB capped at 1,000 MiB
        {100, 1 << 20, 2, 1, 1 << 20},              // at least one block a file
        {0, 4096, 0, 1, 4096},
    };
    // 40000 blocks give 2 percent = 800, in ten files 80 each, and with blocks of 1 MiB a target
    // of 80 MiB. For 100 blocks the reserve is 2, a tenth of which rounds down to 0 and is raised
    // to 1. Even an empty pool gets one block a file.
    for (const Case &c : cases) {
        dmiReservedSizes_t s;
        ASSERT_TRUE(dmiReservedSizes(c.blocks, c.blockSize, &s)) << c.blocks;
        EXPECT_EQ(c.reserve, s.blocks) << c.blocks;
        EXPECT_LE(s.bytes, DMI_RESERVED_CAP) << c.blocks;
        EXPECT_EQ(c.perFile, s.blocksPerFile) << c.blocks;
        EXPECT_EQ(c.target, s.targetSize) << c.blocks;
    }
    dmiReservedSizes_t s;
    // A block size of zero or less is refused, since it would otherwise become a divisor or give a
    // nonsensical target.
    EXPECT_FALSE(dmiReservedSizes(1000, 0, &s));
    EXPECT_FALSE(dmiReservedSizes(1000, -4096, &s));
}

std::string od(const std::string &path, long skip, int count) {
    std::string out;
    // An outside tool shows the bytes as they are on disk, with decimal offsets and one
    // hexadecimal pair for each byte.
    vudtest::runCaptured({"od", "-A", "d", "-t", "x1", "-j", std::to_string(skip), "-N", std::to_string(count),
                          path},
                         &out);
    return out;
}

// What od shows for 32 bytes of a reserved block from its start.
std::string blockStartOd(long at) {
    // A header of 24 characters, its terminator and seven filler bytes make the 32 bytes shown.
    // The two lines below read exactly that many, so a header of another length needs a change
    // here.
    std::string bytes = std::string(DMI_RESERVED_HEADER) + std::string(1, '\0') + std::string(7, '\1');
    std::string text;
    char b[32];
    for (size_t line = 0; line < 2; line++) {
        snprintf(b, sizeof b, "%07ld", at + static_cast<long>(16 * line));
        text += b;
        for (size_t i = 16 * line; i < 16 * line + 16; i++) {
            snprintf(b, sizeof b, " %02x", static_cast<unsigned char>(bytes[i]));
            text += b;
        }
        text += "\n";
    }
    // od ends its output with a line that holds only the offset after the last byte.
    snprintf(b, sizeof b, "%07ld\n", at + 32);
    return text + b;
}

TEST(DmiStateFiles, ReservedFilesAreMadeFilledAndFreed) {
    INSIDE_OR_RUN(ReservedFilesAreMadeFilledAndFreed);
    // Decides how many .mig files are expected below: 1 to 3 exist, and 4 must not.
    n.opts->maxmigrators = 3;
    struct statvfs sv;
    ASSERT_EQ(0, statvfs((n.fs1 + "/.Tarnwell").c_str(), &sv));
    dmiReservedSizes_t sz;
    // f_blocks counts in units of f_frsize, so it is converted to blocks of f_bsize before the
    // sizes are worked out. With another unit the expected target would not match the files.
    ASSERT_TRUE(dmiReservedSizes(static_cast<int64_t>(sv.f_blocks * sv.f_frsize / sv.f_bsize),
                                 static_cast<int32_t>(sv.f_bsize), &sz));
    ASSERT_EQ(0, dmiCreateSpaceReserved(n.fs1.c_str())) << strerror(errno) << n.log();
    auto reserved = [&](int i) { return n.fs1 + "/.Tarnwell/reserved/.dmi" + std::to_string(i); };
    for (int i = 1; i <= 10; i++)
        EXPECT_EQ(sz.targetSize, fs::file_size(reserved(i))) << i;
    EXPECT_FALSE(fs::exists(n.fs1 + "/.Tarnwell/reserved/.dmi11"));
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(0u, fs::file_size(n.fs1 + "/.Tarnwell/logdir/.mig" + std::to_string(i))) << i;
    EXPECT_FALSE(fs::exists(n.fs1 + "/.Tarnwell/logdir/.mig4"));
    struct stat st;
    ASSERT_EQ(0, stat((n.fs1 + "/.Tarnwell/reserved").c_str(), &st));
    EXPECT_EQ(02770u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(reserved(1).c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 07777);
    // Every block begins with the header, the rest is 0x01.
    EXPECT_EQ(blockStartOd(0), od(reserved(1), 0, 32));
    // Looks at the last block of the last file too, so that a header written just once at the
    // start of a file would not pass.
    long last = static_cast<long>(sz.targetSize - sz.blockSize);
    EXPECT_EQ(blockStartOd(last), od(reserved(10), last, 32));
    std::string block = readFile(reserved(3)).substr(0, sz.blockSize);
    EXPECT_EQ(std::string(sz.blockSize - 25, '\1'), block.substr(25));

    // A second creation leaves the files alone and says nothing.
    n.clearLog();
    // The time is put an hour back so that a rewrite would show even where the clock of the file
    // system is coarse.
    fs::last_write_time(reserved(2), fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto stamp = fs::last_write_time(reserved(2));
    ASSERT_EQ(0, dmiCreateSpaceReserved(n.fs1.c_str()));
    EXPECT_EQ(stamp, fs::last_write_time(reserved(2)));
    EXPECT_EQ("", n.log());

    // Freeing: in order, empty ones skipped, at most the maximum.
    ASSERT_EQ(0, truncate(reserved(1).c_str(), 0));
    // File 1 is empty already and does not count towards the maximum of 1, so file 2 is the one
    // that gets freed.
    EXPECT_EQ(1, dmiFreeSpaceReserved(n.fs1.c_str(), 1));
    EXPECT_EQ(0u, fs::file_size(reserved(2)));
    EXPECT_EQ(sz.targetSize, fs::file_size(reserved(3)));
    for (int i = 6; i <= 10; i++)
        ASSERT_EQ(0, truncate(reserved(i).c_str(), 0));
    // Files 1 and 2 and 6 to 10 are empty by now, so of the five asked for just 3, 4 and 5 are
    // left to free.
    EXPECT_EQ(3, dmiFreeSpaceReserved(n.fs1.c_str(), 5));
    // A maximum of 0 means no limit, as the next test shows by freeing ten files with it. The 0
    // returned here comes from there being nothing left.
    EXPECT_EQ(0, dmiFreeSpaceReserved(n.fs1.c_str(), 0));
    EXPECT_TRUE(fs::exists(reserved(1))); // truncated, never deleted

    // A file of two and a half blocks, when the target is more: writing
    // starts at block 2.
    if (sz.blocksPerFile >= 4) {
        std::string part(sz.blockSize * 5 / 2, 'p');
        writeFile(reserved(4), part);
        ASSERT_EQ(0, dmiFillSpaceReserved(n.fs1.c_str())) << n.log();
        EXPECT_EQ(sz.targetSize, fs::file_size(reserved(4)));
        std::string after = readFile(reserved(4));
        // Blocks 0 and 1 keep their 'p' bytes, while the half block 2 is written again from its
        // start. Filling goes on from a block boundary, so that each block it writes has its
        // header in the right place.
        EXPECT_EQ(std::string(2 * sz.blockSize, 'p'), after.substr(0, 2 * sz.blockSize));
        EXPECT_EQ(blockStartOd(2 * sz.blockSize), od(reserved(4), 2 * sz.blockSize, 32));
    }
    for (int i = 1; i <= 10; i++)
        EXPECT_EQ(sz.targetSize, fs::file_size(reserved(i))) << i;

    // dmiFreeFS frees one file of the file system of any path in it.
    ASSERT_EQ(0, dmiCreateFSState(n.sid, n.fs1.c_str())) << n.log();
    writeFile(n.fs1 + "/some", "x");
    // The path is an ordinary file, from which the file system has to be found. The return value
    // is 0 for success and not the number of files freed.
    EXPECT_EQ(0, dmiFreeFS((n.fs1 + "/some").c_str()));
    EXPECT_EQ(0u, fs::file_size(reserved(1)));
    EXPECT_EQ(sz.targetSize, fs::file_size(reserved(2)));

    // A no-space event frees up to five reserved files.
    dm_sessid_t mon = n.session("mon1");
    dmiMasterPid(1);
    xdsm_handle_t fsh;
    ASSERT_EQ(1, handleSetFsWithPath(&fsh, n.fs1.c_str()));
    ASSERT_EQ(0, dmiFSResetEventlist(mon, DM_NO_TOKEN, fsh));
    ASSERT_EQ(0, dmiSetNoSpaceDispo(mon, DM_NO_TOKEN, n.fs1.c_str()));
    EXPECT_EQ(sz.targetSize, fs::file_size(reserved(1))); // taking charge refills
    dmemu_answer_t w{};
    ASSERT_EQ(0, dmemu_nospace(n.fsid1, 0, &w));
    ASSERT_EQ(0, dmiAddNoSpaceEvent(mon, fsh, fetchToken(mon)));
    // Files 1 to 5 were given up for the held writer, and 6 to 10 still have their full size for a
    // later shortage.
    for (int i = 1; i <= 10; i++)
        EXPECT_EQ(i <= 5 ? 0u : sz.targetSize, fs::file_size(reserved(i))) << i;
    ASSERT_EQ(0, dmiReturnSpaceStatus(mon, 1, n.fs1.c_str()));
    handleFree(&fsh);

    // Without an option object nothing is made.
    optionsP = nullptr;
    // The call has to fail before it creates anything; the missing directory is checked below.
    EXPECT_EQ(-1, dmiCreateSpaceReserved(n.fs2.c_str()));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_FALSE(fs::exists(n.fs2 + "/.Tarnwell/reserved"));
    optionsP = n.opts.get();
}

TEST(DmiStateFiles, APoolShortOfRoomIsReportedOnceAndFilledAsFarAsItGoes) {
    INSIDE_OR_RUN(APoolShortOfRoomIsReportedOnceAndFilledAsFarAsItGoes);
    ASSERT_EQ(0, dmiCreateSpaceReserved(n.fs1.c_str())) << n.log();
    // Empties all ten files without limit, so that the later filling has work to do in each of
    // them.
    ASSERT_EQ(10, dmiFreeSpaceReserved(n.fs1.c_str(), 0));
    // Room left for root only: nothing available to ordinary users.
    struct statvfs sv;
    ASSERT_EQ(0, statvfs(n.fs1.c_str(), &sv));
    std::string filler = n.fs1 + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // f_bavail leaves out the blocks kept back for root, so the filler takes what ordinary users
    // could have. The loop gives up one block at a time, because the file's own bookkeeping needs
    // room as well.
    off_t want = static_cast<off_t>(sv.f_bavail * sv.f_frsize);
    while (want > 0 && posix_fallocate(fd, 0, want) != 0)
        want -= static_cast<off_t>(sv.f_frsize);
    close(fd);
    ASSERT_EQ(0, statvfs(n.fs1.c_str(), &sv));
    ASSERT_LT(sv.f_bavail, 8u) << "the filler left room";
    n.clearLog();
    errno = 0;
    // The call fails as a whole but keeps what it managed to write, which is why the first file is
    // not empty at the end. Ten files can run into the same shortage, and the message must still
    // appear once.
    EXPECT_EQ(-1, dmiFillSpaceReserved(n.fs1.c_str()));
    EXPECT_EQ(ENOSPC, errno);
    std::string log = n.log();
    size_t first = log.find("QRM9543E");
    ASSERT_NE(std::string::npos, first) << log;
    EXPECT_EQ(std::string::npos, log.find("QRM9543E", first + 1)) << log;
    EXPECT_NE(std::string::npos, log.find(strerror(ENOSPC))) << log;
    EXPECT_GT(fs::file_size(n.fs1 + "/.Tarnwell/reserved/.dmi1"), 0u);
}

} // namespace

namespace {

TEST(DmiStateFiles, UnknownFileSystemsAndTakingChargeOfAll) {
    INSIDE_OR_RUN(UnknownFileSystemsAndTakingChargeOfAll);
    ASSERT_EQ(0, dmiCreateFSState(n.sid, n.fs1.c_str())) << n.log();
    // A file system that is not managed: one rebuild, then ENOENT with
    // message 9529, which the listing programs do not show.
    ASSERT_TRUE(n.mounts->mount("fs3"));
    // Known to the DMAPI layer, so that a handle can be had, but absent from the node's table of
    // managed file systems.
    std::string fs3 = n.root + "/fs3";
    dm_fsid_t fsid3 = 0;
    ASSERT_EQ(0, dmemu_enable_fs(fs3.c_str(), "", 0, 0, &fsid3));
    xdsm_handle_t h3, sh;
    ASSERT_EQ(1, handleSetFsWithPath(&h3, fs3.c_str())) << strerror(errno);
    for (const char *program : {"vudtest", "vudls", "diz"}) {
        hsmSetWhoAmI(program);
        n.clearLog();
        errno = 0;
        EXPECT_EQ(-1, dmiGetFSStateHandle(n.sid, h3, 1, &sh, nullptr)) << program;
        EXPECT_EQ(ENOENT, errno) << program;
        // Compares two truth values: the message has to be there for vudtest and absent for the
        // other two. The return code and errno are the same for all three, so a listing program
        // still learns of the failure.
        EXPECT_EQ(strcmp(program, "vudtest") == 0, n.log().find("QRM9529E") != std::string::npos)
            << program << ": " << n.log();
    }
    hsmSetWhoAmI("vudtest");
    char mount[DMI_MOUNT_POINT_SIZE];
    EXPECT_EQ(-1, hsmGetMfsRoot(n.sid, h3, mount));
    handleFree(&h3);
    EXPECT_EQ(148u, n.global().size()); // the rebuild wrote both managed ones

    // The monitor takes charge of every managed file system; a second time
    // the first one is its own already.
    dm_sessid_t mon = n.session("mon1");
    dmiMasterPid(1);
    ASSERT_EQ(0, dmiCreateSpaceReserved(n.fs1.c_str())) << n.log();
    ASSERT_EQ(0, dmiCreateSpaceReserved(n.fs2.c_str())) << n.log();
    // Empties fs1's reserved files so that the size check below can show that taking charge fills
    // them again.
    ASSERT_EQ(10, dmiFreeSpaceReserved(n.fs1.c_str(), 0));
    // Returns the number of file systems newly taken charge of. On the second call this process
    // owns them already, and the result is -1.
    EXPECT_EQ(2, dmiSetAllNoSpaceDispo(mon)) << n.log();
    for (const std::string &f : {n.fs1, n.fs2}) {
        std::string a = n.attr(n.statePath(f), "KIVNoSp", 2048);
        EXPECT_EQ(static_cast<uint32_t>(getpid()), wordAt(a, 0)) << f;
        EXPECT_EQ(0x20u, dispositionsOf(dmemu_dump(), mon, hexOf(n.handleBytes(f, true)))) << f;
        EXPECT_GT(fs::file_size(f + "/.Tarnwell/reserved/.dmi1"), 0u) << f;
    }
    EXPECT_EQ(-1, dmiSetAllNoSpaceDispo(mon));
    // Without a mount point the one-file-system form does all of them.
    EXPECT_EQ(0, dmiSetNoSpaceDispo(mon, DM_NO_TOKEN, nullptr));
}

} // namespace
