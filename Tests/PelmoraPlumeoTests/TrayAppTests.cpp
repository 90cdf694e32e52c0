#include "PlumeoCore/Conversation/LocalFiles.hpp"
#include "PlumeoCore/PrintTools/NoAsk.hpp"
#include "PlumeoCore/PrintTools/PrintLog.hpp"
#include "PlumeoMenu/Menu/MenuContent.hpp"
#include "PlumeoMenu/Menu/OpenAtLogin.hpp"
#include "Support/SilentScheduler.hpp"
#include "Support/TestScheduler.hpp"
#include "Support/TestSupport.hpp"
#include "TrayAppTest.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>

namespace {

using namespace tray_app_testing;

TEST_F(TrayAppTest, ShowsItsItemAndItsMenu) {
    const auto service = launch();
    const auto properties = host.properties(service);
    EXPECT_EQ(properties.title, "Pelmora Plumeo");
    EXPECT_EQ(properties.iconName, "pelmora-plumeo-symbolic");
    const auto lines = openMenu(service);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("Pelmora Plumeo ")) << lines.front();
    for (const char* line : {"The print system did not say which printers this computer has (disabled)", "Connect to Codex",
                             "Don't Ask Again for 15 Minutes (disabled)", "Check for Updates… (disabled)",
                             "[x] Open at Login", "Quit"}) {
        EXPECT_TRUE(contains(lines, line)) << line << "\n" << joined(lines);
    }
    EXPECT_EQ(quit(), 0);
}

// Two queues on a private scheduler, one of them paused, and a print log
// of twelve prints: the menu lists the printers and the ten newest prints,
// newest first, with the reason of a failed one beside it.
class TrayAppWithPrintersTest : public TrayAppTest {
protected:
    testing_support::TestScheduler scheduler;
    const platform::Date now = platform::systemClock()();

    void SetUp() override {
        TrayAppTest::SetUp();
        scheduler.addQueueWithPPD("Office_Laser", "*PPD-Adobe: \"4.3\"\n*ModelName: \"Office\"\n");
        scheduler.command({"lpadmin", "-p", "Office_Laser", "-D", "Office Laser"});
        scheduler.addQueueWithPPD("Label_Printer", "*PPD-Adobe: \"4.3\"\n*ModelName: \"Labels\"\n");
        scheduler.command({"lpadmin", "-p", "Label_Printer", "-D", " "});
        scheduler.command({"lpadmin", "-d", "Office_Laser"});
        scheduler.command({"cupsdisable", "Label_Printer"});
        environment["CUPS_SERVER"] = scheduler.socket();
        environment["CUPS_SERVERROOT"] = scheduler.serverRoot();

        const plumeo::PrintLog log = plumeo::PrintLog::standard();
        for (int index = 1; index <= 12; ++index) log.add(print(index));
    }

    // The print of that number, `index` minutes ago subtracted from 13: the
    // higher the number, the newer. Every fourth one failed.
    plumeo::PrintRecord print(int index) const {
        plumeo::PrintRecord record;
        record.time = now - std::chrono::minutes(13 - index);
        record.file = "report_v" + std::to_string(index) + ".pdf";
        record.printer = "Office Laser";
        record.queue = "Office_Laser";
        record.pages = 1;
        record.result = index % 4 == 0 ? plumeo::PrintRecord::Outcome::failed("The printer is out of paper.")
                                       : plumeo::PrintRecord::Outcome::sent(index);
        record.userWasAsked = true;
        return record;
    }

    static std::string recentLine(const plumeo::PrintRecord& record, const plumeo::TimeFormat& format) {
        // Hosts read "_" as the mark of a mnemonic: it is doubled to be shown as it is.
        std::string file;
        for (const char character : record.file) file += character == '_' ? std::string("__") : std::string(1, character);
        const bool failed = record.result.kind == plumeo::PrintRecord::Outcome::Kind::failed;
        return "  " + format(record.time) + " · " + file + " · Office Laser · " +
               (failed ? "Not printed {The printer is out of paper.}" : "Sent to the printer (disabled)");
    }
};

