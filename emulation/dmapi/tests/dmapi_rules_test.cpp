// The rules of every call, in-process: sessions, events, tokens, rights,
// dispositions, event lists, configuration, attributes, regions and data.
#include "emulation/dmapi/tests/dmapi_fixture.h"

#include <atomic>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/xattr.h>
#include <thread>

using namespace dmtest;

namespace {

using Rules = InProcess;

// Calls the layer inside the test process and checks return values, errno, output lengths and the
// file itself. Most tests open a session, create a file with its handle and then work under a
// token or DM_NO_TOKEN. A token comes from a user event or from a delivered access event; rights
// are held under it, and dm_respond_event ends both, after which the session can be destroyed. The
// dmemu_ calls are the test's hooks: they raise accesses, lower limits, inject failures and drop
// volatile state.
TEST_F(Rules, InitServiceVersionTexts) {
    char *v = nullptr;
    ASSERT_EQ(dm_init_service(&v), 0);
    EXPECT_STREQ(v, "VREX DMAPI 3.40");
    // Each text must come back byte for byte: the last one ends in a space, so the call may not
    // trim it.
    const char *texts[] = {"VREX DMAPI 3.20", "VREX DMAPI 3.3", "VREX DMAPI 3.40 "};
    for (const char *t : texts) {
        ASSERT_EQ(dmemu_set_version(t, 0), 0);
        ASSERT_EQ(dm_init_service(&v), 0);
        EXPECT_STREQ(v, t);
    }
    // A null text is no failure. The call returns 0 and writes null over the pointer that v still
    // has from the round before.
    ASSERT_EQ(dmemu_set_version(nullptr, 0), 0);
    ASSERT_EQ(dm_init_service(&v), 0);
    EXPECT_EQ(v, nullptr);
    // The second argument is an errno for the call: with EACCES there it fails although a text is
    // set. errno is cleared first, so the value found afterwards comes from dm_init_service.
    ASSERT_EQ(dmemu_set_version("VREX DMAPI 3.40", EACCES), 0);
    errno = 0;
    EXPECT_EQ(dm_init_service(&v), -1);
    EXPECT_EQ(errno, EACCES);
}

// Session calls at their limits. Where a buffer is too small, the call fails with E2BIG but still
// writes the count or length needed, so a caller can come back with enough room.
TEST_F(Rules, SessionsListQueryAndNames) {
    dm_sessid_t a = session("rec3");
    dm_sessid_t b = session("rec31");
    dm_sessid_t c = session("vudmigrate");
    // Neither 0 nor all ones may be an id. 0 is what dm_create_session takes as its first argument
    // when no older session is assumed.
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, ~0ull);
    EXPECT_TRUE(a != b && b != c && a != c);

