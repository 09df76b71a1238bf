// The official OpenAI client for Node calls a real connector, once through
// the sealed road and once through the own-provider road, each whole and
// streamed.
// Usage: node openai_client.test.mjs <chat fixture program>

import { spawn } from "node:child_process";
import assert from "node:assert/strict";
import { createInterface } from "node:readline";
import OpenAI from "openai";

const fixture = process.argv[2];
if (!fixture) throw new Error("usage: openai_client.test.mjs <chat fixture program>");

async function withConnector(mode, body) {
  const child = spawn(fixture, mode ? [mode] : [], { stdio: ["pipe", "pipe", "inherit"] });
  try {
    const port = await new Promise((resolve, reject) => {
      const lines = createInterface({ input: child.stdout });
      lines.on("line", (line) => {
        const m = /^PORT (\d+)$/.exec(line);
        if (m) resolve(Number(m[1]));
      });
      child.on("exit", (code) => reject(new Error(`fixture exited with ${code}`)));
    });
    const client = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: "not-needed-without-a-local-key", maxRetries: 0 });
    await body(client);
  } finally {
    child.stdin.end();
    await new Promise((resolve) => child.once("exit", resolve));
  }
}

const expectedSealed = "Sealed hello from the fake relay, 你好！ " + ".".repeat(120);

await withConnector(null, async (client) => {
  const whole = await client.chat.completions.create({
    model: "deepseek-v4-flash",
    messages: [{ role: "developer", content: "be brief" }, { role: "user", content: "hello" }],
  });
  assert.equal(whole.choices[0].message.content, expectedSealed);
  assert.equal(whole.model, "secure-deepseek-v4-flash");

  const stream = await client.chat.completions.create({
    model: "deepseek-v4-flash",
    messages: [{ role: "user", content: "hello" }],
    stream: true,
  });
  let text = "";
  let pieces = 0;
  let finish = null;
  for await (const chunk of stream) {
    const choice = chunk.choices[0];
    if (choice.delta.content) {
      text += choice.delta.content;
      pieces += 1;
    }
    if (choice.finish_reason) finish = choice.finish_reason;
  }
  assert.equal(text, expectedSealed);
  assert.ok(pieces > 5, `one event per opened chunk, got ${pieces}`);
  assert.equal(finish, "stop");
});

await withConnector("own-provider", async (client) => {
  const whole = await client.chat.completions.create({
    model: "anything",
    messages: [{ role: "user", content: "hello" }],
  });
  assert.equal(whole.choices[0].message.content, "Whole from the provider");
  assert.equal(whole.usage.total_tokens, 7);

  const stream = await client.chat.completions.create({
    model: "anything",
    messages: [{ role: "user", content: "hello" }],
    stream: true,
  });
  let text = "";
  for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? "";
  assert.equal(text, "Straight from the provider");
});

console.log("openai client: sealed and own-provider calls, whole and streamed, passed");
