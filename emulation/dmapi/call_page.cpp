// The call page of a connection (see call_page.h).
#include "emulation/dmapi/call_page.h"

#include "emulation/dmapi/spin_wait.h"
#include "emulation/dmapi/wire.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace dmemu {

namespace {

// Passes one request and one reply at a time between two processes through sealed shared memory.
// The broker side calls make, hands out a descriptor from share, then answers through pending,
// takeRequest and reply; the caller side calls map, then post, answered and takeReply. Message
// bytes and lengths are published by the sequence number stored after them, so that store must
// stay last. spinFor is the bounded wait for such a number to change.
constexpr uint64_t kPageMagic = 0x31504c43414d4d44ull; // "DMMACLP1"
constexpr size_t kPageBytes = 12288;

uint32_t crcOf(const uint8_t *p, size_t n) {
    return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

} // namespace

// Each word the two sides spin on in a cache line of its own.
struct CallPage::Layout {
    alignas(64) uint64_t magic;
    alignas(64) uint64_t requestSeq; // the caller's
    alignas(64) uint64_t replySeq;   // the broker's
    uint64_t takenSeq;               // the broker's
    alignas(64) uint32_t asleep[2];  // by Side, each written by its side only
    alignas(64) uint32_t requestLength;
    uint32_t requestCrc;
    uint8_t request[kRequestRoom];
    alignas(64) uint32_t replyLength;
    uint8_t reply[kReplyRoom];
};

CallPage::~CallPage() { unmap(); }

bool CallPage::make() {
    // With the cache line padding the reply room ends at byte 11580 and the struct rounds up to
    // 11584, which fits 12288. Larger rooms may need a larger kPageBytes.
    static_assert(sizeof(Layout) <= kPageBytes, "the call page's layout is larger than it");
    if (base_)
        return true;
    int fd = memfd_create("vuddmapi-calls", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return false;
    void *p = MAP_FAILED;
    // The size must be set before the seals, as F_SEAL_GROW would refuse it afterwards. On failure
    // p stays MAP_FAILED and the error path below cleans up.
    if (ftruncate(fd, kPageBytes) == 0)
        p = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Its size stays: no holder can take pages from under this mapping.
    if (p == MAP_FAILED || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        // munmap and close may overwrite the errno that make() reports.
        int e = errno;
        if (p != MAP_FAILED)
            munmap(p, kPageBytes);
        close(fd);
        errno = e;
        return false;
    }
    std::memset(p, 0, kPageBytes); // every page there before the caller has it
    base_ = p;
    fd_ = fd;
    __atomic_store_n(&page()->magic, kPageMagic, __ATOMIC_RELEASE);
    return true;
}

int CallPage::share() const {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

void CallPage::keepNoDescriptor() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool CallPage::map(int fd) {
    unmap();
    struct stat st;
    // Without both seals another holder could shrink the file, and touching a lost page would
    // raise SIGBUS. A file that does not support sealing gives -1 and is refused.
    int seals = fcntl(fd, F_GET_SEALS);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kPageBytes) ||
        seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW))
        return false;
    void *p = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return false;
    if (__atomic_load_n(&static_cast<Layout *>(p)->magic, __ATOMIC_ACQUIRE) != kPageMagic) {
        munmap(p, kPageBytes);
        return false;
    }
    // fd_ stays -1 on this side, so share() fails with EBADF after map().
    base_ = p;
    return true;
}

