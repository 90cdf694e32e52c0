/*
 * Keeps regular files open across exec by passing descriptor numbers through the environment. In
 * the parent, handDown writes one entry per file: a number when it is held, otherwise the failure
 * text. In the child, handedDown reads the entry under the same variable name and tells the two
 * apart by whether it is all digits. The numbers hold only if the launcher passes the descriptors
 * in list order, starting at 3.
 */
#include "Platform/HeldFile.hpp"

#include "Platform/FileSystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

namespace platform {

const std::optional<std::filesystem::path>& programFolder() {
    static const auto folder = []() -> std::optional<std::filesystem::path> {
        std::error_code error;
        const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return std::nullopt;
        return program.parent_path();
    }();
    return folder;
}

namespace {

constexpr const char* variablePrefix = "co.pelmora.plumeo.held-file.";

// At most nine digits pass, so the number fits an int and atoi cannot overflow. An empty value
// fails too and is taken as a failure text.
bool allDigits(const std::string& text) {
    return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

HeldFile::HeldFile(std::string name, OwnedDescriptor descriptor, std::string failure)
    : name_(std::move(name)), descriptor_(std::move(descriptor)), failure_(std::move(failure)) {}

HeldFile HeldFile::opened(const std::string& name, const std::filesystem::path& file, const std::string& shown) {
    try {
        return {name, openRegularFileForReading(file), {}};
    } catch (const std::system_error& failure) {
        // EINVAL is how the open reports something other than a regular file; its system message
        // would not tell the user that.
        if (failure.code().value() == EINVAL) return {name, {}, shown + " is not a regular file"};
        return {name, {}, shown + ": " + failure.code().message()};
    }
}

HeldFile HeldFile::besideProgram(const std::string& name) {
    const auto& folder = programFolder();
    if (!folder) return {name, {}, name + " was not found: the program's own path is unknown"};
    return opened(name, *folder / name, name);
}

HeldFile HeldFile::at(const std::filesystem::path& file) {
    return opened(file.filename().string(), file, file.string());
}

HeldFile HeldFile::handedDown(const std::string& name) {
    const char* value = std::getenv(variableFor(name).c_str());
    if (value == nullptr) return besideProgram(name);
    // Not a number: the parent's reason for holding nothing.
    if (!allDigits(value)) return {name, {}, value};

    const int descriptor = std::atoi(value);
    struct stat status {};
    // Ownership is taken only once these checks pass, so a number that fails them leaves its
    // descriptor open.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        ::fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0) {
        return {name, {}, name + " was not handed down: descriptor " + value + " is no regular file"};
    }
    return {name, OwnedDescriptor(descriptor), {}};
}

std::string HeldFile::variableFor(const std::string& name) { return variablePrefix + name; }

HandedDownFiles handDown(const std::vector<const HeldFile*>& files) {
    HandedDownFiles handed;
    for (const HeldFile* file : files) {
        const bool held = file->descriptor() >= 0;
        // The child gets the passed descriptors as 3, 4, … in order.
        const int inChild = STDERR_FILENO + 1 + static_cast<int>(handed.descriptors.size());
        handed.environment.push_back(HeldFile::variableFor(file->name()) + "=" +
                                     (held ? std::to_string(inChild) : file->failure()));
        if (held) handed.descriptors.push_back(file->descriptor());
    }
    return handed;
}

}  // namespace platform
