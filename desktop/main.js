'use strict';

// The launcher page: follows the connector's start-up through the client's
// commands and hands the window to the connector's own pages once it is ready.
(() => {
  const DEFAULT_BASE_URL = 'http://127.0.0.1:18997';
  const POLL_INTERVAL_MS = 900;
  const POLL_LIMIT_MS = 50000;
  const OPEN_DELAY_MS = 450;

  const TEXT = {
    preparingKicker: '正在启动',
    preparingTitle: '准备本地安全服务',
    preparingText: '正在检查 Client 自带的运行组件。',
    restartingKicker: '正在重试',
    restartingTitle: '重新启动本地安全服务',
    startingKicker: '组件已就绪',
    startingTitle: '正在启动本地服务',
    startingText: '通常只需要几秒钟。',
    switchKicker: '正在切换端口',
    switchTitle: '准备新的本地服务',
    switchText: '检测到旧版服务，正在选择可用端口。',
    switchPortNote: '旧端口已被占用，当前客户端会自动选择新的本地端口。',
    readyKicker: '已就绪',
    readyTitle: 'Tessaron Client 已启动',
    readyText: '正在进入客户端。',
    failedKicker: '需要处理',
    failedTitle: '本地服务未能启动',
    failedUnfinished: '本地服务启动未完成。',
    failedTimedOut: '本地服务等待超时，请重新启动；如果仍失败，请退出其他 Tessaron Client。',
    restartFailed: '重新启动未完成，请退出 Client 后再打开一次。',
    staleWithoutBridge: '检测到旧版 Tessaron Client。',
  };

  const STEP_STATES = ['active', 'complete', 'failed'];
  const REQUIRED_CAPABILITIES = [
    'account_token_error_hint',
    'local_admin_cookie_auth',
    'openai_developer_role_compat',
  ];

  const element = (id) => document.getElementById(id);
  const panel = document.querySelector('.startup-panel');
  const kicker = element('statusKicker');
  const title = element('statusTitle');
  const statusText = element('statusText');
  const steps = [element('runtimeStep'), element('serviceStep'), element('workspaceStep')];
  const configUrl = element('configUrl');
  const apiUrl = element('apiUrl');
  const portNote = element('portNote');
  const retryButton = element('retryStartup');
  const enterButton = element('openLogin');

  let baseUrl = DEFAULT_BASE_URL;
  let pollGeneration = 0;

  // The client's page bridge. Results arrive as JSON text, because the web
  // view would reorder the keys of an object it converted itself.
  function bridge() {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const handler = handlers && handlers.tessaron;
    return handler && typeof handler.postMessage === 'function' ? handler : null;
  }

  async function invoke(command) {
    const answer = await bridge().postMessage(command);
    return typeof answer === 'string' ? JSON.parse(answer) : answer;
  }

  const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function setStep(index, state) {
    const step = steps[index];
    for (const name of STEP_STATES) step.classList.toggle(name, name === state);
  }

  function setTexts(kickerText, titleText, bodyText) {
    kicker.textContent = kickerText;
    title.textContent = titleText;
    statusText.textContent = bodyText;
  }

  function showPreparing() {
    panel.classList.remove('ready', 'failed');
    setTexts(TEXT.preparingKicker, TEXT.preparingTitle, TEXT.preparingText);
    setStep(0, 'active');
    setStep(1, null);
    setStep(2, null);
    retryButton.hidden = true;
    retryButton.disabled = false;
    enterButton.disabled = true;
  }

  function showReady() {
    panel.classList.remove('failed');
    panel.classList.add('ready');
    setTexts(TEXT.readyKicker, TEXT.readyTitle, TEXT.readyText);
    setStep(0, 'complete');
    setStep(1, 'complete');
    setStep(2, 'active');
    retryButton.hidden = true;
    enterButton.disabled = false;
  }

  function showFailed(text, offerRestart) {
    panel.classList.remove('ready');
    panel.classList.add('failed');
    setTexts(TEXT.failedKicker, TEXT.failedTitle, text);
    setStep(1, 'failed');
    retryButton.hidden = !offerRestart;
    retryButton.disabled = false;
    enterButton.disabled = true;
  }

  function renderStartupProgress(status) {
    if (!status || status.phase !== 'starting') return;
    setTexts(TEXT.startingKicker, TEXT.startingTitle, status.detail || TEXT.startingText);
    setStep(0, 'complete');
    setStep(1, 'active');
  }

  function showPortSwitch(detail) {
    setTexts(TEXT.switchKicker, TEXT.switchTitle, detail || TEXT.switchText);
    portNote.textContent = TEXT.switchPortNote;
  }

  function renderConnectionDetails() {
    configUrl.textContent = baseUrl + '/';
    apiUrl.textContent = baseUrl + '/v1';
  }

  async function loadConnectorEndpoint() {
    if (!bridge()) return;
    try {
      const answer = await invoke('connector_endpoint');
      if (answer && typeof answer.baseUrl === 'string' && answer.baseUrl) baseUrl = answer.baseUrl;
      if (answer && typeof answer.apiUrl === 'string' && answer.apiUrl) {
        apiUrl.textContent = answer.apiUrl;
      }
    } catch (_) {
      // The previous address stays.
    }
  }

  const NOT_READY = Object.freeze({ ready: false, status: 'starting', detail: '' });

  function readHealthAnswer(answer) {
    if (typeof answer === 'boolean') {
      return answer ? { ready: true, status: 'ready', detail: '' } : NOT_READY;
    }
    const fields = answer && typeof answer === 'object' ? answer : {};
    return {
      ready: fields.ready === true,
      status: fields.status || 'starting',
      detail: fields.detail || '',
    };
  }

  // Without the bridge (the page opened in a browser) the connector is asked directly.
  async function fetchHealth() {
    try {
      const response = await fetch(baseUrl + '/health', { method: 'GET', cache: 'no-store' });
      if (!response.ok) return NOT_READY;
      const body = await response.json();
      const capabilities = (body && body.runtime_capabilities) || {};
      if (REQUIRED_CAPABILITIES.every((flag) => capabilities[flag] === true)) {
        return { ready: true, status: 'ready', detail: '' };
      }
      return { ready: false, status: 'stale_connector', detail: TEXT.staleWithoutBridge };
    } catch (_) {
      return NOT_READY;
    }
  }

  async function connectorHealth() {
    if (!bridge()) return fetchHealth();
    try {
      return readHealthAnswer(await invoke('connector_health'));
    } catch (_) {
      return NOT_READY;
    }
  }

  async function connectorStartupStatus() {
    if (!bridge()) return null;
    try {
      const answer = await invoke('connector_startup_status');
      const fields = answer && typeof answer === 'object' ? answer : {};
      return {
        phase: fields.phase || 'preparing',
        detail: fields.detail || '',
        canRetry: fields.canRetry !== false,
      };
    } catch (_) {
      return null;
    }
  }

  function openClient() {
    window.location.href = baseUrl + '/';
  }

  async function pollConnector() {
    pollGeneration += 1;
    const generation = pollGeneration;
    const startedAt = Date.now();
    const current = () => generation === pollGeneration;
    while (current() && Date.now() - startedAt < POLL_LIMIT_MS) {
      await loadConnectorEndpoint();
      if (!current()) return;
      renderConnectionDetails();
      const [health, status] = await Promise.all([connectorHealth(), connectorStartupStatus()]);
      if (!current()) return;
      // A ready connector wins over a failed start-up reported in the same cycle.
      if (health.ready) {
        showReady();
        setTimeout(openClient, OPEN_DELAY_MS);
        return;
      }
      if (status && status.phase === 'failed') {
        showFailed(status.detail || TEXT.failedUnfinished, status.canRetry);
        return;
      }
      renderStartupProgress(status);
      if (health.status === 'stale_connector') showPortSwitch(health.detail);
      await delay(POLL_INTERVAL_MS);
    }
    if (current()) showFailed(TEXT.failedTimedOut, true);
  }

  async function restartConnector() {
    pollGeneration += 1;
    showPreparing();
    kicker.textContent = TEXT.restartingKicker;
    title.textContent = TEXT.restartingTitle;
    if (!bridge()) {
      window.location.reload();
      return;
    }
    try {
      await invoke('restart_connector');
      await pollConnector();
    } catch (_) {
      showFailed(TEXT.restartFailed, true);
    }
  }

  retryButton.addEventListener('click', restartConnector);
  enterButton.addEventListener('click', openClient);

  async function start() {
    showPreparing();
    await loadConnectorEndpoint();
    renderConnectionDetails();
    await pollConnector();
  }

  start();
})();
