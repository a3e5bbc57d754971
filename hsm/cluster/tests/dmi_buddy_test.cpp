// The sessions of this node's daemons found by name, the DMAPI layer
// in-process, in a private mount namespace with instance number 2.
#include "hsm/cluster/dmi_buddy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "hsm/cluster/node_instance.h"
#include "hsm/dmapi/xdsmapi.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"

namespace {

namespace fs = std::filesystem;

// Checks that a daemon's session is found by name only if it carries this node's instance number.
// The test starts itself again in isolation with VUD_BUDDY_CHILD set, and that second run executes
// buddyChild, which creates sessions through this helper and looks them up with dmiQueryBuddy. The
// lookups follow a fixed order: before the instance number exists, with only node 1's monitor
// present, with all of node 2's daemons, and after one session is destroyed.
dm_sessid_t session(const char *name) {
    dm_sessid_t s = 0;
    std::string text = name;
    EXPECT_EQ(0, dm_create_session(DM_NO_SESSION, text.data(), &s)) << strerror(errno);
    return s;
}

void buddyChild() {
    dmemu_set_mode(DMEMU_INPROCESS);
    ASSERT_EQ(0, dmemu_reset());
    ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService());
    dm_sessid_t own = session("vudtest");
    XDSMAPI::getXDSMAPI()->setSID(own);
    dm_sessid_t otherNode = session("mon1");
    EXPECT_EQ(0u, dmiQueryBuddy("vudmonitord", 0)) << "no instance number yet";
    fs::create_directories("/etc/pelk/Tarnwell/config");
    int16_t two = 2;
    // Stores the number as its two raw bytes; the temporary stream closes at the end of the
    // statement, so the file is complete before getInstanceNo is called.
    std::ofstream(INSTANCE_FILE, std::ios::binary)
        << std::string(reinterpret_cast<const char *>(&two), sizeof two);
    std::ofstream("/etc/pelk/Tarnwell/config/VUDNodeSet", std::ios::app); // the node set's private copy
    ASSERT_EQ(2, getInstanceNo());
    EXPECT_EQ(0u, dmiQueryBuddy("vudmonitord", 0)) << "only another node's monitor";
    dm_sessid_t rec = session("rec2"), mon = session("mon2"), sct = session("sct2"),
                roo = session("roo2"), wat = session("wat2");
    // An expected session of 0 accepts whichever is found; any other value must be the one found,
    // so mon gives mon but mon1's session gives 0.
    struct Case {
        const char *name;
        uint64_t expected, found;
    } cases[] = {
        {"vudrecalld", 0, rec},    {"rec2", 0, rec},
        {"vudmonitord", 0, mon},   {"mon", 0, mon},
        {"vudscoutd", 0, sct},     {"sct2", 0, sct},
        {"vudrootd", 0, roo},      {"vudwatchd", 0, wat},
        {"vudmonitord", mon, mon}, {"vudmonitord", otherNode, 0},
        {"vudmigrate", 0, 0},      {"", 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.found, dmiQueryBuddy(c.name, c.expected)) << c.name << " " << c.expected;
    EXPECT_EQ(0u, dmiQueryBuddy(nullptr, 0));
    ASSERT_EQ(0, dm_destroy_session(mon));
    EXPECT_EQ(0u, dmiQueryBuddy("vudmonitord", 0)) << "gone with its session";
}

TEST(DmiBuddy, SessionsOfThisNodesDaemonsByName) {
    // Set only for the second run; without this branch the test would start itself endlessly.
    if (getenv("VUD_BUDDY_CHILD") != nullptr) {
        buddyChild();
        return;
    }
    int rc;
    {
        vudtest::MadeDirs made({"/etc/pelk/Tarnwell"});
        // The last argument names this very test, so it must change whenever the suite or test is
        // renamed.
        rc = vudtest::runIsolatedShowing({"/etc/pelk/Tarnwell"}, {{"VUD_BUDDY_CHILD", "1"}},
                                         "DmiBuddy.SessionsOfThisNodesDaemonsByName");
    }
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

} // namespace
