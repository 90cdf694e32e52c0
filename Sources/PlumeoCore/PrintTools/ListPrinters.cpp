#include "PlumeoCore/PrintTools/ListPrinters.hpp"

#include "Platform/NumberFormat.hpp"
#include "Platform/Unicode.hpp"
#include "PlumeoCore/Conversation/Tool.hpp"
#include "RelayoCore/Printing/PrintSystem.hpp"

#include <cmath>
#include <limits>

namespace plumeo {

namespace {

double millimetres(long long hundredths) { return static_cast<double>(hundredths) / 100; }

// Whether a is at most b in whole hundredths of a millimetre. Two sizes too
// large for their hundredths to be finite are compared as they are.
bool atMost(double a, double b) {
    const double wholeA = hundredths(a);
    const double wholeB = hundredths(b);
    if (std::isinf(wholeA) && wholeA == wholeB) return a <= b;
    return wholeA <= wholeB;
}

// A difference in whole hundredths of a millimetre as an integer. One too
// large for a 64-bit integer becomes the largest one of its sign (the same
// magnitude either way, so that its absolute value exists): the only thing
// read from a distance is how it compares with a tolerance of a few
// millimetres, and that comes out the same. A difference that is not a
// number (only sides that are not finite give one) counts as the largest,
// so that such a size fits nothing.
long long saturatedHundredths(double millimetres) {
    constexpr long long largest = std::numeric_limits<long long>::max();
    constexpr double beyond = 9223372036854775808.0;  // 2^63, the first double past the largest
    const double whole = hundredths(millimetres);
    if (std::isnan(whole) || whole >= beyond) return largest;
    if (whole <= -beyond) return -largest;
    return static_cast<long long>(whole);
}

const char* const listPrintersDescription =
    "List the printers added to this computer's print system. For each printer: whether it "
    "is the default, whether it can print right now (and what is wrong when it cannot), the papers it supports "
    "with their sizes in millimetres, the range of custom sizes it accepts, and whether it can print on both "
    "sides.";

}  // namespace

double hundredths(double millimetres) { return std::round(millimetres * 100); }

double roundedToHundredths(double millimetres) {
    // Hundredths that overflow belong to sizes far beyond 2^53 hundredths,
    // which are whole hundredths already.
    const double whole = hundredths(millimetres);
    return std::isfinite(whole) ? whole / 100 : millimetres;
}

std::string Printer::Size::text() const {
    return platform::formatG(roundedToHundredths(width)) + " × " + platform::formatG(roundedToHundredths(height)) +
           " mm";
}

Printer::Size::Distance Printer::Size::distance(const Size& to) const {
    return {saturatedHundredths(to.shorterSide() - shorterSide()),
            saturatedHundredths(to.longerSide() - longerSide())};
}

bool Printer::Limits::contains(double value) const { return atMost(min, value) && atMost(value, max); }

JSONValue Printer::Size::json() const { return JSONValue::object({{"width", width}, {"height", height}}); }

JSONValue Printer::Paper::json() const {
    JSONValue::Object members{{"name", name}};
    if (sizeMm) members["sizeMm"] = sizeMm->json();
    return members;
}

JSONValue Printer::Limits::json() const { return JSONValue::object({{"min", min}, {"max", max}}); }

JSONValue Printer::CustomSize::json() const {
    return JSONValue::object({{"width", width.json()}, {"height", height.json()}});
}

JSONValue Printer::Status::json() const {
    if (!problem) return JSONValue::object({{"canPrintNow", true}});
    return JSONValue::object({{"canPrintNow", false}, {"problem", *problem}});
}

JSONValue Printer::json() const {
    JSONValue::Array paperList;
    for (const auto& paper : papers) paperList.push_back(paper.json());
    JSONValue::Object members{
        {"queue", queue},
        {"name", name},
        {"isDefault", isDefault},
        {"status", status.json()},
        {"papers", std::move(paperList)},
        {"canPrintBothSides", canPrintBothSides},
    };
    if (customSizeMm) members["customSizeMm"] = customSizeMm->json();
    return members;
}

Printer Printer::from(const relayo::CUPSQueue& queue, bool isDefault, const std::optional<std::string>& problem,
                      bool canPrintBothSides) {
    Printer printer;
    printer.queue = queue.name;
    const auto description = queue.info ? platform::trimmed(*queue.info) : std::string_view{};
    printer.name = description.empty() ? queue.name : std::string(description);
    printer.isDefault = isDefault;
    printer.status = problem ? Status::cannotPrint(*problem) : Status::ready();
    for (const auto& media : queue.media) {
        Paper paper{media.name, std::nullopt};
        if (media.size) paper.sizeMm = Size{millimetres(media.size->width), millimetres(media.size->length)};
        printer.papers.push_back(std::move(paper));
    }
    if (queue.customSizes) {
        const auto& range = *queue.customSizes;
        printer.customSizeMm = CustomSize{{millimetres(range.width.lower), millimetres(range.width.upper)},
                                          {millimetres(range.length.lower), millimetres(range.length.upper)}};
    }
    printer.canPrintBothSides = canPrintBothSides;
    return printer;
}

std::optional<std::vector<Printer>> Printer::installed(PlumeoSystem& system) try {
    const auto queues = system.listedQueues();
    if (!queues) return std::nullopt;
    const auto defaultQueue = system.defaultQueue();
    std::vector<Printer> printers;
    printers.reserve(queues->size());
    for (const auto& [queue, problem, bothSides] : *queues) {
        const bool isDefault = defaultQueue && *defaultQueue == queue.name;
        printers.push_back(from(queue, isDefault, problem, bothSides));
    }
    return printers;
} catch (const relayo::CUPSUnavailable&) {
    // The scheduler stopped answering partway: what was read so far may be
    // wrong for the printers it did not answer about.
    return std::nullopt;
}

Tool Tool::listPrinters(std::shared_ptr<PlumeoSystem> from) {
    return Tool::make<NoArguments>(
        ToolName::listPrinters, listPrintersDescription, ToolEffect::readOnly,
        JSONValue::object({{"type", "object"}, {"properties", JSONValue::Object{}}}),
        [system = std::move(from)](const NoArguments&, const ToolContext&) {
            const auto printers = Printer::installed(*system);
            if (!printers) return ToolReply{"The print system did not answer. Try again in a moment.", true};
            JSONValue::Array list;
            for (const auto& printer : *printers) list.push_back(printer.json());
            return ToolReply::json(JSONValue::object({{"printers", std::move(list)}}));
        });
}

}  // namespace plumeo
