// Destination names by the preserve-path rules, server names that would
// leave the destination, the descriptor walk on real directories with
// links planted in the way, and symbolic links restored from scripted
// server verbs into real files.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "restore/rest_links.h"
#include "restore/rest_list.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/session_object.h"
#include "testing/delta_files.h"
#include "testing/peer/verb_builder.h"
#include "testing/peer/verb_test_peer.h"
#include "verbs/server_attrib.h"
#include "verbs/verb_table.h"

using vudpeer::VerbBuilder;

namespace {

std::string readLink(const std::string &path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("<none>") : std::string(buf, (size_t)n);
}

// lstat looks at the name itself, so a symbolic link that points at a directory does not count as
// one.
bool isDir(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Empty components and the components "." and ".." give 109, while one trailing delimiter, an
// empty name and dots inside a longer component such as "..x" pass. In "//" the component between
// the two delimiters is empty, hence 109.
TEST(RestLinks, ServerNamesThatWouldLeaveTheDestination) {
    const struct {
        const char *name;
        // The length travels beside the pointer because a server name may hold a zero byte: "a\0b"
        // with length 3 must be refused, though as a C string it would look like the harmless "a".
        size_t len;
        int rc;
    } cases[] = {
        {"/a/b", 4, 0},         {"", 0, 0},           {"/a/", 3, 0},
        {"/.hidden", 8, 0},     {"/..x/x..", 8, 0},   {"/a/../b", 7, 109},
        {"/..", 3, 109},        {"/.", 2, 109},       {"/a/.", 4, 109},
        {"/a//b", 5, 109},      {"a\0b", 3, 109},     {"//", 2, 109},
        {"../up", 5, 109},
    };
    for (auto c : cases)
        EXPECT_EQ(c.rc, rlCheckServerName(c.name, c.len)) << c.name;
}

class PreservePath : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        spec = new_RestoreSpec(-1);
        src = fmNewFileSpec("/fs", "/home/a", "/*");
        dest = fmNewFileSpec("/tmp", "/dest/", "");
        out = fmNewFileSpec("", "", "");
        spec->srcSpec = src;
        spec->subdirs = 1;
    }
    void TearDown() override {
        delete_RestoreSpec(spec);
        fmDeleteFileSpec(src);
        fmDeleteFileSpec(dest);
        fmDeleteFileSpec(out);
    }
    int make(fileSpec_t *d, const char *hl = "/home/a/b", const char *ll = "/f") {
        std::string destHl = d != nullptr ? d->hl : "";
        // The destination directory is handed over as a writable buffer together with its length,
        // so both must come from the same string. A null destination goes in as a null buffer with
        // length 0.
        strcpy(buf, destHl.c_str());
        // The request's base directory "a" begins at the delimiter after "/home".
        return MakePreservePath(spec, hl, ll, src, d, out, hl + 5, d != nullptr ? buf : nullptr,
                                (uint32_t)destHl.size(), 1, nullptr, 0);
    }
    std::string result() { return std::string(out->fs) + out->hl + out->ll; }

    RestoreSpec_t *spec = nullptr;
    fileSpec_t *src = nullptr, *dest = nullptr, *out = nullptr;
    char buf[REST_DEST_HL_MAX + 1];
};

