#pragma once

#include <functional>
#include <string>

namespace platform {

// One line for the system log (syslog), written as plain text: nothing in
// it is read as a format. The app names itself with `openSystemLog`.
void writeToSystemLog(const std::string& line);

// Names the program in its lines ("PelmoraPlumeo", say); before this the
// C library's default (the program's name) is used.
void openSystemLog(const char* ident);

// Where the lines go instead of syslog, for as long as the object lives:
// tests read them (many machines have no /dev/log, where syslog drops lines
// silently).
class SystemLogSink {
public:
    explicit SystemLogSink(std::function<void(const std::string&)> sink);
    ~SystemLogSink();
    SystemLogSink(const SystemLogSink&) = delete;
    SystemLogSink& operator=(const SystemLogSink&) = delete;
};

}  // namespace platform
