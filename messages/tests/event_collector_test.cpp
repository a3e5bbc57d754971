// Events collected during a scan and handed to the server's event log
// through a session whose verbs go to a scripted peer.
#include "messages/tests/nls_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/memory_pools.h"
#include "messages/event_collector.h"
#include "messages/trace.h"
#include "platform/threads.h"
#include "session/session_object.h"
#include "verbs/verb_services.h"
#include "testing/peer/verb_test_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Records, for every verb sent, whether the sending thread held the
// session lock.
class LockWatchingPeer : public VerbTestPeer {
public:
    // The lock state is noted before the verb is passed on, so a send that the base peer fails
    // still leaves an entry. HAVELOCK asks about the lock: the tests read 1 as held and 0 as not
    // held. The -1 marks a verb that arrived while no session was set.
    int sendVerb(const uint8_t *verb, uint32_t length) override {
        lockHeld.push_back(session != nullptr ? session->sessLock(HAVELOCK) : -1);
        return VerbTestPeer::sendVerb(verb, length);
    }
    // Not owned. The fixture sets it before the peer is linked to the session and deletes the
    // session itself.
    Sess_o *session = nullptr;
    std::vector<int> lockHeld;
};

// The number of %s conversions fixes how many inserts a test must pass to AddEvent: one for 14090,
// three for the others.
const char eventMessages[] = "$set 1\n$quote \"\n"
                             "14018 \"QRM14018W \\001Too long: %s|%s|%s.\\n\"\n"
                             "14045 \"QRM14045W \\001Case clash: %s|%s|%s.\\n\"\n"
                             "14084 \"QRM14084W \\001Too large: %s|%s|%s.\\n\"\n"
                             "14090 \"QRM14090W \\001One insert: %s.\\n\"\n";

// Flags that send an event to the server and show its text to the callback.
constexpr unsigned char TO_SERVER_AND_CALLBACK = CU_EVENT_TO_SERVER | EVENT_TO_CALLBACK;

