// The relay's web pages in headless Chromium against the real tessaron-relay:
// development environment, fake upstream, a temporary database, an operator
// token and an ephemeral port. Data is seeded through the API only.
//
//   TESSARON_RELAY_PROGRAM=build/dev/relay/http/tessaron-relay \
//     node relay/tests/web/pages.test.mjs
//
// TESSARON_TEST_ARTIFACTS names the directory for the screenshots
// (default: build/dev/test-artifacts); CHROMIUM overrides /usr/bin/chromium.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../../..');
const program = process.env.TESSARON_RELAY_PROGRAM || path.join(repoRoot, 'build/dev/relay/http/tessaron-relay');
const artifactDir = path.join(
  process.env.TESSARON_TEST_ARTIFACTS || path.join(repoRoot, 'build/dev/test-artifacts'), 'relay-pages');

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const VIEWPORTS = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];
const SECURITY_HEADERS = ['x-content-type-options', 'x-frame-options', 'referrer-policy', 'permissions-policy',
  'content-security-policy'];
const SECRET_SHAPE = /(tns|sat|sch|tnk)_[A-Za-z0-9_-]{20,}/;
const INJECTED = '<img src=x onerror=window.__pwned=1>';
const ADMIN_TOKEN = `admin-${crypto.randomBytes(18).toString('hex')}`;

// What a reader sees on each plan card, by hand from the public plans.
const PLAN_PRICES = {
  'zh-CN': [['free', ['¥0 /月', '¥0 /年']], ['pro', ['¥59 /月', '¥590 /年']], ['team', ['¥129 /人/月', '¥1,290 /人/年']]],
  en: [['free', ['¥0 /month', '¥0 /year']], ['pro', ['¥59 /month', '¥590 /year']],
    ['team', ['¥129 /user/month', '¥1,290 /user/year']]],
};

const PAGE_ROUTES = [
  ['/', 'index'], ['/en', 'index-en'], ['/trust', 'trust'], ['/trust-center', null], ['/en/trust', 'trust-en'],
  ['/en/trust-center', null], ['/console?legacy=true', 'console'], ['/workspace', 'workspace'],
  ['/workspace/billing', null], ['/login', null], ['/user-login', 'user-login'], ['/channel-login', 'channel-login'],
  ['/login/user', null], ['/login/channel', null], ['/admin', 'admin'],
];

let relay;
let relayLog = '';
let origin;
let browser;
let dataDir;
let fakeModels;
let fakeModelsRequests = 0;

// A small OpenAI-compatible provider for the operator's detect-now: it lists
// the model and streams one answer with usage. It listens on loopback, which
// the probe must never reach.
function startFakeProvider() {
  const server = http.createServer((request, response) => {
    fakeModelsRequests += 1;
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      if (request.method === 'GET' && request.url.endsWith('/models')) {
        response.writeHead(200, { 'content-type': 'application/json' });
        response.end(JSON.stringify({ object: 'list', data: [{ id: 'deepseek-chat', object: 'model' }] }));
        return;
      }
      if (request.method === 'POST' && request.url.endsWith('/chat/completions')) {
        response.writeHead(200, { 'content-type': 'text/event-stream' });
        const chunk = (delta, finish = null, usage) => `data: ${JSON.stringify({
          id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 1, model: 'deepseek-chat',
          choices: [{ index: 0, delta, finish_reason: finish }], ...(usage ? { usage } : {}),
        })}\n\n`;
        response.write(chunk({ role: 'assistant', content: 'ok' }));
        response.write(chunk({}, 'stop', { prompt_tokens: 5, completion_tokens: 1, total_tokens: 6 }));
        response.end('data: [DONE]\n\n');
        return;
      }
      response.writeHead(404, { 'content-type': 'application/json' });
      response.end('{"error":"not found"}');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  fs.mkdirSync(artifactDir, { recursive: true });
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-pages-'));
  fakeModels = await startFakeProvider();
  const env = {
    PATH: process.env.PATH, HOME: process.env.HOME || '/tmp',
    RELAY_ENVIRONMENT: 'development', RELAY_FAKE_UPSTREAM: 'true', RELAY_HOST: '127.0.0.1', RELAY_PORT: '0',
    RELAY_DATABASE_PATH: path.join(dataDir, 'relay.sqlite3'),
    RELAY_DATABASE_ENV_FILE: path.join(dataDir, 'no-database.env'),
    RELAY_ADMIN_TOKEN: ADMIN_TOKEN,
  };
  relay = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  relay.stderr.on('data', (d) => { relayLog += d; });
  origin = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`relay did not start: ${out} ${relayLog}`)), 20000);
    relay.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    relay.on('exit', (code) => reject(new Error(`relay ended (${code}): ${relayLog}`)));
  });
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS,
  });
});

