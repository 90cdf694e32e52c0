// How many request lines per second one conversation answers, measured
// through MCPServer::run with an in-memory source and a sink that only
// counts bytes.

#include "PlumeoCore/Conversation/MCPServer.hpp"
#include "PrivateFolder.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using plumeo::JSONValue;

JSONValue stringProperty(const char* description) {
    return JSONValue::object({{"type", "string"}, {"description", description}});
}

// In JSON Schema the minimum is inclusive, so a minimum of 1 admits 1 and rules out 0.
JSONValue integerProperty(const char* description, int minimum) {
    return JSONValue::object({{"type", "integer"}, {"minimum", minimum}, {"description", description}});
}

// Schemas of the size a print tool's arguments have.
JSONValue schemaFor(plumeo::ToolName name) {
    using plumeo::ToolName;
    // Typed as Object and Array so that a tool without arguments still yields an empty object and
    // an empty array, not null, under "properties" and "required".
    JSONValue::Object properties;
    JSONValue::Array required;
    switch (name) {
        case ToolName::listPrinters:
            break;
        case ToolName::findPDFs:
            properties["query"] = stringProperty("Words that the file name should contain.");
            properties["folder"] = stringProperty("A folder to search in place of the usual ones.");
            properties["limit"] = integerProperty("At most this many files.", 1);
            break;
        case ToolName::printPDF:
            properties["path"] = stringProperty("The absolute path of the PDF file to print.");
            properties["printer"] = stringProperty("The printer name; the default printer if absent.");
            properties["copies"] = integerProperty("How many copies.", 1);
            properties["pages"] = stringProperty("Page ranges such as 1-3,5; every page if absent.");
            properties["twoSided"] =
                JSONValue::object({{"type", "boolean"}, {"description", "Print on both sides."}});
            // Only the path is required; printer, copies, pages and twoSided may be left out of a
            // call.
            required.emplace_back("path");
            break;
        case ToolName::getJob:
        case ToolName::cancelJob:
            properties["jobId"] = integerProperty("The job number that printPDF returned.", 1);
            properties["printer"] = stringProperty("The printer that holds the job.");
            required.emplace_back("jobId");
            break;
    }
    return JSONValue::object({{"type", "object"},
                              {"properties", std::move(properties)},
                              {"required", std::move(required)},
                              {"additionalProperties", false}});
}

// The default covers listPrinters, findPDFs and getJob; a newly added tool name would also count
// as readOnly here unless it gets its own case.
plumeo::ToolEffect effectOf(plumeo::ToolName name) {
    switch (name) {
        case plumeo::ToolName::printPDF: return plumeo::ToolEffect::prints;
        case plumeo::ToolName::cancelJob: return plumeo::ToolEffect::cancels;
        default: return plumeo::ToolEffect::readOnly;
    }
}

plumeo::MCPServer makeServer(bool withTools) {
    plumeo::MCPServer server{
        .tools = {},
        .version = "1.0.0",
        // Written only on "initialize", which these runs never send.
        .clients = plumeo::ClientLog{benchmarks::privateFolder() / "clients.jsonl"},
        .openWindow = [](const std::string&, bool) { return nullptr; },
    };
    if (withTools) {
        for (const auto name : plumeo::allToolNames) {
            // The handler is typed with NoArguments although the schema lists properties: the
            // schema is there to give the listing its size, and the handler ignores its input and
            // gives a fixed reply.
            server.tools.push_back(plumeo::Tool::make<plumeo::NoArguments>(
                name,
                "Does what " + std::string(plumeo::wireName(name)) +
                    " says on this computer's printers and PDF files, and answers in JSON.",
                effectOf(name), schemaFor(name),
                [](const plumeo::NoArguments&, const plumeo::ToolContext&) {
                    return plumeo::ToolReply{"{}"};
                }));
        }
    }
    return server;
}

// Runs one conversation over lines copies of the line per iteration.
void serveLines(benchmark::State& state, const plumeo::MCPServer& server, const std::string& line) {
    const auto lines = static_cast<std::int64_t>(state.range(0));
    // Declared outside the loop, so it sums the bytes of all iterations.
    std::uint64_t bytesSent = 0;
    const plumeo::LineSink sink = [&bytesSent](const std::string& sent) { bytesSent += sent.size(); };
    for (auto _ : state) {
        // Starts again at zero for each iteration, so each run gets its full share of lines. Kept
        // outside the loop, it would leave later runs with an empty source while their items were
        // still counted.
        std::int64_t given = 0;
        const plumeo::SimpleLineSource source = [&]() -> std::optional<std::string> {
            // Tested before counting up: with 1000 lines, calls 1 to 1000 return the line and call
            // 1001 returns nullopt, which marks the end of the input.
            if (given == lines) return std::nullopt;
            ++given;
            return line;
        };
        server.run(source, sink);
    }
    benchmark::DoNotOptimize(bytesSent);
    // Items are request lines: 50 iterations of 1000 lines make 50,000, so the reported items per
    // second are lines per second. The byte count below is already a total and must not be
    // multiplied by the iterations.
    state.SetItemsProcessed(state.iterations() * lines);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytesSent));
}

void BM_Ping(benchmark::State& state) {
    // Built before the timed loop, so making the server is not part of the result.
    const auto server = makeServer(false);
    serveLines(state, server, R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
}
// The argument reaches serveLines as state.range(0), the number of lines in each conversation.
BENCHMARK(BM_Ping)->Arg(1000);

void BM_ToolsList(benchmark::State& state) {
    // Needs the tools, since the reply to tools/list carries their descriptions and schemas;
    // without them it would measure an empty list.
    const auto server = makeServer(true);
    serveLines(state, server, R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})");
}
BENCHMARK(BM_ToolsList)->Arg(1000);

}  // namespace
