/*
 * Maps the window process's output to an answer by whole-string comparison.
 */
#include "PlumeoWindow/WindowLine.hpp"

namespace plumeo {

WindowAnswer WindowLine::answer(const std::optional<std::string>& output) {
    if (!output) return WindowAnswer::declined;
    // Without its line feed, "print" is declined.
    if (*output == print) return WindowAnswer::print;
    if (*output == printAndDontAskAgain) return WindowAnswer::printAndDontAskAgain;
    return WindowAnswer::declined;
}

}  // namespace plumeo
