// The shared field encoding: building verbs byte by byte, reading them back,
// refusing fields that leave the verb, character sets, wildcards and paths.
#include <gtest/gtest.h>

#include <cstring>
#include <clocale>
#include <functional>
#include <iconv.h>
#include <string>
#include <vector>

#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"
#include "session/code_set.h"
#include "session/session_object.h"
#include "verbs/tests/verb_fixtures.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns a session without a verb link, enough for the field functions. An ASSERT that fails leaves
// the test early, and the destructor still deletes the session. The pools are set up before the
// session is created.
class Session {
public:
    Session() {
        mpPoolInit();
        s = new_SessionObject(nullptr, 0);
    }
    ~Session() { delete_SessionObject(s); }
    Sess_o *s = nullptr;
};

using verbtest::shortVerb;

// The plain C locale for the life of the object (other tests of this
// program may have chosen another one).
class CLocale {
public:
    // setlocale returns a pointer to storage that a later call may overwrite. The name is
    // therefore copied into saved_ in the initializer, before the body switches to "C".
    CLocale() : saved_(setlocale(LC_ALL, nullptr)) { setlocale(LC_ALL, "C"); }
    ~CLocale() { setlocale(LC_ALL, saved_.c_str()); }

private:
    std::string saved_;
};

// The field readers report a refusal by throwing an int. This turns the throw into a value that
// EXPECT_EQ can compare, with 0 for a call that returned normally. Exceptions of another type pass
// through.
int rcOf(const std::function<void()> &f) {
    try {
        f();
    } catch (int rc) {
        return rc;
    }
    return 0;
}

TEST(VerbFields, BuilderLaysOutFixedAndVariableFields) {
    Session sess;
    uint8_t verb[64];
    // Old bytes in the buffer must not show up in the verb: expected has 0 at bytes 5 to 7, which
    // no call here sets.
    memset(verb, 0xEE, sizeof verb);
    cuVerbBuild_t b;
    // 20 is the length of the fixed part, and so the place where the variable area starts. Each
    // field has a 4-byte descriptor in the fixed part: a 16-bit offset from the start of that
    // area, then a 16-bit length.
    cuBuildBegin(&b, verb, 20, sizeof verb);
    verb[4] = 7;
    char text[] = "ab*";
    ASSERT_EQ(cuBuildAddText(&b, 8, KIND_PLAIN, ENC_PATTERN, text, sess.s, ctCLSpaceMGT), 0);
    const uint8_t bin[] = {0xDE, 0xAD};
    // The second field starts where the first ended: "ab*" took 3 bytes, so the descriptor at 12
    // reads offset 3, length 2.
    ASSERT_EQ(cuBuildAddBin(&b, 12, bin, 2), 0);
    char empty[] = "";
    // An empty text adds no data, and its descriptor is offset 0, length 0, not the current end of
    // the area, which would be 5.
    ASSERT_EQ(cuBuildAddText(&b, 16, KIND_PLAIN, ENC_PLAIN, empty, sess.s, ctCLSpaceMGT), 0);
    // 20 fixed bytes + 3 + 2 = 25, which is the 0x19 in the length field of the short header.
    EXPECT_EQ(cuBuildEnd(&b, vc::OpenReg), 25u);
    const Bytes expected = {0x00, 0x19, 0xDD, 0xA5, 0x07, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x03, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00,
                            0x00, 0x00, 'a',  'b',  0x18, 0xDE, 0xAD};
    EXPECT_EQ(Bytes(verb, verb + 25), expected);
    EXPECT_EQ(verb[25], 0xEE); // nothing written past the verb

    // Extended header for codes of 0x100 and above.
    cuBuildBegin(&b, verb, 20, sizeof verb);
    // The extended header takes up bytes 0 to 11, so 12 is the first place a descriptor can stand.
    // The total of 20 + 2 = 22 appears as 0x16 in byte 11.
    ASSERT_EQ(cuBuildAddBin(&b, 12, bin, 2), 0);
    EXPECT_EQ(cuBuildEnd(&b, vc::ObjRtrvEnhanced), 22u);
    const Bytes ext = {0x00, 0x00, 0x08, 0xA5, 0x00, 0x02, 0xF4, 0x00, 0x00, 0x00, 0x00,
                       0x16, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0xDE, 0xAD};
    EXPECT_EQ(Bytes(verb, verb + 22), ext);
}

