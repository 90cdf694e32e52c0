/*
 * Turns a print request into a plan that can be shown, recorded and sent to CUPS, or into a
 * refusal that says what to do instead. PrintPlan::make settles the copies, the printer and
 * two-sided printing first, and then reads the PDF's page sizes. choosePaper picks the paper for
 * them, and checkPages compares every page with it where its size is known. A finished plan gives
 * its CUPS options and its JSON; a refusal carries the details that its reply puts into words.
 */
#include "PlumeoCore/PrintTools/PrintPlan.hpp"

#include "Platform/NumberFormat.hpp"
#include "Platform/PDFReader.hpp"
#include "PlumeoCore/PrintTools/PDFPages.hpp"
#include "PlumeoCore/PrintTools/PrintLibraries.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace plumeo {

namespace {

// A page more than this much larger than the paper on a side does not fit.
constexpr long long tolerance = 100;  // hundredths of a millimetre

// Tests for the same size, so it limits the difference both ways, while checkPages minds only
// pages that are larger. Letter (215.9 × 279.4 mm) against A4 (210 × 297 mm) differs by 590 and
// 1760 hundredths, far over the 100 allowed.
bool fitsWithin(const Printer::Size::Distance& distance) {
    return std::llabs(distance.shortSide) <= tolerance && std::llabs(distance.longSide) <= tolerance;
}

std::string paperList(const std::vector<Printer::Paper>& papers) {
    if (papers.empty()) return "none";
    std::string list;
    for (const auto& paper : papers) {
        if (!list.empty()) list += ", ";
        list += PrintPlan::Paper::listed(paper).text();
    }
    return list;
}

// A refusal with its details empty. The caller fills in those that reply() uses for that kind;
// pageSize and paper are read there without a check, so noPaperOfThatSize needs the first and
// largerThanThePaper both.
PlanRefusal refusal(PlanRefusal::Kind kind) { return PlanRefusal{kind, {}, {}, {}, {}, {}, {}}; }

// The PWG name of a custom size. The name takes each side in whole
// hundredths of a millimetre as a 32-bit integer; a side beyond that (over
// about 21 km) has no name, and so cannot be a custom size.
std::optional<std::string> customMediaName(const Printer::Size& size) {
    const auto side = [](double millimetres) -> std::optional<int> {
        const double whole = hundredths(millimetres);
        // Written as a negated range test so that NaN, which fails every comparison, is turned
        // away too. Converting a double outside the range of int would be undefined.
        if (!(whole >= std::numeric_limits<int>::min() && whole <= std::numeric_limits<int>::max())) {
            return std::nullopt;
        }
        return static_cast<int>(whole);
    };
    const auto width = side(size.width);
    const auto length = side(size.height);
    const PrintLibraries* libraries = printLibraries();
    char name[128];
    // The sides are tested before they are dereferenced, and the libraries before the call through
    // them. With no name given, libcups makes one from the dimensions; a result of 0 means that it
    // could not.
    if (!width || !length || libraries == nullptr ||
        !libraries->formatSizeName(name, sizeof name, "custom", nullptr, *width, *length, "mm")) {
        return std::nullopt;
    }
    return name;
}

// The paper settled on, with a shrink only when some page is too large for it and shrinking was
// asked for.
struct PaperChoice {
    PrintPlan::Paper paper;
    std::optional<PrintPlan::Shrink> shrink;
};

// Compares every page with a paper of known size: the paper as it is when
// all fit, shrunk when asked for, else the refusal for the first page that
// does not fit.
std::variant<PaperChoice, PlanRefusal> checkPages(const PrintPlan::Paper& paper, const Printer::Size& paperSize,
                                                  const std::vector<Printer::Size>& pages, bool mayShrink) {
    // Short side is compared with short side and long with long, so a page lying sideways fits the
    // same paper. Smaller pages pass: an A5 page on A4 gives negative distances.
    const auto tooLarge = std::find_if(pages.begin(), pages.end(), [&](const Printer::Size& page) {
        const auto distance = paperSize.distance(page);
        return distance.shortSide > tolerance || distance.longSide > tolerance;
    });
    if (tooLarge == pages.end()) return PaperChoice{paper, std::nullopt};
    if (!mayShrink) {
        auto refused = refusal(PlanRefusal::Kind::largerThanThePaper);
        refused.pageSize = *tooLarge;
        refused.paper = paper;
        return refused;
    }
    // One factor serves all pages, the smallest that any side of any page needs. A3 pages on A4
    // give 297/420 = 0.7071 for the long side and 210/297 = 0.7070 for the short one, so the
    // second is taken. At least one page is too large here, which keeps the factor below 1.
    double factor = std::numeric_limits<double>::infinity();
    for (const auto& page : pages) {
        factor = std::min({factor, paperSize.longerSide() / page.longerSide(),
                           paperSize.shorterSide() / page.shorterSide()});
    }
    return PaperChoice{paper, PrintPlan::Shrink{factor, paperSize}};
}

// Needs at least one page, since the first stands for the PDF's size. The papers are searched by
// that page alone; checkPages then looks at the others, so a larger page further on still ends in
// a refusal.
std::variant<PaperChoice, PlanRefusal> choosePaper(const PrintPaper& wish, const std::vector<Printer::Size>& pages,
                                                   const Printer& printer) {
    const Printer::Size& firstPage = pages.front();

    if (wish.kind == PrintPaper::Kind::sameSizeAsThePDF) {
        const Printer::Paper* closest = nullptr;
        long long closestTotal = 0;
        for (const auto& paper : printer.papers) {
            if (!paper.sizeMm) continue;
            const auto distance = paper.sizeMm->distance(firstPage);
            if (!fitsWithin(distance)) continue;
            const long long total = std::llabs(distance.shortSide) + std::llabs(distance.longSide);
            // The smallest sum of both differences wins, and on a tie the paper listed first. A
            // paper 0.5 mm off on both sides scores 100 and loses to one 0.9 mm off on a single
            // side, which scores 90.
            if (closest == nullptr || total < closestTotal) {
                closest = &paper;
                closestTotal = total;
            }
        }
        if (closest != nullptr) return checkPages(PrintPlan::Paper::listed(*closest), *closest->sizeMm, pages, false);

        // A custom size is tried only when no listed paper matches. Width and height are each held
        // to their own limits, without turning the page, and the size must have a name, because
        // media() sends that name to CUPS.
        const auto& limits = printer.customSizeMm;
        if (limits && limits->width.contains(firstPage.width) && limits->height.contains(firstPage.height) &&
            customMediaName(firstPage)) {
            return checkPages(PrintPlan::Paper::custom(firstPage), firstPage, pages, false);
        }
        auto refused = refusal(PlanRefusal::Kind::noPaperOfThatSize);
        refused.pageSize = firstPage;
        refused.printer = printer.name;
        refused.papers = printer.papers;
        refused.limits = limits;
        return refused;
    }

    const auto named = std::find_if(printer.papers.begin(), printer.papers.end(),
                                    [&](const Printer::Paper& paper) { return paper.name == wish.name; });
    if (named == printer.papers.end()) {
        auto refused = refusal(PlanRefusal::Kind::paperNotOnPrinter);
        refused.name = wish.name;
        refused.printer = printer.name;
        refused.papers = printer.papers;
        return refused;
    }
    const bool mayShrink = wish.kind == PrintPaper::Kind::shrunkToFit;
    // Without a size there is nothing to compare the pages with. The paper is then taken as named,
    // its fit unchecked, unless shrinking was asked for, which cannot work out a factor without
    // the size.
    if (!named->sizeMm) {
        if (!mayShrink) return PaperChoice{PrintPlan::Paper::listed(*named), std::nullopt};
        auto refused = refusal(PlanRefusal::Kind::paperOfUnknownSize);
        refused.name = named->name;
        return refused;
    }
    return checkPages(PrintPlan::Paper::listed(*named), *named->sizeMm, pages, mayShrink);
}

}  // namespace

