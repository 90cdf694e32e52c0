/*
 * Checks how IPP responses become queues, sizes and strings, on messages built in memory with the
 * CUPS library, so no scheduler is needed. For sizes, rangeOf builds a message through addSizes
 * and sizeCollection and hands the resulting attribute to CUPSPrinters::sizeRange. The queue tests
 * put several printer groups into one response and pass the PPD lookup in as a function, which
 * lets them see which queues it is called for. The last tests cover address escaping and the
 * reading of string attributes.
 */
#include "RelayoCore/CUPS/CUPSPrinters.hpp"

#include "RelayoCore/CUPS/IPP.hpp"

#include <gtest/gtest.h>

using relayo::CUPSQueue;
using relayo::PPD;
using relayo::IPP::Message;
namespace CUPSPrinters = relayo::CUPSPrinters;

namespace {

// A dimension of a media-size collection: a fixed size or a range.
struct Dimension {
    // Also the size itself when there is no upper bound.
    int lower;
    std::optional<int> upper;  // none: a fixed size
};

// The caller owns the returned collection and must delete it. A range and a fixed size become
// different IPP value types, which is what sizeRange has to tell apart.
ipp_t* sizeCollection(Dimension x, Dimension y) {
    ipp_t* collection = ippNew();
    for (const auto& [name, dimension] : {std::pair{"x-dimension", x}, std::pair{"y-dimension", y}}) {
        if (dimension.upper) {
            ippAddRange(collection, IPP_TAG_ZERO, name, dimension.lower, *dimension.upper);
        } else {
            ippAddInteger(collection, IPP_TAG_ZERO, IPP_TAG_INTEGER, name, dimension.lower);
        }
    }
    return collection;
}

void addSizes(ipp_t* message, const std::vector<std::pair<Dimension, Dimension>>& sizes) {
    ipp_attribute_t* attribute = nullptr;
    for (size_t index = 0; index < sizes.size(); ++index) {
        ipp_t* collection = sizeCollection(sizes[index].first, sizes[index].second);
        // The first value creates the attribute and each later one is set at the next index, which
        // extends it by one. The attribute is passed by address because CUPS may move it when it
        // grows.
        if (attribute == nullptr) {
            attribute = ippAddCollection(message, IPP_TAG_PRINTER, "media-size-supported", collection);
        } else {
            ippSetCollection(message, &attribute, static_cast<int>(index), collection);
        }
        // The message holds its own reference to the collection, so this drops just the one from
        // ippNew.
        ippDelete(collection);
    }
}

void addStrings(ipp_t* message, ipp_tag_t tag, const char* name, const std::vector<const char*>& values) {
    ippAddStrings(message, IPP_TAG_PRINTER, tag, name, static_cast<int>(values.size()), nullptr, values.data());
}

// With no sizes, no attribute is added and the lookup gives null, so the empty case also tests
// sizeRange on a null attribute.
std::optional<CUPSQueue::SizeRange> rangeOf(const std::vector<std::pair<Dimension, Dimension>>& sizes) {
    Message message(ippNew());
    addSizes(message.get(), sizes);
    return CUPSPrinters::sizeRange(ippFindAttribute(message.get(), "media-size-supported", IPP_TAG_BEGIN_COLLECTION));
}

// A4 in points, which matches 21000 × 29700 after conversion. There is no model name in this text.
const PPD labelsPPD = PPD::fromText("*APAirPrint: True\n"
                                    "*PageSize A4/A4 Sheet: \"\"\n*PaperDimension A4: \"595.28 841.89\"\n");

}  // namespace

TEST(CUPSPrintersSizeRange, TakesTheFirstUsableRange) {
    using Range = CUPSQueue::SizeRange;
    // The first entry is a fixed size and is passed over. In the second, the lower bound of -1 is
    // raised to 0.
    EXPECT_EQ(rangeOf({{{21000, {}}, {29700, {}}}, {{2540, 21590}, {-1, 100000}}}),
              (Range{{2540, 21590}, {0, 100000}}));
    // 5000 to 4000 runs backwards, so that entry is skipped and the next one is taken; alone, as
    // in the next line, it leaves nothing.
    EXPECT_EQ(rangeOf({{{5000, 4000}, {100, 200}}, {{100, 200}, {300, 400}}}), (Range{{100, 200}, {300, 400}}));
    EXPECT_EQ(rangeOf({{{5000, 4000}, {100, 200}}}), std::nullopt);
    // A range wholly below zero is unusable.
    EXPECT_EQ(rangeOf({{{100, 200}, {-50, -10}}}), std::nullopt);
    // Both dimensions must be ranges; a fixed height rules the entry out.
    EXPECT_EQ(rangeOf({{{100, 200}, {300, {}}}}), std::nullopt);
    EXPECT_EQ(rangeOf({{{-100, -100}, {0, 0}}}), std::nullopt);
    // Partly below zero is cut to 0 to 50, and a range of 0 to 0 still counts. In the line before,
    // -100 to -100 leaves nothing to keep.
    EXPECT_EQ(rangeOf({{{-100, 50}, {0, 0}}}), (Range{{0, 50}, {0, 0}}));
    EXPECT_EQ(rangeOf({}), std::nullopt);
}

