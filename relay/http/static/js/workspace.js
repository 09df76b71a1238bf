// The portal workspace: sign-in while signed out, then the user's or the
// channel operator's sections. The session lives in the HttpOnly cookie; the
// page asks /v1/auth/me first and makes no portal call until it says signed
// in, because every unauthenticated portal call spends the failure budget
// that also gates sign-in.
import * as api from './api.js';
import { append, button, clear, el, facts, input, link, money, say, select, showOnce as showOnceIn, table, when } from './dom.js';

const LOCAL_CONNECTOR = 'http://127.0.0.1:18997/v1';
const SECURE_MODEL = 'secure-deepseek-v4-flash';
const TOOLS = ['OpenAI-compatible', 'WorkBuddy', 'Codex', 'Cherry Studio'];
const LOGIN_PATHS = new Set(['/login', '/user-login', '/channel-login', '/login/user', '/login/channel']);

// The relay answers its API clients in English; this page shows its readers
// Chinese for the words they meet here.
const STATUS_TEXTS = {
  active: '启用', disabled: '已停用', succeeded: '成功', failed: '失败', completed: '已完成', unknown: '未知',
  pending: '待支付', paid: '已支付', refund_pending: '退款中', refunded: '已退款', expired: '已过期',
};
const DETAIL_TEXTS = {
  'BYOK model is not configured': '还没有配置自己的模型：请先填写上游地址、上游 API Key 和上游模型并保存。',
};
const statusText = (status) => (status && STATUS_TEXTS[status]) || status;

const query = new URLSearchParams(location.search);
const channelWanted = query.get('role') === 'channel' || location.pathname === '/channel-login'
  || location.pathname === '/login/channel';

const $ = (id) => document.getElementById(id);
const pageStatus = $('page-status');

let profile = null;
let signedIn = false;

// ---- shared helpers -------------------------------------------------------

function idempotencyKey() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return 'web-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function formValues(form) {
  const values = {};
  for (const [key, value] of new FormData(form).entries()) values[key] = String(value).trim();
  return values;
}

const showOnce = (label, value) => showOnceIn($('one-time-values'), $('one-time'), label, value);

function clearOnce() {
  clear($('one-time-values'));
  $('one-time').hidden = true;
}

function showAuthValues(answer) {
  showOnce('用户访问令牌', answer.one_time_access_token);
  showOnce('渠道分发 Key', answer.one_time_channel_key);
}

// One refused field of a form, named by its label there (else its name).
function validationText(issue, statusNode) {
  const field = Array.isArray(issue.loc) ? String(issue.loc[issue.loc.length - 1]) : '';
  const form = statusNode && statusNode.closest('form');
  const control = form && field ? form.querySelector(`[name="${CSS.escape(field)}"]`) : null;
  const label = control && control.closest('label') ? control.closest('label').firstChild.textContent.trim() : field;
  const count = /(\d+) character/.exec(String(issue.msg || ''));
  const problems = {
    missing: '必填',
    string_too_short: count ? `至少需要 ${count[1]} 个字符` : '太短',
    string_too_long: count ? `最多 ${count[1]} 个字符` : '太长',
    string_pattern_mismatch: '格式不正确',
    literal_error: '不是可选的值',
    greater_than_equal: '太小',
    less_than_equal: '太大',
  };
  return `${label || '输入'}：${problems[issue.type] || '格式不正确'}`;
}

// The text a refusal shows here: the detail in Chinese where the page knows
// it, every refused field of a validation answer by its label.
function refusalText(error, statusNode) {
  const detail = error && error.body ? error.body.detail : undefined;
  if (Array.isArray(detail) && detail.length) return detail.map((issue) => validationText(issue, statusNode)).join('；');
  const message = error && error.message ? error.message : String(error);
  return DETAIL_TEXTS[message] || message;
}

// A 401 from any portal call ends the signed-in view at once, so nothing keeps
// calling with a dead session.
function failed(statusNode, error) {
  if (error && error.status === 401 && signedIn) {
    signedIn = false;
    showSignIn('登录已失效，请重新登录。');
    return;
  }
  say(statusNode, refusalText(error, statusNode), true);
}

