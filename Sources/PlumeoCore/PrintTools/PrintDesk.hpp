#pragma once

#include "Platform/Clock.hpp"
#include "Platform/OwnedDescriptor.hpp"
#include "PlumeoCore/Conversation/ConfirmationWindow.hpp"
#include "PlumeoCore/Conversation/Tool.hpp"
#include "PlumeoCore/PrintTools/FileCheck.hpp"
#include "PlumeoCore/PrintTools/NoAsk.hpp"
#include "PlumeoCore/PrintTools/PlumeoSystem.hpp"
#include "PlumeoCore/PrintTools/PrintLog.hpp"
#include "PlumeoCore/PrintTools/PrintPlan.hpp"
#include "PlumeoCore/PrintTools/PrivateCopy.hpp"
#include "PlumeoCore/PrintTools/SubmitPrint.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace plumeo {

// What one print_pdf call asks for.
struct PrintOrder {
    std::string path;                    // as the client gave it
    std::optional<std::string> printer;  // a queue name; nothing: the default printer
    PrintPaper paper;
    long long copies = 1;
    bool bothSides = false;

    friend bool operator==(const PrintOrder&, const PrintOrder&) = default;
};

// The shared marker that pauses AI printing while it exists.
struct PauseSwitch {
    std::filesystem::path file;

    static PauseSwitch standard();

    // On while the marker exists; also when it cannot be looked at, so that
    // printing stays stopped when in doubt.
    bool isOn() const;
    // Creates or removes the marker. Throws std::system_error.
    void set(bool on) const;
};

// Why a print was not sent, with the text the AI client reads.
struct PrintRefusal {
    enum class Kind { file, notPlanned, notSent, paused, cancelledByTheUser, changedSinceConfirmed, notCopied };

    Kind kind;
    std::variant<std::monostate, FileRefusal, PlanRefusal, SubmitRefusal, CopyRefusal> reason;

    static PrintRefusal of(FileRefusal refusal) { return {Kind::file, std::move(refusal)}; }
    static PrintRefusal of(PlanRefusal refusal) { return {Kind::notPlanned, std::move(refusal)}; }
    static PrintRefusal of(SubmitRefusal refusal) { return {Kind::notSent, std::move(refusal)}; }
    static PrintRefusal of(CopyRefusal refusal) { return {Kind::notCopied, std::move(refusal)}; }
    static PrintRefusal of(Kind kind) { return {kind, std::monostate{}}; }

    std::string reply() const;
    friend bool operator==(const PrintRefusal&, const PrintRefusal&) = default;
};

using PrintResult = std::variant<SubmittedPrint, PrintRefusal>;

// Runs one print from the AI client's order to the print log: vets the file,
// honours the pause switch, makes a private copy of it, plans from that
// copy, asks the person unless the no-ask rule covers the print, checks the
// path and the plan again, sends that same copy and records the outcome:
// the bytes printed are the bytes that were counted and shown, whatever is
// done to the file meanwhile. Holds no state between prints: every print
// reads the pause marker, the no-ask state and the printers afresh.
struct PrintDesk {
    std::shared_ptr<PlumeoSystem> system;
    PDFFolders folders;
    PauseSwitch pause;
    NoAsk noAsk;
    PrintLog log;
    platform::Clock now;

    using Confirm = std::function<Confirmation(const PrintPlan& plan)>;

    // Never throws; every failure is a refusal.
    PrintResult print(const PrintOrder& order, const std::optional<platform::Date>& lastAccepted,
                      const Confirm& confirm) const;

    // For the window's "don't ask again" choice: writes the no-ask state for
    // the plan's queue, if the menu-bar app still runs then. Empty when the
    // menu-bar app does not run, so the choice is not offered.
    TurnOnNoAsk turnOnNoAsk(const PrintPlan& plan) const;

    // The identity of the file at the real path: it changes whenever the
    // file is replaced or its contents are changed.
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long modifiedSeconds = 0;
        long modifiedNanoseconds = 0;
        // The owner can set the modification time back, not the change time.
        long long changedSeconds = 0;
        long changedNanoseconds = 0;

        friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    };

private:
    // The file at the order's path, vetted, open and known by its identity.
    struct Vetted {
        PrintableFile file;
        platform::OwnedDescriptor descriptor;
        FileIdentity identity;
    };
    // What the person is asked about.
    struct Checked {
        PrintPlan plan;
        FileIdentity identity;

        bool sameAs(const Checked& other) const { return plan == other.plan && identity == other.identity; }
    };

    std::variant<Vetted, PrintRefusal> vet(const PrintOrder& order) const;
    std::variant<Checked, PrintRefusal> plan(const PrintOrder& order, const Vetted& vetted,
                                             const PrintPlan::PagesSource& pages) const;
    bool goesWithoutAsking(const PrintPlan& plan, const std::optional<platform::Date>& lastAccepted) const;
    void record(const PrintPlan& plan, PrintRecord::Outcome outcome, bool userWasAsked) const;
    PrintRefusal failed(const PrintPlan& plan, PrintRefusal refusal, bool userWasAsked) const;
};

}  // namespace plumeo
