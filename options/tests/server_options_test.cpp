// Options pushed by the server, against scripted option-query replies: which
// items are taken, refused or lose to local values, the include/exclude
// statements inside INCLEXCL, the refusal of server commands and of
// encryption settings, secrets in the trace and the logs, the generated key
// password, the transaction limit, and the verb exchange's codes.
#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <ftw.h>

#include "foundation/global_rc.h"
#include "foundation/memory_pools.h"
#include "messages/log_file.h"
#include "messages/message_catalogue.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "options/server_options.h"
#include "options/tests/option_test_support.h"
#include "restore/incl_excl.h"
#include "session/session_object.h"
#include "verbs/verb_services.h"
#include "testing/peer/verb_test_peer.h"
#include "testing/error_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One option-set record: length, id, force flag, value text.
Bytes record(uint16_t id, bool forced, const std::string &value) {
    // The length covers the five header bytes as well as the value: record(486, false, "3") gives
    // length 6 and the bytes 00 06 01 E6 00 33. Length and id go out high byte first.
    size_t length = value.size() + 5;
    Bytes out;
    out.reserve(length);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    out.push_back(static_cast<uint8_t>(id >> 8));
    out.push_back(static_cast<uint8_t>(id));
    out.push_back(static_cast<uint8_t>(forced ? 1 : 0));
    for (char c : value)
        out.push_back(static_cast<uint8_t>(c));
    return out;
}

// Joins records into one reply area without looking inside them, so a test can also mix in
// hand-made broken bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Messages shown through the message object, one severity per callback.
std::vector<std::string> shownTexts;
// The severity exists just to give each slot of the callback table its own function. It is not
// recorded, so shown() cannot tell an error from a warning.
template <int S> int captureShown(const char *text) {
    shownTexts.push_back(text);
    return 0;
}
nlsOutFunc captureCallbacks[NLS_OUT_FUNCS] = {captureShown<0>, captureShown<1>, captureShown<2>,
                                              captureShown<3>, captureShown<4>, captureShown<5>,
                                              captureShown<6>, captureShown<7>, captureShown<8>};

// nftw stops at the first nonzero return, so an entry that cannot be removed ends the cleanup
// there.
int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

