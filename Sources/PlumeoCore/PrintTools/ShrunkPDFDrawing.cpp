#include "PlumeoCore/PrintTools/ShrunkPDFDrawing.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/PDFDocument.hpp"
#include "PlumeoCore/PrintTools/PageGeometry.hpp"

#include <qpdf/InputSource.hh>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plumeo {

namespace {

// The geometry of the document's page, counted from 0; nothing when the
// page cannot be read or measured.
std::optional<PageGeometry> geometryOf(const platform::PDFDocument& document, std::size_t index) {
    const std::optional<platform::PDFPage> page = document.page(index);
    return page ? plumeo::geometryOf(*page) : std::nullopt;
}

// The most a page's content may come to, decoded, and the most the
// appearances of a document's form fields may come to together: far
// beyond any real page (a detailed map comes to tens of MiB), and little
// enough to read in seconds. A page with more is damaged.
constexpr std::size_t contentLimit = std::size_t{256} << 20;

// Passes data on, and throws beyond the limit so that decoding stops
// there. qpdf finishes a pipeline after each stream it pipes; the next
// pipeline is finished only when all are through.
class Bounded : public Pipeline {
public:
    Bounded(Pipeline& next, std::size_t limit) : Pipeline("bounded", &next), limit_(limit) {}

    void write(unsigned char const* data, std::size_t length) override {
        if (length > limit_ - passed_) {
            exceeded_ = true;
            throw std::length_error("the data is larger than it may be");
        }
        passed_ += length;
        if (length > 0) last_ = data[length - 1];
        getNext()->write(data, length);
    }
    void finish() override {}

    bool exceeded() const { return exceeded_; }
    // The last byte passed on; 0 when nothing was.
    unsigned char last() const { return last_; }
    void forgetLast() { last_ = 0; }

private:
    std::size_t limit_;
    std::size_t passed_ = 0;
    unsigned char last_ = 0;
    bool exceeded_ = false;
};

// Writes what comes through to the file open at the descriptor, a block at
// a time (qpdf hands on a document in small pieces), and throws when a
// write fails, keeping its POSIX error.
class DescriptorOutput : public Pipeline {
public:
    explicit DescriptorOutput(int descriptor) : Pipeline("shrunk copy", nullptr), descriptor_(descriptor) {}

    void write(unsigned char const* data, std::size_t length) override {
        buffer_.append(reinterpret_cast<const char*>(data), length);
        if (buffer_.size() >= block) finish();
        if (error_ != 0) throw std::runtime_error("the shrunk copy cannot be written");
    }
    // Never throws: qpdf also finishes its pipelines while it unwinds.
    void finish() override {
        if (error_ == 0 && !platform::writeAll(descriptor_, buffer_)) error_ = errno;
        buffer_.clear();
    }

    // The POSIX error of the write that failed; 0 while none has.
    int error() const { return error_; }

private:
    static constexpr std::size_t block = 256 * 1024;

    int descriptor_;
    std::string buffer_;
    int error_ = 0;
};

// Pipes the page's content, decoded, to the pipeline as one, then
// finishes it: its streams in order, with a line break between two where
// the first does not end with one, as qpdf joins them. Throws when a
// stream cannot be decoded or the content is larger than contentLimit.
void pipeContent(QPDFPageObjectHelper& page, Pipeline& pipeline) {
    Bounded content(pipeline, contentLimit);
    bool first = true;
    for (QPDFObjectHandle& stream : page.getPageContents()) {
        if (!first && content.last() != '\n') content.writeCStr("\n");
        first = false;
        content.forgetLast();
        bool decoded = false;
        if (!stream.pipeStreamData(&content, &decoded, 0, qpdf_dl_specialized) || !decoded) {
            throw std::runtime_error("a content stream could not be decoded");
        }
    }
    pipeline.finish();
}

// The longest stretch of a content in which no token ends (one long
// string, number, name, inline image or comment; white space aside). Real
// tokens are short: the longest kind, an inline image, should be a few
// KiB. The tokenizer keeps a token whole several times over, so a longer
// stretch is taken for damage.
constexpr std::size_t tokenLimit = std::size_t{4} << 20;

// The part of a content that has come, up to an end, as qpdf's tokenizer
// reads it: it notes when a read went past the end, where the tokenizer
// might have found more had more come.
class ArrivedContent : public InputSource {
public:
    explicit ArrivedContent(const std::string& data) : data_(data) {}

