// Trace classes, aggregates, test flags, the trace object and the trace file.
#include "messages/tests/trace_fixture.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <vector>

namespace {

// Extraction with >> skips runs of blanks, so no empty word comes back: "A  B" gives A and B.
// Callers rely on that when they look at w[0] without checking the length.
std::vector<std::string> words(const char *list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// The walk ends at the row whose name is null, and the comparison is case-sensitive. The result
// points into ClassTable itself; it is nullptr for an unknown name, so a caller that uses it
// unchecked must pass a name that is in the table.
const TrClass *findClass(const std::string &name) {
    for (const TrClass *c = ClassTable; c->name; c++)
        if (name == c->name)
            return c;
    return nullptr;
}

const TrAggrClass *findAggregate(const std::string &name) {
    for (const TrAggrClass *a = AggrTable; a->name; a++)
        if (name == a->name)
            return a;
    return nullptr;
}

// Reads the flag variables through the table's pointers, so the set is a snapshot. It has to be
// taken again after a later trEnable or trReset.
std::set<std::string> classesOn() {
    std::set<std::string> on;
    for (const TrClass *c = ClassTable; c->name; c++)
        if (*c->flag)
            on.insert(c->name);
    return on;
}

std::set<std::string> allClasses() {
    std::set<std::string> all;
    for (const TrClass *c = ClassTable; c->name; c++)
        all.insert(c->name);
    return all;
}

// The classes SERVICE switches off after ALL.
std::set<std::string> serviceExclusions() {
    // SERVICE must stay a row of AggrTable, because the lookup result is used without a null
    // check. A member such as "-X" goes into the set as "X", so the names can be compared with
    // those from allClasses.
    std::set<std::string> out;
    for (const std::string &w : words(findAggregate("SERVICE")->members))
        if (w[0] == '-')
            out.insert(w.substr(1));
    return out;
}

} // namespace

// ---- tables ----

TEST(TraceTables, ClassTableRowsAreDistinctAndOnlyCommClassesAreMarked) {
    // Sets drop duplicates, so a set as large as the row count proves that no value occurs twice.
    // Distinct flags matter as much as distinct names: two rows sharing one variable would switch
    // each other on and off.
    std::set<std::string> names;
    std::set<const TrFlag *> flags;
    std::set<std::string> comm;
    size_t rows = 0;
    for (const TrClass *c = ClassTable; c->name; c++, rows++) {
        names.insert(c->name);
        flags.insert(c->flag);
        if (c->comm)
            comm.insert(c->name);
    }
    // The row count and the index of the last row further down belong together: 204 rows put
    // VM_DETAIL at 203. Whoever adds a class has to change both.
    EXPECT_EQ(rows, 204u);
    EXPECT_EQ(names.size(), rows);
    EXPECT_EQ(flags.size(), rows);
    EXPECT_EQ(comm,
              (std::set<std::string>{"COMM", "COMMDETAIL", "COMMFULL", "DELTA", "DELTASTAT"}));
    EXPECT_EQ(findClass("STATUSLOG")->flag, &TR_STATUS_LOG);
    // A class name need not resemble the variable it switches: RX49009 controls TR_WARN_FAILED.
    // The table row is the link between the two.
    EXPECT_EQ(findClass("RX49009")->flag, &TR_WARN_FAILED);
    EXPECT_EQ(std::string(ClassTable[0].name), "ERROR");
    EXPECT_EQ(std::string(ClassTable[203].name), "VM_DETAIL");
}

TEST(TraceTables, EveryAggregateMemberNamesAClassAnAggregateOrAll) {
    size_t rows = 0;
    for (const TrAggrClass *a = AggrTable; a->name; a++, rows++) {
        for (std::string w : words(a->members)) {
            // A leading minus negates a member and is no part of its name, so it goes before the
            // lookup. ALL is accepted as a word of its own and needs no row in either table.
            if (w[0] == '-')
                w = w.substr(1);
            EXPECT_TRUE(w == "ALL" || findClass(w) || findAggregate(w))
                << a->name << " member " << w;
        }
    }
    EXPECT_EQ(rows, 25u);
    EXPECT_EQ(serviceExclusions().size(), 29u);
}

TEST(TraceTables, TestFlagTableRowsAreDistinct) {
    std::set<std::string> names;
    std::set<const TestFlag *> vars;
    size_t rows = 0;
    for (const TestClass *t = TestClassTable; t->name; t++, rows++) {
        names.insert(t->name);
        vars.insert(t->flag);
    }
    EXPECT_EQ(rows, 341u);
    EXPECT_EQ(names.size(), rows);
    EXPECT_EQ(vars.size(), rows);
    // FindSimple returns a row index, or -1 when the name is missing. The index is used directly
    // here, so a name dropped from the table would read in front of the first row.
    EXPECT_EQ(TestClassTable[FindSimple("DISABLEDIAGLOGMSGS", TestClassTable)].flag,
              &TEST_DISABLE_DIAG_LOGMSGS);
    EXPECT_EQ(TestClassTable[FindSimple("AUDITLOGRC", TestClassTable)].flag, &TEST_AUDITLOGRC);
    // FindSimple compares case-sensitively. Lower-case input such as "nodetach" still works in
    // trProcTestFlags, so the folding to upper case has to happen outside this lookup.
    EXPECT_EQ(FindSimple("auditlogrc", TestClassTable), -1);
    EXPECT_EQ(FindSimple("ADLDAPNTDSPATH", TestClassTable), 0);
    EXPECT_EQ(FindSimple("VSSRESTOREFAILOVER", TestClassTable), 340);
}

// ---- enabling classes ----

using TraceEnable = TraceFixture;

TEST_F(TraceEnable, FirstEnableSwitchesPrefixAndTimestampOnAgainAfterReset) {
    // The first enable after a reset adds PREFIX and TIMESTAMP to whatever is named, which is why
    // one name yields three classes.
    EXPECT_EQ(trEnable("error", 0), 0);
    EXPECT_EQ(classesOn(), (std::set<std::string>{"ERROR", "PREFIX", "TIMESTAMP"}));
    EXPECT_EQ(trGetTraceState(), 1);

    // A second enable adds no prefix classes that were switched off.
    ASSERT_EQ(trEnable("-PREFIX -TIMESTAMP", 0), 0);
    // Enabling adds to the classes already on and replaces none: ERROR from the first call is
    // still there beside FS.
    ASSERT_EQ(trEnable("FS", 0), 0);
    EXPECT_EQ(classesOn(), (std::set<std::string>{"ERROR", "FS"}));

    trReset(0);
    EXPECT_TRUE(classesOn().empty());
    // The same call as before the reset now brings the two prefix classes back, so trReset
    // restores the first-enable behaviour as well as clearing the flags.
    ASSERT_EQ(trEnable("FS", 0), 0);
    EXPECT_EQ(classesOn(), (std::set<std::string>{"FS", "PREFIX", "TIMESTAMP"}));
}

TEST_F(TraceEnable, ServiceAndDevelopSwitchAllButTheirExclusions) {
    // The expectation is computed from the tables, all classes less the SERVICE exclusions, so it
    // follows a change to the table rows without being edited here.
    std::set<std::string> expected = allClasses();
    for (const std::string &x : serviceExclusions())
        expected.erase(x);

    ASSERT_EQ(trEnable("SERVICE", 0), 0);
    EXPECT_EQ(classesOn(), expected); // TIMESTAMP and PREFIX from the first enable

    trReset(0);
    ASSERT_EQ(trEnable("-PREFIX", 0), 0); // first enable used up, PREFIX off
    ASSERT_EQ(trEnable("-TIMESTAMP", 0), 0);
    ASSERT_EQ(trEnable("DEVELOP", 0), 0);
    std::set<std::string> develop = expected;
    // DEVELOP has the same exclusions as SERVICE. It does not switch PREFIX and TIMESTAMP on by
    // itself, so after the two calls that turned them off they must be missing here.
    develop.erase("TIMESTAMP");
    develop.erase("PREFIX");
    EXPECT_EQ(classesOn(), develop);
}

TEST_F(TraceEnable, NegatedAllAndNegatedServiceSwitchOff) {
    ASSERT_EQ(trEnable("ALL", 0), 0);
    EXPECT_EQ(classesOn(), allClasses());
    ASSERT_EQ(trEnable("-ALL", 0), 0);
    // -ALL passes over PREFIX and TIMESTAMP; they go off only when named with a minus, as other
    // tests do with "-PREFIX -TIMESTAMP".
    EXPECT_EQ(classesOn(), (std::set<std::string>{"PREFIX", "TIMESTAMP"}));

    // -SERVICE also switches off the classes SERVICE names with "-".
    ASSERT_EQ(trEnable("NLS MEMORY FS", 0), 0);
    ASSERT_EQ(trEnable("-SERVICE", 0), 0);
    EXPECT_EQ(classesOn(), (std::set<std::string>{"PREFIX", "TIMESTAMP"}));
}

TEST_F(TraceEnable, NestedAggregatesResolveInListOrder) {
    ASSERT_EQ(trEnable("ALL_PROC", 0), 0);
    std::set<std::string> on = classesOn();
    for (const char *c : {"INCR", "PFM_DETAIL", "OFSFILENAME", "C2C", "VERBDETAIL"})
        EXPECT_TRUE(on.count(c)) << c;
    EXPECT_EQ(TR_OFS_FILE_NAME, 1);

    trReset(0);
    // Members are applied from left to right and a later one wins. SCHEDULER includes SERVICE with
    // its exclusions and then names INCLEXCL_DETAIL again, so moving that member in front of
    // SERVICE would leave the class off. PFM and THREAD_STATUS are not named again and stay off.
    ASSERT_EQ(trEnable("SCHEDULER", 0), 0);
    EXPECT_EQ(TR_INCLEXCL_DETAIL, 1); // listed after SERVICE switched it off
    EXPECT_EQ(TR_PFM, 0);
    EXPECT_EQ(TR_THREAD_STATUS, 0);
    EXPECT_EQ(TR_SESSION, 1);
}

TEST_F(TraceEnable, CommunicationTracingFollowsTheMarkedClasses) {
    ASSERT_EQ(trEnable("COMM", 0), 0);
    EXPECT_EQ(trIsCommTracingEnabled(), 1);
    ASSERT_EQ(trEnable("-COMM", 0), 0);
    EXPECT_EQ(trIsCommTracingEnabled(), 0);
    ASSERT_EQ(trEnable("DELTA", 0), 0);
    EXPECT_EQ(trIsCommTracingEnabled(), 1);
    // COMM goes on and off again within one list. The answer depends on whether a marked class is
    // still on and not on the last one touched, so DELTA from the call before keeps it at 1.
    ASSERT_EQ(trEnable("COMM -COMM", 0), 0); // DELTA still on
    EXPECT_EQ(trIsCommTracingEnabled(), 1);
}

TEST_F(TraceEnable, UnknownNameKeepsEarlierNamesAndReportsUnlessQuiet) {
    testing::internal::CaptureStdout();
    // The words take effect one by one: FS is already on when "bogus" fails, and SESSION behind it
    // is not reached. There is no rollback on -1. The message shows the name in upper case, and
    // the double blanks do no harm.
    EXPECT_EQ(trEnable("FS  bogus  SESSION", 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid trace flag: BOGUS\n");
    EXPECT_EQ(TR_FS, 1);
    EXPECT_EQ(TR_SESSION, 0);

    testing::internal::CaptureStdout();
    // A second argument of 1 suppresses only the message; the result is still -1.
    EXPECT_EQ(trEnable("-nothing", 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(TraceEnable, AllQzdbSetsTheDatabaseClasses) {
    ASSERT_EQ(trEnable("all_qzdb", 0), 0);
    EXPECT_EQ(TR_QZDB_NPDB, 1);
    EXPECT_EQ(TR_QZDB_FSDB, 1);
    EXPECT_EQ(TR_QZDB_OBJDB, 1);
    EXPECT_EQ(TR_QZDB, 1);
}

TEST_F(TraceEnable, PreservesErrnoAndWorksOnGivenTables) {
    // Private tables keep the real trace flags out of the check. B carries the communication mark,
    // which is why trIsCommTracingEnabled answers 1 below. There is a TIMESTAMP row but no PREFIX
    // row, and the first enable still succeeds.
    TrFlag a, b, ts;
    const TrClass classes[] = {
        {"A", &a, 0}, {"B", &b, 1}, {"TIMESTAMP", &ts, 0}, {nullptr, nullptr, 0}};
    const TrAggrClass aggregates[] = {{"BOTH", "A B"}, {"BAD", "A NOPE"}, {nullptr, nullptr}};
    // An arbitrary value put there beforehand shows that trEnable leaves errno as it found it, so
    // a trace call cannot disturb a caller's error handling.
    errno = EDOM;
    EXPECT_EQ(trEnable("BOTH", 1, classes, aggregates), 0);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(trIsCommTracingEnabled(), 1);
    ASSERT_EQ(trEnable("-ALL", 1, classes, aggregates), 0);
    EXPECT_EQ(a + b, 0);
    // BAD expands to A and then NOPE. A is switched on before NOPE fails, so names in front of the
    // bad one keep their effect inside an aggregate too.
    EXPECT_EQ(trEnable("BAD", 1, classes, aggregates), -1);
    EXPECT_EQ(a, 1);
}

// ---- test flags ----

using TestFlags = TraceFixture;

TEST_F(TestFlags, ValuesOfTheThreeForms) {
    // One row is one token with its expected result. The value after the colon is a number, a
    // quoted text or, for INSTRUMENT, words joined by "/" that add up to one number: detail with
    // dbops gives 5, API alone 2. A bad value leaves the flag wholly unset: "TIMEOUT:30x" does not
    // store 30.
    struct Case {
        const char *list;
        int rc;
        TestFlag *flag;
        int set;
        int number;
        const char *text;
    } cases[] = {
        {"instrument:detail/dbops", 0, &TEST_INSTRUMENT, 1, 5, nullptr},
        {"INSTRUMENT:API", 0, &TEST_INSTRUMENT, 1, 2, nullptr},
        {"instrument:detail/nothing", -1, &TEST_INSTRUMENT, 0, 0, nullptr},
        {"timeout:30", 0, &TEST_TIMEOUT, 1, 30, nullptr},
        {"TIMEOUT:-4", 0, &TEST_TIMEOUT, 1, -4, nullptr},
        {"TIMEOUT:30x", -1, &TEST_TIMEOUT, 0, 0, nullptr},
        {"bumpdays:\"3\"", 0, &TEST_BUMPDAYS, 1, 0, "3"},
        {"CORE_DIR:\"/var/tmp/my dir\"", 0, &TEST_CORE_DIR, 1, 0, "/var/tmp/my dir"},
        {"CORE_DIR:\"unterminated", -1, &TEST_CORE_DIR, 0, 0, nullptr},
        {"nodetach", 0, &TEST_NODETACH, 1, 0, nullptr},
        {"NOSUCHFLAG", -1, &TEST_NODETACH, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        // A new object starts with cleared flags. Without that, the 30 from "timeout:30" would
        // still be set when "TIMEOUT:30x" expects 0, and NODETACH would still be on in the
        // NOSUCHFLAG row.
        delete_TraceObject();
        new_TraceObject(ctCLSpaceMGT, 0, nullptr);
        EXPECT_EQ(trProcTestFlags(c.list), c.rc);
        EXPECT_EQ(c.flag->set, c.set);
        EXPECT_EQ(c.flag->number, c.number);
        if (c.text)
            EXPECT_STREQ(c.flag->text, c.text);
        else
            EXPECT_EQ(c.flag->text, nullptr);
    }
}

TEST_F(TestFlags, ListStopsAtFirstBadTokenAndAllSetsEveryRow) {
    // Tokens apply from left to right up to the first bad one: NODETACH and the 7 remain, NOAES
    // behind BAD is not looked at.
    EXPECT_EQ(trProcTestFlags("NODETACH  timeout:7 BAD NOAES"), -1);
    EXPECT_EQ(TEST_NODETACH.set, 1);
    EXPECT_EQ(TEST_TIMEOUT.number, 7);
    EXPECT_EQ(TEST_NOAES.set, 0);

    // ALL with a value gives each row that same value, whatever form its flag normally takes, so
    // the loop can expect 3 throughout, apart from the one row it skips.
    EXPECT_EQ(trProcTestFlags("ALL:3"), 0);
    for (const TestClass *t = TestClassTable; t->name; t++) {
        if (t->flag == &TEST_SHOWALLCONSISTENTRC)
            continue; // cleared because DISABLECONSISTENTRC is set
        EXPECT_EQ(t->flag->set, 1) << t->name;
        EXPECT_EQ(t->flag->number, 3) << t->name;
    }

    // Deleting the object clears the texts; creating it clears everything.
    ASSERT_EQ(trProcTestFlags("BUMPDAYS:\"x\""), 0);
    delete_TraceObject();
    EXPECT_EQ(TEST_BUMPDAYS.text, nullptr);
    new_TraceObject(ctCLSpaceMGT, 0, nullptr);
    EXPECT_EQ(TEST_BUMPDAYS.set, 0);
}

TEST_F(TestFlags, DisableConsistentRcSetsTheScheduleCommandFlags) {
    // Set first, so that the 0 expected below shows DISABLECONSISTENTRC clearing the flag and not
    // merely leaving it unset.
    ASSERT_EQ(trProcTestFlags("SHOWALLCONSISTENTRC"), 0);
    ASSERT_EQ(trProcTestFlags("disableconsistentrc"), 0);
    EXPECT_EQ(TEST_IGNOREPRESCHEDULECMD.set, 1);
    EXPECT_EQ(TEST_IGNOREPOSTSCHEDULECMD.set, 1);
    EXPECT_EQ(TEST_SHOWALLCONSISTENTRC.set, 0);

    // Not on another table.
    TestFlag mine = {0, 0, nullptr};
    const TestClass table[] = {{"DISABLECONSISTENTRC", &mine, 0}, {nullptr, nullptr, 0}};
    // The flags set above live outside the object, and creating a new one clears them. Otherwise
    // TEST_IGNOREPRESCHEDULECMD would still be 1 and the check on the private table would say
    // nothing.
    delete_TraceObject();
    new_TraceObject(ctCLSpaceMGT, 0, nullptr);
    ASSERT_EQ(trProcTestFlags("DISABLECONSISTENTRC", table), 0);
    EXPECT_EQ(mine.set, 1);
    EXPECT_EQ(TEST_IGNOREPRESCHEDULECMD.set, 0);
}

TEST_F(TestFlags, EnabledListShowsValuesAndHidesPasswords) {
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    // Without these two classes the listed lines carry no time or source prefix, so the whole list
    // can be searched for as one piece of text.
    ASSERT_EQ(trEnable("-PREFIX -TIMESTAMP", 1), 0);
    ASSERT_EQ(trProcTestFlags("ADLDAPPASSWORD:\"s3cret\" ADLDAPLOGIN:\"admin\" TIMEOUT:12 "
                              "NODETACH INSTRUMENT:dbops/detail"),
              0);
    trPrintEnabledTestFlags();
    trClose(0);
    std::string content = readFile(path("t.out"));
    // The flags do not appear in the order they were given: TIMEOUT comes before NODETACH in the
    // input but last here. The INSTRUMENT words are put in a fixed order too, so "dbops/detail"
    // comes out as DETAIL DBOPS.
    std::string expected = "Current testflags enabled: \n"
                           "ADLDAPLOGIN:admin\n"
                           "ADLDAPPASSWORD:****\n"
                           "INSTRUMENT:DETAIL DBOPS \n"
                           "NODETACH\n"
                           "TIMEOUT:12\n";
    EXPECT_NE(content.find(expected), std::string::npos) << content;
    // The whole file is searched and not just the list, so a password echoed while the flags were
    // being set would fail here as well.
    EXPECT_EQ(content.find("s3cret"), std::string::npos);
}

// ---- sizes and segments ----

using TraceSizes = TraceFixture;

TEST_F(TraceSizes, SegmentLayouts) {
    // The sizes are in MB. count is the maximum divided by the segment size, rounded up, and last
    // is what remains, or a full segment when it divides evenly. 25 in tens gives 3 segments with
    // a last one of 5; 30 in tens gives 3 with a last one of 10, not 0.
    struct Case {
        unsigned max, seg;
        bool segFirst;
        uint32_t size, count, last;
    } cases[] = {
        {2500, 0, false, 1000, 3, 500},                // a large maximum gets 1000 MB segments
        {0, 10, false, 10, TR_SEGMENTS_UNBOUNDED, 10}, // no maximum: without end
        {5, 10, false, 5, 1, 5},                       // segment above maximum: one file
        {25, 10, true, 10, 3, 5},                      // segment size given first
        {30, 10, false, 10, 3, 10},
        {800, 0, false, 0, 0, 0}, // plain wrapping file
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.max << "/" << c.seg);
        // Clears the sizes of the previous case. A 0 in a row means "not given", so that setter is
        // not called and an old value would otherwise stay in force.
        trReset(0);
        // The two sizes may arrive in either order and each setter has to work out the layout
        // again. The row 25/10 gives the segment size first, the others the maximum first.
        if (c.segFirst && c.seg)
            trSetMaxTraceSegSize(c.seg);
        if (c.max)
            trSetMaxTraceSize(c.max);
        if (!c.segFirst && c.seg)
            trSetMaxTraceSegSize(c.seg);
        EXPECT_EQ(traceObj->segmentSize, c.size);
        EXPECT_EQ(traceObj->segmentCount, c.count);
        EXPECT_EQ(traceObj->lastSegmentSize, c.last);
        EXPECT_EQ(traceObj->wrapMode, 1);
    }
    // The last case set only a maximum, so taking that away ends wrap mode. With a segment size
    // still set, wrap mode would have its own reason to stay on, as the row 0/10 shows.
    trSetMaxTraceSize(0);
    EXPECT_EQ(traceObj->wrapMode, 0);
}

// ---- naming ----

using TraceName = TraceFixture;

TEST_F(TraceName, BadNamesAreRefused) {
    EXPECT_EQ(trSetTraceFileName(""), -1);
    EXPECT_EQ(trSetTraceFileName(nullptr), -1);
    EXPECT_EQ(trSetTraceFileName(std::string(1025, 'a').c_str()), -1);
    // A refused name leaves the stored name empty, so a good name can still be set afterwards.
    EXPECT_STREQ(trGetTraceFileName(), "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(trBegin(std::string(1025, 'a').c_str(), 0), -1);
    EXPECT_EQ(trBegin("", 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid trace file name\nInvalid trace file name\n");
}

TEST_F(TraceName, RelativeNameIsMadeAbsoluteAndKept) {
    char *oldPwd = getenv("PWD");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = oldPwd ? oldPwd : "";
    setenv("PWD", dir.c_str(), 1);
    // Leading blanks are dropped, and the directory in PWD is put in front of the relative name.
    EXPECT_EQ(trSetTraceFileName("  trace.out"), 0);
    setenv("PWD", saved.c_str(), 1);
    EXPECT_EQ(std::string(trGetTraceFileName()), path("trace.out"));
    // Once a name is stored, a second one is ignored, yet the call returns 0. The return code
    // therefore does not tell that the new name is in use; trGetTraceFileName does.
    EXPECT_EQ(trSetTraceFileName(path("other").c_str()), 0);
    EXPECT_EQ(std::string(trGetTraceFileName()), path("trace.out"));
}

TEST_F(TraceName, SymbolicLinkIsRemovedAndRefused) {
    // Content in the target shows whether it was truncated or written through the link. Only the
    // link itself may disappear.
    std::string target = path("precious");
    { std::ofstream(target) << "keep me"; }
    ASSERT_EQ(symlink(target.c_str(), path("link").c_str()), 0);
    EXPECT_EQ(trSetTraceFileName(path("link").c_str()), 959);
    EXPECT_FALSE(exists(path("link")));
    EXPECT_EQ(readFile(target), "keep me");
    EXPECT_STREQ(trGetTraceFileName(), "");

    // A dangling link is refused the same way.
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    EXPECT_EQ(trSetTraceFileName(path("dangling").c_str()), 959);
    // Opening a dangling link for creation would make its target, so the absence of "nowhere"
    // shows that the link was not opened.
    EXPECT_FALSE(exists(path("nowhere")));
}

TEST_F(TraceName, OpeningNeverFollowsALink) {
    // A link created after the name was checked is not followed either.
    std::string target = path("precious");
    { std::ofstream(target) << "keep me"; }
    // The order matters: no file exists when the name is checked, so the check passes, and the
    // link made afterwards can be caught only by the open itself.
    ASSERT_EQ(trSetTraceFileName(path("t.out").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), path("t.out").c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(trBegin(path("t.out").c_str(), 1), 426);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Unable to open trace output file " + path("t.out") + "\n");
    EXPECT_EQ(readFile(target), "keep me");
    EXPECT_EQ(trIsStarted(), 0);
    EXPECT_EQ(trCanOutPut(), 0);
}

// A trace file named in a directory that others may write (as /tmp) may
// be there already: a FIFO made there kept the process waiting in the
// open (or in the first read of wrap mode) for ever, and another user's
// file got the trace.  The trace opens only a regular file of its own
// user, without waiting.  Each case runs in a child that an alarm ends.
TEST_F(TraceName, AFifoOrAnotherUsersFileIsNotOpened) {
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's file needs root to make";
    ASSERT_EQ(0, chmod(dir.c_str(), 01777));
    ASSERT_EQ(0, mkfifo(path("fifo.out").c_str(), 0666));
    { std::ofstream(path("theirs.out")) << "theirs\n"; }
    // Writable for everyone, so the file mode cannot be the reason for the refusal; only the owner
    // differs.
    ASSERT_EQ(0, chmod(path("theirs.out").c_str(), 0666));
    ASSERT_EQ(0, chown(path("theirs.out").c_str(), 65534, 65534));
    for (const char *name : {"fifo.out", "theirs.out"}) {
        // Wrap mode opens the file differently, since it must read an existing header, so both
        // ways are tried on both files.
        for (bool wrap : {false, true}) {
            SCOPED_TRACE(std::string(name) + (wrap ? " wrap" : " append"));
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Started before anything that could block. If the open waits, SIGALRM ends the
                // child and the parent sees WIFSIGNALED instead of hanging.
                alarm(3);
                if (wrap)
                    trSetMaxTraceSize(1);
                // Keeps the child's error message out of the test output.
                int fd = open("/dev/null", O_WRONLY);
                dup2(fd, STDOUT_FILENO);
                // _exit skips the exit handlers and the output buffers copied from the parent, so
                // nothing is printed twice. Status 0 stands for the expected 426 and 1 for any
                // other result.
                _exit(trBegin(path(name).c_str(), 1) == 426 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << (WIFSIGNALED(status) ? "waited until the alarm" : "opened");
        }
    }
    EXPECT_EQ(readFile(path("theirs.out")), "theirs\n");
    chmod(dir.c_str(), 0700);
}

// ---- the trace file ----

using TraceFile = TraceFixture;

TEST_F(TraceFile, WrapModeHeaderBytes) {
    trSetMaxTraceSize(1);
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    EXPECT_EQ(trIsStarted(), 1);
    EXPECT_EQ(TR_TIMESTAMP + TR_PREFIX, 2); // switched on by the size options
    trClose(0);
    std::string c = readFile(path("t.out"));

    // The header has fixed columns: bytes 0 to 11 the title, 12 to 23 the next-write position, 24
    // to 33 the maximum in MB, byte 34 a blank. The text line starts at 35, and the first empty
    // line ends the header.
    EXPECT_EQ(c.substr(0, 12), "ZIM Trace   ");
    EXPECT_EQ(c.substr(24, 10), "1         ");
    EXPECT_EQ(c[34], ' ');
    size_t headerEnd = c.find("\n\n") + 2;
    std::string line = c.substr(35, headerEnd - 35);
    EXPECT_NE(line.find("   Build date: "), std::string::npos) << line;
    EXPECT_EQ(c.substr(headerEnd), "BEGINNING NEW TRACE\n\n\nEND OF DATA - close\n\n");

    // The next-write field, left-aligned and blank-padded, points behind the
    // first text, where the end marker stands.
    std::string field = c.substr(12, 12);
    // 21 is the length of "BEGINNING NEW TRACE" with its two newlines; the third newline already
    // belongs to the end marker. With a header of 100 bytes the field would hold "121" and nine
    // blanks.
    std::string digits = std::to_string(headerEnd + 21);
    EXPECT_EQ(field, digits + std::string(12 - digits.size(), ' '));
}

TEST_F(TraceFile, PlainFileHeaderIsAppendedOnEachStart) {
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    ASSERT_EQ(trEnable("GENERAL -PREFIX -TIMESTAMP", 0), 0);
    trPrintf("x.cpp", 1, "first\n");
    trReset(1);
    // No maximum is set, so the second start appends to the plain file instead of looking for a
    // next-write position.
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    trClose(0);
    std::string c = readFile(path("t.out"));

    std::string start = "ZIM Trace   ";
    size_t p = c.find("  \nBuild Date:  ");
    ASSERT_NE(p, std::string::npos) << c;
    std::string header = c.substr(0, c.find("BEGINNING NEW TRACE\n\n") + 21);
    EXPECT_EQ(header.substr(0, 12), start);
    // Comparing the whole file also shows that a plain file gets no end marker on close and that
    // its header is byte for byte the same on both starts.
    EXPECT_EQ(c, header + "first\n" + header);
}

TEST_F(TraceFile, AnnouncementAndStatus) {
    trSetMaxTraceSize(3);
    ASSERT_EQ(trBegin(path("t.out").c_str(), 1), 0);
    char status[512];
    // trStatus is not told the buffer size, so the caller must provide enough room. This form
    // writes only the summary; the class grid of 'g' needs far more, hence the 20000 bytes in the
    // next test.
    trStatus('x', status);
    EXPECT_EQ(std::string(status), "  TRACEFILE:    " + path("t.out") +
                                       "\n  TRACEMAX :    3\n  TRACESEGSIZE: 0\n  TRACE STATUS: "
                                       "Enabled\n\n");
    trClose(0);
    std::string c = readFile(path("t.out"));
    // The search starts at the closing bracket of the source prefix, because the time, file and
    // line in front of it vary.
    EXPECT_NE(c.find("): Tracing to file: " + path("t.out") + "\n"), std::string::npos);
    EXPECT_NE(c.find("): Tracefile maximum length set to 3 MB.\n"), std::string::npos);
    EXPECT_NE(c.find("----------------------------------------------------------------\n"),
              std::string::npos);
    EXPECT_NE(c.find(" - Trace begun.\n"), std::string::npos);
}

TEST_F(TraceFile, StatusGridShowsTwoClassesPerLine) {
    ASSERT_EQ(trEnable("ERROR ACTIVEDIR -PREFIX", 0), 0);
    std::vector<char> buf(20000);
    trStatus('g', buf.data());
    std::string s(buf.data());
    // 24 is the length of the searched text with its two newlines, so grid is the start of the
    // first row. The 60 characters compared next are exactly one row with its newline.
    size_t grid = s.find("TRACE STATUS: Disabled\n\n") + 24;
    EXPECT_EQ(s.substr(grid, 60), "  ERROR                  ON      ACTIVEDIR              ON \n");
    EXPECT_NE(s.find("  CLIENTTYPE             OFF\n"), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 2), "\n\n");
}

TEST_F(TraceFile, WrapsAtTheMaximumAndKeepsTheMarkerAtTheNextWrite) {
    trSetMaxTraceSize(1);
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    ASSERT_EQ(trEnable("GENERAL -PREFIX -TIMESTAMP", 0), 0);
    // Each line takes 5 + 99 + 1 = 105 bytes, so 11000 lines make 1,155,000 bytes, more than the
    // 1,048,576 of 1 MB. The file wraps once and old lines remain behind the marker.
    std::string body(99, 'x');
    for (int i = 0; i < 11000; i++)
        trPrintf("x.cpp", 1, "%05d%s\n", i, body.c_str());
    std::string c = readFile(path("t.out"));
    EXPECT_LE(c.size(), 1048576u);

    size_t headerEnd = c.find("\n\n") + 2;
    unsigned long long next = nextWriteField(c);
    EXPECT_EQ(c.substr(next, 14), "\nEND OF DATA\n\n");
    // The newest line stands right before the marker, and the text from the
    // wrap start on is newer than the text behind the marker.
    EXPECT_EQ(c.substr(next - 105, 105), "10999" + body + "\n");
    ASSERT_NE(c.find("\nContinued at beginning of file\n\n"), std::string::npos);
    // The first line behind the header was written just after the wrap, so its number must be
    // higher than that of a line not yet overwritten.
    int firstAfterWrap = std::stoi(c.substr(headerEnd, 5));
    // The marker is 14 bytes long and usually ends inside an old line. Skipping to the next
    // newline finds the first old line that is still whole.
    size_t oldLine = c.find('\n', next + 14) + 1;
    ASSERT_LT(oldLine + 5, c.size());
    EXPECT_GT(firstAfterWrap, std::stoi(c.substr(oldLine, 5)));
}

TEST_F(TraceFile, ReopeningKeepsAFileOfTheSameMaximumAndRecreatesASmallerOne) {
    trSetMaxTraceSize(2);
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    ASSERT_EQ(trEnable("GENERAL -PREFIX -TIMESTAMP", 0), 0);
    trPrintf("x.cpp", 1, "old text\n");
    trReset(1);
    // Taken after the reset, so it includes the closing end marker. The next start writes behind
    // that marker and does not overwrite it.
    size_t oldSize = readFile(path("t.out")).size();

    trSetMaxTraceSize(2);
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    trClose(0);
    std::string c = readFile(path("t.out"));
    EXPECT_NE(c.find("old text\n"), std::string::npos);
    EXPECT_EQ(c.substr(oldSize), "BEGINNING NEW TRACE\n\n\nEND OF DATA - close\n\n");
    EXPECT_EQ(nextWriteField(c), oldSize + 21);

    trReset(1);
    // The file holds far less than 1 MB, so it is the maximum recorded in its header, 2 against 1,
    // that makes the trace start it afresh.
    trSetMaxTraceSize(1);
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    trClose(0);
    c = readFile(path("t.out"));
    EXPECT_EQ(c.find("old text"), std::string::npos);
    EXPECT_EQ(c.substr(24, 10), "1         ");
}

TEST_F(TraceFile, SegmentsFollowEachOtherAndStartAgainAtTheFirst) {
    trSetMaxTraceSize(2);
    trSetMaxTraceSegSize(1);
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    // The segment number is part of the name from the start, and trGetTraceFileName follows the
    // segment being written, not the name passed to trBegin.
    EXPECT_STREQ(trGetTraceFileName(), path("t.out.1").c_str());
    ASSERT_EQ(trEnable("GENERAL -PREFIX -TIMESTAMP", 0), 0);
    // Each line takes 5 + 999 + 1 = 1005 bytes. 1100 lines are 1,105,500 bytes and pass the end of
    // segment 1; 2200 lines are 2,211,000 and pass the end of segment 2.
    std::string body(999, 's');
    int i = 0;
    for (; i < 1100; i++) // past the end of segment 1
        trPrintf("x.cpp", 1, "%05d%s\n", i, body.c_str());
    EXPECT_STREQ(trGetTraceFileName(), path("t.out.2").c_str());
    std::string one = readFile(path("t.out.1"));
    unsigned long long next = nextWriteField(one);
    // The switch text overwrote the end marker of the last line.
    EXPECT_EQ(one.substr(next), "\nContinued at beginning of segment 2\n\n");

    std::string two = readFile(path("t.out.2"));
    size_t headerEnd = two.find("\n\n") + 2;
    EXPECT_EQ(two.substr(0, 12), "ZIM Trace   ");
    EXPECT_EQ(two.substr(headerEnd, 33), "Continued from end of segment 1\n\n");

    for (; i < 2200; i++) // past the end of segment 2: segment 1 again, new
        trPrintf("x.cpp", 1, "%05d%s\n", i, body.c_str());
    EXPECT_STREQ(trGetTraceFileName(), path("t.out.1").c_str());
    one = readFile(path("t.out.1"));
    headerEnd = one.find("\n\n") + 2;
    EXPECT_EQ(one.substr(headerEnd, 33), "Continued from end of segment 2\n\n");
    // The very first line is gone although segment 1 has only just been entered again, so the
    // segment was emptied and not overwritten from the top.
    EXPECT_EQ(one.find("00000"), std::string::npos);
    EXPECT_FALSE(exists(path("t.out.3")));
    EXPECT_FALSE(exists(path("t.out")));
}

TEST_F(TraceFile, SegmentsWithoutMaximumNeverStartAgain) {
    trSetMaxTraceSegSize(1);
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    ASSERT_EQ(trEnable("GENERAL -PREFIX -TIMESTAMP", 0), 0);
    std::string body(999, 's');
    // The same 2,211,000 bytes that led back to segment 1 under a 2 MB maximum run on into a third
    // segment here.
    for (int i = 0; i < 2200; i++)
        trPrintf("x.cpp", 1, "%05d%s\n", i, body.c_str());
    EXPECT_STREQ(trGetTraceFileName(), path("t.out.3").c_str());
    EXPECT_TRUE(exists(path("t.out.1")));
    EXPECT_TRUE(exists(path("t.out.2")));
    EXPECT_NE(readFile(path("t.out.1")).find("00000"), std::string::npos);
}

TEST_F(TraceFile, LimitsOfFourGigabytesAndMoreNeitherWrapNorRecreate) {
    // 4096 MB is 2^32 bytes: the limit must not come out as 0.
    trSetMaxTraceSize(4096);
    trSetMaxTraceSegSize(4096);
    // A maximum equal to the segment size makes one segment, and a single segment keeps the plain
    // name without ".1".
    ASSERT_EQ(traceObj->segmentCount, 1u);
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    ASSERT_EQ(trEnable("GENERAL -PREFIX -TIMESTAMP", 0), 0);
    trPrintf("x.cpp", 1, "kept line\n");
    trReset(1);

    // The reset forgot both sizes. They are given again so that the second start compares like
    // with like; any mismatch would recreate the file and lose the kept line.
    trSetMaxTraceSize(4096);
    trSetMaxTraceSegSize(4096);
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    trClose(0);
    std::string c = readFile(path("t.out"));
    EXPECT_EQ(c.find("Continued at beginning"), std::string::npos);
    EXPECT_NE(c.find("kept line\n"), std::string::npos);
    EXPECT_EQ(c.substr(24, 10), "4096      ");
    EXPECT_FALSE(exists(path("t.out.1")));
}

TEST_F(TraceFile, CreatedWithAnExplicitMode) {
    // With an empty mask the file shows exactly the mode the trace asked for. The mask belongs to
    // the whole process, so it is set again right after the open.
    umask(0);
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    umask(022);
    struct stat st;
    ASSERT_EQ(stat(path("t.out").c_str(), &st), 0);
    // The mode depends on the effective user: 0600 when running as root, 0644 otherwise.
    EXPECT_EQ(st.st_mode & 0777, geteuid() == 0 ? 0600u : 0644u);
}

TEST_F(TraceFile, ResetClosesAndForgetsTheFile) {
    trSetMaxTraceSize(1);
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    ASSERT_EQ(trEnable("GENERAL", 0), 0);
    trReset(1);
    EXPECT_EQ(trIsStarted(), 0);
    EXPECT_EQ(trCanOutPut(), 0);
    EXPECT_STREQ(trGetTraceFileName(), "");
    EXPECT_EQ(traceObj->baseFileName[0], 0);
    EXPECT_EQ(traceObj->wrapMode, 0);
    EXPECT_TRUE(classesOn().empty());
    std::string c = readFile(path("t.out"));
    // The file itself survives the reset and ends in the closing marker, whose 22 characters are
    // compared here.
    EXPECT_EQ(c.substr(c.size() - 22), "\nEND OF DATA - close\n\n");
}

TEST_F(TraceFile, StandardOutputAndSuppressedOutput) {
    ASSERT_EQ(trEnable("GENERAL -PREFIX -TIMESTAMP", 0), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(trBegin("stdout", 0), 0);
    trPrintf("x.cpp", 1, "hello %d\n", 5);
    // Output stops but the trace keeps its name: "dropped" does not appear, and the name is still
    // "stdout", which was not turned into a path.
    trSetNoStdout();
    EXPECT_EQ(trCanOutPut(), 0);
    trPrintf("x.cpp", 1, "dropped\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Tracing to stdout\nhello 5\n");
    EXPECT_STREQ(trGetTraceFileName(), "stdout");
}

// ---- call-site objects ----

using CallSite = TraceFixture;

TEST_F(CallSite, TraceFktAndEnterExit) {
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    ASSERT_EQ(trEnable("GENERAL ENTER EXIT -TIMESTAMP", 0), 0);
    errno = ENOTTY;
    // The first call fixes the source position, the second passes the flag and the text. With the
    // flag off, as for TR_SESSION on the next line, nothing is written.
    TRACE_Fkt("caller.cpp", 42)(TR_GENERAL, "value %d\n", 7);
    TRACE_Fkt("caller.cpp", 43)(TR_SESSION, "off %d\n", 8);
    EXPECT_EQ(errno, ENOTTY);
    {
        // The constructor writes ENTER and the destructor EXIT, so the inner braces decide when
        // EXIT appears. Trailing blanks and tabs are cut from the name.
        TREnterExit<char> guard("fn.cpp", 9, "doWork  \t");
        // Set inside the guarded block, so the destructor runs with this value and has to leave it
        // alone while it writes the EXIT line.
        errno = EPIPE;
    }
    EXPECT_EQ(errno, EPIPE);
    trClose(0);
    std::string c = readFile(path("t.out"));
    size_t body = c.find("BEGINNING NEW TRACE\n\n") + 21;
    EXPECT_EQ(c.substr(body), "caller.cpp          (  42): value 7\n"
                              "fn.cpp              (   9): ENTER =====> doWork\n"
                              "fn.cpp              (   9): EXIT  <===== doWork\n");
}

TEST_F(CallSite, QueriesListTheClasses) {
    testing::internal::CaptureStdout();
    trQueryTraceFlags();
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start, so this checks that the output begins
    // with the text.
    EXPECT_EQ(out.rfind("Trace Class Table:\nERROR, ACTIVEDIR, ADMIN, ", 0), 0u);
    EXPECT_NE(out.find(", VM_DETAIL\n\nTrace Aggregate Table:\nALL_API = API API_DETAIL\n"),
              std::string::npos);
    EXPECT_NE(out.find("\nSUBFILE = DELTA DELTASTAT TXN\n"), std::string::npos);

    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    ASSERT_EQ(trEnable("FS", 0), 0);
    trQuery();
    trClose(0);
    std::string c = readFile(path("t.out"));
    EXPECT_NE(c.find("Current trace classes enabled: \n FS, TIMESTAMP, PREFIX\n\n"),
              std::string::npos)
        << c;
}
