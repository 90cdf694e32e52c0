#include "PlumeoCore/PrintTools/PageGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace plumeo {

namespace {

using Box = platform::PDFBox;

// /Rotate as quarter turns clockwise. Only whole multiples of 90 degrees
// turn a page, as in common viewers; anything else shows it upright.
int quarterTurnsOf(const platform::PDFPage& page) {
    if (!page.rotate) return 0;
    const double degrees = *page.rotate;
    if (!std::isfinite(degrees) || std::fabs(degrees) > 1e9 || degrees != std::trunc(degrees)) return 0;
    const long long whole = static_cast<long long>(degrees);
    if (whole % 90 != 0) return 0;
    return static_cast<int>(((whole / 90) % 4 + 4) % 4);
}

}  // namespace

std::optional<PageGeometry> geometryOf(const platform::PDFPage& page) {
    const std::optional<Box>& media = page.mediaBox;
    if (!media) return std::nullopt;
    Box crop = *media;
    if (const std::optional<Box>& cropBox = page.cropBox) {
        crop = Box{std::max(cropBox->left, media->left), std::max(cropBox->bottom, media->bottom),
                   std::min(cropBox->right, media->right), std::min(cropBox->top, media->top)};
    }
    const auto measurable = [](double side) { return side > 0 && std::isfinite(side); };
    if (!measurable(crop.width()) || !measurable(crop.height())) return std::nullopt;
    return PageGeometry{crop, quarterTurnsOf(page)};
}

}  // namespace plumeo