TEST(VerbFields, BuilderRefusesWhatDoesNotFit) {
    std::vector<uint8_t> buffer(0x20000);
    cuVerbBuild_t b;
    // A fixed part of 8 in a buffer of 40 leaves 32 bytes for data. The refused 33 bytes use up
    // none of it, so 32 still fit right after.
    cuBuildBegin(&b, buffer.data(), 8, 40);
    Bytes big(33, 1);
    EXPECT_EQ(cuBuildAddBin(&b, 4, big.data(), 33), CU_RC_TOO_BIG); // past the buffer
    EXPECT_EQ(cuBuildAddBin(&b, 4, big.data(), 32), 0);
    cuBuildBegin(&b, buffer.data(), 8, static_cast<uint32_t>(buffer.size()));
    Bytes huge(0x10000, 2);
    // The buffer of 0x20000 bytes has room for this one. The limit is the 16-bit length in the
    // descriptor, which ends at 0xFFFF.
    EXPECT_EQ(cuBuildAddBin(&b, 4, huge.data(), 0x10000), CU_RC_TOO_BIG); // past a u16
    EXPECT_EQ(cuBuildAddBin(&b, 4, huge.data(), 0xFFFF), 0);
    // 8 + 0xFFFF = 0x10007 does not fit the 16-bit length of a short header, so the result is 0.
    // The 32-bit length of an extended header holds it, and the same build can be ended again that
    // way.
    EXPECT_EQ(cuBuildEnd(&b, vc::PSQry), 0u); // a short verb over 0xFFFF bytes
    EXPECT_EQ(cuBuildEnd(&b, vc::ObjRtrvEnhanced), 8u + 0xFFFF);
}

TEST(VerbFields, FixedFieldsAreReadOnlyInsideTheVerb) {
    // A verb of 6 bytes, 0 to 5. One byte at 6, two at 5 or four at 4 would each reach past the
    // end, while two at 4 just fit.
    Bytes v = shortVerb(0x13, {1, 0x0E});
    EXPECT_EQ(cuGetU8(v.data(), 4), 1);
    EXPECT_EQ(cuGetU8(v.data(), 5), 0x0E);
    EXPECT_EQ(cuGetU16(v.data(), 4), 0x010E);
    EXPECT_EQ(rcOf([&] { cuGetU8(v.data(), 6); }), 136);
    EXPECT_EQ(rcOf([&] { cuGetU16(v.data(), 5); }), 136);
    EXPECT_EQ(rcOf([&] { cuGetU32(v.data(), 4); }), 136);
    // The third argument is the least length accepted: 6 equals the length of this verb and
    // passes, 7 is refused.
    EXPECT_EQ(rcOf([&] { cuCheckVerbCode(v.data(), vc::EndTxn, 6); }), 0);
    EXPECT_EQ(rcOf([&] { cuCheckVerbCode(v.data(), vc::EndTxn, 7); }), 136);
    EXPECT_EQ(rcOf([&] { cuCheckVerbCode(v.data(), vc::ConfirmResp); }), 136);
    Bytes e = {0, 0, 8, 0xA5, 0, 0, 0x06, 0, 0, 0, 0, 20, 0, 0, 0, 1, 0, 0, 0, 2};
    EXPECT_EQ(cuGetVerbCode(e.data()), vc::DistDedupChunk);
    // The two halves of a 64-bit value are named by separate offsets, the high one first: 1 at 12
    // and 2 at 16 give 0x100000002. A low half at 17 would need byte 20 of a 20-byte verb.
    EXPECT_EQ(cuGetU64(e.data(), 12, 16), 0x100000002ull);
    EXPECT_EQ(rcOf([&] { cuGetU64(e.data(), 12, 17); }), 136);
}

