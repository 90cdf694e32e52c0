#include "PlumeoWindow/ConfirmationWindowProcess.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/Unicode.hpp"
#include "PlumeoWindow/ConfirmationAlert.hpp"
#include "PlumeoWindow/WindowLine.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace plumeo {

namespace {

constexpr size_t readSize = 4096;

// The bytes of standard input up to a NUL byte (and whatever came with
// it); nothing when the input ends or fails before one.
std::optional<std::string> readQuestion() {
    std::string bytes;
    char buffer[readSize];
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return std::nullopt;
        bytes.append(buffer, static_cast<size_t>(count));
        if (std::memchr(buffer, '\0', static_cast<size_t>(count)) != nullptr) return bytes;
    }
}

// The serving program takes its question back by closing our standard
// input: from then on a thread drops whatever else comes in, and ends the
// process at once when the input closes, whatever the window is doing.
void endWhenInputCloses() {
    std::thread([] {
        char buffer[readSize];
        for (;;) {
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) ::_exit(0);
        }
    }).detach();
}

// The alert from the GTK module; nothing, after a line on standard error,
// when the module cannot be loaded.
PlumeoAskWithAWindow* loadAlert(const std::function<platform::ModuleSymbol(const char*)>& symbolOfWindowModule) {
    const auto alert = symbolOfWindowModule(plumeoAskWithAWindowSymbol);
    if (alert.address == nullptr) {
        std::fprintf(stderr, "pelmora-plumeo: no confirmation window: %s\n", alert.failure.c_str());
        return nullptr;
    }
    return reinterpret_cast<PlumeoAskWithAWindow*>(alert.address);
}

}  // namespace

AlertWording alertWording(std::string_view question) {
    const std::string message = platform::repairedUTF8(question.substr(0, question.find('\0')));
    const size_t lineFeed = message.find('\n');
    if (lineFeed == std::string::npos) return {message, ""};
    return {message.substr(0, lineFeed), message.substr(lineFeed + 1)};
}

void showConfirmationWindow(const std::function<platform::ModuleSymbol(const char*)>& symbolOfWindowModule) {
    // Answering a reader that went away must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const char* offered = std::getenv(std::string(WindowLine::offersDontAskAgainVariable).c_str());
    const bool offersDontAskAgain = offered != nullptr && std::string_view(offered) == "1";

    const auto question = readQuestion();
    if (!question) ::_exit(0);
    endWhenInputCloses();

    const AlertWording wording = alertWording(*question);
    // A reader that went away only fails the answer's write.
    if (PlumeoAskWithAWindow* ask = loadAlert(symbolOfWindowModule)) {
        switch (ask(wording.title.c_str(), wording.text.c_str(), offersDontAskAgain ? 1 : 0)) {
            case plumeoAlertPrint: platform::writeAll(STDOUT_FILENO, WindowLine::print); break;
            case plumeoAlertPrintAndDontAskAgain: platform::writeAll(STDOUT_FILENO, WindowLine::printAndDontAskAgain); break;
            default: break;
        }
    }
    // No clean-up: the answer is written, and GTK's exit handlers (and, in
    // sanitized builds, leak reports about GTK's own allocations) have
    // nothing to add.
    ::_exit(0);
}

}  // namespace plumeo
