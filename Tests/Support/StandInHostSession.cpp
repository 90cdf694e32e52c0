/*
 * Turns lines of text into calls on a Relayo agent, its job runner, its support-log sender and the
 * crash-report tunnel, and shows what comes of them as JSON lines. Each line goes through `run`,
 * which finds a coroutine by the command's name, and `answer`, which awaits it, writes its outcome
 * and lowers the count of commands in flight. `start` has to come before the first `run`, because
 * the commands use the agent, sender and tunnel that replaceAgent sets up. Once input has ended
 * and that count is zero, the runner is stopped and the `ended` callback is called.
 */
#include "Support/StandInHostSession.hpp"

#include "RelayoCore/API/CurlTransport.hpp"
#include "RelayoCore/API/ServerError.hpp"
#include "RelayoCore/CUPS/CUPSPrinters.hpp"
#include "RelayoCore/CrashReports/CrashReportTunnel.hpp"
#include "RelayoCore/Printing/CUPSPrintSystem.hpp"
#include "RelayoCore/Runtime/Spawn.hpp"

#include "Platform/Clock.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/OwnedDescriptor.hpp"
#include "Platform/Unicode.hpp"
#include "Platform/UserFolders.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <iostream>
#include <utility>

namespace stand_in_host {

namespace {

using relayo::AgentStatus;

// These names go into the "connection" field of a status line, and the fixture's pairedLine
// compares them as text, so renaming one breaks the tests that expect it.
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

// What separates a command's name from its argument.
constexpr std::string_view blanks = " \t";

// The installed queues, for the agent's printer report and for support
// logs alike.
std::optional<std::vector<relayo::CUPSQueue>> installedQueues() { return relayo::CUPSPrinters::installedQueues(); }

// One upload handed to the crash-report tunnel, as a host's crash-report
// client hands it, awaited until the tunnel answers.
class TunnelUpload {
public:
    // Keeps a reference to the tunnel, which has to outlive the wait, but owns the upload until
    // the wait begins.
    TunnelUpload(relayo::CrashReportTunnel& tunnel, relayo::CrashReportUpload upload)
        : tunnel_(tunnel), upload_(std::move(upload)) {}
    // The tunnel's callback writes through `this`, so the object must stay where it is until the
    // answer comes. A named local of the awaiting coroutine does.
    TunnelUpload(const TunnelUpload&) = delete;
    TunnelUpload& operator=(const TunnelUpload&) = delete;

    // There is never an answer beforehand: the upload starts in await_suspend.
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> current) {
        const relayo::Suspension suspension = relayo::Suspension::of(current);
        // The tunnel may answer within `start`: the task goes on at a later
        // turn all the same.
        tunnel_.start(std::move(upload_), [this, suspension](relayo::CrashReportAnswer answer) {
            // Stored before the task is resumed, because await_resume reads it without a check.
            answer_ = std::move(answer);
            suspension.resume();
        });
        // Stays suspended even when the callback already ran within `start`: the resumption it
        // asked for brings the task back.
        return true;
    }
    // Moves the answer out, so one object serves one await.
    relayo::CrashReportAnswer await_resume() { return std::move(*answer_); }

private:
    relayo::CrashReportTunnel& tunnel_;
    // Handed over to the tunnel when the wait begins, and not to be read after that.
    relayo::CrashReportUpload upload_;
    std::optional<relayo::CrashReportAnswer> answer_;
};

// The client's address for an envelope: one on the placeholder host.
std::string envelopeURL() { return "https://" + relayo::crash_reports::sentryHost() + "/api/1/envelope/"; }

// The file's bytes compressed in the gzip format, as a crash-report client
// compresses an envelope.
std::optional<std::string> gzipped(const std::string& path) {
    const auto bytes = platform::readWholeFile(path);
    if (!bytes) return std::nullopt;
    // Level -1 is zlib's default trade between speed and size.
    GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, -1);
    GOutputStream* memory = g_memory_output_stream_new_resizable();
    // Bytes written to this stream pass through the compressor and land in the memory stream below
    // it.
    GOutputStream* stream = g_converter_output_stream_new(memory, G_CONVERTER(compressor));
    // The close counts as part of the write: it makes the compressor give out what it still holds
    // and the gzip trailer. Without it the memory would hold a cut-off file.
    const bool written = g_output_stream_write_all(stream, bytes->data(), bytes->size(), nullptr, nullptr, nullptr) &&
                         g_output_stream_close(stream, nullptr, nullptr);
    std::optional<std::string> compressed;
    if (written) {
        const auto* data = static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(memory)));
        // Copied before the stream that owns the bytes is released. The data size is used, since
        // the stream's buffer may be larger than what was written.
        compressed.emplace(data, g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory)));
    }
    // Reached after a failed write too, so the three references taken above are given back either
    // way.
    g_object_unref(stream);
    g_object_unref(memory);
    g_object_unref(compressor);
    return compressed;
}

