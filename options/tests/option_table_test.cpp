// The tables themselves: keyword and option rows agree, keywords are found
// by minimum abbreviation in table order, and the defaults stand.
#include "options/tests/option_test_support.h"

#include "foundation/strings.h"
#include "foundation/tokens.h"
#include "messages/trace.h"

#include <map>
#include <set>
#include <string>

namespace {

// Checks the static option tables in two ways: by walking their rows directly, and by asking an
// option object that was built over them. The walks need no object and stop on the end row, whose
// id is OPT_LAST_ID. The fixture tests must call make() first, because opts is empty until then,
// and a second make() replaces the object together with the values set in it. Row counts, ids and
// default values are written out as literals, so a change to a table needs the matching change
// here.
TEST(OptionTables, KeywordAndOptionRowsAgree) {
    std::map<int, std::vector<const optSharedOptionTableEntry_t *>> keywords;
    unsigned keywordRows = 0;
    // The pointer is declared outside the loop because the checks after it still need the end row
    // on which it stops.
    const optSharedOptionTableEntry_t *k = optSharedOptionTable;
    for (; k->id != OPT_LAST_ID; k++, keywordRows++) {
        keywords[k->id].push_back(k);
        EXPECT_EQ(k->reserved, 0) << k->keyword;
        EXPECT_LE(k->kind, 2) << k->keyword;
        EXPECT_TRUE(IsStrUpper(k->keyword)) << k->keyword;
    }
    EXPECT_STREQ(k->keyword, "ZZZLASTENTRY");
    // The loop does not count the end row, hence the plus one: 352 keyword rows and the end row
    // make 353.
    EXPECT_EQ(keywordRows + 1, 353u);

    std::set<int> optionIds;
    unsigned optionRows = 0;
    const optionEntry *row = optionTable;
    for (; row->id != OPT_LAST_ID; row++, optionRows++) {
        // insert() reports false in second when the id is already in the set, which is how a
        // duplicate row shows up.
        EXPECT_TRUE(optionIds.insert(row->id).second) << "two rows for id " << row->id;
        // This has to be an ASSERT. The lines below index the map with operator[], which would
        // create an empty vector for an absent id, and element 0 of that does not exist.
        ASSERT_EQ(keywords.count(row->id), 1u) << "no keyword for id " << row->id;
        EXPECT_EQ(keywords[row->id].size(), 1u) << row->id;
        EXPECT_NE(keywords[row->id][0]->kind, OPT_KW_PARAMETER) << row->id;

        // The value field lies inside the values and fits the row's type.
        if (row->valueField != OPT_NO_FIELD) {
            // Text and block rows carry their byte length in size, and a u64 takes 8. The other
            // types count as one byte, so for them the check holds just the start of the field
            // inside optionValues.
            size_t width = row->type == optTypeText || row->type == optTypeBlock
                               ? static_cast<size_t>(row->size)
                           : row->type == optTypeU64 ? 8
                                                     : 1;
            EXPECT_LE(row->valueField + width, sizeof(optionValues)) << row->id;
        }
        if (row->type == optTypeText) {
            EXPECT_GT(row->size, 0) << row->id;
            // A null default counts as the empty text, since strlen must not be given a null
            // pointer.
            const char *d = row->defaultString != nullptr ? row->defaultString : "";
            // Strictly less, because the terminating zero needs a byte too: a field of size 9 can
            // hold a default of at most 8 characters.
            EXPECT_LT(strlen(d), static_cast<size_t>(row->size)) << row->id;
        }
        if (row->parseKind == optParseKeyword) {
            EXPECT_NE(row->keywordList, nullptr) << row->id;
        }
        bool ownCallback = row->parseKind == optParseSpecial || row->parseKind == optParseInclExcl;
        if (ownCallback && row->id != 456) { // SIZE is refused by the generic parser
            EXPECT_NE(row->callback, optGeneralCallback) << row->id;
        }
        if (row->parseKind == optParseInclExcl) {
            EXPECT_EQ(row->modifier, optModNoDefault) << row->id;
        }
    }
    // The loop left row on the end row, which must also carry the end parse kind and not just the
    // last id.
    EXPECT_EQ(row->parseKind, optParseEnd);
    EXPECT_EQ(optionRows + 1, 277u);

    // Every keyword that is not a command parameter has its option row; the
    // one id with two keyword rows is the command parameter 421.
    for (auto &[id, rows] : keywords) {
        // Element 0 exists for each id here, because the map entries were made by push_back in the
        // first loop.
        if (rows[0]->kind != OPT_KW_PARAMETER) {
            EXPECT_EQ(optionIds.count(id), 1u) << rows[0]->keyword;
        }
        if (rows.size() > 1) {
            EXPECT_EQ(id, 421);
            EXPECT_EQ(rows.size(), 2u);
        }
    }
}

// One word and the number the member lookup must give: 999 for no match, and a negative id where
// the member lookup flips a sign that the free function leaves plain.
struct LookupCase {
    const char *word;
    int id;
};

TEST_F(OptionFixture, KeywordsAreFoundByMinimumAbbreviationInTableOrder) {
    ASSERT_TRUE(make(ctCLSpaceMGT));
    // The words probe both sides of an abbreviation limit: COMM is refused while COMMM gives 144,
    // and CHECK is refused while CHECKT gives 142. COMMMETHODS fails because it runs past the end
    // of the keyword. Lower case and the empty word match nothing.
    const LookupCase cases[] = {
        {"SE", 348},
        {"SERVERNAME", 348},
        {"CO", 999},
        {"COM", 999},
        {"COMM", 999},
        {"COMMM", 144},
        {"COMMMETHOD", 144},
        {"COMMMETHODS", 999},
        {"se", 999},
        {"", 999},
        {"ALL", -401},
        {"PP", -421},
        {"PRESERVEPATH", -421},
        {"EXCLUDE.DI", 189},
        {"EXCLUDE.D", 999},
        {"CHECKT", 142},
        {"CHECK", 999},
        {"INCLUDE", 223},
        {"ZZZLASTENTRY", 999},
    };
    // The member lookup returns ALL as -401, while the free function below returns 401 for the
    // same word.
    for (const LookupCase &c : cases)
        EXPECT_EQ(opts->optGetOptionId(c.word), c.id) << c.word;

    // The free lookup gives the plain id.
    EXPECT_EQ(optGetOptionId("ALL"), 401);
    EXPECT_EQ(optGetOptionId("TXNB"), 377);
    EXPECT_EQ(optGetOptionId("BOGUSWORD"), 999);

    // An abbreviation comes back as the whole keyword. A word that matches nothing yields the
    // keyword of the end row, not a null pointer, so callers have to compare against that text.
    EXPECT_STREQ(opts->optGetFullOptName("COMMM"), "COMMMETHOD");
    EXPECT_STREQ(opts->optGetFullOptName("CO"), "ZZZLASTENTRY");

    // The index keeps the later of the two rows of 421.
    optSharedTable *t = opts->optGetShTabP();
    EXPECT_STREQ(t->optSTGetKeyWord(421), "PRESERVEPATH");
    EXPECT_EQ(t->optSTAbbrev("PRESERVEP", 421), 1);
    // PP gave -421 in the word lookup above, yet it fails here, because this call tests the word
    // against the single row the index holds for the id.
    EXPECT_EQ(t->optSTAbbrev("PP", 421), 0);
    EXPECT_EQ(t->optSTAbbrev("SE", 999), 0);
    // Asked by id, the index answers null both for the end id 999 and for 123, which has no row.
    // optGetOptionInfo below differs: it gives the end row's keyword for 123.
    EXPECT_EQ(t->optSTGetEntry(999), nullptr);
    EXPECT_EQ(t->optSTGetKeyWord(123), nullptr);

    optionType_e type;
    void *value = nullptr;
    EXPECT_STREQ(opts->optGetOptionInfo(142, &type, &value), "CHECKTHRESHOLDS");
    EXPECT_EQ(type, optTypeI32);
    // The address is compared, not the value, so a wrong field offset in the row would show even
    // if both fields held the same number.
    EXPECT_EQ(value, &opts->checkthresholds);
    EXPECT_STREQ(opts->optGetOptionInfo(123, &type, &value), "ZZZLASTENTRY");
}

// An option id and its default in the form valueText() gives it: booleans and enums appear as
// decimal numbers and texts as they are.
struct DefaultCase {
    uint16_t id;
    const char *value;
};

// No call to setDefaults() is needed, since the constructor already leaves the defaults in place.
// Comparing as text lets one table serve fields of different types.
TEST_F(OptionFixture, DefaultsOfTheTable) {
    ASSERT_TRUE(make(ctCLBackup));
    const DefaultCase cases[] = {
        {142, "5"},
        {331, "24"},
        {487, "1"},
        {259, "3"},
        {258, "3"},
        {262, "3"},
        {257, "20"},
        {260, "7"},
        {432, "0"},
        {486, "5"},
        {488, "5"},
        {433, "0"},
        {485, "0"},
        {324, "1"},
        {231, "1"},
        {483, "0"},
        {484, "0"},
        {335, "1"},
        {319, "1"},
        {144, "1"},
        {367, "1500"},
        {362, "32768"},
        {369, "64512"},
        {366, "1"},
        {364, "1501"},
        {349, "1510"},
        {526, "1"},
        {527, "1500"},
        {528, "1510"},
        {529, "127.0.0.1"},
        {145, "60"},
        {146, "15"},
        {377, "26214400"},
        {303, "0"},
        {466, "1"},
        {467, "1"},
        {184, "10000"},
        {343, "10000"},
        {391, "4"},
        {322, "4"},
        {350, "\\QUEUES\\PELK\\VUDSERV"},
        {271, "\\\\.\\pipe\\Server1"},
        {724, "/run/zimjbbd.pipe.jnlSessionMgr"},
        {348, ""},
        {162, ""},
    };
    for (const DefaultCase &c : cases)
        EXPECT_EQ(valueText(*opts, c.id), c.value) << c.id;

    // The space-management client generates its password.
    ASSERT_TRUE(make(ctCLSpaceMGT));
    // The number 1 is the entry GENERATE of passAccList.
    EXPECT_EQ(opts->passwordaccess, 1);
}

// setDefaults(0) resets ordinary options but keeps the server name, the error log limit and the
// trace file; setDefaults(1) resets those as well. The test sets some of both sorts and then calls
// the two forms in that order.
TEST_F(OptionFixture, DefaultsWithoutAllKeepThePrescanValues) {
    ASSERT_TRUE(make(ctCLBackup));
    // TRACEFILE names the file of the trace facility, which must exist.
    ASSERT_EQ(new_TraceObject(ctCLBackup, 0, nullptr), 0);
    // The destructor runs on each way out of the test, including the early return of a failing
    // ASSERT, so the trace object does not stay behind for the next test.
    struct TraceGone {
        ~TraceGone() { delete_TraceObject(); }
    } traceGone;
    char servername[] = "SERVERNAME", errorlogmax[] = "ERRORLOGMAX", tracefile[] = "TRACEFILE",
         check[] = "CHECKTHRESHOLDS", tcpport[] = "TCPPORT";
    ASSERT_EQ(opts->optValidateOptionCL("srv", servername, 0, 1, OPT_SRC_APPL), 0);
    ASSERT_EQ(opts->optValidateOptionCL("10", errorlogmax, 0, 1, OPT_SRC_APPL), 0);
    ASSERT_EQ(opts->optValidateOptionCL("/tmp/t.out", tracefile, 0, 1, OPT_SRC_APPL), 0);
    ASSERT_EQ(opts->optValidateOptionCL("77", check, 0, 1, OPT_SRC_FILE), 0);
    ASSERT_EQ(opts->optValidateOptionCL("1234", tcpport, 0, 1, OPT_SRC_FILE), 0);

    opts->setDefaults(0);
    EXPECT_STREQ(opts->servername, "SRV");
    // ERRORLOGMAX is given in megabytes and stored in bytes, so the 10 from above is held as
    // 10485760.
    EXPECT_EQ(opts->errorlogmax, 10u * 1048576);
    EXPECT_STREQ(opts->tracefile, "/tmp/t.out");
    // The 77 given above is gone and the table default 5 is back; in the same way the port goes
    // from 1234 to 1500.
    EXPECT_EQ(opts->checkthresholds, 5);
    EXPECT_EQ(opts->tcpport, 1500);

    opts->setDefaults(1);
    EXPECT_STREQ(opts->servername, "");
    EXPECT_EQ(opts->errorlogmax, 0u);
    EXPECT_STREQ(opts->tracefile, "");
}

// The options that do not exist on this build: accepted, without effect.
TEST(OptionTables, RowsOfOtherPlatforms) {
    // The whole set is compared at the end, so the test fails both when a keyword listed here
    // becomes available and when a further row is masked out.
    const std::set<std::string> absent = {"ACTIVATEKEY",
                                          "AFSBACKUPMNTPNT",
                                          "ASRMODE",
                                          "ASRFILESPATH",
                                          "AUTODEPLOY",
                                          "BACKUPREGISTRY",
                                          "USEUNICODEFILENAMES",
                                          "SUBFILECACHEPATH",
                                          "SUBFILECACHESIZE",
                                          "CLIENTVIEW",
                                          "CLUSTERNODE",
                                          "CLUSTERDISKSONLY",
                                          "COMPUTERNAME",
                                          "DFSBACKUPMNTPNT",
                                          "DFSINCLEXCL",
                                          "SUBFILEBACKUP",
                                          "INCLUDE.SYSTEMOBJECT",
                                          "EXCLUDE.SYSTEMOBJECT",
                                          "EXCLUDE.SYSTEMSERVICE",
                                          "INCLUDE.SYSTEMSTATE",
                                          "ENABLE8DOT3NAMESUPPORT",
                                          "HSMREPARSETAG",
                                          "ICSSNAME",
                                          "INCRTHRESHOLD",
                                          "IMAGE",
                                          "NWIGNORECOMPRESSBIT",
                                          "NWIPCPORT",
                                          "NWPWFILE",
                                          "NWEXITNLMPROMPT",
                                          "RUNASSERVICE",
                                          "SKIPMISSINGSYSWFILES",
                                          "SKIPNTPERMISSIONS",
                                          "SKIPNTSECURITYCRC",
                                          "SNAPSHOTFSIDLERETRIES",
                                          "SNAPSHOTFSIDLEWAIT",
                                          "SNAPSHOTCACHELOCATION",
                                          "TCPSENDDELAY",
                                          "TCPRECVDELAY",
                                          "USEDIRECTORY",
                                          "VSSUSESYSTEMPROVIDER",
                                          "RESETARCHIVEATTRIBUTE",
                                          "FRSPRIMARYRESTORE",
                                          "CASESENSITIVEAWARE",
                                          "RESTORECHECKSTUBACCESS"};
    std::set<std::string> found;
    for (const optionEntry *row = optionTable; row->id != OPT_LAST_ID; row++) {
        // Rows open to all platforms, or with the bit of this one, are skipped; what remains is
        // unavailable on this build.
        if (row->platformMask == OPT_ALL_PLATFORMS || (row->platformMask & OPT_THIS_PLATFORM))
            continue;
        // The option row holds no keyword, so the name is fetched from the keyword table by id.
        for (const optSharedOptionTableEntry_t *k = optSharedOptionTable; k->id != OPT_LAST_ID; k++)
            if (k->id == row->id)
                found.insert(k->keyword);
    }
    EXPECT_EQ(found, absent);
}

TEST(OptionTables, KeywordListsAndMethodTables) {
    EXPECT_STREQ(getKeywordString(passAccList, 1), "GENERATE");
    EXPECT_STREQ(getKeywordString(replList, 4), "ALL");
    // A number without an entry in the list gives the text Unknown rather than a null pointer.
    EXPECT_STREQ(getKeywordString(encAccList, 7), "Unknown");

    // The methods that exist on this build.
    std::set<uint32_t> here, lanFreeHere;
    // The table also lists methods of other platforms, so the mask decides which ones count. The
    // row with the end index stops the loop.
    for (const optCommMethodEntry *m = optCommMethodTable; m->index != OPT_COMM_END_INDEX; m++)
        if (m->platformMask & OPT_THIS_PLATFORM)
            here.insert(m->method);
    for (const optCommMethodEntry *m = optLanFreeCommMethodTable; m->index != OPT_COMM_END_INDEX;
         m++)
        if (m->platformMask & OPT_THIS_PLATFORM)
            lanFreeHere.insert(m->method);
    EXPECT_EQ(here, (std::set<uint32_t>{1, 3, 6}));
    EXPECT_EQ(lanFreeHere, (std::set<uint32_t>{1, 3, 6}));
    // OPT_COMM_END_INDEX serves both as the index value that ends the loops above and as the array
    // position of that end row.
    EXPECT_STREQ(optCommMethodTable[OPT_COMM_END_INDEX].displayName, "INVALID");

    EXPECT_STREQ(optLangTable[4].token, "german");
    EXPECT_STREQ(optLangTable[4].abbrev, "deu");
    // The constant is a position in the table; the row found there carries 14 in its own index
    // field.
    EXPECT_EQ(optLangTable[OPT_LANG_DEFAULT_INDEX].index, 14u);
    EXPECT_STREQ(optLangTable[OPT_LANG_DEFAULT_INDEX].abbrev, "enu");
}

} // namespace
