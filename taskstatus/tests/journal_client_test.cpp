// The journal client over real FIFOs against a small daemon of the test's
// own: a thread that reads the daemon's well-known pipe and its session pipe
// and answers into the response pipes that requests name.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fileio/file_spec.h"
#include "foundation/fifo.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "session/comm_object.h"
#include "taskstatus/journal_client.h"
#include "taskstatus/journal_pipe.h"
#include "testing/isolated_rerun.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The copy goes through memcpy because a field's address in the byte vector need not be aligned
// for its type. The value is taken in the machine's own byte order, the order in which put32
// writes it. There is no bounds check, so a test asserts the message size before it reads a field.
uint32_t get32(const Bytes &m, size_t at) {
    uint32_t v;
    memcpy(&v, m.data() + at, 4);
    return v;
}
uint16_t get16(const Bytes &m, size_t at) {
    uint16_t v;
    memcpy(&v, m.data() + at, 2);
    return v;
}
void put32(Bytes &m, size_t at, uint32_t v) {
    memcpy(m.data() + at, &v, 4);
}
// Reads up to the first zero byte, so the text must end inside the message. Where strings lie side
// by side without a zero between them, as in a notice, this gives them joined: "/home", "SRV" and
// "NODE" come back as "/homeSRVNODE".
std::string textAt(const Bytes &m, size_t at) {
    return std::string(reinterpret_cast<const char *>(m.data() + at));
}

// The header is the total length in bytes 0 to 3 and the verb in byte 4, so length must be at
// least 5. The rest stays zero, and callers rely on that: a result field they leave alone reads as
// 0, and a name copied in without its terminator is still ended.
Bytes message(uint32_t length, uint8_t verb) {
    Bytes m(length, 0);
    put32(m, 0, length);
    m[4] = verb;
    return m;
}

// A QueryObjResp: action, entry type, object time, hit count and a name
// (none for entry type 0).
Bytes queryAnswer(uint32_t action, uint32_t entryType, uint32_t objectTime = 0,
                  uint32_t hits = 0, const std::string &name = "") {
    // The name starts at offset 28 and three zero bytes follow it, which makes the fixed part 31.
    // "/jnltest/a" has 10 characters, so the message is 41 bytes and the name's end is at offset
    // 38. With entry type 0 the name argument is ignored and the length is exactly 31.
    Bytes m = message(static_cast<uint32_t>(31 + (entryType ? name.size() : 0)),
                      JNL_VERB_QUERYOBJ_RESP);
    put32(m, 8, action);
    put32(m, 12, entryType);
    put32(m, 20, objectTime);
    put32(m, 24, hits);
    if (entryType)
        memcpy(m.data() + 28, name.data(), name.size());
    return m;
}

// A QueryIncNeededResp with a count and a directory name (may be empty).
Bytes expireAnswer(uint32_t count, const std::string &name) {
    // The fixed part is 15: 12 bytes before the name and three zero bytes after it. "/jnltest/d1"
    // has 11 characters and gives 26 bytes; an empty name gives 15.
    Bytes m = message(static_cast<uint32_t>(15 + name.size()), JNL_VERB_QUERYINCNEEDED_RESP);
    put32(m, 8, count);
    memcpy(m.data() + 12, name.data(), name.size());
    return m;
}

