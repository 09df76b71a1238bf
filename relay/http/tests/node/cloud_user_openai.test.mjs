// The official OpenAI client for Node calls the relay program as a cloud
// user would: an account token as its API key, plain OpenAI calls whole,
// streamed and through the client's stream helper, the model list and one
// model of it, and the entry's main refusals, whose text, type and code the
// client must show. A second relay calls a provider of this script's for
// real, whose streams its clients must raise on when they were cut off or
// failed.
// Usage: node cloud_user_openai.test.mjs <tessaron-relay program>

import { spawn } from "node:child_process";
import http from "node:http";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import OpenAI from "openai";
import { assertModelsAndUnknownPaths } from "../../../../test_support/openai_client_checks.mjs";

const program = process.argv[2];
if (!program) throw new Error("usage: cloud_user_openai.test.mjs <tessaron-relay program>");

const token = "sat_node_cloud_user_token";
const adminToken = "node-test-admin-token-0123456789";
const dir = mkdtempSync(join(tmpdir(), "tessaron-cloud-user-"));
const children = [];

// A relay program in its own data directory, and the port it listens on.
function startRelay(name, env) {
  const child = spawn(program, [], {
    stdio: ["ignore", "pipe", "inherit"],
    env: {
      PATH: process.env.PATH,
      HOME: dir,
      RELAY_HOST: "127.0.0.1",
      RELAY_PORT: "0",
      RELAY_ENVIRONMENT: "development",
      RELAY_DATABASE_PATH: join(dir, `${name}.sqlite3`),
      RELAY_DATABASE_ENV_FILE: join(dir, "no-database.env"),
      RELAY_BOOTSTRAP_VENDOR_TOKEN: token,
      ...env,
    },
  });
  children.push(child);
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const m = /^tessaron-relay listening on http:\/\/127\.0\.0\.1:(\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`relay exited with ${code}`)));
  });
}

// The provider the second relay calls: each chat call plays the next
// script's blocks as an event stream, then ends it or breaks the
// connection off.
const scripts = [];
const provider = http.createServer((request, response) => {
  request.resume();
  request.on("end", () => {
    const script = scripts.shift() ?? { blocks: [] };
    response.writeHead(200, { "Content-Type": "text/event-stream" });
    for (const block of script.blocks) response.write(block);
    if (script.breakOff) response.socket.end();
    else response.end();
  });
});

const characters = (text) => [...text].length;