    dm_sessid_t sids[3];
    unsigned n = 0;
    ASSERT_EQ(dm_getall_sessions(3, sids, &n), 0);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(sids[0], a); // creation order
    EXPECT_EQ(sids[1], b);
    EXPECT_EQ(sids[2], c);
    // Room for two while three exist: the call fails, and n gives 3, the room it needs.
    EXPECT_EQ(dm_getall_sessions(2, sids, &n), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(n, 3u);

    char buf[256] = {};
    size_t rlen = 0;
    ASSERT_EQ(dm_query_session(a, sizeof buf, buf, &rlen), 0);
    EXPECT_EQ(rlen, 5u); // "rec3" and its NUL: it cannot match "rec31"
    EXPECT_STREQ(buf, "rec3");
    // "rec31" and its NUL are six bytes; three do not hold them, and rlen says 6.
    EXPECT_EQ(dm_query_session(b, 3, buf, &rlen), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(rlen, 6u);

    struct Bad {
        const char *what;
        dm_sessid_t sid;
        int err;
    } bad[] = {{"never issued", 999999, EINVAL}, {"no session", 0, EINVAL}};
    // An id never issued and the id 0 get the same EINVAL, from the query as well as from the
    // destroy.
    for (const Bad &x : bad) {
        EXPECT_EQ(dm_query_session(x.sid, sizeof buf, buf, &rlen), -1) << x.what;
        EXPECT_EQ(errno, x.err) << x.what;
        EXPECT_EQ(dm_destroy_session(x.sid), -1) << x.what;
        EXPECT_EQ(errno, x.err) << x.what;
    }
    // 256 characters and the NUL make 257 bytes, more than the call accepts as a session's text.
    std::string longInfo(256, 'x');
    dm_sessid_t s;
    EXPECT_EQ(dm_create_session(0, const_cast<char *>(longInfo.c_str()), &s), -1);
    EXPECT_EQ(errno, E2BIG);
    // A first argument other than 0 names a session to take over. An unknown one is an error and
    // does not fall back to making a fresh session.
    EXPECT_EQ(dm_create_session(424242, const_cast<char *>("x"), &s), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(dm_getall_sessions(3, sids, &n), 0);
    EXPECT_EQ(n, 3u) << "a failed create makes nothing";

    ASSERT_EQ(dm_destroy_session(b), 0);
    EXPECT_EQ(dm_query_session(b, sizeof buf, buf, &rlen), -1);
    EXPECT_EQ(errno, EINVAL);
    // Ids are never reused.
    dm_sessid_t d = session("rec31");
    EXPECT_NE(d, b);
}

// The hook chooses the id of the next session. It may skip ahead, from 5 to 9, but a step back to
// 5 is refused, which is how an id stays unique.
TEST_F(Rules, NextSidHook) {
    ASSERT_EQ(dmemu_set_next_sid(5), 0);
    EXPECT_EQ(session("a"), 5u);
    ASSERT_EQ(dmemu_set_next_sid(9), 0);
    EXPECT_EQ(session("b"), 9u);
    EXPECT_EQ(dmemu_set_next_sid(5), -1) << "an issued id is never given again";
}

// Follows four asynchronous messages through a session's queue: delivery in the order sent, the
// padding between messages, and nothing left to answer afterwards.
TEST_F(Rules, MessagesQueueInOrderAndDeliverWithLinks) {
    dm_sessid_t s = session("mon");
    char buf[4096];
    size_t rlen = 0;
    // No flag to wait is given, so an empty queue is reported with EAGAIN at once.
    EXPECT_EQ(dm_get_events(s, 0, 0, sizeof buf, buf, &rlen), -1);
    EXPECT_EQ(errno, EAGAIN);

    unsigned char msg[76];
    for (int i = 0; i < 3; i++) {
        // Each message is filled with a letter of its own, so the first byte of a delivered one
        // tells which it is.
        std::memset(msg, 'a' + i, sizeof msg);
        ASSERT_EQ(dm_send_msg(s, DM_MSGTYPE_ASYNC, sizeof msg, msg), 0);
    }
    // A message without data is queued like the others and must arrive as a message of length 0.
    ASSERT_EQ(dm_send_msg(s, DM_MSGTYPE_ASYNC, 0, nullptr), 0);
    EXPECT_EQ(dm_send_msg(0, DM_MSGTYPE_ASYNC, sizeof msg, msg), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dm_send_msg(77777, DM_MSGTYPE_ASYNC, sizeof msg, msg), -1);
    EXPECT_EQ(errno, EINVAL);

    // Too small a buffer: E2BIG with the size of the next message, nothing taken.
    EXPECT_EQ(dm_get_events(s, 1, 0, 16, buf, &rlen), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(rlen, 112u); // 36 + 76 padded to 8
    // A count of 1 takes just the oldest message, although the buffer has room for all four.
    ASSERT_EQ(dm_get_events(s, 1, 0, sizeof buf, buf, &rlen), 0);
    auto one = messages(buf, rlen);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]->ev_type, static_cast<unsigned>(DM_EVENT_USER));
    // An asynchronous message carries DM_INVALID_TOKEN, since no answer to it is expected.
    EXPECT_EQ(one[0]->ev_token.lo, DM_INVALID_TOKEN.lo);
    EXPECT_EQ(one[0]->ev_token.hi, DM_INVALID_TOKEN.hi);
    EXPECT_EQ(DM_GET_LEN(one[0], ev_data), 76u);
    EXPECT_EQ(DM_GET_VALUE(one[0], ev_data, const char *)[0], 'a');

    // A count of 0 asks for as many as fit: the three that are left.
    ASSERT_EQ(dm_get_events(s, 0, 0, sizeof buf, buf, &rlen), 0);
    auto rest = messages(buf, rlen);
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(DM_GET_VALUE(rest[0], ev_data, const char *)[0], 'b');
    EXPECT_EQ(DM_GET_VALUE(rest[1], ev_data, const char *)[0], 'c');
    EXPECT_EQ(DM_GET_LEN(rest[2], ev_data), 0u);
    EXPECT_GT(rest[1]->ev_sequence, rest[0]->ev_sequence);
    // Messages are padded to multiples of eight, so each starts at the same remainder as the
    // buffer. The remainder is compared, not tested for 0, because a char array itself need not
    // start on an eight-byte boundary.
    for (auto *m : rest)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 8, reinterpret_cast<uintptr_t>(buf) % 8);
    // Async messages are finished once delivered: nothing outstanding.
    dm_token_t toks[4];
    // Starts at 9, so the 0 expected below can only have been written by the call.
    unsigned n = 9;
    ASSERT_EQ(dm_getall_tokens(s, 4, toks, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(dm_destroy_session(s), 0);
}

TEST_F(Rules, AWaitForEventsEndsWithAnEventOfItsSessionOrItsEnd) { checkWaitsForEvents(); }

// A user event's token is outstanding from the moment it is made, without passing through the
// queue. Its message can be fetched again by token until the event is answered, and its session
// cannot be destroyed before that.
TEST_F(Rules, UserEventTokensAndFindEventmsg) {
    dm_sessid_t s = session("rec1");
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    dm_token_t t1, t2;
    ASSERT_EQ(dm_create_userevent(s, sizeof data, data, &t1), 0);
    ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &t2), 0);
    // A token may equal neither constant: one stands for a call without a token, the other marks
    // messages that take no answer.
    for (const dm_token_t &t : {t1, t2}) {
        EXPECT_FALSE(t.lo == 0 && t.hi == 0);
        EXPECT_FALSE(t.lo == DM_INVALID_TOKEN.lo && t.hi == DM_INVALID_TOKEN.hi);
    }
    EXPECT_FALSE(t1.lo == t2.lo && t1.hi == t2.hi);
    // Never queued: no event to get.
    char buf[512];
    size_t rlen;
    EXPECT_EQ(dm_get_events(s, 0, 0, sizeof buf, buf, &rlen), -1);
    EXPECT_EQ(errno, EAGAIN);

    dm_token_t toks[2];
    unsigned n = 0;
    // Room for one token while two are outstanding: E2BIG, and n gives the 2 needed.
    EXPECT_EQ(dm_getall_tokens(s, 1, toks, &n), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(dm_getall_tokens(s, 2, toks, &n), 0);
    // Tokens are listed in the order they were made.
    EXPECT_EQ(toks[0].lo, t1.lo);
    EXPECT_EQ(toks[1].lo, t2.lo);

    // 36 bytes of message head and 8 of data are 44, padded to 48; the 8 offered would hold the
    // data alone.
    EXPECT_EQ(dm_find_eventmsg(s, t1, 8, buf, &rlen), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(rlen, 48u);
    ASSERT_EQ(dm_find_eventmsg(s, t1, sizeof buf, buf, &rlen), 0);
    const dm_eventmsg_t *m = reinterpret_cast<const dm_eventmsg_t *>(buf);
    EXPECT_EQ(m->ev_type, static_cast<unsigned>(DM_EVENT_USER));
    EXPECT_EQ(std::memcmp(DM_GET_VALUE(m, ev_data, void *), data, 8), 0);

    EXPECT_EQ(dm_destroy_session(s), -1);
    EXPECT_EQ(errno, EBUSY) << "tokens outstanding";
    ASSERT_EQ(dm_respond_event(s, t1, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
    EXPECT_EQ(dm_respond_event(s, t1, DM_RESP_CONTINUE, 0, 0, nullptr), -1)
        << "an answered token is gone";
    EXPECT_EQ(dm_find_eventmsg(s, t1, sizeof buf, buf, &rlen), -1);
    // A token is valid only with its own session.
    dm_sessid_t other = session("other");
    // The refused answer must not use the token up: its own session answers it successfully right
    // after.
    EXPECT_EQ(dm_respond_event(other, t2, DM_RESP_CONTINUE, 0, 0, nullptr), -1);
    // An abort with an error ends a user event just as a continue does, and with the last token
    // gone the destroy succeeds.
    ASSERT_EQ(dm_respond_event(s, t2, DM_RESP_ABORT, EIO, 0, nullptr), 0);
    EXPECT_EQ(dm_destroy_session(s), 0);
}

// For one file system an event belongs to one session at a time. Setting a disposition replaces
// the session's own set there and takes the named events away from whichever session had them.
TEST_F(Rules, DispositionsReplaceMoveAndList) {
    Handle fs;
    fsHandle(fs);
    dm_sessid_t rec = session("rec");
    dm_sessid_t mon = session("mon");
    dm_eventset_t recall = 0;
    for (int e : {DM_EVENT_PREUNMOUNT, DM_EVENT_READ, DM_EVENT_WRITE, DM_EVENT_TRUNCATE})
        DMEV_SET(e, recall);
    dm_eventset_t nospace = DMEV_BIT(DM_EVENT_NOSPACE);
    ASSERT_EQ(dm_set_disp(rec, fs.p, fs.len, DM_NO_TOKEN, &recall, DM_EVENT_MAX), 0);
    ASSERT_EQ(dm_set_disp(mon, fs.p, fs.len, DM_NO_TOKEN, &nospace, DM_EVENT_MAX), 0);
    dm_eventset_t mount = DMEV_BIT(DM_EVENT_MOUNT);
    ASSERT_EQ(dm_set_disp(mon, DM_GLOBAL_HANP, DM_GLOBAL_HLEN, DM_NO_TOKEN, &mount, DM_EVENT_MAX), 0);

    std::vector<char> buf(4000);
    size_t rlen = 0;
    ASSERT_EQ(dm_getall_disp(mon, buf.size(), buf.data(), &rlen), 0);
    // Records are gathered first and looked up by object afterwards, so the order in which they
    // are listed does not matter.
    std::vector<std::pair<std::string, dm_eventset_t>> recs;
    for (const dm_dispinfo_t *d = reinterpret_cast<const dm_dispinfo_t *>(buf.data()); d;) {
        void *h = DM_GET_VALUE(d, di_fshandle, void *);
        // The global handle is a special pointer value, not an address of bytes, so it is compared
        // before a string is built from it.
        recs.emplace_back(h == DM_GLOBAL_HANP
                              ? "global"
                              : std::string(static_cast<char *>(h), DM_GET_LEN(d, di_fshandle)),
                          d->di_eventset);
        // The low 32 bits of _link are the distance in bytes from this record to the next one; 0
        // marks the last and ends the loop.
        uint32_t low = static_cast<uint32_t>(d->_link);
        d = low ? reinterpret_cast<const dm_dispinfo_t *>(reinterpret_cast<const char *>(d) + low)
                : nullptr;
    }
    ASSERT_EQ(recs.size(), 2u);
    bool sawFs = false, sawGlobal = false;
    for (auto &[obj, set] : recs) {
        if (obj == "global") {
            sawGlobal = true;
            EXPECT_EQ(set, mount);
        } else {
            sawFs = true;
            EXPECT_EQ(obj, fs.bytes());
            EXPECT_EQ(set, nospace);
        }
    }
    EXPECT_TRUE(sawFs && sawGlobal);
    EXPECT_EQ(dm_getall_disp(mon, 8, buf.data(), &rlen), -1);
    EXPECT_EQ(errno, E2BIG);
    // A record has 24 fixed bytes. The file system's adds its 32-byte handle, which makes 56; the
    // global one has no handle bytes, so 24, and both together need 80.
    EXPECT_EQ(rlen, 56u + 24u);

    // READ moves to mon; rec keeps the rest.  Then rec's set becomes empty.
    dm_eventset_t readOnly = DMEV_BIT(DM_EVENT_READ) | nospace;
    ASSERT_EQ(dm_set_disp(mon, fs.p, fs.len, DM_NO_TOKEN, &readOnly, DM_EVENT_MAX), 0);
    ASSERT_EQ(dm_getall_disp(rec, buf.size(), buf.data(), &rlen), 0);
    EXPECT_EQ(reinterpret_cast<dm_dispinfo_t *>(buf.data())->di_eventset,
              recall & ~DMEV_BIT(DM_EVENT_READ));
    // An empty set drops the session's entry altogether: the listing has length 0 rather than a
    // record with no events.
    dm_eventset_t none = 0;
    ASSERT_EQ(dm_set_disp(rec, fs.p, fs.len, DM_NO_TOKEN, &none, DM_EVENT_MAX), 0);
    ASSERT_EQ(dm_getall_disp(rec, buf.size(), buf.data(), &rlen), 0);
    EXPECT_EQ(rlen, 0u);

    // Wrong objects: a file handle, the global handle with more than MOUNT.
    Handle f;
    file("f", "x", f);
    EXPECT_EQ(dm_set_disp(rec, f.p, f.len, DM_NO_TOKEN, &recall, DM_EVENT_MAX), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dm_set_disp(rec, DM_GLOBAL_HANP, 0, DM_NO_TOKEN, &recall, DM_EVENT_MAX), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Each round writes a list and reads it back, on the file system and on a file. A new list
// replaces the old one, it does not add to it: after {PREUNMOUNT, NOSPACE}, setting {NOSPACE} must
// read back without PREUNMOUNT, and 0 clears the list.
TEST_F(Rules, EventListsPersistPerObject) {
    Handle fs, f;
    fsHandle(fs);
    file("f", "data", f);
    dm_sessid_t s = session("rec");
    struct Case {
        Handle *h;
        dm_eventset_t set;
    } cases[] = {
        {&fs, DMEV_BIT(DM_EVENT_PREUNMOUNT) | DMEV_BIT(DM_EVENT_NOSPACE)},
        {&fs, DMEV_BIT(DM_EVENT_NOSPACE)},
        {&fs, 0},
        {&f, DMEV_BIT(DM_EVENT_DESTROY)},
        {&f, 0},
    };
    for (const Case &c : cases) {
        dm_eventset_t set = c.set;
        ASSERT_EQ(dm_set_eventlist(s, c.h->p, c.h->len, DM_NO_TOKEN, &set, DM_EVENT_MAX), 0);
        // Starts with all bits set, so a call that left the output alone would not pass, not even
        // for the empty list.
        dm_eventset_t got = ~0u;
        unsigned n = 0;
        ASSERT_EQ(dm_get_eventlist(s, c.h->p, c.h->len, DM_NO_TOKEN, 24, &got, &n), 0);
        EXPECT_EQ(got, c.set);
    }
    // No E2BIG while no event >= nelem is set; USER (23) needs 24.
    dm_eventset_t user = DMEV_BIT(DM_EVENT_USER);
    ASSERT_EQ(dm_set_eventlist(s, f.p, f.len, DM_NO_TOKEN, &user, DM_EVENT_MAX), 0);
    dm_eventset_t got;
    unsigned n;
    EXPECT_EQ(dm_get_eventlist(s, f.p, f.len, DM_NO_TOKEN, 24, &got, &n), 0);
    // 23 elements cover the events 0 to 22. USER is number 23, so the call fails and n asks for
    // 24.
    EXPECT_EQ(dm_get_eventlist(s, f.p, f.len, DM_NO_TOKEN, 23, &got, &n), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(n, 24u);
    // maxevent bounds the events taken from the set.
    dm_eventset_t two = DMEV_BIT(DM_EVENT_MOUNT) | DMEV_BIT(DM_EVENT_READ);
    // With maxevent 10 the call succeeds and drops READ, whose number is higher, without an error;
    // MOUNT alone is stored.
    ASSERT_EQ(dm_set_eventlist(s, f.p, f.len, DM_NO_TOKEN, &two, 10), 0);
    ASSERT_EQ(dm_get_eventlist(s, f.p, f.len, DM_NO_TOKEN, 24, &got, &n), 0);
    EXPECT_EQ(got, DMEV_BIT(DM_EVENT_MOUNT));
}

// Each item up to DM_CONFIG_MAX must answer with success, whatever its value. Some then have a
// least value, and the hooks finally make one item fail and give another a different value.
TEST_F(Rules, ConfigurationEveryItemAnswers) {
    Handle fs;
    fsHandle(fs);
    for (int item = DM_CONFIG_BULKALL; item < DM_CONFIG_MAX; item++) {
        dm_size_t v = 12345;
        EXPECT_EQ(dm_get_config(fs.p, fs.len, static_cast<dm_config_t>(item), &v), 0) << item;
    }
    struct Min {
        dm_config_t item;
        dm_size_t least;
    } mins[] = {{DM_CONFIG_MAX_ATTR_ON_DESTROY, 57},   {DM_CONFIG_MAX_ATTRIBUTE_SIZE, 1020},
                {DM_CONFIG_MAX_MANAGED_REGIONS, 3},    {DM_CONFIG_MAX_MESSAGE_DATA, 76},
                {DM_CONFIG_PERS_ATTRIBUTES, 1},        {DM_CONFIG_PERS_EVENTS, 1},
                {DM_CONFIG_PERS_MANAGED_REGIONS, 1},   {DM_CONFIG_PUNCH_HOLE, 1}};
    // These are lower bounds, not exact values: a larger limit passes as well.
    for (const Min &m : mins) {
        dm_size_t v = 0;
        ASSERT_EQ(dm_get_config(fs.p, fs.len, m.item, &v), 0);
        EXPECT_GE(v, m.least) << m.item;
    }
    dm_size_t v;
    ASSERT_EQ(dm_get_config(fs.p, fs.len, DM_CONFIG_MAX_HANDLE_SIZE, &v), 0);
    EXPECT_EQ(v, 32u);
    // DM_CONFIG_MAX marks the end of the items and is none itself, so asking for it fails.
    EXPECT_EQ(dm_get_config(fs.p, fs.len, DM_CONFIG_MAX, &v), -1);
    ASSERT_EQ(dmemu_fail_config(fsid, DM_CONFIG_MAX_ATTRIBUTE_SIZE), 0);
    EXPECT_EQ(dm_get_config(fs.p, fs.len, DM_CONFIG_MAX_ATTRIBUTE_SIZE, &v), -1);
    // The overriding value shows in the answer: 2, although at least 3 was found above.
    ASSERT_EQ(dmemu_set_config(fsid, DM_CONFIG_MAX_MANAGED_REGIONS, 2), 0);
    ASSERT_EQ(dm_get_config(fs.p, fs.len, DM_CONFIG_MAX_MANAGED_REGIONS, &v), 0);
    EXPECT_EQ(v, 2u);

    dm_eventset_t set;
    unsigned n;
    ASSERT_EQ(dm_get_config_events(fs.p, fs.len, 100, &set, &n), 0);
    for (int e : {DM_EVENT_MOUNT, DM_EVENT_PREUNMOUNT, DM_EVENT_UNMOUNT, DM_EVENT_NOSPACE,
                  DM_EVENT_READ, DM_EVENT_WRITE, DM_EVENT_TRUNCATE, DM_EVENT_DESTROY,
                  DM_EVENT_USER})
        EXPECT_TRUE(DMEV_ISSET(e, set)) << e;
    // A set that simply had every bit on would pass the loop above; CREATE must be absent from it.
    EXPECT_FALSE(DMEV_ISSET(DM_EVENT_CREATE, set));
}

// However a file's handle is obtained, the bytes must be the same: from its path, from its parts
// through dm_make_handle and from an open descriptor. Its file system part must equal the handle
// of the file system itself.
TEST_F(Rules, HandlesOfPathsAgree) {
    Handle f, byMake, byFd, fs, fsOfFile;
    file("a", "hello", f);
    struct stat st;
    ASSERT_EQ(stat((dir + "/a").c_str(), &st), 0);
    dm_ino_t ino;
    ASSERT_EQ(dm_handle_to_ino(f.p, f.len, &ino), 0);
    // The inode inside the handle is the one stat reports, so a handle can be matched with a file
    // found by other means.
    EXPECT_EQ(ino, st.st_ino);
    dm_fsid_t fsidOf;
    dm_igen_t igen;
    ASSERT_EQ(dm_handle_to_fsid(f.p, f.len, &fsidOf), 0);
    ASSERT_EQ(dm_handle_to_igen(f.p, f.len, &igen), 0);
    EXPECT_EQ(fsidOf, fsid);
    ASSERT_EQ(dm_make_handle(&fsidOf, &ino, &igen, &byMake.p, &byMake.len), 0);
    EXPECT_EQ(byMake.bytes(), f.bytes());
    int fd = open((dir + "/a").c_str(), O_RDONLY);
    ASSERT_EQ(dm_fd_to_handle(fd, &byFd.p, &byFd.len), 0);
    close(fd);
    EXPECT_EQ(byFd.bytes(), f.bytes());
    fsHandle(fs);
    ASSERT_EQ(dm_handle_to_fshandle(f.p, f.len, &fsOfFile.p, &fsOfFile.len), 0);
    EXPECT_EQ(fsOfFile.bytes(), fs.bytes());
    Handle dirH;
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(dir.c_str()), &dirH.p, &dirH.len), 0);
    // A directory gets a handle of the same 32 bytes in length as a file.
    EXPECT_EQ(dirH.len, 32u);

    struct Bad {
        std::string path;
        int err;
    } bad[] = {{dir + "/missing", ENOENT},
               {dir + "/a/below", ENOTDIR},
               {"/proc/self/status", EINVAL}, // not on a managed file system
               {dir + "/" + std::string(300, 'n'), ENAMETOOLONG}};
    // Path errors come through with the errno of the lookup; a name of 300 characters is longer
    // than a component may be. The file under /proc exists, so it gets EINVAL instead: the lookup
    // works, but the file system is not managed.
    for (const Bad &b : bad) {
        Handle h;
        EXPECT_EQ(dm_path_to_handle(const_cast<char *>(b.path.c_str()), &h.p, &h.len), -1) << b.path;
        EXPECT_EQ(errno, b.err) << b.path;
    }
}

// Attributes belong to the inode but are kept apart from it: setting one moves no time and shows
// no xattr, a rename keeps it, and it ends when the inode does.
TEST_F(Rules, AttributesChangeNoTimesAndAreNoXattrs) {
    Handle f;
    file("a", "content", f);
    std::string p = dir + "/a";
    struct stat before;
    ASSERT_EQ(stat(p.c_str(), &before), 0);
    // File times advance in coarse steps. Without the pause, a ctime changed by the set could
    // equal the one read before, and the comparison below would miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dm_sessid_t s = session("rec");
    dm_attrname_t obj = attrName("KIVObj");
    std::vector<unsigned char> v(124);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = static_cast<unsigned char>(i);
    ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &obj, 0, v.size(), v.data()), 0);
    struct stat after;
    ASSERT_EQ(stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    char names[256];
    // Both 0, no names, and -1, no xattrs at all, meet the rule.
    EXPECT_LE(listxattr(p.c_str(), names, sizeof names), 0) << "no xattr carries it";

    std::vector<unsigned char> got(1024);
    size_t rlen = 0;
    ASSERT_EQ(dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &obj, got.size(), got.data(), &rlen), 0);
    EXPECT_EQ(rlen, 124u);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), got.begin()));
    struct Sized {
        size_t buflen;
        int rc;
    } sizes[] = {{0, E2BIG}, {123, E2BIG}, {124, 0}};
    // Lengths around the 124 bytes stored: 0 and 123 fail, 124 is just enough. rlen is 124 each
    // time, so a call with no room can serve to ask for the size.
    for (const Sized &z : sizes) {
        rlen = 0;
        int rc = dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &obj, z.buflen, got.data(), &rlen);
        EXPECT_EQ(rc == 0 ? 0 : errno, z.rc) << z.buflen;
        EXPECT_EQ(rlen, 124u) << z.buflen;
    }
    // Names are compared on all eight bytes.
    dm_attrname_t other = attrName("KIVObj");
    // Changes the last of the eight bytes, well after the six letters; a comparison that ended
    // with the text would still find the attribute.
    other.an_chars[7] = 'x';
    EXPECT_EQ(dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &other, got.size(), got.data(), &rlen), -1);
    EXPECT_EQ(errno, ENOENT);
    // Replaced, not appended.
    ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &obj, 0, 3, const_cast<char *>("abc")), 0);
    ASSERT_EQ(dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &obj, got.size(), got.data(), &rlen), 0);
    // 3, not 124: nothing of the longer value stays behind the new one.
    EXPECT_EQ(rlen, 3u);

    // Survives a rename.
    ASSERT_EQ(rename(p.c_str(), (dir + "/b").c_str()), 0);
    // The handle was taken under the old name and still finds the file, because it holds inode and
    // generation, not a path.
    ASSERT_EQ(dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &obj, got.size(), got.data(), &rlen), 0);
    ASSERT_EQ(dm_remove_dmattr(s, f.p, f.len, DM_NO_TOKEN, 0, &obj), 0);
    // Removing an absent attribute is an error here, unlike the marker that dm_make_stub removes.
    EXPECT_EQ(dm_remove_dmattr(s, f.p, f.len, DM_NO_TOKEN, 0, &obj), -1);
    EXPECT_EQ(errno, ENOENT);

    // Gone with the inode: the handle then gives EBADF.
    ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &obj, 0, 3, const_cast<char *>("abc")), 0);
    ASSERT_EQ(unlink((dir + "/b").c_str()), 0);
    // EBADF and not ENOENT: a caller can tell a file that is gone from a file that merely lacks
    // the attribute.
    EXPECT_EQ(dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &obj, got.size(), got.data(), &rlen), -1);
    EXPECT_EQ(errno, EBADF);
    dm_stat_t st;
    EXPECT_EQ(dm_get_fileattr(s, f.p, f.len, DM_NO_TOKEN, DM_AT_STAT, &st), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(dmemu_dump().find("\"attributes\":{\"KIVObj\""), std::string::npos)
        << "the rows went with the inode";
}