after(async () => {
  if (browser) await browser.close();
  if (relay) relay.kill('SIGTERM');
  if (fakeModels) await new Promise((resolve) => fakeModels.close(resolve));
  if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
});

// ---- helpers ----------------------------------------------------------------

async function api(method, pathname, { body, token, headers = {} } = {}) {
  const init = { method, headers: { ...headers } };
  if (token) init.headers.authorization = `Bearer ${token}`;
  if (body !== undefined) {
    init.headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(`${origin}${pathname}`, init);
  const text = await response.text();
  let json = null;
  try { json = JSON.parse(text); } catch { json = null; }
  return { status: response.status, json, text, headers: response.headers };
}

// A fresh context per case; every request is recorded, and the policy
// violations, script errors and failed requests of the page are collected.
async function openContext(t, viewport = VIEWPORTS[0]) {
  const context = await browser.newContext({ viewport, permissions: ['clipboard-read', 'clipboard-write'] });
  t.after(() => context.close());
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const requests = [];
  const failures = [];
  context.on('request', (request) => requests.push(request));
  context.on('requestfailed', (request) => failures.push(`${request.url()} ${request.failure()?.errorText}`));
  return { context, requests, failures };
}

async function openPage(t, pathname, { viewport, context: shared } = {}) {
  const opened = shared || await openContext(t, viewport);
  const page = await opened.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  // What the browser itself reports, such as a policy it cannot read; an
  // answer's refusal status is the case's business, not a page error.
  page.on('console', (message) => {
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource:')) {
      errors.push(`console: ${message.text()}`);
    }
  });
  page.on('dialog', (dialog) => { errors.push(`dialog: ${dialog.message()}`); dialog.dismiss(); });
  const response = await page.goto(`${origin}${pathname}`, { waitUntil: 'networkidle' });
  t.after(async () => {
    assert.deepEqual(errors, [], `no script error or dialog on ${pathname}`);
    if (!page.isClosed()) assert.deepEqual(await page.evaluate(() => window.__violations), [], `no policy violation on ${pathname}`);
    assert.deepEqual(opened.failures, [], `no failed request on ${pathname}`);
    for (const request of opened.requests) {
      const url = request.url();
      if (url.startsWith('blob:') || url.startsWith('data:')) continue;
      assert.ok(url.startsWith(`${origin}/`), `same origin only: ${url}`);
    }
  });
  return { page, response, ...opened };
}