// Joins messages so that one write delivers them together. The client then has to split them by
// their length fields, since the pipe keeps no boundary between them.
Bytes concat(const std::vector<Bytes> &parts) {
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Takes over a message from one of the jnlBuild calls, copies as many bytes as its own length
// field says and frees it. A null message, which is how a build reports failure, becomes an empty
// vector and so fails the size checks.
Bytes owned(uint8_t *m) {
    Bytes b;
    if (m != nullptr) {
        uint32_t len;
        memcpy(&len, m, 4);
        b.assign(m, m + len);
        VUD_FREE(m);
    }
    return b;
}

// Writes bytes into the FIFO at path (opened for writing, then closed).
bool writeTo(const std::string &path, const Bytes &bytes) {
    // With O_NONBLOCK, opening a FIFO that no one reads fails at once with ENXIO. A blocking open
    // would hang the daemon's thread whenever a client had already closed its response pipe.
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    // A nonblocking write may take only part of a large message, so anything short of the full
    // size counts as failure.
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
}

// The daemon: FIFOs in its own directory, every message received recorded
// with the pipe it came by, answers from the test's handler.
class FakeDaemon {
public:
    struct Received {
        std::string pipe; // "wellknown" or "session"
        Bytes bytes;
    };
    // The answer to a message (empty: none) and the pipe it goes to (empty:
    // the name at offset 8 of the message).
    using Handler = std::function<Bytes(const Received &, std::string &to)>;

    // The FIFOs exist and are open before the thread starts and before the constructor returns, so
    // a client can sign on straight away. O_RDWR makes the daemon both reader and writer: a
    // client's open for writing finds a reader, and poll does not report a hang-up when the last
    // client closes its end.
    explicit FakeDaemon(const std::string &dir) : dir_(dir) {
        wellKnown_ = dir + "/daemon.pipe";
        session_ = dir + "/session.pipe";
        mkfifo(wellKnown_.c_str(), 0600);
        mkfifo(session_.c_str(), 0600);
        wkFd_ = open(wellKnown_.c_str(), O_RDWR | O_NONBLOCK);
        sessionFd_ = open(session_.c_str(), O_RDWR | O_NONBLOCK);
        handler_ = [this](const Received &r, std::string &) { return standardAnswer(r); };
        thread_ = std::thread([this] { run(); });
    }
    // The thread is joined before the descriptors are closed, as it polls and reads them without
    // holding the lock. It notices stop_ after its current poll, which lasts at most 20 ms, or
    // after the messages it is handling.
    ~FakeDaemon() {
        stop_ = true;
        thread_.join();
        if (wkFd_ >= 0)
            close(wkFd_);
        if (sessionFd_ >= 0)
            close(sessionFd_);
        unlink(wellKnown_.c_str());
        unlink(session_.c_str());
    }
    // The thread copies the handler out and runs the copy unlocked, so the previous handler may
    // still be running when this returns. The last handler also stays in place until TearDown ends
    // the daemon, after the test's locals are gone. Handlers must therefore touch locals captured
    // by reference only for verbs that can no longer arrive by then.
    void setHandler(Handler h) {
        std::lock_guard<std::mutex> l(lock_);
        handler_ = std::move(h);
    }
    // Gives a copy made under the lock, so a test can walk it while the daemon's thread goes on
    // appending.
    std::vector<Received> received() {
        std::lock_guard<std::mutex> l(lock_);
        return received_;
    }
    // Waits up to two seconds for count messages of the verb.
    std::vector<Received> awaitVerb(uint8_t verb, size_t count) {
        // 200 rounds of 10 ms make the two seconds. Running out of time is not reported: the
        // result simply holds fewer messages than asked for, so callers check its size. It can
        // also hold more.
        for (int i = 0; i < 200 && receivedOf(verb).size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return receivedOf(verb);
    }
    // Keeps the order of arrival and mixes both pipes; the pipe field tells them apart. It takes
    // the lock through received(), and std::mutex is not recursive, so it must not be called with
    // lock_ held.
    std::vector<Received> receivedOf(uint8_t verb) {
        std::vector<Received> out;
        for (auto &r : received())
            if (r.bytes.size() > 4 && r.bytes[4] == verb)
                out.push_back(r);
        return out;
    }
    // Closes the session pipe's read end: the client's next write is severed.
    void severSession() {
        std::lock_guard<std::mutex> l(lock_);
        close(sessionFd_);
        // poll ignores an entry with a negative descriptor, so -1 takes this pipe out of the loop
        // in run() without a special case there. The same value tells reopenSession and the
        // destructor that there is nothing open.
        sessionFd_ = -1;
    }
    // Called while a sign-on is being answered, before the answer goes out, so that the client
    // finds a reader when it opens the session pipe named there. It does nothing while the pipe is
    // still open.
    void reopenSession() {
        std::lock_guard<std::mutex> l(lock_);
        if (sessionFd_ < 0)
            sessionFd_ = open(session_.c_str(), O_RDWR | O_NONBLOCK);
    }
    // With no reader left on the well-known pipe, later sign-ons cannot reach the daemon. There is
    // no counterpart that reopens it, so this lasts for the rest of the test.
    void closeWellKnown() {
        std::lock_guard<std::mutex> l(lock_);
        close(wkFd_);
        wkFd_ = -1;
    }

    // Sign-on accepted with the session pipe; the file system's journal
    // state; pings answered with the ping's code; lock result 5.
    Bytes standardAnswer(const Received &r) {
        switch (r.bytes[4]) {
        case JNL_VERB_SIGNON: {
            reopenSession();
            // 268 bytes are 12 before the pipe name and 256 for the name itself. The result at
            // offset 8 stays 0, which means accepted; SignonRefusedOrMisanswered puts 7 there to
            // refuse.
            Bytes a = message(268, JNL_VERB_SIGNON_RESP);
            strcpy(reinterpret_cast<char *>(a.data() + 12), session_.c_str());
            // Counted before the answer is written, so the count already includes a sign-on by the
            // time jnlSignon returns to the test.
            signons++;
            return a;
        }
        case JNL_VERB_FILESPACEID: {
            Bytes a = message(12, JNL_VERB_FILESPACEID_RESP);
            put32(a, 8, journalInActive);
            return a;
        }
        case JNL_VERB_PING:
            // A short ping has an empty name at offset 8 and so nowhere to send an answer. The
            // default answer repeats the ping's own verb, which the client takes as a sign of
            // life; ReadWithoutAnswerPingsTheDaemon switches to the answer verb to play a silent
            // daemon.
            return textAt(r.bytes, 8).empty() ? Bytes() : message(8, pingAnswerVerb);
        case JNL_VERB_LOCKJOURNAL:
        case JNL_VERB_UNLOCKJOURNAL: {
            Bytes a = message(12, JNL_VERB_LOCKJOURNAL_RESP);
            // Any value other than 0 would do, as long as the test can tell it from a plain
            // success: jnlLock and jnlUnlock must hand back 5, read from this byte.
            a[8] = 5;
            return a;
        }
        default:
            // Notices, PipeClose and CloseSession need no answer. Object queries and expiry
            // queries also end up here unless the test sets a handler for them.
            return {};
        }
    }

    const std::string &wellKnownPath() const { return wellKnown_; }
    const std::string &sessionPath() const { return session_; }
    std::atomic<int> signons{0};
    std::atomic<uint8_t> pingAnswerVerb{JNL_VERB_PING};

private:
    // Does one read and then handles every whole message gathered so far. Bytes left over stay in
    // pending until the next call: if a read brings a 264-byte message and 100 bytes of the next
    // one, the first is handled and the 100 bytes wait. Input beyond the 4096-byte buffer makes
    // poll report the pipe again at once.
    void readFrom(int fd, const char *name, Bytes &pending) {
        uint8_t buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            pending.insert(pending.end(), buf, buf + n);
        while (pending.size() >= 8) {
            uint32_t len;
            memcpy(&len, pending.data(), 4);
            // A length below the 8-byte header cannot be right, and a length of 0 would remove
            // nothing and loop for ever. The start of the next message is then unknown too, so
            // everything pending is dropped.
            if (len < 8) {
                pending.clear();
                break;
            }
            if (pending.size() < len)
                break;
            Received r{name, Bytes(pending.begin(), pending.begin() + len)};
            pending.erase(pending.begin(), pending.begin() + len);
            Handler h;
            {
                std::lock_guard<std::mutex> l(lock_);
                // Recorded before the handler runs. Once a client call has its answer, the request
                // is therefore already in received(), and tests need awaitVerb only for messages
                // that get no answer.
                received_.push_back(r);
                h = handler_;
            }
            std::string to;
            // Runs without the lock, because standardAnswer calls reopenSession, which takes lock_
            // itself and would deadlock. The result of the write below is ignored: a client that
            // has gone away is no error for the daemon.
            Bytes answer = h(r, to);
            if (!answer.empty())
                writeTo(to.empty() ? textAt(r.bytes, 8) : to, answer);
        }
    }
    void run() {
        while (!stop_) {
            pollfd p[2];
            int n = 0;
            {
                // The descriptors are copied under the lock since the test's thread may close or
                // reopen them. poll works on the copies, so a change takes effect in the next
                // round, and that is why tests sleep for 60 ms, three rounds, after severing a
                // pipe.
                std::lock_guard<std::mutex> l(lock_);
                p[0] = {wkFd_, POLLIN, 0};
                p[1] = {sessionFd_, POLLIN, 0};
            }
            // The 20 ms limit bounds how long a stop or a changed descriptor goes unnoticed. A
            // timeout gives 0 and an interrupted call gives -1; both just start another round.
            n = poll(p, 2, 20);
            if (n <= 0)
                continue;
            // The well-known pipe is read first, so when both pipes have input its messages are
            // recorded ahead of the session's. SignonContactAndClose checks that order.
            if (p[0].revents & POLLIN)
                readFrom(p[0].fd, "wellknown", wkPending_);
            if (p[1].revents & POLLIN)
                readFrom(p[1].fd, "session", sessionPending_);
        }
    }

    std::string dir_, wellKnown_, session_;
    // One buffer per pipe, because a message may arrive in pieces and pieces from different pipes
    // must not be joined. Only the daemon's thread uses them, so they need no lock.
    Bytes wkPending_, sessionPending_;
    int wkFd_ = -1, sessionFd_ = -1;
    // Guards the two descriptors, handler_ and received_, which the test's thread and the daemon's
    // thread share. It is never held while a handler runs.
    std::mutex lock_;
    Handler handler_;
    std::vector<Received> received_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Gives each test a temporary directory, options that point the client at a running FakeDaemon,
// and journal support switched on. The client's settings are globals of the process, so TearDown
// has to put back whatever SetUp or a test changed, or the next test would inherit it.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        char tmpl[] = "/tmp/vudjnlXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // Only the name is chosen here. The client makes the directory itself when it first needs
        // a response pipe, which lets tests check that it was made with the right mode, or not
        // made at all.
        pipeDir_ = dir_ + "/pipes";
        options_ = std::make_unique<clientOptions>(ctCLBackup, optionTable, 999, optSharedOptionTable);
        daemon_ = std::make_unique<FakeDaemon>(dir_);
        // The daemon has to exist by now because its path is copied into the options. The client
        // finds the daemon through the global optionsP set next, not through a parameter.
        strcpy(options_->journalpipe, daemon_->wellKnownPath().c_str());
        optionsP = options_.get();
        jnlSetPipeDirForTesting(pipeDir_.c_str());
        jnlSetSupportForTesting(1);
        TEST_JNLINBNPTIMEOUT.set = 1;
        // Deliberately longer than the 1500 ms that ReadValidatesEveryAnswer allows, so a read
        // that waits for a missing body shows up there as too slow. Tests that expect silence
        // lower it to 100.
        TEST_JNLINBNPTIMEOUT.number = 2000;
    }
    void TearDown() override {
        jnlSetSupportForTesting(0);
        jnlSetPipeDirForTesting(nullptr);
        TEST_JNLINBNPTIMEOUT = {};
        TEST_JNLLOCKDURATION = {};
        daemon_.reset();
        // The global pointer is cleared before the options it points to are destroyed, so it never
        // dangles.
        optionsP = nullptr;
        options_.reset();
        system(("rm -rf '" + dir_ + "'").c_str());
    }
    // The response pipes left in the pipe directory.
    std::vector<std::string> leftPipes() {
        std::vector<std::string> out;
        std::string cmd = "ls -A '" + pipeDir_ + "' 2>/dev/null";
        FILE *f = popen(cmd.c_str(), "r");
        char line[512];
        while (f && fgets(line, sizeof line, f))
            out.push_back(line);
        if (f)
            pclose(f);
        return out;
    }
    std::string dir_, pipeDir_;
    std::unique_ptr<clientOptions> options_;
    std::unique_ptr<FakeDaemon> daemon_;
};

TEST_F(JournalTest, WithoutJournalSupportNoPipeIsTouched) {
    jnlSetSupportForTesting(0);
    EXPECT_EQ(nullptr, jnlSignon(nullptr));
    // Three rounds of the daemon's 20 ms poll: long enough for a message sent by mistake to have
    // been recorded before the list is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(daemon_->received().empty());
    struct stat st {};
    EXPECT_NE(0, stat(pipeDir_.c_str(), &st)) << "the pipe directory was made";
    // The users' calls with the null session change nothing either.
    EXPECT_EQ(0, jnlClose(nullptr));
    EXPECT_EQ(0, jnlClose(nullptr, nullptr));
    EXPECT_FALSE(jnlPing(nullptr));
}

TEST_F(JournalTest, SignonContactAndClose) {
    Comm_p *session = jnlSignon(nullptr);
    ASSERT_NE(nullptr, session);
    fileSpec_t *spec = fmNewFileSpec("/srv/hsmvol1", "/dir", "/file");
    // A value the daemon does not answer with, so a contact that succeeds without storing the
    // state is caught.
    jnlFlag state = -1;
    EXPECT_EQ(0, jnlContact(session, nullptr, "SERVER1", "NODEA", spec, 1, &state));
    EXPECT_EQ(journalInActive, state);
    EXPECT_EQ(0, jnlClose(session));
    fmDeleteFileSpec(spec);

    // Sign-on on the well-known pipe: Signon naming the response pipe, then
    // PipeClose for it and CloseSession.
    daemon_->awaitVerb(JNL_VERB_CLOSESESSION, 2);
    auto all = daemon_->received();
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ("wellknown", all[0].pipe);
    // 8 bytes of header and a 256-byte field for the response pipe's name.
    ASSERT_EQ(264u, all[0].bytes.size());
    EXPECT_EQ(JNL_VERB_SIGNON, all[0].bytes[4]);
    std::string respName = textAt(all[0].bytes, 8);
    std::string prefix = pipeDir_ + "/zimjddb.pipe.jnlSignonResp_" + std::to_string(getpid()) + "_";
    EXPECT_EQ(prefix, respName.substr(0, prefix.size()));
    EXPECT_EQ(JNL_VERB_PIPECLOSE, all[1].bytes[4]);
    EXPECT_EQ(respName, textAt(all[1].bytes, 8));
    EXPECT_EQ(JNL_VERB_CLOSESESSION, all[2].bytes[4]);
    EXPECT_EQ(12u, all[2].bytes.size());
    EXPECT_EQ("wellknown", all[2].pipe);

    // Then the session: FileSpaceID for the whole file space, its PipeClose,
    // CloseSession.
    const Bytes &f = all[3].bytes;
    EXPECT_EQ("session", all[3].pipe);
    ASSERT_EQ(JNL_VERB_FILESPACEID, f[4]);
    // The texts start at offset 280 and each ends with a zero byte: "/srv/hsmvol1" takes 280 to
    // 292, "SERVER1" 293 to 300 and "NODEA" 301 to 306. That makes 307 bytes, which is 283 + 12 +
    // 7 + 5.
    ASSERT_EQ(283u + 12 + 7 + 5, f.size());
    EXPECT_NE(std::string::npos, textAt(f, 8).find("/zimjddb.pipe.jnlFsIdResp_"));
    EXPECT_EQ(7, f[264]);
    EXPECT_EQ(uint32_t(isEntireFilespaceIncr), get32(f, 268));
    // Two pairs of offset and length, neither counting the zero bytes between the texts. The file
    // space is at 0 with length 12; server and node together start at 12 and are 7 + 5 = 12 long.
    // The server's own length, 7, is the byte at 264, which is how the two can be separated.
    EXPECT_EQ(0, get16(f, 272));
    EXPECT_EQ(12, get16(f, 274));
    EXPECT_EQ(12, get16(f, 276));
    EXPECT_EQ(12, get16(f, 278));
    EXPECT_EQ("/srv/hsmvol1", textAt(f, 280));
    EXPECT_EQ("SERVER1", textAt(f, 293));
    EXPECT_EQ("NODEA", textAt(f, 301));
    EXPECT_EQ(JNL_VERB_PIPECLOSE, all[4].bytes[4]);
    EXPECT_EQ(JNL_VERB_CLOSESESSION, all.back().bytes[4]);
    EXPECT_EQ("session", all.back().pipe);
    EXPECT_TRUE(leftPipes().empty()) << "response pipes are removed";
}

TEST_F(JournalTest, SignonRefusedOrMisanswered) {
    struct Case {
        const char *name;
        std::function<Bytes()> answer;
    } cases[] = {
        // A refused sign-on is accepted as a message without looking at its
        // pipe name, and the sign-on gives null.
        {"refused", [] {
             Bytes a = message(268, JNL_VERB_SIGNON_RESP);
             put32(a, 8, 7);
             memset(a.data() + 12, 'x', 256);
             return a;
         }},
        {"accepted without a pipe name that ends", [] {
             Bytes a = message(268, JNL_VERB_SIGNON_RESP);
             // Fills all 256 bytes of the name field, so no zero byte ends the name before the
             // message does. The result stays 0, which leaves the name as the only reason to
             // refuse.
             memset(a.data() + 12, 'x', 256);
             return a;
         }},
        {"another verb", [] {
             Bytes a = message(12, JNL_VERB_FILESPACEID_RESP);
             return a;
         }},
        {"a session pipe that is no FIFO", [this] {
             std::string file = dir_ + "/plainfile";
             close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
             Bytes a = message(268, JNL_VERB_SIGNON_RESP);
             strcpy(reinterpret_cast<char *>(a.data() + 12), file.c_str());
             return a;
         }},
    };
    for (const auto &c : cases) {
        // Only the sign-on is answered. Anything else the client sends while it cleans up gets no
        // reply, and the failed sign-on must still remove its response pipe, as checked below.
        daemon_->setHandler([&](const FakeDaemon::Received &r, std::string &) {
            return r.bytes[4] == JNL_VERB_SIGNON ? c.answer() : Bytes();
        });
        EXPECT_EQ(nullptr, jnlSignon(nullptr)) << c.name;
        EXPECT_TRUE(leftPipes().empty()) << c.name;
    }
    // No daemon reading its pipe: no session, at once.
    daemon_->closeWellKnown();
    EXPECT_EQ(nullptr, jnlSignon(nullptr));
}

// Daemon messages are checked whole before any field is used.
TEST_F(JournalTest, ReadValidatesEveryAnswer) {
    auto withName = [](uint8_t verb, uint32_t fixed, size_t at, const std::string &name,
                       int lengthDelta = 0, uint32_t entryType = 1) {
        // With "/fs/abcdef" the right length is 31 + 10 = 41. A lengthDelta of 1 makes it 42 while
        // the name still ends at the same place, so length and name disagree and the message must
        // be refused.
        Bytes m = message(static_cast<uint32_t>(fixed + name.size() + lengthDelta), verb);
        if (verb == JNL_VERB_QUERYOBJ_RESP) {
            put32(m, 8, 4);
            put32(m, 12, entryType);
        }
        if (m.size() >= at + name.size())
            memcpy(m.data() + at, name.data(), name.size());
        return m;
    };
    // 28 + 13 = 41, so the letters run to the last byte. The length would suit a 10-character
    // name, but nothing ends this one.
    Bytes noNul = message(41, JNL_VERB_QUERYOBJ_RESP);
    put32(noNul, 8, 4);
    put32(noNul, 12, 1);
    memset(noNul.data() + 28, 'n', 13);
    Bytes badState = message(12, JNL_VERB_FILESPACEID_RESP);
    // One above 3, the state that a valid case below carries.
    put32(badState, 8, 4);
    Bytes badAction = message(31, JNL_VERB_QUERYOBJ_RESP);
    // One above 23, the last action that jnlActionToStr has a name for.
    put32(badAction, 8, 24);
    struct Case {
        const char *name;
        Bytes bytes;
        int rc;
    } cases[] = {
        {"length 7", [] {
             Bytes m = message(8, JNL_VERB_PING_RESP);
             put32(m, 0, 7);
             return m;
         }(), JNL_RC_PROTOCOL},
        {"length 2352, body never sent", message(8, JNL_VERB_QUERYOBJ_RESP), JNL_RC_PROTOCOL},
        {"a client verb", message(12, JNL_VERB_FILESPACEID), JNL_RC_PROTOCOL},
        {"FileSpaceIDResp", [] {
             Bytes m = message(12, JNL_VERB_FILESPACEID_RESP);
             put32(m, 8, 3);
             return m;
         }(), 0},
        {"FileSpaceIDResp of 13 bytes", message(13, JNL_VERB_FILESPACEID_RESP), JNL_RC_PROTOCOL},
        {"FileSpaceIDResp with state 4", badState, JNL_RC_PROTOCOL},
        {"QueryObjResp without entry", message(31, JNL_VERB_QUERYOBJ_RESP), 0},
        {"QueryObjResp without entry, 32 bytes", message(32, JNL_VERB_QUERYOBJ_RESP), JNL_RC_PROTOCOL},
        {"QueryObjResp with action 24", badAction, JNL_RC_PROTOCOL},
        {"QueryObjResp with a 10-character name", withName(4, 31, 28, "/fs/abcdef"), 0},
        {"the name's end short of the length", withName(4, 31, 28, "/fs/abcdef", 1), JNL_RC_PROTOCOL},
        {"a name without its end", noNul, JNL_RC_PROTOCOL},
        {"QueryIncNeededResp, empty name", message(15, JNL_VERB_QUERYINCNEEDED_RESP), 0},
        {"QueryIncNeededResp with a name", withName(7, 15, 12, "/fs/dir"), 0},
        {"PingResp", message(8, JNL_VERB_PING_RESP), 0},
        {"PingResp of 12 bytes", message(12, JNL_VERB_PING_RESP), JNL_RC_PROTOCOL},
        {"LockJournalResp", message(12, JNL_VERB_LOCKJOURNAL_RESP), 0},
        {"SigonResp of 267 bytes", message(267, JNL_VERB_SIGNON_RESP), JNL_RC_PROTOCOL},
    };
    cases[1].bytes[0] = 0x30; // 2352 in the length field, little or big byte order alike
    cases[1].bytes[1] = 0x09;
    uint32_t len2352;
    memcpy(&len2352, cases[1].bytes.data(), 4);
    ASSERT_EQ(2352u, len2352);
    for (const auto &c : cases) {
        char base[JNL_PIPE_NAME_SIZE] = "jnlTestResp";
        // jnlInitInbound replaces the short name in base with the full path of the pipe it made,
        // and that is why writeTo can open base afterwards. The array must have the full
        // JNL_PIPE_NAME_SIZE for this.
        Comm_p *resp = jnlInitInbound(base);
        ASSERT_NE(nullptr, resp) << c.name;
        ASSERT_TRUE(writeTo(base, c.bytes)) << c.name;
        uint8_t buffer[JNL_MAX_VERB] = {};
        uint32_t size = 0;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.rc, jnlRead(nullptr, resp, buffer, &size)) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(c.bytes.size(), size) << c.name;
        }
        // The case with length 2352 sends only its 8-byte header. A client that accepted the
        // length would sit out the 2000 ms wait for the rest, so finishing within 1500 ms shows
        // that the length was refused on sight.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500))
            << c.name << ": refused only after waiting for a body";
        // Each round uses the same short name, and a pipe of that name cannot be made while the
        // old one exists, so it has to be closed before the next case.
        jnlClose(nullptr, resp);
    }
}

