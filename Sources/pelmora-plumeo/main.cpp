#include "Platform/InfoDictionary.hpp"
#include "Platform/PDFReader.hpp"
#include "PlumeoCore/Conversation/ClientLog.hpp"
#include "PlumeoCore/Conversation/MCPServer.hpp"
#include "PlumeoCore/PrintTools/FileCheck.hpp"
#include "PlumeoCore/PrintTools/PrintDesk.hpp"
#include "PlumeoCore/PrintTools/PrintLibraries.hpp"
#include "PlumeoWindow/ConfirmationWindowProcess.hpp"
#include "PlumeoWindow/ServeOverStandardIO.hpp"
#include "PlumeoWindow/WindowLine.hpp"
#include "ProgramModules.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::string windowArgument{plumeo::WindowLine::argument};

plumeo::MCPServer makeServer(plumeo::OpenWindow openWindow) {
    return plumeo::MCPServer{
        .tools = plumeo::Tool::printProgram(std::make_shared<plumeo::LoadedPlumeoSystem>(),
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

}  // namespace

int main(int argc, char** argv) {
    // A write past the file-size limit (`ulimit -f`) fails with EFBIG and is
    // answered as a refusal, rather than ending the conversation unanswered.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments == std::vector<std::string>{"mcp"}) {
        // The modules and the PDF reader of this very build, whatever an
        // update does to the bundle while the conversation lasts.
        plumeo::holdModulesBesideProgram();
        platform::holdPDFReaderProgram();
        // Old prints are dropped once the client has its first answer: the
        // log may be long, or another copy of the program may hold its lock.
        plumeo::serveOverStandardIO({windowArgument}, plumeo::modulesForWindows(), makeServer, [] {
            try {
                plumeo::PrintLog::standard().dropOld(platform::systemClock()());
            } catch (const std::exception&) {
                // An old log that cannot be trimmed does not stop the printing.
            }
        });
    }
    if (arguments == std::vector<std::string>{windowArgument}) {
        plumeo::holdModulesHandedDown();
        plumeo::showConfirmationWindow(
            [](const char* symbol) { return plumeo::symbolOf(plumeo::ProgramModule::window, symbol); });
    }

    std::fputs("usage: pelmora-plumeo mcp   (started by Claude or Codex over STDIO)\n", stderr);
    return 2;
}
