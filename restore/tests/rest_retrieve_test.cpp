// Retrieval over the test peer: the receive loop with several objects,
// confirms, the end-to-end digest, transparent keys, broken streams and
// unsafe names; transparent recall of a migrated file into a DMAPI stub,
// whole and in part.
#include "restore/tests/restore_peer_fixture.h"
#include "restore/tests/migrated_object.h"

#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include "testing/dmapi_hooks/dmemu.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/mig_file.h"
#include "session/session_key.h"
#include "testing/peer/verb_builder.h"
#include "transforms/message_digest.h"
#include "verbs/object_verbs.h"
#include "verbs/txn_verbs.h"

using namespace resttest;
using namespace streamtest;
using vudpeer::VerbBuilder;

namespace {

std::string text(size_t n, char base = 'a') {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(base + (i * 7 + i / 13) % 26);
    return s;
}

Bytes md5(const Bytes &data) {
    int rc = 0;
    Digest d(CRYPTO_DIGEST_MD5, rc);
    d.DigestInit();
    d.DigestData(const_cast<uint8_t *>(data.data()), unsigned(data.size()));
    Bytes out(16);
    d.DigestFinal(out.data());
    return out;
}

Bytes beginObj(uint64_t id) {
    return VerbBuilder(0x50, 12).u32(4, uint32_t(id >> 32)).u32(8, uint32_t(id)).bytes();
}
Bytes endObj(uint64_t id, uint8_t reason) {
    return VerbBuilder(0x51, 13)
        .u32(4, uint32_t(id >> 32))
        .u32(8, uint32_t(id))
        .u8(12, reason)
        .bytes();
}
Bytes dataVerb(const Bytes &b) {
    return vudpeer::frameVerb(0x07, b);
}

class RestRetrieve : public RestorePeer {
protected:
    // The server's answer to the next ObjRtrv, scripted.
    void scriptRetrieve(std::vector<Bytes> verbs) {
        server.setHandler(vudpeer::kObjRtrv,
                          [verbs](int, const vudpeer::ReceivedVerb &) { return verbs; });
    }
    Attrib attribOf(const std::string &path) {
        Spec s(path, "");
        Attrib a{};
        fioGetAttrib(s, &a, 0);
        return a;
    }
};

// Three objects in one retrieve: each is matched to its entry by its id,
// even when the server sends them in another order than the list holds.
TEST_F(RestRetrieve, OneBatchOfSeveralObjects) {
    std::vector<RestEntry_t *> list;
    for (int i = 0; i < 3; ++i) {
        std::string name = "/f" + std::to_string(i);
        writeFile(src + name, text(70000 + 1000 * i, char('a' + i)));
        list.push_back(backUp(10 + i, name, Form::HeaderCompressed));
    }
    restoreObject();
    const uint64_t ids[] = {10, 11, 12};
    ASSERT_EQ(0, cuBeginTxn(session));
    ASSERT_EQ(0, cuObjRtrv(session, ids, 3, REPOS_BACKUP, MOUNT_WAIT));
    RestoreData_t d;
    rcSetupRestData(rObj, spec, &d);
    uint32_t position = 0;
    ASSERT_EQ(0, ReceiveAndProcessVerbs(rObj, spec, &d, list.data(), 3, &position));
    for (int i = 0; i < 3; ++i) {
        std::string name = "/f" + std::to_string(i);
        EXPECT_TRUE(readFile(src + name) == readFile(dst + name)) << name;
        EXPECT_EQ(1, list[size_t(i)]->skip) << "a restored entry is marked done";
    }
    EXPECT_EQ(3, log.count(3)) << "one object-done notice each";
}

// Confirms in the middle of the data are answered, and the data goes on.
TEST_F(RestRetrieve, ConfirmsAreAnswered) {
    writeFile(src + "/f", text(300000));
    RestEntry_t *e = backUp(20, "/f", Form::Plain);
    peerRestore->setConfirmEvery(65536);
    ASSERT_EQ(0, restoreOne(e));
    EXPECT_TRUE(readFile(src + "/f") == readFile(dst + "/f"));
    int confirms = 0;
    for (const auto &v : server.received())
        if (v.code == vudpeer::kConfirmResp) {
            ++confirms;
            EXPECT_EQ(Bytes({0, 5, 0x0A, 0xA5, 1}), v.bytes);
        }
    EXPECT_EQ(4, confirms);
}

// The end-to-end digest of a deduplicated object: a match writes the file,
// a mismatch gives 6300 and leaves no file.
TEST_F(RestRetrieve, EndToEndDigest) {
    writeFile(src + "/f", text(5000));
    Spec s(src, "/f");
    Attrib a{};
    ASSERT_EQ(0, fioGetAttrib(s, &a, 0));
    ReadResult r = readStream(s, &a, 1, 65536);
    Bytes stream = toBytes(r.stream);
    Bytes object = {0};
    object.insert(object.end(), stream.begin(), stream.end());
    Bytes sha(20, 0x5A);
    Bytes chunk = VerbBuilder(0x600, 30)
                      .u8(12, 1)
                      .u16(13, 30)
                      .u32(15, uint32_t(object.size()))
                      .var(19, sha)
                      .u8(23, 0)
                      .u8(28, 1)
                      .bytes();
    for (bool good : {true, false}) {
        SCOPED_TRACE(good);
        Bytes digest = md5(stream);
        if (!good)
            digest[3] ^= 1;
        Bytes end = VerbBuilder(0x700, 19).u8(12, 1).u16(13, 19).var(15, digest).bytes();
        scriptRetrieve({beginObj(30), chunk, dataVerb(object), end, endObj(30, 0),
                        vudpeer::endTxnVerb(1, 0)});
        unlink((dst + "/f").c_str());
        RestEntry_t *e = entryFor(30, "/f", a);
        EXPECT_EQ(good ? 0 : RC_RW_DIGEST_MISMATCH, restoreOne(e));
        if (good)
            EXPECT_TRUE(readFile(src + "/f") == readFile(dst + "/f"));
        else
            EXPECT_NE(0, access((dst + "/f").c_str(), F_OK)) << "a file that failed its digest stays";
    }
}

// A transparent key is used only when it came enciphered under the session
// key (or over TLS): in the clear over a plain connection it is refused.
TEST_F(RestRetrieve, TransparentKeyOnlyProtected) {
    writeFile(src + "/f", text(40000));
    RestEntry_t *e = backUp(40, "/f", Form::Encrypted, "transparent-key");
    peerRestore->setTransparentKey(vudpeer::copyKey('B', 40), "transparent-key");
    EXPECT_EQ(RC_RW_KEY_IN_CLEAR, restoreOne(e));
    EXPECT_NE(0, access((dst + "/f").c_str(), F_OK));

    const Bytes sessKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    sessSetSessKey(session, sessKey.data());
    session->sessSetUint8(23, 1);
    session->sessSetUint8(79, CRYPTO_AES128);
    peerRestore->setSessionKey(sessKey, CRYPTO_AES128);
    e->skip = 0;
    EXPECT_EQ(0, restoreOne(e));
    EXPECT_TRUE(readFile(src + "/f") == readFile(dst + "/f"));
    EXPECT_EQ(0, log.count(84)) << "nobody was asked for the key";

    // Under the session key but with a wrong key: the key check fails.
    peerRestore->setTransparentKey(vudpeer::copyKey('B', 40), "not-the-key");
    unlink((dst + "/f").c_str());
    e->skip = 0;
    EXPECT_EQ(RC_RW_KEY_CHECK, restoreOne(e));
    EXPECT_NE(0, access((dst + "/f").c_str(), F_OK));
}

// Streams that break the protocol end the retrieve with an error, and the
// session can go on afterwards.
TEST_F(RestRetrieve, BrokenStreams) {
    writeFile(src + "/f", "data");
    Attrib a = attribOf(src + "/f");
    struct {
        const char *what;
        std::vector<Bytes> verbs;
        int rc;
    } cases[] = {
        {"unknown object", {beginObj(999), endObj(999, 0), vudpeer::endTxnVerb(1, 0)},
         RC_RP_PROTOCOL},
        {"end of another object",
         {beginObj(50), dataVerb({0, 5, 0, 0, 0, 0}), endObj(51, 0), vudpeer::endTxnVerb(1, 0)},
         RC_RP_PROTOCOL},
        {"unexpected verb", {beginObj(50), vudpeer::frameVerb(0x1D, {1, 2}), vudpeer::endTxnVerb(1, 0)},
         RC_RW_INTERNAL},
        {"server abort", {vudpeer::endTxnVerb(2, 7)}, 7},
        {"commit inside an object",
         {beginObj(50), dataVerb({0, 5, 2, 0, 0, 0, 0, 0, 0, 0, 9, 'a'}),
          vudpeer::endTxnVerb(1, 0)},
         RC_RP_PROTOCOL},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        scriptRetrieve(c.verbs);
        RestEntry_t *e = entryFor(50, "/f", a);
        EXPECT_EQ(c.rc, restoreOne(e));
        EXPECT_NE(0, access((dst + "/f").c_str(), F_OK)) << "a broken object leaves no file";
    }
    // The session is still usable: a real retrieve after them works.
    server.setHandler(vudpeer::kObjRtrv, [this](int session, const vudpeer::ReceivedVerb &v) {
        return peerRestore->retrieve(session, v);
    });
    RestEntry_t *e = backUp(52, "/f", Form::Plain);
    EXPECT_EQ(0, restoreOne(e));
    EXPECT_EQ("data", readFile(dst + "/f"));
}

// An object that ends with reason 5 (no data) and size 0 is an empty file.
TEST_F(RestRetrieve, ObjectWithoutDataBecomesAnEmptyFile) {
    writeFile(src + "/empty", "");
    Attrib a = attribOf(src + "/empty");
    scriptRetrieve({beginObj(60), endObj(60, 5), vudpeer::endTxnVerb(1, 0)});
    RestEntry_t *e = entryFor(60, "/empty", a);
    EXPECT_EQ(0, restoreOne(e));
    struct stat st {};
    ASSERT_EQ(0, stat((dst + "/empty").c_str(), &st));
    EXPECT_EQ(0, st.st_size);
}

// EndFramedData carries its reason and the object's id after its version,
// flags, sequence number and CRC: an empty object ends with reason 5, and an
// end that names another object is refused.
TEST_F(RestRetrieve, FramedEndReadsReasonAndIdAtTheirPlaces) {
    writeFile(src + "/empty", "");
    Attrib a = attribOf(src + "/empty");
    auto framedEnd = [](uint64_t id, uint8_t reason) {
        return VerbBuilder(0x300, 52)
            .u8(12, 1)
            .u16(13, 0x0101)
            .u32(15, 7)
            .u32(19, 0xA5A5A5A5)
            .u8(23, reason)
            .u32(24, uint32_t(id >> 32))
            .u32(28, uint32_t(id))
            .bytes();
    };
    struct {
        const char *what;
        Bytes end;
        int rc;
    } cases[] = {
        {"its own object without data", framedEnd(61, 5), 0},
        {"another object", framedEnd(62, 0), RC_RP_PROTOCOL},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((dst + "/empty").c_str());
        scriptRetrieve({beginObj(61), c.end, vudpeer::endTxnVerb(1, 0)});
        RestEntry_t *e = entryFor(61, "/empty", a);
        EXPECT_EQ(c.rc, restoreOne(e));
        EXPECT_EQ(c.rc == 0, access((dst + "/empty").c_str(), F_OK) == 0);
    }
}

// Names with "." or ".." components, or empty ones, are never written.
TEST_F(RestRetrieve, UnsafeDestinationNamesAreRefused) {
    writeFile(src + "/f", "data");
    Attrib a = attribOf(src + "/f");
    struct {
        const char *hl, *ll;
    } cases[] = {{"/..", "/escaped"}, {"", "/../escaped"}, {"/a/../..", "/escaped"},
                 {"/.", "/escaped"},  {"//", "/escaped"},  {"", "/"}};
    uint64_t id = 70;
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.hl) + c.ll);
        putObject(id, {0, 5, 0, 0, 0, 0});
        RestEntry_t *e = entryFor(id, "/f", a);
        e->destHl = const_cast<char *>(c.hl);
        e->destLl = const_cast<char *>(c.ll);
        EXPECT_EQ(RC_RW_SKIP, restoreOne(e));
        ++id;
    }
    EXPECT_NE(0, access((dst + "/../escaped").c_str(), F_OK));
}

