// The print desk's flow over a fake print system, with real files, the real
// print log and the real no-ask state.

#include "PlumeoCore/PrintTools/PrintDesk.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/OwnedDescriptor.hpp"
#include "PlumeoCore/PrintTools/PDFPages.hpp"
#include "RelayoCore/InstanceLock.hpp"
#include "Support/FakePlumeoSystem.hpp"
#include "Support/TestSupport.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using plumeo::Confirmation;
using plumeo::PrintDesk;
using plumeo::PrintOrder;
using plumeo::PrintPaper;
using plumeo::PrintRecord;
using plumeo::PrintRefusal;
using plumeo::SubmittedPrint;
using relayo::CUPSQueue;
using testing_support::TemporaryFolder;

namespace {

// One page of exactly A4, converted from millimetres to points. It matches a paper both fake
// queues offer, so an order for the PDF's own size needs no shrinking.
std::string a4PDF() {
    return testing_support::samplePDF({{210 * plumeo::pointsPerMillimetre, 297 * plumeo::pointsPerMillimetre}});
}

// One US letter page, 215.9 by 279.4 mm. It is 5.9 mm wider than A4, so fitting it onto A4 means
// shrinking, and that makes the desk produce a second PDF instead of passing on the original
// bytes.
std::string letterPDF() {
    return testing_support::samplePDF({{215.9 * plumeo::pointsPerMillimetre, 279.4 * plumeo::pointsPerMillimetre}});
}

// A queue offering both A4 and letter. Sizes are in hundredths of a millimetre: 21000 by 29700 is
// 210 by 297 mm. With two papers on offer, a test can tell that the paper was picked from the page
// size.
CUPSQueue queue(const std::string& name) {
    return CUPSQueue{name,
                     std::nullopt,
                     {},
                     {{"iso_a4_210x297mm", CUPSQueue::Size{21000, 29700}, std::nullopt},
                      {"na_letter_8.5x11in", CUPSQueue::Size{21590, 27940}, std::nullopt}},
                     std::nullopt,
                     false,
                     std::nullopt};
}

// Gives each test its own home, runtime folder and caches, and a desk wired to them. Member order
// matters: initialisers run from top to bottom, and several of them read the path of a folder
// declared above them.
class PrintDeskTest : public testing::Test {
protected:
    TemporaryFolder home;
    TemporaryFolder runtime;
    testing_support::ScopedEnvironment runtimeFolder{"XDG_RUNTIME_DIR", runtime.path().string()};
    TemporaryFolder caches;
    // Made by the first copy, with the folder of caches that holds it.
    std::filesystem::path copies = caches.path() / "cache/co.pelmora.plumeo";
    // Points one level below the temporary folder, at a directory that does not exist yet. The
    // desk must therefore create both levels itself, which is what lets a test check the
    // permissions of both.
    testing_support::ScopedEnvironment cachesFolder{"XDG_CACHE_HOME", copies.parent_path().string()};
    std::shared_ptr<testing_support::FakePlumeoSystem> system = std::make_shared<testing_support::FakePlumeoSystem>();
    // The desk's idea of now. It stands still unless a test moves it, so a logged record can be
    // compared whole, date included, and ages such as 899 seconds are exact.
    platform::Date clock = *platform::parseISO8601("2025-06-18T09:30:00Z");
    std::filesystem::path shared = home.path() / ".local/share/co.pelmora.plumeo";
    // Default-constructed here and given its real parts in the constructor body, once the folders
    // it is allowed to print from have been created.
    PrintDesk desk;
    // Counts the questions put through the print helper below. A test that hands its own closure
    // to the desk is not counted here.
    int questions = 0;

    PrintDeskTest() {
        for (const char* folder : {"Downloads", "Desktop", "Documents"}) {
            std::filesystem::create_directories(home.path() / folder);
        }
        // Two queues, with the first as default, so that a test can change the default to another
        // printer that really exists.
        system->queues = std::vector<CUPSQueue>{queue("Office"), queue("Labels")};
        system->defaultName = "Office";
        // The clock closure captures this fixture and reads the member at call time, so a later
        // change to it is seen by the desk. The desk must not be used after the fixture is gone.
        desk = PrintDesk{system,
                         plumeo::PDFFolders{{{"Downloads", home.path() / "Downloads"},
                                             {"Desktop", home.path() / "Desktop"},
                                             {"Documents", home.path() / "Documents"}},
                                            home.path()},
                         plumeo::PauseSwitch{shared / "paused"},
                         plumeo::NoAsk{shared / "no-ask.json", shared / "menu-bar-app.lock"},
                         plumeo::PrintLog{shared / "prints.jsonl"},
                         [this] { return clock; }};
        testing_support::writeFile(home.path() / "Downloads/a.pdf", a4PDF());
    }

