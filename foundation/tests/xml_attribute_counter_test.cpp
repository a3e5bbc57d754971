#include <gtest/gtest.h>

#include <string>

#include "foundation/xml_attribute_counter.h"

namespace {

std::string attributes(unsigned n, const char *quote = "\"") {
    std::string text;
    for (unsigned i = 0; i < n; i++)
        text += " a" + std::to_string(i) + "=" + quote + "v" + quote;
    return text;
}

struct Verdict {
    bool within;
    bool closed;
};

Verdict countWhole(const std::string &text, unsigned limit) {
    XmlAttributeCounter counter(limit);
    counter.feed(text.data(), text.size());
    return {counter.withinLimit(), counter.elementsClosed()};
}

} // namespace

// A document as the dispatcher receives it, cut anywhere: every cut into
// two pieces, and pieces of one byte, give the verdicts of the document
// counted whole, also where the cut falls inside "<!--", "![CDATA[", the
// end of a comment, section or instruction, or a quoted value.
TEST(XmlAttributeCounter, PiecesCountAsTheWhole) {
    const unsigned limit = 4;
    struct Case {
        const char *name;
        std::string text;
        Verdict whole;
    } cases[] = {
        {"at the limit", "<e" + attributes(4) + "></e>", {true, true}},
        {"one beyond", "<e" + attributes(5) + "/>", {false, false}},
        {"beyond in a comment", "<!--<e" + attributes(5) + "/>--><e/>", {true, true}},
        {"beyond in a CDATA section", "<e><![CDATA[<e" + attributes(5) + ">]]></e>", {true, true}},
        {"beyond in an instruction", "<?pi" + attributes(5) + "?><e/>", {true, true}},
        {"beyond in a document type",
         "<!DOCTYPE d [<!ATTLIST e" + attributes(5) + "><!ENTITY x \"]>\">]><e/>",
         {true, true}},
        {"beyond after a comment of dashes", "<!-- - -- ---><e" + attributes(5) + "/>",
         {false, false}},
        {"beyond after a section of brackets", "<x><![CDATA[ ] ]] ]]]></x><e" + attributes(5) + ">",
         {false, false}},
        {"beyond after '<!-' that begins no comment", "<!-x><e" + attributes(5) + "/>",
         {false, false}},
        {"beyond after a comment holding a lone quote",
         "<!-- \" --><e" + attributes(5, "'") + "/>", {false, false}},
        {"beyond after an instruction holding a lone quote",
         "<?pi ' ?><e" + attributes(5) + "/>", {false, false}},
        {"'=' and '>' quoted", "<e a='==>' b=\"=>'\"/>", {true, true}},
        // The runtime ends a comment at "--" and the next '>', an
        // instruction at '?' and the next '>', a declaration at a '>' in
        // its quotes or inner brackets: the element it then reads is
        // counted, and a '<' in passed-over text before any '>' in it is
        // not the start of a tag.
        {"beyond after '--' and a '>' in a comment",
         "<r><!-- --x><e" + attributes(5) + "> --></r>", {false, false}},
        {"beyond after '?' and a '>' in an instruction",
         "<r><?pi ?x><e" + attributes(5) + "> ?></r>", {false, false}},
        {"beyond after a '>' quoted in a declaration",
         "<!DOCTYPE r \"><e" + attributes(5) + ">\"><r/>", {false, false}},
        {"beyond after a '>' in a declaration's inner brackets",
         "<!DOCTYPE r [ [ ]><e" + attributes(5) + "></e>", {false, false}},
        {"beyond after a '>' that ends what began as a CDATA section",
         "<r><![CD>[<e" + attributes(5) + "></e>", {false, false}},
        {"beyond after a '>' in a quoted value", "<r a='><e" + attributes(5) + ">'/>",
         {false, false}},
        {"'=' after a '>' and no '<' in a comment", "<!-- > a=1 b=2 c=3 d=4 e=5 --><e/>",
         {true, true}},
        {"end tags and blanks", "<a><b / ></a ><c\n/>", {true, true}},
        {"cut in a tag", "<a><b x='1'", {true, false}},
        {"cut after '<'", "<a></a><", {true, false}},
        {"cut in '<!-'", "<a></a><!-", {true, true}},
    };
    for (const Case &c : cases) {
        Verdict whole = countWhole(c.text, limit);
        EXPECT_EQ(c.whole.within, whole.within) << c.name;
        EXPECT_EQ(c.whole.closed, whole.closed) << c.name;
        for (size_t cut = 0; cut <= c.text.size(); cut++) {
            XmlAttributeCounter counter(limit);
            bool first = counter.feed(c.text.data(), cut);
            counter.feed(c.text.data() + cut, c.text.size() - cut);
            EXPECT_EQ(whole.within, counter.withinLimit()) << c.name << ", cut at " << cut;
            EXPECT_EQ(whole.closed, counter.elementsClosed()) << c.name << ", cut at " << cut;
            // The first piece's answer is the count so far.
            EXPECT_EQ(countWhole(c.text.substr(0, cut), limit).within, first)
                << c.name << ", cut at " << cut;
        }
        XmlAttributeCounter bytes(limit);
        for (char ch : c.text)
            bytes.feed(&ch, 1);
        EXPECT_EQ(whole.within, bytes.withinLimit()) << c.name << ", by the byte";
        EXPECT_EQ(whole.closed, bytes.elementsClosed()) << c.name << ", by the byte";
    }
}

// Once beyond, the count stays refused whatever follows, and reset starts
// the next document afresh.
TEST(XmlAttributeCounter, ARefusalStaysUntilReset) {
    XmlAttributeCounter counter(2);
    EXPECT_TRUE(counter.feed("<a x='1' y='2'", 14));
    EXPECT_FALSE(counter.feed(" z='3'>", 7));
    EXPECT_FALSE(counter.feed("</a><b/>", 8));
    EXPECT_FALSE(counter.withinLimit());
    EXPECT_FALSE(counter.elementsClosed());
    counter.reset();
    EXPECT_TRUE(counter.feed("<a x='1' y='2'/>", 16));
    EXPECT_TRUE(counter.elementsClosed());
}
