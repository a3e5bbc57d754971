// circQ: order of entries across wraps and enlargements, the insert limit,
// the end marker, and a failed enlargement that must leave the queue intact.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/circular_queue.h"
#include "messages/trace.h"
#include "testing/sanitizers.h"

namespace {

void *v(uintptr_t n) {
    return reinterpret_cast<void *>(n);
}

// The entries from top to bottom, read straight from the array.
std::vector<void *> contents(const circQ &q) {
    std::vector<void *> out;
    for (uint32_t slot = q.top; slot != q.bottom; slot = slot == q.last ? 0 : slot + 1)
        out.push_back(q.items[slot]);
    return out;
}

std::vector<void *> asVector(const std::deque<void *> &d) {
    return std::vector<void *>(d.begin(), d.end());
}

// What circQInsertB4DT does, on the model.
void modelInsertB4DT(std::deque<void *> &model, void *item) {
    for (auto &entry : model)
        if (entry == circQEndMarker) {
            entry = item;
            model.push_back(circQEndMarker);
            return;
        }
    model.push_back(item);
}

// Pops everything and checks it against the model, then pops the empty queue.
void drainAndCompare(circQ &q, std::deque<void *> &model) {
    while (!model.empty()) {
        void *item = v(1);
        ASSERT_EQ(0, q.circQPop(&item));
        ASSERT_EQ(model.front(), item);
        model.pop_front();
    }
    void *item = v(1);
    EXPECT_EQ(0, q.circQPop(&item));
    EXPECT_EQ(nullptr, item);
    EXPECT_EQ(0u, q.circQReturnCount());
}

// Maps the stack pages a child will use once its address space may no
// longer grow.
__attribute__((noinline)) void growStack() {
    volatile char pages[256 * 1024];
    for (size_t i = 0; i < sizeof pages; i += 4096)
        pages[i] = 0;
}

// Takes every block the heap can still give.  The blocks go to a volatile
// sink, so that the compiler cannot drop the calls.
void *volatile heapSink;
void exhaustHeap() {
    for (size_t size = 1 << 20; size >= 8; size /= 2)
        for (;;) {
            void *block = malloc(size);
            if (block == nullptr)
                break;
            heapSink = block;
        }
}

// Trace classes switched on for the life of the object.
class TraceOn {
public:
    explicit TraceOn(bool on) : on_(on) {
        if (on_)
            TR_FIFO = TR_ENTER = TR_DEBUG = 1;
    }
    ~TraceOn() {
        if (on_)
            TR_FIFO = TR_ENTER = TR_DEBUG = 0;
    }

private:
    bool on_;
};

} // namespace

// A random mix of inserts, pushes, marker inserts and pops, in phases that
// grow and shrink the queue, so that enlargements happen with the entries at
// many different positions in the array.  Every step is checked against a
// model.
TEST(CircQ, RandomOperationsMatchAModelAcrossWrapsAndEnlargements) {
    struct Case {
        unsigned initialSlots;
        unsigned seed;
        bool trace;
    };
    const Case cases[] = {{1, 11, false}, {7, 12, true}, {1000, 13, false}, {1001, 14, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "slots " << c.initialSlots << " seed " << c.seed);
        TraceOn trace(c.trace);
        circQ q;
        ASSERT_EQ(0, q.circQInit(c.initialSlots));
        std::deque<void *> model;
        std::mt19937 rng(c.seed);
        uintptr_t next = 1;
        unsigned expansions = 0;
        uint32_t slots = q.last + 1;
        for (int phase = 0; phase < 8; phase++) {
            int addPercent = phase % 2 == 0 ? 80 : 30;
            for (int step = 0; step < 1500; step++) {
                int r = static_cast<int>(rng() % 100);
                if (r < addPercent) {
                    int kind = static_cast<int>(rng() % 20);
                    void *item = kind == 0 ? nullptr : v(next++);
                    if (kind <= 9) {
                        ASSERT_EQ(0, q.circQInsert(item, UINT_MAX));
                        model.push_back(item);
                    } else if (kind <= 15) {
                        ASSERT_EQ(0, q.circQPush(item));
                        model.push_front(item);
                    } else if (kind <= 17) {
                        ASSERT_EQ(0, q.circQInsertB4DT(item));
                        modelInsertB4DT(model, item);
                    } else {
                        ASSERT_EQ(0, q.circQInsert(circQEndMarker, UINT_MAX));
                        model.push_back(circQEndMarker);
                    }
                } else {
                    void *item = v(1);
                    ASSERT_EQ(0, q.circQPop(&item));
                    ASSERT_EQ(model.empty() ? nullptr : model.front(), item);
                    if (!model.empty())
                        model.pop_front();
                }
                ASSERT_EQ(model.size(), q.circQReturnCount());
                if (q.last + 1 != slots) {
                    ASSERT_EQ(slots + CIRCQ_GROW_SLOTS, q.last + 1);
                    slots = q.last + 1;
                    expansions++;
                }
                if (step % 64 == 0) {
                    ASSERT_EQ(asVector(model), contents(q));
                    q.circQDump();
                }
            }
        }
        EXPECT_GE(expansions, 1u);
        drainAndCompare(q, model);
    }
}