    // Names no printer, so the default queue is resolved when the desk plans. That is why a change
    // of default while the question is open can affect the order.
    PrintOrder order(std::string path = "~/Downloads/a.pdf") {
        return PrintOrder{std::move(path), std::nullopt, PrintPaper::sameSizeAsThePDF(), 1, false};
    }

    // Prints with a person who answers, after doing what happens meanwhile.
    plumeo::PrintResult print(const PrintOrder& given, Confirmation answer = Confirmation::accepted,
                              const std::function<void()>& meanwhile = {},
                              std::optional<platform::Date> lastAccepted = std::nullopt) {
        // The closure stands for the open confirmation. What happens meanwhile runs after the
        // first plan was made and before the answer is returned, so it falls between what the
        // person was shown and the desk's second look.
        return desk.print(given, lastAccepted, [&](const plumeo::PrintPlan&) {
            ++questions;
            if (meanwhile) meanwhile();
            return answer;
        });
    }

    std::vector<PrintRecord> records() const { return desk.log.records(); }

    // Expects a refusal. A helper that returns a value cannot use the ASSERT macros, so a sent
    // print records a failure and an arbitrary kind is returned to let the test go on.
    static PrintRefusal::Kind refusalOf(const plumeo::PrintResult& result) {
        if (const auto* refused = std::get_if<PrintRefusal>(&result)) return refused->kind;
        ADD_FAILURE() << "the print was sent";
        return PrintRefusal::Kind::file;
    }
    // The counterpart for prints that should go through. On a refusal it records the reply text as
    // a failure and returns an empty print, so checks that follow in the test may fail as well.
    static SubmittedPrint sentOf(const plumeo::PrintResult& result) {
        if (const auto* sent = std::get_if<SubmittedPrint>(&result)) return *sent;
        ADD_FAILURE() << "refused: " << std::get<PrintRefusal>(result).reply();
        return {};
    }

    // The no-ask rule on for the queue, with the menu-bar app running.
    std::unique_ptr<relayo::InstanceLock> turnOnNoAsk(const std::string& queueName, platform::Date at) {
        auto lock = std::make_unique<relayo::InstanceLock>(desk.noAsk.menuBarAppLock);
        desk.noAsk.write(queueName, at);
        return lock;
    }
};

}  // namespace

TEST_F(PrintDeskTest, PrintsExactlyTheFileThatWasConfirmedAndLogsIt) {
    const auto sent = sentOf(print(order()));
    EXPECT_EQ(sent.jobId, 100);
    EXPECT_TRUE(sent.userWasAsked);
    EXPECT_EQ(questions, 1);
    ASSERT_EQ(system->submissions.size(), 1u);
    EXPECT_EQ(system->submissions[0].contents, a4PDF());
    EXPECT_EQ(system->submissions[0].title, "a.pdf");
    EXPECT_EQ(system->submissions[0].queue, "Office");
    // Nobody asked for A4: the 210 by 297 mm page was matched to the queue's 21000 by 29700 paper.
    EXPECT_EQ(system->submissions[0].options.at("media"), "iso_a4_210x297mm");

    const auto logged = records();
    ASSERT_EQ(logged.size(), 1u);
    // Comparing the whole record covers the fields that are not checked one by one, and works
    // because the clock stands still.
    EXPECT_EQ(logged[0], (PrintRecord{clock, "a.pdf", "Office", "Office", 1, 1, PrintRecord::Outcome::sent(100), true}));
}