TEST(VerbFields, VariableFieldValidation) {
    // Variable area at 8, data length 4.
    Bytes v = shortVerb(0xA1, {0, 0, 0, 0, 'w', 'x', 'y', 'z'});
    // A field is valid when offset + length is at most 4. The two cases with 0xFFFF would pass if
    // the sum were kept in 16 bits: 0xFFFF + 2 wraps round to 1.
    struct {
        uint16_t offset, length;
        int valid;
    } cases[] = {
        {0, 4, 1}, {0, 0, 1},      {4, 0, 1}, // empty at the very end
        {1, 3, 1}, {1, 4, 0},                 // offset inside, end beyond
        {5, 0, 0}, {0xFFFF, 2, 0}, {2, 0xFFFF, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "," << c.length);
        v[4] = static_cast<uint8_t>(c.offset >> 8);
        v[5] = static_cast<uint8_t>(c.offset);
        v[6] = static_cast<uint8_t>(c.length >> 8);
        v[7] = static_cast<uint8_t>(c.length);
        EXPECT_EQ(cuIsValidVcharFunc(v.data(), v.data() + 4, v.data() + 8), c.valid);
        uint8_t out[16];
        int rc = rcOf([&] { cuVchar2Mem(v.data(), v.data() + 4, v.data() + 8, out, 16, "f"); });
        // cuVchar2Mem skips a field of length 0 without judging its offset, so {5, 0} gives 0
        // here. cuGetVcharData below refuses the same descriptor with 136.
        EXPECT_EQ(rc, c.valid || c.length == 0 ? 0 : 136);
        uint16_t len = 0;
        rc = rcOf([&] { cuGetVcharData(v.data(), 4, 8, &len); });
        EXPECT_EQ(rc, c.valid ? 0 : 136);
    }
    // A variable area that begins behind the verb.
    v[4] = v[5] = v[6] = v[7] = 0;
    EXPECT_EQ(cuIsValidVcharFunc(v.data(), v.data() + 4, v.data() + 13), 0);
    // The verb is 12 bytes long, so an area starting at 12 is empty but still allowed for a field
    // of offset 0, length 0. An area that starts at the header is refused.
    EXPECT_EQ(cuIsValidVcharFunc(v.data(), v.data() + 4, v.data() + 12), 1);
    EXPECT_EQ(cuIsValidVcharFunc(v.data(), v.data() + 4, v.data()), 0);
}

