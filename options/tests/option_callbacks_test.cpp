// The acceptors that rows name instead of the generic parser.
#include "options/tests/option_test_support.h"

#include <ostream>
#include <string>

namespace {

struct CallbackCase {
    const char *keyword;
    const char *value;
    int rc;
    const char *stored; // null: unchanged
};

void PrintTo(const CallbackCase &c, std::ostream *os) {
    *os << c.keyword << " '" << c.value << "'";
}

const CallbackCase callbackCases[] = {
    {"COMMMETHOD", "TCPIP", 0, "1"},
    {"COMMMETHOD", "v6tcp", 0, "6"},
    {"COMMMETHOD", "SHARED", 0, "3"},
    {"COMMMETHOD", "NAMEDPIPES", 400, nullptr},
    {"COMMMETHOD", "ZIMEM", 400, nullptr},
    {"COMMMETHOD", "TC", 400, nullptr},
    {"LANFREECOMMMETHOD", "SHAREDMEM", 0, "3"},
    {"LANFREECOMMMETHOD", "ZIMEM", 400, nullptr},
    {"TCPBUFFSIZE", "32", 0, "32768"},
    {"TCPBUFFSIZE", "0x20", 0, "32768"},
    {"TCPBUFFSIZE", "512", 0, "524287"},
    {"TCPBUFFSIZE", "0", 400, nullptr},
    {"TCPBUFFSIZE", "513", 400, nullptr},
    {"TCPBUFFSIZE", "-1", 400, nullptr},
    {"TCPWINDOWSIZE", "4096", 0, "2097152"},
    {"TCPWINDOWSIZE", "63", 0, "64512"},
    {"DATEFORMAT", "6", 400, nullptr},
    {"DATEFORMAT", "7", 0, "7"},
    {"TIMEFORMAT", "0", 0, "0"},
    {"NUMBERFORMAT", "0", 400, nullptr},
    {"NUMBERFORMAT", "x", 400, nullptr},
    {"ERRORLOGRETENTION", "NO", 0, "10000"},
    {"ERRORLOGRETENTION", "30 S", 0, "30"},
    {"ERRORLOGRETENTION", "30 X", 400, "30"},
    {"ERRORLOGRETENTION", "10000", 400, nullptr},
    {"ERRORLOGRETENTION", "65536", 400, nullptr},
    {"ERRORLOGRETENTION", "keep", 400, nullptr},
    {"NODENAME", "my*node", 407, nullptr},
    {"NODENAME", "node#1", 407, nullptr},
    {"NODENAME", "12345678901234567890123456789012345678901234567890123456789012345", 400, nullptr},
    {"NODENAME", "mynode", 0, "MYNODE"},
    {"ASNODENAME", "'open", 177, nullptr},
    {"ASNODENAME", "target", 0, "TARGET"},
    {"MEMORYEFFICIENTBACKUP", "DISKCACHEM", 0, "1"},
    {"MEMORYEFFICIENTBACKUP", "yes", 0, "1"},
    {"MEMORYEFFICIENTBACKUP", "maybe", 400, nullptr},
    {"TRACEFLAGS", "service", 0, "service"},
    {"TFLAGS", "", 109, nullptr},
};

class OptionCallbacks : public OptionFixture, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(OptionCallbacks, AcceptOrRefuse) {
    const CallbackCase &c = GetParam();
    ASSERT_TRUE(make(ctCLBackup));
    int id = opts->optGetOptionId(c.keyword);
    ASSERT_GT(id, 0);
    std::string before = valueText(*opts, static_cast<uint16_t>(id));
    char keyword[64];
    strcpy(keyword, c.keyword);
    char value[128];
    strcpy(value, c.value);
    const optionEntry *row = opts->optGetOptEntry(static_cast<uint16_t>(id));
    ASSERT_NE(row, nullptr);
    // Called as the pipeline calls them: the value trimmed, the keyword in the work buffer.
    char work[1280];
    strcpy(work, keyword);
    EXPECT_EQ(row->callback(opts.get(), value[0] ? value : nullptr, work, 0, row, 1, OPT_SRC_FILE),
              c.rc);
    EXPECT_EQ(valueText(*opts, static_cast<uint16_t>(id)), c.stored ? c.stored : before);
}

INSTANTIATE_TEST_SUITE_P(Table, OptionCallbacks, ::testing::ValuesIn(callbackCases));

TEST_F(OptionFixture, ListOptionsCollectTheirNames) {
    ASSERT_TRUE(make(ctCLBackup));
    opts->optSetValidMode(OPT_MODE_SYSTEM_FILE);
    EXPECT_EQ(opts->optValidateOptionStr("DOMAIN /home '/a b',/data -/tmp", 1, OPT_SRC_FILE), 0);
    std::vector<std::string> names;
    for (DomainEntryList *e = opts->domainList; e != nullptr; e = e->next)
        names.push_back(e->name);
    EXPECT_EQ(names, (std::vector<std::string>{"/home", "/a b", "/data"}));
    ASSERT_NE(opts->domainRemoveList, nullptr);
    EXPECT_STREQ(opts->domainRemoveList->name, "/tmp");
    EXPECT_EQ(opts->optValidateOptionStr("DOMAIN '/open", 1, OPT_SRC_FILE), 402);

    EXPECT_EQ(opts->optValidateOptionStr("USERS a", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->optValidateOptionStr("USERS b", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->users, " a b ");

    EXPECT_EQ(opts->optValidateOptionStr("DIRMC dirclass", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->dirmc.mcName, "DIRCLASS");
    EXPECT_EQ(opts->optValidateOptionStr("DIRMC other", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->dirmc.mcName, "OTHER");

    EXPECT_EQ(opts->optValidateOptionStr("WEBPORTS 0 0", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->optValidateOptionStr("WEBPORTS 1581,1582", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->webports[0], 1581);
    EXPECT_EQ(opts->webports[1], 1582);
    EXPECT_EQ(opts->optValidateOptionStr("WEBPORTS 999 0", 1, OPT_SRC_FILE), 400);
    EXPECT_EQ(opts->optValidateOptionStr("WEBPORTS 1581", 1, OPT_SRC_FILE), 400);
    EXPECT_EQ(opts->webports[0], 1581);

    EXPECT_EQ(opts->optValidateOptionStr("MEMORYEFFICIENTBACKUP diskcachemethod", 1, 1), 0);
    EXPECT_EQ(opts->diskCacheFlag, 1);
    EXPECT_EQ(opts->optValidateOptionStr("MEMORYEFFICIENTBACKUP no", 1, 1), 0);
    EXPECT_EQ(opts->diskCacheFlag, 0);

    EXPECT_EQ(opts->optValidateOptionStr("ERRORLOGNAME /var/log/h/e.log", 1, 1), 0);
    EXPECT_STREQ(opts->errorlogname, "/var/log/h/e.log");
    EXPECT_STREQ(opts->errorLogDir, "/var/log/h");

    EXPECT_EQ(opts->optValidateOptionStr("ERRORLOGRETENTION 30 S", 1, 1), 0);
    EXPECT_EQ(opts->errorLogRetMode, 'S');
    EXPECT_EQ(opts->schedLogRetMode, 'D');
}

} // namespace