// Three refusals from before the question: a path that may not be printed, an order for zero
// copies, and the pause switch. The switch comes last because it stays on for the rest of the
// test.
TEST_F(PrintDeskTest, RefusalsBeforeAskingAreNeitherAskedNorLogged) {
    EXPECT_EQ(refusalOf(print(order("/etc/passwd"))), PrintRefusal::Kind::file);
    auto noCopies = order();
    noCopies.copies = 0;
    EXPECT_EQ(refusalOf(print(noCopies)), PrintRefusal::Kind::notPlanned);
    plumeo::PauseSwitch{shared / "paused"}.set(true);
    EXPECT_EQ(refusalOf(print(order())), PrintRefusal::Kind::paused);
    EXPECT_EQ(questions, 0);
    // The log file is created by its first record, so its absence proves that none of the three
    // prints wrote one.
    EXPECT_FALSE(std::filesystem::exists(desk.log.file));
}

// Unlike a refusal before the question, a decline leaves a record, because a person did see the
// print and answered it.
TEST_F(PrintDeskTest, ADeclineIsLoggedAsCancelled) {
    const auto result = print(order(), Confirmation::declined);
    EXPECT_EQ(refusalOf(result), PrintRefusal::Kind::cancelledByTheUser);
    EXPECT_TRUE(system->submissions.empty());
    const auto logged = records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].result, PrintRecord::Outcome::cancelled());
    EXPECT_TRUE(logged[0].userWasAsked);
}

// One way the file can change under an open question. The text names the case in a failure
// message; the function is run with the Downloads folder just before the person accepts.
struct ChangeCase {
    std::string what;
    std::function<void(const std::filesystem::path& downloads)> change;
};

class ChangedWhileAsked : public PrintDeskTest, public testing::WithParamInterface<ChangeCase> {};

// The person accepts in each case, so the refusal comes from the desk's second look. The print was
// already shown to someone, hence one failed record, carrying the same words as the reply.
TEST_P(ChangedWhileAsked, IsNotPrinted) {
    const auto downloads = home.path() / "Downloads";
    const auto result = print(order(), Confirmation::accepted, [&] { GetParam().change(downloads); });
    EXPECT_EQ(refusalOf(result), PrintRefusal::Kind::changedSinceConfirmed) << GetParam().what;
    EXPECT_TRUE(system->submissions.empty());
    const auto logged = records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].result,
              PrintRecord::Outcome::failed("The file or the printer changed while the confirmation was open, so "
                                           "nothing was printed. Ask for the print again."));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedWhileAsked,
    testing::Values(
        ChangeCase{"rewritten",
                   [](const std::filesystem::path& downloads) {
                       // The appended line is a PDF comment, so the file still holds the same
                       // page. What differs is its size and its bytes, and that is enough to
                       // refuse.
                       testing_support::writeFile(downloads / "a.pdf", a4PDF() + "% appended\n");
                   }},
        ChangeCase{"replaced by another file",
                   [](const std::filesystem::path& downloads) {
                       // The bytes at the path are the same as before, so comparing contents would
                       // find nothing. The rename puts a different inode there, and that counts as
                       // a change.
                       testing_support::writeFile(downloads / "other.pdf", a4PDF());
                       std::filesystem::rename(downloads / "other.pdf", downloads / "a.pdf");
                   }},
        ChangeCase{"swapped for a link",
                   [](const std::filesystem::path& downloads) {
                       // The link leads to identical bytes, so this too is about what lies at the
                       // path and not about what can be read through it.
                       testing_support::writeFile(downloads / "other.pdf", a4PDF());
                       std::filesystem::remove(downloads / "a.pdf");
                       std::filesystem::create_symlink(downloads / "other.pdf", downloads / "a.pdf");
                   }},
        ChangeCase{"rewritten with the same size and its time set back",
                   [](const std::filesystem::path& downloads) {
                       // The times are read before the rewrite so that they can be put back after
                       // it. Setting them moves the file's change time, which utimensat cannot
                       // restore, so a check of size and modification time alone would miss this
                       // case.
                       struct stat before {};
                       ::stat((downloads / "a.pdf").c_str(), &before);
                       auto changed = a4PDF();
                       changed[changed.size() - 2] = ' ';
                       testing_support::writeFile(downloads / "a.pdf", changed);
                       const timespec times[2] = {before.st_atim, before.st_mtim};
                       ::utimensat(AT_FDCWD, (downloads / "a.pdf").c_str(), times, 0);
                   }}));

TEST_F(PrintDeskTest, AnotherDefaultPrinterWhileAskedIsAChange) {
    // The file is left alone here. The order names no printer, so planning again after the answer
    // gives Labels where the person was shown Office.
    const auto result = print(order(), Confirmation::accepted, [&] { system->defaultName = "Labels"; });
    EXPECT_EQ(refusalOf(result), PrintRefusal::Kind::changedSinceConfirmed);
}

