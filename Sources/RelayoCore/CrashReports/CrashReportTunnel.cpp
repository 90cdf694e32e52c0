#include "RelayoCore/CrashReports/CrashReportTunnel.hpp"

#include "RelayoCore/Agent.hpp"
#include "RelayoCore/Runtime/Spawn.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

namespace relayo {

namespace {

// A crash client's stream is read in pieces of at most this size.
constexpr std::size_t chunkSize = 65'536;

// Every byte up to the end the reader reports; nothing when a read failed,
// so that a body cut short is never taken for the whole envelope.
std::optional<std::string> readToEnd(const CrashReportUpload::Reader& read) {
    std::string envelope;
    std::vector<char> buffer(chunkSize);
    for (;;) {
        const std::optional<std::size_t> count = read(buffer);
        if (!count || *count > buffer.size()) return std::nullopt;
        if (*count == 0) return envelope;
        envelope.append(buffer.data(), *count);
    }
}

Task<CrashReportDelivery> deliverThrough(std::weak_ptr<Agent> weakAgent, RelayoAPI api, std::string envelope,
                                         std::optional<std::string> contentEncoding) {
    const std::shared_ptr<Agent> agent = weakAgent.lock();
    if (!agent) co_return CrashReportDelivery::tryLater;
    auto delivery =
        crash_reports::deliver(std::move(envelope), std::move(contentEncoding), *agent, api, agent->clock().wall());
    const CrashReportDelivery delivered = co_await delivery;
    co_return delivered;
}

}  // namespace

// One upload from its start to its answer. The completion is called under
// the lock, so that a stop that has returned is never followed by a call;
// the lock is recursive for a completion that stops its own upload.
struct CrashReportTunnel::Upload {
    explicit Upload(Completion told) : completion(std::move(told)) {}

    void answer(CrashReportDelivery delivery) {
        const std::lock_guard lock(mutex);
        if (!completion) return;
        const Completion told = std::exchange(completion, nullptr);
        if (delivery == CrashReportDelivery::done) {
            told(CrashReportResponse{});
        } else {
            told(CrashReportNotConnected{});
        }
    }

    std::recursive_mutex mutex;
    Completion completion;  // empty once told, or stopped
    // Where the delivery runs, when it was handed on; set before the
    // handle is given out.
    std::optional<MainContext> context;
    TaskHandle delivery;  // used on the context only
};

void CrashReportTunnel::Handle::stop() const {
    const std::lock_guard lock(upload_->mutex);
    upload_->completion = nullptr;
    if (upload_->context) upload_->context->post([upload = upload_] { upload->delivery.cancel(); });
}

void CrashReportTunnel::install(MainContext context, Delivery deliver) {
    const std::lock_guard lock(mutex_);
    installed_.emplace(Installed{std::move(context), std::move(deliver)});
}

CrashReportTunnel::Handle CrashReportTunnel::start(CrashReportUpload request, Completion completion) {
    if (!canHandle(request.url))
        throw std::invalid_argument("The crash-report tunnel takes only uploads to its placeholder host.");
    auto upload = std::make_shared<Upload>(std::move(completion));
    std::optional<std::string> envelope;
    if (auto* bytes = std::get_if<std::string>(&request.body)) {
        envelope = std::move(*bytes);
    } else {
        envelope = readToEnd(std::get<CrashReportUpload::Reader>(request.body));
    }
    std::optional<Installed> installed;
    {
        const std::lock_guard lock(mutex_);
        installed = installed_;
    }
    if (!envelope || !installed) {
        upload->answer(CrashReportDelivery::tryLater);
        return Handle(upload);
    }
    upload->context = installed->context;
    installed->context.post([upload, context = installed->context, deliver = std::move(installed->deliver),
                             envelope = std::move(*envelope),
                             contentEncoding = std::move(request.contentEncoding)]() mutable {
        {
            const std::lock_guard lock(upload->mutex);
            if (!upload->completion) return;
        }
        upload->delivery =
            spawn(context, deliverAndAnswer(upload, deliver(std::move(envelope), std::move(contentEncoding))));
    });
    return Handle(upload);
}

Task<> CrashReportTunnel::deliverAndAnswer(std::shared_ptr<Upload> upload, Task<CrashReportDelivery> delivery) {
    CrashReportDelivery delivered = CrashReportDelivery::tryLater;
    try {
        delivered = co_await delivery;
    } catch (...) {
        delivered = crashReportDelivery(std::current_exception());
    }
    upload->answer(delivered);
}

CrashReportTunnel& crash_reports::session(const std::shared_ptr<Agent>& agent, RelayoAPI api) {
    // Never destroyed: a crash client's thread may still start an upload
    // while the process ends.
    static CrashReportTunnel& tunnel = *new CrashReportTunnel();
    tunnel.install(agent->context(),
                   [weakAgent = std::weak_ptr<Agent>(agent), api](std::string envelope,
                                                                  std::optional<std::string> contentEncoding) {
                       return deliverThrough(weakAgent, api, std::move(envelope), std::move(contentEncoding));
                   });
    return tunnel;
}

}  // namespace relayo
