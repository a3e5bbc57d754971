// The structured ACL stream on real files: POSIX ACLs through the system's
// POSIX ACL library, the cluster file system's attribute buffer through the
// emulated library of the build tree.  A file counts as being on the cluster
// file system when its file specification marks it so.
#include "testing/build_paths.h"
#include "platform/acl.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/inotify.h>

#include "fileio/file_handle.h"
#include "fileio/file_spec.h"
#include "fileio/stream_handle.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "messages/log_file.h"
#include "messages/trace.h"
#include "platform/mount_table.h"
#include "platform/tests/xattr_test_support.h"
#include "testing/setid_child.h"
#include "testing/struct_acl_buffer.h"
#include "testing/error_log.h"

using xattrtest::dumpAcl;
using xattrtest::listAttributes;
using xattrtest::run;
using xattrtest::shownTexts;

namespace {

// The emulated cluster library and the refusing ACL library of the build.
const std::string kVrexLibrary = vudtest::buildPath("/emulation/vrex/libvrex.so");
// Its acl_copy_int accepts whatever bytes it is given and its acl_set_file fails with EOPNOTSUPP,
// so a test can reach the unsupported case on a file system that does keep ACLs.
const std::string kAclUnsupportedLibrary = vudtest::buildPath("/testlibs/libacl_unsupported.so");
const std::string kVrexReadersOnlyLibrary = vudtest::buildPath("/testlibs/libvrex_readers_only.so");

// The user and group that the non-owner test switches its child to; any unprivileged id other than
// the recorded owner's would do.
constexpr uid_t kNobody = 65534;

// The system's POSIX ACL library, for making ACLs in external form.
struct PosixAcl {
    // Null when the library could not be loaded. The function pointers are then null as well, so
    // SetUp checks this field before a test may call external().
    void *lib = nullptr;
    void *(*getFile)(const char *, unsigned) = nullptr;
    ssize_t (*size)(void *) = nullptr;
    ssize_t (*copyExt)(void *, void *, ssize_t) = nullptr;
    int (*freeAcl)(void *) = nullptr;