// The same pause set before the question leaves no record at all. Here someone was asked first, so
// the print is logged as failed, and the reply is a pause and not a change.
TEST_F(PrintDeskTest, APauseWhileAskedStopsThePrintAndIsLogged) {
    const auto result =
        print(order(), Confirmation::accepted, [&] { plumeo::PauseSwitch{shared / "paused"}.set(true); });
    EXPECT_EQ(refusalOf(result), PrintRefusal::Kind::paused);
    const auto logged = records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].result, PrintRecord::Outcome::failed(
                                    "The user paused AI printing in the Pelmora Plumeo menu. Nothing was printed."));
}

TEST_F(PrintDeskTest, ACUPSRefusalIsLoggedWithItsWords) {
    // This error carries the print system's own words, and they end up in the log after the desk's
    // sentence. The unavailable error further down carries none, so the desk gives a fixed reply.
    system->submitError = std::make_exception_ptr(relayo::PrintSubmitError("The printer is not accepting jobs."));
    const auto result = print(order());
    EXPECT_EQ(refusalOf(result), PrintRefusal::Kind::notSent);
    EXPECT_EQ(records().at(0).result,
              PrintRecord::Outcome::failed("The print system did not take the print job: The printer is not accepting jobs."));
    system->submitError = std::make_exception_ptr(relayo::CUPSUnavailable{});
    EXPECT_EQ(std::get<PrintRefusal>(print(order())).reply(),
              "Nothing was printed. The print system did not answer. Try again in a moment.");
}

TEST_F(PrintDeskTest, AShrunkCopyIsPrintedWithoutEverHavingAName) {
    testing_support::writeFile(home.path() / "Downloads/letter.pdf", letterPDF());
    auto shrunk = order("~/Downloads/letter.pdf");
    shrunk.paper = PrintPaper::shrunkToFit("iso_a4_210x297mm");
    // The placeholder shows that the hook ran: if nothing were submitted, the list would keep it
    // and the comparison with an empty list would fail.
    std::vector<std::string> namedWhileCUPSReads{"<not submitted>"};
    // The fake calls this hook with the name of the request it is serving, so the folder is listed
    // at the very moment of submission, while the copy must still be readable.
    system->during = [&](std::string_view request) {
        if (request == "submit") namedWhileCUPSReads = testing_support::namesIn(copies);
    };
    const auto sent = sentOf(print(shrunk));
    ASSERT_TRUE(sent.plan.shrink);
    ASSERT_EQ(system->submissions.size(), 1u);
    const auto& submitted = system->submissions[0];
    EXPECT_EQ(submitted.title, "letter.pdf");
    // The path goes through an open descriptor and not through a directory entry, which is how the
    // print system can read a file that has no name.
    EXPECT_TRUE(submitted.file.string().starts_with("/proc/self/fd/")) << submitted.file;
    EXPECT_EQ(submitted.contents.substr(0, 5), "%PDF-");
    // Starting like a PDF but differing from the original shows that a newly made, shrunk document
    // was sent.
    EXPECT_NE(submitted.contents, letterPDF());
    // A killed print program leaves nothing behind: no copy ever has a name.
    EXPECT_EQ(namedWhileCUPSReads, std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::is_empty(copies));
}

// The failing path of the test above: the submission throws after the shrunk copy was made, and
// the folder must still end up empty.
TEST_F(PrintDeskTest, ATemporaryCopyIsGoneWhenCUPSRefusesIt) {
    testing_support::writeFile(home.path() / "Downloads/letter.pdf", letterPDF());
    auto shrunk = order("~/Downloads/letter.pdf");
    shrunk.paper = PrintPaper::shrunkToFit("iso_a4_210x297mm");
    system->submitError = std::make_exception_ptr(relayo::CUPSUnavailable{});
    EXPECT_EQ(refusalOf(print(shrunk)), PrintRefusal::Kind::notSent);
    EXPECT_TRUE(std::filesystem::is_empty(copies));
}

