#pragma once

// PDFs that are small on disk and take qpdf far more memory or time to
// read: each with a size parameter, so that a small one shows the same PDF
// read well.

#include <cstddef>
#include <string>

namespace testing_support {

// A one-page PDF (US Letter) whose page tree lies in an object stream that
// inflates to `inflated` bytes (white space after its objects); the file
// holds it deflated, a thousandth of that.
std::string pdfWithPagesInObjectStreamOf(std::size_t inflated);

// A PDF of that many pages (US Letter), each in an object stream of its
// own: qpdf keeps each stream it reads, decoded, with the page.
std::string pdfWithPagesInObjectStreamsOfTheirOwn(std::size_t pages);

// A PDF whose page tree is one /Kids array of that many direct page
// dictionaries (US Letter).
std::string pdfWithDirectPages(std::size_t pages);

// A one-page A3 PDF whose content, deflated in the file, inflates to
// `inflated` bytes of path operators: each token reads quickly, and all of
// them take seconds.
std::string pdfWithContentOf(std::size_t inflated);

}  // namespace testing_support
