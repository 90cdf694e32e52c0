#pragma once

#include <filesystem>

namespace benchmarks {

// A private folder of this process, removed at exit.
const std::filesystem::path& privateFolder();

}  // namespace benchmarks