async function eventually(read, predicate, what) {
  const deadline = Date.now() + 10000;
  let value = await read();
  while (!predicate(value)) {
    if (Date.now() > deadline) assert.fail(`${what}: last seen ${JSON.stringify(value)}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
    value = await read();
  }
  return value;
}

// An action's answer shows on the status line beside its control.
const statusBeside = (scope) => scope.locator('.actions > .status').textContent();

async function noSecretsInStorage(page) {
  const values = await page.evaluate(() => [
    ...Object.keys(localStorage).map((k) => `${k}=${localStorage.getItem(k)}`),
    ...Object.keys(sessionStorage).map((k) => `${k}=${sessionStorage.getItem(k)}`),
    document.cookie,
  ]);
  for (const value of values) assert.doesNotMatch(value, SECRET_SHAPE, 'no secret in browser storage');
}

// Secret-shaped text outside the deliberate one-time displays.
async function secretsOutsideOneTime(page) {
  return page.evaluate((source) => {
    const shape = new RegExp(source);
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement.closest('#one-time')) continue;
      if (shape.test(node.textContent)) found.push(node.textContent);
    }
    for (const field of document.querySelectorAll('input')) if (shape.test(field.value)) found.push(field.name);
    return found;
  }, SECRET_SHAPE.source);
}

// Headings and buttons of one panel never overlap, and nothing scrolls sideways.
async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth + 1) problems.push(`horizontal overflow ${doc.scrollWidth} > ${doc.clientWidth}`);
    const visible = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 ? r : null; };
    for (const panel of document.querySelectorAll('.panel, .card')) {
      const boxes = Array.from(panel.querySelectorAll('h1, h2, h3, button, a.button'))
        .map((e) => [e, visible(e)]).filter(([, r]) => r);
      for (let i = 0; i < boxes.length; i += 1) {
        for (let j = i + 1; j < boxes.length; j += 1) {
          const [a, ra] = boxes[i];
          const [b, rb] = boxes[j];
          if (a.contains(b) || b.contains(a)) continue;
          const overlap = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left) > 1
            && Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top) > 1;
          if (overlap) problems.push(`${a.textContent.trim()} / ${b.textContent.trim()}`);
        }
      }
    }
    // Every cell of a table lies inside its panel: a column past the edge is
    // lost to a reader even in a box that scrolls, since nothing shows it.
    for (const t of document.querySelectorAll('table')) {
      const owner = t.closest('.panel, .card');
      if (!owner || !visible(t)) continue;
      const box = owner.getBoundingClientRect();
      const cells = Array.from(t.querySelectorAll('th, td')).map(visible).filter(Boolean);
      const right = Math.max(...cells.map((r) => r.right));
      const left = Math.min(...cells.map((r) => r.left));
      if (right > box.right + 1 || left < box.left - 1) {
        problems.push(`table cut off in #${owner.id}: cells ${Math.round(left)}-${Math.round(right)}, panel ${Math.round(box.left)}-${Math.round(box.right)}`);
      }
    }
    return problems;
  });
}

async function phoneSignIn(page, phone, { role } = {}) {
  await page.fill('#phone-form [name=phone]', phone);
  await page.click('#send-code');
  const hint = await eventually(() => page.locator('#dry-run-code').textContent(), (text) => /\d{6}/.test(text),
    'development code shown');
  await page.fill('#phone-form [name=code]', /(\d{6})/.exec(hint)[1]);
  await page.click('#phone-form button[type=submit]');
  const target = role === 'channel' ? /\/workspace\/channel\?role=channel$/ : /\/workspace\/overview$/;
  await page.waitForURL(target);
  await settled(page);
}

// The workspace marks its sections busy until the last one has loaded.
async function settled(page) {
  await page.waitForSelector('#sections[aria-busy=false]', { state: 'attached' });
}

// The access token a first sign-in shows once.
async function shownAccessToken(page) {
  const token = /sat_[A-Za-z0-9_-]{20,}/.exec(await page.locator('#one-time').textContent());
  assert.ok(token, 'the first sign-in shows the access token');
  return token[0];
}

// One call through the cloud-user entry, so the user's calls table has a row.
async function userCall(token) {
  const answer = await api('POST', '/v1/chat/completions', {
    token, body: { model: 'deepseek-v4-flash', messages: [{ role: 'user', content: 'hello' }] },
  });
  assert.equal(answer.status, 200, answer.text);
}

// The value beside a label in a section's facts list.
const factText = (page, section, label) => page.locator(`#section-${section} .facts`).first().evaluate((list, wanted) => {
  const dt = Array.from(list.querySelectorAll('dt')).find((d) => d.textContent === wanted);
  return dt ? dt.nextElementSibling.textContent : null;
}, label);

let phoneCounter = 0;
const nextPhone = () => `1380013${String(4000 + (phoneCounter += 1)).padStart(4, '0')}`;

// ---- every page route, both viewports ----------------------------------------

test('every page route answers with the security headers and loads cleanly in both viewports', async (t) => {
  for (const viewport of VIEWPORTS) {
    for (const [route, shot] of PAGE_ROUTES) {
      await t.test(`${route} at ${viewport.width}`, async (tt) => {
        const { page, response } = await openPage(tt, route, { viewport });
        assert.equal(response.status(), 200);
        const headers = response.headers();
        for (const name of SECURITY_HEADERS) assert.ok(headers[name], `${route} carries ${name}`);
        assert.deepEqual(await layoutProblems(page), [], `layout of ${route}`);
        if (shot) await page.screenshot({ path: path.join(artifactDir, `${shot}-${viewport.width}.png`), fullPage: true });
      });
    }
  }
});

test('/console without the legacy query sends the browser to the workspace', async () => {
  const answer = await fetch(`${origin}/console`, { redirect: 'manual' });
  assert.equal(answer.status, 303);
  assert.equal(answer.headers.get('location'), '/workspace');
});

