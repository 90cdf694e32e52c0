/*
 * Gathers a snapshot of the app's state and turns it into the lines of the tray menu.
 * MenuSources::local reads everything but the printers; its caller fills those in, or
 * MenuSources::state does so by asking the print system, and MenuState::items then builds the
 * lines from the snapshot. Building changes nothing: a line that can be chosen carries a
 * MenuAction, which MenuBarApp::choose carries out later. An option that is unavailable at the
 * moment keeps its place as plain text without an action.
 */
#include "PlumeoMenu/Menu/MenuContent.hpp"

#include "Platform/InfoDictionary.hpp"
#include "Platform/Unicode.hpp"
#include "PlumeoCore/PrintTools/NoAskSwitch.hpp"
#include "PlumeoCore/PrintTools/PrintDesk.hpp"
#include "PlumeoMenu/Connections/Connection.hpp"
#include "PlumeoMenu/Menu/OpenAtLogin.hpp"
#include "PlumeoMenu/Updates/UpdateChecking.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace plumeo {

// Defaulted here, where MenuItem is complete, because a submenu holds menu items itself.
// MenuBarApp relies on this comparison to leave the menu alone when a new printer listing changes
// no line.
bool MenuItem::Submenu::operator==(const Submenu&) const = default;

namespace {

constexpr std::string_view dot = " · ";
constexpr std::string_view dash = " — ";
constexpr const char* noAskTitle = "Don't Ask Again for 15 Minutes";

// How many of the newest prints the menu shows.
constexpr std::size_t recentPrintsShown = 10;

MenuItem text(std::string title, std::optional<std::string> detail = std::nullopt) {
    return {MenuItem::Text{std::move(title), std::move(detail)}};
}

// The action holds the state to change to, not the present one, so callers with a toggle pass the
// opposite of isOn.
MenuItem choice(std::string title, bool isOn, MenuAction action) {
    return {MenuItem::Choice{std::move(title), isOn, std::move(action)}};
}

MenuItem separator() { return {MenuItem::Separator{}}; }

std::string heading(const MenuState& state) {
    if (!state.devBuild) return state.appName + " " + state.version;
    // The commit's first seven characters: a commit is a hexadecimal hash,
    // but whatever the dictionary holds is cut between whole characters.
    std::string commit;
    const auto characters = platform::graphemeClusters(state.devBuild->commit);
    // A commit shorter than seven characters is shown whole; "0123456789ab" becomes "0123456".
    for (std::size_t index = 0; index < characters.size() && index < 7; ++index) commit += characters[index];
    return state.appName + " DEV " + state.version + " (" + state.devBuild->number + std::string(dot) + commit + ")";
}

void addPrinterLines(const MenuState& state, std::vector<MenuItem>& lines) {
    // No list and an empty list mean different things: the first is a print system that gave no
    // answer, or none yet, the second an answer that named no printer.
    if (!state.printers) {
        lines.push_back(text("The print system did not say which printers this computer has"));
        return;
    }
    if (state.printers->empty()) {
        lines.push_back(text("No printers on this computer"));
        return;
    }
    for (const auto& printer : *state.printers) {
        lines.push_back(text(printer.name + (printer.isDefault ? " (default)" : "") + std::string(dash) +
                             printer.status.problem.value_or("Ready")));
    }
}

std::string_view outcome(const PrintRecord::Outcome& result) {
    switch (result.kind) {
        case PrintRecord::Outcome::Kind::sent: return "Sent to the printer";
        case PrintRecord::Outcome::Kind::cancelledAfterSending: return "Cancelled after it was sent";
        case PrintRecord::Outcome::Kind::failed: return "Not printed";
        case PrintRecord::Outcome::Kind::cancelled: return "Cancelled at the confirmation";
    }
    // Reached only by a value outside the enumeration. Without a default case, compilers can warn
    // when a new kind has no text here.
    return {};
}

std::vector<MenuItem> recentPrintLines(const MenuState& state) {
    if (state.prints.empty()) return {text("No prints yet")};
    std::vector<MenuItem> lines;
    // Keeps the iterator below within the records: with 3 prints it stops at rbegin + 3, which is
    // rend. The cap also holds for a state that was filled with more records than are shown.
    const auto shown = std::min(state.prints.size(), recentPrintsShown);
    // Records are stored oldest first, so walking backwards puts the newest print at the top.
    for (auto record = state.prints.rbegin(); record != state.prints.rbegin() + static_cast<std::ptrdiff_t>(shown);
         ++record) {
        std::string line = state.timeFormat(record->time);
        for (const std::string_view piece : {std::string_view(record->file), std::string_view(record->printer),
                                             outcome(record->result)}) {
            line += dot;
            line += piece;
        }
        if (!record->userWasAsked) line += " · Not asked";
        std::optional<std::string> detail;
        // Only a failed print explains itself in a detail; the other outcomes say enough in the
        // line.
        if (record->result.kind == PrintRecord::Outcome::Kind::failed) detail = record->result.reason;
        lines.push_back(text(std::move(line), std::move(detail)));
    }
    return lines;
}

// The whole minutes left of the period, rounded up.
long long minutesLeft(const NoAsk::State& state, platform::Date now) {
    // With 14 minutes 30 seconds left this gives 15, with exactly 14 minutes it gives 14. Once the
    // end has passed it gives 0 or less, which the caller must handle.
    const auto left = std::chrono::ceil<std::chrono::minutes>(state.turnedOn + NoAsk::length - now);
    return left.count();
}

void addNoAskLines(const MenuState& state, std::vector<MenuItem>& lines) {
    const auto& status = state.noAsk;
    if (status.kind == NoAskStatus::Kind::heldByAnotherCopy) {
        lines.push_back(text(noAskTitle, "Another copy of " + state.appName +
                                             " was open when this one started. Turn this on and off in its menu."));
        return;
    }
    // Without a state there is neither a queue nor a start time to show, so such a status falls
    // through to the lines for a rule that is off.
    if (status.kind == NoAskStatus::Kind::on && status.state) {
        // An action without a queue turns the rule off.
        lines.push_back(choice(noAskTitle, true, {MenuAction::SetNoAsk{std::nullopt}}));
        // The queue's own name stands in when the printers are not known or the queue is no longer
        // among them.
        std::string printer = status.state->queue;
        if (state.printers) {
            const auto found = std::find_if(state.printers->begin(), state.printers->end(),
                                            [&](const Printer& each) { return each.queue == status.state->queue; });
            if (found != state.printers->end()) printer = found->name;
        }
        const auto minutes = minutesLeft(*status.state, state.now);
        // Never 0 or fewer: the period ends when the last minute does.
        const std::string left = minutes < 2 ? "1 minute left" : std::to_string(minutes) + " minutes left";
        lines.push_back(text(printer + std::string(dash) + left));
        return;
    }
    if (!state.printers || state.printers->empty()) {
        lines.push_back(text(noAskTitle));
        return;
    }
    MenuItem::Submenu choices{noAskTitle, {}};
    for (const auto& printer : *state.printers) {
        // The person sees the printer's name, while the rule is set by its queue, the value that
        // the lookup above matches on.
        choices.items.push_back(choice(printer.name, false, {MenuAction::SetNoAsk{printer.queue}}));
    }
    lines.push_back({std::move(choices)});
}

// A page of the maker's web site, with where the visit came from.
std::string makersPage(std::string_view path, std::string_view content) {
    // The path brings its own leading slash, and neither argument is escaped, so both must already
    // be fit for a web address.
    return makersWebsite() + std::string(path) + "?utm_source=plumeo&utm_medium=menubar&utm_content=" +
           std::string(content);
}

// The locale that the C library would use for dates, as ICU names it: the
// first of LC_ALL, LC_TIME and LANG that is set and not empty. The C and
// POSIX locales (also with a code set, as C.UTF-8) and none at all read as
// en_US_POSIX.
icu::Locale dateLocale() {
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') continue;
        const std::string_view name(value);
        const auto language = name.substr(0, name.find_first_of(".@"));
        // Ends the search instead of trying the next variable: LC_ALL=C wins over
        // LANG=de_DE.UTF-8. Cutting at the first "." or "@" makes "C.UTF-8" match too.
        if (language == "C" || language == "POSIX") break;
        // ICU reads the POSIX form itself: the code set is dropped and a
        // modifier becomes a variant ("de_DE.UTF-8@euro" is de_DE_EURO).
        auto locale = icu::Locale::createCanonical(value);
        if (locale.isBogus()) break;
        return locale;
    }
    return icu::Locale("en_US_POSIX");
}

}  // namespace