try {
  const port = await startRelay("relay", {
    RELAY_FAKE_UPSTREAM: "true",
    // Small enough for one call to ask past it, large enough for the rest.
    RELAY_DEFAULT_DAILY_TOKEN_BUDGET: "5000",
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
  // The counts the call was billed (the fake upstream's), not the length of
  // the answer.
  const { prompt_tokens, completion_tokens, total_tokens } = whole.usage;
  assert.deepEqual(Object.keys(whole.usage), ["prompt_tokens", "completion_tokens", "total_tokens"]);
  assert.ok(prompt_tokens > 0 && completion_tokens > 0, JSON.stringify(whole.usage));
  assert.equal(total_tokens, prompt_tokens + completion_tokens);
  assert.notEqual(total_tokens, characters(text));
  assert.equal(whole.secure_relay.distribution_response, "direct_gateway");
  // The id the client reads is the call's the relay sealed for it.
  assert.equal(whole._request_id, whole.id);
  assert.match(whole.id, /^req_[0-9a-f]{32}$/);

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

  // Asked for, the usage chunk closes the stream: the same call is billed
  // the same counts.
  const counted = [];
  for await (const chunk of await client.chat.completions.create({
    model: "deepseek-v4-flash",
    messages: [{ role: "developer", content: "be brief" }, { role: "user", content: "你好" }],
    max_tokens: "64",
    stream: true,
    stream_options: { include_usage: true },
  })) counted.push(chunk);
  assert.deepEqual(counted.at(-1).choices, []);
  assert.deepEqual(counted.at(-1).usage, whole.usage);

  // A stop sequence ends the answer before it; what a plain text choice
  // cannot honour is refused by name.
  const stopped = await client.chat.completions.create({
    model: "deepseek-v4-flash", messages: [{ role: "user", content: "你好" }], stop: ["。"],
  });
  assert.equal(stopped.choices[0].message.content, "[fake:deepseek-v4-flash] 已完成安全调用");
  await assert.rejects(
    client.chat.completions.create({ model: "deepseek-v4-flash", messages: [{ role: "user", content: "你好" }], n: 2 }),
    (error) => error instanceof OpenAI.BadRequestError && error.param === "n");

  // The stream helper rebuilds the message from the deltas and refuses a
  // stream whose first delta names no role.
  const final = await client.chat.completions
    .stream({ model: "deepseek-v4-flash", messages: [{ role: "user", content: "你好" }] })
    .finalChatCompletion();
  assert.equal(final.choices[0].message.role, "assistant");
  assert.ok(final.choices[0].message.content.startsWith("[fake:deepseek-v4-flash]"),
    final.choices[0].message.content);
  assert.equal(final.choices[0].finish_reason, "stop");

  const models = await client.models.list();
  assert.deepEqual(models.data.map((m) => [m.id, m.owned_by]), [
    ["secure-deepseek-v4-flash", "tessaron-cloud-user"],
  ]);
  await assertModelsAndUnknownPaths(client);

  // Each refusal as the relay sends it, then as the client reports it.
  const chat = (extra = {}) => ({ model: "deepseek-v4-flash", messages: [{ role: "user", content: "x" }], ...extra });
  const refusals = [
    { name: "an unknown account key", key: "sat_unknown", path: "/v1/chat/completions", body: chat(), status: 401, type: "authentication_error", code: "invalid_api_key" },
    { name: "an unknown account key on the user path", key: "sat_unknown", path: "/v1/user/chat/completions", body: chat(), status: 401, type: "authentication_error", code: "invalid_api_key" },
    { name: "an unknown key on the user model list", key: "sat_unknown", path: "/v1/user/models", status: 401, type: "authentication_error", code: "invalid_api_key" },
    { name: "a key that is neither an account's nor a channel's", key: "not-a-known-key", path: "/v1/models", status: 401, type: "authentication_error", code: "invalid_api_key" },
    // Where an OpenAI client lands with the key it had: the text names the
    // keys this path takes.
    { name: "an OpenAI key on the shared chat path", key: "sk-proj-not-ours", path: "/v1/chat/completions", body: chat(), status: 401, type: "authentication_error", code: "invalid_api_key",
      detail: "invalid channel credential: expected an account key or a channel key" },
    { name: "the same on the distribution path", key: "not-a-known-key", path: "/v1/distribution/chat/completions", body: chat(), status: 401, type: "authentication_error", code: "invalid_api_key",
      detail: "invalid channel credential" },
    { name: "an own-key model never configured", key: token, path: "/v1/chat/completions", body: chat({ model: "byok-unknown-model" }), status: 409, type: "invalid_request_error", code: null },
    { name: "a call past the daily token budget", key: token, path: "/v1/chat/completions", body: chat({ max_tokens: 6000 }), status: 403, type: "permission_error", code: null },
  ];
  for (const refusal of refusals) {
    const raw = await fetch(`http://127.0.0.1:${port}${refusal.path}`, {
      method: refusal.body ? "POST" : "GET",
      headers: { Authorization: `Bearer ${refusal.key}`, "Content-Type": "application/json" },
      body: refusal.body ? JSON.stringify(refusal.body) : undefined,
    });
    assert.equal(raw.status, refusal.status, refusal.name);
    const body = await raw.json();
    assert.equal(Object.keys(body)[0], "detail", refusal.name);
    assert.equal(typeof body.detail, "string", refusal.name);
    if (refusal.detail) assert.equal(body.detail, refusal.detail, refusal.name);
    const caller = new OpenAI({ baseURL: `http://127.0.0.1:${port}`, apiKey: refusal.key, maxRetries: 0 });
    const call = refusal.body ? caller.post(refusal.path, { body: refusal.body }) : caller.get(refusal.path);
    await assert.rejects(call, (error) => {
      assert.ok(error instanceof OpenAI.APIError, refusal.name);
      assert.equal(error.status, refusal.status, refusal.name);
      assert.equal(error.message, `${refusal.status} ${body.detail}`, refusal.name);
      assert.equal(error.type, refusal.type, refusal.name);
      assert.equal(error.code, refusal.code, refusal.name);
      return true;
    });
  }

  // The failure lockout as the client meets it: 429 with the seconds to wait.
  const guesser = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: "sat_guessed", maxRetries: 0 });
  let limited = null;
  for (let i = 0; i < 25 && !limited; i += 1) {
    try {
      await guesser.models.list();
    } catch (error) {
      if (error.status === 429) limited = error;
    }
  }
  assert.ok(limited, "the lockout answered 429");
  assert.equal(limited.message, "429 authentication failure rate limit exceeded");
  assert.equal(limited.type, "rate_limit_error");
  assert.equal(limited.code, "rate_limit_exceeded");
  const wait = Number(limited.headers.get("retry-after"));
  assert.ok(Number.isInteger(wait) && wait >= 1 && wait <= 61, `Retry-After ${limited.headers.get("retry-after")}`);

  // A relay over a real provider: the model priced and the account given
  // credit by the operator, as a deployment does.
  await new Promise((resolve) => provider.listen(0, "127.0.0.1", resolve));
  const realPort = await startRelay("real-upstream", {
    RELAY_FAKE_UPSTREAM: "false",
    RELAY_UPSTREAM_BASE_URL: `http://127.0.0.1:${provider.address().port}/v1`,
    RELAY_UPSTREAM_API_KEY: "sk-node-test-provider",
    RELAY_ADMIN_TOKEN: adminToken,
  });
  const operate = async (path, body) => {
    const answer = await fetch(`http://127.0.0.1:${realPort}${path}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${adminToken}`, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    assert.equal(answer.status, 200, `${path}: ${await answer.text()}`);
  };
  await operate("/v1/admin/billing/prices", {
    model_alias: "deepseek-v4-flash",
    input_price_micros_per_million: 1000000,
    output_price_micros_per_million: 2000000,
    source: "node test",
  });
  await operate("/v1/admin/accounts/demo-tenant/credit/actions", {
    action: "grant",
    amount_micros: 10000000,
    idempotency_key: "node-test-credit-grant",
    reason: "node test",
  });
  const real = new OpenAI({ baseURL: `http://127.0.0.1:${realPort}/v1`, apiKey: token, maxRetries: 0 });

  // A stream is an answer only once its provider ended it ([DONE] or a
  // finish reason); a cut or failed one reaches the client as the error it
  // raises, after the text that did come, and never with the provider's
  // own words.
  const event = (choice) => `data: ${JSON.stringify({ id: "chatcmpl-node", object: "chat.completion.chunk", choices: [{ index: 0, ...choice }] })}\n\n`;
  const delta = (content) => event({ delta: { content }, finish_reason: null });
  const finished = event({ delta: {}, finish_reason: "stop" });
  const providerError = `data: ${JSON.stringify({ error: { message: "the provider's own words", type: "server_error", code: "server_error" } })}\n\n`;
  const done = "data: [DONE]\n\n";
  const shapes = [
    { name: "a stream its provider ended", blocks: [delta("he"), delta("llo"), finished, done], text: "hello" },
    { name: "a finish reason, then the provider breaks off", blocks: [delta("he"), delta("llo"), finished], breakOff: true, text: "hello" },
    { name: "a stream that stops mid-text", blocks: [delta("he"), delta("llo")], text: "hello", code: "upstream_stream_network_error" },
    { name: "a provider that breaks off mid-text", blocks: [delta("he")], breakOff: true, text: "he", code: "upstream_stream_network_error" },
    { name: "an error event mid-stream", blocks: [delta("he"), providerError, delta("llo"), done], text: "he", code: "upstream_stream_processing_failed" },
  ];
  for (const shape of shapes) {
    scripts.push(shape);
    const stream = await real.chat.completions.create({
      model: "deepseek-v4-flash", messages: [{ role: "user", content: "你好" }], stream: true,
    });
    let text = "";
    let finishReason = null;
    const read = (async () => {
      for await (const chunk of stream) {
        text += chunk.choices[0]?.delta?.content ?? "";
        finishReason = chunk.choices[0]?.finish_reason ?? finishReason;
      }
    })();
    if (shape.code) {
      await assert.rejects(read, (error) => {
        assert.ok(error instanceof OpenAI.APIError, `${shape.name}: ${error}`);
        assert.equal(error.code, shape.code, shape.name);
        assert.equal(error.type, "upstream_stream_error", shape.name);
        assert.ok(!error.message.includes("own words"), error.message);
        return true;
      });
    } else {
      await read;
      assert.equal(finishReason, "stop", shape.name);
    }
    assert.equal(text, shape.text, shape.name);
  }
  // The stream helper rebuilds no message out of a cut stream.
  scripts.push({ blocks: [delta("he"), delta("llo")] });
  await assert.rejects(
    real.chat.completions.stream({ model: "deepseek-v4-flash", messages: [{ role: "user", content: "你好" }] }).finalChatCompletion(),
    (error) => error instanceof OpenAI.APIError && error.code === "upstream_stream_network_error");
} finally {
  for (const child of children) {
    child.kill("SIGTERM");
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once("exit", resolve)));
  }
  provider.closeAllConnections();
  provider.close();
  rmSync(dir, { recursive: true, force: true });
}
