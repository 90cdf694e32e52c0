// A program of another build than the PDF reader's, which the tests put
// where the programs find their reader. When it runs, it says so in a file
// beside itself, named as it is with ".ran" added, and fails: a program
// that checks its reader before running it never runs this one.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>

int main() {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
    if (length <= 0 || static_cast<size_t>(length) == sizeof self) return 1;
    const std::string marker = std::string(self, static_cast<size_t>(length)) + ".ran";
    const int file = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (file >= 0) {
        if (::write(file, "ran\n", 4) < 0) {
            // Failed all the same.
        }
        ::close(file);
    }
    return 1;
}
