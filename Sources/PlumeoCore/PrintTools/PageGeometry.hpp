#pragma once

#include "Platform/PDFDocument.hpp"

#include <optional>

namespace plumeo {

// PDF points in a millimetre (72 / 25.4).
inline constexpr double pointsPerMillimetre = 2.834645669291339;

// What measuring and drawing a page need: the visible area in the page's
// own space and how many quarter turns clockwise it is shown with.
struct PageGeometry {
    platform::PDFBox crop;
    int quarterTurns = 0;  // 0 to 3

    bool sidesSwapped() const { return quarterTurns % 2 == 1; }
    double shownWidth() const { return sidesSwapped() ? crop.height() : crop.width(); }
    double shownHeight() const { return sidesSwapped() ? crop.width() : crop.height(); }
};

// The page's visible area: its crop box (inherited, else the media box)
// within its media box. Nothing when the page has no usable media box,
// nothing of it is visible, or a side is too large to measure (corners so far
// apart that the distance between them is infinite).
std::optional<PageGeometry> geometryOf(const platform::PDFPage& page);

}  // namespace plumeo