// A file that cannot be opened reads as an empty string rather than as a failure.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The message object with the product catalogue, a plain error log and a
// trace of the CONFIG class in a private directory, and a session for a
// fresh option object whose verbs go to a scripted peer.
class ServerOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        // mkdtemp writes the final name into this array, so it must be writable and cannot be a
        // pointer to a literal.
        char tmpl[] = "/tmp/server_options_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;

        // The list is global and outlives the fixture object; without this a test would see the
        // messages of the test before it.
        shownTexts.clear();
        ASSERT_NE(newNlsGlobalObject(captureCallbacks, 1), nullptr);
        nlsReturnInfo_t info;
        ASSERT_EQ(nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT, 1, 1, 1,
                         &info, nullptr),
                  0);
        // An ASSERT inside a helper returns from the helper alone. This wrapper makes such a
        // failure end SetUp too.
        ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(dir + "/err.log"));

        ASSERT_EQ(new_TraceObject(ctCLSpaceMGT, 0, nullptr), 0);
        ASSERT_EQ(trBegin((dir + "/trace.out").c_str(), 0), 0);
        // Prefix and timestamp are switched off so that the trace holds the bare texts the tests
        // search for.
        trEnable("-PREFIX -TIMESTAMP CONFIG", 1);

        // The return code is process-wide, and some tests compare it with exact values.
        GlobalRC::Instance()->clearAllRC();
        newOptions(ctCLSpaceMGT);
    }

    void TearDown() override {
        // The session was built on the raw pointer to the option object, so it goes first. The
        // option object itself lives until the fixture is destroyed.
        delete_SessionObject(session);
        session = nullptr;
        trEnable("-CONFIG", 1);
        trReset(1);
        delete_TraceObject();
        vudtest::closeErrorLog();
        nlterm();
        destroyNlsGlobalObject();
        GlobalRC::Instance()->clearAllRC();
        // FTW_DEPTH visits a directory after its contents, so it is empty when it is removed.
        // FTW_PHYS keeps the walk from following symbolic links out of the directory.
        nftw(dir.c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS);
    }

    // A new option object of the client type and a session for it.
    void newOptions(cliType_t type) {
        // The old session must go before the assignment below destroys the option object it points
        // to.
        delete_SessionObject(session);
        session = nullptr;
        opts = std::make_unique<clientOptions>(type, optionTable, 999, optSharedOptionTable);
        ASSERT_EQ(opts->constructed, 1);
        session = new_SessionObject(opts.get(), 0);
        ASSERT_NE(session, nullptr);
        // The same peer serves each new session in a test, so its list of sent verbs keeps growing
        // across calls of this method.
        session->sessSetVerbLink(&peer);
    }

    // keyword and value as a local statement (source File, any valid mode).
    int local(const char *keyword, const char *value) {
        // The keyword is handed over in a writable copy, which holds at most 63 characters.
        char kw[64];
        snprintf(kw, sizeof kw, "%s", keyword);
        return opts->optValidateOptionCL(value, kw, 1, 1, OPT_SRC_FILE);
    }

    // One reply verb with the records and a committed end: the query's code.
    int push(const Bytes &records) {
        // The replies must be queued before the query, because optSendQuery runs the whole
        // exchange before it returns. Empty records still produce a reply verb, one with an empty
        // area.
        peer.addOptQryResp(records);
        peer.addEndTxn(VOTE_COMMIT, 0);
        return optSendQuery(session);
    }

    // The trace and the error log written since the last mark().
    std::string trace() const { return readFile(dir + "/trace.out").substr(traceMark); }
    std::string errorLog() const {
        // The log stream is buffered, so text just written may not be in the file yet.
        fflush(errorLogFile.stream);
        return readFile(dir + "/err.log").substr(logMark);
    }
    void mark() {
        // trace() and errorLog() cut at the marks, so both are zeroed before measuring. With an
        // old mark of 300 and a file of 500 bytes, the new mark would otherwise become 200.
        traceMark = 0;
        logMark = 0;
        traceMark = trace().size();
        logMark = errorLog().size();
    }
    std::string shown() const {
        std::string all;
        for (const std::string &s : shownTexts)
            all += s;
        return all;
    }
    // The code the walk traced for the item, or -1 when it was not applied.
    int tracedRc(uint16_t id) const {
        std::string t = trace();
        // The leading parenthesis ties the key to result lines such as "rc(0) item(486) ". The
        // line announcing the call has "(): item(486) ", where a colon comes between, and does not
        // match.
        std::string key = ") item(" + std::to_string(id) + ") ";
        size_t at = t.find(key);
        while (at != std::string::npos) {
            size_t start = t.rfind("apply server option: rc(", at);
            // The newline test makes sure that the rc text and the item stand on the same line. A
            // last line without a newline also passes, since npos is larger than any position. The
            // first matching line wins, so an item pushed twice reports its first code.
            if (start != std::string::npos && t.find('\n', start) > at)
                return atoi(t.c_str() + start + strlen("apply server option: rc("));
            at = t.find(key, at + 1);
        }
        return -1;
    }
    uint16_t sourceBits(uint16_t id) const {
        // Starts at zero so that an item for which no source is filled in reads as having none.
        uint16_t bits = 0;
        opts->optGetSourceEntry(id, &bits);
        return bits;
    }

    std::string dir;
    size_t traceMark = 0, logMark = 0;
    std::unique_ptr<clientOptions> opts;
    // Owned by the fixture through the raw pointer: newOptions() and TearDown() delete it.
    Sess_o *session = nullptr;
    VerbTestPeer peer;
};

// ---- Forced, unforced, client-only and always-taken items -------------------------------

struct RuleCase {
    const char *name;
    const char *localKeyword; // set in the system options file first; null: none
    const char *localValue;
    uint16_t id;
    bool forced;
    const char *value;
    int rc;             // traced for the item
    const char *stored; // the option's value afterwards
    uint16_t source;    // its source bits afterwards
};

