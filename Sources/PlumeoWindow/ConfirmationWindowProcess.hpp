#pragma once

#include "Platform/HeldModule.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace plumeo {

// The confirmation-window process: reads the question from standard input
// up to a NUL byte, shows it in an alert, and writes the answer line on
// standard output when Print was pressed. The alert is drawn by the GTK
// module, whose symbols `symbolOfWindowModule` finds once a question has
// come. The process ends with status 0 when the alert is answered, when its
// standard input is closed (at once, whatever the alert is doing), and when
// it cannot show a window.
[[noreturn]] void showConfirmationWindow(
    const std::function<platform::ModuleSymbol(const char* symbol)>& symbolOfWindowModule);

// How the alert shows a question.
struct AlertWording {
    std::string title;  // up to the first line feed
    std::string text;   // after it, further line feeds kept; empty when none

    bool operator==(const AlertWording&) const = default;
};

// The wording of the question in the bytes read: those before the first
// NUL byte, read as UTF-8 with each ill-formed sequence replaced by U+FFFD.
AlertWording alertWording(std::string_view question);

}  // namespace plumeo
