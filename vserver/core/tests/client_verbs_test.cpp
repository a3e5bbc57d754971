// The codec's verbs of the virtual server as a client (sign-on and its
// answers, authentication messages, enhanced sign-off, confirm answer) and
// the administrator's verbs, on a connection whose server end the test
// holds: what the codec sends is read at the other end byte for byte, and
// what it parses is sent from there.
#include <cstring>
#include <functional>

#include "inprocess_fixture.h"
#include "transforms/crypto.h"
#include "vserver/core/virtual_server_cu.h"
#include "vserver/core/vs_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

class ClientVerbs : public HeldConnection {
protected:
    // Sends bytes from the client end and has the codec parse them.
    void echo(const Bytes &verb) { send(verb); }
    // Gives the verb the server took back to the pool.
    void serverGivesBack() {
        JyxccBuffer *b = s->getSessionBufferObject();
        uint8_t *verb = b->data;
        b->Attach(nullptr, 0);
        s->returnSessionBuffer(verb);
    }
    ZolVirtualServerCU cu;
};

// The fixed answers and requests, byte for byte.
TEST_F(ClientVerbs, GoldenBytes) {
    uint8_t node[3] = {'a', 'b', 0}, user[3] = {'x', 'y', 'z'};
    JyxccBuffer nodeMsg(8), userMsg(8);
    memcpy(nodeMsg.data, node, 2);
    nodeMsg.length = 2;
    memcpy(userMsg.data, user, 3);
    userMsg.length = 3;
    struct Case {
        const char *what;
        std::function<int()> send;
        Bytes want;
    } cases[] = {
        {"SignOffEnhanced", [&] { return cu.vscuSendSignOffEnhanced(s); },
         {0x00, 0x06, 0x10, 0xA5, 0x01, 0x01}},
        {"ConfirmResp", [&] { return cu.vscuSendConfirmResp(s); }, {0x00, 0x05, 0x0A, 0xA5, 0x01}},
        {"SignOnAsAdminResp", [&] { return cu.vscuSendSignOnAsAdminResp(s); },
         {0x00, 0x10, 0x28, 0xA5, 0x00, 0x03, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"SignOnAuth", [&] { return cu.vscuSendSignOnAuth(s, &userMsg); },
         {0x00, 0x0B, 0x16, 0xA5, 0x00, 0x00, 0x00, 0x03, 'x', 'y', 'z'}},
    };
    for (const Case &k : cases) {
        ASSERT_EQ(0, k.send()) << k.what;
        EXPECT_EQ(k.want, clientReceives()) << k.what;
    }
    ASSERT_EQ(0, cu.vscuSendSignOnAuthEx(s, &nodeMsg, &userMsg));
    Bytes ex = clientReceives();
    ASSERT_EQ(37u, ex.size());
    EXPECT_EQ(0x3A, ex[2]);
    const Bytes fields = {0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x03};
    EXPECT_EQ(fields, Bytes(ex.begin() + 4, ex.begin() + 12));
    EXPECT_EQ(Bytes(20, 0), Bytes(ex.begin() + 12, ex.begin() + 32));
    EXPECT_EQ((Bytes{'a', 'b', 'x', 'y', 'z'}), Bytes(ex.begin() + 32, ex.end()));
    // A message beyond the 64 bytes an authentication message has is cut.
    JyxccBuffer big(100);
    memset(big.data, 'm', 100);
    big.length = 100;
    ASSERT_EQ(0, cu.vscuSendSignOnAuth(s, &big));
    EXPECT_EQ(8u + VS_AUTH_MSG_MAX, clientReceives().size());
    EXPECT_EQ(full, freeBuffers(c));
}

// The client-role SignOn and SignOnEnhanced read back by the server-role
// parsers: the id and user id upper-cased, every field where it belongs.
TEST_F(ClientVerbs, SignOnRequestsReadBack) {
    vsSignOn_t in{};
    in.version = 3;
    in.platform = "Linux86";
    in.sessType = 1;
    in.idType = 1;
    in.id = "node1";
    in.owner = "root";
    in.matchMethod = 2;
    in.language = "AMENG";
    in.anyMatchChar = "*";
    in.exactMatchChar = "?";
    for (unsigned i = 0; i < VS_FUNCMAP_LEN; i++)
        in.funcMap[i] = (uint8_t)(i * 17);
    ASSERT_EQ(0, cu.vscuSendSignOn(s, 21, &in));
    echo(clientReceives());
    serverTakes();
    vsSignOn_t out{};
    ASSERT_EQ(0, cu.vscuGetSignOn(s, s->getSessionBufferObject()->data, 21, &out));
    EXPECT_EQ(3, out.version);
    EXPECT_STREQ("Linux86", out.platform.getAsString());
    EXPECT_EQ(1, out.sessType);
    EXPECT_STREQ("NODE1", out.id.getAsString());
    EXPECT_STREQ("root", out.owner.getAsString());
    EXPECT_EQ(2, out.matchMethod);
    EXPECT_STREQ("AMENG", out.language.getAsString());
    EXPECT_STREQ("*", out.anyMatchChar.getAsString());
    EXPECT_STREQ("?", out.exactMatchChar.getAsString());
    EXPECT_EQ(0, memcmp(in.funcMap, out.funcMap, VS_FUNCMAP_LEN));
    serverGivesBack();

    vsSignOnEnhanced_t enh{};
    enh.clntVersion = 8;
    enh.clntRelease = 1;
    enh.clntLevel = 2;
    enh.clntSubLevel = 3;
    enh.osLevel = "6.1";
    enh.applType = 4;
    enh.userId = "admin";
    enh.reqUseridAuths = 7;
    enh.serverAffinityId = 9;
    ASSERT_EQ(0, cu.vscuSendSignOnEnhanced(s, 21, &enh));
    Bytes wire = clientReceives();
    EXPECT_EQ(33u + 3 + 5, wire.size());
    echo(wire);
    serverTakes();
    vsSignOnEnhanced_t back{};
    ASSERT_EQ(0, cu.vscuGetSignOnEnhanced(s, s->getSessionBufferObject()->data, 21, &back));
    EXPECT_EQ(8, back.clntVersion);
    EXPECT_EQ(3, back.clntSubLevel);
    EXPECT_STREQ("6.1", back.osLevel.getAsString());
    EXPECT_EQ(4, back.applType);
    EXPECT_STREQ("ADMIN", back.userId.getAsString());
    EXPECT_EQ(7, back.reqUseridAuths);
    EXPECT_EQ(9, back.serverAffinityId);
    serverGivesBack();
    EXPECT_EQ(full, freeBuffers(c));
}

// The answers to a sign-on as a client reads them: result codes moved by
// 50, the event vector cut to the caller's room, a CRC verb passed over.
TEST_F(ClientVerbs, SignOnAnswersAsAClientReadsThem) {
    ASSERT_EQ(0, cu.vscuSendSignOnResp(s, 1, 0));
    Bytes resp = clientReceives();
    // Each direction holds one verb: the second waits for the codec.
    std::thread writer([&] {
        send({0x00, 0x00, 0x08, 0xA5, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C}); // CRC
        echo(resp);
    });
    vsSignOnResp_t r{};
    int rc = cu.vscuGetSignOnResp(s, 1, 21, &r);
    writer.join();
    ASSERT_EQ(0, rc);
    EXPECT_STREQ("null_platform", r.platform.getAsString());
    EXPECT_EQ(50, r.result);
    const uint8_t options[7] = {2, 3, 3, 1, 2, 2, 1};
    EXPECT_EQ(0, memcmp(options, r.options, 7));
    EXPECT_EQ(40, r.txnGroupLimit);

    Bytes eresp(29 + 5, 0);
    SetTwo(&eresp[0], (unsigned short)eresp.size());
    eresp[2] = 0x1F;
    eresp[3] = 0xA5;
    eresp[4] = 3;
    SetTwo(&eresp[5], 0);
    SetTwo(&eresp[7], 5);
    SetFour(&eresp[9], 60000);
    SetTwo(&eresp[13], 0xFFFF);
    SetTwo(&eresp[15], 12);
    eresp[17] = 1;
    memcpy(&eresp[29], "EVENT", 5);
    struct Case {
        uint32_t room;
        Bytes want;
    } cases[] = {{16, {'E', 'V', 'E', 'N', 'T'}}, {3, {'E', 'V', 'E'}}};
    for (const Case &k : cases) {
        echo(eresp);
        vsSignOnEResp_t e{};
        uint8_t vector[16] = {};
        uint32_t length = k.room;
        ASSERT_EQ(0, cu.vscuGetSignOnEnhancedResp(s, 1, 21, &e, vector, &length));
        EXPECT_EQ(53, e.result);
        EXPECT_EQ(60000u, e.commTimeout);
        EXPECT_EQ(0xFFFF, e.useridAuths);
        EXPECT_EQ(12, e.serverAffinityId);
        EXPECT_EQ(1, e.subfileBackup);
        EXPECT_EQ(k.want, Bytes(vector, vector + length)) << k.room;
    }
    // Another verb where the answer belongs: 136, its buffer back.
    send({0x00, 0x04, 0x18, 0xA5});
    EXPECT_EQ(136, cu.vscuGetSignOnResp(s, 1, 21, &r));
    EXPECT_EQ(full, freeBuffers(c));
}

// An administrative command: its text and flags, plain and enciphered with
// the session key; a command field outside the verb or longer than the
// command's room is refused.
TEST_F(ClientVerbs, AdministrativeCommand) {
    auto admCmd = [](const Bytes &command, uint8_t implied, uint8_t confirm) {
        Bytes v(10, 0);
        v.insert(v.end(), command.begin(), command.end());
        SetTwo(&v[0], (unsigned short)v.size());
        v[2] = 0xF0;
        v[3] = 0xA5;
        SetTwo(&v[4], 0);
        SetTwo(&v[6], (unsigned short)command.size());
        v[8] = implied;
        v[9] = confirm;
        return v;
    };
    const std::string text = "QUERY NODE";
    Bytes plain = admCmd(Bytes(text.begin(), text.end()), 1, 0);
    DString command;
    uint8_t implied = 9, confirm = 9;
    ASSERT_EQ(0, cu.vscuGetAdmCmd(s, plain.data(), &command, &implied, &confirm));
    EXPECT_STREQ("QUERY NODE", command.getAsString());
    EXPECT_EQ(1, implied);
    EXPECT_EQ(0, confirm);

    int rc = 0;
    Crypto *des = new_Crypto(CRYPTO_DES56, &rc);
    ASSERT_NE(nullptr, des);
    uint8_t key[VS_SESSKEY_LEN] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t clear[16] = {};
    memcpy(clear, text.data(), text.size());
    uint8_t sealed[16];
    unsigned n = 0;
    ASSERT_EQ(0, des->cipherData(1, key, clear, 16, sealed, &n));
    delete_Crypto(des);
    s->sessSetUint8(vsCipherType, CRYPTO_DES56);
    s->sessSetUint8(vsAdmEnciphered, 1);
    s->sessSetSessKey(key);
    Bytes enciphered = admCmd(Bytes(sealed, sealed + n), 0, 1);
    command = "";
    ASSERT_EQ(0, cu.vscuGetAdmCmd(s, enciphered.data(), &command, &implied, &confirm));
    EXPECT_STREQ("QUERY NODE", command.getAsString());
    EXPECT_EQ(1, confirm);
    s->sessSetUint8(vsAdmEnciphered, 0);

    Bytes outside = plain;
    SetTwo(&outside[6], 200);
    EXPECT_EQ(136, cu.vscuGetAdmCmd(s, outside.data(), &command, nullptr, nullptr));
    Bytes tooLong = admCmd(Bytes(9000, 'q'), 0, 0);
    EXPECT_EQ(136, cu.vscuGetAdmCmd(s, tooLong.data(), &command, nullptr, nullptr));
    EXPECT_EQ(0, cu.vscuGetAdmCmd(s, plain.data(), nullptr, &implied, nullptr));
}

} // namespace
