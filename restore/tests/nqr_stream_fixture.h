// A scripted no-query restore stream over a real loopback session: the
// test peer answers one trigger verb with a prepared list of server verbs
// (transaction brackets, object headers, data, object ends, mount and
// volume requests, the end verb) and records every answer the client sends
// back.  Objects are taken from real files in a source directory (their
// attributes in network form, their block stream as data) and restored
// into the file space of a second directory, so that tests compare the
// result with the source byte for byte and by stat.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "fileio/tests/stream_fixture.h"
#include "restore/nqr_receive.h"
#include "restore/rest_write.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "restore/tests/restore_peer_fixture.h"
#include "testing/peer/verb_builder.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

namespace nqrtest {

using Bytes = std::vector<uint8_t>;
using vudpeer::VerbBuilder;

// The verb the client sends to start the scripted stream.
constexpr uint32_t kTrigger = vc::NoQueryRestore;

inline Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// ---- Server verbs ------------------------------------------------------------------------

inline Bytes objInfoOf(const Attrib &a) {
    Bytes out(NETATTRIB_MAX_LEN);
    out.resize(AttribToObjInfo(out.data(), &a));
    return out;
}

// hl and ll as the server sends them: the directory with a trailing
// delimiter, the name without its leading one.
inline Bytes backInsNorm(const std::string &hl, const std::string &ll, const Bytes &objInfo,
                         uint8_t objType = 1, const std::string &mgmtClass = "DEFAULT") {
    return VerbBuilder(vc::BackInsNorm, 66)
        .u8(21, objType)
        .var(22, hl + "/")
        .var(26, ll.empty() || ll[0] != '/' ? ll : ll.substr(1))
        .var(34, mgmtClass)
        .var(42, objInfo)
        .bytes();
}

inline Bytes backInsNormEnhanced(const std::string &hl, const std::string &ll,
                                 const Bytes &objInfo, const Bytes &clientKey) {
    return VerbBuilder(vc::BackInsNormEnhanced, 104)
        .u8(21, 1)
        .var(22, hl + "/")
        .var(26, ll.empty() || ll[0] != '/' ? ll : ll.substr(1))
        .var(34, std::string("DEFAULT"))
        .var(42, objInfo)
        .u8(72, 1)
        .var(82, clientKey)
        .bytes();
}

inline Bytes objectInsNorm(const std::string &fsName, const std::string &fsType,
                           const std::string &hl, const std::string &ll, const Bytes &objInfo,
                           uint8_t objType = 1) {
    return VerbBuilder(vc::ObjectInsNorm, 149)
        .u8(12, 1)
        .var(26, fsName)
        .var(30, fsType)
        .u8(34, '/')
        .u8(35, objType)
        .var(36, hl + "/")
        .var(40, ll.empty() || ll[0] != '/' ? ll : ll.substr(1))
        .var(56, objInfo)
        .bytes();
}

inline Bytes dataVerb(const Bytes &payload) {
    Bytes v(4);
    v.insert(v.end(), payload.begin(), payload.end());
    v[0] = uint8_t(v.size() >> 8);
    v[1] = uint8_t(v.size());
    v[2] = uint8_t(vc::Data);
    v[3] = vudpeer::kMagic;
    return v;
}

inline Bytes extData(const Bytes &payload) {
    VerbBuilder b(vc::ExtData, 12);
    b.append(payload);
    return b.bytes();
}

inline Bytes framedData(const Bytes &payload) {
    VerbBuilder b(vc::FramedData, 51);
    b.u8(12, 1);
    b.append(payload);
    return b.bytes();
}

// The stored data of an object in Data verbs of at most piece bytes.
inline std::vector<Bytes> dataVerbs(const Bytes &stored, size_t piece = 30000) {
    std::vector<Bytes> out;
    for (size_t at = 0; at < stored.size(); at += piece)
        out.push_back(dataVerb(Bytes(stored.begin() + at,
                                     stored.begin() + std::min(stored.size(), at + piece))));
    return out;
}

inline Bytes endObjData(uint8_t reason) {
    return VerbBuilder(vc::EndObjData, 13).u8(12, reason).bytes();
}

inline Bytes endFramedData(uint8_t reason) {
    return VerbBuilder(vc::EndFramedData, 24).u8(12, 1).u8(23, reason).bytes();
}

inline Bytes confirm() {
    return verbtest::headerOnly(vc::Confirm);
}

inline Bytes beginTxn() {
    return verbtest::headerOnly(vc::BeginTxn);
}

inline Bytes endTxn(uint8_t vote = 1, uint8_t reason = 0) {
    return verbtest::shortVerb(uint8_t(vc::EndTxn), {vote, reason});
}

inline Bytes endNoQueryRestore(uint8_t reason = 0) {
    return verbtest::shortVerb(uint8_t(vc::EndNoQueryRestore), {reason});
}

inline Bytes endObjectNoQueryRestore(uint8_t reason = 0) {
    return VerbBuilder(vc::EndObjectNoQueryRestore, 13).u8(12, reason).bytes();
}

inline Bytes mediaMount(const std::string &devClass, const std::string &volume,
                        const std::string &hl = "", const std::string &ll = "") {
    return VerbBuilder(vc::MediaMount, NQR_MEDIA_MOUNT_VAR)
        .var(4, devClass)
        .var(8, volume)
        .var(12, hl.empty() ? hl : hl + "/")
        .var(16, ll.empty() || ll[0] != '/' ? ll : ll.substr(1))
        .bytes();
}

inline Bytes restoreObjectInfo(uint16_t lanFree, uint16_t lan, const nfDate &stamp) {
    VerbBuilder b(vc::RestoreObjectInfo, NQR_RESTORE_OBJECT_INFO_LEN);
    b.u8(12, 1).u16(13, lanFree).u16(15, lan);
    b.raw(17, reinterpret_cast<const uint8_t *>(&stamp), sizeof stamp);
    return b.bytes();
}

inline Bytes getVolumeInfo(uint8_t order, uint8_t number) {
    return VerbBuilder(vc::GetVolumeInfo, 15).u8(12, 1).u8(13, order).u8(14, number).bytes();
}

inline Bytes streamMarker(uint8_t type) {
    return VerbBuilder(vc::StreamMarker, 13).u8(12, type).bytes();
}

inline Bytes dedupChunk(uint32_t length) {
    return VerbBuilder(vc::DistDedupChunk, 30).u8(12, 1).u16(13, 30).u32(15, length).bytes();
}

inline Bytes endDataStream(const Bytes &md5) {
    return VerbBuilder(vc::EndDataStream, NQR_END_DATA_STREAM_VAR)
        .u8(12, 1)
        .u16(13, 19)
        .var(15, md5)
        .bytes();
}

// ---- The fixture -------------------------------------------------------------------------

// The callback log with answers given in turn for a code (before the fixed
// answers of CallbackLog), and a hook that runs before each answer.
struct StreamLog : resttest::CallbackLog {
    std::map<int, std::deque<int>> inTurn;
    std::function<void(int code, rCallBackData *data)> hook;
    std::vector<std::string> waitTexts; // "devClass volume" of each code 8
};

inline int streamCallback(int code, rCallBackData *data, void *user, int rc, uint64_t value,
                          double elapsed, int kind) {
    auto *log = static_cast<StreamLog *>(user);
    if (log->hook)
        log->hook(code, data);
    if (code == RCB_MEDIA_PROMPT)
        log->waitTexts.push_back(std::string(data->waitText1 ? data->waitText1 : "") + " " +
                                 (data->waitText2 ? data->waitText2 : ""));
    auto turn = log->inTurn.find(code);
    if (turn != log->inTurn.end() && !turn->second.empty()) {
        int answer = turn->second.front();
        turn->second.pop_front();
        log->codes.push_back(code);
        log->rcs.push_back(rc);
        return answer;
    }
    return resttest::recordingCallback(code, data, user, rc, value, elapsed, kind);
}

// One object taken from the source directory.
struct SourceObject {
    std::string hl, ll; // "/sub", "/name"
    Attrib attrib{};
    Bytes objInfo;
    Bytes stored; // marker and block stream (files), marker and target (links)
};

class NqrStream : public verbtest::PeerFixture {
protected:
    void SetUp() override {
        PeerFixture::SetUp();
        src = streamtest::makeTempDir("nqr-src");
        dst = streamtest::makeTempDir("nqr-dst");
        ASSERT_FALSE(src.empty() || dst.empty());
        global.replaceMode = REST_REPLACE_ALL;
        global.overwriteMode = REST_OVERWRITE_FORCE;
        global.mountWaitMode = REST_MOUNT_WAIT;
        restObj = new_RestoreObj(session, RP_TYPE_BACKUP, streamCallback, &log);
        ASSERT_NE(restObj, nullptr);
        restObj->globalData = &global;
        spec = new_RestoreSpec(-1);
        ASSERT_NE(spec, nullptr);
        // Objects of the file space dst go back to where they came from.
        setRequest(nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        if (restObj != nullptr)
            delete_RestoreObj(restObj);
        if (spec != nullptr) {
            rmDestroyRestSpec(spec);
            delete_RestoreSpec(spec);
        }
        PeerFixture::TearDown();
        streamtest::run("rm -rf '" + src + "' '" + dst + "'");
    }

    // The request: source "dst /*" (every object of the file space), and a
    // destination when destFs is given.
    void setRequest(const char *destFs, const char *destHl, const char *destLl) {
        fileSpec_t *s = fmNewFileSpec(dst.c_str(), "", "/*");
        fmSetfsID(s, 1);
        fileSpec_t *d = destFs != nullptr ? fmNewFileSpec(destFs, destHl, destLl) : nullptr;
        ASSERT_EQ(0, rmSetFilespecs(spec, s, d));
        fmDeleteFileSpec(s);
        if (d != nullptr)
            fmDeleteFileSpec(d);
        spec->subdirs = 1;
        spec->preservePath = PRESERVE_COMPLETE;
    }

    // An object of the source directory by its name below it ("/sub/f").
    SourceObject take(const std::string &rel) {
        SourceObject o;
        size_t slash = rel.find_last_of('/');
        o.hl = rel.substr(0, slash);
        o.ll = rel.substr(slash);
        streamtest::Spec s(src, rel);
        EXPECT_EQ(0, fioGetAttrib(s, &o.attrib, 0)) << rel;
        o.objInfo = objInfoOf(o.attrib);
        if (fioIsSymlinkAttrib(&o.attrib)) {
            char target[4096];
            ssize_t n = readlink((src + rel).c_str(), target, sizeof target);
            EXPECT_GE(n, 0);
            o.stored.push_back(0);
            o.stored.insert(o.stored.end(), target, target + (n > 0 ? n : 0));
        } else {
            Attrib a = o.attrib;
            streamtest::ReadResult r = streamtest::readStream(s, &a, 1, 65536);
            EXPECT_EQ(0, r.rc) << rel;
            o.stored = resttest::storedForm(r.stream, resttest::Form::Plain);
        }
        return o;
    }

    // Header, data and end of one object.
    static void append(std::vector<Bytes> &script, const SourceObject &o, bool withConfirm = false) {
        script.push_back(backInsNorm(o.hl, o.ll, o.objInfo));
        if (withConfirm)
            script.push_back(confirm());
        for (Bytes &v : dataVerbs(o.stored))
            script.push_back(v);
        script.push_back(endObjData(0));
    }

    // Sends the trigger; the peer answers with the script, which
    // RestoreFiles then receives.
    int play(const std::vector<Bytes> &script, const std::string &restartIn = "") {
        server.setReply(kTrigger, script);
        uint8_t *buf = session->sessGetBufferP();
        cuSetVerbHeader(buf, kTrigger, 4);
        EXPECT_EQ(0, session->sessSendVerb(buf));
        restart = NqrRestartPoint{};
        snprintf(restart.name, sizeof restart.name, "%s", restartIn.c_str());
        return RestoreFiles(restObj, spec, time(nullptr), &restart, &migrState);
    }

    // The answers of one verb code the client sent, in order (the peer has
    // them once it received the count expected).
    std::vector<Bytes> answers(uint32_t code, size_t expected) {
        server.waitForVerbs(1 + expected, std::chrono::milliseconds(3000));
        std::vector<Bytes> out;
        for (const auto &r : server.received())
            if (r.code == code)
                out.push_back(r.bytes);
        return out;
    }

    // Whether dst/rel equals src/rel: bytes (files), target (links), type,
    // mode, owner, group and modification time.
    ::testing::AssertionResult sameAsSource(const std::string &rel, bool checkMtime = true) {
        struct stat a, b;
        if (lstat((src + rel).c_str(), &a) != 0)
            return ::testing::AssertionFailure() << "no source " << rel;
        if (lstat((dst + rel).c_str(), &b) != 0)
            return ::testing::AssertionFailure() << "not restored: " << rel;
        if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT))
            return ::testing::AssertionFailure() << rel << ": another kind of object";
        if (S_ISLNK(a.st_mode)) {
            char x[4096], y[4096];
            ssize_t n = readlink((src + rel).c_str(), x, sizeof x);
            ssize_t m = readlink((dst + rel).c_str(), y, sizeof y);
            if (n != m || memcmp(x, y, size_t(n)) != 0)
                return ::testing::AssertionFailure() << rel << ": another link target";
        } else {
            if ((a.st_mode & 07777) != (b.st_mode & 07777))
                return ::testing::AssertionFailure()
                       << rel << std::oct << ": mode " << b.st_mode << " not " << a.st_mode;
            if (S_ISREG(a.st_mode) &&
                streamtest::readFile(src + rel) != streamtest::readFile(dst + rel))
                return ::testing::AssertionFailure() << rel << ": other bytes";
            if (checkMtime && a.st_mtime != b.st_mtime)
                return ::testing::AssertionFailure()
                       << rel << ": mtime " << b.st_mtime << " not " << a.st_mtime;
        }
        if (a.st_uid != b.st_uid || a.st_gid != b.st_gid)
            return ::testing::AssertionFailure() << rel << ": another owner";
        return ::testing::AssertionSuccess();
    }

    bool exists(const std::string &rel) const {
        struct stat st;
        return lstat((dst + rel).c_str(), &st) == 0;
    }

    std::string src, dst;
    ZolRestoreGlobalData global;
    StreamLog log;
    RestorePrivObject_t *restObj = nullptr;
    RestoreSpec_t *spec = nullptr;
    NqrRestartPoint restart{};
    const char *restartName = restart.name;
    int migrState = 0;
};

} // namespace nqrtest