// Any kind other than done is shown as failed, with its message.
nlohmann::ordered_json resultJSON(const relayo::JobResult& result) {
    if (result.kind == relayo::JobResult::Kind::done) return {{"status", "done"}};
    return {{"status", "failed"}, {"message", result.message}};
}

// A real host names its folders by its bundle identifier.
constexpr const char* hostFolderName = "co.pelmora.relayo";

// How often the end of the session looks whether the job runner has
// stopped.
constexpr std::chrono::milliseconds runnerStopCheck{10};

constexpr const char* notRunning = "the job runner is not running: run starts it";

// A server's refusal is still a "response", shown with its status and body. "notConnected" is for
// an upload that got no response at all.
nlohmann::ordered_json crashEvent(const relayo::CrashReportAnswer& answer) {
    if (const auto* response = std::get_if<relayo::CrashReportResponse>(&answer))
        return {{"event", "crash"}, {"answer", "response"}, {"status", response->status}, {"body", response->body}};
    return {{"event", "crash"},
            {"answer", "notConnected"},
            {"message", std::get<relayo::CrashReportNotConnected>(answer).message}};
}

}  // namespace

void EventOutput::write(const nlohmann::ordered_json& event) {
    // Text from the server or from the input that is not UTF-8 is shown
    // repaired rather than ending the program.
    const std::string line = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // The text is made before the lock is taken, so threads wait only for the output itself. The
    // lock covers the whole line, which keeps two events from mixing.
    const std::lock_guard guard(lock_);
    std::cout << line << '\n' << std::flush;
}

// The same six keys are there in every case, null where they have no value: an unpaired agent
// gives "case" "unpaired" with "store" and "connection" null. Tests compare whole lines, so a key
// left out would not match.
nlohmann::ordered_json statusEvent(const AgentStatus& status) {
    nlohmann::ordered_json event{{"event", "status"}, {"case", nullptr}, {"store", nullptr},
                                 {"connection", nullptr}, {"title", status.title()}, {"detail", nullptr}};
    if (std::holds_alternative<AgentStatus::Unpaired>(status.state)) {
        event["case"] = "unpaired";
    } else if (std::holds_alternative<AgentStatus::Removed>(status.state)) {
        event["case"] = "removed";
    } else {
        // Relies on Paired being the one state left after the two checks above; with another in
        // the variant, std::get would throw.
        const auto& paired = std::get<AgentStatus::Paired>(status.state);
        event["case"] = "paired";
        event["store"] = paired.storeName;
        event["connection"] = connectionName(paired.connection);
    }
    if (const auto detail = status.detail()) event["detail"] = *detail;
    return event;
}

// Unlike a status line, this one leaves out the keys its phase has no value for: a claimed job has
// "id" and "phase" but no "cupsJob" or "result".
nlohmann::ordered_json jobEvent(const relayo::JobRecord& record) {
    nlohmann::ordered_json event{{"event", "job"}, {"id", record.id}};
    // One overload for each phase, so that std::visit fails to compile when a phase is added
    // without one.
    struct Phase {
        nlohmann::ordered_json& event;
        void operator()(const relayo::JobRecord::Claiming&) const { event["phase"] = "claiming"; }
        void operator()(const relayo::JobRecord::Claimed&) const { event["phase"] = "claimed"; }
        void operator()(const relayo::JobRecord::Submitted& submitted) const {
            event["phase"] = "submitted";
            event["cupsJob"] = submitted.cupsJob;
        }
        void operator()(const relayo::JobRecord::Finished& finished) const {
            event["phase"] = "finished";
            // A job can finish without a CUPS job, and the key is then absent.
            if (finished.cupsJob) event["cupsJob"] = *finished.cupsJob;
            event["result"] = resultJSON(finished.result);
        }
        void operator()(const relayo::JobRecord::Reported& reported) const {
            event["phase"] = "reported";
            event["result"] = resultJSON(reported.result);
        }
        void operator()(const relayo::JobRecord::Dropped&) const { event["phase"] = "dropped"; }
    };
    std::visit(Phase{event}, record.phase);
    return event;
}

std::filesystem::path defaultJournalFile() { return platform::stateFolder() / hostFolderName / "jobs.json"; }

