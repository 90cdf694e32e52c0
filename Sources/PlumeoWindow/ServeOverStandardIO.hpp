#pragma once

#include "PlumeoCore/MCPServer.hpp"

#include <functional>
#include <string>
#include <vector>

namespace plumeo {

// Serves one MCP conversation over standard input and output with the
// server that makeServer builds around the given window-opening function,
// then exits with status 0 when standard input ends.
[[noreturn]] void serveOverStandardIO(const std::vector<std::string>& windowArguments,
                                      const std::function<MCPServer(OpenWindow)>& makeServer);

}  // namespace plumeo
