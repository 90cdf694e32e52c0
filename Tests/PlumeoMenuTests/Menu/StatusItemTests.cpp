#include "Platform/FileSystem.hpp"
#include "PlumeoMenu/Menu/StatusItem.hpp"
#include "Support/SessionBus.hpp"
#include "Support/TestSupport.hpp"
#include "Support/TrayHost.hpp"
#include "Support/VirtualDisplay.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// GTK's fonts (fontconfig) and drawing (cairo: a shown menu) keep their
// caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libcairo.so\n"; }

namespace {

using plumeo::MenuAction;
using plumeo::MenuItem;
using plumeo::StatusItem;
using testing_support::iterateUntil;
using testing_support::ScopedEnvironment;
using testing_support::SessionBus;
using testing_support::TrayHost;

const std::filesystem::path iconFolder = PLUMEO_ICON_FOLDER;
const std::string plainName = "pelmora-plumeo-symbolic";
const std::string badgeName = "pelmora-plumeo-no-ask-symbolic";

MenuItem text(const std::string& title, const std::optional<std::string>& detail = std::nullopt) {
    return {MenuItem::Text{title, detail}};
}
MenuItem choice(const std::string& title, bool isOn, const MenuAction& action) {
    return {MenuItem::Choice{title, isOn, action}};
}
MenuItem submenu(const std::string& title, const std::vector<MenuItem>& items) {
    return {MenuItem::Submenu{title, items}};
}
MenuItem separator() { return {MenuItem::Separator{}}; }

const std::string otherCopy =
    "Another copy of Pelmora Plumeo was open when this one started. Turn this on and off in its menu.";

// The menu as taken at one opening; its first line tells which.
std::vector<MenuItem> lines(int snapshot) {
    return {
        text("Snapshot " + std::to_string(snapshot)),
        separator(),
        text("Office_Laser (default) — Ready"),
        choice("Open at Login", true, {MenuAction::SetOpensAtLogin{false}}),
        submenu("Recent Prints", {text("report_v2.pdf · Not printed", "Out of paper")}),
        choice("Pause AI Printing", false, {MenuAction::SetPaused{true}}),
        submenu("Don't Ask Again for 15 Minutes",
                {choice("Office_Laser", false, {MenuAction::SetNoAsk{"Office_Laser"}})}),
        text("Don't Ask Again for 15 Minutes", otherCopy),
        separator(),
        choice("Quit", false, {MenuAction::Quit{}}),
    };
}

// What hosts show for lines(snapshot): underscores doubled, as hosts read a
// single one as a mnemonic mark.
std::vector<std::string> exportedOutline(int snapshot) {
    return {
        "Snapshot " + std::to_string(snapshot) + " (disabled)",
        "---",
        "Office__Laser (default) — Ready (disabled)",
        "[x] Open at Login",
        "Recent Prints",
        "  report__v2.pdf · Not printed {Out of paper}",
        "    Out of paper (disabled)",
        "Pause AI Printing",
        "Don't Ask Again for 15 Minutes",
        "  Office__Laser",
        "Don't Ask Again for 15 Minutes {" + otherCopy + "}",
        "  " + otherCopy + " (disabled)",
        "---",
        "Quit",
    };
}

class StatusItemTest : public ::testing::Test {
protected:
    ScopedEnvironment noDisplay{"DISPLAY", std::nullopt};
    ScopedEnvironment noWayland{"WAYLAND_DISPLAY", std::nullopt};
    SessionBus bus;
    TrayHost host{bus.address()};
    const std::string service = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    int openings = 0;
    // Whether an opening takes lines of its own, or those of the last one.
    bool linesChange = true;
    std::vector<MenuAction> chosen;
    std::unique_ptr<StatusItem> item;

    void makeItem() {
        item = std::make_unique<StatusItem>(StatusItem::Handlers{[this] {
                                                                     if (linesChange) ++openings;
                                                                     return lines(openings);
                                                                 },
                                                                 [this](const MenuAction& action) {
                                                                     chosen.push_back(action);
                                                                 }},
                                            iconFolder);
        item->setMenu(lines(++openings));
    }

    void makeRegisteredItem() {
        host.startWatcher();
        makeItem();
        ASSERT_TRUE(iterateUntil([this] { return host.registrations().size() == 1; }));
    }

    bool heard(const std::string& signal) const { return timesHeard(signal) > 0; }

