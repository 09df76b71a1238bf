// The launcher page in headless Chromium, with a scripted stand-in for the
// client's page bridge (or none, for the page opened in a plain browser).
//
//   node desktop/tests/web/launcher_page.test.mjs
//
// TESSARON_TEST_ARTIFACTS names the directory for the screenshots
// (default: build/dev/test-artifacts); CHROMIUM overrides /usr/bin/chromium.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../../..');
const pageDir = path.join(repoRoot, 'desktop');
const pageFiles = { '/index.html': 'text/html', '/main.js': 'text/javascript', '/styles.css': 'text/css' };
const artifactDir = path.join(
  process.env.TESSARON_TEST_ARTIFACTS || path.join(repoRoot, 'build/dev/test-artifacts'),
  'launcher-page');

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const START = Date.parse('2026-03-02T09:00:00Z');

// Texts the page must show, written out here rather than taken from main.js.
const PREPARING = { kicker: '正在启动', title: '准备本地安全服务', text: '正在检查 Client 自带的运行组件。' };
const READY = { kicker: '已就绪', title: 'Tessaron Client 已启动', text: '正在进入客户端。' };
const FAILED_KICKER = '需要处理';
const FAILED_TITLE = '本地服务未能启动';
const TIMEOUT_TEXT = '本地服务等待超时，请重新启动；如果仍失败，请退出其他 Tessaron Client。';

// Command results as the client writes them: compact JSON text, keys in order.
const endpoint = (port) => JSON.stringify({
  host: '127.0.0.1', port, baseUrl: `http://127.0.0.1:${port}`, apiUrl: `http://127.0.0.1:${port}/v1`,
});
const status = (phase, detail, canRetry = phase === 'failed') =>
  JSON.stringify({ phase, detail, canRetry });
const health = (ready, statusWord, detail) =>
  JSON.stringify({ ready, status: statusWord, detail, stale: statusWord === 'stale_connector' });
const NOT_LISTENING = health(false, 'starting', '本地 Connector 尚未监听端口。');
const CONNECTOR_READY = health(true, 'ready', '本地 Connector 已就绪。');
const reject = (text) => ({ reject: JSON.stringify(text) });
const HOLD = { hold: true };

// Runs in the page before its own script: answers each command from a queue
// (the last answer repeats) and records every call.
function installFakeBridge(script) {
  const queues = {};
  for (const [command, answers] of Object.entries(script)) queues[command] = answers.slice();
  const calls = [];
  const held = [];
  window.__bridge = {
    calls,
    release() { for (const resolve of held.splice(0)) resolve(); },
  };
  const answer = (command) => {
    const queue = queues[command];
    if (!queue || queue.length === 0) return Promise.reject(new Error(`unscripted ${command}`));
    const next = queue.length > 1 ? queue.shift() : queue[0];
    if (next && next.hold) {
      return new Promise((resolve) => held.push(resolve)).then(() => answer(command));
    }
    if (next && next.reject !== undefined) return Promise.reject(new Error(next.reject));
    return Promise.resolve(next);
  };
  window.webkit = {
    messageHandlers: {
      tessaron: {
        postMessage(...args) {
          calls.push({ command: args[0], argumentCount: args.length });
          return answer(args[0]);
        },
      },
    },
  };
}

let server;
let serverOrigin;
let browser;

before(async () => {
  fs.mkdirSync(artifactDir, { recursive: true });
  server = http.createServer((request, response) => {
    const name = new URL(request.url, 'http://page').pathname;
    if (!pageFiles[name]) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': `${pageFiles[name]}; charset=utf-8`, 'cache-control': 'no-store' });
    response.end(fs.readFileSync(path.join(pageDir, name.slice(1))));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  serverOrigin = `http://127.0.0.1:${server.address().port}`;
  // Playwright hands the browser a fresh, empty --user-data-dir of its own
  // and removes it on close; it refuses one passed among the arguments.
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
  });
});

after(async () => {
  if (browser) await browser.close();
  await new Promise((resolve) => server.close(resolve));
});

