#pragma once

// What the end-to-end tests of label jobs share.

#include "Support/EventDeadline.hpp"
#include "Support/StandInHostFixture.hpp"
#include "Support/TestScheduler.hpp"

#include "RelayoCore/CUPS/IPP.hpp"

#include "Platform/FileSystem.hpp"

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A job id of the store's form, numbered.
inline std::string jobId(int number) {
    const std::string digits = std::to_string(number);
    return "vuk_" + std::string(36 - digits.size(), '0') + digits;
}

// A one-page label of 4 × 6 inches.
inline const std::string fourBySixLabel = samplePDF({{288, 432}});

inline json templatePaper() { return {{"kind", "template"}}; }

// The scheduler's job attributes of a CUPS job, by name.
inline std::optional<std::string> jobAttribute(int cupsJob, const char* name) {
    namespace IPP = relayo::IPP;
    IPP::Message request = IPP::englishRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr,
                 IPP::uri("/jobs/%s", std::to_string(cupsJob)).c_str());
    IPP::request(request.get(), {name});
    IPP::Message job(cupsDoRequest(CUPS_HTTP_DEFAULT, request.release(), "/"));
    if (!job) return std::nullopt;
    ipp_attribute_t* attribute = ippFindAttribute(job.get(), name, IPP_TAG_ZERO);
    if (attribute == nullptr) return std::nullopt;
    return IPP::firstString(attribute);
}

// A test of label jobs through the stand-in host: a private scheduler with
// an emulated label printer (queue "Label_4x6": 4 × 6 in labels, custom
// sizes from 3 × 5 in to 8.5 × 14 in), the store, and the host's runner.
class LabelJobFixture : public StandInHostFixture {
protected:
    LabelJobFixture() {
        cupsEnvironment = scheduler.clientEnvironment();
        scheduler.use();
    }

    // The host, paired, with its job runner taking jobs.
    std::unique_ptr<StandInHost> startRunner(const std::vector<std::string>& options = {}) {
        auto host = startHost(withShortDelays(options));
        pair(*host);
        runJobs(*host);
        return host;
    }

    // The host started again on the same home, with the delays of
    // startRunner: it finds its pairing and runs its job runner.
    std::unique_ptr<StandInHost> restartRunner() {
        auto host = startHost(withShortDelays({}));
        runJobs(*host);
        return host;
    }

    // The runner's delays shortened for the tests, then the options.
    static std::vector<std::string> withShortDelays(const std::vector<std::string>& options) {
        std::vector<std::string> arguments{"--timing", "checkInterval=0.1", "--timing", "retryDelay=0.2",
                                           "--timing", "repeatOfferDelay=0.2"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return arguments;
    }

    static void runJobs(StandInHost& host) {
        host.send("run");
        EXPECT_EQ(host.waitForOutcome("run"), okLine("run"));
    }

    void offer(const std::string& id, const json& paper, const std::string& pdf = fourBySixLabel,
               const std::string& queue = "Label_4x6") {
        store->offerJob({{"id", id}, {"printer", {{"queue", queue}, {"name", "Dispatch"}}}, {"paper", paper}}, pdf);
    }

    // The host's next line for the job in that phase.
    static json waitForPhase(StandInHost& host, const std::string& id, const std::string& phase,
                             std::chrono::milliseconds within = eventDeadline) {
        return host.waitFor(
            [&](const json& line) {
                return line.value("event", "") == "job" && line.value("id", "") == id &&
                       line.value("phase", "") == phase;
            },
            within);
    }

    // Every phase the host showed for the job, in order.
    static std::vector<std::string> phasesOf(const StandInHost& host, const std::string& id) {
        std::vector<std::string> phases;
        for (const auto& line : host.lines())
            if (line.value("event", "") == "job" && line.value("id", "") == id)
                phases.push_back(line.at("phase").get<std::string>());
        return phases;
    }

    TestScheduler scheduler;
    EmulatedPrinter labelPrinter = scheduler.addEmulatedPrinter(
        "Label_4x6", *platform::readWholeFile(supportFolder() / "emulated-printer-attributes.txt"));
};

}  // namespace testing_support
