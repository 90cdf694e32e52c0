#include "PlumeoMenu/Menu/StatusItem.hpp"

#include "PlumeoMenu/Menu/TrayGlyph.hpp"

// GtkStatusIcon and gtk_menu_popup are deprecated, but they are GTK's only
// way into the XEmbed trays that the fallback is for.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>

namespace plumeo {

namespace {

const char* const itemInterface = "org.kde.StatusNotifierItem";
const char* const itemPath = "/StatusNotifierItem";
const char* const menuPath = "/co/pelmora/plumeo/Menu";
const char* const watcherName = "org.kde.StatusNotifierWatcher";
const char* const watcherPath = "/StatusNotifierWatcher";

// Both looks are SVGs of ours in the item's icon theme path, under names
// that no icon theme has: hosts look a name up in their theme before the
// path, and a theme's icon would show in its own style and size.
const char* const plainIconName = "pelmora-plumeo-symbolic";
const char* const noAskIconName = "pelmora-plumeo-no-ask-symbolic";

// The sizes of the pictures the item offers beside the names, for hosts
// that find neither name (a panel whose icon theme is not installed).
const std::vector<int> pixmapSizes{16, 22, 24, 32};

// Where a menu line keeps the action that choosing it carries out.
const char* const actionKey = "plumeo-menu-action";
// Marks a line of the layout before the current one.
const char* const retiredKey = "plumeo-menu-retired";

// Hosts tell the app that the menu opens by AboutToShow(0), by
// Event(0, "opened"), or by both a few milliseconds apart (GNOME and Plasma
// send both, in either order). The other one of the two within this time
// belongs to the same opening, unless the host said in between that it
// closed; any other signal is an opening of its own.
const gint64 oneOpening = 500 * G_TIME_SPAN_MILLISECOND;

const char* const introspection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

template <typename... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
template <typename... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

// Hosts read "_" in a dbusmenu label as the mark of a mnemonic.
std::string dbusmenuLabel(const std::string& title) {
    std::string label;
    for (const char character : title) {
        label += character;
        if (character == '_') label += '_';
    }
    return label;
}

void keepAction(GObject* line, const MenuAction& action) {
    g_object_set_data_full(line, actionKey, new MenuAction(action),
                           [](gpointer kept) { delete static_cast<MenuAction*>(kept); });
}

const MenuAction& keptAction(gpointer line) {
    return *static_cast<const MenuAction*>(g_object_get_data(G_OBJECT(line), actionKey));
}

GVariant* pixmapsVariant(const std::vector<IconPixmap>& pixmaps) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& pixmap : pixmaps) {
        g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1));
    }
    return g_variant_builder_end(&builder);
}

}  // namespace

struct StatusItem::Parts {
    Handlers handlers;
    std::string iconFolder;
    std::string busName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    std::string iconName = plainIconName;
    // Our own glyphs of both looks, drawn.
    std::vector<IconPixmap> plainPixmaps;
    std::vector<IconPixmap> noAskPixmaps;
    std::string description;

    // The session bus side; none without a session bus.
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint object = 0;
    guint ownership = 0;
    guint watch = 0;
    bool ownsName = false;
    bool watcherThere = false;
    bool shown = false;  // the item has had its first lines
    DbusmenuServer* menuServer = nullptr;
    DbusmenuMenuitem* root = nullptr;
    // The lines the exported menu holds.
    std::vector<MenuItem> exported;
    // The signal that began the current opening, and when, while the other
    // one may still come for it.
    struct Signal {
        bool aboutToShow;
        gint64 at;
    };
    std::optional<Signal> openedBy;

    // The fallback; none without an X display.
    GtkStatusIcon* fallback = nullptr;
    GtkWidget* fallbackMenu = nullptr;
    // GTK's window for the status icon in the tray (the XEmbed plug), when
    // it keeps the colours the tray asks its icons to use.
    GtkWidget* fallbackPlug = nullptr;
    // The menu's lines were taken for the popup being made.
    bool filledForPopup = false;

    GCancellable* cancellable = g_cancellable_new();

    ~Parts();

