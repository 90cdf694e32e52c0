#include "PlumeoCore/NoAskSwitch.hpp"

#include <cstdio>
#include <cstdlib>

// The menu asks the no-ask switch for its state, and the switch's code is
// being written at the same time as the menu's. Until it is there, this weak
// stand-in lets the test program link; the real definition takes its place
// as soon as it exists, and this file can go then. The menus of these tests
// have no switch, so it is never called.
[[gnu::weak]] std::optional<plumeo::NoAsk::State> plumeo::NoAskSwitch::state(platform::Date) const {
    std::fputs("NoAskSwitch::state is not built yet\n", stderr);
    std::abort();
}
