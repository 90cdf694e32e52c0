#include "Platform/PDFDocument.hpp"

#include "Platform/FileSystem.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

struct PDFDocument::State {
    QPDF pdf;
    std::vector<QPDFObjectHandle> pages;  // the leaves of the page tree, in order
};

namespace {

// qpdf writes warnings to standard error unless told otherwise, and the
// standard error of the programs belongs to others (the AI app, the host):
// everything it would say is dropped. Warnings are still counted
// (numWarnings).
void quieten(QPDF& pdf) {
    std::shared_ptr<QPDFLogger> logger = QPDFLogger::create();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());
    pdf.setLogger(logger);
    pdf.setSuppressWarnings(true);
}

// To read a damaged PDF qpdf rebuilds its index, reading the file from the
// start, again and again for a file full of object headers: more than a
// second for each MiB read from disk, a twentieth of that in memory. So a
// file up to this size is read whole into memory, where a damaged one is
// repaired within a second or two (16 MiB of object headers: 0.9 s on the
// development machine); a larger one is read from disk as needed, and
// refused when damaged rather than searched for minutes.
constexpr off_t repairableSize = off_t{16} << 20;

// The whole file, from its start whatever the descriptor's offset, when it
// is small enough to repair; nothing otherwise.
std::unique_ptr<Buffer> wholeIfRepairable(int descriptor, const struct stat& status) {
    if (status.st_size > repairableSize) return nullptr;
    auto whole = std::make_unique<Buffer>(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    while (filled < whole->getSize()) {
        const ssize_t count = ::pread(descriptor, whole->getBuffer() + filled, whole->getSize() - filled,
                                      static_cast<off_t>(filled));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw std::system_error(errno, std::generic_category(), "cannot read the PDF");
        if (count == 0) break;  // the file became shorter meanwhile
        filled += static_cast<std::size_t>(count);
    }
    if (filled == whole->getSize()) return whole;
    auto shorter = std::make_unique<Buffer>(filled);
    if (filled > 0) std::memcpy(shorter->getBuffer(), whole->getBuffer(), filled);
    return shorter;
}

// The deepest page tree that is read. Real files have a handful of
// levels; qpdf walks the tree by recursion, and a tree tens of thousands
// of levels deep would exhaust the stack.
constexpr std::size_t pageTreeDepthLimit = 256;

// Whether the page's parents end within the depth limit: an entry a page
// may inherit is looked up through them, and they need not be the nodes
// above it in the tree.
bool parentsEndWithinLimit(QPDFObjectHandle page) {
    for (std::size_t level = 0; level <= pageTreeDepthLimit; ++level) {
        if (!page.isDictionary() || !page.hasKey("/Parent")) return true;
        page = page.getKey("/Parent");
    }
    return false;
}

// The pages of the tree in order, as qpdf lists them: from the root the
// catalog names or, when that node has a parent, from the topmost node
// above it; a node with kids is an inner node, anything else a page.
// Nothing when the tree is deeper than the limit, a page's parents lead up
// further, or a node (inner or page) is met twice: a loop, or a damaged
// tree that lists a page again and again, for which qpdf would make a copy
// of the page each time. Walked without recursion.
std::optional<std::vector<QPDFObjectHandle>> pagesOf(QPDF& pdf) {
    QPDFObjectHandle top = pdf.getRoot().getKey("/Pages");
    std::set<QPDFObjGen> above;
    while (top.isDictionary() && top.hasKey("/Parent")) {
        // The parents go round in a loop, or lead up further than a tree
        // may be deep.
        if (!above.insert(top.getObjGen()).second || above.size() > pageTreeDepthLimit) return std::nullopt;
        top = top.getKey("/Parent");
    }
    std::vector<QPDFObjectHandle> pages;
    if (!top.isDictionary()) return pages;
    // Each inner node being walked, with the next of its kids.
    struct Level {
        QPDFObjectHandle kids;
        int count = 0;
        int next = 0;
    };
    const auto levelOf = [](QPDFObjectHandle node) {
        QPDFObjectHandle kids = node.getKey("/Kids");
        return Level{kids, kids.isArray() ? kids.getArrayNItems() : 0};
    };
    std::set<QPDFObjGen> met;
    if (top.isIndirect()) met.insert(top.getObjGen());
    std::vector<Level> levels{levelOf(top)};
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.count) {
            levels.pop_back();
            continue;
        }
        QPDFObjectHandle kid = level.kids.getArrayItem(level.next++);
        if (kid.isIndirect() && !met.insert(kid.getObjGen()).second) return std::nullopt;
        if (kid.isDictionary() && kid.hasKey("/Kids")) {
            if (levels.size() >= pageTreeDepthLimit) return std::nullopt;
            levels.push_back(levelOf(kid));
        } else {
            if (!parentsEndWithinLimit(kid)) return std::nullopt;
            pages.push_back(kid);
        }
    }
    return pages;
}

