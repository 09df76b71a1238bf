// The official OpenAI client for Node calls a real connector: through the
// sealed road (with a channel key and with a portal session only) and the
// own-provider road, whole, streamed and through the client's stream helper,
// with the billed token counts, stop sequences and the parameters the sealed
// road refuses, one model of the list, and into each road's main refusals,
// whose text, type and code the client must show, whole and streamed, and
// streams that fail after they began, which the client must raise on.
// Usage: node openai_client.test.mjs <chat fixture program>

import { spawn } from "node:child_process";
import assert from "node:assert/strict";
import { createInterface } from "node:readline";
import OpenAI from "openai";
import { assertModelsAndUnknownPaths } from "../../../test_support/openai_client_checks.mjs";

const fixture = process.argv[2];
if (!fixture) throw new Error("usage: openai_client.test.mjs <chat fixture program>");

async function withConnector(scenario, body) {
  const child = spawn(fixture, scenario ? [scenario] : [], { stdio: ["pipe", "pipe", "inherit"] });
  try {
    const port = await new Promise((resolve, reject) => {
      const lines = createInterface({ input: child.stdout });
      lines.on("line", (line) => {
        const m = /^PORT (\d+)$/.exec(line);
        if (m) resolve(Number(m[1]));
      });
      child.on("exit", (code) => reject(new Error(`fixture exited with ${code}`)));
    });
    const baseURL = `http://127.0.0.1:${port}/v1`;
    const client = new OpenAI({ baseURL, apiKey: "not-needed-without-a-local-key", maxRetries: 0 });
    await body(client, baseURL);
  } finally {
    child.stdin.end();
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once("exit", resolve)));
  }
}

const expectedSealed = "Sealed hello from the fake relay, 你好！ " + ".".repeat(120);
const billed = { prompt_tokens: 12, completion_tokens: 36, total_tokens: 48 };

// Every chunk of a stream, in order.
async function chunksOf(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return chunks;
}
const textOf = (chunks) => chunks.map((chunk) => chunk.choices[0]?.delta?.content ?? "").join("");

// The stream helper rebuilds the whole answer from the deltas and refuses a
// stream whose first delta names no role.
async function assertStreamHelper(client, model, expectedText) {
  const final = await client.chat.completions
    .stream({ model, messages: [{ role: "user", content: "hello" }] })
    .finalChatCompletion();
  assert.equal(final.choices[0].message.role, "assistant");
  assert.equal(final.choices[0].message.content, expectedText);
  assert.equal(final.choices[0].finish_reason, "stop");
}

await withConnector(null, async (client) => {
  const whole = await client.chat.completions.create({
    model: "deepseek-v4-flash",
    messages: [{ role: "developer", content: "be brief" }, { role: "user", content: "hello" }],
  });
  assert.equal(whole.choices[0].message.content, expectedSealed);
  assert.equal(whole.model, "secure-deepseek-v4-flash");
  // The id the client reads is the sealed call's, which the answer names too.
  assert.equal(whole._request_id, whole.id);
  assert.match(whole.id, /^req_/);

  const { data: stream, request_id: streamId } = await client.chat.completions.create({
    model: "deepseek-v4-flash",
    messages: [{ role: "user", content: "hello" }],
    stream: true,
  }).withResponse();
  assert.match(streamId, /^req_/);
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

  await assertStreamHelper(client, "deepseek-v4-flash", expectedSealed);

  // The counts the relay billed, whole and as the chunk that closes a
  // stream that asked for them.
  assert.deepEqual(whole.usage, billed);
  const counted = await chunksOf(await client.chat.completions.create({
    model: "deepseek-v4-flash",
    messages: [{ role: "user", content: "hello" }],
    stream: true,
    stream_options: { include_usage: true },
  }));
  assert.equal(textOf(counted), expectedSealed);
  assert.deepEqual(counted.at(-1).choices, []);
  assert.deepEqual(counted.at(-1).usage, billed);
  assert.equal(counted.at(-2).choices[0].finish_reason, "stop");

  // Stop sequences end the answer before them, whole and streamed.
  const stop = "你好";
  const stopped = await client.chat.completions.create({
    model: "deepseek-v4-flash", messages: [{ role: "user", content: "hello" }], stop,
  });
  assert.equal(stopped.choices[0].message.content, "Sealed hello from the fake relay, ");
  assert.equal(stopped.choices[0].finish_reason, "stop");
  const stoppedStream = await chunksOf(await client.chat.completions.create({
    model: "deepseek-v4-flash", messages: [{ role: "user", content: "hello" }], stop: [stop], stream: true,
  }));
  assert.equal(textOf(stoppedStream), "Sealed hello from the fake relay, ");

  // What one sealed plain-text choice cannot honour is refused by name.
  const tools = [{ type: "function", function: { name: "lookup", parameters: { type: "object", properties: {} } } }];
  const unanswerable = [
    ["two choices", { n: 2 }, "n"],
    ["a JSON answer", { response_format: { type: "json_object" } }, "response_format"],
    ["a required tool", { tools, tool_choice: "required" }, "tool_choice"],
    ["a named function", { tools, tool_choice: { type: "function", function: { name: "lookup" } } }, "tool_choice"],
  ];
  for (const [name, extra, param] of unanswerable) {
    for (const stream of [false, true]) {
      await assert.rejects(
        client.chat.completions.create({ model: "deepseek-v4-flash", messages: [{ role: "user", content: "hello" }], stream, ...extra }),
        (error) => {
          assert.ok(error instanceof OpenAI.BadRequestError, name);
          assert.equal(error.param, param, name);
          assert.equal(error.type, "invalid_request_error", name);
          return true;
        });
    }
  }
  const withTools = await client.chat.completions.create({
    model: "deepseek-v4-flash", messages: [{ role: "user", content: "hello" }], tools, tool_choice: "auto",
  });
  assert.equal(withTools.choices[0].message.content, expectedSealed);

  await assertModelsAndUnknownPaths(client);
  // The list is an answer of the connector's own: it names one too.
  const { request_id: listId } = await client.models.list().withResponse();
  assert.match(listId ?? "", /^req_/);
});

