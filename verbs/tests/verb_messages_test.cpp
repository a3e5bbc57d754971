// The numbered messages the verbs show, from the product catalogue: each
// formats with the inserts its call site passes, and an event too long for
// the server reaches it as message 14999 with a text.
#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "messages/message_catalogue.h"
#include "messages/messages.h"
#include "session/session_object.h"
#include "verbs/verb_services.h"
#include "testing/peer/verb_test_peer.h"
#include "verbs/tests/catalogue_dir.h"

// Compiles the product catalogue into a temporary directory for each test and checks the finished
// texts of its messages. One test formats a table of message numbers with sample inserts and looks
// in each text for its severity and for a part that the inserts or the wording give. The other
// sends an overlong event through a session to a recording peer and examines the replacement verb
// that arrives there. Both depend on the fixture, which opens the catalogue before the test body
// and closes it afterwards.
extern char **environ;

namespace {

// The product catalogue, compiled into a private directory, with one event
// message of the test's own that takes a text.
class ProductCatalogue : public ::testing::Test {
protected:
    // mkdtemp writes the chosen name over the Xs, so the template has to be a writable array. The
    // added message begins with a newline of its own, which keeps it on a separate line whatever
    // the product file ends with. Its doubled backslashes hand \001 and \n to the catalogue source
    // as escapes, not as bytes. A fatal failure here makes GoogleTest skip the test body.
    void SetUp() override {
        char tmpl[] = "/tmp/verb_messages_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ifstream product(vudtest::sourcePath("/messages/catalog/vudclient.msg").c_str());
        std::stringstream text;
        text << product.rdbuf();
        ASSERT_NO_FATAL_FAILURE(verbtest::openCatalogue(
            dir, text.str() + "\n14901 \"QRM14901W \\001Long event %s.\\n\"\n"));
    }
    void TearDown() override { ASSERT_NO_FATAL_FAILURE(verbtest::closeCatalogue(dir)); }
    std::string dir;
};

// Runs one formatting call and returns its text as a string. The call leaves the text to its
// caller, so it is copied first and then given back with VUD_FREE. A pointer left null gives an
// empty string, and the call's return code is not looked at.
std::string format(const std::function<int(char **)> &make) {
    char *text = nullptr;
    make(&text);
    std::string s = text != nullptr ? text : "";
    if (text != nullptr)
        VUD_FREE(text);
    return s;
}

TEST_F(ProductCatalogue, VerbMessagesFormatWithTheirInserts) {
    // In expect the severity is at index 0 and the part to look for starts at index 2, so "E|Error
    // -50" asks for an E message that contains "Error -50". Each call sits in a lambda because the
    // number and types of the inserts differ between messages.
    struct Case {
        const char *expect; // the severity and, after '|', a part the inserts make
        std::function<int(char **)> make;
    } cases[] = {
        {"E|Error -50", [](char **t) { return nlsprintf(t, 20055, -50); }},
        {"T|Confirm", [](char **t) { return nlsprintf(t, 20100); }},
        {"E|Error -50", [](char **t) { return nlsprintf(t, 20101, -50); }},
        {"E|Error -58", [](char **t) { return nlsprintf(t, 20102, -58); }},
        {"E|0x8", [](char **t) { return nlsprintf(t, 20103, 8u); }},
        {"T|Confirm=No", [](char **t) { return nlsprintf(t, 20104, "Confirm=No"); }},
        {"E|cuObjRtrvEnhanced: Error -50",
         [](char **t) { return nlsprintf(t, 20129, "cuObjRtrvEnhanced", -50); }},
        {"T|'ADMIN AT HQ'", [](char **t) { return nlsprintf(t, 20130, "ADMIN AT HQ"); }},
        {"E|Error -72", [](char **t) { return nlsprintf(t, 20131, -72); }},
        {"E|Error -50", [](char **t) { return nlsprintf(t, 20133, -50); }},
        {"E|Error 136", [](char **t) { return nlsprintf(t, 20134, 136); }},
        {"E|cuOptQry: Error -72", [](char **t) { return nlsprintf(t, 20135, "cuOptQry", -72); }},
        {"E|cuPSQry: Error -50", [](char **t) { return nlsprintf(t, 20137, "cuPSQry", -50); }},
        {"T|draining", [](char **t) { return nlsprintf(t, 20145); }},
        {"T|vote 2, reason 14", [](char **t) { return nlsprintf(t, 20440, 2, 14); }},
        {"W|start...end", [](char **t) { return nlsprintf(t, 14999, "start...end"); }},
        // The object verbs: send, transaction and response failures.
        {"E|cuArchIns: Error -50 sending the ArchInsNorm",
         [](char **t) { return nlsprintf(t, 20061, "cuArchIns", -50, "ArchInsNorm"); }},
        {"E|cuArchQry: Error -50",
         [](char **t) { return nlsprintf(t, 20063, "cuArchQry", -50, "ArchQry"); }},
        {"E|cuArchUpd: Error -58",
         [](char **t) { return nlsprintf(t, 20099, "cuArchUpd", -58, "ArchUpd"); }},
        {"E|cuAuthDel: Error -72", [](char **t) { return nlsprintf(t, 20069, "cuAuthDel", -72); }},
        {"E|sending the AuthDel",
         [](char **t) { return nlsprintf(t, 20071, "cuAuthDel", -50, "AuthDel"); }},
        {"E|cuAuthDel: Error 136", [](char **t) { return nlsprintf(t, 20072, "cuAuthDel", 136); }},
        {"E|cuAuthQry: Error -72", [](char **t) { return nlsprintf(t, 20073, "cuAuthQry", -72); }},
        {"E|sending the AuthQry",
         [](char **t) { return nlsprintf(t, 20075, "cuAuthQry", -50, "AuthQry"); }},
        {"E|cuFSAdd: Error -72", [](char **t) { return nlsprintf(t, 20107, "cuFSAdd", -72); }},
        {"E|FSAdd verb", [](char **t) { return nlsprintf(t, 20109, "cuFSAdd", -50); }},
        {"E|adds a file space", [](char **t) { return nlsprintf(t, 20110, "cuFSAdd", -58); }},
        {"E|cuFSDel: Error -72", [](char **t) { return nlsprintf(t, 20111, "cuFSDel", -72); }},
        {"E|FSDel verb", [](char **t) { return nlsprintf(t, 20113, "cuFSDel", -50); }},
        {"E|deletes a file space", [](char **t) { return nlsprintf(t, 20114, "cuFSDel", -58); }},
        {"E|cuFSQry: Error -72", [](char **t) { return nlsprintf(t, 20115, "cuFSQry", -72); }},
        {"E|FSQry verb", [](char **t) { return nlsprintf(t, 20117, "cuFSQry", -50); }},
        {"E|Error -58 receiving",
         [](char **t) { return nlsprintf(t, 20119, "cuGetFSQryResp", -58); }},
        {"E|reason 5", [](char **t) { return nlsprintf(t, 20120, "cuGetFSQryResp", 5); }},
        {"E|code 0x47", [](char **t) { return nlsprintf(t, 20121, "cuGetFSQryResp", 0x47u); }},
        {"E|cuFSUpdEx: Error -72", [](char **t) { return nlsprintf(t, 20124, "cuFSUpdEx", -72); }},
        {"E|cuFSUpd: Error -50", [](char **t) { return nlsprintf(t, 20125, "cuFSUpd", -50); }},
        {"E|updates a file space", [](char **t) { return nlsprintf(t, 20126, "cuFSUpd", -58); }},
        {"E|policy-set query, reason 5",
         [](char **t) { return nlsprintf(t, 20140, "cuGetPSQryResp", 5); }},
        {"E|code 0x13", [](char **t) { return nlsprintf(t, 20141, "cuGetPSQryResp", 0x13u); }},
        {"E|Error -50 receiving",
         [](char **t) { return nlsprintf(t, 20142, "cuGetPSQryResp", -50); }},
        {"W|file space 7, '/home' '/f'",
         [](char **t) { return nlsprintf(t, 20721, 7u, "/home", "/f"); }},
        {"E|cuGetArchQryResp: The server ended the query, reason 5",
         [](char **t) { return nlsprintf(t, 20725, "cuGetArchQryResp", 5); }},
        {"E|code 0x7", [](char **t) { return nlsprintf(t, 20726, "cuGetArchQryResp", 7u); }},
        {"W|active backup object in file space 0, '/a' '/b'",
         [](char **t) { return nlsprintf(t, 20727, 0u, "/a", "/b"); }},
        {"W|backup object in file space 9, '/a' '/b'",
         [](char **t) { return nlsprintf(t, 20729, 9u, "/a", "/b"); }},
        {"E|cuGetBackQryResp: The server ended the query, reason 4",
         [](char **t) { return nlsprintf(t, 20731, "cuGetBackQryResp", 4); }},
        {"E|code 0x36", [](char **t) { return nlsprintf(t, 20732, "cuGetBackQryResp", 0x36u); }},
        // The sign-on status reports pass the login record's text, unused.
        {"E|Authentication", [](char **t) { return nlsprintf(t, 1051, "x"); }},
        {"I|off", [](char **t) { return nlsprintf(t, 1144, "x"); }},
        {"E|password", [](char **t) { return nlsprintf(t, 1262, "x"); }},
        {"E|sign-on", [](char **t) { return nlsprintf(t, 1502, "x"); }},
        {"E|permitted", [](char **t) { return nlsprintf(t, 1507, "x"); }},
        {"E|registered", [](char **t) { return nlsprintf(t, 1801, "x"); }},
        {"E|could not be changed", [](char **t) { return nlsprintf(t, 5844, "x"); }},
        {"I|has been changed", [](char **t) { return nlsprintf(t, 11313, "x"); }},
    };
    for (const Case &c : cases) {
        std::string expect = c.expect;
        char severity = expect[0];
        std::string part = expect.substr(2);
        std::string text = format(c.make);
        SCOPED_TRACE(text);
        // Trace texts (T) are shown without their number; the others begin
        // with it and their severity.
        if (severity != 'T') {
            // The code takes eight characters and a space follows, so the text has to be longer
            // than 9 before index 7 is read. In QRM4999W the letters are at 0 to 2, the digits at
            // 3 to 6 and the severity at 7. A shorter or empty text ends the whole test, and the
            // cases after it do not run.
            ASSERT_GT(text.size(), 9u);
            EXPECT_EQ(text.rfind("QRM", 0), 0u);
            EXPECT_EQ(text[7], severity);
        }
        EXPECT_NE(text.find(part), std::string::npos);
        // A matching part is not enough: a text that says "not found" fails the case as well.
        EXPECT_EQ(text.find("not found"), std::string::npos);
    }
}

// An event too long for the server goes out as message 14999, whose text
// carries the start of the message and the end of the event.
TEST_F(ProductCatalogue, TooLongEventReachesTheServerAsMessage14999) {
    mpPoolInit();
    Sess_o *session = new_SessionObject(nullptr, 0);
    ASSERT_NE(session, nullptr);
    VerbTestPeer peer;
    session->sessSetVerbLink(&peer);
    uint8_t map[16] = {};
    // Function bits count from the top of the byte, so function 6 is 0x80 >> 6 = 0x02.
    map[0] = 0x02; // function 6: event logging
    session->sessCopyFuncMap(map);
    uint8_t vector[125] = {};
    // The vector has one bit for each number from 14000 to 14999, 1000 bits in 125 bytes. For
    // 14901, 901 / 8 = 112 and 901 % 8 = 5, which is 0x04 in byte 112; 14999 is the last bit, 0x01
    // in byte 124. Both are set, since the replacement goes out under a number of its own.
    vector[901 / 8] |= static_cast<uint8_t>(0x80 >> (901 % 8));
    vector[999 / 8] |= static_cast<uint8_t>(0x80 >> (999 % 8));
    session->sessSetEventVector(vector, sizeof vector);

    // 4000 bytes are more than an event may hold. The Z marks the tail: finding "aZ." later, with
    // the full stop from the message's own wording, shows that the end of the event outlived the
    // shortening.
    std::string insert(4000, 'a');
    insert.back() = 'Z';
    peer.sent.clear();
    // The 623 tells the caller that its event was too long, even though one verb, the replacement,
    // has gone out.
    EXPECT_EQ(cuLogEvent(CU_EVENT_TO_SERVER, session, 14901, insert.c_str()), 623);
    ASSERT_EQ(peer.sent.size(), 1u);
    const std::vector<uint8_t> &v = peer.sent[0];
    // The message number is in bytes 4 and 5, high byte first. The data follows the 30 fixed
    // bytes, and the searches below run over all of it.
    EXPECT_EQ((v[4] << 8) | v[5], 14999);
    std::string text(v.begin() + 30, v.end());
    EXPECT_NE(text.find("QRM4999W An event too long"), std::string::npos) << text;
    EXPECT_NE(text.find("Long event aaa"), std::string::npos) << text;
    EXPECT_NE(text.find("aZ."), std::string::npos) << text;
    // The peer is a local of this test, so the session lets go of it before it is deleted.
    session->sessSetVerbLink(nullptr);
    delete_SessionObject(session);
}

} // namespace