// ---- public pages -------------------------------------------------------------

test('the home pages show the API\'s model status texts, plan cards and download block', async (t) => {
  for (const [route, locale, lang] of [['/', 'zh-CN', 'zh-CN'], ['/en', 'en-US', 'en']]) {
    const { page } = await openPage(t, route);
    assert.equal(await page.locator('html').getAttribute('lang'), lang);
    const models = (await api('GET', `/v1/marketplace/models?locale=${locale}`)).json.models;
    assert.equal(models.length, 7);
    const shown = await page.locator('.model-card').evaluateAll((cards) => cards.map((c) => ({
      code: c.dataset.code, status: c.querySelector('.badge').textContent, name: c.querySelector('h3').textContent,
    })));
    assert.deepEqual(shown, models.map((m) => ({ code: m.code, status: m.status_label, name: m.name })));
    const plans = (await api('GET', `/v1/product/public-plans?locale=${locale}`)).json.plans;
    const planCards = await page.locator('.plan-card').evaluateAll((cards) => cards.map((c) => ({
      name: c.querySelector('h3').textContent, href: c.querySelector('a.cta').getAttribute('href'),
    })));
    assert.deepEqual(planCards, plans.map((p) => ({ name: p.name, href: '/user-login' })));
    // Both prices of every plan, each with its own suffix: the relay gives one
    // suffix in English and the two joined in Chinese.
    const prices = await page.locator('.plan-card').evaluateAll((cards) => cards.map((c) => [c.dataset.code,
      Array.from(c.querySelectorAll('.price'), (p) => p.textContent.replace(/\s+/g, ' ').trim())]));
    assert.deepEqual(prices, PLAN_PRICES[lang], `plan prices on ${route}`);
    for (const plan of plans) {
      const text = await page.locator(`.plan-card[data-code="${plan.code}"]`).textContent();
      for (const amount of [plan.monthly_price, plan.yearly_price]) assert.ok(text.includes(amount), `${plan.code}: ${amount}`);
    }
    const manifest = (await api('GET', '/download/client/manifest')).json;
    assert.match(await page.locator('#download-block').textContent(), new RegExp(manifest.artifact.sha256));
    if (lang === 'en') {
      assert.equal(await page.locator('h1').textContent(), 'Let the AI tools on your computer call models safely');
      assert.doesNotMatch(await page.locator('main h2').allTextContents().then((t2) => t2.join(' ')), /[\u4e00-\u9fff]/);
    }
  }
});

test('the trust pages show the six service rows, the notice, the model table and the report key', async (t) => {
  for (const [route, locale] of [['/trust', 'zh-CN'], ['/en/trust', 'en-US']]) {
    const { page } = await openPage(t, route);
    const status = (await api('GET', `/v1/product/trust-status?locale=${locale}`)).json;
    const rows = await page.locator('.service-row').evaluateAll((all) => all.map((r) => ({
      code: r.dataset.code, label: r.querySelector('h3').textContent, status: r.querySelector('.badge').textContent,
    })));
    assert.deepEqual(rows, status.services.map((s) => ({ code: s.code, label: s.label, status: s.status_label })));
    assert.equal(await page.locator('#notice').textContent(), status.notice);
    const market = (await api('GET', `/v1/marketplace/status?locale=${locale}`)).json;
    assert.equal(await page.locator('#model-table tbody tr').count(), market.models.length);
    const key = (await api('GET', '/v1/public/report-signing-key')).json;
    assert.match(await page.locator('#report-key-facts').textContent(), new RegExp(key.key_id));
  }
});

// ---- signed out and the newcomer path ---------------------------------------------

test('signed out, the workspace asks /v1/auth/me and shows sign-in without any portal call', async (t) => {
  const { page, requests } = await openPage(t, '/workspace/overview');
  assert.ok(await page.locator('#sign-in').isVisible());
  assert.ok(!(await page.locator('#workspace').isVisible()));
  const paths = requests.map((r) => new URL(r.url()).pathname);
  assert.ok(paths.includes('/v1/auth/me'));
  assert.deepEqual(paths.filter((p) => p.startsWith('/v1/portal/')), []);
});

