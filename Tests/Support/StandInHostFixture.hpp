#pragma once

// What the tests of the stand-in host share: the store, the keyring, the
// host's home, and the lines the host writes for its status and outcomes.

#include "Support/PrivateKeyring.hpp"
#include "Support/StandInHost.hpp"
#include "Support/StandInStore.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using nlohmann::json;

inline const std::string appVersion = "2.3 (41)";

inline const json unpairedLine{{"event", "status"},
                               {"case", "unpaired"},
                               {"store", nullptr},
                               {"connection", nullptr},
                               {"title", "Not paired with Tallyport"},
                               {"detail", "Get a pairing code in Tallyport, then choose Pair with Tallyport."}};

inline json pairedLine(const std::string& connection, const std::string& title, const json& detail = nullptr) {
    return {{"event", "status"}, {"case", "paired"}, {"store", "North Star"}, {"connection", connection},
            {"title", title},    {"detail", detail}};
}

inline json okLine(const std::string& command) { return {{"event", "outcome"}, {"command", command}, {"ok", true}}; }

inline std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

inline std::optional<std::string> authorizationOf(const StandInStore::Request& request) {
    for (const auto& [name, value] : request.headers)
        if (name == "authorization") return value;
    return std::nullopt;
}

// A test of the stand-in host program against the stand-in store and a
// private keyring: pairs it, and reads the requests it makes.
class StandInHostFixture : public testing::Test {
protected:
    StandInHostFixture() { store->addPairingCode("CODE-42", "North Star"); }

    // The host with a short heartbeat, and the options given.
    std::unique_ptr<StandInHost> startHost(const std::vector<std::string>& options = {}) {
        std::vector<std::string> arguments{"--server",          store->baseURL(), "--app-version", appVersion,
                                           "--keyring-service", service,          "--heartbeat",   "0.2"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return std::make_unique<StandInHost>(
            StandInHost::Options{arguments, home.path(), keyring.busAddress(), cupsEnvironment, hostProgram});
    }

    // Pairs the host with a code of the store's; the key the store issued.
    std::string pair(StandInHost& host, const std::string& code = "CODE-42") {
        host.send("pair " + code);
        EXPECT_EQ(host.waitForStatus("Connected to North Star"), pairedLine("connected", "Connected to North Star"));
        EXPECT_EQ(host.waitForOutcome("pair"), okLine("pair"));
        const auto keys = store->issuedKeys();
        return keys.empty() ? "" : keys.back();
    }

    // The next request the store reads for the route, whatever its query
    // (sent with the key, when one is given), after every request looked at
    // before.
    StandInStore::Request nextRequest(const std::string& route, const std::optional<std::string>& key = {}) {
        for (;;) {
            auto request = store->waitForRequest(++requestsSeen);
            const std::string path = request.path.substr(0, request.path.find('?'));
            if (path == store->routePath(route) && (!key || authorizationOf(request) == "Bearer " + *key))
                return request;
        }
    }

    PrivateKeyring& keyring = PrivateKeyring::forThisProgram();
    TemporaryFolder home;
    // Apart for each test, also when a test runs again in one process.
    static inline int tests = 0;
    const std::string service =
        "co.pelmora.relayo.stand-in-host-test-" + std::to_string(::getpid()) + "-" + std::to_string(++tests);
    // No scheduler answers there: the host reports no printers unless a
    // test starts one.
    std::map<std::string, std::optional<std::string>> cupsEnvironment{
        {"CUPS_SERVER", (home.path() / "no-scheduler.sock").string()}};
    std::unique_ptr<StandInStore> store =
        std::make_unique<StandInStore>(StandInStore::Options{.appVersion = appVersion});
    int requestsSeen = 0;
    // A copy of the host to run rather than the built one.
    std::optional<std::filesystem::path> hostProgram;
};

}  // namespace testing_support
