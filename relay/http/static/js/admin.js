// The operator console. The admin token lives only in this module's memory:
// never in storage, a cookie or the URL; a 401 or leaving the page forgets it.
import { ApiError, request } from './api.js';
import { append, button, clear, el, facts, input, money, say, select, showOnce as showOnceIn, table, when } from './dom.js';

const PUBLIC_MODEL_CODES = ['deepseek-v4-flash', 'byok-deepseek-v4-flash', 'deepseek-v4-pro', 'gpt-5.5',
  'gpt-5.6-sol', 'gpt-image-2', 'seedance-2.0'];

let adminToken = null;
const $ = (id) => document.getElementById(id);

function forgetToken(message) {
  adminToken = null;
  clear($('admin-panels'));
  clear($('one-time-values'));
  $('one-time').hidden = true;
  $('admin-panels').hidden = true;
  $('forget-token').hidden = true;
  say($('token-status'), message || '', Boolean(message));
}

window.addEventListener('pagehide', () => { adminToken = null; });

// The operator's calls carry the token and never the portal cookie.
async function call(method, path, body) {
  try {
    return await request(method, path, { body, credentials: 'omit', headers: { Authorization: `Bearer ${adminToken}` } });
  } catch (error) {
    if (error instanceof ApiError && error.status === 401) forgetToken(error.message);
    throw error;
  }
}

const showOnce = (label, value) => showOnceIn($('one-time-values'), $('one-time'), label, value);

function panel(id, title) {
  const section = el('section', 'panel');
  section.id = `panel-${id}`;
  const body = el('div', 'panel-body');
  const status = el('p', 'status');
  append(section, el('h2', null, title), body, status);
  $('admin-panels').append(section);
  return { body, status };
}

async function act(status, work, doneText) {
  say(status, '处理中…');
  try {
    const result = await work();
    say(status, typeof doneText === 'function' ? doneText(result) : (doneText || ''));
    return result;
  } catch (error) {
    if (adminToken) say(status, error.message, true);
    return undefined;
  }
}

function formOf(fields, submitText, onSubmit) {
  const f = el('form', 'form');
  const submit = el('button', 'button primary', submitText);
  submit.type = 'submit';
  append(f, fields, append(el('p', 'actions'), submit));
  f.addEventListener('submit', (event) => {
    event.preventDefault();
    const values = {};
    for (const [k, v] of new FormData(f).entries()) values[k] = String(v).trim();
    onSubmit(values, f);
  });
  return f;
}

// A panel that shows one GET answer as a table, with a reload button.
function listPanel(id, title, path, headers, rowOf, extra) {
  const p = panel(id, title);
  const view = el('div', 'scroll');
  const reload = () => act(p.status, async () => {
    const answer = await call('GET', path);
    const items = answer.items || answer.keys || [];
    append(clear(view), table(headers, items.map(rowOf)));
    return answer;
  }, (answer) => (answer.total !== undefined ? `共 ${answer.total} 条` : ''));
  append(p.body, append(el('p', 'actions'), button('刷新', reload)), view);
  if (extra) extra(p, reload);
  return reload;
}

function accountsPanel() {
  return listPanel('accounts', '账号', '/v1/admin/accounts?limit=50', ['账号 ID', '状态', '套餐', '默认模型', '调用', '创建时间'],
    (a) => [el('code', null, a.account_id), a.status, a.plan ? a.plan.label : null, a.default_model, a.request_count, when(a.created_at)],
    (p, reload) => {
      append(p.body, el('h3', null, '新建账号'), formOf([input('account_id', { label: '账号 ID（可选）' })], '新建', async (values, f) => {
        const body = values.account_id ? { account_id: values.account_id } : {};
        const created = await act(p.status, () => call('POST', '/v1/admin/accounts', body), (a) => `已创建 ${a.account_id}`);
        if (created) { f.reset(); showOnce(`${created.account_id} 访问令牌`, created.access_token); reload(); }
      }));
    });
}

function channelsPanel() {
  return listPanel('channels', '渠道', '/v1/admin/channels', ['渠道 ID', '名称', '状态', '上游凭据', '有效路由', '调用'],
    (c) => [el('code', null, c.channel_id), c.display_name, c.status, c.upstream_credential_configured ? '已配置' : '未配置',
      c.active_model_route_count, c.request_count]);
}

function pricesPanel() {
  return listPanel('prices', '价格版本', '/v1/admin/billing/prices', ['版本', '模型', '状态', '输入/百万', '输出/百万'],
    (v) => [el('code', null, v.price_version_id), v.model_alias, v.status,
      money(v.input_price_micros_per_million, v.currency), money(v.output_price_micros_per_million, v.currency)]);
}

function ordersPanel() {
  const reload = listPanel('orders', '订单', '/v1/admin/billing/orders', ['订单', '账号', '类型', '金额', '状态', '支付方式', '创建时间'],
    (o) => [el('code', null, o.order_id), o.account_id || o.tenant_id, o.order_type, money(o.amount_micros, o.currency), o.status,
      o.provider, when(o.created_at)]);
  const p = panel('reconciliation', '对账');
  const view = el('div');
  append(p.body, append(el('p', 'actions'), button('对账', () => act(p.status, async () => {
    const answer = await call('GET', '/v1/admin/billing/reconciliation');
    append(clear(view), el('pre', 'config', JSON.stringify(answer, null, 2)));
    return answer;
  }, '已更新'))), view);
  return reload;
}

