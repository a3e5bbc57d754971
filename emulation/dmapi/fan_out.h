// The broker's threads for the files of one request of several files: the
// files go to the threads by turns and each file's work runs on one of
// them, the caller's own thread taking its share, so that the system calls
// of one file (its opens, status, punch) overlap those of the others.
// Idle threads sleep on a condition; none is made before the first
// request that fans out.
#ifndef EMULATION_DMAPI_FAN_OUT_H
#define EMULATION_DMAPI_FAN_OUT_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dmemu {

class FanOut {
public:
    // threads: the most that work on one request at once, the caller's
    // own included (1: everything on the caller's thread).
    explicit FanOut(unsigned threads);
    ~FanOut();
    FanOut(const FanOut &) = delete;
    FanOut &operator=(const FanOut &) = delete;

    // Runs work(i) once for every i in [first, last), each on one thread,
    // and returns once every one has returned.  Each i is taken in order
    // (a lower one never starts after a higher one), so that a work that
    // stops the rest (work's own check of a flag) leaves a prefix begun.
    void run(uint32_t first, uint32_t last, const std::function<void(uint32_t)> &work);

    unsigned threads() const { return threads_; }

    // The broker's: the number of processors, 4 at most (each thread
    // woken costs a wake-up across processors, tens of microseconds on a
    // virtual machine, more than a file's step under the engine's lock).
    static unsigned defaultThreads();

private:
    struct Job {
        const std::function<void(uint32_t)> *work;
        uint32_t next, last;
        uint32_t running = 0; // takers working on one of its files
        std::condition_variable done;
    };
    // Takes the next file of job and works it, the lock held around the
    // take only; false when none was left.
    bool takeOne(Job &job, std::unique_lock<std::mutex> &held);
    void serve();

    const unsigned threads_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Job *> jobs_; // with files not yet taken
    std::vector<std::thread> pool_;
    bool stop_ = false;
};

} // namespace dmemu

#endif
