/*
 * Drives the reporter that watches each job's printer condition, waits until it has settled, and
 * sends it to the server with at most one send per job at a time. An observation may settle a
 * condition and start a sender task, which then waits in a send until the test answers it. Time is
 * a fake clock and tasks run on a private context, so a test moves the clock, observes, drains and
 * only then checks. The first fixture answers sends by hand through a scripted server; the second
 * lets them pass through a real agent to a fake transport, to check the request itself.
 */
#include "RelayoCore/Jobs/PrinterConditions.hpp"

#include "RelayoCore/API/ServerError.hpp"
#include "RelayoCore/Agent.hpp"
#include "RelayoCore/AgentKeyError.hpp"
#include "RelayoCore/Runtime/Cancelled.hpp"
#include "RelayoCore/Runtime/FakeClock.hpp"
#include "RelayoCore/Runtime/Perform.hpp"

#include "Platform/SystemLog.hpp"

#include "Support/FakeTransport.hpp"
#include "Support/MainContextDrain.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using relayo::Agent;
using relayo::AgentKeyError;
using relayo::BootClock;
using relayo::Cancelled;
using relayo::DeviceKey;
using relayo::FakeClock;
using relayo::JobRunnerTiming;
using relayo::MainContext;
using relayo::PairingRecord;
using relayo::PrinterCondition;
using relayo::PrinterConditions;
using relayo::RelayoAPI;
using relayo::ServerError;
using relayo::Suspension;
using relayo::Task;
using relayo::Workers;
using testing_support::drain;
using testing_support::FakeTransport;
using namespace std::chrono_literals;

namespace {

using Condition = std::optional<PrinterCondition>;

const std::string jobA = "vuk_aaaaaaaa-0000-4000-8000-000000000001";
const std::string jobB = "vuk_bbbbbbbb-0000-4000-8000-000000000002";

// Overwrites the id's last digits, so the length stays the same: `job(12)` ends in `000000000012`.
// The first group differs from those of `jobA` and `jobB`, so the ids never clash.
std::string job(int number) {
    std::string id = "vuk_cccccccc-0000-4000-8000-000000000000";
    const std::string digits = std::to_string(number);
    id.replace(id.size() - digits.size(), digits.size(), digits);
    return id;
}

// Compared with the logged line as a whole, so a change of wording in the reporter has to be made
// here too.
const std::string routeLine =
    "Pelmora Relayo: the server doesn't take printer conditions; not sending them until the app restarts";

// `code` is `std::nullopt` for an answer that names no error code. The reporter's choice between
// giving up and trying again is tested on both status and code.
ServerError other(int status, std::optional<std::string> code) {
    return ServerError{ServerError::Other{status, std::move(code), std::nullopt}};
}

// The server as the tests script it: each send is recorded and waits until
// the test answers it; cancelling the sending task ends the send with
// Cancelled, as a request does.
class ScriptedServer {
public:
    // `answered` is set by success alone. A failure is kept in `State::failures`, and a cancelled
    // send sets `cancelled`.
    struct Call {
        Condition condition;
        std::string job;
        bool answered = false;
        bool cancelled = false;
    };

    // The returned function shares ownership of the state, so a sender still ending can use it
    // whatever happens to this object.
    PrinterConditions::Send send() const {
        return [state = state_](Condition condition, std::string job) {
            return sendOne(state, condition, std::move(job));
        };
    }

    // Calls stay in the order they began and are never removed, so an index stays valid for the
    // whole test.
    const std::vector<Call>& calls() const { return state_->calls; }
    // The most sends one job ever had in flight at once.
    int mostInFlightForOneJob() const { return state_->mostInFlight; }

    // Ending a send queues or resumes its task, so tests drain the context before looking at what
    // the sender did next.
    void succeed(std::size_t call) { state_->end(call, nullptr); }
    void fail(std::size_t call, std::exception_ptr failure) { state_->end(call, std::move(failure)); }
    // Wraps an error given by value. An `std::exception_ptr` argument picks the plain overload
    // above, which is also why the call inside does not come back here.
    template <typename Error>
    void fail(std::size_t call, Error error) {
        fail(call, std::make_exception_ptr(error));
    }

private:
    // `calls`, `waiting` and `failures` run in parallel: one index means the same send in all
    // three, so they may only grow together, in `begin`.
    struct State {
        std::vector<Call> calls;
        std::vector<Suspension> waiting;
        // A null entry means that the send has not failed.
        std::vector<std::exception_ptr> failures;
        std::map<std::string, int> inFlight;
        int mostInFlight = 0;