    PosixAcl() {
        lib = dlopen("libacl.so.1", RTLD_NOW);
        if (lib == nullptr)
            return;
        getFile = reinterpret_cast<decltype(getFile)>(dlsym(lib, "acl_get_file"));
        size = reinterpret_cast<decltype(size)>(dlsym(lib, "acl_size"));
        copyExt = reinterpret_cast<decltype(copyExt)>(dlsym(lib, "acl_copy_ext"));
        freeAcl = reinterpret_cast<decltype(freeAcl)>(dlsym(lib, "acl_free"));
    }
    // The ACL of the given kind of path in external form.
    std::string external(const std::string &path, unsigned kind) const {
        // The tests pass 0x8000 for a file's access ACL and 0x4000 for a directory's default ACL.
        // A failed read gives an empty string, which the callers check for before they build a
        // stream from it.
        void *acl = getFile(path.c_str(), kind);
        if (acl == nullptr)
            return "";
        // The library states the size of the external form first, so the string is allocated
        // exactly and acl_copy_ext fills it in place. The ACL object belongs to the library and is
        // released once the bytes are copied.
        std::string out((size_t)size(acl), '\0');
        copyExt(out.data(), acl, (ssize_t)out.size());
        freeAcl(acl);
        return out;
    }
};

// A cluster attribute buffer as the emulated library keeps it.
std::string vrexBuffer(const std::string &content) {
    // The length field counts the whole buffer, the 4-byte mark and the field itself included, and
    // is stored lowest byte first. For the content "12345" it is 5 + 8 = 13, written as 0d 00 00
    // 00.
    uint32_t length = (uint32_t)content.size() + 8;
    std::string b = "VEXA";
    for (int i = 0; i < 4; ++i)
        b += (char)(length >> (8 * i));
    return b + content;
}

// The subblock fields that the tests vary; structured() fills in the rest. Platform 8 with type 1
// carries a cluster attribute buffer and with type 2 a POSIX ACL.
struct Sub {
    uint64_t osId;
    uint64_t type;
    uint64_t kind;
    std::string data;
};

// A structured buffer of the given subblocks.
std::string structured(const std::vector<Sub> &subs) {
    std::vector<structuredAclSubblock_t> blocks(subs.size());
    for (size_t i = 0; i < subs.size(); ++i) {
        // The blocks point into the strings of subs rather than copying them, so subs has to stay
        // alive until structAclBuffer has returned. Every subblock is labelled FS_TYPE_VREX, the
        // POSIX ones too, which are nevertheless set on files outside the cluster.
        blocks[i] = {subs[i].osId,
                     0,
                     FS_TYPE_VREX,
                     0,
                     subs[i].type,
                     subs[i].kind,
                     0,
                     subs[i].data.size(),
                     reinterpret_cast<unsigned char *>(const_cast<char *>(subs[i].data.data()))};
    }
    return vudtest::structAclBuffer(blocks);
}

// Reads eight bytes, lowest first, by starting at the highest one: the bytes 70 00 00 00 00 00 00
// 00 give 112. The caller makes sure that at + 8 does not pass the end, since the index is not
// checked.
uint64_t le64(const std::string &s, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | (unsigned char)s[at + i];
    return v;
}

// Points the ACL code at the emulated cluster library and loads the same library for itself, so
// that the tests can put and get attribute buffers without going through the code they check. The
// handles made by open() belong to the fixture and live until TearDown, which also puts back the
// process-wide library choice and test flag.
class AclTest : public xattrtest::XattrTest {
protected:
    void SetUp() override {
        xattrtest::XattrTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be looked for here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        // A failed ASSERT ends SetUp and keeps the test body from running, but TearDown still runs
        // and must cope with a half-built fixture, hence its null check of vrexLib.
        ASSERT_NE(posix.lib, nullptr) << "the POSIX ACL library is not installed";
        psAclSetLibrariesForTesting(nullptr, kVrexLibrary.c_str());
        vrexLib = dlopen(kVrexLibrary.c_str(), RTLD_NOW);
        ASSERT_NE(vrexLib, nullptr) << dlerror();
        vrexGet = reinterpret_cast<decltype(vrexGet)>(dlsym(vrexLib, "vrex_fgetattrs"));
        vrexPut = reinterpret_cast<decltype(vrexPut)>(dlsym(vrexLib, "vrex_fputattrswithpathname"));
        savedImmutable = TEST_VREX_IMMUTABLE;
        errorLogPath = path("error.log");
        ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(errorLogPath));
    }

    void TearDown() override {
        for (FileHandle *fh : handles) {
            // Only a write under the immutable flag leaves a copy here. psCommitImmutability does
            // not release it, so the fixture does.
            if (fh->cachedVrexAttrs != nullptr)
                VUD_FREE(fh->cachedVrexAttrs);
            delete fh;
        }
        for (fioStreamHandle_t *sh : streams)
            delete sh;
        vudtest::closeErrorLog();
        // The flag is global to the process; without this the test that sets it would change how
        // later tests restore.
        TEST_VREX_IMMUTABLE = savedImmutable;
        psAclSetLibrariesForTesting(nullptr, nullptr);
        if (vrexLib != nullptr)
            dlclose(vrexLib);
        xattrtest::XattrTest::TearDown();
    }

    // The stream handle of an object opened for its ACL stream.
    fioStreamHandle_t *open(fileSpec_t *spec) {
        // Stored in the fixture's list before the open is checked, so that it is freed whatever
        // happens. The checks here are EXPECTs because an ASSERT cannot be used in a function that
        // returns a value.
        auto *fh = new FileHandle{};
        struct stat st;
        // lstat describes the object itself, so a symbolic link would give its own mode and owner.
        // Only these two attributes are filled; the others stay zero.
        EXPECT_EQ(lstat(fmGetFullName(spec), &st), 0);
        fh->attrib.mode = st.st_mode;
        fh->attrib.uid = st.st_uid;
        handles.push_back(fh);
        auto *sh = new fioStreamHandle_t{};
        sh->fileHandle = fh;
        sh->fileSpec = spec;
        streams.push_back(sh);
        EXPECT_EQ(psStructACLOpen(spec, &fh->attrib, 0, nullptr, nullptr, fh), 0);
        return sh;
    }

