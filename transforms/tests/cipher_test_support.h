// Helpers of the cipher and digest tests: hex texts, a temporary directory,
// a captured trace, and a clean crypto library state for each test.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "messages/trace.h"
#include "transforms/qel_lib.h"

namespace cipher_test {

using Bytes = std::vector<unsigned char>;

inline Bytes fromHex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHex(const unsigned char *data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::string toHex(const Bytes &b) {
    return toHex(b.data(), b.size());
}

inline Bytes pattern(size_t length, unsigned seed = 1) {
    Bytes out(length);
    for (size_t i = 0; i < length; i++)
        out[i] = static_cast<unsigned char>((i * 131 + seed * 17 + (i >> 3)) & 0xFF);
    return out;
}

// Runs a stream of cipher c in direction dir over in: encDataInit with
// keyText, then one encData call per piece of split (the last one ends the
// stream), each into a buffer of the piece's length plus room.  lengths, when
// given, gets what each call put out.  A failing call stops the stream.
template <typename Cipher>
Bytes runStream(Cipher &c, unsigned char dir, const char *keyText, const Bytes &in,
                const std::vector<unsigned> &split, std::vector<unsigned> *lengths = nullptr,
                unsigned room = 32) {
    Bytes out;
    int rc = c.encDataInit(dir, const_cast<char *>(keyText));
    EXPECT_EQ(0, rc);
    if (rc != 0)
        return out;
    unsigned at = 0;
    for (size_t i = 0; i < split.size(); i++) {
        Bytes buffer(split[i] + room);
        unsigned n = 0;
        rc = c.encData(i + 1 == split.size(), const_cast<unsigned char *>(in.data()) + at, split[i],
                       buffer.data(), &n);
        EXPECT_EQ(0, rc);
        if (rc != 0)
            return out;
        if (lengths)
            lengths->push_back(n);
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        at += split[i];
    }
    return out;
}

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/vud_cipher_XXXXXX";
        path_ = mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        if (!path_.empty())
            (void)!system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Traces the given classes into a file while it lives; text() ends the
// capture and gives what was written.
class TraceCapture {
public:
    TraceCapture(const std::string &dir, const char *classes) : path_(dir + "/trace.out") {
        started_ = new_TraceObject(ctCLSpaceMGT, 0, nullptr) == 0 &&
                   trBegin(path_.c_str(), 0) == 0 &&
                   trEnable((std::string("-PREFIX -TIMESTAMP ") + classes).c_str(), 1) == 0;
        classes_ = classes;
    }
    ~TraceCapture() { stop(); }
    bool started() const { return started_; }
    std::string text() {
        stop();
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    void stop() {
        if (stopped_)
            return;
        stopped_ = true;
        std::string off;
        std::istringstream words(classes_);
        for (std::string w; words >> w;)
            off += " -" + w;
        trEnable(off.c_str(), 1);
        trClose(0);
        trReset(1);
        delete_TraceObject();
    }
    std::string path_;
    std::string classes_;
    bool started_ = false;
    bool stopped_ = false;
};

// Every test starts and ends with the library unloaded and the crypto test
// flags clear.
class CryptoLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        TEST_NOAES.set = 0;
        TEST_LOCALQEL.set = 0;
        QELlib::psLoadFunctions();
        qelGlobalCleanUp();
    }
};

} // namespace cipher_test
