// How long a person waits for the question of a print: from the line that
// calls print_pdf for a one-page PDF in Downloads until the print program's
// question (an elicitation request) has been read, with the print program
// talking to a private scheduler with one emulated printer. The question is
// declined, and its answer read, while the timer is paused. The program is
// started once, and the first call (which loads the print libraries) is
// left out.

#include "Platform/FileSystem.hpp"
#include "Support/TestScheduler.hpp"
#include "Support/TestSupport.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string nextLine(testing_support::ChildProcess& program) {
    const auto line = program.readLine(std::chrono::seconds(60));
    if (!line) throw std::runtime_error("the print program did not answer");
    return *line;
}

void PrintToQuestion(benchmark::State& state) {
    testing_support::TemporaryFolder home;
    testing_support::TestScheduler scheduler;
    scheduler.addEmulatedPrinter(
        "Office", *platform::readWholeFile(testing_support::supportFolder() / "emulated-printer-attributes.txt"));
    scheduler.command({"lpadmin", "-d", "Office"});
    fs::create_directories(home.path() / "Downloads");
    testing_support::writeFile(home.path() / "Downloads/report.pdf", testing_support::samplePDF());

    testing_support::ProcessOptions options;
    options.environment = scheduler.clientEnvironment();
    options.environment["HOME"] = home.path().string();
    options.environment["XDG_CONFIG_HOME"] = std::nullopt;
    options.environment["XDG_DATA_HOME"] = std::nullopt;
    options.environment["XDG_CACHE_HOME"] = std::nullopt;
    options.environment["XDG_RUNTIME_DIR"] = std::nullopt;
    testing_support::ChildProcess program(PELMORA_PLUMEO, {"mcp"}, options);
    program.writeLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{"elicitation":{}},"clientInfo":{"name":"benchmark","version":"1.0"}}})");
    nextLine(program);

    int id = 2;
    const auto ask = [&] {
        program.writeLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                          R"(,"method":"tools/call","params":{"name":"print_pdf","arguments":)"
                          R"({"path":"~/Downloads/report.pdf"}}})");
        const std::string question = nextLine(program);
        if (question.find("elicitation/create") == std::string::npos) throw std::runtime_error(question);
        return question;
    };
    const auto decline = [&](const std::string& question) {
        const auto idStart = question.find("\"id\":") + 5;
        const auto idEnd = question.find_first_of(",}", idStart);
        program.writeLine(R"({"jsonrpc":"2.0","id":)" + question.substr(idStart, idEnd - idStart) +
                          R"(,"result":{"action":"decline"}})");
        nextLine(program);
    };
    decline(ask());

    for (auto _ : state) {
        const std::string question = ask();
        state.PauseTiming();
        decline(question);
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(PrintToQuestion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
