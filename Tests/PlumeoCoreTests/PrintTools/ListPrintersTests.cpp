/*
 * Checks how the queues reported by a fake print system turn into Printer values and into the JSON
 * reply of the tool that lists printers. Most tests fill a FakePlumeoSystem, call the tool through
 * the listPrinters helper and compare the whole reply, error flag included. Tests about a single
 * value call Printer::installed or Printer::from directly. An absent answer from the print system
 * must stay distinct from an empty list of printers, on both paths. The tests share no state.
 */
#include "PlumeoCore/PrintTools/ListPrinters.hpp"

#include "PlumeoCore/Conversation/Tool.hpp"
#include "Support/FakePlumeoSystem.hpp"

#include <gtest/gtest.h>

#include <limits>

using plumeo::JSONValue;
using plumeo::Printer;
using relayo::CUPSQueue;

namespace {

using TablePlumeoSystem = testing_support::FakePlumeoSystem;

// Builds the tool anew around the given fake for each call, so a test sets the fake's fields first
// and then calls this.
plumeo::ToolReply listPrinters(const std::shared_ptr<TablePlumeoSystem>& system) {
    return plumeo::Tool::listPrinters(system).call(JSONValue(), {});
}

// Neither failure stops the test: an error reply is recorded by the expectation, and text that
// does not parse becomes a default value, which the caller's comparison then rejects.
JSONValue decoded(const plumeo::ToolReply& reply) {
    EXPECT_FALSE(reply.isError) << reply.text;
    return JSONValue::decode(reply.text).value_or(JSONValue());
}

}  // namespace

// The fake is left as constructed. Having no printers is a successful reply, not an error.
TEST(ListPrinters, NoPrintersIsAnEmptyList) {
    const auto system = std::make_shared<TablePlumeoSystem>();
    EXPECT_EQ(listPrinters(system), (plumeo::ToolReply{R"({"printers":[]})", false}));
}

TEST(ListPrinters, ASilentPrintSystemIsAnError) {
    const auto system = std::make_shared<TablePlumeoSystem>();
    // An optional without a value stands for no answer at all, while an empty vector would be an
    // answer with no queues in it.
    system->queues.reset();
    EXPECT_EQ(listPrinters(system),
              (plumeo::ToolReply{"The print system did not answer. Try again in a moment.", true}));
}

TEST(ListPrinters, DescribesEachQueue) {
    const auto system = std::make_shared<TablePlumeoSystem>();
    // The rows cover the choice of name: "  Front desk\n" is trimmed, while the blank text of
    // Labels and the absent one of Spare fall back to the queue name. Sizes are in hundredths of a
    // millimetre, so 21000 by 29700 becomes 210 by 297, and the upper width 21590 becomes 215.9. A
    // paper without a size keeps its entry but gets no sizeMm, and a queue without a range gets no
    // customSizeMm.
    system->queues = std::vector<CUPSQueue>{
        {"Office",
         "  Front desk\n",
         {},
         {{"iso_a4_210x297mm", CUPSQueue::Size{21000, 29700}, "A4"}, {"vendor-paper", std::nullopt, std::nullopt}},
         CUPSQueue::SizeRange{{2540, 21590}, {0, 100000}},
         false,
         std::nullopt},
        {"Labels", " \t\n", {"paused"}, {}, std::nullopt, true, std::nullopt},
        {"Spare", std::nullopt, {}, {}, std::nullopt, false, std::nullopt},
    };
    system->defaultName = "Office";
    // Labels is the one queue with a problem here, and the one whose status has canPrintNow false
    // with that text beside it. The others get no problem member at all.
    system->problems["Labels"] = "The printer is paused in the system’s printer settings.";
    system->twoSided["Office"] = true;

    // The expected text is decoded as well, so values are compared and the layout of the JSON text
    // does not matter.
    EXPECT_EQ(
        decoded(listPrinters(system)),
        JSONValue::decode(
            R"({"printers":[)"
            R"({"canPrintBothSides":true,"customSizeMm":{"height":{"max":1000,"min":0},"width":{"max":215.9,"min":25.4}},)"
            R"("isDefault":true,"name":"Front desk","papers":[{"name":"iso_a4_210x297mm","sizeMm":{"height":297,"width":210}},)"
            R"({"name":"vendor-paper"}],"queue":"Office","status":{"canPrintNow":true}},)"
            R"({"canPrintBothSides":false,"isDefault":false,"name":"Labels","papers":[],"queue":"Labels",)"
            R"("status":{"canPrintNow":false,"problem":"The printer is paused in the system’s printer settings."}},)"
            R"({"canPrintBothSides":false,"isDefault":false,"name":"Spare","papers":[],"queue":"Spare","status":{"canPrintNow":true}})"
            R"(]})"));
}

