#pragma once

#include "RelayoCore/Jobs/JobRunnerTiming.hpp"
#include "RelayoCore/Printing/PrinterProblem.hpp"
#include "RelayoCore/Runtime/Clock.hpp"
#include "RelayoCore/Runtime/MainContext.hpp"
#include "RelayoCore/Runtime/Spawn.hpp"
#include "RelayoCore/Runtime/Task.hpp"

#include "Platform/Clock.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace relayo {

// Tells the server, for each submitted label job, the condition of its
// printer (out of paper, offline …), but only once a condition, or its
// clearing, has lasted for its settle time: what CUPS shows for less is
// never sent. Used on the main context only.
class PrinterConditions {
public:
    // A printer's condition, or none when it has none.
    struct Report {
        std::optional<PrinterCondition> condition;
        friend bool operator==(const Report&, const Report&) = default;
    };

    // What is known and sent of one job's condition.
    struct Watch {
        // The condition last settled; none: nothing known yet, so that any
        // condition, even none, is sent once it settles.
        std::optional<Report> settled = Report{};
        // Whether the server has `settled`.
        bool sent = true;
        // A condition seen that differs from `settled`, and since when.
        std::optional<std::pair<Report, platform::Date>> seen;
        // The task sending this job's condition, while one runs.
        std::optional<TaskHandle> sender;
        // The server will not take conditions for this job.
        bool refused = false;
    };

    // Sends one condition (or none) for one job to the server; throws what
    // the call throws.
    using Send = std::function<Task<>(std::optional<PrinterCondition> condition, std::string job)>;

    PrinterConditions(JobRunnerTiming timing, Send send, MainContext context, Clock& clock);
    PrinterConditions(const PrinterConditions&) = delete;
    PrinterConditions& operator=(const PrinterConditions&) = delete;
    // Cancels every sender.
    ~PrinterConditions();

    // One look at a job that CUPS still holds: the condition seen (none
    // when the printer has none), at that date.
    void observe(std::optional<PrinterCondition> condition, const std::string& job, platform::Date at);

    // A job found submitted at a restart: its present condition, even none,
    // is sent again once it has settled. Replaces any watch of the job.
    void watchAfterRestart(const std::string& job);

    // The job is finished or no longer followed: its watch goes, and its
    // sender is cancelled. Nothing is sent for it from then on.
    void remove(const std::string& job);

    const std::map<std::string, Watch>& watches() const { return watches_; }
    // Set once the server answered that it has no route for conditions:
    // from then on nothing is observed or sent.
    bool serverLacksRoute() const { return serverLacksRoute_; }

private:
    // Starts the job's sender task.
    void deliver(const std::string& job);

    JobRunnerTiming timing_;
    Send send_;
    MainContext context_;
    Clock& clock_;
    std::map<std::string, Watch> watches_;
    bool serverLacksRoute_ = false;
};

}  // namespace relayo