    // Checks on each call that the count is the whole stream on success and 0 on failure. The odd
    // start value shows that psStructACLWrite stores the count itself, even when it fails.
    int write(fioStreamHandle_t *sh, const std::string &stream) {
        std::string copy = stream;
        unsigned written = 12345;
        int rc = psStructACLWrite(sh, copy.data(), (unsigned)copy.size(), &written);
        EXPECT_EQ(written, rc == 0 ? copy.size() : 0u);
        return rc;
    }

    void putVrex(const std::string &file, const std::string &buffer) {
        // The scope operator is needed because the fixture's own open() hides the system call.
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string copy = buffer;
        ASSERT_EQ(vrexPut(fd, 0, copy.data(), file.c_str()), 0) << strerror(errno);
        close(fd);
    }

    // The cluster attribute buffer of the file; empty when it has none.
    std::string getVrex(const std::string &file) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        // Holds 64 KiB, the largest buffer the tests store. Any failure of the library call yields
        // an empty result, not just a missing attribute.
        char buf[65536];
        int size = 0;
        std::string out;
        if (vrexGet(fd, 0, buf, sizeof(buf), &size) == 0)
            out.assign(buf, (size_t)size);
        close(fd);
        return out;
    }

    std::string errorLog() {
        // The log is written through a buffered stream and read here through a second open, which
        // sees only what has been flushed. The text returned starts at the beginning of the log,
        // so messages from earlier steps of the same test are in it too.
        fflush(errorLogFile.stream);
        std::ifstream in(errorLogPath);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    PosixAcl posix;
    void *vrexLib = nullptr;
    // Taken from the fixture's own load of the library, so they keep working when a test points
    // the ACL code at another library or at none.
    int (*vrexGet)(int, int, void *, int, int *) = nullptr;
    int (*vrexPut)(int, int, void *, const char *) = nullptr;
    std::vector<FileHandle *> handles;
    std::vector<fioStreamHandle_t *> streams;
    TestFlag savedImmutable{};
    std::string errorLogPath;
};

