// Partial recall through the real kernel: a file on a loop-mounted ext4 in
// a private mount namespace is migrated to the test peer (its stream as the
// sender stores it, with an extended attribute ahead of the data) and made
// a stub; dd of a range in a child process blocks on the READ event, the
// handler here recalls just the event's range from the server with
// rpMigrRecallOneFile into the stub through invisible writes and lets the
// read go on, and dd gets the file's own bytes.
#include "restore/tests/restore_peer_fixture.h"
#include "restore/tests/migrated_object.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/dmapi_hooks/dmemu.h"
#include "testing/kernel_rerun.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/mig_file.h"
#include "testing/build_paths.h"

using namespace resttest;
using namespace streamtest;

namespace {

const char kInner[] = "VUD_RECALL_KERNEL_INNER";

// Runs the test again inside testing/isolate (a private mount namespace
// with a tmpfs over base); 125 from the inner run is a skip.
void runInner(const char *test) {
    std::string base = makeTempDir("recall-kernel");
    ASSERT_FALSE(base.empty());
    vudtest::runKernelInner(kInner, base, test);
}

class RecallKernel : public RestorePeer {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return; // the outer run
        base = b;
        // A stub set up for partial recall: reads raise their own ranges,
        // not a recall of the whole file at the open.
        vudtest::startKernelBroker(base, "openrecall=no", &mnt, &brokerPid);
        if (HasFatalFailure())
            return;
        RestorePeer::SetUp();
        ASSERT_EQ(0, dm_path_to_fshandle(const_cast<char *>(mnt.c_str()), &fsHandle, &fsHandleLen));
        ASSERT_EQ(0, dm_create_session(0, const_cast<char *>("recall1"), &sid));
        dm_eventset_t set =
            DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) | DMEV_BIT(DM_EVENT_TRUNCATE);
        ASSERT_EQ(0, dm_set_disp(sid, fsHandle, fsHandleLen, DM_NO_TOKEN, &set, DM_EVENT_MAX));
        dmiSetSid(sid);
    }
    void TearDown() override {
        if (base.empty())
            return;
        dmiSetSid(0);
        if (sid != 0)
            dm_destroy_session(sid);
        dm_handle_free(fsHandle, fsHandleLen);
        RestorePeer::TearDown();
        if (brokerPid > 0) {
            dmemu_stop_broker();
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
    }
    bool inner() const { return !base.empty(); }

    // The file f migrated: its object on the peer, then a stub whose data
    // is punched out and whose read, write and truncate raise events.
    void migrate(const std::string &content) {
        original = content;
        const std::string path = mnt + "/f";
        writeFile(path, original, 0644);
        ASSERT_EQ(0, setxattr(path.c_str(), "user.note", "kept ahead of the data", 22, 0));
        Spec s(mnt, "/f");
        ASSERT_EQ(0, fioGetAttrib(s, &attrib, 0));
        ASSERT_NE(0u, attrib.xattrSize);
        Bytes data = migratedObject(s, &attrib, 1);
        for (unsigned i = 0; i < sizeof extId.bytes; ++i)
            extId.bytes[i] = uint8_t(0x30 + i);
        vudpeer::PeerObject o;
        o.id = Bytes(extId.bytes, extId.bytes + sizeof extId.bytes);
        o.kind = 'M';
        o.fsID = 1;
        store->put(o, &data);
        setStreamMarkers(session, true);

        void *hp = nullptr;
        size_t hl = 0;
        ASSERT_EQ(0, dm_path_to_handle(const_cast<char *>(path.c_str()), &hp, &hl));
        dm_region_t r = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
        dm_boolean_t exact;
        ASSERT_EQ(0, dm_set_region(sid, hp, hl, DM_NO_TOKEN, 1, &r, &exact));
        dm_off_t roff;
        dm_size_t rlen;
        ASSERT_EQ(0, dm_probe_hole(sid, hp, hl, DM_NO_TOKEN, 0, 0, &roff, &rlen));
        ASSERT_EQ(0, dm_punch_hole(sid, hp, hl, DM_NO_TOKEN, roff, rlen));
        dm_handle_free(hp, hl);
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        ASSERT_EQ(0, st.st_blocks) << "the data is punched";
    }

    // The handler's answer to one event: a READ gets the range it names
    // recalled from the server; 0 or what went wrong.
    std::string handle(const dm_eventmsg_t *m) {
        if (m->ev_type != DM_EVENT_READ) {
            dm_respond_event(sid, m->ev_token, DM_RESP_ABORT, EIO, 0, nullptr);
            return "an event of type " + std::to_string(m->ev_type);
        }
        const dm_data_event_t *d = DM_GET_VALUE(m, ev_data, const dm_data_event_t *);
        // The record is packed: its fields are copied, never bound.
        const uint64_t offset = uint64_t(d->de_offset), length = uint64_t(d->de_length);
        mkMigFile request{};
        request.offset = offset;
        request.length = std::min<uint64_t>(length, original.size() - offset);
        request.recallMode = DMI_RECALL_PARTIAL;
        request.dataStreams = 1;
        request.context.hanp = DM_GET_VALUE(d, de_handle, void *);
        request.context.hlen = DM_GET_LEN(d, de_handle);
        request.context.token = m->ev_token;
        request.context.offset = request.offset;
        ranges.push_back({request.offset, request.length});
        restoreObject(RP_TYPE_RECALL);
        fileSpec_t *dest = fmNewFileSpec(mnt.c_str(), "", "/f");
        spec->destSpec = dest;
        int rc = rpMigrRecallOneFile(rObj, spec, &extId, &attrib, 0, &request);
        spec->destSpec = nullptr;
        fmDeleteFileSpec(dest);
        if (rc != 0) {
            dm_respond_event(sid, m->ev_token, DM_RESP_ABORT, EIO, 0, nullptr);
            return "the recall failed with " + std::to_string(rc);
        }
        // The file stays a stub around the range: the regions are kept.
        if (dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr) != 0)
            return "no answer: " + std::string(strerror(errno));
        return "";
    }

    // dd of length bytes at offset in a child, its events served here.
    std::string readRange(uint64_t offset, uint64_t length) {
        vudtest::KernelChild dd;
        dd.start({"dd", "if=" + mnt + "/f", "iflag=skip_bytes,count_bytes",
                  "skip=" + std::to_string(offset), "count=" + std::to_string(length),
                  "bs=" + std::to_string(length), "status=none"},
                 false);
        for (int i = 0; i < 3000 && !dd.ended(); ++i) {
            alignas(8) char buf[8192];
            size_t rlen = 0;
            if (dm_get_events(sid, 1, 0, sizeof buf, buf, &rlen) == 0) {
                std::string fault = handle(reinterpret_cast<const dm_eventmsg_t *>(buf));
                EXPECT_EQ("", fault);
                continue;
            }
            EXPECT_EQ(EAGAIN, errno) << strerror(errno);
            usleep(10000);
        }
        EXPECT_TRUE(WIFEXITED(dd.status) && WEXITSTATUS(dd.status) == 0)
            << "dd ended " << dd.status;
        return dd.text;
    }

    std::string base, mnt, original;
    int brokerPid = 0;
    void *fsHandle = nullptr;
    size_t fsHandleLen = 0;
    dm_sessid_t sid = 0;
    Attrib attrib{};
    s_midExtObjId extId{};
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