async function act(statusNode, work, doneText) {
  say(statusNode, '处理中…');
  try {
    const result = await work();
    say(statusNode, typeof doneText === 'function' ? doneText(result) : (doneText || '已完成'));
    return result;
  } catch (error) {
    failed(statusNode, error);
    return undefined;
  }
}

// The status line beside a control, made on its first answer: what an action
// answers, a refusal above all, shows where it was taken and not at the foot
// of a long section.
function statusBeside(control) {
  const host = control.closest('td, .actions') || control.parentElement;
  let note = host.querySelector(':scope > .status');
  if (!note) {
    note = el('span', 'status beside');
    host.append(note);
  }
  return note;
}

// A button whose answer shows beside it.
const actionButton = (text, run, className) => button(text, (event) => run(statusBeside(event.currentTarget)), className);

function panel(id, title) {
  const section = el('section', 'panel');
  section.id = `section-${id}`;
  append(section, el('h2', null, title));
  const body = el('div', 'panel-body');
  const status = el('p', 'status');
  append(section, body, status);
  return { section, body, status };
}

function form(fields, submitText, onSubmit) {
  const f = el('form', 'form');
  append(f, fields);
  const submit = el('button', 'button primary', submitText);
  submit.type = 'submit';
  append(f, append(el('p', 'actions'), submit));
  f.addEventListener('submit', (event) => {
    event.preventDefault();
    onSubmit(formValues(f), f, statusBeside(submit));
  });
  return f;
}

// A download through fetch, so a refusal shows its text instead of replacing
// the page with a JSON error.
function downloadLink(text, path, filename) {
  const a = link(path, text, 'button');
  a.addEventListener('click', (event) => {
    event.preventDefault();
    act(statusBeside(a), () => api.download(path, filename), '已下载');
  });
  return a;
}

// ---- sign-in --------------------------------------------------------------

function signInRole() {
  return channelWanted ? 'channel' : 'user';
}

function showSignIn(message) {
  $('workspace').hidden = true;
  $('sign-out').hidden = true;
  $('switch-role').hidden = true;
  $('whoami').textContent = '';
  $('sign-in').hidden = false;
  const channel = signInRole() === 'channel';
  $('sign-in-title').textContent = channel ? '渠道商登录' : '登录 Tessaron 工作台';
  const other = $('other-role-link');
  other.href = channel ? '/user-login' : '/channel-login';
  other.textContent = channel ? '用户登录' : '渠道商登录';
  say($('sign-in-status'), message || '', Boolean(message));
}

function selectTab(name) {
  for (const tab of document.querySelectorAll('#sign-in-tabs .tab')) tab.classList.toggle('current', tab.dataset.tab === name);
  for (const formNode of document.querySelectorAll('[data-tab-panel]')) formNode.hidden = formNode.dataset.tabPanel !== name;
}

async function signedInWith(answer) {
  profile = answer.profile;
  signedIn = true;
  // The session token in the answer is ignored: the cookie carries it.
  if (LOGIN_PATHS.has(location.pathname) || location.pathname === '/workspace') {
    const target = profile.role === 'channel' ? '/workspace/channel?role=channel' : '/workspace/overview';
    history.replaceState(null, '', target);
  }
  clearOnce();
  showAuthValues(answer);
  await renderWorkspace();
}