// Copies are made on disk: the runtime folder is a small tmpfs on most
// systems, where a large PDF would not fit.
TEST_F(PrintDeskTest, TheCopiesThatCUPSReadsAreInAPrivateFolderOfTheCaches) {
    testing_support::writeFile(home.path() / "Downloads/letter.pdf", letterPDF());
    auto shrunk = order("~/Downloads/letter.pdf");
    shrunk.paper = PrintPaper::shrunkToFit("iso_a4_210x297mm");
    // The first order fits its paper and is not shrunk, yet it too is submitted from the folder of
    // copies, because the desk prints its own snapshot and not the user's file.
    sentOf(print(order()));
    sentOf(print(shrunk));
    ASSERT_EQ(system->submissions.size(), 2u);
    EXPECT_EQ(system->submissions[0].folder, copies) << "the snapshot";
    EXPECT_EQ(system->submissions[1].folder, copies) << "the shrunk copy";
    // Both levels were missing at the start, so this checks the mode the desk gives to folders it
    // creates, parent included.
    EXPECT_EQ(testing_support::permissions(copies), 0700u);
    EXPECT_EQ(testing_support::permissions(copies.parent_path()), 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(copies));
    EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
}

TEST_F(PrintDeskTest, AFolderThatCannotTakeTheCopyIsToldBeforeAnyoneIsAsked) {
    std::filesystem::create_directories(copies.parent_path());
    // A plain file where the folder should be makes the copy fail with "Not a directory". Unlike a
    // folder without write permission, this also fails for root, so the test does not depend on
    // who runs it.
    testing_support::writeFile(copies, "");

    const auto result = print(order());

    EXPECT_EQ(refusalOf(result), PrintRefusal::Kind::notCopied);
    EXPECT_EQ(std::get<PrintRefusal>(result).reply(),
              "Pelmora Plumeo could not keep its private copy of the PDF in " + copies.string() +
                  ": Not a directory. Nothing was printed. Ask the user to make room on that disk, or to make that "
                  "folder one of their own that they can write to, then print again.");
    EXPECT_EQ(questions, 0);
    // No request at all reached the print system, so the copy is taken before the desk even looks
    // up the printers.
    EXPECT_EQ(system->requests, 0);
    EXPECT_FALSE(std::filesystem::exists(desk.log.file));
}

TEST_F(PrintDeskTest, AFolderOfTheUsersOwnThatOthersCanEnterIsNarrowedAndPrintedFrom) {
    std::filesystem::create_directories(copies);
    // The mode is set explicitly because the umask would otherwise narrow the folder on creation,
    // and the test would not start from one that others can enter.
    std::filesystem::permissions(copies, std::filesystem::perms(0777));
    sentOf(print(order()));
    EXPECT_EQ(testing_support::permissions(copies), 0700u);
    ASSERT_EQ(system->submissions.size(), 1u);
    EXPECT_EQ(system->submissions[0].folder, copies);
}

// Another user who can write where the folder lies swaps it for a link to a
// place of theirs while the person is asked: the shrunk copy is still made
// in the folder that was judged, and nothing lands in theirs.
TEST_F(PrintDeskTest, AFolderSwappedForALinkWhileAskedIsNotWhereTheShrunkCopyGoes) {
    testing_support::writeFile(home.path() / "Downloads/letter.pdf", letterPDF());
    auto shrunk = order("~/Downloads/letter.pdf");
    shrunk.paper = PrintPaper::shrunkToFit("iso_a4_210x297mm");
    const auto moved = copies.parent_path() / "moved";
    const auto theirs = copies.parent_path() / "theirs";
    std::filesystem::create_directories(theirs);
    std::vector<std::string> inTheirs{"<not submitted>"};
    system->during = [&](std::string_view request) {
        if (request == "submit") inTheirs = testing_support::namesIn(theirs);
    };

    // Renaming a directory keeps its inode, so a descriptor opened on it before the question still
    // leads to it under the new name. Opening the path again would follow the link instead.
    const auto result = print(shrunk, Confirmation::accepted, [&] {
        std::filesystem::rename(copies, moved);
        std::filesystem::create_directory_symlink(theirs, copies);
    });

    sentOf(result);
    ASSERT_EQ(system->submissions.size(), 1u);
    // The expected folder is the renamed one: the shrunk copy, made after the answer, went where
    // the snapshot had gone before it.
    EXPECT_EQ(system->submissions[0].folder, moved);
    EXPECT_EQ(inTheirs, std::vector<std::string>{});
}

