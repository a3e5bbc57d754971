// A whole-file recall end to end through the real kernel: a file with
// holes on a loop-mounted ext4 (a private mount namespace, the broker, the
// node's managed file system) is prepared for migration, stored on the
// test peer as a migration stores it and finished as a stub; cat in
// another process blocks on its READ event until the handler here (session
// "rec1") requests the recall, fetches the object with rpMigrRecallOneFile
// into the stub through the recall writer and completes the recall; cat
// then prints the original bytes and the file is premigrated.
#include "restore/tests/restore_peer_fixture.h"
#include "restore/tests/migrated_object.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/memory_pools.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_entry.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/dmi_recall.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/mig_file.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsmapi.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/mount_vrex.h"
#include "testing/managed_node.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/kernel_rerun.h"
#include "testing/mig_work_record.h"

using namespace resttest;
using namespace streamtest;

namespace {

namespace fs = std::filesystem;

// Drives one migrated file through a full recall, with this process acting as both migrator and
// recall handler. SetUp does its work only in the inner run: it starts the broker, opens the
// session, puts its id and options where the library looks for them, and asks for the file
// system's events. The test then goes from prepared file to stub, lets a child read it, and takes
// the event's token through request, fetch and finish. The steps share the session id and one
// external object id, and they only work in that order.
const char kInner[] = "VUD_RECALL_REQUEST_KERNEL_INNER";
const long kNow = 1900000000;
long fixedClock() { return kNow; }

void configureNode(const std::string &mnt) { vudtest::configureManagedNode(mnt); }

// In the outer run base stays empty, so SetUp and TearDown return at once and the test body just
// starts the inner run. A non-empty base therefore means that the broker and the mount belong to
// this process.
class RecallRequestKernel : public RestorePeer {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        base = b;
        vudtest::startKernelBroker(base, "", &mnt, &brokerPid);
        // A failed ASSERT inside a helper leaves only that helper, so SetUp has to look for the
        // failure itself before it uses mnt.
        if (HasFatalFailure())
            return;
        RestorePeer::SetUp();
        ASSERT_NO_FATAL_FAILURE(configureNode(mnt));
        ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                                  RTLD_NOW | RTLD_GLOBAL))
            << dlerror();
        facade = XDSMAPI::getXDSMAPI();
        // The facade's calls, like handleSetWithPath below, report success as 1, while the dm_ and
        // dmi calls checked here report it as 0.
        ASSERT_EQ(1, facade->initService()) << strerror(errno);
        sid = facade->createSession(0, "rec1", 0);
        ASSERT_NE(0u, sid);
        facade->setSID(sid);
        // The global pointer is saved because optionsP is about to point at an object owned by
        // this fixture; TearDown puts it back before opts is destroyed.
        savedOptions = optionsP;
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        opts->dmSessionId = sid;
        optionsP = opts.get();
        hsmSetWhoAmI("vudtest");
        list.reset(new activeMigrations());
        dmiSetMigClock(fixedClock);
        ASSERT_EQ(0, dmiCreateFSState(sid, mnt.c_str())) << strerror(errno);
        ASSERT_EQ(0, dm_path_to_fshandle(const_cast<char *>(mnt.c_str()), &fsHandle, &fsHandleLen));
        // Without this disposition the kernel's read, write and truncate events would not be
        // delivered to this session, and the loop that waits for cat's READ would run out.
        dm_eventset_t set =
            DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) | DMEV_BIT(DM_EVENT_TRUNCATE);
        ASSERT_EQ(0, dm_set_disp(sid, fsHandle, fsHandleLen, DM_NO_TOKEN, &set, DM_EVENT_MAX));
    }
    void TearDown() override {
        if (base.empty())
            return;
        dmiSetMigClock(nullptr);
        optionsP = savedOptions;
        if (fsHandle != nullptr)
            dm_handle_free(fsHandle, fsHandleLen);
        if (sid != 0)
            facade->destroySession(sid, 1);
        facade->setSID(0);
        RestorePeer::TearDown();
        if (brokerPid > 0) {
            dmemu_stop_broker();
            // Signal 0 only asks whether the process still exists. The wait is bounded at 300
            // rounds of 10 ms, about 3 seconds, so a broker that hangs cannot hang the test.
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
    }
    // True means this was the outer run and the caller must return. The argument has to be the
    // test's own name, since it selects what the inner run executes. The check on b is an EXPECT
    // because ASSERT macros cannot be used in a function that returns a value.
    bool runOuter(const char *test) {
        if (!base.empty())
            return false;
        std::string b = makeTempDir("recall-request-kernel");
        EXPECT_FALSE(b.empty());
        vudtest::runKernelInner(kInner, b, (std::string("RecallRequestKernel.") + test).c_str(),
                                {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs"});
        return true;
    }
    // Migration state of the file as the library reports it; -2 means that the path gave no
    // handle, so no state was asked for.
    int state(const std::string &path) {
        xdsm_handle_t h{};
        if (handleSetWithPath(&h, path.c_str()) != 1)
            return -2;
        int s = dmiGetFileMigStat(sid, h, DM_NO_TOKEN, nullptr);
        handleFree(&h);
        return s;
    }

    std::string base, mnt;
    int brokerPid = 0;
    XDSMAPI *facade = nullptr;
    dm_sessid_t sid = 0;
    void *fsHandle = nullptr;
    size_t fsHandleLen = 0;
    clientOptions *savedOptions = nullptr;
    std::unique_ptr<clientOptions> opts;
    std::unique_ptr<activeMigrations> list;
};

TEST_F(RecallRequestKernel, CatOfAStubFromThePeerGetsTheOriginalBytes) {
    if (runOuter("CatOfAStubFromThePeerGetsTheOriginalBytes"))
        return;
    const std::string path = mnt + "/f";
    std::string content(300000 + (1 << 20), '\0');
    // The i / 4096 term shifts the pattern from page to page: byte 0 is 'A' and byte 4096 is 'A' +
    // 28673 % 26, which is 'V'. A page recalled to the wrong place would thus show up.
    for (size_t i = 0; i < 200000; ++i)
        content[i] = char('A' + (i * 7 + i / 4096) % 26);
    // The tail uses lower-case letters, so it cannot be mistaken for the head. Bytes 200000 to
    // 1048575 stay zero in content, which is what reading a hole returns.
    for (size_t i = 1 << 20; i < content.size(); ++i)
        content[i] = char('a' + i % 19);
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(200000, pwrite(fd, content.data(), 200000, 0));
        size_t tail = content.size() - (1 << 20);
        ASSERT_EQ((ssize_t)tail, pwrite(fd, content.data() + (1 << 20), tail, 1 << 20));
        close(fd);
        // Set after the writes, which would otherwise move the modification time; the file is now
        // 600 seconds old by the fixed clock.
        struct timespec t[2] = {{kNow - 600, 0}, {kNow - 600, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
    }
    s_midExtObjId extId{};
    for (unsigned i = 0; i < sizeof extId.bytes; ++i)
        extId.bytes[i] = uint8_t(0x30 + i);

    // The migration: prepared, the object stored on the peer, a stub.
    std::unique_ptr<mkMigFile> mig = vudtest::newMigWorkRecord(mnt, path, sid);
    mig->extObjId = extId;
    ASSERT_EQ(0, dmiEntryPrepareMigrate(sid, mig.get())) << strerror(errno);
    Attrib attrib{};
    Spec s(mnt, "/f");
    ASSERT_EQ(0, fioGetAttrib(s, &attrib, 0));
    // The object has to be built while the data is still in the file, because finishing as a stub
    // below frees its blocks.
    Bytes data = migratedObject(s, &attrib, 1);
    vudpeer::PeerObject o;
    o.id = Bytes(extId.bytes, extId.bytes + sizeof extId.bytes);
    o.kind = 'M';
    o.fsID = 1;
    store->put(o, &data);
    setStreamMarkers(session, true);
    mig->resStat = DMI_FINISH_STUB;
    mig->dataSize = 0;
    ASSERT_EQ(0, dmiEntryFinishMigrate(sid, mig.get())) << strerror(errno);
    ASSERT_EQ(DMI_MIG_MIGRATED, state(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    ASSERT_EQ(0, st.st_blocks);

    vudtest::KernelChild cat;
    cat.start({"cat", path}, false);
    // The buffer is aligned because it is read in place as a dm_eventmsg_t.
    alignas(8) char buf[8192];
    bool got = false;
    // The call does not wait for an event, so it is polled for up to 500 rounds of 10 ms, about 5
    // seconds.
    for (int i = 0; i < 500 && !got; ++i) {
        size_t rlen = 0;
        got = dm_get_events(sid, 1, 0, sizeof buf, buf, &rlen) == 0;
        if (!got)
            usleep(10000);
    }
    ASSERT_TRUE(got) << "the read raised an event";
    EXPECT_FALSE(cat.waitMs(300)) << "cat waits for the recall";
    auto *m = reinterpret_cast<const dm_eventmsg_t *>(buf);
    ASSERT_EQ((uint32_t)DM_EVENT_READ, m->ev_type);

    std::unique_ptr<mkMigFile> rec(new mkMigFile{});
    snprintf(rec->fsName, sizeof rec->fsName, "%s", mnt.c_str());
    snprintf(rec->path, sizeof rec->path, "%s", path.c_str());
    rec->sid = sid;
    // The token ties the recall to the blocked read. The test never answers the event itself, so
    // cat can go on only through the recall calls that are given this record.
    rec->token = m->ev_token;
    rec->eventType = 17;
    rec->recallMode = DMI_RECALL_NORMAL;
    ASSERT_EQ(1, handleSetWithPath(&rec->handle, path.c_str()));
    ASSERT_EQ(0, dmiEntryRequestRecall(rec.get(), nullptr, 0)) << strerror(errno);
    EXPECT_EQ(DMI_MIG_IN_PROGRESS, state(path));
    restoreObject(RP_TYPE_RECALL);
    fileSpec_t *dest = fmNewFileSpec(mnt.c_str(), "", "/f");
    spec->destSpec = dest;
    // The object id is read from rec, where the test never stored it: the recall request has to
    // have found it from the stub. The result is kept in comm so that the finish gets it with the
    // record.
    rec->comm = rpMigrRecallOneFile(rObj, spec, &rec->extObjId, &attrib, 0, rec.get());
    // The spec only borrows dest, so the pointer is cleared before dest is deleted.
    spec->destSpec = nullptr;
    fmDeleteFileSpec(dest);
    // An EXPECT, so that a failed fetch still reaches the finish below and does not leave cat
    // blocked.
    EXPECT_EQ(0, rec->comm);
    rec->resStat = 3;
    EXPECT_EQ(0, dmiEntryFinishRecall(sid, rec.get())) << strerror(errno);
    ASSERT_TRUE(cat.waitMs(10000));
    EXPECT_EQ(0, cat.code());
    EXPECT_TRUE(cat.text == content) << "cat printed " << cat.text.size() << " bytes";
    EXPECT_EQ(DMI_MIG_PREMIGRATED, state(path));
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // Only 500000 of the 1348576 bytes were ever written, so a recall that filled the hole with
    // zeros would reach the full size and fail here.
    EXPECT_LT((long long)st.st_blocks * 512, (long long)content.size()) << "the hole stayed";
}

} // namespace