function wireSignIn() {
  for (const tab of document.querySelectorAll('#sign-in-tabs .tab')) {
    tab.addEventListener('click', () => selectTab(tab.dataset.tab));
  }
  const status = $('sign-in-status');
  const phoneForm = $('phone-form');
  $('send-code').addEventListener('click', async () => {
    const { phone } = formValues(phoneForm);
    const answer = await act(status, () => api.post('/v1/auth/sms/send', { phone, scene: 'login', role: signInRole() }),
      '验证码已发送。');
    const hint = $('dry-run-code');
    hint.textContent = answer && answer.dry_run_code ? `开发环境验证码：${answer.dry_run_code}` : '';
  });
  phoneForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const { phone, code } = formValues(phoneForm);
    const answer = await act(status, () => api.post('/v1/auth/login/phone', { phone, code, role: signInRole() }), '');
    if (answer) await signedInWith(answer);
  });
  $('email-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const { email, password } = formValues(event.target);
    const answer = await act(status, () => api.post('/v1/auth/login', { email, password }), '');
    if (answer) await signedInWith(answer);
  });
  $('register-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const { email, password, display_name: displayName } = formValues(event.target);
    const body = { role: signInRole(), email, password };
    if (displayName) body.display_name = displayName;
    const answer = await act(status, () => api.post('/v1/auth/register', body), '');
    if (answer) await signedInWith(answer);
  });
  $('sign-out').addEventListener('click', async () => {
    try { await api.post('/v1/auth/logout'); } catch { /* signed out either way */ }
    signedIn = false;
    profile = null;
    clearOnce();
    history.replaceState(null, '', channelWanted ? '/channel-login' : '/user-login');
    showSignIn('');
  });
  $('switch-role').addEventListener('click', async () => {
    const role = profile.role === 'channel' ? 'user' : 'channel';
    const answer = await act(pageStatus, () => api.post('/v1/auth/switch-role', { role }), '身份已切换。');
    if (!answer) return;
    profile = answer.profile;
    history.replaceState(null, '', role === 'channel' ? '/workspace/channel?role=channel' : '/workspace/overview');
    clearOnce();
    showAuthValues(answer);
    await renderWorkspace();
  });
}

// ---- user sections --------------------------------------------------------

const userState = { overview: null };

// The sections that show the account's plan and balance, each with its own
// redraw: a confirmed payment or refund changes them all at once.
const accountViews = new Map();

async function redrawAccountViews() {
  await Promise.all(Array.from(accountViews.values(), (redraw) => redraw()));
}

async function overviewSection() {
  const p = panel('overview', '概览');
  const redraw = async () => {
    try {
      const overview = await api.get('/v1/portal/user');
      userState.overview = overview;
      drawOverview(p.body, overview);
    } catch (error) {
      failed(p.status, error);
    }
  };
  accountViews.set('overview', redraw);
  await redraw();
  return p.section;
}

function drawOverview(body, overview) {
  const account = overview.account || {};
  append(clear(body), facts([
    ['账号 ID', account.account_id],
    ['状态', statusText(account.status)],
    ['套餐', overview.plan ? overview.plan.label : null],
    ['默认模型', account.default_model],
    ['今日 Token', `${account.daily_token_used} / ${account.daily_token_budget}`],
    ['累计调用', account.request_count],
    ['可用余额', money(overview.billing ? overview.billing.available_micros : null)],
  ]));
}

async function modelsSection() {
  const p = panel('models', '模型');
  const current = userState.overview ? userState.overview.account.default_model : null;
  append(p.body, el('h3', null, '默认模型'));
  try {
    const catalog = await api.get('/v1/marketplace/models?locale=zh-CN');
    const options = (catalog.models || []).map((m) => [m.code, `${m.name} · ${m.availability ? m.availability.status_label : m.status_label}`]);
    const picker = select('model', options, current);
    append(p.body, form([append(el('label', 'labelled', '选择模型'), picker)], '设为默认', (values, f, status) =>
      act(status, () => api.put('/v1/portal/user/default-model', { model: values.model }),
        (answer) => `默认模型已设为 ${answer.default_model}`)));
  } catch (error) {
    failed(p.status, error);
  }

  append(p.body, el('h3', null, '我的模型（BYOK）'));
  const view = el('div');
  p.body.append(view);
  const refresh = async () => {
    try {
      const byok = await api.get('/v1/portal/user/byok-model');
      append(clear(view), facts([
        ['已配置', byok.configured ? '是' : '否'], ['模型别名', byok.alias], ['厂商', byok.provider],
        ['上游模型', byok.upstream_model], ['上游地址', byok.upstream_origin], ['状态', statusText(byok.status)],
      ]));
    } catch (error) {
      failed(p.status, error);
    }
  };
  await refresh();
  const byokForm = form([
    input('provider', { label: '厂商', value: 'deepseek' }),
    input('upstream_base_url', { label: '上游地址（HTTPS）', placeholder: 'https://api.deepseek.com' }),
    input('upstream_api_key', { label: '上游 API Key', type: 'password', autocomplete: 'off' }),
    input('upstream_model', { label: '上游模型', placeholder: 'deepseek-chat' }),
  ], '保存', async (values, f, status) => {
    const saved = await act(status, () => api.put('/v1/portal/user/byok-model', values), '已保存。');
    if (saved) { f.reset(); await refresh(); }
  });
  const actions = append(el('p', 'actions'),
    actionButton('测试连接', async (status) => {
      const values = formValues(byokForm);
      const body = values.upstream_api_key ? values : undefined;
      await act(status, () => api.post('/v1/portal/user/byok-model/test', body),
        (answer) => `测试结果：${answer.status}${answer.ok ? '' : ` (${answer.error_code || ''})`}`);
    }),
    ' ',
    actionButton('删除', async (status) => {
      if (await act(status, () => api.del('/v1/portal/user/byok-model'), '已删除。')) await refresh();
    }));
  append(p.body, byokForm, actions);
  return p.section;
}