    void makeFallback();
    void drawFallbackIcon();
    void exportMenu(const std::vector<MenuItem>& items);
    void registerItem();
    void announceItem();
    void takeNameOnceTheMenuAnswers();
    static void menuAnswered(GObject* bus, GAsyncResult* result, gpointer parts);
    void registerWithWatcher();
    void showFallback(bool visible);
    bool popUpMenuAt(int x, int y);
    void openedByHost(bool aboutToShow);
    void fillForPopup();
    void popUp(const std::function<void()>& show);
    void showLines(const std::vector<MenuItem>& lines, bool intoShownMenu);
    void replaceLines(const std::vector<MenuItem>& items);
    void fillDbusmenu(DbusmenuMenuitem* parent, const std::vector<MenuItem>& items);
    void fillGtkMenu(GtkWidget* menu, const std::vector<MenuItem>& items);
};

StatusItem::Parts::~Parts() {
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (fallbackPlug != nullptr) g_signal_handlers_disconnect_by_data(fallbackPlug, this);
    if (fallback != nullptr) g_object_unref(fallback);
    if (fallbackMenu != nullptr) gtk_widget_destroy(fallbackMenu);
    if (watch != 0) g_bus_unwatch_name(watch);
    if (ownership != 0) g_bus_unown_name(ownership);
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (root != nullptr) {
        // The library may still hold lines (a click it has yet to deliver):
        // none of them may call back into these parts.
        dbusmenu_menuitem_foreach(
            root, [](DbusmenuMenuitem* line, gpointer parts) { g_signal_handlers_disconnect_by_data(line, parts); },
            this);
        g_object_unref(root);
    }
    if (menuServer != nullptr) g_object_unref(menuServer);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) g_object_unref(bus);
}

void StatusItem::Parts::takeNameOnceTheMenuAnswers() {
    // libdbusmenu-glib exports the menu when its own request for the bus
    // comes back from a worker thread, at no set time, and hosts read the
    // menu as soon as the item registers. So the item asks itself for the
    // menu until it answers, and only then takes its name and registers.
    g_dbus_connection_call(bus, g_dbus_connection_get_unique_name(bus), menuPath, "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &Parts::menuAnswered, this);
}

void StatusItem::Parts::menuAnswered(GObject* bus, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    if (GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error)) {
        g_variant_unref(answer);
    }
    const bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    const bool notYet = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
    if (error != nullptr) g_error_free(error);
    if (gone) return;  // and so are the parts
    auto* parts = static_cast<Parts*>(data);
    if (notYet) {
        parts->takeNameOnceTheMenuAnswers();
        return;
    }
    parts->ownership = g_bus_own_name_on_connection(
        parts->bus, parts->busName.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* parts = static_cast<Parts*>(data);
            parts->ownsName = true;
            parts->registerWithWatcher();
        },
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Parts*>(data)->ownsName = false; }, parts,
        nullptr);
}

void StatusItem::Parts::registerWithWatcher() {
    // The watcher looks the name up, so it must be ours first.
    if (!ownsName || !watcherThere) return;
    g_dbus_connection_call(bus, watcherName, watcherPath, watcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           nullptr, nullptr, nullptr);
}

void StatusItem::Parts::showFallback(bool visible) {
    if (fallback != nullptr) gtk_status_icon_set_visible(fallback, visible);
}

// The menu opens at the host's point as GTK places popups: below and to
// the right of it where there is room, else flipped above or to the left,
// slid along the screen's edge, and cut short (scrolling) only where the
// screen is too small. Its lines are all there before it is sized.
bool StatusItem::Parts::popUpMenuAt(int x, int y) {
    if (fallbackMenu == nullptr) return false;
    GdkWindow* root = gdk_get_default_root_window();
    // GTK grabs the pointer for a menu with the device of the event that
    // opened it; a call from the bus has none, so it is told of a click.
    GdkEvent* click = gdk_event_new(GDK_BUTTON_PRESS);
    click->button.window = GDK_WINDOW(g_object_ref(root));
    click->button.time = GDK_CURRENT_TIME;
    click->button.button = 1;
    click->button.x_root = x;
    click->button.y_root = y;
    gdk_event_set_device(click, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(root))));
    g_object_set(fallbackMenu, "anchor-hints", GDK_ANCHOR_FLIP | GDK_ANCHOR_SLIDE | GDK_ANCHOR_RESIZE, nullptr);
    const GdkRectangle point{x, y, 1, 1};
    popUp([&] {
        gtk_menu_popup_at_rect(GTK_MENU(fallbackMenu), root, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                               click);
    });
    gdk_event_free(click);
    return true;
}

