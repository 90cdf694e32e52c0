#pragma once

#include "RelayoCore/Runtime/MainContext.hpp"
#include "RelayoCore/Runtime/Workers.hpp"

namespace testing_support {

// Runs the context on this thread until it has nothing left to do, waiting
// also for work still in flight on the workers, whose ends come back to it.
inline void drain(const relayo::MainContext& context, const relayo::Workers* workers = nullptr) {
    for (;;) {
        while (context.iterate(false)) {
        }
        if (workers == nullptr || workers->inFlight() == 0) return;
        context.iterate(true);
    }
}

}  // namespace testing_support