async function callsSection() {
  const p = panel('calls', '调用记录');
  try {
    const calls = await api.get('/v1/portal/user/calls?limit=20');
    append(p.body, facts([
      ['调用总数', calls.total], ['输入 Token', calls.input_tokens], ['输出 Token', calls.output_tokens],
    ]));
    const rows = (calls.items || []).map((item) => [
      when(item.requested_at), el('code', null, item.request_id), item.client_tool, item.model, statusText(item.status),
      item.total_tokens, item.proof_status_label,
      downloadLink('导出 Proof', `/v1/portal/proofs/${encodeURIComponent(item.request_id)}/export?format=json`,
        `${item.request_id}-proof.json`),
    ]);
    append(p.body, append(el('div', 'scroll'),
      table(['时间', '请求 ID', '工具', '模型', '状态', 'Token', 'Proof', ''], rows)));
    if (!rows.length) append(p.body, el('p', 'muted', '还没有调用记录。'));
  } catch (error) {
    failed(p.status, error);
  }
  return p.section;
}

function toolConfig(tool) {
  return JSON.stringify({
    tool, base_url: LOCAL_CONNECTOR, api_key: '<本机 Tessaron Client API Key>', model: SECURE_MODEL, stream: true,
  }, null, 2);
}

async function toolsSection() {
  const p = panel('tools', '工具接入');
  append(p.body, el('p', 'muted', `在 AI 工具中使用 ${LOCAL_CONNECTOR} 与模型 ${SECURE_MODEL}。`));
  const list = el('div', 'tool-list');
  for (const tool of TOOLS) {
    const row = el('div', 'tool-row');
    const text = el('pre', 'config', toolConfig(tool));
    append(row, el('h3', null, tool), text, append(el('p', 'actions'), actionButton('复制配置', async (status) => {
      try { await navigator.clipboard.writeText(text.textContent); } catch { /* the text stays shown to copy by hand */ }
      await act(status,
        () => api.post('/v1/portal/user/activation-events', { event_type: 'tool_config_copied', tool }),
        `${tool} 配置已复制。`);
    })));
    list.append(row);
  }
  append(p.body, list, append(el('p', 'actions'),
    downloadLink('下载工具运行证据', '/v1/portal/user/tool-evidence?download=true', 'tessaron-tool-evidence.json'),
    ' ', link('/download/client/tool-configs', '工具配置目录', 'button')));
  return p.section;
}

async function gatewaySection() {
  const p = panel('gateway', '分发网关');
  const view = el('div');
  p.body.append(view);
  const render = (config) => append(clear(view), facts([
    ['已配置', config.configured ? '是' : '否'], ['网关地址', config.distributor_base_url],
    ['Key 已保存', config.distributor_api_key_configured ? '是' : '否'], ['模型', config.model], ['状态', statusText(config.status)],
  ]));
  try {
    render(await api.get('/v1/portal/user/distribution-config'));
  } catch (error) {
    failed(p.status, error);
  }
  const statusField = select('status', [['active', '启用'], ['disabled', '停用']], 'active');
  append(p.body, form([
    input('distributor_base_url', { label: '分发网关地址', placeholder: 'https://gateway.example.com/v1' }),
    input('distributor_api_key', { label: '分发网关 Key（首次保存必填）', type: 'password', autocomplete: 'off' }),
    input('model', { label: '模型', value: SECURE_MODEL }),
    append(el('label', 'labelled', '状态'), statusField),
  ], '保存', async (values, f, status) => {
    const body = { distributor_base_url: values.distributor_base_url, model: values.model || SECURE_MODEL, status: values.status };
    if (values.distributor_api_key) body.distributor_api_key = values.distributor_api_key;
    const saved = await act(status, () => api.put('/v1/portal/user/distribution-config', body), '已保存。');
    if (saved) { f.reset(); render(saved); }
  }), append(el('p', 'actions'), actionButton('删除配置', async (status) => {
    const removed = await act(status, () => api.del('/v1/portal/user/distribution-config'), '已删除。');
    if (removed) render(removed);
  })));
  return p.section;
}