test('a newcomer signs in by phone with the development code and reaches the workspace', async (t) => {
  const { page } = await openPage(t, '/user-login');
  await phoneSignIn(page, nextPhone());
  const me = await page.evaluate(() => fetch('/v1/auth/me').then((r) => r.json()));
  assert.equal(me.authenticated, true);
  assert.match(await page.locator('#section-overview').textContent(), new RegExp(me.profile.linked_account_id));
  // The first sign-in's access token is shown once, and only there.
  assert.match(await page.locator('#one-time').textContent(), /sat_/);
  assert.deepEqual(await secretsOutsideOneTime(page), []);
  assert.doesNotMatch(await page.evaluate(() => document.cookie), /tn_session/);
  await noSecretsInStorage(page);
  await page.reload();
  await settled(page);
  assert.ok(await page.locator('#one-time').isHidden());
  assert.doesNotMatch(await page.locator('body').textContent(), SECRET_SHAPE);
});

test('the desktop hand-off opens signed in once, and a second use shows the refusal', async (t) => {
  const { page } = await openPage(t, '/user-login');
  await phoneSignIn(page, nextPhone());
  const handoff = await page.evaluate(() => fetch('/v1/auth/client-handoff', {
    method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: '{}',
  }).then((r) => r.json()));
  assert.ok(handoff.url.startsWith(`${origin}/auth/client?token=`));
  const fresh = await openContext(t);
  const other = await fresh.context.newPage();
  await other.goto(handoff.url);
  await settled(other);
  assert.match(other.url(), /\/workspace\/overview$/);
  assert.ok(await other.locator('#workspace').isVisible());
  const again = await (await openContext(t)).context.newPage();
  const refused = await again.goto(handoff.url);
  assert.equal(refused.status(), 401);
  assert.match(await again.locator('body').textContent(), /client handoff already used/);
});

// ---- user actions ----------------------------------------------------------------

test('user actions: default model, tool copy, token rotation and a development top-up', async (t) => {
  const { page } = await openPage(t, '/user-login');
  await phoneSignIn(page, nextPhone());

  await page.selectOption('#section-models select[name=model]', 'deepseek-v4-flash');
  await page.click('#section-models form button[type=submit]');
  await eventually(() => statusBeside(page.locator('#section-models form').first()), (s) => s.includes('deepseek-v4-flash'), 'default model set');

  const copied = page.waitForResponse((r) => r.url().endsWith('/v1/portal/user/activation-events'));
  const codex = page.locator('#section-tools .tool-row').filter({ hasText: 'Codex' });
  await codex.locator('button').click();
  assert.equal((await copied).status(), 202);
  await eventually(() => statusBeside(codex), (s) => s === 'Codex 配置已复制。', 'copy confirmed');

  await page.locator('#section-tools').scrollIntoViewIfNeeded();
  await page.getByRole('button', { name: '轮换访问令牌' }).click();
  const shown = await eventually(() => page.locator('#one-time').textContent(), (s) => /sat_[A-Za-z0-9_-]{20,}/.test(s),
    'rotated token shown');
  const rotated = /sat_[A-Za-z0-9_-]{20,}/g;
  const tokens = shown.match(rotated);
  assert.deepEqual(await secretsOutsideOneTime(page), []);
  await noSecretsInStorage(page);

  const balance = async () => (await page.evaluate(() => fetch('/v1/portal/user').then((r) => r.json()))).billing;
  const before = await balance();
  assert.equal(before.payment_mode, 'development_demo');
  await page.click('#section-billing form button[type=submit]');
  await page.getByRole('button', { name: '开发环境支付' }).first().click();
  const afterPay = await eventually(balance, (b) => b.available_micros === before.available_micros + 10000000,
    'balance raised by 10.00');
  // The section redraws after the payment's answer, so it may lag the API.
  const raised = new RegExp((afterPay.available_micros / 1e6).toFixed(2).replace('.', '\\.'));
  await eventually(() => page.locator('#section-billing').textContent(), (s) => raised.test(s),
    'billing section shows the raised balance');

  await page.reload();
  await settled(page);
  const body = await page.locator('body').textContent();
  for (const token of tokens) assert.ok(!body.includes(token), 'a rotated token is gone after a reload');
});

