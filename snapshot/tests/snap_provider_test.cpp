// The choice of the snapshot plug-in by the request's provider against the
// stand-in (its criteria set per case), the NAS record with the filer's
// credentials from a real password store as the plug-in's initialisation
// reads it, and the callback set-up on the backup session.
#include "snapshot/snap_provider.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "options/option_object.h"
#include "options/option_table.h"
#include "session/password_access.h"
#include "session/password_file.h"
#include "session/session_object.h"
#include "snapshot/tests/snapshot_test_support.h"
#include "taskstatus/task_status.h"

using namespace snaptest;

namespace {

struct Store {
    std::string dir;
    clientOptions *opts = nullptr;
    Sess_o *s = nullptr;
    Store() {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vud_snapprov_XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        snprintf(opts->passworddir, sizeof opts->passworddir, "%s", dir.c_str());
        snprintf(opts->nodename, sizeof opts->nodename, "NODE1");
        snprintf(opts->servername, sizeof opts->servername, "SRV1");
        opts->passwordaccess = 0;
        // The session is built from the options, so the directory and both names must be filled in
        // before this call.
        s = new_SessionObject(opts, 0);
    }
    ~Store() {
        // Teardown reverses the construction: the session made from the options goes before them,
        // and the password directory goes last.
        delete_SessionObject(s);
        delete opts;
        std::filesystem::remove_all(dir);
    }
};

// Which request providers find a plug-in of the criteria the stand-in
// offers (version, stack, provider, functions, file systems).
TEST(SnapshotProvider, TheRequestProviderSelectsByCriteria) {
    // Unset in the parent, which only launches the children; set in a child, which skips the block
    // and goes on to the real checks.
    const char *offered = getenv("VUD_SNAPSHOT_PI_CRITERIA");
    if (offered == nullptr) {
        // One child per offer.
        struct Offer {
            const char *criteria;
            const char *test;
        } offers[] = {{"1,2,3,0x2008,0", "vss"}, {"1,1,6,1,0", "jfs"}, {"1,2,1,8,0", "prua"}};
        for (const Offer &o : offers) {
            // The last argument must name this very test, or the child would not reach the checks
            // below.
            int rc = vudtest::runIsolatedShowing(
                {"/opt/velmar"},
                {{kChildVar, "1"}, {"VUD_SNAPSHOT_PI_CRITERIA", o.criteria}},
                "SnapshotProvider.TheRequestProviderSelectsByCriteria");
            // installPlugin exits with 125 when the process is not root or when / or /opt has
            // unsuitable ownership or modes, so this code means skip and not failure.
            if (rc == 125)
                GTEST_SKIP() << "no private mount namespace here";
            ASSERT_EQ(0, rc) << o.test;
        }
        return;
    }
    installPlugin();
    struct Case {
        uint8_t kind;
        uint32_t provider;
        int rc;
        uint32_t useSet;
    } cases[] = {
        {SNAP_PROVIDER_PRUA, 1, 0, 0}, {SNAP_PROVIDER_VSS, 3, 0, 1}, {SNAP_PROVIDER_JFS, 6, 0, 0}};
    // Each child tries all three kinds against its single offer. With "1,2,3,0x2008,0" only the
    // VSS request, provider 3, initialises; PRUA (1) and JFS (6) must get SNAP_RC_NO_PROVIDER.
    for (const Case &c : cases) {
        ZolPISnapshot snap;
        snapProviderRequest r{c.kind, "/fs1", nullptr, 0, nullptr};
        // 99 is no expected provider, so the comparison proves that the call writes the number
        // even when no plug-in matches.
        uint32_t provider = 99;
        int rc = BaInitSnapshotProvider(&snap, &r, &provider, nullptr);
        EXPECT_EQ(c.provider, provider);
        bool offeredHere = (std::string(offered) == "1,2,3,0x2008,0" && c.kind == SNAP_PROVIDER_VSS) ||
                           (std::string(offered) == "1,1,6,1,0" && c.kind == SNAP_PROVIDER_JFS) ||
                           (std::string(offered) == "1,2,1,8,0" && c.kind == SNAP_PROVIDER_PRUA);
        EXPECT_EQ(offeredHere ? 0 : SNAP_RC_NO_PROVIDER, rc) << offered << " kind " << int(c.kind);
        EXPECT_EQ(offeredHere ? 1 : 0, snap.isInit());
        if (offeredHere) {
            EXPECT_EQ(c.useSet, snap.useSnapshotSet);
        }
    }
    ZolPISnapshot snap;
    snapProviderRequest r{SNAP_PROVIDER_LVM, "/fs1", nullptr, 0, nullptr};
    uint32_t provider = 99;
    EXPECT_EQ(SNAP_RC_NO_PROVIDER, BaInitSnapshotProvider(&snap, &r, &provider, nullptr));
    EXPECT_EQ(0u, provider);
    EXPECT_EQ(109, BaInitSnapshotProvider(nullptr, &r, &provider, nullptr));
}

TEST(SnapshotProvider, TheNasPluginGetsTheFilerAndItsCredentials) {
    // In the parent this macro runs the child and returns, so the rest of the test runs only in
    // the child.
    RUN_WITH_SNAPSHOT_PLUGIN();
    Store store;
    ASSERT_NE(nullptr, store.s);
    // Stored under "FILER1" while the request below says "filer1": the credentials must be found
    // despite the case, and the record must still carry the name as requested.
    ASSERT_EQ(0, pswdFSetOtherPswd(store.s, "FILER1", "root", "f1ler-pw", PSWD_TYPE_NAS));
    ZolTaskStatus task(store.s, 0);
    ASSERT_EQ(0, task.ccInitTaskStatus(1, nullptr, nullptr));

    std::string user, password, filer;
    uint32_t words[2] = {};
    uint16_t version = 0;
    {
        // The hook is replaced under the recorder's mutex. It captures the locals above by
        // reference, so it must be gone before they are; the later assignments to hook see to
        // that.
        std::lock_guard<std::mutex> lock(plugin()->mutex);
        plugin()->hook = [&](const std::string &entry, uint8_t *in, uint8_t *, void *) {
            if (entry != "init")
                return SNAPPI_DEFAULT;
            auto *rec = static_cast<uint8_t *>(reinterpret_cast<snapPluginCall *>(in)->data);
            // The NAS part is not inside the init record; the record holds a 32-bit reference that
            // piRecResolve turns into a pointer. Returning 2 for a null result makes the ASSERT on
            // the init call fail.
            auto *nas = static_cast<uint8_t *>(piRecResolve(piRecGet32(rec, SNAPINIT_IN_APP)));
            if (nas == nullptr)
                return 2;
            version = piRecGet16(nas, 0);
            // Copied into strings during the call, so the later checks do not depend on how long
            // the record lives.
            user = reinterpret_cast<char *>(nas + SNAPNAS_USER);
            password = reinterpret_cast<char *>(nas + SNAPNAS_PASSWORD);
            filer = reinterpret_cast<char *>(nas + SNAPNAS_FILER3);
            words[0] = piRecGet32(nas, SNAPNAS_WORD1);
            words[1] = piRecGet32(nas, SNAPNAS_WORD2);
            return 0;
        };
    }
    ZolPISnapshot snap;
    snap.setCallBackTaskStatus(&task);
    snapProviderRequest r{SNAP_PROVIDER_NAS, "/nas/fs1", "filer1", 0, nullptr};
    uint32_t provider = 0;
    ASSERT_EQ(0, BaInitSnapshotProvider(&snap, &r, &provider, store.s));
    EXPECT_EQ(4u, provider);
    EXPECT_EQ(8, version);
    EXPECT_EQ("root", user);
    EXPECT_EQ("f1ler-pw", password);
    EXPECT_EQ("filer1", filer);
    EXPECT_EQ(30u, words[0]);
    EXPECT_EQ(50u, words[1]);
    EXPECT_EQ(0u, snap.useSnapshotSet);

    // A filer without stored credentials fails the request for good.
    ZolPISnapshot other;
    snapProviderRequest none{SNAP_PROVIDER_NAS, "/nas/fs2", "filer2", 0, nullptr};
    // The failure is reported in the request itself, as a fatal flag and a message id. The
    // snapshot object stays uninitialised, so the next request can use it again.
    EXPECT_EQ(-1, BaInitSnapshotProvider(&other, &none, &provider, store.s));
    EXPECT_EQ(1, none.snapFailFatal);
    EXPECT_STREQ("SnapDiff_No_Password_Found", none.errMsgId);
    EXPECT_EQ(0, other.isInit());
    snapProviderRequest noFiler{SNAP_PROVIDER_NAS, "/nas/fs3", "", 0, nullptr};
    EXPECT_EQ(-1, BaInitSnapshotProvider(&other, &noFiler, &provider, store.s));

    // The plug-in refusing the filer's authorisation.
    {
        std::lock_guard<std::mutex> lock(plugin()->mutex);
        plugin()->hook = [](const std::string &entry, uint8_t *, uint8_t *, void *) {
            return entry == "init" ? 34 : SNAPPI_DEFAULT;
        };
    }
    ZolPISnapshot refused;
    snapProviderRequest again{SNAP_PROVIDER_NAS, "/nas/fs1", "filer1", 0, nullptr};
    EXPECT_EQ(679, BaInitSnapshotProvider(&refused, &again, &provider, store.s));
    EXPECT_EQ(1, again.snapFailFatal);
    // Declared last and therefore released first, so the destructors of the snapshots, the task
    // and the store run without the recorder's mutex held.
    std::lock_guard<std::mutex> lock(plugin()->mutex);
    plugin()->hook = nullptr;
}

} // namespace
