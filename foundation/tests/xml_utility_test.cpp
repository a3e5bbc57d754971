/*
 * Tests how cXML_Utility builds, walks, reads and replaces a document in memory, and how
 * cXMLiterator steps through children of one name. A test builds a document with CreateDocument on
 * a holder made with 1, or parses a string into one made with 0, then moves the cursor and
 * compares what can be read back. Inside a test the steps depend on each other, since the cursor
 * and its stack carry over from call to call. Two kinds of refusal are told apart: a false return,
 * and a cTextException whose text thrownText captures.
 */
#include "foundation/xml_utility.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using Tolbe::cXML_Utility;
using Tolbe::cXMLiterator;

namespace {

// Runs f and returns the text of the cTextException it throws ("" if none).
std::string thrownText(const std::function<void()> &f) {
    try {
        // Only cTextException becomes text. An exception of another type passes through and fails
        // the test.
        f();
    } catch (const cTextException &e) {
        return e.what();
    }
    return "";
}

std::string textOf(const cXML_Utility &holder) {
    std::string text;
    // No test expects this default, so if ReadNodeData fell back to it, the caller's comparison
    // would fail. A holder without a current node makes the call throw instead.
    holder.ReadNodeData(text, "unused default");
    return text;
}

// The texts of the children named name of the holder's current node, in
// iteration order.
std::vector<std::string> iterate(cXML_Utility &holder, const std::string &name) {
    std::vector<std::string> texts;
    for (cXMLiterator it(holder, name); !it.end(); ++it) {
        // The view stands on the child itself, so holder keeps its own cursor and can be iterated
        // again for another name.
        cXML_Utility view = *it;
        texts.push_back(textOf(view));
    }
    return texts;
}

TEST(XmlUtility, EqualNamedChildrenKeepTheirOrderUnderByteOrderedNames) {
    cXML_Utility doc(1);
    ASSERT_TRUE(doc.CreateDocument("r"));
    // Another name is added between the two b children, and B comes last, so a lookup that ignored
    // case or lost the order of adding would give other lists.
    doc.SaveNodeData("b", "first b");
    doc.SaveNodeData("a", "the a");
    doc.SaveNodeData("b", "second b");
    doc.SaveNodeData("B", "capital");

    EXPECT_EQ((std::vector<std::string>{"first b", "second b"}), iterate(doc, "b"));
    EXPECT_EQ((std::vector<std::string>{"the a"}), iterate(doc, "a"));
    EXPECT_EQ((std::vector<std::string>{"capital"}), iterate(doc, "B"));

    // The first child of a name is the one added first.
    std::string text;
    EXPECT_TRUE(doc.ReadNodeDataFrom("b", text, "d"));
    EXPECT_EQ("first b", text);
    ASSERT_TRUE(doc.ActivateNode("b"));
    EXPECT_EQ("first b", textOf(doc));
}

TEST(XmlUtility, CursorDescendsAndReturnsThroughItsStack) {
    cXML_Utility doc(1);
    ASSERT_TRUE(doc.CreateDocument("root"));
    EXPECT_FALSE(doc.DeactivateNode()) << "a fresh document has nothing to return to";

    // Each of these two calls moves the cursor down and pushes the node it left, first root and
    // then Node. That allows two returns; the third finds the stack empty.
    doc.CreateAndActivateNewElement("Node");
    doc.CreateAndActivateNewElement("leaf");
    doc.SaveDataToNode("deep");
    ASSERT_TRUE(doc.DeactivateNode());
    ASSERT_TRUE(doc.DeactivateNode());
    EXPECT_FALSE(doc.DeactivateNode());

    // Names are compared byte for byte: "node" is not "Node".
    EXPECT_FALSE(doc.ActivateNode("node"));
    // A miss leaves the cursor and the stack as they were.
    EXPECT_FALSE(doc.DeactivateNode());
    ASSERT_TRUE(doc.ActivateNode("Node"));
    EXPECT_FALSE(doc.ActivateNode("missing"));
    ASSERT_TRUE(doc.ActivateNode("leaf"));
    EXPECT_EQ("deep", textOf(doc));
    const cXML_Utility &constDoc = doc;
    // Both moves are const methods, yet they change the position that doc sees. The stack depth
    // goes from 2 to 1 to 2 through constDoc, then to 1 and 0 through doc, so the last call has
    // nothing to return to.
    EXPECT_TRUE(constDoc.DeactivateNode());
    EXPECT_TRUE(constDoc.ActivateNode("leaf"));
    EXPECT_TRUE(doc.DeactivateNode());
    EXPECT_TRUE(doc.DeactivateNode());
    EXPECT_FALSE(doc.DeactivateNode());

    cXML_Utility empty;
    // An empty holder answers cursor moves with false, while reading or writing through it throws,
    // as EmptyHolderErrors checks.
    EXPECT_FALSE(empty.ActivateNode("x"));
    EXPECT_FALSE(empty.DeactivateNode());
}

TEST(XmlUtility, TextAndChildrenExcludeEachOtherOneWay) {
    cXML_Utility doc(1);
    ASSERT_TRUE(doc.CreateDocument("r"));
    doc.CreateAndActivateNewElement("withText");
    doc.SaveDataToNode("value");
    // The three ways to add a child run in turn on the same node. Each refusal must leave no
    // trace, or the checks after the loop would find a new child or a moved cursor.
    for (auto add : std::vector<std::function<void()>>{
             [&] { doc.CreateAndActivateNewElement("c"); },
             [&] { doc.SaveNodeData("c", "x"); },
             [&] { (void)doc.CreateNewElement("c"); },
         })
        EXPECT_EQ("Node has Data!", thrownText(add));
    EXPECT_FALSE(doc.ActivateNode("c")) << "the refused child must not be linked";
    EXPECT_EQ("value", textOf(doc)) << "the cursor must not have moved";

    // Text on a node that already has children is accepted.
    ASSERT_TRUE(doc.DeactivateNode());
    // r already has the child withText here, and setting its text still succeeds.
    EXPECT_EQ("", thrownText([&] { doc.SaveDataToNode("root text"); }));
    EXPECT_EQ("root text", textOf(doc));
}

TEST(XmlUtility, NamesMustNotBeEmpty) {
    cXML_Utility doc(1);
    ASSERT_TRUE(doc.CreateDocument("r"));
    const std::string expected = "cDOM_Node::CreateNewNode(): Need an real Nodename\n";
    EXPECT_EQ(expected, thrownText([&] { doc.CreateAndActivateNewElement(""); }));
    EXPECT_EQ(expected, thrownText([&] { doc.SaveNodeData("", "x"); }));
    EXPECT_EQ(expected, thrownText([&] { (void)doc.CreateNewElement(""); }));
    // Had CreateAndActivateNewElement pushed r before it refused the empty name, this return would
    // succeed.
    EXPECT_FALSE(doc.DeactivateNode());
}

TEST(XmlUtility, AttributesAreNeverReplaced) {
    cXML_Utility doc(1);
    ASSERT_TRUE(doc.CreateDocument("r"));
    doc.SaveNodeAttribute("a", "first");
    EXPECT_EQ("Cannot create same Attribute!",
              thrownText([&] { doc.SaveNodeAttribute("a", "second"); }));
    std::string value;
    EXPECT_TRUE(doc.ReadNodeAttribute("a", value, "d"));
    EXPECT_EQ("first", value);
    // A miss returns false but still writes to the target: value changes from "first" to "d".
    EXPECT_FALSE(doc.ReadNodeAttribute("A", value, "d"));
    EXPECT_EQ("d", value);
}

TEST(XmlUtility, ReadingTextAndDefaults) {
    cXML_Utility doc(1);
    ASSERT_TRUE(doc.CreateDocument("r"));
    doc.CreateAndActivateNewElement("empty");
    ASSERT_TRUE(doc.DeactivateNode());
    doc.SaveNodeData("full", "text with blanks");

    // The target starts with a text that is neither stored nor a default, here and before each
    // call below, so a call that leaves it untouched is caught.
    std::string out = "old";
    // The current node's text is returned even when empty; the default is unused.
    EXPECT_TRUE(doc.ReadNodeData(out, "default"));
    EXPECT_EQ("", out);

    struct Case {
        const char *child;
        bool found;
        const char *text;
    };
    // A child that exists but is empty counts as found and gives "" with true; only a missing
    // child gives false and the default. The member and both forms of the free function must agree
    // on this.
    for (Case c : {Case{"full", true, "text with blanks"}, Case{"empty", true, ""},
                   Case{"missing", false, "default"}}) {
        out = "old";
        EXPECT_EQ(c.found, doc.ReadNodeDataFrom(c.child, out, "default")) << c.child;
        EXPECT_EQ(c.text, out) << c.child;
        out = "old";
        EXPECT_EQ(c.found, Tolbe::ReadNodeData(doc, c.child, out, "default")) << c.child;
        EXPECT_EQ(c.text, out) << c.child;
        out = "old";
        EXPECT_EQ(c.found, Tolbe::ReadNodeData(doc, c.child, out, std::string("default")));
        EXPECT_EQ(c.text, out) << c.child;
    }
}

TEST(XmlUtility, ModesGuardCreatingAndParsing) {
    // A holder made with 0 parses but cannot create, one made with 1 does the reverse, and a
    // default-made one refuses both. These refusals are false returns, not exceptions.
    cXML_Utility reader(0);
    EXPECT_FALSE(reader.CreateDocument("r"));
    cXML_Utility writer(1);
    const std::string text = "<?xml version='1.0' ?><r/>";
    EXPECT_FALSE(writer.ParseString(text));
    // A reading holder throws when it cannot open a file. Getting false for this missing path
    // means that the mode is tested before the file is opened.
    EXPECT_FALSE(writer.Parse("/nonexistent"));
    cXML_Utility empty;
    EXPECT_FALSE(empty.CreateDocument("r"));
    EXPECT_FALSE(empty.ParseString(text));
    std::istringstream in(text);
    EXPECT_FALSE(reader.ParseStream(in));
    EXPECT_TRUE(reader.ParseString(text));
}

TEST(XmlUtility, EmptyHolderErrors) {
    cXML_Utility h;
    std::string s;
    struct Case {
        std::function<void()> call;
        const char *text;
    };
    // Every call must throw before it changes h, so that all cases can share one empty holder.
    // SaveToFile otherwise reports a failed write by returning false; here it throws because
    // emptiness is tested before the path is used.
    const Case cases[] = {
        {[&] { h.SaveDataToNode("x"); },
         "cXML_Utility::SaveDataToNode(): cannot save data to an empty class!"},
        {[&] { h.SaveNodeData("n", "x"); },
         "cXML_Utility::SaveNodeData(): cannot save data to an empty class!"},
        {[&] { h.SaveNodeAttribute("n", "x"); },
         "cXML_Utility::SaveNodeAttribute(): cannot set an attribute to an empty class!"},
        {[&] { h.ReadNodeData(s, ""); },
         "cXML_Utility::ReadNodeData(): cannot read from empty class!"},
        {[&] { h.ReadNodeDataFrom("n", s, ""); },
         "cXML_Utility::ReadNodeData(): cannot read from empty class!"},
        {[&] { h.ReadNodeAttribute("n", s, ""); },
         "cXML_Utility::ReadNodeAttribute(): cannot read from empty class!"},
        {[&] { (void)h.GetNodeByName("n"); },
         "cXML_Utility::GetNodeByName(): cannot read a node from empty class!"},
        {[&] { (void)h.CreateIterator("n"); },
         "cXML_Utility::CreateIterator(): cannot create iterator for empty class!"},
        {[&] { h.CreateAndActivateNewElement("n"); },
         "cXML_Utility::CreateAndActivateNewElement(): cannot create a new element in empty "
         "class!"},
        {[&] { (void)h.CreateNewElement("n"); },
         "cXML_Utility::CreateNewElement(): m_pData is undefined!"},
        {[&] { (void)cXMLiterator(h, "n"); },
         "cXMLiterator::cXMLiterator(...): cannot create iterator from empty class!"},
        {[&] { h.SaveToString(s); }, "cXML_Utility::SaveToString(): cannot save an empty class!"},
        {[&] { h.SaveToStream(std::cout); },
         "cXML_Utility::SaveToStream(): cannot save an empty class!"},
        {[&] { h.SaveToFile("/nonexistent/x.xml"); },
         "cXML_Utility::SaveToFile(): cannot save an empty class!"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, thrownText(c.call));
}

TEST(XmlUtility, HolderWithoutCurrentNodeFailsInOrder) {
    cXML_Utility fresh(1); // a record, but no document yet
    std::string s;
    // This holder has a record and so passes the test for an empty class. The error comes from the
    // next test, for a missing node, which is why the texts differ from those in
    // EmptyHolderErrors.
    EXPECT_EQ("cXML_Utility::CreateAndActivateNewElement(): m_pRootNode is undefined!",
              thrownText([&] { fresh.CreateAndActivateNewElement("n"); }));
    EXPECT_EQ("cXML_Utility::CreateNewElement(): m_pRootNode is undefined!",
              thrownText([&] { (void)fresh.CreateNewElement("n"); }));
    EXPECT_EQ("void cXMLiterator::FindNextNode(): cannot iterate to an empty Node!",
              thrownText([&] { (void)fresh.CreateIterator("n"); }));
    // The other operations refuse in order instead of touching a missing node.
    for (auto call : std::vector<std::function<void()>>{
             [&] { fresh.SaveDataToNode("x"); },
             [&] { fresh.SaveNodeData("n", "x"); },
             [&] { fresh.SaveNodeAttribute("n", "x"); },
             [&] { fresh.ReadNodeData(s, ""); },
             [&] { fresh.ReadNodeAttribute("n", s, ""); },
             [&] { (void)fresh.GetNodeByName("n"); },
             [&] { fresh.SaveToString(s); },
         })
        EXPECT_NE("", thrownText(call));
    EXPECT_FALSE(fresh.ActivateNode("n"));
}

TEST(XmlUtility, ViewsWorkOnTheOwnersNodes) {
    cXML_Utility doc(1);
    ASSERT_TRUE(doc.CreateDocument("r"));
    {
        cXML_Utility child = doc.CreateNewElement("c");
        child.SaveDataToNode("via view");
        child.SaveNodeAttribute("k", "v");
    } // the view goes; the node stays in the owner's document
    std::string out;
    EXPECT_FALSE(doc.DeactivateNode()) << "CreateNewElement must not move the cursor";
    EXPECT_TRUE(doc.ReadNodeDataFrom("c", out, ""));
    EXPECT_EQ("via view", out);

    cXML_Utility view = doc.GetNodeByName("c");
    EXPECT_EQ("via view", textOf(view));
    EXPECT_TRUE(view.ReadNodeAttribute("k", out, ""));
    EXPECT_EQ("v", out);
    // The view's stack holds the owner's current node.
    ASSERT_TRUE(view.DeactivateNode());
    // From r the view can go down to c again, which pushes r. The next return uses that entry up
    // and the one after it fails.
    EXPECT_TRUE(view.ActivateNode("c"));
    EXPECT_TRUE(view.DeactivateNode());
    EXPECT_FALSE(view.DeactivateNode());

    // A view on a missing child has no current node.
    cXML_Utility missing = doc.GetNodeByName("x");
    EXPECT_NE("", thrownText([&] { missing.ReadNodeData(out, ""); }));
    EXPECT_NE("", thrownText([&] { missing.SaveToString(out); }));
    // The lookup found no child, but r is on the view's stack all the same. One return therefore
    // takes the view from no node to r, where c can be read.
    ASSERT_TRUE(missing.DeactivateNode());
    EXPECT_TRUE(missing.ReadNodeDataFrom("c", out, ""));

    // Moving a holder moves its document; the source is empty after.
    cXML_Utility moved(std::move(doc));
    // Since two holders are equal only when both are empty, this comparison tests that doc gave up
    // its document.
    EXPECT_TRUE(doc == cXML_Utility());
    EXPECT_TRUE(moved.ReadNodeDataFrom("c", out, ""));
}

TEST(XmlUtility, HolderEqualityHoldsOnlyBetweenEmptyHolders) {
    cXML_Utility a, b, full(1);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_FALSE(full == a);
    // The operator compares neither content nor identity: a holder with a record is unequal even
    // to itself.
    EXPECT_FALSE(full == full);
    EXPECT_TRUE(full != full);
}

TEST(XmlUtility, IteratorSteps) {
    cXML_Utility doc(1);
    ASSERT_TRUE(doc.CreateDocument("r"));
    doc.SaveNodeData("b", "1");
    doc.SaveNodeData("b", "2");

    cXMLiterator none = doc.CreateIterator("zzz");
    EXPECT_TRUE(none.end());
    // An iterator that has run out yields an empty holder, whereas one made without a document
    // throws on the same operator.
    EXPECT_TRUE(*none == cXML_Utility());

    cXMLiterator it = doc.CreateIterator("b");
    EXPECT_FALSE(it.end());
    // The returned iterator stays on the first b while it moves to the second, so the two must not
    // share a position.
    cXMLiterator before = it++;
    EXPECT_EQ("1", textOf(*before));
    EXPECT_EQ("2", textOf(*it));
    cXMLiterator copy(it);
    ++it;
    EXPECT_TRUE(it.end());
    EXPECT_FALSE(copy.end()) << "a copy has a record of its own";
    EXPECT_EQ("2", textOf(*copy));

    // Iterators are equal only when both are past their last child; an
    // empty iterator counts as past it.
    cXMLiterator empty;
    EXPECT_TRUE(it == none);
    // An empty iterator may stand on the right of a comparison. On the left it throws, as
    // IteratorErrors checks.
    EXPECT_TRUE(it == empty);
    EXPECT_FALSE(copy == it);
    EXPECT_TRUE(copy != empty);
    EXPECT_FALSE(it != none);

    copy = it;
    EXPECT_TRUE(copy.end());
    cXMLiterator assigned;
    assigned = before;
    EXPECT_EQ("1", textOf(*assigned));
    EXPECT_TRUE(empty.end());
}

TEST(XmlUtility, IteratorErrors) {
    cXML_Utility doc(1);
    ASSERT_TRUE(doc.CreateDocument("r"));
    // r has no child x, so target starts at its end but still has a document behind it, unlike
    // empty.
    cXMLiterator empty, target(doc, "x");
    struct Case {
        std::function<void()> call;
        const char *text;
    };
    const Case cases[] = {
        {[&] { (void)cXMLiterator(doc, ""); },
         "cXMLiterator::cXMLiterator(...): need real node name!"},
        {[&] { ++empty; }, "cXMLiterator::operator++(): failed to increment empty class!"},
        {[&] { empty++; }, "cXMLiterator::operator++(int): failed to increment empty class!"},
        {[&] { (void)*empty; }, "cXMLiterator::operator*(): failed to get data from empty class!"},
        {[&] { (void)(empty == target); },
         "cXMLiterator::operator== : failed to compare empty classes!"},
        {[&] { (void)(empty != target); },
         "cXMLiterator::operator!= : failed to compare empty classes!"},
        {[&] { target = empty; }, "cXMLiterator::operator= : failed to copy empty iterator!"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, thrownText(c.call));
    EXPECT_TRUE(target.end()) << "a refused assignment leaves the target as it was";
}

TEST(XmlUtility, TypedValuesAreDecimalText) {
    cXML_Utility doc(1);
    ASSERT_TRUE(doc.CreateDocument("r"));
    doc.CreateAndActivateNewElement("ll");
    // This value does not fit in 32 bits, and 4000000000 below exceeds the signed 32-bit maximum
    // of 2147483647, so a detour through int would change either one.
    Tolbe::SaveDataToNode(doc, -9000000000LL);
    doc.DeactivateNode();
    doc.CreateAndActivateNewElement("u");
    Tolbe::SaveDataToNode(doc, 4000000000u);
    doc.DeactivateNode();
    char name[] = "stanza";
    doc.CreateAndActivateNewElement("s");
    // The argument is a writable char array, which must be stored as its characters and not as an
    // address.
    Tolbe::SaveDataToNode(doc, name);
    doc.DeactivateNode();
    Tolbe::SaveNodeAttribute(doc, "n", static_cast<short>(-12));
    doc.SaveNodeData("mixed", "12abc");
    doc.SaveNodeData("word", "abc");

    long long ll = 0;
    EXPECT_TRUE(Tolbe::ReadNodeData(doc, "ll", ll, 0));
    EXPECT_EQ(-9000000000LL, ll);
    unsigned int u = 0;
    EXPECT_TRUE(Tolbe::ReadNodeData(doc, "u", u, 0u));
    EXPECT_EQ(4000000000u, u);
    std::string text;
    EXPECT_TRUE(Tolbe::ReadNodeData(doc, "s", text, ""));
    EXPECT_EQ("stanza", text);
    EXPECT_TRUE(doc.ReadNodeAttribute("n", text, ""));
    EXPECT_EQ("-12", text);

    int i = 0;
    // A number is read from the start of the text: "12abc" gives 12 and true. "abc" has no number
    // there, so the result is false and i becomes the default -1 instead of keeping 12.
    EXPECT_TRUE(Tolbe::ReadNodeData(doc, "mixed", i, -1)) << "trailing characters are ignored";
    EXPECT_EQ(12, i);
    EXPECT_FALSE(Tolbe::ReadNodeData(doc, "word", i, -1));
    EXPECT_EQ(-1, i);
    short sh = 5;
    // The target is a short and the default an int, so the two types may differ.
    EXPECT_FALSE(Tolbe::ReadNodeData(doc, "missing", sh, 7));
    EXPECT_EQ(7, sh);

    ASSERT_TRUE(doc.ActivateNode("mixed"));
    EXPECT_TRUE(Tolbe::ReadNodeData(doc, i, 0));
    EXPECT_EQ(12, i);
    ASSERT_TRUE(doc.DeactivateNode());
    ASSERT_TRUE(doc.ActivateNode("word"));
    EXPECT_FALSE(Tolbe::ReadNodeData(doc, i, 3));
    EXPECT_EQ(3, i);

    // Text targets take the whole text, blanks included.
    doc.DeactivateNode();
    // The cursor has to be back on r by now: word has text, so adding a child to it would throw.
    doc.SaveNodeData("blanks", "a b c");
    EXPECT_TRUE(Tolbe::ReadNodeData(doc, "blanks", text, ""));
    EXPECT_EQ("a b c", text);
}

// Replacing a document frees its nodes; the cursor and the stack that
// pointed into them are reset instead of left dangling.
TEST(XmlUtility, ReplacingADocumentResetsTheCursor) {
    cXML_Utility doc(1);
    ASSERT_TRUE(doc.CreateDocument("first"));
    // This puts first on the stack and the cursor on deep, both nodes that the next CreateDocument
    // frees.
    doc.CreateAndActivateNewElement("deep");
    ASSERT_TRUE(doc.CreateDocument("second"));
    EXPECT_FALSE(doc.DeactivateNode()) << "the stack pointed into the freed document";
    std::string out;
    doc.SaveToString(out);
    EXPECT_EQ("<?xml version='1.0' encoding='ISO-8859-1' ?>\n<second/>\n", out);

    cXML_Utility reader(0);
    ASSERT_TRUE(reader.ParseString("<?xml version='1.0' ?><a><b>x</b></a>"));
    ASSERT_TRUE(reader.ActivateNode("b"));
    // The old document is already gone when the parse fails at "$", so an error does not bring it
    // back.
    EXPECT_NE("", thrownText([&] { reader.ParseString("<?xml version='1.0' ?><a>$</a>"); }));
    // The failed parse left its partial document; the old cursor is gone.
    EXPECT_NE("", thrownText([&] { reader.ReadNodeData(out, ""); }));
    EXPECT_FALSE(reader.DeactivateNode());
    ASSERT_TRUE(reader.ParseString("<?xml version='1.0' ?><c>y</c>"));
    EXPECT_EQ("y", textOf(reader));
}

TEST(XmlUtility, AnIteratorViewParsesIntoARecordOfItsOwn) {
    cXML_Utility doc(0);
    ASSERT_TRUE(doc.ParseString("<?xml version='1.0' ?><r><c>one</c></r>"));
    cXMLiterator it(doc, "c");
    cXML_Utility view = *it;
    // Before this call the view stands on the c inside doc. Parsing must give it a new document
    // and cursor instead of replacing the one that doc still owns.
    ASSERT_TRUE(view.ParseString("<?xml version='1.0' ?><other>two</other>"));
    EXPECT_EQ("two", textOf(view));
    std::string out;
    view.SaveToString(out);
    EXPECT_EQ("<?xml version='1.0' encoding='ISO-8859-1' ?>\n<other>two</other>\n", out);
    EXPECT_TRUE(doc.ReadNodeDataFrom("c", out, ""));
    EXPECT_EQ("one", out) << "the owner's document is untouched";
}

} // namespace
