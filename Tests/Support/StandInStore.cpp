#include "Support/StandInStore.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace testing_support {
namespace {

std::string base64(const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string encoded(text);
    g_free(text);
    return encoded;
}

std::string fromBase64(const std::string& text) {
    gsize length = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &length);
    std::string decoded(reinterpret_cast<const char*>(bytes), length);
    g_free(bytes);
    return decoded;
}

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
    }
    return {};
}

std::unique_ptr<ChildProcess> startStore(const std::filesystem::path& folder, StandInStore::Security security) {
    std::vector<std::string> arguments{(supportFolder() / "stand-in-store").string()};
    if (security == StandInStore::Security::tls) {
        makeTestCertificate(folder, "DNS:localhost,IP:127.0.0.1");
        arguments.insert(arguments.end(), {"--tls", (folder / "cert.pem").string(), (folder / "key.pem").string()});
    }
    // Debian's own Python, whatever else is first on PATH.
    return std::make_unique<ChildProcess>("/usr/bin/python3", arguments);
}

}  // namespace

StandInStore::StandInStore(Security security) : security_(security), store_(startStore(folder_.path(), security)) {
    const auto line = store_->readLine(std::chrono::seconds(30));
    if (!line || !line->starts_with("ready ")) throw std::runtime_error("the stand-in store did not start");
    port_ = std::stoi(line->substr(6));
}

std::string StandInStore::origin() const {
    return (security_ == Security::tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void StandInStore::script(const std::string& path, const Answer& answer) {
    nlohmann::json script{{"status", answer.status},
                          {"headers", answer.headers},
                          {"body", base64(answer.body)},
                          {"delivery", deliveryName(answer.delivery)}};
    if (answer.holdFor) script["holdSeconds"] = static_cast<double>(answer.holdFor->count()) / 1000;
    command(nlohmann::json{{"script", path}, {"answer", script}}.dump());
}

void StandInStore::release(int request) { command(nlohmann::json{{"release", request}}.dump()); }

std::vector<StandInStore::Request> StandInStore::requests() {
    // Every request the store read before this is reported before its answer.
    command(R"({"sync": true})");
    return requests_;
}

StandInStore::Request StandInStore::waitForRequest(int request, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (static_cast<int>(requests_.size()) < request)
        if (!readReport(deadline))
            throw std::runtime_error("the stand-in store read no request " + std::to_string(request));
    return requests_.at(static_cast<std::size_t>(request - 1));
}

bool StandInStore::waitForClose(int request, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!closed_.contains(request))
        if (!readReport(deadline)) return false;
    return true;
}

void StandInStore::command(const std::string& json) {
    store_->writeLine(json);
    const int number = ++commandsSent_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (commandsDone_ < number)
        if (!readReport(deadline)) throw std::runtime_error("the stand-in store did not carry out " + json);
}

bool StandInStore::readReport(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto line = store_->readLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return false;
    const auto report = nlohmann::json::parse(*line);
    const std::string event = report.at("event");
    if (event == "request") {
        Request request{report.at("id"), report.at("method"), report.at("path"), {}, fromBase64(report.at("body"))};
        for (const auto& header : report.at("headers")) request.headers.emplace_back(header.at(0), header.at(1));
        requests_.push_back(std::move(request));
    } else if (event == "closed") {
        closed_.insert(report.at("id").get<int>());
    } else if (event == "done") {
        commandsDone_ = report.at("command");
    }
    return true;
}

}  // namespace testing_support
