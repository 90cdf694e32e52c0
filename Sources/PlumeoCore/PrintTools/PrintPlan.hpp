#pragma once

#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "PlumeoCore/PrintTools/FileCheck.hpp"
#include "PlumeoCore/PrintTools/ListPrinters.hpp"
#include "PlumeoCore/PrintTools/PDFPages.hpp"
#include "PlumeoCore/PrintTools/PlumeoSystem.hpp"

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace plumeo {

// The paper a print asks for.
struct PrintPaper {
    enum class Kind {
        named,             // the printer's paper of that name, unscaled
        shrunkToFit,       // the printer's paper of that name, shrunk when a page is larger
        sameSizeAsThePDF,  // a paper of the PDF's own size
    };

    Kind kind = Kind::sameSizeAsThePDF;
    std::string name;  // for named and shrunkToFit

    static PrintPaper named(std::string name) { return {Kind::named, std::move(name)}; }
    static PrintPaper shrunkToFit(std::string name) { return {Kind::shrunkToFit, std::move(name)}; }
    static PrintPaper sameSizeAsThePDF() { return {Kind::sameSizeAsThePDF, {}}; }

    friend bool operator==(const PrintPaper&, const PrintPaper&) = default;
};

// One vetted print request.
struct PrintRequest {
    PrintableFile file;
    std::optional<std::string> printer;  // a queue name; nothing: the default printer
    PrintPaper paper;
    long long copies = 1;
    bool bothSides = false;

    friend bool operator==(const PrintRequest&, const PrintRequest&) = default;
};

struct PlanRefusal;

// A complete plan for one print: queue, paper, shrinking and options.
struct PrintPlan {
    // A paper the printer lists, or a custom size within its limits.
    struct Paper {
        std::variant<Printer::Paper, Printer::Size> value;

        static Paper listed(Printer::Paper paper) { return {std::move(paper)}; }
        static Paper custom(Printer::Size size) { return {size}; }

        const Printer::Paper* listedPaper() const { return std::get_if<Printer::Paper>(&value); }
        // The paper's size when it is known.
        std::optional<Printer::Size> size() const;
        // "iso_a4_210x297mm (210 × 297 mm)", "Custom 100 × 150 mm"
        std::string text() const;
        // The PWG media name to print with.
        std::string media() const;
        JSONValue json() const;

        friend bool operator==(const Paper&, const Paper&) = default;
    };

    struct Shrink {
        double factor = 1;     // applied to every page
        Printer::Size sheet;   // the paper's size

        // The factor as a percentage with one decimal.
        double percent() const;
        friend bool operator==(const Shrink&, const Shrink&) = default;
    };

    PrintableFile file;
    std::string queue;
    std::string printer;  // the printer's display name
    Paper paper;
    std::optional<Shrink> shrink;
    bool paperIsThePDFsSize = false;
    long long pages = 0;
    long long copies = 1;
    bool bothSides = false;

    // Plans the print, asking the print system, with the pages read from the
    // file's path; never throws.
    static std::variant<PrintPlan, PlanRefusal> make(const PrintRequest& request, PlumeoSystem& system);
    // The same with the PDF's pages as `pages` gives them (nothing when the
    // PDF cannot be read), asked for only once the printer is settled: the
    // print desk gives those of its private copy of the file.
    using PagesSource = std::function<std::optional<PDFPages>()>;
    static std::variant<PrintPlan, PlanRefusal> make(const PrintRequest& request, PlumeoSystem& system,
                                                     const PagesSource& pages);

    // The CUPS options that print the PDF at actual size on the paper.
    relayo::PrintOptionList options() const;
    JSONValue json() const;

    friend bool operator==(const PrintPlan&, const PrintPlan&) = default;
};

// Why no sound plan exists, with the text the AI client reads.
struct PlanRefusal {
    enum class Kind {
        printerNotFound,       // name: the requested queue
        cannotPrintBothSides,  // printer
        noPaperOfThatSize,     // pageSize (the first page), printer, papers, limits
        paperNotOnPrinter,     // name: the requested paper, printer, papers
        largerThanThePaper,    // pageSize (the page too large), paper (the planned one)
        paperOfUnknownSize,    // name: the paper
        printSystemSilent,
        noDefaultPrinter,
        unreadablePDF,         // the reader ran and refused it
        noPDFReader,           // the program's PDF reader is missing or cannot run
        copiesBelowOne,
    };

    Kind kind;
    std::string name;
    std::string printer;
    std::optional<Printer::Size> pageSize;
    std::vector<Printer::Paper> papers;
    std::optional<Printer::CustomSize> limits;
    std::optional<PrintPlan::Paper> paper;

    std::string reply() const;

    friend bool operator==(const PlanRefusal&, const PlanRefusal&) = default;
};

using PlanResult = std::variant<PrintPlan, PlanRefusal>;

}  // namespace plumeo