// Gives each test a session that has event logging switched on for the four catalogue messages and
// whose verbs end up in the peer. Tests hand events to a collector, then read back what the peer
// recorded.
class EventCollector : public NlsFixture {
protected:
    void SetUp() override {
        NlsFixture::SetUp();
        compile("EN_US", eventMessages);
        ASSERT_EQ(init(), 0);
        mpPoolInit();
        session = new_SessionObject(nullptr, 0);
        ASSERT_NE(session, nullptr);
        peer.session = session;
        session->sessSetVerbLink(&peer);
        uint8_t map[16] = {};
        // Functions are counted from the high bit of byte 0, so function 6 is 0x80 >> 6 = 0x02.
        map[0] = 0x02; // function 6: event logging
        session->sessCopyFuncMap(map);
        // One bit per message number from 14000, high bit first; 125 bytes cover 14000 to 14999.
        // For 14018, n is 18, which sets bit 0x80 >> 2 = 0x20 in byte 2; for 14090, n is 90, which
        // sets 0x20 in byte 11.
        uint8_t vector[125] = {};
        for (unsigned number : {14018u, 14045u, 14084u, 14090u}) {
            unsigned n = number - 14000;
            vector[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
        }
        session->sessSetEventVector(vector, sizeof vector);
    }
    void TearDown() override {
        // Only the tests that trace create this object, hence the check.
        if (traceObj != nullptr) {
            trReset(1);
            delete_TraceObject();
        }
        // Undoes the thread mode that a test may have switched on, since it would otherwise carry
        // over into the next test.
        psSetThreadMode(0);
        delete_SessionObject(session);
        NlsFixture::TearDown();
    }

    // The event numbers and texts of the verbs the peer got.
    std::vector<std::pair<int, std::string>> sentEvents() const {
        std::vector<std::pair<int, std::string>> out;
        for (const Bytes &v : peer.sent) {
            EXPECT_EQ(v[2], 0xE0);
            // Numbers in the verb are big-endian: 14090 arrives as 0x37 0x0A in bytes 4 and 5. The
            // text offset counts from the data area, which starts at byte 30, not from the start
            // of the verb.
            unsigned textOff = (v[14] << 8) | v[15], textLen = (v[16] << 8) | v[17];
            std::string text(v.begin() + 30 + textOff, v.begin() + 30 + textOff + textLen);
            out.push_back({(v[4] << 8) | v[5], text});
        }
        return out;
    }

    Sess_o *session = nullptr;
    LockWatchingPeer peer;
};

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(EventCollector, EventsReachTheServerInOrderUnderTheSessionLock) {
    psSetThreadMode(1); // so that the lock is real
    DEventCollector collector(session);
    std::string fs = "/srv/hsmvol1";
    char dir[] = "/srv/hsmvol1/dir";
    ASSERT_EQ(collector.AddEvent(14090, fs.c_str()), 0);
    // Number 0 is accepted with return code 0 but yields no verb, which is why four calls lead to
    // three events below.
    ASSERT_EQ(collector.AddEvent(0, "never sent"), 0);
    ASSERT_EQ(collector.AddEvent(14045, fs.c_str(), dir, "Name"), 0);
    // A null insert is allowed. Only the end of this text is checked later, so the test does not
    // fix how the null is shown.
    ASSERT_EQ(collector.AddEvent(14084, "/srv/hsmvol1", nullptr, "big"), 0);
    // The collector keeps copies.
    fs = "changed";
    dir[1] = 'X';
    EXPECT_TRUE(peer.sent.empty());

    ASSERT_EQ(collector.HandleEvents(TO_SERVER_AND_CALLBACK), 0);
    auto events = sentEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].first, 14090);
    EXPECT_TRUE(contains(events[0].second, "One insert: /srv/hsmvol1.")) << events[0].second;
    EXPECT_EQ(events[1].first, 14045);
    EXPECT_TRUE(contains(events[1].second, "Case clash: /srv/hsmvol1|/srv/hsmvol1/dir|Name."))
        << events[1].second;
    EXPECT_EQ(events[2].first, 14084);
    EXPECT_TRUE(contains(events[2].second, "|big.")) << events[2].second;
    // One entry per verb: the lock was held during each send, and the next check shows that it is
    // released afterwards.
    EXPECT_EQ(peer.lockHeld, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(session->sessLock(HAVELOCK), 0);

    // The collector is empty now, and collects again.
    peer.sent.clear();
    // Handling an empty collector succeeds and sends nothing, which proves that the first call
    // removed its events.
    ASSERT_EQ(collector.HandleEvents(TO_SERVER_AND_CALLBACK), 0);
    EXPECT_TRUE(peer.sent.empty());
    ASSERT_EQ(collector.AddEvent(14018, "/srv/hsmvol1", "/srv/hsmvol1/d", "n"), 0);
    ASSERT_EQ(collector.HandleEvents(TO_SERVER_AND_CALLBACK), 0);
    events = sentEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, 14018);
}

TEST_F(EventCollector, WithoutASessionEventsAreStillLogged) {
    DEventCollector collector(nullptr);
    ASSERT_EQ(collector.AddEvent(14090, "/srv/hsmvol2"), 0);
    ASSERT_EQ(collector.AddEvent(14045, "/srv/hsmvol2", "/srv/hsmvol2/a", "B"), 0);
    // The server flag is set as well, yet without a session it has no effect and the call still
    // returns 0; the texts arrive through the callback alone.
    ASSERT_EQ(collector.HandleEvents(TO_SERVER_AND_CALLBACK), 0);
    EXPECT_TRUE(peer.sent.empty());
    std::vector<std::string> texts;
    for (const Shown &s : nlsShown)
        texts.push_back(s.text);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(contains(texts[0], "One insert: /srv/hsmvol2.")) << texts[0];
    EXPECT_TRUE(contains(texts[1], "Case clash: /srv/hsmvol2|/srv/hsmvol2/a|B.")) << texts[1];
}

TEST_F(EventCollector, AFailedSendDoesNotStopTheOthers) {
    DEventCollector collector(session);
    ASSERT_EQ(collector.AddEvent(14090, "first"), 0);
    ASSERT_EQ(collector.AddEvent(14090, "second"), 0);
    // Only the first send fails. Its event is missing from the peer's list, the second one still
    // goes out, and HandleEvents returns 0 all the same.
    peer.failNextSend(-50);
    ASSERT_EQ(collector.HandleEvents(TO_SERVER_AND_CALLBACK), 0);
    auto events = sentEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(contains(events[0].second, "second")) << events[0].second;
}

