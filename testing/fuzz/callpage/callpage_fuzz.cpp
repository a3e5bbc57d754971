// A DMAPI connection's call page as the broker and the caller read it: the
// caller owns the page's bytes, so every one of them is outside input.
//
// Input: byte 0 chooses: even, the rest is the page's bytes from the start
// (cut at the page's size, the rest left zero); odd, the rest is a request
// message the caller posts as it would (length and CRC its own).  The
// broker's side looks for a request, copies it out and
// checks it, and, when it passes, checks its header as a socket message's;
// its reply goes back into the page.  The caller's side then reads the
// reply.  Nothing read may lie outside the page or exceed its room.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "emulation/dmapi/call_page.h"
#include "emulation/dmapi/wire.h"

namespace {

using namespace dmemu;

struct Pages {
    CallPage broker, caller;
    uint8_t *raw = nullptr;
    size_t size = 0;
    Pages() {
        int fd = -1;
        struct stat st {};
        if (!broker.make() || (fd = broker.share()) < 0 || fstat(fd, &st) != 0)
            abort();
        size = static_cast<size_t>(st.st_size);
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED || !caller.map(fd))
            abort();
        raw = static_cast<uint8_t *>(p);
        close(fd);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Pages pages;
    if (size == 0)
        return 0;
    std::memset(pages.raw, 0, pages.size);
    if (data[0] & 1) {
        if (size - 1 > CallPage::kRequestRoom)
            return 0;
        pages.caller.post(data + 1, size - 1);
    } else {
        const size_t n = size - 1 < pages.size ? size - 1 : pages.size;
        std::memcpy(pages.raw, data + 1, n);
    }

    uint64_t seq = 0;
    if (pages.broker.pending(0, &seq)) {
        std::vector<uint8_t> msg;
        if (pages.broker.takeRequest(seq, msg) == 0) {
            if (msg.size() < kRequestHeader || msg.size() > CallPage::kRequestRoom)
                abort();
            uint32_t op = 0, body = 0;
            if (checkRequestHeader(msg.data(), msg.size(), &op, &body) &&
                body != msg.size() - kRequestHeader)
                abort();
        }
        // Any reply, as the broker could send it, stays within its room.
        pages.broker.reply(seq, msg.data(), msg.size());
    }
    if (pages.caller.answered(seq)) {
        std::vector<uint8_t> reply;
        if (pages.caller.takeReply(reply) && reply.size() > CallPage::kReplyRoom)
            abort();
    }
    // The caller's page as it is now, read again by a fresh reader.
    std::vector<uint8_t> reply;
    if (pages.caller.takeReply(reply) && reply.size() > CallPage::kReplyRoom)
        abort();
    return 0;
}
