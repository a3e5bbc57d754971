// The extended-attribute stream on real files in a temporary directory.
#include "platform/xattr_stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/file_handle.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/checksums.h"
#include "platform/mount_table.h"
#include "platform/tests/xattr_test_support.h"

using xattrtest::dumpAcl;
using xattrtest::dumpAttributes;
using xattrtest::listAttributes;
using xattrtest::run;
using xattrtest::setAttribute;
using xattrtest::shownTexts;

namespace {

// The value of FileHandle::openMode tells psXattrOpen() the direction: 1 to read an object's
// stream, 2 to write one onto it.
constexpr uint16_t kReadMode = 1;
constexpr uint16_t kWriteMode = 2;

// One record as a writer of the given version lays it out.
std::string record(uint8_t version, const std::string &name, const std::string &value,
                   uint32_t magic = XATTR_STREAM_MAGIC, long nameLength = -1) {
    // The header is version, magic, name length, a zero word and value length, followed by name
    // and value without terminators. A nameLength of zero or more replaces the true length in the
    // header only, which lets a test claim a name that is not there.
    std::string r(1, (char)version);
    auto put32 = [&](uint32_t v) {
        // Numbers go high byte first; the cast keeps the low 8 bits of each shifted value.
        for (int shift = 24; shift >= 0; shift -= 8)
            r += (char)(v >> shift);
    };
    put32(magic);
    put32(nameLength < 0 ? (uint32_t)name.size() : (uint32_t)nameLength);
    // Version 1 lacks this word, so its header is 13 bytes long against 17 for version 2.
    if (version != 1)
        put32(0);
    put32((uint32_t)value.size());
    return r + name + value;
}

// backup() turns an object's attributes into a stream and restore() puts a stream back, both
// through the same open, transfer and close sequence. Tests that need to act between those steps,
// or expect one to fail, call the functions directly.
class XattrStreamTest : public xattrtest::XattrTest {
protected:
    // The whole stream of the object, read in pieces of readSize bytes; the
    // size of every piece goes to pieces when given.
    std::string backup(fileSpec_t *spec, unsigned readSize, Attrib *measured = nullptr,
                       std::vector<unsigned> *pieces = nullptr) {
        // The mode must be filled in before measuring, because objects other than directories,
        // regular files and links are reported as having no attributes. lstat() describes a link
        // itself, even when the spec asks to follow it.
        Attrib attrib{};
        struct stat st;
        EXPECT_EQ(lstat(fmGetFullName(spec), &st), 0);
        attrib.mode = st.st_mode;
        EXPECT_EQ(psGetXattrAttrib(spec, &attrib), 0);
        if (measured)
            *measured = attrib;
        FileHandle fh{};
        fh.openMode = kReadMode;
        XattrHandle h{};
        void *hp = &h;
        // The start values 99 here and 12345 below are implausible on purpose, so a call that
        // leaves its output untouched is noticed.
        unsigned long long size = 99;
        EXPECT_EQ(psXattrOpen(spec, &attrib, &size, &hp, &fh), 0);
        EXPECT_EQ(size, attrib.xattrSize);
        std::string stream;
        std::vector<unsigned char> buf(readSize);
        // The bound ends the test if the reader never reports the end; the state check below then
        // fails.
        for (int guard = 0; guard < 1000000; ++guard) {
            unsigned moved = 12345;
            EXPECT_EQ(psXattrRead(&h, buf.data(), readSize, &moved), 0);
            if (pieces)
                pieces->push_back(moved);
            // A count of 0 is the end mark. It has been recorded already, so the list of pieces
            // always closes with 0.
            if (moved == 0)
                break;
            stream.append(reinterpret_cast<char *>(buf.data()), moved);
        }
        // The handle's own total must agree with what was handed out, and the open call must have
        // announced the measured size.
        EXPECT_EQ(h.state, XATTR_STATE_END);
        EXPECT_EQ(h.total, stream.size());
        EXPECT_EQ(psXattrClose(&h), 0);
        return stream;
    }

