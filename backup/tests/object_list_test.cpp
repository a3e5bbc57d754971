// Object-list and single-object backup through baRequestHandler against the
// test peer: the entries of an object-enumeration request expand into real
// files of the scratch directory, and each entry's flags decide what a
// missing object, a member name and a second hard link do.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "backup/object_list.h"
#include "fileio/back_operand.h"
#include "options/policy.h"
#include "testing/peer/peer_backup_txn.h"
#include "testing/peer/peer_bytes.h"
#include "verbs/backup_verbs.h"
#include "verbs/tests/verb_fixtures.h"
#include "backup/request_handler.h"
#include "backup/tests/object_names.h"
#include "backup/tests/req_fixture.h"
#include "fileio/obj_enum.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"
#include "messages/message_catalogue.h"
#include "messages/messages.h"
#include "testing/error_log.h"
#include "testing/test_catalogue.h"

namespace {

using reqtest::ReqPeerTest;

class ObjectList : public ReqPeerTest {
protected:
    void SetUp() override {
        ReqPeerTest::SetUp();
        tlInitialzeEx(&obj->producer, 1u << 30, 256, 0);
    }
    // A request of the type over the entries: the handler's result.
    int run(int32_t type, baObjEnumEntry *entries, int32_t memberFlag = 0, const char *prefix = nullptr) {
        backupSpec request = baInitDefaultSpec(specOf(base(), ""), type);
        request.objEnumList = entries;
        request.memberFlag = memberFlag;
        request.memberPrefix = prefix != nullptr ? StrDup(prefix) : nullptr;
        int rc = baRequestHandler(obj, &request);
        EXPECT_EQ(nullptr, request.memberPrefix) << "freed with the request";
        EXPECT_EQ(nullptr, request.redundancyList) << "freed with the request";
        if (request.memberPrefix != nullptr)
            VUD_FREE(request.memberPrefix);
        if (request.nameLimits != nullptr)
            VUD_FREE(request.nameLimits);
        return rc;
    }
    std::vector<int> failures() {
        std::vector<int> out;
        for (const auto &c : calls.of(TXN_CB_FAILED))
            out.push_back(c.rc);
        std::lock_guard<std::mutex> g(calls.m);
        calls.calls.clear();
        return out;
    }
    // The objects below the scratch directory that were queued, sorted.
    std::vector<std::string> queuedBelow() {
        std::vector<std::string> out;
        for (txnSpec_t *x : drain()) {
            for (uint32_t i = 0; i < x->numItems; i++) {
                std::string name = fmGetFullName(x->items[i].fileSpec);
                if (name.compare(0, dir.size() + 1, dir + "/") == 0)
                    out.push_back(name.substr(dir.size() + 1));
            }
            tlPostProcessTxnSpec(consumer, x, 0, nullptr);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ObjectList, EachEntryExpandsIntoItsObjects) {
    make("a");
    make("b");
    make("c.log");
    make("sub/d");
    const std::string sub = dir + "/sub";
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> objects; // per entry: dir, name
        int32_t continueOnError, reportMissing, countOnly;
        int rc;
        std::vector<int> reported;
        std::vector<std::string> queued;
        uint64_t bytes; // of the first entry
    } cases[] = {
        {"named files and a pattern", {{dir, "a"}, {dir, "*.log"}}, 0, 0, 0, 0, {}, {"a", "c.log"}, 20},
        {"a directory of files, after their missing parent", {{sub, "*"}}, 0, 0, 0, 0, {}, {"sub", "sub/d"}, 10},
        {"counted only", {{dir, "a"}, {dir, "b"}}, 0, 0, 1, 0, {}, {}, 20},
        {"a missing object goes on with the continue flag, reported", {{dir, "gone"}, {dir, "b"}}, 1, 1, 0, 0,
         {104}, {"b"}, 10},
        {"... and quietly without the report flag", {{dir, "gone"}, {dir, "b"}}, 1, 0, 0, 0, {}, {"b"}, 10},
        {"without the continue flag the request stops and is reported",
         {{dir, "b"}, {dir, "gone"}, {dir, "a"}}, 0, 1, 0, OBJLIST_RC_ATTRIB, {104, OBJLIST_RC_ATTRIB}, {}, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ObjectNames list;
        for (const auto &[d, n] : c.objects)
            list.add(d, n);
        baObjEnumEntry entry{};
        entry.name = "entry";
        entry.objects = list.obj;
        entry.continueOnError = c.continueOnError;
        entry.reportMissing = c.reportMissing;
        entry.countOnly = c.countOnly;
        EXPECT_EQ(c.rc, run(36, &entry));
        EXPECT_EQ(c.reported, failures());
        EXPECT_EQ(c.queued, queuedBelow());
        EXPECT_EQ(c.bytes, entry.bytes);
    }
}

// Two entries in one request, with the member selection: names with the
// member prefix are skipped, and so is a second hard link to a file that
// was already backed up.
TEST_F(ObjectList, MemberNamesAndSecondHardLinksAreSkipped) {
    make("a");
    make("MEMBER.x");
    make("other/b");
    ASSERT_EQ(0, ::link((dir + "/a").c_str(), (dir + "/other/a-link").c_str()));
    ObjectNames first, second;
    first.add(dir, "*");
    second.add(dir + "/other", "*");
    baObjEnumEntry e2{};
    e2.name = "second";
    e2.objects = second.obj;
    baObjEnumEntry e1{};
    e1.name = "first";
    e1.objects = first.obj;
    e1.next = &e2;
    EXPECT_EQ(0, run(36, &e1, 1, "member."));
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ((std::vector<std::string>{"a", "other", "other/b"}), queuedBelow()) << "with the missing parent";
    // Without the member selection both names of the file go.
    ObjectNames again;
    again.add(dir + "/other", "*");
    baObjEnumEntry e{};
    e.objects = again.obj;
    EXPECT_EQ(0, run(36, &e));
    EXPECT_EQ((std::vector<std::string>{"other/a-link", "other/b"}), queuedBelow()) << "its parent went already";
}

// An object that a report-missing entry names and that does not exist is
// shown with message 14251, logged to the server as an event and reported
// as a failed object; a missing object of a continuing entry is shown too.
// Without the report flag nothing is said.
class MissingObject : public ObjectList {
protected:
    void SetUp() override {
        ObjectList::SetUp();
        char tmpl[] = "/tmp/vud-objlist-log-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        logPath = tmpl;
        ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(logPath));
        char dtmpl[] = "/tmp/vud-objlist-cat-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dtmpl));
        catDir = dtmpl;
        ASSERT_NO_FATAL_FAILURE(vudtest::openTestCatalogue(catDir, "14251 \"QRM14251E \\001[%s]\"\n"));
        // The server logs events and takes 14251.
        verbtest::giveFunctions(session, {6});
        uint8_t vector[125] = {};
        vector[251 / 8] |= uint8_t(0x80 >> (251 % 8));
        session->sessSetEventVector(vector, sizeof vector);
    }
    void TearDown() override {
        vudtest::closeErrorLog();
        unlink(logPath.c_str());
        nlterm();
        destroyNlsGlobalObject();
        std::error_code ec;
        std::filesystem::remove_all(catDir, ec);
        ObjectList::TearDown();
    }
    // The lines of message 14251 (shown as QRM4251E) that the error log
    // took since the last call.
    std::vector<std::string> logged() {
        fflush(errorLogFile.stream);
        std::ifstream in(logPath);
        std::vector<std::string> out;
        std::string line;
        size_t n = 0;
        for (; std::getline(in, line); ++n)
            if (n >= seenLines && line.find("QRM4251E") != std::string::npos)
                out.push_back(line.substr(line.find("QRM4251E")));
        seenLines = n;
        return out;
    }
    // The message numbers of the EventLog verbs the peer received since the
    // last call.  An event has no answer, so the peer may still be reading
    // it: up to two seconds are given for the expected number to arrive.
    std::vector<int> events(size_t expected) {
        std::vector<int> out;
        for (int wait = 0; wait < 200; ++wait) {
            out.clear();
            auto received = server.received();
            for (size_t i = seenVerbs; i < received.size(); ++i)
                if (received[i].code == 0xE0 && received[i].bytes.size() > 5)
                    out.push_back(received[i].bytes[4] << 8 | received[i].bytes[5]);
            if (out.size() >= expected) {
                seenVerbs = received.size();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out;
    }
    std::string logPath, catDir;
    size_t seenLines = 0, seenVerbs = 0;
};

TEST_F(MissingObject, IsShownLoggedToTheServerAndReported) {
    make("b");
    const std::string nowhere = dir + "/nowhere";
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> objects;
        int32_t continueOnError, reportMissing;
        int rc;
        std::vector<int> reported;
        std::vector<std::string> shown;
        std::vector<int> events;
        std::vector<std::string> queued;
    } cases[] = {
        {"the scan finds no object: shown, an event, reported; the request stops",
         {{nowhere, "*"}, {dir, "b"}}, 0, 1, 110, {110, 110}, {"QRM4251E [entry]"}, {14251}, {}},
        {"... with the continue flag the next entry follows",
         {{nowhere, "*"}}, 1, 1, 0, {110}, {"QRM4251E [entry]"}, {14251}, {"b"}},
        {"a named object that is gone, with the continue flag: shown and reported",
         {{dir, "gone"}, {dir, "b"}}, 1, 1, 0, {104}, {"QRM4251E [" + dir + "/gone]"}, {}, {"b"}},
        {"without the report flag nothing is said", {{nowhere, "*"}}, 1, 0, 0, {}, {}, {}, {"b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ObjectNames list, next;
        for (const auto &[d, n] : c.objects)
            list.add(d, n);
        next.add(dir, "b");
        baObjEnumEntry second{};
        second.name = "second";
        second.objects = next.obj;
        second.continueOnError = 1;
        baObjEnumEntry entry{};
        entry.name = "entry";
        entry.objects = list.obj;
        entry.continueOnError = c.continueOnError;
        entry.reportMissing = c.reportMissing;
        entry.next = c.objects.size() == 1 ? &second : nullptr;
        EXPECT_EQ(c.rc, run(36, &entry));
        EXPECT_EQ(c.reported, failures());
        EXPECT_EQ(c.shown, logged());
        EXPECT_EQ(c.events, events(c.events.size()));
        EXPECT_EQ(c.queued, queuedBelow());
    }
}

// The platform object scan and the full backup of one object end with a
// failure on this platform, after throwing the transaction list away.
TEST_F(ObjectList, ThePlatformScanAndTheFullBackupFailHere) {
    make("a");
    backupSpec full = baInitDefaultSpec(specOf(base(), "/a"), 7);
    EXPECT_EQ(906, baRequestHandler(obj, &full));
    VUD_FREE(full.nameLimits);
    backupSpec scan = baInitDefaultSpec(specOf(base(), "/a"), 18);
    EXPECT_EQ(OBJLIST_RC_NO_SCAN, baRequestHandler(obj, &scan));
    VUD_FREE(scan.nameLimits);
    EXPECT_TRUE(queuedBelow().empty());
    // A missing object of a full backup is reported.
    backupSpec missing = baInitDefaultSpec(specOf(base(), "/gone"), 7);
    EXPECT_EQ(104, baRequestHandler(obj, &missing));
    VUD_FREE(missing.nameLimits);
    EXPECT_EQ(std::vector<int>{104}, failures());
}

// A group entry whose members the server holds unchanged in the member
// group is reassigned to the new parent group and none of its members is
// sent; a changed, new or vanished member makes the whole group go.
class GroupEntry : public ObjectList {
protected:
    static constexpr uint64_t kMemberGroup = (uint64_t(3) << 32) | 70;
    static constexpr uint64_t kParent = (uint64_t(3) << 32) | 50;
    static constexpr uint64_t kPrevious = (uint64_t(3) << 32) | 60;

    void SetUp() override {
        ObjectList::SetUp();
        verbtest::giveFunctions(session, {15, 23, 29});
        query->setGroupReplies(true);
        // Modified mode, every day: only a change of the attributes counts.
        S_mclass *mc = psqGetMC_N(session->policy, 1, psqOwnNode);
        ASSERT_NE(nullptr, mc);
        ASSERT_NE(nullptr, mc->baCG);
        mc->baCG->bacopyMode = 1;
        mc->baCG->bafrequency = 0;
    }
    // The server's version of the file rel in the member group, with the
    // file's attributes as they are now.
    void onServerInGroup(const std::string &rel, uint64_t group = kMemberGroup) {
        const std::string path = dir + "/" + rel;
        int rc = 0;
        fileSpec_t *s = parseBackOperand(path.c_str(), &rc, 0);
        ASSERT_NE(nullptr, s) << rc;
        Attrib a{};
        ASSERT_EQ(0, fioGetAttrib(s, &a, 0));
        unsigned char info[NETATTRIB_MAX_LEN];
        unsigned len = AttribToObjInfo(info, &a);
        vudpeer::PeerVersion v;
        v.fsID = reqtest::kFsID;
        v.hl = s->hl;
        v.ll = s->ll;
        v.inserted = vudpeer::peerDate(2026, 1, 2, 3, 4, 5);
        v.groups = {group};
        v.objInfo = vudpeer::Bytes(info, info + len);
        query->add(v);
        fmDeleteFileSpec(s);
    }
    struct GroupCall {
        uint16_t action;
        uint64_t target;
        std::vector<uint64_t> ids;
        bool operator==(const GroupCall &o) const {
            return action == o.action && target == o.target && ids == o.ids;
        }
    };
    // The GroupHandler verbs the peer received since the last call.
    std::vector<GroupCall> groupCalls() {
        std::vector<GroupCall> out;
        auto received = server.received();
        for (size_t i = seen; i < received.size(); ++i) {
            const auto &r = received[i];
            if (r.code != 0x3E00)
                continue;
            auto u64 = [](const vudpeer::Bytes &b, size_t at) {
                uint64_t v = 0;
                for (size_t k = 0; k < 8; ++k)
                    v = v << 8 | b[at + k];
                return v;
            };
            GroupCall c{vudpeer::bytes::get16(r.bytes, 12), u64(r.bytes, 16), {}};
            vudpeer::Bytes list = vudpeer::bytes::varField(r.bytes, 28, 47);
            for (size_t at = 0; at + 8 <= list.size(); at += 8)
                c.ids.push_back(u64(list, at));
            out.push_back(c);
        }
        seen = received.size();
        return out;
    }
    baObjEnumEntry groupEntry(objEnum_t *objects) {
        baObjEnumEntry e{};
        e.name = "group";
        e.objects = objects;
        e.isGroup = 1;
        e.memberGroupId = kMemberGroup;
        e.parentGroupId = kParent;
        e.prevGroupId = kPrevious;
        return e;
    }
    size_t seen = 0;
};

TEST_F(GroupEntry, AnUnchangedGroupIsReassignedNotResent) {
    make("g/a", 10);
    make("g/b", 30);
    onServerInGroup("g/a");
    onServerInGroup("g/b");
    ObjectNames list;
    list.add(dir + "/g", "*");
    baObjEnumEntry e = groupEntry(list.obj);
    EXPECT_EQ(0, run(36, &e));
    EXPECT_EQ(1, e.reassigned);
    EXPECT_TRUE(queuedBelow().empty()) << "no member is sent again";
    EXPECT_EQ((std::vector<GroupCall>{{GROUP_ASSIGNTO, kParent, {kMemberGroup}},
                                      {GROUP_REMOVE, kParent, {kPrevious}}}),
              groupCalls());
    EXPECT_EQ(1u, calls.count(TXN_CB_GROUP_MEMBER));
    EXPECT_EQ(std::vector<int>{}, failures());

    // A member of only another group is not the server's version in this
    // one.
    make("g/c", 5);
    onServerInGroup("g/c", kPrevious);
    baObjEnumEntry again = groupEntry(list.obj);
    EXPECT_EQ(0, run(36, &again));
    EXPECT_EQ(0, again.reassigned);
    EXPECT_EQ((std::vector<std::string>{"g", "g/a", "g/b", "g/c"}), queuedBelow());
    EXPECT_TRUE(groupCalls().empty());
}

TEST_F(GroupEntry, AChangedMemberMakesTheGroupNeeded) {
    make("g/a", 10);
    make("g/b", 30);
    onServerInGroup("g/a");
    onServerInGroup("g/b");
    make("g/b", 31); // a different size
    ObjectNames list;
    list.add(dir + "/g", "*");
    baObjEnumEntry e = groupEntry(list.obj);
    EXPECT_EQ(0, run(36, &e));
    EXPECT_EQ(0, e.reassigned);
    EXPECT_EQ((std::vector<std::string>{"g", "g/a", "g/b"}), queuedBelow()) << "every member goes";
    EXPECT_TRUE(groupCalls().empty());
    EXPECT_EQ(0u, calls.count(TXN_CB_GROUP_MEMBER));
}

TEST_F(GroupEntry, AMissingMemberIsSkippedOnlyWhenAllowed) {
    make("g/a", 10);
    onServerInGroup("g/a");
    struct Case {
        const char *what;
        int32_t ignoreMissing;
        int rc;
        int32_t reassigned;
        size_t groupVerbs;
    } cases[] = {
        {"ignored: the rest decides, the group is reassigned", 1, 0, 1, 2},
        {"not ignored: the request stops", 0, 104, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ObjectNames list;
        list.add(dir + "/g", "gone").add(dir + "/g", "a");
        baObjEnumEntry e = groupEntry(list.obj);
        e.ignoreMissing = c.ignoreMissing;
        EXPECT_EQ(c.rc, run(36, &e));
        EXPECT_EQ(c.reassigned, e.reassigned);
        EXPECT_EQ(c.groupVerbs, groupCalls().size());
        EXPECT_TRUE(queuedBelow().empty());
        failures();
    }
}

} // namespace
