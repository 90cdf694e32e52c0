/*
 * Measures a PDF's pages and writes scaled copies of PDFs, leaving the parsing and drawing to the
 * platform's PDF reader. Reading by path opens the file and passes its descriptor to the other
 * overload, which turns each page's visible box into millimetres.
 */
#include "PlumeoCore/PrintTools/PDFPages.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/PDFReader.hpp"
#include "PlumeoCore/PrintTools/PageGeometry.hpp"

#include <filesystem>
#include <system_error>

namespace plumeo {

namespace {

// 595 points become 209.9 mm (595 / 2.834645… = 209.903).
double millimetresOf(double points) { return roundedToHundredths(points / pointsPerMillimetre); }

}  // namespace

std::optional<PDFPages> PDFPages::read(int descriptor) {
    const std::optional<std::vector<platform::PDFPage>> pages =
        platform::readPDFPages(descriptor, platform::PDFPagesWanted::all);
    if (!pages) return std::nullopt;
    PDFPages result;
    result.sizes.reserve(pages->size());
    for (const platform::PDFPage& page : *pages) {
        const std::optional<PageGeometry> geometry = geometryOf(page);
        // One page without a measurable area rejects the whole file, so the sizes match the pages
        // in number and order.
        if (!geometry) return std::nullopt;
        // The shown sides are already swapped for quarter turns: 595 by 842 points with /Rotate 90
        // gives 297.04 by 209.9.
        result.sizes.push_back({millimetresOf(geometry->shownWidth()), millimetresOf(geometry->shownHeight())});
    }
    return result;
}

std::optional<PDFPages> PDFPages::read(const std::string& path) {
    platform::OwnedDescriptor descriptor;
    try {
        descriptor = platform::openRegularFileForReading(std::filesystem::path(path));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    return read(descriptor.get());
}

platform::pdf_reader_reply::ShrunkCopy ShrunkPDF::write(int source, double shrunkBy, const Printer::Size& ontoSheetMm,
                                                        int to) {
    return platform::writeShrunkPDFCopy(source, shrunkBy, ontoSheetMm.width, ontoSheetMm.height, to);
}

}  // namespace plumeo
