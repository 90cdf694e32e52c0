#include "PlumeoWindow/MacConfirmationWindow.hpp"

#include "Platform/FileSystem.hpp"
#include "PlumeoWindow/WindowLine.hpp"

#include <system_error>

namespace plumeo {

MacConfirmationWindow::MacConfirmationWindow(std::string message, bool offersDontAskAgain,
                                             std::vector<std::string> arguments, std::string executable,
                                             platform::HandedDownFiles handedDown)
    : message(std::move(message)),
      offersDontAskAgain(offersDontAskAgain),
      arguments(std::move(arguments)),
      executable(std::move(executable)),
      handedDown(std::move(handedDown)) {}

std::optional<WindowAnswer> MacConfirmationWindow::answer() {
    std::lock_guard guard(lock_);
    if (const auto* ended = std::get_if<Ended>(&state_)) return ended->answer;
    return std::nullopt;
}

void MacConfirmationWindow::close() {
    std::lock_guard guard(lock_);
    // Closing the child's input ends the child, which in turn ends show().
    if (std::holds_alternative<Ended>(state_)) return;
    state_ = Ended{};
}

void MacConfirmationWindow::show() {
    // The environment is made here, before the child starts: the variable
    // says exactly whether to offer the checkbox, whatever ours says.
    std::vector<std::string> environment = platform::environmentWith(
        WindowLine::offersDontAskAgainVariable, offersDontAskAgain ? std::optional<std::string>("1") : std::nullopt);
    // First, so that they are what the child finds, whatever ours holds.
    environment.insert(environment.begin(), handedDown.environment.begin(), handedDown.environment.end());

    platform::OwnedDescriptor output;
    pid_t pid = -1;
    {
        std::lock_guard guard(lock_);
        if (!std::holds_alternative<WaitingToShow>(state_)) return;
        platform::ProcessWithPipes child;
        try {
            child = platform::startProcess(executable, arguments, environment,
                                           {.passedDescriptors = handedDown.descriptors});
        } catch (const std::system_error&) {
            state_ = Ended{WindowAnswer::declined};
            return;
        }
        std::string question = message;
        question.push_back('\0');
        // A child that is already gone only fails this write; its empty
        // output then declines.
        platform::writeAll(child.input.get(), question);
        pid = child.pid;
        output = std::move(child.output);
        state_ = Showing{std::move(child.input)};
    }

    const std::optional<std::string> said = platform::readToEnd(output.get());
    output.close();
    platform::waitForExit(pid);

    std::lock_guard guard(lock_);
    // A window closed meanwhile keeps no answer, whatever the child wrote.
    if (std::holds_alternative<Showing>(state_)) state_ = Ended{WindowLine::answer(said)};
}

}  // namespace plumeo