// Nothing for a listed paper whose size the printer does not tell; a custom paper has its size by
// definition.
std::optional<Printer::Size> PrintPlan::Paper::size() const {
    if (const auto* paper = listedPaper()) return paper->sizeMm;
    return std::get<Printer::Size>(value);
}

std::string PrintPlan::Paper::text() const {
    if (const auto* paper = listedPaper()) {
        return paper->sizeMm ? paper->name + " (" + paper->sizeMm->text() + ")" : paper->name;
    }
    return "Custom " + std::get<Printer::Size>(value).text();
}

std::string PrintPlan::Paper::media() const {
    if (const auto* paper = listedPaper()) return paper->name;
    // Planning chooses only custom sizes that have a name; without one the
    // name is empty, as CUPS leaves it for a size it cannot name.
    return customMediaName(std::get<Printer::Size>(value)).value_or("");
}

// A custom paper goes by its readable text here, not by the name that media() gives CUPS.
JSONValue PrintPlan::Paper::json() const {
    if (const auto* paper = listedPaper()) return paper->json();
    return JSONValue::object({{"name", text()}, {"sizeMm", std::get<Printer::Size>(value).json()}});
}

// Rounded to one decimal for showing: 0.70707 becomes 707 and then 70.7. The factor itself keeps
// its full precision.
double PrintPlan::Shrink::percent() const { return std::round(factor * 1000) / 10; }

