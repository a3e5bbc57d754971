// The HTTP framing of a request and the pass over its XML body (see the
// header).
#include "agent/brivane_framing.h"

#include <cstring>
#include <string>

#include "foundation/xml_attribute_counter.h"

namespace {

std::string lowerCase(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

std::string trimmed(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// A field's name: one or more letters, digits and the other bytes a token
// may hold, so that no reader takes it for another name.
bool fieldName(const std::string &name) {
    if (name.empty())
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr)))
            return false;
    return true;
}

// A decimal length of digits only, within the body limit; false otherwise.
bool parseLength(const std::string &text, size_t &length, bool &tooLarge) {
    tooLarge = false;
    if (text.empty())
        return false;
    size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + size_t(c - '0');
        if (value > BRIVANE_MAX_BODY_BYTES) {
            tooLarge = true;
            return false;
        }
    }
    length = value;
    return true;
}

// The line at pos (without its end), pos moved past it; false while the
// line has no end yet.
bool takeLine(const std::string &s, size_t &pos, std::string &line) {
    size_t end = s.find('\n', pos);
    if (end == std::string::npos)
        return false;
    line = s.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    pos = end + 1;
    return true;
}

} // namespace

int FrameHttpRequest(const std::string &received, std::string &request, bool &headDone,
                     bool &expectContinue) {
    HttpFraming framing;
    return framing.frame(received, request, headDone, expectContinue);
}

int HttpFraming::frame(const std::string &received, std::string &request, bool &headDone,
                       bool &expectContinue) {
    headDone = false;
    expectContinue = false;
    // What a body within the limit needs, with room for its chunks' lines.
    if (received.size() > BRIVANE_MAX_HEAD_BYTES + 2 * BRIVANE_MAX_BODY_BYTES)
        return 413;
    if (!headParsed) {
        size_t headEnd = received.find("\n\r\n");
        size_t bare = received.find("\n\n");
        size_t bodyAt;
        if (headEnd != std::string::npos && (bare == std::string::npos || headEnd < bare))
            bodyAt = headEnd + 3;
        else if (bare != std::string::npos)
            bodyAt = bare + 2;
        else
            return received.size() > BRIVANE_MAX_HEAD_BYTES ? 413 : 0;
        if (bodyAt > BRIVANE_MAX_HEAD_BYTES)
            return 413;

        // The head's fields; the framing ones are taken out.
        std::string line;
        size_t pos = 0;
        bool first = true;
        while (pos < bodyAt && takeLine(received, pos, line)) {
            if (line.empty()) {
                // A head of no request line: its fields would be dropped
                // and the runtime given no request.
                if (first)
                    return 400;
                break;
            }
            // A carriage return within a line would end it for a reader
            // other than this one.
            if (line.find('\r') != std::string::npos)
                return 400;
            if (first) {
                first = false;
                head += line + "\r\n";
                continue;
            }
            size_t colon = line.find(':');
            std::string name = lowerCase(trimmed(line.substr(0, colon)));
            std::string value = colon == std::string::npos ? "" : trimmed(line.substr(colon + 1));
            if (colon == std::string::npos || !fieldName(name))
                return 400;
            if (name == "content-length") {
                size_t n = 0;
                bool tooLarge = false;
                if (!parseLength(value, n, tooLarge))
                    return tooLarge ? 413 : 400;
                if (haveLength && n != length)
                    return 400;
                haveLength = true;
                length = n;
            } else if (name == "transfer-encoding") {
                if (lowerCase(value) != "chunked")
                    return 501;
                chunked = true;
            } else if (name == "expect") {
                if (lowerCase(value) == "100-continue")
                    continues = true;
            } else {
                head += line + "\r\n";
            }
        }
        if (chunked && haveLength)
            return 400;
        headParsed = true;
        this->bodyAt = bodyAt;
        next = bodyAt;
    }
    headDone = true;
    expectContinue = continues;

    if (chunked) {
        // Each call goes on from the first chunk not yet taken, so that a
        // body of many small chunks is read once, not again at every read.
        std::string line;
        for (;;) {
            // A size line is bounded whether its end has come or not, so
            // that the bytes get one status however they are read.
            size_t pos = next;
            bool ended = takeLine(received, pos, line);
            if ((ended ? pos - 1 : received.size()) - next > 64)
                return 400;
            if (!ended)
                return 0;
            std::string size = trimmed(line.substr(0, line.find(';')));
            if (size.empty() || size.size() > 8 ||
                size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return 400;
            size_t n = std::stoul(size, nullptr, 16);
            if (body.size() + n > BRIVANE_MAX_BODY_BYTES)
                return 413;
            if (n == 0) {
                // The trailer up to its empty line.
                for (;;) {
                    size_t from = pos;
                    bool lineEnded = takeLine(received, pos, line);
                    if ((lineEnded ? pos - 1 : received.size()) - from > BRIVANE_MAX_HEAD_BYTES)
                        return 413;
                    if (!lineEnded)
                        return 0;
                    if (line.empty())
                        break;
                }
                break;
            }
            if (received.size() < pos + n + 1)
                return 0;
            size_t data = pos;
            pos += n;
            if (!takeLine(received, pos, line))
                return 0;
            if (!line.empty())
                return 400;
            body.append(received, data, n);
            next = pos;
        }
    } else if (haveLength) {
        if (received.size() - bodyAt < length)
            return 0;
        body = received.substr(bodyAt, length);
    }
    request = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return 1;
}

XmlScan ScanXml(const char *text, size_t length) {
    XmlAttributeCounter counter(BRIVANE_MAX_ATTRIBUTES);
    counter.feed(text, length);
    XmlScan scan;
    scan.attributesWithinLimit = counter.withinLimit();
    scan.elementsClosed = counter.elementsClosed();
    return scan;
}