function auditPanels() {
  const events = listPanel('audit', '调用审计', '/v1/admin/audit/events?limit=50', ['请求 ID', '账号', '模型', 'Token', '时间'],
    (e) => [el('code', null, e.request_id), e.account_id, e.model_alias, e.token_usage, when(e.created_at)]);
  const operations = listPanel('operations', '操作审计', '/v1/admin/operation-audit/events?limit=50', ['动作', '操作者', '对象', '时间'],
    (e) => [e.action, e.actor, `${e.target_type || ''} ${e.target_id || ''}`.trim(), when(e.created_at)]);
  return () => { events(); operations(); };
}

function funnelPanel() {
  const p = panel('funnel', '激活漏斗');
  const view = el('div');
  const reload = () => act(p.status, async () => {
    const funnel = await call('GET', '/v1/admin/activation-funnel');
    append(clear(view), facts([['用户总数', funnel.total_users], ['首次成功中位秒数', funnel.median_seconds_to_first_success],
      ['10 分钟内达成', `${funnel.target_met_users} / ${funnel.target_eligible_users}`]]),
    table(['阶段', '人数', '转化率'], (funnel.stages || []).map((s) => [s.label, s.count, `${Math.round(s.conversion_rate * 100)}%`])));
    return funnel;
  }, '');
  append(p.body, append(el('p', 'actions'), button('刷新', reload)), view);
  return reload;
}

function detectionPanel() {
  const p = panel('detection', '模型检测');
  const code = select('code', PUBLIC_MODEL_CODES.map((c) => [c, c]), PUBLIC_MODEL_CODES[0]);
  const view = el('div', 'scroll');
  const current = () => encodeURIComponent(code.value);
  const base = () => `/v1/admin/marketplace/models/${current()}`;
  const shown = (answer) => append(clear(view), el('pre', 'config', JSON.stringify(answer, null, 2)));
  const credentials = [
    input('base_url', { label: '上游地址' }),
    input('api_key', { label: '上游 API Key', type: 'password', autocomplete: 'off' }),
    input('model', { label: '上游模型' }),
  ];
  append(p.body, append(el('label', 'labelled', '目录模型'), code));
  append(p.body, formOf(credentials, '立即检测', async (values) => {
    const answer = await act(p.status, () => call('POST', `${base()}/detect`, values),
      (a) => `检测结果：${a.result ? a.result.status : ''}`);
    if (answer) shown(answer);
  }));
  append(p.body, append(el('p', 'actions'),
    button('检测历史', async () => { const a = await act(p.status, () => call('GET', `${base()}/detection-history`), ''); if (a) shown(a); }),
    ' ',
    button('查看计划', async () => { const a = await act(p.status, () => call('GET', `${base()}/detection-schedule`), ''); if (a) shown(a); }),
    ' ',
    button('立即运行计划', async () => {
      const a = await act(p.status, () => call('POST', `${base()}/detection-schedule/run`),
        (r) => `检测结果：${r.result ? r.result.status : ''}`);
      if (a) shown(a);
    })));
  append(p.body, el('h3', null, '检测计划'), formOf([
    input('base_url', { label: '上游地址' }),
    input('api_key', { label: '上游 API Key（留空保持不变）', type: 'password', autocomplete: 'off' }),
    input('model', { label: '上游模型' }),
    input('interval_minutes', { label: '间隔（分钟）', type: 'number', value: '360' }),
  ], '保存计划', async (values, f) => {
    const body = { base_url: values.base_url, model: values.model, interval_minutes: Number(values.interval_minutes || 360) };
    if (values.api_key) body.api_key = values.api_key;
    const a = await act(p.status, () => call('PUT', `${base()}/detection-schedule`, body), '计划已保存。');
    if (a) { f.querySelector('[name=api_key]').value = ''; shown(a); }
  }), view);
  return () => {};
}

function reportKeysPanel() {
  return listPanel('report-keys', '报告签名密钥', '/v1/public/report-signing-key', ['密钥 ID', '状态', '最近使用', ''],
    (k) => [el('code', null, k.key_id), k.status, when(k.last_seen_at),
      k.status === 'retired' ? button('吊销', async () => {
        await act($('token-status'), () => call('POST', `/v1/admin/report-signing-keys/${encodeURIComponent(k.key_id)}/revoke`), '已吊销。');
      }, 'button small') : null]);
}

function openConsole() {
  const host = clear($('admin-panels'));
  host.hidden = false;
  $('forget-token').hidden = false;
  const loaders = [accountsPanel(), channelsPanel(), pricesPanel(), ordersPanel(), auditPanels(), funnelPanel(),
    detectionPanel(), reportKeysPanel()];
  // The first list proves the token; the rest load only when it was accepted.
  loaders[0]().then(() => {
    if (!adminToken) return;
    for (const load of loaders.slice(1)) load();
  });
}

$('token-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const field = event.target.querySelector('[name=token]');
  adminToken = field.value.trim();
  field.value = '';
  if (!adminToken) return;
  say($('token-status'), '');
  openConsole();
});
$('forget-token').addEventListener('click', () => forgetToken(''));