TEST(VerbFields, TextExtractionNeedsRoomForTheTerminator) {
    Session sess;
    Bytes v = shortVerb(0xDD, {0, 0, 0, 5, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'});
    char out[8];
    // "hello" needs 5 characters and a terminator, so a room of 6 just suffices. With 5 the call
    // fails and does not cut the text short.
    EXPECT_EQ(rcOf([&] {
                  cuExtractVchar(KIND_PLAIN, v.data(), v.data() + 4, v.data() + 12, out, 6, sess.s,
                                 0, ctCLSpaceMGT, "verifier");
              }),
              0);
    EXPECT_STREQ(out, "hello");
    EXPECT_EQ(rcOf([&] {
                  cuExtractVchar(KIND_PLAIN, v.data(), v.data() + 4, v.data() + 12, out, 5, sess.s,
                                 0, ctCLSpaceMGT, "verifier");
              }),
              136);
    wchar_t wide[8];
    // For wide output the room is counted in characters, not bytes: 6 is again enough for five
    // letters and the terminator.
    EXPECT_EQ(rcOf([&] {
                  cuExtractVcharFunc(KIND_PLAIN, v.data(), v.data() + 4, v.data() + 12, wide, 6,
                                     sess.s, 0, ctCLSpaceMGT, "verifier", "t", 1);
              }),
              0);
    EXPECT_EQ(std::wstring(wide), L"hello");
    // Past the end.
    v[7] = 6;
    // The field now claims bytes 12 to 17 of a 17-byte verb. The output room of 8 would be enough,
    // so the refusal comes from the end of the verb.
    EXPECT_EQ(rcOf([&] {
                  cuExtractVchar(KIND_PLAIN, v.data(), v.data() + 4, v.data() + 12, out, 8, sess.s,
                                 0, ctCLSpaceMGT, "verifier");
              }),
              136);
    uint8_t bytes[4];
    EXPECT_EQ(rcOf([&] { cuVchar2Mem(v.data(), v.data() + 8, v.data() + 12, bytes, 4, "c"); }),
              0); // an empty field is not looked at
    v[7] = 5;
    // With no output buffer and a room of 0 the call copies nothing and returns 0, although the
    // field holds 5 bytes. A real buffer that is too small gives 136.
    EXPECT_EQ(cuVchar2Mem(v.data(), v.data() + 4, v.data() + 12, nullptr, 0, "v"), 0u);
    EXPECT_EQ(rcOf([&] { cuVchar2Mem(v.data(), v.data() + 4, v.data() + 12, bytes, 4, "v"); }),
              136);
}

TEST(VerbFields, Ucs2Extraction) {
    CLocale c;
    // The descriptor counts bytes, so length 6 means three big-endian characters of two bytes
    // each. v[11] is the low byte of the middle one, which the steps below change.
    Bytes v = shortVerb(0xA1, {0, 0, 0, 6, 0x00, 'a', 0x00, 0xE9, 0x00, 'z'});
    char out[8];
    // The local form here is plain ASCII: a character beyond it does not
    // convert.
    EXPECT_EQ(rcOf([&] { cuExtractUCS(v.data(), v.data() + 4, v.data() + 8, out, 8, "u"); }), 136);
    v[11] = 'b';
    ASSERT_EQ(rcOf([&] { cuExtractUCS(v.data(), v.data() + 4, v.data() + 8, out, 8, "u"); }), 0);
    EXPECT_STREQ(out, "abz");
    v[11] = 0xE9;
    wchar_t wide[4];
    // Wide output takes the accented letter that the local form refused. Three characters and the
    // terminator need a room of 4, and 3 is too little.
    ASSERT_EQ(rcOf([&] { cuExtractUCS(v.data(), v.data() + 4, v.data() + 8, wide, 4, "u"); }), 0);
    EXPECT_EQ(std::wstring(wide), L"a\u00E9z");
    EXPECT_EQ(rcOf([&] { cuExtractUCS(v.data(), v.data() + 4, v.data() + 8, wide, 3, "u"); }), 136);
    v[7] = 8; // beyond the verb
    EXPECT_EQ(rcOf([&] { cuExtractUCS(v.data(), v.data() + 4, v.data() + 8, wide, 8, "u"); }), 136);
}

TEST(VerbFields, InsertEncodesWildcards) {
    Session sess;
    struct {
        const char *text;
        encode_t encoding;
        // The wire text for "a?b*" is written as two literals because b is a hex digit: in one
        // literal it would be read as part of the \x19 escape.
        const char *wire;
    } cases[] = {
        {"*.txt", ENC_PATTERN, "\x18.txt"},
        {"*.txt", ENC_PLAIN, "*.txt"},
        {"*.txt", ENC_SELECTIVE, "*.txt"},
        {"/home/*", ENC_SELECTIVE, "/home/\x18"},
        {"/a/*/", ENC_SELECTIVE, "/a/\x18/"},
        {"*", ENC_SELECTIVE, "\x18"},
        {"a?b*", ENC_PATTERN,
         "a\x19"
         "b\x18"},
        {"a*b", ENC_SELECTIVE, "a*b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char text[32];
        strcpy(text, c.text);
        uint8_t dest[32] = {};
        // A starting value that no case expects shows that the call itself sets the length.
        uint32_t length = 99;
        EXPECT_EQ(
            cuInsertVerb(KIND_HL_NAME, c.encoding, text, dest, &length, sess.s, 0, ctCLSpaceMGT, 0),
            0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(dest), length), c.wire);
        // Whatever state the insertion leaves the text in, cuDecode has to give back the wildcards
        // the caller wrote.
        cuDecode(text);
        EXPECT_STREQ(text, c.text);
    }
    char empty[] = "";
    uint8_t dest[4] = {0x55, 0x55, 0x55, 0x55};
    uint32_t length = 7;
    // Kinds 0 to 23 are tried. An empty text must set the length to 0 for each of them and leave
    // the destination alone, hence the 0x55 marks.
    for (uint8_t kind = 0; kind < 24; kind++) {
        cuInsertVerb(kind, ENC_PATTERN, empty, dest, &length, sess.s, 0, ctCLSpaceMGT, 0);
        EXPECT_EQ(length, 0u);
    }
    EXPECT_EQ(dest[0], 0x55);
    wchar_t wide[] = L"/x/*";
    // The four bytes of the result fill dest completely. No terminator is part of it, so the
    // length alone tells where the text ends.
    cuInsertVerb(KIND_HL_NAME, ENC_SELECTIVE, wide, dest, &length, sess.s, 0, ctCLSpaceMGT, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dest), length), "/x/\x18");
}