TEST_F(RecallKernel, DdOfARangeGetsTheOriginalBytes) {
    if (!inner())
        return runInner("RecallKernel.DdOfARangeGetsTheOriginalBytes");
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char('A' + (i * 7 + i / 4096) % 26);
    ASSERT_NO_FATAL_FAILURE(migrate(content));
    struct {
        uint64_t offset, length;
    } cases[] = {
        {0, 4096},                               // the first page
        {100000, 5000},                          // inside, not page-aligned
        {content.size() - 3000, 3000},           // the end of the file
    };
    for (auto &c : cases) {
        SCOPED_TRACE("range at " + std::to_string(c.offset));
        const size_t before = ranges.size();
        std::string got = readRange(c.offset, c.length);
        EXPECT_TRUE(got == content.substr(c.offset, c.length))
            << "dd printed " << got.size() << " bytes";
        EXPECT_GT(ranges.size(), before) << "the read raised an event";
    }
    // Only what was read came back: the file is still mostly a stub.
    struct stat st;
    ASSERT_EQ(0, stat((mnt + "/f").c_str(), &st));
    EXPECT_LT(uint64_t(st.st_blocks) * 512, content.size() / 2);
    for (auto &r : ranges)
        EXPECT_LE(r.first + r.second, content.size());
}

} // namespace
