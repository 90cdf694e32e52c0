#pragma once

#include "Platform/Clock.hpp"
#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "PlumeoCore/PrintTools/FileCheck.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace plumeo {

struct FoundPDF {
    std::string path;
    platform::FileTime modified;  // when the contents last changed
    std::int64_t sizeBytes = 0;
    friend bool operator==(const FoundPDF&, const FoundPDF&) = default;
};

struct UnsearchedFolder {
    std::string folder;   // the folder's name
    std::string problem;  // a sentence saying why
    friend bool operator==(const UnsearchedFolder&, const UnsearchedFolder&) = default;
};

struct FoundPDFs {
    std::vector<FoundPDF> pdfs;  // newest first, at most 20
    std::vector<UnsearchedFolder> foldersNotSearched;

    static constexpr std::size_t limit = 20;

    JSONValue json() const;
    friend bool operator==(const FoundPDFs&, const FoundPDFs&) = default;
};

}  // namespace plumeo