    long timesHeard(const std::string& signal) const {
        const auto& signals = host.signals();
        return std::count(signals.begin(), signals.end(), signal);
    }
};

TEST_F(StatusItemTest, RegistersWithTheWatcherThatIsThere) {
    makeRegisteredItem();
    EXPECT_EQ(host.registrations(), std::vector<std::string>{service});
}

TEST_F(StatusItemTest, RegistersAgainEachTimeAWatcherAppears) {
    makeItem();
    ASSERT_TRUE(iterateUntil([this] { return host.hasOwner(service); }));
    EXPECT_TRUE(host.registrations().empty());

    host.startWatcher();
    ASSERT_TRUE(iterateUntil([this] { return host.registrations().size() == 1; }));
    host.stopWatcher();
    host.startWatcher();
    ASSERT_TRUE(iterateUntil([this] { return host.registrations().size() == 2; }));
    EXPECT_EQ(host.registrations(), (std::vector<std::string>{service, service}));
}

TEST_F(StatusItemTest, DescribesItselfToTheHost) {
    makeRegisteredItem();
    const auto properties = host.properties(service);
    EXPECT_EQ(properties.category, "ApplicationStatus");
    EXPECT_EQ(properties.status, "Active");
    EXPECT_FALSE(properties.id.empty());
    EXPECT_TRUE(properties.itemIsMenu);
    EXPECT_EQ(properties.iconName, plainName);
    EXPECT_EQ(properties.iconThemePath, iconFolder.string());
    EXPECT_FALSE(properties.menu.empty());
}

// Hosts read the menu as soon as the item registers, and show it as it was
// last taken until they are told to read it anew.
TEST_F(StatusItemTest, ItsMenuIsThereAsSoonAsItRegisters) {
    makeRegisteredItem();
    EXPECT_EQ(testing_support::outline(host.menu(service)), exportedOutline(1));
}

TEST_F(StatusItemTest, ShowingALookChangesTheIconTitleAndToolTipAndTellsTheHost) {
    makeRegisteredItem();

    item->show(StatusItem::Look::noAsk, "Pelmora Plumeo, not asking before printing");
    ASSERT_TRUE(iterateUntil([this] { return heard("NewIcon") && heard("NewTitle") && heard("NewToolTip"); }));
    auto properties = host.properties(service);
    EXPECT_EQ(properties.iconName, badgeName);
    EXPECT_EQ(properties.title, "Pelmora Plumeo, not asking before printing");
    EXPECT_EQ(properties.toolTipTitle, "Pelmora Plumeo, not asking before printing");

    const auto heardBefore = host.signals().size();
    item->show(StatusItem::Look::plain, "Pelmora Plumeo");
    ASSERT_TRUE(iterateUntil([&] { return host.signals().size() >= heardBefore + 3; }));
    properties = host.properties(service);
    EXPECT_EQ(properties.iconName, plainName);
    EXPECT_EQ(properties.title, "Pelmora Plumeo");
    EXPECT_EQ(properties.toolTipTitle, "Pelmora Plumeo");
}

// The pixels of the picture that stand out from a grey panel behind it:
// their brightness, laid over the panel, differs from the panel's by at
// least 100 of 255.
int standingOut(const testing_support::TrayIconPixmap& pixmap, int panelGrey) {
    int count = 0;
    for (std::size_t at = 0; at + 3 < pixmap.argb.size(); at += 4) {
        const double alpha = pixmap.argb[at] / 255.0;
        const double brightness = (pixmap.argb[at + 1] + pixmap.argb[at + 2] + pixmap.argb[at + 3]) / 3.0;
        const double shown = alpha * brightness + (1 - alpha) * panelGrey;
        count += std::abs(shown - panelGrey) >= 100;
    }
    return count;
}

// The pixels in which two square pictures of that size, four bytes to a
// pixel, differ outside the top right corner, where the badge sits.
int differingOutsideTheBadge(const std::vector<unsigned char>& plain, const std::vector<unsigned char>& badge,
                             int size) {
    int differing = 0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const bool corner = x >= size * 9 / 16 - 1 && y <= size * 7 / 16 + 1;
            const auto pixel = static_cast<std::size_t>((y * size + x) * 4);
            const bool same = std::equal(plain.begin() + pixel, plain.begin() + pixel + 4, badge.begin() + pixel);
            differing += !corner && !same;
        }
    }
    return differing;
}