function orderActions(order, paymentMode) {
  const cell = el('span', 'row-actions');
  const run = (text, suffix) => actionButton(text, async (status) => {
    const path = `/v1/portal/user/billing/orders/${encodeURIComponent(order.order_id)}/${suffix}`;
    const answer = await act(status, () => api.post(path), '已完成。');
    if (!answer) return;
    if (suffix === 'checkout' && answer.checkout_url) {
      openCheckout(answer.checkout_url, status);
      return;
    }
    await redrawAccountViews();
  }, 'button small');
  const topUp = order.order_type === 'credit_topup';
  if (order.provider === 'development_demo' && paymentMode === 'development_demo') {
    if (order.status === 'pending') append(cell, run('开发环境支付', topUp ? 'development-pay' : 'development-activate-subscription'));
    if (order.status === 'paid') append(cell, run('开发环境退款', topUp ? 'development-refund' : 'development-refund-subscription'));
  } else if (order.provider === 'pellacor_cashier') {
    if (order.status === 'pending') append(cell, run('去支付', 'checkout'));
    if (order.status === 'paid') append(cell, run('退款', 'refund'));
  }
  return cell;
}

// Only a secure cashier page may take the browser away from the workspace.
function openCheckout(url, statusNode) {
  let parsed = null;
  try { parsed = new URL(url); } catch { parsed = null; }
  if (!parsed || parsed.protocol !== 'https:') {
    say(statusNode, '收银台地址无效，已拦截跳转。', true);
    return;
  }
  location.assign(parsed.href);
}

async function billingSection() {
  const p = panel('billing', '账单与充值');
  const summaryView = el('div');
  const ordersView = el('div', 'scroll');
  let paymentMode = 'unavailable';
  const reload = async () => {
    try {
      const overview = await api.get('/v1/portal/user');
      userState.overview = overview;
      const billing = overview.billing || {};
      paymentMode = billing.payment_mode;
      append(clear(summaryView), facts([
        ['可用余额', money(billing.available_micros, billing.currency)],
        ['可消费', money(billing.spendable_micros, billing.currency)],
        ['累计消费', money(billing.total_spent_micros, billing.currency)],
        ['支付方式', billing.payment_mode],
        ['当前订阅', billing.active_subscription ? `${billing.active_subscription.plan_code} · ${when(billing.active_subscription.subscription_expires_at)}` : null],
      ]));
      const orders = await api.get('/v1/portal/user/billing/orders');
      const rows = (orders.items || []).map((o) => [
        el('code', null, o.order_id), o.order_type, money(o.amount_micros, o.currency), statusText(o.status), o.provider,
        when(o.created_at), orderActions(o, paymentMode),
      ]);
      append(clear(ordersView), table(['订单', '类型', '金额', '状态', '支付方式', '创建时间', ''], rows));
      devHint.hidden = paymentMode !== 'development_demo';
    } catch (error) {
      failed(p.status, error);
    }
  };
  accountViews.set('billing', reload);
  const devHint = el('p', 'muted', '开发环境：订单可直接模拟支付。');
  devHint.hidden = true;

  const topUpForm = form([append(el('label', 'labelled', '充值金额'),
    select('amount', [['10', '10 元'], ['50', '50 元'], ['100', '100 元']], '10'))], '创建充值订单', async (values, f, status) => {
    const order = await act(status, () => api.post('/v1/portal/user/billing/orders', {
      amount_micros: Number(values.amount) * 1000000, currency: 'CNY', idempotency_key: idempotencyKey(),
    }), '订单已创建。');
    if (order && order.checkout_url) openCheckout(order.checkout_url, status);
    else if (order) await reload();
  });
  const subscriptionForm = form([
    append(el('label', 'labelled', '套餐'), select('plan_code', [['user_pro', '专业版'], ['user_team', '团队版']], 'user_pro')),
    append(el('label', 'labelled', '周期'), select('billing_period', [['monthly', '按月'], ['yearly', '按年']], 'monthly')),
    input('seat_count', { label: '席位数', type: 'number', value: '1' }),
  ], '创建订阅订单', async (values, f, status) => {
    const order = await act(status, () => api.post('/v1/portal/user/billing/subscriptions', {
      plan_code: values.plan_code, billing_period: values.billing_period,
      seat_count: Number(values.seat_count || 1), idempotency_key: idempotencyKey(),
    }), '订单已创建。');
    if (order && order.checkout_url) openCheckout(order.checkout_url, status);
    else if (order) await reload();
  });
  const month = input('month', { label: '月份（YYYY-MM）', value: new Date().toISOString().slice(0, 7) });
  const monthValue = () => encodeURIComponent(month.querySelector('input').value.trim());
  const statement = append(el('div', 'statement'), el('h3', null, '月结单'), month, append(el('p', 'actions'),
    actionButton('下载 JSON', (status) => act(status, () => api.download(
      `/v1/portal/user/billing/statement?month=${monthValue()}&format=json`, 'tessaron-billing-statement.json'), '已下载')),
    ' ',
    actionButton('下载 CSV', (status) => act(status, () => api.download(
      `/v1/portal/user/billing/statement?month=${monthValue()}&format=csv`, 'tessaron-billing-statement.csv'), '已下载'))));

  append(p.body, summaryView, devHint, el('h3', null, '充值'), topUpForm, el('h3', null, '订阅'), subscriptionForm,
    el('h3', null, '订单'), ordersView, statement);
  await reload();
  return p.section;
}

