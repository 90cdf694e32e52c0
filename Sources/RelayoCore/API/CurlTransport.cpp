#include "RelayoCore/API/CurlTransport.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

namespace relayo {
namespace {

// libcurl's global state is set up once, before the first transport's
// thread starts, and kept for the life of the process.
void initialiseLibcurl() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("libcurl could not be initialised");
    });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct URLDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Bytes that would end a header line early, or the header block itself.
bool breaksLines(const std::string& text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

bool sameName(const std::string& left, const char* right) { return ::strcasecmp(left.c_str(), right) == 0; }

// Whether the host, as libcurl's address parser gives it, is this machine.
bool isLoopback(const std::string& host) {
    if (sameName(host, "localhost")) return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

std::string partOf(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return {};
    std::string value(text);
    curl_free(text);
    return value;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Collects the answer's header lines; each status line starts them afresh,
// so an interim "100 Continue" leaves nothing behind.
std::size_t receiveHeader(char* bytes, std::size_t size, std::size_t count, void* context) {
    auto& headers = *static_cast<HTTPHeaders*>(context);
    const std::size_t length = size * count;
    const std::string_view line(bytes, length);
    if (line.starts_with("HTTP/")) {
        headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        headers.push_back({std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1)))});
    }
    return length;
}

// Parses the address into the handle; why it must not be sent to, if so.
std::optional<std::string> parsedAddress(CURLU* url, const std::string& address) {
    if (curl_url_set(url, CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        return "The request's address is not a valid address: " + address;
    const std::string scheme = partOf(url, CURLUPART_SCHEME);
    if (scheme != "https" && !(scheme == "http" && isLoopback(partOf(url, CURLUPART_HOST))))
        return "Only https addresses are allowed (plain http only to this machine): " + address;
    return std::nullopt;
}

TransportFailure invalid(std::string message) { return {TransportFailure::Kind::invalidRequest, std::move(message)}; }

TransportFailure cancelledFailure() { return {TransportFailure::Kind::cancelled, "The request was cancelled."}; }

// One request on its way, owned by the transport's thread once started.
struct Transfer {
    Transport::RequestID id = 0;
    HTTPRequest request;
    Transport::Completion completion;

    // libcurl reads these while the transfer runs: declared before the easy
    // handle, they outlive it.
    std::unique_ptr<CURLU, URLDeleter> url;
    std::unique_ptr<curl_slist, ListDeleter> headerLines;
    char detail[CURL_ERROR_SIZE] = "";
    HTTPResponse response;
    std::unique_ptr<CURL, EasyDeleter> easy;
    // The answer's body outgrew the request's limit.
    bool tooLarge = false;

    void finish(TransportResult result) { completion(std::move(result)); }
};

// Takes the answer's body up to the request's limit. Bytes beyond it end
// the transfer: libcurl fails a transfer whose bytes were not all taken,
// and closes its connection rather than read the rest.
std::size_t receiveBody(char* bytes, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    if (length > transfer.request.answerLimit - transfer.response.body.size()) {
        transfer.tooLarge = true;
        return 0;
    }
    transfer.response.body.append(bytes, length);
    return length;
}

// The header lines handed to libcurl: the request's own in their order,
// and empty removals of what libcurl would add by itself, so that the
// server reads exactly the request's headers besides Host and
// Content-Length.
curl_slist* headerLinesOf(const HTTPRequest& request) {
    curl_slist* lines = nullptr;
    const auto add = [&lines](const std::string& line) {
        curl_slist* longer = curl_slist_append(lines, line.c_str());
        if (!longer) throw std::bad_alloc();
        lines = longer;
    };
    try {
        const auto given = [&request](const char* name) {
            for (const auto& header : request.headers)
                if (sameName(header.name, name)) return true;
            return false;
        };
        // "name;" is how libcurl sends a header with an empty value: "name:"
        // alone would remove the header instead.
        for (const auto& header : request.headers)
            add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
        if (!given("accept")) add("Accept:");
        if (!given("content-type")) add("Content-Type:");
        // A server that does not answer "100 Continue" would otherwise cost
        // a second on every large body.
        if (!given("expect")) add("Expect:");
    } catch (...) {
        curl_slist_free_all(lines);
        throw;
    }
    return lines;
}

// Checks the request and makes its easy handle; a failure when it must
// not be sent.
std::optional<TransportFailure> prepare(Transfer& transfer, const CurlTransport::Options& options) {
    const HTTPRequest& request = transfer.request;
    for (const auto& header : request.headers)
        if (breaksLines(header.name) || breaksLines(header.value))
            return invalid("A request header holds a carriage return, a line feed or a NUL byte.");

    transfer.url.reset(curl_url());
    if (!transfer.url) throw std::bad_alloc();
    if (auto refusal = parsedAddress(transfer.url.get(), request.url)) return invalid(std::move(*refusal));
    const std::string scheme = partOf(transfer.url.get(), CURLUPART_SCHEME);
    const bool loopback = isLoopback(partOf(transfer.url.get(), CURLUPART_HOST));

    transfer.headerLines.reset(headerLinesOf(request));
    transfer.easy.reset(curl_easy_init());
    if (!transfer.easy) throw std::runtime_error("libcurl could not make a handle");
    CURL* easy = transfer.easy.get();

    bool set = true;
    const auto option = [&set, easy](CURLoption which, auto value) {
        set = set && curl_easy_setopt(easy, which, value) == CURLE_OK;
    };
    option(CURLOPT_CURLU, transfer.url.get());
    option(CURLOPT_PROTOCOLS_STR, scheme.c_str());
    option(CURLOPT_FOLLOWLOCATION, 0L);
    option(CURLOPT_SSL_VERIFYPEER, 1L);
    option(CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.caFile) option(CURLOPT_CAINFO, options.caFile->c_str());
    if (loopback) option(CURLOPT_NOPROXY, "*");
    // Time-outs must not use signals: the transport runs on a thread of a
    // host application.
    option(CURLOPT_NOSIGNAL, 1L);
    option(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout.count())));
    if (request.method == "GET" && request.body.empty()) {
        option(CURLOPT_HTTPGET, 1L);
    } else {
        option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        option(CURLOPT_POSTFIELDS, request.body.data());
        option(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    option(CURLOPT_HTTPHEADER, transfer.headerLines.get());
    option(CURLOPT_HEADERFUNCTION, receiveHeader);
    option(CURLOPT_HEADERDATA, &transfer.response.headers);
    option(CURLOPT_WRITEFUNCTION, receiveBody);
    option(CURLOPT_WRITEDATA, &transfer);
    // An answer whose announced length is over the limit ends before its
    // body is read.
    option(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(
                                          request.answerLimit, std::numeric_limits<curl_off_t>::max())));
    option(CURLOPT_ERRORBUFFER, transfer.detail);
    option(CURLOPT_PRIVATE, &transfer);
    if (!set) return TransportFailure{TransportFailure::Kind::unreachable, "libcurl refused a request option."};
    return std::nullopt;
}

TransportResult resultOf(Transfer& transfer, CURLcode code) {
    if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        return TransportFailure{TransportFailure::Kind::tooLarge,
                                "The answer was longer than the " + std::to_string(transfer.request.answerLimit) +
                                    " bytes the request takes."};
    }
    if (code != CURLE_OK) {
        std::string message = curl_easy_strerror(code);
        if (transfer.detail[0] != '\0') message += std::string(": ") + transfer.detail;
        return TransportFailure{TransportFailure::Kind::unreachable, message};
    }
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
}

}  // namespace

