#pragma once

#include "PlumeoCore/Conversation/AIApp.hpp"
#include "PlumeoMenu/Menu/Notice.hpp"

#include <optional>
#include <string_view>

namespace plumeo {

// How the menu reaches one AI app: whether its settings name the print
// program as the MCP server "pelmora-plumeo", and a change of that. Each
// call reads the app's files (or runs its command) afresh.
class Connection {
public:
    virtual ~Connection() = default;

    // True when the app's settings register the print program in the shape
    // this connection writes. Never fails: anything unreadable gives false.
    virtual bool isConnected() const = 0;

    // Brings the app's settings to the requested state (true: registered)
    // and says what the person should know: nothing when there is nothing
    // to tell. Runs to the end before it returns and never throws; it may
    // take a while (files, or a command with a time limit), so the menu
    // calls it off its main thread.
    virtual std::optional<Notice> set(bool connected) const = 0;
};

// The app's name in every text for the person: "Claude Desktop", "Claude
// Code" or "Codex".
std::string_view appName(AIApp app);

// The notice for an app that is not on this computer; `install` says what
// the person must do first (used when connecting).
Notice notFound(AIApp app, bool connecting, std::string_view install);

// The notice for a change that failed, with the reason in words.
Notice notChanged(AIApp app, bool connecting, std::string_view detail);

}  // namespace plumeo
