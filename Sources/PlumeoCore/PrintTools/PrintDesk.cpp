#include "PlumeoCore/PrintTools/PrintDesk.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/OwnedDescriptor.hpp"
#include "PlumeoCore/Conversation/LocalFiles.hpp"
#include "PlumeoCore/PrintTools/PDFPages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace plumeo {

namespace {

// Whether the file open at the descriptor begins with the PDF header.
bool hasPDFHeader(int descriptor) {
    char start[pdfHeader.size()];
    ssize_t count = 0;
    do {
        count = ::pread(descriptor, start, sizeof start, 0);
    } while (count < 0 && errno == EINTR);
    return count == static_cast<ssize_t>(pdfHeader.size()) && std::string_view(start, pdfHeader.size()) == pdfHeader;
}

PrintDesk::FileIdentity identityOf(const struct stat& status) {
    return {status.st_dev,          status.st_ino,           status.st_size,          status.st_mtim.tv_sec,
            status.st_mtim.tv_nsec, status.st_ctim.tv_sec,   status.st_ctim.tv_nsec};
}

}  // namespace

PauseSwitch PauseSwitch::standard() { return PauseSwitch{LocalFiles::paused()}; }

bool PauseSwitch::isOn() const {
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0) return true;
    return errno != ENOENT && errno != ENOTDIR;
}

void PauseSwitch::set(bool on) const {
    if (on) {
        platform::createFolders(file.parent_path());
        // The marker is only its name: the descriptor closes at once.
        platform::openRegularFileForWriting(file, O_TRUNC, 0600);
        return;
    }
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), file.string());
    }
}

std::string PrintRefusal::reply() const {
    switch (kind) {
        case Kind::file: return std::get<FileRefusal>(reason).reply();
        case Kind::notPlanned: return std::get<PlanRefusal>(reason).reply();
        case Kind::notSent: return std::get<SubmitRefusal>(reason).reply();
        case Kind::paused: return "The user paused AI printing in the Pelmora Plumeo menu. Nothing was printed.";
        case Kind::cancelledByTheUser:
            return "The print was cancelled at the confirmation, so nothing was printed. Printing needs a person to "
                   "accept the confirmation in a conversation they are watching; it cannot be done in a "
                   "non-interactive run.";
        case Kind::changedSinceConfirmed:
            return "The file or the printer changed while the confirmation was open, so nothing was printed. Ask for "
                   "the print again.";
    }
    return {};
}

std::variant<PrintDesk::Checked, PrintRefusal> PrintDesk::check(const PrintOrder& order) const {
    auto vetted = folders.checkFile(order.path);
    if (auto* refused = std::get_if<FileRefusal>(&vetted)) return PrintRefusal::of(std::move(*refused));
    const auto& file = std::get<PrintableFile>(vetted);

    if (pause.isOn()) return PrintRefusal::of(PrintRefusal::Kind::paused);

    // From here on the file is read only through this descriptor: its
    // identity, header, pages and sizes all describe the one file it has
    // open, whatever is done to the path or the folders on the way.
    platform::OwnedDescriptor opened(
        ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!opened || ::fstat(opened.get(), &status) != 0) {
        return PrintRefusal::of(FileRefusal{FileRefusal::Kind::notFound, {}});
    }
    if (!S_ISREG(status.st_mode)) return PrintRefusal::of(FileRefusal{FileRefusal::Kind::notAFile, {}});
    if (!hasPDFHeader(opened.get())) return PrintRefusal::of(FileRefusal{FileRefusal::Kind::notAPDF, {}});

    auto planned = PrintPlan::make(PrintRequest{file, order.printer, order.paper, order.copies, order.bothSides},
                                   *system, opened.get());
    if (auto* refused = std::get_if<PlanRefusal>(&planned)) return PrintRefusal::of(std::move(*refused));
    return Checked{std::move(std::get<PrintPlan>(planned)), identityOf(status), std::move(opened)};
}

