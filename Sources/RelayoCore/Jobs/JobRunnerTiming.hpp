#pragma once

#include "RelayoCore/Runtime/Clock.hpp"

#include <chrono>

namespace relayo {

// Every delay and window of the job runner and its printer-condition
// reports. Durations are slept on the boot clock; the fields in seconds are
// compared with differences of wall-clock dates.
struct JobRunnerTiming {
    // The pause while not taking jobs, between looks at a submitted CUPS
    // job, and the step of finishing the taken jobs.
    BootClock::duration checkInterval = std::chrono::seconds(2);
    // How long a submitted job may wait without printing.
    double startDeadline = 600;
    // The pause after a failed poll, after a step that changed nothing
    // outside the submitted phase, and between failed condition reports.
    BootClock::duration retryDelay = std::chrono::seconds(5);
    // The pause after a poll answer of which no offer was taken.
    BootClock::duration repeatOfferDelay = std::chrono::seconds(2);
    // The pause after the server said a newer poll replaced this one.
    BootClock::duration pollReplacedDelay = std::chrono::seconds(5);
    // The pause after the server said Ostrel is inactive or an update is
    // required.
    BootClock::duration refusedDelay = std::chrono::seconds(60);
    // The age of a job from which the agent gives it up.
    double serverWindow = 2100;
    // How long a printer condition, or its clearing, must last before it
    // is reported; the same for the condition "offline".
    double conditionSettle = 5;
    double offlineConditionSettle = 15;
};

}  // namespace relayo