// The boundaries where an insert or a push fills the array, each from a
// different layout of the entries.
TEST(CircQ, FillingTheArrayEnlargesItAndKeepsTheOrder) {
    struct Op {
        char kind; // 'i' insert, 'p' push, 'o' pop
        unsigned times;
    };
    struct Case {
        const char *name;
        std::vector<Op> ops;
        uint32_t slotsAfter;
    };
    const Case cases[] = {
        {"1000 inserts from slot 0", {{'i', 1000}}, 2000},
        {"999 inserts, then a push in front of slot 0", {{'i', 999}, {'p', 1}}, 2000},
        {"1000 pushes", {{'p', 1000}}, 2000},
        {"entries wrapped past the last slot", {{'i', 600}, {'o', 500}, {'i', 900}}, 2000},
        {"a push into the last free slot of a wrapped queue",
         {{'i', 600}, {'o', 500}, {'i', 899}, {'p', 1}},
         2000},
        {"no enlargement below 1000 entries", {{'i', 999}}, 1000},
        {"two enlargements", {{'i', 1500}, {'p', 1000}}, 3000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        circQ q;
        ASSERT_EQ(0, q.circQInit(1000));
        std::deque<void *> model;
        uintptr_t next = 1;
        for (const Op &op : c.ops)
            for (unsigned n = 0; n < op.times; n++) {
                if (op.kind == 'i') {
                    ASSERT_EQ(0, q.circQInsert(v(next), UINT_MAX));
                    model.push_back(v(next++));
                } else if (op.kind == 'p') {
                    ASSERT_EQ(0, q.circQPush(v(next)));
                    model.push_front(v(next++));
                } else {
                    void *item = nullptr;
                    ASSERT_EQ(0, q.circQPop(&item));
                    ASSERT_EQ(model.front(), item);
                    model.pop_front();
                }
            }
        EXPECT_EQ(c.slotsAfter, q.last + 1);
        EXPECT_EQ(model.size(), q.circQReturnCount());
        drainAndCompare(q, model);
    }
}

TEST(CircQ, InsertIsRefusedOnlyWhenTheQueueHoldsMoreThanTheLimit) {
    for (unsigned limit : {0u, 1u, 5u}) {
        SCOPED_TRACE(testing::Message() << "limit " << limit);
        circQ q;
        ASSERT_EQ(0, q.circQInit(4));
        for (unsigned n = 0; n <= limit; n++)
            ASSERT_EQ(0, q.circQInsert(v(n + 1), limit)) << "insert " << n;
        EXPECT_EQ(limit + 1, q.circQReturnCount());
        std::vector<void *> before = contents(q);
        EXPECT_EQ(931, q.circQInsert(v(99), limit));
        EXPECT_EQ(before, contents(q));
        // The limit belongs to the insert: a larger one, or a push, still fits.
        EXPECT_EQ(0, q.circQInsert(v(100), limit + 1));
        EXPECT_EQ(0, q.circQPush(v(101)));
        EXPECT_EQ(limit + 3, q.circQReturnCount());
    }
}

TEST(CircQ, EmptyQueueAndNullEntries) {
    circQ q;
    ASSERT_EQ(0, q.circQInit(3));
    void *item = v(7);
    EXPECT_EQ(0, q.circQReturnTop(&item));
    EXPECT_EQ(nullptr, item);
    item = v(7);
    EXPECT_EQ(0, q.circQPop(&item));
    EXPECT_EQ(nullptr, item);

    // A null entry is an entry: it is counted and taken like any other.
    ASSERT_EQ(0, q.circQInsert(nullptr, UINT_MAX));
    ASSERT_EQ(0, q.circQInsert(v(5), UINT_MAX));
    EXPECT_EQ(2u, q.circQReturnCount());
    item = v(7);
    EXPECT_EQ(0, q.circQReturnTop(&item));
    EXPECT_EQ(nullptr, item);
    EXPECT_EQ(2u, q.circQReturnCount());
    ASSERT_EQ(0, q.circQPop(&item));
    EXPECT_EQ(nullptr, item);
    ASSERT_EQ(0, q.circQPop(&item));
    EXPECT_EQ(v(5), item);
    EXPECT_EQ(0u, q.circQReturnCount());
}

TEST(CircQ, InsertBeforeTheEndMarkerKeepsTheMarkerLast) {
    void *const M = circQEndMarker;
    struct Case {
        const char *name;
        unsigned slots;
        unsigned popsFirst; // entries inserted and popped first, to move the top
        std::vector<void *> before;
        std::vector<void *> after; // once v(100) is inserted before the marker
    };
    const Case cases[] = {
        {"no marker: appended", 8, 0, {v(1), v(2)}, {v(1), v(2), v(100)}},
        {"empty queue", 8, 0, {}, {v(100)}},
        {"marker last", 8, 0, {v(1), M}, {v(1), v(100), M}},
        {"marker alone", 8, 0, {M}, {v(100), M}},
        {"entries behind the marker", 8, 0, {v(1), M, v(2)}, {v(1), v(100), v(2), M}},
        {"first of two markers", 8, 0, {M, v(1), M}, {v(100), v(1), M, M}},
        {"marker past the wrap", 8, 6, {v(1), v(2), M}, {v(1), v(2), v(100), M}},
        // The appended marker fills the array: the enlargement moves the
        // entries, and the item still takes the old marker's place.
        {"enlargement, marker in slot 0 at the top",
         4,
         0,
         {M, v(1), v(2)},
         {v(100), v(1), v(2), M}},
        {"enlargement, marker before the wrap", 4, 2, {v(1), M, v(2)}, {v(1), v(100), v(2), M}},
        {"enlargement, marker past the wrap", 4, 2, {v(1), v(2), M}, {v(1), v(2), v(100), M}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        circQ q;
        ASSERT_EQ(0, q.circQInit(c.slots));
        void *item = nullptr;
        for (unsigned n = 0; n < c.popsFirst; n++) {
            ASSERT_EQ(0, q.circQInsert(v(50), UINT_MAX));
            ASSERT_EQ(0, q.circQPop(&item));
        }
        for (void *entry : c.before)
            ASSERT_EQ(0, q.circQInsert(entry, UINT_MAX));
        ASSERT_EQ(0, q.circQInsertB4DT(v(100)));
        EXPECT_EQ(c.after, contents(q));
        EXPECT_EQ(c.after.size(), q.circQReturnCount());
    }
}

TEST(CircQ, OperationsWithoutAMutexReturnTheMutexError) {
    circQ q; // never initialised
    void *item = v(1);
    EXPECT_EQ(-1, q.circQInsert(v(2), UINT_MAX));
    EXPECT_EQ(-1, q.circQPush(v(2)));
    EXPECT_EQ(-1, q.circQInsertB4DT(v(2)));
    EXPECT_EQ(-1, q.circQPop(&item));
    EXPECT_EQ(-1, q.circQReturnTop(&item));
    EXPECT_EQ(0u, q.circQReturnCount());
    q.circQDump();

    circQ zero;
    EXPECT_EQ(109, zero.circQInit(0));
}

// An enlargement that fails refuses the entry with 102 and leaves the queue
// exactly as it was; once memory is back the same operation succeeds.  Runs
// in a child process whose address space is not allowed to grow.
TEST(CircQ, FailedEnlargementLeavesTheQueueAsItWas) {
    if (vudtest::kAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer cannot run with an address-space limit of 0";
    enum Kind { Insert, Push, InsertB4DT };
    struct Case {
        const char *name;
        Kind kind;
        unsigned popsFirst; // taken after the first 999 inserts and replaced
        bool marker;        // the last of the 999 entries is the end marker
    };
    const Case cases[] = {
        {"insert, entries from slot 0", Insert, 0, false},
        {"insert, wrapped entries", Insert, 400, false},
        {"push in front of slot 0", Push, 0, false},
        {"push, wrapped entries", Push, 400, false},
        {"insert before the end marker", InsertB4DT, 0, true},
        {"insert before the end marker, wrapped entries", InsertB4DT, 400, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fflush(nullptr);
        pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            // Everything the checks need is made before memory runs out.
            circQ q;
            if (q.circQInit(1000) != 0)
                _exit(10);
            std::vector<void *> expected;
            expected.reserve(2000);
            void *item = nullptr;
            uintptr_t next = 1;
            for (unsigned n = 0; n < 999; n++)
                q.circQInsert(v(next++), UINT_MAX);
            for (unsigned n = 0; n < c.popsFirst; n++) {
                q.circQPop(&item);
                q.circQInsert(v(next++), UINT_MAX);
            }
            if (c.marker) {
                q.circQPop(&item);
                q.circQInsert(circQEndMarker, UINT_MAX);
            }
            for (uint32_t slot = q.top; slot != q.bottom; slot = slot == q.last ? 0 : slot + 1)
                expected.push_back(q.items[slot]);
            if (expected.size() != 999 || q.last != 999)
                _exit(11);
            const uint32_t top = q.top, bottom = q.bottom;

            growStack();
            struct rlimit unlimited;
            getrlimit(RLIMIT_AS, &unlimited);
            struct rlimit none = unlimited;
            none.rlim_cur = 0;
            if (setrlimit(RLIMIT_AS, &none) != 0)
                _exit(12);
            exhaustHeap();

            auto apply = [&]() {
                switch (c.kind) {
                case Insert:
                    return q.circQInsert(v(5000), UINT_MAX);
                case Push:
                    return q.circQPush(v(5000));
                default:
                    return q.circQInsertB4DT(v(5000));
                }
            };
            if (apply() != 102)
                _exit(1);
            if (q.circQReturnCount() != 999 || q.last != 999 || q.top != top || q.bottom != bottom)
                _exit(2);
            unsigned k = 0;
            for (uint32_t slot = q.top; slot != q.bottom; slot = slot == q.last ? 0 : slot + 1)
                if (q.items[slot] != expected[k++])
                    _exit(3);

            setrlimit(RLIMIT_AS, &unlimited);
            if (apply() != 0 || q.last != 1999 || q.circQReturnCount() != 1000)
                _exit(4);
            if (c.kind == Insert)
                expected.push_back(v(5000));
            else if (c.kind == Push)
                expected.insert(expected.begin(), v(5000));
            else
                expected.insert(expected.end() - 1, v(5000));
            for (void *want : expected)
                if (q.circQPop(&item) != 0 || item != want)
                    _exit(5);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(0, WEXITSTATUS(status))
            << "1: not refused with 102, 2: indexes or count changed, 3: entries changed, "
               "4: not accepted once memory is back, 5: wrong order afterwards, "
               "10-12: set-up failed";
    }
}