// A host whose icon theme has neither name (a panel with no icon theme
// installed, where nothing recolours icons either) shows the pictures the
// item offers. Each look is a picture of its own at the sizes panels use,
// and reads on a dark panel and a light one.
TEST_F(StatusItemTest, EachLookIsOfferedAsPicturesThatReadOnDarkAndLightPanels) {
    makeRegisteredItem();
    const auto plain = host.properties(service).iconPixmaps;

    item->show(StatusItem::Look::noAsk, "Pelmora Plumeo, not asking before printing");
    ASSERT_TRUE(iterateUntil([this] { return heard("NewIcon"); }));
    const auto badge = host.properties(service).iconPixmaps;

    for (const auto* look : {&plain, &badge}) {
        std::vector<int> sizes;
        for (const auto& pixmap : *look) {
            sizes.push_back(pixmap.width);
            EXPECT_EQ(pixmap.height, pixmap.width);
            ASSERT_EQ(pixmap.argb.size(), static_cast<std::size_t>(pixmap.width * pixmap.height * 4));
            const std::string which = (look == &plain ? "plain " : "badge ") + std::to_string(pixmap.width);
            EXPECT_EQ(pixmap.argb[0], 0) << which << ": a corner is clear";
            for (const int panelGrey : {0x30, 0xee}) {
                EXPECT_GE(standingOut(pixmap, panelGrey), pixmap.width * pixmap.width / 10)
                    << which << " on a panel of grey " << panelGrey;
            }
        }
        EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32}));
    }
    // Both looks are drawn on the same square with the same printer: they
    // differ only in the top right corner, where the badge is solid red.
    // Each pixel is alpha first, then red, green and blue.
    ASSERT_EQ(badge.size(), plain.size());
    for (std::size_t at = 0; at < badge.size(); ++at) {
        const int size = badge[at].width;
        ASSERT_EQ(plain[at].width, size);
        EXPECT_EQ(differingOutsideTheBadge(plain[at].argb, badge[at].argb, size), 0) << "size " << size;
        const auto centre = badge[at].argb.begin() + ((size * 17 / 80) * size + size * 63 / 80) * 4;
        EXPECT_EQ(centre[0], 255) << "size " << size;
        EXPECT_GT(centre[1], 200) << "size " << size;
        EXPECT_LT(centre[2], 60) << "size " << size;
        EXPECT_LT(centre[3], 60) << "size " << size;
    }

    item->show(StatusItem::Look::plain, "Pelmora Plumeo");
    const auto again = host.properties(service).iconPixmaps;
    ASSERT_EQ(again.size(), plain.size());
    EXPECT_EQ(again.front().argb, plain.front().argb);
    EXPECT_NE(again.front().argb, badge.front().argb);
}