TEST_F(TrayAppWithPrintersTest, TheMenuListsThePrintersAndTheTenNewestPrints) {
    const auto service = launch();
    const auto lines = openMenu(service, [](const Lines& lines) { return contains(lines, "Quit"); });

    const std::string paused = "The printer is paused in the system’s printer settings.";
    Lines expected{
        lines.at(0),
        "---",
        "Label__Printer — " + paused + " (disabled)",
        "Office Laser (default) — Ready (disabled)",
        "---",
        "Connect to Claude Desktop",
        "Connect to Claude Code",
        "Connect to Codex",
        "---",
        "Recent Prints",
    };
    const auto format = plumeo::userTimeFormat();
    for (int index = 12; index >= 3; --index) {
        expected.push_back(recentLine(print(index), format));
        if (index % 4 == 0) expected.push_back("    The printer is out of paper. (disabled)");
    }
    for (const char* line : {"Pause AI Printing", "Don't Ask Again for 15 Minutes", "  Label__Printer",
                             "  Office Laser", "---", "Pelmora Free Tools", "About Pelmora Plumeo", "---",
                             "Check for Updates… (disabled)", "[x] Open at Login", "Quit"}) {
        expected.push_back(line);
    }
    EXPECT_TRUE(lines.at(0).starts_with("Pelmora Plumeo ")) << lines.at(0);
    EXPECT_EQ(joined(lines), joined(expected));
    EXPECT_EQ(quit(), 0);
}

TEST_F(TrayAppWithPrintersTest, OpeningAgainShowsWhatChanged) {
    const auto service = launch();
    openMenu(service);
    scheduler.command({"cupsenable", "Label_Printer"});
    plumeo::PrintLog::standard().add(print(13));
    const auto newest = recentLine(print(13), plumeo::userTimeFormat());
    const auto lines = openMenu(service, [&](const Lines& lines) {
        return contains(lines, "Label__Printer — Ready (disabled)") && contains(lines, newest);
    });
    EXPECT_FALSE(contains(lines, recentLine(print(3), plumeo::userTimeFormat()))) << joined(lines);
    EXPECT_EQ(quit(), 0);
}

// Pausing from the menu stops the print program at once, and the second
// click lets it print again.
TEST_F(TrayAppWithPrintersTest, PauseAIPrintingStopsThePrintProgramUntilItIsTurnedOff) {
    const auto service = launch();
    openMenu(service);
    click(service, "Pause AI Printing");
    ASSERT_TRUE(testing_support::iterateUntil([] { return std::filesystem::exists(plumeo::LocalFiles::paused()); }));

    std::filesystem::create_directories(bus.home() / "Downloads");
    testing_support::writeFile(bus.home() / "Downloads/report.pdf", testing_support::samplePDF());
    const std::filesystem::path printProgram = std::filesystem::path(PELMORA_PLUMEO_APP).parent_path() / "pelmora-plumeo";
    testing_support::ProcessOptions options;
    options.environment = environment;
    const auto answer = testing_support::runProcess(
        printProgram.string(), {"mcp"},
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"print_pdf","arguments":{"path":"~/Downloads/report.pdf"}}})"
        "\n",
        options);
    EXPECT_NE(answer.output.find("The user paused AI printing in the Pelmora Plumeo menu. Nothing was printed."),
              std::string::npos)
        << answer.output;

    openMenu(service, [](const Lines& lines) { return contains(lines, "[x] Pause AI Printing"); });
    click(service, "Pause AI Printing");
    EXPECT_TRUE(testing_support::iterateUntil([] { return !std::filesystem::exists(plumeo::LocalFiles::paused()); }));
    EXPECT_EQ(quit(), 0);
}

