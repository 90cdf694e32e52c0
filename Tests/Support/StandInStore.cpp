/*
 * Starts a Python child process that serves HTTP, and steers it with lines of JSON: command()
 * writes a command, and readReport() takes in the reports that come back. Every wait after
 * start-up ends in readReport(), which files each report under the member it belongs to, so a call
 * that waits for one thing also collects whatever else arrives meanwhile. Reports are read only
 * while some call is waiting; a request the client made shows up in the members no sooner than
 * that. The members have no lock, so one thread at a time must make the calls.
 */
#include "Support/StandInStore.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace testing_support {
namespace {

// Base64 lets a body with any bytes travel inside a JSON string, which must be UTF-8: "hi" goes
// out as "aGk=". GLib allocates the text, so it is copied and then freed with g_free.
std::string base64(const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string encoded(text);
    g_free(text);
    return encoded;
}

std::string fromBase64(const std::string& text) {
    gsize length = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &length);
    // The length is passed along because a decoded body may hold zero bytes; built from the
    // pointer alone, the string would end at the first one.
    std::string decoded(reinterpret_cast<const char*>(bytes), length);
    g_free(bytes);
    return decoded;
}

// These words are part of the protocol with the script and do not all match the enumerators: held
// becomes "hold" and dropped becomes "drop". A new enumerator needs its case here, or it goes out
// as an empty name.
std::string deliveryName(StandInStore::Answer::Delivery delivery) {
    switch (delivery) {
        case StandInStore::Answer::Delivery::whole:
            return "whole";
        case StandInStore::Answer::Delivery::held:
            return "hold";
        case StandInStore::Answer::Delivery::dropped:
            return "drop";
        case StandInStore::Answer::Delivery::notHTTP:
            return "notHTTP";
        case StandInStore::Answer::Delivery::streamed:
            return "stream";
    }
    return {};
}

std::unique_ptr<ChildProcess> startStore(const std::filesystem::path& folder, const StandInStore::Options& options) {
    std::vector<std::string> arguments{(supportFolder() / "stand-in-store").string(), "--base", options.basePath,
                                       "--app-version", options.appVersion, "--port",
                                       std::to_string(options.port)};
    // The option is repeated for each pair and takes two arguments, the key and then its store
    // name.
    for (const auto& [key, storeName] : options.keys) arguments.insert(arguments.end(), {"--key", key, storeName});
    if (options.security == StandInStore::Security::tls) {
        makeTestCertificate(folder, "DNS:localhost,IP:127.0.0.1");
        arguments.insert(arguments.end(), {"--tls", (folder / "cert.pem").string(), (folder / "key.pem").string()});
    }
    // Debian's own Python, whatever else is first on PATH.
    return std::make_unique<ChildProcess>("/usr/bin/python3", arguments);
}

// Each header comes as an array of two texts. A list of pairs keeps their order and any repeated
// name, which a map would lose.
StandInStore::Headers headersOf(const nlohmann::json& list) {
    StandInStore::Headers headers;
    for (const auto& header : list) headers.emplace_back(header.at(0), header.at(1));
    return headers;
}

std::optional<nlohmann::json> unlessNull(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    return value;
}

}  // namespace

StandInStore::Answer StandInStore::Answer::refusal(int status, const std::string& code,
                                                   const std::optional<std::string>& message, Headers headers) {
    nlohmann::json body{{"ok", false}, {"error", code}};
    // Without a message the member is left out rather than sent as null: refusal(401,
    // "device_removed") has the body {"error":"device_removed","ok":false}.
    if (message) body["message"] = *message;
    headers.emplace_back("content-type", "application/json");
    return {status, std::move(headers), body.dump()};
}

StandInStore::StandInStore(Security security) : StandInStore(Options{.security = security}) {}

// startStore() uses folder_ and options_, so both must be declared before store_ in the class;
// that order decides, not the one written here. It also means that store_ is destroyed before the
// folder its files lie in.
StandInStore::StandInStore(Options options)
    : options_(std::move(options)), store_(startStore(folder_.path(), options_)) {
    // The first line is plain text, not a JSON report, so it is read here and not by readReport().
    // From "ready 40123" the port is what follows the six characters of "ready ". It has to come
    // from the child because the port asked for may be 0.
    const auto line = store_->readLine(eventDeadline);
    if (!line || !line->starts_with("ready ")) throw std::runtime_error("the stand-in store did not start");
    port_ = std::stoi(line->substr(6));
}

StandInStore::~StandInStore() {
    // Reads the reports still on their way, so that a request that broke a
    // rule fails the test even when the test asked nothing after it.
    try {
        command({{"sync", true}});
    } catch (const std::exception& error) {
        // An exception that left a destructor would end the whole test program, so a failed sync
        // is recorded as a test failure instead.
        ADD_FAILURE() << "the stand-in store: " << error.what();
    }
}

