// Fixtures of the object sender's tests: a session over the recording verb
// peer or over loopback to the storage-server test peer, the client options
// the senders read, a scratch directory for the files sent, and readers of
// what the data verbs carried.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "backup/txn_block.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "hsm/migration/data_send.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "session/session_object.h"
#include "verbs/tests/verb_fixtures.h"

namespace sendtest {

using Bytes = std::vector<uint8_t>;

inline Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(gen());
    return out;
}

inline Bytes textLike(size_t n) {
    static const char words[] = "the quick brown fox jumps over the lazy dog ";
    Bytes out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<uint8_t>(words[i % (sizeof(words) - 1)]);
    return out;
}

inline void writeFile(const std::string &path, const Bytes &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

inline Bytes readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The data of the Data and ExtData verbs among verbs, in order.
inline Bytes dataOf(const std::vector<Bytes> &verbs) {
    Bytes out;
    for (const auto &v : verbs) {
        if (v.size() >= 4 && v[2] == 0x07 && v[3] == 0xA5)
            out.insert(out.end(), v.begin() + 4, v.end());
        else if (v.size() >= 12 && v[2] == 0x08 && v[3] == 0xA5 && v[4] == 0 && v[5] == 0 &&
                 v[6] == 1 && v[7] == 0)
            out.insert(out.end(), v.begin() + 12, v.end());
    }
    return out;
}

inline bool isDataVerb(const Bytes &v) {
    return (v.size() >= 4 && v[2] == 0x07 && v[3] == 0xA5) ||
           (v.size() >= 12 && v[2] == 0x08 && v[6] == 1 && v[7] == 0);
}

// The payload of the file-data blocks (type 2) of a block stream that
// follows its file-data header; empty when the stream does not parse.
inline Bytes fileDataOf(const Bytes &stream, size_t at) {
    Bytes out;
    if (at >= stream.size() || stream[at] != 5)
        return {};
    at++;
    while (at + 9 <= stream.size()) {
        uint8_t type = stream[at];
        uint64_t size = 0;
        for (int i = 1; i <= 8; i++)
            size = size << 8 | stream[at + i];
        at += 9;
        if (type == 0)
            break;
        if (at + size > stream.size())
            return {};
        if (type == 2)
            out.insert(out.end(), stream.begin() + long(at), stream.begin() + long(at + size));
        at += size;
    }
    return out;
}

// What a status callback saw.
struct Reports {
    std::vector<_TimerMsg> records;
    int answer = 140;
    std::function<void()> onFirst;

    static int callback(int code, TxnBlock *block, void *data) {
        auto *self = static_cast<Reports *>(data);
        if (code == 67) {
            self->records.push_back(*reinterpret_cast<_TimerMsg *>(block));
            if (self->records.size() == 1 && self->onFirst)
                self->onFirst();
        }
        return self->answer;
    }
};

// Client options of a space-management client, a scratch directory and
// file specs in it.
class SenderBase {
protected:
    void openBase() {
        mpPoolInit();
        options = new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
        options->diskbuffsize = 32;
        savedOptions = optionsP;
        optionsP = options;
        char tmpl[] = "/tmp/vud-send-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void closeBase() {
        for (fileSpec_t *s : specs)
            fmDeleteFileSpec(s);
        specs.clear();
        optionsP = savedOptions;
        delete options;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // A file spec of name in the scratch directory: file space
    // "/tmp", the rest as the high-level and low-level names.
    fileSpec_t *specOf(const std::string &name) {
        std::string hl = dir.substr(4);
        fileSpec_t *s = fmNewFileSpec("/tmp", hl.c_str(), ("/" + name).c_str());
        EXPECT_NE(s, nullptr);
        fmSetfsID(s, 7);
        s->bIsFSCaseSensitive = 1;
        specs.push_back(s);
        return s;
    }
    std::string pathOf(const std::string &name) const { return dir + "/" + name; }

    clientOptions *options = nullptr;
    clientOptions *savedOptions = nullptr;
    std::string dir;
    std::vector<fileSpec_t *> specs;
};

// A session over the recording verb peer.
class CannedSender : public ::testing::Test, protected SenderBase, protected verbtest::CannedSession {
protected:
    void SetUp() override {
        openBase();
        openCanned();
    }
    void TearDown() override {
        closeCanned();
        closeBase();
    }
    std::vector<Bytes> dataVerbs() const {
        std::vector<Bytes> out;
        for (const auto &v : peer.sent)
            if (isDataVerb(v))
                out.push_back(v);
        return out;
    }
};

} // namespace sendtest
