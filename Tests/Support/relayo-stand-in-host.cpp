// relayo-stand-in-host: a host for the Relayo agent, for tests and for a
// person trying the agent by hand. It makes the agent from its command line
// and runs it on a GLib main loop on its main thread; commands come on
// standard input, one a line, and every status change, command outcome and
// system-log line goes to standard output as one JSON object a line.

#include "Support/StandInHostSession.hpp"

#include "RelayoCore/API/CurlTransport.hpp"
#include "RelayoCore/Flavor.hpp"

#include "Platform/InfoDictionary.hpp"
#include "Platform/PDFReader.hpp"
#include "Platform/SystemLog.hpp"

#include <getopt.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <variant>

namespace {

using stand_in_host::HostSession;
using stand_in_host::HostSettings;

constexpr const char* usage =
    "usage: relayo-stand-in-host [--server URL] [--ca-file PATH] [--app-version TEXT]\n"
    "                            [--keyring-service NAME] [--heartbeat SECONDS]\n"
    "                            [--journal PATH] [--spool PATH] [--timing NAME=SECONDS]...\n"
    "                            [--pdf-reader PATH]\n"
    "Commands on standard input, one a line: pair CODE, forget, status, support-log NOTE,\n"
    "crash PATH, crash-gzip PATH, run, stop, resume, finish, print-log, quit.\n"
    "--timing sets one of the job runner's delays or windows: checkInterval, startDeadline,\n"
    "retryDelay, repeatOfferDelay, pollReplacedDelay, refusedDelay, serverWindow,\n"
    "conditionSettle, offlineConditionSettle.\n"
    "--pdf-reader reads labels with that reader program rather than the one the build made.\n";

// A real host names its keyring items by its bundle identifier.
constexpr const char* bundleIdentifier = "co.pelmora.relayo";
// The time between heartbeats that a real host would choose.
constexpr double defaultHeartbeatSeconds = 60;

// A positive number of seconds that fits a duration, or none.
std::optional<double> secondsOf(std::string_view text) {
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    const bool isNumber = error == std::errc() && end == text.data() + text.size() && std::isfinite(seconds);
    const double longest = std::chrono::duration<double>(relayo::BootClock::duration::max()).count();
    if (!isNumber || seconds <= 0 || seconds >= longest) return std::nullopt;
    return seconds;
}

relayo::BootClock::duration durationOf(double seconds) {
    return std::chrono::duration_cast<relayo::BootClock::duration>(std::chrono::duration<double>(seconds));
}

// Sets one of the runner's delays or windows from "NAME=SECONDS"; what is
// wrong with it, if anything.
std::optional<std::string> setTiming(relayo::JobRunnerTiming& timing, std::string_view setting) {
    using Setter = void (*)(relayo::JobRunnerTiming&, double);
    static const std::map<std::string, Setter, std::less<>> setters{
        {"checkInterval", [](auto& timing, double seconds) { timing.checkInterval = durationOf(seconds); }},
        {"startDeadline", [](auto& timing, double seconds) { timing.startDeadline = seconds; }},
        {"retryDelay", [](auto& timing, double seconds) { timing.retryDelay = durationOf(seconds); }},
        {"repeatOfferDelay", [](auto& timing, double seconds) { timing.repeatOfferDelay = durationOf(seconds); }},
        {"pollReplacedDelay", [](auto& timing, double seconds) { timing.pollReplacedDelay = durationOf(seconds); }},
        {"refusedDelay", [](auto& timing, double seconds) { timing.refusedDelay = durationOf(seconds); }},
        {"serverWindow", [](auto& timing, double seconds) { timing.serverWindow = seconds; }},
        {"conditionSettle", [](auto& timing, double seconds) { timing.conditionSettle = seconds; }},
        {"offlineConditionSettle", [](auto& timing, double seconds) { timing.offlineConditionSettle = seconds; }},
    };
    const auto equals = setting.find('=');
    const auto setter = setters.find(setting.substr(0, equals));
    if (equals == std::string_view::npos || setter == setters.end())
        return "--timing takes NAME=SECONDS with one of the names below, not \"" + std::string(setting) + "\"";
    const auto seconds = secondsOf(setting.substr(equals + 1));
    if (!seconds)
        return "--timing " + std::string(setting.substr(0, equals)) + " must be a positive number of seconds";
    setter->second(timing, *seconds);
    return std::nullopt;
}

// The settings, or what is wrong with the command line.
std::variant<HostSettings, std::string> settingsOf(int argc, char** argv) {
    enum { server = 1, caFile, appVersion, keyringService, heartbeat, journal, spool, timing, pdfReader };
    const option options[] = {
        {"server", required_argument, nullptr, server},
        {"ca-file", required_argument, nullptr, caFile},
        {"app-version", required_argument, nullptr, appVersion},
        {"keyring-service", required_argument, nullptr, keyringService},
        {"heartbeat", required_argument, nullptr, heartbeat},
        {"journal", required_argument, nullptr, journal},
        {"spool", required_argument, nullptr, spool},
        {"timing", required_argument, nullptr, timing},
        {"pdf-reader", required_argument, nullptr, pdfReader},
        {nullptr, 0, nullptr, 0},
    };
    HostSettings settings{
        .server = relayo::apiBaseURL(relayo::flavorOf(platform::InfoDictionary::main())),
        .caFile = std::nullopt,
        .appVersion = RELAYO_STAND_IN_HOST_APP_VERSION,
        .keyringService = bundleIdentifier,
        .heartbeat = durationOf(defaultHeartbeatSeconds),
        .journal = std::nullopt,
        .spool = std::nullopt,
        .timing = {},
    };
    opterr = 0;  // the usage says it
    for (int found; (found = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        switch (found) {
            case server:
                settings.server = optarg;
                break;
            case caFile:
                settings.caFile = optarg;
                break;
            case appVersion:
                settings.appVersion = optarg;
                break;
            case keyringService:
                settings.keyringService = optarg;
                break;
            case heartbeat: {
                const auto seconds = secondsOf(optarg);
                if (!seconds)
                    return "the heartbeat must be a positive number of seconds, not \"" + std::string(optarg) + "\"";
                settings.heartbeat = durationOf(*seconds);
                break;
            }
            case journal:
                settings.journal = optarg;
                break;
            case spool:
                settings.spool = optarg;
                break;
            case timing:
                if (const auto error = setTiming(settings.timing, optarg)) return *error;
                break;
            case pdfReader:
                // Before any label is read, so before the reader is held.
                platform::usePDFReaderProgram(optarg);
                break;
            default:
                return std::string("unknown option or missing value: ") + argv[optind - 1];
        }
    }
    if (optind < argc) return std::string("unexpected argument: ") + argv[optind];
    if (const auto refusal = relayo::CurlTransport::refusedAddress(settings.server))
        return "--server: " + *refusal;
    return settings;
}

// Standard input, read a line at a time on the main loop.
class InputLines {
public:
    explicit InputLines(HostSession& session)
        : session_(session), stream_(g_data_input_stream_new(g_unix_input_stream_new(0, FALSE))) {
        // The data stream holds the base stream from here on.
        g_object_unref(g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(stream_)));
        g_data_input_stream_set_newline_type(stream_, G_DATA_STREAM_NEWLINE_TYPE_ANY);
    }
    ~InputLines() {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
        g_object_unref(stream_);
    }
    InputLines(const InputLines&) = delete;
    InputLines& operator=(const InputLines&) = delete;

    void readNext() {
        g_data_input_stream_read_line_async(stream_, G_PRIORITY_DEFAULT, cancellable_, &InputLines::lineRead, this);
    }

private:
    static void lineRead(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        gsize length = 0;
        auto* self = static_cast<InputLines*>(data);
        char* line = g_data_input_stream_read_line_finish(self->stream_, result, &length, &error);
        if (error != nullptr) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(error);
            if (cancelled) return;  // the program is ending; `self` may be gone
        }
        if (line == nullptr) {
            self->session_.endInput();
            return;
        }
        self->session_.run(std::string_view(line, length));
        g_free(line);
        if (self->session_.takesInput()) self->readNext();
    }