// Hosts that do not read ItemIsMenu call Activate on a left click. Without
// a display the app can show no menu of its own: Activate is not there,
// which such hosts take as a cue to show the item's menu themselves.
TEST_F(StatusItemTest, WithoutADisplayALeftClickIsAnsweredAsNoActivate) {
    makeRegisteredItem();
    EXPECT_EQ(host.activate(service, 12, 12), "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_EQ(openings, 1) << "the host asks for the menu itself";
}

// How a host tells the app that the menu opens: "AboutToShow" (libdbusmenu-gtk
// panels), "opened" (Event), or both in either order (GNOME, Plasma).
struct Opening {
    std::string name;
    std::vector<std::string> calls;
};

void PrintTo(const Opening& opening, std::ostream* out) { *out << opening.name; }

class StatusItemOpeningTest : public StatusItemTest, public ::testing::WithParamInterface<Opening> {
protected:
    void open() {
        for (const auto& call : GetParam().calls) {
            if (call == "AboutToShow") {
                host.aboutToShow(service, 0);
            } else {
                host.event(service, 0, call);
            }
        }
    }
};

// The host reads the menu right after it says that it opens, and finds
// the lines of that opening.
TEST_P(StatusItemOpeningTest, EachOpeningTakesOneFreshSnapshot) {
    makeRegisteredItem();
    ASSERT_EQ(openings, 1);  // the lines shown before the first opening

    open();
    EXPECT_EQ(openings, 2);
    EXPECT_EQ(testing_support::outline(host.menu(service)), exportedOutline(2));
    EXPECT_TRUE(iterateUntil([this] { return heard("LayoutUpdated"); }));

    host.event(service, 0, "closed");
    open();
    EXPECT_EQ(openings, 3);
    EXPECT_EQ(testing_support::outline(host.menu(service)), exportedOutline(3));

    // A host that opens the menu again without saying it closed (a panel
    // that sends only AboutToShow) opens it anew.
    open();
    EXPECT_EQ(openings, 4);
    EXPECT_EQ(testing_support::outline(host.menu(service)), exportedOutline(4));
}

INSTANTIATE_TEST_SUITE_P(Hosts, StatusItemOpeningTest,
                         ::testing::Values(Opening{"AboutToShowOnly", {"AboutToShow"}},
                                           Opening{"OpenedOnly", {"opened"}},
                                           Opening{"AboutToShowThenOpened", {"AboutToShow", "opened"}},
                                           Opening{"OpenedThenAboutToShow", {"opened", "AboutToShow"}}),
                         [](const auto& info) { return info.param.name; });

// Lines that come after the opening (printers that CUPS named late) replace
// the ones the host holds, and a click on a line of the layout it holds
// still acts until the host has read the new one.
TEST_F(StatusItemTest, LinesThatComeLaterReplaceTheHeldOnesWhichKeepActingUntilRead) {
    makeRegisteredItem();
    host.holdMenu(service);
    host.aboutToShow(service, 0);
    EXPECT_EQ(testing_support::outline(host.menu(service)), exportedOutline(2));
    EXPECT_TRUE(iterateUntil([this] { return testing_support::outline(host.heldMenu()) == exportedOutline(2); }));

    const auto held = host.heldMenu();
    item->setMenu(lines(++openings));
    host.event(service, held.find("Open at Login").id, "clicked");
    ASSERT_TRUE(iterateUntil([this] { return chosen.size() == 1; }));
    EXPECT_EQ(chosen, std::vector<MenuAction>{{MenuAction::SetOpensAtLogin{false}}});
    EXPECT_TRUE(iterateUntil([this] { return testing_support::outline(host.heldMenu()) == exportedOutline(3); }));

    // Later layouts let go of older lines.
    item->setMenu(lines(++openings));
    item->setMenu(lines(++openings));
    EXPECT_TRUE(iterateUntil([this] { return testing_support::outline(host.heldMenu()) == exportedOutline(5); }));
    EXPECT_THROW(host.event(service, held.find("Open at Login").id, "clicked"), std::runtime_error);
}

// Qt's hosts (lxqt-panel's right click) close the menu they show when told
// of a new layout: an opening whose lines are those the host holds tells
// it nothing, and the next change is the only one it hears of.
TEST_F(StatusItemTest, AnOpeningThatChangesNoLineTellsTheHostNothing) {
    makeRegisteredItem();
    linesChange = false;
    const long before = timesHeard("LayoutUpdated");
    host.aboutToShow(service, 0);
    host.event(service, 0, "opened");
    EXPECT_EQ(testing_support::outline(host.menu(service)), exportedOutline(1));

    item->setMenu(lines(++openings));
    ASSERT_TRUE(iterateUntil([&] { return timesHeard("LayoutUpdated") > before; }));
    host.menu(service);
    EXPECT_EQ(timesHeard("LayoutUpdated"), before + 1);
}

TEST_F(StatusItemTest, ClickingAChoiceCarriesOutItsActionAndOtherLinesDoNothing) {
    makeRegisteredItem();
    host.aboutToShow(service, 0);
    const auto menu = host.menu(service);

    host.event(service, menu.find("Open at Login").id, "clicked");
    host.event(service, menu.find("Office__Laser").id, "clicked");
    host.event(service, menu.find("report__v2.pdf · Not printed").id, "clicked");
    ASSERT_TRUE(iterateUntil([this] { return chosen.size() >= 2; }));
    // A round trip: any click still on its way has arrived by now.
    host.menu(service);
    EXPECT_EQ(chosen, (std::vector<MenuAction>{{MenuAction::SetOpensAtLogin{false}},
                                               {MenuAction::SetNoAsk{"Office_Laser"}}}));
}

TEST(StatusItemWithoutBus, ThrowsWithoutASessionBusAndWithoutADisplay) {
    const testing_support::TemporaryFolder folder;
    const ScopedEnvironment noBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder.path() / "none").string()};
    const ScopedEnvironment noDisplay{"DISPLAY", std::nullopt};
    const ScopedEnvironment noWayland{"WAYLAND_DISPLAY", std::nullopt};
    EXPECT_THROW(StatusItem({[] { return lines(1); }, [](const MenuAction&) {}}, iconFolder), std::runtime_error);
}

