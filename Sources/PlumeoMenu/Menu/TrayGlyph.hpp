#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace plumeo {

// One picture of the tray icon as StatusNotifierItem hosts take it
// (IconPixmap): ARGB32 pixels, row by row, each in network byte order
// (alpha, red, green, blue), not premultiplied.
struct IconPixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;

    bool operator==(const IconPixmap&) const = default;
};

// The glyph's SVG drawn as it is (no recolouring) in a transparent square
// of the size, centred and with its aspect kept; a new reference, or none
// when the file cannot be read or drawn.
GdkPixbuf* drawnGlyph(const std::filesystem::path& svg, int size);

// The glyph drawn at each size, as hosts take it; the sizes it cannot be
// drawn at are left out.
std::vector<IconPixmap> iconPixmaps(const std::filesystem::path& svg, const std::vector<int>& sizes);

}  // namespace plumeo
