#include "PelmoraPlumeo/AppDelegate.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/InfoDictionary.hpp"
#include "PlumeoCore/Conversation/LocalFiles.hpp"
#include "PlumeoCore/PrintTools/PlumeoSystem.hpp"
#include "PlumeoCore/PrintTools/PrintDesk.hpp"
#include "PlumeoCore/PrintTools/PrintLog.hpp"
#include "PlumeoMenu/Connections/Connections.hpp"

#include <gio/gio.h>

#include <chrono>
#include <thread>

namespace plumeo {

namespace {

void openAddress(const std::string& address) {
    g_app_info_launch_default_for_uri(address.c_str(), nullptr, nullptr);
}

std::filesystem::path runningExecutable() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

}  // namespace

AppDelegate::AppDelegate(bool isAppBundle, GMainLoop* loop) : isAppBundle_(isAppBundle), loop_(loop) {
    if (isAppBundle_) {
        openAtLogin_ = OpenAtLogin{std::make_shared<AutostartLoginItem>(runningExecutable()),
                                   LocalFiles::openAtLoginTurnedOn()};
        const std::filesystem::path program = platform::executableFolder() / "pelmora-plumeo";
        if (platform::isExecutableFile(program)) printProgram_ = program;
    }
}

MenuBarApp& AppDelegate::menuBar() {
    if (menuBar_) return *menuBar_;
    const platform::InfoDictionary info = platform::InfoDictionary::main();
    MenuSources sources{
        .appName = info.string("CFBundleDisplayName").value_or("Pelmora Plumeo"),
        .version = info.string("CFBundleShortVersionString").value_or("0.0.0"),
        .devBuild = DevBuild::from(info),
        // The menu's printers are listed on a worker: a scheduler that
        // never answers must not hold the next listing up for long either. libcups adds
        // about a second of its own to this limit.
        .printSystem = std::make_shared<CUPSPlumeoSystem>(std::chrono::seconds(2)),
        .prints = std::make_shared<PrintLog>(PrintLog::standard()),
        .pause = std::make_shared<PauseSwitch>(PauseSwitch::standard()),
        // Takes the app's lock and deletes an old no-ask state; a second
        // copy of the app gets none and leaves the first one's alone.
        .noAsk = NoAskSwitch::make(NoAsk::standard()),
        .openAtLogin = openAtLogin_ ? std::make_shared<const OpenAtLogin>(*openAtLogin_) : nullptr,
        .connections = printProgram_ ? makeConnections(*printProgram_) : Connections{},
        .updater = nullptr,
    };
    notices_ = std::make_shared<NoticeCenter>(sources.appName, isAppBundle_, g_main_loop_get_context(loop_));
    // Only a bundle is updated: a loose executable has nothing to replace.
    if (isAppBundle_) {
        updates_ = Updates::make(info, Updates::Context{
                                           .appName = sources.appName,
                                           .version = sources.version,
                                           .bundle = platform::executableFolder(),
                                           .notify = [notices = notices_](const Notice& notice) { notices->show(notice); },
                                           .open = openAddress,
                                       });
        sources.updater = updates_;
    }
    MenuBarApp::Hooks hooks{
        .open = openAddress,
        .quit = [loop = loop_] { g_main_loop_quit(loop); },
        .now = platform::systemClock(),
        .notify = [notices = notices_](const Notice& notice) { notices->show(notice); },
        .inBackground = [](std::function<void()> work) { std::thread(std::move(work)).detach(); },
    };
    menuBar_ = std::make_unique<MenuBarApp>(std::move(sources), std::move(hooks));
    return *menuBar_;
}

void AppDelegate::applicationDidFinishLaunching() {
    if (openAtLogin_) openAtLogin_->turnOnAtFirstLaunch();
    menuBar().showIcon(platform::executableFolder() / "icons");
    if (updates_) updates_->start();
}

void AppDelegate::applicationWillTerminate() {
    menuBar().turnOffNoAsk();
    // A verified update that waits replaces the bundle now.
    if (updates_) updates_->quitting();
}

}  // namespace plumeo