    // Reads from the offset on, up to the end (never before an earlier end).
    void startAt(std::size_t offset, std::size_t end) {
        position_ = static_cast<qpdf_offset_t>(offset);
        end_ = static_cast<qpdf_offset_t>(end);
        readPastEnd_ = false;
    }
    bool readPastEnd() const { return readPastEnd_; }

    qpdf_offset_t findAndSkipNextEOL() override {
        const auto atEndOfLine = [this] {
            const char byte = data_[static_cast<std::size_t>(position_)];
            return byte == '\r' || byte == '\n';
        };
        while (position_ < end_ && !atEndOfLine()) ++position_;
        const qpdf_offset_t lineEnd = position_;
        while (position_ < end_ && atEndOfLine()) ++position_;
        if (position_ >= end_) readPastEnd_ = true;
        return lineEnd;
    }
    std::string const& getName() const override { return name_; }
    qpdf_offset_t tell() override { return position_; }
    void seek(qpdf_offset_t offset, int whence) override {
        const qpdf_offset_t from = whence == SEEK_END ? end_ : whence == SEEK_CUR ? position_ : 0;
        if (from + offset < 0) throw std::runtime_error("seek before the start of the content");
        position_ = from + offset;
    }
    void rewind() override { position_ = 0; }
    std::size_t read(char* buffer, std::size_t length) override {
        last_offset = position_;
        const std::size_t available = position_ < end_ ? static_cast<std::size_t>(end_ - position_) : 0;
        if (length > available) readPastEnd_ = true;
        const std::size_t count = std::min(length, available);
        if (count > 0) std::memcpy(buffer, data_.data() + position_, count);
        position_ += static_cast<qpdf_offset_t>(count);
        return count;
    }
    void unreadCh(char) override {
        if (position_ > 0) --position_;
    }

private:
    const std::string& data_;
    qpdf_offset_t end_ = 0;
    const std::string name_ = "page content";
    qpdf_offset_t position_ = 0;
    bool readPastEnd_ = false;
};

// Reads a content token by token as it is decoded, and judges it as
// contentIsWhole says. qpdf's tokenizer reads from a source it moves
// about in: it is given what has come, no more than the token limit past
// the last token's end, and asked again with more whenever it went past
// that end; what it has read is dropped. Throws, to stop the decoding,
// once the content is found damaged.
class ContentCheck : public Pipeline {
public:
    ContentCheck() : Pipeline("page content check", nullptr) { tokenizer_.allowEOF(); }

    void write(unsigned char const* data, std::size_t length) override {
        if (outcome_ != Outcome::reading) return;
        window_.append(reinterpret_cast<const char*>(data), length);
        readTokens(false);
        if (outcome_ == Outcome::damaged) throw std::runtime_error("the page content is damaged");
    }
    void finish() override { readTokens(true); }

    bool whole() const { return outcome_ == Outcome::whole; }

private:
    // How much is read ahead of the last token's end: most tokens end
    // well within it, and are read once.
    static constexpr std::size_t ahead = std::size_t{64} << 10;

    enum class Outcome { reading, whole, damaged };

    void readTokens(bool ended);
    void take(const QPDFTokenizer::Token& token);

