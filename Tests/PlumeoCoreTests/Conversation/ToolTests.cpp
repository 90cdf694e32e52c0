/*
 * Checks how tool names, replies and arguments pass between JSON and C++ values. Names are mapped
 * in both directions, replies are built from JSON, and a sample struct is decoded through
 * ArgumentReader from many JSON shapes. The last test calls a complete tool, to show that
 * arguments are refused before its handler runs.
 */
#include "PlumeoCore/Conversation/Tool.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using plumeo::ArgumentReader;
using plumeo::JSONValue;
using plumeo::ToolName;

TEST(ToolName, IsMadeOnlyFromTheExactWireName) {
    const std::vector<std::pair<ToolName, std::string>> names{{ToolName::listPrinters, "list_printers"},
                                                              {ToolName::findPDFs, "find_pdfs"},
                                                              {ToolName::printPDF, "print_pdf"},
                                                              {ToolName::getJob, "get_job"},
                                                              {ToolName::cancelJob, "cancel_job"}};
    // Each pair is checked both ways, so the two mappings cannot drift apart.
    for (const auto& [name, wire] : names) {
        EXPECT_EQ(plumeo::wireName(name), wire);
        EXPECT_EQ(plumeo::toolName(wire), name);
    }
    // Nothing is trimmed, case-folded or completed: a leading space, a hyphen or a mere prefix is
    // enough to get no tool.
    for (const char* other : {"List_printers", "list-printers", "LIST_PRINTERS", " list_printers", "", "print"}) {
        EXPECT_EQ(plumeo::toolName(other), std::nullopt) << other;
    }
}

// Keys are written in sorted order and the slash is not escaped. NaN has no form in JSON, so that
// reply becomes a fixed message marked as an error instead of broken text.
TEST(ToolReply, JSONIsTheWireTextOrARefusal) {
    EXPECT_EQ(plumeo::ToolReply::json(JSONValue::object({{"b", "x/y"}, {"a", 1}})),
              (plumeo::ToolReply{R"({"a":1,"b":"x/y"})", false}));
    EXPECT_EQ(plumeo::ToolReply::json(JSONValue::array({std::nan("")})),
              (plumeo::ToolReply{"The answer could not be written. Try again.", true}));
}

namespace {

struct Fields {
    std::string path;
    std::optional<std::string> printer;
    long long copies;
    std::optional<long long> pages;
    std::optional<bool> twoSided;

    static std::optional<Fields> decode(const JSONValue& json) {
        ArgumentReader reader(json);
        // Braced initialisers are evaluated from left to right, in the order of the members. All
        // five reads happen even if an early one fails, and the reader keeps the failure until
        // fits is asked.
        Fields fields{reader.requiredString("path"), reader.optionalString("printer"),
                      reader.requiredInteger("copies"), reader.optionalInteger("pages"),
                      reader.optionalBoolean("twoSided")};
        return reader.fits() ? std::optional(fields) : std::nullopt;
    }
};

}  // namespace

struct ArgumentCase {
    std::string json;
    bool fits;
};

class ArgumentDecoding : public testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentDecoding, FollowsTheRulesOfAStrictDecoder) {
    const auto value = JSONValue::decode(GetParam().json);
    // Each case must be valid JSON, so that a refusal comes from the field rules and not from a
    // parse failure.
    ASSERT_TRUE(value) << GetParam().json;
    EXPECT_EQ(Fields::decode(*value).has_value(), GetParam().fits) << GetParam().json;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentDecoding,
    testing::Values(ArgumentCase{R"({"path":"a.pdf","copies":1})", true},
                    ArgumentCase{R"({"path":"a.pdf","copies":2.0,"unknown":[1]})", true},
                    ArgumentCase{R"({"path":"a.pdf","copies":1,"printer":null,"pages":null,"twoSided":null})", true},
                    ArgumentCase{R"({"path":"a.pdf","copies":1,"printer":"P","pages":3,"twoSided":true})", true},
                    ArgumentCase{R"({"path":"a.pdf","copies":-9223372036854775808})", true},
                    ArgumentCase{R"({"path":"a.pdf","copies":9223372036854775807})", true},
                    ArgumentCase{R"({"path":"a.pdf","copies":9223372036854775808})", false},
                    ArgumentCase{R"({"path":"a.pdf","copies":1e19})", false},
                    ArgumentCase{R"({"path":"a.pdf","copies":1.5})", false},
                    ArgumentCase{R"({"path":"a.pdf","copies":"1"})", false},
                    ArgumentCase{R"({"path":"a.pdf","copies":true})", false},
                    ArgumentCase{R"({"path":"a.pdf"})", false}, ArgumentCase{R"({"path":null,"copies":1})", false},
                    ArgumentCase{R"({"path":1,"copies":1})", false},
                    ArgumentCase{R"({"path":"a.pdf","copies":1,"printer":5})", false},
                    ArgumentCase{R"({"path":"a.pdf","copies":1,"pages":1.25})", false},
                    ArgumentCase{R"({"path":"a.pdf","copies":1,"twoSided":"yes"})", false},
                    ArgumentCase{R"({"path":"a.pdf","copies":1,"twoSided":1})", false},
                    ArgumentCase{"null", false}, ArgumentCase{R"("a.pdf")", false},
                    ArgumentCase{R"([{"path":"a.pdf","copies":1}])", false}));

TEST(ArgumentDecoding, IntegersAreReadExactly) {
    const auto fields = Fields::decode(*JSONValue::decode(R"({"path":"a.pdf","copies":9007199254740993})"));
    ASSERT_TRUE(fields);
    // This is 2^53 + 1; passing through a double would give 9007199254740992.
    EXPECT_EQ(fields->copies, 9007199254740993LL);
}

TEST(ArgumentDecoding, ArgumentsThatCannotBeWrittenDoNotFit) {
    const auto tool = plumeo::Tool::make<plumeo::NoArguments>(
        ToolName::listPrinters, "", plumeo::ToolEffect::readOnly, JSONValue{},
        [](const plumeo::NoArguments&, const plumeo::ToolContext&) { return plumeo::ToolReply{"ran", false}; });
    // Infinity cannot be written as JSON, so the call is refused although NoArguments asks for no
    // fields. The handler would have answered "ran".
    EXPECT_EQ(tool.call(JSONValue::array({std::numeric_limits<double>::infinity()}), {}),
              plumeo::Tool::argumentsDoNotFit(ToolName::listPrinters));
    // A plain string is accepted, so the refusal above was not about the shape of the arguments.
    EXPECT_EQ(tool.call(JSONValue("anything"), {}), (plumeo::ToolReply{"ran", false}));
}
