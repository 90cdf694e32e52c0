#pragma once

#include "RelayoCore/API/Transport.hpp"
#include "RelayoCore/Runtime/MainContext.hpp"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A transport that answers the store service's routes from a script, on
// the main context of the tests that use it: it records every request,
// can hold an answer until the test releases it (to change the agent's
// state while a call is in flight), and notes when the caller cancelled.
// Used on that context's thread only.
class FakeTransport final : public relayo::Transport {
public:
    struct Answer {
        int status = 200;
        std::string body;
        // Sent after the content type.
        relayo::HTTPHeaders headers;
        // No HTTP answer at all, when set.
        std::optional<relayo::TransportFailure::Kind> failure;
        // Given only when the test releases the request.
        bool held = false;

        static Answer json(int status, std::string body) {
            Answer answer;
            answer.status = status;
            answer.body = std::move(body);
            return answer;
        }
        // {"ok": false, "error": CODE, "message": MESSAGE}
        static Answer refusal(int status, const std::string& code, const std::string& message = "") {
            return json(status, R"({"ok": false, "error": ")" + code + R"(", "message": ")" + message + R"("})");
        }
        static Answer unreachable() {
            Answer answer;
            answer.failure = relayo::TransportFailure::Kind::unreachable;
            return answer;
        }
        Answer heldUntilReleased() const {
            Answer answer = *this;
            answer.held = true;
            return answer;
        }
    };

    struct Request {
        relayo::HTTPRequest sent;
        std::string route;  // the path under "api/relayo/", its query left aside
        bool answered = false;
        bool cancelled = false;

        // The value of the header of that name, as sent.
        std::optional<std::string> header(const std::string& name) const {
            for (const auto& header : sent.headers)
                if (header.name == name) return header.value;
            return std::nullopt;
        }
    };

    explicit FakeTransport(relayo::MainContext context) : state_(std::make_shared<State>(std::move(context))) {}

    // The next request for the route gets the answer; answers scripted for
    // one route are used in order, before the standing one.
    void script(const std::string& route, Answer answer) { state_->scripts[route].push_back(std::move(answer)); }
    // What the route answers when nothing is scripted for it; without one,
    // a 404 "route_not_found".
    void answerAlways(const std::string& route, Answer answer) { state_->standing[route] = std::move(answer); }

    // Every request sent so far, in order.
    const std::vector<Request>& requests() const { return state_->requests; }
    std::vector<Request> requests(const std::string& route) const {
        std::vector<Request> found;
        for (const auto& request : state_->requests)
            if (request.route == route) found.push_back(request);
        return found;
    }

    // Gives a held request its answer now: its completion is called within
    // this call.
    void release(std::size_t request) {
        auto& pending = state_->pending.at(request);
        if (!pending.completion) throw std::logic_error("The request is not held.");
        state_->complete(request, pending.answer);
    }
    // Releases every request still held.
    void releaseAll() {
        for (std::size_t request = 0; request < state_->pending.size(); ++request)
            if (state_->pending[request].completion) release(request);
    }
    bool isHeld(std::size_t request) const { return static_cast<bool>(state_->pending.at(request).completion); }

    RequestID start(relayo::HTTPRequest request, Completion completion) override {
        State& state = *state_;
        const RequestID id = state.requests.size();
        std::string route = request.url.substr(request.url.find(apiPath) + apiPath.size());
        route = route.substr(0, route.find('?'));
        Answer answer = state.answerFor(route);
        state.requests.push_back({std::move(request), route});
        state.pending.push_back({answer, std::move(completion)});
        if (!answer.held)
            state.context.post([shared = state_, id] {
                if (shared->pending[id].completion) shared->complete(id, shared->pending[id].answer);
            });
        return id;
    }

    void cancel(RequestID request) override {
        State& state = *state_;
        if (!state.pending.at(request).completion) return;
        state.requests[request].cancelled = true;
        Answer cancelled;
        cancelled.failure = relayo::TransportFailure::Kind::cancelled;
        state.complete(request, cancelled);
    }

private:
    static constexpr std::string_view apiPath = "api/relayo/";

    struct Pending {
        Answer answer;
        Completion completion;  // empty once called
    };

    struct State {
        explicit State(relayo::MainContext mainContext) : context(std::move(mainContext)) {}

        Answer answerFor(const std::string& route) {
            if (auto found = scripts.find(route); found != scripts.end() && !found->second.empty()) {
                Answer answer = std::move(found->second.front());
                found->second.pop_front();
                return answer;
            }
            if (auto found = standing.find(route); found != standing.end()) return found->second;
            return Answer::refusal(404, "route_not_found");
        }

        void complete(std::size_t request, const Answer& answer) {
            Completion completion = std::exchange(pending[request].completion, nullptr);
            requests[request].answered = !answer.failure;
            if (answer.failure) {
                completion(relayo::TransportFailure{*answer.failure, "no answer"});
            } else {
                relayo::HTTPHeaders headers{{"content-type", "application/json"}};
                headers.insert(headers.end(), answer.headers.begin(), answer.headers.end());
                completion(relayo::HTTPResponse{answer.status, std::move(headers), answer.body});
            }
        }

        relayo::MainContext context;
        std::map<std::string, std::deque<Answer>> scripts;
        std::map<std::string, Answer> standing;
        std::vector<Request> requests;
        std::vector<Pending> pending;
    };

    std::shared_ptr<State> state_;
};

}  // namespace testing_support