// A set of regions replaces the whole earlier set. The test also covers the count returned for a
// short buffer, the configured maximum and flags that are not allowed.
TEST_F(Rules, RegionsReplaceAndBound) {
    Handle f;
    file("a", std::string(10000, 'z'), f);
    dm_sessid_t s = session("rec");
    // Each entry gives offset, size and flags, and a size of 0 means no end. Only the first two
    // are set at first; the third serves later to exceed a maximum of two.
    dm_region_t regs[3] = {{0, 0, 7, 0}, {4096, 8192, 6, 0}, {0, 10, 0, 0}};
    // Starts false, so the true below comes from the call: the regions were kept just as given,
    // without rounding.
    dm_boolean_t exact = DM_FALSE;
    ASSERT_EQ(dm_set_region(s, f.p, f.len, DM_NO_TOKEN, 2, regs, &exact), 0);
    EXPECT_EQ(exact, DM_TRUE);
    dm_region_t got[4];
    unsigned n = 0;
    // Room for one region while two are set: E2BIG, and n gives 2.
    EXPECT_EQ(dm_get_region(s, f.p, f.len, DM_NO_TOKEN, 1, got, &n), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(dm_get_region(s, f.p, f.len, DM_NO_TOKEN, 4, got, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(got[1].rg_offset, 4096);
    EXPECT_EQ(got[1].rg_size, 8192u);
    EXPECT_EQ(got[1].rg_flags, 6u);
    // Zero regions (buffer given) clears them.
    ASSERT_EQ(dm_set_region(s, f.p, f.len, DM_NO_TOKEN, 0, regs, &exact), 0);
    ASSERT_EQ(dm_get_region(s, f.p, f.len, DM_NO_TOKEN, 4, got, &n), 0);
    EXPECT_EQ(n, 0u);
    // Above the maximum: E2BIG.
    Handle fs;
    fsHandle(fs);
    // Lowers the maximum from its usual value, so three regions are already too many.
    ASSERT_EQ(dmemu_set_config(fsid, DM_CONFIG_MAX_MANAGED_REGIONS, 2), 0);
    EXPECT_EQ(dm_set_region(s, f.p, f.len, DM_NO_TOKEN, 3, regs, &exact), -1);
    EXPECT_EQ(errno, E2BIG);
    // 8 is outside the flags a region may have, and one region is within the maximum, so EINVAL is
    // about the flags alone.
    dm_region_t badFlags = {0, 0, 8, 0};
    EXPECT_EQ(dm_set_region(s, f.p, f.len, DM_NO_TOKEN, 1, &badFlags, &exact), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Rights belong to tokens, not to sessions: t1 and t2 are of the same session and still conflict.
// A waiting request ends either at the cap set by the hook or when the token in its way is
// answered.
TEST_F(Rules, RightsConflictWaitBoundedAndEndWithTheAnswer) {
    Handle f;
    file("a", "x", f);
    dm_sessid_t s = session("rec");
    dm_token_t t1, t2;
    ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &t1), 0);
    ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &t2), 0);
    // The cap bounds a request made with DM_RR_WAIT; 200 ms keeps the blocked step short but long
    // enough to measure.
    ASSERT_EQ(dmemu_set_rrwait_ms(200), 0);

    struct Step {
        dm_token_t *tok;
        dm_right_t right;
        int err; // 0: granted
    } steps[] = {
        {&t1, DM_RIGHT_SHARED, 0},
        {&t2, DM_RIGHT_SHARED, 0},      // shared with shared
        {&t2, DM_RIGHT_EXCL, EAGAIN},   // upgrade blocked by t1's shared
        {&t1, DM_RIGHT_SHARED, 0},      // already held
    };
    // The steps build on each other. With both tokens sharing the file, t2 cannot become exclusive
    // while t1 is there and gets EAGAIN after the cap; t1 asking again for what it already holds
    // is granted.
    for (const Step &st : steps) {
        auto t0 = std::chrono::steady_clock::now();
        int rc = dm_request_right(s, f.p, f.len, *st.tok, DM_RR_WAIT, st.right);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        EXPECT_EQ(rc == 0 ? 0 : errno, st.err);
        if (st.err == EAGAIN) {
            // 150 leaves a margin below the cap of 200 for timer differences, and 2000 one above
            // it for a slow machine.
            EXPECT_GE(ms, 150) << "waited for the cap";
            EXPECT_LT(ms, 2000) << "and no longer";
        }
    }
    dm_right_t r;
    // A failed upgrade costs nothing: t2 still has the shared right it had before asking.
    ASSERT_EQ(dm_query_right(s, f.p, f.len, t2, &r), 0);
    EXPECT_EQ(r, DM_RIGHT_SHARED);
    // A waiting request is granted once the holder's token is answered.
    ASSERT_EQ(dm_release_right(s, f.p, f.len, t2), 0);
    // After a release the query still succeeds and reports no right, as the token itself lives on;
    // after an answer, as for t1 below, the query fails.
    ASSERT_EQ(dm_query_right(s, f.p, f.len, t2, &r), 0);
    EXPECT_EQ(r, DM_RIGHT_NULL);
    // Raised far above the 100 ms after which the thread answers, so that the grant comes from the
    // answer and does not race with the cap.
    ASSERT_EQ(dmemu_set_rrwait_ms(5000), 0);
    // t1 still shares the file. Its answer ends that right together with the token, which lets the
    // exclusive request of t2 below through.
    std::thread answer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        dm_respond_event(s, t1, DM_RESP_CONTINUE, 0, 0, nullptr);
    });
    EXPECT_EQ(dm_request_right(s, f.p, f.len, t2, DM_RR_WAIT, DM_RIGHT_EXCL), 0);
    answer.join();
    ASSERT_EQ(dm_query_right(s, f.p, f.len, t1, &r), -1) << "t1 is answered";
    // Without DM_RR_WAIT a conflict answers EAGAIN at once.
    dm_token_t t3;
    ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &t3), 0);
    // t2 now holds the file exclusively, and with no flag the request does not wait for it.
    EXPECT_EQ(dm_request_right(s, f.p, f.len, t3, 0, DM_RIGHT_SHARED), -1);
    EXPECT_EQ(errno, EAGAIN);
    struct Bad {
        const char *what;
        dm_token_t tok;
        dm_right_t right;
        int err;
    } bad[] = {{"no token", DM_NO_TOKEN, DM_RIGHT_SHARED, EINVAL},
               {"bad right", t3, static_cast<dm_right_t>(3), EINVAL},
               {"unknown token", {12345, 678}, DM_RIGHT_SHARED, EINVAL}};
    // Wrong arguments are EINVAL even though DM_RR_WAIT is given and t2 holds the file: they are
    // not taken for a conflict.
    for (const Bad &b : bad) {
        EXPECT_EQ(dm_request_right(s, f.p, f.len, b.tok, DM_RR_WAIT, b.right), -1) << b.what;
        EXPECT_EQ(errno, b.err) << b.what;
    }
    // A stale handle: EBADF.
    ASSERT_EQ(unlink((dir + "/a").c_str()), 0);
    // The removed file is reported before the conflict: t2's exclusive right is still outstanding,
    // yet the answer is EBADF and not EAGAIN.
    EXPECT_EQ(dm_request_right(s, f.p, f.len, t3, DM_RR_WAIT, DM_RIGHT_SHARED), -1);
    EXPECT_EQ(errno, EBADF);
}

