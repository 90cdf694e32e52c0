/*
 * Turns a print plan into a CUPS job, or into a refusal that says what stopped it. A plan without
 * shrink is queued straight from the caller's descriptor; one with shrink is first drawn into a
 * new file from the copies' folder, and that file is queued instead. Failures come back as values,
 * whose reply() gives the text for them.
 */
#include "PlumeoCore/PrintTools/SubmitPrint.hpp"

#include "Platform/FileSystem.hpp"
#include "PlumeoCore/PrintTools/PDFPages.hpp"

#include <string>

namespace plumeo {

namespace {

SubmitResult queue(const PrintPlan& plan, const std::string& file, PlumeoSystem& system) {
    try {
        const auto id = system.submit(file, plan.queue, plan.file.name(), plan.options());
        // The job is marked as confirmed by the user; userWasAsked has to be cleared afterwards
        // for json() to add its note.
        return SubmittedPrint{id, plan, true};
    } catch (const relayo::CUPSUnavailable&) {
        return SubmitRefusal{SubmitRefusal::Kind::printSystemSilent, {}, {}};
    } catch (const relayo::PrintSubmitError& error) {
        return SubmitRefusal{SubmitRefusal::Kind::notTaken, error.message, {}};
    } catch (const std::exception& error) {
        return SubmitRefusal{SubmitRefusal::Kind::notTaken, error.what(), {}};
    }
}

}  // namespace

SubmitResult submit(const PrintPlan& plan, PlumeoSystem& to, int readFrom, const CopiesFolder& copies) {
    // With readFrom 7 the path is /proc/self/fd/7, which resolves only while that descriptor is
    // open in this process.
    if (!plan.shrink) return queue(plan, "/proc/self/fd/" + std::to_string(readFrom), to);

    const auto notKept = [](CopyRefusal refusal) {
        return SubmitRefusal{SubmitRefusal::Kind::shrunkCopyNotKept, {}, std::move(refusal)};
    };
    auto made = copies.newFile();
    if (auto* refused = std::get_if<CopyRefusal>(&made)) return notKept(std::move(*refused));
    // A reference into made, which therefore has to live until queue has returned.
    const auto& copy = std::get<platform::OwnedDescriptor>(made);
    const auto drawn = ShrunkPDF::write(readFrom, plan.shrink->factor, plan.shrink->sheet, copy.get());
    // Tested before written, since a failed write also leaves the copy unfinished and would
    // otherwise be reported as couldNotShrink.
    if (drawn.writeError != 0) return notKept(copies.refusal(drawn.writeError));
    if (!drawn.written) return SubmitRefusal{SubmitRefusal::Kind::couldNotShrink, {}, {}};
    return queue(plan, copy.procPath(), to);
}

std::string SubmitRefusal::reply() const {
    switch (kind) {
        case Kind::notTaken: return "The print system did not take the print job: " + reason;
        case Kind::printSystemSilent:
            return "Nothing was printed. The print system did not answer. Try again in a moment.";
        case Kind::couldNotShrink: return "The PDF could not be shrunk to fit the paper. Nothing was printed.";
        case Kind::shrunkCopyNotKept: return copy ? copy->replyForShrunkCopy() : std::string();
    }
    return {};
}

JSONValue SubmittedPrint::json() const {
    JSONValue answer = plan.json();
    auto members = *answer.object();
    members["jobId"] = jobId;
    if (!userWasAsked) {
        members["note"] =
            "The user turned on “Don’t ask again for 15 minutes” for this printer in Pelmora Plumeo, so this job was "
            "sent without a confirmation.";
    }
    return members;
}

}  // namespace plumeo
