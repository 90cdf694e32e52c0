#include "PlumeoMenu/Menu/OpenAtLogin.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/Unicode.hpp"
#include "Platform/UserFolders.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace plumeo {

namespace {

constexpr const char* entryName = "co.pelmora.plumeo.desktop";
constexpr const char* autostartEnabledKey = "X-GNOME-Autostart-enabled";
// An entry is a few lines; anything much larger is not one of ours.
constexpr std::size_t entrySizeLimit = 1 << 20;

// The executable as the one argument of an Exec line. Quoted always, with
// the characters that stay special inside double quotes escaped; a percent
// sign is doubled because launchers expand field codes (%u, %f, …) first.
// The key file's own escaping of backslashes and line breaks is added
// when the line is written.
std::string execLine(const std::string& executable) {
    std::string line = "\"";
    for (const char character : executable) {
        if (character == '"' || character == '`' || character == '$' || character == '\\') line += '\\';
        if (character == '%') line += '%';
        line += character;
    }
    return line + "\"";
}

// The program an Exec line starts when no files are given: field codes
// expanded (a doubled percent sign is one, the others name no file and go),
// then split into arguments as a shell would.
std::optional<std::string> programOf(std::string_view line) {
    std::string expanded;
    for (std::size_t index = 0; index < line.size(); ++index) {
        if (line[index] != '%') {
            expanded += line[index];
        } else if (++index < line.size() && line[index] == '%') {
            expanded += '%';
        }
    }
    g_auto(GStrv) arguments = nullptr;
    if (!g_shell_parse_argv(expanded.c_str(), nullptr, &arguments, nullptr)) return std::nullopt;
    return std::string(arguments[0]);
}

std::string entryText(const std::filesystem::path& executable, bool hidden) {
    g_autoptr(GKeyFile) entry = g_key_file_new();
    const char* group = G_KEY_FILE_DESKTOP_GROUP;
    g_key_file_set_string(entry, group, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
    g_key_file_set_string(entry, group, G_KEY_FILE_DESKTOP_KEY_NAME, "Pelmora Plumeo");
    g_key_file_set_string(entry, group, G_KEY_FILE_DESKTOP_KEY_EXEC, execLine(executable.native()).c_str());
    g_key_file_set_boolean(entry, group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
    if (hidden) {
        g_key_file_set_boolean(entry, group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, TRUE);
    } else {
        g_key_file_set_boolean(entry, group, autostartEnabledKey, TRUE);
    }
    gsize length = 0;
    g_autofree gchar* text = g_key_file_to_data(entry, &length, nullptr);
    return std::string(text, length);
}

// A key's value when it is there and reads as true or false.
std::optional<bool> boolean(GKeyFile* entry, const char* key) {
    g_autoptr(GError) error = nullptr;
    const bool value = g_key_file_get_boolean(entry, G_KEY_FILE_DESKTOP_GROUP, key, &error);
    if (error != nullptr) return std::nullopt;
    return value;
}

std::string text(GKeyFile* entry, const char* key) {
    g_autofree gchar* value = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
    return value == nullptr ? std::string() : std::string(value);
}

// The system-wide configuration folders, most important first:
// $XDG_CONFIG_DIRS, or /etc/xdg when it names none.
std::vector<std::filesystem::path> systemConfigurationFolders() {
    std::vector<std::filesystem::path> folders;
    const char* value = std::getenv("XDG_CONFIG_DIRS");
    std::string_view list = value == nullptr ? "" : value;
    while (!list.empty()) {
        const auto end = list.find(':');
        const auto folder = list.substr(0, end);
        if (folder.starts_with('/')) folders.emplace_back(folder);
        list = end == std::string_view::npos ? "" : list.substr(end + 1);
    }
    if (folders.empty()) folders.emplace_back("/etc/xdg");
    return folders;
}

// Whether the system starts the app at login by an entry of the same name,
// which only an entry of the user's saying Hidden=true turns off.
bool hasSystemEntry() {
    std::error_code error;
    for (const auto& folder : systemConfigurationFolders()) {
        if (std::filesystem::exists(folder / "autostart" / entryName, error)) return true;
    }
    return false;
}

[[noreturn]] void fail(int error, const std::filesystem::path& file) {
    throw std::system_error(error, std::generic_category(), file.string());
}

// Writes the empty marker; a failure only means the first-launch step may
// run again at the next launch.
void writeMarker(const std::filesystem::path& marker) {
    try {
        platform::createFolders(marker.parent_path(), 0700);
    } catch (const std::exception&) {
    }
    try {
        // The marker is only its name: the descriptor closes at once.
        platform::openRegularFileForWriting(marker, O_TRUNC, 0600);
    } catch (const std::exception&) {
    }
}

}  // namespace

AutostartLoginItem::AutostartLoginItem(std::filesystem::path executable) : executable_(std::move(executable)) {}

std::filesystem::path AutostartLoginItem::entry() {
    return platform::configurationFolder(platform::homeFolder()) / "autostart" / entryName;
}

bool AutostartLoginItem::isEnabled() const {
    std::string contents;
    try {
        // Never blocks: a FIFO or a device in the entry's place is refused
        // unread.
        contents = platform::readRegularFile(entry(), entrySizeLimit);
    } catch (const std::exception&) {
        return false;
    }
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_data(file, contents.data(), contents.size(), G_KEY_FILE_NONE, nullptr)) return false;
    if (text(file, G_KEY_FILE_DESKTOP_KEY_TYPE) != G_KEY_FILE_DESKTOP_TYPE_APPLICATION) return false;
    if (boolean(file, G_KEY_FILE_DESKTOP_KEY_HIDDEN) == true) return false;
    if (boolean(file, autostartEnabledKey) == false) return false;
    // An entry left behind by a copy of the app at another place starts
    // that copy, not this one.
    return programOf(text(file, G_KEY_FILE_DESKTOP_KEY_EXEC)) == executable_.native();
}

void AutostartLoginItem::set(bool on) {
    const auto file = entry();
    if (on || hasSystemEntry()) {
        // An entry holds text: one naming a path that is not would be
        // refused by every launcher.
        if (on && !platform::isValidUTF8(executable_.native())) fail(EILSEQ, executable_);
        platform::createFolders(file.parent_path(), 0700);
        platform::replaceFile(file, entryText(executable_, !on), 0644);
        return;
    }
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) fail(errno, file);
}

void AutostartLoginItem::openSystemSettings() {
    try {
        g_autofree gchar* address = g_filename_to_uri(entry().parent_path().c_str(), nullptr, nullptr);
        if (address != nullptr) g_app_info_launch_default_for_uri(address, nullptr, nullptr);
    } catch (const std::exception&) {
    }
}

void OpenAtLogin::turnOnAtFirstLaunch() const {
    struct stat status {};
    if (::lstat(settled.c_str(), &status) == 0) return;
    try {
        item->set(true);
    } catch (const std::exception&) {
        // Not registered: the next launch tries again.
        return;
    }
    // Whether the item then reads as enabled is not looked at: the app has
    // had its say.
    writeMarker(settled);
}

void OpenAtLogin::choose(bool on) const {
    try {
        item->set(on);
    } catch (const std::exception&) {
    }
    if (item->isEnabled() == on) {
        writeMarker(settled);
    } else if (on) {
        item->openSystemSettings();
    }
}

}  // namespace plumeo