// A context per case: its own storage, its own clock. `allowConsole` lists
// the browser messages a case provokes on purpose.
async function openLauncher(t, { bridge, viewport = { width: 1100, height: 760 }, routes = {}, allowConsole = [] } = {}) {
  const context = await browser.newContext({ viewport });
  t.after(() => context.close());
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    const text = message.text();
    if (message.type() === 'error' && !allowConsole.some((pattern) => pattern.test(text))) problems.push(text);
  });
  page.on('pageerror', (error) => problems.push(String(error)));
  const requests = [];
  context.on('request', (request) => requests.push(request.url()));
  for (const [url, handler] of Object.entries(routes)) await context.route(url, handler);
  await context.route('http://127.0.0.1:*/', (route) => route.fulfill({
    status: 200, contentType: 'text/html', body: '<!doctype html><title>connector</title>',
  }));
  if (bridge) await page.addInitScript(installFakeBridge, bridge);
  await page.clock.install({ time: START });
  await page.clock.pauseAt(START + 1000);
  await page.goto(`${serverOrigin}/index.html`);
  t.after(() => {
    assert.deepEqual(problems, [], 'no script error or refused load');
    for (const url of requests) assert.ok(url.startsWith('http://127.0.0.1:'), `loopback only: ${url}`);
  });
  return page;
}