void StatusItem::Parts::fillForPopup() { showLines(handlers.opening(), true); }

// The menu takes the lines of this opening before GTK sizes and places it.
void StatusItem::Parts::popUp(const std::function<void()>& show) {
    if (gtk_widget_get_visible(fallbackMenu)) gtk_menu_popdown(GTK_MENU(fallbackMenu));
    fillForPopup();
    filledForPopup = true;
    show();
    filledForPopup = false;
}

void StatusItem::Parts::openedByHost(bool aboutToShow) {
    const gint64 now = g_get_monotonic_time();
    if (openedBy && openedBy->aboutToShow != aboutToShow && now - openedBy->at < oneOpening) {
        openedBy.reset();
        return;
    }
    openedBy = Signal{aboutToShow, now};
    showLines(handlers.opening(), false);
}

void StatusItem::Parts::showLines(const std::vector<MenuItem>& lines, bool intoShownMenu) {
    if (fallbackMenu != nullptr && (intoShownMenu || !gtk_widget_get_visible(fallbackMenu))) {
        gtk_container_foreach(
            GTK_CONTAINER(fallbackMenu), [](GtkWidget* line, gpointer) { gtk_widget_destroy(line); }, nullptr);
        fillGtkMenu(fallbackMenu, lines);
    }
    // Hosts are told of a new layout only when it differs: Qt's (lxqt-panel's
    // right click) close a menu that they are showing when they read one.
    if (root != nullptr && lines != exported) replaceLines(lines);
}

// libdbusmenu-glib tells hosts of the new layout (LayoutUpdated, with a new
// revision) from its next idle. A host may click a line of the layout it
// holds before it has heard of the new one: the lines of the layout before
// stay, hidden, and do what they showed until the next change.
void StatusItem::Parts::replaceLines(const std::vector<MenuItem>& items) {
    std::vector<DbusmenuMenuitem*> gone;
    for (GList* child = dbusmenu_menuitem_get_children(root); child != nullptr; child = child->next) {
        auto* line = DBUSMENU_MENUITEM(child->data);
        if (g_object_get_data(G_OBJECT(line), retiredKey) != nullptr) {
            gone.push_back(line);
        } else {
            g_object_set_data(G_OBJECT(line), retiredKey, GINT_TO_POINTER(1));
            dbusmenu_menuitem_property_set_bool(line, DBUSMENU_MENUITEM_PROP_VISIBLE, FALSE);
        }
    }
    for (DbusmenuMenuitem* line : gone) {
        // A click still on its way to it no longer calls these parts.
        dbusmenu_menuitem_foreach(
            line, [](DbusmenuMenuitem* each, gpointer parts) { g_signal_handlers_disconnect_by_data(each, parts); },
            this);
        dbusmenu_menuitem_child_delete(root, line);
    }
    fillDbusmenu(root, items);
    exported = items;
}

void StatusItem::Parts::fillDbusmenu(DbusmenuMenuitem* parent, const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
        DbusmenuMenuitem* line = dbusmenu_menuitem_new();
        std::visit(Overloaded{
                       [&](const MenuItem::Text& text) {
                           dbusmenu_menuitem_property_set(line, DBUSMENU_MENUITEM_PROP_LABEL,
                                                          dbusmenuLabel(text.title).c_str());
                           if (!text.detail) {
                               dbusmenu_menuitem_property_set_bool(line, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
                               return;
                           }
                           // dbusmenu has no tooltips: the detail opens beside
                           // the line as a line of its own.
                           dbusmenu_menuitem_property_set(line, DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC,
                                                          text.detail->c_str());
                           fillDbusmenu(line, {MenuItem{MenuItem::Text{*text.detail, std::nullopt}}});
                       },
                       [&](const MenuItem::Choice& choice) {
                           dbusmenu_menuitem_property_set(line, DBUSMENU_MENUITEM_PROP_LABEL,
                                                          dbusmenuLabel(choice.title).c_str());
                           // Only a line that is on shows a mark: hosts draw an
                           // empty box beside every other check-mark line, Quit
                           // included.
                           if (choice.isOn) {
                               dbusmenu_menuitem_property_set(line, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                                              DBUSMENU_MENUITEM_TOGGLE_CHECK);
                               dbusmenu_menuitem_property_set_int(line, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                                                  DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED);
                           }
                           keepAction(G_OBJECT(line), choice.action);
                           g_signal_connect(line, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                            G_CALLBACK(+[](DbusmenuMenuitem* chosen, guint, Parts* parts) {
                                                parts->handlers.choose(keptAction(chosen));
                                            }),
                                            this);
                       },
                       [&](const MenuItem::Submenu& submenu) {
                           dbusmenu_menuitem_property_set(line, DBUSMENU_MENUITEM_PROP_LABEL,
                                                          dbusmenuLabel(submenu.title).c_str());
                           fillDbusmenu(line, submenu.items);
                       },
                       [&](const MenuItem::Separator&) {
                           dbusmenu_menuitem_property_set(line, DBUSMENU_MENUITEM_PROP_TYPE,
                                                          DBUSMENU_CLIENT_TYPES_SEPARATOR);
                       },
                   },
                   item.what);
        dbusmenu_menuitem_child_append(parent, line);
        g_object_unref(line);
    }
}

