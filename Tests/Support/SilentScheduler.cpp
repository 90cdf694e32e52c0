/*
 * Listens on a Unix socket in a temporary folder and accepts connections without ever reading or
 * writing on them. One worker thread accepts and keeps the descriptors; the destructor wakes it,
 * joins it and only then closes them.
 */
#include "Support/SilentScheduler.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testing_support {

struct SilentScheduler::Parts {
    TemporaryFolder folder;
    // Built from the folder above, so the folder must stay declared first.
    std::filesystem::path path = folder.path() / "cups.sock";
    int listening = -1;
    std::vector<int> taken;  // by the worker only, until it ends
    std::thread worker;
};

SilentScheduler::SilentScheduler() : parts_(std::make_unique<Parts>()) {
    parts_->listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, parts_->path.c_str(), sizeof address.sun_path - 1);
    if (parts_->listening < 0 ||
        ::bind(parts_->listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(parts_->listening, 16) != 0) {
        throw std::runtime_error("the silent scheduler cannot listen on " + parts_->path.string());
    }
    // The worker holds a plain pointer to the parts, which stays valid because the destructor
    // joins it before they are freed.
    parts_->worker = std::thread([parts = parts_.get()] {
        // Ends when the listening socket is shut down.
        for (int connection; (connection = ::accept4(parts->listening, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            parts->taken.push_back(connection);
        }
    });
}

SilentScheduler::~SilentScheduler() {
    ::shutdown(parts_->listening, SHUT_RDWR);
    // The shutdown makes the blocked accept4 fail, which ends the loop. After the join the list of
    // connections can be read without a lock.
    parts_->worker.join();
    ::close(parts_->listening);
    for (const int connection : parts_->taken) ::close(connection);
}

std::string SilentScheduler::socket() const { return parts_->path.string(); }

}  // namespace testing_support
