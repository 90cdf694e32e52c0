#include "AskingInWindows.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

const fs::path builtBundle = fs::path(PELMORA_PLUMEO_PATH).parent_path();
const std::string printModule = "pelmora-plumeo-print.so";
const std::string unicodeModule = "pelmora-plumeo-unicode.so";
const std::string windowModule = "pelmora-plumeo-window.so";
const std::string program = "pelmora-plumeo";
const std::string pdfReader = "pelmora-plumeo-pdf-reader";
// What the print program needs of its bundle.
const std::vector<std::string> bundleFiles{program, printModule, unicodeModule, windowModule, pdfReader, "Info.json"};

// The print program asking in windows, served from a copy of the built
// bundle in a folder of its own, with a PDF whose name is beyond ASCII
// beside another. Its standard error is kept.
class ServingFromABundle : public AskingInWindows {
protected:
    testing_support::TemporaryFolder applications;
    const fs::path bundle = applications.path() / "PelmoraPlumeo.app";
    testing_support::TemporaryFolder logs;
    int nextId = 2;

    void SetUp() override {
        AskingInWindows::SetUp();
        copyBundle(bundle);
        addPDF("a.pdf");
        addPDF("Été.pdf");
    }

    static void copyBundle(const fs::path& to) {
        fs::create_directories(to);
        for (const auto& file : bundleFiles) fs::copy_file(builtBundle / file, to / file);
    }

    void start(const fs::path& from) {
        startProgram((from / program).string(), {.errorsFile = logs.path() / "errors"});
    }
    void start() { start(bundle); }

    // Asks for the tool with the arguments (a JSON object) and gives its
    // reply, or nothing when the program ended first.
    std::optional<std::string> callTool(const std::string& tool, const std::string& arguments) {
        const int id = nextId++;
        client->writeLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                          R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
                          "}}");
        return client->readLine(testing_support::eventDeadline);
    }

    // list_printers, find_pdfs with a name beyond ASCII, and a print asked
    // through a window and accepted there, each as the program answers them
    // with its modules; `printed` is the count of documents the printer has
    // then received.
    void everythingWorks(size_t printed) {
        const auto printers = callTool("list_printers", "{}").value_or("no reply");
        EXPECT_FALSE(isError(printers)) << printers;
        EXPECT_NE(printers.find("Office"), std::string::npos);

        const auto found = callTool("find_pdfs", R"({"query":"été"})").value_or("no reply");
        EXPECT_FALSE(isError(found)) << found;
        EXPECT_NE(found.find("Été.pdf"), std::string::npos);

        printPDF(nextId++, "a.pdf");
        const auto window = display.waitForWindow("Print “a.pdf”?");
        ASSERT_TRUE(window) << errors();
        display.pressKeys(*window, pressPrint);
        const auto printedReply = client->readLine(testing_support::eventDeadline).value_or("no reply");
        EXPECT_FALSE(isError(printedReply)) << printedReply;
        EXPECT_EQ(scheduler.waitForDocuments(office, printed, testing_support::eventDeadline).size(), printed);
        // No module was refused, and none of another build ran.
        EXPECT_EQ(errors().find("pelmora-plumeo: "), std::string::npos) << errors();
        EXPECT_EQ(errors().find("another build"), std::string::npos) << errors();
    }

    std::string errors() const { return platform::readWholeFile(logs.path() / "errors").value_or(""); }
};

TEST_F(ServingFromABundle, KeepsItsModulesWhenAnUpdateSwapsTheBundleAndDeletesTheOldOne) {
    start();
    // The new build, prepared beside the bundle, swapped in with one rename
    // and the old one deleted, as the tray app's updater does. Its modules
    // are of another build, which the running program must never load.
    const fs::path prepared = applications.path() / "PelmoraPlumeo.app.update";
    copyBundle(prepared);
    for (const auto& file : {printModule, unicodeModule, windowModule, pdfReader}) {
        fs::copy_file(MODULE_OF_ANOTHER_BUILD, prepared / file, fs::copy_options::overwrite_existing);
    }
    ASSERT_EQ(::renameat2(AT_FDCWD, prepared.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE), 0);
    fs::remove_all(prepared);

    everythingWorks(1);
}

TEST_F(ServingFromABundle, KeepsItsModulesWhenNewFilesAreRenamedOverTheOldOnesOneByOne) {
    start();
    size_t printed = 0;
    for (const auto& file : {printModule, unicodeModule, windowModule, pdfReader, program}) {
        SCOPED_TRACE(file);
        const fs::path arriving = bundle / (file + ".new");
        fs::copy_file(MODULE_OF_ANOTHER_BUILD, arriving);
        fs::rename(arriving, bundle / file);
        everythingWorks(++printed);
    }
}

// A reader the program may not use, and how it comes to be so.
enum class ReaderFault { missing, notExecutable, empty, ofAnotherBuild, aScript };

