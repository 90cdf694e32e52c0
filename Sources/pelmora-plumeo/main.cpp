#include "Platform/InfoDictionary.hpp"
#include "PlumeoCore/ClientLog.hpp"
#include "PlumeoCore/FileCheck.hpp"
#include "PlumeoCore/MCPServer.hpp"
#include "PlumeoCore/PrintDesk.hpp"
#include "PlumeoCore/PlumeoSystem.hpp"
#include "PlumeoWindow/ServeOverStandardIO.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* windowArgument = "confirmation-window";

plumeo::MCPServer makeServer(plumeo::OpenWindow openWindow) {
    return plumeo::MCPServer{
        .tools = plumeo::Tool::printProgram(std::make_shared<plumeo::CUPSPlumeoSystem>(),
                                            plumeo::PDFFolders::standard(), plumeo::PauseSwitch::standard(),
                                            plumeo::NoAsk::standard(), plumeo::PrintLog::standard(),
                                            platform::systemClock()),
        .version =
            platform::InfoDictionary::main().string("CFBundleShortVersionString").value_or("0.0.0"),
        .clients = plumeo::ClientLog::standard(),
        .openWindow = std::move(openWindow),
        .now = platform::systemClock(),
    };
}

// The window process takes the question on standard input, up to a NUL
// byte. Until windows can be drawn it behaves as on a machine without a
// display: no window, no answer, status 0.
int confirmationWindow() {
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0 || std::memchr(buffer, '\0', static_cast<size_t>(count)) != nullptr) return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments == std::vector<std::string>{"mcp"}) {
        try {
            plumeo::PrintLog::standard().dropOld(platform::systemClock()());
        } catch (const std::exception&) {
            // An old log that cannot be trimmed does not stop the printing.
        }
        plumeo::serveOverStandardIO({windowArgument}, makeServer);
    }
    if (arguments == std::vector<std::string>{windowArgument}) return confirmationWindow();

    std::fputs("usage: pelmora-plumeo mcp   (started by Claude or Codex over STDIO)\n", stderr);
    return 2;
}
