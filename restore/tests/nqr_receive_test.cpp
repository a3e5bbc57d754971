// The no-query restore receive loop over a scripted server stream on a
// loopback session: objects written as their sources, the answers the
// client sends back, the result classes, the drain of a stream that ended
// early and the mount and volume requests.
#include <gtest/gtest.h>

#include "restore/tests/nqr_stream_fixture.h"

namespace {

using namespace nqrtest;

class NqrReceive : public NqrStream {};

TEST_F(NqrReceive, FilesAndDirectoriesAreWrittenAsTheirSources) {
    streamtest::run("mkdir -p '" + src + "/sub/deep'");
    streamtest::writeFile(src + "/sub/a.txt", "alpha\n", 0640);
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "line " + std::to_string(i) + "\n";
    streamtest::writeFile(src + "/sub/deep/big", big, 0600);
    streamtest::writeFile(src + "/top", "", 0644);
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
    auto confirms = answers(vc::ConfirmRespNum, 3);
    ASSERT_EQ(2u, confirms.size());
    EXPECT_EQ(1, confirms[0][4]);
    EXPECT_EQ(1, confirms[1][4]);
    EXPECT_EQ(1u, answers(vc::EndTxnResp, 3).size());
}

} // namespace