// The codes in the table are 0 for a value taken, 417 for a client-only option, 418 for an
// unforced value that loses to a local one, and 400 for a value that fails validation. The force
// flag changes the 418 outcome but neither 417 nor 400.
TEST_F(ServerOptionsTest, ItemsAreTakenRefusedOrLoseToLocalValues) {
    const RuleCase cases[] = {
        {"client-only forced", "CHECKTHRESHOLDS", "7", 142, true, "9", 417, "7", OPT_SRC_FILE},
        {"client-only unforced", nullptr, nullptr, 142, false, "9", 417, "5", 0},
        {"forced beats the file", "COMPRESSION", "no", 149, true, "yes", 0, "1",
         OPT_SRC_FILE | OPT_SRC_SRVFORCE},
        {"unforced loses to the file", "COMPRESSION", "no", 149, false, "yes", 418, "0",
         OPT_SRC_FILE},
        {"unforced over the default", nullptr, nullptr, 149, false, "yes", 0, "1", OPT_SRC_SERVER},
        {"server limit in range", nullptr, nullptr, 486, false, "12", 0, "12", OPT_SRC_SERVER},
        {"server limit out of range", nullptr, nullptr, 486, true, "99", 400, "5", 0},
        // QUIET shares its field with the local VERBOSE, yet is always taken.
        {"QUIET over a local VERBOSE, empty record", "VERBOSE", "", 322, false, "", 0, "0",
         OPT_SRC_SERVER},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh option object keeps the local value of one case from deciding the next.
        newOptions(ctCLSpaceMGT);
        if (c.localKeyword != nullptr) {
            ASSERT_EQ(local(c.localKeyword, c.localValue), 0);
        }
        // Several cases use the same id in one trace file. Without the mark the unforced
        // COMPRESSION case would find the 0 of the forced case instead of its own 418.
        mark();
        // The query succeeds even when its item is refused; the refusal shows up in the trace and
        // in the option's value.
        ASSERT_EQ(push(record(c.id, c.forced, c.value)), 0);
        EXPECT_EQ(tracedRc(c.id), c.rc) << trace();
        EXPECT_EQ(valueText(*opts, c.id), c.stored);
        // A forced value adds its bit to that of the file instead of replacing it, and a refused
        // value leaves the bits as they were.
        EXPECT_EQ(sourceBits(c.id), c.source);
    }
}

TEST_F(ServerOptionsTest, ARefusalDoesNotStopTheWalkAndIdZeroIsSkipped) {
    ASSERT_EQ(local("COMPRESSION", "no"), 0);
    ASSERT_EQ(
        push(cat({record(142, true, "9"), record(0, true, "ignored"), record(149, false, "yes"),
                  record(998, true, "x"), record(486, false, "7")})),
        0);
    EXPECT_EQ(tracedRc(142), 417);
    EXPECT_EQ(tracedRc(149), 418);
    EXPECT_EQ(tracedRc(998), 400); // no keyword row
    EXPECT_EQ(tracedRc(486), 0);
    // Id zero is passed over before the apply step, so there is no result line for it at all.
    EXPECT_EQ(tracedRc(0), -1);
    // This value comes from the last record, so it proves that the walk went on past two refusals,
    // a skipped id and an unknown one.
    EXPECT_EQ(opts->maxmigrators, 7u);
    EXPECT_TRUE(contains(trace(), "Not accepting <CHECKTHRESHOLDS 9> from server\n"));
    EXPECT_TRUE(
        contains(trace(), "calling optApplyServerOption(): item(486) string(7) force(0)\n"));
}

// ---- Include and exclude statements --------------------------------------------------------

TEST_F(ServerOptionsTest, InclExclCarriesStatementsFromTheServer) {
    // Zero differs from the source index 1 that the pushed entries must carry, so the last check
    // can tell whether the walk put the old value back.
    opts->inclExcl->currentSource = 0;
    ASSERT_EQ(
        push(cat({record(222, false, "exclude /tmp/*"), record(222, false, "DOMAIN /home"),
                  record(222, true, "NOSUCH /x"), record(222, false, "include.file /data/keep")})),
        0);
    std::string t = trace();
    EXPECT_TRUE(contains(t, "enter ConvertInclExcl: exclude /tmp/*\n")) << t;
    EXPECT_TRUE(contains(t, "Illegal syntax found in INCLEXCL option: DOMAIN /home\n")) << t;
    EXPECT_TRUE(contains(t, "Illegal syntax found in INCLEXCL option: NOSUCH /x\n")) << t;
    // The result is traced under the id of the statement inside, not under 222, the id of the
    // record that carried it.
    EXPECT_EQ(tracedRc(187), 0); // EXCLUDE, unforced yet taken
    EXPECT_EQ(tracedRc(224), 0); // INCLUDE.FILE
    EXPECT_EQ(tracedRc(167), -1);

    std::vector<std::string> patterns;
    for (mxInclExcl *e = opts->inclExcl->fileInExList; e != nullptr; e = e->next) {
        patterns.push_back(e->patternText != nullptr ? e->patternText : "");
        EXPECT_EQ(e->sourceIndex, 1u) << e->patternText;
    }
    // The last statement pushed stands at the head of the list, and the two refused ones left no
    // entry.
    EXPECT_EQ(patterns, (std::vector<std::string>{"/data/keep", "/tmp/*"}));
    EXPECT_TRUE(opts->domainList == nullptr); // the DOMAIN inside INCLEXCL was not taken
    // Statements added later come from where their reader says again.
    EXPECT_EQ(opts->inclExcl->currentSource, 0);
}

