#pragma once

#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "PlumeoCore/PrintTools/PlumeoSystem.hpp"

#include <optional>
#include <string>
#include <vector>

namespace plumeo {

// The millimetres in whole hundredths, halves away from zero: how sizes are
// compared. A double holds them for every size: exactly wherever a 64-bit
// integer could, and beyond that a larger size never has fewer (sizes past
// about 1.8e306 mm all have infinitely many).
double hundredths(double millimetres);

// The millimetres rounded to the nearest hundredth, halves away from zero;
// finite for every finite size.
double roundedToHundredths(double millimetres);

// A printer as the tools and the menu show it. Sizes are in millimetres.
struct Printer {
    struct Size {
        // How much larger another size is, side by side, in whole
        // hundredths of a millimetre, whatever the orientation. A difference
        // beyond what the integers hold is held as the largest of its sign.
        struct Distance {
            long long shortSide = 0;
            long long longSide = 0;
            friend bool operator==(const Distance&, const Distance&) = default;
        };

        double width = 0;
        double height = 0;

        // "210 × 297 mm"
        std::string text() const;
        // The other size's shorter side minus this one's, and the same for
        // the longer sides.
        Distance distance(const Size& to) const;
        double shorterSide() const { return width < height ? width : height; }
        double longerSide() const { return width < height ? height : width; }

        JSONValue json() const;
        friend bool operator==(const Size&, const Size&) = default;
    };

    struct Paper {
        std::string name;  // the PWG media name, e.g. "iso_a4_210x297mm"
        std::optional<Size> sizeMm;
        JSONValue json() const;
        friend bool operator==(const Paper&, const Paper&) = default;
    };

    struct Limits {
        double min = 0;
        double max = 0;
        // Whether the value lies within the limits, all compared in whole
        // hundredths of a millimetre.
        bool contains(double value) const;
        JSONValue json() const;
        friend bool operator==(const Limits&, const Limits&) = default;
    };

    struct CustomSize {
        Limits width;
        Limits height;
        JSONValue json() const;
        friend bool operator==(const CustomSize&, const CustomSize&) = default;
    };

    // Ready, or unable to print with the sentence that says why.
    struct Status {
        std::optional<std::string> problem;  // nothing: ready

        static Status ready() { return {}; }
        static Status cannotPrint(std::string problem) { return {std::move(problem)}; }
        bool canPrintNow() const { return !problem.has_value(); }
        JSONValue json() const;
        friend bool operator==(const Status&, const Status&) = default;
    };

    std::string queue;  // the CUPS queue name, what print_pdf's printer names
    std::string name;   // the description, else the queue name
    bool isDefault = false;
    Status status;
    std::vector<Paper> papers;
    std::optional<CustomSize> customSizeMm;
    bool canPrintBothSides = false;

    static Printer from(const relayo::CUPSQueue& queue, bool isDefault, const std::optional<std::string>& problem,
                        bool canPrintBothSides);

    // Every installed queue as a printer; nothing when CUPS does not answer,
    // even to one of the requests after the first.
    static std::optional<std::vector<Printer>> installed(PlumeoSystem& system);

    JSONValue json() const;
    friend bool operator==(const Printer&, const Printer&) = default;
};

}  // namespace plumeo
