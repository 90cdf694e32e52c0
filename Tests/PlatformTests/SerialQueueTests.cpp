/*
 * Checks that a serial queue creates its thread only when a first task arrives, by counting the
 * entries of /proc/self/task before and after, and that tasks run in the order given.
 */
#include "Platform/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <iterator>
#include <vector>

namespace {

std::ptrdiff_t threadCount() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
}

}  // namespace

TEST(SerialQueue, StartsItsThreadWithTheFirstTask) {
    const auto before = threadCount();
    platform::SerialQueue queue("test");
    EXPECT_EQ(threadCount(), before);

    std::vector<int> ran;
    std::promise<void> done;
    queue.async([&] { ran.push_back(1); });
    queue.async([&] {
        ran.push_back(2);
        done.set_value();
    });
    // The wait orders the read of ran below after both tasks' writes; without it the two threads
    // would race.
    done.get_future().wait();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(SerialQueue, AQueueNeverGivenATaskEndsQuietly) {
    const auto before = threadCount();
    { platform::SerialQueue queue("idle"); }
    EXPECT_EQ(threadCount(), before);
}
