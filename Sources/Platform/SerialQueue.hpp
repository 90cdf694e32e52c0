#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// Runs the tasks given to it one after another, in the order they were
// given, on one worker thread of its own, started with the first task.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs what is still queued, then ends the worker.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Queues the task and returns at once.
    void async(std::function<void()> task);

private:
    void work();

    std::string label_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool ending_ = false;
    std::thread worker_;
};

}  // namespace platform