// No call changes a file past a right that another token holds on it.  For
// each change (an attribute set or removed, regions, the file's event list,
// its times, its data punched), with the right of another session's token
// on the file: under a token without a right, or with a shared right beside
// another shared one, EACCES at once; without a token, a wait up to the
// right-wait cap and then EAGAIN; the file unchanged either way.  The same
// change passes under the token's own exclusive right, and without a token
// once the other's event is answered during its wait.
TEST_F(Rules, NoChangePassesTheRightOfAnotherToken) {
    // s makes the changes; other owns the token whose right stands in their way.
    dm_sessid_t s = session("mig"), other = session("holder");
    // pm is put on each file beforehand so that the removal has something to remove; obj is absent
    // until the first change sets it.
    const dm_attrname_t obj = attrName("obj"), pm = attrName("pm");
    struct Change {
        const char *what;
        // Handle and token are parameters, so the same change can run under a token or with
        // DM_NO_TOKEN.
        std::function<int(const Handle &, dm_token_t)> call;
    } changes[] = {
        {"an attribute set",
         [&](const Handle &f, dm_token_t t) {
             return dm_set_dmattr(s, f.p, f.len, t, const_cast<dm_attrname_t *>(&obj), 0, 3,
                                  const_cast<char *>("new"));
         }},
        {"an attribute removed",
         [&](const Handle &f, dm_token_t t) {
             return dm_remove_dmattr(s, f.p, f.len, t, 0, const_cast<dm_attrname_t *>(&pm));
         }},
        {"the regions",
         [&](const Handle &f, dm_token_t t) {
             dm_region_t r = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
             dm_boolean_t exact;
             return dm_set_region(s, f.p, f.len, t, 1, &r, &exact);
         }},
        {"the event list",
         [&](const Handle &f, dm_token_t t) {
             dm_eventset_t set = 0;
             DMEV_SET(DM_EVENT_DESTROY, set);
             return dm_set_eventlist(s, f.p, f.len, t, &set, DM_EVENT_MAX);
         }},
        {"the times",
         [&](const Handle &f, dm_token_t t) {
             dm_fileattr_t a{};
             // Must differ from the mtime of 2000 that each file is given, since state() tells a
             // change of times by the mtime.
             a.fa_atime = 3000;
             a.fa_mtime = 4000;
             return dm_set_fileattr(s, f.p, f.len, t, DM_AT_ATIME | DM_AT_MTIME, &a);
         }},
        {"the data punched",
         [&](const Handle &f, dm_token_t t) { return dm_punch_hole(s, f.p, f.len, t, 0, 0); }},
    };
    // What the changes above would change.
    auto state = [&](const Handle &f, const std::string &path) {
        // Puts what the changes touch into one string: both attributes, the number of regions, the
        // event list, the mtime and the blocks. Comparing it before and after shows the wanted
        // change and, for a refused call, any partial one.
        char v[16];
        size_t rl = 0;
        std::string out;
        out += dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, const_cast<dm_attrname_t *>(&obj),
                             sizeof v, v, &rl) == 0
                   ? "obj=" + std::string(v, rl)
                   : "no obj";
        out += dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, const_cast<dm_attrname_t *>(&pm),
                             sizeof v, v, &rl) == 0
                   ? " pm"
                   : " no pm";
        dm_region_t r[2];
        unsigned n = 0;
        dm_get_region(s, f.p, f.len, DM_NO_TOKEN, 2, r, &n);
        dm_eventset_t set = 0;
        unsigned ne = 0;
        dm_get_eventlist(s, f.p, f.len, DM_NO_TOKEN, DM_EVENT_MAX, &set, &ne);
        struct stat st {};
        stat(path.c_str(), &st);
        // The blocks are what shows a punch, as the file's size stays the same.
        out += " regions=" + std::to_string(n) + " events=" + std::to_string(set) +
               " mtime=" + std::to_string(st.st_mtime) + " blocks=" + std::to_string(st.st_blocks);
        return out;
    };
    // Who holds a right when the change is tried: the other token exclusively, both tokens shared,
    // the caller's token exclusively, or the other token exclusively until its event is answered
    // 100 ms later.
    enum Holder { OtherExcl, BothShared, OwnExcl, AnsweredMeanwhile };
    struct Case {
        const char *what;
        Holder holder;
        bool withToken;
        int err; // 0: changed
    } cases[] = {
        {"a token without a right", OtherExcl, true, EACCES},
        {"a shared right beside another", BothShared, true, EACCES},
        {"no token", OtherExcl, false, EAGAIN},
        {"the token's own exclusive right", OwnExcl, true, 0},
        {"no token, the other answered during the wait", AnsweredMeanwhile, false, 0},
    };
    const std::string data(64 * 1024, 'd');
    int n = 0;
    for (const Change &ch : changes) {
        // Six changes times five cases give thirty files, each with a new name, so no attribute,
        // region or right of an earlier round can influence a later one.
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(ch.what) + ", " + c.what);
            Handle f;
            const std::string name = "f" + std::to_string(n++), path = dir + "/" + name;
            file(name, data, f);
            // Set before any right is requested; afterwards the other token's right would stand in
            // the way of this call too.
            ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, const_cast<dm_attrname_t *>(&pm),
                                    0, 2, const_cast<char *>("pm")),
                      0);
            // Fixed old times, so that a new mtime of 4000 is sure to be seen.
            struct timespec times[2] = {{1000, 0}, {2000, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            dm_token_t theirs = DM_NO_TOKEN, mine = DM_NO_TOKEN;
            ASSERT_EQ(dm_create_userevent(other, 0, nullptr, &theirs), 0);
            // Both tokens are made in each case, even where the change then uses none, so the
            // clean-up at the end is the same.
            ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &mine), 0);
            // The other token gets a right in all cases but OwnExcl: shared in BothShared,
            // exclusive otherwise.
            if (c.holder != OwnExcl) {
                dm_right_t r = c.holder == BothShared ? DM_RIGHT_SHARED : DM_RIGHT_EXCL;
                ASSERT_EQ(dm_request_right(other, f.p, f.len, theirs, DM_RR_WAIT, r), 0);
            }
            // The caller's token gets a right only in these two cases. In OtherExcl it stays
            // without one, which is the case refused with EACCES.
            if (c.holder == BothShared || c.holder == OwnExcl) {
                dm_right_t r = c.holder == BothShared ? DM_RIGHT_SHARED : DM_RIGHT_EXCL;
                ASSERT_EQ(dm_request_right(s, f.p, f.len, mine, DM_RR_WAIT, r), 0);
            }
            // A short cap where the wait is meant to run out, and a long one where the answer must
            // end it first.
            ASSERT_EQ(dmemu_set_rrwait_ms(c.holder == AnsweredMeanwhile ? 5000 : 150), 0);
            std::thread answer;
            // Started only after the other token's right is in place, so the change below meets
            // that right for about 100 ms.
            if (c.holder == AnsweredMeanwhile)
                answer = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    dm_respond_event(other, theirs, DM_RESP_CONTINUE, 0, 0, nullptr);
                });
            const std::string before = state(f, path);
            auto t0 = std::chrono::steady_clock::now();
            int rc = ch.call(f, c.withToken ? mine : DM_NO_TOKEN);
            // errno is saved at once, before the join and the reads in state() can overwrite it.
            int err = rc == 0 ? 0 : errno;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
            // Joined before the results are checked, so the other event is settled and no thread
            // is left when the round ends.
            if (answer.joinable())
                answer.join();
            EXPECT_EQ(err, c.err) << strerror(err);
            if (c.err == 0) {
                EXPECT_NE(state(f, path), before) << "changed";
            } else {
                EXPECT_EQ(state(f, path), before) << "unchanged";
            }
            // Less than the cap of 150 ms, so a refusal under a token cannot have waited for the
            // cap.
            if (c.err == EACCES) {
                EXPECT_LT(ms, 100) << "refused at once";
            }
            if (c.err == EAGAIN || c.holder == AnsweredMeanwhile) {
                // 90 lies below both waits, the cap of 150 ms and the 100 ms until the answer. The
                // thread's time starts a little before t0, which is why the full 100 is not asked
                // for.
                EXPECT_GE(ms, 90) << "waited";
            }
            // Ends the caller's token in each case; the other one is answered below only where the
            // thread has not already done it.
            dm_respond_event(s, mine, DM_RESP_CONTINUE, 0, 0, nullptr);
            if (c.holder != AnsweredMeanwhile) {
                EXPECT_EQ(dm_respond_event(other, theirs, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
            }
        }
    }
    // Without a right of anyone's a change under a token passes, as before.
    Handle f;
    file("free", data, f);
    dm_token_t t;
    ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &t), 0);
    EXPECT_EQ(dm_set_dmattr(s, f.p, f.len, t, const_cast<dm_attrname_t *>(&obj), 0, 3,
                            const_cast<char *>("new")),
              0);
    EXPECT_EQ(dm_respond_event(s, t, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
}

// An access raises an event when a region covering it has that event's flag and a session holds
// the disposition. Without a region it passes unnoticed; with a region but nobody to tell, it is
// denied.
TEST_F(Rules, AccessesRaiseEventsOnlyWhereRegionsAndDispositionsSay) {
    Handle f, fs;
    file("stub", std::string(20000, 's'), f);
    fsHandle(fs);
    dm_sessid_t rec = session("rec");
    dm_region_t stub = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    dm_boolean_t exact;
    dmemu_answer_t a;

    // No region: no event.
    ASSERT_EQ(dmemu_access(f.p, f.len, DM_EVENT_READ, 0, 100, 0, &a), 0);
    EXPECT_FALSE(a.raised);
    EXPECT_FALSE(a.denied);
    // A region and nobody holding the disposition: refused with EIO.
    ASSERT_EQ(dm_set_region(rec, f.p, f.len, DM_NO_TOKEN, 1, &stub, &exact), 0);
    // The hook itself succeeds; the refusal is in the answer, as denied with EIO.
    ASSERT_EQ(dmemu_access(f.p, f.len, DM_EVENT_READ, 0, 100, 0, &a), 0);
    EXPECT_TRUE(a.denied);
    EXPECT_EQ(a.err, EIO);

    dm_eventset_t set = DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) |
                        DMEV_BIT(DM_EVENT_TRUNCATE);
    // Set on the file system's handle, which covers the file in it.
    ASSERT_EQ(dm_set_disp(rec, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX), 0);
    struct Case {
        dm_eventtype_t event;
        dm_off_t off;
        dm_size_t len;
        dm_off_t wantOff;
        dm_size_t wantLen;
    } cases[] = {
        {DM_EVENT_READ, 4096, 8192, 4096, 8192},
        {DM_EVENT_WRITE, 100, 5, 100, 5},
        {DM_EVENT_TRUNCATE, 30000, 0, 30000, 0},
    };
    // Ranges reach the session unrounded: the write of 5 bytes at 100 arrives as 100 and 5. A
    // truncate gives the new size as its offset, here 30000, beyond the 20000 bytes of the file,
    // with length 0.
    for (const Case &c : cases) {
        ASSERT_EQ(dmemu_access(f.p, f.len, c.event, c.off, c.len, 0, &a), 0);
        ASSERT_TRUE(a.raised) << c.event;
        char buf[1024];
        size_t rlen;
        ASSERT_EQ(dm_get_events(rec, 1, 0, sizeof buf, buf, &rlen), 0);
        auto m = messages(buf, rlen);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0]->ev_type, static_cast<unsigned>(c.event));
        const dm_data_event_t *d = dataOf(m[0]);
        EXPECT_EQ(byValue(d->de_offset), c.wantOff);
        EXPECT_EQ(byValue(d->de_length), c.wantLen);
        EXPECT_EQ(DM_GET_LEN(d, de_handle), 32u);
        EXPECT_EQ(std::memcmp(DM_GET_VALUE(d, de_handle, void *), f.p, 32), 0);
        // Outstanding now, and the access waits for the answer.
        dmemu_answer_t w;
        // Asked with 0 before the session has answered, the call returns all the same, with
        // answered false.
        ASSERT_EQ(dmemu_answer_of(a.id, 0, &w), 0);
        EXPECT_FALSE(w.answered);
        dm_token_t toks[4];
        unsigned n;
        ASSERT_EQ(dm_getall_tokens(rec, 4, toks, &n), 0);
        // Just one token: the event of the round before was answered and has left the list.
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(dm_destroy_session(rec), -1);
        EXPECT_EQ(errno, EBUSY);
        // The answer must reach the access as it was given: both the abort and its error are
        // checked on the other side.
        ASSERT_EQ(dm_respond_event(rec, m[0]->ev_token, DM_RESP_ABORT, EACCES, 0, nullptr), 0);
        ASSERT_EQ(dmemu_answer_of(a.id, 1, &w), 0);
        EXPECT_TRUE(w.answered);
        EXPECT_EQ(w.response, DM_RESP_ABORT);
        EXPECT_EQ(w.reterror, EACCES);
    }
    // A region without the event's flag raises nothing.
    dm_region_t readOnly = {0, 0, DM_REGION_READ, 0};
    // Replaces the earlier region. The session still holds the WRITE disposition, so the missing
    // flag alone keeps the event away.
    ASSERT_EQ(dm_set_region(rec, f.p, f.len, DM_NO_TOKEN, 1, &readOnly, &exact), 0);
    ASSERT_EQ(dmemu_access(f.p, f.len, DM_EVENT_WRITE, 0, 10, 0, &a), 0);
    EXPECT_FALSE(a.raised);
    // A range outside a bounded region raises nothing; a truncate below it does.
    dm_region_t tail = {8192, 4096, 7, 0};
    // Covers the bytes 8192 to 12287. The read below ends with byte 8191, just before it, while a
    // truncate to 100 would cut the region off and so raises its event.
    ASSERT_EQ(dm_set_region(rec, f.p, f.len, DM_NO_TOKEN, 1, &tail, &exact), 0);
    ASSERT_EQ(dmemu_access(f.p, f.len, DM_EVENT_READ, 0, 8192, 0, &a), 0);
    EXPECT_FALSE(a.raised);
    ASSERT_EQ(dmemu_access(f.p, f.len, DM_EVENT_TRUNCATE, 100, 0, 0, &a), 0);
    EXPECT_TRUE(a.raised);
}