        std::size_t begin(Condition condition, const std::string& job) {
            calls.push_back({condition, job});
            waiting.emplace_back();
            failures.emplace_back();
            // A job's count starts at 0 and is 1 during a normal send. A second sender would raise
            // it to 2, and the maximum keeps that even after both have ended.
            mostInFlight = std::max(mostInFlight, ++inFlight[job]);
            return calls.size() - 1;
        }
        // Ends a send from the test's side. An index that was never begun throws from `at`.
        void end(std::size_t call, std::exception_ptr failure) {
            Call& ended = calls.at(call);
            if (ended.answered || ended.cancelled) throw std::logic_error("The send already ended.");
            if (failure) {
                failures[call] = std::move(failure);
            } else {
                ended.answered = true;
            }
            // Counted down before the task resumes, because the sender may go straight on to the
            // job's next send, which would otherwise count as a second one in flight.
            --inFlight[ended.job];
            // The send is over, so a later cancellation of the same task, say in its pause, must
            // not mark this call as cancelled or count it down again.
            waiting[call].task->clearOnCancel();
            waiting[call].resume();
        }
    };

    // What a send waits on. The result is not stored here but in the shared state under `call`,
    // where the test can reach it.
    struct Reply {
        std::shared_ptr<State> state;
        std::size_t call;

        bool await_ready() const noexcept { return false; }
        // Returning true leaves the task suspended until `end` or a cancellation resumes it.
        // Returning false lets it run on at once into `await_resume`.
        template <typename Promise>
        bool await_suspend(std::coroutine_handle<Promise> current) {
            const Suspension suspension = Suspension::of(current);
            // A task cancelled before it got here does not wait: the call is marked, its count
            // taken back, and `await_resume` throws `Cancelled`.
            if (suspension.task->isCancelled()) {
                state->calls[call].cancelled = true;
                --state->inFlight[state->calls[call].job];
                return false;
            }
            // Stored before the cancel handler is set, because the handler resumes the task
            // through this entry.
            state->waiting[call] = suspension;
            // The handler does the same bookkeeping as `end` but leaves `failures` alone. It holds
            // its own copies of the state and the index, not a pointer to this awaiter.
            suspension.task->onCancel([state = state, call = call] {
                state->calls[call].cancelled = true;
                --state->inFlight[state->calls[call].job];
                state->waiting[call].resume();
            });
            return true;
        }
        // Runs in the sender when it resumes. Cancellation is looked at first, then a stored
        // failure; with neither, the send has succeeded.
        void await_resume() const {
            if (state->calls[call].cancelled) throw Cancelled();
            if (state->failures[call]) std::rethrow_exception(state->failures[call]);
        }
    };

