#include "PlumeoCore/PrintTools/FindPDFs.hpp"

#include "Platform/Unicode.hpp"
#include "PlumeoCore/Conversation/Tool.hpp"
#include "PlumeoCore/PrintTools/FileCheck.hpp"
#include "PlumeoCore/PrintTools/PrivacyRefusal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace plumeo {

namespace {

// Whether the name ends in ".pdf" in any mix of letter case. The extension
// is plain ASCII, so no Unicode case mapping can change the answer.
bool hasPDFExtension(std::string_view name) {
    if (name.size() < 4) return false;
    const std::string_view extension = name.substr(name.size() - 4);
    return extension[0] == '.' && (extension[1] | 0x20) == 'p' && (extension[2] | 0x20) == 'd' &&
           (extension[3] | 0x20) == 'f';
}

// Newer first; equal times by path, byte by byte.
bool comesBefore(platform::FileTime leftModified, std::string_view leftPath, platform::FileTime rightModified,
                 std::string_view rightPath) {
    if (leftModified != rightModified) return leftModified > rightModified;
    return leftPath < rightPath;
}

bool comesBefore(const FoundPDF& left, const FoundPDF& right) {
    return comesBefore(left.modified, left.path, right.modified, right.path);
}

// The best matches seen so far, at most FoundPDFs::limit of them, kept as a
// heap whose top is the one that would be dropped first. A match that would
// not make the cut costs no path string.
class BestMatches {
public:
    void offer(platform::FileTime modified, std::int64_t sizeBytes, std::string_view path) {
        if (kept_.size() == FoundPDFs::limit &&
            !comesBefore(modified, path, kept_.front().modified, kept_.front().path)) {
            return;
        }
        // Allowed folders can lie inside one another (an XDG folder set to
        // the home folder, say); a file reached twice is listed once.
        for (const FoundPDF& found : kept_) {
            if (found.path == path) return;
        }
        if (kept_.size() == FoundPDFs::limit) {
            std::pop_heap(kept_.begin(), kept_.end(), orderOfHeap);
            kept_.pop_back();
        }
        kept_.push_back(FoundPDF{std::string(path), modified, sizeBytes});
        std::push_heap(kept_.begin(), kept_.end(), orderOfHeap);
    }

    std::vector<FoundPDF> sorted() && {
        std::sort(kept_.begin(), kept_.end(), [](const FoundPDF& left, const FoundPDF& right) {
            return comesBefore(left, right);
        });
        return std::move(kept_);
    }

private:
    static bool orderOfHeap(const FoundPDF& left, const FoundPDF& right) { return comesBefore(left, right); }

    std::vector<FoundPDF> kept_;
};

// Walks one folder tree without following symbolic links and offers every
// regular file whose name ends in .pdf and contains the folded query.
class TreeSearch {
public:
    TreeSearch(const std::string& foldedQuery, BestMatches& matches)
        : foldedQuery_(foldedQuery), matches_(matches) {}

    void search(const std::filesystem::path& folder) {
        path_ = folder.native();
        while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
        // Nothing under a folder whose path is not UTF-8 could be written in
        // the answer.
        if (!platform::isValidUTF8(path_)) return;
        const int descriptor =
            ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (descriptor < 0) return;
        if (path_ == "/") path_.clear();  // children are written "/name"
        if (!enter(descriptor)) return;

        // Depth first with a stack of open folders rather than recursion,
        // so that a very deep tree cannot exhaust the call stack; a level
        // that cannot get a descriptor is skipped like any unreadable one.
        while (!open_.empty()) {
            Level& level = open_.back();
            errno = 0;
            const dirent* entry = ::readdir(level.directory);
            if (entry == nullptr) {
                // The end, or a read error: either way this folder is done
                // and the walk goes on with its parent.
                ::closedir(level.directory);
                open_.pop_back();
                if (!open_.empty()) path_.resize(open_.back().pathLength);
                continue;
            }
            path_.resize(level.pathLength);
            visit(::dirfd(level.directory), *entry);
        }
    }

private:
    struct Level {
        DIR* directory;
        std::size_t pathLength;  // of path_ naming this folder
    };

    bool enter(int descriptor) {
        DIR* directory = ::fdopendir(descriptor);
        if (directory == nullptr) {
            ::close(descriptor);
            return false;
        }
        open_.push_back(Level{directory, path_.size()});
        return true;
    }

