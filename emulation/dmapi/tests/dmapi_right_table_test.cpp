// The broker's table of rights held, kept by token and by object: every
// answer matches a walk of one plain list of (token, object, right), through
// a long mixed run of takes, upgrades, releases and answered tokens.
#include "emulation/dmapi/right_table.h"
#include "emulation/dmapi/dmapi.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

using namespace dmemu;

namespace {

using Token = RightTable::Token;
using Plain = std::map<std::pair<Token, std::string>, int>;

// Drives RightTable and a plain std::map through the same random steps and after each one compares
// size, listing, held rights and conflicts. plainOtherHolds is the slow answer to a conflict
// question: it scans for a right on obj of at least atLeast, passing over the token except, or no
// token when that is null.
bool plainOtherHolds(const Plain &p, const std::string &obj, const Token *except, int atLeast) {
    for (auto &[k, r] : p)
        if (k.second == obj && r >= atLeast && (except == nullptr || k.first != *except))
            return true;
    return false;
}

TEST(RightTable, AnswersAsAWalkOfEveryRightThroughAMixedRun) {
    RightTable t;
    Plain plain;
    // The fixed seed gives the same steps in each run, so the step number in a failure can be
    // reached again.
    std::mt19937 rng(12345);
    // Tokens share one half or the other, {1, 7} with {2, 7} and with {1, 8}, so comparing only
    // one half would mix them up.
    const std::vector<Token> toks = {{1, 7}, {2, 7}, {3, 7}, {1, 8}, {0, 0}};
    // Objects of different lengths, one a prefix of another.
    const std::vector<std::string> objs = {"a", "ab", std::string("\0b", 2), "handle-of-a-file", ""};
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    for (int step = 0; step < 20000; step++) {
        const Token &tok = toks[pick(toks.size())];
        const std::string &obj = objs[pick(objs.size())];
        switch (pick(4)) {
        // Two of the four choices take a right, so the table keeps filling against the erases. A
        // repeated pair overwrites its right, upward or downward.
        case 0:
        case 1: {
            int right = pick(2) ? DM_RIGHT_EXCL : DM_RIGHT_SHARED;
            t.set(tok, obj, right);
            plain[{tok, obj}] = right;
            break;
        }
        case 2:
            ASSERT_EQ(t.erase(tok, obj), plain.erase({tok, obj}) == 1) << step;
            break;
        default: {
            bool had = false;
            // The iterator advances only when nothing was erased, because erase already returns
            // the next one.
            for (auto it = plain.begin(); it != plain.end();)
                if (it->first.first == tok) {
                    it = plain.erase(it);
                    had = true;
                } else {
                    ++it;
                }
            ASSERT_EQ(t.eraseToken(tok), had) << step;
        }
        }
        ASSERT_EQ(t.size(), plain.size()) << step;
        for (const Token &q : toks) {
            std::vector<std::pair<std::string, int>> mine, want;
            t.forToken(q, [&](const std::string &o, int r) { mine.emplace_back(o, r); });
            for (auto &[k, r] : plain)
                if (k.first == q)
                    want.emplace_back(k.second, r);
            // Vectors are compared in order, so forToken must give a token's objects in the map's
            // sorted order.
            ASSERT_EQ(mine, want) << step;
            for (const std::string &o : objs) {
                auto it = plain.find({q, o});
                ASSERT_EQ(t.held(q, o), it == plain.end() ? DM_RIGHT_NULL : it->second) << step;
                for (int atLeast : {DM_RIGHT_SHARED, DM_RIGHT_EXCL}) {
                    // For a sole holder q the first question answers false, the second, with no
                    // token left out, true.
                    ASSERT_EQ(t.otherHolds(o, &q, atLeast), plainOtherHolds(plain, o, &q, atLeast))
                        << step;
                    ASSERT_EQ(t.otherHolds(o, nullptr, atLeast),
                              plainOtherHolds(plain, o, nullptr, atLeast))
                        << step;
                }
            }
        }
    }
    t.clear();
    EXPECT_TRUE(t.empty());
    // Asked by object after clear, since the table is kept that way as well as by token.
    EXPECT_FALSE(t.otherHolds("a", nullptr, DM_RIGHT_SHARED));
}

} // namespace