TEST_F(JournalTest, ReadWithoutAnswerPingsTheDaemon) {
    Comm_p *session = jnlSignon(nullptr);
    ASSERT_NE(nullptr, session);
    // Keeps the ten waits to about one second in all; with the fixture's 2000 they would take
    // twenty.
    TEST_JNLINBNPTIMEOUT.number = 100;
    char base[JNL_PIPE_NAME_SIZE] = "jnlSilentResp";
    Comm_p *resp = jnlInitInbound(base);
    ASSERT_NE(nullptr, resp);
    uint8_t buffer[JNL_MAX_VERB];
    // A daemon that answers pings: ten waits in all, nine pings between them.
    EXPECT_EQ(JNL_RC_NO_ANSWER, jnlRead(session, resp, buffer, nullptr));
    EXPECT_EQ(9u, daemon_->receivedOf(JNL_VERB_PING).size());
    // A daemon that answers pings with the answer verb counts as silent.
    daemon_->pingAnswerVerb = JNL_VERB_PING_RESP;
    EXPECT_FALSE(jnlPing(session));
    // Counted after the direct jnlPing above, so that the next read is measured by its own pings
    // alone.
    size_t pings = daemon_->receivedOf(JNL_VERB_PING).size();
    EXPECT_EQ(JNL_RC_NO_ANSWER, jnlRead(session, resp, buffer, nullptr));
    EXPECT_EQ(pings + 1, daemon_->receivedOf(JNL_VERB_PING).size()) << "one failed ping ends it";
    daemon_->pingAnswerVerb = JNL_VERB_PING;
    EXPECT_TRUE(jnlPing(session));
    // The response pipe is closed while the session is still open, because its PipeClose message
    // travels over that session.
    jnlClose(session, resp);
    jnlClose(session);
    EXPECT_TRUE(leftPipes().empty());
}

