// The menu's print system, which gives up on a scheduler that does not
// answer in time, against silent schedulers and a real, private one.

#include "PlumeoCore/PrintTools/ListPrinters.hpp"
#include "PlumeoCore/PrintTools/PlumeoSystem.hpp"

#include "Platform/OwnedDescriptor.hpp"
#include "Support/TestScheduler.hpp"

#include <cups/cups.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

using plumeo::CUPSPlumeoSystem;
using plumeo::Printer;
using testing_support::ScopedEnvironment;
using testing_support::TemporaryFolder;
using testing_support::TestScheduler;

namespace {

// Short, so that the tests that wait it out stay quick; the menu's own
// limit is longer.
constexpr std::chrono::milliseconds limit{500};

enum class Silence {
    neverAnswers,  // takes the connection (the kernel does, without accept) and never reads
    hangsUp,       // accepts, reads the request and closes the connection
    isNotThere,    // no socket at all
};

std::string nameOf(const testing::TestParamInfo<Silence>& info) {
    switch (info.param) {
        case Silence::neverAnswers: return "NeverAnswers";
        case Silence::hangsUp: return "HangsUp";
        case Silence::isNotThere: return "IsNotThere";
    }
    return "";
}

// A scheduler socket that gives no answer, named by CUPS_SERVER while it
// lives, with a HOME of its own so that no person's default printer stands
// in for the scheduler's.
class SilentScheduler {
public:
    explicit SilentScheduler(Silence silence)
        : server_("CUPS_SERVER", socketPath().string()),
          home_("HOME", folder_.path().string()),
          destination_("LPDEST", std::nullopt),
          printer_("PRINTER", std::nullopt) {
        if (silence != Silence::isNotThere) listen();
        if (silence == Silence::hangsUp) hangingUp_ = std::thread([this] { hangUpOnEachClient(); });
        // libcups keeps the server it first read until told to read it again.
        cupsSetServer(nullptr);
    }

    ~SilentScheduler() {
        stop_.closeWriting();
        if (hangingUp_.joinable()) hangingUp_.join();
        cupsSetServer(nullptr);
    }

    SilentScheduler(const SilentScheduler&) = delete;
    SilentScheduler& operator=(const SilentScheduler&) = delete;

private:
    std::filesystem::path socketPath() const { return folder_.path() / "cups.sock"; }

    void listen() {
        listening_ = platform::OwnedDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socketPath().string();
        if (!listening_ || path.size() >= sizeof address.sun_path) throw std::runtime_error("no socket");
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(listening_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening_.get(), 16) != 0) {
            throw std::runtime_error("cannot listen on " + path);
        }
    }

    void hangUpOnEachClient() const {
        for (;;) {
            pollfd waits[2] = {{listening_.get(), POLLIN, 0}, {stop_.reading, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) continue;
            if (waits[1].revents != 0) return;
            const platform::OwnedDescriptor client(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            char request[4096];
            [[maybe_unused]] const auto read = ::read(client.get(), request, sizeof request);
        }
    }

    TemporaryFolder folder_;
    ScopedEnvironment server_;
    ScopedEnvironment home_;
    ScopedEnvironment destination_;
    ScopedEnvironment printer_;
    platform::OwnedDescriptor listening_;
    testing_support::Pipe stop_;
    std::thread hangingUp_;
};

class SilentSchedulerTest : public testing::TestWithParam<Silence> {};

INSTANTIATE_TEST_SUITE_P(Silences, SilentSchedulerTest,
                         testing::Values(Silence::neverAnswers, Silence::hangsUp, Silence::isNotThere), nameOf);

// Each of the menu's readings on its own, which must not pass for an
// answer either.
struct Reading {
    std::string name;
    std::function<void(CUPSPlumeoSystem&)> read;
};

const std::vector<Reading> readingsAfterTheQueues{
    {"defaultQueue", [](CUPSPlumeoSystem& system) { system.defaultQueue(); }},
    {"printerProblem", [](CUPSPlumeoSystem& system) { system.printerProblem("Office"); }},
    {"printsBothSides", [](CUPSPlumeoSystem& system) { system.printsBothSides("Office"); }},
};

}  // namespace

TEST_P(SilentSchedulerTest, TheMenuSeesNoPrintersAndNeverBlocks) {
    const SilentScheduler silent(GetParam());
    CUPSPlumeoSystem system(limit);
    EXPECT_EQ(Printer::installed(system), std::nullopt);
    // The next listing tries again and is not answered either.
    EXPECT_EQ(system.installedQueues(), std::nullopt);
}

TEST(TimeLimitedCUPS, EachReadingThatGetsNoAnswerInTimeIsUnavailableAndNeverBlocks) {
    for (const auto silence : {Silence::neverAnswers, Silence::isNotThere}) {
        const SilentScheduler silent(silence);
        for (const auto& reading : readingsAfterTheQueues) {
            CUPSPlumeoSystem system(limit);
            EXPECT_THROW(reading.read(system), relayo::CUPSUnavailable) << reading.name;
        }
    }
}

class TimeLimitedCUPSTest : public testing::Test {
protected:
    static inline std::unique_ptr<TestScheduler> scheduler;

    static void SetUpTestSuite() {
        scheduler = std::make_unique<TestScheduler>();
        scheduler->addEmulatedPrinter("Office");
        scheduler->command({"lpadmin", "-p", "Office", "-D", "Office printer"});
        scheduler->addQueueWithPPD("Labels", "*PPD-Adobe: \"4.3\"\n*APAirPrint: True\n"
                                             "*PageSize w288h432/4 × 6 Shipping Label: \"\"\n"
                                             "*PaperDimension w288h432/4 × 6 Shipping Label: \"288 432\"\n");
        scheduler->command({"lpadmin", "-d", "Office"});
        scheduler->command({"cupsdisable", "Labels"});
    }
    static void TearDownTestSuite() { scheduler.reset(); }

    void SetUp() override { scheduler->use(); }

    CUPSPlumeoSystem unlimited;
    CUPSPlumeoSystem limited{limit};
};

TEST_F(TimeLimitedCUPSTest, ListsTheSamePrintersAsTheDefaultConnection) {
    // PPDs the scheduler's folder does not show are asked of the scheduler,
    // on the same connection.
    TemporaryFolder nothing;
    const ScopedEnvironment serverRoot("CUPS_SERVERROOT", nothing.path().string());

    const auto queues = limited.installedQueues();
    ASSERT_TRUE(queues);
    EXPECT_EQ(queues, unlimited.installedQueues());
    ASSERT_EQ(queues->size(), 2u);
    EXPECT_TRUE(queues->at(0).isAirPrint || queues->at(1).isAirPrint);

    const auto printers = Printer::installed(limited);
    ASSERT_TRUE(printers);
    EXPECT_EQ(printers, Printer::installed(unlimited));
    EXPECT_EQ(limited.defaultQueue(), "Office");
    EXPECT_TRUE(limited.printerProblem("Labels"));
    EXPECT_EQ(limited.printerProblem("Office"), std::nullopt);
}

TEST_F(TimeLimitedCUPSTest, AfterASilentSchedulerTheNextListingIsAnsweredAndNeverBlocks) {
    {
        const SilentScheduler silent(Silence::neverAnswers);
        EXPECT_EQ(Printer::installed(limited), std::nullopt);
    }
    scheduler->use();
    const auto printers = Printer::installed(limited);
    ASSERT_TRUE(printers);
    EXPECT_EQ(printers->size(), 2u);
}
