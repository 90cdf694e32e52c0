#include "PlumeoMenu/Updates/HTTPSFetch.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace plumeo {
namespace {

// libcurl's global state is set up once for the whole process and never
// torn down: fetches may run on any thread at any time.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("libcurl could not be initialised");
    });
}

struct EasyHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// The body as it comes, refused as soon as it would pass the cap.
struct Download {
    std::size_t maxBytes = 0;
    std::string body;
    bool tooLarge = false;
};

std::size_t receive(char* bytes, std::size_t size, std::size_t count, void* context) {
    auto& download = *static_cast<Download*>(context);
    const std::size_t length = size * count;
    if (length > download.maxBytes - download.body.size()) {
        download.tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    download.body.append(bytes, length);
    return length;
}

Fetched problem(std::string sentence) { return Fetched{std::nullopt, std::move(sentence)}; }

// A sentence followed by libcurl's own detail, where that says more.
Fetched problem(const std::string& sentence, const char* detail) {
    if (detail[0] == '\0') return problem(sentence + ".");
    return problem(sentence + ": " + detail + ".");
}

Fetched problemOf(CURLcode code, const Download& download, const char* detail) {
    if (download.tooLarge) return problem("The download is larger than allowed.");
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return problem("The update address is not an https address.");
        case CURLE_URL_MALFORMAT:
            return problem("The update address is not a valid address.");
        case CURLE_FILESIZE_EXCEEDED:
            return problem("The download is larger than allowed.");
        case CURLE_OPERATION_TIMEDOUT:
            return problem("The update server did not answer in time.");
        case CURLE_COULDNT_RESOLVE_HOST:
            return problem("The update server's name could not be found.");
        case CURLE_COULDNT_CONNECT:
            return problem("The update server could not be reached.");
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CONNECT_ERROR:
            return problem("The update server's certificate could not be checked", detail);
        default:
            return problem("The download failed", detail);
    }
}

template <typename Value>
void set(CURL* handle, CURLoption option, Value value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK)
        throw std::runtime_error("libcurl refused a fetch option");
}

long milliseconds(std::chrono::seconds duration) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

Fetched fetchHTTPS(const std::string& url, const FetchOptions& options) {
    initialiseCurlOnce();
    const std::unique_ptr<CURL, EasyHandleDeleter> easy(curl_easy_init());
    if (!easy) throw std::runtime_error("libcurl could not make a handle");
    CURL* handle = easy.get();

    Download download{options.maxBytes, {}, false};
    char detail[CURL_ERROR_SIZE] = "";
    set(handle, CURLOPT_URL, url.c_str());
    // Neither the address nor a redirect may lead anywhere but https; a
    // redirect is not followed at all, so the download comes from exactly
    // the address that was checked against the feed's site.
    set(handle, CURLOPT_PROTOCOLS_STR, "https");
    set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(handle, CURLOPT_FOLLOWLOCATION, 0L);
    set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.caFile) set(handle, CURLOPT_CAINFO, options.caFile->c_str());
    set(handle, CURLOPT_USERAGENT, options.userAgent.c_str());
    set(handle, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(options.connectWithin));
    set(handle, CURLOPT_TIMEOUT_MS, milliseconds(options.finishWithin));
    // Refused at once when the server announces more than the cap; the
    // write callback holds the cap when it does not say.
    set(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBytes));
    set(handle, CURLOPT_WRITEFUNCTION, receive);
    set(handle, CURLOPT_WRITEDATA, &download);
    set(handle, CURLOPT_ERRORBUFFER, detail);
    // Time-outs must not use signals: fetches run on threads of a GUI app.
    set(handle, CURLOPT_NOSIGNAL, 1L);

    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) return problemOf(code, download, detail);

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) return Fetched{std::move(download.body), {}};
    if (status >= 300 && status < 400) return problem("The update server sent the download elsewhere.");
    return problem("The update server did not send the file (status " + std::to_string(status) + ").");
}

}  // namespace plumeo
