// Drives the kovra MCP server with the official TypeScript SDK client, as an
// MCP host would, and prints what it saw as one JSON object.
// Run from a folder where @modelcontextprotocol/sdk is installed:
//   node mcp_sdk_client.mjs '{"python": ..., "store": ..., "shared": ..., "env": {...}}'
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const config = JSON.parse(process.argv[2]);

async function connect(store, ...options) {
  const transport = new StdioClientTransport({
    command: config.python, args: ['-m', 'kovra_tools.mcp', '--store', store, ...options],
    env: config.env, stderr: 'inherit' });
  const client = new Client({ name: 'kovra-test', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);
  return client;
}

async function tour() {
  const client = await connect(config.store);
  const seen = { server: client.getServerVersion(), instructions: client.getInstructions() };
  seen.tools = (await client.listTools()).tools.map((tool) => tool.name);
  const remembered = await client.callTool({ name: 'remember',
    arguments: { content: 'My daughter Lea starts school in Zurich in August' } });
  seen.remembered = remembered.structuredContent;
  seen.recall = (await client.callTool({ name: 'recall',
    arguments: { query: 'when does Lea start school?' } })).structuredContent;
  seen.status = (await client.callTool({ name: 'status', arguments: {} })).structuredContent;
  // The client checks each answer against the tool's outputSchema.
  seen.others = {};
  for (const [name, args] of [['get_memory', { kind: 'episode', id: remembered.structuredContent.id }],
    ['list_knowledge', { limit: 5 }], ['dream', {}], ['forget_session', { session_id: 'nobody' }]]) {
    seen.others[name] = (await client.callTool({ name, arguments: args })).structuredContent;
  }
  seen.badValue = await client.callTool({ name: 'remember', arguments: { content: 'x', role: 'robot' } });
  try {
    await client.callTool({ name: 'no_such_tool', arguments: {} });
    seen.unknownTool = 'answered';
  } catch (error) {
    seen.unknownTool = { code: error.code, message: error.message };
  }
  await client.close();
  return seen;
}

// Two servers write while a third reads: every acknowledged write is listed.
async function shared() {
  const [alpha, beta, reader] = await Promise.all([
    connect(config.shared, '--session', 'alpha'), connect(config.shared, '--session', 'beta'),
    connect(config.shared, '--read-only')]);
  let writing = true;
  let recalls = 0;
  const reading = (async () => {
    while (writing || recalls === 0) {
      await reader.callTool({ name: 'recall', arguments: { query: 'note' } });
      recalls += 1;
    }
  })();
  const write = async (client, name) => {
    const acknowledged = {};
    for (let n = 0; n < 25; n += 1) {
      const result = await client.callTool({ name: 'remember', arguments: { content: `${name} note ${n}` } });
      if (!result.isError) acknowledged[result.structuredContent.id] = `${name} note ${n}`;
    }
    return acknowledged;
  };
  const written = await Promise.all([write(alpha, 'alpha'), write(beta, 'beta')]);
  writing = false;
  await reading;
  await Promise.all([alpha.close(), beta.close(), reader.close()]);
  return { acknowledged: Object.assign({}, ...written), recalls };
}

// A backlog of turns drained by dream calls through a model, with progress:
// every notification must come before its call's answer, or the client
// reports it as one for an unknown token.
async function drain() {
  const client = await connect(config.backlog, '--base-url', config.model, '--model', 'stub');
  const errors = [];
  client.onerror = (error) => errors.push(String(error));
  const calls = [];
  for (let n = 0; n < 4; n += 1) {
    const progress = [];
    const result = await client.callTool({ name: 'dream', arguments: {} }, undefined, {
      timeout: 120_000, resetTimeoutOnProgress: true,
      onprogress: (p) => progress.push([p.progress, p.total]) });
    calls.push({ consolidation: result.structuredContent.consolidation, progress });
  }
  await client.close();
  return { calls, errors };
}

const out = { tour: await tour(), shared: await shared(), drain: await drain() };
process.stdout.write(JSON.stringify(out) + '\n');
