#include "RelayoCore/Printing/PrintOptions.hpp"

#include "Platform/NumberFormat.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/PDFReader.hpp"

#include <cups/cups.h>

#include <cmath>
#include <exception>
#include <limits>
#include <utility>

namespace relayo {

namespace {

// Points to millimetres, to 0.01 mm (halves away from zero).
double millimetresOf(double points) { return std::round(points * 25.4 / 72 * 100) / 100; }

// How many quarter turns the page is shown with, as /Rotate gives it
// (inherited from the page tree); anything but a whole number is none.
long long quarterTurnsOf(const platform::PDFPage& page) {
    if (!page.rotate || std::trunc(*page.rotate) != *page.rotate || std::fabs(*page.rotate) > 1e15) return 0;
    return static_cast<long long>(*page.rotate) / 90;
}

// A size in millimetres as whole hundredths that the media name can carry;
// nothing for a size that is not a number or too large for one.
std::optional<int> hundredthsOf(double millimetres) {
    const double hundredths = std::round(millimetres * 100);
    // Written so that NaN fails too.
    if (!(hundredths >= std::numeric_limits<int>::min() && hundredths <= std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    return static_cast<int>(hundredths);
}

}  // namespace

std::optional<PageSize> pdfPageSize(const std::filesystem::path& pdf) try {
    // Not a PDF, damaged beyond repair, locked, hostile (read past the PDF
    // reader's limits), or not there at all.
    const platform::OwnedDescriptor file = platform::openRegularFileForReading(pdf);
    const auto pages = platform::readPDFPages(file.get(), platform::PDFPagesWanted::first);
    if (!pages || !pages->front().mediaBox) return std::nullopt;
    const platform::PDFPage& first = pages->front();
    double width = first.mediaBox->width();
    double height = first.mediaBox->height();
    if (quarterTurnsOf(first) % 2 != 0) std::swap(width, height);
    return PageSize{millimetresOf(width), millimetresOf(height)};
} catch (const std::exception&) {
    // The file could not be opened.
    return std::nullopt;
}

namespace print_options {

const PrintOptionList& actualSize() {
    static const PrintOptionList options{{"print-scaling", "none"}, {"scaling", "100"}, {"fit-to-page", "false"}};
    return options;
}

std::string customMediaName(int widthHundredths, int lengthHundredths) {
    char name[128];
    pwgFormatSizeName(name, sizeof name, "custom", nullptr, widthHundredths, lengthHundredths, "mm");
    return name;
}

std::variant<PrintOptionList, JobFailure> plan(const PaperChoice& paper, const std::optional<PageSize>& pageSize,
                                              const std::optional<CUPSQueue>& queue, const std::string& printerName) {
    if (!queue) return JobFailure{printerName + " is no longer set up on this computer."};
    PrintOptionList options = actualSize();
    switch (paper.kind) {
        case PaperChoice::Kind::printerDefault: return options;
        case PaperChoice::Kind::named: {
            for (const auto& media : queue->media) {
                if (media.name == paper.name) {
                    options["media"] = paper.name;
                    return options;
                }
            }
            return JobFailure{"The paper “" + paper.name + "” is no longer available on " + printerName +
                              ". Choose the paper again in Tallyport."};
        }
        case PaperChoice::Kind::templateSize: {
            const JobFailure unreadable{"The label’s page size could not be read."};
            if (!pageSize) {
                // A label read by no reader is not known to be damaged.
                if (!platform::pdfReaderFault()) return unreadable;
                return JobFailure{"The label could not be read because this app’s PDF reader is missing or can’t "
                                  "run. Reinstall the app on this computer."};
            }
            // An absurd media box gives no size a printer could take.
            const std::optional<int> width = hundredthsOf(pageSize->width);
            const std::optional<int> length = hundredthsOf(pageSize->height);
            if (!width || !length) return unreadable;
            const auto& range = queue->customSizes;
            if (!range || !range->width.contains(*width) || !range->length.contains(*length)) {
                return JobFailure{printerName + " can’t print a " + platform::formatG(pageSize->width) + " × " +
                                  platform::formatG(pageSize->height) + " mm page. Choose a paper in Tallyport."};
            }
            options["media"] = customMediaName(*width, *length);
            return options;
        }
    }
    return options;
}

}  // namespace print_options

}  // namespace relayo