test('a development payment and subscription update the overview and billing without a reload', async (t) => {
  const { page } = await openPage(t, '/user-login');
  await phoneSignIn(page, nextPhone());
  await page.evaluate(() => { window.__samePage = true; });
  const overview = async () => page.evaluate(() => fetch('/v1/portal/user').then((r) => r.json()));
  const before = await overview();
  assert.equal(await factText(page, 'overview', '套餐'), before.plan.label);
  const raised = `${((before.billing.available_micros + 10000000) / 1e6).toFixed(2)} CNY`;

  await page.click('#section-billing form button[type=submit]');
  await page.getByRole('button', { name: '开发环境支付' }).first().click();
  await eventually(() => factText(page, 'overview', '可用余额'), (s) => s === raised, 'overview balance after the top-up');
  await eventually(() => factText(page, 'billing', '可用余额'), (s) => s === raised, 'billing balance after the top-up');

  const subscribe = page.locator('#section-billing form').nth(1);
  await subscribe.locator('select[name=plan_code]').selectOption('user_pro');
  await subscribe.locator('button[type=submit]').click();
  await eventually(() => page.getByRole('button', { name: '开发环境支付' }).count(), (n) => n === 1, 'subscription order listed');
  await page.getByRole('button', { name: '开发环境支付' }).click();
  const after = await eventually(overview, (o) => o.billing.active_subscription, 'subscription active');
  assert.notEqual(after.plan.label, before.plan.label);
  await eventually(() => factText(page, 'overview', '套餐'), (s) => s === after.plan.label, 'overview plan after the subscription');
  await eventually(() => factText(page, 'billing', '当前订阅'), (s) => s.startsWith(after.billing.active_subscription.plan_code),
    'billing subscription shown');
  assert.equal(await page.evaluate(() => window.__samePage), true, 'no page load in between');
});

test('calls: on a phone every column of the calls table shows inside its panel', async (t) => {
  const { page } = await openPage(t, '/user-login', { viewport: VIEWPORTS[1] });
  await phoneSignIn(page, nextPhone());
  const token = await shownAccessToken(page);
  for (let i = 0; i < 3; i += 1) await userCall(token);
  await page.goto(`${origin}/workspace/calls`);
  await settled(page);
  assert.equal(await page.locator('#section-calls tbody tr').count(), 3);
  assert.deepEqual(await layoutProblems(page), [], 'layout of the calls at 390');
  assert.ok(await page.locator('#section-calls tbody tr').first().getByRole('link', { name: '导出 Proof' }).isVisible());
  await page.locator('#section-calls').screenshot({ path: path.join(artifactDir, 'workspace-calls-390.png') });
});

// A refused action shows the answer's detail beside the control that asked,
// not at the foot of a long section or only in the console.
test('refused actions on the free plan show their detail where they were taken', async (t) => {
  const { page } = await openPage(t, '/user-login');
  await phoneSignIn(page, nextPhone());
  await userCall(await shownAccessToken(page));
  await page.goto(`${origin}/workspace/calls`);
  await settled(page);
  const row = page.locator('#section-calls tbody tr').first();
  const requestId = await row.locator('code').textContent();
  const refusal = (url) => page.evaluate((u) => fetch(u).then(async (r) => ({ status: r.status, detail: (await r.json()).detail })), url);
  const month = new Date().toISOString().slice(0, 7);
  const cases = [
    { what: 'Proof export', control: row.getByRole('link', { name: '导出 Proof' }), where: row,
      url: `/v1/portal/proofs/${encodeURIComponent(requestId)}/export?format=json`, detail: 'proof_export_not_allowed' },
    { what: 'statement download', control: page.getByRole('button', { name: '下载 JSON' }),
      where: page.locator('#section-billing .statement .actions'),
      url: `/v1/portal/user/billing/statement?month=${month}&format=json`, detail: 'billing_statement_export_not_allowed' },
  ];
  for (const c of cases) {
    assert.deepEqual(await refusal(c.url), { status: 403, detail: c.detail }, c.what);
    await c.control.click();
    const shown = c.where.locator('.status.error');
    await eventually(() => shown.count().then((n) => (n ? shown.first().textContent() : null)), (s) => s === c.detail,
      `${c.what} refusal beside its control`);
    assert.ok(await shown.first().isVisible(), c.what);
    const box = await shown.first().boundingBox();
    const viewport = page.viewportSize();
    assert.ok(box && box.y >= 0 && box.y + box.height <= viewport.height, `${c.what} refusal in view`);
  }
  await page.locator('#section-calls').screenshot({ path: path.join(artifactDir, 'workspace-calls-refused-1280.png') });
  await page.locator('#section-billing .statement').screenshot({ path: path.join(artifactDir, 'workspace-statement-refused-1280.png') });
});