await withConnector("portal", async (client) => {
  await assertStreamHelper(client, "deepseek-v4-flash", expectedSealed);
});

// A relay that names no counts: the client is given none, not a made-up 0.
await withConnector("older-relay", async (client) => {
  const whole = await client.chat.completions.create({
    model: "deepseek-v4-flash", messages: [{ role: "user", content: "hello" }],
  });
  assert.equal(whole.choices[0].message.content, expectedSealed);
  assert.equal(whole.usage, undefined);
  const chunks = await chunksOf(await client.chat.completions.create({
    model: "deepseek-v4-flash", messages: [{ role: "user", content: "hello" }], stream: true,
    stream_options: { include_usage: true },
  }));
  assert.equal(textOf(chunks), expectedSealed);
  assert.ok(chunks.every((chunk) => chunk.usage == null && chunk.choices.length === 1));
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

  await assertModelsAndUnknownPaths(client);
});

// Each refusal as the connector sends it, then as the client reports it.
const refusals = [
  { name: "a wrong local key on the model list", scenario: "local-key", call: "models", status: 401, type: "authentication_error", code: "invalid_api_key" },
  { name: "a wrong local key on a chat call", scenario: "local-key", call: "chat", status: 401, type: "authentication_error", code: "invalid_api_key" },
  { name: "not signed in", scenario: "signed-out", call: "chat", status: 503, type: "server_error", code: null },
  { name: "the relay down", scenario: "relay-down", call: "chat", status: 502, type: "server_error", code: null },
  { name: "a model the relay has no route for", scenario: "relay-refuses", call: "chat", status: 404, type: "not_found_error", code: null },
  { name: "no credit at the relay", scenario: "relay-no-credit", call: "chat", status: 402, type: "insufficient_quota", code: "insufficient_quota" },
  { name: "the relay's chat rate limit", scenario: "relay-limits", call: "chat", status: 429, type: "rate_limit_error", code: "rate_limit_exceeded",
    headers: { "retry-after": "17" } },
  // The provider's own words and code reach the client; the detail keeps
  // the summary.
  { name: "a provider key the provider refuses", scenario: "provider-refuses", call: "chat", status: 401, type: "authentication_error", code: "invalid_api_key",
    message: "Incorrect API key provided" },
  { name: "the provider's rate limit", scenario: "provider-limits", call: "chat", status: 429, type: "rate_limit_error", code: "rate_limit_exceeded",
    message: "Rate limit reached for requests", headers: { "retry-after": "20", "x-ratelimit-remaining-requests": "0" } },
  { name: "the provider's own failure", scenario: "provider-fails", call: "chat", status: 500, type: "server_error", code: "server_error",
    message: "The server had an error" },
];
for (const refusal of refusals) {
  await withConnector(refusal.scenario, async (client, baseURL) => {
    const call = refusal.call === "models"
      ? () => client.models.list()
      : () => client.chat.completions.create({ model: "deepseek-v4-flash", messages: [{ role: "user", content: "hello" }] });
    const raw = refusal.call === "models"
      ? await fetch(`${baseURL}/models`, { headers: { Authorization: "Bearer not-needed-without-a-local-key" } })
      : await fetch(`${baseURL}/chat/completions`, {
          method: "POST",
          headers: { Authorization: "Bearer not-needed-without-a-local-key", "Content-Type": "application/json" },
          body: JSON.stringify({ model: "deepseek-v4-flash", messages: [{ role: "user", content: "hello" }] }),
        });
    assert.equal(raw.status, refusal.status, refusal.name);
    const body = await raw.json();
    assert.equal(Object.keys(body)[0], "detail", refusal.name);
    assert.equal(typeof body.detail, "string", refusal.name);
    for (const [name, value] of Object.entries(refusal.headers ?? {})) {
      assert.equal(raw.headers.get(name), value, `${refusal.name}: ${name}`);
    }
    await assert.rejects(call, (error) => {
      assert.ok(error instanceof OpenAI.APIError, refusal.name);
      assert.equal(error.status, refusal.status, refusal.name);
      assert.equal(error.message, `${refusal.status} ${refusal.message ?? body.detail}`, refusal.name);
      assert.equal(error.type, refusal.type, refusal.name);
      assert.equal(error.code, refusal.code, refusal.name);
      for (const [name, value] of Object.entries(refusal.headers ?? {})) {
        assert.equal(error.headers.get(name), value, `${refusal.name}: ${name} as the client reads it`);
      }
      // Every refusal names a request, as OpenAI's own answers do: the call's
      // id once it had one, else the connector's for that answer.
      assert.match(error.requestID ?? "", /^req_/, `${refusal.name}: the request's id`);
      return true;
    });
    if (refusal.call !== "chat") return;
    // Refused before any answer text, a stream is refused the same way: the
    // client raises instead of showing the refusal as a reply.
    const request = { model: "deepseek-v4-flash", messages: [{ role: "user", content: "hello" }] };
    const streamed = [
      ["iterated", async () => chunksOf(await client.chat.completions.create({ ...request, stream: true }))],
      ["through the stream helper", () => client.chat.completions.stream(request).finalChatCompletion()],
    ];
    for (const [how, call] of streamed) {
      await assert.rejects(call, (error) => {
        assert.ok(error instanceof OpenAI.APIError, `${refusal.name}, ${how}: ${error}`);
        assert.equal(error.status, refusal.status, `${refusal.name}, ${how}`);
        assert.equal(error.type, refusal.type, `${refusal.name}, ${how}`);
        assert.equal(error.code, refusal.code, `${refusal.name}, ${how}`);
        for (const [name, value] of Object.entries(refusal.headers ?? {})) {
          assert.equal(error.headers.get(name), value, `${refusal.name}, ${how}: ${name}`);
        }
        return true;
      });
    }
  });
}