// A host looks an icon name up in its own icon theme, then in the item's
// icon theme path. Where the theme has no printer, each look must still be
// found in that path alone, and draw something.
TEST_F(StatusItemTest, EachLookIsFoundInTheIconThemePathAlone) {
    makeRegisteredItem();
    for (const auto look : {StatusItem::Look::noAsk, StatusItem::Look::plain}) {
        item->show(look, "Pelmora Plumeo");
        const auto properties = host.properties(service);
        GtkIconTheme* theme = gtk_icon_theme_new();
        const gchar* onlyThePath[] = {properties.iconThemePath.c_str()};
        gtk_icon_theme_set_search_path(theme, onlyThePath, 1);
        GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, properties.iconName.c_str(), 22, GTK_ICON_LOOKUP_FORCE_SIZE);
        ASSERT_NE(info, nullptr) << properties.iconName;
        ASSERT_NE(gtk_icon_info_get_filename(info), nullptr);
        EXPECT_TRUE(std::string(gtk_icon_info_get_filename(info)).starts_with(properties.iconThemePath + "/"));
        const GdkRGBA panelText{1, 1, 1, 1};
        GdkPixbuf* picture = gtk_icon_info_load_symbolic(info, &panelText, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(picture, nullptr);
        int opaque = 0;
        for (int y = 0; y < gdk_pixbuf_get_height(picture); ++y) {
            for (int x = 0; x < gdk_pixbuf_get_width(picture); ++x) {
                opaque += gdk_pixbuf_get_pixels(picture)[y * gdk_pixbuf_get_rowstride(picture) +
                                                         x * gdk_pixbuf_get_n_channels(picture) + 3] == 255;
            }
        }
        EXPECT_GE(opaque, 22 * 22 / 4) << properties.iconName;
        g_object_unref(picture);
        g_object_unref(info);
        g_object_unref(theme);
    }
}

// The picture a GTK icon theme draws for the icon, four bytes to a pixel
// (red, green, blue, alpha) with no gaps between rows; empty when the
// theme has no such icon.
std::vector<unsigned char> drawnByTheme(GtkIconTheme* theme, const std::string& name, int size) {
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE);
    if (info == nullptr) return {};
    GdkPixbuf* picture = gtk_icon_info_load_icon(info, nullptr);
    g_object_unref(info);
    if (picture == nullptr) return {};
    std::vector<unsigned char> pixels;
    for (int y = 0; y < gdk_pixbuf_get_height(picture); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(picture); ++x) {
            const guchar* pixel = gdk_pixbuf_read_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) +
                                  x * gdk_pixbuf_get_n_channels(picture);
            pixels.insert(pixels.end(), {pixel[0], pixel[1], pixel[2], pixel[3]});
        }
    }
    g_object_unref(picture);
    return pixels;
}

// Hosts look the item's icon name up in the icon theme in use before they
// look in the item's icon theme path, also where they put the path first:
// a theme's icon of that name shows in place of ours, in the theme's style
// and size. Each look's name is one that no theme has, so under a theme
// with a printer of the usual name, as under those that come with GTK, both
// looks are our files, and drawn from there they are the same printer on
// the same square, apart from the badge's corner.
TEST_F(StatusItemTest, EachLookIsOurOwnGlyphWhateverTheIconTheme) {
    const testing_support::TemporaryFolder data;
    const auto themes = data.path() / "icons";
    std::filesystem::create_directories(themes / "Printers/devices");
    testing_support::writeFile(themes / "Printers/index.theme",
                               "[Icon Theme]\nName=Printers\nInherits=hicolor\nDirectories=devices\n\n"
                               "[devices]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    testing_support::writeFile(themes / "Printers/devices/printer-symbolic.svg",
                               R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16">)"
                               R"(<rect x="1" y="1" width="14" height="14" fill="#00f"/></svg>)");
    makeRegisteredItem();
    std::vector<std::string> names;
    for (const auto look : {StatusItem::Look::plain, StatusItem::Look::noAsk}) {
        item->show(look, "Pelmora Plumeo");
        names.push_back(host.properties(service).iconName);
    }
    const std::string path = host.properties(service).iconThemePath;

    for (const char* themeName : {"Printers", "Adwaita", "hicolor"}) {
        GtkIconTheme* theme = gtk_icon_theme_new();
        gtk_icon_theme_prepend_search_path(theme, themes.c_str());
        gtk_icon_theme_prepend_search_path(theme, path.c_str());
        gtk_icon_theme_set_custom_theme(theme, themeName);
        for (const auto& name : names) {
            GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name.c_str(), 22, GTK_ICON_LOOKUP_FORCE_SIZE);
            ASSERT_NE(info, nullptr) << themeName << ": " << name;
            EXPECT_TRUE(std::string(gtk_icon_info_get_filename(info)).starts_with(path + "/"))
                << themeName << ": " << name << " is " << gtk_icon_info_get_filename(info);
            g_object_unref(info);
        }
        for (const int size : {16, 22, 24}) {
            const auto plain = drawnByTheme(theme, names[0], size);
            const auto badge = drawnByTheme(theme, names[1], size);
            ASSERT_EQ(plain.size(), static_cast<std::size_t>(size * size * 4)) << themeName << " " << size;
            ASSERT_EQ(badge.size(), plain.size()) << themeName << " " << size;
            EXPECT_EQ(differingOutsideTheBadge(plain, badge, size), 0) << themeName << " " << size;
        }
        g_object_unref(theme);
    }
}