// The relay answers its API clients in English; the Chinese workspace shows
// its readers Chinese where they meet those words, and the JSON routes keep
// answering as they did.
test('the workspace shows the own-key refusals, the account and call statuses in Chinese', async (t) => {
  const { page } = await openPage(t, '/user-login');
  await phoneSignIn(page, nextPhone());
  await userCall(await shownAccessToken(page));
  await page.goto(`${origin}/workspace/models`);
  await settled(page);
  assert.equal(await factText(page, 'overview', '状态'), '启用', 'the account status');
  const callStatus = page.locator('#section-calls tbody tr').first().locator('td[data-label="状态"]');
  assert.equal(await callStatus.textContent(), '成功', 'the call status');

  const models = page.locator('#section-models');
  const byok = models.locator('form').filter({ has: page.locator('[name=upstream_api_key]') });
  const saved = await page.evaluate(() => fetch('/v1/portal/user/byok-model', {
    method: 'PUT', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ provider: 'deepseek', upstream_base_url: '', upstream_api_key: '', upstream_model: '' }),
  }).then(async (r) => ({ status: r.status, body: await r.json() })));
  assert.equal(saved.status, 422, 'API clients still get the validation answer');
  assert.equal(saved.body.detail[0].msg, 'String should have at least 8 characters');
  await byok.locator('button[type=submit]').click();
  await eventually(() => byok.locator('.status.error').textContent().catch(() => null),
    (v) => v === '上游 API Key：至少需要 8 个字符；上游模型：至少需要 1 个字符', 'each refused field named in Chinese');

  const tested = await page.evaluate(() => fetch('/v1/portal/user/byok-model/test', { method: 'POST' })
    .then(async (r) => ({ status: r.status, detail: (await r.json()).detail })));
  assert.deepEqual(tested, { status: 409, detail: 'BYOK model is not configured' });
  await models.getByRole('button', { name: '测试连接' }).click();
  await eventually(() => models.locator('.actions .status.error').last().textContent().catch(() => null),
    (v) => v === '还没有配置自己的模型：请先填写上游地址、上游 API Key 和上游模型并保存。', 'the test refusal in Chinese');
  const english = /BYOK model is not configured|String should have|\bactive\b|\bsucceeded\b/;
  assert.doesNotMatch(await page.locator('#sections').textContent(), english);
});

