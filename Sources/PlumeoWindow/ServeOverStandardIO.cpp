#include "PlumeoWindow/ServeOverStandardIO.hpp"

#include "PlumeoCore/LineReader.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace plumeo {

namespace {

// A window that is never shown: it ends at once without an answer, which the
// conversation settles as declined when its question runs out.
class UnshownWindow final : public ConfirmationWindow {
public:
    std::optional<WindowAnswer> answer() override { return std::nullopt; }
    void close() override {}
};

// Writes the line and its line feed; a reader that went away is ignored.
void writeLine(const std::string& line) {
    std::string bytes = line;
    bytes.push_back('\n');
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        written += static_cast<size_t>(count);
    }
}

}  // namespace

void serveOverStandardIO(const std::vector<std::string>& /*windowArguments*/,
                         const std::function<MCPServer(OpenWindow)>& makeServer) {
    // Writing to a reader that went away must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const OpenWindow openWindow = [](const std::string&, bool) {
        return std::make_shared<UnshownWindow>();
    };
    const MCPServer server = makeServer(openWindow);

    LineReader reader(STDIN_FILENO);
    server.run(LineSource([&reader](std::optional<double> within) { return reader.next(within); }),
               writeLine);
    std::exit(0);
}

}  // namespace plumeo