std::variant<platform::OwnedDescriptor, PrintRefusal> PrintDesk::snapshot(const Checked& checked) const {
    const auto notTaken = [](int error) {
        return PrintRefusal::of(SubmitRefusal{SubmitRefusal::Kind::notTaken, std::strerror(error)});
    };
    platform::OwnedDescriptor copy;
    try {
        copy = platform::createUnnamedFile(temporaryFolder());
    } catch (const std::system_error& error) {
        return notTaken(error.code().value());
    }
    if (!platform::copyWholeFile(checked.file.get(), copy.get())) return notTaken(errno);

    // The file may have been written to while it was copied, in place and
    // with its modification time set back: only its change time tells.
    const auto changed = PrintRefusal::of(PrintRefusal::Kind::changedSinceConfirmed);
    struct stat original {};
    struct stat copied {};
    if (::fstat(checked.file.get(), &original) != 0 || !(identityOf(original) == checked.identity) ||
        ::fstat(copy.get(), &copied) != 0 || copied.st_size != checked.identity.size) {
        return changed;
    }
    const auto pages = PDFPages::read(copy.get());
    if (!pages || static_cast<long long>(pages->count()) != checked.plan.pages) return changed;
    return copy;
}

bool PrintDesk::goesWithoutAsking(const PrintPlan& plan, const std::optional<platform::Date>& lastAccepted) const {
    const platform::Date current = now();
    if (!lastAccepted || *lastAccepted > current) return false;
    if (current - *lastAccepted >= NoAsk::length) return false;
    if (!plan.paperIsThePDFsSize) return false;
    const auto queue = noAsk.queue(current);
    return queue && *queue == plan.queue;
}

TurnOnNoAsk PrintDesk::turnOnNoAsk(const PrintPlan& plan) const {
    if (!noAsk.menuBarAppIsRunning()) return {};
    return [noAsk = noAsk, queue = plan.queue](platform::Date acceptedAt) {
        // Only the menu-bar app owns the state once it is gone.
        if (!noAsk.menuBarAppIsRunning()) return;
        try {
            noAsk.write(queue, acceptedAt);
        } catch (const std::exception&) {
            // The print goes on; only the shortcut for the next one is lost.
        }
    };
}

void PrintDesk::record(const PrintPlan& plan, PrintRecord::Outcome outcome, bool userWasAsked) const {
    try {
        log.add(PrintRecord::from(now(), plan, std::move(outcome), userWasAsked));
    } catch (const std::exception&) {
        // The print log is a record for the person, not part of the print.
    }
}

PrintRefusal PrintDesk::failed(const PrintPlan& plan, PrintRefusal refusal, bool userWasAsked) const {
    record(plan, PrintRecord::Outcome::failed(refusal.reply()), userWasAsked);
    return refusal;
}

PrintResult PrintDesk::print(const PrintOrder& order, const std::optional<platform::Date>& lastAccepted,
                             const Confirm& confirm) const {
    auto first = check(order);
    if (auto* refused = std::get_if<PrintRefusal>(&first)) return std::move(*refused);
    const Checked& confirmed = std::get<Checked>(first);
    const PrintPlan& plan = confirmed.plan;

    const bool userWasAsked = !goesWithoutAsking(plan, lastAccepted);
    if (userWasAsked && confirm(plan) == Confirmation::declined) {
        record(plan, PrintRecord::Outcome::cancelled(), true);
        return PrintRefusal::of(PrintRefusal::Kind::cancelledByTheUser);
    }

    auto second = check(order);
    if (auto* refused = std::get_if<PrintRefusal>(&second)) return failed(plan, std::move(*refused), userWasAsked);
    if (!std::get<Checked>(second).sameAs(confirmed)) {
        return failed(plan, PrintRefusal::of(PrintRefusal::Kind::changedSinceConfirmed), userWasAsked);
    }

    // CUPS reads the file later, and it could still be rewritten in place
    // until then: what is printed is a private copy of the confirmed bytes.
    auto copied = snapshot(std::get<Checked>(second));
    if (auto* refused = std::get_if<PrintRefusal>(&copied)) return failed(plan, std::move(*refused), userWasAsked);

    auto submitted = submit(plan, *system, std::get<platform::OwnedDescriptor>(copied).get());
    if (auto* refused = std::get_if<SubmitRefusal>(&submitted)) {
        return failed(plan, PrintRefusal::of(std::move(*refused)), userWasAsked);
    }
    auto& sent = std::get<SubmittedPrint>(submitted);
    sent.userWasAsked = userWasAsked;
    record(plan, PrintRecord::Outcome::sent(sent.jobId), userWasAsked);
    return std::move(sent);
}

}  // namespace plumeo
