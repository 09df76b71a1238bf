'use strict';
// The sign-in page: SMS code and phone sign-in through the connector's own
// routes. It stores nothing; the connector keeps what a sign-in returns.
(() => {
  const ROLE = 'user';
  const COOLDOWN_MS = 60 * 1000;
  const TICK_MS = 250;
  const GO_HOME_MS = 450;

  const phone = document.getElementById('phone');
  const code = document.getElementById('code');
  const sendCode = document.getElementById('sendCode');
  const login = document.getElementById('login');
  const message = document.getElementById('message');
  const form = document.getElementById('loginForm');

  let requesting = false;
  let cooldownUntil = 0;
  let ticker = null;

  function show(text, kind) {
    message.textContent = text;
    message.className = kind ? `message ${kind}` : 'message';
  }

  function refreshButtons() {
    const left = cooldownUntil - Date.now();
    const cooling = left > 0;
    sendCode.disabled = requesting || cooling;
    login.disabled = requesting;
    sendCode.textContent = cooling ? `${Math.ceil(left / 1000)}s 后重发` : '获取验证码';
    if (!cooling && ticker !== null) {
      clearInterval(ticker);
      ticker = null;
    }
  }

  function startCooldown() {
    cooldownUntil = Date.now() + COOLDOWN_MS;
    if (ticker === null) ticker = setInterval(refreshButtons, TICK_MS);
    refreshButtons();
  }

  function detailText(detail) {
    if (typeof detail === 'string') return detail;
    if (detail === undefined || detail === null) return '';
    return JSON.stringify(detail);
  }

  async function post(path, body) {
    let response;
    try {
      response = await fetch(path, {
        method: 'POST',
        headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        cache: 'no-store',
        credentials: 'same-origin',
      });
    } catch (error) {
      throw new Error(`请求失败：${error.message}`);
    }
    let data = null;
    try {
      data = await response.json();
    } catch (_) {
      data = null;
    }
    if (!response.ok) {
      const detail = data && typeof data === 'object' ? detailText(data.detail) : '';
      throw new Error(detail || `请求失败：${response.status}`);
    }
    return data && typeof data === 'object' ? data : {};
  }

  async function run(action) {
    requesting = true;
    refreshButtons();
    try {
      await action();
    } catch (error) {
      show(error.message, 'bad');
    } finally {
      requesting = false;
      refreshButtons();
    }
  }

  sendCode.addEventListener('click', () => run(async () => {
    show('正在发送验证码。');
    const answer = await post('/portal/sms/send', { phone: phone.value.trim(), role: ROLE });
    if (typeof answer.dry_run_code === 'string' && answer.dry_run_code) {
      code.value = answer.dry_run_code;
      show(`本地调试验证码：${answer.dry_run_code}`, 'ok');
    } else {
      show('验证码已发送，60 秒后可重新获取。', 'ok');
    }
    startCooldown();
  }));

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (requesting) return;
    run(async () => {
      show('正在登录并写入本地配置。');
      const answer = await post('/portal/login', { phone: phone.value.trim(), code: code.value.trim(), role: ROLE });
      if (answer.requires_explicit_credential_update === true) {
        show(answer.message || '云端尚未签发设备凭证，请稍后重试或更新 Client。', 'bad');
        return;
      }
      show(answer.message || '登录成功，正在进入工作台。', 'ok');
      setTimeout(() => window.location.assign('/'), GO_HOME_MS);
    });
  });

  refreshButtons();
})();
