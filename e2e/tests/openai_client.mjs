// The official OpenAI client for Node against a running connector: one
// whole call, one streamed and one through the client's stream helper, which
// rebuilds the message from the deltas. Prints each answer as a JSON line,
// with the call's id and the token counts the client was given.
// Usage: node openai_client.mjs <connector base URL>

import OpenAI from "openai";

const baseURL = process.argv[2];
if (!baseURL) throw new Error("usage: openai_client.mjs <connector base URL>");
const client = new OpenAI({ baseURL, apiKey: "not-needed-without-a-local-key", maxRetries: 0 });

const whole = await client.chat.completions.create({
  model: "deepseek-v4-flash",
  messages: [{ role: "user", content: "hello from the openai client" }],
});
console.log(JSON.stringify({ form: "whole", text: whole.choices[0].message.content, id: whole.id, usage: whole.usage }));

const stream = await client.chat.completions.create({
  model: "deepseek-v4-flash",
  messages: [{ role: "user", content: "hello from the openai client" }],
  stream: true,
  stream_options: { include_usage: true },
});
let text = "";
let finish = null;
let id = null;
let usage = null;
for await (const chunk of stream) {
  id = chunk.id;
  if (chunk.usage) usage = chunk.usage;
  const choice = chunk.choices[0];
  if (choice?.delta?.content) text += choice.delta.content;
  if (choice?.finish_reason) finish = choice.finish_reason;
}
console.log(JSON.stringify({ form: "stream", text, finish, id, usage }));

const final = await client.chat.completions
  .stream({ model: "deepseek-v4-flash", messages: [{ role: "user", content: "hello from the stream helper" }] })
  .finalChatCompletion();
const choice = final.choices[0];
console.log(JSON.stringify({ form: "helper", text: choice.message.content, finish: choice.finish_reason, role: choice.message.role }));
