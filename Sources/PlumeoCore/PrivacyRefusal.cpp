/*
 * Words a failed folder read for the user, telling a denial by the macOS privacy settings,
 * recognised by EPERM alone, from other errors.
 */
#include "PlumeoCore/PrivacyRefusal.hpp"

#include <cerrno>
#include <system_error>

namespace plumeo {

std::optional<PrivacyRefusal> PrivacyRefusal::of(int errorCode, const std::string& folder) {
    // EACCES, the usual error of plain file permissions, gives nothing here, so reply(EACCES,
    // folder) falls through to the general sentence with the system's message.
    if (errorCode != EPERM) return std::nullopt;
    return PrivacyRefusal{folder};
}

std::string PrivacyRefusal::reply() const {
    return "macOS did not allow reading the " + folder +
           " folder. The user can allow it in System Settings > Privacy & Security > "
           "Files and Folders, for the app that started the print (for example Claude or Terminal).";
}

std::string PrivacyRefusal::reply(int errorCode, const std::string& folder) {
    if (auto refusal = of(errorCode, folder)) return refusal->reply();
    // The C library's own words for the code (strerror), without its
    // thread-unsafe buffer.
    return "macOS could not read the " + folder + " folder: " +
           std::generic_category().message(errorCode) + ".";
}

}  // namespace plumeo
