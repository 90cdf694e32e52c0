// What the built tray app costs while nobody uses it. It runs on a private
// session bus whose stand-in tray shows its item, in a private home with
// no system bus and no CUPS; once its item has registered it is left alone
// for a minute. Counted over that minute from /proc: its CPU time (utime
// and stime of the whole process, in clock ticks of 10 ms, so a thread that
// ends can add a tick), the run time of the threads that lived through the
// minute (schedstat, in nanoseconds), and its wake-ups, as the voluntary
// context switches of those threads (a thread that sleeps until something
// happens has none). The threads that woke, started or ended are named in
// the label. Its resident memory (VmRSS, and the peak VmHWM) is read after
// the minute.
//
// Three cases: without a display, on a private X display (GTK then holds an
// X connection, as on a desktop), and without a display after the menu was
// opened and closed once.

#include "Platform/FileSystem.hpp"
#include "Support/SessionBus.hpp"
#include "Support/TestSupport.hpp"
#include "Support/TrayHost.hpp"
#include "Support/VirtualDisplay.hpp"

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <csignal>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto idleFor = 60s;

std::string procFile(const std::filesystem::path& file) {
    auto contents = platform::readWholeFile(file);
    if (!contents) throw std::runtime_error("cannot read " + file.string());
    return *contents;
}

// The number after "name:" in a /proc status file.
long long statusField(const std::string& status, const std::string& name) {
    const auto at = status.find("\n" + name + ":");
    if (at == std::string::npos) throw std::runtime_error("no " + name + " in the process's status");
    return std::stoll(status.substr(at + name.size() + 2));
}

// User and system time of the whole process, in clock ticks.
long long cpuTicks(pid_t pid) {
    const std::string stat = procFile("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command's name, which is in parentheses and may
    // hold anything: utime and stime are the 12th and 13th of them.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int index = 0; index < 11; ++index) fields >> field;
    long long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
}

struct ThreadFigures {
    std::string name;
    long long voluntarySwitches = 0;
    long long runNanoseconds = 0;
};

// Each thread's figures, by thread id.
std::map<std::string, ThreadFigures> threadFigures(pid_t pid) {
    std::map<std::string, ThreadFigures> threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const std::string status = procFile(task.path() / "status");
        const auto nameStart = status.find('\t') + 1;
        threads[task.path().filename().string()] = {status.substr(nameStart, status.find('\n') - nameStart),
                                                    statusField(status, "voluntary_ctxt_switches"),
                                                    std::stoll(procFile(task.path() / "schedstat"))};
    }
    return threads;
}

// The process behind a name on the bus.
pid_t busNameOwner(const std::string& name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) throw std::runtime_error("no session bus");
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) throw std::runtime_error("the bus does not know " + name);
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

enum class Case { noDisplay, virtualDisplay, afterMenuOpened };

void AppIdleForOneMinute(benchmark::State& state, Case which) {
    for (auto _ : state) {
        testing_support::SessionBus bus;
        testing_support::TrayHost host{bus.address()};
        host.startWatcher();
        std::unique_ptr<testing_support::VirtualDisplay> display;
        testing_support::ProcessOptions options;
        options.environment = {
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (bus.home() / "no-system-bus").string()},
            {"CUPS_SERVER", (bus.home() / "no-cups").string()},
        };
        if (which == Case::virtualDisplay) {
            display = std::make_unique<testing_support::VirtualDisplay>();
            for (const auto& [name, value] : display->environment()) options.environment[name] = value;
        }
        testing_support::ChildProcess app(PELMORA_PLUMEO_APP, {}, options);
        if (!testing_support::iterateUntil([&] { return !host.registrations().empty(); })) {
            throw std::runtime_error("the app's item never registered with the tray");
        }
        const std::string service = host.registrations().front();
        const pid_t pid = busNameOwner(service);
        if (which == Case::afterMenuOpened) {
            host.aboutToShow(service, 0);
            host.event(service, 0, "opened");
            host.menu(service);
            host.event(service, 0, "closed");
        }
        // What starting (or opening the menu) left to do is done first.
        testing_support::iterateUntil([] { return false; }, 2s);

        const long long ticksBefore = cpuTicks(pid);
        const auto threadsBefore = threadFigures(pid);
        testing_support::iterateUntil([] { return false; }, idleFor);
        const long long ticksAfter = cpuTicks(pid);
        const auto threadsAfter = threadFigures(pid);
        const std::string status = procFile("/proc/" + std::to_string(pid) + "/status");

        long long wakeUps = 0;
        long long runNanoseconds = 0;
        std::string woke, started, ended;
        auto name = [](std::string& list, const std::string& entry) { list += (list.empty() ? "" : " ") + entry; };
        for (const auto& [id, after] : threadsAfter) {
            const auto before = threadsBefore.find(id);
            if (before == threadsBefore.end()) {
                name(started, after.name);
                continue;
            }
            runNanoseconds += after.runNanoseconds - before->second.runNanoseconds;
            const long long count = after.voluntarySwitches - before->second.voluntarySwitches;
            wakeUps += count;
            if (count != 0) name(woke, after.name + ":" + std::to_string(count));
        }
        for (const auto& [id, before] : threadsBefore) {
            if (!threadsAfter.contains(id)) name(ended, before.name);
        }
        std::string label = "woke: " + (woke.empty() ? "none" : woke);
        if (!started.empty()) label += "; started: " + started;
        if (!ended.empty()) label += "; ended: " + ended;
        state.counters["cpu_ms"] = 1000.0 * static_cast<double>(ticksAfter - ticksBefore) /
                                   static_cast<double>(::sysconf(_SC_CLK_TCK));
        state.counters["wakeups"] = static_cast<double>(wakeUps);
        state.counters["run_us"] = static_cast<double>(runNanoseconds) / 1000.0;
        state.counters["threads"] = static_cast<double>(threadsAfter.size());
        state.counters["VmRSS"] = benchmark::Counter(1024.0 * static_cast<double>(statusField(status, "VmRSS")),
                                                     benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
        state.counters["VmHWM"] = benchmark::Counter(1024.0 * static_cast<double>(statusField(status, "VmHWM")),
                                                     benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
        state.SetLabel(label);

        app.signal(SIGTERM);
        if (app.wait() != 0) throw std::runtime_error("the app did not quit cleanly");
    }
}

}  // namespace

BENCHMARK_CAPTURE(AppIdleForOneMinute, NoDisplay, Case::noDisplay)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(AppIdleForOneMinute, VirtualDisplay, Case::virtualDisplay)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(AppIdleForOneMinute, AfterMenuOpened, Case::afterMenuOpened)->Iterations(1)->Unit(benchmark::kSecond);
