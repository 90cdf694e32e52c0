/*
 * Turns a POSIX error from reading a folder into a sentence for the user. EPERM alone becomes a
 * refusal with advice on security settings; other codes get the system's own message.
 */
#include "PlumeoCore/PrintTools/PrivacyRefusal.hpp"

#include <cerrno>
#include <system_error>

namespace plumeo {

std::optional<PrivacyRefusal> PrivacyRefusal::of(int errorCode, const std::string& folder) {
    // EACCES, the ordinary lack of file permission, is not EPERM and so gets the general sentence.
    if (errorCode != EPERM) return std::nullopt;
    return PrivacyRefusal{folder};
}

std::string PrivacyRefusal::reply() const {
    return "The system did not allow reading the " + folder +
           " folder. The user can allow it in the security settings that confine the app that started the print "
           "(for example Claude or a terminal).";
}

std::string PrivacyRefusal::reply(int errorCode, const std::string& folder) {
    if (auto refusal = of(errorCode, folder)) return refusal->reply();
    // The C library's own words for the code (strerror), without its
    // thread-unsafe buffer.
    return "The system could not read the " + folder + " folder: " +
           std::generic_category().message(errorCode) + ".";
}

}  // namespace plumeo