std::filesystem::path defaultSpoolFolder() {
    // An empty path means there is no runtime folder. With /run/user/1000 the spool is
    // /run/user/1000/co.pelmora.relayo/spool; with none, the same two folders go under the caches
    // folder.
    const std::filesystem::path runtime = platform::runtimeFolder();
    return (runtime.empty() ? platform::cachesFolder() : runtime) / hostFolderName / "spool";
}

// Members are made in the order the header declares them, and settings_ comes first: the others
// read the member, as the parameter has been moved from by then. The agent is left to `start`.
HostSession::HostSession(HostSettings settings, EventOutput& output, std::function<void()> ended)
    : settings_(std::move(settings)),
      output_(output),
      ended_(std::move(ended)),
      api_(settings_.server, settings_.appVersion,
           std::make_shared<relayo::CurlTransport>(relayo::CurlTransport::Options{.caFile = settings_.caFile})),
      pairingStore_(std::make_shared<relayo::KeychainPairingStore>(settings_.keyringService)),
      journal_(settings_.journal.value_or(defaultJournalFile()), platform::systemClock()()),
      printSystem_(std::make_shared<relayo::CUPSPrintSystem>()) {
    // From here on each save of a job's record shows as a job line. The observer holds `this`, one
    // reason the session cannot be copied.
    journal_.observeSaves([this](const relayo::JobRecord& record) { output_.write(jobEvent(record)); });
}

// Built at the first call and shared from then on. A new command needs an entry here and a member
// with the Command signature; `run` finds it by name.
const std::map<std::string, HostSession::Command, std::less<>>& HostSession::commands() {
    static const std::map<std::string, Command, std::less<>> table{
        {"pair", &HostSession::pair},
        {"forget", &HostSession::forget},
        {"status", &HostSession::status},
        {"support-log", &HostSession::supportLog},
        {"crash", &HostSession::crash},
        {"crash-gzip", &HostSession::crashGzip},
        {"run", &HostSession::runJobs},
        {"stop", &HostSession::stopTakingJobs},
        {"resume", &HostSession::resumeTakingJobs},
        {"finish", &HostSession::finishTakenJobs},
        {"print-log", &HostSession::printLog},
    };
    return table;
}

void HostSession::start() { replaceAgent(); }

void HostSession::replaceAgent() {
    agent_ = std::make_shared<relayo::Agent>(
        api_, pairingStore_, settings_.heartbeat, installedQueues, context_,
        clock_, workers_);
    agent_->start();
    // A replaced agent may still change its status (a pairing it was
    // making ends): only the current one is shown.
    agent_->observeStatus([this, shown = agent_.get()](const AgentStatus& status) {
        // `shown` is only compared, never followed, so it does no harm once that agent is gone.
        if (agent_.get() == shown) output_.write(statusEvent(status));
    });
    // Written outright, so that a status line appears even when no change follows.
    output_.write(statusEvent(agent_->status()));
    sender_ = std::make_unique<relayo::SupportLogSender>(agent_, api_);
    // As a host's crash-report client would, envelopes go through the
    // process's tunnel, which delivers through the current agent.
    tunnel_ = &relayo::crash_reports::session(agent_, api_);
}

void HostSession::run(std::string_view line) {
    // Lines after "quit" or the end of input are dropped without an outcome line.
    if (inputEnded_) return;
    const std::string_view text = platform::trimmed(line);
    // A blank line is no command and gets no outcome.
    if (text.empty()) return;
    // For "pair  CODE-42" nameEnd is 4, the name is "pair" and the rest is trimmed to "CODE-42".
    // For "status" it is npos: the whole text is the name and the argument is empty. Blanks inside
    // an argument stay, so a support-log note may have several words.
    const auto nameEnd = text.find_first_of(blanks);
    const std::string name(text.substr(0, nameEnd));
    const std::string argument(nameEnd == std::string_view::npos ? std::string_view{}
                                                                  : platform::trimmed(text.substr(nameEnd)));
    // Every command is answered on a later turn, in the order taken, so
    // that the outcomes of those that do not wait come in input order.
    ++inFlight_;
    if (name == "quit") {
        inputEnded_ = true;  // the program ends once this and those before it are answered
        // "quit" gets its outcome like any command, and its own answer then checks whether the
        // session can end.
        spawn(context_, answer(name, given(std::nullopt)));
    } else if (const auto command = commands().find(name); command != commands().end()) {
        // The name and argument are passed as strings of their own, because the caller's line may
        // be gone when the coroutine goes on after a wait.
        spawn(context_, answer(name, (this->*command->second)(argument)));
    } else {
        spawn(context_, answer(name, given("unknown command: " + name)));
    }
}

