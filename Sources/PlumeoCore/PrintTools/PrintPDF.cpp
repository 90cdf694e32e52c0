/*
 * Offers the printing of one PDF as a tool and words the question put to the person first. The
 * schema and description tell a caller what to send, and the decoded arguments become a PrintOrder
 * for the print desk. The desk gets a callback along with the order; through it, a PrintPlan comes
 * back here to be turned into text and put to the user. What the desk returns, a refusal or a
 * submitted print, becomes the tool's reply.
 */
#include "PlumeoCore/PrintTools/PrintPDF.hpp"

#include "Platform/NumberFormat.hpp"
#include "Platform/Unicode.hpp"
#include "PlumeoCore/Conversation/Tool.hpp"
#include "PlumeoCore/PrintTools/PrintDesk.hpp"

#include <algorithm>

namespace plumeo {

namespace {

const char* const printPDFDescription =
    "Print one PDF file that is on this computer, in the user's Downloads, Desktop or Documents folder. The user is "
    "shown the file, printer, paper, pages and copies and must accept before anything is printed. The one "
    "exception is the user's own: after they turn on \"Don't ask again for 15 minutes\" for that printer in the "
    "menu of Pelmora Plumeo, a print at the PDF's own size may go without asking, and the reply says so. Call this "
    "only in a conversation the user is watching. Without a paper, the PDF is printed at its actual size on the "
    "printer's paper of the same size, or on a custom paper of the PDF's size when the printer has none and takes "
    "that custom size; otherwise nothing is printed and the reply lists the printer's papers. To print on another "
    "paper, name it; to shrink the PDF onto it, also set shrinkToFit. Use find_pdfs for the path and list_printers "
    "for printers and papers.";

JSONValue property(const char* type, const char* description) {
    return JSONValue::object({{"type", type}, {"description", description}});
}

// Only "path" is required; what stands in for each member left out is settled in Tool::printPDF,
// so the defaults told here must agree with the code there.
JSONValue printPDFSchema() {
    auto copies = property("integer", "Number of copies. 1 when left out.");
    // A copy of the property's members, so that "minimum" can be added before it goes into the
    // schema.
    auto members = *copies.object();
    members["minimum"] = 1;
    return JSONValue::object({
        {"type", "object"},
        {"required", JSONValue::array({"path"})},
        {"properties",
         JSONValue::object({
             {"path", property("string", "Full path of the PDF, starting with / or ~/.")},
             {"printer", property("string", "A printer's queue from list_printers. Leave out for the default printer.")},
             {"paper", property("string", "A paper's name from list_printers. Leave out for the paper of the PDF's size.")},
             {"shrinkToFit",
              property("boolean", "Shrink the pages to fit the paper named in paper. Only when the user asked for it.")},
             {"copies", members},
             {"bothSides", property("boolean", "Print on both sides of the paper. One side when left out.")},
         })},
    });
}

struct PrintPDFArguments {
    std::string path;
    std::optional<std::string> printer;
    std::optional<std::string> paper;
    std::optional<bool> shrinkToFit;
    std::optional<long long> copies;
    std::optional<bool> bothSides;

    // Reads every argument first and asks the reader once at the end whether they all fitted, so a
    // single bad member discards the whole set. The values are listed in the order of the fields,
    // which the braces rely on.
    static std::optional<PrintPDFArguments> decode(const JSONValue& json) {
        ArgumentReader reader(json);
        PrintPDFArguments arguments{reader.requiredString("path"),        reader.optionalString("printer"),
                                    reader.optionalString("paper"),       reader.optionalBoolean("shrinkToFit"),
                                    reader.optionalInteger("copies"),     reader.optionalBoolean("bothSides")};
        return reader.fits() ? std::optional(std::move(arguments)) : std::nullopt;
    }
};

// Line feed to carriage return, next line, and the line and paragraph separators. The last two are
// neither control nor format characters in Unicode, so the other test in shown() does not cover
// them.
bool isLineBreak(char32_t scalar) {
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

// The words bring their own leading blank: 1 gives "1 page", 0 and 2 give "0 pages" and "2 pages".
std::string counted(long long count, const char* one, const char* many) {
    return std::to_string(count) + (count == 1 ? one : many);
}

}  // namespace

// Works on grapheme clusters, not bytes, so that shortening never cuts a character in two. A
// cluster becomes one space as a whole when it begins with a line break or has a control or format
// scalar anywhere in it; a carriage return with its line feed is one cluster and leaves one space.
std::string shown(std::string_view text) {
    std::vector<std::string> characters = platform::graphemeClusters(text);
    for (auto& character : characters) {
        const auto scalars = platform::scalars(character);
        if (scalars.empty()) continue;
        if (isLineBreak(scalars.front()) || std::any_of(scalars.begin(), scalars.end(), platform::isControlOrFormat)) {
            // Not `= " "`: GCC 12 warns falsely (-Wrestrict) about that copy.
            character = std::string(1, ' ');
        }
    }
    // The longest must equal head + 1 + tail, the 1 being the ellipsis. A text of 48 characters
    // stays whole; one of 49 loses the two at positions 32 and 33, gains the ellipsis and is 48
    // long.
    constexpr size_t longest = 48, head = 32, tail = 15;
    if (characters.size() > longest) {
        characters.erase(characters.begin() + head, characters.end() - tail);
        characters.insert(characters.begin() + head, "…");
    }
    std::string result;
    for (const auto& character : characters) result += character;
    return result;
}

// Three lines: the file, the printer with its paper, and the counts. Names go through shown(), so
// a line break inside one cannot add a line that looks like part of the question.
std::string confirmation(const PrintPlan& plan) {
    std::string details = counted(plan.pages, " page", " pages") + " · " + counted(plan.copies, " copy", " copies");
    if (plan.bothSides) details += " · both sides";
    if (plan.shrink) details += " · shrunk to " + platform::formatG(plan.shrink->percent()) + "%";
    return "Print “" + shown(plan.file.name()) + "”?\n" + "Printer: " + shown(plan.printer) +
           " · Paper: " + shown(plan.paper.text()) + "\n" + details;
}

Tool Tool::printPDF(PrintDesk at) {
    return Tool::make<PrintPDFArguments>(
        ToolName::printPDF, printPDFDescription, ToolEffect::prints, printPDFSchema(),
        [desk = std::move(at)](const PrintPDFArguments& arguments, const ToolContext& context) {
            // Shrinking needs a target size, so it is turned down without a paper before the desk
            // is asked for anything. A shrinkToFit of false counts the same as one left out.
            if (arguments.shrinkToFit.value_or(false) && !arguments.paper) {
                return ToolReply{"To shrink the PDF, name the paper to shrink it onto in paper.", true};
            }
            PrintPaper paper = PrintPaper::sameSizeAsThePDF();
            if (arguments.paper) {
                paper = arguments.shrinkToFit.value_or(false) ? PrintPaper::shrunkToFit(*arguments.paper)
                                                              : PrintPaper::named(*arguments.paper);
            }
            const PrintOrder order{arguments.path, arguments.printer, std::move(paper), arguments.copies.value_or(1),
                                   arguments.bothSides.value_or(false)};
            // The callback refers to the context and the desk by reference, so it must not be kept
            // beyond this call.
            const auto result = desk.print(order, context.lastAccepted, [&](const PrintPlan& plan) {
                return context.askUser(confirmation(plan), desk.turnOnNoAsk(plan));
            });
            if (const auto* refused = std::get_if<PrintRefusal>(&result)) return ToolReply{refused->reply(), true};
            return ToolReply::json(std::get<SubmittedPrint>(result).json());
        });
}

}  // namespace plumeo