struct CurlTransport::Engine {
    explicit Engine(Options given) : options(std::move(given)) {
        initialiseLibcurl();
        multi = curl_multi_init();
        if (!multi) throw std::runtime_error("libcurl could not make a multi handle");
        thread = std::thread([this] { run(); });
    }

    ~Engine() {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        thread.join();
        curl_multi_cleanup(multi);
    }

    void run();
    void stop();
    void remove(Transfer& transfer) { curl_multi_remove_handle(multi, transfer.easy.get()); }

    const Options options;
    CURLM* multi = nullptr;

    std::mutex mutex;  // guards what other threads hand over
    RequestID lastID = 0;
    std::vector<std::unique_ptr<Transfer>> started;
    std::vector<RequestID> cancelled;
    bool stopping = false;

    std::map<RequestID, std::unique_ptr<Transfer>> running;  // the transport's thread only
    std::thread thread;
};

void CurlTransport::Engine::run() {
    for (;;) {
        std::vector<std::unique_ptr<Transfer>> newcomers;
        std::vector<RequestID> cancels;
        bool stop = false;
        {
            const std::lock_guard lock(mutex);
            newcomers.swap(started);
            cancels.swap(cancelled);
            stop = stopping;
        }
        for (auto& transfer : newcomers) {
            if (auto failure = prepare(*transfer, options)) {
                transfer->finish(std::move(*failure));
                continue;
            }
            curl_multi_add_handle(multi, transfer->easy.get());
            const RequestID id = transfer->id;
            running.emplace(id, std::move(transfer));
        }
        for (const RequestID id : cancels) {
            const auto found = running.find(id);
            if (found == running.end()) continue;  // already completed
            // Taking a transfer off the multi handle midway closes its connection.
            auto transfer = std::move(found->second);
            running.erase(found);
            remove(*transfer);
            transfer->finish(cancelledFailure());
        }
        if (stop) return this->stop();

        int active = 0;
        curl_multi_perform(multi, &active);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            char* data = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &data);
            const auto* done = reinterpret_cast<const Transfer*>(data);
            const CURLcode code = message->data.result;
            auto transfer = std::move(running.at(done->id));
            running.erase(done->id);
            remove(*transfer);
            transfer->finish(resultOf(*transfer, code));
        }
        // Waits for the sockets, libcurl's own timers (time-outs among
        // them) or a wakeup from start, cancel or the destructor.
        curl_multi_poll(multi, nullptr, 0, 3'600'000, nullptr);
    }
}

