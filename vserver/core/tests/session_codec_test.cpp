// The server-side session's state machine and the codec's verbs, on a real
// in-process connection whose server end the test holds itself.
#include <cstring>

#include "inprocess_fixture.h"
#include "session/tests/logged_test_dir.h"
#include "vserver/core/virtual_server_cu.h"
#include "vserver/core/vs_session.h"

namespace {

// A session whose state a test may set.
class GridSession : public JyxccSession {
public:
    using JyxccSession::JyxccSession;
    // Writes the state directly and so bypasses the transition table; a test can start an
    // operation from a state without running the calls that normally lead there.
    void setState(sessStateType s) { state = s; }
};

// Runs each operation of the table below from each of the five states and checks both the return
// code and the state it leaves behind. Sign-on has no row here; its transitions are read straight
// from sessTransition further down.
TEST(JyxccSessionGrid, EveryOperationFromEveryState) {
    psSetThreadMode(1);
    int pool = VUDP_CREATE(16);
    // A connection object with no method: every comm call is neutral.
    Comm_p *comm = commNewCommMethod(pool);
    ASSERT_NE(nullptr, comm);
    // Lies outside the state values 0 to 4, so it cannot be mistaken for a target state.
    const int X = -1; // refused: 136 and sTRANSERR
    struct Row {
        const char *name;
        int (*op)(GridSession &);
        int to[5];
    };
    // The position in the last list is the starting state, in the order sUninit, sInit, sOpened,
    // sSignedOn, sTRANSERR. In the sessClose row, index 2 holds sInit: closing an opened session
    // takes it back to sInit. In the sessTerm row the same index holds X, so an opened session has
    // to be closed before it can be terminated.
    const Row rows[] = {
        {"sessInit", [](GridSession &s) { return s.sessInit(); }, {sInit, X, X, X, sInit}},
        // open goes on at once to signed on
        {"sessOpen", [](GridSession &s) { return s.sessOpen(); }, {X, sSignedOn, X, X, X}},
        {"sessFlush", [](GridSession &s) { return s.sessFlush(); },
         {X, sInit, sOpened, sSignedOn, X}},
        {"sessRecv", [](GridSession &s) { return s.sessRecv(nullptr, 0); },
         {X, sInit, sOpened, sSignedOn, X}},
        {"sessClose", [](GridSession &s) { return s.sessClose(); }, {sUninit, sInit, sInit, sInit, X}},
        {"sessTerm", [](GridSession &s) { return s.sessTerm(); }, {sUninit, sUninit, X, X, X}},
    };
    for (const Row &r : rows) {
        for (int from = 0; from < 5; from++) {
            // A new session for each cell keeps a refusal in one cell from leaving sTRANSERR
            // behind for the next.
            GridSession s(comm, 0);
            s.setState((sessStateType)from);
            int rc = r.op(s);
            if (r.to[from] == X) {
                EXPECT_EQ(136, rc) << r.name << " from " << vsSessStateNames[from];
                EXPECT_EQ(sTRANSERR, s.sessGetState()) << r.name << " from " << from;
            } else {
                EXPECT_EQ(0, rc) << r.name << " from " << vsSessStateNames[from];
                EXPECT_EQ(r.to[from], s.sessGetState()) << r.name << " from " << from;
            }
        }
    }
    // Abort is refused only in sTRANSERR (its connection is then failed).
    for (int from = 0; from < 5; from++) {
        GridSession s(comm, 0);
        s.setState((sessStateType)from);
        // Abort leaves the state as it was, whether it succeeds or is refused, so the caller still
        // has to close or terminate the session afterwards.
        EXPECT_EQ(from == sTRANSERR ? 136 : 0, s.sessAbort()) << from;
        EXPECT_EQ(from, s.sessGetState());
    }
    // The table itself, sign-on row included.
    EXPECT_EQ(sSignedOn, sessTransition[opSignOn][sOpened]);
    // The table is indexed by operation first and starting state second. These four are the states
    // other than sOpened, which is 2.
    for (int from : {0, 1, 3, 4})
        EXPECT_EQ(sTRANSERR, sessTransition[opSignOn][from]);
    // Only sessInit leads out of sTRANSERR; a second init is refused.
    {
        GridSession s(comm, 0);
        EXPECT_EQ(0, s.sessInit());
        EXPECT_EQ(136, s.sessInit());
        EXPECT_EQ(136, s.sessFlush()); // no second message, still sTRANSERR
        EXPECT_EQ(0, s.sessInit());
        EXPECT_EQ(sInit, s.sessGetState());
    }
    // The sessions above live in inner scopes and are gone by now; the pool must outlast them
    // because their connection was made from it.
    VUDP_DESTROY(pool);
    psSetThreadMode(0);
}

// Opens real log files with the SESSION trace class on, so that the tests can read back what a
// refusal writes. The pool is destroyed before the logs are closed, the reverse of the set-up.
class RefusalMessages : public ::testing::Test, protected sesstest::LoggedTestDir {
protected:
    void SetUp() override {
        openLogs("/tmp/vs_grid_XXXXXX", "SESSION -PREFIX -TIMESTAMP");
        pool = VUDP_CREATE(16);
    }
    void TearDown() override {
        VUDP_DESTROY(pool);
        closeLogs();
    }
    int pool = 0;
};

// A refused operation names itself and the state it was refused in; from
// sTRANSERR nothing more is written.
TEST_F(RefusalMessages, DiagnosticNamesTheState) {
    Comm_p *comm = commNewCommMethod(pool);
    // No state is set here: a new session starts in sUninit, from which a send is refused.
    GridSession s(comm, 0);
    EXPECT_EQ(136, s.sessSend(nullptr, 0));
    std::string log = errorLog();
    EXPECT_NE(std::string::npos,
              log.find("sessSend: Session state transition error, sessState: sUninit."))
        << log;
    EXPECT_NE(std::string::npos, log.find("Transitioning: sUninit state ===> sTRANSERR state"))
        << log;
    // The log's length is taken after the first refusal, so an unchanged length proves that the
    // next one, from sTRANSERR, adds no text although it still returns 136.
    size_t before = log.size();
    EXPECT_EQ(136, s.sessFlush());
    EXPECT_EQ(before, errorLog().size());
    // A second session is needed because the first is now in sTRANSERR, where refusals are silent.
    GridSession t(comm, 0);
    t.setState(sSignedOn);
    EXPECT_EQ(136, t.sessInit());
    EXPECT_NE(std::string::npos,
              errorLog().find("sessInit: Session state transition error, sessState: sSignedOn."));
}

// A buffer of capacity 0 must report no room in either direction, with no wrap-around of the
// unsigned counts. A fresh buffer of 16 offers its whole capacity for writing.
TEST(JyxccBufferObject, EmptyBufferHasNoRoom) {
    JyxccBuffer b(0);
    EXPECT_EQ(0u, b.BytesLeftToRead());
    EXPECT_EQ(0u, b.BytesLeftToWrite());
    JyxccBuffer c(16);
    EXPECT_EQ(16u, c.BytesLeftToWrite());
}

class Codec : public HeldConnection {
protected:
    // Builds a verb with the long header: byte 2 is 8, the magic 0xA5 follows, then a four-byte
    // verb code at 4 and a four-byte total length at 8. The code 0x30000 would not fit the single
    // code byte of the short header. The length of 16 includes the header itself.
    static std::vector<uint8_t> crcVerb() {
        std::vector<uint8_t> v(16, 0);
        v[2] = 8;
        v[3] = 0xA5;
        SetFour(&v[4], 0x30000);
        SetFour(&v[8], 16);
        return v;
    }
    // Builds a verb of 44 fixed bytes followed by the key. The pair at 20 and 22 holds the key's
    // offset, counted from byte 44, and its length. Key byte i has the value i + 1, so a copy that
    // starts at the wrong place shows up: with 8 bytes the last one must be 8.
    static std::vector<uint8_t> authResultEx(unsigned keyLength) {
        std::vector<uint8_t> v = header(0x3B, (uint16_t)(44 + keyLength));
        v[18] = 1;
        v[19] = 3;
        SetTwo(&v[20], 0);
        SetTwo(&v[22], (unsigned short)keyLength);
        for (unsigned i = 0; i < keyLength; i++)
            v[44 + i] = (uint8_t)(i + 1);
        return v;
    }
    ZolVirtualServerCU cu;
};

TEST_F(Codec, IdentifyRespOfANewSession) {
    send(header(0x1D));
    serverTakes();
    ASSERT_EQ(0, cu.vscuGetIdentifyRequest(s));
    ASSERT_EQ(0, cu.vscuSendIdentifyResp(s));
    std::vector<uint8_t> v = clientReceives();
    ASSERT_EQ(75u, v.size());
    const uint8_t head[] = {0x00, 0x4B, 0x1E, 0xA5, 102, 21};
    EXPECT_EQ(0, memcmp(head, v.data(), 6));
    // Two pairs of offset and length, counted from byte 45: the name has 14 bytes at 0, the type
    // 16 bytes at 14. Together that gives 45 + 14 + 16 = 75, the verb's length.
    const uint8_t descriptors[] = {0, 0, 0, 14, 0, 14, 0, 16};
    EXPECT_EQ(0, memcmp(descriptors, &v[13], 8));
    EXPECT_EQ(VS_SERVER_VERSION, GetTwo(&v[21]));
    const uint8_t map[16] = {0xF7, 0x68, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
    EXPECT_EQ(0, memcmp(map, &v[29], 16));
    EXPECT_EQ("Virtual ServerVirtual Platform", std::string(v.begin() + 45, v.end()));
    EXPECT_EQ(full, freeBuffers(c));

    // The client-role reader takes it back, the raw copy bounded by the verb.
    vsIdentifyResp_t id{};
    ASSERT_EQ(0, cu.vscuGetIdentifyResp(s, v.data(), &id));
    EXPECT_STREQ("Virtual Server", id.serverName.getAsString());
    EXPECT_STREQ("Virtual Platform", id.serverType.getAsString());
    EXPECT_EQ(75u, id.rawLength);
    std::vector<uint8_t> longer = v;
    // The verb grows to 200 bytes and its length field is changed to match, so the header stays
    // consistent. The reader still succeeds but keeps only 141 raw bytes.
    longer.resize(200, 0x55);
    SetTwo(longer.data(), 200);
    ASSERT_EQ(0, cu.vscuGetIdentifyResp(s, longer.data(), &id));
    EXPECT_EQ(141u, id.rawLength);
    EXPECT_EQ(136, cu.vscuGetIdentifyResp(s, header(0x1C, 45).data(), &id));
}

TEST_F(Codec, FunctionMapBitsCountFromTheTop) {
    uint8_t map[16] = {};
    // Bit 0 is the highest bit of byte 0. 0x40 is the second highest bit of byte 1, hence number 8
    // + 1 = 9.
    map[1] = 0x40;
    s->sessSetFuncMap(vsServerFuncMap, map);
    EXPECT_TRUE(s->sessTestFuncMap(vsServerFuncMap, 9));
    EXPECT_FALSE(s->sessTestFuncMap(vsServerFuncMap, 8));
    // Asking with an item that is not a function map gives false, even for a bit number that is
    // set in the real map.
    EXPECT_FALSE(s->sessTestFuncMap(vsPeerCharSet, 9));
    s->sessSetString(vsNodeName, DString("OWN"));
    // Storing the proxied node also turns on vsProxiedKnown. The node name changes only once
    // vsProxyActive is set: from then on vsNodeName yields the proxied name, while vsOwnNodeName
    // still yields the session's own.
    s->sessSetString(vsProxiedNode, DString("TARGET"));
    EXPECT_TRUE(s->sessGetBool(vsProxiedKnown));
    s->sessSetBool(vsProxyActive, true);
    EXPECT_STREQ("TARGET", s->sessGetString(vsNodeName).getAsString());
    EXPECT_STREQ("OWN", s->sessGetString(vsOwnNodeName).getAsString());
}

// Compares whole answers byte for byte, so a change in length, field order or byte order fails
// here.
TEST_F(Codec, GoldenAnswers) {
    struct Case {
        const char *what;
        int (*build)(ZolVirtualServerCU &, ZolVirtualServerSession *);
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"EndTxn commit", [](ZolVirtualServerCU &cu, ZolVirtualServerSession *s) {
             return cu.vscuSendEndTxnResp(s, 0); },
         {0x00, 0x06, 0x13, 0xA5, 0x01, 0x00}},
        {"EndTxn abort", [](ZolVirtualServerCU &cu, ZolVirtualServerSession *s) {
             // Byte 4 is 1 for a commit and 2 for an abort. The reason has one byte on the wire,
             // so 0x12A arrives as its low byte 0x2A.
             return cu.vscuSendEndTxnResp(s, 0x12A); },
         {0x00, 0x06, 0x13, 0xA5, 0x02, 0x2A}},
        {"AdmCmdResp line", [](ZolVirtualServerCU &cu, ZolVirtualServerSession *s) {
             return cu.vscuSendAdmCmdResp(s, 1, 0, "hello"); },
         {0x00, 0x0C, 0xF1, 0xA5, 0x01, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}},
        {"AdmCmdResp end", [](ZolVirtualServerCU &cu, ZolVirtualServerSession *s) {
             // With 255 and no text, bytes 5 and 6 carry the code 0x0102, high byte first. In the
             // line case above the same two bytes hold the text's length, 5.
             return cu.vscuSendAdmCmdResp(s, 255, 0x0102, nullptr); },
         {0x00, 0x0B, 0xF1, 0xA5, 0xFF, 0x01, 0x02, 0, 0, 0, 0}},
        {"Ping", [](ZolVirtualServerCU &cu, ZolVirtualServerSession *s) {
             return cu.vscuSendPingResp(s); },
         {0x00, 0x04, 0x18, 0xA5}},
        {"SignOnEResp", [](ZolVirtualServerCU &cu, ZolVirtualServerSession *s) {
             return cu.vscuSendSignOnEnhancedResp(s, 0); },
         {0x00, 0x1D, 0x1F, 0xA5, 0, 0, 0, 0, 0, 0x00, 0x00, 0xEA, 0x60, 0xFF, 0xFF,
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &k : cases) {
        // The same request precedes each case, whatever the answer, so that the session holds a
        // received buffer when the answer is built. The count after the loop then shows that none
        // was kept.
        send(header(0x13, 6));
        serverTakes();
        ASSERT_EQ(0, k.build(cu, s)) << k.what;
        EXPECT_EQ(k.bytes, clientReceives()) << k.what;
    }
    EXPECT_EQ(full, freeBuffers(c));
}

TEST_F(Codec, CrcVerbBeforeAuthResultExIsSkipped) {
    // Each direction holds one verb: the second waits for the server.
    std::thread writer([this] {
        send(crcVerb());
        send(authResultEx(8));
    });
    JyxccBuffer key(64);
    // Values that differ from the expected results, so the checks below prove that the call filled
    // them in.
    int node = -1, user = -1;
    int rc = cu.vscuGetAuthResultEx(s, 1, nullptr, nullptr, &node, &user, &key);
    writer.join();
    ASSERT_EQ(0, rc);
    EXPECT_EQ(0, node);
    EXPECT_EQ(52, user);
    ASSERT_EQ(8u, key.length);
    EXPECT_EQ(8, key.data[7]);
    EXPECT_EQ(full, freeBuffers(c)); // both buffers are back
}

// Lengths from the wire never exceed the buffers they are copied to.
TEST_F(Codec, OpaqueFieldsAreBoundedByTheirBuffers) {
    // The limit is inclusive: 65 bytes are refused and 64 fill the buffer exactly.
    JyxccBuffer key(64);
    send(authResultEx(65));
    EXPECT_EQ(136, cu.vscuGetAuthResultEx(s, 1, nullptr, nullptr, nullptr, nullptr, &key));
    send(authResultEx(64));
    EXPECT_EQ(0, cu.vscuGetAuthResultEx(s, 1, nullptr, nullptr, nullptr, nullptr, &key));
    EXPECT_EQ(64u, key.length);
    JyxccBuffer small(16); // a smaller buffer bounds the copy too
    send(authResultEx(17));
    EXPECT_EQ(136, cu.vscuGetAuthResultEx(s, 1, nullptr, nullptr, nullptr, nullptr, &small));

    for (unsigned n : {64u, 65u}) {
        std::vector<uint8_t> auth = header(0x16, (uint16_t)(8 + n));
        SetTwo(&auth[6], (unsigned short)n);
        send(auth);
        // With room for 128 bytes the output buffer is not what refuses 65; the field has a limit
        // of 64 of its own.
        JyxccBuffer msg(128);
        EXPECT_EQ(n <= 64 ? 0 : 136, cu.vscuGetSignOnAuth(s, 1, &msg)) << n;
    }
    std::vector<uint8_t> ex = header(0x3A, 32 + 70);
    // 70 bytes would fit both the verb, which is 32 + 70 long, and the 128-byte buffers, so the
    // refusal comes from the field's own limit.
    SetTwo(&ex[6], 70);
    send(ex);
    JyxccBuffer a(128), b(128);
    EXPECT_EQ(136, cu.vscuGetSignOnAuthEx(s, 1, &a, &b));
    // A descriptor pointing past the verb.
    std::vector<uint8_t> outside = authResultEx(4);
    // The verb is 48 bytes long, but the key would now start at 44 + 10 = 54. Its length of 4 fits
    // the output buffer, so only the check against the verb's end can refuse it.
    SetTwo(&outside[20], 10);
    send(outside);
    EXPECT_EQ(136, cu.vscuGetAuthResultEx(s, 1, nullptr, nullptr, nullptr, nullptr, &key));
    // Most of the calls above were refused, and still their buffers are back: the readers return a
    // received verb on failure as well.
    EXPECT_EQ(full, freeBuffers(c));
}

TEST_F(Codec, WrongVerbsAndBrokenHeaders) {
    send(header(0x11, 12)); // AuthResult where AuthResultEx is expected
    JyxccBuffer key(64);
    EXPECT_EQ(136, cu.vscuGetAuthResultEx(s, 1, nullptr, nullptr, nullptr, nullptr, &key));
    std::vector<uint8_t> badMagic = header(0x3B, 44);
    badMagic[3] = 0xA4;
    send(badMagic);
    EXPECT_EQ(136, cu.vscuGetAuthResultEx(s, 1, nullptr, nullptr, nullptr, nullptr, &key));
    // A header claiming more than a pool buffer holds.
    std::vector<uint8_t> huge(12, 0);
    huge[2] = 8;
    huge[3] = 0xA5;
    // The code is the expected one, written in the long header, so the claimed length of 0x200000
    // bytes is what makes the verb unacceptable.
    SetFour(&huge[4], 0x3B);
    SetFour(&huge[8], 0x200000);
    send(huge);
    EXPECT_EQ(136, cu.vscuGetAuthResultEx(s, 1, nullptr, nullptr, nullptr, nullptr, &key));
    // A SignOn shorter than its fixed part.
    send(header(0x1A, 20));
    serverTakes();
    vsSignOn_t on{};
    EXPECT_EQ(136, cu.vscuGetSignOn(s, s->getSessionBufferObject()->data, 21, &on));
    // vscuGetSignOn works on a verb the session already holds and does not give it back, unlike
    // vscuGetAuthResultEx. The pointer is saved first because Attach clears it, and the buffer
    // object is detached before the return so that it does not keep pointing at a returned buffer.
    uint8_t *verb = s->getSessionBufferObject()->data;
    s->getSessionBufferObject()->Attach(nullptr, 0);
    s->returnSessionBuffer(verb);
    EXPECT_EQ(full, freeBuffers(c));
}

} // namespace