TEST_F(ServerOptionsTest, DomainIsTakenOverALocalDomain) {
    ASSERT_EQ(local("DOMAIN", "/local"), 0);
    // The value is unforced, yet a local DOMAIN does not make it lose with 418 as a local
    // COMPRESSION would.
    ASSERT_EQ(push(record(167, false, "/fromserver")), 0);
    EXPECT_EQ(tracedRc(167), 0);
    bool found = false;
    for (DomainEntryList *d = opts->domainList; d != nullptr; d = d->next)
        found = found || strcmp(d->name, "/fromserver") == 0;
    EXPECT_TRUE(found);
}

// ---- Commands pushed for schedules and snapshots -------------------------------------------

struct CommandCase {
    const char *name;
    cliType_t client;
    const char *optIn; // SRVPREPOSTSCHEDDISABLED in the system file; null: default
    uint16_t id;
    const char *value;
    const char *stored;
    int32_t preWait;
};

TEST_F(ServerOptionsTest, ScheduleCommandsRunOnlyWhenTheLocalFileAllowsThem) {
    const CommandCase cases[] = {
        {"default refuses", ctCLBackup, nullptr, 309, "/bin/rm -rf /data", "", 0},
        {"explicit yes refuses", ctCLBackup, "yes", 309, "/bin/rm -rf /data", "", 0},
        {"file allows", ctCLBackup, "no", 309, "/usr/local/bin/prepare", "/USR/LOCAL/BIN/PREPARE",
         1},
        {"file allows the no-wait form", ctCLBackup, "no", 308, "/bin/true", "/BIN/TRUE", 0},
        // The opt-out does not apply to the space-management client, so its
        // commands from the server stay refused.
        {"space management always refuses", ctCLSpaceMGT, "no", 309, "/bin/true", "", 0},
    };
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.name);
        newOptions(c.client);
        EXPECT_EQ(opts->srvprepostscheddisabled, 1);
        if (c.optIn != nullptr) {
            ASSERT_EQ(local("SRVPREPOSTSCHEDDISABLED", c.optIn), 0);
        }
        // A refused command also returns 0, so the return code cannot tell the two outcomes apart.
        // The stored value and the source bits below do.
        ASSERT_EQ(opts->optApplyServerOption(c.id, c.value, 1), 0);
        std::string stored = valueText(*opts, c.id);
        // The stored command keeps whatever case the command acceptor gives it.
        EXPECT_EQ(strcasecmp(stored.c_str(), c.stored), 0) << stored;
        EXPECT_EQ(opts->preCmdWait, c.preWait);
        // The call is forced, so a command that is taken must carry the forced bit and not the
        // plain server bit. A refused one must carry neither.
        EXPECT_EQ(sourceBits(c.id) & (OPT_SRC_SERVER | OPT_SRC_SRVFORCE),
                  c.stored[0] != '\0' ? OPT_SRC_SRVFORCE : 0);
    }
}

TEST_F(ServerOptionsTest, ALocalCommandWinsOverTheUnforcedFormThatSharesItsField) {
    newOptions(ctCLBackup);
    ASSERT_EQ(local("SRVPREPOSTSCHEDDISABLED", "no"), 0);
    ASSERT_EQ(local("POSTSCHEDULECMD", "/bin/local"), 0);
    // Item 306 and the local POSTSCHEDULECMD end up in the same field, so the local source must
    // count although it was set under another keyword.
    EXPECT_EQ(opts->optApplyServerOption(306, "/bin/other", 0), OPT_RC_LOCAL_WINS);
    EXPECT_EQ(strcasecmp(opts->postschedulecmd, "/bin/local"), 0) << opts->postschedulecmd;
    EXPECT_EQ(opts->optApplyServerOption(306, "/bin/other", 1), 0);
    EXPECT_EQ(strcasecmp(opts->postschedulecmd, "/bin/other"), 0) << opts->postschedulecmd;
    EXPECT_EQ(opts->postCmdWait, 0);
}

