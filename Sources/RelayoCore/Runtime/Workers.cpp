/*
 * Feeds a locked queue to a fixed set of threads: run adds work, serve takes it out and runs it
 * unlocked, and done goes back through the caller's context.
 */
#include "RelayoCore/Runtime/Workers.hpp"

#include <algorithm>

namespace relayo {

Workers::Workers(unsigned threads) {
    for (unsigned index = 0; index < std::max(threads, 1u); ++index) threads_.emplace_back([this] { serve(); });
}

Workers::~Workers() {
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void Workers::run(const MainContext& context, std::function<void()> work, std::function<void()> done) {
    ++*inFlight_;
    {
        std::lock_guard guard(lock_);
        queue_.push_back([inFlight = inFlight_, context, work = std::move(work), done = std::move(done)]() mutable {
            work();
            context.post([inFlight, done = std::move(done)] {
                // Lowered before done runs, so done no longer counts its own work as in flight.
                --*inFlight;
                done();
            });
        });
    }
    changed_.notify_one();
}

void Workers::serve() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [this] { return ending_ || !queue_.empty(); });
            // The queue is empty here only when ending, so work already queued still runs before
            // the thread leaves.
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

}  // namespace relayo
