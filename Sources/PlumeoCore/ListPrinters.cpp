/*
 * Turns what the print system reports about its queues into Printer values, and those into the
 * JSON that the list_printers tool answers with. Printer::installed collects the facts,
 * Printer::from joins them for one queue, and the json methods write them out. Sizes arrive in
 * hundredths of a millimetre and are held as millimetres in doubles; comparisons go back to whole
 * hundredths, so tiny floating-point differences do not count.
 */
#include "PlumeoCore/ListPrinters.hpp"

#include "Platform/NumberFormat.hpp"
#include "Platform/Unicode.hpp"
#include "PlumeoCore/Tool.hpp"

#include <cmath>

namespace plumeo {

namespace {

double millimetres(long long hundredths) { return static_cast<double>(hundredths) / 100; }

const char* const listPrintersDescription =
    "List the printers added to this Mac in System Settings > Printers & Scanners. For each printer: whether it "
    "is the default, whether it can print right now (and what is wrong when it cannot), the papers it supports "
    "with their sizes in millimetres, the range of custom sizes it accepts, and whether it can print on both "
    "sides.";

}  // namespace

// Rounds instead of cutting off, so 215.9 gives 21590 even if the product lands just below it.
long long hundredths(double millimetres) { return std::llround(millimetres * 100); }

std::string Printer::Size::text() const {
    // Brings a side to two decimals before it is formatted: 209.996 becomes 210.
    const auto rounded = [](double side) { return static_cast<double>(hundredths(side)) / 100; };
    return platform::formatG(rounded(width)) + " × " + platform::formatG(rounded(height)) + " mm";
}

Printer::Size::Distance Printer::Size::distance(const Size& to) const {
    // Pairs shorter with shorter and longer with longer side, so turning a sheet makes no
    // difference. The result is signed and in hundredths: from 210 × 297 to 216 × 279 it is 600
    // and -1800.
    return {std::llround((to.shorterSide() - shorterSide()) * 100), std::llround((to.longerSide() - longerSide()) * 100)};
}

bool Printer::Limits::contains(double value) const {
    // Both ends belong to the range, and 210.004 still fits a maximum of 210 because both round to
    // 21000.
    return hundredths(min) <= hundredths(value) && hundredths(value) <= hundredths(max);
}

JSONValue Printer::Size::json() const { return JSONValue::object({{"width", width}, {"height", height}}); }

JSONValue Printer::Paper::json() const {
    JSONValue::Object members{{"name", name}};
    // A paper of unknown size is listed without this member, not with a null.
    if (sizeMm) members["sizeMm"] = sizeMm->json();
    return members;
}

JSONValue Printer::Limits::json() const { return JSONValue::object({{"min", min}, {"max", max}}); }

JSONValue Printer::CustomSize::json() const {
    return JSONValue::object({{"width", width.json()}, {"height", height.json()}});
}

JSONValue Printer::Status::json() const {
    // The presence of a problem alone decides canPrintNow, so the two members cannot contradict
    // each other.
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
    // A missing or blank description falls back to the queue's own name.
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
        // The queue's length becomes the height here. A width range of 7620 to 21590 turns into
        // 76.2 to 215.9 mm.
        printer.customSizeMm = CustomSize{{millimetres(range.width.lower), millimetres(range.width.upper)},
                                          {millimetres(range.length.lower), millimetres(range.length.upper)}};
    }
    printer.canPrintBothSides = canPrintBothSides;
    return printer;
}

std::optional<std::vector<Printer>> Printer::installed(PlumeoSystem& system) {
    const auto queues = system.installedQueues();
    // Nothing means that the system gave no answer, while an empty list means that there are no
    // printers; the tool reports the first as an error and the second as a successful empty list.
    if (!queues) return std::nullopt;
    const auto defaultQueue = system.defaultQueue();
    std::vector<Printer> printers;
    printers.reserve(queues->size());
    for (const auto& queue : *queues) {
        // Without a default queue, no printer is marked as the default.
        const bool isDefault = defaultQueue && *defaultQueue == queue.name;
        const auto problem = system.printerProblem(queue.name);
        const bool bothSides = system.printsBothSides(queue.name);
        printers.push_back(from(queue, isDefault, problem, bothSides));
    }
    return printers;
}

Tool Tool::listPrinters(std::shared_ptr<PlumeoSystem> from) {
    return Tool::make<NoArguments>(
        ToolName::listPrinters, listPrintersDescription, ToolEffect::readOnly,
        JSONValue::object({{"type", "object"}, {"properties", JSONValue::Object{}}}),
        [system = std::move(from)](const NoArguments&, const ToolContext&) {
            // The closure holds a share of the system, which keeps it alive for as long as the
            // tool exists. The queues are asked for anew on every call, so the answer follows
            // printers being added or removed.
            const auto printers = Printer::installed(*system);
            if (!printers) return ToolReply{"The macOS print system did not answer. Try again in a moment.", true};
            JSONValue::Array list;
            for (const auto& printer : *printers) list.push_back(printer.json());
            return ToolReply::json(JSONValue::object({{"printers", std::move(list)}}));
        });
}

}  // namespace plumeo
