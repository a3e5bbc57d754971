// The client-information answer the virtual server reads.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/memory_pools.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "testing/peer/verb_test_peer.h"
#include "vserver/core/virtual_server_cu.h"

namespace {

// GetClientInfoResp with the verifier first and the record after it.
std::vector<uint8_t> clientInfoResp(const std::string &verifier, unsigned recordLen = 4692,
                                    uint32_t code = VS_VERB_GET_CLIENT_INFO_RESP) {
    // 37 bytes of fixed part come first: "PASSWD12" gives 37 + 8 + 4692 = 4737 bytes, with the
    // record at byte 45.
    std::vector<uint8_t> v(37 + verifier.size() + recordLen, 0);
    verbSetExtendedHeader(v.data(), code, (uint32_t)v.size());
    v[12] = 2;
    SetTwo(&v[13], 0);
    SetTwo(&v[15], (unsigned short)verifier.size());
    // Offsets count from byte 37, so the record's offset equals the verifier's length.
    SetTwo(&v[17], (unsigned short)verifier.size());
    SetTwo(&v[19], (unsigned short)recordLen);
    memcpy(&v[37], verifier.data(), verifier.size());
    // The pattern repeats only every 256 bytes, so a record copied from a slightly wrong offset
    // does not match.
    for (unsigned i = 0; i < recordLen; i++)
        v[37 + verifier.size() + i] = (uint8_t)(i * 7 + 1);
    return v;
}

// Connects a session to a scripted peer, so each test queues the verbs it wants the codec to
// receive.
class ClientInfoResp : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        s = new_SessionObject(nullptr, 0);
        ASSERT_NE(nullptr, s);
        s->sessSetVerbLink(&peer);
        memset(record, 0xEE, sizeof record);
        // Filled without a terminator, so an empty string afterwards proves that the codec wrote
        // one.
        memset(verifier, 'z', sizeof verifier);
    }
    void TearDown() override {
        // The link goes first, so the session holds no pointer to the peer while it is deleted.
        s->sessSetVerbLink(nullptr);
        delete_SessionObject(s);
    }
    Sess_o *s = nullptr;
    VerbTestPeer peer;
    // One byte longer than the record, to catch a write past its end.
    unsigned char record[VS_LANFREE_OPTIONS_LEN + 1];
    char verifier[VS_VERIFIER_MAX + 1];
    ZolVirtualServerCU cu;
};

TEST_F(ClientInfoResp, VerifierAndRecordAreTakenByteForByte) {
    peer.addVerb(clientInfoResp("PASSWD12"));
    ASSERT_EQ(0, cu.vscuGetGetClientInfoResp(s, verifier, sizeof verifier, record));
    EXPECT_STREQ("PASSWD12", verifier);
    for (unsigned i = 0; i < VS_LANFREE_OPTIONS_LEN; i++)
        ASSERT_EQ((uint8_t)(i * 7 + 1), record[i]) << i;
    EXPECT_EQ(0xEE, record[VS_LANFREE_OPTIONS_LEN]); // nothing written past the record

    // With an empty verifier the record starts directly at byte 37.
    peer.addVerb(clientInfoResp(""));
    ASSERT_EQ(0, cu.vscuGetGetClientInfoResp(s, verifier, sizeof verifier, record));
    EXPECT_STREQ("", verifier);
}

TEST_F(ClientInfoResp, CrcVerbBeforeItIsPassedOver) {
    std::vector<uint8_t> resp = clientInfoResp("ABC");
    std::vector<uint8_t> crc(VERB_CRC_LENGTH);
    verbBuildCrc(crc.data(), resp.data());
    // Order matters: the CRC verb must arrive before the verb it was built from.
    peer.addVerb(crc);
    peer.addVerb(resp);
    ASSERT_EQ(0, cu.vscuGetGetClientInfoResp(s, verifier, sizeof verifier, record));
    EXPECT_STREQ("ABC", verifier);
}

TEST_F(ClientInfoResp, VerifierIsCutToTheBuffer) {
    peer.addVerb(clientInfoResp("ABCDEFGH"));
    // Room for four characters and the null. Cutting is not an error, and the call still returns
    // 0.
    char small[5];
    ASSERT_EQ(0, cu.vscuGetGetClientInfoResp(s, small, sizeof small, record));
    EXPECT_STREQ("ABCD", small);
}

TEST_F(ClientInfoResp, OtherOrMalformedVerbsAreRefused) {
    struct Case {
        const char *what;
        std::vector<uint8_t> verb;
    };
    std::vector<uint8_t> outside = clientInfoResp("PW");
    SetTwo(&outside[17], 3); // the record would end one byte past the verb
    std::vector<uint8_t> longVerifier = clientInfoResp("PW");
    // A verifier length of 65535 reaches far beyond a verb of 4731 bytes.
    SetTwo(&longVerifier[15], 0xFFFF);
    const Case cases[] = {
        {"another verb", clientInfoResp("PW", 4692, 0x10002)},
        {"short record", clientInfoResp("PW", 4691)},
        {"record outside the verb", outside},
        {"verifier outside the verb", longVerifier},
    };
    for (const Case &c : cases) {
        // Each refused verb must still be consumed, or the last call would find one waiting and
        // not report -50.
        peer.addVerb(c.verb);
        EXPECT_EQ(136, cu.vscuGetGetClientInfoResp(s, verifier, sizeof verifier, record)) << c.what;
        // A refusal leaves an empty verifier, not old or partial content.
        EXPECT_STREQ("", verifier) << c.what;
    }
    // Nothing left to receive: the link's failure comes back.
    EXPECT_EQ(-50, cu.vscuGetGetClientInfoResp(s, verifier, sizeof verifier, record));
}

} // namespace
