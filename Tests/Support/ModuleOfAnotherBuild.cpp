// A module of another build than the print program's, which the tests put
// where the program's modules are. Loading it would run its constructor,
// which ends the process at once with status 70 after a line on standard
// error: a program that checks its modules before loading them never runs
// it.
#include <unistd.h>

namespace {

__attribute__((constructor)) void endTheProcess() {
    static constexpr char line[] = "a module of another build ran\n";
    if (::write(STDERR_FILENO, line, sizeof line - 1) < 0) {
        // Ended all the same.
    }
    ::_exit(70);
}

}  // namespace