// A symbolic link planted on the way to the destination is not followed:
// nothing is written where it points.
TEST_F(RestRetrieve, LinkOnTheWayIsNotFollowed) {
    std::string outside = makeTempDir("rst-outside");
    ASSERT_FALSE(outside.empty());
    ASSERT_EQ(0, mkdir((src + "/sub").c_str(), 0755));
    writeFile(src + "/sub/f", "data");
    RestEntry_t *e = backUp(80, "/sub/f", Form::Plain);
    ASSERT_EQ(0, symlink(outside.c_str(), (dst + "/sub").c_str()));
    EXPECT_NE(0, restoreOne(e));
    EXPECT_NE(0, access((outside + "/f").c_str(), F_OK)) << "written through the link";
    // With the link gone the same restore makes the directory and the file.
    ASSERT_EQ(0, unlink((dst + "/sub").c_str()));
    e->skip = 0;
    EXPECT_EQ(0, restoreOne(e));
    EXPECT_EQ("data", readFile(dst + "/sub/f"));
    run("rm -rf '" + outside + "'");
}

// What lies in the file's own place when it is restored over: a link is
// replaced (its target keeps its bytes), an older or longer file gets
// exactly the restored bytes, a read-only one too when forced; with the
// replace answer alone a read-only file is left as it was.
TEST_F(RestRetrieve, WhatLiesInTheFilesPlace) {
    std::string outside = makeTempDir("rst-outside");
    ASSERT_FALSE(outside.empty());
    writeFile(src + "/f", "restored");
    RestEntry_t *e = backUp(85, "/f", Form::Plain);
    struct {
        const char *what;
        uint8_t overwrite;
        std::function<void()> plant;
        const char *after;
    } cases[] = {
        {"a link to a file elsewhere, forced", REST_OVERWRITE_FORCE,
         [&] { ASSERT_EQ(0, symlink((outside + "/victim").c_str(), (dst + "/f").c_str())); },
         "restored"},
        {"a link to a file elsewhere, replaced", REST_OVERWRITE_REPLACE,
         [&] { ASSERT_EQ(0, symlink((outside + "/victim").c_str(), (dst + "/f").c_str())); },
         "restored"},
        {"a dangling link", REST_OVERWRITE_FORCE,
         [&] { ASSERT_EQ(0, symlink((outside + "/none").c_str(), (dst + "/f").c_str())); },
         "restored"},
        {"a longer file", REST_OVERWRITE_REPLACE,
         [&] { writeFile(dst + "/f", "an older and much longer text"); }, "restored"},
        {"a read-only file, forced", REST_OVERWRITE_FORCE,
         [&] { writeFile(dst + "/f", "old", 0444); }, "restored"},
        {"a read-only file, replaced", REST_OVERWRITE_REPLACE,
         [&] { writeFile(dst + "/f", "old", 0444); }, "old"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        run("rm -rf '" + dst + "'/* '" + outside + "'/*");
        writeFile(outside + "/victim", "keep");
        c.plant();
        global.overwriteMode = c.overwrite;
        e->skip = 0;
        int rc = restoreOne(e);
        EXPECT_EQ(strcmp(c.after, "old") == 0, rc != 0) << rc;
        struct stat st;
        ASSERT_EQ(0, lstat((dst + "/f").c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(c.after, readFile(dst + "/f"));
        EXPECT_EQ("keep", readFile(outside + "/victim"));
        EXPECT_NE(0, access((outside + "/none").c_str(), F_OK)) << "made through the link";
    }
    global.overwriteMode = REST_OVERWRITE_FORCE;
    run("rm -rf '" + outside + "'");
}

// One batch whose objects go to several directories, back and forth: each
// lands in its own directory with its own bytes.
TEST_F(RestRetrieve, OneBatchIntoSeveralDirectories) {
    const char *names[] = {"/a/f1", "/b/f2", "/a/f3", "/b/c/f4", "/f5", "/a/f6"};
    for (const char *d : {"/a", "/b", "/b/c"})
        ASSERT_EQ(0, mkdir((src + d).c_str(), 0755));
    std::vector<RestEntry_t *> list;
    std::vector<uint64_t> ids;
    uint64_t id = 110;
    for (const char *n : names) {
        writeFile(src + n, text(500 + 300 * size_t(id - 110), char('a' + (id - 110))));
        ids.push_back(id);
        list.push_back(backUp(id++, n, Form::Plain));
    }
    restoreObject();
    ASSERT_EQ(0, cuBeginTxn(session));
    ASSERT_EQ(0, cuObjRtrv(session, ids.data(), uint16_t(ids.size()), REPOS_BACKUP, MOUNT_WAIT));
    RestoreData_t d;
    rcSetupRestData(rObj, spec, &d);
    uint32_t position = 0;
    ASSERT_EQ(0, ReceiveAndProcessVerbs(rObj, spec, &d, list.data(), uint32_t(list.size()),
                                        &position));
    for (const char *n : names)
        EXPECT_TRUE(readFile(src + n) == readFile(dst + n)) << n;
}

// Objects of one batch in one directory: the directory is walked to once
// and taken again, but one removed after the first object is walked to
// (and made) again, and one replaced by a link to elsewhere leads nothing
// there.
struct BetweenObjects {
    std::function<void()> act;
    int done = 0;
};

int actAfterFirstObject(int code, rCallBackData *, void *user, int, uint64_t, double, int) {
    auto *b = static_cast<BetweenObjects *>(user);
    if (code == 3 && b->done++ == 0)
        b->act();
    return 140;
}

TEST_F(RestRetrieve, DirectoryChangedBetweenObjectsOfOneBatch) {
    std::string outside = makeTempDir("rst-outside");
    ASSERT_FALSE(outside.empty());
    ASSERT_EQ(0, mkdir((src + "/sub").c_str(), 0755));
    const char *names[] = {"/sub/a", "/sub/b", "/sub/c"};
    std::vector<RestEntry_t *> list;
    uint64_t id = 90;
    for (const char *n : names) {
        writeFile(src + n, text(3000, n[5]));
        list.push_back(backUp(id++, n, Form::Plain));
    }
    const uint64_t ids[] = {90, 91, 92};
    struct {
        const char *what;
        std::function<void()> act;
        bool restoredInPlace;
    } cases[] = {
        {"removed", [&] { run("rm -rf '" + dst + "/sub'"); }, true},
        {"replaced by a link",
         [&] {
             ASSERT_EQ(0, rename((dst + "/sub").c_str(), (dst + "/sub.old").c_str()));
             ASSERT_EQ(0, symlink(outside.c_str(), (dst + "/sub").c_str()));
         },
         false},
    };
    restoreObject();
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        run("rm -rf '" + dst + "'/*");
        BetweenObjects between{c.act};
        rObj->callback = actAfterFirstObject;
        rObj->userData = &between;
        for (RestEntry_t *e : list)
            e->skip = 0;
        ASSERT_EQ(0, cuBeginTxn(session));
        ASSERT_EQ(0, cuObjRtrv(session, ids, 3, REPOS_BACKUP, MOUNT_WAIT));
        RestoreData_t d;
        rcSetupRestData(rObj, spec, &d);
        uint32_t position = 0;
        ReceiveAndProcessVerbs(rObj, spec, &d, list.data(), 3, &position);
        if (c.restoredInPlace) {
            // The first object went with its directory; the others were
            // written into the directory made again, not into the removed one.
            EXPECT_TRUE(readFile(src + "/sub/b") == readFile(dst + "/sub/b"));
            EXPECT_TRUE(readFile(src + "/sub/c") == readFile(dst + "/sub/c"));
        } else {
            EXPECT_TRUE(readFile(src + "/sub/a") == readFile(dst + "/sub.old/a"));
        }
        EXPECT_NE(0, access((outside + "/b").c_str(), F_OK)) << "written through the link";
        EXPECT_NE(0, access((outside + "/c").c_str(), F_OK)) << "written through the link";
    }
    run("rm -rf '" + outside + "'");
}

// Transparent recall through DMAPI invisible writes into a stub (the DMAPI
// layer in-process, as its own tests use it).  The object is stored as the
// migration sender stores it: the file layer's stream behind the sender's
// file-data headers.
class RecallPeer : public RestorePeer {
protected:
    void SetUp() override {
        RestorePeer::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: DMAPI handles are opened with open_by_handle_at";
        dmemu_set_mode(DMEMU_INPROCESS);
        fsDir = makeTempDir("rst-dmfs");
        dmStore = makeTempDir("rst-dmstore");
        ASSERT_FALSE(fsDir.empty() || dmStore.empty());
        dm_fsid_t fsid = 0;
        ASSERT_EQ(0, dmemu_enable_fs(fsDir.c_str(), dmStore.c_str(), 0, 0, &fsid))
            << strerror(errno);
        ASSERT_EQ(0, dmemu_reset());
        // The process's session, made directly: a daemon session would need
        // the node's instance number, which this machine has none of.
        dm_sessid_t sid = DM_NO_SESSION;
        ASSERT_EQ(0, dm_create_session(DM_NO_SESSION, const_cast<char *>("vud client"), &sid));
        dmiSetSid(sid);
        for (unsigned i = 0; i < sizeof extId.bytes; ++i)
            extId.bytes[i] = uint8_t(0xA0 + i);
    }
    void TearDown() override {
        if (!fsDir.empty()) {
            dmemu_reset();
            dmiSetSid(0);
            run("rm -rf '" + fsDir + "' '" + dmStore + "'");
        }
        RestorePeer::TearDown();
    }
    // The file f with content (and a POSIX ACL, extended attributes) migrated:
    // stored on the peer, then made a stub.
    // tight: the reader's buffer ends a few bytes after the metadata, too
    // few for the next block header.
    void migrate(const std::string &content, bool acl = false, bool xattr = false,
                 bool sectioned = true, bool tight = false) {
        original = content;
        const std::string path = fsDir + "/f";
        unlink(path.c_str());
        writeFile(path, original, 0640);
        if (xattr) {
            ASSERT_EQ(0, setxattr(path.c_str(), "user.one", "first value", 11, 0));
            std::string big(700, 'x');
            ASSERT_EQ(0, setxattr(path.c_str(), "user.two", big.data(), big.size(), 0));
        }
        if (acl) {
            ASSERT_EQ(0, run("setfacl -m u:1234:r,g:2345:rw '" + path + "'"));
        }
        Spec s(fsDir, "/f");
        attrib = Attrib{};
        ASSERT_EQ(0, fioGetAttrib(s, &attrib, 0));
        // A POSIX ACL of a local file system travels among the extended
        // attributes; only the cluster file system has a structured ACL.
        ASSERT_EQ(0u, attrib.aclSize);
        ASSERT_EQ(acl || xattr, attrib.xattrSize != 0);
        const unsigned capacity =
            tight ? unsigned(1 + SDB_BLOCK_HDR_LEN + attrib.xattrSize + 4) : 32768 + 10;
        Bytes data = migratedObject(s, &attrib, sectioned, capacity);
        vudpeer::PeerObject o;
        o.id = Bytes(extId.bytes, extId.bytes + sizeof extId.bytes);
        o.kind = 'M';
        o.fsID = 1;
        store->put(o, &data);
        setStreamMarkers(session, sectioned);
        dataStreams = sectioned;
        makeStub();
    }
    void makeStub() {
        void *hp = nullptr;
        size_t hl = 0;
        ASSERT_EQ(0, dm_path_to_handle(const_cast<char *>((fsDir + "/f").c_str()), &hp, &hl));
        dm_region_t region{};
        region.rg_flags = DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE;
        dm_boolean_t exact = 0;
        ASSERT_EQ(0, dm_set_region(dmiGetSid(), hp, hl, DM_NO_TOKEN, 1, &region, &exact));
        ASSERT_EQ(0, dm_punch_hole(dmiGetSid(), hp, hl, DM_NO_TOKEN, 0, 0));
        dm_handle_free(hp, hl);
        ASSERT_EQ(std::string(original.size(), '\0'), readFile(fsDir + "/f"));
    }
    int recall(uint32_t mode, uint64_t offset, uint64_t length) {
        restoreObject(RP_TYPE_RECALL);
        fileSpec_t *dest = fmNewFileSpec(fsDir.c_str(), "", "/f");
        spec->destSpec = dest;
        mkMigFile request{};
        request.offset = offset;
        request.length = length;
        request.recallMode = mode;
        request.dataStreams = uint8_t(dataStreams);
        EXPECT_EQ(0, dm_path_to_handle(const_cast<char *>((fsDir + "/f").c_str()),
                                       &request.context.hanp, &request.context.hlen));
        request.context.token = DM_NO_TOKEN;
        request.context.offset = mode == DMI_RECALL_PARTIAL ? offset : 0;
        dmemu_clear_calls();
        int rc = rpMigrRecallOneFile(rObj, spec, &extId, &attrib, 0, &request);
        dm_handle_free(request.context.hanp, request.context.hlen);
        spec->destSpec = nullptr;
        fmDeleteFileSpec(dest);
        return rc;
    }
    // After a partial recall of [offset, offset + length): the range holds
    // the original bytes (up to the end of the file), the rest is still
    // the stub's holes.
    void expectRange(uint64_t offset, uint64_t length) {
        const std::string now = readFile(fsDir + "/f");
        ASSERT_EQ(original.size(), now.size());
        const uint64_t end = std::min<uint64_t>(original.size(), offset + length);
        EXPECT_TRUE(now.substr(offset, end - offset) == original.substr(offset, end - offset))
            << "the range [" << offset << ", " << end << ") is not the file's";
        EXPECT_EQ(std::string(offset, '\0'), now.substr(0, offset));
        EXPECT_EQ(std::string(original.size() - end, '\0'), now.substr(end));
    }
    bool metadataKept() {
        return hasUserXattrs(fsDir) && hasPosixAcls(fsDir);
    }
    std::string fsDir, dmStore, original;
    Attrib attrib{};
    s_midExtObjId extId{};
    bool dataStreams = true;
};

TEST_F(RecallPeer, WholeFileByInvisibleWrites) {
    migrate(text(200000));
    for (uint32_t mode : {DMI_RECALL_NORMAL, DMI_RECALL_PARTIAL_WAIT}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(0, recall(mode, 4096, 4096));
        EXPECT_GT(dmemu_calls("write_invis"), 0u);
        EXPECT_TRUE(readFile(fsDir + "/f") == original);
        EXPECT_TRUE(log.codes.empty()) << "a transparent recall sends no notices";
        makeStub();
    }
    // Both asked for the whole object.
    int whole = 0;
    for (const auto &v : server.received())
        whole += v.code == 0x37;
    EXPECT_EQ(2, whole);
}

// A recall that fails (its invisible writes fail, as when the broker ends
// with the session) leaves the file it recalls into: still the stub, with
// its server copy, recalled by the next try.
TEST_F(RecallPeer, AFailedRecallLeavesTheStub) {
    migrate(text(200000));
    ASSERT_EQ(0, dmemu_fail("write_invis", EIO, -1, 1, 0));
    EXPECT_NE(0, recall(DMI_RECALL_NORMAL, 0, 0));
    dmemu_clear_failures();
    struct stat st {};
    ASSERT_EQ(0, stat((fsDir + "/f").c_str(), &st)) << "the failed recall removed the stub";
    EXPECT_EQ(static_cast<off_t>(original.size()), st.st_size);
    ASSERT_EQ(0, recall(DMI_RECALL_NORMAL, 0, 0));
    EXPECT_TRUE(readFile(fsDir + "/f") == original);
}

// A whole recall of an object with an ACL and extended attributes, in both
// forms: the metadata blocks (and the data section's own header) are passed
// over, the data comes back whole.
TEST_F(RecallPeer, WholeFileWithMetadataInBothForms) {
    if (!metadataKept())
        GTEST_SKIP() << "the file system of " << fsDir << " keeps no ACLs or user xattrs";
    for (bool sectioned : {true, false}) {
        SCOPED_TRACE(sectioned ? "sectioned" : "one section");
        migrate(text(70000), true, true, sectioned);
        ASSERT_EQ(0, recall(DMI_RECALL_NORMAL, 0, 0));
        EXPECT_TRUE(readFile(fsDir + "/f") == original);
    }
}

TEST_F(RecallPeer, PartialRecallAsksForTheDataInsideTheStream) {
    migrate(text(200000));
    const uint64_t offset = 65536, length = 20000;
    ASSERT_EQ(0, recall(DMI_RECALL_PARTIAL, offset, length));
    expectRange(offset, length);
    // The verb on the wire: id descriptor, mount wait 2, confirm interval
    // 0x80000, continuation 0, start = offset + 21, length; the id at 46.
    std::vector<vudpeer::ReceivedVerb> got = server.received();
    auto it = std::find_if(got.begin(), got.end(), [](auto &v) { return v.code == 0x40; });
    ASSERT_NE(it, got.end());
    Bytes expect = {0, 74, 0x40, 0xA5, 0, 0, 0, 28, 2, 0, 8, 0, 0, 0};
    const uint64_t start = offset + 21;
    for (int i = 7; i >= 0; --i)
        expect.push_back(uint8_t(start >> (8 * i)));
    for (int i = 7; i >= 0; --i)
        expect.push_back(uint8_t(length >> (8 * i)));
    expect.resize(46, 0);
    expect.insert(expect.end(), extId.bytes, extId.bytes + 28);
    EXPECT_EQ(expect, it->bytes);
}

// Ranges at the start, in the middle and at the end of files whose sizes lie
// around block and buffer boundaries, with and without an ACL and extended
// attributes, sent in sections or in one: every recalled range holds the
// file's own bytes.
TEST_F(RecallPeer, PartialRangesGetTheFilesBytes) {
    struct Meta {
        const char *what;
        bool acl, xattr, sectioned;
    } metas[] = {
        {"plain", false, false, true},         {"plain, one section", false, false, false},
        {"ACL", true, false, true},            {"ACL, one section", true, false, false},
        {"xattrs", false, true, true},         {"xattrs, one section", false, true, false},
        {"ACL and xattrs", true, true, true},  {"ACL and xattrs, one section", true, true, false},
    };
    const size_t sizes[] = {1, 4095, 4096, 4097, 32779, 150000};
    for (const Meta &m : metas) {
        if ((m.acl || m.xattr) && !metadataKept()) {
            std::printf("skipped %s: %s keeps no ACLs or user xattrs\n", m.what, fsDir.c_str());
            continue;
        }
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(m.what) + ", " + std::to_string(size) + " bytes");
            ASSERT_NO_FATAL_FAILURE(migrate(text(size, 'A'), m.acl, m.xattr, m.sectioned));
            struct {
                uint64_t offset, length;
            } ranges[] = {
                {0, std::min<uint64_t>(size, 4096)},
                {size / 3, std::max<uint64_t>(1, size / 3)},
                {size - std::min<uint64_t>(size, 5000), std::min<uint64_t>(size, 5000)},
                {size - 1, 8192}, // runs past the end of the file
            };
            for (auto &r : ranges) {
                SCOPED_TRACE("range at " + std::to_string(r.offset) + ", " +
                             std::to_string(r.length) + " bytes");
                ASSERT_EQ(0, recall(DMI_RECALL_PARTIAL, r.offset, r.length));
                expectRange(r.offset, r.length);
                ASSERT_NO_FATAL_FAILURE(makeStub());
            }
        }
    }
}

