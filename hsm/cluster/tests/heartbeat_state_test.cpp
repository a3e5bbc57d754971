// The local membership state's allowed changes and the peer record's
// handling of pings, misses and states.
#include <gtest/gtest.h>

#include "hsm/cluster/responsiveness_state.h"

using namespace HSMResponsivenessService;
typedef ResponsivenessServiceState S;
typedef ResponsivenessPeer P;

TEST(HeartbeatState, ChangeStateTable) {
    const S::MyState U = S::UNINITIALIZED, ON = S::ONLINE, L = S::LEAVING, OFF = S::OFFLINE;
    struct Case {
        S::MyState from, to;
        int result;
    } cases[] = {
        {U, U, 1},   {U, ON, 1},   {U, L, 0},    {U, OFF, 1},  {ON, U, 1},  {ON, ON, 1},
        {ON, L, 1},  {ON, OFF, 0}, {L, U, 1},    {L, ON, 0},   {L, L, 1},   {L, OFF, 1},
        {OFF, U, 1}, {OFF, ON, 1}, {OFF, L, 0},  {OFF, OFF, 1},
    };
    // Each row builds its own state object, so no row depends on the one before. The rows cover
    // all sixteen pairs, including changes to the same state, which are accepted.
    for (const Case &c : cases) {
        S s(c.from);
        EXPECT_EQ(c.result, s.changeState(c.to)) << c.from << "->" << c.to;
        // A refused change must leave the state alone: for ONLINE to OFFLINE the result is 0 and
        // getState still gives ONLINE.
        EXPECT_EQ(c.result ? c.to : c.from, s.getState()) << c.from << "->" << c.to;
    }
    // ONLINE -> LEAVING -> OFFLINE is the way out.
    S s(ON);
    // Both steps run on one object, since the table refuses the direct change.
    EXPECT_EQ(1, s.changeState(L));
    EXPECT_EQ(1, s.changeState(OFF));
}

TEST(HeartbeatState, StateNames) {
    EXPECT_EQ("UNINITIALIZED", S::stateString(S::UNINITIALIZED));
    EXPECT_EQ("OFFLINE", S::stateString(S::OFFLINE));
    // A value outside the enumerators gives an empty string.
    EXPECT_EQ("", S::stateString(static_cast<S::MyState>(7)));
    EXPECT_EQ("FAILED", P::stateString(P::FAILED));
    EXPECT_EQ("", P::stateString(static_cast<P::OthersState>(3)));
    P p(ResponsivenessPeerId("b", 2), 5);
    EXPECT_EQ("b:2 state: OFFLINE ping misses: 0", p.toString());
}

// The steps share one record, so their order matters: passive pings at 110, 120 and 130 count, the
// one at 140 leaves the time at 130, and the active one at 150 lets 160 count again.
TEST(HeartbeatState, PassivePingsRenewAtMostThreeTimesInARow) {
    P p(ResponsivenessPeerId("b", 2), 100);
    EXPECT_EQ(100, p.m_discoveryTime);
    struct Step {
        int active;
        time_t at;
        unsigned missesBefore;
        time_t lastPingAfter;
    } steps[] = {
        {0, 110, 1, 110}, {0, 120, 1, 120}, {0, 130, 1, 130},
        {0, 140, 1, 130}, // the fourth passive ping changes nothing
        {1, 150, 1, 150}, // our own ping answered: the count starts again
        {0, 160, 1, 160},
    };
    for (const Step &s : steps) {
        // A miss is planted before each ping, otherwise clearing it would not show.
        p.m_pingMisses = s.missesBefore;
        p.pingReceived(s.active, s.at);
        EXPECT_EQ(s.lastPingAfter, p.m_lastPingTime) << s.at;
        // A ping was accepted exactly when the expected time equals its own; at 140 it is 130, so
        // the miss stays.
        EXPECT_EQ(s.lastPingAfter == s.at ? 0u : s.missesBefore, p.m_pingMisses) << s.at;
    }
}

TEST(HeartbeatState, FailedKeepsMissesOnlineAndOfflineClearThem) {
    P p(ResponsivenessPeerId("b", 2), 0);
    p.pingMissed();
    p.pingMissed();
    EXPECT_EQ(1, p.setState(P::FAILED));
    EXPECT_EQ(2u, p.m_pingMisses);
    p.setState(P::ONLINE);
    EXPECT_EQ(0u, p.m_pingMisses);
    // A new miss gives OFFLINE something to clear.
    p.pingMissed();
    p.setState(P::OFFLINE);
    EXPECT_EQ(0u, p.m_pingMisses);
    // The reset below must keep this time while it clears the state and the misses.
    p.m_lastPingTime = 7;
    p.pingMissed();
    p.setState(P::FAILED);
    p.reset();
    EXPECT_EQ(P::OFFLINE, p.m_state);
    EXPECT_EQ(0u, p.m_pingMisses);
    EXPECT_EQ(7, p.m_lastPingTime);
}