// For the object /home/a/b/f, PRESERVE_NOBASE keeps /b, PRESERVE_PARTIAL keeps /a/b,
// PRESERVE_COMPLETE keeps /home/a/b and PRESERVE_NONE keeps no directory. Without subdirs the
// partial and no-base modes put the file straight into the destination and set singleObject, while
// the complete mode still keeps the whole path.
TEST_F(PreservePath, DirectoryDestinationByMode) {
    const struct {
        uint32_t mode;
        int subdirs;
        const char *want;
        int single;
    } cases[] = {
        {PRESERVE_NOBASE, 1, "/tmp/dest/b/f", 0},   {PRESERVE_PARTIAL, 1, "/tmp/dest/a/b/f", 0},
        {PRESERVE_COMPLETE, 1, "/tmp/dest/home/a/b/f", 0}, {PRESERVE_NONE, 1, "/tmp/dest/f", 0},
        {PRESERVE_COMPLETE, 0, "/tmp/dest/home/a/b/f", 0}, {PRESERVE_PARTIAL, 0, "/tmp/dest/f", 1},
        {PRESERVE_NOBASE, 0, "/tmp/dest/f", 1},
    };
    for (auto c : cases) {
        spec->preservePath = c.mode;
        spec->subdirs = c.subdirs;
        // singleObject is cleared before each call, so a 1 left by an earlier row cannot pass for
        // this row's result.
        spec->singleObject = 0;
        ASSERT_EQ(0, make(dest)) << c.mode;
        EXPECT_EQ(c.want, result()) << "mode " << c.mode << " subdirs " << c.subdirs;
        EXPECT_EQ(c.single, spec->singleObject) << c.mode;
    }
    // An object right in the base directory loses nothing but the base.
    spec->preservePath = PRESERVE_NOBASE;
    spec->subdirs = 1;
    // Nothing remains of "/home/a" once the base is dropped, and the destination's trailing
    // delimiter must not be doubled in front of "/g".
    ASSERT_EQ(0, make(dest, "/home/a", "/g"));
    EXPECT_EQ("/tmp/dest/g", result());
}

// A destination with a low-level name names the object itself, so even PRESERVE_COMPLETE adds no
// source directories and singleObject becomes 1 although subdirs is on.
TEST_F(PreservePath, FileDestinationAndNoDestination) {
    fileSpec_t *file = fmNewFileSpec("/tmp", "/dest", "/renamed");
    spec->preservePath = PRESERVE_COMPLETE;
    ASSERT_EQ(0, make(file));
    EXPECT_EQ("/tmp/dest/renamed", result());
    EXPECT_EQ(1, spec->singleObject);
    fmDeleteFileSpec(file);

    spec->singleObject = 0;
    // Without a destination the object returns to its own file space and path. Here singleObject
    // follows subdirs alone: 0 while it is on, 1 once it is off.
    ASSERT_EQ(0, make(nullptr));
    EXPECT_EQ("/fs/home/a/b/f", result());
    EXPECT_EQ(0, spec->singleObject);
    spec->subdirs = 0;
    ASSERT_EQ(0, make(nullptr));
    EXPECT_EQ(1, spec->singleObject);
}

TEST_F(PreservePath, TooLongAndEscapingNamesAreSkipped) {
    std::string longDir = "/" + std::string(999, 'd'); // 1000 bytes
    fileSpec_t *longDest = fmNewFileSpec("/tmp", longDir.c_str(), "");
    spec->preservePath = PRESERVE_PARTIAL;
    // The kept part is "/a/" plus 27 letters, 30 bytes. Behind the 1000-byte destination that
    // makes 1030 and gives 128, while the shorter name below keeps 23 bytes and passes at 1023.
    std::string hl = "/home" + std::string("/a") + "/" + std::string(27, 'p'); // part of 30
    EXPECT_EQ(128, make(longDest, hl.c_str(), "/f"));
    std::string shorter = "/home/a/" + std::string(20, 'p');
    EXPECT_EQ(0, make(longDest, shorter.c_str(), "/f"));
    fmDeleteFileSpec(longDest);

    // One row each for ".." inside the directory, ".." as the low-level name and an empty
    // component. They must be refused with and without a destination, since a restore to the
    // original place takes the same server names.
    const char *bad[][2] = {{"/home/a/../../etc", "/f"}, {"/home/a/b", "/.."}, {"/home//a", "/f"}};
    for (auto &b : bad) {
        EXPECT_EQ(REST_RC_BAD_NAME, make(dest, b[0], b[1])) << b[0] << b[1];
        EXPECT_EQ(REST_RC_BAD_NAME, make(nullptr, b[0], b[1])) << b[0] << b[1];
    }
}

