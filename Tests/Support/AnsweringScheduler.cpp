/*
 * Runs a poll loop on one worker thread, which accepts connections on a Unix socket in a temporary
 * folder and passes each ready one to serve; that reads a request, has the answer function make a
 * response and sends it. The constructor binds and listens before it starts the worker, so a
 * client can connect as soon as the object exists. The destructor wakes the loop, joins the worker
 * and only then closes the descriptors. Requests are served one after another, so a slow answer
 * holds up the other connections.
 */
#include "Support/AnsweringScheduler.hpp"

#include <cups/cups.h>
#include <cups/http.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testing_support {

namespace {

// Reads one request on the connection and answers it; false when the
// connection ended or cannot go on.
bool serve(http_t* http, const AnsweringScheduler::Answer& answer) {
    char uri[1024];
    const http_state_t state = httpReadRequest(http, uri, sizeof uri);
    if (state != HTTP_STATE_POST) return false;
    http_status_t status;
    while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
    }
    if (status != HTTP_STATUS_OK) return false;
    // A client that sent "Expect: 100-continue" may hold back its body until this interim response
    // arrives.
    if (httpGetExpect(http) == HTTP_STATUS_CONTINUE && httpWriteResponse(http, HTTP_STATUS_CONTINUE) != 0) {
        return false;
    }
    ipp_t* request = ippNew();
    ipp_state_t reading;
    while ((reading = ippRead(http, request)) != IPP_STATE_DATA) {
        if (reading == IPP_STATE_ERROR) {
            ippDelete(request);
            return false;
        }
    }
    // A document follows a Print-Job request; it is read and dropped.
    char document[8192];
    // What is left unread here would be taken for the start of the next request on this
    // connection.
    while (httpRead2(http, document, sizeof document) > 0) {
    }
    ipp_t* response = answer(request);
    ippDelete(request);
    // One set of fields serves both directions, so the request's are dropped before the response's
    // are set.
    httpClearFields(http);
    httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
    httpSetLength(http, ippLength(response));
    bool sent = httpWriteResponse(http, HTTP_STATUS_OK) == 0;
    while (sent) {
        const ipp_state_t writing = ippWrite(http, response);
        if (writing == IPP_STATE_DATA) break;
        sent = writing != IPP_STATE_ERROR;
    }
    ippDelete(response);
    return sent;
}

}  // namespace

struct AnsweringScheduler::Parts {
    TemporaryFolder folder;
    std::filesystem::path path = folder.path() / "cups.sock";
    Answer answer;
    int listening = -1;
    int stop = -1;  // an eventfd, written to end the worker
    std::thread worker;

    void run() const {
        std::vector<http_t*> connections;
        for (;;) {
            std::vector<pollfd> watched{{stop, POLLIN, 0}, {listening, POLLIN, 0}};
            for (http_t* http : connections) watched.push_back({httpGetFd(http), POLLIN, 0});
            if (::poll(watched.data(), watched.size(), -1) < 0) continue;
            if (watched[0].revents != 0) break;
            // Slots 0 and 1 are the eventfd and the listening socket, so connection 0 has slot 2.
            // Going backwards, an erase shifts only connections already handled. New ones are
            // accepted after this loop, as they have no slot in this round's list.
            for (size_t index = connections.size(); index-- > 0;) {
                if (watched[index + 2].revents == 0 || serve(connections[index], answer)) continue;
                httpClose(connections[index]);
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
            }
            if (watched[1].revents != 0) {
                if (http_t* http = httpAcceptConnection(listening, 1)) connections.push_back(http);
            }
        }
        for (http_t* http : connections) httpClose(http);
    }
};

AnsweringScheduler::AnsweringScheduler(Answer answer) : parts_(std::make_unique<Parts>()) {
    parts_->answer = std::move(answer);
    parts_->listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    parts_->stop = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, parts_->path.c_str(), sizeof address.sun_path - 1);
    if (parts_->listening < 0 || parts_->stop < 0 ||
        ::bind(parts_->listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(parts_->listening, 16) != 0) {
        throw std::runtime_error("the answering scheduler cannot listen on " + parts_->path.string());
    }
    // The worker starts last because it reads the members without a lock. Its plain pointer holds
    // because the destructor joins it before the parts are freed.
    parts_->worker = std::thread([parts = parts_.get()] { parts->run(); });
}

AnsweringScheduler::~AnsweringScheduler() {
    const std::uint64_t one = 1;
    // Without this wake-up the join below could wait for ever, so a failed write ends the process.
    if (::write(parts_->stop, &one, sizeof one) != sizeof one) std::abort();
    parts_->worker.join();
    ::close(parts_->listening);
    ::close(parts_->stop);
}

std::string AnsweringScheduler::socket() const { return parts_->path.string(); }

void AnsweringScheduler::use() const {
    ::setenv("CUPS_SERVER", socket().c_str(), 1);
    cupsSetServer(socket().c_str());
}

}  // namespace testing_support