TEST(ListPrinters, WithoutADefaultNoPrinterIsTheDefault) {
    const auto system = std::make_shared<TablePlumeoSystem>();
    system->queues = std::vector<CUPSQueue>{{"A", std::nullopt, {}, {}, std::nullopt, false, std::nullopt},
                                           {"B", std::nullopt, {}, {}, std::nullopt, false, std::nullopt}};
    // No default name is set on the fake. The list must be present before it is dereferenced,
    // hence the assertion that stops the test.
    const auto printers = Printer::installed(*system);
    ASSERT_TRUE(printers);
    for (const auto& printer : *printers) EXPECT_FALSE(printer.isDefault) << printer.queue;
}

TEST(ListPrinters, ASchedulerThatStopsAnsweringPartwayListsNoPrinters) {
    for (const std::string_view silentAt : {"defaultQueue", "printerProblem", "printsBothSides"}) {
        const auto system = std::make_shared<TablePlumeoSystem>();
        system->queues = std::vector<CUPSQueue>{{"A", std::nullopt, {}, {}, std::nullopt, false, std::nullopt},
                                               {"B", std::nullopt, {}, {}, std::nullopt, false, std::nullopt}};
        // The queue list itself is there, so only this exception can turn the result into no
        // answer. Each round lets one kind of request fail, to show that a half-described list is
        // never returned.
        system->during = [&](std::string_view request) {
            if (request == silentAt) throw relayo::CUPSUnavailable{};
        };
        EXPECT_EQ(Printer::installed(*system), std::nullopt) << silentAt;
        // The tool must report the same error as when no queue list came at all, not the printers
        // described so far.
        EXPECT_EQ(listPrinters(system),
                  (plumeo::ToolReply{"The print system did not answer. Try again in a moment.", true}))
            << silentAt;
    }
}

TEST(ListPrinters, TheToolIsListedAsTheCatalogueSays) {
    const auto tool = plumeo::Tool::listPrinters(std::make_shared<TablePlumeoSystem>());
    // The whole listing is compared, so any change to the wording of the description must be made
    // here too. The empty properties object tells callers that the tool names no arguments.
    EXPECT_EQ(tool.listing(),
              JSONValue::object(
                  {{"name", "list_printers"},
                   {"description",
                    "List the printers added to this computer's print system. For each printer: "
                    "whether it is the default, whether it can print right now (and what is wrong when it cannot), "
                    "the papers it supports with their sizes in millimetres, the range of custom sizes it accepts, "
                    "and whether it can print on both sides."},
                   {"inputSchema", JSONValue::object({{"type", "object"}, {"properties", JSONValue::Object{}}})},
                   {"annotations", plumeo::annotations(plumeo::ToolEffect::readOnly)}}));
}

TEST(ListPrinters, TheLargestSizesCUPSCanTellStayPositive) {
    // The largest count, 9223372036854775807 hundredths of a millimetre, is about 9.22337e+16 mm.
    // Arithmetic on the integer that overflowed could give a negative size instead.
    constexpr long long most = std::numeric_limits<long long>::max();
    const CUPSQueue queue{"Huge",         std::nullopt, {}, {{"huge", CUPSQueue::Size{most, most}, std::nullopt}},
                          CUPSQueue::SizeRange{{0, most}, {0, most}}, false, std::nullopt};
    const Printer printer = Printer::from(queue, false, std::nullopt, false);

    ASSERT_TRUE(printer.papers.at(0).sizeMm);
    EXPECT_EQ(printer.papers.at(0).sizeMm->text(), "9.22337e+16 × 9.22337e+16 mm");
    ASSERT_TRUE(printer.customSizeMm);
    const Printer::Limits& width = printer.customSizeMm->width;
    // The paper is exactly as wide as the upper limit, so this holds only if limits include their
    // ends. 1e17 lies just above the limit and is refused.
    EXPECT_TRUE(width.contains(printer.papers.at(0).sizeMm->width));
    EXPECT_TRUE(width.contains(210));
    EXPECT_FALSE(width.contains(1e17));
}
