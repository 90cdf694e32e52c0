#include "Platform/FileSystem.hpp"
#include "PlumeoWindow/ConfirmationWindowProcess.hpp"
#include "PlumeoWindow/WindowLine.hpp"
#include "Support/EventDeadline.hpp"
#include "Support/TestSupport.hpp"
#include "Support/VirtualDisplay.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing_support::ChildProcess;
using testing_support::ProcessOptions;
using testing_support::Screenshot;
using testing_support::TemporaryFolder;
using testing_support::VirtualDisplay;

namespace plumeo {
namespace {

const std::string program = PELMORA_PLUMEO_PATH;
const std::string offerVariable{WindowLine::offersDontAskAgainVariable};
const std::string argument{WindowLine::argument};

// The wording of a question, without a window.
struct WordingCase {
    std::string question;
    AlertWording wording;
};

class ConfirmationWindowProcessWording : public testing::TestWithParam<WordingCase> {};

TEST_P(ConfirmationWindowProcessWording, SplitsAtTheFirstLineFeed) {
    EXPECT_EQ(alertWording(GetParam().question), GetParam().wording);
}

INSTANTIATE_TEST_SUITE_P(
    Questions, ConfirmationWindowProcessWording,
    testing::Values(WordingCase{"Print report.pdf?\nOn Office"s + '\0', {"Print report.pdf?", "On Office"}},
                    WordingCase{"Print report.pdf?"s + '\0', {"Print report.pdf?", ""}},
                    WordingCase{"Print?\nOne\n\nTwo\n"s + '\0', {"Print?", "One\n\nTwo\n"}},
                    WordingCase{"Print?\n"s + '\0', {"Print?", ""}},
                    WordingCase{"\nOnly text"s + '\0', {"", "Only text"}},
                    WordingCase{"\0"s, {"", ""}},
                    WordingCase{"Print?\0after the end\n\0"s, {"Print?", ""}},
                    WordingCase{"<b>Été</b> & co\r\nx"s + '\0', {"<b>Été</b> & co\r", "x"}},
                    WordingCase{"Bad \xff\xfe name\n\xe2\x82"s + '\0', {"Bad \uFFFD\uFFFD name", "\uFFFD"}}));

// What the dynamic loader loaded in the program's processes, as LD_DEBUG
// writes it.
class LoadedLibraries {
public:
    void addTo(ProcessOptions& options) const {
        options.environment["LD_DEBUG"] = "files";
        options.environment["LD_DEBUG_OUTPUT"] = (folder_.path() / "loaded").string();
    }

    std::string log() const {
        std::string all;
        for (const auto& file : std::filesystem::directory_iterator(folder_.path())) {
            all += platform::readWholeFile(file.path()).value_or("");
        }
        return all;
    }

private:
    TemporaryFolder folder_;
};

class ConfirmationWindowProcess : public testing::Test {
protected:
    VirtualDisplay display;

    ProcessOptions options(const std::optional<std::string>& offer = std::nullopt) const {
        ProcessOptions options{.environment = display.environment()};
        options.environment[offerVariable] = offer;
        return options;
    }

    // The window process, asked the question (with its ending NUL byte);
    // its standard input stays open.
    static std::unique_ptr<ChildProcess> ask(const std::string& message, const ProcessOptions& options) {
        auto process = std::make_unique<ChildProcess>(program, std::vector<std::string>{argument}, options);
        process->write(message + '\0');
        return process;
    }

    VirtualDisplay::Window windowTitled(const std::string& title) const {
        const auto window = display.waitForWindow(title);
        if (!window) throw std::runtime_error("no window titled \"" + title + "\" showed");
        return *window;
    }