    // Static, with its parameters by value, so that the coroutine's frame owns all it uses. Were
    // the lambda in `send` itself the coroutine, its captures would be gone as soon as the lambda
    // was destroyed.
    static Task<> sendOne(std::shared_ptr<State> state, Condition condition, std::string job) {
        Reply reply{state, state->begin(condition, job)};
        co_await reply;
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class PrinterConditionsTest : public testing::Test {
protected:
    // Checks made after every test. The reporter goes first, which cancels its senders, and the
    // drain lets them end. A sleeper left after that would be a pause that outlived its reporter.
    ~PrinterConditionsTest() override {
        conditions.reset();
        drain(context);
        EXPECT_LE(server.mostInFlightForOneJob(), 1) << "a job had two senders at once";
        EXPECT_EQ(clock.sleepers(), 0u);
    }

    // One look at the job, `since` after the test began: the clock moves
    // there first, ending the pauses due by then.
    void look(Condition condition, const std::string& job, BootClock::duration since) {
        // Moving first lets a pause that ends by now send again before the new observation comes
        // in.
        moveTo(since);
        conditions->observe(condition, job, clock.wall());
        drain(context);
    }
    // Looks every 2 s from `from` to `to`, both included, at each job in turn.
    void looks(Condition condition, const std::vector<std::string>& jobs, BootClock::duration from,
               BootClock::duration to) {
        // Looks fall on every second second, so a time of 5 s is first seen to have passed at 6 s:
        // from 0 s to 6 s there are looks at 0, 2, 4 and 6. With several jobs, each is looked at
        // before the clock moves on, so their sends begin in the order of the list.
        for (auto since = from; since <= to; since += 2s)
            for (const auto& job : jobs) look(condition, job, since);
    }
    void looks(Condition condition, const std::string& job, BootClock::duration from, BootClock::duration to) {
        looks(condition, std::vector<std::string>{job}, from, to);
    }
    // `since` counts from the start of the test, not from the last move. Moving to the present
    // time is allowed and only drains.
    void moveTo(BootClock::duration since) {
        ASSERT_GE(start + since, clock.now()) << "time goes forward only";
        clock.advance(start + since - clock.now());
        drain(context);
    }

    // The job's condition settles and goes to the server, which takes it.
    void settleAndSend(Condition condition, const std::string& job, BootClock::duration from) {
        // Also the index of the send about to begin, since indexes count from 0.
        const std::size_t before = server.calls().size();
        // Sixteen seconds is enough for every condition: offline takes the longest, 15 s, and the
        // look at 16 s is the first after that.
        looks(condition, job, from, from + 16s);
        ASSERT_EQ(server.calls().size(), before + 1);
        server.succeed(before);
        drain(context);
    }

    // Throws when the job has no watch, so a test that expects one fails here.
    const PrinterConditions::Watch& watch(const std::string& job) const { return conditions->watches().at(job); }

    // The order of the members matters: the reporter is built from the context, the clock and the
    // server's send, so these come before it and are destroyed after it.
    MainContext context = MainContext::makePrivate();
    FakeClock clock;
    const relayo::BootTime start = clock.now();
    ScriptedServer server;
    std::unique_ptr<PrinterConditions> conditions =
        std::make_unique<PrinterConditions>(JobRunnerTiming{}, server.send(), context, clock);
    std::vector<std::string> logLines;
    // Declared after `logLines`, which its function writes to, so that the sink is gone before the
    // lines are.
    platform::SystemLogSink logSink{[this](const std::string& line) { logLines.push_back(line); }};
};

TEST_F(PrinterConditionsTest, AJobWhosePrinterNeverHasAConditionSendsNothing) {
    looks(std::nullopt, jobA, 0s, 120s);

    EXPECT_TRUE(server.calls().empty());
    // `settled` tells two things apart: `std::nullopt` means nothing has settled yet, and an empty
    // `Report` that the settled condition is none. A new watch starts with the second, already
    // marked as sent, so a printer without trouble causes no request.
    EXPECT_EQ(watch(jobA).settled, PrinterConditions::Report{});
    EXPECT_TRUE(watch(jobA).sent);
    EXPECT_FALSE(watch(jobA).sender);
}

// First seen at 0 s, the condition is 4 s old at the third look and 6 s old at the fourth, the
// first look past the 5 s it needs.
TEST_F(PrinterConditionsTest, OutOfPaperSeenAtEveryLookIsSentOnceAtTheSixSecondLook) {
    looks(PrinterCondition::outOfPaper, jobA, 0s, 4s);
    EXPECT_TRUE(server.calls().empty());

    look(PrinterCondition::outOfPaper, jobA, 6s);
    ASSERT_EQ(server.calls().size(), 1u);
    EXPECT_EQ(server.calls()[0].condition, PrinterCondition::outOfPaper);
    EXPECT_EQ(server.calls()[0].job, jobA);
    ASSERT_TRUE(watch(jobA).sender);
    EXPECT_FALSE(watch(jobA).sent);

    server.succeed(0);
    drain(context);
    EXPECT_TRUE(watch(jobA).sent);
    EXPECT_FALSE(watch(jobA).sender) << "the sender clears its handle when it stops";

    // Seeing the settled condition again starts nothing, however long it lasts.
    looks(PrinterCondition::outOfPaper, jobA, 8s, 60s);
    EXPECT_EQ(server.calls().size(), 1u);
}

TEST_F(PrinterConditionsTest, OfflineAfterOutOfPaperWaitsForFifteenSecondsOfOffline) {
    look(PrinterCondition::outOfPaper, jobA, 0s);
    // The change of condition starts the time anew. Offline is first seen at 2 s, so it is 14 s
    // old at 16 s and 16 s old at 18 s; counted from 0 s it would already have been sent at 16 s.
    looks(PrinterCondition::offline, jobA, 2s, 16s);
    EXPECT_TRUE(server.calls().empty()) << "14 s of offline is not enough";

    look(PrinterCondition::offline, jobA, 18s);
    ASSERT_EQ(server.calls().size(), 1u);
    EXPECT_EQ(server.calls()[0].condition, PrinterCondition::offline);
}

TEST_F(PrinterConditionsTest, EachConditionSettlesAfterItsOwnTimeToTheMillisecond) {
    const std::vector<std::pair<Condition, BootClock::duration>> cases{
        {std::nullopt, 5s},
        {PrinterCondition::offline, 15s},
        {PrinterCondition::outOfPaper, 5s},
        {PrinterCondition::paperJam, 5s},
        {PrinterCondition::coverOpen, 5s},
        {PrinterCondition::outOfInk, 5s},
        {PrinterCondition::paused, 5s},
    };
    // Each case has a job of its own and begins 20 s after the one before, longer than the longest
    // settling time, so the clock only moves forward.
    BootClock::duration from = 0s;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& [condition, settle] = cases[index];
        // Nothing settled yet, so that even none is sent once it settles.
        conditions->watchAfterRestart(job(static_cast<int>(index)));
        look(condition, job(static_cast<int>(index)), from);
        // Two looks are enough to settle a condition: what counts is the time between the first
        // sighting and the present look, not the number of looks.
        look(condition, job(static_cast<int>(index)), from + settle - 1ms);
        EXPECT_EQ(server.calls().size(), index) << "too soon, case " << index;
        look(condition, job(static_cast<int>(index)), from + settle);
        ASSERT_EQ(server.calls().size(), index + 1) << "case " << index;
        EXPECT_EQ(server.calls()[index].condition, condition);
        server.succeed(index);
        drain(context);
        from += 20s;
    }
}

TEST_F(PrinterConditionsTest, ASentConditionThatClearsIsSentAsNoneAfterFiveSeconds) {
    settleAndSend(PrinterCondition::paperJam, jobA, 0s);

    // The clearing is first seen at 20 s, so it is 4 s old at 24 s and 6 s old at 26 s. None
    // settles like any condition and is sent because the server was told of the jam.
    looks(std::nullopt, jobA, 20s, 24s);
    EXPECT_EQ(server.calls().size(), 1u);
    look(std::nullopt, jobA, 26s);
    ASSERT_EQ(server.calls().size(), 2u);
    EXPECT_EQ(server.calls()[1].condition, std::nullopt);
}

TEST_F(PrinterConditionsTest, AConditionThatComesBackToTheSettledOneBeforeSettlingIsForgotten) {
    // A passing condition on a printer that had none.
    looks(PrinterCondition::coverOpen, jobA, 0s, 2s);
    look(std::nullopt, jobA, 4s);
    // The time starts again here. At 10 s the cover has been open for 4 s by this count, but for
    // 10 s if the first sighting had been kept.
    look(PrinterCondition::coverOpen, jobA, 6s);
    look(PrinterCondition::coverOpen, jobA, 10s);
    EXPECT_TRUE(server.calls().empty()) << "its first sighting was forgotten at 4 s";

    // A passing clearing of a condition that was sent.
    look(PrinterCondition::coverOpen, jobA, 12s);
    server.succeed(0);
    drain(context);
    looks(std::nullopt, jobA, 20s, 22s);
    look(PrinterCondition::coverOpen, jobA, 24s);
    // The look at 24 s ended the first clearing, so this one is only 4 s old at 30 s and nothing
    // more is sent.
    looks(std::nullopt, jobA, 26s, 30s);
    EXPECT_EQ(server.calls().size(), 1u);
}

TEST_F(PrinterConditionsTest, AfterARestartThePresentConditionIsSentOnceSettledEvenNone) {
    conditions->watchAfterRestart(jobA);
    // After a restart it is not known what the server was last told, so nothing counts as settled
    // and even none is news. `sent` is still true because there is nothing to send yet.
    EXPECT_EQ(watch(jobA).settled, std::nullopt);
    EXPECT_TRUE(watch(jobA).sent);

    looks(std::nullopt, jobA, 0s, 4s);
    EXPECT_TRUE(server.calls().empty());
    look(std::nullopt, jobA, 6s);
    ASSERT_EQ(server.calls().size(), 1u);
    EXPECT_EQ(server.calls()[0].condition, std::nullopt);
    server.succeed(0);
    drain(context);
    looks(std::nullopt, jobA, 8s, 30s);
    EXPECT_EQ(server.calls().size(), 1u);
}

TEST_F(PrinterConditionsTest, ARestartReplacesTheWatchAndCancelsItsSender) {
    looks(PrinterCondition::outOfInk, jobA, 0s, 6s);
    ASSERT_EQ(server.calls().size(), 1u);

    // Cancelling only asks the sender to stop; it ends in the drain that follows.
    conditions->watchAfterRestart(jobA);
    drain(context);
    EXPECT_TRUE(server.calls()[0].cancelled);
    EXPECT_EQ(watch(jobA).settled, std::nullopt);
    EXPECT_TRUE(watch(jobA).sent);
    EXPECT_FALSE(watch(jobA).seen);
    EXPECT_FALSE(watch(jobA).sender);
    EXPECT_FALSE(watch(jobA).refused);

    // The same condition goes out a second time, because the new watch knows nothing of the
    // earlier send. It is timed from 8 s, not from the sightings before the restart.
    looks(PrinterCondition::outOfInk, jobA, 8s, 14s);
    ASSERT_EQ(server.calls().size(), 2u);
    EXPECT_EQ(server.calls()[1].condition, PrinterCondition::outOfInk);
}

TEST_F(PrinterConditionsTest, AConditionThatSettlesWhileThePreviousIsBeingSentIsSentRightAfter) {
    looks(PrinterCondition::outOfPaper, jobA, 0s, 6s);
    ASSERT_EQ(server.calls().size(), 1u);

    // None is first seen at 8 s and settles at 14 s, while the first send is still open. It waits
    // in the watch for the running sender instead of starting another.
    looks(std::nullopt, jobA, 8s, 14s);
    EXPECT_EQ(server.calls().size(), 1u) << "one send at a time";
    EXPECT_EQ(watch(jobA).settled, PrinterConditions::Report{});

    server.succeed(0);
    drain(context);
    ASSERT_EQ(server.calls().size(), 2u) << "sent at once, with no pause";
    EXPECT_EQ(server.calls()[1].condition, std::nullopt);
    // `sent` belongs to the condition now settled. It becomes true only with the answer to the
    // second send.
    EXPECT_FALSE(watch(jobA).sent) << "the answer to the old condition does not mark the new one sent";

    server.succeed(1);
    drain(context);
    EXPECT_TRUE(watch(jobA).sent);
    EXPECT_FALSE(watch(jobA).sender);
}

TEST_F(PrinterConditionsTest, ARefusedJobIgnoresLaterObservationsWhileOthersAreStillReported) {
    // Failures that another try cannot mend: the job is unknown or closed to results, the request
    // itself is rejected, or the agent has no pairing. Each ends the reports of its own job only.
    const std::vector<std::exception_ptr> refusals{
        std::make_exception_ptr(ServerError{ServerError::JobUnavailable{ServerError::Code::jobNotFound}}),
        std::make_exception_ptr(ServerError{ServerError::JobUnavailable{ServerError::Code::jobResultClosed}}),
        std::make_exception_ptr(other(400, "invalid_body")),
        std::make_exception_ptr(other(413, "payload_too_large")),
        std::make_exception_ptr(AgentKeyError(AgentKeyError::Kind::notPaired)),
    };
    std::vector<std::string> jobs;
    for (int index = 0; index < static_cast<int>(refusals.size()); ++index) jobs.push_back(job(index));
    // Added last, so that a refusal's index is also the index of its job's send and `jobB` has the
    // one after them.
    jobs.push_back(jobB);
    looks(PrinterCondition::paused, jobs, 0s, 6s);
    ASSERT_EQ(server.calls().size(), refusals.size() + 1);
    for (std::size_t index = 0; index < refusals.size(); ++index) server.fail(index, refusals[index]);
    server.succeed(refusals.size());
    drain(context);

    for (int index = 0; index < static_cast<int>(refusals.size()); ++index) {
        EXPECT_TRUE(watch(job(index)).refused) << "refusal " << index;
        EXPECT_FALSE(watch(job(index)).sender) << "refusal " << index;
    }
    // Starts well after the 5 s pause, so a refused job that was still being tried would show up
    // as extra sends. `jobB` alone adds one, when none settles for it at 46 s.
    looks(std::nullopt, jobs, 40s, 60s);
    ASSERT_EQ(server.calls().size(), refusals.size() + 2);
    EXPECT_EQ(server.calls().back().job, jobB);
    EXPECT_EQ(server.calls().back().condition, std::nullopt);
    EXPECT_FALSE(watch(job(0)).seen) << "a refused watch takes no observation";
}

TEST_F(PrinterConditionsTest, OtherFailuresAreTriedAgainAfterFiveSeconds) {
    // Everything here may pass, so the watch is kept and the send repeated. The rate limit names
    // 600 s but gets the same 5 s pause as the others, and a `Cancelled` thrown by the send
    // itself, with the task not cancelled, is an ordinary failure.
    const std::vector<std::exception_ptr> failures{
        std::make_exception_ptr(ServerError{ServerError::RateLimited{600}}),
        std::make_exception_ptr(ServerError{ServerError::Unreachable{}}),
        std::make_exception_ptr(other(500, std::nullopt)),
        std::make_exception_ptr(other(409, "printer_condition_unavailable")),
        std::make_exception_ptr(ServerError{ServerError::DeviceRemoved{}}),
        std::make_exception_ptr(AgentKeyError(AgentKeyError::Kind::pairingChanged)),
        std::make_exception_ptr(Cancelled()),
        std::make_exception_ptr(std::runtime_error("no answer")),
    };
    std::vector<std::string> jobs;
    for (int index = 0; index < static_cast<int>(failures.size()); ++index) {
        jobs.push_back(job(index));
        conditions->watchAfterRestart(jobs.back());
    }
    looks(std::nullopt, jobs, 0s, 6s);
    ASSERT_EQ(server.calls().size(), failures.size());
    for (std::size_t index = 0; index < failures.size(); ++index) server.fail(index, failures[index]);
    drain(context);

    // The sends began and failed at 6 s, so the 5 s pause ends at 11 s. Nothing new is observed
    // here: the sender wakes by itself.
    moveTo(11s - 1ms);
    EXPECT_EQ(server.calls().size(), failures.size()) << "too soon";
    moveTo(11s);
    ASSERT_EQ(server.calls().size(), 2 * failures.size());
    for (std::size_t index = 0; index < failures.size(); ++index) {
        EXPECT_EQ(server.calls()[failures.size() + index].job, job(static_cast<int>(index)));
        server.succeed(failures.size() + index);
    }
    drain(context);
    for (int index = 0; index < static_cast<int>(failures.size()); ++index) EXPECT_TRUE(watch(job(index)).sent);
}

// Catches the watches in three different states: `jobA` waiting for its answer, `jobB` in the
// pause after a failure, and `job(1)` with a condition seen only once. All must go when the first
// answer shows that the route is missing.
TEST_F(PrinterConditionsTest, AServerWithoutTheRouteEndsEverySenderAndWatchWithOneLogLine) {
    looks(PrinterCondition::offline, jobA, 0s, 16s);
    looks(PrinterCondition::coverOpen, jobB, 16s, 22s);
    ASSERT_EQ(server.calls().size(), 2u);
    server.fail(1, other(500, std::nullopt));
    drain(context);
    look(PrinterCondition::paperJam, job(1), 22s);

    server.fail(0, other(404, "route_not_found"));
    drain(context);
    EXPECT_EQ(logLines, std::vector<std::string>{routeLine});
    EXPECT_TRUE(conditions->serverLacksRoute());
    EXPECT_TRUE(conditions->watches().empty());
    EXPECT_EQ(clock.sleepers(), 0u) << "the other job's sender was cancelled in its pause";

    // The finding lasts for the reporter's lifetime, so later looks make no watch, no send and no
    // second log line.
    looks(PrinterCondition::outOfInk, {jobA, job(2)}, 24s, 60s);
    EXPECT_TRUE(conditions->watches().empty());
    EXPECT_EQ(server.calls().size(), 2u);
    EXPECT_EQ(logLines.size(), 1u);
}

TEST_F(PrinterConditionsTest, RemovingAJobDuringASendOrItsPauseEndsItsReports) {
    looks(PrinterCondition::outOfPaper, {jobA, jobB}, 0s, 6s);
    ASSERT_EQ(server.calls().size(), 2u);
    // Puts `jobB` into its pause while `jobA` still waits for an answer, so the two removals meet
    // a sender in each state.
    server.fail(1, ServerError{ServerError::Unreachable{}});
    drain(context);

    conditions->remove(jobA);
    conditions->remove(jobB);
    drain(context);
    EXPECT_TRUE(server.calls()[0].cancelled);
    EXPECT_TRUE(conditions->watches().empty());
    EXPECT_EQ(clock.sleepers(), 0u);

    // Far past 11 s, when the removed job's next try would have been due.
    moveTo(60s);
    EXPECT_EQ(server.calls().size(), 2u);
}

// A sender cancelled with its watch ends on a later turn: by then the job
// may have a new watch with a sender of its own, which must keep it.
TEST_F(PrinterConditionsTest, ASenderEndingAfterItsWatchWasReplacedLeavesTheNewSenderAlone) {
    looks(PrinterCondition::outOfPaper, jobA, 0s, 6s);
    ASSERT_EQ(server.calls().size(), 1u);

    conditions->remove(jobA);
    // Before the cancelled sender has ended, the job is watched again.
    conditions->observe(PrinterCondition::coverOpen, jobA, clock.wall());
    // The later time is passed in by hand. Moving the clock with `look` would drain the context
    // and let the cancelled sender end too early, while here the new watch settles and gets its
    // sender first.
    conditions->observe(PrinterCondition::coverOpen, jobA, clock.wall() + 6s);
    drain(context);
    EXPECT_TRUE(server.calls()[0].cancelled);
    ASSERT_EQ(server.calls().size(), 2u);
    ASSERT_TRUE(watch(jobA).sender);
    // The old sender has ended in the drain by now. Had it cleared the handle by job id alone, the
    // new sender would have been lost from its watch.
    EXPECT_FALSE(watch(jobA).sender->isFinished());

    // Another condition settles during the new send: the new sender takes
    // it after its answer, and no second sender starts meanwhile.
    looks(std::nullopt, jobA, 8s, 14s);
    EXPECT_EQ(server.calls().size(), 2u);
    server.succeed(1);
    drain(context);
    ASSERT_EQ(server.calls().size(), 3u);
    EXPECT_EQ(server.calls()[2].condition, std::nullopt);
}

TEST_F(PrinterConditionsTest, TheReporterCanGoWhileASendOrAPauseIsUnderWay) {
    looks(PrinterCondition::outOfPaper, {jobA, jobB}, 0s, 6s);
    ASSERT_EQ(server.calls().size(), 2u);
    server.fail(1, ServerError{ServerError::Unreachable{}});
    drain(context);
    // The one sleeper is the pause of `jobB`; `jobA` waits in its send and does not sleep.
    ASSERT_EQ(clock.sleepers(), 1u);

    conditions.reset();
    drain(context);
    EXPECT_TRUE(server.calls()[0].cancelled);
    EXPECT_EQ(clock.sleepers(), 0u);
    moveTo(60s);
    EXPECT_EQ(server.calls().size(), 2u);
}

// The same reporter with the send the job runner makes: through the
// agent's key, one request to the job's printer-condition route.
class PrinterConditionsThroughTheAgentTest : public testing::Test {
protected:
    // A store that always holds a pairing with the key `k-1`, which the tests look for in the
    // request's header. Nothing is saved.
    class PairedStore final : public relayo::PairingStore {
    public:
        std::optional<PairingRecord> load() override {
            return PairingRecord{PairingRecord::Paired{DeviceKey{"k-1"}, "North Star", std::nullopt}};
        }
        void save(const PairingRecord&) override {}
    };

