#pragma once

#include "PlumeoCore/PrintTools/ListPrinters.hpp"

#include <optional>
#include <string>
#include <vector>

namespace plumeo {

// PDF points in a millimetre (72 / 25.4).
inline constexpr double pointsPerMillimetre = 2.834645669291339;

// The size of every page of a PDF as it is shown: the crop box, turned with
// the page's rotation, in millimetres rounded to hundredths.
struct PDFPages {
    std::vector<Printer::Size> sizes;  // in page order; never empty

    // Nothing when the file is not a PDF that opens without a password, has
    // no pages, or has a page that cannot be read. Never throws. Reading
    // from an open descriptor reads exactly the file that was opened,
    // whatever happens to its path meanwhile.
    static std::optional<PDFPages> read(int descriptor);
    static std::optional<PDFPages> read(const std::string& path);

    std::size_t count() const { return sizes.size(); }

    friend bool operator==(const PDFPages&, const PDFPages&) = default;
};

// A copy of a PDF with every page drawn scaled and centred on a sheet.
namespace ShrunkPDF {

// Writes the copy of the PDF open at `source` to the file open at `to`,
// each page scaled by `shrunkBy` and centred on a sheet of the paper's size
// (landscape for landscape pages). True when the whole document was
// written; false otherwise, and then what was written is of no use. Never
// throws.
bool write(int source, double shrunkBy, const Printer::Size& ontoSheetMm, int to);

}  // namespace ShrunkPDF

// The same by qpdf in this process, for PrintLibraries: PDFPages::read and
// ShrunkPDF::write go through the program's print libraries.
namespace QPDFPages {

std::optional<PDFPages> read(int descriptor);
std::optional<PDFPages> read(const std::string& path);
bool writeShrunkCopy(int source, double shrunkBy, const Printer::Size& ontoSheetMm, int to);

}  // namespace QPDFPages

}  // namespace plumeo