    // Everything the process wrote once it ended by itself, its input still
    // open; checks that it ended with status 0.
    static std::string outputAtTheEnd(ChildProcess& process) {
        const auto output = process.readToEnd(testing_support::eventDeadline);
        EXPECT_TRUE(output) << "the process did not end";
        EXPECT_EQ(process.wait(), 0);
        return output.value_or("(still running)");
    }
};

// Keys pressed in the alert and the answer that comes out. The keyboard
// starts on Cancel; Tab goes on to Print, then to the checkbox when it is
// offered, then round to Cancel again.
struct KeysCase {
    std::string name;
    std::optional<std::string> offer;  // the variable that offers the checkbox
    std::vector<std::string> keys;
    std::string output;
};

class ConfirmationWindowProcessKeys : public ConfirmationWindowProcess, public testing::WithParamInterface<KeysCase> {};

TEST_P(ConfirmationWindowProcessKeys, AnswerOnlyWhenPrintIsPressed) {
    const auto process = ask("Print “Été.pdf”?\nOn Office", options(GetParam().offer));
    display.pressKeys(windowTitled("Print “Été.pdf”?"), GetParam().keys);
    EXPECT_EQ(outputAtTheEnd(*process), GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ConfirmationWindowProcessKeys,
    testing::Values(
        KeysCase{"Print", std::nullopt, {"Tab", "space"}, "print\n"},
        KeysCase{"PrintWithTheCheckboxTicked", "1", {"shift+Tab", "space", "shift+Tab", "space"},
                 "print, don't ask again\n"},
        KeysCase{"PrintWithTheCheckboxOfferedButNotTicked", "1", {"Tab", "space"}, "print\n"},
        KeysCase{"PrintWithTheCheckboxTickedAndUnticked", "1", {"shift+Tab", "space", "space", "shift+Tab", "space"},
                 "print\n"},
        KeysCase{"PrintWithReturnOnIt", "1", {"shift+Tab", "space", "shift+Tab", "Return"}, "print, don't ask again\n"},
        KeysCase{"CancelWithTheCheckboxTicked", "1", {"shift+Tab", "space", "Tab", "space"}, ""},
        KeysCase{"Escape", std::nullopt, {"Escape"}, ""},
        KeysCase{"EscapeWithTheCheckboxTicked", "1", {"shift+Tab", "space", "Escape"}, ""},
        KeysCase{"ReturnAtOnce", std::nullopt, {"Return"}, ""},
        KeysCase{"ReturnAtOnceWithTheCheckboxOffered", "1", {"Return"}, ""},
        // Three Tabs from Cancel come back to Cancel when the checkbox is
        // there, and reach Print when it is not.
        KeysCase{"ThreeTabsWithTheCheckbox", "1", {"Tab", "Tab", "Tab", "space"}, ""},
        KeysCase{"ThreeTabsWithoutTheCheckbox", std::nullopt, {"Tab", "Tab", "Tab", "space"}, "print\n"},
        KeysCase{"NoCheckboxForTrue", "true", {"Tab", "Tab", "Tab", "space"}, "print\n"},
        KeysCase{"NoCheckboxForOneAndASpace", "1 ", {"Tab", "Tab", "Tab", "space"}, "print\n"},
        KeysCase{"NoCheckboxForAnEmptyValue", "", {"Tab", "Tab", "Tab", "space"}, "print\n"},
        KeysCase{"NoCheckboxForZero", "0", {"Tab", "Tab", "Tab", "space"}, "print\n"}),
    [](const testing::TestParamInfo<KeysCase>& info) { return info.param.name; });

TEST_F(ConfirmationWindowProcess, ClosingTheInputEndsItAtOnce) {
    const auto process = ask("Print report.pdf?\nOn Office", options("1"));
    windowTitled("Print report.pdf?");
    const auto closed = std::chrono::steady_clock::now();
    process->closeInput();
    const auto output = process->readToEnd(20s);
    const auto took = std::chrono::steady_clock::now() - closed;
    EXPECT_EQ(output, "");
    EXPECT_EQ(process->wait(), 0);
    EXPECT_LT(took, 10s) << "it waited for the window to go";
}

TEST_F(ConfirmationWindowProcess, MoreInputAfterTheQuestionIsIgnored) {
    const auto process = ask("Print report.pdf?", options());
    process->write(std::string(100'000, 'x') + '\0' + "Print other.pdf?");
    display.pressKeys(windowTitled("Print report.pdf?"), {"Tab", "space"});
    EXPECT_EQ(outputAtTheEnd(*process), "print\n");
}

class ConfirmationWindowProcessSignal : public ConfirmationWindowProcess, public testing::WithParamInterface<int> {};

TEST_P(ConfirmationWindowProcessSignal, EndsTheAlertWithoutAnAnswer) {
    const auto process = ask("Print report.pdf?", options("1"));
    windowTitled("Print report.pdf?");
    process->signal(GetParam());
    EXPECT_EQ(outputAtTheEnd(*process), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ConfirmationWindowProcessSignal, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(ConfirmationWindowProcess, TheTitleIsTheFirstLineAndTheTextTheRest) {
    // All four alerts show at once; they differ in height only by the
    // lines of text under their titles.
    const std::vector<std::pair<std::string, std::string>> questions{
        {"Title only", "Title only"},
        {"Title and an empty text", "Title and an empty text\n"},
        {"Title and a line", "Title and a line\nOn Office"},
        {"Title and two lines", "Title and two lines\nOn Office\n2 pages"},
    };
    std::vector<std::unique_ptr<ChildProcess>> processes;
    for (const auto& [title, message] : questions) processes.push_back(ask(message, options()));
    std::vector<int> heights;
    for (const auto& [title, message] : questions) heights.push_back(display.screenshot(windowTitled(title)).height);

    EXPECT_EQ(heights[1], heights[0]) << "an empty text adds nothing";
    EXPECT_GT(heights[2], heights[1]);
    EXPECT_GT(heights[3], heights[2]) << "the text keeps its line feeds";
}

// The number of pixels dark enough to be text.
size_t darkPixels(const Screenshot& screenshot) {
    size_t count = 0;
    for (int y = 0; y < screenshot.height; ++y) {
        for (int x = 0; x < screenshot.width; ++x) {
            const auto pixel = screenshot.at(x, y);
            if (pixel.red + pixel.green + pixel.blue < 3 * 100) ++count;
        }
    }
    return count;
}

TEST_F(ConfirmationWindowProcess, TheMessageIsDrawnAsPlainText) {
    // A blank title is the alert with no message: only its buttons and its
    // checkbox have text. The title (bold above a blank text), then the
    // text under it, each add many dark pixels; the text, with its markup
    // characters, would draw nothing if it were read as markup. One alert
    // at a time, so that none covers another.
    const std::string title = "Print <Report> & \"Notes\" of the 12 March meeting.pdf?";
    const std::vector<std::string> messages{" ", title + "\n ", title + "\nOn <Office> & co, 12 pages, A4, both sides"};
    std::vector<Screenshot> screenshots;
    for (const auto& message : messages) {
        const auto process = ask(message, options("1"));
        screenshots.push_back(display.screenshot(windowTitled(alertWording(message).title)));
    }

    EXPECT_GT(darkPixels(screenshots[1]), darkPixels(screenshots[0]) + 300) << "the title";
    EXPECT_GT(darkPixels(screenshots[2]), darkPixels(screenshots[1]) + 300) << "the text";
    if (HasFailure()) {
        const auto folder = std::filesystem::path(testing::TempDir());
        for (size_t index = 0; index < screenshots.size(); ++index) {
            screenshots[index].savePNG(folder / ("confirmation-" + std::to_string(index) + ".png"));
        }
        ADD_FAILURE() << "the screenshots are in " << folder;
    }
}

TEST_F(ConfirmationWindowProcess, NoWindowWhenTheInputEndsBeforeANul) {
    LoadedLibraries loaded;
    ProcessOptions options = this->options("1");
    loaded.addTo(options);
    // It ends by itself without a window: GTK is never even loaded.
    const auto result = testing_support::runProcess(program, {argument}, "Print report.pdf?\nOn Office", options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(display.waitForWindow("Print report.pdf?", 0ms), std::nullopt);
    const std::string log = loaded.log();
    EXPECT_NE(log.find("libstdc++"), std::string::npos) << "the loader's log is empty";
    EXPECT_EQ(log.find("libgtk"), std::string::npos) << "GTK was loaded";
}

TEST_F(ConfirmationWindowProcess, WithoutItsModuleItAnswersNothing) {
    // A copy of the program alone in a folder has no GTK module beside it.
    // It says so on standard error and ends as it would without a display.
    TemporaryFolder folder;
    const auto copy = folder.path() / "pelmora-plumeo";
    std::filesystem::copy_file(program, copy);
    ProcessOptions options = this->options();
    options.discardErrors = true;
    ChildProcess process(copy.string(), {argument}, options);
    process.write("Print report.pdf?"s + '\0');
    EXPECT_EQ(outputAtTheEnd(process), "");
}

TEST(ConfirmationWindowProcessDisplay, ADisplayThatGoesAwayEndsItWithoutAnAnswer) {
    auto display = std::make_unique<VirtualDisplay>();
    ChildProcess process(program, {argument}, {.environment = display->environment()});
    process.write("Print report.pdf?"s + '\0');
    ASSERT_TRUE(display->waitForWindow("Print report.pdf?"));
    display.reset();
    EXPECT_EQ(process.readToEnd(testing_support::eventDeadline), "");
    EXPECT_EQ(process.wait(), 0);
}

// Without a display to show it on, the process ends by itself, its input
// still open, without an answer; it did try to show the alert.
class ConfirmationWindowProcessWithoutDisplay : public testing::TestWithParam<std::optional<std::string>> {};

TEST_P(ConfirmationWindowProcessWithoutDisplay, NoWindowNoAnswer) {
    LoadedLibraries loaded;
    ProcessOptions options{.environment = {{"DISPLAY", GetParam()}, {"WAYLAND_DISPLAY", std::nullopt}}};
    loaded.addTo(options);
    ChildProcess process(program, {argument}, options);
    process.write("Print report.pdf?\nOn Office"s + '\0');
    EXPECT_EQ(process.readToEnd(testing_support::eventDeadline), "");
    EXPECT_EQ(process.wait(), 0);
    EXPECT_NE(loaded.log().find("libgtk-3.so"), std::string::npos);
}

// No display at all, and a display number that no server has.
INSTANTIATE_TEST_SUITE_P(Displays, ConfirmationWindowProcessWithoutDisplay, testing::Values(std::nullopt, ":65000"));

TEST(ConfirmationWindowProcessModule, TheServingProgramLoadsNoGTK) {
    LoadedLibraries loaded;
    ProcessOptions options;
    loaded.addTo(options);
    TemporaryFolder home;
    options.environment["HOME"] = home.path().string();
    options.environment["XDG_DATA_HOME"] = std::nullopt;
    const auto result =
        testing_support::runProcess(program, {"mcp"}, R"({"jsonrpc":"2.0","id":7,"method":"ping"})" "\n", options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    const std::string log = loaded.log();
    EXPECT_NE(log.find("libstdc++"), std::string::npos) << "the loader's log is empty";
    EXPECT_EQ(log.find("libgtk"), std::string::npos);
}

}  // namespace
}  // namespace plumeo
