#pragma once

#include <optional>
#include <string>
#include <vector>

namespace relayo {

// A closed range of whole numbers.
struct ClosedRange {
    long long lower = 0;
    long long upper = 0;

    bool contains(long long value) const { return lower <= value && value <= upper; }
    friend bool operator==(const ClosedRange&, const ClosedRange&) = default;
};

// One installed print queue as CUPS describes it. Sizes are in hundredths
// of a millimetre, the unit of PWG media names and IPP media sizes.
struct CUPSQueue {
    struct Size {
        long long width = 0;
        long long length = 0;
        friend bool operator==(const Size&, const Size&) = default;
    };

    struct Media {
        std::string name;  // the PWG self-describing name, as CUPS lists it
        std::optional<Size> size;
        std::optional<std::string> displayName;  // what the queue's PPD calls papers of this size
        friend bool operator==(const Media&, const Media&) = default;
    };

    struct SizeRange {
        ClosedRange width;
        ClosedRange length;
        friend bool operator==(const SizeRange&, const SizeRange&) = default;
    };

    std::string name;
    std::optional<std::string> info;
    std::vector<std::string> stateReasons;
    std::vector<Media> media;
    std::optional<SizeRange> customSizes;
    bool isAirPrint = false;
    std::optional<std::string> makeAndModel;

    friend bool operator==(const CUPSQueue&, const CUPSQueue&) = default;
};

}  // namespace relayo
