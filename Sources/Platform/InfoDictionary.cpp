/*
 * Looks up string values in a JSON file, by default Info.json beside the running executable. The
 * factories only store a path, left empty when the executable's folder is unknown. Each lookup
 * with a path reads and parses the file anew, so a changed file shows at the next call.
 */
#include "Platform/InfoDictionary.hpp"

#include "Platform/FileSystem.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

namespace platform {

std::filesystem::path executableFolder() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : executable.parent_path();
}

InfoDictionary InfoDictionary::main() {
    const auto folder = executableFolder();
    return at(folder.empty() ? std::filesystem::path{} : folder / "Info.json");
}

InfoDictionary InfoDictionary::at(const std::filesystem::path& file) {
    InfoDictionary dictionary;
    dictionary.file_ = file;
    return dictionary;
}

std::optional<std::string> InfoDictionary::string(const std::string& key) const {
    if (file_.empty()) return std::nullopt;
    const auto contents = readWholeFile(file_);
    if (!contents) return std::nullopt;
    // Malformed text yields a discarded value instead of an exception; it is no object, so the
    // next check rejects it.
    const auto dictionary = nlohmann::json::parse(*contents, nullptr, /*allow_exceptions=*/false);
    if (!dictionary.is_object()) return std::nullopt;
    const auto value = dictionary.find(key);
    if (value == dictionary.end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace platform