    // The agent's own requests get their answers before it starts, and the drain lets them finish,
    // so a test begins with only its own traffic to come.
    PrinterConditionsThroughTheAgentTest() {
        transport->answerAlways("heartbeat", FakeTransport::Answer::json(200, R"({"updateRequired": false})"));
        transport->answerAlways("printers", FakeTransport::Answer::json(200, R"({"ok": true})"));
        agent->start();
        drain(context, &workers);
    }

    // The reporter goes first, since its send function holds the agent too and would keep it
    // alive. Held answers are released so that no request stays open, and only then is the agent
    // dropped and its heartbeat woken to end.
    ~PrinterConditionsThroughTheAgentTest() override {
        conditions.reset();
        transport->releaseAll();
        drain(context, &workers);
        // The heartbeat ends at its next wake once the agent is gone.
        agent.reset();
        clock.advance(heartbeatInterval);
        drain(context, &workers);
        EXPECT_EQ(clock.sleepers(), 0u);
    }

    // The agent supplies the key at the time of each send, so the reporter never handles it. The
    // inner function copies what it needs, because it may run after the outer one has returned.
    PrinterConditions::Send send() {
        return [agent = agent](Condition condition, std::string job) {
            const RelayoAPI api = agent->api();
            return agent->authorized([api, condition, job](DeviceKey key) {
                return perform(api, api.reportPrinterCondition(condition, job, key));
            });
        };
    }

