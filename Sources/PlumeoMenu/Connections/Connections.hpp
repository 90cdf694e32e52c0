#pragma once

#include "PlumeoCore/Conversation/AIApp.hpp"
#include "PlumeoMenu/Connections/Connection.hpp"

#include <filesystem>
#include <map>
#include <memory>

namespace plumeo {

using Connections = std::map<AIApp, std::shared_ptr<const Connection>>;

// The connections to the three AI apps for the print program at this path,
// in the current user's home folder. Empty when the path cannot be written
// into the apps' settings as text (it is not UTF-8): registering a program
// that does not exist must not be reported as connected.
Connections makeConnections(const std::filesystem::path& printProgram);

}  // namespace plumeo