// Hosts recolour a symbolic icon to the panel's text colour by overriding
// the fill of its shapes, all but those marked as an error, which take the
// theme's red: the recoloured badge look is the panel's printer with a red
// badge, on the same square as the plain look.
TEST(StatusItemIcons, TheBadgeIsInTheIconThemePathAndStaysRedWhenRecoloured) {
    EXPECT_TRUE(std::filesystem::is_regular_file(iconFolder / "hicolor/scalable/status" / (badgeName + ".svg")));

    GtkIconTheme* theme = gtk_icon_theme_new();
    gtk_icon_theme_append_search_path(theme, iconFolder.c_str());
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, badgeName.c_str(), 32, GTK_ICON_LOOKUP_FORCE_SIZE);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::filesystem::path(gtk_icon_info_get_filename(info)).parent_path().parent_path().parent_path()
                  .parent_path(),
              iconFolder);
    const GdkRGBA red{0.8, 0, 0, 1};
    for (const GdkRGBA panelText : {GdkRGBA{1, 1, 1, 1}, GdkRGBA{0.2, 0.2, 0.2, 1}}) {
        GdkPixbuf* picture = gtk_icon_info_load_symbolic(info, &panelText, nullptr, nullptr, &red, nullptr, nullptr);
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(gdk_pixbuf_get_width(picture), 32);
        EXPECT_EQ(gdk_pixbuf_get_height(picture), 32);
        const auto pixelAt = [&](int x, int y) {
            const guchar* pixel = gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) +
                                  x * gdk_pixbuf_get_n_channels(picture);
            return std::vector<int>{pixel[0], pixel[1], pixel[2], pixel[3]};
        };
        const int text = static_cast<int>(panelText.red * 255 + 0.5);
        EXPECT_EQ(pixelAt(25, 7), (std::vector<int>{204, 0, 0, 255})) << "the badge";
        EXPECT_EQ(pixelAt(8, 15), (std::vector<int>{text, text, text, 255})) << "the printer's body";
        EXPECT_EQ(pixelAt(1, 30)[3], 0) << "a corner";
        g_object_unref(picture);
    }
    g_object_unref(info);
    g_object_unref(theme);
}

// The GTK fallback's menu as text, in the form of testing_support::outline,
// with a line's tooltip in braces.
void outlineInto(std::vector<std::string>& lines, GtkWidget* menu, const std::string& indent) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child != nullptr; child = child->next) {
        auto* line = GTK_WIDGET(child->data);
        std::string text = indent;
        if (GTK_IS_SEPARATOR_MENU_ITEM(line)) {
            text += "---";
        } else {
            if (GTK_IS_CHECK_MENU_ITEM(line)) {
                text += gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(line)) ? "[x] " : "[ ] ";
            }
            text += gtk_menu_item_get_label(GTK_MENU_ITEM(line));
            if (!gtk_widget_get_sensitive(line)) text += " (disabled)";
            if (gchar* tooltip = gtk_widget_get_tooltip_text(line)) {
                text += std::string(" {") + tooltip + "}";
                g_free(tooltip);
            }
        }
        lines.push_back(text);
        if (!GTK_IS_SEPARATOR_MENU_ITEM(line)) {
            if (GtkWidget* inner = gtk_menu_item_get_submenu(GTK_MENU_ITEM(line))) {
                outlineInto(lines, inner, indent + "  ");
            }
        }
    }
    g_list_free(children);
}

std::vector<std::string> outline(GtkWidget* menu) {
    std::vector<std::string> lines;
    outlineInto(lines, menu, "");
    return lines;
}

