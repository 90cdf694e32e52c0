#include "PlumeoCore/PrintTools/SubmitPrint.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/UserFolders.hpp"
#include "PlumeoCore/PrintTools/PDFPages.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace plumeo {

namespace {

SubmitResult queue(const PrintPlan& plan, const std::string& file, PlumeoSystem& system) {
    try {
        const auto id = system.submit(file, plan.queue, plan.file.name(), plan.options());
        return SubmittedPrint{id, plan, true};
    } catch (const relayo::CUPSUnavailable&) {
        return SubmitRefusal{SubmitRefusal::Kind::printSystemSilent, {}};
    } catch (const relayo::PrintSubmitError& error) {
        return SubmitRefusal{SubmitRefusal::Kind::notTaken, error.message};
    } catch (const std::exception& error) {
        return SubmitRefusal{SubmitRefusal::Kind::notTaken, error.what()};
    }
}

// A folder that only this user can enter: made when missing, with any
// missing parents (each 0700), and trusted when it exists only if it is a
// real folder of ours that nobody else can use.
std::filesystem::path privateFolder(const std::filesystem::path& folder) {
    platform::createFolders(folder, 0700);
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) throw std::system_error(errno, std::generic_category(), folder.string());
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 0077) != 0) {
        throw std::system_error(EPERM, std::generic_category(), folder.string());
    }
    return folder;
}

}  // namespace

std::filesystem::path temporaryFolder() {
    std::filesystem::path caches;
    try {
        caches = platform::cachesFolder();
    } catch (const std::runtime_error&) {
        // No home folder to hold it.
        throw std::system_error(ENOENT, std::generic_category(), "the user's cache folder");
    }
    return privateFolder(caches / "co.pelmora.plumeo");
}

SubmitResult submit(const PrintPlan& plan, PlumeoSystem& to, int readFrom) {
    if (!plan.shrink) return queue(plan, "/proc/self/fd/" + std::to_string(readFrom), to);

    platform::OwnedDescriptor copy;
    try {
        copy = platform::createUnnamedFile(temporaryFolder());
    } catch (const std::exception&) {
        return SubmitRefusal{SubmitRefusal::Kind::couldNotShrink, {}};
    }
    if (!ShrunkPDF::write(readFrom, plan.shrink->factor, plan.shrink->sheet, copy.get())) {
        return SubmitRefusal{SubmitRefusal::Kind::couldNotShrink, {}};
    }
    return queue(plan, copy.procPath(), to);
}

std::string SubmitRefusal::reply() const {
    switch (kind) {
        case Kind::notTaken: return "The print system did not take the print job: " + reason;
        case Kind::printSystemSilent:
            return "Nothing was printed. The print system did not answer. Try again in a moment.";
        case Kind::couldNotShrink: return "The PDF could not be shrunk to fit the paper. Nothing was printed.";
    }
    return {};
}

JSONValue SubmittedPrint::json() const {
    JSONValue answer = plan.json();
    auto members = *answer.object();
    members["jobId"] = jobId;
    if (!userWasAsked) {
        members["note"] =
            "The user turned on “Don’t ask again for 15 minutes” for this printer in Pelmora Plumeo, so this job was "
            "sent without a confirmation.";
    }
    return members;
}

}  // namespace plumeo
