/*
 * Cuts the bytes of a descriptor into lines, with an optional limit on the wait. New bytes are
 * added at the end of unread_, start_ marks the first byte not yet handed out, and scanned_ marks
 * how far the search for a newline has come, never before start_. Text left without a newline at
 * the end of input is given as a last line before closed is reported.
 */
#include "PlumeoCore/LineReader.hpp"

#include "Platform/Unicode.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

namespace plumeo {

namespace {

constexpr size_t readSize = 65536;

}  // namespace

// The two counts differ by the newline: for "ab\ncd" length is 2 and consumed is 3, which leaves
// "cd".
std::string LineReader::takeLine(size_t length, size_t consumed) {
    std::string line = platform::repairedUTF8(std::string_view(unread_).substr(start_, length));
    start_ += consumed;
    scanned_ = start_;
    if (start_ == unread_.size()) {
        unread_.clear();
        start_ = scanned_ = 0;
    } else if (start_ >= readSize && start_ * 2 >= unread_.size()) {
        // Waiting until the used part is at least half of the buffer means an erase moves no more
        // bytes than it frees.
        unread_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
    return line;
}

std::optional<ClientInput> LineReader::bufferedLine() {
    // Starts at scanned_, so a long line that arrives in pieces is not searched again from its
    // beginning.
    const void* found =
        std::memchr(unread_.data() + scanned_, '\n', unread_.size() - scanned_);
    if (found == nullptr) {
        scanned_ = unread_.size();
        return std::nullopt;
    }
    const size_t newline = static_cast<size_t>(static_cast<const char*>(found) - unread_.data());
    return ClientInput::line(takeLine(newline - start_, newline - start_ + 1));
}

ClientInput LineReader::next(std::optional<double> within) {
    using std::chrono::steady_clock;
    std::optional<steady_clock::time_point> deadline;
    if (within) {
        // Clamping keeps the conversion within the clock's range, and NaN counts as no time at
        // all.
        deadline = steady_clock::now() +
                   std::chrono::duration_cast<steady_clock::duration>(
                       std::chrono::duration<double>(std::isnan(*within) ? 0.0 : std::clamp(*within, -1.0, 1e9)));
    }

    // Comes before any look at the deadline, so a line already held is given even when the limit
    // is zero or negative.
    if (auto line = bufferedLine()) return *line;

    for (;;) {
        if (isAtEnd_) {
            if (start_ == unread_.size()) return ClientInput::closed();
            return ClientInput::line(takeLine(unread_.size() - start_, unread_.size() - start_));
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
            // The next round works out the timeout anew from the deadline, so signals do not
            // lengthen the wait.
            if (errno == EINTR) continue;
            return ClientInput::closed();
        }
        // A closed pipe shows as POLLHUP (or POLLERR) without POLLIN on
        // Linux: read anyway, so the read reports the end.
        if ((request.revents & POLLNVAL) != 0) return ClientInput::closed();

        const size_t had = unread_.size();
        unread_.resize(had + readSize);
        const ssize_t count = ::read(descriptor_, unread_.data() + had, readSize);
        // Cuts off the part of the block that was not filled; after a failed read that is all of
        // it.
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
