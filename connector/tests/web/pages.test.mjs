// The connector's two local pages in headless Chromium, served by the real
// tessaron-connector program against a stand-in relay on loopback.
//
//   TESSARON_CONNECTOR_PROGRAM=build/dev/connector/tessaron-connector \
//     node connector/tests/web/pages.test.mjs
//
// TESSARON_TEST_ARTIFACTS names the directory for the screenshots
// (default: build/dev/test-artifacts); CHROMIUM overrides /usr/bin/chromium.
// The chat route is answered by page.route with scripted event streams: these
// cases test what the page does with an answer, not the road behind it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../../..');
const program = process.env.TESSARON_CONNECTOR_PROGRAM || path.join(repoRoot, 'build/dev/connector/tessaron-connector');
const artifactDir = path.join(
  process.env.TESSARON_TEST_ARTIFACTS || path.join(repoRoot, 'build/dev/test-artifacts'), 'connector-pages');

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const START = Date.parse('2026-03-02T09:00:00Z');
const POLL_MS = 1800;
const DEV_CODE = '246810';
const PHONE = '13800000000';
const INJECTED = '<img src=x onerror="window.__pwned=1">';

// Texts the pages must show, written out here rather than taken from the scripts.
const TEXT = {
  devCode: `本地调试验证码：${DEV_CODE}`,
  explicitUpdate: '登录成功，但云端尚未签发设备凭证。请稍后重试或更新 Tessaron Client。',
  deviceToken: '登录成功，当前设备已可以安全调用模型。',
  ready: '本地服务已就绪',
  copied: (tool) => `${tool} 配置已复制。`,
  toolPicked: (tool) => `${tool} 将连接本机 Tessaron Client。`,
  testDone: (n) => `测试完成，共收到 ${n} 个实时分片。`,
  expired: '用户身份已失效，请退出后重新登录。',
  noProof: '完成一次测试后自动生成证明',
  newKey: '本机工具 Key 已更新：AI 工具从现在起必须使用这个 Key，旧工具配置将不能继续调用。',
};

// ---- the stand-in relay --------------------------------------------------

const relayCalls = [];
const relay = http.createServer((request, response) => {
  let body = '';
  request.on('data', (chunk) => { body += chunk; });
  request.on('end', () => {
    const url = new URL(request.url, 'http://relay');
    relayCalls.push({ method: request.method, path: url.pathname, headers: request.headers, body });
    const json = (status, value) => {
      response.writeHead(status, { 'content-type': 'application/json' });
      response.end(JSON.stringify(value));
    };
    const profile = (account) => ({
      id: 7, role: 'user', email: 'user@example.com', phone: PHONE, display_name: null, status: 'active',
      linked_account_id: account, linked_channel_id: null, created_at: 1, last_login_at: 2,
    });
    switch (`${request.method} ${url.pathname}`) {
      case 'POST /v1/auth/sms/send':
        return json(200, { ok: true, scene: 'login', expires_in_seconds: 300, provider: 'dry_run', dry_run_code: DEV_CODE });
      case 'POST /v1/auth/login/phone': {
        const sent = JSON.parse(body);
        if (sent.code === '000000') return json(200, { session_token: 'tns_other', expires_at: 1, profile: profile('acct_other') });
        if (sent.code !== DEV_CODE) return json(401, { detail: 'invalid sms code' });
        return json(200, {
          session_token: 'tns_main', expires_at: 1, profile: profile('acct_main'), one_time_access_token: 'sat_main',
        });
      }
      case 'POST /v1/auth/logout':
        return json(200, { ok: true });
      case 'GET /v1/portal/user/byok-model':
        return json(200, { configured: false });
      case 'GET /v1/marketplace/models':
        return json(200, {
          models: [
            { code: 'deepseek-v4-flash', name: 'DeepSeek V4 Flash', provider: 'DeepSeek', availability: { selectable: true } },
            { code: 'kimi-k2', name: INJECTED, provider: INJECTED, availability: { selectable: true } },
            { code: 'qwen3', name: 'Qwen 3', provider: 'Alibaba', availability: { selectable: true } },
            { code: 'glm-5', name: 'GLM 5', provider: 'Zhipu', availability: { selectable: true } },
          ],
        });
      default:
        return json(404, { detail: 'Not Found' });
    }
  });
});

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

let connector;
let origin;
let browser;
let connectorLog = '';

