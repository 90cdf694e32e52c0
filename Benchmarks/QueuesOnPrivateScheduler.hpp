#pragma once

#include "Support/TestScheduler.hpp"

namespace benchmarks {

// How many queues the private scheduler holds at first: one emulated IPP
// Everywhere printer ("Office") and the rest PPD queues printing to
// /dev/null.
constexpr int queueCount = 20;

// The private scheduler with `count` queues (never fewer than queueCount),
// started on first use and kept for the run; a larger count adds PPD queues,
// which stay. This process's environment and libcups on the calling thread
// point at it from then on.
testing_support::TestScheduler& schedulerWithQueues(int count = queueCount);

// How many queues the scheduler holds now.
int queuesOnScheduler();

}  // namespace benchmarks
