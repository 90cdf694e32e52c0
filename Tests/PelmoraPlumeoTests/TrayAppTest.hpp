#pragma once

#include "Support/SessionBus.hpp"
#include "Support/TestSupport.hpp"
#include "Support/TrayHost.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tray_app_testing {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

inline bool contains(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline std::string joined(const Lines& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// The built tray app, run as a person's desktop runs it: on a private
// session bus whose tray (a stand-in host) shows its item, with no display,
// no system bus and a CUPS that is not there unless a test gives one, in a
// temporary home.
class TrayAppTest : public testing::Test {
protected:
    testing_support::SessionBus bus;
    testing_support::TrayHost host{bus.address()};
    std::map<std::string, std::optional<std::string>> environment{
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (bus.home() / "no-system-bus").string()},
        {"CUPS_SERVER", (bus.home() / "no-cups").string()},
        {"LPDEST", std::nullopt},
        {"PRINTER", std::nullopt},
    };
    std::vector<std::unique_ptr<testing_support::ChildProcess>> apps;

    void SetUp() override { host.startWatcher(); }
    // A copy still running after a failed step is ended, so that waiting
    // for it never holds the run.
    void TearDown() override {
        for (const auto& app : apps) app->signal(SIGTERM);
    }

    // Starts a copy of the app and gives its item's service once it has
    // registered with the tray.
    std::string launch(const std::string& program = PELMORA_PLUMEO_APP) {
        const auto before = host.registrations().size();
        testing_support::ProcessOptions options;
        options.environment = environment;
        apps.push_back(std::make_unique<testing_support::ChildProcess>(program, std::vector<std::string>{}, options));
        if (!testing_support::iterateUntil([&] { return host.registrations().size() > before; })) {
            throw std::runtime_error("the app's item never registered with the tray");
        }
        return host.registrations().back();
    }

    // Opens the menu as a host does and gives its outline, once it holds
    // what the test waits for. An opening right after another shows the
    // same snapshot, so the menu is opened again until then.
    Lines openMenu(const std::string& service, const std::function<bool(const Lines&)>& shows) {
        Lines lines;
        const auto deadline = std::chrono::steady_clock::now() + testing_support::eventDeadline;
        for (;;) {
            host.aboutToShow(service, 0);
            host.event(service, 0, "opened");
            lines = testing_support::outline(host.menu(service));
            if (shows(lines)) return lines;
            if (std::chrono::steady_clock::now() >= deadline) break;
            testing_support::iterateUntil([] { return false; }, 100ms);
        }
        ADD_FAILURE() << "the menu never showed what was awaited:\n" << joined(lines);
        return lines;
    }
    Lines openMenu(const std::string& service) {
        return openMenu(service, [](const Lines& lines) { return contains(lines, "Quit"); });
    }

    void click(const std::string& service, const std::string& label) {
        host.event(service, host.menu(service).find(label).id, "clicked");
    }

    int quit(std::size_t copy = 0) {
        apps.at(copy)->signal(SIGTERM);
        return apps.at(copy)->wait();
    }
};

}  // namespace tray_app_testing
