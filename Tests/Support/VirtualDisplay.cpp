#include "Support/VirtualDisplay.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <csignal>
#include <stdexcept>
#include <sstream>
#include <thread>

namespace testing_support {

namespace {

const std::string xdotool = "/usr/bin/xdotool";

// What the window shows at this moment.
Screenshot picture(const std::string& displayName, VirtualDisplay::Window window) {
    GdkDisplay* display = gdk_display_open(displayName.c_str());
    if (display == nullptr) throw std::runtime_error("cannot open the display " + displayName);
    gdk_x11_display_error_trap_push(display);
    GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(display, window);
    GdkPixbuf* pixbuf = foreign == nullptr ? nullptr
                                           : gdk_pixbuf_get_from_window(foreign, 0, 0, gdk_window_get_width(foreign),
                                                                        gdk_window_get_height(foreign));
    gdk_x11_display_error_trap_pop_ignored(display);

    Screenshot screenshot;
    if (pixbuf != nullptr) {
        screenshot.width = gdk_pixbuf_get_width(pixbuf);
        screenshot.height = gdk_pixbuf_get_height(pixbuf);
        const int channels = gdk_pixbuf_get_n_channels(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        screenshot.rgb.reserve(static_cast<size_t>(screenshot.width) * static_cast<size_t>(screenshot.height) * 3);
        for (int y = 0; y < screenshot.height; ++y) {
            const guchar* row = pixels + y * stride;
            // Rows without alpha are copied whole: a whole screen is read
            // in a moment.
            if (channels == 3) {
                screenshot.rgb.insert(screenshot.rgb.end(), row, row + screenshot.width * 3);
                continue;
            }
            for (int x = 0; x < screenshot.width; ++x) {
                const guchar* pixel = row + x * channels;
                screenshot.rgb.insert(screenshot.rgb.end(), pixel, pixel + 3);
            }
        }
        g_object_unref(pixbuf);
    }
    if (foreign != nullptr) g_object_unref(foreign);
    gdk_display_close(display);
    if (screenshot.rgb.empty()) throw std::runtime_error("cannot read the window " + std::to_string(window));
    return screenshot;
}

}  // namespace

Screenshot::Pixel Screenshot::at(int x, int y) const {
    const auto offset = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    return {rgb.at(offset), rgb.at(offset + 1), rgb.at(offset + 2)};
}

void Screenshot::savePNG(const std::filesystem::path& file) const {
    GdkPixbuf* picture = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                                  nullptr, nullptr);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(picture, file.c_str(), "png", &error, nullptr);
    g_object_unref(picture);
    if (!saved) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot save " + file.string() + ": " + message);
    }
}

VirtualDisplay::VirtualDisplay() {
    // The server writes its display number on standard output once it takes
    // connections. -noreset keeps it from starting over each time its last
    // client (often a short-lived xdotool) goes. Without GLX no client loads
    // Mesa's software GL driver, whose unloading at exit leaks memory of its
    // own that the leak checker would charge to the test.
    ProcessOptions options;
    options.discardErrors = true;
    server_ = std::make_unique<ChildProcess>("/usr/bin/Xvfb",
                                             std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-noreset",
                                                                      "-extension", "GLX", "-screen", "0",
                                                                      "1280x1024x24"},
                                             options);
    const auto number = server_->readLine(eventDeadline);
    if (!number || number->empty()) {
        server_->signal(SIGTERM);
        throw std::runtime_error("Xvfb did not start");
    }
    name_ = ":" + *number;
}

VirtualDisplay::~VirtualDisplay() {
    server_->signal(SIGTERM);
    server_->wait();
}

std::map<std::string, std::optional<std::string>> VirtualDisplay::environment() const {
    // No accessibility bus: the tests have no session bus for it.
    return {{"DISPLAY", name_}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}};
}

std::optional<VirtualDisplay::Window> VirtualDisplay::waitForWindow(const std::string& title,
                                                                     std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const ProcessOptions options{.environment = environment()};
    for (;;) {
        // xdotool's search by name reads only the old WM_NAME, which GTK
        // leaves out for a title that the C locale cannot spell; its
        // getwindowname reads the UTF-8 _NET_WM_NAME first.
        const auto shown = runProcess(xdotool, {"search", "--onlyvisible", "."}, "", options);
        std::istringstream windows(shown.output);
        for (Window window = 0; windows >> window;) {
            const auto name = runProcess(xdotool, {"getwindowname", std::to_string(window)}, "", options);
            if (name.status == 0 && name.output == title + "\n") return window;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void VirtualDisplay::pressKeys(Window window, const std::vector<std::string>& keys) const {
    // Focusing waits until the server has moved the focus, and the key
    // presses go wherever the focus is, as a person's would. The time limit
    // turns a window that never takes the focus into a failure, not a hang.
    std::vector<std::string> arguments{"20", xdotool, "windowfocus", "--sync", std::to_string(window),
                                       "key", "--clearmodifiers"};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    const auto pressed = runProcess("/usr/bin/timeout", arguments, "", {.environment = environment()});
    if (pressed.status != 0) {
        throw std::runtime_error("xdotool could not press the keys (status " + std::to_string(pressed.status) +
                                 "): " + pressed.errors);
    }
}

Screenshot VirtualDisplay::screenshot(Window window) const {
    // A window that has just shown may not be drawn yet, or not fully: the
    // picture counts once it stays the same for a moment.
    const auto deadline = std::chrono::steady_clock::now() + eventDeadline;
    Screenshot last = picture(name_, window);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Screenshot next = picture(name_, window);
        if (next == last || std::chrono::steady_clock::now() >= deadline) return next;
        last = std::move(next);
    }
}

}  // namespace testing_support
