#pragma once

#include "Support/EventDeadline.hpp"
#include "Support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The stand-in host program (relayo-stand-in-host) running the Relayo agent
// for a test: started with its options in a home of the test's, driven by
// commands on its standard input, and read by its output lines (one JSON
// object each: "status", "outcome" and "log" events).
class StandInHost {
public:
    using Predicate = std::function<bool(const nlohmann::json& line)>;

    struct Options {
        std::vector<std::string> arguments;
        // HOME, with the XDG folders inside it (made when missing).
        std::filesystem::path home;
        // DBUS_SESSION_BUS_ADDRESS: the bus of the keyring to use.
        std::string busAddress;
        // More variables (CUPS_SERVER of a private scheduler, say); with no
        // value, removed.
        std::map<std::string, std::optional<std::string>> environment;
        // A copy of the program to run rather than the built one.
        std::optional<std::filesystem::path> program{};
    };

    // The built program.
    static std::filesystem::path program();

    // Ends by closing its input and waiting for the program.
    explicit StandInHost(const Options& options);
    StandInHost(const StandInHost&) = delete;
    StandInHost& operator=(const StandInHost&) = delete;

    // Sends one command line ("pair CODE", "status" …).
    void send(const std::string& command);

    // The first line that matches, among those after the line the previous
    // wait found (all of them for the first wait), waiting for more until the
    // time is up; throws, naming every line read, when none came.
    nlohmann::json waitFor(const Predicate& matches, std::chrono::milliseconds within = eventDeadline);
    // The same for the next status line with this title, or the next outcome
    // of this command.
    nlohmann::json waitForStatus(const std::string& title,
                                 std::chrono::milliseconds within = eventDeadline);
    nlohmann::json waitForOutcome(const std::string& command,
                                  std::chrono::milliseconds within = eventDeadline);

    // Every line read so far, in order.
    const std::vector<nlohmann::json>& lines() const { return lines_; }

    // Closes its input: the program ends once it has answered the commands
    // in flight.
    void endInput();
    // Waits for the program to end (closing its input); its exit status.
    int wait();
    // Sends "quit" and waits for the program to end; its exit status.
    int quit();
    // Ends it at once with SIGKILL, as a crash would, and waits for it.
    void kill();
    // Sends the signal and waits for the program to end; its exit status.
    int stopWith(int signal);

private:
    std::unique_ptr<ChildProcess> process_;
    std::vector<nlohmann::json> lines_;
    std::size_t searchFrom_ = 0;
};

}  // namespace testing_support