TEST_F(TrayAppWithPrintersTest, DontAskAgainShowsTheBadgeAndTheTimeLeftUntilItIsTurnedOff) {
    const auto service = launch();
    openMenu(service);
    click(service, "Office Laser");
    const plumeo::NoAsk files = plumeo::NoAsk::standard();
    ASSERT_TRUE(testing_support::iterateUntil([&] { return host.properties(service).iconName != "pelmora-plumeo-symbolic"; }));
    const auto state = files.written(platform::systemClock()());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->queue, "Office_Laser");
    EXPECT_EQ(host.properties(service).title, "Pelmora Plumeo, not asking before printing");

    const auto lines = openMenu(service, [](const Lines& lines) {
        return contains(lines, "[x] Don't Ask Again for 15 Minutes");
    });
    EXPECT_TRUE(contains(lines, "Office Laser — 15 minutes left (disabled)")) << joined(lines);
    click(service, "Don't Ask Again for 15 Minutes");
    EXPECT_TRUE(testing_support::iterateUntil([&] { return host.properties(service).iconName == "pelmora-plumeo-symbolic"; }));
    EXPECT_FALSE(std::filesystem::exists(files.state));
    EXPECT_EQ(quit(), 0);
}

// Panels size a menu from the layout they hold, read again only when told
// it changed: a choice that adds or removes lines tells them at once.
TEST_F(TrayAppWithPrintersTest, AChoiceThatAddsOrRemovesLinesTellsTheHostAtOnce) {
    const auto service = launch();
    openMenu(service);
    host.holdMenu(service);
    const Lines before = testing_support::outline(host.heldMenu());
    ASSERT_TRUE(contains(before, "Don't Ask Again for 15 Minutes")) << joined(before);

    const auto clickHeld = [&](const std::string& label) {
        const unsigned revision = host.heldRevision();
        host.event(service, host.heldMenu().find(label).id, "clicked");
        return revision;
    };
    const auto heldShows = [&](const std::string& line) {
        return testing_support::iterateUntil(
            [&] { return contains(testing_support::outline(host.heldMenu()), line); });
    };
    unsigned revision = clickHeld("Office Laser");
    ASSERT_TRUE(heldShows("Office Laser — 15 minutes left (disabled)"))
        << joined(testing_support::outline(host.heldMenu()));
    EXPECT_GT(host.heldRevision(), revision);
    EXPECT_TRUE(contains(testing_support::outline(host.heldMenu()), "[x] Don't Ask Again for 15 Minutes"));

    revision = clickHeld("Don't Ask Again for 15 Minutes");
    EXPECT_TRUE(testing_support::iterateUntil([&] { return testing_support::outline(host.heldMenu()) == before; }))
        << joined(testing_support::outline(host.heldMenu()));
    EXPECT_GT(host.heldRevision(), revision);
    EXPECT_EQ(quit(), 0);
}

TEST_F(TrayAppWithPrintersTest, QuitFromTheMenuEndsTheRuleAndTheApp) {
    const auto service = launch();
    openMenu(service);
    click(service, "Office Laser");
    ASSERT_TRUE(testing_support::iterateUntil([&] { return host.properties(service).iconName != "pelmora-plumeo-symbolic"; }));
    click(service, "Quit");
    EXPECT_EQ(apps.front()->wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(plumeo::NoAsk::standard().state));
}

