/*
 * Builds the paths of the program's own files by joining a fixed name to folder(), so a change to
 * that folder moves them all together, and renaming one leaves data under its old name unread.
 */
#include "PlumeoCore/Conversation/LocalFiles.hpp"

#include "Platform/UserFolders.hpp"

namespace plumeo {

std::filesystem::path LocalFiles::folder() {
    return platform::applicationSupportFolder() / "co.pelmora.plumeo";
}

std::filesystem::path LocalFiles::clients() { return folder() / "clients.jsonl"; }
std::filesystem::path LocalFiles::prints() { return folder() / "prints.jsonl"; }
std::filesystem::path LocalFiles::paused() { return folder() / "paused"; }
std::filesystem::path LocalFiles::noAsk() { return folder() / "no-ask.json"; }
std::filesystem::path LocalFiles::menuBarAppLock() { return folder() / "menu-bar-app.lock"; }
std::filesystem::path LocalFiles::openAtLoginTurnedOn() { return folder() / "open-at-login-turned-on"; }

}  // namespace plumeo
