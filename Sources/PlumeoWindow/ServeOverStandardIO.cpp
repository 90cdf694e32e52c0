#include "PlumeoWindow/ServeOverStandardIO.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/SerialQueue.hpp"
#include "PlumeoCore/Conversation/LineReader.hpp"
#include "PlumeoWindow/MacConfirmationWindow.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace plumeo {

namespace {

// Writes the line and its line feed; a reader that went away is ignored.
void writeLine(const std::string& line) { platform::writeAll(STDOUT_FILENO, line + "\n"); }

}  // namespace

OpenWindow openWindowsOn(platform::SerialQueue& queue, std::vector<std::string> windowArguments,
                         std::string executable, platform::HandedDownFiles handedDown) {
    return [&queue, windowArguments = std::move(windowArguments), executable = std::move(executable),
            handedDown = std::move(handedDown)](const std::string& message, bool offersDontAskAgain) {
        auto window = std::make_shared<MacConfirmationWindow>(message, offersDontAskAgain, windowArguments,
                                                              executable, handedDown);
        queue.async([window] { window->show(); });
        return window;
    };
}

void serveOverStandardIO(const std::vector<std::string>& windowArguments,
                         const platform::HandedDownFiles& windowsGet,
                         const std::function<MCPServer(OpenWindow)>& makeServer,
                         const std::function<void()>& afterFirstLine) {
    // Writing to a reader that went away must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Windows appear one at a time, in the order they were opened; the
    // queue's thread only starts, feeds and waits for window processes.
    // The process exits without destroying it: windows still queued when
    // the conversation ends are not waited for.
    platform::SerialQueue windows("co.pelmora.plumeo.confirmation-windows");
    const MCPServer server = makeServer(openWindowsOn(windows, windowArguments, platform::runningExecutable, windowsGet));

    bool afterFirstLineRan = false;
    const auto runAfterFirstLine = [&] {
        if (afterFirstLineRan) return;
        afterFirstLineRan = true;
        afterFirstLine();
    };
    LineReader reader(STDIN_FILENO);
    server.run(LineSource([&reader](std::optional<double> within) { return reader.next(within); }),
               [&](const std::string& line) {
                   writeLine(line);
                   runAfterFirstLine();
               });
    runAfterFirstLine();
    std::exit(0);
}

}  // namespace plumeo