TEST_F(ServerOptionsTest, ABlankScheduleCommandRecordsThatTheServerClearedIt) {
    newOptions(ctCLBackup);
    ASSERT_EQ(local("SRVPREPOSTSCHEDDISABLED", "no"), 0);
    // A single space counts as blank just as the empty string does for item 308 below. The two
    // flags are independent, so clearing the post command must leave the pre flag alone.
    opts->optApplyServerOption(307, " ", 0);
    EXPECT_EQ(opts->postSchedCleared, 1);
    EXPECT_EQ(opts->preSchedCleared, 0);
    opts->optApplyServerOption(308, "", 0);
    EXPECT_EQ(opts->preSchedCleared, 1);

    // While commands from the server are refused nothing is recorded.
    newOptions(ctCLBackup);
    // The new option object has the default setting, which refuses commands, so even forced blanks
    // must not set the flags.
    opts->optApplyServerOption(306, "", 1);
    opts->optApplyServerOption(309, " ", 1);
    EXPECT_EQ(opts->postSchedCleared, 0);
    EXPECT_EQ(opts->preSchedCleared, 0);
}

TEST_F(ServerOptionsTest, SnapshotCommandsRunOnlyWhenTheLocalFileAllowsThem) {
    EXPECT_EQ(opts->srvprepostsnapdisabled, 1);
    // One item is forced and one is not, to show that the force flag does not get a command past
    // the default refusal.
    ASSERT_EQ(
        push(cat({record(578, true, "/usr/bin/freeze"), record(579, false, "/usr/bin/thaw")})), 0);
    EXPECT_STREQ(opts->presnapshotcmd, "");
    EXPECT_STREQ(opts->postsnapshotcmd, "");

    newOptions(ctCLSpaceMGT);
    // Unlike the schedule setting, this one does take effect for the space-management client.
    ASSERT_EQ(local("SRVPREPOSTSNAPDISABLED", "no"), 0);
    ASSERT_EQ(push(record(578, true, "/usr/bin/freeze")), 0);
    EXPECT_EQ(strcasecmp(opts->presnapshotcmd, "/usr/bin/freeze"), 0) << opts->presnapshotcmd;
}

// ---- Secrets ----------------------------------------------------------------------------

TEST_F(ServerOptionsTest, SecretsFromTheServerAreNeverTracedOrLogged) {
    // Tracing is widened to all classes so that a secret written by code outside the CONFIG class
    // would be caught too.
    trEnable("-PREFIX -TIMESTAMP ALL", 1);
    // At 65 characters this password fails validation, which brings the error message into the
    // test: a rejected value must stay hidden as well.
    const std::string tooLong(65, 'Q');
    ASSERT_EQ(push(cat({record(759, true, "VmcSecret1"), record(302, true, "NodeSecret2"),
                        record(759, true, tooLong)})),
              0);
    // The second VMCPW record is the one that fails, and it must leave the value of the first in
    // place.
    EXPECT_STREQ(opts->vmcpw, "VmcSecret1"); // taken
    EXPECT_STREQ(opts->password, "");        // client-only
    EXPECT_EQ(tracedRc(302), 417);

    std::string t = trace(), log = errorLog();
    for (const std::string &secret :
         {std::string("VmcSecret1"), std::string("NodeSecret2"), tooLong}) {
        EXPECT_FALSE(contains(t, secret)) << secret;
        EXPECT_FALSE(contains(log, secret)) << secret;
        EXPECT_FALSE(contains(shown(), secret)) << secret;
    }
    EXPECT_TRUE(contains(t, "Not accepting <PASSWORD ****> from server\n")) << t;
    EXPECT_TRUE(contains(t, "validating server option(VMCPW) value(****)\n")) << t;
    // The statement that failed is logged with its value hidden.
    EXPECT_TRUE(contains(log, "QRM2038E The option 'VMCPW ****' of the client option set")) << log;
}

// ---- Encryption settings ------------------------------------------------------------------

