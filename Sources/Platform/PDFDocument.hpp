#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

class QPDF;

namespace platform {

// A rectangle in PDF points with its corners in order.
struct PDFBox {
    double left = 0;
    double bottom = 0;
    double right = 0;
    double top = 0;

    double width() const { return right - left; }
    double height() const { return top - bottom; }

    friend bool operator==(const PDFBox&, const PDFBox&) = default;
};

// What a page says about its size, each entry its own or inherited from the
// nodes above it.
struct PDFPage {
    std::optional<PDFBox> mediaBox;  // nothing when missing or not four finite numbers
    std::optional<PDFBox> cropBox;   // likewise; not limited to the media box
    std::optional<double> rotate;    // the /Rotate number, whatever it is

    friend bool operator==(const PDFPage&, const PDFPage&) = default;
};

// A PDF read with qpdf in a way that a hostile file cannot turn against
// the reader: its page tree is walked without recursion and refused when it
// is deeper than real files are, goes round in a loop or lists a node
// twice; a damaged file is repaired only when it is small enough to be
// repaired in memory within a second or so, and refused otherwise; and qpdf
// says nothing on standard error.
class PDFDocument {
public:
    // The PDF open at the descriptor, read from its start whatever the
    // descriptor's offset; nothing when it is not a regular file, not a PDF
    // that opens without a password, damaged beyond repair, or when its page
    // tree is refused. Never throws but for a failing read of the file
    // (std::system_error).
    static std::optional<PDFDocument> open(int descriptor);
    // The same for the regular file at the path, opened without blocking
    // (a FIFO in its place is refused); nothing when it cannot be opened.
    static std::optional<PDFDocument> open(const std::filesystem::path& file);

    // A new document without pages, as quiet, for writing a PDF of one's
    // own.
    static PDFDocument empty();

    PDFDocument(PDFDocument&&) noexcept;
    PDFDocument& operator=(PDFDocument&&) noexcept;
    ~PDFDocument();

    // The number of pages the page tree listed when the document was
    // opened; may be 0.
    std::size_t pageCount() const;
    // A page's entries, counted from 0 in the tree's order; nothing when
    // they cannot be read. Never throws.
    std::optional<PDFPage> page(std::size_t index) const;

    // The document itself, for what needs more of it: a tree that was
    // walked here is safe for qpdf's own page list.
    QPDF& qpdf();

private:
    struct State;
    explicit PDFDocument(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace platform
