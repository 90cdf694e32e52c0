/*
 * Reads the server's job offers out of JSON and carries paper choices and job results to and from
 * the journal's JSON form. Decoding runs inside decodeOrError, so a value that does not read comes
 * back as a DecodingError in the variant instead of an exception. JobOffers::decode relies on this
 * to go on past a bad element. The journal writers and readers below are pairs: a case name or
 * payload changed in one has to change in the other.
 */
#include "RelayoCore/API/JobsAPI.hpp"

#include "RelayoCore/API/Decoding.hpp"

#include <nlohmann/json.hpp>

namespace relayo {

using namespace decoding;

std::optional<std::string> PaperChoice::logName() const {
    switch (kind) {
    case Kind::named:
        return name;
    case Kind::templateSize:
        return "template size";
    case Kind::printerDefault:
        break;
    }
    return std::nullopt;
}

bool JobOffer::isJobId(std::string_view id) {
    // By hand rather than with std::regex, whose "$" would also match
    // before a trailing line break in some grammars.
    constexpr std::string_view prefix = "vuk_";
    // The prefix has 4 characters, so an id has exactly 40; one with a trailing line break has 41
    // and stops here. The length is tested before the loop, which then looks only at the alphabet:
    // dashes may stand at any of the 36 places.
    if (id.size() != prefix.size() + 36 || !id.starts_with(prefix)) return false;
    for (const char character : id.substr(prefix.size())) {
        const bool hexadecimal = (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f') ||
                                 (character >= 'A' && character <= 'F');
        if (!hexadecimal && character != '-') return false;
    }
    return true;
}

namespace {

PaperChoice offeredPaper(const nlohmann::json& paper) {
    // A null paper means the printer's default. An unknown kind fails the whole offer rather than
    // falling back to some paper the job did not ask for.
    if (paper.is_null()) return PaperChoice::printerDefault();
    const std::string& kind = stringMember(paper, "kind");
    if (kind == "named") return PaperChoice::named(stringMember(paper, "name"));
    if (kind == "template") return PaperChoice::templateSize();
    fail("Unknown paper kind " + kind);
}

}  // namespace

Decoded<JobOffer> JobOffer::decode(const nlohmann::json& offer) {
    return decodeOrError([&] {
        const nlohmann::json& printer = member(offer, "printer");
        // The id is taken as plain text here; its form is checked by isJobId when a route for the
        // job is built.
        return JobOffer{stringMember(offer, "id"),
                        {stringMember(printer, "queue"), stringMember(printer, "name")},
                        offeredPaper(member(offer, "paper"))};
    });
}

Decoded<JobOffers> JobOffers::decode(const nlohmann::json& answer) {
    return decodeOrError([&] {
        const nlohmann::json& jobs = member(answer, "jobs");
        if (!jobs.is_array()) fail("Expected an array of jobs.");
        JobOffers read;
        for (const nlohmann::json& job : jobs) {
            // The inner decode returns its error as a value, so the loop goes on. Of three jobs
            // whose second has an unknown paper kind, two land in offers and unreadable is 1. A
            // list where no job reads is still a successful decode, and its isEmpty() is false.
            auto offer = JobOffer::decode(job);
            if (auto* taken = std::get_if<JobOffer>(&offer)) {
                read.offers.push_back(std::move(*taken));
            } else {
                ++read.unreadable;
            }
        }
        return read;
    });
}

nlohmann::json journalJSON(const PaperChoice& paper) {
    switch (paper.kind) {
    case PaperChoice::Kind::named:
        // A named paper "A6" is written as {"named": {"_0": "A6"}}. The cases without a payload
        // need an explicit empty object, because bare braces would make a JSON null, which the
        // reader's object check refuses.
        return {{"named", {{"_0", paper.name}}}};
    case PaperChoice::Kind::templateSize:
        return {{"templateSize", nlohmann::json::object()}};
    case PaperChoice::Kind::printerDefault:
        break;
    }
    return {{"printerDefault", nlohmann::json::object()}};
}

nlohmann::json journalJSON(const JobResult& result) {
    if (result.kind == JobResult::Kind::failed) return {{"failed", {{"_0", result.message}}}};
    return {{"done", nlohmann::json::object()}};
}

Decoded<PaperChoice> decodeJournalPaperChoice(const nlohmann::json& value) {
    return decodeOrError([&] {
        const auto [name, payload] = oneCase(value, {"named", "templateSize", "printerDefault"});
        if (name == "named") return PaperChoice::named(stringMember(*payload, "_0"));
        // For the cases without a payload, the value only has to be an object; members inside it
        // are not looked at.
        object(*payload);
        return name == "templateSize" ? PaperChoice::templateSize() : PaperChoice::printerDefault();
    });
}

Decoded<JobResult> decodeJournalJobResult(const nlohmann::json& value) {
    return decodeOrError([&] {
        const auto [name, payload] = oneCase(value, {"done", "failed"});
        if (name == "failed") return JobResult::failed(stringMember(*payload, "_0"));
        object(*payload);
        return JobResult::done();
    });
}

}  // namespace relayo
