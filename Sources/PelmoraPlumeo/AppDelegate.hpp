#pragma once

#include "PelmoraPlumeo/Updates.hpp"
#include "PlumeoMenu/Menu/MenuBarApp.hpp"
#include "PlumeoMenu/Menu/NoticeCenter.hpp"
#include "PlumeoMenu/Menu/OpenAtLogin.hpp"

#include <glib.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace plumeo {

// The tray app's duties at launch and at quit, and the one place where its
// pieces are made: the print program beside it, opening at login, the
// menu-bar object with everything it reads and changes, and the notices.
class AppDelegate {
public:
    // `loop` is the main loop that Quit ends.
    AppDelegate(bool isAppBundle, GMainLoop* loop);

    // Opening at login on the first launch, then the item in the tray
    // (which takes the no-ask switch).
    void applicationDidFinishLaunching();
    // The no-ask rule ends with the app: no print program goes without
    // asking once the app is gone.
    void applicationWillTerminate();

    MenuBarApp& menuBar();

private:
    bool isAppBundle_;
    GMainLoop* loop_;
    std::optional<OpenAtLogin> openAtLogin_;
    std::optional<std::filesystem::path> printProgram_;
    std::shared_ptr<NoticeCenter> notices_;
    std::shared_ptr<Updates> updates_;  // none without a usable update feed
    std::unique_ptr<MenuBarApp> menuBar_;
};

}  // namespace plumeo
