// Formatting messages with their inserts: printf and structured bodies, char
// and wide output, and the starred-out text of a message.
#include "messages/tests/nls_fixture.h"

#include "messages/message_format.h"

#include <cstring>

namespace {

class FormatTest : public NlsFixture {
protected:
    void SetUp() override {
        NlsFixture::SetUp();
        compileEnglish();
        ASSERT_EQ(init(), 0);
    }

    template <typename... Args> static std::string fmt(unsigned number, Args... args) {
        char *t = nullptr;
        nlMessage(&t, number, args...);
        std::string s = t ? t : "<none>";
        if (t)
            vudFree(t, __FILE_NAME__, __LINE__);
        return s;
    }

    template <typename... Args> static std::wstring wfmt(unsigned number, Args... args) {
        wchar_t *t = nullptr;
        nlMessage(&t, number, args...);
        std::wstring s = t ? t : L"<none>";
        if (t)
            vudFree(t, __FILE_NAME__, __LINE__);
        return s;
    }

    static std::string starred(unsigned number, int english = 0) {
        char out[512] = "untouched";
        nlapimsg(number, out, english, sizeof out);
        return out;
    }
};

TEST_F(FormatTest, PrintfBodyAndPrefixBySeverity) {
    EXPECT_EQ(fmt(11, 3), "QRM0011E 3 files\n");
    EXPECT_EQ(fmt(10, "/data", 97), "QRM0010W Disk /data is 97% full.\n");
    EXPECT_EQ(fmt(12), "plain text without prefix\n");
    EXPECT_EQ(fmt(15, 4), "Log only 4\n");
    EXPECT_EQ(fmt(4242), "<none>");
}

TEST_F(FormatTest, StructuredInsertsFollowTheOrderBytes) {
    // Arguments in definition order (name, size); the text puts the size first.
    EXPECT_EQ(fmt(20, "f.txt", 42), "QRM0020I Wrote 42 bytes to f.txt.\n");
    // Star arguments come before the value; 64-bit values are taken whole.
    EXPECT_EQ(fmt(24, 12345678901234LL, 3, "abcdef"), "QRM0024I big=12345678901234 s=abc\n");
    // A conversion that does not fit its descriptor prints nothing, but its
    // argument is still taken so that the next insert gets its own.
    EXPECT_EQ(fmt(25, "a string", 7), "QRM0025I a= b=7\n");
    // An order byte out of range leaves only the prefix.
    EXPECT_EQ(fmt(26, "x", "y"), "QRM0026I ");
}

TEST_F(FormatTest, WideStringInsertInCharOutput) {
    // A character the locale cannot show becomes "_".
    const wchar_t name[] = {L'a', 0x4E2D, L'b', 0};
    EXPECT_EQ(fmt(21, name), "QRM0021I Name: a_b\n");
    EXPECT_EQ(fmt(21, L"plain"), "QRM0021I Name: plain\n");
}

TEST_F(FormatTest, WideOutput) {
    EXPECT_EQ(wfmt(22, 6, L"ab"), L"[ab    ]");
    EXPECT_EQ(wfmt(23, 6, L"ab"), L"[    ab]");
    // A string longer than the width is not cut.
    EXPECT_EQ(wfmt(23, 2, L"abcdef"), L"[abcdef]");
    EXPECT_EQ(wfmt(20, "f.txt", 42), L"QRM0020I Wrote 42 bytes to f.txt.\n");
    EXPECT_EQ(wfmt(11, 3), L"QRM0011E 3 files\n");
    EXPECT_EQ(wfmt(12), L"plain text without prefix\n");
    wchar_t *t = nullptr;
    EXPECT_EQ(nlsprintf(&t, 11, 3), 17);
    vudFree(t, __FILE_NAME__, __LINE__);
}

TEST_F(FormatTest, StarredText) {
    EXPECT_EQ(starred(10), "QRM0010W Disk * is *%% full.\n");
    EXPECT_EQ(starred(20), "QRM0020I Wrote * bytes to *.\n");
    EXPECT_EQ(starred(12), "plain text without prefix\n");
    EXPECT_EQ(starred(4242), "untouched");
    EXPECT_EQ(starred(1, 1), "QRM0001I one\n");
    EXPECT_EQ(nlsGlobalObject.englishOnly, 0);
}

static int orderInsertInto(char *out, size_t size, const char *body, size_t len, ...) {
    va_list ap;
    va_start(ap, len);
    int n = nlsGlobalObject.nlOrderInsert(out, size, body, len, &ap);
    va_end(ap);
    return n;
}

TEST_F(FormatTest, ArrayOutputIsBounded) {
    static const char body[] = "\x01%s and %d";
    char out[8];
    EXPECT_EQ(orderInsertInto(out, sizeof out, body, sizeof body - 1, "abcdef", 12), 7);
    EXPECT_STREQ(out, "abcdef ");
}

TEST(FormatBuffer, GrowsInStepsAndConverts) {
    nlsCharBuffer buf;
    ASSERT_NE(buf.text(), nullptr);
    std::string big(10000, 'x');
    EXPECT_EQ(buf.addToBuffer(big.c_str(), 0), 0);
    EXPECT_EQ(buf.addToBuffer("abcdef", 3), 0);
    EXPECT_EQ(buf.getMsgLen(), 10003u);
    EXPECT_EQ(std::string(buf.text()), big + "abc");
    EXPECT_EQ(buf.isChar(), 1);

    nlsWcharBuffer wbuf;
    EXPECT_EQ(wbuf.isChar(), 0);
    wbuf.addToBuffer("ab", 0);
    wbuf.addToBuffer(L"cd", 0);
    EXPECT_EQ(std::wstring(wbuf.text()), L"abcd");
    EXPECT_EQ(wbuf.getMsgLen(), 4 * sizeof(wchar_t));
    EXPECT_TRUE(wbuf.checkBuffer(20000));
    EXPECT_EQ(std::wstring(wbuf.text()), L"abcd");
}

} // namespace
