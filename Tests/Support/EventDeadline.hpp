#pragma once

#include <chrono>

namespace testing_support {

// How long a test waits for something that is bound to happen (a server
// starting, a line, a window, a document at the printer) before it calls it
// lost. The wait ends as soon as the thing happens; the deadline only keeps
// a fault from holding the run for ever, so it is long enough that a machine
// busy with other work never reaches it.
inline constexpr std::chrono::minutes eventDeadline{2};

}  // namespace testing_support