struct UnusableReader {
    ReaderFault fault;
    std::string name;
    // The cause the line on standard error gives after the reader's name,
    // whole, or (ending in "…") its start.
    std::string cause;
};

// With a reader it may not use, every PDF is refused before any question
// with the answer that the program's reader is missing or cannot run (not
// that the PDF is damaged), one line on standard error says why, nothing
// planted ever runs, and the conversation goes on.
class ServingWithAnUnusableReader : public ServingFromABundle, public testing::WithParamInterface<UnusableReader> {
protected:
    const fs::path reader = bundle / pdfReader;
    // Where a planted program says that it ran.
    const fs::path ran = bundle / (pdfReader + ".ran");

    void spoilTheReader() {
        switch (GetParam().fault) {
            case ReaderFault::missing: fs::remove(reader); break;
            case ReaderFault::notExecutable: fs::permissions(reader, fs::perms(0644)); break;
            case ReaderFault::empty: ASSERT_EQ(::truncate(reader.c_str(), 0), 0); break;
            case ReaderFault::ofAnotherBuild:
                fs::copy_file(READER_OF_ANOTHER_BUILD, reader, fs::copy_options::overwrite_existing);
                break;
            case ReaderFault::aScript:
                fs::remove(reader);
                testing_support::writeScript(reader, "echo ran >>'" + ran.string() + "'\nexit 1\n");
                break;
        }
    }
};

TEST_P(ServingWithAnUnusableReader, SaysTheReaderIsMissingOrCannotRunAndWhyOnce) {
    spoilTheReader();
    start();
    for (const std::string name : {"a.pdf", "Été.pdf"}) {
        const auto refused = callTool("print_pdf", R"({"path":"~/Downloads/)" + name + R"("})").value_or("no reply");
        EXPECT_TRUE(isError(refused)) << refused;
        EXPECT_NE(refused.find("The PDF could not be read: Pelmora Plumeo's PDF reader is missing or cannot run. "
                               "Nothing was printed. Ask the user to reinstall Pelmora Plumeo."),
                  std::string::npos)
            << refused;
    }
    EXPECT_FALSE(isError(callTool("list_printers", "{}").value_or("")));
    EXPECT_TRUE(scheduler.waitForDocuments(office, 1, std::chrono::milliseconds(0)).empty());
    const std::string line = "pelmora-plumeo: no PDF reader: " + pdfReader + GetParam().cause;
    const std::string said = errors();
    if (line.ends_with("…")) {
        EXPECT_EQ(said.rfind(line.substr(0, line.size() - std::string("…").size()), 0), 0u) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    } else {
        EXPECT_EQ(said, line + "\n");
    }
    EXPECT_FALSE(fs::exists(ran));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServingWithAnUnusableReader,
    testing::Values(UnusableReader{ReaderFault::missing, "missing", ": No such file or directory"},
                    UnusableReader{ReaderFault::notExecutable, "notExecutable", " is not executable (Permission denied)"},
                    UnusableReader{ReaderFault::empty, "empty", " is empty"},
                    UnusableReader{ReaderFault::ofAnotherBuild, "ofAnotherBuild", " is of another build (build ID …"},
                    UnusableReader{ReaderFault::aScript, "aScript", " is not an ELF file"}),
    [](const testing::TestParamInfo<UnusableReader>& info) { return info.param.name; });

// The programs installed in a folder of any name, not an app bundle's, and
// started through a link in another folder, as from /usr/local/bin: they
// find their own reader beside the program and print. Readers planted
// beside the link and in app bundles near both, as another user could
// where every user can write, never run.
TEST_F(ServingFromABundle, InstalledInAnyFolderAndStartedThroughALinkReadsWithItsOwnReader) {
    const fs::path installed = applications.path() / "opt/pelmora-plumeo";
    const fs::path links = applications.path() / "bin";
    copyBundle(installed);
    fs::create_directories(links);
    fs::create_symlink(installed / program, links / program);
    std::vector<fs::path> planted{links / pdfReader, bundle / pdfReader};
    for (const fs::path& folder : {installed.parent_path(), links}) {
        fs::create_directories(folder / "PelmoraPlumeo.app");
        planted.push_back(folder / "PelmoraPlumeo.app" / pdfReader);
    }
    for (const fs::path& reader : planted) {
        fs::copy_file(READER_OF_ANOTHER_BUILD, reader, fs::copy_options::overwrite_existing);
    }

    start(links);
    everythingWorks(1);
    for (const fs::path& reader : planted) EXPECT_FALSE(fs::exists(reader.string() + ".ran")) << reader;
}

// A module that cannot be had, and the answer the program gives then.
enum class Fault { fifo, cutShort, cutShortInPlaceWhileServing, ofAnotherBuild };

struct ModuleFault {
    std::string module;
    Fault fault;
};

