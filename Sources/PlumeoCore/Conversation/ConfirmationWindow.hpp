#pragma once

#include <optional>

namespace plumeo {

// What asking the person for consent gives.
enum class Confirmation { accepted, declined };

// The person's answer in a confirmation window.
enum class WindowAnswer {
    print,
    printAndDontAskAgain,  // Print, with "Don't ask again for 15 minutes for this printer" ticked
    declined,
};

// A confirmation window that was opened for a question. Both operations
// may be called from any thread while the window changes state.
class ConfirmationWindow {
public:
    virtual ~ConfirmationWindow() = default;

    // The answer once the window ended with one; nothing while it waits or
    // shows, and nothing when it ended without an answer.
    virtual std::optional<WindowAnswer> answer() = 0;

    // Ends the window now, shown or not. An answer already in stays;
    // otherwise none will come. Closing twice is harmless.
    virtual void close() = 0;
};

}  // namespace plumeo
