#pragma once

#include "Support/TestSupport.hpp"

#include <cups/ipp.h>

#include <functional>
#include <memory>
#include <string>

namespace testing_support {

// A print scheduler on a local socket that answers every IPP request with
// the response a test makes of it, so that a client can be shown answers a
// real scheduler seldom gives. libcups reads and writes the HTTP and IPP;
// a request other than an IPP POST ends its connection.
class AnsweringScheduler {
public:
    // Given each request, gives a new response, which the scheduler sends
    // and frees. Called on the scheduler's own thread.
    using Answer = std::function<ipp_t*(ipp_t* request)>;

    explicit AnsweringScheduler(Answer answer);
    ~AnsweringScheduler();
    AnsweringScheduler(const AnsweringScheduler&) = delete;
    AnsweringScheduler& operator=(const AnsweringScheduler&) = delete;

    // The value for CUPS_SERVER.
    std::string socket() const;
    // Sets CUPS_SERVER and libcups's server of the calling thread to it.
    void use() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace testing_support