TEST_F(AclTest, ObjectsElsewhereThanOnTheClusterHaveNoAclStream) {
    writeFile(path("f"), "");
    ASSERT_EQ(run({"setfacl", "-m", "u:1234:rw", path("f")}), "");
    fileSpec_t *spec = specFor("f", 0);
    // Both start at 9 so that the zeros expected below can only have been stored by the call.
    unsigned long long length = 9, checksum = 9;
    EXPECT_EQ(psStructACLGetAttrib(spec, nullptr, &length, &checksum), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(checksum, 0u);

    fioStreamHandle_t *sh = open(spec);
    char buf[256];
    unsigned moved = 7;
    // The file does have a POSIX ACL, set above, yet the read succeeds with no bytes: a POSIX ACL
    // alone puts nothing into this stream.
    EXPECT_EQ(psStructACLRead(sh, buf, sizeof(buf), &moved), 0);
    EXPECT_EQ(moved, 0u);
}

TEST_F(AclTest, ClusterAttributeBufferTravelsAsOneSubblock) {
    writeFile(path("src"), "");
    std::string attrs = vrexBuffer("12345"); // 13 bytes
    putVrex(path("src"), attrs);
    fileSpec_t *spec = specFor("src", FS_TYPE_VREX);
    fioStreamHandle_t *sh = open(spec);

    unsigned long long length = 0, checksum = 9;
    ASSERT_EQ(psStructACLGetAttrib(spec, &sh->fileHandle->attrib, &length, &checksum), 0);
    // A 24-byte stream header, a 72-byte subblock header and the 13 data bytes rounded up to a
    // multiple of 8, which makes 112.
    EXPECT_EQ(length, 24u + 72 + 16);
    EXPECT_EQ(checksum, 0u);

    // Filled with a non-zero byte so that the zero padding checked at the end must have been
    // written by the read.
    std::string buf(length, '\x55');
    unsigned moved = 0;
    // One byte too few is refused with 102 and moves nothing. The attempt does not use up the
    // stream either, as the full read after it still delivers everything.
    EXPECT_EQ(psStructACLRead(sh, buf.data(), (unsigned)length - 1, &moved), 102);
    EXPECT_EQ(moved, 0u);
    ASSERT_EQ(psStructACLRead(sh, buf.data(), (unsigned)length, &moved), 0);
    ASSERT_EQ(moved, length);
    EXPECT_NE(sh->flags & FIO_SH_STREAM_READ, 0u);
    // The twelve header words. The second is the total of 112 and the fourth the subblock's 88,
    // which is 72 + 16. From the fifth on they follow the field order used in structured(), ending
    // with the data length of 13 without padding.
    const uint64_t expected[] = {1, 112, 1, 88, 8, 0, FS_TYPE_VREX, 0, 1, 0, 0, 13};
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(le64(buf, 8 * i), expected[i]) << "field " << i;
    // The data starts after the twelve words, at 12 * 8 = 96; it ends at 109, and three zero bytes
    // fill up to 112.
    EXPECT_EQ(buf.substr(96, 13), attrs);
    EXPECT_EQ(buf.substr(109), std::string(3, '\0'));

    // Restored onto a cluster file the buffer comes back; elsewhere it is
    // passed over.
    writeFile(path("cluster"), "");
    fioStreamHandle_t *target = open(specFor("cluster", FS_TYPE_VREX));
    EXPECT_EQ(write(target, buf), 0);
    EXPECT_EQ(getVrex(path("cluster")), attrs);
    EXPECT_NE(target->fileHandle->flags & FIO_FH_ACLS_RESTORED, 0u);
    writeFile(path("plain"), "");
    // The same stream on a file not marked as cluster returns 0 and counts all bytes, but sets no
    // attribute and shows no message.
    EXPECT_EQ(write(open(specFor("plain", 0)), buf), 0);
    EXPECT_EQ(getVrex(path("plain")), "");
    EXPECT_TRUE(shownTexts().empty());
}

// The attribute buffer of a cluster object is read without opening the
// object for reading (no open shows to inotify): such an open is the
// access that recalls a stub in full.  A library that refuses a descriptor
// opened as a location gets one opened for reading, once for each read of
// the stream, and the buffer is the same.
TEST_F(AclTest, ClusterAttributesAreReadWithoutAReadingOpen) {
    writeFile(path("src"), "");
    std::string attrs = vrexBuffer("12345");
    putVrex(path("src"), attrs);
    // Non-blocking, because the counting loop below ends when a read finds the queue empty; a
    // blocking descriptor would hang there.
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    // The watch is added after putVrex, so the open made there is not counted.
    ASSERT_GE(inotify_add_watch(in, path("src").c_str(), IN_OPEN), 0);
    // Counts the opens since the last call and empties the queue. The watch is on a file, not a
    // directory, so events carry no name and each takes exactly the size of the structure.
    auto opens = [&] {
        int n = 0;
        char events[4096];
        ssize_t got;
        while ((got = read(in, events, sizeof events)) > 0)
            n += int(got / sizeof(struct inotify_event));
        return n;
    };
    // Loading the same path twice in a process gives the same library, so the counter read here is
    // the one that the ACL code's calls raise.
    void *readersOnly = dlopen(kVrexReadersOnlyLibrary.c_str(), RTLD_NOW);
    ASSERT_NE(readersOnly, nullptr) << dlerror();
    auto refusals = reinterpret_cast<int (*)()>(dlsym(readersOnly, "vrexStubRefusals"));
    ASSERT_NE(refusals, nullptr);
    for (const std::string &library : {kVrexLibrary, kVrexReadersOnlyLibrary}) {
        SCOPED_TRACE(library);
        psAclSetLibrariesForTesting(nullptr, library.c_str());
        fileSpec_t *spec = specFor("src", FS_TYPE_VREX);
        fioStreamHandle_t *sh = open(spec);
        // Throws away the events of the setup so that the next count covers psStructACLGetAttrib
        // alone.
        opens();
        bool refusing = library == kVrexReadersOnlyLibrary;
        int refused = refusals();
        unsigned long long length = 0;
        ASSERT_EQ(psStructACLGetAttrib(spec, &sh->fileHandle->attrib, &length, nullptr), 0);
        ASSERT_EQ(length, 24u + 72 + 16);
        EXPECT_EQ(opens(), refusing ? 1 : 0);
        EXPECT_EQ(refusals() - refused, refusing ? 1 : 0);
        std::string buf(length, '\0');
        unsigned moved = 0;
        ASSERT_EQ(psStructACLRead(sh, buf.data(), (unsigned)length, &moved), 0);
        ASSERT_EQ(moved, length);
        EXPECT_EQ(buf.substr(96, 13), attrs);
        EXPECT_EQ(opens(), refusing ? 1 : 0);
        // Two here but one open above: opens() starts again from zero at each call, while the
        // refusals are measured from the start of the round and so include the one from
        // psStructACLGetAttrib.
        EXPECT_EQ(refusals() - refused, refusing ? 2 : 0);
    }
    close(in);
    dlclose(readersOnly);
    EXPECT_TRUE(shownTexts().empty());
}

// Buffers of every size the library keeps travel whole, those that take
// more than one read of the library as well.  ext4 keeps no attribute of a
// page or more; tmpfs does.
TEST_F(AclTest, ClusterBuffersOfEverySizeTravelWhole) {
    // mkdtemp replaces the X's in this array, so it must be writable and holds the real name
    // afterwards.
    char tmpl[] = "/dev/shm/acl_test_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        GTEST_SKIP() << "no /dev/shm: " << strerror(errno);
    // A destructor removes the directory however the test ends, including the early returns of
    // GTEST_SKIP and a failed ASSERT.
    struct Removal {
        std::string dir;
        ~Removal() { run({"rm", "-rf", dir}); }
    } removal{tmpl};
    std::string probe = removal.dir + "/probe";
    writeFile(probe, "");
    std::string big(65536, 'b');
    // Tries the largest size first, so that a kernel or mount that cannot store it skips the test
    // instead of failing it halfway.
    if (setxattr(probe.c_str(), "trusted.vrex.attrs", big.data(), big.size(), 0) != 0)
        GTEST_SKIP() << "/dev/shm keeps no attribute of 64 KiB: " << strerror(errno);
    // 8 is a buffer of header only, 4095 to 4097 lie around the page size, and 65536 is the
    // largest. The sizes include the 8-byte header, which is why the content is 8 bytes shorter.
    for (size_t size : {size_t(8), size_t(4095), size_t(4096), size_t(4097), size_t(65536)}) {
        SCOPED_TRACE(size);
        std::string content(size - 8, '\0');
        // A period of 23 fits neither the 8-byte words nor the pages, so a piece that is repeated,
        // dropped or shifted between two reads shows up in the comparison.
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = (char)('a' + i % 23);
        std::string attrs = vrexBuffer(content);
        std::string name = "/f" + std::to_string(size);
        writeFile(removal.dir + name, "");
        putVrex(removal.dir + name, attrs);
        fileSpec_t *spec = fmNewFileSpec(removal.dir.c_str(), "", name.c_str());
        // The file lies on tmpfs; this mark alone makes the ACL code treat it as a cluster object.
        spec->fsBasicType = FS_TYPE_VREX;
        specs.push_back(spec);
        fioStreamHandle_t *sh = open(spec);
        unsigned long long length = 0;
        ASSERT_EQ(psStructACLGetAttrib(spec, &sh->fileHandle->attrib, &length, nullptr), 0);
        // Not an equality because of the padding: 4095 data bytes take up 4096. The exact size is
        // checked below in the last header word, at 11 * 8 = 88.
        ASSERT_GE(length, 96 + size);
        std::string buf(length, '\0');
        unsigned moved = 0;
        ASSERT_EQ(psStructACLRead(sh, buf.data(), (unsigned)length, &moved), 0);
        ASSERT_EQ(moved, length);
        EXPECT_EQ(le64(buf, 88), size);
        // Compared inside EXPECT_TRUE so that a failure does not print two texts of up to 64 KiB.
        EXPECT_TRUE(buf.compare(96, size, attrs) == 0);
    }
    EXPECT_TRUE(shownTexts().empty());
}

TEST_F(AclTest, PosixSubblocksAreSetAsTheirKindSays) {
    writeFile(path("file_src"), "");
    ASSERT_EQ(run({"setfacl", "-m", "u:1234:rw,g:77:r", path("file_src")}), "");
    ASSERT_EQ(mkdir(path("dir_src").c_str(), 0755), 0);
    ASSERT_EQ(run({"setfacl", "-d", "-m", "u:4321:rx", path("dir_src")}), "");
    std::string access = posix.external(path("file_src"), 0x8000);
    std::string def = posix.external(path("dir_src"), 0x4000);
    ASSERT_FALSE(access.empty());
    ASSERT_FALSE(def.empty());

    // A kind of 0 is the old format, which has to end up as an access ACL. The text that must be
    // absent shows that the ACL was not set as the other kind.
    struct Case {
        const char *what;
        bool directory;
        uint64_t kind;
        std::string data;
        std::string expectIn;  // in getfacl's output
        std::string expectOut; // not in it
    } cases[] = {
        {"old format", false, 0, access, "user:1234:rw-", "default:"},
        {"access", false, ACL_KIND_ACCESS, access, "user:1234:rw-", "default:"},
        {"default on a directory", true, ACL_KIND_DEFAULT, def, "default:user:4321:r-x",
         "user:1234"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "t" + std::to_string(n++);
        if (c.directory)
            ASSERT_EQ(mkdir(path(name).c_str(), 0755), 0);
        else
            writeFile(path(name), "");
        // The target is not marked as cluster: POSIX subblocks are restored on any file, although
        // a backup of such a file produces none.
        EXPECT_EQ(write(open(specFor(name, 0)), structured({{8, 2, c.kind, c.data}})), 0);
        std::string acl = dumpAcl(path(name));
        EXPECT_NE(acl.find(c.expectIn), std::string::npos) << acl;
        EXPECT_EQ(acl.find(c.expectOut), std::string::npos) << acl;
    }
}

// Subblocks of another platform or of an unknown type are reported and
// passed over; the ones after them are still set.
TEST_F(AclTest, UnusableSubblocksAreReportedAndTheOthersApplied) {
    writeFile(path("src"), "");
    ASSERT_EQ(run({"setfacl", "-m", "u:1234:rw", path("src")}), "");
    std::string access = posix.external(path("src"), 0x8000);
    writeFile(path("t"), "");
    // The first subblock holds a valid ACL, so only its platform rules it out; the second has the
    // right platform but an unknown type. The messages count subblocks from 1.
    std::string stream = structured({{3, 2, 0, access}, {8, 5, 0, "xxxx"}, {8, 2, 0, access}});
    EXPECT_EQ(write(open(specFor("t", 0)), stream), 0);
    EXPECT_NE(dumpAcl(path("t")).find("user:1234:rw-"), std::string::npos);
    std::string log = errorLog();
    EXPECT_NE(log.find("subblock 1 of " + path("t") + " (platform 3, type 2)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("subblock 2 of " + path("t") + " (platform 8, type 5)"), std::string::npos)
        << log;
}

// A subblock that the file system does not support does not end the
// stream: it is reported, and the cluster buffer after it is still set.
TEST_F(AclTest, UnsupportedSubblockIsReportedAndTheFollowingOnesApplied) {
    psAclSetLibrariesForTesting(kAclUnsupportedLibrary.c_str(), kVrexLibrary.c_str());
    writeFile(path("t"), "");
    std::string attrs = vrexBuffer("after the unsupported one");
    // The text need not be an ACL, since the stub takes any buffer. The refused subblock comes
    // first, so the cluster buffer is reached only if the stream goes on after it.
    std::string stream = structured({{8, 2, ACL_KIND_ACCESS, "any ACL"}, {8, 1, 0, attrs}});
    fioStreamHandle_t *sh = open(specFor("t", FS_TYPE_VREX));
    EXPECT_EQ(write(sh, stream), 0);
    EXPECT_EQ(getVrex(path("t")), attrs);
    EXPECT_NE(sh->fileHandle->flags & FIO_FH_ACLS_RESTORED, 0u);

    // RTLD_NOLOAD gives a handle only when the library is already loaded, so this also proves that
    // the ACL code really used the stub, and the counters are those of its calls.
    void *stub = dlopen(kAclUnsupportedLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(stub, nullptr);
    auto setCalls = reinterpret_cast<int (*)()>(dlsym(stub, "aclStubSetCalls"));
    auto freeCalls = reinterpret_cast<int (*)()>(dlsym(stub, "aclStubFreeCalls"));
    EXPECT_EQ(setCalls(), 1);
    EXPECT_EQ(freeCalls(), 1); // the ACL object made from the stream is freed
    dlclose(stub);
    std::string log = errorLog();
    EXPECT_NE(log.find("acl_set_file of " + path("t") + " is not supported"), std::string::npos)
        << log;
}

// A restore by a user who is not the recorded owner sets an access ACL as an
// access ACL; it never becomes the default ACL of a directory.
TEST_F(AclTest, NonOwnerRestoreKeepsAnAccessAclAnAccessAcl) {
    writeFile(path("src"), "");
    ASSERT_EQ(run({"setfacl", "-m", "u:1234:rwx", path("src")}), "");
    std::string access = posix.external(path("src"), 0x8000);
    // The child needs search permission on the test directory to reach the target after giving up
    // its privileges.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    // Setting an ACL takes ownership of the object or privilege, so the directory is given to the
    // user that the child becomes.
    ASSERT_EQ(chown(path("d").c_str(), kNobody, kNobody), 0);
    fioStreamHandle_t *sh = open(specFor("d", 0));
    // open() recorded the real owner, kNobody, which is the restorer itself; overwriting it
    // creates the mismatch under test.
    sh->fileHandle->attrib.uid = 0; // recorded owner: another user than the restorer
    std::string stream = structured({{8, 2, 0, access}});

    // The ids are given up for good, so this happens in a child and the test process keeps its
    // own. The checks inside report through the child's status.
    int status = runInChild([&] {
        gid_t gid = kNobody;
        // Groups go before the user id: once setresuid has dropped the privilege, setgroups and
        // setresgid would be refused.
        CHILD_CHECK(setgroups(1, &gid) == 0 && setresgid(gid, gid, gid) == 0);
        CHILD_CHECK(setresuid(kNobody, kNobody, kNobody) == 0);
        unsigned written = 0;
        CHILD_CHECK(psStructACLWrite(sh, stream.data(), (unsigned)stream.size(), &written) == 0);
        CHILD_CHECK(written == stream.size());
        return 0;
    });
    ASSERT_EQ(status, 0);
    std::string acl = dumpAcl(path("d"));
    EXPECT_NE(acl.find("user:1234:rwx"), std::string::npos) << acl;
    EXPECT_EQ(acl.find("default:"), std::string::npos) << acl;
}

TEST_F(AclTest, MissingLibrariesFailOnlyWhatNeedsThem) {
    std::string attrs = vrexBuffer("abc");
    std::string clusterOnly = structured({{8, 1, 0, attrs}});
    // The data is no valid ACL, which does not matter: without the library the write ends with 144
    // before it is interpreted.
    std::string posixOnly = structured({{8, 2, 0, "never looked at"}});

    // Without the POSIX ACL library cluster subblocks still restore.
    psAclSetLibrariesForTesting("/nonexistent/libacl.so", kVrexLibrary.c_str());
    writeFile(path("c1"), "");
    EXPECT_EQ(write(open(specFor("c1", FS_TYPE_VREX)), clusterOnly), 0);
    EXPECT_EQ(getVrex(path("c1")), attrs);
    writeFile(path("p1"), "");
    EXPECT_EQ(write(open(specFor("p1", 0)), posixOnly), 144);
    EXPECT_NE(
        errorLog().find("Module libacl.so not loaded for EXT2 ACL support: skip " + path("p1")),
        std::string::npos);

    // Without the cluster library its objects can neither be backed up nor
    // restored; other objects are not affected.
    psAclSetLibrariesForTesting(nullptr, "/nonexistent/libvrex.so");
    // Works even though the ACL code has no cluster library now, because the fixture calls its own
    // copy.
    putVrex(path("c1"), attrs);
    fileSpec_t *spec = specFor("c1", FS_TYPE_VREX);
    fioStreamHandle_t *sh = open(spec);
    unsigned long long length = 5;
    // The failure also sets the length to 0, so a caller cannot go on with the old value.
    EXPECT_EQ(psStructACLGetAttrib(spec, &sh->fileHandle->attrib, &length, nullptr), 439);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(shown("QRM1470E").size(), 1u);
    char buf[256];
    unsigned moved = 5;
    // After the failed query the read delivers an empty stream and shows no second message: the
    // count is 1 before it and reaches 2 only through the restore below.
    EXPECT_EQ(psStructACLRead(sh, buf, sizeof(buf), &moved), 0);
    EXPECT_EQ(moved, 0u);
    writeFile(path("c2"), "");
    EXPECT_EQ(write(open(specFor("c2", FS_TYPE_VREX)), clusterOnly), 144);
    EXPECT_EQ(shown("QRM1470E").size(), 2u);
    writeFile(path("p2"), "");
    // A cluster subblock for a file elsewhere is passed over before the library is needed, so its
    // absence does no harm.
    EXPECT_EQ(write(open(specFor("p2", 0)), clusterOnly), 0);
}

// Under the test flag the restored buffer is put with the deferring flag and
// a copy is kept; the commit at close writes it once more.
TEST_F(AclTest, ImmutabilityIsCommittedFromTheCachedCopy) {
    std::string attrs = vrexBuffer("immutable settings");
    std::string stream = structured({{8, 1, 0, attrs}});
    writeFile(path("t"), "");
    // The first restore runs with the flag clear and shows that no copy is kept then.
    fioStreamHandle_t *plain = open(specFor("t", FS_TYPE_VREX));
    EXPECT_EQ(write(plain, stream), 0);
    EXPECT_EQ(plain->fileHandle->cachedVrexAttrs, nullptr);

    TEST_VREX_IMMUTABLE.set = 1;
    fioStreamHandle_t *sh = open(specFor("t", FS_TYPE_VREX));
    EXPECT_EQ(write(sh, stream), 0);
    void *cached = sh->fileHandle->cachedVrexAttrs;
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(cached), attrs.size()), attrs);

    int fd = ::open(path("t").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Clears the attribute, so that the buffer found after the commit can only come from the
    // cached copy.
    EXPECT_EQ(psStructACLReset(path("t").c_str(), fd), 0);
    close(fd);
    EXPECT_EQ(getVrex(path("t")), "");

    // The copy is only read: it is passed again in the calls below and freed in TearDown.
    EXPECT_EQ(psCommitImmutability(path("t").c_str(), S_IFREG | 0644, cached), 0);
    EXPECT_EQ(getVrex(path("t")), attrs);
    EXPECT_EQ(psCommitImmutability(nullptr, 0, cached), 109);
    EXPECT_EQ(psCommitImmutability(path("t").c_str(), 0, nullptr), 109);
    EXPECT_EQ(psCommitImmutability(path("missing").c_str(), 0, cached), 104);
}

TEST_F(AclTest, BadArgumentsAndBuffersAreRefused) {
    writeFile(path("t"), "");
    fioStreamHandle_t *sh = open(specFor("t", FS_TYPE_VREX));
    char buf[256] = {};
    unsigned n = 0;
    // A stream handle whose file handle is null; it is refused with the same 110 as a null stream
    // handle.
    fioStreamHandle_t noFile{};
    EXPECT_EQ(psStructACLRead(nullptr, buf, sizeof(buf), &n), 110);
    EXPECT_EQ(psStructACLRead(&noFile, buf, sizeof(buf), &n), 110);
    EXPECT_EQ(psStructACLRead(sh, buf, sizeof(buf), nullptr), 110);
    EXPECT_EQ(psStructACLWrite(nullptr, buf, sizeof(buf), &n), 110);
    EXPECT_EQ(psStructACLWrite(sh, buf, sizeof(buf), nullptr), 110);
    EXPECT_EQ(psStructACLGetAttrib(nullptr, nullptr, nullptr, nullptr), 109);

    // A subblock whose data runs past the end of what was received.
    std::string stream = structured({{8, 1, 0, vrexBuffer("truncated")}});
    // The data is 8 + 9 = 17 bytes and padding to a multiple of 8 adds at most 7, so cutting 8
    // bytes always takes at least one byte of data. The stream is refused with 109 and nothing is
    // set.
    EXPECT_EQ(write(sh, stream.substr(0, stream.size() - 8)), 109);
    EXPECT_EQ(getVrex(path("t")), "");
}

} // namespace