    HostSession& session_;
    GDataInputStream* stream_;
    GCancellable* cancellable_ = g_cancellable_new();
};

gboolean quitLoop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    // It runs from the build folder, away from the bundle's reader: it reads
    // labels with the reader program the build made, unless told otherwise.
    platform::usePDFReaderProgram(BUILT_PDF_READER);
    auto settings = settingsOf(argc, argv);
    if (const auto* error = std::get_if<std::string>(&settings)) {
        std::cerr << "relayo-stand-in-host: " << *error << '\n' << usage;
        return 2;
    }

    stand_in_host::EventOutput output;
    const platform::SystemLogSink log(
        [&output](const std::string& line) { output.write({{"event", "log"}, {"line", line}}); });
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    const guint terminated = g_unix_signal_add(SIGTERM, quitLoop, loop);
    const guint interrupted = g_unix_signal_add(SIGINT, quitLoop, loop);
    try {
        HostSession session(std::get<HostSettings>(std::move(settings)), output, [loop] { g_main_loop_quit(loop); });
        InputLines input(session);
        session.start();
        input.readNext();
        g_main_loop_run(loop);
    } catch (const std::invalid_argument& error) {
        std::cerr << "relayo-stand-in-host: " << error.what() << '\n' << usage;
        return 2;
    } catch (const relayo::InstanceLock::Failure&) {
        // Two hosts on one journal would take and print the same jobs.
        std::cerr << "relayo-stand-in-host: another host uses the job journal\n";
        return 3;
    }
    g_source_remove(terminated);
    g_source_remove(interrupted);
    g_main_loop_unref(loop);
    return 0;
}
