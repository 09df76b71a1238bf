// The official OpenAI client for Node calls the relay program as a cloud
// user would: an account token as its API key, plain OpenAI calls whole and
// streamed, and the model list.
// Usage: node cloud_user_openai.test.mjs <tessaron-relay program>

import { spawn } from "node:child_process";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import OpenAI from "openai";

const program = process.argv[2];
if (!program) throw new Error("usage: cloud_user_openai.test.mjs <tessaron-relay program>");

const token = "sat_node_cloud_user_token";
const dir = mkdtempSync(join(tmpdir(), "tessaron-cloud-user-"));
const child = spawn(program, [], {
  stdio: ["ignore", "pipe", "inherit"],
  env: {
    PATH: process.env.PATH,
    HOME: dir,
    RELAY_HOST: "127.0.0.1",
    RELAY_PORT: "0",
    RELAY_ENVIRONMENT: "development",
    RELAY_FAKE_UPSTREAM: "true",
    RELAY_DATABASE_PATH: join(dir, "relay.sqlite3"),
    RELAY_DATABASE_ENV_FILE: join(dir, "no-database.env"),
    RELAY_BOOTSTRAP_VENDOR_TOKEN: token,
  },
});

const characters = (text) => [...text].length;

try {
  const port = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const m = /^tessaron-relay listening on http:\/\/127\.0\.0\.1:(\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`relay exited with ${code}`)));
  });
  const client = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: token, maxRetries: 0 });

  const whole = await client.chat.completions.create({
    model: "deepseek-v4-flash",
    messages: [{ role: "developer", content: "be brief" }, { role: "user", content: "你好" }],
    max_tokens: "64",
  });
  const text = whole.choices[0].message.content;
  assert.ok(text.startsWith("[fake:deepseek-v4-flash]"), text);
  assert.equal(whole.model, "secure-deepseek-v4-flash");
  assert.equal(whole.choices[0].finish_reason, "stop");
  assert.equal(whole.usage.total_tokens, characters(text));
  assert.equal(whole.secure_relay.distribution_response, "direct_gateway");

  const stream = await client.chat.completions.create({
    model: "deepseek-v4-flash",
    messages: [{ role: "user", content: "你好" }],
    stream: true,
  });
  let streamed = "";
  let finish = null;
  for await (const chunk of stream) {
    const choice = chunk.choices[0];
    if (choice.delta.content) streamed += choice.delta.content;
    if (choice.finish_reason) finish = choice.finish_reason;
  }
  assert.ok(streamed.startsWith("[fake:deepseek-v4-flash]"), streamed);
  assert.equal(finish, "stop");

  const models = await client.models.list();
  assert.deepEqual(models.data.map((m) => [m.id, m.owned_by]), [
    ["secure-deepseek-v4-flash", "tessaron-cloud-user"],
  ]);

  await assert.rejects(
    new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: "sat_unknown", maxRetries: 0 })
      .chat.completions.create({ model: "deepseek-v4-flash", messages: [{ role: "user", content: "x" }] }),
    (error) => error.status === 401,
  );
} finally {
  child.kill("SIGTERM");
  await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once("exit", resolve)));
  rmSync(dir, { recursive: true, force: true });
}