TEST_F(EventCollector, EventsLeftInTheCollectorAreFreedWithIt) {
    // Every block the collector takes from the guarded allocator, as the
    // memory trace shows it, goes back when the collector is deleted.
    ASSERT_EQ(new_TraceObject(ctCLSpaceMGT, 0, nullptr), 0);
    ASSERT_EQ(trBegin(path("m.out").c_str(), 0), 0);
    // Memory tracing must be on before the collector is created and stay on until it is deleted,
    // or the mutex's allocation or the final frees would be missing from the trace.
    ASSERT_EQ(trEnable("-ALL -PREFIX -TIMESTAMP MEMORY", 0), 0);
    auto *collector = new DEventCollector(session);
    ASSERT_EQ(collector->AddEvent(14090, "one"), 0);
    ASSERT_EQ(collector->AddEvent(14045, "a", nullptr, "c"), 0);
    delete collector;
    ASSERT_EQ(trEnable("-MEMORY", 0), 0);
    // The trace is written through a buffered stream, so it must be flushed before the file is
    // read by name.
    fflush(traceObj->stream);
    std::string trace = readFile("m.out");
    std::vector<std::string> taken, freed;
    size_t at = 0;
    // "VUDEM(" is six characters long, so at + 6 is the first character inside the parenthesis: a
    // minus sign there marks a block given back, anything else a block taken. The address runs
    // from behind "Addr " to the next space, and the search resumes from it.
    while ((at = trace.find("VUDEM(", at)) != std::string::npos) {
        size_t addr = trace.find("Addr ", at) + 5;
        std::string a = trace.substr(addr, trace.find(' ', addr) - addr);
        (trace[at + 6] == '-' ? freed : taken).push_back(a);
        at = addr;
    }
    // The three copies are "one", "a" and "c"; the null insert takes no block.
    EXPECT_EQ(taken.size(), 6u) << trace; // the list mutex, two records, three copies
    for (const std::string &a : taken)
        EXPECT_NE(std::find(freed.begin(), freed.end(), a), freed.end()) << a << "\n" << trace;
}

TEST_F(EventCollector, TheEventVerbIsDumpedWithVerbDetail) {
    ASSERT_EQ(new_TraceObject(ctCLSpaceMGT, 0, nullptr), 0);
    std::string file = path("t.out");
    ASSERT_EQ(trBegin(file.c_str(), 0), 0);
    ASSERT_EQ(trEnable("-ALL -PREFIX -TIMESTAMP", 0), 0);
    DEventCollector collector(session);
    ASSERT_EQ(collector.AddEvent(14090, "quiet"), 0);
    // Sent while verb detail is off, so this event must reach the peer but leave no dump in the
    // trace.
    ASSERT_EQ(collector.HandleEvents(CU_EVENT_TO_SERVER), 0);
    ASSERT_EQ(trEnable("VERBDETAIL", 0), 0);
    ASSERT_EQ(collector.AddEvent(14090, "/srv/hsmvol3"), 0);
    ASSERT_EQ(collector.HandleEvents(CU_EVENT_TO_SERVER), 0);
    ASSERT_EQ(peer.sent.size(), 2u);
    fflush(traceObj->stream);
    std::string trace = readFile("t.out");
    // The banner with its two line ends is 21 characters long, so the rest starts right behind the
    // last banner.
    trace = trace.substr(trace.rfind("BEGINNING NEW TRACE\n\n") + 21);
    // Index 1 is the second event, the one sent with verb detail on; its real size goes into the
    // expected header.
    const Bytes &v = peer.sent[1];
    std::string header = "\nContents of verb (0xe0) EventLog, length: " + std::to_string(v.size()) +
                         ":\n"
                         "eventNum            : 14090\n"
                         "severity            : 0x3\n"
                         "numInserts          : 1\n"
                         "charSet             : 0x15\n"
                         "inserts             : \n";
    ASSERT_EQ(trace.substr(0, header.size()), header) << trace;
    EXPECT_TRUE(contains(trace, "\nmsgText             : QRM")) << trace;
    EXPECT_TRUE(contains(trace, "One insert: /srv/hsmvol3.")) << trace;
    EXPECT_FALSE(contains(trace, "quiet")) << trace;
}
