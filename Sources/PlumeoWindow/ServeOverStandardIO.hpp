#pragma once

#include "Platform/HeldFile.hpp"
#include "Platform/ProcessWithPipes.hpp"
#include "Platform/SerialQueue.hpp"
#include "PlumeoCore/Conversation/MCPServer.hpp"

#include <functional>
#include <string>
#include <vector>

namespace plumeo {

// The window-opening function of a conversation: every question gets a
// window of its own, started by the executable with the arguments and the
// files handed down, and shown on the queue after every window opened
// before it. The window is given back at once, before its turn has come.
OpenWindow openWindowsOn(platform::SerialQueue& queue, std::vector<std::string> windowArguments,
                         std::string executable = platform::runningExecutable,
                         platform::HandedDownFiles handedDown = {});

// Serves one MCP conversation over standard input and output with the
// server that makeServer builds around the given window-opening function,
// then exits with status 0 when standard input ends. Window processes get
// the files `windowsGet` hands down. `afterFirstLine` runs
// once, right after the first line has been written, or at the end of a
// conversation that wrote none: housekeeping that must not keep the client
// waiting for its first answer.
[[noreturn]] void serveOverStandardIO(const std::vector<std::string>& windowArguments,
                                      const platform::HandedDownFiles& windowsGet,
                                      const std::function<MCPServer(OpenWindow)>& makeServer,
                                      const std::function<void()>& afterFirstLine);

}  // namespace plumeo