    void visit(int folder, const dirent& entry) {
        const std::string_view name(entry.d_name);
        // Hidden files and folders, and "." and "..".
        if (name.empty() || name.front() == '.') return;

        unsigned char type = entry.d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems do not tell the type while listing.
            struct stat status {};
            if (::fstatat(folder, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
        }

        if (type == DT_DIR) {
            if (!platform::isValidUTF8(name)) return;
            const int descriptor =
                ::openat(folder, entry.d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (descriptor < 0) return;  // unreadable: the walk goes on without it
            path_.push_back('/');
            path_.append(name);
            enter(descriptor);
            return;
        }
        if (type != DT_REG) return;  // links, pipes, sockets, devices

        // The cheap tests first; Unicode work only for PDF names.
        if (!hasPDFExtension(name) || !platform::isValidUTF8(name)) return;
        platform::caseFolded(name, foldedName_);
        if (foldedName_.find(foldedQuery_) == std::string::npos) return;

        struct stat status {};
        if (::fstatat(folder, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (!S_ISREG(status.st_mode)) return;  // replaced since it was listed

        const std::size_t folderLength = path_.size();
        path_.push_back('/');
        path_.append(name);
        matches_.offer(platform::FileTime::of(status.st_mtim), static_cast<std::int64_t>(status.st_size), path_);
        path_.resize(folderLength);
    }

    const std::string& foldedQuery_;
    BestMatches& matches_;
    std::vector<Level> open_;
    std::string path_;        // the folder being read, then the entry
    std::string foldedName_;  // reused for every PDF name
};

struct FindPDFsArguments {
    std::string query;

    static std::optional<FindPDFsArguments> decode(const JSONValue& json) {
        ArgumentReader reader(json);
        FindPDFsArguments arguments{reader.requiredString("query")};
        return reader.fits() ? std::optional(std::move(arguments)) : std::nullopt;
    }
};

}  // namespace

FoundPDFs PDFFolders::findPDFs(const std::string& nameContaining) const {
    FoundPDFs found;
    const std::string foldedQuery = platform::caseFolded(nameContaining);
    BestMatches matches;
    TreeSearch search(foldedQuery, matches);
    for (const Folder& folder : folders) {
        struct stat status {};
        if (::lstat(folder.url.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            found.foldersNotSearched.push_back(UnsearchedFolder{
                folder.name,
                "The " + folder.name + " folder is a link to another place on this computer, which is not searched."});
            continue;
        }
        const std::optional<int> error = openError ? openError(folder.url) : std::nullopt;
        if (!error) {
            search.search(folder.url);
        } else if (*error != ENOENT) {
            found.foldersNotSearched.push_back(
                UnsearchedFolder{folder.name, PrivacyRefusal::reply(*error, folder.name)});
        }
    }
    found.pdfs = std::move(matches).sorted();
    return found;
}

JSONValue FoundPDFs::json() const {
    JSONValue::Array pdfValues;
    pdfValues.reserve(pdfs.size());
    for (const FoundPDF& pdf : pdfs) {
        pdfValues.push_back(JSONValue::object(
            {{"path", pdf.path}, {"modified", platform::iso8601(pdf.modified)}, {"sizeBytes", pdf.sizeBytes}}));
    }
    JSONValue::Array folderValues;
    folderValues.reserve(foldersNotSearched.size());
    for (const UnsearchedFolder& folder : foldersNotSearched) {
        folderValues.push_back(JSONValue::object({{"folder", folder.folder}, {"problem", folder.problem}}));
    }
    return JSONValue::object({{"pdfs", std::move(pdfValues)}, {"foldersNotSearched", std::move(folderValues)}});
}

Tool Tool::findPDFs(PDFFolders in) {
    JSONValue schema = JSONValue::object(
        {{"type", "object"},
         {"required", JSONValue::array({"query"})},
         {"properties",
          JSONValue::object({{"query", JSONValue::object({{"type", "string"},
                                                          {"description",
                                                           "Part of the file name. Upper and lower case are the same."}})}})}});
    return Tool::make<FindPDFsArguments>(
        ToolName::findPDFs,
        "Find PDF files on this computer by part of their file name. Looks only in the user's Downloads, Desktop and "
        "Documents folders, subfolders included, and reads file names only, never file contents. Returns the 20 "
        "most recently modified matches, each with its path, modification time and size in bytes. A folder it "
        "could not search is listed in foldersNotSearched with the reason.",
        ToolEffect::readOnly, std::move(schema),
        [folders = std::move(in)](const FindPDFsArguments& arguments, const ToolContext&) {
            const std::string_view query = platform::trimmed(arguments.query);
            if (query.empty()) return ToolReply{"Give part of the file name in query.", true};
            return ToolReply::json(folders.findPDFs(std::string(query)).json());
        });
}

}  // namespace plumeo
