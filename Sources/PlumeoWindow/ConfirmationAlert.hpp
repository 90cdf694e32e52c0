#pragma once

// The confirmation alert drawn with GTK. It lives in a module of its own
// beside the print program, which only the confirmation-window process
// loads: serving MCP never pays for loading GTK and its libraries.

extern "C" {

// What the alert gives back.
enum PlumeoAlertAnswer {
    plumeoAlertNoAnswer = 0,  // Cancel, Escape, closed, a signal, or no display to show it on
    plumeoAlertPrint = 1,
    plumeoAlertPrintAndDontAskAgain = 2,  // Print with the "Don't ask again" checkbox ticked
};

// Shows the alert with the title and the text under it (none when the text
// is empty), with the "Don't ask again" checkbox when offersDontAskAgain is
// not 0, and waits for the person. Both texts are UTF-8, shown as they are.
// Returns a PlumeoAlertAnswer.
int plumeo_ask_with_a_window(const char* title, const char* text, int offersDontAskAgain);

using PlumeoAskWithAWindow = decltype(plumeo_ask_with_a_window);
}

// The name under which the module exports the function.
inline constexpr const char* plumeoAskWithAWindowSymbol = "plumeo_ask_with_a_window";
