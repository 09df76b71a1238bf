// The official OpenAI client for JavaScript, loaded by a page on a local
// origin in headless Chromium, calls a real connector (the chat fixture: the
// sealed fake relay behind it, or the fake provider): the browser's preflight
// must admit the headers the client sends, and the answers must let the page
// read what the client reads (the request id, a refusal's wait, the limits).
//
//   node connector/tests/web/browser_client.test.mjs build/dev/connector/connector_chat_fixture
//
// CHROMIUM overrides /usr/bin/chromium.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../../..');
const fixture = process.argv[2] || path.join(repoRoot, 'build/dev/connector/connector_chat_fixture');
const clientDir = path.join(repoRoot, 'node_modules/openai');

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const EXPECTED_SEALED = `Sealed hello from the fake relay, 你好！ ${'.'.repeat(120)}`;

// The page and the client's own module files, from a local origin other
// than the connector's.
const PAGE = `<!doctype html><meta charset="utf-8"><title>tool page</title><link rel="icon" href="data:,">
<script type="module">
import OpenAI from '/openai/index.mjs';
window.clientFor = (baseURL) => new OpenAI({ baseURL, apiKey: 'not-needed', dangerouslyAllowBrowser: true, maxRetries: 0 });
window.whole = async (baseURL) => {
  const { data, request_id } = await clientFor(baseURL).chat.completions
    .create({ model: 'deepseek-v4-flash', messages: [{ role: 'user', content: 'hello' }] }).withResponse();
  return { text: data.choices[0].message.content, id: data.id, requestId: request_id };
};
window.streamed = async (baseURL) => {
  const { data, request_id } = await clientFor(baseURL).chat.completions
    .create({ model: 'deepseek-v4-flash', messages: [{ role: 'user', content: 'hello' }], stream: true }).withResponse();
  let text = '';
  for await (const chunk of data) text += chunk.choices[0]?.delta?.content ?? '';
  return { text, requestId: request_id };
};
window.helper = async (baseURL) => {
  const final = await clientFor(baseURL).chat.completions
    .stream({ model: 'deepseek-v4-flash', messages: [{ role: 'user', content: 'hello' }] }).finalChatCompletion();
  return { text: final.choices[0].message.content };
};
window.refused = async (baseURL) => {
  try {
    await clientFor(baseURL).chat.completions.create({ model: 'deepseek-v4-flash', messages: [{ role: 'user', content: 'hello' }] });
    return { refused: false };
  } catch (error) {
    return {
      name: error.constructor.name, status: error.status, message: error.message, code: error.code ?? null,
      requestId: error.requestID ?? null, retryAfter: error.headers?.get('retry-after') ?? null,
      remaining: error.headers?.get('x-ratelimit-remaining-requests') ?? null,
    };
  }
};
window.ready = true;
</script>`;

const pageServer = http.createServer((request, response) => {
  const url = new URL(request.url, 'http://page');
  if (url.pathname === '/') {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(PAGE);
    return;
  }
  const file = path.normalize(path.join(clientDir, url.pathname.replace(/^\/openai\//, '')));
  if (!url.pathname.startsWith('/openai/') || !file.startsWith(clientDir) || !fs.existsSync(file)) {
    response.writeHead(404);
    response.end();
    return;
  }
  response.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8' });
  response.end(fs.readFileSync(file));
});

let browser;
let pageOrigin;

before(async () => {
  await new Promise((resolve) => pageServer.listen(0, '127.0.0.1', resolve));
  // "localhost", so the page's origin is a local one of another host than
  // the connector's 127.0.0.1: every call of the client is cross-origin.
  pageOrigin = `http://localhost:${pageServer.address().port}`;
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS,
  });
});

after(async () => {
  if (browser) await browser.close();
  await new Promise((resolve) => pageServer.close(resolve));
});

async function withConnector(scenario, body) {
  const child = spawn(fixture, scenario ? [scenario] : [], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    const port = await new Promise((resolve, reject) => {
      createInterface({ input: child.stdout }).on('line', (line) => {
        const m = /^PORT (\d+)$/.exec(line);
        if (m) resolve(Number(m[1]));
      });
      child.on('exit', (code) => reject(new Error(`fixture exited with ${code}`)));
    });
    await body(`http://127.0.0.1:${port}/v1`);
  } finally {
    child.stdin.end();
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
  }
}

async function openPage(t) {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => { if (message.type() === 'error') problems.push(message.text()); });
  page.on('pageerror', (error) => problems.push(String(error)));
  await page.goto(`${pageOrigin}/`);
  await page.waitForFunction(() => window.ready === true);
  return { page, problems };
}

test('a page on a local origin calls the sealed road with the client: whole, streamed and through its helper', async (t) => {
  await withConnector(null, async (baseURL) => {
    const { page, problems } = await openPage(t);
    const whole = await page.evaluate((url) => window.whole(url), baseURL);
    assert.equal(whole.text, EXPECTED_SEALED);
    assert.match(whole.requestId ?? '', /^req_/, 'the request id can be read');
    assert.equal(whole.requestId, whole.id);
    const streamed = await page.evaluate((url) => window.streamed(url), baseURL);
    assert.equal(streamed.text, EXPECTED_SEALED);
    assert.match(streamed.requestId ?? '', /^req_/);
    assert.equal((await page.evaluate((url) => window.helper(url), baseURL)).text, EXPECTED_SEALED);
    assert.deepEqual(problems, [], 'no refused preflight or read');
  });
});

test('the provider\'s rate limit reaches the page as the client reports it, with its wait', async (t) => {
  await withConnector('provider-limits', async (baseURL) => {
    const { page } = await openPage(t);
    const error = await page.evaluate((url) => window.refused(url), baseURL);
    assert.deepEqual(error, {
      name: 'RateLimitError', status: 429, message: '429 Rate limit reached for requests', code: 'rate_limit_exceeded',
      requestId: error.requestId, retryAfter: '20', remaining: '0',
    });
    assert.match(error.requestId ?? '', /^req_local_/);
  });
});
