#pragma once

#include "Platform/HeldFile.hpp"
#include "Platform/ProcessWithPipes.hpp"
#include "PlumeoCore/Conversation/ConfirmationWindow.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace plumeo {

// The print program's confirmation window: one question shown by a child
// process of the program itself ("pelmora-plumeo confirmation-window"),
// which takes the question on its standard input up to a NUL byte, stays
// up while that input is open, and writes an answer line only when the
// person pressed Print. The conversation's thread reads answer() and calls
// close(); the window queue's thread runs show(); the lock keeps them apart.
class MacConfirmationWindow final : public ConfirmationWindow {
public:
    struct WaitingToShow {};
    struct Showing {
        // Our end of the child's standard input; closing it ends the child.
        platform::OwnedDescriptor keepsItUp;
    };
    struct Ended {
        std::optional<WindowAnswer> answer;
    };
    using State = std::variant<WaitingToShow, Showing, Ended>;

    // executable is what starts the window process: this program itself,
    // unless a test puts a stand-in there. The process gets the files handed
    // down (the modules the program holds).
    MacConfirmationWindow(std::string message, bool offersDontAskAgain, std::vector<std::string> arguments,
                          std::string executable = platform::runningExecutable,
                          platform::HandedDownFiles handedDown = {});

    std::optional<WindowAnswer> answer() override;
    void close() override;

    // Shows the window from start to end on the calling thread: starts the
    // child, hands it the question, and waits until it has ended. Does
    // nothing when the window was closed before its turn.
    void show();

    const std::string message;
    const bool offersDontAskAgain;
    const std::vector<std::string> arguments;
    const std::string executable;
    const platform::HandedDownFiles handedDown;

private:
    std::mutex lock_;
    State state_ = WaitingToShow{};
};

}  // namespace plumeo