// The tree holds a link to an outside directory (evil), a plain file where a directory is wanted
// (dir/plain) and a link as the last component (dir/leaflink). The walk must refuse them without
// touching the outside directory.
TEST(RestLinks, WalkStaysBelowTheRoot) {
    vudtest::TempDir root, outside;
    const std::string r = root.path;
    ASSERT_EQ(0, symlink(outside.path.c_str(), (r + "/evil").c_str()));
    ASSERT_EQ(0, mkdir((r + "/dir").c_str(), 0755));
    int fd = open((r + "/dir/plain").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(0, symlink((outside.path + "/target").c_str(), (r + "/dir/leaflink").c_str()));

    // create governs the missing directories and not the leaf: "missing/file" fails with 105 when
    // it is 0, yet "/dir/new-leaf" is still made through O_CREAT. That row also shows that a
    // leading delimiter stays relative to the root.
    const struct {
        const char *rel;
        int create;
        int rc;
    } cases[] = {
        {"new/deeper/file", 1, 0},   {"missing/file", 0, 105}, {"evil/file", 1, 118},
        {"dir/plain/file", 1, 126},  {"dir/../../x", 1, 109},  {"dir/leaflink", 0, 118},
        {"/dir/new-leaf", 0, 0},
    };
    for (auto c : cases) {
        // Starting at -1 lets the code below tell whether a descriptor was handed out, so writing
        // and closing happen just for the walks that opened a file.
        int out = -1;
        EXPECT_EQ(c.rc, rlOpenBelow(r.c_str(), c.rel, O_CREAT | O_WRONLY, 0600, c.create, &out))
            << c.rel;
        if (out >= 0) {
            EXPECT_EQ(1, write(out, "x", 1));
            close(out);
        }
    }
    EXPECT_TRUE(isDir(r + "/new/deeper"));
    struct stat st;
    EXPECT_EQ(0, stat((r + "/dir/new-leaf").c_str(), &st));
    // Nothing reached the directory the planted links point at.
    EXPECT_NE(0, lstat((outside.path + "/file").c_str(), &st));
    // The target of dir/leaflink does not exist, so following the last component with O_CREAT
    // would have made it here.
    EXPECT_NE(0, lstat((outside.path + "/target").c_str(), &st));

    std::string rootOut, relOut;
    // "/base/dir" is 9 bytes long and byte 9 is a delimiter, so the prefix can be taken whole as
    // the root.
    rlSplitAtPrefix("/base/dir/x/y", 9, &rootOut, &relOut);
    EXPECT_EQ("/base/dir", rootOut);
    EXPECT_EQ("/x/y", relOut);
    // Byte 9 is now the "x" of "dirx". Cutting there would split a component, so the root falls
    // back to the delimiter before it and becomes "/base".
    rlSplitAtPrefix("/base/dirx/y", 9, &rootOut, &relOut); // not at a delimiter
    EXPECT_EQ("/base", rootOut);
    // A prefix length of 0 means no known part: the walk starts at "/" and the whole name stays
    // relative.
    rlSplitAtPrefix("/a/b", 0, &rootOut, &relOut);
    EXPECT_EQ("/", rootOut);
    EXPECT_EQ("/a/b", relOut);
}

// Several errno values share one code: a missing and a non-directory component both give 105, and
// the refusals EACCES, EEXIST, ETXTBSY and EROFS give 106. ELOOP becomes 118, the code the walk
// reports when a link stands in the way.
TEST(RestLinks, LinkErrorNumbers) {
    const std::pair<int, int> cases[] = {
        {ENOENT, 105}, {ENOTDIR, 105}, {EACCES, 106}, {EEXIST, 106},  {ETXTBSY, 106},
        {EROFS, 106},  {ENFILE, 107},  {ENOSPC, 111}, {ENAMETOOLONG, 128}, {ENOSYS, 180},
        {ELOOP, 118},  {EIO, 115},
    };
    for (auto c : cases)
        EXPECT_EQ(c.second, rlMapLinkErrno(c.first)) << c.first;
}

// A restore object over scripted server verbs, writing links below a
// temporary directory.
class SymLinkRestore : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        base = temp.path;
        options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        options->tapeprompt = 1;
        session = new_SessionObject(options, 0);
        ASSERT_NE(nullptr, session);
        // What RestoreSymLink sends is collected in peer.sent, and what it receives is the script
        // queued on the peer, so no real server takes part.
        session->sessSetVerbLink(&peer);
        obj = new_RestoreObj(session, RP_TYPE_BACKUP, record, this);
        spec = new_RestoreSpec(-1);
        // The temporary directory is the part of the destination that exists beforehand. Names
        // behind this length are the ones a test may find missing or planted with links.
        spec->existingPrefixLen = (uint32_t)base.size();
        // Mode 1 asks before replacing an existing destination. ExistingDestinationAnswers relies
        // on it and shows how answers change it.
        obj->cbData->replaceMode = 1;
    }
    void TearDown() override {
        fmDeleteFileSpec(dest);
        delete_RestoreSpec(spec);
        delete_RestoreObj(obj);
        // The peer is a member of the fixture, so the session lets go of it before being deleted.
        session->sessSetVerbLink(nullptr);
        delete_SessionObject(session);
        delete options;
    }
    // One entry for a link of size bytes at base + hl + ll.
    RestEntry_t *entry(uint64_t size, const char *hl = "/links", const char *ll = "/l1") {
        Attrib a{};
        // The link flag is set without the hard-link flag, so the entry is appended to the array
        // and not chained behind another one.
        a.attrFlags = 1 | ATTRIB_FLAG_LINK;
        a.objSize = size;
        a.dep.mode = 0120777;
        // Unusual owner numbers make it visible whether the ownership was really set on the link,
        // which a test can check when it runs as root.
        a.dep.uid = 4321;
        a.dep.gid = 8765;
        ServerAttrib q{};
        q.objId = kVersion;
        q.objState = 1;
        EXPECT_EQ(0, rpAdd(obj, spec, 1, "/fs", hl, ll, nullptr, 9, 0, base.c_str(), hl, ll, &a,
                           &q, 0));
        RestEntry_t *e = obj->entries[obj->listSize - 1];
        // The fixture owns one destination at a time. Calling entry() again frees the former one,
        // so a test must not keep using the old pointer.
        fmDeleteFileSpec(dest);
        dest = GetDestName(e);
        return e;
    }
    std::string path(const char *rel = "/links/l1") { return base + rel; }
    void queueObject(const std::vector<std::vector<uint8_t>> &pieces, uint8_t status = 0,
                     uint64_t endVersion = kVersion) {
        // The builder's size counts the 4-byte header: 4 + 8 bytes of version id make 12, and
        // EndObjData adds one status byte at offset 12 for 13. The ending id is a parameter so
        // that it can differ from the opening one.
        peer.addVerb(VerbBuilder(vc::BeginObjData, 12).u64(4, kVersion).bytes());
        for (const auto &p : pieces)
            peer.addVerb(VerbBuilder(vc::Data, 4).append(p).bytes());
        peer.addVerb(VerbBuilder(vc::EndObjData, 13).u64(4, endVersion).u8(12, status).bytes());
        peer.addEndTxn(1, 0);
    }
    static std::vector<uint8_t> bytes(const std::string &s) {
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    // The fixture arrives through the user pointer given to new_RestoreObj. Code 5 asks about an
    // existing destination and gets existsAnswer when one is set; otherwise the answer is 140,
    // which lets the restore go on.
    static int record(int code, rCallBackData *, void *user, int rc, uint64_t, double, int) {
        auto *self = static_cast<SymLinkRestore *>(user);
        self->codes.push_back(code);
        self->rcs.push_back(rc);
        if (code == 5 && self->existsAnswer != 0)
            return self->existsAnswer;
        return 140;
    }

    // Both 32-bit halves are nonzero and different, so a lost or swapped half would not match.
    static constexpr uint64_t kVersion = 0x0000000100000007ull;
    vudtest::TempDir temp;
    std::string base;
    VerbTestPeer peer;
    clientOptions *options = nullptr;
    Sess_o *session = nullptr;
    RestorePrivObject_t *obj = nullptr;
    RestoreSpec_t *spec = nullptr;
    fileSpec_t *dest = nullptr;
    std::vector<int> codes, rcs;
    int existsAnswer = 0;
};

