// The count of attributes per element that the management agent makes
// over a request's XML body read whole, and that the cluster daemons'
// dispatcher makes as the body arrives, before the SOAP runtime parses it.
//
// Input: byte 0 chooses the form, byte 1 the limit (bit 0 set: the agent's
// own limit; else 0 to 127 from the other bits), bytes 2-3 seed the cut
// points.
//  - Form even: the rest is a document as received.  The agent's scan of
//    it must give the verdicts of a plain reading (each markup found with
//    a search for its end, the '=' of each tag counted outside its
//    quotes).
//  - Form odd: the rest is a program that writes a document of known
//    shape (elements with a number of attributes in either quote, with
//    blanks about their '=', values holding '=', '>', '/' and the other
//    quote; end tags, self-closed elements, text, comments, CDATA
//    sections, processing instructions and a document type whose contents
//    hold what would be markup elsewhere): the count must find an element
//    beyond the limit exactly when one was written, and the elements
//    closed exactly when the program closed them all.
// Either way the count fed the same bytes in pieces of 1 to 64 bytes, cut
// at the seeded points, gives the verdicts of the count fed them whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/brivane_framing.h"
#include "foundation/xml_attribute_counter.h"

namespace {

[[noreturn]] void fault(const char *what, bool expectedWithin, bool expectedClosed, bool within,
                        bool closed) {
    fprintf(stderr, "xmlattributes: %s (expected within %d closed %d, got %d %d)\n", what,
            expectedWithin, expectedClosed, within, closed);
    abort();
}

uint32_t nextRandom(uint32_t &state) {
    state = state * 1103515245u + 12345u;
    return state >> 8;
}

struct Verdict {
    bool within = true;
    bool closed = false;
};

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Whether a tag that a reader ending the passed-over text [from, to) early
// (at a '>' in it) would read has more '=' than the limit: for each '<' of
// the text after a '>' of it, the '=' up to the next '<' of the document.
bool hiddenTagBeyond(const std::string &t, size_t from, size_t to, unsigned limit) {
    bool sawEnd = false;
    for (size_t p = from; p < to && p < t.size(); p++) {
        if (t[p] == '>')
            sawEnd = true;
        if (t[p] != '<' || !sawEnd)
            continue;
        size_t next = t.find('<', p + 1);
        size_t equals = 0;
        for (size_t q = p + 1; q < (next == std::string::npos ? t.size() : next); q++)
            equals += t[q] == '=';
        if (equals > limit)
            return true;
    }
    return false;
}

// A plain reading of the document: each markup is found at its '<' and
// passed over with a search for its end.
Verdict plainReading(const std::string &t, unsigned limit) {
    long depth = 0;
    bool any = false, broken = false;
    size_t i = 0;
    while ((i = t.find('<', i)) != std::string::npos) {
        i++;
        auto endAfter = [&](size_t from, const char *end) {
            size_t at = t.find(end, from);
            size_t after = at == std::string::npos ? t.size() : at + strlen(end);
            return hiddenTagBeyond(t, from, after, limit) ? std::string::npos : after;
        };
        if (t.compare(i, 3, "!--") == 0 || t.compare(i, 8, "![CDATA[") == 0 ||
            t.compare(i, 1, "?") == 0) {
            if (t.compare(i, 3, "!--") == 0)
                i = endAfter(i + 3, "-->");
            else if (t.compare(i, 8, "![CDATA[") == 0)
                i = endAfter(i + 8, "]]>");
            else
                i = endAfter(i + 1, "?>");
            if (i == std::string::npos)
                return Verdict{false, false};
        } else if (t.compare(i, 1, "!") == 0) {
            size_t from = i;
            // Up to the first '>' outside quotes and brackets.
            long brackets = 0;
            char quote = 0;
            for (; i < t.size(); i++) {
                char c = t[i];
                if (quote)
                    quote = c == quote ? 0 : quote;
                else if (c == '"' || c == '\'')
                    quote = c;
                else if (c == '[')
                    brackets++;
                else if (c == ']')
                    brackets--;
                else if (c == '>' && brackets <= 0)
                    break;
            }
            if (i < t.size())
                i++;
            if (hiddenTagBeyond(t, from, i, limit))
                return Verdict{false, false};
        } else {
            // The tag's text up to its first '>' outside quotes.
            std::string tag;
            char quote = 0;
            bool ended = false;
            size_t valueAt = 0;
            for (; i < t.size(); i++) {
                char c = t[i];
                if (!quote && c == '>') {
                    ended = true;
                    i++;
                    break;
                }
                if (quote) {
                    if (c == quote) {
                        quote = 0;
                        // The quoted value, its closing quote included.
                        if (hiddenTagBeyond(t, valueAt, i + 1, limit))
                            return Verdict{false, false};
                    }
                } else if (c == '"' || c == '\'') {
                    quote = c;
                    valueAt = i + 1;
                }
                tag += c;
            }
            if (quote && hiddenTagBeyond(t, valueAt, t.size(), limit))
                return Verdict{false, false};
            unsigned equals = 0;
            quote = 0;
            for (char c : tag) {
                if (quote)
                    quote = c == quote ? 0 : quote;
                else if (c == '"' || c == '\'')
                    quote = c;
                else if (c == '=')
                    equals++;
            }
            if (equals > limit)
                return Verdict{false, false};
            size_t lastAt = tag.size();
            while (lastAt > 0 && blank(tag[lastAt - 1]))
                lastAt--;
            bool selfClosed = lastAt > 0 && tag[lastAt - 1] == '/';
            if (!ended)
                depth++;
            else if (!tag.empty() && tag[0] == '/')
                broken |= --depth < 0;
            else {
                any = true;
                depth += selfClosed ? 0 : 1;
            }
        }
    }
    return Verdict{true, any && depth == 0 && !broken};
}

// A document written by the program in the bytes, with its verdicts.
struct Written {
    std::string text;
    Verdict verdict;
};

Written writeDocument(const uint8_t *p, size_t n, unsigned limit) {
    Written w;
    size_t at = 0;
    auto next = [&]() -> unsigned { return at < n ? p[at++] : 0; };
    // A text of up to 15 bytes from the alphabet, none of them in stop.
    auto filler = [&](const char *alphabet, const char *avoid) {
        std::string s;
        unsigned len = next() % 16;
        size_t count = strlen(alphabet);
        for (unsigned i = 0; i < len; i++) {
            s += alphabet[next() % count];
            // Never the end of the markup it lies in.
            if (avoid && s.size() >= strlen(avoid) &&
                s.compare(s.size() - strlen(avoid), strlen(avoid), avoid) == 0)
                s.pop_back();
        }
        return s;
    };
    std::vector<std::string> open;
    long depth = 0;
    bool any = false, broken = false, over = false;
    const char *blanks[] = {"", " ", "\t", "\r\n "};
    while (at < n) {
        unsigned op = next() % 10;
        switch (op) {
        case 0:
        case 1:
        case 2: { // a start tag, self-closed or not
            unsigned count = next();
            count = count < 200 ? count % 70 : count;
            bool selfClosed = next() & 1;
            std::string name = "e" + std::to_string(open.size());
            w.text += "<" + name;
            for (unsigned i = 0; i < count; i++) {
                char quote = (i & 1) ? '\'' : '"';
                char other = quote == '"' ? '\'' : '"';
                std::string value = filler("a=>/ \n", nullptr);
                if (next() & 1)
                    value += other;
                w.text += std::string(" a") + std::to_string(i) + blanks[i % 4] + "=" +
                          blanks[(i + 1) % 4] + quote + value + quote;
            }
            w.text += blanks[next() % 4];
            w.text += selfClosed ? "/>" : ">";
            if (count > limit)
                over = true;
            any = true;
            if (!selfClosed) {
                open.push_back(name);
                depth++;
            }
            break;
        }
        case 3: // an end tag (with none open, one that breaks the document)
            if (open.empty()) {
                w.text += "</stray>";
                broken = true;
            } else {
                w.text += "</" + open.back() + blanks[next() % 4] + ">";
                open.pop_back();
            }
            depth--;
            break;
        case 4:
            w.text += filler("a =\"'/", nullptr);
            break;
        case 5:
            w.text += "<!--" + filler("a=\"'>-/", "--") + "-->";
            break;
        case 6:
            w.text += "<![CDATA[" + filler("a=\"'>]/", "]]") + "]]>";
            break;
        case 7:
            w.text += "<?pi" + filler("a=\"'>?/", "?") + "?>";
            break;
        case 8: // a document type, its internal subset holding quoted texts
            w.text += "<!DOCTYPE d [<!ATTLIST e a=\"" + filler("a=>]['/", nullptr) +
                      "\" b='" + filler("a=>][\"/", nullptr) + "' c=\"]>\">]>";
            break;
        case 9: // the end cut short inside a tag
            if (at == n) {
                w.text += "<cut a='1'";
                depth++;
                over |= limit < 1;
            }
            break;
        }
    }
    w.verdict.within = !over;
    w.verdict.closed = !over && any && depth == 0 && !broken;
    return w;
}

Verdict countInPieces(const std::string &text, unsigned limit, uint32_t seed) {
    XmlAttributeCounter counter(limit);
    bool fedWithin = true;
    for (size_t at = 0; at < text.size();) {
        size_t n = 1 + nextRandom(seed) % 64;
        if (n > text.size() - at)
            n = text.size() - at;
        fedWithin = counter.feed(text.data() + at, n);
        at += n;
        if (fedWithin != counter.withinLimit())
            fault("a piece's answer is not the count's", true, true, fedWithin,
                  counter.withinLimit());
    }
    return Verdict{counter.withinLimit(), counter.elementsClosed()};
}

Verdict countWhole(const std::string &text, unsigned limit) {
    XmlAttributeCounter counter(limit);
    counter.feed(text.data(), text.size());
    return Verdict{counter.withinLimit(), counter.elementsClosed()};
}

void expectSame(const char *what, const Verdict &expected, const Verdict &got) {
    if (expected.within != got.within || expected.closed != got.closed)
        fault(what, expected.within, expected.closed, got.within, got.closed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    const bool written = data[0] & 1;
    const unsigned limit = (data[1] & 1) ? BRIVANE_MAX_ATTRIBUTES : data[1] >> 1;
    const uint32_t seed = uint32_t(data[2]) << 8 | data[3];
    const uint8_t *rest = data + 4;
    const size_t restSize = size - 4;

    std::string text;
    Verdict expected;
    if (written) {
        Written w = writeDocument(rest, restSize, limit);
        text = w.text;
        expected = w.verdict;
    } else {
        text.assign(reinterpret_cast<const char *>(rest), restSize);
        expected = plainReading(text, limit);
    }
    Verdict whole = countWhole(text, limit);
    expectSame(written ? "the count of a written document" : "the count against a plain reading",
               expected, whole);
    expectSame("the count in pieces against the count whole", whole,
               countInPieces(text, limit, seed));
    // The agent's scan is the count at its own limit.
    XmlScan scan = ScanXml(text.data(), text.size());
    expectSame("the agent's scan against the count at its limit",
               countWhole(text, BRIVANE_MAX_ATTRIBUTES),
               Verdict{scan.attributesWithinLimit, scan.elementsClosed});
    return 0;
}
