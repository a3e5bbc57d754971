// Ends of objects in a no-query restore stream: the end reasons, the
// end-to-end digest, symbolic links (target text, size checks, links made
// in missing directories, replace rules) and hard links of later names,
// all below directories reached without following links.
#include <gtest/gtest.h>

#include "restore/nqr_end.h"
#include "restore/rest_links.h"
#include "restore/tests/nqr_stream_fixture.h"
#include "transforms/crypto.h"
#include "transforms/message_digest.h"

namespace {

using namespace nqrtest;

// Each test writes source files, turns them into verbs with object(), strings several objects
// together with join(), and hands the result to run(), which plays it as one complete stream. The
// outcome is then checked in the destination directory and in the callback log.
class NqrEnd : public NqrStream {
protected:
    // Puts the body inside one transaction and closes the stream after it, so a body must hold
    // object verbs only. The result is the return code of the whole stream; a single object may
    // fail while this stays 0, which is why tests also look at the log.
    int run(std::vector<Bytes> body) {
        std::vector<Bytes> script{beginTxn()};
        script.insert(script.end(), body.begin(), body.end());
        script.push_back(endTxn());
        script.push_back(endNoQueryRestore());
        return play(script);
    }
    // Code and return code must come from the same callback: index i is used for both lists. Two
    // separate count checks could be met by two different objects.
    bool reported(int code, int rc) const {
        for (size_t i = 0; i < log.codes.size(); ++i)
            if (log.codes[i] == code && log.rcs[i] == rc)
                return true;
        return false;
    }
    // Builds header, data and end verb of one object. dataBytes cuts the stored form, so the
    // marker byte in front of the content counts too, while the header goes on announcing the full
    // attributes. That gap is what the truncation cases test. With 0 bytes no data verb is sent at
    // all, and the default SIZE_MAX is clamped to the whole length.
    std::vector<Bytes> object(const SourceObject &o, uint8_t reason = 0, size_t dataBytes = SIZE_MAX) {
        std::vector<Bytes> v{backInsNorm(o.hl, o.ll, o.objInfo)};
        Bytes data(o.stored.begin(), o.stored.begin() + std::min(dataBytes, o.stored.size()));
        if (!data.empty())
            for (Bytes &d : dataVerbs(data))
                v.push_back(d);
        v.push_back(endObjData(reason));
        return v;
    }
    static std::vector<Bytes> join(std::initializer_list<std::vector<Bytes>> parts) {
        std::vector<Bytes> out;
        for (const auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    // A directory beyond the destination, filled in only by a test that needs one. It is a member
    // so that TearDown removes it even if an ASSERT leaves the test early.
    std::string outside;
    void TearDown() override {
        if (!outside.empty())
            streamtest::run("rm -rf '" + outside + "'");
        NqrStream::TearDown();
    }
};

// ---- End reasons -------------------------------------------------------------------------

TEST_F(NqrEnd, EndReasons) {
    struct Case {
        const char *name;
        std::string content;
        uint8_t reason;
        size_t dataBytes; // how much of the stored data is sent
        bool fileStays;
        int code, rc; // reported for the object
    };
    // The reported code need not equal the reason sent: "abc" ended with reason 0 but no data is
    // reported as 5, just as if reason 5 had been sent. With reason 40, 30000 stored bytes arrive
    // first and the file must still be gone afterwards.
    const Case cases[] = {
        {"reason 5 with size 0: an empty file, restored", "", 5, 0, true, RCB_RESTORED, 0},
        {"reason 40 after part of the data: no file, data skipped", std::string(50000, 'p'), 40,
         30000, false, 36, 40},
        {"reason 5 for a file with data but none came: not restored", "abc", 5, 0, false,
         RCB_FAILED, 5},
        {"reason 0 without any data for a file with data: not restored", "abc", 0, 0, false,
         RCB_FAILED, 5},
        {"reason 0 after all the data: restored", std::string(45000, 'q'), 0, SIZE_MAX, true,
         RCB_RESTORED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The glob stands outside the quotes so that the shell expands it; dst itself stays. A
        // file left by the previous case would otherwise make the exists check meaningless.
        streamtest::run("rm -rf '" + dst + "'/*");
        log = StreamLog();
        streamtest::writeFile(src + "/f", c.content, 0640);
        // The second object shows that the stream is still in step after the first one ended,
        // however it ended. It accounts for one RCB_RESTORED in each case, hence the expected
        // count of 2 or 1 below.
        streamtest::writeFile(src + "/after", "after");
        EXPECT_EQ(0, run(join({object(take("/f"), c.reason, c.dataBytes), object(take("/after"))})));
        EXPECT_EQ(c.fileStays, exists("/f"));
        if (c.fileStays) {
            EXPECT_TRUE(sameAsSource("/f"));
        }
        EXPECT_TRUE(reported(c.code, c.rc));
        EXPECT_EQ(c.fileStays ? 2 : 1, log.count(RCB_RESTORED));
        EXPECT_TRUE(sameAsSource("/after"));
    }
}

// ---- End-to-end digest -------------------------------------------------------------------

class NqrDigest : public NqrEnd {
protected:
    // A deduplicated object: one chunk announcement, the data, the MD5 the
    // server keeps for it.
    std::vector<Bytes> dedupObject(const SourceObject &o, const Bytes &md5) {
        // The announced chunk length covers the whole stored form including its marker byte,
        // whereas md5Of leaves that byte out. The digest verb has to follow the data and precede
        // the end verb.
        std::vector<Bytes> v{backInsNorm(o.hl, o.ll, o.objInfo), dedupChunk(uint32_t(o.stored.size()))};
        for (Bytes &d : dataVerbs(o.stored))
            v.push_back(d);
        v.push_back(endDataStream(md5));
        v.push_back(endObjData(0));
        return v;
    }
    // The MD5 of the object's block stream (its stored form after the marker).
    static Bytes md5Of(const SourceObject &o) {
        int rc = 0;
        Digest d(CRYPTO_DIGEST_MD5, rc);
        EXPECT_EQ(0, rc);
        d.DigestInit();
        // Needs a stored form of at least one byte, since the first is skipped unconditionally.
        Bytes stream(o.stored.begin() + 1, o.stored.end());
        d.DigestData(stream.data(), unsigned(stream.size()));
        uint8_t out[CRYPTO_DIGEST_MAX_SIZE] = {};
        d.DigestFinal(out);
        // The buffer has room for the largest digest; an MD5 fills only its first 16 bytes.
        return Bytes(out, out + 16);
    }
};

TEST_F(NqrDigest, AMatchingDigestRestoresAMismatchDeletesTheFile) {
    streamtest::writeFile(src + "/good", std::string(40000, 'g'));
    streamtest::writeFile(src + "/bad", std::string(40000, 'b'));
    SourceObject good = take("/good"), bad = take("/bad");
    Bytes wrong = md5Of(bad);
    // Flipping all bits of one byte gives a different digest whatever its value was, for example
    // 0x3A becomes 0xC5.
    wrong[0] ^= 0xFF;
    // The mismatch costs only its own object: the stream as a whole still returns 0.
    EXPECT_EQ(0, run(join({dedupObject(good, md5Of(good)), dedupObject(bad, wrong)})));
    EXPECT_TRUE(sameAsSource("/good"));
    EXPECT_FALSE(exists("/bad"));
    EXPECT_TRUE(reported(RCB_FAILED, RC_RW_DIGEST_MISMATCH));
    EXPECT_EQ(1, log.count(RCB_RESTORED));
}

TEST_F(NqrDigest, TheTestFlagKeepsAFileWhoseDigestDiffers) {
    streamtest::writeFile(src + "/bad", "bytes");
    SourceObject bad = take("/bad");
    TEST_SKIPDATAVALIDATION.set = 1;
    int rc = run(dedupObject(bad, Bytes(16, 0)));
    // The flag outlives the test, so it is cleared before anything is checked.
    TEST_SKIPDATAVALIDATION.set = 0;
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(sameAsSource("/bad"));
    EXPECT_EQ(1, log.count(RCB_RESTORED));
}

// ---- Symbolic links ----------------------------------------------------------------------

// A link target is taken only as long as the attributes announce it: a
// longer text is refused (115), a shorter one too, and one past the room of
// a link target is not even buffered.
TEST_F(NqrEnd, ALinkTargetOfAnotherSizeThanAnnouncedIsRefused) {
    ASSERT_EQ(0, symlink("abc", (src + "/ln").c_str()));
    const struct {
        const char *name;
        uint64_t size;
        std::string target;
        // result is what the stream returns, reported is the code in the object's callback. The
        // three size mismatches make the stream return the link error, while the oversized
        // announcement fails only the object and the stream returns 0.
        int result, reported;
    } cases[] = {
        {"longer", 3, "abcdef", NQR_RC_LINK_FAILED, NQR_RC_LINK_FAILED},
        {"longer in a second data verb", 3, "ab", NQR_RC_LINK_FAILED, NQR_RC_LINK_FAILED},
        {"shorter", 5, "abc", NQR_RC_LINK_FAILED, NQR_RC_LINK_FAILED},
        {"past the room of a target", 70000, "abc", 0, REST_RC_NAME_TOO_LONG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log = StreamLog();
        SourceObject o = take("/ln");
        o.attrib.objSize = c.size;
        // The header carries objInfo, not the attributes, so it must be rebuilt after the size is
        // changed.
        o.objInfo = objInfoOf(o.attrib);
        std::vector<Bytes> body{backInsNorm(o.hl, o.ll, o.objInfo),
                                dataVerb(text(std::string(1, '\0') + c.target))};
        // The first verb brings "ab", within the announced 3 bytes; "cd" raises the total to 4.
        // The check therefore has to add up over verbs. Only the first verb carries the leading
        // marker byte.
        if (std::string(c.name) == "longer in a second data verb")
            body.push_back(dataVerb(text("cd")));
        body.push_back(endObjData(0));
        EXPECT_EQ(c.result, run(body));
        EXPECT_FALSE(exists("/ln"));
        EXPECT_TRUE(reported(RCB_FAILED, c.reported));
        EXPECT_EQ(0, log.count(RCB_RESTORED));
    }
}

TEST_F(NqrEnd, ALinkTargetOfSizeZeroIsMadeAtItsHeader) {
    ASSERT_EQ(0, symlink("t", (src + "/ln").c_str()));
    SourceObject o = take("/ln");
    o.attrib.objSize = 0;
    o.objInfo = objInfoOf(o.attrib);
    streamtest::writeFile(src + "/after", "after");
    // Data and end of the link still come; the link was handled already.
    EXPECT_EQ(0, run(join({{backInsNorm(o.hl, o.ll, o.objInfo)}, {dataVerb(text("x"))},
                           {endObjData(0)}, object(take("/after"))})));
    // This platform makes no link with an empty target: the attempt at the
    // header fails (105) and is reported there, and nothing follows for it.
    ASSERT_GE(log.codes.size(), 3u);
    EXPECT_EQ(RCB_RESTORING, log.codes[0]);
    EXPECT_EQ(RCB_FAILED, log.codes[1]);
    EXPECT_EQ(105, log.rcs[1]);
    // Exactly one failure means the data and end verbs that still arrive for the link cause no
    // second report.
    EXPECT_EQ(1, log.count(RCB_FAILED));
    EXPECT_FALSE(exists("/ln"));
    EXPECT_EQ(1, log.count(RCB_RESTORED)); // "/after"
}

TEST_F(NqrEnd, LinksInMissingDirectoriesAreMade) {
    streamtest::run("mkdir -p '" + src + "/x/y' '" + src + "/p'");
    ASSERT_EQ(0, symlink("../../target", (src + "/x/y/ln").c_str()));
    streamtest::writeFile(src + "/p/h1", "one file, two names");
    ASSERT_EQ(0, ::link((src + "/p/h1").c_str(), (src + "/x/y/h2").c_str()));
    // No directory objects: the links' directories do not exist yet.
    EXPECT_EQ(0, run(join({object(take("/x/y/ln")), object(take("/p/h1")), object(take("/x/y/h2"))})));
    EXPECT_TRUE(sameAsSource("/x/y/ln"));
    struct stat a, b;
    ASSERT_EQ(0, stat((dst + "/p/h1").c_str(), &a));
    ASSERT_EQ(0, stat((dst + "/x/y/h2").c_str(), &b));
    // Equal inodes prove a real link; a second copy with the same content would not pass.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(3, log.count(RCB_RESTORED));
}

TEST_F(NqrEnd, AnExistingLinkPathIsReplacedOnlyWhenReplacingIsAllowed) {
    ASSERT_EQ(0, symlink("new-target", (src + "/ln").c_str()));
    for (uint8_t replace : {REST_REPLACE_ALL, REST_REPLACE_NO}) {
        SCOPED_TRACE(int(replace));
        // Written anew in each round, because the first round replaces it with the link.
        streamtest::writeFile(dst + "/ln", "a file in the way");
        global.replaceMode = replace;
        // Both modes are set together so that the overwrite rule matches the replace mode under
        // test.
        global.overwriteMode = ZolRestoreGlobalData::overwriteModeFor(replace);
        EXPECT_EQ(0, run(object(take("/ln"))));
        if (replace == REST_REPLACE_ALL) {
            EXPECT_TRUE(sameAsSource("/ln"));
        } else {
            EXPECT_EQ("a file in the way", streamtest::readFile(dst + "/ln"));
        }
        streamtest::run("rm -f '" + dst + "/ln'");
    }
}

// ---- Hard links --------------------------------------------------------------------------

TEST_F(NqrEnd, AHardLinkWhosePathIsItsFirstNameIsNotRemoved) {
    // Both names go to the same destination name (preserve path none).
    streamtest::run("mkdir -p '" + src + "/a' '" + src + "/b' '" + dst + "/to'");
    streamtest::writeFile(src + "/a/h", "the only copy");
    ASSERT_EQ(0, ::link((src + "/a/h").c_str(), (src + "/b/h").c_str()));
    setRequest(dst.c_str(), "/to", "");
    spec->preservePath = PRESERVE_NONE;
    EXPECT_EQ(0, run(join({object(take("/a/h")), object(take("/b/h"))})));
    // Removing the existing path before linking would delete the data that the link is to point
    // at, so the content must survive the second name.
    EXPECT_EQ("the only copy", streamtest::readFile(dst + "/to/h"));
    EXPECT_EQ(1, log.count(RCB_RESTORED));
}

TEST_F(NqrEnd, AnExistingSecondNameIsReplacedByTheLinkWhenTheUserSaysSo) {
    streamtest::writeFile(src + "/h1", "linked");
    ASSERT_EQ(0, ::link((src + "/h1").c_str(), (src + "/h2").c_str()));
    streamtest::writeFile(dst + "/h2", "an old file");
    global.replaceMode = REST_REPLACE_PROMPT;
    global.overwriteMode = REST_OVERWRITE_NEW_ONLY;
    // Only "/h2" exists beforehand, so the replace answer matters for the second name alone.
    log.answers[RCB_FILE_EXISTS] = RC_CB_REPLACE;
    EXPECT_EQ(0, run(join({object(take("/h1")), object(take("/h2"))})));
    struct stat a, b;
    ASSERT_EQ(0, stat((dst + "/h1").c_str(), &a));
    ASSERT_EQ(0, stat((dst + "/h2").c_str(), &b));
    // The shared inode shows that the old file gave up its name to the link.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(2, log.count(RCB_RESTORED));
}

// ---- Names that would leave the destination ----------------------------------------------

// A directory of the destination replaced by a symbolic link to a place
// outside: nothing is written, linked or made through it.
TEST_F(NqrEnd, NothingIsMadeThroughALinkPlantedInTheDestination) {
    outside = streamtest::makeTempDir("nqr-outside");
    // It has the same name as the first hard link in the stream. If "/sub/h2" were linked to
    // "/trap/h1" by following the planted link, it would end up on this file.
    streamtest::writeFile(outside + "/h1", "a file outside the destination");
    streamtest::run("mkdir -p '" + src + "/trap' '" + src + "/sub'");
    streamtest::writeFile(src + "/trap/h1", "linked");
    ASSERT_EQ(0, ::link((src + "/trap/h1").c_str(), (src + "/sub/h2").c_str()));
    ASSERT_EQ(0, symlink("target", (src + "/trap/ln").c_str()));
    streamtest::writeFile(src + "/trap/file", "file");
    ASSERT_EQ(0, symlink(outside.c_str(), (dst + "/trap").c_str()));

    EXPECT_EQ(0, run(join({object(take("/trap/h1")), object(take("/trap/ln")),
                           object(take("/trap/file")), object(take("/sub/h2"))})));
    EXPECT_EQ("a file outside the destination", streamtest::readFile(outside + "/h1"));
    struct stat st;
    // lstat is needed here: the link's target does not exist, so stat would fail even if the link
    // had been made outside.
    EXPECT_NE(0, lstat((outside + "/ln").c_str(), &st));
    EXPECT_NE(0, lstat((outside + "/file").c_str(), &st));
    struct stat in, out;
    ASSERT_EQ(0, stat((outside + "/h1").c_str(), &out));
    // The second name may be missing or present; what matters is that it is not the outside file.
    if (stat((dst + "/sub/h2").c_str(), &in) == 0) {
        EXPECT_NE(in.st_ino, out.st_ino) << "the second name was linked to a file outside";
    }
    // A link count of 1 also rules out an extra name for the outside file in some other place,
    // including when "/sub/h2" is absent.
    EXPECT_EQ(1u, uint64_t(out.st_nlink));
    EXPECT_EQ(0, log.count(RCB_RESTORED));
}

} // namespace
