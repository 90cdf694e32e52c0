#pragma once

#include "Platform/OwnedDescriptor.hpp"

#include <filesystem>
#include <string>
#include <variant>

namespace plumeo {

// Why a copy of a PDF could not be kept, with the folder it was to be kept
// in and the cause, so that the person can put it right.
struct CopyRefusal {
    std::string folder;  // the folder's path
    std::string cause;   // the system's text, or why the folder is not ours

    // What the AI client reads, for the private copy of the PDF to print.
    std::string reply() const;
    // The same, for the shrunk copy that goes to CUPS in its place.
    std::string replyForShrunkCopy() const;

    friend bool operator==(const CopyRefusal&, const CopyRefusal&) = default;
};

// The folder that this user's copies of the PDFs being printed are kept
// in: co.pelmora.plumeo in the user's caches ($XDG_CACHE_HOME when it is
// absolute, else ~/.cache), on disk: the runtime folder is on most systems
// a tmpfs of a tenth of the memory, where a large PDF would not fit.
//
// It is opened once, without following a link, and judged through that
// descriptor, never reached by its path again: whatever is put in its
// place afterwards (another user's link, say) is not where a copy goes. A
// folder of this user's that others can enter is narrowed to 0700; one of
// anyone else's is refused, neither used nor replaced. Copies in it have no
// name and are gone with their last descriptor, also when the process is
// killed.
class CopiesFolder {
public:
    // The user's folder, made with any missing parents (each 0700).
    static std::variant<CopiesFolder, CopyRefusal> open();
    // The folder at this path, made as above.
    static std::variant<CopiesFolder, CopyRefusal> open(const std::filesystem::path& folder);

    // A new unnamed file in the folder, open for reading and writing.
    std::variant<platform::OwnedDescriptor, CopyRefusal> newFile() const;
    // A new unnamed file holding the whole file open at `source`.
    std::variant<platform::OwnedDescriptor, CopyRefusal> copyOf(int source) const;
    // The refusal for a copy that this POSIX error kept out of the folder.
    CopyRefusal refusal(int error) const;

    const std::filesystem::path& path() const { return path_; }

private:
    CopiesFolder(std::filesystem::path path, platform::OwnedDescriptor descriptor);

    std::filesystem::path path_;
    platform::OwnedDescriptor descriptor_;
};

}  // namespace plumeo
