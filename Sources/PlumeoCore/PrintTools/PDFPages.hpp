#pragma once

#include "Platform/PDFReaderReply.hpp"
#include "PlumeoCore/PrintTools/ListPrinters.hpp"
#include "PlumeoCore/PrintTools/PageGeometry.hpp"

#include <optional>
#include <string>
#include <vector>

namespace plumeo {

// The size of every page of a PDF as it is shown: the crop box, turned with
// the page's rotation, in millimetres rounded to hundredths.
struct PDFPages {
    std::vector<Printer::Size> sizes;  // in page order; never empty

    // Nothing when the file is not a PDF that opens without a password, has
    // no pages, or has a page that cannot be read, or when reading it passes
    // the PDF reader's limits (platform::readPDFPages), or when the reader
    // cannot be used (platform::pdfReaderFault then says so). Never throws.
    // Reading from an open descriptor reads exactly the file that was
    // opened, whatever happens to its path meanwhile.
    static std::optional<PDFPages> read(int descriptor);
    static std::optional<PDFPages> read(const std::string& path);

    std::size_t count() const { return sizes.size(); }

    friend bool operator==(const PDFPages&, const PDFPages&) = default;
};

// A copy of a PDF with every page drawn scaled and centred on a sheet.
namespace ShrunkPDF {

// Writes the copy of the PDF open at `source` to the file open at `to`,
// each page scaled by `shrunkBy` and centred on a sheet of the paper's size
// (landscape for landscape pages). Written when the whole document was;
// otherwise (also when drawing it passes the PDF reader's limits) what was
// written is of no use, and the error of a write to `to` tells when that is
// why. Never throws.
platform::pdf_reader_reply::ShrunkCopy write(int source, double shrunkBy, const Printer::Size& ontoSheetMm, int to);

}  // namespace ShrunkPDF

}  // namespace plumeo