TEST_F(ServerOptionsTest, EncryptionSettingsAreRefusedWhenTheLocalFileSaysSo) {
    ASSERT_EQ(local("SRVOPTSETENCRYPTIONDISABLED", "yes"), 0);
    ASSERT_EQ(opts->encryptkey, 1); // SAVE
    // The value is first applied and then put back, as the trace text about the reset below shows.
    // That is why both the value and the source bits are checked after the refusal.
    EXPECT_EQ(opts->optApplyServerOption(466, "GENERATE", 1), OPT_RC_SERVER_REFUSED);
    EXPECT_EQ(opts->encryptkey, 1);
    EXPECT_EQ(sourceBits(466), 0); // the refused value left no trace in the sources
    // These two are refused for any pattern, forced or not, whereas ENCRYPTKEY is judged by its
    // value.
    EXPECT_EQ(opts->optApplyServerOption(469, "/secret/*", 1), OPT_RC_SERVER_REFUSED);
    EXPECT_EQ(opts->optApplyServerOption(470, "/public/*", 0), OPT_RC_SERVER_REFUSED);
    // Values other than GENERATE are still taken.
    EXPECT_EQ(opts->optApplyServerOption(466, "PROMPT", 1), 0);
    EXPECT_EQ(opts->encryptkey, 0);

    std::string t = trace();
    EXPECT_TRUE(contains(
        t, "Disable <ENCRYPTKEY GENERATE> from server due to SRVOPTSETENCRYPTIONDISABLED\n"));
    EXPECT_TRUE(contains(t, "Reset ENCRYPTKEY to its original value 1 <SAVE>\n")) << t;
    EXPECT_TRUE(contains(t, "Disable <INCLUDE.ENCRYPTION /secret/*> from server due to "
                            "SRVOPTSETENCRYPTIONDISABLED\n"));
    // Each refusal must also reach the user as a warning, not just the trace.
    std::string s = shown();
    EXPECT_TRUE(contains(s, "QRM2227W The option 'ENCRYPTKEY GENERATE'")) << s;
    EXPECT_TRUE(contains(s, "QRM2227W The option 'INCLUDE.ENCRYPTION /secret/*'")) << s;
    EXPECT_TRUE(contains(s, "QRM2227W The option 'EXCLUDE.ENCRYPTION /public/*'")) << s;
}

TEST_F(ServerOptionsTest, GenerateMakesAKeyPasswordOnlyWhenTheSessionHasNone) {
    ASSERT_EQ(push(record(466, true, "GENERATE")), 0);
    EXPECT_EQ(opts->encryptkey, 2);
    // The copy matters: the later comparison would prove little if it compared the session's
    // buffer with itself.
    std::string first = session->sessGetString(93);
    // The generated password has 59 characters, drawn from the 41 in the set below.
    EXPECT_EQ(first.size(), 59u);
    EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-+&"),
              std::string::npos)
        << first;
    EXPECT_FALSE(contains(trace(), first));

    // A second query keeps the password the session has.
    ASSERT_EQ(push({}), 0);
    EXPECT_EQ(session->sessGetString(93), first);

    // Without GENERATE none is made.
    newOptions(ctCLSpaceMGT);
    ASSERT_EQ(push(record(466, true, "SAVE")), 0);
    EXPECT_STREQ(session->sessGetString(93), "");
}

// ---- Transaction limit -----------------------------------------------------------------

struct TxnCase {
    const char *name;
    const char *limit;
    bool serverHas46;
    bool agentPresent;
    bool agentHas46;
    uint64_t expected;
};

