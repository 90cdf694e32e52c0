/*
 * Makes one temporary folder on the first call, gives the same path from then on, and removes the
 * folder with its contents at normal exit.
 */
#include "PrivateFolder.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace benchmarks {

const std::filesystem::path& privateFolder() {
    struct Folder {
        std::filesystem::path path;
        Folder() {
            std::string pattern = (std::filesystem::temp_directory_path() / "plumeo-bench-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                throw std::system_error(errno, std::generic_category(), "mkdtemp");
            }
            // Taken only now, because mkdtemp has put the real name in place of the X's.
            path = pattern;
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder made;
    return made.path;
}

}  // namespace benchmarks
