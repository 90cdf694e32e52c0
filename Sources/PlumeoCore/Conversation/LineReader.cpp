#include "PlumeoCore/Conversation/LineReader.hpp"

#include "Platform/Unicode.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

namespace plumeo {

namespace {

constexpr size_t readSize = 65536;

}  // namespace

void LineReader::consume(size_t count) {
    start_ += count;
    scanned_ = start_;
    if (start_ == unread_.size()) {
        unread_.clear();
        // The memory that a long line took is given back once it is done.
        if (unread_.capacity() > 2 * readSize) unread_.shrink_to_fit();
        start_ = scanned_ = 0;
    } else if (start_ >= readSize && start_ * 2 >= unread_.size()) {
        unread_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
}

std::string LineReader::takeLine(size_t length, size_t consumed) {
    std::string line = platform::repairedUTF8(std::string_view(unread_).substr(start_, length));
    consume(consumed);
    return line;
}

// Drops every byte of the line read so far, and the memory that held it,
// and drops the rest of it as it comes.
ClientInput LineReader::dropTheLine() {
    unread_.clear();
    unread_.shrink_to_fit();
    start_ = scanned_ = 0;
    droppingALine_ = true;
    return ClientInput::tooLong();
}

std::optional<ClientInput> LineReader::bufferedLine() {
    for (;;) {
        const void* found = std::memchr(unread_.data() + scanned_, '\n', unread_.size() - scanned_);
        if (found == nullptr) {
            scanned_ = unread_.size();
            if (droppingALine_) {
                unread_.clear();
                start_ = scanned_ = 0;
                return std::nullopt;
            }
            if (unread_.size() - start_ > maximumLineLength) return dropTheLine();
            return std::nullopt;
        }
        const size_t length = static_cast<size_t>(static_cast<const char*>(found) - unread_.data()) - start_;
        if (droppingALine_) {
            // The end of a line already answered as too long.
            droppingALine_ = false;
            consume(length + 1);
            continue;
        }
        if (length > maximumLineLength) {
            consume(length + 1);
            return ClientInput::tooLong();
        }
        try {
            return ClientInput::line(takeLine(length, length + 1));
        } catch (const std::bad_alloc&) {
            consume(length + 1);
            return ClientInput::tooLong();
        }
    }
}

ClientInput LineReader::next(std::optional<double> within) {
    using std::chrono::steady_clock;
    std::optional<steady_clock::time_point> deadline;
    if (within) {
        deadline = steady_clock::now() +
                   std::chrono::duration_cast<steady_clock::duration>(
                       std::chrono::duration<double>(std::isnan(*within) ? 0.0 : std::clamp(*within, -1.0, 1e9)));
    }

    if (auto line = bufferedLine()) return *line;

    for (;;) {
        if (isAtEnd_) {
            const size_t length = unread_.size() - start_;
            if (length == 0) return ClientInput::closed();
            try {
                return ClientInput::line(takeLine(length, length));
            } catch (const std::bad_alloc&) {
                consume(length);
                return ClientInput::tooLong();
            }
        }

        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - steady_clock::now());
            if (left.count() < 1) return ClientInput::nothingInTime();
            timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }

        pollfd request{descriptor_, POLLIN, 0};
        const int polled = ::poll(&request, 1, timeout);
        if (polled == 0) return ClientInput::nothingInTime();
        if (polled < 0) {
            if (errno == EINTR) continue;
            return ClientInput::closed();
        }
        // A closed pipe shows as POLLHUP (or POLLERR) without POLLIN on
        // Linux: read anyway, so the read reports the end.
        if ((request.revents & POLLNVAL) != 0) return ClientInput::closed();

        const size_t had = unread_.size();
        try {
            unread_.resize(had + readSize);
        } catch (const std::bad_alloc&) {
            // No memory to hold more of this line: it cannot be served.
            return dropTheLine();
        }
        const ssize_t count = ::read(descriptor_, unread_.data() + had, readSize);
        unread_.resize(had + (count > 0 ? static_cast<size_t>(count) : 0));
        if (count == 0) {
            isAtEnd_ = true;
        } else if (count < 0) {
            // A non-blocking input with nothing to give yet is not its end.
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) isAtEnd_ = true;
        }

        if (auto line = bufferedLine()) return *line;
    }
}

}  // namespace plumeo