    void looks(Condition condition, const std::string& job, BootClock::duration from, BootClock::duration to) {
        for (auto since = from; since <= to; since += 2s) {
            // As in the other fixture, `from` and `to` count from the start of the test, and the
            // drain here also waits on the workers.
            clock.advance(start + since - clock.now());
            conditions->observe(condition, job, clock.wall());
            drain(context, &workers);
        }
    }

    // Picks out the one route, so the agent's heartbeat and printer requests do not count.
    std::vector<FakeTransport::Request> sends() const { return transport->requests("jobs/" + jobA + "/printer-condition"); }

    // Far longer than any test runs on the fake clock, so no second heartbeat falls between the
    // sends.
    static constexpr auto heartbeatInterval = 24h;
    MainContext context = MainContext::makePrivate();
    FakeClock clock;
    const relayo::BootTime start = clock.now();
    Workers workers{1};
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(context);
    std::shared_ptr<Agent> agent =
        std::make_shared<Agent>(RelayoAPI("https://relayo.invalid/", "2.3 (41)", transport),
                                std::make_shared<PairedStore>(), heartbeatInterval, [] { return std::nullopt; },
                                context, clock, workers);
    std::unique_ptr<PrinterConditions> conditions =
        std::make_unique<PrinterConditions>(JobRunnerTiming{}, send(), context, clock);
};

TEST_F(PrinterConditionsThroughTheAgentTest, AConditionAndItsClearingGoToTheJobsRouteWithTheKey) {
    transport->answerAlways("jobs/" + jobA + "/printer-condition", FakeTransport::Answer::json(200, R"({"ok": true})"));
    looks(PrinterCondition::outOfPaper, jobA, 0s, 6s);
    looks(std::nullopt, jobA, 8s, 14s);

    const auto sent = sends();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].sent.method, "POST");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer k-1");
    // Bodies are compared as parsed JSON, so spacing does not matter. A cleared condition is sent
    // as an explicit `null`, not by leaving the field out.
    EXPECT_EQ(nlohmann::json::parse(sent[0].sent.body), nlohmann::json::parse(R"({"condition": "out_of_paper"})"));
    EXPECT_EQ(nlohmann::json::parse(sent[1].sent.body), nlohmann::json::parse(R"({"condition": null})"));
    EXPECT_TRUE(conditions->watches().at(jobA).sent);
}

