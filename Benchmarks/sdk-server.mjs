// The smallest MCP server on the official TypeScript SDK, for comparison:
// it answers "initialize" and lists one tool.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";

const server = new McpServer({ name: "sdk-server", version: "1.0.0" });
server.tool("ping_tool", "Answers.", async () => ({ content: [{ type: "text", text: "pong" }] }));
await server.connect(new StdioServerTransport());
