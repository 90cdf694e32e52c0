#pragma once

#include "PlumeoCore/Conversation/ConfirmationWindow.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace plumeo {

// The words the print program and its confirmation-window process speak:
// the argument that starts the window process, and the two answers it
// writes on standard output when Print was pressed.
struct WindowLine {
    static constexpr std::string_view argument = "confirmation-window";
    static constexpr std::string_view print = "print\n";
    static constexpr std::string_view printAndDontAskAgain = "print, don't ask again\n";

    // The environment variable that offers the "Don't ask again" checkbox
    // when it is exactly "1".
    static constexpr std::string_view offersDontAskAgainVariable = "co.pelmora.plumeo.offers-dont-ask-again";

    // The answer in the window process's whole output: one of the two
    // answer lines exactly, anything else (nothing included) is declined.
    static WindowAnswer answer(const std::optional<std::string>& output);
};

}  // namespace plumeo