async function teamSection() {
  const p = panel('team', '团队');
  const view = el('div');
  p.body.append(view);
  const render = (team) => {
    clear(view);
    if (team.workspace) {
      const w = team.workspace;
      append(view, facts([
        ['团队', w.name], ['我的角色', w.current_role], ['本月 Token', `${w.monthly_token_used} / ${w.monthly_token_budget}`],
        ['预算状态', w.budget_status], ['成员上限', w.member_limit],
      ]));
      append(view, append(el('div', 'scroll'), table(['成员', '手机', '角色', '加入时间'],
        (w.members || []).map((m) => [m.display_name, m.phone_hint, m.role, when(m.joined_at)]))));
      if (w.current_role !== 'member') {
        append(view, form([
          input('phone', { label: '邀请手机号', type: 'tel' }),
          append(el('label', 'labelled', '角色'), select('role', [['member', '成员'], ['admin', '管理员']], 'member')),
        ], '发送邀请', async (values, f, status) => {
          const answer = await act(status, () => api.post('/v1/portal/user/team/invitations', values), '邀请已创建。');
          if (answer) render(answer);
        }));
      }
    } else if (team.management_available) {
      append(view, form([input('name', { label: '团队名称' })], '创建团队', async (values, f, status) => {
        const answer = await act(status, () => api.post('/v1/portal/user/team', { name: values.name }), '团队已创建。');
        if (answer) render(answer);
      }));
    } else {
      append(view, el('p', 'muted', '当前套餐不含团队空间；升级到团队版后可创建团队。'));
    }
    for (const invite of team.pending_invitations || []) {
      append(view, append(el('p', 'actions'), `${invite.team_name} 邀请你加入（${invite.role}） `,
        actionButton('接受邀请', async (status) => {
          const answer = await act(status,
            () => api.post('/v1/portal/user/team/invitations/accept', { invite_id: invite.invite_id }), '已加入团队。');
          if (answer) render(answer);
        })));
    }
  };
  // The plan decides whether a team may be made, so a payment redraws it.
  const redraw = async () => {
    try {
      render(await api.get('/v1/portal/user/team'));
    } catch (error) {
      failed(p.status, error);
    }
  };
  accountViews.set('team', redraw);
  await redraw();
  return p.section;
}

