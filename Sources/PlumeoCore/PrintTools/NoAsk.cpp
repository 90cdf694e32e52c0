/*
 * Tells whether no-ask is on, from two files opened afresh at each call: a small JSON state and a
 * lock file. The queue lookup tests the lock first, then reads the state and checks its period; a
 * failure at either step reads as no-ask being off. Writing replaces the state file whole, and a
 * failure there throws instead.
 */
#include "PlumeoCore/PrintTools/NoAsk.hpp"

#include "Platform/FileSystem.hpp"
#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "PlumeoCore/Conversation/LocalFiles.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace plumeo {

// With a length of 900 seconds, a state turned on at 12:00:00 is on at 12:14:59 and off at
// 12:15:00.
bool NoAsk::State::isOn(platform::Date at) const { return turnedOn <= at && at < turnedOn + length; }

NoAsk NoAsk::standard() { return NoAsk{LocalFiles::noAsk(), LocalFiles::menuBarAppLock()}; }

// /dev/null is not a folder, so opening a path below it fails with ENOTDIR.
NoAsk NoAsk::off() { return NoAsk{"/dev/null/no-ask.json", "/dev/null/menu-bar-app.lock"}; }

std::optional<int> NoAsk::openFile(const std::filesystem::path& file) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the check below could turn
    // it down.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return std::nullopt;
    }
    return descriptor;
}

std::optional<NoAsk::State> NoAsk::written() const {
    const auto descriptor = openFile(state);
    if (!descriptor) return std::nullopt;
    // One byte more than the largest state taken, to tell a file of 4,096
    // bytes from a larger one.
    constexpr size_t largest = 4096;
    char buffer[largest + 1] = {};
    const ssize_t count = ::read(*descriptor, buffer, sizeof buffer);
    ::close(*descriptor);
    if (count < 0 || static_cast<size_t>(count) > largest) return std::nullopt;

    const auto value = JSONValue::decode(std::string_view(buffer, static_cast<size_t>(count)));
    if (!value || value->object() == nullptr) return std::nullopt;
    const JSONValue* queue = value->member("queue");
    const JSONValue* turnedOn = value->member("turnedOn");
    if (queue == nullptr || queue->string() == nullptr || turnedOn == nullptr || turnedOn->string() == nullptr) {
        return std::nullopt;
    }
    const auto date = platform::parseISO8601(*turnedOn->string());
    if (!date) return std::nullopt;
    return State{*queue->string(), *date};
}

std::optional<NoAsk::State> NoAsk::written(platform::Date at) const {
    auto current = written();
    if (!current || !current->isOn(at)) return std::nullopt;
    return current;
}

bool NoAsk::menuBarAppIsRunning() const {
    const auto descriptor = openFile(menuBarAppLock);
    if (!descriptor) return false;
    // Shared, so that two programs testing at once do not refuse each other and take that for the
    // app.
    if (::flock(*descriptor, LOCK_SH | LOCK_NB) == 0) {
        // Nobody holds the exclusive lock; closing releases ours at once.
        ::close(*descriptor);
        return false;
    }
    // Kept before close, which may change errno.
    const int error = errno;
    ::close(*descriptor);
    return error == EWOULDBLOCK;
}

std::optional<std::string> NoAsk::queue(platform::Date at) const {
    if (!menuBarAppIsRunning()) return std::nullopt;
    auto current = written(at);
    if (!current) return std::nullopt;
    return std::move(current->queue);
}

void NoAsk::write(const std::string& queue, platform::Date turnedOn) const {
    // Rounding down keeps turnedOn from lying after the given time: 12:00:00.7 becomes 12:00:00
    // and is on at once, where 12:00:01 would still be off.
    const State written{queue, std::chrono::floor<std::chrono::seconds>(turnedOn)};
    platform::createFolders(state.parent_path(), 0700);
    const std::string bytes = JSONEncoder::wire().encode(
        JSONValue::object({{"queue", written.queue}, {"turnedOn", platform::iso8601(written.turnedOn)}}));
    platform::replaceFile(state, bytes, 0600);
}

}  // namespace plumeo
