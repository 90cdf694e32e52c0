/*
 * Checks the menu in two steps: how items() turns a MenuState into lines, and how state() gathers
 * such a MenuState from MenuSources. The first tests change a fixed base state by hand and compare
 * whole menus, or the lines between two separators, with lines built by small helpers. The next
 * ones set the locale and time zone variables and check the date format that userTimeFormat()
 * takes from them. The last ones use fake sources that count questions, or fail the test when
 * taking a snapshot changes something.
 */
#include "PlumeoMenu/Menu/MenuContent.hpp"

#include "PlumeoCore/PrintTools/PrintDesk.hpp"
#include "PlumeoMenu/Menu/OpenAtLogin.hpp"
#include "PlumeoMenu/Updates/UpdateChecking.hpp"
#include "Support/FakePlumeoSystem.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace plumeo {

// Menu lines as a failing test shows them.
void PrintTo(const MenuAction& action, std::ostream* out) {
    // The lambda is compiled once for each kind of action, and if constexpr drops the branches
    // that do not fit. A plain if would not compile, as what.on or what.queue does not exist in
    // every kind. A kind added later without a branch here prints nothing.
    std::visit(
        [out](const auto& what) {
            using What = std::decay_t<decltype(what)>;
            if constexpr (std::is_same_v<What, MenuAction::SetPaused>) *out << "setPaused " << what.on;
            // A missing queue is the choice that turns the rule off, and it shows as a dash.
            if constexpr (std::is_same_v<What, MenuAction::SetNoAsk>) *out << "setNoAsk " << what.queue.value_or("-");
            if constexpr (std::is_same_v<What, MenuAction::SetOpensAtLogin>) *out << "setOpensAtLogin " << what.on;
            if constexpr (std::is_same_v<What, MenuAction::SetConnected>) {
                *out << "setConnected " << appName(what.app) << " " << what.on;
            }
            if constexpr (std::is_same_v<What, MenuAction::Open>) *out << "open " << what.address;
            if constexpr (std::is_same_v<What, MenuAction::CheckForUpdates>) *out << "checkForUpdates";
            if constexpr (std::is_same_v<What, MenuAction::Quit>) *out << "quit";
        },
        action.what);
}

// This overload and the one above stand outside the unnamed namespace because GoogleTest finds
// them by argument type in plumeo. Without them a failed comparison would not show the titles.
// Each item begins with a line feed, so a vector of items prints one below the other.
void PrintTo(const MenuItem& item, std::ostream* out) {
    std::visit(
        [out](const auto& what) {
            using What = std::decay_t<decltype(what)>;
            if constexpr (std::is_same_v<What, MenuItem::Text>) {
                *out << "\n  text \"" << what.title << "\"";
                if (what.detail) *out << " detail \"" << *what.detail << "\"";
            }
            if constexpr (std::is_same_v<What, MenuItem::Choice>) {
                *out << "\n  choice \"" << what.title << "\"" << (what.isOn ? " (on) " : " ");
                PrintTo(what.action, out);
            }
            if constexpr (std::is_same_v<What, MenuItem::Submenu>) {
                *out << "\n  submenu \"" << what.title << "\" {";
                // Submenu items are menu items themselves, so the function calls itself and can
                // print submenus at any depth.
                for (const auto& inner : what.items) PrintTo(inner, out);
                *out << " }";
            }
            if constexpr (std::is_same_v<What, MenuItem::Separator>) *out << "\n  ---";
        },
        item.what);
}

