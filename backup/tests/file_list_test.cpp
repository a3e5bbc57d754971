// A request naming a list of files, through baRequestHandler against the
// test peer: the answer each kind of line gets (backed up, or reported
// failed with its code while the list goes on), and the recorded migrated
// files sent at the end even when the last line fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "backup/file_list.h"
#include "backup/migrated.h"
#include "backup/request_handler.h"
#include "backup/tests/req_fixture.h"
#include "fileio/back_operand.h"
#include "fileio/file_attrib.h"
#include "foundation/guarded_memory.h"
#include "options/binding.h"

namespace {

using reqtest::ReqPeerTest;

class FileList : public ReqPeerTest {
protected:
    void SetUp() override {
        ReqPeerTest::SetUp();
        // The server's limits of one transaction, as a session gets them.
        tlInitialzeEx(&obj->producer, 1u << 30, 256, 0);
    }
    // Writes the lines into a list file and runs a request of the type
    // naming it: the handler's result.
    int runList(const std::vector<std::string> &lines, int32_t type = BACK_TYPE_SELECTIVE) {
        const std::string path = dir + "/list.txt";
        {
            std::ofstream f(path);
            for (const std::string &l : lines)
                f << l << "\n";
        }
        return runNamed(path, type);
    }
    int runNamed(const std::string &path, int32_t type) {
        int rc = 0;
        fileSpec_t *spec = parseBackOperand(path.c_str(), &rc, 0);
        EXPECT_NE(spec, nullptr) << rc;
        if (spec == nullptr)
            return -1;
        specs.push_back(spec);
        fmSetfsID(spec, reqtest::kFsID);
        spec->bFileList = 1;
        backupSpec request = baInitDefaultSpec(spec, type);
        rc = baRequestHandler(obj, &request);
        EXPECT_EQ(spec, request.fileSpec) << "the list's own file spec is put back";
        if (request.nameLimits != nullptr)
            VUD_FREE(request.nameLimits);
        return rc;
    }
    // The codes of the failed-object reports since the last call.
    std::vector<int> failures() {
        std::vector<int> out;
        for (const auto &c : calls.of(TXN_CB_FAILED))
            out.push_back(c.rc);
        std::lock_guard<std::mutex> g(calls.m);
        calls.calls.clear();
        return out;
    }
    // The objects below the scratch directory queued since the last call,
    // relative to it, in order; *ended counts the functions ended.
    std::vector<std::string> queuedBelow(size_t *ended = nullptr) {
        std::vector<std::string> out;
        size_t n = 0;
        for (txnSpec_t *x : drain()) {
            n += x->lastTxn == 1;
            for (uint32_t i = 0; i < x->numItems; i++) {
                std::string name = fmGetFullName(x->items[i].fileSpec);
                if (name.compare(0, dir.size() + 1, dir + "/") == 0)
                    out.push_back(name.substr(dir.size() + 1));
            }
            tlPostProcessTxnSpec(consumer, x, 0, nullptr);
        }
        if (ended != nullptr)
            *ended = n;
        return out;
    }
    // Records the scratch file rel as a file the migrated-file gate found,
    // to be backed up from the server's copy.
    void recordMigrated(const std::string &rel) {
        BackMigrList **head = tlGetbmLL(&obj->producer);
        ASSERT_NE(head, nullptr);
        auto *list = static_cast<BackMigrList *>(VUD_CALLOC(1, sizeof(BackMigrList)));
        list->capacity = 2;
        list->entries = static_cast<BackMigrEntry **>(VUD_CALLOC(2, sizeof(BackMigrEntry *)));
        auto *e = static_cast<BackMigrEntry *>(VUD_CALLOC(1, sizeof(BackMigrEntry)));
        e->spec = fmNewFileSpec("/tmp", base().c_str(), ("/" + rel).c_str());
        fmSetfsID(e->spec, reqtest::kFsID);
        ASSERT_EQ(0, fioGetAttrib(e->spec, &e->attrib, 0));
        pbFileBind(session->policy, fmGetFullName(e->spec), &e->attrib, 0, 1, 0);
        list->entries[0] = e;
        list->count = 1;
        *head = list;
    }
};

TEST_F(FileList, EachKindOfLineGetsItsAnswer) {
    make("f");
    make("g");
    make("sp ace");
    make("d/");
    make("d/inner");
    const std::string longest(255, 'n');
    make("d/" + longest);
    const std::string d = dir + "/";
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        std::vector<int> reported;
        std::vector<std::string> queued;
    } cases[] = {
        {"a file", {d + "f"}, {}, {"f"}},
        {"comments and blank lines", {"* a comment", "", "   ", d + "f"}, {}, {"f"}},
        {"two files", {d + "f", d + "g"}, {}, {"f", "g"}},
        {"a duplicate goes once", {d + "f", d + "f"}, {}, {"f"}},
        {"a quoted name with a blank", {"\"" + d + "sp ace\""}, {}, {"sp ace"}},
        {"a bad quote", {"\"" + d + "f", d + "g"}, {128}, {"g"}},
        {"a line too long", {d + std::string(1300, 'x'), d + "g"}, {128}, {"g"}},
        {"a name at its limit, after its missing parent", {d + "d/" + longest}, {}, {"d", "d/" + longest}},
        {"a name one beyond", {d + "d/" + longest + "n", d + "g"}, {119}, {"g"}},
        {"a missing file", {d + "nothing", d + "g"}, {104}, {"g"}},
        {"a wildcard", {d + "d/*", d + "g"}, {104}, {"g"}},
        {"a directory, not its contents", {d + "d"}, {}, {"d"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0, runList(c.lines));
        EXPECT_EQ(c.reported, failures());
        size_t ended = 0;
        std::vector<std::string> queued = queuedBelow(&ended);
        std::sort(queued.begin(), queued.end());
        EXPECT_EQ(c.queued, queued);
        EXPECT_EQ(1u, ended) << "the function ends";
    }
}

// Every line failing, an empty list, and a list that cannot be opened.
TEST_F(FileList, ListsWithNothingToSend) {
    EXPECT_EQ(0, runList({dir + "/nothing", "\"open"}));
    EXPECT_EQ((std::vector<int>{104, 128}), failures());
    EXPECT_TRUE(queuedBelow().empty());
    EXPECT_EQ(0, runList({"* only a comment"}));
    EXPECT_TRUE(failures().empty());
    EXPECT_TRUE(queuedBelow().empty());
    EXPECT_EQ(104, runNamed(dir + "/no-such-list", BACK_TYPE_SELECTIVE));
    EXPECT_TRUE(queuedBelow().empty());
}

// The files recorded for a backup from the server's migrated copies go out
// at the end of the list, also when its last line failed.
TEST_F(FileList, TheMigratedFilesGoOutWhenTheLastLineFails) {
    make("f");
    make("m");
    recordMigrated("m");
    EXPECT_EQ(0, runList({dir + "/f", dir + "/nothing"}));
    EXPECT_EQ(std::vector<int>{104}, failures());
    std::vector<std::string> queued = queuedBelow();
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ((std::vector<std::string>{"f", "m"}), queued);
    EXPECT_EQ(nullptr, *tlGetbmLL(&obj->producer)) << "the list is emptied";
}

// An archive list: the objects go as archive copies.
TEST_F(FileList, AnArchiveListArchivesItsObjects) {
    make("f");
    EXPECT_EQ(0, runList({dir + "/f", dir + "/nothing"}, BACK_TYPE_ARCHIVE));
    EXPECT_EQ(std::vector<int>{104}, failures());
    EXPECT_EQ(std::vector<std::string>{"f"}, queuedBelow());
}

} // namespace