    QPDFTokenizer tokenizer_;
    std::string window_;          // the content from the last token's end on
    std::size_t next_ = 0;        // where the next token starts to be read
    std::size_t wanted_ = ahead;  // what must have come past it to read it
    bool imageNext_ = false;      // the next token is an inline image's data
    std::string open_;            // the brackets still open, innermost last
    Outcome outcome_ = Outcome::reading;
};

void ContentCheck::readTokens(bool ended) {
    const auto input = std::make_shared<ArrivedContent>(window_);
    while (outcome_ == Outcome::reading && (ended || window_.size() - next_ >= wanted_)) {
        const std::size_t end = std::min(window_.size(), next_ + tokenLimit);
        input->startAt(next_, end);
        // An inline image's data follows one white-space character.
        if (imageNext_) {
            char space = 0;
            input->read(&space, 1);
            tokenizer_.expectInlineImage(input);
        }
        const QPDFTokenizer::Token token = tokenizer_.readToken(input, "page content", true);
        if (input->readPastEnd() && !(ended && end == window_.size())) {
            if (token.getType() == QPDFTokenizer::tt_eof && !imageNext_) {
                next_ = end;  // only white space was left
                continue;
            }
            if (end - next_ >= tokenLimit) {
                outcome_ = Outcome::damaged;
                break;
            }
            wanted_ = std::min(2 * (window_.size() - next_), tokenLimit);
            break;
        }
        next_ = static_cast<std::size_t>(input->tell());
        wanted_ = ahead;
        imageNext_ = false;
        take(token);
    }
    window_.erase(0, next_);
    next_ = 0;
}

void ContentCheck::take(const QPDFTokenizer::Token& token) {
    switch (token.getType()) {
        case QPDFTokenizer::tt_eof:
            outcome_ = open_.empty() ? Outcome::whole : Outcome::damaged;
            break;
        case QPDFTokenizer::tt_bad:
            outcome_ = Outcome::damaged;
            break;
        case QPDFTokenizer::tt_array_open:
            open_.push_back('[');
            break;
        case QPDFTokenizer::tt_dict_open:
            open_.push_back('<');
            break;
        case QPDFTokenizer::tt_array_close:
        case QPDFTokenizer::tt_dict_close: {
            const char bracket = token.getType() == QPDFTokenizer::tt_array_close ? '[' : '<';
            if (open_.empty() || open_.back() != bracket) outcome_ = Outcome::damaged;
            if (!open_.empty()) open_.pop_back();
            break;
        }
        case QPDFTokenizer::tt_word:
            if (token.getValue() == "ID") imageNext_ = true;
            break;
        default:
            break;
    }
}

// Whether the page's content can be read whole: every stream decodes and
// every token reads (a string or inline image without its end does not),
// with brackets that pair. A page that fails would print half or not at
// all; qpdf itself would only warn, or not notice while copying. The
// content is read as it is decoded, never held whole.
bool contentIsWhole(QPDF& pdf, QPDFPageObjectHelper& page) {
    // Content that refers to a missing object qpdf takes for no content.
    QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
    if (contents.isIndirect() && contents.isNull()) return false;

    const std::size_t warnings = pdf.numWarnings();
    ContentCheck check;
    pipeContent(page, check);  // throws when a stream cannot be decoded, the content is too large or damaged
    if (pdf.numWarnings() != warnings) return false;
    return check.whole();
}

// Whether the appearances of the document's form fields, which are filled
// in whole in memory, come together to no more than contentLimit. Their
// data is only counted.
bool appearancesWithinLimit(QPDFAcroFormDocumentHelper& forms, std::vector<QPDFPageObjectHelper>& pages) {
    Pl_Discard discard;
    Bounded all(discard, contentLimit);
    std::set<QPDFObjGen> counted;
    for (QPDFPageObjectHelper& page : pages) {
        for (QPDFAnnotationObjectHelper& widget : forms.getWidgetAnnotationsForPage(page)) {
            QPDFObjectHandle appearance = widget.getAppearanceStream("/N");
            if (!appearance.isStream() || !counted.insert(appearance.getObjGen()).second) continue;
            appearance.pipeStreamData(&all, 0, qpdf_dl_generalized, true);
            if (all.exceeded()) return false;
        }
    }
    return true;
}

// The data of a page's only content stream as stored, still compressed,
// for the form that draws the page: nothing to decompress and compress
// again.
class StoredContent : public QPDFObjectHandle::StreamDataProvider {
public:
    explicit StoredContent(QPDFObjectHandle stream) : stream_(std::move(stream)) {}

