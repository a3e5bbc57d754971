// The backup-set server over the in-process method: volumes written by
// testing/backupset/make_backupset.py, requests sent by a raw client end
// that answers the server's volume requests, and the filter list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "platform/wire_fields.h"
#include "testing/build_paths.h"
#include "testing/peer/verb_builder.h"
#include "vserver/backupset/backupset_server.h"
#include "vserver/backupset/backupset_verbs.h"
#include "vserver/core/session_manager.h"
#include "vserver/core/tests/inprocess_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vudpeer::VerbBuilder;

struct Received {
    uint32_t code;
    Bytes bytes;
};

uint32_t codeOf(const uint8_t *v) {
    return v[2] == 8 ? GetFour(v + 4) : v[2];
}
uint32_t lengthOf(const uint8_t *v) {
    return v[2] == 8 ? GetFour(v + 8) : GetTwo(v);
}

// A text field {offset, length} of a received verb.
std::string textAt(const Bytes &v, uint32_t desc, uint32_t var) {
    uint32_t off = GetTwo(&v[desc]), len = GetTwo(&v[desc + 2]);
    if (var + off + len > v.size())
        return "<outside>";
    return std::string(v.begin() + var + off, v.begin() + var + off + len);
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : b) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 16);
    }
    return b;
}

class BackupSetServer : public InProcessVs {
protected:
    void SetUp() override {
        InProcessVs::SetUp();
        char tmpl[] = "/tmp/vsbset.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        if (system("python3 -c 'import struct, json' 2>/dev/null") != 0)
            GTEST_SKIP() << "needs python3";
    }
    void TearDown() override {
        InProcessVs::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    void writeFile(const std::string &name, const Bytes &bytes) const {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
    }

    // Runs the volume writer over a description; the volumes named in it.
    void makeSet(const std::string &json) {
        std::ofstream(path("set.json")) << json;
        std::string cmd = "python3 '" + vudtest::sourcePath("/testing/backupset/make_backupset.py") +
                          "' '" + path("set.json") + "' >/dev/null";
        ASSERT_EQ(0, system(cmd.c_str())) << json;
    }

    // One set of node NODE1: the file space /fs and the objects /fs/dir/a
    // (70 000 bytes in frames of 32 768) and /fs/dir/b (5000 bytes).
    std::string standardSet(const std::string &headerExtra = "", const std::string &first = "",
                            bool mtoc = true) {
        writeFile("a.data", pattern(70000, 1));
        writeFile("b.data", pattern(5000, 2));
        return std::string("{\"volumes\": [\"") + path("vol1") + "\"], " +
               (first.empty() ? "" : "\"first\": \"" + first + "\", ") +
               "\"mtoc\": " + (mtoc ? "true" : "false") +
               ", \"sets\": [{\"header\": {\"version\": 2, \"node\": \"NODE1\", "
               "\"descr\": \"weekly set\"" +
               headerExtra +
               "}, \"filespaces\": [{\"fs\": \"/fs\", \"fsType\": \"EXT4\", "
               "\"objInfo\": \"0102030405\", \"version\": 2, \"codepage\": 819}], "
               "\"objects\": [{\"fs\": \"/fs\", \"hl\": \"/dir/\", \"ll\": \"a\", "
               "\"data\": {\"file\": \"" +
               path("a.data") +
               "\"}}, {\"fs\": \"/fs\", \"hl\": \"/dir/\", \"ll\": \"b\", \"data\": {\"file\": \"" +
               path("b.data") + "\"}}]}]}";
    }

    void send(Comm_p *c, const Bytes &verb) {
        uint8_t *buf = commGetBuff(c);
        ASSERT_NE(nullptr, buf);
        memcpy(buf, verb.data(), verb.size());
        ASSERT_EQ(0, commWrite(c, buf, (uint32_t)verb.size()));
    }

    // A client end signed on as node NODE1.
    Comm_p *signedOn() {
        Comm_p *c = client("VS_ObjectSetMode");
        EXPECT_EQ(0, commOpen(c));
        send(c, header(0x1D));
        EXPECT_EQ(0x1Eu, next(c).code);
        send(c, VerbBuilder(0x1A, 42).var(11, std::string("NODE1")).bytes());
        send(c, VerbBuilder(0x1B, 33).var(17, std::string("NODE1")).bytes());
        for (uint32_t code : {0x1Fu, 0x1Cu, 0x3Bu})
            EXPECT_EQ(code, next(c).code);
        return c;
    }

    // The next verb the server sends (code 0: the session ended).
    Received next(Comm_p *c) {
        uint8_t *r = nullptr;
        if (commRecvBuff(c, &r) != 0 || r == nullptr)
            return {0, {}};
        Received out{codeOf(r), Bytes(r, r + lengthOf(r))};
        giveBack(c, r);
        return out;
    }

    // Takes the server's verbs up to one whose code is in until, answering
    // each GetVolumeInfo with the next of volumes and Confirm with go on;
    // those exchanges are listed in asked, everything else is returned.
    std::vector<Received> receive(Comm_p *c, const std::set<uint32_t> &until) {
        std::vector<Received> got;
        for (;;) {
            Received r = next(c);
            if (r.code == 0) {
                got.push_back(r);
                return got;
            }
            if (r.code == 0x10000) {
                asked.push_back("GetVolumeInfo(" + std::to_string(r.bytes[13]) + "," +
                                std::to_string(r.bytes[14]) + ")");
                std::string name = nextVolume < volumes.size() ? volumes[nextVolume++] : "";
                send(c, VerbBuilder(0x10001, 38)
                            .u8(12, 2)
                            .u8(13, 1)
                            .var(14, name)
                            .var(18, Bytes(16, 0))
                            .bytes());
                continue;
            }
            if (r.code == 0x09) {
                asked.push_back("Confirm");
                send(c, VerbBuilder(0x56, 7).u8(4, 2).bytes());
                continue;
            }
            got.push_back(r);
            if (until.count(r.code))
                return got;
        }
    }

    static Bytes fsQuery(const std::string &fs, uint8_t dataType = 0) {
        return VerbBuilder(0xBA, 49)
            .var(4, std::string("NODE1"))
            .var(8, fs)
            .var(12, std::string("SET1"))
            .u8(17, dataType)
            .bytes();
    }
    static Bytes setQuery(const std::string &node) {
        return VerbBuilder(0x1400, 90).u8(12, 2).var(13, node).bytes();
    }
    static Bytes restoreRequest(const std::string &fs, const std::string &hl, const std::string &ll,
                                uint8_t objType = 5) {
        return VerbBuilder(0x1600, 105)
            .u8(12, 2)
            .var(21, std::string("SET1"))
            .var(26, std::string("NODE1"))
            .u8(34, objType)
            .var(35, fs)
            .var(39, hl)
            .var(43, ll)
            .u8(64, 1)
            .bytes();
    }
    static std::vector<uint32_t> codes(const std::vector<Received> &v) {
        std::vector<uint32_t> out;
        for (const auto &r : v)
            out.push_back(r.code);
        return out;
    }

    std::string dir;
    std::vector<std::string> volumes;
    size_t nextVolume = 0;
    std::vector<std::string> asked;
};

const Bytes kCommit = {0x00, 0x06, 0x13, 0xA5, 0x01, 0x00};
Bytes abortWith(uint8_t code) {
    return {0x00, 0x06, 0x13, 0xA5, 0x02, code};
}

// The file spaces of the set: one FSQryRespEnhanced for the wanted one,
// then a commit; another file space is not in the set (abort 2), and the
// second request rewinds the volume it has instead of asking for it again.
TEST_F(BackupSetServer, FileSpaceQueryAnswersTheSetsFileSpaces) {
    makeSet(standardSet());
    volumes = {path("vol1")};
    Comm_p *c = signedOn();
    send(c, header(0x12));
    send(c, fsQuery("/fs"));
    std::vector<Received> got = receive(c, {0x13});
    ASSERT_EQ((std::vector<uint32_t>{0xB5, 0x13}), codes(got));
    const Bytes &fs = got[0].bytes;
    EXPECT_EQ("/fs", textAt(fs, 4, 76));
    EXPECT_EQ(0u, GetFour(&fs[8]));
    EXPECT_EQ("EXT4", textAt(fs, 12, 76));
    EXPECT_EQ(std::string("\x01\x02\x03\x04\x05"), textAt(fs, 16, 76));
    EXPECT_EQ('/', fs[20]);
    EXPECT_EQ(819u, GetTwo(&fs[21]));
    nfDate infinite{};
    dateSetPlusInfinite(&infinite);
    for (uint32_t at : {23u, 30u, 53u})
        EXPECT_EQ(0, memcmp(&infinite, &fs[at], 7)) << at;
    EXPECT_EQ(0, fs[60]);
    EXPECT_EQ(76u + 3 + 4 + 5, fs.size());
    EXPECT_EQ(kCommit, got[1].bytes);

    // FSObjectSetQry leaves the transaction open: the client's EndTxn is
    // answered with a commit.
    send(c, header(0x13, 6));
    EXPECT_EQ(kCommit, next(c).bytes);

    send(c, header(0x12));
    send(c, fsQuery("/other"));
    got = receive(c, {0x13});
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(abortWith(2), got[0].bytes);
    EXPECT_EQ(std::vector<std::string>{"GetVolumeInfo(1,1)"}, asked);

    send(c, header(0x14));
    EXPECT_EQ(0u, next(c).code); // signed off
    commClose(c);
}

// A set on two volumes, cut inside the first object's entry: the first
// query goes on to volume 2 for it (Confirm, then GetVolumeInfo(2,2)) and
// stops there; the next one starts again on volume 1 with nothing of
// volume 2 left over.
TEST_F(BackupSetServer, QueriesOfASetOnTwoVolumesEachStartOnTheFirst) {
    std::string json = standardSet();
    std::string one = "\"volumes\": [\"" + path("vol1") + "\"]";
    std::string two = "\"volumes\": [\"" + path("vol1") + "\", \"" + path("vol2") +
                      "\"], \"cuts\": [{\"verb\": 3, \"plus\": 20}]";
    json.replace(json.find(one), one.size(), two);
    makeSet(json);
    volumes = {path("vol1"), path("vol2"), path("vol1"), path("vol2")};
    Comm_p *c = signedOn();
    for (int round = 0; round < 2; round++) {
        send(c, header(0x12));
        send(c, fsQuery("/fs"));
        std::vector<Received> got = receive(c, {0x13});
        ASSERT_EQ((std::vector<uint32_t>{0xB5, 0x13}), codes(got)) << round;
        EXPECT_EQ(kCommit, got.back().bytes) << round;
        send(c, header(0x13, 6));
        EXPECT_EQ(kCommit, next(c).bytes);
    }
    const std::vector<std::string> want = {"GetVolumeInfo(1,1)", "Confirm", "GetVolumeInfo(2,2)",
                                           "GetVolumeInfo(1,1)", "Confirm", "GetVolumeInfo(2,2)"};
    EXPECT_EQ(want, asked);
    send(c, header(0x14));
    EXPECT_EQ(0u, next(c).code);
    commClose(c);
}

// The description of the set, and its contents: the object entries of
// the data part as they are, then the table of contents as ObjectSetTOC
// answers; file-space entries are in neither.
TEST_F(BackupSetServer, DescriptionAndContents) {
    makeSet(standardSet());
    volumes = {path("vol1")};
    Comm_p *c = signedOn();
    send(c, header(0x12));
    send(c, VerbBuilder(0xB8, 48).u8(4, 1).var(5, std::string("NODE1")).bytes());
    std::vector<Received> got = receive(c, {0x13});
    ASSERT_EQ((std::vector<uint32_t>{0xB9, 0x13}), codes(got));
    EXPECT_EQ("weekly set", textAt(got[0].bytes, 5, 38));
    EXPECT_EQ(0u, GetTwo(&got[0].bytes[11]));
    EXPECT_EQ(38u + 10, got[0].bytes.size());
    EXPECT_EQ(kCommit, got[1].bytes);

    send(c, header(0x12));
    send(c, VerbBuilder(0x1500, 79).u8(12, 1).var(26, std::string("NODE1")).bytes());
    got = receive(c, {0x13});
    ASSERT_EQ((std::vector<uint32_t>{0x1000, 0x1000, 0x1200, 0x1200, 0x13}), codes(got));
    EXPECT_EQ("a", textAt(got[0].bytes, 40, 149));
    EXPECT_EQ("b", textAt(got[1].bytes, 40, 149));
    for (int i : {2, 3}) {
        const Bytes &toc = got[i].bytes;
        EXPECT_EQ(3, toc[12]);
        EXPECT_EQ("/fs", textAt(toc, 26, 170));
        EXPECT_EQ("/dir/", textAt(toc, 44, 170));
        EXPECT_EQ(i == 2 ? "a" : "b", textAt(toc, 48, 170));
        EXPECT_EQ(170u + 3 + 5 + 1, toc.size());
    }
    EXPECT_EQ(kCommit, got.back().bytes);
    EXPECT_EQ(std::vector<std::string>{"GetVolumeInfo(1,1)"}, asked);
    send(c, header(0x14));
    EXPECT_EQ(0u, next(c).code);
    commClose(c);
}

// Entries with tagged names (version 2 or more, code page 0x7000) are
// never answered nor sent; version 1 with that code page is not tagged.  A
// file space without information ends its answer after its type.
TEST_F(BackupSetServer, TaggedEntriesAreNeverPassedOn) {
    writeFile("c.data", pattern(100, 3));
    makeSet("{\"volumes\": [\"" + path("vol1") + "\"], \"sets\": [{\"header\": {\"node\": "
            "\"NODE1\"}, \"filespaces\": [{\"fs\": \"/fs\", \"fsType\": \"EXT4\", "
            "\"version\": 2, \"codepage\": 28672}, {\"fs\": \"/fs2\", \"fsType\": \"XFS\"}], "
            "\"objects\": [{\"fs\": \"/fs2\", \"hl\": \"/\", \"ll\": \"tagged\", \"version\": "
            "2, \"codepage\": 28672, \"data\": {\"file\": \"" + path("c.data") + "\"}}, "
            "{\"fs\": \"/fs2\", \"hl\": \"/\", \"ll\": \"plain\", \"version\": 1, "
            "\"codepage\": 28672, \"data\": {\"file\": \"" + path("c.data") + "\"}}]}]}");
    volumes = {path("vol1")};
    Comm_p *c = signedOn();
    send(c, header(0x12));
    send(c, fsQuery("/f*"));
    std::vector<Received> got = receive(c, {0x13});
    ASSERT_EQ((std::vector<uint32_t>{0xB5, 0x13}), codes(got));
    EXPECT_EQ("/fs2", textAt(got[0].bytes, 4, 76));
    EXPECT_EQ(0u, GetTwo(&got[0].bytes[18]));
    EXPECT_EQ(76u + 4 + 3, got[0].bytes.size());
    send(c, header(0x13, 6));
    EXPECT_EQ(kCommit, next(c).bytes);

    send(c, restoreRequest("/fs2", "/", "*"));
    got = receive(c, {0x13});
    // Header, the untagged file space, the untagged object and its frames.
    ASSERT_EQ((std::vector<uint32_t>{0x1100, 0x1000, 0x1000, 0x200, 0x300, 0x13}), codes(got));
    EXPECT_EQ("plain", textAt(got[2].bytes, 40, 149));
    send(c, header(0x13, 6));
    EXPECT_EQ(0x1700u, next(c).code);
    send(c, header(0x14));
    EXPECT_EQ(0u, next(c).code);
    commClose(c);
}

// Two sessions, each with its own reader: their volumes are mounted at the
// same time and each request rewinds only its own.
TEST_F(BackupSetServer, EachSessionHasItsOwnReader) {
    makeSet(standardSet());
    Comm_p *a = signedOn();
    Comm_p *b = signedOn();
    struct Side {
        Comm_p *c;
        std::vector<std::string> asked;
        std::vector<std::vector<uint32_t>> answers;
    } sides[2] = {{a, {}, {}}, {b, {}, {}}};
    std::vector<std::thread> threads;
    for (Side &side : sides)
        threads.emplace_back([this, &side] {
            for (int round = 0; round < 3; round++) {
                uint8_t *buf = commGetBuff(side.c);
                Bytes q = fsQuery("/fs");
                memcpy(buf, q.data(), q.size());
                commWrite(side.c, buf, (uint32_t)q.size());
                std::vector<uint32_t> got;
                for (;;) {
                    uint8_t *r = nullptr;
                    if (commRecvBuff(side.c, &r) != 0 || r == nullptr)
                        break;
                    uint32_t code = codeOf(r);
                    if (code == 0x10000) {
                        side.asked.push_back("GetVolumeInfo");
                        giveBack(side.c, r);
                        Bytes v = VerbBuilder(0x10001, 38)
                                      .u8(12, 2)
                                      .var(14, path("vol1"))
                                      .var(18, Bytes(16, 0))
                                      .bytes();
                        uint8_t *w = commGetBuff(side.c);
                        memcpy(w, v.data(), v.size());
                        commWrite(side.c, w, (uint32_t)v.size());
                        continue;
                    }
                    giveBack(side.c, r);
                    got.push_back(code);
                    if (code == 0x13)
                        break;
                }
                side.answers.push_back(got);
            }
        });
    for (auto &t : threads)
        t.join();
    for (Side &side : sides) {
        EXPECT_EQ(std::vector<std::string>{"GetVolumeInfo"}, side.asked);
        ASSERT_EQ(3u, side.answers.size());
        for (const auto &got : side.answers)
            EXPECT_EQ((std::vector<uint32_t>{0xB5, 0x13}), got);
        send(side.c, header(0x14));
        EXPECT_EQ(0u, next(side.c).code);
        commClose(side.c);
    }
}

// What ObjectSetQuery finds in streams of several kinds.
TEST_F(BackupSetServer, SetQueryLocatesTheSetOrSaysWhy) {
    struct Case {
        const char *what;
        std::string headerExtra, first;
        std::string node;
        Bytes endTxn;
    } cases[] = {
        {"the set of the node", "", "", "NODE1", kCommit},
        {"another node's set, then the master contents", "", "", "OTHER", abortWith(42)},
        {"a version 1 header matches any node", ", \"version\": 1", "", "OTHER", kCommit},
        // A stream that begins with a data frame is no backup set.
        {"first verb not a set header", "", "000008a500000200000000380000", "NODE1",
         abortWith(253)},
    };
    for (const Case &k : cases) {
        std::string first = k.first;
        if (!first.empty())
            first += std::string(2 * (0x38 - 14), '0');
        makeSet(standardSet(k.headerExtra, first));
        volumes = {path("vol1")};
        nextVolume = 0;
        Comm_p *c = signedOn();
        send(c, header(0x12));
        send(c, setQuery(k.node));
        std::vector<Received> got = receive(c, {0x13});
        ASSERT_FALSE(got.empty()) << k.what;
        EXPECT_EQ(k.endTxn, got.back().bytes) << k.what;
        if (k.endTxn == kCommit) {
            ASSERT_EQ(2u, got.size()) << k.what;
            EXPECT_EQ(0x1100u, got[0].code) << k.what;
        } else {
            EXPECT_EQ(1u, got.size()) << k.what;
        }
        send(c, header(0x14));
        EXPECT_EQ(0u, next(c).code) << k.what;
        commClose(c);
    }
}

// A restore of one object sends the set's header, the file-space entry,
// that object and its frames only; then EndTxn, and after the client's
// next verb EndObjectNoQueryRestore.
TEST_F(BackupSetServer, RestoreOfOneObjectSendsOnlyItsFrames) {
    makeSet(standardSet());
    volumes = {path("vol1")};
    Comm_p *c = signedOn();
    send(c, header(0x12));
    send(c, restoreRequest("/fs", "/dir/", "b"));
    std::vector<Received> got = receive(c, {0x13});
    ASSERT_EQ((std::vector<uint32_t>{0x1100, 0x1000, 0x1000, 0x200, 0x300, 0x13}), codes(got));
    EXPECT_EQ(8, got[1].bytes[35]);
    EXPECT_EQ("b", textAt(got[2].bytes, 40, 149));
    EXPECT_EQ(2u, GetFour(&got[3].bytes[27])); // the frame of the second object
    EXPECT_EQ(pattern(5000, 2), Bytes(got[3].bytes.begin() + 51, got[3].bytes.end()));
    EXPECT_EQ(kCommit, got.back().bytes);
    send(c, header(0x13, 6));
    Received end = next(c);
    ASSERT_EQ(0x1700u, end.code);
    EXPECT_EQ(29u, end.bytes.size());
    EXPECT_EQ(0, end.bytes[12]);

    // Every object of the directory: both, their frames in order (the
    // 70 000 bytes in three).
    send(c, restoreRequest("/fs", "/dir/", "*"));
    got = receive(c, {0x13});
    EXPECT_EQ((std::vector<uint32_t>{0x1100, 0x1000, 0x1000, 0x200, 0x200, 0x200, 0x300, 0x1000,
                                     0x200, 0x300, 0x13}),
              codes(got));
    send(c, header(0x13, 6));
    EXPECT_EQ(0x1700u, next(c).code);

    // No object matches: the file-space entry still goes (and counts).
    send(c, restoreRequest("/fs", "/none/", "*"));
    got = receive(c, {0x13});
    EXPECT_EQ((std::vector<uint32_t>{0x1100, 0x1000, 0x13}), codes(got));
    EXPECT_EQ(kCommit, got.back().bytes);
    send(c, header(0x13, 6));
    EXPECT_EQ(0x1700u, next(c).code);
    send(c, header(0x14));
    EXPECT_EQ(0u, next(c).code);
    commClose(c);
}

// A set written with protocol 8 is refused: its header is forwarded, then
// EndTxn abort 1 and EndObjectNoQueryRestore abort 1.  A stream that is no
// backup set: abort 253 in both.
TEST_F(BackupSetServer, RestoreRefusesANewerSetAndANonSet) {
    struct Case {
        const char *what;
        std::string headerExtra, first;
        std::vector<uint32_t> codes;
        uint8_t abortCode;
    } cases[] = {
        {"protocol 8", ", \"protocol\": 8", "", {0x1100, 0x13}, 1},
        {"not a backup set", "", "000008a500000200000000380000", {0x13}, 253},
    };
    for (const Case &k : cases) {
        std::string first = k.first;
        if (!first.empty())
            first += std::string(2 * (0x38 - 14), '0');
        makeSet(standardSet(k.headerExtra, first));
        volumes = {path("vol1")};
        nextVolume = 0;
        Comm_p *c = signedOn();
        send(c, header(0x12));
        send(c, restoreRequest("/fs", "/dir/", "*"));
        std::vector<Received> got = receive(c, {0x13});
        EXPECT_EQ(k.codes, codes(got)) << k.what;
        EXPECT_EQ(abortWith(k.abortCode), got.back().bytes) << k.what;
        send(c, header(0x13, 6));
        Received end = next(c);
        ASSERT_EQ(0x1700u, end.code) << k.what;
        EXPECT_EQ(k.abortCode, end.bytes[12]) << k.what;
        send(c, header(0x14));
        EXPECT_EQ(0u, next(c).code) << k.what;
        commClose(c);
    }
}

// The filter patterns the requests build.
TEST(BackupSetFilters, RequestPatterns) {
    struct Case {
        const char *fs, *hl, *ll;
        const char *want; // null: refused
    } cases[] = {
        {"/fs*", "/dir/*", "/*", "/dir/...//*"},
        {"/fs", "/dir/", "b", "/fs/dir/b"},
        {"/fs", "/*", "*", "/fs/.../*"},
        {"*", "", "*", "*"},
    };
    for (const Case &k : cases) {
        char out[VS_BSET_WORK_SIZE];
        ASSERT_TRUE(vsRestorePattern(k.fs, k.hl, k.ll, out)) << k.want;
        EXPECT_STREQ(k.want, out);
    }
    char out[VS_BSET_WORK_SIZE];
    ASSERT_TRUE(vsFsQueryPattern("/fs", out));
    EXPECT_STREQ("/fs/.../*", out);
    ASSERT_TRUE(vsFsQueryPattern("/f*", out));
    EXPECT_STREQ("/.../*", out);
    // Longer than the work buffer: refused, nothing written beyond it.
    std::string fs(1200, 'f'), hl(1102, 'h');
    EXPECT_TRUE(vsRestorePattern(("/" + fs).c_str(), hl.substr(0, 1101).c_str(), "", out));
    EXPECT_FALSE(vsRestorePattern(("/" + fs).c_str(), hl.c_str(), "", out));
    EXPECT_FALSE(vsRestorePattern(("/" + fs).c_str(), (hl.substr(0, 1100) + "*").c_str(), "",
                                  out));
    EXPECT_FALSE(vsFsQueryPattern(std::string(2297, 'f').c_str(), out));
}

struct FilterList {
    filterItem_t *head = nullptr;
    ~FilterList() {
        while (head != nullptr) {
            filterItem_t *n = head->next;
            VUD_FREE(head->rawForm);
            VUD_FREE(head);
            head = n;
        }
    }
    int add(const wchar_t *p, int mode) {
        return ZolVirtualServerSessionManager::AddFilterItem(&head, p, mode);
    }
    bool want(const std::string &name) const {
        return ZolVirtualServerSessionManager::WantObject(head, name.c_str());
    }
};

// The first item that matches decides; items are searched from the head,
// where each new one goes.
TEST(BackupSetFilters, FirstMatchingItemDecides) {
    {
        FilterList none;
        EXPECT_FALSE(none.want("/d/x"));
    }
    {
        // Added last, so searched first: the exclude decides.
        FilterList l;
        ASSERT_EQ(0, l.add(L"/d/.../*", 1));
        ASSERT_EQ(0, l.add(L"/d/x", 2));
        EXPECT_FALSE(l.want("/d/x"));
        EXPECT_TRUE(l.want("/d/y"));
        EXPECT_TRUE(l.want("/d/e/x"));
        EXPECT_FALSE(l.want("/e/x"));
    }
    {
        FilterList l;
        ASSERT_EQ(0, l.add(L"/d/x", 2));
        ASSERT_EQ(0, l.add(L"/d/.../*", 1));
        EXPECT_TRUE(l.want("/d/x"));
    }
    {
        // An equal item is not added twice.
        FilterList l;
        ASSERT_EQ(0, l.add(L"/d/*", 1));
        ASSERT_EQ(0, l.add(L"/d/*", 1));
        ASSERT_EQ(0, l.add(L"/d/*", 2));
        ASSERT_NE(nullptr, l.head);
        ASSERT_NE(nullptr, l.head->next);
        EXPECT_EQ(nullptr, l.head->next->next);
        EXPECT_STREQ("/d/*", l.head->rawForm);
        EXPECT_EQ(2u, l.head->mode);
    }
}

TEST(BackupSetFilters, PatternErrorsAndLengths) {
    FilterList l;
    EXPECT_EQ(148, l.add(L"/a/...x", 1));
    EXPECT_EQ(149, l.add(L"/ax.../b", 1));
    EXPECT_EQ(412, l.add(L"/a/[bc", 1));
    EXPECT_EQ(nullptr, l.head);
    std::wstring longest(VS_BSET_WORK_SIZE - 1, L'p');
    longest[0] = L'/';
    EXPECT_EQ(0, l.add(longest.c_str(), 1));
    EXPECT_NE(0, l.add((longest + L"p").c_str(), 1));
    // Names: the work buffer's room with the terminator, not more.
    FilterList all;
    ASSERT_EQ(0, all.add(L"/.../*", 1));
    std::string name = "/" + std::string(VS_BSET_WORK_SIZE - 2, 'n');
    EXPECT_TRUE(all.want(name));
    EXPECT_FALSE(all.want(name + "n"));
}

} // namespace
