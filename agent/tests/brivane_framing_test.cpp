#include <gtest/gtest.h>

#include <string>

#include "agent/brivane_framing.h"

namespace {

// The status of the bytes framed whole, and the status the framing of a
// connection gives them in steps of step bytes (up to its first decision).
int framedWhole(const std::string &received, std::string &request) {
    bool headDone = false, expectContinue = false;
    return FrameHttpRequest(received, request, headDone, expectContinue);
}

int framedInSteps(const std::string &received, size_t step, std::string &request) {
    HttpFraming framing;
    std::string sofar;
    bool headDone = false, expectContinue = false;
    int framed = 0;
    for (size_t at = 0; at < received.size() && framed == 0; at += step) {
        sofar += received.substr(at, step);
        framed = framing.frame(sofar, request, headDone, expectContinue);
    }
    return framed;
}

} // namespace

// Requests whose status once hung on how their bytes came in, or that gave
// the runtime a request other than the one sent: framed whole and in steps
// they get the same status, and a request framed is the one sent.
TEST(RequestFraming, EveryWayTheBytesComeGetsOneStatus) {
    const std::string head = "POST / HTTP/1.1\r\nHost: h\r\n";
    const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char *name;
        std::string received;
        int framed;
    } cases[] = {
        // Framed, the fields after an empty first line were dropped and
        // the runtime was given a request of no request line, no body.
        {"empty line before the request line",
         "\r\n" + head + "Content-Length: 5\r\n\r\nhello", 400},
        {"empty line before a field without colon", "\r\nPOST\nBogus\n\n", 400},
        // A name the framing did not take for a length, which the runtime
        // may read as one after its own trim.
        {"carriage return before a field's name",
         head + "\rContent-Length: 3\r\n\r\nabc", 400},
        {"carriage return inside a field's name",
         head + "Content-Length\r: 3\r\n\r\nabc", 400},
        {"a control byte in a field's name", head + "Transfer-\x01Encoding: chunked\r\n\r\n",
         400},
        {"a zero byte in a field's name",
         head + std::string("Transfer-\0Encoding: gzip\r\n\r\n", 28), 400},
        {"a carriage return inside a value", head + "X-A: 1\rContent-Length: 3\r\n\r\nabc",
         400},
        // A line of a chunked body was bounded only while its end had not
        // come: one read whole passed, the same in pieces was refused.
        {"a chunk's size line beyond 64 bytes",
         chunked + "2;" + std::string(70, 'x') + "\r\nde\r\n0\r\n\r\n", 400},
        {"a chunk's size line of 64 bytes",
         chunked + "2;" + std::string(61, 'x') + "\r\nde\r\n0\r\n\r\n", 1},
        {"a trailer line beyond the head's limit",
         chunked + "1\r\na\r\n0\r\nX-T: " + std::string(BRIVANE_MAX_HEAD_BYTES, 'x') +
             "\r\n\r\n",
         413},
        {"blanks about the name stay taken", head + " Content-Length : 3\r\n\r\nabc", 1},
    };
    for (const Case &c : cases) {
        std::string whole;
        EXPECT_EQ(c.framed, framedWhole(c.received, whole)) << c.name;
        for (size_t step : {1, 3, 64}) {
            std::string request;
            int framed = framedInSteps(c.received, step, request);
            EXPECT_EQ(c.framed, framed) << c.name << " in steps of " << step;
            if (c.framed == 1 && framed == 1) {
                EXPECT_EQ(whole, request) << c.name << " in steps of " << step;
            }
        }
    }
}