// A second copy finds the first one's lock: it shows why it cannot turn
// the rule on, and quitting it leaves the first copy's period alone.
TEST_F(TrayAppWithPrintersTest, ASecondCopyShowsTheOtherCopyLineAndDeletesNothing) {
    const auto first = launch();
    openMenu(first);
    click(first, "Office Laser");
    ASSERT_TRUE(testing_support::iterateUntil([&] { return host.properties(first).iconName != "pelmora-plumeo-symbolic"; }));

    const auto second = launch();
    const std::string detail =
        "Another copy of Pelmora Plumeo was open when this one started. Turn this on and off in its menu.";
    const auto lines = openMenu(second);
    EXPECT_TRUE(contains(lines, "Don't Ask Again for 15 Minutes {" + detail + "}")) << joined(lines);
    EXPECT_TRUE(contains(lines, "  " + detail + " (disabled)")) << joined(lines);
    EXPECT_EQ(quit(1), 0);

    EXPECT_TRUE(std::filesystem::exists(plumeo::NoAsk::standard().state));
    EXPECT_NE(host.properties(first).iconName, "pelmora-plumeo-symbolic");
    EXPECT_EQ(quit(0), 0);
    EXPECT_FALSE(std::filesystem::exists(plumeo::NoAsk::standard().state));
}

// A scheduler that takes requests and never answers holds up neither the
// item nor the menu nor the person's clicks: the item registers at once
// (launch waits for that), the menu opens without the printers, and a click
// acts and shows at once.
TEST_F(TrayAppTest, ASchedulerThatNeverAnswersHoldsUpNeitherTheMenuNorItsClicks) {
    testing_support::SilentScheduler scheduler;
    environment["CUPS_SERVER"] = scheduler.socket();
    const auto service = launch();
    host.holdMenu(service);
    const Lines before = testing_support::outline(host.heldMenu());
    ASSERT_TRUE(contains(before, "The print system did not say which printers this computer has (disabled)")) << joined(before);
    ASSERT_TRUE(contains(before, "Pause AI Printing")) << joined(before);

    host.aboutToShow(service, 0);
    host.event(service, 0, "opened");
    EXPECT_EQ(testing_support::outline(host.menu(service)), before);
    host.event(service, host.heldMenu().find("Pause AI Printing").id, "clicked");
    EXPECT_TRUE(testing_support::iterateUntil([] { return std::filesystem::exists(plumeo::LocalFiles::paused()); }));
    EXPECT_TRUE(testing_support::iterateUntil(
        [&] { return contains(testing_support::outline(host.heldMenu()), "[x] Pause AI Printing"); }))
        << joined(testing_support::outline(host.heldMenu()));
    EXPECT_EQ(quit(), 0);
}

// Each opening reads this computer's own files as the host asks to show
// the menu, whatever CUPS does: the lines the host reads right after hold a
// change made by hand a moment before, and the choice made in the opening
// before.
TEST_F(TrayAppTest, EachOpeningShowsTheFilesAsTheyAreWhenItOpens) {
    testing_support::SilentScheduler scheduler;
    environment["CUPS_SERVER"] = scheduler.socket();
    environment["CODEX_HOME"] = std::nullopt;
    const auto service = launch();
    const auto opening = [&] {
        host.aboutToShow(service, 0);
        return testing_support::outline(host.menu(service));
    };
    Lines lines = opening();
    ASSERT_TRUE(contains(lines, "Connect to Codex")) << joined(lines);

    const auto settings = bus.home() / ".codex/config.toml";
    std::filesystem::create_directories(settings.parent_path());
    testing_support::writeFile(settings, "[mcp_servers.pelmora-plumeo]\ncommand = \"pelmora-plumeo\"\nargs = [\"mcp\"]\n");
    lines = opening();
    EXPECT_TRUE(contains(lines, "[x] Connect to Codex")) << joined(lines);
    std::filesystem::remove(settings);
    lines = opening();
    EXPECT_TRUE(contains(lines, "Connect to Codex")) << joined(lines);

    click(service, "Pause AI Printing");
    ASSERT_TRUE(testing_support::iterateUntil([] { return std::filesystem::exists(plumeo::LocalFiles::paused()); }));
    host.event(service, 0, "closed");
    lines = opening();
    EXPECT_TRUE(contains(lines, "[x] Pause AI Printing")) << joined(lines);
    EXPECT_EQ(quit(), 0);
}

