// Page sizes and shrunk copies of PDFs made with qpdf in a temporary folder,
// the copies read back with qpdf and drawn with pdftoppm.

// The test target is built without the library's compile definitions; qpdf
// wants to know which smart pointer its headers should use.
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif

#include "PlumeoCore/PrintTools/PDFPages.hpp"

#include "Platform/OwnedDescriptor.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using plumeo::PDFPages;
using plumeo::pointsPerMillimetre;
using plumeo::Printer;
namespace ShrunkPDF = plumeo::ShrunkPDF;
using testing_support::TemporaryFolder;

// Paper sizes are in millimetres while PDF boxes are in points, 1/72 inch each, so the two meet
// through pointsPerMillimetre: 210 mm is about 595.28 points and 297 mm about 841.89. Both
// constants are given upright; layoutFor sorts the sides itself, so the order carries no meaning
// there.
constexpr Printer::Size a4{210, 297};
// In points this is exactly 612 x 792, which is why the Letter cases use that media box.
constexpr Printer::Size letter{215.9, 279.4};

// ---------------------------------------------------------------------------
// Making PDFs

struct TestPage {
    // The text is pasted between "<< /Type /Page" and ">>", so it must be complete key and value
    // pairs. Left empty, the page has no /MediaBox of its own, which the inheritance and
    // "PageWithoutMediaBox" cases rely on.
    std::string entries;  // added to the page dictionary, in PDF syntax
    // The font name /F1 exists because writePDF adds it to pages that bring no /Resources. A page
    // with its own /Resources has to define the fonts its content names.
    std::string content = "BT /F1 24 Tf 72 72 Td (Page) Tj ET";
};

// The cases fill this by position, as in TestDocument{{TestPage{a4Box}}, "/Rotate 90"}, so
// swapping the two members breaks them. The defaults let a case leave out the tree entries, or the
// pages too: TestDocument{} is a document of zero pages.
struct TestDocument {
    std::vector<TestPage> pages = {};
    // When not empty, the pages hang below an inner page tree node with
    // these entries, so that they inherit them.
    std::string treeEntries = "";
};

// Writes the document with qpdf, its streams as given (a damaged stream
// stays damaged).
void writePDF(const fs::path& file, const TestDocument& document) {
    // The page tree is put together by hand, key by key, so that entries meant for the inner node
    // stay there and are not written into the pages. The test InheritedEntriesAreOnlyOnTheTree
    // checks the outcome.
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle root = pdf.getRoot().getKey("/Pages");
    QPDFObjectHandle parent = root;
    // Without tree entries `parent` stays the root itself and the pages hang directly from it.
    // With them the root gets the inner node as its one kid, and the steps below fill that node
    // instead.
    if (!document.treeEntries.empty()) {
        // The node must be an indirect object: the root's /Kids and each page's /Parent refer to
        // it, and its own /Kids and /Count are replaced further down, after the root already
        // points to it.
        parent =
            pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Pages " + document.treeEntries + " /Kids [] >>"));
        parent.replaceKey("/Parent", root);
        root.replaceKey("/Kids", QPDFObjectHandle::newArray({parent}));
    }
    // One indirect font object is shared by the pages that get default resources.
    QPDFObjectHandle font =
        pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
    QPDFObjectHandle kids = QPDFObjectHandle::newArray();
    for (const TestPage& page : document.pages) {
        QPDFObjectHandle dictionary = QPDFObjectHandle::parse("<< /Type /Page " + page.entries + " >>");
        // A page finds its inherited /MediaBox, /CropBox and /Rotate by climbing /Parent, so this
        // link is what makes the tree entries take effect.
        dictionary.replaceKey("/Parent", parent);
        // Resources and contents are filled in just where the case gave none, so a test can put
        // its own /Resources or /Contents in the entries and have it kept.
        if (!dictionary.hasKey("/Resources")) {
            dictionary.replaceKey("/Resources", QPDFObjectHandle::parse("<< /Font << >> >>"));
            dictionary.getKey("/Resources").getKey("/Font").replaceKey("/F1", font);
        }
        if (!dictionary.hasKey("/Contents")) dictionary.replaceKey("/Contents", pdf.newStream(page.content));
        kids.appendItem(pdf.makeIndirectObject(dictionary));
    }
    parent.replaceKey("/Kids", kids);
    // /Count is the number of pages below a node, not of direct kids. The inner node is the root's
    // single kid, so both carry the same number: three pages below an inner node give 3 and 3,
    // although the root's /Kids has one item. Without an inner node the second assignment repeats
    // the first.
    const auto count = QPDFObjectHandle::newInteger(static_cast<long long>(document.pages.size()));
    parent.replaceKey("/Count", count);
    root.replaceKey("/Count", count);
    QPDFWriter writer(pdf, file.c_str());
    // With no decoding and no compression, qpdf passes the stream bytes through unread, so the
    // content can be found as plain text in the file.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(false);
    writer.write();
}

// For pages that inherit nothing: the tree entries stay empty, so the pages hang directly from the
// root.
void writePDF(const fs::path& file, const std::vector<TestPage>& pages) { writePDF(file, TestDocument{pages}); }

// A stream as stored in the file: its bytes, and the filter that decodes
// them in PDF syntax ("/ASCIIHexDecode", "[/ASCIIHexDecode]", ...).
struct StoredStream {
    // These are the encoded bytes when a filter is given. Nothing checks that they match the
    // filter, which lets the failure cases store text that is no Flate data under "/FlateDecode".
    std::string data;
    std::string filter = "";
};

// An A4 page drawn by the given content streams (an array of them when
// more than one). With `compress`, qpdf compresses those without a filter.
void writeContentStreams(const fs::path& file, const std::vector<StoredStream>& streams, bool compress = false) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 595.28 841.89] /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 "
        "/BaseFont /Helvetica >> >> >> >>"));
    // The streams are collected in an array in any case. A single one is taken out again below and
    // referenced directly, so the tests cover both forms PDF allows for /Contents.
    QPDFObjectHandle contents = QPDFObjectHandle::newArray();
    for (const StoredStream& stored : streams) {
        QPDFObjectHandle stream = pdf.newStream(stored.data);
        if (!stored.filter.empty()) {
            // The data is already encoded, so it is stored together with the name of its filter;
            // the null stands for no decode parameters.
            stream.replaceStreamData(stored.data, QPDFObjectHandle::parse(stored.filter), QPDFObjectHandle::newNull());
        }
        contents.appendItem(stream);
    }
    page.replaceKey("/Contents", streams.size() == 1 ? contents.getArrayItem(0) : contents);
    // `false` adds the page at the end. The page carries its own media box and resources, so it
    // needs nothing from the page tree.
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
    QPDFWriter writer(pdf, file.c_str());
    // The decode level keeps streams that have a filter as they are, even damaged ones.
    // Compression then applies to the streams without a filter, and just when asked for.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(compress);
    writer.write();
}