    void provideStreamData(QPDFObjGen const&, Pipeline* pipeline) override {
        if (!stream_.pipeStreamData(pipeline, nullptr, 0, qpdf_dl_none)) {
            throw std::runtime_error("a content stream could not be read");
        }
    }

private:
    QPDFObjectHandle stream_;
};

// The content of a page with several content streams, as one.
class JoinedContent : public QPDFObjectHandle::StreamDataProvider {
public:
    explicit JoinedContent(QPDFPageObjectHelper page) : page_(std::move(page)) {}

    void provideStreamData(QPDFObjGen const&, Pipeline* pipeline) override { pipeContent(page_, *pipeline); }

private:
    QPDFPageObjectHelper page_;
};

// The same object, belonging to no document: what a stream dictionary's
// filter entries hold (names, numbers, small dictionaries).
QPDFObjectHandle detached(QPDFObjectHandle object) {
    return object.isNull() ? QPDFObjectHandle::newNull() : QPDFObjectHandle::parse(object.unparseResolved());
}

// Whether a content stream can be taken over as stored, with its filters.
// A crypt filter belongs to the source's encryption, which the copy does
// not have.
bool canTakeStored(QPDFObjectHandle stream) {
    if (!stream.isStream()) return false;
    QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
    if (filter.isNull()) return true;
    if (filter.isName()) return filter.getName() != "/Crypt";
    if (!filter.isArray()) return false;
    for (QPDFObjectHandle& item : filter.aitems()) {
        if (!item.isName() || item.getName() == "/Crypt") return false;
    }
    return true;
}

// Shortest fixed-point text of a number, with "." whatever the locale.
std::string numberText(double value) {
    char text[64];
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    std::string written(text, result.ptr);
    if (written.find('.') != std::string::npos) {
        while (written.back() == '0') written.pop_back();
        if (written.back() == '.') written.pop_back();
    }
    if (written == "-0") written = "0";
    return written;
}

// A matrix [a b c d e f] as PDF writes it.
struct Placement {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// The matrix that takes the page's crop box, turned clockwise by its
// rotation as a viewer shows it, onto a rectangle of the shown proportions
// at (x, y) scaled by the factor.
Placement placementOf(const PageGeometry& page, double factor, double x, double y) {
    // The turn alone, taking the crop box's lower left corner to the origin
    // of the shown page: (u, v) relative to that corner goes to
    // (a u + c v + e, b u + d v + f).
    const double width = page.crop.width();
    const double height = page.crop.height();
    Placement turn;
    switch (page.quarterTurns) {
        case 1:
            turn = {0, -1, 1, 0, 0, width};
            break;  // (v, width - u)
        case 2:
            turn = {-1, 0, 0, -1, width, height};
            break;  // (width - u, height - v)
        case 3:
            turn = {0, 1, -1, 0, height, 0};
            break;  // (height - v, u)
        default:
            break;
    }
    const double left = page.crop.left;
    const double bottom = page.crop.bottom;
    return {turn.a * factor,
            turn.b * factor,
            turn.c * factor,
            turn.d * factor,
            factor * (turn.e - turn.a * left - turn.c * bottom) + x,
            factor * (turn.f - turn.b * left - turn.d * bottom) + y};
}

QPDFObjectHandle realArray(std::initializer_list<double> values) {
    std::vector<QPDFObjectHandle> items;
    for (const double value : values) items.push_back(QPDFObjectHandle::newReal(numberText(value)));
    return QPDFObjectHandle::newArray(items);
}

// The deepest nesting of objects that the copy takes over from a page:
// qpdf copies them by recursion, a level for each array, dictionary or
// stream inside another, and a chain of objects each naming the next would
// exhaust the stack. Real pages nest a few dozen levels.
constexpr std::size_t copiedDepthLimit = 256;

// Whether the objects inside `top` nest no deeper than the limit, walked
// without recursion in the order qpdf copies them. Objects in `walked` were
// walked (and are copied) already; pages are not copied with a page's
// resources, so the walk does not enter them.
bool nestsWithinLimit(QPDFObjectHandle top, std::set<QPDFObjGen>& walked) {
    struct Level {
        std::vector<QPDFObjectHandle> inside;
        std::size_t next = 0;
    };
    std::vector<Level> levels;
    // False when the object would go deeper than the limit.
    const auto enter = [&](QPDFObjectHandle object) {
        if (object.isIndirect() && !walked.insert(object.getObjGen()).second) return true;
        std::vector<QPDFObjectHandle> inside;
        if (object.isArray()) {
            inside = object.getArrayAsVector();
        } else if (object.isDictionary() || object.isStream()) {
            QPDFObjectHandle dictionary = object.isStream() ? object.getDict() : object;
            if (dictionary.isDictionaryOfType("/Page") || dictionary.isDictionaryOfType("/Pages")) return true;
            for (auto& [key, value] : dictionary.ditems()) inside.push_back(value);
        }
        if (inside.empty()) return true;
        if (levels.size() >= copiedDepthLimit) return false;
        levels.push_back(Level{std::move(inside)});
        return true;
    };
    if (!enter(std::move(top))) return false;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.inside.size()) {
            levels.pop_back();
            continue;
        }
        QPDFObjectHandle next = level.inside[level.next++];
        if (!enter(std::move(next))) return false;
    }
    return true;
}

}  // namespace