TEST(VerbFields, CharacterSetsFollowTheKind) {
    Session sess;
    // Attribute 10 holds the server's character set. Which fields follow it depends on the kind,
    // as the checks below show.
    sess.s->sessSetUint8(10, CS_EBCDIC);
    // An owner goes out in the server's EBCDIC, a high-level name stays
    // ASCII; encoded wildcards pass both ways unchanged.
    char owner[] = "Ab1*";
    uint8_t dest[8];
    uint32_t length = 0;
    cuInsertVerb(KIND_OWNER, ENC_PATTERN, owner, dest, &length, sess.s, 0, ctCLSpaceMGT, 0);
    EXPECT_EQ(Bytes(dest, dest + length), (Bytes{0xC1, 0x82, 0xF1, 0x18}));
    char hl[] = "Ab1*";
    cuInsertVerb(KIND_HL_NAME, ENC_PATTERN, hl, dest, &length, sess.s, 0, ctCLSpaceMGT, 0);
    EXPECT_EQ(Bytes(dest, dest + length), (Bytes{'A', 'b', '1', 0x18}));
    EXPECT_EQ(ConversionCheck(KIND_OWNER, sess.s, ctCLSpaceMGT), CS_EBCDIC);
    EXPECT_EQ(ConversionCheck(KIND_LL_NAME, sess.s, ctCLSpaceMGT), CS_ASCII);
    EXPECT_EQ(ConversionCheck(KIND_CLASS_NAME, sess.s, ctCLSpaceMGT), CS_ASCII);
    EXPECT_EQ(GetFieldCS(KIND_FS_NAME, sess.s), CS_EBCDIC);
    // Kind 24 is just past the last known kind and has no character set.
    EXPECT_EQ(GetFieldCS(24, sess.s), 0);

    // Received: an EBCDIC owner comes back as ASCII, converted in the verb.
    Bytes v = shortVerb(0xDD, {0, 0, 0, 4, 0, 0, 0, 0, 0xC1, 0x82, 0xF1, 0x19});
    char out[8];
    ASSERT_EQ(rcOf([&] {
                  cuExtractVchar(KIND_OWNER, v.data(), v.data() + 4, v.data() + 12, out, 8, sess.s,
                                 0, ctCLSpaceMGT, "owner");
              }),
              0);
    EXPECT_STREQ(out, "Ab1\x19");
    // The conversion overwrote the field inside the verb, so a second read of it would start from
    // ASCII bytes, not from what was received.
    EXPECT_EQ(v[12], 'A');
    // The virtual-server form leaves the verb alone.
    Bytes w = shortVerb(0xDD, {0, 0, 0, 2, 0, 0, 0, 0, 0xC1, 0x82});
    vscuExtractVcharFunc(KIND_OWNER, w.data(), w.data() + 4, w.data() + 12, out, 8, 0, CS_EBCDIC, 0,
                         "owner", "t", 1);
    EXPECT_STREQ(out, "Ab");
    EXPECT_EQ(w[12], 0xC1);

    // Pairs other than ASCII and EBCDIC leave the bytes as they are.
    uint8_t bytes[] = {'A', 0x15};
    // Each of these three calls has an unknown set on one side and must change nothing. The EBCDIC
    // to ASCII call after them turns 0x15, the EBCDIC newline, into 0x0A.
    cvtCharSet(CS_ASCII, 0, bytes, 2);
    cvtCharSet(0, CS_EBCDIC, bytes, 2);
    cvtCharSet(CS_EBCDIC, 7, bytes, 2);
    EXPECT_EQ(bytes[0], 'A');
    cvtCharSet(CS_EBCDIC, CS_ASCII, bytes, 2);
    EXPECT_EQ(bytes[1], 0x0A);
}

