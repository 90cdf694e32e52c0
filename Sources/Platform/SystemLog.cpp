/*
 * Sends log lines to syslog or, while a sink is installed, to that function instead, choosing
 * under one mutex.
 */
#include "Platform/SystemLog.hpp"

#include <syslog.h>

#include <mutex>

namespace platform {

namespace {

std::mutex sinkLock;
std::function<void(const std::string&)> currentSink;

}  // namespace

void openSystemLog(const char* ident) { ::openlog(ident, LOG_PID, LOG_USER); }

void writeToSystemLog(const std::string& line) {
    {
        const std::lock_guard<std::mutex> guard(sinkLock);
        if (currentSink) {
            // The sink runs with the lock held, so it must not call writeToSystemLog itself: the
            // mutex is not recursive.
            currentSink(line);
            return;
        }
    }
    ::syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
}

SystemLogSink::SystemLogSink(std::function<void(const std::string&)> sink) {
    const std::lock_guard<std::mutex> guard(sinkLock);
    currentSink = std::move(sink);
}

SystemLogSink::~SystemLogSink() {
    const std::lock_guard<std::mutex> guard(sinkLock);
    currentSink = nullptr;
}

}  // namespace platform
