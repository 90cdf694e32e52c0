/*
 * Runs the built print program and checks which shared libraries the dynamic loader brings in for
 * which requests. The loader's trace arrives on the program's standard error, and the tests search
 * that text for library names. The fixture gives each run a home of its own and a CUPS address
 * where nothing answers, so that the print tools reach their failure path the same way each time.
 * The last test compares the built program with a bare copy of it under that same environment.
 */
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using testing_support::ProcessOptions;
using testing_support::TemporaryFolder;

namespace {

const std::string program = PELMORA_PLUMEO_PATH;

// Uses ids 1 to 3, and each line ends in a line feed, so that a test can append further calls from
// id 4 on by plain concatenation.
const std::string firstAnswers =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"claude-code","version":"2.0"}}})" "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n"
    R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" "\n";
const std::string listPrinters =
    R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_printers","arguments":{}}})" "\n";

// The libraries that only the print tools need, and what loading libcups
// brings along.
const std::vector<std::string> toolLibraries{"libcups.so", "libqpdf.so", "libgnutls.so", "libkrb5.so",
                                             "libavahi-client.so"};
// ICU, which only texts beyond ASCII need.
const std::string unicodeLibrary = "libicuuc.so";

class LibrariesOnFirstUse : public testing::Test {
protected:
    TemporaryFolder home;
    TemporaryFolder scheduler;  // where no scheduler answers

    // CUPS_SERVER names a socket inside an empty folder. Nothing creates that socket, so
    // connecting fails at once without touching the machine's own scheduler.
    ProcessOptions options() const {
        ProcessOptions options;
        options.environment = {
            {"HOME", home.path().string()},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"CUPS_SERVER", (scheduler.path() / "cups.sock").string()},
            {"CUPS_SERVERROOT", scheduler.path().string()},
            {"LPDEST", std::nullopt},
            {"PRINTER", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
        };
        return options;
    }

    // The dynamic loader's account of the libraries it loaded for the input.
    std::string librariesLoadedFor(const std::string& input) const {
        // With LD_DEBUG=libs the glibc loader reports its searches on standard error, which is why
        // the trace is found in `errors`.
        ProcessOptions traced = options();
        traced.environment["LD_DEBUG"] = "libs";
        return testing_support::runProcess(program, {"mcp"}, input, traced).errors;
    }
};

}  // namespace

TEST_F(LibrariesOnFirstUse, TheFirstAnswersLoadNoneOfThePrintLibraries) {
    const std::string loaded = librariesLoadedFor(firstAnswers);
    // An empty trace would satisfy the absence checks below, so this first proves that there is
    // one.
    ASSERT_NE(loaded.find("libstdc++.so"), std::string::npos) << "the loader said nothing";
    for (const auto& library : toolLibraries) {
        EXPECT_EQ(loaded.find(library), std::string::npos) << library << " was loaded";
    }
    EXPECT_EQ(loaded.find(unicodeLibrary), std::string::npos) << "ICU was loaded";
}

TEST_F(LibrariesOnFirstUse, ANameBeyondASCIILoadsICUAndIsFoundIgnoringCase) {
    std::filesystem::create_directories(home.path() / "Downloads");
    // The query ÉTÉ differs from this name in the case of its last é, so a match needs case
    // folding beyond ASCII.
    testing_support::writeFile(home.path() / "Downloads/Été 2026.pdf", testing_support::samplePDF());
    const std::string findSummer =
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"find_pdfs","arguments":{"query":"ÉTÉ"}}})" "\n";

    // Built here instead of through librariesLoadedFor(), which gives back the trace alone; this
    // test also needs the output.
    ProcessOptions traced = options();
    traced.environment["LD_DEBUG"] = "libs";
    const auto found = testing_support::runProcess(program, {"mcp"}, firstAnswers + findSummer, traced);
    EXPECT_NE(found.errors.find(unicodeLibrary), std::string::npos);
    EXPECT_NE(found.output.find("Été 2026.pdf"), std::string::npos) << found.output;
}

TEST_F(LibrariesOnFirstUse, AToolThatNeedsThePrintSystemLoadsThem) {
    // Listing printers reads no PDF, yet libqpdf is expected too: both libraries arrive with the
    // one print module.
    const std::string loaded = librariesLoadedFor(firstAnswers + listPrinters);
    EXPECT_NE(loaded.find("libcups.so"), std::string::npos);
    EXPECT_NE(loaded.find("libqpdf.so"), std::string::npos);
}

TEST_F(LibrariesOnFirstUse, WithoutItsModuleTheToolsAnswerAsWhenThePrintSystemDoesNot) {
    std::filesystem::create_directories(home.path() / "Downloads");
    testing_support::writeFile(home.path() / "Downloads/letter.pdf", testing_support::samplePDF());
    const std::string calls =
        listPrinters +
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"print_pdf","arguments":{"path":")" +
        (home.path() / "Downloads/letter.pdf").string() + R"("}}})" "\n"
        R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"get_job","arguments":{"jobId":7}}})" "\n"
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"cancel_job","arguments":{"jobId":7}}})" "\n"
        R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"find_pdfs","arguments":{"query":"letter"}}})" "\n";

    // The program alone in a folder, without the module that holds the
    // print libraries.
    TemporaryFolder alone;
    const auto copy = alone.path() / "pelmora-plumeo";
    std::filesystem::copy_file(program, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);

    // Both runs share home, calls and environment, so the module is the one difference, and the
    // replies must match byte for byte.
    const auto unloaded = testing_support::runProcess(copy.string(), {"mcp"}, calls, options());
    const auto unanswered = testing_support::runProcess(program, {"mcp"}, calls, options());
    EXPECT_EQ(unloaded.status, 0);
    EXPECT_NE(unloaded.errors.find("no print system"), std::string::npos) << unloaded.errors;
    EXPECT_EQ(unloaded.output, unanswered.output);
    // Equal outputs could also be equally wrong; this pins them to the print system's failure.
    EXPECT_NE(unanswered.output.find("print system"), std::string::npos) << unanswered.output;
}