TEST_F(PrintDeskTest, TheCopyOfASparsePDFTakesTheRoomOfItsDataAlone) {
    const auto file = home.path() / "Downloads/sparse.pdf";
    // Puts a gap of 64 shifted left by 20, or 67,108,864 bytes, into the file. A copy that wrote
    // the zeros out would take up all of that on disk.
    testing_support::writeWithAGapBeforeCrossReferences(file, a4PDF(), off_t{64} << 20);
    sentOf(print(order("~/Downloads/sparse.pdf")));
    ASSERT_EQ(system->submissions.size(), 1u);
    const auto& submitted = system->submissions[0];
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of more than 64
    // MB.
    EXPECT_TRUE(submitted.contents == platform::readWholeFile(file));
    // The limit is 1,048,576 bytes of allocated space, far below the gap, so the copy must have
    // kept the hole while still reading back the same.
    EXPECT_LT(submitted.allocated, 1u << 20);
}

namespace {

// Rewrites the file in place: the same inode, the same size and the same
// modification time, other bytes.
void rewriteInPlace(const std::filesystem::path& file, const std::string& contents) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Shorter contents would leave the old tail in place and longer ones would grow the file, so
    // equal sizes are a precondition. A failed ASSERT here leaves this helper, not the test that
    // called it.
    ASSERT_EQ(static_cast<off_t>(contents.size()), before.st_size);
    // Opened without O_TRUNC, so the inode stays and the file does not pass through a length of
    // zero while someone else reads it.
    const platform::OwnedDescriptor opened(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(platform::writeAll(opened.get(), contents));
    // Put back after the write, since writing is what moves the modification time.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(opened.get(), times), 0);
}

// The same bytes with one comment changed: still the same one-page PDF.
std::string sameSizeOther(std::string pdf) {
    pdf[pdf.size() - 2] = ' ';
    return pdf;
}

}  // namespace

// The rewrite happens during the submission itself, after the last check of the path, so no
// comparison could catch it. The confirmed bytes survive because the submitted file is the desk's
// own copy.
TEST_F(PrintDeskTest, WhatCUPSReadsIsTheConfirmedBytesEvenIfTheFileIsRewrittenMeanwhile) {
    const auto file = home.path() / "Downloads/a.pdf";
    std::vector<std::string> namedWhileCUPSReads{"<not submitted>"};
    system->during = [&](std::string_view request) {
        if (request != "submit") return;
        rewriteInPlace(file, sameSizeOther(a4PDF()));
        namedWhileCUPSReads = testing_support::namesIn(copies);
    };
    sentOf(print(order()));
    ASSERT_EQ(system->submissions.size(), 1u);
    EXPECT_EQ(system->submissions[0].contents, a4PDF());
    EXPECT_EQ(namedWhileCUPSReads, std::vector<std::string>{});
}

TEST_F(PrintDeskTest, AFileRewrittenInPlaceAfterTheSecondCheckIsPrintedAsItWasConfirmed) {
    // The second plan asks for the printers after the file's identity was
    // taken: the rewrite then passes the comparison, and what CUPS reads is
    // the copy that was counted and shown.
    int plans = 0;
    system->during = [&](std::string_view request) {
        // The request name is tested first, so the counter moves on printer lookups alone. The
        // first lookup belongs to the plan that is shown, the second to the plan made after the
        // answer.
        if (request == "installedQueues" && ++plans == 2) {
            rewriteInPlace(home.path() / "Downloads/a.pdf", sameSizeOther(a4PDF()));
        }
    };
    sentOf(print(order()));
    ASSERT_EQ(system->submissions.size(), 1u);
    EXPECT_EQ(system->submissions[0].contents, a4PDF());
}