platform::pdf_reader_reply::ShrunkCopy drawShrunkPDF(int source, double factor, double sheetWidthMm,
                                                     double sheetHeightMm, int to) {
    const platform::pdf_reader_reply::ShrunkCopy notWritten{};
    const double shortSide = std::min(sheetWidthMm, sheetHeightMm) * pointsPerMillimetre;
    const double longSide = std::max(sheetWidthMm, sheetHeightMm) * pointsPerMillimetre;
    if (!(std::isfinite(factor) && factor > 0 && std::isfinite(longSide) && shortSide > 0)) return notWritten;

    std::optional<platform::PDFDocument> document = platform::PDFDocument::open(source);
    if (!document) return notWritten;
    QPDF& original = document->qpdf();
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(original).getAllPages();
    if (pages.empty() || pages.size() != document->pageCount()) return notWritten;

    // What would print on the page stays: filled form fields, stamps and
    // other printable annotations become part of the page's content.
    QPDFAcroFormDocumentHelper forms(original);
    if (forms.getNeedAppearances()) {
        if (!appearancesWithinLimit(forms, pages)) return notWritten;
        forms.generateAppearancesIfNeeded();
        // qpdf fills the values into the appearances it made only as it
        // writes them, and the copy takes their data unwritten: fill them
        // in now.
        for (QPDFPageObjectHelper& page : pages) {
            for (QPDFAnnotationObjectHelper& widget : forms.getWidgetAnnotationsForPage(page)) {
                QPDFObjectHandle appearance = widget.getAppearanceStream("/N");
                if (!appearance.isStream()) continue;
                appearance.replaceStreamData(appearance.getStreamData(qpdf_dl_generalized), QPDFObjectHandle::newNull(),
                                             QPDFObjectHandle::newNull());
            }
        }
    }
    QPDFPageDocumentHelper(original).flattenAnnotations(an_print);

    platform::PDFDocument copyDocument = platform::PDFDocument::empty();
    QPDF& copy = copyDocument.qpdf();
    QPDFPageDocumentHelper copyPages(copy);
    std::map<std::string, QPDFObjectHandle> sheetContents;
    std::set<QPDFObjGen> copied;  // the objects walked for the pages copied so far

    for (std::size_t index = 0; index < pages.size(); ++index) {
        QPDFPageObjectHelper& page = pages[index];
        const std::optional<PageGeometry> geometry = geometryOf(*document, index);
        if (!geometry) return notWritten;

        if (!contentIsWhole(original, page)) return notWritten;

        const bool landscape = geometry->shownWidth() > geometry->shownHeight();
        const double sheetWidth = landscape ? longSide : shortSide;
        const double sheetHeight = landscape ? shortSide : longSide;
        const double drawnWidth = geometry->shownWidth() * factor;
        const double drawnHeight = geometry->shownHeight() * factor;
        const double x = (sheetWidth - drawnWidth) / 2;
        const double y = (sheetHeight - drawnHeight) / 2;

        // The page as a form drawn in its own space, limited to its crop
        // box; its rotation goes into the placement below. qpdf gives the
        // form the page's resources; its content is read from the page as
        // the copy is written, so that a long document is never all in
        // memory.
        QPDFObjectHandle pageForm = page.getFormXObjectForPage(false);
        if (!nestsWithinLimit(pageForm, copied)) return notWritten;
        QPDFObjectHandle form = copy.copyForeignObject(pageForm);
        QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
        if (canTakeStored(contents)) {
            form.replaceStreamData(std::make_shared<StoredContent>(contents),
                                   detached(contents.getDict().getKey("/Filter")),
                                   detached(contents.getDict().getKey("/DecodeParms")));
        } else {
            form.replaceStreamData(std::make_shared<JoinedContent>(page), QPDFObjectHandle::newNull(),
                                   QPDFObjectHandle::newNull());
        }
        QPDFObjectHandle formDictionary = form.getDict();
        formDictionary.replaceKey(
            "/BBox", realArray({geometry->crop.left, geometry->crop.bottom, geometry->crop.right, geometry->crop.top}));
        formDictionary.removeKey("/Matrix");

        const Placement placement = placementOf(*geometry, factor, x, y);
        std::string content = "q\n";
        for (const double number : {x, y, drawnWidth, drawnHeight}) content += numberText(number) + " ";
        content += "re W n\n";
        for (const double number : {placement.a, placement.b, placement.c, placement.d, placement.e, placement.f}) {
            content += numberText(number) + " ";
        }
        content += "cm\n/Page Do\nQ\n";

        QPDFObjectHandle xObjects = QPDFObjectHandle::newDictionary();
        xObjects.replaceKey("/Page", form);
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/XObject", xObjects);
        QPDFObjectHandle sheet = QPDFObjectHandle::newDictionary();
        sheet.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
        sheet.replaceKey("/MediaBox", realArray({0, 0, sheetWidth, sheetHeight}));
        sheet.replaceKey("/Resources", resources);
        // Pages of the same size and turn are drawn with the same content.
        auto [shared, added] = sheetContents.try_emplace(content);
        if (added) shared->second = copy.newStream(content);
        sheet.replaceKey("/Contents", shared->second);
        copyPages.addPage(QPDFPageObjectHelper(copy.makeIndirectObject(sheet)), false);
    }

    // The pages' content is read while writing; a warning then means
    // something did not come across.
    const std::size_t originalWarnings = original.numWarnings();
    const std::size_t copyWarnings = copy.numWarnings();
    DescriptorOutput output(to);
    try {
        QPDFWriter writer(copy);
        writer.setOutputPipeline(&output);
        writer.setMinimumPDFVersion(original.getVersionAsPDFVersion());
        writer.write();
        output.finish();
    } catch (...) {
        if (output.error() != 0) return {false, output.error()};
        throw;
    }
    if (output.error() != 0) return {false, output.error()};
    return {original.numWarnings() == originalWarnings && copy.numWarnings() == copyWarnings, 0};
}

}  // namespace plumeo