// Three options each ask for no scaling, so that a default set for the queue does not resize the
// pages. The shrink factor is not among the options: a shrunk plan asks CUPS for no scaling as
// well.
relayo::PrintOptionList PrintPlan::options() const {
    return {
        {"print-scaling", "none"},
        {"scaling", "100"},
        {"fit-to-page", "false"},
        {"media", paper.media()},
        {"copies", std::to_string(copies)},
        {"sides", bothSides ? "two-sided-long-edge" : "one-sided"},
    };
}

JSONValue PrintPlan::json() const {
    JSONValue::Object members{
        {"printer", printer}, {"queue", queue},       {"paper", paper.json()},
        {"pages", pages},     {"copies", copies},     {"bothSides", bothSides},
    };
    // Present only for a shrunk print, so its absence means the PDF's own size.
    if (shrink) members["shrunkToPercent"] = shrink->percent();
    return members;
}

PlanResult PrintPlan::make(const PrintRequest& request, PlumeoSystem& system) {
    return make(request, system, [&] { return PDFPages::read(request.file.path); });
}

// The checks run from the cheapest on, and the PDF is read only once the printer is known to suit
// the request. The first check that fails decides the refusal. The source of the pages is passed
// in, and is called at most once.
PlanResult PrintPlan::make(const PrintRequest& request, PlumeoSystem& system, const PagesSource& read) {
    if (request.copies < 1) return refusal(PlanRefusal::Kind::copiesBelowOne);

    const auto printers = Printer::installed(system);
    // No answer from the print system is kept apart from an empty list, which goes on to end as a
    // missing printer or a missing default.
    if (!printers) return refusal(PlanRefusal::Kind::printSystemSilent);

    const auto chosen = std::find_if(printers->begin(), printers->end(), [&](const Printer& printer) {
        // A requested printer is matched by its queue, not by the name people see. The default
        // counts only when none was requested, so a mistyped queue does not fall back to it.
        return request.printer ? printer.queue == *request.printer : printer.isDefault;
    });
    if (chosen == printers->end()) {
        if (!request.printer) return refusal(PlanRefusal::Kind::noDefaultPrinter);
        auto refused = refusal(PlanRefusal::Kind::printerNotFound);
        refused.name = *request.printer;
        return refused;
    }
    const Printer& printer = *chosen;

    if (request.bothSides && !printer.canPrintBothSides) {
        auto refused = refusal(PlanRefusal::Kind::cannotPrintBothSides);
        refused.printer = printer.name;
        return refused;
    }

    // The sizes must not be empty when there is a result: both choosePaper and the comparison
    // below take the first one.
    const auto pages = read();
    // A PDF read by no reader is not known to be damaged.
    if (!pages) {
        return refusal(platform::pdfReaderFault() ? PlanRefusal::Kind::noPDFReader : PlanRefusal::Kind::unreadablePDF);
    }

    auto choice = choosePaper(request.paper, pages->sizes, printer);
    if (auto* refused = std::get_if<PlanRefusal>(&choice)) return std::move(*refused);
    // These names refer into the choice and are not copies, so moving the paper into the plan
    // empties it there. Its size is therefore taken before the plan is built.
    auto& [paper, shrink] = std::get<PaperChoice>(choice);

    const auto paperSize = paper.size();
    // False for a shrunk print, a paper of unknown size, or one that is merely large enough. A5
    // pages on A4 are printed, but leave this false. Only the first page is compared.
    const bool paperIsThePDFsSize = !shrink && paperSize && fitsWithin(paperSize->distance(pages->sizes.front()));

    return PrintPlan{
        request.file,
        printer.queue,
        printer.name,
        std::move(paper),
        shrink,
        paperIsThePDFsSize,
        static_cast<long long>(pages->count()),
        request.copies,
        request.bothSides,
    };
}

