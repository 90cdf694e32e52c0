#pragma once

#include "Platform/PDFReaderReply.hpp"

namespace plumeo {

// Draws the copy of the PDF open at `source` into the file open at `to`,
// each page scaled by `factor` and centred on a sheet of the given size in
// millimetres (landscape for landscape pages), its content kept as vector
// content. Written when the whole document was written; otherwise what was
// written is of no use, and the error of a write to `to` tells when that
// is why. Throws what qpdf and the memory throw. Only the PDF reader
// program runs it (see ShrunkPDF::write).
platform::pdf_reader_reply::ShrunkCopy drawShrunkPDF(int source, double factor, double sheetWidthMm,
                                                     double sheetHeightMm, int to);

}  // namespace plumeo