// Ends every request in flight, and any started meanwhile by a completion.
void CurlTransport::Engine::stop() {
    for (auto& [id, transfer] : running) {
        remove(*transfer);
        transfer->finish(cancelledFailure());
    }
    running.clear();
    for (;;) {
        std::vector<std::unique_ptr<Transfer>> newcomers;
        {
            const std::lock_guard lock(mutex);
            newcomers.swap(started);
        }
        if (newcomers.empty()) return;
        for (auto& transfer : newcomers) transfer->finish(cancelledFailure());
    }
}

CurlTransport::CurlTransport(Options options) : engine_(std::make_unique<Engine>(std::move(options))) {}

CurlTransport::~CurlTransport() = default;

std::optional<std::string> CurlTransport::refusedAddress(const std::string& url) {
    const std::unique_ptr<CURLU, URLDeleter> parsed(curl_url());
    if (!parsed) throw std::bad_alloc();
    return parsedAddress(parsed.get(), url);
}

Transport::RequestID CurlTransport::start(HTTPRequest request, Completion completion) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->completion = std::move(completion);
    RequestID id = 0;
    {
        const std::lock_guard lock(engine_->mutex);
        id = ++engine_->lastID;
        transfer->id = id;
        engine_->started.push_back(std::move(transfer));
    }
    curl_multi_wakeup(engine_->multi);
    return id;
}

void CurlTransport::cancel(RequestID request) {
    {
        const std::lock_guard lock(engine_->mutex);
        engine_->cancelled.push_back(request);
    }
    curl_multi_wakeup(engine_->multi);
}

}  // namespace relayo