async function tokensSection() {
  const p = panel('tokens', '访问令牌');
  append(p.body, el('p', 'muted', '轮换后旧令牌立即失效；新令牌只显示一次。'), append(el('p', 'actions'),
    actionButton('轮换访问令牌', async (status) => {
      const answer = await act(status, () => api.post('/v1/portal/user/rotate-token'), '新令牌已生成。');
      if (answer) showOnce('用户访问令牌', answer.access_token);
    }),
    ' ',
    actionButton('签发测试令牌', async (status) => {
      const answer = await act(status, () => api.post('/v1/portal/user/test-token'), '测试令牌已生成。');
      if (answer) showOnce('测试令牌', answer.access_token);
    })));
  return p.section;
}

const USER_SECTIONS = [
  ['overview', '概览', overviewSection],
  ['models', '模型', modelsSection],
  ['calls', '调用记录', callsSection],
  ['tools', '工具接入', toolsSection],
  ['gateway', '分发网关', gatewaySection],
  ['billing', '账单', billingSection],
  ['team', '团队', teamSection],
  ['tokens', '令牌', tokensSection],
];

// ---- channel sections -----------------------------------------------------

async function channelSummarySection() {
  const p = panel('channel', '渠道概览');
  try {
    const w = await api.get('/v1/portal/channel');
    const c = w.channel || {};
    append(p.body, facts([
      ['渠道 ID', c.channel_id], ['状态', statusText(c.status)], ['套餐', w.plan ? w.plan.label : null],
      ['分发地址', w.distribution_base_url], ['推荐 Base URL', w.recommended_base_url],
      ['上游凭据', c.upstream_credential_configured ? '已配置' : '未配置'], ['有效模型路由', c.active_model_route_count],
      ['调用次数', c.request_count],
    ]), append(el('p', 'actions'),
      link('/download/channel/distribution-configs', '渠道分发配置模板', 'button')));
  } catch (error) {
    failed(p.status, error);
  }
  return p.section;
}

async function channelKeysSection() {
  const p = panel('keys', '渠道 Key');
  append(p.body, append(el('p', 'actions'), actionButton('轮换渠道分发 Key', async (status) => {
    const answer = await act(status, () => api.post('/v1/portal/channel/rotate-key'), '新 Key 已生成。');
    if (answer) showOnce('渠道分发 Key', answer.channel_key);
  })));
  append(p.body, el('h3', null, 'Tessaron Key'), form([
    input('upstream_base_url', { label: '上游地址（HTTPS）' }),
    input('upstream_api_key', { label: '上游 API Key', type: 'password', autocomplete: 'off' }),
    input('provider', { label: '厂商', value: 'deepseek' }),
  ], '生成 Tessaron Key', async (values, f, status) => {
    const answer = await act(status, () => api.post('/v1/portal/channel/tessaron-key', values), 'Tessaron Key 已生成。');
    if (answer) { f.reset(); showOnce('Tessaron Key', answer.tessaron_key); }
  }));
  return p.section;
}

async function channelUpstreamSection() {
  const p = panel('upstream', '上游凭据');
  append(p.body, form([
    input('provider', { label: '厂商', value: 'compatible' }),
    input('upstream_base_url', { label: '上游地址（HTTPS）' }),
    input('upstream_api_key', { label: '上游 API Key', type: 'password', autocomplete: 'off' }),
    input('upstream_model', { label: '上游模型' }),
  ], '保存凭据', async (values, f, status) => {
    const answer = await act(status, () => api.put('/v1/portal/channel/upstream-credential', values), '凭据已保存。');
    if (answer) f.reset();
  }), append(el('p', 'actions'),
    actionButton('测试凭据', (status) => act(status, () => api.post('/v1/portal/channel/upstream-credential/test', {}),
      (answer) => `测试结果：${answer.status}`)),
    ' ',
    actionButton('删除凭据', (status) => act(status, () => api.del('/v1/portal/channel/upstream-credential'), '凭据已删除。'))));
  return p.section;
}

