// The no-query restore receive loop over a scripted server stream on a
// loopback session: objects written as their sources, the answers the
// client sends back, the result classes, the drain of a stream that ended
// early and the mount and volume requests.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/xattr.h>

#include "foundation/sorted_list.h"
#include "platform/threads.h"
#include "restore/tests/nqr_stream_fixture.h"

namespace {

using namespace nqrtest;

// Plays scripted server verbs to the receive loop. A typical test makes files under src, turns
// each into verbs with take and append, closes the script with the end verbs and hands it to play;
// it then compares dst with src, counts the callbacks in log and reads what the client answered.
// The using lines make log and take public, because the case functions in ResultClasses reach them
// through an NqrReceive reference, which a derived test class may not do with protected members.
class NqrReceive : public NqrStream {
public:
    using NqrStream::log;
    using NqrStream::take;
};

TEST_F(NqrReceive, FilesAndDirectoriesAreWrittenAsTheirSources) {
    streamtest::run("mkdir -p '" + src + "/sub/deep'");
    streamtest::writeFile(src + "/sub/a.txt", "alpha\n", 0640);
    std::string big;
    // The text comes to 208890 bytes: 20000 times 6 fixed bytes, plus 88890 digits. As no two
    // lines are alike, a part that is lost, doubled or out of order changes the content.
    for (int i = 0; i < 20000; ++i)
        big += "line " + std::to_string(i) + "\n";
    streamtest::writeFile(src + "/sub/deep/big", big, 0600);
    streamtest::writeFile(src + "/top", "", 0644);
    // The times are set after the last entry is created, because adding a name to a directory
    // changes that directory's own time again.
    streamtest::run("touch -d '2020-05-06 07:08:09' '" + src + "/sub/a.txt' '" + src +
                    "/sub/deep/big' '" + src + "/sub/deep' '" + src + "/sub'");

    std::vector<Bytes> script{beginTxn()};
    append(script, take("/sub"), true);
    append(script, take("/sub/deep"));
    append(script, take("/sub/a.txt"), true);
    append(script, take("/sub/deep/big"));
    SourceObject top = take("/top");
    script.push_back(backInsNorm(top.hl, top.ll, top.objInfo));
    script.push_back(endObjData(5)); // an empty file: no data
    script.push_back(endTxn());
    script.push_back(endNoQueryRestore());

    EXPECT_EQ(0, play(script));
    for (const char *rel : {"/sub/a.txt", "/sub/deep/big", "/top"})
        EXPECT_TRUE(sameAsSource(rel));
    EXPECT_TRUE(sameAsSource("/sub"));
    EXPECT_TRUE(sameAsSource("/sub/deep"));
    EXPECT_EQ(5, log.count(RCB_RESTORED));
    EXPECT_EQ(0, log.count(RCB_FAILED));
    // The number passed to answers counts all answers of the session, not just those of the wanted
    // verb: two confirms, from the two append calls with true, and one EndTxnResp make 3. Byte 4
    // of an answer holds its verdict.
    auto confirms = answers(vc::ConfirmRespNum, 3);
    ASSERT_EQ(2u, confirms.size());
    EXPECT_EQ(1, confirms[0][4]);
    EXPECT_EQ(1, confirms[1][4]);
    EXPECT_EQ(1u, answers(vc::EndTxnResp, 3).size());
}

TEST_F(NqrReceive, LinksAndOtherDataVerbsAreWrittenAsTheirSources) {
    streamtest::run("mkdir -p '" + src + "/sub'");
    streamtest::writeFile(src + "/sub/h1", "linked twice\n", 0644);
    ASSERT_EQ(0, ::link((src + "/sub/h1").c_str(), (src + "/sub/h2").c_str()));
    ASSERT_EQ(0, symlink("h1", (src + "/sub/ln").c_str()));
    streamtest::writeFile(src + "/sub/framed", std::string(70000, 'f'), 0600);

    std::vector<Bytes> script{beginTxn()};
    append(script, take("/sub"));
    append(script, take("/sub/h1"));
    append(script, take("/sub/h2")); // a later name: linked, not written
    append(script, take("/sub/ln"));
    SourceObject framed = take("/sub/framed");
    script.push_back(backInsNorm(framed.hl, framed.ll, framed.objInfo));
    // Gives a position in the stored form, which is cut at 20000 and 40000. Each part travels in a
    // different kind of data verb, so the file comes out right only if the loop treats the three
    // kinds as one run of bytes.
    const auto at = [&](size_t n) { return framed.stored.begin() + n; };
    script.push_back(framedData(Bytes(at(0), at(20000))));
    script.push_back(extData(Bytes(at(20000), at(40000))));
    script.push_back(dataVerb(Bytes(at(40000), framed.stored.end())));
    // The object is closed by the end verb of framed data, although its last part came in a plain
    // data verb.
    script.push_back(endFramedData(0));
    script.push_back(endTxn());
    script.push_back(endNoQueryRestore());

    EXPECT_EQ(0, play(script));
    for (const char *rel : {"/sub/h1", "/sub/h2", "/sub/ln", "/sub/framed"})
        EXPECT_TRUE(sameAsSource(rel));
    struct stat a, b;
    ASSERT_EQ(0, stat((dst + "/sub/h1").c_str(), &a));
    ASSERT_EQ(0, stat((dst + "/sub/h2").c_str(), &b));
    // Equal content would also pass if /sub/h2 had been written as a copy; the shared inode shows
    // that it was linked.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(5, log.count(RCB_RESTORED));
    EXPECT_EQ(0, log.count(RCB_FAILED));
}

TEST_F(NqrReceive, ConfirmsTellWrittenFromSkippedObjects) {
    streamtest::writeFile(src + "/new", "new\n");
    streamtest::writeFile(src + "/old", "from the server\n");
    streamtest::writeFile(dst + "/old", "kept\n");
    // With these two settings the local /old has to stay as it is, while /new, which has no local
    // counterpart, is written. The skipped object comes first, so the test also shows that a skip
    // does not carry over to the next confirm.
    global.replaceMode = REST_REPLACE_NO;
    global.overwriteMode = REST_OVERWRITE_NEW_ONLY;
    std::vector<Bytes> script{beginTxn()};
    append(script, take("/old"), true);
    append(script, take("/new"), true);
    script.push_back(endTxn());
    script.push_back(endNoQueryRestore());

    EXPECT_EQ(0, play(script));
    EXPECT_EQ("kept\n", streamtest::readFile(dst + "/old"));
    EXPECT_TRUE(sameAsSource("/new"));
    auto confirms = answers(vc::ConfirmRespNum, 3);
    ASSERT_EQ(2u, confirms.size());
    EXPECT_EQ(3, confirms[0][4]); // CONFIRM_SKIP
    EXPECT_EQ(1, confirms[1][4]); // CONFIRM_YES
    EXPECT_EQ(1, log.count(RCB_RESTORED));
}

TEST_F(NqrReceive, ARestartSkipsTheObjectsBeforeItsPosition) {
    for (const char *name : {"/a", "/b", "/c"})
        streamtest::writeFile(src + name, std::string("data of ") + name);
    std::vector<Bytes> script{beginTxn()};
    append(script, take("/a"), true);
    append(script, take("/b"), true);
    append(script, take("/c"), true);
    script.push_back(endTxn());
    script.push_back(endNoQueryRestore());

    // The server still sends all three objects. The one before the position "/b" is read past and
    // its confirm is answered with 3 (skip); the position itself is included, so /b is restored
    // again. Three confirms and the EndTxnResp make the 4 answers expected below.
    spec->nqrRestart = 1;
    EXPECT_EQ(0, play(script, "/b"));
    EXPECT_FALSE(exists("/a"));
    EXPECT_TRUE(sameAsSource("/b"));
    EXPECT_TRUE(sameAsSource("/c"));
    EXPECT_EQ(2, log.count(RCB_RESTORED));
    auto confirms = answers(vc::ConfirmRespNum, 4);
    ASSERT_EQ(3u, confirms.size());
    EXPECT_EQ(3, confirms[0][4]);
    EXPECT_EQ(1, confirms[1][4]);
    EXPECT_EQ(1, confirms[2][4]);
}

// A stream that a result ends before its end verb: the rest is drained, so
// the session stays usable, and the restart name is the object at which
// the restore stopped.
TEST_F(NqrReceive, AStreamEndedEarlyIsDrainedAndNamesItsLastObject) {
    streamtest::writeFile(src + "/a", "a");
    streamtest::writeFile(src + "/b", std::string(50000, 'b'));
    std::vector<Bytes> script{beginTxn()};
    append(script, take("/a"));
    SourceObject b = take("/b");
    script.push_back(backInsNorm(b.hl, b.ll, b.objInfo));
    // Only the first data verb of /b is sent and no end verb, so the object is still open when the
    // unexpected verb arrives.
    script.push_back(dataVerbs(b.stored)[0]);
    script.push_back(verbtest::headerOnly(0x48)); // no verb of this stream
    script.push_back(confirm());                  // drained: answered "no"
    script.push_back(endTxn());
    script.push_back(endNoQueryRestore());

    EXPECT_EQ(RP_RC_INTERNAL, play(script));
    EXPECT_STREQ("/b", restartName);
    EXPECT_TRUE(sameAsSource("/a"));
    EXPECT_FALSE(exists("/b")); // the partly written file does not stay
    auto confirms = answers(vc::ConfirmRespNum, 2);
    ASSERT_EQ(1u, confirms.size());
    EXPECT_EQ(2, confirms[0][4]);
    auto ends = answers(vc::EndTxnResp, 2);
    ASSERT_EQ(1u, ends.size());
    EXPECT_EQ(2, ends[0][4]); // the drain votes abort
}

// One representative of each result class: a faulty object "/bad" between
// two good ones.  Whether the stream goes on, what is reported, and that
// nothing of the faulty object stays.
TEST_F(NqrReceive, ResultClasses) {
    // One faulty object and what it should lead to. The function bad adds the verbs of that object
    // to the script and may also set the callback results for it; the loop below supplies the good
    // objects around it.
    struct Case {
        const char *name;
        std::function<void(NqrReceive &, std::vector<Bytes> &)> bad;
        int result;                       // of RestoreFiles
        // These pairs must occur among the callbacks, but others may occur too. An empty list
        // therefore does not claim silence; the only further bound is the limit of one RCB_FAILED
        // checked for each case.
        std::vector<std::pair<int, int>> reported; // (code, rc) among the calls
        bool goesOn;                      // "/next" is restored
    };
    const std::vector<Case> cases = {
        {"skipped by the callback in the middle of the data (144)",
         [](NqrReceive &t, std::vector<Bytes> &s) {
             // Results handed out one per call: the first two wakeups get 140 and the third gets
             // 144. The source is sent in pieces of 10000 so that the skip falls between data
             // verbs, and the remaining ones must be read without being written.
             t.log.inTurn[RCB_WAKEUP] = {140, 140, 144};
             SourceObject o = t.take("/bad");
             s.push_back(backInsNorm(o.hl, o.ll, o.objInfo));
             for (Bytes &v : dataVerbs(o.stored, 10000))
                 s.push_back(v);
             s.push_back(endObjData(0));
         },
         0, {}, true},
        {"a name that leaves the destination (109): lost, the stream goes on",
         [](NqrReceive &t, std::vector<Bytes> &s) {
             SourceObject o = t.take("/bad");
             // The names of /bad are replaced: joined to the destination, "/.." and "/escaped"
             // would put the file beside dst. That is why the loop below clears and checks
             // "/../escaped" as well.
             s.push_back(backInsNorm("/..", "/escaped", o.objInfo));
             for (Bytes &v : dataVerbs(o.stored))
                 s.push_back(v);
             s.push_back(endObjData(0));
         },
         0, {}, true},
        {"a system-state file space (4221): reported, the stream goes on",
         [](NqrReceive &t, std::vector<Bytes> &s) {
             SourceObject o = t.take("/bad");
             // Only a header is sent, with no data and no end verb. The next verb the loop sees is
             // the header of /next, so it must not wait for this object to be closed.
             s.push_back(objectInsNorm("SYSTEM STATE", "SYSTEM", "", "", o.objInfo, 8));
         },
         0, {{RCB_FAILED, 4221}}, true},
        {"a transparent key sent in the clear (4580)",
         [](NqrReceive &t, std::vector<Bytes> &s) {
             SourceObject o = t.take("/bad");
             Bytes key{0x4B, 0x45, 0x59, 0x31, 'k', 'e', 'y'};
             // Two callbacks are expected: RCB_NO_KEY carries 4580, while the RCB_FAILED for the
             // same object carries 0. Code that wants the reason has to take it from the first.
             s.push_back(backInsNormEnhanced(o.hl, o.ll, o.objInfo, key));
             for (Bytes &v : dataVerbs(o.stored))
                 s.push_back(v);
             s.push_back(endObjData(0));
         },
         0, {{RCB_NO_KEY, 4580}, {RCB_FAILED, 0}}, true},
        {"a data header of an unknown version (150): the rest of its data is not written",
         [](NqrReceive &t, std::vector<Bytes> &s) {
             SourceObject o = t.take("/bad");
             s.push_back(backInsNorm(o.hl, o.ll, o.objInfo));
             // The bad header goes ahead of the object's normal data, which is well formed in
             // itself. It must still be dropped, because the object has already failed at its
             // first data verb.
             s.push_back(dataVerb(Bytes{0x80, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
             for (Bytes &v : dataVerbs(o.stored))
                 s.push_back(v);
             s.push_back(endObjData(0));
         },
         0, {}, true},
        {"encrypted data without a key (4581): reported once, the stream goes on",
         [](NqrReceive &t, std::vector<Bytes> &s) {
             SourceObject o = t.take("/bad");
             // The first byte of the plain stored form is left out and the rest is stored again in
             // encrypted form. Sending it in pieces of 10000 gives the error several chances to
             // occur, while the check below allows one RCB_FAILED at most.
             Bytes enc = resttest::storedForm(std::string(o.stored.begin() + 1, o.stored.end()),
                                              resttest::Form::Encrypted);
             s.push_back(backInsNorm(o.hl, o.ll, o.objInfo));
             for (Bytes &v : dataVerbs(enc, 10000))
                 s.push_back(v);
             s.push_back(endObjData(0));
         },
         0, {{RCB_FAILED, 4581}}, true},
        {"another reason of the server (12) ends the restore",
         [](NqrReceive &t, std::vector<Bytes> &s) {
             SourceObject o = t.take("/bad");
             s.push_back(backInsNorm(o.hl, o.ll, o.objInfo));
             // Just one small piece of the data arrives before the end verb carries reason 12. The
             // result of play must be that same 12, and the part already received must not stay as
             // a file.
             s.push_back(dataVerbs(o.stored, 100)[0]);
             s.push_back(endObjData(12));
         },
         12, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one destination, so leftovers of an earlier case would make the exists
        // checks meaningless. The escaped name lies outside dst and needs its own removal.
        streamtest::run("rm -rf '" + dst + "'/* '" + dst + "/../escaped'");
        streamtest::writeFile(src + "/first", "first");
        streamtest::writeFile(src + "/bad", std::string(40000, 'x'));
        streamtest::writeFile(src + "/next", "next");
        // The log also holds the scripted callback results, so it has to be replaced before c.bad
        // runs; a later reset would wipe the results that the first case puts into inTurn.
        log = StreamLog();
        std::vector<Bytes> script{beginTxn()};
        append(script, take("/first"));
        c.bad(*this, script);
        append(script, take("/next"));
        script.push_back(endTxn());
        script.push_back(endNoQueryRestore());
        EXPECT_EQ(c.result, play(script));
        EXPECT_TRUE(sameAsSource("/first"));
        EXPECT_FALSE(exists("/bad"));
        EXPECT_FALSE(exists("/../escaped"));
        EXPECT_EQ(c.goesOn, exists("/next"));
        for (auto [code, rc] : c.reported) {
            bool seen = false;
            // The lists codes and rcs run in parallel, one entry for each callback, so a pair
            // counts only when both values match at the same index.
            for (size_t i = 0; i < log.codes.size(); ++i)
                seen = seen || (log.codes[i] == code && log.rcs[i] == rc);
            EXPECT_TRUE(seen) << "code " << code << " rc " << rc;
        }
        // /first is always restored; /next adds the second one only if the stream goes on.
        EXPECT_EQ(c.goesOn ? 2 : 1, log.count(RCB_RESTORED));
        EXPECT_LE(log.count(RCB_FAILED), 1) << "one object, one failure";
        if (!c.goesOn) {
            EXPECT_STREQ("/bad", restartName);
        }
    }
}

TEST_F(NqrReceive, AnotherResultGoesOnWhenTheTestFlagSaysSo) {
    streamtest::writeFile(src + "/bad", "bad");
    streamtest::writeFile(src + "/next", "next");
    std::vector<Bytes> script{beginTxn()};
    SourceObject o = take("/bad");
    script.push_back(backInsNorm(o.hl, o.ll, o.objInfo));
    // The same reason 12 that ends the restore in ResultClasses; here the flag alone makes the
    // difference.
    script.push_back(endObjData(12));
    append(script, take("/next"));
    script.push_back(endTxn());
    script.push_back(endNoQueryRestore());
    TEST_CONTINUERESTORE.set = 1;
    int rc = play(script);
    // The flag is global, so it is cleared before any expectation is checked and later tests do
    // not run with it. The result is kept in rc for that purpose.
    TEST_CONTINUERESTORE.set = 0;
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(sameAsSource("/next"));
}

// ---- Mount requests ----------------------------------------------------------------------

class NqrMount : public NqrReceive {
protected:
    void SetUp() override {
        NqrReceive::SetUp();
        // Each file's text contains its own name, so data written under the wrong name would
        // differ from the source.
        for (const char *name : {"/a", "/b", "/c"})
            streamtest::writeFile(src + name, std::string("data of ") + name);
    }
    // Header, mount request, data and end of an object.
    void appendMounted(std::vector<Bytes> &script, const std::string &rel,
                       const std::string &volume) {
        SourceObject o = take(rel);
        script.push_back(backInsNorm(o.hl, o.ll, o.objInfo));
        // The request comes after the header, so the answer decides about an object that is
        // already open. Its data and end verb follow in the script whatever the answer is, and
        // after a skip they have to be read past.
        script.push_back(mediaMount("TAPECLASS", volume));
        for (Bytes &v : dataVerbs(o.stored))
            script.push_back(v);
        script.push_back(endObjData(0));
    }
    // Reduces each mount answer to its verdict in byte 4: 1 goes on, 2 aborts and 3 skips. As with
    // answers, expected counts every answer of the session, including the EndTxnResp.
    std::vector<int> mountAnswers(size_t expected) {
        std::vector<int> out;
        for (const Bytes &v : answers(vc::MediaMountResp, expected))
            out.push_back(v[4]);
        return out;
    }
};

TEST_F(NqrMount, WithoutTapePromptNothingIsAnsweredAndTheWaitIsReported) {
    restObj->tapePromptCode = RP_TAPE_NO_PROMPT;
    global.mountWaitMode = REST_MOUNT_NO_WAIT;
    std::vector<Bytes> script{beginTxn()};
    appendMounted(script, "/a", "VOL1");
    script.push_back(endTxn());
    script.push_back(endNoQueryRestore());
    EXPECT_EQ(0, play(script));
    EXPECT_TRUE(sameAsSource("/a"));
    EXPECT_EQ(1, log.count(RCB_MEDIA_WAIT));
    EXPECT_EQ(0, log.count(RCB_MEDIA_PROMPT));
    // The one answer expected is the EndTxnResp, so the list of mount answers is empty although /a
    // was restored.
    EXPECT_TRUE(mountAnswers(1).empty());
}

TEST_F(NqrMount, ASkippedVolumeIsSkippedAgainUnaskedAnotherIsAskedFor) {
    restObj->tapePromptCode = RP_TAPE_PROMPT;
    // The results for the first and second prompt. VOL1 is asked about for /a and declined, which
    // gives answer 3. For /b the same volume is answered 3 from memory, without using up a result.
    // VOL2 is new, so /c takes the second result and gets 1. That is two prompts but three mount
    // answers.
    log.inTurn[RCB_MEDIA_PROMPT] = {RP_TAPE_911, RP_TAPE_PROMPT};
    std::vector<Bytes> script{beginTxn()};
    appendMounted(script, "/a", "VOL1");
    appendMounted(script, "/b", "VOL1");
    appendMounted(script, "/c", "VOL2");
    script.push_back(endTxn());
    script.push_back(endNoQueryRestore());
    EXPECT_EQ(0, play(script));
    EXPECT_EQ((std::vector<std::string>{"TAPECLASS VOL1", "TAPECLASS VOL2"}), log.waitTexts);
    EXPECT_EQ((std::vector<int>{3, 3, 1}), mountAnswers(4));
    EXPECT_FALSE(exists("/a"));
    EXPECT_FALSE(exists("/b"));
    EXPECT_TRUE(sameAsSource("/c"));
    int skipped = 0;
    // Both declined objects are reported as failures with the code for a user's skip: the one that
    // was asked about and the one skipped unasked.
    for (size_t i = 0; i < log.codes.size(); ++i)
        skipped += log.codes[i] == RCB_FAILED && log.rcs[i] == RC_CB_USER_SKIPPED;
    EXPECT_EQ(2, skipped);
}

TEST_F(NqrMount, AnAbortStopsTheRestore) {
    restObj->tapePromptCode = RP_TAPE_PROMPT;
    // The abort is answered with 2 and ends the loop at /a. The request of /b is then met only by
    // the drain, which sends no mount answer for it, so the list below holds a single 2.
    log.inTurn[RCB_MEDIA_PROMPT] = {RC_CB_ABORT};
    std::vector<Bytes> script{beginTxn()};
    appendMounted(script, "/a", "VOL1");
    appendMounted(script, "/b", "VOL1");
    script.push_back(endTxn());
    script.push_back(endNoQueryRestore());
    EXPECT_EQ(RC_CB_ABORT, play(script));
    EXPECT_EQ((std::vector<int>{2}), mountAnswers(2)); // and the drain's EndTxnResp
    EXPECT_FALSE(exists("/a"));
    EXPECT_FALSE(exists("/b"));
    EXPECT_STREQ("/a", restartName);
}

TEST_F(NqrMount, AVolumeBeforeTheRestartPositionIsNotWaitedFor) {
    restObj->tapePromptCode = RP_TAPE_PROMPT;
    log.inTurn[RCB_MEDIA_PROMPT] = {RP_TAPE_PROMPT};
    spec->nqrRestart = 1;
    // This request stands alone, with no object header before it, and names /a as its object. As
    // /a lies before the position "/b", it is answered 3 without asking the callback. VOL1 belongs
    // to /b itself, so it is asked for and answered 1.
    std::vector<Bytes> script{beginTxn(), mediaMount("TAPECLASS", "VOL0", "", "/a")};
    appendMounted(script, "/b", "VOL1");
    script.push_back(endTxn());
    script.push_back(endNoQueryRestore());
    EXPECT_EQ(0, play(script, "/b"));
    EXPECT_EQ((std::vector<std::string>{"TAPECLASS VOL1"}), log.waitTexts);
    EXPECT_EQ((std::vector<int>{3, 1}), mountAnswers(3));
    EXPECT_TRUE(sameAsSource("/b"));
}

// ---- Other verbs of the stream -----------------------------------------------------------

TEST_F(NqrReceive, VolumeRequestsAndSessionOffers) {
    // The hook fills in the volume data when the callback is called with code 30. Building the
    // name from order and number lets the test read back which values the callback was given:
    // order 3 and number 4 become SETVOL34.
    log.hook = [](int code, rCallBackData *data) {
        if (code == 30) {
            data->volumeKind = 1;
            snprintf(data->volumeName, sizeof data->volumeName, "SETVOL%u",
                     unsigned(data->volumeOrder * 10 + data->volumeNumber));
        }
    };
    nfDate stamp{};
    memcpy(&stamp, "\x07\xe9\x03\x04\x05\x06\x07", sizeof stamp);
    // The restoreObjectInfo verb in the middle gets no answer. Its stamp is only kept in the spec,
    // so the 3 answers are two volume answers and the EndTxnResp.
    std::vector<Bytes> script{beginTxn(), getVolumeInfo(3, 4), restoreObjectInfo(2, 1, stamp),
                              getVolumeInfo(7, 1), endTxn(), endNoQueryRestore()};
    TEST_PVRBLOCKSIZET.set = 1;
    TEST_PVRBLOCKSIZET.number = 262144;
    int rc = play(script);
    // Cleared right after play, since a failing ASSERT below would leave the test with the global
    // flag still set.
    TEST_PVRBLOCKSIZET.set = 0;
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, memcmp(&stamp, &spec->restartTimestamp, sizeof stamp));
    auto resp = answers(vc::GetVolumeInfoResp, 3);
    ASSERT_EQ(2u, resp.size());
    // 12 version 2, 13 volume type (2 for kind 1), 14 name, 18 record specs:
    // four u32, the tape block size from its test flag.
    const Bytes &v = resp[0];
    // The fixed part of the answer is 38 bytes long, and the 16 bytes of record specs must follow
    // it at least.
    ASSERT_GE(v.size(), 38u + 16);
    EXPECT_EQ(2, v[12]);
    EXPECT_EQ(2, v[13]);
    // Offsets and lengths are two bytes each, high byte first, and an offset counts from the end
    // of the fixed part. The bytes 0 and 16, for instance, give 16, which then means byte 54 of
    // the verb.
    const uint16_t nameAt = uint16_t(v[14] << 8 | v[15]), nameLen = uint16_t(v[16] << 8 | v[17]);
    EXPECT_EQ("SETVOL34", std::string(v.begin() + 38 + nameAt, v.begin() + 38 + nameAt + nameLen));
    const uint16_t specAt = uint16_t(v[18] << 8 | v[19]), specLen = uint16_t(v[20] << 8 | v[21]);
    ASSERT_EQ(16, specLen);
    // The flag's 262144 is 0x00040000, so the first number reads 0, 4, 0, 0 with the high byte
    // first. The other three numbers are zero.
    EXPECT_EQ((Bytes{0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
              Bytes(v.begin() + 38 + specAt, v.begin() + 38 + specAt + 16));
    // The second request had order 7, which reaches the callback as 2; with number 1 the name
    // becomes SETVOL21.
    const Bytes &w = resp[1]; // any other order counts as 2
    const uint16_t at2 = uint16_t(w[14] << 8 | w[15]), len2 = uint16_t(w[16] << 8 | w[17]);
    EXPECT_EQ("SETVOL21", std::string(w.begin() + 38 + at2, w.begin() + 38 + at2 + len2));
}

TEST_F(NqrReceive, ABackupSetOfANewerServerIsRefused) {
    // The header alone is enough for the refusal, as no object follows it. Only the end of the
    // transaction and of the stream are left for the drain, hence a single answer.
    std::vector<Bytes> script{beginTxn(), VerbBuilder(vc::ObjectSetInsNorm, 122).u8(82, 8).bytes(),
                              endTxn(), endObjectNoQueryRestore()};
    EXPECT_EQ(4218, play(script));
    auto ends = answers(vc::EndTxnResp, 1);
    ASSERT_EQ(1u, ends.size());
    EXPECT_EQ(2, ends[0][4]); // drained
}

TEST_F(NqrReceive, AnObjectSetStreamEndsOnItsEndVerbInsideAnObject) {
    streamtest::writeFile(src + "/cut", std::string(40000, 'c'));
    SourceObject o = take("/cut");
    // Neither an end of the object nor an end of the transaction is sent. The end verb of the
    // stream still counts as a regular end with result 0, but the open object is dropped: no file
    // remains and nothing is reported as restored.
    std::vector<Bytes> script{beginTxn(), backInsNorm(o.hl, o.ll, o.objInfo),
                              dataVerbs(o.stored)[0], endObjectNoQueryRestore()};
    EXPECT_EQ(0, play(script));
    EXPECT_FALSE(exists("/cut"));
    EXPECT_EQ(0, log.count(RCB_RESTORED));
}

// ---- Object headers ----------------------------------------------------------------------

// Names longer than their buffers refuse the header (a malformed stream
// ends the restore), before anything is copied or written.
TEST_F(NqrReceive, ServerFieldsLongerThanTheirBuffersAreRefused) {
    streamtest::writeFile(src + "/f", "f");
    SourceObject o = take("/f");
    // With the leading slash the two names are 1031 and 301 bytes long, against limits of 1024 and
    // 255.
    const std::string longHl = "/" + std::string(1030, 'h');
    const std::string longLl = "/" + std::string(300, 'l');
    const struct {
        const char *name;
        Bytes header;
    } cases[] = {
        {"high-level name over 1024 bytes", backInsNorm(longHl, "/f", o.objInfo)},
        {"low-level name over 255 bytes", backInsNorm("", longLl, o.objInfo)},
        {"object-set high-level name over 1024 bytes",
         objectInsNorm(dst, "UNIX", longHl, "/f", o.objInfo)},
        {"device class over 100 bytes", mediaMount(std::string(150, 'd'), "VOL1", "", "/f")},
        {"volume name over 100 bytes", mediaMount("TAPE", std::string(101, 'v'), "", "/f")},
        {"migrated alias over 1279 bytes",
         VerbBuilder(vc::MigrInsNorm, 73).var(5, std::string(1300, 'm')).var(9, o.objInfo).bytes()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log = StreamLog();
        // Only the header differs between the cases. The data of /f and its end verb follow each
        // one, so the test also shows that nothing after a refused header is taken as an object.
        std::vector<Bytes> script{beginTxn(), c.header};
        for (Bytes &v : dataVerbs(o.stored))
            script.push_back(v);
        script.push_back(endObjData(0));
        script.push_back(endTxn());
        script.push_back(endNoQueryRestore());
        EXPECT_EQ(CU_RC_INVALID_FIELD, play(script));
        EXPECT_FALSE(exists("/f"));
        EXPECT_EQ(0, log.count(RCB_RESTORED));
    }
}

TEST_F(NqrReceive, RestoreIfNewerKeepsANewerLocalFile) {
    streamtest::writeFile(src + "/f", "older, on the server");
    // The local file is written now and keeps its present time, which makes it newer than this
    // source of 2001.
    streamtest::run("touch -d '2001-01-01' '" + src + "/f'");
    streamtest::writeFile(dst + "/f", "newer, here");
    spec->ifNewer = 1;
    std::vector<Bytes> script{beginTxn()};
    append(script, take("/f"), true);
    script.push_back(endTxn());
    script.push_back(endNoQueryRestore());
    EXPECT_EQ(0, play(script));
    EXPECT_EQ("newer, here", streamtest::readFile(dst + "/f"));
    ASSERT_EQ(1, log.count(RCB_FILE_EXISTS));
    // The position of the first RCB_FILE_EXISTS is used as index into the parallel list rcs. The
    // ASSERT above has to come first: without a match, find returns the end and the index would
    // lie past the last entry.
    EXPECT_EQ(RC_CB_SKIP, log.rcs[std::find(log.codes.begin(), log.codes.end(), RCB_FILE_EXISTS) -
                                  log.codes.begin()]);
    EXPECT_EQ(0, log.count(RCB_RESTORED));
    auto confirms = answers(vc::ConfirmRespNum, 2);
    ASSERT_EQ(1u, confirms.size());
    EXPECT_EQ(3, confirms[0][4]);
}

TEST_F(NqrReceive, SystemStateObjectsAreNeverWritten) {
    streamtest::writeFile(src + "/f", "f");
    SourceObject o = take("/f");
    // The file space is the ordinary dst, where the file could be written; the type "SYSTEM" alone
    // rules it out. Data and end verb follow and are read past, and the restore still ends with 0.
    std::vector<Bytes> script{beginTxn(), objectInsNorm(dst, "SYSTEM", o.hl, o.ll, o.objInfo)};
    for (Bytes &v : dataVerbs(o.stored))
        script.push_back(v);
    script.push_back(endObjData(0));
    script.push_back(endTxn());
    script.push_back(endObjectNoQueryRestore());
    EXPECT_EQ(0, play(script));
    EXPECT_FALSE(exists("/f"));
    EXPECT_EQ(0, log.count(RCB_RESTORED));
}

// The first name of a hard-linked file lies in another file space: the
// later name cannot be a link to it and is restored as a file of its own.
TEST_F(NqrReceive, AHardLinkAcrossFileSpacesIsRestoredAsAFile) {
    std::string other = streamtest::makeTempDir("nqr-otherfs");
    streamtest::writeFile(src + "/h1", "two names");
    ASSERT_EQ(0, ::link((src + "/h1").c_str(), (src + "/h2").c_str()));
    // Both descriptions come from a real pair of hard links, so the second object does arrive as a
    // later name of the first. Only the file spaces in the headers, other and dst, keep them
    // apart.
    SourceObject first = take("/h1"), second = take("/h2");
    std::vector<Bytes> script{beginTxn(), objectInsNorm(other, "UNIX", "", "/h1", first.objInfo)};
    for (Bytes &v : dataVerbs(first.stored))
        script.push_back(v);
    script.push_back(endObjData(0));
    script.push_back(objectInsNorm(dst, "UNIX", "", "/h2", second.objInfo));
    for (Bytes &v : dataVerbs(second.stored))
        script.push_back(v);
    script.push_back(endObjData(0));
    script.push_back(endTxn());
    script.push_back(endObjectNoQueryRestore());
    EXPECT_EQ(0, play(script));
    struct stat a, b;
    ASSERT_EQ(0, stat((other + "/h1").c_str(), &a));
    ASSERT_EQ(0, stat((dst + "/h2").c_str(), &b));
    // Different inodes show that /h2 was written from its own data. This is the opposite of the
    // inode check for links within one file space.
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ("two names", streamtest::readFile(dst + "/h2"));
    EXPECT_EQ(2, log.count(RCB_RESTORED));
    streamtest::run("rm -rf '" + other + "'");
}

// A connection that breaks ends the loop at once: nothing is drained from a
// session that is gone, and the partly written file does not stay.
TEST_F(NqrReceive, ABrokenConnectionEndsTheLoopWithoutADrain) {
    streamtest::writeFile(src + "/f", std::string(40000, 'f'));
    SourceObject o = take("/f");
    // The peer resets the connection when the client answers the confirm
    // that follows the first part of the data.
    server.setMisbehaviour(vc::ConfirmRespNum, vudpeer::Misbehaviour::Abort);
    // The confirm comes while /f is partly written, and no end verb follows. The reset thus hits
    // the loop with an object open, which it must clean up without any further help from the
    // server.
    std::vector<Bytes> script{beginTxn(), backInsNorm(o.hl, o.ll, o.objInfo),
                              dataVerbs(o.stored)[0], confirm()};
    int rc = play(script);
    // Any failure will do; the test does not depend on how the broken connection is reported.
    EXPECT_NE(0, rc);
    EXPECT_FALSE(exists("/f"));
    EXPECT_EQ(0, log.count(RCB_RESTORED));
}

// ---- Parent directories shared by several streams ------------------------------------------

// Two restore data records (two sessions of one restore) write into the
// same directory: its times are put back only when the last one leaves it.
TEST_F(NqrReceive, ASharedDirectoryGetsItsTimesBackWhenTheLastWriterLeaves) {
    psSetThreadMode(1);
    JyxcgLinkedList list(nullptr);
    MutexDesc *mutex = pkCreateMutex();
    ASSERT_NE(mutex, nullptr);
    // The two records know nothing of each other. They meet only in this list, attached to the
    // restore object they share, which holds one entry for each directory in use.
    rmSetParentAttr(restObj, &list, mutex);
    streamtest::run("mkdir -p '" + dst + "/d' '" + dst + "/e' && touch -d '2011-11-11 11:11:11' '" +
                    dst + "/d'");
    auto mtime = [&] {
        struct stat st;
        EXPECT_EQ(0, stat((dst + "/d").c_str(), &st));
        return st.st_mtime;
    };
    const time_t original = mtime();
    RestoreData_t one, two;
    for (RestoreData_t *d : {&one, &two}) {
        d->destSpec = fmNewFileSpec(dst.c_str(), "/d", "/f");
        d->destOwned = 1;
        ASSERT_EQ(0, rcSetupParentFileSpecNoqry(d, restObj, 0));
    }
    // Both records have entered /d, but the second joined the entry of the first instead of adding
    // its own.
    EXPECT_EQ(1, list.GetNumItems());
    streamtest::writeFile(dst + "/d/f", "written");
    // This makes sure that the write really changed the directory's time. Otherwise the checks
    // below could not tell times that were put back from times that never changed.
    ASSERT_NE(original, mtime());

    // The first writer moves on to another directory; the second stays.
    fmDeleteFileSpec(one.destSpec);
    one.destSpec = fmNewFileSpec(dst.c_str(), "/e", "/g");
    // With a new destSpec in place, this call makes the record leave /d and enter /e. The entry of
    // /d stays because the second record still uses it, so the list grows to 2 and the time of /d
    // is not yet put back.
    ASSERT_EQ(0, rcSetupParentFileSpecNoqry(&one, restObj, 0));
    EXPECT_NE(original, mtime());
    EXPECT_EQ(2, list.GetNumItems());

    // A last argument of 1 makes the record leave its directory without entering another. The
    // second record is the last one in /d, so the original time returns now; the next call does
    // the same for /e and empties the list.
    ASSERT_EQ(0, rcSetupParentFileSpecNoqry(&two, restObj, 1));
    EXPECT_EQ(original, mtime());
    ASSERT_EQ(0, rcSetupParentFileSpecNoqry(&one, restObj, 1));
    EXPECT_EQ(0, list.GetNumItems());
    // The restore object must let go of the list and the mutex first, since the mutex is destroyed
    // next and the list ends with this function.
    rmSetParentAttr(restObj, nullptr, nullptr);
    pkDestroyMutex(mutex);
}

// While it lives, the calling thread (the one the receive loop runs on) is
// refused what the permission bits refuse: the effective capabilities that
// override them are dropped and given back at the end.
class PermissionBitsApply {
public:
    PermissionBitsApply() {
        // Version 3 describes capabilities as two 32-bit words per set, which is why saved_ and
        // now have two elements. The pid 0 stands for the calling thread.
        hdr_.version = _LINUX_CAPABILITY_VERSION_3;
        hdr_.pid = 0;
        if (syscall(SYS_capget, &hdr_, saved_) != 0)
            return;
        __user_cap_data_struct now[2] = {saved_[0], saved_[1]};
        // Both capabilities have numbers below 32, so only the first word changes: bits 1 and 2, a
        // mask of 6, are cleared. The permitted set is left alone, because a capability missing
        // there could not be raised again by the destructor.
        now[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = syscall(SYS_capset, &hdr_, now) == 0;
    }
    ~PermissionBitsApply() {
        // Restores only what was really taken away; if capget or capset failed, the thread's
        // capabilities were not changed here.
        if (dropped_)
            syscall(SYS_capset, &hdr_, saved_);
    }
    bool dropped() const { return dropped_; }

private:
    __user_cap_header_struct hdr_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// Directories take their owner, mode and times once nothing more is written
// below them: a read-only directory still gets its file, an empty one
// without data is made, a directory keeps its extended attribute and its
// time although a file was written in it; a link gets its own time.
TEST_F(NqrReceive, DirectoriesTakeTheirAttributesAfterWhatLiesBelowThem) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the capabilities back";
    streamtest::run("mkdir -p '" + src + "/ro' '" + src + "/empty'");
    streamtest::writeFile(src + "/ro/f", "below a read-only directory\n", 0644);
    ASSERT_EQ(0, setxattr((src + "/ro").c_str(), "user.dir", "kept", 4, 0));
    ASSERT_EQ(0, symlink("ro/f", (src + "/ln").c_str()));
    // Mode 0500 denies writing even to the owner. With the capabilities dropped, /ro/f can be
    // created only while the restored directory does not yet have this mode.
    ASSERT_EQ(0, chmod((src + "/ro").c_str(), 0500));
    ASSERT_EQ(0, chmod((src + "/empty").c_str(), 0750));
    for (const char *rel : {"/ro/f", "/ln", "/ro", "/empty"}) {
        // The modification time depends on the first letter of the name: /ln gets 1400000108 and
        // /empty 1400000101, while /ro and /ro/f share 1400000114. A mix-up between the link and
        // its target therefore shows. lutimes sets the time of the link itself and does not follow
        // it.
        struct timeval tv[2] = {{1400000000, 0}, {1400000000 + rel[1], 0}};
        ASSERT_EQ(0, lutimes((src + rel).c_str(), tv)) << rel;
    }

    std::vector<Bytes> script{beginTxn()};
    SourceObject empty = take("/empty");
    script.push_back(backInsNorm(empty.hl, empty.ll, empty.objInfo, 2));
    script.push_back(endObjData(5)); // no data: the directory is made all the same
    append(script, take("/ln"));
    // The directory is sent before the file below it, so its mode and times have to be held back
    // until /ro/f is written.
    append(script, take("/ro"));
    append(script, take("/ro/f"));
    script.push_back(endTxn());
    script.push_back(endNoQueryRestore());
    int rc;
    {
        // The inner block limits the drop to the restore itself. The capabilities are back before
        // the comparisons, which have to read below the restored directories.
        PermissionBitsApply bits;
        ASSERT_TRUE(bits.dropped());
        rc = play(script);
    }
    EXPECT_EQ(0, rc);
    for (const char *rel : {"/empty", "/ln", "/ro", "/ro/f"})
        EXPECT_TRUE(sameAsSource(rel));
    // getxattr adds no terminating zero; the zeroed buffer supplies it for the string comparison.
    char value[16] = {};
    EXPECT_EQ(4, getxattr((dst + "/ro").c_str(), "user.dir", value, sizeof value));
    EXPECT_STREQ("kept", value);
    struct stat a, b;
    ASSERT_EQ(0, lstat((src + "/ln").c_str(), &a));
    ASSERT_EQ(0, lstat((dst + "/ln").c_str(), &b));
    EXPECT_EQ(a.st_mtime, b.st_mtime) << "the link's own time";
    EXPECT_EQ(4, log.count(RCB_RESTORED));
    EXPECT_EQ(0, log.count(RCB_FAILED));
}

} // namespace
