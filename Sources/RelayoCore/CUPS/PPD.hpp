#pragma once

#include "RelayoCore/CUPS/CUPSQueue.hpp"

#include <cups/cups.h>
#include <cups/http.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relayo {

// What the system reads from a queue's PPD file: whether it is an AirPrint
// queue and the names and sizes of its papers. A forgiving reader of just
// those keywords, not a general PPD parser.
struct PPD {
    struct Paper {
        std::string name;  // the page size's translation, as print dialogs show it
        double widthMm = 0;
        double heightMm = 0;
        friend bool operator==(const Paper&, const Paper&) = default;
    };

    bool isAirPrint = false;
    std::vector<Paper> papers;
    std::optional<std::string> languageEncoding;

    // The PPD of an installed queue: the scheduler's file when it can be
    // read, else the copy the scheduler serves on the connection; nothing
    // when neither works.
    static std::optional<PPD> read(const std::string& queue, http_t* connection = CUPS_HTTP_DEFAULT);

    // From the file's bytes: UTF-8, else ISO Latin-1.
    static PPD fromData(std::string_view data);
    // From text already decoded.
    static PPD fromText(std::string_view text);

    // The names of the papers of this size, joined with " / ".
    std::optional<std::string> paperName(const CUPSQueue::Size& size) const;

    friend bool operator==(const PPD&, const PPD&) = default;
};

}  // namespace relayo
