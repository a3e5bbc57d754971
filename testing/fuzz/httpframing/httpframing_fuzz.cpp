// The management agent's HTTP framing of a request, on the bytes a peer
// sends before any login.
//
// Input: bytes 0-1 seed the cut points; the rest is what the peer sends.
// The bytes are framed whole, and again as a connection frames its reads:
// one framing fed the bytes growing, cut at the seeded points into pieces
// of 1 to 64 bytes (twice at each, the second call must say the same), up
// to the first call that decides.  Both must give the same status and,
// for a whole request, the same request.  A request framed whole is
// checked against a plain reading of the bytes: its head carries no
// framing field but the one Content-Length of its body, the body is within
// the limit, and it is the bytes after the head (a length) or the data of
// the chunks read one by one (chunked).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/brivane_framing.h"

namespace {

[[noreturn]] void fault(const char *what, int whole, int pieces) {
    fprintf(stderr, "httpframing: %s (whole %d, pieces %d)\n", what, whole, pieces);
    abort();
}

uint32_t nextRandom(uint32_t &state) {
    state = state * 1103515245u + 12345u;
    return state >> 8;
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The lines of text up to its first empty one (line ends "\n" or "\r\n"),
// and where the text after it starts; false without an empty line.
bool headLines(const std::string &text, std::string &lines, size_t &after) {
    size_t pos = 0;
    for (;;) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            return false;
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line == "\r") {
            after = pos;
            return true;
        }
        lines += line + "\n";
    }
}

// The data of the chunks from pos on, read one by one without any limit
// but the format's; false when the chunks do not read.
bool readChunks(const std::string &text, size_t pos, std::string &data) {
    for (;;) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            return false;
        std::string size = trim(text.substr(pos, end - pos));
        size = trim(size.substr(0, size.find(';')));
        pos = end + 1;
        if (size.empty() || size.size() > 8 ||
            size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        size_t n = strtoul(size.c_str(), nullptr, 16);
        if (n == 0) {
            std::string trailer;
            size_t after = 0;
            return headLines(text.substr(pos), trailer, after);
        }
        if (text.size() - pos < n)
            return false;
        data += text.substr(pos, n);
        pos += n;
        if (text.compare(pos, 1, "\n") == 0)
            pos += 1;
        else if (text.compare(pos, 2, "\r\n") == 0)
            pos += 2;
        else
            return false;
    }
}

// The request framed whole against the bytes received.
void checkRequest(const std::string &received, const std::string &request) {
    size_t split = request.find("\r\n\r\n");
    if (split == std::string::npos)
        fault("no end of the framed head", 1, 1);
    std::string head = request.substr(0, split + 2), body = request.substr(split + 4);
    if (body.size() > BRIVANE_MAX_BODY_BYTES || body.size() > received.size())
        fault("body beyond the limit or the input", 1, 1);
    // Every field but the first line: none of the framing ones but the
    // last, the body's own length.
    size_t pos = head.find("\r\n") + 2;
    std::string lastName, lastValue;
    unsigned lengths = 0;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        size_t colon = line.find(':');
        lastName = lower(trim(line.substr(0, colon)));
        lastValue = colon == std::string::npos ? "" : trim(line.substr(colon + 1));
        if (lastName == "transfer-encoding" || lastName == "expect")
            fault("a framing field left in the head", 1, 1);
        if (lastName == "content-length")
            lengths++;
    }
    if (lengths != 1 || lastName != "content-length" || lastValue != std::to_string(body.size()))
        fault("the head does not end in the body's one length", 1, 1);

    // The body as a plain reading of the received bytes gives it.
    std::string lines;
    size_t bodyAt = 0;
    if (!headLines(received, lines, bodyAt))
        fault("framed without an empty line", 1, 1);
    bool chunked = false;
    long length = -1;
    size_t at = 0;
    while (at < lines.size()) {
        size_t end = lines.find('\n', at);
        std::string line = lines.substr(at, end - at);
        bool first = at == 0;
        at = end + 1;
        if (first)
            continue;
        size_t colon = line.find(':');
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        if (name == "transfer-encoding")
            chunked = true;
        else if (name == "content-length")
            length = atol(value.c_str());
    }
    std::string expected;
    if (chunked) {
        if (!readChunks(received, bodyAt, expected))
            fault("chunks framed that do not read", 1, 1);
    } else if (length >= 0) {
        expected = received.substr(bodyAt, size_t(length));
    }
    if (expected != body)
        fault("the body is not the one the bytes carry", 1, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    uint32_t seed = uint32_t(data[0]) << 8 | data[1];
    const std::string received(reinterpret_cast<const char *>(data) + 2, size - 2);

    std::string whole;
    bool wholeHead = false, wholeContinue = false;
    int framed = FrameHttpRequest(received, whole, wholeHead, wholeContinue);
    if (framed != 0 && framed != 1 && framed != 400 && framed != 413 && framed != 501)
        fault("a status the framing does not give", framed, 0);
    if (framed == 1)
        checkRequest(received, whole);

    HttpFraming framing;
    std::string sofar, request;
    int pieces = 0;
    bool headDone = false, expectContinue = false;
    for (size_t at = 0; at < received.size() && pieces == 0;) {
        size_t n = 1 + nextRandom(seed) % 64;
        if (n > received.size() - at)
            n = received.size() - at;
        sofar.append(received, at, n);
        at += n;
        pieces = framing.frame(sofar, request, headDone, expectContinue);
        // A call that needs more changes nothing: the same bytes again
        // give the same answer.
        std::string again;
        bool headAgain = false, continueAgain = false;
        int second = framing.frame(sofar, again, headAgain, continueAgain);
        if (second != pieces || headAgain != headDone || continueAgain != expectContinue ||
            (pieces == 1 && again != request))
            fault("the same bytes framed twice differ", pieces, second);
    }
    if (received.empty())
        pieces = framing.frame(sofar, request, headDone, expectContinue);
    if (pieces != framed)
        fault("framed in pieces, the status differs", framed, pieces);
    if (framed == 1 && request != whole)
        fault("framed in pieces, the request differs", framed, pieces);
    if (framed == 0 && (headDone != wholeHead || expectContinue != wholeContinue))
        fault("framed in pieces, the head is told otherwise", framed, pieces);
    return 0;
}
