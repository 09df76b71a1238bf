// Checks that the official OpenAI client for Node makes against any of our
// OpenAI base URLs (the connector's, the relay's), shared by the programs
// that drive it.

import assert from "node:assert/strict";
import OpenAI from "openai";

// models.retrieve reads each model of the list as the list has it; a model
// or an API the server does not have is a not-found the client can branch
// on by type and code.
export async function assertModelsAndUnknownPaths(client) {
  const { data } = await client.models.list();
  assert.ok(data.length > 0);
  for (const model of data) assert.deepEqual(await client.models.retrieve(model.id), model);
  const notFound = [
    ["an unknown model", () => client.models.retrieve("secure-no-such-model"), "model not found", "model_not_found"],
    ["embeddings", () => client.embeddings.create({ model: data[0].id, input: "x" }), "Not Found", null],
    ["responses", () => client.responses.create({ model: data[0].id, input: "x" }), "Not Found", null],
  ];
  for (const [name, call, message, code] of notFound) {
    await assert.rejects(call, (error) => {
      assert.ok(error instanceof OpenAI.NotFoundError, name);
      assert.equal(error.message, `404 ${message}`, name);
      assert.equal(error.type, "not_found_error", name);
      assert.equal(error.code, code, name);
      return true;
    });
  }
}
