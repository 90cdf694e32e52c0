#include "RelayoCore/Jobs/PrinterConditions.hpp"

#include "RelayoCore/API/ServerError.hpp"
#include "RelayoCore/AgentKeyError.hpp"
#include "RelayoCore/Runtime/Cancelled.hpp"

#include "Platform/SystemLog.hpp"

#include <chrono>
#include <exception>
#include <variant>

namespace relayo {

namespace {

using Watches = std::map<std::string, PrinterConditions::Watch>;

// What a failed send means for the job's reports.
enum class FailedSend {
    // The server will not take conditions for this job.
    refused,
    // The server has no route for conditions at all.
    routeMissing,
    // Worth trying again after a pause.
    retry,
};

FailedSend meaning(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ServerError& error) {
        if (std::holds_alternative<ServerError::JobUnavailable>(error.reason)) return FailedSend::refused;
        if (const auto* other = std::get_if<ServerError::Other>(&error.reason); other && other->code) {
            if (*other->code == "invalid_body" || *other->code == "payload_too_large") return FailedSend::refused;
            if (*other->code == "route_not_found") return FailedSend::routeMissing;
        }
    } catch (const AgentKeyError& error) {
        if (error.kind == AgentKeyError::Kind::notPaired) return FailedSend::refused;
    } catch (...) {
    }
    return FailedSend::retry;
}

void cancelEverySender(const Watches& watches) {
    for (const auto& [job, watch] : watches)
        if (watch.sender) watch.sender->cancel();
}

// Sends the job's settled condition until the server has it. The task's
// references to the reporter's state stay good while it is not cancelled:
// a sender is cancelled exactly when its watch goes (removed, replaced, or
// with the whole reporter), so a cancelled sender, which may resume after
// all of that, touches nothing of it again. The send function is the
// task's own copy, for the same reason.
Task<> sendSettled(Watches& watches, bool& serverLacksRoute, Clock& clock, BootClock::duration retryDelay,
                   PrinterConditions::Send send, std::string job) {
    for (;;) {
        if (co_await isCancelled()) co_return;
        auto found = watches.find(job);
        if (found == watches.end() || found->second.sent || !found->second.settled) break;
        const PrinterConditions::Report report = *found->second.settled;

        std::exception_ptr failure;
        try {
            auto call = send(report.condition, job);
            co_await call;
        } catch (...) {
            failure = std::current_exception();
        }
        if (co_await isCancelled()) co_return;

        found = watches.find(job);
        if (!failure) {
            // A condition that settled meanwhile is sent at once.
            if (found != watches.end() && found->second.settled == report) found->second.sent = true;
            continue;
        }
        const FailedSend failed = meaning(failure);
        if (failed == FailedSend::refused) {
            if (found != watches.end()) found->second.refused = true;
            break;
        }
        if (failed == FailedSend::routeMissing) {
            platform::writeToSystemLog(
                "Pelmora Relayo: the server doesn't take printer conditions; not sending them until the app "
                "restarts");
            serverLacksRoute = true;
            cancelEverySender(watches);
            watches.clear();
            co_return;
        }
        // The server's retry-after is not used: conditions are tried again
        // at the reporter's own pace.
        try {
            auto pause = clock.sleep(clock.now() + retryDelay);
            co_await pause;
        } catch (const Cancelled&) {
            // Counts as a finished pause; the loop's check ends the task.
        }
    }
    if (auto found = watches.find(job); found != watches.end()) found->second.sender.reset();
}

}  // namespace

PrinterConditions::PrinterConditions(JobRunnerTiming timing, Send send, MainContext context, Clock& clock)
    : timing_(timing), send_(std::move(send)), context_(std::move(context)), clock_(clock) {}

PrinterConditions::~PrinterConditions() { cancelEverySender(watches_); }

void PrinterConditions::observe(std::optional<PrinterCondition> condition, const std::string& job,
                                platform::Date at) {
    if (serverLacksRoute_) return;
    Watch& watch = watches_.try_emplace(job).first->second;
    if (watch.refused) return;

    const Report observed{condition};
    if (watch.settled && *watch.settled == observed) {
        // A passing change went back to the settled condition.
        watch.seen.reset();
    } else if (watch.seen && watch.seen->first == observed) {
        const double settle =
            condition == PrinterCondition::offline ? timing_.offlineConditionSettle : timing_.conditionSettle;
        if (std::chrono::duration<double>(at - watch.seen->second).count() >= settle) {
            watch.settled = observed;
            watch.sent = false;
            watch.seen.reset();
        }
    } else {
        watch.seen.emplace(observed, at);
    }

    if (!watch.sent && !watch.sender) deliver(job);
}

void PrinterConditions::watchAfterRestart(const std::string& job) {
    remove(job);
    Watch fresh;
    fresh.settled.reset();
    watches_.emplace(job, std::move(fresh));
}

void PrinterConditions::remove(const std::string& job) {
    const auto found = watches_.find(job);
    if (found == watches_.end()) return;
    if (found->second.sender) found->second.sender->cancel();
    watches_.erase(found);
}

void PrinterConditions::deliver(const std::string& job) {
    // Spawned tasks start on a later turn, so the handle is stored before
    // the task can look for it.
    watches_.at(job).sender =
        spawn(context_, sendSettled(watches_, serverLacksRoute_, clock_, timing_.retryDelay, send_, job));
}

}  // namespace relayo