std::string readFile(const fs::path& file) {
    // A file that cannot be opened gives an empty string rather than an error; render() then
    // reports it, because the "P5" mark is missing.
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

// Shrinks the PDF at `source` into a new file at `copy` through open
// descriptors, as the print desk does; nothing is left at `copy` when the
// copy cannot be written.
bool shrink(const fs::path& source, double factor, const Printer::Size& paper, const fs::path& copy) {
    // O_NONBLOCK makes opening a named pipe return at once although nobody writes to it; without
    // it the "NamedPipe" case would hang here. For ordinary files it changes nothing. O_CLOEXEC
    // keeps the descriptor out of programs the tests start.
    const platform::OwnedDescriptor input(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // The mode 0600 counts when the file is created here, and WritesAPrivateFileAndNothingElse
    // checks it. O_TRUNC empties a file that is already there, as in
    // ReplacesAnExistingDestination.
    const platform::OwnedDescriptor output(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The order matters: write() is reached with two open descriptors or not at all. For a missing
    // source the output file has already been created at this point, so the removal below is
    // needed on that path as well. Removing a path that does not exist is no error for fs::remove.
    const bool written = input && output && ShrunkPDF::write(input.get(), factor, paper, output.get()).written;
    if (!written) fs::remove(copy);
    return written;
}

// Runs the qpdf program and expects it to succeed.
void runQPDF(const std::vector<std::string>& arguments) {
    // ASSERT_EQ leaves just this helper, not the test that called it. The failure is recorded with
    // qpdf's messages, and the caller goes on with whatever file there is.
    const testing_support::ProcessResult result = testing_support::runProcess("/usr/bin/qpdf", arguments, "");
    ASSERT_EQ(result.status, 0) << result.errors;
}

// qpdf takes the user password, the owner password and the key length in bits, with "--" ending
// the options. An empty user password gives a file that opens without one; a non-empty one gives a
// file that cannot be opened unless it is supplied.
void encrypt(const fs::path& from, const fs::path& to, const std::string& userPassword) {
    runQPDF({"--encrypt", userPassword, "owner-secret", "256", "--", from.string(), to.string()});
}

using testing_support::standardErrorDuring;
using testing_support::namesIn;

// ---------------------------------------------------------------------------
// Reading copies back

struct Box {
    // In PDF coordinates, in points, with y growing upwards, so `top` is the larger number.
    // PixelBox further down counts from the top instead.
    double left = 0, bottom = 0, right = 0, top = 0;
};

// Compares side by side, so a failure names the side that is off. EXPECT_ rather than ASSERT_
// shows the four sides in one run, and it helps to see whether a box is moved or has the wrong
// size.
void expectBox(const Box& actual, const Box& expected, double tolerance, const std::string& what) {
    EXPECT_NEAR(actual.left, expected.left, tolerance) << what << " left";
    EXPECT_NEAR(actual.bottom, expected.bottom, tolerance) << what << " bottom";
    EXPECT_NEAR(actual.right, expected.right, tolerance) << what << " right";
    EXPECT_NEAR(actual.top, expected.top, tolerance) << what << " top";
}

std::vector<double> numbersOf(QPDFObjectHandle array) {
    std::vector<double> numbers;
    // A missing key reads as null, which is no array, so it ends as an empty list and then as the
    // all-zero box of boxOf.
    if (!array.isArray()) return numbers;
    for (int index = 0; index < array.getArrayNItems(); ++index) {
        numbers.push_back(array.getArrayItem(index).getNumericValue());
    }
    return numbers;
}

// The numbers are taken in the order they are stored and reversed corners are not put right. A
// comparison with {100, 50, 400, 450} therefore also demands that the copy writes the lower left
// corner first.
Box boxOf(QPDFObjectHandle array) {
    const std::vector<double> numbers = numbersOf(array);
    if (numbers.size() != 4) return {};
    return {numbers[0], numbers[1], numbers[2], numbers[3]};
}

// One sheet of a shrunk copy: its size, what its content does, and the
// form it draws.
struct Sheet {
    // sheetsOf fills the boxes and the form, ContentReader the parts that come from the page's
    // content. An operator that occurs twice leaves the operands of its last use, so `operators`
    // has to be compared too before `clip` and `matrix` can be taken as the single ones.
    Box mediaBox;
    std::vector<std::string> operators;  // in order
    std::vector<double> clip;            // the operands of "re"
    std::vector<double> matrix;          // the operands of "cm"
    std::string drawn;                   // the operand of "Do"
    bool formFound = false;
    Box formBox;
    bool formHasMatrix = false;
    std::string formContent;
    bool hasAnnotations = false;
};

// In PDF content the operands come before their operator. The reader keeps the objects it is
// handed until an operator arrives, then stores what belongs to that operator and starts afresh.
// For "100 50 90 80 re" it collects four numbers and then stores them as the clip.
class ContentReader : public QPDFObjectHandle::ParserCallbacks {
public:
    // Keeps a reference, so the sheet must outlive the reader; in sheetsOf both live for one turn
    // of the loop.
    explicit ContentReader(Sheet& sheet) : sheet_(sheet) {}

    void handleObject(QPDFObjectHandle object) override {
        if (!object.isOperator()) {
            operands_.push_back(object);
            return;
        }
        const std::string name = object.getOperatorValue();
        sheet_.operators.push_back(name);
        std::vector<double> numbers;
        // Operands that are not numbers are left out, so a wrong operand shows up as a list that
        // is too short.
        for (QPDFObjectHandle& operand : operands_) {
            if (operand.isNumber()) numbers.push_back(operand.getNumericValue());
        }
        // "re" takes x, y, width and height, not two corners; the test adds them up before
        // comparing.
        if (name == "re") sheet_.clip = numbers;
        if (name == "cm") sheet_.matrix = numbers;
        // getName() keeps the leading slash, so the result can be used directly as a key in the
        // /XObject dictionary.
        if (name == "Do" && !operands_.empty() && operands_.back().isName()) sheet_.drawn = operands_.back().getName();
        // Without this, the operands of one operator would be counted with the next: "cm" after
        // "re" would seem to have ten numbers instead of six.
        operands_.clear();
    }
    // Must be defined because the base class leaves it open. Operands without an operator after
    // them are simply dropped.
    void handleEOF() override {}

private:
    Sheet& sheet_;
    std::vector<QPDFObjectHandle> operands_;
};

std::vector<Sheet> sheetsOf(const fs::path& file) {
    QPDF pdf;
    // No password is given, so a copy that needed one would make this throw and fail the test.
    pdf.processFile(file.c_str());
    EXPECT_FALSE(pdf.isEncrypted());
    std::vector<Sheet> sheets;
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        Sheet sheet;
        sheet.mediaBox = boxOf(page.getMediaBox());
        sheet.hasAnnotations = page.getObjectHandle().hasKey("/Annots");
        ContentReader reader(sheet);
        // Has to run before the form is looked up: parsing the content is what sets sheet.drawn,
        // the name used in the next line.
        page.parseContents(&reader);
        QPDFObjectHandle form = page.getObjectHandle().getKey("/Resources").getKey("/XObject").getKey(sheet.drawn);
        if (form.isStream()) {
            sheet.formFound = true;
            sheet.formBox = boxOf(form.getDict().getKey("/BBox"));
            sheet.formHasMatrix = form.getDict().hasKey("/Matrix");
            // getStreamData() undoes the usual filters, so formContent is the decoded content and
            // can be compared with the source text whether or not the copy is compressed.
            const std::shared_ptr<Buffer> data = form.getStreamData();
            sheet.formContent.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        }
        // qpdf repairs many kinds of damage and merely counts a warning, so reading the copy
        // without an exception is not enough: it must need no repair at all.
        EXPECT_EQ(pdf.numWarnings(), 0u);
        sheets.push_back(sheet);
    }
    return sheets;
}

// ---------------------------------------------------------------------------
// Drawing copies with pdftoppm

struct GrayImage {
    // An image in which 0 is black and 255 white. A default one is 0 x 0; darkArea() finds it
    // empty without touching a pixel.
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;  // rows from the top

    // There is no range check: x and y must lie within the width and height.
    unsigned char at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    }
};

// Pixel bounds from the top left corner: [left, right) and [top, bottom).
struct PixelBox {
    int left = 0, top = 0, right = 0, bottom = 0;
    // Also true for the inside-out box that darkArea() returns when it meets no dark pixel.
    bool empty() const { return right <= left || bottom <= top; }
};

// Draws one page in gray through a temporary image next to the PDF. With `cropBox` the picture is
// of the page's crop box, as a viewer shows it; without, the crop box is not asked for.
GrayImage render(const fs::path& pdf, int page, int resolution, bool cropBox = false) {
    const fs::path prefix = pdf.parent_path() / ("render-" + std::to_string(page));
    // -f and -l name the same page, so one page is drawn, and -singlefile keeps pdftoppm from
    // adding a page number to the file name, which makes the name below predictable.
    std::vector<std::string> arguments{
        "-gray",      "-r", std::to_string(resolution), "-f", std::to_string(page), "-l", std::to_string(page),
        "-singlefile"};
    if (cropBox) arguments.push_back("-cropbox");
    arguments.push_back(pdf.string());
    arguments.push_back(prefix.string());
    const testing_support::ProcessResult result = testing_support::runProcess("/usr/bin/pdftoppm", arguments, "");
    EXPECT_EQ(result.status, 0) << result.errors;

    fs::path imageFile = prefix;
    imageFile += ".pgm";
    const std::string bytes = readFile(imageFile);
    // The name depends on the page number alone, so drawing the source and then the copy uses the
    // same name twice. Removing the image keeps a failed second run from being judged by the first
    // picture.
    fs::remove(imageFile);
    // "P5", width, height, the largest value, each followed by one white
    // space character, then one byte a pixel.
    std::istringstream header(bytes);
    std::string magic;
    GrayImage image;
    int largest = 0;
    header >> magic >> image.width >> image.height >> largest;
    EXPECT_EQ(magic, "P5");
    EXPECT_EQ(largest, 255);
    // Reading the largest value stops right after its digits, and one white space character
    // follows. For "P5 595 842 255" and a line end, tellg() gives 14 and the pixels start at 15.
    // Skipping white space in general would be wrong, as a pixel may have the value of a space.
    const std::size_t start = static_cast<std::size_t>(header.tellg()) + 1;
    const std::size_t size = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    // The iterators below would run past the end of a short file, so a cut or missing image is
    // reported here and becomes an empty one.
    if (magic != "P5" || bytes.size() < start + size) {
        ADD_FAILURE() << "pdftoppm wrote no usable image";
        return {};
    }
    image.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                        bytes.begin() + static_cast<std::ptrdiff_t>(start + size));
    return image;
}

// Where the dark pixels are.
PixelBox darkArea(const GrayImage& image) {
    // Starts inside out, with left and top at the far edge and right and bottom at zero, so that
    // the first dark pixel sets the four sides. A single dark pixel at (3, 5) gives [3, 4) and [5,
    // 6). Without any, left stays above right and the box counts as empty.
    PixelBox box{image.width, image.height, 0, 0};
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            // Half way between black and white: a pixel on the smoothed edge of a black area
            // counts when at least about half of it is covered.
            if (image.at(x, y) >= 128) continue;
            box.left = std::min(box.left, x);
            box.top = std::min(box.top, y);
            box.right = std::max(box.right, x + 1);
            box.bottom = std::max(box.bottom, y + 1);
        }
    }
    return box;
}

// A rectangle in points on a sheet of the given height, in pixels.
PixelBox pixelsOf(const Box& points, double sheetHeight, int resolution) {
    // Points are 1/72 inch, so 72 dots per inch give one pixel a point and 36 give half a pixel.
    // The y axis turns over on the way: the box {100, 700, 400, 740} on a sheet 841.89 high
    // becomes, at 72, left 100, top 102, right 400 and bottom 142.
    const double scale = resolution / 72.0;
    return {static_cast<int>(std::lround(points.left * scale)),
            static_cast<int>(std::lround((sheetHeight - points.top) * scale)),
            static_cast<int>(std::lround(points.right * scale)),
            static_cast<int>(std::lround((sheetHeight - points.bottom) * scale))};
}

// The tolerance is in pixels, so in points it grows as the resolution falls: one pixel at 36 dots
// per inch is two points.
void expectPixels(const PixelBox& actual, const PixelBox& expected, int tolerance, const std::string& what) {
    EXPECT_NEAR(actual.left, expected.left, tolerance) << what << " left";
    EXPECT_NEAR(actual.top, expected.top, tolerance) << what << " top";
    EXPECT_NEAR(actual.right, expected.right, tolerance) << what << " right";
    EXPECT_NEAR(actual.bottom, expected.bottom, tolerance) << what << " bottom";
}

// The sheet of the paper for a page of the shown size, and the rectangle
// the page is drawn in when shrunk by the factor.
struct Layout {
    // In points, with the origin at the sheet's lower left corner.
    double sheetWidth = 0;
    double sheetHeight = 0;
    Box drawn;
};

Layout layoutFor(const Printer::Size& paper, double shownWidth, double shownHeight, double factor) {
    // The sides are sorted first, so paper given as 297 x 210 leads to the same sheets as 210 x
    // 297.
    const double shortSide = std::min(paper.width, paper.height) * pointsPerMillimetre;
    const double longSide = std::max(paper.width, paper.height) * pointsPerMillimetre;
    Layout layout;
    // The page decides how the sheet lies. The comparison is strict, so a square page gets an
    // upright sheet, as the "SquarePageOnPortrait" case expects.
    layout.sheetWidth = shownWidth > shownHeight ? longSide : shortSide;
    layout.sheetHeight = shownWidth > shownHeight ? shortSide : longSide;
    // What is left over is split evenly. For 300 x 400 points at factor 0.5 on A4, x is (595.28 -
    // 150) / 2 = 222.64 and y is (841.89 - 200) / 2 = 320.94, so the page is drawn in [222.64
    // 320.94 372.64 520.94]. The factor applies to the page's own size and is not fitted to the
    // sheet, so a page larger than the sheet gives negative offsets.
    const double x = (layout.sheetWidth - shownWidth * factor) / 2;
    const double y = (layout.sheetHeight - shownHeight * factor) / 2;
    layout.drawn = {x, y, x + shownWidth * factor, y + shownHeight * factor};
    return layout;
}

// ---------------------------------------------------------------------------
// Page sizes

struct SizeCase {
    // Also becomes part of the test's name, so it may hold just letters, digits and underscores
    // and must be unique within its suite; the same goes for the other case types.
    std::string name;
    TestDocument document;
    std::vector<Printer::Size> expected;
};

// GoogleTest finds this by argument lookup and prints the name instead of the bytes of the
// structure. It must stay in the namespace of the type it prints.
void PrintTo(const SizeCase& sizeCase, std::ostream* out) { *out << sizeCase.name; }

class PDFPagesSizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(PDFPagesSizeTest, GivesEveryPageAsShownInMillimetres) {
    const SizeCase& sizeCase = GetParam();
    TemporaryFolder folder;
    const fs::path file = folder.path() / "document.pdf";
    writePDF(file, sizeCase.document);

    const std::optional<PDFPages> pages = PDFPages::read(file.string());

    // The lines below use the value and index into its sizes, so these two checks stop the test
    // instead of letting it run on.
    ASSERT_TRUE(pages.has_value());
    ASSERT_EQ(pages->count(), sizeCase.expected.size());
    for (std::size_t index = 0; index < sizeCase.expected.size(); ++index) {
        // EXPECT_DOUBLE_EQ allows a few units in the last place, so the sizes have to be rounded:
        // 595.28 points are 210.0016 mm, and this passes because the result is 210 to the
        // hundredth.
        EXPECT_DOUBLE_EQ(pages->sizes[index].width, sizeCase.expected[index].width) << "page " << index + 1;
        EXPECT_DOUBLE_EQ(pages->sizes[index].height, sizeCase.expected[index].height) << "page " << index + 1;
    }
}

// The nested braces leave the page's content and the tree entries at their defaults.
TestDocument onePage(const std::string& entries) { return TestDocument{{TestPage{entries}}}; }

// Other constants in this namespace, such as treePage, are built from this one. They are
// initialised in the order they are written, so it has to stay above them.
const std::string a4Box = "/MediaBox [0 0 595.28 841.89]";

