#pragma once

namespace plumeo {

// Draws the copy of the PDF open at `source` into the file open at `to`,
// each page scaled by `factor` and centred on a sheet of the given size in
// millimetres (landscape for landscape pages), its content kept as vector
// content. True when the whole document was written; false otherwise, and
// then what was written is of no use. Throws what qpdf and the memory
// throw. Only the PDF reader program runs it (see ShrunkPDF::write).
bool drawShrunkPDF(int source, double factor, double sheetWidthMm, double sheetHeightMm, int to);

}  // namespace plumeo