TimeFormat userTimeFormat() {
    // Shared, so that the returned function can be copied; all copies use this one formatter,
    // which lives as long as the last of them.
    std::shared_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, dateLocale()));
    if (!format) throw std::runtime_error("ICU could not make a date format");
    // The zone of this moment, so that a change the person made since the
    // last snapshot is followed.
    format->adoptTimeZone(icu::TimeZone::detectHostTimeZone());
    return [format](platform::Date date) {
        // ICU takes a moment as a double, in milliseconds since the start of 1970 UTC.
        const auto milliseconds = std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
        icu::UnicodeString written;
        format->format(milliseconds, written);
        std::string text;
        written.toUTF8String(text);
        return text;
    };
}

std::vector<MenuItem> MenuState::items() const {
    std::vector<MenuItem> lines;
    lines.push_back(text(heading(*this)));
    lines.push_back(separator());
    addPrinterLines(*this, lines);
    lines.push_back(separator());
    for (const auto app : {AIApp::claudeDesktop, AIApp::claudeCode, AIApp::codex}) {
        // The state's own appName member hides the function of that name, hence the qualified
        // call.
        std::string title = "Connect to " + std::string(plumeo::appName(app));
        // An app without an entry has no connection to switch, so its line cannot be chosen.
        const auto entry = connected.find(app);
        if (entry == connected.end()) {
            lines.push_back(text(std::move(title)));
        } else {
            lines.push_back(choice(std::move(title), entry->second, {MenuAction::SetConnected{app, !entry->second}}));
        }
    }
    lines.push_back(separator());
    lines.push_back({MenuItem::Submenu{"Recent Prints", recentPrintLines(*this)}});
    lines.push_back(choice("Pause AI Printing", isPaused, {MenuAction::SetPaused{!isPaused}}));
    addNoAskLines(*this, lines);
    lines.push_back(separator());
    lines.push_back(choice("Pelmora Free Tools", false, {MenuAction::Open{makersPage("/tools", "free-tools")}}));
    lines.push_back(choice("About Pelmora Plumeo", false, {MenuAction::Open{makersPage("/plumeo", "about")}}));
    lines.push_back(separator());
    if (canCheckForUpdates) {
        lines.push_back(choice("Check for Updates…", false, {MenuAction::CheckForUpdates{}}));
    } else {
        lines.push_back(text("Check for Updates…"));
    }
    if (opensAtLogin) {
        lines.push_back(choice("Open at Login", *opensAtLogin, {MenuAction::SetOpensAtLogin{!*opensAtLogin}}));
    } else {
        lines.push_back(text("Open at Login"));
    }
    lines.push_back(choice("Quit", false, {MenuAction::Quit{}}));
    return lines;
}