// On the wire the delimiter between the two names belongs to the end of hl, locally to the start
// of ll. Sending moves it to hl and receiving moves it back. ctCLAPI moves it even if the other
// side has one already, while ctCLSpaceMGT avoids the double.
TEST(VerbFields, SlashHack) {
    struct {
        const char *hl, *ll;
        cliType_t type;
        const char *wireHl, *wireLl;
    } sending[] = {
        {"/home/user", "/f", ctCLSpaceMGT, "/home/user/", "f"},
        {"/home/user/", "/f", ctCLSpaceMGT, "/home/user/", "f"},
        {"/home/user/", "/f", ctCLAPI, "/home/user//", "f"},
        {"", "/f", ctCLSpaceMGT, "/", "f"},
        {"/home", "f", ctCLSpaceMGT, "/home/", "f"}, // no leading delimiter
        {"/home", "", ctCLSpaceMGT, "/home", ""},    // nothing changes
    };
    for (const auto &c : sending) {
        SCOPED_TRACE(std::string(c.hl) + "|" + c.ll);
        char hl[32], llBuf[32];
        strcpy(hl, c.hl);
        strcpy(llBuf, c.ll);
        // The call gets the address of ll so that it can step the pointer past the leading
        // delimiter. hl may grow by one character and needs room for it.
        char *ll = llBuf;
        cuInsertSlashHack(hl, &ll, '/', c.type);
        EXPECT_STREQ(hl, c.wireHl);
        EXPECT_STREQ(ll, c.wireLl);
    }
    char hl[8] = "/a";
    cuInsertSlashHack(hl, nullptr, '/', ctCLSpaceMGT);
    EXPECT_STREQ(hl, "/a");

    struct {
        const char *hl, *ll;
        cliType_t type;
        const char *localHl, *localLl;
    } receiving[] = {
        {"/home/user/", "f", ctCLSpaceMGT, "/home/user", "/f"},
        {"/home/user/", "/f", ctCLSpaceMGT, "/home/user", "/f"},
        {"/home/user/", "/f", ctCLAPI, "/home/user", "//f"},
        {"/home/user", "f", ctCLSpaceMGT, "/home/user", "f"},
        {"", "f", ctCLSpaceMGT, "", "f"},
    };
    // Nothing moves unless hl ends in the delimiter. For ctCLSpaceMGT the way out and back is not
    // exact: "/home/user/" with "/f" goes out as "/home/user/" and "f" and returns as "/home/user"
    // and "/f".
    for (const auto &c : receiving) {
        SCOPED_TRACE(std::string(c.hl) + "|" + c.ll);
        char h[32], l[32];
        strcpy(h, c.hl);
        strcpy(l, c.ll);
        cuExtractSlashHack(h, l, '/', c.type);
        EXPECT_STREQ(h, c.localHl);
        EXPECT_STREQ(l, c.localLl);
    }
}

TEST(VerbFields, UpperCasing) {
    CLocale c;
    // The zeroed spec counts as not case-sensitive, so in the first call the client type alone
    // keeps the text as it is. A null spec or a case-sensitive file system also prevents
    // upper-casing.
    fileSpec_t spec{};
    char text[] = "abc\xC3\xA9z";
    cuUpper(text, ctCLAPI, &spec);
    EXPECT_STREQ(text, "abc\xC3\xA9z");
    cuUpper(text, ctCLSpaceMGT, nullptr);
    EXPECT_STREQ(text, "abc\xC3\xA9z");
    spec.bIsFSCaseSensitive = 1;
    cuUpper(text, ctCLSpaceMGT, &spec);
    EXPECT_STREQ(text, "abc\xC3\xA9z");
    spec.bIsFSCaseSensitive = 0;
    // Only now do all conditions hold. The two bytes C3 A9 are not letters in the C locale and
    // stay unchanged.
    cuUpper(text, ctCLSpaceMGT, &spec);
    EXPECT_STREQ(text, "ABC\xC3\xA9Z");
    char other[] = "x-y";
    vscuUpper(other);
    vscuUpper(nullptr);
    EXPECT_STREQ(other, "X-Y");
}

TEST(VerbFields, PathLengthsAndNames) {
    // Both strings are exactly at their limits, 6000 and 512, which still pass; one character more
    // in either gives 119. A third argument of 1 lets the 6001 characters through.
    std::string hl(6000, 'h'), ll(512, 'l');
    EXPECT_EQ(checkLengthPath(hl.c_str(), ll.c_str(), 0), 0);
    EXPECT_EQ(checkLengthPath((hl + "h").c_str(), ll.c_str(), 0), 119);
    EXPECT_EQ(checkLengthPath(hl.c_str(), (ll + "l").c_str(), 0), 119);
    EXPECT_EQ(checkLengthPath((hl + "h").c_str(), ll.c_str(), 1), 0);

    char name[24];
    EXPECT_STREQ(cuObjTypeName(name, 1), "FILE");
    EXPECT_STREQ(cuObjTypeName(name, 15), "IMAGE VOL EXTENTS");
    EXPECT_STREQ(cuObjTypeName(name, 255), "QRY FILES+DIRS");
    // Codes without a name give "UNKNOWN" in both functions. cuObjTypeName writes into the
    // caller's buffer, whose 24 bytes hold the longest name used here, 17 characters and the
    // terminator.
    EXPECT_STREQ(cuObjTypeName(name, 3), "UNKNOWN");
    EXPECT_STREQ(GetMediaClassName(0x10), "fixed");
    EXPECT_STREQ(GetMediaClassName(0xF0), "unavailable");
    EXPECT_STREQ(GetMediaClassName(0x11), "UNKNOWN");
}

