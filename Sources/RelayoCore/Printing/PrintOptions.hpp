#pragma once

#include "RelayoCore/API/JobsAPI.hpp"
#include "RelayoCore/CUPS/CUPSQueue.hpp"
#include "RelayoCore/Printing/PrintSystem.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace relayo {

// A page's size as printed, in millimetres.
struct PageSize {
    double width = 0;
    double height = 0;

    friend bool operator==(const PageSize&, const PageSize&) = default;
};

// The size of the PDF's first page as printed (its media box, turned by the
// page's rotation), to 0.01 mm; nothing when the file is not a PDF that can
// be read (as platform::readPDFPages reads one, in the PDF reader program
// under its limits, refusing hostile files) or has no page. Reads no page
// but the first.
std::optional<PageSize> pdfPageSize(const std::filesystem::path& pdf);

// The CUPS options that print a label job at its true size on the paper the
// store chose.
namespace print_options {

// Printing at 100 %, never fitted to the page.
const PrintOptionList& actualSize();

// The PWG self-describing media name of a custom size in hundredths of a
// millimetre.
std::string customMediaName(int widthHundredths, int lengthHundredths);

// What to submit the job with, or the sentence telling why it cannot be
// printed. The queue is the installed one of the job's queue name (nothing
// when it is no longer installed); the page size matters only to a
// template-size paper (one that could not be read is told apart when the
// PDF reader itself cannot be used, platform::pdfReaderFault); the
// sentences name the printer as the store knows it.
std::variant<PrintOptionList, JobFailure> plan(const PaperChoice& paper, const std::optional<PageSize>& pageSize,
                                              const std::optional<CUPSQueue>& queue, const std::string& printerName);

}  // namespace print_options

}  // namespace relayo
