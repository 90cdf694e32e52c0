#pragma once

#include <cups/http.h>

#include <chrono>
#include <memory>

namespace relayo {

// A connection of its own to the scheduler libcups is set to use, on which
// a request gives up when the scheduler has not answered within a time
// limit. On libcups's default connection a scheduler that accepts and never
// answers holds the caller for ever.
class CUPSConnection {
public:
    // Connects within the limit; nothing when the scheduler cannot be
    // reached, which counts as its not answering. A request then waits the
    // limit for an answer, after the second libcups waits first on its own
    // (libcups 2.4.2: a limit of 2 s gave up after 3 s).
    static std::unique_ptr<CUPSConnection> open(std::chrono::milliseconds limit);

    ~CUPSConnection();
    CUPSConnection(const CUPSConnection&) = delete;
    CUPSConnection& operator=(const CUPSConnection&) = delete;

    // The connection for libcups's requests.
    http_t* get() const { return http_; }

    // Whether a request waited longer than the limit and was given up. The
    // request then fails with no word from libcups (its last error may
    // still read "Success"), and the connection may be left in the middle
    // of it: make a new one.
    bool timedOut() const { return timedOut_; }

private:
    CUPSConnection(http_t* http, std::chrono::milliseconds limit);
    static int giveUp(http_t* http, void* connection);

    http_t* http_;
    bool timedOut_ = false;
};

}  // namespace relayo
