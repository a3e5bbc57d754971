// A no-query restore from a backup set through the restore engine, over a
// client session of the in-process method to the object-set mode: no
// storage server anywhere, the set a volume file written by
// testing/backupset/make_backupset.py from two real files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fileio/net_attrib.h"
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "restore/nqr_receive.h"
#include "restore/nqr_restore.h"
#include "restore/tests/restore_peer_fixture.h"
#include "session/session_object.h"
#include "testing/build_paths.h"
#include "testing/peer/verb_builder.h"
#include "verbs/verb_fields.h"
#include "platform/threads.h"
#include "session/comm_inprocess.h"
#include "session/comm_method.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vudpeer::VerbBuilder;

// Writes each byte as two lowercase digits, high half first, so 0x1F becomes "1f" and an empty
// input an empty string.
std::string hex(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t x : b) {
        out += digits[x >> 4];
        out += digits[x & 15];
    }
    return out;
}

// The restore callback: the volume file for each volume request, the rest
// recorded.
struct VolumeLog : resttest::CallbackLog {
    std::string volume;
    // Counts over the whole test and is not reset between restores, so a total of 1 after two
    // restores means the second one asked for no volume.
    int volumeRequests = 0;
};

// Fills in the answer to code 30 first and then passes every code on to the recording callback,
// whose result is returned in each case. The user pointer must be a VolumeLog.
int volumeCallback(int code, rCallBackData *data, void *user, int rc, uint64_t value,
                   double elapsed, int kind) {
    auto *log = static_cast<VolumeLog *>(user);
    if (code == 30) {
        log->volumeRequests++;
        snprintf(data->volumeName, sizeof data->volumeName, "%s", log->volume.c_str());
        data->volumeKind = 0;
    }
    return resttest::recordingCallback(code, data, user, rc, value, elapsed, kind);
}

// Threading on (the virtual server runs only then) and the in-process
// method fresh; its end stops the virtual server.
class BackupSetRestore : public ::testing::Test {
protected:
    void SetUp() override {
        psSetThreadMode(1);
        commInitGlobalFuncTable();
        // A skip leaves here with no directories, options or session made. gtest still calls
        // TearDown, which therefore has to cope with null pointers and empty paths.
        if (system("python3 -c 'import struct, json' 2>/dev/null") != 0)
            GTEST_SKIP() << "needs python3";
        src = streamtest::makeTempDir("bset-src");
        dst = streamtest::makeTempDir("bset-dst");
        work = streamtest::makeTempDir("bset-vol");
        ASSERT_FALSE(src.empty() || dst.empty() || work.empty());
        mpPoolInit();
        options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        session = new_SessionObject(options, 0);
        ASSERT_NE(nullptr, session);
        session->sessMode = 2; // the object-set mode of the virtual server
        ASSERT_EQ(0, session->sessInit());
        ASSERT_EQ(0, session->sessOpen());
        // Comes last because a fatal assertion in signOn returns only from signOn. gtest sees the
        // recorded failure and does not run the test body.
        signOn();
    }
    void TearDown() override {
        // The session goes before the options it was created with, and both before the
        // communication layer is terminated. The function table is then set up again, so the next
        // user finds it initialised.
        if (session != nullptr) {
            session->sessClose();
            delete_SessionObject(session);
        }
        delete options;
        commGlobalTerminate();
        commInitGlobalFuncTable();
        psSetThreadMode(0);
        streamtest::run("rm -rf '" + src + "' '" + dst + "' '" + work + "'");
    }

    // The verb is copied into the session's own buffer and sent from there, so it must fit that
    // buffer.
    void sendRaw(const Bytes &verb) {
        uint8_t *buf = session->sessGetBufferP();
        ASSERT_NE(nullptr, buf);
        memcpy(buf, verb.data(), verb.size());
        ASSERT_EQ(0, session->sessSendVerb(buf));
    }
    // Answers 0 for a failed receive as well as for no verb. No expected code in signOn is 0, so
    // either case fails its assertion.
    uint32_t recvCode() {
        uint8_t *v = nullptr;
        if (session->sessRecvVerb(&v) != 0 || v == nullptr)
            return 0;
        return cuGetVerbCode(v);
    }
    // The first verb must be answered before the next two are sent; those go out back to back, and
    // their three answers must arrive in exactly this order. The node name must agree with the
    // header in makeSet and with the node in restore.
    void signOn() {
        sendRaw(VerbBuilder(0x1D, 4).bytes());
        ASSERT_EQ(0x1Eu, recvCode());
        sendRaw(VerbBuilder(0x1A, 42).var(11, std::string("NODE1")).bytes());
        sendRaw(VerbBuilder(0x1B, 33).var(17, std::string("NODE1")).bytes());
        for (uint32_t code : {0x1Fu, 0x1Cu, 0x3Bu})
            ASSERT_EQ(code, recvCode());
    }

