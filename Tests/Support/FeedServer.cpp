/*
 * Runs a Python script as a child process and exchanges files with it in one temporary folder:
 * answer writes a body file and names it in routes.json, and requests reads back the lines of
 * requests.jsonl. The constructor makes the certificate, starts the child and waits for its first
 * line of output, which gives the port used in the URLs.
 */
#include "Support/FeedServer.hpp"
#include "Support/EventDeadline.hpp"

#include "Platform/FileSystem.hpp"

#include <nlohmann/json.hpp>

#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace {

std::unique_ptr<ChildProcess> startServer(const std::filesystem::path& folder, const std::string& names) {
    makeTestCertificate(folder, names);
    return std::make_unique<ChildProcess>("/usr/bin/python3",
                                          std::vector<std::string>{(supportFolder() / "feed-server").string(),
                                                                   folder.string()});
}

std::string deliveryName(FeedServer::Delivery delivery) {
    switch (delivery) {
        case FeedServer::Delivery::whole: return "whole";
        case FeedServer::Delivery::withoutLength: return "withoutLength";
        case FeedServer::Delivery::headersOnly: return "headersOnly";
        case FeedServer::Delivery::never: return "never";
    }
    return {};
}

}  // namespace

FeedServer::FeedServer(const std::string& certificateNames)
    : server_(startServer(folder_.path(), certificateNames)) {
    const auto line = server_->readLine(eventDeadline);
    if (!line) throw std::runtime_error("the feed server did not start");
    port_ = std::stoi(*line);
}

void FeedServer::answer(const std::string& path, const Answer& answer) {
    const auto routesFile = folder_.path() / "routes.json";
    // The file is read, changed and written back, so routes set earlier stay; a missing file
    // counts as no routes.
    auto routes = nlohmann::json::parse(platform::readWholeFile(routesFile).value_or("{}"));
    // Each call takes a new file, "body-1", then "body-2", so answering a path again leaves the
    // earlier body as it was.
    const std::string body = "body-" + std::to_string(++bodies_);
    writeFile(folder_.path() / body, answer.body);
    routes[path] = {{"status", answer.status},
                    {"headers", answer.headers},
                    {"body", body},
                    {"delivery", deliveryName(answer.delivery)}};
    // Replaced last, so that the routes never name a body that is not yet written.
    platform::replaceFile(routesFile, routes.dump());
}

std::vector<FeedServer::Request> FeedServer::requests() const {
    std::vector<Request> requests;
    // Before the first request there may be no file, which gives an empty list.
    std::istringstream lines(platform::readWholeFile(folder_.path() / "requests.jsonl").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        const auto request = nlohmann::json::parse(line);
        requests.push_back({request.at("path"), request.at("userAgent")});
    }
    return requests;
}

std::string FeedServer::baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string FeedServer::localhostURL() const { return "https://localhost:" + std::to_string(port_); }

std::filesystem::path FeedServer::caFile() const { return folder_.path() / "cert.pem"; }

}  // namespace testing_support