// Wide text goes out in the local form; what has none here, and the tagged
// UCS-2 form this platform cannot make, go out empty.
TEST(VerbFields, WideTextThatCannotTravel) {
    CLocale c;
    Session sess;
    uint8_t dest[16] = {};
    uint32_t length = 9;
    wchar_t plain[] = L"name";
    cuInsertVerb(KIND_PLAIN, ENC_PLAIN, plain, dest, &length, sess.s, 1, ctCLSpaceMGT, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dest), length), "name");
    wchar_t accented[] = L"n\u00E9"; // no local form in the plain C locale
    cuInsertVerb(KIND_PLAIN, ENC_PLAIN, accented, dest, &length, sess.s, 0, ctCLSpaceMGT, 0);
    EXPECT_EQ(length, 0u);
    wchar_t tagged[] = L"name";
    cuInsertVerb(12, ENC_PLAIN, tagged, dest, &length, sess.s, 1, ctCLSpaceMGT, 0);
    EXPECT_EQ(length, 0u);
    // This is the form without a session: the character set is passed directly and the last
    // argument is the Unicode flag. It must give up on the tagged form in the same way.
    cuInsertVerb(12, ENC_PLAIN, tagged, dest, &length, 0, CS_ASCII, 1);
    EXPECT_EQ(length, 0u);
    // The same kind without the Unicode flag travels as local text.
    cuInsertVerb(12, ENC_PLAIN, tagged, dest, &length, sess.s, 0, ctCLSpaceMGT, 0);
    EXPECT_EQ(length, 4u);

    // The field fills bytes 12 to 23 of a 24-byte verb and the output has room for 16 characters.
    // Neither length explains the refusal, so it must come from the tagged form itself.
    Bytes v = shortVerb(0xDD, {0, 0,   0,    12,   0,    0,    0,    0,    0,    'a',
                               0, 'b', 0x01, 0xFF, 0xFE, 0x11, 0xFF, 0xFF, 0xFF, 0xFE});
    wchar_t wide[16];
    EXPECT_EQ(rcOf([&] {
                  cuExtractVcharFunc(12, v.data(), v.data() + 4, v.data() + 12, wide, 16, sess.s, 1,
                                     ctCLSpaceMGT, "tagged", "t", 1);
              }),
              136);
}

// The virtual-server insertion knows only pattern and plain encoding and
// takes the character set it is given.
TEST(VerbFields, VirtualServerInsertion) {
    uint8_t dest[16];
    uint32_t length = 0;
    char selective[] = "/a/*";
    // The session form would send the last star as 0x18, here it stays a star. The name also stays
    // ASCII although EBCDIC is passed in, because the kind decides.
    cuInsertVerb(KIND_HL_NAME, ENC_SELECTIVE, selective, dest, &length, 0, CS_EBCDIC, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dest), length), "/a/*");
    char owner[] = "A*";
    cuInsertVerb(KIND_OWNER, ENC_PATTERN, owner, dest, &length, 0, CS_EBCDIC, 0);
    EXPECT_EQ(Bytes(dest, dest + length), (Bytes{0xC1, 0x18}));
    char cls[] = "A";
    cuInsertVerb(KIND_CLASS_NAME, ENC_PLAIN, cls, dest, &length, 0, CS_EBCDIC, 0);
    EXPECT_EQ(dest[0], 'A');
    // Signed on as administrator, class names follow kind 9.
    char cls2[] = "A";
    cuInsertVerb(KIND_CLASS_NAME, ENC_PLAIN, cls2, dest, &length, 1, CS_EBCDIC, 0);
    EXPECT_EQ(dest[0], 0xC1);
}