TEST_F(SymLinkRestore, TextInTwoDataVerbsMissingDirectoryMade) {
    RestEntry_t *e = entry(11);
    // The leading zero byte is not part of the link text: 5 + 7 = 12 bytes arrive for an announced
    // size of 11. Other tests send text without it, and both forms must work.
    queueObject({{0, 't', 'a', 'r', 'g'}, bytes("et/path")});
    ASSERT_EQ(0, RestoreSymLink(obj, spec, e, dest));
    EXPECT_EQ("target/path", readLink(path()));
    // Code 2 comes before the work and code 3 after the link is made; a failing restore such as
    // the empty link text records just the 2.
    EXPECT_EQ((std::vector<int>{2, 3}), codes);
    ASSERT_EQ(2u, peer.sent.size());
    EXPECT_EQ(vc::BeginTxn, peer.sent[0][2]);
    const std::vector<uint8_t> &rtrv = peer.sent[1];
    EXPECT_EQ(vc::ObjRtrv, rtrv[2]);
    EXPECT_EQ(11, rtrv[4]); // backup repository
    EXPECT_EQ(1, rtrv[5]);  // TAPEPROMPT on
    // The closing EndTxn must be read too, or it would stay queued and be taken for the answer to
    // the next request.
    EXPECT_EQ(0u, peer.pending());
    // Changing the owner to a foreign id needs root, so the check is skipped for other users.
    // lstat reads the link itself, whose target does not exist.
    if (geteuid() == 0) {
        struct stat st;
        ASSERT_EQ(0, lstat(path().c_str(), &st));
        EXPECT_EQ(4321u, st.st_uid);
        EXPECT_EQ(8765u, st.st_gid);
    }
}

