'use strict';
// The main page: tool setup, a test call through the connector, the proof of
// the last exchange, the audit list and the live traffic. Every value that
// comes from the connector is put in as text (textContent), never as markup.
(() => {
  const KEY_STORAGE = 'tessaron.localKey';
  const DEFAULT_MODEL = 'secure-deepseek-v4-flash';
  const DEFAULT_MAX_TOKENS = 1024;
  const POLL_MS = 1800;
  const AUDIT_PAGE_SIZE = 6;
  const LIVE_PAGE_SIZE = 5;
  const BUILT_IN_MODEL = {
    id: DEFAULT_MODEL, name: 'DeepSeek V4 Flash', provider: 'DeepSeek', upstream_model: 'deepseek-v4-flash',
  };
  const UPSTREAM_PREFIXES = ['secure-byok-secure-', 'secure-byok-', 'byok-secure-', 'secure-'];
  const STATUS_LABELS = {
    sending: '发送中',
    decrypted: '已完成并解密',
    completed: '已完成',
    connector_error: '本机处理失败',
    distribution_error: '模型服务失败',
    provider_error: '模型厂商失败',
  };
  const ACCOUNT_EXPIRED = '用户身份已失效，请退出后重新登录。';
  const NO_LOCAL_KEY = '未生成';
  const UNKNOWN_LOCAL_KEY = '已启用（本页未保存该 Key）';
  const COPY_KEY_NOT_NEEDED = '任意值（本机未启用工具 Key）';
  const COPY_KEY_UNKNOWN = '填写已配置的本机工具 Key（本页未保存，可生成新 Key 替换）';
  const NEW_KEY_CONFIRM = '生成新的本机工具 Key 后，所有 AI 工具都必须在 API Key 中填写这个 Key 才能调用本机服务，'
    + '已配置的工具需要改用新 Key。继续？';
  const NEW_KEY_DONE = '本机工具 Key 已更新：AI 工具从现在起必须使用这个 Key，旧工具配置将不能继续调用。';
  const NEW_KEY_FAILED = '本机工具 Key 未能更新';

  const $ = (id) => document.getElementById(id);
  const state = {
    tool: 'WorkBuddy',
    models: [BUILT_IN_MODEL],
    auditPage: 1,
    auditPages: 1,
    auditWanted: 1,
    auditAsked: 0,
    auditItems: [],
    openAudit: new Set(),
    busy: false,
    // The key this page made last, and whether the connector holds it: the
    // page only ever shows and copies a key the connector is known to use.
    localKey: '',
    localAuth: false,
    keyConfirmed: false,
    managedModel: DEFAULT_MODEL,
    maxTokens: DEFAULT_MAX_TOKENS,
    baseUrl: `${window.location.origin}/v1`,
  };

  // ---- small helpers -------------------------------------------------------

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  function setMessage(id, text, kind) {
    const node = $(id);
    node.textContent = text;
    node.className = kind ? `message ${kind}` : 'message';
  }

  function setPill(id, text, kind) {
    const node = $(id);
    node.textContent = text;
    node.className = kind ? `pill ${kind}` : 'pill';
  }

  function statusLabel(status) {
    if (!status) return '未知状态';
    return STATUS_LABELS[status] || String(status);
  }

  function shortHash(text) {
    if (text === undefined || text === null || text === '') return '-';
    const value = String(text);
    return value.length > 18 ? `${value.slice(0, 18)}...` : value;
  }

  function timeText(seconds) {
    if (typeof seconds !== 'number') return '-';
    return new Date(seconds * 1000).toLocaleString('zh-CN');
  }

  function detailText(detail) {
    if (typeof detail === 'string') return detail;
    if (detail === undefined || detail === null) return '';
    return JSON.stringify(detail);
  }

  class RequestError extends Error {
    constructor(detail, status, message = detail) {
      super(message);
      this.detail = detail;
      this.status = status;
    }
  }

  function makeLocalKey() {
    const bytes = new Uint8Array(18);
    window.crypto.getRandomValues(bytes);
    return `slc_${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
  }

  function readStoredKey() {
    try {
      return window.localStorage.getItem(KEY_STORAGE) || '';
    } catch (_) {
      return '';
    }
  }

  function storeKey(key) {
    try {
      if (key) window.localStorage.setItem(KEY_STORAGE, key);
      else window.localStorage.removeItem(KEY_STORAGE);
    } catch (_) {
      // Storage refused (private mode): the key still works for this page.
    }
  }

  // Same-origin calls only; the admin cookie goes along, and the page's
  // key as a bearer when it holds one.
  async function api(path, { method = 'GET', body, key } = {}) {
    const headers = { Accept: 'application/json' };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const bearer = key === undefined ? knownKey() : key;
    if (bearer) headers.Authorization = `Bearer ${bearer}`;
    let response;
    try {
      response = await fetch(path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        cache: 'no-store',
        credentials: 'same-origin',
      });
    } catch (error) {
      // No answer came, so there is no detail: callers show their own text
      // rather than the browser's word for a refused connection.
      throw new RequestError('', 0, error.message);
    }
    let data = null;
    try {
      data = await response.json();
    } catch (_) {
      data = null;
    }
    if (!response.ok) {
      throw new RequestError(data && typeof data === 'object' ? detailText(data.detail) : '', response.status);
    }
    return data;
  }

  // ---- busy rule -----------------------------------------------------------

  function refreshButtons() {
    for (const button of document.querySelectorAll('button')) {
      if (button.closest('dialog')) continue;
      button.disabled = state.busy;
    }
    if (!state.busy) {
      $('auditPrev').disabled = state.auditPage <= 1;
      $('auditNext').disabled = state.auditPage >= state.auditPages;
    }
  }

  async function runAction(action) {
    if (state.busy) return;
    state.busy = true;
    refreshButtons();
    try {
      await action();
    } finally {
      state.busy = false;
      refreshButtons();
    }
  }

  // ---- configuration -------------------------------------------------------

  function knownKey() {
    return state.localAuth && state.keyConfirmed ? state.localKey : '';
  }

  function showKey() {
    if (!state.localAuth) $('localKey').value = NO_LOCAL_KEY;
    else $('localKey').value = knownKey() || UNKNOWN_LOCAL_KEY;
  }

  // Whether the connector takes the stored key: asked without the admin
  // cookie, so only the key itself can pass.
  async function confirmStoredKey() {
    if (!state.localAuth || !state.localKey) {
      state.keyConfirmed = false;
      return;
    }
    const asked = state.localKey;
    let taken = false;
    try {
      const response = await fetch('/debug/last-exchange', {
        headers: { Accept: 'application/json', Authorization: `Bearer ${asked}` },
        cache: 'no-store',
        credentials: 'omit',
      });
      taken = response.ok;
    } catch (_) {
      taken = false;
    }
    if (asked === state.localKey) state.keyConfirmed = taken;
  }

  function fillConfig(body) {
    if (!body || typeof body !== 'object') return;
    if ('local_auth_enabled' in body) {
      const enabled = body.local_auth_enabled === true;
      if (enabled !== state.localAuth) {
        state.localAuth = enabled;
        state.keyConfirmed = false;
        if (enabled) confirmStoredKey().then(showKey);
      }
      showKey();
    }
    state.baseUrl = typeof body.local_base_url === 'string' && body.local_base_url
      ? body.local_base_url : `${window.location.origin}/v1`;
    state.managedModel = typeof body.default_model === 'string' && body.default_model ? body.default_model : DEFAULT_MODEL;
    state.maxTokens = typeof body.max_tokens === 'number' && body.max_tokens ? body.max_tokens : DEFAULT_MAX_TOKENS;
    $('baseUrl').textContent = state.baseUrl;
    if (state.models.some((m) => String(m.id) === state.managedModel)) $('testModel').value = state.managedModel;
  }

  function fillMetrics(metrics) {
    if (!metrics || typeof metrics !== 'object') return;
    $('metricUser').textContent = String(metrics.user_requests ?? 0);
    $('metricEncrypted').textContent = String(metrics.encrypted_outbound_count ?? 0);
    $('metricStream').textContent = String(metrics.native_stream_count ?? 0);
    $('metricLatency').textContent = typeof metrics.last_latency_ms === 'number' ? `${metrics.last_latency_ms}ms` : '-';
  }

  async function loadHealth() {
    const body = await api('/health');
    if (body.distribution_configured === true) setPill('statusPill', '本地服务已就绪', 'ok');
    else setPill('statusPill', '等待配置', 'warn');
    fillConfig(body);
    fillMetrics(body.metrics);
  }

  async function loadConfig() {
    fillConfig(await api('/config'));
  }

  // Only a new key changes the connector: copying and testing leave its
  // road, its keys and its model as they are, so tools set up before keep
  // working. The page's admin cookie authorises the change.
  async function setLocalKey(key) {
    let answer;
    try {
      answer = await api('/config', { method: 'POST', body: { local_api_key: key }, key: '' });
    } catch (error) {
      throw new Error(error.detail || NEW_KEY_FAILED);
    }
    return answer;
  }

  // ---- models --------------------------------------------------------------

  // The test call and the copied setup name the model the selector shows;
  // the managed model is only what /config is told, and a configuration
  // answer can set it to a model the list does not hold.
  function selectedModel() {
    return $('testModel').value || state.managedModel;
  }

  function upstreamName(entry) {
    if (typeof entry.upstream_model === 'string' && entry.upstream_model) return entry.upstream_model;
    const id = String(entry.id);
    for (const prefix of UPSTREAM_PREFIXES) {
      if (id.startsWith(prefix)) return id.slice(prefix.length);
    }
    return id;
  }

  function providerName(entry) {
    return typeof entry.provider === 'string' && entry.provider ? entry.provider : 'Tessaron';
  }

  function renderModels() {
    const select = $('testModel');
    const previous = state.managedModel;
    select.replaceChildren();
    for (const entry of state.models) {
      const option = element('option', '', [entry.id, providerName(entry), upstreamName(entry)].join(' · '));
      option.value = String(entry.id);
      select.append(option);
    }
    const ids = state.models.map((m) => String(m.id));
    state.managedModel = ids.includes(previous) ? previous : ids[0];
    select.value = state.managedModel;
    const shown = ids.slice(0, 3).join('、');
    $('modelSummary').textContent = `${shown}${ids.length > 3 ? ' 等' : ''}（${ids.length} 个）`;
    const list = $('modelList');
    list.replaceChildren();
    for (const entry of state.models) {
      const item = element('li');
      item.append(element('strong', '', entry.id), document.createTextNode(` · ${providerName(entry)} · ${upstreamName(entry)}`));
      list.append(item);
    }
    $('modelCount').textContent = `共 ${state.models.length} 个模型`;
  }

  async function loadModels() {
    try {
      const body = await api('/v1/models');
      const entries = body && Array.isArray(body.data)
        ? body.data.filter((e) => e && typeof e === 'object' && e.id !== undefined && e.id !== null && e.id !== '') : [];
      state.models = entries.length ? entries : [BUILT_IN_MODEL];
      renderModels();
    } catch (error) {
      $('modelSummary').textContent = error.detail || '模型列表读取失败';
      throw error;
    }
  }

  // ---- proof, audit and live traffic --------------------------------------

  function card(label, value) {
    const node = element('div', 'card');
    node.append(element('div', 'card-label', label), element('div', 'card-value', value ?? '-'));
    return node;
  }

  function isOwnProvider(record) {
    return record.connector_distribution_mode === 'local_byok'
      || (record.outbound && record.outbound.format === 'openai-json-local-direct');
  }

  function renderProof(record) {
    const cards = $('proofCards');
    cards.replaceChildren();
    if (!record || typeof record !== 'object') {
      setPill('proofPill', '暂无记录');
      $('proofCaption').textContent = '';
      cards.append(card('证明', '完成一次测试后自动生成证明'));
      return;
    }
    const outbound = record.outbound && typeof record.outbound === 'object' ? record.outbound : {};
    const response = record.response && typeof record.response === 'object' ? record.response : {};
    const usage = response.usage && typeof response.usage === 'object' ? response.usage
      : (record.usage && typeof record.usage === 'object' ? record.usage : {});
    $('proofCaption').textContent = `${timeText(record.recorded_at)} · ${record.client_tool || '用户工具'}`;
    const success = record.status === 'decrypted' || record.status === 'completed';
    setPill('proofPill', statusLabel(record.status), success ? 'ok' : (record.status === 'sending' ? 'warn' : 'bad'));
    cards.append(
      card('请求 ID', record.request_id),
      card('模型', record.model_alias),
      card('状态码', record.distribution_status_code),
      card('请求格式', outbound.format),
      card('响应格式', response.format),
      card('流式分片', response.chunk_count),
      card('输入 Token', usage.prompt_tokens ?? usage.input_tokens),
      card('输出 Token', usage.completion_tokens ?? usage.output_tokens),
    );
    if (isOwnProvider(record)) {
      cards.append(card('请求摘要哈希', shortHash(outbound.openai_payload_hash)),
        card('原生流式', response.native_streaming === true ? '是' : '否'));
    } else {
      cards.append(card('请求密文哈希', shortHash(outbound.request_ciphertext_hash)),
        card('响应密文哈希', shortHash(response.encrypted_response_hash)));
    }
  }

  async function loadProof() {
    const body = await api('/debug/last-exchange');
    renderProof(body && body.available === true ? body.exchange : null);
    fillMetrics(body && body.metrics);
  }

  function renderAudit(total) {
    const list = $('auditList');
    list.replaceChildren();
    $('auditSummary').textContent = `共 ${total} 条本机脱敏记录`;
    $('auditPage').textContent = `${state.auditPage} / ${state.auditPages}`;
    if (!state.auditItems.length) {
      list.append(element('p', 'caption', '暂无审计日志。'));
    }
    state.auditItems.forEach((record, index) => {
      const outbound = record.outbound && typeof record.outbound === 'object' ? record.outbound : {};
      const key = `${record.request_id}:${record.recorded_at}`;
      const details = element('details');
      details.open = state.openAudit.has(key);
      details.addEventListener('toggle', () => {
        if (details.open) state.openAudit.add(key);
        else state.openAudit.delete(key);
      });
      const summary = element('summary');
      summary.append(element('span', '', timeText(record.recorded_at)),
        element('span', '', record.client_tool || '用户工具'),
        element('span', '', record.model_alias ?? '-'),
        element('span', '', statusLabel(record.status)));
      const digest = element('p', 'caption', `摘要 ${shortHash(outbound.request_ciphertext_hash || outbound.openai_payload_hash)}`);
      const show = element('button', 'secondary', '在证明面板查看');
      show.type = 'button';
      show.dataset.auditIndex = String(index);
      show.disabled = state.busy;
      show.addEventListener('click', () => renderProof(record));
      details.append(summary, digest, show, element('pre', '', JSON.stringify(record, null, 2)));
      list.append(details);
    });
    refreshButtons();
  }

  // The page the user is on counts from the click, not from the answer: a
  // poll must not pull the list back to page 1 while another page is on its
  // way, and only the newest request's answer is shown.
  async function loadAudit(page) {
    const asked = ++state.auditAsked;
    state.auditWanted = page;
    let body;
    try {
      body = await api(`/debug/exchanges?page=${page}&page_size=${AUDIT_PAGE_SIZE}`);
    } catch (error) {
      if (asked === state.auditAsked) state.auditWanted = state.auditPage;
      throw error;
    }
    if (asked !== state.auditAsked) return;
    const pagination = body && body.pagination ? body.pagination : {};
    state.auditItems = Array.isArray(body && body.items) ? body.items : [];
    state.auditPage = Number(pagination.page) || 1;
    state.auditPages = Number(pagination.pages) || 1;
    state.auditWanted = state.auditPage;
    renderAudit(Number(pagination.total) || 0);
  }

  async function loadLive() {
    const body = await api(`/debug/exchanges?page=1&page_size=${LIVE_PAGE_SIZE}`);
    const items = Array.isArray(body && body.items) ? body.items.slice().reverse() : [];
    const area = $('liveTraffic');
    if (!items.length) {
      area.textContent = '等待本机请求...';
    } else {
      area.textContent = items.map((record) => {
        const outbound = record.outbound && typeof record.outbound === 'object' ? record.outbound : {};
        const latency = typeof record.latency_ms === 'number' ? `${record.latency_ms}ms` : '处理中';
        return `[${timeText(record.recorded_at)}] ${statusLabel(record.status)} ${shortHash(record.request_id)} `
          + `${outbound.format ?? '-'} ${latency}`;
      }).join('\n');
    }
    area.scrollTop = area.scrollHeight;
  }

  // ---- copying ---------------------------------------------------------------

  async function copyText(text) {
    let firstError = null;
    try {
      await api('/desktop/clipboard', { method: 'POST', body: { text } });
      return;
    } catch (error) {
      firstError = error;
    }
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch (_) {
      // Next: the old copy command.
    }
    const field = element('textarea');
    field.value = text;
    field.setAttribute('readonly', '');
    field.className = 'offscreen';
    document.body.append(field);
    field.select();
    let copied = false;
    try {
      copied = document.execCommand('copy');
    } catch (_) {
      copied = false;
    }
    field.remove();
    if (!copied) throw new Error(firstError.detail || firstError.message || '复制失败');
  }

  function copiedKey() {
    if (!state.localAuth) return COPY_KEY_NOT_NEEDED;
    return knownKey() || COPY_KEY_UNKNOWN;
  }

  function copyConfig() {
    return runAction(async () => {
      try {
        const text = [
          `Tool: ${state.tool}`,
          'Provider: OpenAI-compatible',
          `Base URL: ${state.baseUrl}`,
          `API Key: ${copiedKey()}`,
          `Model: ${selectedModel()}`,
          'Streaming: enabled',
        ].join('\n');
        await copyText(text);
        setMessage('copyStatus', `${state.tool} 配置已复制。`, 'ok');
      } catch (error) {
        setMessage('copyStatus', error.message, 'bad');
      }
    });
  }

  function newKey() {
    if (!window.confirm(NEW_KEY_CONFIRM)) return Promise.resolve();
    return runAction(async () => {
      const key = makeLocalKey();
      try {
        const answer = await setLocalKey(key);
        state.localKey = key;
        storeKey(key);
        fillConfig(answer);
        state.keyConfirmed = true;
        showKey();
        setMessage('copyStatus', NEW_KEY_DONE, 'ok');
      } catch (error) {
        setMessage('copyStatus', error.message, 'bad');
      }
    });
  }

  // ---- the test call -------------------------------------------------------

  class StreamFailure extends Error {}

  // Complete lines of `text` (ending at CR LF, CR or LF) and what is left.
  function splitLines(text, flush) {
    const lines = [];
    let rest = text;
    for (;;) {
      const match = /\r\n|\r|\n/.exec(rest);
      if (!match) break;
      // A CR at the very end may be the first half of a CR LF still coming.
      if (match[0] === '\r' && match.index === rest.length - 1 && !flush) break;
      lines.push(rest.slice(0, match.index));
      rest = rest.slice(match.index + match[0].length);
    }
    return { lines, rest };
  }

  // Events end at an empty line; several data lines join with "\n".
  function parseEventLines(lines, current) {
    const finished = [];
    for (const line of lines) {
      if (line === '') {
        if (current.data.length || current.event) finished.push({ event: current.event, data: current.data.join('\n') });
        current.event = '';
        current.data = [];
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') current.event = value;
      else if (field === 'data') current.data.push(value);
    }
    return finished;
  }

  async function failureText(response) {
    const text = await response.text();
    let data;
    try {
      data = JSON.parse(text);
    } catch (_) {
      return text ? text.slice(0, 500) : `请求失败：HTTP ${response.status}`;
    }
    if (data && typeof data === 'object') {
      const detail = detailText(data.detail);
      if (detail) return detail;
      if (data.error && typeof data.error === 'object' && data.error.message) return String(data.error.message);
    }
    return `请求失败：HTTP ${response.status}`;
  }

  function streamEventText(event) {
    let payload;
    try {
      payload = JSON.parse(event.data);
    } catch (_) {
      throw new StreamFailure('收到无法解析的流式数据');
    }
    if (event.event === 'error' || (payload && typeof payload === 'object' && payload.error)) {
      const error = payload && payload.error;
      const text = (error && typeof error === 'object' && error.message) || (typeof error === 'string' && error)
        || (payload && payload.message) || (payload && detailText(payload.detail)) || '流式服务返回错误';
      throw new StreamFailure(String(text));
    }
    if (!payload || typeof payload !== 'object') throw new StreamFailure('流式响应缺少模型输出');
    if (payload.usage && payload.choices === undefined) return { text: '', id: payload.id };
    if (!Array.isArray(payload.choices)) throw new StreamFailure('流式响应缺少模型输出');
    const choice = payload.choices[0];
    const delta = choice && typeof choice === 'object' && choice.delta && typeof choice.delta === 'object' ? choice.delta : {};
    const content = delta.content;
    if (content !== undefined && content !== null && typeof content !== 'string') {
      throw new StreamFailure('模型分片内容格式不正确');
    }
    const text = content || '';
    if (text.trimStart().startsWith('请求失败：')) throw new StreamFailure(text.trim());
    return { text, id: payload.id };
  }

  async function readStream(response, onEvent) {
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    const current = { event: '', data: [] };
    let buffer = '';
    let done = false;
    const handle = (lines) => {
      for (const event of parseEventLines(lines, current)) {
        if (event.data === '[DONE]') {
          done = true;
          return;
        }
        onEvent(streamEventText(event));
      }
    };
    while (!done) {
      const chunk = await reader.read();
      if (chunk.done) {
        buffer += decoder.decode();
        handle(splitLines(`${buffer}\n\n`, true).lines);
        break;
      }
      buffer += decoder.decode(chunk.value, { stream: true });
      const split = splitLines(buffer, false);
      buffer = split.rest;
      handle(split.lines);
    }
    if (done) reader.cancel().catch(() => {});
    return done;
  }

  function sendTest() {
    return runAction(async () => {
      const answer = $('testAnswer');
      let received = '';
      let count = 0;
      let requestId = '';
      answer.textContent = '';
      $('requestState').textContent = '-';
      setMessage('testStatus', '正在发送。');
      try {
        loadLive().catch(() => {});
        // The page's own call, on whatever road the connector is set to: it
        // names no tool (it is none of them) and passes by the admin cookie.
        const response = await fetch('/v1/chat/completions', {
          method: 'POST',
          headers: {
            Accept: 'text/event-stream',
            'Content-Type': 'application/json',
            'X-Tessaron-Tool': 'user',
          },
          body: JSON.stringify({
            model: selectedModel(),
            messages: [{ role: 'user', content: $('testMessage').value }],
            max_tokens: state.maxTokens,
            temperature: 0.2,
            stream: true,
          }),
          cache: 'no-store',
          credentials: 'same-origin',
        });
        if (!response.ok) throw new StreamFailure(await failureText(response));
        const completed = await readStream(response, (event) => {
          count += 1;
          if (!requestId && typeof event.id === 'string') requestId = event.id;
          if (event.text) {
            received += event.text;
            answer.textContent = received;
          }
          setMessage('testStatus', `实时接收 · ${count}`);
        });
        if (!completed) {
          throw new StreamFailure(count ? '流式响应在完成前中断，已保留收到的部分回复' : '未收到有效的流式响应');
        }
        if (!received) answer.textContent = '模型已完成响应，但没有返回文本内容。';
        $('requestState').textContent = requestId || '已完成';
        setMessage('testStatus', `测试完成，共收到 ${count} 个实时分片。`, 'ok');
      } catch (error) {
        let text = error.message;
        const lower = text.toLowerCase();
        if (lower.includes('invalid account token') || (lower.includes('account token') && lower.includes('401'))) {
          text = ACCOUNT_EXPIRED;
        }
        if (received) answer.textContent = `${received}\n\n流式响应中断：${text}`;
        setMessage('testStatus', text, 'bad');
      }
      await Promise.allSettled([loadProof(), loadAudit(1), loadLive()]);
    });
  }

  // ---- workspace and sign-out ----------------------------------------------

  function openWorkspace() {
    return runAction(async () => {
      try {
        await api('/portal/workspace/open', { method: 'POST', body: {} });
        setMessage('topStatus', '已在浏览器打开云端工作台。', 'ok');
      } catch (error) {
        setMessage('topStatus', error.detail || '云端工作台打开失败', 'bad');
      }
    });
  }

  function logout() {
    if (!window.confirm('退出当前账号？')) return Promise.resolve();
    return runAction(async () => {
      try {
        await api('/portal/logout', { method: 'POST', body: {} });
        window.location.replace('/login?logged_out=1');
      } catch (error) {
        setMessage('topStatus', error.detail || '退出失败', 'bad');
      }
    });
  }

  // ---- start ---------------------------------------------------------------

  function poll() {
    if (!document.hidden) loadLive().catch(() => {});
    if (state.auditWanted === 1 && !state.busy) loadAudit(1).catch(() => {});
    if (!state.busy) loadProof().catch(() => {});
  }

  function start() {
    state.localKey = readStoredKey();
    showKey();
    renderModels();
    renderProof(null);
    renderAudit(0);
    $('toolPicker').addEventListener('change', (event) => {
      state.tool = event.target.value;
      $('copyConfig').textContent = `复制 ${state.tool} 配置`;
      setMessage('copyStatus', `${state.tool} 将连接本机 Tessaron Client。`);
    });
    $('testModel').addEventListener('change', (event) => {
      state.managedModel = event.target.value;
    });
    $('localKey').addEventListener('focus', (event) => event.target.select());
    $('newKey').addEventListener('click', newKey);
    $('copyConfig').addEventListener('click', copyConfig);
    $('sendTest').addEventListener('click', sendTest);
    $('openWorkspace').addEventListener('click', openWorkspace);
    $('logout').addEventListener('click', logout);
    $('showModels').addEventListener('click', () => $('modelDialog').showModal());
    $('auditPrev').addEventListener('click', () => {
      if (state.auditPage > 1) loadAudit(state.auditPage - 1).catch(() => {});
    });
    $('auditNext').addEventListener('click', () => {
      if (state.auditPage < state.auditPages) loadAudit(state.auditPage + 1).catch(() => {});
    });
    // Judged once every loader has answered: a /health that answers after
    // another loader failed must not paint the pill ready again.
    Promise.allSettled([loadHealth(), loadConfig(), loadModels(), loadProof(), loadAudit(1), loadLive()])
      .then((results) => {
        const failed = results.find((result) => result.status === 'rejected');
        if (!failed) return;
        const error = failed.reason || {};
        setPill('statusPill', '本地服务异常', 'bad');
        setMessage('topStatus', error.detail || error.message || '本地服务异常', 'bad');
      });
    setInterval(poll, POLL_MS);
  }

  start();
})();