TEST_F(PrinterConditionsThroughTheAgentTest, ARateLimitIsTriedAgainAfterFiveSecondsWhateverItsRetryAfter) {
    FakeTransport::Answer limited = FakeTransport::Answer::json(429, "");
    limited.headers = {{"retry-after", "120"}};
    // The scripted answer serves the first request and the standing one below it those that
    // follow, so only the first try is limited.
    transport->script("jobs/" + jobA + "/printer-condition", limited);
    transport->answerAlways("jobs/" + jobA + "/printer-condition", FakeTransport::Answer::json(200, R"({"ok": true})"));
    looks(PrinterCondition::paperJam, jobA, 0s, 6s);
    ASSERT_EQ(sends().size(), 1u);

    // The first try was made at 6 s. The next comes 5 s later to the millisecond, not after the
    // 120 s the header asks for.
    clock.advance(5s - 1ms);
    drain(context, &workers);
    EXPECT_EQ(sends().size(), 1u);
    clock.advance(1ms);
    drain(context, &workers);
    EXPECT_EQ(sends().size(), 2u);
    EXPECT_TRUE(conditions->watches().at(jobA).sent);
}

TEST_F(PrinterConditionsThroughTheAgentTest, TheReporterCanGoWhileItsRequestIsInFlight) {
    // The answer is held back, so the request is still open when the reporter goes. The fixture's
    // destructor releases it.
    transport->answerAlways("jobs/" + jobA + "/printer-condition",
                            FakeTransport::Answer::json(200, R"({"ok": true})").heldUntilReleased());
    looks(PrinterCondition::coverOpen, jobA, 0s, 6s);
    ASSERT_EQ(sends().size(), 1u);

    conditions.reset();
    drain(context, &workers);
    // Dropping the reporter cancels the sender, and the cancellation passes through the agent down
    // to the transport's request.
    EXPECT_TRUE(sends()[0].cancelled);
}

}  // namespace