TEST_F(ServerOptionsTest, TxnByteLimitIsCappedForServersWithoutLargeTransactions) {
    // With g at 1073741824, the cap 2 * g is the 2147483648 and 10 * g the 10737418240 in the
    // expected message.
    const uint64_t g = 1ULL << 30;
    const TxnCase cases[] = {
        {"server lacks it", "10G", false, false, false, 2 * g},
        {"server has it", "10G", true, false, false, 10 * g},
        {"agent lacks it", "10G", true, true, false, 2 * g},
        {"both have it", "10G", true, true, true, 10 * g},
        {"at the cap", "2G", false, false, false, 2 * g},
    };
    for (const TxnCase &c : cases) {
        SCOPED_TRACE(c.name);
        newOptions(ctCLSpaceMGT);
        ASSERT_EQ(local("TXNBYTELIMIT", c.limit), 0);
        uint8_t map[16] = {}, saMap[16] = {};
        if (c.serverHas46)
            map[46 / 8] |= 0x80 >> (46 % 8);
        if (c.agentPresent)
            saMap[0] = 0x01;
        if (c.agentHas46)
            saMap[46 / 8] |= 0x80 >> (46 % 8);
        // Both maps must be in the session before the query, because the limit is checked in the
        // course of it.
        session->sessCopyFuncMap(map);
        session->sessCopySAFuncMap(saMap);
        // A capped case leaves 8 behind, which would hide a missing return code in the next capped
        // case.
        GlobalRC::Instance()->clearAllRC();
        mark();
        ASSERT_EQ(push({}), 0);
        EXPECT_EQ(opts->txnbytelimit, c.expected);
        // A limit of exactly 2G also ends at 2 * g, but nothing was lowered, so it must not bring
        // the warning.
        bool capped = c.expected != 10 * g && std::string(c.limit) == "10G";
        EXPECT_EQ(contains(errorLog(), "QRM1998W The server does not support a transaction byte "
                                       "limit of 10737418240 bytes. TXNBYTELIMIT is set to "
                                       "2147483648 bytes."),
                  capped);
        if (capped) {
            // Once capped, the limit no longer keeps the gigabyte unit it was entered with.
            EXPECT_EQ(opts->txnByteLimitUnit, 1);
            EXPECT_EQ(GlobalRC::Instance()->get(), 8);
        } else if (std::string(c.limit) == "10G") {
            EXPECT_EQ(opts->txnByteLimitUnit, 3); // still shown in gigabytes
        }
    }
}

// ---- Failing validation -----------------------------------------------------------------

TEST_F(ServerOptionsTest, AFailingItemIsLoggedAndSetsTheReturnCode) {
    EXPECT_EQ(opts->optApplyServerOption(486, "99", 1), OPT_RC_INVALID);
    // The failed value is dropped and the default stays, even though the call was forced.
    EXPECT_EQ(opts->maxmigrators, 5u);
    std::string log = errorLog();
    EXPECT_TRUE(contains(log, "QRM2038E The option 'MAXMIGRATORS 99' of the client option set on "
                              "the server is not valid and was ignored."))
        << log;
    // An invalid item raises the code to 12, while the capped transaction limit is a warning and
    // gives 8.
    EXPECT_EQ(GlobalRC::Instance()->get(), 12);
}

// ---- Records and the verb exchange --------------------------------------------------------

TEST_F(ServerOptionsTest, RecordsSpanVerbsAndComeInTheServersCodeSet) {
    session->sessSetUint8(10, 22);                      // EBCDIC
    // Just the value text is in the server's code set; the length, id and flag of the record stay
    // binary.
    peer.addOptQryResp(record(486, false, "\xF1\xF2")); // "12"
    peer.addOptQryResp(record(488, false, "\xF7"));     // "7"
    peer.addEndTxn(VOTE_COMMIT, 0);
    ASSERT_EQ(optSendQuery(session), 0);
    EXPECT_EQ(opts->maxmigrators, 12u);
    EXPECT_EQ(opts->maxcandprocs, 7u);
    // Both reply verbs and the closing one were consumed, so the query keeps reading until the end
    // of the transaction.
    EXPECT_EQ(peer.pending(), 0u);
    ASSERT_EQ(peer.sent.size(), 2u); // BeginTxn, OptQry
    EXPECT_EQ(sessVerbCode(peer.sent[1].data()), VERB_OPT_QRY);
    EXPECT_EQ(peer.sent[1].size(), 16u);
}

TEST_F(ServerOptionsTest, BrokenRecordsEndTheirAreaOnly) {
    // The id bytes 01 E6 are 486, a valid option, so the length alone makes this record unusable.
    // A length of 3 cannot even cover the header.
    Bytes shortLength = {0x00, 0x03, 0x01, 0xE6, 0x00};     // length below 5
    Bytes pastTheEnd = {0x00, 0x40, 0x01, 0xE6, 0x00, '9'}; // 64 bytes claimed
    peer.addOptQryResp(cat({record(486, false, "3"), shortLength, record(488, false, "9")}));
    peer.addOptQryResp(cat({pastTheEnd}));
    peer.addOptQryResp(cat({record(488, false, "4"), {0x00, 0x05}})); // trailing 2 bytes
    peer.addEndTxn(VOTE_COMMIT, 0);
    // Broken records are not an error of the query: it drops the rest of that area, goes on with
    // the next verb and still returns 0.
    ASSERT_EQ(optSendQuery(session), 0);
    EXPECT_EQ(opts->maxmigrators, 3u);
    // The 4 comes from the third verb, where the good record is applied before the two stray bytes
    // are met.
    EXPECT_EQ(opts->maxcandprocs, 4u); // the 9 after the broken record was never read
    EXPECT_EQ(peer.pending(), 0u);
}