test('names with markup render as text: display name and model route', async (t) => {
  const email = `inject-${crypto.randomBytes(4).toString('hex')}@example.com`;
  const registered = await api('POST', '/v1/auth/register', {
    body: { role: 'channel', email, password: 'correct horse battery', display_name: INJECTED },
  });
  assert.equal(registered.status, 200, registered.text);
  const session = registered.json.session_token;
  const route = await api('POST', '/v1/portal/channel/model-routes', {
    token: session,
    body: { secure_model: 'secure-deepseek-v4-flash', upstream_model: 'deepseek-v4-flash', provider: 'deepseek',
      upstream_base_url: 'https://api.deepseek.com', upstream_api_key: 'sk-test-0123456789' },
  });
  assert.ok([200, 409].includes(route.status), route.text);

  const { page } = await openPage(t, '/channel-login');
  await page.click('[data-tab=email]');
  await page.fill('#email-form [name=email]', email);
  await page.fill('#email-form [name=password]', 'correct horse battery');
  await page.click('#email-form button[type=submit]');
  await page.waitForURL(/\/workspace\/channel\?role=channel$/);
  await settled(page);
  assert.equal(await page.locator('#whoami').textContent(), INJECTED);
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

// ---- channel -----------------------------------------------------------------

test('channel: the key is shown once after rotation, and the configuration links are there', async (t) => {
  const { page } = await openPage(t, '/channel-login');
  const phone = nextPhone();
  await phoneSignIn(page, phone, { role: 'channel' });
  // The phone's default name says "用户"; at work as a channel operator the
  // header names that role.
  assert.equal(await page.locator('#whoami').textContent(), `渠道商 ${phone.slice(-4)}`);
  assert.match(await page.locator('#one-time').textContent(), /sch_/);
  await page.getByRole('button', { name: '轮换渠道分发 Key' }).click();
  await eventually(() => page.locator('#one-time .secret').count(), (n) => n === 2, 'rotated key shown');
  assert.deepEqual(await secretsOutsideOneTime(page), []);
  assert.equal(await page.locator('a[href="/download/channel/distribution-configs"]').count(), 1);
  assert.equal(await page.locator('a[href="/v1/portal/channel/proofs/report"]').count(), 1);
  await page.reload();
  await settled(page);
  assert.doesNotMatch(await page.locator('body').textContent(), SECRET_SHAPE);
});

// ---- operator --------------------------------------------------------------------

test('operator: a wrong token is refused, the right one lists accounts, and the token stays in memory', async (t) => {
  const { page } = await openPage(t, '/admin');
  await page.fill('#token-form [name=token]', 'wrong-token-value');
  await page.click('#token-form button[type=submit]');
  const refused = await api('GET', '/v1/admin/accounts', { token: 'wrong-token-value' });
  await eventually(() => page.locator('#token-status').textContent(), (s) => s === refused.json.detail, 'refusal text');
  assert.ok(await page.locator('#admin-panels').isHidden());

  await page.fill('#token-form [name=token]', ADMIN_TOKEN);
  await page.click('#token-form button[type=submit]');
  await eventually(() => page.locator('#panel-accounts .status').textContent(), (s) => s.startsWith('共'), 'accounts listed');
  assert.equal(await page.locator('#token-form [name=token]').inputValue(), '');

  await page.fill('#panel-accounts [name=account_id]', `acct_pages_${crypto.randomBytes(3).toString('hex')}`);
  await page.click('#panel-accounts form button[type=submit]');
  await eventually(() => page.locator('#one-time').textContent(), (s) => /sat_/.test(s), 'new account token shown once');

  await page.fill('#panel-detection form [name=base_url]', `http://127.0.0.1:${fakeModels.address().port}/v1`);
  await page.fill('#panel-detection form [name=api_key]', 'sk-detect-0123456789');
  await page.fill('#panel-detection form [name=model]', 'deepseek-chat');
  await page.click('#panel-detection form button[type=submit]');
  // The probe goes only to public https targets: a loopback provider gets a
  // failed result on the page and never sees the key.
  await eventually(() => page.locator('#panel-detection .status').textContent(), (s) => s.includes('failed'),
    'detect-now refused a local target');
  assert.equal(fakeModelsRequests, 0, 'the local provider was not reached');

  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })
    + document.cookie + location.href);
  assert.ok(!stored.includes(ADMIN_TOKEN), 'the admin token is in no storage');
  await page.reload({ waitUntil: 'networkidle' });
  assert.ok(await page.locator('#admin-panels').isHidden());
  assert.ok(!(await page.content()).includes(ADMIN_TOKEN));
});

// ---- reported, not asserted ----------------------------------------------------------

test('page weight and load time against a blank page from the same relay (reported)', async (t) => {
  const { context } = await openContext(t);
  const measure = async (pathname) => {
    const page = await context.newPage();
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await page.goto(`${origin}${pathname}`, { waitUntil: 'networkidle' });
    const timing = await page.evaluate(() => {
      const [nav] = performance.getEntriesByType('navigation');
      return nav.domContentLoadedEventEnd - nav.startTime;
    });
    await page.close();
    return { timing, requests: requests.length };
  };
  // Medians of five loads each, the first load of a page included.
  const median = async (pathname) => {
    const runs = [];
    for (let i = 0; i < 5; i += 1) runs.push(await measure(pathname));
    runs.sort((a, b) => a.timing - b.timing);
    return runs[2];
  };
  const blank = await median('/static/css/site.css');
  let staticBytes = 0;
  const walk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).forEach((e) => {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) walk(full); else staticBytes += fs.statSync(full).size;
  });
  walk(path.join(repoRoot, 'relay/http/static'));
  const lines = [`static bytes: ${staticBytes}`];
  for (const [route] of PAGE_ROUTES.filter(([, shot]) => shot)) {
    const m = await median(route);
    lines.push(`${route}: DOMContentLoaded ${m.timing.toFixed(1)} ms (${(m.timing / Math.max(blank.timing, 0.1)).toFixed(2)}x blank, limit 3x), ${m.requests} requests`);
  }
  for (const line of lines) t.diagnostic(line);
  assert.ok(staticBytes > 0);
});
