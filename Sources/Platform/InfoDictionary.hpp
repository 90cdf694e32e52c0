#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The program's information dictionary: Info.json beside the running
// executable, a JSON object written at build time.
class InfoDictionary {
public:
    // The dictionary of the running program; empty when the file is missing
    // or is not a JSON object.
    static InfoDictionary main();

    // Reads the dictionary from the given file.
    static InfoDictionary at(const std::filesystem::path& file);

    // The value under the key when it is present and a string.
    std::optional<std::string> string(const std::string& key) const;

private:
    std::filesystem::path file_;
};

// The folder of the running executable, links resolved; empty when it
// cannot be found.
std::filesystem::path executableFolder();

}  // namespace platform