namespace {

using testing_support::at;

// A line that cannot be chosen. The menu also uses this form for things that are not possible at
// the moment, and the detail carries a longer explanation.
MenuItem text(std::string title, std::optional<std::string> detail = std::nullopt) {
    return {MenuItem::Text{std::move(title), std::move(detail)}};
}
// A line that can be chosen. isOn is the state shown now, while the action says what choosing the
// line will do, so a line that is on usually carries an action that turns it off.
MenuItem choice(std::string title, bool isOn, MenuAction action) {
    return {MenuItem::Choice{std::move(title), isOn, std::move(action)}};
}
MenuItem submenu(std::string title, std::vector<MenuItem> items) {
    return {MenuItem::Submenu{std::move(title), std::move(items)}};
}
const MenuItem separator{MenuItem::Separator{}};

// A printer with no problem shows as Ready. With one, the problem text takes the place of that
// word.
Printer printer(std::string queue, std::string name, bool isDefault = false,
                std::optional<std::string> problem = std::nullopt) {
    Printer made;
    made.queue = std::move(queue);
    made.name = std::move(name);
    made.isDefault = isDefault;
    made.status = Printer::Status{std::move(problem)};
    return made;
}

// The printer and its queue are the same in each record, so the tests differ only in time, file,
// outcome and whether the person was asked. pages stays 1 even where the outcome is made with
// another number.
PrintRecord record(const char* time, std::string file, PrintRecord::Outcome result, bool userWasAsked = true) {
    PrintRecord made;
    made.time = at(time);
    made.file = std::move(file);
    made.printer = "Office Laser";
    made.queue = "Office_Laser";
    made.pages = 1;
    made.result = std::move(result);
    made.userWasAsked = userWasAsked;
    return made;
}

// The apostrophe here is the curly one, unlike the straight one in noAskTitle. Both texts are
// compared byte for byte.
const std::string paused = "The printer is paused in the system’s printer settings.";
const std::string noAskTitle = "Don't Ask Again for 15 Minutes";

// A state whose dates are written in a form that does not depend on the
// locale, for tests where they do not matter.
MenuState state() {
    MenuState made;
    made.appName = "Pelmora Plumeo";
    made.version = "1.2.0";
    // One default printer without a problem. The optional is set, which matters: an unset one
    // means that the print system gave no answer, and the menu then shows another line.
    made.printers = std::vector<Printer>{printer("Office_Laser", "Office Laser", true)};
    // The no-ask rule is left at its default, which the menu treats as off. Paused, login,
    // connections and updates also keep their defaults, so a test sets only what it is about.
    made.now = at("2025-06-18T10:00:00Z");
    made.timeFormat = [](platform::Date date) { return platform::iso8601(date); };
    return made;
}

// The lines after the separator with that number (0: the first lines), up
// to the next separator.
std::vector<MenuItem> between(const std::vector<MenuItem>& lines, std::size_t number) {
    std::vector<MenuItem> found;
    std::size_t seen = 0;
    for (const auto& line : lines) {
        if (std::holds_alternative<MenuItem::Separator>(line.what)) {
            // Counts the separator first and then compares. For number 1 the first separator makes
            // seen 1, so its lines are collected, and the second makes it 2 and ends the loop. A
            // number past the last separator gives an empty list.
            if (++seen > number) break;
            continue;
        }
        if (seen == number) found.push_back(line);
    }
    return found;
}

std::vector<MenuItem> recentPrints(const MenuState& state) {
    // The list from items() lives until the loop ends. inner points into it, so the lines have to
    // be copied out on return and must not be kept by pointer.
    for (const auto& line : state.items()) {
        if (const auto* inner = std::get_if<MenuItem::Submenu>(&line.what); inner && inner->title == "Recent Prints") {
            return inner->items;
        }
    }
    // Marks the test as failed but lets it go on. The empty list then fails the caller's
    // comparison as well.
    ADD_FAILURE() << "no Recent Prints";
    return {};
}

// The lines after Pause AI Printing, up to the next separator: the no-ask lines.
std::vector<MenuItem> noAskLines(const MenuState& state) {
    // Section 3 starts with Recent Prints and Pause AI Printing, and those two lines are skipped.
    // The section must hold at least two lines, or begin() + 2 would point past its end.
    const auto section = between(state.items(), 3);
    return {section.begin() + 2, section.end()};
}

// The other tests rely on this order when they ask for a section by number: 0 is the heading, 1
// the printers, 2 the connections, 3 prints, pausing and the no-ask rule, 4 the links, 5 updates,
// login and quitting. Moving a separator in the menu shifts these numbers throughout the file.
TEST(MenuContent, EveryLineInItsPlace) {
    auto menu = state();
    menu.printers = std::vector<Printer>{printer("Office_Laser", "Office Laser", true),
                                         printer("Labels", "Label Printer", false, paused)};
    menu.prints = {record("2025-06-18T09:30:00Z", "report.pdf", PrintRecord::Outcome::sent(12))};
    // Lines that are on must carry the opposite action. Here pausing is on, so its line offers
    // SetPaused{false}, while Codex is not connected, so its line offers true.
    menu.isPaused = true;
    menu.opensAtLogin = true;
    menu.connected = {{AIApp::claudeDesktop, true}, {AIApp::claudeCode, false}, {AIApp::codex, false}};
    menu.canCheckForUpdates = true;

    // A printer with a problem is still offered in the no-ask submenu. The submenu shows printer
    // names, but its actions carry the queue: Label Printer sends Labels.
    EXPECT_EQ(
        menu.items(),
        (std::vector<MenuItem>{
            text("Pelmora Plumeo 1.2.0"),
            separator,
            text("Office Laser (default) — Ready"),
            text("Label Printer — " + paused),
            separator,
            choice("Connect to Claude Desktop", true, {MenuAction::SetConnected{AIApp::claudeDesktop, false}}),
            choice("Connect to Claude Code", false, {MenuAction::SetConnected{AIApp::claudeCode, true}}),
            choice("Connect to Codex", false, {MenuAction::SetConnected{AIApp::codex, true}}),
            separator,
            submenu("Recent Prints", {text("2025-06-18T09:30:00Z · report.pdf · Office Laser · Sent to the printer")}),
            choice("Pause AI Printing", true, {MenuAction::SetPaused{false}}),
            submenu(noAskTitle, {choice("Office Laser", false, {MenuAction::SetNoAsk{"Office_Laser"}}),
                                 choice("Label Printer", false, {MenuAction::SetNoAsk{"Labels"}})}),
            separator,
            choice("Pelmora Free Tools", false,
                   {MenuAction::Open{
                       "https://pelmora.co/tools?utm_source=plumeo&utm_medium=menubar&utm_content=free-tools"}}),
            choice(
                "About Pelmora Plumeo", false,
                {MenuAction::Open{"https://pelmora.co/plumeo?utm_source=plumeo&utm_medium=menubar&utm_content=about"}}),
            separator,
            choice("Check for Updates…", false, {MenuAction::CheckForUpdates{}}),
            choice("Open at Login", true, {MenuAction::SetOpensAtLogin{false}}),
            choice("Quit", false, {MenuAction::Quit{}}),
        }));
}

TEST(MenuContent, WhatCannotBeDoneIsShownDisabled) {
    // No print program, outside an app bundle, no updater, not paused.
    auto menu = state();
    const auto lines = menu.items();
    // The base state knows of no connections. All three apps still get a line, but as plain text
    // without an action.
    EXPECT_EQ(between(lines, 2), (std::vector<MenuItem>{text("Connect to Claude Desktop"),
                                                        text("Connect to Claude Code"), text("Connect to Codex")}));
    // Quit stays a choice even when nothing else in its section can be done.
    EXPECT_EQ(between(lines, 5), (std::vector<MenuItem>{text("Check for Updates…"), text("Open at Login"),
                                                        choice("Quit", false, {MenuAction::Quit{}})}));
    EXPECT_EQ(between(lines, 3)[1], choice("Pause AI Printing", false, {MenuAction::SetPaused{true}}));

    // false is not the same as unset. Unset means that the app has no login item to change and
    // gives plain text, while false gives a line that can turn it on.
    menu.opensAtLogin = false;
    // Only Codex is in the map, so only its line becomes a choice. The two apps that are missing
    // from it stay plain text, which differs from being there with false.
    menu.connected = {{AIApp::codex, true}};
    EXPECT_EQ(
        between(menu.items(), 2),
        (std::vector<MenuItem>{text("Connect to Claude Desktop"), text("Connect to Claude Code"),
                               choice("Connect to Codex", true, {MenuAction::SetConnected{AIApp::codex, false}})}));
    EXPECT_EQ(between(menu.items(), 5)[1], choice("Open at Login", false, {MenuAction::SetOpensAtLogin{true}}));
}

// A development build adds DEV, its number and at most the first 7 characters of its second value.
// 0123abcdef... is cut to 0123abc, a value of exactly 7 stays whole, and a shorter one such as abc
// is not padded. Each é takes two bytes in UTF-8, so a cut after 7 bytes would split the fourth
// one.
TEST(MenuContent, Heading) {
    const struct {
        std::optional<DevBuild> devBuild;
        std::string version;
        std::string heading;
    } cases[] = {
        {std::nullopt, "1.2.0", "Pelmora Plumeo 1.2.0"},
        {DevBuild{"345", "0123abcdef0123abcdef0123abcdef0123abcdef"}, "1.2.0",
         "Pelmora Plumeo DEV 1.2.0 (345 · 0123abc)"},
        {DevBuild{"345", "0123abc"}, "1.2.0", "Pelmora Plumeo DEV 1.2.0 (345 · 0123abc)"},
        {DevBuild{"7", "abc"}, "0.0.0", "Pelmora Plumeo DEV 0.0.0 (7 · abc)"},
        // Cut between characters, never inside one.
        {DevBuild{"7", "éééééééé"}, "1.0", "Pelmora Plumeo DEV 1.0 (7 · ééééééé)"},
    };
    for (const auto& each : cases) {
        auto menu = state();
        menu.devBuild = each.devBuild;
        menu.version = each.version;
        EXPECT_EQ(menu.items().front(), text(each.heading));
    }
}

// No answer from the print system and an answer with no printers give different lines. The last
// case shows that printers keep the order they came in: the default one is marked but not moved to
// the front.
TEST(MenuContent, PrinterLines) {
    const struct {
        std::optional<std::vector<Printer>> printers;
        std::vector<MenuItem> lines;
    } cases[] = {
        {std::nullopt, {text("The print system did not say which printers this computer has")}},
        {std::vector<Printer>{}, {text("No printers on this computer")}},
        {std::vector<Printer>{printer("Office_Laser", "Office Laser", true)}, {text("Office Laser (default) — Ready")}},
        {std::vector<Printer>{printer("B", "Second"), printer("A", "First", true, paused)},
         {text("Second — Ready"), text("First (default) — " + paused)}},
    };
    for (const auto& each : cases) {
        auto menu = state();
        menu.printers = each.printers;
        EXPECT_EQ(between(menu.items(), 1), each.lines);
    }
}

TEST(MenuContent, RecentPrintsShowTheTenNewestFirst) {
    auto menu = state();
    EXPECT_EQ(recentPrints(menu), std::vector<MenuItem>{text("No prints yet")});

    // Twelve records are added with the oldest first, two more than the menu shows.
    for (int index = 1; index <= 12; ++index) {
        // The minute needs two digits: 9 has to become 09 to make a valid time.
        const std::string time = "2025-06-18T09:" + std::string(index < 10 ? "0" : "") + std::to_string(index) + ":00Z";
        menu.prints.push_back(
            record(time.c_str(), "file" + std::to_string(index) + ".pdf", PrintRecord::Outcome::sent(index)));
    }
    std::vector<MenuItem> expected;
    // The expected lines run from 12 down to 3, which is ten lines. Files 1 and 2, the oldest,
    // drop out.
    for (int index = 12; index >= 3; --index) {
        expected.push_back(text("2025-06-18T09:" + std::string(index < 10 ? "0" : "") + std::to_string(index) +
                                ":00Z · file" + std::to_string(index) + ".pdf · Office Laser · Sent to the printer"));
    }
    EXPECT_EQ(recentPrints(menu), expected);
}

// The reason for a failure goes into the detail, while the line itself says only Not printed. Not
// asked is added last, after whatever outcome there is, when the record says that nobody confirmed
// the print. The underscore in report_v2.pdf must come through unchanged, and the page numbers of
// the outcomes do not appear.
TEST(MenuContent, RecentPrintOutcomes) {
    auto menu = state();
    menu.prints = {
        record("2025-06-18T09:01:00Z", "a.pdf", PrintRecord::Outcome::sent(1), false),
        record("2025-06-18T09:02:00Z", "b.pdf", PrintRecord::Outcome::cancelledAfterSending(2)),
        record("2025-06-18T09:03:00Z", "c.pdf", PrintRecord::Outcome::cancelled()),
        record("2025-06-18T09:04:00Z", "report_v2.pdf", PrintRecord::Outcome::failed("The printer is out of paper."),
               false),
        record("2025-06-18T09:05:00Z", "d.pdf", PrintRecord::Outcome::failed("CUPS refused the job.")),
    };
    EXPECT_EQ(recentPrints(menu),
              (std::vector<MenuItem>{
                  text("2025-06-18T09:05:00Z · d.pdf · Office Laser · Not printed", "CUPS refused the job."),
                  text("2025-06-18T09:04:00Z · report_v2.pdf · Office Laser · Not printed · Not asked",
                       "The printer is out of paper."),
                  text("2025-06-18T09:03:00Z · c.pdf · Office Laser · Cancelled at the confirmation"),
                  text("2025-06-18T09:02:00Z · b.pdf · Office Laser · Cancelled after it was sent"),
                  text("2025-06-18T09:01:00Z · a.pdf · Office Laser · Sent to the printer · Not asked"),
              }));
}

TEST(MenuContent, RecentPrintsUseTheTimeFormat) {
    auto menu = state();
    menu.prints = {record("2025-06-18T11:30:00Z", "report.pdf", PrintRecord::Outcome::sent(1))};
    // Answers with a question mark for any date but the record's own. The test therefore fails if
    // the menu formats another time, such as now, which is 10:00 in the base state.
    menu.timeFormat = [](platform::Date date) {
        return date == at("2025-06-18T11:30:00Z") ? std::string("Jun 18, 2025, 11:30\u202fAM") : std::string("?");
    };
    EXPECT_EQ(
        recentPrints(menu),
        std::vector<MenuItem>{text("Jun 18, 2025, 11:30\u202fAM · report.pdf · Office Laser · Sent to the printer")});
}

// The minutes left are the 15 minutes from turning on, less the time gone by, rounded up. At
// 10:13:59 there are 61 seconds left, which makes 2 minutes, and at 10:14:00 there are 60, which
// makes 1. At 10:15:00 nothing is left, and at 11:00:00 the result would be negative, but the line
// still says 1 minute, as long as the state says that the rule is on.
TEST(MenuContent, NoAskMinutesLeftRoundUpAndNeverGoBelowOne) {
    const NoAsk::State turnedOn{"Office_Laser", at("2025-06-18T10:00:00Z")};
    const struct {
        const char* now;
        const char* left;
    } cases[] = {
        {"2025-06-18T10:00:00Z", "Office Laser — 15 minutes left"},
        {"2025-06-18T10:00:01Z", "Office Laser — 15 minutes left"},
        {"2025-06-18T10:01:00Z", "Office Laser — 14 minutes left"},
        {"2025-06-18T10:13:59Z", "Office Laser — 2 minutes left"},
        {"2025-06-18T10:14:00Z", "Office Laser — 1 minute left"},
        {"2025-06-18T10:14:30Z", "Office Laser — 1 minute left"},
        {"2025-06-18T10:15:00Z", "Office Laser — 1 minute left"},
        {"2025-06-18T11:00:00Z", "Office Laser — 1 minute left"},
    };
    for (const auto& each : cases) {
        auto menu = state();
        menu.noAsk = {NoAskStatus::Kind::on, turnedOn};
        menu.now = at(each.now);
        // While the rule is on, the submenu gives way to a single checked line. Its action has no
        // queue, so choosing it turns the rule off, and the time left stands below as plain text.
        EXPECT_EQ(noAskLines(menu),
                  (std::vector<MenuItem>{choice(noAskTitle, true, {MenuAction::SetNoAsk{}}), text(each.left)}))
            << each.now;
    }
    // A part of a second still counts as a minute begun.
    auto menu = state();
    menu.noAsk = {NoAskStatus::Kind::on, turnedOn};
    // This leaves 119.999999 seconds. Rounded up that is 2 minutes, while dropping the fraction of
    // a minute would give 1.
    menu.now = at("2025-06-18T10:13:00Z") + std::chrono::microseconds(1);
    EXPECT_EQ(noAskLines(menu)[1], text("Office Laser — 2 minutes left"));
}

TEST(MenuContent, NoAskLineNamesTheQueueWhenThePrinterIsNotKnown) {
    const NoAsk::State turnedOn{"Office_Laser", at("2025-06-18T10:00:00Z")};
    // Two ways not to know the printer: the print system gave no answer, or its list lacks this
    // queue. The line then falls back to the queue's own name, with the underscore.
    for (const auto& printers :
         {std::optional<std::vector<Printer>>{}, std::optional{std::vector<Printer>{printer("Other", "Other")}}}) {
        auto menu = state();
        menu.printers = printers;
        menu.noAsk = {NoAskStatus::Kind::on, turnedOn};
        menu.now = at("2025-06-18T10:14:00Z");
        EXPECT_EQ(noAskLines(menu)[1], text("Office_Laser — 1 minute left"));
    }
    // The first printer of that queue names it.
    auto menu = state();
    // Two entries share the queue, and the first one decides the name. now is still the moment of
    // turning on, so the full 15 minutes are left.
    menu.printers = std::vector<Printer>{printer("A", "First"), printer("Office_Laser", "Laser"),
                                         printer("Office_Laser", "Laser again")};
    menu.noAsk = {NoAskStatus::Kind::on, turnedOn};
    EXPECT_EQ(noAskLines(menu)[1], text("Laser — 15 minutes left"));
}

TEST(MenuContent, NoAskLinesWhenOffOrHeldByAnotherCopy) {
    auto menu = state();
    // The state is unset because this copy does not hold the switch. The menu gives a line without
    // an action and explains in the detail where the rule can be changed.
    menu.noAsk = {NoAskStatus::Kind::heldByAnotherCopy, std::nullopt};
    EXPECT_EQ(noAskLines(menu),
              std::vector<MenuItem>{text(noAskTitle,
                                         "Another copy of Pelmora Plumeo was open when this one started. "
                                         "Turn this on and off in its menu.")});
    // The explanation must use the name of the running app and not a fixed one.
    menu.appName = "Plumeo Beta";
    EXPECT_EQ(noAskLines(menu),
              std::vector<MenuItem>{text(noAskTitle,
                                         "Another copy of Plumeo Beta was open when this one started. "
                                         "Turn this on and off in its menu.")});

    // Starts again from the base state, whose no-ask rule is off. Otherwise the held state from
    // above would still decide the lines.
    menu = state();
    menu.printers =
        std::vector<Printer>{printer("Office_Laser", "Office Laser", true), printer("Labels", "Labels", false, paused)};
    EXPECT_EQ(noAskLines(menu), std::vector<MenuItem>{submenu(
                                    noAskTitle, {choice("Office Laser", false, {MenuAction::SetNoAsk{"Office_Laser"}}),
                                                 choice("Labels", false, {MenuAction::SetNoAsk{"Labels"}})})});

    // With no printer to choose the rule cannot be turned on.
    for (const auto& printers : {std::optional<std::vector<Printer>>{}, std::optional{std::vector<Printer>{}}}) {
        menu.printers = printers;
        EXPECT_EQ(noAskLines(menu), std::vector<MenuItem>{text(noAskTitle)});
    }
}

// The characters are spelled as bytes because lookalikes are hard to tell apart in an editor. In
// UTF-8, e2 80 a6 is the ellipsis as one character and not three full stops, and e2 80 94 is the
// long dash.
TEST(MenuContent, TheTitlesAreTheSystemsOwn) {
    // A straight apostrophe in the no-ask title; one ellipsis character.
    EXPECT_EQ(noAskTitle, "Don\x27t Ask Again for 15 Minutes");
    const auto lines = state().items();
    EXPECT_EQ(between(lines, 5)[0], text("Check for Updates\xe2\x80\xa6"));
    EXPECT_EQ(between(lines, 1)[0], text("Office Laser (default) \xe2\x80\x94 Ready"));
}

TEST(MenuContent, TheMakersWebSiteIsPelmoraUnlessTheDictionarySaysOtherwise) {
    // The test programs have no information dictionary beside them.
    EXPECT_EQ(makersWebsite(), "https://pelmora.co");
}

// The date of a print in the person's locale, time zone as the environment
// gives them.
constexpr std::nullopt_t none = std::nullopt;

// An unset optional means that the variable is not there at all, while an empty string means that
// it is there and empty. The tests need both, since both have to lead to the same choice.
struct DateEnvironment {
    std::optional<std::string> lcAll;
    std::optional<std::string> lcTime;
    std::optional<std::string> lang;
    std::string tz;
};

class UsingDateEnvironment {
public:
    explicit UsingDateEnvironment(const DateEnvironment& environment)
        : lcAll_("LC_ALL", environment.lcAll),
          lcTime_("LC_TIME", environment.lcTime),
          lang_("LANG", environment.lang),
          tz_("TZ", environment.tz) {}

private:
    // Members are set up in the order of this line, whatever the order in the constructor, and are
    // destroyed in reverse.
    testing_support::ScopedEnvironment lcAll_, lcTime_, lang_, tz_;
};

std::string written(const DateEnvironment& environment, const char* time = "2025-06-18T11:30:00Z") {
    // The object needs a name, because an unnamed one would be destroyed at the end of this
    // statement. It must also come before userTimeFormat(), which reads the variables when it is
    // called.
    UsingDateEnvironment using_(environment);
    return userTimeFormat()(at(time));
}

const std::string usPOSIX = "Jun 18, 2025, 11:30\u202fAM";  // ICU puts a narrow space before AM

// The first of LC_ALL, LC_TIME and LANG that is not empty names the locale, and its encoding and
// modifier, as in de_DE.UTF-8@euro, do not matter. C, POSIX and no name at all give the American
// form. C in LC_ALL is a choice like any other, so it wins over a German LANG. In June 11:30 UTC
// is 13:30 in Berlin and 7:30 in New York.
TEST(UserTimeFormat, TheLocaleOfDatesAsTheCLibraryWouldChooseIt) {
    const struct {
        DateEnvironment environment;
        std::string date;
    } cases[] = {
        {{none, none, "C", "UTC"}, usPOSIX},
        {{none, none, "POSIX", "UTC"}, usPOSIX},
        {{none, none, "C.UTF-8", "UTC"}, usPOSIX},
        {{none, none, none, "UTC"}, usPOSIX},
        {{"", "", "", "UTC"}, usPOSIX},
        {{none, none, "de_DE.UTF-8@euro", "UTC"}, "18.06.2025, 11:30"},
        {{none, none, "de_DE", "UTC"}, "18.06.2025, 11:30"},
        {{none, none, "en_GB.UTF-8", "UTC"}, "18 Jun 2025, 11:30"},
        {{none, none, "en_US.UTF-8", "UTC"}, usPOSIX},
        // LC_ALL before LC_TIME before LANG; an empty one counts as unset.
        {{"de_DE.UTF-8", "en_GB.UTF-8", "C", "UTC"}, "18.06.2025, 11:30"},
        {{none, "en_GB.UTF-8", "de_DE.UTF-8", "UTC"}, "18 Jun 2025, 11:30"},
        {{"", "en_GB.UTF-8", "de_DE.UTF-8", "UTC"}, "18 Jun 2025, 11:30"},
        {{"C", none, "de_DE.UTF-8", "UTC"}, usPOSIX},
        // In the person's time zone.
        {{none, none, "de_DE.UTF-8", "Europe/Berlin"}, "18.06.2025, 13:30"},
        {{none, none, "en_US.UTF-8", "America/New_York"}, "Jun 18, 2025, 7:30\u202fAM"},
    };
    for (const auto& each : cases) {
        // The message lists the four variables of the case, with a dash for one that is unset.
        EXPECT_EQ(written(each.environment), each.date)
            << each.environment.lcAll.value_or("-") << " " << each.environment.lcTime.value_or("-") << " "
            << each.environment.lang.value_or("-") << " " << each.environment.tz;
    }
}

// Seconds are dropped and not rounded: 11:30:59 is still written as 11:30, and 11:29:59 as 11:29.
TEST(UserTimeFormat, WithoutSeconds) {
    EXPECT_EQ(written({none, none, "C", "UTC"}, "2025-06-18T11:30:59Z"), usPOSIX);
    EXPECT_EQ(written({none, none, "C", "UTC"}, "2025-06-18T11:29:59Z"), "Jun 18, 2025, 11:29\u202fAM");
}

// A change of the time zone shows in the next snapshot, and only there.
TEST(UserTimeFormat, EachSnapshotTakesTheTimeZoneOfItsMoment) {
    testing_support::ScopedEnvironment lang("LANG", "en_GB.UTF-8");
    // LC_ALL and LC_TIME come before LANG, so both have to be unset for en_GB to take effect,
    // whatever the test's surroundings have set.
    testing_support::ScopedEnvironment lcAll("LC_ALL", std::nullopt);
    testing_support::ScopedEnvironment lcTime("LC_TIME", std::nullopt);
    testing_support::ScopedEnvironment zone("TZ", "UTC");
    // This format is made under UTC but used only after TZ has changed. It must have kept its
    // zone, so it still writes 11:30, while the format made afterwards writes 20:30, nine hours
    // ahead in Tokyo.
    const auto before = userTimeFormat();
    testing_support::ScopedEnvironment moved("TZ", "Asia/Tokyo");
    const auto after = userTimeFormat();
    EXPECT_EQ(before(at("2025-06-18T11:30:00Z")), "18 Jun 2025, 11:30");
    EXPECT_EQ(after(at("2025-06-18T11:30:00Z")), "18 Jun 2025, 20:30");
}

// A connection that only says whether it is there.
class FixedConnection final : public Connection {
public:
    explicit FixedConnection(bool connected) : connected_(connected) {}
    bool isConnected() const override {
        // Counts the questions, so that a test can tell whether a snapshot asked more than once.
        ++asked;
        return connected_;
    }
    std::optional<Notice> set(bool) const override {
        // Taking a snapshot must only read. The fake updater and login item fail the test in the
        // same way when one of their actions is called.
        ADD_FAILURE() << "the snapshot changed a connection";
        return std::nullopt;
    }
    // Mutable because isConnected is const in the interface.
    mutable int asked = 0;

private:
    bool connected_;
};

class FixedUpdater final : public UpdateChecking {
public:
    explicit FixedUpdater(bool can) : can_(can) {}
    bool canCheckForUpdates() const override { return can_; }
    void checkForUpdates() override { ADD_FAILURE() << "the snapshot started a check"; }

private:
    bool can_;
};

class FixedLoginItem final : public LoginItem {
public:
    explicit FixedLoginItem(bool enabled) : enabled_(enabled) {}
    bool isEnabled() const override { return enabled_; }
    void set(bool) override { ADD_FAILURE() << "the snapshot changed the login item"; }
    void openSystemSettings() override { ADD_FAILURE() << "the snapshot opened the settings"; }

private:
    bool enabled_;
};

// The shared folder in a temporary folder, a print system made of tables,
// and no no-ask switch (another copy holds it).
class MenuSnapshot : public ::testing::Test {
protected:
    // Must stay above data, whose initializer reads the folder's path, since members are
    // initialized in the order they are declared.
    testing_support::TemporaryFolder folder;
    testing_support::ScopedEnvironment data{"XDG_DATA_HOME", folder.path().string()};
    // Fixes the locale and the zone, so that dates in a snapshot come out as usPOSIX on any
    // computer.
    UsingDateEnvironment dates{{none, none, "C", "UTC"}};
    std::shared_ptr<testing_support::FakePlumeoSystem> system = std::make_shared<testing_support::FakePlumeoSystem>();
    int queuesAsked = 0;