// In a proxy-node operation every owner goes out as "*"; signed on as
// administrator, class names take the character set of kind 9.
TEST(VerbFields, SessionAttributesThatChangeFields) {
    Session sess;
    sess.s->sessSetUint8(10, CS_EBCDIC);
    // Attribute 74 switches on the proxy-node operation, so "bob" and "ann" are both replaced by a
    // star before they are encoded.
    sess.s->sessSetBool(74, 1);
    uint8_t verb[64];
    cuVerbBuild_t b;
    cuBuildBegin(&b, verb, 16, sizeof verb);
    char owner[] = "bob", star[] = "*", plainOwner[] = "ann";
    ASSERT_EQ(cuBuildAddText(&b, 4, KIND_OWNER, ENC_PATTERN, owner, sess.s, ctCLSpaceMGT), 0);
    ASSERT_EQ(cuBuildAddText(&b, 8, KIND_OWNER, ENC_PLAIN, star, sess.s, ctCLSpaceMGT), 0);
    ASSERT_EQ(cuBuildAddText(&b, 12, KIND_OWNER, ENC_PLAIN, plainOwner, sess.s, ctCLSpaceMGT), 0);
    ASSERT_EQ(cuBuildEnd(&b, vc::OpenReg), 19u);
    // Pattern-encoded the star is 0x18 (not translated); plain it is the
    // EBCDIC asterisk.
    EXPECT_EQ(Bytes(verb + 4, verb + 16), (Bytes{0, 0, 0, 1, 0, 1, 0, 1, 0, 2, 0, 1}));
    EXPECT_EQ(Bytes(verb + 16, verb + 19), (Bytes{0x18, 0x5C, 0x5C}));
    EXPECT_STREQ(owner, "bob"); // the caller's text is not replaced
    sess.s->sessSetBool(74, 0);

    uint8_t dest[8];
    uint32_t length = 0;
    char cls[] = "A";
    cuInsertVerb(KIND_CLASS_NAME, ENC_PLAIN, cls, dest, &length, sess.s, 0, ctCLSpaceMGT, 0);
    EXPECT_EQ(dest[0], 'A');
    // Attribute 22 marks the administrator sign-on. The server was EBCDIC for the insertion before
    // it too, so this attribute alone turns the A from ASCII into 0xC1.
    sess.s->sessSetUint8(22, 1);
    char cls2[] = "A";
    cuInsertVerb(KIND_CLASS_NAME, ENC_PLAIN, cls2, dest, &length, sess.s, 0, ctCLSpaceMGT, 0);
    EXPECT_EQ(dest[0], 0xC1);
}

// An owner sent to an EBCDIC server is what the system's converter makes of
// it in code page 1047; read back it is the text again.
TEST(VerbFields, OwnerTextAgreesWithTheSystemConverter) {
    iconv_t cd = iconv_open("CP1047", "ISO-8859-1");
    if (cd == (iconv_t)-1)
        GTEST_SKIP() << "no CP1047 converter";
    std::string printable;
    // The 95 printable characters 0x20 to 0x7E. Both code pages use one byte per character, so the
    // converted text has the same size.
    for (int c = 0x20; c < 0x7F; c++)
        printable.push_back(static_cast<char>(c));
    std::string expected(printable.size(), '\0');
    char *in = printable.data(), *out = expected.data();
    size_t inLeft = printable.size(), outLeft = expected.size();
    ASSERT_NE(iconv(cd, &in, &inLeft, &out, &outLeft), (size_t)-1);
    iconv_close(cd);

    Session sess;
    sess.s->sessSetUint8(10, CS_EBCDIC);
    std::vector<uint8_t> verb(256);
    cuVerbBuild_t b;
    cuBuildBegin(&b, verb.data(), 12, static_cast<uint32_t>(verb.size()));
    std::string text = printable;
    // The range contains * and ?, so the encoding has to be plain. Pattern encoding would send
    // them as 0x18 and 0x19, which the system converter knows nothing of.
    ASSERT_EQ(cuBuildAddText(&b, 4, KIND_OWNER, ENC_PLAIN, text.data(), sess.s, ctCLSpaceMGT), 0);
    uint32_t length = cuBuildEnd(&b, vc::OpenReg);
    ASSERT_EQ(length, 12 + printable.size());
    // This comparison has to come before the extraction below, which converts the owner to ASCII
    // inside the verb.
    EXPECT_EQ(std::string(verb.begin() + 12, verb.begin() + length), expected);

    char back[128];
    cuExtractVchar(KIND_OWNER, verb.data(), verb.data() + 4, verb.data() + 12, back, sizeof back,
                   sess.s, 0, ctCLSpaceMGT, "owner");
    EXPECT_EQ(std::string(back), printable);
}

} // namespace
