#pragma once

#include <filesystem>

namespace plumeo {

// The folder of small files that the print program and the menu-bar app
// share, and the files in it. Only paths are computed here: a writer
// creates the folder just before it writes.
struct LocalFiles {
    static std::filesystem::path folder();

    static std::filesystem::path clients();
    static std::filesystem::path prints();
    static std::filesystem::path paused();
    static std::filesystem::path noAsk();
    static std::filesystem::path menuBarAppLock();
    static std::filesystem::path openAtLoginTurnedOn();
};

}  // namespace plumeo
