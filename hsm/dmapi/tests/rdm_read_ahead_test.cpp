// The read-ahead rule of invisible reads through the root daemon: what each
// read delivers and where the buffer is refilled, against a file held in
// memory.
#include "hsm/dmapi/rdm_wrappers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct FakeFile {
    std::vector<unsigned char> data;
    std::vector<uint64_t> refills;
    int failNext = 0; // errno of the next refill, 0 for none
};

int64_t refill(void *context, uint64_t offset, uint64_t length, void *buffer) {
    FakeFile *f = static_cast<FakeFile *>(context);
    f->refills.push_back(offset);
    if (f->failNext != 0) {
        errno = f->failNext;
        f->failNext = 0;
        return -1;
    }
    if (offset >= f->data.size())
        return 0;
    uint64_t n = std::min<uint64_t>(length, f->data.size() - offset);
    memcpy(buffer, f->data.data() + offset, n);
    return (int64_t)n;
}

FakeFile file(size_t size) {
    FakeFile f;
    f.data.resize(size);
    for (size_t i = 0; i < size; ++i)
        f.data[i] = (unsigned char)(i * 7 + i / 4096);
    return f;
}

// Reads as the recall data writer does: the offset advances only by a
// read that returned the full length asked for.
std::vector<int64_t> readAll(FakeFile &f, uint64_t chunk, std::vector<unsigned char> *got) {
    auto ra = std::make_unique<rdmReadAhead_t>();
    std::vector<unsigned char> buf(chunk);
    std::vector<int64_t> counts;
    uint64_t off = 0;
    for (int i = 0; i < 64; ++i) {
        int64_t n = rdmReadAheadDeliver(ra.get(), (dm_off_t)off, chunk, buf.data(), refill, &f);
        counts.push_back(n);
        if (n <= 0)
            break;
        got->insert(got->end(), buf.begin(), buf.begin() + n);
        if ((uint64_t)n == chunk)
            off += chunk;
    }
    return counts;
}

const int64_t K = 1024, M = 1024 * 1024;

TEST(RdmReadAhead, CountsAndRefillsOfAThreeMegabyteFile) {
    struct Case {
        uint64_t chunk;
        std::vector<int64_t> counts;
    } cases[] = {
        {(uint64_t)M, {M, M, M, 0}},
        {(uint64_t)(768 * K), {768 * K, 768 * K, 512 * K, 768 * K, 256 * K, 0}},
        // Whole buffers and more go straight into the caller's buffer, with
        // the same counts and refills.
        {(uint64_t)(2 * M), {2 * M, M, 0}},
        {(uint64_t)(3 * M), {2 * M, M, 0}},
    };
    for (const Case &c : cases) {
        FakeFile f = file(3 * M);
        std::vector<unsigned char> got;
        EXPECT_EQ(c.counts, readAll(f, c.chunk, &got)) << c.chunk;
        EXPECT_EQ((std::vector<uint64_t>{0, (uint64_t)(2 * M), (uint64_t)(3 * M)}), f.refills)
            << c.chunk;
        // Every byte once, in order.
        EXPECT_TRUE(got == f.data) << c.chunk;
    }
}

TEST(RdmReadAhead, ShortFileAndFailedRefill) {
    // 100 bytes asked of a 50-byte file: 50 (the offset stays), then 0.
    FakeFile f = file(50);
    auto ra = std::make_unique<rdmReadAhead_t>();
    unsigned char buf[100];
    EXPECT_EQ(50, rdmReadAheadDeliver(ra.get(), 0, 100, buf, refill, &f));
    EXPECT_EQ(0, memcmp(buf, f.data.data(), 50));
    EXPECT_EQ(0, rdmReadAheadDeliver(ra.get(), 0, 100, buf, refill, &f));

    // A refill that fails is -1 with its errno, never 0 read as the end;
    // nothing old is delivered after it, the next read refills again.
    FakeFile g = file(3 * M);
    auto rb = std::make_unique<rdmReadAhead_t>();
    std::vector<unsigned char> big(M);
    EXPECT_EQ(M, rdmReadAheadDeliver(rb.get(), 0, M, big.data(), refill, &g));
    EXPECT_EQ(M, rdmReadAheadDeliver(rb.get(), M, M, big.data(), refill, &g));
    g.failNext = EACCES;
    errno = 0;
    EXPECT_EQ(-1, rdmReadAheadDeliver(rb.get(), 2 * M, M, big.data(), refill, &g));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(M, rdmReadAheadDeliver(rb.get(), 2 * M, M, big.data(), refill, &g));
    EXPECT_EQ(0, memcmp(big.data(), g.data.data() + 2 * M, M));
    EXPECT_EQ((std::vector<uint64_t>{0, (uint64_t)(2 * M), (uint64_t)(2 * M)}), g.refills);
}

} // namespace
