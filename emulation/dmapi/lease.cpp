// The revocation page of the DMAPI state machine and its read-only views.
#include "emulation/dmapi/lease.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace dmemu {

namespace {

// Keeps two revocation counters and an instance number in one sealed shared memory page that other
// processes can map read-only. LeasePage creates the page on first use, hands out descriptors of
// it and advances the counters; LeaseView checks such a descriptor, maps it and reads the same
// words. A reader notices a revocation by comparing a counter with the value it saw earlier,
// without a call to the writer. Without a page, the readings on both sides are 0.
constexpr uint64_t kLeaseMagic = 0x31455341454c4d44ull; // "DMLEASE1"
constexpr size_t kPage = 4096;
enum Word { kMagic = 0, kInstance = 1, kGeneration = 2, kTokenless = 3 };

} // namespace

LeasePage::~LeasePage() {
    if (words_)
        munmap(words_, kPage);
    if (fd_ >= 0)
        close(fd_);
}

namespace {

// A random instance; the clock and the process id when there is no random.
uint64_t drawInstance() {
    uint64_t instance = 0;
    if (getrandom(&instance, sizeof instance, 0) != sizeof instance) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        instance = (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
                   static_cast<uint64_t>(getpid());
    }
    return instance;
}

} // namespace

bool LeasePage::ready() {
    if (words_)
        return true;
    int fd = memfd_create("vuddmapi-lease", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return false;
    void *p = MAP_FAILED;
    if (ftruncate(fd, kPage) == 0)
        p = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // No holder of a shared descriptor can write the page or change its
    // size; this mapping stays writable.
    if (p == MAP_FAILED ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
        // munmap and close may overwrite errno, so the cause of the failure is kept for the
        // caller.
        int e = errno;
        if (p != MAP_FAILED)
            munmap(p, kPage);
        close(fd);
        errno = e;
        return false;
    }
    uint64_t *w = static_cast<uint64_t *>(p);
    uint64_t instance = drawInstance();
    __atomic_store_n(&w[kInstance], instance, __ATOMIC_RELAXED);
    // Counting starts at 1, so a live page is told apart from the 0 of a missing one.
    __atomic_store_n(&w[kGeneration], 1, __ATOMIC_RELAXED);
    __atomic_store_n(&w[kTokenless], 1, __ATOMIC_RELAXED);
    // Stored last, with release: a view that loads the magic with acquire also sees the three
    // words above.
    __atomic_store_n(&w[kMagic], kLeaseMagic, __ATOMIC_RELEASE);
    fd_ = fd;
    words_ = w;
    return true;
}

int LeasePage::share() {
    if (!ready())
        return -1;
    // The caller owns the new descriptor and closes it; fd_ stays open here.
    return fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

uint64_t LeasePage::instance() const {
    return words_ ? __atomic_load_n(&words_[kInstance], __ATOMIC_RELAXED) : 0;
}

uint64_t LeasePage::generation() const {
    return words_ ? __atomic_load_n(&words_[kGeneration], __ATOMIC_ACQUIRE) : 0;
}

void LeasePage::renew() {
    if (!words_)
        return;
    uint64_t instance = drawInstance();
    while (instance == 0 || instance == this->instance())
        instance = drawInstance();
    // Written before the counters move, so a reader that acquires the new generation also sees the
    // new instance.
    __atomic_store_n(&words_[kInstance], instance, __ATOMIC_RELEASE);
    revoke();
}

uint64_t LeasePage::tokenlessGeneration() const {
    return words_ ? __atomic_load_n(&words_[kTokenless], __ATOMIC_ACQUIRE) : 0;
}

// Advances both counters, whereas revokeTokens leaves kTokenless alone. From 1 and 1, revokeTokens
// gives generation 2 and tokenless 1; a revoke after it gives 3 and 2.
void LeasePage::revoke() {
    if (!words_)
        return;
    __atomic_add_fetch(&words_[kTokenless], 1, __ATOMIC_ACQ_REL);
    __atomic_add_fetch(&words_[kGeneration], 1, __ATOMIC_ACQ_REL);
}

void LeasePage::revokeTokens() {
    if (words_)
        __atomic_add_fetch(&words_[kGeneration], 1, __ATOMIC_ACQ_REL);
}

LeaseView::~LeaseView() { unmap(); }

bool LeaseView::map(int fd) {
    // The old mapping goes first, so after a failed map the view is empty and reads 0.
    unmap();
    struct stat st;
    int seals = fcntl(fd, F_GET_SEALS);
    // Only a page nobody else can write or shrink under this mapping.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kPage) ||
        seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_FUTURE_WRITE)) != (F_SEAL_SHRINK | F_SEAL_FUTURE_WRITE))
        return false;
    void *p = mmap(nullptr, kPage, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return false;
    const uint64_t *w = static_cast<const uint64_t *>(p);
    if (__atomic_load_n(&w[kMagic], __ATOMIC_ACQUIRE) != kLeaseMagic) {
        munmap(p, kPage);
        return false;
    }
    // The mapping outlives the descriptor, which stays the caller's to close.
    words_ = w;
    return true;
}

void LeaseView::unmap() {
    if (words_)
        munmap(const_cast<uint64_t *>(words_), kPage);
    words_ = nullptr;
}

uint64_t LeaseView::instance() const {
    return words_ ? __atomic_load_n(&words_[kInstance], __ATOMIC_RELAXED) : 0;
}

uint64_t LeaseView::generation() const {
    return words_ ? __atomic_load_n(&words_[kGeneration], __ATOMIC_ACQUIRE) : 0;
}

uint64_t LeaseView::tokenlessGeneration() const {
    return words_ ? __atomic_load_n(&words_[kTokenless], __ATOMIC_ACQUIRE) : 0;
}

} // namespace dmemu