// Gives a session one of each thing it can hold: a delivered event, a queued one, a user event
// with an exclusive right and a disposition. It then assumes the session and looks for each of
// them under the new id.
TEST_F(Rules, AssumingASessionMovesQueueTokensRightsAndDispositions) {
    Handle f, fs;
    file("stub", "data", f);
    fsHandle(fs);
    dm_sessid_t old = session("rec7");
    dm_region_t stub = {0, 0, 7, 0};
    dm_boolean_t exact;
    ASSERT_EQ(dm_set_region(old, f.p, f.len, DM_NO_TOKEN, 1, &stub, &exact), 0);
    dm_eventset_t set = DMEV_BIT(DM_EVENT_READ);
    ASSERT_EQ(dm_set_disp(old, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX), 0);
    dmemu_answer_t a1, a2;
    // Two accesses make two events, so that one can be fetched and the other still be waiting in
    // the queue when the session changes hands.
    ASSERT_EQ(dmemu_access(f.p, f.len, DM_EVENT_READ, 0, 4, 0, &a1), 0);
    ASSERT_EQ(dmemu_access(f.p, f.len, DM_EVENT_READ, 0, 4, 0, &a2), 0);
    char buf[512];
    size_t rlen;
    ASSERT_EQ(dm_get_events(old, 1, 0, sizeof buf, buf, &rlen), 0); // one outstanding, one queued
    dm_token_t delivered = messages(buf, rlen)[0]->ev_token;
    dm_token_t user;
    ASSERT_EQ(dm_create_userevent(old, 0, nullptr, &user), 0);
    ASSERT_EQ(dm_request_right(old, f.p, f.len, user, DM_RR_WAIT, DM_RIGHT_EXCL), 0);

    dm_sessid_t succ = 0;
    // Passing the old id assumes that session. The successor has an id and a text of its own, and
    // the old id is invalid from then on.
    ASSERT_EQ(dm_create_session(old, const_cast<char *>("rec7 again"), &succ), 0);
    EXPECT_EQ(dm_query_session(old, sizeof buf, buf, &rlen), -1) << "the old id is gone";
    ASSERT_EQ(dm_query_session(succ, sizeof buf, buf, &rlen), 0);
    EXPECT_STREQ(buf, "rec7 again");
    dm_token_t toks[4];
    unsigned n;
    ASSERT_EQ(dm_getall_tokens(succ, 4, toks, &n), 0);
    ASSERT_EQ(n, 2u) << "the delivered event and the user event, not the queued one";
    EXPECT_EQ(dm_find_eventmsg(succ, delivered, sizeof buf, buf, &rlen), 0);
    dm_right_t r;
    ASSERT_EQ(dm_query_right(succ, f.p, f.len, user, &r), 0);
    EXPECT_EQ(r, DM_RIGHT_EXCL);
    // The event that was still queued is delivered to the successor and from now on counts among
    // its tokens.
    ASSERT_EQ(dm_get_events(succ, 0, 0, sizeof buf, buf, &rlen), 0);
    EXPECT_EQ(messages(buf, rlen).size(), 1u);
    // New accesses reach the successor through the moved disposition.
    dmemu_answer_t a3;
    // dm_set_disp is not called again for the successor, so an event raised here shows that the
    // disposition moved.
    ASSERT_EQ(dmemu_access(f.p, f.len, DM_EVENT_READ, 0, 4, 0, &a3), 0);
    EXPECT_TRUE(a3.raised);
    // Everything answered: the session can go, and later accesses find no one.
    ASSERT_EQ(dm_get_events(succ, 0, 0, sizeof buf, buf, &rlen), 0);
    // Only delivered events are listed, so the queue was emptied first. The tokens are now the two
    // accesses from before, the user event and the new access: four, just what toks holds.
    ASSERT_EQ(dm_getall_tokens(succ, 4, toks, &n), 0);
    for (unsigned i = 0; i < n; i++)
        ASSERT_EQ(dm_respond_event(succ, toks[i], DM_RESP_CONTINUE, 0, 0, nullptr), 0);
    ASSERT_EQ(dm_destroy_session(succ), 0);
    // Also the accesses raised under the old session get the answers given by its successor.
    for (auto id : {a1.id, a2.id, a3.id}) {
        dmemu_answer_t w;
        ASSERT_EQ(dmemu_answer_of(id, 1, &w), 0);
        EXPECT_EQ(w.response, DM_RESP_CONTINUE);
    }
    dmemu_answer_t a4;
    // The region is still there, but the disposition went with the session, so the access is
    // denied as in a system where none was ever set.
    ASSERT_EQ(dmemu_access(f.p, f.len, DM_EVENT_READ, 0, 4, 0, &a4), 0);
    EXPECT_TRUE(a4.denied);
}

// Compares the record field by field with stat, then sets the times by mask. Mode and owner are
// changed first, so the values to find are not the defaults.
TEST_F(Rules, FileAttributesAgreeWithStat) {
    Handle f;
    file("a", std::string(10000, 'q'), f);
    std::string p = dir + "/a";
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    ASSERT_EQ(chown(p.c_str(), 1234, 5678), 0);
    dm_sessid_t s = session("x");
    dm_stat_t d;
    // The same checks run for each mask, so these fields must be filled whichever of the masks is
    // asked for.
    for (unsigned mask : {0x1000u, 0x1400u, 0x100Au, 0x612u}) {
        // Overwrites the result of the round before; otherwise a field the call failed to fill
        // would still show the right value.
        std::memset(&d, 0xee, sizeof d);
        ASSERT_EQ(dm_get_fileattr(s, f.p, f.len, DM_NO_TOKEN, mask, &d), 0);
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(byValue(d.dt_size), st.st_size);
        EXPECT_EQ(byValue(d.dt_ino), st.st_ino);
        EXPECT_EQ(byValue(d.dt_dev), st.st_dev);
        EXPECT_EQ(byValue(d.dt_mode), st.st_mode);
        EXPECT_EQ(byValue(d.dt_nlink), st.st_nlink);
        EXPECT_EQ(byValue(d.dt_uid), 1234u);
        EXPECT_EQ(byValue(d.dt_gid), 5678u);
        EXPECT_EQ(byValue(d.dt_mtime), st.st_mtime);
        EXPECT_EQ(byValue(d.dt_atime), st.st_atime);
        EXPECT_EQ(byValue(d.dt_ctime), st.st_ctime);
        // stat counts units of 512 bytes, the record units of dt_blksize, so bytes are compared.
        // With 4096-byte blocks, 10000 bytes take 3 blocks, which stat counts as 24; both are
        // 12288 bytes.
        EXPECT_EQ(d.dt_blocks * d.dt_blksize, static_cast<uint64_t>(st.st_blocks) * 512)
            << "blocks count dt_blksize units";
        EXPECT_EQ(byValue(d.dt_poolid), 0u);
    }
    // The pool is 0 until the hook sets it for this file.
    ASSERT_EQ(dmemu_set_poolid(f.p, f.len, 3), 0);
    ASSERT_EQ(dm_get_fileattr(s, f.p, f.len, DM_NO_TOKEN, DM_AT_STAT, &d), 0);
    EXPECT_EQ(byValue(d.dt_poolid), 3u);

    dm_fileattr_t fa{};
    fa.fa_atime = 1000000;
    fa.fa_mtime = 2000000;
    // The mask chooses which fields of fa are used: both times here, the mtime alone in the second
    // call.
    ASSERT_EQ(dm_set_fileattr(s, f.p, f.len, DM_NO_TOKEN, DM_AT_ATIME | DM_AT_MTIME, &fa), 0);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000);
    EXPECT_EQ(st.st_mtime, 2000000);
    fa.fa_mtime = 3000000;
    ASSERT_EQ(dm_set_fileattr(s, f.p, f.len, DM_NO_TOKEN, DM_AT_MTIME, &fa), 0);
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000) << "atime untouched";
    EXPECT_EQ(st.st_mtime, 3000000);
}