TEST_F(ServerOptionsTest, ValuesUpToTheBufferAreHandledLongerOnesSkipped) {
    // The longest value that is passed on has 3584 bytes; one byte more and the item is skipped.
    const std::string fits(3584, 'a'), tooLong(3585, 'b');
    ASSERT_EQ(push(cat({record(309, true, fits), record(307, true, tooLong)})), 0);
    std::string t = trace();
    EXPECT_TRUE(contains(t, "calling optApplyServerOption(): item(309) string(" + fits + ")"));
    EXPECT_TRUE(contains(t, "value of item(307) has 3585 bytes; item skipped")) << t.size();
    // A skipped item never reaches the apply step, so it leaves no result line.
    EXPECT_EQ(tracedRc(307), -1);
    // The statement "PRESCHEDULECMD " and 3584 bytes does not fit: refused.
    EXPECT_EQ(tracedRc(309), OPT_RC_INVALID);
}

TEST_F(ServerOptionsTest, VerbErrorsEndTheQueryWithTheirCode) {
    {
        SCOPED_TRACE("no option set for the node");
        // Each block has a peer of its own, so replies left unread in one cannot reach the next.
        // The option object is shared, and values carry over from block to block.
        VerbTestPeer p;
        session->sessSetVerbLink(&p);
        p.addEndTxn(VOTE_ABORT, 2);
        EXPECT_EQ(optSendQuery(session), 2);
    }
    {
        SCOPED_TRACE("items before an abort stay applied");
        VerbTestPeer p;
        session->sessSetVerbLink(&p);
        p.addOptQryResp(record(486, false, "8"));
        p.addEndTxn(VOTE_ABORT, 17);
        EXPECT_EQ(optSendQuery(session), 17);
        // An abort does not roll anything back: each record is applied as it is read.
        EXPECT_EQ(opts->maxmigrators, 8u);
    }
    {
        SCOPED_TRACE("a failing send");
        VerbTestPeer p;
        session->sessSetVerbLink(&p);
        p.addOptQryResp(record(486, false, "9"));
        p.failNextSend(-50);
        EXPECT_EQ(optSendQuery(session), -50);
        // The send fails before the query reads any reply, so the record with the 9 is still
        // queued.
        EXPECT_EQ(p.pending(), 1u); // nothing was received
        // This 8 is left over from the block before.
        EXPECT_EQ(opts->maxmigrators, 8u);
    }
    {
        SCOPED_TRACE("a verb out of sequence");
        VerbTestPeer p;
        session->sessSetVerbLink(&p);
        p.addOptQryResp(record(486, false, "4"));
        // A bare four-byte verb with code 0x77 arrives where another reply or the end of the
        // transaction is expected.
        p.addVerb({0x00, 0x04, 0x77, VERB_MAGIC});
        EXPECT_EQ(optSendQuery(session), CU_RC_PROTOCOL);
        EXPECT_EQ(opts->maxmigrators, 4u);
    }
    {
        SCOPED_TRACE("a failing receive");
        VerbTestPeer p;
        session->sessSetVerbLink(&p);
        // With nothing queued, the peer itself fails the receive with -50.
        EXPECT_EQ(optSendQuery(session), -50); // no reply queued
    }
    // The last local peer is gone by now, so the link is set back to the fixture's peer before
    // TearDown deletes the session.
    session->sessSetVerbLink(&peer);
}

TEST_F(ServerOptionsTest, ASessionWithoutOptionsIsRefused) {
    Sess_o *bare = new_SessionObject(nullptr, 0);
    ASSERT_NE(bare, nullptr);
    bare->sessSetVerbLink(&peer);
    EXPECT_EQ(optSendQuery(bare), OPT_RC_BAD_ARG);
    // The check for options comes before the first send, so the server never sees a transaction
    // begin.
    EXPECT_TRUE(peer.sent.empty());
    // TearDown deletes just the fixture's own session, so this one has to be deleted here.
    delete_SessionObject(bare);
}

} // namespace