TEST(CUPSPrintersQueues, ReadsEachPrinterGroup) {
    Message response(ippNew());
    ipp_t* message = response.get();
    // The same attribute name in the operation group, which must not be taken for a printer.
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "printer-name", nullptr, "not a printer");
    addStrings(message, IPP_TAG_NAME, "printer-name", {"Labels"});
    addStrings(message, IPP_TAG_TEXT, "printer-info", {"Label printer"});
    addStrings(message, IPP_TAG_KEYWORD, "printer-state-reasons", {"media-low-warning", "paused"});
    // The custom_min and custom_max entries bound a range and are left out of the media. The
    // others stay in order, even where no size can be told from the name.
    addStrings(message, IPP_TAG_KEYWORD, "media-supported",
               {"iso_a4_210x297mm", "custom_min_25.4x25.4mm", "custom_max_215.9x1000mm", "na_index-4x6_4x6in",
                "roll_current_0x0mm", "om_small_100x150mm", "some-vendor-name"});
    addSizes(message, {{{21000, {}}, {29700, {}}}, {{2540, 21590}, {2540, 100000}}});
    addStrings(message, IPP_TAG_TEXT, "printer-make-and-model", {"Acme Label 4"});
    ippAddSeparator(message);
    // A group whose name is empty is dropped, like the last one, which has no name at all.
    addStrings(message, IPP_TAG_NAME, "printer-name", {""});
    addStrings(message, IPP_TAG_TEXT, "printer-info", {"a printer without a name"});
    ippAddSeparator(message);
    addStrings(message, IPP_TAG_NAME, "printer-name", {"Office"});
    // The name appears twice within one group; the later value is the one expected.
    addStrings(message, IPP_TAG_NAME, "printer-name", {"Office 2"});
    ippAddSeparator(message);
    addStrings(message, IPP_TAG_TEXT, "printer-info", {"a group with no name at all"});

    std::vector<std::string> ppdsAskedFor;
    const auto queues = CUPSPrinters::queues(message, [&](const std::string& queue) -> std::optional<PPD> {
        ppdsAskedFor.push_back(queue);
        if (queue == "Labels") return labelsPPD;
        return std::nullopt;
    });

    // The lookup runs once for each queue that is kept, and not for the groups without a name.
    EXPECT_EQ(ppdsAskedFor, (std::vector<std::string>{"Labels", "Office 2"}));
    ASSERT_EQ(queues.size(), 2u);
    // The A4 display name and the AirPrint flag come from the PPD, while the make and model come
    // from the response.
    EXPECT_EQ(queues[0], (CUPSQueue{
                             "Labels",
                             "Label printer",
                             {"media-low-warning", "paused"},
                             {
                                 {"iso_a4_210x297mm", CUPSQueue::Size{21000, 29700}, "A4 Sheet"},
                                 {"na_index-4x6_4x6in", CUPSQueue::Size{10160, 15240}, std::nullopt},
                                 {"roll_current_0x0mm", std::nullopt, std::nullopt},
                                 {"om_small_100x150mm", CUPSQueue::Size{10000, 15000}, std::nullopt},
                                 {"some-vendor-name", std::nullopt, std::nullopt},
                             },
                             CUPSQueue::SizeRange{{2540, 21590}, {2540, 100000}},
                             true,
                             "Acme Label 4",
                         }));
    // With neither attributes nor a PPD, optional fields stay empty and AirPrint is false.
    EXPECT_EQ(queues[1], (CUPSQueue{"Office 2", std::nullopt, {}, {}, std::nullopt, false, std::nullopt}));
}

TEST(CUPSPrintersQueues, AnEmptyResponseHasNoQueues) {
    Message response(ippNew());
    EXPECT_TRUE(CUPSPrinters::queues(response.get(), [](const std::string&) { return std::nullopt; }).empty());
}

TEST(IPP, EscapesNamesInAddresses) {
    EXPECT_EQ(relayo::IPP::uri("/printers/%s", "Office"), "ipp://localhost/printers/Office");
    // The percent sign becomes %25, and ü becomes %C3%BC, its two UTF-8 bytes.
    EXPECT_EQ(relayo::IPP::uri("/printers/%s", "100%_Büro"), "ipp://localhost/printers/100%25_B%C3%BCro");
    EXPECT_EQ(relayo::IPP::resource("/printers/%s", "100%_Büro"), "/printers/100%25_B%C3%BCro");
    // A space becomes %20. The resource form is the path alone, without scheme and host.
    EXPECT_EQ(relayo::IPP::resource("/printers/%s.ppd", "Büro 2"), "/printers/B%C3%BCro%202.ppd");
}

TEST(IPP, StringsSkipValuesWithoutAStringForm) {
    Message message(ippNew());
    ippAddInteger(message.get(), IPP_TAG_PRINTER, IPP_TAG_INTEGER, "number", 5);
    EXPECT_TRUE(relayo::IPP::strings(ippFindAttribute(message.get(), "number", IPP_TAG_ZERO)).empty());
    // ippFindAttribute gives null for an absent attribute, so callers can pass its result on
    // unchecked.
    EXPECT_TRUE(relayo::IPP::strings(nullptr).empty());
    Message request = relayo::IPP::englishRequest(IPP_OP_GET_JOBS);
    relayo::IPP::request(request.get(), {"job-state", "job-name"});
    EXPECT_EQ(relayo::IPP::strings(ippFindAttribute(request.get(), "requested-attributes", IPP_TAG_KEYWORD)),
              (std::vector<std::string>{"job-state", "job-name"}));
    EXPECT_EQ(relayo::IPP::firstString(ippFindAttribute(request.get(), "attributes-natural-language", IPP_TAG_LANGUAGE)),
              "en");
}
