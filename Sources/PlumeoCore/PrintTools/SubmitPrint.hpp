#pragma once

#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "PlumeoCore/PrintTools/PlumeoSystem.hpp"
#include "PlumeoCore/PrintTools/PrintPlan.hpp"
#include "PlumeoCore/PrintTools/PrivateCopy.hpp"

#include <optional>
#include <string>
#include <variant>

namespace plumeo {

// Why the print system did not take a planned print.
struct SubmitRefusal {
    enum class Kind { notTaken, printSystemSilent, couldNotShrink, shrunkCopyNotKept };

    Kind kind;
    std::string reason;  // the print system's message, for notTaken
    std::optional<CopyRefusal> copy;  // why, for shrunkCopyNotKept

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

// Hands the plan to the print system: the PDF open at `readFrom` itself (a
// private copy of it), or a shrunk copy of it in an unnamed file in the
// copies' folder that is gone once CUPS has it (also when the process is
// killed). CUPS reads either through this process's descriptor, so no path
// is opened again; the job is titled with the plan's file name. Never
// throws.
SubmitResult submit(const PrintPlan& plan, PlumeoSystem& to, int readFrom, const CopiesFolder& copies);

}  // namespace plumeo
