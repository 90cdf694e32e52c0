#pragma once

#include "PlumeoCore/JSONValue.hpp"
#include "PlumeoCore/PlumeoSystem.hpp"
#include "PlumeoCore/PrintPlan.hpp"

#include <optional>
#include <string>
#include <variant>

namespace plumeo {

// Why the print system did not take a planned print.
struct SubmitRefusal {
    enum class Kind { notTaken, printSystemSilent, couldNotShrink };

    Kind kind;
    std::string reason;  // the print system's message, for notTaken

    std::string reply() const;
    friend bool operator==(const SubmitRefusal&, const SubmitRefusal&) = default;
};

// A print that CUPS took: the answer of a successful print_pdf call.
struct SubmittedPrint {
    relayo::JobID jobId = 0;
    PrintPlan plan;
    bool userWasAsked = true;

    JSONValue json() const;
    friend bool operator==(const SubmittedPrint&, const SubmittedPrint&) = default;
};

using SubmitResult = std::variant<SubmittedPrint, SubmitRefusal>;

// Hands the plan to the print system: the PDF itself, or a shrunk copy in a
// temporary file that is removed again once CUPS has it. The PDF's bytes
// are read from `readFrom` when given (an open descriptor's /proc path, so
// that exactly the vetted file is printed), else from the plan's file; the
// job is titled with the plan's file name either way. Never throws.
SubmitResult submit(const PrintPlan& plan, PlumeoSystem& to, const std::optional<std::string>& readFrom = {});

// The folder that temporary copies go to: $XDG_RUNTIME_DIR when it is set
// and absolute, else a folder of this user's own under /tmp (0700). Throws
// std::system_error when none can be had safely.
std::filesystem::path temporaryFolder();

}  // namespace plumeo