class ServingWithAFaultyModule : public ServingFromABundle, public testing::WithParamInterface<ModuleFault> {
protected:
    const fs::path faulty = bundle / GetParam().module;

    void spoilTheModule() {
        switch (GetParam().fault) {
            case Fault::fifo:
                fs::remove(faulty);
                ASSERT_EQ(::mkfifo(faulty.c_str(), 0600), 0);
                break;
            case Fault::cutShort:
            case Fault::cutShortInPlaceWhileServing: ASSERT_EQ(::truncate(faulty.c_str(), 4096), 0); break;
            case Fault::ofAnotherBuild:
                fs::copy_file(MODULE_OF_ANOTHER_BUILD, faulty, fs::copy_options::overwrite_existing);
                break;
        }
    }

    // The one line on standard error that names the cause.
    void saysWhy(const std::string& lineStart) const {
        const std::string said = errors();
        const std::string cause = GetParam().fault == Fault::fifo             ? " is not a regular file"
                                  : GetParam().fault == Fault::ofAnotherBuild ? " is of another build"
                                                                              : " is cut short";
        EXPECT_EQ(said.rfind(lineStart + GetParam().module + cause, 0), 0u) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }

    void SetUp() override {
        ServingFromABundle::SetUp();
        if (GetParam().fault != Fault::cutShortInPlaceWhileServing) spoilTheModule();
        start();
        if (GetParam().fault == Fault::cutShortInPlaceWhileServing) spoilTheModule();
    }
};

const std::string pingReply = R"({"id":99,"jsonrpc":"2.0","result":{}})";

bool pingIsAnswered(testing_support::ChildProcess& client) {
    client.writeLine(R"({"jsonrpc":"2.0","id":99,"method":"ping"})");
    return client.readLine(testing_support::eventDeadline) == pingReply;
}

using ServingWithAFaultyPrintModule = ServingWithAFaultyModule;

TEST_P(ServingWithAFaultyPrintModule, AnswersAsWhenThePrintSystemDoesNot) {
    const auto printers = callTool("list_printers", "{}");
    EXPECT_TRUE(isError(printers.value_or("")));
    EXPECT_NE(printers.value_or("").find("The print system did not answer. Try again in a moment."),
              std::string::npos)
        << printers.value_or("no reply");
    EXPECT_TRUE(pingIsAnswered(*client));
    saysWhy("pelmora-plumeo: no print system: ");
}

using ServingWithAFaultyUnicodeModule = ServingWithAFaultyModule;

TEST_P(ServingWithAFaultyUnicodeModule, StopsClearlyAtTheFirstTextBeyondASCII) {
    EXPECT_FALSE(isError(callTool("list_printers", "{}").value_or("")));
    EXPECT_TRUE(pingIsAnswered(*client));
    EXPECT_EQ(callTool("find_pdfs", R"({"query":"été"})"), std::nullopt);
    EXPECT_EQ(client->wait(), 1);
    saysWhy("pelmora-plumeo: no Unicode library: ");
}

using ServingWithAFaultyWindowModule = ServingWithAFaultyModule;

TEST_P(ServingWithAFaultyWindowModule, DeclinesAPrintAskedThroughAWindow) {
    const auto declined = callTool("print_pdf", R"({"path":"~/Downloads/a.pdf"})");
    EXPECT_NE(declined.value_or("").find("The print was cancelled at the confirmation"), std::string::npos)
        << declined.value_or("no reply");
    EXPECT_TRUE(pingIsAnswered(*client));
    EXPECT_TRUE(scheduler.waitForDocuments(office, 1, std::chrono::milliseconds(300)).empty());
    saysWhy("pelmora-plumeo: no confirmation window: ");
}

std::vector<ModuleFault> faultsOf(const std::string& module) {
    return {{module, Fault::fifo},
            {module, Fault::cutShort},
            {module, Fault::cutShortInPlaceWhileServing},
            {module, Fault::ofAnotherBuild}};
}

std::string faultName(const testing::TestParamInfo<ModuleFault>& info) {
    switch (info.param.fault) {
        case Fault::fifo: return "fifo";
        case Fault::cutShort: return "cutShort";
        case Fault::cutShortInPlaceWhileServing: return "cutShortInPlaceWhileServing";
        case Fault::ofAnotherBuild: return "ofAnotherBuild";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(Faults, ServingWithAFaultyPrintModule, testing::ValuesIn(faultsOf(printModule)), faultName);
INSTANTIATE_TEST_SUITE_P(Faults, ServingWithAFaultyUnicodeModule, testing::ValuesIn(faultsOf(unicodeModule)),
                         faultName);
INSTANTIATE_TEST_SUITE_P(Faults, ServingWithAFaultyWindowModule, testing::ValuesIn(faultsOf(windowModule)),
                         faultName);

}  // namespace