void CallPage::unmap() {
    if (base_)
        munmap(base_, kPageBytes);
    base_ = nullptr;
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

// len must not exceed kRequestRoom, and the previous request must be finished with, since there is
// a single slot. Numbers start from the zeroed page, so the first post returns 1.
uint64_t CallPage::post(const uint8_t *msg, size_t len) {
    Layout *l = page();
    std::memcpy(l->request, msg, len);
    __atomic_store_n(&l->requestLength, static_cast<uint32_t>(len), __ATOMIC_RELAXED);
    __atomic_store_n(&l->requestCrc, crcOf(msg, len), __ATOMIC_RELAXED);
    uint64_t seq = __atomic_load_n(&l->requestSeq, __ATOMIC_RELAXED) + 1;
    __atomic_store_n(&l->requestSeq, seq, __ATOMIC_SEQ_CST);
    return seq;
}

bool CallPage::answered(uint64_t seq) const {
    return __atomic_load_n(&page()->replySeq, __ATOMIC_SEQ_CST) == seq;
}

// Call it only once answered(seq) holds: that load is what makes the relaxed length and the reply
// bytes current.
bool CallPage::takeReply(std::vector<uint8_t> &msg) const {
    const Layout *l = page();
    uint32_t len = __atomic_load_n(&l->replyLength, __ATOMIC_RELAXED);
    if (len < kReplyHeader || len > kReplyRoom)
        return false;
    msg.assign(l->reply, l->reply + len);
    return true;
}

bool CallPage::pending(uint64_t served, uint64_t *seq) const {
    *seq = __atomic_load_n(&page()->requestSeq, __ATOMIC_SEQ_CST);
    return *seq != served;
}

bool CallPage::taken(uint64_t seq) const {
    return __atomic_load_n(&page()->takenSeq, __ATOMIC_SEQ_CST) == seq;
}

int CallPage::takeRequest(uint64_t seq, std::vector<uint8_t> &msg) {
    Layout *l = page();
    // Stored before any check, so a request refused with EPROTO counts as taken too.
    __atomic_store_n(&l->takenSeq, seq, __ATOMIC_SEQ_CST);
    // Read once each: the caller may write them again meanwhile, and only
    // the private copy is checked and used.
    uint32_t len = __atomic_load_n(&l->requestLength, __ATOMIC_RELAXED);
    uint32_t crc = __atomic_load_n(&l->requestCrc, __ATOMIC_RELAXED);
    if (len < kRequestHeader || len > kRequestRoom)
        return EPROTO;
    msg.resize(len);
    std::memcpy(msg.data(), l->request, len);
    if (crcOf(msg.data(), len) != crc)
        return EPROTO;
    return 0;
}

void CallPage::reply(uint64_t seq, const uint8_t *msg, size_t len) {
    Layout *l = page();
    // Replaces a reply of impossible length, so that the caller still gets an answer carrying
    // EPROTO instead of waiting on.
    uint32_t failed[4] = {kReplyMagic, static_cast<uint32_t>(-1), EPROTO, 0};
    if (len > kReplyRoom || len < kReplyHeader) { // none of the page's operations answers so
        msg = reinterpret_cast<const uint8_t *>(failed);
        len = sizeof failed;
    }
    std::memcpy(l->reply, msg, len);
    __atomic_store_n(&l->replyLength, static_cast<uint32_t>(len), __ATOMIC_RELAXED);
    __atomic_store_n(&l->replySeq, seq, __ATOMIC_SEQ_CST);
}

// Sequential consistency matters here: with weaker order a side's flag store could pass its
// following load of the number, and both sides could miss each other and sleep.
void CallPage::asleep(Side side, bool value) {
    __atomic_store_n(&page()->asleep[side], value ? 1u : 0u, __ATOMIC_SEQ_CST);
}

bool CallPage::isAsleep(Side side) const {
    return __atomic_load_n(&page()->asleep[side], __ATOMIC_SEQ_CST) != 0;
}

namespace {

bool severalProcessors() {
    static const bool several = sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return several;
}

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

} // namespace

// True may also mean that fd has something, so the caller must look again at what it waits for.
// With micros 0 ready() is asked just once.
bool spinFor(unsigned micros, int fd, const std::function<bool()> &ready) {
    if (ready())
        return true;
    if (micros == 0 || !severalProcessors())
        return false;
    uint64_t end = spinClockMicros() + micros;
    for (unsigned round = 1;; round++) {
        for (int i = 0; i < 64; i++) {
            relax();
            if (ready())
                return true;
        }
        // One poll per 128 looks keeps the system call rare; a poll error ends the wait as well.
        if (fd >= 0 && round % 2 == 0) {
            struct pollfd q = {fd, POLLIN, 0};
            if (poll(&q, 1, 0) != 0)
                return true;
        }
        sched_yield();
        // The clock is read once a round, and the yield may have lasted long, hence a last look at
        // the deadline.
        if (spinClockMicros() >= end)
            return ready();
    }
}

} // namespace dmemu