// Reads, a punch and a write through the invisible calls, with the file's times checked after the
// punch and after the write. Blocks are freed, while the size stays.
TEST_F(Rules, InvisibleDataKeepsTimesAndHolesFreeBlocks) {
    Handle f;
    std::string data(64 * 1024, 0);
    // The pattern repeats every 26 bytes, and 4096 is 14 more than a multiple of 26, so data taken
    // from a neighbouring block would not compare equal.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>('a' + i % 26);
    file("a", data, f);
    std::string p = dir + "/a";
    struct timespec old[2] = {{1111, 0}, {2222, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
    // Blocks may be allocated only when data is written out. Forcing that now makes the later
    // block count and extents show the work of the punch, not a delayed allocation.
    sync();
    dm_sessid_t s = session("rec");

    std::vector<char> buf(100000);
    // 10000 bytes are asked for at 60000, but only 5536 are left of 65536.
    EXPECT_EQ(dm_read_invis(s, f.p, f.len, DM_NO_TOKEN, 60000, 10000, buf.data()), 65536 - 60000)
        << "short at EOF";
    // A read that starts past the end returns 0 bytes and is no error.
    EXPECT_EQ(dm_read_invis(s, f.p, f.len, DM_NO_TOKEN, 70000, 100, buf.data()), 0);
    ASSERT_EQ(dm_read_invis(s, f.p, f.len, DM_NO_TOKEN, 0, 65536, buf.data()), 65536);
    EXPECT_EQ(std::string(buf.data(), 65536), data);

    dm_off_t roff;
    dm_size_t rlen;
    // The start is rounded up, never down: the bytes from 5000 to 8191 stay although they were
    // offered. The length 0 means to the end of the file and can be passed on to dm_punch_hole as
    // it is.
    ASSERT_EQ(dm_probe_hole(s, f.p, f.len, DM_NO_TOKEN, 5000, 0, &roff, &rlen), 0);
    EXPECT_EQ(roff, 8192) << "rounded up to the punch granularity";
    EXPECT_EQ(rlen, 0u);
    ASSERT_EQ(dm_punch_hole(s, f.p, f.len, DM_NO_TOKEN, roff, rlen), 0);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 65536) << "size kept";
    // Only the first 8192 bytes may still take space.
    EXPECT_LE(st.st_blocks * 512, 8192) << "blocks freed";
    EXPECT_EQ(st.st_mtime, 2222);
    EXPECT_EQ(st.st_atime, 1111);
    dm_extent_t ex[4];
    dm_off_t at = 0;
    unsigned n = 0;
    // Values above 0 are accepted as success too; only a negative one is a failure. The file is
    // now two extents, data up to 8192 and a hole after it.
    ASSERT_GE(dm_get_allocinfo(s, f.p, f.len, DM_NO_TOKEN, &at, 4, ex, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(ex[0].ex_type, static_cast<unsigned>(DM_EXTENT_RES));
    EXPECT_EQ(ex[1].ex_type, static_cast<unsigned>(DM_EXTENT_HOLE));
    EXPECT_EQ(ex[1].ex_offset, 8192);

    // Written back invisibly: the times stay.
    ASSERT_EQ(dm_write_invis(s, f.p, f.len, DM_NO_TOKEN, DM_WRITE_SYNC, 8192, 65536 - 8192,
                             &data[8192]),
              65536 - 8192);
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 2222);
    EXPECT_EQ(st.st_atime, 1111);
    // An ordinary read may itself move the atime, so it comes after the times have been checked.
    EXPECT_EQ(readFile(p), data);
    EXPECT_EQ(dm_sync_by_handle(s, f.p, f.len, DM_NO_TOKEN), 0);
}

// A check kept from a passing invisible call or attribute read ends with
// whatever it checked: each change below refuses the next call at once.
TEST_F(Rules, KeptChecksEndWithTheirTokenAndSession) {
    // One file serves all cases; each case opens a session and makes a token of its own.
    Handle f;
    file("a", "0123456789", f);
    dm_attrname_t n = attrName("KIVObj");
    struct Case {
        const char *what;
        std::function<void(dm_sessid_t, dm_token_t)> change;
        bool byToken; // the call uses the token, else DM_NO_TOKEN
    };
    const Case cases[] = {
        {"token answered",
         [](dm_sessid_t s, dm_token_t t) {
             // Ends the token that the calls below go on using.
             ASSERT_EQ(dm_respond_event(s, t, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
         },
         true},
        {"session destroyed",
         [](dm_sessid_t s, dm_token_t t) {
             // The token must be answered first, since a session with one outstanding cannot be
             // destroyed.
             ASSERT_EQ(dm_respond_event(s, t, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
             ASSERT_EQ(dm_destroy_session(s), 0);
         },
         false},
        {"session assumed",
         [](dm_sessid_t s, dm_token_t) {
             dm_sessid_t next = 0;
             // The new id is dropped on purpose: the calls go on with the old one, which must now
             // be refused.
             ASSERT_EQ(dm_create_session(s, const_cast<char *>("next"), &next), 0);
         },
         false},
        {"volatile state dropped", [](dm_sessid_t, dm_token_t) { ASSERT_EQ(dmemu_crash(), 0); },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dm_sessid_t s = session("kept");
        dm_token_t t;
        ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &t), 0);
        // Only the first case works under the token; in the others the session is what ends, so
        // the calls name no token.
        dm_token_t use = c.byToken ? t : DM_NO_TOKEN;
        ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, use, &n, 0, 3, const_cast<char *>("obj")), 0);
        char buf[16];
        size_t rlen = 0;
        for (int i = 0; i < 2; i++) { // the second from what the first kept
            ASSERT_EQ(dm_read_invis(s, f.p, f.len, use, 0, 10, buf), 10);
            ASSERT_EQ(dm_get_dmattr(s, f.p, f.len, use, &n, sizeof buf, buf, &rlen), 0);
        }
        c.change(s, t);
        // Nothing but the change came between these calls and the ones that succeeded, so an
        // answer from a kept check would show here as success. All three kinds of call are tried,
        // and each must give EINVAL.
        EXPECT_EQ(dm_read_invis(s, f.p, f.len, use, 0, 10, buf), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(dm_write_invis(s, f.p, f.len, use, 0, 0, 1, buf), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(dm_get_dmattr(s, f.p, f.len, use, &n, sizeof buf, buf, &rlen), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

// Injected failures take the call's name with or without dm_, an errno, how often to fail and how
// many calls to let pass first. The call log is read by name as well.
TEST_F(Rules, InjectedFailuresAndCallLog) {
    dm_sessid_t s = session("x");
    Handle f, fs;
    file("a", "abc", f);
    fsHandle(fs);
    // Fails twice with EBUSY and then lets the call work. The loop counts the failures, and its
    // limit of 10 keeps a failure that never ends from hanging the test.
    ASSERT_EQ(dmemu_fail("dm_request_right", EBUSY, 2, 0, 0), 0);
    dm_token_t t;
    ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &t), 0);
    int fails = 0;
    while (dm_request_right(s, f.p, f.len, t, DM_RR_WAIT, DM_RIGHT_EXCL) != 0) {
        ASSERT_EQ(errno, EBUSY);
        ASSERT_LT(++fails, 10);
    }
    EXPECT_EQ(fails, 2);
    // With errno 0 the injected result is a short write: 1 of the 2 bytes.
    ASSERT_EQ(dmemu_fail("write_invis", 0, 1, 0, 0), 0);
    // A value no call would leave behind, so the 0 found afterwards was set by the write.
    errno = 1234;
    EXPECT_EQ(dm_write_invis(s, f.p, f.len, DM_NO_TOKEN, 0, 0, 2, const_cast<char *>("zz")), 1);
    EXPECT_EQ(errno, 0);
    // One call passes first and finds the queue empty, hence EAGAIN; the next one gets the
    // injected EPERM.
    ASSERT_EQ(dmemu_fail("get_events", EPERM, -1, 1, 0), 0);
    char buf[256];
    size_t rlen;
    EXPECT_EQ(dm_get_events(s, 0, 0, sizeof buf, buf, &rlen), -1);
    EXPECT_EQ(errno, EAGAIN) << "the first call passes";
    EXPECT_EQ(dm_get_events(s, 0, 0, sizeof buf, buf, &rlen), -1);
    EXPECT_EQ(errno, EPERM);

    // Counts start here, so the earlier calls of this test are not among them.
    dmemu_clear_calls();
    dm_eventset_t set = 0x70004;
    ASSERT_EQ(dm_set_disp(s, fs.p, fs.len, DM_NO_TOKEN, &set, 26), 0);
    EXPECT_EQ(dmemu_calls("dm_set_disp"), 1u);
    EXPECT_EQ(dmemu_calls("dm_get_dmattr"), 0u);
    // The log keeps the arguments as text, with the set in hexadecimal, and is asked here without
    // the dm_ prefix.
    EXPECT_NE(dmemu_last_args("set_disp").find("set=0x70004 maxevent=26"), std::string::npos)
        << dmemu_last_args("set_disp");
}

// Raises the file system's own events through the hooks and fetches each from the session holding
// its disposition. The second half removes a file and reads the DESTROY event that follows.
TEST_F(Rules, SynthesisedFileSystemEvents) {
    Handle fs, f;
    fsHandle(fs);
    file("a", "abc", f);
    dm_sessid_t rec = session("rec"), mon = session("mon"), mnt = session("mount");
    dm_eventset_t list = DMEV_BIT(DM_EVENT_PREUNMOUNT) | DMEV_BIT(DM_EVENT_NOSPACE);
    // PREUNMOUNT and NOSPACE are put in the file system's event list besides being given to a
    // session. MOUNT is in no list here and is raised all the same, through the disposition on the
    // global handle.
    ASSERT_EQ(dm_set_eventlist(rec, fs.p, fs.len, DM_NO_TOKEN, &list, DM_EVENT_MAX), 0);
    dm_eventset_t recSet = DMEV_BIT(DM_EVENT_PREUNMOUNT) | DMEV_BIT(DM_EVENT_DESTROY);
    dm_eventset_t monSet = DMEV_BIT(DM_EVENT_NOSPACE);
    dm_eventset_t mntSet = DMEV_BIT(DM_EVENT_MOUNT);
    ASSERT_EQ(dm_set_disp(rec, fs.p, fs.len, DM_NO_TOKEN, &recSet, DM_EVENT_MAX), 0);
    ASSERT_EQ(dm_set_disp(mon, fs.p, fs.len, DM_NO_TOKEN, &monSet, DM_EVENT_MAX), 0);
    ASSERT_EQ(dm_set_disp(mnt, DM_GLOBAL_HANP, 0, DM_NO_TOKEN, &mntSet, DM_EVENT_MAX), 0);

    struct Case {
        const char *what;
        dm_sessid_t sid;
        dm_eventtype_t type;
        std::function<int(dmemu_answer_t *)> raise;
    } cases[] = {
        {"mount", mnt, DM_EVENT_MOUNT, [&](dmemu_answer_t *a) { return dmemu_mount(fsid, 8, 0, a); }},
        {"preunmount", rec, DM_EVENT_PREUNMOUNT,
         [&](dmemu_answer_t *a) { return dmemu_preunmount(fsid, 4, 0, a); }},
        {"nospace", mon, DM_EVENT_NOSPACE, [&](dmemu_answer_t *a) { return dmemu_nospace(fsid, 0, a); }},
    };
    for (const Case &c : cases) {
        dmemu_answer_t a;
        ASSERT_EQ(c.raise(&a), 0) << c.what;
        ASSERT_TRUE(a.raised) << c.what;
        char buf[1024];
        size_t rlen;
        ASSERT_EQ(dm_get_events(c.sid, 1, 0, sizeof buf, buf, &rlen), 0) << c.what;
        const dm_eventmsg_t *m = messages(buf, rlen)[0];
        EXPECT_EQ(m->ev_type, static_cast<unsigned>(c.type)) << c.what;
        // A mount event has a record type of its own, with the mount path; the other two share the
        // record for names.
        if (c.type == DM_EVENT_MOUNT) {
            const dm_mount_event_t *me = DM_GET_VALUE(m, ev_data, const dm_mount_event_t *);
            EXPECT_EQ(me->me_mode, 8u);
            EXPECT_EQ(std::memcmp(DM_GET_VALUE(me, me_handle1, void *), fs.p, 32), 0);
            EXPECT_STREQ(DM_GET_VALUE(me, me_name1, const char *), dir.c_str());
        } else {
            const dm_namesp_event_t *ne = DM_GET_VALUE(m, ev_data, const dm_namesp_event_t *);
            // The mode given to the hook must come through: 4 for the preunmount. The nospace hook
            // takes none, so 0 is expected.
            EXPECT_EQ(ne->ne_mode, c.type == DM_EVENT_PREUNMOUNT ? 4u : 0u);
            EXPECT_EQ(std::memcmp(DM_GET_VALUE(ne, ne_handle1, void *), fs.p, 32), 0);
        }
        // Answers the event before the next round; the error must come back to whoever raised it.
        ASSERT_EQ(dm_respond_event(c.sid, m->ev_token, DM_RESP_ABORT, EBUSY, 0, nullptr), 0);
        dmemu_answer_t w;
        ASSERT_EQ(dmemu_answer_of(a.id, 1, &w), 0);
        EXPECT_EQ(w.reterror, EBUSY);
    }
    // UNMOUNT is asynchronous.
    ASSERT_EQ(dmemu_unmount(fsid, 0), 0);

    // DESTROY of a file with {DESTROY}, carrying the return-on-destroy copy.
    dm_attrname_t exid = attrName("KIVexID");
    // Names the attribute whose value goes along with a DESTROY event. It has to be chosen before
    // the file is removed, since the attribute cannot be read by handle afterwards.
    ASSERT_EQ(dm_set_return_on_destroy(rec, fs.p, fs.len, DM_NO_TOKEN, &exid, 2), 0);
    ASSERT_EQ(dm_set_dmattr(rec, f.p, f.len, DM_NO_TOKEN, &exid, 0, 5, const_cast<char *>("exid!")), 0);
    dm_eventset_t destroy = DMEV_BIT(DM_EVENT_DESTROY);
    ASSERT_EQ(dm_set_eventlist(rec, f.p, f.len, DM_NO_TOKEN, &destroy, DM_EVENT_MAX), 0);
    ASSERT_EQ(unlink((dir + "/a").c_str()), 0);
    dm_stat_t st;
    EXPECT_EQ(dm_get_fileattr(rec, f.p, f.len, DM_NO_TOKEN, DM_AT_STAT, &st), -1);
    EXPECT_EQ(errno, EBADF);
    char buf[1024];
    size_t rlen;
    ASSERT_EQ(dm_get_events(rec, 0, 0, sizeof buf, buf, &rlen), 0);
    const dm_eventmsg_t *m = messages(buf, rlen)[0];
    ASSERT_EQ(m->ev_type, static_cast<unsigned>(DM_EVENT_DESTROY));
    // DESTROY is asynchronous as well: it has no token to answer.
    EXPECT_EQ(m->ev_token.hi, DM_INVALID_TOKEN.hi);
    const dm_destroy_event_t *de = DM_GET_VALUE(m, ev_data, const dm_destroy_event_t *);
    EXPECT_EQ(std::memcmp(de->ds_attrname.an_chars, exid.an_chars, 8), 0);
    // The copy is taken by its length, five bytes, because an attribute's value has no NUL at its
    // end.
    EXPECT_EQ(std::string(DM_GET_VALUE(de, ds_attrcopy, char *), DM_GET_LEN(de, ds_attrcopy)), "exid!");
    // The event names the file by its full handle, although that handle no longer reaches a file.
    EXPECT_EQ(std::memcmp(DM_GET_VALUE(de, ds_handle, void *), f.p, 32), 0);
}

// Sets one thing that is stored, an attribute, and one that is not, a disposition, and looks for
// both after the volatile state is dropped.
TEST_F(Rules, CrashDropsVolatileStateOnly) {
    Handle f, fs;
    file("a", "abc", f);
    fsHandle(fs);
    dm_sessid_t s = session("rec");
    dm_attrname_t n = attrName("KIVStat");
    ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &n, 0, 3, const_cast<char *>("abc")), 0);
    dm_eventset_t set = DMEV_BIT(DM_EVENT_READ);
    ASSERT_EQ(dm_set_disp(s, fs.p, fs.len, DM_NO_TOKEN, &set, DM_EVENT_MAX), 0);
    ASSERT_EQ(dmemu_crash(), 0);
    unsigned cnt;
    dm_sessid_t sids[4];
    ASSERT_EQ(dm_getall_sessions(4, sids, &cnt), 0);
    EXPECT_EQ(cnt, 0u);
    // The old session went with the crash, so reading the attribute takes a new one; the attribute
    // belongs to the file, not to the session that set it.
    dm_sessid_t s2 = session("rec");
    char buf[16];
    size_t rlen;
    ASSERT_EQ(dm_get_dmattr(s2, f.p, f.len, DM_NO_TOKEN, &n, sizeof buf, buf, &rlen), 0);
    EXPECT_EQ(std::string(buf, rlen), "abc");
    ASSERT_EQ(dm_getall_disp(s2, sizeof buf, buf, &rlen), 0);
    EXPECT_EQ(rlen, 0u) << "dispositions are not persistent";
    std::string dump = dmemu_dump();
    // The dump writes values in hexadecimal: "abc" is 616263.
    EXPECT_NE(dump.find("\"KIVStat\":\"616263\""), std::string::npos) << dump;
}

} // namespace

namespace {

// Descriptors of this process that name path.
int descriptorsOf(const std::string &path) {
    int n = 0;
    // Each entry is a link to what the descriptor has open. Comparing the link's text works only
    // while the file keeps its name: for a removed file the kernel adds a note to the path.
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The form with an error code does not throw when a descriptor is closed between being
        // listed and being read; such an entry is left out.
        std::filesystem::path target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target == path)
            n++;
    }
    return n;
}

} // namespace

// An idle process lets go of the descriptors its invisible calls and
// attribute reads kept: a removed file's space is given back and its file
// system can be unmounted although no further call comes.
TEST_F(Rules, KeptDescriptorsGoWhenTheProcessIsIdle) {
    Handle f;
    file("idle", "0123456789", f);
    std::string path = dir + "/idle";
    dm_attrname_t n = attrName("KIVObj");
    dm_sessid_t s = session("idle");
    char buf[16];
    size_t rlen = 0;
    ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &n, 0, 3, const_cast<char *>("obj")), 0);
    ASSERT_EQ(dm_read_invis(s, f.p, f.len, DM_NO_TOKEN, 0, 10, buf), 10);
    ASSERT_EQ(dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &n, sizeof buf, buf, &rlen), 0);
    // Makes sure a descriptor was kept at all; otherwise the 0 at the end would prove nothing.
    ASSERT_GT(descriptorsOf(path), 0) << "nothing kept: the test shows nothing";
    int left = -1;
    // Looks up to 100 times, 100 ms apart, so for about ten seconds. No call of the layer is made
    // in the loop, as the descriptors must go without one.
    for (int i = 0; i < 100 && (left = descriptorsOf(path)) > 0; i++)
        usleep(100000);
    EXPECT_EQ(left, 0);
}

