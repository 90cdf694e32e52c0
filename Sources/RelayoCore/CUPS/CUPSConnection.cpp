/*
 * Opens a separate connection to the scheduler and puts a time limit on both connecting and
 * waiting, recording when a wait ran out.
 */
#include "RelayoCore/CUPS/CUPSConnection.hpp"

#include <cups/cups.h>
#include <sys/socket.h>

namespace relayo {

std::unique_ptr<CUPSConnection> CUPSConnection::open(std::chrono::milliseconds limit) {
    // cupsServer() may name a local socket as well as a host.
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                static_cast<int>(limit.count()), nullptr);
    if (http == nullptr) return nullptr;
    return std::unique_ptr<CUPSConnection>(new CUPSConnection(http, limit));
}

CUPSConnection::CUPSConnection(http_t* http, std::chrono::milliseconds limit) : http_(http) {
    // The callback gets this object's address, so the object must stay where it is while the
    // connection lives; it is not copyable and is handed out by pointer.
    httpSetTimeout(http_, std::chrono::duration<double>(limit).count(), giveUp, this);
}

CUPSConnection::~CUPSConnection() { httpClose(http_); }

int CUPSConnection::giveUp(http_t*, void* connection) {
    static_cast<CUPSConnection*>(connection)->timedOut_ = true;
    return 0;  // stop waiting
}

}  // namespace relayo