// The size is that of the media box cut by the crop box, with the sides swapped for an odd number
// of quarter turns. "Rotate450" is one full turn plus 90, hence 297 x 210. In "AllInherited" a
// crop box of 400 x 300 points turned by -90 shows as 300 x 400, which is 105.83 x 141.11 mm. A
// crop box that is no list of four numbers counts as absent, and the media box is used.
INSTANTIATE_TEST_SUITE_P(
    Pages, PDFPagesSizeTest,
    testing::Values(
        SizeCase{"A4", onePage(a4Box), {{210, 297}}},
        SizeCase{"Letter", onePage("/MediaBox [0 0 612 792]"), {{215.9, 279.4}}},
        SizeCase{"LandscapeA4", onePage("/MediaBox [0 0 841.89 595.28]"), {{297, 210}}},
        SizeCase{"Rotate90", onePage(a4Box + " /Rotate 90"), {{297, 210}}},
        SizeCase{"Rotate180", onePage(a4Box + " /Rotate 180"), {{210, 297}}},
        SizeCase{"Rotate270", onePage(a4Box + " /Rotate 270"), {{297, 210}}},
        SizeCase{"RotateMinus90", onePage(a4Box + " /Rotate -90"), {{297, 210}}},
        SizeCase{"RotateMinus180", onePage(a4Box + " /Rotate -180"), {{210, 297}}},
        SizeCase{"Rotate360", onePage(a4Box + " /Rotate 360"), {{210, 297}}},
        SizeCase{"Rotate450", onePage(a4Box + " /Rotate 450"), {{297, 210}}},
        SizeCase{"RotateAsRealNumber", onePage(a4Box + " /Rotate 90.0"), {{297, 210}}},
        // Not a quarter turn: viewers show such a page upright.
        SizeCase{"RotateNotQuarterTurn", onePage(a4Box + " /Rotate 45"), {{210, 297}}},
        SizeCase{"RotateNotNumber", onePage(a4Box + " /Rotate /Ninety"), {{210, 297}}},
        SizeCase{"MediaBoxAwayFromOrigin", onePage("/MediaBox [100 -50 695.28 791.89]"), {{210, 297}}},
        SizeCase{"MediaBoxCornersReversed", onePage("/MediaBox [595.28 841.89 0 0]"), {{210, 297}}},
        // 300 x 400 points.
        SizeCase{"CropBoxSmaller", onePage(a4Box + " /CropBox [50 50 350 450]"), {{105.83, 141.11}}},
        SizeCase{"CropBoxCornersReversed", onePage(a4Box + " /CropBox [350 450 50 50]"), {{105.83, 141.11}}},
        SizeCase{"CropBoxRotated", onePage(a4Box + " /CropBox [50 50 350 450] /Rotate 270"), {{141.11, 105.83}}},
        // Only the part within the media box shows: 300 x 400 points.
        SizeCase{"CropBoxBeyondMediaBox",
                 onePage("/MediaBox [0 0 300 400] /CropBox [-100 -100 500 500]"),
                 {{105.83, 141.11}}},
        SizeCase{"CropBoxNotRectangle", onePage(a4Box + " /CropBox [50 50 350]"), {{210, 297}}},
        SizeCase{"CropBoxWithNonNumber", onePage(a4Box + " /CropBox [50 50 350 /Top]"), {{210, 297}}},
        SizeCase{"RoundedToHundredths", onePage("/MediaBox [0 0 100 1]"), {{35.28, 0.35}}},
        SizeCase{"MediaBoxInherited", TestDocument{{TestPage{}}, a4Box}, {{210, 297}}},
        SizeCase{"RotateInherited", TestDocument{{TestPage{a4Box}}, "/Rotate 90"}, {{297, 210}}},
        SizeCase{"CropBoxInherited", TestDocument{{TestPage{a4Box}}, "/CropBox [0 0 300 400]"}, {{105.83, 141.11}}},
        SizeCase{"AllInherited",
                 TestDocument{{TestPage{}}, a4Box + " /CropBox [0 0 400 300] /Rotate -90"},
                 {{105.83, 141.11}}},
        SizeCase{
            "OwnRotateOverridesInherited", TestDocument{{TestPage{"/Rotate 0"}}, a4Box + " /Rotate 90"}, {{210, 297}}},
        SizeCase{"EveryPageInOrder",
                 TestDocument{{TestPage{a4Box}, TestPage{"/MediaBox [0 0 612 792] /Rotate 90"},
                               TestPage{"/MediaBox [0 0 841.89 595.28]"}}},
                 {{210, 297}, {279.4, 215.9}, {297, 210}}}),
    [](const testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

TEST(PDFPagesTest, InheritedEntriesAreOnlyOnTheTree) {
    // The inheritance cases above mean something only when qpdf wrote the
    // entries where they were put.
    TemporaryFolder folder;
    const fs::path file = folder.path() / "inherited.pdf";
    writePDF(file, TestDocument{{TestPage{}}, a4Box + " /CropBox [0 0 400 300] /Rotate -90"});
    QPDF pdf;
    pdf.processFile(file.c_str());
    // hasKey() looks at the page's own dictionary and does not climb /Parent, so a false answer
    // means that the entry is really not on the page.
    QPDFObjectHandle page = pdf.getAllPages().at(0);
    EXPECT_FALSE(page.hasKey("/MediaBox"));
    EXPECT_FALSE(page.hasKey("/CropBox"));
    EXPECT_FALSE(page.hasKey("/Rotate"));
}

TEST(PDFPagesTest, ReadsASampleDocument) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "sample.pdf";
    // The sizes go in as points and come back as millimetres: 612 x 792 is 215.9 x 279.4.
    testing_support::writeFile(file, testing_support::samplePDF({{595.28, 841.89}, {612, 792}}));

    const std::optional<PDFPages> pages = PDFPages::read(file.string());

    ASSERT_TRUE(pages.has_value());
    // The parentheses around the braced list are needed: the preprocessor would otherwise split it
    // at its commas into several macro arguments.
    EXPECT_EQ(*pages, (PDFPages{{{210, 297}, {215.9, 279.4}}}));
}

TEST(PDFPagesTest, OpensADocumentEncryptedWithoutUserPassword) {
    // Only the owner password is set: anyone may open and print it.
    TemporaryFolder folder;
    const fs::path plain = folder.path() / "plain.pdf";
    const fs::path encrypted = folder.path() / "encrypted.pdf";
    writePDF(plain, {TestPage{a4Box}});
    encrypt(plain, encrypted, "");

    const std::optional<PDFPages> pages = PDFPages::read(encrypted.string());

    ASSERT_TRUE(pages.has_value());
    EXPECT_EQ(*pages, (PDFPages{{{210, 297}}}));
}

// Files that give no page sizes, written into the folder.
struct UnreadableCase {
    std::string name;
    // Called in the test body with that test's own temporary folder, so the file lives as long as
    // the test. The returned path need not name a regular file, or exist at all. The same type
    // serves the shrinking failures and the large and hostile files.
    std::function<fs::path(const fs::path& folder)> make;
};

void PrintTo(const UnreadableCase& unreadable, std::ostream* out) { *out << unreadable.name; }

// Two intact pages, A4 and Letter, as the starting point for the encrypted case.
fs::path sampleFile(const fs::path& folder) {
    const fs::path file = folder / "sample.pdf";
    testing_support::writeFile(file, testing_support::samplePDF({{595.28, 841.89}, {612, 792}}));
    return file;
}

fs::path madeFile(const fs::path& folder, const std::string& contents) {
    const fs::path file = folder / "file.pdf";
    testing_support::writeFile(file, contents);
    return file;
}

fs::path madePDF(const fs::path& folder, const TestDocument& document) {
    const fs::path file = folder / "made.pdf";
    writePDF(file, document);
    return file;
}

// Also the first part of failures(), so a case added here is tried with shrink() as well as with
// PDFPages::read.
const std::vector<UnreadableCase> unreadableFiles{
    {"ZeroBytes", [](const fs::path& folder) { return madeFile(folder, ""); }},
    {"NotAPDF", [](const fs::path& folder) { return madeFile(folder, "Dear reader,\nthis is a letter.\n"); }},
    {"OnlyTheHeader", [](const fs::path& folder) { return madeFile(folder, "%PDF-1.7\n"); }},
    {"TruncatedToHalf",
     [](const fs::path& folder) {
         const std::string pdf = testing_support::samplePDF({{595.28, 841.89}, {612, 792}});
         // The cut leaves the beginning of the file intact and loses the end, where a reader looks
         // first for the cross-reference table.
         return madeFile(folder, pdf.substr(0, pdf.size() / 2));
     }},
    {"TruncatedBeforeTheTrailer",
     [](const fs::path& folder) {
         const std::string pdf = testing_support::samplePDF({{595.28, 841.89}, {612, 792}});
         // Ends just before the first "xref", so the objects written before it are complete but
         // there is no table and no trailer to say which of them is the catalog.
         return madeFile(folder, pdf.substr(0, pdf.find("xref")));
     }},
    {"CatalogDamaged",
     [](const fs::path& folder) {
         std::string pdf = testing_support::samplePDF({{595.28, 841.89}});
         const std::size_t catalog = pdf.find("<< /Type /Catalog");
         // Text and replacement are both 17 characters long, so no later byte moves and the
         // offsets in the file stay right. The damage is then confined to the catalog.
         pdf.replace(catalog, 17, "<< ]]] (((( >> >>");
         return madeFile(folder, pdf);
     }},
    {"EncryptedWithUserPassword",
     [](const fs::path& folder) {
         const fs::path encrypted = folder / "encrypted.pdf";
         // With a user password set the file is intact but cannot be opened without it, and no
         // password is passed on by the reading functions.
         encrypt(sampleFile(folder), encrypted, "user-secret");
         return encrypted;
     }},
    {"ZeroPages", [](const fs::path& folder) { return madePDF(folder, TestDocument{}); }},
    {"PageWithoutMediaBox", [](const fs::path& folder) { return madePDF(folder, onePage("")); }},
    {"MediaBoxNotRectangle", [](const fs::path& folder) { return madePDF(folder, onePage("/MediaBox [0 0 612]")); }},
    {"MediaBoxEmpty", [](const fs::path& folder) { return madePDF(folder, onePage("/MediaBox [0 0 0 792]")); }},
    {"CropBoxOutsideMediaBox",
     [](const fs::path& folder) { return madePDF(folder, onePage(a4Box + " /CropBox [1000 1000 1200 1200]")); }},
    {"OneBadPageAmongGood",
     [](const fs::path& folder) {
         // One page without a usable size makes the whole document unreadable. The result is never
         // a shorter list, in which sizes would no longer match page numbers.
         return madePDF(folder, TestDocument{{TestPage{a4Box}, TestPage{"/MediaBox [0 0 0 0]"}, TestPage{a4Box}}});
     }},
    {"PageMissing",
     [](const fs::path& folder) {
         std::string pdf = testing_support::samplePDF({{595.28, 841.89}});
         const std::size_t kids = pdf.find("/Kids [4 0 R");
         // Again the same length, 12 characters, so the offsets keep fitting and what changes is
         // the page reference alone.
         pdf.replace(kids, 12, "/Kids [9 0 R");
         return madeFile(folder, pdf);
     }},
    {"Folder",
     [](const fs::path& folder) {
         // A folder can be opened for reading, so in the shrinking test open() succeeds and the
         // refusal has to come from the step that reads.
         fs::create_directory(folder / "folder.pdf");
         return folder / "folder.pdf";
     }},
    {"Missing", [](const fs::path& folder) { return folder / "missing.pdf"; }},
    {"NamedPipe",
     [](const fs::path& folder) {
         // Opening a pipe nobody writes to must not wait.
         const fs::path pipe = folder / "pipe.pdf";
         // Nothing ever opens the other end of the pipe, so a blocking open would wait forever.
         EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
         return pipe;
     }},
};

class PDFPagesUnreadableTest : public testing::TestWithParam<UnreadableCase> {};

// Checks silence as well as refusal: qpdf reports its warnings on standard error unless told
// otherwise, and damaged files are just what sets them off.
TEST_P(PDFPagesUnreadableTest, GivesNothingAndSaysNothing) {
    TemporaryFolder folder;
    const fs::path file = GetParam().make(folder.path());

    std::optional<PDFPages> pages;
    // The result is declared outside so that it outlives the lambda. Nothing may be printed by the
    // test itself meanwhile, as that would be captured too.
    const std::string errors = standardErrorDuring([&] { pages = PDFPages::read(file.string()); });

    EXPECT_FALSE(pages.has_value());
    EXPECT_EQ(errors, "");
}

INSTANTIATE_TEST_SUITE_P(Files, PDFPagesUnreadableTest, testing::ValuesIn(unreadableFiles),
                         [](const testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

TEST(PDFPagesTest, RepairsAFileWithWrongCrossReferencesQuietly) {
    // Many producers write slightly wrong offsets; qpdf finds the objects
    // anyway, as viewers and the print filters do.
    TemporaryFolder folder;
    std::string pdf = testing_support::samplePDF({{595.28, 841.89}});
    const std::size_t table = pdf.find("xref\n");
    // The table moves 40 bytes towards the end, while the place noted for it in the file stays as
    // it was. The objects lie before the insertion, so their own offsets remain right.
    // HostilePDFLargeFileTest makes the same damage with a gap of 20 MiB and expects a refusal.
    pdf.insert(table, std::string(40, ' '));
    const fs::path file = madeFile(folder.path(), pdf);

    std::optional<PDFPages> pages;
    const std::string errors = standardErrorDuring([&] { pages = PDFPages::read(file.string()); });

    ASSERT_TRUE(pages.has_value());
    EXPECT_EQ(*pages, (PDFPages{{{210, 297}}}));
    EXPECT_EQ(errors, "");
}

// ---------------------------------------------------------------------------
// Shrunk copies: sheets

struct SheetCase {
    std::string name;
    std::vector<TestPage> pages;
    Printer::Size paper;
    // One pair of width and height for each page, in page order.
    std::vector<std::pair<double, double>> expectedSheets;  // in millimetres
};

void PrintTo(const SheetCase& sheetCase, std::ostream* out) { *out << sheetCase.name; }

class ShrunkPDFSheetTest : public testing::TestWithParam<SheetCase> {};

// The orientation is chosen page by page, so one copy can mix upright and lying sheets whichever
// way the paper was given. The factor has no influence on the sheet's size.
TEST_P(ShrunkPDFSheetTest, TurnsTheSheetForEachPage) {
    const SheetCase& sheetCase = GetParam();
    TemporaryFolder folder;
    const fs::path source = folder.path() / "source.pdf";
    const fs::path copy = folder.path() / "copy.pdf";
    writePDF(source, sheetCase.pages);

    ASSERT_TRUE(shrink(source, 0.9, sheetCase.paper, copy));

    const std::vector<Sheet> sheets = sheetsOf(copy);
    ASSERT_EQ(sheets.size(), sheetCase.expectedSheets.size());
    for (std::size_t index = 0; index < sheets.size(); ++index) {
        const auto [width, height] = sheetCase.expectedSheets[index];
        // The sheet must start at (0, 0) even when the source page's boxes do not, because the
        // placing tests measure from that corner.
        expectBox(sheets[index].mediaBox, {0, 0, width * pointsPerMillimetre, height * pointsPerMillimetre}, 0.001,
                  "sheet " + std::to_string(index + 1));
    }
}

// "CropBoxDecides" has media boxes that point the other way from their crop boxes: the upright A4
// page shows 500 x 300 points and gets a lying sheet, and the 800 x 300 page shows 200 x 300 and
// gets an upright one. "TurnedPageOnLandscape" does the same with /Rotate, so the size compared is
// the one after cropping and turning.
INSTANTIATE_TEST_SUITE_P(
    Pages, ShrunkPDFSheetTest,
    testing::Values(SheetCase{"LandscapeThenPortraitOnA4",
                              {TestPage{"/MediaBox [0 0 841.89 595.28]"}, TestPage{a4Box}},
                              a4,
                              {{297, 210}, {210, 297}}},
                    SheetCase{"PaperGivenLandscape",
                              {TestPage{"/MediaBox [0 0 841.89 595.28]"}, TestPage{a4Box}},
                              {297, 210},
                              {{297, 210}, {210, 297}}},
                    SheetCase{"SquarePageOnPortrait", {TestPage{"/MediaBox [0 0 500 500]"}}, a4, {{210, 297}}},
                    SheetCase{"TurnedPageOnLandscape", {TestPage{a4Box + " /Rotate 90"}}, letter, {{279.4, 215.9}}},
                    SheetCase{"UpsideDownPageOnPortrait", {TestPage{a4Box + " /Rotate 180"}}, letter, {{215.9, 279.4}}},
                    SheetCase{"CropBoxDecides",
                              {TestPage{a4Box + " /CropBox [0 0 500 300]"},
                               TestPage{"/MediaBox [0 0 800 300] /CropBox [0 0 200 300]"}},
                              a4,
                              {{297, 210}, {210, 297}}}),
    [](const testing::TestParamInfo<SheetCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Shrunk copies: where the page goes

// A page of 500 x 600 points whose crop box, given with its corners
// reversed, is the 300 x 400 points from (100, 50). A dark mark fills the
// crop box's lower left corner (90 x 80 points) and a dark band lies
// outside the crop box, where nothing may show.
const std::string markedPage = "/MediaBox [0 0 500 600] /CropBox [400 450 100 50]";
// The bands cover x from 0 to 90 and from 410 to 500, each 10 points clear of the crop box, which
// spans 100 to 400. At factor 0.5 and 72 dots per inch that gap is 5 pixels, more than the
// tolerance of 2, so a band that slipped through the clip would be noticed.
const std::string markedContent = "0 g 100 50 90 80 re f 0 0 90 600 re f 410 0 90 600 re f";

// The shown size is that of the crop box after turning, so it is 400 x 300 for odd quarter turns.
struct TurnCase {
    std::string name;
    std::string rotate;  // the page's /Rotate entry, if any
    double shownWidth;
    double shownHeight;
    // The corner of the crop box that shows at the top left.
    double topLeftX;
    // /Rotate turns clockwise, so at 90 the left edge becomes the top one and the lower left
    // corner (100, 50) shows at the top left. At 180 it is (400, 50) and at 270 (400, 450).
    double topLeftY;
};

void PrintTo(const TurnCase& turn, std::ostream* out) { *out << turn.name; }

class ShrunkPDFTurnTest : public testing::TestWithParam<TurnCase> {};

// -90 must behave like 270 and 450 like 90, so those rows repeat the corner and size of their
// counterparts.
const std::vector<TurnCase> turns{
    {"Upright", "", 300, 400, 100, 450},
    {"Rotate90", "/Rotate 90", 400, 300, 100, 50},
    {"Rotate180", "/Rotate 180", 300, 400, 400, 50},
    {"Rotate270", "/Rotate 270", 400, 300, 400, 450},
    {"RotateMinus90", "/Rotate -90", 400, 300, 400, 450},
    {"Rotate450", "/Rotate 450", 400, 300, 100, 50},
};

TEST_P(ShrunkPDFTurnTest, PlacesTheCropBoxTurnedInTheCentredRectangle) {
    const TurnCase& turn = GetParam();
    TemporaryFolder folder;
    const fs::path source = folder.path() / "source.pdf";
    const fs::path copy = folder.path() / "copy.pdf";
    // An empty `rotate` leaves just a trailing space in the entries, which PDF ignores.
    writePDF(source, {TestPage{markedPage + " " + turn.rotate, markedContent}});
    const double factor = 0.5;

    ASSERT_TRUE(shrink(source, factor, a4, copy));

    const Layout layout = layoutFor(a4, turn.shownWidth, turn.shownHeight, factor);
    const std::vector<Sheet> sheets = sheetsOf(copy);
    ASSERT_EQ(sheets.size(), 1u);
    const Sheet& sheet = sheets[0];
    expectBox(sheet.mediaBox, {0, 0, layout.sheetWidth, layout.sheetHeight}, 0.001, "sheet");
    // The order is part of what is checked. "re W n" sets the clip before "cm" changes the
    // coordinates, so the clip is in sheet points and can be compared with layout.drawn directly.
    // "q" and "Q" keep both from outlasting the drawing.
    EXPECT_EQ(sheet.operators, (std::vector<std::string>{"q", "re", "W", "n", "cm", "Do", "Q"}));
    ASSERT_EQ(sheet.clip.size(), 4u);
    // Turns the x, y, width and height of "re" into two corners.
    expectBox({sheet.clip[0], sheet.clip[1], sheet.clip[0] + sheet.clip[2], sheet.clip[1] + sheet.clip[3]},
              layout.drawn, 0.001, "clip");
    ASSERT_TRUE(sheet.formFound);
    // The source gives the corners as [400 450 100 50]; the form must have them in the regular
    // order.
    expectBox(sheet.formBox, {100, 50, 400, 450}, 0.001, "form bounding box");
    // A /Matrix in the form would be applied before "cm", and the calculation below, which uses
    // "cm" alone, would no longer say where the page lands.
    EXPECT_FALSE(sheet.formHasMatrix);

    // The crop box's corners land on the drawn rectangle's, the one shown
    // at the top left on its top left.
    ASSERT_EQ(sheet.matrix.size(), 6u);
    // The PDF matrix [a b c d e f] sends (x, y) to (a x + c y + e, b x + d y + f). For the upright
    // page at factor 0.5 it has to be [0.5 0 0 0.5 172.64 295.94]: the corner (100, 450) then
    // lands on (222.64, 520.94), the top left of the drawn rectangle.
    const auto place = [&](double x, double y) {
        return std::pair{sheet.matrix[0] * x + sheet.matrix[2] * y + sheet.matrix[4],
                         sheet.matrix[1] * x + sheet.matrix[3] * y + sheet.matrix[5]};
    };
    const auto [topLeftX, topLeftY] = place(turn.topLeftX, turn.topLeftY);
    EXPECT_NEAR(topLeftX, layout.drawn.left, 0.001);
    EXPECT_NEAR(topLeftY, layout.drawn.top, 0.001);
    // Inside out at first, as in darkArea(), so that the first corner sets the four sides. The
    // later initialisers use `left`, so the order of the declarations matters.
    double left = std::numeric_limits<double>::max(), right = -left, bottom = left, top = -left;
    // A quarter turn changes which corner is leftmost or lowest, so the bounds are taken over the
    // four placed corners instead of two fixed ones.
    for (const auto& [x, y] : {place(100, 50), place(400, 50), place(100, 450), place(400, 450)}) {
        left = std::min(left, x);
        right = std::max(right, x);
        bottom = std::min(bottom, y);
        top = std::max(top, y);
    }
    // The bounds alone would also fit a page turned the wrong way, and the corner check alone a
    // page of the wrong size. With the sign below, which tells turning from mirroring, the three
    // leave one possible placing.
    expectBox({left, bottom, right, top}, layout.drawn, 0.001, "placed crop box");
    // Turned, never mirrored.
    EXPECT_GT(sheet.matrix[0] * sheet.matrix[3] - sheet.matrix[1] * sheet.matrix[2], 0);
}

TEST_P(ShrunkPDFTurnTest, DrawsThePageAsAViewerShowsIt) {
    // pdftoppm shows the source page with its crop box and rotation; the
    // copy must show the same picture, scaled, in the drawn rectangle and
    // nothing outside it.
    const TurnCase& turn = GetParam();
    TemporaryFolder folder;
    const fs::path source = folder.path() / "source.pdf";
    const fs::path copy = folder.path() / "copy.pdf";
    writePDF(source, {TestPage{markedPage + " " + turn.rotate, markedContent}});
    const double factor = 0.5;
    ASSERT_TRUE(shrink(source, factor, a4, copy));
    // At this resolution a pixel is a point, so sizes in points can be compared with pixels as
    // they are.
    constexpr int resolution = 72;

    // The source needs the crop box option to look as in a viewer. The copy is drawn without it,
    // so anything outside the drawn rectangle would be seen.
    const GrayImage shown = render(source, 1, resolution, true);
    const GrayImage sheet = render(copy, 1, resolution);

    const Layout layout = layoutFor(a4, turn.shownWidth, turn.shownHeight, factor);
    const PixelBox shownMark = darkArea(shown);
    const PixelBox sheetMark = darkArea(sheet);
    ASSERT_FALSE(shownMark.empty());
    ASSERT_FALSE(sheetMark.empty());
    // Checks the case's own numbers against what pdftoppm made of the crop box and rotation; a
    // pixel of difference may come from rounding.
    EXPECT_NEAR(shown.width, turn.shownWidth, 1);
    EXPECT_NEAR(shown.height, turn.shownHeight, 1);
    const PixelBox drawn = pixelsOf(layout.drawn, layout.sheetHeight, resolution);
    // For the upright page the mark is seen at [0, 90) by [320, 400) of 300 x 400 pixels. Halved
    // and moved to the drawn rectangle, which starts at (223, 321), it must appear at [223, 268)
    // by [481, 521).
    const PixelBox expected{drawn.left + static_cast<int>(std::lround(shownMark.left * factor)),
                            drawn.top + static_cast<int>(std::lround(shownMark.top * factor)),
                            drawn.left + static_cast<int>(std::lround(shownMark.right * factor)),
                            drawn.top + static_cast<int>(std::lround(shownMark.bottom * factor))};
    // Two pixels, because the rectangle and the scaled mark are rounded separately and both
    // pictures have smoothed edges.
    expectPixels(sheetMark, expected, 2, "mark");
}

INSTANTIATE_TEST_SUITE_P(Rotations, ShrunkPDFTurnTest, testing::ValuesIn(turns),
                         [](const testing::TestParamInfo<TurnCase>& info) { return info.param.name; });

struct FillCase {
    std::string name;
    // Entries for the page dictionary, not content; the test supplies the content itself.
    std::string page;
    Printer::Size paper;
    double factor;
    // The size after cropping and turning, given by hand: the crop box in "TurnedAndCroppedOnA4"
    // is 500 x 300 points and /Rotate 90 makes it 300 x 500.
    double shownWidth;
    double shownHeight;
};

void PrintTo(const FillCase& fill, std::ostream* out) { *out << fill.name; }

class ShrunkPDFFillTest : public testing::TestWithParam<FillCase> {};

TEST_P(ShrunkPDFFillTest, APageFilledDarkCoversExactlyTheDrawnRectangle) {
    const FillCase& fill = GetParam();
    TemporaryFolder folder;
    const fs::path source = folder.path() / "source.pdf";
    const fs::path copy = folder.path() / "copy.pdf";
    // The fill reaches thousands of points beyond each page used here. The dark area can therefore
    // end at the drawn rectangle only if the copy clips it there, and it can reach the edges only
    // if the page is scaled and placed correctly.
    writePDF(source, {TestPage{fill.page, "0 g -5000 -5000 10000 10000 re f"}});
    ASSERT_TRUE(shrink(source, fill.factor, fill.paper, copy));
    constexpr int resolution = 36;

    const GrayImage sheet = render(copy, 1, resolution);

    const Layout layout = layoutFor(fill.paper, fill.shownWidth, fill.shownHeight, fill.factor);
    EXPECT_NEAR(sheet.width, layout.sheetWidth * resolution / 72, 1);
    EXPECT_NEAR(sheet.height, layout.sheetHeight * resolution / 72, 1);
    // One pixel is two points here. For "A4OnA4" the rectangle starts 59.53 points from the left
    // and 84.19 from the top, so the dark area should span [30, 268) by [42, 379).
    expectPixels(darkArea(sheet), pixelsOf(layout.drawn, layout.sheetHeight, resolution), 1, "dark area");
}

// In "WholeSize" the page is a few thousandths of a point larger than the sheet, because 595.28 is
// a rounded 210 mm. The offsets are then slightly below zero, and the copy must still be made.
INSTANTIATE_TEST_SUITE_P(
    Pages, ShrunkPDFFillTest,
    testing::Values(FillCase{"A4OnA4", a4Box, a4, 0.8, 595.28, 841.89},
                    FillCase{"LetterOnA4", "/MediaBox [0 0 612 792]", a4, 0.9, 612, 792},
                    FillCase{"LandscapeOnLetter", "/MediaBox [0 0 841.89 595.28]", letter, 0.7, 841.89, 595.28},
                    FillCase{"TurnedAndCroppedOnA4", "/MediaBox [0 0 1000 1000] /CropBox [200 100 700 400] /Rotate 90",
                             a4, 0.6, 300, 500},
                    FillCase{"WholeSize", a4Box, a4, 1, 595.28, 841.89}),
    [](const testing::TestParamInfo<FillCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Shrunk copies: what is kept

TEST(ShrunkPDFTest, KeepsThePagesAsVectorContent) {
    TemporaryFolder folder;
    const fs::path source = folder.path() / "source.pdf";
    const fs::path copy = folder.path() / "copy.pdf";
    writePDF(source, {TestPage{a4Box, "BT /F1 24 Tf 72 72 Td (First page) Tj ET"},
                      TestPage{a4Box, "BT /F1 24 Tf 72 72 Td (Second page) Tj ET"}});

    ASSERT_TRUE(shrink(source, 0.8, a4, copy));

    const std::vector<Sheet> sheets = sheetsOf(copy);
    ASSERT_EQ(sheets.size(), 2u);
    // The text is found as a text operator in the form, which shows that the page was not turned
    // into a picture. Each sheet must draw its own page's form, so the two are checked for
    // different words.
    EXPECT_NE(sheets[0].formContent.find("(First page) Tj"), std::string::npos);
    EXPECT_NE(sheets[1].formContent.find("(Second page) Tj"), std::string::npos);
    QPDF pdf;
    pdf.processFile(copy.c_str());
    // /Info holds details such as title and author; the copy carries none of them over.
    EXPECT_FALSE(pdf.getTrailer().hasKey("/Info"));
}

TEST(ShrunkPDFTest, KeepsPrintableAnnotationsAsContent) {
    // A dark square stamp marked printable shows in the copy; one not
    // marked printable does not, and no annotation is left to show twice.
    TemporaryFolder folder;
    const fs::path source = folder.path() / "source.pdf";
    const fs::path copy = folder.path() / "copy.pdf";
    {
        QPDF pdf;
        pdf.emptyPDF();
        QPDFObjectHandle page = pdf.makeIndirectObject(
            QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 595.28 841.89] /Resources << >> >>"));
        page.replaceKey("/Contents", pdf.newStream(std::string()));
        QPDFObjectHandle annotations = QPDFObjectHandle::newArray();
        // The value 4 in /F is the flag that marks an annotation as printable; 0 leaves it unset.
        // The two squares are far apart, so one cannot hide the other.
        for (const auto& [flags, rectangle] :
             {std::pair{"4", "[100 100 200 200]"}, std::pair{"0", "[300 500 400 600]"}}) {
            QPDFObjectHandle appearance = pdf.newStream("0 g 0 0 100 100 re f");
            appearance.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
            appearance.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
            // The box and the /Rect are both 100 x 100 points, so the appearance is placed without
            // scaling and fills its rectangle exactly.
            appearance.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 100 100]"));
            QPDFObjectHandle annotation = QPDFObjectHandle::parse(std::string("<< /Type /Annot /Subtype /Square /F ") +
                                                                  flags + " /Rect " + rectangle + " >>");
            annotation.replaceKey("/AP", QPDFObjectHandle::newDictionary());
            annotation.getKey("/AP").replaceKey("/N", appearance);
            annotations.appendItem(pdf.makeIndirectObject(annotation));
        }
        page.replaceKey("/Annots", annotations);
        QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
        QPDFWriter writer(pdf, source.c_str());
        writer.write();
    }

    ASSERT_TRUE(shrink(source, 1, a4, copy));

    const std::vector<Sheet> sheets = sheetsOf(copy);
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_FALSE(sheets[0].hasAnnotations);
    const Layout layout = layoutFor(a4, 595.28, 841.89, 1);
    // At factor 1 the page is moved by the centring alone, so the stamp's sheet position is its
    // page position plus the corner of the drawn rectangle.
    const Box stamp{layout.drawn.left + 100, layout.drawn.bottom + 100, layout.drawn.left + 200,
                    layout.drawn.bottom + 200};
    // One comparison settles both squares: if the one without the flag were drawn too, the dark
    // area would stretch to x 400 and y 600 and no longer fit.
    expectPixels(darkArea(render(copy, 1, 36)), pixelsOf(stamp, layout.sheetHeight, 36), 1, "stamp");
}

TEST(ShrunkPDFTest, KeepsFilledFormFields) {
    // The field's value has no appearance yet: the viewer is asked to make
    // one. The copy has no form, so the value must be drawn into it.
    TemporaryFolder folder;
    const fs::path source = folder.path() / "source.pdf";
    const fs::path copy = folder.path() / "copy.pdf";
    {
        QPDF pdf;
        pdf.emptyPDF();
        QPDFObjectHandle font =
            pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
        QPDFObjectHandle page = pdf.makeIndirectObject(
            QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 595.28 841.89] /Resources << >> >>"));
        page.replaceKey("/Contents", pdf.newStream(std::string()));
        // Field and annotation in one object, as PDF allows for a field with a single place on the
        // page. It has a value but no /AP, so there is nothing to draw until an appearance is made
        // from /V and /DA.
        QPDFObjectHandle field = pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (HELLO WORLD) /F 4 /Rect [100 700 400 740] "
            "/DA (/Helv 30 Tf 0 g) >>"));
        field.replaceKey("/P", page);
        page.replaceKey("/Annots", QPDFObjectHandle::newArray({field}));
        QPDFObjectHandle form =
            QPDFObjectHandle::parse("<< /NeedAppearances true /DA (/Helv 0 Tf 0 g) /DR << /Font << >> >> >>");
        // The form's /Fields and the page's /Annots must name the same indirect object; a copy in
        // one of them would be a separate field.
        form.replaceKey("/Fields", QPDFObjectHandle::newArray({field}));
        // /DA asks for the font /Helv, and it is looked up in the form's /DR, since the page's own
        // /Resources are empty.
        form.getKey("/DR").getKey("/Font").replaceKey("/Helv", font);
        pdf.getRoot().replaceKey("/AcroForm", form);
        QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
        QPDFWriter writer(pdf, source.c_str());
        writer.write();
    }

    ASSERT_TRUE(shrink(source, 1, a4, copy));

    const std::vector<Sheet> sheets = sheetsOf(copy);
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_FALSE(sheets[0].hasAnnotations);
    const PixelBox text = darkArea(render(copy, 1, 72));
    // Dark pixels exist only if the value was drawn, because the page's content is empty.
    ASSERT_FALSE(text.empty());
    // Within the field's rectangle (page and sheet differ by a fraction of
    // a point).
    const PixelBox field = pixelsOf({100, 700, 400, 740}, 841.89, 72);
    // The letters fill just part of the field, so the test asks for them to lie inside it, not to
    // match its edges.
    EXPECT_GE(text.left, field.left - 1);
    EXPECT_GE(text.top, field.top - 1);
    EXPECT_LE(text.right, field.right + 1);
    EXPECT_LE(text.bottom, field.bottom + 1);
}

TEST(ShrunkPDFTest, CopiesADocumentEncryptedWithoutUserPasswordUnencrypted) {
    TemporaryFolder folder;
    const fs::path plain = folder.path() / "plain.pdf";
    const fs::path source = folder.path() / "source.pdf";
    const fs::path copy = folder.path() / "copy.pdf";
    writePDF(plain, {TestPage{a4Box, "BT /F1 24 Tf 72 72 Td (Secret page) Tj ET"}});
    // The empty user password means that the source is really encrypted but opens without being
    // asked for one.
    encrypt(plain, source, "");

    ASSERT_TRUE(shrink(source, 0.5, a4, copy));

    const std::vector<Sheet> sheets = sheetsOf(copy);  // also checks it is not encrypted
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_NE(sheets[0].formContent.find("(Secret page) Tj"), std::string::npos);
}

TEST(ShrunkPDFTest, WritesAPrivateFileAndNothingElse) {
    TemporaryFolder folder;
    const fs::path source = folder.path() / "source.pdf";
    // The copy gets a folder of its own, so a temporary file left beside it would show up in the
    // listing. In the common folder the source would be listed as well.
    fs::create_directory(folder.path() / "out");
    const fs::path copy = folder.path() / "out" / "copy.pdf";
    writePDF(source, {TestPage{a4Box}});

    ASSERT_TRUE(shrink(source, 0.5, a4, copy));

    EXPECT_EQ(namesIn(folder.path() / "out"), std::vector<std::string>{"copy.pdf"});
    // The rights come from the 0600 in shrink(), so this also shows that writing through the
    // descriptor does not change them.
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ShrunkPDFTest, ReplacesAnExistingDestination) {
    TemporaryFolder folder;
    const fs::path source = folder.path() / "source.pdf";
    const fs::path copy = folder.path() / "copy.pdf";
    writePDF(source, {TestPage{a4Box}});
    testing_support::writeFile(copy, "reserved");

    ASSERT_TRUE(shrink(source, 0.5, a4, copy));

    EXPECT_EQ(sheetsOf(copy).size(), 1u);
}

TEST(ShrunkPDFTest, SaysNothingOnStandardError) {
    TemporaryFolder folder;
    std::string pdf = testing_support::samplePDF({{595.28, 841.89}});
    pdf.insert(pdf.find("xref\n"), std::string(40, ' '));  // repaired by qpdf, with warnings
    const fs::path source = madeFile(folder.path(), pdf);
    const fs::path copy = folder.path() / "copy.pdf";

    bool written = false;
    // The counterpart of the silence check in ShrunkPDFFailureTest, for a copy that succeeds
    // although its source needs repair.
    const std::string errors = standardErrorDuring([&] { written = shrink(source, 0.5, a4, copy); });

    EXPECT_TRUE(written);
    EXPECT_EQ(errors, "");
}

struct ValidContentCase {
    std::string name;
    std::string content;
};

void PrintTo(const ValidContentCase& valid, std::ostream* out) { *out << valid.name; }

class ShrunkPDFValidContentTest : public testing::TestWithParam<ValidContentCase> {};

// The check for damage must read strings, inline images and comments as such and not count the
// brackets in them. Comparing the whole content also shows that it is passed on without being
// rewritten.
TEST_P(ShrunkPDFValidContentTest, TakesTheContentOverByteForByte) {
    // Brackets and parentheses inside strings, inline images and comments
    // are no damage.
    TemporaryFolder folder;
    const fs::path source = folder.path() / "source.pdf";
    const fs::path copy = folder.path() / "copy.pdf";
    writeContentStreams(source, {{GetParam().content}});

    ASSERT_TRUE(shrink(source, 0.5, a4, copy));

    const std::vector<Sheet> sheets = sheetsOf(copy);
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].formContent, GetParam().content);
}

// In "InlineImageWithBracketsInItsData" the four bytes between ID and EI are the 4 x 1 pixels of 8
// bits the header announces, and they happen to be brackets. In "StringsWithBrackets" the inner
// parentheses are balanced and the escaped one does not count, so the string ends at the last
// parenthesis before Tj.
INSTANTIATE_TEST_SUITE_P(
    Contents, ShrunkPDFValidContentTest,
    testing::Values(ValidContentCase{"Empty", ""},
                    ValidContentCase{"TextArrays", "BT /F1 12 Tf 72 700 Td [(Kerned) -120 (text)] TJ ET"},
                    ValidContentCase{
                        "MarkedContent",
                        "/Span << /ActualText (x) /Nested << /A [1 2 [3]] >> >> BDC BT /F1 12 Tf (x) Tj ET EMC"},
                    ValidContentCase{"StringsWithBrackets",
                                     "BT /F1 12 Tf 72 700 Td (a (nested) \\) [ ] << >> string) Tj <48656C6C6F> Tj ET"},
                    ValidContentCase{"InlineImageWithBracketsInItsData",
                                     "q 10 0 0 10 72 72 cm BI /W 4 /H 1 /BPC 8 /CS /G ID ]>)( EI Q"},
                    ValidContentCase{"Comments", "% a comment with ( and [\n0 g 72 72 100 100 re f"}),
    [](const testing::TestParamInfo<ValidContentCase>& info) { return info.param.name; });

struct StorageCase {
    std::string name;
    std::vector<StoredStream> streams;
    // Reaches just the streams without a filter, as described at writeContentStreams.
    bool compress;
};

void PrintTo(const StorageCase& storage, std::ostream* out) { *out << storage.name; }

class ShrunkPDFStorageTest : public testing::TestWithParam<StorageCase> {};

TEST_P(ShrunkPDFStorageTest, DrawsTheContentHoweverItIsStored) {
    TemporaryFolder folder;
    const fs::path source = folder.path() / "source.pdf";
    const fs::path copy = folder.path() / "copy.pdf";
    writeContentStreams(source, GetParam().streams, GetParam().compress);
    ASSERT_TRUE(shrink(source, 0.5, a4, copy));

    const GrayImage sheet = render(copy, 1, 36);

    const Layout layout = layoutFor(a4, 595.28, 841.89, 0.5);
    // The content fills far more than the page, so an undecoded or partly lost stream would leave
    // the rectangle blank or incomplete.
    expectPixels(darkArea(sheet), pixelsOf(layout.drawn, layout.sheetHeight, 36), 1, "dark area");
}

// Fills everything dark, in one stream or split over several.
const std::string fill = "0 g -5000 -5000 10000 10000 re f";
// The ">" at the end is the mark with which ASCIIHexDecode data closes.
const std::string fillInHex = "302067202D35303030202D353030302031303030302031303030302072652066>";

// "FilterArray" is the same filter as "HexEncoded", written as a list of one. In "SeveralStreams"
// no stream draws anything by itself: the colour, the rectangle and the fill stand in three of
// them and work just when read as one content, in order.
INSTANTIATE_TEST_SUITE_P(
    Streams, ShrunkPDFStorageTest,
    testing::Values(StorageCase{"Plain", {{fill}}, false}, StorageCase{"Compressed", {{fill}}, true},
                    StorageCase{"HexEncoded", {{fillInHex, "/ASCIIHexDecode"}}, false},
                    StorageCase{"FilterArray", {{fillInHex, "[/ASCIIHexDecode]"}}, false},
                    StorageCase{"SeveralStreams", {{"0 g"}, {"-5000 -5000 10000 10000 re"}, {"f"}}, false},
                    StorageCase{"SeveralStreamsCompressed", {{"0 g"}, {"-5000 -5000 10000 10000 re f"}}, true}),
    [](const testing::TestParamInfo<StorageCase>& info) { return info.param.name; });

TEST(ShrunkPDFTest, GivesAPageWithoutContentABlankSheet) {
    TemporaryFolder folder;
    const fs::path source = folder.path() / "source.pdf";
    const fs::path copy = folder.path() / "copy.pdf";
    {
        QPDF pdf;
        pdf.emptyPDF();
        // The page has no /Contents key at all, unlike the "Empty" case above, whose stream exists
        // and has no bytes.
        QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(QPDFObjectHandle::parse(
                                                "<< /Type /Page /MediaBox [0 0 595.28 841.89] /Resources << >> >>"))),
                                            false);
        QPDFWriter writer(pdf, source.c_str());
        writer.write();
    }

    ASSERT_TRUE(shrink(source, 0.5, a4, copy));

    EXPECT_EQ(sheetsOf(copy).size(), 1u);
    EXPECT_TRUE(darkArea(render(copy, 1, 36)).empty());
}

