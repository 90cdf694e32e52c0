#pragma once

#include "Platform/Clock.hpp"
#include "RelayoCore/API/JobsAPI.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace relayo {

// Where one label job stands, from the offer to the report of its result.
struct JobRecord {
    // Taken from an offer; the server has not yet confirmed the claim.
    struct Claiming {
        friend bool operator==(const Claiming&, const Claiming&) = default;
    };
    // The server confirmed the claim.
    struct Claimed {
        friend bool operator==(const Claimed&, const Claimed&) = default;
    };
    // Queued in CUPS.
    struct Submitted {
        std::int32_t cupsJob;
        platform::Date at;

        friend bool operator==(const Submitted&, const Submitted&) = default;
    };
    struct Finished {
        JobResult result;
        std::optional<std::int32_t> cupsJob;

        friend bool operator==(const Finished&, const Finished&) = default;
    };
    // The result was reported to the server.
    struct Reported {
        JobResult result;

        friend bool operator==(const Reported&, const Reported&) = default;
    };
    // Given up without printing.
    struct Dropped {
        friend bool operator==(const Dropped&, const Dropped&) = default;
    };
    using Phase = std::variant<Claiming, Claimed, Submitted, Finished, Reported, Dropped>;

    // A job just taken from an offer, in phase claiming.
    JobRecord(const JobOffer& offer, platform::Date receivedAt);
    JobRecord(std::string id, std::string queue, std::string printerName, PaperChoice paper,
              platform::Date receivedAt, Phase phase, std::optional<platform::Date> settledAt = std::nullopt);

    // The result of a finished or reported phase.
    static std::optional<JobResult> resultOf(const Phase& phase);

    // Reported or dropped: the job needs no more work.
    bool isSettled() const;

    // The CUPS job's title, "Tallyport label [<id>]": the job is found in
    // CUPS again by the bracketed id.
    std::string cupsTitle() const;

    // The journal's form. Dates are whole seconds in UTC.
    nlohmann::json journalJSON() const;
    // Reads the journal's form; an id that is not a job id does not read,
    // since ids go into server routes and file names.
    static Decoded<JobRecord> decode(const nlohmann::json& record);

    std::string id;
    std::string queue;
    std::string printerName;
    PaperChoice paper;
    platform::Date receivedAt;
    Phase phase;
    std::optional<platform::Date> settledAt;

    friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

}  // namespace relayo