// Wraps an outcome known at once in a task, so that "quit" and unknown commands take the same way
// through `answer` as the rest.
relayo::Task<HostSession::Outcome> HostSession::given(Outcome outcome) { co_return outcome; }

relayo::Task<> HostSession::answer(std::string name, relayo::Task<Outcome> command) {
    const Outcome outcome = co_await command;
    writeOutcome(name, outcome);
    // Lowered only after the outcome is written, so that the session cannot end before its last
    // outcome line is out.
    --inFlight_;
    endWhenIdle();
}

// An empty outcome means success: "ok" is true and there is no "error" key, as the fixture's
// okLine expects.
void HostSession::writeOutcome(const std::string& command, const Outcome& outcome) {
    nlohmann::ordered_json event{{"event", "outcome"}, {"command", command}, {"ok", !outcome}};
    if (outcome) event["error"] = *outcome;
    output_.write(event);
}

void HostSession::endInput() {
    // Set before the check below, which does nothing while input is open. With commands still in
    // flight, the last one's answer ends the session instead.
    inputEnded_ = true;
    endWhenIdle();
}

// Called at the end of input and after each answer. ending_ lets one call through, so `ended` is
// not called twice when the input closes after "quit".
void HostSession::endWhenIdle() {
    if (!inputEnded_ || inFlight_ > 0 || ending_) return;
    ending_ = true;
    spawn(context_, end());
}

relayo::Task<> HostSession::end() {
    // No job's task is left suspended, half-way through a step, when the
    // program ends.
    auto stopping = stopRunner();
    co_await stopping;
    ended_();
}

// The runner's own task may be finished while jobs it took are still being followed, and both have
// to be over before the runner can be let go.
bool HostSession::runnerIsRunning() const {
    return runner_ && (!runnerTask_.isFinished() || !runner_->followedJobs().empty());
}

// While stopRunner waits, runner_ is still set but its task is cancelled, so stop, resume and
// finish are refused although runnerIsRunning may still hold. The plain pointer is meant for use
// before the next wait.
relayo::JobRunner* HostSession::takingRunner() const {
    return runner_ && !runnerTask_.isCancelled() ? runner_.get() : nullptr;
}

relayo::Task<> HostSession::stopRunner() {
    runnerTask_.cancel();
    // Looks again every 10 ms, giving the main context turns in which the cancelled tasks can
    // stop. With no runner the loop is not entered.
    while (runnerIsRunning()) {
        auto pause = clock_.sleep(clock_.now() + runnerStopCheck);
        co_await pause;
    }
    // Let go only now that nothing of it runs; a later `run` makes a new one.
    runner_.reset();
}

relayo::Task<HostSession::Outcome> HostSession::pair(std::string code) {
    if (code.empty()) co_return "pair needs a code: pair CODE";
    // The agent the command began with, even when `forget` replaces it.
    const std::shared_ptr<relayo::Agent> agent = agent_;
    // The exception is carried out of the handler and turned into the outcome's text below, so a
    // failed pairing is answered like any other command.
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
        // Comes before anything is stopped: when the keyring refuses, the agent and the runner go
        // on as they were and the command only reports the error.
        pairingStore_->clear();
    } catch (const relayo::KeychainError&) {
        cleared = false;
    }
    if (!cleared) co_return "The pairing could not be removed from the Secret Service.";
    // The runner takes jobs through the agent it was made with: it stops,
    // and `run` starts one for the new agent.
    auto stopping = stopRunner();
    co_await stopping;
    // The agent has no way to forget on its own: a new one that finds no
    // pairing takes its place, and the old one's heartbeat ends with it.
    replaceAgent();
    co_return std::nullopt;
}

// The status line is written before the outcome line, so whoever waits for the outcome has the
// status already.
relayo::Task<HostSession::Outcome> HostSession::status(std::string) {
    output_.write(statusEvent(agent_->status()));
    co_return std::nullopt;
}

relayo::Task<HostSession::Outcome> HostSession::supportLog(std::string note) {
    // An empty argument counts as no note rather than an empty one.
    const std::optional<std::string> given = note.empty() ? std::nullopt : std::optional(note);
    auto gathering = sender_->snapshot(given, settings_.appVersion, journal_.printLog(platform::systemClock()()),
                                       installedQueues);
    // The log is gathered in full first, and what is sent is that snapshot.
    const relayo::SupportLogSubmission submission = co_await gathering;
    auto sending = sender_->send(submission);
    const relayo::SupportLogOutcome outcome = co_await sending;
    // A log that could not be sent shows here, in the title, detail and "canRetry"; the command's
    // own outcome is ok all the same. "pending" tells whether the sender still keeps a log.
    output_.write({{"event", "support-log"},
                   {"title", outcome.title()},
                   {"detail", outcome.detail()},
                   {"canRetry", outcome.canRetry()},
                   {"pending", sender_->pending().has_value()},
                   {"menuTitle", sender_->menuTitle()}});
    co_return std::nullopt;
}

