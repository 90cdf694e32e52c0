#pragma once

#include "Support/TestScheduler.hpp"

namespace benchmarks {

// How many queues the private scheduler holds: one emulated IPP Everywhere
// printer ("Office") and the rest PPD queues printing to /dev/null.
constexpr int queueCount = 20;

// The private scheduler with its queues, started on first use and kept for
// the run. This process's environment and libcups on the calling thread
// point at it from then on.
testing_support::TestScheduler& schedulerWithQueues();

}  // namespace benchmarks
