#pragma once

#include <filesystem>
#include <memory>

namespace plumeo {

// The app's registration to open at login.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    // Registered and allowed to open at login.
    virtual bool isEnabled() const = 0;
    // Registers or unregisters; throws std::system_error on failure.
    virtual void set(bool on) = 0;
    // Opens the place where the person allows login items.
    virtual void openSystemSettings() = 0;
};

// The login item of a Linux desktop: an XDG autostart entry,
// ${XDG_CONFIG_HOME:-~/.config}/autostart/co.pelmora.plumeo.desktop, that
// starts the given executable.
class AutostartLoginItem final : public LoginItem {
public:
    explicit AutostartLoginItem(std::filesystem::path executable);

    bool isEnabled() const override;
    void set(bool on) override;
    void openSystemSettings() override;

    // Where the entry is written.
    static std::filesystem::path entry();

private:
    std::filesystem::path executable_;
};

// Opening at login unless the person has said otherwise: the first launch
// registers the app once; a marker file then records that the app has had
// its say, and only the person's choices change the item afterwards.
struct OpenAtLogin {
    std::shared_ptr<LoginItem> item;
    std::filesystem::path settled;  // the marker file

    bool isOn() const { return item->isEnabled(); }
    // Called once at each launch.
    void turnOnAtFirstLaunch() const;
    // The person's choice from the menu.
    void choose(bool on) const;
};

}  // namespace plumeo
