#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// The first word in the text that names the Mac platform, which no text
// of the system says on Linux (a person or an AI app would act on it);
// none when there is no such word. Only whole words count, so "machine"
// or a wire name such as "macosVersion" is not one.
inline std::optional<std::string> macWordIn(std::string_view text) {
    auto isWordByte = [](char byte) {
        return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
               byte == '_';
    };
    for (const std::string_view word :
         {"Mac", "macOS", "System Settings", "Command-Q", "Keychain", "iCloud", "Finder"}) {
        for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
            const size_t end = at + word.size();
            if ((at == 0 || !isWordByte(text[at - 1])) && (end == text.size() || !isWordByte(text[end]))) {
                return std::string(word);
            }
        }
    }
    return std::nullopt;
}

}  // namespace testing_support
