/*
 * Takes a print order through to a submitted job or to a refusal with a text for the client.
 * PrintDesk::print checks the order, asks for confirmation unless a recent acceptance covers it,
 * checks again, and submits the file through a descriptor it has compared with the first check.
 * The pause switch is a marker file read in both checks, so a pause set while the confirmation is
 * open still stops the print. Once the first check has passed, each way out of print is passed to
 * the log; a refusal by the first check is not.
 */
#include "PlumeoCore/PrintDesk.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/OwnedDescriptor.hpp"
#include "PlumeoCore/LocalFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace plumeo {

namespace {

// Device and inode tell one file from another; size and times show an edit in place. The change
// time is included because a program can set the modification time back, but not that one.
PrintDesk::FileIdentity identityOf(const struct stat& status) {
    return {status.st_dev,          status.st_ino,           status.st_size,          status.st_mtim.tv_sec,
            status.st_mtim.tv_nsec, status.st_ctim.tv_sec,   status.st_ctim.tv_nsec};
}

}  // namespace

PauseSwitch PauseSwitch::standard() { return PauseSwitch{LocalFiles::paused()}; }

// Any doubt counts as paused: if the marker cannot be looked at, for example with EACCES, the
// answer is true. Just ENOENT and ENOTDIR prove that there is no marker. With lstat, a dangling
// link under that name also counts as one.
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
    // Switching off twice is fine, so a missing marker is no error. Other failures throw, because
    // the marker may still be there and printing still paused.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), file.string());
    }
}

// The kind and the reason must match: std::get throws when the reason holds another type than the
// kind says.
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

    // The identity is taken before the plan is made, so a change to the file during planning shows
    // up as a mismatch in print.
    struct stat status {};
    if (::lstat(file.path.c_str(), &status) != 0) {
        return PrintRefusal::of(FileRefusal{FileRefusal::Kind::notFound, {}});
    }

    auto planned =
        PrintPlan::make(PrintRequest{file, order.printer, order.paper, order.copies, order.bothSides}, *system);
    if (auto* refused = std::get_if<PlanRefusal>(&planned)) return PrintRefusal::of(std::move(*refused));
    return Checked{std::move(std::get<PrintPlan>(planned)), identityOf(status)};
}

// Each condition must hold, otherwise the user is asked. An acceptance later than now, as after
// the clock was set back, does not count, and one exactly NoAsk::length old has already expired.
// The queue that noAsk gives for this moment must also be the plan's own.
bool PrintDesk::goesWithoutAsking(const PrintPlan& plan, const std::optional<platform::Date>& lastAccepted) const {
    const platform::Date current = now();
    if (!lastAccepted || *lastAccepted > current) return false;
    if (current - *lastAccepted >= NoAsk::length) return false;
    if (!plan.paperIsThePDFsSize) return false;
    const auto queue = noAsk.queue(current);
    return queue && *queue == plan.queue;
}

// Gives an empty function when the menu-bar app is not running. The returned one has its own
// copies of the switch and the queue name, so it does not depend on the plan, and it looks for the
// app again because that may quit while the question is open.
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

// Logs the refusal and hands it back, so that print can return it in one step.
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

    // Decided once, before the question, and then used for each log record and for the reply,
    // since the no-ask time may run out in between.
    const bool userWasAsked = !goesWithoutAsking(plan, lastAccepted);
    if (userWasAsked && confirm(plan) == Confirmation::declined) {
        record(plan, PrintRecord::Outcome::cancelled(), true);
        return PrintRefusal::of(PrintRefusal::Kind::cancelledByTheUser);
    }

    // The confirmation can stay open for long, so the folders, the pause and the plan are all
    // looked at again, even when nobody was asked.
    auto second = check(order);
    if (auto* refused = std::get_if<PrintRefusal>(&second)) return failed(plan, std::move(*refused), userWasAsked);
    const auto changed = [&] {
        return failed(plan, PrintRefusal::of(PrintRefusal::Kind::changedSinceConfirmed), userWasAsked);
    };
    if (!(std::get<Checked>(second) == confirmed)) return changed();

    // From here on the file is read only through this descriptor, so a path
    // swapped for another file or a link after the check cannot change what
    // is printed.
    platform::OwnedDescriptor file(::open(plan.file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    // Covers the gap between the second check and the open. O_NONBLOCK keeps the open from hanging
    // on a FIFO put at the path, and S_ISREG then turns it away.
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !(identityOf(status) == confirmed.identity)) {
        return changed();
    }

    // The descriptor has to stay open until submit returns, because the path handed over leads
    // through it.
    auto submitted = submit(plan, *system, file.procPath());
    if (auto* refused = std::get_if<SubmitRefusal>(&submitted)) {
        return failed(plan, PrintRefusal::of(std::move(*refused)), userWasAsked);
    }
    auto& sent = std::get<SubmittedPrint>(submitted);
    sent.userWasAsked = userWasAsked;
    record(plan, PrintRecord::Outcome::sent(sent.jobId), userWasAsked);
    // sent is a reference into the variant, so without the explicit move the return would copy it.
    return std::move(sent);
}

}  // namespace plumeo