// The metadata section ends where the reader's buffer has no room left for
// the next block header: the object still has the layout of its form.
TEST_F(RecallPeer, PartialRangeWhenTheMetadataFillsTheBuffer) {
    if (!hasUserXattrs(fsDir))
        GTEST_SKIP() << "the file system of " << fsDir << " keeps no user xattrs";
    for (bool sectioned : {true, false}) {
        SCOPED_TRACE(sectioned ? "sectioned" : "one section");
        ASSERT_NO_FATAL_FAILURE(migrate(text(20000), false, true, sectioned, true));
        ASSERT_EQ(0, recall(DMI_RECALL_PARTIAL, 5000, 3000));
        expectRange(5000, 3000);
        ASSERT_NO_FATAL_FAILURE(makeStub());
        ASSERT_EQ(0, recall(DMI_RECALL_NORMAL, 0, 0));
        EXPECT_TRUE(readFile(fsDir + "/f") == original);
    }
}

// The bytes of a range of a compressed or enciphered object are not the
// file's: such an object is not recalled in part, and the stub stays.
TEST_F(RecallPeer, CompressedOrEncryptedObjectsAreNotRecalledInPart) {
    migrate(text(50000));
    for (uint8_t flag : {ATTRIB_A_COMPRESSED, ATTRIB_A_ENCRYPTED}) {
        SCOPED_TRACE(int(flag));
        attrib.flagsA |= flag;
        const size_t asked = server.received().size();
        EXPECT_EQ(RC_RW_INTERNAL, recall(DMI_RECALL_PARTIAL, 4096, 4096));
        EXPECT_EQ(std::string(original.size(), '\0'), readFile(fsDir + "/f"));
        EXPECT_EQ(asked, server.received().size()) << "nothing was asked of the server";
        attrib.flagsA &= uint8_t(~flag);
    }
}

TEST(RecallStart, PartialStartByMetadataAndFormat) {
    struct {
        uint32_t acl;
        uint64_t xattr;
        int streams;
        uint64_t start;
    } cases[] = {
        {0, 0, 0, 100 + 21},
        {0, 0, 1, 100 + 21},
        {40, 0, 1, 100 + 40 + 51},
        {40, 0, 0, 100 + 40 + 30},
        {0, 300, 1, 100 + 300 + 51},
        {0, 300, 0, 100 + 300 + 30},
        {40, 300, 1, 100 + 40 + 300 + 9 + 51},
        {40, 300, 0, 100 + 40 + 300 + 9 + 30},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.start, rpPartialStart(100, c.acl, c.xattr, c.streams))
            << c.acl << " " << c.xattr << " " << c.streams;
    }
}

} // namespace