// A box array of four finite numbers, corners in any order; nothing for
// anything else.
std::optional<PDFBox> boxFrom(QPDFObjectHandle array) {
    if (!array.isArray() || array.getArrayNItems() != 4) return std::nullopt;
    double values[4];
    for (int index = 0; index < 4; ++index) {
        QPDFObjectHandle item = array.getArrayItem(index);
        if (!item.isNumber()) return std::nullopt;
        values[index] = item.getNumericValue();
        if (!std::isfinite(values[index])) return std::nullopt;
    }
    return PDFBox{std::min(values[0], values[2]), std::min(values[1], values[3]), std::max(values[0], values[2]),
                  std::max(values[1], values[3])};
}

// The page's entry, or the nearest one among its parents; null when none
// has it. The parents end within the depth limit (pagesOf).
QPDFObjectHandle inherited(QPDFObjectHandle page, const std::string& key) {
    for (std::size_t level = 0; level <= pageTreeDepthLimit && page.isDictionary(); ++level) {
        QPDFObjectHandle value = page.getKey(key);
        if (!value.isNull()) return value;
        page = page.getKey("/Parent");
    }
    return QPDFObjectHandle::newNull();
}

}  // namespace

std::optional<PDFDocument> PDFDocument::open(int descriptor) {
    // Only a regular file can be read without blocking and seeked in.
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) throw std::system_error(errno, std::generic_category(), "cannot read the PDF");
    if (!S_ISREG(status.st_mode)) return std::nullopt;
    std::unique_ptr<Buffer> whole = wholeIfRepairable(descriptor, status);
    FILE* stream = whole ? nullptr : streamOver(descriptor, "rb");
    try {
        auto state = std::make_unique<State>();
        quieten(state->pdf);
        if (whole) {
            const auto source = std::make_shared<BufferInputSource>("PDF", whole.get(), true);
            whole.release();  // the source owns it now
            state->pdf.processInputSource(source);
        } else {
            state->pdf.setAttemptRecovery(false);
            FILE* owned = std::exchange(stream, nullptr);  // qpdf closes it from now on, also when it fails
            state->pdf.processFile("PDF", owned, true);
        }
        std::optional<std::vector<QPDFObjectHandle>> pages = pagesOf(state->pdf);
        if (!pages) return std::nullopt;
        state->pages = std::move(*pages);
        return PDFDocument(std::move(state));
    } catch (...) {
        // Not a PDF, damaged beyond repair, locked with a password, or too
        // large for the memory.
        if (stream != nullptr) std::fclose(stream);
        return std::nullopt;
    }
}

std::optional<PDFDocument> PDFDocument::open(const std::filesystem::path& file) {
    OwnedDescriptor descriptor;
    try {
        descriptor = openRegularFileForReading(file);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    return open(descriptor.get());
}

PDFDocument PDFDocument::empty() {
    auto state = std::make_unique<State>();
    quieten(state->pdf);
    state->pdf.emptyPDF();
    return PDFDocument(std::move(state));
}

PDFDocument::PDFDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
PDFDocument::PDFDocument(PDFDocument&&) noexcept = default;
PDFDocument& PDFDocument::operator=(PDFDocument&&) noexcept = default;
PDFDocument::~PDFDocument() = default;

std::size_t PDFDocument::pageCount() const { return state_->pages.size(); }

std::optional<PDFPage> PDFDocument::page(std::size_t index) const {
    try {
        QPDFObjectHandle page = state_->pages.at(index);
        QPDFObjectHandle rotate = inherited(page, "/Rotate");
        return PDFPage{boxFrom(inherited(page, "/MediaBox")), boxFrom(inherited(page, "/CropBox")),
                       rotate.isNumber() ? std::optional<double>(rotate.getNumericValue()) : std::nullopt};
    } catch (...) {
        // An object the page names cannot be read from the file.
        return std::nullopt;
    }
}

QPDF& PDFDocument::qpdf() { return state_->pdf; }

}  // namespace platform
