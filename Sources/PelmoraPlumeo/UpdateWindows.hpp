#pragma once

#include "PlumeoMenu/Menu/Notice.hpp"
#include "PlumeoMenu/Updates/Updater.hpp"

#include <functional>
#include <string>

namespace plumeo {

// The windows of a check the person started: GTK message dialogs. Without
// a display, each becomes a notice.
class UpdateWindows final : public Updater::Windows {
public:
    UpdateWindows(std::string appName, std::string version, std::function<void(const Notice&)> notify);

    void upToDate() override;
    void readyAtQuit(const std::string& version) override;
    bool installedBySystem(const std::string& version) override;
    void failed(const std::string& problem) override;

private:
    // Shows the message; with a second button, whether the person chose it.
    bool show(const Notice& message, const char* otherButton = nullptr) const;

    std::string appName_;
    std::string version_;
    std::function<void(const Notice&)> notify_;
};

}  // namespace plumeo