    // Writes the stream onto the object in pieces of writeSize bytes, after
    // removing the object's attributes when reset is set.
    void restore(fileSpec_t *spec, const std::string &stream, unsigned writeSize,
                 bool reset = true) {
        FileHandle fh{};
        fh.openMode = kWriteMode;
        // As the file layer opens it: a regular file has a descriptor,
        // anything else none.
        fh.fd = open(fmGetFullName(spec), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        // Directories can be opened read-only too, so the type is checked and the descriptor
        // dropped. O_NONBLOCK above keeps the open from waiting on a FIFO.
        if (fh.fd >= 0 && (fstat(fh.fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(fh.fd);
            fh.fd = -1;
        }
        // A failing ASSERT returns from restore() at once, so closing is left to a destructor.
        // Such a failure ends only this helper, and the calling test goes on.
        struct CloseAtEnd {
            int fd;
            ~CloseAtEnd() {
                if (fd >= 0)
                    close(fd);
            }
        } closeAtEnd{fh.fd};
        XattrHandle h{};
        void *hp = &h;
        ASSERT_EQ(psXattrOpen(spec, nullptr, nullptr, &hp, &fh), 0);
        // The old attributes have to go before the first write, since most existing attributes are
        // refused rather than replaced.
        if (reset) {
            ASSERT_EQ(psXattrReset(fmGetFullName(spec), 0, (int)spec->attribReadMode), 0);
        }
        // The stream is const, and the copy provides a writable buffer for psXattrWrite().
        std::string copy = stream;
        for (size_t at = 0; at < copy.size(); at += writeSize) {
            // The last piece may be shorter: 26 bytes in pieces of 5 end with a piece of 1.
            unsigned piece = (unsigned)std::min<size_t>(writeSize, copy.size() - at);
            unsigned used = 0;
            ASSERT_EQ(psXattrWrite(&h, copy.data() + at, piece, &used), 0);
            // Every piece must be used up whole, even when it ends inside a header, a name or a
            // value, because the loop never offers leftover bytes again.
            ASSERT_EQ(used, piece) << "at " << at;
        }
        EXPECT_EQ(psXattrClose(&h), 0);
    }
};

TEST_F(XattrStreamTest, OneAttributeGivesItsRecordByteForByte) {
    writeFile(path("f"), "data");
    setAttribute(path("f"), "user.a", "xyz");
    fileSpec_t *spec = specFor("f");

    Attrib measured{};
    std::vector<unsigned> pieces;
    std::string stream = backup(spec, 5, &measured, &pieces);

    // Version 2, the magic, name length 6, the zero word and value length 3 make 17 bytes. The 6
    // bytes of the name and 3 of the value bring the record to 26.
    const unsigned char expected[] = {0x02, 0x20, 0x05, 0xAB, 0xCD, 0x00, 0x00, 0x00, 0x06,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 'u',
                                      's',  'e',  'r',  '.',  'a',  'x',  'y',  'z'};
    EXPECT_EQ(stream, std::string(reinterpret_cast<const char *>(expected), sizeof(expected)));
    EXPECT_EQ(measured.xattrSize, 26u);
    unsigned sum = 0;
    // The checksum covers the value bytes alone, without header or name.
    CheckSumBuff(const_cast<char *>("xyz"), 3, &sum, 0);
    EXPECT_EQ(measured.xattrChecksum, sum);
    EXPECT_EQ(pieces, (std::vector<unsigned>{5, 5, 5, 5, 5, 1, 0}));
}

TEST_F(XattrStreamTest, FileWithoutAttributesGivesAnEmptyStream) {
    writeFile(path("f"), "data");
    Attrib measured{};
    measured.xattrSize = 7;
    std::vector<unsigned> pieces;
    EXPECT_EQ(backup(specFor("f"), 64, &measured, &pieces), "");
    EXPECT_EQ(measured.xattrSize, 0u);
    EXPECT_EQ(measured.xattrChecksum, 0u);
    // No header or end record is written for a file without attributes, so the very first read
    // returns 0.
    EXPECT_EQ(pieces, (std::vector<unsigned>{0}));
}

// The observable whole: user attributes (an empty value, a binary value, a
// name of the system's longest length) and a POSIX ACL come back identical
// on a fresh file, whatever the read and write sizes.
TEST_F(XattrStreamTest, AttributesAndAclAreRestoredIdenticallyWhateverThePieceSizes) {
    std::string source = path("source");
    writeFile(source, "content");
    setAttribute(source, "user.first", "a value");
    setAttribute(source, "user.empty", "");
    // The explicit length keeps the leading zero byte, at which a plain C string would end.
    setAttribute(source, "user.binary", std::string("\0\x01\xff\n", 4));
    // The system's longest name: 255 bytes.
    std::string longName = "user." + std::string(250, 'n');
    setAttribute(source, longName, std::string(3000, 'v'));
    ASSERT_EQ(run({"setfacl", "-m", "u:1234:rw,g:5678:r,m::rw", source}), "");
    std::string attrs = dumpAttributes(source);
    std::string acl = dumpAcl(source);
    // Makes sure the source really has the ACL. Otherwise source and target could match merely
    // because both lack it.
    ASSERT_NE(attrs.find("system.posix_acl_access"), std::string::npos) << attrs;
    ASSERT_NE(acl.find("user:1234:rw-"), std::string::npos) << acl;

    fileSpec_t *spec = specFor("source");
    Attrib measured{};
    // Reading one byte at a time stops the reader at every possible position and gives the
    // reference for all other sizes.
    std::string reference = backup(spec, 1, &measured);
    EXPECT_EQ(reference.size(), measured.xattrSize);

    int n = 0;
    // Sizes 16, 17 and 18 lie just around the 17-byte header, so pieces end shortly before, at and
    // after it. The small sizes split every number, and 4096 and up exceed the 3000-byte value.
    for (unsigned size : {1u, 2u, 3u, 5u, 16u, 17u, 18u, 255u, 4096u, 65536u}) {
        SCOPED_TRACE("piece size " + std::to_string(size));
        EXPECT_EQ(backup(spec, size), reference);
        // Each round gets a new file, so nothing set in an earlier round can hide a loss.
        std::string target = "target" + std::to_string(n++);
        writeFile(path(target), "");
        restore(specFor(target), reference, size);
        EXPECT_EQ(dumpAttributes(path(target)), attrs);
        EXPECT_EQ(dumpAcl(path(target)), acl);
        // The first text is only looked up when the check fails, so front() is never called on an
        // empty list.
        EXPECT_TRUE(shownTexts().empty()) << shownTexts().front();
    }
}

TEST_F(XattrStreamTest, FollowFlagChoosesBetweenLinkAndTarget) {
    writeFile(path("target"), "");
    setAttribute(path("target"), "user.t", "on the target");
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    std::string targetStream = backup(specFor("target"), 100);
    // Without this check two empty streams would also compare equal below.
    ASSERT_FALSE(targetStream.empty());

    // The last argument of specFor() is the follow choice: 1 reads the attributes of the target, 0
    // those of the link.
    EXPECT_EQ(backup(specFor("link", 0, 1), 100), targetStream);
    // The link itself has no user attributes (none can be set on a link).
    Attrib measured{};
    EXPECT_EQ(backup(specFor("link", 0, 0), 100, &measured), "");
    EXPECT_EQ(measured.xattrSize, 0u);
}

TEST_F(XattrStreamTest, VersionOneRecordAndEmptyValueAreRestored) {
    writeFile(path("f"), "");
    // The middle record ends right after its name, so the following byte must be taken as the
    // version of the next record, not as a value.
    std::string stream = record(1, "user.old", "from version 1") + record(2, "user.empty", "") +
                         record(2, "user.new", "from version 2");
    // A piece of 13 bytes ends exactly at the end of the version 1 header. The same file serves
    // all rounds because restore() clears it first.
    for (unsigned size : {1u, 4u, 13u, 1000u}) {
        SCOPED_TRACE("piece size " + std::to_string(size));
        restore(specFor("f"), stream, size);
        EXPECT_EQ(listAttributes(path("f")),
                  (std::map<std::string, std::string>{{"user.old", "from version 1"},
                                                      {"user.empty", ""},
                                                      {"user.new", "from version 2"}}));
    }
}

// The attributes go onto the file the handle has open, whatever has taken
// its name meanwhile; a directory gets them through its own descriptor.
TEST_F(XattrStreamTest, AttributesAreSetOnTheOpenFile) {
    writeFile(path("f"), "the restored file");
    fileSpec_t *spec = specFor("f");
    FileHandle fh{};
    fh.openMode = kWriteMode;
    // The descriptor is opened before the rename, and it keeps referring to the same file under
    // its new name.
    fh.fd = open(path("f").c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fh.fd, 0);
    XattrHandle h{};
    void *hp = &h;
    ASSERT_EQ(psXattrOpen(spec, nullptr, nullptr, &hp, &fh), 0);
    // Someone moves the file away and puts another one in its place.
    ASSERT_EQ(rename(path("f").c_str(), path("moved").c_str()), 0);
    // The path stored in the spec now leads to this second file, so setting attributes by name
    // would mark the wrong one.
    writeFile(path("f"), "planted");
    std::string stream = record(2, "user.a", "on the restored file");
    unsigned used = 0;
    ASSERT_EQ(psXattrWrite(&h, stream.data(), (unsigned)stream.size(), &used), 0);
    EXPECT_EQ(used, stream.size());
    EXPECT_EQ(psXattrClose(&h), 0);
    close(fh.fd);
    EXPECT_EQ(listAttributes(path("moved")),
              (std::map<std::string, std::string>{{"user.a", "on the restored file"}}));
    EXPECT_TRUE(listAttributes(path("f")).empty());

    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    // For a directory restore() passes no descriptor in the handle, so psXattrWrite() has to reach
    // it starting from the spec.
    restore(specFor("d"), record(2, "user.d", "on the directory"), 7);
    EXPECT_EQ(listAttributes(path("d")),
              (std::map<std::string, std::string>{{"user.d", "on the directory"}}));
    EXPECT_TRUE(shownTexts().empty());
}

// A received value longer than any the system sets is never held in memory:
// its bytes are passed over, the record is refused with message 1590, and
// the records after it are set.
TEST_F(XattrStreamTest, OverlongValueIsPassedOverAndRefused) {
    writeFile(path("f"), "");
    fileSpec_t *spec = specFor("f");
    // The claims are 64 MiB and the largest number the field can hold, which would be -1 if read
    // as a signed value.
    for (uint32_t claimed : {0x04000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(claimed);
        FileHandle fh{};
        fh.openMode = kWriteMode;
        fh.fd = -1;
        XattrHandle h{};
        void *hp = &h;
        ASSERT_EQ(psXattrOpen(spec, nullptr, nullptr, &hp, &fh), 0);
        // The value length is the last header word, at offset 13 after 1 + 4 + 4 + 4 bytes, and is
        // overwritten in place with the claimed length.
        std::string head = record(2, "user.big", "");
        for (int i = 0; i < 4; ++i)
            head[13 + i] = char(claimed >> (24 - 8 * i));
        // Only 17 bytes of the claimed value follow, so the handle is closed in the middle of a
        // record. That must succeed.
        head += "some of the value";
        unsigned used = 0;
        ASSERT_EQ(psXattrWrite(&h, head.data(), (unsigned)head.size(), &used), 0);
        EXPECT_EQ(used, head.size());
        EXPECT_EQ(h.valueLength, claimed);
        // valueLength keeps the claim, since it says how many bytes to pass over, while the buffer
        // must not grow beyond the limit.
        EXPECT_LE(h.valueBufSize, XATTR_MAX_VALUE_LEN);
        EXPECT_EQ(psXattrClose(&h), 0);
    }
    // Just above the limit, with all its bytes, between two sound records.
    std::string stream = record(2, "user.before", "kept") +
                         record(2, "user.big", std::string(XATTR_MAX_VALUE_LEN + 1, 'b')) +
                         record(2, "user.after", "kept too");
    // Passing over exactly the claimed number of bytes is what lets the record behind it be
    // recognised.
    restore(spec, stream, 4096);
    EXPECT_EQ(listAttributes(path("f")),
              (std::map<std::string, std::string>{{"user.before", "kept"},
                                                  {"user.after", "kept too"}}));
    std::vector<std::string> refused = shown("QRM1590E");
    // The single message belongs to the complete record. The two cut-off values before it were
    // closed without one.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("user.big"), std::string::npos) << refused[0];
}

// A corrupt header ends the restore of the stream: the record before it is
// set, nothing after it, and every later piece is taken and dropped.
TEST_F(XattrStreamTest, CorruptHeaderDiscardsTheRestOfTheStream) {
    // Each bad record breaks one header rule and is otherwise well formed. In the last case only
    // the claimed name length is too large, so the header alone must be enough to refuse it.
    struct Case {
        const char *what;
        std::string bad;
    } cases[] = {
        {"version 3", record(3, "user.bad", "v")},
        {"version 0", record(0, "user.bad", "v")},
        {"magic", record(2, "user.bad", "v", 0x2005ABCE)},
        {"name longer than the system allows",
         record(2, "user.bad", "v", XATTR_STREAM_MAGIC, XATTR_MAX_NAME_LEN + 1)},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "f" + std::to_string(n++);
        writeFile(path(name), "");
        fileSpec_t *spec = specFor(name);
        FileHandle fh{};
        fh.openMode = kWriteMode;
        // Without a descriptor the attributes are set through the spec's path, which is how
        // user.before reaches the file.
        fh.fd = -1;
        XattrHandle h{};
        void *hp = &h;
        ASSERT_EQ(psXattrOpen(spec, nullptr, nullptr, &hp, &fh), 0);
        std::string stream =
            record(2, "user.before", "kept") + c.bad + record(2, "user.after", "lost");
        unsigned used = 0;
        // A corrupt header is not reported through the return value: the call gives 0 and counts
        // the whole piece as used, so the caller keeps sending.
        ASSERT_EQ(psXattrWrite(&h, stream.data(), (unsigned)stream.size(), &used), 0);
        EXPECT_EQ(used, stream.size());
        // This record is sound and comes in a separate call, which shows that the handle remembers
        // the discarding between writes.
        std::string later = record(2, "user.later", "lost too");
        ASSERT_EQ(psXattrWrite(&h, later.data(), (unsigned)later.size(), &used), 0);
        EXPECT_EQ(used, later.size());
        EXPECT_EQ(psXattrClose(&h), 0);
        EXPECT_EQ(listAttributes(path(name)),
                  (std::map<std::string, std::string>{{"user.before", "kept"}}));
    }
}

// Without a reset, an attribute that exists already is refused with message
// 1590, except the two POSIX ACL attributes on XFS, which are replaced, and
// the security label, which is replaced everywhere.  (Current kernels set a
// POSIX ACL attribute whatever the create flag says, so an ACL elsewhere than
// on XFS is replaced too and has no case here.)
TEST_F(XattrStreamTest, ExistingAttributesAreRefusedUnlessTheyMayBeReplaced) {
    writeFile(path("acl_source"), "");
    ASSERT_EQ(run({"setfacl", "-m", "u:1111:r", path("acl_source")}), "");
    // The raw ACL value is taken from a helper file, so the record contains what the system itself
    // stores.
    std::string aclValue = listAttributes(path("acl_source"))["system.posix_acl_access"];
    ASSERT_FALSE(aclValue.empty());

    struct Case {
        const char *what;
        // The type is handed to the spec, so a case can claim XFS whatever file system holds the
        // temporary directory.
        uint16_t fsType;
        std::string name;
        std::string value;
        bool replaced;
    } cases[] = {
        {"ACL on XFS", FS_TYPE_XFS, "system.posix_acl_access", aclValue, true},
        {"user attribute on XFS", FS_TYPE_XFS, "user.x", "new", false},
        {"user attribute elsewhere", 0, "user.x", "new", false},
        {"security label", 0, "security.selinux", "new_label", true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Messages pile up across the cases, and each case must count only its own.
        shownTexts().clear();
        std::string name = "t" + std::to_string(n++);
        writeFile(path(name), "");
        if (c.name == "system.posix_acl_access")
            ASSERT_EQ(run({"setfacl", "-m", "u:2222:rwx", path(name)}), "");
        else
            setAttribute(path(name), c.name, "old");
        // The state before the restore is what a refused attribute must still show afterwards.
        std::string before = listAttributes(path(name))[c.name];

        // The final false skips the reset, so the record meets the existing attribute.
        restore(specFor(name, c.fsType), record(2, c.name, c.value), 1000, false);

        EXPECT_EQ(listAttributes(path(name))[c.name], c.replaced ? c.value : before);
        std::vector<std::string> refused = shown("QRM1590E");
        if (c.replaced) {
            EXPECT_TRUE(refused.empty());
        } else {
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_NE(refused[0].find(c.name), std::string::npos) << refused[0];
            // The message must name both the attribute and the file, or a user could not tell what
            // was left out.
            EXPECT_NE(refused[0].find(path(name)), std::string::npos) << refused[0];
        }
    }
}

TEST_F(XattrStreamTest, ResetRemovesEveryAttributeAndAcl) {
    writeFile(path("f"), "");
    setAttribute(path("f"), "user.a", "1");
    setAttribute(path("f"), "user.b", "2");
    ASSERT_EQ(run({"setfacl", "-m", "u:1234:rw", path("f")}), "");
    // One call must remove the ACL along with the user attributes, since the ACL is itself stored
    // as an attribute.
    ASSERT_EQ(psXattrReset(path("f").c_str(), 0, 1), 0);
    EXPECT_TRUE(listAttributes(path("f")).empty());
    EXPECT_TRUE(shownTexts().empty());
}

TEST_F(XattrStreamTest, ListingAndRemovalErrorsAreShown) {
    writeFile(path("plain"), "");
    fileSpec_t *spec = specFor("plain/below"); // a file is no directory: ENOTDIR
    Attrib attrib{};
    // The path cannot be examined, so the mode is set by hand. With mode 0 the object would not be
    // measured and no error would arise.
    attrib.mode = S_IFREG | 0644;
    EXPECT_EQ(psGetXattrAttrib(spec, &attrib), -1);
    // After a failure the size is zero, so it cannot be mistaken for a measured one.
    EXPECT_EQ(attrib.xattrSize, 0u);
    EXPECT_EQ(shown("QRM1587E").size(), 1u);

    FileHandle fh{};
    fh.openMode = kReadMode;
    XattrHandle h{};
    void *hp = &h;
    unsigned long long size = 5;
    EXPECT_EQ(psXattrOpen(spec, &attrib, &size, &hp, &fh), -1);
    // The failed open replaces the 5 with 0, so a caller that goes by the size expects no stream.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(psXattrReset(fmGetFullName(spec), 0, 1), -1);
    // Closing a handle whose open failed is allowed and reports success.
    EXPECT_EQ(psXattrClose(&h), 0);

    // Removing an attribute that does not exist counts as an error and is shown with the path of
    // the file.
    EXPECT_EQ(psRemoveXattr(path("plain").c_str(), "user.missing", 0, 1), -1);
    std::vector<std::string> removal = shown("QRM1589E");
    ASSERT_EQ(removal.size(), 1u);
    EXPECT_NE(removal[0].find(path("plain")), std::string::npos) << removal[0];
}

TEST_F(XattrStreamTest, OnlyDirectoriesFilesAndLinksAreMeasured) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    // Linux allows user attributes only on regular files and directories, so the FIFO gets a
    // trusted one. Setting that needs administrator rights, and without them the test stops here.
    ASSERT_EQ(setxattr(path("fifo").c_str(), "trusted.t", "v", 1, 0), 0) << strerror(errno);
    Attrib attrib{};
    attrib.mode = S_IFIFO | 0644;
    EXPECT_EQ(psGetXattrAttrib(specFor("fifo"), &attrib), 0);
    // The attribute is there, so the zero comes from the object's type and not from an empty list.
    EXPECT_EQ(attrib.xattrSize, 0u);

    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    setAttribute(path("d"), "user.d", "dir");
    attrib.mode = S_IFDIR | 0755;
    EXPECT_EQ(psGetXattrAttrib(specFor("d"), &attrib), 0);
    // A 17-byte header, the 6 bytes of the name user.d and the 3 of the value dir give 26.
    EXPECT_EQ(attrib.xattrSize, 17u + 6 + 3);
    // A missing spec is answered with 109, unlike the -1 given when listing fails.
    EXPECT_EQ(psGetXattrAttrib(nullptr, &attrib), 109);
}

} // namespace