// Gives the caller the reason and, for most kinds, the next step to take. The switch has no
// default, so compilers that check enum switches can point out a kind without a text; the empty
// string after it is reached only by a value outside the cases.
std::string PlanRefusal::reply() const {
    using platform::formatG;
    switch (kind) {
        case Kind::printerNotFound:
            return "There is no printer “" + name +
                   "” on this computer. Nothing was printed. Call list_printers for the printers there are, and name "
                   "one by its queue.";
        case Kind::cannotPrintBothSides:
            return printer + " cannot print on both sides. Nothing was printed. Ask the user whether to print on "
                             "one side.";
        case Kind::noPaperOfThatSize: {
            std::string text = "The PDF's pages are " + pageSize->text() + ", and " + printer +
                               " has no paper of that size";
            // The range is told only when the printer has one for custom sizes; otherwise the
            // sentence ends with the missing paper.
            if (limits) {
                text += ", and the custom sizes it takes (" + formatG(limits->width.min) + " to " +
                        formatG(limits->width.max) + " mm wide, " + formatG(limits->height.min) + " to " +
                        formatG(limits->height.max) + " mm high) do not include it";
            }
            return text + ". Nothing was printed. Its papers: " + paperList(papers) +
                   ". Ask the user whether to shrink the PDF to fit one of them.";
        }
        case Kind::paperNotOnPrinter:
            return printer + " has no paper “" + name + "”. Nothing was printed. Its papers: " + paperList(papers) +
                   ".";
        case Kind::largerThanThePaper:
            return "The PDF has a page of " + pageSize->text() + ", larger than " + paper->text() +
                   ". Nothing was printed. Ask the user whether to shrink the PDF to fit that paper.";
        case Kind::paperOfUnknownSize:
            return "The print system does not tell the size of “" + name +
                   "”, so the PDF cannot be shrunk to fit it. Choose a paper that has a size.";
        case Kind::printSystemSilent:
            return "The print system did not answer. Try again in a moment.";
        case Kind::noDefaultPrinter:
            return "This computer has no default printer. Call list_printers, ask the user which printer to use, and "
                   "name it.";
        case Kind::unreadablePDF:
            return "The PDF could not be opened: it is damaged or needs a password.";
        case Kind::noPDFReader:
            return "The PDF could not be read: Pelmora Plumeo's PDF reader is missing or cannot run. Nothing was "
                   "printed. Ask the user to reinstall Pelmora Plumeo.";
        case Kind::copiesBelowOne:
            return "The number of copies must be 1 or more.";
    }
    return {};
}

}  // namespace plumeo