// The first of the widgets that fits, if any; frees the list.
GtkWidget* firstOf(GList* widgets, const std::function<bool(GtkWidget*)>& fits) {
    GtkWidget* found = nullptr;
    for (GList* widget = widgets; widget != nullptr && found == nullptr; widget = widget->next) {
        if (fits(GTK_WIDGET(widget->data))) found = GTK_WIDGET(widget->data);
    }
    g_list_free(widgets);
    return found;
}

GtkWidget* lineLabelled(GtkWidget* menu, const std::string& label) {
    return firstOf(gtk_container_get_children(GTK_CONTAINER(menu)), [&](GtkWidget* line) {
        return GTK_IS_MENU_ITEM(line) && gtk_menu_item_get_label(GTK_MENU_ITEM(line)) == label;
    });
}

// GTK's own windows: the tray icon of a GtkStatusIcon is a plug (the XEmbed
// client), and a menu sits in a popup window of its own.
GtkWidget* trayIcon() {
    return firstOf(gtk_window_list_toplevels(), [](GtkWidget* window) { return GTK_IS_PLUG(window); });
}

GtkWidget* topMenu() {
    const auto menuIn = [](GtkWidget* window) {
        GtkWidget* inside = gtk_bin_get_child(GTK_BIN(window));
        return inside != nullptr && GTK_IS_MENU(inside) && gtk_menu_get_attach_widget(GTK_MENU(inside)) == nullptr
                   ? inside
                   : nullptr;
    };
    GtkWidget* window =
        firstOf(gtk_window_list_toplevels(), [&](GtkWidget* window) { return menuIn(window) != nullptr; });
    return window == nullptr ? nullptr : menuIn(window);
}

// An X display of the test's own, named in the environment while it lives.
struct DisplayOfItsOwn {
    testing_support::VirtualDisplay display;
    std::vector<std::unique_ptr<ScopedEnvironment>> environment;

    DisplayOfItsOwn() {
        for (const auto& [name, value] : display.environment()) {
            environment.push_back(std::make_unique<ScopedEnvironment>(name, value));
        }
    }
};

// Mesa's GL driver, once GTK has loaded it, leaks memory of its own when it
// is unloaded at exit, which the leak checker charges to the test: the
// tests' X server offers no GL, so that nothing loads it.
TEST(StatusItemFallback, ItsIconIsDrawnWithoutAGLDriverInTheProcess) {
    const DisplayOfItsOwn display;
    SessionBus bus;
    StatusItem item({[] { return lines(1); }, [](const MenuAction&) {}}, iconFolder);
    item.setMenu(lines(1));
    item.show(StatusItem::Look::plain, "Pelmora Plumeo");
    ASSERT_TRUE(iterateUntil([] { return trayIcon() != nullptr && gtk_widget_get_visible(trayIcon()); }));

    const auto maps = platform::readWholeFile("/proc/self/maps");
    ASSERT_TRUE(maps);
    EXPECT_EQ(maps->find("_dri.so"), std::string::npos) << *maps;
}

TEST(StatusItemFallback, AStatusIconShowsWhileNoWatcherIsThereAndItsMenuIsTakenAnewOnShow) {
    const DisplayOfItsOwn display;
    SessionBus bus;
    TrayHost host(bus.address());
    int openings = 0;
    std::vector<MenuAction> chosen;
    {
        StatusItem item({[&] { return lines(++openings); }, [&](const MenuAction& action) { chosen.push_back(action); }},
                        iconFolder);
        item.setMenu(lines(++openings));
        item.show(StatusItem::Look::noAsk, "Pelmora Plumeo, not asking before printing");
        ASSERT_TRUE(iterateUntil([] { return trayIcon() != nullptr && gtk_widget_get_visible(trayIcon()); }));

        GtkWidget* menu = topMenu();
        ASSERT_NE(menu, nullptr);
        const int before = openings;
        gtk_widget_show(menu);
        EXPECT_EQ(openings, before + 1);
        EXPECT_EQ(outline(menu), (std::vector<std::string>{
                                     "Snapshot " + std::to_string(openings) + " (disabled)",
                                     "---",
                                     "Office_Laser (default) — Ready (disabled)",
                                     "[x] Open at Login",
                                     "Recent Prints",
                                     "  report_v2.pdf · Not printed {Out of paper}",
                                     "    Out of paper (disabled)",
                                     "Pause AI Printing",
                                     "Don't Ask Again for 15 Minutes",
                                     "  Office_Laser",
                                     "Don't Ask Again for 15 Minutes {" + otherCopy + "}",
                                     "  " + otherCopy + " (disabled)",
                                     "---",
                                     "Quit",
                                 }));
        gtk_menu_item_activate(GTK_MENU_ITEM(lineLabelled(menu, "Open at Login")));
        EXPECT_EQ(chosen, std::vector<MenuAction>{{MenuAction::SetOpensAtLogin{false}}});
        gtk_widget_hide(menu);

        // Shown again, it is taken again.
        gtk_widget_show(menu);
        EXPECT_EQ(openings, before + 2);
        gtk_widget_hide(menu);

        // A watcher shows the item itself: the status icon steps back.
        host.startWatcher();
        EXPECT_TRUE(iterateUntil([] { return !gtk_widget_get_visible(trayIcon()); }));
    }
    // GTK ends the process when its display goes away under it.
    gdk_display_close(gdk_display_get_default());
}

