#pragma once

#include "Platform/Clock.hpp"
#include "PlumeoCore/Conversation/AIApp.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace plumeo {

// The log of the AI clients that started the print program: one JSON line
// per "initialize". It only grows.
struct ClientLog {
    struct Entry {
        std::string client;
        platform::Date time;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    std::filesystem::path file;

    static ClientLog standard();

    // The longest client name the log keeps, in bytes of UTF-8: a client
    // chooses its name, and must not be able to fill the disk through it.
    static constexpr std::size_t longestClient = 1024;

    // Appends one entry as one whole line, the client's name cut to
    // longestClient bytes at the end of a character (a grapheme cluster).
    // A FIFO, a link or anything but a regular file in the log's place is
    // refused at once. Throws std::system_error with the error of the step
    // that failed.
    void record(const std::string& client, platform::Date time) const;

    // Every entry that reads back, in file order; nothing for a file that
    // is missing or not UTF-8.
    std::vector<Entry> entries() const;

    // For each AI app with entries, the latest time among them.
    std::map<AIApp, platform::Date> lastStarts() const;
};

}  // namespace plumeo