// A stream that fails once it began ends with an error event, never with
// [DONE]: the client raises with the connector's words instead of handing
// back the text so far as the whole answer. A cut transfer or a stream that
// merely ends it would take for a complete answer.
const relayCut = "请求失败：本地连接器未能完成安全响应处理";
const providerCut = "请求失败：模型厂商流式连接中断";
const failedStreams = [
  { name: "the relay's stream broken off after text", scenario: "relay-cuts", message: relayCut, text: true },
  { name: "the provider's stream broken off after events", scenario: "provider-cuts", message: providerCut, text: true },
  // The event must not be glued to the provider's half line.
  { name: "the provider's stream broken off inside its first line", scenario: "provider-cuts-first-line", message: providerCut, text: false },
  { name: "the provider's stream ended without [DONE]", scenario: "provider-no-done", message: providerCut, text: true },
];
for (const failed of failedStreams) {
  await withConnector(failed.scenario, async (client) => {
    const request = { model: "deepseek-v4-flash", messages: [{ role: "user", content: "hello" }] };
    const raisesTheFailure = (how) => (error) => {
      assert.ok(error instanceof OpenAI.APIError, `${failed.name}, ${how}: ${error}`);
      assert.equal(error.message, failed.message, `${failed.name}, ${how}`);
      assert.equal(error.type, "server_error", `${failed.name}, ${how}`);
      assert.equal(error.code, null, `${failed.name}, ${how}`);
      assert.match(error.requestID ?? "", /^req_/, `${failed.name}, ${how}: the call's id`);
      return true;
    };
    let received = "";
    await assert.rejects(async () => {
      for await (const chunk of await client.chat.completions.create({ ...request, stream: true }))
        received += chunk.choices[0]?.delta?.content ?? "";
    }, raisesTheFailure("iterated"));
    assert.equal(received.length > 0, failed.text, `${failed.name}: text before the failure`);
    await assert.rejects(() => client.chat.completions.stream(request).finalChatCompletion(),
      raisesTheFailure("through the stream helper"));
  });
}

console.log("openai client: sealed and own-provider calls, whole, streamed, retrieved, refused and failed, passed");
