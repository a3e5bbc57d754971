// The revocation word of the DMAPI state machine: a page of shared memory
// whose generation changes whenever a check that a caller may have relied
// on could answer otherwise (a token answered, a session ended or assumed,
// a file system managed again, the volatile state dropped).  A caller that
// saw a check pass at generation g may skip the same check while the page
// still says g: the data calls use it to do their I/O without a request.
//
// The page holds four 64-bit words, read and written one by one: a magic
// number, the instance (random, per state machine), the generation and the
// generation of the checks made without a token (the session and the file
// system alone), which moves with the generation except where only a
// token's check or an attribute could answer otherwise (a token answered,
// an attribute set or removed).
#ifndef EMULATION_DMAPI_LEASE_H
#define EMULATION_DMAPI_LEASE_H

#include <cstdint>

namespace dmemu {

// The state machine's side: makes the page and changes its generation.
class LeasePage {
public:
    LeasePage() = default;
    ~LeasePage();
    LeasePage(const LeasePage &) = delete;
    LeasePage &operator=(const LeasePage &) = delete;

    // Makes the page when there is none; false with errno when it cannot.
    bool ready();
    // A new descriptor of the page, sealed against writes through it; -1
    // with errno.
    int share();
    // The page's instance and its generation now (0 when there is no page).
    uint64_t instance() const;
    uint64_t generation() const;
    uint64_t tokenlessGeneration() const;
    // Ends every lease given so far.
    void revoke();
    // Ends the leases of the checks made with a token and of attributes
    // (a token answered, an attribute changed); those made without a token
    // stay.
    void revokeTokens();
    // Ends them and draws a new instance: for an engine that forgets what
    // it managed, as a new one would.
    void renew();

private:
    int fd_ = -1;
    uint64_t *words_ = nullptr;
};

// A caller's read-only view of a page it was given.
class LeaseView {
public:
    LeaseView() = default;
    ~LeaseView();
    LeaseView(const LeaseView &) = delete;
    LeaseView &operator=(const LeaseView &) = delete;

    // Maps the page of fd (which stays the caller's); false when fd is not
    // such a page.
    bool map(int fd);
    void unmap();
    bool mapped() const { return words_ != nullptr; }
    uint64_t instance() const;
    uint64_t generation() const;
    uint64_t tokenlessGeneration() const;

private:
    const uint64_t *words_ = nullptr;
};

} // namespace dmemu

#endif