std::string StandInStore::origin() const {
    return (options_.security == Security::tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void StandInStore::script(const std::string& path, const Answer& answer) {
    nlohmann::json script{{"status", answer.status},
                          {"headers", answer.headers},
                          {"body", base64(answer.body)},
                          {"delivery", deliveryName(answer.delivery)}};
    // The cast comes before the division to keep fractions: 1500 ms becomes 1.5, where whole
    // numbers would give 1.
    if (answer.holdFor) script["holdSeconds"] = static_cast<double>(answer.holdFor->count()) / 1000;
    if (answer.delivery == Answer::Delivery::streamed) script["streamBytes"] = answer.streamBytes;
    command({{"script", path}, {"answer", script}});
}

void StandInStore::release(int request) { command({{"release", request}}); }

std::vector<StandInStore::Request> StandInStore::requests() {
    // Every request the store read before this is reported before its answer.
    command({{"sync", true}});
    return requests_;
}

StandInStore::Request StandInStore::waitForRequest(int request, std::chrono::milliseconds within) {
    // The deadline is fixed once, so unrelated reports that arrive meanwhile do not lengthen the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (static_cast<int>(requests_.size()) < request)
        if (!readReport(deadline))
            throw std::runtime_error("the stand-in store read no request " + std::to_string(request));
    // Ids count from 1 in the order of reading, so request 3 is at index 2, there once three
    // requests are recorded. An id of 0 skips the loop and makes at() throw.
    return requests_.at(static_cast<std::size_t>(request - 1));
}

bool StandInStore::waitForClose(int request, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    // A close that an earlier call happened to read is already in the set, so this then returns
    // without waiting.
    while (!closed_.contains(request))
        if (!readReport(deadline)) return false;
    return true;
}

std::optional<StandInStore::Stream> StandInStore::waitForStreamEnd(int request, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!streams_.contains(request))
        if (!readReport(deadline)) return std::nullopt;
    return streams_.at(request);
}

void StandInStore::addPairingCode(const std::string& code, const std::string& storeName) {
    command({{"pairingCode", code}, {"storeName", storeName}});
}

void StandInStore::addKey(const std::string& key, const std::string& storeName) {
    command({{"addKey", key}, {"storeName", storeName}});
}

void StandInStore::setNextKey(const std::string& key) { command({{"nextKey", key}}); }

void StandInStore::setMinimumVersion(const std::optional<std::string>& version) {
    // With no version a null goes out under the same key, so the command still says what is to
    // change.
    command({{"minimumVersion", version ? nlohmann::json(*version) : nlohmann::json()}});
}

void StandInStore::removeKey(const std::string& key, const std::string& message) {
    command({{"removeKey", key}, {"message", message}});
}

void StandInStore::offerJob(const nlohmann::json& element, const std::string& pdf) {
    command({{"offer", element}, {"pdf", base64(pdf)}});
}

std::vector<std::string> StandInStore::issuedKeys() { return inspect("issuedKeys").get<std::vector<std::string>>(); }

std::optional<nlohmann::json> StandInStore::printers(const std::string& key) {
    // Goes past inspect() because printer lists are looked up by key, not by job.
    return unlessNull(command({{"inspect", "printers"}, {"key", key}}));
}

std::vector<std::string> StandInStore::claims(const std::string& jobId) {
    return inspect("claims", jobId).get<std::vector<std::string>>();
}

std::optional<nlohmann::json> StandInStore::result(const std::string& jobId) {
    return unlessNull(inspect("result", jobId));
}

std::vector<nlohmann::json> StandInStore::conditions(const std::string& jobId) {
    return inspect("conditions", jobId).get<std::vector<nlohmann::json>>();
}

std::vector<StandInStore::SupportLog> StandInStore::supportLogs() {
    std::vector<SupportLog> logs;
    for (const auto& log : inspect("supportLogs")) logs.push_back({log.at("submissionId"), fromBase64(log.at("body"))});
    return logs;
}

std::vector<StandInStore::CrashReport> StandInStore::crashReports() {
    std::vector<CrashReport> reports;
    for (const auto& report : inspect("crashReports"))
        reports.push_back(
            {headersOf(report.at("headers")), fromBase64(report.at("body")), fromBase64(report.at("envelope"))});
    return reports;
}

std::vector<StandInStore::Violation> StandInStore::violations() {
    command({{"sync", true}});
    return violations_;
}

nlohmann::json StandInStore::inspect(const std::string& what, const std::string& job) {
    return command({{"inspect", what}, {"job", job}});
}

// Commands are numbered from 1 as they are sent, and a "done" report carries the number of its
// command. As each call waits for its own number, lastValue_ is the answer to this command. If
// command 4 timed out and its report comes late, command 5 reads it, sees that 4 is less than 5
// and reads on.
nlohmann::json StandInStore::command(const nlohmann::json& command) {
    const auto json = command.dump();
    store_->writeLine(json);
    const int number = ++commandsSent_;
    const auto deadline = std::chrono::steady_clock::now() + eventDeadline;
    while (commandsDone_ < number)
        if (!readReport(deadline)) throw std::runtime_error("the stand-in store did not carry out " + json);
    return lastValue_;
}

bool StandInStore::readReport(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed the difference is negative, so it is raised to zero before it
    // is used as a wait.
    const auto line = store_->readLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return false;
    const auto report = nlohmann::json::parse(*line);
    const std::string event = report.at("event");
    if (event == "request") {
        requests_.push_back({report.at("id"), report.at("method"), report.at("path"), headersOf(report.at("headers")),
                             fromBase64(report.at("body"))});
    } else if (event == "violation") {
        // Recorded whether expected or not, so violations() lists both kinds. The flag counts at
        // the moment the report is read, not when the request was made.
        violations_.push_back({report.at("id"), report.at("what")});
        if (!expectViolations_)
            ADD_FAILURE() << "the stand-in store refused request " << violations_.back().request << ": "
                          << violations_.back().what;
    } else if (event == "closed") {
        closed_.insert(report.at("id").get<int>());
    } else if (event == "streamed") {
        streams_[report.at("id").get<int>()] = {report.at("sent"), report.at("whole")};
    } else if (event == "done") {
        commandsDone_ = report.at("command");
        lastValue_ = report.at("value");
    }
    // True means that a line came, not that it was the one awaited, so callers test their own
    // condition again. An event of another name is passed over.
    return true;
}

}  // namespace testing_support