namespace {

// Descriptors of this process that hold the inode (dev, ino).
int descriptorsOfInode(dev_t dev, ino_t ino) {
    int n = 0;
    // stat follows the entry to the open file itself, so a file that no longer has a name is still
    // found by its device and inode.
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st;
        if (stat(e.path().c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            n++;
    }
    return n;
}

} // namespace

// A busy process (invisible reads of other files coming all the time, so
// that nothing it keeps is idle) lets go of a removed file's descriptor
// within about a second, well before the idle limit, and never reads the
// removed file through the descriptor it kept for it.
TEST_F(Rules, ARemovedFilesKeptDescriptorGoesWhileOtherFilesAreRead) {
    Handle gone, busy;
    file("gone", "0123456789", gone);
    file("busy", "abcdefghij", busy);
    std::string path = dir + "/gone";
    struct stat was;
    // Device and inode are noted while the path still exists; after the removal they are the only
    // way to recognise the file.
    ASSERT_EQ(stat(path.c_str(), &was), 0);
    dm_sessid_t s = session("busy");
    char buf[16];
    ASSERT_EQ(dm_read_invis(s, gone.p, gone.len, DM_NO_TOKEN, 0, 10, buf), 10);
    ASSERT_EQ(dm_read_invis(s, busy.p, busy.len, DM_NO_TOKEN, 0, 10, buf), 10);
    ASSERT_GT(descriptorsOfInode(was.st_dev, was.st_ino), 0) << "nothing kept: the test shows nothing";

    // Its own handle right after the removal: refused, not read through
    // the descriptor kept for it.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(dm_read_invis(s, gone.p, gone.len, DM_NO_TOKEN, 0, 10, buf), -1);
    // The refusal concerns the removed file alone: the other one is still read as before.
    ASSERT_EQ(dm_read_invis(s, busy.p, busy.len, DM_NO_TOKEN, 0, 10, buf), 10);

    // A second file removed while only the other is read.
    Handle later;
    file("later", "klmnopqrst", later);
    std::string laterPath = dir + "/later";
    ASSERT_EQ(stat(laterPath.c_str(), &was), 0);
    // Makes the layer keep a descriptor for the second file, which the next line confirms before
    // the file is removed.
    ASSERT_EQ(dm_read_invis(s, later.p, later.len, DM_NO_TOKEN, 0, 10, buf), 10);
    ASSERT_GT(descriptorsOfInode(was.st_dev, was.st_ino), 0);
    ASSERT_EQ(unlink(laterPath.c_str()), 0);
    auto start = std::chrono::steady_clock::now();
    int left = -1;
    // The count comes first, so left holds the latest one however the loop ends. After 3 seconds
    // it gives up, and the check below fails.
    while ((left = descriptorsOfInode(was.st_dev, was.st_ino)) > 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3000)) {
        // About one read every 5 ms, so the process never becomes idle, and the descriptor has to
        // go for another reason than the idle limit.
        ASSERT_EQ(dm_read_invis(s, busy.p, busy.len, DM_NO_TOKEN, 0, 10, buf), 10);
        usleep(5000);
    }
    EXPECT_EQ(left, 0) << "the removed file's descriptor is still kept after 3 s of reads";
}

// Reads through the descriptor kept for a file while another thread lets
// go of it (as the drop before a punch does) and at once opens another
// file, which takes the lowest free descriptor number: a read that is under
// way keeps the file's own descriptor to its end, so every read gets the
// whole length of the file's own bytes, never a failure or the other
// file's bytes.
TEST_F(Rules, AKeptDescriptorLetGoOfDuringAReadStaysTheFilesUntilTheReadEnds) {
    // A large read takes longer, which gives the other thread a better chance to let go of the
    // descriptor while the read is under way.
    const size_t kLen = 256 * 1024;
    const std::string mine(kLen, 'm'), theirs(kLen, 'o');
    Handle f, g;
    file("read", mine, f);
    file("other", theirs, g);
    const std::string other = dir + "/other";
    dm_sessid_t s = session("reader");
    std::vector<char> buf(kLen);
    // This first read leaves a kept descriptor, so the thread has one to drop from the start.
    ASSERT_EQ(dm_read_invis(s, f.p, f.len, DM_NO_TOKEN, 0, kLen, buf.data()),
              static_cast<dm_ssize_t>(kLen));
    std::atomic<bool> stop{false};
    std::thread dropper([&] {
        while (!stop) {
            // Lets go of the kept descriptor. The open that follows takes the lowest free number,
            // which may be the one just closed; a read that still used the bare number would then
            // get the other file.
            vud_invis_done(f.p, f.len);
            int fd = open(other.c_str(), O_RDONLY | O_CLOEXEC);
            // Holds the other file open for a moment, so a read under way has time to run into it.
            usleep(100);
            if (fd >= 0)
                close(fd);
            usleep(200);
        }
    });
    // Failures are counted, not asserted, inside the loop: an ASSERT would leave the test with the
    // thread still running, and destroying a joinable std::thread ends the process.
    int bad = 0, reads = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until && bad == 0) {
        // Cleared before each read, so right bytes from the round before cannot hide a read that
        // filled too little.
        std::fill(buf.begin(), buf.end(), 0);
        dm_ssize_t n = dm_read_invis(s, f.p, f.len, DM_NO_TOKEN, 0, kLen, buf.data());
        reads++;
        if (n != static_cast<dm_ssize_t>(kLen) || std::memcmp(buf.data(), mine.data(), kLen) != 0)
            bad++;
    }
    stop = true;
    dropper.join();
    EXPECT_EQ(bad, 0) << "a read of " << reads << " got a failure or another file's bytes";
}

// The stub step in one call: a marker removed, a record set, the regions,
// the punch, in that order, with one sync of the store where the separate
// calls take two; a failure at any step (a test's injected failure counts
// as that step's) stops it there with that step's number, the steps
// before it done and the file's data still whole.
TEST_F(Rules, StubStepInOneCallTakesItsStepsInOrderAndStopsAtAFailure) {
    const std::string data(64 * 1024, 'm');
    dm_sessid_t s = session("mig");
    // Names shorter than eight bytes are filled up with zeros by the initialiser.
    dm_attrname_t marker = {{'p', 'm', 'a', 'r', 'k'}}, record = {{'r', 'e', 'c'}};
    dm_region_t stub = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    // Takes the store's sync counter out of the dump's text. The key with its quotes and colon is
    // 8 characters long, hence the +8 to reach the number; without the key the result is 0.
    auto syncs = [] {
        std::string d = dmemu_dump();
        size_t at = d.rfind("\"syncs\":");
        return at == std::string::npos ? 0ull : std::strtoull(d.c_str() + at + 8, nullptr, 10);
    };
    struct Case {
        const char *injected; // the step that fails, or null
        bool withMarker;      // the file has the marker before
        int failedStep;       // -1: done
    };
    const Case cases[] = {
        {nullptr, true, -1},  {nullptr, false, -1}, // an absent marker is no failure
        {"remove_dmattr", true, 0}, {"set_dmattr", true, 1},
        {"set_region", true, 2},    {"punch_hole", true, 3},
    };
    // Numbers the files, so each case starts with one that has neither record nor regions.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.injected ? c.injected : "none");
        Handle f;
        std::string name = "s" + std::to_string(n++);
        file(name, data, f);
        if (c.withMarker) {
            ASSERT_EQ(dm_set_dmattr(s, f.p, f.len, DM_NO_TOKEN, &marker, 0, 2,
                                    const_cast<char *>("pm")),
                      0);
        }
        // Makes the named step fail once with EIO. The combined call must meet it although the
        // test never makes the separate call.
        if (c.injected) {
            ASSERT_EQ(dmemu_fail(c.injected, EIO, 1, 0, 0), 0);
        }
        // Read after the marker is set, so only the syncs of the combined call are in the
        // difference.
        unsigned long long before = syncs();
        int failed = -1;
        int rc = dm_make_stub(s, f.p, f.len, DM_NO_TOKEN, &marker, &record, 5,
                              const_cast<char *>("stub!"), 1, &stub, 0, 0, &failed);
        // Saved before the following hook and the checks can change errno.
        int err = errno;
        // Drops an injected failure that was not used up, which could otherwise hit a call of the
        // next case.
        dmemu_clear_failures();
        if (c.failedStep < 0) {
            ASSERT_EQ(rc, 0) << strerror(err);
            EXPECT_EQ(syncs() - before, 1u) << "one sync for the records, before the punch";
        } else {
            ASSERT_EQ(rc, -1);
            EXPECT_EQ(err, EIO);
            EXPECT_EQ(failed, c.failedStep);
        }
        // The number of steps completed, 4 when all are. A failing set_region is step 2, so two
        // are done: the marker is gone and the record set, but there are no regions and the data
        // is whole.
        int reached = c.failedStep < 0 ? 4 : c.failedStep;
        char buf[16];
        size_t rlen = 0;
        // The marker is still there only if the file had one and its removal was the step that
        // failed.
        EXPECT_EQ(dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &marker, sizeof buf, buf, &rlen) == 0,
                  c.withMarker && reached < 1)
            << "the marker goes at the first step";
        int got = dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &record, sizeof buf, buf, &rlen);
        EXPECT_EQ(got == 0, reached >= 2) << "the record is set at the second";
        if (got == 0) {
            EXPECT_EQ(std::string(buf, rlen), "stub!");
        }
        dm_region_t regs[2];
        unsigned nregs = 0;
        ASSERT_EQ(dm_get_region(s, f.p, f.len, DM_NO_TOKEN, 2, regs, &nregs), 0);
        EXPECT_EQ(nregs, reached >= 3 ? 1u : 0u) << "the regions at the third";
        if (nregs == 1) {
            EXPECT_EQ(regs[0].rg_flags, stub.rg_flags);
        }
        struct stat st;
        ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 65536) << "size kept";
        if (reached == 4) {
            // A file of 65536 bytes may keep at most 4096 allocated; the size checked above does
            // not change.
            EXPECT_LE(st.st_blocks * 512, 4096) << "punched";
        } else {
            EXPECT_EQ(readFile(dir + "/" + name), data) << "no step failed after the punch";
        }
    }
}

