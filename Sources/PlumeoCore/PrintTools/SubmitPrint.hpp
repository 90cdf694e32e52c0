#pragma once

#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "PlumeoCore/PrintTools/PlumeoSystem.hpp"
#include "PlumeoCore/PrintTools/PrintPlan.hpp"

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

// Hands the plan to the print system: the PDF open at `readFrom` itself, or
// a shrunk copy of it in an unnamed temporary file that is gone once CUPS
// has it (also when the process is killed). CUPS reads either through this
// process's descriptor, so no path is opened again; the job is titled with
// the plan's file name. Never throws.
SubmitResult submit(const PrintPlan& plan, PlumeoSystem& to, int readFrom);

// The folder that temporary copies go to, on disk: a folder of this user's
// own (0700) in the user's caches ($XDG_CACHE_HOME when it is absolute, else
// ~/.cache), made with any missing parents. Not the runtime folder: on most
// systems a tmpfs of a tenth of the memory, where a large PDF would not fit.
// Throws std::system_error when none can be had safely.
std::filesystem::path temporaryFolder();

}  // namespace plumeo