// ---------------------------------------------------------------------------
// Shrunk copies: failures

fs::path damagedContent(const fs::path& folder, const std::string& content, const std::string& filter = "") {
    const fs::path file = folder / "damaged.pdf";
    writeContentStreams(file, {{content, filter}});
    return file;
}

// Sources for which no copy may be made: the files that cannot be read, followed by documents that
// are damaged in or around the page content.
std::vector<UnreadableCase> failures() {
    std::vector<UnreadableCase> cases = unreadableFiles;
    // The parenthesis opens a string that swallows the rest of the content, so the end comes
    // inside a token.
    cases.push_back({"ContentStringNeverEnds", [](const fs::path& folder) {
                         return damagedContent(folder, "BT /F1 24 Tf 72 72 Td (Page 1 Tj ET");
                     }});
    cases.push_back({"ContentWithStrayBrackets", [](const fs::path& folder) {
                         return damagedContent(folder, "BT /F1 24 Tf 72 72 Td ] >> (Page 1) Tj ET");
                     }});
    // After ID come the image's bytes, and the EI that would end them is missing.
    cases.push_back({"ContentInlineImageNeverEnds", [](const fs::path& folder) {
                         return damagedContent(folder, "q 10 0 0 10 0 0 cm BI /W 1 /H 1 /BPC 8 /CS /G ID \x80");
                     }});
    cases.push_back({"ContentCompressionDamaged", [](const fs::path& folder) {
                         return damagedContent(folder, "this is not deflated data", "/FlateDecode");
                     }});
    cases.push_back({"ContentArrayNeverClosed", [](const fs::path& folder) {
                         return damagedContent(folder, "BT /F1 24 Tf 72 72 Td [(Page) -120 (1) TJ ET");
                     }});
    // There are as many closing brackets as opening ones, but ">>" comes while the array is still
    // open. Counting each kind is not enough to find this; the order of nesting has to be kept.
    cases.push_back({"ContentBracketsCrossed", [](const fs::path& folder) {
                         return damagedContent(folder, "/Span << /ActualText [(x) >> ] BDC EMC");
                     }});
    // Z is no hexadecimal digit.
    cases.push_back({"ContentHexStringDamaged", [](const fs::path& folder) {
                         return damagedContent(folder, "BT /F1 24 Tf 72 72 Td <48656C6CZZ> Tj ET");
                     }});
    // The first stream alone would make a valid page. A copy with part of the content missing
    // counts as a failure, not as a partial success.
    cases.push_back({"ContentOneOfSeveralStreamsDamaged", [](const fs::path& folder) {
                         const fs::path file = folder / "damaged.pdf";
                         writeContentStreams(file, {{"0 g 72 72 100 100 re f"}, {"not deflated", "/FlateDecode"}});
                         return file;
                     }});
    cases.push_back({"ContentArrayItemNull", [](const fs::path& folder) {
                         const fs::path file = folder / "damaged.pdf";
                         writeContentStreams(file, {{"0 g"}, {"72 72 100 100 re f"}});
                         QPDF pdf;
                         pdf.processFile(file.c_str());
                         QPDFObjectHandle page = pdf.getAllPages().at(0);
                         QPDFObjectHandle contents = page.getKey("/Contents");
                         // The array still refers to the object, which is now null, so the second
                         // item of /Contents is there but is no stream.
                         pdf.replaceObject(contents.getArrayItem(1).getObjGen(), QPDFObjectHandle::newNull());
                         // Written under another name because qpdf may still read objects from the
                         // opened file while it writes.
                         const fs::path changed = folder / "changed.pdf";
                         QPDFWriter writer(pdf, changed.c_str());
                         writer.write();
                         return changed;
                     }});
    cases.push_back({"ContentStreamMissing", [](const fs::path& folder) {
                         std::string pdf = testing_support::samplePDF({{595.28, 841.89}});
                         // The text and its replacement are both 15 characters long, so the
                         // offsets stay right and just the reference changes.
                         pdf.replace(pdf.find("/Contents 5 0 R"), 15, "/Contents 9 0 R");
                         return madeFile(folder, pdf);
                     }});
    return cases;
}