// The two calls that answer a migration's event in the request that ends
// its step: the stub step (after the punch) and a record set.  Done, the
// token is gone and what was asked is done; a failure at any step leaves
// the token (its caller answers it) and the steps before it done, and no
// failure before the punch costs the file its data.
TEST_F(Rules, TheStubStepAndTheRecordSetAnswerTheirEventInTheSameCall) {
    const std::string data(64 * 1024, 'a');
    dm_sessid_t s = session("mig");
    dm_attrname_t record = {{'r', 'e', 'c'}};
    dm_region_t stub = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    struct Case {
        bool stubStep;        // dm_make_stub_respond, else dm_set_dmattr_respond
        const char *injected; // a call name failed with EIO, or null
        int failedStep;       // -1: all done
        bool recordSet, punched;
    };
    // In the stub step the answer is step 4, after the punch; in the record set the attribute is
    // step 0 and the answer step 1. A failed answer undoes nothing: the record stays set and the
    // data punched.
    const Case cases[] = {
        {true, nullptr, -1, true, true},
        {true, "respond_event", 4, true, true},
        {true, "punch_hole", 3, true, false},
        {true, "set_dmattr", 1, false, false},
        {false, nullptr, -1, true, false},
        {false, "respond_event", 1, true, false},
        {false, "set_dmattr", 0, false, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.stubStep ? "stub step, " : "record set, ") +
                     (c.injected ? c.injected : "none"));
        Handle f;
        std::string name = "a" + std::to_string(n++);
        file(name, data, f);
        dm_token_t tok = DM_NO_TOKEN;
        int rightErr = -1;
        // Event and exclusive right come from one call. rightErr is checked separately, because
        // the call returns 0 even when only the right was refused.
        ASSERT_EQ(dm_create_userevent_right(s, 0, nullptr, f.p, f.len, DM_RIGHT_EXCL, &tok,
                                            &rightErr),
                  0);
        ASSERT_EQ(rightErr, 0);
        if (c.injected) {
            ASSERT_EQ(dmemu_fail(c.injected, EIO, 1, 0, 0), 0);
        }
        int failed = -1;
        // No marker is given here, yet the steps keep their numbers: a failing set_dmattr is still
        // step 1.
        int rc = c.stubStep ? dm_make_stub_respond(s, f.p, f.len, tok, nullptr, &record, 5,
                                                   const_cast<char *>("stub!"), 1, &stub, 0, 0,
                                                   &failed)
                            : dm_set_dmattr_respond(s, f.p, f.len, tok, &record, 0, 5,
                                                    const_cast<char *>("stub!"), &failed);
        int err = errno;
        dmemu_clear_failures();
        unsigned left = 0;
        dm_token_t tokens[4];
        // Counted before the test answers anything itself, so the number shows whether the call
        // under test answered the event.
        ASSERT_EQ(dm_getall_tokens(s, 4, tokens, &left), 0);
        if (c.failedStep < 0) {
            ASSERT_EQ(rc, 0) << strerror(err);
            EXPECT_EQ(left, 0u) << "the event is answered";
        } else {
            ASSERT_EQ(rc, -1);
            EXPECT_EQ(err, EIO);
            EXPECT_EQ(failed, c.failedStep);
            ASSERT_EQ(left, 1u) << "the event is the caller's to answer";
            dm_right_t held = DM_RIGHT_NULL;
            ASSERT_EQ(dm_query_right(s, f.p, f.len, tok, &held), 0);
            EXPECT_EQ(held, DM_RIGHT_EXCL) << "its right is still held";
            // Done here for the failed cases, so the next case again starts without a token.
            EXPECT_EQ(dm_respond_event(s, tok, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
        }
        char buf[16];
        size_t rlen = 0;
        int got = dm_get_dmattr(s, f.p, f.len, DM_NO_TOKEN, &record, sizeof buf, buf, &rlen);
        EXPECT_EQ(got == 0, c.recordSet);
        if (got == 0) {
            EXPECT_EQ(std::string(buf, rlen), "stub!");
        }
        struct stat st;
        ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 65536) << "size kept";
        if (c.punched) {
            EXPECT_LE(st.st_blocks * 512, 4096) << "punched";
        } else {
            // Covers the failures before the punch and the record set, which does not punch: the
            // file reads back whole.
            EXPECT_EQ(readFile(dir + "/" + name), data);
        }
    }
}

// A user event and its right in one call: the right held when the file is
// free; a right another token holds, or a failure injected into the
// right's own call name, leaves the token made with the right's errno (as
// dm_create_userevent and dm_request_right one after the other would); a
// failure of the event makes no token.
TEST_F(Rules, AUserEventWithItsRightInOneCall) {
    // Keeps the case short in which the right is held by another token.
    ASSERT_EQ(dmemu_set_rrwait_ms(50), 0);
    Handle f;
    file("r", "data", f);
    dm_sessid_t s = session("mig");
    struct Case {
        const char *what;
        const char *injected; // a call name failed with EIO, or null
        bool otherHolds;      // another token holds DM_RIGHT_EXCL meanwhile
        int rc, rightErr;
    };
    // Two results are expected in each case: rc for the event and rightErr for the right. With rc
    // -1 there is no token, and rightErr is not looked at.
    const Case cases[] = {
        {"free", nullptr, false, 0, 0},
        {"held by another token", nullptr, true, 0, EAGAIN},
        {"the right's call fails", "request_right", false, 0, EIO},
        {"the event's call fails", "create_userevent", false, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dm_token_t other = DM_NO_TOKEN;
        if (c.otherHolds) {
            // The other token belongs to the same session, which does not help: a right conflicts
            // between tokens.
            ASSERT_EQ(dm_create_userevent(s, 0, nullptr, &other), 0);
            ASSERT_EQ(dm_request_right(s, f.p, f.len, other, DM_RR_WAIT, DM_RIGHT_EXCL), 0);
        }
        if (c.injected) {
            ASSERT_EQ(dmemu_fail(c.injected, EIO, 1, 0, 0), 0);
        }
        dm_token_t tok = DM_NO_TOKEN;
        int rightErr = -1;
        int rc = dm_create_userevent_right(s, 0, nullptr, f.p, f.len, DM_RIGHT_EXCL, &tok,
                                           &rightErr);
        int err = errno;
        // errno has been saved by now, and the failure is cleared before the clean-up calls that
        // follow.
        dmemu_clear_failures();
        ASSERT_EQ(rc, c.rc) << strerror(err);
        if (rc == 0) {
            EXPECT_EQ(rightErr, c.rightErr);
            dm_right_t held = DM_RIGHT_NULL;
            ASSERT_EQ(dm_query_right(s, f.p, f.len, tok, &held), 0) << "the token stays";
            // When only the right failed, the token is there but holds nothing, so the caller can
            // ask for the right again or answer the event.
            EXPECT_EQ(held, c.rightErr == 0 ? DM_RIGHT_EXCL : DM_RIGHT_NULL);
            EXPECT_EQ(dm_respond_event(s, tok, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
        } else {
            EXPECT_EQ(err, EIO);
        }
        if (c.otherHolds) {
            EXPECT_EQ(dm_respond_event(s, other, DM_RESP_CONTINUE, 0, 0, nullptr), 0);
        }
        unsigned n = 0;
        dm_token_t left[4];
        ASSERT_EQ(dm_getall_tokens(s, 4, left, &n), 0);
        // Also checked after a failed event: no half-made token may stay behind and keep the
        // session from being destroyed.
        EXPECT_EQ(n, 0u) << "no token left behind";
    }
}

// The layer keeps its database in the file system it manages: none of its
// files can become a stub, while the file system's own files can.
TEST_F(Rules, TheLayersOwnFilesGetNeitherRegionsNorHoles) {
    // Enables the file system again with its store inside the managed directory, so that the
    // store's files can be reached by handle like any others.
    const std::string own = dir + "/.vuddmapi";
    ASSERT_EQ(dmemu_enable_fs(dir.c_str(), own.c_str(), 0, 0, &fsid), 0) << strerror(errno);
    dm_sessid_t s = session("rec");
    Handle db;
    std::string dbPath;
    // Takes any regular file it finds there, so the test does not depend on what the store calls
    // its files.
    for (const auto &e : std::filesystem::directory_iterator(own))
        if (e.is_regular_file())
            dbPath = e.path().string();
    ASSERT_FALSE(dbPath.empty()) << "the store keeps a file in " << own;
    ASSERT_EQ(dm_path_to_handle(const_cast<char *>(dbPath.c_str()), &db.p, &db.len), 0)
        << strerror(errno);
    dm_region_t stub = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    dm_boolean_t exact = DM_FALSE;
    // The handle of the store's file is valid, so the refusal is EPERM, about the file itself. The
    // punch is tried as well, since it would destroy the store's data directly.
    EXPECT_EQ(dm_set_region(s, db.p, db.len, DM_NO_TOKEN, 1, &stub, &exact), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(dm_punch_hole(s, db.p, db.len, DM_NO_TOKEN, 0, 0), -1);
    EXPECT_EQ(errno, EPERM);
    Handle f;
    file("plain", std::string(8192, 'p'), f);
    EXPECT_EQ(dm_set_region(s, f.p, f.len, DM_NO_TOKEN, 1, &stub, &exact), 0) << strerror(errno);
}

// A file found outside the layer's directory once is looked at again when
// it is moved into it: renamed there, or linked there with its old name
// removed.  (Its first check is a while after its last change, so that a
// verdict kept by its change time would be used, were it kept wrongly.)
TEST_F(Rules, AFileMovedIntoTheLayersDirectoryAfterACheckIsRefused) {
    // The directory is inside the managed file system, so a rename or a link into it works and
    // keeps the inode, and with it the handle.
    const std::string own = dir + "/.vuddmapi";
    ASSERT_EQ(dmemu_enable_fs(dir.c_str(), own.c_str(), 0, 0, &fsid), 0) << strerror(errno);
    dm_sessid_t s = session("rec");
    struct Case {
        const char *what;
        bool link;
    };
    const Case cases[] = {{"renamed in", false}, {"linked in, its name removed", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = c.link ? "linked" : "renamed";
        Handle f;
        file(name, std::string(8192, 'm'), f);
        usleep(30 * 1000);
        dm_region_t stub = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
        dm_boolean_t exact = DM_FALSE;
        // Must succeed: it makes the layer check the file while it is still outside, and that
        // result may not be relied on after the move.
        ASSERT_EQ(dm_set_region(s, f.p, f.len, DM_NO_TOKEN, 1, &stub, &exact), 0)
            << strerror(errno);
        const std::string from = dir + "/" + name, to = own + "/" + name;
        if (c.link) {
            // By the end the file has one name, as before, but in the other directory. No rename
            // took place, so watching for renames alone would miss it.
            ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << strerror(errno);
            ASSERT_EQ(unlink(from.c_str()), 0);
        } else {
            ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << strerror(errno);
        }
        // The same handle as in the call that succeeded; only the file's place has changed.
        EXPECT_EQ(dm_set_region(s, f.p, f.len, DM_NO_TOKEN, 1, &stub, &exact), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(dm_punch_hole(s, f.p, f.len, DM_NO_TOKEN, 0, 0), -1);
        EXPECT_EQ(errno, EPERM);
        std::string back;
        std::ifstream in(to, std::ios::binary);
        // Read by its new path, not by handle, to see that the refused punch left the data alone.
        back.assign(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(back, std::string(8192, 'm')) << "its bytes stay";
        // Clears the file out of the layer's directory before the next case.
        unlink(to.c_str());
    }
}
