#pragma once

#include "PlumeoCore/PrintTools/PrintPlan.hpp"

#include <string>
#include <string_view>

namespace plumeo {

// What the person reads before anything is printed: the file, the printer,
// the paper, the pages and copies, two-sided printing and any shrinking.
std::string confirmation(const PrintPlan& plan);

// The text made safe and short for showing: line breaks and control or
// format characters become spaces, and a long text keeps its first 32 and
// last 15 characters around an ellipsis.
std::string shown(std::string_view text);

}  // namespace plumeo