// Differs from the test before in two request bytes: repository 10 instead of 11, and 2 instead of
// 1 for the tape prompt.
TEST_F(SymLinkRestore, ArchiveRetrieveWithoutTapePrompt) {
    options->tapeprompt = 0;
    obj->rpType = RP_TYPE_ARCHIVE;
    RestEntry_t *e = entry(3);
    queueObject({bytes("abc")});
    ASSERT_EQ(0, RestoreSymLink(obj, spec, e, dest));
    EXPECT_EQ(10, peer.sent[1][4]);
    EXPECT_EQ(2, peer.sent[1][5]);
    EXPECT_EQ("abc", readLink(path()));
}

TEST_F(SymLinkRestore, ServerFaults) {
    // More text than the attributes announced.
    RestEntry_t *e = entry(4);
    // Five bytes arrive for an announced size of 4. The restore must stop with 115 before a link
    // with the wrong text is made.
    queueObject({bytes("abcde")});
    EXPECT_EQ(115, RestoreSymLink(obj, spec, e, dest));
    EXPECT_EQ("<none>", readLink(path()));

    // A verb that has no place in the stream.
    VerbTestPeer other;
    // Each further fault gets its own peer, so verbs left unread by the broken stream before
    // cannot disturb it.
    session->sessSetVerbLink(&other);
    other.addVerb(VerbBuilder(vc::BeginObjData, 12).u64(4, kVersion).bytes());
    other.addVerb(VerbBuilder(vc::Ping, 4).bytes());
    EXPECT_EQ(131, RestoreSymLink(obj, spec, e, dest));

    // Fine stream, but another version's end: not linked.
    VerbTestPeer wrong;
    session->sessSetVerbLink(&wrong);
    wrong.addVerb(VerbBuilder(vc::BeginObjData, 12).u64(4, kVersion).bytes());
    wrong.addVerb(VerbBuilder(vc::Data, 4).append(bytes("abcd")).bytes());
    // The text has the announced 4 bytes and the status is 0, so the version id is the one thing
    // wrong. It arrives after the text, which is why the link may be made only once the end verb
    // has been checked.
    wrong.addVerb(VerbBuilder(vc::EndObjData, 13).u64(4, kVersion + 1).u8(12, 0).bytes());
    wrong.addEndTxn(1, 0);
    EXPECT_EQ(131, RestoreSymLink(obj, spec, e, dest));
    EXPECT_EQ("<none>", readLink(path()));

    VerbTestPeer reason;
    session->sessSetVerbLink(&reason);
    reason.addVerb(VerbBuilder(vc::BeginObjData, 12).u64(4, kVersion).bytes());
    reason.addEndTxn(2, 44); // the server aborts the transaction
    // The reason carried by the server's EndTxn is returned unchanged.
    EXPECT_EQ(44, RestoreSymLink(obj, spec, e, dest));
    // The local peers are destroyed before TearDown runs, so the session must not keep pointing at
    // one of them.
    session->sessSetVerbLink(&peer);
}

