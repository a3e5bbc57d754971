#include "foundation/xml_utility.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using Tolbe::cXML_Utility;
using Tolbe::cXMLiterator;

namespace {

const std::string kDecl = "<?xml version='1.0' ?>"; // 22 characters

class XmlReader : public ::testing::Test {
protected:
    void SetUp() override {
        char dirTemplate[] = "/tmp/xml_reader_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dirTemplate));
        dir_ = dirTemplate;
    }
    void TearDown() override {
        for (const std::string &f : files_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }

    std::string writeFile(const std::string &content) {
        std::string path = dir_ + "/f" + std::to_string(files_.size()) + ".xml";
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path;
    }

    std::string dir_;
    std::vector<std::string> files_;
};

// The text of the cTextException a parse throws, "" when it succeeds.
std::string parseError(cXML_Utility &doc, const std::string &text, bool fromFile = false,
                       const std::string &path = "") {
    try {
        if (fromFile)
            EXPECT_TRUE(doc.Parse(path));
        else
            EXPECT_TRUE(doc.ParseString(text));
    } catch (const cTextException &e) {
        return e.what();
    }
    return "";
}

std::string stringError(const std::string &text) {
    cXML_Utility doc(0);
    return parseError(doc, text);
}

std::string textOf(const cXML_Utility &h) {
    std::string s;
    h.ReadNodeData(s, "");
    return s;
}

// Checks the tree of the reference example, read from a string or a file.
void expectExampleTree(cXML_Utility &doc) {
    std::string value;
    EXPECT_TRUE(doc.ReadNodeAttribute("a", value, ""));
    EXPECT_EQ("1", value);
    EXPECT_TRUE(doc.ReadNodeAttribute("b", value, ""));
    EXPECT_EQ("2", value);
    std::vector<std::string> texts;
    for (cXMLiterator it(doc, "c"); !it.end(); ++it)
        texts.push_back(textOf(*it));
    EXPECT_EQ((std::vector<std::string>{"x & y", ""}), texts);
    std::string out;
    doc.SaveToString(out);
    EXPECT_EQ(0u, out.find("<?xml version='1.0' encoding='ISO-8859-1' ?>\n<r a=\"1\" b=\"2\">\n"))
        << out;
}

TEST_F(XmlReader, ReadsTheReferenceExampleFromStringAndFile) {
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<r a=\"1\"   b = '2'>\n<c>x &amp; y</c>\n<c/>\n</r>\n";
    cXML_Utility fromString(0);
    ASSERT_EQ("", parseError(fromString, text));
    expectExampleTree(fromString);

    cXML_Utility fromFile(0);
    ASSERT_EQ("", parseError(fromFile, "", true, writeFile(text)));
    expectExampleTree(fromFile);
}

TEST_F(XmlReader, NoRootElement) {
    const std::string empty = "cXML_Utility::Parse(): File is empty!";
    for (const char *content : {"", "  \n\t\n", "text first", "<?xml version='1.0' ?>\n"}) {
        EXPECT_EQ(empty, stringError(content)) << '"' << content << '"';
        cXML_Utility doc(0);
        EXPECT_EQ(empty, parseError(doc, "", true, writeFile(content))) << '"' << content << '"';
    }
    cXML_Utility doc(0);
    EXPECT_EQ("Could not open file \"" + dir_ + "/missing.xml\" eof(0), fail(1), bad(0)\n",
              parseError(doc, "", true, dir_ + "/missing.xml"));
}

// Every error names its position: in string mode the column just after the
// character under the scanner.
TEST(XmlReaderErrors, StringModeTextsAndPositions) {
    struct Case {
        std::string input;
        const char *error;
    };
    const Case cases[] = {
        {"<r/>", "STRINGMODE: 4 - Versioninfo required!"},
        {"<?XML version='1.0' ?><r/>", "STRINGMODE: 7 - Versioninfo required!"},
        {kDecl + "\r<r/>", "1:24 - Unknown charakter \"\r\"\n"},
        {kDecl + "<r>$x</r>", "1:27 - Unknown charakter \"$\"\n"},
        {kDecl + "<r>!x</r>", "1:29 - Should be comment!\n"},
        {kDecl + "<r>!--c--></r>", "STRINGMODE: 29 - New element or data expected!"},
        {kDecl + "<r><!-- c --></r>", "STRINGMODE: 28 - Identifier expected!"},
        {kDecl + "<1r/>", "1:25 - Idents must start with [a-zA-Z_:]\n"},
        {kDecl + "<r><abc", "1:30 - Unexpected end of File! - Ident starts at 1:28\n"},
        {kDecl + "\n<r\n/>", "1:27 - Error in identifier\n"},
        {kDecl + "<r\ta='1'/>", "1:26 - Error in identifier\n"},
        {kDecl + "<r a=\"12", "1:31 - Unexpected end of File! - Attribute starts at 1:30\n"},
        {kDecl + "<r>&apos;</r>", "1:33 - Unknown code \"&apos;\"\n"},
        {kDecl + "<r></r>", "STRINGMODE: 29 - Identifier expected!"},
        {kDecl + "<r a/>", "STRINGMODE: 29 - Equal expected!"},
        {kDecl + "<r a=/>", "STRINGMODE: 30 - String expected!"},
        {kDecl + "<r/=", "STRINGMODE: 27 - Greater expected!"},
        {kDecl + "<r a='1'=>", "STRINGMODE: 33 - Greater expected!"},
        {kDecl + "<r>'x'></r>", "STRINGMODE: 31 - Less expected!"},
        {kDecl + "<r><c/>text<d/></r>", "STRINGMODE: 35 - Less expected!"},
        {kDecl + "<r>x<c/></r>", "STRINGMODE: 30 - Slash expected!"},
        {kDecl + "<r>></r>", "STRINGMODE: 28 - New element or data expected!"},
        {kDecl + "<r>x</>", "STRINGMODE: 30 - Identifier expected!"},
        {kDecl + "<r>x</R>", "STRINGMODE: 31 - Element closing \"r\" expected found \"R\"!"},
        {kDecl + "<r>x</r/", "STRINGMODE: 31 - Greater expected!"},
        {kDecl + "<r a='1' a='2'/>", "Cannot create same Attribute!"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.error, stringError(c.input)) << c.input;
}

// In file mode line ends are not delivered and the first line counts as 2.
TEST_F(XmlReader, FileModePositionsCountLinesFromTwo) {
    struct Case {
        std::string content;
        std::string error; // the position of parser errors is prefixed with the path
        bool withPath;
    };
    const Case cases[] = {
        {"<r/>\n", ":2:4 - Versioninfo required!", true},
        {kDecl + "\n<r>\n\n<c>$</c>\n</r>\n", "5:5 - Unknown charakter \"$\"\n", false},
        {kDecl + "\n<r>\n<c></c>\n</r>\n", ":4:7 - Identifier expected!", true},
        {kDecl + "\n<r>\n<c>x</C>\n</r>\n", ":4:9 - Element closing \"c\" expected found \"C\"!",
         true},
    };
    for (const Case &c : cases) {
        std::string path = writeFile(c.content);
        cXML_Utility doc(0);
        EXPECT_EQ(c.withPath ? path + c.error : c.error, parseError(doc, "", true, path))
            << c.content;
    }
}

TEST_F(XmlReader, LineEndsInFiles) {
    struct Case {
        std::string content;
        const char *child; // the child of r whose text is checked
        std::string text;
    };
    const Case cases[] = {
        // Text broken over two lines is joined.
        {kDecl + "\n<r>\n<c>one\ntwo</c>\n</r>\n", "c", "onetwo"},
        // A name at a line end runs on into the next line.
        {kDecl + "\n<r>\n<c\nd>v</cd>\n</r>\n", "cd", "v"},
        // CR LF line ends are line ends; a carriage return inside text stays.
        {kDecl + "\r\n<r>\r\n<c>x</c>\r\n</r>\r\n", "c", "x"},
        {kDecl + "\r\n<r>\r\n<c>a\rb</c>\r\n</r>\r\n", "c", "a\rb"},
        // The last line is read even without a line end.
        {kDecl + "\n<r>\n<c>last</c>\n</r>", "c", "last"},
        {kDecl + "\n<r><c>all on one line</c></r>", "c", "all on one line"},
    };
    for (const Case &c : cases) {
        cXML_Utility doc(0);
        ASSERT_EQ("", parseError(doc, "", true, writeFile(c.content))) << c.content;
        std::string text;
        EXPECT_TRUE(doc.ReadNodeDataFrom(c.child, text, "missing")) << c.content;
        EXPECT_EQ(c.text, text) << c.content;
    }
}

TEST(XmlReaderText, ValuesAndReferences) {
    struct Case {
        std::string body; // the root's content
        std::string text;
    };
    const Case cases[] = {
        {"&#65;", "A"},
        {"&#321;", "A"}, // the low 8 bits of the code
        {"a&lt;b&gt;c&quot;d&amp;e", "a<b>c\"d&e"},
        {"&amp;lt;", "&lt;"}, // one pass: the result is not read again
        {"'x'", "x"},         // text that starts with a quote is a quoted value
        {"  lead and trail  ", "lead and trail  "},
        {"a\nb", "a\nb"},     // string mode keeps line feeds in text
        {"a\r\nb", "a\r\nb"}, // and carriage returns
    };
    for (const Case &c : cases) {
        cXML_Utility doc(0);
        ASSERT_EQ("", parseError(doc, kDecl + "<r>" + c.body + "</r>")) << c.body;
        EXPECT_EQ(c.text, textOf(doc)) << c.body;
    }

    cXML_Utility attr(0);
    ASSERT_EQ("", parseError(attr, kDecl + "<r v=\"a&amp;b &lt;c&gt; &quot;&#66;\" w='it\"s'/>"));
    std::string value;
    EXPECT_TRUE(attr.ReadNodeAttribute("v", value, ""));
    EXPECT_EQ("a&b <c> \"B", value);
    EXPECT_TRUE(attr.ReadNodeAttribute("w", value, ""));
    EXPECT_EQ("it\"s", value);
}

// A character reference that would give a zero byte (no number, code 0 or a
// code whose low 8 bits are 0) is refused, in text and in attribute values.
TEST(XmlReaderText, ReferencesToCodeZeroAreRefused) {
    struct Case {
        std::string body, error;
    };
    const Case cases[] = {
        {"<r>&#0;</r>", "1:31 - Unknown code \"&#0;\"\n"},
        {"<r>&#;</r>", "1:30 - Unknown code \"&#;\"\n"},
        {"<r>a&#256;b</r>", "1:35 - Unknown code \"&#256;\"\n"},
        {"<r>&#x41;</r>", "1:33 - Unknown code \"&#x41;\"\n"},
        {"<r v=\"&#0;\"/>", "1:35 - Unknown code \"&#0;\"\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.error, stringError(kDecl + c.body)) << c.body;
    cXML_Utility doc(0);
    ASSERT_EQ("", parseError(doc, kDecl + "<r>&#1;&#10;&#255;</r>"));
    EXPECT_EQ("\x01\n\xff", textOf(doc));
}

TEST(XmlReaderText, DocumentShapes) {
    // CR LF line ends in a string are white space between tokens.
    cXML_Utility crlf(0);
    ASSERT_EQ("", parseError(crlf, kDecl + "\r\n<r>\r\n<c>x</c>\r\n</r>\r\n"));
    std::string text;
    EXPECT_TRUE(crlf.ReadNodeDataFrom("c", text, ""));
    EXPECT_EQ("x", text);

    // What follows the root element is not read.
    cXML_Utility trailing(0);
    ASSERT_EQ("", parseError(trailing, kDecl + "<r>v</r> $$ <<garbage"));
    EXPECT_EQ("v", textOf(trailing));

    // After "<?xml" the declaration is passed over without checks, and the
    // document gets the fixed declaration.
    cXML_Utility decl(0);
    ASSERT_EQ("", parseError(decl, "\n  <?xml version='9' standalone='yes' ?>  <r/>"));
    std::string out;
    decl.SaveToString(out);
    EXPECT_EQ("<?xml version='1.0' encoding='ISO-8859-1' ?>\n<r/>\n", out);
}

TEST(XmlReaderText, MalformedDeclarationsAndReferencesStop) {
    // Input ending inside the declaration, and a "!" that the scanner gives
    // back without progress, both end the parse with an error.
    for (const char *input : {"<?xml version='1.0'", "<?xml version='1.0' ! ?><r/>", "<?",
                              "<?xml version='1.0' ?><r>&#65</r>"})
        EXPECT_NE("", stringError(input)) << input;
}

TEST(XmlReaderText, AFailedParseKeepsWhatWasLinked) {
    cXML_Utility doc(0);
    EXPECT_EQ("1:38 - Unknown charakter \"$\"\n",
              parseError(doc, kDecl + "<r><a>1</a><b>$</b></r>"));
    std::string out;
    doc.SaveToString(out);
    EXPECT_EQ("<?xml version='1.0' encoding='ISO-8859-1' ?>\n<r>\n<a>1</a>\n</r>\n", out);
}

} // namespace
