/*
 * Draws an SVG into transparent squares and repacks their pixels into the byte order tray hosts
 * read. iconPixmaps asks drawnGlyph for one square per size, copies it out, then drops the
 * reference it was given.
 */
#include "PlumeoMenu/Menu/TrayGlyph.hpp"

#include <algorithm>

namespace plumeo {

GdkPixbuf* drawnGlyph(const std::filesystem::path& svg, int size) {
    // The SVG loader keeps the aspect within the width and height given.
    GdkPixbuf* drawn = gdk_pixbuf_new_from_file_at_size(svg.c_str(), size, size, nullptr);
    if (drawn == nullptr) return nullptr;
    GdkPixbuf* square = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    // A new pixbuf's memory is uninitialised, so the margins must be cleared to transparent. A 2:1
    // drawing at size 22 comes out 22 by 11 and lands at (0, 5).
    gdk_pixbuf_fill(square, 0);
    const int width = std::min(gdk_pixbuf_get_width(drawn), size);
    const int height = std::min(gdk_pixbuf_get_height(drawn), size);
    // The SVG loader draws with an alpha channel, as the square has.
    gdk_pixbuf_copy_area(drawn, 0, 0, width, height, square, (size - width) / 2, (size - height) / 2);
    g_object_unref(drawn);
    return square;
}

std::vector<IconPixmap> iconPixmaps(const std::filesystem::path& svg, const std::vector<int>& sizes) {
    std::vector<IconPixmap> pixmaps;
    for (const int size : sizes) {
        GdkPixbuf* picture = drawnGlyph(svg, size);
        if (picture == nullptr) continue;
        IconPixmap pixmap{size, size, {}};
        pixmap.argb.reserve(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
        const guchar* pixels = gdk_pixbuf_read_pixels(picture);
        const int stride = gdk_pixbuf_get_rowstride(picture);
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                // Rows may be padded, so they are stepped by the rowstride, not size * 4; RGBA is
                // reordered to ARGB.
                const guchar* rgba = pixels + y * stride + x * 4;
                pixmap.argb.insert(pixmap.argb.end(), {rgba[3], rgba[0], rgba[1], rgba[2]});
            }
        }
        g_object_unref(picture);
        pixmaps.push_back(std::move(pixmap));
    }
    return pixmaps;
}

}  // namespace plumeo