void StatusItem::Parts::fillGtkMenu(GtkWidget* menu, const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
        GtkWidget* line = std::visit(
            Overloaded{
                [&](const MenuItem::Text& text) {
                    GtkWidget* made = gtk_menu_item_new_with_label(text.title.c_str());
                    if (!text.detail) {
                        gtk_widget_set_sensitive(made, FALSE);
                        return made;
                    }
                    gtk_widget_set_tooltip_text(made, text.detail->c_str());
                    GtkWidget* submenu = gtk_menu_new();
                    fillGtkMenu(submenu, {MenuItem{MenuItem::Text{*text.detail, std::nullopt}}});
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(made), submenu);
                    return made;
                },
                [&](const MenuItem::Choice& choice) {
                    // As in the exported menu, only a line that is on has a mark.
                    GtkWidget* made = choice.isOn ? gtk_check_menu_item_new_with_label(choice.title.c_str())
                                                  : gtk_menu_item_new_with_label(choice.title.c_str());
                    if (choice.isOn) {
                        // Setting the mark activates the line: before the
                        // handler is there.
                        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(made), TRUE);
                    }
                    keepAction(G_OBJECT(made), choice.action);
                    g_signal_connect(made, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, Parts* parts) {
                                         parts->handlers.choose(keptAction(chosen));
                                     }),
                                     this);
                    return made;
                },
                [&](const MenuItem::Submenu& submenu) {
                    GtkWidget* made = gtk_menu_item_new_with_label(submenu.title.c_str());
                    GtkWidget* inner = gtk_menu_new();
                    fillGtkMenu(inner, submenu.items);
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(made), inner);
                    return made;
                },
                [&](const MenuItem::Separator&) { return gtk_separator_menu_item_new(); },
            },
            item.what);
        gtk_widget_show(line);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), line);
    }
}

// A status icon draws a symbolic icon in the text colour of our own GTK
// theme, not in the tray's: dark on a dark panel. So the icon is drawn here,
// in the colour the tray gives its icons (_NET_SYSTEM_TRAY_COLORS, which GTK
// keeps as its plug's "fg-color"), and again whenever the tray changes the
// colour or the icon's size. Where a tray gives no colour, GTK has black,
// which says nothing of the tray's own: our glyph is drawn as it is there,
// light with a dark edge, which reads on any tray (and as well as black on
// a tray that does ask for black).
void StatusItem::Parts::drawFallbackIcon() {
    const int size = gtk_status_icon_get_size(fallback);
    std::optional<GdkRGBA> trayColour;
    if (fallbackPlug != nullptr) {
        GdkRGBA* trayText = nullptr;
        g_object_get(fallbackPlug, "fg-color", &trayText, nullptr);
        if (trayText != nullptr) {
            const GdkRGBA black{0, 0, 0, 1};
            if (!gdk_rgba_equal(trayText, &black)) trayColour = *trayText;
            gdk_rgba_free(trayText);
        }
    }
    GdkPixbuf* picture = nullptr;
    if (size > 0 && !trayColour) {
        picture = drawnGlyph(std::filesystem::path(iconFolder) / (iconName + ".svg"), size);
    } else if (size > 0) {
        if (GtkIconInfo* info = gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), iconName.c_str(), size,
                                                           GTK_ICON_LOOKUP_FORCE_SIZE)) {
            picture = gtk_icon_info_load_symbolic(info, &*trayColour, nullptr, nullptr, nullptr, nullptr, nullptr);
            g_object_unref(info);
        }
    }
    if (picture == nullptr) {
        gtk_status_icon_set_from_icon_name(fallback, iconName.c_str());
        return;
    }
    gtk_status_icon_set_from_pixbuf(fallback, picture);
    g_object_unref(picture);
}

