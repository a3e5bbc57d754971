// The attributes of each element of an XML document counted as its bytes
// arrive, in pieces of any size, before a parser is given them.  A parser
// that compares each attribute of an element with every one before it
// spends minutes on an element of many thousands; the SOAP services
// refuse such a document from this count, whether they see it whole or as
// it is received.
#pragma once

#include <cstddef>

// Counts in a tag each '=' outside quotes as one attribute.  Comments,
// CDATA sections, processing instructions and declarations (a document
// type's internal subset with its quoted texts) are passed over, and a
// '=' or '>' in a quoted value counts nothing.  The SOAP runtime may end
// such markup or value before this count does (it ends a comment at "--"
// and the next '>', and takes no quote or bracket of a declaration as
// this count does); every such end is a '>', and a tag it would then
// read has no '<' before its own '>' (it refuses a '<' in a value).  So a
// '<' met after a '>' in what is passed over starts a second count, of
// each '=' up to the next '<' whatever the quotes, under the same limit.
// The same bytes give the same verdicts however they are cut into pieces.
class XmlAttributeCounter {
public:
    explicit XmlAttributeCounter(unsigned limit) : limit_(limit) {}

    // Takes the next bytes of the document; false once an element has had
    // more than the limit's attributes, and for every call after it (the
    // rest is not looked at).
    bool feed(const char *s, size_t n);

    bool withinLimit() const { return !over_; }

    // Whether the bytes taken so far, read as the whole document, hold an
    // element and end every element they start: a start tag not closed by
    // "/>" opens one, an end tag closes one, a tag cut short by the end
    // leaves one open, and an end tag with no start breaks the document.
    // False once the limit is passed.
    bool elementsClosed() const;

    // For the next document.
    void reset();

private:
    enum class State { Text, Open, Tag, Comment, CData, Instruction, Declaration };

    // The quote skip of tags and declarations: true when c lies in a
    // quoted text, its quotes included.
    bool quoted(char c);
    // The second count over a byte of what is passed over (hidden) or of
    // any other byte after a '<' that starts it.
    void hiddenByte(char c, bool hidden);
    // Entering what is passed over: no '>' met in it yet.
    void hide() { sawEnd_ = false; }
    // The markup after "<" decided from the bytes collected in open_.
    void decideOpen();
    void tagByte(char c);
    void declarationByte(char c);

    unsigned limit_;
    State state_ = State::Text;
    // After "<": the bytes that may yet begin "!--" or "![CDATA[".
    char open_[8] = {};
    size_t openLength_ = 0;
    // In a tag or declaration: the quote open ("'", '"' or none).
    char quote_ = 0;
    // In a tag: whether it is an end tag, its attributes so far, its last
    // byte that is not a blank.
    bool endTag_ = false;
    unsigned attributes_ = 0;
    char last_ = 0;
    // In a declaration: the depth of its brackets.
    long brackets_ = 0;
    // In a comment, CDATA section or instruction: how many bytes of its
    // end ("--", "]]" or "?") came last.
    unsigned ending_ = 0;
    // The second count: whether a '>' was met in what is passed over since
    // it began, whether a '<' after it started the count, the '=' since.
    bool sawEnd_ = false;
    bool hiddenTag_ = false;
    unsigned hiddenEquals_ = 0;
    // The elements open, whether one was seen, whether an end came with
    // none open, whether the limit was passed.
    long depth_ = 0;
    bool anyElement_ = false;
    bool broken_ = false;
    bool over_ = false;
};
