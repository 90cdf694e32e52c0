// Which IPP statuses the CUPS layer takes for success, against a scheduler
// that answers with the status a test chooses.

#include "RelayoCore/CUPS/CUPSPrinters.hpp"
#include "RelayoCore/Printing/CUPSPrintSystem.hpp"

#include "Support/AnsweringScheduler.hpp"
#include "Support/TestSupport.hpp"

#include <cups/cups.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

using relayo::CUPSPrintSystem;
using relayo::QueuedJob;
using testing_support::AnsweringScheduler;

namespace {

struct StatusCase {
    int status;
    bool success;

    // GoogleTest finds this friend by its argument type and names the status in a failure message.
    friend void PrintTo(const StatusCase& given, std::ostream* out) {
        *out << ippErrorString(static_cast<ipp_status_t>(given.status));
    }
};

// Every request answered with the status, a job id, a job state and one
// printer, as a scheduler that took the request would answer.
ipp_t* answerWith(ipp_t* request, int status) {
    ipp_t* response = ippNewResponse(request);
    ippSetStatusCode(response, static_cast<ipp_status_t>(status));
    // The test expects this 12 back from submit and then asks for job 12.
    ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 12);
    ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", IPP_JSTATE_COMPLETED);
    // Ends the job group, so the printer's name stands in a group of its own.
    ippAddSeparator(response);
    ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "Office");
    return response;
}

}  // namespace

class IPPStatus : public testing::TestWithParam<StatusCase> {
protected:
    // The status is copied into the handler, which then has no need of the test parameter when a
    // request arrives.
    AnsweringScheduler scheduler{[status = GetParam().status](ipp_t* request) { return answerWith(request, status); }};
    testing_support::TemporaryFolder files;
    CUPSPrintSystem cups;

    // Runs once the members are built and before the test body, so the body's CUPS calls come
    // after it.
    IPPStatus() { scheduler.use(); }
};

TEST_P(IPPStatus, CountsAsSuccessUpToTheEndOfTheSuccessfulRange) {
    // The lookup finds no PPD for any queue, so a queue must be listed without one.
    const auto queues = relayo::CUPSPrinters::installedQueues(
        CUPS_HTTP_DEFAULT, [](const std::string&) { return std::optional<relayo::PPD>{}; });
    const auto file = files.path() / "label.pdf";
    testing_support::writeFile(file, testing_support::samplePDF());

    // A refused request shows in three ways: no list from installedQueues, PrintSubmitError from
    // submit and CUPSUnavailable from job.
    if (GetParam().success) {
        ASSERT_TRUE(queues);
        ASSERT_EQ(queues->size(), 1u);
        EXPECT_EQ(queues->front().name, "Office");
        EXPECT_EQ(cups.submit(file, "Office", "label.pdf", {}), 12);
        EXPECT_EQ(cups.job(12), (QueuedJob{QueuedJob::Phase::completed, std::nullopt}));
    } else {
        EXPECT_EQ(queues, std::nullopt);
        EXPECT_THROW(cups.submit(file, "Office", "label.pdf", {}), relayo::PrintSubmitError);
        EXPECT_THROW(cups.job(12), relayo::CUPSUnavailable);
    }
}

// 0x00FF and 0x0100 sit on either side of the limit; 0x0007 and 0x0008 show that success does not
// stop inside the range.
INSTANTIATE_TEST_SUITE_P(Statuses, IPPStatus,
                         testing::Values(StatusCase{0x0000, true}, StatusCase{0x0007, true},
                                         StatusCase{0x0008, true}, StatusCase{0x00FF, true},
                                         StatusCase{0x0100, false}, StatusCase{0x0400, false}));
