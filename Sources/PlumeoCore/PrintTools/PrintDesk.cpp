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
        case Kind::notCopied: return std::get<CopyRefusal>(reason).reply();
        case Kind::changedSinceConfirmed:
            return "The file or the printer changed while the confirmation was open, so nothing was printed. Ask for "
                   "the print again.";
    }
    return {};
}

std::variant<PrintDesk::Vetted, PrintRefusal> PrintDesk::vet(const PrintOrder& order) const {
    auto vetted = folders.checkFile(order.path);
    if (auto* refused = std::get_if<FileRefusal>(&vetted)) return PrintRefusal::of(std::move(*refused));
    auto& file = std::get<PrintableFile>(vetted);

    if (pause.isOn()) return PrintRefusal::of(PrintRefusal::Kind::paused);

    // From here on the file is read only through this descriptor: its
    // identity, header and copy all come from the one file it has open,
    // whatever is done to the path or the folders on the way.
    platform::OwnedDescriptor opened(
        ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!opened || ::fstat(opened.get(), &status) != 0) {
        return PrintRefusal::of(FileRefusal{FileRefusal::Kind::notFound, {}});
    }
    if (!S_ISREG(status.st_mode)) return PrintRefusal::of(FileRefusal{FileRefusal::Kind::notAFile, {}});
    if (!hasPDFHeader(opened.get())) return PrintRefusal::of(FileRefusal{FileRefusal::Kind::notAPDF, {}});
    return Vetted{std::move(file), std::move(opened), identityOf(status)};
}

std::variant<PrintDesk::Checked, PrintRefusal> PrintDesk::plan(const PrintOrder& order, const Vetted& vetted,
                                                               const PrintPlan::PagesSource& pages) const {
    auto planned = PrintPlan::make(
        PrintRequest{vetted.file, order.printer, order.paper, order.copies, order.bothSides}, *system, pages);
    if (auto* refused = std::get_if<PlanRefusal>(&planned)) return PrintRefusal::of(std::move(*refused));
    return Checked{std::move(std::get<PrintPlan>(planned)), vetted.identity};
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
    auto vetted = vet(order);
    if (auto* refused = std::get_if<PrintRefusal>(&vetted)) return std::move(*refused);
    const Vetted& file = std::get<Vetted>(vetted);

    // The private copy is made before anything is planned or asked: its
    // pages are the ones counted and shown, and it is what CUPS reads, so
    // nothing done to the file afterwards is printed, not even a rewrite in
    // place that leaves its times as they were (through a shared mapping,
    // say). A folder that cannot take it is told now, before anyone is
    // asked.
    auto folder = CopiesFolder::open();
    if (auto* refused = std::get_if<CopyRefusal>(&folder)) return PrintRefusal::of(std::move(*refused));
    const CopiesFolder& copies = std::get<CopiesFolder>(folder);
    auto copied = copies.copyOf(file.descriptor.get());
    if (auto* refused = std::get_if<CopyRefusal>(&copied)) return PrintRefusal::of(std::move(*refused));
    const platform::OwnedDescriptor& copy = std::get<platform::OwnedDescriptor>(copied);

    std::optional<PDFPages> pages;
    auto first = plan(order, file, [&] {
        pages = PDFPages::read(copy.get());
        return pages;
    });
    if (auto* refused = std::get_if<PrintRefusal>(&first)) return std::move(*refused);
    const Checked& confirmed = std::get<Checked>(first);
    const PrintPlan& planned = confirmed.plan;

    const bool userWasAsked = !goesWithoutAsking(planned, lastAccepted);
    if (userWasAsked && confirm(planned) == Confirmation::declined) {
        record(planned, PrintRecord::Outcome::cancelled(), true);
        return PrintRefusal::of(PrintRefusal::Kind::cancelledByTheUser);
    }

    // Everything again but the copy's pages, which nothing can change: the
    // file at the path (another one, its size, its times) and the plan.
    auto again = vet(order);
    if (auto* refused = std::get_if<PrintRefusal>(&again)) return failed(planned, std::move(*refused), userWasAsked);
    auto second = plan(order, std::get<Vetted>(again), [&] { return pages; });
    if (auto* refused = std::get_if<PrintRefusal>(&second)) return failed(planned, std::move(*refused), userWasAsked);
    if (!std::get<Checked>(second).sameAs(confirmed)) {
        return failed(planned, PrintRefusal::of(PrintRefusal::Kind::changedSinceConfirmed), userWasAsked);
    }

    auto submitted = submit(planned, *system, copy.get(), copies);
    if (auto* refused = std::get_if<SubmitRefusal>(&submitted)) {
        return failed(planned, PrintRefusal::of(std::move(*refused)), userWasAsked);
    }
    auto& sent = std::get<SubmittedPrint>(submitted);
    sent.userWasAsked = userWasAsked;
    record(planned, PrintRecord::Outcome::sent(sent.jobId), userWasAsked);
    return std::move(sent);
}

}  // namespace plumeo
