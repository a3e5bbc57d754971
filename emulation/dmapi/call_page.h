// A connection's call page: shared memory between one caller thread and the
// broker's thread of its connection, through which an attribute set and its
// answer go while both sides are awake, so that a stream of sets costs no
// message on the socket and no wake-up of either side.
//
// The broker makes the page (a memfd sealed against shrinking and growing,
// so that no holder can pull its pages from under the other's mapping) and
// hands it over on the connection.  The caller writes a whole request
// message (the same bytes it would send on the socket) with its length and
// CRC-32, then moves the request number on; the broker copies the message
// out of the page before it looks at it, checks its length and CRC and
// serves it exactly as a message from the socket; it writes the reply and
// moves the reply number to the request's.  Each side says when it is about
// to sleep on the socket; the other then rings (a short message on the
// socket) after its own step.  Either side sets its flag before it looks at
// the other's number one last time, and each steps before it looks at the
// other's flag, so one of the two always sees the other.
//
// The page belongs to the connection: the caller's thread writes the
// request, the broker's connection thread the reply.  Nothing the caller
// writes is trusted by the broker beyond what it checks on its private copy.
#ifndef EMULATION_DMAPI_CALL_PAGE_H
#define EMULATION_DMAPI_CALL_PAGE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace dmemu {

// The bell: a message of kReplyHeader bytes with this magic and a body of
// the 8-byte number it rings for, from either side.  A caller that never
// asked for a page never gets one.
constexpr uint32_t kBellMagic = 0x31424d44; // "DMB1"
constexpr size_t kBellSize = 24;

class CallPage {
public:
    // Room for a request message and for a reply message.
    static constexpr size_t kRequestRoom = 7 * 1024;
    static constexpr size_t kReplyRoom = 4 * 1024 - 8;

    CallPage() = default;
    ~CallPage();
    CallPage(const CallPage &) = delete;
    CallPage &operator=(const CallPage &) = delete;

    // The broker's side: makes the page; false with errno.
    bool make();
    // A new descriptor of the page to hand over; -1 with errno (EBADF
    // once the page's own went).
    int share() const;
    // Closes the page's own descriptor (its mapping stays): the page was
    // handed over.
    void keepNoDescriptor();
    // The caller's side: maps the page of fd (which stays the caller's);
    // false when fd is no such page.
    bool map(int fd);
    void unmap();
    bool mapped() const { return base_ != nullptr; }

    // The caller's side.
    // Writes a request message and moves the request number on; its number.
    uint64_t post(const uint8_t *msg, size_t len);
    // Whether the reply number has reached seq.
    bool answered(uint64_t seq) const;
    // The reply message of seq, copied out; false when the page holds none
    // of a length it can hold.
    bool takeReply(std::vector<uint8_t> &msg) const;
    // Whether the broker took request seq out of the page (it may have
    // served it then; before, it did not).
    bool taken(uint64_t seq) const;

    // The broker's side.
    // Whether a request other than the one served last is there; its number.
    bool pending(uint64_t served, uint64_t *seq) const;
    // Notes request seq taken, then copies its message out into msg: 0, or
    // EPROTO when its length is out of the page or its CRC does not match
    // the copy.
    int takeRequest(uint64_t seq, std::vector<uint8_t> &msg);
    // Writes the reply message of seq and moves the reply number to it.
    void reply(uint64_t seq, const uint8_t *msg, size_t len);

    // Each side's flag: about to sleep on the socket (seq_cst, see above).
    enum Side { kCaller = 0, kBroker = 1 };
    void asleep(Side side, bool value);
    bool isAsleep(Side side) const;

private:
    struct Layout;
    Layout *page() const { return reinterpret_cast<Layout *>(base_); }
    void *base_ = nullptr;
    int fd_ = -1;
};

// Whether to look at the page for a message or sleep on the socket at
// once, chosen by what each way took lately (a running mean of the waits of
// each, every wait counted as at most 100 µs so that a rare long one, a
// batch commit, does not turn the choice; the other way tried every 32nd
// wait to keep its mean current).
// Looking wins while both sides hold a processor; with more runnable
// threads than processors, the side that looks holds a processor the other
// may wait for, and sleeping, which hands it over at once, wins.
class WaitChoice {
public:
    bool look() {
        bool better = sleep_ == 0 || look_ <= sleep_;
        return ++waits_ % kTryEvery == 0 ? !better : better;
    }
    // A wait of either way ended after micros.
    void took(bool looked, uint64_t micros) {
        uint64_t &m = looked ? look_ : sleep_;
        uint64_t t = (micros < kLongest ? micros : kLongest) * 16 + 1; // never 0 once measured
        m = m == 0 ? t : m - m / 16 + t / 16;
    }

private:
    static constexpr unsigned kTryEvery = 32;
    static constexpr uint64_t kLongest = 100;
    uint64_t look_ = 0, sleep_ = 0;
    unsigned waits_ = 0;
};

// Waits up to micros for ready() to hold, looking at it often and yielding
// the processor every few microseconds (to a side woken on this processor,
// if any); fd, when not -1, is polled now and then and ends the wait once
// readable (hung up or failed too: the read that follows tells).  Whether
// ready() held or fd became readable.  No wait on one processor.
bool spinFor(unsigned micros, int fd, const std::function<bool()> &ready);

} // namespace dmemu

#endif