// A page that is already dirty in a shared mapping moves neither the
// modification time nor the change time when it is written again: nothing
// at the path tells, and only a copy taken before the question keeps the
// bytes that were shown.
TEST_F(PrintDeskTest, BytesWrittenThroughASharedMappingAfterTheQuestionNeverReachCUPS) {
    const auto file = home.path() / "Downloads/a.pdf";
    const std::string original = a4PDF();
    // A writable shared mapping needs a descriptor open for both reading and writing, even though
    // the test makes no write call on it.
    const platform::OwnedDescriptor opened(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(opened);
    void* mapped = ::mmap(nullptr, original.size(), PROT_READ | PROT_WRITE, MAP_SHARED, opened.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* bytes = static_cast<char*>(mapped);
    // Writes back the byte that is already there. The contents stay the same, but the first write
    // to a clean page may update the file's times, and that has to happen before the desk looks at
    // the file.
    bytes[original.size() - 2] = original[original.size() - 2];  // the page is dirty from here on

    const auto result = print(order(), Confirmation::accepted, [&] { bytes[original.size() - 2] = ' '; });

    ::munmap(mapped, original.size());
    // The print is expected to go through, not to be refused: the change cannot be noticed at the
    // path, so what protects the person is that the snapshot is what gets printed.
    sentOf(result);
    ASSERT_EQ(system->submissions.size(), 1u);
    EXPECT_EQ(system->submissions[0].contents, original);
}

TEST_F(PrintDeskTest, ThePlanDescribesTheFileThatIsPrintedWhenAFolderOnTheWayIsSwapped) {
    // Downloads/reports holds a 12-page PDF; whenever the desk plans, the
    // folder is swapped for one whose a.pdf has a single page, and it is
    // swapped back while the person is asked.
    const auto downloads = home.path() / "Downloads";
    const std::string twelvePages = testing_support::samplePDF(
        std::vector<std::pair<double, double>>(12, {210 * plumeo::pointsPerMillimetre, 297 * plumeo::pointsPerMillimetre}));
    std::filesystem::create_directories(downloads / "reports");
    std::filesystem::create_directories(downloads / "decoy");
    testing_support::writeFile(downloads / "reports/a.pdf", twelvePages);
    testing_support::writeFile(downloads / "decoy/a.pdf", a4PDF());
    bool swapped = false;
    // Switches between two states. Going in, reports is moved aside to real first, which frees the
    // name for decoy; coming back does the reverse. A rename cannot replace a directory that has
    // files in it, so this order matters.
    const auto swap = [&] {
        if (swapped) {
            std::filesystem::rename(downloads / "reports", downloads / "decoy");
            std::filesystem::rename(downloads / "real", downloads / "reports");
        } else {
            std::filesystem::rename(downloads / "reports", downloads / "real");
            std::filesystem::rename(downloads / "decoy", downloads / "reports");
        }
        swapped = !swapped;
    };
    // Acts only while the real folder is in place. The lookup of the first plan swaps the decoy
    // in, the question swaps it out, and the lookup of the second plan swaps it in again.
    system->during = [&](std::string_view request) {
        if (request == "installedQueues" && !swapped) swap();
    };
    long long pagesAsked = 0;
    // Calls the desk directly because the closure needs the plan itself: the page count in it is
    // what the person would have been shown.
    const auto result = desk.print(order("~/Downloads/reports/a.pdf"), std::nullopt, [&](const plumeo::PrintPlan& plan) {
        pagesAsked = plan.pages;
        swap();
        return Confirmation::accepted;
    });

    // Twelve and not one shows that the pages were counted in the document that was captured, not
    // by opening the path again after the lookup.
    EXPECT_EQ(pagesAsked, 12);
    const auto sent = sentOf(result);
    EXPECT_EQ(sent.plan.pages, 12);
    ASSERT_EQ(system->submissions.size(), 1u);
    EXPECT_EQ(system->submissions[0].contents, twelvePages);
    EXPECT_EQ(records().at(0).pages, 12);
}

struct NoAskCase {
    std::string what;
    // Counted back from the fixture's clock, so a negative number puts the acceptance in the
    // future: -5 is five seconds from now.
    std::optional<long long> acceptedSecondsAgo;  // nothing: nobody accepted yet
    std::string noAskQueue;
    bool menuBarAppRuns;
    bool shrink;
    bool asked;
};

class NoAskRule : public PrintDeskTest, public testing::WithParamInterface<NoAskCase> {};

// The rule is written to disk in both branches, dated a minute ago. The branches differ in the
// lock alone, so the last case shows that the stored state is not enough without the running app.
TEST_P(NoAskRule, DecidesWhetherThePersonIsAsked) {
    const auto& given = GetParam();
    std::unique_ptr<relayo::InstanceLock> lock;
    if (given.menuBarAppRuns) {
        lock = turnOnNoAsk(given.noAskQueue, clock - std::chrono::minutes(1));
    } else {
        desk.noAsk.write(given.noAskQueue, clock - std::chrono::minutes(1));
    }
    auto wanted = order();
    if (given.shrink) {
        // The PDF is replaced by a letter page so that asking for A4 really does shrink it.
        testing_support::writeFile(home.path() / "Downloads/a.pdf", letterPDF());
        wanted.paper = PrintPaper::shrunkToFit("iso_a4_210x297mm");
    }
    std::optional<platform::Date> lastAccepted;
    if (given.acceptedSecondsAgo) lastAccepted = clock - std::chrono::seconds(*given.acceptedSecondsAgo);

    const auto sent = sentOf(print(wanted, Confirmation::accepted, {}, lastAccepted));
    EXPECT_EQ(questions, given.asked ? 1 : 0) << given.what;
    EXPECT_EQ(sent.userWasAsked, given.asked);
    EXPECT_EQ(records().at(0).userWasAsked, given.asked);
    // The reply carries a note just when the question was skipped, so whoever asked for the print
    // can tell that nobody confirmed this one.
    EXPECT_EQ(sent.json().member("note") != nullptr, !given.asked);
}

// The row at 600 seconds is the base case, and the other rows each change one condition of it. The
// two rows around 15 minutes fix the limit: at 899 seconds the question is still skipped, at 900
// it is asked again.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoAskRule,
    testing::Values(NoAskCase{"first print of a conversation", std::nullopt, "Office", true, false, true},
                    NoAskCase{"10 minutes after an acceptance", 600, "Office", true, false, false},
                    NoAskCase{"899 seconds after", 899, "Office", true, false, false},
                    NoAskCase{"900 seconds after", 900, "Office", true, false, true},
                    NoAskCase{"an acceptance in the future", -5, "Office", true, false, true},
                    NoAskCase{"another queue", 600, "Labels", true, false, true},
                    NoAskCase{"a shrunk print", 600, "Office", true, true, true},
                    NoAskCase{"the menu-bar app not running", 600, "Office", false, false, true}));

TEST_F(PrintDeskTest, TurnsNoAskOnOnlyWhileTheMenuBarAppRuns) {
    const auto sent = sentOf(print(order()));
    // What comes back is a function to call later, and it is empty when the app is not running, so
    // the caller can test it before offering the choice.
    EXPECT_FALSE(desk.turnOnNoAsk(sent.plan));

    auto lock = std::make_unique<relayo::InstanceLock>(desk.noAsk.menuBarAppLock);
    const auto turnOn = desk.turnOnNoAsk(sent.plan);
    ASSERT_TRUE(turnOn);
    turnOn(clock);
    EXPECT_EQ(desk.noAsk.written(), (plumeo::NoAsk::State{"Office", clock}));

    // The app quit before the person answered: the state is left alone.
    std::filesystem::remove(desk.noAsk.state);
    // The function was obtained while the lock was held, so it has to check the lock again when
    // called. With the state file removed first, any write it made would show up.
    lock.reset();
    turnOn(clock);
    EXPECT_EQ(desk.noAsk.written(), std::nullopt);
}

TEST(PauseSwitch, IsOnWhileTheMarkerIsThereOrCannotBeLookedAt) {
    TemporaryFolder folder;
    const plumeo::PauseSwitch pause{folder.path() / "share/paused"};
    EXPECT_FALSE(pause.isOn());
    // Switching off is harmless when the marker, and even the folder around it, does not exist
    // yet. Switching on creates what is missing.
    pause.set(false);
    pause.set(true);
    EXPECT_TRUE(pause.isOn());
    pause.set(false);
    EXPECT_FALSE(pause.isOn());

    // Any kind of entry at the marker's path counts as on, not just a regular file.
    std::filesystem::create_directory(pause.file);
    EXPECT_TRUE(pause.isOn());
    std::filesystem::remove(pause.file);
    // A link to nowhere also counts. A check that follows links would report that nothing is there
    // and let printing go on, so the switch has to look at the entry itself.
    std::filesystem::create_symlink(folder.path() / "nowhere", pause.file);
    EXPECT_TRUE(pause.isOn());
    EXPECT_FALSE(plumeo::PauseSwitch{folder.path() / "share/paused/inside"}.isOn() &&
                 !std::filesystem::exists(folder.path() / "share/paused"));
}
