#pragma once

#include "Support/TestSupport.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

// A print scheduler that takes every connection on its local socket and
// never answers a request: what a hung CUPS looks like to its clients.
// Connections stay open until it is destroyed.
class SilentScheduler {
public:
    SilentScheduler();
    ~SilentScheduler();
    SilentScheduler(const SilentScheduler&) = delete;
    SilentScheduler& operator=(const SilentScheduler&) = delete;

    // The value for CUPS_SERVER.
    std::string socket() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace testing_support
