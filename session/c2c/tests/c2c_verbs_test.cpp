// The client-to-client verbs pinned by their bytes, and their parsers
// against verbs made by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "session/c2c/c2c_backup_verbs.h"
#include "session/c2c/c2c_verbs.h"
#include "session/session_object.h"
#include "testing/peer/c2c_peer.h"
#include "testing/peer/peer_bytes.h"
#include "testing/peer/verb_builder.h"

namespace {

using vudpeer::Bytes;
using vudpeer::ucs2;
using vudpeer::VerbBuilder;

// Turns a run of hex digits into bytes, two digits at a time, for the expected values below.
// Spaces may stand only between whole pairs: "04D2" gives 04 and D2, but a space inside a pair is
// taken as part of that pair and spoils it. A character that is no hex digit at the start of a
// pair makes std::stoi throw, which fails the test.
Bytes hex(const std::string &text) {
    Bytes out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Each byte is widened to uint32_t before its shift, because a byte of 0x80 or more shifted left
// by 24 would not fit a signed int.
uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// A session-sized verb buffer full of old bytes, so that a builder that
// leaves a byte unset is caught.
struct Buffer {
    std::vector<uint8_t> b = std::vector<uint8_t>(SESS_VERB_BUFFER_SIZE, 0xEE);
    uint8_t *p() { return b.data(); }
    // Bytes 8 to 11 of a verb hold its total length, header included, most significant byte first.
    uint32_t length() const { return be32(b.data() + 8); }
    // Copies as many bytes as the verb's own length field claims, so it may be called only after a
    // builder has returned 0. In a buffer that was never written the field reads 0xEEEEEEEE, and
    // the copy would run far past the end of the vector.
    Bytes verb() const { return Bytes(b.begin(), b.begin() + length()); }
};

// One row of a byte table: pack writes the verb into the buffer it is given and returns the
// builder's code, and bytes is the expected verb in the notation that hex() reads.
struct PackCase {
    const char *name;
    std::function<int(uint8_t *)> pack;
    std::string bytes;
};

// Sixteen zero bytes, spliced into the SignOnAuthEx rows as bytes 22 to 37, between the two
// message descriptors and the messages.
const std::string Z16 = "00000000 00000000 00000000 00000000";

TEST(C2CVerbBytes, SessionVerbsAsBuilt) {
    const std::string z16 = Z16;
    // In each row the second group is the verb code and the third the total length. A text
    // descriptor is a 16-bit offset into the variable area followed by a 16-bit byte length. For
    // Identify that area starts at byte 45 and a closing zero byte follows the names: NODE takes 8
    // bytes, so the verb grows from 46 to 54, and MN then gets the descriptor 0008 0004. When the
    // second name is empty its descriptor is all zero, not 0008 0000.
    const PackCase cases[] = {
        {"RequestConnection", [](uint8_t *b) { return iccuPackConnectionRequest(b); },
         "000008A5 00010200 0000001E 0000"},
        {"Ping", [](uint8_t *b) { return iccuPackPing(b); }, "000008A5 00010A00 0000001E 0001"},
        {"BeginTxn", [](uint8_t *b) { return iccuPackBeginTxn(b); },
         "000008A5 00010B00 0000001E 0001"},
        {"Disconnect", [](uint8_t *b) { return iccuPackDisconnect(b); },
         "000008A5 00011B00 0000001E 0001"},
        {"EndTxn vote 2 reason 1234", [](uint8_t *b) { return iccuPackEndTxn(b, 2, 1234); },
         "000008A5 00010C00 00000021 0001 02 04D2"},
        {"EndTxn reason keeps its low 16 bits", [](uint8_t *b) { return iccuPackEndTxn(b, 1, 0x12345); },
         "000008A5 00010C00 00000021 0001 01 2345"},
        {"KillProcess 65539", [](uint8_t *b) { return iccuPackKillProcess(b, 65539); },
         "000008A5 00010E00 00000020 0001 0003"},
        {"Response yes", [](uint8_t *b) { return iccuPackResponse(b, 1); },
         "000008A5 00012000 00000020 0001 0001"},
        {"BeginRestore", [](uint8_t *b) { return iccuPackDiBeginRestore(b); },
         "000008A5 00011700 0000001E 0000"},
        {"Identify, no names", [](uint8_t *b) { return iccuPackIdentify(b, "", nullptr); },
         "000008A5 00010400 0000002E 0001 0015 00 00 00000000 00000000 000000 "
         "00000000 00000000 00000000 00000000 00"},
        {"Identify NODE", [](uint8_t *b) { return iccuPackIdentify(b, "NODE", ""); },
         "000008A5 00010400 00000036 0001 0015 00 00 00000008 00000000 000000 "
         "00000000 00000000 00000000 00000000 004E004F00440045 00"},
        {"Identify NODE and MN", [](uint8_t *b) { return iccuPackIdentify(b, "NODE", "MN"); },
         "000008A5 00010400 0000003A 0001 0015 00 00 00000008 00080004 000000 "
         "00000000 00000000 00000000 00000000 004E004F00440045 004D004E 00"},
        {"SignOnAuthEx, user message only",
         [](uint8_t *b) {
             // A missing first message leaves its descriptor zero, and the second message then
             // starts at offset 0. The length is the 38 fixed bytes plus 8, which is 0x2E.
             const uint8_t user[8] = {1, 2, 3, 4, 5, 6, 7, 8};
             return iccuPackSignOnAuthEx(b, nullptr, 0, user, 8);
         },
         "000008A5 00014000 0000002E 0000 00000000 00000008 " + Z16 + " 0102030405060708"},
        {"SignOnAuthEx, both messages",
         [](uint8_t *b) {
             // The second message follows the first directly: offset 2, length 1. No padding is
             // added, so the total is 38 + 3 = 41, or 0x29.
             const uint8_t node[2] = {0xAA, 0xBB}, user[1] = {0xCC};
             return iccuPackSignOnAuthEx(b, node, 2, user, 1);
         },
         "000008A5 00014000 00000029 0000 00000002 00020001 " + Z16 + " AABBCC"},
    };
    for (const PackCase &c : cases) {
        // Puts the row's name into the failure output, since the rows share the same assertions.
        SCOPED_TRACE(c.name);
        // A fresh buffer for each row, so that bytes left by an earlier verb cannot stand in for
        // bytes this builder failed to write.
        Buffer buf;
        // This has to stop the test on failure, because verb() below relies on the length that a
        // successful builder has written.
        ASSERT_EQ(c.pack(buf.p()), 0);
        Bytes want = hex(c.bytes);
        // The verbs of 30 to 33 bytes end in reserved zeros.
        if (want.size() < 46 && be32(want.data() + 8) <= 33)
            want.resize(be32(want.data() + 8), 0);
        // Compares the length as well as the content, so both a surplus byte and a reserved byte
        // still holding 0xEE fail here.
        EXPECT_EQ(buf.verb(), want);
    }
}

TEST(C2CVerbBytes, SignOnCarriesTheIdAfterItsFixedPart) {
    Buffer buf;
    ASSERT_EQ(iccuPackSignOn(buf.p(), "ADMIN"), 0);
    // The 72 fixed bytes plus five characters of two bytes each.
    ASSERT_EQ(buf.length(), 82u);
    Bytes v = buf.verb();
    // A word of 1, then the descriptor of the id: offset 0 and length 0x0A, counted in bytes and
    // not in characters.
    EXPECT_EQ(Bytes(v.begin() + 12, v.begin() + 18), hex("0001 0000 000A"));
    // The rest of the fixed part must be written as zeros; any byte the builder skipped would
    // still read 0xEE.
    EXPECT_EQ(Bytes(v.begin() + 18, v.begin() + 72), Bytes(54, 0));
    EXPECT_EQ(Bytes(v.begin() + 72, v.end()), ucs2("ADMIN"));
}

// Each builder called here has to report a missing output buffer through its return code. The
// other arguments are usable requests or nulls, so the null buffer alone must be enough for the
// refusal.
TEST(C2CVerbBytes, NullBuffersAreRefused) {
    diBackupReq_t backup{};
    diRestoreReq_t *restore = new diRestoreReq_t{};
    EXPECT_EQ(iccuPackSignOn(nullptr, "X"), C2C_RC_BAD_VERB);
    EXPECT_EQ(iccuPackPing(nullptr), C2C_RC_BAD_VERB);
    EXPECT_EQ(iccuPackSignOnAuthEx(nullptr, nullptr, 0, nullptr, 0), C2C_RC_BAD_VERB);
    EXPECT_EQ(iccuPackDiBackup(nullptr, &backup), C2C_RC_BAD_VERB);
    EXPECT_EQ(iccuPackDiBeginRestore(nullptr), C2C_RC_BAD_VERB);
    EXPECT_EQ(iccuPackDiRestore(nullptr, restore), C2C_RC_BAD_VERB);
    delete restore;
}

// Offsets of the text descriptors of diBackup (the snapshot-service ones last).
const uint32_t kBackupTexts[] = {16,  20,  24,  28,  41,  54,  72,  76,  97,
                                 101, 105, 109, 122, 126, 130, 151, 155};

TEST(C2CBackupBytes, EmptyRequestIsTheFixedPartOnly) {
    Buffer buf;
    // Value initialisation leaves the other text pointers null, so this covers both forms of an
    // absent text: the empty string in node and null in the rest.
    diBackupReq_t req{};
    req.node = "";
    ASSERT_EQ(iccuPackDiBackup(buf.p(), &req), 0);
    // Compares all 186 bytes, so every fixed field of an empty request must be written as zero.
    EXPECT_EQ(buf.verb(), (VerbBuilder(0x12500, 186).bytes()));
}

TEST(C2CBackupBytes, TextsArePlacedInTableOrderAndEmptyOnesAreAbsent) {
    Buffer buf;
    diBackupReq_t req{};
    req.node = "N";
    ASSERT_EQ(iccuPackDiBackup(buf.p(), &req), 0);
    EXPECT_EQ(buf.length(), 188u);
    // Read as one 32-bit value, a descriptor has its offset in the high half and its length in the
    // low half: here offset 0 and length 2 for one character.
    EXPECT_EQ(be32(buf.p() + 16), 0x00000002u);
    EXPECT_EQ(buf.b[186], 0);
    EXPECT_EQ(buf.b[187], 'N');

    diBackupReq_t only{};
    only.archDescription = "desc";
    // Packs into the same buffer on purpose. The descriptor at 16 still holds the 2 from the first
    // request, so the check for 0 below shows that the builder clears the slot of an absent text.
    ASSERT_EQ(iccuPackDiBackup(buf.p(), &only), 0);
    EXPECT_EQ(be32(buf.p() + 16), 0u);
    EXPECT_EQ(be32(buf.p() + 41), 0x00000008u);

    // Every text of the request in its slot, one after the other.
    diBackupVssInfo_t vss{"req", "xml", 1, 1, "prov", 3, 1};
    diBackupReq_t all{};
    const char *names[] = {"node", "fs", "hl", "ll", "arch", "over", "dr", "drive", "velq",
                           "opt", "vfs", "vhl", "rnode", "rhl", "rll", "zim", "local"};
    all.node = names[0], all.fs = names[1], all.hl = names[2], all.ll = names[3];
    all.archDescription = names[4], all.overrideInclExclList = names[5];
    all.DRImageDestination = names[6], all.driveLetter = names[7], all.velqCfgPath = names[8];
    all.optFilePath = names[9], all.virtualFS = names[10];
    // Takes the place of names[11], which is why the loop below makes an exception for index 11.
    // Its 54 characters add 108 bytes to the running offset.
    all.virtualHL = "a virtual high-level name longer than the drive letter";
    all.remoteNodeName = names[12], all.remoteNodeHlAddress = names[13];
    all.remoteNodeLlAddress = names[14], all.zimMC = names[15], all.localMC = names[16];
    all.vssInfo = &vss;
    ASSERT_EQ(iccuPackDiBackup(buf.p(), &all), 0);
    Bytes v = buf.verb();
    // Bytes of text placed so far, which is the offset the next descriptor must carry: 0 for
    // "node", 8 for "fs", 12 for "hl" and so on.
    uint32_t running = 0;
    for (size_t i = 0; i < std::size(kBackupTexts); i++) {
        std::string want = i == 11 ? all.virtualHL : names[i];
        SCOPED_TRACE(want);
        uint32_t desc = kBackupTexts[i];
        EXPECT_EQ(be16(v.data() + desc), running);
        EXPECT_EQ(vudpeer::bytes::varField(v, desc, 186), ucs2(want));
        running += uint32_t(want.size() * 2);
        // The snapshot-service texts come between the remote low-level name and zimMC.
        if (desc == 130) {
            // These three share the running offset with the main list, so they have to be checked
            // and counted at exactly this point; otherwise the expected offsets of the last two
            // texts would be too small by 20 bytes.
            for (auto [d, t] : {std::pair{134u, "req"}, {138u, "xml"}, {142u, "prov"}}) {
                EXPECT_EQ(be16(v.data() + d), running);
                EXPECT_EQ(vudpeer::bytes::varField(v, d, 186), ucs2(t));
                running += uint32_t(strlen(t) * 2);
            }
        }
    }
    // Nothing may follow the last text, nor any gap lie between texts: the length is the fixed
    // part plus the sum of the text sizes.
    EXPECT_EQ(buf.length(), 186 + running);
}

// Gives the fields different values, mostly rising in the order of the wire layout, so that two
// swapped fields or a wrong width show up as a byte out of sequence. Multi-byte values have a
// different number in each byte, which also pins the byte order.
TEST(C2CBackupBytes, FixedFieldsAtTheirOffsets) {
    Buffer buf;
    diBackupReq_t r{};
    r.confirms = 0x0102;
    r.backupType = 3;
    r.fullyWildcarded = 4, r.wildcarded = 5, r.isSubdirsIncluded = 6, r.backupVolInfo = 7;
    r.dirsOnly = 8, r.filesOnly = 9, r.journaled = 10, r.solveSparseTree = 11;
    r.deleteAfterArchive = 12, r.isEntireFilespace = 13, r.isRootDir = 14, r.compression = 15;
    // A value wider than the one byte the field has on the wire: 0x112 must arrive as 12 without
    // spilling its upper part into a neighbour.
    r.compressAlways = 16, r.skipNTPermissions = 17, r.skipNTSecurity = 0x112; // low byte travels
    r.incrSpeed = 19, r.tapePrompt = 20, r.backHives = 0x21222324, r.backupRegistry = 25;
    r.objectType = 0x26272829, r.archSymLink = 30, r.imageTOC = 31, r.finished = 32;
    r.dRecover = 33, r.txnFilesOnly = 34, r.nlsMsgId = 0x35363738, r.bumpSpecsCount = 39;
    r.actionType = 0x40414243, r.parentGroupId = 0x4445464748494A4BULL, r.isRemoteNode = 76;
    r.isUseVSS = 77, r.vssBitMap = 0x4E4F5051;
    ASSERT_EQ(iccuPackDiBackup(buf.p(), &r), 0);
    // Each run starts at a given byte and, up to the one at 134, fills the space before the next
    // text descriptor. The run at 32, for example, is nine bytes long and ends at 40, just before
    // the descriptor at 41. In the run at 134 the leading zeros include the three snapshot
    // descriptors, which are empty because vssInfo is null, and the flag 4D lands at 150.
    const std::pair<uint32_t, const char *> want[] = {
        {12, "0000 0102"},   {32, "03 0405060708090A0B"}, {45, "0C0D0E0F101112 13 14"},
        {58, "21222324 19 26272829 1E1F20 2122"},          {88, "35363738 27 40414243"},
        {113, "44454647 48494A4B 4C"}, {134, "00000000 00000000 00000000 00000000 4D"},
        {159, "4E4F5051 00000000 000000"}};
    for (auto [at, bytes] : want) {
        SCOPED_TRACE(at);
        Bytes w = hex(bytes);
        EXPECT_EQ(Bytes(buf.b.begin() + at, buf.b.begin() + at + w.size()), w);
    }
}

TEST(C2CBackupBytes, TextsBeyondWhatADescriptorCanAddressAreRefused) {
    // Five texts of 8193 characters need more than the 16-bit offsets of
    // their descriptors can reach.
    std::string big(8193, 'x');
    diBackupReq_t r{};
    r.node = r.fs = r.hl = r.ll = r.archDescription = big.c_str();
    Buffer buf;
    EXPECT_EQ(iccuPackDiBackup(buf.p(), &r), C2C_RC_BAD_VERB);
    // The buffer was filled with 0xEE, so finding the verb code here would mean that the builder
    // wrote the header before it had checked the sizes.
    EXPECT_NE(be32(buf.p() + 4), 0x12500u) << "no header is written for a refused verb";
}

// Offsets of the variable fields of diRestore, in the order they are placed.
const uint32_t kRestoreFields[] = {14,  20,  24,  28,  32,  75,  100, 126, 140, 180,
                                   199, 203, 207, 215, 219, 224, 232, 236};

TEST(C2CRestoreBytes, EmptyRequestHasEveryDescriptorZero) {
    auto *r = new diRestoreReq_t{};
    Buffer buf;
    ASSERT_EQ(iccuPackDiRestore(buf.p(), r), 0);
    // Apart from the header, the word of 1 at byte 12 is the one value that is not zero in an
    // empty request.
    Bytes want = VerbBuilder(0x11900, 313).u16(12, 1).bytes();
    EXPECT_EQ(buf.verb(), want);
    delete r;
}

TEST(C2CRestoreBytes, FieldsOrderWordsAndActionType) {
    auto *r = new diRestoreReq_t{};
    snprintf(r->hl, sizeof r->hl, "/home");
    snprintf(r->requestToken, sizeof r->requestToken, "tok");
    const uint8_t info[3] = {9, 8, 7};
    // The record holds only a pointer to these bytes and their count, unlike hl and requestToken,
    // which are arrays inside it. The bytes must therefore stay alive until the verb is packed.
    r->objInfo = info, r->objInfoLen = 3;
    r->confirms = 0x0A0B;
    for (int i = 0; i < 5; i++) {
        // The low digit is the position in the record and the 0x100 or 0x200 tells the two arrays
        // apart, so the expected bytes show directly which word went where.
        r->restoreOrder[i] = 0x100u + uint32_t(i + 1);
        r->baseRestoreOrder[i] = 0x200u + uint32_t(i + 1);
    }
    r->actionType = 0x7F;
    r->pitDate = nfDate{{0x07, 0xEA}, 12, 17, 8, 9, 10};
    Buffer buf;
    ASSERT_EQ(iccuPackDiRestore(buf.p(), r), 0);
    Bytes v = buf.verb();
    // "/home" takes 10 bytes, the object information is copied as its 3 raw bytes without
    // widening, and "tok" takes 6.
    EXPECT_EQ(buf.length(), 313u + 10 + 3 + 6);
    EXPECT_EQ(be16(v.data() + 18), 0x0A0Bu);
    // Restore orders: the record's words 1, 2, 4, 3, 5.
    EXPECT_EQ(Bytes(v.begin() + 54, v.begin() + 74),
              hex("00000101 00000102 00000104 00000103 00000105"));
    EXPECT_EQ(Bytes(v.begin() + 144, v.begin() + 164),
              hex("00000201 00000202 00000204 00000203 00000205"));
    // Seven bytes of date and time: two for the year with the high one first, then month, day,
    // hour, minute and second in one byte each.
    EXPECT_EQ(Bytes(v.begin() + 90, v.begin() + 97), hex("07EA 0C 11 08 09 0A"));
    // The action type travels here as a 16-bit value and the two bytes after it are zero, whereas
    // diBackup sends its action type in 32 bits.
    EXPECT_EQ(Bytes(v.begin() + 195, v.begin() + 199), hex("007F 0000"));
    // Empty texts keep the running offset with length 0.
    const uint32_t expectOffset[] = {0, 0, 0, 10, 10, 10, 13, 13, 13, 13,
                                     13, 13, 13, 13, 13, 13, 19, 19};
    for (size_t i = 0; i < std::size(kRestoreFields); i++) {
        SCOPED_TRACE(kRestoreFields[i]);
        EXPECT_EQ(be16(v.data() + kRestoreFields[i]), expectOffset[i]);
    }
    EXPECT_EQ(vudpeer::bytes::varField(v, 24, 313), ucs2("/home"));
    EXPECT_EQ(vudpeer::bytes::varField(v, 75, 313), Bytes(info, info + 3));
    EXPECT_EQ(vudpeer::bytes::varField(v, 224, 313), ucs2("tok"));
    delete r;
}

// ---- Parsers ----------------------------------------------------------------------------

TEST(C2CVerbParse, ConnectionResponse) {
    char port[C2C_AGENT_PORT_SIZE] = "untouched";
    short result = -1;
    // The verb carries a port text next to the non-zero result, so the port staying "untouched"
    // shows that the parser copies it only when the result is 0.
    Bytes refused = VerbBuilder(0x10300, 36).u16(18, 5).var(14, ucs2("1234")).bytes();
    EXPECT_EQ(iccuUnpackConnectionResp(refused.data(), &result, port), 0);
    EXPECT_EQ(result, 5);
    EXPECT_STREQ(port, "untouched");

    Bytes ready = VerbBuilder(0x10300, 36).var(14, ucs2("40123")).bytes();
    EXPECT_EQ(iccuUnpackConnectionResp(ready.data(), &result, port), 0);
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(port, "40123");

    Bytes other = vudpeer::C2CPeer::ping();
    // This parser reports a wrong verb as C2C_RC_PROTOCOL, while iccuUnpackEndTxn answers the same
    // ping with C2C_RC_BAD_VERB. Callers that tell the two codes apart depend on this difference.
    EXPECT_EQ(iccuUnpackConnectionResp(other.data(), &result, port), C2C_RC_PROTOCOL);
}

TEST(C2CVerbParse, IdentifyResponseFieldsAndCutTexts) {
    // Longer than the 64 characters that serverName is expected to keep, so the text must be cut
    // and not refused.
    std::string longName(100, 'S');
    uint8_t map[16];
    for (int i = 0; i < 16; i++)
        map[i] = uint8_t(0xF0 + i);
    Bytes v = VerbBuilder(0x10500, 208)
                  .u16(12, 3)
                  .u8(14, 9)
                  .raw(15, hex("07EA0C1108090A"))
                  .var(22, ucs2(longName))
                  .var(26, ucs2("TYPE"))
                  .u16(30, 6)
                  .u16(36, 4)
                  .u32(54, 1024)
                  .u8(58, '/')
                  .u8(65, 1)
                  .raw(82, map, 16)
                  .u16(102, 22)
                  .var(108, ucs2("machine"))
                  .u8(116, 1)
                  .u16(117, 0)
                  .raw(131, hex("01020304"))
                  .var(142, ucs2("SATYPE"))
                  .u16(152, 7)
                  .u8(155, 30)
                  .u8(156, 3)
                  .bytes();
    diIdentifyResp_t r;
    // Fills the record with a value the verb does not send, so that a field the parser skips is
    // noticed, and so is a text it fails to terminate.
    memset(&r, 0x55, sizeof r);
    ASSERT_EQ(iccuUnpackIdentifyResp(v.data(), &r), 0);
    EXPECT_EQ(r.verbVersion, 3);
    EXPECT_EQ(r.version, 9);
    EXPECT_EQ(r.serverDateTime.month, 12);
    // Building the string reads up to the first zero byte, so this checks the terminator behind
    // the 64 kept characters as well as the cut.
    EXPECT_EQ(std::string(r.serverName), std::string(64, 'S'));
    EXPECT_STREQ(r.serverType, "TYPE");
    EXPECT_EQ(r.serverVer, 6);
    EXPECT_EQ(r.serverSubLev, 4);
    EXPECT_EQ(r.agentFSNameMax, 1024u);
    EXPECT_EQ(r.agentDirDelimiter, '/');
    EXPECT_EQ(r.useFsName, 1u);
    EXPECT_EQ(memcmp(r.funcMap, map, 16), 0);
    EXPECT_EQ(r.serverCharSet, 22);
    EXPECT_STREQ(r.machineName, "machine");
    // No text was put into the verb for this field; the parser has to write an empty string and
    // not leave the 0x55 bytes standing.
    EXPECT_STREQ(r.owner, "");
    EXPECT_EQ(r.authentication, 1u);
    EXPECT_EQ(Bytes(r.isSupported, r.isSupported + 4), hex("01020304"));
    EXPECT_STREQ(r.SAType, "SATYPE");
    EXPECT_EQ(r.SASubLev, 7);
    EXPECT_EQ(r.agentBuild, 30);
    EXPECT_EQ(r.agentMod, 3);
}

TEST(C2CVerbParse, MalformedVerbsAreRefusedAndOutputsKept) {
    // A text descriptor that points past the end of the verb.
    Bytes outside = VerbBuilder(0x10500, 208).u16(22, 0).u16(24, 40).bytes();
    diIdentifyResp_t r;
    memset(&r, 0x55, sizeof r);
    EXPECT_EQ(iccuUnpackIdentifyResp(outside.data(), &r), C2C_RC_PROTOCOL);
    // The version comes before the bad descriptor in the verb, yet it must stay unwritten:
    // descriptors have to be checked before the first output is stored.
    EXPECT_EQ(r.version, 0x55);

    // A verb shorter than its fixed part.
    Bytes shortVerb = VerbBuilder(0x10500, 100).bytes();
    EXPECT_EQ(iccuUnpackIdentifyResp(shortVerb.data(), &r), C2C_RC_PROTOCOL);

    // Another verb where one was expected, and no verb at all.
    Bytes ping = vudpeer::C2CPeer::ping();
    uint8_t vote = 9;
    int reason = 9;
    EXPECT_EQ(iccuUnpackEndTxn(ping.data(), &vote, &reason), C2C_RC_BAD_VERB);
    EXPECT_EQ(vote, 9);
    EXPECT_EQ(iccuUnpackEndTxn(nullptr, &vote, &reason), C2C_RC_BAD_VERB);
    EXPECT_EQ(iccuUnpackIdentifyResp(nullptr, &r), C2C_RC_BAD_VERB);
    // With null outputs as well, these calls return normally only if the parser looks at the verb
    // before it touches an output.
    EXPECT_EQ(iccuUnpackAuthResultEx(nullptr, nullptr, nullptr, nullptr, nullptr),
              C2C_RC_BAD_VERB);
    EXPECT_EQ(iccuUnpackSignOnResp(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr),
              C2C_RC_BAD_VERB);
    // The same order for a verb of the wrong kind: its code has to be rejected before the null
    // outputs are used.
    EXPECT_EQ(iccuUnPackSignOnAuthEx(ping.data(), nullptr, nullptr, nullptr, nullptr),
              C2C_RC_BAD_VERB);
}

TEST(C2CVerbParse, SignOnAuthExMessagesMustFitTheirBuffers) {
    Bytes v = VerbBuilder(0x14000, 38).var(14, Bytes(16, 0xAB)).var(18, Bytes(4, 0xCD)).bytes();
    uint8_t node[16], user[8];
    // The lengths work in both directions. On entry they give the room in the buffers, and on
    // success they are replaced by the sizes of the messages, here 16 and 4.
    uint16_t nodeLen = sizeof node, userLen = sizeof user;
    ASSERT_EQ(iccuUnPackSignOnAuthEx(v.data(), node, &nodeLen, user, &userLen), 0);
    EXPECT_EQ(nodeLen, 16);
    EXPECT_EQ(userLen, 4);
    EXPECT_EQ(user[3], 0xCD);
    // One byte less than the message needs. Both lengths are set again because the successful call
    // above replaced the room with message sizes.
    nodeLen = 15;
    userLen = 8;
    EXPECT_EQ(iccuUnPackSignOnAuthEx(v.data(), node, &nodeLen, user, &userLen), C2C_RC_PROTOCOL);
    // A refused call leaves the caller's length as it was and does not report the size that would
    // have been needed.
    EXPECT_EQ(nodeLen, 15);
}

TEST(C2CVerbParse, SignOnAuthResultAndEndTxn) {
    Bytes so = VerbBuilder(0x10700, 46)
                   .var(14, ucs2("Linux86"))
                   .u16(18, 61)
                   .u8(20, 1)
                   .u8(25, 6)
                   .u16(26, 0x0102)
                   .u8(28, 1)
                   .bytes();
    char platform[C2C_TEXT_OUT_SIZE];
    uint16_t result = 0, authority = 0;
    uint8_t reg = 0, comp = 9, enc = 9, arch = 9, back = 9, disaster = 0;
    int unicode = 0;
    ASSERT_EQ(iccuUnpackSignOnResp(so.data(), platform, &result, &reg, &comp, &enc, &arch, &back,
                                   &disaster, &authority, &unicode),
              0);
    EXPECT_STREQ(platform, "Linux86");
    EXPECT_EQ(result, 61);
    EXPECT_EQ(reg, 1);
    EXPECT_EQ(disaster, 6);
    EXPECT_EQ(authority, 0x0102);
    EXPECT_EQ(unicode, 1);

    Bytes ar = VerbBuilder(0x14100, 46).raw(14, hex("07EA0C11080910")).u8(28, 0).u8(29, 137).bytes();
    nfDate node{}, user{};
    uint8_t rn = 9, ru = 9;
    ASSERT_EQ(iccuUnpackAuthResultEx(ar.data(), &node, &user, &rn, &ru), 0);
    // The seconds are the last of the seven date bytes, at byte 20, so this also pins the width of
    // the fields before them.
    EXPECT_EQ(node.second, 0x10);
    EXPECT_EQ(rn, 0);
    EXPECT_EQ(ru, 137);

    Bytes et = vudpeer::C2CPeer::endTxn(2, 0x4321);
    uint8_t vote = 0;
    int reason = 0;
    ASSERT_EQ(iccuUnpackEndTxn(et.data(), &vote, &reason), 0);
    EXPECT_EQ(vote, 2);
    EXPECT_EQ(reason, 0x4321);
}

TEST(C2CVerbParse, BackupAndRestoreResponses) {
    Bytes br = VerbBuilder(0x12600, 66)
                   .var(14, ucs2("/fs"))
                   .var(22, ucs2("file"))
                   .u64(26, 0x100000002ULL)
                   .u8(34, 2)
                   .u16(35, 0xFFFE)
                   .u8(37, 4)
                   .var(38, ucs2("later"))
                   .bytes();
    // The hl buffer starts full of 'x' because the verb has no text for it; the check for "" below
    // passes only if the parser writes the terminator itself.
    std::vector<char> fs(C2C_TEXT_OUT_SIZE), hl(C2C_TEXT_OUT_SIZE, 'x'), ll(C2C_TEXT_OUT_SIZE),
        reopen(C2C_TEXT_OUT_SIZE);
    uint64_t size = 0;
    uint8_t type = 0, msgType = 0;
    short rc = 0;
    ASSERT_EQ(iccuUnpackDiBackupResp(br.data(), fs.data(), hl.data(), ll.data(), &size, &type, &rc,
                                     &msgType, reopen.data()),
              0);
    EXPECT_STREQ(fs.data(), "/fs");
    EXPECT_STREQ(hl.data(), "");
    EXPECT_STREQ(ll.data(), "file");
    // Both 32-bit halves are non-zero and different, so a size cut to 32 bits or assembled in the
    // wrong order fails.
    EXPECT_EQ(size, 0x100000002ULL);
    EXPECT_EQ(type, 2);
    // The field is signed: 0xFFFE on the wire has to come out as -2 and not as 65534.
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(msgType, 4);
    EXPECT_STREQ(reopen.data(), "later");

    // The file-space id is the whole 32-bit field.
    Bytes rr = VerbBuilder(0x11A00, 73)
                   .u32(14, 70000)
                   .var(30, ucs2("/dest/hl"))
                   .u32(38, 1)
                   .u32(42, 2)
                   .u16(46, 3)
                   .u16(48, 4)
                   .u16(55, 5)
                   .var(57, ucs2("generic"))
                   .bytes();
    uint32_t fsID = 0, hi = 0, lo = 0;
    uint16_t rtype = 0, group = 0;
    std::vector<char> t1(C2C_TEXT_OUT_SIZE), t2(C2C_TEXT_OUT_SIZE), t3(C2C_TEXT_OUT_SIZE),
        t4(C2C_TEXT_OUT_SIZE), t5(C2C_TEXT_OUT_SIZE), t6(C2C_TEXT_OUT_SIZE), t7(C2C_TEXT_OUT_SIZE);
    ASSERT_EQ(iccuUnpackDiRestoreResp(rr.data(), &fsID, t1.data(), t2.data(), t3.data(), t4.data(),
                                      t5.data(), &hi, &lo, &rtype, &rc, &msgType, t6.data(), &group,
                                      t7.data()),
              0);
    // 70000 does not fit 16 bits; a parser that read only the low half would return 4464.
    EXPECT_EQ(fsID, 70000u);
    EXPECT_STREQ(t4.data(), "/dest/hl");
    EXPECT_EQ(hi, 1u);
    EXPECT_EQ(lo, 2u);
    EXPECT_EQ(rtype, 3);
    EXPECT_EQ(rc, 4);
    EXPECT_EQ(group, 5);
    EXPECT_STREQ(t7.data(), "generic");

    // The default event-log destination is read from the area at 54.
    Bytes bs = VerbBuilder(0x11800, 54).u8(14, 2).u8(24, 1).var(25, ucs2("/ev")).u8(30, 1).bytes();
    uint8_t replace = 0, u8s[8] = {};
    // inc starts at 9 because the verb holds 0 for it, which proves that the parser stores the
    // zero.
    int i1 = 0, i2 = 0, arDel = 0, inc = 9, del = 0;
    std::vector<char> dest(C2C_TEXT_OUT_SIZE);
    ASSERT_EQ(iccuUnpackDiBeginRestoreResp(bs.data(), &replace, &u8s[0], &u8s[1], &i1, &i2,
                                           &u8s[2], &u8s[3], &u8s[4], &u8s[5], &u8s[6], &arDel,
                                           dest.data(), &inc, &del),
              0);
    EXPECT_EQ(replace, 2);
    EXPECT_EQ(arDel, 1);
    EXPECT_STREQ(dest.data(), "/ev");
    EXPECT_EQ(inc, 0);
    EXPECT_EQ(del, 1);
}

// Builds the part that the statistics tests share: a verb with 502 fixed bytes, some counters, two
// texts and the number of mini statistics at byte 87. It does not write the mini entries
// themselves, so a test passing a non-zero number adds them or expects a refusal. The builder is
// returned by value for further fields to be added.
VerbBuilder statsVerb(uint32_t numMini) {
    VerbBuilder b(0x13A00, 502);
    b.u8(14, 7).u32(19, 10).u32(23, 9).u32(27, 1).u32(31, 0).u64(42, 0x1122334455667788ULL);
    b.var(74, ucs2("last error")).var(78, ucs2("running")).u32(87, numMini);
    b.u64(107, 500).u64(115, 1000).u32(123, 50).u8(188, 4);
    return b;
}

TEST(C2CVerbParse, StatsNewWithoutJournalOrStorageAgent) {
    // The journal name and the first storage-agent counter are present, but the flag bytes at 131
    // and 136 stay zero. The parser must go by the flags and leave the caller's values alone.
    Bytes v = statsVerb(0).var(132, ucs2("/journaled")).u64(137, 99).bytes();
    auto *s = new diStatsNew_t{};
    snprintf(s->journaledFs, sizeof s->journaledFs, "unchanged");
    s->VsAgntBytesSent = 7;
    miniStatList mini[1];
    mini[0].taskletId = 77;
    ASSERT_EQ(iccuUnpackDiStatsNew(v.data(), s, mini, 1), 0);
    EXPECT_EQ(s->funcType, 7);
    EXPECT_EQ(s->objectsExamined, 10u);
    EXPECT_EQ(s->objectsCompleted, 9u);
    EXPECT_EQ(s->transferRate, 0x1122334455667788ULL);
    EXPECT_STREQ(s->lastErrMsg, "last error");
    EXPECT_STREQ(s->statusMsg, "running");
    EXPECT_EQ(s->preCompressBytes, 1000u);
    EXPECT_EQ(s->tsType, 4);
    EXPECT_STREQ(s->journaledFs, "unchanged");
    EXPECT_EQ(s->VsAgntBytesSent, 7u);
    // With a count of 0 the array must not be touched, even though there is room for one entry.
    EXPECT_EQ(mini[0].taskletId, 77u);
    delete s;
}

TEST(C2CVerbParse, StatsNewJournalStorageAgentAndMiniStatistics) {
    VerbBuilder b = statsVerb(2);
    // The flags at 131 and 136 switch on the journal name and the storage-agent counters, which
    // are 64-bit values starting at 137.
    b.u8(131, 1).var(132, ucs2("/journaled")).u8(136, 1).u64(137, 1).u64(161, 4);
    for (uint32_t n = 0; n < 2; n++) {
        // The entries are 34 bytes each and lie inside the fixed part from byte 230: the first at
        // 230, the second at 264. Only their texts go to the variable area.
        uint32_t e = 230 + 34 * n;
        b.u32(e, 100 + n).u64(e + 4, 0x200000000ULL + n).var(e + 12, ucs2("first" + std::to_string(n)));
        b.var(e + 24, ucs2(std::string(1500, 'f'))).u32(e + 28, 5).u8(e + 32, 1).u8(e + 33, 2);
    }
    Bytes v = b.bytes();
    auto *s = new diStatsNew_t{};
    auto *mini = new miniStatList[2]{};
    ASSERT_EQ(iccuUnpackDiStatsNew(v.data(), s, mini, 2), 0);
    EXPECT_STREQ(s->journaledFs, "/journaled");
    EXPECT_EQ(s->VsAgntBytesSent, 1u);
    EXPECT_EQ(s->VsAgntDataBytesRecv, 4u);
    EXPECT_EQ(s->numMiniStat, 2u);
    EXPECT_EQ(mini[1].taskletId, 101u);
    // A count above 32 bits in the second entry checks both the entry stride and the full width of
    // the field.
    EXPECT_EQ(mini[1].count, 0x200000001ULL);
    EXPECT_STREQ(mini[1].text1, "first1");
    EXPECT_EQ(strlen(mini[0].text4), 1024u) << "the fourth text is written to 1025 bytes";
    EXPECT_EQ(mini[0].byte2, 2);
    delete[] mini;
    delete s;
}

TEST(C2CVerbParse, StatsNewRefusesMoreMiniStatisticsThanFit) {
    auto *s = new diStatsNew_t{};
    auto *mini = new miniStatList[9]{};
    // More than the verb holds before its variable area, and more than the caller's array.
    for (auto [count, room] : {std::pair{9u, 9u}, {3u, 2u}, {0x7FFFFFFFu, 9u}}) {
        SCOPED_TRACE(count);
        Bytes v = statsVerb(count).bytes();
        s->objectsExamined = 0;
        EXPECT_EQ(iccuUnpackDiStatsNew(v.data(), s, mini, room), C2C_RC_PROTOCOL);
        // The verb carries 10 here, so a value still at 0 shows that the count was checked before
        // any of the statistics were stored.
        EXPECT_EQ(s->objectsExamined, 0u);
    }
    delete[] mini;
    delete s;
}

} // namespace
