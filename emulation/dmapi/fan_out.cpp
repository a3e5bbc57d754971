/*
 * Splits an index range between the calling thread and a lazily made pool. run queues a Job that
 * lives on its own stack; it and the pool's serve loops draw indices through takeOne, which lets
 * the shared mutex go while the work runs. run returns only when no taker is left, so the Job
 * outlives every pointer to it.
 */
#include "emulation/dmapi/fan_out.h"

#include <algorithm>
#include <unistd.h>

namespace dmemu {

FanOut::FanOut(unsigned threads) : threads_(std::max(1u, threads)) {}

FanOut::~FanOut() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto &t : pool_)
        t.join();
}

unsigned FanOut::defaultThreads() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1u : static_cast<unsigned>(std::min<long>(n, 4));
}

bool FanOut::takeOne(Job &job, std::unique_lock<std::mutex> &held) {
    if (job.next >= job.last)
        return false;
    uint32_t i = job.next++;
    // Taking the last index unqueues the job, so serve finds only jobs with an index left at the
    // front.
    if (job.next >= job.last)
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    job.running++;
    held.unlock();
    (*job.work)(i);
    held.lock();
    // Notified under the lock: run cannot wake and destroy the job before this thread is done with
    // it.
    if (--job.running == 0 && job.next >= job.last)
        job.done.notify_all();
    return true;
}

void FanOut::serve() {
    std::unique_lock<std::mutex> held(mu_);
    for (;;) {
        wake_.wait(held, [&] { return stop_ || !jobs_.empty(); });
        if (stop_)
            return;
        takeOne(*jobs_.front(), held);
    }
}

void FanOut::run(uint32_t first, uint32_t last, const std::function<void(uint32_t)> &work) {
    if (first >= last)
        return;
    if (threads_ == 1 || last - first == 1) {
        for (uint32_t i = first; i < last; i++)
            work(i);
        return;
    }
    Job job;
    job.work = &work;
    job.next = first;
    job.last = last;
    std::unique_lock<std::mutex> held(mu_);
    // The pool is made at its first use, one thread short of the most: the
    // caller works too.  A thread that cannot be made leaves fewer.
    while (pool_.size() + 1 < threads_) {
        try {
            pool_.emplace_back([this] { serve(); });
        } catch (...) {
            break;
        }
    }
    jobs_.push_back(&job);
    // The caller takes one index itself: 3 indices and a pool of 3 wake 2.
    const uint32_t helpers = std::min<uint32_t>(static_cast<uint32_t>(pool_.size()), last - first - 1);
    held.unlock();
    for (uint32_t k = 0; k < helpers; k++)
        wake_.notify_one();
    held.lock();
    while (takeOne(job, held)) {
    }
    // Indices taken by helpers may still be running here.
    job.done.wait(held, [&] { return job.running == 0; });
}

} // namespace dmemu
