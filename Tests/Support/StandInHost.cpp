/*
 * Runs a program as a child process in a given home, sends it commands as lines and reads its
 * output as JSON lines. Every line read is kept, and a search position moves past each match, so
 * successive waits follow the order of the output.
 */
#include "Support/StandInHost.hpp"

#include <sys/stat.h>

#include <csignal>
#include <stdexcept>

namespace testing_support {

namespace {

// Every line so far, one a line, for a failure's message.
std::string listed(const std::vector<nlohmann::json>& lines) {
    std::string text;
    for (const auto& line : lines) text += "\n  " + line.dump();
    return text.empty() ? " none" : text;
}

}  // namespace

std::filesystem::path StandInHost::program() { return RELAYO_STAND_IN_HOST; }

StandInHost::StandInHost(const Options& options) {
    ProcessOptions process;
    process.environment = options.environment;
    // Set after the caller's environment is copied, so the home, the XDG folders and the bus
    // address win over entries of the same name.
    process.environment["HOME"] = options.home.string();
    for (const auto& [variable, folder] : std::vector<std::pair<std::string, std::string>>{
             {"XDG_CONFIG_HOME", ".config"},
             {"XDG_DATA_HOME", ".local/share"},
             {"XDG_STATE_HOME", ".local/state"},
             {"XDG_CACHE_HOME", ".cache"},
             {"XDG_RUNTIME_DIR", "runtime"}}) {
        const auto path = options.home / folder;
        std::filesystem::create_directories(path);
        process.environment[variable] = path.string();
    }
    ::chmod((options.home / "runtime").c_str(), 0700);
    process.environment["DBUS_SESSION_BUS_ADDRESS"] = options.busAddress;
    process_ = std::make_unique<ChildProcess>(options.program.value_or(program()).string(), options.arguments, process);
}

void StandInHost::send(const std::string& command) { process_->writeLine(command); }

nlohmann::json StandInHost::waitFor(const Predicate& matches, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (std::size_t next = searchFrom_;; ++next) {
        while (next >= lines_.size()) {
            // The deadline covers the whole wait, not each line, so a program that keeps printing
            // other lines cannot prolong it.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto line = left.count() > 0 ? process_->readLine(left) : std::nullopt;
            if (!line) throw std::runtime_error("the stand-in host gave no line that was waited for; it gave:" +
                                                listed(lines_));
            lines_.push_back(nlohmann::json::parse(*line, nullptr, false));
            if (lines_.back().is_discarded()) lines_.back() = *line;  // not JSON: kept as the text it was
        }
        if (matches(lines_[next])) {
            searchFrom_ = next + 1;
            return lines_[next];
        }
    }
}

nlohmann::json StandInHost::waitForStatus(const std::string& title, std::chrono::milliseconds within) {
    return waitFor(
        [&title](const nlohmann::json& line) {
            // The object check comes first because value() throws on any other kind of JSON, such
            // as the plain text kept for unparsable lines.
            return line.is_object() && line.value("event", "") == "status" && line.value("title", "") == title;
        },
        within);
}

nlohmann::json StandInHost::waitForOutcome(const std::string& command, std::chrono::milliseconds within) {
    return waitFor(
        [&command](const nlohmann::json& line) {
            return line.is_object() && line.value("event", "") == "outcome" && line.value("command", "") == command;
        },
        within);
}

void StandInHost::endInput() { process_->closeInput(); }

int StandInHost::wait() { return process_->wait(); }

// Relies on the program ending by itself after the command, as the wait here has no time limit of
// its own.
int StandInHost::quit() {
    send("quit");
    return wait();
}

void StandInHost::kill() { stopWith(SIGKILL); }

int StandInHost::stopWith(int signal) {
    process_->signal(signal);
    return wait();
}

}  // namespace testing_support
