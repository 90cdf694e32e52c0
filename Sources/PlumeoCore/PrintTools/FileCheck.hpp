#pragma once

#include "PlumeoCore/PrintTools/PrivacyRefusal.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plumeo {

struct FoundPDFs;

// A POSIX error code, as a failed file-system call gives it.
struct POSIXError {
    int code;
    friend bool operator==(const POSIXError&, const POSIXError&) = default;
};

// The value of a file-system call, or its error.
template <class Value>
using OrPOSIXError = std::variant<Value, POSIXError>;

// The file-system calls the file check makes, replaceable in tests.
struct FileAccess {
    struct Status {
        bool isRegularFile = false;
        bool isInCloudOnly = false;  // contents not on this machine; never the case on Linux
        friend bool operator==(const Status&, const Status&) = default;
    };

    // realpath(3) of the path.
    std::function<OrPOSIXError<std::string>(const std::string& path)> realPath;
    // lstat(2) of the path.
    std::function<OrPOSIXError<Status>(const std::string& path)> status;
    // At most count bytes from the start of the file, opened without
    // following a final link and without blocking.
    std::function<OrPOSIXError<std::string>(const std::string& path, std::size_t count)> firstBytes;

    // The real file system.
    static FileAccess system();
};

// The bytes every PDF file begins with.
inline constexpr std::string_view pdfHeader = "%PDF-";

// A regular, downloaded PDF inside the allowed folders.
struct PrintableFile {
    std::string path;  // the real path, links resolved

    // The file's name: the last component of its path.
    std::string name() const;

    friend bool operator==(const PrintableFile&, const PrintableFile&) = default;
};

// Why a path is not printed, with the text the AI client reads.
struct FileRefusal {
    enum class Kind {
        outsideTheFolders,        // detail: the folder names
        linkToOutsideTheFolders,  // detail: the folder names
        folderIsALink,            // detail: the folder's name
        privacy,                  // detail: the folder's name
        unreadable,               // detail: the error's own words
        url,
        notAFullPath,
        notFound,
        notAFile,
        notDownloaded,
        notAPDF,
    };

    Kind kind;
    std::string detail;

    std::string reply() const;

    friend bool operator==(const FileRefusal&, const FileRefusal&) = default;
};

using FileCheck = std::variant<PrintableFile, FileRefusal>;

// The user's folders that the print tools may read, in order of preference.
struct PDFFolders {
    struct Folder {
        std::string name;             // as messages name it, e.g. "Downloads"
        std::filesystem::path url;    // the folder's path
        friend bool operator==(const Folder&, const Folder&) = default;
    };

    using OpenError = std::function<std::optional<int>(const std::filesystem::path& folder)>;

    std::vector<Folder> folders;
    std::filesystem::path home;  // what a leading "~" stands for
    // The error that opening the folder as a directory gives; nothing when
    // it opens.
    OpenError openError = opendirError;

    // Downloads, Desktop and Documents of the user, as the XDG user dirs
    // name them.
    static PDFFolders standard();

    static std::optional<int> opendirError(const std::filesystem::path& folder);

    // Whether the path names a PDF that may be printed, with the real file
    // system or with the given one.
    FileCheck checkFile(const std::string& at) const;
    FileCheck checkFile(const std::string& at, const FileAccess& files) const;

    // The PDFs whose file name contains the text, newest first, at most 20.
    FoundPDFs findPDFs(const std::string& nameContaining) const;

    // The folders' names for messages: "Downloads, Desktop or Documents".
    std::string names() const;
};

}  // namespace plumeo
