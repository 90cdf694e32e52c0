/*
 * Builds job records and turns them into the journal's JSON and back. Writing goes through
 * phaseJSON, which makes the phase an object with the phase's name as its one key; reading goes
 * through phaseOf, which picks the phase by that key. The two must agree on names and members, or
 * saved jobs stop loading. Below decode, errors travel as exceptions, and decode hands them to its
 * caller as a value, so one bad member fails the whole record.
 */
#include "RelayoCore/Jobs/JobRecord.hpp"

#include "RelayoCore/API/Decoding.hpp"

#include <nlohmann/json.hpp>

namespace relayo {

using namespace decoding;

JobRecord::JobRecord(const JobOffer& offer, platform::Date receivedAt)
    : JobRecord(offer.id, offer.printer.queue, offer.printer.name, offer.paper, receivedAt, Claiming{}) {}

JobRecord::JobRecord(std::string id, std::string queue, std::string printerName, PaperChoice paper,
                     platform::Date receivedAt, Phase phase, std::optional<platform::Date> settledAt)
    : id(std::move(id)),
      queue(std::move(queue)),
      printerName(std::move(printerName)),
      paper(std::move(paper)),
      receivedAt(receivedAt),
      phase(std::move(phase)),
      settledAt(settledAt) {}

// Empty for the phases before a result exists and for a dropped job, which ends without one.
std::optional<JobResult> JobRecord::resultOf(const Phase& phase) {
    if (const auto* finished = std::get_if<Finished>(&phase)) return finished->result;
    if (const auto* reported = std::get_if<Reported>(&phase)) return reported->result;
    return std::nullopt;
}

// Finished does not count: its result has still to be sent, and a failed CUPS job may have to be
// cancelled first.
bool JobRecord::isSettled() const {
    return std::holds_alternative<Reported>(phase) || std::holds_alternative<Dropped>(phase);
}

// JobRunner::submittedJob searches for "[" + id + "]", so the brackets and the bare id must stay
// as they are, or a job queued before a restart is not found and prints twice.
std::string JobRecord::cupsTitle() const { return "Tallyport label [" + id + "]"; }

namespace {

// Phases without data still carry an object, since phaseOf passes each payload through object().
const nlohmann::json empty = nlohmann::json::object();

nlohmann::json phaseJSON(const JobRecord::Phase& phase) {
    // One overload for each phase: std::visit does not compile when a phase added to the variant
    // has none here.
    struct Encode {
        nlohmann::json operator()(const JobRecord::Claiming&) const { return {{"claiming", empty}}; }
        nlohmann::json operator()(const JobRecord::Claimed&) const { return {{"claimed", empty}}; }
        nlohmann::json operator()(const JobRecord::Submitted& submitted) const {
            return {{"submitted", {{"cupsJob", submitted.cupsJob}, {"at", platform::iso8601(submitted.at)}}}};
        }
        nlohmann::json operator()(const JobRecord::Finished& finished) const {
            // With CUPS job 412 this gives {"finished": {"_0": <result>, "cupsJob": 412}}; without
            // a CUPS job the member is left out, which phaseOf reads back as none.
            nlohmann::json payload = {{"_0", journalJSON(finished.result)}};
            if (finished.cupsJob) payload["cupsJob"] = *finished.cupsJob;
            return {{"finished", std::move(payload)}};
        }
        nlohmann::json operator()(const JobRecord::Reported& reported) const {
            return {{"reported", {{"_0", journalJSON(reported.result)}}}};
        }
        nlohmann::json operator()(const JobRecord::Dropped&) const { return {{"dropped", empty}}; }
    };
    return std::visit(Encode{}, phase);
}

platform::Date date(const nlohmann::json& value) {
    const auto parsed = platform::parseISO8601(string(value));
    if (!parsed) fail("Expected date string to be ISO8601-formatted.");
    return *parsed;
}

template <typename Value>
Value decoded(Decoded<Value> value) {
    // Nested decoders return their error as a value; throwing it here ends the reading of the
    // whole record.
    if (auto* error = std::get_if<DecodingError>(&value)) throw std::move(*error);
    return std::get<Value>(std::move(value));
}

JobResult resultIn(const nlohmann::json& payload) { return decoded(decodeJournalJobResult(member(payload, "_0"))); }

// A member that may be missing or null.
const nlohmann::json* optionalMember(const nlohmann::json& value, const char* name) {
    const auto found = value.find(name);
    // Null and missing mean the same, so a record with "settledAt": null reads as one not settled
    // yet.
    return found == value.end() || found->is_null() ? nullptr : &*found;
}

JobRecord::Phase phaseOf(const nlohmann::json& value) {
    const auto [name, payload] =
        oneCase(value, {"claiming", "claimed", "submitted", "finished", "reported", "dropped"});
    object(*payload);
    if (name == "submitted") {
        return JobRecord::Submitted{integer<std::int32_t>(member(*payload, "cupsJob")), date(member(*payload, "at"))};
    }
    if (name == "finished") {
        const nlohmann::json* cupsJob = optionalMember(*payload, "cupsJob");
        return JobRecord::Finished{resultIn(*payload),
                                   cupsJob ? std::optional(integer<std::int32_t>(*cupsJob)) : std::nullopt};
    }
    if (name == "reported") return JobRecord::Reported{resultIn(*payload)};
    if (name == "claiming") return JobRecord::Claiming{};
    if (name == "claimed") return JobRecord::Claimed{};
    // What is left is "dropped". A phase added to the list above also needs its own branch, or its
    // records would read as dropped and not be resumed.
    return JobRecord::Dropped{};
}

}  // namespace

nlohmann::json JobRecord::journalJSON() const {
    nlohmann::json record = {{"id", id},
                             {"queue", queue},
                             {"printerName", printerName},
                             {"paper", relayo::journalJSON(paper)},
                             {"receivedAt", platform::iso8601(receivedAt)},
                             {"phase", phaseJSON(phase)}};
    if (settledAt) record["settledAt"] = platform::iso8601(*settledAt);
    return record;
}

Decoded<JobRecord> JobRecord::decode(const nlohmann::json& record) {
    return decodeOrError([&] {
        const std::string& id = stringMember(record, "id");
        if (!JobOffer::isJobId(id)) fail("The job id does not have the job-id form.");
        const nlohmann::json* settledAt = optionalMember(record, "settledAt");
        // C++ leaves the order of these arguments open, so with several bad members the error may
        // name whichever was read first.
        return JobRecord(id, stringMember(record, "queue"), stringMember(record, "printerName"),
                         decoded(decodeJournalPaperChoice(member(record, "paper"))), date(member(record, "receivedAt")),
                         phaseOf(member(record, "phase")), settledAt ? std::optional(date(*settledAt)) : std::nullopt);
    });
}

}  // namespace relayo
