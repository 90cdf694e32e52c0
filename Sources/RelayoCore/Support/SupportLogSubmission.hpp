#pragma once

#include "RelayoCore/Printers/ReportedPrinter.hpp"
#include "RelayoCore/Support/PrintLog.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relayo {

using UUID = std::array<unsigned char, 16>;

// A new random UUID.
UUID randomUUID();

// The UUID as 8-4-4-4-12 hexadecimal digits in lower case.
std::string lowerCaseText(const UUID& uuid);

// A support log ready to send: its id and the JSON body, built once so that
// every attempt to send it carries the same id and bytes.
//
// The body holds the submission id, the app's and the operating system's
// versions, the note (when there is one), the printers in short and the
// newest entries of the print log. Its size is bounded by dropping the
// oldest entries, never by cutting the note, versions or printers.
struct SupportLogSubmission {
    static constexpr std::size_t longestNote = 2'000;  // UTF-16 units
    static constexpr std::size_t longestVersion = 64;  // UTF-16 units
    static constexpr std::size_t mostEntries = 5'000;
    // The largest body that still holds entries: a body that is larger
    // even without them is sent as it is, for the server to refuse.
    static constexpr std::size_t largestBody = 2'031'616;

    // The log is newest first, as the agent's print log gives it. The note
    // is trimmed and cut, and counts as none when nothing is left; the
    // versions are made one line, trimmed and cut.
    SupportLogSubmission(const UUID& id, std::string_view appVersion, std::string_view systemVersion,
                         const std::optional<std::string>& note, const std::vector<ReportedPrinter>& printers,
                         const std::vector<PrintLogEntry>& log);

    UUID id;
    std::string body;

    friend bool operator==(const SupportLogSubmission&, const SupportLogSubmission&) = default;
};

// The text on one line: every control or format character and every line
// or paragraph separator becomes one space.
std::string oneLine(std::string_view text);

// The operating system's name and version for display: the PRETTY_NAME of
// the first of the os-release files that can be read, else the kernel's
// name and release as uname gives them. Repaired to valid UTF-8.
std::string operatingSystemVersion(const std::vector<std::filesystem::path>& osReleaseFiles = {"/etc/os-release",
                                                                                               "/usr/lib/os-release"});

}  // namespace relayo