async function eventually(read, predicate, what) {
  const deadline = Date.now() + 5000;
  let value = await read();
  while (!predicate(value)) {
    if (Date.now() > deadline) assert.fail(`${what}: last seen ${JSON.stringify(value)}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
    value = await read();
  }
  return value;
}

const calls = (page) => page.evaluate(() => window.__bridge.calls.map((c) => c.command));
const count = (list, command) => list.filter((c) => c === command).length;

// Waits until the page has asked for the start-up status `n` times in total.
async function cycles(page, n) {
  await eventually(() => calls(page), (list) => count(list, 'connector_startup_status') >= n,
    `${n} poll cycles`);
  // The cycle's answers are rendered in the microtasks after the call.
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
}

async function view(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    const stepState = (id) => {
      const states = ['active', 'complete', 'failed'].filter((s) => document.getElementById(id).classList.contains(s));
      return states.join(' ') || 'none';
    };
    const panel = document.querySelector('.startup-panel').classList;
    const retry = document.getElementById('retryStartup');
    return {
      panel: panel.contains('ready') ? 'ready' : panel.contains('failed') ? 'failed' : 'neither',
      kicker: text('statusKicker'),
      title: text('statusTitle'),
      text: text('statusText'),
      steps: [stepState('runtimeStep'), stepState('serviceStep'), stepState('workspaceStep')],
      configUrl: text('configUrl'),
      apiUrl: text('apiUrl'),
      portNote: text('portNote'),
      retry: retry.hidden ? 'hidden' : retry.disabled ? 'disabled' : 'shown',
      enter: document.getElementById('openLogin').disabled ? 'disabled' : 'enabled',
    };
  });
}

async function settled(page, predicate, what) {
  return eventually(() => view(page), predicate, what);
}

const shot = (page, name) => page.screenshot({ path: path.join(artifactDir, `${name}.png`), fullPage: true });

test('page files: no inline script or style and no outside address', () => {
  const html = fs.readFileSync(path.join(pageDir, 'index.html'), 'utf8');
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, 'every script has a src');
  assert.doesNotMatch(html, /\sstyle=|<style/, 'no inline style');
  assert.doesNotMatch(html, /\son[a-z]+=/, 'no inline handler');
  for (const name of ['index.html', 'main.js', 'styles.css']) {
    const text = fs.readFileSync(path.join(pageDir, name), 'utf8');
    for (const url of text.match(/https?:\/\/[^\s"'`)]+/g) || []) {
      assert.match(url, /^http:\/\/127\.0\.0\.1[:/*]/, `${name} names only the loopback connector`);
    }
  }
});

test('the page as written, before its script runs', async (t) => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto(`${serverOrigin}/index.html`);
  const seen = await page.evaluate(() => {
    const of = (selector) => {
      const node = document.querySelector(selector);
      return node && {
        text: node.textContent.trim(), classes: Array.from(node.classList).sort().join(' '),
        hidden: node.hidden, disabled: node.disabled === true,
      };
    };
    const panel = document.querySelector('.startup-panel');
    return {
      brand: [of('.brand-mark').text, of('.brand-name').text, of('.brand-tagline').text],
      panel: { live: panel.getAttribute('aria-live'), classes: Array.from(panel.classList).join(' ') },
      kicker: of('#statusKicker').text, title: of('#statusTitle').text, text: of('#statusText').text,
      stepsLabel: document.querySelector('.startup-steps').getAttribute('aria-label'),
      steps: ['#runtimeStep', '#serviceStep', '#workspaceStep'].map((id) => [of(`${id} .step-label`).text, of(id).classes]),
      details: [of('.connection-details summary').text, document.querySelector('.connection-details').open],
      rows: Array.from(document.querySelectorAll('.detail-row')).map((row) => [row.querySelector('dt').textContent.trim(),
        row.querySelector('dd code').id, row.querySelector('dd code').textContent]),
      portNote: of('#portNote').text,
      retry: of('#retryStartup'), enter: of('#openLogin'),
    };
  });
  assert.deepEqual(seen, {
    brand: ['T', 'Tessaron Client', '本地安全服务'],
    panel: { live: 'polite', classes: 'startup-panel' },
    kicker: '正在启动', title: '准备本地安全服务', text: '完成后将自动进入 Tessaron Client。',
    stepsLabel: '启动进度',
    steps: [['检查内置组件', 'active'], ['启动本地服务', ''], ['进入客户端', '']],
    details: ['连接信息', false],
    rows: [['客户端地址', 'configUrl', 'http://127.0.0.1:18997/'], ['工具 Base URL', 'apiUrl', 'http://127.0.0.1:18997/v1']],
    portNote: '端口冲突时会自动选择可用的本地端口。',
    retry: { text: '重新启动本地服务', classes: 'secondary', hidden: true, disabled: false },
    enter: { text: '进入 Tessaron Client', classes: 'primary', hidden: false, disabled: true },
  });
});

test('a cycle asks for health and start-up status at the same time', async (t) => {
  const page = await openLauncher(t, {
    bridge: {
      connector_endpoint: [endpoint(18997)],
      connector_health: [HOLD, NOT_LISTENING],
      connector_startup_status: [status('starting', '')],
    },
  });
  await eventually(() => calls(page), (list) => count(list, 'connector_startup_status') === 1,
    'status asked while health is unanswered');
  assert.equal((await view(page)).kicker, PREPARING.kicker, 'nothing shown before both have answered');
  await page.evaluate(() => window.__bridge.release());
  await settled(page, (v) => v.kicker === '组件已就绪', 'the cycle went on with both answers');
});

test('preparing, then starting, then ready hands over to the fallback port after 450 ms', async (t) => {
  const page = await openLauncher(t, {
    bridge: {
      connector_endpoint: [endpoint(18997), endpoint(18997), endpoint(18997), endpoint(18998)],
      connector_health: [NOT_LISTENING, NOT_LISTENING, CONNECTOR_READY],
      connector_startup_status: [
        status('preparing', '正在准备本地服务。'),
        status('starting', '正在启动本地服务。'),
        status('ready', '本地服务已就绪。'),
      ],
    },
  });
  await cycles(page, 1);
  assert.equal(await page.title(), 'Tessaron Client');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  assert.deepEqual(await view(page), {
    panel: 'neither', ...PREPARING, steps: ['active', 'none', 'none'],
    configUrl: 'http://127.0.0.1:18997/', apiUrl: 'http://127.0.0.1:18997/v1',
    portNote: '端口冲突时会自动选择可用的本地端口。', retry: 'hidden', enter: 'disabled',
  });
  assert.equal(await page.isVisible('details.connection-details[open]'), false, 'details start closed');
  await shot(page, 'preparing');

  await page.clock.runFor(900);
  await cycles(page, 2);
  assert.deepEqual(await view(page), {
    panel: 'neither', kicker: '组件已就绪', title: '正在启动本地服务', text: '正在启动本地服务。',
    steps: ['complete', 'active', 'none'],
    configUrl: 'http://127.0.0.1:18997/', apiUrl: 'http://127.0.0.1:18997/v1',
    portNote: '端口冲突时会自动选择可用的本地端口。', retry: 'hidden', enter: 'disabled',
  });
  await shot(page, 'starting');

  await page.clock.runFor(900);
  await cycles(page, 3);
  assert.deepEqual(await view(page), {
    panel: 'ready', ...READY, steps: ['complete', 'complete', 'active'],
    configUrl: 'http://127.0.0.1:18998/', apiUrl: 'http://127.0.0.1:18998/v1',
    portNote: '端口冲突时会自动选择可用的本地端口。', retry: 'hidden', enter: 'enabled',
  });
  await page.click('summary');
  await shot(page, 'ready');

  await page.clock.runFor(449);
  assert.equal(page.url(), `${serverOrigin}/index.html`, 'still on the launcher before 450 ms');
  await Promise.all([page.waitForURL('http://127.0.0.1:18998/'), page.clock.runFor(1)]);
  assert.equal(await page.title(), 'connector');
});

test('every command is called by name alone; ready is not polled further', async (t) => {
  const page = await openLauncher(t, {
    bridge: {
      connector_endpoint: [endpoint(18997)],
      connector_health: [NOT_LISTENING, CONNECTOR_READY],
      connector_startup_status: [status('starting', '')],
    },
  });
  await cycles(page, 1);
  const starting = await view(page);
  assert.equal(starting.text, '通常只需要几秒钟。', 'an empty detail reads as the default');
  await page.clock.runFor(900);
  await cycles(page, 2);
  await page.clock.runFor(400);
  const list = await page.evaluate(() => window.__bridge.calls);
  assert.deepEqual(list.map((c) => c.command), [
    'connector_endpoint',
    'connector_endpoint', 'connector_health', 'connector_startup_status',
    'connector_endpoint', 'connector_health', 'connector_startup_status',
  ]);
  assert.ok(list.every((c) => c.argumentCount === 1), 'no arguments besides the name');
});

test('health answers in their accepted forms', async (t) => {
  const cases = [
    { name: 'a bare true is ready', answer: 'true', ready: true },
    { name: 'a bare false is starting', answer: 'false', ready: false },
    { name: 'a failed call is starting', answer: reject('无法检查本地服务状态，请稍后重试。'), ready: false },
    { name: 'ready must be exactly true', answer: JSON.stringify({ ready: 'yes', status: 'ready' }), ready: false },
    { name: 'ready beats a failed start-up of the same cycle', answer: CONNECTOR_READY, ready: true,
      startup: status('failed', '本地服务启动失败，请重试。') },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const page = await openLauncher(t, {
        bridge: {
          connector_endpoint: [endpoint(18997)],
          connector_health: [c.answer],
          connector_startup_status: [c.startup || status('preparing', '正在准备本地服务。')],
        },
      });
      await cycles(page, 1);
      const seen = await view(page);
      assert.equal(seen.panel, c.ready ? 'ready' : 'neither');
      assert.equal(seen.title, c.ready ? READY.title : PREPARING.title);
    });
  }
});

test('a failed start-up shows its detail, with a restart only when it may be retried', async (t) => {
  const cases = [
    { name: 'detail and retry', answer: status('failed', '本地服务启动超时，请重试。', true),
      text: '本地服务启动超时，请重试。', retry: 'shown', shot: 'failed-retry' },
    { name: 'no retry', answer: status('failed', '本地服务组件缺失，请重新安装客户端。', false),
      text: '本地服务组件缺失，请重新安装客户端。', retry: 'hidden', shot: 'failed-no-retry' },
    { name: 'empty detail, canRetry missing', answer: JSON.stringify({ phase: 'failed', detail: '' }),
      text: '本地服务启动未完成。', retry: 'shown' },
    { name: 'a detail with markup is shown as text',
      answer: status('failed', '<img src=x onerror="window.__pwned=1">启动失败', true),
      text: '<img src=x onerror="window.__pwned=1">启动失败', retry: 'shown' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const page = await openLauncher(t, {
        bridge: {
          connector_endpoint: [endpoint(18997)],
          connector_health: [NOT_LISTENING],
          connector_startup_status: [status('starting', '正在启动本地服务。'), c.answer],
        },
      });
      await cycles(page, 1);
      await page.clock.runFor(900);
      await cycles(page, 2);
      const seen = await view(page);
      assert.deepEqual(
        { panel: seen.panel, kicker: seen.kicker, title: seen.title, text: seen.text,
          steps: seen.steps, retry: seen.retry, enter: seen.enter },
        { panel: 'failed', kicker: FAILED_KICKER, title: FAILED_TITLE, text: c.text,
          steps: ['complete', 'failed', 'none'], retry: c.retry, enter: 'disabled' });
      if (c.shot) await shot(page, c.shot);
      assert.equal(await page.locator('img').count(), 0, 'no element made from the detail');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await page.clock.runFor(5000);
      assert.equal(count(await calls(page), 'connector_startup_status'), 2, 'the poll has ended');
    });
  }
});

test('the restart button restarts once and polls anew', async (t) => {
  const page = await openLauncher(t, {
    bridge: {
      connector_endpoint: [endpoint(18997)],
      connector_health: [NOT_LISTENING, NOT_LISTENING, CONNECTOR_READY],
      connector_startup_status: [status('failed', '本地服务启动失败，请重试。'), status('preparing', '正在准备本地服务。')],
      restart_connector: [HOLD, status('preparing', '正在准备本地服务。')],
    },
  });
  await cycles(page, 1);
  await page.click('#retryStartup');
  await eventually(() => calls(page), (list) => count(list, 'restart_connector') === 1, 'restart asked');
  assert.deepEqual(await view(page), {
    panel: 'neither', kicker: '正在重试', title: '重新启动本地安全服务', text: PREPARING.text,
    steps: ['active', 'none', 'none'], configUrl: 'http://127.0.0.1:18997/',
    apiUrl: 'http://127.0.0.1:18997/v1', portNote: '端口冲突时会自动选择可用的本地端口。',
    retry: 'hidden', enter: 'disabled',
  });
  await shot(page, 'restarting');
  assert.equal(count(await calls(page), 'connector_startup_status'), 1, 'no poll before the client accepted');
  await page.evaluate(() => window.__bridge.release());
  await cycles(page, 2);
  await page.clock.runFor(900);
  await cycles(page, 3);
  assert.equal((await view(page)).panel, 'ready');
  assert.equal(count(await calls(page), 'restart_connector'), 1);
});

test('a restart that the client refuses shows the restart failure', async (t) => {
  const page = await openLauncher(t, {
    bridge: {
      connector_endpoint: [endpoint(18997)],
      connector_health: [NOT_LISTENING],
      connector_startup_status: [status('failed', '本地服务启动失败，请重试。')],
      restart_connector: [reject('unexpected')],
    },
  });
  await cycles(page, 1);
  await page.click('#retryStartup');
  const seen = await settled(page, (v) => v.text === '重新启动未完成，请退出 Client 后再打开一次。', 'restart failure');
  assert.equal(seen.panel, 'failed');
  assert.equal(seen.retry, 'shown');
});

test('a stale connector shows the port switch', async (t) => {
  const cases = [
    { name: 'with the probe detail', detail: '检测到旧版 Tessaron Connector。', text: '检测到旧版 Tessaron Connector。' },
    { name: 'with an empty detail', detail: '', text: '检测到旧版服务，正在选择可用端口。' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const page = await openLauncher(t, {
        bridge: {
          connector_endpoint: [endpoint(18997)],
          connector_health: [health(false, 'stale_connector', c.detail)],
          connector_startup_status: [status('starting', '正在启动本地服务。')],
        },
      });
      await cycles(page, 1);
      const seen = await view(page);
      assert.deepEqual(
        { kicker: seen.kicker, title: seen.title, text: seen.text, portNote: seen.portNote, steps: seen.steps },
        { kicker: '正在切换端口', title: '准备新的本地服务', text: c.text,
          portNote: '旧端口已被占用，当前客户端会自动选择新的本地端口。', steps: ['complete', 'active', 'none'] });
      if (!c.detail) {
        await page.click('summary');
        await shot(page, 'port-switch');
      }
    });
  }
});

test('endpoint answers without a base URL keep the previous address', async (t) => {
  const page = await openLauncher(t, {
    bridge: {
      connector_endpoint: [endpoint(19003), JSON.stringify({ host: '127.0.0.1', apiUrl: 'http://127.0.0.1:19003/other' }),
        reject('无法读取本地服务地址，请稍后重试。')],
      connector_health: [NOT_LISTENING, NOT_LISTENING, CONNECTOR_READY],
      connector_startup_status: [status('starting', '正在启动本地服务。')],
    },
  });
  await cycles(page, 1);
  assert.equal((await view(page)).configUrl, 'http://127.0.0.1:19003/');
  await page.clock.runFor(900);
  await cycles(page, 2);
  const seen = await view(page);
  assert.equal(seen.configUrl, 'http://127.0.0.1:19003/');
  assert.equal(seen.apiUrl, 'http://127.0.0.1:19003/v1', 'the details replace the answer\'s apiUrl');
  await page.clock.runFor(900);
  await cycles(page, 3);
  await Promise.all([page.waitForURL('http://127.0.0.1:19003/'), page.clock.runFor(450)]);
});

test('no ready within 50 s times out; the restart replaces the old poll', async (t) => {
  const page = await openLauncher(t, {
    bridge: {
      connector_endpoint: [endpoint(18997)],
      connector_health: [NOT_LISTENING],
      connector_startup_status: [status('starting', '正在启动本地服务。')],
      restart_connector: [status('preparing', '正在准备本地服务。')],
    },
  });
  await cycles(page, 1);
  await page.clock.fastForward(48000);
  await cycles(page, 2);
  assert.equal((await view(page)).panel, 'neither', 'still waiting at 48 s');
  await page.clock.fastForward(2000);
  const seen = await settled(page, (v) => v.panel === 'failed', 'time-out');
  assert.equal(seen.text, TIMEOUT_TEXT);
  assert.equal(seen.retry, 'shown');
  assert.equal(seen.enter, 'disabled');
  const pollsBefore = count(await calls(page), 'connector_startup_status');
  await shot(page, 'timed-out');

  await page.click('#retryStartup');
  await cycles(page, pollsBefore + 1);
  for (let i = 1; i <= 3; i += 1) {
    await page.clock.runFor(900);
    await cycles(page, pollsBefore + 1 + i);
  }
  const list = await calls(page);
  assert.equal(count(list, 'restart_connector'), 1);
  assert.equal(count(list, 'connector_startup_status'), pollsBefore + 4, 'one poll, one call per cycle');
  assert.equal((await view(page)).panel, 'neither', 'the new poll has its own 50 s');
});

test('a restart during a poll stops the old poll at its next check', async (t) => {
  const page = await openLauncher(t, {
    bridge: {
      connector_endpoint: [endpoint(18997)],
      connector_health: [NOT_LISTENING],
      connector_startup_status: [status('starting', '正在启动本地服务。')],
      restart_connector: [status('preparing', '正在准备本地服务。')],
    },
  });
  await cycles(page, 1);
  // The button is hidden while a poll runs; this is the restart the page does on a click.
  await page.evaluate(() => document.getElementById('retryStartup').click());
  await cycles(page, 2);
  for (let i = 1; i <= 4; i += 1) {
    await page.clock.runFor(900);
    await cycles(page, 2 + i);
  }
  await page.clock.runFor(450);
  assert.equal(count(await calls(page), 'connector_startup_status'), 6, 'only the new poll asks');
});

test('the page\'s policy refuses inline script and outside addresses', async (t) => {
  const page = await openLauncher(t, {
    bridge: {
      connector_endpoint: [endpoint(18997)],
      connector_health: [NOT_LISTENING],
      connector_startup_status: [status('starting', '')],
    },
    allowConsole: [/Content Security Policy/],
  });
  await cycles(page, 1);
  const outcome = await page.evaluate(async () => {
    const script = document.createElement('script');
    script.textContent = 'window.__inline = true;';
    document.head.append(script);
    let fetched;
    try {
      await fetch('http://192.0.2.1/');
      fetched = 'loaded';
    } catch (_) {
      fetched = 'refused';
    }
    return { inline: window.__inline === true, fetched };
  });
  assert.deepEqual(outcome, { inline: false, fetched: 'refused' });
});

const healthBody = (change = {}) => {
  const capabilities = {
    account_token_error_hint: true, local_admin_cookie_auth: true, openai_developer_role_compat: true,
    desktop_system_clipboard: false, ...change,
  };
  return JSON.stringify({ ok: true, runtime_protocol: 'tessaron-local-connector-v1', runtime_capabilities: capabilities,
    local_base_url: 'http://127.0.0.1:18997/v1', secret_handling: 'never echoed' });
};

test('without the bridge the page asks the connector\'s /health itself', async (t) => {
  const cases = [
    { name: 'three flags true: ready', status: 200, body: healthBody(), panel: 'ready' },
    { name: 'one flag false: stale', status: 200, body: healthBody({ local_admin_cookie_auth: false }),
      panel: 'neither', text: '检测到旧版 Tessaron Client。' },
    { name: 'one flag missing: stale', status: 200, body: healthBody({ openai_developer_role_compat: undefined }),
      panel: 'neither', text: '检测到旧版 Tessaron Client。' },
    { name: 'a flag as text: stale', status: 200, body: healthBody({ account_token_error_hint: 'true' }),
      panel: 'neither', text: '检测到旧版 Tessaron Client。' },
    { name: 'status 503: starting', status: 503, body: healthBody(), panel: 'neither', text: PREPARING.text },
    { name: 'not JSON: starting', status: 200, body: 'ok', panel: 'neither', text: PREPARING.text },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      let fetches = 0;
      const page = await openLauncher(t, {
        allowConsole: [/status of 503/],
        routes: {
          'http://127.0.0.1:18997/health': (route) => {
            fetches += 1;
            route.fulfill({ status: c.status, body: c.body, contentType: 'application/json',
              headers: { 'access-control-allow-origin': '*' } });
          },
        },
      });
      await eventually(async () => fetches, (n) => n >= 1, 'first health fetch');
      const seen = await settled(page, (v) => (c.panel === 'ready' ? v.panel === 'ready' : v.text === c.text),
        'health judged');
      assert.equal(seen.panel, c.panel);
      assert.equal(seen.configUrl, 'http://127.0.0.1:18997/', 'the default address');
      if (c.panel === 'ready') {
        await Promise.all([page.waitForURL('http://127.0.0.1:18997/'), page.clock.runFor(450)]);
      } else {
        await page.clock.runFor(900);
        await eventually(async () => fetches, (n) => n >= 2, 'asked again, not from a cache');
      }
    });
  }
});

test('without the bridge the restart button reloads the page', async (t) => {
  let loads = 0;
  const page = await openLauncher(t, {
    allowConsole: [/ERR_CONNECTION_REFUSED/],
    routes: {
      'http://127.0.0.1:18997/health': (route) => route.abort('connectionrefused'),
      [`${serverOrigin}/index.html`]: (route) => {
        loads += 1;
        route.continue();
      },
    },
  });
  await page.clock.fastForward(50000);
  const seen = await settled(page, (v) => v.panel === 'failed', 'time-out');
  assert.equal(seen.text, TIMEOUT_TEXT);
  await Promise.all([page.waitForEvent('load'), page.click('#retryStartup')]);
  assert.equal(loads, 2);
  assert.equal((await view(page)).panel, 'neither');
});

test('layout: one centred column, stacked below 560 px', async (t) => {
  const cases = [
    { name: 'wide', viewport: { width: 1100, height: 760 }, stacked: false },
    { name: 'narrow', viewport: { width: 480, height: 900 }, stacked: true, shot: 'narrow' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const page = await openLauncher(t, {
        viewport: c.viewport,
        bridge: {
          connector_endpoint: [endpoint(18997)],
          connector_health: [NOT_LISTENING],
          connector_startup_status: [status('starting', '正在启动本地服务。')],
        },
      });
      await cycles(page, 1);
      await page.click('summary');
      const boxes = await page.evaluate(() => {
        const box = (selector) => document.querySelector(selector).getBoundingClientRect().toJSON();
        return {
          content: box('.content'), step1: box('#runtimeStep'), step2: box('#serviceStep'),
          label: box('.detail-row dt'), value: box('.detail-row dd'),
        };
      });
      assert.ok(boxes.content.width <= 620, 'at most 620 px wide');
      const centre = boxes.content.x + boxes.content.width / 2;
      assert.ok(Math.abs(centre - c.viewport.width / 2) <= 1, 'centred');
      assert.equal(boxes.step2.top >= boxes.step1.bottom, c.stacked, 'steps stack');
      assert.equal(boxes.value.top >= boxes.label.bottom, c.stacked, 'detail rows stack');
      if (c.shot) await shot(page, c.shot);
    });
  }
});