void StatusItem::Parts::makeFallback() {
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), iconFolder.c_str());
    GList* before = gtk_window_list_toplevels();
    fallback = gtk_status_icon_new();
    GList* after = gtk_window_list_toplevels();
    for (GList* window = after; window != nullptr; window = window->next) {
        if (GTK_IS_PLUG(window->data) && g_list_find(before, window->data) == nullptr) {
            fallbackPlug = GTK_WIDGET(window->data);
        }
    }
    g_list_free(before);
    g_list_free(after);
    if (fallbackPlug != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(fallbackPlug), "fg-color")) {
        g_signal_connect(fallbackPlug, "notify::fg-color",
                         G_CALLBACK(+[](GObject*, GParamSpec*, Parts* parts) { parts->drawFallbackIcon(); }), this);
    } else {
        fallbackPlug = nullptr;
    }
    g_signal_connect(fallback, "size-changed", G_CALLBACK(+[](GtkStatusIcon*, gint, Parts* parts) -> gboolean {
                         parts->drawFallbackIcon();
                         return TRUE;
                     }),
                     this);
    drawFallbackIcon();
    // Shown once the menu has lines, and only while no watcher is there to
    // show the item.
    gtk_status_icon_set_visible(fallback, FALSE);
    fallbackMenu = gtk_menu_new();
    // Shown in a way of GTK's own (a tray's click), the menu takes its
    // lines as it shows, before it is sized.
    g_signal_connect(fallbackMenu, "show", G_CALLBACK(+[](GtkWidget*, Parts* parts) {
                         if (!parts->filledForPopup) parts->fillForPopup();
                     }),
                     this);
    static const auto popUp = +[](GtkStatusIcon* icon, guint button, guint time, Parts* parts) {
        parts->popUp([&] {
            gtk_menu_popup(GTK_MENU(parts->fallbackMenu), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                           button, time);
        });
    };
    g_signal_connect(fallback, "popup-menu", G_CALLBACK(popUp), this);
    g_signal_connect(fallback, "activate", G_CALLBACK(+[](GtkStatusIcon* icon, Parts* parts) {
                         popUp(icon, 0, gtk_get_current_event_time(), parts);
                     }),
                     this);
}

void StatusItem::Parts::exportMenu(const std::vector<MenuItem>& items) {
    // libdbusmenu-glib exports it on the shared session connection (the
    // same one as the item's, so hosts find it under the item's name) and
    // answers hosts from the default main context.
    root = dbusmenu_menuitem_new();
    // A root without lines would not hear "about-to-show" at all.
    dbusmenu_menuitem_property_set(root, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY, DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    fillDbusmenu(root, items);
    exported = items;
    g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     G_CALLBACK(+[](DbusmenuMenuitem*, Parts* parts) -> gboolean {
                         parts->openedByHost(true);
                         return TRUE;
                     }),
                     this);
    g_signal_connect(root, "event::" DBUSMENU_MENUITEM_EVENT_OPENED,
                     G_CALLBACK(+[](DbusmenuMenuitem*, gchar*, GVariant*, guint, Parts* parts) -> gboolean {
                         parts->openedByHost(false);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(root, "event::" DBUSMENU_MENUITEM_EVENT_CLOSED,
                     G_CALLBACK(+[](DbusmenuMenuitem*, gchar*, GVariant*, guint, Parts* parts) -> gboolean {
                         parts->openedBy.reset();
                         return FALSE;
                     }),
                     this);
    menuServer = dbusmenu_server_new(menuPath);
    dbusmenu_server_set_root(menuServer, root);
}

void StatusItem::Parts::registerItem() {
    node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable{
        .method_call = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* arguments, GDBusMethodInvocation* invocation, gpointer data) {
            // The item is only a menu. A host that does not read ItemIsMenu
            // calls Activate on a left click, and does nothing more when it
            // is answered with success (lxqt-panel, even when Activate is
            // not there): the menu opens at the place the host gives,
            // where the app can show one (an X display). Elsewhere Activate
            // is not there, which other such hosts take as a cue to show
            // the menu themselves.
            if (std::string(method) == "Activate") {
                gint x = 0;
                gint y = 0;
                g_variant_get(arguments, "(ii)", &x, &y);
                if (!static_cast<Parts*>(data)->popUpMenuAt(x, y)) {
                    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                          "The item is a menu: it has no Activate.");
                    return;
                }
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        .get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer data) -> GVariant* {
            const auto* parts = static_cast<const Parts*>(data);
            const std::string property = name;
            if (property == "Category") return g_variant_new_string("ApplicationStatus");
            if (property == "Id") return g_variant_new_string("co.pelmora.plumeo");
            if (property == "Title") return g_variant_new_string(parts->description.c_str());
            if (property == "Status") return g_variant_new_string("Active");
            if (property == "IconName") return g_variant_new_string(parts->iconName.c_str());
            if (property == "IconThemePath") return g_variant_new_string(parts->iconFolder.c_str());
            if (property == "IconPixmap") {
                return pixmapsVariant(parts->iconName == plainIconName ? parts->plainPixmaps : parts->noAskPixmaps);
            }
            if (property == "ToolTip") {
                return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                     parts->description.c_str(), "");
            }
            if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
            if (property == "Menu") return g_variant_new_object_path(menuPath);
            return nullptr;
        },
        .set_property = nullptr,
        .padding = {},
    };
    GError* error = nullptr;
    object = g_dbus_connection_register_object(bus, itemPath, node->interfaces[0], &vtable, this, nullptr, &error);
    if (object == 0) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("The tray item could not be put on the session bus: " + message);
    }
}