TEST_F(JournalTest, NoticesAndShortPing) {
    Comm_p *session = jnlSignon(nullptr);
    ASSERT_NE(nullptr, session);
    struct Case {
        // The object goes out without a trailing slash, except that "/" itself stays. In the kind
        // bits, 0x09 and 1 give kind 1 through the lowest bit, 0x02 gives kind 2, and 0x04 or 0
        // give kind 0. The action column is the number that each notice flag becomes in the
        // message.
        const char *object;
        jnlFlag notice;
        uint16_t kindBits;
        std::string sent;
        uint32_t action, kind;
    } cases[] = {
        {"/home/", addJournalEntry, 0x09, "/home", 9, 1},
        {"/", deleteJournalEntry, 0x02, "/", 10, 2},
        {"/fs/a", resetJournal, 0x04, "/fs/a", 23, 0},
        {"/fs/b", startingInitialBackup, 0, "/fs/b", 22, 0},
        {"/fs/c", successfulFilespaceIncr, 1, "/fs/c", 7, 1},
        {"/fs/d", journalQueryFailure, 1, "/fs/d", 0, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(0, jnlNotify(session, "SRV", "NODE", c.object, 0x7fffffff, c.kindBits, c.notice, 0));
    jnlShortPing(session);
    jnlClose(session);
    // Notices are not answered, so they may still be in the pipe when the client has closed. They
    // are not lost, since the daemon holds the FIFO open itself and reads them later.
    auto notes = daemon_->awaitVerb(JNL_VERB_NOTIFY, std::size(cases));
    ASSERT_EQ(std::size(cases), notes.size());
    for (size_t i = 0; i < notes.size(); ++i) {
        const Bytes &m = notes[i].bytes;
        const auto &c = cases[i];
        // Object, server and node follow each other from offset 38 with one zero byte after the
        // last. For "/home" that is 38 + 5 + 3 + 4 + 1 = 51, the same as 39 + 5 + 3 + 4.
        EXPECT_EQ(39u + c.sent.size() + 3 + 4, m.size()) << c.object;
        EXPECT_EQ(c.action, get32(m, 8)) << c.object;
        EXPECT_EQ(c.kind, get32(m, 12)) << c.object;
        EXPECT_EQ(0x7fffffffu, get32(m, 20));
        // The length of "SRV" alone. The 7 at offset 36 is server and node together, so the node's
        // length is 7 - 3 = 4.
        EXPECT_EQ(3, m[28]);
        EXPECT_EQ(c.sent.size(), get16(m, 32));
        EXPECT_EQ(7, get16(m, 36));
        EXPECT_EQ(c.sent + "SRVNODE", textAt(m, 38)) << c.object;
    }
    auto pings = daemon_->awaitVerb(JNL_VERB_PING, 1);
    ASSERT_EQ(1u, pings.size());
    EXPECT_EQ("", textAt(pings[0].bytes, 8)) << "a short ping names no pipe";
}

TEST_F(JournalTest, QueryNamesAndLocks) {
    Comm_p *session = jnlSignon(nullptr);
    ASSERT_NE(nullptr, session);
    struct Case {
        // An empty directory and leaf become the single byte 0x18 as the last component, and a "?"
        // in the leaf is sent as 0x19. For the file space "/" no second slash is put in front.
        const char *fs, *hl, *ll;
        int subdirs;
        std::string name;
    } cases[] = {
        {"/fs", "", "", 1, "/fs/\x18"},
        {"/", "", "", 0, "/\x18"},
        {"/fs", "/dir", "/f?le", 1, "/fs/dir/f\x19le"},
    };
    // The daemon answers a query with a first entry.
    daemon_->setHandler([&, daemon = daemon_.get()](const FakeDaemon::Received &r, std::string &) {
        if (r.bytes[4] == JNL_VERB_QUERYOBJ) {
            Bytes a = message(31, JNL_VERB_QUERYOBJ_RESP);
            return a;
        }
        return daemon->standardAnswer(r);
    });
    for (const auto &c : cases) {
        fileSpec_t *spec = fmNewFileSpec(c.fs, c.hl, c.ll);
        // jnlQuery makes the response pipe and hands it back here, so the caller has to close it
        // once the answers are read.
        Comm_p *resp = nullptr;
        EXPECT_EQ(0, jnlQuery(session, &resp, "S", "N", spec, c.subdirs)) << c.name;
        ASSERT_NE(nullptr, resp);
        uint8_t buffer[JNL_MAX_VERB];
        uint32_t size = 0;
        EXPECT_EQ(0, jnlRead(session, resp, buffer, &size));
        EXPECT_EQ(31u, size);
        jnlClose(session, resp);
        fmDeleteFileSpec(spec);
        // The latest query is the one from this round, and it is already recorded because its
        // answer has been read. The bytes are copied, as the vector they come from is a temporary.
        const Bytes q = daemon_->receivedOf(JNL_VERB_QUERYOBJ).back().bytes;
        EXPECT_EQ(c.name, textAt(q, 280)) << c.name;
        EXPECT_EQ(c.subdirs ? 15u : 16u, get32(q, 268));
    }

    fileSpec_t *spec = fmNewFileSpec("/srv/hsmvol2", "", "");
    char base[JNL_PIPE_NAME_SIZE] = "jnlLockResp";
    Comm_p *resp = jnlInitInbound(base);
    ASSERT_NE(nullptr, resp);
    // With a null path the name sent is the spec's file space; the second call passes "/other" and
    // that is sent in its place. Lock and unlock can share one response pipe because each reads
    // its answer before the next request goes out.
    EXPECT_EQ(5, jnlLock(session, resp, 600, spec, nullptr));
    TEST_JNLLOCKDURATION.set = 1;
    TEST_JNLLOCKDURATION.number = 30;
    EXPECT_EQ(5, jnlLock(session, resp, 600, spec, "/other"));
    EXPECT_EQ(5, jnlUnlock(session, resp, spec));
    jnlClose(session, resp);
    jnlClose(session);
    fmDeleteFileSpec(spec);
    auto locks = daemon_->receivedOf(JNL_VERB_LOCKJOURNAL);
    ASSERT_EQ(2u, locks.size());
    // The duration is at 268, the name's length at 272 and the name at 274. An unlock has no
    // duration, so its length and name lie two bytes earlier, at 270 and 272.
    EXPECT_EQ(276u + 12, locks[0].bytes.size());
    EXPECT_EQ(600, get16(locks[0].bytes, 268));
    EXPECT_EQ(12, get16(locks[0].bytes, 272));
    EXPECT_EQ("/srv/hsmvol2", textAt(locks[0].bytes, 274));
    EXPECT_EQ(30, get16(locks[1].bytes, 268)) << "the test flag's duration";
    EXPECT_EQ("/other", textAt(locks[1].bytes, 274));
    // The subtraction is unsigned: a lock time up to five seconds old passes, while a time ahead
    // of the clock wraps to a huge number and fails.
    EXPECT_LE(static_cast<uint32_t>(time(nullptr)) - get32(locks[0].bytes, 264), 5u);
    auto unlocks = daemon_->receivedOf(JNL_VERB_UNLOCKJOURNAL);
    ASSERT_EQ(1u, unlocks.size());
    EXPECT_EQ(12, get16(unlocks[0].bytes, 270));
    EXPECT_EQ("/srv/hsmvol2", textAt(unlocks[0].bytes, 272));
    EXPECT_TRUE(leftPipes().empty());
}

TEST_F(JournalTest, QueryResponseThreadQueuesAnswers) {
    Comm_p *session = jnlSignon(nullptr);
    ASSERT_NE(nullptr, session);
    daemon_->setHandler([&, daemon = daemon_.get()](const FakeDaemon::Received &r, std::string &) {
        if (r.bytes[4] != JNL_VERB_QUERYOBJ)
            return daemon->standardAnswer(r);
        // Two entries and the end, in one connection.
        Bytes all;
        for (const char *name : {"/fs/a", "/fs/bb"}) {
            Bytes e = message(static_cast<uint32_t>(31 + strlen(name)), JNL_VERB_QUERYOBJ_RESP);
            put32(e, 8, 4);
            put32(e, 12, 1);
            memcpy(e.data() + 28, name, strlen(name));
            all.insert(all.end(), e.begin(), e.end());
        }
        Bytes end = message(31, JNL_VERB_QUERYOBJ_RESP);
        // The entry type stays 0, which marks the end, and offset 24 carries the hit count for the
        // two entries before it.
        put32(end, 24, 2);
        all.insert(all.end(), end.begin(), end.end());
        return all;
    });
    fileSpec_t *spec = fmNewFileSpec("/fs", "", "");
    Comm_p *resp = nullptr;
    ASSERT_EQ(0, jnlQuery(session, &resp, "S", "N", spec, 1));
    fifoObject *queue = newfifoObject();
    // The thread keeps using args after the start call returns, and args lives on this stack. The
    // test must therefore see running drop to 0 before it leaves the scope or closes the pipe and
    // the queue.
    jnlQueryRespThreadArgs args{};
    ASSERT_EQ(0, JnlStartQueryResponseThread(session, resp, queue, &args));
    std::vector<std::pair<jnlFlag, std::string>> got;
    for (int i = 0; i < 3; ++i) {
        void *item = nullptr;
        ASSERT_EQ(0, fifoQget(queue, &item));
        auto *e = static_cast<jnlQueueEntry *>(item);
        // Ordinary entries arrive marked ignoreEvent with the whole message inside, and the end
        // arrives as noMoreEntries. A message of 31 bytes has no name, so only longer ones are
        // read at offset 28. Whoever takes an entry from the queue owns it and frees it.
        got.push_back({e->event, e->verbLength > 31 ? std::string(reinterpret_cast<char *>(e->verb + 28)) : ""});
        VUD_FREE(e);
    }
    for (int i = 0; i < 100 && args.running; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(0, args.running);
    EXPECT_EQ(0, args.result);
    EXPECT_EQ((std::vector<std::pair<jnlFlag, std::string>>{
                  {ignoreEvent, "/fs/a"}, {ignoreEvent, "/fs/bb"}, {noMoreEntries, ""}}),
              got);
    jnlClose(session, resp);
    jnlClose(session);
    deletefifoObject(queue);
    fmDeleteFileSpec(spec);
}

// Every action of a query answer, read straight from the response pipe:
// the flag, the new file spec and the out values it gives.
TEST_F(JournalTest, NextQueryResponseByAction) {
    // 609 characters make a message of 31 + 609 = 640 bytes, well below the length that jnlRead
    // refuses. It is the 600-character last component that must be turned down, not the message
    // size.
    const std::string longLeaf = "/jnltest/" + std::string(600, 'l');
    struct Case {
        const char *what;
        // The expected values are not always those sent. Renames are sent with time 11 but leave
        // the caller's time alone, and their directory names come back with a trailing slash. The
        // deleted entry's 5 hits and the heartbeat's 7 are reported as 0; the hit count is passed
        // on for the results and the end.
        Bytes answer;
        jnlFlag flag;
        const char *fullName; // null: no spec
        int kind;             // -1: untouched
        uint32_t time;        // 99: untouched
        uint32_t hits;
    } cases[] = {
        {"rename old", queryAnswer(1, 2, 11, 0, "/jnltest/old"), renameDirOldName, "/jnltest/old/", 2, 99, 0},
        {"rename new", queryAnswer(2, 2, 11, 0, "/jnltest/new"), renameDirNewName, "/jnltest/new/", 2, 99, 0},
        {"deleted", queryAnswer(3, 1, 111, 5, "/jnltest/gone"), expireObject, "/jnltest/gone", 1, 111, 0},
        {"added", queryAnswer(4, 1, 222, 0, "/jnltest/dir/a"), backupFileorDir, "/jnltest/dir/a", 1, 222, 0},
        {"changed directory", queryAnswer(6, 2, 333, 0, "/jnltest/dir"), backupFileorDir, "/jnltest/dir", 2, 333, 0},
        {"attributes", queryAnswer(5, 1, 444, 0, "/jnltest/attr"), attribChange, "/jnltest/attr", 1, 444, 0},
        {"in progress", queryAnswer(18, 0), journalQueryInProgress, nullptr, -1, 99, 0},
        {"results", queryAnswer(19, 0, 0, 7), journalQueryResults, nullptr, -1, 99, 7},
        {"heartbeat", queryAnswer(20, 0, 0, 7), journalQueryHeartbeat, nullptr, -1, 99, 0},
        {"unknown action", queryAnswer(9, 1, 1, 0, "/jnltest/x"), journalReadError, nullptr, -1, 99, 0},
        {"query failed, read directly", queryAnswer(21, 0), journalReadError, nullptr, -1, 99, 0},
        {"relative name", queryAnswer(4, 1, 1, 0, "jnltest/rel"), journalReadError, nullptr, -1, 99, 0},
        {"backup without a name", queryAnswer(4, 0, 1), journalReadError, nullptr, -1, 99, 0},
        {"last component too long", queryAnswer(4, 1, 1, 0, longLeaf), journalReadError, nullptr, -1, 99, 0},
        {"end", queryAnswer(0, 0, 0, 42), noMoreEntries, nullptr, -1, 99, 42},
    };
    std::vector<Bytes> answers;
    for (const auto &c : cases)
        answers.push_back(c.answer);
    daemon_->setHandler([&, daemon = daemon_.get()](const FakeDaemon::Received &r, std::string &) {
        return r.bytes[4] == JNL_VERB_QUERYOBJ ? concat(answers) : daemon->standardAnswer(r);
    });
    Comm_p *session = jnlSignon(nullptr);
    ASSERT_NE(nullptr, session);
    fileSpec_t *spec = fmNewFileSpec("/jnltest", "", "");
    Comm_p *resp = nullptr;
    ASSERT_EQ(0, jnlQuery(session, &resp, "S", "N", spec, 1));
    // All answers were written at once, and each call must use up exactly one of them. A refused
    // entry, such as the relative name, may not disturb the next one, or the rest of the table
    // would be out of step.
    for (const auto &c : cases) {
        uint32_t time = 99, hits = 99;
        int kind = -1;
        jnlFlag flag = -1;
        // The null last argument makes the call read the response pipe itself.
        // NextQueryResponseThroughTheQueue passes a queue there instead.
        fileSpec_t *got = jnlNextQueryResp(session, resp, &time, &kind, &hits, &flag, nullptr, nullptr);
        EXPECT_EQ(c.flag, flag) << c.what << ": " << jnlFlagToStr(flag);
        EXPECT_EQ(c.hits, hits) << c.what;
        EXPECT_EQ(c.kind, kind) << c.what;
        EXPECT_EQ(c.time, time) << c.what;
        if (c.fullName == nullptr) {
            EXPECT_EQ(nullptr, got) << c.what;
        } else if (got == nullptr) {
            ADD_FAILURE() << c.what << ": no file spec";
        } else {
            EXPECT_STREQ(c.fullName, fmGetFullName(got)) << c.what;
            EXPECT_STREQ("/", got->fs) << c.what << ": the mount point that holds it";
            EXPECT_EQ(1, got->bFromJournal) << c.what;
        }
        if (got != nullptr)
            fmDeleteFileSpec(got);
    }
    // A pipe with nothing more to read: a read error, not an end.
    TEST_JNLINBNPTIMEOUT.number = 100;
    // The daemon now counts as silent, so one wait of 100 ms and one failed ping end the read.
    // With pings answered, it would go through all ten waits.
    daemon_->pingAnswerVerb = JNL_VERB_PING_RESP;
    jnlFlag flag = -1;
    EXPECT_EQ(nullptr, jnlNextQueryResp(session, resp, nullptr, nullptr, nullptr, &flag, nullptr, nullptr));
    EXPECT_EQ(journalReadError, flag);
    jnlClose(session, resp);
    jnlClose(session);
    fmDeleteFileSpec(spec);
    EXPECT_TRUE(leftPipes().empty());
}

// Through the response thread and its queue: the thread's own events end the
// reading with the flag they carry.
TEST_F(JournalTest, NextQueryResponseThroughTheQueue) {
    struct Case {
        const char *what;
        // The failed query shows where the two ways differ: through the queue, action 21 arrives
        // as journalQueryFailure, while reading the pipe directly in NextQueryResponseByAction
        // gives journalReadError for the same message.
        std::vector<Bytes> answers;
        std::vector<jnlFlag> flags;
    } cases[] = {
        {"entries and the end",
         {queryAnswer(4, 1, 5, 0, "/jnltest/a"), queryAnswer(20, 0), queryAnswer(0, 0, 0, 1)},
         {backupFileorDir, journalQueryHeartbeat, noMoreEntries}},
        {"query failed", {queryAnswer(3, 1, 5, 0, "/jnltest/b"), queryAnswer(21, 0)},
         {expireObject, journalQueryFailure}},
        {"another verb", {queryAnswer(5, 1, 5, 0, "/jnltest/c"), message(8, JNL_VERB_PING_RESP)},
         {attribChange, journalReadError}},
    };
    Comm_p *session = jnlSignon(nullptr);
    ASSERT_NE(nullptr, session);
    fileSpec_t *spec = fmNewFileSpec("/jnltest", "", "");
    for (const auto &c : cases) {
        daemon_->setHandler([&, daemon = daemon_.get()](const FakeDaemon::Received &r, std::string &) {
            return r.bytes[4] == JNL_VERB_QUERYOBJ ? concat(c.answers) : daemon->standardAnswer(r);
        });
        Comm_p *resp = nullptr;
        ASSERT_EQ(0, jnlQuery(session, &resp, "S", "N", spec, 1)) << c.what;
        fifoObject *queue = newfifoObject();
        jnlQueryRespThreadArgs args{};
        ASSERT_EQ(0, JnlStartQueryResponseThread(session, resp, queue, &args)) << c.what;
        std::vector<jnlFlag> got;
        for (size_t i = 0; i < c.flags.size(); ++i) {
            jnlFlag flag = -1;
            fileSpec_t *s = jnlNextQueryResp(session, resp, nullptr, nullptr, nullptr, &flag, nullptr, queue);
            got.push_back(flag);
            if (s != nullptr) {
                EXPECT_EQ(1, s->bFromJournal) << c.what;
                fmDeleteFileSpec(s);
            }
        }
        EXPECT_EQ(c.flags, got) << c.what;
        // The thread still uses the response pipe, the queue and args until running is 0, so the
        // wait comes before they are closed or go out of scope.
        for (int i = 0; i < 200 && args.running; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(0, args.running) << c.what;
        jnlClose(session, resp);
        deletefifoObject(queue);
    }
    jnlClose(session);
    fmDeleteFileSpec(spec);
    EXPECT_TRUE(leftPipes().empty());
}

// Directories whose expiry is pending: the list, the count, and a name the
// client refuses; an exchange that is over ends its response pipe.
TEST_F(JournalTest, ExpireDirectoryAnswers) {
    std::vector<Bytes> listAnswer = {expireAnswer(2, "/jnltest/d1"), expireAnswer(2, "/jnltest/d2"),
                                     expireAnswer(0, "")};
    daemon_->setHandler([&, daemon = daemon_.get()](const FakeDaemon::Received &r, std::string &) {
        if (r.bytes[4] != JNL_VERB_QUERYINCNEEDED)
            return daemon->standardAnswer(r);
        // Offset 276 carries the kind of request: 2 asks for the list and 1 for the count. An
        // answer with count 0 and an empty name ends a list, whereas the count comes in a single
        // message, here 3 with an empty name.
        return get32(r.bytes, 276) == 2 ? concat(listAnswer) : expireAnswer(3, "");
    });
    Comm_p *session = jnlSignon(nullptr);
    ASSERT_NE(nullptr, session);

    char base[JNL_PIPE_NAME_SIZE] = "jnlExpResp";
    Comm_p *resp = jnlInitInbound(base);
    ASSERT_NE(nullptr, resp);
    ASSERT_EQ(0, jnlQueryExpireDirs(session, resp, "S", "N", "/jnltest", expireDirEntryList));
    std::vector<std::string> dirs;
    // The call takes the address of the pipe pointer because, at the end of the list, it closes
    // the pipe and sets the pointer to null. Each spec it returns belongs to the caller.
    while (fileSpec_t *s = jnlNextExpireResp(session, &resp, nullptr)) {
        dirs.push_back(fmGetFullName(s));
        EXPECT_EQ(1, s->bFromJournal);
        fmDeleteFileSpec(s);
    }
    EXPECT_EQ((std::vector<std::string>{"/jnltest/d1/", "/jnltest/d2/"}), dirs);
    EXPECT_EQ(nullptr, resp) << "the end of the list ends the response pipe";

    char countBase[JNL_PIPE_NAME_SIZE] = "jnlExpResp";
    resp = jnlInitInbound(countBase);
    ASSERT_NE(nullptr, resp);
    ASSERT_EQ(0, jnlQueryExpireDirs(session, resp, "S", "N", "/jnltest", expireDirEntryCount));
    uint32_t count = 0;
    // Null is the normal result here, as a count has no directory to return. Success shows in the
    // count and in the pipe having been closed.
    EXPECT_EQ(nullptr, jnlNextExpireResp(session, &resp, &count));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(nullptr, resp);
    auto requests = daemon_->receivedOf(JNL_VERB_QUERYINCNEEDED);
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(2u, get32(requests[0].bytes, 276));
    EXPECT_EQ(1u, get32(requests[1].bytes, 276));

    // A relative name is refused; the pipe stays the caller's to end.
    listAnswer = {expireAnswer(1, "jnltest/rel")};
    char badBase[JNL_PIPE_NAME_SIZE] = "jnlExpResp";
    resp = jnlInitInbound(badBase);
    ASSERT_NE(nullptr, resp);
    ASSERT_EQ(0, jnlQueryExpireDirs(session, resp, "S", "N", "/jnltest", expireDirEntryList));
    EXPECT_EQ(nullptr, jnlNextExpireResp(session, &resp, nullptr));
    EXPECT_NE(nullptr, resp);
    jnlClose(session, resp);
    jnlClose(session);
    // CloseSession is the last message on the session pipe, so once the second one is recorded, so
    // are all the PipeClose messages sent before it.
    daemon_->awaitVerb(JNL_VERB_CLOSESESSION, 2);
    size_t closes = 0;
    for (auto &r : daemon_->receivedOf(JNL_VERB_PIPECLOSE))
        closes += textAt(r.bytes, 8).find("jnlExpResp") != std::string::npos;
    EXPECT_EQ(3u, closes) << "one PipeClose per exchange";
    EXPECT_TRUE(leftPipes().empty());
}

TEST_F(JournalTest, SeveredSessionIsSignedOnAgain) {
    Comm_p *session = jnlSignon(nullptr);
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(1, daemon_->signons);
    daemon_->severSession();
    std::this_thread::sleep_for(std::chrono::milliseconds(60)); // the daemon's poll lets go
    // The first write finds no reader. The client then signs on again, during which standardAnswer
    // reopens the session pipe, and repeats the notice over the new session, so the caller sees
    // only success.
    EXPECT_EQ(0, jnlNotify(session, "S", "N", "/fs/x", 0, 1, addJournalEntry, 0));
    EXPECT_EQ(2, daemon_->signons) << "signed on again";
    ASSERT_EQ(1u, daemon_->awaitVerb(JNL_VERB_NOTIFY, 1).size()) << "the notice was sent again";

    // A daemon gone for good: the re-sign-on fails.
    daemon_->severSession();
    // Both pipes are gone this time. The result is JNL_RC_WRITE_FAILED because the new sign-on
    // itself fails; FourthSeveredWriteGivesUp gets JNL_RC_SEVERED, where sign-ons succeed but the
    // writes keep being cut off.
    daemon_->closeWellKnown();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(JNL_RC_WRITE_FAILED, jnlNotify(session, "S", "N", "/fs/y", 0, 1, addJournalEntry, 0));
    jnlClose(session);
    EXPECT_TRUE(leftPipes().empty());
}

// A daemon that lets every session go while a write is under way: each
// sign-on names a fresh session pipe with a small buffer that the daemon
// never reads and closes shortly after.  A notice larger than the buffer
// waits in its write until the pipe is severed; after the third
// re-sign-on, jnlWrite gives up.
TEST_F(JournalTest, FourthSeveredWriteGivesUp) {
    // Atomic because the daemon's thread raises it and the test's thread reads it. It serves both
    // as the number in each pipe's name, lossy0 to lossy3, and as the count of sign-ons.
    std::atomic<int> sessions{0};
    daemon_->setHandler([&](const FakeDaemon::Received &r, std::string &) {
        if (r.bytes[4] != JNL_VERB_SIGNON)
            return Bytes();
        std::string name = dir_ + "/lossy" + std::to_string(sessions++);
        mkfifo(name.c_str(), 0600);
        // Opened before the answer is sent, so the client's open finds a reader. The descriptor is
        // then closed by the detached thread after 300 ms, which is what severs the client's
        // waiting write.
        int fd = open(name.c_str(), O_RDWR | O_NONBLOCK);
        fcntl(fd, F_SETPIPE_SZ, 4096);
        std::thread([fd] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            close(fd);
        }).detach();
        Bytes a = message(268, JNL_VERB_SIGNON_RESP);
        strcpy(reinterpret_cast<char *>(a.data() + 12), name.c_str());
        return a;
    });
    Comm_p *session = jnlSignon(nullptr);
    ASSERT_NE(nullptr, session);
    // The object has 20004 characters, so the notice is 39 + 20004 + 1 + 1 = 20045 bytes. The pipe
    // holds 4096, so the write cannot finish before the reader disappears.
    std::string big = "/fs/" + std::string(20000, 'n');
    EXPECT_EQ(JNL_RC_SEVERED, jnlNotify(session, "S", "N", big.c_str(), 0, 1, addJournalEntry, 0));
    EXPECT_EQ(4, sessions.load()) << "the first sign-on and three more";
    jnlClose(session);
}

// Response pipes are made only in a directory of this user that no one else
// may enter, and never over an existing file.
TEST_F(JournalTest, ResponsePipesStayPrivate) {
    char base[JNL_PIPE_NAME_SIZE] = "jnlPrivResp";
    Comm_p *resp = jnlInitInbound(base);
    ASSERT_NE(nullptr, resp);
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link in place of the directory or the pipe
    // would not pass for the real thing.
    ASSERT_EQ(0, lstat(pipeDir_.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, lstat(base, &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The same name again (same exchange, same thread) is refused: the pipe
    // is made exclusively.
    char again[JNL_PIPE_NAME_SIZE] = "jnlPrivResp";
    EXPECT_EQ(nullptr, jnlInitInbound(again));
    jnlClose(nullptr, resp);
    EXPECT_NE(0, lstat(base, &st)) << "closing removes the pipe";

    // A planted file of that name is not opened or replaced.
    std::string planted = std::string(base);
    // base still holds the full path of the pipe just closed, and the next call arrives at the
    // same path, as the refusal above shows. The link therefore lies exactly where the pipe would
    // be made.
    ASSERT_EQ(0, symlink("/etc/passwd", planted.c_str()));
    char third[JNL_PIPE_NAME_SIZE] = "jnlPrivResp";
    EXPECT_EQ(nullptr, jnlInitInbound(third));
    unlink(planted.c_str());

    // A directory open to others is not used.
    ASSERT_EQ(0, chmod(pipeDir_.c_str(), 0755));
    char fourth[JNL_PIPE_NAME_SIZE] = "jnlPrivResp";
    EXPECT_EQ(nullptr, jnlInitInbound(fourth));
    // The mode is put right again so that, in the next check, the owner is the only thing wrong
    // with the directory.
    ASSERT_EQ(0, chmod(pipeDir_.c_str(), 0700));
    if (getuid() == 0) {
        ASSERT_EQ(0, chown(pipeDir_.c_str(), 65534, 65534));
        char fifth[JNL_PIPE_NAME_SIZE] = "jnlPrivResp";
        EXPECT_EQ(nullptr, jnlInitInbound(fifth)) << "a directory of another user";
    }
}

// The daemon's pipes must be FIFOs of root or of this user.
TEST_F(JournalTest, PeerPipesOfOtherUsersAreRefused) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to give the daemon's pipe to another user";
    ASSERT_EQ(0, chown(daemon_->wellKnownPath().c_str(), 65534, 65534));
    EXPECT_EQ(nullptr, jnlSignon(nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(daemon_->received().empty()) << "wrote to another user's pipe";
    // The pipe goes back to root, which is this user here. The sign-on that now succeeds shows
    // that the owner alone caused the refusal above.
    ASSERT_EQ(0, chown(daemon_->wellKnownPath().c_str(), 0, 0));
    EXPECT_NE(nullptr, jnlSignon(nullptr));
}

TEST(JournalNames, VerbsFlagsAndActions) {
    EXPECT_STREQ("SigonResp", jnlVerbToStr(15));
    EXPECT_STREQ("Shutdown", jnlVerbToStr(255));
    // 17 lies between known verbs: 16 is CloseSession. Numbers without a name give "unknown", not
    // an error.
    EXPECT_STREQ("unknown", jnlVerbToStr(17));
    EXPECT_STREQ("journalValid", jnlFlagToStr(0));
    EXPECT_STREQ("ignoreEvent", jnlFlagToStr(28));
    EXPECT_STREQ("unknown", jnlFlagToStr(29));
    EXPECT_STREQ("unknown", jnlFlagToStr(-1));
    EXPECT_STREQ("ResetJournal", jnlActionToStr(23));
    EXPECT_STREQ("???Unknown???", jnlActionToStr(24));
    unsigned len = 99;
    // The second argument is the number of bytes that may be looked at, and the text must end
    // within them. "abc" needs 4 bytes, so 3 is too few and 4 gives length 3. An empty text needs
    // 1, and with 0 bytes nothing can pass.
    EXPECT_FALSE(checkField("abc", 0, &len));
    EXPECT_FALSE(checkField("abc", 3, &len));
    EXPECT_TRUE(checkField("abc", 4, &len));
    EXPECT_EQ(3u, len);
    EXPECT_TRUE(checkField("", 1, &len));
    EXPECT_EQ(0u, len);
}

TEST(JournalMessages, FixedLayouts) {
    Bytes close = owned(jnlBuildCloseSession());
    EXPECT_EQ(12u, close.size());
    EXPECT_EQ(16, close[4]);
    Bytes inc = owned(jnlBuildQueryIncNeeded("/p", "SRV", "ND", "/fs", 2));
    // "/fs" starts at 280, "SRV" at 284 and "ND" at 288, each followed by a zero byte, which ends
    // the message at 291 = 283 + 3 + 3 + 2.
    ASSERT_EQ(283u + 3 + 3 + 2, inc.size());
    EXPECT_EQ(6, inc[4]);
    EXPECT_EQ("/p", textAt(inc, 8));
    EXPECT_EQ(3, inc[264]);
    // The same two pairs as in a FileSpaceID: the file space at 0 with length 3, then server and
    // node at 3 with length 3 + 2 = 5.
    EXPECT_EQ(0, get16(inc, 266));
    EXPECT_EQ(3, get16(inc, 268));
    EXPECT_EQ(3, get16(inc, 270));
    EXPECT_EQ(5, get16(inc, 272));
    EXPECT_EQ(2u, get32(inc, 276));
    EXPECT_EQ("/fs", textAt(inc, 280));
    EXPECT_EQ("SRV", textAt(inc, 284));
    EXPECT_EQ("ND", textAt(inc, 288));
    // A server name longer than its 8-bit length field cannot be sent.
    EXPECT_EQ(nullptr, jnlBuildFileSpaceId("/p", std::string(300, 's').c_str(), "n", "/fs", 1, 5));
}

// The response pipes' directory is each user's own: a user who makes the
// directory another would use first keeps that user from no journal
// exchange (and root's lies where only root can make it).  Runs in a
// private mount namespace with tmpfs over /run, and over /tmp once the
// inner run has started (the build, and so this program, may lie in /tmp).
TEST(JournalPipeDir, EachUserHasADirectoryOfItsOwn) {
    // Set only in the inner run. Without it this is the outer run, which starts the program again
    // in isolation for this one test, passes on the result and returns before it can mount or
    // change anything on the real system.
    const char *inner = getenv("VUD_JNL_DIR_INNER");
    if (inner == nullptr) {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (other users, a private mount namespace)";
        int rc = vudtest::runIsolatedShowing({"/run"}, {{"VUD_JNL_DIR_INNER", "1"}},
                                             "JournalPipeDir.*");
        // 125 means that the isolation could not be set up, not that a check failed, so the test
        // is skipped. Any other nonzero result is a failure of the inner run.
        if (rc == 125)
            GTEST_SKIP() << "no private mount namespace can be made here";
        EXPECT_EQ(0, rc);
        return;
    }
    // This test does not use the JournalTest fixture, so it does this setup itself. It sets no
    // pipe directory for testing, so the client picks its real one, which is what is being
    // checked.
    mpPoolInit();
    jnlSetSupportForTesting(1);
    ASSERT_EQ(0, mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"));
    ASSERT_EQ(0, chmod("/tmp", 01777)); // as the machine's /tmp
    const uid_t attacker = 43210, user = 43211;
    // The attacker makes the names that a fixed directory would have.
    for (const std::string &d : {std::string("/tmp/zimjddb"), "/tmp/zimjddb." + std::to_string(user)}) {
        ASSERT_EQ(0, mkdir(d.c_str(), 0777)) << d;
        ASSERT_EQ(0, chown(d.c_str(), attacker, attacker)) << d;
    }
    // Each runs in a child of its own id: the pipe's name, or "" when none
    // can be made.
    auto pipeAs = [](uid_t uid) {
        int fds[2];
        if (pipe(fds) != 0)
            return std::string("pipe failed");
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // The group is changed first: once the user id is no longer root, setgid would be
            // refused.
            if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
                _exit(2);
            char name[JNL_PIPE_NAME_SIZE + 64] = "jnlTest";
            Comm_p *c = jnlInitInbound(name);
            std::string out = c != nullptr ? name : "";
            if (write(fds[1], out.data(), out.size()) < 0)
                _exit(3);
            // _exit leaves without running the exit handlers or flushing the output buffers that
            // the child inherited from the test program.
            _exit(0);
        }
        // The parent must drop its copy of the write end, or the read loop below would never see
        // the end of the data once the child is done.
        close(fds[1]);
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, size_t(n));
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        return out;
    };
    std::string own = "/tmp/zimjddb." + std::to_string(attacker) + "/zimjddb.pipe.jnlTest_";
    // find gives 0 only when the name starts with this text. The rest of the name varies from run
    // to run and is not compared.
    EXPECT_EQ(0u, pipeAs(attacker).find(own));
    // The user's own directory was taken: refused, never used.
    EXPECT_EQ("", pipeAs(user));
    const uid_t other = 43212;
    std::string others = "/tmp/zimjddb." + std::to_string(other) + "/zimjddb.pipe.jnlTest_";
    EXPECT_EQ(0u, pipeAs(other).find(others));
    // Root's directory is under /run, where ordinary users cannot create entries, so no one could
    // have taken that name beforehand.
    EXPECT_EQ(0u, pipeAs(0).find("/run/zimjddb/zimjddb.pipe.jnlTest_"));
    struct stat st {};
    ASSERT_EQ(0, lstat("/run/zimjddb", &st));
    EXPECT_EQ(0u, st.st_uid);
    // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly 0700 with
    // none of them set.
    EXPECT_EQ(0700u, st.st_mode & 07777);
}

} // namespace
