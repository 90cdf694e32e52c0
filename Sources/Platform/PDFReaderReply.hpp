#pragma once

#include "Platform/PDFDocument.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the PDF reader program writes back to the program that started it:
// for pages, a line {"pages":N} and then N lines, one JSON object a page
// with its "mediaBox", "cropBox" (each [left,bottom,right,top] or null) and
// "rotate" (a number or null); for a shrunk copy, the line {"written":true},
// or {"written":false,"writeError":N} when writing the copy failed with the
// POSIX error N. Decoded strictly: anything else is no answer.
namespace platform::pdf_reader_reply {

inline constexpr std::string_view written = "{\"written\":true}\n";

// How writing a shrunk copy went.
struct ShrunkCopy {
    bool written = false;
    // The POSIX error of a write to the copy's file (a full disk, a
    // file-size limit, …) when that is why it was not written; 0 otherwise.
    int writeError = 0;

    friend bool operator==(const ShrunkCopy&, const ShrunkCopy&) = default;
};

std::string encodeShrunkCopy(const ShrunkCopy& copy);
// Not written, with no error, for anything but such a reply.
ShrunkCopy decodeShrunkCopy(std::string_view reply);

std::string encodePages(const std::vector<PDFPage>& pages);

// The pages of a whole reply; nothing unless it is exactly such a reply
// with at least one page.
std::optional<std::vector<PDFPage>> decodePages(std::string_view reply);

}  // namespace platform::pdf_reader_reply