// With a size of 0 there is no text to fetch, so no transaction is opened. The system reports
// ENOENT for an empty link text, the same error as for a missing directory, hence the attempt to
// make the directories first.
TEST_F(SymLinkRestore, EmptyLinkTextAsksNoServer) {
    RestEntry_t *e = entry(0, "/empty/sub", "/l0");
    // The system refuses an empty link text: the directories are made once,
    // the link is tried again and its error returned.
    EXPECT_EQ(105, RestoreSymLink(obj, spec, e, dest));
    EXPECT_TRUE(peer.sent.empty());
    EXPECT_TRUE(isDir(base + "/empty/sub"));
    EXPECT_EQ((std::vector<int>{2}), codes);
}

TEST_F(SymLinkRestore, ExistingDestinationAnswers) {
    ASSERT_EQ(0, mkdir((base + "/links").c_str(), 0755));
    // 142 skips this object and 905 also skips later ones (mode 3); 141 replaces this one and 904
    // also later ones (mode 2). 101 stops the restore and is returned as its result.
    const struct {
        int answer;
        int rc;
        bool replaced;
        uint8_t modeAfter;
    } cases[] = {
        {142, 0, false, 1}, {905, 0, false, 3}, {101, 101, false, 1},
        {141, 0, true, 1},  {904, 0, true, 2},
    };
    for (auto c : cases) {
        SCOPED_TRACE("answer " + std::to_string(c.answer));
        // An earlier row may have left a link to "new" here. Without the unlink, open would follow
        // it and create the file "new" beside it instead of a plain file at the path.
        unlink(path().c_str());
        int fd = open(path().c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        // The answers 905 and 904 change the mode for later objects, so it is put back to asking
        // for each row.
        obj->cbData->replaceMode = 1;
        existsAnswer = c.answer;
        codes.clear();
        rcs.clear();
        VerbTestPeer script;
        // A fresh script per row keeps verbs that a declined restore leaves unread away from the
        // next row.
        session->sessSetVerbLink(&script);
        RestEntry_t *e = entry(3);
        script.addVerb(VerbBuilder(vc::BeginObjData, 12).u64(4, kVersion).bytes());
        script.addVerb(VerbBuilder(vc::Data, 4).append(bytes("new")).bytes());
        script.addVerb(VerbBuilder(vc::EndObjData, 13).u64(4, kVersion).u8(12, 0).bytes());
        script.addEndTxn(1, 0);
        EXPECT_EQ(c.rc, RestoreSymLink(obj, spec, e, dest));
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(5, codes[0]);
        EXPECT_EQ(108, rcs[0]);
        EXPECT_EQ(c.replaced ? "new" : "<none>", readLink(path()));
        EXPECT_EQ(c.modeAfter, obj->cbData->replaceMode);
        session->sessSetVerbLink(&peer);
    }
    // After replace-none nothing is asked again.
    obj->cbData->replaceMode = 3;
    codes.clear();
    RestEntry_t *e = entry(3);
    // The link made by the last row still occupies the path. The restore succeeds without any
    // callback, not even code 2.
    EXPECT_EQ(0, RestoreSymLink(obj, spec, e, dest));
    EXPECT_TRUE(codes.empty());
}

TEST_F(SymLinkRestore, PlantedLinkOnTheWayIsNotFollowed) {
    vudtest::TempDir outside;
    // The link takes the place of the directory /links just behind the existing prefix, so it is
    // met on the walk. Following it would create l1 in the outside directory.
    ASSERT_EQ(0, symlink(outside.path.c_str(), (base + "/links").c_str()));
    RestEntry_t *e = entry(3);
    queueObject({bytes("abc")});
    EXPECT_EQ(118, RestoreSymLink(obj, spec, e, dest));
    struct stat st;
    EXPECT_NE(0, lstat((outside.path + "/l1").c_str(), &st));
}

// The other arguments are valid in each call, so the 109 can come only from the null one.
TEST_F(SymLinkRestore, BadArguments) {
    RestEntry_t *e = entry(3);
    EXPECT_EQ(109, RestoreSymLink(nullptr, spec, e, dest));
    EXPECT_EQ(109, RestoreSymLink(obj, nullptr, e, dest));
    EXPECT_EQ(109, RestoreSymLink(obj, spec, e, nullptr));
}

TEST(RestLinks, CreateSymlinkUsesTheModeAndKeepsErrno) {
    vudtest::TempDir dir;
    std::string p = dir.path + "/l";
    // The mask belongs to the whole process, so the old value is kept and put back at the end. A
    // known mask of 022 makes a change left by rpCreateSymlink visible.
    mode_t before = umask(022);
    ASSERT_EQ(0, rpCreateSymlink("somewhere", p.c_str(), 0120700, 3));
    EXPECT_EQ("somewhere", readLink(p));
    EXPECT_EQ(-1, rpCreateSymlink("again", p.c_str(), 0120777, 0));
    // The errno of the failed symlink call must survive whatever rpCreateSymlink does afterwards,
    // since callers map it to a return code.
    EXPECT_EQ(EEXIST, errno);
    // umask returns the mask in force while setting the new one, so this line checks for 022 and
    // restores the process's own mask at once.
    EXPECT_EQ(022, umask(before)); // the mask came back
}

TEST(RestLinks, DestinationFileSpecs) {
    mpPoolInit();
    RestorePrivObject_t *obj = new_RestoreObj(nullptr, RP_TYPE_BACKUP, nullptr, nullptr);
    RestoreSpec_t *spec = new_RestoreSpec(-1);
    fileSpec_t *src = fmNewFileSpec("/srcfs", "/d", "/*");
    fileSpec_t *dst = fmNewFileSpec("/dstfs", "/x/", "");
    Attrib a{};
    ServerAttrib q{};
    ASSERT_EQ(0, rmSetFilespecs(spec, src, dst));
    int conn = 0;
    // The destination directory is given but the low-level name is null, so "/f" is taken over
    // from the source.
    ASSERT_EQ(0, rpAdd(obj, spec, 4, "/srcfs", "/d", "/f", &conn, 9, 0, "/dstfs", "/x/d", nullptr,
                       &a, &q, 0));
    RestEntry_t *e = obj->entries[0];
    fileSpec_t *d = getDestFileSpec(spec, e);
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("/dstfs", d->fs);
    EXPECT_STREQ("/x/d", d->hl);
    EXPECT_STREQ("/f", d->ll);
    EXPECT_EQ(4u, d->fsID);
    // The connection pointer and file space id pass from the entry into the file spec unchanged,
    // and bRestoreToDest is set because the request has a destination.
    EXPECT_EQ(&conn, d->connection);
    EXPECT_EQ(1, d->bRestoreToDest);
    fmDeleteFileSpec(d);
    e->destHl = nullptr;
    e->destLl = nullptr;
    fileSpec_t *first = GetDestName(e);
    EXPECT_STREQ("/d", first->hl); // the source names stand in
    EXPECT_STREQ("/f", first->ll);
    fmDeleteFileSpec(first);
    rmDestroyRestSpec(spec);
    delete_RestoreSpec(spec);
    delete_RestoreObj(obj);
    fmDeleteFileSpec(src);
    fmDeleteFileSpec(dst);
}

} // namespace
