#pragma once

#include <optional>
#include <string>

namespace plumeo {

// What one read of a line source gives.
struct ClientInput {
    // tooLong: a line that the reader would not hold (longer than its limit)
    // or could not (memory ran short); its bytes are dropped.
    enum class Kind { line, nothingInTime, closed, tooLong };

    Kind kind = Kind::closed;
    std::string text;  // the line without its line feed; empty for the other cases

    static ClientInput line(std::string text) { return {Kind::line, std::move(text)}; }
    static ClientInput nothingInTime() { return {Kind::nothingInTime, {}}; }
    static ClientInput closed() { return {Kind::closed, {}}; }
    static ClientInput tooLong() { return {Kind::tooLong, {}}; }

    friend bool operator==(const ClientInput&, const ClientInput&) = default;
};

// Newline-delimited lines read from a file descriptor, with an optional time
// limit. The reader never closes the descriptor. Used from one thread.
class LineReader {
public:
    // The longest line, in bytes without its line feed, that a reader holds:
    // what a peer sends cannot make it take more memory than about this.
    static constexpr size_t maximumLineLength = 8 * 1024 * 1024;

    explicit LineReader(int fileDescriptor) : descriptor_(fileDescriptor) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line (UTF-8 repaired), nothingInTime when the limit in
    // seconds passed first, or closed once the input has ended and every
    // byte was returned. No limit waits as long as it takes. A line longer
    // than maximumLineLength gives tooLong as soon as that is seen; the rest
    // of it, up to its line feed, is read and dropped.
    ClientInput next(std::optional<double> within = std::nullopt);

    int descriptor() const { return descriptor_; }

    // The bytes of memory that the reader's buffer holds now.
    size_t bytesHeld() const { return unread_.capacity(); }

private:
    std::optional<ClientInput> bufferedLine();
    std::string takeLine(size_t length, size_t consumed);
    void consume(size_t count);
    ClientInput dropTheLine();

    int descriptor_;
    // Bytes read and not yet returned are unread_[start_, end). The part
    // before start_ was already returned and is dropped when it grows large.
    std::string unread_;
    size_t start_ = 0;
    // How far the search for a line feed has already looked.
    size_t scanned_ = 0;
    bool isAtEnd_ = false;
    // The line being read was too long: its bytes are dropped up to its
    // line feed.
    bool droppingALine_ = false;
};

}  // namespace plumeo