// Where a panel gives the point of a left click: its place on the screen
// (1280 by 1024), at the bottom or at the top.
struct Click {
    std::string name;
    int x;
    int y;
};

void PrintTo(const Click& click, std::ostream* out) { *out << click.name; }

class StatusItemLeftClick : public ::testing::TestWithParam<Click> {};

// lxqt-panel calls Activate on a left click and does nothing more, whatever
// the answer: with a display, the menu opens at the place the host gives,
// with the lines of that opening, as GTK places popups: wholly on the
// screen, beside the point, from its first line on.
TEST_P(StatusItemLeftClick, OpensTheWholeMenuOnTheScreenAtThePlaceTheHostGives) {
    const DisplayOfItsOwn display;
    {
        // The bus goes first: it runs the main context as it goes, where
        // GTK still has its display.
        SessionBus bus;
        TrayHost host(bus.address());
        host.startWatcher();
        const std::string service = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
        int openings = 0;
        StatusItem item({[&] { return lines(++openings); }, [](const MenuAction&) {}}, iconFolder);
        item.setMenu(lines(++openings));
        ASSERT_TRUE(iterateUntil([&] { return host.registrations().size() == 1; }));

        const Click click = GetParam();
        EXPECT_EQ(host.activate(service, click.x, click.y), "");
        GtkWidget* menu = topMenu();
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(menu); }));
        EXPECT_EQ(openings, 2);
        // The lines were there before it showed: the host's menu has them too.
        EXPECT_EQ(testing_support::outline(host.menu(service)), exportedOutline(2));

        GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(menu));
        int x = 0;
        int y = 0;
        gdk_window_get_origin(window, &x, &y);
        const int width = gdk_window_get_width(window);
        const int height = gdk_window_get_height(window);
        EXPECT_GE(x, 0);
        EXPECT_GE(y, 0);
        EXPECT_LE(x + width, 1280);
        EXPECT_LE(y + height, 1024);
        EXPECT_TRUE(x <= click.x + 1 && click.x <= x + width) << x << "+" << width;
        EXPECT_TRUE(y <= click.y + 1 && click.y <= y + height) << y << "+" << height;
        if (click.y < 512) {
            EXPECT_EQ(y, click.y) << "below the point where there is room";
        }

        // Its first line shows at its top, and so does the last at its
        // bottom: nothing is scrolled away.
        GtkWidget* first = lineLabelled(menu, "Snapshot 2");
        ASSERT_NE(first, nullptr);
        GtkWidget* last = lineLabelled(menu, "Quit");
        ASSERT_NE(last, nullptr);
        for (GtkWidget* line : {first, last}) {
            int top = 0;
            int left = 0;
            ASSERT_TRUE(gtk_widget_translate_coordinates(line, gtk_widget_get_toplevel(menu), 0, 0, &left, &top));
            EXPECT_GE(top, 0);
            EXPECT_LE(top + gtk_widget_get_allocated_height(line), height);
        }
        int natural = 0;
        gtk_widget_get_preferred_height(menu, nullptr, &natural);
        EXPECT_GE(height, natural) << "the menu has room for all its lines";

        gtk_menu_popdown(GTK_MENU(menu));
        EXPECT_TRUE(iterateUntil([&] { return !gtk_widget_get_mapped(menu); }));
    }
    // GTK ends the process when its display goes away under it.
    gdk_display_close(gdk_display_get_default());
}

INSTANTIATE_TEST_SUITE_P(Panels, StatusItemLeftClick,
                         ::testing::Values(Click{"PanelAtTheTop", 40, 30}, Click{"PanelAtTheBottom", 1250, 1010}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
