#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace relayo {

// Why a JSON value did not read as the value asked for.
struct DecodingError {
    std::string message;

    friend bool operator==(const DecodingError&, const DecodingError&) = default;
};

// A value read from JSON, or why it did not read.
template <typename Value>
using Decoded = std::variant<Value, DecodingError>;

// The paper a label job asks for.
struct PaperChoice {
    enum class Kind { named, templateSize, printerDefault };

    // A paper the printer finds by its name.
    static PaperChoice named(std::string name) { return {Kind::named, std::move(name)}; }
    // The size of the label's own (first) page.
    static PaperChoice templateSize() { return {Kind::templateSize, {}}; }
    // Whatever paper the printer takes by default.
    static PaperChoice printerDefault() { return {Kind::printerDefault, {}}; }

    // How the agent's print log names the choice: the name, "template
    // size", or nothing for the printer's default.
    std::optional<std::string> logName() const;

    Kind kind;
    std::string name;  // only for named; empty otherwise

    friend bool operator==(const PaperChoice&, const PaperChoice&) = default;
};

// How a job ended.
struct JobResult {
    enum class Kind { done, failed };

    static JobResult done() { return {Kind::done, {}}; }
    // With a plain sentence on why the job was not printed.
    static JobResult failed(std::string message) { return {Kind::failed, std::move(message)}; }

    Kind kind;
    std::string message;  // only for failed; empty otherwise

    friend bool operator==(const JobResult&, const JobResult&) = default;
};

// One label job that the server offers, and the printer it is for.
struct JobOffer {
    struct Printer {
        std::string queue;  // the CUPS queue on this computer
        std::string name;   // the printer's name as the server gives it

        friend bool operator==(const Printer&, const Printer&) = default;
    };

    // The form of a server job id: "vuk_" and 36 hexadecimal digits (either
    // case) or "-", and nothing else, a trailing line break included.
    static constexpr std::string_view idPattern = "^vuk_[0-9a-fA-F-]{36}$";
    static bool isJobId(std::string_view id);

    // One element of the server's "jobs" array.
    static Decoded<JobOffer> decode(const nlohmann::json& offer);

    std::string id;
    Printer printer;
    PaperChoice paper;

    friend bool operator==(const JobOffer&, const JobOffer&) = default;
};

// The server's answer to a poll for jobs. Each offered job is read by
// itself: one that does not read is only counted.
struct JobOffers {
    // The answer's body; fails when it is not an object with a "jobs" array.
    static Decoded<JobOffers> decode(const nlohmann::json& answer);

    std::vector<JobOffer> offers;
    std::size_t unreadable = 0;

    bool isEmpty() const { return offers.empty() && unreadable == 0; }

    friend bool operator==(const JobOffers&, const JobOffers&) = default;
};

// The journal's form of the values: an object with one member named after
// the case, holding the payload under "_0".
nlohmann::json journalJSON(const PaperChoice& paper);
nlohmann::json journalJSON(const JobResult& result);
Decoded<PaperChoice> decodeJournalPaperChoice(const nlohmann::json& value);
Decoded<JobResult> decodeJournalJobResult(const nlohmann::json& value);

}  // namespace relayo