class ShrunkPDFFailureTest : public testing::TestWithParam<UnreadableCase> {};

TEST_P(ShrunkPDFFailureTest, GivesFalseAndLeavesNothing) {
    TemporaryFolder folder;
    const fs::path source = GetParam().make(folder.path());
    // The source files lie in the folder itself, so the copy needs one of its own for the listing
    // to show what shrink() left behind.
    fs::create_directory(folder.path() / "out");
    const fs::path copy = folder.path() / "out" / "copy.pdf";

    // Starts as true, so that the false expected below can come from shrink() alone.
    bool written = true;
    const std::string errors = standardErrorDuring([&] { written = shrink(source, 0.5, a4, copy); });

    EXPECT_FALSE(written);
    // shrink() creates the output before writing and removes it after a failure; the empty listing
    // shows that nothing else was put beside it either.
    EXPECT_EQ(namesIn(folder.path() / "out"), std::vector<std::string>{});
    EXPECT_EQ(errors, "");
}

INSTANTIATE_TEST_SUITE_P(Sources, ShrunkPDFFailureTest, testing::ValuesIn(failures()),
                         [](const testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

struct ArgumentCase {
    std::string name;
    double factor;
    Printer::Size paper;
};

void PrintTo(const ArgumentCase& argument, std::ostream* out) { *out << argument.name; }

class ShrunkPDFArgumentTest : public testing::TestWithParam<ArgumentCase> {};

TEST_P(ShrunkPDFArgumentTest, GivesFalseForImpossibleSizes) {
    TemporaryFolder folder;
    const fs::path source = folder.path() / "source.pdf";
    const fs::path copy = folder.path() / "copy.pdf";
    // The source is a good one, so a refusal here can be put down to the factor or the paper.
    writePDF(source, {TestPage{a4Box}});

    EXPECT_FALSE(shrink(source, GetParam().factor, GetParam().paper, copy));
    EXPECT_FALSE(fs::exists(copy));
}

// NaN needs cases of its own: each ordering comparison with it is false, so a check such as
// "factor <= 0" lets it through, and infinity passes that check too.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ShrunkPDFArgumentTest,
    testing::Values(ArgumentCase{"FactorZero", 0, a4}, ArgumentCase{"FactorNegative", -0.5, a4},
                    ArgumentCase{"FactorNotANumber", std::nan(""), a4},
                    ArgumentCase{"FactorInfinite", std::numeric_limits<double>::infinity(), a4},
                    ArgumentCase{"PaperWithoutWidth", 0.5, {0, 297}}, ArgumentCase{"PaperNegative", 0.5, {-210, 297}},
                    ArgumentCase{"PaperNotANumber", 0.5, {std::nan(""), 297}},
                    ArgumentCase{"PaperInfinite", 0.5, {210, std::numeric_limits<double>::infinity()}}),
    [](const testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

}  // namespace

// ---------------------------------------------------------------------------
// Page sizes beyond any paper

namespace {

// PDF has no exponents: a number of points written out in full.
std::string pdfNumber(double points) { return std::to_string(points); }

TEST(PDFPagesHugeTest, AHugePageKeepsItsRealSize) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "huge.pdf";
    writePDF(file, {TestPage{"/MediaBox [0 0 300000000000000000 600000000000000000]"}});

    const std::optional<PDFPages> pages = PDFPages::read(file.string());

    ASSERT_TRUE(pages.has_value());
    // The width is about 1.06e17 mm, or 1.06e19 hundredths of a millimetre, which is more than a
    // 64-bit integer holds. Rounding by way of such an integer would go wrong here.
    EXPECT_DOUBLE_EQ(pages->sizes.at(0).width, 3e17 / pointsPerMillimetre);
    EXPECT_DOUBLE_EQ(pages->sizes.at(0).height, 6e17 / pointsPerMillimetre);
}

TEST(PDFPagesHugeTest, APageTooWideForHundredthsIsStillMeasured) {
    // 1.7e308 points is finite, but not in hundredths of a millimetre.
    TemporaryFolder folder;
    const fs::path file = folder.path() / "widest.pdf";
    writePDF(file, {TestPage{"/MediaBox [0 0 " + pdfNumber(1.7e308) + " 841.89]"}});

    const std::optional<PDFPages> pages = PDFPages::read(file.string());

    ASSERT_TRUE(pages.has_value());
    // About 6e307 mm: times 100 this would be infinite, so the side is expected as it is, without
    // rounding.
    EXPECT_DOUBLE_EQ(pages->sizes.at(0).width, 1.7e308 / pointsPerMillimetre);
    // The sides are rounded separately: the height still comes out as exactly 297 although the
    // width is too large for that.
    EXPECT_EQ(pages->sizes.at(0).height, 297);
}

struct InfiniteCase {
    std::string name;
    std::string entries;
};

void PrintTo(const InfiniteCase& infinite, std::ostream* out) { *out << infinite.name; }

class PDFPagesInfiniteTest : public testing::TestWithParam<InfiniteCase> {};

TEST_P(PDFPagesInfiniteTest, APageWithAnInfiniteSideCannotBeRead) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "infinite.pdf";
    const fs::path copy = folder.path() / "copy.pdf";
    // The first page is a good A4 one, so this also checks that a bad later page refuses the whole
    // document.
    writePDF(file, {TestPage{a4Box}, TestPage{GetParam().entries}});

    EXPECT_EQ(PDFPages::read(file.string()), std::nullopt);
    EXPECT_FALSE(shrink(file, 0.5, a4, copy));
    EXPECT_FALSE(fs::exists(copy));
}

// 1e308 points from the origin: two such corners are an infinite distance
// apart.
const std::string farCorner = pdfNumber(1e308);
// The largest double is about 1.8e308, so each corner is finite but the difference of 2e308 is
// not. The sign is put in front of the digits by hand.
const std::string farBox = "[-" + farCorner + " -" + farCorner + " " + farCorner + " " + farCorner + "]";

// "CropBoxWithin" has one infinite side, the width, which /Rotate 90 makes the height.
// "NumberBeyondDoubles" is a 1 with 400 zeros: here the number itself cannot be held, not just the
// difference of two.
INSTANTIATE_TEST_SUITE_P(
    Boxes, PDFPagesInfiniteTest,
    testing::Values(InfiniteCase{"Width", "/MediaBox [-" + farCorner + " 0 " + farCorner + " 841.89]"},
                    InfiniteCase{"Height", "/MediaBox [0 -" + farCorner + " 595.28 " + farCorner + "]"},
                    InfiniteCase{"Both", "/MediaBox " + farBox},
                    InfiniteCase{"CropBoxWithin", "/MediaBox " + farBox + " /CropBox [-" + farCorner + " 0 " +
                                                      farCorner + " 100] /Rotate 90"},
                    InfiniteCase{"NumberBeyondDoubles", "/MediaBox [0 0 1" + std::string(400, '0') + ".0 841.89]"}),
    [](const testing::TestParamInfo<InfiniteCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Hostile files: a file in the allowed folders may be made to harm the
// program that reads it. Each of these is refused at once, without
// exhausting the stack or the memory. Broken, these tests would hold the
// run for minutes: ctest gives each of them a minute.

std::string pageTreeOfDepth(int levels, bool fromTheBottom) {
    return testing_support::pdfWithPageTreeOfDepth(levels, a4Box, fromTheBottom);
}

// A tree of one page whose parents are not the tree's root but a chain of
// nodes of the given length, the topmost with the page's media box.
std::string pageWithParentsOfDepth(int levels) {
    // 1 the catalog, 2 the root, 3 the page, then the chain from the bottom
    // up.
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                                     "<< /Type /Page /Parent 4 0 R /Resources << >> >>"};
    // Node n names n + 1 as its parent. With three levels, 4 points to 5 and 5 to 6, and 6, added
    // after the loop, has the media box; the document then has levels + 3 objects. The page hangs
    // directly below the root seen from above, so just a climb through /Parent meets the long
    // chain.
    for (int node = 4; node < levels + 3; ++node) {
        objects.push_back("<< /Type /Pages /Parent " + std::to_string(node + 1) + " 0 R >>");
    }
    objects.push_back("<< /Type /Pages " + a4Box + " >>");
    return testing_support::pdfOfObjects(objects);
}

// Meant to be object 3 of a small document whose page tree root is object 2.
const std::string treePage = "<< /Type /Page /Parent 2 0 R " + a4Box + " /Resources << >> >>";

struct TreeCase {
    std::string name;
    // A function, so that the large documents are made when their test runs and not when the cases
    // are registered.
    std::function<std::string()> pdf;
    bool readable;
};

void PrintTo(const TreeCase& tree, std::ostream* out) { *out << tree.name; }

class HostilePDFPageTreeTest : public testing::TestWithParam<TreeCase> {};

// Reading and shrinking must agree on each tree. The readable ones are checked for their size too,
// because the media box may be a hundred levels away from the page.
TEST_P(HostilePDFPageTreeTest, ReadsOnlyATreeOfSaneDepthWithoutLoops) {
    TemporaryFolder folder;
    const fs::path source = madeFile(folder.path(), GetParam().pdf());
    const fs::path copy = folder.path() / "copy.pdf";

    const std::optional<PDFPages> pages = PDFPages::read(source.string());
    const bool written = shrink(source, 0.5, a4, copy);

    EXPECT_EQ(pages.has_value(), GetParam().readable);
    if (pages) {
        EXPECT_EQ(*pages, (PDFPages{{{210, 297}}}));
    }
    EXPECT_EQ(written, GetParam().readable);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, HostilePDFPageTreeTest,
    testing::Values(TreeCase{"HundredThousandLevels", [] { return pageTreeOfDepth(100'000, false); }, false},
                    TreeCase{"HundredThousandLevelsNamedFromTheBottom", [] { return pageTreeOfDepth(100'000, true); },
                             false},
                    // qpdf would copy the page for each listing after the
                    // first.
                    TreeCase{"OnePageListedTwice",
                             [] { return testing_support::pdfListingOnePage(2, a4Box); }, false},
                    TreeCase{"OnePageListedHundredThousandTimes",
                             [] { return testing_support::pdfListingOnePage(100'000, a4Box); }, false},
                    TreeCase{"KidsInALoop",
                             [] {
                                 // Object 4 is a kid of the root and lists the root as its own
                                 // kid, so a walk down the tree would go 2, 4, 2, 4 without end.
                                 return testing_support::pdfOfObjects(
                                     {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Count 1 /Kids [3 0 R 4 0 R] >>", treePage,
                                      "<< /Type /Pages /Count 0 /Parent 2 0 R /Kids [2 0 R] >>"});
                             },
                             false},
                    TreeCase{"ParentsInALoop",
                             [] {
                                 // The same loop upwards: the root names object 4 as its parent
                                 // and object 4 names the root, so climbing from the page never
                                 // reaches a top.
                                 return testing_support::pdfOfObjects(
                                     {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Count 1 /Parent 4 0 R /Kids [3 0 R] >>", treePage,
                                      "<< /Type /Pages /Count 1 /Parent 2 0 R /Kids [2 0 R] >>"});
                             },
                             false},
                    // qpdf would climb the page's parents for every entry
                    // it inherits.
                    TreeCase{"PageWithHundredThousandParents", [] { return pageWithParentsOfDepth(100'000); }, false},
                    // Far deeper than real files, and still read.
                    TreeCase{"HundredLevels", [] { return pageTreeOfDepth(100, false); }, true},
                    TreeCase{"HundredLevelsNamedFromTheBottom", [] { return pageTreeOfDepth(100, true); }, true},
                    TreeCase{"PageWithHundredParents", [] { return pageWithParentsOfDepth(100); }, true}),
    [](const testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

class HostilePDFLargeFileTest : public testing::TestWithParam<UnreadableCase> {};

TEST_P(HostilePDFLargeFileTest, RefusesALargeDamagedFileWithoutSearchingIt) {
    TemporaryFolder folder;
    const fs::path source = GetParam().make(folder.path());
    const fs::path copy = folder.path() / "copy.pdf";

    // Both ways in are tried, since each has to give up on the file by itself.
    EXPECT_FALSE(PDFPages::read(source.string()).has_value());
    EXPECT_FALSE(shrink(source, 0.5, a4, copy));
}

// A PDF header and then 4 GiB with no PDF in them.
fs::path headerThenNothing(const fs::path& folder) {
    const fs::path file = folder / "large.pdf";
    // The shift is made in off_t because 4 << 30 is 2 to the power of 32, more than a 32-bit int
    // holds.
    testing_support::writeFileWithGap(file, "%PDF-1.7\n", off_t{4} << 30, "");
    return file;
}

// A valid PDF with 20 MiB inserted before its cross-reference table, which
// is then not where the file says. In a small file the same damage is
// repaired (RepairsAFileWithWrongCrossReferencesQuietly).
fs::path crossReferencesMovedByAGap(const fs::path& folder) {
    const fs::path file = folder / "large.pdf";
    // 20 << 20 is 20,971,520 bytes, which is what makes the file count as large here, in contrast
    // to the 40 spaces of the repaired one.
    testing_support::writeWithCrossReferencesMovedByAGap(file, testing_support::samplePDF({{595.28, 841.89}}),
                                                         off_t{20} << 20);
    return file;
}

INSTANTIATE_TEST_SUITE_P(Files, HostilePDFLargeFileTest,
                         testing::Values(UnreadableCase{"HeaderThenFourGiBOfNothing", headerThenNothing},
                                         UnreadableCase{"CrossReferencesMovedByAGap", crossReferencesMovedByAGap}),
                         [](const testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

// The bytes compressed with Flate.
std::string deflated(char byte, std::size_t count) {
    Pl_Buffer compressed("compressed");
    // Writes its output into `compressed`, which is declared first and so outlives it.
    Pl_Flate deflate("deflate", &compressed, Pl_Flate::a_deflate);
    // The data is fed in pieces of 1 MiB, so that making a test file does not itself need memory
    // for the full size. The last piece is cut to fit: 2.5 MiB are written as 1, 1 and 0.5.
    const std::string chunk(std::size_t{1} << 20, byte);
    for (std::size_t written = 0; written < count; written += chunk.size()) {
        deflate.write(reinterpret_cast<const unsigned char*>(chunk.data()), std::min(chunk.size(), count - written));
    }
    // Writes out what the compressor still holds and completes the buffer; the data may be fetched
    // only after this.
    deflate.finish();
    const std::shared_ptr<Buffer> data = compressed.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

// The most memory the process has held so far, in bytes.
std::size_t peakMemory() {
    // VmHWM is Linux's record of the largest resident size. It does not fall when memory is freed,
    // so a short peak inside a call is still seen after the call.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line looks like "VmHWM:     2048 kB". Cutting six characters leaves the blanks,
        // which stoul skips, and it stops at the unit; 2048 then gives 2,097,152 bytes.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;  // in kB
    }
    ADD_FAILURE() << "no VmHWM in /proc/self/status";
    return 0;
}

// Far more than any real page's content: what the hostile contents below
// inflate to, from a few hundred KiB.
constexpr std::size_t inflatedSize = std::size_t{320} << 20;

// A page whose form field's appearance inflates to that size, with the
// viewer asked to make appearances.
fs::path formFieldWithHugeAppearance(const fs::path& folder) {
    const fs::path file = folder / "form.pdf";
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle page =
        pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page " + a4Box + " /Resources << >> >>"));
    // The page's own content is empty, so the field's appearance is the one large thing in the
    // document.
    page.replaceKey("/Contents", pdf.newStream(std::string()));
    QPDFObjectHandle appearance = pdf.newStream();
    // The bytes are compressed already and are stored with the name of their filter, so the file
    // stays small however large the appearance is once decoded.
    appearance.replaceStreamData(deflated('\0', inflatedSize), QPDFObjectHandle::newName("/FlateDecode"),
                                 QPDFObjectHandle::newNull());
    appearance.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    appearance.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    appearance.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 300 40]"));
    QPDFObjectHandle field = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (HELLO) /F 4 /Rect [100 700 400 740] "
        "/DA (/Helv 30 Tf 0 g) >>"));
    field.replaceKey("/P", page);
    field.replaceKey("/AP", QPDFObjectHandle::newDictionary());
    // The field has a normal appearance and /NeedAppearances is set as well, so a program that
    // makes new appearances may come to read the old one while doing so.
    field.getKey("/AP").replaceKey("/N", appearance);
    page.replaceKey("/Annots", QPDFObjectHandle::newArray({field}));
    QPDFObjectHandle form = QPDFObjectHandle::parse("<< /NeedAppearances true /DA (/Helv 0 Tf 0 g) >>");
    form.replaceKey("/Fields", QPDFObjectHandle::newArray({field}));
    pdf.getRoot().replaceKey("/AcroForm", form);
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
    QPDFWriter writer(pdf, file.c_str());
    // Keeps the writer from decoding the stream on its way into the file.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
    return file;
}

// Zero bytes are white space in PDF, so those contents hold no token however long they are, while
// the digits form a single token. The size is the same in both, and neither may be gathered in
// memory.
const std::vector<UnreadableCase> hugeContents{
    {"OneStreamOfZeros",
     [](const fs::path& folder) { return damagedContent(folder, deflated('\0', inflatedSize), "/FlateDecode"); }},
    {"TenStreamsOfZeros",
     [](const fs::path& folder) {
         const fs::path file = folder / "streams.pdf";
         // Each stream is 32 MiB and the ten together reach the full 320 MiB, so the page is large
         // although no single stream is.
         const StoredStream tenth{deflated('\0', inflatedSize / 10), "/FlateDecode"};
         writeContentStreams(file, std::vector<StoredStream>(10, tenth));
         return file;
     }},
    // One number, whose digits the tokenizer would keep.
    {"OneTokenOfDigits",
     [](const fs::path& folder) { return damagedContent(folder, deflated('0', inflatedSize), "/FlateDecode"); }},
    {"FormFieldAppearanceOfZeros", formFieldWithHugeAppearance},
};

class HostilePDFHugeContentTest : public testing::TestWithParam<UnreadableCase> {};

// The refusal alone would not be enough: the content could be inflated in full first and then
// refused. The memory is measured to tell the two apart.
TEST_P(HostilePDFHugeContentTest, IsRefusedWithoutBeingHeldInMemory) {
    TemporaryFolder folder;
    const fs::path source = GetParam().make(folder.path());
    const fs::path copy = folder.path() / "copy.pdf";
    // Taken after the source is made, since compressing and writing it uses memory too. The record
    // can only rise, so the difference below is what shrink() added and cannot become negative.
    const std::size_t before = peakMemory();

    EXPECT_FALSE(shrink(source, 0.5, a4, copy));

    // Held whole, the content took several times its size; a quarter of
    // it leaves room for the sanitizer's own keeping.
    EXPECT_LT(peakMemory() - before, inflatedSize / 4);
}

INSTANTIATE_TEST_SUITE_P(Contents, HostilePDFHugeContentTest, testing::ValuesIn(hugeContents),
                         [](const testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

// A page content of every kind of token, decoded in many pieces with
// tokens across them, some longer than a piece.
std::string longContent() {
    std::string image;
    // A fixed start gives the same bytes in each run, so a failure can be repeated. The
    // multiplication wraps around, which is well defined for unsigned numbers.
    unsigned int seed = 7;
    // 30,000 bytes are what the inline image below announces: 300 x 100 pixels of 8 bits in one
    // gray channel.
    for (int index = 0; index < 30'000; ++index) {
        seed = seed * 1'103'515'245 + 12'345;
        const char byte = static_cast<char>(seed >> 16);
        image.push_back(byte == 'E' ? 'F' : byte);  // no E, so no EI inside
    }
    std::string content;
    // Of the 4,000 lines, 40 are followed by a comment and marked content, 8 by the image and 4 by
    // a string of 100,000 characters, just under 1 MB in total. Brackets stand inside strings,
    // comments and image data as well as in their real role, so losing track at the border of a
    // piece would look like damage.
    for (int line = 0; line < 4'000; ++line) {
        content += "BT /F1 12 Tf 72 700 Td [(Kerned \\) text [with] brackets) -120 <48656C6C6F>] TJ ET\n";
        if (line % 100 == 0) content += "% a comment with ( and [\n/Span << /ActualText (x) /A [1 2 [3]] >> BDC EMC\n";
        if (line % 500 == 0) content += "q 300 0 0 100 72 72 cm BI /W 300 /H 100 /BPC 8 /CS /G ID " + image + " EI Q\n";
        if (line % 1'000 == 0) content += "(" + std::string(100'000, 'x') + ") Tj\n";
    }
    return content;
}

struct LongContentCase {
    std::string name;
    // Turns the good content into that of the case; the test applies it to a fresh longContent().
    std::function<std::string(const std::string& content)> change;
    // Whether shrink() should succeed. If so, the content must also arrive unchanged.
    bool whole;
};

void PrintTo(const LongContentCase& longCase, std::ostream* out) { *out << longCase.name; }

class HostilePDFLongContentTest : public testing::TestWithParam<LongContentCase> {};

TEST_P(HostilePDFLongContentTest, JudgesTheContentAsItIsDecoded) {
    TemporaryFolder folder;
    const fs::path source = folder.path() / "source.pdf";
    const fs::path copy = folder.path() / "copy.pdf";
    const std::string content = GetParam().change(longContent());
    // Stored compressed, so that the content has to be decoded while it is being judged.
    writeContentStreams(source, {{content}}, true);

    EXPECT_EQ(shrink(source, 0.5, a4, copy), GetParam().whole);

    if (GetParam().whole) {
        const std::vector<Sheet> sheets = sheetsOf(copy);
        ASSERT_EQ(sheets.size(), 1u);
        // Compares the whole content, so a byte lost or doubled where two pieces meet would be
        // found.
        EXPECT_EQ(sheets[0].formContent, content);
    }
}

// "StringNeverEnds" is damaged in its last bytes and "ArrayNeverClosed" in its first, but both can
// be told apart from good content just at the end. "StringLongerThanAnyReal" is correct PDF with a
// closed string of 20 MiB; it is refused for that length, while the strings of 100,000 characters
// in "Whole" are accepted.
INSTANTIATE_TEST_SUITE_P(
    Contents, HostilePDFLongContentTest,
    testing::Values(
        LongContentCase{"Whole", [](const std::string& content) { return content; }, true},
        LongContentCase{"StringNeverEnds", [](const std::string& content) { return content + "(never ends"; }, false},
        LongContentCase{"ArrayNeverClosed", [](const std::string& content) { return "[" + content; }, false},
        LongContentCase{"StrayBracketHalfway",
                        [](const std::string& content) {
                            return content.substr(0, content.size() / 2) + " >> " + content.substr(content.size() / 2);
                        },
                        false},
        LongContentCase{"StringLongerThanAnyReal",
                        [](const std::string& content) { return content + "(" + std::string(20 << 20, 'x') + ") Tj"; },
                        false}),
    [](const testing::TestParamInfo<LongContentCase>& info) { return info.param.name; });

}  // namespace

namespace {

// A page whose resources lead into a chain of nested objects, each naming
// the next: qpdf copies such a chain by recursion.
std::string pageWithResourceChain(int length) {
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                                     "<< /Type /Page /Parent 2 0 R " + a4Box +
                                         " /Resources << /Properties << /P0 4 0 R >> >> >>"};
    // Object n is an array holding a reference to n + 1. With a length of 3, object 4 names 5, 5
    // names 6, and 6 is the empty array that ends the chain. The page enters it at object 4
    // through /Properties.
    for (int link = 4; link < length + 3; ++link) objects.push_back("[" + std::to_string(link + 1) + " 0 R]");
    objects.push_back("[]");
    return testing_support::pdfOfObjects(objects);
}

}  // namespace

TEST(HostilePDFResourcesTest, AChainOfAHundredThousandResourceObjectsIsRefusedForShrinking) {
    TemporaryFolder folder;
    const fs::path source = madeFile(folder.path(), pageWithResourceChain(100'000));
    const fs::path copy = folder.path() / "copy.pdf";
    // The page's size does not depend on its resources, so reading succeeds on the same file that
    // shrinking has to refuse: the copy needs the resources and would follow the chain.
    EXPECT_TRUE(PDFPages::read(source.string()).has_value());
    EXPECT_FALSE(shrink(source, 0.5, a4, copy));
}

// Just within the depth the copy allows, and far deeper than real pages.
TEST(HostilePDFResourcesTest, AChainOf250ResourceObjectsIsShrunk) {
    TemporaryFolder folder;
    const fs::path source = madeFile(folder.path(), pageWithResourceChain(250));
    // Guards the other side of the limit, so that lowering it below 250 links is noticed.
    EXPECT_TRUE(shrink(source, 0.5, a4, folder.path() / "copy.pdf"));
}