async function channelRoutesSection() {
  const p = panel('routes', '模型路由');
  const view = el('div', 'scroll');
  const reload = async () => {
    try {
      const routes = await api.get('/v1/portal/channel/model-routes');
      append(clear(view), table(['安全模型', '上游模型', '厂商', '状态', ''], (routes.items || []).map((r) => [
        r.secure_model, r.upstream_model, r.provider, statusText(r.status),
        r.status === 'active' ? actionButton('停用', async (status) => {
          if (await act(status, () => api.del(`/v1/portal/channel/model-routes/${encodeURIComponent(r.route_id)}`), '已停用。')) await reload();
        }, 'button small') : null,
      ])));
    } catch (error) {
      failed(p.status, error);
    }
  };
  append(p.body, view, form([
    input('secure_model', { label: '安全模型', value: SECURE_MODEL }),
    input('upstream_model', { label: '上游模型', value: 'deepseek-v4-flash' }),
    input('provider', { label: '厂商', value: 'deepseek' }),
    input('upstream_base_url', { label: '上游地址（HTTPS）' }),
    input('upstream_api_key', { label: '上游 API Key（可选）', type: 'password', autocomplete: 'off' }),
  ], '新增路由', async (values, f, status) => {
    const body = { ...values };
    if (!body.upstream_api_key) delete body.upstream_api_key;
    if (await act(status, () => api.post('/v1/portal/channel/model-routes', body), '路由已创建。')) { f.reset(); await reload(); }
  }));
  await reload();
  return p.section;
}

async function channelProofsSection() {
  const p = panel('proofs', 'Proof 与验收报告');
  append(p.body, append(el('p', 'actions'),
    downloadLink('导出 Proof ZIP', '/v1/portal/channel/proofs/export?format=zip', 'tessaron-proof-export.zip'),
    ' ',
    link('/v1/portal/channel/proofs/report', '查看验收报告', 'button'),
    ' ',
    downloadLink('下载报告 JSON', '/v1/portal/channel/proofs/report?format=json', 'tessaron-acceptance-report.json')));
  return p.section;
}

const CHANNEL_SECTIONS = [
  ['channel', '渠道概览', channelSummarySection],
  ['keys', '渠道 Key', channelKeysSection],
  ['upstream', '上游凭据', channelUpstreamSection],
  ['routes', '模型路由', channelRoutesSection],
  ['proofs', 'Proof', channelProofsSection],
];

// ---- the signed-in view ---------------------------------------------------

function currentSection(sections) {
  const parts = location.pathname.split('/').filter(Boolean);
  const wanted = parts[0] === 'workspace' && parts[1] ? parts[1] : sections[0][0];
  return sections.some(([id]) => id === wanted) ? wanted : sections[0][0];
}

// A phone sign-up is named "用户 " and the phone's last four characters,
// whichever role it signs in to; at work as a channel operator the header
// names that role instead. A name the person chose stays as it is.
function headerName(who) {
  const name = who.display_name || who.phone || who.email;
  const phoneName = /^用户 (\S{1,4})$/.exec(name || '');
  return who.role === 'channel' && phoneName ? `渠道商 ${phoneName[1]}` : name;
}

async function renderWorkspace() {
  $('sign-in').hidden = true;
  $('workspace').hidden = false;
  $('sign-out').hidden = false;
  $('switch-role').hidden = !profile.phone;
  $('switch-role').textContent = profile.role === 'channel' ? '切换到用户身份' : '切换到渠道身份';
  $('whoami').textContent = headerName(profile);
  const sections = profile.role === 'channel' ? CHANNEL_SECTIONS : USER_SECTIONS;
  const current = currentSection(sections);
  const nav = clear($('section-nav'));
  const host = clear($('sections'));
  const suffix = profile.role === 'channel' ? '?role=channel' : '';
  for (const [id, title] of sections) {
    const a = link(`/workspace/${id}${suffix}`, title, id === current ? 'current' : '');
    nav.append(a);
  }
  say(pageStatus, '');
  accountViews.clear();
  host.setAttribute('aria-busy', 'true');
  // Sections load one after another: a dead session stops the rest at the
  // first 401 instead of spending one failure per section.
  for (const [id, , build] of sections) {
    if (!signedIn) return;
    const node = await build();
    if (!signedIn) return;
    host.append(node);
    if (id === current) node.classList.add('current');
  }
  host.setAttribute('aria-busy', 'false');
  const focus = document.getElementById(`section-${current}`);
  if (focus && current !== sections[0][0]) focus.scrollIntoView();
}

async function start() {
  wireSignIn();
  let me = null;
  try {
    me = await api.get('/v1/auth/me');
  } catch (error) {
    say(pageStatus, error.message, true);
  }
  if (!me || !me.authenticated) {
    showSignIn('');
    return;
  }
  profile = me.profile;
  signedIn = true;
  await renderWorkspace();
}

start();