// A print program writes the state when the person ticks the window's
// box: the badge shows without the menu being opened, and the end of the
// app ends the rule.
TEST_F(TrayAppTest, ANoAskStateWrittenElsewhereShowsTheBadgeAndEndsWithTheApp) {
    const auto service = launch();
    const plumeo::NoAsk files = plumeo::NoAsk::standard();
    ASSERT_TRUE(files.menuBarAppIsRunning());
    files.write("Office_Laser", platform::systemClock()());
    EXPECT_TRUE(testing_support::iterateUntil([&] { return host.properties(service).iconName != "pelmora-plumeo-symbolic"; }));
    EXPECT_EQ(host.properties(service).title, "Pelmora Plumeo, not asking before printing");
    EXPECT_EQ(quit(), 0);
    EXPECT_FALSE(std::filesystem::exists(files.state));
}

// The first launch from the bundle turns opening at login on; the person's
// choice in the menu holds at later launches.
TEST_F(TrayAppTest, OpenAtLoginIsOnAfterTheFirstLaunchAndThePersonsChoiceHolds) {
    const auto entry = plumeo::AutostartLoginItem::entry();
    const auto service = launch();
    EXPECT_TRUE(contains(openMenu(service), "[x] Open at Login"));
    EXPECT_TRUE(std::filesystem::exists(entry));
    click(service, "Open at Login");
    EXPECT_TRUE(testing_support::iterateUntil([&] { return !std::filesystem::exists(entry); }));
    EXPECT_EQ(quit(), 0);

    const auto again = launch();
    EXPECT_TRUE(contains(openMenu(again), "Open at Login"));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(quit(1), 0);
}

// Outside a bundle (a copy of the executable alone) the app cannot open at
// login nor name a print program for the AI apps: those lines are disabled.
TEST_F(TrayAppTest, OutsideABundleOpenAtLoginAndTheConnectLinesAreDisabled) {
    const auto folder = bus.home() / "loose";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(PELMORA_PLUMEO_APP, folder / "PelmoraPlumeo");
    const auto lines = openMenu(launch((folder / "PelmoraPlumeo").string()));
    for (const char* line : {"Connect to Claude Desktop (disabled)", "Connect to Claude Code (disabled)",
                             "Connect to Codex (disabled)", "Open at Login (disabled)"}) {
        EXPECT_TRUE(contains(lines, line)) << line << "\n" << joined(lines);
    }
    EXPECT_FALSE(std::filesystem::exists(plumeo::AutostartLoginItem::entry()));
    EXPECT_EQ(quit(), 0);
}

// The links open in the person's browser: here a stand-in that the
// desktop's settings name for https addresses, which writes down what it got.
TEST_F(TrayAppTest, TheLinksOpenTheMakersPagesInTheBrowser) {
    const auto home = bus.home();
    const auto opened = home / "opened.txt";
    std::filesystem::create_directories(home / ".local/share/applications");
    testing_support::writeScript(home / "browser", "printf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
    testing_support::writeFile(home / ".local/share/applications/test-browser.desktop",
                               "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + (home / "browser").string() +
                                   " %u\nMimeType=x-scheme-handler/https;\n");
    testing_support::writeFile(home / ".config/mimeapps.list",
                               "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n");
    std::filesystem::create_directories(home / "no-data");
    std::filesystem::create_directories(home / "no-config");
    environment["XDG_DATA_DIRS"] = (home / "no-data").string();
    environment["XDG_CONFIG_DIRS"] = (home / "no-config").string();

    const auto service = launch();
    openMenu(service);
    click(service, "About Pelmora Plumeo");
    std::string text;
    EXPECT_TRUE(testing_support::iterateUntil([&] {
        std::ifstream file(opened);
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        return !text.empty();
    }));
    EXPECT_EQ(text, "https://pelmora.co/plumeo?utm_source=plumeo&utm_medium=menubar&utm_content=about\n");
    EXPECT_EQ(quit(), 0);
}

}  // namespace