    // The fake print system calls during with the name of each request, and only the request for
    // the list of queues is counted.
    MenuSnapshot() {
        system->during = [this](std::string_view request) {
            if (request == "installedQueues") ++queuesAsked;
        };
    }

    // Leaves the no-ask switch, connections, login item and updater unset. A test adds the ones it
    // needs, and a snapshot has to cope with the others being absent.
    MenuSources sources() const {
        MenuSources made;
        made.appName = "Pelmora Plumeo";
        made.version = "1.2.0";
        made.printSystem = system;
        made.prints = std::make_shared<PrintLog>(PrintLog::standard());
        made.pause = std::make_shared<PauseSwitch>(PauseSwitch::standard());
        return made;
    }
};

// Fills each source with a known value, takes one snapshot and compares it field by field. The
// counters at the end show that the one snapshot put a single question to the print system about
// its queues and to each connection.
TEST_F(MenuSnapshot, AsksEachSourceOnce) {
    // The second queue has no readable name, so its printer takes the name of the queue, Labels.
    system->queues =
        std::vector<relayo::CUPSQueue>{{"Office_Laser", "Office Laser", {}, {}, std::nullopt, false, std::nullopt},
                                       {"Labels", std::nullopt, {"paused"}, {}, std::nullopt, false, std::nullopt}};
    system->defaultName = "Office_Laser";
    // The sentence given here has to reach the printer's status unchanged, which is what the menu
    // later shows in place of Ready.
    system->problems["Labels"] = paused;
    const auto first = record("2025-06-18T09:01:00Z", "a.pdf", PrintRecord::Outcome::sent(1));
    const auto second = record("2025-06-18T09:02:00Z", "b.pdf", PrintRecord::Outcome::failed("Out of paper."), false);
    // A line that does not read as a record is left out.
    std::filesystem::create_directories(PrintLog::standard().file.parent_path());
    // line() ends with its own line feed, or the first record and the broken text would run
    // together and both be lost. The two good records must come back in the order of the file.
    testing_support::writeFile(PrintLog::standard().file, first.line() + "{\"broken\n" + second.line());
    PauseSwitch::standard().set(true);

    // Needs this-> because the local variable has the same name as the method and would hide it.
    auto sources = this->sources();
    sources.devBuild = DevBuild{"345", "0123abc"};
    // Both connections are also kept here, so their counters can be read after the snapshot.
    const auto claudeCode = std::make_shared<FixedConnection>(true);
    const auto codex = std::make_shared<FixedConnection>(false);
    sources.connections = {{AIApp::claudeCode, claudeCode}, {AIApp::codex, codex}};
    sources.openAtLogin =
        std::make_shared<OpenAtLogin>(OpenAtLogin{std::make_shared<FixedLoginItem>(true), folder.path() / "settled"});
    sources.updater = std::make_shared<FixedUpdater>(true);

    const auto state = sources.state(at("2025-06-18T10:00:00Z"));
    EXPECT_EQ(state.appName, "Pelmora Plumeo");
    EXPECT_EQ(state.version, "1.2.0");
    EXPECT_EQ(state.devBuild, (DevBuild{"345", "0123abc"}));
    EXPECT_EQ(state.printers, (std::vector<Printer>{printer("Office_Laser", "Office Laser", true),
                                                    printer("Labels", "Labels", false, paused)}));
    EXPECT_EQ(state.prints, (std::vector<PrintRecord>{first, second}));
    EXPECT_TRUE(state.isPaused);
    // No switch in the sources is reported as another copy holding the rule, not as the rule being
    // off.
    EXPECT_EQ(state.noAsk, (NoAskStatus{NoAskStatus::Kind::heldByAnotherCopy, std::nullopt}));
    EXPECT_EQ(state.now, at("2025-06-18T10:00:00Z"));
    EXPECT_EQ(state.opensAtLogin, true);
    // Claude Desktop has no connection in the sources, so it is missing from the map rather than
    // listed as false. The menu then shows its line as plain text.
    EXPECT_EQ(state.connected, (std::map<AIApp, bool>{{AIApp::claudeCode, true}, {AIApp::codex, false}}));
    EXPECT_TRUE(state.canCheckForUpdates);
    EXPECT_EQ(state.timeFormat(at("2025-06-18T11:30:00Z")), usPOSIX);

    EXPECT_EQ(queuesAsked, 1);
    EXPECT_EQ(claudeCode->asked, 1);
    EXPECT_EQ(codex->asked, 1);
    // Asking whether the app opens at login must not create this file, as a snapshot leaves no
    // traces on disk.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "settled"));
}

TEST_F(MenuSnapshot, WhatIsMissingShowsDisabled) {
    system->queues.reset();  // CUPS does not answer
    auto sources = this->sources();
    // An updater that cannot check right now and no updater at all must look the same to the menu.
    // The second is tried further down, after the reset.
    sources.updater = std::make_shared<FixedUpdater>(false);
    const auto state = sources.state(at("2025-06-18T10:00:00Z"));
    EXPECT_EQ(state.printers, std::nullopt);
    // Nothing has written a print log or a pause marker in the temporary folder. Both missing
    // files are ordinary answers, no prints and not paused, and not errors.
    EXPECT_TRUE(state.prints.empty());
    EXPECT_FALSE(state.isPaused);
    EXPECT_EQ(state.opensAtLogin, std::nullopt);
    EXPECT_TRUE(state.connected.empty());
    EXPECT_FALSE(state.canCheckForUpdates);
    sources.updater.reset();
    EXPECT_FALSE(sources.state(at("2025-06-18T10:00:00Z")).canCheckForUpdates);

    // These lines come from the first snapshot, which holds its own values and is not changed by
    // the reset above. They join both steps: what the sources lack has to arrive in the menu as
    // plain text.
    const auto lines = state.items();
    EXPECT_EQ(between(lines, 1), std::vector<MenuItem>{text("The print system did not say which printers this computer has")});
    EXPECT_EQ(between(lines, 2), (std::vector<MenuItem>{text("Connect to Claude Desktop"),
                                                        text("Connect to Claude Code"), text("Connect to Codex")}));
    // The missing switch shows here as the explanation in place of the submenu, while pausing and
    // Recent Prints work without it.
    EXPECT_EQ(between(lines, 3),
              (std::vector<MenuItem>{submenu("Recent Prints", {text("No prints yet")}),
                                     choice("Pause AI Printing", false, {MenuAction::SetPaused{true}}),
                                     text(noAskTitle,
                                          "Another copy of Pelmora Plumeo was open when this one "
                                          "started. Turn this on and off in its menu.")}));
    EXPECT_EQ(between(lines, 5), (std::vector<MenuItem>{text("Check for Updates…"), text("Open at Login"),
                                                        choice("Quit", false, {MenuAction::Quit{}})}));
}

}  // namespace
}  // namespace plumeo
