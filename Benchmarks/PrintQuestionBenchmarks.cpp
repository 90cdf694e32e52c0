// How long a person waits around a print: from the line that calls
// print_pdf until the print program's question (an elicitation request)
// has been read, and from the line that accepts it until the call's answer
// has been read, for a one-page PDF and for one of 100 MB in Downloads,
// with the print program talking to a private scheduler with one emulated
// printer. What lies between (declining or accepting the question, asking
// again) is done while the timer is paused. The program is started once,
// and the first call (which loads the print libraries) is left out.

#include "Platform/FileSystem.hpp"
#include "Support/TestScheduler.hpp"
#include "Support/TestSupport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr off_t hundredMegabytes = 100'000'000;

std::string nextLine(testing_support::ChildProcess& program) {
    const auto line = program.readLine(std::chrono::seconds(60));
    if (!line) throw std::runtime_error("the print program did not answer");
    return *line;
}

// A valid PDF of `size` bytes: the sample with bytes that nothing refers
// to before its cross references, written out, not left as a hole.
void writeLargePDF(const fs::path& file, off_t size) {
    const std::string pdf = testing_support::samplePDF();
    const off_t gap = size - static_cast<off_t>(pdf.size());
    testing_support::writeWithAGapBeforeCrossReferences(file, pdf, gap);
    const platform::OwnedDescriptor opened(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    const std::string filler(std::size_t{1} << 20, '%');
    const auto start = static_cast<off_t>(pdf.find("xref\n"));
    for (off_t written = 0; written < gap;) {
        const auto count = static_cast<std::size_t>(std::min<off_t>(gap - written, static_cast<off_t>(filler.size())));
        if (::pwrite(opened.get(), filler.data(), count, start + written) != static_cast<ssize_t>(count)) {
            throw std::runtime_error("cannot write " + file.string());
        }
        written += static_cast<off_t>(count);
    }
}

// The print program in a home of its own, with the two PDFs in Downloads.
class Conversation {
public:
    Conversation() {
        scheduler_.addEmulatedPrinter(
            "Office", *platform::readWholeFile(testing_support::supportFolder() / "emulated-printer-attributes.txt"));
        scheduler_.command({"lpadmin", "-d", "Office"});
        fs::create_directories(home_.path() / "Downloads");
        testing_support::writeFile(home_.path() / "Downloads/report.pdf", testing_support::samplePDF());
        writeLargePDF(home_.path() / "Downloads/large.pdf", hundredMegabytes);

        testing_support::ProcessOptions options;
        options.environment = scheduler_.clientEnvironment();
        options.environment["HOME"] = home_.path().string();
        options.environment["XDG_CONFIG_HOME"] = std::nullopt;
        options.environment["XDG_DATA_HOME"] = std::nullopt;
        options.environment["XDG_CACHE_HOME"] = std::nullopt;
        options.environment["XDG_RUNTIME_DIR"] = std::nullopt;
        program_ = std::make_unique<testing_support::ChildProcess>(PELMORA_PLUMEO, std::vector<std::string>{"mcp"},
                                                                  options);
        program_->writeLine(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{"elicitation":{}},"clientInfo":{"name":"benchmark","version":"1.0"}}})");
        nextLine(*program_);
        answer(ask("report.pdf"), "decline");
    }

    // Calls print_pdf for the file in Downloads; the question.
    std::string ask(const std::string& file) {
        program_->writeLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id_++) +
                            R"(,"method":"tools/call","params":{"name":"print_pdf","arguments":)"
                            R"({"path":"~/Downloads/)" +
                            file + R"("}}})");
        std::string question = nextLine(*program_);
        if (question.find("elicitation/create") == std::string::npos) throw std::runtime_error(question);
        return question;
    }

    // Answers the question; the call's answer.
    std::string answer(const std::string& question, const std::string& action) {
        const auto idStart = question.find("\"id\":") + 5;
        const auto idEnd = question.find_first_of(",}", idStart);
        program_->writeLine(R"({"jsonrpc":"2.0","id":)" + question.substr(idStart, idEnd - idStart) +
                            R"(,"result":{"action":")" + action + R"("}})");
        std::string answered = nextLine(*program_);
        if (action == "accept" && answered.find("jobId") == std::string::npos) {
            throw std::runtime_error(answered);
        }
        return answered;
    }

    // Cancels every job, so that the scheduler's spool does not fill up.
    void cancelJobs() { scheduler_.command({"cancel", "-a", "-x"}); }

private:
    testing_support::TemporaryFolder home_;
    testing_support::TestScheduler scheduler_;
    std::unique_ptr<testing_support::ChildProcess> program_;
    int id_ = 2;
};

Conversation& conversation() {
    static Conversation shared;
    return shared;
}

const std::string& fileOf(const benchmark::State& state) {
    static const std::string files[] = {"report.pdf", "large.pdf"};
    return files[state.range(0)];
}

void PrintToQuestion(benchmark::State& state) {
    Conversation& talk = conversation();
    for (auto _ : state) {
        const std::string question = talk.ask(fileOf(state));
        state.PauseTiming();
        talk.answer(question, "decline");
        state.ResumeTiming();
    }
}

void AcceptToAnswer(benchmark::State& state) {
    Conversation& talk = conversation();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string question = talk.ask(fileOf(state));
        state.ResumeTiming();
        talk.answer(question, "accept");
        state.PauseTiming();
        talk.cancelJobs();
        state.ResumeTiming();
    }
}

}  // namespace

// 0: a one-page PDF; 1: a PDF of 100 MB.
BENCHMARK(PrintToQuestion)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(PrintToQuestion)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(AcceptToAnswer)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(AcceptToAnswer)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
