// The recorder shared by the stand-in plug-in libraries of emulation/plugins:
// every entry call is recorded with a copy of its input record as the entry
// got it and of its output record as it returned, and answered by the hook a
// test installed (0 without one).  A test reaches the recorder of a loaded
// library with dlopen(path, RTLD_NOLOAD) and dlsym of the library's control
// entry (vudImagePluginControl, vudMaildbPluginControl, vudNasPluginControl).
//
// The records are in-process; their pointer slots hold 32-bit handles that
// the plug-in resolves through the client utility table it was handed.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace plugrec {

struct Call {
    std::string entry;
    std::vector<uint8_t> in;  // as handed to the entry
    std::vector<uint8_t> out; // as the entry left it
};

// Runs inside the entry: may change the output record, call the callback
// (null for entries without one) and returns the entry's result.
using Hook = std::function<int(const std::string &entry, uint8_t *in, uint8_t *out,
                               void *callback)>;

struct Control {
    std::mutex mutex;
    std::vector<Call> calls;
    Hook hook;
    // What piQueryApp and the initialisation were handed.
    void *clientUtil = nullptr;

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
        hook = nullptr;
    }
    // The recorded calls of one entry, in order.
    std::vector<Call> callsOf(const std::string &entry) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Call> found;
        for (const Call &c : calls)
            if (c.entry == entry)
                found.push_back(c);
        return found;
    }
    // An address behind a record handle, through the client utility table.
    void *resolve(uint32_t handle) {
        struct Util {
            uint16_t version;
            void *(*resolveHandle)(uint32_t);
        };
        Util *util = static_cast<Util *>(clientUtil);
        return util && util->resolveHandle ? util->resolveHandle(handle) : nullptr;
    }

    int16_t record(const char *entry, uint8_t *in, size_t inSize, uint8_t *out, size_t outSize,
                   void *callback) {
        Hook h;
        {
            std::lock_guard<std::mutex> lock(mutex);
            h = hook;
        }
        Call call{entry, std::vector<uint8_t>(in, in + inSize), {}};
        int rc = h ? h(entry, in, out, callback) : 0;
        if (out && outSize)
            call.out.assign(out, out + outSize);
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
        return static_cast<int16_t>(rc);
    }
};

// Fills the query output of piQueryApp (the layout of the plug-in table).
inline void fillQuery(unsigned char *output, const char *name, uint8_t type,
                      const char *description) {
    strncpy(reinterpret_cast<char *>(output + 2), name, 16);
    strncpy(reinterpret_cast<char *>(output + 19), name, 255);
    strncpy(reinterpret_cast<char *>(output + 275), description, 1024);
    uint16_t version[3] = {6, 2, 2};
    memcpy(output + 1300, version, sizeof version);
    uint32_t map = 0xFFFFFFFFu;
    memcpy(output + 1308, &map, 4);
    output[1312] = type;
    uint32_t none = 0;
    memcpy(output + 1316, &none, 4);
}

// The query every plug-in answers first: it keeps the client utility table
// the caller hands in (version, reserved, then the table's address) and
// fills the answer record.
inline int answerQuery(Control &control, void *input, unsigned char *output, const char *name,
                       uint8_t type, const char *text) {
    struct In {
        uint16_t version;
        uint16_t reserved;
        void *clientUtil;
    };
    control.clientUtil = static_cast<In *>(input)->clientUtil;
    fillQuery(output, name, type, text);
    return 0;
}

} // namespace plugrec
