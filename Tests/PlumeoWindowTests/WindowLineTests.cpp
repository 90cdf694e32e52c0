/*
 * Checks how the complete output of a window process becomes a WindowAnswer: two exact lines agree
 * to print, and the other outputs tried here decline.
 */
#include "PlumeoWindow/WindowLine.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace plumeo {
namespace {

struct OutputCase {
    // std::nullopt stands for no output at all, kept apart from an empty one; both decline.
    std::optional<std::string> output;
    WindowAnswer answer;
};

class WindowLineAnswer : public ::testing::TestWithParam<OutputCase> {};

TEST_P(WindowLineAnswer, OnlyTheExactAnswerLinesPrint) {
    EXPECT_EQ(WindowLine::answer(GetParam().output), GetParam().answer);
}

// The near misses differ by little: a missing or doubled line, a capital letter, a carriage
// return, or a curly apostrophe in place of the straight one.
INSTANTIATE_TEST_SUITE_P(
    Outputs, WindowLineAnswer,
    ::testing::Values(OutputCase{"print\n", WindowAnswer::print},
                      OutputCase{"print, don't ask again\n", WindowAnswer::printAndDontAskAgain},
                      OutputCase{"print", WindowAnswer::declined},
                      OutputCase{"print\nprint\n", WindowAnswer::declined},
                      OutputCase{"Print\n", WindowAnswer::declined},
                      OutputCase{"print\r\n", WindowAnswer::declined},
                      OutputCase{"print, don't ask again", WindowAnswer::declined},
                      OutputCase{"print, don’t ask again\n", WindowAnswer::declined},
                      OutputCase{"", WindowAnswer::declined},
                      OutputCase{std::nullopt, WindowAnswer::declined}));

}  // namespace
}  // namespace plumeo