void StatusItem::Parts::announceItem() {
    takeNameOnceTheMenuAnswers();
    // A watcher that comes (again, after a restart of the panel) learns of
    // the item anew; while none is there, the fallback shows.
    watch = g_bus_watch_name_on_connection(
        bus, watcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* parts = static_cast<Parts*>(data);
            parts->watcherThere = true;
            parts->registerWithWatcher();
            parts->showFallback(false);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* parts = static_cast<Parts*>(data);
            parts->watcherThere = false;
            parts->showFallback(true);
        },
        this, nullptr);
}

StatusItem::StatusItem(Handlers handlers, std::filesystem::path iconFolder) : parts_(std::make_unique<Parts>()) {
    parts_->handlers = std::move(handlers);
    parts_->iconFolder = iconFolder.string();
    parts_->plainPixmaps = iconPixmaps(iconFolder / (std::string(plainIconName) + ".svg"), pixmapSizes);
    parts_->noAskPixmaps = iconPixmaps(iconFolder / (std::string(noAskIconName) + ".svg"), pixmapSizes);
    parts_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const bool xDisplay = gtk_init_check(nullptr, nullptr) && GDK_IS_X11_DISPLAY(gdk_display_get_default());
    if (parts_->bus == nullptr && !xDisplay) {
        throw std::runtime_error("The tray item needs a D-Bus session bus or an X display, and neither is there.");
    }
    if (xDisplay) parts_->makeFallback();
    if (parts_->bus != nullptr) parts_->registerItem();
}

StatusItem::~StatusItem() = default;

void StatusItem::setMenu(const std::vector<MenuItem>& lines) {
    Parts& parts = *parts_;
    const bool first = !parts.shown;
    parts.shown = true;
    if (!first) {
        parts.showLines(lines, false);
        return;
    }
    if (parts.fallbackMenu != nullptr) parts.fillGtkMenu(parts.fallbackMenu, lines);
    if (parts.object != 0) {
        parts.exportMenu(lines);
        parts.announceItem();
    } else {
        parts.showFallback(true);
    }
}

void StatusItem::show(Look look, const std::string& description) {
    parts_->iconName = look == Look::plain ? plainIconName : noAskIconName;
    parts_->description = description;
    if (parts_->bus != nullptr) {
        for (const char* signal : {"NewIcon", "NewTitle", "NewToolTip"}) {
            g_dbus_connection_emit_signal(parts_->bus, nullptr, itemPath, itemInterface, signal, nullptr, nullptr);
        }
    }
    if (parts_->fallback != nullptr) {
        parts_->drawFallbackIcon();
        gtk_status_icon_set_tooltip_text(parts_->fallback, description.c_str());
        gtk_status_icon_set_title(parts_->fallback, description.c_str());
    }
}

}  // namespace plumeo
