/*
 * Carries page boxes and shrunk-copy results between two processes as lines of JSON. The encoders
 * write one compact object a line; the decoders split a reply with nextLine, parse each line
 * without exceptions and give up at the first thing that does not fit. In decodePages the head
 * line's count says how many page lines must follow, with nothing after them.
 */
#include "Platform/PDFReaderReply.hpp"

#include <nlohmann/json.hpp>

namespace platform::pdf_reader_reply {

namespace {

using nlohmann::json;

json boxJSON(const std::optional<PDFBox>& box) {
    if (!box) return nullptr;
    return json::array({box->left, box->bottom, box->right, box->top});
}

// Nothing in `box` for null; false for anything but null or four numbers.
bool decodeBox(const json& value, std::optional<PDFBox>& box) {
    if (value.is_null()) return true;
    if (!value.is_array() || value.size() != 4) return false;
    for (const json& number : value) {
        if (!number.is_number()) return false;
    }
    box = PDFBox{value[0].get<double>(), value[1].get<double>(), value[2].get<double>(), value[3].get<double>()};
    return true;
}

std::optional<PDFPage> decodePage(std::string_view line) {
    // With exceptions off, a line that is not JSON gives a discarded value, which is no object and
    // so fails the next check.
    const json page = json::parse(line, nullptr, false);
    // A size of three with these three names present rules out any other member. The lookups below
    // rely on it: operator[] on a const json needs the key to exist.
    if (!page.is_object() || page.size() != 3 || !page.contains("mediaBox") || !page.contains("cropBox") ||
        !page.contains("rotate")) {
        return std::nullopt;
    }
    PDFPage decoded;
    if (!decodeBox(page["mediaBox"], decoded.mediaBox) || !decodeBox(page["cropBox"], decoded.cropBox)) {
        return std::nullopt;
    }
    const json& rotate = page["rotate"];
    if (rotate.is_number()) {
        decoded.rotate = rotate.get<double>();
    } else if (!rotate.is_null()) {
        return std::nullopt;
    }
    return decoded;
}

// The next line of the reply without its line feed; nothing when no whole
// line is left.
std::optional<std::string_view> nextLine(std::string_view& reply) {
    // The view is cut in place: "a\nb" gives "a", then nothing, with "b" left in `reply`.
    const std::size_t end = reply.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = reply.substr(0, end);
    reply.remove_prefix(end + 1);
    return line;
}

}  // namespace

std::string encodePages(const std::vector<PDFPage>& pages) {
    // An empty list gives {"pages":0}, which decodePages refuses.
    std::string reply = json{{"pages", pages.size()}}.dump() + "\n";
    for (const PDFPage& page : pages) {
        // A rotation too large for a double is none (JSON has no infinity).
        json rotate = page.rotate ? json(*page.rotate) : json(nullptr);
        reply += json{{"mediaBox", boxJSON(page.mediaBox)}, {"cropBox", boxJSON(page.cropBox)}, {"rotate", rotate}}
                     .dump() +
                 "\n";
    }
    return reply;
}

std::optional<std::vector<PDFPage>> decodePages(std::string_view reply) {
    const std::optional<std::string_view> first = nextLine(reply);
    if (!first) return std::nullopt;
    const json head = json::parse(*first, nullptr, false);
    if (!head.is_object() || head.size() != 1 || !head.contains("pages") || !head["pages"].is_number_unsigned()) {
        return std::nullopt;
    }
    const auto count = head["pages"].get<std::uint64_t>();
    if (count == 0) return std::nullopt;
    std::vector<PDFPage> pages;
    // Nothing is reserved for the count, which is only the reply's word: a head of 1000000
    // followed by two page lines ends at the third pass.
    for (std::uint64_t index = 0; index < count; ++index) {
        const std::optional<std::string_view> line = nextLine(reply);
        if (!line) return std::nullopt;
        std::optional<PDFPage> page = decodePage(*line);
        if (!page) return std::nullopt;
        pages.push_back(*page);
    }
    if (!reply.empty()) return std::nullopt;
    return pages;
}

std::string encodeShrunkCopy(const ShrunkCopy& copy) {
    if (copy.written) return std::string(written);
    return json{{"written", false}, {"writeError", copy.writeError}}.dump() + "\n";
}

ShrunkCopy decodeShrunkCopy(std::string_view reply) {
    // Compared byte for byte, so a success line that lost its line feed counts as not written.
    if (reply == written) return {true, 0};
    std::string_view rest = reply;
    const std::optional<std::string_view> line = nextLine(rest);
    if (!line || !rest.empty()) return {};
    const json answer = json::parse(*line, nullptr, false);
    if (!answer.is_object() || answer.size() != 2 || !answer.contains("written") ||
        answer.at("written") != json(false) || !answer.contains("writeError") ||
        !answer.at("writeError").is_number_unsigned()) {
        return {};
    }
    const auto error = answer.at("writeError").get<std::uint64_t>();
    // The upper bound also keeps the cast to int exact: 28 comes back as {false, 28}, 5000 as
    // {false, 0}.
    if (error == 0 || error > 4095) return {};
    return {false, static_cast<int>(error)};
}

}  // namespace platform::pdf_reader_reply
