#include "PlumeoCore/PrintTools/NoAskSwitch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace plumeo {

NoAskSwitch::Watch::Watch(platform::OwnedDescriptor descriptor, std::function<void()> handler)
    : descriptor_(std::move(descriptor)), handler_(std::move(handler)) {}

void NoAskSwitch::Watch::handle() {
    // Aligned for the events the kernel puts in it.
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    for (;;) {
        const ssize_t count = ::read(descriptor_.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        // The descriptor does not block: EAGAIN says that all was read.
        if (count <= 0) break;
        any = true;
    }
    // Every event counts, an overflow of the kernel's queue too: the owner
    // looks at the folder afresh, whatever changed.
    if (any) handler_();
}

NoAskSwitch::NoAskSwitch(NoAsk files, std::unique_ptr<relayo::InstanceLock> lock)
    : files(std::move(files)), lock_(std::move(lock)) {}

std::unique_ptr<NoAskSwitch> NoAskSwitch::make(NoAsk files, const Pause& pause) {
    // Another copy of the app holds the lock: its state stays as it is.
    if (files.menuBarAppIsRunning()) return nullptr;
    // A state left from an earlier run never carries over.
    ::unlink(files.state.c_str());
    // A print program's test of the lock holds it shared for an instant and
    // makes a try fail; the next one takes it.
    constexpr int tries = 100;
    for (int attempt = 0; attempt < tries; ++attempt) {
        try {
            auto lock = std::make_unique<relayo::InstanceLock>(files.menuBarAppLock);
            return std::unique_ptr<NoAskSwitch>(new NoAskSwitch(std::move(files), std::move(lock)));
        } catch (const relayo::InstanceLock::Failure&) {
            if (pause) {
                pause();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    return nullptr;
}

std::optional<NoAsk::State> NoAskSwitch::state(platform::Date at) const { return files.written(at); }

void NoAskSwitch::turnOn(const std::string& queue, platform::Date at) const { files.write(queue, at); }

void NoAskSwitch::removeIfOver(platform::Date at) const {
    // Read without following a link and without blocking; a state that
    // cannot be read stays, and unlink takes away only the name itself.
    const auto written = files.written();
    if (!written || written->isOn(at)) return;
    ::unlink(files.state.c_str());
}

void NoAskSwitch::turnOff() const {
    if (::unlink(files.state.c_str()) == 0 || errno == ENOENT) return;
    throw std::system_error(errno, std::generic_category(), files.state.string());
}

std::unique_ptr<NoAskSwitch::Watch> NoAskSwitch::whenChanged(std::function<void()> handler) const {
    platform::OwnedDescriptor descriptor(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!descriptor) return nullptr;
    // Entries added, removed or moved: an atomic replace of the state file
    // shows as a move into the folder.
    constexpr uint32_t changes = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    if (::inotify_add_watch(descriptor.get(), files.state.parent_path().c_str(), changes) < 0) return nullptr;
    return std::make_unique<Watch>(std::move(descriptor), std::move(handler));
}

}  // namespace plumeo
