#pragma once

#include "Platform/PDFDocument.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the PDF reader program writes back to the program that started it:
// for pages, a line {"pages":N} and then N lines, one JSON object a page
// with its "mediaBox", "cropBox" (each [left,bottom,right,top] or null) and
// "rotate" (a number or null); for a shrunk copy, the line {"written":true}.
// Decoded strictly: anything else is no answer.
namespace platform::pdf_reader_reply {

inline constexpr std::string_view written = "{\"written\":true}\n";

std::string encodePages(const std::vector<PDFPage>& pages);

// The pages of a whole reply; nothing unless it is exactly such a reply
// with at least one page.
std::optional<std::vector<PDFPage>> decodePages(std::string_view reply);

}  // namespace platform::pdf_reader_reply