relayo::Task<HostSession::Outcome> HostSession::crash(std::string path) {
    if (path.empty()) co_return "crash needs an envelope file: crash PATH";
    // Shared with the reader below, so the file stays open for as long as the tunnel keeps the
    // reader.
    auto file = std::make_shared<platform::OwnedDescriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!*file) co_return "cannot open " + path + ": " + g_strerror(errno);
    // Read as a stream, a chunk at a time, as a client hands over a body
    // it has not read itself.
    relayo::CrashReportUpload upload{envelopeURL(), std::nullopt,
                                     relayo::CrashReportUpload::Reader(
                                         [file](std::span<char> buffer) -> std::optional<std::size_t> {
                                             for (;;) {
                                                 const ssize_t read = ::read(file->get(), buffer.data(), buffer.size());
                                                 // Zero, the end of the file, is passed on as a
                                                 // count, apart from the empty value that stands for
                                                 // a failed read.
                                                 if (read >= 0) return static_cast<std::size_t>(read);
                                                 // A read interrupted by a signal is tried again; any
                                                 // other error ends the stream as failed.
                                                 if (errno != EINTR) return std::nullopt;
                                             }
                                         })};
    // A named local, so that it lives in the coroutine's frame at one address until the tunnel
    // answers.
    TunnelUpload sending(*tunnel_, std::move(upload));
    // The tunnel's answer goes into the event, and the command is ok even when that answer is
    // "notConnected".
    output_.write(crashEvent(co_await sending));
    co_return std::nullopt;
}

relayo::Task<HostSession::Outcome> HostSession::crashGzip(std::string path) {
    if (path.empty()) co_return "crash-gzip needs an envelope file: crash-gzip PATH";
    auto compressed = gzipped(path);
    if (!compressed) co_return "cannot read " + path;
    // Differs from `crash` in two ways: the encoding is named as "gzip", and the body is handed
    // over whole rather than through a reader.
    TunnelUpload sending(*tunnel_, relayo::CrashReportUpload{envelopeURL(), "gzip", std::move(*compressed)});
    output_.write(crashEvent(co_await sending));
    co_return std::nullopt;
}

relayo::Task<HostSession::Outcome> HostSession::runJobs(std::string) {
    // Also refuses while an earlier runner is stopping or still follows jobs, so runner_ is not
    // replaced under tasks that use it.
    if (runnerIsRunning()) co_return "the job runner is already running";
    runner_ = std::make_shared<relayo::JobRunner>(agent_, api_, printSystem_, journal_,
                                                  settings_.spool.value_or(defaultSpoolFolder()), settings_.timing,
                                                  platform::systemClock());
    // Not awaited: the outcome says that the runner was started, not that it is done. The handle
    // is kept to cancel it and to see when it has finished.
    runnerTask_ = spawn(context_, runner_->run());
    co_return std::nullopt;
}

relayo::Task<HostSession::Outcome> HostSession::stopTakingJobs(std::string) {
    relayo::JobRunner* runner = takingRunner();
    if (runner == nullptr) co_return notRunning;
    // The runner itself goes on, so `resume` can let it take jobs again without a new `run`.
    runner->stopTakingJobs();
    co_return std::nullopt;
}

relayo::Task<HostSession::Outcome> HostSession::resumeTakingJobs(std::string) {
    relayo::JobRunner* runner = takingRunner();
    if (runner == nullptr) co_return notRunning;
    runner->resumeTakingJobs();
    co_return std::nullopt;
}

relayo::Task<HostSession::Outcome> HostSession::finishTakenJobs(std::string) {
    if (takingRunner() == nullptr) co_return notRunning;
    // Held for the wait, even when `forget` lets the runner go meanwhile.
    const std::shared_ptr<relayo::JobRunner> runner = runner_;
    auto finishing = runner->finishTakenJobs();
    // Other commands are answered during this wait, so this outcome may come after those of
    // commands sent later.
    co_await finishing;
    co_return std::nullopt;
}

relayo::Task<HostSession::Outcome> HostSession::printLog(std::string) {
    // Made an array from the start, so that an empty log shows as [] and not as null.
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& entry : journal_.printLog(platform::systemClock()())) entries.push_back(nlohmann::ordered_json(entry.json()));
    output_.write({{"event", "print-log"}, {"entries", std::move(entries)}});
    co_return std::nullopt;
}

}  // namespace stand_in_host
