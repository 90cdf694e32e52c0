/*
 * Builds PDFs as strings whose cost to a reader grows with a size parameter. Two of the functions
 * use ObjectStreamPDF: add and addStream append objects and note where each lies, and finished
 * turns the notes into the cross-reference stream. It must be the last call, once only, since it
 * moves the text out. The other two give their objects to pdfOfObjects. Compressed data comes from
 * deflated, which feeds zlib block by block, so long padding is never held in memory whole.
 */
#include "Support/HostilePDFs.hpp"

#include "Support/TestSupport.hpp"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace testing_support {

namespace {

// The head, then the text repeated up to `length` bytes in all, deflated.
std::string deflated(std::string_view head, std::string_view repeated, std::size_t length) {
    z_stream stream{};
    if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
    std::string output;
    unsigned char buffer[65536];
    const auto feed = [&](std::string_view data, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream.avail_in = static_cast<uInt>(data.size());
        // A completely filled buffer means zlib may have more to give, so the loop ends only when
        // a call leaves room in it.
        do {
            stream.next_out = buffer;
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            output.append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
    };
    // Holds whole copies of the text, at least 1 MiB of them: the 6 bytes "0 0 m\n" go in 174763
    // times, making 1048578 bytes. Full blocks therefore join without a broken token, and only the
    // last one may be cut short. The text must not be empty, or the block would never grow.
    std::string block;
    while (block.size() < (std::size_t{1} << 20)) block += repeated;
    feed(head, Z_NO_FLUSH);
    // A head of 100 bytes with a length of 1000 gets 900 bytes of padding. A length below the
    // head's adds none, and the head still goes out whole.
    for (std::size_t left = length > head.size() ? length - head.size() : 0; left > 0;) {
        const std::size_t taken = std::min(left, block.size());
        feed(std::string_view(block).substr(0, taken), Z_NO_FLUSH);
        left -= taken;
    }
    feed({}, Z_FINISH);
    deflateEnd(&stream);
    return output;
}

std::string streamObject(const std::string& entries, const std::string& data) {
    return "<< " + entries + " /Filter /FlateDecode /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream";
}

// Writes the highest byte first: 258 in a width of 2 becomes the bytes 1 and 2. Higher bits that
// do not fit the width are dropped.
void appendBigEndian(std::string& bytes, std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xFF);
}

// A PDF with a cross-reference stream: the objects in the file (each with its
// number) and in object streams (each with its number, that of its stream
// and its place in it), the catalog being object 1.
struct ObjectStreamPDF {
    std::string pdf = "%PDF-1.5\n";
    // Per object number: type 1 (offset) or 2 (stream and index).
    std::map<std::uint64_t, std::pair<int, std::pair<std::uint64_t, std::uint64_t>>> entries;

    void add(std::uint64_t number, const std::string& body) {
        // Taken before the text is appended, so the size is the offset at which "N 0 obj" will
        // begin.
        entries[number] = {1, {pdf.size(), 0}};
        pdf += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    }
    // An object stream holding these objects (number and text), padded
    // with white space to `inflated` bytes when that is more.
    void addStream(std::uint64_t number, const std::vector<std::pair<std::uint64_t, std::string>>& objects,
                   std::size_t inflated = 0) {
        // Pairs of object number and offset, counted from the first text. For the objects 3 and 4
        // of the one-page PDF the first text takes 41 bytes and a space, so the index is "3 0 4 42
        // " and /First is 9.
        std::string index;
        std::string texts;
        for (std::size_t place = 0; place < objects.size(); ++place) {
            index += std::to_string(objects[place].first) + " " + std::to_string(texts.size()) + " ";
            texts += objects[place].second + " ";
            entries[objects[place].first] = {2, {number, place}};
        }
        add(number, streamObject("/Type /ObjStm /N " + std::to_string(objects.size()) + " /First " +
                                     std::to_string(index.size()),
                                 deflated(index + texts, " ", inflated)));
    }
    std::string finished() {
        // The cross-reference stream takes the number after the highest one, so at least one
        // object must have been added. It is entered in its own table too.
        const std::uint64_t number = entries.rbegin()->first + 1;
        const std::size_t table = pdf.size();
        entries[number] = {1, {table, 0}};
        std::string data;
        const auto entry = [&](int type, std::uint64_t second, std::uint64_t third) {
            appendBigEndian(data, static_cast<std::uint64_t>(type), 1);
            appendBigEndian(data, second, 4);
            appendBigEndian(data, third, 2);
        };
        // Each row has 1 + 4 + 2 bytes, as /W says, and this one is object 0, the head of the free
        // list. Rows carry no object number: a reader counts them from 0, so the numbers added
        // must run from 1 without a gap. Objects 1 to 4 give the table number 5, a /Size of 6 and
        // 42 bytes of data.
        entry(0, 0, 65535);
        for (const auto& [object, place] : entries) entry(place.first, place.second.first, place.second.second);
        pdf += std::to_string(number) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(number + 1) +
               " /W [1 4 2] /Root 1 0 R /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
               "\nendstream\nendobj\nstartxref\n" + std::to_string(table) + "\n%%EOF\n";
        return std::move(pdf);
    }
};

// Without its brackets and /Parent, which the callers add because their page trees have different
// numbers.
const std::string letterPage = "/Type /Page /MediaBox [0 0 612 792] /Resources << >>";

}  // namespace

std::string pdfWithPagesInObjectStreamOf(std::size_t inflated) {
    // 1 the catalog and 2 the object stream as plain objects, 3 the page
    // tree and 4 the page inside the stream.
    ObjectStreamPDF pdf;
    pdf.add(1, "<< /Type /Catalog /Pages 3 0 R >>");
    pdf.addStream(2, {{3, "<< /Type /Pages /Kids [4 0 R] /Count 1 >>"}, {4, "<< " + letterPage + " /Parent 3 0 R >>"}},
                  inflated);
    return pdf.finished();
}

std::string pdfWithPagesInObjectStreamsOfTheirOwn(std::size_t pages) {
    // 1 the catalog, 2 the page tree, then each page and its stream.
    ObjectStreamPDF pdf;
    pdf.add(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    // Page n is object 3 + 2n and its stream 4 + 2n: the first page has 3 and 4, the second 5 and
    // 6. The loop below must use the same numbers, which leave no gap for the table in finished.
    for (std::size_t page = 0; page < pages; ++page) kids += std::to_string(3 + 2 * page) + " 0 R ";
    pdf.add(2, "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>");
    for (std::uint64_t page = 0; page < pages; ++page) {
        pdf.addStream(4 + 2 * page, {{3 + 2 * page, "<< " + letterPage + " /Parent 2 0 R >>"}});
    }
    return pdf.finished();
}

std::string pdfWithDirectPages(std::size_t pages) {
    const std::string page = "<</Type/Page/MediaBox[0 0 612 792]>>";
    std::string kids;
    // Each dictionary is 36 bytes, so 1000 pages reserve 36000 bytes at once.
    kids.reserve(pages * page.size());
    for (std::size_t count = 0; count < pages; ++count) kids += page;
    return pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>",
                         "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>"});
}

std::string pdfWithContentOf(std::size_t inflated) {
    // The references rely on the objects being numbered from 1 in the order listed. An inflated
    // size of 6000000 gives a million "0 0 m" operators.
    return pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 1191] /Contents 4 0 R /Resources << >> >>",
                         streamObject("", deflated("", "0 0 m\n", inflated))});
}

}  // namespace testing_support