// Waits for the print system's answer, which may take seconds. MenuBarApp therefore uses local and
// adds the printers that its worker listed.
MenuState MenuSources::state(platform::Date at) const {
    MenuState state = local(at);
    state.printers = Printer::installed(*printSystem);
    return state;
}

// Leaves the printers for the caller to fill in. The print log and the pause switch must be
// present, while the no-ask switch, the login setting and the updater may be missing.
MenuState MenuSources::local(platform::Date at) const {
    MenuState state;
    state.appName = appName;
    state.version = version;
    state.devBuild = devBuild;
    // Only the newest records are shown: the older ones (a month of prints)
    // are not decoded at each opening.
    state.prints = prints->newest(recentPrintsShown);
    state.isPaused = pause->isOn();
    // A missing switch is how the sources say that another running copy holds the rule.
    if (!noAsk) {
        state.noAsk = {NoAskStatus::Kind::heldByAnotherCopy, std::nullopt};
    } else if (auto on = noAsk->state(at)) {
        state.noAsk = {NoAskStatus::Kind::on, std::move(on)};
    } else {
        state.noAsk = {NoAskStatus::Kind::off, std::nullopt};
    }
    state.now = at;
    // When the setting is missing the value stays unset, which items shows as a line that cannot
    // be chosen.
    if (openAtLogin) state.opensAtLogin = openAtLogin->isOn();
    for (const auto& [app, connection] : connections) state.connected[app] = connection->isConnected();
    state.canCheckForUpdates = updater && updater->canCheckForUpdates();
    return state;
}

std::string makersWebsite() {
    return platform::InfoDictionary::main().string("PMPWebsite").value_or("https://pelmora.co");
}

}  // namespace plumeo
