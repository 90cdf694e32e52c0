// An AI app's side of the conversation, played by the official MCP SDK's
// client: it starts the print program over STDIO with this environment,
// does one thing, and writes what it saw as one JSON line.
//
//   node client.mjs PROGRAM tools
//   node client.mjs PROGRAM print PATH accept|decline|window
//
// "accept" and "decline" answer the print's question through elicitation;
// "window" is a client that cannot ask its user, so the print program asks
// in a window of its own.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ElicitRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [program, scenario, ...rest] = process.argv.slice(2);

const transport = new StdioClientTransport({
  command: program,
  args: ["mcp"],
  env: process.env,
  stderr: "inherit",
});

const asks = scenario === "print" && rest[1] !== "window";
const client = new Client(
  { name: "sdk-client-test", version: "1.0.0" },
  { capabilities: asks ? { elicitation: {} } : {} },
);
const seen = {};
if (asks) {
  client.setRequestHandler(ElicitRequestSchema, async (request) => {
    seen.question = request.params.message;
    return { action: rest[1] };
  });
}

await client.connect(transport);
seen.server = client.getServerVersion();
if (scenario === "tools") {
  const { tools } = await client.listTools();
  seen.tools = tools.map((tool) => tool.name);
} else if (scenario === "print") {
  // The print program waits up to two minutes for the person.
  const result = await client.callTool(
    { name: "print_pdf", arguments: { path: rest[0] } },
    undefined,
    { timeout: 180_000 },
  );
  seen.isError = result.isError ?? false;
  seen.text = result.content[0]?.text;
} else {
  throw new Error(`unknown scenario: ${scenario}`);
}
await client.close();
console.log(JSON.stringify(seen));
