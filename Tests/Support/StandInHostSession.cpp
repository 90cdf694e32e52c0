#include "Support/StandInHostSession.hpp"

#include "RelayoCore/API/CurlTransport.hpp"
#include "RelayoCore/API/ServerError.hpp"
#include "RelayoCore/CUPS/CUPSPrinters.hpp"
#include "RelayoCore/Runtime/Spawn.hpp"

#include "Platform/Unicode.hpp"

#include <glib.h>

#include <iostream>
#include <utility>

namespace stand_in_host {

namespace {

using relayo::AgentStatus;

const char* connectionName(AgentStatus::Connection connection) {
    switch (connection) {
        case AgentStatus::Connection::connecting:
            return "connecting";
        case AgentStatus::Connection::connected:
            return "connected";
        case AgentStatus::Connection::unreachable:
            return "unreachable";
        case AgentStatus::Connection::ostrelInactive:
            return "ostrelInactive";
        case AgentStatus::Connection::updateRequired:
            return "updateRequired";
    }
    return "";
}

constexpr std::string_view blanks = " \t";

}  // namespace

void EventOutput::write(const nlohmann::ordered_json& event) {
    // Text from the server or from the input that is not UTF-8 is shown
    // repaired rather than ending the program.
    const std::string line = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const std::lock_guard guard(lock_);
    std::cout << line << '\n' << std::flush;
}

nlohmann::ordered_json statusEvent(const AgentStatus& status) {
    nlohmann::ordered_json event{{"event", "status"}, {"case", nullptr}, {"store", nullptr},
                                 {"connection", nullptr}, {"title", status.title()}, {"detail", nullptr}};
    if (std::holds_alternative<AgentStatus::Unpaired>(status.state)) {
        event["case"] = "unpaired";
    } else if (std::holds_alternative<AgentStatus::Removed>(status.state)) {
        event["case"] = "removed";
    } else {
        const auto& paired = std::get<AgentStatus::Paired>(status.state);
        event["case"] = "paired";
        event["store"] = paired.storeName;
        event["connection"] = connectionName(paired.connection);
    }
    if (const auto detail = status.detail()) event["detail"] = *detail;
    return event;
}

HostSession::HostSession(HostSettings settings, EventOutput& output, std::function<void()> ended)
    : settings_(std::move(settings)),
      output_(output),
      ended_(std::move(ended)),
      api_(settings_.server, settings_.appVersion,
           std::make_shared<relayo::CurlTransport>(relayo::CurlTransport::Options{.caFile = settings_.caFile})),
      pairingStore_(std::make_shared<relayo::KeychainPairingStore>(settings_.keyringService)) {}

const std::map<std::string, HostSession::Command, std::less<>>& HostSession::commands() {
    static const std::map<std::string, Command, std::less<>> table{
        {"pair", &HostSession::pair},
        {"forget", &HostSession::forget},
        {"status", &HostSession::status},
    };
    return table;
}

void HostSession::start() { replaceAgent(); }

void HostSession::replaceAgent() {
    agent_ = std::make_shared<relayo::Agent>(
        api_, pairingStore_, settings_.heartbeat, [] { return relayo::CUPSPrinters::installedQueues(); }, context_,
        clock_, workers_);
    agent_->start();
    // A replaced agent may still change its status (a pairing it was
    // making ends): only the current one is shown.
    agent_->observeStatus([this, shown = agent_.get()](const AgentStatus& status) {
        if (agent_.get() == shown) output_.write(statusEvent(status));
    });
    output_.write(statusEvent(agent_->status()));
}

void HostSession::run(std::string_view line) {
    if (inputEnded_) return;
    const std::string_view text = platform::trimmed(line);
    if (text.empty()) return;
    const auto nameEnd = text.find_first_of(blanks);
    const std::string name(text.substr(0, nameEnd));
    const std::string argument(nameEnd == std::string_view::npos ? std::string_view{}
                                                                  : platform::trimmed(text.substr(nameEnd)));
    // Every command is answered on a later turn, in the order taken, so
    // that the outcomes of those that do not wait come in input order.
    ++inFlight_;
    if (name == "quit") {
        inputEnded_ = true;  // the program ends once this and those before it are answered
        spawn(context_, answer(name, given(std::nullopt)));
    } else if (const auto command = commands().find(name); command != commands().end()) {
        spawn(context_, answer(name, (this->*command->second)(argument)));
    } else {
        spawn(context_, answer(name, given("unknown command: " + name)));
    }
}

relayo::Task<HostSession::Outcome> HostSession::given(Outcome outcome) { co_return outcome; }

relayo::Task<> HostSession::answer(std::string name, relayo::Task<Outcome> command) {
    const Outcome outcome = co_await command;
    writeOutcome(name, outcome);
    --inFlight_;
    endWhenIdle();
}

void HostSession::writeOutcome(const std::string& command, const Outcome& outcome) {
    nlohmann::ordered_json event{{"event", "outcome"}, {"command", command}, {"ok", !outcome}};
    if (outcome) event["error"] = *outcome;
    output_.write(event);
}

void HostSession::endInput() {
    inputEnded_ = true;
    endWhenIdle();
}

void HostSession::endWhenIdle() {
    if (!inputEnded_ || inFlight_ > 0 || endedCalled_) return;
    endedCalled_ = true;
    ended_();
}

relayo::Task<HostSession::Outcome> HostSession::pair(std::string code) {
    if (code.empty()) co_return "pair needs a code: pair CODE";
    // The agent the command began with, even when `forget` replaces it.
    const std::shared_ptr<relayo::Agent> agent = agent_;
    std::exception_ptr failure;
    try {
        auto pairing = agent->pair(code, g_get_host_name());
        co_await pairing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return relayo::pairingFailureMessage(failure);
    co_return std::nullopt;
}

relayo::Task<HostSession::Outcome> HostSession::forget(std::string) {
    bool cleared = true;
    try {
        pairingStore_->clear();
    } catch (const relayo::KeychainError&) {
        cleared = false;
    }
    if (!cleared) co_return "The pairing could not be removed from the Secret Service.";
    // The agent has no way to forget on its own: a new one that finds no
    // pairing takes its place, and the old one's heartbeat ends with it.
    replaceAgent();
    co_return std::nullopt;
}

relayo::Task<HostSession::Outcome> HostSession::status(std::string) {
    output_.write(statusEvent(agent_->status()));
    co_return std::nullopt;
}

}  // namespace stand_in_host
