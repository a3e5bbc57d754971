// The mail-server database driver against the recording plug-in loaded
// through the plug-in table: the records it hands over byte by byte, the
// operations' results and messages, and the translation of the plug-in's
// messages into the backup and restore callbacks.
#include "taskstatus/maildb_driver.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "backup/txn_block.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "taskstatus/maildb_records.h"
#include "taskstatus/tests/driver_test_support.h"

using namespace drivertest;
using namespace velqrec;

namespace {

// Gives the control of the recording plug-in, found by its library and symbol names. The tests
// call it after RUN_WITH_PLUGINS, which puts the plug-in where the driver looks for it.
plugrec::Control *maildb() {
    return recorder("libPiMaildb.so", "vudMaildbPluginControl");
}

// A callback record of the plug-in, with the handles it needs.
struct CallbackIn {
    // Both records start zeroed, so a field that a test leaves alone reaches the callback as 0: no
    // result, no name, no message.
    uint8_t in[CB_IN_SIZE] = {};
    uint8_t out[CB_OUT_SIZE] = {};
    std::vector<uint32_t> handles;
    // Direction 1 is the backup side and 2 the restore side. The context field carries the
    // object's handle, which is how VelqCallback gets from a bare record back to the driver
    // object.
    CallbackIn(velqObject_t *obj, uint32_t direction, uint32_t type) {
        piRecPut32(in, CB_DIRECTION, direction);
        piRecPut32(in, CB_TYPE, type);
        piRecPut32(in, CB_CONTEXT, handleOf(obj));
    }
    // A pointer does not fit a 32-bit record field, so it is registered and its handle written
    // instead. The handle is remembered for release; what it refers to has to stay alive until
    // run() has returned.
    uint32_t handleOf(void *p) {
        uint32_t h = piRecHandle(p);
        handles.push_back(h);
        return h;
    }
    ~CallbackIn() {
        for (uint32_t h : handles)
            piRecRelease(h);
    }
    // Runs VelqCallback; the abort flag.
    uint32_t run() {
        // The callback's own return value is ignored: its answer is in the out record, whose first
        // 16-bit word must be 1 and whose abort word is 1 when the plug-in is to stop.
        VelqCallback(in, out);
        EXPECT_EQ(1, piRecGet16(out, 0));
        return piRecGet32(out, CB_OUT_ABORT);
    }
};

// No plug-ins are set up here, so creation has to fail. rc starts at 0 to prove that the 4004 is
// written by new_VelqObject and is not a leftover.
TEST(MaildbDriver, WithoutAPluginOfItsTypeThereIsNoObject) {
    OptionSession s;
    int rc = 0;
    EXPECT_EQ(nullptr, new_VelqObject(s.session, nullptr, &rc));
    EXPECT_EQ(4004, rc);
}

// Fills the option fields with texts of different lengths, creates one object and reads the
// recorded init record at literal offsets. The numbers are written out instead of taken from the
// named constants, so a shifted constant shows up as a failure.
TEST(MaildbDriver, InitialisationRecordByItsOffsets) {
    RUN_WITH_PLUGINS();
    OptionSession s;
    snprintf(s.opts->dsDir, sizeof s.opts->dsDir, "/opt/velmar/zim/client/ba/bin/");
    snprintf(s.opts->logDir, sizeof s.opts->logDir, "/var/log/zim");
    snprintf(s.opts->errorlogname, sizeof s.opts->errorlogname, "/var/log/zim/error.log");
    snprintf(s.opts->tracefile, sizeof s.opts->tracefile, "/tmp/trace.out");
    snprintf(s.opts->traceflags, sizeof s.opts->traceflags, "all");
    s.opts->tracemax = 777;
    plugrec::Control *c = maildb();
    ASSERT_NE(nullptr, c);
    int rc = -1;
    velqObject_t *obj = new_VelqObject(s.session, "/etc/zim/velq.opt", &rc);
    ASSERT_NE(nullptr, obj);
    EXPECT_EQ(0, rc);
    // The recording plug-in hands out 0x5E55 as its session. The driver has to keep it, because
    // the open record must carry the same value at offset 4.
    EXPECT_EQ(0x5E55u, obj->pluginSession);
    auto init = c->callsOf("init");
    ASSERT_EQ(1u, init.size());
    const auto &r = init[0].in;
    ASSERT_EQ(6940u, r.size());
    EXPECT_EQ(1, u16(r, 0));
    EXPECT_EQ(6, u16(r, 2));
    EXPECT_EQ(2, u16(r, 4));
    EXPECT_EQ(2, u16(r, 6));
    EXPECT_NE(0u, u32(r, 8)); // the object's handle, given back to the callback
    EXPECT_NE(0u, u32(r, 12));
    EXPECT_EQ("/opt/velmar/zim/client/ba/bin/", text(r, 16, 1280));
    EXPECT_EQ("", text(r, 1296, 1280));
    EXPECT_EQ("/var/log/zim", text(r, 2576, 1280));
    EXPECT_EQ("/var/log/zim/error.log", text(r, 3856, 256));
    EXPECT_EQ("/tmp/trace.out", text(r, 4112, 1280));
    EXPECT_EQ("SERVICE", text(r, 5392, 256));
    EXPECT_EQ("/etc/zim/velq.opt", text(r, 5648, 1280));
    EXPECT_EQ(777u, u32(r, 6928));
    EXPECT_NE(0u, u32(r, 6936));
    // Each pair is an offset and a length in which data may stand. The directory at 16 has 30
    // characters and gets 40 bytes of room; the last pair, 6928 and 12, reaches exactly to the
    // record's end at 6940.
    onlyFields(r, {{0, 16}, {16, 40}, {2576, 20}, {3856, 30}, {4112, 20}, {5392, 10},
                   {5648, 20}, {6928, 12}});
    delete_VelqObject(obj);
    EXPECT_EQ(1u, c->callsOf("terminate").size());
}

// Runs open, begin query, send, receive and close on one object, in that order. The hook is
// replaced before each step, because handles in a record are resolved inside the hook, while the
// call is still running and the memory behind them is still there.
TEST(MaildbDriver, OperationRecordsByTheirOffsets) {
    RUN_WITH_PLUGINS();
    OptionSession s;
    plugrec::Control *c = maildb();
    int rc = -1;
    velqObject_t *obj = new_VelqObject(s.session, nullptr, &rc);
    ASSERT_NE(nullptr, obj);

    // During the call the message buffer is reachable and zeroed.
    bool bufferSeen = false;
    c->hook = [&](const std::string &entry, uint8_t *in, uint8_t *out, void *) {
        if (entry == "open") {
            // The record holds only a handle for the message buffer, so it has to be resolved
            // before use. Looking at the first and the last byte shows that the buffer has its
            // full MSG_BUFFER_SIZE and does not start with old text.
            char *buffer = static_cast<char *>(c->resolve(piRecGet32(in, OPEN_IN_MSG_BUFFER)));
            bufferSeen = buffer != nullptr && buffer[0] == 0 && buffer[MSG_BUFFER_SIZE - 1] == 0;
        }
        if (entry == "close")
            piRecPut32(out, RESULT_WORD, 33);
        return 0;
    };
    // The old text is there to show that a successful call empties the caller's message; without
    // it an untouched buffer could pass for a cleared one.
    char message[64] = "old";
    EXPECT_EQ(0, velqOpen(obj, sizeof message, message));
    EXPECT_TRUE(bufferSeen);
    EXPECT_STREQ("", message);
    EXPECT_EQ(1u, obj->isOpen);
    auto open = c->callsOf("open")[0].in;
    ASSERT_EQ(1296u, open.size());
    EXPECT_EQ(1, u16(open, 0));
    EXPECT_EQ(0x5E55u, u32(open, 4));
    // Apart from the version and the session in the first 8 bytes, only the message buffer's
    // handle is set, in the last 4 of the 1296 bytes.
    onlyFields(open, {{0, 8}, {1292, 4}});

    // The path is longer than the driver passes on: of the 300 characters the plug-in must see the
    // first 256, still properly terminated, since the hook reads it as a C string.
    std::string longPath(300, 'p');
    nfDate date;
    dsDate_t d{2026, 12, 17, 9, 30, 5};
    dateDsdateToNfdate(&d, &date);
    int names = 0;
    std::string seenPath;
    c->hook = [&](const std::string &entry, uint8_t *in, uint8_t *, void *) {
        if (entry == "beginQuery") {
            const char *p = static_cast<const char *>(c->resolve(piRecGet32(in, BQ_DB_PATH)));
            seenPath = p ? p : "";
            EXPECT_EQ(&names, c->resolve(piRecGet32(in, BQ_NAMES)));
        }
        return 0;
    };
    EXPECT_EQ(0, velqBeginQuery(obj, 3, 11, 12, sizeof message, message, &names,
                                longPath.c_str(), &date, 13, 14, 15));
    EXPECT_EQ(std::string(256, 'p'), seenPath);
    auto bq = c->callsOf("beginQuery")[0].in;
    ASSERT_EQ(60u, bq.size());
    EXPECT_EQ(2, u16(bq, 0));
    EXPECT_EQ(3u, u32(bq, 8));
    EXPECT_EQ(11u, u32(bq, 12));
    EXPECT_EQ(12u, u32(bq, 16));
    // The date is packed from offset 24: the year as a 16-bit number, then month, day, hour,
    // minute and second in one byte each, at 26 to 30.
    EXPECT_EQ(2026, u16(bq, 24));
    EXPECT_EQ((std::vector<uint8_t>{12, 17, 9, 30, 5}),
              std::vector<uint8_t>(bq.begin() + 26, bq.begin() + 31));
    EXPECT_EQ(13u, u32(bq, 36));
    EXPECT_EQ(14u, u32(bq, 40));
    EXPECT_EQ(15u, u32(bq, 44));
    EXPECT_NE(0u, u32(bq, 48));
    // The ranges leave out bytes 2 and 3 and the last four, 56 to 59, which have to stay zero.
    onlyFields(bq, {{0, 2}, {4, 52}});

    std::string seenName;
    // For send, the hook's last argument is the callback that the driver passes along. It must be
    // VelqCallback itself, not the caller's callback, because the plug-in's messages have to be
    // translated first.
    c->hook = [&](const std::string &entry, uint8_t *in, uint8_t *, void *cb) {
        if (entry == "send") {
            seenName = static_cast<const char *>(c->resolve(piRecGet32(in, SEND_NAME)));
            EXPECT_EQ(reinterpret_cast<void *>(VelqCallback), cb);
        }
        return 0;
    };
    int backupData = 0;
    EXPECT_EQ(0, velqSend(obj, 7, "/db/mail.nsf", &backupData, sizeof message, message, 99));
    EXPECT_EQ("/db/mail.nsf", seenName);
    auto send = c->callsOf("send")[0].in;
    ASSERT_EQ(28u, send.size());
    EXPECT_EQ(1, u16(send, 0));
    EXPECT_EQ(7u, u32(send, 8));
    EXPECT_EQ(99u, u32(send, 20));

    // Receive: the texts are handed only when they are not empty.
    const char *texts[4] = {"", "second text", nullptr, "fourth"};
    const uint32_t values[4] = {21, 22, 23, 24};
    const uint32_t values2[3] = {31, 32, 33};
    std::vector<std::string> seenTexts;
    c->hook = [&](const std::string &entry, uint8_t *in, uint8_t *, void *) {
        if (entry == "recv")
            for (int i = 0; i < 4; ++i) {
                const char *t = static_cast<const char *>(c->resolve(piRecGet32(in, RECV_TEXTS + 4 * i)));
                seenTexts.push_back(t ? t : "(none)");
            }
        return 0;
    };
    EXPECT_EQ(0, velqRecv(obj, 2, "/db/a", "/db/b", nullptr, sizeof message, message, values,
                          &date, 41, texts, values2));
    EXPECT_EQ((std::vector<std::string>{"(none)", "second text", "(none)", "fourth"}), seenTexts);
    auto recv = c->callsOf("recv")[0].in;
    ASSERT_EQ(84u, recv.size());
    EXPECT_EQ(3, u16(recv, 0));
    EXPECT_EQ(2u, u32(recv, 8));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(21u + i, u32(recv, 12 + 4 * i));
    EXPECT_EQ(0u, u32(recv, 36)); // no backup data
    EXPECT_EQ(41u, u32(recv, 40));
    EXPECT_EQ(2026, u16(recv, 48));
    // The four text handles stand at 56, 60, 64 and 68. Entries 0 and 2 were empty and null, so 56
    // and 64 hold 0. The three words of values2 follow at 72 and end the record at 84.
    EXPECT_EQ(0u, u32(recv, 56));
    EXPECT_EQ(0u, u32(recv, 64));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(31u + i, u32(recv, 72 + 4 * i));

    // Close gives the out-record's result word when the call succeeded.
    c->hook = [&](const std::string &entry, uint8_t *, uint8_t *out, void *) {
        if (entry == "close")
            piRecPut32(out, RESULT_WORD, 33);
        return 0;
    };
    // The plug-in's close returned 0, so the 33 can only come from the out record's result word.
    EXPECT_EQ(33, velqClose(obj));
    EXPECT_EQ(0u, obj->isOpen);
    delete_VelqObject(obj);
}

// The hook writes a text into the driver's buffer and fails with 7. The code has to come back
// unchanged, the text has to reach the caller, and the object must not count as open.
TEST(MaildbDriver, AFailingOperationHandsItsMessageToTheCaller) {
    RUN_WITH_PLUGINS();
    OptionSession s;
    plugrec::Control *c = maildb();
    int rc = -1;
    velqObject_t *obj = new_VelqObject(s.session, nullptr, &rc);
    ASSERT_NE(nullptr, obj);
    c->hook = [&](const std::string &entry, uint8_t *in, uint8_t *, void *) {
        if (entry != "open")
            return 0;
        char *buffer = static_cast<char *>(c->resolve(piRecGet32(in, OPEN_IN_MSG_BUFFER)));
        strcpy(buffer, "database server not reachable");
        return 7;
    };
    // Room for 8 characters and the terminator: "database server not reachable" arrives as
    // "database".
    char message[9];
    EXPECT_EQ(7, velqOpen(obj, sizeof message, message));
    EXPECT_STREQ("database", message); // cut to the caller's length
    EXPECT_EQ(0u, obj->isOpen);
    delete_VelqObject(obj);
}

// With kind 4 the driver itself makes the restore callbacks from the answer of the receive call.
// No message buffer, values, date or texts are given, so these null arguments have to be accepted
// too.
TEST(MaildbDriver, ReceiveOfKindFourReportsEachObject) {
    RUN_WITH_PLUGINS();
    OptionSession s;
    plugrec::Control *c = maildb();
    int rc = -1;
    velqObject_t *obj = new_VelqObject(s.session, nullptr, &rc);
    ASSERT_NE(nullptr, obj);
    RestoreRecorder calls;
    rCallBackData record{};
    velqSetRCallback(obj, RestoreRecorder::callback, &calls, &record);
    // Setting the restore callback also sets the function handed to the plug-in. The caller's
    // callback and record stay on the driver's side.
    EXPECT_EQ(reinterpret_cast<void *>(VelqCallback), obj->pluginCallback);
    c->hook = [&](const std::string &entry, uint8_t *, uint8_t *out, void *) {
        if (entry == "recv")
            piRecPut32(out, RECV_OUT_COUNT, 2);
        return 0;
    };
    EXPECT_EQ(0, velqRecv(obj, 4, "a", "b", nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr,
                          nullptr));
    // A count of 2 gives one 1 at the start, the pair 2 and 3 for each of the two objects, and one
    // 9 at the end.
    EXPECT_EQ((std::vector<int>{1, 2, 3, 2, 3, 9}), calls.codes());

    // A failure with a message: its text becomes the record's message and
    // the answer to code 88 the result.
    calls = RestoreRecorder{};
    calls.answer = 101;
    c->hook = [&](const std::string &entry, uint8_t *in, uint8_t *, void *) {
        if (entry != "recv")
            return 0;
        strcpy(static_cast<char *>(c->resolve(piRecGet32(in, RECV_MSG_BUFFER))), "no space");
        return 12;
    };
    // The plug-in failed with 12, but the caller sees 101, the answer to code 88. After the
    // failure neither the object pairs nor the closing 9 are reported.
    EXPECT_EQ(101, velqRecv(obj, 4, "a", "b", nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr,
                            nullptr));
    EXPECT_EQ((std::vector<int>{1, 88}), calls.codes());
    EXPECT_EQ("no space", calls.messages[1]);
    // The record's message is set only while the callback runs and is cleared again afterwards.
    EXPECT_EQ(nullptr, record.messageText);
    delete_VelqObject(obj);
}

// Calls VelqCallback directly with hand-made records, first for the backup side and then for the
// restore side. The plug-in is needed only to create the object; none of its operations run.
TEST(MaildbDriver, PluginMessagesBecomeCallbacks) {
    RUN_WITH_PLUGINS();
    OptionSession s;
    int rc = -1;
    velqObject_t *obj = new_VelqObject(s.session, nullptr, &rc);
    ASSERT_NE(nullptr, obj);

    // Backup side.
    BackupRecorder backup;
    TxnBlock txn{};
    txn.fileSpec = fmNewFileSpec("/db", "/dir", "/old");
    obj->backupTxn = &txn;
    velqSetCallback(obj, BackupRecorder::callback);
    velqSetCBData(obj, &backup);
    {
        // An end message with result 1319 and no name gives code 65 alone, lets the plug-in go on
        // and sets the transaction type to 5.
        CallbackIn cb(obj, 1, 6);
        piRecPut32(cb.in, CB_RESULT, 1319);
        EXPECT_EQ(0u, cb.run());
        EXPECT_EQ((std::vector<int>{65}), backup.codes);
        EXPECT_EQ(5, txn.txnType);
    }
    backup.codes.clear();
    {
        // With a name and result 0 the same type gives 68, 69 and 65. The name is split: only its
        // last part, "/anna.nsf", may land in the file spec's ll, not the directories before it.
        char name[] = "/mail/users/anna.nsf";
        CallbackIn cb(obj, 1, 6);
        piRecPut32(cb.in, CB_NAME, cb.handleOf(name));
        piRecPut64(cb.in, CB_BYTES, 4096);
        backup.answer = 101;
        backup.answerCode = 68;
        EXPECT_EQ(1u, cb.run()); // the answer to 68 decides
        EXPECT_EQ((std::vector<int>{68, 69, 65}), backup.codes);
        EXPECT_NE(nullptr, strstr(txn.fileSpec->ll, "anna.nsf")) << txn.fileSpec->ll;
        EXPECT_EQ(nullptr, strstr(txn.fileSpec->ll, "users"));
        EXPECT_EQ(4096u, txn.bytesTotal);
    }
    backup = BackupRecorder{};
    // Progress: the first report carries everything so far, the next the
    // difference; 140 lets the plug-in go on, anything else stops it.
    std::vector<uint64_t> increments;
    std::vector<double> times;
    struct Capture {
        std::vector<uint64_t> *inc;
        std::vector<double> *times;
        int answer;
    } capture{&increments, &times, 140};
    // The callback is a plain function pointer, so the lambda may capture nothing; its state comes
    // in through the user pointer. The block is read as a _TimerMsg only for code 67.
    obj->backupCallback = [](int code, void *block, void *user) {
        auto *c = static_cast<Capture *>(user);
        if (code == 67) {
            c->inc->push_back(static_cast<_TimerMsg *>(block)->timerBytes);
            c->times->push_back(static_cast<_TimerMsg *>(block)->timerMicroseconds);
        }
        return c->answer;
    };
    obj->cbData = &capture;
    // The driver takes differences against this field. From 0, the totals 1000, 1500 and 4000 give
    // 1000, 500 and 2500; an old total left here would spoil the first increment.
    obj->bytesReported = 0;
    for (uint64_t processed : {1000u, 1500u, 4000u}) {
        CallbackIn cb(obj, 1, 0);
        piRecPut64(cb.in, CB_BYTES, processed);
        EXPECT_EQ(0u, cb.run());
    }
    EXPECT_EQ((std::vector<uint64_t>{1000, 500, 2500}), increments);
    EXPECT_EQ(3000000.0, times[0]);
    capture.answer = 101;
    {
        CallbackIn cb(obj, 1, 0);
        piRecPut64(cb.in, CB_BYTES, 5000);
        EXPECT_EQ(1u, cb.run());
    }
    // The file spec belongs to the test, not to the object, and is freed only after the last
    // backup message has used it.
    fmDeleteFileSpec(txn.fileSpec);

    // Restore side.
    RestoreRecorder restore;
    Attrib attrib{};
    rCallBackData record{};
    // The size from a message is stored through this pointer, so it is set before the first
    // restore message arrives.
    record.attrib = &attrib;
    velqSetRCallback(obj, RestoreRecorder::callback, &restore, &record);
    // Each row is one message and the callback codes it must produce. Type 6 with result 0 gives
    // 3, but with result 9 and a text it gives 4 and then 88; type 2 turns its text into 88 alone.
    struct Case {
        uint32_t type;
        uint32_t result;
        const char *message;
        std::vector<int> codes;
        uint32_t abort;
    } cases[] = {
        {4, 0, nullptr, {1}, 0},
        {3, 0, nullptr, {2}, 0},
        {6, 0, nullptr, {3}, 0},
        {6, 9, "disk full", {4, 88}, 0},
        {2, 0, "half way", {88}, 0},
        {5, 0, nullptr, {}, 0}, // a type it does not know: trace only
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.type);
        restore = RestoreRecorder{};
        CallbackIn cb(obj, 2, k.type);
        piRecPut32(cb.in, CB_RESULT, k.result);
        piRecPut64(cb.in, CB_SIZE, 77);
        std::string message = k.message ? k.message : "";
        if (k.message)
            piRecPut32(cb.in, CB_MESSAGE, cb.handleOf(&message[0]));
        EXPECT_EQ(k.abort, cb.run());
        EXPECT_EQ(k.codes, restore.codes());
        if (k.message && !restore.messages.empty()) {
            EXPECT_EQ(k.message, restore.messages.back());
        }
        EXPECT_EQ(nullptr, record.messageText);
    }
    EXPECT_EQ(77u, attrib.objSize);
    // The object's name stays the record's after the call, whatever becomes
    // of the plug-in's text.
    {
        // The name is overwritten only after the callback's record and its handles are gone. If
        // the driver had kept the plug-in's pointer, srcFsName would now read as a row of x.
        std::string name = "/mail/users/bert.nsf";
        {
            CallbackIn cb(obj, 2, 3);
            piRecPut32(cb.in, CB_NAME, cb.handleOf(&name[0]));
            cb.run();
        }
        std::fill(name.begin(), name.end(), 'x');
        ASSERT_NE(nullptr, record.srcFsName);
        EXPECT_STREQ("/mail/users/bert.nsf", record.srcFsName);
    }
    restore = RestoreRecorder{};
    {
        CallbackIn cb(obj, 2, 6);
        piRecPut32(cb.in, CB_RESULT, 9);
        piRecPut64(cb.in, CB_BYTES, 12);
        cb.run();
        // A failed end gives two callbacks even without a text. The first carries code 4, the
        // plug-in's result 9 and the 12 bytes from the record.
        ASSERT_EQ(2u, restore.calls.size());
        EXPECT_EQ((RestoreCall{4, 9, 12, 1}), restore.calls[0]);
    }
    delete_VelqObject(obj);
}

} // namespace