    // Writes a file of the source tree and the description of its object
    // in the set (file space dst, so that it is restored into dst).
    std::string object(const std::string &rel, const Bytes &content) {
        std::string p = src + rel;
        std::string cmd = "mkdir -p \"$(dirname '" + p + "')\"";
        EXPECT_EQ(0, system(cmd.c_str()));
        // The temporary stream is closed at the end of the statement, so the content is on disk
        // before the attributes and the stream are read from the file.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char *>(content.data()), (std::streamsize)content.size());
        streamtest::Spec s(src, rel);
        Attrib a{};
        EXPECT_EQ(0, fioGetAttrib(s, &a, 0)) << rel;
        Bytes info(NETATTRIB_MAX_LEN);
        // The buffer starts at the maximum length and is cut to the length actually encoded, so
        // that no padding gets into the hex text.
        info.resize(AttribToObjInfo(info.data(), &a));
        streamtest::ReadResult r = streamtest::readStream(s, &a, 1, 65536);
        EXPECT_EQ(0, r.rc) << rel;
        Bytes stored = resttest::storedForm(r.stream, resttest::Form::Plain);
        std::string dataFile = work + "/" + std::to_string(objects++) + ".data";
        std::ofstream(dataFile, std::ios::binary)
            .write(reinterpret_cast<const char *>(stored.data()), (std::streamsize)stored.size());
        // Splits after the last slash: "/dir/a" gives hl "/dir/" and ll "a". The parts go into the
        // JSON unescaped, so rel must begin with a slash and contain no quotes or backslashes.
        size_t slash = rel.find_last_of('/');
        return "{\"fs\": \"" + dst + "\", \"hl\": \"" + rel.substr(0, slash + 1) +
               "\", \"ll\": \"" + rel.substr(slash + 1) + "\", \"objInfo\": \"" + hex(info) +
               "\", \"data\": {\"file\": \"" + dataFile + "\"}, \"frame\": 32768}";
    }

    void makeSet(const std::vector<std::string> &objs) {
        std::string json = "{\"volumes\": [\"" + work + "/vol1\"], \"mtoc\": true, \"sets\": "
                           "[{\"header\": {\"version\": 2, \"node\": \"NODE1\"}, "
                           "\"filespaces\": [{\"fs\": \"" +
                           dst + "\", \"fsType\": \"EXT4\"}], \"objects\": [";
        for (size_t i = 0; i < objs.size(); i++)
            json += (i ? ", " : "") + objs[i];
        json += "]}]}";
        std::ofstream(work + "/set.json") << json;
        std::string cmd = "python3 '" + vudtest::sourcePath("/testing/backupset/make_backupset.py") +
                          "' '" + work + "/set.json' >/dev/null";
        ASSERT_EQ(0, system(cmd.c_str()));
        // Reached only when the writer succeeded, and needed before restore, since the callback
        // hands out this path.
        log.volume = work + "/vol1";
    }

    // The no-query restore of the request fs hl ll through the engine.
    int restore(const char *hl, const char *ll) {
        global.replaceMode = REST_REPLACE_ALL;
        global.overwriteMode = REST_OVERWRITE_FORCE;
        RestorePrivObject_t *obj = new_RestoreObj(session, RP_TYPE_BACKUP, volumeCallback, &log);
        EXPECT_NE(nullptr, obj);
        // The object borrows a member of the fixture. The pointer is taken out again before the
        // object is deleted.
        obj->globalData = &global;
        obj->objectType = 5;
        RestoreSpec_t *spec = new_RestoreSpec(-1);
        fileSpec_t *s = fmNewFileSpec(dst.c_str(), hl, ll);
        fmSetfsID(s, 1);
        EXPECT_EQ(0, rmSetFilespecs(spec, s, nullptr));
        fmDeleteFileSpec(s);
        spec->subdirs = 1;
        spec->preservePath = PRESERVE_COMPLETE;
        EXPECT_EQ(0, setObjectSetName(spec, "SET1"));
        // A string literal, which must be neither modified nor freed, so the field is cleared
        // before the spec is destroyed.
        spec->nodeName = const_cast<char *>("NODE1");
        // The receiving step runs only if the request was sent. The first nonzero result is kept
        // and returned after the cleanup, which both paths share.
        int rc = nqrSendObjectNQRRequest(obj, spec, 1, 0);
        if (rc == 0)
            rc = nqrPerformObjectNQR(obj, spec);
        spec->nodeName = nullptr;
        rmDestroyRestSpec(spec);
        delete_RestoreSpec(spec);
        obj->globalData = nullptr;
        delete_RestoreObj(obj);
        return rc;
    }

    // cmp also fails when either file is missing, so true means that both exist with identical
    // bytes.
    bool same(const std::string &rel) {
        std::string cmd = "cmp -s '" + src + rel + "' '" + dst + rel + "'";
        return system(cmd.c_str()) == 0;
    }
    bool exists(const std::string &rel) {
        return access((dst + rel).c_str(), F_OK) == 0;
    }

    std::string src, dst, work;
    clientOptions *options = nullptr;
    Sess_o *session = nullptr;
    ZolRestoreGlobalData global;
    VolumeLog log;
    int objects = 0;
};

// The same size and seed give the same bytes on every run, with unsigned arithmetic wrapping by
// design. Bits 16 to 23 are taken because the low bits of such a generator repeat quickly.
Bytes content(size_t n, uint8_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 7;
    for (auto &c : b) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 16);
    }
    return b;
}

TEST_F(BackupSetRestore, NoQueryRestoreWritesTheFilesOfTheSet) {
    // With a frame size of 32768, 70000 bytes need more than one frame while 5000 fit in one.
    // Different seeds make swapped contents show up in the comparison.
    makeSet({object("/dir/a", content(70000, 1)), object("/dir/b", content(5000, 2))});
    ASSERT_EQ(0, restore("/dir", "/*"));
    EXPECT_TRUE(same("/dir/a"));
    EXPECT_TRUE(same("/dir/b"));
    EXPECT_EQ(1, log.volumeRequests);

    // One object: the other is not written.
    streamtest::run("rm -rf '" + dst + "/dir'");
    ASSERT_EQ(0, restore("/dir", "/b"));
    EXPECT_TRUE(same("/dir/b"));
    // Means something only because the directory was removed above; otherwise the file from the
    // first restore would still be there.
    EXPECT_FALSE(exists("/dir/a"));
    EXPECT_EQ(1, log.volumeRequests); // the mounted volume was rewound
}

} // namespace
