#include "PlumeoMenu/Updates/UpdateSource.hpp"

#include "PlumeoMenu/Updates/DevBuild.hpp"
#include "PlumeoMenu/Updates/UpdateSignature.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace plumeo {
namespace {

// Where an address leads: its host, lower-cased, and its port, written or
// the https default.
struct Site {
    std::string host;
    int port = 0;
    bool operator==(const Site&) const = default;
};

struct HTTPSAddress {
    Site site;
    bool hasCredentials = false;  // a user name or a password, even an empty one
};

struct URLDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string result(text);
    curl_free(text);
    return result;
}

// The address when it is an absolute https address with a host; nothing
// for any other text.
std::optional<HTTPSAddress> httpsAddress(const std::string& text) {
    const std::unique_ptr<CURLU, URLDeleter> url(curl_url());
    if (!url) throw std::bad_alloc();
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (part(url.get(), CURLUPART_SCHEME) != "https") return std::nullopt;
    // libcurl also takes "https:/host" and "https:///host" as naming a
    // host; an address names one only right after the two slashes.
    if (text.substr(6, 2) != "//" || text.substr(8, 1) == "/") return std::nullopt;
    auto host = part(url.get(), CURLUPART_HOST);
    const auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!host || host->empty() || !port) return std::nullopt;
    HTTPSAddress address;
    std::transform(host->begin(), host->end(), host->begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    address.site.host = std::move(*host);
    if (std::from_chars(port->data(), port->data() + port->size(), address.site.port).ec != std::errc{}) {
        return std::nullopt;
    }
    address.hasCredentials = part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD);
    return address;
}

}  // namespace

std::optional<UpdateSource> UpdateSource::from(const platform::InfoDictionary& info) {
    const auto key = info.string(publicKeyKey);
    if (!key || !decodePublicKey(*key)) return std::nullopt;
    auto feed = info.string(feedKey);
    if (!feed || !httpsAddress(*feed)) return std::nullopt;
    return UpdateSource{std::move(*feed), DevBuild::from(info).has_value()};
}

bool UpdateSource::trusts(const std::vector<const FeedItem*>& items) const {
    const auto feedAddress = httpsAddress(feed);
    // Whether the address lies on the feed's site, over https, without a
    // user name or password.
    const auto serves = [&](const std::string& address) {
        const auto parsed = httpsAddress(address);
        return feedAddress && parsed && !parsed->hasCredentials && parsed->site == feedAddress->site;
    };
    const auto passes = [&](const auto& self, const FeedItem& item) -> bool {
        const auto file = item.fileURL();
        const auto pages = item.linkedPages();
        const auto deltas = item.deltaItems();
        return file && serves(*file) && std::ranges::all_of(pages, serves) &&
               std::ranges::all_of(deltas, [&](const FeedItem* delta) { return self(self, *delta); });
    };
    return std::ranges::all_of(items, [&](const FeedItem* item) { return passes(passes, *item); });
}

}  // namespace plumeo