before(async () => {
  fs.mkdirSync(artifactDir, { recursive: true });
  await new Promise((resolve) => relay.listen(0, '127.0.0.1', resolve));
  const port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  // No desktop session: the connector's own clipboard answers 503, so the
  // page's fallbacks are what copies.
  const env = { PATH: process.env.PATH, HOME: process.env.HOME || '/tmp' };
  Object.assign(env, {
    SECURE_CONNECTOR_HOST: '127.0.0.1',
    SECURE_CONNECTOR_PORT: String(port),
    SECURE_CONNECTOR_GATEWAY_BASE_URL: `http://127.0.0.1:${relay.address().port}`,
    SECURE_CONNECTOR_TIMEOUT_SECONDS: '5',
  });
  connector = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  connector.stdout.on('data', (d) => { connectorLog += d; });
  connector.stderr.on('data', (d) => { connectorLog += d; });
  const deadline = Date.now() + 15000;
  for (;;) {
    try {
      const answer = await fetch(`${origin}/health`);
      if (answer.ok) break;
    } catch (_) {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`connector did not start: ${connectorLog}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
  });
});

after(async () => {
  if (browser) await browser.close();
  if (connector) connector.kill('SIGKILL');
  await new Promise((resolve) => relay.close(resolve));
});

// A context per case (fresh storage and cookies) and a paused clock; every
// request the page makes is recorded and must stay on the connector's origin.
async function openPage(t, pagePath, { routes = {}, permissions = [], allowConsole = [] } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, permissions });
  t.after(() => context.close());
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    const text = message.text();
    if (message.type() === 'error' && !allowConsole.some((pattern) => pattern.test(text))) problems.push(text);
  });
  page.on('pageerror', (error) => problems.push(String(error)));
  const requests = [];
  context.on('request', (request) => requests.push(request));
  for (const [url, handler] of Object.entries(routes)) await page.route(url, handler);
  await page.clock.install({ time: START });
  await page.clock.pauseAt(START + 1000);
  await page.goto(`${origin}${pagePath}`);
  t.after(() => {
    assert.deepEqual(problems, [], 'no script error or refused load');
    for (const request of requests) assert.ok(request.url().startsWith(`${origin}/`), `same origin only: ${request.url()}`);
  });
  return { page, context, requests };
}

async function eventually(read, predicate, what) {
  const deadline = Date.now() + 8000;
  let value = await read();
  while (!predicate(value)) {
    if (Date.now() > deadline) assert.fail(`${what}: last seen ${JSON.stringify(value)}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
    value = await read();
  }
  return value;
}

const textOf = (page, selector) => () => page.locator(selector).textContent();
const requestsTo = (requests, fragment) => requests.filter((r) => r.url().includes(fragment)).length;

const sse = (events) => events.map((e) => (typeof e === 'string' ? `data: ${e}\n\n` : `data: ${JSON.stringify(e)}\n\n`)).join('');
const chunk = (content, id = 'req_test') => ({
  id, object: 'chat.completion.chunk', created: 1, model: 'secure-deepseek-v4-flash',
  choices: [{ index: 0, delta: content === null ? {} : { content }, finish_reason: content === null ? 'stop' : null }],
});

// A GET answered by the connector itself, with some keys changed once
// `opened` settles; other methods pass through untouched.
const changedGet = (change, opened = Promise.resolve()) => async (route) => {
  if (route.request().method() !== 'GET') return route.continue();
  await opened;
  const response = await route.fetch();
  return route.fulfill({ response, json: { ...(await response.json()), ...change } });
};

const gate = () => {
  let open;
  const opened = new Promise((resolve) => { open = resolve; });
  return { opened, open };
};

// The connector's configuration as the test sets it, with the admin cookie
// any page load hands out.
const adminCookie = async () => (await fetch(`${origin}/login`)).headers.get('set-cookie').split(';')[0];

async function configure(body) {
  const answer = await fetch(`${origin}/config`, {
    method: 'POST', headers: { Cookie: await adminCookie(), 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.equal(answer.status, 200, await answer.clone().text());
  return answer.json();
}

const readConfig = async () => (await fetch(`${origin}/config`)).json();

const buttonsOutsideTheDialog = (page) => page.evaluate(() => Array.from(document.querySelectorAll('button'))
  .filter((b) => !b.closest('dialog')).map((b) => ({ id: b.id || b.textContent, disabled: b.disabled })));

// ---- sign-in page ----------------------------------------------------------

test('sign-in page: development code, 60-second resend count-down, refusal and sign-in', async (t) => {
  const { page } = await openPage(t, '/login', { allowConsole: [/status of 401/] });
  assert.equal(await page.title(), 'Tessaron Client 登录配置');
  assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
  await page.fill('#phone', `  ${PHONE} `);
  await page.click('#sendCode');
  await eventually(textOf(page, '#message'), (v) => v === TEXT.devCode, 'development code shown');
  assert.equal(await page.inputValue('#code'), DEV_CODE);
  assert.equal(await page.textContent('#sendCode'), '60s 后重发');
  assert.ok(await page.isDisabled('#sendCode'));
  await page.screenshot({ path: path.join(artifactDir, 'login.png'), fullPage: true });

  await page.clock.runFor(30_000);
  assert.equal(await page.textContent('#sendCode'), '30s 后重发');
  await page.clock.runFor(29_750);
  assert.equal(await page.textContent('#sendCode'), '1s 后重发');
  assert.ok(await page.isDisabled('#sendCode'));
  await page.clock.runFor(250);
  assert.equal(await page.textContent('#sendCode'), '获取验证码');
  assert.ok(!(await page.isDisabled('#sendCode')));
  const sms = relayCalls.filter((c) => c.path === '/v1/auth/sms/send').at(-1);
  assert.equal(sms.body, JSON.stringify({ phone: PHONE, scene: 'login', role: 'user' }));

  // A wrong code: the relay's detail and status reach the page.
  await page.fill('#code', '999999');
  await page.click('#login');
  await eventually(textOf(page, '#message'), (v) => v === 'invalid sms code', 'relay refusal shown');

  // An account without a device token: shown as a failure, the page stays.
  await page.fill('#code', '000000');
  await page.click('#login');
  await eventually(textOf(page, '#message'), (v) => v === TEXT.explicitUpdate, 'explicit update shown');
  assert.match(await page.getAttribute('#message', 'class'), /bad/);
  await page.clock.runFor(1000);
  assert.equal(new URL(page.url()).pathname, '/login');

  await page.fill('#code', DEV_CODE);
  await page.click('#login');
  await eventually(textOf(page, '#message'), (v) => v === TEXT.deviceToken, 'sign-in message shown');
  assert.equal(new URL(page.url()).pathname, '/login', 'not before 450 ms');
  await page.clock.runFor(450);
  await page.waitForURL(`${origin}/`);
  assert.equal(await page.title(), 'Tessaron Client');
});

// ---- main page -------------------------------------------------------------

test('main page: status, models as text, dialog, and the admin cookie out of reach of script', async (t) => {
  const { page, context } = await openPage(t, '/');
  await eventually(textOf(page, '#statusPill'), (v) => v === TEXT.ready, 'ready pill');
  assert.equal(await page.textContent('#baseUrl'), `${origin}/v1`);
  await eventually(() => page.locator('#testModel option').count(), (n) => n === 4, 'four models listed');
  const options = await page.locator('#testModel option').allTextContents();
  assert.equal(options[0], 'secure-deepseek-v4-flash · DeepSeek · deepseek-v4-flash');
  assert.ok(options.includes(`secure-kimi-k2 · ${INJECTED} · kimi-k2`), 'the injected name is shown as text');
  assert.match(await page.textContent('#modelSummary'), /4 个/);
  await page.click('#showModels');
  assert.equal(await page.textContent('#modelDialogTitle'), '已启用模型');
  assert.equal(await page.textContent('#modelCount'), '共 4 个模型');
  assert.ok((await page.textContent('#modelList')).includes(INJECTED));
  assert.equal(await page.locator('img').count(), 0, 'no element made from a model name');
  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'the injected handler never ran');
  await page.screenshot({ path: path.join(artifactDir, 'main-models.png'), fullPage: true });
  await page.keyboard.press('Escape');

  assert.equal(await page.evaluate(() => document.cookie.includes('tessaron_local_admin')), false);
  const cookie = (await context.cookies()).find((c) => c.name === 'tessaron_local_admin');
  assert.ok(cookie, 'the page got the admin cookie');
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  await page.screenshot({ path: path.join(artifactDir, 'main.png'), fullPage: true });
});

test('main page: copying leaves the connector as it is, a new key replaces the old one, and copying falls back from the desktop clipboard', async (t) => {
  const posted = [];
  const { page } = await openPage(t, '/', {
    permissions: ['clipboard-read', 'clipboard-write'],
    allowConsole: [/status of 503/],
    routes: {
      '**/desktop/clipboard': (route) => {
        posted.push(route.request().postDataJSON());
        return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' });
      },
    },
  });
  t.after(() => configure({ clear_local_api_key: true }));
  await eventually(textOf(page, '#statusPill'), (v) => v === TEXT.ready, 'ready pill');
  assert.equal(await page.inputValue('#localKey'), '未生成');
  await page.click('#copyConfig');
  await eventually(textOf(page, '#copyStatus'), (v) => v === TEXT.copied('WorkBuddy'), 'copied');
  assert.equal(await page.evaluate(() => localStorage.getItem('tessaron.localKey')), null, 'no key made');
  assert.equal(await page.inputValue('#localKey'), '未生成');
  assert.equal(posted.length, 1);
  assert.equal(posted[0].text, [
    'Tool: WorkBuddy', 'Provider: OpenAI-compatible', `Base URL: ${origin}/v1`, 'API Key: 任意值（本机未启用工具 Key）',
    'Model: secure-deepseek-v4-flash', 'Streaming: enabled',
  ].join('\n'));
  assert.equal((await fetch(`${origin}/v1/models`)).status, 200, 'a tool without a key still gets through');

  // A key only when asked for; the connector takes it.
  page.once('dialog', (dialog) => dialog.accept());
  await page.click('#newKey');
  await eventually(textOf(page, '#copyStatus'), (v) => v === TEXT.newKey, 'key made');
  const key = await page.evaluate(() => localStorage.getItem('tessaron.localKey'));
  assert.match(key, /^slc_[0-9a-f]{36}$/);
  assert.equal(await page.inputValue('#localKey'), key);
  assert.equal((await fetch(`${origin}/v1/models`)).status, 401);
  assert.equal((await fetch(`${origin}/v1/models`, { headers: { Authorization: `Bearer ${key}` } })).status, 200);

  await page.selectOption('#toolPicker', 'Cherry Studio');
  assert.equal(await page.textContent('#copyConfig'), '复制 Cherry Studio 配置');
  assert.equal(await page.textContent('#copyStatus'), TEXT.toolPicked('Cherry Studio'));

  // Without a desktop session the connector answers 503; the browser's
  // clipboard takes over.
  await page.unroute('**/desktop/clipboard');
  await page.click('#copyConfig');
  await eventually(textOf(page, '#copyStatus'), (v) => v === TEXT.copied('Cherry Studio'), 'copied by fallback');
  const clip = await page.evaluate(() => navigator.clipboard.readText());
  assert.ok(clip.startsWith('Tool: Cherry Studio\nProvider: OpenAI-compatible\n'));
  assert.ok(clip.includes(`API Key: ${key}`));

  // A new key replaces the old one at the connector.
  page.once('dialog', (dialog) => dialog.accept());
  await page.click('#newKey');
  await eventually(async () => page.evaluate(() => localStorage.getItem('tessaron.localKey')), (v) => v !== key, 'key changed');
  assert.equal(await page.textContent('#copyStatus'), TEXT.newKey);
  const next = await page.evaluate(() => localStorage.getItem('tessaron.localKey'));
  assert.notEqual(next, key);
  assert.equal((await fetch(`${origin}/v1/models`, { headers: { Authorization: `Bearer ${key}` } })).status, 401);
  assert.equal((await fetch(`${origin}/v1/models`, { headers: { Authorization: `Bearer ${next}` } })).status, 200);
});

test('main page: the test call shows a streamed answer, and a "请求失败：" first event as a failure', async (t) => {
  const answers = [];
  const calls = [];
  const { page } = await openPage(t, '/', {
    allowConsole: [/status of 401/],
    routes: {
      '**/v1/chat/completions': (route) => {
        calls.push({ headers: route.request().headers(), body: route.request().postDataJSON() });
        const next = answers.shift();
        return route.fulfill(next);
      },
    },
  });
  await eventually(textOf(page, '#statusPill'), (v) => v === TEXT.ready, 'ready pill');
  await eventually(() => page.locator('#testModel option').count(), (n) => n === 4, 'models listed');

  answers.push({
    status: 200, contentType: 'text/event-stream',
    body: sse([chunk('你好'), chunk('，世界'), chunk(null), '[DONE]']),
  });
  await page.fill('#testMessage', '打个招呼');
  await page.click('#sendTest');
  await eventually(textOf(page, '#testStatus'), (v) => v === TEXT.testDone(3), 'test finished');
  assert.equal(await page.textContent('#testAnswer'), '你好，世界');
  assert.equal(await page.textContent('#requestState'), 'req_test');
  const sent = calls[0];
  assert.equal(sent.headers['x-tessaron-tool'], 'user');
  assert.equal(sent.headers['x-tessaron-client'], undefined, 'the page\'s own call names no tool');
  assert.equal(sent.headers.authorization, undefined, 'it passes by the admin cookie');
  assert.deepEqual(sent.body, {
    model: 'secure-deepseek-v4-flash', messages: [{ role: 'user', content: '打个招呼' }],
    max_tokens: 1024, temperature: 0.2, stream: true,
  });

  answers.push({
    status: 200, contentType: 'text/event-stream',
    body: sse([chunk('  请求失败：额度不足，请充值'), chunk(null), '[DONE]']),
  });
  await page.click('#sendTest');
  await eventually(textOf(page, '#testStatus'), (v) => v === '请求失败：额度不足，请充值', 'failure shown');
  assert.match(await page.getAttribute('#testStatus', 'class'), /bad/);
  assert.equal(await page.textContent('#testAnswer'), '', 'not shown as an answer');

  answers.push({ status: 401, contentType: 'application/json', body: '{"detail":"invalid account token"}' });
  await page.click('#sendTest');
  await eventually(textOf(page, '#testStatus'), (v) => v === TEXT.expired, 'expired account');

  answers.push({ status: 200, contentType: 'text/event-stream', body: sse([chunk('半'), 'not json']) });
  await page.click('#sendTest');
  await eventually(textOf(page, '#testStatus'), (v) => v === '收到无法解析的流式数据', 'bad stream data');
  assert.equal(await page.textContent('#testAnswer'), '半\n\n流式响应中断：收到无法解析的流式数据');

  answers.push({ status: 200, contentType: 'text/event-stream', body: sse([chunk('未完')]) });
  await page.click('#sendTest');
  await eventually(textOf(page, '#testStatus'), (v) => v === '流式响应在完成前中断，已保留收到的部分回复', 'cut stream');

  answers.push({ status: 200, contentType: 'text/event-stream', body: 'event: error\ndata: {"detail":"upstream busy"}\n\n' });
  await page.click('#sendTest');
  await eventually(textOf(page, '#testStatus'), (v) => v === 'upstream busy', 'error event');
});

test('main page: proof panel, audit paging, and no audit reload away from page 1', async (t) => {
  const record = (i, extra = {}) => ({
    recorded_at: 1772442000 + i, tool: 'user', client_tool: 'WorkBuddy', status: 'decrypted', request_id: `req_${i}`,
    model_alias: 'deepseek-v4-flash', distribution_status_code: 200,
    outbound: { format: 'secure-envelope-v1', request_ciphertext_hash: `abcdefghijklmnopqrstuvwxyz${i}` },
    response: { format: 'secure-chunk-v1', encrypted_response_hash: '0123456789abcdef0123456789', chunk_count: 4 },
    latency_ms: 40 + i, ...extra,
  });
  const total = 14;
  const all = Array.from({ length: total }, (_, i) => record(total - i));
  all[7] = record(7, { model_alias: INJECTED, client_tool: INJECTED, status: INJECTED });
  const metrics = { user_requests: 14, encrypted_outbound_count: 14, native_stream_count: 0, last_latency_ms: 54 };
  const { page, requests } = await openPage(t, '/', {
    routes: {
      '**/debug/exchanges?*': (route) => {
        const url = new URL(route.request().url());
        const size = Number(url.searchParams.get('page_size'));
        const pages = Math.max(1, Math.ceil(total / size));
        const pageNo = Math.min(Math.max(1, Number(url.searchParams.get('page'))), pages);
        const body = {
          ok: true, items: all.slice((pageNo - 1) * size, pageNo * size), metrics,
          pagination: { page: pageNo, page_size: size, total, pages },
        };
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
      },
      '**/debug/last-exchange': (route) => route.fulfill({
        status: 200, contentType: 'application/json',
        body: JSON.stringify({ ok: true, available: true, exchange: record(14), metrics, recent_exchanges: [] }),
      }),
    },
  });
  await eventually(textOf(page, '#proofPill'), (v) => v === '已完成并解密', 'proof pill');
  const cards = await page.locator('#proofCards .card').allTextContents();
  assert.ok(cards.includes('请求 IDreq_14'));
  assert.ok(cards.includes('请求密文哈希abcdefghijklmnopqr...'));
  assert.ok(cards.includes('响应密文哈希0123456789abcdef01...'));
  // The health body's counters (of the real, empty log) may land last; the
  // next poll brings the routed ones back.
  await page.clock.runFor(POLL_MS);
  await eventually(textOf(page, '#metricLatency'), (v) => v === '54ms', 'latency counter');
  assert.equal(await page.textContent('#metricUser'), '14');
  await eventually(textOf(page, '#auditSummary'), (v) => v === '共 14 条本机脱敏记录', 'audit total');
  assert.equal(await page.textContent('#auditPage'), '1 / 3');
  assert.ok(await page.isDisabled('#auditPrev'));
  assert.equal(await page.locator('#auditList details').count(), 6);
  const live = await page.textContent('#liveTraffic');
  assert.equal(live.split('\n').length, 5);
  assert.ok(live.split('\n')[4].includes('已完成并解密 req_14 secure-envelope-v1 54ms'), 'newest last');

  await page.click('#auditNext');
  await eventually(textOf(page, '#auditPage'), (v) => v === '2 / 3', 'page 2');
  const second = page.locator('#auditList details').nth(1);
  assert.ok((await second.locator('summary').textContent()).includes(INJECTED), 'shown as text');
  await second.locator('summary').click();
  await second.locator('button').click();
  assert.equal(await page.textContent('#proofPill'), INJECTED);
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.screenshot({ path: path.join(artifactDir, 'main-audit.png'), fullPage: true });

  const auditFirstPage = () => requestsTo(requests, 'page=1&page_size=6');
  const before = auditFirstPage();
  await page.clock.runFor(POLL_MS * 3);
  await eventually(() => requestsTo(requests, 'page=1&page_size=5'), (n) => n >= 4, 'live traffic polled');
  assert.equal(auditFirstPage(), before, 'page 1 is not reloaded while page 2 is shown');
  assert.equal(await page.textContent('#auditPage'), '2 / 3');

  await page.click('#auditNext');
  await eventually(textOf(page, '#auditPage'), (v) => v === '3 / 3', 'page 3');
  assert.ok(await page.isDisabled('#auditNext'));
  assert.equal(await page.locator('#auditList details').count(), 2);
});

test('main page: the audit list is not pulled back to page 1 while another page is on its way', async (t) => {
  const total = 14;
  const items = Array.from({ length: total }, (_, i) => ({
    recorded_at: 1772442000 + i, client_tool: 'Codex', status: 'decrypted', request_id: `req_${total - i}`, model_alias: 'm',
  }));
  let pageTwo = 'refuse';
  const held = gate();
  const { page, requests } = await openPage(t, '/', {
    allowConsole: [/status of 500/],
    routes: {
      '**/debug/exchanges?*': async (route) => {
        const url = new URL(route.request().url());
        const size = Number(url.searchParams.get('page_size'));
        const pageNo = Number(url.searchParams.get('page'));
        if (size === 6 && pageNo === 2) {
          if (pageTwo === 'refuse') {
            pageTwo = 'hold';
            return route.fulfill({ status: 500, json: { detail: 'busy' } });
          }
          await held.opened;
        }
        const pages = Math.ceil(total / size);
        return route.fulfill({ json: {
          ok: true, items: items.slice((pageNo - 1) * size, pageNo * size), pagination: { page: pageNo, page_size: size, total, pages },
        } });
      },
    },
  });
  await eventually(textOf(page, '#auditPage'), (v) => v === '1 / 3', 'first page');
  const firstPage = () => requestsTo(requests, 'page=1&page_size=6');
  const livePolls = () => requestsTo(requests, 'page=1&page_size=5');

  // A page that failed to load leaves the user on page 1, which polls again.
  const beforeRefusal = firstPage();
  await page.click('#auditNext');
  await eventually(() => requestsTo(requests, 'page=2&page_size=6'), (n) => n === 1, 'page 2 asked');
  // The refusal reaches the page's script a moment after its request is
  // seen, and a poll due before that is skipped as the page waits: let the
  // poll's time pass until the page, back on page 1, polls again.
  await eventually(
    async () => {
      await page.clock.runFor(POLL_MS);
      return firstPage();
    },
    (n) => n > beforeRefusal,
    'page 1 polled after the refusal',
  );
  assert.equal(await page.textContent('#auditPage'), '1 / 3');

  // While page 2 is on its way no poll asks for page 1.
  await page.click('#auditNext');
  await eventually(() => requestsTo(requests, 'page=2&page_size=6'), (n) => n === 2, 'page 2 asked again');
  const beforeHold = firstPage();
  const live = livePolls();
  await page.clock.runFor(POLL_MS * 2);
  await eventually(livePolls, (n) => n >= live + 2, 'the polls ran');
  assert.equal(firstPage(), beforeHold, 'page 1 not asked for while page 2 is on its way');
  held.open();
  await eventually(textOf(page, '#auditPage'), (v) => v === '2 / 3', 'page 2 shown');
  await page.clock.runFor(POLL_MS);
  await eventually(livePolls, (n) => n >= live + 3, 'one more poll');
  assert.equal(await page.textContent('#auditPage'), '2 / 3');
  assert.equal(firstPage(), beforeHold);
});

test('main page: the live traffic poll pauses while the page is hidden', async (t) => {
  const { page, requests } = await openPage(t, '/');
  await eventually(textOf(page, '#statusPill'), (v) => v === TEXT.ready, 'ready pill');
  assert.equal(await page.textContent('#liveTraffic'), '等待本机请求...');
  assert.equal(await page.textContent('#proofPill'), '暂无记录');
  assert.equal(await page.textContent('#proofCards'), `证明${TEXT.noProof}`);
  const live = () => requestsTo(requests, 'page=1&page_size=5');
  const proof = () => requestsTo(requests, '/debug/last-exchange');
  const first = await eventually(live, (n) => n === 1, 'first load');
  await page.clock.runFor(POLL_MS);
  await eventually(live, (n) => n === first + 1, 'one poll');

  const setHidden = (hidden) => page.evaluate((value) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => value });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (value ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  await setHidden(true);
  const proofBefore = proof();
  await page.clock.runFor(POLL_MS * 3);
  await eventually(proof, (n) => n >= proofBefore + 3, 'other polls go on');
  assert.equal(live(), first + 1, 'no live traffic poll while hidden');

  await setHidden(false);
  await page.clock.runFor(POLL_MS);
  await eventually(live, (n) => n === first + 2, 'polling again once visible');
});

test('main page: a start-up failure stays on the pill when /health answers after it', async (t) => {
  let releaseHealth;
  const healthHeld = new Promise((resolve) => { releaseHealth = resolve; });
  const refuse = (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"detail":"列表坏了"}' });
  const { page } = await openPage(t, '/', {
    allowConsole: [/status of 500/],
    routes: {
      '**/v1/models': refuse,
      '**/debug/last-exchange': refuse,
      '**/health': async (route) => {
        await healthHeld;
        const response = await route.fetch();
        const body = await response.json();
        body.distribution_configured = true;
        body.metrics.last_latency_ms = 4242;
        return route.fulfill({ response, json: body });
      },
    },
  });
  // The models loader has failed (its own text is up) while /health is held.
  await eventually(textOf(page, '#modelSummary'), (v) => v === '列表坏了', 'models failed');
  releaseHealth();
  await eventually(textOf(page, '#metricLatency'), (v) => v === '4242ms', 'the late /health was taken in');
  await eventually(textOf(page, '#statusPill'), (v) => v === '本地服务异常', 'failure pill');
  assert.equal(await page.textContent('#topStatus'), '列表坏了');
  await page.clock.runFor(POLL_MS);
  assert.equal(await page.textContent('#statusPill'), '本地服务异常', 'no poll repaints it');
});

// ---- configuration, model choice, failures and streams ----------------------

test('main page: the test call and the copied setup name the model the selector shows', async (t) => {
  // The connector's default is one its model list does not hold; it lands
  // after the list, so the selector keeps showing a listed model.
  const UNLISTED = 'secure-not-in-the-list';
  const modelsShown = gate();
  const healthTaken = gate();
  const chatHeld = gate();
  const applied = [];
  const copied = [];
  const chats = [];
  let configBody;
  const { page } = await openPage(t, '/', {
    routes: {
      '**/health': changedGet({ default_model: UNLISTED, local_base_url: 'http://127.0.0.1:9/from-health' }, modelsShown.opened),
      '**/config': async (route) => {
        if (route.request().method() === 'GET') {
          await healthTaken.opened;
          const response = await route.fetch();
          configBody = { ...(await response.json()), default_model: UNLISTED };
          return route.fulfill({ response, json: configBody });
        }
        // Any change would be recorded here; none is wanted.
        const sent = route.request().postDataJSON();
        applied.push(sent);
        return route.fulfill({ json: { ...configBody, default_model: sent.default_model } });
      },
      '**/desktop/clipboard': (route) => {
        copied.push(route.request().postDataJSON().text);
        return route.fulfill({ json: { ok: true } });
      },
      '**/v1/chat/completions': async (route) => {
        chats.push({ headers: route.request().headers(), body: route.request().postDataJSON() });
        await chatHeld.opened;
        return route.fulfill({ status: 200, contentType: 'text/event-stream', body: sse([chunk('好'), '[DONE]']) });
      },
    },
  });
  await eventually(() => page.locator('#testModel option').count(), (n) => n === 4, 'models listed');
  modelsShown.open();
  await eventually(textOf(page, '#baseUrl'), (v) => v === 'http://127.0.0.1:9/from-health', 'health taken in');
  healthTaken.open();
  await eventually(textOf(page, '#baseUrl'), (v) => v === `${origin}/v1`, 'configuration taken in');
  assert.equal(await page.inputValue('#testModel'), 'secure-deepseek-v4-flash');

  await page.click('#copyConfig');
  await eventually(textOf(page, '#copyStatus'), (v) => v === TEXT.copied('WorkBuddy'), 'copied');
  assert.equal(copied[0].split('\n')[4], 'Model: secure-deepseek-v4-flash', 'the copy names the selected model');

  await page.selectOption('#testModel', 'secure-qwen3');
  await page.selectOption('#toolPicker', 'Cherry Studio');
  await page.click('#copyConfig');
  await eventually(textOf(page, '#copyStatus'), (v) => v === TEXT.copied('Cherry Studio'), 'copied again');
  assert.equal(copied[1].split('\n')[0], 'Tool: Cherry Studio');
  assert.equal(copied[1].split('\n')[4], 'Model: secure-qwen3');

  // While the test call runs every button waits; afterwards the pager
  // follows the page position again.
  await page.click('#sendTest');
  await eventually(async () => chats.length, (n) => n === 1, 'chat sent');
  const during = await buttonsOutsideTheDialog(page);
  assert.deepEqual(during.filter((b) => !b.disabled), [], 'no button usable during the call');
  chatHeld.open();
  await eventually(textOf(page, '#testStatus'), (v) => v === TEXT.testDone(1), 'test finished');
  assert.equal(chats[0].body.model, 'secure-qwen3');
  assert.deepEqual(applied, [], 'neither the copies nor the test told the connector anything');
  // The action ends after its reloads of the proof, audit and live traffic.
  await eventually(async () => (await buttonsOutsideTheDialog(page)).filter((b) => b.disabled).map((b) => b.id),
    (ids) => JSON.stringify(ids) === JSON.stringify(['auditPrev', 'auditNext']), 'only the pager of one page waits');
});

test('main page: a failed call shows the connector\'s detail, else the page\'s own text', async (t) => {
  const cases = [
    { name: 'no answer at all', answer: (route) => route.abort('connectionrefused') },
    { name: 'an answer without a detail',
      answer: (route) => route.fulfill({ status: 502, contentType: 'text/html', body: '<h1>bad gateway</h1>' }) },
    { name: 'an answer with a detail', detail: '<b>系统浏览器暂不可用</b>',
      answer: (route) => route.fulfill({ status: 503, json: { detail: '<b>系统浏览器暂不可用</b>' } }) },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const failPost = (route) => (route.request().method() === 'POST' ? c.answer(route) : route.continue());
      const { page } = await openPage(t, '/', {
        allowConsole: [/ERR_CONNECTION_REFUSED|status of 50[23]/],
        routes: {
          '**/v1/models': c.answer,
          '**/config': failPost,
          '**/portal/workspace/open': c.answer,
          '**/portal/logout': c.answer,
        },
      });
      const expect = (fallback) => c.detail || fallback;
      await eventually(textOf(page, '#modelSummary'), (v) => v === expect('模型列表读取失败'), 'model list');
      await eventually(textOf(page, '#statusPill'), (v) => v === '本地服务异常', 'failure pill');

      await page.click('#openWorkspace');
      await eventually(textOf(page, '#topStatus'), (v) => v === expect('云端工作台打开失败'), 'workspace');

      // A new key that the connector did not take is not kept.
      page.once('dialog', (dialog) => dialog.accept());
      await page.click('#newKey');
      await eventually(textOf(page, '#copyStatus'), (v) => v === expect('本机工具 Key 未能更新'), 'new key');
      assert.equal(await page.evaluate(() => localStorage.getItem('tessaron.localKey')), null);
      assert.equal(await page.inputValue('#localKey'), '未生成');

      page.once('dialog', (dialog) => dialog.accept());
      await page.click('#logout');
      await eventually(textOf(page, '#topStatus'), (v) => v === expect('退出失败'), 'sign-out');
      assert.equal(new URL(page.url()).pathname, '/');
      assert.equal(await page.locator('b').count(), 0, 'a detail is text, never markup');
    });
  }
});

test('main page: a new key is the only change the page makes, and it sends the key alone', async (t) => {
  const cases = [
    { name: 'signed in: the cloud relay is reported', change: {} },
    { name: 'no cloud relay reported', change: { cloud_distribution_relay_enabled: false } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const applied = [];
      t.after(() => configure({ clear_local_api_key: true }));
      const { page } = await openPage(t, '/', {
        routes: {
          '**/health': changedGet(c.change),
          '**/config': async (route) => {
            if (route.request().method() === 'GET') return changedGet(c.change)(route);
            applied.push({ body: route.request().postDataJSON(), authorization: route.request().headers().authorization });
            const response = await route.fetch();
            return route.fulfill({ response, json: { ...(await response.json()), ...c.change } });
          },
          '**/desktop/clipboard': (route) => route.fulfill({ json: { ok: true } }),
        },
      });
      await eventually(textOf(page, '#statusPill'), (v) => v === TEXT.ready, 'ready pill');
      await page.click('#copyConfig');
      await eventually(textOf(page, '#copyStatus'), (v) => v === TEXT.copied('WorkBuddy'), 'copied');
      assert.deepEqual(applied, [], 'a copy changes nothing');

      page.once('dialog', (dialog) => dialog.accept());
      await page.click('#newKey');
      await eventually(textOf(page, '#copyStatus'), (v) => v === TEXT.newKey, 'key made');
      const key = await page.inputValue('#localKey');
      assert.match(key, /^slc_[0-9a-f]{36}$/);
      assert.deepEqual(applied, [{ body: { local_api_key: key }, authorization: undefined }],
        'neither the road, the model nor the channel key is touched; the admin cookie authorises it');
      assert.equal(await page.evaluate(() => localStorage.getItem('tessaron.localKey')), key);

      page.once('dialog', (dialog) => dialog.accept());
      await page.click('#newKey');
      await eventually(() => page.inputValue('#localKey'), (v) => v !== key, 'key changed');
      assert.deepEqual(applied[1].body, { local_api_key: await page.inputValue('#localKey') });
    });
  }
});

test('main page: model list entries, upstream names and the built-in entry', async (t) => {
  const cases = [
    {
      name: 'entries with an id, upstream names from the first matching prefix',
      body: {
        data: [
          { id: 'secure-byok-secure-alpha' },
          { id: 'secure-byok-beta', provider: 'Own' },
          { id: 'byok-secure-gamma', provider: '' },
          { id: 'secure-delta', provider: 'P', upstream_model: 'delta-upstream' },
          { id: 'plain-model', upstream_model: '' },
          { name: 'no id' },
          { id: '' },
          'not an entry',
        ],
      },
      options: [
        'secure-byok-secure-alpha · Tessaron · alpha', 'secure-byok-beta · Own · beta', 'byok-secure-gamma · Tessaron · gamma',
        'secure-delta · P · delta-upstream', 'plain-model · Tessaron · plain-model',
      ],
    },
    {
      name: 'an empty list offers the built-in model',
      body: { object: 'list', data: [] },
      options: ['secure-deepseek-v4-flash · DeepSeek · deepseek-v4-flash'],
    },
    {
      name: 'an answer without a list offers the built-in model',
      body: { object: 'list' },
      options: ['secure-deepseek-v4-flash · DeepSeek · deepseek-v4-flash'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { page } = await openPage(t, '/', {
        routes: { '**/v1/models': (route) => route.fulfill({ json: c.body }) },
      });
      await eventually(textOf(page, '#statusPill'), (v) => v === TEXT.ready, 'ready pill');
      await eventually(() => page.locator('#testModel option').allTextContents(),
        (v) => JSON.stringify(v) === JSON.stringify(c.options), 'options');
      const ids = c.options.map((o) => o.split(' · ')[0]);
      const summary = await page.textContent('#modelSummary');
      for (const id of ids.slice(0, 3)) assert.ok(summary.includes(id), `${id} in the read-out`);
      if (ids.length > 3) assert.ok(!summary.includes(ids[3]), 'only the first three ids');
      assert.ok(summary.includes(String(ids.length)), 'the count');
      assert.equal(await page.textContent('#modelCount'), `共 ${ids.length} 个模型`);
      assert.equal(await page.locator('#modelList li').count(), ids.length);
      // The connector's default is not listed in the first case: the first entry is chosen.
      assert.equal(await page.inputValue('#testModel'), ids.includes('secure-deepseek-v4-flash') ? 'secure-deepseek-v4-flash' : ids[0]);
    });
  }
});

test('main page: reading the streamed answer of the test call', async (t) => {
  const json = (value) => JSON.stringify(value);
  const cases = [
    {
      name: 'CR LF separators, comments, data over two lines and a usage event',
      body: `: keep-alive\r\n\r\nevent: message\r\ndata: {"id":"req_crlf","choices":[{"delta":\r\ndata: {"content":"甲"}}]}\r\n\r\n`
        + `data: ${json({ usage: { total_tokens: 3 } })}\r\n\r\ndata: [DONE]\r\n\r\n`,
      status: TEXT.testDone(2), answer: '甲', request: 'req_crlf', ok: true,
    },
    {
      name: 'CR separators',
      body: `data: ${json(chunk('乙', 'req_cr'))}\r\rdata: ${json(chunk('丙', 'req_cr'))}\r\rdata: [DONE]\r\r`,
      status: TEXT.testDone(2), answer: '乙丙', request: 'req_cr', ok: true,
    },
    {
      name: 'no text and no id',
      body: `data: ${json({ choices: [{ delta: { content: null } }] })}\n\ndata: [DONE]\n\n`,
      status: TEXT.testDone(1), answer: '模型已完成响应，但没有返回文本内容。', request: '已完成', ok: true,
    },
    { name: 'no event at all', body: ': nothing\n\n', status: '未收到有效的流式响应', answer: '' },
    { name: 'choices that are no list', body: sse([{ choices: { delta: { content: 'x' } } }]), status: '流式响应缺少模型输出', answer: '' },
    { name: 'a content that is no text', body: sse([{ choices: [{ delta: { content: 7 } }] }]), status: '模型分片内容格式不正确', answer: '' },
    { name: 'a payload with an error', body: sse([chunk('前'), { error: { message: '上游拒绝' } }]), status: '上游拒绝',
      answer: '前\n\n流式响应中断：上游拒绝' },
    { name: 'an error event without a text', body: 'event: error\ndata: {}\n\n', status: '流式服务返回错误', answer: '' },
    { name: 'a refusal without JSON', http: 502, type: 'text/plain', body: 'x'.repeat(600), status: 'x'.repeat(500), answer: '' },
    { name: 'a refusal with an error message', http: 500, type: 'application/json', body: json({ error: { message: 'boom' } }),
      status: 'boom', answer: '' },
    { name: 'a refusal with nothing to say', http: 500, type: 'application/json', body: '{}', status: '请求失败：HTTP 500', answer: '' },
    { name: 'an account token refused with 401', http: 502, type: 'application/json',
      body: json({ detail: 'relay said: Account Token rejected (401)' }), status: TEXT.expired, answer: '' },
    { name: 'an account token refused otherwise', http: 403, type: 'application/json',
      body: json({ detail: 'account token missing' }), status: 'account token missing', answer: '' },
  ];
  const answers = [];
  const { page } = await openPage(t, '/', {
    allowConsole: [/status of 50[02]|status of 403/],
    routes: { '**/v1/chat/completions': (route) => route.fulfill(answers.shift()) },
  });
  await eventually(textOf(page, '#statusPill'), (v) => v === TEXT.ready, 'ready pill');
  for (const c of cases) {
    answers.push({ status: c.http || 200, contentType: c.type || 'text/event-stream', body: c.body });
    await page.evaluate(() => { document.getElementById('testStatus').textContent = ''; });
    await page.click('#sendTest');
    await eventually(textOf(page, '#testStatus'), (v) => v === c.status, c.name);
    await eventually(() => page.isDisabled('#sendTest'), (v) => v === false, `${c.name}: finished`);
    assert.equal(await page.textContent('#testAnswer'), c.answer, `${c.name}: answer area`);
    assert.match(await page.getAttribute('#testStatus', 'class'), c.ok ? /\bok\b/ : /\bbad\b/, `${c.name}: marked`);
    if (c.request) assert.equal(await page.textContent('#requestState'), c.request, `${c.name}: request state`);
  }
});

test('main page: an own-provider proof, the status labels and an empty audit list', async (t) => {
  const base = { recorded_at: 1772442000, tool: 'user', client_tool: 'Codex', model_alias: 'my-model', latency_ms: 12 };
  const own = {
    ...base, status: 'completed', request_id: 'req_local_0123456789abcdef0123456789abcdef',
    connector_distribution_mode: 'local_byok', distribution_status_code: 200,
    outbound: { format: 'openai-json-local-direct', openai_payload_hash: 'f'.repeat(64), request_ciphertext_hash: null },
    response: { format: 'openai-sse', chunk_count: 3, native_streaming: true,
      usage: { prompt_tokens: 11, completion_tokens: 22, total_tokens: 33 } },
  };
  // Newest first, as the connector pages them.
  const live = [
    { ...base, status: '', request_id: 'r5' },
    { ...base, status: 'provider_error', request_id: 'r4' },
    { ...base, status: 'distribution_error', request_id: 'r3' },
    { ...base, status: 'connector_error', request_id: 'r2' },
    { ...base, status: 'sending', request_id: 'r1', latency_ms: null },
  ];
  const { page } = await openPage(t, '/', {
    routes: {
      '**/debug/last-exchange': (route) => route.fulfill({ json: { ok: true, available: true, exchange: own, metrics: {} } }),
      '**/debug/exchanges?*': (route) => {
        const size = Number(new URL(route.request().url()).searchParams.get('page_size'));
        const items = size === 5 ? live : [];
        return route.fulfill({ json: { ok: true, items, pagination: { page: 1, page_size: size, total: items.length, pages: 1 } } });
      },
    },
  });
  await eventually(textOf(page, '#proofPill'), (v) => v === '已完成', 'proof pill');
  assert.match(await page.getAttribute('#proofPill', 'class'), /\bok\b/);
  const cards = await page.locator('#proofCards .card').allTextContents();
  for (const expected of ['模型my-model', '状态码200', '请求格式openai-json-local-direct', '响应格式openai-sse', '流式分片3',
    '输入 Token11', '输出 Token22', `请求摘要哈希${'f'.repeat(18)}...`, '原生流式是']) {
    assert.ok(cards.includes(expected), `card ${expected} in ${JSON.stringify(cards)}`);
  }
  assert.ok(!cards.some((card) => card.startsWith('请求密文哈希')), 'no ciphertext hash for an own-provider call');
  assert.ok((await page.textContent('#proofCaption')).includes('Codex'));

  const lines = (await eventually(textOf(page, '#liveTraffic'), (v) => v.split('\n').length === 5, 'live lines')).split('\n');
  const tails = lines.map((line) => line.slice(line.indexOf('] ') + 2));
  assert.deepEqual(tails, [
    '发送中 r1 - 处理中', '本机处理失败 r2 - 12ms', '模型服务失败 r3 - 12ms', '模型厂商失败 r4 - 12ms', '未知状态 r5 - 12ms',
  ]);
  assert.ok(lines.every((line) => line.startsWith('[') && line.includes('] ')), 'the time in brackets');
  assert.equal(await page.textContent('#auditSummary'), '共 0 条本机脱敏记录');
  assert.equal(await page.textContent('#auditList'), '暂无审计日志。');
  assert.equal(await page.textContent('#auditPage'), '1 / 1');
});

test('both pages as written, before their scripts run', async (t) => {
  const cases = [
    {
      path: '/login', title: 'Tessaron Client 登录配置',
      texts: [['.brand-name', 'Tessaron Client'], ['.brand-sub', '本地安全服务'], ['#sendCode', '获取验证码'], ['#login', '登录']],
    },
    {
      path: '/', title: 'Tessaron Client',
      texts: [
        ['.brand-name', 'Tessaron Client'], ['.brand-sub', '本地安全服务'], ['#statusPill', '正在检查'],
        ['#openWorkspace', '云端工作台'], ['#logout', '退出登录'], ['#configTitle', '用户配置'], ['#flowTitle', '用户侧链路'],
        ['#proofTitle', '链路与审计证明'], ['#auditTitle', '最近审计日志'], ['#copyConfig', '复制 WorkBuddy 配置'],
        ['#sendTest', '发送用户测试'], ['#modelDialogTitle', '已启用模型'],
      ],
    },
  ];
  for (const c of cases) {
    await t.test(c.path, async (t) => {
      const context = await browser.newContext({ javaScriptEnabled: false });
      t.after(() => context.close());
      const page = await context.newPage();
      await page.goto(`${origin}${c.path}`);
      assert.equal(await page.title(), c.title);
      assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
      for (const [selector, text] of c.texts) assert.equal((await page.textContent(selector)).trim(), text, selector);
      if (c.path === '/login') {
        assert.match(await page.getAttribute('#code', 'placeholder'), /6/, 'the code field asks for six digits');
        assert.equal(await page.locator('details.privacy[open]').count(), 0, 'the privacy note starts closed');
        assert.match(await page.textContent('details.privacy'), /API Key.*加密.*模型厂商/s);
      } else {
        assert.deepEqual(await page.locator('#toolPicker option').allTextContents(), ['WorkBuddy', 'Codex', 'Cherry Studio']);
        assert.equal(await page.inputValue('#toolPicker'), 'WorkBuddy');
        assert.equal(await page.locator('.stages li').count(), 4);
        assert.match(await page.textContent('label:has(#localKey)'), /本机工具 Key/);
      }
    });
  }
});

test('sign-in page: the fallback texts, the request bodies and the buttons while a request runs', async (t) => {
  const held = gate();
  const sent = [];
  const answers = {
    sms: [
      { status: 502, contentType: 'text/html', body: '<h1>bad gateway</h1>' },
      { status: 200, json: { ok: true, provider: 'sms' } },
    ],
    login: [
      { status: 500, json: {} },
      { status: 200, json: { requires_explicit_credential_update: true } },
      { status: 200, json: {} },
    ],
  };
  const answer = (name) => async (route) => {
    sent.push({ path: new URL(route.request().url()).pathname, body: route.request().postData() });
    if (name === 'sms' && answers.sms.length === 1) await held.opened;
    return route.fulfill(answers[name].shift());
  };
  const { page } = await openPage(t, '/login', {
    allowConsole: [/status of 50[02]/],
    routes: { '**/portal/sms/send': answer('sms'), '**/portal/login': answer('login') },
  });
  await page.fill('#phone', ` ${PHONE}  `);
  await page.click('#sendCode');
  await eventually(textOf(page, '#message'), (v) => v === '请求失败：502', 'sms refusal without a detail');
  assert.equal(await page.textContent('#sendCode'), '获取验证码', 'no cool-down after a failure');

  await page.click('#sendCode');
  await eventually(textOf(page, '#message'), (v) => v === '正在发送验证码。', 'sending');
  assert.deepEqual([await page.isDisabled('#sendCode'), await page.isDisabled('#login')], [true, true]);
  held.open();
  await eventually(textOf(page, '#message'), (v) => v === '验证码已发送，60 秒后可重新获取。', 'sent');
  assert.equal(await page.inputValue('#code'), '', 'no code filled in');
  assert.deepEqual([await page.isDisabled('#sendCode'), await page.isDisabled('#login')], [true, false]);
  assert.equal(await page.textContent('#sendCode'), '60s 后重发');

  await page.fill('#code', ' 123456 ');
  await page.click('#login');
  await eventually(textOf(page, '#message'), (v) => v === '请求失败：500', 'sign-in refusal without a detail');
  assert.ok(await page.isDisabled('#sendCode'), 'the cool-down outlasts the request');
  await page.click('#login');
  await eventually(textOf(page, '#message'), (v) => v === '云端尚未签发设备凭证，请稍后重试或更新 Client。', 'no device token');
  assert.match(await page.getAttribute('#message', 'class'), /\bbad\b/);
  await page.click('#login');
  await eventually(textOf(page, '#message'), (v) => v === '登录成功，正在进入工作台。', 'signed in');
  await page.clock.runFor(449);
  assert.equal(new URL(page.url()).pathname, '/login');
  await Promise.all([page.waitForURL(`${origin}/`), page.clock.runFor(1)]);

  assert.deepEqual(sent.map((s) => [s.path, s.body]), [
    ['/portal/sms/send', JSON.stringify({ phone: PHONE, role: 'user' })],
    ['/portal/sms/send', JSON.stringify({ phone: PHONE, role: 'user' })],
    ...Array(3).fill(['/portal/login', JSON.stringify({ phone: PHONE, code: '123456', role: 'user' })]),
  ]);
});

test('main page: on the own-provider road, copying and testing change nothing; a new key only when asked', async (t) => {
  const providerCalls = [];
  const provider = http.createServer((request, response) => {
    let body = '';
    request.on('data', (piece) => { body += piece; });
    request.on('end', () => {
      providerCalls.push({ path: request.url, authorization: request.headers.authorization, body: JSON.parse(body) });
      response.writeHead(200, { 'content-type': 'text/event-stream' });
      response.end(sse([
        { id: 'chatcmpl-own', object: 'chat.completion.chunk', created: 1, model: 'own-model',
          choices: [{ index: 0, delta: { role: 'assistant', content: '来自自己的厂商' }, finish_reason: null }] },
        '[DONE]']));
    });
  });
  await new Promise((resolve) => provider.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => provider.close(resolve)));
  await configure({
    access_mode: 'local_byok', provider_base_url: `http://127.0.0.1:${provider.address().port}/v1`,
    provider_api_key: 'sk-own-provider-key-for-the-page-test', provider_model: 'own-model',
  });
  t.after(() => configure({ access_mode: 'managed', clear_local_api_key: true, clear_provider_api_key: true }));
  const before = await readConfig();
  assert.equal(before.access_mode, 'local_byok');
  assert.equal(before.local_auth_enabled, false);

  const copied = [];
  const { page } = await openPage(t, '/', {
    allowConsole: [/status of 401/],
    routes: {
      '**/desktop/clipboard': (route) => {
        copied.push(route.request().postDataJSON().text);
        return route.fulfill({ json: { ok: true } });
      },
    },
  });
  await eventually(textOf(page, '#statusPill'), (v) => v === TEXT.ready, 'ready pill');
  await eventually(() => page.locator('#testModel option').allTextContents(), (v) => v.length === 1 && v[0].startsWith('own-model'),
    'the provider model listed');
  assert.equal(await page.inputValue('#localKey'), '未生成');
  const relayChatsBefore = relayCalls.filter((c) => c.path.endsWith('/chat/completions')).length;

  await page.click('#copyConfig');
  await eventually(textOf(page, '#copyStatus'), (v) => v === TEXT.copied('WorkBuddy'), 'copied');
  assert.deepEqual(copied[0].split('\n'), [
    'Tool: WorkBuddy', 'Provider: OpenAI-compatible', `Base URL: ${origin}/v1`, 'API Key: 任意值（本机未启用工具 Key）',
    'Model: own-model', 'Streaming: enabled',
  ]);

  await page.selectOption('#toolPicker', 'Codex');
  await page.click('#sendTest');
  await eventually(textOf(page, '#testStatus'), (v) => v === TEXT.testDone(1), 'test finished');
  assert.equal(await page.textContent('#testAnswer'), '来自自己的厂商');
  assert.equal(providerCalls.length, 1, 'the test went to the user\'s own provider');
  assert.equal(providerCalls[0].authorization, 'Bearer sk-own-provider-key-for-the-page-test');
  assert.equal(relayCalls.filter((c) => c.path.endsWith('/chat/completions')).length, relayChatsBefore, 'nothing to the relay');
  const proof = await (await fetch(`${origin}/debug/last-exchange`, { headers: { Cookie: await adminCookie() } })).json();
  assert.equal(proof.exchange.client_tool, 'OpenAI-compatible', 'the page\'s own call is no call of the tool the picker shows');

  const unchanged = await readConfig();
  for (const key of ['access_mode', 'local_auth_enabled', 'default_model', 'max_tokens', 'distributor_key_configured',
    'provider_model', 'provider_key_configured']) {
    assert.deepEqual(unchanged[key], before[key], `${key} after a copy and a test`);
  }
  assert.equal((await fetch(`${origin}/v1/models`)).status, 200, 'a tool without a key still gets through');

  // Declined, nothing changes; accepted, the key is on and the page says so.
  const questions = [];
  page.once('dialog', (dialog) => { questions.push(dialog.message()); dialog.dismiss(); });
  await page.click('#newKey');
  assert.equal((await readConfig()).local_auth_enabled, false);
  page.once('dialog', (dialog) => { questions.push(dialog.message()); dialog.accept(); });
  await page.click('#newKey');
  await eventually(textOf(page, '#copyStatus'),
    (v) => v === '本机工具 Key 已更新：AI 工具从现在起必须使用这个 Key，旧工具配置将不能继续调用。', 'key made');
  assert.equal(questions.length, 2);
  assert.match(questions[0], /所有 AI 工具都必须在 API Key 中填写这个 Key/);
  const key = await page.inputValue('#localKey');
  assert.match(key, /^slc_[0-9a-f]{36}$/);
  const keyed = await readConfig();
  assert.equal(keyed.local_auth_enabled, true);
  assert.equal(keyed.access_mode, 'local_byok', 'still the own provider');
  assert.equal((await fetch(`${origin}/v1/models`)).status, 401);
  assert.equal((await fetch(`${origin}/v1/models`, { headers: { Authorization: `Bearer ${key}` } })).status, 200);
  await page.click('#copyConfig');
  await eventually(() => copied.length, (n) => n === 2, 'copied again');
  assert.equal(copied[1].split('\n')[3], `API Key: ${key}`);

  // Another page, which never made that key, neither shows nor copies one.
  const other = await openPage(t, '/', {
    routes: { '**/desktop/clipboard': (route) => { copied.push(route.request().postDataJSON().text); return route.fulfill({ json: { ok: true } }); } },
  });
  await eventually(() => other.page.inputValue('#localKey'), (v) => v === '已启用（本页未保存该 Key）', 'unknown key');
  await other.page.click('#copyConfig');
  await eventually(() => copied.length, (n) => n === 3, 'copied from the other page');
  assert.equal(copied[2].split('\n')[3], 'API Key: 填写已配置的本机工具 Key（本页未保存，可生成新 Key 替换）');
  assert.equal((await readConfig()).access_mode, 'local_byok');
});

test('main page: sign-out asks first, then goes to the sign-in page', async (t) => {
  const { page } = await openPage(t, '/');
  await eventually(textOf(page, '#statusPill'), (v) => v === TEXT.ready, 'ready pill');
  const logouts = () => relayCalls.filter((c) => c.path === '/v1/auth/logout').length;
  const before = logouts();
  const questions = [];
  page.once('dialog', (dialog) => { questions.push(dialog.message()); dialog.dismiss(); });
  await page.click('#logout');
  assert.deepEqual(questions, ['退出当前账号？']);
  assert.equal(new URL(page.url()).pathname, '/');

  page.once('dialog', (dialog) => { questions.push(dialog.message()); dialog.accept(); });
  await page.click('#logout');
  await page.waitForURL(`${origin}/login?logged_out=1`);
  assert.equal(logouts(), before + 1);
  const call = relayCalls.filter((c) => c.path === '/v1/auth/logout').at(-1);
  assert.equal(call.headers.authorization, 'Bearer tns_main');
  const home = await fetch(`${origin}/`, { redirect: 'manual' });
  assert.equal(home.status, 303);
  assert.equal(home.headers.get('location'), '/login');
});
